// The protocol framework: the record every transfer protocol works on, the
// block checks, the status, log and error codes, the ten hooks with the
// default file hooks, the batch search by file mask, and the start, step and
// finish sequences.
//
// Threads: StartProtocol runs on the owner's (main) thread and runs the first
// step there; every later step runs on the port's dispatch thread, a cancel on
// the thread that cancels. Lock (a recursive mutex in the record) is held for
// the whole of every step and by the owner whenever it changes the record, so
// one step runs at a time. Steps never touch the owner directly: they send the
// pm... messages to MsgWindow (1000 ms limit; a question that times out takes
// "no") and post pmFinish. The owner reads the counters without the lock;
// they are single words.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/port.h"
#include "platform/clock.h"
#include "platform/messages.h"

namespace tvx {

// Longest path a record holds, terminator included: the platform's own.
constexpr size_t kMaxPath = PATH_MAX;
constexpr uint16_t kFileWindowSize = 8192;
constexpr uint8_t kCtrlZ = 0x1A;

// Protocol types (TProtocolType).
constexpr uint16_t ptNoProtocol = 0;
constexpr uint16_t ptXmodem = 1;
constexpr uint16_t ptXmodemCRC = 2;
constexpr uint16_t ptXmodem1K = 3;
constexpr uint16_t ptXmodem1KG = 4;
constexpr uint16_t ptYmodem = 5;
constexpr uint16_t ptYmodemG = 6;
constexpr uint16_t ptZmodem = 7;
constexpr uint16_t ptKermit = 8;
constexpr uint16_t ptAscii = 9;
constexpr uint16_t ptBPlus = 10;

// Block check methods (TBlockCheckMethod).
constexpr uint16_t bcmNone = 0;
constexpr uint16_t bcmChecksum = 1;
constexpr uint16_t bcmChecksum2 = 2;
constexpr uint16_t bcmCrc16 = 3;
constexpr uint16_t bcmCrc32 = 4;
constexpr uint16_t bcmCrcK = 5;

// Protocol status codes; their texts are string resources 12000 + code.
constexpr uint16_t stOK = 0;
constexpr uint16_t stHandshake = 1;
constexpr uint16_t stInvalidDate = 2;
constexpr uint16_t stFileRejected = 3;
constexpr uint16_t stFileRenamed = 4;
constexpr uint16_t stSkipFile = 5;
constexpr uint16_t stNoLocalFile = 6;
constexpr uint16_t stCantWriteFile = 7;
constexpr uint16_t stTimeout = 8;
constexpr uint16_t stBlockCheckError = 9;
constexpr uint16_t stLongPacket = 10;
constexpr uint16_t stDuplicateBlock = 11;
constexpr uint16_t stProtocolError = 12;
constexpr uint16_t stCancelRequested = 13;
constexpr uint16_t stEndFile = 14;
constexpr uint16_t stResumeBad = 15;
constexpr uint16_t stSequenceError = 16;
constexpr uint16_t stAbortNoCarrier = 17;
constexpr uint16_t stGotCrcE = 18;
constexpr uint16_t stGotCrcG = 19;
constexpr uint16_t stGotCrcW = 20;
constexpr uint16_t stGotCrcQ = 21;
constexpr uint16_t stTryResume = 22;
constexpr uint16_t stHostResume = 23;
constexpr int kStatusTextBase = 12000;

// Log codes passed to LogFileProc.
constexpr uint16_t lcReceiveStart = 0;
constexpr uint16_t lcReceiveOK = 1;
constexpr uint16_t lcReceiveFail = 2;
constexpr uint16_t lcReceiveSkip = 3;
constexpr uint16_t lcTransmitStart = 4;
constexpr uint16_t lcTransmitOK = 5;
constexpr uint16_t lcTransmitFail = 6;
constexpr uint16_t lcTransmitSkip = 7;

// Status options passed to ShowStatusProc.
constexpr uint16_t soFirst = 0x0001;
constexpr uint16_t soLast = 0x0002;
// On a pmStatus the owner finds posted rather than sent: a progress report
// from a step, which does not wait for it. The owner clears StatusPosted
// and reads the record under its Lock.
constexpr uint16_t soPosted = 0x8000;

// Option flags (ProtocolData::Flags).
constexpr uint16_t pfIncludeDirectory = 0x0001;
constexpr uint16_t pfHonorDirectory = 0x0002;
constexpr uint16_t pfRTSLowForWrite = 0x0004;
constexpr uint16_t pfAbortNoCarrier = 0x0008;
constexpr uint16_t pfZmodem8K = 0x0040;
constexpr uint16_t pfBP2KTransmit = 0x0080;
constexpr uint16_t pfAsciiSuppressCtrlZ = 0x0100;

// What a receiver does with a file that already exists (TWriteFailAction).
constexpr uint16_t wfWriteNone = 0;
constexpr uint16_t wfWriteFail = 1;
constexpr uint16_t wfWriteRename = 2;
constexpr uint16_t wfWriteAnyway = 3;
constexpr uint16_t wfWriteResume = 4;

// Protocol messages. pmNested never reaches a window; the others go to
// MsgWindow, lParam the record's address unless said otherwise.
constexpr uint32_t pmNested = 0x7E05;
constexpr uint32_t pmCancel = 0x7E14;
constexpr uint32_t pmStatus = 0x7E15;      // wParam = status options
constexpr uint32_t pmLog = 0x7E16;         // wParam = log code
constexpr uint32_t pmNextFile = 0x7E17;    // lParam = name buffer (kMaxPath bytes); 1 = a name
constexpr uint32_t pmAcceptFile = 0x7E18;  // lParam = incoming name (kMaxPath bytes); 1 = accept
constexpr uint32_t pmFinish = 0x7E19;      // wParam = low 16 bits of the error; posted
constexpr uint32_t pmResume = 0x7E1A;      // wParam = proposed write-fail action
constexpr uint32_t pmError = 0x7E1B;       // wParam = low 16 bits of the error code
constexpr uint32_t kProtocolSendLimitMs = 1000;

// Data-pointer slot of the port that holds the running record.
constexpr uint16_t kProtocolDataSlot = 1;

// Defaults of the common part.
constexpr uint16_t kDefHandshakeRetry = 10;
constexpr uint16_t kDefHandshakeWait = 182;
constexpr uint16_t kDefTransmitTimeout = 1092;
constexpr uint16_t kDefFinishWait = 364;
constexpr uint16_t kDefStatusInterval = 18;
constexpr uint16_t kDefBlockLen = 128;

struct ProtocolData;
// The private parts of Kermit, ASCII and B+ (kermit.h, ascii.h, bplus.h).
struct KermitState;
struct AsciiState;
struct BPlusState;

using ShowStatusHook = void (*)(ProtocolData& p, uint16_t options);
using LogFileHook = void (*)(ProtocolData& p, uint16_t code);
using NextFileHook = bool (*)(ProtocolData& p, char* name);  // name: kMaxPath bytes
using AcceptFileHook = bool (*)(ProtocolData& p, char* name);
using PrepareReadingHook = void (*)(ProtocolData& p);
using ReadBlockHook = bool (*)(ProtocolData& p, uint8_t* block, uint16_t& size);
using FinishReadingHook = void (*)(ProtocolData& p);
using PrepareWritingHook = void (*)(ProtocolData& p);
using WriteBlockHook = bool (*)(ProtocolData& p, const uint8_t* block, uint16_t size);
using FinishWritingHook = void (*)(ProtocolData& p);

// A step procedure: (message, trigger handle, lParam with the port handle in
// its high word). Xmodem's return 1 once their transfer has ended.
using StepProc = int32_t (*)(uint32_t msg, uint16_t handle, intptr_t lParam);
using PrepareProc = void (*)(ProtocolData& p);

struct ProtocolData {
    // ---- common part ----
    int32_t AvailTrigger = 0;
    int32_t StatusTimer = 0;
    int32_t TimeoutTimer = 0;
    int32_t OutFreeTrigger = 0;
    int32_t OutUsedTrigger = 0;
    int32_t CarrierTrigger = 0;
    platform::TargetHandle MsgWindow = 0;
    ::tvx::PortHandle PortHandle = 0;
    int32_t BatchStarted = 0;
    int32_t TimerStarted = 0;
    uint16_t ProtocolType = ptNoProtocol;
    uint16_t BlockCheckMethod = bcmNone;
    uint16_t HandshakeRetry = kDefHandshakeRetry;
    uint16_t HandshakeWait = kDefHandshakeWait;
    uint16_t HandshakeAttempt = 0;
    uint16_t BlockLen = kDefBlockLen;
    uint16_t BlockNum = 0;
    uint16_t Flags = 0;
    uint16_t TransmitTimeout = kDefTransmitTimeout;
    uint16_t FinishWait = kDefFinishWait;
    uint16_t ProtocolStatus = stOK;
    uint16_t LastBlockSize = 0;
    int32_t ProtocolError = 0;
    int32_t SrcFileLen = 0;
    int32_t SrcFileDate = 0;  // packed date (high word) and time (low word), local
    // The same date to the second (the packed form keeps even seconds only);
    // 0 when unknown. Headers that carry Unix time use it.
    int64_t SrcFileTime = 0;
    uint32_t BlockCheck = 0;
    int32_t InitFilePos = 0;
    std::vector<uint8_t> DataBlock;  // empty when not allocated
    StepProc StateMachine = nullptr;
    std::recursive_mutex Lock;
    int32_t ForceStatus = 0;
    uint16_t InProgress = 0;
    uint16_t BlockErrors = 0;
    uint16_t TotalErrors = 0;
    uint16_t ActCPS = 0;
    uint16_t Overhead = 0;
    uint16_t TurnDelay = 0;
    uint16_t StatusInterval = kDefStatusInterval;
    uint16_t SaveStatus = 0;
    int32_t BytesRemaining = 0;
    int32_t BytesTransferred = 0;
    int32_t ElapsedTicks = 0;
    platform::EventTimer Timer;
    int32_t EndPending = 0;
    int32_t FileOpen = 0;
    int32_t LastBlock = 0;
    int32_t EndOfData = 0;
    uint16_t RcvCount = 0;
    uint16_t WriteFailAction = wfWriteRename;
    int32_t StartOfs = 0;
    int32_t EndOfs = 0;
    int32_t LastOfs = 0;
    int32_t FileOfs = 0;
    int32_t EndOfDataOfs = 0;
    std::vector<uint8_t> FileBuffer;  // the file window while FileOpen
    uint16_t SaveMode = 0;
    int32_t UpcaseFileNames = 1;
    int32_t FindFirstPending = 0;
    char PathName[kMaxPath] = {};
    char SearchMask[kMaxPath] = {};
    std::vector<std::string> SearchRec;  // names of the running search, in order
    size_t SearchPos = 0;
    uint8_t FindActive = 0;
    ShowStatusHook ShowStatusProc = nullptr;
    std::atomic<int32_t> StatusPosted{0};  // a soPosted report waits for the owner
    uint32_t LastStatusPost = 0;           // tick count (ms) of the last soPosted report
    LogFileHook LogFileProc = nullptr;
    NextFileHook NextFileProc = nullptr;
    AcceptFileHook AcceptFileProc = nullptr;
    PrepareReadingHook PrepareReadingProc = nullptr;
    ReadBlockHook ReadBlockProc = nullptr;
    FinishReadingHook FinishReadingProc = nullptr;
    PrepareWritingHook PrepareWritingProc = nullptr;
    WriteBlockHook WriteBlockProc = nullptr;
    FinishWritingHook FinishWritingProc = nullptr;
    int WorkFile = -1;
    char DestDir[kMaxPath] = {};
    // Where the owner's answers to pmNextFile and pmAcceptFile are written: it
    // lives as long as the record, so a handler that runs after the step gave
    // up on it never writes into freed memory.
    char Answer[kMaxPath] = {};

