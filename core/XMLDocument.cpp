// XML documents and nodes over libxml2, named parameters, stored documents and style sheets
// (libxslt).
#include "core/XMLDocument.h"

#include <libexslt/exslt.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

static const char THIS_MODULE[] = "XMLDocument";

namespace {

constexpr DWORD EVT_XML_NOT_FOUND = 0xC00003E9;
constexpr DWORD EVT_XML_NODE_TYPE = 0xC00003EB;
constexpr DWORD EVT_XML_CONVERSION = 0xC00003EC;
constexpr DWORD EVT_STYLE_SHEET_FAILED = 0xC00003FD;
constexpr UINT IDS_ENGINE_NAME = 10000;
// What the DOM answers for an operation that a node of this kind does not support.
constexpr HRESULT E_WRONG_NODE = E_FAIL;
// Never NOENT, DTDLOAD or DTDVALID: no external entities, no entity expansion bombs. HUGE only for
// documents without a DTD whose markup was counted first, and for our own text.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
constexpr int kSheetOptions = kParseOptions | XML_PARSE_NOCDATA;
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr char kNodeSeparator[] = "\r\n";
// The element that stands for the values of an in-place append until the text is made.
constexpr char kInPlaceMark[] = "TavFlow.InPlace";

// The stop flag of the calling thread's document work (see CXMLStopScope); none outside a scope.
thread_local const std::atomic<bool>* t_workStop = nullptr;

bool WorkStopped()
{
    return t_workStop != nullptr && t_workStop->load(std::memory_order_relaxed);
}

const xmlChar* X(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

const char* C(const xmlChar* text)
{
    return reinterpret_cast<const char*>(text);
}

void SilentGenericError(void*, const char*, ...) {}
void SilentStructuredError(void*, xmlErrorPtr) {}

// What libxslt says while this thread compiles or applies a sheet, for the Fault that names the
// sheet. Its error channel is one for the process, so the handler writes to the thread's own
// collector, and nowhere when the thread applies no sheet.
constexpr size_t kSheetErrorBytes = 1024;
thread_local std::string* t_sheetErrors = nullptr;

void CollectSheetError(void*, const char* format, ...)
{
    std::string* errors = t_sheetErrors;
    if (errors == nullptr || errors->size() >= kSheetErrorBytes || format == nullptr)
        return;
    char piece[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    if (length <= 0)
        return;
    errors->append(piece, std::min(static_cast<size_t>(length), std::min(sizeof(piece) - 1, kSheetErrorBytes - errors->size())));
}

// The collected messages as one line: the pieces libxslt writes end with line breaks.
std::wstring SheetErrorText(const std::string& errors, const wchar_t* otherwise)
{
    std::string line;
    for (char c : errors)
    {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' '))
            continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line.empty() ? std::wstring(otherwise) : WideFromUtf8(line);
}

struct SheetErrorScope
{
    explicit SheetErrorScope(std::string& errors) { t_sheetErrors = &errors; }
    ~SheetErrorScope() { t_sheetErrors = nullptr; }
    SheetErrorScope(const SheetErrorScope&) = delete;
    SheetErrorScope& operator=(const SheetErrorScope&) = delete;
};

CStatus StyleSheetFolder(std::wstring& folder);
CStatus StyleSheetFolder(const std::wstring*& folder);

// Sheets and stored documents are never read from a FIFO, socket or device (a link judged by
// its target): the open of a FIFO waits for a writer for good, and a device never ends. A folder
// is left to the parser, which fails on it.
bool IsSpecialFile(const std::string& posix)
{
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(posix, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
           !std::filesystem::is_directory(status);
}

// Whether a URI that a style sheet loads names a file below the Transformations folder (links
// resolved): document() may not read whatever else the service can read.
bool IsBelowSheetFolder(const char* uri)
{
    std::wstring folder;
    if (uri == nullptr || !StyleSheetFolder(folder).IsOK())
        return false;
    std::string text = uri;
    if (text.compare(0, 7, "file://") == 0)
        text.erase(0, 7);
    else if (text.find("://") != std::string::npos)
        return false;
    char* unescaped = xmlURIUnescapeString(text.c_str(), 0, nullptr);
    if (unescaped == nullptr)
        return false;
    std::filesystem::path path(unescaped);
    xmlFree(unescaped);
    std::error_code error;
    std::filesystem::path root = std::filesystem::weakly_canonical(std::filesystem::path(Utf8FromWide(folder)), error);
    if (error)
        return false;
    std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (error)
        return false;
    auto mismatch = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    // A FIFO would park the transform on its open for good.
    return mismatch.first == root.end() && mismatch.second != target.end() &&
           !IsSpecialFile(target.string());
}

// Style sheets' includes, imports and document() calls: no network, no DTD, no entity expansion,
// nothing outside the Transformations folder.
xmlDocPtr SafeDocumentLoader(const xmlChar* uri, xmlDictPtr dict, int, void* caller, xsltLoadType type)
{
    if (!IsBelowSheetFolder(C(uri)))
    {
        // A refused document() stops the transform: an empty node-set would pass unnoticed.
        if (type == XSLT_LOAD_DOCUMENT && caller != nullptr)
            static_cast<xsltTransformContextPtr>(caller)->state = XSLT_STATE_STOPPED;
        return nullptr;
    }
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (parser == nullptr)
        return nullptr;
    if (dict != nullptr)
    {
        // libxslt expects a sheet's documents to share its dictionary.
        if (parser->dict != nullptr)
            xmlDictFree(parser->dict);
        parser->dict = dict;
        xmlDictReference(dict);
    }
    xmlDocPtr doc = xmlCtxtReadFile(parser, C(uri), nullptr,
                                    type == XSLT_LOAD_DOCUMENT ? kParseOptions : kSheetOptions);
    xmlFreeParserCtxt(parser);
    return doc;
}

struct XmlLibraries
{
    xsltSecurityPrefsPtr prefs = nullptr;

    XmlLibraries()
    {
        xmlInitParser();
        exsltRegisterAll();
        xsltSetGenericErrorFunc(nullptr, CollectSheetError);
        xsltSetLoaderFunc(SafeDocumentLoader);
        prefs = xsltNewSecurityPrefs();
        if (prefs != nullptr)
        {
            xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
            // Compile-time loads (xsl:import, xsl:include) check the default preferences.
            xsltSetDefaultSecurityPrefs(prefs);
        }
    }
};

const XmlLibraries& Libraries()
{
    static const XmlLibraries libraries;
    return libraries;
}

// Set up while the library loads, on the loading thread, before any document is used.
const XmlLibraries& g_libraries = Libraries();

bool IsTrimSpace(wchar_t c)
{
    switch (c)
    {
    case L' ': case L'\t': case L'\n': case L'\v': case L'\f': case L'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool IsXmlSafeUtf8(std::string_view utf8);

// Narrow text as well-formed UTF-8 (ill-formed bytes become U+FFFD), so nothing written can
// make the serialised document unreadable.
std::string CleanUtf8(const char* text)
{
    if (text == nullptr)
        return std::string();
    // Most text is clean already: no round trip (two copies) for it.
    if (IsXmlSafeUtf8(text))
        return text;
    return Utf8FromWide(WideFromUtf8(text));
}

// Whether the UTF-8 text is well formed and holds only characters XML 1.0 can carry (no C0
// control but TAB, LF and CR; no surrogate, U+FFFE or U+FFFF), checked on the bytes themselves.
bool IsXmlSafeUtf8(std::string_view utf8)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end)
    {
        const unsigned char c = *p;
        if (c < 0x80)
        {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++p;
            continue;
        }
        size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || static_cast<size_t>(end - p) < length)
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((p[k] & 0xC0) != 0x80)
                return false;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
            (c == 0xF4 && p[1] >= 0x90))
            return false;  // overlong, a surrogate, past U+10FFFF
        if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
            return false;  // U+FFFE, U+FFFF
        p += length;
    }
    return true;
}

// Text that XML 1.0 can carry: C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF and
// surrogates become U+FFFD, so one odd file name cannot make a whole reply unreadable.
std::string XmlSafeUtf8(const std::string& utf8)
{
    if (IsXmlSafeUtf8(utf8))
        return utf8;
    std::wstring text = WideFromUtf8(utf8);
    for (wchar_t& c : text)
    {
        const unsigned long code = static_cast<unsigned long>(c);
        if ((code < 0x20 && code != 0x09 && code != 0x0A && code != 0x0D) || code == 0xFFFE || code == 0xFFFF ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            c = 0xFFFD;
    }
    return Utf8FromWide(text);
}

// Text that entity references may add when a node's text is read: beyond it the read fails.
// Literal text is bounded by the document's own size.
constexpr size_t kMaxExpandedText = 4u << 20;
// Entities nest at most this deep while text is read (libxml2 refuses loops when it parses).
constexpr int kMaxEntityDepth = 40;

// The text of a node as xmlNodeGetContent gives it, counting what entity references add.
bool GatherText(xmlNodePtr node, std::string& out, size_t& expanded, int depth)
{
    for (xmlNodePtr child = node; child != nullptr; child = child->next)
    {
        switch (child->type)
        {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (child->content != nullptr)
            {
                const size_t length = std::strlen(C(child->content));
                if (depth > 0)
                {
                    expanded += length;
                    if (expanded > kMaxExpandedText)
                        return false;
                }
                out.append(C(child->content), length);
            }
            break;
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            if (!GatherText(child->children, out, expanded, depth))
                return false;
            break;
        case XML_ENTITY_REF_NODE:
        {
            xmlEntityPtr entity = xmlGetDocEntity(child->doc, child->name);
            if (entity == nullptr)
                break;
            if (depth >= kMaxEntityDepth)
                return false;
            if (entity->children != nullptr)
            {
                if (!GatherText(entity->children, out, expanded, depth + 1))
                    return false;
            }
            else if (entity->content != nullptr)
            {
                const size_t length = std::strlen(C(entity->content));
                expanded += length;
                if (expanded > kMaxExpandedText)
                    return false;
                out.append(C(entity->content), length);
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// A node's text with entity expansion capped; false when the cap is passed.
bool NodeContent(xmlNodePtr node, std::string& out)
{
    out.clear();
    size_t expanded = 0;
    switch (node->type)
    {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_FRAG_NODE:
        return GatherText(node->children, out, expanded, 0);
    case XML_ENTITY_REF_NODE:
        return GatherText(node, out, expanded, 0);
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
    {
        xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(node));
        return root == nullptr || GatherText(root->children, out, expanded, 0);
    }
    default:
    {
        xmlChar* content = xmlNodeGetContent(node);
        if (content != nullptr)
            out = C(content);
        xmlFree(content);
        return true;
    }
    }
}

bool IsValidName(const std::string& name)
{
    return !name.empty() && xmlValidateName(X(name.c_str()), 0) == 0;
}

bool IsElementNode(xmlNodePtr node)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

std::string QualifiedName(const xmlChar* prefix, const xmlChar* name)
{
    std::string result;
    if (prefix != nullptr)
    {
        result = C(prefix);
        result += ':';
    }
    if (name != nullptr)
        result += C(name);
    return result;
}

std::string DomNameUtf8(xmlNodePtr node)
{
    if (node == nullptr)
        return std::string();
    switch (node->type)
    {
    case XML_ELEMENT_NODE:
        return QualifiedName(node->ns ? node->ns->prefix : nullptr, node->name);
    case XML_ATTRIBUTE_NODE: {
        xmlAttrPtr attr = reinterpret_cast<xmlAttrPtr>(node);
        return QualifiedName(attr->ns ? attr->ns->prefix : nullptr, attr->name);
    }
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return "#document";
    case XML_DOCUMENT_FRAG_NODE: return "#document-fragment";
    case XML_NAMESPACE_DECL: return std::string();
    default: return node->name ? C(node->name) : "";
    }
}

// Whether the node's DOM name (as DomNameUtf8 gives it) is the name, without making it: lookups
// compare it with every child of an element, and an element may have a million.
bool HasDomName(xmlNodePtr node, const char* wanted)
{
    const xmlChar* prefix = nullptr;
    const xmlChar* local = nullptr;
    if (node != nullptr && node->type == XML_ELEMENT_NODE)
    {
        prefix = node->ns ? node->ns->prefix : nullptr;
        local = node->name;
    }
    else if (node != nullptr && node->type == XML_ATTRIBUTE_NODE)
    {
        xmlAttrPtr attr = reinterpret_cast<xmlAttrPtr>(node);
        prefix = attr->ns ? attr->ns->prefix : nullptr;
        local = attr->name;
    }
    else
        return DomNameUtf8(node) == wanted;
    if (prefix != nullptr)
    {
        const size_t length = std::strlen(C(prefix));
        if (std::strncmp(wanted, C(prefix), length) != 0 || wanted[length] != ':')
            return false;
        wanted += length + 1;
    }
    return std::strcmp(local ? C(local) : "", wanted) == 0;
}

bool IsCommentOrTextName(const std::string& name)
{
    return EqualsNoCase(name, std::string_view("#comment")) || EqualsNoCase(name, std::string_view("#text"));
}

// Child nodes (of an element, attribute, document or entity reference), listed first so that
// callers may change the tree while they walk the list.
std::vector<xmlNodePtr> ChildrenOf(xmlNodePtr node)
{
    std::vector<xmlNodePtr> children;
    if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_DTD_NODE)
        return children;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
        children.push_back(child);
    return children;
}

std::vector<xmlNodePtr> AttributesOf(xmlNodePtr node)
{
    std::vector<xmlNodePtr> attributes;
    if (!IsElementNode(node))
        return attributes;
    for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next)
        attributes.push_back(reinterpret_cast<xmlNodePtr>(attr));
    return attributes;
}

xmlAttrPtr FindAttribute(xmlNodePtr node, const char* name)
{
    if (!IsElementNode(node) || name == nullptr)
        return nullptr;
    for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next)
        if (HasDomName(reinterpret_cast<xmlNodePtr>(attr), name))
            return attr;
    return nullptr;
}

// The first node that the name selects relative to the node: a plain name is the first child
// element of that (qualified) name, anything else an XPath expression.
xmlNodePtr SelectNode(xmlNodePtr node, const char* name)
{
    if (node == nullptr || name == nullptr || *name == 0)
        return nullptr;
    if (xmlValidateName(X(name), 0) == 0)
    {
        if (node->type == XML_NAMESPACE_DECL || node->type == XML_DTD_NODE)
            return nullptr;
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
            if (child->type == XML_ELEMENT_NODE && HasDomName(child, name))
                return child;
        return nullptr;
    }
    if (node->doc == nullptr || node->type == XML_NAMESPACE_DECL)
        return nullptr;
    xmlXPathContextPtr context = xmlXPathNewContext(node->doc);
    if (context == nullptr)
        return nullptr;
    context->node = node;
    context->error = SilentStructuredError;
    xmlNodePtr found = nullptr;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(name), context);
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr)
    {
        for (int i = 0; i < result->nodesetval->nodeNr && found == nullptr; ++i)
        {
            xmlNodePtr candidate = result->nodesetval->nodeTab[i];
            // Namespace nodes are copies owned by the result: never hand them out.
            if (candidate != nullptr && candidate->type != XML_NAMESPACE_DECL)
                found = candidate;
        }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return found;
}

// The first well-formedness error of a parse: libxml2 goes on after it and keeps only the last.
struct FirstError
{
    bool seen = false;
    XMLParseErrorInfo info;
    // A document from outside: an undeclared namespace prefix refuses it too (as a namespace-aware
    // DOM does), rather than costing a reported error per name.
    bool strictNamespaces = false;
    bool doctypeRefused = false;
    XMLParseErrorInfo doctype;
};

XMLParseErrorInfo InfoFromError(const xmlError& error)
{
    XMLParseErrorInfo info;
    info.errorCode = error.code;
    info.reason = WideFromUtf8(error.message ? error.message : "");
    while (!info.reason.empty() && IsTrimSpace(info.reason.back()))
        info.reason.pop_back();
    info.line = error.line;
    info.linePos = error.int2;
    return info;
}

void CaptureFirstError(void* data, xmlErrorPtr error)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(data);
    auto* first = parser ? static_cast<FirstError*>(parser->_private) : nullptr;
    if (first == nullptr || error == nullptr)
        return;
    const bool refusing = error->level == XML_ERR_FATAL ||
                          (first->strictNamespaces && error->domain == XML_FROM_NAMESPACE && error->level == XML_ERR_ERROR);
    if (!refusing)
        return;
    if (!first->seen)
    {
        first->seen = true;
        first->info = InfoFromError(*error);
    }
    // The document is refused anyway; going on would cost an error per bad construct (formatted
    // and copied, some with all read so far: a run of "<!--" was quadratic). xmlStopParser would
    // free the input under the function that raised the error: only the state its loops check is
    // set, after every error, as some constructs put their own state back when they end.
    parser->instate = XML_PARSER_EOF;
    parser->disableSAX = 1;
}

// Points a parser's error capture at this parse and keeps libxml2 quiet on stderr.
void WatchErrors(xmlParserCtxtPtr parser, FirstError& first)
{
    xmlSetGenericErrorFunc(nullptr, SilentGenericError);  // I/O errors go to this thread's channel
    // Warnings are never read: not formatting them spares a document of many the cost (this
    // thread's setting).
    xmlGetWarningsDefaultValue = 0;
    parser->_private = &first;
    parser->userData = parser;
    if (parser->sax != nullptr)
        parser->sax->serror = CaptureFirstError;
}

// A parser that records its first fatal error and writes nothing to stderr.
xmlParserCtxtPtr NewParser(FirstError& first)
{
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (parser != nullptr)
        WatchErrors(parser, first);
    return parser;
}

// The parser of documents in memory that each thread keeps. A new context makes a dictionary,
// which libxml2 seeds under a lock of the whole process, and its buffers: once per request was a
// large part of a small request's cost. Only a context whose last parse succeeded is kept, and
// what a parse may change (handler, options, the dictionary's limit) is put back before the next.
// Documents are parsed without the dictionary (XML_PARSE_NODICT), so no document shares it: a
// document moves to other threads, and the dictionary keeps growing on this one.
class ThreadParser
{
public:
    ~ThreadParser() { Drop(); }

