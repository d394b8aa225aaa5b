// The relay against a direct connection to the same server, in one run: throughput of a
// 50 MB message, and the time one small exchange takes; and the same message through the
// relay to a TLS provider against a direct TLS client of that provider. The servers and the
// e-mail program are threads with blocking sockets; the relay runs in the main thread's event
// loop as in the client. Direct and relayed runs alternate, and each figure is the median of
// its rounds, so that a busy moment of the machine does not land on one side only.
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mail/uRelay.h"

#include "BenchSockets.h"

namespace {

using bench::Connect;
using bench::Listen;
using bench::NoDelay;
using bench::WriteFull;

constexpr size_t BulkBytes = 50u * 1024 * 1024;
constexpr int Exchanges = 1000;
constexpr size_t ExchangeSize = 64;
constexpr int Rounds = 11;
constexpr int WaitMs = 30000; // a guard against a stuck peer, never part of a figure

using Clock = std::chrono::steady_clock;

bool ReadFull(int Fd, char* Buf, size_t N) {
    while (N > 0) {
        const ssize_t R = ::read(Fd, Buf, N);
        if (R <= 0) return false;
        Buf += R;
        N -= size_t(R);
    }
    return true;
}

// Serves one connection: "B" and the bulk, answered with one byte; "E" and echoes.
void Serve(int Fd) {
    NoDelay(Fd);
    char Mode;
    if (!ReadFull(Fd, &Mode, 1)) return;
    if (Mode == 'B') {
        std::string Buf(256 * 1024, '\0');
        size_t Left = BulkBytes;
        while (Left > 0) {
            const ssize_t R = ::read(Fd, Buf.data(), std::min(Left, Buf.size()));
            if (R <= 0) return;
            Left -= size_t(R);
        }
        WriteFull(Fd, "k", 1);
    } else {
        char Buf[ExchangeSize];
        while (ReadFull(Fd, Buf, ExchangeSize) && WriteFull(Fd, Buf, ExchangeSize)) {
        }
    }
}

// The relay drops what comes before its provider connection is up (and holds it back until
// TLS stands): the clock starts once that has had time to happen.
void SettleConnection() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The e-mail program's small exchanges on one connection; the first (which may wait for the
// provider connection) is not timed. Seconds for all of them.
double RunExchanges(int Port) {
    char Buf[ExchangeSize];
    std::memset(Buf, 'e', sizeof Buf);
    const int Fd = Connect(Port);
    SettleConnection();
    WriteFull(Fd, "E", 1);
    WriteFull(Fd, Buf, ExchangeSize);
    ReadFull(Fd, Buf, ExchangeSize);
    const auto T0 = Clock::now();
    for (int I = 0; I < Exchanges; ++I) {
        WriteFull(Fd, Buf, ExchangeSize);
        ReadFull(Fd, Buf, ExchangeSize);
    }
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    ::close(Fd);
    return Seconds;
}

// The e-mail program sends the bulk on a plain connection and waits for the server's byte.
double RunBulk(int Port, const std::string& Bulk) {
    const int Fd = Connect(Port);
    SettleConnection();
    const auto T0 = Clock::now();
    WriteFull(Fd, "B", 1);
    WriteFull(Fd, Bulk.data(), Bulk.size());
    char K = 0;
    const bool Ok = ReadFull(Fd, &K, 1) && K == 'k';
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    ::close(Fd);
    return Ok ? Seconds : -1;
}

// A TLS provider made for this run: a self-signed certificate for "localhost" that the relay
// trusts through CORVESSA_CA_FILE, and the direct client through the relay's own settings.
struct TTlsProvider {
    QTemporaryDir Dir;
    QSslConfiguration Server;
    int Port = 0;
    std::string Error;

