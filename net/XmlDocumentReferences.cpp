// The XML-signature side of XmlDocument: the selection a Reference's URI makes, the transforms of
// the W3C XML-Signature recommendation over it, and canonical texts (libxml2's C14N, libxslt).
//
// A selection is a list of nodes of one document, in document order, with the expanded flag: set
// when every visible node is listed, clear when each listed node stands for its whole subtree.
// Namespace nodes are never listed: a namespace node counts as selected with its element.
#include "XmlDocument.h"
#include "base64.h"
#include "xmlSupport.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

using namespace xmlSupport;

namespace {

// Transform results are parsed like every document: no network, no DTD, no entities.
constexpr int resultParseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;
// The parentheses matter: applyXPathTransform appends a predicate, which then filters the whole
// union. With "self::text()" the expression becomes "(//. | //@* | //namespace::*)[self::text()]";
// without them the predicate would bind to the last branch alone.
constexpr const char* everyNode = "(//. | //@* | //namespace::*)";
// hasImport compares against this URI, so an element called import in another namespace does not
// count.
constexpr const char* xsltNamespace = "http://www.w3.org/1999/XSL/Transform";

// The deleters from here on let unique_ptr hand each library object back to the library's matching
// free function, whichever return path a method takes.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
struct ContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
using ContextPtr = std::unique_ptr<xmlXPathContext, ContextFree>;
struct ObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using ObjectPtr = std::unique_ptr<xmlXPathObject, ObjectFree>;
struct StylesheetFree {
    void operator()(xsltStylesheet* style) const { xsltFreeStylesheet(style); }
};
struct TransformContextFree {
    void operator()(xsltTransformContext* context) const { xsltFreeTransformContext(context); }
};
struct SecurityFree {
    void operator()(xsltSecurityPrefs* prefs) const { xsltFreeSecurityPrefs(prefs); }
};
// Strings allocated by libxml2 have to go back through xmlFree, not delete or free.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

using NodeSet = std::unordered_set<const void*>;

// Installed on XPath contexts, because without a handler libxml2 passes errors to its generic
// handler, which writes to stderr by default. Failure reaches the caller through evaluate
// returning false.
void silentError(void*, xmlError*) {}
// The printf-style counterpart that libxslt expects; applyXsltTransform learns of errors from the
// result and the context state instead.
void silentGenericError(void*, const char*, ...) {}

// A namespace node is really an xmlNs cast to xmlNode. The type field sits at the same place in
// both, but _private, parent and children do not, so this test has to come before any of those is
// read.
bool isNamespaceNode(const xmlNode* node) {
    return node->type == XML_NAMESPACE_DECL;
}

// Visits the node, its attributes, then its descendants (with theirs), in document order.
template <class Visit>
void forEachInSubtree(xmlNode* top, const Visit& visit) {
    for (xmlNode* node = top; node;) {
        visit(node);
        // Attributes hang on the properties list, not on children, so the walk has to fetch them
        // itself. The cast works because xmlAttr begins with the same fields as xmlNode.
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
                visit(reinterpret_cast<xmlNode*>(attribute));
        // Other types with children are not entered. The child of an entity reference is the
        // entity's declaration, whose parent link leads elsewhere, so the climb below would not
        // find its way back to top.
        const bool descend =
            node->children && (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE);
        if (descend) {
            node = node->children;
            continue;
        }
        // Climbs to the nearest node with a following sibling, but not past top, so top's own
        // siblings are left out. For a holding b(c) and d, the order is a, b, c, then up to b and
        // on to d, then up to a, where it ends.
        while (node != top && !node->next)
            node = node->parent;
        node = node == top ? nullptr : node->next;
    }
}

// Visits the elements of the subtree in document order while the visitor returns true.
template <class Visit>
void forEachElement(xmlNode* top, const Visit& visit) {
    // A null top visits nothing, which elementsWithId relies on for a document without a root
    // element. A top that is no element is not visited and ends the walk as well.
    for (xmlNode* node = top; node;) {
        if (node->type == XML_ELEMENT_NODE && !visit(node))
            return;
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        while (node != top && !node->next)
            node = node->parent;
        node = node == top ? nullptr : node->next;
    }
}

// Nodes an XPath node set would hold, without DTD and entity declarations.
bool isTreeNode(const xmlNode* node) {
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_DOCUMENT_NODE:
        return true;
    // Entity references and DTD nodes end up here and so are not listed in a selection.
    default:
        return false;
    }
}

// Covering as XPath Filter 2.0 defines it: the node or an ancestor below the document.
bool covers(const NodeSet& set, const xmlNode* node) {
    // An attribute's parent is its element, so it is covered along with that element. With b in
    // the set and a tree a/b/c, c climbs to b and is covered, while a reaches the document and is
    // not.
    for (; node && node->type != XML_DOCUMENT_NODE; node = node->parent)
        if (set.count(node))
            return true;
    return false;
}

