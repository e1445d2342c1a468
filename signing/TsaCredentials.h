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
};
