// The protocol component over real ports: two components on two ptys joined
// by a clean line simulator move files with Xmodem and Ymodem, their events
// arriving in order on the main thread; settings, shadows, refusals and the
// history file.
#include "components/TvProtocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "components/log.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "transfer/ascii.h"
#include "transfer/kermit.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// TearDown expects no port to be open once messages are drained, so every test must close what it
// opens; PtyPort's destructor does that for its port.
struct ProtocolComponent : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override {
        platform::processMessages();
        EXPECT_EQ(PortOpenCount(), 0);
    }
};

// A port component on a pty of our own, reached as COMn.
class PtyPort {
  public:
    // The pty's path goes into TARVEX_COMn before the port is made, so opening COMn reaches this
    // pty. The port belongs to owner, so the destructor only closes it and removes the variable,
    // and never deletes it.
    PtyPort(TTvxComponent* owner, int n) : var_("TARVEX_COM" + std::to_string(n)) {
        setenv(var_.c_str(), pty_.path().c_str(), 1);
        port = new TTvxComPort(owner);
        port->SetComNumber(static_cast<uint16_t>(n));
        port->SetBaud(115200);
        port->SetInSize(8192);
        port->SetOutSize(kZmodem8KMinOutBuffer);
    }
    ~PtyPort() {
        port->SetOpen(false);
        unsetenv(var_.c_str());
    }
    int master() const { return pty_.master(); }
    TTvxComPort* port;

  private:
    Pty pty_;
    std::string var_;
};

// What one component reported, in order, and on which thread.
struct Heard {
    std::vector<std::string> events;
    std::vector<uint16_t> statusOptions;
    std::vector<uint16_t> logs;
    std::vector<int32_t> errors;
    bool finished = false;
    int32_t finishCode = 0;
    bool offMainThread = false;

    // Every handler goes through note, which records the event name and flags any call made off
    // the main thread. expectInOrder then requires that flag to stay false.
    void watch(TTvxCustomProtocol& p) {
        auto note = [this](const std::string& e) {
            if (!platform::isMainThread()) offMainThread = true;
            events.push_back(e);
        };
        p.OnProtocolStatus = [this, note](TTvxCustomProtocol*, uint16_t o) {
            note("status");
            statusOptions.push_back(o);
        };
        p.OnProtocolLog = [this, note](TTvxCustomProtocol*, uint16_t l) {
            note("log" + std::to_string(l));
            logs.push_back(l);
        };
        p.OnProtocolError = [this, note](TTvxCustomProtocol*, int32_t e) {
            note("error");
            errors.push_back(e);
        };
        p.OnProtocolFinish = [this, note](TTvxCustomProtocol*, int32_t e) {
            note("finish");
            finishCode = e;
            finished = true;
        };
    }
    // Index of the first event named e, or -1.
    int first(const std::string& e) const {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i] == e) return static_cast<int>(i);
        return -1;
    }
    int count(const std::string& e) const {
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

// Checks the order every transfer reports in: a first status before
// everything, a last status just before the finish, the finish once, last.
void expectInOrder(const Heard& h) {
    EXPECT_FALSE(h.offMainThread);
    // At least two status reports are asserted first. Together with the finish, that makes
    // events.size() - 2 below a valid index.
    ASSERT_GE(h.statusOptions.size(), 2u);
    EXPECT_EQ(h.events.front(), "status");
    EXPECT_EQ(h.statusOptions.front(), soFirst);
    EXPECT_EQ(h.statusOptions.back(), soLast);
    EXPECT_EQ(std::count(h.statusOptions.begin(), h.statusOptions.end(), soFirst), 1);
    EXPECT_EQ(h.events.back(), "finish");
    EXPECT_EQ(h.count("finish"), 1);
    EXPECT_EQ(h.events[h.events.size() - 2], "status");
}

// Events reach the handlers only while main-thread messages are processed. This wait therefore
// pumps them until pred holds or ms pass, and returns whether pred held.
bool waitFor(const std::function<bool()>& pred, uint32_t ms) {
    return platform::processMessagesUntil(pred, ms);
}

// A five-character prefix plus kMaxPath letters is longer than kMaxPath in any case.
std::string tooLong() {
    return "/tmp/" + std::string(kMaxPath, 'x');
}

// Returns the code of an E thrown by f, or 0 when f returns normally, so a missing refusal fails
// the comparison. Exceptions of other types pass on to the test.
template <typename E>
int32_t raisedCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.ErrorCode;
    }
    return 0;
}

// A status display that counts its reports; its window only keeps settings.
class CountingStatus : public TTvxAbstractStatus {
  public:
    using TTvxAbstractStatus::TTvxAbstractStatus;
    // Counts every report and how many were flagged first or last. The Xmodem test compares these
    // counts with the receiver's status events.
    void UpdateDisplay(bool First, bool Last) override {
        ++updates;
        firsts += First;
        lasts += Last;
    }
    int updates = 0, firsts = 0, lasts = 0;

  protected:
    // Keeps the position, 3-D and visibility settings in plain fields and ignores the form style,
    // so no real window is needed.
    struct Window : TStatusWindow {
        TPosition pos = poScreenCenter;
        bool ctl3d = true, visible = false;
        TPosition Position() const override { return pos; }
        void SetPosition(TPosition v) override { pos = v; }
        void SetFormStyle(TFormStyle) override {}
        bool Ctl3D() const override { return ctl3d; }
        void SetCtl3D(bool v) override { ctl3d = v; }
        bool Visible() const override { return visible; }
        void SetVisible(bool v) override { visible = v; }
    };
    std::unique_ptr<TStatusWindow> CreateDisplay() override { return std::make_unique<Window>(); }
};

}  // namespace