// ---- Visibility rules handed to xmlC14NExecute

// The nodes of a selection marked through their _private field (which nothing else of the
// document uses) for the time of one canonicalisation: membership is one comparison per node.
class Marks {
public:
    // Keeps a reference to the caller's vector, which must outlive this object and stay unchanged
    // until the destructor has run.
    explicit Marks(const std::vector<xmlNode*>& nodes) : marked(nodes) {
        // Reserving first means a failed allocation happens before any node is marked; the
        // destructor would not run after a throwing constructor, and marks already set would stay.
        previous.reserve(nodes.size());
        for (xmlNode* node : marked) {
            previous.push_back(node->_private);
            node->_private = tag();
        }
    }
    // A copy would restore the _private fields a second time, possibly while the original is still
    // in use.
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    ~Marks() {
        // Restores in reverse so that a node listed twice ends up right: its second saved value is
        // the tag itself, which is put back first and then overwritten by the original value.
        for (size_t i = marked.size(); i-- > 0;)
            marked[i]->_private = previous[i];
    }
    // Static, because the tag is shared by all Marks objects. The visibility rules therefore need
    // no user data, but two Marks alive on the same document could not be told apart.
    static bool has(const xmlNode* node) { return node && node->_private == tag(); }

private:
    // The address of a local static serves as a value that no other object in the process can
    // have; the char itself is not read.
    static void* tag() {
        static char mark;
        return &mark;
    }
    const std::vector<xmlNode*>& marked;
    std::vector<void*> previous;
};

// User data of subtreeRule, handed through xmlC14NExecute as a void pointer.
struct Visibility {
    const xmlNode* top = nullptr;
};

// For expanded selections: a node shows if it is itself listed, whatever holds for its parent, so
// an attribute needs its own mark. A namespace node is judged by its element, since its own
// _private is not where xmlNode has it.
int membershipRule(void*, xmlNode* node, xmlNode* parent) {
    return Marks::has(isNamespaceNode(node) ? parent : node) ? 1 : 0;
}

// For selections that are not expanded: a mark on the node or on an ancestor is enough. A marked
// document node, as "#xpointer(/)" selects it, makes the whole tree visible.
int referenceRule(void*, xmlNode* node, xmlNode* parent) {
    for (const xmlNode* at = isNamespaceNode(node) ? parent : node; at; at = at->parent)
        if (Marks::has(at))
            return 1;
    return 0;
}

// The node or an ancestor is one of the excluded subtrees' tops.
bool inExcluded(const std::vector<xmlNode*>& excluded, const xmlNode* node) {
    for (const xmlNode* at = node; at; at = at->parent)
        for (const xmlNode* top : excluded)
            if (at == top)
                return true;
    return false;
}

// The whole document without comments and without the excluded subtrees (data: their tops).
int wholeDocumentRule(void* data, xmlNode* node, xmlNode* parent) {
    // Comments are hidden here even if canonicalText is called with comments, because a
    // whole-document selection does not contain them.
    const auto& excluded = *static_cast<const std::vector<xmlNode*>*>(data);
    const xmlNode* at = isNamespaceNode(node) ? parent : node;
    return at && at->type != XML_COMMENT_NODE && !inExcluded(excluded, at) ? 1 : 0;
}

// Compares pointers instead of using Marks, so the const canonicalizeSubtree methods leave the
// _private fields of the document alone.
int subtreeRule(void* data, xmlNode* node, xmlNode* parent) {
    const xmlNode* top = static_cast<Visibility*>(data)->top;
    for (const xmlNode* at = isNamespaceNode(node) ? parent : node; at; at = at->parent)
        if (at == top)
            return 1;
    return 0;
}

std::string canonical(xmlDoc* doc, xmlC14NIsVisibleCallback rule, void* data, int mode,
                      bool withComments) {
    // No encoder is given, so the text stays in UTF-8, which canonical XML requires.
    xmlOutputBuffer* out = xmlAllocOutputBuffer(nullptr);
    if (!out)
        return {};
    std::string text;
    // The content belongs to the output buffer and has to be copied before the close below frees
    // it. A failure gives an empty text, which looks the same as a selection that renders to
    // nothing.
    if (xmlC14NExecute(doc, rule, data, mode, nullptr, withComments ? 1 : 0, out) >= 0)
        text.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)),
                    size_t(xmlOutputBufferGetSize(out)));
    xmlOutputBufferClose(out);
    return text;
}

