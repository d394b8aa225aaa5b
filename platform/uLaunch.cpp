#include "platform/uLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/uDialogs.h"
#include "platform/uProgramFolder.h"

namespace {

bool LooksLikeUrl(const std::string& S) {
    // "scheme:" with a scheme of two or more letters; "C:" style drive letters are paths.
    size_t I = 0;
    while (I < S.size() && (std::isalnum(static_cast<unsigned char>(S[I])) || S[I] == '+' ||
                            S[I] == '-' || S[I] == '.'))
        ++I;
    return I >= 2 && I < S.size() && S[I] == ':' && std::isalpha(static_cast<unsigned char>(S[0]));
}

} // namespace

// Sibling programs normally sit next to us; CORVESSA_BIN lets tests and installations with
// a separate data folder point at the built programs.
std::string BinariesFolder() {
    const char* Bin = std::getenv("CORVESSA_BIN");
    if (Bin && *Bin) return Bin;
    return ExecutableFolder();
}

bool StartProgram(const std::string& Name, const std::vector<std::string>& Args, long long* Pid) {
    // Only plain program names: the name never walks out of the program's own folder.
    if (Name.empty() || Name.find('/') != std::string::npos || Name == "." || Name == "..")
        return false;
    const std::string Path = BinariesFolder() + "/" + Name;
    struct stat St {};
    if (stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode) || access(Path.c_str(), X_OK) != 0)
        return false;
    QStringList Arguments;
    for (const auto& A : Args)
        Arguments << QString::fromStdString(A);
    qint64 NewPid = 0;
    const bool Ok = QProcess::startDetached(QString::fromStdString(Path), Arguments,
                                            QString::fromStdString(ProgramFolder()), &NewPid);
    if (Ok && Pid) *Pid = NewPid;
    return Ok;
}

bool OpenDocument(const std::string& PathOrUrl) {
    if (PathOrUrl.empty()) return false;
    if (Dialogs::Headless()) {
        // Nobody could look at it; say what would have been opened.
        const std::string Line = "open: " + PathOrUrl + "\n";
        std::fwrite(Line.data(), 1, Line.size(), stderr);
        std::fflush(stderr);
        return true;
    }
    const QString Target = QString::fromStdString(PathOrUrl);
    const QUrl Url = LooksLikeUrl(PathOrUrl) ? QUrl(Target) : QUrl::fromLocalFile(Target);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return QDesktopServices::openUrl(Url);
    return QProcess::startDetached("xdg-open", {Url.toString()});
}

bool OpenHelp(int Context) {
    const std::string HelpFile = BinariesFolder() + "/CorvessaHelp.html";
    if (access(HelpFile.c_str(), R_OK) != 0) return false;
    QUrl Url = QUrl::fromLocalFile(QString::fromStdString(HelpFile));
    Url.setFragment(QString::number(Context));
    return OpenDocument(Url.toString().toStdString());
}
