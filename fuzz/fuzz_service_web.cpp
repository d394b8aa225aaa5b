// The validation page of the service over loopback HTTP: the link's query and the posted
// form come from the input (the request line kept well-formed by percent-encoding), and a
// form may carry the numbers the page just showed, so that the whole validation runs. Every
// request must get a complete response.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "service/uServiceStore.h"
#include "service/uServiceWeb.h"

namespace {

std::unique_ptr<TServiceWeb> Web;

std::string Encoded(const std::string& S) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string R;
    for (unsigned char C : S) {
        if (C > 32 && C < 127 && C != '#') {
            R += static_cast<char>(C);
        } else {
            R += '%';
            R += Hex[C >> 4];
            R += Hex[C & 15];
        }
    }
    return R;
}

// The whole response to one request on a connection of its own.
std::string Exchange(const std::string& Request) {
    QTcpSocket Socket;
    Socket.connectToHost("127.0.0.1", static_cast<quint16>(Web->Port()));
    QElapsedTimer Clock;
    Clock.start();
    bool Sent = false;
    std::string Response;
    while (Clock.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!Sent && Socket.state() == QAbstractSocket::ConnectedState) {
            Socket.write(Request.data(), static_cast<qint64>(Request.size()));
            Sent = true;
        }
        Response += Socket.readAll().toStdString();
        const size_t HeadEnd = Response.find("\r\n\r\n");
        if (HeadEnd != std::string::npos) {
            std::string Head = Response.substr(0, HeadEnd);
            for (char& C : Head)
                C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
            const size_t L = Head.find("content-length:");
            if (L != std::string::npos &&
                Response.size() - HeadEnd - 4 >= std::stoul(Head.substr(L + 15)))
                return Response;
        }
        if (Sent && Socket.state() == QAbstractSocket::UnconnectedState) return Response;
    }
    return Response;
}

std::string Numbers(const std::string& Page) {
    const std::string Tag = "<span id=\"numbers\">";
    const size_t P = Page.find(Tag);
    if (P == std::string::npos) return std::string();
    return Page.substr(P + Tag.size(), Page.find('<', P + Tag.size()) - P - Tag.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
    static QCoreApplication App(*Argc, *Argv);
    static rServiceConfig Config;
    Config.Folder = FuzzFolder();
    Config.StampHost = "127.0.0.1";
    static TStampAuthority Authority(Config.Folder);
    static std::unique_ptr<TServiceStore> Store = MakeEmbeddedStore(Config.Folder);
    rServiceWebConfig W;
    W.WebPort = 0;
    W.SmtpPort = 9; // nobody listens: the return postage fails at once
    Web = std::make_unique<TServiceWeb>(Config, W, Authority, *Store);
    Web->Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    FuzzedDataProvider P(Data, Size);
    const std::string Method = P.PickValueInArray({"GET", "POST", "POST", "PUT", "DELETE"});
    std::string Path = TServiceWeb::PagePath;
    if (P.ConsumeIntegralInRange<int>(0, 7) == 0)
        Path = "/" + Encoded(P.ConsumeRandomLengthString(40));
    const std::string Query = Encoded(P.ConsumeRandomLengthString(300));
    const bool Answer = P.ConsumeBool();
    std::string Body = P.ConsumeRemainingBytesAsString();
    const std::string Target = Path + "?" + Query;

    if (Answer && Method == "POST") {
        // The page is shown first; the form then gives back its numbers.
        const std::string Page = Exchange("GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        FUZZ_CHECK(Page.compare(0, 9, "HTTP/1.1 ") == 0);
        Body = "answer=" + Numbers(Page) + Body;
    }
    std::string Request = Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (Method == "POST" || Method == "PUT")
        Request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(Body.size()) + "\r\n\r\n" + Body;
    else
        Request += "\r\n";
    const std::string Response = Exchange(Request);
    FUZZ_CHECK(Response.compare(0, 9, "HTTP/1.1 ") == 0);
    return 0;
}
