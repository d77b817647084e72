#pragma once
// Direct access to the saved sign-in items of the Secret Service, independent of the program's own keyring code:
// tests plant items as another program could, and look at what the program stored. Secrets are compared, never
// printed.

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"

namespace session_test {

// How the program's items are named in the keyring: the application identifier followed by ".auth", and the key.
inline std::string service_name() {
    return std::string(q0rv::build::kIdentifier) + ".auth";
}

struct StoredItem {
    std::string label;
    std::string secret; // raw bytes
};

class Keyring {
public:
    Keyring() {
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (error) g_error_free(error);
    }
    ~Keyring() {
        if (service_) g_object_unref(service_);
    }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    bool reachable() const { return service_ != nullptr; }

    // Every item of the key, as the keyring holds it.
    std::vector<StoredItem> items(std::string_view key) const { return find(session_attributes(key)); }

    std::optional<StoredItem> only_item(std::string_view key) const {
        auto found = items(key);
        if (found.size() != 1) return std::nullopt;
        return found.front();
    }

    // Plants an item as another program might: any bytes, any label.
    bool plant(std::string_view key, std::string_view secret, const std::string& label) const {
        return store(session_attributes(key), secret, label);
    }

    bool remove_all(std::string_view key) const { return clear(session_attributes(key)); }

    // Refuses to let tests wipe a real signed-in session: they run only in a keyring that holds no session items
    // of the program, or that this guard has marked as a test keyring before.
    bool throwaway(const std::vector<std::string_view>& keys) const {
        if (!reachable()) return false;
        if (!find(marker_attributes()).empty()) return true;
        for (std::string_view key : keys)
            if (!items(key).empty()) return false;
        return store(marker_attributes(), "test keyring", "Q0RV test keyring marker");
    }

private:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    static Attributes session_attributes(std::string_view key) {
        return {{"service", service_name()}, {"account", std::string(key)}};
    }
    static Attributes marker_attributes() { return {{"q0rv-test", "throwaway-keyring"}}; }

    static GHashTable* table(const Attributes& attributes) {
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        for (const auto& [name, value] : attributes)
            g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
        return table;
    }

    std::vector<StoredItem> find(const Attributes& attributes) const {
        std::vector<StoredItem> found;
        if (!service_) return found;
        GHashTable* query = table(attributes);
        GError* error = nullptr;
        GList* items = secret_service_search_sync(
            service_, nullptr, query,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        g_hash_table_unref(query);
        if (error) {
            ADD_FAILURE() << "keyring search failed: " << error->message;
            g_error_free(error);
        }
        for (GList* entry = items; entry; entry = entry->next) {
            auto* item = SECRET_ITEM(entry->data);
            StoredItem stored;
            gchar* label = secret_item_get_label(item);
            stored.label = label ? label : "";
            g_free(label);
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                stored.secret.assign(bytes, length);
                secret_value_unref(value);
            }
            found.push_back(std::move(stored));
        }
        g_list_free_full(items, g_object_unref);
        return found;
    }

    bool store(const Attributes& attributes, std::string_view secret, const std::string& label) const {
        if (!service_) return false;
        GHashTable* query = table(attributes);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        const bool stored = secret_service_store_sync(service_, nullptr, query, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(query);
        if (error) {
            ADD_FAILURE() << "keyring store failed: " << error->message;
            g_error_free(error);
        }
        return stored;
    }

    bool clear(const Attributes& attributes) const {
        if (!service_) return false;
        GHashTable* query = table(attributes);
        GError* error = nullptr;
        secret_service_clear_sync(service_, nullptr, query, nullptr, &error);
        g_hash_table_unref(query);
        if (error) {
            ADD_FAILURE() << "keyring clear failed: " << error->message;
            g_error_free(error);
            return false;
        }
        return true;
    }

    SecretService* service_ = nullptr;
};

// Fails the whole test program before any test runs when no throw-away keyring is at hand. It ends the program:
// gtest would report the tests of a failed environment as skipped, which a test run counts as passed.
class ThrowawayKeyring : public ::testing::Environment {
public:
    explicit ThrowawayKeyring(std::vector<std::string_view> keys) : keys_(std::move(keys)) {}
    void SetUp() override {
        Keyring keyring;
        const char* failure = nullptr;
        if (!keyring.reachable())
            failure = "no Secret Service: run under dbus-run-session -- tools/with-keyring.sh";
        else if (!keyring.throwaway(keys_))
            failure = "this keyring already holds a saved sign-in of the program; run the tests in a throw-away "
                      "keyring (tools/with-keyring.sh with a temporary HOME)";
        if (!failure) return;
        std::fprintf(stderr, "%s\n", failure);
        std::fflush(stderr);
        std::_Exit(1);
    }

private:
    std::vector<std::string_view> keys_;
};

} // namespace session_test
