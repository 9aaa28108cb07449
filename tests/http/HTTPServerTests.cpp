// The static page server: prefix parsing, path checks, and real requests over loopback.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "service/HTTPRequestEngine.h"
#include "tests/http/HttpTestClient.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Configures an engine from the text of an HTTP element.
CStatus ConfigureFrom(CHTTPRequestEngine& engine, const std::string& element)
{
    CXMLDocument document("Configuration");
    std::wstring text = WideFromUtf8("<Configuration>" + element + "</Configuration>");
    CStatus status = document.LoadXML(text.c_str());
    if (!status.IsOK())
        return status;
    CXMLNode* node = nullptr;
    status = document.EnumerateNode(0, node);
    if (!status.IsOK())
        return status;
    return engine.Configure(*node);
}

std::string HttpElement(const std::string& url, const std::string& root)
{
    return "<HTTP><URL>" + url + "</URL><Root>" + root + "</Root></HTTP>";
}

// A page folder "www" inside a temp folder, with a secret beside it (outside the root).
class PageServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_temp.WriteFile("secret.htm", "SECRET");
        m_temp.WriteFile("www/index.htm", "<html>home</html>");
        m_temp.WriteFile("www/sub/page.htm", "<p>sub</p>");
        m_temp.WriteFile("www/zero.htm", std::string("abc\0def", 7));
        m_temp.WriteFile("www/a", "A-FILE");          // what "/a%00b" would serve if cut at the NUL
        m_temp.WriteFile("www/x/y", "X-SLASH-Y");     // what "/x%5cy" would serve as "x\y"
        m_temp.WriteFile("www/c:x", "COLON");
        fs::create_directories(m_temp.Sub("www/dir.htm"));
        fs::create_symlink(m_temp.Sub("secret.htm"), m_temp.Sub("www/link.htm"));
        fs::create_symlink(m_temp.Path(), m_temp.Sub("www/up"));
        fs::create_symlink(m_temp.Sub("www/index.htm"), m_temp.Sub("www/inner.htm"));
        fs::create_directory_symlink(m_temp.Sub("www/sub"), m_temp.Sub("www/alias"));
        Start("/");
    }

    void Start(const std::string& prefix)
    {
        m_engine = std::make_unique<CHTTPRequestEngine>(1, nullptr, nullptr);
        CStatus status = ConfigureFrom(*m_engine, HttpElement("http://127.0.0.1:0" + prefix, m_temp.Sub("www")));
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        ASSERT_TRUE(m_engine->Start().IsOK());
        ASSERT_TRUE(m_engine->IsRunning());
        m_port = m_engine->ListeningPort();
        ASSERT_NE(m_port, 0);
    }

    TempDir m_temp{"tavhttp"};
    std::unique_ptr<CHTTPRequestEngine> m_engine;
    unsigned short m_port = 0;
};

struct RequestCase
{
    const char* method;
    const char* path;
    unsigned status;
    std::string body;
};

}  // namespace

TEST_F(PageServerTest, AnswersTable)
{
    const std::vector<RequestCase> cases = {
        {"GET", "/", 200, "<html>home</html>"},
        {"GET", "/index.htm", 200, "<html>home</html>"},
        {"GET", "/sub/page.htm", 200, "<p>sub</p>"},
        {"GET", "/sub%2Fpage.htm", 200, "<p>sub</p>"},
        {"GET", "/zero.htm", 200, "abc"},
        // Links are never followed, not even to a page inside the folder: a link placed or
        // swapped in could lead anywhere.
        {"GET", "/inner.htm", 404, ""},
        {"GET", "/alias/page.htm", 404, ""},
        {"GET", "/sub/./page.htm", 404, ""},
        {"GET", "/index.htm?x=1", 200, "<html>home</html>"},
        {"GET", "/missing.htm", 404, ""},
        {"GET", "/dir.htm", 404, ""},
        {"HEAD", "/index.htm", 404, ""},
        {"POST", "/index.htm", 404, ""},
        {"PUT", "/index.htm", 404, ""},
        {"GET", "/../secret.htm", 404, ""},
        {"GET", "/sub/../../secret.htm", 404, ""},
        {"GET", "/a/%2e%2e/index.htm", 404, ""},
        {"GET", "/a/%2E%2E/%2E%2E/secret.htm", 404, ""},
        {"GET", "/x%5cy", 404, ""},
        {"GET", "/x\\y", 404, ""},
        {"GET", "/c:x", 404, ""},
        {"GET", "/c%3ax", 404, ""},
        {"GET", "/a%00b", 404, ""},
        {"GET", "/a%zz", 404, ""},
        {"GET", "/a%2", 404, ""},
        {"GET", "/link.htm", 404, ""},
        {"GET", "/up/secret.htm", 404, ""},
    };
    for (const RequestCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpReply reply = SendHttp(m_port, c.method, c.path);
        ASSERT_TRUE(reply.received);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.Header("Content-Type"), "text/html");
    }
}

