// The change queues and the enumeration: the state codes, stage arithmetic and texts as pure
// rules, then driven by notifications from the partner test server through the exports.
#include <gtest/gtest.h>
#include <time.h>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include "partner/cvAPI/WendleAPI.h"
#include "partner/cvAPI/cvAPI.h"
#include "platform/Sync.h"
#include "tests/partner/ClientTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;
using namespace clienttest;

// ---- pure rules ----

TEST(PartnerMovieRules, StateCodes)
{
    // Expected TransferStateCode for each state from 0 to 19, by index; the entries of 7 are the
    // states the function reports as defaulted.
    const int32_t transfer[] = {7, 7, 2, 4, 6, 7, 4, 3, 4, 4, 7, 6, 4, 7, 4, 4, 4, 4, 7, 7};
    for (int32_t state = 0; state < 20; ++state)
    {
        bool defaulted = false;
        EXPECT_EQ(TransferStateCode(state, &defaulted), transfer[state]) << state;
        // The defaulted flag must be set exactly when the code is 7, so a caller can tell a state
        // with no code of its own from one whose code happens to be 7.
        EXPECT_EQ(defaulted, transfer[state] == 7) << state;
    }
    // A negative state falls to the default too, and a null pointer for the flag must be accepted.
    EXPECT_EQ(TransferStateCode(-1, nullptr), 7);
    // A set sourceFlag gives 1 whatever sourceState holds (0 and 2 are tried); without it,
    // sourceState 2 gives 8, 1 gives 9, and 0 or 3 give 0.
    struct Source
    {
        bool flag;
        int32_t sourceState;
        int32_t code;
    } sources[] = {{true, 0, 1}, {true, 2, 1}, {false, 2, 8}, {false, 1, 9}, {false, 0, 0}, {false, 3, 0}};
    for (const Source& s : sources)
    {
        cvMovie movie;
        movie.sourceFlag = s.flag;
        movie.sourceState = s.sourceState;
        EXPECT_EQ(SourceStateCode(movie), s.code) << s.flag << " " << s.sourceState;
    }
    // Only states 3, 6 and 14 to 17 report a percent.
    for (int32_t state = 0; state < 20; ++state)
        EXPECT_EQ(ReportsPercent(state), state == 3 || state == 6 || (state >= 14 && state <= 17)) << state;
}

TEST(PartnerMovieRules, StageArithmetic)
{
    // Each case is a script of progress calls and the percent they must add up to. The expected
    // values fit this reading: the pre- and post-stage weights take their share of 100 and the
    // transfer gets the rest. For "P30 T50" that is 30 + 50% of 70 = 65; for "Q20 T100 N50" it is
    // 80 + 50% of 20 = 90; for "P40 Q20 T100 N50" it is 40 + 40 + 10 = 90.
    struct Case
    {
        // Transfer values clamp to the range 0 to 100 ("T150" gives 100, "T-5" gives 0), and a
        // stage weight above 100 ("P150", "Q101") is ignored, so "T50" alone decides the result.
        const char* steps;  // P<w> pre-stage, Q<w> post-stage, T<v> transfer, N<v> non-transfer
        int32_t percent;
    } cases[] = {
        {"", 0},
        {"T100", 100},
        {"T150", 100},
        {"T-5", 0},
        {"P30 T50", 65},
        {"P30 N50", 15},
        {"P30 N100 T40", 58},
        {"Q20 T100 N50", 90},
        {"Q20 T50", 40},
        {"Q20 T100 N100", 100},
        {"P0 T50", 50},
        {"P150 T50", 50},
        {"Q101 T50", 50},
        {"P40 Q20 T100 N50", 90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.steps);
        WendleStageProgress stages;
        std::string steps = c.steps;
        // Tokens are one letter and a signed integer, separated by single spaces. Setting at to
        // end + 1 steps over the space; after the last token it passes the size and ends the loop.
        // An empty script leaves the default, 0.
        size_t at = 0;
        while (at < steps.size())
        {
            size_t end = steps.find(' ', at);
            if (end == std::string::npos)
                end = steps.size();
            char op = steps[at];
            // std::stoi reads the sign too, so "T-5" passes -5 to TransferProgress.
            int32_t value = std::stoi(steps.substr(at + 1, end - at - 1));
            switch (op)
            {
            // The stage weights are unsigned, so only the non-negative values of the cases are
            // cast.
            case 'P': stages.SetPreStage(static_cast<uint32_t>(value)); break;
            case 'Q': stages.SetPostStage(static_cast<uint32_t>(value)); break;
            case 'T': stages.TransferProgress(value); break;
            case 'N': stages.NonTransferProgress(value); break;
            }
            at = end + 1;
        }
        EXPECT_EQ(stages.Percent(), c.percent);
    }
    WendleStageProgress stages;
    // SetStages refuses an empty set and {50, 40}, which sums to 90. It also refuses {150, -50}:
    // that sums to 100, so a sum check alone is not what rejects it. It takes {25, 25, 50} and
    // keeps all three weights.
    EXPECT_FALSE(stages.SetStages({}));
    EXPECT_FALSE(stages.SetStages({50, 40}));
    EXPECT_FALSE(stages.SetStages({150, -50}));
    EXPECT_TRUE(stages.SetStages({25, 25, 50}));
    EXPECT_EQ(stages.weights.size(), 3u);
}