    // A context ready for a parse, or null; Release must follow.
    xmlParserCtxtPtr Acquire(FirstError& first)
    {
        if (m_busy)
            return NewParser(first);  // not expected: a parse within a parse gets its own context
        if (m_parser == nullptr && !Make())
            return nullptr;
        m_busy = true;
        std::memcpy(m_parser->sax, &m_sax, sizeof(m_sax));
        m_parser->options = m_options;
        // The same room for names as a new context has, whatever earlier parses used.
        size_t used = xmlDictGetUsage(m_parser->dict);
        xmlDictSetLimit(m_parser->dict, m_dictLimit == 0 ? 0 : m_dictLimit + used);
        WatchErrors(m_parser, first);
        return m_parser;
    }

    void Release(xmlParserCtxtPtr parser, bool succeeded)
    {
        if (parser != m_parser)
        {
            xmlFreeParserCtxt(parser);
            return;
        }
        m_busy = false;
        m_parser->_private = nullptr;
        if (!succeeded || xmlDictGetUsage(m_parser->dict) > kKeptDictionaryBytes)
            Drop();
    }

private:
    // Names of all documents a thread parsed stay in its dictionary: bounded by starting afresh.
    static constexpr size_t kKeptDictionaryBytes = 64 * 1024;

    bool Make()
    {
        m_parser = xmlNewParserCtxt();
        if (m_parser == nullptr || m_parser->sax == nullptr || m_parser->dict == nullptr)
        {
            Drop();
            return false;
        }
        std::memcpy(&m_sax, m_parser->sax, sizeof(m_sax));
        m_options = m_parser->options;
        m_dictLimit = xmlDictSetLimit(m_parser->dict, 0);
        xmlDictSetLimit(m_parser->dict, m_dictLimit);
        return true;
    }

    void Drop()
    {
        if (m_parser != nullptr)
            xmlFreeParserCtxt(m_parser);
        m_parser = nullptr;
        m_busy = false;
    }

    xmlParserCtxtPtr m_parser = nullptr;
    xmlSAXHandler m_sax{};
    int m_options = 0;
    size_t m_dictLimit = 0;
    bool m_busy = false;
};

ThreadParser& OwnParser()
{
    static thread_local ThreadParser parser;
    return parser;
}

XMLParseErrorInfo ParseErrorOf(xmlParserCtxtPtr parser, const FirstError& first)
{
    if (first.seen)
        return first.info;
    XMLParseErrorInfo info;
    xmlErrorPtr error = parser ? xmlCtxtGetLastError(parser) : nullptr;
    if (error == nullptr || error->code == XML_ERR_OK)
    {
        info.readResult = parser ? E_FAIL : E_OUTOFMEMORY;
        info.errorCode = info.readResult & 0xFFFF;
        return info;
    }
    return InfoFromError(*error);
}

CError* XmlParseError(DWORD line, const XMLParseErrorInfo& info, const wchar_t* object)
{
    CError* error = new (std::nothrow) CErrorXMLParse(THIS_MODULE, line, info, object);
    return error ? error : OutOfMemoryError();
}

// SAX start of a document type declaration in a document that may not have one: stops the parse.
void RefuseInternalSubset(void* data, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(data);
    auto* first = parser ? static_cast<FirstError*>(parser->_private) : nullptr;
    if (first == nullptr || first->doctypeRefused)
        return;
    first->doctypeRefused = true;
    first->doctype.errorCode = XML_ERR_USER_STOP;
    first->doctype.reason = L"A document type declaration is not allowed";
    first->doctype.line = parser->input ? parser->input->line : 0;
    first->doctype.linePos = parser->input ? parser->input->col : 0;
    xmlStopParser(parser);
}

// The bytes handed to the parser as it asks for them: with xmlCtxtReadMemory it copied them all
// first, in a buffer doubling as it grew (a request of 16 MiB was held three times while it was
// parsed); read this way, the parser's buffer keeps only what it has not consumed yet.
struct InPlaceReader
{
    const char* data;
    size_t size;
    size_t at = 0;