TEST_F(PageServerTest, KeepsServingAfterBadRequests)
{
    EXPECT_EQ(SendHttp(m_port, "GET", "/../secret.htm").status, 404u);
    // Not HTTP at all: the server refuses it on its own and goes on.
    SendRawHttp(m_port, "\x01\x02 garbage\r\n\r\n");
    SendRawHttp(m_port, std::string(20000, 'A') + "\r\n\r\n");
    // A request with a body: answered without reading it.
    HttpReply post = SendRawHttp(m_port, "POST /index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "Content-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(post.status, 404u);
    EXPECT_EQ(post.body, "");
    // A client that connects and goes away without a word.
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, m_port));
    ASSERT_NE(s, INVALID_SOCKET);
    CloseSocket(s);
    HttpReply reply = SendHttp(m_port, "GET", "/");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "<html>home</html>");
}

TEST_F(PageServerTest, PrefixLimitsWhatIsServed)
{
    m_engine.reset();
    m_temp.WriteFile("www/pages/doc.htm", "DOC");
    Start("/pages/");
    EXPECT_EQ(SendHttp(m_port, "GET", "/pages/doc.htm").body, "DOC");
    EXPECT_EQ(SendHttp(m_port, "GET", "/index.htm").status, 404u);
    EXPECT_EQ(SendHttp(m_port, "GET", "/pagesdoc.htm").status, 404u);
    // "/" becomes "/index.htm", which lies outside the prefix.
    EXPECT_EQ(SendHttp(m_port, "GET", "/").status, 404u);
}

TEST_F(PageServerTest, StopEndsServingAndStartServesAgain)
{
    m_engine->Stop();
    EXPECT_FALSE(m_engine->IsRunning());
    EXPECT_FALSE(SendHttp(m_port, "GET", "/").received);
    ASSERT_TRUE(m_engine->Start().IsOK());
    EXPECT_EQ(SendHttp(m_port, "GET", "/").status, 200u);
}

