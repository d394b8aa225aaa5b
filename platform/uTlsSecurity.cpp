/*
 * Turns the security words of account files into TSecurity values, falling back on the port number
 * for a missing or unknown word, and applies the TLS trust settings shared by the libcurl clients.
 * CurlGlobalInit is meant to run before the first handle is created.
 */
#include "platform/uTlsSecurity.h"

#include <cstdlib>
#include <curl/curl.h>
#include <mutex>

#include "platform/uIniFile.h"

namespace {

// Drops blanks and tabs as well as upper-casing ASCII, so " start tls " becomes "STARTTLS".
std::string Upper(const std::string& S) {
    std::string R;
    for (char C : S)
        if (C != ' ' && C != '\t') R += char(C >= 'a' && C <= 'z' ? C - 32 : C);
    return R;
}

} // namespace

std::string SecurityName(TSecurity Security) {
    switch (Security) {
    case secTLS:
        return "TLS";
    case secSTARTTLS:
        return "STARTTLS";
    default:
        return "None";
    }
}

TSecurity DefaultSecurity(int Port) {
    if (Port == 995 || Port == 465) return secTLS;
    // The submission port speaks plain text only until STARTTLS.
    if (Port == 587) return secSTARTTLS;
    return secNone;
}

// Any other word, including the empty text read for a missing key, falls back on the port: "" with
// port 465 gives secTLS.
TSecurity ParseSecurity(const std::string& Text, int Port) {
    const std::string U = Upper(Text);
    if (U == "NONE") return secNone;
    if (U == "TLS") return secTLS;
    if (U == "STARTTLS") return secSTARTTLS;
    return DefaultSecurity(Port);
}

TSecurity ReadSecurity(const TIniFile& Ini, const std::string& Section, const std::string& Key,
                       int Port) {
    return ParseSecurity(Ini.ReadString(Section, Key, ""), Port);
}

std::string ExtraCaFile() {
    const char* V = std::getenv("CORVESSA_CA_FILE");
    return V ? std::string(V) : std::string();
}

void CurlGlobalInit() {
    static std::once_flag Once;
    // call_once runs curl_global_init exactly once, even when several threads create their first
    // client at the same time.
    std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetCurlVerification(void* Curl) {
    CURL* C = static_cast<CURL*>(Curl);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate to match the host name.
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's certificate folder (CURLOPT_CAPATH) stays in use next to this file.
    const std::string Ca = ExtraCaFile();
    if (!Ca.empty()) curl_easy_setopt(C, CURLOPT_CAINFO, Ca.c_str());
}
