// Shared pieces of the partial-restore tests: scripted partner calls, configuration documents,
// requests with file objects, and a fixture that stops every engine at teardown.
#pragma once
#include <gtest/gtest.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "PartnerApi.h"
#include "Snipwell.h"
#include "WorkerEngine.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/TempDir.h"

namespace snipwelltest {

MovieReport Movie(const std::wstring& name, int32_t state, int32_t percent = 0, const std::wstring& status = L"");

// Polls a condition the engine's thread brings about, for at most the time (a bound, not a
// timed assertion).
bool Eventually(const std::function<bool()>& condition, DWORD milliseconds = 120000);

// The partner calls, scripted: Initialise fails a given number of times; each Post is one
// change of the transferring queue, read by the worker as one list.
class ScriptedPartner : public IPartnerApi
{
public:
    int32_t Initialise(const wchar_t* host) override;
    int32_t RegisterForNotification(int32_t mask, const wchar_t* eventName) override;
    int32_t MoviesChanged(int32_t* mask) override;
    int32_t GetFirstMovie(int32_t listType, int32_t volumeId, MovieReport& report) override;
    int32_t GetNextMovie(MovieReport& report) override;
    int32_t Uninitialise() override;
    int32_t ConnectionState(int32_t* connected) override;

    // The callback connection ends: ConnectionState says so until the next Initialise, and the
    // named event is set.
    void LoseConnection();
    // Queues one list and sets the named event, as the partner library does.
    void Post(std::vector<MovieReport> movies);
    // Waits until the worker has read count lists to their end.
    bool WaitForLists(int count, DWORD milliseconds = 120000);
    // Waits until Initialise was called count times.
    bool WaitForInitialise(int count, DWORD milliseconds = 120000);

    int InitialiseCalls();
    int UninitialiseCalls();
    std::vector<std::wstring> Hosts();
    std::vector<int32_t> ListTypes();

    // Set before the engine starts.
    int initialiseFailures = 0;   // this many Initialise calls fail (result 2)
    int32_t registerResult = 0;   // result of RegisterForNotification
    std::function<void()> onInitialise;  // runs inside Initialise (not under the script's lock)

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<MovieReport>> m_pending;
    std::vector<MovieReport> m_current;
    size_t m_next = 0;
    bool m_reading = false;
    int m_listsRead = 0;
    int m_initialiseCalls = 0;
    int m_uninitialiseCalls = 0;
    bool m_connectionLost = false;
    std::vector<std::wstring> m_hosts;
    std::vector<int32_t> m_listTypes;
};

// <Initialise> with the required keys and what the test adds (inner elements).
std::wstring ConfigurationText(const std::wstring& extra, bool withHost = true, bool withIndex = true,
                               bool withRestore = true, bool withRequest = true);

// A configuration document and its Initialise element.
class Configuration
{
public:
    explicit Configuration(const std::wstring& text);
    CXMLNode* Node() { return m_node; }
    bool Loaded() const { return m_node != nullptr; }

private:
    CXMLDocument m_document{"Initialise"};
    CXMLNode* m_node = nullptr;
};

// A request element (Restore or Archive) and its CXMLNode.
class RequestElement
{
public:
    explicit RequestElement(const std::wstring& text);
    CXMLNode* Node() { return m_node; }

private:
    CXMLDocument m_document{"Request"};
    CXMLNode* m_node = nullptr;
};

// Stops the engines and the web client at teardown; a scripted partner installed for the test.
class SnipwellFixture : public ::testing::Test
{
protected:
    SnipwellFixture();
    ~SnipwellFixture() override;

    // A transaction configured from the text (asserting success), the engine connected when the
    // scripted partner answers its first attempt.
    std::unique_ptr<CCorvaneTransaction> Configured(FakeRequest& request, const std::wstring& extra = L"");
    // A file object of the request with the archive path and local name.
    CFileObject& AddFile(FakeRequest& request, const std::wstring& archivePrefix, const std::wstring& localName);

    std::shared_ptr<ScriptedPartner> m_partner = std::make_shared<ScriptedPartner>();
    CWFSearchAPI m_search;
    // The engine keeps its record of gone names in the home: one of the test's own.
    TempDir m_programHome{"snipwell-home"};
    ScopedEnv m_programHomeEnv{"TAVFLOW_HOME", m_programHome.Path()};
};

// Waits for OperationComplete calls of a request (installs its hook).
class CompletionWaiter
{
public:
    explicit CompletionWaiter(FakeRequest& request);
    bool WaitFor(size_t count, DWORD milliseconds = 120000);
    // Results to return from OperationComplete, in order (then success).
    void FailNext(CStatus failure);
    // Each completed operation with the result it was completed with, in order.
    std::vector<std::pair<CTransaction::COperation*, CStatus>> Results();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_count = 0;
    std::vector<std::pair<CTransaction::COperation*, CStatus>> m_results;
    std::deque<CStatus> m_failures;
};

}  // namespace snipwelltest
