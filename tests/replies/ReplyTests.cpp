// Request connections and replies through real loopback sockets: submission replies, replies
// sent when a request has run, Faults, styling, tracing, close-on-response, clients that go
// away, whole replies from several workers, and follow-up requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "service/TavFlowService.h"
#include "tests/support/TestGate.h"
#include "tests/request/RequestTestSupport.h"

namespace
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Replies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestHome::Get();
        tracePath = temp.Sub("trace.log");
        // Jobs go as soon as they complete, so nothing holds a test's own connection at the end.
        engine = std::make_unique<TestEngine>(L"TraceFile=\"" + WideFromUtf8(tracePath) +
                                              L"\" CompletedRequestsToKeep=\"0\"");
        ASSERT_TRUE(engine->configured.IsOK()) << Describe(engine->configured);
    }
    void TearDown() override
    {
        pair.reset();
        engine.reset();
    }
    WORD Listen()
    {
        WORD port = engine->Start();
        EXPECT_NE(port, 0);
        return port;
    }
    ConnectedPair& Pair()
    {
        pair = std::make_unique<ConnectedPair>(**engine);
        return *pair;
    }
    std::string Trace() { return ReadFile(tracePath); }
    // Sends one document on a new connection and reads one reply.
    Reply Ask(const std::string& document)
    {
        LoopbackClient client(port ? port : (port = Listen()));
        EXPECT_TRUE(client.Send(document));
        std::string text;
        EXPECT_TRUE(client.ReadReply(text));
        return Reply(text);
    }

    TempDir temp;
    std::string tracePath;
    std::unique_ptr<TestEngine> engine;
    std::unique_ptr<ConnectedPair> pair;
    WORD port = 0;
};

// ---- through the request port ---------------------------------------------------------------------

