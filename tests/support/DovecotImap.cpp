/*
 * Runs a dovecot IMAP server for one test. The constructor fixes the ports and makes the maildir
 * folders. Start writes the passwd file and config under Root, gives the mail to uid 65534, and
 * runs dovecot, which detaches. It then reads the master's pid from run/master.pid and polls the
 * ports. FPid is 0 while stopped and the master's pid once known, and Start, Stop and Running go
 * by it. The ports are chosen once, so a Start after Stop uses the same ones.
 */
#include "DovecotImap.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned MailUid = 65534; // "nobody": dovecot serves no mail as root
const char* const DovecotBinary = "/usr/sbin/dovecot";
const char* const DoveadmBinary = "/usr/bin/doveadm";

// The kernel assigns a free loopback port to port 0. The socket is closed again, so the number is
// only likely to stay free; 0 when binding fails.
int FreePort() {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    int Port = 0;
    if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
        Port = ntohs(A.sin_port);
    ::close(S);
    return Port;
}

bool Listens(int Port) {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(uint16_t(Port));
    // A successful connect means something accepts on the port; Start takes this as the sign that
    // dovecot is listening.
    const bool Ok = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    ::close(S);
    return Ok;
}

bool Alive(int Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    if (!std::getline(Stat, Line)) return false;
    // In /proc/<pid>/stat the state letter comes after the last ')' and a space, since the command
    // name may itself hold ')'. A missing file or a zombie ('Z') both count as gone.
    const size_t Paren = Line.rfind(')');
    return Paren != std::string::npos && Paren + 2 < Line.size() && Line[Paren + 2] != 'Z';
}

void ChownTree(const std::filesystem::path& Top) {
    // Stops at the first chown that fails; the error_code keeps the iterator from throwing.
    if (::chown(Top.c_str(), MailUid, MailUid) != 0) return;
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Top, Ec))
        if (::chown(E.path().c_str(), MailUid, MailUid) != 0) return;
}

} // namespace

