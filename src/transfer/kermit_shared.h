// What the Kermit machines and the codec share inside the transfer library:
// states, sizes and small helpers over the record. Not for other units.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/device.h"
#include "transfer/kermit.h"

namespace tvx::kermit_detail {

constexpr size_t kInSize = 8192;
constexpr uint16_t kSlotSize = kKermitMaxRxData;
constexpr size_t kMaxName = 255;
constexpr size_t kTxSize = kKermitRawSize + 256;  // a packet with room for padding

// Sender states (KState).
constexpr uint8_t ksSendInit = 0;
constexpr uint8_t ksInitReply = 1;
constexpr uint8_t ksGetFile = 3;
constexpr uint8_t ksSendFile = 4;
constexpr uint8_t ksFileReply = 5;
constexpr uint8_t ksFillWindow = 7;
constexpr uint8_t ksSendSlot = 8;
constexpr uint8_t ksWaitAck = 9;
constexpr uint8_t ksSendEof = 11;
constexpr uint8_t ksEofReply = 12;
constexpr uint8_t ksSendBreak = 14;
constexpr uint8_t ksBreakReply = 15;
constexpr uint8_t ksFinish = 17;
constexpr uint8_t ksError = 19;
constexpr uint8_t ksDone = 20;
// Receiver states.
constexpr uint8_t krInit = 21;
// Receiver values start at 21, past the last sender value 20, so no sender and receiver state
// share a number.
constexpr uint8_t krWaitInit = 22;
constexpr uint8_t krWaitFile = 24;
constexpr uint8_t krWaitData = 26;
constexpr uint8_t krFinish = 28;
constexpr uint8_t krError = 30;
constexpr uint8_t krDone = 31;

// Kermit sequence numbers run modulo 64: seqAdd(62, 3) gives 1.
inline uint16_t seqAdd(unsigned a, unsigned b) {
    return static_cast<uint16_t>((a + b) & 63);
}
// Counts forward from b to a, modulo 64. For seqDiff(1, 62), the unsigned subtraction wraps, and
// the mask still gives 3, because 64 divides the unsigned range.
inline unsigned seqDiff(unsigned a, unsigned b) {
    return (a - b) & 63;
}

// The record must already hold a Kermit state; the pointer is dereferenced as it is.
inline KermitState& ks(ProtocolData& p) {
    return *p.Kermit;
}

// Gives the number of check bytes for check type '1', '2' or '3'. Any other character counts as a
// one-byte check.
inline unsigned checkLen(uint8_t chkt) {
    return chkt == '2' ? 2 : chkt == '3' ? 3 : 1;
}

// Any method other than the two named here maps to '1'. chktToMethod maps the other way, so it
// sends any unknown character to bcmChecksum.
inline uint16_t methodToChkt(uint16_t m) {
    return m == bcmChecksum2 ? '2' : m == bcmCrcK ? '3' : '1';
}
inline uint16_t chktToMethod(uint8_t c) {
    return c == '2' ? bcmChecksum2 : c == '3' ? bcmCrcK : bcmChecksum;
}

// Always reserves at least one slot, so a request for 0 slots still gets kSlotSize bytes. On
// bad_alloc the swap frees even the old capacity, SlotSize is left as it was, and the result is
// false.
inline bool allocWindow(KermitState& k, uint16_t slots) {
    try {
        k.WindowBuffer.assign(static_cast<size_t>(std::max<uint16_t>(slots, 1)) * kSlotSize, 0);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(k.WindowBuffer);
        return false;
    }
    k.SlotSize = kSlotSize;
    return true;
}

// There is no bounds check: idx must be below the slot count the last allocWindow sized.
inline uint8_t* slotData(KermitState& k, unsigned idx) {
    return k.WindowBuffer.data() + static_cast<size_t>(idx) * k.SlotSize;
}

inline void clearSlots(KermitState& k) {
    for (auto& s : k.Slots) s = KermitSlot{};
}

// Returns true at once while unread bytes remain. Otherwise it empties the buffer and takes, in
// one block, as much as the port holds, up to In.size(). On false (no port, nothing waiting, a
// failed read), InPos and InLen stay 0.
inline bool refill(ProtocolData& p) {
    KermitState& k = ks(p);
    if (k.InPos < k.InLen) return true;
    k.InPos = k.InLen = 0;
    if (!p.PortHandle) return false;
    const int32_t avail = PortInUsed(p.PortHandle);
    if (avail <= 0) return false;
    const auto n = static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(avail), k.In.size()));
    if (PortGetBlock(p.PortHandle, k.In.data(), n) != 0) return false;
    k.InLen = n;
    return true;
}

// Only looks, without reading: either buffered bytes or the port's own ready flag count.
inline bool charsWaiting(ProtocolData& p) {
    KermitState& k = ks(p);
    return k.InPos < k.InLen || (p.PortHandle && PortCharReady(p.PortHandle));
}

// Buffered bytes, the port's input and KHeaderState all go back to empty or 0 together.
inline void flushInput(ProtocolData& p) {
    KermitState& k = ks(p);
    k.InPos = k.InLen = 0;
    k.KHeaderState = 0;
    if (p.PortHandle) PortFlushIn(p.PortHandle);
}

// Printable ASCII only: space through '~'. DEL (127) and all control bytes are excluded.
inline bool printable(uint8_t c) {
    return c >= 32 && c <= 126;
}

}  // namespace tvx::kermit_detail
