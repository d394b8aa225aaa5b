/*
 * Serves the files of a data folder's "update" subfolder over HTTP and fills that folder from the
 * command line. LoadUpdatePort picks the port, and TUpdateSite listens on it once Start is called,
 * answering GET or HEAD under UpdateSitePath with the named file. PublishRelease copies each file
 * into the same folder and rewrites Information.rtf through LinesToRtf; RunPublish turns the
 * command arguments into an rRelease for it. ServableName is the one name rule for both serving
 * and writing, which keeps both inside that folder.
 */
#include "service/uUpdateSite.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSaveFile>
#include <QTcpSocket>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/uErrors.h"
#include "common/uVxUtil.h"
#include "platform/uIniFile.h"

namespace fs = std::filesystem;

namespace {

// The whole trimmed text must be a decimal number: End has to reach the terminating null, so ""
// and "80x" raise, as do negatives and anything above 65535; " 2681 " gives 2681.
int PortValue(const std::string& Text) {
    const std::string T = TrimText(Text);
    char* End = nullptr;
    const long V = std::strtol(T.c_str(), &End, 10);
    if (T.empty() || *End || V < 0 || V > 65535)
        throw Exception("Invalid value for Update Port: \"" + Text + "\" (expected 0 to 65535)");
    return static_cast<int>(V);
}

// Only a plain file name of the folder is ever served or written: no path, no hidden file.
bool ServableName(const std::string& Name) {
    // A leading dot also refuses "." and "..", and with slashes and backslashes refused below, no
    // name can reach outside the update folder.
    if (Name.empty() || Name[0] == '.' || Name.size() > 255) return false;
    // Control characters and DEL are refused; bytes above 0x7F pass, so UTF-8 names are allowed.
    for (unsigned char C : Name)
        if (C == '/' || C == '\\' || C < ' ' || C == 0x7F) return false;
    return true;
}

void NotFound(QHttpServerResponder& R) {
    R.write(QByteArray("Not found.\n"), QByteArray("text/plain; charset=utf-8"),
            QHttpServerResponder::StatusCode::NotFound);
}

// The hash reads the file through the device in chunks; an open or read failure raises, and the
// result is lowercase hex.
std::string Sha256Of(const std::string& Path) {
    QFile F(QString::fromStdString(Path));
    QCryptographicHash Hash(QCryptographicHash::Sha256);
    if (!F.open(QIODevice::ReadOnly) || !Hash.addData(&F)) throw Exception("Cannot read " + Path);
    return Hash.result().toHex().toStdString();
}

// QSaveFile writes to a temporary file and replaces Path only on commit, so a failed or short
// write leaves any earlier file there untouched.
void WriteWhole(const std::string& Path, const QByteArray& Data) {
    QSaveFile F(QString::fromStdString(Path));
    if (!F.open(QIODevice::WriteOnly) || F.write(Data) != Data.size() || !F.commit())
        throw Exception("file write error on: " + Path);
}

const char* const PublishUsage =
    "Usage: CorvessaService publish [--home DIR] [--product NAME] [--notes TEXT] VERSION "
    "FILE...\n"
    "Puts a release on the update site of this service (DIR/update, served on the Update\n"
    "Port): each FILE is copied there (a program, a name without \".\", as NAME.eee) and\n"
    "Information.rtf lists them for PRODUCT (default CorvessaPE) and VERSION with their\n"
    "SHA-256, followed by the release notes.\n";

} // namespace

// The default is used unless the ini key exists; a non-empty environment variable overrides both,
// and an empty one is ignored. A present but invalid value raises instead of falling back.
int LoadUpdatePort(const rServiceConfig& Config) {
    int Port = 2681;
    const TIniFile Ini(Config.Folder + "/CorvessaService.Ini");
    if (Ini.ValueExists("SERVICE", "Update Port"))
        Port = PortValue(Ini.ReadString("SERVICE", "Update Port", ""));
    if (const char* E = std::getenv("CORVESSA_SERVICE_UPDATE_PORT"); E && *E) Port = PortValue(E);
    return Port;
}

