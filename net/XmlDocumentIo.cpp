// Serialisation, parsing and framed messages of XmlDocument.
#include "Buffer.h"
#include "Logger.h"
#include "Socket.h"
#include "XmlDocument.h"
#include "xmlSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <set>

using namespace xmlSupport;

namespace {

// Network access, external DTDs and entity substitution stay off: a document never makes the
// parser read anything but itself.
constexpr int parseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;
// libxml2's formatted output indents at most this many levels.
constexpr int deepestIndent = 30;

uint32_t& frameLimit() {
    static uint32_t bytes = NEXA_XML_FRAME_LIMIT;
    return bytes;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

bool holdsText(const xmlNode* element) {
    for (const xmlNode* child = element->children; child; child = child->next)
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE ||
            child->type == XML_ENTITY_REF_NODE)
            return true;
    return false;
}

bool takesIndent(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE ||
           node->type == XML_PI_NODE;
}

xmlNode* layoutText(xmlDoc* doc, int level, bool indent) {
    std::string text = "\n";
    if (indent)
        text.append(size_t(2 * std::min(level, deepestIndent)), ' ');
    return xmlNewDocText(doc, xml(text.c_str()));
}

// Puts into the tree, as text, the line breaks (and blanks) of libxml2's formatted output: around
// the children of an element that holds no text, each child on its own line; an element holding
// text keeps its whole subtree as it is. The tree can then be written unformatted, which reads no
// process-wide setting.
void layOut(xmlDoc* doc, xmlNode* element, int level, bool indent) {
    if (!element->children || holdsText(element))
        return;
    for (xmlNode* child = element->children; child;) {
        xmlNode* next = child->next;
        if (child->type == XML_ELEMENT_NODE)
            layOut(doc, child, level + 1, indent);
        xmlAddPrevSibling(child, layoutText(doc, level + 1, indent && takesIndent(child)));
        child = next;
    }
    xmlAddChild(element, layoutText(doc, level, indent));
}

// The document written in one of the two forms; the copy is laid out and then discarded.
std::string render(xmlDoc* source, bool compact) {
    DocPtr copy(xmlCopyDoc(source, 1));
    if (!copy)
        return {};
    // Without an encoding, characters outside ASCII are written as character references.
    xmlFree(const_cast<xmlChar*>(copy->encoding));
    copy->encoding = nullptr;
    if (xmlNode* root = xmlDocGetRootElement(copy.get()))
        layOut(copy.get(), root, 0, !compact);
    xmlChar* out = nullptr;
    int size = 0;
    if (compact)
        xmlDocDumpFormatMemory(copy.get(), &out, &size, 0);
    else
        xmlDocDumpFormatMemoryEnc(copy.get(), &out, &size, "UTF-8", 0);
    std::string text(out ? reinterpret_cast<const char*>(out) : "", out ? size_t(size) : 0);
    xmlFree(out);
    return text;
}

}  // namespace

// ---- Serialisation
// --------------------------------------------------------------------------------

const char* XmlDocument::serialize(bool compact) {
    if (!text)
        text = document ? render(document, compact) : std::string();
    return text->c_str();
}

const char* XmlDocument::dumpNode(bool compact) {
    if (!current)
        return nullptr;
    DocPtr alone(xmlNewDoc(xml("1.0")));
    xmlDocSetRootElement(alone.get(), xmlDocCopyNode(current, alone.get(), 1));
    const std::string whole = render(alone.get(), compact);
    // Without the declaration line.
    const size_t body = whole.find('\n');
    nodeDump += body == std::string::npos ? whole : whole.substr(body + 1);
    return nodeDump.c_str();
}

// ---- Parsing
// --------------------------------------------------------------------------------------

void XmlDocument::replaceDocument(xmlDoc* parsed) {
    xmlFreeDoc(document);
    document = parsed;
    saved.clear();
    namespaces.clear();
    current = parsed ? xmlDocGetRootElement(parsed) : nullptr;
}

