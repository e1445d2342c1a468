// The envelope parts on small hand-made encodings: the forms each reader accepts and the single
// form it writes back, the lists in both length forms, and the choices.
#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "CMSDigestedData.h"
#include "CertificateChoices.h"
#include "CertificateSet.h"
#include "CmsTestSupport.h"
#include "ContentInfo.h"
#include "EncapsulatedContentInfo.h"
#include "EncryptedContentInfo.h"
#include "GeneralNames.h"
#include "Holder.h"
#include "IssuerAndSerialNumber.h"
#include "OtherCertificateFormat.h"
#include "PKCS7SignerInfo.h"
#include "PKCS7SignerInfos.h"
#include "PlainData.h"
#include "RevocationInfoChoices.h"
#include "SignerInfo.h"
#include "SignerInfos.h"

#include <functional>

using peerkit::Bytes;
using peerkit::bytesOf;
using peerkit::fromHex;
using peerkit::toHex;

namespace {

// The DER header of the tag over n content bytes, then the content.
Bytes tlv(unsigned char tag, const Bytes& content) {
    Bytes out = {tag};
    // Lengths from 0x80 up are written as 82 and two bytes, so 0x0180 bytes of content give 82 01
    // 80. The content must stay below 65,536 bytes, or the top bits of its length are lost.
    if (content.size() < 0x80) {
        out.push_back(uint8_t(content.size()));
    } else {
        out.insert(out.end(), {0x82, uint8_t(content.size() >> 8), uint8_t(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes hex(const std::string& text) {
    return fromHex(text);
}

const Bytes dataType = hex("06092A864886F70D010701");
// An AlgorithmIdentifier SEQUENCE of seven bytes that holds only the OID, with no parameters. It
// also fills the signature algorithm fields below, since these tests check structure and verify no
// signature.
const Bytes sha1 = hex("300706052B0E03021A");

// Decodes and checks that the reader stopped exactly at the end of the input. The Buffer belongs
// to the caller because a value read in place may point into it. The checks do not stop the test,
// so the value is returned even when decoding failed.
template <class T>
std::unique_ptr<T> decoded(const Bytes& der, bool inPlace, Buffer* in) {
    in->assign(der.data(), uint32_t(der.size()));
    auto value = std::make_unique<T>();
    int result = inPlace ? value->decodeInPlace(in) : value->decode(in);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(in->getPosition(), der.size());
    return value;
}

TEST(CmsValues, PlainDataIsReadInPlaceJoinedOrAbsent) {
    struct Case {
        const char* der;
        const char* data;  // null: no data
        bool borrowed;
        // Null means that both decoders must refuse the encoding.
        const char* written;
    } cases[] = {
        {"0403616263", "616263", true, "0403616263"},
        {"2480040161040262630000", "616263", false, "0403616263"},
        {"240804016104036263", nullptr, false, nullptr},
        {"0500", nullptr, false, "0500"},
        {"0503616263", nullptr, false, nullptr},
    };
    // Of the good rows, 04 03 is borrowed where it lies, the two segments 61 and 62 63 have to be
    // joined in separate memory, and 05 00 is read as no data and written back as it came. In the
    // third row the outer string declares eight bytes where seven follow, and its last segment
    // three where two are left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        Buffer in;
        const Bytes der = hex(c.der);
        in.assign(der.data(), uint32_t(der.size()));
        PlainData plain;
        int result = plain.decodeInPlace(&in);
        if (!c.written) {
            // A constructed string whose segment runs past its end; a NULL with content.
            EXPECT_EQ(result, 0);
            // The failed attempt may have moved the position, so the second decoder starts again
            // from the first byte.
            in.setPosition(0);
            EXPECT_EQ(plain.decode(&in), 0);
            continue;
        }
        ASSERT_EQ(result, 1);
        if (c.data) {
            EXPECT_EQ(toHex(plain.peekData(), plain.getLength()), toHex(hex(c.data)));
        } else {
            EXPECT_EQ(plain.peekData(), nullptr);
        }
        EXPECT_EQ(plain.isDataBorrowed(), c.borrowed);
        if (c.borrowed) {
            // Two bytes of tag and length come before the content, so borrowed data starts at
            // offset 2 of the input.
            EXPECT_EQ(plain.peekData(), in.getData() + 2);
        }
        EXPECT_EQ(encodeAll(plain), hex(c.written));
    }
}

TEST(CmsValues, EncryptedContentIsReadInEveryFormAndWrittenPrimitive) {
    const Bytes head = dataType + sha1;
    // The one form written back: [0] put directly on the bytes, with no OCTET STRING inside.
    const Bytes expected = tlv(0x30, head + hex("8003616263"));
    struct Case {
        const char* content;
        int result;
    } cases[] = {
        {"8003616263", 1},
        {"A0050403616263", 1},
        {"A080040161040262630000", 1},
        {"0403616263", 1},
        // One end-of-contents too many for the constructed [0]: the SEQUENCE must end there.
        {"A0800401610402626300000000", 0},
    };
    // The accepted rows are, in order, [0] directly on the bytes, [0] around one OCTET STRING, an
    // indefinite [0] with two segments, and a bare OCTET STRING without [0].
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const Bytes der = tlv(0x30, head + hex(c.content));
        for (bool inPlace : {false, true}) {
            Buffer in;
            in.assign(der.data(), uint32_t(der.size()));
            EncryptedContentInfo info;
            int result = inPlace ? info.decodeInPlace(&in) : info.decode(&in);
            ASSERT_EQ(result, c.result);
            if (!result)
                continue;
            EXPECT_EQ(toHex(info.peekEncryptedContent(), info.getEncryptedContentLength()),
                      toHex(hex("616263")));
            EXPECT_EQ(encodeAll(info), expected);
        }
    }
    // Segments whose declared lengths add up to more than the data fail.
    for (const char* content : {"A080040561626300", "A0800403616263040A61"}) {
        // In the first row a segment declares five bytes where four are left, in the second the
        // last segment declares ten where one is left. Both enclosing levels are indefinite, so no
        // outer length reveals this: each segment has to be checked against the end of the data.
        const Bytes der = hex("3080") + head + hex(content);
        Buffer in;
        in.assign(der.data(), uint32_t(der.size()));
        EncryptedContentInfo info;
        EXPECT_EQ(info.decode(&in), 0) << content;
    }
}

TEST(CmsValues, EncapsulatedContentInEitherLengthForm) {
    struct Case {
        const char* what;
        Bytes der;
        bool detached;
    };
    const Bytes oid = dataType;
    const std::vector<Case> cases = {
        {"definite", tlv(0x30, oid + tlv(0xA0, hex("0403616263"))), false},
        {"detached", tlv(0x30, oid), true},
        {"indefinite", hex("3080") + oid + hex("A080040361626300000000"), false},
        {"indefinite with a definite [0]", hex("3080") + oid + hex("A00504036162630000"), false},
        {"indefinite detached", hex("3080") + oid + hex("0000"), true},
        {"constructed content", tlv(0x30, oid + tlv(0xA0, hex("2480040161040262630000"))), false},
    };
    for (const Case& c : cases) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(c.what);
            Buffer in;
            auto info = decoded<EncapsulatedContentInfo>(c.der, inPlace, &in);
            // Detached content must read as a null pointer, and writing must leave out the whole
            // [0] instead of writing an empty one.
            if (c.detached) {
                EXPECT_EQ(info->peekEContent(), nullptr);
                EXPECT_EQ(encodeAll(*info), tlv(0x30, oid));
            } else {
                EXPECT_EQ(toHex(info->peekEContent(), info->getEContentLength()),
                          toHex(hex("616263")));
                EXPECT_EQ(encodeAll(*info), tlv(0x30, oid + tlv(0xA0, hex("0403616263"))));
            }
            Buffer out;
            // The indefinite writer closes each open level with its own end-of-contents. With
            // content that makes 2 + 11 + 2 + 5 + 4 = 24 bytes, detached 2 + 11 + 2 = 15, and
            // encodedLengthIndefinite has to agree with what was written.
            info->encodeIndefinite(&out);
            EXPECT_EQ(out.getLength(), info->encodedLengthIndefinite(&out));
            EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getLength()),
                      c.detached ? hex("3080") + oid + hex("0000")
                                 : hex("3080") + oid + hex("A080040361626300000000"));
        }
    }
}