TEST(PartnerMovieRules, ClipWeightedPercent)
{
    auto clips = [](std::vector<std::pair<int32_t, uint64_t>> list) {
        std::vector<cvClip> out;
        for (auto [percent, weight] : list)
        {
            cvClip clip;
            clip.percent = percent;
            clip.weight = weight;
            out.push_back(clip);
        }
        return out;
    };
    // (100·3 + 0·1) / (3 + 1) = 75: each clip's percent counts by its weight.
    EXPECT_EQ(ClipWeightedPercent(clips({{100, 3}, {0, 1}})), 75);
    EXPECT_EQ(ClipWeightedPercent(clips({{50, 1}, {50, 1}})), 50);
    // With no clips, or a total weight of zero, the result is -1 and no division takes place.
    EXPECT_EQ(ClipWeightedPercent(clips({})), -1);
    EXPECT_EQ(ClipWeightedPercent(clips({{100, 0}})), -1);
    // Two weights of 2^63 add up to 2^64, which wraps to 0 in a uint64_t. The function must still
    // give 50.
    EXPECT_EQ(ClipWeightedPercent(clips({{100, 1ull << 63}, {0, 1ull << 63}})), 50) << "no 64-bit overflow";
}

TEST(PartnerMovieRules, TextsAndCuts)
{
    // Kinds 1, 3 and 4 have fixed texts whatever typeName holds; kind 2 shows typeName itself;
    // kind 0 with an empty typeName gives an empty text.
    struct Kind
    {
        int32_t kind;
        std::wstring typeName, text;
    } kinds[] = {{1, L"x", L"EDL"}, {3, L"x", L"Archive"}, {4, L"x", L"Bundle"}, {2, L"Cut", L"Cut"}, {0, L"", L""}};
    for (const Kind& k : kinds)
    {
        cvMovie movie;
        movie.kind = k.kind;
        movie.typeName = k.typeName;
        EXPECT_EQ(MovieTypeText(movie), k.text);
    }
    // A buffer of 4 wide characters keeps 3 of the source and the terminator.
    wchar_t buffer[4];
    CopyCut(buffer, 4, L"abcdef");
    EXPECT_EQ(std::wstring(buffer), L"abc");
    CopyCut(buffer, 4, L"");
    EXPECT_EQ(std::wstring(buffer), L"");
    // This created value has no date and comes out as the dashed placeholder, not as a converted
    // time.
    EXPECT_EQ(MovieDateText(0x8000000000000000ull), L"--.--.---- --:--:--");
    // Even an arbitrary result code gets some text.
    EXPECT_FALSE(MovieResultText(0x0000ABCD).empty());
}

TEST(PartnerMovieRules, DateTextInLocalTime)
{
    // 2024-03-05 06:07:08 UTC as 100-nanosecond units since 1601.
    const uint64_t when = (1709618828ull + 11644473600ull) * 10000000ull;
    {
        // tzset makes the C library read TZ again; without it, the zone read earlier would still
        // apply. "UTC0" has no offset, so the local time is the UTC time.
        ScopedEnv zone("TZ", "UTC0");
        tzset();
        EXPECT_EQ(MovieDateText(when), L"05.03.2024 06:07:08");
    }
    {
        // In a POSIX TZ string a negative offset lies east of UTC, so "XXX-2" is UTC+2 and
        // 06:07:08 becomes 08:07:08.
        ScopedEnv zone("TZ", "XXX-2");
        tzset();
        EXPECT_EQ(MovieDateText(when), L"05.03.2024 08:07:08");
    }
    // Once both scopes have closed, the zone is read again from the environment as it now stands,
    // so later tests do not keep "XXX-2".
    tzset();
}

// ---- driven by notifications ----

struct Report
{
    // A result of -1 marks a Report that no export has filled.
    int32_t result = -1;
    int32_t movieId = 0, quantityB = 0, quantityA = 0, enumC = 0, stateCode = 0, stateValue = 0, percent = 0,
            serverId = 0, volumeId = 0;
    std::wstring name, created, typeText, statusText;
};