// The canonical text of one element's subtree. The walk of xmlC14NExecute starts at the element
// instead of the document's top: the element stands alone under a stand-in document node for the
// time of the call. What is rendered does not change (in-scope namespaces and inherited xml:
// attributes are found through the parent links), only the walk over the rest of the document is
// saved.
std::string canonicalSubtree(xmlNode* apex, xmlC14NIsVisibleCallback rule, void* data, int mode,
                             bool withComments) {
    // Nothing in the tree is changed to point to this local node; apex keeps its real parent,
    // which the visibility rules climb as well.
    xmlDoc standIn{};
    standIn.type = XML_DOCUMENT_NODE;
    standIn.children = apex;
    standIn.last = apex;
    // Saves the next link before it is cut and puts it back when the scope is left, also when
    // building the text throws. Without that the document would lose all the siblings after apex.
    struct Detached {
        xmlNode* node;
        xmlNode* next;
        ~Detached() { node->next = next; }
    } detached{apex, apex->next};
    // Keeps the walk from running on into the following siblings. It has to come after detached
    // has read the link.
    apex->next = nullptr;
    return canonical(&standIn, rule, data, mode, withComments);
}

// An XPath context over the document knowing the prefixes of the parsed document.
ContextPtr newContext(xmlDoc* doc, const std::vector<XmlDocument::Namespace>& namespaces) {
    // The context borrows the document, which must live at least as long as the context is used.
    ContextPtr context(xmlXPathNewContext(doc));
    if (!context)
        return nullptr;
    context->error = silentError;
    // Relative expressions start from the document node.
    context->node = reinterpret_cast<xmlNode*>(doc);
    // The default namespace is skipped, since unprefixed names in XPath 1.0 belong to no
    // namespace. The first URI of a prefix wins: with p declared as urn:a and later as urn:b, p:x
    // finds elements of urn:a. After parseMemory the list is empty and no prefix is added.
    for (const XmlDocument::Namespace& ns : namespaces)
        if (!ns.prefix.empty() && !xmlXPathNsLookup(context.get(), xml(ns.prefix.c_str())))
            xmlXPathRegisterNs(context.get(), xml(ns.prefix.c_str()), xml(ns.uri.c_str()));
    return context;
}

// The nodes the expression selects, namespace nodes left out; false when it fails or gives no
// node set.
bool evaluate(xmlXPathContext* context, const std::string& expression,
              std::vector<xmlNode*>* nodes) {
    // Cleared first, so that a failed evaluation leaves an empty list and not the nodes of an
    // earlier expression.
    nodes->clear();
    ObjectPtr result(xmlXPathEvalExpression(xml(expression.c_str()), context));
    if (!result || result->type != XPATH_NODESET)
        return false;
    // May be null for an empty node set; that counts as success with no nodes, unlike a number,
    // string or boolean result.
    const xmlNodeSet* set = result->nodesetval;
    // Namespace nodes in a result are copies owned by the result object and would dangle once it
    // is freed, which is a further reason to leave them out.
    for (int i = 0; set && i < set->nodeNr; ++i)
        if (!isNamespaceNode(set->nodeTab[i]))
            nodes->push_back(set->nodeTab[i]);
    return true;
}

// An XML NCName in ASCII: a letter or "_", then letters, digits, ".", "-", "_". Non-ASCII
// letters are accepted as they come (UTF-8 bytes above 0x7F).
bool isNcName(const std::string& name) {
    // Quotes, brackets and blanks do not pass, so an accepted name can be put between quotes in an
    // XPath expression without ending the literal. "a1" passes, "1a" fails on its first character
    // and "a:b" on the colon.
    if (name.empty())
        return false;
    // The cast is needed because isalpha and isalnum are undefined for negative values, which a
    // plain char above 0x7F may have.
    const auto first = static_cast<unsigned char>(name[0]);
    if (!(isalpha(first) || first == '_' || first >= 0x80))
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(isalnum(u) || u == '.' || u == '-' || u == '_' || u >= 0x80))
            return false;
    }
    return true;
}

// The elements whose attribute Id (without namespace) holds the name; at most two are looked for.
std::vector<xmlNode*> elementsWithId(xmlDoc* doc, const std::string& name) {
    std::vector<xmlNode*> found;
    const xmlChar* wanted = xml(name.c_str());
    // Two matches are enough for selectReference to tell a unique identifier from an ambiguous
    // one, so the walk stops there.
    forEachElement(xmlDocGetRootElement(doc), [&](xmlNode* element) {
        for (xmlAttr* attribute = element->properties; attribute && found.size() < 2;
             attribute = attribute->next) {
            // The name must match exactly and carry no namespace: "ID", "id" and a prefixed "Id"
            // do not count here.
            if (attribute->ns || xmlStrcmp(attribute->name, xml("Id")) != 0)
                continue;
            const xmlNode* value = attribute->children;
            bool equal = false;
            // The usual value is a single text node and is compared in place, without an
            // allocation. Values split over several nodes or holding entity references are first
            // joined to one string below.
            if (value && !value->next && value->type == XML_TEXT_NODE) {
                equal = xmlStrcmp(value->content, wanted) == 0;
            } else {
                std::unique_ptr<xmlChar, XmlFree> text(xmlNodeListGetString(doc, value, 1));
                // An empty attribute cannot match, because both calls in selectReference pass a
                // non-empty NCName.
                equal = xmlStrcmp(text.get(), wanted) == 0;
            }
            if (equal)
                found.push_back(element);
        }
        return found.size() < 2;
    });
    return found;
}

