// CompuServe B+ end to end: our terminal component with its protocol
// component on one pty, the host simulator on another, the line simulator
// between them. The host runs a whole conversation (probe, parameters, then
// its requests in turn); the terminal detects each request, transfers, and is
// given back its detection afterwards as the main window does. Every file is
// compared byte for byte on the other side. With BPLUS_DEBUG set in the
// environment both sides tell their steps on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "components/TvProtocol.h"
#include "components/TvTerm.h"
#include "engine/errors.h"
#include "transfer/bplus.h"
#include "transfer/bplus_host.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

constexpr int kCom = 11;

struct BPlusInterop : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { platform::processMessages(); }
};

testing::AssertionResult sameFile(const std::string& got, const std::string& want) {
    if (!fileExists(got)) return testing::AssertionFailure() << got << " is missing";
    const std::string a = readFile(got), b = readFile(want);
    if (a == b) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return testing::AssertionFailure() << got << ": " << a.size() << " bytes, want " << b.size()
                                       << ", first difference at " << i;
}

// The folders of one run: what the host serves and stores, what the terminal
// downloads into and may upload from.
struct Folders {
    TempDir root;
    std::string serve = root.sub("serve");
    std::string store = root.sub("store");
    std::string down = root.sub("down");
    std::string up = root.sub("up");
};

struct Session {
    BPlusHostOptions host;
    LineFaults toTerminal, toHost;
    unsigned seed = 1;
    uint16_t handshakeTicks = 73;  // the terminal's wait for a packet: 4 s
    uint16_t writeFail = wfWriteRename;
    // When set, the host is "tvx bplus-host" with these arguments after
    // "-d DEVICE", run as its own process.
    std::vector<std::string> command;
};

struct Outcome {
    BPlusHostResult host;
    std::vector<int32_t> finishCodes;  // the terminal's transfers, in order
    int starts = 0;
    bool hostDone = false;
    int exitStatus = -1;  // of the host command
};

Outcome converse(const Folders& f, Session s) {
    Outcome out;
    Pty termPty, hostPty;
    const std::string var = "TARVEX_COM" + std::to_string(kCom);
    setenv(var.c_str(), termPty.path().c_str(), 1);

    terminal::TTvxEmulator emu;
    emu.setEmulatorType(terminal::etANSI);
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    port->SetComNumber(kCom);
    port->SetBaud(115200);
    port->AutoOpen = false;
    auto* proto = new TTvxProtocol(&form);
    proto->SetComPort(port);
    proto->SetProtocolType(ptBPlus);
    proto->SetDestinationDirectory(f.down + "/");
    proto->SetBPlusUploadDirectory(f.up);
    proto->SetUpcaseFileNames(false);
    proto->SetHandshakeWait(s.handshakeTicks);
    proto->SetFinishWait(s.handshakeTicks);
    proto->SetWriteFailAction(s.writeFail);
    auto* term = new TTvxBPTerminal(&form);
    term->SetEmulator(&emu);
    term->SetProtocol(proto);
    term->OnBPlusStart = [&](TTvxCustomTerminal* t) {
        if (getenv("BPLUS_DEBUG"))
            fprintf(stderr, "terminal: start %s\n", proto->FileName().c_str());
        ++out.starts;
        t->SetActive(false);
    };
    proto->OnProtocolFinish = [&](TTvxCustomProtocol*, int32_t code) {
        if (getenv("BPLUS_DEBUG")) fprintf(stderr, "terminal: finish %d\n", code);
        out.finishCodes.push_back(code);
    };
    if (getenv("BPLUS_DEBUG"))
        s.host.log = [](const std::string& l) { fprintf(stderr, "host: %s\n", l.c_str()); };
    port->SetOpen(true);
    term->SetActive(true);
    term->EnableBPlus(true);

    LineSim line(termPty.master(), hostPty.master(), s.toHost, s.toTerminal, s.seed);
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
        if (!s.command.empty()) {
            std::vector<std::string> args = {TVX_BINARY, "bplus-host", "-d", hostPty.path()};
            args.insert(args.end(), s.command.begin(), s.command.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            int status = 0;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
                waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                out.exitStatus = WEXITSTATUS(status);
            hostDone = true;
            return;
        }
        const int fd = ::open(hostPty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        out.host = runBPlusHost(fd, s.host);
        ::close(fd);
        hostDone = true;
    });
    // The main thread serves the components; after each transfer (its finish
    // event, since the record belongs to the steps meanwhile) the terminal
    // takes the line back and watches for the host again.
    platform::processMessagesUntil(
        [&] {
            if (!term->BPlusEnabled() &&
                out.finishCodes.size() == static_cast<size_t>(out.starts)) {
                term->SetActive(true);
                term->EnableBPlus(true);
            }
            return hostDone.load();
        },
        240000);
    host.join();
    // The terminal's last transfer ends on its own after the host's last word.
    platform::processMessagesUntil(
        [&] { return out.finishCodes.size() == static_cast<size_t>(out.starts); }, 20000);
    out.hostDone = hostDone;
    port->SetOpen(false);
    unsetenv(var.c_str());
    return out;
}

