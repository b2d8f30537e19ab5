// libFuzzer target over the B+ packet reader: arbitrary line bytes go
// through the packet receiver, the acknowledgement waiter and the
// terminal-mode exchange in pieces of varying size, with the check method,
// the parameters and the abort state taken from the first byte. Nothing may
// be stored past the 2048-byte receive buffer, and a packet never reports
// more data than it holds. Requests are refused (no owner, no upload
// folder), so no file is touched.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "transfer/bplus.h"
#include "transfer/protocol.h"

using namespace tvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ProtocolData* p = nullptr;
    if (InitProtocolData(p, 0, 0) != 0) return 0;
    if (InitBPlus(*p) != 0) {
        DoneProtocolData(p);
        return 0;
    }
    std::vector<uint8_t> sink;
    BPlusState& b = bps(*p);
    b.Sink = &sink;
    const uint8_t mode = data[0];
    bplusNewConversation(*p);
    if (mode & 1) p->BlockCheckMethod = bcmCrc16;
    b.ParamsActive = (mode & 2) != 0;
    b.Aborting = (mode & 4) != 0;
    b.WindowSize = (mode & 8) ? 2 : 1;
    const int machine = (mode >> 4) % 3;  // receiver, waiter, terminal mode
    ++data;
    --size;
    if (machine == 2) {
        uint16_t timer = 0;
        BPlusStart(*p, timer);
    }
    b.Outstanding = b.WindowSize;
    size_t piece = 1 + (mode >> 6);
    size_t pos = 0;
    while (pos < size) {
        const size_t n = std::min(size - pos, piece);
        b.Feed = data + pos;
        b.FeedLen = n;
        b.FeedPos = 0;
        for (int guard = 0; guard < 64 && b.FeedPos < b.FeedLen; ++guard) {
            if (machine == 0) {
                if (bplusReceivePacket(*p) == kBpComplete) b.PacketState = 0;
            } else if (machine == 1) {
                if (bplusWaitAck(*p)) b.Outstanding = b.WindowSize;
            } else {
                bool done = false, upload = false, transfer = false;
                BPlusProcess(*p, true, done, upload, transfer);
                if (done) {
                    uint16_t timer = 0;
                    BPlusStart(*p, timer);
                }
            }
            if (b.DataCount - 1 > kBPlusMaxData || b.PacketLen - 1 > kBPlusMaxData) std::abort();
        }
        pos += b.FeedPos ? b.FeedPos : n;
        piece = piece * 3 % 1021 + 1;
        sink.clear();
    }
    DoneBPlus(*p);
    DoneProtocolData(p);
    return 0;
}
