// The B+ host against a scripted terminal: a link with a clock of its own
// (a wait for a reply takes no real time) and a small terminal that answers
// each frame the host writes as the protocol asks, with faults on request.
// The terminal here decodes and encodes packets with its own code, so the
// host's framing, quoting and checks are held against a second reading.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transfer/bplus_host.h"
#include "transfer_fixture.h"

using namespace tvx;
using tvx::test::randomData;
using tvx::test::readFile;
using tvx::test::TempDir;
using tvx::test::writeFile;

namespace {

// Frame bytes the host and the terminal exchange: ETX ends a packet's data, ENQ asks for the other
// side's state, DLE opens a packet, an acknowledgement or a quoted byte, NAK reports a bad packet,
// and ESC is followed by 'I' to ask for identification.
constexpr char ETX = 0x03, ENQ = 0x05, DLE = 0x10, NAK = 0x15, ESC = 0x1B;
// Quoting masks: 64 bits, most significant bit first in each byte, one for each control character
// 0x00 to 0x1F and then 0x80 to 0x9F. A set bit means that byte travels quoted; kEverythingSet
// quotes all 64.
const std::string kDefaultSet("\x14\x00\xD4\x00\x00\x00\x00\x00", 8);
const std::string kEverythingSet(8, '\xFF');

// CRC-16 with polynomial 0x1021, most significant bit first, starting at 0xFFFF by default. The
// KnownValues test pins it to 0x29B1 for "123456789". A second start value lets the resume test
// carry on from a given state.
uint16_t crcOf(const std::string& s, uint16_t crc = 0xFFFF) {
    for (unsigned char c : s) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

// Checksum: rotate the 8-bit sum left by one, add the byte, and fold any carry out of bit 7 back
// in as +1. For example, 0x80 rotates to 0x01, and adding 0xFF gives 0x100, which folds to 0x01.
uint8_t sumOf(const std::string& s, unsigned sum = 0) {
    for (unsigned char c : s) {
        sum = ((sum << 1) | (sum >> 7)) & 0xFF;
        sum += c;
        if (sum > 255) sum = (sum & 0xFF) + 1;
    }
    return static_cast<uint8_t>(sum);
}

// Maps 0x00..0x1F to bits 0..31 and 0x80..0x9F to bits 32..63. Every other byte gets -1 and is
// never quoted. For example, 0x85 is bit 37, so it reads byte 4 of the set with mask 0x04.
bool inSet(const std::string& set, unsigned char c) {
    int k = c < 0x20 ? c : (c >= 0x80 && c < 0xA0) ? 32 + (c - 0x80) : -1;
    return k >= 0 && (static_cast<unsigned char>(set[k / 8]) & (0x80 >> (k % 8)));
}

// A quoted byte becomes DLE plus a printable byte: 0x40+c for low controls (0x10 gives 'P') and
// 0x60+(c-0x80) for high ones (0x93 gives 's'). Term::onBytes reverses this by masking with 0x1F
// and adding 0x80 when the byte is at least 0x60.
std::string quoted(unsigned char c, const std::string& set) {
    if (!inSet(set, c)) return std::string(1, static_cast<char>(c));
    return std::string{DLE, static_cast<char>(c < 0x20 ? 0x40 + c : 0x60 + (c - 0x80))};
}

// A packet as a terminal sends it.
std::string packet(int seq, char type, const std::string& data, bool crc,
                   const std::string& set = kDefaultSet) {
    // The check covers the sequence digit, the type, the unquoted data and ETX. On the wire the
    // data and the check bytes are quoted, but ETX and the header are not.
    const std::string covered = std::string(1, static_cast<char>('0' + seq)) + type + data + ETX;
    std::string out{DLE, 'B', static_cast<char>('0' + seq), type};
    for (unsigned char c : data) out += quoted(c, set);
    out += ETX;
    // CRC mode sends the high byte first. Checksum mode sends one byte. Either way the check bytes
    // are quoted with the same set as the data.
    if (crc) {
        const uint16_t v = crcOf(covered);
        out += quoted(v >> 8, set) + quoted(v & 0xFF, set);
    } else {
        out += quoted(sumOf(covered), set);
    }
    return out;
}

// One parsed unit of host output. Only Packet frames fill seq, type, data and checkOk, apart from
// the digit of an Ack. The other kinds carry checkOk true.
struct Frame {
    enum Kind { Enq, EscI, Ack, Nak, Packet } kind;
    int seq = 0;
    char type = 0;
    std::string data;
    bool checkOk = false;
    std::string raw;  // the bytes of the frame as written
};

// The host's side of the line: bytes it reads, a clock, and a callback for
// each write.
class ScriptLink : public BPlusLink {
  public:
    // A virtual clock. It moves only in read when no input is left and in pause, so time-outs cost
    // no real time.
    int64_t nowMs() override { return now_; }
    long read(uint8_t* buf, size_t cap, int64_t deadline) override {
        // When nothing is queued, onIdle gets one chance to feed bytes, and only while the
        // deadline lies ahead. If still nothing is queued, the clock jumps to the deadline and 0
        // reports a time-out.
        if (in_.empty()) {
            if (onIdle && now_ < deadline) onIdle();
            if (in_.empty()) {
                now_ = std::max(now_, deadline);
                return 0;
            }
        }
        // Returns up to cap queued bytes at once, without moving the clock.
        const size_t n = std::min(cap, in_.size());
        for (size_t i = 0; i < n; ++i) {
            buf[i] = static_cast<uint8_t>(in_.front());
            in_.pop_front();
        }
        return static_cast<long>(n);
    }
    // Every host write is kept in written for the byte searches the tests make. It is then passed
    // to onWrite, which Term uses to answer synchronously. The answer is queued in in_ before the
    // host's next read.
    bool write(const uint8_t* data, size_t n) override {
        written += std::string(reinterpret_cast<const char*>(data), n);
        if (onWrite) onWrite(std::string(reinterpret_cast<const char*>(data), n));
        return true;
    }
    // Records each requested pause as (start, end) so the stall test can check its length. The
    // clock then moves to the end without sleeping.
    void pause(int64_t until) override {
        pauses.push_back({now_, until});
        now_ = std::max(now_, until);
    }
    void feed(const std::string& s) { in_.insert(in_.end(), s.begin(), s.end()); }

    // Tests wrap this hook to intercept or replace specific host writes. They capture the Term's
    // version as inner to pass the rest on.
    std::function<void(const std::string&)> onWrite;
    std::function<void()> onIdle;
    std::string written;
    std::vector<std::pair<int64_t, int64_t>> pauses;
    // Starts above zero, so a deadline of zero or one already in the past is handled as a plain
    // time-out.
    int64_t now_ = 1000;

  private:
    // Bytes waiting for the host, consumed front first by read and filled by feed.
    std::deque<char> in_;
};

// A terminal that follows the protocol, with knobs for what the tests need.
class Term {
  public:
    // Installing onWrite here means every byte the host writes is parsed and answered by this
    // terminal. A test that replaces link.onWrite afterwards must call the saved hook to keep the
    // terminal in the conversation.
    explicit Term(ScriptLink& link) : link_(link) {
        link_.onWrite = [this](const std::string& s) { onBytes(s); };
        // The terminal's "+" data: six bytes, the default quoting set, then three more bytes.
        // Tests overwrite byte 2 to choose the block-size code the host must agree to.
        params = std::string("\x01\x02\x10\x01\x01\x00", 6) + kDefaultSet +
                 std::string("\x01\x00\x01", 3);
    }

    // Knobs.
    bool answerEnq = true;
    std::string identity = "#IB1,SS8o,GF,PB,DT,+234";
    std::string params;  // this terminal's "+" data
    // Bytes the terminal sends when the host asks for an upload, cut into uploadBlock pieces.
    std::string uploadData;
    size_t uploadBlock = 1024;
    // Called for the download request; returns the bytes to send back (empty:
    // the acknowledgement).
    std::function<std::string(Term&, const Frame&)> onRequest;
    // Called for each good packet in sequence: false leaves it unanswered
    // (an acknowledgement lost on the line).
    std::function<bool(const Frame&)> answer;
    // Called for each data packet of an upload before it goes out: true sends
    // it with a broken check.
    std::function<bool(int)> corruptUpload;
    // Set by an answer hook to make the current N packet's data be discarded. It is cleared after
    // every accepted packet.
    bool dropData = false;  // set by answer: the packet counts as bad

    // What it saw.
    std::vector<Frame> frames;
    // Data of accepted N packets in order. A "T f" packet from the host clears it, and the resume
    // hook seeds it with the bytes the terminal claims to have.
    std::string received;
    std::string hostParams;
    // True only once the host's "+" asked for CRC and the host acknowledged the terminal's "+". An
    // ENQ outside a job resets it.
    bool crc = false;
    bool quoteAll = false;  // the host asked for every control character quoted
    // The number of the last packet accepted or sent, 0..9. pkt advances it before numbering, so
    // after 9 the next packet is 0.
    int seq = 0;
    int naks = 0, duplicates = 0, badChecks = 0, enqs = 0;
    std::string infoSize;
    bool complete = false;

    // Quoting the terminal uses for its own packets: everything once the host asked for it,
    // otherwise the default set.
    std::string set() const { return quoteAll ? kEverythingSet : kDefaultSet; }
    std::string pkt(char type, const std::string& data) {
        seq = (seq + 1) % 10;
        return packet(seq, type, data, crc, set());
    }
    // An acknowledgement is DLE followed by the packet's digit.
    std::string ack(int n) const { return std::string{DLE, static_cast<char>('0' + n)}; }

  private:
    // Parses everything accumulated in buf_, then empties it. Each host write is expected to hold
    // whole frames, because a packet cut short makes buf_.at throw and a trailing lone DLE is
    // reported as stray.
    void onBytes(const std::string& s) {
        buf_ += s;
        size_t i = 0;
        while (i < buf_.size()) {
            const size_t start = i;
            const unsigned char c = static_cast<unsigned char>(buf_[i]);
            // ENQ and NAK are single bytes. ESC must be followed by 'I' in the same buffer to
            // count as a frame.
            if (c == static_cast<unsigned char>(ENQ)) {
                ++i;
                handle({Frame::Enq, 0, 0, "", true, buf_.substr(start, 1)});
                continue;
            }
            if (c == static_cast<unsigned char>(NAK)) {
                ++i;
                handle({Frame::Nak, 0, 0, "", true, buf_.substr(start, 1)});
                continue;
            }
            if (c == static_cast<unsigned char>(ESC) && i + 1 < buf_.size() && buf_[i + 1] == 'I') {
                i += 2;
                handle({Frame::EscI, 0, 0, "", true, buf_.substr(start, 2)});
                continue;
            }
            // Anything other than DLE with a following byte is not a frame start. It is reported
            // and skipped one byte at a time, so parsing resumes at the next byte.
            if (c != static_cast<unsigned char>(DLE) || i + 1 >= buf_.size()) {
                ADD_FAILURE() << "stray byte " << int(c) << " from the host";
                ++i;
                continue;
            }
            const char k = buf_[i + 1];
            // DLE plus a digit is an acknowledgement. Any other byte after DLE must be 'B', the
            // start of a packet.
            if (k >= '0' && k <= '9') {
                i += 2;
                handle({Frame::Ack, k - '0', 0, "", true, buf_.substr(start, 2)});
                continue;
            }
            ASSERT_EQ(k, 'B');
            // A whole packet arrives in one write.
            Frame f{Frame::Packet, buf_[i + 2] - '0', buf_[i + 3], "", false, ""};
            i += 4;
            // Reads one logical byte, undoing DLE quoting, and says whether it was quoted. A
            // quoted 0x03 is data and does not end the packet.
            auto next = [&]() -> std::pair<unsigned char, bool> {
                unsigned char b = static_cast<unsigned char>(buf_.at(i++));
                if (b != static_cast<unsigned char>(DLE)) return {b, false};
                b = static_cast<unsigned char>(buf_.at(i++));
                return {static_cast<unsigned char>((b & 0x1F) + (b >= 0x60 ? 0x80 : 0)), true};
            };
            for (;;) {
                auto [b, q] = next();
                if (!q && b == static_cast<unsigned char>(ETX)) break;
                // With the everything set, no control character travels bare.
                if (quoteAll && paramsActive_ && !q && inSet(kEverythingSet, b))
                    ADD_FAILURE() << "unquoted control character " << int(b);
                f.data.push_back(static_cast<char>(b));
            }
            const std::string covered =
                std::string(1, static_cast<char>('0' + f.seq)) + f.type + f.data + ETX;
            // Before the "+" exchange completes, the terminal expects a one-byte checksum even if
            // CRC is being negotiated.
            if (crc && paramsActive_) {
                const unsigned hi = next().first, lo = next().first;
                f.checkOk = ((hi << 8) | lo) == crcOf(covered);
            } else {
                f.checkOk = next().first == sumOf(covered);
            }
            // raw keeps the exact wire bytes of the packet, quoting included.
            f.raw = buf_.substr(start, i - start);
            handle(f);
        }
        buf_.clear();
    }

    // Every frame is recorded first, so tests can inspect the full sequence even for frames the
    // terminal ignores.
    void handle(const Frame& f) {
        frames.push_back(f);
        switch (f.kind) {
            case Frame::Enq:
                ++enqs;
                if (!answerEnq) return;
                // Outside a transfer an ENQ begins a conversation; within
                // one it asks for our last acknowledgement.
                if (!inJob_) {
                    // A new conversation starts with numbering, check type and quoting back at
                    // their defaults. The feed answers with the "++" reply and acknowledgement 0
                    // that the host expects before ESC I.
                    seq = 0;
                    crc = false;
                    paramsActive_ = false;
                    quoteAll = false;
                    link_.feed(std::string{DLE, '+', '+', DLE, '0'});
                } else {
                    // During a job, an ENQ is answered by repeating the acknowledgement of the
                    // last accepted number, which lets the host recover from a lost
                    // acknowledgement.
                    link_.feed(ack(seq));
                }
                return;
            case Frame::EscI: {
                unsigned sum = 0;
                // The sum is the plain byte sum of the identity text. The ProbeFailures test sends
                // a different trailing number to make this check fail.
                for (unsigned char c : identity) sum += c;
                link_.feed(identity + std::to_string(sum % 256) + "\r");
                return;
            }
            case Frame::Nak:
                ++naks;
                // Our upload packet was bad: send the unanswered one again.
                if (!pending_.empty()) link_.feed(pending_);
                return;
            case Frame::Ack:
                // The host's acknowledgement of the terminal's "+" switches in the negotiated
                // settings. Byte 3 of the host's data selects CRC, and bytes 6..13 equal to all
                // 0xFF select full quoting.
                if (waitingParamsAck_ && f.seq == seq) {
                    waitingParamsAck_ = false;
                    paramsActive_ = true;
                    crc = hostParams.size() > 3 && hostParams[3] != 0;
                    quoteAll = hostParams.size() >= 14 && hostParams.substr(6, 8) == kEverythingSet;
                    return;
                }
                // During an upload, an acknowledgement of the last packet sent releases the next
                // one. This makes the upload strictly one packet in flight.
                if (uploading_ && f.seq == seq) {
                    pending_.clear();
                    sendNextUpload();
                }
                return;
            case Frame::Packet:
                break;
        }
        // A bad check is answered with NAK, and the packet is neither counted in sequence nor
        // stored.
        if (!f.checkOk) {
            ++badChecks;
            link_.feed(std::string(1, NAK));
            return;
        }
        // A repeat of the last accepted number is acknowledged again but not stored again. This is
        // what makes the lost-acknowledgement retransmissions harmless.
        if (f.seq == seq && f.type != '+') {
            ++duplicates;
            link_.feed(ack(seq));
            return;
        }
        // Packets numbered neither the last nor the next are ignored without any answer.
        if (f.seq != (seq + 1) % 10) return;
        seq = f.seq;
        // Without an answer hook every packet is answered. A hook returning false leaves it
        // unanswered, as if the acknowledgement were lost, but the sequence number has already
        // advanced.
        const bool reply = !answer || answer(f);
        if (f.type == '+') {
            hostParams = f.data;
            waitingParamsAck_ = true;
            // The terminal answers the host's "+" with its own "+" packet, which also serves as
            // the acknowledgement. It then waits for the host to acknowledge that packet before
            // using the new settings.
            if (reply) link_.feed(pkt('+', params));
            return;
        }
        if (f.type == 'T' && !f.data.empty() && f.data[0] == 'D') {
            // The request reply is either plain acknowledgement or a packet built by the test.
            // r[3] is that packet's type byte, so a failure packet ends the job at once.
            const std::string r = onRequest ? onRequest(*this, f) : "";
            inJob_ = r.empty() || r[3] != 'F';
            if (reply) link_.feed(r.empty() ? ack(seq) : r);
            return;
        }
        if (f.type == 'T' && !f.data.empty() && f.data[0] == 'U') {
            // An upload request gets no separate acknowledgement. The first data packet, numbered
            // next, follows immediately.
            inJob_ = true;
            uploading_ = true;
            upOfs_ = 0;
            upSent_ = 0;
            sendNextUpload();
            return;
        }
        // "T I" carries the file size as text after three leading characters. "T f" tells the
        // terminal to discard its partial copy and take the file from the start.
        if (f.type == 'T' && !f.data.empty() && f.data[0] == 'I') infoSize = f.data.substr(3);
        if (f.type == 'T' && !f.data.empty() && f.data[0] == 'f') received.clear();
        if (f.type == 'T' && f.data == "C") complete = true, inJob_ = false;
        if (f.type == 'F') inJob_ = false;
        if (f.type == 'N' && !dropData) received += f.data;
        dropData = false;
        if (reply) link_.feed(ack(seq));
    }

    // Called after each acknowledgement. Once the closing "T C" has been acknowledged, the upload
    // is marked complete and nothing more is sent.
    void sendNextUpload() {
        if (upDone_) {
            uploading_ = false;
            inJob_ = false;
            complete = true;
            return;
        }
        std::string p;
        // upSent_ == 0 forces one data packet even for empty upload data. So a 0-byte upload still
        // sends a single empty N packet before "T C".
        if (upOfs_ < uploadData.size() || upSent_ == 0) {
            const std::string chunk = uploadData.substr(upOfs_, uploadBlock);
            upOfs_ += chunk.size();
            ++upSent_;
            p = pkt('N', chunk);
            if (corruptUpload && corruptUpload(upSent_)) {
                std::string bad = p;
                // Only the wire copy is damaged: the last check byte's low bit is flipped, and its
                // 0x02 bit as well when that leaves a byte below 0x20. pending_ keeps the good
                // copy for the resend after NAK.
                bad[bad.size() - 1] ^= 0x01;  // a check byte flipped
                if (static_cast<unsigned char>(bad.back()) < 0x20) bad.back() ^= 0x02;
                pending_ = p;
                link_.feed(bad);
                return;
            }
        } else {
            p = pkt('T', "C");
            upDone_ = true;
        }
        pending_ = p;
        link_.feed(p);
    }

    ScriptLink& link_;
    std::string buf_;
    // True between a download or upload request and its end. It decides whether an ENQ starts a
    // new conversation or asks for the last acknowledgement.
    bool inJob_ = false;
    bool waitingParamsAck_ = false;
    bool paramsActive_ = false;
    bool uploading_ = false;
    bool upDone_ = false;
    size_t upOfs_ = 0;
    int upSent_ = 0;
    std::string pending_;
};

// The reply time-out only matters against ScriptLink's virtual clock, so 2000 ms of waiting costs
// no real time.
BPlusHostOptions options(const TempDir& dir) {
    BPlusHostOptions o;
    o.serveDir = dir.path();
    o.replyTimeoutMs = 2000;
    return o;
}

BPlusHostJob download(const std::string& name) {
    BPlusHostJob j;
    j.localName = name;
    return j;
}

BPlusHostJob upload(const std::string& name) {
    BPlusHostJob j;
    j.upload = true;
    j.localName = name;
    return j;
}

// Compares two byte strings without printing them.
testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
    // Large binary buffers are compared here so that a failure reports only the two sizes and the
    // first differing index, not the data.
    if (a == b) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}

// All packet frames of one type that the host sent, in order, whatever their check result.
std::vector<Frame> packetsOf(const Term& t, char type) {
    std::vector<Frame> out;
    for (const Frame& f : t.frames)
        if (f.kind == Frame::Packet && f.type == type) out.push_back(f);
    return out;
}

}  // namespace

