/*
 * Exercises TSaveStringList, a string list that is either unsorted or sorted. Unsorted, it keeps
 * order and duplicates and allows Insert and Put. Sorted, it compares case-insensitively by
 * default, applies a duplicates policy, and its Find reports where a missing string would go. The
 * tests also cover name=value access, CR/LF text conversion, and loading and saving files.
 * ListFileTest gives each file test a fresh temporary folder and restores owner permissions before
 * removing it, since some tests make it read-only. Save tests check that a failed write raises
 * EFileWrite naming the path, and leaves the old contents and no extra file behind.
 */
#include "TestFolder.h"
#include "common/uStringListFix.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

class ListFileTest : public ::testing::Test {
protected:
    void SetUp() override { Dir = MakeTempFolder("slist"); }
    // Permissions are reset first because a read-only folder would stop remove_all. Error codes
    // are used so cleanup never throws.
    void TearDown() override {
        std::error_code Ec;
        fs::permissions(Dir, fs::perms::owner_all, Ec);
        fs::remove_all(Dir, Ec);
    }
    std::string File(const std::string& Name) const { return Dir + "/" + Name; }
    static std::string Read(const std::string& Path) {
        std::ifstream In(Path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    static void Write(const std::string& Path, const std::string& Data) {
        std::ofstream(Path, std::ios::binary) << Data;
    }
    // Writes Data as raw bytes and returns what a fresh list loads from it, so every case starts
    // from an empty list.
    std::vector<std::string> Loaded(const std::string& Data) const {
        Write(File("in.txt"), Data);
        TSaveStringList L;
        L.LoadFromFile(File("in.txt"));
        return L.Items();
    }
    std::string Dir;
};

} // namespace

TEST(TSaveStringList, UnsortedKeepsOrderAndDuplicates) {
    TSaveStringList L;
    // For an unsorted list, Add returns the index at the end of the list.
    EXPECT_EQ(L.Add("b"), 0);
    EXPECT_EQ(L.Add("a"), 1);
    EXPECT_EQ(L.Add("B"), 2); // duplicates policy applies to sorted lists only
    EXPECT_EQ(L.IndexOf("A"), 1);
    EXPECT_EQ(L.IndexOf("zz"), -1);
    L.Insert(0, "first");
    L.Put(1, "bb");
    // After Insert and Put the list is first, bb, a, B, so Delete(3) drops B. A second Delete(3)
    // is past the end and raises Exception, while Strings(-1) raises std::out_of_range.
    L.Delete(3);
    EXPECT_EQ(L.Items(), (std::vector<std::string>{"first", "bb", "a"}));
    EXPECT_THROW(L.Delete(3), Exception);
    EXPECT_THROW(L.Strings(-1), std::out_of_range);
}

TEST(TSaveStringList, SortedDuplicatePolicies) {
    TSaveStringList L;
    L.SetSorted(true);
    // In a sorted list, Add returns the insert position. Alice@x goes before bob@x at 0, and
    // carol@x lands at 2.
    EXPECT_EQ(L.Add("bob@x"), 0);
    EXPECT_EQ(L.Add("Alice@x"), 0);
    EXPECT_EQ(L.Add("carol@x"), 2);
    EXPECT_EQ(L.Add("BOB@X"), -1); // dupIgnore, case-insensitive by default
    EXPECT_EQ(L.Count(), 3);
    int Index = -1;
    EXPECT_TRUE(L.Find("ALICE@X", Index));
    EXPECT_EQ(Index, 0);
    // A failed Find still sets Index to the insert point: bz sorts after bob@x and before carol@x,
    // giving 2.
    EXPECT_FALSE(L.Find("bz", Index));
    EXPECT_EQ(Index, 2);
    EXPECT_EQ(L.IndexOf("Carol@X"), 2);
    // Positional edits are refused on a sorted list, since they could break its order.
    EXPECT_THROW(L.Insert(0, "x"), Exception);
    EXPECT_THROW(L.Put(0, "x"), Exception);

    L.SetDuplicates(dupError);
    EXPECT_THROW(L.Add("bob@x"), Exception);
    L.SetDuplicates(dupAccept);
    L.Add("bob@x");
    EXPECT_EQ(L.Count(), 4);

    // Once comparison is case-sensitive, BOB@X differs from bob@x, so dupIgnore still adds it, and
    // alice@x no longer matches Alice@x.
    L.SetCaseSensitive(true);
    L.SetDuplicates(dupIgnore);
    EXPECT_GE(L.Add("BOB@X"), 0);
    EXPECT_EQ(L.Count(), 5);
    EXPECT_EQ(L.IndexOf("alice@x"), -1);
    for (int i = 1; i < L.Count(); ++i)
        EXPECT_LE(L[i - 1], L[i]); // case-sensitive order is byte order
}

TEST(TSaveStringList, SortingAnExistingList) {
    TSaveStringList L;
    for (const char* S : {"delta", "Charlie", "alpha", "Bravo"})
        L.Add(S);
    // Turning sorting on re-sorts the existing items case-insensitively, which puts Bravo between
    // alpha and Charlie.
    L.SetSorted(true);
    EXPECT_EQ(L.Items(), (std::vector<std::string>{"alpha", "Bravo", "Charlie", "delta"}));
}

TEST(TSaveStringList, NameValue) {
    TSaveStringList L;
    L.Add("Host=pop.example.com");
    L.Add("plain line");
    L.Add("Port=110=x");
    // Names splits at the first '=' only, so Port=110=x has the value 110=x. A line without '='
    // has an empty name. Name lookups ignore case.
    EXPECT_EQ(L.Names(0), "Host");
    EXPECT_EQ(L.Names(1), "");
    EXPECT_EQ(L.ValueFromIndex(2), "110=x");
    EXPECT_EQ(L.Values("HOST"), "pop.example.com");
    EXPECT_EQ(L.Values("missing"), "");
    EXPECT_EQ(L.IndexOfName("port"), 2);
    // SetValue on an existing name rewrites the whole line using the name as given, here port=995.
    // It appends names that are missing. With an empty value it deletes the entry, which leaves 3
    // items.
    L.SetValue("port", "995");
    EXPECT_EQ(L[2], "port=995");
    L.SetValue("User", "bob");
    EXPECT_EQ(L.Values("user"), "bob");
    L.SetValue("Host", "");
    EXPECT_EQ(L.IndexOfName("Host"), -1);
    EXPECT_EQ(L.Count(), 3);

    TSaveStringList S;
    S.SetSorted(true);
    // On a sorted list, SetValue inserts the new pair at its sorted place, and a later call for b
    // replaces the value of the existing entry.
    S.SetValue("b", "1");
    S.SetValue("a", "2");
    S.SetValue("b", "0");
    EXPECT_EQ(S.Items(), (std::vector<std::string>{"a=2", "b=0"}));
}

TEST(TSaveStringList, TextAndSetText) {
    TSaveStringList L;
    // SetText accepts CR LF, bare CR and bare LF as line ends. Text writes CR LF after every line,
    // including the last.
    L.SetText("a\r\nb\rc\nd");
    EXPECT_EQ(L.Items(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(L.Text(), "a\r\nb\r\nc\r\nd\r\n");
    // A final line end adds no empty item, but an empty line between two line ends is kept.
    L.SetText("x\r\n\r\ny\r\n");
    EXPECT_EQ(L.Items(), (std::vector<std::string>{"x", "", "y"}));
    L.SetText("");
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(L.Text(), "");
}

TEST_F(ListFileTest, LoadsEveryLineEnding) {
    struct Case {
        std::string Data;
        std::vector<std::string> Want;
    };
    // The case "a\n\r\nb" shows that an LF followed by a CR LF counts as two line ends, giving a,
    // an empty line, and b.
    const Case Cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}}, // no final line end
        {"a\n\r\nb", {"a", "", "b"}},
        {"", {}},
        {"\xff\xfe\x01\0x\r\n\x80"s, {"\xff\xfe\x01\0x"s, "\x80"}}, // bytes kept as they are
    };
    for (const auto& C : Cases)
        EXPECT_EQ(Loaded(C.Data), C.Want);
}

