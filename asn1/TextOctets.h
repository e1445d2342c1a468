// The content octets of a string element (a URI, a file name, a display text, a free text) with
// its tag, kept exactly as received, NUL bytes included, so that a value is written back as it
// came; a text handed out ends at its first NUL. Absent until set or read.
#pragma once

#include <cstdint>
#include <string>

class Buffer;

class TextOctets {
public:
    bool present() const { return held; }
    unsigned char tag() const { return tagOctet; }
    uint32_t size() const { return uint32_t(octets.size()); }
    const std::string& peek() const { return octets; }
    void clear();
    // The text without its terminating NUL under the tag; null clears.
    void setText(unsigned char tag, const char* text);
    // n octets under the tag; null clears.
    void setBytes(unsigned char tag, const unsigned char* bytes, uint32_t n);
    // New NUL-terminated copy (delete[] by the caller), null when absent.
    char* newText() const;
    // New copy of the octets (delete[] by the caller), null when absent.
    unsigned char* newBytes() const;
    // 255 when both are absent, or present with the same tag and octets.
    unsigned char equals(const TextOctets& other) const;

    // A definite element under the tag (under any tag octet but 0 when tag is anyTag) whose content
    // lies within the data; 1 or 0.
    static constexpr unsigned char anyTag = 0;
    int read(Buffer* b, unsigned char tag);
    // Nothing when absent.
    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;

private:
    bool held = false;
    unsigned char tagOctet = 0;
    std::string octets;
};
