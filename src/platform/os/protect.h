// Data protection for the device token: the Linux stand-in for the Windows
// data protection API. protect() seals bytes with libsodium's secretbox under
// a random 32-byte key that lives in the desktop's Secret Service (created on
// first use); the sealed form is a magic prefix, the nonce and the ciphertext.
// Like the Windows API with its user interface forbidden, nothing here ever
// prompts: a locked keyring makes protecting and opening fail.
// The key store is an interface so tests can keep the key in memory.
// The Windows build (protect_win.cpp) has only protect() and unprotect() of
// the bytes, with the data protection API for the current user; no key store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vanto_ai::os {

// Where the protection key is kept. Implementations are thread-safe.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key, none when there is none, or an error when the store
    // can't be reached or keeps the key locked. Never asks the person to
    // unlock anything. Blocking; any thread but the main one.
    virtual Result<std::optional<std::string>> lookup_key() = 0;
    // Stores (or replaces) the key; fails, without asking the person, where
    // storing would need a keyring unlocked or created. Blocking; any thread
    // but the main one.
    virtual Status<> store_key(std::string_view key) = 0;
};

// The Secret Service through libsecret, under a schema of this program's own.
std::shared_ptr<KeyStore> secret_service_key_store();

// A key store in memory, for tests. `reachable` false makes it fail like a
// session without a Secret Service.
class MemoryKeyStore final : public KeyStore {
public:
    Result<std::optional<std::string>> lookup_key() override;
    Status<> store_key(std::string_view key) override;
    void forget_key();
    void set_reachable(bool reachable);

private:
    std::mutex lock_;
    std::optional<std::string> key_;
    bool reachable_ = true;
};

// The prefix that starts every protected form.
inline constexpr std::string_view kProtectedMagic = "VAIPROT1";

// Seals the bytes; the key is created in the store when it has none. Fails
// (never falls back to the clear form) when the store can't be reached.
Result<std::string> protect(std::string_view bytes, KeyStore& keys);
// Opens a protected form; fails on anything else, on a missing key and on
// bytes that were changed.
Result<std::string> unprotect(std::string_view bytes, KeyStore& keys);

// The same with the process's key store: the Secret Service, unless a test
// has put another one in its place.
Result<std::string> protect(std::string_view bytes);
Result<std::string> unprotect(std::string_view bytes);
std::shared_ptr<KeyStore> default_key_store();
// For tests: replaces the process's key store (none restores the Secret Service).
void set_default_key_store(std::shared_ptr<KeyStore> keys);

}  // namespace vanto_ai::os
