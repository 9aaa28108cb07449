// The restore stage on simulated volumes: request documents, index-file probes, request files,
// the produced clip and the clean-up.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "SnipwellTestSupport.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"

namespace snipwelltest {
namespace {

// Reads the whole file into a string. If the file is absent, nothing is streamed in and the result
// is empty. That is why checks on a record that may already have been deleted can call it without
// guarding.
std::string ReadText(const std::string& path)
{
    // Binary mode hands the bytes back unchanged, so the checks on the leading "<?xml" and on
    // exact element text see what was actually written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every test gets an archive volume E with an empty Restore folder, and a plain drive M with
// Requests and Index folders. It also gets a restore request for job "J" rooted at E. Operation
// names in these tests are built from that job ID, as in "J-0000".
class SnipwellRestoreStage : public SnipwellFixture
{
protected:
    // The folders are made up front. The stage writes request files under M's Requests folder,
    // looks for index files under M's Index folder, and the tests drop cut clips into E's Restore
    // folder.
    void SetUp() override
    {
        m_sim.AddArchiveVolume('E');
        m_sim.AddPlainDrive('M');
        std::filesystem::create_directories(m_sim.Root('M') + "/Requests");
        std::filesystem::create_directories(m_sim.Root('M') + "/Index");
        std::filesystem::create_directories(m_sim.Root('E') + "/Restore");
        m_request.RequestType = REQUEST_RESTORE;
        m_request.jobID = L"J";
        m_request.archiveRoot = m_sim.LongRoot('E');
    }

    // Builds a transaction from m_request plus extra configuration, wraps the partials in a
    // Restore element and parses them. Failures are recorded with EXPECT rather than ASSERT,
    // because googletest's ASSERT macros cannot return from a function that returns a value. The
    // caller therefore always gets the transaction back.
    std::unique_ptr<CCorvaneTransaction> Stage(const std::wstring& partials, const std::wstring& extra = L"")
    {
        auto transaction = Configured(m_request, extra);
        RequestElement element(L"<Restore>" + partials + L"</Restore>");
        EXPECT_NE(element.Node(), nullptr);
        CStatus status = transaction->ParseXMLRequest(element.Node());
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        return transaction;
    }

    // The stage of clips/a.mxf run and its one operation started: its request file went out.
    std::unique_ptr<CCorvaneTransaction> Started(const std::wstring& extra = L"")
    {
        auto transaction = Stage(kTwoPartials, kDefaults + extra);
        bool done = false;
        // PreProcess must run before any operation exists. Only then can its single operation be
        // started.
        EXPECT_TRUE(transaction->PreProcess(&done).IsOK());
        EXPECT_EQ(transaction->Operations.size(), 1u);
        // Guards the call to front(): when PreProcess made no operation, the vector is empty and
        // the EXPECT on its size has already reported the failure.
        if (!transaction->Operations.empty())
        {
            EXPECT_TRUE(transaction->Operations.front()->Start().IsOK());
        }
        return transaction;
    }

    // A source clip in the archive and its index file.
    void Clip(const std::string& inner, const std::string& index)
    {
        m_sim.WriteFile('E', inner, "clip data");
        // An empty index name writes no index file at all, which lets a case make every index
        // probe fail.
        if (!index.empty())
            m_sim.WriteFile('M', "Index/" + index, "index");
    }

    // Gives the host path of a file in M's Requests folder, so tests can read what the stage wrote
    // there.
    std::string RequestFile(const std::string& name) { return m_sim.Root('M') + "/Requests/" + name; }

    // Builds the Clip element the stage is expected to write, using the name for both UID and
    // Title. The tests look for it as a substring of the request file, so the element order here
    // has to match the written order exactly.
    static std::wstring ClipText(const std::wstring& name, const std::wstring& file, const std::wstring& start,
                                 const std::wstring& end, const std::wstring& video, const std::wstring& audio)
    {
        return L"<Clip><UID>" + name + L"</UID><Title>" + name + L"</Title><File>" + file + L"</File><Start>" +
               start + L"</Start><End>" + end + L"</End><NumberVideoTracks>" + video +
               L"</NumberVideoTracks><NumberAudioTracks>" + audio + L"</NumberAudioTracks></Clip>";
    }

    ArchiveSimHarness m_sim;
    FakeRequest m_request;
    // These defaults fill any partial that leaves them out: frame rate 25, one video track and two
    // audio tracks.
    const std::wstring kParameters = L"<Parameters><FrameRate>25</FrameRate>"
                                     L"<Clip><NumberVideoTracks>1</NumberVideoTracks>"
                                     L"<NumberAudioTracks>2</NumberAudioTracks></Clip></Parameters>";
    const std::wstring kDefaults = L"<PFRIndexExtension>.idx</PFRIndexExtension>" + kParameters;
    const std::wstring kTwoPartials = L"<Partial><TimeIn>0.0.1.0</TimeIn><TimeOut>0.0.2.0</TimeOut></Partial>"
                                      L"<Partial><TimeIn>0:0:5;0</TimeIn><TimeOut>0:0:6;12</TimeOut>"
                                      L"<NumberAudioTracks>8</NumberAudioTracks><FrameRate>30</FrameRate></Partial>";
};

// There is one operation per file, not per partial. Three files with two partials give three
// operations, and each request document carries both partials as two clips.
TEST_F(SnipwellRestoreStage, ThreeFilesTwoPartialsGiveThreeRequestFiles)
{
    const char* names[] = {"a.mxf", "b.mxf", "c.mxf"};
    for (const char* name : names)
    {
        Clip(std::string("clips/") + name, std::string("clips/") + name);
        AddFile(m_request, L"clips", WideFromUtf8(name));
    }
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    // Operations are still outstanding after PreProcess, so done stays false.
    EXPECT_FALSE(done);
    ASSERT_EQ(transaction->Operations.size(), 3u);
    EXPECT_EQ(transaction->TotalFiles.load(), 3u);
    int position = 0;
    for (CCorvaneOperation* operation : transaction->Operations)
    {
        // The expected name is the job ID, a dash, and a four-digit ordinal from zero: J-0000,
        // J-0001, J-0002. This string building only holds for fewer than ten files.
        std::wstring name = L"J-000" + std::to_wstring(position);
        EXPECT_EQ(operation->Name(), name);
        // Each operation's name is already registered with the worker engine when PreProcess
        // returns, before Start.
        EXPECT_TRUE(CWorkerEngineImpl::Instance().IsRegistered(name));
        ASSERT_TRUE(operation->Start().IsOK());
        // Clip wrote each index under the archived name itself, so the stage finds it as M:\Index
        // plus the inner path with backslashes.
        std::wstring index = L"M:\\Index\\clips\\" + WideFromUtf8(names[position]);
        std::wstring body = L"<CorvaneEDL version=\"2.0\"><ClipList>" +
                            ClipText(name, index, L"0:0:1;0", L"0:0:2;0", L"1", L"2") +
                            ClipText(name, index, L"0:0:5;0", L"0:0:6;12", L"1", L"8") +
                            L"</ClipList><FrameRate>30</FrameRate></CorvaneEDL>";
        // Start writes the request file as the operation name plus ".XML".
        std::string written = ReadText(RequestFile(Utf8FromWide(name) + ".XML"));
        // UTF-8 without a byte-order mark, the declaration first, then the document.
        ASSERT_GE(written.size(), 5u);
        EXPECT_EQ(written.substr(0, 5), "<?xml");
        EXPECT_NE(written.find(Utf8FromWide(body)), std::string::npos) << written;
        // No ".XML.tmp" file may remain next to the finished request file.
        EXPECT_FALSE(std::filesystem::exists(RequestFile(Utf8FromWide(name) + ".XML.tmp")));
        // The path is reported in drive-letter form, not as the simulated host path.
        EXPECT_EQ(operation->RequestFilePath(), L"M:\\Requests\\" + name + L".XML");
        ++position;
    }
    // The request's own restore reads from the restore folder.
    for (CFileObject& file : m_request.FileObjects)
        EXPECT_EQ(file.GetArchivePath(), L"Restore");
    // AddOperation is called on the request once per operation, here three times.
    EXPECT_EQ(m_request.CountCalls("AddOperation"), 3u);
}

// A request's own object keeps its file in a folder of its own ("Media\clip.mxf\clip.mxf"), as
// the transfers archive it: the source and its index file are found there, and once the clip is
// cut the request's restore reads it from the restore folder by its name.
TEST_F(SnipwellRestoreStage, AnObjectsFileIsReadFromItsOwnFolder)
{
    // The source sits in its own folder Media/clip.mxf. Its index clip.idx is found by putting the
    // configured ".idx" in place of ".mxf".
    Clip("Media/clip.mxf/clip.mxf", "Media/clip.mxf/clip.idx");
    // The object's folder is "Media" and its local name is set just below. The clip's own folder
    // comes from that name.
    m_request.FileObjects.emplace_back(m_search, L"Media", L"");
    CFileObject& file = m_request.FileObjects.back();
    ASSERT_TRUE(file.SetLocalName(L"clip.mxf").IsOK());
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    CCorvaneOperation* operation = transaction->Operations.front();
    ASSERT_TRUE(operation->Start().IsOK());
    // The index path in the request document keeps the clip's own folder: Media\clip.mxf\clip.idx.
    EXPECT_NE(ReadText(RequestFile("J-0000.XML")).find("<File>M:\\Index\\Media\\clip.mxf\\clip.idx</File>"),
              std::string::npos);
    // This stands in for the partner: the cut clip appears in the restore folder under the
    // operation's name.
    m_sim.WriteFile('E', "Restore/J-0000.mxf", "cut clip");
    // PrepareToCommit finds the cut clip and repoints the file object at it. The object then reads
    // Restore\J-0000.mxf instead of the source.
    ASSERT_TRUE(operation->PrepareToCommit().IsOK());
    EXPECT_EQ(file.GetArchivePath(), L"Restore");
    EXPECT_EQ(file.GetLocalName(), L"J-0000.mxf");
}

// Escaped markup inside the partial's values must reach the request file still as text, never as
// nested elements.
TEST_F(SnipwellRestoreStage, RequestTextsEnterAsText)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Stage(L"<Partial><TimeIn>1.2.3.4</TimeIn><TimeOut>1.2.3.5</TimeOut>"
                             L"<FrameRate>25&lt;/FrameRate&gt;&amp;</FrameRate>"
                             L"<NumberVideoTracks>&lt;x/&gt;</NumberVideoTracks></Partial>",
                             kDefaults);
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    CCorvaneOperation* operation = transaction->Operations.front();
    ASSERT_TRUE(operation->Start().IsOK());
    CXMLDocument written("CorvaneEDL");
    std::string text = ReadText(RequestFile("J-0000.XML"));
    // Loading the written file back checks that it is well-formed. Casting the loaded document to
    // a wide string gives its serialised text to search.
    ASSERT_TRUE(written.LoadXML(text.data(), text.size()).IsOK());
    std::wstring serialised = static_cast<const wchar_t*>(written);
    EXPECT_NE(serialised.find(L"<FrameRate>25&lt;/FrameRate&gt;&amp;</FrameRate>"), std::wstring::npos);
    EXPECT_NE(serialised.find(L"<NumberVideoTracks>&lt;x/&gt;</NumberVideoTracks>"), std::wstring::npos);
}

// Each case writes at most one index file and checks which File path ends up in the request
// document. With no index file, PreProcess fails with the expected event.
TEST_F(SnipwellRestoreStage, IndexFileProbes)
{
    struct Case
    {
        const char* name;
        std::string source;  // inner path of the clip (prefix "clips")
        std::string index;   // index file written under Index/ ("" none)
        std::wstring expected;  // "File", or "" for 0xC0002EE4
    };
    const Case cases[] = {
        {"archived name", "clips/a.mxf", "clips/a.mxf", L"M:\\Index\\clips\\a.mxf"},
        {"first extension", "clips/a.mxf", "clips/a.idx", L"M:\\Index\\clips\\a.idx"},
        {"second extension", "clips/a.mxf", "clips/a.ind", L"M:\\Index\\clips\\a.ind"},
        {"name without dot", "clips/take1", "clips/take1.idx", L"M:\\Index\\clips\\take1.idx"},
        {"dotted folder", "clips.2024/take1", "clips.2024/take1.ind", L"M:\\Index\\clips.2024\\take1.ind"},
        {"none", "clips/a.mxf", "", L""},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = REQUEST_RESTORE;
        // Keeps each case's operation name distinct. For example, "first extension" gives job
        // "firsx" and operation "firsx-0000", and the check for a missing registration then looks
        // at that case alone.
        request.jobID = WideFromUtf8(c.name).substr(0, 4) + L"x";
        request.archiveRoot = m_sim.LongRoot('E');
        // The Index folder is emptied each round. Otherwise an index file left by an earlier case,
        // such as clips/a.mxf, would satisfy the "none" case.
        std::filesystem::remove_all(m_sim.Root('M') + "/Index");
        std::filesystem::create_directories(m_sim.Root('M') + "/Index");
        Clip(c.source, c.index);
        std::wstring source = WideFromUtf8(c.source);
        // Splits the inner path at its last slash into folder and name. "clips.2024/take1" gives
        // "clips.2024" and "take1".
        size_t slash = source.rfind(L'/');
        AddFile(request, source.substr(0, slash), source.substr(slash + 1));
        auto transaction = Configured(request, L"<PFRIndexExtension>.idx</PFRIndexExtension>"
                                               L"<PFRIndexExtension>.ind</PFRIndexExtension>" + kParameters);
        RequestElement element(L"<Restore>" + kTwoPartials + L"</Restore>");
        ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
        bool done = false;
        CStatus status = transaction->PreProcess(&done);
        if (c.expected.empty())
        {
            // The error's first parameter names the file whose index was not found. No operation
            // or registration may be left behind.
            EXPECT_EQ(status.ErrorEvent(), 0xC0002EE4u) << c.name;
            ASSERT_NE(status.Error(), nullptr);
            EXPECT_EQ(status.Error()->Param(0), L"a.mxf");
            EXPECT_TRUE(transaction->Operations.empty());
            EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(request.jobID + L"-0000"));
            continue;
        }
        ASSERT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
        // RequestDocument is readable right after PreProcess, so these cases check the document
        // without starting the operation.
        std::wstring document = static_cast<const wchar_t*>(transaction->Operations.front()->RequestDocument());
        EXPECT_NE(document.find(L"<File>" + c.expected + L"</File>"), std::wstring::npos)
            << c.name << ": " << Utf8FromWide(document);
    }
}

// Each case leaves out one value and expects the failure to name it. Success needs a frame rate
// and audio tracks, from the partial or the parameters, and both times.
TEST_F(SnipwellRestoreStage, ClipDefaultsAndMissingValues)
{
    struct Case
    {
        const char* name;
        std::wstring parameters;
        std::wstring partial;
        // This holds the element name the error reports. A missing TimeOut is reported as "End",
        // the name of the clip element it would fill.
        std::wstring missing;  // "" success
    };
    const std::wstring times = L"<TimeIn>1.2.3.4</TimeIn><TimeOut>1.2.3.5</TimeOut>";
    const Case cases[] = {
        {"defaults fill", kDefaults, times, L""},
        {"no audio default", L"<Parameters><FrameRate>25</FrameRate><Clip><NumberVideoTracks>1</NumberVideoTracks></Clip></Parameters>",
         times, L"NumberAudioTracks"},
        {"no frame rate", L"<Parameters><Clip><NumberVideoTracks>1</NumberVideoTracks><NumberAudioTracks>2</NumberAudioTracks></Clip></Parameters>",
         times, L"FrameRate"},
        {"no time out", kDefaults, L"<TimeIn>1.2.3.4</TimeIn>", L"End"},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = REQUEST_RESTORE;
        // Gives jobs D0, D1 and so on, so each round's operation name is distinct.
        request.jobID = L"D" + std::to_wstring(round++);
        request.archiveRoot = m_sim.LongRoot('E');
        Clip("clips/a.mxf", "clips/a.mxf");
        AddFile(request, L"clips", L"a.mxf");
        auto transaction = Configured(request, c.parameters);
        RequestElement element(L"<Restore><Partial>" + c.partial + L"</Partial></Restore>");
        ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
        bool done = false;
        CStatus status = transaction->PreProcess(&done);
        if (c.missing.empty())
        {
            ASSERT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
            std::wstring document = static_cast<const wchar_t*>(transaction->Operations.front()->RequestDocument());
            // The partial gives no audio tracks, so the 2 here can only come from the parameters'
            // default.
            EXPECT_NE(document.find(L"<NumberAudioTracks>2</NumberAudioTracks>"), std::wstring::npos);
            continue;
        }
        EXPECT_EQ(status.ErrorEvent(), 0xC0002EE1u) << c.name;
        ASSERT_NE(status.Error(), nullptr);
        EXPECT_EQ(status.Error()->Param(0), c.missing) << c.name;
        EXPECT_TRUE(transaction->Operations.empty());
        EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(request.jobID + L"-0000"));
    }
}

