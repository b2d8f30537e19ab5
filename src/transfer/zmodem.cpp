// The Zmodem machines (threads and lock: see zmodem.h).
//
// Both machines take every byte waiting in the port at once into ZInBuf and
// read headers and subpackets from there, so a step handles whatever the
// dispatcher delivered in one pass and no byte goes through a port call of
// its own. The sender escapes a whole subpacket into EscBuffer (a table
// tells which bytes need ZDLE) and hands it to the port in one block.
//
// Streaming: the sender streams ZCRCG subpackets for as long as the output
// buffer has room, then waits for the output-room trigger, which the port
// reports as soon as the line has taken enough (not at its next idle pass).
// A sender that has used up its time slice ends one subpacket with ZCRCQ and
// stops: the receiver's ZACK to it, or the output-room trigger, brings it
// back. A ZCRCQ per stop would cost the receiver a reply and us a wake-up
// for every few KB the line takes.
#include "transfer/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "engine/errors.h"

namespace tvx {

namespace {

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint8_t kBS = 0x08;
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t ZRUB0 = 'l';
constexpr uint8_t ZRUB1 = 'm';

// ZRINIT flags (ZF0).
constexpr uint8_t kCanFC32 = 0x20;
constexpr uint8_t kEscCtl = 0x40;
constexpr uint8_t kReceiverFlags = 0x27;  // full duplex, overlapped I/O, break, CRC-32
// ZFILE conversion option (ZF0) asking for resume.
constexpr uint16_t ZCRESUM = 3;
// Attention string bytes with a meaning of their own.
constexpr uint8_t kAttnBreak = 0xDD;
constexpr uint8_t kAttnPause = 0xDE;
constexpr int32_t kAttnBreakTicks = 4;
constexpr uint32_t kAttnPauseMs = 18 * platform::kMsPerTick;

constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;
constexpr uint16_t kCancelRun = 5;
constexpr uint16_t kDataErrorLimit = 20;
constexpr uint16_t kFramingRoom = 30;
constexpr size_t kMaxInfoName = 254;
constexpr int32_t kReadyDelayTicks = 9;
constexpr int32_t kMinEofWaitSecs = 10;
constexpr uint16_t kMinBlockLen = 256;
constexpr uint16_t kBlocksBeforeFullSize = 4;
// Longest a sender streams in one step before it lets the dispatcher read
// the line and run its timers.
constexpr uint32_t kStreamSliceMs = 100;
// Room the escaped subpacket buffer needs beyond twice the block: the
// escaped end, the escaped check and XON.
constexpr size_t kEscMargin = 32;
// A side waiting for a reply asks again when the line has been silent this
// long, well within the whole wait: a lost ZRPOS, ZFILE or ZEOF costs a
// couple of seconds, not the minute a peer is given to answer at all.
constexpr int32_t kReaskTicks = 36;
// A receiver that waits for data (after its ZRPOS or ZACK, or inside a
// subpacket) asks again sooner: any byte at all, garbage too, starts this
// wait anew, so it runs out only on a line that is really silent.
constexpr int32_t kDataReaskTicks = 9;
// A ZRINIT this long after our ZFILE is a receiver asking again, not the
// echo of our ZRQINIT.
constexpr uint32_t kRinitEchoMs = kReaskTicks * platform::kMsPerTick / 2;
// Bytes a receiver waiting for a header takes without finding one before it
// asks for its position again: a ZDATA header lost in noise leaves the
// sender streaming into a receiver that throws it all away. Well above what
// a sender can still have in flight when it restarts, so an answer already
// on its way is not overtaken by another request.
constexpr uint32_t kGarbageLimit = 32768;
// A sender that saw a garbled reply while its end went out waits this long
// for a good one before it sends its data frame again from the end.
constexpr int32_t kEofGarbledTicks = 18;
// ZFINs a sender sends in all when the receiver answers with anything else.
constexpr uint16_t kFinRetries = 3;

// ---------------------------------------------------------------- tables

// What the sender does with a byte: 0 as it is, 1 ZDLE and the byte xor
// 0x40, 2 a CR, escaped only after "@".
using EscTable = std::array<uint8_t, 256>;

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
                if (t[b] == 0) t[b] = 2;
                break;
            default:
                break;
        }
    }
    return t;
}

constexpr EscTable kEscPlain = makeEscTable(false);
constexpr EscTable kEscAll = makeEscTable(true);

// Bytes the receiver must look at: ZDLE and the flow-control characters it
// drops. Every other byte of a subpacket is data as it stands.
constexpr std::array<uint8_t, 256> makeRxSpecial() {
    std::array<uint8_t, 256> t{};
    t[ZDLE] = t[kXon] = t[kXoff] = t[kXon | 0x80] = t[kXoff | 0x80] = 1;
    return t;
}
constexpr auto kRxSpecial = makeRxSpecial();

inline bool droppedFlowChar(uint8_t c) {
    return c == kXon || c == kXoff || c == (kXon | 0x80) || c == (kXoff | 0x80);
}

