// The masked trace text of a received document, written from the parser's tree.
#include <libxml/tree.h>
#include "core/XMLDocument.h"
#include "platform/Format.h"
#include "platform/Secrets.h"
#include "platform/Strings.h"

namespace
{
// Turns a received document into masked trace text. When the parser produced a tree, Walk visits
// it in document order without recursion and feeds each element's start tag, namespace
// declarations, attributes, text and end tag to a CMaskedXmlWriter bounded by the limit, with
// QualifiedName adding each prefix. Without a tree, the raw bytes go to MaskUnparsedXml. If that
// also fails, a masked one-line summary of the size and the parse error is returned.
std::wstring Wide(const xmlChar* text)
{
    return text ? WideFromUtf8(reinterpret_cast<const char*>(text)) : std::wstring();
}

std::wstring QualifiedName(const xmlChar* name, xmlNsPtr ns)
{
    std::wstring qualified = Wide(name);
    if (ns && ns->prefix)
        qualified = Wide(ns->prefix) + L":" + qualified;
    return qualified;
}

void StartElement(xmlNodePtr element, CMaskedXmlWriter& writer)
{
    writer.StartElement(QualifiedName(element->name, element->ns));
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next)
        writer.Attribute(ns->prefix ? L"xmlns:" + Wide(ns->prefix) : std::wstring(L"xmlns"), Wide(ns->href));
    for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next)
    {
        // xmlNodeGetContent allocates the value's text, so it is freed once Wide has made its own
        // wide string from it.
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
        writer.Attribute(QualifiedName(attribute->name, attribute->ns), Wide(value));
        xmlFree(value);
    }
}

// Feeds the element and everything below it in document order, without recursion.
void Walk(xmlNodePtr root, CMaskedXmlWriter& writer)
{
    xmlNodePtr node = root;
    while (node)
    {
        if (node->type == XML_ELEMENT_NODE)
        {
            StartElement(node, writer);
            if (node->children)
            {
                // Descending leaves this element's end tag unwritten; the climb below writes it
                // when it returns through the parent link.
                node = node->children;
                continue;
            }
            writer.EndElement(QualifiedName(node->name, node->ns));
        }
        else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
            writer.Text(Wide(node->content));
        // Comments and processing instructions carry nothing the request reads.
        for (;;)
        {
            // Root is checked before its next sibling so the walk never leaves the subtree; a root
            // with no children ends right after its own end tag.
            if (node == root)
                return;
            if (node->next)
            {
                node = node->next;
                break;
            }
            // Reaching the parent means all of its children are done, so its end tag is written
            // here before trying its next sibling.
            node = node->parent;
            writer.EndElement(QualifiedName(node->name, node->ns));
        }
    }
}
}  // namespace

std::wstring MaskedDocumentTrace(XMLDomNode parsedRoot, const void* bytes, size_t count, size_t limit,
                                 const std::wstring& parseError)
{
    if (parsedRoot)
    {
        CMaskedXmlWriter writer(limit);
        Walk(reinterpret_cast<xmlNodePtr>(parsedRoot), writer);
        return writer.Finish();
    }
    std::wstring traced;
    // A null pointer is taken as zero bytes, so the view never reads through it.
    const std::string_view text(static_cast<const char*>(bytes), bytes ? count : 0);
    if (MaskUnparsedXml(text, limit, traced))
        return traced;
    // The parser's message names elements and entities, never values; masked all the same.
    return MaskSecrets(FormatW(L"(a document of %Iu bytes, not traced: %s)", text.size(),
                               parseError.empty() ? L"no root element" : parseError.c_str()));
}

std::wstring MaskedDocumentTrace(const void* bytes, size_t count, size_t limit)
{
    CXMLDocument document("Request");
    document.RefuseDocumentType();
    CStatus status = document.LoadXML(bytes, count, false, false);
    // The tree is traced only when LoadXML succeeds; otherwise its error message feeds the
    // fallback summary.
    return MaskedDocumentTrace(status.IsOK() ? document.RootElement() : nullptr, bytes, count, limit,
                               status.IsOK() ? std::wstring() : status.ErrorMessage());
}
