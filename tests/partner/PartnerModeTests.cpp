// Partner mode of the partner test server: the checks of request documents, the names it takes,
// files it must not block on, and each notification script as the real partner client library
// reports it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include "partner/cvAPI/cvAPI.h"
#include "platform/Sync.h"
#include "tests/support/TempDir.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;

// Bounded wait in milliseconds for each request, step, frame, event and program line; a wait that
// runs out fails the check instead of hanging the test.
constexpr DWORD kWait = 30000;
// Longer bound, used only for the first line a started program prints, before it has shown any
// output.
constexpr DWORD kReadyWait = 120000;

// A document as the add-in writes it, for the name; edit changes its text before it is written.
std::string Document(const std::string& uid, const std::string& file = "M:\\Index\\clips\\a.mxf",
                     const std::string& start = "0:0:1;0", const std::string& frameRate = "25")
{
    // Builds two clips that both carry uid as UID and Title. Only the first clip takes the file
    // and start arguments. The second clip is fixed (start 10:20:30;15, 8 audio tracks), and
    // DocumentChecks reads it back as clips[1].
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CorvaneEDL version=\"2.0\"><ClipList>"
           "<Clip><UID>" + uid + "</UID><Title>" + uid + "</Title><File>" + file + "</File><Start>" + start +
           "</Start><End>0:0:2;0</End><NumberVideoTracks>1</NumberVideoTracks>"
           "<NumberAudioTracks>2</NumberAudioTracks></Clip>"
           "<Clip><UID>" + uid + "</UID><Title>" + uid + "</Title><File>M:\\Index\\clips\\a.mxf</File>"
           "<Start>10:20:30;15</Start><End>10:20:31;0</End><NumberVideoTracks>1</NumberVideoTracks>"
           "<NumberAudioTracks>8</NumberAudioTracks></Clip>"
           "</ClipList><FrameRate>" + frameRate + "</FrameRate></CorvaneEDL>\n";
}

// Replaces only the first occurrence of from. A miss is a non-fatal failure that names the missing
// text, and the text comes back unchanged, so a stale pattern shows up instead of silently testing
// the untouched document.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class PartnerMode : public ::testing::Test
{
protected:
    // The drive map sends M: to the media folder, so "M:\Index\clips\a.mxf" in a document resolves
    // to the file written here. A 5 ms poll keeps each wait for a scan short.
    void SetUp() override
    {
        std::filesystem::create_directories(m_temp.Sub("requests"));
        std::filesystem::create_directories(m_temp.Sub("restore"));
        m_temp.WriteFile("media/Index/clips/a.mxf", "index");
        m_options.requestFolder = m_temp.Sub("requests");
        m_options.restoreFolder = m_temp.Sub("restore");
        m_options.driveMap = "M=" + m_temp.Sub("media");
        m_options.pollMs = 5;
    }

    // Whole or not at all: a name the server ignores, then the rename.
    void Put(const std::string& name, const std::string& text)
    {
        // Every Put uses this same part path, so calls must not overlap. The rename below replaces
        // an existing target in one step, which is how the rewrite in
        // OtherNamesIgnoredAndEachFileTakenOnce is made.
        const std::string part = m_temp.Sub("requests/.writing");
        {
            // The inner scope closes the stream so all text is flushed before the rename makes the
            // file visible.
            std::ofstream out(part, std::ios::binary);
            out << text;
        }
        ASSERT_EQ(std::rename(part.c_str(), m_temp.Sub("requests/" + name).c_str()), 0);
    }

    // Uses a non-fatal check. On a timeout it returns a default record, so the checks that follow
    // fail one by one instead of aborting the test.
    RequestRecord Taken(const std::string& name)
    {
        RequestRecord record;
        EXPECT_TRUE(m_server.WaitForRequest(name, record, kWait)) << name;
        return record;
    }

    // Counts every record the server holds for that file name, so a file taken twice counts 2.
    size_t TimesTaken(const std::string& name)
    {
        size_t count = 0;
        for (const RequestRecord& record : m_server.Requests())
            count += record.fileName == name;
        return count;
    }

    // Members are constructed in declaration order and destroyed in reverse, so the server is
    // destroyed before the temporary folder it polls.
    TempDir m_temp{"partnermode"};
    PartnerModeOptions m_options;
    PartnerTestServer m_server;
};