// Trace of the checksum over '1','T','C',ETX: 0x31, then rotate to 0x62 and add 0x54 giving 0xB6,
// then rotate to 0x6D and add 0x43 giving 0xB0, then rotate to 0x61 and add 0x03 giving 0x64.
TEST(BPlusHostChecks, KnownValues) {
    // Sequence "1", type "T", data "C", ETX.
    const std::string covered = std::string("1TC") + ETX;
    uint8_t sum = 0;
    uint16_t crc = 0xFFFF;
    for (unsigned char c : covered) {
        sum = bplusChecksumUpdate(sum, c);
        crc = bplusCrcUpdate(crc, c);
    }
    EXPECT_EQ(sum, 0x64);
    EXPECT_EQ(crc, 0x346F);
    crc = 0xFFFF;
    for (unsigned char c : std::string("123456789")) crc = bplusCrcUpdate(crc, c);
    EXPECT_EQ(crc, 0x29B1);
    // The checksum's carry re-enters at the bottom.
    EXPECT_EQ(bplusChecksumUpdate(0x80, 0xFF), 0x01);
}

// Accepted names are relative paths whose parts are plain names. Absolute paths, "..", empty
// parts, backslashes, a trailing slash, "." and embedded newlines are all refused.
TEST(BPlusHostNames, OnlyNamesInsideTheFolder) {
    const std::map<std::string, bool> cases = {
        {"report.txt", true},   {"sub/report.txt", true}, {"", false},
        {"/etc/passwd", false}, {"../x", false},          {"a/../../x", false},
        {"a//b", false},        {"a\\..\\b", false},      {"dir/", false},
        {".", false},           {"a\nb", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(bplusHostNameIsSafe(name), ok) << name;
}

TEST(BPlusHost, ProbesAndNegotiates) {
    struct Case {
        bool hostCrc;
        int hostWindow;
        uint8_t hostCode;
        uint8_t termCode;
        bool wantCrc;
        int wantWindow;
        size_t wantBlock;
    };
    // The block length follows the smaller of the two codes at 128 bytes per unit: min(16, 8) = 8
    // gives 1024, and min(4, 16) = 4 gives 512. A code of 0 counts as 4 on either side. CRC is
    // used only when the host asks for it.
    const Case cases[] = {
        {true, 2, 16, 16, true, 2, 2048},
        {false, 1, 16, 8, false, 1, 1024},
        {true, 2, 4, 16, true, 2, 512},
        {true, 2, 16, 0, true, 2, 512},  // a code of 0 counts as 4
        {true, 2, 0, 16, true, 2, 512},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ScriptLink link;
        Term term(link);
        // Byte 2 of the terminal's "+" data is its block-size code.
        term.params[2] = static_cast<char>(c.termCode);
        BPlusHostOptions o = options(dir);
        o.crc = c.hostCrc;
        o.window = c.hostWindow;
        o.blockCode = c.hostCode;
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.crc, c.wantCrc);
        EXPECT_EQ(r.window, c.wantWindow);
        EXPECT_EQ(r.blockLen, c.wantBlock);
        EXPECT_EQ(r.rows, 25);
        EXPECT_EQ(r.columns, 80);
        // ENQ first, then ESC I, then the "+" packet (numbered 1) with the
        // host's 17 parameter bytes, and the acknowledgement of ours (2).
        ASSERT_GE(term.frames.size(), 4u);
        EXPECT_EQ(term.frames[0].kind, Frame::Enq);
        EXPECT_EQ(term.frames[1].kind, Frame::EscI);
        const Frame& plus = term.frames[2];
        EXPECT_EQ(plus.type, '+');
        EXPECT_EQ(plus.seq, 1);
        EXPECT_TRUE(plus.checkOk);
        std::string want(6, '\0');
        // A window of two is sent as 1 in byte 0 and a window of one as 0. Bytes 1 to 3 are 1, the
        // block code and the CRC flag, then the default set and three trailing bytes, 17 in all.
        want[0] = c.hostWindow == 2 ? 1 : 0;
        want[1] = 1;
        want[2] = static_cast<char>(c.hostCode);
        want[3] = c.hostCrc ? 1 : 0;
        want += kDefaultSet + std::string("\x01\x00\x00", 3);
        EXPECT_EQ(plus.data, want);
        EXPECT_EQ(term.frames[3].kind, Frame::Ack);
        // The host acknowledges the terminal's "+", which was numbered 2.
        EXPECT_EQ(term.frames[3].seq, 2);
    }
}

TEST(BPlusHost, ProbeFailures) {
    {
        // No answer to ENQ: three tries, then a clear error.
        TempDir dir;
        ScriptLink link;
        Term term(link);
        // With no answer, each ENQ read times out on the virtual clock at once. The host gives up
        // after three ENQs.
        term.answerEnq = false;
        BPlusHost host(link, options(dir));
        const BPlusHostResult r = host.run();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "no B+ answer to ENQ");
        EXPECT_EQ(term.enqs, 3);
    }
    {
        // An identification whose sum is wrong.
        TempDir dir;
        ScriptLink link;
        Term term(link);
        link.onWrite = [&, inner = link.onWrite](const std::string& s) {
            if (s == std::string{ESC, 'I'})
                link.feed("#IB1,SS8o,GF,PB,DT,+235\r");
            else
                inner(s);
        };
        BPlusHost host(link, options(dir));
        const BPlusHostResult r = host.run();
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("bad answer to ESC I"), std::string::npos) << r.error;
    }
}

