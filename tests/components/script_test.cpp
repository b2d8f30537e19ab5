// Scripts against a scripted host: a small bash program on a pty of its own
// (joined to ours by a clean line) that plays a login prompt, a menu and
// lrzsz for transfers. Logon with retries, time-outs turning into FAIL,
// WAITMULTI in any letter case, Zmodem both ways, INITPORT on a closed port,
// Stop while waiting, the script's own directory, and the preparation
// errors with their numbers and lines.
#include "components/TvScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// The host: ignores the first wake-up, then login, password and a menu.
const char* kHostProgram = R"(
stty sane -echo 2>/dev/null
printf 'Host ready\n'
if [ "$1" = silent ]; then cat > wakeups; exit 0; fi
read -r first
printf 'Welcome\n'
read -r second
printf 'login: '
read -r user
printf 'Password: '
read -r pass
if [ "$user" != ann ] || [ "$pass" != secret ]; then printf 'Login incorrect\n'; exit 1; fi
printf 'Main menu\n'
while :; do
  printf 'Choice? '
  read -r choice || exit 0
  case "$choice" in
    b) printf 'line bUsY\n' ;;
    d) sz -q outgoing.bin; stty sane -echo 2>/dev/null ;;
    u) rz -q -y; stty sane -echo 2>/dev/null ;;
    q) printf 'bye\n'; exit 0 ;;
  esac
done
)";

// Each test gets a fresh temp directory, two ptys joined by the LineSim, and one owner holding the
// port and the script. The handlers set here are the only view of a run: seen gathers host output,
// shown the DISPLAY texts, lastLine the line of the latest command, and finished with condition
// the end of the script.
struct Script : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
        // Points TARVEX_COM3 at the pty's path before the port takes number 3, so opening COM3
        // reaches the line to the host; TearDown removes the variable again.
        setenv("TARVEX_COM3", pty.path().c_str(), 1);
        port = new TTvxComPort(&owner);
        port->SetComNumber(3);
        port->SetBaud(115200);
        port->SetInSize(8192);
        port->SetOutSize(kZmodem8KMinOutBuffer);
        script = new TTvxScript(&owner);
        // A reader in the terminal's place: what arrives outside transfers.
        port->OnTriggerAvail = [this](TTvxCustomComPort* cp, uint16_t count) {
            // While a transfer runs, the bytes are left in the port for the protocol; reading them
            // here would take them out of the Zmodem stream.
            if (script->TransferActive()) return;
            // Takes exactly count bytes, so seen holds everything the host printed outside
            // transfers, in order; startHost and the tests search it.
            std::string buf(count, '\0');
            cp->GetBlock(buf.data(), count);
            seen += buf;
        };
        // Texts arrive already translated, so 'busy seen^M^J' is compared as busy seen followed by
        // CR LF.
        script->OnScriptDisplay = [this](TTvxCustomScript*, const std::string& m) {
            shown.push_back(m);
        };
        // Used only in the Zmodem test's failure message, to tell where a script stalled.
        script->OnScriptCommandStart = [this](TTvxCustomScript*, const TTvxScriptNode& n, int32_t) {
            lastLine = n.Line;
        };
        // run() polls finished; condition starts at -1, so a 0 shows that a finish was reported.
        script->OnScriptFinish = [this](TTvxCustomScript*, int32_t c) {
            finished = true;
            condition = c;
        };
        writeFile(dir.file("host.sh"), kHostProgram);
    }
    // The script is deleted while the port is still open, and pending messages are served before
    // checking that no port is left open.
    void TearDown() override {
        delete script;
        port->SetOpen(false);
        unsetenv("TARVEX_COM3");
        platform::processMessages();
        EXPECT_EQ(PortOpenCount(), 0);
    }

    // Every script goes to test.scr in the temp directory; nothing is read until PrepareScript in
    // run().
    void writeScript(const std::string& text) {
        writeFile(dir.file("test.scr"), text);
        script->SetScriptFile(dir.file("test.scr"));
    }
    // The host on its pty, once it has set its line up.
    std::unique_ptr<Peer> startHost(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"bash", dir.file("host.sh")};
        argv.insert(argv.end(), args.begin(), args.end());
        // Open first: an open throws away what the line holds already.
        port->SetOpen(true);
        // The host runs in the temp directory with hostPty as its terminal, so wakeups,
        // outgoing.bin and an uploaded file all live there.
        auto host = std::make_unique<Peer>(argv, dir.path(), hostPty.path());
        // Host ready is printed only after stty has turned echo off, so later sends are not echoed
        // back into seen. A failed wait is recorded, but the host is still returned.
        EXPECT_TRUE(platform::processMessagesUntil(
            [this] { return seen.find("Host ready") != std::string::npos; }, 10000));
        return host;
    }
    // Runs the script to its end (or ms), serving the queue.
    bool run(uint32_t ms = 30000) {
        // PrepareScript must come first: it reads the file into nodes and throws Eerror on a bad
        // script. Returns false when ms pass without a finish, which the Stop test uses to catch
        // the script still waiting.
        script->PrepareScript();
        script->StartScript();
        return platform::processMessagesUntil([this] { return finished; }, ms);
    }

    TempDir dir;
    Pty pty, hostPty;
    // Declared after both ptys because it takes their masters; members are built in declaration
    // order.
    LineSim line{pty.master(), hostPty.master(), {}, {}, 1};
    TTvxComponent owner;
    TTvxComPort* port = nullptr;
    TTvxScript* script = nullptr;
    std::string seen;
    std::vector<std::string> shown;
    bool finished = false;
    int32_t condition = -1;
    uint16_t lastLine = 0;
};