// An indefinite ContentInfo takes its end-of-contents after the [0], whichever length form the
// [0] has.
TEST(CmsValues, IndefiniteContentInfoEndsAfterItsContent) {
    struct Case {
        const char* content;
        int result;
    } cases[] = {
        {"A00404026162"
         "0000",
         1},
        {"A080040261620000"
         "0000",
         1},
        // A definite [0] declaring more than its content: its last bytes are no end-of-contents.
        {"A0060402616200000000", 0},
        {"A00304026162"
         "0000",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The outer SEQUENCE is indefinite in each row and needs a 00 00 of its own. In the first
        // row [0] spans four bytes and 00 00 follows; in the second [0] uses up one 00 00 before
        // that; in the fourth [0] declares three bytes though its OCTET STRING takes four.
        const Bytes der = hex("3080") + dataType + hex(c.content);
        for (bool inPlace : {false, true}) {
            auto decodedInfo = decodeCms(der, inPlace);
            ASSERT_EQ(decodedInfo->result, c.result);
            if (c.result == 1) {
                EXPECT_EQ(decodedInfo->buffer.getPosition(), der.size());
                EXPECT_EQ(encodeAll(*decodedInfo->info),
                          tlv(0x30, dataType + tlv(0xA0, hex("04026162"))));
            }
        }
    }
}

// A SignerInfo of the smallest kind: version, a subject key identifier, digest and signature
// algorithms, signature; with the unsigned attributes when asked.
Bytes signerInfo(bool indefinite, const Bytes& unsignedAttrs = {}) {
    // Version 3 goes with a signer named by its subject key identifier, here the three bytes under
    // [0]. Signed attributes are left out, and the signature is two arbitrary bytes.
    const Bytes fields =
        hex("020103") + hex("8003010203") + sha1 + sha1 + hex("0402ABCD") + unsignedAttrs;
    return indefinite ? hex("3080") + fields + hex("0000") : tlv(0x30, fields);
}

TEST(CmsValues, EveryListReadsBothLengthForms) {
    // The attribute comes last in the SignerInfo, so the reader has to tell [1], the
    // end-of-contents and the next element apart.
    const Bytes timeStampAttribute =
        tlv(0xA1, tlv(0x30, hex("060B2A864886F70D010910020E") + tlv(0x31, hex("0500"))));
    const Bytes element = signerInfo(false, timeStampAttribute);
    const Bytes indefiniteElement = signerInfo(true, timeStampAttribute);
    // Definite and indefinite lengths are combined for the list and for its elements, because the
    // end of an element has to be found independently of how the list itself ends.
    for (const Bytes& list :
         {tlv(0x31, element + element), hex("3180") + element + element + hex("0000"),
          hex("3180") + indefiniteElement + indefiniteElement + hex("0000"),
          tlv(0x31, indefiniteElement + indefiniteElement)}) {
        SCOPED_TRACE(toHex(list));
        Buffer in;
        in.assign(list.data(), uint32_t(list.size()));
        SignerInfos signers;
        ASSERT_EQ(signers.decode(&in), 1);
        EXPECT_EQ(in.getPosition(), list.size());
        ASSERT_EQ(signers.getCount(), 2);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(signers.peekAt(i)->peekUnsignedAttrs(), nullptr);
            EXPECT_EQ(signers.peekAt(i)->peekUnsignedAttrs()->getCount(), 1);
        }
        EXPECT_EQ(encodeAll(signers), tlv(0x31, element + element));
    }
    // After the signature only [1] may follow.
    Bytes stray =
        tlv(0x30, hex("020103") + hex("8003010203") + sha1 + sha1 + hex("0402ABCD") + hex("0500"));
    SignerInfo signer;
    EXPECT_EQ(decodeAll(signer, stray), 0);

    // The certificate set under [0], indefinite, with an other-format certificate whose value
    // the next element must not be read from.
    const Bytes other = tlv(0xA3, hex("06032A0304") + hex("3006020101040141"));
    const Bytes set = hex("A080") + other + other + hex("0000");
    Buffer in;
    in.assign(set.data(), uint32_t(set.size()));
    CertificateSet certificates;
    ASSERT_EQ(certificates.decodeTagged(0xA0, &in), 1);
    ASSERT_EQ(certificates.getCount(), 2);
    EXPECT_EQ(in.getPosition(), set.size());
    Buffer out;
    certificates.encodeTagged(0xA0, &out);
    EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getLength()), tlv(0xA0, other + other));
    // A choice tagged [4] fails the set.
    CertificateSet refused;
    EXPECT_EQ(decodeAll(refused, tlv(0x31, other + tlv(0xA4, hex("0500")))), 0);
}