    static int Read(void* context, char* buffer, int length)
    {
        // Asked for a few KiB at a time: a stopped thread's parse ends at its next read.
        if (WorkStopped())
            return -1;
        auto* self = static_cast<InPlaceReader*>(context);
        const size_t count = std::min(static_cast<size_t>(length > 0 ? length : 0), self->size - self->at);
        std::memcpy(buffer, self->data + self->at, count);
        self->at += count;
        return static_cast<int>(count);
    }
    static int Close(void*) { return 0; }
};

xmlDocPtr ReadInPlace(xmlParserCtxtPtr parser, const char* data, size_t size, const char* encoding, int options)
{
    InPlaceReader reader{data ? data : "", data ? size : 0};
    return xmlCtxtReadIO(parser, InPlaceReader::Read, InPlaceReader::Close, &reader, nullptr, encoding, options);
}

// Parses bytes into a new document; wide text is UTF-8 whatever its declaration says, bytes are
// decoded by their byte-order mark or declaration.
xmlDocPtr ParseBytes(const char* data, size_t size, bool utf8, int options, XMLParseErrorInfo& info,
                     bool refuseDocumentType = false)
{
    FirstError first;
    ThreadParser& own = OwnParser();
    xmlParserCtxtPtr parser = own.Acquire(first);
    if (parser == nullptr)
    {
        info = ParseErrorOf(nullptr, first);
        return nullptr;
    }
    xmlDocPtr doc = nullptr;
    XMLMarkupCount counted;
    if (size > static_cast<size_t>(INT_MAX))
    {
        info.errorCode = XML_ERR_NO_MEMORY;
        info.reason = L"Document too large";
    }
    else if (refuseDocumentType && !ScanOutsideMarkup(data, size, utf8, counted, info))
    {
        // Refused before the parser sees it (the markup past the limits).
    }
    else
    {
        options |= XML_PARSE_NODICT;
        // The count bounds what the parser's limits did (the depth among them), and the request
        // its size: without HUGE a text, name or value over 10,000,000 bytes was refused as "Extra
        // content at the end of the document" although the request was within its limit.
        if (refuseDocumentType)
            options |= XML_PARSE_HUGE;
        if (utf8)
            options |= XML_PARSE_IGNORE_ENC;
        if (refuseDocumentType && parser->sax != nullptr)
            parser->sax->internalSubset = RefuseInternalSubset;
        first.strictNamespaces = refuseDocumentType;
        doc = ReadInPlace(parser, data, size, utf8 ? "UTF-8" : nullptr, options);
        if (WorkStopped())
        {
            // Whatever was read up to the stop is not the document.
            if (doc != nullptr)
                xmlFreeDoc(doc);
            doc = nullptr;
        }
        else if (first.doctypeRefused)
        {
            if (doc != nullptr)
                xmlFreeDoc(doc);
            doc = nullptr;
            info = first.doctype;
        }
        else if (doc == nullptr)
            info = ParseErrorOf(parser, first);
        else if (first.seen)
        {
            // Refused for a namespace error: what was parsed up to it is not the document.
            xmlFreeDoc(doc);
            doc = nullptr;
            info = first.info;
        }
    }
    own.Release(parser, doc != nullptr && !first.seen);
    return doc;
}

xmlDocPtr ParseFile(const std::string& path, int options, XMLParseErrorInfo& info)
{
    FirstError first;
    xmlParserCtxtPtr parser = NewParser(first);
    if (parser == nullptr)
    {
        info = ParseErrorOf(nullptr, first);
        return nullptr;
    }
    xmlDocPtr doc = xmlCtxtReadFile(parser, path.c_str(), nullptr, options);
    if (doc == nullptr)
        info = ParseErrorOf(parser, first);
    xmlFreeParserCtxt(parser);
    return doc;
}

// A save context writing UTF-8 straight into a string of the caller's. Without a document
// encoding libxml2 writes non-ASCII attribute text as character references; the output is UTF-8
// whatever the source was, so the document says so first. libxml2 hands the text over in small
// pieces: a long reply is neither collected in a buffer of libxml2's first nor copied again.
struct Utf8Save
{
    xmlSaveCtxtPtr save = nullptr;
    std::string* target = nullptr;  // where the text goes; none: it is dropped
    bool failed = false;            // a piece could not be appended (no memory)
    // With blocks set, the text is collected in blocks of a fixed size instead, and put together
    // once its size is known: a string doubling as it grows would hold up to twice the text,
    // three times while it moves.
    std::vector<std::string>* blocks = nullptr;
    static constexpr size_t kBlockBytes = 1u << 20;

    static bool DeclareUtf8(xmlDocPtr doc)
    {
        if (doc->encoding == nullptr || !xmlStrEqual(doc->encoding, X("UTF-8")))
        {
            xmlChar* utf8 = xmlStrdup(X("UTF-8"));
            if (utf8 == nullptr)
                return false;
            xmlFree(const_cast<xmlChar*>(doc->encoding));
            doc->encoding = utf8;
        }
        return true;
    }

    static int Write(void* context, const char* bytes, int length)
    {
        auto* self = static_cast<Utf8Save*>(context);
        if ((self->target == nullptr && self->blocks == nullptr) || length <= 0)
            return length;
        try
        {
            if (self->blocks == nullptr)
                self->target->append(bytes, static_cast<size_t>(length));
            else
            {
                std::vector<std::string>& blocks = *self->blocks;
                for (size_t done = 0; done < static_cast<size_t>(length);)
                {
                    if (blocks.empty() || blocks.back().size() == blocks.back().capacity())
                    {
                        // Small for a small reply, growing to the block size for a long one.
                        const size_t room = blocks.empty() ? 4096 : std::min(kBlockBytes, 2 * blocks.back().capacity());
                        blocks.emplace_back();
                        blocks.back().reserve(room);
                    }
                    std::string& block = blocks.back();
                    const size_t part = std::min(static_cast<size_t>(length) - done, block.capacity() - block.size());
                    block.append(bytes + done, part);
                    done += part;
                }
            }
        }
        catch (const std::bad_alloc&)
        {
            // No exception may pass through libxml2: the save fails instead.
            self->failed = true;
            return -1;
        }
        return length;
    }

    // Without a document: one kept for several documents, each declared by DeclareUtf8. It
    // writes into itself, so it stays where it was made.
    explicit Utf8Save(xmlDocPtr doc)
    {
        if (doc != nullptr && !DeclareUtf8(doc))
            return;
        save = xmlSaveToIO(Write, nullptr, this, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML | XML_SAVE_NO_XHTML);
    }
    Utf8Save(const Utf8Save&) = delete;
    Utf8Save& operator=(const Utf8Save&) = delete;
    ~Utf8Save()
    {
        target = nullptr;
        if (save != nullptr)
            xmlSaveClose(save);
    }

    bool Opened() const { return save != nullptr; }

    // Flushes and closes the context; false when anything could not be written.
    bool Close()
    {
        const bool ok = xmlSaveClose(save) >= 0 && !failed;
        save = nullptr;
        return ok;
    }
};

// Every top-level node, each followed by CR LF, after a declaration of our own: libxml2 would
// write a second declaration if the document held a real "xml" processing instruction. Each thread
// keeps its save context: opening one (an output buffer and its encoder) cost as much as writing a
// small reply. It is kept only after a document written without a failure.
bool Serialise(xmlDocPtr doc, std::string& out)
{
    static thread_local std::unique_ptr<Utf8Save> kept;
    std::unique_ptr<Utf8Save> writer = std::move(kept);  // none left for a call within this one
    if (writer == nullptr)
        writer.reset(new (std::nothrow) Utf8Save(nullptr));
    if (writer == nullptr || !writer->Opened() || !Utf8Save::DeclareUtf8(doc))
        return false;
    // Each node's text is collected in blocks and then put into the string, made once of the
    // whole text's size.
    std::vector<std::string> blocks;
    std::vector<size_t> ends;  // where each node's text ends, in bytes of all blocks
    writer->blocks = &blocks;
    writer->failed = false;
    bool ok = true;
    size_t total = 0;
    for (xmlNodePtr node = doc->children; node != nullptr && ok; node = node->next)
    {
        xmlSaveTree(writer->save, node);
        if (xmlSaveFlush(writer->save) < 0 || writer->failed)
            ok = false;
        else
        {
            total = 0;
            for (const std::string& block : blocks)
                total += block.size();
            ends.push_back(total);
        }
    }
    // What closing the context would flush, and nothing of it written, as before.
    writer->blocks = nullptr;
    if (ok && !writer->failed)
    {
        try
        {
            const size_t separator = sizeof kNodeSeparator - 1;
            out.clear();
            out.reserve(sizeof kDeclaration - 1 + separator * (ends.size() + 1) + total);
            out = kDeclaration;
            out += kNodeSeparator;
            size_t written = 0, node = 0;
            for (std::string& block : blocks)
            {
                for (size_t at = 0; at < block.size();)
                {
                    const size_t part = std::min(block.size() - at, ends[node] - written);
                    out.append(block, at, part);
                    at += part;
                    written += part;
                    while (node < ends.size() && written == ends[node])
                    {
                        out += kNodeSeparator;
                        ++node;
                    }
                }
                std::string().swap(block);  // given back as it is copied
            }
            while (node < ends.size())
            {
                out += kNodeSeparator;
                ++node;
            }
        }
        catch (const std::bad_alloc&)
        {
            writer->failed = true;
        }
    }
    ok = xmlSaveFlush(writer->save) >= 0 && ok;
    const bool outOfMemory = writer->failed;
    if (ok)
        kept = std::move(writer);
    // No memory for the text: the caller's request fails with that, as wherever else memory runs
    // out (not with a text that says something else).
    if (outOfMemory)
        throw std::bad_alloc();
    return ok;
}

// Writes the top-level values of an in-place append: every child of the root, in order, as the
// save of a copy of each would write it.
bool SerialiseChildren(xmlDocPtr doc, xmlNodePtr root, std::string& out)
{
    Utf8Save writer(doc);
    if (!writer.Opened())
        return false;
    std::string text;
    writer.target = &text;
    bool ok = true;
    for (xmlNodePtr node = root->children; node != nullptr && ok; node = node->next)
        ok = xmlSaveTree(writer.save, node) >= 0;
    ok = writer.Close() && ok;
    if (writer.failed)
        throw std::bad_alloc();
    if (ok)
        out.swap(text);
    return ok;
}

// Whether text is kept byte for byte when it is set again (see XmlSafeUtf8).
bool SetsUnchanged(const xmlChar* content)
{
    if (content == nullptr)
        return false;
    const char* text = C(content);
    for (const char* p = text; *p; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            return XmlSafeUtf8(text) == text;
    }
    return true;
}

// One plain text node (what SetText makes), or nothing.
bool IsPlainText(xmlNodePtr node)
{
    return node->type == XML_TEXT_NODE && xmlStrEqual(node->name, X("text")) && SetsUnchanged(node->content);
}

bool IsPlainName(xmlNodePtr node)
{
    return node->ns == nullptr && node->name != nullptr && xmlValidateName(node->name, 0) == 0;
}

// Whether CopyUnder copies the element as it is: element children only (each copied as it is),
// or one plain text, or no children but attributes; attributes with one non-empty plain text.
bool CopiesUnchanged(xmlNodePtr element, int depth)
{
    if (depth > 1000 || element->type != XML_ELEMENT_NODE || element->nsDef != nullptr || !IsPlainName(element))
        return false;
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next)
    {
        xmlNodePtr value = attr->children;
        if (attr->ns != nullptr || attr->name == nullptr || xmlValidateName(attr->name, 0) != 0 || value == nullptr ||
            value->next != nullptr || !IsPlainText(value) || value->content[0] == '\0')
            return false;
    }
    xmlNodePtr first = element->children;
    if (first == nullptr)
        return element->properties != nullptr;
    if (first->type == XML_TEXT_NODE)
        return first->next == nullptr && IsPlainText(first);
    for (xmlNodePtr child = first; child != nullptr; child = child->next)
        if (!CopiesUnchanged(child, depth + 1))
            return false;
    return true;
}

