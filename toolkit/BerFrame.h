// The header of a constructed element read in either length form. A definite content must lie
// within the written data; an indefinite one runs up to its end-of-contents octets, which the
// frame reads when it is closed. Inside an indefinite content the end is recognised by its first
// zero byte before any header is read, since the header reader would skip zero bytes.
#pragma once

#include <cstdint>

class Buffer;

class BerFrame {
public:
    // Reads a header whose tag must be the given one; 1 or 0.
    int open(Buffer* b, unsigned char tag);
    bool isDefinite() const { return definite; }
    // True at the end of the content: its end position, or the end-of-contents octets.
    bool atEnd(const Buffer* b) const;
    // True unless an indefinite content is at its end-of-contents octets: a required field may
    // start here. The header reader would skip those zero bytes and take the field from beyond.
    bool holdsField(const Buffer* b) const;
    // True when a definite content was overrun: the position stands beyond its end.
    bool isPast(const Buffer* b) const;
    // The tag of the next element of the content; 0 at its end.
    unsigned char nextTag(const Buffer* b) const;
    // Definite: 1 when the content was used up exactly. Indefinite: the end-of-contents octets are
    // read; 1 when they were there.
    int close(Buffer* b) const;

private:
    bool definite = true;
    uint32_t end = 0;
};