TEST_F(PartnerMode, DocumentChecks)
{
    m_options.script = Script::Silent;
    ASSERT_TRUE(m_server.StartPartnerMode(m_options));
    struct Case
    {
        const char* name;      // the file is "<name>.XML"
        std::string text;
        std::string refusal;   // "" accepted
    };
    // The comment alone is kMaxRequestDocument bytes, so the whole document is surely over the
    // limit, whatever the limit counts.
    const std::string huge = Replaced(Document("C16"), "<ClipList>",
                                      "<!--" + std::string(kMaxRequestDocument, 'x') + "--><ClipList>");
    // Each refused case changes one thing in an otherwise valid document. C04 drops the attribute
    // and gets the same refusal as a wrong version, and C06 drops a child yet is reported as out
    // of order. C10 climbs to the request folder's C00.XML, a file that exists, and still gets the
    // missing-file refusal. C11 uses an unmapped letter, and C12 names a folder.
    const Case cases[] = {
        {"C00", Document("C00"), ""},
        {"C01", Document("C01", "\\\\?\\M:\\Index\\clips\\a.mxf"), ""},
        {"C02", Replaced(Replaced(Document("C02"), "<CorvaneEDL", "<CorvaneEDX"), "</CorvaneEDL>", "</CorvaneEDX>"),
         "root is not CorvaneEDL"},
        {"C03", Replaced(Document("C03"), "version=\"2.0\"", "version=\"2.1\""), "version is not 2.0"},
        {"C04", Replaced(Document("C04"), " version=\"2.0\"", ""), "version is not 2.0"},
        {"C05", Replaced(Document("C05"), "<UID>C05</UID><Title>C05</Title>", "<Title>C05</Title><UID>C05</UID>"),
         "Clip children out of order"},
        {"C06", Replaced(Document("C06"), "<NumberAudioTracks>2</NumberAudioTracks>", ""), "Clip children out of order"},
        {"C07", Replaced(Document("C07"), "<UID>C07</UID>", "<UID>J-0000</UID>"), "UID differs from the file name"},
        {"C08", Replaced(Document("C08"), "<Title>C08</Title>", "<Title>other</Title>"),
         "Title differs from the file name"},
        {"C09", Document("C09", "M:\\Index\\clips\\gone.mxf"), "File names no existing file"},
        {"C10", Document("C10", "M:\\Index\\..\\..\\requests\\C00.XML"), "File names no existing file"},
        {"C11", Document("C11", "Q:\\Index\\clips\\a.mxf"), "File names no existing file"},
        {"C12", Document("C12", "M:\\Index\\clips"), "File names no existing file"},
        {"C13", Document("C13", "M:\\Index\\clips\\a.mxf", "0.0.1.0"), "Start is not h:m:s;f"},
        {"C14", Document("C14", "M:\\Index\\clips\\a.mxf", "0:0:1"), "Start is not h:m:s;f"},
        {"C15", Document("C15", "M:\\Index\\clips\\a.mxf", "0:0:1;0", ""), "empty FrameRate"},
        {"C16", huge, "larger than the limit"},
        {"C17", Document("C17").substr(0, Document("C17").size() / 2), "not well-formed"},
        {"C18", Document("C18").substr(0, Document("C18").rfind("</CorvaneEDL>")), "not well-formed"},
        {"C19", "\xEF\xBB\xBF" + Document("C19"), "a byte-order mark"},
        {"C20",
         Replaced(Document("C20"), "<CorvaneEDL", "<!DOCTYPE CorvaneEDL [<!ENTITY e \"25\">]><CorvaneEDL"),
         "a DTD"},
        {"C21",
         Replaced(Replaced(Document("C21"), "<FrameRate>25</FrameRate>", ""), "<ClipList>",
                  "<FrameRate>25</FrameRate><ClipList>"),
         "ClipList then FrameRate expected"},
        {"C22", Replaced(Document("C22"), "<FrameRate>25</FrameRate>", ""), "ClipList then FrameRate expected"},
        {"C23", Replaced(Document("C23"), "<NumberVideoTracks>1</NumberVideoTracks>",
                         "<NumberVideoTracks><b/>1</NumberVideoTracks>"),
         "markup inside NumberVideoTracks"},
        {"C24", Replaced(Document("C24"), "</ClipList>", "<Other/></ClipList>"), "ClipList holds other than Clip"},
        {"C25", Replaced(Document("C25"), "<NumberVideoTracks>1</NumberVideoTracks>",
                         "<NumberVideoTracks></NumberVideoTracks>"),
         "empty NumberVideoTracks"},
    };
    // All documents are written before any is awaited, so one scan may take several of them in any
    // order; each is then looked up by its own name.
    for (const Case& c : cases)
        Put(std::string(c.name) + ".XML", c.text);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RequestRecord record = Taken(std::string(c.name) + ".XML");
        EXPECT_EQ(record.reason, c.refusal);
        EXPECT_EQ(record.accepted, c.refusal.empty());
        // The UID is checked against the file name even for refused documents. C07's document says
        // J-0000, yet the record holds C07.
        EXPECT_EQ(record.uid, std::wstring(c.name, c.name + 3));
        if (!c.refusal.empty())
        {
            // A refused document gets no movie id.
            EXPECT_EQ(record.movieId, 0);
            continue;
        }
        // Ids start at 1000, as the program test shows when its first accepted document gets 1000
        // and the next 1001.
        EXPECT_GE(record.movieId, 1000);
        ASSERT_EQ(record.clips.size(), 2u);
        // The clip's file is the canonical host path of the mapped file. C01's "\\?\" prefix
        // resolves to the same path.
        EXPECT_EQ(record.clips[0].resolvedFile, std::filesystem::canonical(m_temp.Sub("media/Index/clips/a.mxf")).string());
        EXPECT_EQ(record.clips[0].start, L"0:0:1;0");
        EXPECT_EQ(record.clips[1].start, L"10:20:30;15");
        EXPECT_EQ(record.clips[1].audioTracks, L"8");
        EXPECT_EQ(record.frameRate, L"25");
    }
    // Silent: no step for any accepted document.
    EXPECT_TRUE(m_server.Steps().empty());
}