// The identifier of "xpointer(id('name'))" (either quote); empty when the text has another form.
std::string idPointerName(const std::string& pointer) {
    const std::string head = "xpointer(id(";
    // The least length is the 12 characters of head, two quotes and "))", so 16. This check
    // guarantees that quoted below has at least two characters, which front and the size minus 2
    // rely on.
    if (pointer.size() < head.size() + 4 || pointer.compare(0, head.size(), head) != 0 ||
        pointer.compare(pointer.size() - 2, 2, "))") != 0)
        return {};
    // For "xpointer(id('a1'))", 18 characters long, this takes 18 - 12 - 2 = 4 characters from
    // position 12, the name with its quotes; removing those leaves a1.
    const std::string quoted = pointer.substr(head.size(), pointer.size() - head.size() - 2);
    const char quote = quoted.front();
    if ((quote != '\'' && quote != '"') || quoted.back() != quote)
        return {};
    const std::string name = quoted.substr(1, quoted.size() - 2);
    return isNcName(name) ? name : std::string();
}

// Has to be asked before compiling, because libxslt loads imported and included stylesheets while
// it compiles, when the transform context with its restrictions does not exist yet.
bool hasImport(xmlNode* stylesheet) {
    bool found = false;
    forEachInSubtree(stylesheet, [&](xmlNode* node) {
        found = found || ((isElementNamed(node, "import") || isElementNamed(node, "include")) &&
                          node->ns && xmlStrcmp(node->ns->href, xml(xsltNamespace)) == 0);
    });
    return found;
}

// A transform context that reads and writes no file, creates no folder and reaches no network.
bool restrict(xsltTransformContext* context, xsltSecurityPrefs* prefs) {
    // A preference that cannot be set ends the whole attempt: the caller then does not run the
    // stylesheet.
    for (const xsltSecurityOption option :
         {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
          XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        if (xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid) != 0)
            return false;
    // The context keeps just a pointer to the preferences, so they must live until the stylesheet
    // has been applied.
    if (xsltSetCtxtSecurityPrefs(prefs, context) != 0)
        return false;
    // These options apply to documents the stylesheet itself asks for while it runs, as with
    // document().
    xsltSetCtxtParseOptions(context, resultParseOptions);
    context->xinclude = 0;
    xsltSetTransformErrorFunc(context, nullptr, silentGenericError);
    return true;
}

}  // namespace

// What a Reference has become so far: a node selection (source with nodes, or whole with excluded)
// and, when haveOutput is set, bytes in output. getOutput and the XPath, Base64 and XSLT
// transforms take the bytes if there are any and derive them from the selection otherwise. The
// nodes are borrowed from base or from result, so a selection into result has to be dropped when
// result is replaced.
struct XmlDocument::ReferenceState {
    xmlDoc* base = nullptr;  // the parsed document the state belongs to
    DocPtr result;           // the latest transform's result document
    // Not owned: either the parsed document or result, null when nothing is selected.
    xmlDoc* source = nullptr;
    std::vector<xmlNode*> nodes;
    bool expanded = false;
    // Kept apart from output.empty() because an empty canonical text is a valid output too.
    bool haveOutput = false;
    std::string output;
    // Filter terms in the order given, with '+' for union, '/' for intersect and '-' for subtract.
    std::vector<std::pair<char, NodeSet>> terms;
    // Exists from beginXPathFilter2 to applyXPathFilter2, so that all terms are evaluated in one
    // context.
    ContextPtr filterContext;
    xmlNode* referenced = nullptr;
    // The whole document without comments and without the excluded subtrees, not listed node by
    // node until an operation needs the list.
    bool whole = false;
    // Tops of removed subtrees; used while whole is set and emptied by select.
    std::vector<xmlNode*> excluded;

