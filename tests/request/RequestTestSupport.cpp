/*
 * Builds the scaffolding the request tests share: a program folder with the scripted plug-in
 * libraries and their documents, an engine wired to a stub archive-number device and an add-in
 * table, a loopback client that cuts replies out of a socket stream, a parser that turns a reply
 * into a name-to-text map, and scripted stages and operations that record each step in one
 * process-wide timeline. StageScripts installs hooks on the ScriptedAddIn journal: Initialise
 * stores each instance's attributes, and the later hooks look them up by instance. ScriptedRequest
 * keeps the transactions of the operations it registers and releases its plug-ins in its
 * destructor.
 */
#include "tests/request/RequestTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// ---- the program folder -----------------------------------------------------------------------

TestHome& TestHome::Get()
{
    // Lives as long as the process (plug-ins loaded from it stay mapped); its folder goes at exit.
    static TestHome* home = [] {
        // Made with new and never deleted, so the linked libraries outlive every static
        // destructor; the static's initialiser runs once, even with threads.
        TestHome* made = new TestHome();
        // atexit takes a plain function pointer, so the path is kept in a static that a
        // capture-less lambda can reach.
        static const std::string folder = made->Path();
        std::atexit([] {
            // With an error_code, remove_all reports failure there instead of throwing during
            // exit.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return made;
    }();
    return *home;
}

TestHome::TestHome()
{
    // Links the three scripted libraries into the folder, makes Transformations for WriteSheet,
    // and points TAVFLOW_EVENT_LOG at events.log, which EventLog reads back.
    for (const char* library : {"ScriptedAddIn.so", "ScriptedServer.so", "FakeSearchProvider.so"})
        m_home.Link(library);
    std::filesystem::create_directories(m_home.Path() + "/Transformations");
    m_eventLog = std::make_unique<ScopedEnv>("TAVFLOW_EVENT_LOG", m_home.Path() + "/events.log");
}

std::string TestHome::WriteDocument(const std::string& fileName, const std::string& text) const
{
    return m_home.WriteDocument(fileName, text);
}

std::string TestHome::WriteSheet(const std::string& name, const std::string& text) const
{
    // The name gets the .xsl extension inside Transformations, so WriteSheet("x", ...) writes
    // Transformations/x.xsl.
    return m_home.WriteDocument("Transformations/" + name + ".xsl", text);
}

void TestHome::LinkAddInAs(const std::string& provider) const
{
    // Each provider name becomes a link to the one ScriptedAddIn library, so every stage loads the
    // same scripted code under its own name.
    std::string link = m_home.Path() + "/" + provider + ".so";
    std::error_code error;
    // The home lives for the whole process, so a provider named by an earlier test already has its
    // link; is_symlink with an error_code gives false for a missing path, and create_symlink
    // throws if linking fails.
    if (!std::filesystem::is_symlink(link, error))
        std::filesystem::create_symlink(TestBinFolder() + "ScriptedAddIn.so", link);
}

std::string TestHome::EventLog() const
{
    // Reads the whole log in binary; a log not yet written gives an empty string.
    std::ifstream in(m_home.Path() + "/events.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CopySheet(const std::string& select)
{
    // An XSLT 1.0 sheet that copies whatever select picks from the input; select is pasted into a
    // double-quoted attribute, so it must contain no double quote.
    return "<?xml version=\"1.0\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
           "<xsl:output method=\"xml\"/>"
           "<xsl:template match=\"/\"><xsl:copy-of select=\"" + select + "\"/></xsl:template>"
           "</xsl:stylesheet>\n";
}

std::string LiteralSheet(const std::string& document)
{
    // The sheet outputs document as a literal result, whatever the input.
    return "<?xml version=\"1.0\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
           "<xsl:output method=\"xml\"/>"
           "<xsl:template match=\"/\">" + document + "</xsl:template>"
           "</xsl:stylesheet>\n";
}

// ---- the engine -------------------------------------------------------------------------------

BOOL ArchiveNumberClient::DeviceIoControl(HANDLE, DWORD code, const void*, DWORD, void* out, DWORD outLength,
                                          DWORD* returned)
{
    // beforeAnswer sees every code, refused ones too, before any answer is made.
    if (beforeAnswer)
        beforeAnswer(code);
    // Only code 0x93000 with at least 1336 bytes of output is answered; everything else fails with
    // ERROR_INVALID_FUNCTION.
    if (code != 0x93000 || outLength < 1336)
    {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The whole buffer is zeroed and the number copied to byte 260, and 1336 is reported even when
    // the buffer is larger: with 2000 bytes, all 2000 are zeroed, bytes 260 to 263 hold the
    // number, and returned says 1336. memcpy avoids an unaligned DWORD write.
    std::memset(out, 0, outLength);
    DWORD number = archiveNumber.load();
    std::memcpy(static_cast<char*>(out) + 260, &number, sizeof number);
    if (returned)
        *returned = 1336;
    return TRUE;
}

TestEngine::TestEngine(const std::wstring& systemAttributes, CWFSearchAPI* search, CAddInProviderTable providers)
    : addIns(std::move(providers))
{
    TestHome::Get();
    // The engine gets a pointer to addIns and uses client, so both must stay alive until the
    // engine goes.
    engine = std::make_unique<CXMLRequestEngine>(0, search, &addIns, client);
    engine->SetAnyPort();
    engine->SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
    // Configuration is only applied when attributes are given. They are pasted raw into the System
    // element; the first failing step leaves its status in configured and skips the rest, and the
    // engine stays unconfigured.
    if (!systemAttributes.empty())
    {
        CXMLDocument document("Configuration");
        std::wstring text = L"<Configuration><System " + systemAttributes + L"/></Configuration>";
        configured = document.LoadXML(text.c_str());
        CXMLNode* system = nullptr;
        if (configured.IsOK())
            configured = document.EnumerateNode(0, system);
        if (configured.IsOK())
            configured = engine->Configure(*system);
    }
}

TestEngine::~TestEngine()
{
    // Reset explicitly, so the engine is gone before addIns and client, which it uses, are
    // destroyed.
    engine.reset();
}

WORD TestEngine::Start()
{
    CStatus status = engine->Start();
    // 0 when the engine fails to start; otherwise the port it listens on, chosen freely because of
    // SetAnyPort.
    return status.IsOK() ? engine->ListeningPort() : 0;
}

bool TestEngine::Idle()
{
    CRequestEngine::CCounts counts = engine->Counts();
    // Idle only when every submitted request has reached the completed list and no completion
    // waits in the queue.
    return counts.requests == counts.completedList && counts.queuedCompletions == 0;
}

// ---- loopback ---------------------------------------------------------------------------------

LoopbackClient::LoopbackClient(WORD port)
{
    m_socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
}

LoopbackClient::LoopbackClient(SOCKET connected) : m_socket(connected) {}

LoopbackClient::~LoopbackClient()
{
    Close();
}

void LoopbackClient::Close()
{
    // Resetting to INVALID_SOCKET makes Close safe to call twice, as the destructor does after an
    // explicit Close.
    if (m_socket != INVALID_SOCKET)
    {
        ShutdownSocket(m_socket, SD_BOTH);
        CloseSocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
}

bool LoopbackClient::Send(const std::string& text)
{
    // False on a closed client; SendAll reports success as 0.
    return m_socket != INVALID_SOCKET && SendAll(m_socket, text.data(), text.size()) == 0;
}

namespace
{
// Where the first document in the text ends (after its root's end), or npos while incomplete.
size_t DocumentEnd(const std::string& text)
{
    // Counts element depth: a start tag not ending in "/>" adds one and an end tag takes one away.
    // Comments, CDATA sections, and declarations starting "<?" or "<!" are skipped whole. The
    // first time depth is back at 0 after a tag, the position after that tag is returned:
    // "<a><b/></a>\r\n" gives 11, and a self-closed root "<r/>" gives 4. Any construct still open
    // returns npos.
    int depth = 0;
    bool rootSeen = false;
    size_t i = 0;
    while (i < text.size())
    {
        size_t open = text.find('<', i);
        if (open == std::string::npos)
            return std::string::npos;
        if (text.compare(open, 4, "<!--") == 0)
        {
            size_t end = text.find("-->", open + 4);
            if (end == std::string::npos)
                return std::string::npos;
            i = end + 3;
            continue;
        }
        if (text.compare(open, 9, "<![CDATA[") == 0)
        {
            size_t end = text.find("]]>", open + 9);
            if (end == std::string::npos)
                return std::string::npos;
            i = end + 3;
            continue;
        }
        size_t close = text.find('>', open);
        if (close == std::string::npos)
            return std::string::npos;
        char kind = open + 1 < text.size() ? text[open + 1] : 0;
        if (kind == '?' || kind == '!')
        {
            i = close + 1;
            continue;
        }
        if (kind == '/')
            --depth;
        else if (text[close - 1] != '/')
            ++depth;
        rootSeen = true;
        i = close + 1;
        if (rootSeen && depth == 0)
            return i;
    }
    return std::string::npos;
}
}  // namespace

// Needs at least two line-end characters after the document, in any mix of CR and LF: with
// "\n\r\n" after it, all three are consumed; a single "\n" leaves the reply in the buffer until
// more arrives.
bool LoopbackClient::TakeReply(std::string& reply)
{
    // A reply's text may end in a line break of its own before the CR LF that ends the reply.
    size_t end = DocumentEnd(m_buffer);
    if (end == std::string::npos)
        return false;
    size_t next = end;
    while (next < m_buffer.size() && (m_buffer[next] == '\r' || m_buffer[next] == '\n'))
        ++next;
    if (next - end < 2)
        return false;
    reply = m_buffer.substr(0, end);
    m_buffer.erase(0, next);
    return true;
}

bool LoopbackClient::ReadReply(std::string& reply, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A reply ends in CR LF: the buffer is looked at again only once a line end has come, not
    // for every piece of a reply of megabytes.
    bool lineEnd = true;
    // lineEnd starts true, so a reply already buffered by an earlier read is taken before anything
    // is received.
    while (!lineEnd || !TakeReply(reply))
    {
        if (m_socket == INVALID_SOCKET || std::chrono::steady_clock::now() > deadline)
            return false;
        // WaitReadable waits at most 100 ms, so the deadline and the socket are checked again at
        // least that often.
        if (WaitReadable(m_socket, 100) != 1)
            continue;
        char chunk[65536];
        int n = ReceiveSome(m_socket, chunk, sizeof chunk);
        // The peer closed or failed: one last try at what is buffered decides the result.
        if (n <= 0)
            return TakeReply(reply);
        m_buffer.append(chunk, (size_t)n);
        lineEnd = std::memchr(chunk, '\n', (size_t)n) != nullptr;
    }
    return true;
}

bool LoopbackClient::NothingPending()
{
    // Drains what is already readable without waiting, since the wait time is 0.
    while (m_socket != INVALID_SOCKET && WaitReadable(m_socket, 0) == 1)
    {
        char chunk[4096];
        int n = ReceiveSome(m_socket, chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_buffer.append(chunk, (size_t)n);
    }
    // Line ends left behind by the last reply read are no reply.
    m_buffer.erase(0, m_buffer.find_first_not_of("\r\n"));
    return m_buffer.empty();
}

bool LoopbackClient::ClosedByPeer(int seconds)
{
    // True once a read returns 0 or less; data that arrives first is kept in the buffer for later
    // replies; false at the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (WaitReadable(m_socket, 100) != 1)
            continue;
        char chunk[4096];
        int n = ReceiveSome(m_socket, chunk, sizeof chunk);
        if (n <= 0)
            return true;
        m_buffer.append(chunk, (size_t)n);
    }
    return false;
}

ConnectedPair::ConnectedPair(CXMLRequestEngine& engine, const Factory& make)
{
    // The listener takes port 0, so the system picks a free one. With a backlog of 1, the connect
    // completes before the accept, and the listener is closed as soon as its one connection is
    // taken.
    SOCKET listener = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0), 1);
    SOCKADDR_IN4 local{};
    int length = sizeof local;
    GetSocketLocalAddress(listener, &local, &length);
    SOCKET clientSocket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, SocketAddressPort(local)));
    SOCKADDR_IN4 peer{};
    int peerLength = sizeof peer;
    SOCKET accepted = AcceptTcp(listener, &peer, &peerLength);
    CloseSocket(listener);
    // A given factory makes the server side; otherwise a plain CXMLRequestConnection serves the
    // accepted socket.
    server = make ? make(engine, accepted, peer, peerLength)
                  : std::make_shared<CXMLRequestConnection>(&engine, accepted, peer, peerLength);
    client = std::make_unique<LoopbackClient>(clientSocket);
}

// ---- replies ----------------------------------------------------------------------------------

Reply::Reply(const std::string& reply) : text(reply)
{
    // Text that does not parse leaves root and children empty and returns before ok is set.
    CXMLDocument document("Response");
    CStatus status = document.LoadXML(WideFromUtf8(reply).c_str(), false);
    if (!status.IsOK())
        return;
    root = document.RootName();
    DWORD count = 0;
    status = document.CountNodes(count);
    // Nodes whose names start with '#' are skipped. A failed lookup, by contrast, leaves status
    // failed, which ends the loop and makes ok false; a failed GetText just leaves the value
    // empty.
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name, value;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        if (!status.IsOK() || name.empty() || name[0] == L'#')
            continue;
        node->GetText(value).Ignored();
        children.emplace(Narrow(name), value);
    }
    ok = status.IsOK();
}

std::wstring Reply::Text(const std::string& name) const
{
    auto it = children.find(name);
    return it == children.end() ? std::wstring() : it->second;
}

DWORD Reply::Event() const
{
    std::wstring text = Text("Event");
    // Decimal text; an empty Event gives 0, and non-numeric text makes std::stoul throw.
    return text.empty() ? 0 : (DWORD)std::stoul(Narrow(text));
}

// ---- scripted stages and operations -----------------------------------------------------------

void Timeline::Add(const std::string& entry)
{
    // Entries come from the engine's threads and the hooks, so every access takes the lock;
    // Entries returns a copy, and Count matches whole entries exactly.
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(entry);
}

std::vector<std::string> Timeline::Entries()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
}

