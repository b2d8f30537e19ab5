// What the Zmodem units share inside the transfer library: the line's
// constants, the timing of waits, the input and output helpers of the codec
// and the waits both machines use. Not for other units.
#pragma once

#include <cstdint>

#include "transfer/zmodem.h"

namespace tvx::zmodem_detail {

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
// Streamed subpackets go out gathered, in writes of up to this many bytes
// (and never more than half the output buffer): one system call for several.
constexpr size_t kGatherMax = 8192;
// A side waiting for a reply asks again when the line has been silent this
// long, well within the whole wait: a lost ZRPOS, ZFILE or ZEOF costs a
// couple of seconds, not the minute a peer is given to answer at all.
constexpr int32_t kReaskTicks = 36;
// A receiver that waits for data (after its ZRPOS or ZACK, or inside a
// subpacket) asks again sooner: any byte at all, garbage too, starts this
// wait anew, so it runs out only on a line that is really silent.
constexpr int32_t kDataReaskTicks = 9;
// A receiver that has just asked for a position waits less: until a header
// comes, silence means the sender waits for our ZRPOS, which the line
// garbled. A few of the line's turn-arounds (ZRINIT to ZFILE), at least
// kRposReaskMinTicks; each time it asks again it waits twice as long, up to
// kDataReaskTicks.
constexpr int32_t kRposReaskMinTicks = 1;
constexpr uint32_t kRposReaskTurns = 4;
// A receiver waiting for a file asks again with ZRINIT first after
// kReaskTicks, then only after this long: a sender that hears a ZRINIT after
// its ZFILE reads on until the line has been quiet for five seconds before it
// offers the file again (lrzsz's sz does), so ZRINITs said closer together
// than that would keep it from ever offering again.
constexpr int32_t kQuietReaskTicks = 120;
// A ZRINIT this long after our ZFILE is a receiver asking again, not the
// echo of our ZRQINIT.
constexpr uint32_t kRinitEchoMs = kReaskTicks * platform::kMsPerTick / 2;
// Bytes a receiver waiting for a header takes without finding one before it
// asks for its position again: a ZDATA header lost in noise leaves the
// sender streaming into a receiver that throws it all away. Well above what
// a sender can still have in flight when it restarts, so an answer already
// on its way is not overtaken by another request.
// Each such request that goes unanswered in a row doubles it, up to
// kGarbageLimitSteps times: a slow reader behind deep line buffers can find
// more than kGarbageLimit stale bytes ahead of the answer, and asking again
// (with its flush) would throw that answer away again and again.
constexpr uint32_t kGarbageLimit = 32768;
constexpr uint16_t kGarbageLimitSteps = 4;
// A sender that saw a garbled reply while its end went out waits this long
// for a good one before it sends its data frame again from the end.
constexpr int32_t kEofGarbledTicks = 18;
// ZFINs a sender sends in all when the receiver answers with anything else.
constexpr uint16_t kFinRetries = 3;

inline void setTxPos(ProtocolData& p, int32_t pos) {
    const auto v = static_cast<uint32_t>(pos);
    p.TxHeader[0] = static_cast<uint8_t>(v);
    p.TxHeader[1] = static_cast<uint8_t>(v >> 8);
    p.TxHeader[2] = static_cast<uint8_t>(v >> 16);
    p.TxHeader[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t fullBlockLen(const ProtocolData& p) {
    return p.EightK ? kZmodem8KBlockLen : kZmodemBlockLen;
}

// ---------------------------------------------------------------- input

// Takes what waits in the port when everything taken before has been read.
bool refill(ProtocolData& p);
// One byte of the sender's goodbye: what the last refill left first, then
// one at a time from the port, so that whatever follows the "OO" (the host's
// prompt) stays in the port for the terminal.
bool goodbyeByte(ProtocolData& p, uint8_t& c);
bool peekGoodbye(ProtocolData& p, uint8_t& c);
bool charsWaiting(const ProtocolData& p);
void flushInput(ProtocolData& p);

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

// ---------------------------------------------------------------- output

// Every byte out goes through here, what is gathered first.
void putBytes(ProtocolData& p, const uint8_t* data, size_t n);
// The escaped subpacket in EscBuffer: a ZCRCG is gathered when there is
// room, anything else goes out at once behind what is gathered.
void putSubpacket(ProtocolData& p);
// What is gathered goes out now / is thrown away (a restart, a cancel).
void sendGathered(ProtocolData& p);
inline void dropGathered(ProtocolData& p) { p.GatherLen = 0; }
void sendHexHeader(ProtocolData& p, uint8_t type);
void sendBinaryHeader(ProtocolData& p, uint8_t type);
// Sends an attention string: 0xDD sends a break, 0xDE pauses a second.
void sendAttention(ProtocolData& p, const char* attn, size_t max);
// Eight CAN and eight BS, after dropping what waits to go out; the bytes
// counted as sent but still waiting are taken back first.
void sendCancel(ProtocolData& p);

// ---------------------------------------------------------------- waits

// Carrier loss and a cancel: both end in the error state.
bool stopRequested(ProtocolData& p, uint32_t msg, uint16_t handle);
void oneMoreError(ProtocolData& p);
// Arms the wait for a reply: it ends after ticks, but a silent line is asked
// again every kReaskTicks before that (see reask).
void armReply(ProtocolData& p, int32_t ticks, int32_t every = kReaskTicks);
// The time-out of a wait armed by armReply: true while the whole wait is not
// over, with the timer armed again; the caller repeats its request without
// counting an error.
bool reask(ProtocolData& p);

// How a state that waits for a header saw this pass.
enum class HeaderEvent { None, Complete, Bad, Timeout, Cancel };
HeaderEvent headerEvent(ProtocolData& p, uint16_t handle);

}  // namespace tvx::zmodem_detail
