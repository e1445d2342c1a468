// RFC 5544 time-stamped data built by asn1crypto.tsp over openssl ts tokens and an openssl CRL:
// read in place as the verification engine reads a file, every link of the chain digested as the
// engine digests it and compared with the next token's imprint; the detached and other-evidence
// forms; the BER forms; the mended faults; hostile input.
#include "Attributes.h"
#include "CertificateList.h"
#include "CmsTestSupport.h"
#include "ContentInfo.h"
#include "Evidence.h"
#include "HostileInput.h"
#include "MetaData.h"
#include "OtherEvidence.h"
#include "TimeStampAndCRL.h"
#include "TimeStampTestSupport.h"
#include "TimeStampTokenEvidence.h"
#include "TimeStampedData.h"
#include "ValueTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace peerkit;

namespace {

// The macro has to be a string literal supplied by the build, because it is joined to the path at
// compile time.
const char* const fixtureScript = NEXA_SOURCE_DIR "/asn1/tests/tsd_fixtures.py";

// Null when the content is of another type. The result points into decoded and must not be used
// after it.
const TimeStampedData* timeStampedDataOf(const DecodedCms& decoded) {
    return dynamic_cast<const TimeStampedData*>(decoded.info->peekContent());
}

// The DER of the MetaData on its own, as the first token's imprint covers it.
Bytes encodingOf(const MetaData& metaData) {
    Buffer out;
    metaData.encode(&out);
    return Bytes(out.getData(), out.getData() + out.getLength());
}

// The tests of this suite share one set of files, built once, because making keys, tokens and the
// CRL takes many openssl runs. The tests only read the fixtures; what they write goes under other
// names.
class TimeStampedFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created on the heap so that the folder lives from suite set-up to TearDownTestSuite,
        // longer than the fixture object of a single test.
        dir = new TempDir();
        TestTsa tsa(*dir);
        TestCa ca(*dir, "/C=IT/O=Prove/CN=Autorita CRL");
        writeFile(dir->file("chain.crl"), ca.crl());
        document = readFile(tsa.documentPath());
        // The script gets the path of a configuration and makes its own tokens with it. Its last
        // argument is the start of the output names, which fixture completes: "attached" is read
        // from tsd-attached.der. The authority object can go at the end of this function, since
        // its files stay in the folder.
        runOk({"/usr/bin/python3", fixtureScript, "chain", tsa.config("ess_cert_id_alg = sha256\n"),
               tsa.documentPath(), dir->file("chain.crl"), dir->file("tsd")});
    }
    static void TearDownTestSuite() { delete dir; }
    static Bytes fixture(const std::string& form) {
        return readFile(dir->file("tsd-" + form + ".der"));
    }

    static TempDir* dir;
    static Bytes document;
};

TempDir* TimeStampedFiles::dir = nullptr;
Bytes TimeStampedFiles::document;