// The value of an other-format certificate is kept whole whatever the tag numbers of its
// elements, in either length form, and written back as it came.
TEST(CmsValues, OtherFormatValuesKeepElementsOfAnyTagNumber) {
    struct Case {
        // The low five bits of 9F and BF are all set, which moves the tag number into the
        // following bytes, seven bits each, with the top bit set on all but the last. So 64 is
        // 100, and 81 00 is 1 * 128 + 0 = 128.
        const char* value;
        int result;
    } cases[] = {
        {"9F640100", 1},          // [100], primitive
        {"BF64800401410000", 1},  // [100], constructed and indefinite
        {"9F810001AA", 1},        // [128]: the tag number takes two more bytes
        {"BF8100800401410000"
         "0500",
         1},
        {"9F81", 0},      // the tag ends with the data
        {"9F640241", 0},  // content beyond the data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // tlv computes the enclosing lengths to fit, so in the refused rows only the value itself
        // can be the cause.
        const Bytes set = tlv(0x31, tlv(0xA3, hex("06032A0304") + hex(c.value)));
        CertificateSet certificates;
        ASSERT_EQ(decodeAll(certificates, set), c.result);
        if (c.result == 1) {
            ASSERT_EQ(certificates.getCount(), 1);
            // Such a value is not brought to one form as the other parts are: an indefinite one
            // stays indefinite.
            EXPECT_EQ(encodeAll(certificates), set);
        }
    }
}

