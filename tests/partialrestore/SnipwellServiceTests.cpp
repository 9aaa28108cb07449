// Partial restore through the running service: Snipwell.so as an add-in and Quellory.so as the
// ftp protocol item, loaded from the service's home, with the archive daemon, an FTP server, the
// indexer test server and the partner test server in partner mode, all on one 127.0.0.x.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "partner/cvAPI/cvErrorText.h"
#include "platform/WinError.h"
#include "platform/Strings.h"
#include "tests/support/FtpServers.h"
#include "tests/support/indexer/IndexerTestServer.h"
#include "tests/support/partner/PartnerTestServer.h"
#include "tests/support/service/ServiceHarness.h"

namespace fs = std::filesystem;
using partnertest::PartnerTestServer;
using partnertest::Script;

namespace {

const std::string CLIP_BYTES = "the cut clip, as the partner wrote it\n";
const char ARCHIVED_CLIP[] = "Media/clip.mxf/clip.mxf";
// A distinct partner failure: its result text is in the partner library's table.
constexpr int32_t PARTNER_FAILURE = static_cast<int32_t>(0x80070005);
constexpr DWORD EVT_PARTNER_INIT = 0xC0002EE0;
constexpr DWORD EVT_PARTIAL_RESTORE_FAILED = 0xC0002EE3;
constexpr DWORD EVT_JOB_CANCELLED = 0xC000177C;
constexpr DWORD WAIT_MS = 120000;

// The request document of a job's first file.
std::string JobFile(const std::string& job)
{
    return job + "-0000.XML";
}

// The partner's three ports on one 127.0.0.x, bound but not listening: connections there are
// refused, and no other test's partner server can take the address meanwhile (the sockets do
// not allow address reuse).
class PartnerAddressHold
{
public:
    ~PartnerAddressHold() { Release(); }

    // The first address where all three ports bind; "" when none.
    std::string Take()
    {
        for (unsigned x = 2; x < 255; ++x)
        {
            bool bound = true;
            for (uint16_t port : {partnertest::kSyncPort, partnertest::kObserverPort, partnertest::kCallbackPort})
            {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0)
                    return std::string();
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(0x7F000000u | x);
                if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                {
                    close(s);
                    bound = false;
                    break;
                }
                m_sockets.push_back(s);
            }
            if (bound)
                return "127.0.0." + std::to_string(x);
            Release();
        }
        return std::string();
    }

    // The bound sockets, for the partner server to listen on; the hold keeps none.
    std::vector<int> Hand()
    {
        std::vector<int> sockets;
        sockets.swap(m_sockets);
        return sockets;
    }

    void Release()
    {
        for (int s : m_sockets)
            close(s);
        m_sockets.clear();
    }

private:
    std::vector<int> m_sockets;
};

// The servers outlive the service: a base constructed before the harness. The partner test
// server picks the address; the indexer and the FTP server listen on it too.
struct PartialRestoreServers
{
    explicit PartialRestoreServers(bool partnerDown) : partner(std::make_unique<PartnerTestServer>())
    {
        // Down: nothing listens on the partner's address until the test brings it up there.
        if (partnerDown)
            address = hold.Take();
        else if (partner->Start())
            address = partner->Address();
        if (address.empty())
            throw std::runtime_error("no address for the partner test server");
        if (!indexer.Start(address))
            throw std::runtime_error("the indexer test server did not start on " + address);
        FtpServer::Options options;
        options.kind = FtpServer::Kind::Pyftpdlib;
        options.address = address;
        ftp = std::make_unique<FtpServer>(options);
    }

    PartnerAddressHold hold;
    std::string address;
    std::unique_ptr<PartnerTestServer> partner;
    indexertest::IndexerTestServer indexer;
    std::unique_ptr<FtpServer> ftp;
};