// CRC-16 in its table form without augmentation: the same value the
// augmented update gives after the two zero bytes, and 0 after the check.
inline uint16_t crc16(uint8_t b, uint16_t crc) {
    return static_cast<uint16_t>(kCrc16Table[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
}
inline uint32_t crc32(uint8_t b, uint32_t crc) {
    return kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// CRC-32 eight bytes at a step (the reflected polynomial 0xEDB88320, as
// crc32 above): table k gives a byte's effect k bytes further on.
using Crc32Slices = std::array<std::array<uint32_t, 256>, 8>;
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
static_assert(std::endian::native == std::endian::little, "crc32Run reads little-endian words");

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

uint16_t crc16Run(const uint8_t* s, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) crc = crc16(s[i], crc);
    return crc;
}

int32_t headerPos(const uint8_t* h) {
    return static_cast<int32_t>(static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                                (static_cast<uint32_t>(h[2]) << 16) |
                                (static_cast<uint32_t>(h[3]) << 24));
}

void setTxPos(ProtocolData& p, int32_t pos) {
    const auto v = static_cast<uint32_t>(pos);
    p.TxHeader[0] = static_cast<uint8_t>(v);
    p.TxHeader[1] = static_cast<uint8_t>(v >> 8);
    p.TxHeader[2] = static_cast<uint8_t>(v >> 16);
    p.TxHeader[3] = static_cast<uint8_t>(v >> 24);
}

uint16_t fullBlockLen(const ProtocolData& p) {
    return p.EightK ? kZmodem8KBlockLen : kZmodemBlockLen;
}

int32_t allocBuffers(ProtocolData& p) {
    const size_t block = fullBlockLen(p);
    try {
        p.DataBlock.assign(block, 0);
        p.EscBuffer.assign(block * 2 + kEscMargin, 0);
        p.ZInBuf.assign(kInRingSize, 0);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(p.DataBlock);
        std::vector<uint8_t>().swap(p.EscBuffer);
        std::vector<uint8_t>().swap(p.ZInBuf);
        return ecOutOfMemory;
    }
    p.ZInPos = p.ZInLen = 0;
    return 0;
}

// ---------------------------------------------------------------- input

// Takes what waits in the port when everything taken before has been read.
bool refill(ProtocolData& p) {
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

// One byte of the sender's goodbye: what the last refill left first, then
// one at a time from the port, so that whatever follows the "OO" (the host's
// prompt) stays in the port for the terminal.
bool goodbyeByte(ProtocolData& p, uint8_t& c) {
    if (p.ZInPos < p.ZInLen) {
        c = p.ZInBuf[p.ZInPos++];
        return true;
    }
    p.ZInPos = p.ZInLen = 0;
    return PortGetChar(p.PortHandle, c) == 0;
}

bool charsWaiting(const ProtocolData& p) {
    return p.ZInPos < p.ZInLen || PortCharReady(p.PortHandle);
}

void flushInput(ProtocolData& p) {
    p.ZInPos = p.ZInLen = 0;
    PortFlushIn(p.PortHandle);
}

// One byte from the line, counting cancel bytes in a row.
inline bool rawByte(ProtocolData& p, uint8_t& c) {
    if (p.ZInPos >= p.ZInLen && !refill(p)) return false;
    c = p.ZInBuf[p.ZInPos++];
    if (c == ZDLE) {
        if (p.CanCount < kCancelRun) ++p.CanCount;
    } else {
        p.CanCount = 0;
    }
    return true;
}

int cancelled(ProtocolData& p) {
    p.ProtocolStatus = stCancelRequested;
    p.ForceStatus = 1;
    return kZReadCancel;
}

// ---------------------------------------------------------------- output

void putBytes(ProtocolData& p, const uint8_t* data, size_t n) {
    if (n == 0) return;
    PortPutBlock(p.PortHandle, data, static_cast<uint16_t>(n));
    p.LastSent = data[n - 1];
}

// Escapes n bytes to out and feeds them to the check. Returns the end. The
// check goes over the whole run first, eight bytes at a step; escaping is a
// byte at a time, as one byte in twenty of random data needs it.
template <bool Crc32>
uint8_t* escapeRun(const EscTable& tab, const uint8_t* src, size_t n, uint8_t* out, uint8_t last,
                   uint32_t& check) {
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
        const uint8_t prev = out > first ? out[-1] : last;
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
    uint32_t dummy = 0;
    return escapeRun<false>(tab, src, n, out, last, dummy);
}

const EscTable& escTable(const ProtocolData& p) {
    return p.EscapeAll ? kEscAll : kEscPlain;
}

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
    if (type != ZFIN && type != ZACK) buf[n++] = kXon;
    putBytes(p, buf, n);
    p.LastFrameType = type;
}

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
        o = escapeRun<true>(tab, raw, 5, o, o[-1], crc);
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

// Sends an attention string: 0xDD sends a break, 0xDE pauses a second.
void sendAttention(ProtocolData& p, const char* attn, size_t max) {
    for (size_t i = 0; i < max && attn[i]; ++i) {
        const auto c = static_cast<uint8_t>(attn[i]);
        if (c == kAttnBreak) {
            PortSendBreak(p.PortHandle, kAttnBreakTicks, false);
        } else if (c == kAttnPause) {
            platform::sleepMs(kAttnPauseMs);
        } else {
            putBytes(p, &c, 1);
        }
    }
}

// Eight CAN and eight BS, after dropping what waits to go out; the bytes
// counted as sent but still waiting are taken back first.
void sendCancel(ProtocolData& p) {
    const int32_t waiting = PortOutUsed(p.PortHandle);
    if (p.BlockLen && waiting > p.BlockLen) {
        p.BytesTransferred += (waiting / p.BlockLen) * p.Overhead - waiting;
        if (p.BytesTransferred < 0) p.BytesTransferred = 0;
    }
    PortFlushOut(p.PortHandle);
    static const uint8_t seq[] = {ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE, ZDLE,
                                  kBS,  kBS,  kBS,  kBS,  kBS,  kBS,  kBS,  kBS};
    putBytes(p, seq, sizeof seq);
    p.ForceStatus = 1;
}

}  // namespace

// ---------------------------------------------------------------- codec

bool zmodemQueueInput(ProtocolData& p, const uint8_t* data, size_t n) {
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
        o = escapeBytes(tab, c, 2, o, prev());
    }
    if (end == ZCRCW) *o++ = kXon;
    p.EscLen = static_cast<uint16_t>(o - start);
    p.FrameEnd = end;
}

int zmodemReadHeader(ProtocolData& p) {
    uint8_t c;
    while (rawByte(p, c)) {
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
            if (digit < 0) {
                p.HeaderState = 0;
                p.ProtocolStatus = stBlockCheckError;
                ++p.TotalErrors;
                return kZReadBad;
            }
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
                if (c >= ZCRCE && c <= ZCRCW) {
                    p.HeaderState = 0;
                    p.ProtocolStatus = stBlockCheckError;
                    ++p.TotalErrors;
                    return kZReadBad;
                }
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
        if (count == 0)
            p.RxType = value;
        else if (count <= 4)
            p.RxHeader[count - 1] = value;
        ++count;
        const uint8_t total = crc32Header ? 9 : 7;
        if (count < total) continue;
        p.HeaderState = 0;
        const bool good = crc32Header ? p.HdrCheck == kCrc32Residue : (p.HdrCheck & 0xFFFF) == 0;
        if (!good) {
            p.ProtocolStatus = stBlockCheckError;
            ++p.TotalErrors;
            return kZReadBad;
        }
        if (p.RxType == ZACK || p.RxType == ZRPOS || p.RxType == ZDATA || p.RxType == ZEOF)
            p.RxPos = headerPos(p.RxHeader);
        p.LastFrameType = p.RxType;
        return kZReadDone;
    }
    return kZReadMore;
}

void zmodemStartSubpacket(ProtocolData& p) {
    p.DataCount = 0;
    p.SubpacketState = 0;
    p.EscPending = 0;
    p.CrcCount = 0;
    p.BlockCheck = p.UseCRC32 ? 0xFFFFFFFFu : 0;
}

int zmodemReadSubpacket(ProtocolData& p) {
    const uint16_t limit = static_cast<uint16_t>(std::min<size_t>(p.BlockLen, p.DataBlock.size()));
    uint8_t* const dst = p.DataBlock.data();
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
                p.CanCount = 0;
                p.DataCount = static_cast<uint16_t>(p.DataCount + i);
                p.ZInPos = static_cast<uint16_t>(p.ZInPos + i);
            }
            if (p.ZInPos >= p.ZInLen) continue;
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
        p.ProtocolStatus = p.SaveStatus;
        return kZReadDone;
    }
}

int32_t zmodemParseFileInfo(ProtocolData& p) {
    const uint8_t* d = p.DataBlock.data();
    const size_t len = std::min<size_t>(p.DataCount, p.DataBlock.size());
    size_t i = 0;
    std::string name;
    while (i < len && d[i]) name.push_back(static_cast<char>(d[i++]));
    ++i;
    std::string lenText;
    while (i < len && d[i] && d[i] != ' ') lenText.push_back(static_cast<char>(d[i++]));
    while (i < len && d[i] == ' ') ++i;
    std::string dateText;
    while (i < len && d[i] && d[i] != ' ') dateText.push_back(static_cast<char>(d[i++]));

    int64_t length = 0;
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
    if (r < 0) {
        setShownName(p, name);
        return ecFileRejected;
    }
    std::memcpy(p.PathName, path.c_str(), path.size() + 1);
    return 0;
}

// ---------------------------------------------------------------- settings

