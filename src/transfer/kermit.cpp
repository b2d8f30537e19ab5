// The Kermit machines (threads and lock: see kermit.h).
//
// Both machines take what waits in the port into In and read packets from
// there; a packet is kept from LEN on in Raw until its check is known good.
// The sender keeps up to TableSize encoded packets in WindowBuffer, slot
// seq % TableSize, and resends only those the receiver asks for again; the
// receiver keeps the packets that arrive ahead of the one it needs in the
// same way and writes them in order.
#include "transfer/kermit.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/device.h"
#include "engine/errors.h"
#include "transfer/kermit_shared.h"

namespace tvx {

using namespace kermit_detail;

// ---------------------------------------------------------------- settings

int32_t InitKermit(ProtocolData& p) {
    try {
        auto k = std::make_shared<KermitState>();
        k->In.assign(kInSize, 0);
        k->WorkBuffer.assign(kKermitMaxLong, 0);
        k->Decoded.assign(kKermitMaxLong, 0);
        k->Tx.assign(kTxSize, 0);
        if (!allocWindow(*k, 1)) return ecOutOfMemory;
        p.DataBlock.assign(kKermitMaxLong, 0);
        p.Kermit = std::move(k);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    // These defaults are set only after allocation has succeeded: 80-character packets, the
    // single-character checksum, and no overhead or turn delay.
    p.ProtocolType = ptKermit;
    p.BlockLen = 80;
    p.BlockCheckMethod = bcmChecksum;
    p.Overhead = 0;
    p.TurnDelay = 0;
    p.FileOfs = 0;
    // The default hooks go in first, and then the finish-writing hook is replaced so that a
    // discard request can remove the received file.
    installDefaultFileHooks(p);
    p.FinishWritingProc = KermitFinishWriting;
    return 0;
}

// Releases the record's hold on the Kermit state; needKermit then refuses every setter.
void DoneKermit(ProtocolData& p) {
    p.Kermit.reset();
}

namespace {

// Returns zero only when the record is set to Kermit and has its state. Every setter returns any
// other result unchanged.
int32_t needKermit(ProtocolData& p) {
    return p.ProtocolType == ptKermit && p.Kermit ? 0 : ecBadProtocolFunction;
}

}  // namespace

// A length above kKermitMaxShort is refused. BlockLen follows the short limit only while flag 0x10
// (long packets) is off, so a long length already set is not overwritten.
int32_t SetKermitMaxLen(ProtocolData& p, uint16_t maxl) {
    if (int32_t r = needKermit(p)) return r;
    if (maxl > kKermitMaxShort) return ecBadArgument;
    ks(p).LocalParams.MAXL = static_cast<uint8_t>(maxl);
    if (!(p.Flags & 0x10)) p.BlockLen = maxl;
    return 0;
}

// A length of zero turns long packets off and restores the 80-character BlockLen. For example, len
// 1000 sets flag 0x10, the long capability, LongLen 1000 and BlockLen 1000.
int32_t SetKermitLongPackets(ProtocolData& p, uint16_t len) {
    if (int32_t r = needKermit(p)) return r;
    if (len > kKermitMaxLong) return ecBadArgument;
    KermitParams& l = ks(p).LocalParams;
    if (len) {
        p.Flags |= 0x10;
        l.CAPAS |= kCapasLong;
        l.LongLen = len;
        p.BlockLen = len;
        // The check in force is the record's method (the component may have
        // set it since).
        if (p.BlockCheckMethod == bcmChecksum || p.BlockCheckMethod == bcmNone)
            p.BlockCheckMethod = bcmChecksum2;
        // CHKT is derived after the possible upgrade from the checksum to bcmChecksum2, so the
        // advertised check matches the method in force.
        l.CHKT = static_cast<uint8_t>(methodToChkt(p.BlockCheckMethod));
    } else {
        p.Flags &= static_cast<uint16_t>(~0x10);
        l.CAPAS &= static_cast<uint8_t>(~kCapasLong);
        l.LongLen = 0;
        p.BlockLen = 80;
    }
    // The window is allocated again with the current TableSize whenever the length changes. A
    // failed allocation reports ecOutOfMemory after the parameters above have already changed.
    return allocWindow(ks(p), ks(p).TableSize) ? 0 : ecOutOfMemory;
}

// A count of zero means one slot and no windows capability; a count above kKermitMaxWindows is
// refused. TableSize is the slot count that the sender and receiver use as the modulus for slot
// indexes.
int32_t SetKermitWindows(ProtocolData& p, uint16_t count) {
    if (int32_t r = needKermit(p)) return r;
    if (count > kKermitMaxWindows) return ecBadArgument;
    KermitState& k = ks(p);
    if (count) {
        p.Flags |= 0x20;
        k.LocalParams.CAPAS |= kCapasWindows;
        k.LocalParams.WINDO = static_cast<uint8_t>(count);
        k.TableSize = count;
    } else {
        p.Flags &= static_cast<uint16_t>(~0x20);
        k.LocalParams.CAPAS &= static_cast<uint8_t>(~kCapasWindows);
        k.LocalParams.WINDO = 0;
        k.TableSize = 1;
    }
    // The slots are reallocated for the new TableSize, and failure reports ecOutOfMemory.
    return allocWindow(k, k.TableSize) ? 0 : ecOutOfMemory;
}

// Each generated setter checks needKermit and binds the local parameters as l. The (void)l keeps
// setters that do not use l, such as the turn-delay one, free of an unused-variable warning.
#define TVX_KERMIT_SETTER(Name, Type, stmt)      \
    int32_t Name(ProtocolData& p, Type v) {      \
        if (int32_t r = needKermit(p)) return r; \
        KermitParams& l = ks(p).LocalParams;     \
        (void)l;                                 \
        stmt;                                    \
        return 0;                                \
    }
// A timeout above 94 seconds is cut to 94, as the padding count is.
TVX_KERMIT_SETTER(SetKermitTimeoutSecs, uint16_t,
                  l.TIME = static_cast<uint8_t>(std::min<uint16_t>(v, 94)))
TVX_KERMIT_SETTER(SetKermitTerminator, uint8_t, l.EOL = v)
TVX_KERMIT_SETTER(SetKermitCtlPrefix, uint8_t, l.QCTL = v)
TVX_KERMIT_SETTER(SetKermitHighbitPrefix, uint8_t, l.QBIN = v)
TVX_KERMIT_SETTER(SetKermitRepeatPrefix, uint8_t, l.REPT = v)
TVX_KERMIT_SETTER(SetKermitSWCTurnDelay, uint16_t, ks(p).SWCTurnDelay = v)
#undef TVX_KERMIT_SETTER

int32_t SetKermitPadding(ProtocolData& p, uint8_t padChar, uint16_t count) {
    // Stores the pad character and a count of at most 94 in the local parameters.
    if (int32_t r = needKermit(p)) return r;
    ks(p).LocalParams.PADC = padChar;
    ks(p).LocalParams.NPAD = static_cast<uint8_t>(std::min<uint16_t>(count, 94));
    return 0;
}

// ---------------------------------------------------------------- file hooks

void KermitFinishWriting(ProtocolData& p) {
    // FileOpen is read before defFinishWriting runs, so the decision rests on whether a file was
    // open when this hook was called. DiscardAsked is set only by a Z packet carrying 'D' in
    // rWaitData.
    const bool wrote = p.FileOpen != 0;
    defFinishWriting(p);
    // Only the file this transfer opened and wrote goes.
    if (wrote && p.Kermit && p.Kermit->DiscardAsked) ::unlink(p.PathName);
}

// ---------------------------------------------------------------- shared

namespace {

// Sends a packet with the check in use; false when the output buffer has no
// room for it now.
bool sendPacket(ProtocolData& p, uint16_t seq, uint8_t type, const uint8_t* data, size_t n) {
    // Until the parameters are negotiated, and for every S packet, the type '1' check is used,
    // since the send-init exchange itself runs with it. A zero EOL falls back to 13. The frame is
    // built into Tx before the port is checked, and LastSentSeq changes only when the frame
    // actually goes out.
    KermitState& k = ks(p);
    const KermitParams& l = k.LocalParams;
    const uint8_t chkt = (!k.Negotiated || type == 'S') ? '1' : k.Chkt;
    const size_t len = kermitBuildPacket(static_cast<uint8_t>(seq), type, data, n, chkt,
                                         l.EOL ? l.EOL : 13, l.NPAD, l.PADC, k.Tx.data());
    if (!p.PortHandle) return false;
    if (PortOutFree(p.PortHandle) < static_cast<int32_t>(len)) return false;
    PortPutBlock(p.PortHandle, k.Tx.data(), static_cast<uint16_t>(len));
    k.LastSentSeq = seq;
    return true;
}

// The text goes as packet data of strlen characters; a full output buffer drops it silently.
void sendText(ProtocolData& p, uint16_t seq, uint8_t type, const char* text) {
    sendPacket(p, seq, type, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// A reply the receiver may have to give again when the packet it answers
// comes again.
void sendReply(ProtocolData& p, uint16_t seq, uint8_t type, const uint8_t* data, size_t n) {
    // The type is stored ahead of the data in LastReply, so repeatReply can send exactly the same
    // packet again under LastReplySeq.
    KermitState& k = ks(p);
    k.LastReply.assign(data, data + n);
    k.LastReply.insert(k.LastReply.begin(), type);
    k.LastReplySeq = seq;
    sendPacket(p, seq, type, data, n);
}

// Acknowledgements are remembered through sendReply, so a repeated packet can get the same answer.
void sendAck(ProtocolData& p, uint16_t seq) {
    sendReply(p, seq, 'Y', nullptr, 0);
}

// A NAK is not remembered, so repeatReply never sends one again.
void sendNak(ProtocolData& p, uint16_t seq) {
    sendPacket(p, seq, 'N', nullptr, 0);
}

// Carrier loss and a cancel: the cancel packets go out, both end in the
// machine's error state.
bool stopRequested(ProtocolData& p, uint32_t msg, uint16_t handle, bool receiver) {
    // Returns false at once when a cancel is already recorded, so the cancel packets go out only
    // once. For a cancel, a receiver in the middle of a file acknowledges Expected with 'Z' data.
    // A sender instead advances Seq and sends Z with 'D' data. Both then send an E packet. Carrier
    // loss sends nothing. In both cases the status is set, and the caller switches to its error
    // state.
    if (p.ProtocolStatus == stCancelRequested) return false;
    const uint16_t st = cancelOrCarrier(p, msg, handle, true);
    if (!st) return false;
    if (st == stCancelRequested) {
        KermitState& k = ks(p);
        if (receiver && k.ReceivingFile) {
            sendPacket(p, k.Expected, 'Y', reinterpret_cast<const uint8_t*>("Z"), 1);
        } else if (!receiver) {
            k.Seq = seqAdd(k.Seq, 1);
            sendPacket(p, k.Seq, 'Z', reinterpret_cast<const uint8_t*>("D"), 1);
        }
        // An error packet makes the peer stop at once instead of waiting.
        sendText(p, receiver ? k.Expected : seqAdd(k.Seq, 1), 'E', "Transfer cancelled");
    }
    p.ProtocolStatus = st;
    p.ForceStatus = 1;
    return true;
}

// Counts an error; true when there are too many (the error is then set).
bool countError(ProtocolData& p) {
    // A pending cancel counts as too many without being counted. Otherwise, with HandshakeRetry 5,
    // errors one to five return false and the sixth reports the error. An existing ProtocolError
    // is kept in preference to ecProtocolError.
    p.ForceStatus = 1;
    if (p.ProtocolStatus == stCancelRequested) return true;
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors <= p.HandshakeRetry) return false;
    ReportError(p, p.ProtocolError ? p.ProtocolError : ecProtocolError);
    return true;
}

// None means nothing for the current state: no complete packet yet, or a handle that is neither
// trigger. Packet is a complete packet whose check is good. Bad is a packet that failed. Timeout
// is the expiry of the handshake timer.
enum class Ev { None, Packet, Bad, Timeout };

// Reads the port only when the handle is the data-available trigger. Results of kermitReadPacket
// other than done or bad, such as a packet still incomplete, yield None. A timeout sets stTimeout,
// which the step loop turns back to stOK after the state has run.
Ev packetEvent(ProtocolData& p, uint16_t handle) {
    if (handle != 0 && handle == p.AvailTrigger) {
        const int r = kermitReadPacket(p);
        if (r == kKReadDone) return Ev::Packet;
        if (r == kKReadBad) return Ev::Bad;
        return Ev::None;
    }
    if (handle != 0 && handle == p.TimeoutTimer) {
        p.ProtocolStatus = stTimeout;
        return Ev::Timeout;
    }
    return Ev::None;
}

// An error packet from the peer ends the transfer as a failure.
void peerError(ProtocolData& p) {
    // An error already recorded locally is kept; only when none exists does the status become
    // stProtocolError.
    if (p.ProtocolError == 0) p.ProtocolStatus = stProtocolError;
    p.ForceStatus = 1;
}

// A Y for seq or an N for the following number both confirm seq: a receiver asking for the next
// packet has this one. For example, with seq 5 either Y5 or N6 counts.
bool isAckOf(const KermitState& k, uint16_t seq) {
    return (k.PacketType == 'Y' && k.RxSeq == seq) ||
           (k.PacketType == 'N' && k.RxSeq == seqAdd(seq, 1));
}

// ---------------------------------------------------------------- sender

// Opens the next file of the batch and reads its first bytes; false when
// there is none (ProtocolError tells whether that is a failure).
bool openNextFile(ProtocolData& p) {
    // ProtocolError is cleared first so that a false result can tell the end of the batch (zero)
    // from a failure. BatchStarted is set once any name is obtained, which sGetFile uses to report
    // an empty batch.
    KermitState& k = ks(p);
    p.ProtocolError = 0;
    char name[kMaxPath];
    if (!p.NextFileProc(p, name)) return false;
    p.BatchStarted = 1;
    p.BytesTransferred = p.BytesRemaining = 0;
    p.BlockErrors = 0;
    if (SetPathName(p, name) < 0) {
        ReportError(p, ecBadArgument);
        return false;
    }
    p.LogFileProc(p, lcTransmitStart);
    p.PrepareReadingProc(p);
    // A prepare hook that opened nothing without saying why is reported as file not found.
    if (p.ProtocolError != 0 || !p.FileOpen) {
        if (p.ProtocolError == 0) p.ProtocolError = -kOsFileNotFound;
        return false;
    }
    p.FileOfs = 0;
    k.ReadCount = k.ReadIndex = 0;
    k.ReadEOF = 0;
    k.SendingFile = 1;
    platform::newTimer(p.Timer, 0);
    p.TimerStarted = 1;
    // The F packet for this file takes the next sequence number.
    k.Seq = seqAdd(k.Seq, 1);
    return true;
}

// The next packet's data into out (at most room characters); false when the
// file had no data left. An error of the read hook leaves ProtocolError.
bool encodeNext(ProtocolData& p, uint8_t* out, size_t room, size_t& len) {
    // Fills out from WorkBuffer, reading the file in chunks of kKermitMaxLong, and stops once
    // fewer than 5 characters of room remain. The byte counts grow by the raw bytes consumed, not
    // by the encoded length. A chunk marked last, or of size zero, sets ReadEOF, so the next call
    // breaks at once.
    KermitState& k = ks(p);
    len = 0;
    while (len + 5 <= room) {
        if (k.ReadIndex >= k.ReadCount) {
            if (k.ReadEOF) break;
            uint16_t size = kKermitMaxLong;
            const bool last = p.ReadBlockProc(p, k.WorkBuffer.data(), size);
            // A read error returns false even when some characters are already encoded, and
            // sFillWindow then takes the error state.
            if (p.ProtocolError != 0) return false;
            p.FileOfs += size;
            k.ReadCount = size;
            k.ReadIndex = 0;
            if (last || size == 0) k.ReadEOF = 1;
            if (size == 0) break;
        }
        size_t used = 0;
        len += kermitEncode(k.Codec, k.WorkBuffer.data() + k.ReadIndex, k.ReadCount - k.ReadIndex,
                            used, out + len, room - len);
        // A result of zero bytes consumed means the encoder could fit nothing more in the
        // remaining room.
        if (used == 0) break;
        k.ReadIndex = static_cast<uint16_t>(k.ReadIndex + used);
        p.BytesTransferred += static_cast<int32_t>(used);
        p.BytesRemaining -= static_cast<int32_t>(used);
    }
    // An empty packet marks the end of the file data for the status display.
    if (len == 0) p.ProtocolStatus = stEndFile;
    return len > 0;
}

// Room for packet data is SendLen less 2 and the length of the check, capped at kKermitMaxLong.
// For example, SendLen 90 with a 3-character check leaves 85.
uint16_t dataRoom(const KermitState& k) {
    const unsigned len = k.SendLen - 2 - checkLen(k.Chkt);
    return static_cast<uint16_t>(std::min<unsigned>(len, kKermitMaxLong));
}

// Restarts numbering at 0 and clears Negotiated so the S packet uses the '1' check. Input is
// flushed so that stale bytes are not taken as the reply. A failed send is covered by the timeout,
// which leads back here through countError.
uint8_t sInit(ProtocolData& p) {
    KermitState& k = ks(p);
    k.Seq = 0;
    k.Negotiated = 0;
    flushInput(p);
    uint8_t d[16];
    const size_t n = kermitSendInitData(k.LocalParams, d);
    sendPacket(p, 0, 'S', d, n);
    armTimeout(p, p.HandshakeWait);
    return ksInitReply;
}

// Only a Y numbered 0 completes the exchange; kermitTakeSendInit installs the peer's parameters.
// Any other packet, a bad packet or a timeout counts an error and sends the S again. Ev::None
// keeps waiting.
uint8_t sInitReply(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::Packet) {
        if (k.PacketType == 'E') {
            peerError(p);
            return ksError;
        }
        if (k.PacketType == 'Y' && k.RxSeq == 0) {
            if (kermitTakeSendInit(p, kermitPacketData(p), k.RxLen, false) < 0) {
                ReportError(p, ecOutOfMemory);
                return ksError;
            }
            p.BlockErrors = 0;
            k.Negotiated = 1;
            return ksGetFile;
        }
    }
    if (ev == Ev::None) return ksInitReply;
    if (countError(p)) return ksError;
    return ksSendInit;
}

// An empty batch is an error only when no file was ever opened; after at least one file, the end
// of the batch leads to the break packet.
uint8_t sGetFile(ProtocolData& p) {
    if (!openNextFile(p)) {
        if (p.ProtocolError == 0 && !p.BatchStarted) p.ProtocolError = ecNoMatchingFiles;
        return p.ProtocolError ? ksError : ksSendBreak;
    }
    return ksSendFile;
}

// The name loses its directory unless pfIncludeDirectory is set. Upper-casing works on a
// NUL-terminated copy. The encoded name is limited to the smaller of dataRoom and 255 characters.
// ForceStatus makes the display show the new file.
uint8_t sSendFile(ProtocolData& p) {
    KermitState& k = ks(p);
    std::string name = p.PathName;
    if (!(p.Flags & pfIncludeDirectory)) {
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) name.erase(0, slash + 1);
    }
    if (p.UpcaseFileNames) {
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back(0);
        upcaseLastComponent(buf.data());
        name = buf.data();
    }
    uint8_t enc[kKermitMaxLong];
    size_t used = 0;
    const size_t n = kermitEncode(k.Codec, reinterpret_cast<const uint8_t*>(name.data()),
                                  name.size(), used, enc, std::min<size_t>(dataRoom(k), 255));
    sendPacket(p, k.Seq, 'F', enc, n);
    p.ForceStatus = 1;
    armTimeout(p, p.HandshakeWait);
    return ksFileReply;
}

// An acknowledgement moves Seq to the first data number and opens an empty window there. Any other
// Y is a late answer to an earlier packet and is ignored without being counted. Everything else
// counts an error and sends the F again under the same number.
uint8_t sFileReply(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return ksFileReply;
    if (ev == Ev::Packet) {
        if (k.PacketType == 'E') {
            peerError(p);
            return ksError;
        }
        if (isAckOf(k, k.Seq)) {
            p.BlockErrors = 0;
            k.Seq = seqAdd(k.Seq, 1);
            k.WinBase = k.Seq;
            k.InFlight = 0;
            clearSlots(k);
            return ksFillWindow;
        }
        if (k.PacketType == 'Y') return ksFileReply;  // an old acknowledgement
    }
    if (countError(p)) return ksError;
    return ksSendFile;
}

// Sends slot idx; false when the output buffer has no room (the machine
// then waits for it in ksSendSlot).
bool sendSlot(ProtocolData& p, unsigned idx) {
    KermitState& k = ks(p);
    KermitSlot& s = k.Slots[idx];
    if (!sendPacket(p, static_cast<uint16_t>(s.Seq), 'D', slotData(k, idx),
                    static_cast<size_t>(s.Len))) {
        k.SendSlot = static_cast<int32_t>(idx);
        const size_t need = static_cast<size_t>(s.Len) + 16 + k.LocalParams.NPAD;
        armOutFree(p, static_cast<uint16_t>(need));
        armTimeout(p, p.TransmitTimeout);
        return false;
    }
    k.SendSlot = -1;
    armTimeout(p, p.HandshakeWait);
    return true;
}

// Packet seq goes to slot seq % TableSize, so with TableSize 4, packet 9 uses slot 1. The
// in-flight packets are consecutive from WinBase, so the slot for Seq is free while InFlight is
// below TableSize. Data is encoded straight into the slot. Seq and InFlight advance before the
// send, so a packet that could not go out is already owned by the window and is sent from
// ksSendSlot.
uint8_t sFillWindow(ProtocolData& p) {
    KermitState& k = ks(p);
    while (k.InFlight < k.TableSize) {
        const unsigned idx = k.Seq % k.TableSize;
        size_t len = 0;
        if (!encodeNext(p, slotData(k, idx), dataRoom(k), len)) {
            if (p.ProtocolError != 0) return ksError;
            return k.InFlight ? ksWaitAck : ksSendEof;
        }
        KermitSlot& s = k.Slots[idx];
        s.Len = static_cast<int32_t>(len);
        s.Seq = k.Seq;
        s.Used = 1;
        s.Received = 0;
        s.Retries = 0;
        k.Seq = seqAdd(k.Seq, 1);
        ++k.InFlight;
        if (!sendSlot(p, idx)) return ksSendSlot;
    }
    return ksWaitAck;
}

// A timeout while waiting for output room is fatal. Any other wake-up retries the remembered slot,
// and success returns to filling the window.
uint8_t sSendSlot(ProtocolData& p, uint16_t handle) {
    KermitState& k = ks(p);
    if (handle != 0 && handle == p.TimeoutTimer) {
        ReportError(p, ecTimeout);
        return ksError;
    }
    if (k.SendSlot < 0) return ksFillWindow;
    if (!sendSlot(p, static_cast<unsigned>(k.SendSlot))) return ksSendSlot;
    return ksFillWindow;
}

// Resends the packet numbered seq when it is in flight; false when its
// retries are used up.
bool resend(ProtocolData& p, uint16_t seq, uint8_t& next) {
    // A slot that no longer holds seq (already freed or reused) needs nothing and returns true.
    // Retries are counted per slot against HandshakeRetry: with 3, the first two resends go and
    // the third request returns false. A full output buffer changes next to ksSendSlot.
    KermitState& k = ks(p);
    const unsigned idx = seq % k.TableSize;
    KermitSlot& s = k.Slots[idx];
    if (!s.Used || s.Seq != seq) return true;
    if (++s.Retries >= p.HandshakeRetry) return false;
    if (!sendSlot(p, idx)) next = ksSendSlot;
    return true;
}

// Slides WinBase forward over acknowledged slots from the oldest, clearing each. It stops at the
// first slot not yet acknowledged, so acknowledgements that arrive out of order wait until the gap
// before them is filled.
void freeAcked(KermitState& k) {
    while (k.InFlight > 0) {
        KermitSlot& s = k.Slots[k.WinBase % k.TableSize];
        if (!s.Received) break;
        s = KermitSlot{};
        k.WinBase = seqAdd(k.WinBase, 1);
        --k.InFlight;
    }
}

// off is the wrapped distance from WinBase. With WinBase 10 and InFlight 3, only packets 10, 11
// and 12 are in flight. next stays ksWaitAck unless a resend finds the port full.
uint8_t sWaitAck(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    uint8_t next = ksWaitAck;
    if (ev == Ev::Packet) {
        const unsigned off = seqDiff(k.RxSeq, k.WinBase);
        const bool inFlight = off < k.InFlight;
        if (k.PacketType == 'E') {
            peerError(p);
            return ksError;
        }
        if (k.PacketType == 'Y') {
            p.BlockErrors = 0;
            // A Y carrying X, Z or D is the receiver's request to stop, and it ends the transfer
            // as a cancel.
            if (k.RxLen > 0) {
                const uint8_t c = kermitPacketData(p)[0];
                if (c == 'X' || c == 'Z' || c == 'D') {
                    p.ProtocolStatus = stCancelRequested;
                    p.ForceStatus = 1;
                    return ksError;
                }
            }
            if (inFlight) {
                k.Slots[k.RxSeq % k.TableSize].Received = 1;
                freeAcked(k);
                armTimeout(p, p.HandshakeWait);
            }
        } else if (k.PacketType == 'N') {
            if (countError(p)) return ksError;
            // A NAK inside the window resends that packet. A NAK for Seq, the number after the
            // last one sent, confirms every packet in flight. Any other NAK is counted and
            // otherwise ignored.
            if (inFlight) {
                if (!resend(p, k.RxSeq, next)) {
                    ReportError(p, ecProtocolError);
                    return ksError;
                }
            } else if (k.RxSeq == k.Seq) {
                // The receiver wants the packet after the last one sent: it
                // has everything before.
                for (unsigned i = 0; i < k.InFlight; ++i)
                    k.Slots[seqAdd(k.WinBase, i) % k.TableSize].Received = 1;
                freeAcked(k);
            }
        } else if (countError(p)) {
            return ksError;
        }
    } else if (ev == Ev::Bad || ev == Ev::Timeout) {
        if (countError(p)) return ksError;
        // A timeout resends the oldest packet in flight and restarts the handshake wait; a bad
        // packet only counts.
        if (ev == Ev::Timeout && k.InFlight > 0 && !resend(p, k.WinBase, next)) {
            ReportError(p, ecProtocolError);
            return ksError;
        }
        if (ev == Ev::Timeout) armTimeout(p, p.HandshakeWait);
    }
    if (next != ksWaitAck) return next;
    // The window is filled again while it has room and the file still has bytes not yet encoded.
    // Once everything is encoded and acknowledged, the end-of-file packet follows.
    if (k.InFlight < k.TableSize && !(k.ReadEOF && k.ReadIndex >= k.ReadCount)) return ksFillWindow;
    if (k.InFlight == 0) return ksSendEof;
    return ksWaitAck;
}

// SendingFile guards the reading hook, so a Z sent again after an error does not close or log the
// file twice. The Z carries Seq, the number after the last data packet.
uint8_t sSendEof(ProtocolData& p) {
    KermitState& k = ks(p);
    if (k.SendingFile) {
        p.FinishReadingProc(p);
        p.LogFileProc(p, lcTransmitOK);
        k.SendingFile = 0;
    }
    sendPacket(p, k.Seq, 'Z', nullptr, 0);
    armTimeout(p, p.HandshakeWait);
    return ksEofReply;
}

// An acknowledgement ends the file and either opens the next one (back to its F packet) or goes to
// the break packet. Stale Y packets are ignored, and other events resend the Z under the same
// number.
uint8_t sEofReply(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return ksEofReply;
    if (ev == Ev::Packet) {
        if (k.PacketType == 'E') {
            peerError(p);
            return ksError;
        }
        if (isAckOf(k, k.Seq)) {
            p.BlockErrors = 0;
            p.ProtocolStatus = stOK;
            if (openNextFile(p)) return ksSendFile;
            if (p.ProtocolError) return ksError;
            return ksSendBreak;
        }
        if (k.PacketType == 'Y') return ksEofReply;
    }
    if (countError(p)) return ksError;
    return ksSendEof;
}

// Each call advances Seq before sending, so the break gets a fresh number after the Z.
uint8_t sSendBreak(ProtocolData& p) {
    KermitState& k = ks(p);
    k.Seq = seqAdd(k.Seq, 1);
    sendPacket(p, k.Seq, 'B', nullptr, 0);
    armTimeout(p, p.HandshakeWait);
    return ksBreakReply;
}

// Stale Y packets are ignored. On an error Seq is stepped back by one (adding 63), so sSendBreak
// sends the same number again. For example, B 8 fails, Seq becomes 7, and the next B is 8 again.
uint8_t sBreakReply(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return ksBreakReply;
    if (ev == Ev::Packet) {
        if (k.PacketType == 'E') {
            peerError(p);
            return ksError;
        }
        if (isAckOf(k, k.Seq)) return ksFinish;
        if (k.PacketType == 'Y') return ksBreakReply;
    }
    if (countError(p)) return ksError;
    k.Seq = seqAdd(k.Seq, 63);  // the same B again
    return ksSendBreak;
}

// Closes and logs a file still being read. An E packet goes only for a local failure: a cancel has
// already sent its own packets through stopRequested, and stProtocolError usually comes from the
// peer's error packet.
uint8_t sError(ProtocolData& p) {
    KermitState& k = ks(p);
    if (k.SendingFile) {
        p.FinishReadingProc(p);
        p.LogFileProc(p, lcTransmitFail);
        k.SendingFile = 0;
    }
    if (p.ProtocolStatus != stCancelRequested && p.ProtocolStatus != stProtocolError &&
        p.ProtocolError != 0)
        sendText(p, seqAdd(k.Seq, 1), 'E', "Transfer failed");
    return ksFinish;
}

// These states act without waiting for input, so the step loop runs them at once with handle 0.
// The remaining states wait for a packet, a timer or output room.
bool senderGoesOn(const KermitState& k) {
    switch (k.KState) {
        case ksSendInit:
        case ksGetFile:
        case ksSendFile:
        case ksFillWindow:
        case ksSendEof:
        case ksSendBreak:
        case ksFinish:
        case ksError:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

// What both directions reset before their first step; false when the record
// has no room for Kermit.
bool prepareKermit(ProtocolData& p, uint8_t firstState) {
    // Fails with ecOutOfMemory when the Kermit state or DataBlock is missing; both Prepare
    // functions ignore the result, and the error stays in ProtocolError. CHKT is taken again from
    // BlockCheckMethod, since the method may have changed after the setters ran.
    if (!p.Kermit || p.DataBlock.empty()) {
        p.ProtocolError = ecOutOfMemory;
        return false;
    }
    KermitState& k = ks(p);
    ResetStatus(p);
    p.SaveStatus = 0;
    k.ReceivingFile = k.SendingFile = 0;
    k.KHeaderState = 0;
    k.InPos = k.InLen = 0;
    k.DiscardAsked = 0;
    clearSlots(k);
    k.LocalParams.CHKT = static_cast<uint8_t>(methodToChkt(p.BlockCheckMethod));
    p.ProtocolStatus = stHandshake;
    ShowFirstStatus(p);
    p.TimerStarted = 0;
    k.Negotiated = 0;
    k.KState = firstState;
    p.ForceStatus = 1;
    return true;
}

}  // namespace

void PrepareTransmitKermit(ProtocolData& p) {
    prepareKermit(p, ksSendInit);
}

// Returns 1 when the transfer is over or the record is unusable, and 0 when more steps are wanted.
// The recursive lock is held for the whole step. The data-available message is mapped to the
// trigger handle so packetEvent reads the port.
int32_t TransmitKermitStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (!p.Kermit) return 1;
    KermitState& k = ks(p);
    if (k.KState == ksDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);

    for (;;) {
        // The stop check runs on each pass, so a cancel or carrier loss is seen between any two
        // states.
        if (stopRequested(p, msg, handle, false)) k.KState = ksError;
        // A status timer only refreshes the display and does not drive the machine.
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        switch (k.KState) {
            case ksSendInit:
                k.KState = sInit(p);
                break;
            case ksInitReply:
                k.KState = sInitReply(p, packetEvent(p, handle));
                break;
            case ksGetFile:
                k.KState = sGetFile(p);
                break;
            case ksSendFile:
                k.KState = sSendFile(p);
                break;
            case ksFileReply:
                k.KState = sFileReply(p, packetEvent(p, handle));
                break;
            case ksFillWindow:
                k.KState = sFillWindow(p);
                break;
            case ksSendSlot:
                k.KState = sSendSlot(p, handle);
                break;
            case ksWaitAck:
                k.KState = sWaitAck(p, packetEvent(p, handle));
                break;
            case ksSendEof:
                k.KState = sSendEof(p);
                break;
            case ksEofReply:
                k.KState = sEofReply(p, packetEvent(p, handle));
                break;
            case ksSendBreak:
                k.KState = sSendBreak(p);
                break;
            case ksBreakReply:
                k.KState = sBreakReply(p, packetEvent(p, handle));
                break;
            case ksError:
                k.KState = sError(p);
                break;
            case ksFinish:
                flushInput(p);
                ShowLastStatus(p);
                k.KState = ksDone;
                FinishProtocol(p);
                return 1;
            default:
                return 1;
        }
        // msg is cleared so a cancel message acts once. Timeout and block-check statuses mark only
        // the event just handled and go back to stOK.
        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError)
            p.ProtocolStatus = stOK;
        if (senderGoesOn(k)) {
            handle = 0;
            continue;
        }
        // A waiting state with characters already in the port is run again as if the trigger
        // fired. ksSendSlot is skipped because it waits for output room, not input.
        if (k.KState != ksSendSlot && charsWaiting(p)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return k.KState == ksDone ? 1 : 0;
}

// ---------------------------------------------------------------- receiver

namespace {

// The reply again when the peer sent the packet it answers again.
bool repeatReply(ProtocolData& p) {
    // Answers only a packet numbered like the last reply. D packets are left to takeData, and E
    // packets must end the transfer. For a repeated S, Negotiated is cleared for the one send so
    // the reply goes with the '1' check, then restored.
    KermitState& k = ks(p);
    if (k.LastReply.empty() || k.RxSeq != k.LastReplySeq || k.PacketType == 'D' ||
        k.PacketType == 'E')
        return false;
    // The answer to a send-init goes again with the single-character check:
    // a sender that missed it has not settled the exchange yet.
    const uint8_t settled = k.Negotiated;
    if (k.PacketType == 'S') k.Negotiated = 0;
    sendPacket(p, k.LastReplySeq, k.LastReply[0], k.LastReply.data() + 1, k.LastReply.size() - 1);
    k.Negotiated = settled;
    return true;
}

// Clearing LastReply leaves repeatReply nothing to repeat until the first reply is sent.
uint8_t rInit(ProtocolData& p) {
    KermitState& k = ks(p);
    k.Expected = 0;
    k.LastReply.clear();
    k.LastReplySeq = 0xFFFF;
    armTimeout(p, p.HandshakeWait);
    return krWaitInit;
}

// Answers a send-init with ours; false on failure.
bool answerSendInit(ProtocolData& p) {
    // Negotiated is cleared so this reply itself uses the '1' check, and it is set again once the
    // reply has gone. The reply mirrors the negotiated result. QBIN is 'Y' or 'N', or the actual
    // prefix when we asked for a valid one and eighth-bit prefixing is in use. Repeat, long-packet
    // and window capabilities are withdrawn when they are not in effect. sendReply keeps the
    // answer so a repeated S can get it again.
    KermitState& k = ks(p);
    k.Negotiated = 0;
    if (kermitTakeSendInit(p, kermitPacketData(p), k.RxLen, true) < 0) {
        ReportError(p, ecOutOfMemory);
        return false;
    }
    KermitParams reply = k.LocalParams;
    reply.CHKT = k.Chkt;
    reply.QBIN = k.Codec.qbin ? 'Y' : 'N';
    if (k.LocalParams.QBIN != 'Y' && kermitValidPrefix(k.LocalParams.QBIN) && k.Codec.qbin)
        reply.QBIN = k.Codec.qbin;
    if (!k.Codec.rept) reply.REPT = ' ';
    if (!k.LongActive) reply.CAPAS &= static_cast<uint8_t>(~kCapasLong);
    if (k.TableSize > 1)
        reply.WINDO = static_cast<uint8_t>(k.TableSize);
    else
        reply.CAPAS &= static_cast<uint8_t>(~kCapasWindows);
    uint8_t d[16];
    const size_t n = kermitSendInitData(reply, d);
    sendReply(p, k.RxSeq, 'Y', d, n);
    k.Negotiated = 1;
    k.Expected = seqAdd(k.RxSeq, 1);
    p.BlockErrors = 0;
    return true;
}

// An S is answered and leads to waiting for a file, and an E ends the transfer. Everything else
// counts an error. On a timeout a NAK for 0 prompts the sender to send its S again.
uint8_t rWaitInit(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return krWaitInit;
    if (ev == Ev::Packet) {
        if (k.PacketType == 'S') return answerSendInit(p) ? krWaitFile : krError;
        if (k.PacketType == 'E') {
            peerError(p);
            return krError;
        }
    }
    if (countError(p)) return krError;
    if (ev == Ev::Timeout) {
        sendNak(p, 0);
        armTimeout(p, p.HandshakeWait);
    }
    return krWaitInit;
}

// Takes the F packet: the name stays below DestDir. Returns the next state.
uint8_t takeFile(ProtocolData& p) {
    KermitState& k = ks(p);
    std::string name;
    const bool ok =
        kermitDecode(k.Codec, kermitPacketData(p), k.RxLen, [&](const uint8_t* b, size_t n) {
            name.append(reinterpret_cast<const char*>(b), n);
            return name.size() <= kMaxName;
        });
    std::string path;
    bool accept = ok && name.find('\0') == std::string::npos &&
                  safeReceivePath(p.DestDir, name.c_str(), p.Flags & pfHonorDirectory,
                                  p.UpcaseFileNames, path) == 0;
    if (accept) std::memcpy(p.PathName, path.c_str(), path.size() + 1);
    p.ForceStatus = 1;
    k.Skipped = 0;
    k.DiscardAsked = 0;
    if (accept) accept = p.AcceptFileProc(p, p.PathName);
    // A refused file is answered with a Y carrying 'Z', followed by an E. The state then moves to
    // the error state, so one refusal ends the whole session, and Skipped makes rError log it as
    // skipped.
    if (!accept) {
        p.ProtocolStatus = stFileRejected;
        k.Skipped = 1;
        sendPacket(p, k.RxSeq, 'Y', reinterpret_cast<const uint8_t*>("Z"), 1);
        sendText(p, seqAdd(k.RxSeq, 1), 'E', "File refused");
        return krError;
    }
    p.FileOfs = 0;
    p.BlockErrors = p.TotalErrors = 0;
    p.BytesRemaining = p.BytesTransferred = 0;
    p.SrcFileLen = 0;
    p.ProtocolError = 0;
    p.ProtocolStatus = stOK;
    platform::newTimer(p.Timer, 0);
    p.TimerStarted = 1;
    p.LogFileProc(p, lcReceiveStart);
    p.PrepareWritingProc(p);
    // Failure to open is reported with an E. ecCantWriteFile is used only when the hook left
    // neither an error nor stCantWriteFile.
    if (p.ProtocolError != 0 || p.ProtocolStatus == stCantWriteFile || !p.FileOpen) {
        if (p.ProtocolStatus != stCantWriteFile && p.ProtocolError == 0)
            p.ProtocolError = ecCantWriteFile;
        sendText(p, seqAdd(k.RxSeq, 1), 'E', "Error opening or writing file");
        return krError;
    }
    // Once the file is open, the F is acknowledged and data numbering starts after it. Highest
    // starts at the F's number for gap detection in takeData.
    k.ReceivingFile = 1;
    sendAck(p, k.RxSeq);
    k.Expected = seqAdd(k.RxSeq, 1);
    k.Highest = k.RxSeq;
    clearSlots(k);
    armTimeout(p, p.HandshakeWait);
    return krWaitData;
}

// Attribute packet: the length attributes give the file's size; the rest
// are taken as they come. Always accepted.
void takeAttributes(ProtocolData& p) {
    // Entries are a tag, a length character and a value, and an entry running past the packet
    // stops the scan. Only the digits of the first 12 characters count. '!' gives kilobytes, so
    // "3" means 3072. An exact '1' length always wins, and '!' is used only when no size is known
    // yet. The size is capped at INT32_MAX.
    KermitState& k = ks(p);
    const uint8_t* d = kermitPacketData(p);
    size_t i = 0;
    while (i + 2 <= k.RxLen) {
        const uint8_t tag = d[i];
        const size_t len = unchar(d[i + 1]);
        if (i + 2 + len > k.RxLen) break;
        if (tag == '1' || tag == '!') {
            int64_t v = 0;
            for (size_t j = 0; j < len && j < 12; ++j)
                if (d[i + 2 + j] >= '0' && d[i + 2 + j] <= '9') v = v * 10 + (d[i + 2 + j] - '0');
            if (tag == '!') v *= 1024;
            if (tag == '1' || p.SrcFileLen == 0) {
                p.SrcFileLen = static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
                p.BytesRemaining = p.SrcFileLen;
            }
        }
        i += 2 + len;
    }
    sendAck(p, k.RxSeq);
}

// A packet repeating one already answered gets the same reply first. B is acknowledged and
// finishes the session. X is ignored without a reply. A Z outside a file is acknowledged but
// counted. Y, N and D are counted, and an unknown type is fatal. A bad packet or a timeout NAKs
// Expected.
uint8_t rWaitFile(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return krWaitFile;
    if (ev == Ev::Packet) {
        if (repeatReply(p)) return krWaitFile;
        switch (k.PacketType) {
            case 'F':
                return takeFile(p);
            case 'S':
                return answerSendInit(p) ? krWaitFile : krError;
            case 'B':
                sendAck(p, k.RxSeq);
                return krFinish;
            case 'X':
                return krWaitFile;
            case 'E':
                peerError(p);
                return krError;
            case 'Z':
                sendAck(p, k.RxSeq);
                if (countError(p)) {
                    sendText(p, k.RxSeq, 'E', "Failed to syncronize protocol");
                    return krError;
                }
                return krWaitFile;
            case 'Y':
            case 'N':
            case 'D':
                // Out of place: counted, not fatal.
                return countError(p) ? krError : krWaitFile;
            default:
                p.ProtocolStatus = stProtocolError;
                return krError;
        }
    }
    if (countError(p)) return krError;
    sendNak(p, k.Expected);
    armTimeout(p, p.HandshakeWait);
    return krWaitFile;
}

// Decodes and writes the packet held by slot idx; false on a failure.
bool writeSlot(ProtocolData& p, unsigned idx) {
    KermitState& k = ks(p);
    KermitSlot& s = k.Slots[idx];
    int32_t written = 0;
    const bool ok = kermitDecode(k.Codec, slotData(k, idx), static_cast<size_t>(s.Len),
                                 [&](const uint8_t* b, size_t n) {
                                     if (p.WriteBlockProc(p, b, static_cast<uint16_t>(n)))
                                         return false;
                                     p.FileOfs += static_cast<int32_t>(n);
                                     written += static_cast<int32_t>(n);
                                     return true;
                                 });
    s = KermitSlot{};
    p.BytesTransferred += written;
    if (p.SrcFileLen) p.BytesRemaining = std::max(0, p.SrcFileLen - p.BytesTransferred);
    if (!ok && p.ProtocolError == 0) p.ProtocolStatus = stProtocolError;
    return ok;
}

// A D packet into the window; false on a failure.
bool takeData(ProtocolData& p) {
    KermitState& k = ks(p);
    const unsigned ahead = seqDiff(k.RxSeq, k.Expected);
    if (ahead >= k.TableSize) {
        // A packet already written whose acknowledgement was lost gets it
        // again; anything else is ignored.
        if (seqDiff(k.Expected, k.RxSeq) <= std::max<unsigned>(k.TableSize, 1) &&
            seqDiff(k.Expected, k.RxSeq) != 0)
            sendPacket(p, k.RxSeq, 'Y', nullptr, 0);
        return true;
    }
    // Data larger than a slot is a protocol error.
    if (k.RxLen > kSlotSize) {
        p.ProtocolStatus = stProtocolError;
        return false;
    }
    const unsigned idx = k.RxSeq % k.TableSize;
    KermitSlot& s = k.Slots[idx];
    // A duplicate of a packet already held keeps the stored copy.
    if (!(s.Received && s.Seq == k.RxSeq)) {
        std::memcpy(slotData(k, idx), kermitPacketData(p), k.RxLen);
        s.Seq = k.RxSeq;
        s.Len = k.RxLen;
        s.Used = s.Received = 1;
    }
    // Numbers skipped on the way here are asked for at once.
    if (seqDiff(k.RxSeq, k.Highest) < 32 && k.RxSeq != k.Highest) {
        for (uint16_t q = seqAdd(k.Highest, 1); q != k.RxSeq; q = seqAdd(q, 1))
            if (seqDiff(q, k.Expected) < k.TableSize) sendNak(p, q);
        k.Highest = k.RxSeq;
    }
    sendPacket(p, k.RxSeq, 'Y', nullptr, 0);
    // Writes held packets in order from Expected and stops at the first one missing; a write
    // failure returns at once.
    for (;;) {
        const unsigned i = k.Expected % k.TableSize;
        KermitSlot& e = k.Slots[i];
        if (!e.Received || e.Seq != k.Expected) break;
        if (!writeSlot(p, i)) return false;
        k.Expected = seqAdd(k.Expected, 1);
    }
    // If Highest has fallen behind Expected, it is reset to Expected minus one (adding 63), so gap
    // detection restarts from the next packet needed.
    if (seqDiff(k.Highest, k.Expected) >= 32) k.Highest = seqAdd(k.Expected, 63);
    p.BlockErrors = 0;
    armTimeout(p, p.HandshakeWait);
    return true;
}

// A failed D packet sends an E and ends the transfer. An A packet records the size and is
// acknowledged.
uint8_t rWaitData(ProtocolData& p, Ev ev) {
    KermitState& k = ks(p);
    if (ev == Ev::None) return krWaitData;
    if (ev == Ev::Packet) {
        switch (k.PacketType) {
            case 'D':
                if (!takeData(p)) {
                    if (p.ProtocolError == 0 && p.ProtocolStatus == stOK)
                        p.ProtocolStatus = stProtocolError;
                    sendText(p, k.Expected, 'E', "Error writing file");
                    return krError;
                }
                return krWaitData;
            case 'A':
                takeAttributes(p);
                return krWaitData;
            case 'Z': {
                // A Z that arrives before all data has been written gets a NAK for the oldest
                // missing packet, and the file stays open.
                if (k.RxSeq != k.Expected) {
                    // Packets are missing: the oldest is asked for again.
                    sendNak(p, k.Expected);
                    return krWaitData;
                }
                // Z with 'D' is the sender's discard. DiscardAsked is set before rError calls
                // FinishWritingProc, so KermitFinishWriting removes the file.
                if (k.RxLen >= 1 && kermitPacketData(p)[0] == 'D') {
                    k.DiscardAsked = 1;
                    sendAck(p, k.RxSeq);
                    p.ProtocolStatus = stCancelRequested;
                    p.ForceStatus = 1;
                    return krError;
                }
                // A normal end closes the file, logs success and acknowledges. Numbering continues
                // after the Z, and the machine waits for the next F or B.
                p.FinishWritingProc(p);
                if (p.ProtocolError != 0) {
                    sendText(p, k.Expected, 'E', "Error writing file");
                    return krError;
                }
                k.ReceivingFile = 0;
                p.LogFileProc(p, lcReceiveOK);
                sendAck(p, k.RxSeq);
                k.Expected = seqAdd(k.RxSeq, 1);
                p.BlockErrors = 0;
                p.TimerStarted = 0;
                armTimeout(p, p.HandshakeWait);
                return krWaitFile;
            }
            case 'E':
                peerError(p);
                return krError;
            default:
                // Any other type first gets a repeated reply when it matches the last one
                // answered, such as a repeated F or A. Otherwise it is counted, and too many
                // errors send an E.
                if (repeatReply(p)) return krWaitData;
                if (countError(p)) {
                    sendText(p, k.Expected, 'E', "Failed to syncronize protocol");
                    return krError;
                }
                return krWaitData;
        }
    }
    if (countError(p)) return krError;
    sendNak(p, k.Expected);
    armTimeout(p, p.HandshakeWait);
    return krWaitData;
}

// An open file is closed and logged as failed, and a refused one is logged as skipped. A stOK
// status with no error is made a protocol error. An E goes only when no cancel, refusal or
// protocol error has already sent or received one. Input is flushed before finishing.
uint8_t rError(ProtocolData& p) {
    KermitState& k = ks(p);
    if (k.ReceivingFile || p.FileOpen) {
        p.FinishWritingProc(p);
        p.LogFileProc(p, lcReceiveFail);
    } else if (k.Skipped) {
        p.LogFileProc(p, lcReceiveSkip);
    }
    k.ReceivingFile = 0;
    if (p.ProtocolError == 0 && p.ProtocolStatus == stOK) p.ProtocolStatus = stProtocolError;
    if (p.ProtocolStatus != stCancelRequested && p.ProtocolStatus != stFileRejected &&
        p.ProtocolStatus != stProtocolError)
        sendText(p, k.Expected, 'E', "Transfer failed");
    flushInput(p);
    return krFinish;
}

}  // namespace

void PrepareReceiveKermit(ProtocolData& p) {
    prepareKermit(p, krInit);
}

// Same shape as TransmitKermitStep. Only krInit, krError and krFinish run without input; the
// waiting states read characters already in the port before returning.
int32_t ReceiveKermitStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (!p.Kermit) return 1;
    KermitState& k = ks(p);
    if (k.KState == krDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);

    for (;;) {
        if (stopRequested(p, msg, handle, true)) k.KState = krError;
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        switch (k.KState) {
            case krInit:
                k.KState = rInit(p);
                break;
            case krWaitInit:
                k.KState = rWaitInit(p, packetEvent(p, handle));
                break;
            case krWaitFile:
                k.KState = rWaitFile(p, packetEvent(p, handle));
                break;
            case krWaitData:
                k.KState = rWaitData(p, packetEvent(p, handle));
                break;
            case krError:
                k.KState = rError(p);
                break;
            case krFinish:
                ShowLastStatus(p);
                flushInput(p);
                k.KState = krDone;
                FinishProtocol(p);
                return 1;
            default:
                return 1;
        }
        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError)
            p.ProtocolStatus = stOK;
        if (k.KState == krInit || k.KState == krError || k.KState == krFinish) {
            handle = 0;
            continue;
        }
        if (charsWaiting(p)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return k.KState == krDone ? 1 : 0;
}

}  // namespace tvx
