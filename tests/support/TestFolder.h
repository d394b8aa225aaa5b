// A fresh program folder for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

class TTestFolder {
public:
    // Prefix names the temporary folder after the tests that made it.
    explicit TTestFolder(const std::string& Prefix = "corvessa") {
        std::string Templ =
            (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
        Path = ::mkdtemp(Templ.data());
        ::setenv("CORVESSA_HOME", Path.c_str(), 1);
    }
    ~TTestFolder() {
        std::error_code Ec;
        std::filesystem::remove_all(Path, Ec);
    }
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