// A FIFO in the page folder: no writer ever comes, so an open that waited for one would hold the
// server's one thread, and then its stop, for good.
TEST_F(PageServerTest, SpecialFileAnswers404AndTheServerStillStops)
{
    ASSERT_EQ(mkfifo(m_temp.Sub("www/fifo.htm").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(m_temp.Sub("www/sub/index.htm").c_str(), 0644), 0);
    for (const char* path : {"/fifo.htm", "/sub/index.htm"})
    {
        SCOPED_TRACE(path);
        HttpReply reply = SendHttp(m_port, "GET", path);
        ASSERT_TRUE(reply.received);
        EXPECT_EQ(reply.status, 404u);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(SendHttp(m_port, "GET", "/").status, 200u);
    m_engine->Stop();
    EXPECT_FALSE(m_engine->IsRunning());
}

namespace {

// The peak resident memory of this process (VmHWM), in bytes.
size_t PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// GET of a path whose body is counted, not kept: its length and whether every byte was 'x'.
bool CountBody(unsigned short port, const std::string& path, unsigned& status, size_t& length, bool& allX)
{
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (s == INVALID_SOCKET)
        return false;
    SetSocketTimeouts(s, 20000, 20000);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (SendAll(s, request.data(), request.size()) == SOCKET_ERROR)
    {
        CloseSocket(s);
        return false;
    }
    std::string head;
    length = 0;
    allX = true;
    bool inBody = false;
    char buffer[65536];
    for (;;)
    {
        int n = ReceiveSome(s, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        size_t from = 0;
        if (!inBody)
        {
            head.append(buffer, n);
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            inBody = true;
            from = n - (head.size() - end - 4);
            head.resize(end);
        }
        for (size_t i = from; i < (size_t)n; ++i)
            allX = allX && buffer[i] == 'x';
        length += n - from;
    }
    CloseSocket(s);
    if (!inBody || head.compare(0, 5, "HTTP/") != 0)
        return false;
    status = static_cast<unsigned>(std::stoul(head.substr(head.find(' ') + 1, 3)));
    return true;
}

}  // namespace

// A page far larger than a read block is sent as it is read: memory does not grow with it.
TEST_F(PageServerTest, LargePageIsServedWithBoundedMemory)
{
    constexpr size_t kMiB = 1024 * 1024;
    constexpr size_t kPage = 96 * kMiB;
    {
        std::ofstream out(m_temp.Sub("www/large.htm"), std::ios::binary);
        std::string block(kMiB, 'x');
        for (size_t written = 0; written < kPage; written += block.size())
            out.write(block.data(), (std::streamsize)block.size());
        out.write("\0tail", 5);  // the body ends before it
    }
    size_t before = PeakResidentBytes();
    unsigned status = 0;
    size_t length = 0;
    bool allX = false;
    ASSERT_TRUE(CountBody(m_port, "/large.htm", status, length, allX));
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(length, kPage);
    EXPECT_TRUE(allX);
    size_t after = PeakResidentBytes();
    ASSERT_GT(before, 0u);
    EXPECT_LT(after - before, kPage / 2) << "peak grew by " << (after - before) / kMiB << " MiB";
}

TEST(PageServer, ReadFailureIsAnswered500AndServingGoesOn)
{
    // /proc/self/mem opens but cannot be read at offset 0: a real read failure.
    CHTTPRequestEngine engine(1, nullptr, nullptr);
    ASSERT_TRUE(ConfigureFrom(engine, HttpElement("http://127.0.0.1:0/", "/proc/self")).IsOK());
    ASSERT_TRUE(engine.Start().IsOK());
    HttpReply failed = SendHttp(engine.ListeningPort(), "GET", "/mem");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "");
    HttpReply next = SendHttp(engine.ListeningPort(), "GET", "/cmdline");
    EXPECT_EQ(next.status, 200u);
    EXPECT_FALSE(next.body.empty());
}

TEST(PageServer, NotConfiguredWithoutUrl)
{
    TempDir temp("tavhttp");
    for (const char* element : {"<HTTP/>", "<HTTP><Root>/tmp</Root></HTTP>"})
    {
        CHTTPRequestEngine engine(1, nullptr, nullptr);
        ASSERT_TRUE(ConfigureFrom(engine, element).IsOK());
        EXPECT_FALSE(engine.IsConfigured());
        EXPECT_TRUE(engine.Start().IsOK());
        EXPECT_FALSE(engine.IsRunning());
        EXPECT_EQ(engine.ListeningPort(), 0);
    }
}

TEST(PageServer, ConfigurationFailures)
{
    CHTTPRequestEngine engine(1, nullptr, nullptr);
    // URL without Root: the parameter is missing.
    CStatus status = ConfigureFrom(engine, "<HTTP><URL>http://127.0.0.1:0/</URL></HTTP>");
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), 0xC00003E9u);
    EXPECT_FALSE(engine.IsConfigured());

    status = ConfigureFrom(engine, HttpElement("https://127.0.0.1:0/", "/tmp"));
    EXPECT_EQ(status.ErrorCode(), 87u);
    EXPECT_STREQ(status.ErrorModule(), "HTTPRequestEngine");
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BC1u);

    // A login is refused, and the error (an event at start) never shows its password.
    status = ConfigureFrom(engine, HttpElement("http://admin:hunter2@127.0.0.1:0/", "/tmp"));
    ASSERT_EQ(status.ErrorCode(), 87u);
    std::string inserts;
    for (unsigned i = 0; i < status.Error()->ParamCount(); ++i)
        inserts += Utf8FromWide(status.Error()->Param(i)) + "|";
    EXPECT_EQ(inserts.find("hunter2"), std::string::npos) << inserts;
    EXPECT_NE(inserts.find("http://admin:***@127.0.0.1:0/"), std::string::npos) << inserts;

    // A port another listener holds.
    SOCKET holder = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0), 1);
    ASSERT_NE(holder, INVALID_SOCKET);
    SOCKADDR_IN4 local;
    int length = sizeof(local);
    ASSERT_EQ(GetSocketLocalAddress(holder, &local, &length), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(SocketAddressPort(local)) + "/";
    status = ConfigureFrom(engine, HttpElement(url, "/tmp"));
    CloseSocket(holder);
    EXPECT_EQ(status.ErrorCode(), 10048u);
    EXPECT_EQ(status.ErrorEvent(), 0xC0000FA1u);
    ASSERT_EQ(status.Error()->ParamCount(), 3u);
    EXPECT_EQ(status.Error()->Param(2), L"127.0.0.1:" + std::to_wstring(SocketAddressPort(local)));
    EXPECT_FALSE(engine.IsConfigured());
}

