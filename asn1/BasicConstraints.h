// RFC 5280 BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER
// OPTIONAL }, the value of extension 2.5.29.19. cA keeps the byte read (0 = FALSE) and is written
// only when not 0; pathLenConstraint INT_MAX means absent.
#pragma once

#include <climits>
#include <cstdint>

class Buffer;

class BasicConstraints {
public:
    static constexpr int32_t noPathLenConstraint = INT_MAX;

    BasicConstraints();
    BasicConstraints(const BasicConstraints&) = delete;
    BasicConstraints& operator=(const BasicConstraints&) = delete;
    ~BasicConstraints();

    BasicConstraints* clone() const;
    void setCA(unsigned char flag) { cA = flag; }
    unsigned char getCA() const { return cA; }
    void setPathLenConstraint(int32_t value) { pathLenConstraint = value; }
    int32_t getPathLenConstraint() const { return pathLenConstraint; }

    uint32_t encodedLength(Buffer* b) const;
    void encode(Buffer* b) const;
    // Definite lengths only; pathLenConstraint of at most 4 content bytes.
    int decode(Buffer* b);

private:
    uint32_t contentLength(Buffer* b) const;

    unsigned char cA = 0;
    int32_t pathLenConstraint = noPathLenConstraint;
};
