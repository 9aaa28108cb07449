/*
 * Provides the scripted partner, the configuration documents, the fixture and the completion
 * waiter that the partial-restore tests are built on. A test calls Post to queue a list and set
 * the named event. The engine then sees the transferring mask in MoviesChanged, takes the oldest
 * list with GetFirstMovie and reads it to its end with GetNextMovie, which counts the list and
 * wakes WaitForLists. All of the partner's script state sits behind one mutex, with a condition
 * variable that both waits use. The fixture installs the partner in the process-wide engine and
 * shortens its delays, and its destructor runs the stop hooks before it puts the engine's defaults
 * back.
 */
#include "SnipwellTestSupport.h"
#include <chrono>
#include <cwchar>
#include <thread>
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

namespace snipwelltest {

MovieReport Movie(const std::wstring& name, int32_t state, int32_t percent, const std::wstring& status)
{
    MovieReport report;
    // wcsncpy pads shorter names with nulls and copies at most 255 characters.
    std::wcsncpy(report.name, name.c_str(), 255);
    std::wcsncpy(report.status, status.c_str(), 100);
    report.state = state;
    report.percent = percent;
    std::wcsncpy(report.type, L"EDL", 31);
    return report;
}

// Checks the condition before it looks at the deadline, so even a wait of 0 ms checks once, and it
// polls every 5 ms after that.
bool Eventually(const std::function<bool()>& condition, DWORD milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int32_t ScriptedPartner::Initialise(const wchar_t* host)
{
    // Runs before the lock is taken, so the callback may call this partner's other locked methods
    // without blocking.
    if (onInitialise)
        onInitialise();
    std::lock_guard<std::mutex> guard(m_lock);
    m_hosts.push_back(host ? host : L"");
    m_initialiseCalls++;
    m_connectionLost = false;
    m_changed.notify_all();
    // The count is taken under the lock, so with initialiseFailures = 2 the first two calls return
    // 2 and the third returns 0.
    return m_initialiseCalls <= initialiseFailures ? 2 : 0;
}

int32_t ScriptedPartner::RegisterForNotification(int32_t, const wchar_t*)
{
    // Ignores the mask and the event name and only returns the scripted result.
    return registerResult;
}

int32_t ScriptedPartner::MoviesChanged(int32_t* mask)
{
    std::lock_guard<std::mutex> guard(m_lock);
    *mask = m_pending.empty() ? 0 : TRANSFERRING_QUEUE_MASK;
    return 0;
}

// Records every list type that is asked for, including the ones it then refuses with 8.
int32_t ScriptedPartner::GetFirstMovie(int32_t listType, int32_t volumeId, MovieReport& report)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_listTypes.push_back(listType);
        // Only the transferring queue on volume 0 is served, and only while at least one posted
        // list waits.
        if (listType != TRANSFERRING_QUEUE_MASK || volumeId != 0 || m_pending.empty())
            return 8;
        m_current = m_pending.front();
        m_pending.pop_front();
        m_next = 0;
        m_reading = true;
    }
    // The lock is released first because GetNextMovie takes the same non-recursive mutex. A posted
    // empty list ends at once: it is counted as read and the call returns 8.
    return GetNextMovie(report);
}

int32_t ScriptedPartner::GetNextMovie(MovieReport& report)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns 8 when there is no list to read, which covers a list that has already ended, so each
    // list is counted only once.
    if (!m_reading)
        return 8;
    // The engine zeroes the report before each list.
    if (m_next >= m_current.size())
    {
        // Ending the read here, under the lock, is what lets WaitForLists see the list as read.
        m_reading = false;
        m_listsRead++;
        m_changed.notify_all();
        return 8;
    }
    report = m_current[m_next++];
    return 0;
}

int32_t ScriptedPartner::ConnectionState(int32_t* connected)
{
    std::lock_guard<std::mutex> guard(m_lock);
    *connected = m_connectionLost ? 0 : 1;
    return 0;
}

// ConnectionState reports 0 from now on, until Initialise clears the flag.
void ScriptedPartner::LoseConnection()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connectionLost = true;
    }
    // As the library does when its callback connection ends.
    OpenNamedEvent(PARTNER_EVENT_NAME, true, false)->Set();
}

int32_t ScriptedPartner::Uninitialise()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_uninitialiseCalls++;
    return 0;
}

void ScriptedPartner::Post(std::vector<MovieReport> movies)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The list is queued before the event is set, so a worker woken by the event finds it
        // pending.
        m_pending.push_back(std::move(movies));
    }
    OpenNamedEvent(PARTNER_EVENT_NAME, true, false)->Set();
}

bool ScriptedPartner::WaitForLists(int count, DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // m_listsRead only grows, so count is the total number of lists read since the partner was
    // created, not the number read since this call.
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return m_listsRead >= count; });
}

bool ScriptedPartner::WaitForInitialise(int count, DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [&] { return m_initialiseCalls >= count; });
}

int ScriptedPartner::InitialiseCalls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_initialiseCalls;
}

int ScriptedPartner::UninitialiseCalls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_uninitialiseCalls;
}

std::vector<std::wstring> ScriptedPartner::Hosts()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hosts;
}

std::vector<int32_t> ScriptedPartner::ListTypes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_listTypes;
}