TEST_F(PartnerMode, DriveLettersFromTheEnvironmentByDefault)
{
    // The variable is set only for this test's scope. With driveMap cleared, this drive mapping
    // can reach the server only through the environment.
    ScopedEnv drives("TAVRENN_DRIVES", "M=" + m_temp.Sub("media"));
    m_options.driveMap.clear();
    m_options.script = Script::Silent;
    ASSERT_TRUE(m_server.StartPartnerMode(m_options));
    Put("E00.XML", Document("E00"));
    // The streamed second Taken runs only when the check fails, to report the refusal reason.
    EXPECT_TRUE(Taken("E00.XML").accepted) << Taken("E00.XML").reason;
}

TEST_F(PartnerMode, OtherNamesIgnoredAndEachFileTakenOnce)
{
    m_options.script = Script::Silent;
    ASSERT_TRUE(m_server.StartPartnerMode(m_options));
    // Names that differ from "<stem>.XML" only in suffix, case, trailing text or a missing stem
    // are all ignored, even though each holds a valid document.
    const char* ignored[] = {"I00.XML.tmp", "I01.xml", "I02.XMLx", ".XML", "I03"};
    for (const char* name : ignored)
        Put(name, Document("I00"));
    // A FIFO and a link are refused unread: the poller never blocks on them.
    ASSERT_EQ(mkfifo(m_temp.Sub("requests/F00.XML").c_str(), 0600), 0);
    // The link points at a readable regular file, yet the link itself is refused.
    ASSERT_EQ(symlink(m_temp.Sub("media/Index/clips/a.mxf").c_str(), m_temp.Sub("requests/L00.XML").c_str()), 0);
    Put("S00.XML", Document("S00"));
    // The scan that took S00 saw every name above.
    EXPECT_TRUE(Taken("S00.XML").accepted);
    EXPECT_EQ(Taken("F00.XML").reason, "not a regular file");
    EXPECT_EQ(Taken("L00.XML").reason, "not a regular file");
    for (const char* name : ignored)
        EXPECT_EQ(TimesTaken(name), 0u) << name;

    // Rewritten in place: still the same request, not taken again.
    Put("S00.XML", Document("S00"));
    // S01 is a marker: once it is taken, a scan after the rewrite has passed, so the count of 1 on
    // the next check is meaningful.
    Put("S01.XML", Document("S01"));
    Taken("S01.XML");
    EXPECT_EQ(TimesTaken("S00.XML"), 1u);

    // Gone from the folder and back: a new request.
    ASSERT_EQ(unlink(m_temp.Sub("requests/S00.XML").c_str()), 0);
    Put("S02.XML", Document("S02"));
    Taken("S02.XML");
    Put("S00.XML", Document("S00"));
    Put("S03.XML", Document("S03"));
    Taken("S03.XML");
    EXPECT_EQ(TimesTaken("S00.XML"), 2u);
    std::vector<int32_t> movies;
    for (const RequestRecord& record : m_server.Requests())
        if (record.fileName == "S00.XML")
            movies.push_back(record.movieId);
    ASSERT_EQ(movies.size(), 2u);
    // Each take of the same name gets its own movie id.
    EXPECT_NE(movies[0], movies[1]);
}