int32_t InitZmodem(ProtocolData& p) {
    if (const int32_t rc = allocBuffers(p)) return rc;
    p.ProtocolType = ptZmodem;
    p.BlockCheckMethod = bcmCrc32;
    p.BlockLen = fullBlockLen(p);
    p.Overhead = 20;
    p.TurnDelay = 0;
    p.FinishWait = 364;
    p.HandshakeWait = 1092;
    p.FileOpen = 0;
    p.FileOfs = 0;
    p.SrcFileDate = 0;
    p.SrcFileTime = 0;
    installDefaultFileHooks(p);
    p.PrepareWritingProc = ZmodemPrepareWriting;
    p.FinishWritingProc = ZmodemFinishWriting;
    p.Attention[0] = 0;
    p.UseCRC32 = p.SendCRC32 = 1;
    p.Recover = p.OptionOverride = 0;
    p.FileMgmtOption = zfoWriteNewer;
    p.FinishRetry = 3;
    p.LastFrameType = p.FrameEnd = p.ReadyFrame = p.ZState = p.HeaderState = 0;
    p.HexCount = p.BinCount = p.SubpacketState = 0;
    p.HexPending = p.EscPending = p.EscapeAll = p.IgnoredChar = p.HexHeader = 0;
    p.SkipCount = p.ConvOption = p.TransportOption = p.EscLen = 0;
    p.CanCount = p.HexValue = p.CrcCount = p.OCount = 0;
    p.RxPos = 0;
    p.BlockReduced = 0;
    p.GoodBlocks = p.DataCount = 0;
    p.WindowCount = 0;
    p.RcvBufLen = 0;
    p.LastSent = 0;
    p.LastRpos = 0;
    p.WakePending = 0;
    return 0;
}

void DoneZmodem(ProtocolData& p) {
    std::vector<uint8_t>().swap(p.DataBlock);
    std::vector<uint8_t>().swap(p.EscBuffer);
    std::vector<uint8_t>().swap(p.ZInBuf);
    p.ZInPos = p.ZInLen = 0;
}

int32_t SetZmodem8K(ProtocolData& p, bool on) {
    if (p.ProtocolType != ptZmodem) return ecBadProtocolFunction;
    if (static_cast<bool>(p.EightK) == on) return 0;
    DoneZmodem(p);
    p.EightK = on;
    if (on)
        p.Flags |= pfZmodem8K;
    else
        p.Flags &= ~pfZmodem8K;
    if (const int32_t rc = allocBuffers(p)) return rc;
    p.BlockLen = fullBlockLen(p);
    return 0;
}

int32_t SetZmodemFinishRetry(ProtocolData& p, uint16_t count) {
    if (p.ProtocolType != ptZmodem) return ecBadProtocolFunction;
    p.FinishRetry = count;
    return 0;
}

// ---------------------------------------------------------------- file hooks

void ZmodemPrepareWriting(ProtocolData& p) {
    try {
        p.FileBuffer.assign(kFileWindowSize, 0);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        p.ShowStatusProc(p, 0);
        return;
    }
    auto freeWindow = [&]() { std::vector<uint8_t>().swap(p.FileBuffer); };
    const uint16_t opt = p.FileMgmtOption & zfoOptionMask;
    const bool skipNoFile = p.FileMgmtOption & zfoSkipNoFile;
    if (p.Recover) p.ConvOption = ZCRESUM;

    struct stat st {};
    const bool exists = ::stat(p.PathName, &st) == 0;
    if (!exists && errno != ENOENT) {
        ReportError(p, osErrorCode(errno));
        freeWindow();
        return;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        p.ProtocolStatus = stCantWriteFile;
        p.ForceStatus = 1;
        freeWindow();
        return;
    }
    const int64_t localLen = exists ? st.st_size : 0;
    const int64_t localTime = exists ? st.st_mtime : 0;
    const int64_t remoteTime = p.SrcFileTime ? p.SrcFileTime : ::time(nullptr);

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    bool toEnd = false;
    p.FileOfs = 0;
    if (exists && localLen < p.SrcFileLen && (p.ConvOption & ZCRESUM) == ZCRESUM) {
        // Resume: the rest of the file is asked for from its present end.
        p.FileOfs = p.InitFilePos = static_cast<int32_t>(localLen);
        toEnd = true;
    } else {
        p.InitFilePos = 0;
        if (skipNoFile && !exists) {
            p.ProtocolStatus = stNoLocalFile;
            p.ForceStatus = 1;
            freeWindow();
            return;
        }
        bool write = true;
        switch (opt) {
            case zfoWriteNewerLonger:
                write = !exists || remoteTime > localTime || localLen < p.SrcFileLen;
                break;
            case zfoWriteCrc:
            case zfoWriteNewer:
                write = !exists || localTime < remoteTime;
                break;
            case zfoWriteDifferent:
                write = !exists || localTime != remoteTime || localLen != p.SrcFileLen;
                break;
            case zfoWriteProtect:
                write = !exists;
                break;
            default:  // no option, append, clobber
                break;
        }
        if (!write) {
            p.ProtocolStatus = stCantWriteFile;
            p.ForceStatus = 1;
            freeWindow();
            return;
        }
        if (opt == zfoWriteAppend)
            flags |= O_APPEND;
        else
            flags |= O_TRUNC;
    }
    // The sender's sub-folders are made below the destination.
    if (p.Flags & pfHonorDirectory) {
        const std::string path = p.PathName;
        const size_t base = std::strlen(p.DestDir);
        for (size_t i = base + 1; i < path.size(); ++i)
            if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
    }
    p.ShowStatusProc(p, 0);
    const int fd = ::open(p.PathName, flags, 0666);
    if (fd < 0 || (toEnd && ::lseek(fd, 0, SEEK_END) < 0)) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ReportError(p, osErrorCode(err));
        freeWindow();
        return;
    }
    p.WorkFile = fd;
    p.StartOfs = p.LastOfs = p.FileOfs;
    p.EndOfs = p.FileOfs + kFileWindowSize;
    p.FileOpen = 1;
}

void ZmodemFinishWriting(ProtocolData& p) {
    if (!p.FileOpen) return;
    const int64_t when = p.SrcFileTime;
    const int32_t packed = p.SrcFileDate;
    const int32_t before = p.ProtocolError;
    p.ProtocolError = 0;
    defFinishWriting(p);
    const bool failed = p.ProtocolError != 0;
    if (!failed && before == 0) {
        const int64_t t = when ? when : unpackFileDate(packed);
        if (t > 0) {
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ::utimensat(AT_FDCWD, p.PathName, times, 0);
        }
    }
    p.SrcFileTime = when;
    p.SrcFileDate = packed;
    if (!failed) p.ProtocolError = before;
}

// ---------------------------------------------------------------- shared

namespace {

// Carrier loss and a cancel: both end in the error state.
bool stopRequested(ProtocolData& p, uint32_t msg, uint16_t handle) {
    if (p.ProtocolStatus == stCancelRequested) return false;
    const uint16_t st = cancelOrCarrier(p, msg, handle, true);
    if (!st) return false;
    if (st == stCancelRequested) sendCancel(p);
    p.ProtocolStatus = st;
    p.ForceStatus = 1;
    return true;
}

void oneMoreError(ProtocolData& p) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    p.ForceStatus = 1;
}

// Arms the wait for a reply: it ends after ticks, but a silent line is asked
// again every kReaskTicks before that (see reask).
void armReply(ProtocolData& p, int32_t ticks, int32_t every = kReaskTicks) {
    p.ReplyDeadline = platform::tickCountMs() + static_cast<uint32_t>(ticks) * platform::kMsPerTick;
    p.ReaskEvery = every;
    armTimeout(p, std::min(ticks, every));
}

// The time-out of a wait armed by armReply: true while the whole wait is not
// over, with the timer armed again; the caller repeats its request without
// counting an error.
bool reask(ProtocolData& p) {
    const auto left = static_cast<int32_t>(p.ReplyDeadline - platform::tickCountMs());
    if (left <= 0) return false;
    armTimeout(p, std::min(p.ReaskEvery, platform::msToTicksUp(static_cast<uint32_t>(left))));
    return true;
}

// How a state that waits for a header saw this pass.
enum class HeaderEvent { None, Complete, Bad, Timeout, Cancel };

