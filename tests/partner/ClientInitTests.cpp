// Initialisation of the client library through its exports, against partner test servers with
// the registry under a temporary XDG_CONFIG_HOME: the candidates tried, the result, the values
// remembered, the initial load, a second initialisation and the end of it all.
#include <gtest/gtest.h>
#include <atomic>
#include <optional>
#include <regex>
#include <thread>
#include "partner/cvAPI/WendleAPI.h"
#include "partner/cvAPI/cvAPI.h"
#include "platform/Registry.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/partner/ClientTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;
using namespace clienttest;

// Writes raw UTF-16LE bytes of the type given. The caller supplies any terminators, which lets
// tests store malformed values on purpose.
void WriteValue(const wchar_t* key, const wchar_t* name, DWORD type, const std::wstring& text)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, KEY_WRITE, &handle, nullptr), 0);
    std::string bytes = Utf16LeFromWide(text);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              0);
    RegCloseKey(handle);
}

void WriteString(const wchar_t* key, const wchar_t* name, const std::wstring& value)
{
    // Adds one null so that the REG_SZ value is stored terminated.
    WriteValue(key, name, REG_SZ, value + std::wstring(1, L'\0'));
}

void WriteNames(const std::vector<std::wstring>& names)
{
    std::wstring all;
    for (const std::wstring& name : names)
        all += name + std::wstring(1, L'\0');
    // Every name is null-terminated and one more null closes the list; for example {a, b} is
    // stored as "a\0b\0\0".
    WriteValue(CV_REG_SERVERS_KEY, L"Names", REG_MULTI_SZ, all + std::wstring(1, L'\0'));
}

// The value's text (a multi-string joined by "|"), or nothing when the key or value is missing.
std::optional<std::wstring> ReadValue(const wchar_t* key, const wchar_t* name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != 0)
        return std::nullopt;
    // A fixed 100000-byte buffer, larger than any value these tests write.
    std::vector<BYTE> data(100000);
    DWORD size = static_cast<DWORD>(data.size()), type = 0;
    LONG result = RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
    RegCloseKey(handle);
    if (result != 0)
        return std::nullopt;
    std::wstring text = WideFromUtf16Le(data.data(), size);
    std::wstring joined;
    size_t start = 0;
    // Stops at an empty piece (the closing double null) or at a piece with no terminator. For any
    // type but REG_MULTI_SZ it keeps only the first string, so "a\0b\0\0" reads as "a|b" only for
    // a multi-string.
    while (start < text.size())
    {
        size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos || end == start)
            break;
        joined += (joined.empty() ? L"" : L"|") + text.substr(start, end - start);
        start = end + 1;
        if (type != REG_MULTI_SZ)
            break;
    }
    return joined;
}

// The sync connections the client began, in order (each logged before it is made).
std::vector<std::wstring> TriedCandidates()
{
    std::vector<std::wstring> tried;
    // Only connections to port 60779 are counted, and the host part is captured without the port.
    std::wregex connecting(L"Connecting to \"([^\"]*):60779\"");
    for (const std::wstring& line : Log())
    {
        std::wsmatch match;
        if (std::regex_search(line, match, connecting))
            tried.push_back(match[1]);
    }
    return tried;
}

// m_home is declared before m_config, so the folder exists before XDG_CONFIG_HOME points at it and
// is removed only after the variable is restored.
class PartnerClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CaptureLog();
        ASSERT_TRUE(m_first.Start());
        ASSERT_TRUE(m_second.Start());
        // Both servers list server 3 with volume 7, so an initial load succeeds against either of
        // them.
        for (PartnerTestServer* server : {&m_first, &m_second})
        {
            StoredServer stored;
            stored.serverId = 3;
            stored.name = L"alpha";
            cvVolume volume;
            volume.volumeId = 7;
            stored.volumes.push_back(volume);
            server->AddServer(stored);
        }
    }
    void TearDown() override
    {
        // The client is uninitialised before the servers stop, so stopping them is not seen as a
        // lost connection.
        cvUninitialise();
        m_first.Stop();
        m_second.Stop();
        StopCapture();
    }
    TempDir m_home{"cvapi"};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    PartnerTestServer m_first, m_second;
};

