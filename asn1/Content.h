// The content of a ContentInfo: plain, signed, digested, encrypted or time-stamped data.
//
// decode copies every octet field into the object. decodeInPlace lets the primitive octets of a
// document (plain data, an encapsulated or encrypted content), and the received bodies of the
// certificates and CRLs it carries, point into the Buffer instead, which must then outlive the
// object; only constructed strings, whose segments are joined, are copied. Clones always own their
// octets. Decoders return 1 or 0; signed data, and contents that hold it,
// also return 2 when only the certificates failed.
#pragma once

#include <cstdint>

class Buffer;

class Content {
public:
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    virtual ~Content();

    // A new deep copy of the same class.
    virtual Content* clone() const = 0;
    virtual uint32_t encodedLength(Buffer* b) const = 0;
    // Appends the DER encoding.
    virtual void encode(Buffer* b) const = 0;
    virtual int decode(Buffer* b) = 0;
    virtual int decodeInPlace(Buffer* b) = 0;

protected:
    Content() = default;

    // The INTEGER at the head of the SEQUENCE at the read position (of either length form), which
    // is left where it was; -1 when there is none.
    static int peekVersion(Buffer* b);
};
