// libFuzzer target over the Kermit receiving codec: arbitrary line bytes go
// through the packet reader, and each good packet through the decoder and
// the send-init processing as the receiver drives them. Nothing may be
// stored past a bound, and a decoded piece is never longer than 1024 bytes.
#include <algorithm>
#include <cstdlib>

#include "transfer/kermit.h"
#include "transfer/protocol.h"

using namespace tvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ProtocolData* p = nullptr;
    if (InitProtocolData(p, 0, 0) != 0) return 0;
    if (InitKermit(*p) != 0) {
        DoneProtocolData(p);
        return 0;
    }
    KermitState& k = *p->Kermit;
    const uint8_t mode = data[0];
    k.Negotiated = (mode & 1) != 0;
    k.Chkt = static_cast<uint8_t>('1' + (mode >> 1) % 3);
    if (mode & 8) SetKermitWindows(*p, 8);
    if (mode & 16) SetKermitLongPackets(*p, 1024);
    ++data;
    --size;
    size_t piece = 1 + (mode >> 5);
    while (size > 0 || k.InPos < k.InLen) {
        const size_t n = std::min(size, piece);
        if (n > 0 && kermitQueueInput(*p, data, n)) {
            data += n;
            size -= n;
            piece = piece * 3 % 4093 + 1;
        }
        const uint16_t before = k.InPos;
        const int r = kermitReadPacket(*p);
        if (k.RawLen > k.Raw.size() || k.InPos > k.InLen) std::abort();
        if (r == kKReadDone) {
            if (k.RxLen > kKermitMaxRxData) std::abort();
            const uint8_t* d = kermitPacketData(*p);
            if (k.PacketType == 'S' || k.PacketType == 'Y')
                kermitTakeSendInit(*p, d, k.RxLen, k.PacketType == 'S');
            kermitDecode(k.Codec, d, k.RxLen, [](const uint8_t*, size_t len) {
                if (len > kKermitMaxLong) std::abort();
                return true;
            });
        }
        if (size == 0 && k.InPos == before && r == kKReadMore) break;
    }
    DoneKermit(*p);
    DoneProtocolData(p);
    return 0;
}
