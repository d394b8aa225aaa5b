/*
 * Keeps a local certificate authority and a loopback server certificate as PEM files in one
 * folder, reusing each while it still holds and making it again otherwise. EnsureLocalTls reads a
 * certificate and its key and checks that they match and last beyond RenewDays; for the server it
 * also checks that the CA key signed it. On any failure NewKey and NewCert make a fresh P-256
 * pair, and the key is written through WritePrivateFile and the certificate through WritePublic.
 * The CA is settled first because a new CA forces a new server certificate, and the server check
 * uses the CA key held in memory.
 */
#include "platform/uLocalTls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/uOAuth2.h"

namespace {

constexpr int CaDays = 3650;
constexpr int ServerDays = 397; // the longest lifetime browsers still accept

// Deleter that calls the given OpenSSL free function, so TKey and TCert release their object when
// they go out of scope or are reassigned.
template <class T, void (*F)(T*)> struct TFree {
    void operator()(T* P) const { F(P); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;

// Serializes an OpenSSL object to PEM through a memory BIO using the given writer. An empty result
// raises Exception instead of being returned, whether the BIO could not be made or the writer
// failed.
std::string Pem(int (*Write)(BIO*, void*), void* Object) {
    BIO* B = BIO_new(BIO_s_mem());
    std::string Out;
    if (B && Write(B, Object) == 1) {
        char* Data = nullptr;
        const long N = BIO_get_mem_data(B, &Data);
        Out.assign(Data, size_t(N));
    }
    BIO_free(B);
    if (Out.empty()) throw Exception("Cannot encode the local certificate");
    return Out;
}

std::string CertPem(X509* C) {
    return Pem([](BIO* B, void* O) { return PEM_write_bio_X509(B, static_cast<X509*>(O)); }, C);
}

std::string KeyPem(EVP_PKEY* K) {
    return Pem(
        [](BIO* B, void* O) {
            return PEM_write_bio_PrivateKey(B, static_cast<EVP_PKEY*>(O), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        K);
}

// Returns a null TCert when the file is missing, empty or not PEM, and EnsureLocalTls takes that
// as a reason to make the certificate again; ReadKey does the same for keys.
TCert ReadCert(const std::string& Path) {
    const std::string Text = ReadPrivateFile(Path);
    BIO* B = BIO_new_mem_buf(Text.data(), int(Text.size()));
    X509* C = B ? PEM_read_bio_X509(B, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(B);
    return TCert(C);
}

TKey ReadKey(const std::string& Path) {
    const std::string Text = ReadPrivateFile(Path);
    BIO* B = BIO_new_mem_buf(Text.data(), int(Text.size()));
    EVP_PKEY* K = B ? PEM_read_bio_PrivateKey(B, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(B);
    return TKey(K);
}

TKey NewKey() {
    // P-256: small, quick to make, spoken by every TLS client in use.
    TKey K(EVP_EC_gen("P-256"));
    if (!K) throw Exception("Cannot make a key for the local certificate");
    return K;
}

// True when the certificate's end date lies beyond now plus Days; with Days 30 the limit is now +
// 2,592,000 seconds. X509_cmp_time returns 0 on an unreadable date, which counts as ending and so
// leads to renewal.
bool EndsAfter(X509* C, int Days) {
    const time_t Limit = std::time(nullptr) + time_t(Days) * 86400;
    return X509_cmp_time(X509_get0_notAfter(C), const_cast<time_t*>(&Limit)) > 0;
}

void AddExtension(X509* C, X509* Issuer, int Nid, const char* Value) {
    X509V3_CTX Ctx;
    X509V3_set_ctx_nodb(&Ctx);
    // The issuer in the context lets the keyid authority key identifier copy the issuer's subject
    // key identifier; for the self-signed CA the certificate is its own issuer.
    X509V3_set_ctx(&Ctx, Issuer, C, nullptr, nullptr, 0);
    X509_EXTENSION* E = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
    if (!E || X509_add_ext(C, E, -1) != 1) {
        X509_EXTENSION_free(E);
        throw Exception("Cannot build the local certificate");
    }
    X509_EXTENSION_free(E);
}

TCert NewCert(EVP_PKEY* Key, const char* CommonName, int Days, X509* Issuer, EVP_PKEY* IssuerKey) {
    TCert C(X509_new());
    if (!C) throw Exception("Cannot build the local certificate");
    X509_set_version(C.get(), 2);
    // A random serial: a renewed certificate must never repeat one the mail program saw.
    unsigned char Serial[16];
    RAND_bytes(Serial, sizeof Serial);
    // Clearing the top bit keeps the 128-bit serial a positive integer.
    Serial[0] &= 0x7f;
    BIGNUM* Bn = BN_bin2bn(Serial, sizeof Serial, nullptr);
    BN_to_ASN1_INTEGER(Bn, X509_get_serialNumber(C.get()));
    BN_free(Bn);
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts a
    // fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(C.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(C.get()), long(Days) * 86400);
    X509_set_pubkey(C.get(), Key);
    X509_NAME* Name = X509_get_subject_name(C.get());
    X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Corvessa"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(CommonName), -1, -1, 0);
    X509* Signer = Issuer ? Issuer : C.get();
    X509_set_issuer_name(C.get(), X509_get_subject_name(Signer));
    if (!Issuer) {
        AddExtension(C.get(), Signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        AddExtension(C.get(), Signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(C.get(), Signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(C.get(), Signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(C.get(), Signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(C.get(), Signer, NID_ext_key_usage, "serverAuth");
        AddExtension(C.get(), Signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        AddExtension(C.get(), Signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(C.get(), Issuer ? IssuerKey : Key, EVP_sha256()) <= 0)
        throw Exception("Cannot sign the local certificate");
    return C;
}

// Written to a .tmp file and renamed over the target, so a reader sees either the old file or the
// whole new one; on any failure the temporary file is removed and EFileWrite raised.
void WritePublic(const std::string& Path, const std::string& Data) {
    // Certificates are public; the mail program's user (and Configure) must read them.
    const std::string Temp = Path + ".tmp";
    std::FILE* F = std::fopen(Temp.c_str(), "wb");
    bool Ok = F && std::fwrite(Data.data(), 1, Data.size(), F) == Data.size();
    if (F) Ok = std::fclose(F) == 0 && Ok;
    if (!Ok || std::rename(Temp.c_str(), Path.c_str()) != 0) {
        std::remove(Temp.c_str());
        throw EFileWrite("Cannot write " + Path);
    }
}

} // namespace

rLocalTls EnsureLocalTls(const std::string& Folder, int RenewDays) {
    rLocalTls R;
    R.CaCertFile = Folder + "/LocalCA.pem";
    R.ServerCertFile = Folder + "/LocalServer.pem";
    R.ServerKeyFile = Folder + "/LocalServer.key";
    const std::string CaKeyFile = Folder + "/LocalCA.key";

    TCert Ca = ReadCert(R.CaCertFile);
    TKey CaKey = ReadKey(CaKeyFile);
    // The CA is kept only while both files load, the key matches the certificate and the
    // certificate lasts beyond RenewDays; otherwise both are made again and NewCa is set.
    if (!Ca || !CaKey || X509_check_private_key(Ca.get(), CaKey.get()) != 1 ||
        !EndsAfter(Ca.get(), RenewDays)) {
        CaKey = NewKey();
        Ca = NewCert(CaKey.get(), "Corvessa local CA", CaDays, nullptr, nullptr);
        WritePrivateFile(CaKeyFile, KeyPem(CaKey.get()));
        WritePublic(R.CaCertFile, CertPem(Ca.get()));
        R.NewCa = true;
    }
    TCert Server = ReadCert(R.ServerCertFile);
    TKey Key = ReadKey(R.ServerKeyFile);
    // NewCa comes first because a new CA makes any earlier server certificate useless. X509_verify
    // against the CA key also catches a server certificate signed by an earlier CA.
    if (R.NewCa || !Server || !Key || X509_check_private_key(Server.get(), Key.get()) != 1 ||
        X509_verify(Server.get(), CaKey.get()) != 1 || !EndsAfter(Server.get(), RenewDays)) {
        Key = NewKey();
        Server = NewCert(Key.get(), "localhost", ServerDays, Ca.get(), CaKey.get());
        WritePrivateFile(R.ServerKeyFile, KeyPem(Key.get()));
        WritePublic(R.ServerCertFile, CertPem(Server.get()));
        R.NewServer = true;
    }
    return R;
}
