#include "TsaCredentials.h"

#include <libsecret/secret.h>

#include <memory>

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {"org.nexa.Tsa",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"url", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

const SecretSchema* accountSchema() {
    static const SecretSchema value = {"org.nexa.Account",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

}  // namespace

bool TsaCredentials::store(const std::string& url, const std::string& user,
                           const std::string& password, std::string* failure) {
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "url", url.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> cleared(raw);
    raw = nullptr;
    const std::string label = "Marcatura temporale " + url;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &raw, "url",
        url.c_str(), "user", user.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!stored && failure)
        *failure = error ? error->message : "Secret Service non disponibile";
    return stored;
}

namespace {

// The first item's named attribute and its secret.
bool firstItem(GList* items, const char* attribute, std::string* found, std::string* password) {
    if (!items)
        return false;
    SecretRetrievable* item = SECRET_RETRIEVABLE(items->data);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueFree> secret(
        secret_retrievable_retrieve_secret_sync(item, nullptr, &raw));
    std::unique_ptr<GError, ErrorFree> retrieveError(raw);
    std::unique_ptr<GHashTable, TableFree> attributes(secret_retrievable_get_attributes(item));
    const char* name =
        attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), attribute))
                   : nullptr;
    if (!secret || !name)
        return false;
    gsize n = 0;
    const gchar* text = secret_value_get(secret.get(), &n);
    *found = name;
    password->assign(text, n);
    return true;
}

}  // namespace

bool TsaCredentials::find(const std::string& url, std::string* user, std::string* password) {
    GError* raw = nullptr;
    std::unique_ptr<GList, ListFree> items(secret_password_search_sync(
        schema(), SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw, "url", url.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw);
    return firstItem(items.get(), "user", user, password);
}

bool TsaCredentials::storeAccount(const std::string& service, const std::string& account,
                                  const std::string& password, std::string* failure) {
    removeAccount(service);
    GError* raw = nullptr;
    const std::string label = "SefiraX " + service;
    const gboolean stored = secret_password_store_sync(
        accountSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &raw,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!stored && failure)
        *failure = error ? error->message : "Secret Service non disponibile";
    return stored;
}

bool TsaCredentials::findAccount(const std::string& service, std::string* account,
                                 std::string* password) {
    GError* raw = nullptr;
    std::unique_ptr<GList, ListFree> items(secret_password_search_sync(
        accountSchema(), SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw, "service", service.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw);
    return firstItem(items.get(), "account", account, password);
}

bool TsaCredentials::removeAccount(const std::string& service) {
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_sync(accountSchema(), nullptr, &raw, "service",
                                                        service.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    return removed || !error;
}