unsigned char XmlDocument::parseMemory(const char* bytes, uint32_t length, bool final) {
    if (length > uint32_t(INT_MAX)) {
        replaceDocument(nullptr);
        return 0;
    }
    // The first bytes tell the encoding; a shorter text starts with what there is.
    const int first = length < 4 ? int(length) : 4;
    if (!parser)
        parser = xmlCreatePushParserCtxt(nullptr, nullptr, bytes, first, "input");
    else
        xmlCtxtResetPush(parser, bytes, first, "input", nullptr);
    if (!parser) {
        replaceDocument(nullptr);
        return 0;
    }
    xmlCtxtUseOptions(parser, parseOptions);
    int rc = xmlParseChunk(parser, bytes + first, int(length) - first, 0);
    if (rc == 0 && final)
        rc = xmlParseChunk(parser, nullptr, 0, 1);
    xmlDoc* parsed = parser->myDoc;
    parser->myDoc = nullptr;
    const bool good = rc == 0 && parser->wellFormed && parsed && xmlDocGetRootElement(parsed);
    if (!good) {
        xmlFreeDoc(parsed);
        parsed = nullptr;
    }
    replaceDocument(parsed);
    return good ? 255 : 0;
}

void XmlDocument::collectNamespaces() {
    namespaces.clear();
    std::set<std::pair<std::string, std::string>> seen;
    xmlNode* root = document ? xmlDocGetRootElement(document) : nullptr;
    for (xmlNode* node = root; node;) {
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
            std::pair<std::string, std::string> entry(
                ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "",
                ns->href ? reinterpret_cast<const char*>(ns->href) : "");
            if (seen.insert(entry).second)
                namespaces.push_back({entry.first, entry.second});
        }
        // Elements only, depth first, without recursion.
        xmlNode* next = node->children;
        while (next && next->type != XML_ELEMENT_NODE)
            next = next->next;
        if (next) {
            node = next;
            continue;
        }
        for (;;) {
            next = node->next;
            while (next && next->type != XML_ELEMENT_NODE)
                next = next->next;
            if (next || node == root)
                break;
            node = node->parent;
        }
        node = node == root && !next ? nullptr : next;
    }
}

unsigned char XmlDocument::parseBuffer(const Buffer* buffer) {
    const uint32_t length = buffer->getLength();
    xmlDoc* parsed = length <= uint32_t(INT_MAX)
                         ? xmlReadMemory(reinterpret_cast<const char*>(buffer->getData()),
                                         int(length), "input", nullptr, parseOptions)
                         : nullptr;
    replaceDocument(parsed);
    collectNamespaces();
    return current ? 255 : 0;
}

unsigned char XmlDocument::parseFile(const char* path) {
    replaceDocument(xmlReadFile(path, nullptr, parseOptions));
    collectNamespaces();
    return current ? 255 : 0;
}

// ---- Framed messages
// ------------------------------------------------------------------------------

void XmlDocument::setFrameLimit(uint32_t bytes) {
    frameLimit() = bytes;
}

uint32_t XmlDocument::getFrameLimit() {
    return frameLimit();
}

unsigned char XmlDocument::send(Socket* socket) {
    const char* body = serialize();
    const size_t length = strlen(body);
    if (length > UINT32_MAX - 4)
        return 0;
    // One write for the length and the text, so that the peer gets them together.
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[size_t(i)] = char(length >> (24 - 8 * i));
    frame.append(body, length);
    return socket->send(frame.data(), uint32_t(frame.size())) == 0 ? 255 : 0;
}

unsigned char XmlDocument::receive(Socket* socket) {
    return receiveLogged(socket, nullptr);
}

unsigned char XmlDocument::receiveLogged(Socket* socket, Logger* logger) {
    unsigned char head[4];
    if (socket->receive(head, sizeof head) != 0) {
        if (logger)
            logger->logEvent(7, 0xFFFF, "No data received");
        return 0;
    }
    const uint32_t length =
        uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    std::string frame;
    try {
        if (length > frameLimit())
            throw std::bad_alloc();
        frame.resize(length);
    } catch (const std::bad_alloc&) {
        if (logger)
            logger->logEvent(7, 0xFFFF, "Invalid data len");
        return 0;
    }
    if (socket->receive(frame.data(), length) != 0) {
        if (logger)
            logger->logEvent(7, 0xFFFF, "Error receiving data [%u]", length);
        return 0;
    }
    text = frame;
    return parseMemory(frame.data(), length, true);
}