// Appends a new element; names are checked, as libxml2 would accept anything.
HRESULT AppendElement(xmlNodePtr parent, const char* name, xmlNodePtr& element)
{
    element = nullptr;
    if (name == nullptr)
        return E_POINTER;
    std::string clean = CleanUtf8(name);
    if (!IsValidName(clean))
        return E_INVALIDARG;
    if (!IsElementNode(parent))
        return E_WRONG_NODE;
    xmlNodePtr child = xmlNewDocNode(parent->doc, nullptr, X(clean.c_str()), nullptr);
    if (child == nullptr)
        return E_OUTOFMEMORY;
    if (xmlAddChild(parent, child) == nullptr)
    {
        xmlFreeNode(child);
        return E_FAIL;
    }
    element = child;
    return S_OK;
}

// Sets an attribute from text taken as it is (xmlSetProp does not read "&...;").
HRESULT SetAttributeValue(xmlNodePtr element, const char* name, const std::string& value)
{
    if (name == nullptr)
        return E_POINTER;
    std::string clean = CleanUtf8(name);
    if (!IsValidName(clean))
        return E_INVALIDARG;
    if (!IsElementNode(element))
        return E_WRONG_NODE;
    return xmlSetProp(element, X(clean.c_str()), X(XmlSafeUtf8(value).c_str())) ? S_OK : E_OUTOFMEMORY;
}

bool ParseInteger(const std::wstring& raw, long long low, long long high, long long& value)
{
    std::wstring text = TrimWhiteSpace(raw);
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    if (i == text.size())
        return false;
    unsigned long long magnitude = 0;
    for (; i < text.size(); ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - L'0');
        if (magnitude > (1ULL << 40))
            return false;  // far outside every range asked for
    }
    long long result = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (result < low || result > high)
        return false;
    value = result;
    return true;
}

bool ParseBool(const std::wstring& raw, bool& value)
{
    std::wstring text = TrimWhiteSpace(raw);
    if (EqualsNoCase(text, std::wstring_view(L"true")))
        return value = true, true;
    if (EqualsNoCase(text, std::wstring_view(L"false")))
        return value = false, true;
    // A number: zero is false, anything else true.
    size_t i = 0;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        ++i;
    bool digits = false;
    bool nonZero = false;
    bool point = false;
    for (; i < text.size(); ++i)
    {
        if (text[i] >= L'0' && text[i] <= L'9')
        {
            digits = true;
            nonZero = nonZero || text[i] != L'0';
        }
        else if (text[i] == L'.' && !point)
            point = true;
        else
            return false;
    }
    if (!digits)
        return false;
    value = nonZero;
    return true;
}

// Style sheets and stored documents.

std::string PosixPath(const std::wstring& path)
{
    return Utf8FromWide(path);
}

void SplitFolder(const std::wstring& path, std::wstring& folder, std::wstring& name)
{
    size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
    {
        folder = L".";
        name = path;
    }
    else
    {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// The names in a folder (sorted without regard to case by the listing).
std::vector<std::wstring> ListFolder(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"/*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.emplace_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// A name from a listing: exactly, else without regard to case (the documents and sheets come
// from a system that ignored case in file names).
bool MatchName(const std::vector<std::wstring>& names, const std::wstring& wanted, std::wstring& found)
{
    if (std::find(names.begin(), names.end(), wanted) != names.end())
    {
        found = wanted;
        return true;
    }
    for (const std::wstring& name : names)
        if (EqualsNoCase(name, wanted))
        {
            found = name;
            return true;
        }
    return false;
}

// The entry for a path: exact first, then a name in the same folder that differs only in case.
// False with the last error of the exact look-up when there is none.
bool ResolveEntry(const std::wstring& path, std::wstring& actual)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        actual = path;
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
    {
        std::wstring folder, name, found;
        SplitFolder(path, folder, name);
        if (!name.empty() && MatchName(ListFolder(folder), name, found))
        {
            actual = folder + L"/" + found;
            return true;
        }
    }
    SetLastError(error);
    return false;
}

// The folder's name stays where it is once known: every parse asks, and need not copy it.
CStatus StyleSheetFolder(const std::wstring*& folder)
{
    // Asked on every parse by every thread: once known (it never changes), read without the lock.
    static std::atomic<const std::wstring*> known{nullptr};
    if (const std::wstring* folderKnown = known.load(std::memory_order_acquire))
    {
        folder = folderKnown;
        return CStatus();
    }
    static std::mutex lock;
    static std::wstring cached;
    std::lock_guard<std::mutex> guard(lock);
    if (cached.empty())
    {
        std::wstring program = ProgramFolder();
        if (program.empty())
        {
            DWORD error = GetLastError();
            return OS_ERROR(error ? error : ERROR_PATH_NOT_FOUND);
        }
        if (program.back() != L'/')
            program += L'/';
        cached = program + L"Transformations";
        known.store(&cached, std::memory_order_release);
    }
    folder = &cached;
    return CStatus();
}

CStatus StyleSheetFolder(std::wstring& folder)
{
    const std::wstring* known = nullptr;
    CStatus status = StyleSheetFolder(known);
    if (status.IsOK())
        folder = *known;
    return status;
}

uint64_t Ticks(const FILETIME& t)
{
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

bool SameEntry(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b)
{
    return a.dwFileAttributes == b.dwFileAttributes && Ticks(a.ftLastWriteTime) == Ticks(b.ftLastWriteTime) &&
           a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh;
}

// Whether an entry's modification time lies far enough in the past that a change within the same
// clock tick would have shown as a new time.
constexpr uint64_t kSettledTicks = 2ull * 10000000ull;  // 2 s in 100 ns units

bool Settled(const WIN32_FILE_ATTRIBUTE_DATA& data)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return Ticks(now) > Ticks(data.ftLastWriteTime) + kSettledTicks;
}

// What the sheets' folder holds. Every reply and request looks for a sheet, so the listing is kept
// and taken again only when the folder's modification time (or kind or size) differs. A folder
// changed within the last seconds may change again within the same clock tick without a new time,
// so a listing taken then is not kept. A missing folder is kept as missing while the folder that
// would hold it keeps its time (creating it there changes that time), and that time is looked at
// no more than once a second: even that look-up was a twentieth of an Echo's cost.
std::vector<std::wstring> SheetNames(const std::wstring& folder)
{
    static std::mutex lock;
    static std::wstring cachedFolder;
    static WIN32_FILE_ATTRIBUTE_DATA cachedData;
    static std::vector<std::wstring> cachedNames;
    static bool cached = false;
    static std::wstring absentFolder;
    static WIN32_FILE_ATTRIBUTE_DATA absentParent;
    static std::chrono::steady_clock::time_point absentSeen;
    static bool absent = false;
    // A folder whose parent changed too recently to keep it as missing: until the parent's time
    // can have settled, only the folder itself is looked up (right after start-up every request
    // came here, and the parent's look-up cost two more system calls each time).
    static std::wstring unsettledFolder;
    static uint64_t unsettledUntil = 0;
    const auto kAbsentTrusted = std::chrono::seconds(1);

    bool knownAbsent = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        knownAbsent = absent && absentFolder == folder;
        if (knownAbsent && std::chrono::steady_clock::now() - absentSeen < kAbsentTrusted)
            return std::vector<std::wstring>();
    }
    size_t slash = folder.find_last_of(L'/');
    const std::wstring parent = slash == std::wstring::npos || slash == 0 ? std::wstring() : folder.substr(0, slash);
    WIN32_FILE_ATTRIBUTE_DATA parentData{};
    if (knownAbsent && GetFileAttributesExW(parent.c_str(), &parentData))
    {
        std::lock_guard<std::mutex> guard(lock);
        if (absent && absentFolder == folder && SameEntry(absentParent, parentData))
        {
            absentSeen = std::chrono::steady_clock::now();
            return std::vector<std::wstring>();
        }
    }

    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(folder.c_str(), &data))
    {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND || parent.empty())
            return std::vector<std::wstring>();
        {
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            std::lock_guard<std::mutex> guard(lock);
            if (unsettledFolder == folder && Ticks(now) <= unsettledUntil)
                return std::vector<std::wstring>();
        }
        // Taken after the failed look-up: a folder made in between leaves a time that is not settled.
        if (GetFileAttributesExW(parent.c_str(), &parentData))
        {
            std::lock_guard<std::mutex> guard(lock);
            const bool isFolder = (parentData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            absent = isFolder && Settled(parentData);
            if (absent)
            {
                absentFolder = folder;
                absentParent = parentData;
                absentSeen = std::chrono::steady_clock::now();
            }
            else if (isFolder)
            {
                unsettledFolder = folder;
                unsettledUntil = Ticks(parentData.ftLastWriteTime) + kSettledTicks;
            }
        }
        return std::vector<std::wstring>();  // no folder: nothing to list
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (absentFolder == folder)
            absent = false;
    }
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ListFolder(folder);  // a link or other entry: listed as before, never kept
    std::lock_guard<std::mutex> guard(lock);
    if (cached && cachedFolder == folder && SameEntry(cachedData, data))
        return cachedNames;
    std::vector<std::wstring> names = ListFolder(folder);
    cached = Settled(data);
    if (cached)
    {
        cachedFolder = folder;
        cachedData = data;
        cachedNames = names;
    }
    return names;
}

}  // namespace

CXMLStopScope::CXMLStopScope(const std::atomic<bool>& stop) : m_previous(t_workStop)
{
    t_workStop = &stop;
}

CXMLStopScope::~CXMLStopScope()
{
    t_workStop = m_previous;
}

bool CXMLStopScope::Stopped()
{
    return WorkStopped();
}

CStatus CXMLStopScope::StopFailure()
{
    return OS_ERROR(ERROR_OPERATION_ABORTED);
}

std::wstring TrimWhiteSpace(std::wstring_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsTrimSpace(text[begin]))
        ++begin;
    while (end > begin && IsTrimSpace(text[end - 1]))
        --end;
    return std::wstring(text.substr(begin, end - begin));
}

// =============================================================================================
// CXMLNode

CXMLNode::CXMLNode(CXMLDocument* owner, XMLDomNode node, HRESULT result)
    : m_owner(owner), m_result(result), m_node(node)
{
}

CXMLNode::~CXMLNode()
{
    for (auto& entry : m_children)
        delete entry.second;
}

CXMLNode& CXMLNode::CreateNode(const char* name)
{
    HRESULT hr = m_result;
    xmlNodePtr element = nullptr;
    if (SUCCEEDED(hr))
        hr = AppendElement(m_node, name, element);
    if (SUCCEEDED(hr))
        m_owner->ChildrenChanged(m_node);
    CXMLNode* node = new CXMLNode(m_owner, element, FAILED(hr) ? hr : S_OK);
    m_children.emplace(name ? name : "", node);
    return *node;
}