// Starts an enumeration of a queue, or of a list when a volume is given. The four texts are read
// through stack buffers sized by the export's CV_ constants and then copied into the Report.
Report First(int32_t type, int32_t volumeId = 0)
{
    Report r;
    wchar_t name[CV_MOVIE_NAME_CHARS], created[CV_MOVIE_DATE_CHARS], typeText[CV_MOVIE_TYPE_CHARS],
        status[CV_MOVIE_STATUS_CHARS];
    // The buffers start empty, so a call that writes no text (a failed one, for instance) still
    // leaves valid strings to copy.
    name[0] = created[0] = typeText[0] = status[0] = 0;
    r.result = cvGetFirstMovieW(type, volumeId, &r.movieId, name, &r.quantityB, &r.quantityA, created, typeText,
                                &r.enumC, &r.stateCode, &r.stateValue, status, &r.percent, &r.serverId, &r.volumeId);
    r.name = name;
    r.created = created;
    r.typeText = typeText;
    r.statusText = status;
    return r;
}

// Continues the enumeration that the last First started; it takes no type or volume of its own.
Report Next()
{
    Report r;
    wchar_t name[CV_MOVIE_NAME_CHARS], created[CV_MOVIE_DATE_CHARS], typeText[CV_MOVIE_TYPE_CHARS],
        status[CV_MOVIE_STATUS_CHARS];
    name[0] = created[0] = typeText[0] = status[0] = 0;
    r.result = cvGetNextMovieW(&r.movieId, name, &r.quantityB, &r.quantityA, created, typeText, &r.enumC,
                               &r.stateCode, &r.stateValue, status, &r.percent, &r.serverId, &r.volumeId);
    r.name = name;
    r.created = created;
    r.typeText = typeText;
    r.statusText = status;
    return r;
}

// Reads until the first nonzero result. In these tests 8 follows the last entry, but an error ends
// the loop the same way and just yields fewer reports.
std::vector<Report> All(int32_t type, int32_t volumeId = 0)
{
    std::vector<Report> reports;
    for (Report r = First(type, volumeId); r.result == 0; r = Next())
        reports.push_back(r);
    return reports;
}

cvMovie Movie(int32_t id, int32_t volumeId, const std::wstring& name)
{
    cvMovie movie;
    movie.movieId = id;
    movie.volumeId = volumeId;
    movie.name = name;
    return movie;
}

// Each test gets a server with id 3 that holds volume 7, movies on volume 9 that it only gives out
// when asked, and a named event of its own for the notification registrations.
class PartnerQueues : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log is captured before anything starts, so the lines the tests look for are all
        // kept.
        CaptureLog();
        ASSERT_TRUE(m_server.Start());
        StoredServer stored;
        stored.serverId = 3;
        cvVolume volume;
        volume.volumeId = 7;
        stored.volumes.push_back(volume);
        m_server.AddServer(stored);
        // Volume 9 is no volume of the server: its movies are known only when fetched.
        for (int32_t id : {500, 501, 700})
            m_server.AddMovie(Movie(id, 9, L"known-" + std::to_wstring(id)));
        // Movie 600 has clips weighted 3 and 1. With clip 1 at 100% and clip 2 at 0%, its percent
        // is 3/4, which is 75.
        cvMovie clipped = Movie(600, 9, L"clipped");
        for (auto [clipId, weight] : {std::pair<int32_t, uint64_t>{1, 3}, {2, 1}})
        {
            cvClip clip;
            clip.clipId = clipId;
            clip.weight = weight;
            clipped.clips.push_back(clip);
        }
        m_server.AddMovie(clipped);
        // The event name holds the current test's name, so no two tests share an event. The char
        // range is widened into the wstring one character at a time.
        m_eventName = L"Local\\cvqueues-" +
                      std::wstring(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                       strlen(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        m_event = OpenNamedEvent(m_eventName, true, false);
        ASSERT_NE(m_event, nullptr);
    }
    void Connect()
    {
        // Connect waits up to 20 s for the server to report the client's instance id before a test
        // sends notifications.
        ASSERT_EQ(cvInitialiseW(m_server.WideAddress().c_str()), 0);
        std::wstring id;
        ASSERT_TRUE(m_server.WaitForInstanceId(id, 20000));
    }
    // The client is uninitialised before its server stops, and log capture stops last.
    void TearDown() override
    {
        cvUninitialise();
        m_server.Stop();
        StopCapture();
    }
    void Send(uint16_t id, const std::function<void(cvObserverCB&)>& fill)
    {
        cvObserverCB fields;
        fill(fields);
        ASSERT_TRUE(m_server.SendNotification(id, fields));
    }
    // Waits up to 20 s for the registered event to be set.
    bool Signalled() { return m_event->Wait(20000) == WAIT_OBJECT_0; }

    // Members are built in declaration order, so the temporary folder exists before m_config
    // points XDG_CONFIG_HOME at it. They are destroyed in reverse order.
    TempDir m_home{"cvqueues"};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    PartnerTestServer m_server;
    std::wstring m_eventName;
    CEvent* m_event = nullptr;
};

