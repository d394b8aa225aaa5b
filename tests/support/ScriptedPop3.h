// A POP3 provider for tests, on a loopback port of the test's own event loop. It serves a
// mailbox held in memory, records every command, and can be told to answer a command its
// own way, to split its replies into blocks that end in the middle of a line, or to close.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <set>
#include <string>
#include <vector>

class TScriptedPop3 : public QObject {
public:
    explicit TScriptedPop3(QObject* Parent = nullptr);
    quint16 Port() const { return FServer.serverPort(); }

    // Full message texts (header lines, empty line, body), CR LF line ends.
    std::vector<std::string> Mailbox;
    // Commands received, without their line end, in order (PASS included: a test server).
    std::vector<std::string> Commands;
    // For each of Commands, the number of the read it came in (from 1): commands sent in one
    // block share it, so a client's round trips can be counted.
    std::vector<int> CommandBlocks;
    // Provider numbers deleted by a completed QUIT.
    std::set<int> Deleted;
    // Answers Command itself when it returns true; Reply is sent as given (may be empty:
    // no answer). Close set: the connection is closed after the reply.
    std::function<bool(const std::string& Command, std::string& Reply, bool& Close)> OnCommand;
    // Each reply is sent in blocks: the first SplitAt bytes, the rest about 30 ms later
    // (with any reply that follows it meanwhile). 0: whole replies.
    size_t SplitAt = 0;
    // The CAPA reply's lines ("TOP", "UIDL", "PIPELINING", ...); none: CAPA is unknown, as
    // on a server older than RFC 2449.
    std::vector<std::string> Capabilities;

    // The standard replies.
    std::string Reply(const std::string& Command);
    int Count(const std::string& Prefix) const; // commands beginning with Prefix
    static std::string MakeMessage(const std::string& From, const std::string& Subject,
                                   const std::string& Extra, size_t BodyLines);
    // A script for OnCommand: the command Command (exactly as sent) gets Reply, and the
    // connection closes after it when CloseAfter; every other command its standard reply.
    static std::function<bool(const std::string&, std::string&, bool&)>
    Answer(std::string Command, std::string Reply, bool CloseAfter = false) {
        return [Command, Reply, CloseAfter](const std::string& C, std::string& R, bool& Close) {
            if (C != Command) return false;
            R = Reply;
            Close = CloseAfter;
            return true;
        };
    }
    QTcpSocket* Connection() const { return FConn; }

private:
    void Accept();
    void Read();
    void Send(const std::string& Text, bool Close);
    int ServerMessage(const std::string& NumberText) const; // 0 when none

    QTcpServer FServer;
    QPointer<QTcpSocket> FConn;
    // The rest of a split reply and what was to be sent after it: replies keep their order.
    std::string FLater;
    bool FLaterDue = false, FLaterClose = false;
    std::string FBuffer;
    std::set<int> FMarked;
    int FReads = 0;
};
