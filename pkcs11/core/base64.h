// Streaming Base64 coder (RFC 4648 standard alphabet, "=" padding). Both directions may be fed
// in consecutive pieces; the state carries an unfinished group from one call to the next.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { step_A, step_B, step_C } base64_encodestep;

typedef struct base64_encodestate {
    base64_encodestep step; /* which byte of a 3-byte group comes next */
    char result;            /* pending bits of the group */
    int stepcount;          /* complete groups on the current line */
} base64_encodestate;

typedef enum { step_a, step_b, step_c, step_d } base64_decodestep;

typedef struct base64_decodestate {
    base64_decodestep step; /* which character of a 4-character group comes next */
    char plainchar;         /* bits of the byte being built */
} base64_decodestate;

void base64_init_encodestate(base64_encodestate* state);
/* The alphabet character of 0..63; "=" above. */
char base64_encode_value(int value);
/* Characters written. With lineBreaks a "\n" follows every 18 groups (72 characters). */
size_t base64_encode_block(const char* data, size_t length, char* out, base64_encodestate* state,
                           int lineBreaks);
/* Closes a pending group with "=" padding; with lineBreaks a final "\n". Characters written. */
size_t base64_encode_blockend(char* out, base64_encodestate* state, int lineBreaks);

void base64_init_decodestate(base64_decodestate* state);
/* 0..63, or -1 for a character outside the alphabet. */
int base64_decode_value(char c);
/* Complete bytes written. Characters outside the alphabet are skipped. The bits of an unfinished
   byte are also stored at out[count], so out must hold one byte more than the complete bytes. */
size_t base64_decode_block(const char* text, size_t length, char* out, base64_decodestate* state);

#ifdef __cplusplus
}
#endif