TEST_F(TimeStampedFiles, ChainOfThreeTokensOverMetaDataAndContent) {
    const Bytes file = fixture("attached");
    // The same file is read twice, once with the content left in the file buffer and once copied;
    // the values must be the same, only where the content is kept may differ.
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "copied");
        auto decoded = decodeCms(file, inPlace);
        ASSERT_EQ(decoded->result, 1);
        EXPECT_EQ(decoded->buffer.getPosition(), file.size());
        EXPECT_EQ(encodeAll(*decoded->info), file);
        const TimeStampedData* data = timeStampedDataOf(*decoded);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->getVersion(), 1);
        EXPECT_EQ(data->getDataUri(), nullptr);
        const unsigned char* content = data->peekContent();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(Bytes(content, content + data->getContentLength()), document);
        const unsigned char* start = decoded->buffer.getData();
        // Checks by address where the content is: inside the buffer when read in place, outside it
        // when copied.
        const bool inFile = content >= start && content < start + decoded->buffer.getLength();
        EXPECT_EQ(inFile, inPlace);
        EXPECT_EQ(data->isContentBorrowed(), inPlace);

        const MetaData* metaData = data->peekMetaData();
        ASSERT_NE(metaData, nullptr);
        // TRUE means the first token protects the MetaData too, which is why its DER goes in front
        // of the document in the digest below.
        EXPECT_EQ(metaData->getHashProtected(), 0xFF);
        EXPECT_EQ(ownedText(metaData->getFileName()), "documento.txt");
        EXPECT_EQ(ownedText(metaData->getMediaType()), "text/plain");
        ASSERT_NE(metaData->peekOtherMetaData(), nullptr);
        EXPECT_EQ(metaData->peekOtherMetaData()->hasTypeAt(0, "1.3.6.1.4.1.99999.5"), 255);

        const TimeStampTokenEvidence* chain = data->peekTemporalEvidence()->peekTstEvidence();
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->getCount(), 3);
        // Token 1 stamps the MetaData's DER and the content; each later token the entry before.
        Bytes stamped = encodingOf(*metaData);
        // The MetaData's DER and the document are digested as one run of octets, with nothing
        // between them.
        stamped.insert(stamped.end(), document.begin(), document.end());
        // With i = 0 the imprint is that of MetaData and document; with i = 1 that of the first
        // entry's DER, with its CRL; with i = 2 that of the second entry's. A change in an earlier
        // entry would therefore show in the next comparison.
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // getCopy and getTimeStamp hand over new objects, which the caller has to delete.
            std::unique_ptr<TimeStampAndCRL> link(chain->getCopy(i));
            std::unique_ptr<ContentInfo> token(link->getTimeStamp());
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(imprintOf(*token), digestOf(*dir, stamped, "sha256"));
            EXPECT_EQ(link->peekCrl() != nullptr, i == 0);
            // Must follow the comparison, as it sets what the next token is expected to cover.
            stamped = encodeAll(*link);
        }
        // The CRL has to come back octet for octet as openssl wrote it.
        EXPECT_EQ(encodeAll(*chain->peekAt(0)->peekCrl()), readFile(dir->file("chain.crl")));
    }
}

TEST_F(TimeStampedFiles, DetachedAndOtherEvidenceForms) {
    auto detached = decodeCms(fixture("detached"), true);
    ASSERT_EQ(detached->result, 1);
    EXPECT_EQ(encodeAll(*detached->info), fixture("detached"));
    const TimeStampedData* data = timeStampedDataOf(*detached);
    ASSERT_NE(data, nullptr);
    // Without content the URI is the only pointer to the document. With no MetaData either, the
    // token's imprint is over the document alone.
    EXPECT_EQ(ownedText(data->getDataUri()), "https://documenti.example.it/documento.txt");
    EXPECT_EQ(data->peekMetaData(), nullptr);
    EXPECT_EQ(data->peekContent(), nullptr);
    EXPECT_EQ(data->getContent(), nullptr);
    const TimeStampTokenEvidence* chain = data->peekTemporalEvidence()->peekTstEvidence();
    ASSERT_EQ(chain->getCount(), 1);
    EXPECT_EQ(imprintOf(*chain->peekAt(0)->peekTimeStamp()), digestOf(*dir, document, "sha256"));

    const Bytes file = fixture("other");
    auto other = decodeCms(file, true);
    ASSERT_EQ(other->result, 1);
    EXPECT_EQ(encodeAll(*other->info), file);
    const Evidence* evidence = timeStampedDataOf(*other)->peekTemporalEvidence();
    // The evidence is a choice, so with one alternative read the other must be null.
    EXPECT_EQ(evidence->peekTstEvidence(), nullptr);
    std::unique_ptr<OtherEvidence> kept(evidence->getOtherEvidence());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->hasOeType("1.3.6.1.4.1.99999.9"), 255);
    EXPECT_EQ(ownedText(kept->getOeTypeText()), "1.3.6.1.4.1.99999.9");
    // Compares the copy with the original still held by the evidence.
    EXPECT_EQ(kept->sameOeType(evidence->peekOtherEvidence()), 255);
    // The value is kept as an encoded element with its own header: a SEQUENCE of INTEGER 1 and the
    // OCTET STRING "A".
    EXPECT_EQ(ownedHex(kept->getOeValue(), kept->getOeValueLength()), "30 06 02 01 01 04 01 41");
}

