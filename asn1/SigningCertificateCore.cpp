/*
 * Stores, encodes and decodes a certificate identifier list followed by optional policies, for
 * either version of the list type. Setters and getters copy, so the object owns its lists. The
 * length calculation and encode skip absent lists alike, whereas decode insists on the first list.
 */
#include "SigningCertificateCore.h"

#include "BerFrame.h"
#include "Buffer.h"
#include "CertificatePolicies.h"
#include "ESSCertIDList.h"
#include "ESSCertIDv2List.h"
#include "ownedCopy.h"

template <class List>
SigningCertificateCore<List>::SigningCertificateCore() = default;

template <class List>
SigningCertificateCore<List>::~SigningCertificateCore() = default;

template <class List>
void SigningCertificateCore<List>::setCerts(const List* list) {
    keepCopy(&certs, list);
}

template <class List>
List* SigningCertificateCore<List>::getCerts() const {
    return cloneOf(certs);
}

template <class List>
void SigningCertificateCore<List>::setPolicies(const CertificatePolicies* list) {
    keepCopy(&policies, list);
}

template <class List>
CertificatePolicies* SigningCertificateCore<List>::getPolicies() const {
    return cloneOf(policies);
}

template <class List>
uint32_t SigningCertificateCore<List>::contentLength(Buffer* b) const {
    // With neither list set the content is 0 octets and the encoding is 30 00, which decode
    // refuses.
    return (certs ? certs->encodedLength(b) : 0) + (policies ? policies->encodedLength(b) : 0);
}

template <class List>
uint32_t SigningCertificateCore<List>::encodedLength(Buffer* b) const {
    return b->sequenceEncodedLength(contentLength(b));
}

template <class List>
void SigningCertificateCore<List>::encode(Buffer* b) const {
    b->writeSequenceHeader(contentLength(b));
    if (certs)
        certs->encode(b);
    if (policies)
        policies->encode(b);
}

template <class List>
int SigningCertificateCore<List>::decode(Buffer* b) {
    // The list is created anew and the policies removed, so nothing from an earlier decode mixes
    // with the new values.
    certs.reset(new List());
    policies.reset();
    BerFrame frame;
    // An empty sequence is refused before the list is read, and a list that ran beyond the
    // sequence's end is refused after it.
    if (!frame.open(b, 0x30) || frame.atEnd(b) || !certs->decode(b) || frame.isPast(b))
        return 0;
    // Whatever follows the first list has to decode as policies; a further element is left for
    // close to judge.
    if (!frame.atEnd(b)) {
        policies.reset(new CertificatePolicies());
        if (!policies->decode(b))
            return 0;
    }
    return frame.close(b);
}

// One instantiation for each list type, as the definitions are visible only here.
template class SigningCertificateCore<ESSCertIDList>;
template class SigningCertificateCore<ESSCertIDv2List>;
