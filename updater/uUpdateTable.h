// The decisions of the updater that need no window: its command line, the silent schedule,
// the update table at the top of Information.rtf, and which file names it may write.
#pragma once

#include "common/uVxUtil.h"

#include <string>
#include <vector>

#include "common/uErrors.h"

struct rUpdaterCommand {
    std::string ProductId;
    std::string InstalledVersion;
    bool Silent = false;
};

// Parameter 1 "product;version", parameter 2 "SILENT" in any letter case.
rUpdaterCommand ParseUpdaterCommand(const std::vector<std::string>& Args);

// A silent run goes ahead only when updating is on and the interval has passed since the last
// check (or there never was one). Days are day numbers.
bool SilentRunDue(int AutoDays, int LastChecked, int Today);

struct rUpdateFile {
    std::string Name;
    std::string Sha256; // lower-case hex when the table lists one, else empty
};

struct rUpdateTable {
    std::vector<rUpdateFile> Files; // to fetch, in table order
    std::string LastProduct;        // first field of the last table line read
    std::string ProductVersion;     // second field of the last line naming the product
    bool ProductSeen = false;
};

// Walks Lines from the first up to the first empty line. A line names product, version and
// file, separated by ";"; a file whose version differs from InstalledVersion is listed.
// The file field may end in ";" and the file's SHA-256 in hex, which is then verified before
// the file is used. Raises Exception when a listed file is not a plain file name or its
// checksum field is not a SHA-256.
rUpdateTable ReadUpdateTable(const std::vector<std::string>& Lines, const std::string& ProductId,
                             const std::string& InstalledVersion);

// The release notes: the lines after the first empty line. A document of one line or none
// keeps its lines. Raises Exception when there is no empty line after the table.
std::vector<std::string> ReleaseNotes(const std::vector<std::string>& Lines);

// True for a name that stays inside the program folder: not empty, no path separator, no "..",
// no control character.
bool IsPlainFileName(const std::string& Name);
// Raises Exception naming the file when it is not plain.
void CheckPlainFileName(const std::string& Name);

// "X.eee" (the part after the first "." is "eee" in any letter case) is a program to be
// installed as "X"; Base receives "X".
bool IsProgramFile(const std::string& Name, std::string& Base);

bool SameText(const std::string& A, const std::string& B);
