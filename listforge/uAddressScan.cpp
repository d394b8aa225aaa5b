#include "listforge/uAddressScan.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stores/uSentlist.h"

namespace {

constexpr size_t Window = 36;            // characters taken on either side of the "@"
constexpr size_t LookAhead = Window + 1; // the domain run and the byte that ended it
constexpr size_t ReadPiece = 4 << 20;

// Character classes of the scan, one table lookup per byte.
struct TClasses {
    bool Local[256] = {};
    bool Domain[256] = {};
    TClasses() {
        for (int C = 0; C < 256; ++C) {
            const bool L = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') ||
                           (C >= '0' && C <= '9') || C == '-' || C == '.' || C == '_';
            Local[C] = L;
            Domain[C] = L || C == '@';
        }
    }
};
const TClasses Classes;

// Scans D from P, taking only "@" bytes before Stop; bytes up to Size may be read around
// them. Returns where scanning goes on (may lie past Stop after an accepted address).
size_t ScanRange(const unsigned char* D, size_t Size, size_t P, size_t Stop, TAddressSet& Found) {
    while (P < Stop) {
        const void* Hit = std::memchr(D + P, '@', Stop - P);
        if (!Hit) return Stop;
        const size_t At = static_cast<size_t>(static_cast<const unsigned char*>(Hit) - D);

        size_t Start = At;
        while (Start > 0 && At - Start < Window && Classes.Local[D[Start - 1]])
            --Start;
        if (Start == At) {
            P = At + 1;
            continue;
        }

        size_t End = At + 1;
        bool Dot = false, Further = false;
        while (End < Size && End - (At + 1) < Window && Classes.Domain[D[End]]) {
            Dot |= D[End] == '.';
            Further |= D[End] == '@';
            ++End;
        }
        // a run cut off by the window may go on into a further "@"
        if (End < Size && D[End] == '@') Further = true;

        if (End - (At + 1) >= 3 && Dot && !Further) {
            std::string Address(reinterpret_cast<const char*>(D + Start), End - Start);
            for (char& C : Address)
                if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
            Found.insert(std::move(Address));
            P = End + 1; // the byte that ended the run cannot start anything
        } else {
            P = At + 1;
        }
    }
    return P;
}

} // namespace

void ExtractAddresses(const char* Data, size_t Size, TAddressSet& Found) {
    const auto* D = reinterpret_cast<const unsigned char*>(Data);
    ScanRange(D, Size, 0, Size, Found);
}

void ExtractAddresses(const char* Data, size_t Size, TSaveStringList& List) {
    TAddressSet Found;
    ExtractAddresses(Data, Size, Found);
    AddFoundToList(Found, List);
}

void AddFoundToList(const TAddressSet& Found, TSaveStringList& List) {
    if (Found.empty()) return;
    std::vector<std::string> All = List.Items();
    All.insert(All.end(), Found.begin(), Found.end());
    // FillSorted keeps the list's order and, as the list ignores duplicates, drops repeats
    FillSorted(List, std::move(All));
}

void TAddressScanner::Feed(const char* Data, size_t Size) {
    FCarry.append(Data, Size);
    const auto* D = reinterpret_cast<const unsigned char*>(FCarry.data());
    if (FCarry.size() > LookAhead) {
        const size_t Stop = FCarry.size() - LookAhead;
        if (FNext < Stop) FNext = ScanRange(D, FCarry.size(), FNext, Stop, FFound);
    }
    // Everything a later "@" can look back at is kept; the rest is done with.
    const size_t Resume = std::min(FNext, FCarry.size());
    const size_t Drop = Resume > Window ? Resume - Window : 0;
    if (Drop > 0) {
        FCarry.erase(0, Drop);
        FNext -= Drop;
    }
}

void TAddressScanner::Finish() {
    const auto* D = reinterpret_cast<const unsigned char*>(FCarry.data());
    if (FNext < FCarry.size()) ScanRange(D, FCarry.size(), FNext, FCarry.size(), FFound);
    FCarry.clear();
    FNext = 0;
}

bool ScanFile(const std::string& Path, TSaveStringList& List, const TScanProgress& Progress) {
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    struct stat St;
    if (::fstat(Fd, &St) != 0 || S_ISDIR(St.st_mode)) {
        ::close(Fd);
        return false;
    }
    const std::uint64_t Total = St.st_size > 0 ? static_cast<std::uint64_t>(St.st_size) : 0;

    // Read in pieces rather than whole: a mailbox of several gigabytes is scanned in the
    // same order with a few megabytes of memory.
    TAddressSet Found;
    TAddressScanner Scanner(Found);
    std::vector<char> Buffer(ReadPiece);
    std::uint64_t Done = 0;
    bool Ok = true;
    for (;;) {
        const ssize_t N = ::read(Fd, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) {
            Ok = false;
            break;
        }
        if (N == 0) break;
        Scanner.Feed(Buffer.data(), static_cast<size_t>(N));
        Done += static_cast<std::uint64_t>(N);
        if (Progress && !Progress(Done, std::max(Total, Done))) {
            Ok = false;
            break;
        }
    }
    ::close(Fd);
    Scanner.Finish();
    AddFoundToList(Found, List);
    return Ok;
}
