// XML files: every W3C XML signature (enveloped, enveloping, detached), each Reference digested
// through the document's reference processing, the SignedInfo checked with the key of the
// embedded certificate, and the XAdES properties a verified Reference signed: signing time,
// signing certificate; then the signature time-stamps and counter-signatures beside them.
//
// Nothing outside the file is read but a Reference naming a plain file beside it, a regular file
// reached without a symbolic link and no larger than the reference limit.
#include "SignatureVerifier.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Certificate.h"
#include "ContentInfo.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Name.h"
#include "PKIStatusInfo.h"
#include "TBSCertificate.h"
#include "Time.h"
#include "TimeStampResp.h"
#include "XmlDocument.h"
#include "base64.h"
#include "engineMessages.h"
#include "nameTables.h"
#include "timeStampSupport.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* sha1Oid = "1.3.14.3.2.26";
constexpr const char* sha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr const char* sha512Oid = "2.16.840.1.101.3.4.2.3";
constexpr const char* dsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* c14n10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* exclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* c14n11 = "http://www.w3.org/2006/12/xml-c14n11";
constexpr const char* signedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";

// One limit for the whole process, not one per engine: the static lives in this function and
// setXmlReferenceLimit writes through the returned reference. The start value is 64 times 1048576,
// or 67108864 bytes.
uint32_t& referenceLimit() {
    static uint32_t bytes = 64u << 20;
    return bytes;
}

// An owned text of XmlDocument, empty when absent.
struct XmlText {
    char* value;
    explicit XmlText(char* text) : value(text) {}
    // The destructor frees the text, so a copy would free it twice.
    XmlText(const XmlText&) = delete;
    XmlText& operator=(const XmlText&) = delete;
    ~XmlText() { XmlDocument::freeText(value); }
    // Tells an absent text from an empty one, which str() does not. digestReference depends on
    // this: an empty URI is valid, a missing one is an error.
    explicit operator bool() const { return value != nullptr; }
    std::string str() const { return value ? value : ""; }
};

// A canonicalisation algorithm: its mode and comments flag; mode -1 when unknown.
struct Canonicalization {
    // 0 is Canonical XML 1.0, 1 the exclusive form and 2 version 1.1. canonicalSubtree and
    // applyTransform choose their calls by these numbers.
    int mode = -1;
    bool withComments = false;
};

Canonicalization canonicalizationOf(const std::string& uri) {
    const std::string withComments = "#WithComments";
    if (uri == c14n10 || uri == std::string(c14n10) + withComments)
        return {0, uri != c14n10};
    // The exclusive URI already ends in a number sign, so only the bare word is added here, where
    // the 1.0 form needs the sign as well.
    if (uri == std::string(exclusiveC14n) || uri == std::string(exclusiveC14n) + "WithComments")
        return {1, uri != exclusiveC14n};
    if (uri == c14n11 || uri == std::string(c14n11) + withComments ||
        uri == std::string(c14n11) + "#")
        return {2, uri != c14n11};
    return {};
}

// The digest OID of a DigestMethod; empty when unknown.
std::string digestOf(const std::string& uri) {
    if (uri == std::string(dsig) + "sha1")
        return sha1Oid;
    if (uri == "http://www.w3.org/2001/04/xmlenc#sha256")
        return sha256Oid;
    if (uri == "http://www.w3.org/2001/04/xmlenc#sha512")
        return sha512Oid;
    return {};
}

struct SignatureMethod {
    std::string digestOid;
    std::string signatureOid;
};

// Pairs the digest that SignedInfo is hashed with and the signature algorithm handed to
// judgeRawSigner. A URI outside these three leaves both empty, and verifySignatureBody refuses on
// an empty digestOid.
SignatureMethod signatureMethodOf(const std::string& uri) {
    if (uri == std::string(dsig) + "rsa-sha1")
        return {sha1Oid, "1.3.14.3.2.29"};
    if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
        return {sha256Oid, "1.2.840.113549.1.1.11"};
    if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512")
        return {sha512Oid, "1.2.840.113549.1.1.13"};
    return {};
}