// The Parameters element here carries only Speed, which the stage does not accept. PreProcess then
// fails with the expected event.
TEST_F(SnipwellRestoreStage, UnknownParameterRefused)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Stage(kTwoPartials, L"<Parameters><Speed>2</Speed></Parameters>");
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    EXPECT_EQ(status.ErrorEvent(), 0xC00003F2u);
}

TEST_F(SnipwellRestoreStage, ExistingRequestFileFailsStartAndCleanupLeavesIt)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    // A file with the operation's request name already exists, written by someone else.
    m_sim.WriteFile('M', "Requests/J-0000.XML", "someone else's");
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    CCorvaneOperation* operation = transaction->Operations.front();
    CStatus status = operation->Start();
    EXPECT_FALSE(status.IsOK());
    // Start refuses to overwrite it. RequestFilePath stays empty, so the later Cleanup has no file
    // of this operation to remove.
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(operation->RequestFilePath().empty());
    EXPECT_TRUE(transaction->Cleanup().IsOK());
    // The other file's content survives the cleanup, and no temporary file is left.
    EXPECT_EQ(ReadText(RequestFile("J-0000.XML")), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(RequestFile("J-0000.XML.tmp")));
}

TEST_F(SnipwellRestoreStage, ProducedClipBecomesTheLocalNameAndCleanupRemovesBoth)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    CFileObject& file = AddFile(m_request, L"clips", L"a.mxf");
    // A job ID that itself contains a dash still yields the name job plus "-0000", here
    // "a-name-0000".
    m_request.jobID = L"a-name";
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    CCorvaneOperation* operation = transaction->Operations.front();
    ASSERT_TRUE(operation->Start().IsOK());
    // Not there yet: error 2.
    CStatus missing = operation->PrepareToCommit();
    EXPECT_EQ(missing.ErrorCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    m_sim.WriteFile('E', "Restore/a-name-0000.mxf", "cut clip");
    ASSERT_TRUE(operation->PrepareToCommit().IsOK());
    EXPECT_EQ(file.GetLocalName(), L"a-name-0000.mxf");
    EXPECT_EQ(operation->ProducedPath(), m_sim.LongRoot('E') + L"Restore\\a-name-0000.mxf");
    ASSERT_TRUE(std::filesystem::exists(RequestFile("a-name-0000.XML")));
    // Cleanup removes both the produced clip and the request file that Start wrote.
    ASSERT_TRUE(transaction->Cleanup().IsOK());
    EXPECT_FALSE(std::filesystem::exists(m_sim.Root('E') + "/Restore/a-name-0000.mxf"));
    EXPECT_FALSE(std::filesystem::exists(RequestFile("a-name-0000.XML")));
}

