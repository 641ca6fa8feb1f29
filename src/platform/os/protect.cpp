/*
 * Encrypts small secrets with libsodium's secretbox under one random 32-byte key per computer,
 * kept in a KeyStore: the desktop Secret Service through libsecret, or an in-memory store for
 * tests. protect finds the key, or makes and stores one on first use, then writes the magic
 * prefix, a fresh random nonce, and the MAC with the ciphertext. unprotect checks that layout and
 * opens it with the stored key, but never creates one. The default store is a process-wide slot
 * behind a mutex, filled lazily and replaceable by set_default_key_store.
 */
#include "platform/os/protect.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <mutex>

namespace vanto_ai::os {

namespace {

// libsodium's secretbox sizes: a 32-byte key, a 24-byte nonce and a 16-byte MAC. The assert keeps
// from_hex's 64-character expectation in step with the key size.
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32);

// sodium_init runs once, on the first call. Its result is cached, so a failed start fails every
// later protect and unprotect too. A result of 1 (already started elsewhere) also counts as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Items are matched on the single string attribute "purpose"; the null-named entry ends the
// attribute list. The schema is static, so the pointer stays valid for every libsecret call.
const SecretSchema* token_key_schema() {
    static const SecretSchema schema = {
        "ai.vanto.desktop.DeviceTokenKey", SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}
constexpr const char* kPurpose = "device-token";

// Frees the GError (if any) and returns its message, or the fallback when there is no error or no
// message.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// The key is kept in the Secret Service as hex text: its secrets are text.
std::string to_hex(std::string_view bytes) {
    // Two hex characters per byte plus the NUL that sodium_bin2hex writes: 32 bytes give 65
    // characters, and pop_back leaves 64.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    hex.pop_back();
    return hex;
}

// Only exactly 32 decoded bytes make a key. For example, 62 hex characters decode to 31 bytes and
// give none, and more than 64 overflow the buffer, so sodium_hex2bin fails.
std::optional<std::string> from_hex(std::string_view hex) {
    std::string bytes(kKeyBytes, '\0');
    std::size_t len = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(),
                       nullptr, &len, nullptr) != 0 ||
        len != kKeyBytes) {
        return std::nullopt;
    }
    return bytes;
}

// Every call here stays away from the keyring's unlock prompt: the token is
// read at start-up with no user interface, as the Windows data protection API
// reads it, and a locked keyring is a key that can't be had.
class SecretServiceKeyStore final : public KeyStore {
public:
    Result<std::optional<std::string>> lookup_key() override {
        GError* error = nullptr;
        GHashTable* attributes = secret_attributes_build(token_key_schema(), "purpose", kPurpose, nullptr);
        // Without SECRET_SEARCH_UNLOCK, locked items are found but left locked,
        // and only the unlocked ones have their secret loaded.
        GList* items = secret_service_search_sync(nullptr, token_key_schema(), attributes,
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                                 SECRET_SEARCH_LOAD_SECRETS),
                                                  nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return make_error("the Secret Service isn't available: " + take_error(error, "no error text"));
        }
        std::optional<std::string> key;
        bool locked = false;
        // Stops at the first unlocked item holding a valid key. Locked items are noted and
        // skipped. An item whose text does not decode leaves key empty, so the search goes on.
        for (GList* at = items; at != nullptr && !key; at = at->next) {
            SecretItem* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string hex(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
            secret_value_unref(value);
            key = from_hex(hex);  // a value that is not a key counts as none
            sodium_memzero(hex.data(), hex.size());
        }
        g_list_free_full(items, g_object_unref);
        // A locked item is an error only when no unlocked item gave a key. Finding no item at all
        // returns none, which makes protect create a key.
        if (!key && locked) return make_error(std::string(kLockedText));
        return key;
    }

    Status<> store_key(std::string_view key) override {
        // Storing into a locked collection, or into one that doesn't exist
        // yet, would ask the person for a password: refuse instead.
        GError* error = nullptr;
        // SECRET_SERVICE_NONE and SECRET_COLLECTION_NONE open no session and load nothing, so
        // neither call can start an unlock prompt. A null collection means the default alias names
        // no keyring.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (service == nullptr || error) {
            if (service) g_object_unref(service);
            return make_error("the Secret Service isn't available: " + take_error(error, "no service"));
        }
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        g_object_unref(service);
        if (error) {
            if (collection) g_object_unref(collection);
            return make_error("the Secret Service isn't available: " + take_error(error, "no error text"));
        }
        if (collection == nullptr) return make_error(std::string("the Secret Service has no default keyring"));
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) return make_error(std::string(kLockedText));

        // The hex copy is wiped after the store call whether it succeeded or not.
        std::string hex = to_hex(key);
        const gboolean stored = secret_password_store_sync(token_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                           "Vanto AI device sign-in key", hex.c_str(), nullptr,
                                                           &error, "purpose", kPurpose, nullptr);
        sodium_memzero(hex.data(), hex.size());
        if (!stored || error) {
            return make_error("the Secret Service isn't available: " + take_error(error, "the key wasn't stored"));
        }
        return ok_status();
    }

