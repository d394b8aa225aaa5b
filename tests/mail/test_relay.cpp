// The relay between a scripted e-mail program and a scripted provider on real loopback
// sockets.
#include <gtest/gtest.h>

#include <QHostAddress>

#include "RelayTestPeers.h"
#include "mail/uRelay.h"

namespace {

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApp(); }
    void TearDown() override {
        Listener.reset();
        WaitFor([] { return false; }, 50);
    }

    // A listener in front of Provider; every hook logs into the test.
    void Open(rSetup S = {}) {
        S.OpenAtOnce = true;
        if (S.RemoteHost.empty() && S.RemoteAddress.empty()) S.RemoteAddress = "127.0.0.1";
        if (S.RemotePort == 0) S.RemotePort = Provider.Port();
        if (!S.OnLog) S.OnLog = [this](const std::string& T) { Log.push_back(T); };
        S.OnError = [this](TPairSocket*, QAbstractSocket*, TErrorEvent, int& Code) {
            Errors.push_back(Code);
        };
        Listener = std::make_unique<TBBSocket>(S);
    }

    TAppHolder App;
    TScriptedServer Provider;
    std::unique_ptr<TBBSocket> Listener;
    std::vector<std::string> Log;
    std::vector<int> Errors;
};

// A handler that records its blocks and can answer the e-mail program itself.
class TRecordingData : public TPairData {
public:
    static inline int Made = 0;
    explicit TRecordingData(void* Arg) : TPairData(Arg) { ++Made; }
    void ClientData(std::string& Text, bool& Forward) override {
        FromClient += Text;
        if (Text.rfind("LOCAL", 0) == 0) {
            SendToClient("local answer\r\n");
            Forward = false;
        }
    }
    void ServerData(std::string& Text, bool&) override {
        FromServer += Text;
        Text = "[" + Text + "]";
    }
    std::string FromClient, FromServer;
};

} // namespace

TEST_F(RelayTest, GreetingArrivesWhenTheProviderConnectsAndDataFlowsBothWays) {
    Provider.Greeting = "220 provider ready\r\n";
    Provider.OnData = [](TScriptedServer::TConn& C) {
        if (C.Received.find("HELO x\r\n") != std::string::npos && C.Socket)
            C.Socket->write("250 hello\r\n");
    };
    Open();
    EXPECT_EQ(Listener->ServerAddress(), QHostAddress(QHostAddress::LocalHost));
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitFor("220 provider ready\r\n"));
    Client.Send("HELO x\r\n");
    ASSERT_TRUE(Client.WaitFor("250 hello\r\n"));
    EXPECT_EQ(Client.Received, "220 provider ready\r\n250 hello\r\n");
    const std::vector<std::string> Expected = {"Pair socket create", "SLAVE PORT DEACTIVATED",
                                               "SLAVE PORT DEACTIVATED",
                                               "Slave Socket Created: Closed", "HostConnect"};
    EXPECT_EQ(Log, Expected);
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);
}

TEST_F(RelayTest, BigDataPassesIntactThroughASlowReader) {
    Provider.ReadChunk = 4096; // the provider takes the data in small bites
    Open();
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitConnected());
    ASSERT_TRUE(WaitFor([&] { return Provider.Count() == 1; }));
    std::string Big(6 * 1024 * 1024 + 17, '\0');
    for (size_t I = 0; I < Big.size(); ++I)
        Big[I] = char('a' + (I * 7 + I / 4096) % 26);
    Client.Send(Big);
    ASSERT_TRUE(WaitFor([&] { return Provider.Conn(0).Received.size() >= Big.size(); }, 60000));
    EXPECT_TRUE(Provider.Conn(0).Received == Big);
    // And back, as the provider sends a large reply in one write.
    const std::string Reply(3 * 1024 * 1024, 'r');
    Provider.Conn(0).Socket->write(Reply.data(), qint64(Reply.size()));
    ASSERT_TRUE(WaitFor([&] { return Client.Received.size() >= Reply.size(); }, 60000));
    EXPECT_TRUE(Client.Received == Reply);
}

