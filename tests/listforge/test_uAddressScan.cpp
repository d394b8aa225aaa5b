// The address scan: a table of inputs and the addresses they give, the same results for data
// that arrives in pieces, and files that are missing, binary or one endless line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

#include "TestFolder.h"
#include "listforge/uAddressScan.h"

namespace {

using namespace std::string_literals;
using TFound = std::set<std::string>;

// The scan's result is copied into a std::set, so comparisons do not depend on TAddressSet's
// order.
TFound Scan(const std::string& Data) {
    TAddressSet Found;
    ExtractAddresses(Data.data(), Data.size(), Found);
    return TFound(Found.begin(), Found.end());
}

// Data is fed in consecutive slices of Piece bytes, the last one shorter; for example, 10 bytes
// with Piece 4 go in as 4, 4 and 2. Finish lets the scanner close a candidate that reaches the end
// of the data.
TFound ScanInPieces(const std::string& Data, size_t Piece) {
    TAddressSet Found;
    TAddressScanner Scanner(Found);
    for (size_t P = 0; P < Data.size(); P += Piece)
        Scanner.Feed(Data.data() + P, std::min(Piece, Data.size() - P));
    Scanner.Finish();
    return TFound(Found.begin(), Found.end());
}

struct TScanCase {
    const char* Name;
    std::string Data;
    TFound Expected;
};

// The test name is printed instead of Data, which can hold binary bytes or several MiB.
void PrintTo(const TScanCase& C, std::ostream* Os) {
    *Os << C.Name;
}

// The expected results keep at most 36 characters on each side of the "@". A36 fills the
// local-part window, and "b." plus 34 letters fills the domain window.
const std::string A36(36, 'a');
const std::string B40(40, 'b');

const TScanCase ScanCases[] = {
    {"TextMixedCase", "Mail to John.Smith@Example.COM today", {"john.smith@example.com"}},
    {"ShortestDomain", "a@b.c", {"a@b.c"}},
    {"DomainWithoutPoint", "a@bc", {}},
    {"TwoCharacterDomain", "x a@.c y", {}},
    {"FurtherAtRejectsFirst", "a@user@example.com", {"user@example.com"}},
    {"AtVeryFirstByte", "x@example.com and more", {"x@example.com"}},
    {"AtVeryLastBytes", "write to y@e.de", {"y@e.de"}},
    {"SentenceEndingPoint", "ask user@example.com.", {"user@example.com."}},
    {"NoLocalPart", " @example.com @@ @", {}},
    {"LongLocalPartCut", "x" + std::string(4, 'Z') + A36 + "@host.org", {A36 + "@host.org"}},
    {"LongDomainWithoutPointInWindow", "a@" + B40 + ".com", {}},
    {"LongDomainCut", "a@b." + B40, {"a@b." + std::string(34, 'b')}},
    // the first candidate meets the further "@" right after its window; the second takes
    // its local part from the first one's domain
    {"WindowEndsRightBeforeAt",
     "a@b." + std::string(34, 'c') + "@z.org",
     {"b." + std::string(34, 'c') + "@z.org"}},
    {"Html",
     "<a href=\"mailto:Ann.Lee@Host.ORG\">Ann</a><br>&lt;bo_b@x-y.net&gt;",
     {"ann.lee@host.org", "bo_b@x-y.net"}},
    {"MboxHeaders",
     "From bob@example.net Thu Jan  4 10:00:00 2007\r\n"
     "From: \"Bob\" <Bob@Example.NET>\r\nTo: carol@x.org, Dave <dave@y.org>\r\n"
     "Subject: hi\r\n\r\nbody with no address\r\n",
     {"bob@example.net", "carol@x.org", "dave@y.org"}},
    {"OddCharacters",
     "caf\xC3\xA9@b\xC3\xBCro.de tab\tq@r.st\x01\xFFz@z.zz\x00w@v.uv"s,
     {"q@r.st", "z@z.zz", "w@v.uv"}},
    {"LowerCasesOnlyAToZ", "MiXeD-Case_1@Sub.Example.COM", {"mixed-case_1@sub.example.com"}},
    {"ScanGoesOnAfterDomain", "a@b.cd;e@f.gh e@f.gh", {"a@b.cd", "e@f.gh"}},
    {"LocalPartStopsAtEarlierAt", "u@v.w@x.yz", {"v.w@x.yz"}},
};

class ScanTable : public testing::TestWithParam<TScanCase> {};

TEST_P(ScanTable, FindsTheAddressesAndTheSameInPieces) {
    const TScanCase& C = GetParam();
    EXPECT_EQ(Scan(C.Data), C.Expected);
    // The piece sizes are small and uneven, so piece boundaries fall inside local parts, inside
    // domains and right at the "@".
    for (size_t Piece : {1, 2, 7, 37, 38, 75})
        EXPECT_EQ(ScanInPieces(C.Data, Piece), C.Expected) << "pieces of " << Piece;
}

// Each case's Name becomes the test name, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ScanTable, testing::ValuesIn(ScanCases),
                         [](const testing::TestParamInfo<TScanCase>& I) { return I.param.Name; });