TEST_F(PartnerMode, StartRefusesMissingFoldersAndStopsWithoutServices)
{
    PartnerModeOptions missing = m_options;
    missing.requestFolder = m_temp.Sub("nothing");
    EXPECT_FALSE(m_server.StartPartnerMode(missing));
    missing = m_options;
    // The restore folder must exist as well; here it names a missing folder inside requests.
    missing.restoreFolder = m_temp.Sub("requests/none");
    EXPECT_FALSE(m_server.StartPartnerMode(missing));
    ASSERT_TRUE(m_server.StartPartnerMode(m_options));
    EXPECT_FALSE(m_server.StartPartnerMode(m_options)) << "already running";
    // Held steps wait for ReleaseSteps, so H00's script cannot send anything before the stop.
    m_server.HoldSteps(true);
    Put("H00.XML", Document("H00"));
    Taken("H00.XML");
    // The script waits for a release; the stop ends it at once.
    m_server.Stop();
    EXPECT_TRUE(m_server.Steps().empty());
}

// ---- the scripts through the real partner client library ----

struct Report
{
    // Stays -1 unless Read fills it.
    int32_t result = -1;
    int32_t movieId = 0, stateCode = 0, percent = 0;
    std::wstring name, statusText;
};

// The first read starts the transferring queue with cvGetFirstMovieW, and later reads continue
// with cvGetNextMovieW. The buffers are zero-filled, so name and status read as empty when the
// call writes nothing. The outputs the tests don't check are read into locals and dropped.
Report Read(bool first)
{
    Report r;
    wchar_t name[CV_MOVIE_NAME_CHARS] = {}, created[CV_MOVIE_DATE_CHARS] = {}, typeText[CV_MOVIE_TYPE_CHARS] = {},
            status[CV_MOVIE_STATUS_CHARS] = {};
    int32_t quantityB, quantityA, enumC, stateValue, serverId, volumeId;
    r.result = first ? cvGetFirstMovieW(CV_QUEUE_TRANSFERRING, 0, &r.movieId, name, &quantityB, &quantityA, created,
                                        typeText, &enumC, &r.stateCode, &stateValue, status, &r.percent, &serverId,
                                        &volumeId)
                     : cvGetNextMovieW(&r.movieId, name, &quantityB, &quantityA, created, typeText, &enumC,
                                       &r.stateCode, &stateValue, status, &r.percent, &serverId, &volumeId);
    r.name = name;
    r.statusText = status;
    return r;
}

class PartnerModeScripts : public PartnerMode
{
protected:
    // Order matters here. The server must run before the client connects to its address, and the
    // notification event is registered only after the server has seen the client's instance id.
    void SetUp() override
    {
        PartnerMode::SetUp();
        ASSERT_TRUE(m_server.Start());
        m_eventName = L"Local\\partnermode-scripts";
        m_event = OpenNamedEvent(m_eventName, true, false);
        ASSERT_NE(m_event, nullptr);
        ASSERT_EQ(cvInitialiseW(m_server.WideAddress().c_str()), 0);
        std::wstring id;
        ASSERT_TRUE(m_server.WaitForInstanceId(id, kWait));
        ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    }
    // The client is shut down before the server it is connected to.
    void TearDown() override
    {
        cvUninitialise();
        m_server.Stop();
    }

    // The transferring queue after the next signal.
    std::vector<Report> Drain()
    {
        std::vector<Report> reports;
        if (m_event->Wait(kWait) != WAIT_OBJECT_0)
            return reports;
        m_event->Reset();
        for (Report r = Read(true); r.result == 0 && reports.size() < 100; r = Read(false))
            reports.push_back(r);
        return reports;
    }