HeaderEvent headerEvent(ProtocolData& p, uint16_t handle) {
    if (handle != 0 && handle == p.AvailTrigger) {
        const int r = zmodemReadHeader(p);
        if (r == kZReadDone) return HeaderEvent::Complete;
        if (r == kZReadBad) return HeaderEvent::Bad;
        if (r == kZReadCancel) return HeaderEvent::Cancel;
        return HeaderEvent::None;
    }
    if (handle != 0 && handle == p.TimeoutTimer) {
        p.ProtocolStatus = stTimeout;
        return HeaderEvent::Timeout;
    }
    return HeaderEvent::None;
}

// ---------------------------------------------------------------- sender

bool buildFileInfo(ProtocolData& p) {
    const std::string info = lineFileInfo(p, p.PathName, p.SrcFileLen);
    // The receiver takes one subpacket of at most a normal block: a name
    // that does not fit is refused, never cut.
    if (info.size() > kZmodemBlockLen || info.size() > p.DataBlock.size()) return false;
    std::memcpy(p.DataBlock.data(), info.data(), info.size());
    p.DataCount = static_cast<uint16_t>(info.size());
    return true;
}

void sendFileFrame(ProtocolData& p) {
    sendBinaryHeader(p, ZFILE);
    zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, ZCRCW);
    putBytes(p, p.EscBuffer.data(), p.EscLen);
}

void takeRinit(ProtocolData& p) {
    p.RcvBufLen = static_cast<uint16_t>(p.RxHeader[0] | (p.RxHeader[1] << 8));
    p.SendCRC32 = (p.RxHeader[3] & kCanFC32) != 0;
    p.BlockCheckMethod = p.SendCRC32 ? bcmCrc32 : bcmCrc16;
    p.EscapeAll = (p.RxHeader[3] & kEscCtl) != 0;
}

int32_t clampPos(const ProtocolData& p, int32_t pos) {
    return std::clamp(pos, 0, std::max(p.SrcFileLen, 0));
}

// Too many errors: the cancel sequence and -6008.
uint8_t giveUp(ProtocolData& p) {
    sendCancel(p);
    ReportError(p, ecTooManyErrors);
    return zsError;
}

// ZRPOS while or after data flows. Restarts that make no headway count
// against the limit; one beyond the last restart starts a new count.
uint8_t restartRule(ProtocolData& p) {
    const int32_t pos = clampPos(p, p.RxPos);
    if (pos > p.LastRpos) p.BlockErrors = 0;
    p.LastRpos = pos;
    oneMoreError(p);
    if (p.BlockErrors > kDataErrorLimit) return giveUp(p);
    p.FileOfs = pos;
    p.BytesTransferred = p.FileOfs;
    p.BytesRemaining = p.SrcFileLen - p.FileOfs;
    if (p.BlockLen > kMinBlockLen) p.BlockLen = static_cast<uint16_t>(p.BlockLen / 2);
    p.BlockReduced = 1;
    p.GoodBlocks = 0;
    p.EndOfData = 0;
    return zsStartData;  // which drops what still waits to go out
}

// A header while data flows (states 7 and 8).
uint8_t replyRule(ProtocolData& p, HeaderEvent ev) {
    if (ev == HeaderEvent::Cancel) return zsError;
    if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
        oneMoreError(p);
        if (p.BlockErrors > kDataErrorLimit) return giveUp(p);
        return zsStartData;
    }
    switch (p.RxType) {
        case ZACK:
            // While streaming a ZACK only answers a ZCRCQ: it wakes the
            // sender. After a ZCRCW the one for its position is the reply.
            if (p.ZState == zsWaitAck && p.RxPos == p.FileOfs) {
                p.BlockErrors = 0;
                return zsStartData;
            }
            return p.ZState;
        case ZABORT:
        case ZCAN:
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            return zsError;
        case ZRPOS:
            return restartRule(p);
        default:
            setTxPos(p, 0);
            sendBinaryHeader(p, ZNAK);
            return p.ZState;
    }
}

// A header after the end of the file (states 10 and 11).
uint8_t endOfFileRule(ProtocolData& p) {
    switch (p.RxType) {
        case ZRINIT:
        case ZSKIP:
            p.FinishReadingProc(p);
            p.LogFileProc(p, lcTransmitOK);
            return zsNextFile;
        case ZACK:
            return p.ZState;
        case ZABORT:
        case ZCAN:
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            return zsError;
        case ZRPOS:
            return restartRule(p);
        default:
            setTxPos(p, 0);
            sendBinaryHeader(p, ZNAK);
            return p.ZState;
    }
}

// Output room to wait for before an escaped subpacket of escLen bytes goes:
// its framing too, but never more than the buffer holds.
uint16_t roomFor(const ProtocolData& p, size_t escLen) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    const size_t want = std::min<size_t>(escLen + kFramingRoom, outSize);
    return static_cast<uint16_t>(std::max<size_t>(want, std::min<size_t>(escLen, 0xFFFF)));
}

// The room a sender stopped by a full output buffer waits for: half the
// buffer, so one wake-up is worth several subpackets, or the next subpacket
// when that is more.
uint16_t refillRoom(const ProtocolData& p) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    return roomFor(p, std::max<size_t>(p.EscLen, outSize / 2));
}

}  // namespace

void PrepareTransmitZmodem(ProtocolData& p) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    const uint16_t need = p.EightK ? kZmodem8KMinOutBuffer : kZmodemMinOutBuffer;
    if (outSize < need || p.DataBlock.empty() || p.EscBuffer.empty() || p.ZInBuf.empty()) {
        p.ProtocolError = p.DataBlock.empty() ? ecOutOfMemory : ecOutputBufferTooSmall;
        return;
    }
    ResetStatus(p);
    ShowFirstStatus(p);
    p.TimerStarted = 0;
    p.HeaderState = 0;
    p.ForceStatus = 0;
    p.ZState = zsInit;
    p.ProtocolError = 0;
    p.BlockLen = fullBlockLen(p);
    p.BlockReduced = 0;
    p.ZInPos = p.ZInLen = 0;
}

