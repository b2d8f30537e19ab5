// The Kermit codec: block checks, send-init fields, and packets read from
// the port into the record (threads and lock: see kermit.h).
#include <cstring>

#include "engine/errors.h"
#include "transfer/kermit.h"
#include "transfer/kermit_shared.h"

namespace tvx {

using namespace kermit_detail;

// ---------------------------------------------------------------- codec

bool kermitValidPrefix(uint8_t c) {
    // Accepts only the two printable ranges 33–62 and 96–126, so a space, 63–95 and DEL are
    // refused; kermitTakeSendInit uses this to decide whether eighth-bit and repeat prefixing stay
    // on.
    return (c >= 33 && c <= 62) || (c >= 96 && c <= 126);
}

// Type 3 splits the CRC into 4, 6 and 6 bits, one character each. Type 2 sends the low 12 bits of
// the byte sum in two characters. Type 1 folds bits 6–7 of the sum into the low six; for a sum of
// 200: (200>>6)&3 = 3, and (200+3)&63 = 11 gives '+'.
size_t kermitBlockCheck(uint8_t chkt, const uint8_t* data, size_t n, uint8_t* out) {
    if (chkt == '3') {
        uint16_t c = 0;
        for (size_t i = 0; i < n; ++i) c = updateCrcKermit(data[i], c);
        out[0] = tochar((c >> 12) & 0x0F);
        out[1] = tochar((c >> 6) & 63);
        out[2] = tochar(c & 63);
        return 3;
    }
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += data[i];
    if (chkt == '2') {
        out[0] = tochar((s >> 6) & 63);
        out[1] = tochar(s & 63);
        return 2;
    }
    s &= 0xFFFF;
    out[0] = tochar((s + ((s >> 6) & 3)) & 63);
    return 1;
}

// Uses the short form while SEQ, TYPE, data and check fit LEN (at most 94). Otherwise LEN is
// tochar(0), then the extended length in base 95, then a type-1 header check. For n=1000 with
// check '3', x=1003 gives LENX1 tochar(10)='*' and LENX2 tochar(53)='U'.
size_t kermitBuildPacket(uint8_t seq, uint8_t type, const uint8_t* data, size_t n, uint8_t chkt,
                         uint8_t eol, uint8_t npad, uint8_t padc, uint8_t* out) {
    size_t o = 0;
    for (unsigned i = 0; i < npad; ++i) out[o++] = padc;
    out[o++] = kKermitSOH;
    const size_t start = o;
    const size_t cl = checkLen(chkt);
    const size_t len = 2 + n + cl;
    if (len <= kKermitMaxShort) {
        out[o++] = tochar(static_cast<unsigned>(len));
        out[o++] = tochar(seq & 63);
        out[o++] = type;
    } else {
        const size_t x = n + cl;
        out[o++] = tochar(0);
        out[o++] = tochar(seq & 63);
        out[o++] = type;
        out[o++] = tochar(static_cast<unsigned>(x / 95));
        out[o++] = tochar(static_cast<unsigned>(x % 95));
        unsigned s = 0;
        // Sums the five header characters LEN..LENX2, the same bytes the reader checks in its
        // HCHECK state.
        for (size_t i = start; i < o; ++i) s += out[i];
        out[o++] = tochar((s + ((s >> 6) & 3)) & 63);
    }
    if (n) std::memcpy(out + o, data, n);
    o += n;
    // The check covers everything from LEN through the data, including any long header, but never
    // the padding or SOH.
    o += kermitBlockCheck(chkt, out + start, o - start, out + o);
    out[o++] = eol;
    return o;
}

// Each source byte, or run, becomes one unit of at most five characters: repeat prefix and count,
// eighth-bit prefix, then control prefix and character. A unit is written whole or not at all, so
// consumed may stop short of n and the caller resumes from there.
size_t kermitEncode(const KermitCodec& c, const uint8_t* src, size_t n, size_t& consumed,
                    uint8_t* out, size_t room) {
    size_t o = 0;
    consumed = 0;
    while (consumed < n) {
        uint8_t unit[6];
        size_t u = 0;
        const uint8_t b = src[consumed];
        size_t run = 1;
        if (c.rept) {
            while (consumed + run < n && run < 94 && src[consumed + run] == b) ++run;
            // Only a run longer than threshold is prefixed. With threshold 4, "AAAAA" becomes '~',
            // '%', 'A'. A run of four goes out one byte per unit.
            if (run > c.threshold) {
                unit[u++] = c.rept;
                unit[u++] = tochar(static_cast<unsigned>(run));
            } else {
                run = 1;
            }
        }
        uint8_t a = b;
        bool done = false;
        if (c.qbin) {
            // A byte whose low seven bits equal the eighth-bit prefix goes as control prefix plus
            // that character, after a leading qbin when the high bit is set. The decoder keeps it
            // literal because it matches qbin.
            if ((a & 0x7F) == c.qbin) {
                if (a & 0x80) unit[u++] = c.qbin;
                unit[u++] = c.qctlOut;
                unit[u++] = c.qbin;
                done = true;
            } else if (a & 0x80) {
                unit[u++] = c.qbin;
                a &= 0x7F;
            }
        }
        if (!done) {
            const uint8_t low = a & 0x7F;
            // Control characters are XORed with 64 behind the prefix, so CR (13) becomes '#','M'.
            // With eighth-bit prefixing off, the high bit rides along and ctl() restores it on
            // decoding.
            if (low < 32 || low == 127) {
                unit[u++] = c.qctlOut;
                unit[u++] = ctl(a);
            } else if (low == c.qctlOut || (c.rept && low == c.rept)) {
                unit[u++] = c.qctlOut;
                unit[u++] = a;
            } else {
                unit[u++] = a;
            }
        }
        if (o + u > room) break;
        std::memcpy(out + o, unit, u);
        o += u;
        consumed += run;
    }
    return o;
}

// PADC goes through ctl() and the prefixes go as literal characters. LongLen is split in base 95,
// so 1024 becomes tochar(10)='*' and tochar(74)='j'.
size_t kermitSendInitData(const KermitParams& l, uint8_t* out) {
    out[0] = tochar(l.MAXL);
    out[1] = tochar(l.TIME);
    out[2] = tochar(l.NPAD);
    out[3] = ctl(l.PADC);
    out[4] = tochar(l.EOL);
    out[5] = l.QCTL;
    out[6] = l.QBIN;
    out[7] = l.CHKT;
    out[8] = l.REPT;
    out[9] = tochar(l.CAPAS);
    out[10] = tochar(l.WINDO);
    out[11] = tochar(l.LongLen / 95);
    out[12] = tochar(l.LongLen % 95);
    return 13;
}

int32_t kermitTakeSendInit(ProtocolData& p, const uint8_t* data, size_t n, bool receiver) {
    KermitState& k = ks(p);
    KermitParams& l = k.LocalParams;
    p.ProtocolError = 0;
    // The peer's values, the defaults where its packet is short.
    uint8_t maxl = 80, qctl = '#', qbin = ' ', chkt = '1', rept = ' ', capas = 0, windo = 0;
    unsigned maxlx = 0;
    // At most 16 of the peer's characters are kept; longer send-init data is still parsed in full
    // below.
    k.RemoteCount = static_cast<uint8_t>(std::min<size_t>(n, k.RemoteParams.size()));
    std::memcpy(k.RemoteParams.data(), data, k.RemoteCount);
    if (n > 0) maxl = static_cast<uint8_t>(unchar(data[0]));
    if (n > 5) qctl = data[5];
    if (n > 6) qbin = data[6];
    if (n > 7) chkt = data[7];
    if (n > 8) rept = data[8];
    size_t i = 9;
    // The first capability byte is kept. Further capability bytes are skipped while their low bit
    // is set, and i ends just past them. With data[9] decoding to 6, WINDO is read at 10 and MAXLX
    // at 11–12.
    if (n > i) {
        capas = static_cast<uint8_t>(unchar(data[i]));
        // Further capability bytes follow while the low bit is set.
        while (i < n && (unchar(data[i]) & 1)) ++i;
        ++i;
    }
    if (n > i) windo = static_cast<uint8_t>(unchar(data[i]) & 31);
    // MAXLX is taken only when both of its characters are present; otherwise 0 means the peer sent
    // none.
    if (n > i + 2) maxlx = unchar(data[i + 1]) * 95 + unchar(data[i + 2]);

    // A MAXL outside 10..94 counts as 80. Our own MAXL of 0 also means 80, and the smaller of the
    // two is sent.
    if (maxl < 10 || maxl > kKermitMaxShort) maxl = 80;
    const uint8_t localMaxl = l.MAXL ? l.MAXL : 80;
    k.SendLen = std::min(localMaxl, maxl);
    k.Codec = KermitCodec{};
    k.Codec.qctlOut = l.QCTL;
    // The peer's control prefix is accepted when it lies in 33..126, otherwise '#'.
    k.Codec.qctlIn = (qctl > 32 && qctl < 127) ? qctl : '#';
    k.Codec.threshold = k.RepeatThreshold;
    // Repeat prefixing needs both sides to name the same valid character.
    k.Codec.rept = (rept == l.REPT && kermitValidPrefix(rept)) ? rept : 0;
    // If the peer names a valid prefix different from its control prefix, that prefix is used. If
    // it answers 'Y' and ours is valid, ours is used. Anything else turns eighth-bit prefixing
    // off.
    if (kermitValidPrefix(qbin) && qbin != k.Codec.qctlIn)
        k.Codec.qbin = qbin;
    else if (kermitValidPrefix(l.QBIN) && qbin == 'Y')
        k.Codec.qbin = l.QBIN;
    k.LongActive = 0;
    // Long packets need both capability bits. A MAXLX of 0 keeps SendLen, and one above 1024 drops
    // to 500. A nonzero LongLen caps the result, and long mode starts only above 94. For example,
    // a peer's 2000 with our 1024 gives 500.
    if ((capas & kCapasLong) && (l.CAPAS & kCapasLong)) {
        uint16_t len = maxlx == 0                ? k.SendLen
                       : maxlx <= kKermitMaxLong ? maxlx
                                                 : kKermitLongFallback;
        if (l.LongLen) len = std::min(len, l.LongLen);
        if (len > kKermitMaxShort) {
            k.SendLen = len;
            k.LongActive = 1;
        }
    }
    k.TableSize = 1;
    // Windows need both bits and our WINDO above 1. The table is the smaller of the two counts,
    // but at least 1; a peer WINDO of 0 gives 1.
    if ((capas & kCapasWindows) && (l.CAPAS & kCapasWindows) && l.WINDO > 1)
        k.TableSize = std::max<uint16_t>(1, std::min<uint16_t>(l.WINDO, windo));
    if (receiver) {
        // The answer names what is used from here on.
        k.Chkt = (chkt == '1' || chkt == '2' || chkt == '3') ? chkt : '1';
    } else {
        // Our own check, when the receiver agreed to it.
        k.Chkt = chkt == l.CHKT ? l.CHKT : '1';
    }
    p.BlockCheckMethod = chktToMethod(k.Chkt);
    if (k.TableSize > 1) p.TurnDelay = k.SWCTurnDelay;
    // The window buffer is grown only when too small. On failure every negotiated field above is
    // already set, yet ecOutOfMemory is returned.
    if (k.WindowBuffer.size() < static_cast<size_t>(k.TableSize) * kSlotSize &&
        !allocWindow(k, k.TableSize))
        return ecOutOfMemory;
    return 0;
}

bool kermitQueueInput(ProtocolData& p, const uint8_t* data, size_t n) {
    KermitState& k = ks(p);
    // A fully read queue is rewound so that new bytes start at offset 0. Otherwise they go behind
    // the unread part, and a batch that does not fit leaves the queue unchanged.
    if (k.InPos >= k.InLen) k.InPos = k.InLen = 0;
    if (k.InLen + n > k.In.size()) return false;
    std::memcpy(k.In.data() + k.InLen, data, n);
    k.InLen = static_cast<uint16_t>(k.InLen + n);
    return true;
}

// KHeaderState is 0 while hunting for SOH, 1–5 for LEN, SEQ, TYPE, LENX1 and LENX2, 6 for HCHECK,
// and 7 for data and check. It lives in the record, so a packet may span many calls, and any SOH
// restarts it.
int kermitReadPacket(ProtocolData& p) {
    KermitState& k = ks(p);
    for (;;) {
        if (k.InPos >= k.InLen && !refill(p)) return kKReadMore;
        const uint8_t c = k.In[k.InPos++];
        if (c == kKermitSOH) {
            k.KHeaderState = 1;
            k.RawLen = 0;
            continue;
        }
        switch (k.KHeaderState) {
            case 0:
                continue;
            case 1:  // LEN
                // LEN 1 or 2 cannot hold SEQ and TYPE. LEN 0 selects the long form.
                if (!printable(c) || (unchar(c) != 0 && unchar(c) < 3)) {
                    k.KHeaderState = 0;
                    return kKReadBad;
                }
                k.Raw[k.RawLen++] = c;
                k.KHeaderState = 2;
                continue;
            case 2:  // SEQ
            case 3:  // TYPE
            case 4:  // LENX1
            case 5:  // LENX2
                if (!printable(c)) {
                    k.KHeaderState = 0;
                    return kKReadBad;
                }
                k.Raw[k.RawLen++] = c;
                // In a short packet, RawNeed counts LEN plus the LEN value. A '#' (3) with a
                // type-1 check needs four bytes: LEN, SEQ, TYPE and check.
                if (k.KHeaderState == 3 && unchar(k.Raw[0]) != 0) {
                    k.RawNeed = static_cast<uint16_t>(1 + unchar(k.Raw[0]));
                    k.DataStart = 3;
                    k.KHeaderState = 7;
                    continue;
                }
                ++k.KHeaderState;
                continue;
            case 6: {  // HCHECK
                k.Raw[k.RawLen++] = c;
                uint8_t h;
                kermitBlockCheck('1', k.Raw.data(), 5, &h);
                const unsigned x = unchar(k.Raw[3]) * 95 + unchar(k.Raw[4]);
                // A length beyond the buffer is refused before a byte of it
                // is stored.
                if (h != c || x > kKermitMaxRxData + 3) {
                    k.KHeaderState = 0;
                    p.ProtocolStatus = stBlockCheckError;
                    return kKReadBad;
                }
                k.RawNeed = static_cast<uint16_t>(6 + x);
                k.DataStart = 6;
                k.KHeaderState = 7;
                if (k.RawLen < k.RawNeed) continue;
                break;
            }
            case 7:
                k.Raw[k.RawLen++] = c;
                if (k.RawLen < k.RawNeed) continue;
                break;
            default:
                k.KHeaderState = 0;
                continue;
        }
        // Complete: the check type follows the state of the exchange; a
        // send-init always goes with type 1.
        k.KHeaderState = 0;
        const uint8_t type = k.Raw[2];
        // A packet too short to hold its own check is refused. Otherwise the check is recomputed
        // over LEN up to the data's end and compared.
        const uint8_t chkt = (type == 'S' || !k.Negotiated) ? '1' : k.Chkt;
        const unsigned cl = checkLen(chkt);
        if (k.RawNeed < k.DataStart + cl) {
            p.ProtocolStatus = stBlockCheckError;
            return kKReadBad;
        }
        const unsigned end = k.RawNeed - cl;
        uint8_t chk[3];
        kermitBlockCheck(chkt, k.Raw.data(), end, chk);
        if (std::memcmp(chk, k.Raw.data() + end, cl) != 0) {
            p.ProtocolStatus = stBlockCheckError;
            return kKReadBad;
        }
        // Records which check type validated this packet.
        k.CheckInUse = chkt;
        k.PacketType = type;
        k.RxSeq = static_cast<uint16_t>(unchar(k.Raw[1]) & 63);
        k.RxLen = static_cast<uint16_t>(end - k.DataStart);
        return kKReadDone;
    }
}

// Points into Raw, so the data stays valid only until the next kermitReadPacket call overwrites
// it.
const uint8_t* kermitPacketData(const ProtocolData& p) {
    return p.Kermit->Raw.data() + p.Kermit->DataStart;
}

}  // namespace tvx
