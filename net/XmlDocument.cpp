/*
 * Builds, searches and reads a libxml2 tree through a cursor, the current element. New nodes go
 * below the cursor; an element added by addElement becomes the cursor itself, so later additions
 * nest inside it. Searches move the cursor only when they find something, and a stack of saved
 * positions allows a return to earlier places. Texts are cleaned to valid XML characters before
 * they enter the tree. Texts read from nodes and attributes are fresh copies that the caller hands
 * back to freeText, and methods with a yes or no result return 255 or 0.
 */
#include "XmlDocument.h"

#include "UTF8.h"
#include "utf8Character.h"
#include "xmlSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlschemastypes.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace xmlSupport;

namespace {

bool isXmlCharacter(uint32_t c) {
    // Leaves out the control characters other than tab, line feed and carriage return, the
    // surrogates D800 to DFFF, and FFFE and FFFF, none of which XML 1.0 allows even in escaped
    // form.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// The first element of that name in the node's subtree, the node itself included, depth first.
xmlNode* firstInSubtree(xmlNode* top, const char* name) {
    // Walks by the tree's own links instead of recursion, so deep nesting uses no stack. For a
    // holding b and d, with c inside b, the order is a, b, c, d.
    for (xmlNode* node = top; node;) {
        if (isElementNamed(node, name))
            return node;
        // Only elements are entered: the children of an entity reference node belong to the
        // entity's declaration, not to this subtree.
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        // Climbs to the nearest ancestor with a following sibling. Stopping at top keeps the walk
        // from running into top's own siblings.
        while (node != top && !node->next)
            node = node->parent;
        node = node == top ? nullptr : node->next;
    }
    return nullptr;
}

// The first match in each sibling's subtree, from the given sibling on.
xmlNode* firstFromSibling(xmlNode* sibling, const char* name) {
    for (; sibling; sibling = sibling->next)
        if (xmlNode* found = firstInSubtree(sibling, name))
            return found;
    return nullptr;
}

std::string hexText(uint32_t value) {
    // Eight digits and the terminator; 255 becomes 000000FF.
    char text[9];
    snprintf(text, sizeof text, "%.8X", value);
    return text;
}

// A comment text that cannot end the comment early: no "--", no "-" at the end.
std::string commentText(const char* text) {
    std::string out;
    for (const char c : xmlCharacters(text)) {
        // Puts a space between adjacent hyphens and after a final one: "a--b" becomes "a- -b", and
        // "---" becomes "- - - ".
        if (c == '-' && !out.empty() && out.back() == '-')
            out += ' ';
        out += c;
    }
    if (!out.empty() && out.back() == '-')
        out += ' ';
    return out;
}

}  // namespace

// Copies UTF-8 text and puts U+FFFD in place of each undecodable byte and each character XML
// forbids. Null gives an empty string.
std::string xmlSupport::xmlCharacters(const char* text) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        uint32_t c;
        size_t n = readUtf8Character(s, &c);
        if (n && isXmlCharacter(c))
            out.append(reinterpret_cast<const char*>(s), n);
        else
            out += "\xEF\xBF\xBD";
        // An undecodable byte has length 0 and is skipped singly, so the loop moves on and can
        // pick up at the next valid character.
        s += n ? n : 1;
    }
    return out;
}

XmlDocument::XmlDocument(Buffer* workBuffer) : work(workBuffer) {
    xmlInitParser();
    document = xmlNewDoc(xml("1.0"));
}

XmlDocument::~XmlDocument() {
    // Frees every node in the tree as well, so current and the saved positions need no freeing of
    // their own.
    xmlFreeDoc(document);
    if (parser)
        xmlFreeParserCtxt(parser);
}

// ---- Building
// -------------------------------------------------------------------------------------