    // ---- Xmodem part ----
    int32_t CRCMode = 0;
    int32_t OneKMode = 0;
    int32_t GMode = 0;
    uint16_t MaxBlockErrors = 5;
    uint16_t BlockWait = 91;
    uint8_t StartChar = 0x01;
    uint8_t ReplyChar = 0;
    uint16_t EotNakCount = 0;
    uint16_t EotCount = 0;
    uint16_t CanCount = 0;
    uint16_t TrailerLen = 3;
    uint8_t XState = 0;
    // Receiver: a purge that ends at this timer's expiry even when the
    // noise goes on, and the purges since the last good block.
    platform::EventTimer PurgeLimit;
    uint16_t PurgeCount = 0;

    // ---- Ymodem part ----
    int32_t SaveLen = 0;
    int32_t RemoteDate = 0;
    char SaveName[kMaxPath] = {};
    std::vector<uint8_t> HeaderBlock;
    uint8_t YState = 0;
    // Receiver: the file announced by the last header was refused; its data
    // are taken from the line and dropped so the batch can go on.
    int32_t DiscardFile = 0;

    // ---- Zmodem part ----
    uint8_t LastFrameType = 0;
    uint8_t FrameEnd = 0;
    uint8_t ReadyFrame = 0;
    uint8_t ZState = 0;
    uint8_t HeaderState = 0;
    uint8_t HexCount = 0;
    uint8_t BinCount = 0;
    uint8_t SubpacketState = 0;
    int32_t OptionOverride = 0;
    int32_t Recover = 0;
    int32_t UseCRC32 = 1;
    int32_t SendCRC32 = 1;
    int32_t HexPending = 0;
    int32_t EscPending = 0;
    int32_t EscapeAll = 0;
    int32_t IgnoredChar = 0;
    int32_t HexHeader = 0;
    uint16_t SkipCount = 0;
    uint16_t ConvOption = 0;
    uint16_t FileMgmtOption = 5;  // low 3 bits a zfo... value, 0x80 skip missing files
    uint16_t TransportOption = 0;
    uint16_t FinishRetry = 3;
    uint16_t EscLen = 0;
    uint16_t HexValue = 0;
    uint16_t CrcCount = 0;
    uint16_t OCount = 0;  // CanCount (above) counts cancel bytes here too
    int32_t RxPos = 0;
    char Attention[32] = {};
    int32_t EightK = 0;
    int32_t BlockReduced = 0;
    uint16_t GoodBlocks = 0;
    uint16_t DataCount = 0;
    int32_t WindowCount = 0;
    std::vector<uint8_t> EscBuffer;  // escaped copy of the block being sent
    // Streamed subpackets gathered for one write (GatherLen bytes so far).
    std::vector<uint8_t> Gather;
    size_t GatherLen = 0;
    uint8_t RxType = 0;
    uint8_t RxHeader[4] = {};
    uint16_t RcvBufLen = 0;
    uint8_t LastSent = 0;
    uint8_t TxHeader[4] = {};
    // Bytes taken from the port and not yet read by the machine: a step takes
    // all that waits at once, and a header or subpacket may end inside it.
    std::vector<uint8_t> ZInBuf;
    uint16_t ZInPos = 0;
    uint16_t ZInLen = 0;
    uint32_t HdrCheck = 0;  // running check of the header being read
    int32_t LastRpos = 0;   // sender: position of the last ZRPOS
    // Receiver: the file information of the file last skipped. The same
    // offer again (our ZSKIP was lost) is skipped again without a new report.
    std::string SkippedInfo;
    int32_t WakePending = 0;  // sender: a ZCRCQ asks for the ZACK that resumes streaming
    // Receiver: the end of the whole wait for a reply (ms clock); before it a
    // silent line is asked again now and then. Sender: when the ZFILE went.
    uint32_t ReplyDeadline = 0;
    int32_t ReaskEvery = 0;  // receiver: ticks of silence before it asks again
    // Receiver: bytes read while waiting for a header that were none.
    uint32_t Garbage = 0;
    // Receiver: when the last ZRINIT went (ms clock), and the time the sender
    // took to answer it with its ZFILE: the line's turn-around.
    uint32_t ReadySentMs = 0;
    uint32_t TurnMs = 0;
    // Sender: a garbled reply came while the end of the file went out.
    int32_t EofGarbled = 0;
    // Sender: the subpacket going out ends its frame, and a ZDATA at the
    // position after it follows (a garbled reply came while streaming).
    int32_t Resync = 0;

