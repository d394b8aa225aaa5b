// Temporary folders for tests, and a fresh program folder for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include <stdexcept>

// A new empty folder under the temporary folder, named after Prefix; the caller removes it.
inline std::string MakeTempFolder(const std::string& Prefix = "corvessa") {
    std::string Templ = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    if (!::mkdtemp(Templ.data())) throw std::runtime_error("mkdtemp failed for " + Templ);
    return Templ;
}

// A temporary folder for one test, removed with everything in it afterwards. The program
// folder stays as it is.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& Prefix = "corvessa") : Path(MakeTempFolder(Prefix)) {}
    ~TTempFolder() {
        std::error_code Ec;
        std::filesystem::permissions(Path, std::filesystem::perms::owner_all, Ec);
        std::filesystem::remove_all(Path, Ec);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    std::string File(const std::string& Name) const { return Path + "/" + Name; }
    void Write(const std::string& Name, const std::string& Data) const {
        std::ofstream(File(Name), std::ios::binary) << Data;
    }
    std::string Read(const std::string& Name) const {
        std::ifstream In(File(Name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& Name) const { return std::filesystem::exists(File(Name)); }
    // Every save replaces the file by rename, so a new inode means the file was written.
    unsigned long Inode(const std::string& Name) const {
        struct stat St;
        return ::stat(File(Name).c_str(), &St) == 0 ? St.st_ino : 0;
    }
    std::string Path;
};

// A fresh program folder for one test: a temporary folder that CORVESSA_HOME names.
class TTestFolder : public TTempFolder {
public:
    // Prefix names the temporary folder after the tests that made it.
    explicit TTestFolder(const std::string& Prefix = "corvessa") : TTempFolder(Prefix) {
        ::setenv("CORVESSA_HOME", Path.c_str(), 1);
    }
};