TEST_F(RelayTest, HooksChangeOrSwallowBlocks) {
    rSetup S;
    S.OnClientData = [](std::string& Text, bool& Forward) {
        if (Text.find("SECRET") != std::string::npos)
            Forward = false;
        else
            Text = "<" + Text + ">";
    };
    S.OnServerData = [](std::string& Text, bool& Forward) { Forward = Text != "drop me"; };
    Open(S);
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(WaitFor([&] {
        return Provider.Count() == 1 && Client.Socket.state() == QAbstractSocket::ConnectedState;
    }));
    ASSERT_TRUE(
        WaitFor([&] { return std::find(Log.begin(), Log.end(), "HostConnect") != Log.end(); }));
    Client.Send("SECRET stuff");
    Settle(300);
    Client.Send("hello");
    ASSERT_TRUE(
        WaitFor([&] { return Provider.Conn(0).Received.find("<hello>") != std::string::npos; }));
    EXPECT_EQ(Provider.Conn(0).Received, "<hello>");
    Provider.Conn(0).Socket->write("drop me");
    Provider.Conn(0).Socket->flush();
    Settle(300);
    Provider.Conn(0).Socket->write("keep");
    ASSERT_TRUE(Client.WaitFor("keep"));
    EXPECT_EQ(Client.Received, "keep");
}

TEST_F(RelayTest, ProviderClosingClosesTheClientSideAndReleasesThePair) {
    Provider.Greeting = "220 hi\r\n";
    Provider.OnData = [](TScriptedServer::TConn& C) {
        if (C.Received.find("QUIT\r\n") != std::string::npos && C.Socket) {
            C.Socket->write("221 bye\r\n");
            C.Socket->disconnectFromHost();
        }
    };
    Open();
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitFor("220 hi\r\n"));
    EXPECT_EQ(Listener->Pairs().size(), 1u);
    Client.Send("QUIT\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.Closed; }));
    EXPECT_EQ(Client.Received, "220 hi\r\n221 bye\r\n");
    EXPECT_TRUE(WaitFor([&] { return Listener->Pairs().empty(); }));
}

TEST_F(RelayTest, ClientClosingClosesTheProviderConnectionAndMarksTheHandlerClosed) {
    std::weak_ptr<TPairData> Handler;
    rSetup S;
    S.UseHandler = true;
    S.HandlerClass = [&Handler](void* Arg) {
        auto H = std::make_shared<TRecordingData>(Arg);
        Handler = H;
        return H;
    };
    Open(S);
    auto Client = std::make_unique<TTestClient>(Listener->ServerPort());
    ASSERT_TRUE(WaitFor([&] { return Provider.Count() == 1 && Listener->Pairs().size() == 1; }));
    ASSERT_TRUE(
        WaitFor([&] { return std::find(Log.begin(), Log.end(), "HostConnect") != Log.end(); }));
    // A handler that outlives its pair learns that the pair is gone.
    std::shared_ptr<TPairData> Kept = Handler.lock();
    ASSERT_TRUE(Kept);
    EXPECT_FALSE(Kept->Closed);
    EXPECT_TRUE(Kept->ClientConnected());
    Client->Socket.disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return Provider.Conn(0).Closed; }));
    ASSERT_TRUE(WaitFor([&] { return Listener->Pairs().empty() && !Kept->Pair; }));
    EXPECT_TRUE(Kept->Closed);
    EXPECT_FALSE(Kept->ClientConnected());
    Kept->SendToServer("ignored"); // no pair any more: nothing happens
}

