// A signed-data envelope held between the two steps of a signature time-stamp. Only its headers
// and its signer infos are read: the content, however large, stays in the file and is copied
// through in pieces when the envelope is written again with one signer's unsigned attributes
// grown. Every byte but the grown signer and the lengths of the elements around it is written as
// it was read.
#pragma once

#include "derHeaders.h"

#include <cstdint>
#include <memory>
#include <vector>

class ReplacingFile;
class SignerInfo;

class KeptEnvelope {
public:
    KeptEnvelope(const KeptEnvelope&) = delete;
    KeptEnvelope& operator=(const KeptEnvelope&) = delete;
    ~KeptEnvelope();

    // A DER envelope is read in place from the file; one in BER or in Base64 is decoded and held
    // in memory in DER. Null when the file cannot be read or holds no signed-data envelope.
    static std::unique_ptr<KeptEnvelope> open(const char* path);

    int signerCount() const { return int(signers.size()); }
    const SignerInfo& signer(int index) const { return *signers[size_t(index)].info; }

    enum class Written { yes, notOpened, writeFailed };
    // The envelope written to path through a replacing file, with the attribute (a whole
    // Attribute element) appended to the signer's unsigned attributes, which are made when the
    // signer has none.
    Written writeWithUnsignedAttribute(int index, const std::vector<unsigned char>& attribute,
                                       const char* path) const;

private:
    struct Signer {
        size_t start = 0;  // offsets in signerSet
        size_t end = 0;
        std::unique_ptr<SignerInfo> info;
    };

    KeptEnvelope();
    bool layOut();
    bool readSigners();
    bool headerAt(uint64_t offset, DerHeader* header) const;
    bool read(uint64_t offset, size_t n, unsigned char* into) const;
    bool copy(uint64_t from, uint64_t to, ReplacingFile* out) const;
    std::vector<unsigned char> grownSigner(const Signer& s,
                                           const std::vector<unsigned char>& attribute) const;

    int fd = -1;
    std::vector<unsigned char> memory;  // the DER when it is not read from the file
    uint64_t size = 0;
    DerHeader contentInfo, explicitContent, signedData, signerSetHeader;
    std::vector<unsigned char> signerSet;  // the whole SET OF SignerInfo element
    std::vector<Signer> signers;
};
