#include "pkcs11/core/base64.h"

#include "primitives/base64.h"

namespace {

using nexa::primitives::base64Alphabet;
using nexa::primitives::base64NotInAlphabet;
using nexa::primitives::base64Values;

constexpr int kGroupsPerLine = 18;

}  // namespace

extern "C" {

void base64_init_encodestate(base64_encodestate* state) {
    state->step = step_A;
    state->result = 0;
    state->stepcount = 0;
}

char base64_encode_value(int value) {
    return (value >= 0 && value < 64) ? base64Alphabet[value] : '=';
}

size_t base64_encode_block(const char* data, size_t length, char* out, base64_encodestate* state,
                           int lineBreaks) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = in + length;
    char* const start = out;
    unsigned char result = static_cast<unsigned char>(state->result);
    base64_encodestep step = state->step;
    while (in != end) {
        const unsigned char b = *in++;
        switch (step) {
        case step_A:
            *out++ = base64Alphabet[b >> 2];
            result = static_cast<unsigned char>((b & 0x03) << 4);
            step = step_B;
            break;
        case step_B:
            *out++ = base64Alphabet[result | (b >> 4)];
            result = static_cast<unsigned char>((b & 0x0f) << 2);
            step = step_C;
            break;
        case step_C:
            *out++ = base64Alphabet[result | (b >> 6)];
            *out++ = base64Alphabet[b & 0x3f];
            result = 0;
            step = step_A;
            if (lineBreaks && ++state->stepcount == kGroupsPerLine) {
                *out++ = '\n';
                state->stepcount = 0;
            }
            break;
        }
    }
    state->result = static_cast<char>(result);
    state->step = step;
    return static_cast<size_t>(out - start);
}

size_t base64_encode_blockend(char* out, base64_encodestate* state, int lineBreaks) {
    char* const start = out;
    const unsigned char result = static_cast<unsigned char>(state->result);
    switch (state->step) {
    case step_B:
        *out++ = base64Alphabet[result];
        *out++ = '=';
        *out++ = '=';
        break;
    case step_C:
        *out++ = base64Alphabet[result];
        *out++ = '=';
        break;
    case step_A:
        break;
    }
    if (lineBreaks)
        *out++ = '\n';
    return static_cast<size_t>(out - start);
}

void base64_init_decodestate(base64_decodestate* state) {
    state->step = step_a;
    state->plainchar = 0;
}

int base64_decode_value(char c) {
    const uint8_t v = base64Values[static_cast<unsigned char>(c)];
    return v == base64NotInAlphabet ? -1 : v;
}

size_t base64_decode_block(const char* text, size_t length, char* out, base64_decodestate* state) {
    unsigned char* const start = reinterpret_cast<unsigned char*>(out);
    unsigned char* p = start;
    base64_decodestep step = state->step;
    if (step != step_a)
        *p = static_cast<unsigned char>(state->plainchar);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t v = base64Values[static_cast<unsigned char>(text[i])];
        if (v == base64NotInAlphabet)
            continue;
        switch (step) {
        case step_a:
            *p = static_cast<unsigned char>(v << 2);
            step = step_b;
            break;
        case step_b:
            *p++ |= static_cast<unsigned char>(v >> 4);
            *p = static_cast<unsigned char>((v & 0x0f) << 4);
            step = step_c;
            break;
        case step_c:
            *p++ |= static_cast<unsigned char>(v >> 2);
            *p = static_cast<unsigned char>((v & 0x03) << 6);
            step = step_d;
            break;
        case step_d:
            *p++ |= static_cast<unsigned char>(v);
            step = step_a;
            break;
        }
    }
    state->step = step;
    state->plainchar = step != step_a ? static_cast<char>(*p) : 0;
    return static_cast<size_t>(p - start);
}

}  // extern "C"
