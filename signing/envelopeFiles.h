// Signed-data envelopes on disk: read from DER or Base64, written in DER through a file that
// replaces the target only once complete, and a new envelope written with its document streamed
// in as the eContent, so that a document of any size costs no memory of its size.
#pragma once

#include "Buffer.h"
#include "CMSSignedData.h"

#include <cstdint>

// The envelope and the bytes its decoded content may point into.
struct EnvelopeFile {
    Buffer bytes;
    CMSSignedData signedData;
};

// False with the failure stored: cvErrMemoryStream when the file cannot be read, cvErrLoadEnvelope
// when it holds no signed-data envelope in DER or Base64.
bool readEnvelope(const char* path, EnvelopeFile* envelope);

// The DER of the ContentInfo around the signed data.
void encodeEnvelope(const CMSSignedData& signedData, Buffer* der);

// False with cvErrWriteEnvelope stored.
bool writeEnvelope(const Buffer& der, const char* path);
// The envelope whose DER holds no eContent, written with the document's size bytes as its eContent
// (one definite OCTET STRING); false with cvErrWriteEnvelope stored, also when the document does
// not hold exactly that many bytes.
bool writeEnvelopeWithContent(const Buffer& withoutContent, const char* document, uint64_t size,
                              const char* path);
