#include "platform/uSecretStore.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// The same file however the program folder was named.
std::string Key(const std::string& File) {
    std::error_code Ec;
    const auto Path = std::filesystem::absolute(File, Ec);
    return Ec ? File : Path.lexically_normal().string();
}

// One attribute: the absolute name of the file the secret stands for.
const SecretSchema* Schema() {
    static const SecretSchema S = [] {
        SecretSchema X{};
        X.name = "org.corvessa.Secret";
        X.flags = SECRET_SCHEMA_NONE;
        X.attributes[0] = {"file", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return X;
    }();
    return &S;
}

bool Ask() {
    // An empty or missing address would have libsecret start a bus of its own.
    const char* Bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!Bus || !*Bus) return false;
    GError* Error = nullptr;
    SecretService* Service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &Error);
    if (Error) g_error_free(Error);
    if (!Service) return false;
    // The service object only proves the bus; a store answers when its collections load.
    const bool Ok = secret_service_load_collections_sync(Service, nullptr, &Error);
    if (Error) g_error_free(Error);
    g_object_unref(Service);
    return Ok;
}

} // namespace

bool SecretStoreAvailable() {
    static std::once_flag Once;
    static bool Available = false;
    std::call_once(Once, [] { Available = Ask(); });
    return Available;
}

bool StoreSecret(const std::string& File, const std::string& Label, const std::string& Secret) {
    if (!SecretStoreAvailable()) return false;
    GError* Error = nullptr;
    const gboolean Ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT,
                                                   Label.c_str(), Secret.c_str(), nullptr, &Error,
                                                   "file", Key(File).c_str(), nullptr);
    if (Error) g_error_free(Error);
    return Ok;
}

std::optional<std::string> LookupSecret(const std::string& File) {
    if (!SecretStoreAvailable()) return std::nullopt;
    GError* Error = nullptr;
    gchar* Found =
        secret_password_lookup_sync(Schema(), nullptr, &Error, "file", Key(File).c_str(), nullptr);
    if (Error) g_error_free(Error);
    if (!Found) return std::nullopt;
    std::string R = Found;
    secret_password_free(Found);
    return R;
}

void ForgetSecret(const std::string& File) {
    if (!SecretStoreAvailable()) return;
    GError* Error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &Error, "file", Key(File).c_str(), nullptr);
    if (Error) g_error_free(Error);
}
