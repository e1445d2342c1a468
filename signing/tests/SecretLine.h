// A line of standard input holding a secret, wiped when it goes: the test programs read PINs and
// passwords this way, never from their arguments.
#pragma once

#include <openssl/crypto.h>

#include <iostream>
#include <string>

class SecretLine {
public:
    SecretLine() { std::getline(std::cin, text); }
    SecretLine(const SecretLine&) = delete;
    SecretLine& operator=(const SecretLine&) = delete;
    ~SecretLine() {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
    const std::string& value() const { return text; }

private:
    std::string text;
};
