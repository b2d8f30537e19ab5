#include "transfer/zmodem.h"

#include <new>

#include "engine/errors.h"

namespace tvx {

namespace {

int32_t allocBuffers(ProtocolData& p) {
    const size_t block = p.EightK ? kZmodem8KBlockLen : kZmodemBlockLen;
    try {
        p.DataBlock.assign(block, 0);
        p.EscBuffer.assign(block * 2, 0);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(p.DataBlock);
        std::vector<uint8_t>().swap(p.EscBuffer);
        return ecOutOfMemory;
    }
    return 0;
}

}  // namespace

int32_t InitZmodem(ProtocolData& p) {
    if (const int32_t rc = allocBuffers(p)) return rc;
    p.ProtocolType = ptZmodem;
    p.BlockCheckMethod = bcmCrc32;
    p.BlockLen = p.EightK ? kZmodem8KBlockLen : kZmodemBlockLen;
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
    return 0;
}

void DoneZmodem(ProtocolData& p) {
    std::vector<uint8_t>().swap(p.DataBlock);
    std::vector<uint8_t>().swap(p.EscBuffer);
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
    p.BlockLen = on ? kZmodem8KBlockLen : kZmodemBlockLen;
    return 0;
}

int32_t SetZmodemFinishRetry(ProtocolData& p, uint16_t count) {
    if (p.ProtocolType != ptZmodem) return ecBadProtocolFunction;
    p.FinishRetry = count;
    return 0;
}

// The machines below are being written; until then a Zmodem transfer ends
// at once with "bad protocol function".
void PrepareTransmitZmodem(ProtocolData& p) {
    ReportError(p, ecBadProtocolFunction);
}
void PrepareReceiveZmodem(ProtocolData& p) {
    ReportError(p, ecBadProtocolFunction);
}
int32_t TransmitZmodemStep(uint32_t, uint16_t, intptr_t) {
    return 1;
}
int32_t ReceiveZmodemStep(uint32_t, uint16_t, intptr_t) {
    return 1;
}
void ZmodemPrepareWriting(ProtocolData& p) {
    defPrepareWriting(p);
}
void ZmodemFinishWriting(ProtocolData& p) {
    defFinishWriting(p);
}

}  // namespace tvx
