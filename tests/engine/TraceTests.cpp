// The trace file: line rules, masking, file mode, concurrent writers and a full disk.
#include <gtest/gtest.h>
#include <filesystem>
#include <set>
#include <sstream>
#include "platform/Strings.h"
#include "tests/engine/EngineDoubles.h"
#include "tests/support/TempDir.h"

namespace
{
class TraceTest : public ::testing::Test
{
protected:
    CStatus Open(const std::string& path)
    {
        return ConfigureEngine(engine, L"TraceFile=\"" + WideFromUtf8(path) + L"\"");
    }
    std::string Contents() { return temp.ReadFile("trace.log"); }

    TempDir temp{"tavflow-trace"};
    FakeArchiveClient client;
    TestEngine engine{client};
};

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;)
    {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}
}  // namespace

TEST_F(TraceTest, WithoutATraceFileNothingIsWritten)
{
    EXPECT_FALSE(engine.IsTracing());
    engine.Trace(L"<<< %hs", "request");
    ASSERT_TRUE(Open(temp.Sub("trace.log")).IsOK());
    engine.Trace(L"one");
    ASSERT_TRUE(ConfigureEngine(engine, L"TraceFile=\"\"").IsOK());
    EXPECT_FALSE(engine.IsTracing());
    engine.Trace(L"two");
    EXPECT_EQ(Contents(), "one\r\n");
}

TEST_F(TraceTest, EachLineIsTheFormattedTextCutTo2047UnitsWithCrLf)
{
    const std::wstring emoji(1, wchar_t(0x1F600));  // two UTF-16 units
    struct Case
    {
        std::wstring text;
        std::string expected;
    };
    const Case cases[] = {
        {L"FTP <<< 220 ready", "FTP <<< 220 ready"},
        {std::wstring(3000, L'a'), std::string(2047, 'a')},
        {std::wstring(2047, L'b'), std::string(2047, 'b')},
        {std::wstring(2046, L'c') + emoji, std::string(2046, 'c')},
        {std::wstring(2045, L'd') + emoji + L"e", std::string(2045, 'd') + "\xF0\x9F\x98\x80"},
        {L"caf\u00e9", "caf\xC3\xA9"},
        {L"", ""},
    };
    ASSERT_TRUE(Open(temp.Sub("trace.log")).IsOK());
    ASSERT_TRUE(engine.IsTracing());
    std::string expected;
    for (const Case& c : cases)
    {
        engine.Trace(L"%s", c.text.c_str());
        expected += c.expected + "\r\n";
    }
    EXPECT_EQ(Contents(), expected);
}

TEST_F(TraceTest, TheFileIsPrivateAndKeepsWhatItHeld)
{
    std::string path = temp.Sub("trace.log");
    ASSERT_TRUE(Open(path).IsOK());
    engine.Trace(L"first");
    auto permissions = std::filesystem::status(path).permissions();
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    FakeArchiveClient otherClient;
    TestEngine second(otherClient);
    ASSERT_TRUE(ConfigureEngine(second, L"TraceFile=\"" + WideFromUtf8(path) + L"\"").IsOK());
    second.Trace(L"second");
    EXPECT_EQ(Contents(), "first\r\nsecond\r\n");
}

TEST_F(TraceTest, AFolderThatDoesNotExistFailsTheConfiguration)
{
    CStatus status = Open(temp.Sub("missing/trace.log"));
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BB8u);
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(engine.IsTracing());
}

TEST_F(TraceTest, LinesOfConcurrentWritersNeverInterleave)
{
    ASSERT_TRUE(Open(temp.Sub("trace.log")).IsOK());
    const int threads = 16, lines = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int n = 0; n < lines; ++n)
                engine.Trace(L"T%02d L%04d %hs", t, n, std::string(40 + (n % 50), 'x').c_str());
        });
    for (auto& writer : writers)
        writer.join();
    std::vector<std::string> written = SplitLines(Contents());
    ASSERT_EQ(written.size(), size_t(threads * lines));
    std::set<std::string> seen;
    for (const std::string& line : written)
    {
        ASSERT_GE(line.size(), 12u) << line;
        int t = std::stoi(line.substr(1, 2)), n = std::stoi(line.substr(5, 4));
        EXPECT_EQ(line.substr(10), std::string(40 + (n % 50), 'x')) << line;
        EXPECT_LT(t, threads);
        seen.insert(line.substr(0, 9));
    }
    EXPECT_EQ(seen.size(), size_t(threads * lines));
}

TEST_F(TraceTest, AFullDiskIsIgnored)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(ConfigureEngine(engine, L"TraceFile=\"/dev/full\"").IsOK());
    ASSERT_TRUE(engine.IsTracing());
    for (int i = 0; i < 100; ++i)
        engine.Trace(L"line %d", i);
    std::wstring jobID;
    EXPECT_TRUE(engine.MakeJobID(jobID).IsOK()) << "the engine carries on";
}

TEST(TraceMasking, PasswordsNeverReachTheTrace)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"<<< <URL>ftp://user:secret@host/dir/a.mxf</URL>", L"<<< <URL>ftp://user:***@host/dir/a.mxf</URL>"},
        {L"ftp://user@host/a", L"ftp://user@host/a"},
        {L"ftp://host:21/a", L"ftp://host:21/a"},
        {L"ftp://a:b@h1/x ftp://c:d@h2/y", L"ftp://a:***@h1/x ftp://c:***@h2/y"},
        {L"url=\"smb://dom;u:p@w/rd@srv/share\" next", L"url=\"smb://dom;u:***@srv/share\" next"},
        {L"ftp://u:pa/ss@host/f", L"ftp://u:***@host/f"},
        {L"ftp://u:@host/f", L"ftp://u:***@host/f"},
        {L"FTP >>> PASS hunter2", L"FTP >>> PASS ***"},
        {L"FTP >>> USER bob", L"FTP >>> USER bob"},
        {L"no url here: a@b", L"no url here: a@b"},
        {L"://:x@", L"://:***@"},
        // Blanks and quotes in a password: the URL runs to the end of its value.
        {L"<<< <Archive ServerURL=\"ftp://user:my secret@host/a.mxf\" Priority=\"1\"/>",
         L"<<< <Archive ServerURL=\"ftp://user:***@host/a.mxf\" Priority=\"1\"/>"},
        {L"<URL>ftp://u:it's \"so\" > safe@host/a</URL>", L"<URL>ftp://u:***@host/a</URL>"},
        {L"S='ftp://u:a b\"c@h/' T='x'", L"S='ftp://u:***@h/' T='x'"},
        {L"<A U=\"ftp://host:21/a\" B=\"x@y\"/>", L"<A U=\"ftp://host:21/a\" B=\"x@y\"/>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRequestEngine::MaskSecrets(c.text), c.expected) << Utf8FromWide(c.text);
}

TEST_F(TraceTest, TracedUrlsAreMaskedBeforeTheLineIsCut)
{
    ASSERT_TRUE(Open(temp.Sub("trace.log")).IsOK());
    // The cut falls inside the password: masking first leaves none of it in the line.
    std::wstring text = std::wstring(2030, L'.') + L"ftp://u:topsecretpassword@host/f";
    engine.Trace(L"%s", text.c_str());
    std::string written = Contents();
    EXPECT_EQ(written.find("topsecret"), std::string::npos);
    EXPECT_EQ(written.find("tops"), std::string::npos);
    EXPECT_EQ(written.size(), 2047u + 2);
}