int32_t TransmitZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.ZState == zsDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;
    const uint32_t sliceStart = platform::tickCountMs();
    // Every step is a new round of streaming: one wake-up ZCRCQ may go out.
    p.WakePending = 0;

    for (;;) {
        if (stopRequested(p, msg, handle)) p.ZState = zsError;
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);

        switch (p.ZState) {
            case zsInit:
                p.CanCount = 0;
                sendAttention(p, "rz\r", 3);
                p.Attention[0] = 0;
                setTxPos(p, 0);
                sendHexHeader(p, ZRQINIT);
                p.BlockErrors = p.TotalErrors = 0;
                armTimeout(p, p.HandshakeWait);
                p.ZState = zsWaitRinit;
                break;

            case zsWaitRinit: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        setTxPos(p, 0);
                        sendHexHeader(p, ZRQINIT);
                        armTimeout(p, p.HandshakeWait);
                    } else {
                        p.ZState = giveUp(p);
                    }
                } else if (ev == HeaderEvent::Complete) {
                    if (p.RxType == ZRINIT) {
                        takeRinit(p);
                        p.ZState = zsNextFile;
                    } else if (p.RxType == ZCHALLENGE) {
                        std::memcpy(p.TxHeader, p.RxHeader, 4);
                        sendHexHeader(p, ZACK);
                    } else if (p.RxType != ZRQINIT) {
                        setTxPos(p, 0);
                        sendHexHeader(p, ZNAK);
                    }
                }
                break;
            }

            case zsNextFile: {
                char name[kMaxPath];
                if (!p.NextFileProc(p, name)) {
                    // The end of the batch, or a search that failed: the
                    // receiver is told either way, and the error is kept.
                    p.ZState = zsSendFin;
                    break;
                }
                p.BatchStarted = 1;
                p.BytesTransferred = p.BytesRemaining = 0;
                p.LogFileProc(p, lcTransmitStart);
                if (SetPathName(p, name) < 0) {
                    ReportError(p, ecBadArgument);
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                p.PrepareReadingProc(p);
                if (p.ProtocolError != 0 || !p.FileOpen) {
                    if (p.ProtocolError == 0) p.ProtocolError = -kOsFileNotFound;
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                platform::newTimer(p.Timer, 0);
                p.TimerStarted = 1;
                setTxPos(p, 0);
                p.TxHeader[2] = static_cast<uint8_t>(p.FileMgmtOption);  // ZF1
                if (p.Recover) p.TxHeader[3] = ZCRESUM;                  // ZF0
                if (!buildFileInfo(p)) {
                    ReportError(p, ecBadArgument);
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                p.ForceStatus = 1;
                p.ZState = zsSendFile;
                break;
            }

            case zsSendFile:
                sendFileFrame(p);
                p.ReplyDeadline = platform::tickCountMs();  // here: when it went
                p.BytesTransferred = p.BytesRemaining = 0;
                p.BlockErrors = 0;
                armTimeout(p, p.HandshakeWait);
                p.ZState = zsWaitFileReply;
                break;

            case zsWaitFileReply: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout ||
                           (ev == HeaderEvent::Complete &&
                            (p.RxType == ZNAK ||
                             (p.RxType == ZRINIT &&
                              platform::tickCountMs() - p.ReplyDeadline >= kRinitEchoMs)))) {
                    // A ZNAK says the information did not arrive whole; a
                    // ZRINIT said again by a receiver that waited in vain
                    // says it did not arrive at all (one right after the
                    // ZFILE is the second answer to our ZRQINIT).
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        sendFileFrame(p);
                        p.ReplyDeadline = platform::tickCountMs();
                        armTimeout(p, p.HandshakeWait);
                    } else {
                        p.ZState = giveUp(p);
                    }
                } else if (ev == HeaderEvent::Complete) {
                    switch (p.RxType) {
                        case ZSKIP:
                            p.ProtocolStatus = stSkipFile;
                            p.ShowStatusProc(p, 0);
                            p.FinishReadingProc(p);
                            p.LogFileProc(p, lcTransmitSkip);
                            p.ZState = zsNextFile;
                            break;
                        case ZRPOS: {
                            const int32_t pos = clampPos(p, p.RxPos);
                            p.FileOfs = p.BytesTransferred = p.InitFilePos = pos;
                            p.BytesRemaining = p.SrcFileLen - pos;
                            p.LastRpos = pos;
                            p.BlockLen = fullBlockLen(p);
                            p.BlockReduced = 0;
                            p.GoodBlocks = 0;
                            p.EndOfData = 0;
                            p.ProtocolStatus = stOK;
                            p.ZState = zsStartData;
                            break;
                        }
                        case ZCRC: {
                            const uint16_t crc = FileBlockCheck(p, p.PathName, 0);
                            if (p.ProtocolError != 0) {
                                sendCancel(p);
                                p.ZState = zsError;
                                break;
                            }
                            setTxPos(p, crc);
                            sendHexHeader(p, ZCRC);
                            break;
                        }
                        case ZABORT:
                        case ZCAN:
                            p.ProtocolStatus = stCancelRequested;
                            p.ForceStatus = 1;
                            p.ZState = zsError;
                            break;
                        default:
                            break;
                    }
                }
                break;
            }

            case zsStartData: {
                flushInput(p);
                PortFlushOut(h);
                p.WindowCount = 0;
                p.Resync = 0;
                // The flush may have cut the stream inside an escape: a
                // ZPAD of its own ends it, so the header's ZPAD is seen.
                static const uint8_t pad = ZPAD;
                putBytes(p, &pad, 1);
                setTxPos(p, p.FileOfs);
                sendBinaryHeader(p, ZDATA);
                p.ZState = zsReadBlock;
                break;
            }

            case zsReadBlock: {
                if (p.BlockReduced && p.GoodBlocks >= kBlocksBeforeFullSize) {
                    p.BlockReduced = 0;
                    p.BlockLen = fullBlockLen(p);
                }
                p.DataCount = p.BlockLen;
                p.EndOfData = p.ReadBlockProc(p, p.DataBlock.data(), p.DataCount);
                if (p.ProtocolError != 0) {
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                ++p.GoodBlocks;
                if (p.RcvBufLen) p.WindowCount += p.DataCount;
                uint8_t end = ZCRCG;
                if (p.EndOfData) {
                    end = ZCRCE;
                } else if (p.RcvBufLen && p.WindowCount >= p.RcvBufLen) {
                    end = ZCRCW;
                } else if (!p.WakePending &&
                           platform::tickCountMs() - sliceStart >= kStreamSliceMs) {
                    // At the end of the slice: this subpacket asks for the
                    // ZACK that wakes us.
                    end = ZCRCQ;
                    p.WakePending = 1;
                }
                zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, end);
                p.ZState = zsSendBlock;
                break;
            }

            case zsSendBlock: {
                if (handle != 0 && handle == p.AvailTrigger) {
                    const int r = zmodemReadHeader(p);
                    if (r == kZReadBad) {
                        // A garbled reply while data flows: a ZACK, or a
                        // ZRPOS that the receiver need not repeat soon.
                        // Restarting here would throw away what is queued;
                        // instead the frame ends (ZCRCE) and a new one
                        // begins at our position: a receiver in step reads
                        // on, one that waits for a header after a ZRPOS
                        // sees a ZDATA where it did not ask and asks again
                        // at once.
                        ++p.TotalErrors;
                        p.ForceStatus = 1;
                        if (!p.EndOfData && (p.FrameEnd == ZCRCG || p.FrameEnd == ZCRCQ)) {
                            if (p.FrameEnd == ZCRCQ) p.WakePending = 0;
                            zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, ZCRCE);
                            p.Resync = 1;
                        }
                        if (charsWaiting(p)) break;
                    } else if (r == kZReadDone || r == kZReadCancel) {
                        const uint8_t next = replyRule(
                            p, r == kZReadDone ? HeaderEvent::Complete : HeaderEvent::Cancel);
                        if (next != zsSendBlock) {
                            p.ZState = next;
                            break;
                        }
                        // Read on: a ZRPOS may follow what was just taken.
                        if (charsWaiting(p)) break;
                    }
                }
                const uint16_t need = roomFor(p, p.EscLen);
                if (PortOutFree(h) < need) {
                    if (handle != 0 && handle == p.TimeoutTimer) {
                        // The line takes nothing for the whole wait: a hung
                        // receiver or flow control that never lets go.
                        ReportError(p, ecTimeout);
                        p.ZState = zsError;
                        break;
                    }
                    // The output-room trigger wakes us as soon as the line
                    // has taken half the buffer.
                    armTimeout(p, p.TransmitTimeout);
                    armOutFree(p, refillRoom(p));
                    p.ZState = zsSendBlock;
                    handle = 0xFFFF;  // ends the step below
                    break;
                }
                putBytes(p, p.EscBuffer.data(), p.EscLen);
                p.FileOfs += p.DataCount;
                p.BytesTransferred += p.DataCount;
                p.BytesRemaining = std::max(p.BytesRemaining - p.DataCount, 0);
                if (p.FrameEnd == ZCRCE && p.Resync) {
                    p.Resync = 0;
                    p.WindowCount = 0;
                    setTxPos(p, p.FileOfs);
                    sendBinaryHeader(p, ZDATA);
                    p.ZState = zsReadBlock;
                } else if (p.FrameEnd == ZCRCE) {
                    p.ZState = zsSendEof;
                } else if (p.FrameEnd == ZCRCW) {
                    // The reply can come only once the subpacket has gone:
                    // the whole wait runs from there (see zsWaitAck).
                    armTimeout(p, p.TransmitTimeout);
                    armOutUsed(p, 0);
                    p.ZState = zsWaitAck;
                } else if (p.WakePending && (p.FrameEnd == ZCRCQ) &&
                           platform::tickCountMs() - sliceStart >= kStreamSliceMs) {
                    // The slice is used up: the ZACK to this ZCRCQ (or the
                    // output-room trigger) brings us back.
                    armTimeout(p, p.TransmitTimeout);
                    armOutFree(p, roomFor(p, 2 * size_t{p.BlockLen} + kEscMargin));
                    p.ZState = zsReadBlock;
                    handle = 0xFFFF;
                } else {
                    p.ZState = zsReadBlock;
                }
                break;
            }

            case zsWaitAck: {
                if (handle != 0 && handle == p.OutUsedTrigger) {
                    // Out on the line: a reply lost now is missed within a
                    // couple of seconds, and the ZDATA sent then makes the
                    // receiver say where it is.
                    armTimeout(p, kReaskTicks);
                    break;
                }
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev != HeaderEvent::None) p.ZState = replyRule(p, ev);
                break;
            }

            case zsSendEof: {
                setTxPos(p, p.FileOfs);
                sendBinaryHeader(p, ZEOF);
                p.EofGarbled = 0;
                armOutUsed(p, 0);
                const int32_t waiting = PortOutUsed(h);
                int32_t ticks = p.TransmitTimeout;
                if (p.ActCPS)
                    ticks = platform::secsToTicks(
                        std::max<int32_t>(waiting / p.ActCPS * 2, kMinEofWaitSecs));
                armTimeout(p, ticks);
                p.ZState = zsDrainEof;
                break;
            }

            case zsDrainEof: {
                if (handle != 0 && handle == p.AvailTrigger) {
                    const HeaderEvent ev = headerEvent(p, handle);
                    if (ev == HeaderEvent::Cancel) {
                        p.ZState = zsError;
                        break;
                    }
                    if (ev == HeaderEvent::Bad) {
                        // A ZACK to a late ZCRCQ, or a ZRPOS: which one
                        // tells the silence after the end has gone out.
                        p.EofGarbled = 1;
                        if (charsWaiting(p)) break;
                    }
                    if (ev == HeaderEvent::Complete) {
                        p.ZState = endOfFileRule(p);
                        if (p.ZState != zsDrainEof) break;
                    }
                }
                const bool drained =
                    (handle != 0 && handle == p.OutUsedTrigger) || PortOutUsed(h) == 0;
                if (drained) {
                    // A receiver in step answers the end at once; one that
                    // waits for a header after a garbled ZRPOS would not
                    // take a second ZEOF at its place, but a ZDATA at ours
                    // makes it ask again.
                    armTimeout(p, p.EofGarbled ? kEofGarbledTicks : kReaskTicks);
                    p.ZState = zsWaitEofReply;
                } else if (handle != 0 && handle == p.TimeoutTimer) {
                    ReportError(p, ecTimeout);
                    p.ZState = zsError;
                }
                break;
            }

            case zsWaitEofReply: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    // The data frame again from where we are: an empty
                    // ZCRCE and the end behind it.
                    oneMoreError(p);
                    p.EofGarbled = 0;
                    p.ZState = p.BlockErrors <= kDataErrorLimit ? zsStartData : giveUp(p);
                } else if (ev == HeaderEvent::Complete) {
                    p.ZState = endOfFileRule(p);
                }
                break;
            }

            case zsSendFin:
                setTxPos(p, p.FileOfs);
                sendHexHeader(p, ZFIN);
                armTimeout(p, p.FinishWait);
                p.BlockErrors = 0;
                p.ZState = zsWaitFin;
                break;

            case zsWaitFin: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::None) break;
                if ((ev == HeaderEvent::Bad ||
                     (ev == HeaderEvent::Complete && p.RxType == ZRINIT)) &&
                    p.BlockErrors < kFinRetries) {
                    // Our ZFIN did not arrive (the receiver still offers to
                    // take files), or the answer was garbled: once more.
                    ++p.BlockErrors;
                    setTxPos(p, p.FileOfs);
                    sendHexHeader(p, ZFIN);
                    armTimeout(p, p.FinishWait);
                    break;
                }
                if (ev == HeaderEvent::Complete && p.RxType == ZFIN) {
                    static const uint8_t oo[] = {'O', 'O'};
                    putBytes(p, oo, 2);
                }
                // The files are all through: whatever the receiver says now
                // changes nothing.
                p.ProtocolStatus = stOK;
                p.ZState = zsFinish;
                break;
            }

            case zsError:
                if (p.BatchStarted) {
                    p.FinishReadingProc(p);
                    p.LogFileProc(p, lcTransmitFail);
                }
                if (p.ProtocolStatus != stCancelRequested) PortFlushOut(h);
                p.ZState = zsFinish;
                break;

            case zsFinish:
                flushInput(p);
                ShowLastStatus(p);
                if (!p.BatchStarted && p.ProtocolError == 0) p.ProtocolError = ecNoMatchingFiles;
                p.ZState = zsDone;
                FinishProtocol(p);
                return 1;

            default:
                return 1;
        }

        if (handle == 0xFFFF) break;  // waiting for room or a wake-up
        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError)
            p.ProtocolStatus = stOK;
        const uint8_t s = p.ZState;
        if (s == zsInit || s == zsNextFile || s == zsSendFile || s == zsStartData ||
            s == zsReadBlock || s == zsSendEof || s == zsSendFin || s == zsError || s == zsFinish) {
            handle = 0;
            continue;
        }
        if (s == zsSendBlock) {
            handle = charsWaiting(p) ? static_cast<uint16_t>(p.AvailTrigger) : 0;
            continue;
        }
        if (charsWaiting(p) && s != zsDone) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return p.ZState == zsDone ? 1 : 0;
}

