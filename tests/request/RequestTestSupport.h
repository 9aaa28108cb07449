// Shared by the request, grammar and reply tests: one program folder per test program, an engine
// on loopback, a loopback client that reads whole replies, a reply reader, status helpers, and a
// request whose own work and whose add-in stages register scripted operations.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/Transaction.h"
#include "core/XMLDocument.h"
#include "platform/Sockets.h"
#include "platform/Strings.h"
#include "service/XMLRequest.h"
#include "service/XMLRequestEngine.h"
#include "tests/support/PluginDoubles.h"
#include "tests/support/PluginHome.h"
#include "tests/support/TempDir.h"

// ---- waiting and statuses ---------------------------------------------------------------------

// Waits for a condition other threads bring about; false when it never comes (a bound for a
// broken build, not a speed goal).
template <typename Condition>
bool WaitFor(Condition condition, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string Narrow(const std::wstring& text)
{
    return Utf8FromWide(text);
}
inline DWORD EventOf(const CStatus& status)
{
    return status.IsOK() ? 0 : status.ErrorEvent();
}
inline std::wstring ParamOf(const CStatus& status, unsigned i)
{
    return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
}
inline std::string Describe(const CStatus& status)
{
    if (status.IsOK())
        return "success";
    return Narrow(status.ErrorMessage()) + " [" + status.ErrorModule() + "]";
}

// ---- the program folder -----------------------------------------------------------------------

// One program folder for the whole test program: the style-sheet folder is fixed by its first
// use for the life of the process. Every test process makes its own (ctest runs each test in a
// process of its own). The plug-in doubles are linked in and events go to a file here.
class TestHome
{
public:
    static TestHome& Get();

    const std::string& Path() const { return m_home.Path(); }
    std::string WriteDocument(const std::string& fileName, const std::string& text) const;
    // Transformations/<name>.xsl
    std::string WriteSheet(const std::string& name, const std::string& text) const;
    // The scripted add-in under another name (a provider of its own, one library all the same).
    void LinkAddInAs(const std::string& provider) const;
    std::string EventLog() const;

private:
    TestHome();
    PluginHome m_home;
    std::unique_ptr<ScopedEnv> m_eventLog;
};

// An XSL sheet that copies what `select` picks (a Request element) as the new document.
std::string CopySheet(const std::string& select);
// An XSL sheet whose output is the given text (an XML document).
std::string LiteralSheet(const std::string& document);

// ---- the engine -------------------------------------------------------------------------------

// Answers the archive information (0x93000) with an archive number, as the archive service does.
class ArchiveNumberClient : public CArchiveServiceClient
{
public:
    BOOL DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned) override;
    std::atomic<DWORD> archiveNumber{0x00C0FFEE};
    // Called with every control code before it is answered (set before the engine starts): a test
    // may hold a request there.
    std::function<void(DWORD code)> beforeAnswer;
};

// An XML request engine on loopback (a port the system chooses), configured by System attributes.
class TestEngine
{
public:
    explicit TestEngine(const std::wstring& systemAttributes = L"", CWFSearchAPI* search = nullptr,
                        CAddInProviderTable addIns = {});
    ~TestEngine();
    CXMLRequestEngine& operator*() { return *engine; }
    CXMLRequestEngine* operator->() { return engine.get(); }
    // Starts listening; the port it listens on.
    WORD Start();
    // Every request the engine took has been released (nothing queued, running or finishing).
    bool Idle();

    ArchiveNumberClient client;
    CAddInProviderTable addIns;
    std::unique_ptr<CXMLRequestEngine> engine;
    CStatus configured;
};

// ---- loopback ---------------------------------------------------------------------------------

// A client of the request port that reads whole replies (a document followed by CR LF).
class LoopbackClient
{
public:
    explicit LoopbackClient(WORD port);
    // Takes a connected socket over.
    explicit LoopbackClient(SOCKET connected);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return m_socket != INVALID_SOCKET; }
    bool Send(const std::string& text);
    // The next reply without its CR LF; false when the peer closed first or nothing came.
    bool ReadReply(std::string& reply, int seconds = 60);
    // No byte of a further reply has arrived.
    bool NothingPending();
    // The server closed the connection (after any replies already read).
    bool ClosedByPeer(int seconds = 60);
    void Close();

private:
    bool TakeReply(std::string& reply);
    SOCKET m_socket = INVALID_SOCKET;
    std::string m_buffer;
};

