// Trace and dispatch log: what is recorded and the text files they become.
#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include "engine/errors.h"
#include "engine_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        memdev::installMemoryDevice();
        line = memdev::createLine(1);
        ASSERT_EQ(openPort(h, 1), 0);
    }
    void TearDown() override {
        PortClose(h);
        memdev::removeLine(1);
    }
    // Pushes bytes in from the line side, waits until the input queue holds exactly that many,
    // then reads each out with PortGetChar so the queue is empty again; the trace still shows them
    // as received.
    void receive(const std::string& bytes) {
        line->send(bytes);
        ASSERT_TRUE(waitFor([&] { return PortInUsed(h) == static_cast<int32_t>(bytes.size()); }));
        uint8_t c;
        for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(PortGetChar(h, c), 0);
    }
    // Reads the whole file in binary so the CR LF pairs in the expected text are compared as
    // written.
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // True when stat succeeds; used to prove that a write produced no file.
    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::shared_ptr<memdev::MemoryLine> line;
    PortHandle h = 0;
    TempDir dir;
};

}  // namespace

TEST_F(Trace, GroupsReceivedAndTransmittedBytes) {
    // Room for 100 entries, enough that nothing in this test wraps.
    ASSERT_EQ(PortTraceInit(h, 100), 0);
    receive("AT");
    ASSERT_EQ(PortPutString(h, "OK"), 0);
    ASSERT_EQ(PortTraceWrite(h, dir.file("TVX.TRC").c_str(), false, true), 0);
    // Consecutive entries of one kind share a header: the two received bytes form one group and
    // the two sent bytes another, with CR LF separators and no trailing newline.
    EXPECT_EQ(slurp(dir.file("TVX.TRC")), "Receive: \r\nAT\r\n\r\nTransmit: \r\nOK");
    // Writing stopped the trace.
    ASSERT_EQ(PortPutString(h, "no"), 0);
    // With the trace stopped, the write still returns 0 but creates no file.
    EXPECT_EQ(PortTraceWrite(h, dir.file("again.trc").c_str(), false, true), 0);
    EXPECT_FALSE(exists(dir.file("again.trc")));

    // Appending adds to the file.
    ASSERT_EQ(PortTraceInit(h, 100), 0);
    // A kind other than receive or transmit appears under a Special header that names the kind
    // character.
    PortTraceAdd(h, '*', 'z');
    // Passing true appends: the new group follows the old text directly, with nothing between
    // them.
    ASSERT_EQ(PortTraceWrite(h, dir.file("TVX.TRC").c_str(), true, true), 0);
    EXPECT_EQ(slurp(dir.file("TVX.TRC")),
              "Receive: \r\nAT\r\n\r\nTransmit: \r\nOKSpecial-*: \r\nz");
}

TEST_F(Trace, NothingRecordedWritesNoFile) {
    // Initialising and writing with nothing added succeeds without creating the file.
    ASSERT_EQ(PortTraceInit(h, 100), 0);
    EXPECT_EQ(PortTraceWrite(h, dir.file("TVX.TRC").c_str(), false, true), 0);
    EXPECT_FALSE(exists(dir.file("TVX.TRC")));
    // A size of 32761 is refused, while the sizes of 10 to 1000 used in the other tests are
    // accepted.
    EXPECT_EQ(PortTraceInit(h, 32761), ecBadArgument);
}

TEST_F(Trace, AWrappedTraceShowsTheLastEntriesInOrder) {
    // A 10-entry trace that receives 12 bytes keeps the last 10: a and b are overwritten, and the
    // output starts at c.
    ASSERT_EQ(PortTraceInit(h, 10), 0);
    receive("abcdefghijkl");
    ASSERT_EQ(PortTraceWrite(h, dir.file("t").c_str(), false, false), 0);
    EXPECT_EQ(slurp(dir.file("t")), "Receive: \r\ncdefghijkl");
}

