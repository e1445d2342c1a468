// The signing services: one process-wide token session over a PKCS#11 module loaded by path, the
// error texts, digests and Base64, the token's certificates and signature, and CAdES envelopes.
//
// Conventions shared by every function:
// - Results are 0 for success and -1 (a few 1) for failure; the login and PIN functions return the
//   module's CK_RV. Every function but the getters, cvUnload and IsTokenPresent clears the last
//   error on entry and stores its failure there; cvGetErrorText gives its text.
// - CKA_ID values are bytes with a length: an ID may hold 00 bytes and has no size limit of ours.
// - Outputs go into the caller's buffer within its capacity. An in/out length takes the capacity
//   in and gives the length written out; an output that does not fit writes nothing and fails with
//   cvErrBufferOverflow.
// - Envelopes and coded files are written to a temporary file beside the target and renamed over
//   it once complete: a refusal or a failed write leaves the target as it was.
// - PINs are copied into storage that is wiped; the caller's texts are never written.
// - Diagnostic lines go to standard output, prefixed with the function's name, never with a PIN.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

typedef struct x509_st X509;
typedef struct bio_st BIO;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct pkcs7_st PKCS7;
typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
typedef struct evp_md_st EVP_MD;

// ---- Own error codes ----------------------------------------------------------------------------

inline constexpr uint64_t cvErrInputFormat = 0x90000001;
inline constexpr uint64_t cvErrMemoryStream = 0x90000003;
inline constexpr uint64_t cvErrLoadEnvelope = 0x90000006;
inline constexpr uint64_t cvErrWriteFile = 0x90000007;
inline constexpr uint64_t cvErrReadFile = 0x90000008;
inline constexpr uint64_t cvErrWriteCms = 0x90000009;
inline constexpr uint64_t cvErrAddSignature = 0x9000000C;
inline constexpr uint64_t cvErrInputFile = 0x90000019;
inline constexpr uint64_t cvErrOutputFile = 0x9000001A;
inline constexpr uint64_t cvErrAlgorithm = 0x90000020;
inline constexpr uint64_t cvErrArgument = 0x90000021;
inline constexpr uint64_t cvErrNotLoggedIn = 0x90000034;
inline constexpr uint64_t cvErrNotInitialised = 0x90000036;
inline constexpr uint64_t cvErrCertificateRead = 0x90000037;
inline constexpr uint64_t cvErrCertificateExpired = 0x9000003B;
inline constexpr uint64_t cvErrBufferOverflow = 0x9000003D;
inline constexpr uint64_t cvErrUnknownCipher = 0x90000041;
inline constexpr uint64_t cvErrDecryption = 0x90000042;
inline constexpr uint64_t cvErrNoToken = 0x90000044;
inline constexpr uint64_t cvErrCkaIdNotFound = 0x9000004C;
inline constexpr uint64_t cvErrPrivateKeyNotFound = 0x90000062;
inline constexpr uint64_t cvErrFormatConversion = 0x90000063;
inline constexpr uint64_t cvErrLoadModule = 0x90000064;
inline constexpr uint64_t cvErrNoFunctionList = 0x90000065;
inline constexpr uint64_t cvErrAlreadyInitialised = 0x90000066;
inline constexpr uint64_t cvErrSignerRead = 0x9000006A;
inline constexpr uint64_t cvErrTimeStampResponse = 0x9000006B;
inline constexpr uint64_t cvErrWriteEnvelope = 0x9000006D;
inline constexpr uint64_t cvErrNoSigningKey = 1000;
inline constexpr uint64_t cvErrTokenAbsent = 1070;
inline constexpr uint64_t cvErrNoModule = 1080;

// ---- Token session ------------------------------------------------------------------------------

