// The numbered UDP transport against scripted loopback peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "UdpPeer.h"
#include "protocol/uPlainUDPSocket.h"

namespace {

using Replies = std::vector<UdpPeer::Reply>;

// Answers every request with its own number and "OK".
Replies AnswerOK(const std::string& D) {
    return {UdpPeer::NumberOf(D) + " OK"};
}

// Gives the number one below, e.g. "1" gives "0", to script replies carrying a stale number.
std::string Previous(const std::string& Number) {
    return std::to_string(std::stoi(Number) - 1);
}

// Script turns the request's number into the datagrams the peer sends back; Expected is the text
// Request should leave in its reply.
struct rReplyCase {
    const char* Name;
    std::function<Replies(const std::string& Number)> Script;
    const char* Expected; // nullptr: ENoResponse
};

// Opens a fresh socket aimed at the peer, makes one request and closes it again, returning the
// reply with its number already stripped by Request.
std::string Exchange(UdpPeer& Peer, int TimeOutMs, const std::string& Request = "PORTTEST") {
    TPlainUDPSocket S(Peer.Port());
    S.SetRemote("127.0.0.1", Peer.Port());
    EXPECT_TRUE(S.OpenSocket());
    std::string Reply;
    S.Request(Request, TimeOutMs, Reply);
    S.CloseSocket();
    return Reply;
}

} // namespace

TEST(PlainUDPSocket, NumbersRequestsAndKeepsCountingAcrossReopen) {
    UdpPeer Peer(AnswerOK);
    TPlainUDPSocket S(Peer.Port());
    S.SetRemote("127.0.0.1", Peer.Port());
    std::string Reply;
    ASSERT_TRUE(S.OpenSocket());
    S.Request("PORTTEST", 5000, Reply);
    EXPECT_EQ(Reply, "OK");
    S.Request("AUTHORIZE", 5000, Reply);
    S.CloseSocket();
    S.CloseSocket(); // closing twice is harmless
    ASSERT_TRUE(S.OpenSocket());
    S.Request("PORTTEST", 5000, Reply);
    EXPECT_NE(S.LocalPort(), 0);
    S.CloseSocket();
    // S sent three requests numbered 0 to 2; the counter survives CloseSocket and OpenSocket,
    // while Fresh starts again at 0.
    EXPECT_EQ(S.SequenceCounter(), 3u);

    TPlainUDPSocket Fresh(Peer.Port());
    Fresh.SetRemote("127.0.0.1", Peer.Port());
    ASSERT_TRUE(Fresh.OpenSocket());
    Fresh.Request("STAMP abc:x@y.z", 5000, Reply);
    Fresh.CloseSocket();

    // The peer must see all four datagrams in order, each socket numbering on its own.
    ASSERT_TRUE(Peer.WaitForCount(4, 5000));
    EXPECT_EQ(Peer.Received(), (std::vector<std::string>{"0 PORTTEST", "1 AUTHORIZE", "2 PORTTEST",
                                                         "0 STAMP abc:x@y.z"}));
}