TUpdateSite::TUpdateSite(std::string Folder, std::string Bind, int Port)
    : FFolder(std::move(Folder)), FBind(std::move(Bind)), FWantedPort(Port) {}

// listen returns the bound port, or 0 on failure; with a wanted port of 0 the system chooses a
// free one, and FPort records it for Port().
void TUpdateSite::Start() {
    const quint16 P =
        listen(QHostAddress(QString::fromStdString(FBind)), static_cast<quint16>(FWantedPort));
    if (P == 0)
        throw Exception("Cannot listen for the update site on " + FBind + " port " +
                        std::to_string(FWantedPort));
    FPort = P;
}

// Returns true in every case, so each request is answered here; other methods, and paths not
// starting with UpdateSitePath (rfind at 0 is a prefix test), get 404.
bool TUpdateSite::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    QHttpServerResponder Responder = makeResponder(Request, Socket);
    const std::string Path = Request.url().path().toStdString();
    const bool Head = Request.method() == QHttpServerRequest::Method::Head;
    if ((Request.method() != QHttpServerRequest::Method::Get && !Head) ||
        Path.rfind(UpdateSitePath, 0) != 0) {
        NotFound(Responder);
        return true;
    }
    // "/update/Setup.eee" gives "Setup.eee"; a bare "/update/" gives an empty name, which
    // ServableName refuses.
    const std::string Name = Path.substr(std::string(UpdateSitePath).size());
    const std::string File = FFolder + "/" + UpdateFolderName + "/" + Name;
    std::error_code Ec;
    // Directories and missing files also get 404; the error_code form keeps is_regular_file from
    // throwing.
    if (!ServableName(Name) || !fs::is_regular_file(File, Ec)) {
        NotFound(Responder);
        return true;
    }
    QFile F(QString::fromStdString(File));
    if (!F.open(QIODevice::ReadOnly)) {
        NotFound(Responder);
        return true;
    }
    // Only names ending in .rtf, in any case, go out as rich text; programs sent as .eee and all
    // other files go as octet-stream.
    const QByteArray Mime = QString::fromStdString(Name).endsWith(".rtf", Qt::CaseInsensitive)
                                ? "application/rtf"
                                : "application/octet-stream";
    // HEAD gets an empty body with the same type; GET reads the whole file into memory.
    Responder.write(Head ? QByteArray() : F.readAll(), Mime);
    return true;
}

void TUpdateSite::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
    QHttpServerResponder Responder = makeResponder(Request, Socket);
    NotFound(Responder);
}

// Backslash and braces are escaped with a backslash, and each byte at or above 0x80 becomes \'hh
// on its own, so UTF-8 "é" (C3 A9) is written as \'c3\'a9; every line ends in \par, so "a{b"
// becomes "a\{b\par".
std::string LinesToRtf(const std::vector<std::string>& Lines) {
    std::string R = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0\\fs20\n";
    for (const std::string& L : Lines) {
        for (unsigned char C : L) {
            if (C == '\\' || C == '{' || C == '}') {
                R += '\\';
                R += static_cast<char>(C);
            } else if (C >= 0x80) {
                static const char* Hex = "0123456789abcdef";
                R += "\\'";
                R += Hex[C >> 4];
                R += Hex[C & 15];
            } else {
                R += static_cast<char>(C);
            }
        }
        R += "\\par\n";
    }
    return R + "}\n";
}