    TempDir m_home{"partnermode-home"};
    // Declared after m_home, so the directory exists when XDG_CONFIG_HOME is pointed at it. Both
    // are set up before SetUp runs, so cvInitialiseW already sees the variable.
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    std::wstring m_eventName;
    CEvent* m_event = nullptr;
};

TEST_F(PartnerModeScripts, EachScriptAsTheClientReportsIt)
{
    struct Step
    {
        std::string what;
        int32_t stateCode;  // -1: nothing reaches the transferring queue
        int32_t percent;
        std::wstring status;
    };
    struct Row
    {
        Script script;
        // The failure code given to the script, which shows up in hex in the step text, as in "218
        // 0x80004005".
        int32_t code;
        std::vector<Step> steps;
        bool clip;
    };
    // In the transferring queue, progress steps show state 4, the end of the transfer state 6 and
    // a failure state 7 with a status text. The 212 and clip steps never reach that queue.
    // ClipToHundred ends with "206 100", reported like 228 as state 6 with percent 0.
    const Row rows[] = {
        {Script::Complete, 0, {{"212", -1, 0, L""}, {"206 30", 4, 30, L""}, {"206 60", 4, 60, L""}, {"clip", -1, 0, L""},
                               {"228", 6, 0, L""}}, true},
        {Script::Fail218, static_cast<int32_t>(0x80004005),
         {{"212", -1, 0, L""}, {"206 30", 4, 30, L""}, {"218 0x80004005", 7, 0, L"Unexpected failure"}}, false},
        {Script::Fail222, static_cast<int32_t>(0x80070005),
         {{"212", -1, 0, L""}, {"206 30", 4, 30, L""}, {"222 0x80070005", 7, 0, L"Access denied"}}, false},
        {Script::Aborted, 0, {{"212", -1, 0, L""}, {"206 30", 4, 30, L""}, {"225", 7, 0, L"Transfer cancelled by user"}},
         false},
        {Script::ClipToHundred, 0, {{"212", -1, 0, L""}, {"206 30", 4, 30, L""}, {"206 60", 4, 60, L""},
                                    {"clip", -1, 0, L""}, {"206 100", 6, 0, L""}}, true},
        {Script::FailFirst, static_cast<int32_t>(0x80004005), {{"218 0x80004005", 7, 0, L"Unexpected failure"}}, false},
        {Script::Silent, 0, {}, false},
    };
    m_options.clipBytes = "cut clip bytes";
    ASSERT_TRUE(m_server.StartPartnerMode(m_options));
    // Holding steps lets the loop release them one at a time and check each report before the next
    // step is sent.
    m_server.HoldSteps(true);
    int index = 0;
    for (const Row& row : rows)
    {
        // Rows map to R00 through R06 in order, so the Silent row's UID is R06.
        std::string name = "R0" + std::to_string(index++);
        std::wstring uid(name.begin(), name.end());
        SCOPED_TRACE(ScriptName(row.script));
        // The script is set for the UID before the document is put, so the script is in place
        // before the request is taken.
        m_server.SetScriptFor(uid, row.script, row.code);
        Put(name + ".XML", Document(name));
        RequestRecord record = Taken(name + ".XML");
        ASSERT_TRUE(record.accepted) << record.reason;
        for (const Step& step : row.steps)
        {
            SCOPED_TRACE(step.what);
            // Exactly one step is released, then the test waits until that step is recorded as
            // sent.
            m_server.ReleaseSteps(1);
            ASSERT_TRUE(m_server.WaitForStep(
                [&](const ScriptStep& s) { return s.uid == uid && s.what == step.what && s.sent; }, kWait));
            if (step.what == "212")
            {
                // The client fetches the movie it was told of.
                ASSERT_TRUE(m_server.WaitForFrame(
                    [&](const ReceivedFrame& f) { return f.methodId == 208 && f.movieId == record.movieId; }, kWait));
                continue;
            }
            if (step.stateCode < 0)
                continue;
            // Each step that reaches the queue must leave exactly one movie in it, the one for
            // this request.
            std::vector<Report> reports = Drain();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].movieId, record.movieId);
            EXPECT_EQ(reports[0].name, uid);
            EXPECT_EQ(reports[0].stateCode, step.stateCode);
            EXPECT_EQ(reports[0].percent, step.percent);
            EXPECT_EQ(reports[0].statusText, step.status);
        }
        std::string clip = m_temp.Sub("restore/" + name + ".mxf");
        // Only rows with a clip step write the restore file, named after the request with a .mxf
        // suffix.
        EXPECT_EQ(std::filesystem::exists(clip), row.clip);
        if (row.clip)
        {
            EXPECT_EQ(m_temp.ReadFile("restore/" + name + ".mxf"), "cut clip bytes");
        }
    }
    // Scripts run one after the other: once a later script has played a step, the silent one
    // is over, and it sent nothing.
    m_server.HoldSteps(false);
    Put("R99.XML", Document("R99"));
    // R99 has no script of its own; the check needs only its 228 step.
    ASSERT_TRUE(m_server.WaitForStep([](const ScriptStep& s) { return s.uid == L"R99" && s.what == "228"; }, kWait));
    for (const ScriptStep& step : m_server.Steps())
        EXPECT_NE(step.uid, L"R06") << step.what;
}