TDovecotImap::TDovecotImap(std::string RootFolder, rOptions O)
    : Options(std::move(O)), Root(std::move(RootFolder)) {
    Port = FreePort();
    // Without a certificate TlsPort stays 0, which Start reads as no second port to wait for.
    if (!Options.CertFile.empty()) TlsPort = FreePort();
    Config = Root + "/dovecot.conf";
    for (const char* Sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(Root + "/mail/" + Options.User + "/" + Sub);
}

TDovecotImap::~TDovecotImap() {
    Stop();
}

void TDovecotImap::WriteConfig() {
    // The run folder is emptied so that a master.pid left by an earlier run cannot be taken as the
    // new master's pid.
    std::filesystem::remove_all(Root + "/run");
    std::filesystem::create_directories(Root + "/run");
    // One passwd-file line: user, plain password, uid and gid 65534, empty gecos, home Root.
    std::ofstream(Root + "/passwd") << Options.User << ":{PLAIN}" << Options.Password << ":"
                                    << MailUid << ":" << MailUid << "::" << Root << "\n";
    const bool Tls = !Options.CertFile.empty();
    std::string Mailboxes;
    // Each pair becomes a mailbox block in the inbox namespace: {"Sent Items", "\\Sent"} yields
    // mailbox "Sent Items" with special_use = \Sent, subscribed automatically.
    for (const auto& [Name, Use] : Options.SpecialUse)
        Mailboxes += "  mailbox \"" + Name + "\" {\n    special_use = " + Use +
                     "\n    auto = subscribe\n  }\n";
    std::ofstream C(Config);
    C << "base_dir = " << Root << "/run\n"
      << "state_dir = " << Root << "/run\n"
      << "log_path = " << Root << "/dovecot.log\n"
      << "listen = " << Options.Listen << "\n"
      << "protocols = imap\n";
    if (Tls)
        C << "ssl = yes\nssl_cert = <" << Options.CertFile << "\nssl_key = <" << Options.KeyFile
          << "\n";
    else
        C << "ssl = no\n";
    C << "disable_plaintext_auth = no\n"
      << "auth_failure_delay = 0\n"
      << "auth_mechanisms = " << Options.Mechanisms << "\n"
      << "mail_location = maildir:" << Root << "/mail/%u\n"
      << "first_valid_uid = 1\n"
      << "default_login_user = dovenull\n"
      << "default_internal_user = dovecot\n"
      << "passdb {\n  driver = passwd-file\n  args = " << Root << "/passwd\n}\n"
      << "userdb {\n  driver = passwd-file\n  args = " << Root << "/passwd\n}\n"
      << "namespace inbox {\n  inbox = yes\n  separator = /\n"
      << Mailboxes << "}\n"
      << "service imap-login {\n  inet_listener imap {\n    port = " << Port << "\n  }\n"
      << "  inet_listener imaps {\n    port = " << TlsPort << "\n"
      << (Tls ? "    ssl = yes\n" : "") << "  }\n}\n"
      << "service anvil {\n  chroot =\n}\n";
    if (!Options.Capability.empty())
        C << "protocol imap {\n  imap_capability = " << Options.Capability << "\n}\n";
}

bool TDovecotImap::Start() {
    Error.clear();
    if (FPid > 0) return true;
    if (::access(DovecotBinary, X_OK) != 0) {
        Error = std::string(DovecotBinary) + " is not installed (package dovecot-imapd)";
        return false;
    }
    if (::geteuid() != 0) {
        Error = "dovecot serves mail as another user: the test must run as root";
        return false;
    }
    WriteConfig();
    // The server's processes run as "nobody" and must reach the mail through these folders.
    for (const std::filesystem::path& D :
         {std::filesystem::path(Root), std::filesystem::path(Root).parent_path()})
        ::chmod(D.c_str(), 0755);
    // The folders the constructor made as root become uid 65534's here.
    ChownTree(Root + "/mail");

    const pid_t Child = ::fork();
    if (Child == 0) {
        ::execl(DovecotBinary, DovecotBinary, "-c", Config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int Status = 0;
    ::waitpid(Child, &Status, 0); // dovecot goes into the background once its config is read
    // A nonzero exit means dovecot rejected its config or could not start; its log says why.
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        Error = "dovecot did not start (exit " + std::to_string(WEXITSTATUS(Status)) +
                "): " + LogText();
        return false;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Deadline) {
        // The pid file appears only once the master runs. A failed read leaves FPid at 0, so the
        // next 20 ms round reads again, for up to 30 s.
        if (FPid == 0) {
            std::ifstream PidFile(Root + "/run/master.pid");
            PidFile >> FPid;
        }
        if (FPid > 0 && Listens(Port) && (TlsPort == 0 || Listens(TlsPort))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Error = "dovecot does not listen on port " + std::to_string(Port) + ": " + LogText();
    // Ends a master whose pid was read but whose ports never opened.
    Stop();
    return false;
}

void TDovecotImap::Stop() {
    if (FPid <= 0) return;
    const int Pid = FPid;
    // FPid is cleared first, so Running turns false and a second Stop returns at once.
    FPid = 0;
    ::kill(Pid, SIGTERM);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The detached master is not this process's child, so waitpid cannot wait on it; Alive polls
    // /proc for up to 15 s before SIGKILL.
    while (Alive(Pid) && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Alive(Pid)) ::kill(Pid, SIGKILL);
}

bool TDovecotImap::Deliver(const std::string& Message) {
    // doveadm save reads the message from its standard input; the config path and user are
    // single-quoted for the shell.
    const std::string Command =
        std::string(DoveadmBinary) + " -c '" + Config + "' save -u '" + Options.User + "' -m INBOX";
    FILE* P = ::popen(Command.c_str(), "w");
    if (!P) return false;
    std::string Lf;
    for (char C : Message)
        if (C != '\r') Lf += C;
    std::fwrite(Lf.data(), 1, Lf.size(), P);
    // pclose returns doveadm's exit status, 0 on success.
    return ::pclose(P) == 0;
}

void TDovecotImap::AddToMaildir(const std::string& Message) {
    std::string Lf;
    for (char C : Message)
        if (C != '\r') Lf += C;
    // Seconds, a per-object counter and the process id keep names apart, e.g. <seconds>.M3P<pid>
    // for this object's third message.
    const std::string Name = std::to_string(::time(nullptr)) + ".M" + std::to_string(++FAdded) +
                             "P" + std::to_string(::getpid()) + ".corvessa";
    const std::string Tmp = Root + "/mail/" + Options.User + "/tmp/" + Name;
    const std::string New = Root + "/mail/" + Options.User + "/new/" + Name;
    // Written under tmp, then moved into new, so the server never sees a half-written file; if
    // chown fails the file stays in tmp.
    std::ofstream(Tmp, std::ios::binary) << Lf;
    if (::chown(Tmp.c_str(), MailUid, MailUid) != 0) return;
    std::filesystem::rename(Tmp, New);
}

std::string TDovecotImap::LogText() const {
    std::ifstream In(Root + "/dovecot.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