TEST(BPlusHost, DownloadsFilesWhole) {
    struct Case {
        size_t size;
        bool crc;
        bool everything;
        int window;
    };
    // Sizes sit on both sides of the 1024-byte block (1023, 1024, 1025) and include an empty file.
    // Each size is paired with both check types, both quoting sets and both windows.
    const Case cases[] = {
        {0, true, false, 2},      {1, false, false, 1},   {1023, true, true, 2},
        {1024, false, true, 1},   {1025, true, false, 2}, {23000, true, true, 2},
        {23000, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.crc ? " crc" : " sum")
                                        << (c.everything ? " all" : "") << " window " << c.window);
        TempDir dir;
        // Every byte value, so that each control character is met quoted.
        std::string data = randomData(c.size, static_cast<unsigned>(c.size));
        // The first 256 bytes are overwritten with 0..255 in order, so every control character
        // appears in the data.
        for (size_t i = 0; i < std::min<size_t>(256, data.size()); ++i)
            data[i] = static_cast<char>(i);
        writeFile(dir.file("f.bin"), data);
        ScriptLink link;
        Term term(link);
        // Code 8 gives 1024-byte blocks. The check at the end of the case bounds every N packet to
        // that size.
        term.params[2] = 8;  // 1024-byte blocks
        BPlusHostOptions o = options(dir);
        o.crc = c.crc;
        o.quoteEverything = c.everything;
        o.window = c.window;
        o.jobs = {download("f.bin")};
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_TRUE(r.ok) << r.error << " / " << (r.jobs.empty() ? "" : r.jobs[0].error);
        EXPECT_TRUE(sameBytes(term.received, data));
        EXPECT_TRUE(term.complete);
        // The host announces the size in decimal in a "T I" packet before the data.
        EXPECT_EQ(term.infoSize, std::to_string(c.size));
        EXPECT_EQ(r.jobs[0].bytes, c.size);
        EXPECT_EQ(r.jobs[0].retransmissions, 0);
        EXPECT_EQ(term.badChecks, 0);
        const auto request = packetsOf(term, 'T').at(0);
        // A download request is "D", then "B", then the name, with no padding.
        EXPECT_EQ(request.data, "DBf.bin");
        for (const Frame& n : packetsOf(term, 'N')) EXPECT_LE(n.data.size(), 1024u);
        // With the default set, DLE goes out as DLE "P".
        if (!c.everything && c.size > 0x10) {
            EXPECT_NE(link.written.find("\x10\x50"), std::string::npos);
        }
        // With everything, 93 goes out as DLE "s".
        if (c.everything && c.size > 0x93) {
            EXPECT_NE(link.written.find("\x10s"), std::string::npos);
        }
    }
}

