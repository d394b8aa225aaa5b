// A real update site for the updater's tests: python3's http.server on a free loopback port,
// serving a temporary folder. A file marked with CutShort is announced whole but the
// connection drops after its first bytes, as when a transfer breaks off.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

class TUpdateSite {
public:
    TUpdateSite(); // starts the server; the port is known once the constructor returns
    ~TUpdateSite();
    int Port() const { return FPort; }
    std::string Address() const; // "http://127.0.0.1:<port>/"
    std::string Folder() const { return FDir.path().toStdString(); }
    void Put(const std::string& Name, const std::string& Content, bool Executable = false);
    void PutInformation(const std::vector<std::string>& Lines); // as real RTF
    // From now on Name's Content-Length is its whole size, but only Keep bytes are sent.
    void CutShort(const std::string& Name, size_t Keep);

private:
    QTemporaryDir FDir;
    QProcess FServer;
    int FPort = 0;
};

// Rich text of a document with these lines, the way a word processor writes it.
std::string MakeRtf(const std::vector<std::string>& Lines);
std::string ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Content, bool Executable = false);