// The service on archive volume E: (restore folder E:\Restore\) and plain drive M: (index files
// under M:\Index, request documents under M:\Requests), with both plug-ins linked into its home.
class PartialRestoreRoad : public PartialRestoreServers, public ServiceHarness
{
public:
    // extra: more elements of Snipwell's Initialise; shape: how the partner answers (before the
    // service starts); systemKeys: more keys of the service's System element.
    explicit PartialRestoreRoad(bool partnerDown = false, const std::string& extra = "",
                                const std::function<void(PartnerTestServer&)>& shape = nullptr,
                                const std::string& systemKeys = "")
        : PartialRestoreServers(partnerDown)
    {
        if (shape)
            shape(*partner);
        const std::string media = sim.AddPlainDrive(L'M');
        indexFolder = media + "/Index";
        requestFolder = media + "/Requests";
        restoreFolder = Archived("Restore");
        for (const std::string& folder : {indexFolder, requestFolder, restoreFolder})
            fs::create_directories(folder);
        // The indexer writes the index file a later partial restore names.
        indexer.WriteIndexFiles(L"E:\\", indexFolder, L".idx");

        service.Link("Quellory.so");
        service.Link("Snipwell.so");
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        service.Home().WriteFile(
            "Snipwell.xml",
            "<Snipwell><Initialise><HostName>" + address + "</HostName><Port>" + std::to_string(indexer.Port()) +
                "</Port><IndexPath>M:\\Index</IndexPath><RestorePath>Restore\\</RestorePath>"
                "<RequestPath>M:\\Requests</RequestPath><PFRIndexExtension>.idx</PFRIndexExtension>"
                "<Parameters><FrameRate>25</FrameRate><Clip><NumberVideoTracks>1</NumberVideoTracks>"
                "<NumberAudioTracks>2</NumberAudioTracks></Clip></Parameters>" +
                extra + "</Initialise></Snipwell>");
        Configure("asset.xml", "<AddInProvider Priority=\"1\" Provider=\"Snipwell\"/>", systemKeys);
        ShowOnFailure("FTP server log", [this] { return ftp->Log(); });
        ShowOnFailure("partner", [this] { return PartnerRecord(); });
        if (!partnerDown)
            StartPartnerMode(*partner);
        started = Start();
    }

    // The partner's request and restore folders are this service's.
    void StartPartnerMode(PartnerTestServer& server)
    {
        partnertest::PartnerModeOptions options;
        options.requestFolder = requestFolder;
        options.restoreFolder = restoreFolder;
        options.clipBytes = CLIP_BYTES;
        partnerMode = server.StartPartnerMode(options);
    }

    // The partner comes up at the address it was refused on, on the very sockets that held it:
    // released first, it could be taken by another test's partner server in between.
    bool BringPartnerUp()
    {
        if (!partner->StartOnBound(address, hold.Hand()))
            return false;
        StartPartnerMode(*partner);
        return partnerMode;
    }

    std::string PartnerRecord() const
    {
        std::string text;
        for (const auto& record : partner->Requests())
            text += "request " + record.fileName + (record.accepted ? " accepted" : " refused: " + record.reason) + "\n";
        for (const auto& step : partner->Steps())
            text += "step " + Utf8FromWide(step.uid) + " " + step.what + (step.sent ? "" : " (failed)") + "\n";
        return text;
    }

    std::string Url(const std::string& path) const
    {
        return "ftp://" + ftp->User() + ":" + ftp->Password() + "@" + address + ":" + std::to_string(ftp->Port()) +
               "/" + path;
    }

    // A restore of the archived clip into out/ on the FTP server, cut by one Partial.
    std::string PartialRestore() const
    {
        return "<Request><Restore Priority=\"1\" ArchivePath=\"Media\"><File><FileUrl>" + Url("out/clip.mxf") +
               "</FileUrl><Partial><TimeIn>00.00.10.00</TimeIn><TimeOut>00:00:20;12</TimeOut></Partial></File>"
               "</Restore></Request>";
    }