// Movie 500 is on volume 9 and in no list, so the completion makes the client fetch it: the name
// and volume come from the server, and serverId stays 0.
TEST_F(PartnerQueues, CompleteForAnUnseenMovie)
{
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    Send(228, [](cvObserverCB& f) { f.m_movieId = 500; });
    ASSERT_TRUE(Signalled());
    int32_t mask = 0;
    // cvMoviesChanged reports, as a mask, which registered queues have changed.
    EXPECT_EQ(cvMoviesChanged(&mask), 0);
    EXPECT_EQ(mask, CV_QUEUE_TRANSFERRING);
    Report r = First(CV_QUEUE_TRANSFERRING);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.movieId, 500);
    EXPECT_EQ(r.name, L"known-500");
    EXPECT_EQ(r.stateCode, CV_MOVIE_COMPLETE);
    EXPECT_EQ(r.percent, 0);
    EXPECT_EQ(r.volumeId, 9);
    EXPECT_EQ(r.serverId, 0);
    EXPECT_EQ(Next().result, 8);
    EXPECT_TRUE(m_event->IsSet()) << "the library never resets the event";
}

// The failure of a movie the server has (501) carries the server's name and volume. The failure of
// one it does not have (777) gets a placeholder name, volume 0 and the text of a fixed result
// code.
TEST_F(PartnerQueues, FailuresOfUnseenMovies)
{
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    const int32_t code = static_cast<int32_t>(0x80806001);
    Send(218, [&](cvObserverCB& f) { f.m_movieId = 501; f.m_resultCode = code; });
    Send(225, [](cvObserverCB& f) { f.m_movieId = 777; });
    // The log line shows the second failure was handled, but the queue can still be read before it
    // holds both entries.
    ASSERT_TRUE(WaitForLog(L"Got Movie 777 Failed"));
    std::vector<Report> reports;
    // Reports build up across passes. The count of exactly 2 that follows holds only if each pass
    // takes the entries it reads out of the queue.
    ASSERT_TRUE(WaitUntil([&] {
        for (const Report& r : All(CV_QUEUE_TRANSFERRING))
            reports.push_back(r);
        return reports.size() >= 2;
    }));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].movieId, 501);
    EXPECT_EQ(reports[0].name, L"known-501") << "the server's name, by which the plug-in finds its restore";
    EXPECT_EQ(reports[0].stateCode, CV_MOVIE_ERROR);
    // The status text is compared cut to its first 100 characters.
    EXPECT_EQ(reports[0].statusText, MovieResultText(code).substr(0, 100));
    EXPECT_EQ(reports[0].volumeId, 9);
    EXPECT_EQ(reports[1].movieId, 777);
    EXPECT_EQ(reports[1].name, L"[Failed Movie]");
    EXPECT_EQ(reports[1].stateCode, CV_MOVIE_ERROR);
    EXPECT_EQ(reports[1].statusText, MovieResultText(0x00E08005));
#if __has_include("partner/cvAPI/cvErrorText.h")
    EXPECT_EQ(reports[1].statusText, L"Transfer cancelled by user");
#endif
    EXPECT_EQ(reports[1].volumeId, 0);
}

TEST_F(PartnerQueues, ResultsOfTheEnumeration)
{
    Connect();
    // An empty queue gives 8, an unknown type gives 9, and a Next after a failed First gives 9 as
    // well.
    EXPECT_EQ(First(CV_QUEUE_TRANSFERRING).result, 8);
    EXPECT_EQ(First(5).result, 9);
    EXPECT_EQ(Next().result, 9);
    // An unknown volume gives 3 for both lists. Volume 7 is known but holds no movies here, so it
    // gives 8.
    EXPECT_EQ(First(CV_LIST_SOURCE, 99).result, 3);
    EXPECT_EQ(First(CV_LIST_DESTINATION, 99).result, 3);
    EXPECT_EQ(First(CV_LIST_SOURCE, 7).result, 8);

    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    // A name with no event behind it is refused with 10. The real event is then registered again
    // before the steps that follow.
    EXPECT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, L"Local\\no-such-event"), 10);
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    // A zero mask is accepted even with a bogus name. Afterwards the event is not set and the
    // changed mask is 0, so the registration is gone.
    EXPECT_EQ(cvRegisterForNotificationW(0, L"Local\\no-such-event"), 0);
    Send(228, [](cvObserverCB& f) { f.m_movieId = 500; });
    ASSERT_TRUE(WaitUntil([] { return First(CV_QUEUE_TRANSFERRING).result == 0; }));
    EXPECT_FALSE(m_event->IsSet()) << "an unregistered event is never set";
    int32_t mask = -1;
    EXPECT_EQ(cvMoviesChanged(&mask), 0);
    EXPECT_EQ(mask, 0);
}