void XmlDocument::attach(xmlNode* node, bool makeCurrent) {
    if (!document)
        document = xmlNewDoc(xml("1.0"));
    // The first element becomes both root and cursor, even when makeCurrent is false, because
    // later additions need a parent.
    if (!current) {
        xmlDocSetRootElement(document, node);
        current = node;
        return;
    }
    // The tree owns the node from here on.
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
    // The value goes in as a text node, since the content argument of xmlNewDocNode would be
    // parsed for entity references. An ampersand is thus plain text, and libxml2 escapes it on
    // output.
    xmlAddChild(element, xmlNewDocText(document, xml(xmlCharacters(value).c_str())));
    // The cursor stays where it was, so elements added one after another become siblings.
    attach(element, false);
    return 255;
}

unsigned char XmlDocument::addEmptyElement(const char* name) {
    return addTextElement(name, nullptr);
}

unsigned char XmlDocument::addNumberElement(const char* name, int64_t value) {
    return addTextElement(name, std::to_string(value).c_str());
}

unsigned char XmlDocument::addHexElement(const char* name, uint32_t value) {
    return addTextElement(name, hexText(value).c_str());
}

unsigned char XmlDocument::addAttribute(const char* name, const char* value) {
    if (!current)
        return 0;
    // Attribute values pass through latin1ToUtf8 before the cleaning, while element texts go to
    // xmlCharacters directly. The pointer frees the converted copy.
    std::unique_ptr<char[]> utf8(UTF8::latin1ToUtf8(value));
    // Setting a name that the element already has replaces its value.
    return xmlSetProp(current, xml(name), value ? xml(xmlCharacters(utf8.get()).c_str()) : nullptr)
               ? 255
               : 0;
}

unsigned char XmlDocument::addHexAttribute(const char* name, uint32_t value) {
    return addAttribute(name, hexText(value).c_str());
}

unsigned char XmlDocument::addText(const char* value) {
    if (!current)
        return 0;
    // libxml2 may merge the new node into a text node just before it and free it, so its pointer
    // must not be used after this call.
    xmlAddChild(current, xmlNewDocText(document, xml(xmlCharacters(value).c_str())));
    return 255;
}

unsigned char XmlDocument::addNumberText(uint32_t value) {
    return addText(std::to_string(value).c_str());
}

unsigned char XmlDocument::addHexText(uint32_t value) {
    return addText(hexText(value).c_str());
}

unsigned char XmlDocument::addComment(const char* value) {
    if (!document)
        document = xmlNewDoc(xml("1.0"));
    xmlNode* comment = xmlNewDocComment(document, xml(commentText(value).c_str()));
    // Without a current element the comment hangs on the document itself and can stand before the
    // root. The cursor does not move.
    xmlAddChild(current ? current : reinterpret_cast<xmlNode*>(document), comment);
    return 255;
}

unsigned char XmlDocument::appendDocument(const XmlDocument* other) {
    xmlNode* root = other && other->document ? xmlDocGetRootElement(other->document) : nullptr;
    if (!root)
        return 0;
    if (!document)
        document = xmlNewDoc(xml("1.0"));
    // The 1 asks for a deep copy that belongs to this document, so both documents can be changed
    // and freed independently.
    attach(xmlDocCopyNode(root, document, 1), false);
    return 255;
}

// ---- Navigation and search
// ------------------------------------------------------------------------

unsigned char XmlDocument::goToRoot() {
    xmlNode* root = document ? xmlDocGetRootElement(document) : nullptr;
    if (!root)
        return 0;
    current = root;
    return 255;
}

unsigned char XmlDocument::goToParent() {
    // The root's parent is the document node, which is not an element, so the cursor cannot climb
    // above the root.
    if (!current || !current->parent || current->parent->type != XML_ELEMENT_NODE)
        return 0;
    current = current->parent;
    return 255;
}

namespace {

unsigned char moveTo(xmlNode* found, xmlNode** current) {
    // A failed search leaves the cursor in place, so the caller can try another name from the same
    // spot.
    if (!found)
        return 0;
    *current = found;
    return 255;
}

}  // namespace

unsigned char XmlDocument::findElement(const char* name) {
    // The search includes the current element, so repeating it after a match stays there; findNext
    // moves on to a further match.
    return moveTo(current ? firstFromSibling(current, name) : nullptr, &current);
}