    // A partial restore the partner accepted and then stays silent about; its job ("" when it
    // went otherwise).
    std::string SilentPartialRestore()
    {
        partner->SetScript(Script::Silent);
        ArchivedClip();
        const std::string job = JobOf(Ask(Port(), PartialRestore()));
        partnertest::RequestRecord record;
        if (job.empty() || !partner->WaitForRequest(JobFile(job), record, WAIT_MS) || !record.accepted)
            return std::string();
        return job;
    }

    // The clip as an earlier archive left it, with its index file.
    void ArchivedClip()
    {
        sim.WriteFile(L'E', ARCHIVED_CLIP, PatternBytes(5000, 3));
        WriteWholeFile(indexFolder + "/Media/clip.mxf/clip.idx", "index of the clip");
    }

    std::string indexFolder;
    std::string requestFolder;
    std::string restoreFolder;
    bool partnerMode = false;
    bool started = false;
};

TEST(SnipwellService, AnArchiveOverFtpSendsOneIndexRequest)
{
    PartialRestoreRoad road;
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    WriteWholeFile(road.ftp->Path("src/clip.mxf"), PatternBytes(70000, 5));

    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\"><File><FileUrl>" +
                                             road.Url("src/clip.mxf") + "</FileUrl></File></Archive></Request>");
    EXPECT_EQ(archived.Text("State"), L"Complete") << archived.text;
    EXPECT_EQ(ReadWholeFile(road.Archived(ARCHIVED_CLIP)), PatternBytes(70000, 5));
    std::vector<indexertest::Received> requests = road.indexer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].indexRequest) << requests[0].target;
    EXPECT_EQ(requests[0].filePath, L"E:\\Media\\clip.mxf\\clip.mxf");
    EXPECT_EQ(requests[0].target, "/indexfile?filepath=E%3A%5CMedia%5Cclip.mxf%5Cclip.mxf");
    // Nothing of an archive reaches the partner.
    EXPECT_TRUE(road.partner->Requests().empty());
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(SnipwellService, APartialRestoreDeliversThePartnersClip)
{
    PartialRestoreRoad road;
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    road.ArchivedClip();

    const std::string submitted = Ask(road.Port(), road.PartialRestore());
    const std::string job = JobOf(submitted);
    ASSERT_FALSE(job.empty()) << submitted;
    Reply restored(UntilComplete(road.Port(), job).back());
    EXPECT_EQ(restored.Text("State"), L"Complete") << restored.text;

    // The partner took the document whole and checked it.
    partnertest::RequestRecord record;
    ASSERT_TRUE(road.partner->WaitForRequest(JobFile(job), record, 0));
    EXPECT_TRUE(record.accepted) << record.reason << "\n" << record.text;
    ASSERT_EQ(record.clips.size(), 1u);
    EXPECT_EQ(record.clips[0].uid, WideFromUtf8(job + "-0000"));
    EXPECT_EQ(record.clips[0].file, L"M:\\Index\\Media\\clip.mxf\\clip.idx");
    EXPECT_EQ(record.clips[0].start, L"00:00:10;00");
    EXPECT_EQ(record.clips[0].end, L"00:00:20;12");
    EXPECT_EQ(record.clips[0].videoTracks, L"1");
    EXPECT_EQ(record.clips[0].audioTracks, L"2");
    EXPECT_EQ(record.frameRate, L"25");

    // The cut clip reached the FTP server, and neither the request file nor the clip stayed.
    const std::vector<std::string> delivered = FilesBelow(road.ftp->Path("out"));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(ReadWholeFile(road.ftp->Path("out/" + delivered[0])), CLIP_BYTES);
    EXPECT_TRUE(FilesBelow(road.requestFolder).empty());
    EXPECT_TRUE(FilesBelow(road.restoreFolder).empty());
    EXPECT_TRUE(FilesBelow(road.ftp->Path("tavflow/tmp")).empty());
    // The archived clip itself is untouched.
    EXPECT_EQ(ReadWholeFile(road.Archived(ARCHIVED_CLIP)), PatternBytes(5000, 3));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(SnipwellService, APartnerFailureFailsTheJobWithItsText)
{
    PartialRestoreRoad road;
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    road.partner->SetScript(Script::Fail218, PARTNER_FAILURE);
    road.ArchivedClip();

    Reply failed = RunJob(road.Port(), road.PartialRestore());
    ASSERT_EQ(failed.root, L"Fault") << failed.text;
    EXPECT_EQ(failed.Event(), EVT_PARTIAL_RESTORE_FAILED) << failed.text;
    const std::wstring text = cvErrorText(PARTNER_FAILURE);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(failed.Text("Message").find(text), std::wstring::npos) << failed.text;
    EXPECT_TRUE(FilesBelow(road.ftp->Path("out")).empty());
    // The failed stage takes its request file back.
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(road.requestFolder).empty(); }));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(SnipwellService, CancelJobEndsAWaitingRestoreAndALateReportChangesNothing)
{
    PartialRestoreRoad road;
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    // Silent until released: every step of the script waits.
    road.partner->HoldSteps(true);
    road.ArchivedClip();

    const std::string submitted = Ask(road.Port(), road.PartialRestore());
    const std::string job = JobOf(submitted);
    ASSERT_FALSE(job.empty()) << submitted;
    partnertest::RequestRecord record;
    ASSERT_TRUE(road.partner->WaitForRequest(JobFile(job), record, WAIT_MS));
    ASSERT_TRUE(record.accepted) << record.reason;
    Reply waiting(Ask(road.Port(), "<Request><GetStatus JobID=\"" + job + "\"/></Request>"));
    ASSERT_EQ(waiting.root, L"Response") << waiting.text;
    EXPECT_NE(waiting.Text("State"), L"Complete");

    Ask(road.Port(), "<Request><CancelJob JobID=\"" + job + "\"/></Request>");
    Reply cancelled(UntilComplete(road.Port(), job).back());
    ASSERT_EQ(cancelled.root, L"Fault") << cancelled.text;
    EXPECT_EQ(cancelled.Event(), EVT_JOB_CANCELLED) << cancelled.text;
    // The cancelled stage takes its request file back.
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(road.requestFolder).empty(); }));

    // The whole script now reaches the service, too late.
    road.partner->ReleaseSteps(5);
    ASSERT_TRUE(road.partner->WaitForStep(
        [&](const partnertest::ScriptStep& step) { return step.what == "228" && step.sent; }, WAIT_MS))
        << road.PartnerRecord();
    // The service's partner library took the report in: it fetched the new movie.
    ASSERT_TRUE(road.partner->WaitForFrame([](const partnertest::ReceivedFrame& frame) { return frame.methodId == 208; },
                                           WAIT_MS));
    Reply echo(Ask(road.Port(), "<Request><Echo/></Request>"));
    EXPECT_EQ(echo.root, L"Response") << echo.text;
    Reply later(Ask(road.Port(), "<Request><GetStatus JobID=\"" + job + "\"/></Request>"));
    EXPECT_EQ(later.text, cancelled.text);
    EXPECT_TRUE(FilesBelow(road.ftp->Path("out")).empty());
    // The clip the partner cut after the cancellation does not stay in the restore folder.
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(road.restoreFolder).empty(); })) << road.PartnerRecord();
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(SnipwellService, ASilentPartnerHoldsTheVolumeOnlyForItsLimit)
{
    PartialRestoreRoad road(false, "<PartnerReportTimeout>5000</PartnerReportTimeout>");
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    const std::string partial = road.SilentPartialRestore();
    ASSERT_FALSE(partial.empty()) << road.PartnerRecord();
    // A plain restore from the same volume waits for the volume the partner reads from, and
    // runs once the partner's limit has ended the partial restore.
    const std::string plain = JobOf(Ask(road.Port(), "<Request><Restore Priority=\"1\" ArchivePath=\"Media\"><File>"
                                                     "<FileUrl>" + road.Url("plain/clip.mxf") +
                                                     "</FileUrl></File></Restore></Request>"));
    ASSERT_FALSE(plain.empty());
    Reply plainEnd(UntilComplete(road.Port(), plain).back());
    EXPECT_EQ(plainEnd.Text("State"), L"Complete") << plainEnd.text;
    EXPECT_EQ(ReadWholeFile(road.ftp->Path("plain/clip.mxf")), PatternBytes(5000, 3));

    Reply partialEnd(UntilComplete(road.Port(), partial).back());
    ASSERT_EQ(partialEnd.root, L"Fault") << partialEnd.text;
    EXPECT_EQ(partialEnd.Text("Code"), std::to_wstring(ERROR_TIMEOUT)) << partialEnd.text;
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(road.requestFolder).empty(); }));
    EXPECT_TRUE(FilesBelow(road.ftp->Path("out")).empty());
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(SnipwellService, AStopWithARestoreWaitingWithdrawsItsRequest)
{
    PartialRestoreRoad road;
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    const std::string job = road.SilentPartialRestore();
    ASSERT_FALSE(job.empty()) << road.PartnerRecord();
    ASSERT_EQ(FilesBelow(road.requestFolder), std::vector<std::string>{JobFile(job)});
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    // The partner is not left with a request no job will collect.
    EXPECT_TRUE(FilesBelow(road.requestFolder).empty());
}