    // The one place that sets a selection, so that whole and excluded cannot survive from an
    // earlier one. A caller that still needs excluded, like list, has to finish with it before
    // calling.
    void select(xmlDoc* doc, std::vector<xmlNode*> selected, bool allListed) {
        source = doc;
        nodes = std::move(selected);
        expanded = allListed;
        whole = false;
        excluded.clear();
    }
    void selectWhole(xmlDoc* doc) {
        // Marked as expanded with an empty node list; the whole flag says that the list still has
        // to be made. A null document leaves an ordinary empty selection.
        select(doc, {}, true);
        whole = doc != nullptr;
    }
    // Lists the nodes of a whole-document selection.
    void list() {
        if (!whole)
            return;
        std::vector<xmlNode*> all;
        // The document node is listed as well, since the walk starts there.
        forEachInSubtree(reinterpret_cast<xmlNode*>(source), [&](xmlNode* node) {
            if (isTreeNode(node) && node->type != XML_COMMENT_NODE && !inExcluded(excluded, node))
                all.push_back(node);
        });
        select(source, std::move(all), true);
    }
    void clearOutput() {
        haveOutput = false;
        output.clear();
    }
    void setOutput(std::string text) {
        output = std::move(text);
        haveOutput = true;
    }
    void expand() {
        // A whole-document selection is fully listed after this and returns at the next test.
        list();
        if (expanded)
            return;
        std::vector<xmlNode*> all;
        // Selected nodes may lie inside one another: with a and its child b both listed, b would
        // come up twice, once below a and once by itself.
        NodeSet seen;
        for (xmlNode* top : nodes)
            forEachInSubtree(top, [&](xmlNode* node) {
                if (isTreeNode(node) && seen.insert(node).second)
                    all.push_back(node);
            });
        // Assigned after the loop, which still iterates over the old list. Comments below a
        // selected node are now listed too.
        nodes = std::move(all);
        expanded = true;
    }
    std::string canonicalText(int mode, bool withComments) {
        if (!source)
            return {};
        // The whole document is rendered from the rule alone, without listing or marking a single
        // node.
        if (whole)
            return canonical(source, wholeDocumentRule, &excluded, mode, withComments);
        // The marks have to be in place through either call below; they are removed once the text
        // has been built.
        const Marks marks(nodes);
        // The common case of a Reference to one element: the walk covers that subtree instead of
        // the whole document.
        if (!expanded && nodes.size() == 1 && nodes[0]->type == XML_ELEMENT_NODE)
            return canonicalSubtree(nodes[0], referenceRule, nullptr, mode, withComments);
        return canonical(source, expanded ? membershipRule : referenceRule, nullptr, mode,
                         withComments);
    }
};

// Defined here because ReferenceState is complete only in this source; the header can then hold
// the unique_ptr with just a forward declaration.
void XmlDocument::ReferenceStateFree::operator()(ReferenceState* state) const {
    delete state;
}

// The state of the current document, started afresh when the document was replaced.
XmlDocument::ReferenceState* XmlDocument::referenceState() {
    // After parsing replaced the document, the old nodes are gone, so selection, output and filter
    // terms are all discarded together. The result is not null, even without a document.
    if (!references || references->base != document) {
        references.reset(new ReferenceState);
        references->base = document;
    }
    return references.get();
}

unsigned char XmlDocument::selectWholeDocumentWithoutComments() {
    ReferenceState* state = referenceState();
    state->clearOutput();
    // The old selection may point into result; it is replaced just below, before anything reads
    // its nodes.
    state->result.reset();
    state->referenced = nullptr;
    state->selectWhole(document);
    return document ? 255 : 0;
}

unsigned char XmlDocument::selectReference(const char* uri) {
    ReferenceState* state = referenceState();
    state->clearOutput();
    state->result.reset();
    state->referenced = nullptr;
    // The selection is emptied before the URI is looked at, so a refused URI leaves nothing
    // selected instead of the previous target.
    state->select(nullptr, {}, false);
    if (!document || !uri || uri[0] != '#')
        return 0;
    const std::string pointer = uri + 1;
    if (pointer == "xpointer(/)") {
        // One entry, the document node, not expanded: it stands for everything including comments,
        // unlike selectWholeDocumentWithoutComments.
        state->select(document, {reinterpret_cast<xmlNode*>(document)}, false);
        return 255;
    }
    // Identifiers only: nothing of the URI but an NCName ever enters an expression.
    std::vector<xmlNode*> found;
    // Three lookups in turn, the next one tried when the last found nothing: identifiers declared
    // as type ID, attributes named id, then attributes named Id. If the second finds two elements,
    // the reference fails without trying the third.
    if (const std::string name = idPointerName(pointer); !name.empty()) {
        ContextPtr context = newContext(document, namespaces);
        for (const std::string& expression : {"id('" + name + "')", "//*[@id='" + name + "']"})
            if (context && evaluate(context.get(), expression, &found) && !found.empty())
                break;
        if (found.empty())
            found = elementsWithId(document, name);
    } else if (isNcName(pointer)) {
        // A bare name is looked up by the Id attribute alone.
        found = elementsWithId(document, pointer);
    }
    // One element, or nothing: an identifier held by several elements says nothing sure.
    if (found.size() != 1 || found[0]->type != XML_ELEMENT_NODE)
        return 0;
    // Has to be read before found is moved into the selection.
    state->referenced = found[0];
    state->select(document, std::move(found), false);
    return 255;
}

