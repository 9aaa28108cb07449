/*
 * Test fixtures for the execution tests. ExecEngine builds a CXMLRequestEngine on loopback with
 * any port and wires it to its own archive-service and add-in members, which are declared before
 * the engine and so outlive it. Parse, Submit and Run turn XML into requests and then poll the
 * engine's counters. FakeSearch and RealCatalogue load search providers from the test bin folder.
 * ElementsOf and ObjectsOf flatten reply text into plain structs for assertions.
 */
#include "tests/execution/ExecTestSupport.h"

#include <cstring>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/support/PluginDoubles.h"

ExecEngine::ExecEngine(const std::wstring& systemAttributes, CWFSearchAPI* search)
{
    TestHome::Get();
    engine = std::make_unique<CXMLRequestEngine>(0, search, &addIns, service);
    engine->SetAnyPort();
    engine->SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
    if (!systemAttributes.empty())
    {
        CXMLDocument document("Configuration");
        // The attributes are spliced in verbatim, so L"A=\"1\"" gives <Configuration><System
        // A=\"1\"/></Configuration>. Each later step runs only while the earlier ones succeeded,
        // so configured holds the first failure.
        configured = document.LoadXML(L"<Configuration><System " + systemAttributes + L"/></Configuration>");
        CXMLNode* system = nullptr;
        if (configured.IsOK())
            configured = document.EnumerateNode(0, system);
        if (configured.IsOK())
            configured = engine->Configure(*system);
    }
    EXPECT_TRUE(configured.IsOK()) << Describe(configured);
}

ExecEngine::~ExecEngine()
{
    // Releases the engine in the body, before the service and addIns members it was given are
    // destroyed.
    engine.reset();
}

std::shared_ptr<CXMLRequest> ExecEngine::Parse(const std::string& xml)
{
    auto request = std::make_shared<CXMLRequest>(engine.get(), nullptr);
    CStatus status = request->LoadRequest(xml.data(), xml.size());
    EXPECT_TRUE(status.IsOK()) << Describe(status) << " parsing " << xml;
    return request;
}

std::shared_ptr<CXMLRequest> ExecEngine::Submit(const std::string& xml)
{
    auto request = Parse(xml);
    // Snapshot taken before submission, so the wait below can detect a rise caused by this job
    // alone.
    const size_t waiting = engine->Counts().prioritised;
    CResponse submission;
    CStatus status = engine->SubmitRequest(request, submission);
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    // Its own work has run once the job waits in the priority order or has ended.
    EXPECT_TRUE(WaitFor([&] { return engine->Counts().prioritised > waiting || request->HasEnded(); }));
    return request;
}

std::shared_ptr<CXMLRequest> ExecEngine::Run(const std::string& xml)
{
    auto request = Parse(xml);
    CResponse submission;
    CStatus status = engine->SubmitRequest(request, submission);
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    // The engine counts as idle only when every counted request is on the completed list and no
    // completions are still queued. A timeout is only reported by the expectation, and the request
    // is returned anyway.
    EXPECT_TRUE(WaitFor([&] {
        CRequestEngine::CCounts counts = engine->Counts();
        return counts.requests == counts.completedList && counts.queuedCompletions == 0;
    }));
    return request;
}

FakeSearch::FakeSearch()
{
    journal = SearchJournalOf("FakeSearchProvider.so");
    // The journal is cleared both before and after LoadDLL, so calls made while loading never show
    // up in a test's journal.
    journal->Reset();
    CStatus status = api.LoadDLL(WideFromUtf8(TestBinFolder() + "FakeSearchProvider.so"), nullptr);
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    journal->Reset();
}

RealCatalogue::RealCatalogue(const std::string& dataDirectory)
{
    CXMLDocument document("Configuration");
    loaded = document.LoadXML(L"<Configuration><SearchProvider><DataDirectory>" + WideFromUtf8(dataDirectory) +
                              L"</DataDirectory></SearchProvider></Configuration>");
    CXMLNode* node = nullptr;
    if (loaded.IsOK())
        loaded = document.EnumerateNode(0, node);
    if (loaded.IsOK())
        loaded = api.LoadDLL(WideFromUtf8(TestBinFolder() + "TavFlowSeek.so"), node);
    if (loaded.IsOK())
        api.Run(api.Instance(), loaded);
    EXPECT_TRUE(loaded.IsOK()) << Describe(loaded);
    // The provider has no Terminate: its instance lives as long as the process, reachable.
    static std::vector<void*>* kept = new std::vector<void*>;
    kept->push_back(api.Instance());
}

