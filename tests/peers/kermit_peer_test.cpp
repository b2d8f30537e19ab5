// Kermit against C-Kermit (kermit) and G-Kermit (gkermit) over pty pairs,
// both ways: batches of every size of the other interop tests, binary data,
// each block check, plain and long packets, with and without sliding
// windows. Every received file is compared byte for byte. Skipped where a
// peer is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/kermit.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

constexpr uint16_t kOut = 40000;

// One setting of both ends: our packet length and windows, the check, and
// what the peer is told.
struct Setting {
    const char* name;
    uint16_t len;      // ours: 0..94 plain, above long packets
    uint16_t windows;  // ours
    uint16_t method;   // ours
    const char* peerLen;
    const char* peerWindows;
    const char* peerCheck;
};

const Setting kCKermitSettings[] = {
    {"plain-check1", 80, 0, bcmChecksum, "90", "1", "1"},
    {"plain-check2", 90, 0, bcmChecksum2, "90", "1", "2"},
    {"long-check3", 1024, 0, bcmCrcK, "1024", "1", "3"},
    {"long-windows8-check3", 1024, 8, bcmCrcK, "1024", "8", "3"},
    {"plain-windows27-check2", 94, 27, bcmChecksum2, "94", "27", "2"},
};

// C-Kermit takes its settings from a command file written into dir; it
// sends the files named or receives.
std::vector<std::string> ckermitArgs(const Setting& s, const std::string& dir,
                                     const std::vector<std::string>& files) {
    // The peer's block check, packet length and window count come from the Setting. The file and
    // transfer settings come before receive or msend, and exit comes last so the peer ends on its
    // own and peer.wait can return its exit status.
    std::string cmd = "set block-check " + std::string(s.peerCheck) +
                      "\nset file names literal\nset transfer mode manual\nset file type "
                      "binary\nset file collision "
                      "overwrite\nset streaming off\nset receive packet-length " +
                      s.peerLen + "\nset window " + s.peerWindows + "\n";
    // An empty list makes the peer the receiver; CKermitReceivesFromUs passes {} for this.
    if (files.empty()) {
        cmd += "receive\n";
    } else {
        // The names are bare, so they resolve in the directory the peer is started in (peerDir,
        // the batch's source).
        cmd += "msend";
        for (const auto& f : files) cmd += " " + f;
        cmd += "\n";
    }
    cmd += "exit\n";
    writeFile(dir + "/cmds.ksc", cmd);
    // The command file's path is passed as the peer's first argument after the program name.
    return {"kermit", dir + "/cmds.ksc", "-Y", "-q"};
}

class KermitPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    // Every Side is local to receiveFrom or sendTo, so by now each port it opened must be closed
    // again.
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // Lengths above kKermitMaxShort go through the long-packet setter, others through the plain
    // one. A failing ASSERT here returns only from configure, not from the test.
    static void configure(Side& side, const Setting& s) {
        side.p->UpcaseFileNames = 0;
        side.p->HandshakeWait = 36;  // two seconds between retries
        side.p->WriteFailAction = wfWriteAnyway;
        if (s.len > kKermitMaxShort)
            ASSERT_EQ(SetKermitLongPackets(*side.p, s.len), 0);
        else
            ASSERT_EQ(SetKermitMaxLen(*side.p, s.len), 0);
        ASSERT_EQ(SetKermitWindows(*side.p, s.windows), 0);
        side.p->BlockCheckMethod = s.method;
    }

    // LineSim joins the two pty masters with no faults. Our receiver sits on one slave, and the
    // peer has the other slave as its controlling tty. The results go into the members for the
    // test to check after the call.
    int32_t receiveFrom(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                        const std::string& destDir, const Setting& s) {
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
        Side rx(pty.path(), kOut);
        rx.selectType(ptKermit);
        configure(rx, s);
        SetDestDir(*rx.p, destDir.c_str());
        Peer peer(peerArgs, peerDir, peerPty.path(), kControllingTty);
        rx.receive();
        // The peer gets up to 30 more seconds after our side finishes. Meanwhile wait keeps
        // serving messages and returns -1 if the peer is still running, or 128 if it did not exit
        // normally.
        EXPECT_TRUE(waitFinished({&rx}, 240000));
        peerStatus = peer.wait(30000);
        logs = rx.logs();
        {
            // Kermit is copied while the port's Lock is held, so the snapshot is read as one
            // piece.
            std::lock_guard<std::recursive_mutex> g(rx.p->Lock);
            negotiated = *rx.p->Kermit;
        }
        return rx.finishCode();
    }

    // Mirrors receiveFrom with our side sending. No destination is set, since the peer writes into
    // its own working directory.
    int32_t sendTo(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                   const std::vector<std::string>& files, const Setting& s) {
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
        Side tx(pty.path(), kOut);
        tx.selectType(ptKermit);
        configure(tx, s);
        Peer peer(peerArgs, peerDir, peerPty.path(), kControllingTty);
        tx.send(files);
        EXPECT_TRUE(waitFinished({&tx}, 240000));
        peerStatus = peer.wait(30000);
        logs = tx.logs();
        {
            std::lock_guard<std::recursive_mutex> g(tx.p->Lock);
            negotiated = *tx.p->Kermit;
        }
        return tx.finishCode();
    }

    // A batch of every size, binary, and the names of its files.
    static std::vector<std::string> makeBatch(const std::string& dir, bool large) {
        std::vector<std::string> names;
        unsigned seed = 1;
        for (size_t size : kPeerSizes) {
            const std::string name = "f" + std::to_string(size) + ".bin";
            writeFile(dir + "/" + name, randomData(size, seed++));
            names.push_back(name);
        }
        if (large) {
            // The large file is a quarter of kPeerLargeSize: (3·1048576+17)/4 = 786436 bytes.
            writeFile(dir + "/large.bin", randomData(kPeerLargeSize / 4, 99));
            names.push_back("large.bin");
        }
        return names;
    }

    // A missing file stops the loop, because the ASSERT returns from expectSame and leaves the
    // remaining names unchecked.
    static void expectSame(const std::string& a, const std::string& b,
                           const std::vector<std::string>& names) {
        for (const auto& n : names) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(fileExists(b + "/" + n));
            EXPECT_TRUE(readFile(a + "/" + n) == readFile(b + "/" + n));
        }
    }

    // Set by the last receiveFrom or sendTo call.
    int peerStatus = 0;
    std::vector<uint16_t> logs;
    KermitState negotiated;
};

