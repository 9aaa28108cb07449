// What requests may hold together: the budget of requests being read, parsed and run
// (MaxRequestBytes), the files one request may name (MaxRequestFiles) and what waiting jobs hold
// (MaxHeldJobBytes); each refusal is a Fault naming its setting, and everything within the limits
// still goes through.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/TestGate.h"
#include "tests/request/RequestTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"

namespace
{

std::string EchoOf(size_t bytes)
{
    return "<Request><Echo><Big>" + std::string(bytes, 'x') + "</Big></Echo></Request>";
}


// ---- requests being read, parsed and run ------------------------------------------------------------

// Many large requests at once: each is answered in full, and what they hold together passes the
// budget by at most one request (the oldest always goes on).
TEST(RequestBudget, RequestsTogetherStayWithinMaxRequestBytes)
{
    TestHome::Get();
    const size_t limit = 3u << 20;
    const size_t payload = 1u << 20;
    TestEngine engine(L"MaxRequestBytes=\"" + std::to_wstring(limit) + L"\" CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);
    EXPECT_EQ(engine->RequestBudget().Limit(), limit);

    const std::string echo = EchoOf(payload);
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
            LoopbackClient client(port);
            std::string reply;
            if (!client.Send(echo) || !client.ReadReply(reply, 240))
                return std::string("no reply");
            return reply;
        }));
    for (auto& future : replies)
    {
        const std::string reply = future.get();
        EXPECT_GT(reply.size(), payload) << reply.substr(0, 300);
        EXPECT_NE(reply.find("</Big></Echo></Response>"), std::string::npos) << reply.substr(0, 300);
    }
    const ULONGLONG peak = engine->RequestBudget().Peak();
    EXPECT_GT(peak, payload) << "the requests took nothing from the budget";
    EXPECT_LE(peak, limit + payload + 64 * 1024);
    EXPECT_TRUE(WaitFor([&] { return engine->RequestBudget().Held() == 0; }));
}

// A request that finds no room waits for it; when none comes in time it gets a Fault naming the
// setting, and its connection (whose rest is unread) closes. Once the holder has been answered
// the same request goes through.
TEST(RequestBudget, ARequestWithoutRoomGetsAFaultNamingTheSetting)
{
    TestHome::Get();
    TestEngine engine(L"MaxRequestBytes=\"2097152\" CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    TestGate gate;
    // The first job identifier is asked of the archive service while the job is read: held there,
    // its request keeps what it took.
    engine.client.beforeAnswer = [&](DWORD code) {
        if (code == 0x93000)
            gate.Pass();
    };
    engine->SetRequestBytesWait(500);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);

    // 1.5 MiB held while the job list waits for its identifier.
    LoopbackClient holder(port);
    ASSERT_TRUE(holder.Send("<Request><ListJobs/><Junk>" + std::string(3u << 19, 'j') + "</Junk></Request>"));
    ASSERT_TRUE(gate.WaitReached(1));
    EXPECT_GE(engine->RequestBudget().Held(), 1u << 20);

    const std::string echo = EchoOf(1u << 20);
    {
        LoopbackClient refused(port);
        ASSERT_TRUE(refused.Send(echo));
        std::string text;
        ASSERT_TRUE(refused.ReadReply(text, 120));
        Reply reply(text);
        EXPECT_EQ(reply.root, L"Fault") << text;
        EXPECT_EQ(reply.Event(), 0xC00007DCu) << text;
        EXPECT_EQ(reply.Text("Code"), L"8");
        EXPECT_NE(reply.Text("Message").find(L"MaxRequestBytes"), std::wstring::npos) << text;
        EXPECT_TRUE(refused.ClosedByPeer(60));
    }

    gate.Open();
    std::string answered;
    ASSERT_TRUE(holder.ReadReply(answered, 120));
    // Its part goes back just after its reply: the next request may wait for that.
    engine->SetRequestBytesWait(CRequestEngine::DEFAULT_REQUEST_BYTES_WAIT_MILLISECONDS);
    LoopbackClient later(port);
    ASSERT_TRUE(later.Send(echo));
    std::string text;
    ASSERT_TRUE(later.ReadReply(text, 120));
    EXPECT_NE(text.find("</Big></Echo></Response>"), std::string::npos) << text.substr(0, 300);
    EXPECT_TRUE(WaitFor([&] { return engine->RequestBudget().Held() == 0; }));
}

// ---- files of a request ----------------------------------------------------------------------------

std::string ArchiveOf(size_t fileNames, const std::string& more = "")
{
    std::string xml = "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/media\">";
    for (size_t i = 0; i < fileNames; ++i)
        xml += "<FileName>f" + std::to_string(i) + ".mxf</FileName>";
    return xml + more + "</Archive></Request>";
}