// Loads the module (dlopen with RTLD_NOW), initialises it, chooses the first slot with a token
// (with a filter: the first whose description, trailing blanks stripped, occurs in the filter text)
// and opens the session, read-write unless readOnly. 0, or 1 with the failure stored.
int cvInitialize(const char* slotFilter, const char* modulePath, int readOnly);
// C_Login as user / security officer; the result is C_Login's, -1 without a session. cvLoginSO,
// cvInitPin and cvSetPin take at most the given number of characters of each text.
long cvLogin(const char* pin);
long cvLoginSO(const char* puk, size_t length);
// 0 logged out, 1 C_Logout failed, 255 no module was ever loaded.
int cvLogout();
long cvInitPin(const char* pin, size_t length);
long cvSetPin(const char* oldPin, size_t oldLength, const char* newPin, size_t newLength);
// C_SetPIN of the whole texts; 1 (nothing stored) without a module.
long cvChangePIN(const char* oldPin, const char* newPin);
// Closes the session, finalises and unloads the module, clears the last error. Always 0.
int cvFinalize();
// Unloads the module without closing or finalising it; the last error stays. Always 0.
int cvUnload();
// 1 when the slot holds a token, else 0.
int IsTokenPresent(CK_SLOT_ID slot);
uint64_t cvGetLastError();
int cvResetError();
// For the application's PC/SC functions, which keep their status codes here.
void cvSetLastError(uint64_t code);
// The CKA_ID of the key that signs the signer being built.
int cvSetSignerCKAID(const unsigned char* id, size_t length);
const unsigned char* cvGetSignerCKAID(size_t* length);
// A UTCTime text of exactly 13 characters YYMMDDhhmmssZ, used as signing time while
// cvSetUseSigningTime is on; -1 for any other text.
int cvSetSigningTime(const char* utcTime);
void cvSetUseSigningTime(int flag);
// The clock of validity checks and signing times; null restores the system clock.
void cvSetClock(time_t (*clock)());

// ---- Error texts --------------------------------------------------------------------------------

// The static text of the last error.
const char* cvGetErrorText();

// ---- Digests and Base64 -------------------------------------------------------------------------

// The "SHA1", "SHA256" or "RIPEMD160" digest of the file at path, or of the buffer without a path,
// written to out as "BIN" bytes or "HEX" lower-case digits, unterminated. An output format other
// than those two returns cvErrArgument without storing it.
long cvDigest(const char* path, const unsigned char* buffer, size_t length, const char* algorithm,
              unsigned char* out, const char* format);
// Mode "e"/"E" encodes into lines of 64 characters, each ended by a newline; "d"/"D" decodes lines
// of any length, the last one with or without its newline.
int cvBufferToBase64(const unsigned char* in, size_t length, unsigned char* out, size_t* outLength,
                     const char* mode);
int cvBase64File(const char* inPath, const char* outPath, const char* mode);

// ---- Token certificates and signature -----------------------------------------------------------

// Key-usage bits of the first byte of a certificate's keyUsage.
inline constexpr int cvUsageDigitalSignature = 0x80;
inline constexpr int cvUsageNonRepudiation = 0x40;
inline constexpr int cvUsageKeyEncipherment = 0x20;
inline constexpr int cvUsageDataEncipherment = 0x10;

// The CKA_ID of the token's last certificate (in the token's order) with nonRepudiation /
// keyEncipherment. 0 when the search ran, the ID written only when one matched; -1 on failure.
int FindCKAID(unsigned char* id, size_t* length);
int FindEncryptionCKAID(unsigned char* id, size_t* length);
// The PEM text of a DER certificate, NUL-terminated (the length leaves the NUL out); keyUsage takes
// the first keyUsage byte when the certificate has one.
int SCDERtoPEM(const unsigned char* der, size_t derLength, char* pem, size_t* pemLength,
               int* keyUsage);
// The value of the first certificate object with the CKA_ID, as "PEM" text or DER; its length or
// -1.
long cvReadCertByCKAID(const char* format, const unsigned char* id, size_t idLength,
                       unsigned char* out, size_t capacity);
// The token's CKM_RSA_PKCS signature of the DigestInfo of the hash (20 bytes for "SHA1" and any
// other name, which means RIPEMD-160; 32 for "SHA256") by the private key with exactly that CKA_ID.
// The signature's length, or -1.
int cvSignHash(const unsigned char* id, size_t idLength, const unsigned char* hash,
               unsigned char* signature, size_t capacity, const char* algorithm);
