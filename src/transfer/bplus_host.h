// The host side of a CompuServe B+ conversation (the Initiator): it probes
// the terminal with ENQ and ESC "I", exchanges the "+" transport parameters,
// then asks for downloads (the host sends a file from its folder) and uploads
// (the terminal sends a file, the host stores it in its folder), with either
// check, either quote set, one or two packets in flight and resume of an
// interrupted download. It can also misbehave on purpose (a lost
// acknowledgement, a bad check, a failure packet, a stall) so that the
// terminal's recovery can be watched.
//
// The host is written as plain blocking code over a BPlusLink, which gives it
// bytes, a clock and a way to sleep: FdLink runs it on a device or pty, a test
// runs it on a link with scripted bytes and a clock of its own. The host never
// allocates per byte; a packet from the terminal holds at most
// kBPlusHostMaxData data bytes (a longer one is a bad packet), and the file
// names it is given must stay inside its folders.
//
// Threads: one BPlusHost runs on the thread that calls run(); the only thing
// another thread may touch is the cancel flag of its options.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

constexpr size_t kBPlusHostMaxData = 2048;

// Bytes in, bytes out and time, for the host.
class BPlusLink {
  public:
    virtual ~BPlusLink() = default;
    // Milliseconds on a clock that only goes forward.
    virtual int64_t nowMs() = 0;
    // Reads what has arrived into buf, waiting until deadlineMs at most.
    // Returns the byte count, 0 when the deadline passed with nothing, and
    // -1 when the line is gone.
    virtual long read(uint8_t* buf, size_t cap, int64_t deadlineMs) = 0;
    // Writes all n bytes; false when the line is gone.
    virtual bool write(const uint8_t* data, size_t n) = 0;
    // Does nothing, reading nothing, until untilMs.
    virtual void pause(int64_t untilMs) = 0;
};

// A link over a file descriptor (a tty, a pty master, a socket), with the
// steady clock.
class FdLink : public BPlusLink {
  public:
    explicit FdLink(int fd) : fd_(fd) {}
    int64_t nowMs() override;
    long read(uint8_t* buf, size_t cap, int64_t deadlineMs) override;
    bool write(const uint8_t* data, size_t n) override;
    void pause(int64_t untilMs) override;

  private:
    int fd_;
};

enum class BPlusFault {
    None,
    LostAck,   // download: acknowledgements go unheard until the reply time-out;
               // upload: one packet is stored but never acknowledged
    BadCheck,  // download: one packet goes out with a wrong check; upload: one
               // good packet is answered with NAK as if its check were wrong
    Failure,   // a failure packet in place of a data packet or an acknowledgement
    Stall,     // silence for stallMs before a data packet or an acknowledgement
};

struct BPlusHostJob {
    bool upload = false;  // false: the terminal downloads, true: it uploads
    // The file in the host's folder: read from serveDir for a download,
    // written into storeDir for an upload. A plain relative name.
    std::string localName;
    // The name put into the request; empty: localName. It may be anything
    // (a test asks the terminal for hostile names with it).
    std::string wireName;
    char fileType = 'B';  // "A" or "B"
};

struct BPlusHostOptions {
    std::string serveDir = ".";  // downloads are read from here
    std::string storeDir;        // uploads are written here; empty: serveDir
    std::vector<BPlusHostJob> jobs;

    // What the host offers in its "+" packet.
    bool crc = true;               // ask for CRC-16
    bool quoteEverything = false;  // the host's quote set: every control character
    int window = 2;                // packets in flight when the host sends: 1 or 2
    uint8_t blockCode = 16;        // block size in units of 128 bytes (0 means 4)
    bool probeIdentity = true;     // also send ESC "I" and check the answer

    bool sendFileInfo = true;  // a "TI" packet with the size before a download's data
    bool allowResume = true;   // false: every resume request is refused with "Tf"

    BPlusFault fault = BPlusFault::None;
    int faultPacket = 2;  // the data packet (from 1, per job) the fault hits
    int stallMs = 40000;

    int replyTimeoutMs = 10000;  // a wait for the terminal that long is a time-out
    int enqWaitMs = 1000;        // after a double ENQ, resend when no answer comes this soon
    int maxErrors = 10;          // errors per packet; one more ends the job
    int turnaroundMs = 300;      // pause before a new request, so the terminal is back
    uint64_t maxUploadBytes = 1ull << 31;

    const std::atomic<bool>* cancel = nullptr;
    std::function<void(const std::string&)> log;  // progress lines, when set
};

struct BPlusJobResult {
    bool ok = false;
    std::string error;            // why the job failed
    std::string terminalFailure;  // the text of the terminal's failure packet
    uint64_t bytes = 0;           // file data moved in this job
    bool resumeAsked = false;
    bool resumed = false;
    uint64_t resumeOffset = 0;
    int retransmissions = 0;  // packets this side sent again
    int naksSent = 0;
};

