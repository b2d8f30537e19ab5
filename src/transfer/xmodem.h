// The Xmodem family: Xmodem, Xmodem CRC, Xmodem 1K and Xmodem 1K G. One
// sender and one receiver machine serve all four; CRCMode, OneKMode and GMode
// pick the variant. Ymodem runs both machines for its data phase (pmNested).
//
// Threads: the step procedures run on the port's dispatch thread (the first
// step on the owner's thread inside StartProtocol, a cancel on the thread that
// cancels), always under the record's Lock (protocol.h).
#pragma once

#include "transfer/protocol.h"

namespace tvx {

// Line characters.
constexpr uint8_t cSOH = 0x01;
constexpr uint8_t cSTX = 0x02;
constexpr uint8_t cEOT = 0x04;
constexpr uint8_t cACK = 0x06;
constexpr uint8_t cBS = 0x08;
constexpr uint8_t cNAK = 0x15;
constexpr uint8_t cCAN = 0x18;
constexpr uint8_t cCrcRequest = 'C';
constexpr uint8_t cStreamRequest = 'G';

// Sender states.
constexpr uint8_t txInitial = 0;
constexpr uint8_t txWaitHandshake = 1;
constexpr uint8_t txGetBlock = 2;
constexpr uint8_t txWaitFreeSpace = 3;
constexpr uint8_t txSendBlock = 4;
constexpr uint8_t txDraining = 5;
constexpr uint8_t txReplyPending = 6;
constexpr uint8_t txEndDrain = 7;
constexpr uint8_t txFirstEOT = 8;
constexpr uint8_t txNextEOT = 9;
constexpr uint8_t txEotReply = 10;
constexpr uint8_t txFinished = 11;
constexpr uint8_t txDone = 12;
// Receiver states.
constexpr uint8_t rxInitial = 13;
constexpr uint8_t rxWaitHandshakeReply = 14;
constexpr uint8_t rxWaitBlockStart = 15;
constexpr uint8_t rxCollectBlock = 16;
constexpr uint8_t rxProcessBlock = 17;
constexpr uint8_t rxFinishedSkip = 18;
constexpr uint8_t rxFinished = 19;
constexpr uint8_t rxDone = 20;
// Noise or a broken block: wait for the line to go quiet, then ask again.
constexpr uint8_t rxPurge = 21;

constexpr uint16_t kXmodemBlockWait = 91;
constexpr uint16_t kXmodemMaxBlockErrors = 5;
constexpr uint16_t kXmodemOverhead = 5;
constexpr uint16_t kXmodemTurnDelay = 1000;
constexpr int32_t kDrainWaitTicks = 1092;
constexpr size_t kXmodemTxBlockSize = 1024;
constexpr size_t kXmodemRxBlockSize = 1029;

int32_t InitXmodem(ProtocolData& p, bool crc, bool oneK, bool g);
int32_t SetCRCMode(ProtocolData& p, bool on);
int32_t SetOneKMode(ProtocolData& p, bool on);
int32_t SetGMode(ProtocolData& p, bool on);

void PrepareTransmitXmodem(ProtocolData& p);
void PrepareReceiveXmodem(ProtocolData& p);
int32_t TransmitXmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t ReceiveXmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);

// Shared with Ymodem.
void sendXmodemCancel(ProtocolData& p);
// A cancel request or a carrier loss ends the machine: a cancel also sends the
// cancel sequence. Sets ProtocolStatus and returns true; the caller moves to
// its finish state.
bool xmodemStopRequested(ProtocolData& p, uint32_t msg, uint16_t handle, bool anyCarrierEvent);
bool xmodemHandshakeAttempt(ProtocolData& p);
bool xmodemHandshakeRule(ProtocolData& p, uint8_t c);
// Sends a block of BlockLen data bytes numbered BlockNum; false (error
// reported) when the block may not or cannot go.
bool sendXmodemBlock(ProtocolData& p, const uint8_t* data);
// Receiver: scans for a block start. Returns 1 block start, 2 end of file,
// 3 cancel, 0 nothing yet, 4 noise (a byte that starts nothing; only when
// noiseStops, else it is skipped).
int xmodemScanBlockStart(ProtocolData& p, bool noiseStops = false);
// Receiver: collects into buf (number, complement, data, trailer); true when
// the block is complete.
bool xmodemCollect(ProtocolData& p, uint8_t* buf);
// Receiver: how long the line must be silent before a block that is still
// short is taken as cut (a byte was lost), or before a purge ends: two
// ticks, or the time of 32 characters on a slow line. A sender sends a
// block in one go and then waits for the answer, so a pause this long
// inside a block means the rest is not coming. Streaming, half the block
// wait.
uint16_t xmodemQuietWait(const ProtocolData& p);
// Receiver: drops what is waiting and waits for the line to go quiet before
// answering (rxPurge); ask is the character sent then. False (error -6008
// reported, cancel sent) when the line has needed more purges than
// kXmodemMaxPurges since the last good block: it is noise and nothing else.
bool xmodemStartPurge(ProtocolData& p, uint8_t ask);
constexpr uint16_t kXmodemMaxPurges = 10;
// One event of a purge: true once the line has been quiet and the answer
// has gone (the caller then waits for the block again).
bool xmodemPurgeStep(ProtocolData& p, bool data, bool timeout);
// Receiver: after a block failed its check, whether more bytes came behind
// it (the rest of a burst, or of a block whose start was taken too early):
// then the answer waits for a purge; otherwise the sender is waiting and is
// answered at once (noise that comes later is purged when it is scanned).
bool xmodemMoreBehind(const ProtocolData& p);
// Receiver: checks a collected block, setting ReplyChar and the status.
void xmodemCheckBlock(ProtocolData& p, const uint8_t* buf);
bool xmodemCountError(ProtocolData& p);
// Type from the three flags (Ymodem keeps its own).
void xmodemRecomputeType(ProtocolData& p);

}  // namespace tvx