unsigned char XmlDocument::beginXPathFilter2() {
    ReferenceState* state = referenceState();
    state->terms.clear();
    state->filterContext = document ? newContext(document, namespaces) : nullptr;
    std::vector<xmlNode*> all;
    // The terms were cleared above, so after a failure here applyXPathFilter2 returns 0 until a
    // new begin succeeds.
    if (!state->filterContext || !evaluate(state->filterContext.get(), everyNode, &all))
        return 0;
    // The filter starts from every node of the document, so a first intersect or subtract has
    // something to work on. This term counts towards maxFilterTerms: of 32, 31 are left for
    // addXPathFilter2.
    state->terms.emplace_back('+', NodeSet(all.begin(), all.end()));
    return 255;
}

unsigned char XmlDocument::addXPathFilter2(const char* filter, const char* expression) {
    ReferenceState* state = referenceState();
    // Without a successful beginXPathFilter2 there is no context, and the call is refused.
    if (!state->filterContext || !filter || !expression ||
        state->terms.size() >= size_t(maxFilterTerms))
        return 0;
    char operation = 0;
    if (strcmp(filter, "intersect") == 0)
        operation = '/';
    else if (strcmp(filter, "subtract") == 0)
        operation = '-';
    else if (strcmp(filter, "union") == 0)
        operation = '+';
    std::vector<xmlNode*> selected;
    // A refused term leaves the terms already gathered unchanged.
    if (!operation || !evaluate(state->filterContext.get(), expression, &selected))
        return 0;
    state->terms.emplace_back(operation, NodeSet(selected.begin(), selected.end()));
    return 255;
}

unsigned char XmlDocument::applyXPathFilter2() {
    ReferenceState* state = referenceState();
    if (state->terms.empty())
        return 0;
    // Terms are judged node by node, so a selected subtree must first be listed in full.
    state->expand();
    std::vector<xmlNode*> kept;
    const auto& terms = state->terms;
    for (xmlNode* node : state->nodes) {
        size_t first = 0;
        while (first < terms.size() &&
               !(terms[first].first == '+' && covers(terms[first].second, node)))
            ++first;
        bool keep = first < terms.size();
        for (size_t i = first + 1; keep && i < terms.size(); ++i) {
            if (terms[i].first == '/')
                keep = covers(terms[i].second, node);
            else if (terms[i].first == '-')
                keep = !covers(terms[i].second, node);
        }
        if (keep)
            kept.push_back(node);
    }
    state->select(state->source, std::move(kept), true);
    state->terms.clear();
    // The terms are used up; another filter needs beginXPathFilter2 again.
    state->filterContext.reset();
    return 255;
}

unsigned char XmlDocument::applyEnvelopedSignatureTransform() {
    ReferenceState* state = referenceState();
    state->clearOutput();
    xmlNode* signature = current;
    // Climbs from the Transform element to the nearest Signature, so with nested signatures the
    // innermost one around it is meant.
    while (signature && !isElementNamed(signature, "Signature"))
        signature = signature->parent;
    if (!signature)
        signature = document ? xmlDocGetRootElement(document) : nullptr;
    // It is enough to note the subtree's top; wholeDocumentRule and list leave it out later, and
    // the node list need not be built.
    if (state->whole) {
        if (signature)
            state->excluded.push_back(signature);
        return 255;
    }
    state->expand();
    std::vector<xmlNode*> kept;
    for (xmlNode* node : state->nodes) {
        // A node is kept if its climb reaches the end without meeting the signature. The signature
        // itself, its attributes and its descendants all meet it and are dropped.
        const xmlNode* at = node;
        while (at && at != signature)
            at = at->parent;
        if (!at)
            kept.push_back(node);
    }
    state->select(state->source, std::move(kept), true);
    return 255;
}

unsigned char XmlDocument::applyXPathTransform(const char* expression) {
    ReferenceState* state = referenceState();
    if (!expression)
        return 0;
    // Rendered with comments, so that the expression can see and select them.
    if (!state->haveOutput)
        state->setOutput(state->canonicalText(0, true));
    // Taken out first, since the output is cleared on the next line and the text is still to be
    // parsed.
    const std::string text = std::move(state->output);
    state->clearOutput();
    // Must precede the replacement of result, because the current nodes may belong to the old one.
    // It also leaves an empty selection if anything below fails.
    state->select(nullptr, {}, true);
    // xmlReadMemory takes the length as an int.
    if (text.size() > size_t(INT_MAX))
        return 0;
    state->result.reset(xmlReadMemory(reinterpret_cast<const char*>(text.data()), int(text.size()),
                                      "transform", nullptr, resultParseOptions));
    // The prefixes come from the originally parsed document, so an expression may use those
    // declared there even if the canonical text no longer carries them.
    ContextPtr context = state->result ? newContext(state->result.get(), namespaces) : nullptr;
    std::vector<xmlNode*> selected;
    if (!context ||
        !evaluate(context.get(), std::string(everyNode) + "[" + expression + "]", &selected))
        return 0;
    // The result is a node set listing every node it holds.
    state->select(state->result.get(), std::move(selected), true);
    return 255;
}