TEST(BPlusHost, SequenceDigitsWrapAfterNine) {
    TempDir dir;
    // Fifteen 512-byte blocks with the first data packet numbered 5 trace as 5..9 then 0..9, which
    // is exactly 15 digits. The closing "T" packet then gets the digit after the last data
    // packet's 9, which is 0.
    writeFile(dir.file("f.bin"), randomData(15 * 512, 3));
    ScriptLink link;
    Term term(link);
    term.params[2] = 4;
    BPlusHostOptions o = options(dir);
    o.jobs = {download("f.bin")};
    BPlusHost host(link, o);
    ASSERT_TRUE(host.run().ok);
    // "+" 1, the terminal's "+" 2, the request 3, the size 4, data from 5 on.
    std::string digits;
    for (const Frame& f : packetsOf(term, 'N')) digits += static_cast<char>('0' + f.seq);
    EXPECT_EQ(digits, "567890123456789");
    EXPECT_EQ(packetsOf(term, 'T').back().seq, 0);
}

TEST(BPlusHost, WindowOfTwoSendsAheadOfTheAcknowledgement) {
    for (int window : {1, 2}) {
        TempDir dir;
        writeFile(dir.file("f.bin"), randomData(4096, 4));
        ScriptLink link;
        Term term(link);
        // The acknowledgement of the first data packet (5) is held back until
        // the host has nothing more to send and reads an empty line.
        bool held = false, released = false;
        size_t packetsAtRelease = 0;
        // Only the first copy of packet 5 goes unanswered. The comma expression sets held and
        // returns false in one step.
        term.answer = [&](const Frame& f) {
            if (f.type == 'N' && f.seq == 5 && !held) return held = true, false;
            return true;
        };
        // Runs when the host reads an empty line. Counting N packets at that moment shows how far
        // the host sent ahead before it had to wait.
        link.onIdle = [&] {
            if (held && !released) {
                released = true;
                packetsAtRelease = packetsOf(term, 'N').size();
                link.feed(term.ack(5));
            }
        };
        BPlusHostOptions o = options(dir);
        o.window = window;
        o.jobs = {download("f.bin")};
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_TRUE(r.ok) << r.error;
        // One in flight: the host waits after the first. Two: the second
        // goes out at once, and its acknowledgement covers the first.
        if (window == 1) {
            EXPECT_EQ(packetsAtRelease, 1u);
        } else
            EXPECT_FALSE(released && packetsAtRelease < 2);
        EXPECT_TRUE(sameBytes(readFile(dir.file("f.bin")), term.received));
        EXPECT_EQ(r.jobs[0].retransmissions, 0);
    }
}

