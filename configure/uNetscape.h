// Netscape 4.x, Netscape 6/7 (found through the Mozilla keys) and Thunderbird keep their
// settings in prefs.js inside a profile folder: lines of user_pref("<key>", <value>);. The
// whole file is loaded as lines, changed in memory and written back in one piece at the end,
// so a failure part-way leaves it as it was.
#pragma once

#include <string>
#include <vector>

#include "configure/uInstallers.h"

class TRegistry;

// Line operations on prefs.js.
// The first line that begins with Text (any case), or -1.
int FindPrefLine(const std::vector<std::string>& Lines, const std::string& Text);
// The value of a user_pref line: no quotes, no blanks around it.
std::string PrefLineValue(const std::string& Line);
// The line with Value in place of its old one; a quoted value stays quoted, a number bare.
std::string ReplacePrefValue(const std::string& Line, const std::string& Value);

// Where prefs.js is ("" when it is not there).
std::string Netscape4Prefs(TRegistry& Reg, const std::string& Profile);
std::string Netscape67Prefs(TRegistry& Reg, const std::string& VersionName);
std::string ThunderbirdWinePrefs(TRegistry& Reg);

// A Thunderbird installed natively keeps its profiles under ~/.thunderbird, listed in
// profiles.ini. The profile used is the default one of that file.
struct rLinuxThunderbird {
    std::string ProfileDir; // "" when there is none
    std::string Prefs;      // ProfileDir + "/prefs.js"
    std::string Version;    // from compatibility.ini: LastVersion up to its first "_"
};
rLinuxThunderbird FindLinuxThunderbird(const std::string& Home);

class TNetscape4Handler : public TOperationHandler {
public:
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;

private:
    bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) override;
};

class TNetscape67Handler : public TOperationHandler {
public:
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;

    static const char* const MainRequired;

private:
    void Enumerate72(TMailHandlerHost& Host, int HandlerIndex);
    bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) override;
};

class TThunderbirdHandler : public TOperationHandler {
public:
    bool Enumerate(TMailHandlerHost& Host, int HandlerIndex) override;
    bool FoundWithoutRegistry(TMailHandlerHost& Host) override;

    static const char* const DefaultRequired;

private:
    struct rSource {
        std::string Prefs;
        std::string LabelPrefix; // "Thunderbird " + version
        bool Linux = false;
    };
    std::vector<rSource> Sources(TMailHandlerHost& Host);
    bool Run(TMailHandlerHost& Host, rAccountVars& Account, TOperation Op) override;
};