// A clone owns its content: it outlives the file buffer it was decoded from.
TEST_F(TimeStampedFiles, ClonesOutliveTheFileBuffer) {
    // Read in place on purpose, so that the content is borrowed from the buffer and cloning has to
    // make its own copy.
    auto decoded = decodeCms(fixture("attached"), true);
    ASSERT_EQ(decoded->result, 1);
    // Two ways to a clone are tried: through the ContentInfo that holds the data, and from the
    // data itself.
    std::unique_ptr<ContentInfo> infoCopy(decoded->info->clone());
    std::unique_ptr<TimeStampedData> dataCopy(timeStampedDataOf(*decoded)->clone());
    // Frees the buffer and the original. A clone that still pointed into them would be reading
    // released memory below.
    decoded.reset();
    // The casts give both elements the type const TimeStampedData*, which the braced list needs to
    // have a single element type.
    for (const TimeStampedData* copy :
         {dynamic_cast<const TimeStampedData*>(infoCopy->peekContent()),
          static_cast<const TimeStampedData*>(dataCopy.get())}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_FALSE(copy->isContentBorrowed());
        EXPECT_EQ(Bytes(copy->peekContent(), copy->peekContent() + copy->getContentLength()),
                  document);
    }
    EXPECT_EQ(encodeAll(*infoCopy), fixture("attached"));
}

// The same data in the indefinite form, the content as an indefinite constructed OCTET STRING of
// two segments: read in place into owned storage, written back as the DER file.
TEST_F(TimeStampedFiles, IndefiniteFormsWithSegmentedContent) {
    auto decoded = decodeCms(fixture("other"), false);
    ASSERT_EQ(decoded->result, 1);
    // Points into decoded, which must stay alive until the new file has been put together.
    const TimeStampedData* data = timeStampedDataOf(*decoded);
    Buffer ber;
    // Opens four indefinite levels: 30 80 for the ContentInfo, A0 80 for its content, 30 80 for
    // the time-stamped data and, after version 1, 24 80 for the constructed OCTET STRING.
    const Bytes head =
        fromHex("30 80 06 0B 2A 86 48 86 F7 0D 01 09 10 01 1F A0 80 30 80 02 01 01 24 80");
    ber.appendBytes(head.data(), uint32_t(head.size()));
    // The second segment takes what is left, so an odd length loses no octet.
    const uint32_t half = data->getContentLength() / 2;
    ber.writeOctetString(data->peekContent(), half);
    ber.writeOctetString(data->peekContent() + half, data->getContentLength() - half);
    // Closes the OCTET STRING only; the evidence belongs to the level above it.
    ber.writeEndOfContents();
    data->peekTemporalEvidence()->encode(&ber);
    // Closes the other three levels: time-stamped data, [0] and ContentInfo.
    for (int i = 0; i < 3; ++i)
        ber.writeEndOfContents();
    const Bytes file(ber.getData(), ber.getData() + ber.getLength());
    for (bool inPlace : {true, false}) {
        auto again = decodeCms(file, inPlace);
        ASSERT_EQ(again->result, 1);
        EXPECT_EQ(again->buffer.getPosition(), file.size());
        const TimeStampedData* joined = timeStampedDataOf(*again);
        // Two segments are not contiguous in the file, so they have to be joined in storage of
        // their own even when reading in place.
        EXPECT_FALSE(joined->isContentBorrowed());
        EXPECT_EQ(Bytes(joined->peekContent(), joined->peekContent() + joined->getContentLength()),
                  document);
        EXPECT_EQ(encodeAll(*again->info), fixture("other"));
    }
}