private:
    static constexpr std::string_view kLockedText = "the keyring that keeps this computer's sign-in key is locked";
};

// The mutexes and the slot are allocated and never freed, so they are never destroyed at exit and
// stay usable during late shutdown.
std::mutex& default_lock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::shared_ptr<KeyStore>& default_slot() {
    static auto* slot = new std::shared_ptr<KeyStore>();
    return *slot;
}

// Serialises key creation within the process, so two first uses make one key.
std::mutex& create_lock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

}  // namespace

// While unreachable, lookup and store fail with the same prefix text as the Secret Service store.
// forget_key still clears the key even when unreachable.
Result<std::optional<std::string>> MemoryKeyStore::lookup_key() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!reachable_) return make_error("the Secret Service isn't available: no test key store");
    return key_;
}

Status<> MemoryKeyStore::store_key(std::string_view key) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!reachable_) return make_error("the Secret Service isn't available: no test key store");
    key_ = std::string(key);
    return ok_status();
}

void MemoryKeyStore::forget_key() {
    std::lock_guard<std::mutex> guard(lock_);
    key_.reset();
}

void MemoryKeyStore::set_reachable(bool reachable) {
    std::lock_guard<std::mutex> guard(lock_);
    reachable_ = reachable;
}

std::shared_ptr<KeyStore> secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

// The lock spans both the lookup and the store, so two first calls in this process share one key.
// If storing fails, the new key is wiped and nothing is encrypted.
Result<std::string> protect(std::string_view bytes, KeyStore& keys) {
    if (!sodium_ready()) return make_error("the encryption library couldn't start");
    std::string key;
    {
        std::lock_guard<std::mutex> guard(create_lock());
        auto found = keys.lookup_key();
        if (!found) return make_error(found.error());
        if (found.value()) {
            key = std::move(*found.value());
        } else {
            key.assign(kKeyBytes, '\0');
            randombytes_buf(key.data(), key.size());
            auto stored = keys.store_key(key);
            if (!stored) {
                sodium_memzero(key.data(), key.size());
                return make_error(stored.error());
            }
        }
    }
    // Output layout: magic, then nonce, then MAC, then ciphertext. For 10 input bytes that is the
    // magic plus 24 + 16 + 10 bytes.
    std::string out(kProtectedMagic);
    out.resize(kProtectedMagic.size() + kNonceBytes + kMacBytes + bytes.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kProtectedMagic.size());
    randombytes_buf(nonce, kNonceBytes);
    // crypto_secretbox_easy writes the MAC followed by the ciphertext just after the nonce, using
    // the nonce that sits in the output itself.
    crypto_secretbox_easy(nonce + kNonceBytes, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          nonce, reinterpret_cast<const unsigned char*>(key.data()));
    sodium_memzero(key.data(), key.size());
    return out;
}

Result<std::string> unprotect(std::string_view bytes, KeyStore& keys) {
    if (!sodium_ready()) return make_error("the encryption library couldn't start");
    // This minimum length keeps `sealed` at least kMacBytes, so the plaintext size below cannot
    // wrap around.
    if (bytes.size() < kProtectedMagic.size() + kNonceBytes + kMacBytes ||
        bytes.substr(0, kProtectedMagic.size()) != kProtectedMagic) {
        return make_error("not protected data");
    }
    auto found = keys.lookup_key();
    if (!found) return make_error(found.error());
    // Unlike protect, a missing key is an error here: a new key could not open old data.
    if (!found.value()) return make_error("the protection key is missing");
    std::string key = std::move(*found.value());
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data() + kProtectedMagic.size());
    // sealed counts the MAC plus the ciphertext. For example, a 50-byte sealed part yields 34
    // bytes of plaintext.
    const std::size_t sealed = bytes.size() - kProtectedMagic.size() - kNonceBytes;
    std::string out(sealed - kMacBytes, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + kNonceBytes,
                                              sealed, nonce, reinterpret_cast<const unsigned char*>(key.data()));
    sodium_memzero(key.data(), key.size());
    // Opening fails when the key differs or any byte of the nonce, MAC or ciphertext was changed.
    // The output buffer is then dropped unused.
    if (rc != 0) return make_error("the protected data doesn't open with this computer's key");
    return out;
}

// The first call without a set store creates the Secret Service store. After
// set_default_key_store(nullptr), the next call creates a fresh one. Callers holding the returned
// pointer keep their store alive even after it is replaced.
std::shared_ptr<KeyStore> default_key_store() {
    std::lock_guard<std::mutex> guard(default_lock());
    auto& slot = default_slot();
    if (!slot) slot = secret_service_key_store();
    return slot;
}

void set_default_key_store(std::shared_ptr<KeyStore> keys) {
    std::lock_guard<std::mutex> guard(default_lock());
    default_slot() = std::move(keys);
}

// Each call fetches the current default store, so a replacement applies to the next call.
Result<std::string> protect(std::string_view bytes) { return protect(bytes, *default_key_store()); }
Result<std::string> unprotect(std::string_view bytes) { return unprotect(bytes, *default_key_store()); }

}  // namespace vanto_ai::os