// When made, the protocol, display and log find their partners among the owner's components. The
// display and the log are each taken by the first protocol, while the port is shared by both
// protocols.
TEST_F(ProtocolComponent, DefaultsAndPartnersOnTheOwner) {
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    auto* display = new CountingStatus(&form);
    auto* log = new TTvxProtocolLog(&form);
    auto* p = new TTvxProtocol(&form);
    EXPECT_EQ(p->ComPort(), port);
    EXPECT_EQ(p->StatusDisplay(), display);
    EXPECT_EQ(display->Protocol(), p);
    EXPECT_EQ(p->ProtocolLog(), log);
    EXPECT_EQ(log->Protocol(), p);
    // A second protocol finds the display and the log taken.
    auto* q = new TTvxProtocol(&form);
    EXPECT_EQ(q->ComPort(), port);
    EXPECT_EQ(q->StatusDisplay(), nullptr);
    EXPECT_EQ(q->ProtocolLog(), nullptr);

    EXPECT_EQ(p->ProtocolType(), ptNoProtocol);
    EXPECT_EQ(p->FileMask(), "*.*");
    EXPECT_EQ(p->DestinationDirectory(), "");
    EXPECT_EQ(p->FileName(), "");
    EXPECT_EQ(p->HandshakeRetry(), 10);
    EXPECT_EQ(p->HandshakeWait(), 182);
    EXPECT_EQ(p->TransmitTimeout(), 1092);
    EXPECT_EQ(p->FinishWait(), 364);
    EXPECT_EQ(p->TurnDelay(), 0);
    EXPECT_EQ(p->Overhead(), 0);
    EXPECT_EQ(p->StatusInterval(), 18);
    EXPECT_EQ(p->WriteFailAction(), wfWriteRename);
    EXPECT_TRUE(p->UpcaseFileNames());
    EXPECT_FALSE(p->HonorDirectory() || p->IncludeDirectory() || p->RTSLowForWrite() ||
                 p->AbortNoCarrier() || p->BP2KTransmit() || p->AsciiSuppressCtrlZ());
    EXPECT_EQ(p->XYmodemBlockWait(), 91);
    EXPECT_EQ(p->ZmodemFileOption(), zfoWriteNewer);
    EXPECT_EQ(p->ZmodemFinishRetry(), 0);
    EXPECT_EQ(p->KermitMaxLen(), 80);
    EXPECT_EQ(p->KermitTimeoutSecs(), 5);
    EXPECT_EQ(p->KermitPadCharacter(), 0);
    EXPECT_EQ(p->KermitTerminator(), 13);
    EXPECT_EQ(p->KermitCtlPrefix(), '#');
    EXPECT_EQ(p->KermitHighbitPrefix(), 'Y');
    EXPECT_EQ(p->KermitRepeatPrefix(), '~');
    EXPECT_EQ(p->AsciiEOLChar(), 13);
    EXPECT_EQ(p->AsciiEOFTimeout(), 364);
    EXPECT_EQ(log->DeleteFailed, dfNonRecoverable);
    EXPECT_EQ(log->HistoryName, "TVX.HIS");

    // Partners that go are forgotten.
    delete display;
    delete log;
    delete port;
    EXPECT_EQ(p->StatusDisplay(), nullptr);
    EXPECT_EQ(p->ProtocolLog(), nullptr);
    EXPECT_EQ(p->ComPort(), nullptr);
    EXPECT_EQ(q->ComPort(), nullptr);
}

TEST_F(ProtocolComponent, SelectingATypeAndTheBlockCheckRule) {
    TTvxProtocol p;
    p.SetOverhead(99);
    p.SetProtocolType(ptZmodem);
    // The type's own defaults replace what was set before.
    EXPECT_EQ(p.Overhead(), 20);
    EXPECT_EQ(p.HandshakeWait(), 1092);
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc32);
    // Only checks the selected type accepts are kept. Zmodem takes CRC-16, but a checksum leaves
    // the last accepted method in place.
    p.SetBlockCheckMethod(bcmCrc16);
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16);
    p.SetBlockCheckMethod(bcmChecksum);  // not a Zmodem check
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16);

    // B+ brings its own waits; its terminal-mode entry points need a port.
    p.SetProtocolType(ptBPlus);
    EXPECT_EQ(p.HandshakeWait(), 546);
    EXPECT_EQ(p.FinishWait(), 273);
    EXPECT_EQ(p.BlockCheckMethod(), bcmChecksum);
    // Without a port, BPlusAnswerENQ raises ETvxException with ecPortNotAssigned instead of
    // running.
    try {
        p.BPlusAnswerENQ();
        FAIL() << "no exception";
    } catch (const ETvxException& e) {
        EXPECT_EQ(e.ErrorCode, ecPortNotAssigned);
    }

    p.SetProtocolType(ptXmodem);
    EXPECT_EQ(p.BlockCheckMethod(), bcmChecksum);
    // For Xmodem the check method and the type move together: CRC-16 turns the type into
    // ptXmodemCRC with CRCMode 1 in the record, and a checksum turns it back.
    p.SetBlockCheckMethod(bcmCrc16);
    EXPECT_EQ(p.ProtocolType(), ptXmodemCRC);
    EXPECT_EQ(p.Data().CRCMode, 1);
    p.SetBlockCheckMethod(bcmChecksum);
    EXPECT_EQ(p.ProtocolType(), ptXmodem);
    p.SetProtocolType(ptYmodem);
    p.SetBlockCheckMethod(bcmChecksum);  // Ymodem keeps its CRC
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16);
    EXPECT_EQ(p.ProtocolType(), ptYmodem);
    // Clearing the type clears it in the transfer record too.
    p.SetProtocolType(ptNoProtocol);
    EXPECT_EQ(p.Data().ProtocolType, ptNoProtocol);
}