TEST(BPlusHost, DownloadRecoversFromLineTrouble) {
    struct Case {
        const char* name;
        std::function<void(Term&, BPlusHostOptions&)> setup;
        int minRetransmissions;
    };
    const Case cases[] = {
        {"the terminal's NAK",
         [](Term& t, BPlusHostOptions&) {
             bool once = false;
             // Simulates the terminal rejecting packet 7. Rolling seq back to 6 makes the resend
             // count as new, and dropData keeps the rejected copy's data out of received. The NAK
             // itself is fed by the wrapper added in the loop below.
             t.answer = [&t, once](const Frame& f) mutable {
                 if (f.type == 'N' && f.seq == 7 && !once) {
                     once = true;
                     t.seq = 6;  // as if the check had failed
                     t.naks++;
                     t.dropData = true;
                     return false;
                 }
                 return true;
             };
         },
         1},
        {"an acknowledgement lost on the line",
         [](Term& t, BPlusHostOptions&) {
             bool once = false;
             // Withholds the acknowledgement of packet 6 once. The host's later ENQ is answered
             // with ack(6) because the job is in progress, so no resend is needed.
             t.answer = [once](const Frame& f) mutable {
                 if (f.type == 'N' && f.seq == 6 && !once) return once = true, false;
                 return true;
             };
         },
         0},
        {"the host's bad check", [](Term&, BPlusHostOptions& o) { o.fault = BPlusFault::BadCheck; },
         1},
        {"the host's lost acknowledgement",
         [](Term&, BPlusHostOptions& o) { o.fault = BPlusFault::LostAck; }, 0},
        {"the host's stall", [](Term&, BPlusHostOptions& o) { o.fault = BPlusFault::Stall; }, 0},
    };
    for (const Case& c : cases) {
        for (int window : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
            TempDir dir;
            const std::string data = randomData(6000, 5);
            writeFile(dir.file("f.bin"), data);
            ScriptLink link;
            Term term(link);
            term.params[2] = 8;
            BPlusHostOptions o = options(dir);
            o.window = window;
            o.jobs = {download("f.bin")};
            c.setup(term, o);
            // The NAK case feeds its NAK itself.
            if (std::string(c.name) == "the terminal's NAK") {
                auto inner = term.answer;
                // Wraps the setup's hook so that a rejected packet is followed by a NAK on the
                // line, after the answer hook has run.
                term.answer = [&link, inner](const Frame& f) {
                    const bool ok = inner(f);
                    if (!ok) link.feed(std::string(1, NAK));
                    return ok;
                };
            }
            BPlusHost host(link, o);
            const BPlusHostResult r = host.run();
            ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
            EXPECT_TRUE(sameBytes(term.received, data));
            EXPECT_GE(r.jobs[0].retransmissions, c.minRetransmissions);
            // The host's deliberate bad check must reach the terminal exactly once, and the resend
            // must be good.
            if (o.fault == BPlusFault::BadCheck) {
                EXPECT_EQ(term.badChecks, 1);
            }
            // The host waited out its time-out and asked with a double ENQ.
            if (o.fault == BPlusFault::LostAck) {
                // One ENQ from the probe plus the double ENQ after the time-out gives three.
                EXPECT_EQ(term.enqs, 3);
            }
            if (o.fault == BPlusFault::Stall) {
                ASSERT_FALSE(link.pauses.empty());
                // The stall must be one pause of exactly the configured length on the virtual
                // clock.
                EXPECT_EQ(link.pauses.back().second - link.pauses.back().first, o.stallMs);
            }
        }
    }
}