// In an indefinite SEQUENCE, end-of-contents octets where a required field should start end it:
// they are not skipped as padding to take the field from what follows.
TEST(CmsValues, RequiredFieldsAreNotReadPastAnEndOfContents) {
    // An empty issuer name and serial number 5.
    const Bytes issuerAndSerial = hex("3000020105");
    const Bytes version = hex("020101"), signature = hex("0402ABCD"), eoc = hex("0000");
    struct Case {
        const char* what;
        Bytes der;
        int result;
    };
    // A reader that skipped the stray zeros would find the fields in order and accept the last two
    // rows, so only their refusal shows that it stopped at the end-of-contents.
    const std::vector<Case> issuerCases = {
        {"complete", hex("3080") + issuerAndSerial + eoc, 1},
        {"before the issuer", hex("3080") + eoc + issuerAndSerial + eoc, 0},
        {"before the serial number", hex("3080") + hex("3000") + eoc + hex("020105") + eoc, 0},
    };
    for (const Case& c : issuerCases) {
        IssuerAndSerialNumber id;
        EXPECT_EQ(decodeAll(id, c.der), c.result) << c.what;
    }
    const Bytes sid = tlv(0x30, issuerAndSerial), head = version + sid;
    const std::vector<Case> signerCases = {
        {"complete", hex("3080") + head + sha1 + sha1 + signature + eoc, 1},
        {"before the version", hex("3080") + eoc + head + sha1 + sha1 + signature + eoc, 0},
        {"before the signer", hex("3080") + version + eoc + sid + sha1 + sha1 + signature + eoc, 0},
        {"before the digest algorithm", hex("3080") + head + eoc + sha1 + sha1 + signature + eoc,
         0},
        {"before the signature algorithm", hex("3080") + head + sha1 + eoc + sha1 + signature + eoc,
         0},
        {"before the signature", hex("3080") + head + sha1 + sha1 + eoc + signature + eoc, 0},
    };
    for (const Case& c : signerCases) {
        PKCS7SignerInfo signer;
        EXPECT_EQ(decodeAll(signer, c.der), c.result) << c.what;
    }

    // The envelope parts, each indefinite inside an envelope: decoded whole, and with an
    // end-of-contents put before each of its required fields.
    const Bytes plain = hex("0403616263"), noData = tlv(0x30, dataType);
    // Wraps a content in an indefinite envelope: the first end-of-contents closes [0], the second
    // the outer SEQUENCE. An indefinite content has to bring its own.
    const auto inContentInfo = [eoc](const char* type, const Bytes& content) {
        return hex("3080") + hex(type) + hex("A080") + content + eoc + eoc;
    };
    const char* const signedType = "06092A864886F70D010702";
    const char* const digestedType = "06092A864886F70D010705";
    const char* const encryptedType = "06092A864886F70D010706";
    const auto inCmsDigested = [&](const Bytes& encapsulated) {
        return inContentInfo(digestedType,
                             hex("3080020102") + sha1 + encapsulated + hex("0400") + eoc);
    };
    // The header opens the part, and fields are its required elements, tried one by one. The tail
    // holds what comes after them and gets no extra end-of-contents in front of it. wrap places
    // the finished part in the envelope around it.
    struct Part {
        const char* what;
        const char* header;
        std::vector<Bytes> fields;
        Bytes tail;
        std::function<Bytes(const Bytes&)> wrap;
    };
    const std::vector<Part> parts = {
        {"content info",
         "3080",
         {dataType},
         hex("A080") + plain + eoc,
         [](const Bytes& part) { return part; }},
        {"content info [0]",
         "A080",
         {plain},
         {},
         [&](const Bytes& part) { return hex("3080") + dataType + part + eoc; }},
        {"signed data",
         "3080",
         {hex("020101"), hex("3100"), noData, hex("3100")},
         {},
         [&](const Bytes& part) { return inContentInfo(signedType, part); }},
        {"digested data",
         "3080",
         {hex("020100"), sha1, noData, hex("0400")},
         {},
         [&](const Bytes& part) { return inContentInfo(digestedType, part); }},
        {"encrypted data",
         "3080",
         {hex("020100"), tlv(0x30, dataType + sha1)},
         {},
         [&](const Bytes& part) { return inContentInfo(encryptedType, part); }},
        {"encrypted content info",
         "3080",
         {dataType, sha1},
         hex("8003616263"),
         [&](const Bytes& part) {
             return inContentInfo(encryptedType, hex("3080020100") + part + eoc);
         }},
        {"encapsulated content info", "3080", {dataType}, hex("A080") + plain + eoc, inCmsDigested},
        {"encapsulated content [0]",
         "A080",
         {plain},
         {},
         [&](const Bytes& part) { return inCmsDigested(hex("3080") + dataType + part + eoc); }},
    };
    for (const Part& part : parts) {
        // The last round, with before equal to the number of fields, inserts nothing and gives the
        // complete part that must decode. For signed data with its four fields, rounds 0 to 3 must
        // fail and round 4 must succeed.
        for (size_t before = 0; before <= part.fields.size(); ++before) {
            Bytes body;
            for (size_t i = 0; i < part.fields.size(); ++i)
                body = body + (i == before ? eoc : Bytes()) + part.fields[i];
            const Bytes der = part.wrap(hex(part.header) + body + part.tail + eoc);
            const int result = before == part.fields.size() ? 1 : 0;
            for (bool inPlace : {false, true}) {
                auto decodedInfo = decodeCms(der, inPlace);
                EXPECT_EQ(decodedInfo->result, result) << part.what << ", before field " << before;
                if (result == 1) {
                    EXPECT_EQ(decodedInfo->buffer.getPosition(), der.size()) << part.what;
                }
            }
        }
    }
}