TEST_F(ProtocolComponent, ShadowsSurviveAChangeOfType) {
    TTvxProtocol p;
    p.SetProtocolType(ptZmodem);
    // These are set with Zmodem selected, so they reach the record at once. The skip bit is merged
    // with the file option in FileMgmtOption.
    p.SetZmodemOptionOverride(true);
    p.SetZmodemSkipNoFile(true);
    p.SetZmodemFileOption(zfoWriteClobber);
    p.SetZmodemRecover(true);
    p.SetZmodem8K(true);
    p.SetZmodemFinishRetry(7);
    EXPECT_EQ(p.Data().FileMgmtOption, zfoSkipNoFile | zfoWriteClobber);
    EXPECT_EQ(p.Data().BlockLen, kZmodem8KBlockLen);
    // The CRC comparison is refused; the skip bit stays.
    p.SetZmodemFileOption(zfoWriteCrc);
    EXPECT_EQ(p.ZmodemFileOption(), zfoWriteClobber);
    EXPECT_EQ(p.Data().FileMgmtOption, zfoSkipNoFile | zfoWriteClobber);

    // Under Ymodem the Zmodem getters answer from the shadows and a Zmodem setter changes only its
    // shadow. Selecting Zmodem again pushes every shadow into the record, including the
    // FinishRetry of 9 set in the meantime.
    p.SetProtocolType(ptYmodem);
    p.SetXYmodemBlockWait(40);
    EXPECT_EQ(p.Data().BlockWait, 40);
    EXPECT_TRUE(p.ZmodemRecover());  // the shadow, while another type is selected
    p.SetZmodemFinishRetry(9);       // only the shadow
    p.SetProtocolType(ptZmodem);
    EXPECT_TRUE(p.ZmodemOptionOverride());
    EXPECT_TRUE(p.ZmodemSkipNoFile());
    EXPECT_EQ(p.ZmodemFileOption(), zfoWriteClobber);
    EXPECT_TRUE(p.Zmodem8K());
    EXPECT_EQ(p.Data().OptionOverride, 1);
    EXPECT_EQ(p.Data().Recover, 1);
    EXPECT_EQ(p.Data().EightK, 1);
    EXPECT_EQ(p.Data().BlockLen, kZmodem8KBlockLen);
    EXPECT_EQ(p.Data().FinishRetry, 9);
    // The block wait set under Ymodem also holds for Xmodem-1K, both in the getter and in the
    // record.
    p.SetProtocolType(ptXmodem1K);
    EXPECT_EQ(p.XYmodemBlockWait(), 40);
    EXPECT_EQ(p.Data().BlockWait, 40);

    // Kermit's own rules hold while Kermit cannot be selected.
    const struct {
        uint16_t set, windows, len;
    } kermit[] = {{0, 0, 80}, {1, 0, 94}, {2, 2, 95}, {27, 27, 1024}, {40, 27, 2000}};
    // Rows are {asked windows, windows kept, length}. One window reads back as 0 and anything
    // above 27 as 27, so 40 gives 27. Lengths above 1024 read back as 1024, so 2000 gives 1024,
    // with no error while Kermit is not selected.
    for (const auto& k : kermit) {
        p.SetKermitMaxWindows(k.set);
        EXPECT_EQ(p.KermitMaxWindows(), k.windows) << k.set;
        p.SetKermitMaxLen(k.len);
        EXPECT_EQ(p.KermitMaxLen(), std::min<uint16_t>(k.len, 1024)) << k.len;
    }
}

