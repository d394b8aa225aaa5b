// How a connection to the provider is secured, as the account file names it, and the trust
// settings every TLS client of the programs shares.
#pragma once

#include <string>

class TIniFile;

// "None": plain text; "TLS": TLS from the first byte; "STARTTLS": plain greeting, then the
// client asks for TLS (POP3 "STLS", SMTP "STARTTLS") before anything else is said.
enum TSecurity { secNone, secTLS, secSTARTTLS };

std::string SecurityName(TSecurity Security);
// Files written before the keys existed have none: the well-known TLS ports (995, 465) then
// mean "TLS", the submission port (587) "STARTTLS", every other port "None". An unknown word
// counts as missing.
TSecurity DefaultSecurity(int Port);
TSecurity ParseSecurity(const std::string& Text, int Port);
TSecurity ReadSecurity(const TIniFile& Ini, const std::string& Section, const std::string& Key,
                       int Port);

// CORVESSA_CA_FILE: a file of further CA certificates (PEM) to trust besides the system's
// store, so that tests can trust their own test CA. Empty when unset.
std::string ExtraCaFile();

// Full verification (peer certificate and host name) on a libcurl handle, with the extra CA
// file when one is set.
void SetCurlVerification(void* Curl);
// libcurl's global set-up, done once for the whole program before its first handle.
void CurlGlobalInit();
