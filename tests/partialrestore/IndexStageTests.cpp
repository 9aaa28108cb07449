// The archive stage: which files are indexed, the request the indexer receives, and how each
// answer completes its operation (once).
#include "SnipwellTestSupport.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "tests/support/indexer/IndexerTestServer.h"

using indexertest::Answer;
using indexertest::IndexerTestServer;

namespace snipwelltest {
namespace {

class SnipwellIndexStage : public SnipwellFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_indexer.Start("127.0.0.1"));
        m_request.RequestType = REQUEST_ARCHIVE;
        m_request.jobID = L"JOB1";
        m_request.archiveRoot = L"\\\\?\\E:\\";
    }
    void TearDown() override { m_indexer.Stop(); }

    // Port and a 5000 ReceiveTimeout come first, and any extra configuration elements are appended
    // after them.
    std::unique_ptr<CCorvaneTransaction> Stage(const std::wstring& extra = L"")
    {
        return Configured(m_request, L"<Port>" + std::to_wstring(m_indexer.Port()) + L"</Port>" +
                                         L"<ReceiveTimeout>5000</ReceiveTimeout>" + extra);
    }

    // Runs the stage and starts every operation, as the request engine would.
    void RunStage(CCorvaneTransaction& transaction, bool& done)
    {
        // PreProcess reports through done, so it is cleared first. An ASSERT failing here returns
        // only from this helper, not from the calling test.
        done = false;
        CStatus status = transaction.PreProcess(&done);
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        for (CCorvaneOperation* operation : transaction.Operations)
            ASSERT_TRUE(operation->Start().IsOK());
    }

    FakeRequest m_request;
    IndexerTestServer m_indexer;
};

TEST_F(SnipwellIndexStage, ExtensionFilterTable)
{
    struct Case
    {
        const char* name;
        std::wstring extra;
        std::vector<std::wstring> files;
        std::vector<std::wstring> indexed;
    };
    const Case cases[] = {
        {"include mov", L"<IncludeExtension>.mov</IncludeExtension>", {L"a.MOV", L"a.mxf", L"noext"}, {L"a.MOV", L"noext"}},
        {"exclude xml", L"<ExcludeExtension>.xml</ExcludeExtension>", {L"b.XML", L"b.mxf", L"c.xml.mxf"}, {L"b.mxf", L"c.xml.mxf"}},
        {"include and exclude", L"<IncludeExtension>.mxf</IncludeExtension><ExcludeExtension>.MXF</ExcludeExtension>",
         {L"a.mxf", L"b.mov"}, {}},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = REQUEST_ARCHIVE;
        request.jobID = L"J";
        request.archiveRoot = L"\\\\?\\E:\\";
        for (const auto& file : c.files)
            AddFile(request, L"clips", file);
        // Configured gets no port and no operation is started, so PreProcess only builds
        // operations. That is why the indexer counts no requests at the end.
        auto transaction = Configured(request, c.extra);
        bool done = false;
        ASSERT_TRUE(transaction->PreProcess(&done).IsOK()) << c.name;
        std::vector<std::wstring> indexed;
        for (CCorvaneOperation* operation : transaction->Operations)
            indexed.push_back(operation->GetFileName());
        EXPECT_EQ(indexed, c.indexed) << c.name;
        // The file total and the number of AddOperation calls both equal the indexed count. done
        // becomes true only when nothing was indexed, as in the third case.
        EXPECT_EQ(transaction->TotalFiles.load(), c.indexed.size()) << c.name;
        EXPECT_EQ(done, c.indexed.empty()) << c.name;
        EXPECT_EQ(request.CountCalls("AddOperation"), c.indexed.size()) << c.name;
    }
    EXPECT_EQ(m_indexer.RequestCount(), 0u);
}

TEST_F(SnipwellIndexStage, MetadataFileSkipped)
{
    m_request.assetMetadataFile = L"asset.xml";
    AddFile(m_request, L"clips", L"ASSET.XML");
    AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Stage();
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    ASSERT_EQ(transaction->Operations.size(), 1u);
    EXPECT_EQ(transaction->Operations.front()->GetFileName(), L"a.mxf");
    EXPECT_FALSE(done);
}

