// CompuServe B+: the wire format (answers, quoting, both checks), and the
// terminal side against a host scripted here from the protocol's
// description: the probe, the "+" exchange, the transfer request and the
// data packets of downloads and uploads, over a pty, with line faults from
// the line simulator; resume, the host's failure packet, an over-long
// packet and names that would leave their folders.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/errors.h"
#include "transfer/bplus.h"
#include "transfer/bplus_script.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

using namespace tvx::test::bplus;

// ---------------------------------------------------------------- terminal side

// Plays the terminal component: answers probes and runs exchanges on what
// waits in the port until a transfer is requested (or ms pass).
struct Request {
    bool transfer = false;
    bool upload = false;
};

// stop: the host has finished its part; nothing more will come.
Request terminalUntilRequest(Side& t, int ms, const std::atomic<bool>* stop = nullptr) {
    ProtocolData& p = *t.p;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool active = false;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        platform::processMessagesUntil([] { return false; }, 2);
        if (active) {
            bool done = false, upload = false, transfer = false;
            if (PortCharReady(t.port()) > 0) {
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince >
                       std::chrono::milliseconds(1500)) {
                // The exchange's timer: a host gone quiet ends it.
                BPlusProcess(p, false, done, upload, transfer);
                active = false;
                continue;
            }
            BPlusProcess(p, true, done, upload, transfer);
            if (!done) continue;
            active = false;
            if (transfer) return Request{true, upload};
            continue;
        }
        if (PortCharReady(t.port()) <= 0) {
            if (stop && *stop) break;
            continue;
        }
        uint8_t c = 0;
        PortPeekChar(t.port(), c, 1);
        if (c == DLE) {
            uint16_t timer = 0;
            BPlusStart(p, timer);
            active = true;
            quietSince = std::chrono::steady_clock::now();
            continue;
        }
        PortGetChar(t.port(), c);
        if (c == ENQ) BPlusAnswerENQ(p);
    }
    return Request{};
}

void startTransfer(Side& t, bool upload) {
    if (upload)
        StartProtocol(*t.p, ptBPlus, TransmitBPlusStep, PrepareTransmitBPlus);
    else
        StartProtocol(*t.p, ptBPlus, ReceiveBPlusStep, PrepareReceiveBPlus);
}

class BPlusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    void select(Side& t, const std::string& down, const std::string& up = {}) {
        ASSERT_EQ(InitBPlus(*t.p), 0);
        t.p->UpcaseFileNames = 0;
        SetDestDir(*t.p, down.c_str());
        SetBPlusUploadDir(*t.p, up.c_str());
    }
};

// A record for the codec alone: no port; bytes from a feed, to a sink.
struct Codec {
    Codec() {
        InitProtocolData(p, 0, 0);
        InitBPlus(*p);
        bps(*p).Sink = &out;
    }
    ~Codec() { DoneProtocolData(p); }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    void feed(const std::string& s) {
        in = s;
        bps(*p).Feed = reinterpret_cast<const uint8_t*>(in.data());
        bps(*p).FeedLen = in.size();
        bps(*p).FeedPos = 0;
    }
    std::string sent() const { return std::string(out.begin(), out.end()); }
    ProtocolData* p = nullptr;
    std::vector<uint8_t> out;
    std::string in;
};

// ---------------------------------------------------------------- codec

