// The observer and sync proxies against the partner test server: the method chosen by the
// server version, listings in batches, answers of the wrong method or without a body, the
// server's own result, concurrent callers, and a disconnect from another thread.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "partner/cvAPI/cvObserverClient.h"
#include "partner/cvAPI/cvObserverCBServerAPI.h"
#include "tests/partner/ClientTestSupport.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;
using namespace clienttest;

// Each movie gets volume 7 in these tests and a name built from its id, so id 42 gives L"movie
// 42", the text the GetMovie test compares.
cvMovie Movie(int32_t id, int32_t volumeId)
{
    cvMovie movie;
    movie.movieId = id;
    movie.volumeId = volumeId;
    movie.name = L"movie " + std::to_wstring(id);
    return movie;
}

// Keeps the server's arrival order, so a test can compare the exact sequence of requests one
// service received, retries included.
std::vector<uint16_t> MethodsOf(const PartnerTestServer& server, Service service)
{
    std::vector<uint16_t> methods;
    for (const ReceivedFrame& frame : server.Frames())
        if (frame.service == service)
            methods.push_back(frame.methodId);
    return methods;
}

// Each test gets a started server that holds one stored server (id 3, state 2) with one volume (id
// 7), which the server-list test expects to come back from both listings.
class PartnerProxy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Capture starts before the server, so log lines written while the server and client run
        // are all caught.
        CaptureLog();
        // An ASSERT in SetUp ends the test before its body runs when the server cannot start.
        ASSERT_TRUE(m_server.Start());
        StoredServer stored;
        stored.serverId = 3;
        stored.name = L"alpha";
        stored.state = 2;
        cvVolume volume;
        volume.volumeId = 7;
        volume.name = L"vol";
        stored.volumes.push_back(volume);
        m_server.AddServer(stored);
    }
    void TearDown() override
    {
        // The server stops before the capture ends, the reverse of the order SetUp used.
        m_server.Stop();
        StopCapture();
    }
    PartnerTestServer m_server;
};

// The client picks the listing methods from the version it last asked for: only after
// GetObserverVersion reported 66 or more do the version-4 methods 232 and 234 go out; a client
// that never asked keeps 104 and 106 even when the server is at 66.
TEST_F(PartnerProxy, ServerListsFollowTheServerVersion)
{
    struct Case
    {
        int32_t version;
        bool askVersion;
        uint16_t src, dest;
    } cases[] = {
        {66, false, 104, 106},  // no version asked yet: the older methods
        {65, true, 104, 106},
        {66, true, 232, 234},
        {70, true, 232, 234},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        m_server.SetObserverVersion(c.version);
        // A fresh client for each case, so no version asked by an earlier case carries over.
        cvObserverClient client(ClientInstanceId());
        ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
        // The server's frame list grows across all cases, so the count taken here marks where this
        // case's frames begin.
        size_t before = m_server.Frames().size();
        if (c.askVersion)
        {
            int32_t version = 0;
            ASSERT_EQ(client.GetObserverVersion(version), 0);
            EXPECT_EQ(version, c.version);
        }
        std::vector<cvServer> src, dest;
        ASSERT_EQ(client.GetSrcServers(src), 0);
        ASSERT_EQ(client.GetDestServers(dest), 0);
        std::vector<ReceivedFrame> frames = m_server.Frames();
        ASSERT_GE(frames.size(), before + 2);
        // GetSrcServers is called first, so its request is the second-to-last frame and
        // GetDestServers' is the last.
        EXPECT_EQ(frames[frames.size() - 2].methodId, c.src);
        EXPECT_EQ(frames.back().methodId, c.dest);
        for (const std::vector<cvServer>* list : {&src, &dest})
        {
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ((*list)[0].serverId, 3);
            EXPECT_EQ((*list)[0].state, 2);
            ASSERT_EQ((*list)[0].volumes.size(), 1u);
            EXPECT_EQ((*list)[0].volumes[0].volumeId, 7);
        }
        // The version-4 source method's log name ends in "4"; the trailing space separates the
        // name from "(returned ...)".
        std::wstring name = c.src == 104 ? L"MSHL_METHOD_GET_SRC_SERVERS " : L"MSHL_METHOD_GET_SRC_SERVERS4 ";
        EXPECT_TRUE(Logged(L"ObserverClient: Sent " + name + L"(returned 0x0)"));
    }
}

