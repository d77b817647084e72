#include "native/shell/keychain.h"

#include "build_settings.h"
#include "native/support/c_text.h"

#include <libsecret/secret.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kItemLabel = "Q0RV signed-in account";
constexpr const char* kServiceSuffix = ".auth";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
// The secret is the session's JSON text.
constexpr const char* kContentType = "text/plain";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError that a libsecret call may set.
class ErrorSlot {
public:
    GError** out() { return &error_; }
    ErrorPtr take() { return ErrorPtr(std::exchange(error_, nullptr)); }
    explicit operator bool() const { return error_ != nullptr; }
    ~ErrorSlot() {
        if (error_) g_error_free(error_);
    }

private:
    GError* error_ = nullptr;
};

const std::string& session_service() {
    static const std::string name = std::string(q0rv::build::kIdentifier) + kServiceSuffix;
    return name;
}

// Items are matched by service and account alone, whatever schema name another program stored them under. The
// schema borrows `service`, which names the items this program creates.
SecretSchema item_schema(const std::string& service) {
    return SecretSchema{
        service.c_str(),
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
}

// The attributes that name an item. The table borrows its strings, which must outlive it.
AttributesPtr item_query(const std::string& service, const std::string& account) {
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(account.c_str()));
    return attributes;
}

bool unavailable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
}

int32_t status_of(const GError* error) {
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return kDesktopSessionLocked;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return kDesktopSessionNotFound;
        case SECRET_ERROR_PROTOCOL:
            return kDesktopSessionInternal;
        default:
            return kDesktopSessionIoError;
        }
    }
    if (unavailable(error)) return kDesktopSessionNotAvailable;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return kDesktopSessionCancelled;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
        return kDesktopSessionDenied;
    return kDesktopSessionIoError;
}

// Connects to the Secret Service and opens a session for transferring secrets. Any failure here means there is no
// keyring to talk to.
int32_t connect(GObjectPtr<SecretService>& service) {
    ErrorSlot error;
    service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) return kDesktopSessionNotAvailable;
    return kDesktopSessionOk;
}

// The item is created in the default collection, which is where the desktop's own keyring tools look for it.
int32_t create_item(SecretService* service, const SecretSchema& schema, GHashTable* attributes, const char* label,
                    SecretValue* value) {
    ErrorSlot error;
    if (secret_service_store_sync(service, &schema, attributes, SECRET_COLLECTION_DEFAULT, label, value, nullptr,
                                  error.out()))
        return kDesktopSessionOk;
    ErrorPtr failure = error.take();
    if (!failure) return kDesktopSessionIoError;
    if (g_error_matches(failure.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
        return kDesktopSessionNoDefaultKeyring;
    return status_of(failure.get());
}

// The first item of a search that is unlocked, or none.
SecretItem* first_unlocked(GList* items) {
    for (GList* entry = items; entry; entry = entry->next)
        if (!secret_item_get_locked(SECRET_ITEM(entry->data))) return SECRET_ITEM(entry->data);
    return nullptr;
}

} // namespace

namespace native::keychain {

int32_t read(const std::string& service_name, const std::string& account, std::optional<std::string>& text) {
    text.reset();
    GObjectPtr<SecretService> service;
    if (int32_t status = connect(service); status != kDesktopSessionOk) return status;

    // The search unlocks what it can, asking the user where the keyring wants that, and loads the secrets of the
    // unlocked items. An item that stays locked is a saved secret that cannot be read now, not a missing one.
    const SecretSchema schema = item_schema(service_name);
    AttributesPtr attributes = item_query(service_name, account);
    ErrorSlot error;
    ItemListPtr items(secret_service_search_sync(
        service.get(), &schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        error.out()));
    if (error) {
        int32_t status = status_of(error.take().get());
        return status == kDesktopSessionNotFound ? kDesktopSessionOk : status;
    }
    if (!items) return kDesktopSessionOk;
    SecretItem* item = first_unlocked(items.get());
    if (!item) return kDesktopSessionLocked;
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) return kDesktopSessionLocked;

    // The secret is bytes: whatever another program stored, it is text only if it decodes.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (length > 0 && !g_utf8_validate_len(bytes, length, nullptr)) return kDesktopSessionNotText;
    text = std::string(bytes, length);
    return kDesktopSessionOk;
}

int32_t store(const std::string& service_name, const std::string& account, const std::string& label,
              std::string_view text) {
    GObjectPtr<SecretService> service;
    if (int32_t status = connect(service); status != kDesktopSessionOk) return status;

    const SecretSchema schema = item_schema(service_name);
    AttributesPtr attributes = item_query(service_name, account);
    SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), kContentType));

    ErrorSlot search_error;
    ItemListPtr items(secret_service_search_sync(
        service.get(), &schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, search_error.out()));
    if (search_error) return status_of(search_error.take().get());
    if (!items) return create_item(service.get(), schema, attributes.get(), label.c_str(), value.get());

    // Existing items keep their label and every other attribute: only the secret changes.
    for (GList* entry = items.get(); entry; entry = entry->next) {
        ErrorSlot error;
        if (!secret_item_set_secret_sync(SECRET_ITEM(entry->data), value.get(), nullptr, error.out())) {
            ErrorPtr failure = error.take();
            return failure ? status_of(failure.get()) : kDesktopSessionIoError;
        }
    }
    return kDesktopSessionOk;
}

int32_t remove(const std::string& service_name, const std::string& account) {
    GObjectPtr<SecretService> service;
    if (int32_t status = connect(service); status != kDesktopSessionOk) return status;

    // Removing succeeds only once no item of the account is left: a locked item that could not be unlocked stays,
    // and the caller hears so.
    const SecretSchema schema = item_schema(service_name);
    AttributesPtr attributes = item_query(service_name, account);
    ErrorSlot search_error;
    ItemListPtr items(secret_service_search_sync(
        service.get(), &schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, search_error.out()));
    if (search_error) return status_of(search_error.take().get());
    if (!items) return kDesktopSessionNotFound;
    for (GList* entry = items.get(); entry; entry = entry->next)
        if (secret_item_get_locked(SECRET_ITEM(entry->data))) return kDesktopSessionLocked;
    for (GList* entry = items.get(); entry; entry = entry->next) {
        SecretItem* item = SECRET_ITEM(entry->data);
        ErrorSlot error;
        if (secret_item_delete_sync(item, nullptr, error.out())) continue;
        ErrorPtr failure = error.take();
        if (!failure) return kDesktopSessionIoError;
        // Gone already: removed by someone else meanwhile.
        if (int32_t status = status_of(failure.get()); status != kDesktopSessionNotFound) return status;
    }
    return kDesktopSessionOk;
}

} // namespace native::keychain

extern "C" int32_t desktop_session_read(const char* key, char** text) {
    *text = nullptr;
    std::optional<std::string> secret;
    if (int32_t status = native::keychain::read(session_service(), key, secret); status != kDesktopSessionOk)
        return status;
    if (!secret) return kDesktopSessionOk;
    char* copy = native::copy_out(*secret);
    if (!copy) return kDesktopSessionNoMemory;
    *text = copy;
    return kDesktopSessionOk;
}

extern "C" int32_t desktop_session_write(const char* key, const char* text) {
    return native::keychain::store(session_service(), key, kItemLabel, text);
}

extern "C" int32_t desktop_session_remove(const char* key) {
    const int32_t status = native::keychain::remove(session_service(), key);
    return status == kDesktopSessionNotFound ? kDesktopSessionOk : status;
}