// A token whose certificates cannot be read keeps the chain readable: the decode gives 2 with the
// whole evidence read, as signed data does.
TEST_F(TimeStampedFiles, TokenWithUnreadableCertificatesGivesTwo) {
    Bytes file = fixture("detached");
    const std::string path = dir->file("garbled.der");
    // asn1parse works on a file, and the offsets it gives are then used on the copy in memory.
    writeFile(path, file);
    bool garbled = false;
    for (const Asn1Line& line : asn1parse(path)) {
        // Depth 8 is the level of the SignedData's fields: outer ContentInfo 0, its [0] 1,
        // time-stamped data 2, evidence 3, entry 4, token 5, its [0] 6, SignedData 7. The [0]
        // there is the certificates; the token's eContent is also a [0], but one level deeper.
        if (line.depth == 8 && line.text.find("cont [ 0 ]") != std::string::npos) {
            // Only the content is overwritten. The header keeps its length, so what follows the
            // certificates is still found at its place.
            std::fill(file.begin() + line.offset + line.headerLength,
                      file.begin() + line.offset + line.headerLength + line.length, 0x05);
            garbled = true;
        }
    }
    // Without this check the test could go on with an unchanged file if the parse output had no
    // matching line.
    ASSERT_TRUE(garbled);
    for (bool inPlace : {true, false}) {
        auto decoded = decodeCms(file, inPlace);
        // 2 is neither failure nor plain success, so a caller that tests only for 1 would reject a
        // file whose chain can be read.
        EXPECT_EQ(decoded->result, 2);
        const TimeStampedData* data = timeStampedDataOf(*decoded);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(ownedText(data->getDataUri()), "https://documenti.example.it/documento.txt");
        ASSERT_EQ(data->peekTemporalEvidence()->peekTstEvidence()->getCount(), 1);
    }
}

// Time-stamped data of the hex elements after the version.
Bytes dataWith(const std::string& elements) {
    // The evidence most cases here use, A2 04 06 02 2A 03, is an OtherEvidence of type 1.2.3
    // without a value.
    const Bytes content = fromHex("02 01 01 " + elements);
    Buffer out;
    out.writeSequenceHeader(uint32_t(content.size()));
    out.appendBytes(content.data(), uint32_t(content.size()));
    return Bytes(out.getData(), out.getData() + out.getLength());
}