TEST_F(PartnerQueues, ListedMoviesAndTheirTexts)
{
    // 2024-03-05 06:07:08 UTC
    const uint64_t when = (1709618828ull + 11644473600ull) * 10000000ull;
    struct Row
    {
        cvMovie movie;
        std::wstring name, created, typeText;
        int32_t sourceCode, sourceValue, destinationCode, destinationValue;
    };
    // Each row's movie starts as kind 3 ("Archive"), with the test's created date and stateValue
    // 40 + id; the row's change then overrides fields.
    auto movie = [&](int32_t id, auto change) {
        cvMovie m = Movie(id, 7, L"m" + std::to_wstring(id));
        m.created = when;
        m.kind = 3;
        m.stateValue = 40 + id;
        change(m);
        return m;
    };
    // The expected texts show the cuts: a 300-character name keeps 255 and a 40-character type
    // keeps 30. The largest created value gives a date text that ends one seconds digit short.
    // Only destination codes 2 and 3 carry the state value (42, 43); every other code, and every
    // source code, reports 0.
    std::vector<Row> rows = {
        {movie(1, [](cvMovie& m) { m.name = std::wstring(300, L'n'); m.kind = 1; }), std::wstring(255, L'n'),
         L"05.03.2024 06:07:08", L"EDL", 0, 0, 7, 0},
        {movie(2, [](cvMovie& m) { m.kind = 4; m.state = 2; m.sourceFlag = true; }), L"m2", L"05.03.2024 06:07:08",
         L"Bundle", 1, 0, 2, 42},
        {movie(3, [](cvMovie& m) { m.kind = 2; m.typeName = std::wstring(40, L't'); m.state = 7; m.sourceState = 2; }),
         L"m3", L"05.03.2024 06:07:08", std::wstring(30, L't'), 8, 0, 3, 43},
        {movie(4, [](cvMovie& m) { m.created = 0x8000000000000000ull; m.state = 4; m.sourceState = 1; }), L"m4",
         L"--.--.---- --:--:--", L"Archive", 9, 0, 6, 0},
        {movie(5, [](cvMovie& m) { m.created = 0x7FFFFFFFFFFFFFFFull; m.state = 11; }), L"m5",
         L"14.09.30828 02:48:0", L"Archive", 0, 0, 6, 0},
        {movie(6, [](cvMovie& m) { m.state = 3; m.quantityA = 0x100000007ull; m.quantityB = 0x200000009ull; m.enumC = 12; }),
         L"m6", L"05.03.2024 06:07:08", L"Archive", 0, 0, 4, 0},
    };
    for (const Row& row : rows)
        m_server.AddMovie(row.movie);
    // The zone is set before connecting, so the listed dates read as UTC.
    ScopedEnv zone("TZ", "UTC0");
    tzset();
    Connect();
    for (int32_t type : {CV_LIST_SOURCE, CV_LIST_DESTINATION})
    {
        SCOPED_TRACE(type);
        std::vector<Report> reports = All(type, 7);
        ASSERT_EQ(reports.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Report& r = reports[i];
            EXPECT_EQ(r.movieId, rows[i].movie.movieId);
            EXPECT_EQ(r.name, rows[i].name);
            EXPECT_EQ(r.created, rows[i].created);
            EXPECT_EQ(r.typeText, rows[i].typeText);
            EXPECT_EQ(r.stateCode, type == CV_LIST_SOURCE ? rows[i].sourceCode : rows[i].destinationCode);
            EXPECT_EQ(r.stateValue, type == CV_LIST_SOURCE ? rows[i].sourceValue : rows[i].destinationValue);
            // The 64-bit quantities are reported truncated to 32 bits: 0x100000007 gives 7 and
            // 0x200000009 gives 9.
            EXPECT_EQ(r.quantityA, static_cast<int32_t>(rows[i].movie.quantityA));
            EXPECT_EQ(r.quantityB, static_cast<int32_t>(rows[i].movie.quantityB));
            EXPECT_EQ(r.enumC, rows[i].movie.enumC);
            EXPECT_EQ(r.serverId, 3);
            EXPECT_EQ(r.volumeId, 7);
        }
    }
    // Row 1 has state 0, which has no code of its own, so its destination code defaults to 7 and
    // the default is logged.
    EXPECT_TRUE(Logged(L"_getNextMovieFromVolume - Defaulting to error state - movie def state = 0"));
}

TEST_F(PartnerQueues, ClipWeightsGiveThePercent)
{
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    Send(206, [](cvObserverCB& f) { f.m_movieId = 600; f.m_clipId = 1; f.m_clipPercent = 100; });
    Send(206, [](cvObserverCB& f) { f.m_movieId = 600; f.m_clipId = 2; f.m_clipPercent = 0; });
    // Both clip updates must be handled, and both clips matched in the fetched movie, before the
    // percent is read.
    ASSERT_TRUE(WaitForLog(L"Got Clip Update 600 2 0% 0%"));
    ASSERT_TRUE(WaitUntil([] {
        int found = 0;
        for (const std::wstring& line : Log())
            found += line.find(L"Found Clip") != std::wstring::npos;
        return found == 2;
    }));
    Report r = First(CV_QUEUE_TRANSFERRING);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.movieId, 600);
    EXPECT_EQ(r.stateCode, CV_MOVIE_IN_PROGRESS);
    EXPECT_EQ(r.percent, 75);
    EXPECT_TRUE(Logged(L"Calculated movie percent complete as 75"));
    EXPECT_EQ(Next().result, 8);
}

