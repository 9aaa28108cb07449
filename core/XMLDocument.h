// XML documents and nodes: requests, replies, Fault documents, configuration and plug-in
// settings are all read and written through these two classes (over libxml2 and libxslt).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "core/Status.h"

// libxml2's own types, kept out of this header so users need no libxml2 headers.
struct _xmlDoc;
struct _xmlNode;

// A DOM node handed to callbacks: an element, a text or comment node, or an attribute
// (an xmlAttr, whose leading fields match xmlNode). It stays valid while its document
// holds it, that is until the owning CXMLDocument is emptied or destroyed.
typedef struct _xmlNode* XMLDomNode;

// Callback of CXMLNode::IterateOverChildNodes: the node's DOM name and the node.
typedef std::function<CStatus(const std::wstring& name, XMLDomNode node)> XMLChildCallback;
// Members of a parameter group, by DOM name; equal names keep the order they were added in.
typedef std::multimap<std::wstring, XMLDomNode> XMLMemberMap;
// Callback of CXMLNode::GetMultiValueParameter: the group element and its members.
typedef std::function<CStatus(XMLDomNode group, const XMLMemberMap& members)> XMLGroupCallback;

class CXMLDocument;

// What a document from outside may hold (see CXMLDocument::RefuseDocumentType): far more than
// any request needs, and little enough that parsing stays linear and its tree bounded.
constexpr size_t XML_MAX_ATTRIBUTES_PER_ELEMENT = 256;
constexpr size_t XML_MAX_MARKUP_NODES = 1u << 20;  // with the attributes, comments, instructions, CDATA
// The bytes of an element or attribute name, or of an instruction's target, in UTF-8.
constexpr size_t XML_MAX_NAME_BYTES = 50000;
// Elements around any one element (libxml2's own bound without XML_PARSE_HUGE).
constexpr size_t XML_MAX_ENCLOSING_ELEMENTS = 256;
// What resolving namespaces costs the parser and the tree: for every element, and every prefixed
// attribute, while any namespace is declared, the declarations in scope and the enclosing elements.
constexpr size_t XML_MAX_NAMESPACE_STEPS = 1u << 25;

struct XMLMarkupCount
{
    size_t nodes = 0;       // elements, comments, processing instructions, CDATA sections
    size_t attributes = 0;  // namespace declarations included
    size_t namespaceSteps = 0;
};

// Counts the markup of a document in one pass, as the parser will read it (utf8: the bytes are
// UTF-8 whatever they declare). False, with the XMLParse error the document is refused with, for
// an element of more than XML_MAX_ATTRIBUTES_PER_ELEMENT attributes, more than
// XML_MAX_MARKUP_NODES nodes and attributes together, a name of more than XML_MAX_NAME_BYTES, an
// element within more than XML_MAX_ENCLOSING_ELEMENTS others, names whose namespaces take more
// than XML_MAX_NAMESPACE_STEPS to resolve, a comment holding "--" (which libxml2 reports once for
// every one, with a copy of the comment), or an encoding in which the count could miss markup
// (EBCDIC, or a declared one that is neither an 8-bit encoding keeping ASCII's markup characters
// nor the UTF-16 or UCS-4 its bytes show).
TAVFLOW_API bool ScanOutsideMarkup(const void* bytes, size_t count, bool utf8, XMLMarkupCount& counted,
                                   XMLParseErrorInfo& refused);

// The text without the white space the document model trims at both ends (XML white space, the
// Unicode spaces and the line and paragraph separators); every trimmed value in the system is cut
// this way.
TAVFLOW_API std::wstring TrimWhiteSpace(std::wstring_view text);

// A stop for the document work of one thread (a request port's receive thread at the service's
// stop). While a scope is open, a parse on that thread reads no further once the flag is set, and
// the walks over a node's children (IterateOverChildNodes, GetMultiValueParameter,
// EnumerateNode) end before their next child; each then fails with StopFailure (code 995). So a
// request of any size being read into jobs ends within moments of the stop. Scopes nest; the
// flag must outlive the scope.
class TAVFLOW_API CXMLStopScope
{
public:
    explicit CXMLStopScope(const std::atomic<bool>& stop);
    ~CXMLStopScope();
    CXMLStopScope(const CXMLStopScope&) = delete;
    CXMLStopScope& operator=(const CXMLStopScope&) = delete;

    // The calling thread's open scope has been stopped.
    static bool Stopped();
    // What the stopped parse or walk returns.
    static CStatus StopFailure();

private:
    const std::atomic<bool>* const m_previous;
};

class TAVFLOW_API CXMLNode
{
public:
    CXMLNode(const CXMLNode&) = delete;
    CXMLNode& operator=(const CXMLNode&) = delete;

