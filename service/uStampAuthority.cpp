#include "service/uStampAuthority.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/uErrors.h"

namespace {

constexpr int SecretBytes = 32;
constexpr size_t MacHexChars = 32; // 128 bits of the HMAC
constexpr size_t NonceHexChars = 16;
constexpr size_t KnownCodesMax = 4096;

// BLAKE2b with a 32-byte digest, as the HMAC uses it (block of 128 bytes).
constexpr size_t BlockBytes = 128;
constexpr size_t DigestBytes = 32;
using THash = std::array<uint64_t, 8>;

constexpr THash Blake2bIv = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t Sigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                   {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                   {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                   {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                   {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                   {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                   {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                   {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                   {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                   {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                   {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t Rotr(uint64_t X, int N) {
    return (X >> N) | (X << (64 - N));
}

inline uint64_t Load64(const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, sizeof V);
    if constexpr (std::endian::native == std::endian::big) V = __builtin_bswap64(V);
    return V;
}

#define CORVESSA_G(A, B, C, D, X, Y)                                                               \
    do {                                                                                           \
        (A) = (A) + (B) + (X);                                                                     \
        (D) = Rotr((D) ^ (A), 32);                                                                 \
        (C) = (C) + (D);                                                                           \
        (B) = Rotr((B) ^ (C), 24);                                                                 \
        (A) = (A) + (B) + (Y);                                                                     \
        (D) = Rotr((D) ^ (A), 16);                                                                 \
        (C) = (C) + (D);                                                                           \
        (B) = Rotr((B) ^ (C), 63);                                                                 \
    } while (0)

// The working words as sixteen named values and each round's message order fixed at compile
// time: the compiler keeps the words in registers and needs no table at run time.
struct rWork {
    uint64_t V0, V1, V2, V3, V4, V5, V6, V7, V8, V9, V10, V11, V12, V13, V14, V15;
};

template <size_t R> [[gnu::always_inline]] inline void Round(rWork& W, const uint64_t* M) {
    constexpr const uint8_t* S = Sigma[R];
    CORVESSA_G(W.V0, W.V4, W.V8, W.V12, M[S[0]], M[S[1]]);
    CORVESSA_G(W.V1, W.V5, W.V9, W.V13, M[S[2]], M[S[3]]);
    CORVESSA_G(W.V2, W.V6, W.V10, W.V14, M[S[4]], M[S[5]]);
    CORVESSA_G(W.V3, W.V7, W.V11, W.V15, M[S[6]], M[S[7]]);
    CORVESSA_G(W.V0, W.V5, W.V10, W.V15, M[S[8]], M[S[9]]);
    CORVESSA_G(W.V1, W.V6, W.V11, W.V12, M[S[10]], M[S[11]]);
    CORVESSA_G(W.V2, W.V7, W.V8, W.V13, M[S[12]], M[S[13]]);
    CORVESSA_G(W.V3, W.V4, W.V9, W.V14, M[S[14]], M[S[15]]);
}
#undef CORVESSA_G

template <size_t... R> inline void Rounds(rWork& W, const uint64_t* M, std::index_sequence<R...>) {
    (Round<R>(W, M), ...);
}

// One compression of a 128-byte block; Counter is the number of bytes hashed so far,
// this block included.
void Compress(THash& H, const uint8_t* Block, uint64_t Counter, bool Last) {
    uint64_t M[16];
    for (size_t I = 0; I < 16; ++I)
        M[I] = Load64(Block + 8 * I);
    const THash& Iv = Blake2bIv;
    rWork W{H[0],
            H[1],
            H[2],
            H[3],
            H[4],
            H[5],
            H[6],
            H[7],
            Iv[0],
            Iv[1],
            Iv[2],
            Iv[3],
            Iv[4] ^ Counter,
            Iv[5],
            Last ? ~Iv[6] : Iv[6],
            Iv[7]};
    Rounds(W, M, std::make_index_sequence<12>());
    H[0] ^= W.V0 ^ W.V8;
    H[1] ^= W.V1 ^ W.V9;
    H[2] ^= W.V2 ^ W.V10;
    H[3] ^= W.V3 ^ W.V11;
    H[4] ^= W.V4 ^ W.V12;
    H[5] ^= W.V5 ^ W.V13;
    H[6] ^= W.V6 ^ W.V14;
    H[7] ^= W.V7 ^ W.V15;
}

// The state after the first block, the key padded to a block and XORed with Pad (the
// HMAC's inner or outer pad); always followed by at least one more block.
THash KeyedState(const QByteArray& Key, uint8_t Pad) {
    THash H = Blake2bIv;
    H[0] ^= 0x01010000ULL ^ DigestBytes; // digest length, no BLAKE2 key, fan-out and depth 1
    uint8_t Block[BlockBytes];
    for (size_t I = 0; I < BlockBytes; ++I)
        Block[I] = static_cast<uint8_t>((I < static_cast<size_t>(Key.size())
                                             ? static_cast<uint8_t>(Key[static_cast<qsizetype>(I)])
                                             : 0) ^
                                        Pad);
    Compress(H, Block, BlockBytes, false);
    return H;
}

// Continues a keyed state with Parts (at least one byte in all) as the last of the input
// and writes the 32-byte digest.
void FinishHash(THash H, std::initializer_list<std::string_view> Parts, uint8_t* Digest) {
    uint8_t Block[BlockBytes];
    size_t Fill = 0;
    uint64_t Counter = BlockBytes;
    for (std::string_view Part : Parts) {
        while (!Part.empty()) {
            if (Fill == BlockBytes) { // more follows, so this block is not the last
                Compress(H, Block, Counter, false);
                Fill = 0;
            }
            const size_t Take = std::min(BlockBytes - Fill, Part.size());
            std::memcpy(Block + Fill, Part.data(), Take);
            Fill += Take;
            Counter += Take;
            Part.remove_prefix(Take);
        }
    }
    std::memset(Block + Fill, 0, BlockBytes - Fill);
    Compress(H, Block, Counter, true);
    for (size_t I = 0; I < DigestBytes; ++I)
        Digest[I] = static_cast<uint8_t>(H[I / 8] >> (8 * (I % 8)));
}

std::string RandomHex(int Bytes) {
    std::vector<quint32> Words((Bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(Words.data(), static_cast<qsizetype>(Words.size()));
    const QByteArray Raw(reinterpret_cast<const char*>(Words.data()), Bytes);
    return Raw.toHex().toStdString();
}

// V in lower-case hex, at least MinDigits digits with leading zeros; returns the count.
size_t WriteHex(uint64_t V, size_t MinDigits, char* Out) {
    static constexpr char Digits[] = "0123456789abcdef";
    size_t Count = 1;
    while (Count < 16 && (V >> (4 * Count)) != 0)
        ++Count;
    Count = std::max(Count, MinDigits);
    for (size_t I = 0; I < Count; ++I)
        Out[Count - 1 - I] = Digits[(V >> (4 * I)) & 15];
    return Count;
}

bool IsHex(std::string_view S) {
    for (char C : S)
        if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
    return !S.empty();
}

// Equal texts of equal length, compared without an early exit so that the time taken does
// not tell how much of a forged code was right.
bool SameText(std::string_view A, std::string_view B) {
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

TStampAuthority::TStampAuthority(const std::string& Folder, bool Create)
    : FSecretFile(Folder + "/" + SecretFileName) {
    FSecret = ReadSecret(FSecretFile);
    if (FSecret.size() < 2 * SecretBytes || !IsHex(FSecret)) {
        if (!Create) throw Exception("No stamp secret in " + FSecretFile);
        FSecret = RandomHex(SecretBytes);
        WriteSecret(FSecretFile, FSecret);
    }
    // Someone may have loosened it by hand; the key must stay the owner's alone.
    chmod(FSecretFile.c_str(), 0600);
    // A key longer than a block would be hashed first; the secret is far shorter.
    FMaster = KeyFrom(
        QByteArray::fromHex(QByteArray::fromStdString(FSecret)).left(BlockBytes).toStdString());
    FCurrent = FMaster;
    FNonces = QRandomGenerator64::securelySeeded();
    FClock = [] { return static_cast<std::int64_t>(QDateTime::currentSecsSinceEpoch()); };
}

TStampAuthority::rKey TStampAuthority::KeyFrom(const std::string& RawKey) {
    const QByteArray Key = QByteArray::fromStdString(RawKey);
    rKey K;
    K.Inner = KeyedState(Key, 0x36);
    K.Outer = KeyedState(Key, 0x5c);
    return K;
}

// Generation 0 is the master secret itself, so codes and stamps made before generations
// existed stay valid; each later key is the full HMAC of the master over its number.
TStampAuthority::rKey TStampAuthority::DeriveKey(std::int64_t Generation) const {
    if (Generation <= 0) return FMaster;
    uint8_t Inner[DigestBytes], Outer[DigestBytes];
    const std::string Label = std::to_string(Generation);
    FinishHash(FMaster.Inner, {"GENERATION", "|", Label}, Inner);
    FinishHash(FMaster.Outer, {std::string_view(reinterpret_cast<const char*>(Inner), DigestBytes)},
               Outer);
    return KeyFrom(std::string(reinterpret_cast<const char*>(Outer), DigestBytes));
}

void TStampAuthority::SetValidity(std::int64_t PeriodSeconds, std::int64_t GraceSeconds) {
    FPeriod = PeriodSeconds;
    FGrace = GraceSeconds;
}

void TStampAuthority::SetGeneration(std::int64_t Generation) {
    if (Generation < 0) Generation = 0;
    if (Generation == FGeneration && (Generation == 0 || FHavePrevious)) return;
    FGeneration = Generation;
    FCurrent = DeriveKey(Generation);
    FHavePrevious = Generation > 0;
    if (FHavePrevious) FPrevious = DeriveKey(Generation - 1);
    FKnownCodes.clear();
}

void TStampAuthority::Nonce(char* Out) const {
    WriteHex(FNonces(), NonceHexChars, Out);
}

void TStampAuthority::MacInto(const rKey& Key, std::string_view Purpose, std::string_view Contents,
                              char* Out) const {
    uint8_t Inner[DigestBytes], Outer[DigestBytes];
    FinishHash(Key.Inner, {Purpose, "|", Contents}, Inner);
    FinishHash(Key.Outer, {std::string_view(reinterpret_cast<const char*>(Inner), DigestBytes)},
               Outer);
    static constexpr char Digits[] = "0123456789abcdef";
    for (size_t I = 0; I < MacHexChars / 2; ++I) {
        Out[2 * I] = Digits[Outer[I] >> 4];
        Out[2 * I + 1] = Digits[Outer[I] & 15];
    }
}

std::string TStampAuthority::Mac(std::string_view Purpose, std::string_view Contents) const {
    std::string Out(MacHexChars, '\0');
    MacInto(FCurrent, Purpose, Contents, Out.data());
    return Out;
}

const TStampAuthority::rKey* TStampAuthority::KeyOf(std::string_view Purpose, std::string_view Body,
                                                    std::string_view Given) const {
    char Expected[MacHexChars];
    MacInto(FCurrent, Purpose, Body, Expected);
    if (SameText(Given, std::string_view(Expected, MacHexChars))) return &FCurrent;
    if (!FHavePrevious) return nullptr;
    MacInto(FPrevious, Purpose, Body, Expected);
    if (SameText(Given, std::string_view(Expected, MacHexChars))) return &FPrevious;
    return nullptr;
}

bool TStampAuthority::InPeriod(std::int64_t Issued, std::int64_t Period) const {
    const std::int64_t Now = FClock();
    return Issued <= Now + FGrace && Now <= Issued + Period + FGrace;
}

namespace {

// Reads a hex number of at most 15 digits; -1 when it is none.
std::int64_t HexValue(std::string_view S) {
    if (S.empty() || S.size() > 15 || !IsHex(S)) return -1;
    std::int64_t V = 0;
    for (char C : S)
        V = (V << 4) | (C <= '9' ? C - '0' : C - 'a' + 10);
    return V;
}

constexpr size_t TimeHexChars = 8; // seconds since 1970, good until 2106

} // namespace

// Code: issue time (8 hex digits), nonce (16), HMAC over both (32).
std::string TStampAuthority::NewAuthorizationCode() const {
    std::string Code(TimeHexChars + NonceHexChars + MacHexChars, '0');
    char Time[16];
    const size_t TimeChars = WriteHex(static_cast<uint64_t>(FClock()), TimeHexChars, Time);
    std::memcpy(Code.data() + TimeHexChars - std::min(TimeChars, TimeHexChars),
                Time + (TimeChars > TimeHexChars ? TimeChars - TimeHexChars : 0),
                std::min(TimeChars, TimeHexChars));
    Nonce(Code.data() + TimeHexChars);
    MacInto(FCurrent, "AUTHORIZE", std::string_view(Code).substr(0, TimeHexChars + NonceHexChars),
            Code.data() + TimeHexChars + NonceHexChars);
    return Code;
}

bool TStampAuthority::CheckAuthorizationCode(std::string_view Code) const {
    constexpr size_t BodyChars = TimeHexChars + NonceHexChars;
    if (Code.size() != BodyChars + MacHexChars || !IsHex(Code)) return false;
    if (!InPeriod(HexValue(Code.substr(0, TimeHexChars)), CodeSeconds)) return false;
    const std::string_view Body = Code.substr(0, BodyChars);
    const std::string_view Given = Code.substr(BodyChars);
    uint64_t Key = 0;
    for (char C : Code.substr(TimeHexChars, NonceHexChars))
        Key = (Key << 4) | static_cast<uint64_t>(C <= '9' ? C - '0' : C - 'a' + 10);
    if (const auto Known = FKnownCodes.find(Key); Known != FKnownCodes.end())
        return SameText(Given, std::string_view(Known->second.data(), MacHexChars));
    if (!KeyOf("AUTHORIZE", Body, Given)) return false;
    if (FKnownCodes.size() >= KnownCodesMax) FKnownCodes.clear();
    std::array<char, MacChars> Proved;
    std::memcpy(Proved.data(), Given.data(), MacHexChars);
    FKnownCodes.emplace(Key, Proved);
    return true;
}

// The recipients of a stamp as a keyed Bloom filter: one hex digit K, then the bits. Each
// recipient sets K bits chosen by an HMAC of the nonce and its address, so only the
// service can tell which addresses a filter holds, and the filter's size stays bounded
// however many recipients a stamp has (at most 512 bits: a validation request fits a
// datagram). For one recipient a stranger's address passes with a chance of about 1 in
// 25 million; for 50 recipients about 1 in 140.
std::string TStampAuthority::Filter(const rKey& Key, std::string_view Nonce,
                                    const std::vector<std::string>& Recipients) const {
    const size_t N = std::max<size_t>(1, Recipients.size());
    const size_t Bits = std::min<size_t>(512, std::max<size_t>(64, (24 * N + 31) / 32 * 32));
    // The quotient is positive, so adding a half and truncating rounds it; the number of hashes
    // is part of what every validator recomputes and stays exactly this expression.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const auto Rounded = static_cast<size_t>(0.693 * double(Bits) / double(N) + 0.5);
    const size_t K = std::clamp<size_t>(Rounded, 1, 8);
    std::vector<uint8_t> Set(Bits / 8, 0);
    char Digest[MacHexChars];
    for (const std::string& A : Recipients) {
        MacInto(Key, "RCPT", std::string(Nonce) + "|" + A, Digest);
        for (size_t I = 0; I < K; ++I) {
            const size_t Pos =
                static_cast<size_t>(HexValue(std::string_view(Digest + 4 * I, 4))) % Bits;
            Set[Pos / 8] |= static_cast<uint8_t>(1u << (Pos % 8));
        }
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Out(1, Digits[K]);
    for (uint8_t B : Set) {
        Out += Digits[B >> 4];
        Out += Digits[B & 15];
    }
    return Out;
}

bool TStampAuthority::InFilter(const rKey& Key, std::string_view Nonce, std::string_view Filter,
                               std::string_view Account) const {
    if (Filter.size() < 9 || (Filter.size() - 1) % 8 != 0 || Account.empty()) return false;
    const std::int64_t K = HexValue(Filter.substr(0, 1));
    const size_t Bits = (Filter.size() - 1) * 4;
    if (K < 1 || K > 8) return false;
    char Digest[MacHexChars];
    MacInto(Key, "RCPT", std::string(Nonce) + "|" + std::string(Account), Digest);
    for (std::int64_t I = 0; I < K; ++I) {
        const size_t Pos =
            static_cast<size_t>(HexValue(std::string_view(Digest + 4 * I, 4))) % Bits;
        const std::int64_t Byte = HexValue(Filter.substr(1 + 2 * (Pos / 8), 2));
        if (Byte < 0 || !(Byte & (1 << (Pos % 8)))) return false;
    }
    return true;
}

// Token: kind letter ("P" plain, "C" commercial, "R" return postage), issue time (hex),
// ".", nonce, ".", recipient filter, ".", HMAC over everything before it.
std::string TStampAuthority::NewStampToken(TStampKind Kind,
                                           const std::vector<std::string>& Recipients) const {
    char Time[16];
    const size_t TimeChars = WriteHex(static_cast<uint64_t>(FClock()), 1, Time);
    char NonceText[NonceHexChars];
    Nonce(NonceText);
    const std::string_view N(NonceText, NonceHexChars);
    std::string Token(1, Kind == skCommercial ? 'C' : Kind == skReturnPostage ? 'R' : 'P');
    Token.append(Time, TimeChars);
    Token += '.';
    Token.append(N);
    Token += '.';
    Token += Filter(FCurrent, N, Recipients);
    const size_t BodySize = Token.size();
    Token += '.';
    Token.resize(BodySize + 1 + MacHexChars);
    MacInto(FCurrent, "STAMP", std::string_view(Token).substr(0, BodySize),
            Token.data() + BodySize + 1);
    return Token;
}

TStampAuthority::TStampKind TStampAuthority::CheckStampToken(std::string_view Token,
                                                             std::string_view Account,
                                                             std::string* NonceOut) const {
    const size_t LastDot = Token.rfind('.');
    if (Token.size() < 2 || LastDot == std::string::npos) return skInvalid;
    const std::string_view Body = Token.substr(0, LastDot);
    const std::string_view Given = Token.substr(LastDot + 1);
    if (Given.size() != MacHexChars || !IsHex(Given)) return skInvalid;
    // Kind and time, nonce, filter.
    const size_t Dot1 = Body.find('.');
    const size_t Dot2 = Dot1 == std::string_view::npos ? Dot1 : Body.find('.', Dot1 + 1);
    if (Dot2 == std::string_view::npos || Body.find('.', Dot2 + 1) != std::string_view::npos)
        return skInvalid;
    const char KindLetter = Body[0];
    const std::int64_t Issued = HexValue(Body.substr(1, Dot1 - 1));
    const std::string_view N = Body.substr(Dot1 + 1, Dot2 - Dot1 - 1);
    const std::string_view F = Body.substr(Dot2 + 1);
    if (Issued < 0 || N.size() != NonceHexChars) return skInvalid;
    const rKey* Key = KeyOf("STAMP", Body, Given);
    if (!Key || !InPeriod(Issued, FPeriod) || !InFilter(*Key, N, F, Account)) return skInvalid;
    if (NonceOut) NonceOut->assign(N);
    switch (KindLetter) {
    case 'P':
        return skPlain;
    case 'C':
        return skCommercial;
    case 'R':
        return skReturnPostage;
    default:
        return skInvalid;
    }
}
