/*
 * Plays a POP3 provider on a loopback port, one connection at a time. Accept takes a connection
 * and refuses others while FConn holds one. Read cuts input into CRLF commands, records each, and
 * answers through OnCommand or else Reply. Send writes the answer, optionally split at SplitAt
 * with the rest 30 ms later. Mailbox messages are numbered from 1; deletions stay in FMarked for
 * the session and move to Deleted only on QUIT.
 */
#include "ScriptedPop3.h"

#include <cctype>

#include <QTimer>

TScriptedPop3::TScriptedPop3(QObject* Parent) : QObject(Parent) {
    connect(&FServer, &QTcpServer::newConnection, this, &TScriptedPop3::Accept);
    FServer.listen(QHostAddress::LocalHost, 0);
}

std::string TScriptedPop3::MakeMessage(const std::string& From, const std::string& Subject,
                                       const std::string& Extra, size_t BodyLines) {
    std::string M = "From: " + From + "\r\nSubject: " + Subject + "\r\n" + Extra + "\r\n";
    for (size_t I = 0; I < BodyLines; ++I)
        M += "Body line " + std::to_string(I + 1) + "\r\n";
    return M;
}

int TScriptedPop3::Count(const std::string& Prefix) const {
    int N = 0;
    for (const auto& C : Commands)
        N += C.compare(0, Prefix.size(), Prefix) == 0;
    return N;
}

void TScriptedPop3::Accept() {
    while (QTcpSocket* S = FServer.nextPendingConnection()) {
        if (FConn) {
            S->abort();
            S->deleteLater();
            continue;
        }
        FConn = S;
        // Each reply leaves when written, as from a mail server: without this, a reply that
        // follows a small one waits for the peer's delayed acknowledgement (Nagle), some
        // 40 ms that no real provider adds to a pipelined exchange.
        S->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Session state starts fresh; Mailbox, Deleted and the command log carry over from earlier
        // connections.
        FBuffer.clear();
        FMarked.clear();
        FLater.clear();
        FLaterDue = FLaterClose = false;
        connect(S, &QTcpSocket::readyRead, this, &TScriptedPop3::Read);
        connect(S, &QTcpSocket::disconnected, S, &QObject::deleteLater);
        Send("+OK Scripted POP3 ready\r\n", false);
    }
}

int TScriptedPop3::ServerMessage(const std::string& NumberText) const {
    int N = 0;
    try {
        N = std::stoi(NumberText);
    } catch (...) {
        return 0;
    }
    // 0 for text that is not a number, a number outside 1..Mailbox.size(), or a message marked for
    // deletion: with three messages and DELE 2 done, "2" gives 0 and "3" gives 3.
    if (N < 1 || N > int(Mailbox.size()) || FMarked.count(N)) return 0;
    return N;
}

