/*
 * Stores, finds and removes accounts in the Secret Service through libsecret, which is loaded at
 * run time. Each public method first asks secret() for the table of bound functions and gives
 * false when there is none. The objects libsecret returns are freed through the same table, by the
 * deleters below. Both ways of storing first clear what is held under the url or the service, and
 * both searches hand their result to firstItem.
 */
#include "TsaCredentials.h"

#include "lazyLibrary.h"

#include <libsecret/secret.h>

#include <memory>

namespace {

// libsecret's functions used here, and GLib's through it, bound on the first use.
struct Secret {
    // decltype does not evaluate its operand, so these lines take the exact function types from
    // the headers without needing the library when the program is linked.
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_password_store_sync) store;
    decltype(&secret_password_search_sync) search;
    decltype(&secret_retrievable_retrieve_secret_sync) retrieveSecret;
    decltype(&secret_retrievable_get_attributes) attributes;
    decltype(&secret_value_get) valueText;
    decltype(&secret_value_unref) valueUnref;
    decltype(&g_error_free) errorFree;
    decltype(&g_list_free_full) listFreeFull;
    decltype(&g_object_unref) objectUnref;
    decltype(&g_hash_table_lookup) tableLookup;
    decltype(&g_hash_table_unref) tableUnref;
};

// The bound library; null when it cannot be loaded.
const Secret* secret() {
    // The lambda runs once, on the first call, and its result is kept even when it is null: a
    // library that could not be bound is not tried again while the process runs.
    static const Secret* const bound = [] {
        static const LazyLibrary library("libsecret-1.so.0");
        static Secret api;
        // One function that cannot be bound makes the whole table count as absent, so callers test
        // a single pointer and may then use every member.
        const bool complete =
            library.bind("secret_password_clear_sync", &api.clear) &&
            library.bind("secret_password_store_sync", &api.store) &&
            library.bind("secret_password_search_sync", &api.search) &&
            library.bind("secret_retrievable_retrieve_secret_sync", &api.retrieveSecret) &&
            library.bind("secret_retrievable_get_attributes", &api.attributes) &&
            library.bind("secret_value_get", &api.valueText) &&
            library.bind("secret_value_unref", &api.valueUnref) &&
            library.bind("g_error_free", &api.errorFree) &&
            library.bind("g_list_free_full", &api.listFreeFull) &&
            library.bind("g_object_unref", &api.objectUnref) &&
            library.bind("g_hash_table_lookup", &api.tableLookup) &&
            library.bind("g_hash_table_unref", &api.tableUnref);
        return complete ? static_cast<const Secret*>(&api) : nullptr;
    }();
    return bound;
}

// With SECRET_SCHEMA_DONT_MATCH_NAME the schema's name takes no part in a search, and items are
// matched by their attributes alone. The entry with a null name ends the attribute list.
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

// As the name is not matched here either, the attribute names keep the two kinds of item apart: a
// search by service does not match an item that has only url and user.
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

// unique_ptr does not call its deleter for a null pointer, so these deleters use secret() only for
// objects that came from the bound library, when the table is known to exist.
struct ErrorFree {
    void operator()(GError* e) const { secret()->errorFree(e); }
};
// Drops one reference on each item and then frees the list's own cells.
struct ListFree {
    void operator()(GList* l) const { secret()->listFreeFull(l, secret()->objectUnref); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret()->valueUnref(v); }
};
struct TableFree {
    void operator()(GHashTable* t) const { secret()->tableUnref(t); }
};

}  // namespace

namespace {

constexpr char unavailable[] = "Secret Service non disponibile";

}  // namespace

bool TsaCredentials::store(const std::string& url, const std::string& user,
                           const std::string& password, std::string* failure) {
    const Secret* api = secret();
    if (!api) {
        if (failure)
            *failure = unavailable;
        return false;
    }
    GError* raw = nullptr;
    // Clears by url alone, whatever the user: storing "b" for an address that had "a" leaves one
    // item, not two. The result is not tested, because it is also false when there was nothing to
    // remove.
    api->clear(schema(), nullptr, &raw, "url", url.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> cleared(raw);
    // GLib expects the error pointer to be null before a call that may set it. The first error
    // already belongs to cleared.
    raw = nullptr;
    const std::string label = "Marcatura temporale " + url;
    // The attributes are passed as name and value pairs, and the last nullptr ends them. The url
    // and the user become searchable attributes, while the password is the item's secret.
    const gboolean stored =
        api->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                   &raw, "url", url.c_str(), "user", user.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!stored && failure)
        *failure = error ? error->message : unavailable;
    return stored;
}

namespace {

// The first item's named attribute and its secret.
bool firstItem(GList* items, const char* attribute, std::string* found, std::string* password) {
    // GLib's empty list is a null pointer, so this covers a search without a match and one that
    // failed.
    if (!items)
        return false;
    const Secret* api = secret();
    // Searches give SecretRetrievable items.
    auto* item = static_cast<SecretRetrievable*>(items->data);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(api->retrieveSecret(item, nullptr, &raw));
    std::unique_ptr<GError, ErrorFree> retrieveError(raw);
    std::unique_ptr<GHashTable, TableFree> attributes(api->attributes(item));
    // The name points into the attribute table, so it has to be copied before the table is
    // released at the end of the function.
    const char* name = attributes
                           ? static_cast<const char*>(api->tableLookup(attributes.get(), attribute))
                           : nullptr;
    // Both the secret and the attribute must be there before either output is written, so a false
    // result leaves the caller's strings as they were.
    if (!value || !name)
        return false;
    gsize n = 0;
    const gchar* text = api->valueText(value.get(), &n);
    *found = name;
    // The text belongs to the SecretValue and is copied by its length, so a NUL inside the
    // password does not cut it short.
    password->assign(text, n);
    return true;
}

}  // namespace

bool TsaCredentials::find(const std::string& url, std::string* user, std::string* password) {
    const Secret* api = secret();
    if (!api)
        return false;
    GError* raw = nullptr;
    std::unique_ptr<GList, ListFree> items(
        api->search(schema(), SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                    nullptr, &raw, "url", url.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw);
    return firstItem(items.get(), "user", user, password);
}

bool TsaCredentials::storeAccount(const std::string& service, const std::string& account,
                                  const std::string& password, std::string* failure) {
    const Secret* api = secret();
    if (!api) {
        if (failure)
            *failure = unavailable;
        return false;
    }
    // Removing by service alone also drops an item stored under another account name, which a
    // store with different attributes would otherwise leave beside the new one.
    removeAccount(service);
    GError* raw = nullptr;
    const std::string label = "SefiraX " + service;
    const gboolean stored =
        api->store(accountSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                   nullptr, &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!stored && failure)
        *failure = error ? error->message : unavailable;
    return stored;
}

bool TsaCredentials::findAccount(const std::string& service, std::string* account,
                                 std::string* password) {
    const Secret* api = secret();
    if (!api)
        return false;
    GError* raw = nullptr;
    std::unique_ptr<GList, ListFree> items(api->search(
        accountSchema(), SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw, "service", service.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw);
    // The service is the search key, and the account name is read back from the item found.
    return firstItem(items.get(), "account", account, password);
}

bool TsaCredentials::removeAccount(const std::string& service) {
    const Secret* api = secret();
    if (!api)
        return false;
    GError* raw = nullptr;
    const gboolean removed =
        api->clear(accountSchema(), nullptr, &raw, "service", service.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    // libsecret gives false both when nothing matched and when the call failed, but sets the error
    // only for a failure. Removing an account that does not exist therefore counts as success.
    return removed || !error;
}