TEST(BPlusCodec, AnswersChecksAndQuoting) {
    Codec c;
    BPlusAnswerENQ(*c.p);
    EXPECT_EQ(c.sent(), std::string("\x10++\x10"
                                    "0"));
    c.out.clear();
    BPlusAnswerESCI(*c.p, 80, 25);
    EXPECT_EQ(c.sent(), "#IB1,SS8o,GF,PB,DT,+234\r");

    std::string digits = "123456789";
    uint16_t crc = 0xFFFF;
    for (char ch : digits) crc = bplusCrc(static_cast<uint8_t>(ch), crc);
    EXPECT_EQ(crc, 0x29B1);

    // "1", "T", "C", ETX: checksum 64, CRC-16 34 6F.
    BPlusState& b = bps(*c.p);
    b.SeqNum = 0;
    b.Slots[1].Buf[0] = 'C';
    c.out.clear();
    bplusSendPacket(*c.p, 'T', 1);
    EXPECT_EQ(c.sent(), std::string("\x10"
                                    "B1TC\x03\x64",
                                    7));
    c.p->BlockCheckMethod = bcmCrc16;
    b.ParamsActive = true;
    b.SeqNum = 0;
    b.NextSlot = 1;
    c.out.clear();
    bplusSendPacket(*c.p, 'T', 1);
    EXPECT_EQ(c.sent(), std::string("\x10"
                                    "B1TC\x03\x34\x6F",
                                    8));

    // Quoting: DLE as DLE "P" with the default set; 93 as DLE "s" with all.
    struct {
        bool all;
        uint8_t byte;
        std::string wire;
    } cases[] = {
        {false, 0x10, "\x10P"}, {false, 0x93, "\x93"}, {false, 'A', "A"},
        {true, 0x93, "\x10s"},  {true, 0x00, "\x10@"}, {true, 0x9F, "\x10\x7F"},
    };
    for (const auto& k : cases) {
        bplusClearQuotes(b);
        bplusApplyQuoteSet(b, (k.all ? kBPlusAllQuoteSet : kBPlusDefaultQuoteSet).data());
        b.Slots[1].Buf[0] = k.byte;
        b.SeqNum = 0;
        b.NextSlot = 1;
        c.out.clear();
        bplusSendPacket(*c.p, 'N', 1);
        EXPECT_EQ(c.sent().substr(4, k.wire.size()), k.wire) << int(k.byte);
        // And read back as the byte.
        c.p->BlockCheckMethod = bcmChecksum;
        b.ParamsActive = false;
        const std::string pkt = Host::frame(1, 'N', std::string(1, char(k.byte)), false, k.all);
        c.feed(pkt.substr(2));
        b.PacketState = 2;
        b.SeqNum = 0;
        b.ExpectedSeq = 1;
        ASSERT_EQ(bplusReceivePacket(*c.p), kBpComplete);
        EXPECT_EQ(c.p->ProtocolStatus, stOK);
        EXPECT_EQ(b.Slots[0].Buf[0], k.byte);
        c.p->BlockCheckMethod = bcmCrc16;
        b.ParamsActive = true;
    }
}

TEST(BPlusCodec, ReceiverSequenceRulesAndOverflow) {
    Codec c;
    BPlusState& b = bps(*c.p);
    auto run = [&](int seq, const std::string& data, int expected = 5, int last = 4) {
        c.out.clear();
        c.p->ProtocolStatus = stOK;
        c.feed(Host::frame(seq, 'N', data, false, false));
        b.PacketState = 0;
        b.SeqNum = last;
        b.ExpectedSeq = expected;
        return bplusReceivePacket(*c.p);
    };
    // In sequence: complete and good.
    EXPECT_EQ(run(5, "abc"), kBpComplete);
    EXPECT_EQ(b.SeqNum, 5);
    EXPECT_EQ(b.PacketLen, 4);
    // The last good number again: acknowledged again, not taken.
    EXPECT_EQ(run(4, "abc"), kBpMore);
    EXPECT_EQ(c.sent(),
              "\x10"
              "4");
    // Two ahead: dropped silently.
    EXPECT_EQ(run(6, "abc"), kBpMore);
    EXPECT_EQ(c.sent(), "");
    EXPECT_EQ(c.p->ProtocolError, 0);
    // Any other number: a sequence error, cleared by the next good packet.
    EXPECT_EQ(run(8, "abc"), kBpMore);
    EXPECT_EQ(c.p->ProtocolError, ecSequenceError);
    EXPECT_EQ(run(5, "abc"), kBpComplete);
    EXPECT_EQ(c.p->ProtocolError, 0);
    // After 9 comes 0.
    EXPECT_EQ(run(0, "x", 0, 9), kBpComplete);
    // A bad check: NAK.
    std::string bad = Host::frame(5, 'N', "abc", false, false);
    bad.back() ^= 0x01;
    c.out.clear();
    c.feed(bad);
    b.PacketState = 0;
    b.SeqNum = 4;
    b.ExpectedSeq = 5;
    b.NakSent = false;
    EXPECT_EQ(bplusReceivePacket(*c.p), kBpMore);
    EXPECT_EQ(c.p->ProtocolStatus, stBlockCheckError);
    EXPECT_EQ(c.sent(), "\x15");
    // More data than the buffer holds: refused (NAK) with a correct check,
    // nothing stored past the buffer.
    b.NakSent = false;
    c.p->BlockErrors = 0;
    EXPECT_EQ(run(5, std::string(kBPlusMaxData + 100, 'z')), kBpMore);
    EXPECT_EQ(c.p->ProtocolStatus, stBlockCheckError);
    EXPECT_EQ(c.sent(), "\x15");
    EXPECT_EQ(b.SeqNum, 4);
    // Exactly the buffer: taken.
    EXPECT_EQ(run(5, std::string(kBPlusMaxData, 'y')), kBpComplete);
    EXPECT_EQ(b.PacketLen - 1, kBPlusMaxData);
}

