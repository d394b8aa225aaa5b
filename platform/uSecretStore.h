// The desktop's secret store, where one runs: the Secret Service on the session bus (GNOME
// Keyring, KWallet, KeePassXC), reached through libsecret. A secret is named by the file that
// would hold it otherwise, so the file and the store never disagree about which is whose.
//
// Without a session bus nothing is asked (no bus is started for us); with one, a store that
// does not answer counts as none. Secrets never appear in an error text.
#pragma once

#include <optional>
#include <string>

// A Secret Service answers on the session bus (asked once per run).
bool SecretStoreAvailable();
// False when the store did not take it (the caller keeps the secret in its file then).
bool StoreSecret(const std::string& File, const std::string& Label, const std::string& Secret);
// Nothing when the store holds none for File (or there is no store).
std::optional<std::string> LookupSecret(const std::string& File);
void ForgetSecret(const std::string& File);