TEST_F(ProtocolComponent, KermitAndAsciiTakeTheirShadows) {
    TTvxProtocol p;
    // Set while another type is selected: pushed when Kermit is selected.
    p.SetKermitMaxLen(1000);
    p.SetKermitMaxWindows(4);
    p.SetKermitTimeoutSecs(9);
    p.SetKermitRepeatPrefix('&');
    p.SetProtocolType(ptKermit);
    const KermitState& k = *p.Data().Kermit;
    EXPECT_EQ(k.LocalParams.LongLen, 1000);
    // A LongLen of 1000 and four windows set both the long-packet and the windows bits in CAPAS.
    EXPECT_EQ(k.LocalParams.CAPAS, kCapasLong | kCapasWindows);
    EXPECT_EQ(k.LocalParams.WINDO, 4);
    EXPECT_EQ(k.LocalParams.TIME, 9);
    EXPECT_EQ(k.LocalParams.REPT, '&');
    EXPECT_EQ(p.Data().BlockLen, 1000);
    // Long packets raise the one-character check to two.
    EXPECT_EQ(p.BlockCheckMethod(), bcmChecksum2);
    p.SetBlockCheckMethod(bcmCrcK);
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrcK);
    p.SetBlockCheckMethod(bcmCrc32);  // not a Kermit check
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrcK);
    // Up to 94: MAXL with long packets off; beyond 1024 refused by the record.
    p.SetKermitMaxLen(60);
    EXPECT_EQ(k.LocalParams.MAXL, 60);
    EXPECT_EQ(k.LocalParams.LongLen, 0);
    EXPECT_EQ(k.LocalParams.CAPAS & kCapasLong, 0);
    // With Kermit selected the record refuses 2000 with ecBadArgument, while the shadow keeps
    // 1024, as the later check after reselecting Kermit shows.
    EXPECT_EQ(raisedCode<ETvxException>([&] { p.SetKermitMaxLen(2000); }), ecBadArgument);
    // One window means WINDO 0 and a TableSize of 1.
    p.SetKermitMaxWindows(1);
    EXPECT_EQ(k.LocalParams.WINDO, 0);
    EXPECT_EQ(k.TableSize, 1);

    // The char delay is set before Ascii is selected and reaches the record when it is. Leaving
    // Kermit drops its state from the record.
    p.SetAsciiCharDelay(100);
    p.SetProtocolType(ptAscii);
    EXPECT_FALSE(p.Data().Kermit);
    p.SetAsciiLineDelay(500);
    p.SetAsciiCRTranslation(aetAddLFAfter);
    p.SetAsciiLFTranslation(aetStrip);
    const AsciiState& a = *p.Data().Ascii;
    EXPECT_EQ(a.CharDelay, 100);
    // The delays are kept both as given and in ticks: 100 gives 2 ticks, 500 gives 10.
    EXPECT_EQ(a.CharDelayTicks, 2);
    EXPECT_EQ(a.LineDelayTicks, 10);
    EXPECT_EQ(a.CRTranslation, aetAddLFAfter);
    EXPECT_EQ(a.LFTranslation, aetStrip);
    EXPECT_EQ(a.EOFTimeout, 364);
    EXPECT_EQ(p.Data().BlockLen, 60);
    // Back to Kermit: its settings are still there (the refused 2000 left
    // 1024 in the shadow).
    p.SetProtocolType(ptKermit);
    EXPECT_EQ(p.Data().Kermit->LocalParams.LongLen, 1024);
    EXPECT_EQ(p.Data().Kermit->LocalParams.REPT, '&');
}

TEST_F(ProtocolComponent, NamesThatDoNotFitAreRefusedNotCut) {
    TTvxProtocol p;
    // Valid values set first, so the refusals below can be seen to keep them.
    p.SetDestinationDirectory("/tmp/in");
    p.SetFileMask("/tmp/out/*.txt");
    EXPECT_EQ(raisedCode<EBadArgument>([&] { p.SetDestinationDirectory(tooLong()); }),
              ecBadArgument);
    EXPECT_EQ(raisedCode<EBadArgument>([&] { p.SetFileMask(tooLong()); }), ecBadArgument);
    EXPECT_EQ(p.DestinationDirectory(), "/tmp/in");
    EXPECT_EQ(p.FileMask(), "/tmp/out/*.txt");

    // A file name stays below the destination.
    p.SetFileName("sub/report.txt");
    EXPECT_EQ(p.FileName(), "/tmp/in/sub/report.txt");
    // The relative name above was joined to the destination. A name that climbs out with .. or is
    // too long raises and leaves the old name in place, and an empty name clears it.
    EXPECT_EQ(raisedCode<EBadArgument>([&] { p.SetFileName("../etc/passwd"); }), ecBadArgument);
    EXPECT_EQ(p.FileName(), "/tmp/in/sub/report.txt");
    EXPECT_EQ(raisedCode<EBadArgument>([&] { p.SetFileName(std::string(kMaxPath, 'n')); }),
              ecBadArgument);
    EXPECT_EQ(p.FileName(), "/tmp/in/sub/report.txt");
    p.SetFileName("");
    EXPECT_EQ(p.FileName(), "");
}

TEST_F(ProtocolComponent, StartingWithoutAPortRaises) {
    TTvxProtocol p;
    p.StartTransmit();  // no type: nothing at all
    p.SetProtocolType(ptXmodem);
    // Both directions check for a port before anything starts, and neither failed start leaves the
    // component running.
    for (bool send : {true, false}) {
        try {
            send ? p.StartTransmit() : p.StartReceive();
            FAIL() << "no exception";
        } catch (const EPortNotAssigned& e) {
            EXPECT_EQ(e.ErrorCode, ecPortNotAssigned);
            EXPECT_STREQ(e.what(), "ComPort component not assigned");
        }
    }
    EXPECT_FALSE(p.InProgress());
}