// ---------------------------------------------------------------- transfers

struct Size {
    size_t bytes;
    Options opt;
};

TEST_F(BPlusTest, DownloadsWithEachCheckAndQuoteSet) {
    const Size cases[] = {
        {0, {true, true, false, 4}},     {1, {false, false, false, 4}},
        {5000, {true, false, true, 4}},  {70000, {true, true, true, 16}},
        {3000, {false, true, false, 0}},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const std::string down = dir.sub("down");
        Pty pty;
        Side t(pty.path());
        select(t, down);
        const std::string data = randomData(k.bytes, static_cast<unsigned>(k.bytes + 3));
        bool hostOk = false;
        std::thread host([&] {
            Host h(pty.master());
            if (!hostHandshake(h, k.opt)) return;
            h.send('T', "DBfile.bin");
            if (h.ack() != h.seq) return;
            const size_t block = (k.opt.blockCode ? std::min<size_t>(k.opt.blockCode, 8) : 4) * 128;
            hostOk = hostSendFile(h, data, block);
        });
        const Request r = terminalUntilRequest(t, 10000);
        EXPECT_TRUE(r.transfer);
        EXPECT_FALSE(r.upload);
        if (r.transfer) {
            startTransfer(t, false);
            EXPECT_TRUE(waitFinished({&t}, 20000));
        }
        host.join();
        EXPECT_TRUE(hostOk) << k.bytes;
        EXPECT_EQ(t.finishCode(), 0) << k.bytes;
        EXPECT_TRUE(readFile(down + "/file.bin") == data) << k.bytes;
        EXPECT_EQ(t.count(lcReceiveOK), 1);
    }
}

// Receives an upload as the host; the file's bytes, or nullopt. Checks that
// nothing the terminal sends in a packet is an unquoted control character
// when all are to be quoted, and the packet sizes.
std::optional<std::string> hostReceiveFile(Host& h, bool quoteAll, size_t& maxData,
                                           bool& rawControl) {
    std::string got;
    int expected = (h.seq + 1) % 10;
    for (int errors = 0; errors < 20;) {
        int a = -1;
        Packet p;
        const char k = h.next(5000, a, p);
        if (k == 0) return std::nullopt;
        if (k == 'E') {
            // The terminal asks for the last acknowledgement again.
            h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + h.seq)});
            continue;
        }
        if (k != 'P') continue;
        if (!p.good) {
            ++errors;
            h.write(std::string(1, static_cast<char>(NAK)));
            continue;
        }
        if (p.seq != expected) {
            // A repeat of the last one taken is acknowledged again; one ahead
            // of a lost packet is ignored.
            if (p.seq == h.seq)
                h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + p.seq)});
            continue;
        }
        h.seq = p.seq;
        expected = (p.seq + 1) % 10;
        h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + p.seq)});
        if (p.type == 'N') {
            got += p.data;
            maxData = std::max(maxData, p.data.size());
        } else if (p.type == 'T' && p.data == "C") {
            break;
        } else {
            return std::nullopt;
        }
    }
    // The terminal's bytes: with every control character quoted, the only
    // raw ones are DLE and ETX (framing) and none of 80 to 9F.
    if (quoteAll)
        for (unsigned char c : h.seen())
            if (controlChar(c) && c != DLE && c != ETX) rawControl = true;
    return got;
}

