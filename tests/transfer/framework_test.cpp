// The framework without a line: block checks, numbers, the file hooks and
// their window, the rule for an existing file, names from the line, the
// batch search and the Ymodem header.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

struct Record {
    ProtocolData* p = nullptr;
    Record() { EXPECT_EQ(InitProtocolData(p, 0, 0), 0); }
    ~Record() { DoneProtocolData(p); }
};

}  // namespace

TEST(BlockChecks, BlockCrc16AgreesWithTheByteUpdateAtEveryLength) {
    // The block check runs eight bytes at a time: every length and alignment
    // of the tail must still give what the augmented byte update gives.
    std::vector<uint8_t> data(1100);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 1023, 1024, 1025, 1100}) {
        for (size_t off : {0, 3}) {
            if (off + n > data.size()) continue;
            uint16_t crc = 0;
            for (size_t i = 0; i < n; ++i) crc = updateCrc16(data[off + i], crc);
            crc = updateCrc16(0, updateCrc16(0, crc));
            EXPECT_EQ(blockCrc16(data.data() + off, n), crc) << n << " at " << off;
        }
    }
}

TEST(BlockChecks, KnownValuesOfEveryAlgorithm) {
    const char* text = "123456789";
    uint16_t crc = 0;
    for (const char* c = text; *c; ++c) crc = updateCrc16(static_cast<uint8_t>(*c), crc);
    crc = updateCrc16(0, updateCrc16(0, crc));
    EXPECT_EQ(crc, 0x31C3);
    EXPECT_EQ(blockCrc16(reinterpret_cast<const uint8_t*>(text), 9), 0x31C3);
    EXPECT_EQ(kCrc16Table[1], 0x1021);
    EXPECT_EQ(kCrc16Table[2], 0x2042);

    uint32_t c32 = 0xFFFFFFFFu;
    for (const char* c = text; *c; ++c) c32 = updateCrc32(static_cast<uint8_t>(*c), c32);
    EXPECT_EQ(~c32, 0xCBF43926u);
    EXPECT_EQ(kCrc32Table[1], 0x77073096u);

    uint16_t k = 0;
    for (const char* c = text; *c; ++c) k = updateCrcKermit(static_cast<uint8_t>(*c), k);
    EXPECT_EQ(k, 0x2189);

    uint16_t sum = 0;
    for (int i = 0; i < 300; ++i) sum = updateChecksum(0xFF, sum);
    EXPECT_EQ(sum, static_cast<uint16_t>(300 * 0xFF));
}

TEST(Numbers, OctalBothWays) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"  0000644 ", 420},
        {"12345678901", 0},
        {"8", 0},
        {"0", 0},
        {"", 0},
        // Dates after 2004 need eleven digits; lrzsz writes them so.
        {"16657051540", 1992053600},
        {"377777777777", 0},  // twelve digits, too long
    };
    for (const auto& c : cases) EXPECT_EQ(OctalToNumber(c.text), c.value) << c.text;
    EXPECT_EQ(NumberToOctal(420), "000000000644");
    EXPECT_EQ(OctalToNumber(NumberToOctal(1992053600).c_str()), 1992053600);
}

TEST(Numbers, FileDatesRoundTripToEvenSeconds) {
    const int64_t t = 1700000001;  // odd: the packed form keeps even seconds
    const int32_t packed = packFileDate(t);
    ASSERT_NE(packed, 0);
    EXPECT_EQ(FileDateToUnixTime(packed), t - 1);
    EXPECT_EQ(UnixTimeToFileDate(static_cast<int32_t>(t - 1)), packed);
    EXPECT_EQ(FileDateToUnixTime(0), 0);  // not a date
}

TEST(Texts, StatusAndTypeNames) {
    EXPECT_EQ(statusText(stCantWriteFile), "File skipped ");
    EXPECT_EQ(statusText(stDuplicateBlock), "Duplicate block received and ignored ");
    EXPECT_EQ(statusText(stHostResume), "B+ host is resuming");
    EXPECT_EQ(statusText(24), "");
    EXPECT_EQ(protocolTypeName(ptXmodem1KG), "Xmodem1KG");
    EXPECT_EQ(protocolTypeName(ptBPlus), "B+");
    EXPECT_EQ(protocolTypeName(11), "None");
}

