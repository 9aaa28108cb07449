// The callback receiver against the partner test server: every notification reaches its handler
// with its arguments (a recording client object), the identifier exchange, frames it skips or
// cannot decode, a server that goes away, and stops while a handler waits.
#include <gtest/gtest.h>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include "partner/cvAPI/cvObserverCBServerAPI.h"
#include "partner/cvAPI/cvObserverClient.h"
#include "platform/Strings.h"
#include "tests/partner/ClientTestSupport.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;
using namespace clienttest;

// The value goes through uint32_t so negative codes print as their eight hex digits without a
// sign; std::hex prints lowercase, e.g. 0x00E08005 prints as "0xe08005", the text the table
// expects.
std::string Hex(int32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<uint32_t>(value);
    return text.str();
}

// Records every handler call as text.
class RecordingAPI : public CWendleAPIBase
{
public:
    // Each handler turns its arguments into one text entry; handlers run on the receiver thread
    // while the test thread reads the entries, so every entry goes through Add under m_lock.
    void OnServerState(int32_t serverId, int32_t state) override
    {
        Add("ServerState(" + std::to_string(serverId) + "," + std::to_string(state) + ")");
    }
    void OnMoviesAdded(const std::vector<cvMovie>& movies) override { Add("Added(" + Ids(movies) + ")"); }
    void OnMoviesRemoved(const std::vector<cvMovie>& movies) override { Add("Removed(" + Ids(movies) + ")"); }
    void OnClipUpdate(int32_t movieId, int32_t clipId, int32_t first, int32_t clip, int32_t recording) override
    {
        Add("Clip(" + std::to_string(movieId) + "," + std::to_string(clipId) + "," + std::to_string(first) + "," +
            std::to_string(clip) + "," + std::to_string(recording) + ")");
    }
    void OnMovieFailed(int32_t movieId, int32_t code) override
    {
        Add("Failed(" + std::to_string(movieId) + "," + Hex(code) + ")");
    }
    void OnMovieStates(const std::vector<cvMovieState>& states) override
    {
        std::string text;
        for (const cvMovieState& s : states)
            text += (text.empty() ? "" : ",") + std::to_string(s.movieId) + ":" + std::to_string(s.stateValue) + ":" +
                    std::to_string(s.errorFlag);
        Add("States(" + text + ")");
    }
    // The hook runs before the call is recorded, so a test waiting for "Created(n)" sees it only
    // after the hook has returned.
    void OnMovieCreated(int32_t movieId) override
    {
        if (m_createdHook)
            m_createdHook(movieId);
        Add("Created(" + std::to_string(movieId) + ")");
    }
    void OnMovieComplete(int32_t movieId) override { Add("Complete(" + std::to_string(movieId) + ")"); }
    void OnMovieUpdate(int32_t movieId, int32_t value) override
    {
        Add("Update(" + std::to_string(movieId) + "," + std::to_string(value) + ")");
    }
    void OnServerConnection(uint8_t flag) override { Add("Connection(" + std::to_string(flag) + ")"); }
    void OnProgressStages(int32_t movieId, uint8_t flag, uint32_t weight) override
    {
        Add("Stages(" + std::to_string(movieId) + "," + std::to_string(flag) + "," + std::to_string(weight) + ")");
    }
    void OnNonTransferProgress(int32_t movieId, int32_t percent) override
    {
        Add("NonTransfer(" + std::to_string(movieId) + "," + std::to_string(percent) + ")");
    }

    // Waits until a call with the text was recorded; the calls so far.
    bool WaitFor(const std::string& call, std::vector<std::string>* calls = nullptr)
    {
        // The predicate is rechecked on every notify and once more when the 20 s run out; the
        // calls are copied even on a timeout, so a failing test can print what did arrive.
        std::unique_lock<std::mutex> lock(m_lock);
        bool found = m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
        });
        if (calls)
            *calls = m_calls;
        return found;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> calls;
        calls.swap(m_calls);
        return calls;
    }

    std::function<void(int32_t)> m_createdHook;