TEST_F(BPlusTest, UploadsWithEachCheckAndQuoteSet) {
    const struct {
        size_t bytes;
        Options opt;
        bool twoK;
        size_t block;
    } cases[] = {
        {0, {true, true, false, 4}, false, 0},
        {4000, {false, false, true, 4}, false, 1024},
        {9000, {true, true, true, 4}, false, 1024},
        {9000, {true, true, false, 16}, true, 2048},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const std::string up = dir.sub("up");
        Pty pty;
        Side t(pty.path());
        select(t, dir.sub("down"), up);
        if (k.twoK) t.p->Flags |= pfBP2KTransmit;
        SetBPlusOwnParams(k.twoK ? 1000 : 0);
        const std::string data = randomData(k.bytes, static_cast<unsigned>(k.bytes + 11));
        writeFile(up + "/send.dat", data);
        std::optional<std::string> got;
        size_t maxData = 0;
        bool rawControl = false;
        std::thread host([&] {
            Host h(pty.master());
            if (!hostHandshake(h, k.opt)) return;
            h.send('T', "UBsend.dat");
            got = hostReceiveFile(h, k.opt.quoteAll, maxData, rawControl);
        });
        const Request r = terminalUntilRequest(t, 10000);
        EXPECT_TRUE(r.transfer);
        EXPECT_TRUE(r.upload);
        if (r.transfer) {
            startTransfer(t, true);
            EXPECT_TRUE(waitFinished({&t}, 20000));
        }
        host.join();
        ASSERT_TRUE(got.has_value()) << k.bytes;
        EXPECT_TRUE(*got == data) << k.bytes;
        EXPECT_EQ(t.finishCode(), 0) << k.bytes;
        EXPECT_EQ(maxData, k.block) << k.bytes;
        EXPECT_FALSE(rawControl);
        EXPECT_EQ(t.count(lcTransmitOK), 1);
    }
}

// An owner that answers the resume question and records the finish.
struct Owner {
    explicit Owner(ProtocolData& p, uint16_t resume) : resume(resume) {
        target = platform::createTarget([this](uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
            if (m == pmResume) return this->resume;
            if (m == pmAcceptFile) return 1;
            if (m == pmError) errors.push_back(static_cast<int16_t>(w));
            if (m == pmFinish) {
                finished = true;
                code = static_cast<int16_t>(w);
            }
            return 0;
        });
        SetMsgWindow(p, target);
    }
    ~Owner() { platform::destroyTarget(target); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    uint16_t resume;
    platform::TargetHandle target = 0;
    bool finished = false;
    int32_t code = 1;
    std::vector<int32_t> errors;
};

TEST_F(BPlusTest, ResumeOfAnInterruptedDownloadAndTheHostsRefusal) {
    for (bool hostResumes : {true, false}) {
        SCOPED_TRACE(hostResumes);
        TempDir dir;
        const std::string down = dir.sub("down");
        const std::string data = randomData(6000, 5);
        const size_t have = 2500;
        writeFile(down + "/part.bin", data.substr(0, have));
        Pty pty;
        Side t(pty.path());
        select(t, down);
        Owner owner(*t.p, wfWriteResume);
        std::string request;
        bool hostOk = false;
        std::thread host([&] {
            Host h(pty.master());
            if (!hostHandshake(h, Options{})) return;
            h.send('T', "DBpart.bin");
            // The terminal asks to resume: "r", size, check, each with a blank.
            Packet r = h.packet();
            if (!r.good || r.type != 'T') return;
            request = r.data;
            h.seq = r.seq;
            h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + r.seq)});
            if (hostResumes) {
                hostOk = hostSendFile(h, data, 1024, have);
            } else {
                h.send('T', "f");
                if (h.ack() != h.seq) return;
                hostOk = hostSendFile(h, data, 1024);
            }
        });
        const Request req = terminalUntilRequest(t, 10000);
        EXPECT_TRUE(req.transfer);
        if (req.transfer) {
            startTransfer(t, false);
            EXPECT_TRUE(platform::processMessagesUntil([&] { return owner.finished; }, 20000));
        }
        host.join();
        EXPECT_TRUE(hostOk);
        EXPECT_EQ(request, "r2500 " + std::to_string(hostCrc(data.substr(0, have))) + " ");
        EXPECT_EQ(owner.code, 0);
        EXPECT_TRUE(readFile(down + "/part.bin") == data);
        EXPECT_EQ(t.p->InitFilePos, hostResumes ? static_cast<int32_t>(have) : 0);
    }
}