    // ---- Kermit, ASCII and B+ parts: made when the type is selected ----
    std::shared_ptr<KermitState> Kermit;
    std::shared_ptr<AsciiState> Ascii;
    std::shared_ptr<BPlusState> BPlus;
};

// ---- block checks ----
uint16_t updateChecksum(uint8_t byte, uint16_t value);
uint16_t updateCrc16(uint8_t byte, uint16_t value);
uint32_t updateCrc32(uint8_t byte, uint32_t value);
uint16_t updateCrcKermit(uint8_t byte, uint16_t value);
extern const uint16_t kCrc16Table[256];
extern const uint32_t kCrc32Table[256];
// CRC-16/XMODEM of a whole block (the augmented form fed two zero bytes).
uint16_t blockCrc16(const uint8_t* data, size_t n);

// ---- texts ----
std::string statusText(uint16_t status);
std::string protocolTypeName(uint16_t type);

// ---- the record ----
int32_t InitProtocolData(ProtocolData*& p, PortHandle port, uint16_t flags);
void DoneProtocolData(ProtocolData*& p);
void SetMsgWindow(ProtocolData& p, platform::TargetHandle window);
void SetPortHandle(ProtocolData& p, PortHandle port);
void SetActualCPS(ProtocolData& p, int32_t baud);
// Names the file an Xmodem receive writes: kept below DestDir like a name
// from the line. 0, or ecFileRejected for a name that would leave it, or
// ecBadArgument when the path does not fit.
int32_t SetReceiveFileName(ProtocolData& p, const char* name);
// Local settings: refused (ecBadArgument) when they do not fit.
int32_t SetDestDir(ProtocolData& p, const char* dir);
int32_t SetPathName(ProtocolData& p, const char* path);
int32_t SetSearchMask(ProtocolData& p, const char* mask);

// Joins a file name from the line to destDir so that it stays below it:
// "\" and "/" alike, drive letters and leading separators dropped, "." and
// empty components dropped, control characters replaced by "_", ".." and
// empty names refused. Without keepDirs only the last component is kept;
// upcase changes that last component only. 0, ecFileRejected, or
// ecBadArgument when the result does not fit kMaxPath.
int32_t safeReceivePath(const char* destDir, const char* name, bool keepDirs, bool upcase,
                        std::string& out);
// The file information a batch sender puts on the line for path: the name
// (only its last component unless pfIncludeDirectory), lower-cased with "/"
// separators, NUL, the length in decimal, a blank and the Unix time in octal
// when the date is known, NUL.
std::string lineFileInfo(const ProtocolData& p, const char* path, int32_t length);
// Puts a name from the line into PathName for the owner to show while a
// refused file is reported: control characters become "?", and a name too
// long for the field is cut (nothing is ever opened under it).
void setShownName(ProtocolData& p, const std::string& lineName);
// Upper-cases the last component of a path in place.
void upcaseLastComponent(char* path);

// ---- the transfer ----
void StartProtocol(ProtocolData& p, uint16_t type, StepProc step, PrepareProc prepare);
void ResetStatus(ProtocolData& p);
void ShowFirstStatus(ProtocolData& p);
void ShowLastStatus(ProtocolData& p);
void ReportError(ProtocolData& p, int32_t code);
void FinishProtocol(ProtocolData& p);
// The error a final status stands for when no other was reported (0 for a
// status that is no failure).
int32_t errorOfStatus(uint16_t status);
// Runs the step procedure with pmCancel when a transfer is in progress.
void CancelProtocol(ProtocolData& p);

// The record of the port named in a step's lParam (data-pointer slot 1).
ProtocolData* recordOfStep(intptr_t lParam);
// Arms the record's timeout or status timer, its output-room triggers.
void armTimeout(ProtocolData& p, int32_t ticks);
void armStatusTimer(ProtocolData& p);
void armOutFree(ProtocolData& p, uint16_t bytes);
void armOutUsed(ProtocolData& p, uint16_t bytes);
// Step-frame parts shared by the machines: the status report of a step
// (4b) and the cancel/carrier test (4a). handleCancel returns the status it
// set (stCancelRequested, stAbortNoCarrier) or 0.
void stepStatus(ProtocolData& p, uint16_t handle);
uint16_t cancelOrCarrier(ProtocolData& p, uint32_t msg, uint16_t handle, bool anyCarrierEvent);

// ---- batch search ----
bool NextFileByMask(ProtocolData& p, char* name);
bool matchMask(const char* mask, const char* name);

// ---- estimates ----
int32_t BytesTransferredEstimate(const ProtocolData& p);
int32_t BytesRemainingEstimate(const ProtocolData& p);

// ---- numbers and dates ----
std::string NumberToOctal(uint32_t value);
int32_t OctalToNumber(const char* text);
int32_t FileDateToUnixTime(int32_t packed);
int32_t UnixTimeToFileDate(int32_t secs);
int32_t CurrentUnixTime();
int32_t packFileDate(int64_t unixSeconds);  // local date of a file time
int64_t unpackFileDate(int32_t packed);     // -1 when invalid
uint16_t FileBlockCheck(ProtocolData& p, const char* name, int32_t length);

// ---- default hooks ----
void installReportingHooks(ProtocolData& p);
void installDefaultFileHooks(ProtocolData& p);
void defPrepareReading(ProtocolData& p);
bool defReadBlock(ProtocolData& p, uint8_t* block, uint16_t& size);
void defFinishReading(ProtocolData& p);
void defPrepareWriting(ProtocolData& p);
bool defWriteBlock(ProtocolData& p, const uint8_t* block, uint16_t size);
void defFinishWriting(ProtocolData& p);

// errno as the library's negated operating-system code.
int32_t osErrorCode(int err);

}  // namespace tvx