unsigned char XmlDocument::applyBase64Transform() {
    ReferenceState* state = referenceState();
    if (!state->haveOutput) {
        // Listing is enough; a subtree need not be expanded, since xmlNodeGetContent already
        // gathers all the text below its top.
        state->list();
        std::string text;
        for (xmlNode* node : state->nodes) {
            const bool textNode =
                node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
            // In an expanded list the text nodes are listed themselves, so taking their element's
            // content too would double the text. For an element holding "QUJD", the element is
            // passed over and its text node gives "QUJD" once, which decodes to "ABC".
            if (state->expanded && !textNode)
                continue;
            std::unique_ptr<xmlChar, XmlFree> content(xmlNodeGetContent(node));
            // Comments, processing instructions and attributes have content as well, but it is no
            // part of the encoded text.
            if (content &&
                (textNode || node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE))
                text += reinterpret_cast<const char*>(content.get());
        }
        state->setOutput(text);
    }
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> decoded(
        state->output.empty() || state->output.size() > UINT32_MAX
            ? nullptr
            : base64Decode(state->output.data(), uint32_t(state->output.size()), &length));
    state->clearOutput();
    if (decoded) {
        state->output.assign(reinterpret_cast<const char*>(decoded.get()), length);
        state->haveOutput = true;
    }
    return 255;
}

unsigned char XmlDocument::applyXsltTransform() {
    ReferenceState* state = referenceState();
    xmlNode* found = nullptr;
    if (current)
        forEachInSubtree(current, [&](xmlNode* node) {
            // The first match in document order is taken, which may be the current node itself.
            if (!found && isElementNamed(node, "stylesheet"))
                found = node;
        });
    if (!found || hasImport(found))
        return 0;
    // Compiled from a copy, because the stylesheet takes over its document and changes the tree
    // while compiling; the signed document must stay as it was parsed.
    DocPtr styleDoc(xmlNewDoc(xml("1.0")));
    xmlDocSetRootElement(styleDoc.get(), xmlDocCopyNode(found, styleDoc.get(), 1));
    std::unique_ptr<xsltStylesheet, StylesheetFree> style(xsltParseStylesheetDoc(styleDoc.get()));
    // On failure the document still belongs to styleDoc, which frees it; ownership passes only
    // with the release below.
    if (!style)
        return 0;
    styleDoc.release();  // the stylesheet owns it now
    // The input: the selection as canonical text (or the output so far), parsed.
    if (!state->haveOutput)
        state->setOutput(state->canonicalText(0, false));
    if (state->output.size() > size_t(INT_MAX))
        return 0;
    DocPtr input(xmlReadMemory(reinterpret_cast<const char*>(state->output.data()),
                               int(state->output.size()), "transform", nullptr,
                               resultParseOptions));
    // The output has been parsed by now and can go. The selection is dropped too, since its nodes
    // may lie in the result document replaced further down.
    state->clearOutput();
    state->select(nullptr, {}, true);
    if (!input)
        return 0;
    // Created by hand and not left to libxslt, so that the restrictions are in force before the
    // first instruction runs.
    std::unique_ptr<xsltTransformContext, TransformContextFree> context(
        xsltNewTransformContext(style.get(), input.get()));
    std::unique_ptr<xsltSecurityPrefs, SecurityFree> prefs(xsltNewSecurityPrefs());
    if (!context || !prefs || !restrict(context.get(), prefs.get()))
        return 0;
    DocPtr result(xsltApplyStylesheetUser(style.get(), input.get(), nullptr, nullptr, nullptr,
                                          context.get()));
    // A stylesheet that stops midway, for example through xsl:message with terminate, can still
    // leave a partial document, so the state has to be checked too.
    if (!result || context->state != XSLT_STATE_OK)
        return 0;
    xmlChar* bytes = nullptr;
    int length = 0;
    // Serialises by the stylesheet's xsl:output settings, which is why the stylesheet is passed
    // along. An empty result may leave bytes null, handled below as an empty text.
    if (xsltSaveResultToString(&bytes, &length, result.get(), style.get()) != 0)
        return 0;
    std::unique_ptr<xmlChar, XmlFree> serialised(bytes);
    state->setOutput(std::string(reinterpret_cast<const char*>(bytes), bytes ? size_t(length) : 0));
    state->result = std::move(result);
    std::vector<xmlNode*> all;
    forEachInSubtree(reinterpret_cast<xmlNode*>(state->result.get()), [&](xmlNode* node) {
        if (isTreeNode(node))
            all.push_back(node);
    });
    // Both forms are now set: the serialised bytes as output, and the nodes of the result for a
    // canonicalisation that follows.
    state->select(state->result.get(), std::move(all), true);
    return 255;
}