size_t Timeline::Count(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return (size_t)std::count(m_entries.begin(), m_entries.end(), entry);
}

void Timeline::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

Timeline& TheTimeline()
{
    // One timeline for the whole process; each fixture clears it in SetUp.
    static Timeline timeline;
    return timeline;
}

CStatus ScriptedFailure()
{
    // Every scripted failure is this one status, so a case can expect one event whichever stage or
    // operation failed.
    return CErrorNumber::OsError("Scripted", 1, 13);
}

TestOperation::TestOperation(CTransaction* transaction, const std::string& name, const OperationScript& script)
    : COperation(transaction, Archive, WideFromUtf8(name).c_str(), WideFromUtf8(name).c_str(), nullptr, L"local"),
      m_label(name),
      m_script(script)
{
}

CStatus TestOperation::Start()
{
    TheTimeline().Add("Start " + m_label);
    // Start itself always succeeds. With completeOnStart the scripted result arrives through
    // CompletionCallback before Start returns; without it the operation stays running until
    // stopped or cancelled.
    if (m_script.completeOnStart)
        CompletionCallback(this, m_script.result).Ignored();
    return CStatus();
}

CStatus TestOperation::Suspend()
{
    return CStatus();
}

CStatus TestOperation::Resume()
{
    return CStatus();
}

