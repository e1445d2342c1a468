// An XML document under construction over libxml2, with one current node where elements, texts and
// attributes are added. Texts always go in as text nodes, so markup characters in them are escaped
// on output, never interpreted; bytes that are not UTF-8 and characters XML 1.0 does not allow
// become U+FFFD, so that the document stays XML whatever a certificate holds.
//
// Building operations return 255, or 0 where they say so. Names and texts are UTF-8 unless stated.
#pragma once

class Buffer;
struct _xmlDoc;
struct _xmlNode;

class XmlDocument {
public:
    // An empty document (XML 1.0) with nothing current. The work buffer stays the caller's.
    explicit XmlDocument(Buffer* work);
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    // A new element as the last child of the current node, or as the root element of an empty
    // document; the new element becomes current.
    unsigned char addElement(const char* name);
    // A new element holding one text node (empty for a null text), appended to the current node,
    // which stays current. In an empty document it becomes the root element and current.
    unsigned char addTextElement(const char* name, const char* text);
    // An attribute on the current node, its value converted from ISO 8859-1 to UTF-8 first; a null
    // value gives an attribute without a value. 0 when nothing is current or libxml2 refuses it.
    unsigned char addAttribute(const char* name, const char* value);
    // A text node appended to the current node; 0 when nothing is current.
    unsigned char addText(const char* text);
    // The parent element of the current node becomes current; 0 (nothing moves) at the root
    // element or when nothing is current.
    unsigned char goToParent();

    // The document as UTF-8 text with an XML declaration naming the encoding, one element per line,
    // nested elements indented by two blanks. The first result is kept and returned again by later
    // calls (changes made after it are not reflected); it lives as long as this object.
    const char* serialize();

private:
    // Links a new node below the current one, or makes it the root of an empty document.
    void attach(_xmlNode* node, bool makeCurrent);

    [[maybe_unused]] Buffer* work;
    _xmlDoc* document;
    _xmlNode* current = nullptr;
    unsigned char* text = nullptr;
};