TEST_F(SnipwellRestoreStage, RequestFolderEqualToRestoreFolderStillFindsTheClip)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    CFileObject& file = AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Configured(m_request, kDefaults);
    // With the request folder set to the restore folder, J-0000.XML lands beside where the clip
    // will appear. PrepareToCommit must not take the request document for the clip.
    transaction->RequestPath = L"E:\\Restore";
    RequestElement element(L"<Restore>" + kTwoPartials + L"</Restore>");
    ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    CCorvaneOperation* operation = transaction->Operations.front();
    ASSERT_TRUE(operation->Start().IsOK());
    ASSERT_TRUE(std::filesystem::exists(m_sim.Root('E') + "/Restore/J-0000.XML"));
    // Only the request document: no clip yet.
    EXPECT_EQ(operation->PrepareToCommit().ErrorCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A .mov clip is accepted too, and the local name keeps its extension.
    m_sim.WriteFile('E', "Restore/J-0000.mov", "cut clip");
    ASSERT_TRUE(operation->PrepareToCommit().IsOK());
    EXPECT_EQ(file.GetLocalName(), L"J-0000.mov");
}

TEST_F(SnipwellRestoreStage, SameNameRegisteredTwiceFails)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    // The first transaction registers J-0000. The second uses the same job and ordinal, so it asks
    // for the same name.
    auto first = Stage(kTwoPartials, kDefaults);
    bool done = false;
    ASSERT_TRUE(first->PreProcess(&done).IsOK());

    FakeRequest other;
    other.RequestType = REQUEST_RESTORE;
    other.jobID = L"J";
    other.archiveRoot = m_sim.LongRoot('E');
    AddFile(other, L"clips", L"a.mxf");
    auto second = Configured(other, kDefaults);
    RequestElement element(L"<Restore>" + kTwoPartials + L"</Restore>");
    ASSERT_TRUE(second->ParseXMLRequest(element.Node()).IsOK());
    CStatus status = second->PreProcess(&done);
    // Registering a name already held fails from the WorkerEngine module, and the second
    // transaction keeps no operation.
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BB9u);
    EXPECT_STREQ(status.ErrorModule(), "WorkerEngine");
    EXPECT_TRUE(second->Operations.empty());
    // The first registration is untouched.
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
    // The destroyed operation leaves the registry.
    first.reset();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
}