// Hex mode shows a space as [20] and decimal mode leaves it as a space; both put bytes such as C8
// and 05 in brackets, print 7E as a tilde and bracket 7F.
TEST_F(Trace, ItemsInHexAndDecimalAndLinesOf78) {
    struct Case {
        std::string bytes;
        bool hex;
        std::string shown;
    } cases[] = {
        {" a\xC8\x05", true, "[20]a[C8][05]"},
        {" a\xC8\x05", false, " a[200][5]"},
        {"\x7E\x7F\x63", false, "~[127]c"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(PortTraceInit(h, 100), 0);
        for (char b : c.bytes) PortTraceAdd(h, kTraceReceived, static_cast<uint8_t>(b));
        ASSERT_EQ(PortTraceWrite(h, dir.file("t").c_str(), false, c.hex), 0);
        EXPECT_EQ(slurp(dir.file("t")), "Receive: \r\n" + c.shown);
    }
    // 100 items in a 1000-entry trace: a line holds 78 items, so the remaining 22 start a new line
    // after CR LF.
    ASSERT_EQ(PortTraceInit(h, 1000), 0);
    for (int i = 0; i < 100; ++i) PortTraceAdd(h, kTraceReceived, 'x');
    ASSERT_EQ(PortTraceWrite(h, dir.file("t").c_str(), false, true), 0);
    EXPECT_EQ(slurp(dir.file("t")),
              "Receive: \r\n" + std::string(78, 'x') + "\r\n" + std::string(22, 'x'));
}

TEST_F(Trace, FileErrorsComeBackNumbered) {
    ASSERT_EQ(PortTraceInit(h, 10), 0);
    PortTraceAdd(h, kTraceReceived, 'x');
    // The OS error comes back as a negative number, and errorMessage turns that same value into
    // text.
    EXPECT_EQ(PortTraceWrite(h, dir.file("no/such/dir/t").c_str(), false, true), -kOsPathNotFound);
    EXPECT_EQ(errorMessage(-kOsPathNotFound), "Path not found");
}

TEST_F(Trace, LogRecordsReadsWritesAndTriggers) {
    // A 2000-byte log; threshold 1 makes any arrival produce a data-available trigger.
    ASSERT_EQ(PortLogInit(h, 2000), 0);
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    Recorder rec(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    line->send("OK\r");
    // Waiting for the trigger puts the readcom and trigger records in the log before the writecom
    // record.
    ASSERT_TRUE(waitFor([&] { return rec.count(kMsgTriggerAvail) == 1; }));
    ASSERT_EQ(PortPutString(h, "AT"), 0);
    ASSERT_EQ(PortPutBlock(h, nullptr, 0), 0);  // no record for nothing
    ASSERT_EQ(PortLogWrite(h, dir.file("TVX.LOG").c_str(), false, true), 0);
    const std::string text = slurp(dir.file("TVX.LOG"));
    // Each record: an 8-digit time, then type, subtype, data word and bytes.
    const char* want[] = {"Time      Type      SubType       Data  OtherData",
                          "----      ----      -------       ----  ---------",
                          "  dispatch  readcom       0003  OK[0D]",
                          "  trigger   avail         0003  ", "  dispatch  writecom      0002  AT"};
    // The data word is the byte count in four hex digits: 3 for OK and its CR, 2 for AT; the
    // trigger record carries the same 3 and no bytes.
    std::istringstream lines(text);
    std::string got;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(std::getline(lines, got)) << text;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\r');
        got.pop_back();
        // The two header lines compare whole; from the third line on, find_first_not_of returning
        // 8 proves exactly eight leading digits, which are then cut off.
        if (i >= 2) {
            ASSERT_GT(got.size(), 8u);
            EXPECT_EQ(got.find_first_not_of("0123456789"), 8u) << got;
            got = got.substr(8);
        }
        EXPECT_EQ(got, want[i]);
    }
    EXPECT_FALSE(std::getline(lines, got));
}

TEST_F(Trace, LogWrapsAt79WithIndentAndKeepsTheNewest) {
    ASSERT_EQ(PortLogInit(h, 200), 0);
    const std::string data(60, 'y');
    // One 60-byte record written without hex: the first line holds 37 bytes and the indented
    // continuation the other 23 (37 + 23 = 60).
    PortLogAdd(h, ltDispatch, lsReadCom, 60, reinterpret_cast<const uint8_t*>(data.data()), 60);
    ASSERT_EQ(PortLogWrite(h, dir.file("l").c_str(), false, false), 0);
    std::string text = slurp(dir.file("l"));
    // Data starts at column 41 and a line ends when the next item would
    // reach column 79: 37 items, then lines indented by 40 spaces.
    const std::string first =
        std::string(37, 'y') + "\r\n" + std::string(40, ' ') + std::string(23, 'y') + "\r\n";
    // Only the end of the file is compared, since the header and the time in front of the data
    // vary.
    EXPECT_EQ(text.substr(text.size() - first.size()), first);

    // Older records make room for newer ones; one too large is dropped.
    ASSERT_EQ(PortLogInit(h, 100), 0);
    // Ten timer records go into a 100-byte log: the oldest are dropped to make room, so 1 and 2
    // are expected gone and 3 to 10 (printed 000A) kept.
    for (uint16_t i = 1; i <= 10; ++i) PortLogAdd(h, ltTrigger, lsTimer, i, nullptr, 0);
    const std::string huge(100, 'z');
    // A record with 100 data bytes cannot fit in a 100-byte log, so it is discarded and the timer
    // records stay.
    PortLogAdd(h, ltDispatch, lsReadCom, 100, reinterpret_cast<const uint8_t*>(huge.data()), 100);
    ASSERT_EQ(PortLogWrite(h, dir.file("l2").c_str(), false, false), 0);
    text = slurp(dir.file("l2"));
    EXPECT_EQ(text.find("timer         0002"), std::string::npos);
    EXPECT_NE(text.find("timer         0003"), std::string::npos);
    EXPECT_NE(text.find("timer         000A"), std::string::npos);
    EXPECT_EQ(text.find("readcom"), std::string::npos);
}

TEST_F(Trace, ALogHoldsADeviceReadLargerThanTheQueues) {
    // Queues of 64 bytes, one device read of 8000: the log must take it whole.
    memdev::createLine(2);
    PortHandle small;
    ASSERT_EQ(openPort(small, 2, 64, 64), 0);
    // The log is far larger than the 64-byte queues, so only the log size bounds the record.
    ASSERT_EQ(PortLogInit(small, 20000), 0);
    const std::string big(8000, 'q');
    memdev::line(2)->send(big);
    ASSERT_TRUE(waitFor([&] { return PortInUsed(small) == 8000; }));
    ASSERT_EQ(PortLogWrite(small, dir.file("big").c_str(), false, true), 0);
    const std::string text = slurp(dir.file("big"));
    // 1F40 is 8000 in hex: one readcom record holds the whole read, and every q appears in the
    // file.
    EXPECT_NE(text.find("readcom       1F40"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'q'), 8000);
    // Closed here because TearDown only closes h.
    ASSERT_EQ(PortClose(small), 0);
    memdev::removeLine(2);
}
