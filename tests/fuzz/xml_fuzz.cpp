// Fuzz target of the XML document model: whatever loads must serialise into text that loads
// again and serialises the same; copies of it must serialise into loadable text too; and any
// wide text given to the setters must serialise into a loadable document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "core/XMLDocument.h"

namespace {

[[noreturn]] void Fail()
{
    std::abort();
}

std::wstring Serialised(CXMLDocument& doc)
{
    return std::wstring(static_cast<const wchar_t*>(doc));
}

void Walk(CXMLDocument& doc)
{
    DWORD count = 0;
    if (!doc.CountNodes(count).IsOK())
        Fail();
    for (DWORD i = 0; i < count && i < 64; ++i)
    {
        CXMLNode* node = nullptr;
        if (!doc.EnumerateNode(i, node).IsOK() || node == nullptr)
            Fail();
        std::wstring text;
        node->GetName(text).Ignored();
        node->GetText(text).Ignored();
        node->IterateOverChildNodes([](const std::wstring&, XMLDomNode n) {
                CXMLNode::DomText(n, true);
                return CStatus();
            }).Ignored();
        bool flag = false;
        node->GetParameter("a", flag).Ignored();
        node->GetParameter("a", text).Ignored();
    }
}

// The input as arbitrary wide characters (4 bytes each, any value), as a file name or a
// decoded peer string could hold them.
std::wstring WideText(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i + 4 <= size && text.size() < 4096; i += 4)
    {
        uint32_t value = uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                         uint32_t(data[i + 3]) << 24;
        text += static_cast<wchar_t>(value % 0x110000);
    }
    // Short inputs still reach the setters byte by byte.
    for (size_t i = size - size % 4; i < size; ++i)
        text += static_cast<wchar_t>(data[i]);
    return text;
}

void SettersKeepTheDocumentReadable(const uint8_t* data, size_t size)
{
    const std::wstring text = WideText(data, size);
    CXMLDocument doc("Reply");
    CXMLNode& node = doc.CreateNode("Name");
    node.SetText(text).Ignored();
    node.SetAttribute("value", text).Ignored();
    doc.SetAttribute("root", text).Ignored();
    doc.CreateNode("Narrow").SetText(std::string(reinterpret_cast<const char*>(data), size)).Ignored();
    CXMLDocument again("Reply");
    if (!again.LoadXML(Serialised(doc)).IsOK())
        Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SettersKeepTheDocumentReadable(data, size);

    CXMLDocument doc("Fuzz");
    if (!doc.LoadXML(data, size, false).IsOK())
        return 0;
    std::wstring first = Serialised(doc);

    CXMLDocument again("Fuzz");
    if (!again.LoadXML(first.c_str(), false).IsOK())
        Fail();
    if (Serialised(again) != first)
        Fail();
    Walk(again);

    // Copies made through the node operations must stay well-formed.
    CXMLDocument reply("Reply");
    reply.Insert(again).Ignored();
    reply.Append(again).Ignored();
    reply.CreateNode("Text").SetText(first).Ignored();
    CXMLDocument copy("Reply");
    if (!copy.LoadXML(Serialised(reply)).IsOK())
        Fail();
    return 0;
}