// An operation destroyed before its completion (CancelJob) while the partner still works: what
// a late report of its name does to a clip in the restore folder.
TEST_F(SnipwellRestoreStage, LateReportAfterCancellationTable)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    // Each case cancels one restore, drops a clip under its name, then posts a late report with
    // the given state and percent. It checks whether the clip and the cancellation record survive.
    // By the labels, "complete" (state 6) and "hundred" (state 4 at 100) remove both. "progress"
    // at 60 keeps both. "failed", "aborted", "expired" and "pushed-out" keep the clip but lose the
    // record. "never-started" has no record at all.
    struct Case
    {
        const wchar_t* job;
        int32_t state;
        int32_t percent;
        bool started;      // the request file went out before the cancellation
        DWORD keepMs;      // how long cancellations are remembered
        size_t count;      // and how many
        bool newerCancel;  // another cancellation follows this one
        bool clipStays;
        bool recordStays;
    };
    // These are the engine's defaults. They are put back after the table because the engine is one
    // instance shared by every test in the process.
    const DWORD keep = CWorkerEngineImpl::CANCELLED_KEEP_MS;
    const size_t count = CWorkerEngineImpl::MAX_CANCELLED;
    const Case cases[] = {
        {L"complete", 6, 0, true, keep, count, false, false, false},
        {L"hundred", 4, 100, true, keep, count, false, false, false},
        {L"progress", 4, 60, true, keep, count, false, true, true},
        {L"failed", 7, 0, true, keep, count, false, true, false},
        {L"aborted", 5, 0, true, keep, count, false, true, false},
        {L"never-started", 6, 0, false, keep, count, false, true, false},
        {L"expired", 6, 0, true, 0, count, false, true, false},
        {L"pushed-out", 6, 0, true, keep, 1, true, true, false},
    };
    // Makes, starts (or not) and cancels one restore of the job.
    auto cancelled = [&](const std::wstring& job, bool started) {
        FakeRequest request;
        request.RequestType = REQUEST_RESTORE;
        request.jobID = job;
        request.archiveRoot = m_sim.LongRoot('E');
        AddFile(request, L"clips", L"a.mxf");
        auto transaction = Configured(request, kDefaults);
        RequestElement element(L"<Restore>" + kTwoPartials + L"</Restore>");
        ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
        bool done = false;
        ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
        ASSERT_EQ(transaction->Operations.size(), 1u);
        if (started)
        {
            ASSERT_TRUE(transaction->Operations.front()->Start().IsOK());
        }
        ASSERT_TRUE(transaction->Cleanup().IsOK());
    };
    // Only the reports act here: the restore folder is not looked at meanwhile.
    CWorkerEngineImpl::Instance().SetCheckIntervals(3600000, CWorkerEngineImpl::CONNECTION_CHECK_MS);
    int lists = 0;
    for (const Case& c : cases)
    {
        const std::wstring name = std::wstring(c.job) + L"-0000";
        SCOPED_TRACE(Utf8FromWide(name));
        // The limits are set before cancelling. A keep time of 0 makes the record lapse at once,
        // and a count of 1 lets the next cancellation push this one out.
        CWorkerEngineImpl::Instance().SetCancelledLimits(c.keepMs, c.count);
        cancelled(c.job, c.started);
        if (c.newerCancel)
            cancelled(std::wstring(c.job) + L"-newer", true);
        const std::string clip = "Restore/" + Utf8FromWide(name) + ".mxf";
        m_sim.WriteFile('E', clip, "cut late");
        m_partner->Post({Movie(name, c.state, c.percent)});
        // Waits until the partner has served this case's list, one per case, so the report has
        // been handled before the checks.
        ASSERT_TRUE(m_partner->WaitForLists(++lists));
        EXPECT_EQ(std::filesystem::exists(m_sim.Root('E') + "/" + clip), c.clipStays);
        EXPECT_EQ(CWorkerEngineImpl::Instance().IsCancelledRecorded(name), c.recordStays);
    }
    CWorkerEngineImpl::Instance().SetCancelledLimits(keep, count);

    // A new operation of a remembered name owns it: the earlier one's record goes.
    cancelled(L"again", true);
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"again-0000"));
    FakeRequest request;
    request.RequestType = REQUEST_RESTORE;
    request.jobID = L"again";
    request.archiveRoot = m_sim.LongRoot('E');
    AddFile(request, L"clips", L"a.mxf");
    auto transaction = Configured(request, kDefaults);
    RequestElement element(L"<Restore>" + kTwoPartials + L"</Restore>");
    ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
    bool done = false;
    ASSERT_TRUE(transaction->PreProcess(&done).IsOK());
    // PreProcess registering the new operation under that name drops the earlier record. Otherwise
    // a late report could remove the new operation's clip.
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"again-0000"));
}

