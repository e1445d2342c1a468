// The XML verification report: its root with the settings of the verification, and the pieces
// every check writes (names, certificates, failures). Texts are the engine's own words; attribute
// values are taken as ISO 8859-1, element texts as UTF-8 (XmlDocument).
#pragma once

class Certificate;
class Name;
class XmlDocument;

// The switches and modes of a verification that the report's root states.
struct ReportSettings {
    bool crlCheckCa = true;
    bool crlCheckSigner = true;
    bool crlCheckTimeStamp = true;
    bool validityCheck = true;
    bool signingCertificateCheck = false;
    bool sha1August2010Check = true;
    int sha1July2011Mode = 2;     // 0 off, 1 weak, other strong
    int nestedSignatureMode = 1;  // 0 off, 1 flattened, other nested
    int crlDownloadMode = 2;      // 1-4; other values name no mode
    bool remote = false;          // the verification server checks certificates
};

class VerificationReport {
public:
    static constexpr const char* release = "3.3.15";
    static constexpr const char* releaseDate = "22/10/2013";

    // The root element "ostrel" with the settings as attributes, in the report's order; it becomes
    // current. downloadCRL is written for a local verification with at least one CRL check on.
    static void openRoot(XmlDocument* report, const ReportSettings& settings);
    // The text of a CRL download mode (1-4; 5, which only a server gives: CRL checks disabled);
    // null for any other.
    static const char* downloadModeText(int mode);
    // An element holding one element per name attribute (the engine's name table), below the
    // current node, which stays current.
    static void addName(XmlDocument* report, const char* element, const Name* name);
    // The certificate in PEM: the BEGIN line, the Base64 of its DER in lines of 64 characters each
    // ended by a line feed, and the END line without one. A new[] text.
    static char* certificatePem(const Certificate* certificate);
    static void addCertificate(XmlDocument* report, const Certificate* certificate);
    // The certificate's subject directory attributes ("directoryAttributes"), policies
    // ("policyInformationList") and QC statements ("qcStatements"), each when it has them.
    static void addCertificateExtensions(XmlDocument* report, const Certificate* certificate);
    // "errorMessage" with the code's message and "status" "KO".
    static void addFailure(XmlDocument* report, int code);
    // The same with a message of its own.
    static void addFailureText(XmlDocument* report, const char* message);
};