TEST(PlainUDPSocket, RepliesAreMatchedByNumber) {
    // After the warm-up this reply goes out as "1 " plus 510 bytes, exactly 512, which must fit
    // the receive buffer.
    const std::string Long512(512 - 2, 'a'); // "0 " + 510 bytes
    // Only the first blank after the number separates it from the text. A datagram whose first
    // word is not exactly the number is skipped and the wait goes on. A number with nothing after
    // it counts as no reply.
    const std::vector<rReplyCase> Cases = {
        {"plain", [](const std::string& N) { return Replies{N + " OK"}; }, "OK"},
        {"two blanks", [](const std::string& N) { return Replies{N + "  OK"}; }, " OK"},
        {"text with blanks", [](const std::string& N) { return Replies{N + " a b c"}; }, "a b c"},
        {"stale number first",
         [](const std::string& N) {
             // The stale "0 OLD" arrives first and must be passed over for "1 NEW".
             return Replies{Previous(N) + " OLD", N + " NEW"};
         },
         "NEW"},
        {"no blank, other text first",
         [](const std::string& N) {
             return Replies{"garbage", N + " OK"};
         },
         "OK"},
        {"number as prefix is not the number",
         [](const std::string& N) {
             // "10 WRONG" begins with "1", but the whole first word must equal the number.
             return Replies{N + "0 WRONG", N + " RIGHT"};
         },
         "RIGHT"},
        {"bare number", [](const std::string& N) { return Replies{N}; }, nullptr},
        {"number and blank only", [](const std::string& N) { return Replies{N + " "}; }, nullptr},
        {"only stale numbers", [](const std::string& N) { return Replies{Previous(N) + " OLD"}; },
         nullptr},
        {"nothing", [](const std::string&) { return Replies{}; }, nullptr},
        {"exactly 512 bytes", [&](const std::string& N) { return Replies{N + " " + Long512}; },
         Long512.c_str()},
    };
    for (const rReplyCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case runs on a fresh socket; its first request has the number 1, after a
        // warm-up request 0 that makes "previous" numbers meaningful.
        UdpPeer Peer([&](const std::string& D) {
            const std::string N = UdpPeer::NumberOf(D);
            // Request 0 is the warm-up; every later number goes to the case's script.
            if (N == "0") return Replies{"0 WARM"};
            return C.Script(N);
        });
        TPlainUDPSocket S(Peer.Port());
        S.SetRemote("127.0.0.1", Peer.Port());
        ASSERT_TRUE(S.OpenSocket());
        std::string Reply;
        S.Request("WARMUP", 5000, Reply);
        ASSERT_EQ(Reply, "WARM");
        if (C.Expected) {
            S.Request("PORTTEST", 5000, Reply);
            EXPECT_EQ(Reply, C.Expected);
        } else {
            try {
                // A short time-out keeps the failing cases quick, since each ends only when the
                // wait runs out.
                S.Request("PORTTEST", 700, Reply);
                ADD_FAILURE() << "no error, reply " << Reply;
            } catch (const ENoResponse& E) {
                // The error text names the request without its number.
                EXPECT_EQ(E.Message(), "No Response from Server\r\nOn:PORTTEST");
                EXPECT_TRUE(Reply.empty());
            }
        }
        S.CloseSocket();
    }
}

TEST(PlainUDPSocket, StaleReplyRestartsTheFullTimeOut) {
    // Each gap is shorter than the time-out, both together are longer: the right reply is
    // only caught when a stale one starts the wait over.
    UdpPeer Peer([](const std::string& D) {
        const std::string N = UdpPeer::NumberOf(D);
        // With a 2500 ms time-out the stale reply arrives after 1600 ms and the right one at about
        // 3200 ms, so only a wait restarted by the stale reply reaches it.
        return Replies{{"999 STALE", 1600}, {N + " LATE", 1600}};
    });
    EXPECT_EQ(Exchange(Peer, 2500), "LATE");
}

TEST(PlainUDPSocket, DatagramLongerThanTheBufferIsAnError) {
    UdpPeer Peer([](const std::string& D) {
        // "0 " plus 511 bytes makes 513, one more than 512, which must raise the EMSGSIZE error
        // instead of returning a cut reply.
        return Replies{UdpPeer::NumberOf(D) + " " + std::string(511, 'b')};
    });
    try {
        Exchange(Peer, 5000);
        FAIL() << "no error";
    } catch (const ENoResponse&) {
        FAIL() << "wrong error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Error: " + std::to_string(EMSGSIZE));
    }
}

TEST(PlainUDPSocket, ClosedPortIsServerUnavailable) {
    // No one listens on this port, so the refusal reported to the connected socket is expected to
    // raise ENoServer.
    const uint16_t Port = UdpPeer::UnusedPort();
    TPlainUDPSocket S(Port);
    S.SetRemote("127.0.0.1", Port);
    ASSERT_TRUE(S.OpenSocket());
    std::string Reply;
    for (int I = 0; I < 2; ++I) { // also a second time on the same open socket
        try {
            S.Request("PORTTEST", 10000, Reply);
            FAIL() << "no error";
        } catch (const ENoServer& E) {
            EXPECT_EQ(E.Message(), "Server Unavailable");
        }
    }
    S.CloseSocket();
}

