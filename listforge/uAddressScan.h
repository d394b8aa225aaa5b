// Finding e-mail addresses in the bytes of any file (address books, mailboxes, documents).
// The scan is deliberately simple and byte-oriented: an "@" with up to 36 local characters
// before it and up to 36 domain characters after it, holding a point and no further "@".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/uStringListFix.h"

// Collects found addresses (already lower-cased) without duplicates; sorting them into a
// list happens once at the end, so a mailbox with many addresses costs one pass.
using TAddressSet = std::unordered_set<std::string>;

// Scans Data[0, Size) and adds every address found to List (sorted, duplicates ignored).
void ExtractAddresses(const char* Data, size_t Size, TSaveStringList& List);
void ExtractAddresses(const char* Data, size_t Size, TAddressSet& Found);

// The same scan over data that arrives in pieces: Feed the pieces in order, then Finish.
// The result is the same as ExtractAddresses over all of the data at once, while only a
// window of a few dozen bytes is kept between pieces.
class TAddressScanner {
public:
    explicit TAddressScanner(TAddressSet& Found) : FFound(Found) {}
    void Feed(const char* Data, size_t Size);
    void Finish();

private:
    TAddressSet& FFound;
    std::string FCarry; // bytes kept from earlier pieces (look-behind and look-ahead)
    size_t FNext = 0;   // position in FCarry where scanning goes on
};

// Progress of a file scan: bytes done of the total; returning false stops the scan.
using TScanProgress = std::function<bool(std::uint64_t Done, std::uint64_t Total)>;

// Scans the file at Path (read in pieces while others may go on using it) and adds what it
// finds to List. A file that does not exist or cannot be read adds nothing; false then, or
// when Progress stopped the scan (List then holds what was found so far).
bool ScanFile(const std::string& Path, TSaveStringList& List, const TScanProgress& Progress = {});

// Adds the set to List (sorted, duplicates ignored) in one go.
void AddFoundToList(const TAddressSet& Found, TSaveStringList& List);
