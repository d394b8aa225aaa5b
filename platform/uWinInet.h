// Web access of the updater: a connection test, an Internet handle under an agent name with
// the system's proxy settings (http_proxy, https_proxy, no_proxy from the environment), one
// URL opened for reading straight from the server, and block reads into a local file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/uErrors.h"

class TWinInet {
public:
    // Progress kinds of DownloadTo.
    enum { pkStart = 0, pkEnd = 1, pkBlock = 2 };
    using TProgress = std::function<void(int Kind)>;
    static constexpr size_t BlockSize = 2048;

    TWinInet();
    ~TWinInet();
    TWinInet(const TWinInet&) = delete;
    TWinInet& operator=(const TWinInet&) = delete;

    // True when a connection to the host of Url can be made now.
    bool CheckConnection(const std::string& Url);

    void OpenInternet(); // agent "QRVUpdate"
    void CloseInternet();
    // Opens Url for reading, never from a cache. Only http and https are spoken; a redirect
    // from https never leads to plain http. An answer with an error status counts as a
    // failure. Raises Exception "Unable to open URL: " + Url.
    void OpenUrl(const std::string& Url);
    void CloseUrl();
    // Writes the content of the open URL to LocalPath in blocks of at most BlockSize bytes,
    // calling Progress(pkStart), Progress(pkBlock) after each block and Progress(pkEnd).
    // A failed read raises "Can't read URL:" and removes the partial file.
    void DownloadTo(const std::string& LocalPath, const TProgress& Progress = {});

    // The code of the last failure: the HTTP status when the server answered with an error,
    // else libcurl's error code; 0 when nothing failed.
    long LastError() const { return FLastError; }

    std::string Agent = "QRVUpdate";
    long ConnectTimeoutSeconds = 30;
    long StallTimeoutSeconds = 60; // a transfer that moves nothing this long fails

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    long FLastError = 0;
};