// A restore the service gave up on (cancelled, or ended by the stop) while the partner still cuts
// its clip: the partner cuts it while the service is stopped, and the next start removes it
// without waiting for a request.
TEST(SnipwellService, AClipCutAcrossAStopAndStartIsRemovedAfterTheStart)
{
    for (bool cancelled : {true, false})
    {
        SCOPED_TRACE(cancelled ? "cancelled" : "ended by the stop");
        PartialRestoreRoad road;
        ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
        const std::string job = road.SilentPartialRestore();
        ASSERT_FALSE(job.empty()) << road.PartnerRecord();
        if (cancelled)
        {
            Ask(road.Port(), "<Request><CancelJob JobID=\"" + job + "\"/></Request>");
            Reply ended(UntilComplete(road.Port(), job).back());
            ASSERT_EQ(ended.root, L"Fault") << ended.text;
        }
        ASSERT_EQ(road.service.Stop(), 0) << road.service.Output();
        const std::string record = road.service.Home().Sub("SnipwellRemovals.txt");
        EXPECT_NE(ReadWholeFile(record).find("\t" + job + "-0000\t"), std::string::npos) << ReadWholeFile(record);

        // The partner cuts the clip while the service is down; a clip of another name stays.
        WriteWholeFile(road.restoreFolder + "/" + job + "-0000.mxf", CLIP_BYTES);
        WriteWholeFile(road.restoreFolder + "/someone-else.mxf", CLIP_BYTES);
        ASSERT_TRUE(road.Start(false)) << road.service.Output();
        EXPECT_TRUE(WaitFor([&] { return FilesBelow(road.restoreFolder) == std::vector<std::string>{"someone-else.mxf"}; }))
            << road.PartnerRecord();
        EXPECT_TRUE(WaitFor([&] { return !fs::exists(record); }));
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    }
}