int cvBuildDigestInfo(const unsigned char* hash, size_t hashLength, unsigned char* out,
                      size_t* outLength, const char* algorithm);
// 0 when the PEM certificate is valid at the clock's time, both bounds included; -1 otherwise.
int cvCheckCertValidity(const char* pem);
// Certificate formats: names beginning with D/d are DER, with P/p PEM.
inline constexpr int cvFormatUnknown = 0;
inline constexpr int cvFormatDer = 1;
inline constexpr int cvFormatPem = 2;
int cvFormatFromName(const char* name);
int cvConvertCertBuffer(const unsigned char* in, size_t length, unsigned char* out,
                        size_t* outLength, const char* from, const char* to);
// The same in place; the length becomes the new length.
int ConvertFormat(unsigned char* buffer, size_t* length, size_t capacity, const char* from,
                  const char* to);
// A certificate read from a file (X509_free by the caller), null when it cannot be read.
X509* cvLoadX509(const char* path, int format);

// ---- CAdES signing with the token ---------------------------------------------------------------

// An attached (.p7m) / detached (.p7s, without signing time) CAdES-BES envelope of the document,
// signed by the token's key with the CKA_ID. 0, or non-zero with the failure stored.
int cvSignFile(const unsigned char* id, size_t idLength, const char* document,
               const char* envelope);
int cvSignFileDetached(const unsigned char* id, size_t idLength, const char* document,
                       const char* envelope);
// Both of the above; certificatePem, when not null, receives the signer's certificate as PEM text.
int cvSignWithCKAID(const unsigned char* id, size_t idLength, const char* document,
                    const char* envelope, int detached, char* certificatePem, size_t* pemLength);
// The envelope of the document with the DER certificate as signer; 0 or 1.
int cvCmsSignToFile(const unsigned char* certificate, size_t length, const char* document,
                    const char* envelope, int detached);
// One more signer in an existing envelope (DER or Base64), over its own content or, for a detached
// envelope, over the content file; the envelope is rewritten in DER.
int cvAddSignerWithCKAID(const unsigned char* id, size_t idLength, const char* envelope,
                         const char* content);
int cvAddSigner(const unsigned char* id, size_t idLength, const char* envelope);
int cvAddSignerDetached(const unsigned char* id, size_t idLength, const char* envelope,
                        const char* content);
int cms_add(const unsigned char* certificate, size_t length, const char* envelope,
            const char* content);
// A counter-signature by the own DER certificate's key (the CKA_ID) on the envelope's signer whose
// certificate is the target (DER or PEM).
int cvAddCounterSignLite(const unsigned char* ownCertificate, size_t ownLength,
                         const unsigned char* id, size_t idLength, const char* envelope,
                         const unsigned char* target, size_t targetLength);

// ---- Signature time-stamps (CAdES-T) -----------------------------------------------------------

// The first step signs the document as cvSignWithCKAID does (detached when asked), keeps the
// envelope and the signer of the token's certificate, and writes the SHA-256 of that signer's
// signature value as 64 hex digits and a NUL (65 bytes) to hex. The envelope's content is never
// held in memory. 0, or -1 with the failure stored (cvErrSignerRead: no signer of that
// certificate).
int cvSignFileForCadesT(const unsigned char* id, size_t idLength, const char* document,
                        const char* envelope, char* hex, char* certificatePem, size_t* pemLength,
                        int detached);
// The first step for an existing envelope (DER, or Base64 text) of exactly one signer; the two
// middle arguments are not read.
int cvMakeCadesT(const char* envelope, const char* unused1, const char* unused2, char* hex);
// The second step: the service's Base64 reply is checked (status granted, a token signed under
// the certificate it carries, stamping exactly the hash of the first step; at most 64 KiB) and its
// token is added to the kept signer's unsigned attributes (appended when it has some already);
// the envelope is written in DER to its path through a replacing file. Text that is no Base64:
// -1, nothing stored; any other refused reply: cvErrTimeStampResponse; an output that cannot be
// made: cvErrWriteFile; a failed write: cvErrWriteFile (cvMakeMarkT) or cvErrWriteCms
// (cvMakeMarkTForFile). The kept envelope is let go in every case.
int cvMakeMarkT(const char* envelope, const char* response, size_t length);
int cvMakeMarkTForFile(const char* envelope, const char* response, size_t length);
// The SHA-256 of the file as 64 hex digits and a NUL.
int cvPrepareForMakeCades_T(const char* path, char* hex);

