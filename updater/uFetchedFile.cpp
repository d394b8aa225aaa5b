/*
 * Stages a downloaded update file in a uniquely named temporary file beside its target and puts it
 * over the target with a single rename. The constructor reserves the name with an exclusive
 * create, the download goes to Path(), MatchesSha256 may check it, and Install syncs it, sets its
 * permissions and renames it. FPending records whether the temporary file still exists under
 * FPath. Discard, the destructor and every failing Install remove it, so Target only changes
 * through a successful rename.
 */
#include "updater/uFetchedFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by every instance in the process, so two fetches of the same target in one run get
// different suffixes; fetch_add keeps that true across threads.
std::atomic<unsigned> TempCounter{0};

// Directory part of Path with its trailing slash, e.g. "/opt/app/run" gives "/opt/app/", or "."
// when there is no slash; used to sync the directory after the rename.
std::string FolderOf(const std::string& Path) {
    const size_t Cut = Path.find_last_of('/');
    return Cut == std::string::npos ? std::string(".") : Path.substr(0, Cut + 1);
}

// ASCII-only lower-casing, so hex digits compare equal whatever case the caller used.
std::string Lower(std::string S) {
    for (char& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

} // namespace

TFetchedFile::TFetchedFile(std::string Target) : FTarget(std::move(Target)) {
    // Another writer may hold a name of the same pattern for the same file; the next number
    // is free then.
    for (int Try = 0; Try < 100; ++Try) {
        // E.g. target "/opt/app/run" in process 4242 with counter 7 gives
        // "/opt/app/run.tmp4242.7".
        FPath = FTarget + ".tmp" + std::to_string(::getpid()) + "." +
                std::to_string(TempCounter.fetch_add(1));
        // O_EXCL makes the create fail with EEXIST instead of reusing a name someone else holds;
        // the descriptor is closed at once because only the name is being reserved.
        const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd >= 0) {
            ::close(Fd);
            FPending = true;
            return;
        }
        // Any error other than a name clash will not go away with another number, so it ends the
        // loop; errno still holds that error for the message below.
        if (errno != EEXIST) break;
    }
    const std::string Reason = std::strerror(errno);
    throw Exception("Cannot create file " + FPath + ": " + Reason);
}

TFetchedFile::~TFetchedFile() {
    Discard();
}

void TFetchedFile::Discard() {
    // FPending is cleared, so a second call unlinks nothing, and after Install the installed file
    // is not removed.
    if (FPending) ::unlink(FPath.c_str());
    FPending = false;
}

bool TFetchedFile::MatchesSha256(const std::string& Sha256) const {
    QFile F(QString::fromStdString(FPath));
    QCryptographicHash Hash(QCryptographicHash::Sha256);
    // An unreadable file counts as a mismatch, not an error.
    if (!F.open(QIODevice::ReadOnly) || !Hash.addData(&F)) return false;
    // toHex yields lower-case digits, so the expected sum is lowered to match.
    return Hash.result().toHex().toStdString() == Lower(Sha256);
}

void TFetchedFile::Install(bool Program) {
    // errno is read before Discard, whose unlink could change it.
    const auto Fail = [this](const std::string& Why) {
        const std::string Reason = std::strerror(errno);
        Discard();
        throw Exception("Cannot install " + FTarget + ": " + Why + " (" + Reason + ")");
    };
    if (!FPending) {
        // Set so that the message carries a reason even though no call failed.
        errno = ENOENT;
        Fail("nothing was fetched for it");
    }
    const int Fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fail("the fetched file is gone");
    // On disk before the rename, or a crash right after it could leave an empty program.
    const bool Synced = ::fsync(Fd) == 0;
    struct stat Fetched {};
    const bool Known = ::fstat(Fd, &Fetched) == 0;
    ::close(Fd);
    if (!Synced || !Known) Fail("the fetched file cannot be forced to disk");

    // Starts from the temporary file's own mode (0666 less the umask); an existing regular
    // Target's mode replaces it.
    mode_t Mode = Fetched.st_mode & 07777;
    struct stat Old {};
    if (::stat(FTarget.c_str(), &Old) == 0 && S_ISREG(Old.st_mode)) Mode = Old.st_mode & 07777;
    if (Program) {
        // The run bit follows the read bits, as "chmod +x" under the user's umask would set it.
        Mode |= S_IXUSR;
        // E.g. 0644 becomes 0755, while 0600 becomes 0700.
        if (Mode & S_IRGRP) Mode |= S_IXGRP;
        if (Mode & S_IROTH) Mode |= S_IXOTH;
    }
    if (::chmod(FPath.c_str(), Mode) != 0) Fail("its permissions cannot be set");
    if (::rename(FPath.c_str(), FTarget.c_str()) != 0) Fail("it cannot be replaced");
    // The temporary name is gone after the rename, so Discard must not unlink it.
    FPending = false;

    // Make the rename itself durable.
    const int DirFd = ::open(FolderOf(FTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is ignored because the file is already in place.
    if (DirFd >= 0) {
        ::fsync(DirFd);
        ::close(DirFd);
    }
}
