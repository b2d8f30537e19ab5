// B+ on the wire: the two checks, the quote table, sending packets and
// acknowledgements, the packet receiver and the acknowledgement waiter that
// both the terminal-mode exchange and the transfer machines run.
//
// Every byte read comes from the port (or a test's feed) one at a time, so
// a packet may end in any batch; the receiver keeps its place in
// PacketState, the waiter in AckState. Received data is counted against the
// 2048 bytes of slot 0: a longer packet is read to its end and refused as
// bad, never stored past the buffer.
#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/port.h"
#include "transfer/bplus.h"

namespace tvx {

// ---------------------------------------------------------------- checks

uint16_t bplusChecksum(uint8_t byte, uint16_t value) {
    // Rotates the low byte of the running sum left by one bit, adds the new byte and folds any
    // carry back in, so the result stays within 0 to 255; for example 0xFF rotated stays 0xFF,
    // plus 0x02 gives 0x101, folded to 0x02.
    unsigned v = value & 0xFF;
    v = ((v << 1) | (v >> 7)) & 0xFF;
    v += byte;
    if (v > 0xFF) v = (v & 0xFF) + 1;
    return static_cast<uint16_t>(v);
}

uint16_t bplusCrc(uint8_t byte, uint16_t value) {
    // Table-driven CRC-16 taken high byte first: the table entry picked by the running value's
    // high byte XOR the new byte, XORed with the running value shifted up eight bits; callers seed
    // it with 0xFFFF.
    return static_cast<uint16_t>(kCrc16Table[((value >> 8) ^ byte) & 0xFF] ^ (value << 8));
}

std::string bplusIdentification(uint16_t columns, uint16_t rows) {
    // The two characters after "SS" are overwritten below with rows+31 and columns+31, so a
    // 24-row, 80-column screen gives the characters 55 ('7') and 111 ('o').
    std::string id = "#IB1,SSxx,GF,PB,DT";
    // The literal holds no ",+", so the marker is appended here, before the sum is taken.
    if (id.find(",+") == std::string::npos) id += ",+";
    const size_t ss = id.find("SS");
    id[ss + 2] = static_cast<char>(rows + 31);
    id[ss + 3] = static_cast<char>(columns + 31);
    // The sum covers every character so far, row and column characters included, and is written in
    // decimal without padding, so it takes one to three digits; the host's checkIdentity tries
    // each length.
    unsigned sum = 0;
    for (unsigned char c : id) sum += c;
    id += std::to_string(sum % 256);
    id += '\r';
    return id;
}

// ---------------------------------------------------------------- quoting

void bplusClearQuotes(BPlusState& b) {
    // With the table cleared no byte is quoted until a quote set is applied again.
    b.QuoteTable.fill(0);
}

void bplusApplyQuoteSet(BPlusState& b, const uint8_t* set) {
    // Each of the 64 bits, most significant first within each of the eight bytes, marks one
    // character: bits 0 to 31 mark controls 0x00 to 0x1F, sent as DLE then 0x40 plus the code;
    // bits 32 to 63 mark 0x80 to 0x9F, sent as DLE then 0x60 plus the offset. Bit 3 (set[0] &
    // 0x10) marks 0x03 as DLE 0x43. Marks are only added, so a second set gives the union.
    for (unsigned i = 0; i < 64; ++i) {
        if (!(set[i / 8] & (0x80u >> (i % 8)))) continue;
        if (i < 32)
            b.QuoteTable[i] = static_cast<uint8_t>(0x40 + i);
        else
            b.QuoteTable[0x80 + (i - 32)] = static_cast<uint8_t>(0x60 + (i - 32));
    }
}

// ---------------------------------------------------------------- bytes

bool bplusReady(ProtocolData& p) {
    BPlusState& b = bps(p);
    // With a test feed attached the port is never consulted, even when PortHandle is set.
    if (b.Feed) return b.FeedPos < b.FeedLen;
    return p.PortHandle && PortCharReady(p.PortHandle) > 0;
}

uint8_t bplusGet(ProtocolData& p) {
    BPlusState& b = bps(p);
    // An exhausted feed yields 0; callers check bplusReady first.
    if (b.Feed) return b.FeedPos < b.FeedLen ? b.Feed[b.FeedPos++] : 0;
    uint8_t c = 0;
    PortGetChar(p.PortHandle, c);
    return c;
}

void bplusPut(ProtocolData& p, uint8_t c) {
    BPlusState& b = bps(p);
    // A sink captures every byte written, so tests see exactly what would go on the wire.
    if (b.Sink) {
        b.Sink->push_back(c);
        return;
    }
    if (p.PortHandle) PortPutChar(p.PortHandle, c);
}

namespace {

bool crcInUse(const ProtocolData& p) {
    // Only the CRC method selects the CRC; any other block-check method falls to the 8-bit
    // checksum.
    return p.BlockCheckMethod == bcmCrc16;
}

void update(ProtocolData& p, uint8_t c) {
    BPlusState& b = bps(p);
    // Folds one received byte into CheckValue with the check the record's method selects; only the
    // receiver uses it, and it seeds CheckValue first.
    b.CheckValue = crcInUse(p) ? bplusCrc(c, b.CheckValue) : bplusChecksum(c, b.CheckValue);
}

void putQuoted(ProtocolData& p, uint8_t c) {
    // A zero entry sends the byte as it is; a marked byte goes out as DLE followed by its table
    // entry.
    const uint8_t q = bps(p).QuoteTable[c];
    if (q) {
        bplusPut(p, kBpDLE);
        bplusPut(p, q);
    } else {
        bplusPut(p, c);
    }
}

// The quoted reader: false when no byte completed (a DLE waits for its
// partner, or nothing was waiting).
bool readQuoted(ProtocolData& p, uint8_t& c) {
    BPlusState& b = bps(p);
    // Quoted is cleared on every call so the receiver can tell whether its byte came after a DLE:
    // a quoted ETX is data, a plain one ends the packet.
    b.Quoted = false;
    if (!b.QuotePending) {
        if (!bplusReady(p)) return false;
        c = bplusGet(p);
        if (c != kBpDLE) return true;
    }
    // Reached after reading a DLE now or with one pending from an earlier batch; QuotePending
    // carries that DLE across calls while its partner byte has not arrived.
    b.Quoted = true;
    if (!bplusReady(p)) {
        b.QuotePending = true;
        return false;
    }
    b.QuotePending = false;
    c = bplusGet(p);
    // Undoes the quote table's mapping: the low five bits give the control, and partners from 0x60
    // up give back 0x80 to 0x9F, so 0x43 becomes 0x03 and 0x63 becomes 0x83.
    c = static_cast<uint8_t>((c & 0x1F) + (c >= 0x60 ? 0x80 : 0));
    return true;
}

int nextSlot(const BPlusState& b, int n) {
    // Sending slots run 1 to WindowSize and wrap; slot 0 is the receive buffer. With a window of 1
    // every packet uses slot 1, with 2 they alternate 1, 2, 1.
    return n >= b.WindowSize ? 1 : n + 1;
}

void armPacketTimer(ProtocolData& p, int32_t ticks) {
    const BPlusState& b = bps(p);
    // Arms the port's timer trigger only when a timer number is held, a port is open and no test
    // feed is attached.
    if (b.PacketTimer > 0 && p.PortHandle && !b.Feed)
        PortSetTimerTrigger(p.PortHandle, static_cast<uint16_t>(b.PacketTimer), ticks, true);
}

}  // namespace

// ---------------------------------------------------------------- sending

void bplusTransmitSlot(ProtocolData& p, int slot) {
    BPlusState& b = bps(p);
    const BPlusSlot& s = b.Slots[static_cast<size_t>(slot)];
    // The CRC is used only once parameters are active; before that every packet carries the
    // checksum, whatever the method says.
    const bool crc = b.ParamsActive && crcInUse(p);
    uint16_t check = crc ? 0xFFFF : 0;
    auto add = [&](uint8_t c) { check = crc ? bplusCrc(c, check) : bplusChecksum(c, check); };
    // DLE and "B" open the packet and are outside the check; the sequence digit and type are sent
    // unquoted but are covered by it.
    bplusPut(p, kBpDLE);
    bplusPut(p, 'B');
    const auto digit = static_cast<uint8_t>('0' + s.Seq);
    bplusPut(p, digit);
    add(digit);
    bplusPut(p, s.Type);
    add(s.Type);
    for (uint16_t i = 0; i < s.Len; ++i) {
        // The check runs over each byte before quoting, so the receiver, which removes quoting
        // first, computes the same value.
        add(s.Buf[i]);
        putQuoted(p, s.Buf[i]);
    }
    // ETX goes out unquoted to end the data and is covered by the check as well.
    bplusPut(p, kBpETX);
    add(kBpETX);
    // The CRC is sent high byte then low byte, each quoted like data; the checksum sends only its
    // low byte.
    if (crc) putQuoted(p, static_cast<uint8_t>(check >> 8));
    putQuoted(p, static_cast<uint8_t>(check & 0xFF));
}

void bplusSendPacket(ProtocolData& p, uint8_t type, uint16_t len) {
    BPlusState& b = bps(p);
    // Numbers run 0 to 9 and wrap, so 0 follows 9; the packet's data must already sit in the
    // buffer of slot NextSlot.
    b.SeqNum = (b.SeqNum + 1) % 10;
    BPlusSlot& s = b.Slots[static_cast<size_t>(b.NextSlot)];
    s.Seq = static_cast<uint16_t>(b.SeqNum);
    // Lengths above 2048 are cut to the buffer size.
    s.Len = std::min<uint16_t>(len, kBPlusMaxData);
    s.Type = type;
    bplusTransmitSlot(p, b.NextSlot);
    b.NextSlot = nextSlot(b, b.NextSlot);
    // The acknowledgement waiter lowers Outstanding as the host acknowledges.
    ++b.Outstanding;
}

void bplusSendFailure(ProtocolData& p, const char* codeAndText) {
    BPlusState& b = bps(p);
    // Empties the window so the failure packet lands in slot 1, where its text is copied; Aborting
    // then stops the receiver acknowledging and makes the waiter skip host packets.
    b.OldestSlot = b.NextSlot = 1;
    b.Outstanding = 0;
    b.Aborting = true;
    // The text, a code letter then a message, is cut at 2048 bytes; no terminating zero is sent.
    const size_t n = std::min<size_t>(std::strlen(codeAndText), kBPlusMaxData);
    std::memcpy(b.Slots[1].Buf.data(), codeAndText, n);
    bplusSendPacket(p, 'F', static_cast<uint16_t>(n));
}

void bplusSendAck(ProtocolData& p) {
    bplusPut(p, kBpDLE);
    // Acknowledges with SeqNum, which the receiver sets to the number of the last packet it
    // accepted.
    bplusPut(p, static_cast<uint8_t>('0' + bps(p).SeqNum));
}

void bplusSendNak(ProtocolData& p) {
    bplusPut(p, kBpNAK);
}

// ---------------------------------------------------------------- receiver

bool bplusPacketReceived(const ProtocolData& p) {
    // An "F" packet completes without stOK being set, so its type is checked as well.
    return p.ProtocolStatus == stOK || bps(p).PacketType == 'F';
}

int bplusReceivePacket(ProtocolData& p) {
    BPlusState& b = bps(p);
    // Rearms the port's timer with the handshake wait on each call, so the wait counts from the
    // latest batch of bytes.
    armPacketTimer(p, p.HandshakeWait);
    for (;;) {
        uint8_t c = 0;
        switch (b.PacketState) {
            // State 0 hunts: bytes other than DLE and ENQ between packets are dropped; ENQ leads
            // to the last acknowledgement being sent again.
            case 0:
                if (!bplusReady(p)) return kBpMore;
                c = bplusGet(p);
                if (c == kBpENQ)
                    b.PacketState = 8;
                else if (c == kBpDLE)
                    b.PacketState = 1;
                break;
            case 1:
                if (!bplusReady(p)) return kBpMore;
                c = bplusGet(p);
                // After DLE, "B" begins a packet, ENQ leads to a repeated acknowledgement, and
                // anything else returns to hunting.
                b.PacketState = c == 'B' ? 2 : c == kBpENQ ? 8 : 0;
                break;
            case 2:
                if (b.Resuming) platform::newTimer(p.Timer, 0);
                if (!bplusReady(p)) return kBpMore;
                c = bplusGet(p);
                if (c == kBpENQ) {
                    b.PacketState = 8;
                    break;
                }
                // The sequence digit is the first byte the check covers, so the check is seeded
                // here: 0xFFFF for the CRC, 0 for the checksum.
                b.CheckValue = crcInUse(p) ? 0xFFFF : 0;
                update(p, c);
                // A non-digit gives a value outside 0 to 9, which matches no number below and ends
                // in a sequence error at state 7.
                b.ReceivedSeq = c - '0';
                // Drops any DLE left pending from an abandoned packet before quoted reading
                // starts.
                b.QuotePending = false;
                b.PacketState = 3;
                break;
            case 3:
                if (!readQuoted(p, c)) return kBpMore;
                update(p, c);
                b.PacketType = c;
                // DataCount starts at 1 and stays one past the bytes stored, so a packet with 3
                // data bytes ends with DataCount 4, the value PacketLen receives.
                b.DataCount = 1;
                b.Overflow = false;
                b.PacketState = 4;
                break;
            case 4:
                if (!readQuoted(p, c)) return kBpMore;
                update(p, c);
                // Only an unquoted ETX ends the data; its value is already in the check, as the
                // sender includes ETX too.
                if (c == kBpETX && !b.Quoted) {
                    b.PacketState = 5;
                    break;
                }
                // Counted against the buffer: what does not fit is not
                // stored, and the packet is refused at its end.
                if (b.DataCount - 1 < kBPlusMaxData) {
                    b.Slots[0].Buf[static_cast<size_t>(b.DataCount - 1)] = c;
                    ++b.DataCount;
                } else {
                    b.Overflow = true;
                }
                break;
            case 5:
                if (!readQuoted(p, c)) return kBpMore;
                // For the CRC both received check bytes go through the same CRC: data followed by
                // its own CRC, high byte first, leaves a remainder of 0, which is why state 6 sets
                // ReceivedCheck to 0.
                if (crcInUse(p)) {
                    update(p, c);
                    b.PacketState = 6;
                } else {
                    // The checksum's single byte is kept and compared with the low byte of the
                    // running sum.
                    b.ReceivedCheck = c;
                    b.PacketState = 7;
                }
                break;
            case 6:
                if (!readQuoted(p, c)) return kBpMore;
                update(p, c);
                b.ReceivedCheck = 0;
                b.PacketState = 7;
                break;
            case 7: {
                // ForceStatus is raised for every verdict except the quiet drop of a packet one
                // ahead of the expected one.
                p.ForceStatus = 1;
                const uint16_t mine = crcInUse(p) ? b.CheckValue : (b.CheckValue & 0xFF);
                // A packet that overflowed is refused even with a matching check, as its tail was
                // never stored.
                if (b.Overflow || b.ReceivedCheck != mine) {
                    p.ProtocolStatus = stBlockCheckError;
                    b.PacketState = 9;
                } else if (b.PacketType == 'F') {
                    b.PacketState = 10;
                } else if (b.ReceivedSeq == b.SeqNum) {
                    p.ProtocolStatus = stDuplicateBlock;
                    b.PacketState = 8;
                } else if (b.ReceivedSeq == b.ExpectedSeq) {
                    p.ProtocolStatus = stOK;
                    b.PacketState = 10;
                } else if (b.ReceivedSeq == (b.ExpectedSeq + 1) % 10) {
                    p.ForceStatus = 0;
                    b.PacketState = 0;
                } else {
                    ReportError(p, ecSequenceError);
                    b.PacketState = 0;
                }
                break;
            }
            case 8:
                // While aborting nothing is acknowledged.
                if (!b.Aborting) bplusSendAck(p);
                b.PacketState = 0;
                break;
            case 9:
                ++p.BlockErrors;
                ++p.TotalErrors;
                // After more than 10 bad packets the receiver completes with stBlockCheckError
                // still set, which bplusPacketReceived reports as a receiver that gave up.
                if (p.BlockErrors > 10) {
                    b.PacketState = 0;
                    return kBpComplete;
                }
                // Before parameters are active every bad packet is answered with NAK; after that
                // only the first, as NakSent is not cleared here.
                if (!b.NakSent || !b.ParamsActive) bplusSendNak(p);
                b.NakSent = true;
                b.PacketState = 0;
                break;
            case 10:
                // While aborting, SeqNum is not moved to the received number.
                if (!b.Aborting) b.SeqNum = b.ReceivedSeq;
                b.Resuming = false;
                b.PacketLen = b.DataCount;
                // A sequence error reported for a packet that has arrived
                // intact since is no longer a failure of the transfer.
                if (p.ProtocolError == ecSequenceError) p.ProtocolError = 0;
                b.PacketState = 0;
                return kBpComplete;
            default:
                b.PacketState = 0;
                break;
        }
    }
}

// ---------------------------------------------------------------- waiter

namespace {

void restartReply(ProtocolData& p, int32_t ticks) {
    BPlusState& b = bps(p);
    platform::newTimer(b.ReplyTimer, ticks);
    armPacketTimer(p, ticks);
}

bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool bplusWaitAck(ProtocolData& p) {
    BPlusState& b = bps(p);
    for (;;) {
        // Any waiting byte restarts the reply timer with the handshake wait, so only silence runs
        // it out; while aborting the timer is left to expire.
        if (bplusReady(p) && !b.Aborting) restartReply(p, p.HandshakeWait);
        // An expired timer sends the waiter to state 10 unless it is already handling a time-out
        // or a NAK.
        if (platform::timerExpired(b.ReplyTimer) && b.AckState != 13 && b.AckState != 10)
            b.AckState = 10;
        uint8_t c = 0;
        switch (b.AckState) {
            case 0:
                if (!bplusReady(p)) return false;
                c = bplusGet(p);
                // Outside a packet a bare ETX counts as an error (state 12), DLE starts an
                // acknowledgement or packet, NAK asks for a resend (state 13); other bytes are
                // dropped.
                if (c == kBpETX)
                    b.AckState = 12;
                else if (c == kBpDLE)
                    b.AckState = 1;
                else if (c == kBpNAK)
                    b.AckState = 13;
                break;
            case 1:
                if (!bplusReady(p)) return false;
                c = bplusGet(p);
                b.AckDigit = c;
                // After DLE: NAK is handled like a bare NAK, a digit is an acknowledgement, ";"
                // asks us to wait, "B" is a packet from the host, which is skipped while aborting.
                if (c == kBpNAK) {
                    b.AckState = 13;
                } else if (isDigit(c)) {
                    b.AckState = 2;
                } else if (c == ';') {
                    p.ProtocolStatus = stBPlusWait;
                    p.ForceStatus = 1;
                    b.AckState = 0;
                } else if (c == 'B') {
                    b.AckState = b.Aborting ? 5 : 3;
                } else {
                    b.AckState = 0;
                }
                break;
            case 2: {
                const int d = b.AckDigit - '0';
                b.AckState = 0;
                // An acknowledgement with nothing in flight is ignored.
                if (b.Outstanding <= 0) break;  // nothing to acknowledge
                const BPlusSlot& oldest = b.Slots[static_cast<size_t>(b.OldestSlot)];
                const int after = nextSlot(b, b.OldestSlot);
                // The digit matches the oldest packet: it leaves the window, its length becomes
                // LastBlockSize and the wait ends; each acknowledgement also lowers ResendScore by
                // one.
                if (d == oldest.Seq) {
                    p.LastBlockSize = oldest.Len;
                    b.OldestSlot = after;
                    --b.Outstanding;
                    if (b.ResendScore > 0) --b.ResendScore;
                    return true;
                }
                if (b.Outstanding == 2 && d == b.Slots[static_cast<size_t>(after)].Seq) {
                    // The acknowledgement of the older packet was lost; this
                    // one covers both.
                    p.LastBlockSize =
                        static_cast<uint16_t>(oldest.Len + b.Slots[static_cast<size_t>(after)].Len);
                    b.Outstanding -= 2;
                    b.OldestSlot = nextSlot(b, after);
                    if (b.ResendScore > 0) --b.ResendScore;
                    return true;
                }
                // The number just before the oldest one acknowledges a packet already done; after
                // a double ENQ it means the host lacks our outstanding packets, which state 18
                // sends again. With oldest number 5, an acknowledgement "4" after a double ENQ
                // resends, while "7" is handled as a time-out.
                if ((d + 1) % 10 == oldest.Seq)
                    b.AckState = b.ResendRequested ? 18 : 0;
                else
                    b.AckState = b.Aborting ? 0 : 10;
                b.ResendRequested = false;
                break;
            }
            case 3:
                // DLE "B" is already read, so the receiver is entered at its sequence digit state.
                p.BlockErrors = 0;
                b.PacketState = 2;
                b.AckState = 4;
                break;
            case 4: {
                // Without bytes, the host's packet is abandoned once the reply timer runs out.
                if (!bplusReady(p)) {
                    if (platform::timerExpired(b.ReplyTimer)) b.AckState = 0;
                    return false;
                }
                // A bad packet completes without stOK: the waiter returns to state 0 and waits on;
                // a good one ends the wait.
                if (bplusReceivePacket(p) == kBpMore) return false;
                b.AckState = 0;
                if (!bplusPacketReceived(p)) break;
                p.BlockErrors = 0;
                if (b.PacketType == 'F') {
                    // The host gives up: acknowledged, and the wait ends
                    // with the transfer cancelled.
                    bplusSendAck(p);
                    p.ProtocolStatus = stCancelRequested;
                    p.ForceStatus = 1;
                    if (p.ProtocolError == 0) p.ProtocolError = ecCancelRequested;
                }
                return true;
            }
            case 5:  // skipping a packet of the host while aborting: to its ETX
                if (!bplusReady(p)) return false;
                c = bplusGet(p);
                // Each DLE is taken together with the byte after it, so a quoted ETX in the data
                // does not end the skip.
                if (c == kBpDLE) {
                    b.AckState = 6;
                } else if (c == kBpETX) {
                    // After ETX one check byte is skipped, or two when the CRC is active.
                    b.SkipChecks = crcInUse(p) && b.ParamsActive ? 2 : 1;
                    b.AckState = 7;
                }
                break;
            case 6:
                if (!bplusReady(p)) return false;
                bplusGet(p);
                b.AckState = 5;
                break;
            case 7:
                if (!bplusReady(p)) return false;
                c = bplusGet(p);
                // A quoted check byte takes two bytes on the wire, DLE and its partner, and counts
                // as one.
                if (c == kBpDLE) {
                    b.AckState = 8;
                    break;
                }
                if (--b.SkipChecks == 0) b.AckState = 0;
                break;
            case 8:
                if (!bplusReady(p)) return false;
                bplusGet(p);
                b.AckState = --b.SkipChecks == 0 ? 0 : 7;
                break;
            case 10:
                // The time-out is reported, the timer restarted, and the time-out handled like a
                // NAK: a double ENQ asks the host for its last acknowledgement.
                ReportError(p, ecTimeout);
                p.ForceStatus = 1;
                restartReply(p, p.HandshakeWait);
                b.AckState = 13;
                break;
            case 12:
                // A stray ETX counts as a block error; past 10 errors, or while aborting, the wait
                // ends, otherwise a NAK is sent.
                ++p.BlockErrors;
                ++p.TotalErrors;
                if (p.BlockErrors > 10 || b.Aborting) {
                    b.AckState = 0;
                    return true;
                }
                bplusSendNak(p);
                b.AckState = 0;
                break;
            case 13:
                ++p.BlockErrors;
                ++p.TotalErrors;
                // Past 10 errors, or at once while aborting, the wait ends with ecTooManyErrors
                // reported.
                if (p.BlockErrors > 10 || b.Aborting) {
                    ReportError(p, ecTooManyErrors);
                    b.AckState = 0;
                    return true;
                }
                // A double ENQ asks the host to repeat its acknowledgement; ResendRequested lets
                // an acknowledgement of the packet before the oldest trigger a resend in state 2.
                bplusPut(p, kBpENQ);
                bplusPut(p, kBpENQ);
                b.ResendRequested = true;
                b.AckState = 14;
                break;
            // States 14 to 17 read the host's answer to the double ENQ as two acknowledgements:
            // the first digit is dropped and the second decides in state 2; a "B" instead is a
            // packet from the host.
            case 14:
                if (!bplusReady(p)) return false;
                if (bplusGet(p) == kBpDLE) b.AckState = 15;
                break;
            case 15:
            case 17:
                if (!bplusReady(p)) return false;
                c = bplusGet(p);
                if (isDigit(c)) {
                    if (b.AckState == 15) {
                        b.AckState = 16;
                    } else {
                        b.AckDigit = c;
                        b.AckState = 2;
                    }
                } else if (c == 'B') {
                    b.AckState = b.Aborting ? 5 : 3;
                }
                break;
            case 16:
                if (!bplusReady(p)) return false;
                if (bplusGet(p) == kBpDLE) b.AckState = 17;
                break;
            case 18: {
                // ResendScore rises by 3 per resend and falls by 1 per acknowledgement; four
                // resends with no acknowledgement between them reach 12 and drop the window to one
                // packet.
                b.ResendScore += 3;
                if (b.ResendScore >= 12) b.WindowSize = 1;
                int slot = b.OldestSlot;
                for (int i = 0; i < b.Outstanding; ++i) {
                    bplusTransmitSlot(p, slot);
                    // Resends every outstanding packet from the oldest, stepping through slots 1
                    // and 2.
                    slot = slot >= 2 ? 1 : slot + 1;
                }
                b.ResendRequested = false;
                b.AckState = 0;
                break;
            }
            default:
                b.AckState = 0;
                break;
        }
    }
}

}  // namespace tvx