// Partial restores that wait for the partner's first connection hold no request worker: the
// partner's listing trickles (a batch every 25 s, within its client's frame limit), so that
// connection takes until the partner call limit. With as many such restores as there are workers,
// Echo, GetStatus and CancelJob are answered, and a stop ends while the partner still trickles. (A
// partner that never answers ends each attempt at the client's 30 s frame limit; the engine tests
// hold the first attempt as long as they like.)
TEST(SnipwellService, RestoresWaitingForThePartnerHoldNoWorkerAndNoStop)
{
    // The generous bound of each answer and of the stop, far below the partner's call.
    constexpr int BOUND_SECONDS = 60;
    // Two request workers.
    PartialRestoreRoad road(
        false, "", [](PartnerTestServer& partner) { partnertest::TrickleListing(partner, 25000); },
        "<MaxRequestThreads>3</MaxRequestThreads>");
    ASSERT_TRUE(road.started && road.partnerMode) << road.service.Output();
    road.ArchivedClip();
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i)
    {
        jobs.push_back(JobOf(Ask(road.Port(), road.PartialRestore())));
        ASSERT_FALSE(jobs.back().empty());
    }

    const std::pair<const char*, std::string> asks[] = {
        {"Echo", "<Request><Echo/></Request>"},
        {"GetStatus", "<Request><GetStatus JobID=\"" + jobs[0] + "\"/></Request>"},
        {"CancelJob", "<Request><CancelJob JobID=\"" + jobs[1] + "\"/></Request>"},
    };
    for (const auto& [what, document] : asks)
    {
        LoopbackClient client(road.Port());
        ASSERT_TRUE(client.Send(document)) << what;
        std::string reply;
        ASSERT_TRUE(client.ReadReply(reply, BOUND_SECONDS)) << what << " unanswered while restores waited";
        Reply answered(reply);
        EXPECT_EQ(answered.root, L"Response") << what << ": " << reply;
        if (answered.Has("JobID"))
        {
            EXPECT_NE(answered.Text("State"), L"Complete") << what << ": " << reply;
        }
    }
    Reply cancelled(UntilComplete(road.Port(), jobs[1]).back());
    EXPECT_EQ(cancelled.Event(), EVT_JOB_CANCELLED) << cancelled.text;
    Reply waiting(Ask(road.Port(), "<Request><GetStatus JobID=\"" + jobs[0] + "\"/></Request>"));
    EXPECT_EQ(waiting.root, L"Response") << waiting.text;
    EXPECT_NE(waiting.Text("State"), L"Complete") << waiting.text;

    road.service.Signal(SIGTERM);
    EXPECT_EQ(road.service.Wait(BOUND_SECONDS * 1000), 0) << "the stop waited for the partner";
    // Nothing reached a partner the service never listened to.
    EXPECT_TRUE(FilesBelow(road.requestFolder).empty());
    EXPECT_TRUE(road.partner->Requests().empty());
}

