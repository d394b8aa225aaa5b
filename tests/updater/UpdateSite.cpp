/*
 * Runs a python3 http.server child process over a temporary folder and gives tests helpers to fill
 * that folder. The constructor starts the embedded script and reads its standard output until the
 * "port N" line gives the port the server bound. Address, Put, CutShort and PutInformation all
 * rely on that port and on FDir. CutShort only writes a "<name>.cut" file, which the script reads
 * on every request for that name, so a file can be cut at any point after it is put. The
 * destructor kills the process. MakeRtf, ReadFile and WriteFile are free helpers shared with the
 * tests.
 */
#include "UpdateSite.h"

#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// http.server's own handler, except for the files that have a "<name>.cut" beside them
// holding how many bytes to send.
const char* const ServerScript = R"py(
import functools, http.server, os, sys, urllib.parse
folder = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        name = urllib.parse.unquote(self.path.lstrip('/'))
        cut = os.path.join(folder, name + '.cut')
        if '/' in name or not os.path.isfile(cut):
            return super().do_GET()
        with open(os.path.join(folder, name), 'rb') as f:
            body = f.read()
        with open(cut) as f:
            keep = int(f.read())
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body[:keep])
        self.wfile.flush()
        self.close_connection = True
server = http.server.ThreadingHTTPServer(
    ('127.0.0.1', 0), functools.partial(Handler, directory=folder))
print('Serving HTTP on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
)py";

} // namespace

TUpdateSite::TUpdateSite() {
    FServer.setProgram("python3");
    // "-u" keeps the child's output unbuffered so the port line arrives promptly. With "-c", the
    // folder given after the script becomes sys.argv[1], which is the folder the script serves.
    FServer.setArguments({"-u", "-c", ServerScript, FDir.path()});
    FServer.setWorkingDirectory(FDir.path());
    FServer.setProcessChannelMode(QProcess::SeparateChannels);
    FServer.start();
    if (!FServer.waitForStarted(30000)) throw std::runtime_error("python3 http.server not started");
    QByteArray Out;
    const QRegularExpression PortRe("port (\\d+)");
    // Polls up to 600 times with 100 ms waits, about a minute in all. Output is accumulated
    // because the port line may arrive in pieces. The loop stops as soon as a match sets FPort.
    for (int I = 0; I < 600 && FPort == 0; ++I) {
        FServer.waitForReadyRead(100);
        Out += FServer.readAllStandardOutput();
        const auto M = PortRe.match(QString::fromUtf8(Out));
        if (M.hasMatch()) FPort = M.captured(1).toInt();
    }
    // Reaching here with FPort still 0 means no port line arrived. Both output channels go into
    // the message so the failing test shows what python printed.
    if (!FPort)
        throw std::runtime_error("http.server told no port: " + Out.toStdString() +
                                 FServer.readAllStandardError().toStdString());
}

TUpdateSite::~TUpdateSite() {
    // The script loops in serve_forever and has no way to end itself, so it is killed and then
    // reaped.
    FServer.kill();
    FServer.waitForFinished(10000);
}

std::string TUpdateSite::Address() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/";
}

void TUpdateSite::Put(const std::string& Name, const std::string& Content, bool Executable) {
    WriteFile(Folder() + "/" + Name, Content, Executable);
}

// Keep is written as decimal text; the script reads it with int() and sends body[:keep]. A Keep at
// or above the file size therefore sends everything, though still with "Connection: close".
void TUpdateSite::CutShort(const std::string& Name, size_t Keep) {
    WriteFile(Folder() + "/" + Name + ".cut", std::to_string(Keep));
}

void TUpdateSite::PutInformation(const std::vector<std::string>& Lines) {
    Put("Information.rtf", MakeRtf(Lines));
}

// Each line is followed by "\par" and CRLF, and the text is copied unescaped, so callers escape
// braces themselves (as with "\\{braces\\}"). For example, {"a", ""} yields the header, then
// "a\par\r\n\par\r\n", then "}\r\n".
std::string MakeRtf(const std::vector<std::string>& Lines) {
    std::string R = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
                    "{\\colortbl ;\\red0\\green0\\blue255;}\r\n"
                    "{\\*\\generator Msftedit 5.41.21.2510;}\\viewkind4\\uc1\\pard\\f0\\fs20 ";
    for (const std::string& L : Lines)
        R += L + "\\par\r\n";
    return R + "}\r\n";
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because
// streaming an unopened buffer inserts nothing.
std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Truncates any existing file. Executable adds the owner's read, write and execute bits to the
// permissions already set rather than replacing them.
void WriteFile(const std::string& Path, const std::string& Content, bool Executable) {
    std::ofstream(Path, std::ios::binary) << Content;
    if (Executable)
        std::filesystem::permissions(Path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
}