CStatus Parse(CRequestEngine* engine, const std::string& xml)
{
    auto request = std::make_shared<CXMLRequest>(engine, nullptr);
    return request->LoadRequest(xml.data(), xml.size());
}

TEST(RequestFiles, MaxRequestFilesBoundsWhatOneRequestNames)
{
    TestHome::Get();
    TestEngine engine(L"MaxRequestFiles=\"3\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const std::string file = "<File><FileUrl>ftp://h/m/u.mxf</FileUrl></File>";
    const struct
    {
        const char* name;
        std::string xml;
        bool refused;
    } cases[] = {
        {"ThreeFileNames", ArchiveOf(3), false},
        {"FourFileNames", ArchiveOf(4), true},
        {"FileNamesAndFiles", ArchiveOf(2, file + file), true},
        {"TheAssetCounts", "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/m\" "
                           "AssetName=\"Clip\"><FileName>a.mxf</FileName><FileName>b.mxf</FileName>"
                           "<FileName>c.mxf</FileName></Archive></Request>",
         true},
        {"RestoreToo", "<Request><Restore Priority=\"1\" ArchivePath=\"News\">" + file + file + file + file +
                           "</Restore></Request>",
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStatus status = Parse(engine.engine.get(), c.xml);
        if (!c.refused)
        {
            EXPECT_TRUE(status.IsOK()) << Describe(status);
            continue;
        }
        EXPECT_EQ(EventOf(status), 0xC00007DEu) << Describe(status);
        EXPECT_EQ(ParamOf(status, 0), L"3");
        EXPECT_EQ(status.ErrorCode(), 87u);
        EXPECT_NE(status.ErrorMessage().find(L"MaxRequestFiles"), std::wstring::npos) << Describe(status);
    }
}

// A request as large as a clip of the benchmark goes through with the default settings.
TEST(RequestFiles, TheDefaultsTakeARequestOfTenThousandFiles)
{
    TestHome::Get();
    TestEngine engine;
    CStatus status = Parse(engine.engine.get(), ArchiveOf(10000));
    EXPECT_TRUE(status.IsOK()) << Describe(status);
}

// ---- what waiting jobs hold ------------------------------------------------------------------------

// Jobs whose operations run until they are cancelled: while they wait, a job that would take
// what they hold past MaxHeldJobBytes is refused with a Fault naming it; once one has ended its
// share is free again.
TEST(JobBudget, JobsPastMaxHeldJobBytesAreRefusedUntilOneEnds)
{
    TestHome::Get();
    ArchiveSimHarness archive;
    archive.AddArchiveVolume(L'E');
    const ULONGLONG perFile = CXMLRequest::FILE_OBJECT_BYTES;
    TestEngine engine(L"MaxHeldJobBytes=\"" + std::to_wstring(4 * perFile) + L"\" CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);

    std::vector<std::shared_ptr<ScriptedRequest>> waiting;
    auto submit = [&](size_t files) {
        auto request = std::make_shared<ScriptedRequest>(engine.engine.get());
        request->ownOperations = 1;
        request->ownDone = false;
        request->ownScript.completeOnStart = false;
        const std::string xml = ArchiveOf(files);
        CStatus status = request->LoadRequest(xml.data(), xml.size());
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        CResponse submission;
        status = (*engine).SubmitRequest(request, submission);
        if (status.IsOK())
            waiting.push_back(request);
        return status;
    };
    CStatus first = submit(3);
    ASSERT_TRUE(first.IsOK()) << Describe(first);
    EXPECT_EQ(engine->HeldJobBytes(), 3 * perFile);

    CStatus refused = submit(2);
    EXPECT_EQ(EventOf(refused), 0xC00007DDu) << Describe(refused);
    EXPECT_EQ(ParamOf(refused, 1), std::to_wstring(4 * perFile));
    EXPECT_NE(refused.ErrorMessage().find(L"MaxHeldJobBytes"), std::wstring::npos) << Describe(refused);

    CStatus fits = submit(1);
    EXPECT_TRUE(fits.IsOK()) << Describe(fits);
    EXPECT_EQ(engine->HeldJobBytes(), 4 * perFile);

    // The first job ends; once its plug-ins are released what it held is free.
    ASSERT_TRUE(waiting.front()->Cancel().IsOK());
    EXPECT_TRUE(WaitFor([&] { return engine->HeldJobBytes() == perFile; }));
    CStatus again = submit(2);
    EXPECT_TRUE(again.IsOK()) << Describe(again);
    for (auto& job : waiting)
        job->Cancel().Ignored();
    EXPECT_TRUE(WaitFor([&] { return engine->HeldJobBytes() == 0; }));
}

}  // namespace