TEST_F(Replies, BadRootIsAnsweredByAFaultAndTraced)
{
    Reply reply = Ask("<Job><Echo/></Job>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC00003E9u);
    EXPECT_NE(reply.Text("Message").find(L"Request"), std::wstring::npos);
    EXPECT_FALSE(reply.Has("JobID"));
    EXPECT_NE(Trace().find("<<< <Job><Echo/></Job>\r\n"), std::string::npos) << Trace();
}

TEST_F(Replies, JobGetsItsSubmissionReplyAtOnceAndIsTracedMasked)
{
    Reply reply = Ask("<Request>\r\n<Archive Priority=\"1\" ArchivePath=\"News\" ExternalID=\"client-7\">"
                      "<File FileUrl=\"ftp://editor:secret@media/a.mxf\"/></Archive></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Response");
    EXPECT_EQ(reply.Text("JobID").size(), 29u);
    EXPECT_EQ(reply.Text("ExternalID"), L"client-7");
    EXPECT_FALSE(reply.Has("State"));
    std::string trace = Trace();
    EXPECT_NE(trace.find("<<< <Request><Archive Priority=\"1\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("ftp://editor:***@media/a.mxf"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
}

// Every form a client may give a URL password in: decoded, it is the same secret, and neither
// the trace nor a Fault may show it. The password always ends in "cret".
TEST_F(Replies, NoFormOfAUrlPasswordReachesTheTraceOrAFault)
{
    struct Form
    {
        const char* name;
        const char* file;
    };
    const Form forms[] = {
        {"AtAsReference", "<File FileUrl=\"ftp://editor:secret&#64;media/a.mxf\"/>"},
        {"ColonAsReference", "<File FileUrl=\"ftp://editor&#58;secret@media/a.mxf\"/>"},
        {"HexReferences", "<File FileUrl=\"ftp://editor&#x3a;secret&#x40;media/a.mxf\"/>"},
        {"BlankInPassword", "<File FileUrl=\"ftp://editor:my secret@media/a.mxf\"/>"},
        {"QuoteInPassword", "<File FileUrl=\"ftp://editor:se&quot;cret@media/a.mxf\"/>"},
        {"ElementText", "<File><FileUrl>ftp://editor:secret@media/a.mxf</FileUrl></File>"},
        {"ElementTextWithReference", "<File><FileUrl>ftp://editor:secret&#64;media/a.mxf</FileUrl></File>"},
        {"SingleSlash", "<File FileUrl=\"ftp:/editor:secret@media/a.mxf\"/>"},
        {"NoScheme", "<File FileUrl=\"editor:secret@media/a.mxf\"/>"},
        {"BrokenDocument", "<File FileUrl=\"ftp://editor:secret&#64;media/a.mxf\">"},
        // Text the parser joins again: the trace is written from what it decoded.
        {"CdataInside", "<File><FileUrl>ftp://editor:secret<![CDATA[@]]>media/a.mxf</FileUrl></File>"},
        {"CommentInside", "<File><FileUrl>ftp://editor:secret<!-- x -->@media/a.mxf</FileUrl></File>"},
        {"InstructionInside", "<File><FileUrl>ftp://editor:secret<?p x?>@media/a.mxf</FileUrl></File>"},
        {"LongDecimalReference", "<File><FileUrl>ftp://editor:secret&#000000000064;media/a.mxf</FileUrl></File>"},
        {"LongHexReference", "<File FileUrl=\"ftp://editor:secret&#x000000000040;media/a.mxf\"/>"},
    };
    for (const Form& form : forms)
    {
        SCOPED_TRACE(form.name);
        std::ofstream(tracePath, std::ios::trunc).close();
        Reply reply = Ask(std::string("<Request><Archive Priority=\"1\" ArchivePath=\"News\">") + form.file +
                          "</Archive></Request>");
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text.find("cret"), std::string::npos) << reply.text;
        ASSERT_TRUE(WaitFor([&] { return Trace().find("<<< ") != std::string::npos; }));
        const std::string trace = Trace();
        EXPECT_EQ(trace.find("cret"), std::string::npos) << trace;
        EXPECT_NE(trace.find("***"), std::string::npos) << trace;
    }
}

// Whole documents that write the URL through their encoding or a declared entity.
TEST_F(Replies, NoEncodingOrEntityHidesAUrlPasswordFromTheTrace)
{
    const struct
    {
        const char* name;
        const char* document;
    } forms[] = {
        {"Utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><Request><Archive Priority=\"1\" ArchivePath=\"News\">"
                 "<File><FileUrl>ftp://editor:secret+AEA-media/a.mxf</FileUrl></File></Archive></Request>"},
        {"Entity", "<!DOCTYPE Request [<!ENTITY at \"@\">]><Request><Archive Priority=\"1\" ArchivePath=\"News\">"
                   "<File><FileUrl>ftp://editor:secret&at;media/a.mxf</FileUrl></File></Archive></Request>"},
    };
    for (const auto& form : forms)
    {
        SCOPED_TRACE(form.name);
        std::ofstream(tracePath, std::ios::trunc).close();
        Reply reply = Ask(form.document);
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text.find("cret"), std::string::npos) << reply.text;
        ASSERT_TRUE(WaitFor([&] { return Trace().find("<<< ") != std::string::npos; }));
        const std::string trace = Trace();
        EXPECT_EQ(trace.find("cret"), std::string::npos) << trace;
    }
}

// Identifying texts are kept with finished jobs: one longer than the limit is refused by a
// Fault naming the parameter, one at the limit is taken.
TEST_F(Replies, IdentifiersAreBounded)
{
    const std::string atLimit(1024, 'i');
    const std::string tooLong(1025, 'i');
    const struct
    {
        const char* parameter;
        std::string request;  // %s stands for the identifier
    } cases[] = {
        {"ExternalID", "<Request><ListJobs ExternalID=\"%s\"/></Request>"},
        {"ExternalID", "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ExternalID=\"%s\"><File "
                       "FileUrl=\"ftp://h/a.mxf\"/></Archive></Request>"},
        {"ExternalID", "<Request><GetStatus><ExternalID>%s</ExternalID></GetStatus></Request>"},
        {"JobID", "<Request><CancelJob JobID=\"%s\"/></Request>"},
        {"AssetName", "<Request><Restore Priority=\"1\" ArchivePath=\"News\" AssetName=\"%s\"><File "
                      "FileUrl=\"ftp://h/a.mxf\"/></Restore></Request>"},
        {"ArchiveGUID", "<Request><Restore Priority=\"1\" ArchivePath=\"News\"><File><ArchiveGUID>%s</ArchiveGUID>"
                        "<FileUrl>ftp://h/a.mxf</FileUrl></File></Restore></Request>"},
    };
    auto with = [](std::string request, const std::string& id) { return request.replace(request.find("%s"), 2, id); };
    for (const auto& c : cases)
    {
        Reply refused = Ask(with(c.request, tooLong));
        ASSERT_TRUE(refused.ok) << refused.text.substr(0, 300);
        EXPECT_EQ(refused.root, L"Fault") << c.request;
        EXPECT_EQ(refused.Event(), 0xC00003ECu) << c.request;
        EXPECT_NE(refused.Text("Message").find(WideFromUtf8(c.parameter)), std::wstring::npos) << c.request;
        EXPECT_LT(refused.text.size(), 4096u) << "the Fault does not echo the whole value";

        Reply taken = Ask(with(c.request, atLimit));
        ASSERT_TRUE(taken.ok);
        EXPECT_NE(taken.Event(), 0xC00003ECu) << c.request << ": " << taken.text.substr(0, 300);
    }
}

// 64 KB that would expand to 80 M characters on every read of the text: refused as it is parsed.
TEST_F(Replies, ARequestDeclaringEntitiesIsAParseFault)
{
    std::string document = "<!DOCTYPE Request [<!ENTITY e \"" + std::string(4000, 'x') +
                           "\">]><Request><Echo><Said>";
    while (document.size() < 64 * 1024)
        document += "&e;";
    document += "</Said></Echo></Request>";
    Reply reply = Ask(document);
    ASSERT_TRUE(reply.ok) << reply.text.substr(0, 300);
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC00003E8u) << reply.text;
    EXPECT_LT(reply.text.size(), 4096u);
    // The connection still serves plain requests.
    Reply plain = Ask("<Request><Echo><Said>plain</Said></Echo></Request>");
    EXPECT_NE(plain.text.find("plain"), std::string::npos) << plain.text;
}

TEST_F(Replies, ListingJobIsAnsweredButNotTraced)
{
    Reply reply = Ask("<Request><ListObjects ArchivePath=\"\"/></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Response");
    EXPECT_EQ(reply.Text("JobID").size(), 29u);
    EXPECT_EQ(Trace().find("ListObjects"), std::string::npos);
}

TEST_F(Replies, StatusQueryIsAnsweredWhenItHasRun)
{
    LoopbackClient client(Listen());
    ASSERT_TRUE(client.Send("<Request><GetStatus JobID=\"00000000-00000000-00-00000000\"/></Request>"));
    std::string text;
    ASSERT_TRUE(client.ReadReply(text));
    Reply reply(text);
    ASSERT_TRUE(reply.ok) << text;
    // No job of that identifier: a Fault, sent when the request has run, and nothing before it.
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_FALSE(reply.Has("JobID"));
    ASSERT_TRUE(WaitFor([&] { return engine->Idle(); }));
    EXPECT_TRUE(client.NothingPending());
    EXPECT_EQ(Trace().find("GetStatus"), std::string::npos);
}