CStatus TestOperation::Stop()
{
    TheTimeline().Add("Stop " + m_label);
    return CStatus();
}

CStatus TestOperation::Complete()
{
    return CStatus();
}

CStatus TestOperation::PrepareToCommit()
{
    // Prepare, Commit and Rollback are recorded before their scripted result is returned, so a
    // failing step still shows in the timeline.
    TheTimeline().Add("Prepare " + m_label);
    return m_script.prepareResult;
}

CStatus TestOperation::Commit()
{
    TheTimeline().Add("Commit " + m_label);
    return m_script.commitResult;
}

CStatus TestOperation::Rollback()
{
    TheTimeline().Add("Rollback " + m_label);
    return m_script.rollbackResult;
}

ScriptedRequest::ScriptedRequest(CRequestEngine* engine, std::shared_ptr<CXMLRequestConnection> connection)
    : CXMLRequest(engine, std::move(connection))
{
}

ScriptedRequest::~ScriptedRequest()
{
    // The engine lets go of the operations before their transactions go.
    ReleasePlugins();
}

CStatus ScriptedRequest::AddOperations(const std::string& label, int count, const OperationScript& script,
                                       bool listedLast)
{
    TestTransaction* transaction = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_transactions.push_back(std::make_unique<TestTransaction>(this));
        transaction = m_transactions.back().get();
    }
    CStatus status;
    // Operations are numbered from 1: label "X" with count 2 makes X.1 and X.2. Each is listed
    // before AddOperation is asked, and the loop stops at the first refusal, whose status is
    // returned.
    for (int i = 1; status.IsOK() && i <= count; ++i)
    {
        auto* operation = new TestOperation(transaction, label + "." + std::to_string(i), script);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_operations.push_back(operation);
        }
        status = AddOperation(listedLast, operation);
    }
    return status;
}