// The read hook through its 8 KB window: the last block, padding, going back.
TEST(FileHooks, ReadWindowEndsAndPadding) {
    TempDir dir;
    Record r;
    ProtocolData& p = *r.p;
    struct Case {
        size_t len;
        uint16_t block;
    } cases[] = {{1, 128}, {8192, 1024}, {8193, 1024}, {1024 * 3, 1024}, {300, 128}};
    for (const auto& c : cases) {
        const std::string data = randomData(c.len, static_cast<unsigned>(c.len));
        writeFile(dir.file("f"), data);
        ASSERT_EQ(SetPathName(p, dir.file("f").c_str()), 0);
        defPrepareReading(p);
        ASSERT_TRUE(p.FileOpen);
        EXPECT_EQ(p.SrcFileLen, static_cast<int32_t>(c.len));
        std::string got;
        uint8_t block[1024];
        bool end = false;
        while (!end) {
            uint16_t size = c.block;
            end = defReadBlock(p, block, size);
            got.append(reinterpret_cast<char*>(block), size);
            // The padding after a short last block is Ctrl-Z.
            for (uint16_t i = size; end && size > 0 && i < c.block; ++i)
                ASSERT_EQ(block[i], kCtrlZ);
            p.FileOfs += c.block;
        }
        EXPECT_EQ(got, data) << c.len;
        // An exact multiple ends with the last full block; the next asks for nothing.
        uint16_t size = c.block;
        EXPECT_TRUE(defReadBlock(p, block, size));
        EXPECT_EQ(size, 0);
        // Going back re-reads the right bytes.
        p.FileOfs = 0;
        size = 1;
        defReadBlock(p, block, size);
        EXPECT_EQ(block[0], static_cast<uint8_t>(data[0]));
        defFinishReading(p);
        EXPECT_FALSE(p.FileOpen);
    }
}

TEST(FileHooks, WriteWindowGoingBackAndAcrossWindows) {
    TempDir dir;
    Record r;
    ProtocolData& p = *r.p;
    ASSERT_EQ(SetPathName(p, dir.file("out").c_str()), 0);
    defPrepareWriting(p);
    ASSERT_TRUE(p.FileOpen);
    const std::string data = randomData(20000, 3);
    auto put = [&](int32_t ofs, size_t n) {
        p.FileOfs = ofs;
        EXPECT_FALSE(defWriteBlock(p, reinterpret_cast<const uint8_t*>(data.data() + ofs),
                                   static_cast<uint16_t>(n)));
        p.FileOfs = ofs + static_cast<int32_t>(n);
    };
    for (int32_t ofs = 0; ofs < 12000; ofs += 1000) put(ofs, 1000);
    put(9000, 1000);  // the protocol goes back
    for (int32_t ofs = 10000; ofs < 20000; ofs += 1000) put(ofs, 1000);
    defFinishWriting(p);
    EXPECT_EQ(readFile(dir.file("out")), data);
    EXPECT_EQ(p.SrcFileLen, 20000);
}

// The rule for an existing file, with the "$" name that must not be lost.
TEST(FileHooks, ExistingFileRule) {
    struct Case {
        uint16_t action;
        bool dollarExists;
        const char* written;  // "" when nothing may be written
        uint16_t status;
    } cases[] = {
        {wfWriteRename, false, "$.TXT", stOK},     {wfWriteRename, true, "", stCantWriteFile},
        {wfWriteFail, false, "", stCantWriteFile}, {wfWriteAnyway, false, "A.TXT", stOK},
        {wfWriteNone, false, "A.TXT", stOK},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Record r;
        ProtocolData& p = *r.p;
        writeFile(dir.file("A.TXT"), "old");
        if (c.dollarExists) writeFile(dir.file("$.TXT"), "keep");
        p.WriteFailAction = c.action;
        ASSERT_EQ(SetPathName(p, dir.file("A.TXT").c_str()), 0);
        defPrepareWriting(p);
        EXPECT_EQ(p.ProtocolStatus, c.status) << c.action;
        if (*c.written) {
            ASSERT_TRUE(p.FileOpen);
            p.FileOfs = 0;
            defWriteBlock(p, reinterpret_cast<const uint8_t*>("new"), 3);
            p.FileOfs = 3;
            defFinishWriting(p);
            EXPECT_EQ(readFile(dir.file(c.written)), "new");
        } else {
            EXPECT_FALSE(p.FileOpen);
        }
        if (std::string(c.written) != "A.TXT") {
            EXPECT_EQ(readFile(dir.file("A.TXT")), "old");
        }
        if (c.dollarExists) {
            EXPECT_EQ(readFile(dir.file("$.TXT")), "keep");
        }
    }
}

