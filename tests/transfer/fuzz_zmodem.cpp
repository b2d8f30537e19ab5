// libFuzzer target over the Zmodem receiving codec: arbitrary line bytes go
// through the header reader, the subpacket reader and the ZFILE information
// parser as the receiver drives them. Nothing may be stored past a bound,
// and no name may leave the destination.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/protocol.h"
#include "transfer/zmodem.h"

using namespace tvx;

namespace {

const char* destDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/tvx-fuzz-zm-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir.c_str();
}

void check(const ProtocolData& p) {
    if (p.DataCount > p.BlockLen || p.ZInPos > p.ZInLen) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ProtocolData* p = nullptr;
    if (InitProtocolData(p, 0, 0) != 0) return 0;
    InitZmodem(*p);
    const uint8_t mode = data[0];
    if (mode & 1) SetZmodem8K(*p, true);
    if (mode & 2) p->Flags |= pfHonorDirectory;
    p->UpcaseFileNames = (mode & 4) != 0;
    SetDestDir(*p, destDir());
    ++data;
    --size;

    bool inSubpacket = false;
    uint8_t frame = 0;
    // The line comes in pieces of varying length, as a port delivers it.
    size_t piece = 1 + (mode >> 3);
    while (size > 0 || p->ZInPos < p->ZInLen) {
        const size_t n = std::min(size, piece);
        if (n > 0 && zmodemQueueInput(*p, data, n)) {
            data += n;
            size -= n;
            piece = piece * 3 % 8191 + 1;
        }
        const uint16_t before = p->ZInPos;
        if (!inSubpacket) {
            const int r = zmodemReadHeader(*p);
            if (r == kZReadDone &&
                (p->RxType == ZFILE || p->RxType == ZSINIT || p->RxType == ZDATA)) {
                frame = p->RxType;
                zmodemStartSubpacket(*p);
                inSubpacket = true;
            }
        } else {
            const int r = zmodemReadSubpacket(*p);
            check(*p);
            if (r == kZReadDone) {
                if (frame == ZFILE && zmodemParseFileInfo(*p) == 0) {
                    const size_t base = std::strlen(destDir());
                    if (std::strncmp(p->PathName, destDir(), base) != 0 ||
                        p->PathName[base] != '/' || std::strstr(p->PathName, "/../") ||
                        std::strstr(p->PathName, "/./"))
                        std::abort();
                }
                const uint16_t end = p->SaveStatus;
                if (frame == ZDATA && (end == stGotCrcG || end == stGotCrcQ))
                    zmodemStartSubpacket(*p);
                else
                    inSubpacket = false;
            } else if (r != kZReadMore) {
                inSubpacket = false;
            }
        }
        if (size == 0 && p->ZInPos == before) break;  // nothing more taken
    }
    DoneZmodem(*p);
    DoneProtocolData(p);
    return 0;
}