unsigned char XmlDocument::findDescendant(const char* name) {
    // Starts at the children, so the current element itself cannot match, but any depth below it
    // can.
    return moveTo(current ? firstFromSibling(current->children, name) : nullptr, &current);
}

// Looks at direct children only, unlike findDescendant.
unsigned char XmlDocument::findChild(const char* name) {
    xmlNode* child = current ? current->children : nullptr;
    while (child && !isElementNamed(child, name))
        child = child->next;
    return moveTo(child, &current);
}

unsigned char XmlDocument::findNext(const char* name) {
    // Covers the following siblings and their subtrees, but does not climb to the parent's
    // siblings.
    return moveTo(current ? firstFromSibling(current->next, name) : nullptr, &current);
}

void XmlDocument::pushPosition() {
    saved.push_back(current);
}

// Returns to the latest saved element of that name and drops it with everything saved after it.
// With a, b, a, c saved, going to "a" takes the third entry and keeps a, b. Without a match, stack
// and cursor stay unchanged.
unsigned char XmlDocument::popToPosition(const char* name) {
    for (size_t i = saved.size(); i-- > 0;)
        if (saved[i] && isElementNamed(saved[i], name)) {
            current = saved[i];
            saved.resize(i);
            return 255;
        }
    return 0;
}

unsigned char XmlDocument::popPosition() {
    if (saved.empty())
        return 0;
    current = saved.back();
    saved.pop_back();
    return 255;
}

// ---- Reading
// --------------------------------------------------------------------------------------

char* XmlDocument::getText() const {
    // Joins the text of the element and everything below it into a new string.
    return current ? reinterpret_cast<char*>(xmlNodeGetContent(current)) : nullptr;
}

char* XmlDocument::getDescendantText(const char* name) const {
    // Searches as findDescendant does, but leaves the cursor alone.
    xmlNode* found = current ? firstFromSibling(current->children, name) : nullptr;
    return found ? reinterpret_cast<char*>(xmlNodeGetContent(found)) : nullptr;
}

char* XmlDocument::getAttribute(const char* name) const {
    // Null means that the attribute is absent; one with an empty value gives an empty string.
    return current ? reinterpret_cast<char*>(xmlGetProp(current, xml(name))) : nullptr;
}

char* XmlDocument::getDescendantAttribute(const char* elementName,
                                          const char* attributeName) const {
    xmlNode* found = current ? firstFromSibling(current->children, elementName) : nullptr;
    return found ? reinterpret_cast<char*>(xmlGetProp(found, xml(attributeName))) : nullptr;
}

void XmlDocument::freeText(char* value) {
    // The texts come from libxml2's allocator, so delete or delete[] must not be used on them.
    xmlFree(value);
}

unsigned char XmlDocument::isValidDateTime(const char* value) {
    if (!value)
        return 0;
    // The built-in types must exist before one is looked up; after the first call this does
    // nothing more.
    xmlSchemaInitTypes();
    xmlSchemaType* dateTime = xmlSchemaGetBuiltInType(XML_SCHEMAS_DATETIME);
    // Zero from libxml2 means valid. The type needs date and time joined by a T, so a date alone
    // fails.
    return xmlSchemaValidatePredefinedType(dateTime, xml(value), nullptr) == 0 ? 255 : 0;
}

const char* XmlDocument::getParseErrorMessage() const {
    const xmlError* error = parser ? xmlCtxtGetLastError(parser) : nullptr;
    // The text belongs to the parser context, so the caller must not free it or keep it beyond the
    // context's life.
    return error ? error->message : nullptr;
}

int XmlDocument::getParseErrorCode() const {
    const xmlError* error = parser ? xmlCtxtGetLastError(parser) : nullptr;
    // Zero stands both for no parser and for no error.
    return error ? error->code : 0;
}

int XmlDocument::getParseErrorLine() const {
    const xmlError* error = parser ? xmlCtxtGetLastError(parser) : nullptr;
    return error ? error->line : 0;
}