    bool Make() {
        if (!Dir.isValid()) return Fail("no temporary folder");
        const QString Cert = Dir.filePath("cert.pem"), Key = Dir.filePath("key.pem");
        QProcess P;
        P.start("openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost", "-keyout", Key, "-out", Cert});
        if (!P.waitForFinished(WaitMs) || P.exitStatus() != QProcess::NormalExit ||
            P.exitCode() != 0)
            return Fail("openssl could not make the test certificate: " +
                        P.readAllStandardError().toStdString());
        QFile KeyFile(Key);
        const auto Certs = QSslCertificate::fromPath(Cert);
        if (Certs.isEmpty() || !KeyFile.open(QIODevice::ReadOnly))
            return Fail("the test certificate cannot be read");
        const QSslKey PrivateKey(KeyFile.readAll(), QSsl::Ec);
        if (PrivateKey.isNull()) return Fail("the test key cannot be read");
        Server = QSslConfiguration::defaultConfiguration();
        Server.setLocalCertificate(Certs.first());
        Server.setPrivateKey(PrivateKey);
        // Read by the relay's trust settings on their first use, which comes after this.
        qputenv("CORVESSA_CA_FILE", Cert.toLocal8Bit());
        return true;
    }

    bool Fail(const std::string& Why) {
        Error = Why;
        return false;
    }
};

// Serves one TLS connection: "B" and the bulk, answered with one byte.
void ServeTls(int Fd, const QSslConfiguration& Config) {
    QSslSocket S;
    S.setSslConfiguration(Config);
    if (!S.setSocketDescriptor(Fd)) {
        ::close(Fd);
        return;
    }
    S.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    S.startServerEncryption();
    if (!S.waitForEncrypted(WaitMs)) return;
    std::string Buf(256 * 1024, '\0');
    size_t Left = 1 + BulkBytes;
    while (Left > 0) {
        if (S.bytesAvailable() == 0 && !S.waitForReadyRead(WaitMs)) return;
        const qint64 R = S.read(Buf.data(), qint64(std::min(Left, Buf.size())));
        if (R < 0) return;
        Left -= size_t(R);
    }
    S.write("k", 1);
    while (S.bytesToWrite() > 0 && S.waitForBytesWritten(WaitMs)) {
    }
    S.waitForDisconnected(WaitMs);
}

// A direct TLS client of the provider, verified with the relay's trust settings. It writes
// the message in pieces of 128 KB and keeps one piece ahead of the socket: its fastest way
// on loopback, since TLS writes of many megabytes at once stall on their own buffering.
double RunTlsBulk(int Port, const std::string& Bulk) {
    QSslSocket S;
    S.setSslConfiguration(RelayTlsConfiguration());
    S.connectToHostEncrypted("localhost", quint16(Port));
    if (!S.waitForEncrypted(WaitMs)) {
        std::fprintf(stderr, "direct TLS: %s\n", S.errorString().toLocal8Bit().constData());
        return -1;
    }
    S.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    SettleConnection();
    const auto T0 = Clock::now();
    S.write("B", 1);
    constexpr size_t Piece = 128 * 1024;
    for (size_t Off = 0; Off < Bulk.size(); Off += Piece) {
        S.write(Bulk.data() + Off, qint64(std::min(Piece, Bulk.size() - Off)));
        while (S.bytesToWrite() >= qint64(Piece))
            if (!S.waitForBytesWritten(WaitMs)) return -1;
    }
    while (S.bytesToWrite() > 0)
        if (!S.waitForBytesWritten(WaitMs)) return -1;
    while (S.bytesAvailable() == 0)
        if (!S.waitForReadyRead(WaitMs)) return -1;
    char K = 0;
    const bool Ok = S.read(&K, 1) == 1 && K == 'k';
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    S.disconnectFromHost();
    return Ok ? Seconds : -1;
}

// Accepts connections on Fd for ever, each served on its own thread.
void AcceptLoop(int Fd, std::function<void(int)> Serve) {
    std::thread([Fd, Serve] {
        for (;;) {
            const int C = ::accept(Fd, nullptr, nullptr);
            if (C < 0) return;
            std::thread([C, Serve] { Serve(C); }).detach();
        }
    }).detach();
}