// A NULL stands for absent content or signature only as 05 00: the content of a longer one is
// not taken for the end-of-contents octets that follow it.
TEST(CmsValues, NullWithContentIsNoAbsentValue) {
    // Each NULL followed by one end-of-contents.
    struct Case {
        // 05 00 is a complete NULL with 00 00 after it; 05 02 takes the same 00 00 as its content,
        // which leaves one end-of-contents too few for the levels around it.
        const char* nullAndEnd;
        int result;
    } cases[] = {{"05000000", 1}, {"05020000", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nullAndEnd);
        const Bytes content =
            hex("3080") + dataType + hex("A080") + hex(c.nullAndEnd) + hex("0000");
        for (bool inPlace : {false, true}) {
            Buffer in;
            in.assign(content.data(), uint32_t(content.size()));
            EncapsulatedContentInfo info;
            EXPECT_EQ(inPlace ? info.decodeInPlace(&in) : info.decode(&in), c.result);
        }
        // Here the NULL stands for the signature and the 00 00 after it closes the SignerInfo
        // itself, so no further one is added.
        SignerInfo signer;
        EXPECT_EQ(decodeAll(signer, hex("3080") + hex("020103") + hex("8003010203") + sha1 + sha1 +
                                        hex(c.nullAndEnd)),
                  c.result);
    }
}

