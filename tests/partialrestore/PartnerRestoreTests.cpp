// The restore stage with the real partner client library against the partner test server in
// partner mode: registration, the request file the partner takes, the notifications, and the
// operation's completion with the cut clip; a partner failure; a partner that stays silent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include "SnipwellTestSupport.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace snipwelltest {
namespace {

using partnertest::PartnerModeOptions;
using partnertest::PartnerTestServer;
using partnertest::RequestRecord;
using partnertest::Script;
using partnertest::ScriptStep;
using partnertest::TrickleListing;

constexpr DWORD kWait = 120000;

// Records each progress report of the partner as it reaches the transaction.
class ObservedTransaction : public CCorvaneTransaction
{
public:
    using CCorvaneTransaction::CCorvaneTransaction;

    void ProgressCallback(COperation* operation, DWORD percentDelta, DWORD filesDelta) override
    {
        CCorvaneTransaction::ProgressCallback(operation, percentDelta, filesDelta);
        std::lock_guard<std::mutex> guard(m_lock);
        m_deltas.emplace_back(static_cast<int32_t>(percentDelta), static_cast<int32_t>(filesDelta));
        m_changed.notify_all();
    }

    bool WaitForDeltas(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(kWait), [&] { return m_deltas.size() >= count; });
    }

    std::vector<std::pair<int32_t, int32_t>> Deltas()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deltas;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<int32_t, int32_t>> m_deltas;
};

class SnipwellPartnerRestore : public SnipwellFixture
{
protected:
    void SetUp() override
    {
        // The partner client library's exports, not the scripted calls.
        CWorkerEngineImpl::Instance().SetPartnerApi(nullptr);
        m_sim.AddArchiveVolume('E');
        m_sim.AddPlainDrive('M');
        std::filesystem::create_directories(m_sim.Root('M') + "/Requests");
        std::filesystem::create_directories(m_sim.Root('E') + "/Restore");
        m_sim.WriteFile('E', "clips/a.mxf", "clip data");
        m_sim.WriteFile('M', "Index/clips/a.mxf", "index");
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_server.StartPartnerMode(Options()));
    }

    void TearDown() override
    {
        // The engine (and with it the partner client) first, then its partner.
        RunStopHooks();
        m_server.Stop();
    }

    // A configured restore of clips/a.mxf with one Partial, its operation registered.
    std::unique_ptr<ObservedTransaction> Stage(FakeRequest& request, const std::wstring& job,
                                               const std::wstring& extra = L"")
    {
        request.RequestType = REQUEST_RESTORE;
        request.jobID = job;
        request.archiveRoot = m_sim.LongRoot('E');
        AddFile(request, L"clips", L"a.mxf");
        Configuration configuration(ConfigurationText(
            L"<HostName>" + m_server.WideAddress() + L"</HostName>"
            L"<Parameters><FrameRate>25</FrameRate><Clip><NumberVideoTracks>1</NumberVideoTracks>"
            L"<NumberAudioTracks>2</NumberAudioTracks></Clip></Parameters>" + extra,
            false));
        EXPECT_TRUE(configuration.Loaded());
        auto transaction = std::make_unique<ObservedTransaction>(&request);
        CStatus status = transaction->Configure(configuration.Node());
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        RequestElement element(L"<Restore><Partial><TimeIn>0.0.1.0</TimeIn><TimeOut>0.0.2.0</TimeOut></Partial></Restore>");
        status = transaction->ParseXMLRequest(element.Node());
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        bool done = false;
        status = transaction->PreProcess(&done);
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(transaction->Operations.size(), 1u);
        return transaction;
    }

    PartnerModeOptions Options()
    {
        PartnerModeOptions options;
        options.requestFolder = m_sim.Root('M') + "/Requests";
        options.restoreFolder = m_sim.Root('E') + "/Restore";
        options.driveMap = "M=" + m_sim.Root('M');
        options.clipBytes = "the cut clip";
        options.pollMs = 5;
        return options;
    }

    // Starts the operation: its request file must reach the partner, accepted.
    RequestRecord Started(CCorvaneOperation* operation, PartnerTestServer* partner = nullptr)
    {
        CStatus status = operation->Start();
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        RequestRecord record;
        EXPECT_TRUE((partner ? *partner : m_server)
                        .WaitForRequest(Utf8FromWide(operation->Name()) + ".XML", record, kWait));
        EXPECT_TRUE(record.accepted) << record.reason << "\n" << record.text;
        return record;
    }

    bool Sent(const std::wstring& uid, const std::string& what)
    {
        return m_server.WaitForStep([&](const ScriptStep& s) { return s.uid == uid && s.what == what && s.sent; },
                                    kWait);
    }

    ArchiveSimHarness m_sim;
    TempDir m_home{"snipwell-partner-mode"};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    PartnerTestServer m_server;
};