// With 250 movies in volume 7 and batches of 100, SetListingEnd decides where the end result 1
// arrives: with the last, partial batch (sizes 100, 100, 50) or as a separate empty batch after it
// (100, 100, 50, 0).
TEST_F(PartnerProxy, ListingsInBatchesKeepEveryMovie)
{
    for (int i = 0; i < 250; ++i)
        m_server.AddMovie(Movie(1000 + i, 7));
    for (bool onLastBatch : {false, true})
    {
        SCOPED_TRACE(onLastBatch);
        m_server.SetListingEnd(1, onLastBatch);
        cvObserverClient client(ClientInstanceId());
        ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
        std::vector<cvMovie> all, batch;
        int32_t result = client.GetFirstDestMovies(7, 100, batch);
        std::vector<size_t> sizes;
        // A negative result stops the loop at once; any other result appends its batch first, so
        // the movies that arrive with the end result are kept.
        while (result >= 0)
        {
            sizes.push_back(batch.size());
            all.insert(all.end(), batch.begin(), batch.end());
            if (result != 0)
                break;
            result = client.GetNextMovies(100, batch);
        }
        EXPECT_EQ(result, 1);
        ASSERT_EQ(all.size(), 250u);
        for (int i = 0; i < 250; ++i)
            EXPECT_EQ(all[i].movieId, 1000 + i);
        EXPECT_EQ(sizes.front(), 100u);
        EXPECT_EQ(sizes.back(), onLastBatch ? 50u : 0u);
    }
}

// The server answers GetMovie (method 208) with method 203, so the proxy must reject the answer
// without touching the record and close itself.
TEST_F(PartnerProxy, AnswerOfAnotherMethodLeavesTheRecordAndClosesTheProxy)
{
    m_server.AddMovie(Movie(42, 7));
    cvObserverClient client(ClientInstanceId());
    ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
    cvMovie movie;
    ASSERT_EQ(client.GetMovie(42, movie), 0);
    EXPECT_EQ(movie.name, L"movie 42");

    Fault fault;
    fault.kind = Fault::OtherMethod;
    fault.otherMethod = 203;
    m_server.SetFault(Service::Observer, 208, fault);
    // The copy starts equal to the good record, so an unchanged value afterwards shows the failed
    // call wrote nothing into it.
    cvMovie after = movie;
    EXPECT_EQ(client.GetMovie(42, after), CV_E_METHOD_ID);
    EXPECT_EQ(after, movie);
    EXPECT_FALSE(client.Valid());
    EXPECT_FALSE(client.LastCallAnswered());
    EXPECT_TRUE(Logged(L"ObserverClient: Sent MSHL_METHOD_GET_MOVIE_V2 (returned 0x81407009)"));
    // A closed proxy does not reconnect: a later call fails as not connected without sending
    // anything.
    EXPECT_EQ(client.GetMovie(42, after), CV_E_NOT_CONNECTED);
}

// A result the server put in its answer is the call's return value, even when it is an error, and
// LastCallAnswered then reports that an answer came.
TEST_F(PartnerProxy, TheServersResultIsTheCallsResult)
{
    cvObserverClient client(ClientInstanceId());
    ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
    cvMovie movie;
    // Id 999 was never added, so the server answers with its unknown-movie result.
    EXPECT_EQ(client.GetMovie(999, movie), kUnknownMovieResult);
    EXPECT_TRUE(client.LastCallAnswered());
    m_server.SetRegisterResult(-5);
    EXPECT_EQ(client.RegisterClientType(4), -5);
    EXPECT_TRUE(client.LastCallAnswered());
    std::vector<ReceivedFrame> frames = m_server.Frames();
    ASSERT_FALSE(frames.empty());
    // 174 is the registration method; the server records the client type read from its body.
    EXPECT_EQ(frames.back().methodId, 174);
    EXPECT_EQ(frames.back().clientType, 4);

    // A connection lost on the request is the transport's failure, not the server's answer.
    Fault close;
    close.kind = Fault::Close;
    m_server.SetFault(Service::Observer, 174, close);
    // Only the sign is checked, since the test pins down no particular transport code.
    EXPECT_LT(client.RegisterClientType(4), 0);
    EXPECT_FALSE(client.LastCallAnswered());
}