CStatus RealCatalogue::Add(const std::wstring& type, const std::wstring& folder, const std::wstring& name)
{
    CStatus status;
    // Empty fourth argument and default properties; the caller sees only the resulting status.
    api.AddObject(api.Instance(), type.c_str(), folder.c_str(), name.c_str(), L"", nullptr, SEARCH_PROPERTIES(),
                  status);
    return status;
}

bool RealCatalogue::Exists(const std::wstring& folder, const std::wstring& name)
{
    CStatus status;
    bool exists = api.ObjectExists(api.Instance(), folder.c_str(), name.c_str(), status);
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    return exists;
}

std::wstring ReplyElement::Child(const std::string& child) const
{
    // Linear scan in document order: with duplicate child names the first one wins, and a missing
    // child gives an empty string, the same as an empty one.
    for (const auto& entry : children)
        if (entry.first == child)
            return entry.second;
    return std::wstring();
}

std::vector<ReplyElement> ElementsOf(const std::string& reply)
{
    std::vector<ReplyElement> elements;
    CXMLDocument document("Response");
    CStatus status = document.LoadXML(WideFromUtf8(reply).c_str(), false);
    EXPECT_TRUE(status.IsOK()) << reply;
    DWORD count = 0;
    if (status.IsOK())
        status = document.CountNodes(count);
    // A failure ends the whole scan: the continue below still reaches the loop test, which checks
    // status.
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        // Names beginning with '#' (text, comment and similar nodes) are skipped, so only element
        // nodes are kept.
        if (!status.IsOK() || name.empty() || name[0] == L'#')
            continue;
        ReplyElement element;
        element.name = Utf8FromWide(name);
        // A failure to read text is ignored and leaves text empty.
        node->GetText(element.text).Ignored();
        node->IterateOverChildNodes([&](const std::wstring& child, XMLDomNode dom) {
            if (CXMLNode::IsElement(dom))
                element.children.emplace_back(Utf8FromWide(child), CXMLNode::DomText(dom, true));
            return CStatus();
        }).Ignored();
        elements.push_back(std::move(element));
    }
    return elements;
}

std::vector<ReplyObject> ObjectsOf(const std::string& reply)
{
    std::vector<ReplyObject> objects;
    CXMLDocument document("Response");
    CStatus status = document.LoadXML(WideFromUtf8(reply).c_str(), false);
    EXPECT_TRUE(status.IsOK()) << reply;
    DWORD count = 0;
    if (status.IsOK())
        status = document.CountNodes(count);
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        // Only top-level elements named exactly Object are kept; every other node is skipped
        // without error.
        if (!status.IsOK() || name != L"Object")
            continue;
        ReplyObject object;
        node->IterateOverChildNodes([&](const std::wstring& child, XMLDomNode dom) {
            if (!CXMLNode::IsElement(dom))
                return CStatus();
            std::wstring text = CXMLNode::DomText(dom, true);
            if (child == L"Type")
                object.type = text;
            else if (child == L"Name")
                object.name = text;
            else if (child == L"Status")
                object.status = text;
            else if (child == L"File")
                object.files.push_back(text);
            else if (child == L"Volume")
            {
                std::pair<std::wstring, std::wstring> volume;
                // Missing Name or Status parts leave that half empty; a repeated part overwrites
                // the earlier value.
                CXMLNode::IterateOverChildNodes(dom, [&](const std::wstring& part, XMLDomNode value) {
                    if (part == L"Name")
                        volume.first = CXMLNode::DomText(value, true);
                    else if (part == L"Status")
                        volume.second = CXMLNode::DomText(value, true);
                    return CStatus();
                }).Ignored();
                object.volumes.push_back(volume);
            }
            return CStatus();
        }).Ignored();
        objects.push_back(std::move(object));
    }
    return objects;
}

std::vector<std::wstring> NamesOf(const std::vector<ReplyObject>& objects)
{
    std::vector<std::wstring> names;
    // Keeps the order of objects, repeats included.
    for (const ReplyObject& object : objects)
        names.push_back(object.name);
    return names;
}

std::string Refresh(CXMLRequest& request)
{
    // RefreshResponse rebuilds the job's reply, and its wide text is narrowed for comparison with
    // std::string literals.
    return Narrow(request.RefreshResponse().GetText());
}
