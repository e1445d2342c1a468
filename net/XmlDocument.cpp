#include "XmlDocument.h"

#include "UTF8.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <memory>

namespace {

const xmlChar* xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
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
    xmlAddChild(element, xmlNewDocText(document, xml(value ? value : "")));
    attach(element, false);
    return 255;
}

unsigned char XmlDocument::addAttribute(const char* name, const char* value) {
    if (!current)
        return 0;
    std::unique_ptr<char[]> utf8(UTF8::latin1ToUtf8(value));
    return xmlSetProp(current, xml(name), xml(utf8.get())) ? 255 : 0;
}

unsigned char XmlDocument::addText(const char* value) {
    if (!current)
        return 0;
    xmlAddChild(current, xmlNewDocText(document, xml(value ? value : "")));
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