TEST_F(ProtocolComponent, EachComponentHearsOnlyItsOwnMessages) {
    TTvxProtocol a, b;
    // Each component has its own message target, and ComponentFor maps a target back to its
    // component. The transfer record carries the same target.
    ASSERT_NE(a.MessageWindow(), b.MessageWindow());
    EXPECT_EQ(TTvxCustomProtocol::ComponentFor(a.MessageWindow()), &a);
    EXPECT_EQ(TTvxCustomProtocol::ComponentFor(b.MessageWindow()), &b);
    EXPECT_EQ(a.Data().MsgWindow, a.MessageWindow());
    std::vector<int32_t> heardA, heardB;
    a.OnProtocolError = [&](TTvxCustomProtocol* cp, int32_t e) {
        EXPECT_EQ(cp, &a);
        heardA.push_back(e);
    };
    b.OnProtocolError = [&](TTvxCustomProtocol* cp, int32_t e) {
        EXPECT_EQ(cp, &b);
        heardB.push_back(e);
    };
    // Sent from another thread, as a step sends them.
    std::thread t([&] {
        platform::sendMessageTimeout(a.MessageWindow(), pmError,
                                     static_cast<uint16_t>(ecCantWriteFile), 0, 5000);
        platform::sendMessageTimeout(b.MessageWindow(), pmError, static_cast<uint16_t>(ecTimeout),
                                     0, 5000);
    });
    // The main thread pumps until both errors arrive and only then joins, so the sends can be
    // handled while the sending thread still waits on them.
    waitFor([&] { return heardA.size() + heardB.size() == 2; }, 10000);
    t.join();
    EXPECT_EQ(heardA, std::vector<int32_t>{ecCantWriteFile});
    EXPECT_EQ(heardB, std::vector<int32_t>{ecTimeout});
}

TEST_F(ProtocolComponent, XmodemBetweenTwoComponents) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const std::string data = randomData(5 * 1024, 5);
    writeFile(dir.file("data.bin"), data);

    TTvxComponent form;
    PtyPort a(&form, 31), b(&form, 32);
    // A pause in the middle, longer than the status interval: progress is
    // reported while the receiver has its file open.
    LineFaults pause;
    pause.silenceMs = 1500;
    pause.silenceAfter = 2500;
    // LineSim carries bytes between the two pty masters, applying the pause set above.
    LineSim line(a.master(), b.master(), pause, {}, 1);
    TTvxProtocol tx(&form), rx(&form);
    tx.SetComPort(a.port);
    rx.SetComPort(b.port);
    Heard heardTx, heardRx;
    heardTx.watch(tx);
    heardRx.watch(rx);
    auto* display = new CountingStatus(&form);
    rx.SetStatusDisplay(display);
    EXPECT_EQ(display->Protocol(), &rx);

    for (auto* p : {&tx, &rx}) p->SetProtocolType(ptXmodem1K);
    tx.SetFileMask(dir.file("data.bin"));
    rx.SetDestinationDirectory(in);
    rx.SetFileName("data.bin");
    // While the file is open its name cannot change.
    std::string nameWhileOpen;
    // The wrapper keeps Heard's handler. On the first status with the file open it tries a new
    // name, and the expected name is still the upper-cased DATA.BIN, so the change is ignored
    // while the file is open.
    rx.OnProtocolStatus = [&, inner = rx.OnProtocolStatus](TTvxCustomProtocol* cp, uint16_t o) {
        inner(cp, o);
        if (cp == &rx && rx.Data().FileOpen && nameWhileOpen.empty()) {
            rx.SetFileName("other.bin");
            nameWhileOpen = rx.FileName();
        }
    };
    // A handler that throws does not disturb the transfer.
    tx.OnProtocolLog = [&, inner = tx.OnProtocolLog](TTvxCustomProtocol* cp, uint16_t l) {
        inner(cp, l);
        throw std::runtime_error("handler fault");
    };

    // The sender waits for the receiver's first request: it starts first.
    tx.StartTransmit();
    EXPECT_TRUE(tx.InProgress());
    rx.StartReceive();
    ASSERT_TRUE(waitFor([&] { return heardTx.finished && heardRx.finished; }, 60000));
    EXPECT_EQ(heardTx.finishCode, 0);
    EXPECT_EQ(heardRx.finishCode, 0);
    EXPECT_TRUE(heardTx.errors.empty());
    EXPECT_TRUE(heardRx.errors.empty());
    expectInOrder(heardTx);
    expectInOrder(heardRx);
    EXPECT_EQ(heardTx.logs, (std::vector<uint16_t>{lcTransmitStart, lcTransmitOK}));
    EXPECT_EQ(heardRx.logs, (std::vector<uint16_t>{lcReceiveStart, lcReceiveOK}));
    // Event names carry the log code, so this compares where codes 0 and 1 first appear in the
    // full event stream, status reports included.
    EXPECT_LT(heardRx.first("log0"), heardRx.first("log1"));
    EXPECT_EQ(nameWhileOpen, in + "/DATA.BIN");
    // The display saw one first and one last report, and one update for each status event of rx.
    EXPECT_EQ(display->firsts, 1);
    EXPECT_EQ(display->lasts, 1);
    EXPECT_EQ(display->updates, static_cast<int>(heardRx.statusOptions.size()));
    EXPECT_FALSE(tx.InProgress());
    EXPECT_FALSE(rx.InProgress());
    // Upper-cased names are the component's default.
    EXPECT_TRUE(readFile(in + "/DATA.BIN") == data);
    // After the finish, the sender's FileLength still reports the size of the file it sent.
    EXPECT_EQ(tx.FileLength(), static_cast<int32_t>(data.size()));
}