// The least a relay can do, as the reference for what ours costs: a thread per direction
// that reads into a buffer of 1 MB and writes it on, with blocking sockets and no event loop
// (on this kind of machine it moved more than a splice(2) loop did). Connects each accepted
// connection to Port.
void BareRelay(int Fd, int Port) {
    AcceptLoop(Fd, [Port](int C) {
        const int S = Connect(Port);
        NoDelay(C);
        auto Pump = [](int From, int To) {
            std::string Buf(1024 * 1024, '\0');
            for (ssize_t R; (R = ::read(From, Buf.data(), Buf.size())) > 0;)
                if (!WriteFull(To, Buf.data(), size_t(R))) break;
            ::shutdown(To, SHUT_WR);
        };
        std::thread Back(Pump, S, C);
        Pump(C, S);
        Back.join();
        ::close(S);
        ::close(C);
    });
}

// Runs one measurement on a thread of its own while the main thread serves the relay's
// events in a blocking event loop, as the client's does: the same way for a direct run and a
// relayed one, and no busy polling that takes a core from the peers.
double Measure(const std::function<double()>& Run) {
    QEventLoop Loop;
    double Seconds = -1;
    std::thread T([&] {
        Seconds = Run();
        QMetaObject::invokeMethod(&Loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    Loop.exec();
    T.join();
    return Seconds;
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

double MBs(double Seconds) {
    return BulkBytes / 1048576.0 / Seconds;
}

// Throughput of direct and relayed runs in alternating rounds: the medians of each, and the
// median of the paired ratios. False when a run did not finish.
struct TPaired {
    double Direct = 0, Relayed = 0, Ratio = 0;
};
bool Alternate(const std::function<double()>& Direct, const std::function<double()>& Relayed,
               TPaired& Out) {
    std::vector<double> D, R, Q;
    for (int I = 0; I < Rounds; ++I) {
        const double A = Measure(Direct), B = Measure(Relayed);
        if (A <= 0 || B <= 0) return false;
        std::printf("  round %d: direct %.1f MB/s, relay %.1f MB/s\n", I + 1, MBs(A), MBs(B));
        D.push_back(MBs(A));
        R.push_back(MBs(B));
        Q.push_back(MBs(B) / MBs(A));
    }
    Out = {Median(D), Median(R), Median(Q)};
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    const std::string Bulk(BulkBytes, 'm');

    int ServerPort = 0;
    AcceptLoop(Listen(ServerPort), [](int C) {
        Serve(C);
        ::close(C);
    });
    TTlsProvider Tls;
    const bool HaveTls = Tls.Make();
    if (HaveTls) {
        const QSslConfiguration Config = Tls.Server;
        AcceptLoop(Listen(Tls.Port), [Config](int C) { ServeTls(C, Config); });
    } else {
        std::fprintf(stderr, "no TLS provider: %s\n", Tls.Error.c_str());
    }

    rSetup S;
    S.OpenAtOnce = true;
    S.RemoteAddress = "127.0.0.1";
    S.RemotePort = ServerPort;
    TBBSocket Plain(S);
    const int PlainPort = Plain.ServerPort();

    const double DirectEx = Measure([&] { return RunExchanges(ServerPort); });
    const double RelayEx = Measure([&] { return RunExchanges(PlainPort); });
    TPaired Bulks;
    bool AllRan = true;
    const bool BulkOk = Alternate([&] { return RunBulk(ServerPort, Bulk); },
                                  [&] { return RunBulk(PlainPort, Bulk); }, Bulks);

    const double DirectMs = DirectEx * 1000 / Exchanges;
    const double RelayMs = RelayEx * 1000 / Exchanges;
    std::printf("direct: %.4f ms per exchange; relay: %.4f ms per exchange\n", DirectMs, RelayMs);
    if (BulkOk) {
        std::printf("plain, medians of %d rounds: direct %.1f MB/s, relay %.1f MB/s\n", Rounds,
                    Bulks.Direct, Bulks.Relayed);
        std::printf("RESULT | relay throughput, 50 MB (MB/s) | %.1f | %.1f | %.2f | >= 0.8\n",
                    Bulks.Relayed, Bulks.Direct, Bulks.Ratio);
    } else {
        std::printf(
            "RESULT | relay throughput, 50 MB: a run did not finish | - | - | - | >= 0.8\n");
        AllRan = false;
    }
    std::printf("RESULT | latency added per exchange (ms) | %.4f | %.4f | - | < 1\n",
                RelayMs - DirectMs, DirectMs);

    // What any relay reaches here: the bare relay against the direct connection, and ours
    // against the bare relay. On two cores a relay is a third busy thread beside the sender
    // and the receiver and its second connection doubles the kernel's work, so the first
    // ratio is the ceiling of the row above.
    {
        int BarePort = 0;
        BareRelay(Listen(BarePort), ServerPort);
        TPaired Bare, Ours;
        if (Alternate([&] { return RunBulk(ServerPort, Bulk); },
                      [&] { return RunBulk(BarePort, Bulk); }, Bare) &&
            Alternate([&] { return RunBulk(BarePort, Bulk); },
                      [&] { return RunBulk(PlainPort, Bulk); }, Ours)) {
            std::printf("RESULT | bare relay thread, 50 MB (MB/s; ref: direct) | %.1f | %.1f | "
                        "%.2f | -\n",
                        Bare.Relayed, Bare.Direct, Bare.Ratio);
            std::printf("RESULT | relay throughput, 50 MB (MB/s; ref: the bare relay thread) | "
                        "%.1f | %.1f | %.2f | >= 0.9\n",
                        Ours.Relayed, Ours.Direct, Ours.Ratio);
        } else {
            std::printf("RESULT | bare relay thread: a run did not finish | - | - | - | -\n");
            AllRan = false;
        }
    }

    // A pair with a hook that leaves every block as it came: the path through Qt's buffers.
    {
        rSetup H = S;
        H.OnClientData = [](std::string&, bool&) {};
        TBBSocket Hooked(H);
        const int HookedPort = Hooked.ServerPort();
        TPaired HookedBulks;
        if (Alternate([&] { return RunBulk(ServerPort, Bulk); },
                      [&] { return RunBulk(HookedPort, Bulk); }, HookedBulks))
            std::printf("RESULT | relay throughput through a hook that changes nothing, 50 MB "
                        "(MB/s) | %.1f | %.1f | %.2f | -\n",
                        HookedBulks.Relayed, HookedBulks.Direct, HookedBulks.Ratio);
        else
            std::printf("RESULT | relay throughput through a hook: a run did not finish | - | - "
                        "| - | -\n");
    }

    if (HaveTls) {
        rSetup T;
        T.OpenAtOnce = true;
        T.RemoteHost = "localhost"; // the name the certificate carries
        T.RemotePort = Tls.Port;
        T.Security = secTLS;
        TBBSocket Secured(T);
        const int SecuredPort = Secured.ServerPort();
        TPaired TlsBulks;
        if (Alternate([&] { return RunTlsBulk(Tls.Port, Bulk); },
                      [&] { return RunBulk(SecuredPort, Bulk); }, TlsBulks)) {
            std::printf("TLS, medians of %d rounds: direct %.1f MB/s, relay %.1f MB/s\n", Rounds,
                        TlsBulks.Direct, TlsBulks.Relayed);
            std::printf("RESULT | relay throughput to a TLS provider, 50 MB (MB/s) | %.1f | %.1f | "
                        "%.2f | >= 0.7\n",
                        TlsBulks.Relayed, TlsBulks.Direct, TlsBulks.Ratio);
        } else {
            std::printf("RESULT | relay throughput to a TLS provider: a run did not finish | - | - "
                        "| - | >= 0.7\n");
            AllRan = false;
        }
    } else {
        std::printf("RESULT | relay throughput to a TLS provider: no provider (%s) | - | - | - | "
                    ">= 0.7\n",
                    Tls.Error.c_str());
        AllRan = false;
    }
    std::fflush(stdout);
    ::_exit(AllRan ? 0 : 1); // the server threads block in accept and read
}
