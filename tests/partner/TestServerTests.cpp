// The partner test server seen from the wire: hand-built request frames and the answer bytes,
// its store and listings, the callback side, fault injection, addresses, stop, and its program.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "partner/cvAPI/cvServices.h"
#include "platform/WinError.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using namespace partnertest;

std::vector<uint8_t> Header(uint16_t interfaceId, uint16_t methodId, uint32_t length, uint16_t packetId = 30307)
{
    // Ten bytes, all little-endian: packet id, interface, method and body length; the default
    // packet id 30307 is 0x7663, so a frame starts with 0x63, 0x76, the bytes ReadFrame checks.
    return {static_cast<uint8_t>(packetId), static_cast<uint8_t>(packetId >> 8),
            static_cast<uint8_t>(interfaceId), static_cast<uint8_t>(interfaceId >> 8),
            static_cast<uint8_t>(methodId), static_cast<uint8_t>(methodId >> 8),
            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

// Field bytes by hand.
std::vector<uint8_t> I32F(int32_t v)
{
    // A two-byte tag, then the value little-endian, 6 bytes in all; -7 gives 0xF9, 0xFF, 0xFF,
    // 0xFF after the tag.
    uint32_t u = static_cast<uint32_t>(v);
    return {0x16, 0x00, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}
std::vector<uint8_t> StrF(const std::string& ascii)
{
    // The count includes a terminator, and each character is written as two bytes, its ASCII code
    // then zero; "alpha" gives count 6 and 6 + 12 = 18 bytes.
    uint32_t count = static_cast<uint32_t>(ascii.size() + 1);
    std::vector<uint8_t> bytes = {0x20, 0x00, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                  static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    for (char c : ascii)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
std::vector<uint8_t> Frame(uint16_t interfaceId, uint16_t methodId, const std::vector<uint8_t>& body)
{
    // The header's length comes from the body, so a frame built here always declares exactly what
    // follows it.
    return Cat({Header(interfaceId, methodId, static_cast<uint32_t>(body.size())), body});
}

// A raw client of one service of the server.
class Client
{
public:
    // Connects with a 5 s bound; on failure the socket stays INVALID_SOCKET, Connected() is false
    // and the destructor closes nothing.
    Client(const PartnerTestServer& server, uint16_t port)
    {
        SOCKADDR_IP address{};
        ParseSocketAddress(server.Address(), port, &address);
        m_socket = ConnectTcp(address, 5000);
    }
    ~Client()
    {
        if (m_socket != INVALID_SOCKET)
            CloseSocket(m_socket);
    }
    bool Connected() const { return m_socket != INVALID_SOCKET; }
    // An ASSERT inside a void member returns only from Send; the failure is still recorded against
    // the test.
    void Send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(SendAll(m_socket, bytes.data(), bytes.size()), 0); }
    // Up to count bytes; fewer when the server closes or stays silent for the time.
    std::vector<uint8_t> Read(size_t count, DWORD milliseconds = 5000)
    {
        std::vector<uint8_t> bytes(count);
        size_t have = 0;
        // Every wait may take the full time, and a closed or reset connection stops the loop, so
        // the caller learns what happened from the returned size.
        while (have < count && WaitReadable(m_socket, milliseconds) == 1)
        {
            int got = ReceiveSome(m_socket, bytes.data() + have, count - have);
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        bytes.resize(have);
        return bytes;
    }
    // Whether the server has closed the connection already (no wait).
    bool ClosedNow()
    {
        // With no wait, a connection that still has data pending counts as open, and one byte of
        // that data is consumed.
        char byte;
        return WaitReadable(m_socket, 0) == 1 && ReceiveSome(m_socket, &byte, 1) <= 0;
    }
    // Whether the server closed or reset the connection (a read finds its end).
    bool Closed()
    {
        char byte;
        // Waits up to 5 s for the end; a server that stays silent that long counts as not closed.
        return WaitReadable(m_socket, 5000) == 1 && ReceiveSome(m_socket, &byte, 1) <= 0;
    }
    // One whole frame: the method and the body.
    bool ReadFrame(uint16_t interfaceId, uint16_t& methodId, std::vector<uint8_t>& body)
    {
        // The header must be complete, start with the default packet id's bytes and carry the
        // expected interface; the body is then read to exactly the declared length.
        std::vector<uint8_t> header = Read(10);
        if (header.size() != 10 || header[0] != 0x63 || header[1] != 0x76 ||
            (header[2] | (header[3] << 8)) != interfaceId)
            return false;
        methodId = static_cast<uint16_t>(header[4] | (header[5] << 8));
        // The top byte is widened to uint32_t before its shift, so a value of 0x80 or more does
        // not land in the sign bit of an int.
        uint32_t length = header[6] | (header[7] << 8) | (header[8] << 16) | (static_cast<uint32_t>(header[9]) << 24);
        body = Read(length);
        return body.size() == length;
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
};

cvMovie Movie(int32_t id, int32_t volume)
{
    cvMovie movie;
    movie.movieId = id;
    movie.volumeId = volume;
    movie.name = L"movie " + std::to_wstring(id);
    // Every field is set, a clip included, so comparing a round-tripped record checks them all;
    // created differs per id, and sourceFlag is true for even ids.
    movie.kind = 1;
    movie.created = 0x01DA000000000000ull + id;
    movie.sourceFlag = id % 2 == 0;
    cvClip clip;
    clip.clipId = id * 10;
    clip.weight = 3;
    movie.clips.push_back(clip);
    return movie;
}

TEST(PartnerTestServer, SyncAnswersByteForByte)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    // Each server gets an address of its own, which lets separate servers listen on the same fixed
    // service ports.
    EXPECT_NE(server.Address(), "127.0.0.1");
    Client client(server, kSyncPort);
    ASSERT_TRUE(client.Connected());
    client.Send(Header(0x8000, 104, 0));
    {
        // With no names set, both the primary server and the list are the server's own address.
        std::vector<uint8_t> expected = Frame(0x8000, 105, Cat({StrF(server.Address()), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }
    client.Send(Header(0x8000, 102, 0));
    {
        std::vector<uint8_t> expected = Frame(0x8000, 103, Cat({StrF(server.Address()), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }

    server.SetServerNames({L"alpha", L"beta", L"gamma"});
    client.Send(Header(0x8000, 104, 0));
    {
        std::vector<uint8_t> expected = Frame(0x8000, 105, Cat({StrF("alpha"), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }
    client.Send(Header(0x8000, 102, 0));
    {
        // The primary is the first name and the list joins all of them with '|'.
        std::vector<uint8_t> expected = Frame(0x8000, 103, Cat({StrF("alpha|beta|gamma"), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }

    std::vector<ReceivedFrame> frames = server.Frames();
    // Each of the four requests was recorded, and an empty request still counts as decoded.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].service, Service::Sync);
    EXPECT_EQ(frames[0].methodId, 104);
    EXPECT_TRUE(frames[0].decoded);
}

TEST(PartnerTestServer, ObserverVersionRegistrationAndMovies)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    server.AddMovie(Movie(7, 1));
    Client client(server, kObserverPort);
    ASSERT_TRUE(client.Connected());

    client.Send(Header(0x1000, 100, 0));
    {
        // The version is 0 until a test sets one.
        std::vector<uint8_t> expected = Frame(0x1000, 101, Cat({I32F(0), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }
    server.SetObserverVersion(67);
    client.Send(Header(0x1000, 100, 0));
    {
        std::vector<uint8_t> expected = Frame(0x1000, 101, Cat({I32F(67), I32F(0)}));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }

    // Registration: client type 4, a settable result; another type is refused.
    client.Send({0x63, 0x76, 0x00, 0x10, 0xAE, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0B, 0x80, 0x04, 0x00, 0x00, 0x00});
    EXPECT_EQ(client.Read(16),
              (std::vector<uint8_t>{0x63, 0x76, 0x00, 0x10, 0xAF, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16, 0x00, 0, 0, 0, 0}));
    server.SetRegisterResult(-7);
    client.Send(Cat({Header(0x1000, 174, 6), {0x0B, 0x80, 0x04, 0x00, 0x00, 0x00}}));
    {
        std::vector<uint8_t> expected = Frame(0x1000, 175, I32F(-7));
        EXPECT_EQ(client.Read(expected.size()), expected);
    }
    client.Send(Cat({Header(0x1000, 174, 6), {0x0B, 0x80, 0x03, 0x00, 0x00, 0x00}}));
    std::vector<uint8_t> refused = client.Read(16);
    ASSERT_EQ(refused.size(), 16u);
    // The result is the last four bytes, little-endian; only its sign is fixed for a refused
    // client type.
    EXPECT_LT(static_cast<int32_t>(refused[12] | (refused[13] << 8) | (refused[14] << 16) | (refused[15] << 24)), 0);
    // The refused request is still recorded with its client type 3.
    EXPECT_TRUE(server.WaitForFrame([](const ReceivedFrame& f) { return f.methodId == 174 && f.clientType == 3; }, 1000));

    // One movie by id; an unknown id gives an empty record and a non-zero result.
    uint16_t method = 0;
    std::vector<uint8_t> body;
    client.Send(Frame(0x1000, 208, I32F(7)));
    ASSERT_TRUE(client.ReadFrame(0x1000, method, body));
    EXPECT_EQ(method, 209);
    cvObserver fields;
    cvMarshalBuffer in(body);
    ASSERT_TRUE(fields.Unmarshal(209, in));
    EXPECT_EQ(fields.m_movie, Movie(7, 1));
    EXPECT_EQ(fields.m_result, 0);
    // The result field ends the answer, so the last six bytes are a zero int field.
    EXPECT_EQ(std::vector<uint8_t>(body.end() - 6, body.end()), I32F(0));

    client.Send(Frame(0x1000, 208, I32F(8)));
    ASSERT_TRUE(client.ReadFrame(0x1000, method, body));
    cvMarshalBuffer unknown(body);
    ASSERT_TRUE(fields.Unmarshal(209, unknown));
    EXPECT_EQ(fields.m_movie, cvMovie());
    EXPECT_EQ(fields.m_result, kUnknownMovieResult);
}

// Lists every movie of volume 1 in batches: the results and batch sizes seen.
std::vector<std::pair<size_t, int32_t>> ListMovies(Client& client, int32_t batch)
{
    // The first request (202) names volume 1 and the batch size, later ones (206) only the batch
    // size; the loop stops at a non-zero result, a frame it cannot read, or 20 rounds, and each
    // pair is a batch's size and its result.
    std::vector<std::pair<size_t, int32_t>> answers;
    std::vector<uint8_t> request = Frame(0x1000, 202, Cat({I32F(1), I32F(batch)}));
    for (int round = 0; round < 20; ++round)
    {
        client.Send(request);
        uint16_t method = 0;
        std::vector<uint8_t> body;
        if (!client.ReadFrame(0x1000, method, body))
            break;
        cvObserver fields;
        cvMarshalBuffer in(body);
        fields.Unmarshal(method, in);
        answers.emplace_back(fields.m_movies.size(), fields.m_result);
        for (const cvMovie& movie : fields.m_movies)
            EXPECT_EQ(movie.volumeId, 1);
        if (fields.m_result != 0)
            break;
        request = Frame(0x1000, 206, I32F(batch));
    }
    return answers;
}

TEST(PartnerTestServer, ListingsInBatches)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    // Five movies in volume 1 and one in volume 2, which never shows in a volume-1 listing.
    for (int id = 1; id <= 5; ++id)
        server.AddMovie(Movie(id, 1));
    server.AddMovie(Movie(99, 2));
    Client client(server, kObserverPort);
    ASSERT_TRUE(client.Connected());
    typedef std::vector<std::pair<size_t, int32_t>> Answers;
    // Batches of 2 take 2, 2, 1, then an empty batch carries the default end result 1; batches of
    // 5 take all five and the end comes empty after them.
    EXPECT_EQ(ListMovies(client, 2), (Answers{{2, 0}, {2, 0}, {1, 0}, {0, 1}}));
    EXPECT_EQ(ListMovies(client, 5), (Answers{{5, 0}, {0, 1}}));
    server.SetListingEnd(3, true);
    // After SetListingEnd(3, true) the end result 3 arrives with the last partial batch, and a
    // batch of 100 gets all five with it in one answer.
    EXPECT_EQ(ListMovies(client, 2), (Answers{{2, 0}, {2, 0}, {1, 3}}));
    EXPECT_EQ(ListMovies(client, 100), (Answers{{5, 3}}));
    // A next batch with no listing in progress ends at once.
    client.Send(Frame(0x1000, 206, I32F(2)));
    uint16_t method = 0;
    std::vector<uint8_t> body;
    ASSERT_TRUE(client.ReadFrame(0x1000, method, body));
    // An empty list and result 3, the end value set above, which stays in force for later
    // listings.
    EXPECT_EQ(body, Cat({{0x07, 0x90, 0x00, 0x00}, I32F(3)}));
}

TEST(PartnerTestServer, ServersWithTheirVolumes)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    StoredServer stored;
    stored.serverId = 12;
    stored.name = L"vs1";
    stored.state = 2;
    cvVolume volume;
    volume.volumeId = 4;
    volume.name = L"V4";
    volume.attributes.SetText(L"Path", L"/media/v4");
    stored.volumes.push_back(volume);
    // The volume has a Path attribute, which only the version-4 records carry.
    server.AddServer(stored);
    Client client(server, kObserverPort);
    ASSERT_TRUE(client.Connected());
    for (uint16_t request : {104, 106, 232, 234})
    {
        client.Send(Header(0x1000, request, 0));
        uint16_t method = 0;
        std::vector<uint8_t> body;
        ASSERT_TRUE(client.ReadFrame(0x1000, method, body)) << request;
        // Each answer's method is the request's plus one.
        EXPECT_EQ(method, request + 1);
        // The list tag comes first: 0x900B for the old records, 0x9022 for version 4.
        ASSERT_GE(body.size(), 4u);
        EXPECT_EQ(body[0] | (body[1] << 8), request < 200 ? 0x900B : 0x9022);
        cvObserver fields;
        cvMarshalBuffer in(body);
        ASSERT_TRUE(fields.Unmarshal(method, in));
        EXPECT_EQ(fields.m_result, 0);
        if (request < 200)
        {
            ASSERT_EQ(fields.m_servers.size(), 1u);
            EXPECT_EQ(fields.m_servers[0].serverId, 12);
            EXPECT_EQ(fields.m_servers[0].state, 2);
            ASSERT_EQ(fields.m_servers[0].volumes.size(), 1u);
            EXPECT_EQ(fields.m_servers[0].volumes[0].volumeId, 4);
            EXPECT_TRUE(fields.m_servers[0].volumes[0].attributes.Empty());  // not in the old record
        }
        else
        {
            ASSERT_EQ(fields.m_servers4.size(), 1u);
            ASSERT_EQ(fields.m_servers4[0].volumes.size(), 1u);
            // The attribute was stored as "Path" and is found as "path", so lookup here ignores
            // case.
            const CSerializeAttr* path = fields.m_servers4[0].volumes[0].attributes.Find(L"path");
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(path->text, L"/media/v4");
        }
    }
}

TEST(PartnerTestServer, CallbackSide)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    cvObserverCB fields;
    // A notification needs a callback connection, so sending fails until a client connects.
    EXPECT_FALSE(server.SendNotification(212, fields));  // no callback connection yet
    Client client(server, kCallbackPort);
    ASSERT_TRUE(client.Connected());
    // On connect the server sends the identifier request 232 with an empty body.
    EXPECT_EQ(client.Read(10), Header(0x2000, 232, 0));
    client.Send(Frame(0x2000, 233, StrF("{0123abcd-0000-0000-0000-000000000000}")));
    std::wstring id;
    ASSERT_TRUE(server.WaitForInstanceId(id, 5000));
    EXPECT_EQ(id, L"{0123abcd-0000-0000-0000-000000000000}");

    fields.m_movieId = 7;
    fields.m_clipId = 70;
    fields.m_firstPercent = 10;
    fields.m_clipPercent = 20;
    fields.m_clipValue1 = 0x0102030405060708ull;
    fields.m_clipValue2 = 1;
    fields.m_clipUnsigned = 0xFFFFFFFE;
    fields.m_clipFurther = -1;
    ASSERT_TRUE(server.SendNotification(206, fields));
    // Four int fields, two 64-bit fields (a two-byte tag and eight little-endian bytes each), an
    // unsigned 32-bit field and a final int field.
    std::vector<uint8_t> expected = Cat({I32F(7), I32F(70), I32F(10), I32F(20),
                                         {0x17, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
                                         {0x17, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0},
                                         {0x13, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, I32F(-1)});
    // 10 extra bytes for the header, so the whole frame is read.
    EXPECT_EQ(client.Read(10 + expected.size()), Frame(0x2000, 206, expected));

    fields.m_connectionFlag = 1;
    ASSERT_TRUE(server.SendNotification(214, fields));
    // 13 = 10 header bytes + a 3-byte flag field.
    EXPECT_EQ(client.Read(13), Frame(0x2000, 214, {0x11, 0x00, 0x01}));
    fields.m_resultCode = 5;
    fields.m_failedFlag = 9;
    ASSERT_TRUE(server.SendNotification(218, fields));
    // 25 = 10 + 6 + 6 + 3; the movie id 7 stays in fields from the earlier notification.
    EXPECT_EQ(client.Read(25), Frame(0x2000, 218, Cat({I32F(7), I32F(5), {0x11, 0x00, 0x09}})));
    fields.m_stageFlag = 1;
    fields.m_stageWeight = 40;
    ASSERT_TRUE(server.SendNotification(229, fields));
    // 25 = 10 + 6 + 3 + 6: movie id, flag and the unsigned weight.
    EXPECT_EQ(client.Read(25), Frame(0x2000, 229, Cat({I32F(7), {0x11, 0x00, 0x01}, {0x13, 0x00, 40, 0, 0, 0}})));
    ASSERT_TRUE(server.SendNotification(220, fields));
    // 220 carries no fields, so only the header arrives.
    EXPECT_EQ(client.Read(10), Header(0x2000, 220, 0));
    // SendNotification refuses methods it has no fields for, while SendRaw passes any bytes
    // through.
    EXPECT_FALSE(server.SendNotification(231, fields));  // no fields known for 231
    ASSERT_TRUE(server.SendRaw(Header(0x2000, 231, 0)));
    EXPECT_EQ(client.Read(10), Header(0x2000, 231, 0));
}

TEST(PartnerTestServer, FaultsPerMethod)
{
    // The normal answer to method 100: version 0 and result 0.
    const std::vector<uint8_t> normal = Frame(0x1000, 101, Cat({I32F(0), I32F(0)}));
    struct Case
    {
        const char* name;
        Fault fault;
        std::vector<uint8_t> bytes;  // what the client reads before the end or silence
        bool closes;
    };
    // The header declares 22 body bytes but only the 12 of the normal body follow before the
    // server closes.
    std::vector<uint8_t> shortBody = Cat({Header(0x1000, 101, 22), Cat({I32F(0), I32F(0)})});
    const Case cases[] = {
        {"delay", Fault{Fault::Delay, 50, 0}, normal, false},
        {"other method", Fault{Fault::OtherMethod, 0, 203}, Frame(0x1000, 203, Cat({I32F(0), I32F(0)})), false},
        {"packet id", Fault{Fault::WrongPacketId, 0, 0},
         Cat({Header(0x1000, 101, 12, 0x1234), I32F(0), I32F(0)}), false},
        {"interface", Fault{Fault::WrongInterface, 0, 0}, Frame(0x2000, 101, Cat({I32F(0), I32F(0)})), false},
        {"empty body", Fault{Fault::EmptyBody, 0, 0}, Header(0x1000, 101, 0), false},
        {"short body", Fault{Fault::ShortBodyThenClose, 0, 0}, shortBody, true},
        {"close in header", Fault{Fault::CloseInHeader, 0, 0}, {0x63, 0x76, 0x00, 0x10, 0x65}, true},
        {"huge length", Fault{Fault::HugeLength, 0, 0},
         Cat({Header(0x1000, 101, 0xFFFFFFFFu), I32F(0), I32F(0)}), true},
        {"close", Fault{Fault::Close, 0, 0}, {}, true},
    };
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    for (const Case& c : cases)
    {
        // Each case installs its fault on method 100 and uses a new connection, so no case starts
        // on a connection an earlier one closed.
        server.SetFault(Service::Observer, 100, c.fault);
        Client client(server, kObserverPort);
        ASSERT_TRUE(client.Connected());
        client.Send(Header(0x1000, 100, 0));
        // Read stops at the end or at silence, so comparing the bytes checks both what the server
        // sent and where it stopped.
        EXPECT_EQ(client.Read(c.bytes.size()), c.bytes) << c.name;
        if (c.closes)
            EXPECT_TRUE(client.Closed()) << c.name;
        else
        {
            // The connection goes on: the next request (no fault) is answered.
            client.Send(Header(0x1000, 104, 0));
            uint16_t method = 0;
            std::vector<uint8_t> body;
            EXPECT_TRUE(client.ReadFrame(0x1000, method, body)) << c.name;
            EXPECT_EQ(method, 105) << c.name;
        }
    }
}

TEST(PartnerTestServer, BadFramesCloseTheConnection)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    // Each bad frame gets a fresh connection, since the server closes the one it came on.
    const std::vector<uint8_t> frames[] = {
        Header(0x1000, 100, 0, 0x7777),  // packet id
        Header(0x8000, 100, 0),          // the sync InterfaceID on the observer
        Header(0x1000, 300, 0),          // a method the service doesn't have
        Frame(0x1000, 208, {0x13, 0x00, 1, 0, 0, 0}),  // a field of the wrong kind
    };
    for (const auto& frame : frames)
    {
        Client client(server, kObserverPort);
        ASSERT_TRUE(client.Connected());
        client.Send(frame);
        EXPECT_TRUE(client.Closed());
    }
    // The frame with the sync interface was still recorded before the connection closed.
    EXPECT_TRUE(server.WaitForFrame([](const ReceivedFrame& f) { return f.interfaceId == 0x8000; }, 1000));
}

TEST(PartnerTestServer, RefusedServiceAndSeparateAddresses)
{
    PartnerTestServer first, second;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    EXPECT_NE(first.Address(), second.Address());

    // A refused service turns connections away at once while the other services go on serving.
    first.Refuse(Service::Observer);
    SOCKADDR_IP observer{};
    ASSERT_TRUE(ParseSocketAddress(first.Address(), kObserverPort, &observer));
    SOCKET refused = ConnectTcp(observer, 5000);
    EXPECT_EQ(refused, INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    Client sync(first, kSyncPort);
    ASSERT_TRUE(sync.Connected());
    sync.Send(Header(0x8000, 104, 0));
    {
        std::vector<uint8_t> expected = Frame(0x8000, 105, Cat({StrF(first.Address()), I32F(0)}));
        EXPECT_EQ(sync.Read(expected.size()), expected);
    }
    // Connections counts accepted connections per service: none on the refused observer, one on
    // sync.
    EXPECT_EQ(first.Connections(Service::Observer), 0);
    EXPECT_EQ(first.Connections(Service::Sync), 1);
}

TEST(PartnerTestServer, StopEndsWaitingConnections)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    // A 600000 ms delay; WaitForFrame below makes sure the server is already inside it when Stop
    // is called.
    server.SetFault(Service::Observer, 100, Fault{Fault::Delay, 600000, 0});
    Client waiting(server, kObserverPort);
    Client idle(server, kSyncPort);
    Client callback(server, kCallbackPort);
    ASSERT_TRUE(waiting.Connected() && idle.Connected() && callback.Connected());
    waiting.Send(Header(0x1000, 100, 0));
    ASSERT_TRUE(server.WaitForFrame([](const ReceivedFrame& f) { return f.methodId == 100; }, 5000));
    server.Stop();  // neither the delay nor the idle connections hold it
    EXPECT_TRUE(waiting.Closed());
    EXPECT_TRUE(idle.Closed());
}

// Entries of a folder of /proc/self: the process's threads or descriptors now.
size_t CountOf(const char* folder)
{
    // The count includes whatever entry the iterator itself adds, so it is only compared with
    // counts taken the same way.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        (void)entry;
        ++count;
    }
    return count;
}

// Polls a condition for at most 30 s (a bound, not a timed assertion).
bool Eventually(const std::function<bool()>& condition)
{
    // Polls every 5 ms; the condition is checked once more before the time is found to be over.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PartnerTestServer, WhatPeersCanMakeItHoldIsBounded)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    // A frame cut short keeps nothing of the body it declared; a longer one than the limit is
    // refused before any of it is read.
    for (uint32_t declared : {1000000u, 16u * 1024 * 1024})
    {
        Client client(server, kObserverPort);
        ASSERT_TRUE(client.Connected());
        client.Send(Header(0x1000, 100, declared));
        client.Send({1, 2, 3});
        // The accepted case is not checked for closing, since the server keeps waiting for its
        // body.
        if (declared > 1000000u)
        {
            EXPECT_TRUE(client.Closed());
        }
    }
    ASSERT_TRUE(Eventually([&] {
        size_t cut = 0;
        for (const ReceivedFrame& frame : server.Frames())
            cut += frame.methodId == 100;
        return cut == 2;
    }));
    // Both cut frames are recorded with no more than the three bytes actually sent.
    for (const ReceivedFrame& frame : server.Frames())
        EXPECT_LE(frame.body.size(), 3u);

    // Connections past the bound are closed at once: idle ones hold a thread each up to it.
    const size_t threads = CountOf("/proc/self/task");
    const size_t descriptors = CountOf("/proc/self/fd");
    const size_t extra = 36;
    std::vector<std::unique_ptr<Client>> idle;
    // kMaxConnections + 36 idle sync clients; the server must close at least the 36 past its
    // bound.
    for (size_t i = 0; i < PartnerTestServer::kMaxConnections + extra; ++i)
    {
        idle.push_back(std::make_unique<Client>(server, kSyncPort));
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(Eventually([&] {
        size_t closed = 0;
        for (auto& client : idle)
            closed += client->ClosedNow();
        return closed >= extra;
    }));
    // Threads may grow by at most one per allowed connection above the count before.
    EXPECT_LE(CountOf("/proc/self/task"), threads + PartnerTestServer::kMaxConnections);

    // Connections that end give their descriptors back at once, their threads at the next accept.
    idle.clear();
    EXPECT_TRUE(Eventually([&] { return CountOf("/proc/self/fd") <= descriptors; }));
    Client last(server, kSyncPort);
    ASSERT_TRUE(last.Connected());
    // The new accept clears finished connection threads, leaving only the one serving this client.
    EXPECT_TRUE(Eventually([&] { return server.ConnectionThreads() <= 1; }));
    EXPECT_TRUE(Eventually([&] { return CountOf("/proc/self/task") <= threads + 1; }));
}

// The folder of this test program, where the server program is built too.
std::string ProgramFolder()
{
    char path[4096];
    // readlink does not add a terminator, so the string is built from the returned length; on
    // failure it is empty, rfind gives npos, npos + 1 wraps to 0, and the folder is an empty
    // string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

// The server program as a child process: killed and reaped on every way out of the test, and
// every wait on it bounded.
class ServerProcess
{
public:
    explicit ServerProcess(const std::vector<std::string>& arguments)
    {
        // The child's standard output goes to the pipe's write end; the parent keeps the read end
        // for FirstLine.
        int out[2];
        if (pipe(out) != 0)
            return;
        std::string program = ProgramFolder() + "PartnerTestServer";
        // execv takes non-const char pointers; the strings stay alive in the child until the exec
        // replaces it.
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            // The child keeps only the redirected output; _exit(127) ends it if exec fails without
            // running the test program's exit handlers.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // The parent closes its copy of the write end so reads see the end once the child exits;
        // if fork failed, m_pid stays negative and Started() is false.
        close(out[1]);
        m_output = out[0];
        if (m_pid > 0)
            m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~ServerProcess()
    {
        // The child is killed and reaped unless Wait already reaped it and set m_pid to -1.
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_pidfd >= 0)
            close(m_pidfd);
        if (m_output >= 0)
            close(m_output);
    }
    bool Started() const { return m_pid > 0 && m_pidfd >= 0 && m_output >= 0; }

    // The first line of its output, or what came before it ended, went silent or the time ran out.
    std::string FirstLine(int milliseconds)
    {
        // One byte per read, so nothing past the newline is taken; each poll gets the full time
        // again, so the total wait can be longer.
        std::string line;
        char c = 0;
        pollfd entry{m_output, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&entry, 1, milliseconds) == 1 && read(m_output, &c, 1) == 1)
            line += c;
        return line;
    }

    // Its exit status once it has ended, or -1 when it is still running after the time.
    int Wait(int milliseconds)
    {
        // The process descriptor becomes readable once the child has ended, so the waitpid after
        // it does not block.
        pollfd entry{m_pidfd, POLLIN, 0};
        int status = 0;
        if (poll(&entry, 1, milliseconds) != 1 || waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return status;
    }
    void Signal(int signal) { kill(m_pid, signal); }

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_output = -1;
};

TEST(PartnerTestServerProgram, PrintsItsAddressAndStopsOnSigterm)
{
    ServerProcess process({"--names", "prime,other", "--movies", "3"});
    ASSERT_TRUE(process.Started());
    // Room for a loaded two-core machine; what it printed shows when it gives up.
    std::string text = process.FirstLine(120000);
    // The first line must start with "ADDRESS 127.0.0."; the failure message shows whatever was
    // printed.
    ASSERT_EQ(text.rfind("ADDRESS 127.0.0.", 0), 0u) << text;
    std::string address = text.substr(8, text.find('\n') - 8);

    SOCKADDR_IP sync{};
    ASSERT_TRUE(ParseSocketAddress(address, kSyncPort, &sync));
    SOCKET socket = ConnectTcp(sync, 5000);
    ASSERT_NE(socket, INVALID_SOCKET);
    std::vector<uint8_t> request = Header(0x8000, 102, 0);
    ASSERT_EQ(SendAll(socket, request.data(), request.size()), 0);
    // The --names argument becomes the list answer, joined with '|'.
    std::vector<uint8_t> expected = Frame(0x8000, 103, Cat({StrF("prime|other"), I32F(0)}));
    std::vector<uint8_t> answer(expected.size());
    size_t have = 0;
    // The same bounded read as Client::Read, on a socket this test opened itself.
    while (have < answer.size() && WaitReadable(socket, 5000) == 1)
    {
        int got = ReceiveSome(socket, answer.data() + have, answer.size() - have);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    EXPECT_EQ(answer, expected);
    CloseSocket(socket);

    process.Signal(SIGTERM);
    // A clean stop on SIGTERM means a normal exit with status 0 within 30 s.
    int status = process.Wait(30000);
    ASSERT_NE(status, -1) << "the program did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