TEST_F(KermitPeer, CKermitSendsToUs) {
    if (!havePeer("kermit")) GTEST_SKIP() << "C-Kermit is not installed";
    for (const auto& s : kCKermitSettings) {
        SCOPED_TRACE(s.name);
        TempDir src, dst;
        // The large file only joins the batch for long-packet settings, here long-check3 and
        // long-windows8-check3.
        const auto names = makeBatch(src.path(), s.len > kKermitMaxShort);
        // The command file lives in its own directory, so it is neither sent nor compared.
        TempDir cmds;
        EXPECT_EQ(receiveFrom(ckermitArgs(s, cmds.path(), names), src.path(), dst.path(), s), 0);
        EXPECT_EQ(peerStatus, 0);
        // The receiving side is expected to log two entries for each file.
        EXPECT_EQ(logs.size(), names.size() * 2);
        expectSame(src.path(), dst.path(), names);
        // What the two ends agreed.
        EXPECT_EQ(negotiated.Chkt, s.peerCheck[0]);
        // Our 0 windows becomes a table of 1: plain-check1 gives 1, long-windows8-check3 gives 8
        // and plain-windows27-check2 gives 27.
        EXPECT_EQ(negotiated.TableSize, std::max<uint16_t>(1, s.windows));
        EXPECT_EQ(negotiated.LongActive != 0, s.len > kKermitMaxShort);
    }
}

TEST_F(KermitPeer, CKermitReceivesFromUs) {
    if (!havePeer("kermit")) GTEST_SKIP() << "C-Kermit is not installed";
    for (const auto& s : kCKermitSettings) {
        SCOPED_TRACE(s.name);
        TempDir src, dst;
        const auto names = makeBatch(src.path(), s.len > kKermitMaxShort);
        std::vector<std::string> paths;
        for (const auto& n : names) paths.push_back(src.file(n));
        TempDir cmds;
        // The peer runs in dst, so it writes the files there. Our side sends full paths from src.
        EXPECT_EQ(sendTo(ckermitArgs(s, cmds.path(), {}), dst.path(), paths, s), 0);
        EXPECT_EQ(peerStatus, 0);
        // Sending logs exactly one lcTransmitOK per file.
        EXPECT_EQ(std::count(logs.begin(), logs.end(), lcTransmitOK),
                  static_cast<long>(names.size()));
        expectSame(src.path(), dst.path(), names);
        EXPECT_EQ(negotiated.Chkt, s.peerCheck[0]);
        EXPECT_EQ(negotiated.TableSize, std::max<uint16_t>(1, s.windows));
        EXPECT_EQ(negotiated.LongActive != 0, s.len > kKermitMaxShort);
    }
}

// G-Kermit: long packets, no windows (it streams where the other end lets
// it; we do not offer streaming, so it waits for each acknowledgement).
TEST_F(KermitPeer, GKermitBothWays) {
    if (!havePeer("gkermit")) GTEST_SKIP() << "G-Kermit is not installed";
    // The second setting offers 4 windows on our side while G-Kermit is given no window count, so
    // the result must still be a table of 1.
    const Setting settings[] = {
        {"plain-check1", 80, 0, bcmChecksum, "90", "1", "1"},
        {"long-check3", 1024, 4, bcmCrcK, "1024", "1", "3"},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.name);
        {
            TempDir src, dst;
            const auto names = makeBatch(src.path(), false);
            // peerLen follows -e, and -s is followed by the bare batch names, read from the peer's
            // directory src.
            std::vector<std::string> args = {"gkermit", "-q", "-i",      "-P",
                                             "-w",      "-e", s.peerLen, "-s"};
            args.insert(args.end(), names.begin(), names.end());
            EXPECT_EQ(receiveFrom(args, src.path(), dst.path(), s), 0);
            EXPECT_EQ(peerStatus, 0);
            expectSame(src.path(), dst.path(), names);
            // Checked only in this direction. The agreed table size stays 1 even where we offered
            // 4.
            EXPECT_EQ(negotiated.TableSize, 1);
        }
        {
            TempDir src, dst;
            const auto names = makeBatch(src.path(), false);
            std::vector<std::string> paths;
            for (const auto& n : names) paths.push_back(src.file(n));
            // With -r the peer receives into dst, its working directory.
            EXPECT_EQ(sendTo({"gkermit", "-q", "-i", "-P", "-w", "-e", s.peerLen, "-r"}, dst.path(),
                             paths, s),
                      0);
            EXPECT_EQ(peerStatus, 0);
            expectSame(src.path(), dst.path(), names);
        }
    }
}

}  // namespace