    // A new last child element; a failed node (carrying the failure) when this node failed,
    // the name is not a valid XML name, or the DOM refuses.
    CXMLNode& CreateNode(const char* name);
    // The earliest child made or found under that name, else the first node the name selects
    // as a path relative to this node (event 0xC00003E9 with the name when there is none).
    CStatus GetNode(const char* name, CXMLNode*& node);

    // The DOM name: tag, attribute name, "#text", "#comment", "#cdata-section".
    CStatus GetName(std::wstring& name) const;
    // The text of the node and all its descendants, trimmed of white space at both ends.
    CStatus GetText(std::wstring& text) const;

    // Replaces the node's text children by one text node appended last; the text is taken
    // unchanged ("&x;" stays literal text) except that characters XML 1.0 cannot carry (C0
    // controls but TAB, LF and CR; U+FFFE, U+FFFF, surrogates) become U+FFFD, as in SetAttribute.
    CStatus SetText(const char* text);
    CStatus SetText(const wchar_t* text);
    CStatus SetText(const std::string& text);
    CStatus SetText(const std::wstring& text);
    CStatus SetText(bool value);  // "true" / "false"
    CStatus SetText(int value);   // decimal
    CStatus SetText(long value);
    CStatus SetText(long long value);
    CStatus SetText(unsigned int value);
    CStatus SetText(unsigned long value);
    CStatus SetText(unsigned long long value);
    CStatus SetText(double value);  // shortest text that reads back the same value, '.' decimal point

    // Sets (or replaces) an attribute. A signed value is written as hexadecimal "0x%8.8X",
    // an unsigned one as decimal.
    CStatus SetAttribute(const char* name, LONG value);
    CStatus SetAttribute(const char* name, ULONG value);
    CStatus SetAttribute(const char* name, const char* value);
    CStatus SetAttribute(const char* name, const wchar_t* value);
    CStatus SetAttribute(const char* name, const std::string& value);
    CStatus SetAttribute(const char* name, const std::wstring& value);
    // 64-bit and other values would be cut silently: convert them explicitly.
    CStatus SetAttribute(const char* name, long value) = delete;
    CStatus SetAttribute(const char* name, unsigned long value) = delete;
    CStatus SetAttribute(const char* name, long long value) = delete;
    CStatus SetAttribute(const char* name, unsigned long long value) = delete;
    CStatus SetAttribute(const char* name, bool value) = delete;
    CStatus SetAttribute(const char* name, double value) = delete;

    // Calls back for every child node but comments and texts, then for every attribute.
    // The first failing callback ends the walk with its status.
    CStatus IterateOverChildNodes(const XMLChildCallback& callback) const;
    static CStatus IterateOverChildNodes(XMLDomNode node, const XMLChildCallback& callback);

    // Named parameters: an attribute of that name, else the text of the child element.
    bool ParameterExists(const char* name) const;
    CStatus GetParameter(const char* name, bool& value);
    CStatus GetParameter(const char* name, int& value);
    CStatus GetParameter(const char* name, unsigned short& value);
    CStatus GetParameter(const char* name, unsigned int& value);
    CStatus GetParameter(const char* name, long& value);           // 32-bit range
    CStatus GetParameter(const char* name, unsigned long& value);  // 32-bit range
    CStatus GetParameter(const char* name, std::wstring& value);
    // Calls back once for each child element named like the group.
    CStatus GetMultiValueParameter(const char* group, const XMLGroupCallback& callback);

    // The deferred result: S_OK for a good node, the failure of a failed node.
    HRESULT Result() const { return m_result; }
    bool IsFailed() const { return FAILED(m_result); }
    XMLDomNode DomNode() const { return m_node; }
    CXMLDocument* Owner() const { return m_owner; }

    // Helpers for DOM nodes handed to callbacks.
    static std::wstring DomName(XMLDomNode node);
    // The DOM's type name: "element", "attribute", "text", "cdatasection", "comment", ...
    static std::wstring DomTypeName(XMLDomNode node);
    // The text of the node and its descendants (an attribute's value); trimmed on request.
    // What entity references add is capped (4 MiB, 40 levels): past it the text is empty, and the
    // checked forms fail with the document's result SC_E_MAXENTITYEXPANSION.
    static std::wstring DomText(XMLDomNode node, bool trim = false);
    static bool DomText(XMLDomNode node, bool trim, std::wstring& text);
    static HRESULT TextResult(XMLDomNode node, bool trim, std::wstring& text);
    static CStatus CheckedText(XMLDomNode node, bool trim, std::wstring& text);
    static bool IsElement(XMLDomNode node);
    static bool IsAttribute(XMLDomNode node);

private:
    friend class CXMLDocument;
    CXMLNode(CXMLDocument* owner, XMLDomNode node, HRESULT result);
    ~CXMLNode();

