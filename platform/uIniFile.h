// Private profile (ini) files with Windows semantics: case-insensitive sections and keys,
// blanks inside key names, defaults on read, booleans written "1"/"0" and read as any
// non-zero integer. Every write changes one key, keeps every other line and comment, and
// replaces the file whole (temporary file renamed over it), CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "common/uErrors.h"

class TIniFile {
public:
    explicit TIniFile(std::string FileName);
    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

    std::vector<std::string> ReadSections() const;                          // in file order
    std::vector<std::string> ReadSection(const std::string& Section) const; // key names
    // "key=value" lines of a section, in file order
    std::vector<std::string> ReadSectionValues(const std::string& Section) const;
    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;
    void EraseSection(const std::string& Section);
    void DeleteKey(const std::string& Section, const std::string& Ident);

private:
    std::string FFileName;
};