BPlusHostOptions hostOptions(const Folders& f) {
    BPlusHostOptions o;
    o.serveDir = f.serve;
    o.storeDir = f.store;
    o.replyTimeoutMs = 3000;
    o.enqWaitMs = 500;
    o.turnaroundMs = 400;
    return o;
}

BPlusHostJob job(bool upload, const std::string& name, const std::string& wire = "") {
    BPlusHostJob j;
    j.upload = upload;
    j.localName = name;
    j.wireName = wire;
    return j;
}

std::string describe(const Outcome& o) {
    std::ostringstream s;
    s << "host: " << (o.host.ok ? "ok" : o.host.error);
    for (size_t i = 0; i < o.host.jobs.size(); ++i)
        s << " | job " << i << ": " << (o.host.jobs[i].ok ? "ok" : o.host.jobs[i].error);
    s << " | terminal finishes:";
    for (int32_t c : o.finishCodes) s << " " << c;
    return s.str();
}

}  // namespace

// Downloads and uploads of the usual sizes in one conversation, for each
// check and each quote set (and both windows).
TEST_F(BPlusInterop, DownloadsAndUploadsOfEverySize) {
    struct Case {
        bool crc;
        bool everything;
        int window;
    };
    const Case cases[] = {{true, false, 2}, {false, false, 1}, {true, true, 1}, {false, true, 2}};
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 200 * 1024};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.crc ? "crc" : "checksum") << (c.everything ? ", quote all" : "")
                     << ", window " << c.window);
        Folders f;
        Session s;
        s.host = hostOptions(f);
        s.host.crc = c.crc;
        s.host.quoteEverything = c.everything;
        s.host.window = c.window;
        for (size_t n : sizes) {
            const std::string name = "f" + std::to_string(n) + ".bin";
            writeFile(f.serve + "/" + name, randomData(n, static_cast<unsigned>(n) + 1));
            writeFile(f.up + "/" + name, randomData(n, static_cast<unsigned>(n) + 2));
            s.host.jobs.push_back(job(false, name));
            s.host.jobs.push_back(job(true, name));
        }
        const Outcome o = converse(f, s);
        ASSERT_TRUE(o.hostDone);
        EXPECT_TRUE(o.host.ok) << describe(o);
        EXPECT_EQ(o.host.crc, c.crc);
        EXPECT_EQ(o.starts, static_cast<int>(s.host.jobs.size()));
        for (int32_t code : o.finishCodes) EXPECT_EQ(code, 0) << describe(o);
        for (size_t n : sizes) {
            const std::string name = "f" + std::to_string(n) + ".bin";
            EXPECT_TRUE(sameFile(f.down + "/" + name, f.serve + "/" + name));
            EXPECT_TRUE(sameFile(f.store + "/" + name, f.up + "/" + name));
        }
    }
}