TEST(TimeStampedDataForms, MetaDataEndsAndEvidenceAlternatives) {
    // MetaData holding an unknown element that looks like content and evidence: the real content
    // after it is read.
    TimeStampedData data;
    // The MetaData's 0E = 14 octets hold hashProtected, an OCTET STRING "xyz" and an A2 element.
    // The decoder has to jump to the end of those 14 octets; going on from the last known field
    // would take "xyz" for the content.
    ASSERT_EQ(decodeAll(data, dataWith("30 0E 01 01 FF 04 03 78 79 7A A2 04 06 02 2A 03 "
                                       "04 03 61 62 63 A2 04 06 02 2A 03")),
              1);
    EXPECT_EQ(Bytes(data.peekContent(), data.peekContent() + data.getContentLength()),
              bytesOf("abc"));
    // Elements the decoder does not know are not kept, so the MetaData written is shorter than the
    // one read.
    EXPECT_EQ(toHex(encodeAll(*data.peekMetaData())), "30 03 01 01 FF");
    // An indefinite OtherEvidence keeps its value and reads its end-of-contents.
    TimeStampedData indefinite;
    ASSERT_EQ(decodeAll(indefinite, dataWith("A2 80 06 02 2A 03 04 01 41 00 00")), 1);
    const OtherEvidence* other = indefinite.peekTemporalEvidence()->peekOtherEvidence();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ownedHex(other->getOeValue(), other->getOeValueLength()), "04 01 41");
    // Written in the definite form: the evidence has 4 + 3 = 7 octets and the whole 3 + 9 = 12,
    // hence A2 07 and 30 0C. The end-of-contents is not part of the value.
    EXPECT_EQ(toHex(encodeAll(indefinite)), "30 0C 02 01 01 A2 07 06 02 2A 03 04 01 41");
    // Evidence must be there and come last, as A0 or A2; A1 and A3 fail. An unknown element inside
    // MetaData fails in the indefinite form, although it is skipped in the definite one. An empty
    // chain, A0 00, is read, but an empty entry in it is not. MetaData without hashProtected, a
    // URI after the content and octets after the evidence fail too.
    struct Case {
        const char* elements;
        int result;
    } cases[] = {
        {"A2 04 06 02 2A 03", 1},
        {"16 03 61 62 63 A2 04 06 02 2A 03", 1},
        {"30 03 01 01 00 A2 04 06 02 2A 03", 1},
        {"30 80 01 01 00 00 00 A2 04 06 02 2A 03", 1},
        {"30 80 01 01 00 05 00 00 00 A2 04 06 02 2A 03", 0},
        {"30 08 01 01 00 0C 03 61 62 63 A2 04 06 02 2A 03", 1},
        {"A1 03 02 01 01", 0},
        {"A3 04 06 02 2A 03", 0},
        {"04 03 61 62 63", 0},
        {"A2 04 06 02 2A 03 00 00", 0},
        {"A2 05 06 02 2A 03", 0},
        {"A2 80 06 02 2A 03 04 01 41", 0},
        {"A0 00", 1},
        {"A0 02 30 00", 0},
        {"30 00 A2 04 06 02 2A 03", 0},
        {"04 03 61 62 63 16 01 61 A2 04 06 02 2A 03", 0},
    };
    for (const Case& c : cases) {
        TimeStampedData value;
        EXPECT_EQ(decodeAll(value, dataWith(c.elements)), c.result) << c.elements;
    }
    // Other metadata as the SET of RFC 5544 or the SEQUENCE asn1crypto writes, kept as read.
    for (const char* hex : {"30 12 01 01 FF 31 0D 30 0B 06 03 2A 03 04 31 04 0C 02 61 62",
                            "30 12 01 01 FF 30 0D 30 0B 06 03 2A 03 04 31 04 0C 02 61 62"}) {
        MetaData other;
        ASSERT_EQ(decodeAll(other, fromHex(hex)), 1) << hex;
        ASSERT_NE(other.peekOtherMetaData(), nullptr) << hex;
        EXPECT_EQ(toHex(encodeAll(other)), hex);
        std::unique_ptr<MetaData> copy(other.clone());
        EXPECT_EQ(toHex(encodeAll(*copy)), hex);
    }
    MetaData metaData;
    // hashProtected is written even when FALSE, unlike a field with a default.
    EXPECT_EQ(toHex(encodeAll(metaData)), "30 03 01 01 00");
    metaData.setFileName("a");
    metaData.setMediaType("b");
    metaData.setHashProtected(0xFF);
    // The file name is a UTF8String, 0C, and the media type an IA5String, 16.
    EXPECT_EQ(toHex(encodeAll(metaData)), "30 09 01 01 FF 0C 01 61 16 01 62");
    TimeStampedData built;
    // The temporary is destroyed at the end of this statement, so setContent has to copy the
    // octets for the encoding below to be right.
    built.setContent(bytesOf("abc").data(), 3);
    built.setMetaData(&metaData);
    Evidence evidence;
    OtherEvidence value;
    value.setOeType("1.2.3");
    evidence.setOtherEvidence(&value);
    built.setTemporalEvidence(&evidence);
    // Version 1 is written without having been set. The length is 3 + 11 + 5 + 6 = 25, hence 19.
    EXPECT_EQ(toHex(encodeAll(built)),
              "30 19 02 01 01 30 09 01 01 FF 0C 01 61 16 01 62 04 03 61 62 63 A2 04 06 02 2A 03");
    // Setting the chain, even to null, drops the other alternative, as evidence holds one of them
    // at a time.
    evidence.setTstEvidence(nullptr);
    EXPECT_EQ(evidence.peekOtherEvidence(), nullptr);
}

TEST_F(TimeStampedFiles, HostileInputFailsOrRoundTrips) {
    for (const char* form : {"attached", "detached", "other"})
        expectHostileInputsHandled<ContentInfo>(fixture(form), form);
    Buffer in;
    const Bytes file = fixture("attached");
    in.assign(file.data(), uint32_t(file.size()));
    ContentInfo info;
    ASSERT_EQ(info.decode(&in), 1);
    const auto* data = dynamic_cast<const TimeStampedData*>(info.peekContent());
    ASSERT_NE(data, nullptr);
    // The first entry is the one with a CRL, so the altered inputs reach both the token and the
    // CRL.
    const TimeStampAndCRL* link = data->peekTemporalEvidence()->peekTstEvidence()->peekAt(0);
    expectHostileInputsHandled<TimeStampAndCRL>(encodeAll(*link), "link");
}

}  // namespace