TEST_F(SnipwellPartnerRestore, RequestFileNotificationsAndCompletion)
{
    FakeRequest request;
    CompletionWaiter completions(request);
    m_server.HoldSteps(true);
    auto transaction = Stage(request, L"J");
    CCorvaneOperation* operation = transaction->Operations.front();
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
    RequestRecord record = Started(operation);
    ASSERT_EQ(record.clips.size(), 1u);
    EXPECT_EQ(record.clips[0].file, L"M:\\Index\\clips\\a.mxf");
    EXPECT_EQ(record.clips[0].start, L"0:0:1;0");
    EXPECT_EQ(record.frameRate, L"25");

    // Step by step, each percent reaches the transaction as the partner reports it.
    m_server.ReleaseSteps(1);
    ASSERT_TRUE(Sent(L"J-0000", "212"));
    const std::pair<const char*, std::pair<int32_t, int32_t>> steps[] = {{"206 30", {30, 0}}, {"206 60", {30, 0}}};
    size_t seen = 0;
    for (const auto& step : steps)
    {
        m_server.ReleaseSteps(1);
        ASSERT_TRUE(Sent(L"J-0000", step.first));
        ASSERT_TRUE(transaction->WaitForDeltas(++seen)) << step.first;
        EXPECT_EQ(transaction->Deltas().back(), step.second) << step.first;
        EXPECT_TRUE(completions.Results().empty());
    }
    m_server.ReleaseSteps(2);  // the clip, then 228
    ASSERT_TRUE(completions.WaitFor(1));
    ASSERT_TRUE(Sent(L"J-0000", "clip"));
    auto results = completions.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, operation);
    EXPECT_TRUE(results[0].second.IsOK()) << Utf8FromWide(results[0].second.ErrorMessage());
    EXPECT_EQ(transaction->Deltas().back(), (std::pair<int32_t, int32_t>(40, 1)));
    EXPECT_EQ(transaction->SummedPercent.load(), 100);
    EXPECT_EQ(transaction->FilesProcessed.load(), 1u);

    // The cut clip becomes the file's local name; the clean-up removes it and the request file.
    CStatus status = operation->PrepareToCommit();
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_EQ(operation->File()->GetLocalName(), L"J-0000.mxf");
    std::string clip = m_sim.Root('E') + "/Restore/J-0000.mxf";
    EXPECT_EQ(operation->ProducedPath(), m_sim.LongRoot('E') + L"Restore\\J-0000.mxf");
    std::ifstream in(clip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "the cut clip");
    ASSERT_TRUE(transaction->Cleanup().IsOK());
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_FALSE(std::filesystem::exists(m_sim.Root('M') + "/Requests/J-0000.XML"));
}