TEST(SnipwellService, APartnerDownAtStartHoldsUpNothingButPartialRestores)
{
    PartialRestoreRoad road(true);
    ASSERT_TRUE(road.started) << road.service.Output();
    road.ArchivedClip();
    WriteWholeFile(road.ftp->Path("src/other.mxf"), PatternBytes(3000, 7));

    // Requests of other kinds are answered as ever, the index stage's archive included.
    Reply echo(Ask(road.Port(), "<Request><Echo/></Request>"));
    EXPECT_EQ(echo.root, L"Response") << echo.text;
    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\"><File><FileUrl>" +
                                             road.Url("src/other.mxf") + "</FileUrl></File></Archive></Request>");
    EXPECT_EQ(archived.Text("State"), L"Complete") << archived.text;
    EXPECT_EQ(road.indexer.RequestCount(), 1u);

    Reply refused = RunJob(road.Port(), road.PartialRestore());
    ASSERT_EQ(refused.root, L"Fault") << refused.text;
    EXPECT_EQ(refused.Event(), EVT_PARTNER_INIT) << refused.text;
    EXPECT_TRUE(FilesBelow(road.requestFolder).empty());

    // Once the partner is up, the engine's next attempt connects and a partial restore runs.
    ASSERT_TRUE(road.BringPartnerUp());
    std::wstring instance;
    ASSERT_TRUE(road.partner->WaitForInstanceId(instance, WAIT_MS));
    Reply restored("");
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        // Between the partner's answer and the engine's own mark of success a restore may still
        // find it unconnected.
        restored = RunJob(road.Port(), road.PartialRestore());
        if (restored.Event() != EVT_PARTNER_INIT)
            break;
    }
    EXPECT_EQ(restored.Text("State"), L"Complete") << restored.text;
    const std::vector<std::string> delivered = FilesBelow(road.ftp->Path("out"));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(ReadWholeFile(road.ftp->Path("out/" + delivered[0])), CLIP_BYTES);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

}  // namespace