private:
    static std::string Ids(const std::vector<cvMovie>& movies)
    {
        std::string text;
        for (const cvMovie& movie : movies)
            text += (text.empty() ? "" : ",") + std::to_string(movie.movieId);
        return text;
    }
    void Add(const std::string& call)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back(call);
        }
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// The first four header bytes are fixed, then the method id and the body length, each
// little-endian; method 232 with no body gives a 10-byte frame whose last four bytes are zero.
std::vector<uint8_t> Frame(uint16_t methodId, const std::vector<uint8_t>& body)
{
    uint32_t length = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> frame = {0x63, 0x76, 0x00, 0x20, static_cast<uint8_t>(methodId),
                                  static_cast<uint8_t>(methodId >> 8), static_cast<uint8_t>(length),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                                  static_cast<uint8_t>(length >> 24)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Volume 7 and a name built from the id; only the ids show in the recorded text.
cvMovie Movie(int32_t id)
{
    cvMovie movie;
    movie.movieId = id;
    movie.volumeId = 7;
    movie.name = L"m" + std::to_wstring(id);
    return movie;
}

// The receiver is stopped before the server, so its thread ends before its peer goes away; tests
// that already stopped it pass through StopReceiver again in TearDown.
class PartnerReceiver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CaptureLog();
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        m_endpoint.StopReceiver(nullptr);
        m_server.Stop();
        StopCapture();
    }
    void Start(bool withApi = true)
    {
        // The API is set before the receiver starts unless a test wants to check what happens
        // without one.
        ASSERT_EQ(m_endpoint.Connect(m_server.WideAddress()), 0);
        if (withApi)
            m_endpoint.SetAPI(&m_api);
        ASSERT_EQ(m_endpoint.StartReceiver(), 0);
        std::wstring id;
        // The server records the instance id only after the receiver answered its identifier
        // request, so once this returns the callback connection is ready for notifications.
        ASSERT_TRUE(m_server.WaitForInstanceId(id, 20000));
    }
    // A notification the receiver handles (or skips) is followed by a marker; the calls before it.
    std::vector<std::string> CallsUpTo(int32_t marker)
    {
        // The receiver handles frames in order, so once the marker's Created entry arrives every
        // notification sent before it has been handled or skipped; the record is cleared so the
        // next row starts empty.
        cvObserverCB fields;
        fields.m_movieId = marker;
        EXPECT_TRUE(m_server.SendNotification(212, fields));
        std::vector<std::string> calls;
        std::string text = "Created(" + std::to_string(marker) + ")";
        EXPECT_TRUE(m_api.WaitFor(text, &calls));
        m_api.Take();
        // Only the marker itself is dropped; any other entries are the calls that came before it.
        if (!calls.empty() && calls.back() == text)
            calls.pop_back();
        return calls;
    }

    PartnerTestServer m_server;
    RecordingAPI m_api;
    cvObserverCBServerAPI m_endpoint{ClientInstanceId()};
};

