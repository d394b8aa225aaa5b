// Shared pieces of the e-mail program handler tests: a host that stands in for Configure's
// window, Wine registry fragments, and snapshots that tell whether settings came back exactly.
#pragma once

#include <map>
#include <utility>

#include "ConfigureTestUtil.h"
#include "configure/uInstallers.h"
#include "platform/uRegistry.h"
#include "stores/uFNAccounts.h"

namespace hdltest {

using namespace cfgtest;

// The check list as a vector of labels, with Configure's rule for labels already listed.
class TTestHost : public TMailHandlerHost {
public:
    explicit TTestHost(const std::string& AccountFile) : Reg(HKEY_CURRENT_USER), Acc(AccountFile) {}
    std::vector<std::string> Labels;
    std::vector<std::pair<std::string, bool>> TickCalls;
    TRegistry Reg;
    TFNAccounts Acc;

    void AddLabel(const std::string& Text, int, bool) override {
        auto Listed = [&](const std::string& T) {
            for (const auto& L : Labels)
                if (strcasecmp(L.c_str(), T.c_str()) == 0) return true;
            return false;
        };
        std::string T = Text;
        for (int N = 1; Listed(T); ++N)
            T = Text + "(" + std::to_string(N) + ")";
        Labels.push_back(T);
    }
    bool SetTicked(const std::string& Label, bool Ticked) override {
        TickCalls.emplace_back(Label, Ticked);
        return true;
    }
    TRegistry& Registry() override { return Reg; }
    TFNAccounts& Accounts() override { return Acc; }
};

// A fresh Wine prefix, program folder and home folder for each test.
class THandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", UserHome().c_str(), 1);
        fs::create_directories(UserHome());
        fs::create_directories(Drive());
        Host = std::make_unique<TTestHost>((Temp.Home() / "FNAccounts.Ini").string());
    }
    fs::path UserHome() const { return Temp.Root / "user"; }
    fs::path Drive() const { return Temp.Prefix() / "dosdevices" / "c:"; }
    // user.reg made of the given text (keys and values in Wine's format).
    void WriteUserReg(const std::string& Body) {
        WriteFile(Temp.Prefix() / "user.reg", "WINE REGISTRY Version 2\n;; All keys relative to "
                                              "\\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win32\n\n" +
                                                  Body);
    }
    // A fresh record as Configure makes it before an install.
    rAccountVars& NewRecord(const std::string& Label) {
        Host->Acc.NewRecord(Label);
        return Host->Acc.Account;
    }
    TMailHandler& Handler(int Row) {
        if (!Handlers[Row]) Handlers[Row] = CreateMailHandler(Row);
        return *Handlers[Row];
    }
    std::vector<std::string> Enumerate(int Row) {
        Host->Labels.clear();
        Handler(Row).Enumerate(*Host, Row);
        return Host->Labels;
    }

    TTempHome Temp;
    std::unique_ptr<TTestHost> Host;
    std::map<int, std::unique_ptr<TMailHandler>> Handlers;
};

// Text as a user.reg value: a quoted string with its escapes.
inline std::string RegQuoted(const std::string& S) {
    std::string R = "\"";
    for (char C : S)
        R += (C == '\\' || C == '"') ? std::string("\\") + C : std::string(1, C);
    return R + "\"";
}

// Text as UTF-16LE with its terminator, written as hex: in user.reg.
inline std::string RegUtf16Hex(const std::string& S) {
    std::string R = "hex:";
    char Buf[8];
    for (size_t I = 0; I <= S.size(); ++I) {
        const unsigned char C = I < S.size() ? static_cast<unsigned char>(S[I]) : 0;
        snprintf(Buf, sizeof Buf, "%02x,00", C);
        R += (I ? "," : "") + std::string(Buf);
    }
    return R;
}

// Every value of a key: name -> type and bytes.
inline std::map<std::string, std::pair<uint32_t, std::string>> KeySnapshot(const std::string& Key) {
    TRegistry Reg(HKEY_CURRENT_USER);
    std::map<std::string, std::pair<uint32_t, std::string>> Values;
    if (!Reg.OpenKeyReadOnly(Key)) return Values;
    for (const auto& N : Reg.GetValueNames())
        Values[N] = {Reg.ReadRawType(N), Reg.ReadBinaryData(N)};
    return Values;
}

} // namespace hdltest