TEST_F(SnipwellRestoreStage, SilentPartnerFailsTheRestoreAfterItsLimit)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    // The waiter is made before the operation starts, so it catches the completion the engine
    // reports on its own.
    CompletionWaiter completions(m_request);
    // The configured partner report timeout is set low here. With no report from the partner, the
    // engine fails the operation soon after Start.
    auto transaction = Started(L"<PartnerReportTimeout>200</PartnerReportTimeout>");
    ASSERT_EQ(transaction->Operations.size(), 1u);
    CCorvaneOperation* operation = transaction->Operations.front();

    // The partner says nothing: the restore fails with 1460 and its request is withdrawn.
    ASSERT_TRUE(completions.WaitFor(1));
    auto results = completions.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, operation);
    EXPECT_EQ(results[0].second.ErrorCode(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_STREQ(results[0].second.ErrorModule(), "WorkerEngine");
    ASSERT_NE(results[0].second.Error(), nullptr);
    // Parameter 2 of the error is the operation's name.
    EXPECT_EQ(results[0].second.Error()->Param(2), L"J-0000");
    // The timeout withdraws the request file and clears RequestFilePath, so the partner no longer
    // sees the request.
    EXPECT_FALSE(std::filesystem::exists(RequestFile("J-0000.XML")));
    EXPECT_TRUE(operation->RequestFilePath().empty());
    // A clip it cuts after all is not left behind: recorded before the failure is reported.
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"J-0000"));
    // The engine lets go of the name once the report has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Registration is released only after the completion report returns, on the engine's side.
    // This polls for up to 60 seconds instead of checking once.
    while (CWorkerEngineImpl::Instance().IsRegistered(L"J-0000") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
    // Cleanup after such a failure still succeeds, with nothing left for it to remove.
    EXPECT_TRUE(transaction->Cleanup().IsOK());
}

