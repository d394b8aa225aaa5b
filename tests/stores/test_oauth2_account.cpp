// The OAuth2 settings of an account in FNAccounts.Ini and the hash of its local password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestFolder.h"
#include "platform/uPasswordHash.h"
#include "stores/uFNAccounts.h"

namespace {

// Returns only the permission bits of the file, such as 0600, or -1 when stat fails, so a missing
// file can never pass as some mode.
int FileMode(const std::string& Path) {
    struct stat St {};
    return ::stat(Path.c_str(), &St) == 0 ? int(St.st_mode & 0777) : -1;
}

} // namespace

TEST(LocalPassword, OnlyTheRightPasswordMatchesItsHash) {
    // The 1000 becomes the iteration count that the stored text begins with, which the prefix
    // check below requires.
    const std::string Stored = HashLocalPassword("s3cret pass", 1000);
    EXPECT_EQ(Stored.rfind("PBKDF2-SHA256$1000$", 0), 0u);
    // No part of the password may show in the stored text.
    EXPECT_EQ(Stored.find("s3cret"), std::string::npos);
    // Hashing the same password twice must give different text, because a fresh salt is drawn for
    // each hash.
    EXPECT_NE(HashLocalPassword("s3cret pass", 1000), Stored) << "each hash has its own salt";
    // Each case pairs a typed password with a stored text and whether CheckLocalPassword must
    // accept it; empty passwords, empty stored texts and clear-text stored values are all refused.
    struct rCase {
        std::string Password, Stored;
        bool Ok;
    } Cases[] = {
        {"s3cret pass", Stored, true},
        {"s3cret pasS", Stored, false},
        {"", Stored, false},
        {"s3cret pass", "", false},
        {"", "", false},
        {"s3cret pass", "s3cret pass", false}, // a password in the clear is no hash
        // A lowered iteration count changes the hash; a tiny one is refused outright.
        {"s3cret pass", "PBKDF2-SHA256$1001" + Stored.substr(Stored.find('$', 14)), false},
        {"s3cret pass", "PBKDF2-SHA256$1" + Stored.substr(Stored.find('$', 14)), false},
        {"s3cret pass", Stored.substr(0, Stored.size() - 4), false},
    };
    // The tampered cases are built from the real hash: "PBKDF2-SHA256$" is 14 characters, so the
    // search from index 14 finds the "$" after "1000", and the suffix keeps salt and hash while
    // only the count becomes 1001 or 1.
    for (const auto& C : Cases)
        EXPECT_EQ(CheckLocalPassword(C.Password, C.Stored), C.Ok)
            << C.Password << " / " << C.Stored;
}

TEST(OAuth2Account, SettingsRoundTripAndTheSecretStaysOutOfTheAccountFile) {
    TTestFolder Folder("oauth2acct");
    TFNAccounts Acc(Folder.File("FNAccounts.Ini"));
    Acc.NewRecord("Work");
    Acc.Save("Work");
    const int Serial = Acc.Account.Serial;
    rAccountOAuth2 A;
    A.Enabled = true;
    ASSERT_TRUE(ApplyOAuth2Preset("Microsoft 365", A.Settings));
    // Written raw, "\r\n[Other]" would open a new INI section; the read-back value shows that the
    // line break is removed and the rest is kept.
    A.Settings.ClientId = "client-1\r\n[Other]";
    A.Settings.ClientSecret = "very-secret";
    A.LocalPasswordHash = HashLocalPassword("local", 1000);
    WriteAccountOAuth2(Acc.Ini(), "Work", A);

    const std::string Ini = Folder.Read("FNAccounts.Ini");
    // The client secret stays out of FNAccounts.Ini and goes into a separate file named by the
    // account's serial, which only the owner may read or write.
    EXPECT_EQ(Ini.find("very-secret"), std::string::npos);
    EXPECT_NE(Ini.find("Authentication=OAuth2"), std::string::npos);
    EXPECT_EQ(Acc.Sections(), std::vector<std::string>{"Work"}) << "no line break got through";
    const std::string SecretFile = OAuth2SecretFile(Folder.Path, Serial);
    EXPECT_EQ(FileMode(SecretFile), 0600);

    // Reads through a fresh TIniFile on the file, so the values come from disk and not from Acc's
    // in-memory copy.
    const rAccountOAuth2 B = ReadAccountOAuth2(TIniFile(Folder.File("FNAccounts.Ini")), "Work");
    EXPECT_TRUE(B.Enabled);
    EXPECT_EQ(B.Settings.Provider, "Microsoft 365");
    EXPECT_EQ(B.Settings.TokenEndpoint, A.Settings.TokenEndpoint);
    EXPECT_EQ(B.Settings.DeviceEndpoint, A.Settings.DeviceEndpoint);
    EXPECT_EQ(B.Settings.Scope, A.Settings.Scope);
    EXPECT_EQ(B.Settings.ClientId, "client-1[Other]");
    EXPECT_EQ(B.Settings.ClientSecret, "very-secret");
    EXPECT_TRUE(CheckLocalPassword("local", B.LocalPasswordHash));

    // Back to a password account: the secret file goes when the secret is emptied.
    A.Enabled = false;
    A.Settings.ClientSecret.clear();
    WriteAccountOAuth2(Acc.Ini(), "Work", A);
    EXPECT_FALSE(ReadAccountOAuth2(Acc.Ini(), "Work").Enabled);
    // Folder.Exists takes a name relative to the folder, so the folder path and the one character
    // after it are cut from the full secret path.
    EXPECT_FALSE(Folder.Exists(SecretFile.substr(Folder.Path.size() + 1)));
}