TEST_F(PartnerClient, CandidatesResultsAndRememberedValues)
{
    struct Case
    {
        const char* what;
        std::optional<std::wstring> lastGood, name, names;  // names joined by "|"
        std::wstring serverName;
        std::function<void(PartnerTestServer&, PartnerTestServer&)> setup;
        std::vector<std::wstring> tried;
        int32_t result;
        std::optional<std::wstring> lastGoodAfter, nameAfter, namesAfter;
    };
    auto none = [](PartnerTestServer&, PartnerTestServer&) {};
    // Each row gives the registry before the call, the server name passed in, the faults, the
    // candidates expected, the result and the registry afterwards. For example, in the second row
    // LastGoodConnection matches the given name, so the remembered Name ($down) is tried first and
    // fails, then $1 succeeds and is stored as Name and Names.
    const std::vector<Case> cases = {
        {"LastGoodConnection compares with case", L"host1", L"$1", L"$2", L"HOST1", none, {L"HOST1"}, 2, L"host1",
         L"$1", L"$2"},
        {"the server name of the last success: remembered candidates, the first one down", L"$1", L"$down", L"$1",
         L"$1", none, {L"127.0.0.1", L"$1"}, 0, L"$1", L"$1", L"$1"},
        {"remembered names differ from Name without regard to case", std::nullopt, L"b", L"a|B|b", L"", none,
         {L"b", L"a"}, 2, std::nullopt, L"b", L"a|B|b"},
        {"the first candidate's observer closes on the registration", std::nullopt, std::nullopt, L"$1|$2", L"",
         [](PartnerTestServer& first, PartnerTestServer&) {
             Fault close;
             close.kind = Fault::Close;
             // Used by the row in which the first candidate fails and the client goes on to $2,
             // which is then remembered in Name and Names.
             first.SetFault(Service::Observer, 174, close);
         },
         {L"$1", L"$2"}, 0, L"", L"$2", L"$2"},
        {"the first candidate's sync service is down", std::nullopt, std::nullopt, L"$1|$2", L"",
         [](PartnerTestServer& first, PartnerTestServer&) { first.Refuse(Service::Sync); }, {L"$1", L"$2"}, 0, L"",
         L"$2", L"$2"},
        {"the first candidate refuses the client", std::nullopt, std::nullopt, L"$1|$2", L"",
         [](PartnerTestServer& first, PartnerTestServer&) { first.SetRegisterResult(-7); }, {L"$1"}, 13,
         std::nullopt, std::nullopt, L"$1|$2"},
        {"a new server name without the Names key", std::nullopt, std::nullopt, std::nullopt, L"$1", none, {L"$1"}, 0,
         L"$1", L"$1", std::nullopt},
        {"the server lists fail", std::nullopt, std::nullopt, std::nullopt, L"$2",
         [](PartnerTestServer&, PartnerTestServer& second) {
             Fault close;
             close.kind = Fault::Close;
             // Used by the row that expects result 5 while the values for $2 are still written.
             second.SetFault(Service::Observer, 104, close);
         },
         {L"$2"}, 5, L"$2", L"$2", std::nullopt},
        {"names beyond 8192 characters are left out", std::nullopt, std::nullopt, L"", L"$1",
         [](PartnerTestServer& first, PartnerTestServer&) {
             // The expected Names keep the address and the 4000-character name. The 4200-character
             // name and every name after it, "short" included, are left out.
             first.SetServerNames({first.WideAddress(), std::wstring(4000, L'x'), std::wstring(4200, L'y'), L"short"});
         },
         {L"$1"}, 0, L"$1", L"$1", L"$1|" + std::wstring(4000, L'x')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // These servers are fresh for each case; the fixture's two servers are not used by this
        // test.
        PartnerTestServer first, second;
        ASSERT_TRUE(first.Start());
        ASSERT_TRUE(second.Start());
        // Servers and registry per case: faults and values must not carry over.
        TempDir home("cvapicase");
        ScopedEnv config("XDG_CONFIG_HOME", home.Path());
        PartnerTestServer* servers[2] = {&first, &second};
        // "$1" and "$2" stand for the servers' addresses, "$down" for one nothing listens on.
        auto expand = [&](const std::wstring& text) {
            std::wstring out = text;
            for (auto [token, value] : {std::pair<std::wstring, std::wstring>{L"$1", servers[0]->WideAddress()},
                                        {L"$2", servers[1]->WideAddress()}, {L"$down", L"127.0.0.1"}})
                for (size_t at = out.find(token); at != std::wstring::npos; at = out.find(token))
                    out.replace(at, token.size(), value);
            return out;
        };
        if (c.lastGood)
            WriteString(CV_REG_API_KEY, L"LastGoodConnection", expand(*c.lastGood));
        if (c.name)
            WriteString(CV_REG_SERVER_KEY, L"Name", expand(*c.name));
        if (c.names)
        {
            std::vector<std::wstring> names;
            std::wstring all = expand(*c.names);
            // Splitting on '|' keeps empty pieces, and an empty string gives no names at all, so
            // WriteNames then stores just one null.
            for (size_t start = 0; start < all.size();)
            {
                size_t end = std::min(all.find(L'|', start), all.size());
                names.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            WriteNames(names);
        }
        // Faults are in place before initialisation, so the first connection meets them.
        c.setup(first, second);
        CaptureLog();
        EXPECT_EQ(cvInitialiseW(expand(c.serverName).c_str()), c.result);
        std::vector<std::wstring> tried;
        for (const std::wstring& candidate : c.tried)
            tried.push_back(expand(candidate));
        EXPECT_EQ(TriedCandidates(), tried);
        auto expected = [&](const std::optional<std::wstring>& value) {
            return value ? std::optional<std::wstring>(expand(*value)) : std::nullopt;
        };
        EXPECT_EQ(ReadValue(CV_REG_API_KEY, L"LastGoodConnection"), expected(c.lastGoodAfter));
        EXPECT_EQ(ReadValue(CV_REG_SERVER_KEY, L"Name"), expected(c.nameAfter));
        EXPECT_EQ(ReadValue(CV_REG_SERVERS_KEY, L"Names"), expected(c.namesAfter));
        // A refusal ends the search, so the second server must not have been reached.
        if (c.result == 13)
        {
            EXPECT_EQ(second.Connections(Service::Sync), 0) << "no candidate after a refusal";
        }
        // Each case ends uninitialised, so the next case starts with no client object.
        EXPECT_EQ(cvUninitialise(), 0);
        first.Stop();
        second.Stop();
    }
}

// Values of the wrong type or shape read as empty: the candidates show what was read. The
// candidates are addresses nothing listens on, each with a port of its own.
TEST_F(PartnerClient, MalformedRegistryValuesAreIgnored)
{
    // Nothing listens on these ports, so each initialisation returns 2, and the candidates show
    // which values were read.
    const std::wstring name = L"127.0.0.1:60774", other = L"127.0.0.1:60775", given = L"127.0.0.1:60777";
    struct Case
    {
        const char* what;
        DWORD lastGoodType;
        std::wstring lastGood;  // raw units, terminators as written
        DWORD namesType;
        std::wstring names;
        std::vector<std::wstring> tried;
    };
    const std::wstring z(1, L'\0');
    // When LastGoodConnection reads as equal to the given name, the remembered Name and Names are
    // tried. When it reads as empty, only the given name is tried.
    const std::vector<Case> cases = {
        {"well formed", REG_SZ, given + z, REG_MULTI_SZ, other + z + z, {name, other}},
        {"expandable last connection", REG_EXPAND_SZ, given + z, REG_MULTI_SZ, other + z + z, {name, other}},
        {"last connection of another type", REG_BINARY, given + z, REG_MULTI_SZ, other + z + z, {given}},
        {"last connection without its terminator", REG_SZ, given, REG_MULTI_SZ, other + z + z, {given}},
        {"last connection beyond 1024 characters", REG_SZ, given + std::wstring(1100, L' ') + z, REG_MULTI_SZ,
         other + z + z, {given}},
        {"names of another type", REG_SZ, given + z, REG_SZ, other + z, {name}},
        {"names with one terminator", REG_SZ, given + z, REG_MULTI_SZ, other + z, {name}},
        {"names beyond 8192 characters", REG_SZ, given + z, REG_MULTI_SZ, other + z + std::wstring(8200, L'a') + z + z,
         {name}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir home("cvapireg");
        ScopedEnv config("XDG_CONFIG_HOME", home.Path());
        WriteValue(CV_REG_API_KEY, L"LastGoodConnection", c.lastGoodType, c.lastGood);
        WriteString(CV_REG_SERVER_KEY, L"Name", name);
        WriteValue(CV_REG_SERVERS_KEY, L"Names", c.namesType, c.names);
        CaptureLog();
        EXPECT_EQ(cvInitialiseW(given.c_str()), 2);
        std::vector<std::wstring> tried;
        // Matched without a port, because each address here has a port of its own.
        std::wregex connecting(L"Connecting to \"([^\"]*)\"");
        for (const std::wstring& line : Log())
        {
            std::wsmatch match;
            if (std::regex_search(line, match, connecting))
                tried.push_back(match[1]);
        }
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(cvUninitialise(), 0);
    }
    // An odd byte count is no multi-string either.
    WriteString(CV_REG_SERVER_KEY, L"Name", name);
    // The trailing odd byte makes an otherwise well-formed multi-string unreadable.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, CV_REG_SERVERS_KEY, KEY_WRITE, &key, nullptr), 0);
    std::string bytes = Utf16LeFromWide(other + z + z) + std::string(1, '\0');
    ASSERT_EQ(RegSetValueExW(key, L"Names", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              0);
    RegCloseKey(key);
    CaptureLog();
    // The fixture's own home holds no LastGoodConnection, so Name is tried and the Names value
    // with the odd byte count is not.
    EXPECT_EQ(cvInitialiseW(L""), 2);
    EXPECT_TRUE(Logged(L"Connecting to \"" + name + L"\""));
    EXPECT_FALSE(Logged(L"Connecting to \"" + other + L"\""));
}

TEST(PartnerClientNames, CandidatesAndServerNames)
{
    struct Candidates
    {
        std::wstring name;
        std::vector<std::wstring> names, candidates;
    } candidateCases[] = {
        {L"b", {L"a", L"B", L"b"}, {L"b", L"a"}},
        {L"", {L"a", L"b"}, {L"a", L"b"}},
        {L"x", {}, {L"x"}},
        {L"", {}, {}},
    };
    // Name comes first, then the remembered names that differ from it when case is ignored; for
    // example b with {a, B, b} gives {b, a}.
    for (const Candidates& c : candidateCases)
        EXPECT_EQ(RememberedCandidates(c.name, c.names), c.candidates);
    struct Names
    {
        std::wstring primary, list;
        std::vector<std::wstring> names;
    } nameCases[] = {
        {L"p", L"p|q|P", {L"p", L"q"}},
        {L"p", L"", {L"p"}},
        {L"P", L"a||p|b|", {L"P", L"a", L"b"}},
    };
    for (const Names& c : nameCases)
        EXPECT_EQ(ServerNames(c.primary, c.list), c.names);
}

TEST_F(PartnerClient, UninitialiseWithoutAnObject)
{
    // With no client object, each export returns 1 and leaves its output untouched (mask stays 5,
    // id stays -1).
    EXPECT_EQ(cvUninitialise(), 1);
    int32_t mask = 5;
    EXPECT_EQ(cvMoviesChanged(&mask), 1);
    EXPECT_EQ(mask, 5);
    EXPECT_EQ(cvRegisterForNotificationW(16, L"x"), 1);
    int32_t id = -1;
    EXPECT_EQ(cvGetNextMovieW(&id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
    EXPECT_EQ(cvUninitialise(), 0);
    EXPECT_TRUE(Logged(L"Uninitalise ..."));
    // After an uninitialisation, a second one finds no object again.
    EXPECT_EQ(cvUninitialise(), 1);
}

TEST_F(PartnerClient, InitialLoadListsEveryVolumeInBatches)
{
    // Runs once with the listing end arriving on a batch of its own and once with it on the last
    // full batch.
    for (bool onLastBatch : {false, true})
    {
        SCOPED_TRACE(onLastBatch);
        PartnerTestServer server;
        ASSERT_TRUE(server.Start());
        StoredServer stored;
        stored.serverId = 3;
        for (int32_t id : {7, 8})
        {
            cvVolume volume;
            volume.volumeId = id;
            stored.volumes.push_back(volume);
        }
        server.AddServer(stored);
        // 250 movies on volume 7 and none on volume 8.
        for (int i = 0; i < 250; ++i)
        {
            cvMovie movie;
            movie.movieId = 1000 + i;
            movie.volumeId = 7;
            server.AddMovie(movie);
        }
        server.SetListingEnd(1, onLastBatch);
        ASSERT_EQ(cvInitialiseW(server.WideAddress().c_str()), 0);
        for (int32_t type : {CV_LIST_SOURCE, CV_LIST_DESTINATION})
        {
            int32_t id = 0, serverId = 0, volumeId = 0, count = 0;
            int32_t result = cvGetFirstMovieW(type, 7, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, &serverId, &volumeId);
            while (result == 0)
            {
                EXPECT_EQ(id, 1000 + count);
                EXPECT_EQ(serverId, 3);
                EXPECT_EQ(volumeId, 7);
                ++count;
                result = cvGetNextMovieW(&id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &serverId, &volumeId);
            }
            EXPECT_EQ(result, 8);
            EXPECT_EQ(count, 250);
            // A known volume with no movies gives the same 8 as the end of a list.
            EXPECT_EQ(cvGetFirstMovieW(type, 8, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr),
                      8);
            // A volume the server does not list gives 3 instead.
            EXPECT_EQ(cvGetFirstMovieW(type, 99, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr),
                      3);
        }
        int batches = 0;
        for (const ReceivedFrame& frame : server.Frames())
            if (frame.service == Service::Observer && (frame.methodId == 202 || frame.methodId == 204 || frame.methodId == 206))
            {
                EXPECT_EQ(frame.batchSize, 100);
                ++batches;
            }
        // Per list: volume 7 in batches of 100, 100 and 50 (and an empty one), volume 8 in one.
        EXPECT_EQ(batches, 2 * (onLastBatch ? 3 + 1 : 4 + 1));
        EXPECT_EQ(cvUninitialise(), 0);
    }
}

TEST_F(PartnerClient, SecondInitialisationReconnectsTheCallback)
{
    ASSERT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
    std::wstring id;
    ASSERT_TRUE(m_first.WaitForInstanceId(id, 20000));
    EXPECT_EQ(id, ClientInstanceId());
    ASSERT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
    // The second initialisation against the same server must answer method 233 on a new callback
    // connection, so two answers are expected.
    EXPECT_TRUE(WaitUntil([&] {
        int answers = 0;
        for (const ReceivedFrame& f : m_first.Frames())
            answers += f.service == Service::Callback && f.methodId == 233;
        return answers == 2;
    }));
    EXPECT_EQ(m_first.Connections(Service::Callback), 2);
    EXPECT_TRUE(Logged(L"[cvCOM]: Stopped receiver"));
}

TEST_F(PartnerClient, LostCallbackConnectionIsReportedAndSignalled)
{
    int32_t connected = -1;
    // Before initialisation there is no object, so the call returns 1.
    EXPECT_EQ(cvGetConnectionState(&connected), 1);
    ASSERT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
    std::wstring id;
    ASSERT_TRUE(m_first.WaitForInstanceId(id, 20000));
    const std::wstring eventName = L"Local\\cvclient-lost-callback";
    CEvent* event = OpenNamedEvent(eventName, true, false);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(cvRegisterForNotificationW(CV_QUEUE_TRANSFERRING, eventName.c_str()), 0);
    ASSERT_EQ(cvGetConnectionState(&connected), 0);
    EXPECT_EQ(connected, 1);
    EXPECT_FALSE(event->IsSet());

    // The partner goes away: nothing more can come, and the caller waiting on its event hears it.
    m_first.Stop();
    // Stopping the server must set the registered event; this waits up to 60 s.
    ASSERT_EQ(event->Wait(60000), WAIT_OBJECT_0);
    ASSERT_EQ(cvGetConnectionState(&connected), 0);
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(WaitForLog(L"Lost Wendle Server callback connection", 60000));

    // Initialised again (the other partner), it stands; a stop of our own is no loss.
    ASSERT_EQ(cvInitialiseW(m_second.WideAddress().c_str()), 0);
    ASSERT_EQ(cvGetConnectionState(&connected), 0);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(cvUninitialise(), 0);
    // Once uninitialised there is no object again, so the call returns 1.
    EXPECT_EQ(cvGetConnectionState(&connected), 1);
    size_t losses = 0;
    for (const std::wstring& line : Log())
        losses += line.find(L"Lost Wendle Server callback connection") != std::wstring::npos;
    // Only the server stop is logged as a loss; the second initialisation and the uninitialisation
    // add none.
    EXPECT_EQ(losses, 1u);
}

TEST_F(PartnerClient, UninitialiseEndsAHandlerWaitingOnTheServer)
{
    cvMovie movie;
    movie.movieId = 5;
    movie.volumeId = 7;
    m_first.AddMovie(movie);
    Fault delay;
    delay.kind = Fault::Delay;
    delay.delayMs = 20000;
    // The server holds back its answer to method 208 for 20 s.
    m_first.SetFault(Service::Observer, 208, delay);
    ASSERT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
    std::wstring id;
    ASSERT_TRUE(m_first.WaitForInstanceId(id, 20000));
    cvObserverCB fields;
    fields.m_movieId = 5;
    // Notification 212 for movie 5 makes the client send the delayed request, which the next line
    // waits for.
    ASSERT_TRUE(m_first.SendNotification(212, fields));
    ASSERT_TRUE(m_first.WaitForFrame([](const ReceivedFrame& f) { return f.methodId == 208; }, 20000));
    // Uninitialising while the fetch is pending must end it at once with a non-zero result, not
    // wait for the late answer.
    EXPECT_EQ(cvUninitialise(), 0);
    EXPECT_TRUE(Logged(L"Sent MSHL_METHOD_GET_MOVIE_V2 (returned 0x8140700"))
        << "the fetch ended with the connection, not with the server's late answer";
    EXPECT_FALSE(Logged(L"Sent MSHL_METHOD_GET_MOVIE_V2 (returned 0x0)"));
}

TEST_F(PartnerClient, ExportsRaceInitialiseAndUninitialise)
{
    std::atomic<bool> stop{false};
    // Calls every export in a loop whatever the client's state, including a registration with a
    // null event name.
    std::thread reader([&] {
        while (!stop)
        {
            int32_t mask = 0, id = 0;
            wchar_t name[CV_MOVIE_NAME_CHARS];
            cvMoviesChanged(&mask);
            cvRegisterForNotificationW(0, nullptr);
            cvGetFirstMovieW(CV_LIST_SOURCE, 7, &id, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
            cvGetNextMovieW(&id, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
        }
    });
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            cvUninitialise();
    });
    // Each initialisation is expected to return 0, even while the other thread uninitialises at
    // the same time.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(cvInitialiseW(m_first.WideAddress().c_str()), 0);
        cvUninitialise();
    }
    other.join();
    // The reader stops only after the uninitialising thread has finished.
    stop = true;
    reader.join();
}

}  // namespace