// ---------------------------------------------------------------- receiver

void PrepareReceiveZmodem(ProtocolData& p) {
    if (p.DataBlock.empty() || p.ZInBuf.empty()) {
        p.ProtocolError = ecOutOfMemory;
        return;
    }
    ResetStatus(p);
    ShowFirstStatus(p);
    p.TimerStarted = 0;
    flushInput(p);
    p.ReadyFrame = ZRINIT;
    p.SkippedInfo.clear();
    p.ZState = zrInit;
    p.HeaderState = 0;
    p.ProtocolError = 0;
    p.BlockLen = fullBlockLen(p);
}

namespace {

// A bad or missing subpacket, or data out of place: after too many in a row
// the transfer ends; otherwise the attention string and a new ZRPOS.
uint8_t dataErrorRule(ProtocolData& p) {
    oneMoreError(p);
    if (p.BlockErrors > kDataErrorLimit) {
        sendCancel(p);
        ReportError(p, ecTooManyErrors);
        return zrError;
    }
    sendAttention(p, p.Attention, sizeof p.Attention);
    return zrSendRpos;
}

// Says ready (ZRINIT, or ZSKIP to refuse the file just offered) at once:
// after a file the sender waits for nothing else.
uint8_t readyNow(ProtocolData& p) {
    p.CanCount = 0;
    p.TxHeader[0] = p.TxHeader[1] = p.TxHeader[2] = 0;
    p.TxHeader[3] = kReceiverFlags;
    sendHexHeader(p, p.ReadyFrame);
    // A ZSKIP answers one offer. Said again after a time-out it would skip
    // whatever the sender offers next; ZRINIT makes it offer again.
    p.ReadyFrame = ZRINIT;
    p.HeaderState = 0;
    armReply(p, p.HandshakeWait);
    return zrWaitFile;
}

// Closes a received file; a file that could not be written whole ends the
// transfer, so it is never counted among the good ones.
uint8_t finishFile(ProtocolData& p) {
    ZmodemFinishWriting(p);
    if (p.ProtocolError != 0) {
        p.LogFileProc(p, lcReceiveFail);
        sendCancel(p);
        return zrError;
    }
    p.LogFileProc(p, lcReceiveOK);
    return readyNow(p);
}

uint32_t freeSpace(const ProtocolData& p) {
    struct statvfs vfs {};
    if (::statvfs(p.DestDir[0] ? p.DestDir : ".", &vfs) != 0) return 0;
    const uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

void sendHexPos(ProtocolData& p, uint8_t type, int32_t pos) {
    setTxPos(p, pos);
    sendHexHeader(p, type);
}

}  // namespace

int32_t ReceiveZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.ZState == zrDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;