TEST_F(BPlusTest, TheHostsFailurePacketEndsADownloadAsCancelled) {
    TempDir dir;
    const std::string down = dir.sub("down");
    Pty pty;
    Side t(pty.path());
    select(t, down);
    int ackOfFailure = -1;
    std::thread host([&] {
        Host h(pty.master());
        if (!hostHandshake(h, Options{})) return;
        h.send('T', "DBgone.bin");
        if (h.ack() != h.seq) return;
        h.send('N', "some data");
        if (h.ack() != h.seq) return;
        h.send('F', "AAborted by host");
        ackOfFailure = h.ack() == h.seq ? 1 : 0;
    });
    const Request req = terminalUntilRequest(t, 10000);
    ASSERT_TRUE(req.transfer);
    startTransfer(t, false);
    EXPECT_TRUE(waitFinished({&t}, 20000));
    host.join();
    EXPECT_EQ(ackOfFailure, 1);
    EXPECT_EQ(t.finishCode(), ecCancelRequested);
    EXPECT_EQ(t.count(lcReceiveFail), 1);
    EXPECT_EQ(t.count(lcReceiveOK), 0);
}

// Requests the terminal must refuse: names that would leave their folders,
// uploads from anywhere but the upload folder, a download that cannot be
// created (its error code negative). Each refusal is a failure packet; the
// accepted ones run.
TEST_F(BPlusTest, RequestsNamingFilesOutsideTheirFoldersAreRefused) {
    TempDir dir;
    const std::string down = dir.sub("down");
    const std::string up = dir.sub("up");
    dir.sub("up/sub");
    writeFile(up + "/sub/ok.dat", "fine");
    writeFile(dir.file("secret.txt"), "secret");
    writeFile(dir.file("plain"), "x");
    const struct {
        std::string request;
        const char* failure;  // nullptr: accepted
        bool badFolder;
    } cases[] = {
        {"DB../escape.bin", "AFile rejected", false},
        {"DBsub\\..\\..\\escape.bin", "AFile rejected", false},
        {"DB/etc/cron.d/job", nullptr, false},  // lands as down/job
        {"UB../secret.txt", "AFile rejected", false},
        {"UB" + dir.file("secret.txt"), "AFile rejected", false},
        {"UBsub/../../secret.txt", "AFile rejected", false},
        {"UBC:\\secret.txt", "AFile rejected", false},
        {"UBsub/ok.dat", nullptr, false},
        {"UBmissing.dat", "AFile Error", false},
        {"XBname", "NUnimplemented Transfer Function", false},
        {"DZname", "NUnimplemented File Type", false},
        {"DBnew.bin", "AAborted by user", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        Pty pty;
        Side t(pty.path());
        select(t, k.badFolder ? dir.file("plain") + "/below" : down, up);
        Packet answer;
        int ackNo = -1;
        std::atomic<bool> hostDone{false};
        std::thread host([&] {
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag = true; }
            } done{hostDone};
            Host h(pty.master());
            if (!hostHandshake(h, Options{})) return;
            h.send('T', k.request);
            const int a = h.ack();
            if (a == -2) answer = h.last;
            ackNo = a;
            if (answer.type == 'F')
                h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + answer.seq)});
        });
        const Request req = terminalUntilRequest(t, 5000, &hostDone);
        host.join();
        if (k.failure) {
            EXPECT_FALSE(req.transfer);
            EXPECT_EQ(answer.type, 'F');
            EXPECT_EQ(answer.data, k.failure);
        } else {
            EXPECT_TRUE(req.transfer);
            // A download is acknowledged; an upload is answered by its data.
            if (k.request[0] == 'D') {
                EXPECT_GE(ackNo, 0);
            }
        }
        if (k.badFolder) {
            ASSERT_FALSE(t.errors().empty());
            EXPECT_LT(t.errors().back(), 0);
        }
    }
    EXPECT_FALSE(fileExists(dir.file("escape.bin")));
    EXPECT_TRUE(fileExists(down + "/job"));
}