TEST_F(SnipwellRestoreStage, RestoreGoneWithoutItsCleanupWithdrawsItsRequest)
{
    // As when the service stops with the restore waiting: the operations go, no clean-up runs.
    Clip("clips/a.mxf", "clips/a.mxf");
    AddFile(m_request, L"clips", L"a.mxf");
    auto transaction = Started();
    ASSERT_TRUE(std::filesystem::exists(RequestFile("J-0000.XML")));
    // Destroying the transaction without Cleanup must itself withdraw the request file and record
    // the name as cancelled.
    transaction.reset();
    EXPECT_FALSE(std::filesystem::exists(RequestFile("J-0000.XML")));
    EXPECT_FALSE(std::filesystem::exists(RequestFile("J-0000.XML.tmp")));
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"J-0000"));
}

TEST_F(SnipwellRestoreStage, ClipOfAGoneRestoreIsRemovedWhenItComes)
{
    // The partner cuts the clip after the job was cancelled, and no report of it comes.
    namespace fs = std::filesystem;
    Clip("clips/a.mxf", "clips/a.mxf");
    // A 20 ms check interval makes the engine look at the restore folder often, which is how a
    // clip arriving without any report is found.
    CWorkerEngineImpl::Instance().SetCheckIntervals(20, CWorkerEngineImpl::CONNECTION_CHECK_MS);
    const std::string restore = m_sim.Root('E') + "/Restore";
    m_sim.WriteFile('E', "outside.mxf", "not the partner's");
    // A link, a folder and another ordinal's file are set up beside the name. They show that only
    // a regular file of the cancelled operation's name is removed.
    fs::create_symlink(m_sim.Root('E') + "/outside.mxf", restore + "/J-0000.lnk");
    fs::create_directory(restore + "/J-0000.dir");
    m_sim.WriteFile('E', "Restore/J-0001.mxf", "another job's clip");
    AddFile(m_request, L"clips", L"a.mxf");
    // The temporary transaction lives only to the end of this statement, after its Cleanup has
    // recorded J-0000.
    ASSERT_TRUE(Started()->Cleanup().IsOK());
    ASSERT_TRUE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"J-0000"));
    m_sim.WriteFile('E', "Restore/J-0000.mxf", "cut late");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(restore + "/J-0000.mxf"); }));
    // Once its clip has been removed, the name leaves the record.
    EXPECT_TRUE(Eventually([&] { return !CWorkerEngineImpl::Instance().IsCancelledRecorded(L"J-0000"); }));
    // Links, folders and other names stay.
    EXPECT_TRUE(fs::is_symlink(restore + "/J-0000.lnk"));
    EXPECT_TRUE(fs::is_directory(restore + "/J-0000.dir"));
    EXPECT_TRUE(fs::exists(restore + "/J-0001.mxf"));
    EXPECT_TRUE(fs::exists(m_sim.Root('E') + "/outside.mxf"));
}

