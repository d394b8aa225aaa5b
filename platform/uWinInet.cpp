/*
 * Blocking HTTP(S) downloads on libcurl's multi interface. OpenInternet creates the multi handle.
 * OpenUrl adds one easy transfer and drives it until the final response's headers arrive or the
 * transfer ends. DownloadTo then writes the body bytes that OnWrite collects in TImpl's buffer to
 * a file, block by block. The buffer and the HeadersDone, Done and Result flags are the state
 * shared by the callbacks, Drive and the public methods, and CloseUrl resets them. FLastError
 * keeps a libcurl code, an HTTP status or an errno.
 */
#include "platform/uWinInet.h"

#include <cerrno>
#include <cstdio>
#include <curl/curl.h>

#include "platform/uTlsSecurity.h"

namespace {

bool IsHttps(const std::string& Url) {
    return Url.size() >= 8 && curl_strnequal(Url.c_str(), "https://", 8);
}

// The settings every request of the updater shares.
void CommonOptions(CURL* Easy, const std::string& Url, const std::string& Agent,
                   long ConnectTimeout) {
    curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
    curl_easy_setopt(Easy, CURLOPT_USERAGENT, Agent.c_str());
    curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT, ConnectTimeout);
    // Only http and https are accepted, both for the URL and for any redirect.
    curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Downloaded programs get run: once the site is reached over TLS, no redirect may take
    // the transfer back to plain http.
    curl_easy_setopt(Easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(Url) ? "https" : "http,https");
    SetCurlVerification(Easy);
}

} // namespace

struct TWinInet::TImpl {
    CURLM* Multi = nullptr;
    CURL* Easy = nullptr;
    curl_slist* Headers = nullptr;
    std::string Url;
    std::string Buffer; // received, not yet read
    bool HeadersDone = false;
    bool Done = false;
    CURLcode Result = CURLE_OK;

    static size_t OnWrite(char* Data, size_t Size, size_t Count, void* User) {
        auto* Self = static_cast<TImpl*>(User);
        Self->Buffer.append(Data, Size * Count);
        return Size * Count;
    }

    // A blank line ends a header block. A 1xx or 3xx block is followed by another block, so after
    // a 302 and then a 200, HeadersDone is set only at the end of the second block.
    static size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
        auto* Self = static_cast<TImpl*>(User);
        const std::string Line(Data, Size * Count);
        if (Line == "\r\n" || Line == "\n") {
            long Code = 0;
            curl_easy_getinfo(Self->Easy, CURLINFO_RESPONSE_CODE, &Code);
            // A redirect or an interim answer is followed by more headers.
            if (Code >= 200 && (Code < 300 || Code >= 400)) Self->HeadersDone = true;
        }
        return Size * Count;
    }

    // Moves the transfer on, waiting up to a second for the network when nothing is ready.
    void Drive() {
        int Running = 0;
        curl_multi_perform(Multi, &Running);
        int Left = 0;
        while (CURLMsg* Msg = curl_multi_info_read(Multi, &Left)) {
            if (Msg->msg == CURLMSG_DONE) {
                Done = true;
                Result = Msg->data.result;
            }
        }
        // Polls only when no bytes are waiting and the transfer is not done, so a caller that has
        // data to consume is not held up.
        if (!Done && Buffer.empty()) curl_multi_poll(Multi, nullptr, 0, 1000, nullptr);
    }

    // With FAILONERROR, an HTTP status of 400 or more ends the transfer with
    // CURLE_HTTP_RETURNED_ERROR. The status, such as 404, is reported then; otherwise the libcurl
    // code is.
    long ErrorCode() const {
        if (Result == CURLE_HTTP_RETURNED_ERROR) {
            long Code = 0;
            curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Code);
            if (Code) return Code;
        }
        return static_cast<long>(Result);
    }

    // The easy handle is taken off the multi handle before it is cleaned up. Url is kept.
    void CloseUrl() {
        if (Easy) {
            if (Multi) curl_multi_remove_handle(Multi, Easy);
            curl_easy_cleanup(Easy);
            Easy = nullptr;
        }
        if (Headers) {
            curl_slist_free_all(Headers);
            Headers = nullptr;
        }
        Buffer.clear();
        HeadersDone = Done = false;
        Result = CURLE_OK;
    }
};

TWinInet::TWinInet() : FImpl(std::make_unique<TImpl>()) {
    CurlGlobalInit();
}

TWinInet::~TWinInet() {
    CloseInternet();
}