TEST(CmsValues, SignerInfoWithoutSignatureWritesNull) {
    SignerInfo signer;
    AlgorithmIdentifier algorithm("1.3.14.3.2.26");
    signer.setDigestAlgorithm(&algorithm);
    signer.setSignatureAlgorithm("1.2.840.113549.1.1.1");
    const Bytes der = encodeAll(signer);
    // The signature field is required, so an unset one is written as NULL instead of being left
    // out. The version was not set either and reads as 1.
    EXPECT_EQ(Bytes(der.end() - 2, der.end()), hex("0500"));
    EXPECT_EQ(signer.getVersion(), 1);
}

TEST(CmsValues, DigestedDataOfBothVocabulariesIsChosenByVersion) {
    CMSDigestedData digested;
    AlgorithmIdentifier algorithm("2.16.840.1.101.3.4.2.1");
    digested.setDigestAlgorithm(&algorithm);
    EncapsulatedContentInfo content("1.2.840.113549.1.7.1");
    const Bytes document = bytesOf("abc");
    content.setEContent(document.data(), uint32_t(document.size()));
    digested.setEncapContentInfo(&content);
    // Not the digest of the document, only 32 bytes of the right length for the algorithm:
    // decoding does not compare them.
    const Bytes digest(32, 0x5A);
    digested.setDigest(digest.data(), uint32_t(digest.size()));
    ContentInfo info("1.2.840.113549.1.7.5");
    info.setContent(&digested);
    const Bytes der = encodeAll(info);
    for (bool inPlace : {false, true}) {
        auto decodedInfo = decodeCms(der, inPlace);
        ASSERT_EQ(decodedInfo->result, 1);
        // The content type is the same for the PKCS#7 and the CMS class, so the cast shows which
        // one the decoder picked.
        auto* back = dynamic_cast<const CMSDigestedData*>(decodedInfo->info->peekContent());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getVersion(), 4);
        EXPECT_EQ(Bytes(back->peekDigest(), back->peekDigest() + back->getDigestLength()), digest);
        std::unique_ptr<CMSDigestedData> copy(back->clone());
        // The copy must have a digest of its own: in the in-place round the original's may lie in
        // the Buffer, and a copy can outlive that.
        EXPECT_NE(copy->peekDigest(), back->peekDigest());
        EXPECT_EQ(encodeAll(*decodedInfo->info), der);
    }
}

}  // namespace