TEST_F(PartnerReceiver, EveryNotificationReachesItsHandler)
{
    Start();
    struct Row
    {
        uint16_t id;
        std::function<void(cvObserverCB&)> fill;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {202, [](cvObserverCB& f) { f.m_identifier = 9; f.m_movies = {Movie(1), Movie(2)}; }, {"Added(1,2)"}},
        {204, [](cvObserverCB& f) { f.m_movies = {Movie(3)}; }, {"Removed(3)"}},
        {206, [](cvObserverCB& f) {
             // The handler gets the movie, clip and both percents, and 0 for the recording, so the
             // unsigned and 64-bit values leave no trace in the text.
             f.m_movieId = 5; f.m_clipId = 6; f.m_firstPercent = 7; f.m_clipPercent = 8; f.m_clipUnsigned = 99;
             f.m_clipValue1 = 1; f.m_clipValue2 = 2; f.m_clipFurther = 3;
         }, {"Clip(5,6,7,8,0)"}},
        {207, [](cvObserverCB& f) { f.m_movieId = 5; f.m_updateValue = 7; }, {"Update(5,7)"}},
        {208, [](cvObserverCB& f) { f.m_serverId = 3; f.m_serverState = 4; }, {"ServerState(3,4)"}},
        {210, [](cvObserverCB& f) { f.m_movieId = 5; f.m_clipId = 6; f.m_recordingValue = -11; }, {"Clip(5,6,0,0,-11)"}},
        {212, [](cvObserverCB& f) { f.m_movieId = 5; }, {"Created(5)"}},
        {214, [](cvObserverCB& f) { f.m_connectionFlag = 1; }, {"Connection(1)"}},
        {216, [](cvObserverCB& f) { f.m_movieStates = {{5, 2, 0}, {6, 3, 1}}; }, {"States(5:2:0,6:3:1)"}},
        {218, [](cvObserverCB& f) { f.m_movieId = 5; f.m_resultCode = static_cast<int32_t>(0x80806001); f.m_failedFlag = 1; },
         {"Failed(5,0x80806001)"}},
        {222, [](cvObserverCB& f) { f.m_movieId = 5; f.m_failedValue = 9; f.m_resultCode = static_cast<int32_t>(0x80206002); },
         {"Failed(5,0x80206002)"}},
        {225, [](cvObserverCB& f) { f.m_movieId = 5; }, {"Failed(5,0xe08005)"}},
        {228, [](cvObserverCB& f) { f.m_movieId = 5; }, {"Complete(5)"}},
        {229, [](cvObserverCB& f) { f.m_movieId = 5; f.m_stageFlag = 1; f.m_stageWeight = 20; }, {"Stages(5,1,20)"}},
        {230, [](cvObserverCB& f) { f.m_movieId = 5; f.m_percent = 50; }, {"NonTransfer(5,50)"}},
        {213, [](cvObserverCB& f) { f.m_movieId = 5; }, {}},
        {226, [](cvObserverCB& f) { f.m_movieId = 5; }, {}},
        {219, [](cvObserverCB& f) { f.m_values[0] = 1; f.m_values[1] = 2; f.m_values[2] = 3; }, {}},
        {221, [](cvObserverCB& f) { f.m_values[0] = 1; }, {}},
        {223, [](cvObserverCB& f) { f.m_values[1] = 1; }, {}},
        {227, [](cvObserverCB& f) { f.m_values[0] = 4; }, {}},
        {224, [](cvObserverCB& f) { f.m_values[2] = 1; f.m_value64 = 5; f.m_byte = 6; }, {}},
        {220, [](cvObserverCB&) {}, {}},
    };
    // Markers count down from -1 so each wait looks for a text no earlier row produced and none of
    // the table's movie ids (5) matches.
    int32_t marker = -1;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id);
        cvObserverCB fields;
        row.fill(fields);
        ASSERT_TRUE(m_server.SendNotification(row.id, fields));
        // The rows with no expected calls are notifications the receiver reads and passes to no
        // handler; the marker after them proves it went on reading.
        EXPECT_EQ(CallsUpTo(marker--), row.calls);
    }
    // Notifications the server should not send are logged and skipped; the receiver goes on.
    for (uint16_t id : {231, 233, 100})
    {
        ASSERT_TRUE(m_server.SendRaw(Frame(id, {})));
        EXPECT_TRUE(CallsUpTo(marker--).empty());
        EXPECT_TRUE(Logged(L"ObserverCBServerAPI: Invalid MethodID (" + std::to_wstring(id) + L")"));
    }
    // A stop of our own is no failure.
    cvException out(nullptr, 0, L"x", 1);
    EXPECT_EQ(m_endpoint.StopReceiver(&out), 0);
    EXPECT_EQ(out.Code(), 0);
    EXPECT_FALSE(Logged(L"Deferred exception"));
    EXPECT_TRUE(Logged(L"[cvCOM]: Starting receiver...."));
    EXPECT_TRUE(Logged(L"-[cvCOM]: Started receiver"));
    EXPECT_TRUE(Logged(L"[cvCOM]: Stopping receiver...."));
    EXPECT_TRUE(Logged(L"[cvCOM]: Stopped receiver"));
    EXPECT_TRUE(Logged(L"-[cvCOM]: Exiting receiver"));
    EXPECT_FALSE(m_endpoint.Valid()) << "the receiver closes its endpoint";
}

// The server already asked for the identifier once when the receiver connected, so the frame sent
// here must bring the count of 233 answers to two.
TEST_F(PartnerReceiver, AnswersTheIdentifierRequest)
{
    Start();
    ASSERT_TRUE(m_server.SendRaw(Frame(232, {})));
    ASSERT_TRUE(m_server.WaitForFrame(
        [](const ReceivedFrame& f) { return f.service == Service::Callback && f.methodId == 233; }, 20000));
    ASSERT_TRUE(WaitUntil([&] {
        int answers = 0;
        for (const ReceivedFrame& f : m_server.Frames())
            answers += f.service == Service::Callback && f.methodId == 233;
        return answers == 2;
    }));
    for (const ReceivedFrame& frame : m_server.Frames())
    {
        if (frame.service != Service::Callback || frame.methodId != 233)
            continue;
        EXPECT_EQ(frame.interfaceId, 0x2000);
        // The body is a two-byte tag and a count of 39 (the 38 characters of the braced id plus
        // one), then 39 two-byte characters: 6 + 78 = 84 bytes.
        ASSERT_EQ(frame.body.size(), 84u) << "a 94-byte frame";
        EXPECT_EQ(frame.body[0], 0x20);
        EXPECT_EQ(frame.body[1], 0x00);
        EXPECT_EQ(frame.body[2] | (frame.body[3] << 8) | (frame.body[4] << 16) | (frame.body[5] << 24), 39);
        ASSERT_TRUE(frame.decoded);
        EXPECT_TRUE(std::regex_match(Utf8FromWide(frame.instanceId),
                                     std::regex("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")))
            << Utf8FromWide(frame.instanceId);
        EXPECT_EQ(frame.instanceId, ClientInstanceId());
    }
    EXPECT_TRUE(Logged(L"ObserverCBServerAPI: Received MSHL_METHOD_GET_CLIENT_INSTANCE_UUID"));
    // The identifier exchange reaches no handler.
    EXPECT_TRUE(m_api.Take().empty());
}

