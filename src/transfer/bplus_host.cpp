// The B+ host: the Initiator's side of the conversation, written as
// sequential code over a link (see bplus_host.h).
#include "transfer/bplus_host.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tvx {

namespace {

// The protocol's control bytes, with the same values as the terminal side's kBp constants.
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t ESC = 0x1B;

// Negative results of getByte and getQuoted, apart from every byte value 0 to 255.
constexpr int kTimedOut = -1;
constexpr int kClosed = -2;
constexpr int kCancelled = -3;

// The same two quote sets as the terminal side's kBPlusDefaultQuoteSet and kBPlusAllQuoteSet.
const uint8_t kDefaultSet[8] = {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kEverythingSet[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Marks the characters of an 8-byte quote set in a table (never unmarks).
void applySet(uint8_t (&table)[256], const uint8_t* set) {
    // Same bit layout as bplusApplyQuoteSet: bit k, most significant first in each byte, marks
    // control k (partner 0x40+k) below 32 and byte 0x80+k-32 (partner 0x60+k-32) from 32 up.
    for (int k = 0; k < 64; ++k) {
        if (!(set[k / 8] & (0x80 >> (k % 8)))) continue;
        if (k < 32)
            table[k] = static_cast<uint8_t>(0x40 + k);
        else
            table[0x80 + k - 32] = static_cast<uint8_t>(0x60 + (k - 32));
    }
}

// Closes a file held by a File when it goes out of scope, so each early return in download and
// upload closes it.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string joinPath(const std::string& dir, const std::string& name) {
    // An empty folder leaves the name as it is; a slash is inserted only when the folder does not
    // end in one.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Decimal digits at the start of [p, end): the value, or -1 without digits
// or when the number does not fit.
long long parseDecimal(const uint8_t*& p, const uint8_t* end) {
    long long v = 0;
    bool any = false;
    while (p < end && *p >= '0' && *p <= '9') {
        // Past 2^50 the number is refused before v*10 plus a digit could overflow a long long; p
        // is left on the digit not taken.
        if (v > (1ll << 50)) return -1;
        v = v * 10 + (*p - '0');
        ++p;
        any = true;
    }
    return any ? v : -1;
}

}  // namespace

uint8_t bplusChecksumUpdate(uint8_t sum, uint8_t byte) {
    // The same 8-bit checksum as the terminal's bplusChecksum: rotate left, add, fold the carry
    // back in.
    unsigned v = static_cast<uint8_t>((sum << 1) | (sum >> 7));
    v += byte;
    if (v > 255) v = (v & 0xFF) + 1;
    return static_cast<uint8_t>(v);
}

uint16_t bplusCrcUpdate(uint16_t crc, uint8_t byte) {
    // Bitwise CRC-16, high bit first with polynomial 0x1021; callers seed 0xFFFF.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int i = 0; i < 8; ++i)
        crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                             : static_cast<uint16_t>(crc << 1);
    return crc;
}

bool bplusHostNameIsSafe(const std::string& name) {
    // Only relative names of 1 to 255 bytes, without a leading or trailing slash, go on.
    if (name.empty() || name.size() > 255 || name[0] == '/' || name.back() == '/') return false;
    size_t start = 0;
    // Splits at each slash; an empty part (two slashes together), "." or ".." refuses the name, so
    // "a/b" passes while "a//b" and "../x" do not. The last part ends at the string's end and
    // start then moves past it, ending the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    // Control characters, DEL and backslash are refused anywhere in the name.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    return true;
}

// ---------------------------------------------------------------- FdLink

int64_t FdLink::nowMs() {
    using namespace std::chrono;
    // Milliseconds of the steady clock, which does not jump when the wall clock is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long FdLink::read(uint8_t* buf, size_t cap, int64_t deadlineMs) {
    for (;;) {
        // Polls in slices of at most one second, each bounded by the time left.
        const int64_t wait = std::max<int64_t>(0, deadlineMs - nowMs());
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 1000)));
        if (r < 0) {
            // An interrupted poll returns 0, which callers read as nothing arrived yet.
            if (errno == EINTR) return 0;
            return -1;
        }
        if (r > 0) {
            const ssize_t n = ::read(fd_, buf, cap);
            if (n > 0) return static_cast<long>(n);
            // A read of 0 bytes is end of file, reported as -1 like an error.
            if (n == 0) return -1;
            // EAGAIN or EINTR after poll reported data loops back to poll.
            if (errno != EAGAIN && errno != EINTR) return -1;
        }
        // Returns 0 only once the deadline has passed with nothing read.
        if (nowMs() >= deadlineMs) return 0;
    }
}

