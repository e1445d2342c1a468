// Checks shared by the fuzz targets of the PKI types: whatever decodes must measure what it
// writes, decode again from what it wrote and write the same bytes again; names must render in
// every text and XML form; decoding while digesting through the built-in token must agree with
// the plain decode.
#pragma once

#include "../fuzzing.h"
#include "Buffer.h"
#include "Name.h"
#include "SecureBuffer.h"
#include "XmlDocument.h"
#include "nameTables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// The value writes as many bytes as it measures, reads them all back, and the copy read writes the
// same bytes again.
template <class T>
void checkRoundTrip(const T& value) {
    Buffer out;
    value.encode(&out);
    check(out.getLength() == value.encodedLength(&out));
    T again;
    check(again.decode(&out) == 1);
    check(out.getPosition() == out.getLength());
    Buffer second;
    again.encode(&second);
    check(second.getLength() == out.getLength());
    check(std::memcmp(second.getData(), out.getData(), out.getLength()) == 0);
}

template <class T>
std::unique_ptr<T> decodeAndRoundTrip(const uint8_t* data, size_t size) {
    Buffer in;
    in.attach(data, uint32_t(size));
    auto value = std::make_unique<T>();
    int result = value->decode(&in);
    check(in.getPosition() <= in.getCapacity());
    if (!result)
        return nullptr;
    checkRoundTrip(*value);
    return value;
}

// decodeInPlace over a copy of the input and decode over the input give the same result, which
// result receives. walk sees the object decoded in place, then its clone once that copy of the
// input is wiped and freed, so the clone must own all it reads. The clone; null when nothing
// decoded.
template <class T, class Walk>
std::unique_ptr<T> decodeInPlaceAndClone(const uint8_t* data, size_t size, int* result, Walk walk) {
    std::vector<uint8_t> file(data, data + size);
    Buffer in;
    in.attach(file.data(), uint32_t(file.size()));
    T inPlace;
    *result = inPlace.decodeInPlace(&in);
    check(in.getPosition() <= in.getCapacity());
    Buffer copied;
    copied.attach(data, uint32_t(size));
    T decoded;
    check(decoded.decode(&copied) == *result);
    if (!*result)
        return nullptr;
    walk(inPlace);
    std::unique_ptr<T> copy(inPlace.clone());
    in.attach(nullptr, 0);
    std::fill(file.begin(), file.end(), 0);
    file.clear();
    file.shrink_to_fit();
    walk(*copy);
    return copy;
}

// decodeWithTbsDigest succeeds exactly where decode does, and keeps a digest only then.
template <class T>
std::unique_ptr<T> decodeWithDigest(const uint8_t* data, size_t size, bool decoded) {
    SecureBuffer in(builtInDevice());
    in.attach(data, uint32_t(size));
    auto value = std::make_unique<T>();
    int result = value->decodeWithTbsDigest(&in);
    check(result == (decoded ? 1 : 0));
    check(result || !value->peekTbsDigest());
    return value;
}

// Every writer's text stays within its area.
inline void renderName(const Name* name) {
    if (!name)
        return;
    for (char* text : {name->toText(), name->toTextUtf8(),
                       name->toDnString(nameOidTable, nameKeyTable, nameTableRows),
                       name->toDnStringUtf8(nameOidTable, nameKeyTable, nameTableRows),
                       name->toLabelledText(nameOidTable, nameLabelTable, nameTableRows),
                       name->toXmlText(nameOidTable, nameKeyTable, nameTableRows),
                       name->toAttributeLines(nameOidTable, nameKeyTable, nameTableRows)}) {
        check(std::strlen(text) < Name::textCapacity);
        delete[] text;
    }
    XmlDocument document(nullptr);
    document.addElement("name");
    name->toXml(nameOidTable, nameKeyTable, nameTableRows, &document);
    check(document.serialize() != nullptr);
    std::unique_ptr<Name> copy(name->clone());
    copy->normalize();
    std::unique_ptr<Name> reversed(copy->reversed());
}

// Decoders of one input each, picked by the first byte of the input (the rest is theirs).
using Decoder = void (*)(const uint8_t* data, size_t size);

template <class T>
void roundTripOnly(const uint8_t* data, size_t size) {
    decodeAndRoundTrip<T>(data, size);
}

template <size_t N>
int decodeByFirstByte(const Decoder (&decoders)[N], const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16))
        return 0;
    decoders[data[0] % N](data + 1, size - 1);
    return 0;
}