// The host gives up in the middle of a download with a failure packet; the
// terminal ends the transfer as failed and keeps what it has. A second
// conversation resumes from there; one with a changed start is refused the
// resume and starts over.
TEST_F(BPlusInterop, FailurePacketThenResume) {
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "crc" : "checksum");
        Folders f;
        const std::string data = randomData(60000, 21);
        writeFile(f.serve + "/big.bin", data);

        Session first;
        first.host = hostOptions(f);
        first.host.crc = crc;
        first.host.fault = BPlusFault::Failure;
        first.host.faultPacket = 4;
        first.host.jobs = {job(false, "big.bin")};
        const Outcome o1 = converse(f, first);
        ASSERT_TRUE(o1.hostDone);
        EXPECT_FALSE(o1.host.ok);
        ASSERT_EQ(o1.finishCodes.size(), 1u) << describe(o1);
        EXPECT_LT(o1.finishCodes[0], 0) << "a failure packet from the host fails the transfer";
        const std::string partial = readFile(f.down + "/big.bin");
        ASSERT_EQ(partial.size(), 3 * o1.host.blockLen)
            << "three blocks arrived before the failure";
        EXPECT_EQ(partial, data.substr(0, partial.size()));

        Session again;
        again.host = hostOptions(f);
        again.host.crc = crc;
        again.host.jobs = {job(false, "big.bin")};
        again.writeFail = wfWriteResume;
        const Outcome o2 = converse(f, again);
        EXPECT_TRUE(o2.host.ok) << describe(o2);
        ASSERT_EQ(o2.host.jobs.size(), 1u);
        EXPECT_TRUE(o2.host.jobs[0].resumed);
        EXPECT_EQ(o2.host.jobs[0].resumeOffset, partial.size());
        EXPECT_TRUE(sameFile(f.down + "/big.bin", f.serve + "/big.bin"));

        // A partial file that differs from the host's: no resume.
        std::string changed = partial;
        changed[100] ^= 0x55;
        writeFile(f.down + "/big.bin", changed);
        const Outcome o3 = converse(f, again);
        EXPECT_TRUE(o3.host.ok) << describe(o3);
        ASSERT_EQ(o3.host.jobs.size(), 1u);
        EXPECT_TRUE(o3.host.jobs[0].resumeAsked);
        EXPECT_FALSE(o3.host.jobs[0].resumed);
        EXPECT_TRUE(sameFile(f.down + "/big.bin", f.serve + "/big.bin"));
    }
}

// Names from the host never reach outside the terminal's folders.
TEST_F(BPlusInterop, HostileNames) {
    Folders f;
    writeFile(f.serve + "/x.bin", "payload");
    writeFile(f.root.file("secret.txt"), "not for the host");
    Session s;
    s.host = hostOptions(f);
    s.host.jobs = {
        job(false, "x.bin", "../escape.txt"),  job(false, "x.bin", f.root.file("escape2.txt")),
        job(true, "up1.bin", "../secret.txt"), job(true, "up2.bin", f.root.file("secret.txt")),
        job(false, "x.bin", "fine.txt"),  // the conversation goes on afterwards
    };
    const Outcome o = converse(f, s);
    ASSERT_TRUE(o.hostDone);
    ASSERT_EQ(o.host.jobs.size(), 5u) << describe(o);
    EXPECT_FALSE(fileExists(f.root.file("escape.txt")));
    EXPECT_FALSE(fileExists(f.root.file("escape2.txt")));
    // A download name is either refused or kept inside the folder.
    for (int i : {0, 1})
        if (o.host.jobs[i].ok) {
            EXPECT_TRUE(fileExists(f.down + "/escape" + std::string(i ? "2" : "") + ".txt"));
        }
    for (int i : {2, 3}) {
        EXPECT_FALSE(o.host.jobs[i].ok)
            << "the upload of a file outside the upload folder was refused";
        EXPECT_FALSE(o.host.jobs[i].terminalFailure.empty()) << o.host.jobs[i].error;
    }
    EXPECT_FALSE(fileExists(f.store + "/up1.bin"));
    EXPECT_FALSE(fileExists(f.store + "/up2.bin"));
    EXPECT_TRUE(o.host.jobs[4].ok) << describe(o);
    EXPECT_TRUE(sameFile(f.down + "/fine.txt", f.serve + "/x.bin"));
}