TEST_F(SnipwellIndexStage, RequestTargetIsThePercentEncodedArchivedPath)
{
    AddFile(m_request, L"clips", L"a b&c\u00e9~.mov");
    auto transaction = Stage();
    CompletionWaiter waiter(m_request);
    bool done = false;
    RunStage(*transaction, done);
    // Waits for one OperationComplete call before reading what the server recorded.
    ASSERT_TRUE(waiter.WaitFor(1));
    auto requests = m_indexer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/indexfile?filepath=E%3A%5Cclips%5Ca%20b%26c%C3%A9~.mov");
    EXPECT_TRUE(requests[0].indexRequest);
    EXPECT_EQ(requests[0].filePath, L"E:\\clips\\a b&c\u00e9~.mov");
    EXPECT_EQ(requests[0].userAgent, "Tavrenn Development Release");
    auto completions = m_request.CallsNamed("OperationComplete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].status.IsOK());
}

// A request's own object keeps its file in a folder of its own, as the transfers archive it.
TEST_F(SnipwellIndexStage, AnObjectsFileLiesInItsOwnFolder)
{
    // The object is created under folder Media, then given the local name clip.mxf. Its archived
    // path nests clip.mxf inside a folder of the same name.
    m_request.FileObjects.emplace_back(m_search, L"Media", L"");
    ASSERT_TRUE(m_request.FileObjects.back().SetLocalName(L"clip.mxf").IsOK());
    auto transaction = Stage();
    CompletionWaiter waiter(m_request);
    bool done = false;
    RunStage(*transaction, done);
    ASSERT_TRUE(waiter.WaitFor(1));
    auto requests = m_indexer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].filePath, L"E:\\Media\\clip.mxf\\clip.mxf");
}

// A 500 ms ReceiveTimeout lets Delayed(3000) run out. Result matching is case-sensitive:
// "succeeded" fails with the same event as "Failed". A chunked answer is joined before it is
// parsed. For the events 0xC0000BB8 and 0xC00003E8 only the failure itself is checked, not the
// event.
TEST_F(SnipwellIndexStage, AnswerTable)
{
    struct Case
    {
        const char* name;
        Answer answer;
        // The event column doubles as the expected outcome: 0 means the operation must succeed.
        DWORD event;  // 0: success
        // The code column is compared only when it is non-zero, as in the server error, closed and
        // too slow cases.
        DWORD code;   // 0: not checked
    };
    const Case cases[] = {
        {"Succeeded", Answer::Succeeded(), 0, 0},
        {"lower case", Answer::Result("succeeded"), 0xC0002EE2, 0},
        {"Failed", Answer::Result("Failed"), 0xC0002EE2, 0},
        {"no attribute", Answer::NoAttribute(), 0xC0000BB8, 0},
        {"other root", Answer::OtherRoot(), 0xC00003E8, 0},
        {"malformed", Answer::Raw(200, "<IndexerReport IndexResult=\"Succeeded\""), 0xC00003E8, 0},
        {"empty", Answer::Raw(200, ""), 0xC00003E8, 0},
        {"chunked", Answer::InChunks({"<IndexerReport ", "IndexResult=", "\"Succeeded\"/>"}, 50), 0, 0},
        {"server error", Answer::Raw(500, "<Error/>"), 0xC0000FAA, 500},
        {"closed", Answer::CloseWithoutAnswer(), 0xC0000FAA, 12030},
        {"too slow", Answer::Delayed(3000), 0xC0000FAA, 12002},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = REQUEST_ARCHIVE;
        request.jobID = L"J";
        request.archiveRoot = L"\\\\?\\E:\\";
        CFileObject& file = AddFile(request, L"clips", L"take.mxf");
        (void)file;
        // The answer is scripted before the transaction runs, so the one request from this case
        // receives it.
        m_indexer.Script(c.answer);
        auto transaction = Configured(request, L"<Port>" + std::to_wstring(m_indexer.Port()) +
                                                   L"</Port><ReceiveTimeout>500</ReceiveTimeout>");
        CompletionWaiter waiter(request);
        bool done = false;
        RunStage(*transaction, done);
        ASSERT_TRUE(waiter.WaitFor(1)) << c.name;
        // Every late call of the web client has been made once its thread is gone.
        RunStopHooks();
        auto completions = request.CallsNamed("OperationComplete");
        ASSERT_EQ(completions.size(), 1u) << c.name;
        const CStatus& result = completions[0].status;
        if (!c.event)
            EXPECT_TRUE(result.IsOK()) << c.name << ": " << Utf8FromWide(result.ErrorMessage());
        else
        {
            EXPECT_FALSE(result.IsOK()) << c.name;
            if (c.event != 0xC0000BB8 && c.event != 0xC00003E8)
            {
                EXPECT_EQ(result.ErrorEvent(), c.event) << c.name;
            }
            if (c.code)
            {
                EXPECT_EQ(result.ErrorCode(), c.code) << c.name;
            }
        }
        if (c.event == 0xC0002EE2)
        {
            // For the 0xC0002EE2 failures the error carries the file name and the exact result
            // text returned, for example take.mxf and "succeeded".
            ASSERT_NE(result.Error(), nullptr);
            EXPECT_EQ(result.Error()->Param(0), L"take.mxf");
            EXPECT_EQ(result.Error()->Param(1), WideFromUtf8(c.answer.result));
        }
        // Sets the engine's partner API to the fixture's m_partner after every case, so each case
        // starts from the same one.
        CWorkerEngineImpl::Instance().SetPartnerApi(m_partner);
    }
}

