// The update site of CorvessaService: the files of a release and the Information.rtf that
// lists them, served over HTTP from the folder "update" of the service's data folder, so a
// release published on this machine is what UpdateCorvessa fetches.
//
// Settings: "CorvessaService.Ini", section "SERVICE", key "Update Port" (default 2681, the
// port of the built-in update site address; 0 = any free port), overridden by the
// environment variable CORVESSA_SERVICE_UPDATE_PORT.
//
// Publishing: "CorvessaService publish [--home DIR] [--product NAME] [--notes TEXT]
// VERSION FILE..." copies each file into the folder (a program, a file without "." in its
// name, goes in as NAME.eee, the form the updater installs as a program) and writes
// Information.rtf with one line "product;version;file;sha256" per file, an empty line and
// the release notes.
#pragma once

#include <QAbstractHttpServer>
#include <string>
#include <vector>

#include "service/uServiceConfig.h"

constexpr const char* UpdateFolderName = "update";
constexpr const char* UpdateSitePath = "/update/";

// Raises Exception on a value that is no port.
int LoadUpdatePort(const rServiceConfig& Config);

class TUpdateSite : public QAbstractHttpServer {
    Q_OBJECT
public:
    TUpdateSite(std::string Folder, std::string Bind, int Port);
    // Listens; raises Exception when it cannot.
    void Start();
    int Port() const { return FPort; }

protected:
    bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
    void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

private:
    std::string FFolder;
    std::string FBind;
    int FWantedPort;
    int FPort = 0;
};

struct rRelease {
    std::string Product = "CorvessaPE";
    std::string Version;
    std::vector<std::string> Files; // paths of the files to publish
    std::string Notes;
};

// Puts the release into Folder (created when missing); returns the names published, in
// order. Raises Exception on a missing file, an unusable name or a write error.
std::vector<std::string> PublishRelease(const std::string& Folder, const rRelease& Release);

// "publish ...": Args without the program name and without "publish". Returns the exit
// code; prints what it did, or the error and the usage.
int RunPublish(const std::vector<std::string>& Args);
// Rich text of the lines, as a word processor would save them.
std::string LinesToRtf(const std::vector<std::string>& Lines);
