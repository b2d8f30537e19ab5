// The Zmodem line codec (threads and lock: see zmodem.h): CRCs, ZDLE
// escaping, headers and subpackets read from and written to the port.
//
// Input: every byte waiting in the port is taken at once into ZInBuf and the
// readers work from there, so a step handles whatever the dispatcher
// delivered in one pass and no byte goes through a port call of its own.
// Output: a whole subpacket is escaped into EscBuffer (a table tells which
// bytes need ZDLE) and handed to the port in one block.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "engine/errors.h"
#include "transfer/zmodem.h"
#include "transfer/zmodem_shared.h"

namespace tvx {

using namespace zmodem_detail;

namespace {

// ---------------------------------------------------------------- tables

// What the sender does with a byte: 0 as it is, 1 ZDLE and the byte xor
// 0x40, 2 a CR, escaped only after "@".
using EscTable = std::array<uint8_t, 256>;

// Builds the sender's escape table at compile time. With all set, every byte whose 0x60 bits are
// both clear gets kind 1, which covers 0x00-0x1F and 0x80-0x9F. The listed bytes get kind 1 in
// both tables. CR and its high-bit form get kind 2 only when nothing has marked them yet: 0x0D is
// 2 in the plain table, but 1 in the all table because 0x0D & 0x60 is 0.
constexpr EscTable makeEscTable(bool all) {
    EscTable t{};
    for (int b = 0; b < 256; ++b) {
        if (all && (b & 0x60) == 0) t[b] = 1;
        switch (b) {
            case 0x10:
            case 0x11:
            case 0x13:
            case 0x18:
            case 0x90:
            case 0x91:
            case 0x93:
                t[b] = 1;
                break;
            case 0x0D:
            case 0x8D:
                // Keeps a kind 1 from the all pass, so with EscapeAll a CR is always escaped, not
                // only after "@".
                if (t[b] == 0) t[b] = 2;
                break;
            default:
                break;
        }
    }
    return t;
}

// Both tables are fixed at compile time; escTable picks one per call from EscapeAll, so changing
// that flag takes effect at the next header or subpacket.
constexpr EscTable kEscPlain = makeEscTable(false);
constexpr EscTable kEscAll = makeEscTable(true);

// Bytes the receiver must look at: ZDLE and the flow-control characters it
// drops. Every other byte of a subpacket is data as it stands.
constexpr std::array<uint8_t, 256> makeRxSpecial() {
    // Only these five byte values stop the reader's fast copy loop; a byte set here must also be
    // handled in the byte-at-a-time path of zmodemReadSubpacket.
    std::array<uint8_t, 256> t{};
    t[ZDLE] = t[kXon] = t[kXoff] = t[kXon | 0x80] = t[kXoff | 0x80] = 1;
    return t;
}
constexpr auto kRxSpecial = makeRxSpecial();

// The four flow-control forms both readers discard wherever they appear, so they never reach a
// check or the data.
inline bool droppedFlowChar(uint8_t c) {
    return c == kXon || c == kXoff || c == (kXon | 0x80) || c == (kXoff | 0x80);
}

// CRC-16 in its table form without augmentation: the same value the
// augmented update gives after the two zero bytes, and 0 after the check.
inline uint16_t crc16(uint8_t b, uint16_t crc) {
    // MSB-first update: the transmitted check goes high byte first, and feeding it through this
    // update brings a good register to 0, which is the test the readers use.
    return static_cast<uint16_t>(kCrc16Table[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
}
// Reflected, LSB-first update with no inversion of its own: callers start at 0xFFFFFFFF, invert at
// the end, and the reader compares the register after the four check bytes with kCrc32Residue.
inline uint32_t crc32(uint8_t b, uint32_t crc) {
    return kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// CRC-32 eight bytes at a step (the reflected polynomial 0xEDB88320, as
// crc32 above): table k gives a byte's effect k bytes further on.
using Crc32Slices = std::array<std::array<uint32_t, 256>, 8>;
// Row 0 is the ordinary bytewise table. Each later row pushes the entry of the row before through
// one more zero byte, so row k gives a byte's effect k bytes on.
constexpr Crc32Slices makeCrc32Slices() {
    Crc32Slices t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr Crc32Slices kCrc32Slices = makeCrc32Slices();
// The two memcpy loads in crc32Run put s[0] in the low eight bits only on a little-endian machine,
// which the table indexing below depends on.
static_assert(std::endian::native == std::endian::little, "crc32Run reads little-endian words");

// Gives the same result as calling crc32 on each byte. The running register is xored into the
// first word because, in the reflected form, it acts on the next four bytes. Example: n = 13 takes
// one eight-byte step and then five single-byte updates.
uint32_t crc32Run(const uint8_t* s, size_t n, uint32_t crc) {
    const auto& t = kCrc32Slices;
    for (; n >= 8; n -= 8, s += 8) {
        uint32_t one, two;
        std::memcpy(&one, s, 4);
        std::memcpy(&two, s + 4, 4);
        one ^= crc;
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^
              t[4][one >> 24] ^ t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^
              t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; n > 0; --n) crc = crc32(*s++, crc);
    return crc;
}

// CRC-16 has no sliced table, so it is a plain loop over crc16.
uint16_t crc16Run(const uint8_t* s, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) crc = crc16(s[i], crc);
    return crc;
}

// The four position bytes of a header are little-endian, h[0] lowest: {0x00, 0x04, 0x00, 0x00}
// gives 1024.
int32_t headerPos(const uint8_t* h) {
    return static_cast<int32_t>(static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                                (static_cast<uint32_t>(h[2]) << 16) |
                                (static_cast<uint32_t>(h[3]) << 24));
}

// Sets ForceStatus along with the status, so the cancel is reported even though the reader only
// returns a code.
int cancelled(ProtocolData& p) {
    p.ProtocolStatus = stCancelRequested;
    p.ForceStatus = 1;
    return kZReadCancel;
}

// Escapes n bytes to out and feeds them to the check. Returns the end. The
// check goes over the whole run first, eight bytes at a step; escaping is a
// byte at a time, as one byte in twenty of random data needs it.
template <bool Crc32>
uint8_t* escapeRun(const EscTable& tab, const uint8_t* src, size_t n, uint8_t* out, uint8_t last,
                   uint32_t& check) {
    // The check covers the unescaped source in one pass before escaping starts. Escaping never
    // changes the check, so the two passes can be split this way.
    if constexpr (Crc32)
        check = crc32Run(src, n, check);
    else
        check = crc16Run(src, n, static_cast<uint16_t>(check));
    uint8_t* const first = out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = src[i];
        const uint8_t kind = tab[b];
        if (kind == 0) {
            *out++ = b;
            continue;
        }
        // The byte before the current one is the last byte already written in this run, or last
        // (the byte sent before the run) for the first byte. For an escaped byte, out[-1] is the
        // xored byte, not ZDLE.
        const uint8_t prev = out > first ? out[-1] : last;
        // A CR (kind 2) is escaped only after "@", in either parity: "@\r" goes out as '@', ZDLE,
        // 0x4D.
        if (kind == 1 || (prev & 0x7F) == '@') {
            *out++ = ZDLE;
            *out++ = static_cast<uint8_t>(b ^ 0x40);
        } else {
            *out++ = b;
        }
    }
    return out;
}

// Escapes bytes that carry no check (the check bytes themselves).
uint8_t* escapeBytes(const EscTable& tab, const uint8_t* src, size_t n, uint8_t* out,
                     uint8_t last) {
    // The check result is thrown away; the run is only escaped.
    uint32_t dummy = 0;
    return escapeRun<false>(tab, src, n, out, last, dummy);
}

const EscTable& escTable(const ProtocolData& p) {
    return p.EscapeAll ? kEscAll : kEscPlain;
}

}  // namespace

namespace zmodem_detail {

// ---------------------------------------------------------------- input

bool refill(ProtocolData& p) {
    // Returns true while unread bytes remain, without touching the port. Otherwise it takes
    // everything waiting, up to the buffer size, in one PortGetBlock. It returns false when there
    // is no buffer, nothing is waiting, or the read fails, and the buffer is then left empty.
    if (p.ZInPos < p.ZInLen) return true;
    p.ZInPos = p.ZInLen = 0;
    if (p.ZInBuf.empty()) return false;
    const int32_t avail = PortInUsed(p.PortHandle);
    if (avail <= 0) return false;
    const auto n =
        static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(avail), p.ZInBuf.size()));
    if (PortGetBlock(p.PortHandle, p.ZInBuf.data(), n) != 0) return false;
    p.ZInLen = n;
    return true;
}

// Drains anything still buffered before it reads single bytes straight from the port, so no byte
// is lost or reordered between the two sources.
bool goodbyeByte(ProtocolData& p, uint8_t& c) {
    if (p.ZInPos < p.ZInLen) {
        c = p.ZInBuf[p.ZInPos++];
        return true;
    }
    p.ZInPos = p.ZInLen = 0;
    return PortGetChar(p.PortHandle, c) == 0;
}

// The next byte of the goodbye without taking it.
bool peekGoodbye(ProtocolData& p, uint8_t& c) {
    if (p.ZInPos < p.ZInLen) {
        c = p.ZInBuf[p.ZInPos];
        return true;
    }
    // Leaves the port byte in place; the buffered path above likewise does not advance ZInPos.
    return PortPeekChar(p.PortHandle, c, 1) == 0;
}

bool charsWaiting(const ProtocolData& p) {
    // Buffered but unread bytes count as waiting, even when the port itself is empty.
    return p.ZInPos < p.ZInLen || PortCharReady(p.PortHandle);
}

void flushInput(ProtocolData& p) {
    // Discards the buffered bytes too; without this, stale bytes read before the flush would still
    // reach the readers.
    p.ZInPos = p.ZInLen = 0;
    PortFlushIn(p.PortHandle);
}

// ---------------------------------------------------------------- output

void sendGathered(ProtocolData& p) {
    // GatherLen is cleared before the send. LastSent is not touched, because putSubpacket already
    // set it when it gathered the bytes.
    if (p.GatherLen == 0) return;
    const size_t n = p.GatherLen;
    p.GatherLen = 0;
    PortPutBlock(p.PortHandle, p.Gather.data(), static_cast<uint16_t>(n));
}

void putBytes(ProtocolData& p, const uint8_t* data, size_t n) {
    // Sending the gathered subpackets first keeps the line order: they went into the queue before
    // these bytes.
    sendGathered(p);
    if (n == 0) return;
    PortPutBlock(p.PortHandle, data, static_cast<uint16_t>(n));
    // Records the last byte so the next escaped run can apply the "@" CR rule across the boundary.
    p.LastSent = data[n - 1];
}

// Only ZCRCG subpackets are gathered. The limit is the smallest of kGatherMax, the Gather capacity
// and half the outbound queue size. Any other end, an empty packet or one over the limit flushes
// the gather and goes out directly.
void putSubpacket(ProtocolData& p) {
    const size_t n = p.EscLen;
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    const size_t limit = std::min<size_t>({kGatherMax, p.Gather.size(), outSize / 2u});
    if (p.FrameEnd != ZCRCG || n == 0 || n > limit) {
        putBytes(p, p.EscBuffer.data(), n);
        return;
    }
    // Example: limit 4096, GatherLen 3000, n 2000. The 3000 gathered bytes are sent first, then
    // the 2000 start a new gather.
    if (p.GatherLen + n > limit) sendGathered(p);
    std::memcpy(p.Gather.data() + p.GatherLen, p.EscBuffer.data(), n);
    p.GatherLen += n;
    p.LastSent = p.EscBuffer[n - 1];
}

// The type and four header bytes get a CRC-16, sent high byte first. Each of the seven bytes goes
// out as two lowercase hex digits, behind two ZPAD, ZDLE and ZHEX. The buffer holds 4 + 14 + 3
// bytes, the most one header can take.
void sendHexHeader(ProtocolData& p, uint8_t type) {
    static const char hex[] = "0123456789abcdef";
    uint8_t raw[7];
    raw[0] = type;
    std::memcpy(raw + 1, p.TxHeader, 4);
    uint16_t crc = 0;
    for (int i = 0; i < 5; ++i) crc = crc16(raw[i], crc);
    raw[5] = static_cast<uint8_t>(crc >> 8);
    raw[6] = static_cast<uint8_t>(crc);
    uint8_t buf[4 + 14 + 3];
    size_t n = 0;
    buf[n++] = ZPAD;
    buf[n++] = ZPAD;
    buf[n++] = ZDLE;
    buf[n++] = ZHEX;
    for (uint8_t b : raw) {
        buf[n++] = static_cast<uint8_t>(hex[b >> 4]);
        buf[n++] = static_cast<uint8_t>(hex[b & 15]);
    }
    buf[n++] = '\r';
    buf[n++] = 0x8A;
    // ZFIN and ZACK headers end without the trailing kXon; every other type gets it.
    if (type != ZFIN && type != ZACK) buf[n++] = kXon;
    putBytes(p, buf, n);
    p.LastFrameType = type;
}

// The buffer allows three lead bytes plus every one of the five header bytes and up to four check
// bytes being escaped (2 * 9).
void sendBinaryHeader(ProtocolData& p, uint8_t type) {
    const EscTable& tab = escTable(p);
    uint8_t raw[5];
    raw[0] = type;
    std::memcpy(raw + 1, p.TxHeader, 4);
    uint8_t buf[3 + 2 * 9];
    uint8_t* o = buf;
    *o++ = ZPAD;
    *o++ = ZDLE;
    *o++ = p.SendCRC32 ? ZBIN32 : ZBIN;
    if (p.SendCRC32) {
        uint32_t crc = 0xFFFFFFFFu;
        // The "previous byte" for the first header byte is the ZBIN/ZBIN32 marker just written, so
        // the CR rule sees it.
        o = escapeRun<true>(tab, raw, 5, o, o[-1], crc);
        // The CRC-32 is inverted and sent low byte first, while the CRC-16 below goes high byte
        // first; this matches each reader's check.
        crc = ~crc;
        const uint8_t c[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
        o = escapeBytes(tab, c, 4, o, o[-1]);
    } else {
        uint32_t crc = 0;
        o = escapeRun<false>(tab, raw, 5, o, o[-1], crc);
        const uint8_t c[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        o = escapeBytes(tab, c, 2, o, o[-1]);
    }
    putBytes(p, buf, static_cast<size_t>(o - buf));
    p.LastFrameType = type;
}

// Reads up to max characters, stopping early at a NUL. kAttnBreak flushes the gather first so the
// break falls after the queued data. kAttnPause sleeps; any other character is sent as it is.
void sendAttention(ProtocolData& p, const char* attn, size_t max) {
    for (size_t i = 0; i < max && attn[i]; ++i) {
        const auto c = static_cast<uint8_t>(attn[i]);
        if (c == kAttnBreak) {
            sendGathered(p);
            PortSendBreak(p.PortHandle, kAttnBreakTicks, false);
        } else if (c == kAttnPause) {
            platform::sleepMs(kAttnPauseMs);
        } else {
            putBytes(p, &c, 1);
        }
    }
}

void sendCancel(ProtocolData& p) {
    // Counts the bytes not yet on the line, those in the port queue plus those gathered, before
    // both are thrown away.
    const int32_t waiting = PortOutUsed(p.PortHandle) + static_cast<int32_t>(p.GatherLen);
    dropGathered(p);
    // Takes the unsent bytes back out of BytesTransferred, adding back Overhead for each whole
    // block, and clamps at 0. Example with BlockLen 1024 and waiting 3000: BytesTransferred
    // changes by 2 * Overhead - 3000.
    if (p.BlockLen && waiting > p.BlockLen) {
        p.BytesTransferred += (waiting / p.BlockLen) * p.Overhead - waiting;
        if (p.BytesTransferred < 0) p.BytesTransferred = 0;
    }
    PortFlushOut(p.PortHandle);
    // The cancel run is eight ZDLE followed by eight kBS, sent after the port's output queue has
    // been flushed.
    static const uint8_t seq[] = {ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE,
                                  kBS,  kBS,  kBS,  kBS,  kBS,  kBS,  kBS,  kBS};
    putBytes(p, seq, sizeof seq);
    p.ForceStatus = 1;
}

}  // namespace zmodem_detail

// ---------------------------------------------------------------- codec

bool zmodemQueueInput(ProtocolData& p, const uint8_t* data, size_t n) {
    // Moves the unread bytes to the front before appending. Example: size 4096, ZInPos 1000,
    // ZInLen 3000 leaves 2000 bytes at 0 and room for 2096. The move happens even when the new
    // bytes then do not fit.
    if (p.ZInBuf.empty()) return false;
    if (p.ZInPos > 0) {
        std::memmove(p.ZInBuf.data(), p.ZInBuf.data() + p.ZInPos, p.ZInLen - p.ZInPos);
        p.ZInLen = static_cast<uint16_t>(p.ZInLen - p.ZInPos);
        p.ZInPos = 0;
    }
    if (n > p.ZInBuf.size() - p.ZInLen) return false;
    std::memcpy(p.ZInBuf.data() + p.ZInLen, data, n);
    p.ZInLen = static_cast<uint16_t>(p.ZInLen + n);
    return true;
}

// Lays out the escaped data, an unescaped ZDLE and end byte, then the escaped check bytes. The end
// byte enters the check but is never escaped. LastSent is read here but only updated when
// putSubpacket sends the result, so subpackets must be built and sent one at a time.
void zmodemBuildSubpacket(ProtocolData& p, const uint8_t* data, uint16_t n, uint8_t end) {
    const EscTable& tab = escTable(p);
    uint8_t* const start = p.EscBuffer.data();
    uint8_t* o = start;
    const uint8_t last = p.LastSent;
    auto prev = [&]() { return o > start ? o[-1] : last; };
    if (p.SendCRC32) {
        uint32_t crc = 0xFFFFFFFFu;
        o = escapeRun<true>(tab, data, n, o, last, crc);
        *o++ = ZDLE;
        *o++ = end;
        // The end byte goes into the register before the inversion, matching the reader, which
        // feeds it into BlockCheck.
        crc = ~crc32(end, crc);
        const uint8_t c[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
        o = escapeBytes(tab, c, 4, o, prev());
    } else {
        uint32_t crc = 0;
        o = escapeRun<false>(tab, data, n, o, last, crc);
        *o++ = ZDLE;
        *o++ = end;
        crc = crc16(end, static_cast<uint16_t>(crc));
        const uint8_t c[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        // prev() is the end byte just written, so the first check byte is escaped relative to it.
        o = escapeBytes(tab, c, 2, o, prev());
    }
    // Only ZCRCW subpackets get the trailing kXon, which counts in EscLen.
    if (end == ZCRCW) *o++ = kXon;
    p.EscLen = static_cast<uint16_t>(o - start);
    p.FrameEnd = end;
}

// Keeps its place in HeaderState across calls, so a header may arrive over any number of steps.
// State 0 hunts for ZPAD and counts skipped bytes in Garbage. State 1 skips further ZPAD and flow
// bytes and needs ZDLE. State 2 reads the format byte. States 3, 4 and 5 read CRC-16 binary,
// CRC-32 binary and hex bodies.
int zmodemReadHeader(ProtocolData& p) {
    uint8_t c;
    while (rawByte(p, c)) {
        // CanCount is checked after every byte taken, so a cancel run ends a header hunt in any
        // state.
        if (p.CanCount >= kCancelRun) {
            p.HeaderState = 0;
            return cancelled(p);
        }
        switch (p.HeaderState) {
            case 0:
                if ((c & 0x7F) == ZPAD)
                    p.HeaderState = 1;
                else
                    ++p.Garbage;
                continue;
            case 1:
                c &= 0x7F;
                if (c == kXon || c == kXoff || c == ZPAD) continue;
                p.HeaderState = c == ZDLE ? 2 : 0;
                continue;
            case 2:
                c &= 0x7F;
                if (c == kXon || c == kXoff) continue;
                if (c == ZBIN || c == ZBIN32) {
                    // UseCRC32 set here also decides the check of the subpacket that follows,
                    // through zmodemStartSubpacket.
                    p.UseCRC32 = c == ZBIN32;
                    p.HexHeader = 0;
                    p.EscPending = 0;
                    p.BinCount = 0;
                    p.HdrCheck = p.UseCRC32 ? 0xFFFFFFFFu : 0;
                    p.HeaderState = c == ZBIN ? 3 : 4;
                } else if (c == ZHEX) {
                    // A subpacket behind a hex header (ZSINIT) carries CRC-16.
                    p.UseCRC32 = 0;
                    p.HexHeader = 1;
                    p.HexCount = 0;
                    p.HexPending = 0;
                    p.HdrCheck = 0;
                    p.HeaderState = 5;
                } else {
                    p.HeaderState = 0;
                }
                continue;
            default:
                break;
        }
        uint8_t value;
        if (p.HeaderState == 5) {
            const uint8_t d = c & 0x7F;
            if (d == kXon || d == kXoff) continue;
            int digit;
            if (d >= '0' && d <= '9')
                digit = d - '0';
            else if (d >= 'a' && d <= 'f')
                digit = d - 'a' + 10;
            else
                digit = -1;
            // Only lowercase hex digits are taken; any other byte, including uppercase, ends the
            // header as a bad check.
            if (digit < 0) {
                p.HeaderState = 0;
                p.ProtocolStatus = stBlockCheckError;
                ++p.TotalErrors;
                return kZReadBad;
            }
            // Two digits make one byte: "4" then "a" give 0x40 | 10 = 0x4a.
            if (!p.HexPending) {
                p.HexValue = static_cast<uint16_t>(digit << 4);
                p.HexPending = 1;
                continue;
            }
            p.HexPending = 0;
            value = static_cast<uint8_t>(p.HexValue | digit);
        } else {
            if (droppedFlowChar(c)) continue;
            if (c == ZDLE) {
                p.EscPending = 1;  // a second ZDLE counts as a cancel byte only
                continue;
            }
            if (p.EscPending) {
                p.EscPending = 0;
                // An end code inside a header is not a valid escape, so the header is dropped as
                // bad.
                if (c >= ZCRCE && c <= ZCRCW) {
                    p.HeaderState = 0;
                    p.ProtocolStatus = stBlockCheckError;
                    ++p.TotalErrors;
                    return kZReadBad;
                }
                // ZRUB0 and ZRUB1 stand for 0x7F and 0xFF; any other escaped byte is recovered by
                // xor 0x40.
                value = c == ZRUB0 ? 0x7F : c == ZRUB1 ? 0xFF : static_cast<uint8_t>(c ^ 0x40);
            } else {
                value = c;
            }
        }
        const bool crc32Header = p.HeaderState == 4;
        uint8_t& count = p.HeaderState == 5 ? p.HexCount : p.BinCount;
        if (crc32Header)
            p.HdrCheck = crc32(value, p.HdrCheck);
        else
            p.HdrCheck = crc16(value, static_cast<uint16_t>(p.HdrCheck));
        // The first byte is the type, the next four are RxHeader, and any further ones are check
        // bytes that only feed HdrCheck. That makes 7 bytes in all with CRC-16 and 9 with CRC-32.
        if (count == 0)
            p.RxType = value;
        else if (count <= 4)
            p.RxHeader[count - 1] = value;
        ++count;
        const uint8_t total = crc32Header ? 9 : 7;
        if (count < total) continue;
        p.HeaderState = 0;
        // A good CRC-16 header leaves the register at 0, and a good CRC-32 header leaves it at the
        // residue, because the check bytes are included.
        const bool good = crc32Header ? p.HdrCheck == kCrc32Residue : (p.HdrCheck & 0xFFFF) == 0;
        if (!good) {
            p.ProtocolStatus = stBlockCheckError;
            ++p.TotalErrors;
            return kZReadBad;
        }
        // Only these four types carry a file position, so RxPos keeps its old value after other
        // headers.
        if (p.RxType == ZACK || p.RxType == ZRPOS || p.RxType == ZDATA || p.RxType == ZEOF)
            p.RxPos = headerPos(p.RxHeader);
        p.LastFrameType = p.RxType;
        return kZReadDone;
    }
    return kZReadMore;
}

// Must run before each subpacket. It takes the check width from the UseCRC32 of the last header
// read.
void zmodemStartSubpacket(ProtocolData& p) {
    p.DataCount = 0;
    p.SubpacketState = 0;
    p.EscPending = 0;
    p.CrcCount = 0;
    p.BlockCheck = p.UseCRC32 ? 0xFFFFFFFFu : 0;
}

int zmodemReadSubpacket(ProtocolData& p) {
    // Data is never stored past the smaller of BlockLen and the DataBlock size.
    const uint16_t limit = static_cast<uint16_t>(std::min<size_t>(p.BlockLen, p.DataBlock.size()));
    uint8_t* const dst = p.DataBlock.data();
    // Clears only the state and escape flags; DataCount and BlockCheck keep their values.
    auto tooLong = [&]() {
        p.ProtocolStatus = stLongPacket;
        ++p.BlockErrors;
        ++p.TotalErrors;
        p.SubpacketState = 0;
        p.EscPending = 0;
        return kZReadLong;
    };
    for (;;) {
        if (p.ZInPos >= p.ZInLen && !refill(p)) return kZReadMore;
        // Fast path: runs only between data bytes with no escape pending. It copies up to the
        // first special byte, or up to the room left, and checks that run in one call.
        if (p.SubpacketState == 0 && !p.EscPending) {
            // A run of plain data bytes, copied and checked in one pass.
            const uint8_t* s = p.ZInBuf.data() + p.ZInPos;
            const size_t avail = p.ZInLen - p.ZInPos;
            const size_t room = limit - p.DataCount;
            const size_t max = std::min(avail, room);
            size_t i = 0;
            while (i < max && !kRxSpecial[s[i]]) ++i;
            std::memcpy(dst + p.DataCount, s, i);
            if (p.UseCRC32)
                p.BlockCheck = crc32Run(s, i, p.BlockCheck);
            else
                p.BlockCheck = crc16Run(s, i, static_cast<uint16_t>(p.BlockCheck));
            if (i > 0) {
                // Any plain data byte breaks a run of cancel bytes.
                p.CanCount = 0;
                p.DataCount = static_cast<uint16_t>(p.DataCount + i);
                p.ZInPos = static_cast<uint16_t>(p.ZInPos + i);
            }
            if (p.ZInPos >= p.ZInLen) continue;
            // The block is full and the next byte is data rather than ZDLE or a flow byte, so the
            // subpacket is too long. A special byte here falls through to the slow path below.
            if (i == room && !kRxSpecial[p.ZInBuf[p.ZInPos]]) return tooLong();
        }
        uint8_t c;
        if (!rawByte(p, c)) return kZReadMore;
        if (p.CanCount >= kCancelRun) return cancelled(p);
        if (droppedFlowChar(c)) continue;
        if (c == ZDLE) {
            p.EscPending = 1;
            continue;
        }
        if (p.EscPending) {
            p.EscPending = 0;
            if (c >= ZCRCE && c <= ZCRCW) {
                // SubpacketState 1 means the reader is collecting check bytes, so an end code
                // there makes the subpacket bad and restarts it.
                if (p.SubpacketState != 0) {
                    // An end where a check byte belongs: the subpacket is bad.
                    zmodemStartSubpacket(p);
                    p.ProtocolStatus = stBlockCheckError;
                    ++p.BlockErrors;
                    ++p.TotalErrors;
                    return kZReadBad;
                }
                p.SaveStatus = c == ZCRCE   ? stGotCrcE
                               : c == ZCRCG ? stGotCrcG
                               : c == ZCRCQ ? stGotCrcQ
                                            : stGotCrcW;
                // The end code enters the check, as zmodemBuildSubpacket does on the sender side.
                if (p.UseCRC32)
                    p.BlockCheck = crc32(c, p.BlockCheck);
                else
                    p.BlockCheck = crc16(c, static_cast<uint16_t>(p.BlockCheck));
                p.SubpacketState = 1;
                p.CrcCount = 0;
                continue;
            }
            c = c == ZRUB0 ? 0x7F : c == ZRUB1 ? 0xFF : static_cast<uint8_t>(c ^ 0x40);
        }
        if (p.UseCRC32)
            p.BlockCheck = crc32(c, p.BlockCheck);
        else
            p.BlockCheck = crc16(c, static_cast<uint16_t>(p.BlockCheck));
        if (p.SubpacketState == 0) {
            if (p.DataCount >= limit) return tooLong();
            dst[p.DataCount++] = c;
            continue;
        }
        // Collects 2 or 4 check bytes, then tests the register as for headers.
        if (++p.CrcCount < (p.UseCRC32 ? 4 : 2)) continue;
        const bool good = p.UseCRC32 ? p.BlockCheck == kCrc32Residue : (p.BlockCheck & 0xFFFF) == 0;
        p.SubpacketState = 0;
        p.CrcCount = 0;
        if (!good) {
            p.ProtocolStatus = stBlockCheckError;
            ++p.BlockErrors;
            ++p.TotalErrors;
            return kZReadBad;
        }
        // On success ProtocolStatus becomes the end kind saved in SaveStatus, and DataCount holds
        // the data length.
        p.ProtocolStatus = p.SaveStatus;
        return kZReadDone;
    }
}

// Reads a NUL-ended name, then a decimal length and an octal time separated by spaces. Example:
// "a.txt\0" "12345 14" gives length 12345 and 12 seconds.
int32_t zmodemParseFileInfo(ProtocolData& p) {
    const uint8_t* d = p.DataBlock.data();
    const size_t len = std::min<size_t>(p.DataCount, p.DataBlock.size());
    size_t i = 0;
    std::string name;
    while (i < len && d[i]) name.push_back(static_cast<char>(d[i++]));
    // Steps past the name's NUL. This can go past len, but the loops below test i < len.
    ++i;
    std::string lenText;
    while (i < len && d[i] && d[i] != ' ') lenText.push_back(static_cast<char>(d[i++]));
    while (i < len && d[i] == ' ') ++i;
    std::string dateText;
    while (i < len && d[i] && d[i] != ' ') dateText.push_back(static_cast<char>(d[i++]));

    int64_t length = 0;
    // At most 10 digits are taken, so length cannot overflow int64. Empty text, a non-digit or a
    // value over INT32_MAX gives 0.
    bool good = !lenText.empty() && lenText.size() <= 10;
    for (char c : lenText) {
        if (c < '0' || c > '9') {
            good = false;
            break;
        }
        length = length * 10 + (c - '0');
    }
    if (!good || length > INT32_MAX) length = 0;
    p.SrcFileLen = static_cast<int32_t>(length);
    p.BytesRemaining = p.SrcFileLen;
    p.BytesTransferred = 0;
    const auto secs = static_cast<uint32_t>(OctalToNumber(dateText.c_str()));
    // A zero or unreadable time falls back to the current date, with SrcFileTime 0.
    if (secs != 0) {
        p.SrcFileTime = secs;
        p.SrcFileDate = UnixTimeToFileDate(static_cast<int32_t>(secs));
    } else {
        p.SrcFileTime = 0;
        p.SrcFileDate = packFileDate(::time(nullptr));
    }
    // A name longer than the field would be cut into another name: refused.
    std::string path;
    const int32_t r = name.size() > kMaxInfoName
                          ? ecFileRejected
                          : safeReceivePath(p.DestDir, name.c_str(), p.Flags & pfHonorDirectory,
                                            p.UpcaseFileNames, path);
    // On refusal the name is still recorded for display, and ecFileRejected is returned whatever
    // safeReceivePath returned.
    if (r < 0) {
        setShownName(p, name);
        return ecFileRejected;
    }
    // Copies the terminating NUL too; PathName must have room for the path safeReceivePath builds.
    std::memcpy(p.PathName, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace tvx