// A provider that cannot be reached: the e-mail program hears why at once in its own
// protocol (RFC 3206 for POP3) and its connection closes, instead of waiting for a greeting
// until its own time-out; the error hook still hears of it.
TEST_F(RelayTest, AnUnreachableProviderIsNamedToTheMailProgram) {
    const quint16 Refusing = RefusingPort();
    TSilentPort Silent;
    ASSERT_NE(Silent.Port(), 0);
    struct TCase {
        quint16 Port;
        TTlsDialogue Dialogue;
        std::string Said; // before the port's address
        std::string Why;
    };
    for (const TCase& C :
         {TCase{Refusing, tdPop3, "-ERR [SYS/TEMP] ", "Connection refused"},
          TCase{Refusing, tdSmtp, "421 4.4.2 ", "Connection refused"},
          TCase{Silent.Port(), tdPop3, "-ERR [SYS/TEMP] ", "no connection within 1 s"}}) {
        Errors.clear();
        rSetup S;
        S.RemotePort = C.Port;
        S.Dialogue = C.Dialogue;
        S.ConnectSeconds = 1;
        Open(S);
        TTestClient Client(Listener->ServerPort());
        ASSERT_TRUE(WaitFor([&] { return Client.Closed; })) << C.Why;
        EXPECT_EQ(Client.Received, C.Said + "The provider's server 127.0.0.1:" +
                                       std::to_string(C.Port) + ": " + C.Why + "\r\n");
        if (C.Port == Refusing)
            EXPECT_EQ(Errors, std::vector<int>{int(QAbstractSocket::ConnectionRefusedError)});
    }
}

TEST_F(RelayTest, TwoClientsGetTwoProvidersAndTwoHandlers) {
    TRecordingData::Made = 0;
    Provider.OnData = [](TScriptedServer::TConn& C) {
        if (C.Socket) C.Socket->write(("echo " + C.Received).c_str());
        C.Received.clear();
    };
    rSetup S;
    S.UseHandler = true;
    S.HandlerClass = [](void* Arg) { return std::make_shared<TRecordingData>(Arg); };
    Open(S);
    TTestClient A(Listener->ServerPort()), B(Listener->ServerPort());
    ASSERT_TRUE(WaitFor([&] { return Provider.Count() == 2 && Listener->Pairs().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return std::count(Log.begin(), Log.end(), "HostConnect") == 2; }));
    EXPECT_EQ(TRecordingData::Made, 2);
    A.Send("one");
    ASSERT_TRUE(A.WaitFor("[echo one]"));
    B.Send("two");
    ASSERT_TRUE(B.WaitFor("[echo two]"));
    B.Send("LOCAL"); // answered by the handler, not forwarded
    ASSERT_TRUE(B.WaitFor("local answer\r\n"));
    Settle(200);
    EXPECT_EQ(A.Received, "[echo one]");
    EXPECT_EQ(B.Received, "[echo two]local answer\r\n");
    auto* HA = dynamic_cast<TRecordingData*>(Listener->Pairs()[0]->Handler());
    auto* HB = dynamic_cast<TRecordingData*>(Listener->Pairs()[1]->Handler());
    ASSERT_TRUE(HA && HB);
    EXPECT_NE(HA, HB);
    EXPECT_EQ(HA->FromClient + HB->FromClient, "onetwoLOCAL");
}

TEST_F(RelayTest, ProviderGivenByName) {
    rSetup S;
    SplitProviderServer("localhost", S);
    EXPECT_EQ(S.RemoteHost, "localhost");
    EXPECT_TRUE(S.RemoteAddress.empty());
    Provider.Greeting = "+OK named\r\n";
    Open(S);
    TTestClient Client(Listener->ServerPort());
    EXPECT_TRUE(Client.WaitFor("+OK named\r\n"));

    rSetup D;
    SplitProviderServer(" 10.1.2.3 ", D);
    EXPECT_EQ(D.RemoteAddress, "10.1.2.3");
    EXPECT_TRUE(D.RemoteHost.empty());
}

TEST_F(RelayTest, SayAndCloseAnswersAndClosesBothSides) {
    Provider.Greeting = "220 hi\r\n";
    Open();
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitFor("220 hi\r\n"));
    SayAndClose(Listener->Pairs().at(0), "550 go away\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.Closed && Provider.Conn(0).Closed; }));
    EXPECT_EQ(Client.Received, "220 hi\r\n550 go away\r\n");
}

TEST_F(RelayTest, ABusyPortRaisesASocketErrorAndClosingAListenerEndsItsPairs) {
    Provider.Greeting = "220 hi\r\n";
    Open();
    rSetup Same;
    Same.LocalPort = Listener->ServerPort();
    EXPECT_THROW(TBBSocket Second(Same), ESocketError);
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitFor("220 hi\r\n"));
    Listener.reset();
    EXPECT_TRUE(WaitFor([&] { return Client.Closed && Provider.Conn(0).Closed; }));
}

