// The address scan of Listforge over any file's bytes. Fed in pieces cut where the input
// chooses, and read from a file, it finds exactly what one pass over all the bytes finds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz/FuzzSupport.h"
#include "listforge/uAddressScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    std::vector<size_t> Cuts;
    const int N = P.ConsumeIntegralInRange<int>(0, 16);
    for (int I = 0; I < N; ++I)
        Cuts.push_back(P.ConsumeIntegralInRange<size_t>(0, 200));
    const std::string Bytes = P.ConsumeRemainingBytesAsString();

    TAddressSet Whole;
    ExtractAddresses(Bytes.data(), Bytes.size(), Whole);
    for (const std::string& A : Whole) {
        FUZZ_CHECK(std::count(A.begin(), A.end(), '@') == 1);
        FUZZ_CHECK(A.find('.', A.find('@')) != std::string::npos);
    }

    TAddressSet Pieces;
    TAddressScanner Scanner(Pieces);
    size_t Pos = 0;
    for (size_t C : Cuts) {
        const size_t Len = std::min(C, Bytes.size() - Pos);
        Scanner.Feed(Bytes.data() + Pos, Len);
        Pos += Len;
    }
    Scanner.Feed(Bytes.data() + Pos, Bytes.size() - Pos);
    Scanner.Finish();
    FUZZ_CHECK(Pieces == Whole);

    // The file scan reads in pieces of megabytes, which costs far more than the scan of a
    // small input; one input in four also goes through a file.
    if (N % 4 != 0) return 0;
    TSaveStringList FromFile, Expected;
    FUZZ_CHECK(ScanFile(WriteFuzzFile("scan.bin", Bytes), FromFile));
    AddFoundToList(Whole, Expected);
    FUZZ_CHECK(FromFile.Text() == Expected.Text());
    return 0;
}
