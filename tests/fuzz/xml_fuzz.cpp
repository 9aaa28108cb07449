// Fuzz target of the XML document model: whatever loads must serialise into text that loads
// again and serialises the same; copies of it must serialise into loadable text too.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