// Noise on the line: flipped bits, and lost bytes from the terminal
// (acknowledgements among them) in a download; the host repeats what went
// unanswered, the terminal repeats what was refused, and the files arrive
// whole.
TEST_F(BPlusTest, TransfersSurviveLineNoise) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload);
        TempDir dir;
        const std::string down = dir.sub("down");
        const std::string up = dir.sub("up");
        const std::string data = randomData(30000, upload ? 8 : 9);
        writeFile(up + "/noisy.bin", data);
        Pty termPty, hostPty;
        // An upload's acknowledgements stay clean: a garbled one ends an
        // upload by design.
        LineFaults toTerminal;
        toTerminal.bitFlip = upload ? 0 : 0.0005;
        LineFaults toHost;
        toHost.bitFlip = upload ? 0.0001 : 0.002;
        toHost.drop = upload ? 0 : 0.002;
        LineSim line(termPty.master(), hostPty.master(), toHost, toTerminal, upload ? 21 : 22);
        Side t(termPty.path());
        select(t, down, up);
        t.p->HandshakeWait = 36;  // the host's repeats come quickly
        std::optional<std::string> got;
        bool hostOk = false;
        std::thread host([&] {
            // The host speaks on the far pty's own end; the simulator joins
            // the two masters.
            const int fd = ::open(hostPty.path().c_str(), O_RDWR | O_NOCTTY);
            Host h(fd);
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            bool shook = false;
            for (int i = 0; i < 5 && !shook; ++i) {
                if (i) h.drain(2000);
                shook = hostHandshake(h, Options{});
            }
            if (!shook) return;
            const int mySeq = (h.seq + 1) % 10;
            h.send('T', upload ? "UBnoisy.bin" : "DBnoisy.bin");
            if (upload) {
                size_t maxData = 0;
                bool raw = false;
                got = hostReceiveFile(h, false, maxData, raw);
                return;
            }
            for (int i = 0; i < 5; ++i) {
                if (h.ack(3000) == mySeq) {
                    hostOk = hostSendFile(h, data, 512);
                    return;
                }
                h.write(Host::frame(mySeq, 'T', "DBnoisy.bin", h.crc, h.quoteAll));
            }
        });
        const Request req = terminalUntilRequest(t, 30000);
        EXPECT_TRUE(req.transfer);
        if (req.transfer) {
            startTransfer(t, upload);
            EXPECT_TRUE(waitFinished({&t}, 90000));
        }
        host.join();
        if (upload) {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == data);
        } else {
            EXPECT_TRUE(hostOk);
            EXPECT_TRUE(readFile(down + "/noisy.bin") == data);
        }
        EXPECT_EQ(t.finishCode(), 0);
    }
}

// A cancel sends the failure packet and waits for its acknowledgement; a
// second cancel during that wait ends the transfer at once, as cancelled,
// and the partial file is not logged as received.
TEST_F(BPlusTest, CancelSendsAFailurePacketAndASecondCancelEndsTheWait) {
    TempDir dir;
    const std::string down = dir.sub("down");
    Pty pty;
    Side t(pty.path());
    select(t, down);
    Packet failure;
    std::atomic<bool> dataAcked{false};
    std::thread host([&] {
        Host h(pty.master());
        if (!hostHandshake(h, Options{})) return;
        h.send('T', "DBhalf.bin");
        if (h.ack() != h.seq) return;
        h.send('N', std::string(512, 'a'));
        if (h.ack() != h.seq) return;
        dataAcked = true;
        failure = h.packet(10000);  // never acknowledged
    });
    const Request req = terminalUntilRequest(t, 10000);
    ASSERT_TRUE(req.transfer);
    startTransfer(t, false);
    ASSERT_TRUE(platform::processMessagesUntil([&] { return dataAcked.load(); }, 10000));
    CancelProtocol(*t.p);
    // The final wait runs (a host that never answers would hold it for
    // FinishWait); the second cancel ends it.
    EXPECT_FALSE(waitFinished({&t}, 300));
    CancelProtocol(*t.p);
    EXPECT_TRUE(waitFinished({&t}, 2000));
    host.join();
    EXPECT_EQ(failure.type, 'F');
    EXPECT_EQ(failure.data, "AAborted by user");
    EXPECT_EQ(t.finishCode(), ecCancelRequested);
    EXPECT_EQ(t.count(lcReceiveOK), 0);
}

// ---------------------------------------------------------------- the hand-over