TEST_F(ProtocolComponent, YmodemBatchByMaskWithAHistory) {
    TempDir dir;
    const std::string out = dir.sub("out"), in = dir.sub("in");
    // one spans several blocks, and two is a single byte, the smallest file a batch can carry.
    const std::string one = randomData(3000, 1), two = randomData(1, 2);
    writeFile(out + "/one.txt", one);
    writeFile(out + "/two.txt", two);
    writeFile(out + "/skip.dat", "not sent");

    TTvxComponent form;
    PtyPort a(&form, 33), b(&form, 34);
    LineSim line(a.master(), b.master(), {}, {}, 1);
    TTvxProtocol tx(&form), rx(&form);
    tx.SetComPort(a.port);
    rx.SetComPort(b.port);
    auto* history = new TTvxProtocolLog(&form);
    history->HistoryName = dir.file("TVX.HIS");
    rx.SetProtocolLog(history);
    Heard heardTx, heardRx;
    heardTx.watch(tx);
    heardRx.watch(rx);
    std::vector<std::string> offered;
    // Each offered name is already joined to the destination and keeps its lower case, since
    // UpcaseFileNames is off. Accepting both lets both arrive.
    rx.OnProtocolAccept = [&](TTvxCustomProtocol*, bool& accept, std::string& name) {
        offered.push_back(name);
        accept = true;
    };
    for (auto* p : {&tx, &rx}) p->SetProtocolType(ptYmodem);
    tx.SetFileMask(out + "/*.txt");  // no next-file handler: the mask decides
    rx.SetDestinationDirectory(in);
    rx.SetUpcaseFileNames(false);

    tx.StartTransmit();
    rx.StartReceive();
    ASSERT_TRUE(waitFor([&] { return heardTx.finished && heardRx.finished; }, 60000));
    EXPECT_EQ(heardTx.finishCode, 0);
    EXPECT_EQ(heardRx.finishCode, 0);
    expectInOrder(heardTx);
    expectInOrder(heardRx);
    // The sender logs a start and a success for each of the two files matched by *.txt; skip.dat
    // is never offered.
    EXPECT_EQ(heardTx.logs, (std::vector<uint16_t>{lcTransmitStart, lcTransmitOK, lcTransmitStart,
                                                   lcTransmitOK}));
    EXPECT_EQ(heardRx.count("log1"), 2);
    EXPECT_EQ(offered, (std::vector<std::string>{in + "/one.txt", in + "/two.txt"}));
    EXPECT_TRUE(readFile(in + "/one.txt") == one);
    EXPECT_TRUE(readFile(in + "/two.txt") == two);
    EXPECT_FALSE(fileExists(in + "/skip.dat"));

    const std::string his = readFile(dir.file("TVX.HIS"));
    // Counts every receive-started line, searching on from one past each hit. Two files give two
    // entries.
    size_t starts = 0;
    for (size_t at = 0; (at = his.find("Ymodem receive started on  ", at)) != std::string::npos;
         ++at)
        ++starts;
    EXPECT_EQ(starts, 2u) << his;
    for (const std::string& f : {in + "/one.txt", in + "/two.txt"})
        EXPECT_NE(his.find(" : " + f + "\r\n"), std::string::npos) << his;
    // Each finished entry: its line, the figures, an empty line.
    const size_t ok = his.find("Ymodem receive finished OK ");
    ASSERT_NE(ok, std::string::npos);
    // figures starts just after the CR LF ending the finished-OK line. That line of figures must
    // begin with the elapsed time and be followed by an empty line.
    const size_t figures = his.find("\r\n", ok) + 2;
    EXPECT_EQ(his.compare(figures, 17, "   Elapsed time: "), 0) << his;
    EXPECT_EQ(his.compare(his.find("\r\n", figures), 4, "\r\n\r\n"), 0) << his;
    // The first LF sits right after the first CR, so lines end in CR LF.
    EXPECT_EQ(his.find('\n', 0), his.find("\r\n") + 1);
}

TEST_F(ProtocolComponent, ZmodemWithSettingsMadeUnderAnotherType) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const std::string data = randomData(70000, 7);
    writeFile(dir.file("z.bin"), data);

    TTvxComponent form;
    PtyPort a(&form, 36), b(&form, 37);
    LineSim line(a.master(), b.master(), {}, {}, 1);
    TTvxProtocol tx(&form), rx(&form);
    tx.SetComPort(a.port);
    rx.SetComPort(b.port);
    Heard heardTx, heardRx;
    heardTx.watch(tx);
    heardRx.watch(rx);
    // Set while Xmodem is selected: they reach the record with Zmodem.
    for (auto* p : {&tx, &rx}) {
        p->SetProtocolType(ptXmodem);
        p->SetZmodem8K(true);
        p->SetProtocolType(ptZmodem);
        // BlockLen takes the 8K length as soon as Zmodem is selected, not only when a transfer
        // starts.
        EXPECT_EQ(p->Data().BlockLen, kZmodem8KBlockLen);
    }
    tx.SetFileMask(dir.file("z.bin"));
    rx.SetDestinationDirectory(in);

    tx.StartTransmit();
    rx.StartReceive();
    ASSERT_TRUE(waitFor([&] { return heardTx.finished && heardRx.finished; }, 60000));
    EXPECT_EQ(heardTx.finishCode, 0);
    EXPECT_EQ(heardRx.finishCode, 0);
    expectInOrder(heardTx);
    expectInOrder(heardRx);
    EXPECT_EQ(heardTx.logs, (std::vector<uint16_t>{lcTransmitStart, lcTransmitOK}));
    EXPECT_EQ(heardRx.logs, (std::vector<uint16_t>{lcReceiveStart, lcReceiveOK}));
    EXPECT_TRUE(readFile(in + "/Z.BIN") == data);
}

