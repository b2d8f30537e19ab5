// Zmodem: a batch of files as a stream of framed data subpackets with CRC-16
// or CRC-32, every frame placed by file offset so the receiver can ask for a
// restart anywhere (ZRPOS), resume of an interrupted file (crash recovery)
// and per-file management options, with an optional 8 KB block.
//
// Threads: as the Xmodem machines (xmodem.h): the dispatch thread, the
// owner's thread for the first step and a cancel, always under Lock.
#pragma once

#include "transfer/protocol.h"

namespace tvx {

// Frame types.
constexpr uint8_t ZRQINIT = 0;
constexpr uint8_t ZRINIT = 1;
constexpr uint8_t ZSINIT = 2;
constexpr uint8_t ZACK = 3;
constexpr uint8_t ZFILE = 4;
constexpr uint8_t ZSKIP = 5;
constexpr uint8_t ZNAK = 6;
constexpr uint8_t ZABORT = 7;
constexpr uint8_t ZFIN = 8;
constexpr uint8_t ZRPOS = 9;
constexpr uint8_t ZDATA = 10;
constexpr uint8_t ZEOF = 11;
constexpr uint8_t ZFERR = 12;
constexpr uint8_t ZCRC = 13;
constexpr uint8_t ZCHALLENGE = 14;
constexpr uint8_t ZCOMPL = 15;
constexpr uint8_t ZCAN = 16;
constexpr uint8_t ZFREECNT = 17;
constexpr uint8_t ZCOMMAND = 18;

// File management options (TZmodemFileOptions): the low three bits of
// FileMgmtOption.
constexpr uint16_t zfoNoOption = 0;
constexpr uint16_t zfoWriteNewerLonger = 1;
constexpr uint16_t zfoWriteCrc = 2;
constexpr uint16_t zfoWriteAppend = 3;
constexpr uint16_t zfoWriteClobber = 4;
constexpr uint16_t zfoWriteNewer = 5;
constexpr uint16_t zfoWriteDifferent = 6;
constexpr uint16_t zfoWriteProtect = 7;
constexpr uint16_t zfoOptionMask = 0x07;
constexpr uint16_t zfoSkipNoFile = 0x80;

constexpr uint16_t kZmodemBlockLen = 1024;
constexpr uint16_t kZmodem8KBlockLen = 8192;
// Output room a sender needs: the escaped block and its framing.
constexpr uint16_t kZmodemMinOutBuffer = 2078;
constexpr uint16_t kZmodem8KMinOutBuffer = 16414;

// Sender states (ZState).
constexpr uint8_t zsInit = 0;
constexpr uint8_t zsWaitRinit = 1;
constexpr uint8_t zsNextFile = 2;
constexpr uint8_t zsSendFile = 3;
constexpr uint8_t zsWaitFileReply = 4;
constexpr uint8_t zsStartData = 5;
constexpr uint8_t zsReadBlock = 6;
constexpr uint8_t zsSendBlock = 7;
constexpr uint8_t zsWaitAck = 8;
constexpr uint8_t zsSendEof = 9;
constexpr uint8_t zsDrainEof = 10;
constexpr uint8_t zsWaitEofReply = 11;
constexpr uint8_t zsSendFin = 12;
constexpr uint8_t zsWaitFin = 13;
constexpr uint8_t zsError = 14;
constexpr uint8_t zsFinish = 15;
constexpr uint8_t zsDone = 16;
// Receiver states.
constexpr uint8_t zrInit = 17;
constexpr uint8_t zrSendReady = 18;
constexpr uint8_t zrWaitFile = 19;
constexpr uint8_t zrGetFileInfo = 20;
constexpr uint8_t zrTakeSinit = 21;
constexpr uint8_t zrSkipLineEnd = 22;
constexpr uint8_t zrGetSinit = 23;
constexpr uint8_t zrSendRpos = 24;
constexpr uint8_t zrAcceptFile = 25;
constexpr uint8_t zrWaitData = 26;
constexpr uint8_t zrGetData = 27;
constexpr uint8_t zrWaitEof = 29;
constexpr uint8_t zrCheckEof = 30;
constexpr uint8_t zrSendFin = 31;
constexpr uint8_t zrWaitOO = 32;
constexpr uint8_t zrError = 33;
constexpr uint8_t zrDrain = 34;
constexpr uint8_t zrFinish = 35;
constexpr uint8_t zrDone = 36;

// Selects Zmodem on the record with its defaults and buffers: 0, or
// ecOutOfMemory (the type is then not selected).
int32_t InitZmodem(ProtocolData& p);
// Frees the Zmodem buffers.
void DoneZmodem(ProtocolData& p);
// Setters; ecBadProtocolFunction when Zmodem is not selected.
int32_t SetZmodem8K(ProtocolData& p, bool on);
int32_t SetZmodemFinishRetry(ProtocolData& p, uint16_t count);

void PrepareTransmitZmodem(ProtocolData& p);
void PrepareReceiveZmodem(ProtocolData& p);
int32_t TransmitZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t ReceiveZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);

// The receiver's PrepareWritingProc and FinishWritingProc.
void ZmodemPrepareWriting(ProtocolData& p);
void ZmodemFinishWriting(ProtocolData& p);

// ---- the line codec, for tests and the fuzzer ----
// Results of the readers below.
constexpr int kZReadMore = 0;     // every byte taken, nothing complete yet
constexpr int kZReadDone = 1;     // a header (RxType, RxHeader) or a good subpacket (SaveStatus)
constexpr int kZReadBad = -1;     // a bad check (or a malformed header)
constexpr int kZReadCancel = -2;  // five cancel bytes in a row
constexpr int kZReadLong = -3;    // a subpacket longer than BlockLen

// Hands bytes to the readers as if they had come from the line; false when
// they do not fit behind what is still unread.
bool zmodemQueueInput(ProtocolData& p, const uint8_t* data, size_t n);
// The header reader and the subpacket reader (into DataBlock, DataCount bytes).
int zmodemReadHeader(ProtocolData& p);
int zmodemReadSubpacket(ProtocolData& p);
// Starts a new subpacket: check register, escape and count state.
void zmodemStartSubpacket(ProtocolData& p);
// Takes the ZFILE information in DataBlock: PathName (below DestDir),
// SrcFileLen, the date. 0, or ecFileRejected for a name that is refused.
int32_t zmodemParseFileInfo(ProtocolData& p);
// The escaped form of a data subpacket (into EscBuffer, EscLen bytes), with
// the block check the receiver announced (SendCRC32) and the given end.
void zmodemBuildSubpacket(ProtocolData& p, const uint8_t* data, uint16_t n, uint8_t end);

}  // namespace tvx