TEST_F(RelayTest, SendToServerLogsWhyTextIsDropped) {
    TSilentPort Silent;
    rSetup S;
    S.RemotePort = Silent.Port();
    Open(S);
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(WaitFor([&] { return Listener->Pairs().size() == 1; }));
    Listener->Pairs()[0]->SendToSlave("x");
    EXPECT_EQ(Log.back(), "Slave not active: Can't send to Slave");
}

// A pair without hooks moves its bytes in the kernel (splice); what one side sends just before
// it closes still arrives whole, and a close on either side in the middle of a large transfer
// ends the pair and both connections.
TEST_F(RelayTest, LargeTransferWithACloseInTheMiddle) {
    std::string Big(8 * 1024 * 1024 + 5, '\0');
    for (size_t I = 0; I < Big.size(); ++I)
        Big[I] = char('A' + (I * 13 + I / 65536) % 26);
    Provider.Greeting = "+OK ready\r\n";
    Open();

    // The provider sends its large reply and closes at once; the e-mail program reads
    // slowly, so most of the reply is still on its way when the provider's end comes.
    {
        TTestClient Client(Listener->ServerPort());
        Client.Socket.setReadBufferSize(64 * 1024);
        ASSERT_TRUE(Client.WaitFor("+OK ready\r\n"));
        ASSERT_EQ(Listener->Pairs().size(), 1u);
        ASSERT_TRUE(WaitFor([&] { return Listener->Pairs().at(0)->Spliced(); }));
        Client.Received.clear();
        Provider.Conn(0).Socket->write(Big.data(), qint64(Big.size()));
        Provider.Conn(0).Socket->disconnectFromHost();
        ASSERT_TRUE(WaitFor([&] { return Client.Closed; }, 60000));
        EXPECT_EQ(Client.Received.size(), Big.size());
        EXPECT_TRUE(Client.Received == Big);
        EXPECT_TRUE(WaitFor([&] { return Listener->Pairs().empty(); }));
    }

    // The e-mail program closes in the middle of a large upload that the provider does not
    // take in for now: the provider's connection ends too, and the pair goes.
    Provider.ReadChunk = 4096;
    Provider.Paused = true;
    {
        const std::string Huge = Big + Big + Big + Big; // more than the buffers on the way
        auto Client = std::make_unique<TTestClient>(Listener->ServerPort());
        ASSERT_TRUE(Client->WaitFor("+OK ready\r\n"));
        ASSERT_TRUE(WaitFor(
            [&] { return Listener->Pairs().size() == 1 && Listener->Pairs().at(0)->Spliced(); }));
        Client->Send(Huge);
        // How much of it the kernel's buffers take in meanwhile depends on their tuning (up
        // to 32 MB a connection here); that the close came mid-transfer is checked below.
        Settle(300);
        Client->Socket.abort();
        Client.reset();
        Provider.Resume(Provider.Conn(1));
        ASSERT_TRUE(WaitFor([&] { return Provider.Conn(1).Closed; }, 60000));
        EXPECT_TRUE(WaitFor([&] { return Listener->Pairs().empty(); }));
        // What arrived is the start of what was sent, in order.
        const std::string& Got = Provider.Conn(1).Received;
        EXPECT_LT(Got.size(), Huge.size());
        EXPECT_TRUE(Got == Huge.substr(0, Got.size()));
    }
}

// Pairs that must see or change their bytes keep the path through Qt.
TEST_F(RelayTest, PairsWithHooksAreNotSpliced) {
    Provider.Greeting = "+OK ready\r\n";
    rSetup S;
    S.OnServerData = [](std::string&, bool&) {};
    Open(S);
    TTestClient Client(Listener->ServerPort());
    ASSERT_TRUE(Client.WaitFor("+OK ready\r\n"));
    ASSERT_EQ(Listener->Pairs().size(), 1u);
    Settle(50);
    EXPECT_FALSE(Listener->Pairs().at(0)->Spliced());
}