    CStatus SetTextUtf8(const std::string& text);
    CStatus SetAttributeUtf8(const char* name, const std::string& value);
    CStatus RemoveTextChildren();
    CStatus RawParameter(const char* name, std::wstring& value);

    CXMLDocument* m_owner;
    std::multimap<std::string, CXMLNode*> m_children;  // owned
    HRESULT m_result;
    XMLDomNode m_node;
};

class TAVFLOW_API CXMLDocument
{
public:
    // rootName: a narrow (UTF-8) name, or a string id below 0x10000 of the core library's
    // string table. With list set, "List" is appended.
    explicit CXMLDocument(const char* rootName, bool list = false);
    virtual ~CXMLDocument();
    CXMLDocument(const CXMLDocument&) = delete;
    CXMLDocument& operator=(const CXMLDocument&) = delete;

    // Wide text is parsed as UTF-8 whatever its declaration says; bytes are decoded by their
    // byte-order mark or declaration (UTF-8 otherwise). Transform applies the named style sheet,
    // or the automatic choice when the name is empty. With checkRoot the root element must be
    // named after the root name; without it the loaded root's name becomes the root name.
    CStatus LoadXML(const wchar_t* text, bool checkRoot = true, bool transform = false,
                    const wchar_t* styleSheet = nullptr);
    CStatus LoadXML(const void* bytes, size_t count, bool checkRoot = true, bool transform = false,
                    const wchar_t* styleSheet = nullptr);
    // Loads a text that this system serialised itself, as a status query's copy of a job's reply:
    // the parser's limits on the length of one text and of its lookahead (about 10 MB), which
    // guard against hostile documents, don't apply. The root's name becomes the root name.
    CStatus LoadOwnXML(const std::wstring& text);
    CStatus LoadOwnXML(const std::string& utf8);
    CStatus LoadXML(const std::wstring& text, bool checkRoot = true, bool transform = false,
                    const wchar_t* styleSheet = nullptr)
    {
        return LoadXML(text.c_str(), checkRoot, transform, styleSheet);
    }

    // Documents from outside (clients, peers) need no DTD: with this set, LoadXML refuses any
    // document type declaration with the XMLParse fault, so no entity a client declares is ever
    // expanded. Their markup is counted first (ScanOutsideMarkup): past its limits, or in an
    // encoding the count can't follow, the document is refused before it is parsed.
    void RefuseDocumentType(bool refuse = true) { m_refuseDocumentType = refuse; }

    // The serialised document (UTF-8 declaration, the engine comment, the root). Made at the
    // first call and kept until Empty, so later changes don't show. No memory for it: throws
    // std::bad_alloc (as both forms do), other failures give a Fault text.
    operator const wchar_t*();
    // The same text as UTF-8, made now and not kept: a reply that is sent as it is made needs
    // no wide copy of its megabytes.
    std::string Utf8Text();

    // A new last child element of the root element.
    CXMLNode& CreateNode(const char* name);
    CStatus SetAttribute(const char* name, const wchar_t* value);
    CStatus SetAttribute(const char* name, const std::wstring& value) { return SetAttribute(name, value.c_str()); }
    // A missing attribute fails with S_FALSE carried in a CErrorHRESULT.
    CStatus GetAttribute(const char* name, std::wstring& value);

    // The root element's child nodes of every kind (white space and comments included).
    CStatus CountNodes(DWORD& count);
    CStatus EnumerateNode(DWORD index, CXMLNode*& node);

    // Back to the constructed state: content, nodes and the text cache go; the root name stays.
    void Empty();

    // Copies the element children of the other document's root (or of the node) under the root.
    CStatus Insert(const CXMLDocument& other);
    CStatus Insert(const CXMLNode* node);
    // Copies top-level values: text-only elements update a node this document already made.
    CStatus Append(const CXMLDocument& other);
    // What Append gives, for a document Append would copy unchanged, without the copy: the other
    // document's top-level values are written in place when this document is serialised, so it
    // must stay unchanged until then. They are no nodes of this one (neither found, enumerated
    // nor updated by a later Append); nodes made later follow them. Made for a reply that is
    // built once. False, with nothing done, when Append would change the shape: then Append.
    bool AppendInPlace(const CXMLDocument& other);

    // Values written as text, for replies of many rows that then need no nodes: the caller
    // appends top-level values to the returned buffer in the form this document serialises them
    // (UTF-8; element names checked with IsPlainName, texts through AppendEscapedText), each an
    // element without attributes that holds elements only, each of those holding one text
    // (which may be empty). They follow the values made before; a member that reads or adds
    // nodes (or serialises this document on its own) parses them into nodes first, so they are
    // seen through RootElement only after such a call. Null when the document can't be made.
    std::string* ValuesText();
    // Whether CreateNode makes an element of exactly this name.
    static bool IsPlainName(const std::string& name);
    // Appends a UTF-8 text as the document writes a text node that SetText made from it
    // (characters XML can't carry replaced, markup characters escaped); what SetText(wide)
    // stores is Utf8FromWide of the wide text up to its first NUL.
    static void AppendEscapedText(std::string& out, std::string_view utf8);

