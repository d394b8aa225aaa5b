// TSaveStringList: an ordinary list of strings whose save writes the whole text at once
// (to a temporary file renamed over the old one) and forces it to disk.
#pragma once

#include <string>
#include <vector>

#include "common/uErrors.h"

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TSaveStringList {
public:
    TSaveStringList() = default;

    // list options
    bool Sorted() const { return FSorted; }
    void SetSorted(bool Value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool Value);

    // items
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& operator[](int Index) const { return FItems.at(Index); }
    const std::string& Strings(int Index) const { return FItems.at(Index); }
    void Put(int Index, const std::string& S); // replaces an item (not allowed when sorted)
    int Add(const std::string& S);             // index of the item; -1 when ignored as duplicate
    void Insert(int Index, const std::string& S);
    void Delete(int Index);
    void Clear() { FItems.clear(); }
    int IndexOf(const std::string& S) const;
    bool Find(const std::string& S, int& Index) const; // binary search of a sorted list
    void Sort();
    const std::vector<std::string>& Items() const { return FItems; }

    // name=value access
    std::string Names(int Index) const;
    std::string ValueFromIndex(int Index) const;
    std::string Values(const std::string& Name) const;
    void SetValue(const std::string& Name, const std::string& Value); // empty value removes
    int IndexOfName(const std::string& Name) const;

    // text: items joined with CR LF; SetText splits at CR LF, CR or LF
    std::string Text() const;
    void SetText(const std::string& Text);

    // files: a missing file loads as empty; SaveToFile raises EFileWrite with
    // "file write error on: " + FileName when the file cannot be written whole.
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName) const;

private:
    int CompareStrings(const std::string& A, const std::string& B) const;
    std::vector<std::string> FItems;
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    bool FCaseSensitive = false;
};

// Removes what rewrites killed midway left in Folder: temporary files named as the list and
// ini writers name them ("<file>.tmp<pid>.<n>" or "<file>.tmp<pid>-<n>") that are older than
// MinAgeSeconds and whose writing process is gone. Nothing else is touched. Returns how many
// files were removed.
int RemoveStaleTempFiles(const std::string& Folder, int MinAgeSeconds = 600);