// The record of gone restores is kept in the home, so it outlives the process: after a start it
// is read again, a clip the partner cut meanwhile is removed, a name past its day is dropped with
// its clip left alone, a line that does not read is skipped, and the record goes once empty.
TEST_F(SnipwellRestoreStage, TheRecordOfGoneRestoresOutlivesTheProcess)
{
    namespace fs = std::filesystem;
    // Names earlier tests of this process left in the engine's memory are not this home's.
    CWorkerEngineImpl::Instance().ForgetCancelled();
    Clip("clips/a.mxf", "clips/a.mxf");
    CWorkerEngineImpl::Instance().SetCheckIntervals(20, CWorkerEngineImpl::CONNECTION_CHECK_MS);
    AddFile(m_request, L"clips", L"a.mxf");
    ASSERT_TRUE(Started()->Cleanup().IsOK());
    // Each line of the record holds a time in seconds, a tab, the operation name, a tab, then the
    // restore folder.
    const std::string record = m_programHome.Sub("SnipwellRemovals.txt");
    EXPECT_TRUE(Eventually([&] { return ReadText(record).find("\tJ-0000\t") != std::string::npos; }))
        << ReadText(record);

    // The service stops; what it knows of J-0000 is in the home alone.
    RunStopHooks();
    const std::string text = ReadText(record);
    const size_t line = text.find("\tJ-0000\t");
    ASSERT_NE(line, std::string::npos) << text;
    const size_t end = text.find('\n', line);
    // The folder starts right after the 8 characters of "\tJ-0000\t": a tab, the six-character
    // name and a tab. It runs up to the line's end.
    const std::string folder = text.substr(line + 8, end - line - 8);
    EXPECT_EQ(WideFromUtf8(folder), m_sim.LongRoot('E') + L"Restore\\");
    // Emptying the memory means the only way J-0000 can be named again is by reading the record.
    CWorkerEngineImpl::Instance().ForgetCancelled();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"J-0000"));

    // Meanwhile the partner cut the clip; an earlier run left a name past its day, and a line the
    // next start cannot read.
    m_sim.WriteFile('E', "Restore/J-0000.mxf", "cut while stopped");
    m_sim.WriteFile('E', "Restore/OLD-0000.mxf", "cut two days ago");
    {
        std::ofstream append(record, std::ios::app);
        // The time is 2 * 24 * 3600 = 172800 seconds before now. That puts OLD-0000 past its day,
        // so it is dropped without its clip being touched.
        append << (time(nullptr) - 2 * 24 * 3600) << "\tOLD-0000\t" << folder << "\n";
        append << "not a line of the record\n";
    }
    // ResumeRemovals reads the record again. It skips the unreadable line, drops OLD-0000, and
    // goes looking for J-0000's clip.
    ASSERT_TRUE(CWorkerEngineImpl::Instance().ResumeRemovals().IsOK());
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsCancelledRecorded(L"OLD-0000"));
    // The memory was emptied above, so only the record read again can name J-0000. Its clip is
    // looked for at once, so the name may already be gone again by the time a check here runs.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(m_sim.Root('E') + "/Restore/J-0000.mxf"); }));
    // With J-0000 handled and nothing else valid left, the record file itself is deleted.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(record); })) << ReadText(record);
    EXPECT_TRUE(fs::exists(m_sim.Root('E') + "/Restore/OLD-0000.mxf"));
}