// A stage with flag 0 and weight 20, a completed transfer and 50% of non-transfer progress: the
// expected 90 is 80 + 50% of 20, as in "Q20 T100 N50".
TEST_F(PartnerQueues, StagesAroundTheTransfer)
{
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);
    Send(229, [](cvObserverCB& f) { f.m_movieId = 700; f.m_stageFlag = 0; f.m_stageWeight = 20; });
    Send(228, [](cvObserverCB& f) { f.m_movieId = 700; });
    Send(230, [](cvObserverCB& f) { f.m_movieId = 700; f.m_percent = 50; });
    ASSERT_TRUE(WaitForLog(L"Got Non Transfer Progress 700 50%"));
    Report r = First(CV_QUEUE_TRANSFERRING);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.movieId, 700);
    EXPECT_EQ(r.stateCode, CV_MOVIE_IN_PROGRESS);
    EXPECT_EQ(r.percent, 90);
    EXPECT_EQ(Next().result, 8);
}

TEST_F(PartnerQueues, StateNewAndRemovedQueuesUpdateTheMasterLists)
{
    for (int32_t id : {1, 2, 3, 4})
        m_server.AddMovie(Movie(id, 7, L"m" + std::to_wstring(id)));
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_STATE | CV_QUEUE_NEW | CV_QUEUE_REMOVED, m_eventName.c_str()), 0);
    // Movie 4 is also in the transferring queue: its state change still comes from the master list.
    Send(228, [](cvObserverCB& f) { f.m_movieId = 4; });
    // Each entry is a movie id, a state value and a flag. Here flag 0 gave code 2 and flag 1 gave
    // code 3. Id 404 is in no list and produces no entry.
    Send(216, [](cvObserverCB& f) { f.m_movieStates = {{1, 55, 0}, {2, 66, 1}, {404, 1, 0}, {4, 77, 0}}; });
    ASSERT_TRUE(Signalled());
    std::vector<Report> states = All(CV_QUEUE_STATE);
    ASSERT_EQ(states.size(), 3u) << "a movie in no list is skipped";
    EXPECT_EQ(states[0].movieId, 1);
    EXPECT_EQ(states[0].stateCode, 2);
    EXPECT_EQ(states[0].stateValue, 55);
    EXPECT_EQ(states[1].stateCode, 3);
    EXPECT_EQ(states[1].stateValue, 66);
    EXPECT_EQ(states[2].movieId, 4);
    EXPECT_EQ(states[2].stateValue, 77);

    // The library never resets the event, so the test resets it before waiting for the next queue
    // to fill.
    m_event->Reset();
    cvMovie added = Movie(800, 7, L"added");
    // sourceState 1 is what gives the new movie its CV_MOVIE_SOURCE_STATE1 code.
    added.sourceState = 1;
    Send(202, [&](cvObserverCB& f) { f.m_movies = {added}; });
    ASSERT_TRUE(Signalled());
    std::vector<Report> news = All(CV_QUEUE_NEW);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].movieId, 800);
    EXPECT_EQ(news[0].stateCode, CV_MOVIE_SOURCE_STATE1);

    m_event->Reset();
    Send(204, [](cvObserverCB& f) { f.m_movies = {Movie(3, 7, L"m3")}; });
    ASSERT_TRUE(Signalled());
    std::vector<Report> removed = All(CV_QUEUE_REMOVED);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].stateCode, 0);

    std::vector<int32_t> source, destination;
    for (const Report& r : All(CV_LIST_SOURCE, 7))
        source.push_back(r.movieId);
    std::vector<Report> destinationReports = All(CV_LIST_DESTINATION, 7);
    for (const Report& r : destinationReports)
        destination.push_back(r.movieId);
    // The added movie joins the source list only, and the removed movie 3 leaves both lists.
    EXPECT_EQ(source, (std::vector<int32_t>{1, 2, 4, 800}));
    EXPECT_EQ(destination, (std::vector<int32_t>{1, 2, 4}));
    ASSERT_EQ(destinationReports.size(), 3u);
    EXPECT_EQ(destinationReports[2].stateCode, CV_MOVIE_COMPLETE) << "the drained transfer replaced it";
    // The state values from the state notification stay in the destination list after the state
    // queue has been read.
    EXPECT_EQ(destinationReports[0].stateCode, 2);
    EXPECT_EQ(destinationReports[0].stateValue, 55);
    EXPECT_EQ(destinationReports[1].stateCode, 3);
    EXPECT_EQ(destinationReports[1].stateValue, 66);
}

