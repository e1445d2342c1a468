// An XML document over libxml2, with one current node where elements, texts and attributes are
// added and from which searches start; serialised, parsed from memory, a Buffer or a file, and sent
// and received as length-framed messages over a Socket.
//
// Texts always go in as text nodes, so markup characters in them are escaped on output, never
// interpreted; bytes that are not UTF-8 and characters XML 1.0 does not allow become U+FFFD, so
// that the document stays XML whatever a certificate holds. Element and attribute names are
// compared by their local name, exactly; namespaces are not looked at.
//
// Parsing never reaches the network, never loads an external DTD and never substitutes entities,
// so an external entity is never read. libxml2's process-wide settings are never changed.
//
// Building operations return 255, or 0 where they say so. Names and texts are UTF-8 unless stated.
// Texts handed out by the reading operations are released with freeText.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Buffer;
class Logger;
class Socket;
struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;

class XmlDocument {
public:
    // A namespace declared somewhere in a parsed document; each prefix and URI pair once.
    struct Namespace {
        std::string prefix;  // empty for the default namespace
        std::string uri;
    };

    // An empty document (XML 1.0) with nothing current. The work buffer stays the caller's.
    explicit XmlDocument(Buffer* work);
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    // ---- Building -------------------------------------------------------------------------------

    // A new element as the last child of the current node, or as the root element of an empty
    // document; the new element becomes current.
    unsigned char addElement(const char* name);
    // A new element holding one text node (empty for a null text), appended to the current node,
    // which stays current. In an empty document it becomes the root element and current.
    unsigned char addTextElement(const char* name, const char* text);
    // An element with an empty text: it serialises as "<name></name>".
    unsigned char addEmptyElement(const char* name);
    // Text elements of a decimal number and of eight upper-case hex digits.
    unsigned char addNumberElement(const char* name, int64_t value);
    unsigned char addHexElement(const char* name, uint32_t value);
    // An attribute on the current node, its value converted from ISO 8859-1 to UTF-8 first; a null
    // value gives an attribute without a value. 0 when nothing is current or libxml2 refuses it.
    unsigned char addAttribute(const char* name, const char* value);
    unsigned char addHexAttribute(const char* name, uint32_t value);
    // A text node appended to the current node; 0 when nothing is current.
    unsigned char addText(const char* text);
    unsigned char addNumberText(uint32_t value);
    unsigned char addHexText(uint32_t value);
    // A comment as the last child of the current node, or at the top of the document when nothing
    // is current. Hyphens that would end it early are kept apart by a blank.
    unsigned char addComment(const char* text);
    // A deep copy of the other document's root element as the last child of the current node (or
    // as the root element); 0 when the other has none.
    unsigned char appendDocument(const XmlDocument* other);

    // ---- Navigation and search: 255 and the match becomes current, or 0 and nothing moves ------

    unsigned char goToRoot();
    // 0 at the root element or when nothing is current.
    unsigned char goToParent();
    // Depth first over the current node, its descendants, then each following sibling and its
    // descendants.
    unsigned char findElement(const char* name);
    // Depth first over the descendants of the current node.
    unsigned char findDescendant(const char* name);
    unsigned char findChild(const char* name);
    // Depth first from the next sibling of the current node on.
    unsigned char findNext(const char* name);
    void pushPosition();
    // Makes the newest saved node of that name current, dropping it and the newer ones; 0, with
    // the saved nodes kept, when none has the name.
    unsigned char popToPosition(const char* name);
    unsigned char popPosition();

    // ---- Reading --------------------------------------------------------------------------------

    // The text content of the current node; null when nothing is current.
    char* getText() const;
    // The text content of the first descendant of that name (search order of findDescendant); the
    // current node stays.
    char* getDescendantText(const char* name) const;
    char* getAttribute(const char* name) const;
    char* getDescendantAttribute(const char* elementName, const char* attributeName) const;
    static void freeText(char* text);
    // 255 when the text is a value of XML Schema's dateTime type.
    static unsigned char isValidDateTime(const char* text);
    // The last error of a memory parse: libxml2's message (null when none), code and line.
    const char* getParseErrorMessage() const;
    int getParseErrorCode() const;
    int getParseErrorLine() const;
    // The namespaces declared in the document of the last parseBuffer or parseFile.
    const std::vector<Namespace>& getNamespaces() const { return namespaces; }

    // ---- Serialisation --------------------------------------------------------------------------

    // The document as text. Indented (the default): a declaration naming UTF-8, one element per
    // line, nested elements indented by two blanks. Compact: a declaration without encoding, one
    // element per line without indentation, characters outside ASCII as character references.
    // Elements holding text keep their content on their line. The first result (or the frame
    // received) is kept and returned by later calls whatever the flag or later changes; it lives
    // as long as this object.
    const char* serialize(bool compact = false);
    // Appends the current node's subtree, in the form chosen, to the node dump and returns all of
    // it; null when nothing is current.
    const char* dumpNode(bool compact = false);