TEST(PlainUDPSocket, DatagramsFromOtherSendersAreIgnored) {
    UdpPeer Silent([](const std::string&) { return Replies{}; });
    TPlainUDPSocket S(Silent.Port());
    S.SetRemote("127.0.0.1", Silent.Port());
    ASSERT_TRUE(S.OpenSocket());

    // A stranger sends exactly the reply the socket waits for.
    const int Stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    // The fake comes to the socket's own port with the matching number 0, but from another sender,
    // so it must be dropped.
    To.sin_port = htons(S.LocalPort());
    inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    const std::string Fake = "0 OK";
    sendto(Stranger, Fake.data(), Fake.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
    close(Stranger);

    std::string Reply;
    EXPECT_THROW(S.Request("PORTTEST", 700, Reply), ENoResponse);
    S.CloseSocket();
}

TEST(PlainUDPSocket, OversizedRequestIsRefusedNotCut) {
    UdpPeer Peer(AnswerOK);
    TPlainUDPSocket S(Peer.Port());
    S.SetRemote("127.0.0.1", Peer.Port());
    ASSERT_TRUE(S.OpenSocket());
    std::string Reply;
    // The refused request still takes number 0, so the accepted one goes out as 1, and nothing
    // reaches the peer for the refused one.
    EXPECT_THROW(S.Request(std::string(511, 'r'), 1000, Reply), ERequestTooLong); // "0 " + 511
    S.Request(std::string(510, 'r'), 5000, Reply); // "1 " + 510 = 512 bytes fits
    EXPECT_EQ(Reply, "OK");
    S.CloseSocket();
    ASSERT_TRUE(Peer.WaitForCount(1, 5000));
    EXPECT_EQ(Peer.ReceivedCount(), 1u);
}

TEST(PlainUDPSocket, RequestOnAClosedSocketIsAWriteFailure) {
    // Without OpenSocket there is no descriptor to write to, and the failure carries EBADF.
    TPlainUDPSocket S(2600);
    std::string Reply;
    try {
        S.Request("PORTTEST", 100, Reply);
        FAIL() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Write Failed: Error- " + std::to_string(EBADF));
    }
}

TEST(PlainUDPSocket, HostLookup) {
    EXPECT_EQ(TPlainUDPSocket::LookupHostText(""), "0.0.0.0");
    EXPECT_EQ(TPlainUDPSocket::LookupHostText("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(TPlainUDPSocket::LookupHostText("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(TPlainUDPSocket::LookupHostText("localhost"), "127.0.0.1");
}

TEST(PlainUDPSocket, SetRemoteRetargetsAnOpenSocket) {
    UdpPeer A([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " A"}; });
    UdpPeer B([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " B"}; });
    TPlainUDPSocket S(A.Port());
    S.SetRemote("127.0.0.1", A.Port());
    ASSERT_TRUE(S.OpenSocket());
    std::string Reply;
    S.Request("X", 5000, Reply);
    EXPECT_EQ(Reply, "A");
    // SetRemote on an open socket redirects the next request at once, without a reopen.
    S.SetRemote("127.0.0.1", B.Port());
    S.Request("X", 5000, Reply);
    EXPECT_EQ(Reply, "B");
    S.CloseSocket();
    ASSERT_TRUE(S.OpenSocket()); // reopening keeps the last target
    S.Request("X", 5000, Reply);
    EXPECT_EQ(Reply, "B");
    S.CloseSocket();
}

TEST(PlainUDPSocket, ATargetThatCannotBeConnectedLeavesNoSocketToTheOldOne) {
    UdpPeer A([](const std::string& D) { return Replies{UdpPeer::NumberOf(D) + " A"}; });
    TPlainUDPSocket S(A.Port());
    S.SetRemote("127.0.0.1", A.Port());
    ASSERT_TRUE(S.OpenSocket());
    std::string Reply;
    S.Request("X", 5000, Reply);
    EXPECT_EQ(Reply, "A");
    // Without leave to broadcast the system refuses to connect a datagram socket to the
    // broadcast address: the request must fail rather than go to A.
    S.SetRemote("255.255.255.255", A.Port());
    // A failed retarget closes the socket instead of leaving it connected to A.
    EXPECT_FALSE(S.IsOpen());
    try {
        S.Request("X", 700, Reply);
        FAIL() << "the request went out: " << Reply;
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Write Failed: Error- " + std::to_string(EBADF));
    }
    // Reopening still targets the broadcast address and fails the same way until SetRemote names a
    // reachable host.
    EXPECT_FALSE(S.OpenSocket());
    EXPECT_FALSE(S.IsOpen());
    S.SetRemote("127.0.0.1", A.Port());
    ASSERT_TRUE(S.OpenSocket());
    S.Request("X", 5000, Reply);
    EXPECT_EQ(Reply, "A");
}