// Random bytes dense in address characters and "@": every boundary case of the windows
// meets every piece boundary somewhere.
std::string RandomMailish(size_t Size, unsigned Seed) {
    // "@" appears three times to make candidates dense. Using sizeof minus 2 leaves out the
    // terminating NUL, so Pick chooses among the 21 real characters.
    static const char Alphabet[] = "abcXYZ09.-_@@@ <>\r\n\x80\xFF";
    // A fixed seed makes any failure repeat on the next run.
    std::mt19937 Rng(Seed);
    std::uniform_int_distribution<int> Pick(0, sizeof Alphabet - 2);
    std::string S(Size, ' ');
    for (char& C : S)
        C = Alphabet[Pick(Rng)];
    return S;
}

TEST(AddressScan, PiecesGiveTheSameResultAsTheWholeData) {
    for (unsigned Seed = 1; Seed <= 4; ++Seed) {
        const std::string Data = RandomMailish(200000, Seed);
        const TFound Whole = Scan(Data);
        // More than 100 addresses shows the random data really exercises the scanner.
        EXPECT_GT(Whole.size(), 100u);
        for (size_t Piece : {1, 36, 37, 38, 1000, 65536})
            EXPECT_EQ(ScanInPieces(Data, Piece), Whole) << "seed " << Seed << " piece " << Piece;
    }
}

TEST(AddressScan, EndlessLinesAndBinaryDoNotHurt) {
    // 8 MiB of only "@" or only letters must give nothing, since no candidate has both a local
    // part and a domain.
    EXPECT_TRUE(Scan(std::string(8 << 20, '@')).empty());
    EXPECT_TRUE(Scan(std::string(8 << 20, 'a')).empty());
    std::string Repeated;
    for (int I = 0; I < 200000; ++I)
        Repeated += "a@b.c";
    // every candidate but the last meets a further "@"
    EXPECT_EQ(Scan(Repeated), TFound{"b.ca@b.c"});
    std::string Binary(1 << 20, '\0');
    std::mt19937 Rng(7);
    for (char& C : Binary)
        C = static_cast<char>(Rng());
    // The address sits between NUL bytes in random data. Only its count is checked, because the
    // random bytes may form other addresses.
    Binary.replace(5000, 15, "\0pat@host.info\0", 15);
    EXPECT_EQ(Scan(Binary).count("pat@host.info"), 1u);
}

class ScanFileTest : public testing::Test {
protected:
    void SetUp() override { Dir = MakeTempFolder("lfscan"); }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string Dir;
};

TEST_F(ScanFileTest, ReadsTheFileInPiecesWithProgress) {
    // larger than one read piece, with an address across the piece boundary
    std::string Data(4 << 20, 'x');
    Data.replace((4 << 20) - 6, 6, " span@");
    Data += "boundary.org and more text A@B.CD\n";
    const std::string Path = Dir + "/mbox";
    std::ofstream(Path, std::ios::binary) << Data;

    TSaveStringList List;
    List.SetSorted(true);
    List.SetCaseSensitive(false);
    List.Add("kept@already.there");
    std::vector<std::uint64_t> Done;
    EXPECT_TRUE(ScanFile(Path, List, [&](std::uint64_t D, std::uint64_t Total) {
        EXPECT_EQ(Total, Data.size());
        Done.push_back(D);
        return true;
    }));
    EXPECT_EQ(List.Items(),
              (std::vector<std::string>{"a@b.cd", "kept@already.there", "span@boundary.org"}));
    ASSERT_GE(Done.size(), 2u);
    EXPECT_EQ(Done.back(), Data.size());
}

// A missing file and a directory both return false and add nothing. A callback that returns false
// stops the scan, and ScanFile returns false.
TEST_F(ScanFileTest, MissingFolderOrStoppedGivesNothingNew) {
    TSaveStringList List;
    List.SetSorted(true);
    EXPECT_FALSE(ScanFile(Dir + "/none", List));
    EXPECT_FALSE(ScanFile(Dir, List));
    EXPECT_EQ(List.Count(), 0);

    std::ofstream(Dir + "/small", std::ios::binary) << "ann@host.org";
    EXPECT_FALSE(
        ScanFile(Dir + "/small", List, [](std::uint64_t, std::uint64_t) { return false; }));
}

} // namespace
