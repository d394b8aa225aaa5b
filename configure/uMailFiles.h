// Small pieces shared by the handlers of the e-mail programs: text comparisons the way those
// programs compare, strict port numbers, the settings files they keep as lines, and paths
// written by Windows programs that must be found on a case-sensitive file system.
#pragma once

#include <string>
#include <vector>

// Kept in a namespace of their own: other units have file-local helpers of the same names.
namespace mailfiles {

std::string LowerCase(const std::string& S);
bool SameText(const std::string& A, const std::string& B);           // A-Z folded
bool StartsText(const std::string& Text, const std::string& Prefix); // A-Z folded
// Text after the first Ch (empty when there is none) and text before it (all of S when none).
std::string AfterFirst(const std::string& S, char Ch);
std::string BeforeFirst(const std::string& S, char Ch);
// A decimal number, blanks around it allowed; EConvertError for anything else.
int PortNumber(const std::string& Text);

// A settings file as a list of lines. The line ends and the final line end are kept as they
// were, so a file changed and changed back is the same file again; saving replaces the whole
// file (temporary file renamed over it) with its old permissions, never half a file.
class TLineFile {
public:
    std::vector<std::string> Lines;

    // False when the file does not exist or cannot be read.
    bool Load(const std::string& FileName);
    void Save(const std::string& FileName) const; // EFileWrite when it cannot be written whole
    std::string Text() const;

private:
    std::string FEol = "\r\n";
    bool FFinalEol = true;
};

// Path as it exists on disk: each component that is not there as written is matched without
// regard to case, as Windows programs under Wine expect. Components not found stay as given.
std::string ResolveNoCase(const std::string& Path);
// The user's home folder: $HOME, else the password database.
std::string HomeFolder();

} // namespace mailfiles
