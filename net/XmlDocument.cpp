#include "XmlDocument.h"

#include "UTF8.h"
#include "utf8Character.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <memory>
#include <string>

namespace {

const xmlChar* xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

bool isXmlCharacter(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// The text with every byte sequence that is not UTF-8, and every character XML 1.0 does not allow
// (control characters among them), replaced by U+FFFD: libxml2 writes them out as they are, and
// the document would no longer be XML.
std::string xmlCharacters(const char* text) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c;
        size_t n = readUtf8Character(s, &c);
        if (n && isXmlCharacter(c))
            out.append(reinterpret_cast<const char*>(s), n);
        else
            out += "\xEF\xBF\xBD";
        s += n ? n : 1;
    }
    return out;
}

}  // namespace

XmlDocument::XmlDocument(Buffer* workBuffer) : work(workBuffer) {
    xmlInitParser();
    document = xmlNewDoc(xml("1.0"));
}

XmlDocument::~XmlDocument() {
    xmlFree(text);
    xmlFreeDoc(document);
}

void XmlDocument::attach(xmlNode* node, bool makeCurrent) {
    if (!current) {
        xmlDocSetRootElement(document, node);
        current = node;
        return;
    }
    xmlAddChild(current, node);
    if (makeCurrent)
        current = node;
}

unsigned char XmlDocument::addElement(const char* name) {
    attach(xmlNewDocNode(document, nullptr, xml(name), nullptr), true);
    return 255;
}

unsigned char XmlDocument::addTextElement(const char* name, const char* value) {
    xmlNode* element = xmlNewDocNode(document, nullptr, xml(name), nullptr);
    xmlAddChild(element, xmlNewDocText(document, xml(xmlCharacters(value).c_str())));
    attach(element, false);
    return 255;
}

unsigned char XmlDocument::addAttribute(const char* name, const char* value) {
    if (!current)
        return 0;
    std::unique_ptr<char[]> utf8(UTF8::latin1ToUtf8(value));
    return xmlSetProp(current, xml(name), value ? xml(xmlCharacters(utf8.get()).c_str()) : nullptr)
               ? 255
               : 0;
}

unsigned char XmlDocument::addText(const char* value) {
    if (!current)
        return 0;
    xmlAddChild(current, xmlNewDocText(document, xml(xmlCharacters(value).c_str())));
    return 255;
}

unsigned char XmlDocument::goToParent() {
    if (!current || !current->parent || current->parent->type != XML_ELEMENT_NODE)
        return 0;
    current = current->parent;
    return 255;
}

const char* XmlDocument::serialize() {
    if (!text) {
        xmlKeepBlanksDefault(0);
        xmlIndentTreeOutput = 1;
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(document, &out, &size, "UTF-8", 1);
        xmlKeepBlanksDefault(1);
        text = out;
    }
    return reinterpret_cast<const char*>(text);
}