TEST_F(ListFileTest, MissingFileIsEmpty) {
    TSaveStringList L;
    L.Add("stale");
    // Loading a file that does not exist clears the stale item instead of raising.
    L.LoadFromFile(File("none.txt"));
    EXPECT_EQ(L.Count(), 0);
}

TEST_F(ListFileTest, UnreadableFileRaises) {
    TSaveStringList L;
    EXPECT_THROW(L.LoadFromFile(Dir), Exception); // a folder is not a list
}

TEST_F(ListFileTest, SaveLoadRoundTrip) {
    TSaveStringList L;
    // A 1 MiB item and high bytes check that long and non-ASCII lines survive the round trip. The
    // saved file must equal Text() byte for byte.
    const std::string Mega(1 << 20, 'm');
    const std::vector<std::string> Items = {"bob@example.com", "", "  blanks  ", Mega,
                                            "\x01\xfe\xff tail"};
    for (const auto& S : Items)
        L.Add(S);
    L.SaveToFile(File("list.txt"));
    EXPECT_EQ(Read(File("list.txt")), L.Text());

    TSaveStringList Back;
    Back.LoadFromFile(File("list.txt"));
    EXPECT_EQ(Back.Items(), Items);
    // Only the list file is left behind: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
}

TEST_F(ListFileTest, SortedListDedupesOnLoad) {
    // Loading into a sorted list applies the same duplicate rule as Add. A and a are equal when
    // case is ignored, so only A, the first one read, stays.
    Write(File("w.txt"), "b\r\nA\r\na\r\n");
    TSaveStringList L;
    L.SetSorted(true);
    L.LoadFromFile(File("w.txt"));
    EXPECT_EQ(L.Items(), (std::vector<std::string>{"A", "b"}));
}