// Watches the port's data-available offers and reads nothing: the terminal,
// still registered while the transfer takes the line over.
class Offers {
  public:
    explicit Offers(PortHandle port) : port_(port) {
        PortSetAvailThreshold(port_, 1);
        PortAddNotify(port_, 0, &Offers::seen, true, this);
    }
    ~Offers() { leave(); }
    Offers(const Offers&) = delete;
    Offers& operator=(const Offers&) = delete;
    void leave() {
        if (!port_) return;
        PortRemoveNotify(port_, 0, &Offers::seen, this);
        PortWaitDelivery(port_, 5000);  // called no more from here on
        port_ = 0;
    }
    int count() {
        std::lock_guard<std::mutex> g(m_);
        return n_;
    }
    bool waitBeyond(int n, int ms) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return n_ > n; });
    }

  private:
    static void seen(TargetHandle, uint32_t msg, uintptr_t, intptr_t, void* ctx) {
        if (msg != kMsgTriggerAvail) return;
        auto* o = static_cast<Offers*>(ctx);
        {
            std::lock_guard<std::mutex> g(o->m_);
            ++o->n_;
        }
        o->cv_.notify_all();
    }
    PortHandle port_;
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

// The machine's step with a moment put in after its first run (the direct
// call of the start, message 0): arrive() runs there, on the starting
// thread, before the start registers the step with the port.
StepProc gHandOverStep = nullptr;
std::function<void()> gArrive;

int32_t handOverStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    const int32_t r = gHandOverStep(msg, handle, lParam);
    if (msg == 0 && gArrive) std::exchange(gArrive, nullptr)();
    return r;
}

// The host answers the terminal's first packet (an upload) or sends its own
// (a failure packet ending a download) just as the transfer takes over: after
// the machine's first step has looked for input, before its step is
// registered. The port offers those bytes to the terminal then and, as it
// offers each arrival once, never again; the machine must still answer
// them. Its own time-outs are set beyond the host's patience, so only an
// answer to those bytes counts.
TEST_F(BPlusTest, HostBytesArrivingAsTheTransferTakesOverAreAnswered) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload);
        TempDir dir;
        const std::string down = dir.sub("down");
        const std::string up = dir.sub("up");
        const std::string data = randomData(3000, 23);
        writeFile(up + "/send.dat", data);
        Pty pty;
        Side t(pty.path());
        select(t, down, up);
        SetBPlusOwnParams(0);
        Host h(pty.master());
        bool hostOk = false;
        std::thread host([&] {
            // One packet in flight: the first step sends exactly one.
            if (!hostHandshake(h, Options{false, true, false, 4})) return;
            h.send('T', upload ? "UBsend.dat" : "DBgone.bin");
            hostOk = upload || h.ack() == h.seq;
        });
        const Request req = terminalUntilRequest(t, 10000);
        host.join();
        ASSERT_TRUE(hostOk);
        ASSERT_TRUE(req.transfer);
        ASSERT_EQ(req.upload, upload);

        t.p->HandshakeWait = 1092;  // a minute
        Offers terminal(t.port());
        Packet first;
        bool offered = false;
        gHandOverStep = upload ? TransmitBPlusStep : ReceiveBPlusStep;
        gArrive = [&] {
            const int before = terminal.count();
            if (upload) {
                first = h.packet();
                h.seq = first.seq;
                h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + first.seq)});
            } else {
                h.send('F', "AAborted by host");
            }
            offered = terminal.waitBeyond(before, 10000);
        };
        StartProtocol(*t.p, ptBPlus, handOverStep,
                      upload ? PrepareTransmitBPlus : PrepareReceiveBPlus);
        terminal.leave();
        EXPECT_TRUE(offered);
        if (upload) {
            ASSERT_TRUE(first.good);
            EXPECT_EQ(first.type, 'N');
            size_t maxData = 0;
            bool rawControl = false;
            const auto rest = hostReceiveFile(h, false, maxData, rawControl);
            ASSERT_TRUE(rest.has_value()) << "no packet after the acknowledged first";
            EXPECT_TRUE(first.data + *rest == data);
        } else {
            EXPECT_EQ(h.ack(), h.seq) << "the failure packet went unanswered";
        }
        if (!waitFinished({&t}, 10000)) {
            // Still running: leave no transfer behind on the port.
            CancelProtocol(*t.p);
            CancelProtocol(*t.p);
            waitFinished({&t}, 5000);
            ADD_FAILURE() << "the transfer did not finish";
        }
        EXPECT_EQ(t.finishCode(), upload ? 0 : ecCancelRequested);
    }
}

}  // namespace