TEST_F(SnipwellPartnerRestore, PartnerFailuresCarryTheirText)
{
    struct Case
    {
        Script script;
        int32_t code;
        const wchar_t* job;
        std::wstring text;
    };
    const Case cases[] = {
        {Script::Fail218, static_cast<int32_t>(0x80004005), L"F", L"Unexpected failure"},
        {Script::Fail222, static_cast<int32_t>(0x80070005), L"G", L"Access denied"},
        {Script::Aborted, 0, L"H", L"Transfer cancelled by user"},
        {Script::FailFirst, static_cast<int32_t>(0x80004005), L"I", L"Unexpected failure"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf8FromWide(c.job));
        const std::wstring name = std::wstring(c.job) + L"-0000";
        m_server.SetScriptFor(name, c.script, c.code);
        FakeRequest request;
        CompletionWaiter completions(request);
        auto transaction = Stage(request, c.job);
        ASSERT_EQ(transaction->Operations.size(), 1u);
        Started(transaction->Operations.front());
        ASSERT_TRUE(completions.WaitFor(1));
        auto results = completions.Results();
        ASSERT_EQ(results.size(), 1u);
        const CStatus& failure = results[0].second;
        EXPECT_EQ(failure.ErrorEvent(), 0xC0002EE3u);
        EXPECT_STREQ(failure.ErrorModule(), "WorkerEngine");
        ASSERT_NE(failure.Error(), nullptr);
        EXPECT_EQ(failure.Error()->Param(0), c.text);
        // Nothing was cut: no clip to find.
        EXPECT_EQ(transaction->Operations.front()->PrepareToCommit().ErrorCode(),
                  static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        ASSERT_TRUE(transaction->Cleanup().IsOK());
        EXPECT_FALSE(std::filesystem::exists(m_sim.Root('M') + "/Requests/" + Utf8FromWide(name) + ".XML"));
    }
}

TEST_F(SnipwellPartnerRestore, SilentPartnerEndsByCancellationAndALateReportChangesNothing)
{
    FakeRequest silentRequest;
    CompletionWaiter silentCompletions(silentRequest);
    m_server.SetScriptFor(L"S-0000", Script::Silent);
    auto silent = Stage(silentRequest, L"S");
    RequestRecord record = Started(silent->Operations.front());
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsRegistered(L"S-0000"));

    // CancelJob destroys the request's transaction and with it the waiting operation.
    silent.reset();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"S-0000"));

    // The partner reports late; a later restore's completion shows the report was read first.
    ASSERT_TRUE(m_server.Notify(L"S-0000", 228));
    ASSERT_TRUE(m_server.WaitForStep(
        [&](const ScriptStep& s) { return s.uid == L"S-0000" && s.movieId == record.movieId && s.what == "228"; }, 0));
    FakeRequest laterRequest;
    CompletionWaiter laterCompletions(laterRequest);
    auto later = Stage(laterRequest, L"T");
    Started(later->Operations.front());
    ASSERT_TRUE(laterCompletions.WaitFor(1));
    EXPECT_TRUE(laterCompletions.Results()[0].second.IsOK());
    EXPECT_TRUE(silentCompletions.Results().empty());
    EXPECT_EQ(silentRequest.CountCalls("OperationComplete"), 0u);
}