TEST_F(SnipwellRestoreStage, PathLeavingItsRootRefusedBeforeAnything)
{
    Clip("clips/a.mxf", "clips/a.mxf");
    // An object whose folder climbs out of its root with "..\..\" must be refused.
    m_request.FileObjects.emplace_back(m_search, L"..\\..\\outside", L"");
    ASSERT_TRUE(m_request.FileObjects.back().SetLocalName(L"a.mxf").IsOK());
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    // The refusal comes in PreProcess: no operation, no AddOperation call and no request file.
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(transaction->Operations.empty());
    EXPECT_EQ(m_request.CountCalls("AddOperation"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(m_sim.Root('M') + "/Requests"));
}

// No clip is written for gone.mxf, so the stage's look at the source fails.
TEST_F(SnipwellRestoreStage, MissingSourceIsTheSystemsError)
{
    AddFile(m_request, L"clips", L"gone.mxf");
    auto transaction = Stage(kTwoPartials, kDefaults);
    bool done = false;
    CStatus status = transaction->PreProcess(&done);
    // Either system error is accepted, since the missing file may be reported as file not found or
    // path not found.
    EXPECT_TRUE(status.ErrorCode() == ERROR_FILE_NOT_FOUND || status.ErrorCode() == ERROR_PATH_NOT_FOUND)
        << status.ErrorCode();
    // No operation is made for a source that is not there.
    EXPECT_TRUE(transaction->Operations.empty());
}

}  // namespace
}  // namespace snipwelltest