TEST(PageServer, RelativeRootLiesInTheProgramFolder)
{
    TempDir home("tavhttp");
    home.WriteFile("pages/index.htm", "HOME PAGE");
    ScopedEnv env("TAVFLOW_HOME", home.Path());
    CHTTPRequestEngine engine(1, nullptr, nullptr);
    ASSERT_TRUE(ConfigureFrom(engine, HttpElement("http://127.0.0.1:0/", "pages")).IsOK());
    ASSERT_TRUE(engine.Start().IsOK());
    EXPECT_EQ(SendHttp(engine.ListeningPort(), "GET", "/").body, "HOME PAGE");
}

namespace {

struct PrefixCase
{
    const char* url;
    bool ok;
    DWORD address;
    WORD port;
    const char* path;
    const char* hostName;
};

}  // namespace

TEST(PageServer, UrlPrefixTable)
{
    const std::vector<PrefixCase> cases = {
        {"http://127.0.0.1:8346/", true, 0x7F000001, 8346, "/", ""},
        {"HTTP://127.0.0.1:8346/", true, 0x7F000001, 8346, "/", ""},
        {"http://localhost/", true, 0x7F000001, 80, "/", ""},
        {"http://+:80/pages", true, 0, 80, "/pages/", ""},
        {"http://*:8080/a/b/", true, 0, 8080, "/a/b/", ""},
        {"http://10.1.2.3:81", true, 0x0A010203, 81, "/", ""},
        {"http://Pages.Example:81/x/", true, 0, 81, "/x/", "pages.example"},
        {"https://127.0.0.1:443/", false, 0, 0, "", ""},
        {"ftp://127.0.0.1/", false, 0, 0, "", ""},
        {"http://127.0.0.1:99999/", false, 0, 0, "", ""},
        {"http://127.0.0.1:8x/", false, 0, 0, "", ""},
        {"http://127.0.0.1:/", false, 0, 0, "", ""},
        {"http://[::1]:80/", false, 0, 0, "", ""},
        {"http://:80/", false, 0, 0, "", ""},
        {"http://user@127.0.0.1/", false, 0, 0, "", ""},
        {"http:///", false, 0, 0, "", ""},
        {"http://127.0.0.1/a?b/", false, 0, 0, "", ""},
        {"127.0.0.1:80", false, 0, 0, "", ""},
    };
    for (const PrefixCase& c : cases)
    {
        SCOPED_TRACE(c.url);
        DWORD address = 0xFFFFFFFF;
        WORD port = 0;
        std::string path, hostName;
        bool ok = CHTTPRequestEngine::ParseUrlPrefix(WideFromUtf8(c.url), address, port, path, hostName);
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(hostName, c.hostName);
    }
}

TEST(PageServer, DecodeRequestPathTable)
{
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"/", "/"},
        {"/a%20b.htm", "/a b.htm"},
        {"/%41", "/A"},
        {"/a/./b", "/a/./b"},
        {"/..a/b..", "/..a/b.."},
        {"/a/..", nullptr},
        {"/../", nullptr},
        {"/%2e%2e/x", nullptr},
        {"/a%00", nullptr},
        {"/a%5C", nullptr},
        {"/a%3A", nullptr},
        {"/a:b", nullptr},
        {"/a%g0", nullptr},
        {"/a%", nullptr},
        {"a", nullptr},
        {"", nullptr},
    };
    for (const auto& [target, expected] : cases)
    {
        SCOPED_TRACE(target);
        std::string path;
        bool ok = CHTTPRequestEngine::DecodeRequestPath(target, path);
        EXPECT_EQ(ok, expected != nullptr);
        if (expected)
        {
            EXPECT_EQ(path, expected);
        }
    }
}