    // ---- Parsing: replaces the document, the root element becomes current; 255 or 0 ------------

    // Push parsing of the bytes; the final flag ends the document. A failed parse leaves no
    // document.
    unsigned char parseMemory(const char* text, uint32_t length, bool final);
    // The written bytes of the Buffer as one document; the namespaces are collected.
    unsigned char parseBuffer(const Buffer* buffer);
    unsigned char parseFile(const char* path);

    // ---- Framed messages: a 4-byte big-endian length, then the text -----------------------------

    // Sends the serialised document (the default form, kept); 255 or 0.
    unsigned char send(Socket* socket);
    // Reads one frame, keeps it as the serialised text and parses it; 0 when the frame cannot be
    // read, announces more than the frame limit, or does not parse. The logged form says why at
    // level 7 with code 0xFFFF.
    unsigned char receive(Socket* socket);
    unsigned char receiveLogged(Socket* socket, Logger* logger);
    // Largest frame accepted (the build's NEXA_XML_FRAME_LIMIT, 64 MiB by default).
    static void setFrameLimit(uint32_t bytes);
    static uint32_t getFrameLimit();

    // ---- XML-signature references (XmlDocumentReferences.cpp) ----------------------------------
    // A selection of nodes of the parsed document (or of the latest transform's result) becomes
    // the bytes a Reference digests. Selecting clears the transform output; canonicalisation, the
    // Base64 and XSLT transforms set it. Same-document URIs select only by an NCName identifier:
    // "#name" (the one element whose Id is the name), "#xpointer(/)" and "#xpointer(id('name'))".
    // Stylesheets and XPath read no file and reach no network. Canonicalisation modes: 0 Canonical
    // XML 1.0, 1 Exclusive 1.0, 2 Canonical XML 1.1.
    static constexpr int maxFilterTerms = 32;
    unsigned char selectWholeDocumentWithoutComments();
    // 0 when the URI is no same-document reference of that form, selects nothing, or the Id
    // names several elements.
    unsigned char selectReference(const char* uri);
    unsigned char beginXPathFilter2();
    // Filter "intersect", "subtract" or "union"; 0 for another word, an expression that fails,
    // or a term beyond maxFilterTerms.
    unsigned char addXPathFilter2(const char* filter, const char* expression);
    unsigned char applyXPathFilter2();
    // Removes the Signature enclosing the current node (the Transform element).
    unsigned char applyEnvelopedSignatureTransform();
    unsigned char applyBase64Transform();
    unsigned char applyXPathTransform(const char* expression);
    // The stylesheet below the current node over the selection; 0 when there is none, it does
    // not compile, imports or includes another, or its application fails.
    unsigned char applyXsltTransform();
    unsigned char canonicalizeSelection(bool withComments);
    unsigned char canonicalizeSelectionExclusive(bool withComments);
    unsigned char canonicalizeSelection11(bool withComments);
    // The transform output; without one, Canonical XML 1.0 without comments of the selection.
    const unsigned char* getOutput();
    uint32_t getOutputLength();
    // The canonical text of the current node's subtree in the original document.
    std::string canonicalizeSubtree(bool withComments) const;
    std::string canonicalizeSubtreeExclusive(bool withComments) const;
    std::string canonicalizeSubtree11(bool withComments) const;
    // The element a same-document reference selected (null for other selections), and a way
    // back to it as the current node.
    const void* getSelectedElement() const;
    unsigned char goToNode(const void* element);
    // 255 when the current node is an element of that name.
    unsigned char currentIs(const char* name) const;
    // The next following sibling of that name becomes current (no descent into siblings).
    unsigned char findNextSibling(const char* name);
    // Depth first over everything after the current node's subtree in document order (following
    // siblings, then those of each ancestor, with their descendants).
    unsigned char findFollowing(const char* name);

private:
    struct ReferenceState;
    struct ReferenceStateFree {
        void operator()(ReferenceState* state) const;
    };
    ReferenceState* referenceState();
    unsigned char canonicalizeSelectionMode(int mode, bool withComments);
    std::string canonicalizeSubtreeMode(int mode, bool withComments) const;
    std::unique_ptr<ReferenceState, ReferenceStateFree> references;

    // Links a new node below the current one, or makes it the root of an empty document.
    void attach(_xmlNode* node, bool makeCurrent);
    void replaceDocument(_xmlDoc* parsed);
    void collectNamespaces();

    [[maybe_unused]] Buffer* work;
    _xmlDoc* document;
    _xmlNode* current = nullptr;
    std::vector<_xmlNode*> saved;
    std::optional<std::string> text;
    std::string nodeDump;
    _xmlParserCtxt* parser = nullptr;
    std::vector<Namespace> namespaces;
};