// ---- Enveloped files (.p7e) ---------------------------------------------------------------------

// Both need a logged-in session. cvEncodeSC writes the input as a PKCS#7 EnvelopedData in DER for
// the token's certificate of the CKA_ID (RSA PKCS#1 v1.5 key transport, DES-EDE3-CBC content,
// a fresh key and IV); 0, or -1 with the failure stored (an OpenSSL failure stores 0).
int cvEncodeSC(const char* input, const char* output, const unsigned char* id, size_t idLength);
// The same for a certificate at hand.
int encodeForCertificate(const char* input, const char* output, X509* certificate);
// Opens an envelope for the token's certificate of the CKA_ID with its private key, in the cipher
// the envelope names (padding checked); the content replaces the output only when all of it was
// deciphered. 0, or 1 with the failure stored (cvErrDecryption: no recipient of that certificate,
// a key the token refuses, a broken last block; cvErrUnknownCipher). The third argument is not
// read.
int cvDecodeSC(const char* envelope, const char* output, const char* unused,
               const unsigned char* id, size_t idLength);
// The stream of the deciphered content of an enveloped (or signed-and-enveloped) PKCS#7 object
// for the recipient certificate, whose content key the token's private key of the CKA_ID
// deciphers; the content stream when given, else the object's own content octets (the object must
// outlive the stream). Null with the failure stored.
BIO* cypher(PKCS7* p7, EVP_PKEY* publicKey, BIO* content, X509* recipient, const unsigned char* id,
            size_t idLength);
// C_Decrypt (CKM_RSA_PKCS) of the enciphered key by the private key with exactly the CKA_ID, into
// out of size bytes; the length deciphered, or -1. Nothing is stored as the last error.
long cvTokenDecrypt(const unsigned char* encrypted, size_t length, unsigned char* out, size_t size,
                    const unsigned char* id, size_t idLength);
// The same with room for the public key's size plus 10 bytes.
long cvTokenDecryptKey(unsigned char* out, const unsigned char* encrypted, size_t length,
                       EVP_PKEY* publicKey, const unsigned char* id, size_t idLength);

// ---- PKCS#12 variants of signing and enveloping -------------------------------------------------

// Files from openssl pkcs12 -export, the default (PBES2, AES) and the legacy (RC2-40, 3DES) kind.
// A PKCS#7 SignedData in DER of the whole document: SHA-1, RSA PKCS#1 v1.5 by the file's key, no
// authenticated attributes, the file's certificate. 0, or -1 (a wrong password stores nothing; a
// file that cannot be opened cvErrInputFile, one that cannot be read cvErrOutputFile).
int cvSignp12(const char* pkcs12, const char* password, const char* document, const char* output);
// The input enveloped as cvEncodeSC does, for the certificate of the file's private key. A file
// that cannot be opened: cvErrMemoryStream.
int cvEncodeP12(const char* input, const char* output, const char* pkcs12, const char* password);
// The SignedData of the document with the signature and the certificate, written to output.
int cvBuildP7Signed(const unsigned char* signature, size_t signatureLength,
                    const unsigned char* document, size_t documentLength, const char* output,
                    X509* certificate);
// Version 1, issuer and serial, the digest with NULL parameters, rsaEncryption with NULL (or
// ripemd160WithRSA for RIPEMD-160), the signature; 1, or 0.
int cvSetPkcs7SignerInfo(PKCS7_SIGNER_INFO* signer, X509* certificate, const EVP_MD* digest,
                         const unsigned char* signature, size_t length);