// The host answers the first CR with Welcome and the second with the login prompt. After b it
// prints line bUsY; WAITMULTI's second string BUSY matches despite the mixed case, so IF 2 jumps
// to Busy and exactly one text is shown. q makes the host exit with 0.
TEST_F(Script, LogonWithRetriesThenBusyInAnyCase) {
    auto host = startHost();
    writeScript(
        "; logon: the host answers only the second wake-up\n"
        "SET RETRY 5\n"
        ":Wake\n"
        "SEND '^M'\n"
        "WAIT 'welcome' 9\n"
        "IF TIMEOUT Wake\n"
        "IF FAIL NoHost\n"
        "SEND '^M'\n"
        "WAIT 'ogin:' 90\n"
        "SEND 'ann^M'\n"
        "WAIT 'assword:' 90\n"
        "SEND 'secret^M'\n"
        "WAIT 'Choice?' 90\n"
        "SEND b^M\n"
        "WAITMULTI 'CONNECT|BUSY' 90\n"
        "IF 2 Busy\n"
        "DISPLAY 'no busy'\n"
        "GOTO End\n"
        ":Busy\n"
        "DISPLAY 'busy seen^M^J'\n"
        "WAIT 'Choice?' 90\n"
        "SEND q^M\n"
        "WAIT bye 90\n"
        "GOTO End\n"
        ":NoHost\n"
        "DISPLAY 'no host'\n"
        ":End\n");
    ASSERT_TRUE(run());
    EXPECT_EQ(condition, 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "busy seen\r\n");
    EXPECT_NE(seen.find("line bUsY"), std::string::npos);
    EXPECT_EQ(script->Result(), kCondSuccess);
    EXPECT_EQ(host->wait(5000), 0);
    // The port has its own handler back and no script triggers remain.
    EXPECT_FALSE(port->OnTrigger);
}

