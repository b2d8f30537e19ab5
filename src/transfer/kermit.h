// Kermit: a batch of files as printable-text packets (SOH, length, sequence,
// type, data, block check) with control, eighth-bit and repeat prefixing,
// block checks of one, two or three characters, long packets of up to 1024
// data bytes and sliding windows of up to 27 packets in flight.
//
// Threads: as the other machines (xmodem.h): the dispatch thread, the
// owner's thread for the first step and a cancel, always under Lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transfer/protocol.h"

namespace tvx {

constexpr uint8_t kKermitMaxWindows = 27;
constexpr uint16_t kKermitMaxLong = 1024;
constexpr uint16_t kKermitMaxShort = 94;
constexpr uint16_t kKermitLongFallback = 500;  // a peer's long length above 1024
// Longest packet the reader takes: data and check of a 1024-byte long packet
// with the room a sender's last prefixed byte may need.
constexpr uint16_t kKermitMaxRxData = kKermitMaxLong + 8;
constexpr size_t kKermitRawSize = 6 + kKermitMaxRxData + 3;

// Send-init values, decoded: MAXL, TIME, NPAD as numbers; PADC and EOL as the
// characters themselves; QCTL, QBIN, CHKT, REPT as the literal characters;
// CAPAS as its bits; WINDO a count; LongLen the long packet length.
struct KermitParams {
    uint8_t MAXL = 80;
    uint8_t TIME = 5;
    uint8_t NPAD = 0;
    uint8_t PADC = 0;
    uint8_t EOL = 13;
    uint8_t QCTL = '#';
    uint8_t QBIN = 'Y';
    uint8_t CHKT = '1';
    uint8_t REPT = '~';
    uint8_t CAPAS = 0;
    uint8_t WINDO = 0;
    uint16_t LongLen = 0;
};
constexpr uint8_t kCapasLong = 2;
constexpr uint8_t kCapasWindows = 4;

struct KermitSlot {
    int32_t Len = 0;  // encoded data bytes
    int32_t Seq = 0;
    int32_t Used = 0;
    int32_t Received = 0;
    uint16_t Retries = 0;
};

// How file data is prefixed on the line, one side's view.
struct KermitCodec {
    uint8_t qctlOut = '#';  // our control prefix
    uint8_t qctlIn = '#';   // the peer's control prefix
    uint8_t qbin = 0;       // 0: eighth-bit prefixing off
    uint8_t rept = 0;       // 0: repeat prefixing off
    uint16_t threshold = 4;
};

// Kermit's part of the record (ProtocolData::Kermit).
struct KermitState {
    uint8_t PacketType = 0;
    uint8_t KState = 0;
    uint8_t KHeaderState = 0;
    uint8_t CheckInUse = '1';
    int32_t Negotiated = 0;
    int32_t LongActive = 0;
    int32_t ReceivingFile = 0;
    int32_t SendingFile = 0;
    int32_t Skipped = 0;
    int32_t ReadEOF = 0;
    uint16_t RxLen = 0;  // data bytes of the last complete packet
    uint16_t RxSeq = 0;
    uint16_t LastSentSeq = 0;
    uint16_t SWCTurnDelay = 0;
    uint16_t RepeatThreshold = 4;
    KermitParams LocalParams;
    std::array<uint8_t, 16> RemoteParams{};  // the peer's send-init characters
    uint8_t RemoteCount = 0;
    KermitCodec Codec;
    // Negotiated: packet length to send, window slots, block check.
    uint16_t SendLen = 80;
    uint16_t TableSize = 1;
    uint8_t Chkt = '1';
    // The reader: the packet from LEN on, as it arrived.
    std::array<uint8_t, kKermitRawSize> Raw{};
    uint16_t RawLen = 0;
    uint16_t RawNeed = 0;
    uint16_t DataStart = 0;
    std::vector<uint8_t> In;  // bytes taken from the port, not yet read
    uint16_t InPos = 0, InLen = 0;
    // Sender: the file read buffer, the window.
    std::vector<uint8_t> WorkBuffer;
    uint16_t ReadCount = 0, ReadIndex = 0;
    std::vector<uint8_t> WindowBuffer;  // TableSize slots of SlotSize bytes
    uint16_t SlotSize = 0;
    std::array<KermitSlot, kKermitMaxWindows> Slots{};
    uint16_t Seq = 0;       // the sequence number in use
    uint16_t WinBase = 0;   // sender: oldest unacknowledged packet
    uint16_t InFlight = 0;  // sender: packets sent, not acknowledged
    int32_t SendSlot = -1;  // sender: slot waiting for output room
    // Receiver: the next packet to write, the highest number seen.
    uint16_t Expected = 0;
    uint16_t Highest = 0;
    int32_t DiscardAsked = 0;  // the last Z asked for the file to go
    std::vector<uint8_t> Decoded;
    uint16_t DecodedLen = 0;
    std::vector<uint8_t> Tx;  // the packet being sent
    std::vector<uint8_t> LastReply;
    uint16_t LastReplySeq = 0xFFFF;
    uint32_t TurnStart = 0;
};

// Selects Kermit on the record with its defaults and buffers: 0, or
// ecOutOfMemory (the type is then not selected).
int32_t InitKermit(ProtocolData& p);
void DoneKermit(ProtocolData& p);

// Setters: ecBadProtocolFunction when Kermit is not selected, ecBadArgument
// for a value out of range.
int32_t SetKermitMaxLen(ProtocolData& p, uint16_t maxl);      // 0..94
int32_t SetKermitLongPackets(ProtocolData& p, uint16_t len);  // 0..1024
int32_t SetKermitWindows(ProtocolData& p, uint16_t count);    // 0..27
int32_t SetKermitTimeoutSecs(ProtocolData& p, uint16_t secs);
int32_t SetKermitPadding(ProtocolData& p, uint8_t padChar, uint16_t count);
int32_t SetKermitTerminator(ProtocolData& p, uint8_t eol);
int32_t SetKermitCtlPrefix(ProtocolData& p, uint8_t c);
int32_t SetKermitHighbitPrefix(ProtocolData& p, uint8_t c);
int32_t SetKermitRepeatPrefix(ProtocolData& p, uint8_t c);
int32_t SetKermitSWCTurnDelay(ProtocolData& p, uint16_t ticks);

void PrepareTransmitKermit(ProtocolData& p);
void PrepareReceiveKermit(ProtocolData& p);
int32_t TransmitKermitStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t ReceiveKermitStep(uint32_t msg, uint16_t handle, intptr_t lParam);
// The receiver's FinishWritingProc: the default finish, then the file this
// transfer wrote is removed when the sender asked for it to be discarded.
void KermitFinishWriting(ProtocolData& p);

// ---- the line codec, for tests and the fuzzer ----
constexpr uint8_t kKermitSOH = 0x01;
inline uint8_t tochar(unsigned x) {
    return static_cast<uint8_t>(x + 32);
}
inline unsigned unchar(uint8_t c) {
    return static_cast<uint8_t>(c - 32);
}
inline uint8_t ctl(uint8_t c) {
    return static_cast<uint8_t>(c ^ 64);
}
bool kermitValidPrefix(uint8_t c);
// The block check of type chkt ('1', '2', '3') over n bytes, as characters
// into out; returns their count.
size_t kermitBlockCheck(uint8_t chkt, const uint8_t* data, size_t n, uint8_t* out);
// A whole packet (padding, SOH ... EOL) into out, which must hold
// n + 16 + npad bytes. Long form when the length does not fit LEN.
size_t kermitBuildPacket(uint8_t seq, uint8_t type, const uint8_t* data, size_t n, uint8_t chkt,
                         uint8_t eol, uint8_t npad, uint8_t padc, uint8_t* out);

// Results of the packet reader.
constexpr int kKReadMore = 0;
constexpr int kKReadDone = 1;
constexpr int kKReadBad = -1;
// Hands bytes to the reader as if they had come from the line; false when
// they do not fit behind what is still unread.
bool kermitQueueInput(ProtocolData& p, const uint8_t* data, size_t n);
// Reads on from where the last call stopped: a complete good packet leaves
// PacketType, RxSeq and the data (kermitPacketData, RxLen bytes).
int kermitReadPacket(ProtocolData& p);
const uint8_t* kermitPacketData(const ProtocolData& p);

// Encodes file bytes from src (n of them) into out, at most room characters;
// consumed tells how many source bytes went in. Returns the characters.
size_t kermitEncode(const KermitCodec& c, const uint8_t* src, size_t n, size_t& consumed,
                    uint8_t* out, size_t room);
// Decodes packet data, handing out pieces of at most kKermitMaxLong bytes;
// false when the data ends inside a prefix or sink refuses a piece.
template <class Sink>
bool kermitDecode(const KermitCodec& c, const uint8_t* src, size_t n, Sink&& sink);

// Send-init data of the local values (13 characters into out).
size_t kermitSendInitData(const KermitParams& local, uint8_t* out);
// Send-init processing of the peer's data: sets the codec, the packet
// length, the windows and the block check. receiver: the side that answers.
int32_t kermitTakeSendInit(ProtocolData& p, const uint8_t* data, size_t n, bool receiver);

// ---------------------------------------------------------------- template

template <class Sink>
bool kermitDecode(const KermitCodec& c, const uint8_t* src, size_t n, Sink&& sink) {
    uint8_t buf[kKermitMaxLong];
    size_t len = 0;
    auto put = [&](uint8_t b, unsigned count) {
        while (count--) {
            if (len == sizeof buf) {
                if (!sink(buf, len)) return false;
                len = 0;
            }
            buf[len++] = b;
        }
        return true;
    };
    size_t i = 0;
    while (i < n) {
        uint8_t a = src[i++];
        unsigned count = 1;
        if (c.rept && a == c.rept) {
            if (i >= n) return false;
            count = unchar(src[i++]);
            if (count > 94) return false;
            if (i >= n) return false;
            a = src[i++];
        }
        uint8_t hi = 0;
        if (c.qbin && a == c.qbin) {
            if (i >= n) return false;
            hi = 0x80;
            a = src[i++];
        }
        if (a == c.qctlIn) {
            if (i >= n) return false;
            a = src[i++];
            const uint8_t low = a & 0x7F;
            if (low != c.qctlIn && !(c.qbin && low == c.qbin) && !(c.rept && low == c.rept))
                a = ctl(a);
        }
        if (!put(static_cast<uint8_t>(a | hi), count)) return false;
    }
    return len == 0 || sink(buf, len);
}

}  // namespace tvx
