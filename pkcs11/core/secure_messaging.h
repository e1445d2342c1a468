// ISO/IEC 7816-4 secure messaging of the national services card: the command data enciphered in
// DO 87 (3DES-CBC, zero IV, ISO/IEC 9797-1 padding method 2) and a retail MAC in DO 8E over an
// optional 8-byte nonce, the header block CLA' INS P1 P2 00 00 00 00 and the payload object.
// Data objects have one tag byte and one length byte. Keys are 24 bytes, K1 | K2 | K3.
//
// Results are 1 or a malloc'd buffer the caller frees for success, 0 or null for failure; the
// reason goes to the trace log, which names lengths but never card data.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Commands carry at most this much data: the protected command stays a short APDU. */
enum { SM_MAX_COMMAND_DATA = 223 };

/* ISO/IEC 9797-1 MAC algorithm 3 over data padded with zeros to whole blocks (none added when it
   already is whole): single-DES CBC with K1, then D(K2) and E(K3) of the last block. 1, or 0 for a
   null argument or a length of 0. */
int MAC3_ISO9797_mac_padded(const unsigned char key[24], const unsigned char* data, size_t length,
                            unsigned char mac[8]);
/* Padding method 2 (80 00...: 1 to 8 bytes) and 3DES-CBC from a zero IV; *length becomes the
   cipher text's. */
unsigned char* ISO9797_enc_padded_TripleDes(const unsigned char key[24], const unsigned char* data,
                                            size_t* length);
/* 3DES-CBC decryption cut at the last 0x80 byte; null for a length that is not a non-zero
   multiple of 8 or plain text without the 0x80. */
unsigned char* ISO9797_dec_padded_TripleDes(const unsigned char key[24], const unsigned char* data,
                                            size_t* length);

/* The protected form of the command whose header is apdu[0..3], with dataLength bytes of data
   (at most SM_MAX_COMMAND_DATA) and the expected length le (0-255); nonce may be null.
   *outLength = n + 19, n being the padded data's length. */
unsigned char* securemessaging_encode(const unsigned char macKey[24],
                                      const unsigned char encKey[24], const unsigned char* nonce,
                                      const unsigned char* apdu, const unsigned char* data,
                                      size_t dataLength, unsigned le, size_t* outLength);
/* The data of a protected response (its status word, the last two bytes, left out): the
   deciphered DO 87 or the plain DO 81. *macOk is 1 when DO 8E holds the MAC over nonce (when
   given), the header block of the plain command apdu and the payload object; *valid is 1 when a
   payload was found. Null when the response holds no usable payload. */
unsigned char* securemessaging_decode(const unsigned char macKey[24],
                                      const unsigned char encKey[24], const unsigned char* nonce,
                                      const unsigned char* apdu, const unsigned char* response,
                                      size_t responseLength, size_t* outLength, int* macOk,
                                      int* valid);

#ifdef __cplusplus
}
#endif
