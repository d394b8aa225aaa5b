// The CorvessaService program itself: real process, real datagrams, real signals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestFolder.h"
#include "UdpServiceProcess.h"

namespace fs = std::filesystem;

namespace {

// Sends one raw datagram to the port and returns the answer, or "" after TimeOutMs.
std::string Exchange(int Port, const std::string& Datagram, int TimeOutMs = 5000) {
    // Unlike AskUdp, this adds no request number and keeps the reply whole, number included.
    const int H = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    if (connect(H, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0 ||
        send(H, Datagram.data(), Datagram.size(), 0) != static_cast<ssize_t>(Datagram.size())) {
        close(H);
        throw std::runtime_error("the datagram could not be sent");
    }
    std::string Reply;
    pollfd P{H, POLLIN, 0};
    if (poll(&P, 1, TimeOutMs) > 0) {
        char Buffer[2048];
        const ssize_t Got = recv(H, Buffer, sizeof Buffer, 0);
        // An empty datagram reply would also give "", the same as no reply.
        if (Got > 0) Reply.assign(Buffer, static_cast<size_t>(Got));
    }
    close(H);
    return Reply;
}

} // namespace

TEST(CorvessaService, AnswersOnEveryPortAndSurvivesBadDatagrams) {
    const std::string Folder = MakeTempFolder("service");
    UdpServiceProcess Service(Folder);
    const int Ports[] = {Service.AuthPort(), Service.ForewardPort(), Service.VerifyPort(),
                         Service.TrustPort()};
    for (int Port : Ports) {
        // Each of the four ports must echo the request's own number back with OK.
        EXPECT_EQ(Exchange(Port, "17 PORTTEST"), "17 OK") << Port;
        EXPECT_EQ(Exchange(Port, "18 127.0.0.1"), "18 OK") << Port;
    }
    // Garbage gets no answer (a short wait suffices: a reply would come at once) ...
    for (const std::string& Bad : {std::string(), std::string("PORTTEST"),
                                   std::string("\x00\x01\x02", 3), std::string(4000, 'z')})
        EXPECT_EQ(Exchange(Service.AuthPort(), Bad, 300), "");
    // ... and the service goes on serving.
    EXPECT_EQ(Exchange(Service.AuthPort(), "19 PORTTEST"), "19 OK");
    const std::string Auth = Exchange(Service.AuthPort(), "20 AUTHORIZE");
    EXPECT_EQ(Auth.rfind("20 ", 0), 0u);
    EXPECT_NE(Auth.find(",0 127.0.0.1"), std::string::npos) << Auth;

    // Stopping after all this must still end with exit code 0.
    EXPECT_EQ(Service.Stop(), 0);
    fs::remove_all(Folder);
}

TEST(CorvessaService, EndsCleanlyOnSigintAndReportsABusyPort) {
    const std::string Folder = MakeTempFolder("service");
    UdpServiceProcess First(Folder);
    // A second service on a port already taken must fail, naming the port.
    const pid_t Pid = fork();
    if (Pid == 0) {
        const std::string Port = std::to_string(First.AuthPort());
        const std::string Bin = UdpServiceProcess::ServiceBinary();
        execl(Bin.c_str(), Bin.c_str(), "--home", Folder.c_str(), "--auth-port", Port.c_str(),
              "--stamp-port", "0", "--verify-port", "0", "--trust-port", "0",
              static_cast<char*>(nullptr));
        // A failed exec exits with 127, which the check for code 1 tells apart from the service's
        // own refusal.
        _exit(127);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 1);

    // First still answers after the failed start beside it.
    EXPECT_EQ(Exchange(First.AuthPort(), "1 PORTTEST"), "1 OK");
    // SIGINT must also lead to exit code 0.
    EXPECT_EQ(First.Stop(SIGINT), 0);
    fs::remove_all(Folder);
}
