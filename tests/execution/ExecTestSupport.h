// Shared by the execution tests: an engine on a simulated archive (its archive-service codes
// answered by the volume simulation), requests parsed from documents, search providers, and a
// reader of the Object elements and rows of a reply.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>
#include "core/SearchDLL.h"
#include "service/XMLRequest.h"
#include "service/XMLRequestEngine.h"
#include "tests/request/RequestTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"

// An engine (not listening) whose archive is drive E: of the harness; System attributes as in a
// Configuration document. The harness must live longer than the engine.
class ExecEngine
{
public:
    explicit ExecEngine(const std::wstring& systemAttributes = L"", CWFSearchAPI* search = nullptr);
    ~ExecEngine();
    CXMLRequestEngine* get() { return engine.get(); }
    CXMLRequestEngine* operator->() { return engine.get(); }

    // A request parsed from the document (the parse must succeed).
    std::shared_ptr<CXMLRequest> Parse(const std::string& xml);
    // Parses and submits a job, then waits until a worker has run its own work.
    std::shared_ptr<CXMLRequest> Submit(const std::string& xml);
    // Submits and waits until the job is released (finished).
    std::shared_ptr<CXMLRequest> Run(const std::string& xml);

    CFakeArchiveService service;
    CAddInProviderTable addIns;
    std::unique_ptr<CXMLRequestEngine> engine;
    CStatus configured;
};

// The fake search provider of the bin folder, loaded and with an empty journal.
struct FakeSearch
{
    FakeSearch();
    CWFSearchAPI api;
    SearchJournal* journal;
};

// The real catalogue (TavFlowSeek) in a folder of its own.
struct RealCatalogue
{
    explicit RealCatalogue(const std::string& dataDirectory);
    CWFSearchAPI api;
    CStatus loaded;
    // AddObject as the crawler and the archive commit call it.
    CStatus Add(const std::wstring& type, const std::wstring& folder, const std::wstring& name);
    // ObjectExists of (folder, name).
    bool Exists(const std::wstring& folder, const std::wstring& name);
};

// One element of a reply's content: its name, text and child elements (name, text) in order.
struct ReplyElement
{
    std::string name;
    std::wstring text;
    std::vector<std::pair<std::string, std::wstring>> children;
    std::wstring Child(const std::string& child) const;
};
// The top-level elements of a reply text, in order.
std::vector<ReplyElement> ElementsOf(const std::string& reply);

// An Object element of a reply.
struct ReplyObject
{
    std::wstring type;
    std::wstring name;
    std::wstring status;
    std::vector<std::wstring> files;
    std::vector<std::pair<std::wstring, std::wstring>> volumes;  // (Name, Status)
};
std::vector<ReplyObject> ObjectsOf(const std::string& reply);
std::vector<std::wstring> NamesOf(const std::vector<ReplyObject>& objects);

// The current reply of a job as a status query refreshes it.
std::string Refresh(CXMLRequest& request);
