// Helpers the XML document's source files share.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace xmlSupport {

inline const xmlChar* xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// True for an element named exactly so (local name).
inline bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, xml(name)) == 0;
}

// The text with every byte sequence that is not UTF-8, and every character XML 1.0 does not allow
// (control characters among them), replaced by U+FFFD.
std::string xmlCharacters(const char* text);

}  // namespace xmlSupport