// Only the transferring queue is registered, so the removed queue is never read. It holds at most
// 4096 entries and drops the oldest: 5000 − 4096 = 904 are dropped, which leaves movie 10904
// first.
TEST_F(PartnerQueues, AnUnregisteredQueueStaysBounded)
{
    std::vector<cvMovie> movies;
    for (int i = 0; i < 5000; ++i)
    {
        movies.push_back(Movie(10000 + i, 7, L"r"));
        m_server.AddMovie(movies.back());
    }
    // CWendleAPI is used directly for the counts, queue lengths and memory figures the exports do
    // not give.
    CWendleAPI api;
    ASSERT_EQ(api.Initialise(m_server.WideAddress()), 0);
    std::wstring id;
    ASSERT_TRUE(m_server.WaitForInstanceId(id, 20000));
    ASSERT_EQ(api.MasterCount(7, true), 5000u);
    ASSERT_EQ(api.RegisterForNotification(CV_QUEUE_TRANSFERRING, m_eventName), 0);
    Send(204, [&](cvObserverCB& f) { f.m_movies = movies; });
    ASSERT_TRUE(WaitUntil([&] { return api.MasterCount(7, true) == 4096; }, 60000));
    EXPECT_EQ(api.MasterCount(7, false), 4096u);
    EXPECT_EQ(api.QueueLength(CV_QUEUE_REMOVED), 4096u);
    WendleMovieReport report;
    ASSERT_EQ(api.GetFirstMovie(CV_QUEUE_REMOVED, 0, report), 0);
    EXPECT_EQ(report.movieId, 10000 + 904) << "the oldest went first";
    // A change to a queue that is not registered does not set the event.
    EXPECT_FALSE(m_event->IsSet());
    api.Uninitialise();
}

TEST_F(PartnerQueues, InitialLoadStopsAtTheMemoryLimit)
{
    // 400 names of about 4000 wide characters each cannot fit in 1 MiB, so the load must stop
    // partway through.
    ScopedEnv limit("TAVFLOW_PARTNER_MEMORY", "1");  // MiB, for the lists and queues together
    // 400 movies of about 8 KiB on volume 7: more than 3 MiB.
    for (int i = 0; i < 400; ++i)
        m_server.AddMovie(Movie(20000 + i, 7, std::wstring(4000, L'n') + std::to_wstring(i)));
    CWendleAPI api;
    // The listing fails past the limit, as a failed call would: the client goes on.
    ASSERT_EQ(api.Initialise(m_server.WideAddress()), 0);
    std::wstring id;
    ASSERT_TRUE(m_server.WaitForInstanceId(id, 20000));
    const size_t listed = api.MasterCount(7, true);
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, 400u);
    EXPECT_EQ(api.MasterCount(7, false), 0u) << "the destination listing follows a failed one no more";
    EXPECT_TRUE(Logged(L"Movie memory limit of 1 MiB reached: movie listing refused"));
    // The tally stays within the limit and equals a full recount, so the refused listing left no
    // memory uncounted.
    EXPECT_LE(api.MovieMemory(), size_t(1) << 20);
    EXPECT_EQ(api.MovieMemory(), api.RecountMovieMemory());
    // What was listed is there to read.
    WendleMovieReport report;
    ASSERT_EQ(api.GetFirstMovie(CV_LIST_SOURCE, 7, report), 0);
    EXPECT_EQ(report.movieId, 20000);
    api.Uninitialise();
    // Uninitialising releases the lists and brings the tally back to zero.
    EXPECT_EQ(api.MovieMemory(), 0u);
}