TEST(BPlusHost, DownloadResume) {
    struct Case {
        bool crc;
        size_t have;
        bool goodCheck;
        bool allow;
        bool resumed;
    };
    const Case cases[] = {
        {true, 3000, true, true, true},   {false, 3000, true, true, true},
        {true, 3000, false, true, false}, {true, 3000, true, false, false},
        {true, 9000, true, true, false},  // longer than the host's file
        {true, 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.have << (c.crc ? " crc" : " sum") << (c.goodCheck ? "" : " bad")
                     << (c.allow ? "" : " refused"));
        TempDir dir;
        const std::string data = randomData(8000, 6);
        writeFile(dir.file("f.bin"), data);
        ScriptLink link;
        Term term(link);
        // The terminal claims a prefix of the host's file, or a file 1000 bytes longer than it.
        const std::string have = c.have <= data.size()
                                     ? data.substr(0, c.have)
                                     : data + std::string(c.have - data.size(), 'x');
        term.onRequest = [&](Term& t, const Frame&) {
            // The resume reply sends the claimed length and a check over those bytes: a CRC from
            // 0xFFFF, or a checksum started at 0xFF, with 0xFFFF sent when the prefix is empty in
            // checksum mode. The claimed bytes are put into received, so only the rest needs to
            // arrive.
            unsigned check = t.crc ? crcOf(have) : (have.empty() ? 0xFFFF : sumOf(have, 0xFF));
            if (!c.goodCheck) check ^= 1;
            t.received = have;
            return t.pkt('T',
                         "r" + std::to_string(have.size()) + " " + std::to_string(check) + " ");
        };
        BPlusHostOptions o = options(dir);
        o.crc = c.crc;
        o.allowResume = c.allow;
        o.jobs = {download("f.bin")};
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
        EXPECT_TRUE(r.jobs[0].resumeAsked);
        EXPECT_EQ(r.jobs[0].resumed, c.resumed);
        EXPECT_TRUE(sameBytes(term.received, data));
        const auto t = packetsOf(term, 'T');
        // A refused resume shows up as a host "T f" packet, which makes the terminal clear its
        // copy and take the whole file.
        const bool refused =
            std::any_of(t.begin(), t.end(), [](const Frame& f) { return f.data == "f"; });
        EXPECT_EQ(refused, !c.resumed);
        // A resume sends only the missing part: 8000 - 3000 = 5000 bytes. A refusal sends all
        // 8000.
        EXPECT_EQ(r.jobs[0].bytes, c.resumed ? data.size() - c.have : data.size());
    }
}

