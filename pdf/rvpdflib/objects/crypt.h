// The Standard security handler (ISO 32000-1 7.6, revisions 2 to 4, and the AES-256 revision 5):
// password checks, the file key, and decryption of the strings and streams of a document.
#pragma once

#include "objects/xref.h"

enum rvpdfs_crypt_method { CRYPT_NONE = 0, CRYPT_RC4 = 1, CRYPT_AESV2 = 2, CRYPT_AESV3 = 3 };

struct rvpdfs_crypt_filter {
    int method;
    int length;  // key length in bits
};

struct rvpdfs_crypt {
    unsigned char id[32];
    int id_len;
    int v;
    int length;  // key length in bits
    rvpdf_obj* cf;
    rvpdfs_crypt_filter stmf;
    rvpdfs_crypt_filter strf;
    int r;
    unsigned char o[48];
    unsigned char u[48];
    unsigned char oe[32];
    unsigned char ue[32];
    int p;
    int encrypt_metadata;
    int encrypt_num;  // number of the /Encrypt object, whose strings are never encrypted; 0 direct
    int authenticated;
    unsigned char key[32];
};

rvpdf_error rvpdfs_create_crypt(rvpdfs_crypt** out, rvpdf_obj* enc, rvpdf_obj* id);
void rvpdfs_free_crypt(rvpdfs_crypt* crypt);

// 1 when the document has no handler or the password is accepted as user or owner password; the
// key of an accepted password is kept, and every object cached before then is decrypted.
int rvpdfs_authenticate_password(rvpdfs_xref* xref, const char* password);
// 1 when a handler exists and the empty password is refused.
int rvpdfs_needs_password(rvpdfs_xref* xref);

// Decrypts the strings of a freshly parsed object in place (nothing without a key).
void rvpdfs_crypt_obj(rvpdfs_crypt* crypt, rvpdf_obj* obj, int num, int gen);
// Stream decryption with the stream filter, over the chain (taken over).
rvpdf_error rvpdfs_open_crypt(rvpdf_stream** out, rvpdf_stream* chain, rvpdfs_crypt* crypt, int num,
                              int gen);
// Stream decryption with a named crypt filter of /CF; Identity and unknown names pass the chain.
rvpdf_error rvpdfs_open_crypt_with_filter(rvpdf_stream** out, rvpdf_stream* chain,
                                          rvpdfs_crypt* crypt, const char* name, int num, int gen);

int rvpdfs_has_permission(rvpdfs_xref* xref, int bits);
const unsigned char* rvpdfs_get_crypt_key(rvpdfs_xref* xref);
int rvpdfs_get_crypt_revision(rvpdfs_xref* xref);
const char* rvpdfs_get_crypt_method(rvpdfs_xref* xref);
int rvpdfs_get_crypt_length(rvpdfs_xref* xref);