std::vector<TestOperation*> ScriptedRequest::Operations()
{
    // Returns a copy, so callers can iterate while hooks keep adding.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_operations;
}

CStatus ScriptedRequest::OwnWork(bool* done)
{
    // With no operations, the own work reports ownDone at once; otherwise it is never done here,
    // and its operations carry the job on.
    TheTimeline().Add("Execute");
    if (ownOperations == 0)
    {
        *done = ownDone;
        return CStatus();
    }
    *done = false;
    return AddOperations("own", ownOperations, ownScript);
}

void StageScripts::Provider(const std::string& name, const std::string& initialiseAttributes)
{
    // Writes name.xml holding one Initialise element: Provider("Waiter", "Name=\"W\"") gives
    // <Waiter><Initialise Name="W"/></Waiter>.
    TestHome::Get().LinkAddInAs(name);
    TestHome::Get().WriteDocument(name + ".xml",
                                  "<" + name + "><Initialise " + initialiseAttributes + "/></" + name + ">");
}

StageScripts::Stage StageScripts::Of(int instance)
{
    // operator[] makes a default Stage, with an empty name, for an instance that was never
    // initialised.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stages[instance];
}

void StageScripts::Install()
{
    // The hooks capture this, so the StageScripts must outlive the engine, which each fixture
    // resets first in TearDown; the hook table is filled under the journal's lock.
    PluginJournal* journal = PluginJournalOf("ScriptedAddIn.so");
    journal->Reset();
    std::lock_guard<std::mutex> guard(journal->lock);
    journal->hooks["Initialise"] = [this](PluginHookArgs& args) {
        auto read = [&](const char* name) {
            std::wstring value;
            if (args.node && args.node->ParameterExists(name))
                args.node->GetParameter(name, value).Ignored();
            return Narrow(value);
        };
        Stage stage;
        stage.name = read("Name");
        std::string number = read("Sequence");
        // Missing Sequence or Ops reads as 0; Done is true unless it is exactly "false"; a
        // non-numeric number makes std::stoi throw.
        stage.sequence = number.empty() ? 0 : std::stoi(number);
        std::string ops = read("Ops");
        stage.ops = ops.empty() ? 0 : std::stoi(ops);
        stage.done = read("Done") != "false";
        stage.fail = read("Fail");
        std::lock_guard<std::mutex> lock(m_lock);
        m_stages[args.instance] = stage;
    };
    // A provider gives one stage: its first instance answers the number, the next one 0.
    journal->hooks["GetSequence"] = [this](PluginHookArgs& args) {
        *args.sequence = *args.sequence == 0 ? Of(args.instance).sequence : 0;
    };
    journal->hooks["PreProcess"] = [this](PluginHookArgs& args) {
        Stage stage = Of(args.instance);
        TheTimeline().Add("PreProcess " + stage.name);
        *args.done = stage.ops > 0 ? false : stage.done;
        if (stage.ops > 0)
        {
            auto* request = dynamic_cast<ScriptedRequest*>(args.request);
            CStatus added = request ? request->AddOperations(stage.name, stage.ops) : ScriptedFailure();
            if (!added.IsOK())
                *args.status = added;
        }
        // A failing stage may have registered operations first.
        if (stage.fail == "PreProcess")
            *args.status = ScriptedFailure();
    };
    journal->hooks["Cleanup"] = [this](PluginHookArgs& args) {
        Stage stage = Of(args.instance);
        TheTimeline().Add("Cleanup " + stage.name);
        // A stage with Fail="Cleanup" still records its Cleanup before it reports failure.
        if (stage.fail == "Cleanup")
            *args.status = ScriptedFailure();
    };
    // This is the Stage element a status query shows, named after the running stage.
    journal->hooks["SetProgress"] = [this](PluginHookArgs& args) {
        *args.status = args.document->CreateNode("Stage").SetText(WideFromUtf8(Of(args.instance).name));
    };
    journal->hooks["Terminate"] = [this](PluginHookArgs& args) {
        TheTimeline().Add("Terminate " + Of(args.instance).name);
    };
}