// Nothing is expected to listen on port 1. A refused connection gives event 0xC0000FAE with code
// 12029, not the 0xC0000FAA that the answer failures carry.
TEST_F(SnipwellIndexStage, RefusedConnectionFailsTheOperation)
{
    AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Configured(m_request, L"<Port>1</Port>");
    CompletionWaiter waiter(m_request);
    bool done = false;
    RunStage(*transaction, done);
    ASSERT_TRUE(waiter.WaitFor(1));
    RunStopHooks();
    auto completions = m_request.CallsNamed("OperationComplete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status.ErrorEvent(), 0xC0000FAEu);
    EXPECT_EQ(completions[0].status.ErrorCode(), 12029u);
}

// Seventeen 1 MiB chunks make a 17 MiB answer, which is larger than the cap. It must end with
// ERROR_INSUFFICIENT_BUFFER and exactly one completion.
TEST_F(SnipwellIndexStage, AnswerLongerThanTheCapFailsOnce)
{
    AddFile(m_request, L"clips", L"a.mxf");
    std::vector<std::string> chunks(17, std::string(1024 * 1024, ' '));
    m_indexer.Script(Answer::InChunks(chunks, 0));
    // A loaded machine may pause a large transfer: only the cap may end this one.
    auto transaction = Configured(m_request, L"<Port>" + std::to_wstring(m_indexer.Port()) +
                                                 L"</Port><ReceiveTimeout>120000</ReceiveTimeout>");
    CompletionWaiter waiter(m_request);
    bool done = false;
    RunStage(*transaction, done);
    // The 150000 ms wait is longer than the 120000 ms ReceiveTimeout, so the test cannot time out
    // before the operation has completed.
    ASSERT_TRUE(waiter.WaitFor(1, 150000));
    RunStopHooks();
    auto completions = m_request.CallsNamed("OperationComplete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status.ErrorCode(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Every AddOperation returns failure 1450. PreProcess stops after the first call, passes that code
// back and leaves no operation and no counted file. done stays false.
TEST_F(SnipwellIndexStage, RegistrationRefusedDestroysTheOperation)
{
    AddFile(m_request, L"clips", L"a.mxf");
    AddFile(m_request, L"clips", L"b.mxf");
    m_request.addOperationResult = FakeFailure(1450);
    auto transaction = Stage();
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    EXPECT_EQ(status.ErrorCode(), 1450u);
    EXPECT_TRUE(transaction->Operations.empty());
    EXPECT_EQ(transaction->TotalFiles.load(), 0u);
    EXPECT_EQ(m_request.CountCalls("AddOperation"), 1u);
    EXPECT_FALSE(done);
}

}  // namespace
}  // namespace snipwelltest