// The extra elements follow the required keys inside Initialise; for example
// ConfigurationText(L"<X/>", false) leaves out HostName and ends
// "...<RequestPath>M:/Requests</RequestPath><X/></Initialise>".
std::wstring ConfigurationText(const std::wstring& extra, bool withHost, bool withIndex, bool withRestore,
                               bool withRequest)
{
    std::wstring text = L"<Initialise>";
    if (withHost)
        text += L"<HostName>127.0.0.1</HostName>";
    if (withIndex)
        text += L"<IndexPath>M:\\Index</IndexPath>";
    if (withRestore)
        text += L"<RestorePath>Restore\\</RestorePath>";
    if (withRequest)
        text += L"<RequestPath>M:/Requests</RequestPath>";
    return text + extra + L"</Initialise>";
}

Configuration::Configuration(const std::wstring& text)
{
    // The element as the service hands it: a child of the provider's document root.
    CXMLDocument* document = &m_document;
    // m_node stays null if the load fails or the root has no child, and Loaded reports that.
    if (document->LoadXML((L"<Snipwell>" + text + L"</Snipwell>").c_str(), false).IsOK())
    {
        CXMLNode* node = nullptr;
        if (document->EnumerateNode(0, node).IsOK())
            m_node = node;
    }
}

RequestElement::RequestElement(const std::wstring& text)
{
    // The text is wrapped in a Request root, and its first child becomes the node.
    if (m_document.LoadXML((L"<Request>" + text + L"</Request>").c_str(), false).IsOK())
    {
        CXMLNode* node = nullptr;
        if (m_document.EnumerateNode(0, node).IsOK())
            m_node = node;
    }
}

SnipwellFixture::SnipwellFixture()
{
    // The engine is a singleton, so every test in the process shares this setting until the
    // destructor clears it.
    CWorkerEngineImpl::Instance().SetPartnerApi(m_partner);
    CWorkerEngineImpl::Instance().SetRetryDelays(20, 80);
}

SnipwellFixture::~SnipwellFixture()
{
    // The stop hooks run before any reset, so the engines stop while this test's partner is still
    // installed; then the defaults come back for the next test.
    RunStopHooks();
    CWorkerEngineImpl::Instance().SetPartnerApi(nullptr);
    CWorkerEngineImpl::Instance().SetRetryDelays(1000, 60000);
    CWorkerEngineImpl::Instance().SetCancelledLimits(CWorkerEngineImpl::CANCELLED_KEEP_MS,
                                                     CWorkerEngineImpl::MAX_CANCELLED);
    CWorkerEngineImpl::Instance().SetCheckIntervals(CWorkerEngineImpl::CLIP_SCAN_MS,
                                                    CWorkerEngineImpl::CONNECTION_CHECK_MS);
    CWorkerEngineImpl::Instance().SetCallLimit(CWorkerEngineImpl::PARTNER_CALL_LIMIT_MS);
}

std::unique_ptr<CCorvaneTransaction> SnipwellFixture::Configured(FakeRequest& request, const std::wstring& extra)
{
    // EXPECT rather than ASSERT: a failed configuration is reported, and the transaction is still
    // returned.
    Configuration configuration(ConfigurationText(extra));
    EXPECT_TRUE(configuration.Loaded());
    auto transaction = std::make_unique<CCorvaneTransaction>(&request);
    CStatus status = transaction->Configure(configuration.Node());
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    // A scripted partner that answers its first attempt: connected before the stages run, as on a
    // service that has been up a while (a stage meanwhile would wait in the engine).
    if (status.IsOK() && m_partner->initialiseFailures == 0 && m_partner->registerResult == 0)
    {
        // Skipped when the partner is scripted to fail, because those tests drive the retries
        // themselves.
        EXPECT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(120000));
    }
    return transaction;
}

CFileObject& SnipwellFixture::AddFile(FakeRequest& request, const std::wstring& archivePrefix,
                                      const std::wstring& localName)
{
    request.FileObjects.emplace_back(m_search, archivePrefix, L"");
    CFileObject& file = request.FileObjects.back();
    EXPECT_TRUE(file.SetLocalName(localName).IsOK());
    // The file lies directly in the prefix's folder (a request's own objects get a folder each).
    EXPECT_TRUE(file.SetArchivePath(archivePrefix).IsOK());
    return file;
}

CompletionWaiter::CompletionWaiter(FakeRequest& request)
{
    // The hook captures this, so the waiter has to outlive every OperationComplete call the
    // request makes.
    request.onOperationComplete = [this](CTransaction::COperation* operation, const CStatus& status) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count++;
        m_results.emplace_back(operation, status);
        CStatus result;
        // With no queued failure, the result is a default-constructed CStatus.
        if (!m_failures.empty())
        {
            result = m_failures.front();
            m_failures.pop_front();
        }
        m_changed.notify_all();
        return result;
    };
}

bool CompletionWaiter::WaitFor(size_t count, DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return m_count >= count; });
}

std::vector<std::pair<CTransaction::COperation*, CStatus>> CompletionWaiter::Results()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_results;
}

void CompletionWaiter::FailNext(CStatus failure)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_failures.push_back(failure);
}

}  // namespace snipwelltest