TEST_F(Replies, CloseOnResponseClosesAfterTheFirstReply)
{
    LoopbackClient client(Listen());
    ASSERT_TRUE(client.Send("<Request><Connection CloseOnResponse=\"true\"/><Echo><Said>hello</Said></Echo></Request>"));
    std::string text;
    ASSERT_TRUE(client.ReadReply(text));
    EXPECT_NE(text.find("<Said>hello</Said>"), std::string::npos) << text;
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(Replies, MissingReplySheetGivesAnUnstyledFaultAndAnEvent)
{
    Reply reply = Ask("<Request><OnResponse>NoSuchSheet</OnResponse><ListJobs/></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC0000BC1u);
    EXPECT_NE(reply.text.find("NoSuchSheet.xsl"), std::string::npos) << reply.text;
    EXPECT_TRUE(WaitFor([] { return TestHome::Get().EventLog().find("NoSuchSheet.xsl") != std::string::npos; }));
}

TEST_F(Replies, ReplySheetStylesTheSubmissionReply)
{
    TestHome::Get().WriteSheet("Brief", "<?xml version=\"1.0\"?>"
                                        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                                        "<xsl:template match=\"/\"><Brief><xsl:value-of select=\"/Response/JobID\"/></Brief>"
                                        "</xsl:template></xsl:stylesheet>");
    Reply reply = Ask("<Request><OnResponse>Brief.xsl</OnResponse><ListJobs/></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Brief");
}

TEST_F(Replies, BadVariableNameStillGetsAFault)
{
    Reply reply = Ask("<Request><Echo><RequestVariable Name=\"1x\" Select=\"v\"/></Echo></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Fault");
    // It names the name, which is there: "has no name" would not be true.
    EXPECT_EQ(reply.Event(), 0xC00003ECu);
    EXPECT_NE(reply.Text("Message").find(L"The value 1x of the parameter Name of a variable"), std::wstring::npos)
        << reply.text;
}

TEST_F(Replies, FaultCarriesTheRequestVariablesReadBeforeTheFailure)
{
    Reply reply = Ask("<Request><Archive Priority=\"1\"><RequestVariable Name=\"tag\" Select=\"t1\"/></Archive></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC00003E9u);
    EXPECT_NE(reply.text.find("<tag>t1</tag>"), std::string::npos) << reply.text;
}

TEST_F(Replies, ClientGoneBeforeItsReplyDoesNoHarm)
{
    WORD listening = Listen();
    {
        LoopbackClient gone(listening);
        ASSERT_TRUE(gone.Send("<Request><Echo><Big>" + std::string(200000, 'x') + "</Big></Echo></Request>"));
    }
    ASSERT_TRUE(WaitFor([&] { return engine->Idle() && (*engine)->ConnectionCount() == 0; }));
    port = listening;
    Reply reply = Ask("<Request><Echo><Said>still here</Said></Echo></Request>");
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_NE(reply.text.find("still here"), std::string::npos);
}

// A client that asks and never reads its replies loses its connections; every worker is free
// again, so another client's Echo is answered. The client asks either on more connections than
// there are workers, or many times on one connection, whose replies are sent one at a time. Large
// replies cannot go out whole, so a send without a time limit would wait for ever: the send limit
// gives the connection up. Small ones all fit into the socket buffers, so no send waits at all
// and the connection, owing its client nothing, is given up by its idle limit. Each request is
// sent once the server has taken the one before as a message of its own: requests that follow
// each other at once may be read as one message too large to take, which ends the connection
// another way.
struct SilentShape
{
    const char* name;
    int connections;
    int requestsEach;
    size_t payload;
    int replying;  // connections a reply is being sent to once every worker is taken
    bool bySendLimit;  // given up by the send limit, else by the idle limit
};

class NonReadingClient : public ::testing::TestWithParam<SilentShape>
{
};

// A connected client socket with a small receive window (it reads nothing for now): a large
// reply cannot go out to it whole. -1 when it cannot be made.
int ConnectWithSmallWindow(WORD port)
{
    int socketHandle = socket(AF_INET, SOCK_STREAM, 0);
    int smallBuffer = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socketHandle >= 0 &&
        (setsockopt(socketHandle, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer)) != 0 ||
         connect(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0))
    {
        close(socketHandle);
        return -1;
    }
    return socketHandle;
}

TEST_P(NonReadingClient, LosesItsConnectionsAndStallsNoOne)
{
    const SilentShape& shape = GetParam();
    TestHome::Get();
    TestEngine small(L"MaxRequestThreads=\"3\" CompletedRequestsToKeep=\"0\" IdleConnectionSeconds=\"2\"");
    ASSERT_TRUE(small.configured.IsOK()) << Describe(small.configured);
    const WORD listening = small.Start();
    ASSERT_NE(listening, 0);

    const std::string echo =
        "<Request><Echo><Big>" + std::string(shape.payload, 'x') + "</Big></Echo></Request>";
    std::vector<int> silent;
    size_t requests = 0;
    for (int i = 0; i < shape.connections; ++i)
    {
        int socketHandle = ConnectWithSmallWindow(listening);
        ASSERT_GE(socketHandle, 0);
        silent.push_back(socketHandle);
        // The server may give up on this connection before the last request is out: a send
        // that fails, or a reset, then ends this client's asking, as it would for a real one.
        bool open = true;
        for (int request = 0; open && request < shape.requestsEach; ++request)
        {
            for (size_t done = 0; open && done < echo.size();)
            {
                ssize_t sent = send(socketHandle, echo.data() + done, echo.size() - done, MSG_NOSIGNAL);
                ASSERT_TRUE(sent > 0 || request > 0) << "the first request went out whole";
                open = sent > 0;
                done += open ? static_cast<size_t>(sent) : 0;
            }
            ++requests;
            ASSERT_TRUE(WaitFor([&] {
                pollfd entry{socketHandle, 0, 0};
                return small->MessagesReceived() >= requests ||
                       (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0);
            }));
            open = open && small->MessagesReceived() >= requests;
        }
    }

    // Every worker is sending a reply to a silent connection by now.
    auto replying = [&] {
        int count = 0;
        for (int socketHandle : silent)
        {
            pollfd entry{socketHandle, POLLIN, 0};
            count += poll(&entry, 1, 0) > 0 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return replying() >= shape.replying; }, 120));
    {
        LoopbackClient other(listening);
        ASSERT_TRUE(other.Send("<Request><Echo><Said>answered</Said></Echo></Request>"));
        std::string text;
        EXPECT_TRUE(other.ReadReply(text, 60));
        EXPECT_NE(text.find("answered"), std::string::npos);
    }

    // The server closes every silent connection by itself (this side has not read a byte);
    // reading then drains what was sent and ends.
    EXPECT_TRUE(WaitFor([&] { return small.Idle() && small->ConnectionCount() == 0; }));
    // (The other client's connection may reach its idle limit too on a slow machine.)
    const size_t given = static_cast<size_t>(shape.connections);
    EXPECT_EQ(small->StalledConnectionsClosed(), shape.bySendLimit ? given : 0u);
    if (!shape.bySendLimit)
    {
        EXPECT_GE(small->IdleConnectionsClosed(), given);
    }
    std::vector<char> buffer(1 << 16);
    for (int socketHandle : silent)
    {
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && std::chrono::steady_clock::now() < deadline)
        {
            pollfd entry{socketHandle, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0)
                continue;
            ssize_t got = recv(socketHandle, buffer.data(), buffer.size(), 0);
            ended = got <= 0;
        }
        EXPECT_TRUE(ended);
        close(socketHandle);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, NonReadingClient,
                         ::testing::Values(SilentShape{"MoreConnectionsThanWorkers", 4, 1, 6u << 20, 3, true},
                                           SilentShape{"EightRequestsOnOneConnection", 1, 8, 3u << 20, 1, true},
                                           SilentShape{"RepliesTheSocketTakesWhole", 1, 8, 1000, 1, false}),
                         [](const ::testing::TestParamInfo<SilentShape>& info) { return info.param.name; });

// More silent connections than workers delay no one, and lose nothing: each worker writes what
// the socket takes and goes on, the rest of each reply waits on its connection. Once every silent
// request has been answered that way, another client's Echo is answered at once (a worker held
// by a silent connection would hold it for the whole send limit), and each silent client then
// reads its whole reply. (The clients are given all the time they like to start reading.)
TEST(ManyNonReadingClients, HoldNoWorkerAndGetTheirWholeReplies)
{
    TestHome::Get();
    TestEngine small(L"MaxRequestThreads=\"3\" CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(small.configured.IsOK()) << Describe(small.configured);
    small->SetSendLimits(600000, 600000);
    const WORD listening = small.Start();
    ASSERT_NE(listening, 0);

    const size_t payload = 6u << 20;
    const std::string echo = "<Request><Echo><Big>" + std::string(payload, 'x') + "</Big></Echo></Request>";
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    std::vector<int> sockets;
    for (int i = 0; i < 6; ++i)
    {
        int socketHandle = ConnectWithSmallWindow(listening);
        ASSERT_GE(socketHandle, 0);
        silent.push_back(std::make_unique<LoopbackClient>(socketHandle));
        ASSERT_TRUE(silent.back()->Send(echo));
        sockets.push_back(socketHandle);
    }
    // Every silent request has been answered: its reply has begun to arrive, the rest waits on
    // its connection, and the engine holds no request any more.
    auto answered = [&] {
        for (int socketHandle : sockets)
        {
            pollfd entry{socketHandle, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0)
                return false;
        }
        return small.Idle();
    };
    // Six requests of 6 MiB take a while under a sanitizer on a loaded machine.
    ASSERT_TRUE(WaitFor(answered, 240));
    EXPECT_GT(small->QueuedReplyBytes(), 0u);

    {
        // Every worker is free now: a small Echo is answered at once. A worker held by a silent
        // connection would be held for the send limit (ten minutes here).
        LoopbackClient other(listening);
        ASSERT_TRUE(other.Send("<Request><Echo><Said>answered</Said></Echo></Request>"));
        std::string text;
        ASSERT_TRUE(other.ReadReply(text, 2)) << "no worker answered within 2 s";
        EXPECT_NE(text.find("answered"), std::string::npos);
        EXPECT_EQ(small->StalledConnectionsClosed(), 0u);
    }

    for (auto& client : silent)
    {
        std::string reply;
        ASSERT_TRUE(client->ReadReply(reply, 120)) << "a silent connection lost its reply";
        EXPECT_GT(reply.size(), payload);
        EXPECT_NE(reply.find("</Response>"), std::string::npos);
    }
    silent.clear();
    EXPECT_TRUE(WaitFor([&] { return small.Idle() && small->ConnectionCount() == 0; }));
    EXPECT_EQ(small->QueuedReplyBytes(), 0u);
}

// The newest job owns an ExternalID: a query by it finds the newer job, and the older job, found by
// its JobID, still answers with the ExternalID its client gave it.
TEST(ExternalIDTakeover, TheOlderJobKeepsItsOwnInItsReplies)
{
    TestHome::Get();
    TestEngine engine;
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD listening = engine.Start();
    ASSERT_NE(listening, 0);
    auto ask = [&](const std::string& document) {
        LoopbackClient client(listening);
        EXPECT_TRUE(client.Send(document));
        std::string text;
        EXPECT_TRUE(client.ReadReply(text));
        return Reply(text);
    };
    const std::string job = "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ExternalID=\"shared\">"
                            "<File FileUrl=\"ftp://h/a.mxf\"/></Archive></Request>";
    Reply older = ask(job);
    ASSERT_EQ(older.root, L"Response") << older.text;
    EXPECT_EQ(older.Text("ExternalID"), L"shared");
    Reply newer = ask(job);
    ASSERT_EQ(newer.root, L"Response") << newer.text;

    Reply status = ask("<Request><GetStatus JobID=\"" + Utf8FromWide(older.Text("JobID")) + "\"/></Request>");
    EXPECT_EQ(status.Text("JobID"), older.Text("JobID")) << status.text;
    EXPECT_EQ(status.Text("ExternalID"), L"shared") << status.text;
    Reply owner = ask("<Request><GetStatus ExternalID=\"shared\"/></Request>");
    EXPECT_EQ(owner.Text("JobID"), newer.Text("JobID")) << owner.text;
    EXPECT_EQ(owner.Text("ExternalID"), L"shared");
}

// A client that keeps its connection open to have the end of its job sent to it is owed a reply:
// its connection outlasts the idle limit as long as the job runs, and only once the follow-up's
// reply is out does the limit count (and close the connection).
TEST_F(Replies, AConnectionOwedAFollowUpOutlastsTheIdleLimit)
{
    TestHome::Get().WriteDocument("Haulwicks.xml",
                                  "<HaulwickList><Haulwick ID=\"Video\" DLL=\"ScriptedServer\"/></HaulwickList>");
    TestHome::Get().WriteSheet("Afterwards", LiteralSheet("<Request><Echo><Said>afterwards</Said></Echo></Request>"));
    PluginJournal* server = PluginJournalOf("ScriptedServer.so");
    server->Reset();
    // Shared with the hook, which may still run when the test ends early.
    auto gate = std::make_shared<TestGate>();
    std::unique_ptr<TestGate, std::function<void(TestGate*)>> opened(gate.get(), [](TestGate* g) { g->Open(); });
    // The job's own work goes on until the test lets it end (nothing registered: it succeeds).
    server->hooks["PreProcessRestore"] = [gate](PluginHookArgs&) { gate->Pass(); };
    (*engine)->SetIdleConnectionLimit(200);

    LoopbackClient client(Listen());
    ASSERT_TRUE(client.Send("<Request><Restore Priority=\"1\" ArchivePath=\"News\" ServerID=\"Video\" "
                            "ServerPath=\"/m\" OnSuccess=\"Afterwards\" OnFailure=\"Afterwards\">"
                            "<FileName>a.mxf</FileName></Restore></Request>"));
    std::string text;
    ASSERT_TRUE(client.ReadReply(text));
    EXPECT_EQ(Reply(text).Text("JobID").size(), 29u) << text;
    ASSERT_TRUE(gate->WaitReached());
    // The limit has passed twice while the job ran.
    EXPECT_TRUE(WaitFor([&] { return (*engine)->BusyAtIdleLimit() >= 2; }));
    EXPECT_EQ((*engine)->IdleConnectionsClosed(), 0u);
    EXPECT_EQ((*engine)->ConnectionCount(), 1u);
    gate->Open();
    ASSERT_TRUE(client.ReadReply(text)) << "the follow-up's reply never came";
    EXPECT_NE(text.find("<Said>afterwards</Said>"), std::string::npos) << text;
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ((*engine)->IdleConnectionsClosed(), 1u);
    ASSERT_TRUE(WaitFor([&] { return engine->Idle(); }));
    server->Reset();
}

// ---- a connection driven directly over a loopback pair ----------------------------------------------

TEST_F(Replies, RepliesFromSeveralWorkersArriveWhole)
{
    // A loaded machine may leave the reader unscheduled for longer than a stalled client is given.
    (*engine)->SetSendLimits(600000, 600000);
    ConnectedPair& connection = Pair();
    const int count = 4;
    const std::string payload(100000, 'p');
    for (int i = 0; i < count; ++i)
        connection.Message("<Request><Echo><Marker>m" + std::to_string(i) + "</Marker><Load>" + payload +
                           "</Load></Echo></Request>");
    std::set<std::string> markers;
    for (int i = 0; i < count; ++i)
    {
        std::string text;
        ASSERT_TRUE(connection.client->ReadReply(text)) << i;
        Reply reply(text);
        ASSERT_TRUE(reply.ok) << "reply " << i << " is not one document";
        size_t at = text.find("<Marker>m");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.find("<Marker>", at + 1), std::string::npos);
        markers.insert(text.substr(at, 11));
        EXPECT_NE(text.find(payload), std::string::npos);
    }
    EXPECT_EQ(markers.size(), (size_t)count);
    ASSERT_TRUE(WaitFor([&] { return engine->Idle(); }));
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(Replies, ConcurrentSendsNeverInterleave)
{
    (*engine)->SetSendLimits(600000, 600000);  // as above
    ConnectedPair& connection = Pair();
    // Each text is larger than a loopback socket buffers, so every send takes several rounds.
    const int count = 4;
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back("<Reply><Load>" + std::string(4 << 20, (char)('a' + i)) + "</Load></Reply>");
    std::atomic<int> ready{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i)
        senders.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count)
                std::this_thread::yield();
            connection.server->Send(texts[i]).Ignored();
        });
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i)
    {
        std::string text;
        if (!connection.client->ReadReply(text, 30))
        {
            ADD_FAILURE() << "reply " << i << " never came whole";
            break;
        }
        bool known = std::find(texts.begin(), texts.end(), text) != texts.end();
        EXPECT_TRUE(known) << "reply " << i << " is not one whole text";
        seen.insert(text.substr(0, 16));
    }
    connection.client->Close();  // a sender still blocked wakes up
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(seen.size(), (size_t)count);
}