std::string TScriptedPop3::Reply(const std::string& Command) {
    // Keywords are case-insensitive, as on every real server.
    std::string Word = Command.substr(0, Command.find(' '));
    for (char& C : Word)
        C = char(std::toupper(static_cast<unsigned char>(C)));
    const std::string Arg =
        Command.find(' ') == std::string::npos ? "" : Command.substr(Command.find(' ') + 1);
    if (Word == "USER" || Word == "PASS" || Word == "NOOP") return "+OK\r\n";
    // With no Capabilities, CAPA falls through to the unknown-command error.
    if (Word == "CAPA" && !Capabilities.empty()) {
        std::string R = "+OK Capability list follows\r\n";
        for (const auto& C : Capabilities)
            R += C + "\r\n";
        return R + ".\r\n";
    }
    if (Word == "STAT") {
        size_t N = 0, Size = 0;
        for (size_t I = 0; I < Mailbox.size(); ++I)
            if (!FMarked.count(int(I) + 1)) ++N, Size += Mailbox[I].size();
        return "+OK " + std::to_string(N) + " " + std::to_string(Size) + "\r\n";
    }
    if (Word == "LIST" || Word == "UIDL") {
        // LIST lines give the size, UIDL lines "uid-N", so a message's id depends only on its
        // position.
        auto Line = [&](int N) {
            return std::to_string(N) + " " +
                   (Word == "LIST" ? std::to_string(Mailbox[N - 1].size())
                                   : "uid-" + std::to_string(N));
        };
        if (!Arg.empty()) {
            const int N = ServerMessage(Arg);
            return N ? "+OK " + Line(N) + "\r\n" : "-ERR no such message\r\n";
        }
        std::string R = "+OK\r\n";
        for (size_t I = 0; I < Mailbox.size(); ++I)
            if (!FMarked.count(int(I) + 1)) R += Line(int(I) + 1) + "\r\n";
        return R + ".\r\n";
    }
    if (Word == "TOP" || Word == "RETR") {
        std::string NumberText = Arg.substr(0, Arg.find(' '));
        const int N = ServerMessage(NumberText);
        if (!N) return "-ERR no such message\r\n";
        const std::string& M = Mailbox[N - 1];
        std::string Text = M;
        if (Word == "TOP") {
            const int Lines = std::stoi(Arg.substr(Arg.find(' ') + 1));
            const size_t End = M.find("\r\n\r\n");
            Text = M.substr(0, End + 4);
            size_t P = End + 4;
            for (int I = 0; I < Lines && P < M.size(); ++I) {
                const size_t E = M.find("\r\n", P);
                Text += M.substr(P, E + 2 - P);
                P = E + 2;
            }
        }
        // The terminating dot follows the text directly, so the message has to end with CRLF, as
        // MakeMessage's do.
        return "+OK\r\n" + Text + ".\r\n";
    }
    if (Word == "DELE") {
        const int N = ServerMessage(Arg);
        if (!N) return "-ERR no such message\r\n";
        FMarked.insert(N);
        return "+OK deleted\r\n";
    }
    if (Word == "RSET") {
        FMarked.clear();
        return "+OK\r\n";
    }
    if (Word == "QUIT") {
        Deleted.insert(FMarked.begin(), FMarked.end());
        return "+OK bye\r\n";
    }
    return "-ERR unknown command\r\n";
}

void TScriptedPop3::Read() {
    if (!FConn) return;
    FBuffer += FConn->readAll().toStdString();
    // CommandBlocks records for each command the read it arrived in, so commands that came in one
    // block share a number.
    ++FReads;
    size_t P;
    while (FConn && (P = FBuffer.find("\r\n")) != std::string::npos) {
        const std::string Command = FBuffer.substr(0, P);
        FBuffer.erase(0, P + 2);
        Commands.push_back(Command);
        CommandBlocks.push_back(FReads);
        std::string R;
        bool Close = false;
        // When OnCommand returns true it supplies the reply and the close; otherwise the default
        // reply goes out, closing only after a bare QUIT in any case.
        if (!(OnCommand && OnCommand(Command, R, Close))) {
            R = Reply(Command);
            std::string Upper = Command;
            for (char& C : Upper)
                C = char(std::toupper(static_cast<unsigned char>(C)));
            Close = Upper == "QUIT";
        }
        Send(R, Close);
    }
}

void TScriptedPop3::Send(const std::string& Text, bool Close) {
    QPointer<QTcpSocket> C = FConn;
    if (!C) return;
    // While a split tail is pending, later replies join it, so they keep their order behind it and
    // any close waits for it.
    if (FLaterDue) {
        FLater += Text;
        FLaterClose |= Close;
        return;
    }
    // SplitAt 0 turns splitting off. With SplitAt 10, a 25-byte reply goes out as 10 bytes now and
    // 15 bytes about 30 ms later.
    if (SplitAt == 0 || Text.size() <= SplitAt) {
        C->write(Text.data(), qint64(Text.size()));
        C->flush();
        if (Close) C->disconnectFromHost();
        return;
    }
    C->write(Text.data(), qint64(SplitAt));
    C->flush();
    FLater = Text.substr(SplitAt);
    FLaterDue = true;
    FLaterClose = Close;
    // The QPointer copy turns null if the socket is deleted meanwhile, and the tail is then not
    // written.
    QTimer::singleShot(30, this, [this, C] {
        FLaterDue = false;
        if (!C) return;
        C->write(FLater.data(), qint64(FLater.size()));
        C->flush();
        FLater.clear();
        if (FLaterClose) C->disconnectFromHost();
    });
}