TEST_F(Script, TimeOutsTurnIntoFailAtTheRetryLimit) {
    // In silent mode the host only copies each byte it gets into wakeups and never prints a
    // prompt, so every WAIT times out.
    auto host = startHost({"silent"});
    writeScript(
        ":Again\n"
        "SEND '^M'\n"
        "WAIT 'ogin:' 4\n"
        "IF TIMEOUT Again\n"
        "IF FAIL Gaveup\n"
        "DISPLAY 'in'\n"
        "GOTO End\n"
        ":Gaveup\n"
        "DISPLAY 'gave up'\n"
        ":End\n");
    ASSERT_TRUE(run());
    EXPECT_EQ(condition, 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "gave up");
    // Three tries with the default limit of 3: the third time-out is FAIL.
    platform::processMessagesUntil([&] { return readFile(dir.file("wakeups")).size() >= 3; }, 3000);
    // With the port closed and the host stopped first, no further byte can reach the file while it
    // is read.
    port->SetOpen(false);
    host->stop();
    const std::string wakeups = readFile(dir.file("wakeups"));
    // stty sane turns an incoming CR into LF, so either byte counts as one wake-up.
    EXPECT_EQ(std::count_if(wakeups.begin(), wakeups.end(),
                            [](char c) { return c == '\r' || c == '\n'; }),
              3);
}

TEST_F(Script, ZmodemDownloadAndUploadFromAScript) {
    // Needs the real sz and rz programs; without both, the test is skipped.
    if (!havePeer("sz") || !havePeer("rz")) GTEST_SKIP() << "lrzsz is not installed";
    const std::string data = randomData(30000, 7), up = randomData(12345, 8);
    // outgoing.bin sits in the host's directory for sz; upload.dat sits in mine, the directory the
    // script changes to, so FILEMASK finds it there.
    writeFile(dir.file("outgoing.bin"), data);
    const std::string mine = dir.sub("mine");
    const std::string dl = dir.sub("mine/dl");
    writeFile(mine + "/upload.dat", up);
    auto host = startHost();
    TTvxProtocol proto(&owner);
    proto.SetComPort(port);
    // Keeps received names as they were sent, so the download is found as dl/outgoing.bin.
    proto.SetUpcaseFileNames(false);
    script->SetProtocol(&proto);
    bool appFinishSeen = false;
    // An application handler set before the run; the test checks that it is still called and still
    // present after the script has used the protocol.
    proto.OnProtocolFinish = [&](TTvxCustomProtocol*, int32_t) { appFinishSeen = true; };
    writeScript(
        "SEND '^M'\n"
        "WAIT Welcome 90\n"
        "SEND '^M'\n"
        "WAIT 'ogin:' 90\n"
        "SEND 'ann^M'\n"
        "WAIT 'assword:' 90\n"
        "SEND 'secret^M'\n"
        "WAIT 'Choice?' 90\n"
        "CHDIR '" +
        mine +
        "'\n"
        "SET DIRECTORY dl\n"
        "SEND 'd^M'\n"
        "DOWNLOAD zmodem\n"
        "IF FAIL Bad\n"
        "; the prompt may have come while the transfer ended: ask again\n"
        ":Menu1\n"
        "SEND '^M'\n"
        "WAIT 'Choice?' 36\n"
        "IF TIMEOUT Menu1\n"
        "SET FILEMASK 'upload.dat'\n"
        "SEND 'u^M'\n"
        "UPLOAD ZMODEM\n"
        "IF FAIL Bad\n"
        ":Menu2\n"
        "SEND '^M'\n"
        "WAIT 'Choice?' 36\n"
        "IF TIMEOUT Menu2\n"
        "SEND q^M\n"
        "WAIT bye 90\n"
        "GOTO End\n"
        ":Bad\n"
        "DISPLAY 'transfer failed'\n"
        ":End\n");
    const bool done = run(60000);
    ASSERT_TRUE(done) << seen << " line " << lastLine << " state " << int(script->RunState())
                      << " result " << script->Result();
    EXPECT_EQ(condition, 0);
    EXPECT_TRUE(shown.empty()) << shown[0];
    // sz sent from the host's directory into dl; rz -y on the host wrote the upload into its own
    // directory, the temp root.
    EXPECT_EQ(readFile(dl + "/outgoing.bin"), data);
    EXPECT_EQ(readFile(dir.file("upload.dat")), up);
    EXPECT_EQ(proto.DestinationDirectory(), dl);  // relative to the script's directory
    EXPECT_TRUE(appFinishSeen);                   // the previous end handler was called
    EXPECT_TRUE(static_cast<bool>(proto.OnProtocolFinish));
    // CHDIR left the process where it was.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_NE(std::string(cwd), mine);
    EXPECT_EQ(host->wait(5000), 0);
}