TEST_F(PartnerProxy, SyncAnswers)
{
    // The first name is the primary server and the list joins all names with '|', as the
    // expectations below show.
    m_server.SetServerNames({m_server.WideAddress(), L"second", L"third"});
    cvCliSyncClient sync;
    ASSERT_EQ(sync.Connect(m_server.WideAddress()), 0);
    std::wstring primary, list;
    EXPECT_EQ(sync.GetPrimaryServer(primary), 0);
    EXPECT_EQ(primary, m_server.WideAddress());
    EXPECT_EQ(sync.GetServerList(list), 0);
    EXPECT_EQ(list, m_server.WideAddress() + L"|second|third");

    Fault empty;
    empty.kind = Fault::EmptyBody;
    m_server.SetFault(Service::Sync, 104, empty);
    EXPECT_EQ(sync.GetPrimaryServer(primary), CV_E_SHORT_BODY);
    // The faulted 104 request still reached the server once, after 104 and 102 from the good
    // calls, and no retry followed it.
    EXPECT_EQ(MethodsOf(m_server, Service::Sync), (std::vector<uint16_t>{104, 102, 104}));
}

// Two threads share one client while each GetMovie answer is held 5 ms, so their calls overlap;
// the 40 requests are 2 threads times 20 rounds.
TEST_F(PartnerProxy, ConcurrentCallersNeverInterleaveFrames)
{
    for (int i = 0; i < 8; ++i)
        m_server.AddMovie(Movie(100 + i, 7));
    Fault delay;
    delay.kind = Fault::Delay;
    delay.delayMs = 5;
    m_server.SetFault(Service::Observer, 208, delay);
    cvObserverClient client(ClientInstanceId());
    ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
    std::atomic<int> wrong{0};
    auto caller = [&](int first) {
        for (int round = 0; round < 20; ++round)
        {
            // The offsets 0 and 3 make the threads ask for different ids at the same time (round
            // 0: 100 and 103; round 5: 105 and 100), so an answer handed to the wrong caller shows
            // as a movieId mismatch.
            int32_t id = 100 + (first + round) % 8;
            cvMovie movie;
            if (client.GetMovie(id, movie) != 0 || movie.movieId != id)
                ++wrong;
        }
    };
    std::thread a(caller, 0), b(caller, 3);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    int requests = 0;
    for (const ReceivedFrame& frame : m_server.Frames())
        if (frame.service == Service::Observer && frame.methodId == 208)
        {
            ++requests;
            // A request the server decoded as a whole frame means no other caller's bytes were
            // written into it.
            EXPECT_TRUE(frame.decoded);
        }
    EXPECT_EQ(requests, 40);
}

// A call waiting on a 20 s delay must end when another thread disconnects the client, with a
// failure rather than the answer.
TEST_F(PartnerProxy, DisconnectEndsACallThatWaits)
{
    m_server.AddMovie(Movie(5, 7));
    Fault delay;
    delay.kind = Fault::Delay;
    delay.delayMs = 20000;  // far longer than the test waits; the server's stop cuts it short
    m_server.SetFault(Service::Observer, 208, delay);
    cvObserverClient client(ClientInstanceId());
    ASSERT_EQ(client.Connect(m_server.WideAddress()), 0);
    // The starting value 1 is not negative, so the check below fails if the call never stored its
    // result.
    std::atomic<int32_t> result{1};
    std::thread caller([&] {
        cvMovie movie;
        result = client.GetMovie(5, movie);
    });
    // Disconnecting only after the server has the request makes sure the call is already waiting
    // for its answer rather than not yet sent.
    ASSERT_TRUE(m_server.WaitForFrame([](const ReceivedFrame& f) { return f.methodId == 208; }, 10000));
    client.Disconnect();
    caller.join();
    EXPECT_LT(result.load(), 0) << "the waiting call ended with the disconnect, not with the answer";
    EXPECT_FALSE(client.Valid());
}

}  // namespace