TEST(BPlusHost, TerminalFailurePacketEndsTheJob) {
    TempDir dir;
    writeFile(dir.file("f.bin"), "data");
    ScriptLink link;
    Term term(link);
    // The request is answered with an "F" packet. The terminal marks its job ended, so the next
    // ENQ starts a new conversation.
    term.onRequest = [](Term& t, const Frame&) { return t.pkt('F', "AFile rejected"); };
    BPlusHostOptions o = options(dir);
    o.jobs = {download("f.bin"), download("f.bin")};
    BPlusHost host(link, o);
    const BPlusHostResult r = host.run();
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.jobs.size(), 2u);
    EXPECT_EQ(r.jobs[0].terminalFailure, "AFile rejected");
    EXPECT_FALSE(r.jobs[0].ok);
    // The failure packet was acknowledged, and the next request came in a
    // new conversation.
    const auto t = packetsOf(term, 'T');
    ASSERT_EQ(t.size(), 2u);
    // The second request is numbered 3, after the new "+" pair numbered 1 and 2, which shows that
    // numbering restarted.
    EXPECT_EQ(t[1].seq, 3);
    EXPECT_EQ(packetsOf(term, '+').size(), 2u);
    // The host must acknowledge the failure packet, which was numbered one past the first request.
    EXPECT_TRUE(std::any_of(term.frames.begin(), term.frames.end(), [&](const Frame& f) {
        return f.kind == Frame::Ack && f.seq == (t[0].seq + 1) % 10;
    }));
}