CStatus CXMLNode::GetNode(const char* name, CXMLNode*& node)
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    if (name == nullptr)
        return HRESULT_ERROR(E_POINTER);
    auto known = m_children.lower_bound(name);
    if (known != m_children.end() && known->first == name)
    {
        node = known->second;
        return CStatus();
    }
    xmlNodePtr found = SelectNode(m_node, name);
    if (found == nullptr)
        return MESSAGE_ERROR(EVT_XML_NOT_FOUND, WideFromUtf8(name).c_str());
    CXMLNode* child = new CXMLNode(m_owner, found, S_OK);
    m_children.emplace(name, child);
    m_owner->Hold(found);
    node = child;
    return CStatus();
}

CStatus CXMLNode::GetName(std::wstring& name) const
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    name = DomName(m_node);
    return CStatus();
}

CStatus CXMLNode::GetText(std::wstring& text) const
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    return CheckedText(m_node, true, text);
}

CStatus CXMLNode::RemoveTextChildren()
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    if (m_node == nullptr)
        return HRESULT_ERROR(E_POINTER);
    std::vector<xmlNodePtr> children = ChildrenOf(m_node);
    // Checked first, so a refused node is left as it was.
    for (xmlNodePtr child : children)
        if (child->type != XML_ELEMENT_NODE && child->type != XML_TEXT_NODE)
            return MESSAGE_ERROR(EVT_XML_NODE_TYPE, DomTypeName(child).c_str());
    bool removed = false;
    for (xmlNodePtr child : children)
        if (child->type == XML_TEXT_NODE)
        {
            xmlUnlinkNode(child);
            m_owner->Remove(child);
            removed = true;
        }
    if (removed)
        m_owner->ChildrenChanged(m_node);
    return CStatus();
}

CStatus CXMLNode::SetTextUtf8(const std::string& text)
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    if (m_node == nullptr)
        return HRESULT_ERROR(E_POINTER);
    if (m_node->type != XML_ELEMENT_NODE && m_node->type != XML_ATTRIBUTE_NODE)
        return HRESULT_ERROR(E_WRONG_NODE);
    // Taken as it is: "&x;" stays text and is escaped when written. No copy of a long text that
    // needs no cleaning.
    const bool safe = IsXmlSafeUtf8(text);
    xmlNodePtr textNode = xmlNewDocText(m_node->doc, X(safe ? text.c_str() : XmlSafeUtf8(text).c_str()));
    if (textNode == nullptr)
        return HRESULT_ERROR(E_OUTOFMEMORY);
    CStatus status = RemoveTextChildren();
    if (!status.IsOK())
    {
        xmlFreeNode(textNode);
        return status;
    }
    if (xmlAddChild(m_node, textNode) == nullptr)
    {
        xmlFreeNode(textNode);
        return HRESULT_ERROR(E_FAIL);
    }
    m_owner->ChildrenChanged(m_node);
    return CStatus();
}

CStatus CXMLNode::SetText(const char* text)
{
    return SetTextUtf8(CleanUtf8(text));
}

CStatus CXMLNode::SetText(const wchar_t* text)
{
    return SetTextUtf8(Utf8FromWide(text ? text : L""));
}

CStatus CXMLNode::SetText(const std::string& text)
{
    return SetTextUtf8(CleanUtf8(text.c_str()));
}

CStatus CXMLNode::SetText(const std::wstring& text)
{
    return SetTextUtf8(Utf8FromWide(text.c_str()));
}

CStatus CXMLNode::SetText(bool value)
{
    return SetTextUtf8(value ? "true" : "false");
}