TEST_F(PartnerQueues, ClipUpdatesOfUnseenMoviesStopAtTheMemoryLimit)
{
    ScopedEnv limit("TAVFLOW_PARTNER_MEMORY", "1");
    // Three movies with 2000 clips each (more than 1 MiB with its copy), fetched when a clip
    // update first names them.
    for (int32_t id = 30000; id < 30003; ++id)
    {
        cvMovie movie = Movie(id, 9, L"many clips");
        for (int32_t clipId = 0; clipId < 2000; ++clipId)
        {
            cvClip clip;
            clip.clipId = clipId;
            clip.weight = 1;
            clip.text1 = std::wstring(100, L't');
            movie.clips.push_back(clip);
        }
        m_server.AddMovie(movie);
    }
    CWendleAPI api;
    ASSERT_EQ(api.Initialise(m_server.WideAddress()), 0);
    std::wstring id;
    ASSERT_TRUE(m_server.WaitForInstanceId(id, 20000));
    ASSERT_EQ(api.RegisterForNotification(CV_QUEUE_TRANSFERRING, m_eventName), 0);
    // Each update names a movie the client does not hold, so each one triggers a fetch of 2000
    // clips.
    for (int32_t movie = 30000; movie < 30003; ++movie)
        Send(206, [&](cvObserverCB& f) {
            f.m_movieId = movie;
            f.m_clipId = 1;
            f.m_clipPercent = 50;
        });
    // Handlers run in order: once the connection notification is in, every update was handled.
    Send(214, [](cvObserverCB& f) { f.m_connectionFlag = 1; });
    // The connection notification is sent after the clip updates. Once the client reports it is
    // connected, every earlier update has been handled.
    ASSERT_TRUE(WaitUntil([&] {
        int64_t seconds = 0;
        bool connected = false;
        api.ServerStatus(seconds, connected);
        return connected;
    }, 120000));
    // At least one of the three fetched movies was refused and never queued.
    EXPECT_LT(api.QueueLength(CV_QUEUE_TRANSFERRING), 3u);
    EXPECT_TRUE(Logged(L"Movie memory limit of 1 MiB reached"));
    EXPECT_LE(api.MovieMemory(), size_t(1) << 20);
    EXPECT_EQ(api.MovieMemory(), api.RecountMovieMemory());

    // Once the queues are read, the room is there again.
    WendleMovieReport report;
    // The loops only read: reading empties the queues and gives their memory back.
    for (int32_t type : {CV_QUEUE_TRANSFERRING, CV_QUEUE_NEW})
        for (int32_t result = api.GetFirstMovie(type, 0, report); result == 0; result = api.GetNextMovie(report))
        {
        }
    EXPECT_EQ(api.MovieMemory(), api.RecountMovieMemory());
    m_event->Reset();
    // With the room back, a fetched movie fits again and reaches the queue.
    Send(228, [](cvObserverCB& f) { f.m_movieId = 500; });
    ASSERT_TRUE(Signalled());
    ASSERT_EQ(api.GetFirstMovie(CV_QUEUE_TRANSFERRING, 0, report), 0);
    EXPECT_EQ(report.movieId, 500);
    EXPECT_EQ(api.MovieMemory(), api.RecountMovieMemory());
    api.Uninitialise();
}

// Clip updates and completions for 100 movies race a thread that drains the transferring queue.
// The movie that finishes last must still show as complete, under its server name.
TEST_F(PartnerQueues, NotificationsRaceTheReaderAndNoneIsLost)
{
    constexpr int kMovies = 100;
    constexpr int kRounds = 199;  // clip updates per movie, then its completion
    constexpr int32_t kLast = 9999;
    for (int i = 0; i < kMovies; ++i)
    {
        cvMovie movie = Movie(2000 + i, 7, L"s" + std::to_wstring(i));
        cvClip clip;
        clip.clipId = 1;
        clip.weight = 1;
        movie.clips.push_back(clip);
        m_server.AddMovie(movie);
    }
    m_server.AddMovie(Movie(kLast, 9, L"last"));
    Connect();
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, m_eventName.c_str()), 0);

    std::map<int32_t, Report> last;
    std::atomic<bool> sawLast{false};
    std::thread reader([&] {
        // The 120 s deadline ends the reader if the last notification is lost, rather than leaving
        // join waiting forever.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!sawLast && std::chrono::steady_clock::now() < end)
        {
            if (m_event->Wait(100) != WAIT_OBJECT_0)
                continue;
            // The event is reset before the read, not after it: a notification that lands during
            // the read sets the event again, and the next wait picks it up.
            m_event->Reset();
            for (const Report& r : All(CV_QUEUE_TRANSFERRING))
            {
                // Only the latest report per movie is kept; earlier percents are overwritten.
                last[r.movieId] = r;
                if (r.movieId == kLast)
                    sawLast = true;
            }
        }
    });
    // 199 rounds of 100 movies send 19900 clip updates, each with percent round % 100.
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kMovies; ++i)
            Send(206, [&](cvObserverCB& f) {
                f.m_movieId = 2000 + i;
                f.m_clipId = 1;
                f.m_clipPercent = round % 100;
            });
    for (int i = 0; i < kMovies; ++i)
        Send(228, [&](cvObserverCB& f) { f.m_movieId = 2000 + i; });
    // Movie 9999 is completed last. Handlers run in order, so seeing it means every earlier
    // completion has been queued.
    Send(228, [&](cvObserverCB& f) { f.m_movieId = kLast; });
    reader.join();
    ASSERT_TRUE(sawLast.load());
    for (int i = 0; i < kMovies; ++i)
    {
        auto found = last.find(2000 + i);
        ASSERT_NE(found, last.end()) << i;
        // Every movie's latest report is its completion, so no completion was lost between the
        // reader's passes.
        EXPECT_EQ(found->second.stateCode, CV_MOVIE_COMPLETE) << i;
        EXPECT_EQ(found->second.name, L"s" + std::to_wstring(i));
    }
}

}  // namespace
