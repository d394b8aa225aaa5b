// The service's request datagrams: "number blank request". Genuine authorization codes and
// stamp tokens cannot be guessed, so "@CODE@" and "@TOKEN@" in the input stand for fresh
// ones; every other code or token must be refused, and the log line never shows one.
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "service/uServiceResponder.h"
#include "service/uServiceStore.h"

namespace {

bool ReplaceAll(std::string& S, const std::string& From, const std::string& To) {
    bool Any = false;
    for (size_t P = S.find(From); P != std::string::npos; P = S.find(From, P + To.size())) {
        S.replace(P, From.size(), To);
        Any = true;
    }
    return Any;
}

bool StartsWith(const std::string& S, const std::string& Prefix) {
    return S.compare(0, Prefix.size(), Prefix) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static rServiceConfig Config = [] {
        rServiceConfig C;
        C.Folder = FuzzFolder();
        C.StampHost = "stamps.example.org";
        C.TrustedHosts = {"trusted.example.org"};
        C.MaxRecipients = 5;
        return C;
    }();
    static TStampAuthority Authority(Config.Folder);
    static std::unique_ptr<TServiceStore> Store = MakeEmbeddedStore(Config.Folder);
    static TServiceResponder Responder(Config, Authority, *Store);

    std::string Datagram(reinterpret_cast<const char*>(Data), Size);
    const std::string Code = Authority.NewAuthorizationCode();
    const std::string Token = Authority.NewStampToken(Size % 2 == 0 ? TStampAuthority::skPlain
                                                                    : TStampAuthority::skCommercial,
                                                      {"me@home.example"});
    // Both placeholders are replaced, whether or not the first one was there.
    const bool HasCode = ReplaceAll(Datagram, "@CODE@", Code);
    const bool HasToken = ReplaceAll(Datagram, "@TOKEN@", Token);
    const bool Genuine = HasCode || HasToken;

    std::string Reply, Log;
    const bool Answered = Responder.Answer(Datagram, "127.0.0.1", Reply, Log);
    const size_t Blank = Datagram.find(' ');
    // A request number has one to ten digits.
    const bool Numbered = Blank != std::string::npos && Blank > 0 && Blank <= 10 &&
                          Datagram.find_first_not_of("0123456789") == Blank;
    FUZZ_CHECK(Answered == (Numbered && Datagram.size() <= TServiceResponder::MaxDatagram));
    if (!Answered) return 0;
    FUZZ_CHECK(StartsWith(Reply, Datagram.substr(0, Blank + 1)));
    const std::string Request = Datagram.substr(Blank + 1);
    const std::string Text = Reply.substr(Blank + 1);
    if (!Genuine) {
        // Without a genuine code no stamp is issued, and no made-up token is accepted.
        FUZZ_CHECK(!(StartsWith(Request, "STAMP ") && StartsWith(Text, "x")));
        if (StartsWith(Request, "VALIDATE ")) FUZZ_CHECK(Text == "NO");
    }
    if (StartsWith(Request, "AUTHORIZE") || StartsWith(Request, "STAMP ")) {
        // What the service hands out never reaches its log.
        const std::string Issued = Text.substr(0, Text.find(','));
        if (Issued.size() > 8 && StartsWith(Request, "AUTHORIZE"))
            FUZZ_CHECK(Log.find(Issued) == std::string::npos);
        if (StartsWith(Text, "x-CORVESSA: ")) {
            const std::string Stamp = Text.substr(12, Text.find(':', 12) - 12);
            FUZZ_CHECK(Log.find(Stamp) == std::string::npos);
        }
    }
    return 0;
}