    // Stored documents in the program folder: "<Root>.xml", list documents "<Name>s.xml".
    bool FileExists();
    CStatus LoadFile();

    // Style sheets from "Transformations" in the program folder: the automatic choice
    // ("<Root>.<Child>.xsl", then "<Root>.xsl") or a named sheet.
    CStatus Transform();
    CStatus Transform(const wchar_t* name);
    CStatus Transform(const std::wstring& name);

    const std::wstring& RootName() const { return m_rootName; }
    bool IsList() const { return m_list; }
    // The root element, null until made, loaded or selected.
    XMLDomNode RootElement() const { return m_root; }
    // The root element of the document as the last load parsed it, before a style sheet
    // rewrote it; null when that parse failed. Valid until Empty.
    XMLDomNode LoadedRoot() const;

private:
    friend class CXMLNode;
    struct Failure
    {
        HRESULT hr;
        DWORD line;
    };

    bool MakeDocument(Failure& failure);
    // The serialised document as UTF-8 (see the text operator); false with why it could not be made.
    bool SerialiseUtf8(std::string& text, Failure& failure);
    static std::wstring FailureText(const Failure& failure);
    bool MakeFreshContent(Failure& failure);
    CStatus Load(const char* data, size_t size, bool wide, bool checkRoot, bool transform, const wchar_t* styleSheet,
                 int extraOptions = 0);
    CStatus SelectRoot(bool checkRoot);
    CStatus StoredPath(std::wstring& path);
    CStatus ApplyStyleSheet(const std::wstring& path);
    CXMLNode& AddNode(const std::string& name, XMLDomNode node, HRESULT result);
    void ReplaceDocument(_xmlDoc* doc);
    void SetRoot(XMLDomNode root);
    const std::vector<XMLDomNode>& ChildList();
    // Bookkeeping of DOM nodes that nodes of this document refer to, so a removed one is
    // kept until Empty instead of freed under a CXMLNode.
    void Hold(XMLDomNode node);
    void Remove(XMLDomNode node);
    void ChildrenChanged(XMLDomNode parent);
    static CStatus CopyUnder(XMLDomNode source, CXMLDocument* document, CXMLNode* node);
    // Parses the values written as text into nodes under the root (see ValuesText).
    HRESULT MaterialiseValues();
    // Copies the element children of the node under the root.
    CStatus InsertChildrenOf(XMLDomNode parent);

    std::wstring m_text;
    std::wstring m_rootName;
    bool m_list;
    std::multimap<std::string, CXMLNode*> m_created;  // owned
    std::map<DWORD, CXMLNode*> m_enumerated;
    _xmlDoc* m_doc = nullptr;
    XMLDomNode m_root = nullptr;
    // Documents replaced by a reload or a transform, kept so no node made from them dangles.
    std::vector<_xmlDoc*> m_retired;
    // Non-element DOM nodes that nodes refer to, and removed ones kept until Empty.
    std::set<XMLDomNode> m_held;
    std::vector<XMLDomNode> m_removed;
    // The root's children, listed once per load so enumeration is not quadratic.
    std::vector<XMLDomNode> m_childList;
    XMLDomNode m_childListRoot = nullptr;
    bool m_childListValid = false;
    bool m_refuseDocumentType = false;
    // The document the last load parsed (it or a style sheet's result is m_doc; a replaced one
    // is kept in m_retired).
    _xmlDoc* m_loaded = nullptr;
    // AppendInPlace: the element standing for the other document's values, and that document.
    XMLDomNode m_inPlaceMark = nullptr;
    const CXMLDocument* m_inPlace = nullptr;
    // Values written as text, not parsed yet (see ValuesText).
    std::string m_valuesText;
};

// The trace text of a document a client sent, with every secret masked (platform/Secrets.h):
// parsed as a request is (no document type declaration), it is written from what the parser
// decoded, so no way of writing a URL (references, CDATA, comments, an encoding) hides its
// password; comments and processing instructions are left out. A document the parser refuses is
// scanned once instead (MaskUnparsedXml), or, where that scan can't be sure, traced as its size
// and the parser's error without its bytes. At most limit characters; linear in the document.
TAVFLOW_API std::wstring MaskedDocumentTrace(const void* bytes, size_t count, size_t limit);
// The same for a document parsed already (its root as parsed, CXMLDocument::LoadedRoot), so it is
// not parsed a second time; without one (the parse failed, for parseError) the bytes are scanned.
TAVFLOW_API std::wstring MaskedDocumentTrace(XMLDomNode parsedRoot, const void* bytes, size_t count, size_t limit,
                                             const std::wstring& parseError);
