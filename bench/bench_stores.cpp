// Whitelist lookups on 1 000 and 100 000 entries, and loading a sent list of 100 000
// records. After the Google Benchmark run, a plain timing prints the cost per lookup and per
// record and the ratio between the sizes (a lookup should grow at most logarithmically).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "stores/uSentlist.h"
#include "stores/uWhitelist.h"

namespace {

// Creates, if needed, a folder named after the tag under the system temp directory and returns its
// path. The same tag always gives the same folder, and the list files written into it are
// truncated first, so a rerun rebuilds them instead of appending.
std::string MakeFolder(const std::string& Tag) {
    const auto P = std::filesystem::temp_directory_path() / ("corvessa-bench-" + Tag);
    std::filesystem::create_directories(P);
    return P.string();
}

std::string WhitelistFolder(int Entries) {
    const std::string Dir = MakeFolder("wl" + std::to_string(Entries));
    std::ofstream Out(Dir + "/Whitelist.lst", std::ios::binary);
    for (int I = 0; I < Entries; ++I)
        Out << "user" << I * 7919 % 1000003 << "@host" << I % 97 << ".org\r\n";
    // One last line in a different form. Every address queried by BM_IsWhitelisted uses its
    // domain.
    Out << "@@friends.org\r\n";
    return Dir;
}

std::string SentlistFolder(int Records) {
    const std::string Dir = MakeFolder("sl" + std::to_string(Records));
    std::ofstream Out(Dir + "/Invitations.lst", std::ios::binary);
    const int Now = Today();
    for (int I = 0; I < Records; ++I)
        Out << "sender" << I << "@host.org\x1F" << 1 + I % 3 << "=" << Now - I % 10
            << ":Re: message number " << I << "\r\n";
    return Dir;
}

void BM_IsWhitelisted(benchmark::State& State) {
    TWhitelist W(WhitelistFolder(static_cast<int>(State.range(0))));
    W.LoadWhitelist();
    int I = 0;
    // The address is built inside the timed loop, so string building counts toward each lookup.
    // The addresses cycle through 1000 names.
    for (auto _ : State) {
        benchmark::DoNotOptimize(
            W.IsWhitelisted("someone" + std::to_string(I++ % 1000) + "@friends.org"));
    }
}
BENCHMARK(BM_IsWhitelisted)->Arg(1000)->Arg(100000);

void BM_SentlistLoad(benchmark::State& State) {
    const std::string Dir = SentlistFolder(static_cast<int>(State.range(0)));
    // Every iteration constructs a fresh TSentlist and loads the whole file, so construction is
    // timed as well. SetItemsProcessed turns the result into records per second.
    for (auto _ : State) {
        TSentlist L(Dir, 10);
        L.Load(1);
        benchmark::DoNotOptimize(L.Count());
    }
    State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_SentlistLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

// Times 200000 lookups outside Google Benchmark. The queries repeat user0 to user4999 at
// host1.org, and only names the generator happened to write can match. Summing the results and
// passing the sum to DoNotOptimize keeps the calls from being dropped. Example: 2.0e7 ns in total
// gives 100 ns per lookup.
double LookupNs(int Entries) {
    TWhitelist W(WhitelistFolder(Entries));
    W.LoadWhitelist();
    const int N = 200000;
    const auto T0 = std::chrono::steady_clock::now();
    int Hits = 0;
    for (int I = 0; I < N; ++I)
        Hits += W.IsWhitelisted("user" + std::to_string(I % 5000) + "@host1.org");
    const auto T1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Hits);
    return std::chrono::duration<double, std::nano>(T1 - T0).count() / N;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Example: 60 ns on 1000 entries and 120 ns on 100000 gives a ratio of 2.00, which is under
    // the goal of 3.
    const double Small = LookupNs(1000), Large = LookupNs(100000);
    std::printf("IsWhitelisted: %.0f ns per lookup on 1000 entries, %.0f ns on 100000; "
                "ratio %.2f (goal: under 3)\n",
                Small, Large, Large / Small);
    std::printf("RESULT | whitelist lookup, 100000 entries (ref: 1000 entries) | %.0f ns | %.0f ns "
                "| %.2f | < 3\n",
                Large, Small, Large / Small);
    const std::string Dir = SentlistFolder(100000);
    const auto T0 = std::chrono::steady_clock::now();
    TSentlist L(Dir, 10);
    L.Load(1);
    // Unlike the repeated benchmark above, this is a single load, and the time includes
    // constructing the list. Example: 250 ms gives 2500 ns per record.
    const double Ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count();
    std::printf("TSentlist::Load: %.1f ms for 100000 records, %.0f ns per record (goal: under "
                "1000 ms)\n",
                Ms, Ms * 1e6 / 100000);
    std::printf("RESULT | sent list load, 100000 records | %.1f ms | - | - | < 1000 ms\n", Ms);
    // Removes the three folders built above. These tags must match the ones passed to MakeFolder.
    for (const char* Tag : {"wl1000", "wl100000", "sl100000"})
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    (std::string("corvessa-bench-") + Tag));
    return 0;
}
