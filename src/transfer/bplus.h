// CompuServe B+: a host-driven packet protocol. The host probes the terminal
// (ENQ, ESC "I"), exchanges transport parameters ("+" packets) and asks for a
// download or an upload ("T" packets); the terminal-mode entry points below
// answer all of that while the terminal component watches the line. The
// transfer itself then runs as a protocol of the framework: data packets
// ("N") one way, acknowledgements (DLE digit) the other, DLE quoting of
// control characters, an 8-bit checksum or CRC-16, sequence digits 0 to 9 and
// up to two packets in flight.
//
// Threads: the terminal-mode entry points run on the main thread while no
// transfer runs; the machines run as steps under the record's Lock like the
// other protocols (see protocol.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "transfer/protocol.h"

namespace tvx {

constexpr uint8_t kBpENQ = 0x05;
constexpr uint8_t kBpDLE = 0x10;
constexpr uint8_t kBpETX = 0x03;
constexpr uint8_t kBpNAK = 0x15;
constexpr uint8_t kBpESC = 0x1B;
// A packet's data holds at most this many bytes.
constexpr uint16_t kBPlusMaxData = 2048;
// Status while the other side asks to wait (no text).
constexpr uint16_t stBPlusWait = 24;
// B+ defaults in ticks.
constexpr uint16_t kBPlusFinishWait = 273;
constexpr uint16_t kBPlusHandshakeWait = 546;

constexpr std::array<uint8_t, 8> kBPlusDefaultQuoteSet = {0x14, 0x00, 0xD4, 0x00,
                                                          0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 8> kBPlusAllQuoteSet = {0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF};

struct BPlusSlot {
    uint16_t Seq = 0;
    uint16_t Len = 0;
    uint8_t Type = 0;
    std::vector<uint8_t> Buf;  // kBPlusMaxData bytes
};

// B+'s part of the record (ProtocolData::BPlus).
struct BPlusState {
    uint16_t CheckValue = 0;
    uint16_t ReceivedCheck = 0;
    int32_t SeqNum = 0;
    int32_t ExpectedSeq = 0;
    int32_t ReceivedSeq = 0;
    uint8_t PacketType = 0;
    int32_t DataCount = 0;
    int32_t PacketLen = 0;
    // The packet being read has more data than slot 0 holds: it is bad.
    bool Overflow = false;
    std::array<BPlusSlot, 3> Slots;
    int32_t ResendScore = 0;
    int32_t OldestSlot = 1;
    int32_t NextSlot = 1;
    int32_t WindowSize = 1;
    int32_t Outstanding = 0;
    std::array<uint8_t, 256> QuoteTable{};
    std::array<uint8_t, 8> OwnQuoteSet = kBPlusDefaultQuoteSet;
    std::array<uint8_t, 15> HostParams{};
    std::array<uint8_t, 15> NegotiatedParams{};
    bool HostQuoteSetSent = false;
    bool ParamsActive = false;
    bool Quoted = false;
    bool QuotePending = false;
    bool Aborting = false;
    bool NakSent = false;
    bool ResendRequested = false;
    bool Resuming = false;
    uint8_t Direction = 0;  // 1 download, 0 upload
    uint8_t TermState = 7;
    uint8_t PacketState = 0;
    uint8_t AckState = 0;
    uint8_t MachineState = 0;
    uint8_t AckDigit = 0;
    uint8_t SkipChecks = 0;  // check bytes still to skip (acknowledgement waiter)
    uint16_t TermTimer = 0;
    int32_t PacketTimer = 0;
    platform::EventTimer ReplyTimer;
    int32_t SavedError = 0;
    // The folder an upload request may name files below; empty refuses all
    // uploads.
    std::string UploadDir;
    // Tests and the fuzzer: bytes read from here instead of the port, and
    // bytes sent appended there instead of going to the port.
    const uint8_t* Feed = nullptr;
    size_t FeedLen = 0;
    size_t FeedPos = 0;
    std::vector<uint8_t>* Sink = nullptr;
};

// Selects B+ on the record: its defaults, hooks and slot buffers. 0, or
// ecOutOfMemory (reported; nothing kept).
int32_t InitBPlus(ProtocolData& p);
void DoneBPlus(ProtocolData& p);
// Process-wide: this side's block-size code (from the line speed in
// characters a second) and its value for parameter byte 14.
void SetBPlusOwnParams(uint16_t actCps, uint8_t byte14 = 1);
uint8_t BPlusOwnBlockCode();
// The folder an upload request must name a file below.
int32_t SetBPlusUploadDir(ProtocolData& p, const char* dir);

// ---- terminal mode; each returns ecBadProtocolFunction unless B+ is selected
int32_t BPlusAnswerENQ(ProtocolData& p);
int32_t BPlusAnswerESCI(ProtocolData& p, uint16_t columns, uint16_t rows);
int32_t BPlusStart(ProtocolData& p, uint16_t& timer);
int32_t BPlusProcess(ProtocolData& p, bool data, bool& done, bool& upload, bool& transfer);

// ---- transfer mode
void PrepareReceiveBPlus(ProtocolData& p);
void PrepareTransmitBPlus(ProtocolData& p);
int32_t ReceiveBPlusStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t TransmitBPlusStep(uint32_t msg, uint16_t handle, intptr_t lParam);
// The prepare-writing hook: answers a download request (acknowledges it, or
// asks the host to resume a file that exists).
void BPlusPrepareWriting(ProtocolData& p);

// ---- the codec (bplus_codec.cpp), for the machines, tests and the fuzzer
uint16_t bplusChecksum(uint8_t byte, uint16_t value);
uint16_t bplusCrc(uint8_t byte, uint16_t value);
// The identification answered to ESC "I" (with its CR).
std::string bplusIdentification(uint16_t columns, uint16_t rows);
void bplusClearQuotes(BPlusState& b);
void bplusApplyQuoteSet(BPlusState& b, const uint8_t* set);
// The new-conversation reset of an ENQ (without the answer).
void bplusNewConversation(ProtocolData& p);
// Transmits a slot (also to send it again); bplusSendPacket fills the slot
// header, numbers it and sends it.
void bplusTransmitSlot(ProtocolData& p, int slot);
void bplusSendPacket(ProtocolData& p, uint8_t type, uint16_t len);
void bplusSendFailure(ProtocolData& p, const char* codeAndText);
void bplusSendAck(ProtocolData& p);
void bplusSendNak(ProtocolData& p);
void bplusPut(ProtocolData& p, uint8_t c);
bool bplusReady(ProtocolData& p);
uint8_t bplusGet(ProtocolData& p);

// The packet receiver's results.
constexpr int kBpMore = 0;
constexpr int kBpComplete = 1;
// Runs the packet receiver while bytes wait (PacketState says where it is).
// Complete: ProtocolStatus tells a good packet (stOK, or type "F") from a
// receiver that gave up.
int bplusReceivePacket(ProtocolData& p);
bool bplusPacketReceived(const ProtocolData& p);
// The acknowledgement waiter: true when the wait has ended.
bool bplusWaitAck(ProtocolData& p);

inline BPlusState& bps(ProtocolData& p) {
    return *p.BPlus;
}
inline const BPlusState& bps(const ProtocolData& p) {
    return *p.BPlus;
}

}  // namespace tvx