struct BPlusHostResult {
    bool ok = false;  // probe, parameters and every job succeeded
    std::string error;
    std::string identity;  // the answer to ESC "I", without CR
    int rows = 0, columns = 0;
    // The terminal's "+" data and what was agreed.
    std::vector<uint8_t> terminalParams;
    int window = 1;
    bool crc = false;
    size_t blockLen = 512;
    std::vector<BPlusJobResult> jobs;
};

// Checks of the protocol, as the host computes them.
uint8_t bplusChecksumUpdate(uint8_t sum, uint8_t byte);
uint16_t bplusCrcUpdate(uint16_t crc, uint8_t byte);

class BPlusHost {
  public:
    BPlusHost(BPlusLink& link, BPlusHostOptions options);

    // Probes, negotiates and runs every job in turn; stops at the first
    // failure of the probe or the negotiation, runs every job otherwise. A
    // job that fails is followed by a new conversation (ENQ and "+"), since
    // the terminal ignores packets after a failure packet until then.
    BPlusHostResult run();

    // The pieces of run(), for a host that decides as it goes.
    bool probe();      // ENQ (and ESC "I"): the terminal answers as a B+ terminal
    bool negotiate();  // the "+" exchange
    BPlusJobResult runJob(const BPlusHostJob& job);
    const BPlusHostResult& result() const { return result_; }

  private:
    enum class Ev { Timeout, Closed, Cancelled, Enq, Nak, Ack, Wait, Packet };
    struct Event {
        Ev kind = Ev::Timeout;
        int digit = 0;  // Ack; the packet's sequence number
        uint8_t type = 0;
        bool good = false;
        std::vector<uint8_t>* data = nullptr;  // the packet's data (rxData_)
    };
    struct Slot {
        int seq;
        uint8_t type;
        std::vector<uint8_t> data;
        int dataNo;  // the data packet's number within the job, 0 for others
    };

    // Line.
    int getByte(int64_t deadline);
    int getQuoted(int64_t deadline, bool& quoted);
    Event next(int64_t deadline);
    Event readPacket(int64_t deadline);
    void put(const std::vector<uint8_t>& bytes);
    void putQuoted(std::vector<uint8_t>& out, uint8_t b) const;
    void transmit(const Slot& slot, bool corruptCheck = false);
    void sendAck(int seq);
    void sendNak();
    void sendFailure(const std::string& codeAndText);

    // Sending with a window.
    bool sendPacket(uint8_t type, std::vector<uint8_t> data, bool dataPacket, BPlusJobResult& job);
    bool pump(BPlusJobResult& job);
    bool flush(BPlusJobResult& job);
    void resendAll(BPlusJobResult& job);

    BPlusJobResult download(const BPlusHostJob& job);
    BPlusJobResult upload(const BPlusHostJob& job);
    // Sends a request packet and waits for the terminal's first answer.
    Event request(std::vector<uint8_t> data, BPlusJobResult& job);
    bool checkIdentity(const std::string& text);
    void note(const std::string& line);
    bool faultHere(BPlusFault f, int dataPacket) const;

    static int nextSeq(int s) { return (s + 1) % 10; }
    static int prevSeq(int s) { return (s + 9) % 10; }

    BPlusLink& link_;
    BPlusHostOptions opt_;
    BPlusHostResult result_;

    std::vector<uint8_t> inBuf_;
    size_t inPos_ = 0, inLen_ = 0;
    std::vector<uint8_t> rxData_;

    int seq_ = 0;  // last packet sent or last good packet received
    bool paramsActive_ = false;
    bool crc_ = false;
    int window_ = 1;
    size_t blockLen_ = 512;
    uint8_t quoteTable_[256] = {};

    std::vector<Slot> outstanding_;  // oldest first
    bool resendRequested_ = false;
    int64_t enqDeadline_ = 0;   // when a double ENQ goes unanswered, resend
    int64_t waitDeadline_ = 0;  // the reply time-out of the oldest packet in flight
    bool deaf_ = false;         // the lost-ack fault: acknowledgements go unheard
    bool faultDone_ = false;
    int dataPackets_ = 0;  // data packets of the current job
    int errors_ = 0;
    std::string failure_;  // the terminal's failure packet, once seen
};

// Opens nothing: runs a host over an open descriptor until it has finished.
BPlusHostResult runBPlusHost(int fd, const BPlusHostOptions& options);

// A name for the host's own folders: relative, no "..", no empty or control
// characters; sub-folders are allowed.
bool bplusHostNameIsSafe(const std::string& name);

}  // namespace tvx
