// TFetchedFile: an update file on its way in. It is downloaded into a temporary file beside
// the file it is to replace and renamed over that file only once it has been checked, so a
// refused or broken download leaves the installed file exactly as it was.
#pragma once

#include <string>

#include "common/uErrors.h"

class TFetchedFile {
public:
    // Reserves the temporary file beside Target, named as the list and ini writers name
    // theirs ("<target>.tmp<pid>.<n>"), so that what a killed run leaves behind is cleaned up
    // like their leftovers. Raises Exception when the folder takes no new file.
    explicit TFetchedFile(std::string Target);
    // Removes the temporary file unless it was installed.
    ~TFetchedFile();
    TFetchedFile(const TFetchedFile&) = delete;
    TFetchedFile& operator=(const TFetchedFile&) = delete;

    const std::string& Path() const { return FPath; } // where the download goes
    const std::string& Target() const { return FTarget; }

    // True when the downloaded file's SHA-256 is Sha256 (hex, any letter case).
    bool MatchesSha256(const std::string& Sha256) const;

    // Puts the downloaded file in place of Target in one rename, forced to disk first. It
    // takes Target's permissions (a new file gets the umask's); a program also gets the run
    // bit wherever it can be read. Raises Exception when it cannot, Target then unchanged.
    void Install(bool Program);
    // Removes the temporary file now.
    void Discard();

private:
    std::string FTarget;
    std::string FPath;
    bool FPending = false;
};