TEST_F(PartnerReceiver, UndecodableFrameEndsTheReceiverWithTheMarshallingCode)
{
    Start();
    // 212 whose movie id carries the unsigned tag.
    ASSERT_TRUE(m_server.SendRaw(Frame(212, {0x13, 0x00, 5, 0, 0, 0})));
    ASSERT_TRUE(WaitForLog(L"-[cvCOM]: Exiting receiver"));
    // A default exception; StopReceiver fills it with the deferred failure the receiver thread
    // stored.
    cvException out;
    m_endpoint.StopReceiver(&out);
    EXPECT_EQ(out.Code(), CV_E_MARSHAL_TAG);
    EXPECT_EQ(out.Message(), L"HRESULT 0x81406003 in socket receiver");
    EXPECT_EQ(out.Module(), L"cvSocketServer");
    EXPECT_TRUE(Logged(L"Deferred exception in socket receiver: HRESULT 0x81406003 in socket receiver, at cvSocketServer ("));
    EXPECT_TRUE(m_api.Take().empty()) << "no handler ran for the frame";
    EXPECT_FALSE(m_endpoint.Valid());
}

TEST_F(PartnerReceiver, NotificationsBeforeTheObjectIsSetAreDropped)
{
    // The receiver runs without an API object, so the 212 below has no handler to reach.
    Start(false);
    cvObserverCB fields;
    fields.m_movieId = 5;
    ASSERT_TRUE(m_server.SendNotification(212, fields));
    // The receiver has read everything before the second identifier answer.
    ASSERT_TRUE(m_server.SendRaw(Frame(232, {})));
    ASSERT_TRUE(WaitUntil([&] {
        int answers = 0;
        for (const ReceivedFrame& f : m_server.Frames())
            answers += f.service == Service::Callback && f.methodId == 233;
        return answers == 2;
    }));
    m_endpoint.SetAPI(&m_api);
    // The 212 for movie 5 was read before the API was set and is not replayed, so only the marker
    // 6 shows up.
    EXPECT_TRUE(CallsUpTo(6).empty());
}

// The server going away ends the receiver loop on its own, and StopReceiver then reports the reset
// as the deferred failure.
TEST_F(PartnerReceiver, AServerThatClosesEndsTheLoop)
{
    Start();
    m_server.Stop();
    ASSERT_TRUE(WaitForLog(L"-[cvCOM]: Exiting receiver"));
    cvException out;
    m_endpoint.StopReceiver(&out);
    EXPECT_EQ(out.Code(), CV_E_RESET);
    EXPECT_FALSE(m_endpoint.Valid());
}

TEST_F(PartnerReceiver, StopWaitsForTheHandlerAndNoHandlerRunsAfter)
{
    // The handler's own observer call waits 6 s on the delayed 208, so StopReceiver must wait that
    // long for it.
    m_server.AddMovie(Movie(5));
    // Longer than the receiver would wait for a stop as first designed.
    Fault delay;
    delay.kind = Fault::Delay;
    delay.delayMs = 6000;
    m_server.SetFault(Service::Observer, 208, delay);
    cvObserverClient observer(ClientInstanceId());
    ASSERT_EQ(observer.Connect(m_server.WideAddress()), 0);
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int32_t> fetched{1};
    // The hook runs inside the Created handler on the receiver thread and makes a blocking call
    // through a separate observer client.
    m_api.m_createdHook = [&](int32_t id) {
        entered = true;
        cvMovie movie;
        fetched = observer.GetMovie(id, movie);
        finished = true;
    };
    Start();
    cvObserverCB fields;
    fields.m_movieId = 5;
    ASSERT_TRUE(m_server.SendNotification(212, fields));
    // The stop starts only once the handler is running, so it happens while the handler waits.
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    m_endpoint.StopReceiver(nullptr);
    EXPECT_TRUE(finished.load()) << "the stop returned while a handler still ran";
    EXPECT_EQ(fetched.load(), 0);
    size_t calls = m_api.Take().size();
    // The one entry is Created(5), recorded after the hook returned.
    EXPECT_EQ(calls, 1u);
    // The result is not checked: after the stop the server may no longer have a callback
    // connection to send on.
    m_server.SendNotification(212, fields);
    EXPECT_FALSE(m_endpoint.ReceiverRunning());
    EXPECT_TRUE(m_api.Take().empty());
}

}  // namespace