TEST(OAuth2Account, ErasingAnAccountRemovesItsTokenAndSecret) {
    TTestFolder Folder("oauth2acct");
    TFNAccounts Acc(Folder.File("FNAccounts.Ini"));
    Acc.NewRecord("Home");
    Acc.Save("Home");
    Acc.NewRecord("Other");
    Acc.Save("Other");
    rAccountOAuth2 A;
    A.Enabled = true;
    A.Settings.ClientSecret = "x";
    WriteAccountOAuth2(Acc.Ini(), "Home", A);
    WriteAccountOAuth2(Acc.Ini(), "Other", A);
    ASSERT_TRUE(Acc.Load("Home"));
    // Writes a token file for Home's serial, loaded just above, so that Erase has both a token
    // file and a client file to remove.
    WritePrivateFile(OAuth2TokenFile(Folder.Path, Acc.Account.Serial), "{}");
    Acc.Erase("Home");
    // Home was created first and has serial 1, and Other has serial 2, as the file names show.
    EXPECT_FALSE(Folder.Exists("OAuth2-1.token"));
    EXPECT_FALSE(Folder.Exists("OAuth2-1.client"));
    EXPECT_TRUE(Folder.Exists("OAuth2-2.client")) << "the other account keeps its own";
    // A section that does not exist reads as a disabled OAuth2 setup.
    EXPECT_FALSE(ReadAccountOAuth2(Acc.Ini(), "Missing").Enabled);
}

TEST(OAuth2Account, AChangedOrRenamedAccountKeepsItsSignInAndLocalTls) {
    TTestFolder Folder("oauth2acct");
    TFNAccounts Acc(Folder.File("FNAccounts.Ini"));
    Acc.NewRecord("Work");
    Acc.Save("Work");
    Acc.NewRecord("Plain");
    Acc.Save("Plain");
    rAccountOAuth2 A;
    A.Enabled = true;
    A.Settings.ClientId = "cid";
    A.Settings.ClientSecret = "sec";
    WriteAccountOAuth2(Acc.Ini(), "Work", A);
    WriteAccountLocalTls(Acc.Ini(), "Work", {true, 3995, 3465});
    WritePrivateFile(OAuth2TokenFile(Folder.Path, 1), "{}");
    // Saving Work under its own name checks that an unchanged save keeps the keys; the rename to
    // Office must carry them over; Plain to Plainer checks that nothing is invented.
    for (const auto& [From, To] : {std::pair<std::string, std::string>{"Work", "Work"},
                                   {"Work", "Office"},
                                   {"Plain", "Plainer"}}) {
        ASSERT_TRUE(Acc.Load(From));
        Acc.Account.AccountName = To;
        Acc.SaveInPlaceOf(From);
    }
    const rAccountOAuth2 B = ReadAccountOAuth2(Acc.Ini(), "Office");
    EXPECT_TRUE(B.Enabled);
    EXPECT_EQ(B.Settings.ClientId, "cid");
    EXPECT_EQ(B.Settings.ClientSecret, "sec");
    const rAccountLocalTls T = ReadAccountLocalTls(Acc.Ini(), "Office");
    EXPECT_TRUE(T.Enabled);
    EXPECT_EQ(T.PopPort, 3995);
    EXPECT_EQ(T.SmtpPort, 3465);
    // The token file is keyed by serial 1 and not by name, so the rename leaves it in place.
    EXPECT_TRUE(Folder.Exists("OAuth2-1.token"));
    // An account that never had the keys gets none.
    EXPECT_EQ(Acc.Ini().ReadString("Plainer", "Authentication", "<none>"), "<none>");
    EXPECT_EQ(Acc.Ini().ReadString("Plainer", "Local TLS", "<none>"), "<none>");
}
