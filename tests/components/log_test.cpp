// TLog: the line format with its stamps, creating anew or appending, and the
// failures a user must hear about.
#include "components/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/engine_fixture.h"
#include "engine/exceptions.h"

using namespace tvx;
using tvx::test::TempDir;

namespace {
// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// then fails the comparison instead of raising.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

TEST(LogTest, LinesCarryDateAndTimeStampsInFront) {
    TempDir dir;
    // A fixed moment is fed through Now, so the expected stamps can be built with TLog's own
    // ShortDate and LongTime and compared exactly, whatever the clock says.
    const std::time_t when = 1'700'000'000;
    struct Case {
        bool date, time;
        std::string expected;
    } cases[] = {
        {true, true, TLog::ShortDate(when) + " - " + TLog::LongTime(when) + " - Begin dialing\n"},
        {true, false, TLog::ShortDate(when) + " - Begin dialing\n"},
        {false, true, TLog::LongTime(when) + " - Begin dialing\n"},
        {false, false, "Begin dialing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TLog log;
        log.Filename = dir.file("tarvex.log");
        log.DateStamp = c.date;
        log.TimeStamp = c.time;
        log.Now = [&] { return when; };
        // Setting Filename does not open anything: Logopen stays false until the first LogLine
        // opens the file.
        EXPECT_FALSE(log.Logopen());
        log.LogLine("Begin dialing");
        EXPECT_TRUE(log.Logopen());
        // Flushed at once: another reader sees the line while the log is open.
        EXPECT_EQ(slurp(dir.file("tarvex.log")), c.expected);
    }
}

TEST(LogTest, CreatesAnewOrAppendsAndReportsFailures) {
    TempDir dir;
    const std::string f = dir.file("tarvex.log");
    { std::ofstream(f) << "earlier run\n"; }
    {
        TLog log;
        log.Filename = f;
        log.LogLine("Lost carrier");
    }
    EXPECT_EQ(slurp(f), "Lost carrier\n") << "a new run starts a new file";
    {
        TLog log;
        log.Filename = f;
        log.AppendFile = true;
        log.LogLine("Script finished");
    }
    EXPECT_EQ(slurp(f), "Lost carrier\nScript finished\n");

    // Appending needs the file to exist already. A missing one raises EInOutError rather than
    // being created.
    TLog append;
    append.Filename = dir.file("missing.log");
    append.AppendFile = true;
    EXPECT_THROW(append.LogLine("x"), EInOutError);

    TLog nowhere;
    nowhere.Filename = dir.file("no/such/folder/tarvex.log");
    EXPECT_THROW(nowhere.LogLine("x"), EInOutError);

    // /dev/full accepts the open but fails every write, so this failure has to be caught at the
    // write or flush, not only at opening.
    TLog full;
    full.Filename = "/dev/full";
    EXPECT_THROW(full.LogLine("x"), EInOutError);

    // An empty Filename turns logging off: the line is dropped quietly and the log never counts as
    // open.
    TLog none;
    none.Filename = "";
    none.LogLine("nothing is written");
    EXPECT_FALSE(none.Logopen());
}

// Both the log and an older .1 exist before the run. With KeepPrevious the current log replaces
// the old .1, so the copy from the day before is lost.
TEST(LogTest, APreviousRunsLogIsKeptOnceAsDotOne) {
    TempDir dir;
    const std::string name = dir.file("tarvex.log");
    {
        std::ofstream(name) << "yesterday\n";
        std::ofstream(name + ".1") << "the day before\n";
    }
    TLog log;
    log.Filename = name;
    log.KeepPrevious = true;
    log.LogLine("today");
    EXPECT_EQ(slurp(name), "today\n");
    EXPECT_EQ(slurp(name + ".1"), "yesterday\n");
    // Only the first line of a run moves the old file.
    log.LogLine("again");
    EXPECT_EQ(slurp(name), "today\nagain\n");
    EXPECT_EQ(slurp(name + ".1"), "yesterday\n");

    // Without the option the old log is overwritten, as before.
    TLog plain;
    plain.Filename = name;
    plain.LogLine("fresh");
    EXPECT_EQ(slurp(name), "fresh\n");
    // The .1 copy made by the first log is left as it was by a log without KeepPrevious.
    EXPECT_EQ(slurp(name + ".1"), "yesterday\n");
}