bool FdLink::write(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        // A zero write, EAGAIN or EINTR waits up to 100 ms for the descriptor to take more; any
        // other error ends the write as failed.
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

void FdLink::pause(int64_t untilMs) {
    // nanosleep can end early on a signal; the loop sleeps again for what is left.
    for (int64_t now = nowMs(); now < untilMs; now = nowMs()) {
        const int64_t ms = untilMs - now;
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        ::nanosleep(&ts, nullptr);
    }
}

// ---------------------------------------------------------------- line

BPlusHost::BPlusHost(BPlusLink& link, BPlusHostOptions options)
    : link_(link), opt_(std::move(options)), inBuf_(4096) {
    // Uploads are stored in the serving folder unless a separate folder is given.
    if (opt_.storeDir.empty()) opt_.storeDir = opt_.serveDir;
    // The window is 1 or 2 packets; block code 16 means 16 × 128 = 2048 bytes, the most a packet
    // holds.
    opt_.window = std::clamp(opt_.window, 1, 2);
    if (opt_.blockCode > 16) opt_.blockCode = 16;
    // Reserved once so reading a packet does not reallocate.
    rxData_.reserve(kBPlusHostMaxData);
}

void BPlusHost::note(const std::string& line) {
    if (opt_.log) opt_.log(line);
}

int BPlusHost::getByte(int64_t deadline) {
    // Bytes left from the last read are served first, without checking the deadline or a cancel.
    if (inPos_ < inLen_) return inBuf_[inPos_++];
    for (;;) {
        // Cancel is checked before every read from the line.
        if (opt_.cancel && opt_.cancel->load()) return kCancelled;
        const int64_t now = link_.nowMs();
        // Short slices, so that a cancel is seen while the line is quiet.
        const long n = link_.read(inBuf_.data(), inBuf_.size(), std::min(deadline, now + 250));
        if (n < 0) return kClosed;
        if (n > 0) {
            // The first byte of a fresh read is returned now, the rest kept for later calls.
            inPos_ = 1;
            inLen_ = static_cast<size_t>(n);
            return inBuf_[0];
        }
        // A read slice that ends empty before the deadline is simply repeated.
        if (link_.nowMs() >= deadline) return kTimedOut;
    }
}

int BPlusHost::getQuoted(int64_t deadline, bool& quoted) {
    quoted = false;
    int b = getByte(deadline);
    // Line failures and plain bytes pass straight through; only a DLE takes a second byte.
    if (b < 0 || b != DLE) return b;
    quoted = true;
    b = getByte(deadline);
    if (b < 0) return b;
    // Undoes the quoting: 0x43 becomes 0x03 and 0x63 becomes 0x83.
    return (b & 0x1F) + (b >= 0x60 ? 0x80 : 0);
}

BPlusHost::Event BPlusHost::next(int64_t deadline) {
    // Counts noise bytes; getByte returns buffered bytes without a deadline check, so this count
    // lets a steady stream of noise still end in a time-out.
    unsigned dropped = 0;
    auto fail = [](int code) {
        Event e;
        e.kind = code == kClosed ? Ev::Closed : code == kCancelled ? Ev::Cancelled : Ev::Timeout;
        return e;
    };
    for (;;) {
        int b = getByte(deadline);
        if (b < 0) return fail(b);
        Event e;
        // ENQ and NAK count outside a packet; any other byte but DLE is noise.
        if (b == ENQ) {
            e.kind = Ev::Enq;
            return e;
        }
        if (b == NAK) {
            e.kind = Ev::Nak;
            return e;
        }
        if (b != DLE) {
            // Noise between packets; a peer that sends nothing else still
            // runs into the deadline.
            if (++dropped % 256 == 0 && link_.nowMs() >= deadline) return fail(kTimedOut);
            continue;
        }
        // Repeated DLEs collapse into one.
        do {
            b = getByte(deadline);
            if (b < 0) return fail(b);
        } while (b == DLE);
        if (b >= '0' && b <= '9') {
            e.kind = Ev::Ack;
            e.digit = b - '0';
            return e;
        }
        if (b == ';') {
            e.kind = Ev::Wait;
            return e;
        }
        // DLE "B" starts a packet; a byte after DLE other than those handled here is dropped and
        // the hunt goes on.
        if (b == 'B') return readPacket(deadline);
        if (b == ENQ) {
            e.kind = Ev::Enq;
            return e;
        }
        if (b == NAK) {
            e.kind = Ev::Nak;
            return e;
        }
    }
}

BPlusHost::Event BPlusHost::readPacket(int64_t deadline) {
    // A packet that has begun may take its time, up to a reply time-out.
    const int64_t pd = std::max(deadline, link_.nowMs() + opt_.replyTimeoutMs);
    Event e;
    auto fail = [&](int code) {
        e.kind = code == kClosed ? Ev::Closed : code == kCancelled ? Ev::Cancelled : Ev::Timeout;
        return e;
    };
    // Before parameters are active packets carry the checksum; the CRC is used only once both
    // sides chose it.
    const bool useCrc = paramsActive_ && crc_;
    uint16_t check = useCrc ? 0xFFFF : 0;
    auto add = [&](uint8_t b) {
        check =
            useCrc ? bplusCrcUpdate(check, b) : bplusChecksumUpdate(static_cast<uint8_t>(check), b);
    };
    // The sequence digit is read unquoted, as transmit sends it.
    const int s = getByte(pd);
    if (s < 0) return fail(s);
    if (s == ENQ) {
        e.kind = Ev::Enq;
        return e;
    }
    // A non-digit sequence marks the packet bad, but it is still read through its check, keeping
    // the reader in step with the line.
    bool good = s >= '0' && s <= '9';
    add(static_cast<uint8_t>(s));
    bool quoted = false;
    const int t = getQuoted(pd, quoted);
    if (t < 0) return fail(t);
    add(static_cast<uint8_t>(t));
    rxData_.clear();
    size_t count = 0;
    for (;;) {
        const int c = getQuoted(pd, quoted);
        if (c < 0) return fail(c);
        add(static_cast<uint8_t>(c));
        // Only an unquoted ETX ends the data; ETX is covered by the check on both sides.
        if (!quoted && c == ETX) break;
        if (rxData_.size() < kBPlusHostMaxData) {
            rxData_.push_back(static_cast<uint8_t>(c));
        } else {
            // Too long for any block: a bad packet. Stop reading it well
            // before a peer could keep the host here for good.
            good = false;
            if (++count > kBPlusHostMaxData) break;
        }
    }
    // The received check is compared with the computed one directly: the CRC as high byte then low
    // byte, the checksum as one byte.
    if (useCrc) {
        const int hi = getQuoted(pd, quoted);
        if (hi < 0) return fail(hi);
        const int lo = getQuoted(pd, quoted);
        if (lo < 0) return fail(lo);
        good = good && ((hi << 8) | lo) == check;
    } else {
        const int c = getQuoted(pd, quoted);
        if (c < 0) return fail(c);
        good = good && c == (check & 0xFF);
    }
    e.kind = Ev::Packet;
    // A bad packet carries digit -1, which matches no sequence number; its type and data are still
    // passed on, and data points into rxData_, which the next packet read overwrites.
    e.digit = good ? s - '0' : -1;
    e.type = static_cast<uint8_t>(t);
    e.good = good;
    e.data = &rxData_;
    return e;
}

void BPlusHost::put(const std::vector<uint8_t>& bytes) {
    // A failed write is only noted; the lost line shows up as Closed on the next read.
    if (!link_.write(bytes.data(), bytes.size())) note("the line is gone");
}

void BPlusHost::putQuoted(std::vector<uint8_t>& out, uint8_t b) const {
    if (quoteTable_[b]) {
        out.push_back(DLE);
        out.push_back(quoteTable_[b]);
    } else {
        out.push_back(b);
    }
}

void BPlusHost::transmit(const Slot& slot, bool corruptCheck) {
    const bool useCrc = paramsActive_ && crc_;
    uint16_t check = useCrc ? 0xFFFF : 0;
    auto add = [&](uint8_t b) {
        check =
            useCrc ? bplusCrcUpdate(check, b) : bplusChecksumUpdate(static_cast<uint8_t>(check), b);
    };
    std::vector<uint8_t> out;
    out.reserve(slot.data.size() * 2 + 12);
    const uint8_t digit = static_cast<uint8_t>('0' + slot.seq);
    // DLE, "B", the digit and the type go unquoted; the check covers the digit, type, data and
    // ETX.
    out.insert(out.end(), {DLE, 'B', digit, slot.type});
    add(digit);
    add(slot.type);
    for (uint8_t b : slot.data) {
        add(b);
        putQuoted(out, b);
    }
    out.push_back(ETX);
    add(ETX);
    // For the fault tests: flipping one bit in each byte of the check makes an otherwise good
    // packet fail at the terminal, under either check.
    if (corruptCheck) check ^= 0x0101;
    if (useCrc) putQuoted(out, static_cast<uint8_t>(check >> 8));
    putQuoted(out, static_cast<uint8_t>(check & 0xFF));
    put(out);
}

void BPlusHost::sendAck(int seq) {
    // An acknowledgement is DLE then the digit of the packet acknowledged.
    put({DLE, static_cast<uint8_t>('0' + seq)});
}

void BPlusHost::sendNak() {
    put({NAK});
}

bool BPlusHost::faultHere(BPlusFault f, int dataPacket) const {
    // A fault fires once per job, at the data packet whose number, counted from 1 within the job,
    // equals faultPacket.
    return opt_.fault == f && !faultDone_ && dataPacket == opt_.faultPacket;
}

// A failure packet, then a short wait for the terminal to acknowledge it.
void BPlusHost::sendFailure(const std::string& codeAndText) {
    // Clears the window so nothing waits for acknowledgement after the failure packet.
    outstanding_.clear();
    resendRequested_ = false;
    // The failure packet takes the next number; its last field, 0, marks it as no data packet.
    Slot s{nextSeq(seq_), 'F', std::vector<uint8_t>(codeAndText.begin(), codeAndText.end()), 0};
    seq_ = s.seq;
    transmit(s);
    note("failure packet sent: " + codeAndText);
    const int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
    for (;;) {
        const Event e = next(deadline);
        // Only the acknowledgement of the failure packet's own number, a time-out, a closed line
        // or a cancel ends the wait; every other event is ignored.
        if (e.kind == Ev::Ack && e.digit == s.seq) return;
        if (e.kind == Ev::Timeout || e.kind == Ev::Closed || e.kind == Ev::Cancelled) return;
    }
}

// ---------------------------------------------------------------- probe

bool BPlusHost::probe() {
    // The terminal's answer to ENQ: DLE "++" then DLE "0".
    static const uint8_t answer[5] = {DLE, '+', '+', DLE, '0'};
    bool answered = false;
    // Up to three ENQs, each waiting a full reply time-out.
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        put({ENQ});
        const int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
        size_t matched = 0;
        for (;;) {
            const int b = getByte(deadline);
            if (b == kClosed || b == kCancelled) {
                result_.error = b == kClosed ? "the line is gone" : "cancelled";
                return false;
            }
            // A time-out leaves the inner loop for the next attempt.
            if (b < 0) break;
            if (b == answer[matched]) {
                if (++matched == sizeof answer) {
                    answered = true;
                    break;
                }
            } else {
                // A mismatch restarts the match, keeping the byte when it is itself a DLE, so a
                // DLE interrupting a partial match still starts a new one.
                matched = b == answer[0] ? 1 : 0;
            }
        }
    }
    if (!answered) {
        result_.error = "no B+ answer to ENQ";
        return false;
    }
    // A new conversation.
    seq_ = 0;
    // A new conversation goes back to numbering from 0, the checksum, a window of 1, 512-byte
    // blocks and only this side's quote set until negotiate runs.
    paramsActive_ = false;
    crc_ = false;
    window_ = 1;
    blockLen_ = 512;
    std::memset(quoteTable_, 0, sizeof quoteTable_);
    applySet(quoteTable_, opt_.quoteEverything ? kEverythingSet : kDefaultSet);
    note("the terminal answered ENQ");
    if (!opt_.probeIdentity) return true;

    put({ESC, 'I'});
    const int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
    std::string text;
    bool started = false;
    for (;;) {
        const int b = getByte(deadline);
        if (b < 0) {
            result_.error = "no answer to ESC I";
            return false;
        }
        // Bytes before the first "#" are skipped; the text ends at CR, which is not kept.
        if (!started) {
            started = b == '#';
            if (!started) continue;
        }
        if (b == '\r') break;
        text.push_back(static_cast<char>(b));
        // A text longer than 80 characters is refused.
        if (text.size() > 80) {
            result_.error = "the answer to ESC I has no end";
            return false;
        }
    }
    result_.identity = text;
    if (!checkIdentity(text)) {
        result_.error = "bad answer to ESC I: " + text;
        return false;
    }
    note("identity " + text);
    return true;
}