// The port starts closed, as SetUp never opens it. INITPORT com7 switches the port to the second
// pty and opens it for the SEND; the end of the script closes it and gives back number 3.
TEST_F(Script, InitPortOpensAClosedPortAndTheEndClosesIt) {
    Pty other;
    setenv("TARVEX_COM7", other.path().c_str(), 1);
    ASSERT_FALSE(port->Open());
    writeScript("INITPORT com7 115200\nSEND 'hi^M'\nDISPLAY done\n");
    bool wasOpen = false;
    // Checked after SEND, while the script still holds the port on COM7.
    script->OnScriptCommandFinish = [&](TTvxCustomScript*, const TTvxScriptNode& n, int32_t) {
        if (n.Command == scSend) wasOpen = port->Open() && port->ComNumber() == 7;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(condition, 0);
    EXPECT_TRUE(wasOpen);
    EXPECT_EQ(port->Baud(), 115200);
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(port->ComNumber(), 3);  // put back as it was
    // Zeroed with room to spare, so the three bytes read stay a terminated string; ^M went out as
    // a single CR.
    char buf[16] = {};
    ASSERT_EQ(::read(other.master(), buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "hi\r");
    unsetenv("TARVEX_COM7");
}

TEST_F(Script, StopWhileWaitingAndRunningAgain) {
    // No host is started, so the WAIT can only end by its time-out, far beyond the 300 ms run.
    writeScript("WAIT 'never comes' 100000\nDISPLAY after\n");
    ASSERT_FALSE(run(300));
    EXPECT_TRUE(script->Running());
    EXPECT_EQ(script->RunState(), srsWaiting);
    // CancelScript reports the finish at once with kCondFail, with no message served in between,
    // and leaves the port without a trigger handler.
    script->CancelScript();
    EXPECT_TRUE(finished);
    EXPECT_EQ(condition, kCondFail);
    EXPECT_FALSE(script->Running());
    EXPECT_FALSE(port->OnTrigger);
    EXPECT_TRUE(shown.empty());
    // Both of the script's triggers are gone: all 10 timer slots are free.
    std::vector<uint16_t> timers;
    for (int i = 0; i < 10; ++i) timers.push_back(port->AddTimerTrigger());
    for (uint16_t h : timers) port->RemoveTrigger(h);
    // The same nodes run again from the first.
    finished = false;
    // No PrepareScript here: StartScript runs the nodes prepared for the first run.
    script->StartScript();
    EXPECT_TRUE(script->Running());
    script->CancelScript();
    EXPECT_TRUE(finished);
}

TEST_F(Script, DelayPausesWithoutTouchingTheResultAndDeleteTakesOnlyPlainFiles) {
    // The directory mixes candidates for DELETE *.log: a plain lower-case match, an upper-case
    // name, a directory and a symlink whose names end in .log, and a file that does not match.
    const std::string work = dir.sub("work");
    writeFile(work + "/a.log", "1");
    writeFile(work + "/B.LOG", "2");
    writeFile(work + "/keep.txt", "3");
    ::mkdir((work + "/dir.log").c_str(), 0755);
    writeFile(work + "/dir.log/inner.log", "4");
    ::symlink((work + "/keep.txt").c_str(), (work + "/link.log").c_str());
    std::vector<std::string> logged;
    script->OnScriptLog = [&](TTvxCustomScript*, const std::string& m) { logged.push_back(m); };
    // DELAY must leave the condition at 0, so IF 0 skips DISPLAY bad and shown stays empty.
    writeScript("CHDIR '" + work + "'\nDELAY 2\nIF 0 Ok\nDISPLAY bad\n:Ok\nDELETE *.log\n");
    ASSERT_TRUE(run());
    EXPECT_EQ(condition, 0);
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(fileExists(work + "/a.log"));
    EXPECT_TRUE(fileExists(work + "/B.LOG"));  // masks match with case, as names do
    EXPECT_TRUE(fileExists(work + "/keep.txt"));
    EXPECT_TRUE(fileExists(work + "/dir.log/inner.log"));
    EXPECT_TRUE(fileExists(work + "/link.log"));
    // Exactly one log entry, because only a.log was deleted; it is named by its full path.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Script deleted " + work + "/a.log");
    EXPECT_EQ(script->Directory(), work);
}

TEST_F(Script, RunTimeFailuresEndTheScriptWithTheirLine) {
    const struct {
        const char* text;
        uint16_t line;
    } cases[] = {
        {"DISPLAY x\nCHDIR '/no/such/dir'\nDISPLAY y\n", 2},
        {"WAIT 'a string much longer than twenty-one' 10\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The fixture is shared across the loop, so its flags are reset for each case; clearing
        // the file name afterwards leaves no script for the next pass.
        finished = false;
        shown.clear();
        writeFile(dir.file("rt.scr"), c.text);
        script->SetScriptFile(dir.file("rt.scr"));
        ASSERT_TRUE(run(5000));
        EXPECT_EQ(condition, kCondFail);
        EXPECT_EQ(script->ErrLineNum(), c.line);
        EXPECT_FALSE(script->ErrDesc().empty());
        EXPECT_FALSE(port->OnTrigger);
        script->SetScriptFile("");
    }
}

TEST_F(Script, PreparationErrorsCarryTheirNumberAndLine) {
    // 129 characters inside the quotes give seTooLong. Built before cases, whose pointer into it
    // must stay valid through the loop.
    const std::string longText = "DISPLAY '" + std::string(129, 'x') + "'\n";
    const struct {
        const char* text;
        int32_t code;
        uint16_t line;
    } cases[] = {
        {"GOTO Nowhere\n", seUndefinedLabel, 0},
        {"SET FOO 1\n", seBadSetOption, 1},
        {"; fine\nDISPLAY ok\nFROB\n", seBadCommand, 3},
        {"INITPORT LPT1 9600\n", seBadFirstParam, 1},
        {"INITPORT COM0 9600\n", seBadFirstParam, 1},
        {"INITPORT COM1 fast\n", seBadSecondParam, 1},
        {"INITPORT COM1 99999999999\n", seNumberTooLarge, 1},
        {"WAIT 'x'\n", seBadSecondParam, 1},
        {"WAIT '' 10\n", seBadFirstParam, 1},
        {"WAITMULTI 'a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u' 10\n", seTooManyStrings, 1},
        {"WAITMULTI 'a||b' 10\n", seBadFirstParam, 1},
        {"IF MAYBE There\n:There\n", seBadFirstParam, 1},
        {"IF FAIL\n", seBadSecondParam, 1},
        {"SENDBREAK long\n", seBadSecondParam, 1},
        {"DELAY\n", seBadSecondParam, 1},
        {"SET RETRY 256\n", seNumberTooLarge, 1},
        {"SET ZSKIPNOFILE maybe\n", seBadSecondParam, 1},
        {"UPLOAD FTP\n", seBadSecondParam, 1},
        {"DELETE '/etc/*'\n", seBadFirstParam, 1},
        {"CHDIR\n", seBadFirstParam, 1},
        {"SEND 'ATZ^'\n", seTrailingCaret, 1},
        {"", seEmptyScript, 0},
        {"; only a comment\n\n", seEmptyScript, 0},
        {longText.c_str(), seTooLong, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(dir.file("bad.scr"), c.text);
        script->SetScriptFile(dir.file("bad.scr"));
        try {
            // Every bad script must throw; the message names the line, and the code, line and text
            // stay readable afterwards while Nodes() is left empty.
            script->PrepareScript();
            ADD_FAILURE() << "prepared";
        } catch (const Eerror& e) {
            EXPECT_EQ(std::string(e.what()), "Bad statement at line: " + std::to_string(c.line));
        }
        EXPECT_EQ(script->ErrCode(), c.code);
        EXPECT_EQ(script->ErrLineNum(), c.line);
        EXPECT_EQ(script->ErrDesc(), scriptErrorText(c.code));
        EXPECT_TRUE(script->Nodes().empty());
        script->SetScriptFile("");
    }
    // The classic texts.
    EXPECT_EQ(scriptErrorText(seBadFirstParam),
              "Bad format for first parameter\ror first parameter missing");
    EXPECT_EQ(scriptErrorText(2), "DOS error 2 while processing script");
    // A missing file.
    script->SetScriptFile(dir.file("missing.scr"));
    // A file that cannot be opened also throws, with the same text as scriptErrorText(2).
    EXPECT_THROW(script->PrepareScript(), Eerror);
    EXPECT_EQ(script->ErrDesc(), "DOS error 2 while processing script");
    script->SetScriptFile("");
}

// Scripts send passwords: the trace and the dispatch log, which record what
// was sent, are readable by their owner only, also when a file was there.
TEST_F(Script, TraceAndDispatchLogFilesAreTheOwnersOnly) {
    // A leftover file with mode 0644, so the second pass checks that an existing trace is narrowed
    // to 0600, not only a new one.
    writeFile(dir.file("old.trc"), "left over");
    ::chmod(dir.file("old.trc").c_str(), 0644);
    port->SetOpen(true);
    for (const char* name : {"new.trc", "old.trc"}) {
        // Both buffers are set up again on each pass, so every dump holds the sent bytes.
        port->InitTracing(100);
        port->InitLogging(100);
        port->PutString("secret\r");
        port->DumpTrace(dir.file(name), true);
        port->DumpLog(dir.file(std::string(name) + ".log"), true);
        for (const std::string& f : {dir.file(name), dir.file(std::string(name) + ".log")}) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
            // Masks to the permission bits, so only owner read and write may remain.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
    }
}

TEST(ScriptReader, TranslatesTextsNumbersAndLabels) {
    const auto t = translateScript({
        "SEND 'ATZ^M'",
        "SEND ATZ",
        "send,'a^^b^[',ignored",
        "INITPORT com1 115200",
        "SET DIRECTORY '/Home/Ann/DL'",
        "SET filemask *.Txt",
        ":Top",
        ":top",
        "IF 2 TOP",
        "WAITMULTI 'connect|Busy' 364",
        "DELETE Old*.LOG",
        "\tDISPLAY '\xc3\xa9t\xc3\xa9' ; comment",
    });
    // One node per input line, labels included, so the IF at index 8 points to index 6.
    ASSERT_EQ(t.error, 0);
    ASSERT_EQ(t.nodes.size(), 12u);
    // ^M becomes CR and unquoted text is taken as it stands; commands may be lower case and split
    // by commas, with ^^ giving a caret, ^[ giving ESC and the third field dropped.
    EXPECT_EQ(t.nodes[0].Text, "ATZ\r");
    EXPECT_EQ(t.nodes[1].Text, "ATZ");
    EXPECT_EQ(t.nodes[2].Text, "a^b\x1b");
    EXPECT_EQ(t.nodes[3].Port, 1);
    EXPECT_EQ(t.nodes[3].Number, 115200u);
    EXPECT_EQ(t.nodes[4].Text, "/Home/Ann/DL");  // paths keep their case
    EXPECT_EQ(t.nodes[5].Text, "*.Txt");
    EXPECT_EQ(t.nodes[8].Target, 6);  // the first label of the name
    EXPECT_EQ(t.nodes[8].Condition, 2);
    // WAITMULTI texts are stored in upper case, while DELETE masks keep their case as file names
    // do.
    EXPECT_EQ(t.nodes[9].Text, "CONNECT|BUSY");
    EXPECT_EQ(t.nodes[10].Text, "Old*.LOG");
    // A leading tab and a trailing comment are stripped, non-ASCII bytes pass through unchanged,
    // and Line counts from 1.
    EXPECT_EQ(t.nodes[11].Text, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(t.nodes[11].Line, 12);

    bool crlf = false;
    // Splits on CR LF, a lone CR and LF alike, keeping a final line that has no ending; crlf comes
    // back true for this mixed text.
    EXPECT_EQ(splitScriptLines("a\r\nb\rc\nd", &crlf),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(crlf);
}

}  // namespace
