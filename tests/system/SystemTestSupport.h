// Shared by the tests of job lists, status queries, cancels, system status, shutdown and the
// file-group and volume-set listings: a reply read back as a tree, an engine whose archive
// service is the fake (answering from the simulated volumes unless a code is scripted), a
// conversation on one loopback connection, and scripted archive jobs.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "tests/request/RequestTestSupport.h"
#include "tests/support/FakeArchiveService.h"

// An element of a reply: its name, its own text (trimmed, without its children's) and its child
// elements in document order.
struct XmlElement
{
    std::string name;
    std::string text;
    std::vector<XmlElement> children;

    const XmlElement* Child(const std::string& childName) const;
    std::vector<const XmlElement*> Children(const std::string& childName) const;
    // The text of the first child of that name; "<missing>" when there is none.
    std::string ChildText(const std::string& childName) const;
    std::vector<std::string> ChildNames() const;
    // (name, own text) of every child.
    std::vector<std::pair<std::string, std::string>> ChildTexts() const;
};

// Parses a reply; false when it is no well-formed document.
bool ParseXml(const std::string& text, XmlElement& root);

// An XML request engine with the fake archive service, configured by System attributes and
// listening on loopback (a port the system chooses).
class SystemEngine
{
public:
    explicit SystemEngine(const std::wstring& systemAttributes = L"");
    ~SystemEngine();
    CXMLRequestEngine& operator*() { return *engine; }
    CXMLRequestEngine* operator->() { return engine.get(); }
    WORD Port() const { return port; }

    CFakeArchiveService service;
    CAddInProviderTable addIns;
    std::unique_ptr<CXMLRequestEngine> engine;
    CStatus configured;
    WORD port = 0;
};

// One connection to the request port: documents in, replies out.
class Conversation
{
public:
    explicit Conversation(WORD port) : m_client(port) {}
    bool Send(const std::string& document) { return m_client.Send(document); }
    // The next reply, as text and as a tree; false when none came.
    bool Read(std::string& text, XmlElement& reply, int seconds = 60);
    // Send, then Read.
    bool Ask(const std::string& document, XmlElement& reply, std::string* text = nullptr);
    LoopbackClient& Client() { return m_client; }

private:
    LoopbackClient m_client;
};

// An Archive job whose own work registers scripted operations (none: done at once), submitted
// straight to the engine.
std::shared_ptr<ScriptedRequest> SubmitArchiveJob(CXMLRequestEngine& engine, int operations,
                                                  const OperationScript& script = {},
                                                  const std::string& externalID = "");

// The documents of the requests under test.
std::string StatusRequest(const std::string& kind, const std::wstring& jobID, const std::string& externalID = "");