// Uses its own handle, which only connects and sends no request. FLastError becomes the libcurl
// code, 0 on success.
bool TWinInet::CheckConnection(const std::string& Url) {
    CURL* Easy = curl_easy_init();
    if (!Easy) return false;
    CommonOptions(Easy, Url, Agent, ConnectTimeoutSeconds);
    curl_easy_setopt(Easy, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode Rc = curl_easy_perform(Easy);
    curl_easy_cleanup(Easy);
    FLastError = Rc;
    return Rc == CURLE_OK;
}

void TWinInet::OpenInternet() {
    if (!FImpl->Multi) FImpl->Multi = curl_multi_init();
    if (!FImpl->Multi) throw Exception("Unable to open the Internet connection");
}

void TWinInet::CloseInternet() {
    FImpl->CloseUrl();
    if (FImpl->Multi) {
        curl_multi_cleanup(FImpl->Multi);
        FImpl->Multi = nullptr;
    }
}

// Needs OpenInternet first, otherwise it throws. It returns once the final headers have arrived. A
// transfer that has already failed throws, with FLastError taken from ErrorCode.
void TWinInet::OpenUrl(const std::string& Url) {
    FImpl->CloseUrl();
    FImpl->Url = Url;
    FLastError = 0;
    const std::string Failure = "Unable to open URL: " + Url;
    if (!FImpl->Multi) throw Exception(Failure);
    FImpl->Easy = curl_easy_init();
    if (!FImpl->Easy) throw Exception(Failure);
    CURL* Easy = FImpl->Easy;
    CommonOptions(Easy, Url, Agent, ConnectTimeoutSeconds);
    FImpl->Headers = curl_slist_append(FImpl->Headers, "Cache-Control: no-cache");
    FImpl->Headers = curl_slist_append(FImpl->Headers, "Pragma: no-cache");
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, FImpl->Headers);
    curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(Easy, CURLOPT_FAILONERROR, 1L);
    // A transfer slower than 1 byte per second for StallTimeoutSeconds is aborted, so a stalled
    // server ends the download instead of holding it.
    curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_TIME, StallTimeoutSeconds);
    curl_easy_setopt(Easy, CURLOPT_BUFFERSIZE, static_cast<long>(BlockSize));
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, FImpl.get());
    curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, &TImpl::OnHeader);
    curl_easy_setopt(Easy, CURLOPT_HEADERDATA, FImpl.get());
    if (curl_multi_add_handle(FImpl->Multi, Easy) != CURLM_OK) {
        FImpl->CloseUrl();
        throw Exception(Failure);
    }
    while (!FImpl->HeadersDone && !FImpl->Done)
        FImpl->Drive();
    if (FImpl->Done && FImpl->Result != CURLE_OK) {
        FLastError = FImpl->ErrorCode();
        FImpl->CloseUrl();
        throw Exception(Failure);
    }
}

void TWinInet::CloseUrl() {
    FImpl->CloseUrl();
}

// Each pass drives the transfer until bytes are waiting or it has ended, then writes at most
// BlockSize bytes and reports pkBlock. A pass that writes nothing, which happens only once the
// transfer is done and the buffer is empty, ends the loop after one last pkBlock.
void TWinInet::DownloadTo(const std::string& LocalPath, const TProgress& Progress) {
    if (!FImpl->Easy) throw Exception("Can't read URL:");
    if (Progress) Progress(pkStart);
    std::FILE* F = std::fopen(LocalPath.c_str(), "wb");
    if (!F) {
        FLastError = errno;
        throw Exception("Cannot create file " + LocalPath);
    }
    // A half-written file must never be taken for the real one (a half ".eee" would be
    // installed as a program), so every failure removes it.
    auto Fail = [&](const std::string& Message, long Code) {
        FLastError = Code;
        throw Exception(Message);
    };
    try {
        size_t Read = 0;
        do {
            while (FImpl->Buffer.empty() && !FImpl->Done)
                FImpl->Drive();
            // A failure is reported only after every byte received before it has been written.
            if (FImpl->Buffer.empty() && FImpl->Result != CURLE_OK)
                Fail("Can't read URL:", FImpl->ErrorCode());
            Read = std::min(BlockSize, FImpl->Buffer.size());
            if (Read && std::fwrite(FImpl->Buffer.data(), 1, Read, F) != Read)
                Fail("Cannot write file " + LocalPath, errno);
            FImpl->Buffer.erase(0, Read);
            if (Progress) Progress(pkBlock);
        } while (Read != 0);
        if (Progress) Progress(pkEnd);
    } catch (...) {
        std::fclose(F);
        std::remove(LocalPath.c_str());
        throw;
    }
    // fclose flushes buffered data and can fail doing so. errno is saved before remove can change
    // it.
    if (std::fclose(F) != 0) {
        const long Code = errno;
        std::remove(LocalPath.c_str());
        FLastError = Code;
        throw Exception("Cannot write file " + LocalPath);
    }
}