bool BPlusHost::checkIdentity(const std::string& text) {
    // "#IB1,SS" rows+31, columns+31, ..., then the sum of the text's codes
    // modulo 256 in decimal.
    if (text.compare(0, 7, "#IB1,SS") != 0 || text.size() < 10) return false;
    // The sum is written without padding, so the last 1, 2 and 3 characters are tried in turn,
    // each against the sum of everything before them; for a sum of 200 the text ends in "200", and
    // "0" and "00" are tested first against longer prefixes.
    for (size_t k = 1; k <= 3 && k < text.size(); ++k) {
        const std::string digits = text.substr(text.size() - k);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        unsigned sum = 0;
        for (size_t i = 0; i < text.size() - k; ++i) sum += static_cast<uint8_t>(text[i]);
        if (sum % 256 == static_cast<unsigned>(std::stoi(digits))) {
            // Rows and columns undo the +31 of the identification.
            result_.rows = static_cast<uint8_t>(text[7]) - 31;
            result_.columns = static_cast<uint8_t>(text[8]) - 31;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- parameters

bool BPlusHost::negotiate() {
    // Our parameter packet: byte 0 asks for a window of two, byte 2 is the block code in units of
    // 128 bytes, byte 3 asks for the CRC, bytes 6 to 13 carry our quote set; bytes 1 and 14 are 1
    // and the rest stay 0.
    std::vector<uint8_t> params(17, 0);
    params[0] = opt_.window >= 2 ? 1 : 0;
    params[1] = 1;
    params[2] = opt_.blockCode;
    params[3] = opt_.crc ? 1 : 0;
    std::memcpy(&params[6], opt_.quoteEverything ? kEverythingSet : kDefaultSet, 8);
    params[14] = 1;
    Slot mine{nextSeq(seq_), '+', params, 0};
    seq_ = mine.seq;
    // The terminal answers with its own "+" packet, numbered one after ours.
    const int expected = nextSeq(mine.seq);
    // Up to maxErrors+1 sends, each waiting a full reply time-out, extended whenever the terminal
    // asks us to wait.
    for (int attempt = 0; attempt <= opt_.maxErrors; ++attempt) {
        transmit(mine);
        int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
        for (;;) {
            const Event e = next(deadline);
            if (e.kind == Ev::Closed || e.kind == Ev::Cancelled) {
                result_.error = e.kind == Ev::Closed ? "the line is gone" : "cancelled";
                return false;
            }
            if (e.kind == Ev::Timeout) break;
            if (e.kind == Ev::Wait) deadline = link_.nowMs() + opt_.replyTimeoutMs;
            // The terminal asks for the acknowledgement of our packet again.
            if (e.kind == Ev::Enq) sendAck(seq_);
            if (e.kind != Ev::Packet) continue;
            // A bad packet is answered with NAK and the wait goes on.
            if (!e.good) {
                sendNak();
                continue;
            }
            if (e.type == 'F') {
                sendAck(e.digit);
                result_.error = "the terminal refused the parameters: " +
                                std::string(e.data->begin(), e.data->end());
                return false;
            }
            // Other packets, or a "+" with another number, are ignored.
            if (e.type != '+' || e.digit != expected) continue;
            seq_ = e.digit;
            const std::vector<uint8_t>& t = *e.data;
            result_.terminalParams = t;
            sendAck(seq_);
            // Each choice takes the lesser of both sides: a window of 2 only when both ask for it,
            // and likewise the CRC.
            window_ = opt_.window >= 2 && !t.empty() && t[0] != 0 ? 2 : 1;
            // A block code of 0 counts as 4 and the terminal's is capped at 16: own 0 and theirs 8
            // gives 4 × 128 = 512 bytes, both 16 gives 2048.
            const int own = opt_.blockCode == 0 ? 4 : opt_.blockCode;
            const int theirs = t.size() > 2 ? (t[2] == 0 ? 4 : std::min<int>(t[2], 16)) : 4;
            blockLen_ = static_cast<size_t>(std::min(own, theirs)) * 128;
            crc_ = opt_.crc && t.size() > 3 && t[3] != 0;
            // The quote table becomes this side's set plus the terminal's set from its bytes 6 to
            // 13, when it sent them.
            std::memset(quoteTable_, 0, sizeof quoteTable_);
            applySet(quoteTable_, opt_.quoteEverything ? kEverythingSet : kDefaultSet);
            if (t.size() >= 14) applySet(quoteTable_, &t[6]);
            // From here on transmit and readPacket use the CRC when it was chosen.
            paramsActive_ = true;
            result_.window = window_;
            result_.crc = crc_;
            result_.blockLen = blockLen_;
            note("parameters: window " + std::to_string(window_) + ", " +
                 (crc_ ? "CRC-16" : "checksum") + ", blocks of " + std::to_string(blockLen_));
            return true;
        }
    }
    result_.error = "no parameters from the terminal";
    return false;
}

// ---------------------------------------------------------------- sending

void BPlusHost::resendAll(BPlusJobResult& job) {
    // Resends every packet in the window in order, then restarts the acknowledgement wait.
    for (const Slot& s : outstanding_) {
        transmit(s);
        ++job.retransmissions;
    }
    waitDeadline_ = link_.nowMs() + opt_.replyTimeoutMs;
}

bool BPlusHost::pump(BPlusJobResult& job) {
    // After a double ENQ the wait is cut to the ENQ wait, so an unanswered double ENQ soon leads
    // to a resend.
    const int64_t deadline =
        resendRequested_ ? std::min(enqDeadline_, waitDeadline_) : waitDeadline_;
    const Event e = next(deadline);
    switch (e.kind) {
        case Ev::Closed:
            job.error = "the line is gone";
            return false;
        case Ev::Cancelled:
            job.error = "cancelled";
            sendFailure("AAborted by host");
            return false;
        case Ev::Ack: {
            // While deaf_, set by the LostAck fault, acknowledgements are ignored until a time-out
            // clears it.
            if (deaf_) return true;
            size_t i = 0;
            while (i < outstanding_.size() && outstanding_[i].seq != e.digit) ++i;
            if (i < outstanding_.size()) {
                // The LostAck fault fires when its data packet is among those acknowledged; the
                // whole acknowledgement is then dropped.
                for (size_t k = 0; k <= i; ++k) {
                    if (outstanding_[k].dataNo != 0 &&
                        faultHere(BPlusFault::LostAck, outstanding_[k].dataNo)) {
                        faultDone_ = true;
                        deaf_ = true;
                        note("fault: acknowledgements go unheard");
                        return true;
                    }
                }
                for (size_t k = 0; k <= i; ++k)
                    if (outstanding_[k].dataNo != 0) job.bytes += outstanding_[k].data.size();
                outstanding_.erase(outstanding_.begin(),
                                   outstanding_.begin() + static_cast<long>(i) + 1);
                // A good acknowledgement clears the error count and any pending resend and
                // restarts the wait for what remains.
                errors_ = 0;
                resendRequested_ = false;
                waitDeadline_ = link_.nowMs() + opt_.replyTimeoutMs;
            } else if (resendRequested_ && !outstanding_.empty() &&
                       e.digit == prevSeq(outstanding_.front().seq)) {
                resendRequested_ = false;
                resendAll(job);
            }
            return true;
        }
        case Ev::Nak:
            // Each NAK counts an error; past maxErrors a failure packet ends the job, otherwise a
            // double ENQ asks the terminal for its last acknowledgement.
            if (++errors_ > opt_.maxErrors) {
                job.error = "too many errors";
                sendFailure("EToo many errors");
                return false;
            }
            put({ENQ, ENQ});
            resendRequested_ = true;
            enqDeadline_ = link_.nowMs() + opt_.enqWaitMs;
            return true;
        case Ev::Timeout: {
            const int64_t now = link_.nowMs();
            // The ENQ wait ran out before the reply wait: the double ENQ went unanswered.
            if (resendRequested_ && now >= enqDeadline_ && now < waitDeadline_) {
                // The double ENQ went unanswered: send the window again.
                resendRequested_ = false;
                resendAll(job);
                return true;
            }
            // A real time-out ends the LostAck deafness, counts an error and sends a double ENQ
            // with both waits restarted.
            deaf_ = false;
            if (++errors_ > opt_.maxErrors) {
                job.error = "no acknowledgement from the terminal";
                sendFailure("ATimeout");
                return false;
            }
            put({ENQ, ENQ});
            resendRequested_ = true;
            enqDeadline_ = now + opt_.enqWaitMs;
            waitDeadline_ = now + opt_.replyTimeoutMs;
            return true;
        }
        case Ev::Wait:
            waitDeadline_ = link_.nowMs() + opt_.replyTimeoutMs;
            return true;
        case Ev::Packet:
            // A good failure packet from the terminal is acknowledged and ends the job; other
            // packets are ignored while sending.
            if (e.good && e.type == 'F') {
                sendAck(e.digit);
                job.terminalFailure.assign(e.data->begin(), e.data->end());
                job.error = "the terminal gave up: " + job.terminalFailure;
                outstanding_.clear();
                return false;
            }
            return true;
        case Ev::Enq:
            return true;
    }
    return true;
}

bool BPlusHost::sendPacket(uint8_t type, std::vector<uint8_t> data, bool dataPacket,
                           BPlusJobResult& job) {
    // Handles events until the window has room.
    while (static_cast<int>(outstanding_.size()) >= window_)
        if (!pump(job)) return false;
    // Data packets are numbered from 1 within the job for the fault options; other packets get 0.
    Slot s{nextSeq(seq_), type, std::move(data), dataPacket ? ++dataPackets_ : 0};
    seq_ = s.seq;
    const bool corrupt = dataPacket && faultHere(BPlusFault::BadCheck, s.dataNo);
    if (corrupt) {
        faultDone_ = true;
        note("fault: a packet with a bad check");
    }
    // The wait starts only when the window was empty, so it times the oldest packet in flight.
    if (outstanding_.empty()) waitDeadline_ = link_.nowMs() + opt_.replyTimeoutMs;
    transmit(s, corrupt);
    outstanding_.push_back(std::move(s));
    return true;
}

bool BPlusHost::flush(BPlusJobResult& job) {
    // Pumps until every packet sent has been acknowledged.
    while (!outstanding_.empty())
        if (!pump(job)) return false;
    return true;
}

// ---------------------------------------------------------------- requests

BPlusHost::Event BPlusHost::request(std::vector<uint8_t> data, BPlusJobResult& job) {
    // The request is a "T" packet, sent up to maxErrors+1 times.
    Slot s{nextSeq(seq_), 'T', std::move(data), 0};
    seq_ = s.seq;
    for (int attempt = 0; attempt <= opt_.maxErrors; ++attempt) {
        if (attempt) ++job.retransmissions;
        transmit(s);
        int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
        for (;;) {
            Event e = next(deadline);
            switch (e.kind) {
                case Ev::Closed:
                case Ev::Cancelled:
                    return e;
                case Ev::Timeout:
                    break;
                case Ev::Ack:
                    // An acknowledgement of the request's own number ends the request with no
                    // answer packet.
                    if (e.digit == s.seq) return e;
                    continue;
                case Ev::Nak:
                    break;
                case Ev::Wait:
                    deadline = link_.nowMs() + opt_.replyTimeoutMs;
                    continue;
                case Ev::Enq:
                    sendAck(seq_);
                    continue;
                case Ev::Packet:
                    if (!e.good) {
                        sendNak();
                        ++job.naksSent;
                        continue;
                    }
                    // An answer is a good packet numbered one after the request, or a failure
                    // packet of any number; others are ignored.
                    if (e.digit == nextSeq(s.seq) || e.type == 'F') return e;
                    continue;
            }
            // A time-out or NAK leaves the inner loop and sends the request again.
            break;
        }
    }
    Event t;
    t.kind = Ev::Timeout;
    return t;
}

BPlusJobResult BPlusHost::runJob(const BPlusHostJob& job) {
    BPlusJobResult r;
    // The name must stay below the host's folder, and the file type must be "A" or "B".
    if (!bplusHostNameIsSafe(job.localName)) {
        r.error = "not a name inside the host's folder: " + job.localName;
        return r;
    }
    if (job.fileType != 'A' && job.fileType != 'B') {
        r.error = "the file type is \"A\" or \"B\"";
        return r;
    }
    // The turnaround pause comes before anything of the job is sent.
    link_.pause(link_.nowMs() + opt_.turnaroundMs);
    // Per-job state starts over: window, resend and fault flags, data packet count and errors.
    outstanding_.clear();
    resendRequested_ = false;
    deaf_ = false;
    faultDone_ = false;
    dataPackets_ = 0;
    errors_ = 0;
    return job.upload ? upload(job) : download(job);
}

BPlusJobResult BPlusHost::download(const BPlusHostJob& job) {
    BPlusJobResult r;
    const std::string path = joinPath(opt_.serveDir, job.localName);
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    // The size, found by seeking to the end, bounds a resume and goes into the file-information
    // packet.
    std::fseek(f.get(), 0, SEEK_END);
    const long size = std::ftell(f.get());
    std::fseek(f.get(), 0, SEEK_SET);
    const std::string& wire = job.wireName.empty() ? job.localName : job.wireName;
    // The request data: "D", the file type, then the name as the terminal should see it.
    std::vector<uint8_t> req{'D', static_cast<uint8_t>(job.fileType)};
    req.insert(req.end(), wire.begin(), wire.end());
    note("download request for " + wire);
    const Event e = request(std::move(req), r);
    long offset = 0;
    if (e.kind == Ev::Closed || e.kind == Ev::Cancelled || e.kind == Ev::Timeout) {
        r.error = e.kind == Ev::Closed      ? "the line is gone"
                  : e.kind == Ev::Cancelled ? "cancelled"
                                            : "no answer to the download request";
        if (e.kind == Ev::Cancelled) sendFailure("AAborted by host");
        return r;
    }
    // A plain acknowledgement of the request means a transfer from the start; a packet is a
    // refusal or a resume request.
    if (e.kind == Ev::Packet) {
        // The terminal's packet number becomes ours, so the next packet is numbered after it.
        seq_ = e.digit;
        const std::vector<uint8_t>& d = *e.data;
        if (e.type == 'F') {
            sendAck(e.digit);
            r.terminalFailure.assign(d.begin(), d.end());
            r.error = "the terminal refused: " + r.terminalFailure;
            return r;
        }
        if (e.type != 'T' || d.empty() || d[0] != 'r') {
            r.error = "unexpected answer to the download request";
            sendFailure("NInvalid T Packet");
            return r;
        }
        // A resume request: "r", the size, a blank, the check, a blank.
        r.resumeAsked = true;
        const uint8_t* p = d.data() + 1;
        const uint8_t* end = d.data() + d.size();
        // From "r1024 5678 " have is 1024 and check 5678; a missing blank or number leaves check
        // at -1 and the resume refused.
        const long long have = parseDecimal(p, end);
        long long check = -1;
        if (p < end && *p == ' ') check = parseDecimal(++p, end);
        // Resuming needs it allowed, both numbers present and the terminal's part no longer than
        // the file.
        bool ok = opt_.allowResume && have >= 0 && check >= 0 && have <= size;
        if (ok) {
            const bool useCrc = crc_;
            // The check over the first have bytes of our file: CRC seeded 0xFFFF, checksum seeded
            // 0xFF.
            uint16_t crc = 0xFFFF;
            uint8_t sum = 0xFF;
            std::vector<uint8_t> buf(8192);
            long long left = have;
            while (left > 0) {
                const size_t n = std::fread(
                    buf.data(), 1, static_cast<size_t>(std::min<long long>(left, 8192)), f.get());
                // A short read stops early, leaving left above 0 and the resume refused.
                if (n == 0) break;
                for (size_t i = 0; i < n; ++i) {
                    if (useCrc)
                        crc = bplusCrcUpdate(crc, buf[i]);
                    else
                        sum = bplusChecksumUpdate(sum, buf[i]);
                }
                left -= static_cast<long long>(n);
            }
            ok = left == 0 &&
                 (useCrc ? check == crc
                         : (have == 0 ? check == 0xFFFF || check == 0xFF : check == sum));
        }
        if (ok) {
            offset = static_cast<long>(have);
            r.resumed = true;
            r.resumeOffset = static_cast<uint64_t>(have);
            note("resuming at " + std::to_string(have));
        } else {
            note("resume refused");
            // A refused resume is answered with "T" "f", which must be acknowledged before the
            // file is sent from its start.
            if (!sendPacket('T', {'f'}, false, r) || !flush(r)) return r;
        }
    }
    if (opt_.sendFileInfo) {
        // The file information carries the whole file's size, also when resuming.
        const std::string info = "I" + std::string(1, job.fileType) + " " + std::to_string(size);
        if (!sendPacket('T', std::vector<uint8_t>(info.begin(), info.end()), false, r)) return r;
    }
    // Data starts at the resume offset, or at 0.
    std::fseek(f.get(), offset, SEEK_SET);
    std::vector<uint8_t> block(blockLen_);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, blockLen_, f.get());
        // A read error ends the job with a failure packet; a read of 0 without error is the end of
        // the file.
        if (n == 0 && std::ferror(f.get())) {
            r.error = "read error on " + path;
            sendFailure("EFile read failure");
            return r;
        }
        if (n == 0) break;
        // The number this data packet will get in sendPacket, for the fault checks.
        const int dataNo = dataPackets_ + 1;
        if (faultHere(BPlusFault::Stall, dataNo)) {
            faultDone_ = true;
            note("fault: silence");
            // The Stall fault pauses before the packet goes out.
            link_.pause(link_.nowMs() + opt_.stallMs);
        }
        if (faultHere(BPlusFault::Failure, dataNo)) {
            faultDone_ = true;
            // The Failure fault first waits for all outstanding packets, then sends the failure
            // packet.
            if (!flush(r)) return r;
            sendFailure("AHost stopped the transfer");
            r.error = "failure packet sent as asked";
            return r;
        }
        if (!sendPacket('N',
                        std::vector<uint8_t>(block.begin(), block.begin() + static_cast<long>(n)),
                        true, r))
            return r;
    }
    // "T" "C" ends the file; the job succeeds only once every packet, this one included, is
    // acknowledged.
    if (!sendPacket('T', {'C'}, false, r) || !flush(r)) return r;
    r.ok = true;
    note("download of " + wire + " done, " + std::to_string(r.bytes) + " bytes");
    return r;
}

BPlusJobResult BPlusHost::upload(const BPlusHostJob& job) {
    BPlusJobResult r;
    const std::string path = joinPath(opt_.storeDir, job.localName);
    const std::string& wire = job.wireName.empty() ? job.localName : job.wireName;
    std::vector<uint8_t> req{'U', static_cast<uint8_t>(job.fileType)};
    req.insert(req.end(), wire.begin(), wire.end());
    note("upload request for " + wire);
    Event e = request(std::move(req), r);
    // The file is opened at the first data packet, so a job that fails before one creates no file.
    File out;
    // nakSent limits NAKs to one per run of bad packets; a good packet in turn clears it.
    bool nakSent = false;
    int timeouts = 0;
    int64_t deadline = link_.nowMs() + opt_.replyTimeoutMs;
    for (;;) {
        switch (e.kind) {
            case Ev::Closed:
                r.error = "the line is gone";
                return r;
            case Ev::Cancelled:
                r.error = "cancelled";
                sendFailure("AAborted by host");
                return r;
            case Ev::Timeout:
                note("time-out waiting for a packet");
                if (++timeouts > opt_.maxErrors) {
                    r.error = "the terminal fell silent";
                    sendFailure("ATimeout");
                    return r;
                }
                // Nothing came: a packet or our answer was lost. A NAK makes
                // a terminal that waits for an acknowledgement ask for it
                // with a double ENQ; the two acknowledgements of the last
                // good packet answer a double ENQ whose answer was lost.
                sendNak();
                sendAck(seq_);
                sendAck(seq_);
                ++r.naksSent;
                deadline = link_.nowMs() + opt_.replyTimeoutMs;
                break;
            case Ev::Enq:
                note("ENQ: acknowledging " + std::to_string(seq_) + " again");
                sendAck(seq_);
                break;
            case Ev::Wait:
                deadline = link_.nowMs() + opt_.replyTimeoutMs;
                break;
            case Ev::Ack:
            case Ev::Nak:
                break;
            case Ev::Packet: {
                if (!e.good) {
                    note("a bad packet" + std::string(nakSent ? "" : ", NAK"));
                    if (!nakSent) {
                        sendNak();
                        ++r.naksSent;
                        nakSent = true;
                    }
                    break;
                }
                // A failure packet numbered right after our last is acknowledged and ends the job
                // further below.
                if (e.type == 'F' && e.digit != nextSeq(seq_)) {
                    // The terminal gave up, whatever number it gave its
                    // failure packet.
                    sendAck(e.digit);
                    r.terminalFailure.assign(e.data->begin(), e.data->end());
                    r.error = "the terminal gave up: " + r.terminalFailure;
                    return r;
                }
                if (e.digit == seq_) {
                    note("packet " + std::to_string(seq_) + " again");
                    sendAck(seq_);  // a packet repeated: acknowledged again, not stored twice
                    break;
                }
                // Any number other than the last or the next is dropped without an
                // acknowledgement.
                if (e.digit != nextSeq(seq_)) {
                    note("packet " + std::to_string(e.digit) + " out of turn, dropped");
                    break;  // ahead of a lost one
                }
                const std::vector<uint8_t>& d = *e.data;
                nakSent = false;
                timeouts = 0;
                deadline = link_.nowMs() + opt_.replyTimeoutMs;
                if (e.type == 'N') {
                    note("packet " + std::to_string(e.digit) + " stored");
                    const int dataNo = ++dataPackets_;
                    // The BadCheck fault answers a good packet with NAK and takes back its count,
                    // so the resent packet gets the same data packet number.
                    if (faultHere(BPlusFault::BadCheck, dataNo)) {
                        faultDone_ = true;
                        note("fault: a good packet answered with NAK");
                        sendNak();
                        ++r.naksSent;
                        nakSent = true;
                        --dataPackets_;
                        break;
                    }
                    if (faultHere(BPlusFault::Stall, dataNo)) {
                        faultDone_ = true;
                        note("fault: silence");
                        link_.pause(link_.nowMs() + opt_.stallMs);
                    }
                    if (faultHere(BPlusFault::Failure, dataNo)) {
                        faultDone_ = true;
                        seq_ = e.digit;
                        sendFailure("AHost stopped the transfer");
                        r.error = "failure packet sent as asked";
                        return r;
                    }
                    if (!out) {
                        out.reset(std::fopen(path.c_str(), "wb"));
                        if (!out) {
                            r.error = "cannot write " + path + ": " + std::strerror(errno);
                            sendFailure("CCannot create file");
                            return r;
                        }
                    }
                    // The size limit is checked before writing, counting this packet's data.
                    if (r.bytes + d.size() > opt_.maxUploadBytes) {
                        r.error = "the upload is larger than allowed";
                        sendFailure("EFile too large");
                        return r;
                    }
                    if (!d.empty() && std::fwrite(d.data(), 1, d.size(), out.get()) != d.size()) {
                        r.error = "write error on " + path;
                        sendFailure("EWrite failure");
                        return r;
                    }
                    r.bytes += d.size();
                    seq_ = e.digit;
                    // The LostAck fault stores the packet but leaves out its acknowledgement,
                    // once.
                    if (faultHere(BPlusFault::LostAck, dataNo)) {
                        faultDone_ = true;
                        note("fault: an acknowledgement left out");
                        break;
                    }
                    sendAck(seq_);
                    break;
                }
                // Non-data packets in turn are acknowledged before being acted on.
                seq_ = e.digit;
                sendAck(seq_);
                if (e.type == 'F') {
                    r.terminalFailure.assign(d.begin(), d.end());
                    r.error = "the terminal gave up: " + r.terminalFailure;
                    return r;
                }
                // "T" "C" ends the upload: an empty file is created when no data came, and the
                // data is flushed before success is reported.
                if (e.type == 'T' && !d.empty() && d[0] == 'C') {
                    if (!out) out.reset(std::fopen(path.c_str(), "wb"));
                    if (!out || std::fflush(out.get()) != 0) {
                        r.error = "cannot write " + path;
                        return r;
                    }
                    r.ok = true;
                    note("upload of " + wire + " done, " + std::to_string(r.bytes) + " bytes");
                    return r;
                }
                // Other packets in turn are acknowledged and otherwise ignored.
                break;
            }
        }
        // Every case that does not end the job reads the next event against the current deadline.
        e = next(deadline);
    }
}

BPlusHostResult BPlusHost::run() {
    // Each run starts from an empty result; a failed probe or negotiation leaves its error there
    // and no jobs.
    result_ = BPlusHostResult{};
    if (!probe() || !negotiate()) return result_;
    bool ok = true;
    bool fresh = true;
    for (const BPlusHostJob& job : opt_.jobs) {
        // A failure packet, sent by either side, leaves the terminal aborting
        // until the next conversation: begin a new one.
        if (!fresh) {
            link_.pause(link_.nowMs() + opt_.turnaroundMs);
            // Bytes left from the failed job are dropped so the new probe reads only fresh input.
            inPos_ = inLen_ = 0;
            if (!probe() || !negotiate()) {
                BPlusJobResult r;
                r.error = "no new conversation: " + result_.error;
                result_.jobs.push_back(std::move(r));
                // A failed new conversation is recorded as that job's failure; the next job tries
                // again, as fresh stays false.
                ok = false;
                continue;
            }
        }
        BPlusJobResult r = runJob(job);
        // Only a successful job lets the next one run in the same conversation.
        fresh = r.ok;
        if (!r.ok) note("job failed: " + r.error);
        ok = ok && r.ok;
        result_.jobs.push_back(std::move(r));
    }
    result_.ok = ok;
    // When the failures were all in jobs, the overall error is a general one.
    if (!ok && result_.error.empty()) result_.error = "a transfer failed";
    return result_;
}

BPlusHostResult runBPlusHost(int fd, const BPlusHostOptions& options) {
    FdLink link(fd);
    BPlusHost host(link, options);
    return host.run();
}

}  // namespace tvx