// Names from the line stay below the destination.
TEST(Names, HostileNamesStayBelowTheDestination) {
    struct Case {
        const char* name;
        bool keepDirs;
        bool upcase;
        const char* expect;  // nullptr: refused
    } cases[] = {
        {"report.txt", false, false, "/d/report.txt"},
        {"report.txt", false, true, "/d/REPORT.TXT"},
        {"sub/dir/file.txt", false, true, "/d/FILE.TXT"},
        {"sub/dir/file.txt", true, true, "/d/sub/dir/FILE.TXT"},
        {"/etc/passwd", false, false, "/d/passwd"},
        {"/etc/passwd", true, false, "/d/etc/passwd"},
        {"C:\\WIN\\sys.ini", true, false, "/d/WIN/sys.ini"},
        {"c:boot.ini", false, false, "/d/boot.ini"},
        {"../x", true, false, nullptr},
        {"a/../../x", true, false, nullptr},
        {"\\..\\x", false, false, nullptr},
        {"..", false, false, nullptr},
        {"", false, false, nullptr},
        {"///", true, false, nullptr},
        {"./a", true, false, "/d/a"},
        {"bad\x01\x1bname", false, false, "/d/bad__name"},
    };
    for (const auto& c : cases) {
        std::string out;
        const int32_t r = safeReceivePath("/d", c.name, c.keepDirs, c.upcase, out);
        if (c.expect) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(out, c.expect) << c.name;
        } else {
            EXPECT_EQ(r, ecFileRejected) << c.name;
        }
    }
    // A path that does not fit is refused, not cut into another one.
    std::string out;
    const std::string longName(kMaxPath, 'a');
    EXPECT_EQ(safeReceivePath("/d", longName.c_str(), false, false, out), ecBadArgument);
    Record r;
    EXPECT_EQ(SetDestDir(*r.p, std::string(kMaxPath, 'd').c_str()), ecBadArgument);
    EXPECT_EQ(SetReceiveFileName(*r.p, "../../etc/x"), ecFileRejected);
    EXPECT_EQ(SetDestDir(*r.p, "/in"), 0);
    EXPECT_EQ(SetReceiveFileName(*r.p, "sub/x.bin"), 0);
    EXPECT_STREQ(r.p->PathName, "/in/sub/x.bin");
}

TEST(BatchSearch, MaskResultsAndErrors) {
    TempDir dir;
    writeFile(dir.file("b.txt"), "b");
    writeFile(dir.file("a.txt"), "a");
    writeFile(dir.file("noext"), "n");
    dir.sub("sub.txt");  // a directory is never sent
    Record r;
    ProtocolData& p = *r.p;
    char name[kMaxPath];
    auto all = [&](const std::string& mask) {
        SetSearchMask(p, mask.c_str());
        p.FindFirstPending = 1;
        std::vector<std::string> got;
        while (NextFileByMask(p, name)) got.push_back(name);
        return got;
    };
    EXPECT_EQ(all(dir.path() + "/*.txt"),
              (std::vector<std::string>{dir.file("a.txt"), dir.file("b.txt")}));
    EXPECT_EQ(all(dir.path() + "/*.*").size(), 3u);  // with or without a dot
    EXPECT_EQ(p.ProtocolError, 0);
    all(dir.path() + "/*.none");
    EXPECT_EQ(p.ProtocolError, ecNoMatchingFiles);
    all(dir.path() + "/missing/*.*");
    EXPECT_EQ(p.ProtocolError, ecDirNotFound);
    all("");
    EXPECT_EQ(p.ProtocolError, ecNoSearchMask);
}