unsigned char XmlDocument::canonicalizeSelectionMode(int mode, bool withComments) {
    ReferenceState* state = referenceState();
    // Works from the selection, not from an output already present, which it replaces.
    state->setOutput(state->canonicalText(mode, withComments));
    return 255;
}

unsigned char XmlDocument::canonicalizeSelection(bool withComments) {
    return canonicalizeSelectionMode(XML_C14N_1_0, withComments);
}

unsigned char XmlDocument::canonicalizeSelectionExclusive(bool withComments) {
    return canonicalizeSelectionMode(XML_C14N_EXCLUSIVE_1_0, withComments);
}

unsigned char XmlDocument::canonicalizeSelection11(bool withComments) {
    return canonicalizeSelectionMode(XML_C14N_1_1, withComments);
}

const unsigned char* XmlDocument::getOutput() {
    ReferenceState* state = referenceState();
    // The default form is kept, so later calls return the same bytes. The pointer holds until the
    // output is next set or cleared, or the document is replaced.
    if (!state->haveOutput)
        state->setOutput(state->canonicalText(0, false));
    return reinterpret_cast<const unsigned char*>(state->output.data());
}

uint32_t XmlDocument::getOutputLength() {
    // Called for its effect: it makes sure the output exists, so length and bytes belong to the
    // same text.
    getOutput();
    const size_t length = referenceState()->output.size();
    // A length that does not fit in 32 bits is reported as 0, not cut off.
    return length > UINT32_MAX ? 0 : uint32_t(length);
}

std::string XmlDocument::canonicalizeSubtreeMode(int mode, bool withComments) const {
    if (!document || !current)
        return {};
    // Independent of the Reference selection: this reads the parsed document and the current node
    // and leaves selection and output as they are.
    Visibility visibility;
    visibility.top = current;
    // The shortcut is for elements; for another kind of current node the whole document is walked
    // and the rule hides the rest.
    return current->type == XML_ELEMENT_NODE
               ? canonicalSubtree(current, subtreeRule, &visibility, mode, withComments)
               : canonical(document, subtreeRule, &visibility, mode, withComments);
}

std::string XmlDocument::canonicalizeSubtree(bool withComments) const {
    return canonicalizeSubtreeMode(XML_C14N_1_0, withComments);
}

std::string XmlDocument::canonicalizeSubtreeExclusive(bool withComments) const {
    return canonicalizeSubtreeMode(XML_C14N_EXCLUSIVE_1_0, withComments);
}

std::string XmlDocument::canonicalizeSubtree11(bool withComments) const {
    return canonicalizeSubtreeMode(XML_C14N_1_1, withComments);
}

const void* XmlDocument::getSelectedElement() const {
    // Cannot call referenceState, which may create a new state, so it compares base itself; a
    // selection made in an earlier document gives null.
    return references && references->base == document ? references->referenced : nullptr;
}

unsigned char XmlDocument::goToNode(const void* element) {
    auto* node = static_cast<xmlNode*>(const_cast<void*>(element));
    // Reads through the pointer, so it must refer to a node that still exists. Nodes of a
    // transform result belong to another document and are refused.
    if (!node || !document || node->doc != document || node->type != XML_ELEMENT_NODE)
        return 0;
    current = node;
    return 255;
}

unsigned char XmlDocument::currentIs(const char* name) const {
    return current && isElementNamed(current, name) ? 255 : 0;
}

unsigned char XmlDocument::findNextSibling(const char* name) {
    // The search runs on a local pointer, so current stays where it is when nothing matches.
    xmlNode* sibling = current ? current->next : nullptr;
    while (sibling && !isElementNamed(sibling, name))
        sibling = sibling->next;
    if (!sibling)
        return 0;
    current = sibling;
    return 255;
}

unsigned char XmlDocument::findFollowing(const char* name) {
    // Each round moves one level up and ends at the document node. In a(b(c), d(e)) starting from
    // c, the siblings of c come first, then d and e; c's own descendants are not searched.
    for (xmlNode* at = current; at && at->type == XML_ELEMENT_NODE; at = at->parent)
        for (xmlNode* sibling = at->next; sibling; sibling = sibling->next) {
            xmlNode* found = nullptr;
            forEachElement(sibling, [&](xmlNode* element) {
                found = isElementNamed(element, name) ? element : nullptr;
                // Returning false on a match ends the walk, so found keeps the first one and is
                // not overwritten by a later element.
                return !found;
            });
            if (found) {
                current = found;
                return 255;
            }
        }
    return 0;
}
