// The time-stamp account of a service address in the Secret Service (libsecret): one item of the
// schema "org.nexa.Tsa" per address, with the attributes url and user, the password as its secret.
#pragma once

#include <string>

class TsaCredentials {
public:
    // Replaces the address's account; false with the failure's text.
    static bool store(const std::string& url, const std::string& user, const std::string& password,
                      std::string* failure);
    // The account of the address; false when there is none or the service cannot be reached. The
    // caller wipes the password.
    static bool find(const std::string& url, std::string* user, std::string* password);

    // The desktop program's one account of a service name (schema "org.nexa.Account", attributes
    // service and account, the password as its secret), found and removed by the service alone.
    // Storing replaces the service's item; false with the failure's text.
    static bool storeAccount(const std::string& service, const std::string& account,
                             const std::string& password, std::string* failure);
    static bool findAccount(const std::string& service, std::string* account,
                            std::string* password);
    static bool removeAccount(const std::string& service);
};