CStatus CXMLNode::SetText(int value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(long value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(long long value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(unsigned int value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(unsigned long value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(unsigned long long value)
{
    return SetTextUtf8(std::to_string(value));
}

CStatus CXMLNode::SetText(double value)
{
    // Shortest form that reads back as the same value, independent of the locale.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (result.ec != std::errc())
        return HRESULT_ERROR(E_FAIL);
    return SetTextUtf8(std::string(buffer, result.ptr));
}

CStatus CXMLNode::SetAttributeUtf8(const char* name, const std::string& value)
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    HRESULT hr = SetAttributeValue(m_node, name, value);
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    return CStatus();
}

CStatus CXMLNode::SetAttribute(const char* name, LONG value)
{
    return SetAttributeUtf8(name, FormatA("0x%8.8X", static_cast<unsigned>(value)));
}

CStatus CXMLNode::SetAttribute(const char* name, ULONG value)
{
    return SetAttributeUtf8(name, std::to_string(value));
}

CStatus CXMLNode::SetAttribute(const char* name, const char* value)
{
    return SetAttributeUtf8(name, CleanUtf8(value));
}

CStatus CXMLNode::SetAttribute(const char* name, const wchar_t* value)
{
    return SetAttributeUtf8(name, Utf8FromWide(value ? value : L""));
}

CStatus CXMLNode::SetAttribute(const char* name, const std::string& value)
{
    return SetAttributeUtf8(name, CleanUtf8(value.c_str()));
}

CStatus CXMLNode::SetAttribute(const char* name, const std::wstring& value)
{
    return SetAttributeUtf8(name, Utf8FromWide(value.c_str()));
}

CStatus CXMLNode::IterateOverChildNodes(const XMLChildCallback& callback) const
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    return IterateOverChildNodes(m_node, callback);
}

CStatus CXMLNode::IterateOverChildNodes(XMLDomNode node, const XMLChildCallback& callback)
{
    if (node == nullptr || !callback)
        return HRESULT_ERROR(E_POINTER);
    for (xmlNodePtr child : ChildrenOf(node))
    {
        if (WorkStopped())
            return CXMLStopScope::StopFailure();
        std::wstring name = DomName(child);
        if (IsCommentOrTextName(Utf8FromWide(name)))
            continue;
        CStatus status = callback(name, child);
        if (!status.IsOK())
            return status;
    }
    for (xmlNodePtr attr : AttributesOf(node))
    {
        if (WorkStopped())
            return CXMLStopScope::StopFailure();
        CStatus status = callback(DomName(attr), attr);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

bool CXMLNode::ParameterExists(const char* name) const
{
    if (IsFailed() || name == nullptr)
        return false;
    if (FindAttribute(m_node, name) != nullptr)
        return true;
    if (m_children.find(name) != m_children.end())
        return true;
    return SelectNode(m_node, name) != nullptr;
}

CStatus CXMLNode::RawParameter(const char* name, std::wstring& value)
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    if (name == nullptr)
        return HRESULT_ERROR(E_POINTER);
    if (xmlAttrPtr attr = FindAttribute(m_node, name))
        return CheckedText(reinterpret_cast<xmlNodePtr>(attr), false, value);
    CXMLNode* child = nullptr;
    CStatus status = GetNode(name, child);
    if (!status.IsOK())
        return status;
    return CheckedText(child->m_node, true, value);
}

namespace {

template <typename T>
CStatus ConvertInteger(const char* name, const std::wstring& raw, long long low, long long high, T& value)
{
    long long number = 0;
    if (!ParseInteger(raw, low, high, number))
        return MESSAGE_ERROR(EVT_XML_CONVERSION, raw.c_str(), WideFromUtf8(name).c_str());
    value = static_cast<T>(number);
    return CStatus();
}

}  // namespace

CStatus CXMLNode::GetParameter(const char* name, bool& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    if (!status.IsOK())
        return status;
    bool result = false;
    if (!ParseBool(raw, result))
        return MESSAGE_ERROR(EVT_XML_CONVERSION, raw.c_str(), WideFromUtf8(name).c_str());
    value = result;
    return CStatus();
}

CStatus CXMLNode::GetParameter(const char* name, int& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    return status.IsOK() ? ConvertInteger(name, raw, INT32_MIN, INT32_MAX, value) : status;
}

CStatus CXMLNode::GetParameter(const char* name, unsigned short& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    return status.IsOK() ? ConvertInteger(name, raw, 0, UINT16_MAX, value) : status;
}

CStatus CXMLNode::GetParameter(const char* name, unsigned int& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    return status.IsOK() ? ConvertInteger(name, raw, 0, UINT32_MAX, value) : status;
}

CStatus CXMLNode::GetParameter(const char* name, long& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    return status.IsOK() ? ConvertInteger(name, raw, INT32_MIN, INT32_MAX, value) : status;
}

CStatus CXMLNode::GetParameter(const char* name, unsigned long& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    return status.IsOK() ? ConvertInteger(name, raw, 0, UINT32_MAX, value) : status;
}

CStatus CXMLNode::GetParameter(const char* name, std::wstring& value)
{
    std::wstring raw;
    CStatus status = RawParameter(name, raw);
    if (!status.IsOK())
        return status;
    value = TrimWhiteSpace(raw);
    return CStatus();
}

CStatus CXMLNode::GetMultiValueParameter(const char* group, const XMLGroupCallback& callback)
{
    if (IsFailed())
        return HRESULT_ERROR(m_result);
    if (group == nullptr || !callback)
        return HRESULT_ERROR(E_POINTER);
    for (xmlNodePtr candidate : ChildrenOf(m_node))
    {
        if (WorkStopped())
            return CXMLStopScope::StopFailure();
        if (!HasDomName(candidate, group))
            continue;
        XMLMemberMap members;
        for (xmlNodePtr member : ChildrenOf(candidate))
        {
            if (WorkStopped())
                return CXMLStopScope::StopFailure();
            std::string name = DomNameUtf8(member);
            if (!IsCommentOrTextName(name))
                members.emplace(WideFromUtf8(name), member);
        }
        for (xmlNodePtr attr : AttributesOf(candidate))
            members.emplace(DomName(attr), attr);
        CStatus status = callback(candidate, members);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

std::wstring CXMLNode::DomName(XMLDomNode node)
{
    return WideFromUtf8(DomNameUtf8(node));
}

std::wstring CXMLNode::DomTypeName(XMLDomNode node)
{
    if (node == nullptr)
        return std::wstring();
    switch (node->type)
    {
    case XML_ELEMENT_NODE: return L"element";
    case XML_ATTRIBUTE_NODE: return L"attribute";
    case XML_TEXT_NODE: return L"text";
    case XML_CDATA_SECTION_NODE: return L"cdatasection";
    case XML_ENTITY_REF_NODE: return L"entityreference";
    case XML_ENTITY_NODE:
    case XML_ENTITY_DECL: return L"entity";
    case XML_PI_NODE: return L"processinginstruction";
    case XML_COMMENT_NODE: return L"comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return L"document";
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE: return L"documenttype";
    case XML_DOCUMENT_FRAG_NODE: return L"documentfragment";
    case XML_NOTATION_NODE: return L"notation";
    default: return std::wstring();
    }
}

std::wstring CXMLNode::DomText(XMLDomNode node, bool trim)
{
    std::wstring text;
    return DomText(node, trim, text) ? text : std::wstring();
}

bool CXMLNode::DomText(XMLDomNode node, bool trim, std::wstring& text)
{
    text.clear();
    if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_DTD_NODE)
        return true;
    std::string content;
    if (!NodeContent(node, content))
        return false;
    text = WideFromUtf8(content);
    if (trim)
        text = TrimWhiteSpace(text);
    return true;
}

HRESULT CXMLNode::TextResult(XMLDomNode node, bool trim, std::wstring& text)
{
    return DomText(node, trim, text) ? S_OK : SC_E_MAXENTITYEXPANSION;
}

CStatus CXMLNode::CheckedText(XMLDomNode node, bool trim, std::wstring& text)
{
    const HRESULT result = TextResult(node, trim, text);
    if (FAILED(result))
        return HRESULT_ERROR(result);
    return CStatus();
}

bool CXMLNode::IsElement(XMLDomNode node)
{
    return IsElementNode(node);
}

bool CXMLNode::IsAttribute(XMLDomNode node)
{
    return node != nullptr && node->type == XML_ATTRIBUTE_NODE;
}

// =============================================================================================
// CXMLDocument

CXMLDocument::CXMLDocument(const char* rootName, bool list) : m_list(list)
{
    Libraries();
    if ((reinterpret_cast<uintptr_t>(rootName) >> 16) == 0)
        m_rootName = LoadCoreString(static_cast<UINT>(reinterpret_cast<uintptr_t>(rootName)));
    else
        m_rootName = WideFromUtf8(rootName);
    if (list)
        m_rootName += L"List";
}

CXMLDocument::~CXMLDocument()
{
    Empty();
}

void CXMLDocument::Empty()
{
    for (auto& entry : m_created)
        delete entry.second;
    m_created.clear();
    m_enumerated.clear();
    // Removed nodes may use a document's dictionary: free them before the documents.
    for (xmlNodePtr node : m_removed)
        xmlFreeNode(node);
    m_removed.clear();
    m_held.clear();
    if (m_doc != nullptr)
        xmlFreeDoc(m_doc);
    m_doc = nullptr;
    for (xmlDocPtr doc : m_retired)
        xmlFreeDoc(doc);
    m_retired.clear();
    m_root = nullptr;
    m_loaded = nullptr;
    m_inPlaceMark = nullptr;
    m_inPlace = nullptr;
    m_text.clear();
    // Its room is kept: the next page of a reply written as text needs as much again.
    m_valuesText.clear();
    m_childList.clear();
    m_childListRoot = nullptr;
    m_childListValid = false;
}

bool CXMLDocument::MakeDocument(Failure& failure)
{
    if (m_doc != nullptr)
        return true;
    m_doc = xmlNewDoc(X("1.0"));
    if (m_doc == nullptr)
    {
        failure = {E_OUTOFMEMORY, __LINE__};
        return false;
    }
    return true;
}

bool CXMLDocument::MakeFreshContent(Failure& failure)
{
    if (m_doc == nullptr)
    {
        if (!MakeDocument(failure))
            return false;
        std::wstring title = LoadCoreString(IDS_ENGINE_NAME);
        if (title.empty())
        {
            DWORD error = GetLastError();
            failure = {error ? HresultFromWin32(error) : E_FAIL, __LINE__};
            return false;
        }
        xmlNodePtr comment = xmlNewDocComment(m_doc, X(Utf8FromWide(title).c_str()));
        if (comment == nullptr || xmlAddChild(reinterpret_cast<xmlNodePtr>(m_doc), comment) == nullptr)
        {
            xmlFreeNode(comment);
            failure = {E_OUTOFMEMORY, __LINE__};
            return false;
        }
    }
    if (m_root == nullptr)
    {
        std::string name = Utf8FromWide(m_rootName);
        if (!IsValidName(name))
        {
            failure = {E_INVALIDARG, __LINE__};
            return false;
        }
        // A document holds one element at the top.
        if (xmlDocGetRootElement(m_doc) != nullptr)
        {
            failure = {E_FAIL, __LINE__};
            return false;
        }
        xmlNodePtr root = xmlNewDocNode(m_doc, nullptr, X(name.c_str()), nullptr);
        if (root == nullptr || xmlAddChild(reinterpret_cast<xmlNodePtr>(m_doc), root) == nullptr)
        {
            xmlFreeNode(root);
            failure = {E_OUTOFMEMORY, __LINE__};
            return false;
        }
        SetRoot(root);
    }
    return true;
}

void CXMLDocument::ReplaceDocument(_xmlDoc* doc)
{
    if (m_doc != nullptr)
        m_retired.push_back(m_doc);
    m_doc = doc;
    m_valuesText.clear();
    // The root belonged to the old document: later calls select, build or fail, never write
    // into a retired one.
    SetRoot(nullptr);
}

void CXMLDocument::SetRoot(XMLDomNode root)
{
    m_root = root;
    m_childListValid = false;
}

void CXMLDocument::Hold(XMLDomNode node)
{
    if (node != nullptr && node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE)
        m_held.insert(node);
}

void CXMLDocument::Remove(XMLDomNode node)
{
    if (m_held.count(node))
        m_removed.push_back(node);
    else
        xmlFreeNode(node);
}

void CXMLDocument::ChildrenChanged(XMLDomNode parent)
{
    if (parent == m_root)
        m_childListValid = false;
}

const std::vector<XMLDomNode>& CXMLDocument::ChildList()
{
    if (!m_childListValid || m_childListRoot != m_root)
    {
        m_childList = ChildrenOf(m_root);
        m_childListRoot = m_root;
        m_childListValid = true;
    }
    return m_childList;
}

CXMLNode& CXMLDocument::AddNode(const std::string& name, XMLDomNode node, HRESULT result)
{
    CXMLNode* created = new CXMLNode(this, node, result);
    m_created.emplace(name, created);
    Hold(node);
    return *created;
}

CStatus CXMLDocument::LoadXML(const wchar_t* text, bool checkRoot, bool transform, const wchar_t* styleSheet)
{
    std::string utf8 = Utf8FromWide(text ? text : L"");
    return Load(utf8.data(), utf8.size(), true, checkRoot, transform, styleSheet);
}

CStatus CXMLDocument::LoadXML(const void* bytes, size_t count, bool checkRoot, bool transform,
                              const wchar_t* styleSheet)
{
    return Load(static_cast<const char*>(bytes), bytes ? count : 0, false, checkRoot, transform, styleSheet);
}

CStatus CXMLDocument::LoadOwnXML(const std::wstring& text)
{
    return LoadOwnXML(Utf8FromWide(text));
}

CStatus CXMLDocument::LoadOwnXML(const std::string& utf8)
{
    return Load(utf8.data(), utf8.size(), true, false, false, nullptr, XML_PARSE_HUGE);
}

CStatus CXMLDocument::Load(const char* data, size_t size, bool wide, bool checkRoot, bool transform,
                           const wchar_t* styleSheet, int extraOptions)
{
    // No empty document is made first: the parsed one replaces whatever is there.
    XMLParseErrorInfo info;
    xmlDocPtr doc = ParseBytes(data, size, wide, kParseOptions | extraOptions, info, m_refuseDocumentType);
    m_loaded = doc;
    if (doc == nullptr)
    {
        // A failed load leaves an empty document, as the DOM does.
        if (xmlDocPtr empty = xmlNewDoc(X("1.0")))
            ReplaceDocument(empty);
        if (WorkStopped())
            return CXMLStopScope::StopFailure();
        // Out of memory is said so, as everywhere else (code 8).
        if (info.errorCode == XML_ERR_NO_MEMORY && info.reason != L"Document too large")
            return MEMORY_ERROR(size);
        return XmlParseError(__LINE__, info, nullptr);
    }
    ReplaceDocument(doc);
    if (transform)
    {
        CStatus status = (styleSheet && *styleSheet) ? Transform(styleSheet) : Transform();
        if (!status.IsOK())
            return status;
    }
    return SelectRoot(checkRoot);
}

XMLDomNode CXMLDocument::LoadedRoot() const
{
    return m_loaded ? xmlDocGetRootElement(m_loaded) : nullptr;
}

CStatus CXMLDocument::SelectRoot(bool checkRoot)
{
    SetRoot(nullptr);
    xmlNodePtr element = m_doc ? xmlDocGetRootElement(m_doc) : nullptr;
    std::string name = DomNameUtf8(element);
    if (checkRoot)
    {
        if (element == nullptr || name != Utf8FromWide(m_rootName))
            return MESSAGE_ERROR(EVT_XML_NOT_FOUND, m_rootName.c_str());
    }
    else
    {
        if (element == nullptr)
            return MESSAGE_ERROR(EVT_XML_NOT_FOUND, L"");
        m_rootName = WideFromUtf8(name);
    }
    SetRoot(element);
    return CStatus();
}

bool CXMLDocument::SerialiseUtf8(std::string& text, Failure& failure)
{
    bool ok = m_doc != nullptr || MakeFreshContent(failure);
    if (ok && !m_valuesText.empty())
    {
        const HRESULT hr = MaterialiseValues();
        if (FAILED(hr))
        {
            failure = {hr, __LINE__};
            ok = false;
        }
    }
    if (ok && !Serialise(m_doc, text))
    {
        failure = {E_FAIL, __LINE__};
        ok = false;
    }
    if (ok && m_inPlace != nullptr)
    {
        // The mark is the first element of its name: only the root's values before it
        // (checked when it was placed) and escaped texts come earlier.
        const std::string mark = std::string("<") + kInPlaceMark + "/>";
        const size_t at = text.find(mark);
        std::string values;
        if (at == std::string::npos || !SerialiseChildren(m_inPlace->m_doc, m_inPlace->m_root, values))
        {
            failure = {E_FAIL, __LINE__};
            ok = false;
        }
        else
        {
            // Values written as text follow the other document's nodes, as they would as nodes.
            const std::string& written = m_inPlace->m_valuesText;
            std::string whole;
            whole.reserve(text.size() + values.size() + written.size());
            whole.append(text, 0, at).append(values).append(written);
            whole.append(text, at + mark.size(), std::string::npos);
            text.swap(whole);
        }
    }
    return ok;
}

std::wstring CXMLDocument::FailureText(const Failure& failure)
{
    return FormatW(L"<Fault><Code>%d</Code><String>HRESULT 0x%8.8X</String><Module>XMLDocument</Module>"
                   L"<Line>%d</Line></Fault>",
                   static_cast<int>(failure.hr & 0xFFFF), static_cast<unsigned>(failure.hr),
                   static_cast<int>(failure.line));
}

CXMLDocument::operator const wchar_t*()
{
    if (m_text.empty())
    {
        Failure failure{S_OK, 0};
        std::string text;
        if (SerialiseUtf8(text, failure))
            m_text = WideFromUtf8(text);
        else
            m_text = FailureText(failure);
    }
    return m_text.c_str();
}

std::string CXMLDocument::Utf8Text()
{
    Failure failure{S_OK, 0};
    std::string text;
    if (!SerialiseUtf8(text, failure))
        text = Utf8FromWide(FailureText(failure));
    return text;
}

CXMLNode& CXMLDocument::CreateNode(const char* name)
{
    Failure failure{S_OK, 0};
    HRESULT hr = MakeFreshContent(failure) ? S_OK : failure.hr;
    if (SUCCEEDED(hr))
        hr = MaterialiseValues();
    xmlNodePtr element = nullptr;
    if (SUCCEEDED(hr))
        hr = AppendElement(m_root, name, element);
    if (SUCCEEDED(hr))
        ChildrenChanged(m_root);
    return AddNode(name ? name : "", element, FAILED(hr) ? hr : S_OK);
}

CStatus CXMLDocument::SetAttribute(const char* name, const wchar_t* value)
{
    Failure failure{};
    if (!MakeFreshContent(failure))
        return HResultError(THIS_MODULE, failure.line, failure.hr);
    HRESULT hr = MaterialiseValues();
    if (SUCCEEDED(hr))
        hr = SetAttributeValue(m_root, name, Utf8FromWide(value ? value : L""));
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    return CStatus();
}

CStatus CXMLDocument::GetAttribute(const char* name, std::wstring& value)
{
    if (m_root == nullptr)
        return MESSAGE_ERROR(EVT_XML_NOT_FOUND, m_rootName.c_str());
    xmlAttrPtr attr = FindAttribute(m_root, name);
    if (attr == nullptr)
        return HRESULT_ERROR(S_FALSE);
    return CXMLNode::CheckedText(reinterpret_cast<xmlNodePtr>(attr), true, value);
}

CStatus CXMLDocument::CountNodes(DWORD& count)
{
    if (m_root == nullptr)
        return MESSAGE_ERROR(EVT_XML_NOT_FOUND, m_rootName.c_str());
    const HRESULT hr = MaterialiseValues();
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    count = static_cast<DWORD>(ChildList().size());
    return CStatus();
}

CStatus CXMLDocument::EnumerateNode(DWORD index, CXMLNode*& node)
{
    if (WorkStopped())
        return CXMLStopScope::StopFailure();
    if (m_root == nullptr)
        return MESSAGE_ERROR(EVT_XML_NOT_FOUND, m_rootName.c_str());
    auto known = m_enumerated.find(index);
    if (known != m_enumerated.end())
    {
        node = known->second;
        return CStatus();
    }
    const HRESULT hr = MaterialiseValues();
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    const std::vector<XMLDomNode>& children = ChildList();
    if (index >= children.size())
        return HRESULT_ERROR(S_FALSE);
    xmlNodePtr child = children[index];
    CXMLNode& created = AddNode(DomNameUtf8(child), child, S_OK);
    m_enumerated[index] = &created;
    node = &created;
    return CStatus();
}

namespace
{
// Replaces the text children of an element a copy made (no CXMLNode refers to them) by one text
// node, as SetText does.
HRESULT SetCopiedText(xmlNodePtr element, const std::string& text)
{
    const bool safe = IsXmlSafeUtf8(text);
    xmlNodePtr textNode = xmlNewDocText(element->doc, X(safe ? text.c_str() : XmlSafeUtf8(text).c_str()));
    if (textNode == nullptr)
        return E_OUTOFMEMORY;
    for (xmlNodePtr child = element->children; child != nullptr;)
    {
        xmlNodePtr next = child->next;
        if (child->type == XML_TEXT_NODE)
        {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
    if (xmlAddChild(element, textNode) == nullptr)
    {
        xmlFreeNode(textNode);
        return E_FAIL;
    }
    return S_OK;
}

// What CopyUnder copies below the copy it made, without a CXMLNode for each node copied (an Echo
// of a million elements made a million of them): the same elements, texts and attributes. The
// copies never lie within the source, so its children are read as they are.
CStatus CopyBelow(xmlNodePtr source, xmlNodePtr parent)
{
    if (source->type == XML_NAMESPACE_DECL || source->type == XML_DTD_NODE)
        return CStatus();
    const std::string name = DomNameUtf8(source);
    xmlNodePtr copy = nullptr;
    auto makeCopy = [&]() { return copy != nullptr ? S_OK : AppendElement(parent, name.c_str(), copy); };
    xmlNodePtr firstOther = source->children;
    while (firstOther != nullptr && firstOther->type == XML_TEXT_NODE)
        firstOther = firstOther->next;
    if (firstOther != source->children)
    {
        // Text before an element child is dropped with the copy's text when that child is copied,
        // so it is read only when it stays.
        std::string text;
        HRESULT hr = S_OK;
        if (firstOther == nullptr && !NodeContent(source, text))
            text.clear();
        if (source->type == XML_ELEMENT_NODE)
        {
            hr = makeCopy();
            if (SUCCEEDED(hr) && firstOther == nullptr)
                hr = SetCopiedText(copy, text);
        }
        else if (source->type == XML_ATTRIBUTE_NODE && firstOther == nullptr && !text.empty())
            hr = SetAttributeValue(parent, name.c_str(), text);
        if (FAILED(hr))
            return HRESULT_ERROR(hr);
    }
    if (firstOther != nullptr)
    {
        if (firstOther->type != XML_ELEMENT_NODE)
            return MESSAGE_ERROR(EVT_XML_NODE_TYPE, CXMLNode::DomTypeName(firstOther).c_str());
        HRESULT hr = makeCopy();
        if (FAILED(hr))
            return HRESULT_ERROR(hr);
        for (xmlNodePtr child = source->children; child != nullptr; child = child->next)
        {
            CStatus status = CopyBelow(child, copy);
            if (!status.IsOK())
                return status;
        }
    }
    if (IsElementNode(source) && source->properties != nullptr)
    {
        HRESULT hr = makeCopy();
        if (FAILED(hr))
            return HRESULT_ERROR(hr);
        for (xmlAttrPtr attr = source->properties; attr != nullptr; attr = attr->next)
        {
            CStatus status = CopyBelow(reinterpret_cast<xmlNodePtr>(attr), copy);
            if (!status.IsOK())
                return status;
        }
    }
    return CStatus();
}
}  // namespace

// Copies a node under a node or under the document's root: elements with elements are copied
// deeply, elements with text get their text, attributes go onto the copy.
CStatus CXMLDocument::CopyUnder(XMLDomNode source, CXMLDocument* document, CXMLNode* node)
{
    std::string name = DomNameUtf8(source);
    std::vector<xmlNodePtr> children = ChildrenOf(source);
    CXMLNode* copy = nullptr;
    auto makeCopy = [&]() -> CStatus {
        if (copy == nullptr)
        {
            copy = node ? &node->CreateNode(name.c_str()) : &document->CreateNode(name.c_str());
            if (copy->IsFailed())
                return HRESULT_ERROR(copy->Result());
        }
        return CStatus();
    };
    for (xmlNodePtr child : children)
    {
        if (child->type == XML_ELEMENT_NODE)
        {
            // The text children of the copy go before the first child is copied; copying a child
            // adds none, so once is enough (once per child was quadratic).
            CStatus status = makeCopy();
            if (status.IsOK())
                status = copy->RemoveTextChildren();
            for (size_t i = 0; status.IsOK() && i < children.size(); ++i)
                status = CopyBelow(children[i], copy->m_node);
            if (!status.IsOK())
                return status;
            break;
        }
        if (child->type == XML_TEXT_NODE)
        {
            // Copied as UTF-8: a wide copy of a long text cost four times its size.
            std::string text;
            if (!NodeContent(source, text))
                text.clear();
            CStatus status;
            if (source->type == XML_ELEMENT_NODE)
            {
                status = makeCopy();
                if (status.IsOK())
                    status = copy->SetTextUtf8(text);
            }
            else if (source->type == XML_ATTRIBUTE_NODE && !text.empty())
            {
                // libxml2 gives an empty value an empty text node; the value copies as nothing.
                status = node ? node->SetAttributeUtf8(name.c_str(), text)
                              : document->SetAttribute(name.c_str(), WideFromUtf8(text));
            }
            if (!status.IsOK())
                return status;
            continue;
        }
        return MESSAGE_ERROR(EVT_XML_NODE_TYPE, CXMLNode::DomTypeName(child).c_str());
    }
    std::vector<xmlNodePtr> attributes = AttributesOf(source);
    if (!attributes.empty())
    {
        CStatus status = makeCopy();
        for (size_t i = 0; status.IsOK() && i < attributes.size(); ++i)
            status = CopyBelow(attributes[i], copy->m_node);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

CStatus CXMLDocument::InsertChildrenOf(XMLDomNode parent)
{
    Failure failure{};
    if (!MakeFreshContent(failure))
        return HResultError(THIS_MODULE, failure.line, failure.hr);
    // Listed first: inserting a document into itself must not copy its own copies.
    for (xmlNodePtr child : ChildrenOf(parent))
    {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        CStatus status = CopyUnder(child, this, nullptr);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

CStatus CXMLDocument::Insert(const CXMLDocument& other)
{
    // Its values written as text become nodes; what it holds stays the same.
    const HRESULT hr = const_cast<CXMLDocument&>(other).MaterialiseValues();
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    return InsertChildrenOf(other.m_root);
}

CStatus CXMLDocument::Insert(const CXMLNode* node)
{
    if (node == nullptr)
        return HRESULT_ERROR(E_POINTER);
    if (node->IsFailed())
        return HRESULT_ERROR(node->Result());
    const HRESULT hr = node->m_owner ? node->m_owner->MaterialiseValues() : S_OK;
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    return InsertChildrenOf(node->m_node);
}

CStatus CXMLDocument::Append(const CXMLDocument& other)
{
    Failure failure{};
    if (!MakeDocument(failure))
        return HResultError(THIS_MODULE, failure.line, failure.hr);
    HRESULT hr = const_cast<CXMLDocument&>(other).MaterialiseValues();
    if (SUCCEEDED(hr))
        hr = MaterialiseValues();
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    for (xmlNodePtr value : ChildrenOf(other.m_root))
    {
        std::string name = DomNameUtf8(value);
        CXMLNode* copy = nullptr;
        auto makeCopy = [&]() -> CStatus {
            if (copy == nullptr)
            {
                copy = &CreateNode(name.c_str());
                if (copy->IsFailed())
                    return HRESULT_ERROR(copy->Result());
            }
            return CStatus();
        };
        for (xmlNodePtr child : ChildrenOf(value))
        {
            CStatus status;
            if (child->type == XML_ELEMENT_NODE)
            {
                status = makeCopy();
                if (status.IsOK())
                    status = CopyUnder(child, nullptr, copy);
            }
            else if (child->type == XML_TEXT_NODE)
            {
                std::wstring text = CXMLNode::DomText(value, false);
                auto made = m_created.lower_bound(name);
                if (made != m_created.end() && made->first == name)
                    status = made->second->SetText(text);
                else
                {
                    status = makeCopy();
                    if (status.IsOK())
                        status = copy->SetText(text);
                }
            }
            else
                status = MESSAGE_ERROR(EVT_XML_NODE_TYPE, CXMLNode::DomTypeName(child).c_str());
            if (!status.IsOK())
                return status;
        }
    }
    return CStatus();
}

bool CXMLDocument::AppendInPlace(const CXMLDocument& other)
{
    if (m_inPlace != nullptr || &other == this || other.m_doc == nullptr || other.m_root == nullptr ||
        (other.m_root->children == nullptr && other.m_valuesText.empty()))
        return false;
    Failure failure{};
    if (!MakeFreshContent(failure) || FAILED(MaterialiseValues()))
        return false;
    // Names Append would find already made: a text-only value of such a name updates that node.
    std::set<std::string> made;
    for (const auto& entry : m_created)
        made.insert(entry.first);
    // The mark must be the first element of its name in the text: the root holds no element of
    // that name before it, and no element below its values.
    for (xmlNodePtr child = m_root->children; child != nullptr; child = child->next)
    {
        if (DomNameUtf8(child) == kInPlaceMark)
            return false;
        for (xmlNodePtr below = child->children; below != nullptr; below = below->next)
            if (below->type == XML_ELEMENT_NODE)
                return false;
    }
    // Top-level values: elements without attributes whose children are kept as they are; a
    // text-only one only under a name not made before.
    for (xmlNodePtr value = other.m_root->children; value != nullptr; value = value->next)
    {
        if (value->type != XML_ELEMENT_NODE || value->properties != nullptr || value->children == nullptr ||
            !CopiesUnchanged(value, 0))
            return false;
        std::string name = DomNameUtf8(value);
        if (value->children->type == XML_TEXT_NODE && made.count(name))
            return false;
        made.insert(std::move(name));
    }
    xmlNodePtr mark = nullptr;
    if (FAILED(AppendElement(m_root, kInPlaceMark, mark)))
        return false;
    ChildrenChanged(m_root);
    m_inPlaceMark = mark;
    m_inPlace = &other;
    m_text.clear();
    return true;
}

std::string* CXMLDocument::ValuesText()
{
    Failure failure{};
    if (!MakeFreshContent(failure))
        return nullptr;
    m_text.clear();
    return &m_valuesText;
}

bool CXMLDocument::IsPlainName(const std::string& name)
{
    return IsValidName(name) && CleanUtf8(name.c_str()) == name;
}

void CXMLDocument::AppendEscapedText(std::string& out, std::string_view utf8)
{
    // Plain ASCII is taken as it is; anything else goes the way a text node is set.
    std::string converted;
    for (unsigned char c : utf8)
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
        {
            converted = XmlSafeUtf8(std::string(utf8));
            utf8 = converted;
            break;
        }
    // What the save context writes for a text node.
    size_t start = 0;
    for (size_t i = 0; i < utf8.size(); ++i)
    {
        const char* entity;
        switch (utf8[i])
        {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '\r': entity = "&#13;"; break;
        default: continue;
        }
        out.append(utf8.data() + start, i - start).append(entity);
        start = i + 1;
    }
    out.append(utf8.data() + start, utf8.size() - start);
}

HRESULT CXMLDocument::MaterialiseValues()
{
    if (m_valuesText.empty())
        return S_OK;
    if (m_root == nullptr || m_valuesText.size() > static_cast<size_t>(INT_MAX))
        return E_FAIL;
    // The text is this system's own: the parser's limits for hostile documents don't apply.
    xmlNodePtr list = nullptr;
    const xmlParserErrors result =
        xmlParseInNodeContext(m_root, m_valuesText.data(), static_cast<int>(m_valuesText.size()),
                              kParseOptions | XML_PARSE_HUGE, &list);
    if (result != XML_ERR_OK)
    {
        xmlFreeNodeList(list);
        return E_FAIL;
    }
    // A value with an empty text has a text node when SetText made it, and none when parsed:
    // it is given back, so the nodes are those the values would have had as nodes.
    for (xmlNodePtr value = list; value != nullptr; value = value->next)
        for (xmlNodePtr child = value->children; child != nullptr; child = child->next)
            if (child->type == XML_ELEMENT_NODE && child->children == nullptr)
            {
                xmlNodePtr empty = xmlNewDocText(m_doc, X(""));
                if (empty == nullptr || xmlAddChild(child, empty) == nullptr)
                {
                    xmlFreeNode(empty);
                    xmlFreeNodeList(list);
                    return E_OUTOFMEMORY;
                }
            }
    std::string().swap(m_valuesText);
    if (list != nullptr && xmlAddChildList(m_root, list) == nullptr)
    {
        xmlFreeNodeList(list);
        return E_FAIL;
    }
    ChildrenChanged(m_root);
    m_text.clear();
    return S_OK;
}

// ---- stored documents

CStatus CXMLDocument::StoredPath(std::wstring& path)
{
    std::wstring folder = ProgramFolder();
    if (folder.empty())
    {
        DWORD error = GetLastError();
        return OS_ERROR(error ? error : ERROR_PATH_NOT_FOUND);
    }
    if (folder.back() != L'/')
        folder += L'/';
    std::wstring name = m_rootName;
    if (m_list)
    {
        // "HaulwickList" is stored as Haulwicks.xml; never cut into the folder part.
        name.erase(name.size() - std::min<size_t>(4, name.size()));
        name += L's';
    }
    std::wstring full = folder + name + L".xml";
    if (Utf8FromWide(full).size() + 1 > PATH_MAX)
        return OS_ERROR(34);  // ERANGE, as the string routine reports it
    path = full;
    return CStatus();
}

bool CXMLDocument::FileExists()
{
    std::wstring path, actual;
    return StoredPath(path).IsOK() && ResolveEntry(path, actual);
}

CStatus CXMLDocument::LoadFile()
{
    std::wstring path;
    CStatus status = StoredPath(path);
    if (!status.IsOK())
        return status;
    std::wstring actual;
    if (!ResolveEntry(path, actual))
        return LAST_OS_ERROR_OBJ(path.c_str());
    if (IsSpecialFile(PosixPath(actual)))
        return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, actual.c_str());
    Failure failure{};
    if (!MakeDocument(failure))
        return HResultError(THIS_MODULE, failure.line, failure.hr);
    XMLParseErrorInfo info;
    xmlDocPtr doc = ParseFile(PosixPath(actual), kParseOptions, info);
    if (doc == nullptr)
    {
        if (xmlDocPtr empty = xmlNewDoc(X("1.0")))
            ReplaceDocument(empty);
        return XmlParseError(__LINE__, info, actual.c_str());
    }
    ReplaceDocument(doc);
    return SelectRoot(true);
}

// ---- style sheets

CStatus CXMLDocument::Transform()
{
    const std::wstring* known = nullptr;
    CStatus status = StyleSheetFolder(known);
    if (!status.IsOK())
        return status;
    const std::wstring& folder = *known;
    if (m_doc == nullptr)
        return CStatus();
    std::vector<std::wstring> sheets = SheetNames(folder);
    if (sheets.empty())
        return CStatus();
    for (xmlNodePtr top = m_doc->children; top != nullptr; top = top->next)
    {
        std::string topName = DomNameUtf8(top);
        if (IsCommentOrTextName(topName) || EqualsNoCase(topName, std::string_view("xml")))
            continue;
        std::wstring prefix = WideFromUtf8(topName);
        std::wstring found;
        for (xmlNodePtr child : ChildrenOf(top))
        {
            std::string childName = DomNameUtf8(child);
            if (IsCommentOrTextName(childName))
                continue;
            if (MatchName(sheets, prefix + L"." + WideFromUtf8(childName) + L".xsl", found))
                return ApplyStyleSheet(folder + L"/" + found);
        }
        if (MatchName(sheets, prefix + L".xsl", found))
            return ApplyStyleSheet(folder + L"/" + found);
    }
    return CStatus();
}

CStatus CXMLDocument::Transform(const wchar_t* name)
{
    return Transform(std::wstring(name ? name : L""));
}

CStatus CXMLDocument::Transform(const std::wstring& name)
{
    std::wstring folder;
    CStatus status = StyleSheetFolder(folder);
    if (!status.IsOK())
        return status;
    std::wstring sheet = name;
    size_t dot = sheet.rfind(L'.');
    if (dot != std::wstring::npos && EqualsNoCase(std::wstring_view(sheet).substr(dot), std::wstring_view(L".xsl")))
        sheet.erase(dot);
    std::wstring path = folder + L"/" + sheet + L".xsl";
    // Only a plain file name in the sheets' folder.
    if (sheet.empty() || sheet.find_first_of(std::wstring(L"\\/:\0", 4)) != std::wstring::npos)
        return OS_ERROR_OBJ(ERROR_FILE_NOT_FOUND, path.c_str());
    return ApplyStyleSheet(path);
}

CStatus CXMLDocument::ApplyStyleSheet(const std::wstring& path)
{
    std::wstring actual;
    if (!ResolveEntry(path, actual))
        return LAST_OS_ERROR_OBJ(path.c_str());
    if (IsSpecialFile(PosixPath(actual)))
        return OS_ERROR_OBJ(ERROR_ACCESS_DENIED, actual.c_str());
    XMLParseErrorInfo info;
    xmlDocPtr sheetDoc = ParseFile(PosixPath(actual), kSheetOptions, info);
    if (sheetDoc == nullptr)
        return XmlParseError(__LINE__, info, actual.c_str());
    // A sheet that fails names itself and what libxslt found wrong with it.
    std::string errors;
    SheetErrorScope collecting(errors);
    xsltStylesheetPtr sheet = xsltParseStylesheetDoc(sheetDoc);
    if (sheet == nullptr)
    {
        xmlFreeDoc(sheetDoc);
        return MESSAGE_ERROR(EVT_STYLE_SHEET_FAILED, actual.c_str(),
                             SheetErrorText(errors, L"it is not a style sheet").c_str());
    }
    if (sheet->errors != 0)
    {
        xsltFreeStylesheet(sheet);  // frees the sheet's document too
        return MESSAGE_ERROR(EVT_STYLE_SHEET_FAILED, actual.c_str(),
                             SheetErrorText(errors, L"it does not compile").c_str());
    }
    Failure failure{};
    if (!MakeDocument(failure))
    {
        xsltFreeStylesheet(sheet);
        return HResultError(THIS_MODULE, failure.line, failure.hr);
    }
    xsltTransformContextPtr context = xsltNewTransformContext(sheet, m_doc);
    if (context == nullptr)
    {
        xsltFreeStylesheet(sheet);
        return HRESULT_ERROR(E_OUTOFMEMORY);
    }
    // No file writes (exsl:document), no folders, no network.
    if (Libraries().prefs == nullptr || xsltSetCtxtSecurityPrefs(Libraries().prefs, context) != 0)
    {
        xsltFreeTransformContext(context);
        xsltFreeStylesheet(sheet);
        return HRESULT_ERROR(E_FAIL);
    }
    xsltSetTransformErrorFunc(context, nullptr, CollectSheetError);
    xmlDocPtr result = xsltApplyStylesheetUser(sheet, m_doc, nullptr, nullptr, nullptr, context);
    bool failed = result == nullptr || context->state != XSLT_STATE_OK;
    xsltFreeTransformContext(context);
    xmlChar* text = nullptr;
    int length = 0;
    if (!failed && xsltSaveResultToString(&text, &length, result, sheet) != 0)
        failed = true;
    if (result != nullptr)
        xmlFreeDoc(result);
    xsltFreeStylesheet(sheet);
    if (failed)
    {
        xmlFree(text);
        return MESSAGE_ERROR(EVT_STYLE_SHEET_FAILED, actual.c_str(),
                             SheetErrorText(errors, L"its transformation stopped").c_str());
    }
    // No encoding given: the declaration that xsl:output wrote decides.
    xmlDocPtr transformed = ParseBytes(text ? C(text) : "", text ? static_cast<size_t>(length) : 0, false,
                                       kParseOptions, info);
    xmlFree(text);
    if (transformed == nullptr)
        return XmlParseError(__LINE__, info, actual.c_str());
    ReplaceDocument(transformed);
    return CStatus();
}
