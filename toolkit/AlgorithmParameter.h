// The parameters field of an AlgorithmIdentifier, one subclass per parameter syntax. The
// identifier chooses the subclass by its algorithm when it decodes and otherwise uses the
// parameters only through these operations.
#pragma once

#include <cstdint>

class Buffer;

class AlgorithmParameter {
public:
    virtual ~AlgorithmParameter();
    // A new deep copy of the same class.
    virtual AlgorithmParameter* clone() const = 0;
    virtual void encode(Buffer* b) const = 0;
    // Reads the parameters' DER into this object, replacing what it held; 1 or 0. A SEQUENCE must
    // hold exactly its components.
    virtual unsigned char decode(Buffer* b) = 0;
    virtual uint32_t encodedLength(Buffer* b) const = 0;

protected:
    AlgorithmParameter() = default;
    AlgorithmParameter(const AlgorithmParameter&) = default;
    AlgorithmParameter& operator=(const AlgorithmParameter&) = default;
};