// Line trouble: flipped bits both ways, lost acknowledgements, and the
// host's own faults. The files still arrive whole.
TEST_F(BPlusInterop, LineNoiseAndFaults) {
    struct Case {
        const char* name;
        double flipToTerm, flipToHost, dropToHost;
        BPlusFault fault;
        bool upload;
        int window;
    };
    const Case cases[] = {
        {"flipped bits, download", 2e-4, 2e-3, 0, BPlusFault::None, false, 2},
        {"flipped bits, upload", 2e-3, 1e-4, 0, BPlusFault::None, true, 1},
        {"dropped acknowledgement bytes, download", 0, 0, 3e-3, BPlusFault::None, false, 1},
        {"host's lost acknowledgement, download", 0, 0, 0, BPlusFault::LostAck, false, 2},
        {"host's bad check, download", 0, 0, 0, BPlusFault::BadCheck, false, 2},
        {"host's bad check, upload", 0, 0, 0, BPlusFault::BadCheck, true, 2},
        {"host's stall, download", 0, 0, 0, BPlusFault::Stall, false, 1},
    };
    unsigned seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        writeFile(f.serve + "/n.bin", randomData(40000, ++seed));
        writeFile(f.up + "/n.bin", randomData(40000, ++seed));
        Session s;
        s.seed = seed;
        s.host = hostOptions(f);
        s.host.window = c.window;
        s.host.fault = c.fault;
        s.host.faultPacket = 3;
        s.host.stallMs = 6000;  // longer than the terminal's wait for a packet
        s.host.jobs = {job(c.upload, "n.bin")};
        s.toTerminal.bitFlip = c.flipToTerm;
        s.toHost.bitFlip = c.flipToHost;
        s.toHost.drop = c.dropToHost;
        const Outcome o = converse(f, s);
        ASSERT_TRUE(o.hostDone);
        EXPECT_TRUE(o.host.ok) << describe(o);
        ASSERT_EQ(o.finishCodes.size(), 1u) << describe(o);
        EXPECT_EQ(o.finishCodes[0], 0);
        if (c.upload)
            EXPECT_TRUE(sameFile(f.store + "/n.bin", f.up + "/n.bin"));
        else
            EXPECT_TRUE(sameFile(f.down + "/n.bin", f.serve + "/n.bin"));
    }
}

// The command-line host: exit status 0 exactly when its transfers succeeded.
TEST_F(BPlusInterop, CommandExitStatus) {
    Folders f;
    writeFile(f.serve + "/c.bin", randomData(9000, 31));
    writeFile(f.up + "/u.bin", randomData(5000, 32));
    Session ok;
    ok.command = {"--serve", f.serve,      "--store",      f.store,   "--download",
                  "c.bin",   "--upload",   "u.bin",        "--check", "checksum",
                  "--quote", "everything", "--timeout-ms", "3000"};
    const Outcome good = converse(f, ok);
    EXPECT_EQ(good.exitStatus, 0);
    EXPECT_TRUE(sameFile(f.down + "/c.bin", f.serve + "/c.bin"));
    EXPECT_TRUE(sameFile(f.store + "/u.bin", f.up + "/u.bin"));

    Session failing = ok;
    failing.command = {"--serve", f.serve,   "--download", "c.bin",        "--as",
                       "d.bin",   "--fault", "failure",    "--timeout-ms", "3000"};
    const Outcome bad = converse(f, failing);
    EXPECT_EQ(bad.exitStatus, 1);
    ASSERT_EQ(bad.finishCodes.size(), 1u);
    EXPECT_LT(bad.finishCodes[0], 0);
}