std::vector<std::string> PublishRelease(const std::string& Folder, const rRelease& Release) {
    // ";" separates the fields of each table line, so product and version may not contain it.
    if (TrimText(Release.Version).empty() || Release.Version.find(';') != std::string::npos)
        throw Exception("The version must be given, without \";\"");
    if (TrimText(Release.Product).empty() || Release.Product.find(';') != std::string::npos)
        throw Exception("The product must be given, without \";\"");
    if (Release.Files.empty()) throw Exception("No file to publish");
    const std::string Site = Folder + "/" + UpdateFolderName;
    std::error_code Ec;
    // A failure here is ignored; it surfaces as a write error on the first copy.
    fs::create_directories(Site, Ec);
    std::vector<std::string> Names, Table;
    // Files are copied in order, so a failure part-way raises after the earlier copies are written
    // but before Information.rtf is replaced.
    for (const std::string& Path : Release.Files) {
        if (!fs::is_regular_file(Path, Ec)) throw Exception("No such file: " + Path);
        std::string Name = fs::path(Path).filename().string();
        // Programs travel as NAME.eee; the updater installs them under their own name.
        if (Name.find('.') == std::string::npos) Name += ".eee";
        // "/tmp/CorvessaPE" becomes "CorvessaPE.eee". Information.rtf is refused so a file cannot
        // replace the table, and ";" would break its fields.
        if (!ServableName(Name) || Name == "Information.rtf" || Name.find(';') != std::string::npos)
            throw Exception("Cannot publish a file named \"" + Name + "\"");
        QFile In(QString::fromStdString(Path));
        if (!In.open(QIODevice::ReadOnly)) throw Exception("Cannot read " + Path);
        WriteWhole(Site + "/" + Name, In.readAll());
        Names.push_back(Name);
        // The hash is taken from the copy in the site folder, so it describes exactly what is
        // served.
        Table.push_back(Release.Product + ";" + Release.Version + ";" + Name + ";" +
                        Sha256Of(Site + "/" + Name));
    }
    std::vector<std::string> Lines = Table;
    Lines.emplace_back();
    // With no notes, product "CorvessaPE" and version "1.2" give "CorvessaPE 1.2 is available.".
    std::string Notes = Release.Notes.empty()
                            ? Release.Product + " " + Release.Version + " is available."
                            : Release.Notes;
    TStringVector NoteLines;
    TextToLines(Notes, NoteLines);
    for (const std::string& L : NoteLines)
        Lines.push_back(L);
    const std::string Rtf = LinesToRtf(Lines);
    WriteWhole(Site + "/Information.rtf", QByteArray::fromStdString(Rtf));
    return Names;
}

// Options may come anywhere; every other argument is positional, the first being the version and
// the rest files. A single-dash argument other than -h counts as positional. Exits 0 on help or
// success, 2 on a usage error, 1 when publishing fails.
int RunPublish(const std::vector<std::string>& Args) {
    rRelease R;
    std::string Home;
    std::vector<std::string> Rest;
    for (size_t I = 0; I < Args.size(); ++I) {
        const std::string& A = Args[I];
        auto Value = [&](const char* Option) {
            if (I + 1 >= Args.size()) throw Exception(std::string(Option) + " needs a value");
            return Args[++I];
        };
        try {
            if (A == "--help" || A == "-h") {
                std::cout << PublishUsage;
                return 0;
            } else if (A == "--home") {
                Home = Value("--home");
            } else if (A == "--product") {
                R.Product = Value("--product");
            } else if (A == "--notes") {
                R.Notes = Value("--notes");
            } else if (A.rfind("--", 0) == 0) {
                throw Exception("Unknown option " + A);
            } else {
                Rest.push_back(A);
            }
        } catch (const Exception& E) {
            std::cerr << "CorvessaService publish: " << E.Message() << "\n" << PublishUsage;
            return 2;
        }
    }
    if (Rest.size() < 2) {
        std::cerr << "CorvessaService publish: a version and at least one file are needed\n"
                  << PublishUsage;
        return 2;
    }
    R.Version = Rest[0];
    R.Files.assign(Rest.begin() + 1, Rest.end());
    // Without --home, a non-empty CORVESSA_HOME is used, else the current directory (empty if that
    // cannot be read).
    if (Home.empty()) {
        const char* Env = std::getenv("CORVESSA_HOME");
        std::error_code Ec;
        Home = Env && *Env ? Env : fs::current_path(Ec).string();
    }
    try {
        const std::vector<std::string> Names = PublishRelease(Home, R);
        for (const std::string& N : Names)
            std::cout << "published " << N << "\n";
        std::cout << "published Information.rtf: " << R.Product << " " << R.Version << " in "
                  << Home << "/" << UpdateFolderName << std::endl;
        return 0;
    } catch (const Exception& E) {
        std::cerr << "CorvessaService publish: " << E.Message() << std::endl;
        return 1;
    }
}
