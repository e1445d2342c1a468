// X.509 AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }.
//
// The parameters field is present when the flag is 255 (the parameter object, or NULL when there
// is none) and absent when it is 0. A new identifier has the flag 255, so NULL parameters are
// written by default. Parameters other than NULL are understood only for the PBE, DES, X.500 RSA
// and password-based MAC algorithms; any other algorithm with such parameters fails to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class AlgorithmParameter;
class Buffer;
class ObjectIdentifier;

class AlgorithmIdentifier {
public:
    AlgorithmIdentifier();
    // The algorithm from dotted text or a copy of an identifier; flag 255 unless given (any
    // nonzero flag is taken as 255).
    explicit AlgorithmIdentifier(const char* oidText);
    AlgorithmIdentifier(const char* oidText, int flag);
    explicit AlgorithmIdentifier(const ObjectIdentifier* oid);
    AlgorithmIdentifier(const ObjectIdentifier* oid, int flag);
    AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
    AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;
    ~AlgorithmIdentifier();

    // Deep copy: identifier, parameters and flag.
    AlgorithmIdentifier* clone() const;

    // Replace the algorithm (null clears) and set the flag back to 255, or to the given flag; the
    // parameters are left alone.
    void setAlgorithm(const char* oidText);
    void setAlgorithm(const ObjectIdentifier* oid);
    void setAlgorithm(std::nullptr_t);
    void setAlgorithmWithFlag(const char* oidText, int flag);
    void setAlgorithmWithFlag(const ObjectIdentifier* oid, int flag);
    // Copy of the algorithm (delete by the caller), null when none.
    ObjectIdentifier* getAlgorithm() const;
    // New dotted text (delete[]), null when none.
    char* getAlgorithmText() const;
    const ObjectIdentifier* peekAlgorithm() const { return algorithm.get(); }
    // 255 when the algorithm is the one named; 0 otherwise or without an algorithm.
    unsigned char hasAlgorithm(const char* oidText) const;
    unsigned char hasOid(const ObjectIdentifier* oid) const;
    // 255 when both algorithms are equal; the parameters are not compared.
    unsigned char sameAlgorithm(const AlgorithmIdentifier* other) const;

    // Keeps a clone (null clears); the flag becomes 255.
    void setParameters(const AlgorithmParameter* parameters);
    // A clone (delete by the caller), null when none.
    AlgorithmParameter* getParameters() const;
    const AlgorithmParameter* peekParameters() const { return parameters.get(); }
    void setParametersFlag(unsigned char flag);
    unsigned char getParametersFlag() const { return parametersFlag; }

    void encode(Buffer* b) const;
    uint32_t encodedLength(Buffer* b) const;
    // 1 or 0; the SEQUENCE must hold the algorithm and at most one parameters element.
    int decode(Buffer* b);
    // The same content under an implicit tag instead of 0x30.
    void encodeTagged(unsigned char tag, Buffer* b) const;
    int decodeTagged(unsigned char tag, Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    std::unique_ptr<ObjectIdentifier> algorithm;
    std::unique_ptr<AlgorithmParameter> parameters;
    unsigned char parametersFlag;
};