// A server connection of the engine's kind on one end of a loopback pair, driven by the test
// (OnMessage called directly), and the client at the other end.
struct ConnectedPair
{
    // Makes the server connection for the accepted socket (a test's own kind of connection).
    typedef std::function<std::shared_ptr<CXMLRequestConnection>(CXMLRequestEngine& engine, SOCKET socket,
                                                                 const SOCKADDR_IN4& peer, int peerLength)>
        Factory;
    explicit ConnectedPair(CXMLRequestEngine& engine, const Factory& make = nullptr);
    std::shared_ptr<CXMLRequestConnection> server;
    std::unique_ptr<LoopbackClient> client;
    void Message(const std::string& text) { server->OnMessage(text.data(), text.size()); }
};

// ---- replies ----------------------------------------------------------------------------------

// A reply read back: its root and its top-level elements.
struct Reply
{
    explicit Reply(const std::string& text);
    bool ok = false;
    std::wstring root;
    std::multimap<std::string, std::wstring> children;  // top-level element -> text
    std::string text;

    bool Has(const std::string& name) const { return children.count(name) != 0; }
    std::wstring Text(const std::string& name) const;
    DWORD Event() const;  // the Event element as a number, 0 when missing
};

// ---- scripted stages and operations -----------------------------------------------------------

// One timeline of what the stages, the request's own work and the operations did.
class Timeline
{
public:
    void Add(const std::string& entry);
    std::vector<std::string> Entries();
    size_t Count(const std::string& entry);
    void Clear();

private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
};
Timeline& TheTimeline();

// What an operation does when the scheduler starts it.
struct OperationScript
{
    bool completeOnStart = true;   // false: it runs until cancelled or stopped
    CStatus result;                // the transfer's result
    CStatus prepareResult;
    CStatus commitResult;
    CStatus rollbackResult;
};

class TestTransaction : public CTransaction
{
public:
    using CTransaction::CTransaction;
    void ProgressCallback(COperation*, DWORD, DWORD) override {}
};

class TestOperation : public CTransaction::COperation
{
public:
    TestOperation(CTransaction* transaction, const std::string& name, const OperationScript& script);
    CStatus Start() override;
    CStatus Suspend() override;
    CStatus Resume() override;
    CStatus Stop() override;
    CStatus Complete() override;
    CStatus PrepareToCommit() override;
    CStatus Commit() override;
    CStatus Rollback() override;

private:
    std::string m_label;
    OperationScript m_script;
};

// A request whose own work (Archive, Move, Restore) registers scripted operations; stages and
// tests register theirs through AddOperations. It owns the transactions, as a plug-in would.
class ScriptedRequest : public CXMLRequest
{
public:
    ScriptedRequest(CRequestEngine* engine, std::shared_ptr<CXMLRequestConnection> connection = nullptr);
    ~ScriptedRequest() override;

    // A new transaction with `count` operations named "<label>.<i>", each registered; the step
    // that registers them seals the transaction when it returns.
    CStatus AddOperations(const std::string& label, int count, const OperationScript& script = {},
                          bool listedLast = false);
    std::vector<TestOperation*> Operations();

    // The own work: this many operations (none: done at once with ownDone).
    int ownOperations = 1;
    bool ownDone = true;
    OperationScript ownScript;

    CStatus ExecuteArchive(bool* done) override { return OwnWork(done); }
    CStatus ExecuteMove(bool* done) override { return OwnWork(done); }
    CStatus ExecuteRestore(bool* done) override { return OwnWork(done); }

    // Runs on the thread of the job's last progress when it finds a status query writing, before
    // it starts to wait for it. Set before that thread starts.
    std::function<void()> lastProgressWaits;

protected:
    void LastProgressWaits() override
    {
        if (lastProgressWaits)
            lastProgressWaits();
    }

private:
    CStatus OwnWork(bool* done);
    std::mutex m_lock;
    std::vector<std::unique_ptr<TestTransaction>> m_transactions;
    std::vector<TestOperation*> m_operations;
};

// Scripted add-in stages: each provider is the scripted add-in under its own name, configured by
// its Initialise element (Name, Sequence, Ops, Done, Fail). Every stage's PreProcess registers
// Ops operations on the ScriptedRequest (or reports Done), Fail names the entry that fails.
class StageScripts
{
public:
    // Installs the hooks on the scripted add-in's journal (cleared first).
    void Install();
    // Writes the provider's document and links its library.
    static void Provider(const std::string& name, const std::string& initialiseAttributes);

    struct Stage
    {
        std::string name;
        int sequence = 0;
        int ops = 0;
        bool done = true;
        std::string fail;
    };

private:
    Stage Of(int instance);
    std::mutex m_lock;
    std::map<int, Stage> m_stages;
};

// The failure the scripted stages and operations report (event 0xC0000BB8, code 13).
CStatus ScriptedFailure();