TEST_F(ProtocolComponent, AssignCopiesTheSettings) {
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    // copy has no owner, yet after Assign it uses the same port as src.
    TTvxProtocol src(&form), copy;
    src.SetProtocolType(ptZmodem);
    src.SetZmodemRecover(true);
    src.SetZmodemFileOption(zfoWriteAppend);
    src.SetHandshakeWait(300);  // after the selection, as the program sets it
    src.SetOverhead(33);
    src.SetDestinationDirectory("/tmp/in");
    src.SetFileMask("/tmp/out/*");
    src.SetHonorDirectory(true);
    src.SetKermitMaxWindows(5);
    src.SetUpcaseFileNames(false);
    int finishes = 0;
    src.OnProtocolFinish = [&](TTvxCustomProtocol*, int32_t) { ++finishes; };

    // Assign carries over the type with its record fields, the waits set after selection, the
    // paths, the Kermit shadows, the name rule and the event handlers.
    copy.Assign(src);
    EXPECT_EQ(copy.ComPort(), port);
    EXPECT_EQ(copy.ProtocolType(), ptZmodem);
    EXPECT_TRUE(copy.ZmodemRecover());
    EXPECT_EQ(copy.Data().Recover, 1);
    EXPECT_EQ(copy.ZmodemFileOption(), zfoWriteAppend);
    EXPECT_EQ(copy.HandshakeWait(), 300);
    EXPECT_EQ(copy.Overhead(), 33);
    EXPECT_EQ(copy.DestinationDirectory(), "/tmp/in");
    EXPECT_EQ(copy.FileMask(), "/tmp/out/*");
    EXPECT_TRUE(copy.HonorDirectory());
    EXPECT_EQ(copy.KermitMaxWindows(), 5);
    EXPECT_FALSE(copy.UpcaseFileNames());
    ASSERT_TRUE(copy.OnProtocolFinish);
    // The source keeps what it had.
    EXPECT_EQ(src.HandshakeWait(), 300);
    EXPECT_EQ(src.ProtocolType(), ptZmodem);
}

TEST_F(ProtocolComponent, CancelAndAClosingPortEndTheTransfer) {
    TTvxComponent form;
    PtyPort a(&form, 35);
    TTvxProtocol rx(&form);
    rx.SetComPort(a.port);
    Heard heard;
    heard.watch(rx);
    rx.SetProtocolType(ptXmodemCRC);
    TempDir dir;
    rx.SetDestinationDirectory(dir.path());
    rx.SetFileName("never.bin");
    rx.CancelProtocol();  // nothing runs yet: nothing happens

    rx.StartReceive();
    ASSERT_TRUE(rx.InProgress());
    // Cancelling a running receive finishes it with ecCancelRequested and still delivers the full
    // first and last status sequence.
    rx.CancelProtocol();
    ASSERT_TRUE(waitFor([&] { return heard.finished; }, 10000));
    EXPECT_EQ(heard.finishCode, ecCancelRequested);
    EXPECT_FALSE(rx.InProgress());
    expectInOrder(heard);

    heard = Heard{};
    heard.watch(rx);
    rx.StartReceive();
    ASSERT_TRUE(rx.InProgress());
    // Closing the port under a running receive ends it the same way, with ecCancelRequested.
    a.port->SetOpen(false);
    ASSERT_TRUE(waitFor([&] { return heard.finished; }, 10000));
    EXPECT_EQ(heard.finishCode, ecCancelRequested);
    EXPECT_FALSE(rx.InProgress());

    // A component that goes while its transfer runs takes the transfer with
    // it; the port's events find no step afterwards.
    auto* gone = new TTvxProtocol(&form);
    gone->SetComPort(a.port);
    gone->SetProtocolType(ptXmodem1K);
    gone->SetDestinationDirectory(dir.path());
    gone->SetFileName("gone.bin");
    gone->StartReceive();
    ASSERT_TRUE(gone->InProgress());
    delete gone;
    ::write(a.master(), "\x02\x01\xfe", 3);
    // The false predicate makes this a plain 300 ms pump, so the port's events for the written
    // bytes are processed. The port must still be open afterwards.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(a.port->Open());
}

