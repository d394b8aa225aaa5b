#include "uStampAuthority.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "uErrors.h"

namespace {

constexpr int SecretBytes = 32;
constexpr size_t MacHexChars = 32; // 128 bits of the HMAC
constexpr size_t NonceHexChars = 16;

std::string RandomHex(int Bytes) {
    std::vector<quint32> Words((Bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(Words.data(), static_cast<qsizetype>(Words.size()));
    const QByteArray Raw(reinterpret_cast<const char*>(Words.data()), Bytes);
    return Raw.toHex().toStdString();
}

bool IsHex(const std::string& S) {
    for (char C : S)
        if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
    return !S.empty();
}

// Equal texts of equal length, compared without an early exit so that the time taken does
// not tell how much of a forged code was right.
bool SameText(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    unsigned char Diff = 0;
    for (size_t I = 0; I < A.size(); ++I)
        Diff |= static_cast<unsigned char>(A[I] ^ B[I]);
    return Diff == 0;
}

std::string ReadSecret(const std::string& Path) {
    const int H = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (H < 0) return {};
    char Buffer[256];
    const ssize_t Got = read(H, Buffer, sizeof Buffer);
    close(H);
    std::string S = Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
    while (!S.empty() && (S.back() == '\n' || S.back() == '\r'))
        S.pop_back();
    return S;
}

// Writes a new secret to a temporary file of mode 0600 and moves it into place, so no
// reader ever sees half a secret or a moment of wider access.
void WriteSecret(const std::string& Path, const std::string& Secret) {
    const std::string Temp = Path + ".tmp";
    unlink(Temp.c_str());
    const int H = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (H < 0) throw Exception("Cannot create " + Path + ": " + std::strerror(errno));
    const std::string Text = Secret + "\n";
    const bool Ok =
        write(H, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) && fsync(H) == 0;
    close(H);
    if (!Ok || rename(Temp.c_str(), Path.c_str()) != 0) {
        unlink(Temp.c_str());
        throw Exception("Cannot write " + Path);
    }
}

} // namespace

TStampAuthority::TStampAuthority(const std::string& Folder)
    : FSecretFile(Folder + "/" + SecretFileName) {
    FSecret = ReadSecret(FSecretFile);
    if (FSecret.size() < 2 * SecretBytes || !IsHex(FSecret)) {
        FSecret = RandomHex(SecretBytes);
        WriteSecret(FSecretFile, FSecret);
    }
    // Someone may have loosened it by hand; the key must stay the owner's alone.
    chmod(FSecretFile.c_str(), 0600);
    FMac = std::make_unique<QMessageAuthenticationCode>(
        QCryptographicHash::Blake2b_256, QByteArray::fromHex(QByteArray::fromStdString(FSecret)));
    FNonces = QRandomGenerator64::securelySeeded();
}

std::string TStampAuthority::Nonce() const {
    char Text[NonceHexChars + 1];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(FNonces()));
    return std::string(Text, NonceHexChars);
}

std::string TStampAuthority::Mac(const std::string& Purpose, const std::string& Contents) const {
    FMac->reset();
    FMac->addData(Purpose.data(), static_cast<qsizetype>(Purpose.size()));
    FMac->addData("|", 1);
    FMac->addData(Contents.data(), static_cast<qsizetype>(Contents.size()));
    return FMac->result().toHex().left(static_cast<int>(MacHexChars)).toStdString();
}

std::string TStampAuthority::NewAuthorizationCode() const {
    const std::string N = Nonce();
    return N + Mac("AUTHORIZE", N);
}

bool TStampAuthority::CheckAuthorizationCode(const std::string& Code) const {
    if (Code.size() != NonceHexChars + MacHexChars || !IsHex(Code)) return false;
    return SameText(Code.substr(NonceHexChars), Mac("AUTHORIZE", Code.substr(0, NonceHexChars)));
}

// Token: kind letter ("P" plain, "C" commercial), issue time in seconds (hex), ".",
// nonce, ".", HMAC over everything before it.
std::string TStampAuthority::NewStampToken(bool Commercial) const {
    char Time[32];
    std::snprintf(Time, sizeof Time, "%llx",
                  static_cast<unsigned long long>(QDateTime::currentSecsSinceEpoch()));
    const std::string Body = std::string(Commercial ? "C" : "P") + Time + "." + Nonce();
    return Body + "." + Mac("STAMP", Body);
}

TStampAuthority::TStampKind TStampAuthority::CheckStampToken(const std::string& Token) const {
    const size_t LastDot = Token.rfind('.');
    if (Token.size() < 2 || LastDot == std::string::npos) return skInvalid;
    const std::string Body = Token.substr(0, LastDot);
    const std::string Given = Token.substr(LastDot + 1);
    if (Given.size() != MacHexChars || !IsHex(Given) || !SameText(Given, Mac("STAMP", Body)))
        return skInvalid;
    if (Body[0] == 'P') return skPlain;
    if (Body[0] == 'C') return skCommercial;
    return skInvalid;
}
