// The certificate the client's local ports show to the mail program: the client is its own
// small certificate authority, so a person trusts one CA certificate once (in the mail
// program or the system) and the server certificate under it can be renewed unnoticed.
#pragma once

#include <string>

#include "common/uErrors.h"

struct rLocalTls {
    std::string CaCertFile;     // "LocalCA.pem": what the person trusts
    std::string ServerCertFile; // "LocalServer.pem": for 127.0.0.1 and localhost
    std::string ServerKeyFile;  // "LocalServer.key", mode 0600
    bool NewCa = false;         // the CA was made now: the person must trust it (again)
    bool NewServer = false;     // the server certificate was made now
};

// Makes what is missing in Folder: the CA (10 years) and a server certificate (about a year)
// signed by it. A certificate that ends within RenewDays, or does not match its key or its
// CA, is made again; the CA only when the CA itself runs out, so trust stays in place.
// Keys are written with mode 0600. Raises Exception when a file cannot be written.
rLocalTls EnsureLocalTls(const std::string& Folder, int RenewDays = 30);