// Empty text and text that does not decode both give an empty vector, so callers need only test
// for that.
std::vector<unsigned char> fromBase64(const std::string& text) {
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(
        text.empty() ? nullptr : base64Decode(text.data(), uint32_t(text.size()), &length));
    return bytes ? std::vector<unsigned char>(bytes.get(), bytes.get() + length)
                 : std::vector<unsigned char>();
}

bool holds(const unsigned char* bytes, uint32_t n, const char* needle) {
    return std::string_view(reinterpret_cast<const char*>(bytes), n).find(needle) !=
           std::string_view::npos;
}

// A plain file name: no folder part, not "." or "..".
bool isPlainName(const std::string& name) {
    // The length 3 keeps the NUL in the set of refused characters; without it the literal would
    // end before the NUL. A name with a NUL inside would be cut short when passed to openat as a C
    // string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The bytes of a regular file in the folder, never through a link; false when the name is not
// plain, the file is something else or is larger than the limit.
bool readBesideFile(const std::string& folder, std::string name, std::vector<unsigned char>* out) {
    if (name.size() >= 5 && strncasecmp(name.c_str(), "file:", 5) == 0)
        name.erase(0, 5);
    if (!isPlainName(name))
        return false;
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // The name is looked up relative to the opened folder. O_NOFOLLOW makes the call fail if the
    // name is itself a symbolic link, and O_NONBLOCK keeps it from waiting on a FIFO, which the
    // test for a regular file then turns down.
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return false;
    struct stat info {};
    // The checks use the open descriptor, not the name, so they hold for the very file that is
    // read. The size is tested before the buffer is allocated.
    bool good = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                uint64_t(info.st_size) <= referenceLimit();
    if (good) {
        out->resize(size_t(info.st_size));
        size_t done = 0;
        ssize_t n = 0;
        // read may return fewer bytes than asked for, hence the loop. A file that shrank meanwhile
        // ends it with 0 and an error with -1, and both give false. An empty file succeeds here,
        // and digestReference refuses it with 5202.
        while (done < out->size() && (n = read(fd, out->data() + done, out->size() - done)) > 0)
            done += size_t(n);
        good = done == out->size() && n >= 0;
    }
    close(fd);
    return good;
}

// A serial number text read in the given radix equals the certificate's hexadecimal serial.
bool serialMatches(const std::string& text, const std::string& hexSerial, int radix) {
    // The cap on length also bounds the decimal conversion, whose work grows with the square of
    // the number of digits.
    if (text.empty() || text.size() > 1024)
        return false;
    std::string digits = text;
    if (radix == 10) {
        // Decimal to hexadecimal, digit by digit.
        std::vector<int> value{0};
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
            int carry = c - '0';
            // value holds hexadecimal digits, lowest first; each decimal digit multiplies the
            // whole by ten and adds itself. For "255": 2, then 25 as {9, 1}, then 95 leaves 15 and
            // carries 5, and 10 plus 5 gives 15, so {15, 15} is written out as "FF".
            for (int& d : value) {
                const int v = d * 10 + carry;
                d = v % 16;
                carry = v / 16;
            }
            for (; carry; carry /= 16)
                value.push_back(carry % 16);
        }
        digits.clear();
        for (size_t i = value.size(); i-- > 0;)
            digits += "0123456789ABCDEF"[value[i]];
    }
    // Leading zeros do not count, so "00FF" and "ff" are equal; a text of zeros alone becomes "0".
    auto strip = [](const std::string& s) {
        const size_t first = s.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : s.substr(first);
    };
    const std::string a = strip(digits);
    const std::string b = strip(hexSerial);
    // Radix 16 text skips the digit check of the decimal branch, so it is checked here: a text
    // with a minus sign does not match even if both sides are alike.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0 &&
           a.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// One XML file under verification: its document, its folder and the walk over its signatures.
// Every step starts from the Signature element being verified, saved on the document's stack.
class SignatureVerifier::XmlVerification {
public:
    // The engine and the document are held by reference and must outlive this object.
    XmlVerification(SignatureVerifier* engine, XmlDocument* document, std::string folder)
        : v(*engine), xml(*document), folder(std::move(folder)) {}

    unsigned char verifySignatures();

private:
    struct References {
        // -1 means no fault, as with the engine's status; another value is the code to fail with.
        int code = -1;
        // Starts true and is only ever lowered, by a SHA-1 digest, a type fault or a KeyInfo that
        // no Reference covered.
        bool cadesCompliant = true;
        bool keyInfoCovered = false;
        bool typeFault = false;
        // Elements whose Reference had a matching digest; signedPropertiesOf searches only these.
        std::vector<const void*> selected;
    };

    // Popping uses up the saved position, so it is pushed again at once for the next step. The
    // stack stays balanced however often this is called.
    void backToSignature() {
        xml.popToPosition("Signature");
        xml.pushPosition();
    }
    // A mode other than 0 or 1 falls through to version 1.1, so an unknown form must be refused
    // before this is called, as verifySignatureBody does.
    std::string canonicalSubtree(const Canonicalization& form) const {
        return form.mode == 0   ? xml.canonicalizeSubtree(form.withComments)
               : form.mode == 1 ? xml.canonicalizeSubtreeExclusive(form.withComments)
                                : xml.canonicalizeSubtree11(form.withComments);
    }
    unsigned char verifySignature(bool counterSigner, int depth);
    unsigned char verifySignatureBody(int depth);
    void verifyReferences(References* references);
    int digestReference(References* references);
    bool applyTransforms();
    bool applyTransform(const std::string& algorithm);
    bool applyFilter2();
    const void* signedPropertiesOf(const References& references);
    bool readSignedProperties(const Certificate* certificate, bool* cadesCompliant);
    bool checkSigningCertificate(const Certificate* certificate, bool* cadesCompliant);
    bool findQualifyingProperties(const void* signedProperties);
    unsigned char verifyTimeStamps(const std::string& signedValue);
    unsigned char verifyTimeStamp(const std::string& signedValue);
    unsigned char verifyCounterSignatures(int depth);
    // Returns 0 so that a caller can record the code and leave in one statement.
    unsigned char failSigner(int code) {
        v.fail(code);
        return 0;
    }

    SignatureVerifier& v;
    XmlDocument& xml;
    std::string folder;
};

// Gives 0 only when the document has no Signature. Otherwise the result is 255 even if signatures
// failed; their verdict is in the engine's status and in the summary.
unsigned char SignatureVerifier::XmlVerification::verifySignatures() {
    xml.goToRoot();
    if (!xml.findElement("Signature")) {
        v.fail(5205);
        return 0;
    }
    bool allOk = true;
    do {
        xml.pushPosition();
        // The call stands before allOk, so a signature is verified and reported even after an
        // earlier one failed.
        allOk = verifySignature(false, 0) && allOk;
        xml.popToPosition("Signature");
    } while (xml.findFollowing("Signature"));
    v.logSummary(allOk);
    return 255;
}

unsigned char SignatureVerifier::XmlVerification::verifySignature(bool counterSigner, int depth) {
    if (v.report)
        v.report->addElement(counterSigner ? "countersigner" : "signer");
    // verifySignatureBody returns from many places and at different positions in the document.
    // Saving and restoring here, with the report element opened and closed around the call, covers
    // all of those exits.
    xml.pushPosition();
    const unsigned char result = verifySignatureBody(depth);
    xml.popToPosition("Signature");
    if (v.report)
        v.report->goToParent();
    return result;
}

// Works in a fixed order: references, digest of SignedInfo, certificate, signed properties,
// time-stamps, the signer's own judgement, then counter-signatures. Gives 255 only when all of
// them held, else 0 with the failure recorded.
unsigned char SignatureVerifier::XmlVerification::verifySignatureBody(int depth) {
    // A time proven for the previous signer must not carry over to this one.
    v.signatureTime.reset();
    // The Signature's own SignatureValue and SignedInfo, never ones nested deeper.
    const bool haveValue = xml.findChild("SignatureValue");
    XmlText signatureValue(haveValue ? xml.getText() : nullptr);
    backToSignature();
    if (!signatureValue || !xml.findChild("SignedInfo"))
        return failSigner(5205);
    XmlText canonicalization(xml.getDescendantAttribute("CanonicalizationMethod", "Algorithm"));
    XmlText signatureMethod(xml.getDescendantAttribute("SignatureMethod", "Algorithm"));
    const Canonicalization form = canonicalizationOf(canonicalization.str());
    const SignatureMethod method = signatureMethodOf(signatureMethod.str());
    if (form.mode < 0 || method.digestOid.empty())
        return failSigner(5205);
    References references;
    xml.pushPosition();
    // A failed Reference is only noted here; its code is raised further down, after the
    // certificate has been reported, so the report still shows who signed.
    verifyReferences(&references);
    xml.popToPosition("SignedInfo");
    const std::string signedInfo = canonicalSubtree(form);
    AlgorithmIdentifier digestAlgorithm(method.digestOid.c_str());
    std::unique_ptr<DigestInfo> digest;
    if (!signedInfo.empty() && v.device->selectDigest(&digestAlgorithm))
        digest.reset(v.device->digest(reinterpret_cast<const unsigned char*>(signedInfo.data()),
                                      uint32_t(signedInfo.size())));
    if (!digest)
        return failSigner(5154);
    // The canonical SignatureValue element: what a signature time-stamp covers.
    backToSignature();
    const std::string signedValue = xml.findChild("SignatureValue") ? canonicalSubtree(form) : "";
    backToSignature();
    if (!xml.findChild("KeyInfo") || !xml.findDescendant("X509Data"))
        return failSigner(5205);
    XmlText certificateText(xml.getDescendantText("X509Certificate"));
    if (!certificateText)
        return failSigner(5125);
    const std::vector<unsigned char> der = fromBase64(certificateText.str());
    Certificate certificate;
    Buffer b;
    b.attach(der.data(), uint32_t(der.size()));
    if (der.empty() || certificate.decode(&b) != 1 || !certificate.peekTbsCertificate())
        return failSigner(5185);
    v.reportCertificate(&certificate);
    backToSignature();
    // Signed properties count only when every Reference verified and one of them selected them.
    const void* signedProperties = references.code == -1 ? signedPropertiesOf(references) : nullptr;
    // readSignedProperties has already recorded its own code when it gives false.
    if (signedProperties && xml.goToNode(signedProperties) &&
        !readSignedProperties(&certificate, &references.cadesCompliant))
        return 0;
    if (references.code != -1)
        return failSigner(references.code);
    // A signature of the document has depth 0 and each counter-signature one more than its parent.
    // With a limit of 4, depths 0 to 2 go on and depth 3 fails with 5120, which ends the recursion
    // through verifyCounterSignatures.
    if (depth + 1 >= maxCounterSignatureDepth)
        return failSigner(5120);
    backToSignature();
    const bool haveUnsigned = findQualifyingProperties(signedProperties) &&
                              xml.findChild("UnsignedProperties") &&
                              xml.findChild("UnsignedSignatureProperties");
    xml.pushPosition();
    // Having no unsigned properties is not a failure, hence 255. This runs before the judgement
    // because it settles whether signatureTime holds a proven time.
    const unsigned char stamps = haveUnsigned ? verifyTimeStamps(signedValue) : 255;
    unsigned char judged = 0;
    if (!stamps) {
        failSigner(5167);
    } else {
        const std::vector<unsigned char> value = fromBase64(signatureValue.str());
        judged =
            v.judgeRawSigner(&certificate, method.digestOid.c_str(), method.signatureOid.c_str(),
                             digest.get(), value, references.cadesCompliant);
    }
    // Counter-signatures after the signer's own judgement, which their walk does not disturb.
    xml.popToPosition("UnsignedSignatureProperties");
    xml.pushPosition();
    // Counter-signatures are walked even when the signer failed, so that they appear in the
    // report. Their verifySignatureBody clears signatureTime, another reason why they come after
    // the judgement.
    const unsigned char counters = haveUnsigned ? verifyCounterSignatures(depth) : 255;
    if (!judged)
        return 0;
    // A signer is OK only with all its counter-signatures.
    if (!counters)
        return failSigner(v.status == -1 ? 5200 : v.status);
    if (v.report)
        v.report->addTextElement("status", "OK");
    return 255;
}

// Stops at the first Reference that fails, so code is -1 only if every one matched. A SignedInfo
// without a Reference signs nothing and is refused.
void SignatureVerifier::XmlVerification::verifyReferences(References* references) {
    if (!xml.findChild("Reference")) {
        references->code = 5205;
        return;
    }
    do {
        xml.pushPosition();
        references->code = digestReference(references);
        xml.popToPosition("Reference");
    } while (references->code == -1 && xml.findNextSibling("Reference"));
    // Decided after the loop, since any one of the References may be the one that covers KeyInfo.
    if (!references->keyInfoCovered || references->typeFault)
        references->cadesCompliant = false;
}

// Returns -1 on a match, else the code to fail with. It moves about in the document, so the caller
// saves and restores the position.
int SignatureVerifier::XmlVerification::digestReference(References* references) {
    XmlText type(xml.getAttribute("Type"));
    XmlText uri(xml.getAttribute("URI"));
    XmlText algorithm(xml.getDescendantAttribute("DigestMethod", "Algorithm"));
    XmlText digestValue(xml.getDescendantText("DigestValue"));
    if (!uri || !algorithm || !digestValue)
        return 5205;
    const std::string digestOid = digestOf(algorithm.str());
    if (digestOid.empty())
        return 5205;
    // Declared outside the branch because data points into it until the digest is made.
    std::vector<unsigned char> file;
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    const void* selected = nullptr;
    // "#abc" selects an element of this document, an empty URI the whole document without
    // comments, and any other text names a file beside it.
    if (uri.value[0] == '#' || !uri.value[0]) {
        const bool found = uri.value[0] ? xml.selectReference(uri.value)
                                        : xml.selectWholeDocumentWithoutComments();
        if (!found)
            return 5206;
        // Taken before the transforms run, so it is the element the URI named that is remembered.
        selected = xml.getSelectedElement();
        if (xml.findChild("Transforms") && !applyTransforms())
            return 5205;
        data = xml.getOutput();
        length = xml.getOutputLength();
    } else {
        if (!readBesideFile(folder, uri.str(), &file) || file.size() > UINT32_MAX)
            return 5206;
        data = file.data();
        length = uint32_t(file.size());
    }
    if (length == 0)
        return 5202;
    // The search runs over the bytes that are digested, so a KeyInfo that a transform removed does
    // not count as covered.
    if (holds(data, length, "<ds:KeyInfo") && holds(data, length, "<ds:X509Data"))
        references->keyInfoCovered = true;
    if (holds(data, length, "<xades:SignedProperties") && type.str() != signedPropertiesType)
        references->typeFault = true;
    if (digestOid == sha1Oid)
        references->cadesCompliant = false;
    AlgorithmIdentifier identifier(digestOid.c_str());
    std::unique_ptr<DigestInfo> digest;
    if (v.device->selectDigest(&identifier))
        digest.reset(v.device->digest(data, length));
    const std::vector<unsigned char> claimed = fromBase64(digestValue.str());
    // Comparing the lengths first keeps memcmp inside both buffers and refuses a claimed digest
    // that was cut short or did not decode.
    if (!digest || digest->getDigestLength() != claimed.size() ||
        memcmp(digest->peekDigest(), claimed.data(), claimed.size()) != 0)
        return 5186;
    // Reached only after the digest matched. For a file beside the document selected is null and
    // nothing is added.
    if (selected)
        references->selected.push_back(selected);
    return -1;
}

bool SignatureVerifier::XmlVerification::applyTransforms() {
    if (!xml.findChild("Transform"))
        return true;
    // The transforms run in document order on the same selection, and the first that fails ends
    // the walk.
    do {
        XmlText algorithm(xml.getAttribute("Algorithm"));
        if (!algorithm || !applyTransform(algorithm.str()))
            return false;
    } while (xml.findNextSibling("Transform"));
    return true;
}

// The XPath filters are first gathered, then applied together in one step. A Transform without an
// XPath child leaves the selection as it was and succeeds.
bool SignatureVerifier::XmlVerification::applyFilter2() {
    xml.pushPosition();
    bool ok = true;
    if (xml.findChild("XPath")) {
        ok = xml.beginXPathFilter2();
        do {
            XmlText filter(xml.getAttribute("Filter"));
            XmlText expression(xml.getText());
            ok = ok && xml.addXPathFilter2(filter.value, expression.value);
        } while (ok && xml.findNextSibling("XPath"));
        ok = ok && xml.applyXPathFilter2();
    }
    // The walk over the filters moved down into the Transform; applyTransforms needs to stand on
    // it again to find the next one.
    xml.popToPosition("Transform");
    return ok;
}

bool SignatureVerifier::XmlVerification::applyTransform(const std::string& algorithm) {
    if (algorithm == "http://www.w3.org/2002/06/xmldsig-filter2")
        return applyFilter2();
    // The second form is known by its last 11 characters, whatever comes before them. The size
    // test must come first, or the subtraction would wrap around for a shorter text.
    if (algorithm == "http://www.w3.org/TR/1999/REC-xpath-19991116" ||
        (algorithm.size() >= 11 &&
         algorithm.compare(algorithm.size() - 11, 11, "/TR/xpath20") == 0)) {
        XmlText expression(xml.getDescendantText("XPath"));
        return !expression || xml.applyXPathTransform(expression.value);
    }
    if (algorithm == "http://www.w3.org/TR/1999/REC-xslt-19991116")
        return xml.applyXsltTransform();
    if (algorithm == std::string(dsig) + "base64")
        return xml.applyBase64Transform();
    if (algorithm == std::string(dsig) + "enveloped-signature")
        return xml.applyEnvelopedSignatureTransform();
    const Canonicalization form = canonicalizationOf(algorithm);
    if (form.mode == 0)
        return xml.canonicalizeSelection(form.withComments);
    if (form.mode == 1)
        return xml.canonicalizeSelectionExclusive(form.withComments);
    if (form.mode == 2)
        return xml.canonicalizeSelection11(form.withComments);
    // Other algorithms are not applied.
    return true;
}

// Only an element that a Reference selected directly counts. A SignedProperties that merely lies
// inside a larger selected element is not found here.
const void* SignatureVerifier::XmlVerification::signedPropertiesOf(const References& references) {
    for (const void* element : references.selected)
        if (xml.goToNode(element) && xml.currentIs("SignedProperties"))
            return element;
    return nullptr;
}

// Expects the SignedProperties element to be current. False means that the failure has been
// recorded; properties without SignedSignatureProperties are accepted with nothing read.
bool SignatureVerifier::XmlVerification::readSignedProperties(const Certificate* certificate,
                                                              bool* cadesCompliant) {
    if (!xml.findChild("SignedSignatureProperties"))
        return true;
    if (v.report)
        v.report->addElement("signedAttributes");
    XmlText signingTime(xml.getDescendantText("SigningTime"));
    int code = -1;
    if (signingTime)
        v.logEvent(6, 4625, engineInfo(4625).text, signingTime.value);
    // The time the signer claims is only logged and reported; it is not stored in signatureTime,
    // which holds proven times.
    if (signingTime && !XmlDocument::isValidDateTime(signingTime.value))
        code = 5194;
    else if (signingTime && v.report)
        v.report->addTextElement("signingTime", signingTime.value);
    // findDescendant moves to SigningCertificate, the place from which checkSigningCertificate
    // looks for its Cert children.
    if (code == -1 && xml.findDescendant("SigningCertificate") &&
        !checkSigningCertificate(certificate, cadesCompliant))
        code = 5213;
    if (v.report)
        v.report->goToParent();
    if (code != -1)
        failSigner(code);
    return code == -1;
}

// Looks for the Cert whose serial number and issuer are those of the signer; the digest in that
// entry then decides alone, and later entries are not tried. Having no such entry is a failure.
bool SignatureVerifier::XmlVerification::checkSigningCertificate(const Certificate* certificate,
                                                                 bool* cadesCompliant) {
    const TBSCertificate* tbs = certificate->peekTbsCertificate();
    std::unique_ptr<char[]> serial(tbs->getSerialNumberText(16));
    if (!xml.findChild("Cert"))
        return false;
    do {
        XmlText serialText(xml.getDescendantText("X509SerialNumber"));
        XmlText issuerText(xml.getDescendantText("X509IssuerName"));
        const std::string given = serialText.str();
        if (!serial ||
            !(serialMatches(given, serial.get(), 16) || serialMatches(given, serial.get(), 10)))
            continue;
        // The text form of a name lists its parts in the opposite order to the certificate:
        // "CN=A,O=B,C=IT" must be compared as C, O, CN.
        Name issuer(issuerText.str().c_str(), 0x0C, nameOidTable, nameKeyTable, nameTableRows);
        std::unique_ptr<Name> inOrder(issuer.reversed());
        if (!inOrder || !inOrder->equals(tbs->peekIssuer()))
            continue;
        XmlText algorithm(xml.getDescendantAttribute("DigestMethod", "Algorithm"));
        const std::string digestOid = digestOf(algorithm.str());
        if (digestOid.empty()) {
            *cadesCompliant = false;
            return false;
        }
        if (digestOid == sha1Oid)
            *cadesCompliant = false;
        // Written before the digests are compared, so this element in the report does not mean
        // that they matched.
        if (v.report)
            v.report->addTextElement("signingCertificateV2", digestOid.c_str());
        Buffer encoded;
        certificate->encode(&encoded);
        AlgorithmIdentifier identifier(digestOid.c_str());
        std::unique_ptr<DigestInfo> digest;
        if (v.device->selectDigest(&identifier))
            digest.reset(v.device->digest(encoded.getData(), encoded.getLength()));
        XmlText digestValue(xml.getDescendantText("DigestValue"));
        const std::vector<unsigned char> claimed = fromBase64(digestValue.str());
        if (!digest)
            *cadesCompliant = false;
        return digest && digest->getDigestLength() == claimed.size() &&
               memcmp(digest->peekDigest(), claimed.data(), claimed.size()) == 0;
    } while (xml.findNextSibling("Cert"));
    return false;
}

// The QualifyingProperties holding the signed properties, else those of the first Object after
// KeyInfo; it becomes current.
bool SignatureVerifier::XmlVerification::findQualifyingProperties(const void* signedProperties) {
    // If the signed properties were found, their parent must be QualifyingProperties; there is no
    // falling back to the search through Object.
    if (signedProperties && xml.goToNode(signedProperties))
        return xml.goToParent() && xml.currentIs("QualifyingProperties");
    backToSignature();
    return xml.findChild("KeyInfo") && xml.findNextSibling("Object") &&
           xml.findDescendant("QualifyingProperties");
}

// A signer without time-stamps passes. Otherwise each one is verified, even after a failure, and a
// single failure makes the result 0.
unsigned char SignatureVerifier::XmlVerification::verifyTimeStamps(const std::string& signedValue) {
    unsigned char result = 255;
    if (!xml.findChild("SignatureTimeStamp"))
        return 255;
    do {
        if (!verifyTimeStamp(signedValue))
            result = 0;
    } while (xml.findNextSibling("SignatureTimeStamp"));
    // Only a signer whose every time-stamp verified keeps a proven time.
    if (!result)
        v.signatureTime.reset();
    return result;
}

unsigned char SignatureVerifier::XmlVerification::verifyTimeStamp(const std::string& signedValue) {
    XmlText encapsulated(xml.getDescendantText("EncapsulatedTimeStamp"));
    const std::vector<unsigned char> bytes = fromBase64(encapsulated.str());
    // No element is opened and no code set here; verifySignatureBody records 5167 for the failed
    // result.
    if (bytes.empty())
        return 0;
    if (v.report)
        v.report->addElement("signatureTimeStamp");
    // Stands unless tokenOf replaces it, which it does with 5167 for a reply that was not granted.
    int code = 5169;
    const std::vector<unsigned char> token = timeStampSupport::tokenOf(bytes, &code);
    unsigned char result = 0;
    if (token.empty())
        v.fail(code);
    else
        result = v.verifyTimeStampToken(reinterpret_cast<const unsigned char*>(signedValue.data()),
                                        uint32_t(signedValue.size()), token.data(),
                                        uint32_t(token.size()));
    if (v.report)
        v.report->goToParent();
    return result;
}

unsigned char SignatureVerifier::XmlVerification::verifyCounterSignatures(int depth) {
    unsigned char result = 255;
    if (!xml.findChild("CounterSignature"))
        return 255;
    do {
        xml.pushPosition();
        if (!xml.findDescendant("Signature")) {
            // A CounterSignature with no Signature inside still gets an element of its own, so
            // that its failure is not read as the outer signer's.
            if (v.report)
                v.report->addElement("countersigner");
            v.fail(5205);
            if (v.report)
                v.report->goToParent();
            result = 0;
        } else if (!verifySignature(true, depth + 1)) {
            result = 0;
        }
        xml.popToPosition("CounterSignature");
    } while (xml.findNextSibling("CounterSignature"));
    return result;
}

void SignatureVerifier::setXmlReferenceLimit(uint32_t bytes) {
    // With 0 only empty files pass the size check, and those are refused later for having nothing
    // to digest.
    referenceLimit() = bytes;
}

// Returns 1 as soon as the file holds a Signature, valid or not; a caller must read the verdict
// from the status.
int SignatureVerifier::verifyXmlFile(const char* path) {
    status = -1;
    if (report) {
        report->addElement("signedData");
        report->addAttribute("filename", path);
        report->addAttribute("filetype", "XML file");
    }
    logEvent(6, 4616, engineInfo(4616).text, path);
    // Declared before the document that is given its address, so it is destroyed after it.
    Buffer work;
    XmlDocument xml(&work);
    int result = 0;
    if (!xml.parseFile(path)) {
        fail(5204);
    } else {
        const std::string whole = path;
        // "/tmp/in/a.xml" gives the folder "/tmp/in/", while "a.xml" gives an empty one, which
        // readBesideFile takes as the current directory. A backslash is looked for only when there
        // is no slash.
        size_t slash = whole.rfind('/');
        if (slash == std::string::npos)
            slash = whole.rfind('\\');
        XmlVerification walk(this, &xml,
                             slash == std::string::npos ? "" : whole.substr(0, slash + 1));
        result = walk.verifySignatures() ? 1 : 0;
    }
    // The last signer's time must not reach the next file this engine verifies.
    signatureTime.reset();
    if (report)
        report->goToParent();
    return result;
}