// "Abort if carrier lost" without carrier (a pty has none): the start ends
// with -6014 before any file is touched or anything goes on the line, and
// the component is idle and ready for the next start.
TEST_F(ProtocolComponent, NoCarrierAtTheStartTouchesNothing) {
    TTvxComponent form;
    PtyPort a(&form, 36);
    TTvxProtocol rx(&form);
    rx.SetComPort(a.port);
    Heard heard;
    heard.watch(rx);
    TempDir dir;
    writeFile(dir.file("keep.bin"), "kept");
    rx.SetProtocolType(ptXmodemCRC);
    rx.SetUpcaseFileNames(false);
    rx.SetWriteFailAction(wfWriteAnyway);
    rx.SetDestinationDirectory(dir.path());
    rx.SetFileName("keep.bin");
    rx.SetAbortNoCarrier(true);
    rx.StartReceive();
    ASSERT_TRUE(waitFor([&] { return heard.finished; }, 10000));
    EXPECT_EQ(heard.finishCode, ecAbortNoCarrier);
    EXPECT_EQ(readFile(dir.file("keep.bin")), "kept");
    EXPECT_FALSE(rx.InProgress());
    // After a 200 ms pump, a zero-timeout poll on the master finds nothing to read, so no byte was
    // sent.
    waitFor([] { return false; }, 200);
    pollfd line{a.master(), POLLIN, 0};
    EXPECT_EQ(::poll(&line, 1, 0), 0) << "something went on the line";

    // Idle and ready: the name can change, and a start and a cancel work.
    rx.SetFileName("other.bin");
    // Once idle, SetFileName works again and joins the name to the destination.
    EXPECT_EQ(rx.FileName(), dir.file("other.bin"));
    rx.SetAbortNoCarrier(false);
    heard = Heard{};
    heard.watch(rx);
    rx.StartReceive();
    ASSERT_TRUE(rx.InProgress());
    rx.CancelProtocol();
    ASSERT_TRUE(waitFor([&] { return heard.finished; }, 10000));
    EXPECT_EQ(heard.finishCode, ecCancelRequested);
    EXPECT_FALSE(rx.InProgress());
    EXPECT_EQ(readFile(dir.file("keep.bin")), "kept");
}

TEST_F(ProtocolComponent, HistoryEntries) {
    TempDir dir;
    TTvxProtocol p;
    TTvxProtocolLog log;
    p.SetProtocolLog(&log);
    log.HistoryName = dir.file("TVX.HIS");
    // Now is fixed, so the stamp in every entry equals t.
    log.Now = [] { return std::time_t{1700000000}; };
    const std::string t = TLog::ShortDate(1700000000) + " " + TLog::LongTime(1700000000);
    p.SetProtocolType(ptXmodem);
    p.SetDestinationDirectory(dir.path());
    p.SetFileName("A.TXT");
    const std::string f = dir.file("A.TXT");

    // The record is filled by hand: 24000 bytes in 12 seconds gives CPS 24000 / 12 = 2000 and an
    // elapsed time of "  0:12". stTimeout supplies the status text of the skip entry.
    ProtocolData& d = p.Data();
    d.ElapsedTicks = platform::secsToTicks(12);
    d.SrcFileLen = 24000;
    d.ProtocolStatus = stTimeout;
    log.UpdateLog(lcReceiveStart);
    log.UpdateLog(lcReceiveOK);
    log.UpdateLog(lcTransmitSkip);
    // Code 8 writes nothing, so the expected text ends with the skip entry.
    log.UpdateLog(8);  // no entry
    // A start entry is one line. The finished entry adds a line of figures and, like the skip
    // entry, ends with an empty line.
    EXPECT_EQ(readFile(log.HistoryName),
              "Xmodem receive started on  " + t + " : " + f + "\r\n" +
                  "Xmodem receive finished OK " + t + " : " + f + "\r\n" +
                  "   Elapsed time:   0:12   CPS: 2000   Size: 24000\r\n\r\n" +
                  "Xmodem transmit skipped " + f + " Time out in protocol\r\n\r\n");

    const struct {
        int32_t ticks, length;
        const char* elapsed;
        uint16_t cps;
    } times[] = {{0, 500, "  0:00", 500},
                 {17, 70000, "  0:01", 4464},
                 {platform::secsToTicks(65), 650, "  1:05", 10},
                 {platform::secsToTicks(600), 6000000, " 10:00", 10000}};
    // Rows are {ticks, length, elapsed, cps}. Zero ticks gives a CPS equal to the length, 500. 650
    // bytes in 65 s gives 10, and 6,000,000 bytes in 600 s gives 10000 with "10:00".
    for (const auto& c : times) {
        EXPECT_EQ(historyElapsed(c.ticks), c.elapsed) << c.ticks;
        EXPECT_EQ(historyCPS(c.length, c.ticks), c.cps) << c.ticks;
    }

    // A failed receive: its partial file goes, except where it can resume.
    const struct {
        TProtocolType type;
        TDeleteFailed rule;
        bool kept;
    } fails[] = {{ptXmodem, dfNonRecoverable, false},
                 {ptZmodem, dfNonRecoverable, true},
                 {ptZmodem, dfAlways, false},
                 {ptYmodem, dfNever, true}};
    // Xmodem under dfNonRecoverable loses its partial file, while Zmodem under the same rule keeps
    // it. dfAlways deletes even Zmodem's partial file, and dfNever keeps Ymodem's.
    for (const auto& c : fails) {
        SCOPED_TRACE(protocolTypeName(c.type));
        p.SetProtocolType(c.type);
        p.SetFileName("A.TXT");
        writeFile(f, "partial");
        log.DeleteFailed = c.rule;
        log.UpdateLog(lcReceiveFail);
        EXPECT_EQ(fileExists(f), c.kept);
    }
    // The failed Ymodem receive is also recorded in the history, on a line of its own.
    EXPECT_NE(readFile(log.HistoryName).find("\r\nYmodem receive failed " + f + " "),
              std::string::npos);

    // No name: nothing written; a file that cannot be written raises.
    log.HistoryName = "";
    log.UpdateLog(lcReceiveStart);
    log.HistoryName = dir.file("missing/TVX.HIS");
    EXPECT_THROW(log.UpdateLog(lcReceiveStart), EInOutError);
}