TEST(YmodemHeader, BuildAndParse) {
    Record r;
    ProtocolData& p = *r.p;
    ASSERT_EQ(InitYmodem(p, true, false), 0);
    std::strcpy(p.SaveName, "/some/dir/Report.TXT");
    p.SaveLen = 1000;
    p.SrcFileTime = 1700000001;
    EXPECT_EQ(buildYmodemHeader(p), 128);
    EXPECT_STREQ(reinterpret_cast<char*>(p.HeaderBlock.data()), "report.txt");
    EXPECT_STREQ(reinterpret_cast<char*>(p.HeaderBlock.data()) + 11, "1000 014524770401");

    // A 120-character name goes out in a 1024-byte block.
    std::strcpy(p.SaveName, std::string(120, 'n').c_str());
    EXPECT_EQ(buildYmodemHeader(p), 1024);
    // One that fits no block is refused.
    std::strcpy(p.SaveName, std::string(1100, 'n').c_str());
    EXPECT_EQ(buildYmodemHeader(p), 0);

    SetDestDir(p, "/in");
    p.UpcaseFileNames = 1;
    const char hdr[] =
        "dir/sub/file.txt\0"
        "1234 14524770401 100644";
    ASSERT_EQ(parseYmodemHeader(p, reinterpret_cast<const uint8_t*>(hdr), sizeof hdr), 0);
    EXPECT_STREQ(p.PathName, "/in/FILE.TXT");
    EXPECT_EQ(p.SrcFileLen, 1234);
    EXPECT_EQ(p.RemoteDate, 1700000001);
    const char bad[] =
        "x\0"
        "12 9z";
    ASSERT_EQ(parseYmodemHeader(p, reinterpret_cast<const uint8_t*>(bad), sizeof bad), 0);
    EXPECT_EQ(p.ProtocolStatus, stInvalidDate);
    EXPECT_EQ(p.RemoteDate, 0);
    const char evil[] =
        "../../etc/passwd\0"
        "1";
    p.Flags |= pfHonorDirectory;
    EXPECT_EQ(parseYmodemHeader(p, reinterpret_cast<const uint8_t*>(evil), sizeof evil),
              ecFileRejected);
    DoneYmodem(p);
}

// Whatever the name, length and date, every field of the header goes out
// whole: the block grows to 1024 bytes rather than cut the length, and the
// receiver reads back the length that was sent.
TEST(YmodemHeader, EveryFieldFitsItsBlock) {
    Record r;
    ProtocolData& p = *r.p;
    ASSERT_EQ(InitYmodem(p, true, false), 0);
    SetDestDir(p, "/in");
    p.UpcaseFileNames = 0;
    struct Case {
        size_t nameLen;
        int32_t length;
        int64_t time;  // 0: no date
        uint16_t block;
    } cases[] = {
        {126, 10, 0, 1024},  // name, NUL, "10", NUL: 130 bytes
        {124, 10, 0, 128},   // exactly 128
        {125, 10, 0, 1024},  // one byte over: the length would lose its NUL
        {125, 1, 0, 128},       {112, 1, 1700000001, 128},        {113, 1, 1700000001, 1024},
        {100, 1234567, 0, 128}, {110, 1234567, 1700000001, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nameLen) + " " + std::to_string(c.length) + " " +
                     std::to_string(c.time));
        const std::string name(c.nameLen, 'a');
        std::strcpy(p.SaveName, name.c_str());
        p.SaveLen = c.length;
        p.SrcFileTime = c.time;
        const uint16_t size = buildYmodemHeader(p);
        EXPECT_EQ(size, c.block);
        ASSERT_EQ(parseYmodemHeader(p, p.HeaderBlock.data(), size), 0);
        EXPECT_EQ(p.SrcFileLen, c.length);
        EXPECT_EQ(p.RemoteDate, static_cast<int32_t>(c.time));
        EXPECT_EQ(std::string(p.PathName), "/in/" + name);
    }
    DoneYmodem(p);
}

TEST(Settings, VariantFlagsPickTheType) {
    Record r;
    ProtocolData& p = *r.p;
    InitXmodem(p, false, false, false);
    EXPECT_EQ(p.ProtocolType, ptXmodem);
    EXPECT_EQ(p.BlockCheckMethod, bcmChecksum);
    EXPECT_EQ(SetCRCMode(p, true), 0);
    EXPECT_EQ(p.ProtocolType, ptXmodemCRC);
    InitXmodem(p, true, true, true);
    EXPECT_EQ(p.ProtocolType, ptXmodem1KG);
    EXPECT_EQ(p.BlockLen, 1024);
    EXPECT_EQ(p.StartChar, cSTX);
    // The handshake rule: a NAK makes any variant plain Xmodem.
    EXPECT_TRUE(xmodemHandshakeRule(p, cNAK));
    EXPECT_EQ(p.ProtocolType, ptXmodem);
    p.ProtocolType = ptZmodem;
    EXPECT_EQ(SetOneKMode(p, true), ecBadProtocolFunction);
    // A cancel with no transfer running does nothing.
    CancelProtocol(p);
    EXPECT_EQ(p.ProtocolStatus, stOK);
}
