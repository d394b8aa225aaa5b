// The whitelist import's address scan over a generated mailbox (500 MB by default; the first
// argument or LISTFORGE_BENCH_MB changes it), against grep -aoE with a comparable address
// pattern in the same run. Prints both throughputs, their ratio (ours / grep; the goal is at
// least 1) and the scan's peak memory as a ratio of the file size (the goal is under 2).
// grep writes its matches into a pipe: GNU grep stops at the first match when its output is
// /dev/null. A small Google Benchmark of the in-memory scan runs first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "listforge/uAddressScan.h"

namespace {

// A mailbox of plain messages: From lines, headers with addresses in several forms, and
// body text that mentions an address now and then.
void WriteMailbox(const std::string& Path, std::uint64_t Bytes) {
    std::ofstream Out(Path, std::ios::binary);
    std::mt19937 Rng(42);
    const char* Words[] = {"meeting", "report",   "the",      "and",     "invoice", "please",
                           "see",     "attached", "tomorrow", "regards", "project", "numbers"};
    std::string Message;
    std::uint64_t Written = 0;
    for (unsigned N = 0; Written < Bytes; ++N) {
        const std::string From = "user" + std::to_string(Rng() % 50000) + "@host" +
                                 std::to_string(Rng() % 500) + ".example.com";
        const std::string To = "Person.Name" + std::to_string(Rng() % 20000) + "@Mail" +
                               std::to_string(Rng() % 100) + ".ORG";
        Message = "From " + From + " Thu Jan  4 10:00:00 2007\n";
        Message += "From: \"Sender\" <" + From + ">\nTo: " + To + "\nSubject: message " +
                   std::to_string(N) + "\nMessage-ID: <" + std::to_string(Rng()) + "@mx." +
                   std::to_string(Rng() % 100) + ".net>\n\n";
        const int Lines = 20 + static_cast<int>(Rng() % 40);
        for (int L = 0; L < Lines; ++L) {
            for (int W = 0; W < 10; ++W) {
                Message += Words[Rng() % 12];
                Message += ' ';
            }
            if (Rng() % 25 == 0) Message += "write to help" + std::to_string(Rng() % 300) + "@x.de";
            Message += '\n';
        }
        Message += '\n';
        Out << Message;
        Written += Message.size();
    }
}

double Seconds(const std::function<void()>& Work) {
    const auto T0 = std::chrono::steady_clock::now();
    Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

void BM_ExtractAddresses(benchmark::State& State) {
    const std::string Path = (std::filesystem::temp_directory_path() / "lf-bench-small").string();
    WriteMailbox(Path, 8 << 20);
    std::ifstream In(Path, std::ios::binary);
    const std::string Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::filesystem::remove(Path);
    for (auto _ : State) {
        TAddressSet Found;
        ExtractAddresses(Data.data(), Data.size(), Found);
        benchmark::DoNotOptimize(Found.size());
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Data.size());
}
BENCHMARK(BM_ExtractAddresses)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::uint64_t Mb = 500;
    if (const char* E = std::getenv("LISTFORGE_BENCH_MB")) Mb = std::strtoull(E, nullptr, 10);
    if (argc > 1) Mb = std::strtoull(argv[1], nullptr, 10);
    if (Mb == 0) Mb = 500;
    const std::string Path =
        (std::filesystem::temp_directory_path() / ("lf-bench-" + std::to_string(getpid())))
            .string();
    WriteMailbox(Path, Mb << 20);
    const double Size = static_cast<double>(std::filesystem::file_size(Path));

    rusage Before{};
    getrusage(RUSAGE_SELF, &Before);
    TSaveStringList List;
    List.SetSorted(true);
    List.SetCaseSensitive(false);
    const double Ours = Seconds([&] { ScanFile(Path, List); });
    rusage After{};
    getrusage(RUSAGE_SELF, &After);

    const std::string Grep = "grep -aoE '[A-Za-z0-9._-]+@[A-Za-z0-9._-]+\\.[A-Za-z0-9._-]+' '" +
                             Path + "' | wc -l > /dev/null";
    int GrepStatus = 0;
    const double Theirs = Seconds([&] { GrepStatus = std::system(Grep.c_str()); });
    std::filesystem::remove(Path);

    const double MB = Size / (1 << 20);
    std::printf("mailbox: %.0f MB, %d distinct addresses\n", MB, List.Count());
    std::printf("ExtractAddresses (ScanFile): %.2f s, %.0f MB/s\n", Ours, MB / Ours);
    std::printf("grep -aoE: %.2f s, %.0f MB/s (exit %d)\n", Theirs, MB / Theirs, GrepStatus);
    std::printf("throughput ratio ours/grep: %.2f (goal >= 1)\n", Theirs / Ours);
    std::printf("peak memory: %.1f MB = %.3f x file size (goal < 2), grown by the scan %.1f MB\n",
                After.ru_maxrss / 1024.0, After.ru_maxrss * 1024.0 / Size,
                (After.ru_maxrss - Before.ru_maxrss) / 1024.0);
    std::printf("RESULT | address scan MB/s (ref: grep -aoE) | %.0f | %.0f | %.2f | >= 1\n",
                MB / Ours, MB / Theirs, Theirs / Ours);
    std::printf("RESULT | scan peak memory (ref: file size) | %.1f MB | %.0f MB | %.3f | < 2\n",
                After.ru_maxrss / 1024.0, MB, After.ru_maxrss * 1024.0 / Size);
    return 0;
}