TEST_F(SnipwellPartnerRestore, RestartedPartnerIsConnectedAgainAndAForgottenRestoreEnds)
{
    TempDir events("snipwell-restart-events");
    ScopedEnv log("TAVFLOW_EVENT_LOG", events.Sub("events.log"));
    // Accepted before the restart, forgotten by the partner that comes back.
    m_server.SetScriptFor(L"R-0000", Script::Silent);
    FakeRequest forgottenRequest;
    CompletionWaiter forgottenCompletions(forgottenRequest);
    auto forgotten = Stage(forgottenRequest, L"R", L"<PartnerReportTimeout>3000</PartnerReportTimeout>");
    Started(forgotten->Operations.front());

    // The partner restarts where its clients look for it.
    const std::string address = m_server.Address();
    std::vector<SOCKET> held = m_server.StopKeepingAddress();
    PartnerTestServer restarted;
    restarted.SetScriptFor(L"R-0000", Script::Silent);
    ASSERT_TRUE(restarted.StartOnBound(address, held));
    ASSERT_TRUE(restarted.StartPartnerMode(Options()));
    std::wstring instance;
    ASSERT_TRUE(restarted.WaitForInstanceId(instance, kWait)) << "the engine never connected again";
    ASSERT_TRUE(Eventually([] { return CWorkerEngineImpl::Instance().IsConnected(); }));
    EXPECT_NE(events.ReadFile("events.log").find("id=0xC0002EE6"), std::string::npos);

    // A restore after the restart runs end to end on the new connection.
    FakeRequest laterRequest;
    CompletionWaiter laterCompletions(laterRequest);
    auto later = Stage(laterRequest, L"N");
    Started(later->Operations.front(), &restarted);
    ASSERT_TRUE(laterCompletions.WaitFor(1));
    EXPECT_TRUE(laterCompletions.Results()[0].second.IsOK())
        << Utf8FromWide(laterCompletions.Results()[0].second.ErrorMessage());

    // The forgotten one ends at its limit, its request withdrawn.
    ASSERT_TRUE(forgottenCompletions.WaitFor(1));
    EXPECT_EQ(forgottenCompletions.Results()[0].second.ErrorCode(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(std::filesystem::exists(m_sim.Root('M') + "/Requests/R-0000.XML"));
    RunStopHooks();  // the engine goes before its partner
}

TEST_F(SnipwellPartnerRestore, ClipCutAfterCancellationIsRemoved)
{
    namespace fs = std::filesystem;
    const std::string restore = m_sim.Root('E') + "/Restore";
    const std::string outside = m_sim.Root('E') + "/outside.mxf";
    m_sim.WriteFile('E', "outside.mxf", "not the partner's");
    m_sim.WriteFile('E', "Restore/other.mxf", "another clip");
    struct Case
    {
        const wchar_t* job;
        Script script;
        bool partnerCutsClip;  // the partner writes "<name>.mxf" before its late 228
        bool linkAsClip;       // "<name>.mxf" is a link out of the folder instead
    };
    const Case cases[] = {
        {L"C", Script::Complete, true, false},
        {L"D", Script::Silent, false, true},
    };
    for (const Case& c : cases)
    {
        const std::wstring name = std::wstring(c.job) + L"-0000";
        const std::string clip = restore + "/" + Utf8FromWide(name) + ".mxf";
        SCOPED_TRACE(Utf8FromWide(name));
        // A link of the name beside the clip is never taken for it.
        fs::create_symlink(outside, restore + "/" + Utf8FromWide(name) + ".lnk");
        m_server.SetScriptFor(name, c.script);
        m_server.HoldSteps(true);
        FakeRequest request;
        CompletionWaiter completions(request);
        auto transaction = Stage(request, c.job);
        Started(transaction->Operations.front());

        // CancelJob: the stage is cleaned up and the transaction destroyed while the partner works.
        ASSERT_TRUE(transaction->Cleanup().IsOK());
        transaction.reset();
        EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(name));
        EXPECT_TRUE(CWorkerEngineImpl::Instance().IsCancelledRecorded(name));

        if (c.linkAsClip)
            fs::create_symlink(outside, clip);
        m_server.HoldSteps(false);
        if (c.partnerCutsClip)
            ASSERT_TRUE(Sent(name, "clip"));
        else
            ASSERT_TRUE(m_server.Notify(name, 228));
        ASSERT_TRUE(Sent(name, "228"));
        ASSERT_TRUE(Eventually([&] { return !CWorkerEngineImpl::Instance().IsCancelledRecorded(name); }));

        EXPECT_EQ(fs::exists(fs::symlink_status(clip)), c.linkAsClip);
        EXPECT_TRUE(fs::is_symlink(restore + "/" + Utf8FromWide(name) + ".lnk"));
        EXPECT_TRUE(fs::exists(outside));
        EXPECT_TRUE(fs::exists(restore + "/other.mxf"));
        EXPECT_TRUE(completions.Results().empty());
    }
}

bool Listing(PartnerTestServer& partner)
{
    return partner.WaitForFrame(
        [](const partnertest::ReceivedFrame& frame) {
            return frame.service == partnertest::Service::Observer && frame.methodId == 206;
        },
        kWait);
}

// The partner thread held by a listing that trickles does not hold up the report limit: the
// timer thread fails the waiting restore at its limit while the listing goes on.
TEST_F(SnipwellPartnerRestore, AReportLimitHoldsWhileTheListingTrickles)
{
    m_server.SetScriptFor(L"W-0000", Script::Silent);
    FakeRequest request;
    CompletionWaiter completions(request);
    auto waiting = Stage(request, L"W", L"<PartnerReportTimeout>5000</PartnerReportTimeout>");
    Started(waiting->Operations.front());

    // The partner restarts, and its listing now trickles: a batch every 8 s, 6 batches a list.
    const std::string address = m_server.Address();
    std::vector<SOCKET> held = m_server.StopKeepingAddress();
    PartnerTestServer restarted;
    TrickleListing(restarted, 8000);
    ASSERT_TRUE(restarted.StartOnBound(address, held));
    ASSERT_TRUE(restarted.StartPartnerMode(Options()));
    ASSERT_TRUE(Listing(restarted)) << "the engine never listed the movies again";

    // The listing takes minutes; the restore's limit is kept all the same.
    ASSERT_TRUE(completions.WaitFor(1, 60000)) << "the report limit waited for the partner's listing";
    EXPECT_EQ(completions.Results()[0].second.ErrorCode(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsConnected()) << "the listing was still going on";
    EXPECT_FALSE(std::filesystem::exists(m_sim.Root('M') + "/Requests/W-0000.XML"));
    RunStopHooks();  // the engine goes before its partner
}

// A stop ends the partner's calls within 2 s, whether the partner never answers or trickles.
TEST_F(SnipwellPartnerRestore, AStopEndsThePartnerCallsWithinTwoSeconds)
{
    struct Case
    {
        const char* name;
        std::function<void(PartnerTestServer&)> make;
        std::function<bool(PartnerTestServer&)> inCall;
    };
    const Case cases[] = {
        {"never answers", [](PartnerTestServer& partner) { partnertest::NeverAnswer(partner); },
         [](PartnerTestServer& partner) {
             return partner.WaitForFrame(
                 [](const partnertest::ReceivedFrame& frame) {
                     return frame.service == partnertest::Service::Sync && frame.methodId == 104;
                 },
                 kWait);
         }},
        {"trickles", [](PartnerTestServer& partner) { TrickleListing(partner, 8000); }, Listing},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PartnerTestServer partner;
        c.make(partner);
        ASSERT_TRUE(partner.Start());
        ASSERT_TRUE(CWorkerEngineImpl::Instance().Start(partner.WideAddress()).IsOK());
        ASSERT_TRUE(c.inCall(partner));
        const auto began = std::chrono::steady_clock::now();
        CWorkerEngineImpl::Instance().Stop();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
        partner.Stop();
    }
}

// A partner call has a total time limit: a listing that trickles past it is cut (logged as
// 1460 naming the partner), and the engine connects again once the partner answers in time.
TEST_F(SnipwellPartnerRestore, ACallPastItsLimitIsCutAndTheEngineConnectsAgain)
{
    TempDir events("snipwell-cut-events");
    ScopedEnv log("TAVFLOW_EVENT_LOG", events.Sub("events.log"));
    CWorkerEngineImpl::Instance().SetCallLimit(3000);
    PartnerTestServer partner;
    TrickleListing(partner, 8000);
    ASSERT_TRUE(partner.Start());
    ASSERT_TRUE(CWorkerEngineImpl::Instance().Start(partner.WideAddress()).IsOK());
    ASSERT_TRUE(Listing(partner));
    // Cut at its limit, long before the listing's end.
    ASSERT_TRUE(Eventually([&] {
        const std::string text = events.ReadFile("events.log");
        return text.find("insert1=\"1460\"") != std::string::npos &&
               text.find(partner.Address()) != std::string::npos;
    }, 60000)) << events.ReadFile("events.log");
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsConnected());
    // The partner answers in time again: the next attempt connects.
    partner.SetFault(partnertest::Service::Observer, 206, partnertest::Fault());
    EXPECT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(60000));
    RunStopHooks();
    partner.Stop();
}

}  // namespace
}  // namespace snipwelltest