// ---- the program ----

// The server program with its output on a pipe, read line by line with a bounded wait.
class ServerProgram
{
public:
    // Runs PartnerTestServer from the folder of the running test executable. If readlink fails,
    // rfind gives npos and npos + 1 wraps to 0, so the program path is just "PartnerTestServer".
    explicit ServerProgram(const std::vector<std::string>& arguments)
    {
        char path[4096];
        // readlink does not end the text with a null, so only length bytes are used.
        ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
        std::string program = self.substr(0, self.rfind('/') + 1) + "PartnerTestServer";
        // The out pipe carries the child's standard output and error; the in pipe carries its
        // standard input.
        int out[2], in[2];
        // On any pipe failure m_pid stays -1, so Started() reports false.
        if (pipe(out) != 0)
            return;
        if (pipe(in) != 0)
        {
            close(out[0]);
            close(out[1]);
            return;
        }
        // argv points into program and copies, which stay alive until execv or until the
        // constructor returns.
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // The child keeps only descriptors 0, 1 and 2, so the parent sees end of output once
            // the child's copies are gone.
            close(out[0]);
            close(out[1]);
            close(in[0]);
            close(in[1]);
            execv(program.c_str(), argv.data());
            // If execv fails the child exits with 127 and prints nothing, so Started() is still
            // true and the first Line fails.
            _exit(127);
        }
        // The parent closes its copy of the write end; otherwise read would never see end of
        // output after the child exits.
        close(out[1]);
        close(in[0]);
        m_out = out[0];
        m_in = in[1];
    }
    ~ServerProgram()
    {
        // A program that End did not reap is killed and reaped here.
        if (m_pid > 0 && !m_ended)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
        if (m_in >= 0)
            close(m_in);
    }
    // A command on the program's standard input.
    bool Send(const std::string& line)
    {
        std::string text = line + "\n";
        // A short write counts as failure.
        return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // What it printed that no line has taken yet.
    const std::string& Pending() const { return m_buffer; }
    // The next line without its end; false at the end of the output or after the time.
    bool Line(std::string& line, DWORD wait = kWait)
    {
        // One deadline covers all the reads for this line, not each read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        for (;;)
        {
            // Lines already buffered are returned without polling, so several lines from one read
            // are handed out one per call.
            size_t end = m_buffer.find('\n');
            if (end != std::string::npos)
            {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{m_out, POLLIN, 0};
            // On a timeout, partial text stays in m_buffer and can be seen through Pending(). A
            // last line with no newline is never returned by Line.
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            ssize_t got = read(m_out, chunk, sizeof(chunk));
            // A read of 0 means the child's side of the output is closed.
            if (got <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }
    // The exit status after the signal (0 sends none); -1 when it did not exit normally.
    int End(int signal)
    {
        if (signal)
            kill(m_pid, signal);
        int status = 0;
        // Marks the child as reaped so the destructor does not kill a reused pid.
        m_ended = waitpid(m_pid, &status, 0) == m_pid;
        // -1 covers both a child ended by a signal and a failed waitpid.
        return m_ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Started() const { return m_pid > 0 && m_out >= 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    bool m_ended = false;
    std::string m_buffer;
};

TEST_F(PartnerMode, ProgramOptionsAndLines)
{
    ServerProgram program({"--requests", m_options.requestFolder, "--restore", m_options.restoreFolder, "--drives",
                           m_options.driveMap, "--clip-bytes", "bytes of P00", "--poll-ms", "5"});
    ASSERT_TRUE(program.Started());
    std::string line;
    // Its first line says it is ready: room for a loaded two-core machine.
    ASSERT_TRUE(program.Line(line, kReadyWait)) << "it printed: " << program.Pending();
    // rfind with position 0 is a prefix test: only a line starting with the text matches.
    EXPECT_EQ(line.rfind("ADDRESS 127.0.0.", 0), 0u) << line;
    // A refused document uses up no id: P00, accepted after P01, still gets 1000.
    Put("P01.XML", Document("P01", "M:\\Index\\clips\\gone.mxf"));
    ASSERT_TRUE(program.Line(line));
    EXPECT_EQ(line, "REQUEST P01.XML REFUSED File names no existing file");
    Put("P00.XML", Document("P00"));
    ASSERT_TRUE(program.Line(line));
    EXPECT_EQ(line, "REQUEST P00.XML ACCEPTED 1000");
    // No client is connected: the notifications fail, the clip is written all the same.
    const char* steps[] = {"STEP P00 212 FAILED", "STEP P00 206 30 FAILED", "STEP P00 206 60 FAILED",
                           "STEP P00 clip WRITTEN", "STEP P00 228 FAILED"};
    for (const char* step : steps)
    {
        ASSERT_TRUE(program.Line(line));
        EXPECT_EQ(line, step);
    }
    EXPECT_EQ(m_temp.ReadFile("restore/P00.mxf"), "bytes of P00");

    // Commands: a report for a known UID (no client: the send fails), an unknown UID, scripts.
    const std::pair<const char*, std::vector<std::string>> commands[] = {
        {"NOTIFY P00 228", {"STEP P00 228 FAILED", "ERROR NOTIFY P00 228"}},
        {"NOTIFY P00 218 0x80070005", {"STEP P00 218 0x80070005 FAILED", "ERROR NOTIFY P00 218 0x80070005"}},
        {"NOTIFY P01 228", {"ERROR NOTIFY P01 228"}},
        {"NOTIFY P00 207", {"ERROR NOTIFY P00 207"}},
        {"SCRIPT loud", {"ERROR SCRIPT loud"}},
        {"SCRIPT silent", {"DONE SCRIPT silent"}},
    };
    for (const auto& command : commands)
    {
        ASSERT_TRUE(program.Send(command.first));
        for (const std::string& expected : command.second)
        {
            ASSERT_TRUE(program.Line(line)) << command.first;
            EXPECT_EQ(line, expected);
        }
    }
    // Silent from now on: the next document is taken and nothing follows it.
    Put("P02.XML", Document("P02"));
    ASSERT_TRUE(program.Line(line));
    // The second accepted document gets the next id.
    EXPECT_EQ(line, "REQUEST P02.XML ACCEPTED 1001");
    ASSERT_TRUE(program.Send("SCRIPT complete"));
    ASSERT_TRUE(program.Line(line));
    EXPECT_EQ(line, "DONE SCRIPT complete");
    // SIGTERM ends the program with exit status 0.
    EXPECT_EQ(program.End(SIGTERM), 0);
}

TEST_F(PartnerMode, ProgramRefusesBadOptions)
{
    // A bad script name, missing folders, an option with no value and an unknown option must each
    // print the usage text, print no ADDRESS line and exit with status 2.
    const std::vector<std::vector<std::string>> rows = {
        {"--script", "loud"},
        {"--requests", "/nonexistent/requests", "--restore", "/nonexistent/restore"},
        {"--requests"},
        {"--color", "blue"},
    };
    for (const auto& arguments : rows)
    {
        SCOPED_TRACE(arguments[0]);
        ServerProgram program(arguments);
        ASSERT_TRUE(program.Started());
        std::string all, line;
        // Collects every line until the output ends or a wait runs out. Only the first wait gets
        // the long bound.
        for (DWORD wait = kReadyWait; program.Line(line, wait); wait = kWait)
            all += line + "\n";
        EXPECT_NE(all.find("usage: PartnerTestServer"), std::string::npos) << all;
        EXPECT_EQ(all.find("ADDRESS"), std::string::npos) << all;
        // Signal 0 sends nothing; End only reaps the exit status.
        EXPECT_EQ(program.End(0), 2);
    }
}

}  // namespace
