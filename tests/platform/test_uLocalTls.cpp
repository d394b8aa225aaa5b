// The client's own CA and local server certificate: made once, checked by openssl and by a
// real TLS handshake (openssl s_server with the certificate, curl verifying against the CA),
// renewed before expiry without touching the CA the person trusts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <QProcess>
#include <QTcpServer>

#include "QtTestSupport.h"
#include "TestFolder.h"
#include "platform/uLocalTls.h"

namespace {

int FileMode(const std::string& Path) {
    struct stat St {};
    return ::stat(Path.c_str(), &St) == 0 ? int(St.st_mode & 0777) : -1;
}

// Exit code and output of a program run to its end.
std::pair<int, std::string> RunTool(const QString& Program, const QStringList& Args) {
    QProcess P;
    P.setProcessChannelMode(QProcess::MergedChannels);
    P.start(Program, Args);
    P.waitForFinished(60000);
    return {P.exitCode(), P.readAll().toStdString()};
}

X509* Load(const std::string& Path) {
    std::FILE* F = std::fopen(Path.c_str(), "rb");
    if (!F) return nullptr;
    X509* C = PEM_read_X509(F, nullptr, nullptr, nullptr);
    std::fclose(F);
    return C;
}

} // namespace

TEST(LocalTls, MadeOnceForLocalNamesWithPrivateKeys) {
    TTestFolder Folder("localtls");
    const rLocalTls R = EnsureLocalTls(Folder.Path);
    EXPECT_TRUE(R.NewCa);
    EXPECT_TRUE(R.NewServer);
    EXPECT_EQ(FileMode(R.ServerKeyFile), 0600);
    EXPECT_EQ(FileMode(Folder.File("LocalCA.key")), 0600);
    const auto [Code, Out] = RunTool("openssl", {"verify", "-purpose", "sslserver", "-CAfile",
                                                 QString::fromStdString(R.CaCertFile),
                                                 QString::fromStdString(R.ServerCertFile)});
    EXPECT_EQ(Code, 0) << Out;
    X509* C = Load(R.ServerCertFile);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(X509_check_host(C, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(C, "127.0.0.1", 0), 1);
    EXPECT_NE(X509_check_host(C, "mail.example.com", 0, 0, nullptr), 1);
    X509_free(C);

    const std::string Ca = Folder.Read("LocalCA.pem"), Server = Folder.Read("LocalServer.pem");
    const rLocalTls Again = EnsureLocalTls(Folder.Path);
    EXPECT_FALSE(Again.NewCa);
    EXPECT_FALSE(Again.NewServer);
    EXPECT_EQ(Folder.Read("LocalCA.pem"), Ca);
    EXPECT_EQ(Folder.Read("LocalServer.pem"), Server);
}

TEST(LocalTls, ServerCertificateRenewedBeforeExpiryUnderTheSameCa) {
    TTestFolder Folder("localtls");
    EnsureLocalTls(Folder.Path);
    const std::string Ca = Folder.Read("LocalCA.pem"), Server = Folder.Read("LocalServer.pem");
    // Asked to keep 400 days in hand, the year-long server certificate is due, the CA not.
    const rLocalTls R = EnsureLocalTls(Folder.Path, 400);
    EXPECT_FALSE(R.NewCa);
    EXPECT_TRUE(R.NewServer);
    EXPECT_EQ(Folder.Read("LocalCA.pem"), Ca);
    EXPECT_NE(Folder.Read("LocalServer.pem"), Server);
    EXPECT_EQ(RunTool("openssl", {"verify", "-CAfile", QString::fromStdString(R.CaCertFile),
                                  QString::fromStdString(R.ServerCertFile)})
                  .first,
              0);
    // A CA near its end is made again, and the server certificate with it.
    const rLocalTls Late = EnsureLocalTls(Folder.Path, 4000);
    EXPECT_TRUE(Late.NewCa);
    EXPECT_TRUE(Late.NewServer);
    EXPECT_NE(Folder.Read("LocalCA.pem"), Ca);
}

TEST(LocalTls, AServerKeyThatDoesNotMatchIsReplaced) {
    TTestFolder Folder("localtls");
    EnsureLocalTls(Folder.Path);
    Folder.Write("LocalServer.key", Folder.Read("LocalCA.key"));
    const rLocalTls R = EnsureLocalTls(Folder.Path);
    EXPECT_FALSE(R.NewCa);
    EXPECT_TRUE(R.NewServer);
    EXPECT_EQ(FileMode(R.ServerKeyFile), 0600);
    EXPECT_NE(Folder.Read("LocalServer.key"), Folder.Read("LocalCA.key"));
}

TEST(LocalTls, ARealClientVerifiesTheLocalCertificate) {
    TestApplication();
    TTestFolder Folder("localtls");
    const rLocalTls R = EnsureLocalTls(Folder.Path);
    QTcpServer Probe;
    ASSERT_TRUE(Probe.listen(QHostAddress::LocalHost, 0));
    const QString Port = QString::number(Probe.serverPort());
    Probe.close();
    QProcess Server;
    Server.start("openssl", {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + Port, "-cert",
                             QString::fromStdString(R.ServerCertFile), "-key",
                             QString::fromStdString(R.ServerKeyFile)});
    ASSERT_TRUE(Server.waitForStarted());
    for (const QString Host : {"localhost", "127.0.0.1"}) {
        std::pair<int, std::string> Got;
        // The server may need a moment before it listens.
        WaitUntil([&] {
            Got = RunTool("curl", {"-sS", "-o", "/dev/null", "--cacert",
                                   QString::fromStdString(R.CaCertFile),
                                   "https://" + Host + ":" + Port + "/"});
            return Got.first != 7;
        });
        EXPECT_EQ(Got.first, 0) << Host.toStdString() << ": " << Got.second;
    }
    // Without the CA the same certificate is refused.
    EXPECT_EQ(RunTool("curl", {"-sS", "-o", "/dev/null", "https://localhost:" + Port + "/"}).first,
              60);
    Server.kill();
    Server.waitForFinished();
}