    for (;;) {
        if (stopRequested(p, msg, handle)) {
            // While waiting for the sender's "OO" every file is in: a line
            // that goes (a sender that exits and takes its tty with it) or
            // a cancel then is no failure of the batch.
            if (p.ZState == zrWaitOO) {
                p.ProtocolStatus = stOK;
                p.ZState = zrFinish;
            } else {
                p.ZState = zrError;
            }
        }
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        const bool data = handle != 0 && handle == p.AvailTrigger;
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;

        switch (p.ZState) {
            case zrInit:
                if (p.BlockErrors == 0) {
                    // At the start (the open threw away whatever the sender
                    // had said) and on the sender's ZRQINIT: ready at once, a
                    // sender is waiting. After an error the line gets its
                    // pause before the next ZRINIT.
                    p.ZState = readyNow(p);
                    break;
                }
                p.CanCount = 0;
                p.TxHeader[0] = p.TxHeader[1] = p.TxHeader[2] = 0;
                p.TxHeader[3] = kReceiverFlags;
                armTimeout(p, kReadyDelayTicks);
                p.ZState = zrSendReady;
                break;

            case zrSendReady:
                if (handle == 0 && msg == 0) break;  // waits for an event
                p.ZState = readyNow(p);
                break;

            case zrWaitFile: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Timeout && reask(p)) {
                    p.TxHeader[0] = p.TxHeader[1] = p.TxHeader[2] = 0;
                    p.TxHeader[3] = kReceiverFlags;
                    sendHexHeader(p, ZRINIT);
                    break;
                }
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zrError;
                    break;
                }
                if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        p.ZState = zrInit;
                    } else {
                        sendCancel(p);
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrFinish;
                    }
                    break;
                }
                if (ev != HeaderEvent::Complete) break;
                armTimeout(p, p.HandshakeWait);
                switch (p.RxType) {
                    case ZRQINIT:
                        p.ZState = zrInit;
                        break;
                    case ZSINIT:
                        p.BlockErrors = 0;
                        zmodemStartSubpacket(p);
                        if (p.HexHeader) {
                            p.SkipCount = 0;
                            p.ZState = zrSkipLineEnd;
                        } else {
                            p.ZState = zrGetSinit;
                        }
                        break;
                    case ZFILE:
                        p.ReadyFrame = ZRINIT;
                        p.ConvOption = p.RxHeader[3];
                        p.TransportOption = p.RxHeader[1];
                        if (!p.OptionOverride) {
                            p.FileMgmtOption = p.RxHeader[2];
                            if (p.FileMgmtOption == 0) p.FileMgmtOption = zfoWriteProtect;
                        }
                        p.BlockErrors = p.TotalErrors = 0;
                        zmodemStartSubpacket(p);
                        p.ZState = zrGetFileInfo;
                        break;
                    case ZFIN:
                    case ZCOMPL:
                        p.BlockErrors = 0;
                        p.ZState = zrSendFin;
                        break;
                    case ZFREECNT:
                        sendHexPos(p, ZACK, static_cast<int32_t>(freeSpace(p)));
                        break;
                    case ZCOMMAND:
                        sendHexPos(p, ZNAK, 0);
                        break;
                    default:
                        break;
                }
                break;
            }

            case zrGetFileInfo:
            case zrGetSinit:
                if (data) {
                    const int r = zmodemReadSubpacket(p);
                    if (r == kZReadCancel) {
                        p.ZState = zrError;
                    } else if (r == kZReadBad || r == kZReadLong) {
                        p.ZState = zrInit;
                    } else if (r == kZReadDone) {
                        p.ZState = p.ZState == zrGetFileInfo ? zrAcceptFile : zrTakeSinit;
                    }
                } else if (timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        sendHexPos(p, ZNAK, 0);
                        armTimeout(p, p.HandshakeWait);
                        if (p.ZState == zrGetSinit) {
                            p.HeaderState = 0;
                            p.ZState = zrWaitFile;
                        }
                    } else {
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrFinish;
                    }
                }
                break;

            case zrTakeSinit: {
                // The attention string is bounded by its field, whatever
                // the subpacket held.
                const size_t n = std::min<size_t>(p.DataCount, sizeof p.Attention - 1);
                std::memcpy(p.Attention, p.DataBlock.data(), n);
                p.Attention[n] = 0;
                p.EscapeAll = (p.RxHeader[3] & kEscCtl) != 0;
                sendHexPos(p, ZACK, 0);
                armTimeout(p, p.HandshakeWait);
                p.ZState = zrWaitFile;
                break;
            }

            case zrSkipLineEnd:
                if (data) {
                    uint8_t c;
                    while (p.SkipCount < 2 && rawByte(p, c)) ++p.SkipCount;
                    if (p.SkipCount >= 2) p.ZState = zrGetSinit;
                } else if (timeout) {
                    oneMoreError(p);
                    if (p.TotalErrors < p.HandshakeRetry) {
                        p.ZState = zrInit;
                    } else {
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrFinish;
                    }
                }
                break;

            case zrSendRpos:
                flushInput(p);
                sendHexPos(p, ZRPOS, p.FileOfs);
                p.BytesRemaining = std::max(p.SrcFileLen - p.FileOfs, 0);
                p.BytesTransferred = p.FileOfs;
                p.HeaderState = 0;
                p.Garbage = 0;
                armReply(p, p.HandshakeWait, kDataReaskTicks);
                p.ZState = zrWaitData;
                break;

            case zrAcceptFile: {
                const std::string info(reinterpret_cast<const char*>(p.DataBlock.data()),
                                       std::min<size_t>(p.DataCount, p.DataBlock.size()));
                const int32_t named = zmodemParseFileInfo(p);
                if (!p.SkippedInfo.empty() && info == p.SkippedInfo) {
                    // The offer just skipped, again: our ZSKIP went astray.
                    // Skipped again, reported once.
                    p.ReadyFrame = ZSKIP;
                    p.ZState = readyNow(p);
                    break;
                }
                p.SkippedInfo.clear();
                p.ProtocolStatus = stOK;
                p.LogFileProc(p, lcReceiveStart);
                bool skip = named < 0;
                if (!skip) {
                    char name[kMaxPath];
                    std::memcpy(name, p.PathName, kMaxPath);
                    skip = !p.AcceptFileProc(p, name) || SetPathName(p, name) < 0;
                }
                if (!skip) {
                    p.PrepareWritingProc(p);
                    if (p.ProtocolError != 0) {
                        sendCancel(p);
                        p.ZState = zrError;
                        p.ForceStatus = 1;
                        break;
                    }
                    skip = !p.FileOpen || p.ProtocolStatus == stNoLocalFile ||
                           p.ProtocolStatus == stCantWriteFile;
                }
                p.ForceStatus = 1;
                if (skip) {
                    // The owner reads the status with the log: a name that
                    // is not safe is refused, any other skip is a choice.
                    p.ReadyFrame = ZSKIP;
                    if (named < 0)
                        p.ProtocolStatus = stFileRejected;
                    else if (p.ProtocolStatus != stNoLocalFile &&
                             p.ProtocolStatus != stCantWriteFile)
                        p.ProtocolStatus = stSkipFile;
                    p.LogFileProc(p, lcReceiveSkip);
                    p.ProtocolStatus = stSkipFile;
                    p.SkippedInfo = info.empty() ? std::string(1, '\0') : info;
                    p.ZState = readyNow(p);
                    break;
                }
                platform::newTimer(p.Timer, 0);
                p.TimerStarted = 1;
                p.BlockErrors = 0;
                p.ZState = zrSendRpos;
                break;
            }

            case zrWaitData:
            case zrWaitEof: {
                HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::None) {
                    // Bytes that are no header yet: the line is not silent.
                    if (data) reask(p);
                    // A stream of data and no header in it: the sender has
                    // not seen our ZRPOS, or its ZDATA was lost.
                    if (p.Garbage <= kGarbageLimit) break;
                    ev = HeaderEvent::Bad;
                }
                if (ev == HeaderEvent::Timeout && reask(p)) {
                    sendHexPos(p, ZRPOS, p.FileOfs);
                    p.Garbage = 0;
                    break;
                }
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zrError;
                    break;
                }
                if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        p.ZState = zrSendRpos;
                    } else {
                        sendCancel(p);
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrError;
                    }
                    break;
                }
                p.Garbage = 0;
                armReply(p, p.HandshakeWait, kDataReaskTicks);
                switch (p.RxType) {
                    case ZDATA:
                        // After a frame's end a sender may begin a new frame
                        // where it left off (it does after a garbled reply).
                        if (p.RxPos == p.FileOfs) {
                            zmodemStartSubpacket(p);
                            p.ZState = zrGetData;
                        } else {
                            p.ZState = dataErrorRule(p);
                        }
                        break;
                    case ZNAK:
                        if (p.ZState != zrWaitData) {
                            p.ZState = dataErrorRule(p);
                            break;
                        }
                        oneMoreError(p);
                        if (p.BlockErrors > kDataErrorLimit) {
                            sendCancel(p);
                            ReportError(p, ecTooManyErrors);
                            p.ZState = zrError;
                        } else {
                            p.ZState = zrSendRpos;
                        }
                        break;
                    case ZFILE:
                        p.ZState = p.ZState == zrWaitData ? zrSendRpos : dataErrorRule(p);
                        break;
                    case ZEOF:
                        if (p.ZState == zrWaitData && p.RxPos != p.FileOfs) {
                            // An end sent before our ZRPOS reached the
                            // sender: the ZDATA it answers with is on its
                            // way, and a ZRPOS now (with the flush before
                            // it) would throw that away too. A sender that
                            // really waits at the end hears a ZRPOS when
                            // the line stays silent.
                            break;
                        }
                        // The end counts only where our data ends, after a
                        // frame end as well as straight after the header.
                        p.ProtocolStatus = stEndFile;
                        p.ShowStatusProc(p, 0);
                        p.ZState = zrCheckEof;
                        break;
                    default:
                        p.ZState = dataErrorRule(p);
                        break;
                }
                break;
            }

            case zrGetData:
                if (data) {
                    armReply(p, p.HandshakeWait, kDataReaskTicks);
                    const int r = zmodemReadSubpacket(p);
                    if (r == kZReadMore) break;
                    if (r == kZReadCancel) {
                        p.ZState = zrError;
                        break;
                    }
                    if (r == kZReadBad || r == kZReadLong) {
                        if (p.BlockErrors < kDataErrorLimit) {
                            sendAttention(p, p.Attention, sizeof p.Attention);
                            p.ZState = zrSendRpos;
                        } else {
                            sendCancel(p);
                            ReportError(p, ecTooManyErrors);
                            p.ZState = zrError;
                        }
                        break;
                    }
                    const uint16_t end = p.SaveStatus;
                    if (p.WriteBlockProc(p, p.DataBlock.data(), p.DataCount)) {
                        sendCancel(p);
                        p.ZState = zrError;
                        break;
                    }
                    p.FileOfs += p.DataCount;
                    p.BytesTransferred += p.DataCount;
                    p.BytesRemaining = std::max(p.BytesRemaining - p.DataCount, 0);
                    p.BlockErrors = 0;
                    if (end == stGotCrcE) {
                        p.HeaderState = 0;
                        p.ZState = zrWaitEof;
                    } else if (end == stGotCrcW) {
                        sendHexPos(p, ZACK, p.FileOfs);
                        p.ZState = zrWaitData;
                    } else if (end == stGotCrcQ) {
                        sendHexPos(p, ZACK, p.FileOfs);
                    }
                    zmodemStartSubpacket(p);
                } else if (timeout && reask(p)) {
                    // Silence inside a subpacket: its end was lost, and the
                    // sender waits at the end of the file. Asked for again.
                    sendAttention(p, p.Attention, sizeof p.Attention);
                    flushInput(p);
                    sendHexPos(p, ZRPOS, p.FileOfs);
                    p.HeaderState = 0;
                    p.Garbage = 0;
                    p.ZState = zrWaitData;
                } else if (timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors < kDataErrorLimit) {
                        sendAttention(p, p.Attention, sizeof p.Attention);
                        p.ZState = zrSendRpos;
                    } else {
                        sendCancel(p);
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrError;
                    }
                }
                break;

            case zrCheckEof:
                if (p.FileOfs == p.RxPos)
                    p.ZState = finishFile(p);
                else
                    p.ZState = zrSendRpos;
                break;

            case zrSendFin:
                sendHexPos(p, ZFIN, p.FileOfs);
                armTimeout(p, p.FinishWait);
                p.OCount = 0;
                p.ZState = zrWaitOO;
                break;

            case zrWaitOO:
                if (data) {
                    uint8_t c;
                    if (goodbyeByte(p, c) && c == 'O' && ++p.OCount >= 2) {
                        p.ProtocolStatus = stOK;
                        p.ZState = zrFinish;
                    }
                } else if (timeout) {
                    oneMoreError(p);
                    // FinishRetry ZFINs in all (at least the first one).
                    if (p.BlockErrors < p.FinishRetry) {
                        p.ZState = zrSendFin;
                    } else {
                        // Every file is in; only the sender's goodbye is missing.
                        p.ProtocolStatus = stOK;
                        p.ZState = zrFinish;
                    }
                }
                break;

            case zrError:
                if (p.FileOpen) {
                    ZmodemFinishWriting(p);
                    p.LogFileProc(p, lcReceiveFail);
                }
                if (PortOutUsed(h) > 0) {
                    armTimeout(p, p.TransmitTimeout);
                    armOutUsed(p, 0);
                    p.ZState = zrDrain;
                } else {
                    p.ZState = zrFinish;
                }
                break;

            case zrDrain:
                if (msg == 0 && handle == 0) break;
                p.ZState = zrFinish;
                break;

            case zrFinish:
                ShowLastStatus(p);
                // After the goodbye the line is the terminal's again.
                if (p.OCount >= 2)
                    p.ZInPos = p.ZInLen = 0;
                else
                    flushInput(p);
                p.ZState = zrDone;
                FinishProtocol(p);
                return 1;

            default:
                return 1;
        }

        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError ||
            p.ProtocolStatus == stLongPacket)
            p.ProtocolStatus = stOK;
        const uint8_t s = p.ZState;
        if (s == zrInit || s == zrTakeSinit || s == zrSendRpos || s == zrAcceptFile ||
            s == zrCheckEof || s == zrSendFin || s == zrError || s == zrFinish) {
            handle = 0;
            continue;
        }
        if (s == zrSendReady || s == zrDrain || s == zrDone) break;
        if (charsWaiting(p)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return p.ZState == zrDone ? 1 : 0;
}

}  // namespace tvx
