// Shared pieces of the Configure tests: a fresh program folder, Wine prefix and config home
// per test, and a Qt application for the windows built in-process.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace cfgtest {

namespace fs = std::filesystem;

inline QApplication& App() {
    static int Argc = 1;
    static char Name[] = "configure_tests";
    static char* Argv[] = {Name, nullptr};
    static QApplication* A = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("CORVESSA_HEADLESS", "1", 0);
        return new QApplication(Argc, Argv);
    }();
    return *A;
}

inline std::string ReadFile(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

inline void WriteFile(const fs::path& Path, const std::string& Text) {
    std::ofstream Out(Path, std::ios::binary);
    Out << Text;
}

// A user.reg whose Software key lists these vendor\subkey paths.
inline std::string UserReg(const std::vector<std::string>& Keys) {
    std::string T =
        "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n";
    for (std::string K : Keys) {
        std::string Escaped;
        for (char C : K)
            Escaped += C == '\\' ? std::string("\\\\") : std::string(1, C);
        T += "[Software\\\\" + Escaped + "] 1700000000\n\n";
    }
    return T;
}

// CORVESSA_HOME, WINEPREFIX and XDG_CONFIG_HOME point into one fresh folder for the test.
class TTempHome {
public:
    TTempHome() {
        Root = fs::temp_directory_path() /
               ("corvessa-cfg-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Root);
        fs::create_directories(Home());
        fs::create_directories(Prefix());
        fs::create_directories(Config());
        setenv("CORVESSA_HOME", Home().c_str(), 1);
        setenv("WINEPREFIX", Prefix().c_str(), 1);
        setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
        unsetenv("CORVESSA_ANSWERS");
    }
    ~TTempHome() {
        std::error_code Ec;
        fs::remove_all(Root, Ec);
    }
    fs::path Home() const { return Root / "home"; }
    fs::path Prefix() const { return Root / "prefix"; }
    fs::path Config() const { return Root / "config"; }
    fs::path Root;
};

} // namespace cfgtest