TEST_F(Replies, RequestThatWroteNothingAnswersComplete)
{
    ConnectedPair& connection = Pair();
    CXMLRequest request(engine->engine.get(), connection.server);
    const std::string xml = "<Request><Nothing><RequestVariable Name=\"rv\" Select=\"1\"/></Nothing></Request>";
    ASSERT_TRUE(request.LoadRequest(xml.data(), xml.size()).IsOK());
    CResponse untouched;
    ASSERT_TRUE(request.ReportResult(untouched).IsOK());
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    Reply reply(text);
    EXPECT_EQ(reply.root, L"Response");
    EXPECT_EQ(reply.Text("State"), L"Complete");
    EXPECT_FALSE(reply.Has("JobID"));
    EXPECT_NE(text.find("<rv>1</rv>"), std::string::npos) << text;
    // The submission reply of such a request stays empty: nothing is sent for it.
    CResponse submission;
    EXPECT_TRUE(connection.server->SendResponse(L"", L"", {}, submission, 0).IsOK());
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(Replies, FailedResultIsStyledByTheFaultSheet)
{
    TestHome::Get().WriteSheet("FaultCode", "<?xml version=\"1.0\"?>"
                                            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                                            "<xsl:template match=\"/\"><Oops><xsl:value-of select=\"/Fault/Event\"/></Oops>"
                                            "</xsl:template></xsl:stylesheet>");
    ConnectedPair& connection = Pair();
    CXMLRequest request(engine->engine.get(), connection.server);
    const std::string xml = "<Request><OnFault>FaultCode</OnFault><Nothing/></Request>";
    ASSERT_TRUE(request.LoadRequest(xml.data(), xml.size()).IsOK());
    CResponse failed;
    failed.SetResult(ScriptedFailure());
    ASSERT_TRUE(request.ReportResult(failed).IsOK());
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    Reply reply(text);
    EXPECT_EQ(reply.root, L"Oops");
    EXPECT_NE(text.find(std::to_string(0xC0000BB8u)), std::string::npos) << text;
}

TEST_F(Replies, SendToAClosedConnectionFailsWithANetworkError)
{
    ConnectedPair& connection = Pair();
    connection.server->Close();
    CStatus sent = connection.server->Send("<Response/>");
    EXPECT_FALSE(sent.IsOK());
    EXPECT_STREQ(sent.ErrorClass(), "Network");
}

// A client that queues requests without reading replies holds at most MAX_UNANSWERED of them:
// at that many the receive thread reads no further document until one has been answered. Jobs
// (answered at submission) and answered requests do not count.
TEST_F(Replies, UnansweredRequestsOfAConnectionAreBounded)
{
    ConnectedPair& connection = Pair();
    std::vector<std::shared_ptr<void>> holds;
    for (size_t i = 0; i + 1 < CXMLRequestConnection::MAX_UNANSWERED; ++i)
        holds.push_back(connection.server->HoldUnanswered());
    ASSERT_EQ(connection.server->Unanswered(), CXMLRequestConnection::MAX_UNANSWERED - 1);

    // Room for one more: the Echo is answered, and then the thread reads on.
    connection.Message("<Request><Echo/></Request>");
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    EXPECT_EQ(Reply(text).root, L"Response");
    EXPECT_EQ(connection.server->Unanswered(), CXMLRequestConnection::MAX_UNANSWERED - 1);

    // At the limit the document is handled, and then the thread waits for an answer.
    holds.push_back(connection.server->HoldUnanswered());
    auto handled = std::async(std::launch::async, [&] { connection.Message("<Request><Echo/></Request>"); });
    ASSERT_TRUE(connection.client->ReadReply(text));
    EXPECT_EQ(Reply(text).root, L"Response");
    ASSERT_TRUE(WaitFor([&] { return connection.server->WaitingForRoom(); }));
    EXPECT_EQ(handled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    holds.pop_back();
    ASSERT_EQ(handled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(connection.server->WaitingForRoom());

    // A closed connection waits for nothing.
    holds.push_back(connection.server->HoldUnanswered());
    connection.server->Close();
    connection.Message("<Request><Echo/></Request>");
    EXPECT_FALSE(connection.server->WaitingForRoom());
    holds.clear();
    EXPECT_TRUE(WaitFor([&] { return connection.server->Unanswered() == 0; }));
}

// ---- follow-up requests ---------------------------------------------------------------------------

class FollowUps : public Replies
{
protected:
    // Sends the document on the pair and waits until every request it led to is gone.
    ConnectedPair& Run(const std::string& document)
    {
        ConnectedPair& connection = Pair();
        connection.Message(document);
        EXPECT_TRUE(WaitFor([&] { return engine->Idle(); }));
        return connection;
    }
};

TEST_F(FollowUps, EchoFollowedByNothingSendsNothing)
{
    TestHome::Get().WriteSheet("ToNothing", LiteralSheet("<Request><Nothing/></Request>"));
    ConnectedPair& connection = Run("<Request><Echo OnSuccess=\"ToNothing\"/></Request>");
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(FollowUps, EchoFollowedBySystemStatusSendsTheFollowUpsReply)
{
    TestHome::Get().WriteSheet("ToStatus", LiteralSheet("<Request><SystemStatus/></Request>"));
    ConnectedPair& connection = Run("<Request><Echo OnSuccess=\"ToStatus\"><Said>first</Said></Echo></Request>");
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    Reply reply(text);
    ASSERT_TRUE(reply.ok) << text;
    EXPECT_EQ(text.find("first"), std::string::npos) << "the echo's own reply was sent";
    // The system status itself, or its own failure: no archive drive is set up here.
    EXPECT_TRUE(reply.Has("ProductName") || reply.Event() == 0xC0001388u) << text;
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(FollowUps, EchoFollowedByEchoSendsTheSecondOnly)
{
    TestHome::Get().WriteSheet("ToEcho", LiteralSheet("<Request><Echo><Said>second</Said></Echo></Request>"));
    ConnectedPair& connection = Run(
        "<Request><Echo OnSuccess=\"ToEcho\"><Said>first</Said><RequestVariable Name=\"rv\" Select=\"x\"/></Echo></Request>");
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    EXPECT_NE(text.find("<Said>second</Said>"), std::string::npos) << text;
    EXPECT_EQ(text.find("first"), std::string::npos) << text;
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(FollowUps, EndlessChainStopsWithAFault)
{
    TestHome::Get().WriteSheet("Loop", "<?xml version=\"1.0\"?>"
                                       "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                                       "<xsl:template match=\"/\"><Request><xsl:copy-of select=\"//Echo\"/></Request>"
                                       "</xsl:template></xsl:stylesheet>");
    ConnectedPair& connection = Run("<Request><Echo OnSuccess=\"Loop\"/></Request>");
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    Reply reply(text);
    EXPECT_EQ(reply.root, L"Fault");
    EXPECT_EQ(reply.Event(), 0xC0000BBDu);
    EXPECT_NE(reply.Text("Message").find(L"17"), std::wstring::npos) << text;
    EXPECT_TRUE(connection.client->NothingPending());
}

TEST_F(FollowUps, FailedJobFollowUpSeesVariables)
{
    TestHome::Get().WriteSheet(
        "Report", "<?xml version=\"1.0\"?>"
                  "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                  "<xsl:template match=\"/\"><Request><Echo><Root><xsl:value-of select=\"name(/*)\"/></Root>"
                  "<Jobs><xsl:value-of select=\"count(//jv)\"/></Jobs><Asked><xsl:value-of select=\"count(//rv)\"/></Asked>"
                  "</Echo></Request></xsl:template></xsl:stylesheet>");
    ConnectedPair& connection = Run(
        "<Request><Archive Priority=\"1\" ArchivePath=\"News\" OnFailure=\"Report\" OnSuccess=\"Unused\">"
        "<JobVariable Name=\"jv\" Select=\"1\"/><RequestVariable Name=\"rv\" Select=\"2\"/>"
        "<File FileUrl=\"ftp://h/a.mxf\"/></Archive></Request>");
    std::string submitted, followed;
    ASSERT_TRUE(connection.client->ReadReply(submitted));
    EXPECT_EQ(Reply(submitted).Text("JobID").size(), 29u) << submitted;
    ASSERT_TRUE(connection.client->ReadReply(followed));
    // The job's Fault was handed to the sheet: job variables from the end of the job and once
    // more for the follow-up, request variables once.
    EXPECT_NE(followed.find("<Root>Fault</Root>"), std::string::npos) << followed;
    EXPECT_NE(followed.find("<Jobs>2</Jobs>"), std::string::npos) << followed;
    EXPECT_NE(followed.find("<Asked>1</Asked>"), std::string::npos) << followed;
    EXPECT_TRUE(connection.client->NothingPending());
}

// A job that ends by itself here (no server plug-in): a ListJobs job would wait for status queries.
std::string EndingJob(const std::string& attributes)
{
    return "<Archive Priority=\"1\" ArchivePath=\"News\" " + attributes + "><File FileUrl=\"ftp://h/a.mxf\"/></Archive>";
}

// A follow-up that cannot be made of a job's reply replaces that reply with a Fault of the sheet's
// failure, which still names the job and says where it stands: the job itself is not affected,
// and a client that took the Fault for the job's would send the job again.
struct MissingSheetCase
{
    const char* name;
    std::string job;          // the request element
    bool askStatus;           // the job ends once a status query has read its list
    const wchar_t* standing;  // how the Fault's Message begins
};

void PrintTo(const MissingSheetCase& c, std::ostream* out)
{
    *out << c.name;
}

class MissingFollowUpSheet : public FollowUps, public ::testing::WithParamInterface<MissingSheetCase>
{
};

TEST_P(MissingFollowUpSheet, TheFaultNamesTheJobAndWhereItStands)
{
    const MissingSheetCase& c = GetParam();
    ConnectedPair& connection = Pair();
    connection.Message("<Request>" + c.job + "</Request>");
    std::string first;
    ASSERT_TRUE(connection.client->ReadReply(first));
    std::string fault = first;
    if (c.askStatus || Reply(first).root == L"Response")
    {
        const std::wstring job = Reply(first).Text("JobID");
        ASSERT_EQ(job.size(), 29u) << first;
        if (c.askStatus)
            connection.Message("<Request><GetStatus JobID=\"" + Narrow(job) + "\"/></Request>");
        // The status query's own reply and the follow-up's Fault, in either order.
        std::string second, third;
        ASSERT_TRUE(connection.client->ReadReply(second));
        if (c.askStatus)
        {
            ASSERT_TRUE(connection.client->ReadReply(third));
        }
        fault = Reply(second).root == L"Fault" ? second : third;
        EXPECT_EQ(Reply(fault).Text("JobID"), job) << fault;
        if (c.askStatus)
        {
            // The job's own end, which the status query read: its work was done.
            Reply status(Reply(second).root == L"Fault" ? third : second);
            EXPECT_EQ(status.root, L"Response") << status.text;
            EXPECT_EQ(status.Text("State"), L"Complete") << status.text;
        }
    }
    ASSERT_TRUE(WaitFor([&] { return engine->Idle(); }));
    Reply reply(fault);
    EXPECT_EQ(reply.root, L"Fault") << fault;
    EXPECT_EQ(reply.Event(), 0xC0000BC1u) << fault;
    EXPECT_NE(fault.find("Absent.xsl"), std::string::npos) << fault;
    // The JobID at the top and among the error fields, as in every Fault of a job.
    const std::wstring job = reply.Text("JobID");
    ASSERT_EQ(job.size(), 29u) << fault;
    EXPECT_EQ(reply.children.count("JobID"), 2u) << fault;
    EXPECT_EQ(reply.Text("ExternalID"), L"mine") << fault;
    EXPECT_EQ(reply.Text("Message").rfind(c.standing, 0), 0u) << fault;
    EXPECT_TRUE(connection.client->NothingPending());
}

INSTANTIATE_TEST_SUITE_P(
    FollowUps, MissingFollowUpSheet,
    ::testing::Values(
        MissingSheetCase{"OnSubmission", EndingJob("ExternalID=\"mine\" OnSubmission=\"Absent\""), false,
                         L"The job was taken and runs; its OnSubmission follow-up failed: "},
        MissingSheetCase{"OnSuccess", "<ListJobs ExternalID=\"mine\" OnSuccess=\"Absent\"/>", true,
                         L"The job has completed; its OnSuccess follow-up failed: "},
        MissingSheetCase{"OnFailure", EndingJob("ExternalID=\"mine\" OnFailure=\"Absent\""), false,
                         L"The job has failed; its OnFailure follow-up failed too: "}),
    [](const ::testing::TestParamInfo<MissingSheetCase>& info) { return std::string(info.param.name); });

TEST_F(FollowUps, FollowUpWithItsOwnSubmissionSheetSendsNothing)
{
    TestHome::Get().WriteSheet("Chain", LiteralSheet("<Request>" + EndingJob("OnSubmission=\"Other\"") + "</Request>"));
    TestHome::Get().WriteSheet("Plain", LiteralSheet("<Request><OnResponse>Nope</OnResponse><ListJobs/></Request>"));
    ConnectedPair& connection = Run("<Request>" + EndingJob("OnSubmission=\"Chain\"") + "</Request>");
    EXPECT_TRUE(connection.client->NothingPending());
    // A follow-up's submission reply is styled by the follow-up's own OnResponse (missing here).
    connection.Message("<Request><OnResponse>Unused</OnResponse><ListJobs OnSubmission=\"Plain\"/></Request>");
    std::string text;
    ASSERT_TRUE(connection.client->ReadReply(text));
    Reply reply(text);
    EXPECT_EQ(reply.Event(), 0xC0000BC1u);
    EXPECT_NE(text.find("Nope.xsl"), std::string::npos) << text;
}

// ---- the order of a request's replies ---------------------------------------------------------------

// Holds back every reply sent by the thread that handles the message (a submission reply) until
// another reply is on its way or waits for a submission reply: the widest window a request that
// fails at once could find.
class HoldingConnection : public CXMLRequestConnection
{
public:
    using CXMLRequestConnection::CXMLRequestConnection;
    CStatus Send(const std::string& text) override
    {
        if (std::this_thread::get_id() == m_handler)
            WaitFor([this] { return m_otherSends.load() > 0 || HeldReplies() > 0; });  // bounded: fails, never hangs
        else
            m_otherSends.fetch_add(1);
        return CXMLRequestConnection::Send(text);
    }

private:
    const std::thread::id m_handler = std::this_thread::get_id();  // the test calls OnMessage itself
    std::atomic<int> m_otherSends{0};
};

// The Shutdown request stops nothing here; it counts.
class StopCounter
{
public:
    StopCounter()
    {
        SetOwnServiceStopper([this] {
            m_stops.fetch_add(1);
            return S_OK;
        });
    }
    ~StopCounter() { SetOwnServiceStopper(nullptr); }
    int Stops() const { return m_stops.load(); }

private:
    std::atomic<int> m_stops{0};
};

class ReplyOrder : public FollowUps
{
protected:
    ConnectedPair& RunHeld(const std::string& document)
    {
        pair = std::make_unique<ConnectedPair>(
            **engine,
            [](CXMLRequestEngine& e, SOCKET s, const SOCKADDR_IN4& peer, int length)
                -> std::shared_ptr<CXMLRequestConnection> {
                return std::make_shared<HoldingConnection>(&e, s, peer, length);
            });
        pair->Message(document);
        EXPECT_TRUE(WaitFor([&] { return engine->Idle(); }));
        return *pair;
    }
    void ExpectComplete(const std::string& text)
    {
        Reply reply(text);
        EXPECT_EQ(reply.root, L"Response") << text;
        EXPECT_EQ(reply.Text("State"), L"Complete") << text;
    }
};

TEST_F(ReplyOrder, SubmissionReplyComesBeforeTheFollowUpOfAJobThatFailsAtOnce)
{
    TestHome::Get().WriteSheet("Afterwards", LiteralSheet("<Request><Echo><Said>afterwards</Said></Echo></Request>"));
    ConnectedPair& connection = RunHeld("<Request>" + EndingJob("OnFailure=\"Afterwards\" ExternalID=\"ext-1\"") +
                                        "</Request>");
    std::string first, second;
    ASSERT_TRUE(connection.client->ReadReply(first));
    ASSERT_TRUE(connection.client->ReadReply(second));
    Reply submitted(first);
    EXPECT_EQ(submitted.Text("JobID").size(), 29u) << first;
    EXPECT_EQ(submitted.Text("ExternalID"), L"ext-1") << first;
    EXPECT_NE(second.find("<Said>afterwards</Said>"), std::string::npos) << second;
    EXPECT_TRUE(connection.client->NothingPending());
    EXPECT_EQ(connection.server->HeldReplies(), 0u);
}

// Shutdown has no submission reply of its own to send; a submission sheet makes the submission
// step answer all the same (a Fault: there is no reply text to style). That answer stands first,
// then Shutdown's early reply and its own.
TEST_F(ReplyOrder, ShutdownRepliesComeAfterWhatItsSubmissionSends)
{
    StopCounter stopper;
    ConnectedPair& connection = RunHeld("<Request><Shutdown OnSubmission=\"AnySheet\"/></Request>");
    std::string replies[3];
    for (std::string& text : replies)
        ASSERT_TRUE(connection.client->ReadReply(text));
    EXPECT_EQ(Reply(replies[0]).root, L"Fault") << replies[0];
    ExpectComplete(replies[1]);
    ExpectComplete(replies[2]);
    EXPECT_TRUE(connection.client->NothingPending());
    EXPECT_EQ(stopper.Stops(), 1);
}

TEST_F(ReplyOrder, ShutdownAnswersEarlyAndThenWithItsOwnReply)
{
    StopCounter stopper;
    ConnectedPair& connection = Run("<Request><Shutdown/></Request>");
    std::string early, own;
    ASSERT_TRUE(connection.client->ReadReply(early));
    ASSERT_TRUE(connection.client->ReadReply(own));
    ExpectComplete(early);
    ExpectComplete(own);
    EXPECT_TRUE(connection.client->NothingPending());
    EXPECT_EQ(stopper.Stops(), 1);
}

// A submission reply that cannot be sent opens the gate all the same: the job's follow-up runs
// and every request of the message ends.
TEST_F(ReplyOrder, GateOpensWhenTheSubmissionReplyCannotBeSent)
{
    TestHome::Get().WriteSheet("Afterwards", LiteralSheet("<Request><Echo><Said>afterwards</Said></Echo></Request>"));
    ConnectedPair& connection = Pair();
    connection.server->Close();
    connection.Message("<Request>" + EndingJob("OnFailure=\"Afterwards\"") + "</Request>");
    EXPECT_TRUE(WaitFor([&] { return engine->Idle(); }));
    EXPECT_EQ(connection.server->HeldReplies(), 0u);
}

}  // namespace
