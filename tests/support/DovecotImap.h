// A real dovecot IMAP server for one test: its own config, users, maildirs and log in a
// folder of the test's, on free loopback ports. It runs as the e2e tests' POP3 dovecot does:
// the mail belongs to "nobody", since dovecot serves no mail as root.
#pragma once

#include <string>
#include <vector>

class TDovecotImap {
public:
    struct rOptions {
        std::string User = "alice", Password = "secret";
        std::string Mechanisms = "plain login"; // auth_mechanisms
        // A certificate and key (PEM files): the server then offers STARTTLS on Port and
        // speaks TLS from the first byte on TlsPort.
        std::string CertFile, KeyFile;
        // imap_capability: replaces what the server lists after the login; empty: its own.
        std::string Capability;
        std::string Listen = "127.0.0.1"; // addresses, comma separated
        // Mailboxes made with these special-use attributes: {name, "\\Sent"}.
        std::vector<std::pair<std::string, std::string>> SpecialUse = {{"Sent Items", "\\Sent"},
                                                                       {"Deleted", "\\Trash"}};
    };

    // Root: a folder of the test's, removed by the test; the server's files go under it.
    TDovecotImap(std::string Root, rOptions Options);
    TDovecotImap(std::string Root) : TDovecotImap(std::move(Root), rOptions()) {}
    ~TDovecotImap();
    TDovecotImap(const TDovecotImap&) = delete;
    TDovecotImap& operator=(const TDovecotImap&) = delete;

    // Starts the server (again on the same ports after Stop) and waits until it listens.
    // False with Error set when it cannot: dovecot not installed, the config refused...
    bool Start();
    // Stops the server and waits until its master process is gone.
    void Stop();
    bool Running() const { return FPid > 0; }

    // Delivers a message to the user's INBOX with doveadm save; false when that failed.
    bool Deliver(const std::string& Message);
    // Puts a message into the maildir as a delivery agent would, also while the server is
    // stopped.
    void AddToMaildir(const std::string& Message);
    std::string LogText() const;

    std::string Error;
    const rOptions Options;
    int Port = 0, TlsPort = 0;
    std::string Root, Config;

private:
    void WriteConfig();
    int FPid = 0;
    int FAdded = 0;
};
