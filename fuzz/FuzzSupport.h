// Small helpers the harnesses share: a scratch folder per process, whole-file writes, and a
// check that stops the run with a message when a property of a parser does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A property that must hold for every input; a failure is a finding like a crash.
#define FUZZ_CHECK(Cond)                                                                           \
    do {                                                                                           \
        if (!(Cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #Cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The process's own scratch folder (made once, removed at exit). Never destroyed itself, so
// that the removal at exit still finds its name.
inline const std::string& FuzzFolder() {
    static const std::string* const Folder = [] {
        // Memory-backed when there is /dev/shm: the stores sync every file they write.
        const std::filesystem::path Base = std::filesystem::is_directory("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        auto* Name = new std::string((Base / "corvessa-fuzz-XXXXXX").string());
        if (!mkdtemp(Name->data())) std::abort();
        std::atexit([] {
            std::error_code Ec;
            std::filesystem::remove_all(FuzzFolder(), Ec);
        });
        return Name;
    }();
    return *Folder;
}

// Empties the scratch folder, so that no run sees what an earlier one left.
inline void ClearFuzzFolder() {
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(FuzzFolder(), Ec))
        std::filesystem::remove_all(E.path(), Ec);
}

inline std::string WriteFuzzFile(const std::string& Name, const std::string& Data) {
    const std::string Path = FuzzFolder() + "/" + Name;
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Data;
    return Path;
}
