#include "PasswordBasedMac.h"

namespace nexa {

void PasswordBasedMac::reset()
{
    key.reset();
}

void PasswordBasedMac::setKey(const unsigned char* newKey, size_t length)
{
    if (newKey == nullptr)
        key.reset();
    else
        key.emplace(newKey, newKey + length);
}

void PasswordBasedMac::update(const unsigned char*, size_t)
{
}

bool PasswordBasedMac::mac(const unsigned char* data, size_t length, unsigned char* out)
{
    return computeMac(data, length, out);
}

bool PasswordBasedMac::final(unsigned char* out)
{
    return finishMac(out);
}

void PasswordBasedMac::setDigest(MessageDigest* newDigest)
{
    digest = newDigest;
    macLength = digest != nullptr ? digest->getLength() : 0;
}

bool PasswordBasedMac::computeMac(const unsigned char*, size_t, unsigned char*)
{
    return false;
}

bool PasswordBasedMac::finishMac(unsigned char*)
{
    return false;
}

} // namespace nexa
