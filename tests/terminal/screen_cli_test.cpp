// `tvx screen` as a user runs it, and the pages it renders from what vttest
// sent for some of its screens (captured by vttest/capture.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // out, split
};

class ScreenCli : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tvx-screen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static fs::path fixture(const char* name) {
        const char* data = std::getenv("TVX_TEST_DATA");
        return fs::path(data ? data : ".") / "vttest" / name;
    }

    fs::path write(const std::string& bytes) {
        fs::path p = dir_ / ("input" + std::to_string(++files_));
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Runs tvx screen with the arguments; an input path "-" is fed on stdin.
    Result run(const std::string& args, const fs::path& stdinFile = {}) {
        fs::path out = dir_ / "out", err = dir_ / "err";
        std::string cmd = std::string("'") + TVX_BINARY + "' screen " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "'";
        if (!stdinFile.empty()) cmd += " <'" + stdinFile.string() + "'";
        Result r;
        int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
        return r;
    }

    fs::path dir_;
    int files_ = 0;
};

}  // namespace

TEST_F(ScreenCli, PrintsThePageAttributesCursorAndReplies) {
    fs::path in = write("hello   \r\n\x1b[1;31mred\x1b[0m\x1b[6n\x1b[0c");
    Result r = run("--rows 4 --cols 20 --attrs --cursor", in);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"hello",
                                     "red",
                                     "",
                                     "",
                                     "-- attributes",
                                     "1: 0:07 8:00",
                                     "2: 0:09+b 3:00",
                                     "3: 0:00",
                                     "4: 0:00",
                                     "-- cursor: row 2 column 4"};
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.err, "reply: 1B 5B 32 3B 34 52\nreply: 1B 5B 3F 31 3B 30 63\n");
}

TEST_F(ScreenCli, CodePageFollowsTheEmulationAndScrollbackIsOptional) {
    fs::path in = write("one\r\ntwo\r\nthree\xdb\x80");
    Result bbs = run("-e ansibbs --rows 2 " + write("one\r\ntwo\r\nthree\xdb\x80").string());
    ASSERT_EQ(bbs.status, 0) << bbs.err;
    EXPECT_EQ(bbs.lines, (std::vector<std::string>{"two", "three\u2588\u00c7"}));
    Result ansi = run("--rows 2 --scrollback", in);
    EXPECT_EQ(ansi.lines, (std::vector<std::string>{"one", "two", "three\u00db\u20ac"}));
    Result none = run("-e none --rows 1 --cols 10 -", write("\x1b[1mabc"));
    EXPECT_EQ(none.lines, (std::vector<std::string>{"\u241b[1mabc"}));
}

TEST_F(ScreenCli, RefusesBadOptionsAndMissingFiles) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"-e vt220", 2, "unknown emulation"},
        {"--cols 134", 2, "Bad argument passed to function"},
        {"--rows 30 --buffer 20", 2, "Bad argument passed to function"},
        {"--rows 0", 2, "number from 1 to 65535"},
        {"--rows", 2, "needs a value"},
        {"--frobnicate", 2, "unknown option"},
        {"a b", 2, "only one input file"},
        {"no-such-file", 1, "cannot read"},
        {"--reply-fd 99", 2, "needs an open file descriptor"},
        {"--reply-fd 1 --keys-fd 0", 2, "--keys-fd needs -e xterm"},
        {"-e xterm --keys-fd 0", 2, "--keys-fd needs -e xterm and --reply-fd"},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
    Result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--scrollback"), std::string::npos);
}

// vttest's first cursor-movement screen: an unbroken border of '*' round the
// edge with a border of '+' inside it. The page is rendered one row taller
// than vttest's 24 because this terminal wraps at once: the '*' written into
// the bottom-right corner would otherwise scroll the page. What the emulation
// leaves out shows here as well: reverse index is not executed (so the right
// '+' column collapses into one cell), a forward move by 0 does not move (so
// the top '+' row collapses), the alignment pattern ESC # 8 is written as text
// and overwritten (no frame of E's), and the wrap at once shifts the left '*'
// column down a row from row 3 on.
TEST_F(ScreenCli, VttestCursorBoxShowsItsStarBorder) {
    Result r = run("-e vt100 --rows 25 " + fixture("cursor-box.bin").string());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 25u);
    const std::string stars(80, '*');
    EXPECT_EQ(r.lines[0], stars);
    EXPECT_EQ(r.lines[23], stars);
    EXPECT_EQ(r.lines[24], "");
    for (int row = 2; row <= 23; ++row) {
        const std::string& l = r.lines[size_t(row - 1)];
        ASSERT_EQ(l.size(), 80u) << "row " << row;
        EXPECT_EQ(l[79], '*') << "row " << row;
        EXPECT_EQ(l[1], '+') << "row " << row;
        if (row != 3) {
            EXPECT_EQ(l[0], '*') << "row " << row;
        }
    }
    EXPECT_EQ(r.lines[22][78], '+');
    EXPECT_EQ(r.lines[10].substr(2),
              "          The screen should be cleared,  and have an unbroken bor-           *");
    EXPECT_EQ(r.lines[13].substr(12, 46), "with  one (1) free position around it.    Push");
}