TEST_F(ListFileTest, EmptyListCreatesEmptyFileAndReplacesOld) {
    Write(File("e.txt"), "old contents\r\n");
    TSaveStringList L;
    // Saving an empty list truncates an existing file to zero bytes and also creates a missing
    // file.
    L.SaveToFile(File("e.txt"));
    ASSERT_TRUE(fs::exists(File("e.txt")));
    EXPECT_EQ(fs::file_size(File("e.txt")), 0u);
    L.SaveToFile(File("new.txt"));
    EXPECT_TRUE(fs::exists(File("new.txt")));
}

TEST_F(ListFileTest, KeepsAPrivateFilePrivate) {
    Write(File("secret.txt"), "x\r\n");
    // The file is made owner-only before the save, and afterwards its mode must still be exactly
    // owner read and write.
    fs::permissions(File("secret.txt"), fs::perms::owner_read | fs::perms::owner_write);
    TSaveStringList L;
    L.Add("y");
    L.SaveToFile(File("secret.txt"));
    EXPECT_EQ(fs::status(File("secret.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ListFileTest, WriteFailingMidwayRaisesAndKeepsOldFile) {
    Write(File("keep.txt"), "old\r\n");
    TSaveStringList L;
    L.Add(std::string(1 << 20, 'x'));
    // A file size limit makes the write fail part way, as a full disk would.
    rlimit Old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
    rlimit Small = Old;
    Small.rlim_cur = 4096;
    // SIGXFSZ is ignored so that writing past the limit returns an error instead of ending the
    // process. The old limit and handler are restored before the checks.
    auto* OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    // The 1 MiB item cannot fit under the 4096-byte limit, so the write stops part way.
    EXPECT_THROW(L.SaveToFile(File("keep.txt")), EFileWrite);
    setrlimit(RLIMIT_FSIZE, &Old);
    std::signal(SIGXFSZ, OldHandler);
    EXPECT_EQ(Read(File("keep.txt")), "old\r\n");
    // A single folder entry means no partial or temporary file was left next to the old file.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
}

TEST_F(ListFileTest, UnwritableFolderRaisesAndKeepsOldFile) {
    TSaveStringList L;
    L.Add("new");
    try {
        L.SaveToFile("/proc/corvessa.txt"); // a folder nobody can create files in
        FAIL() << "save into /proc reported success";
    } catch (const EFileWrite& E) {
        EXPECT_EQ(E.Message(), "file write error on: /proc/corvessa.txt");
    }
    if (geteuid() == 0) return; // root writes into a read-only folder anyway
    Write(File("keep.txt"), "old\r\n");
    // The folder stays readable and searchable but not writable. TearDown restores owner_all so it
    // can still be removed.
    fs::permissions(Dir, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        L.SaveToFile(File("keep.txt"));
        FAIL() << "save into a read-only folder reported success";
    } catch (const EFileWrite& E) {
        EXPECT_EQ(E.Message(), "file write error on: " + File("keep.txt"));
    }
    EXPECT_EQ(Read(File("keep.txt")), "old\r\n");
}

TEST_F(ListFileTest, FailuresGiveTheQuotedError) {
    TSaveStringList L;
    L.Add("x");
    // A path under missing folders, the folder itself and an empty path must each raise
    // EFileWrite. Its message must end with the path exactly as given, even when that path is
    // empty.
    for (const std::string& Bad : {File("no/such/dir/l.txt"), Dir, std::string()}) {
        try {
            L.SaveToFile(Bad);
            FAIL() << "no error for «" << Bad << "»";
        } catch (const EFileWrite& E) {
            EXPECT_EQ(E.Message(), "file write error on: " + Bad);
        }
    }
    // Saving to the folder's own path must not replace or remove the folder.
    EXPECT_TRUE(fs::is_directory(Dir));
}