TEST(BPlusHost, UploadsAreStoredWhole) {
    struct Case {
        size_t size;
        bool crc;
        bool everything;
    };
    const Case cases[] = {{0, true, false},
                          {1, false, true},
                          {1024, true, true},
                          {1025, false, false},
                          {7000, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const std::string store = dir.sub("up");
        ScriptLink link;
        Term term(link);
        term.uploadData = randomData(c.size, 7);
        BPlusHostOptions o = options(dir);
        o.storeDir = store;
        o.crc = c.crc;
        o.quoteEverything = c.everything;
        o.jobs = {upload("u.bin")};
        // The wire name is sent as given, backslashes included. The file is stored under storeDir
        // with the local name.
        o.jobs[0].wireName = "C:\\local\\u.bin";
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
        EXPECT_TRUE(sameBytes(readFile(store + "/u.bin"), term.uploadData));
        EXPECT_TRUE(term.complete);
        EXPECT_EQ(packetsOf(term, 'T').at(0).data, "UBC:\\local\\u.bin");
    }
}

TEST(BPlusHost, UploadRecoversAndStoresNothingTwice) {
    TempDir dir;
    ScriptLink link;
    Term term(link);
    term.uploadData = randomData(5000, 8);
    // Data packet 2 (numbered 5) leaves with a broken check; packet 3
    // (numbered 6) is sent twice.
    term.corruptUpload = [](int n) { return n == 2; };
    std::string repeat;
    // The first acknowledgement of packet 6 triggers a second copy of packet 6, holding the third
    // 1024-byte block. The host must acknowledge it again without storing it twice.
    link.onWrite = [&, inner = link.onWrite](const std::string& s) {
        if (s == std::string{DLE, '6'} && repeat.empty()) {
            repeat = packet(6, 'N', term.uploadData.substr(2048, 1024), term.crc);
            link.feed(repeat);
        }
        inner(s);
    };
    BPlusHostOptions o = options(dir);
    o.jobs = {upload("u.bin")};
    BPlusHost host(link, o);
    const BPlusHostResult r = host.run();
    ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
    EXPECT_FALSE(repeat.empty());
    EXPECT_TRUE(sameBytes(readFile(dir.file("u.bin")), term.uploadData));
    // Exactly one NAK: only the deliberately broken packet is refused, and the duplicate is not.
    EXPECT_EQ(r.jobs[0].naksSent, 1);
    EXPECT_EQ(term.naks, 1);
}

TEST(BPlusHost, UploadAnswersEnqWithTheLastAcknowledgement) {
    TempDir dir;
    ScriptLink link;
    Term term(link);
    term.uploadData = randomData(3000, 9);
    // Once the first data packet (4) is acknowledged, the terminal asks twice
    // for the last acknowledgement before it goes on.
    int answers = -1;
    // The host's first two acknowledgements of packet 4 are swallowed, and a double ENQ is fed
    // after the first one. The third acknowledgement, sent in answer to the ENQs, is passed on, so
    // the upload only continues if the host keeps repeating it.
    link.onWrite = [&, inner = link.onWrite](const std::string& s) {
        if (s == std::string{DLE, '4'} && answers < 2) {
            if (++answers == 0) link.feed(std::string{ENQ, ENQ});
            if (answers < 2) return;
        }
        inner(s);
    };
    BPlusHostOptions o = options(dir);
    o.jobs = {upload("u.bin")};
    BPlusHost host(link, o);
    const BPlusHostResult r = host.run();
    ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
    EXPECT_EQ(answers, 2);
    EXPECT_TRUE(sameBytes(readFile(dir.file("u.bin")), term.uploadData));
}

TEST(BPlusHost, HostileTerminalPackets) {
    // An upload packet far longer than any block, a packet that never ends,
    // and then the real upload: the host answers the first with NAK, is not
    // held by the second beyond its time-out, and stores the rest.
    TempDir dir;
    ScriptLink link;
    Term term(link);
    term.uploadData = "fine";
    bool hostile = true;
    // The upload request is recognised by its type 'T' at offset 3 and 'U' at offset 4. In its
    // place the test feeds its own packets. Setting the terminal's seq to 3 matches the numbers
    // fed, and the terminal stays out of the upload.
    link.onWrite = [&, inner = link.onWrite](const std::string& s) {
        if (hostile && s.size() > 4 && s[3] == 'T' && s[4] == 'U') {
            hostile = false;
            term.seq = 3;
            // An N packet with 5000 data bytes, longer than any block, that must draw a NAK.
            link.feed(packet(4, 'N', std::string(5000, 'x'), true));
            // A packet header followed by three times the host's maximum data and no ETX. The host
            // must drop it rather than keep reading.
            link.feed(std::string{DLE, 'B', '4', 'N'} + std::string(3 * kBPlusHostMaxData, 'y'));
            // The real upload: packet 4 with the data, then "T C" numbered 5.
            link.feed(packet(4, 'N', "fine", true) + packet(5, 'T', "C", true));
            return;
        }
        inner(s);
    };
    BPlusHostOptions o = options(dir);
    o.jobs = {upload("u.bin")};
    BPlusHost host(link, o);
    const BPlusHostResult r = host.run();
    ASSERT_TRUE(r.ok) << (r.jobs.empty() ? r.error : r.jobs[0].error);
    EXPECT_EQ(readFile(dir.file("u.bin")), "fine");
    EXPECT_GE(r.jobs[0].naksSent, 1);
}

TEST(BPlusHost, FailureFaultSendsAFailurePacket) {
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "upload" : "download");
        TempDir dir;
        writeFile(dir.file("f.bin"), randomData(5000, 10));
        ScriptLink link;
        Term term(link);
        term.uploadData = randomData(5000, 11);
        BPlusHostOptions o = options(dir);
        o.fault = BPlusFault::Failure;
        o.jobs = {up ? upload("u.bin") : download("f.bin")};
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        EXPECT_FALSE(r.ok);
        // The failure fault produces one "F" packet whose data begins with 'A'.
        const auto f = packetsOf(term, 'F');
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].data[0], 'A');
        // Only the first data packet got through.
        if (!up) {
            EXPECT_EQ(packetsOf(term, 'N').size(), 1u);
        }
    }
}

TEST(BPlusHost, RefusesNamesOutsideItsFolders) {
    TempDir dir;
    ScriptLink link;
    Term term(link);
    BPlusHostOptions o = options(dir);
    // Both names are refused before any conversation starts, so no "T" packet is ever sent.
    o.jobs = {download("../f.bin"), upload("/abs/u.bin")};
    BPlusHost host(link, o);
    const BPlusHostResult r = host.run();
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.jobs.size(), 2u);
    for (const auto& j : r.jobs) EXPECT_NE(j.error.find("not a name inside"), std::string::npos);
    EXPECT_TRUE(packetsOf(term, 'T').empty());
}

TEST(BPlusHost, UploadEndsAtTheTerminalsFailurePacketWhateverItsNumber) {
    // A terminal that gives up numbers its failure packet after its last
    // packet, which may be ahead of what the host has taken.
    for (int ahead : {1, 2}) {
        TempDir dir;
        ScriptLink link;
        Term term(link);
        // The terminal answers the upload request with a failure packet numbered 4 or 5, that is,
        // one or two past the request.
        link.onWrite = [&, inner = link.onWrite](const std::string& s) {
            if (s.size() > 4 && s[3] == 'T' && s[4] == 'U') {
                term.seq = 3;
                link.feed(packet(3 + ahead, 'F', "EToo many errors", true));
                return;
            }
            inner(s);
        };
        BPlusHostOptions o = options(dir);
        o.jobs = {upload("u.bin")};
        BPlusHost host(link, o);
        const BPlusHostResult r = host.run();
        ASSERT_EQ(r.jobs.size(), 1u);
        EXPECT_EQ(r.jobs[0].terminalFailure, "EToo many errors") << "ahead " << ahead;
        // The host must acknowledge the failure packet by its own number, even when that number is
        // ahead of the one it expected.
        EXPECT_NE(link.written.find(std::string{DLE, static_cast<char>('0' + 3 + ahead)}),
                  std::string::npos);
        EXPECT_FALSE(tvx::test::fileExists(dir.file("u.bin")));
    }
}