// vttest's 80-column screen: a ruler, then a staircase of the same sentence,
// each line one column further right.
TEST_F(ScreenCli, VttestColumnScreenShowsTheStaircase) {
    Result r = run("-e vt100 --rows 24 " + fixture("columns-80.bin").string());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 24u);
    EXPECT_EQ(r.lines[0].substr(0, 20), "12345678901234567890");
    for (int i = 0; i < 18; ++i) {
        std::string want =
            std::string(size_t(2 + i), ' ') + "This is 80 column mode, light background.";
        if (i == 17) want += "Push <RETURN>";
        EXPECT_EQ(r.lines[size_t(2 + i)], want) << "line " << i;
    }
}

// vttest's delete-character screen: each row of letters loses characters
// near its end, so the right column is staggered by one from row to row and
// the rows below keep their own letters. Rendered under ANSI, whose table has
// delete character (the VT100 table does not), one row taller as above.
TEST_F(ScreenCli, VttestDeleteCharacterStaggersTheRightColumn) {
    Result r = run("-e ansi --rows 25 " + fixture("delete-char.bin").string());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 25u);
    for (int row = 1; row <= 24; ++row) {
        const std::string& l = r.lines[size_t(row - 1)];
        EXPECT_EQ(l.size(), size_t(80 - row)) << "row " << row;
        EXPECT_EQ(l.back(), char('A' + row - 1)) << "row " << row;
    }
    EXPECT_EQ(r.lines[3].substr(0, 37), "The right column should be staggered ");
}

// Under xterm the input is UTF-8 and so is the page printed: wide characters,
// line drawing, colours beyond the 16 and the title do not show as bytes.
TEST_F(ScreenCli, XtermPrintsUtf8) {
    fs::path in = write(
        "\x1b]0;title\x07h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87\r\n"
        "\x1b(0lqk\x1b(B\x1b[38;5;196m!\x1b[3m\xff\x1b[6n");
    Result r = run("-e xterm --rows 3 --cols 12 --attrs --cursor", in);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"h\u00e9llo \u4e2d\u6587",
                                     "\u250c\u2500\u2510!\ufffd",
                                     "",
                                     "-- attributes",
                                     "1: 0:07 10:00",
                                     "2: 0:07 3:09 4:09+t 5:00",
                                     "3: 0:00",
                                     "-- cursor: row 2 column 6"};
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.err, "reply: 1B 5B 32 3B 36 52\n");
}

// With a reply descriptor tvx screen is a terminal a host talks to over
// pipes: each reply comes back before the host sends more, and a key
// pressed goes out as the modes set before it ask.
TEST_F(ScreenCli, LiveTerminalAnswersAtOnceAndSendsKeysInTheHostsModes) {
    int in[2], reply[2], keys[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(reply), 0);
    ASSERT_EQ(pipe(keys), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(reply[1], 3);
        dup2(keys[0], 4);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        for (int fd = 5; fd < 64; ++fd) close(fd);
        execl(TVX_BINARY, TVX_BINARY, "screen", "-e", "xterm", "--rows", "24", "--reply-fd", "3",
              "--keys-fd", "4", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(reply[1]);
    close(keys[0]);
    auto put = [](int fd, const std::string& s) {
        ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size()));
    };
    // What comes back within a few seconds, up to want's length.
    auto get = [&](size_t want) {
        std::string got;
        while (got.size() < want) {
            pollfd p{reply[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[256];
            ssize_t n = read(reply[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    };
    put(in[1], "ab\x1b[6n");
    EXPECT_EQ(get(6), "\x1b[1;3R");
    // The mode and the key are sent at once: the mode is still read first.
    put(in[1], "\x1b[?1h\x1b=");
    put(keys[1], "Up\nKP5\nShift+F1\nx y\n");
    EXPECT_EQ(get(15), "\x1bOA\x1bOu\x1b[1;2Px y");
    put(in[1], "\x1b>\x1b[?2l");
    put(keys[1], "Up\nKP5\nKP,\n");
    EXPECT_EQ(get(4),
              "\x1b"
              "A5,");
    close(in[1]);
    close(keys[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(reply[0]);
}
