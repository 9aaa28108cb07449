// The partner log facility: threshold, line format, datagrams, the recent-error list and the
// debugger-output hook. Its state is process-wide, so every case runs in a fresh process.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "platform/WinError.h"

namespace {

// Shows the failures of a child on its stderr, which the parent prints when the case fails.
void PrintFailures()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i)
    {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
    }
}

// Runs the body in a child process of its own; the child's failures fail the case.
void InFreshProcess(const std::function<void()>& body)
{
    // The child starts the program again and runs only this case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            PrintFailures();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A UDP receiver on a free loopback port that the facility is pointed at.
class LogReceiver
{
public:
    explicit LogReceiver(const char* host = "127.0.0.1")
    {
        m_socket = OpenUdp(MakeSocketAddressIp(SOCKET_ADDRESS_LOOPBACK, 0));
        SOCKADDR_IP local{};
        GetSocketLocalAddress(m_socket, &local);
        std::string destination = std::string(host) + ":" + std::to_string(local.port);
        setenv("TAVFLOW_PARTNER_LOG", destination.c_str(), 1);
    }
    ~LogReceiver() { Close(); }
    void Close()
    {
        if (m_socket != INVALID_SOCKET)
            CloseSocket(m_socket);
        m_socket = INVALID_SOCKET;
    }

    // The next datagram, or false when none comes within the time.
    bool Next(std::string& datagram, DWORD milliseconds = 5000)
    {
        if (WaitReadable(m_socket, milliseconds) != 1)
            return false;
        std::vector<char> buffer(65536);
        int length = ReceiveSome(m_socket, buffer.data(), buffer.size());
        if (length < 0)
            return false;
        datagram.assign(buffer.data(), static_cast<size_t>(length));
        return true;
    }

private:
    SOCKET m_socket;
};

std::mutex g_hookLock;
std::vector<std::wstring> g_hookLines;
void RecordLine(const wchar_t* line)
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hookLines.emplace_back(line);
}

// The text after the line's prefix.
std::string TextOf(const std::string& line)
{
    size_t at = line.find("] : ");
    return at == std::string::npos ? std::string() : line.substr(at + 4);
}

TEST(PartnerLog, LevelsAgainstTheThreshold)
{
    InFreshProcess([] {
        LogReceiver receiver;
        // Before initialisation the threshold is 5 and there is no socket: passing lines succeed.
        const struct { signed char level; bool result; } before[] = {
            {0, true}, {3, true}, {4, true}, {5, true}, {6, false}, {7, false}, {8, false}, {9, false}, {-1, true},
        };
        for (const auto& c : before)
            EXPECT_EQ(CL_SendMessage(c.level, L"src", L"before"), c.result) << int(c.level);

        ASSERT_TRUE(CL_Initialise(6));
        EXPECT_EQ(CorvaneLog::Threshold(), 6);
        const struct { signed char level; bool datagram; bool result; } after[] = {
            {0, true, true}, {4, true, true}, {6, true, true}, {7, false, false},
            {9, false, false}, {127, false, false}, {-128, true, true},
        };
        for (const auto& c : after)
        {
            std::string text = "level " + std::to_string(c.level);
            std::wstring wide(text.begin(), text.end());
            EXPECT_EQ(CL_SendMessage(c.level, L"src", wide.c_str()), c.result) << int(c.level);
            // A marker after each line shows whether the line itself went out.
            ASSERT_TRUE(CL_SendMessage(0, L"src", L"marker"));
            std::string datagram;
            ASSERT_TRUE(receiver.Next(datagram));
            if (c.datagram)
            {
                EXPECT_EQ(TextOf(datagram), text);
                ASSERT_TRUE(receiver.Next(datagram));
            }
            EXPECT_EQ(TextOf(datagram), "marker") << int(c.level);
        }
    });
}

TEST(PartnerLog, DatagramIsTheNarrowLine)
{
    InFreshProcess([] {
        LogReceiver receiver;
        ASSERT_TRUE(CL_Initialise(7));
        CL_WriteLog(7, L"Wendle_API", L"%s %d %ld", L"text", 42, static_cast<LONG>(-7));
        std::string datagram;
        ASSERT_TRUE(receiver.Next(datagram));
        std::smatch match;
        std::regex pattern(R"(^     debug     : (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 1-3][0-9]), )"
                           R"(([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])\.         Wendle_API \[([0-9]{5,})\] : text 42 -7$)");
        ASSERT_TRUE(std::regex_match(datagram, match, pattern)) << datagram;
        EXPECT_EQ(std::stoul(match[6].str()), GetCurrentThreadId());
        EXPECT_EQ(datagram.find('\0'), std::string::npos);

        // Each level's name, padded to 14 characters.
        const char* names[] = {"**** EMERGENCY", "***  ALERT    ", "**   CRITICAL ", "*    ERROR    ",
                               "     WARNING  ", "     notice   ", "     info     ", "     debug    "};
        for (signed char level = 0; level <= 7; ++level)
        {
            ASSERT_TRUE(CL_SendMessage(level, L"S", L"x"));
            ASSERT_TRUE(receiver.Next(datagram));
            EXPECT_EQ(datagram.substr(0, 17), std::string(names[level]) + " : ") << int(level);
        }
    });
}

TEST(PartnerLog, NarrowingAndTheDebuggerOutput)
{
    InFreshProcess([] {
        LogReceiver receiver;
        CorvaneLog::SetDebugOutputHook(RecordLine);
        ASSERT_TRUE(CL_Initialise(7));
        ASSERT_TRUE(CL_SendMessage(4, L"src", L"caf\u00e9 \U0001D11E!"));
        std::string datagram;
        ASSERT_TRUE(receiver.Next(datagram));
        EXPECT_EQ(TextOf(datagram), "caf_ _!");
        std::lock_guard<std::mutex> lock(g_hookLock);
        ASSERT_EQ(g_hookLines.size(), 1u);
        const std::wstring& line = g_hookLines[0];
        EXPECT_EQ(line.substr(line.size() - 7), L"caf\u00e9 \U0001D11E!");
        EXPECT_EQ(line.size(), datagram.size());
    });
}

TEST(PartnerLog, RecentErrorListKeepsTheLastFifty)
{
    InFreshProcess([] {
        for (int i = 0; i < 51; ++i)
        {
            std::wstring text = L"warning " + std::to_wstring(i);
            CL_SendMessage(static_cast<signed char>(i % 5), L"src", text.c_str());
            CL_SendMessage(5, L"src", L"notice");
        }
        CL_WriteLog(3, L"src", L"%s", L"error 51");
        auto errors = CorvaneLog::RecentErrors();
        ASSERT_EQ(errors.size(), 50u);
        // The two oldest were dropped; levels 5 to 7 never entered.
        EXPECT_NE(errors.front().second.find(L" : warning 2"), std::wstring::npos);
        EXPECT_EQ(errors.front().first, 2);
        EXPECT_NE(errors.back().second.find(L" : error 51"), std::wstring::npos);
        for (const auto& [level, line] : errors)
        {
            EXPECT_LE(level, 4);
            EXPECT_EQ(line.find(L"notice"), std::wstring::npos);
        }
        EXPECT_EQ(errors.front().second.substr(0, 17), L"**   CRITICAL  : ");
    });
}

TEST(PartnerLog, LevelEightIsAnEmptyDatagram)
{
    InFreshProcess([] {
        LogReceiver receiver("localhost");  // the destination may be a name
        EXPECT_FALSE(CL_SendMessage(8, L"src", L"ignored"));  // no socket yet: nothing
        ASSERT_TRUE(CL_Initialise(0));
        EXPECT_FALSE(CL_SendMessage(8, L"src", L"ignored"));
        std::string datagram = "not empty";
        ASSERT_TRUE(receiver.Next(datagram));
        EXPECT_EQ(datagram.size(), 0u);
        EXPECT_TRUE(CorvaneLog::RecentErrors().empty());
    });
}

TEST(PartnerLog, InitialiseOnceAndNegativeLevels)
{
    InFreshProcess([] {
        LogReceiver receiver;
        ASSERT_TRUE(CL_Initialise(-1));
        EXPECT_EQ(CorvaneLog::Threshold(), 5);  // a negative level keeps the threshold
        EXPECT_FALSE(CL_Initialise(7));
        EXPECT_EQ(CorvaneLog::Threshold(), 5);  // a second call changes nothing
        EXPECT_FALSE(CL_SendMessage(6, L"src", L"hidden"));

        // A negative level passes, is shown as level 0 and keeps its value in the list.
        EXPECT_TRUE(CL_SendMessage(-3, L"src", L"below"));
        std::string datagram;
        ASSERT_TRUE(receiver.Next(datagram));
        EXPECT_EQ(datagram.substr(0, 17), "**** EMERGENCY : ");
        auto errors = CorvaneLog::RecentErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, -3);
    });
}

TEST(PartnerLog, LongMessagesAreCut)
{
    InFreshProcess([] {
        LogReceiver receiver;
        CorvaneLog::SetDebugOutputHook(RecordLine);
        ASSERT_TRUE(CL_Initialise(7));
        std::wstring message(9000, L'x');
        CL_WriteLog(7, L"src", L"%s", message.c_str());
        CL_SendMessage(7, L"src", message.c_str());
        // A format that is itself longer than the buffer is cut as well.
        CL_WriteLog(7, L"src", message.c_str());
        for (int i = 0; i < 3; ++i)
        {
            std::string datagram;
            ASSERT_TRUE(receiver.Next(datagram));
            EXPECT_EQ(datagram.size(), 8191u);
            EXPECT_EQ(datagram.back(), 'x');
        }
        std::lock_guard<std::mutex> lock(g_hookLock);
        ASSERT_EQ(g_hookLines.size(), 3u);
        for (const std::wstring& line : g_hookLines)
            EXPECT_EQ(line.size(), 8191u);
    });
}

TEST(PartnerLog, ComposedTextIsNeverAFormat)
{
    InFreshProcess([] {
        LogReceiver receiver;
        ASSERT_TRUE(CL_Initialise(7));
        ASSERT_TRUE(CL_SendMessage(7, L"%s%n", L"host %s%n%d"));
        std::string datagram;
        ASSERT_TRUE(receiver.Next(datagram));
        EXPECT_EQ(TextOf(datagram), "host %s%n%d");
        EXPECT_NE(datagram.find("              %s%n ["), std::string::npos) << datagram;
    });
}

TEST(PartnerLog, LoggingKeepsTheCallersLastError)
{
    InFreshProcess([] {
        LogReceiver receiver;
        ASSERT_TRUE(CL_Initialise(7));
        // Nobody reads the datagrams any more: the sends soon fail with "connection refused".
        receiver.Close();
        bool failed = false;
        for (int i = 0; i < 10; ++i)
        {
            for (int j = 0; j < 2; ++j)
            {
                WSASetLastError(WSAHOST_NOT_FOUND);
                failed |= !CL_SendMessage(3, L"src", L"line");
                EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << i;
            }
            WSASetLastError(WSAHOST_NOT_FOUND);
            CL_WriteLog(3, L"src", L"line %d", i);
            EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << i;
        }
        EXPECT_TRUE(failed);
    });
}

TEST(PartnerLog, ThreadsSendWholeDatagrams)
{
    InFreshProcess([] {
        LogReceiver receiver;
        CorvaneLog::SetDebugOutputHook(RecordLine);
        ASSERT_TRUE(CL_Initialise(7));
        constexpr int kThreads = 8;
        constexpr int kLines = 1000;
        std::atomic<bool> done{false};
        std::vector<std::string> datagrams;
        std::thread reader([&] {
            std::string datagram;
            for (;;)
            {
                bool finished = done.load();
                if (receiver.Next(datagram, 100))
                    datagrams.push_back(datagram);
                else if (finished)
                    break;
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    CL_WriteLog(7, L"thread", L"t%d n%04d end", t, i);
            });
        for (std::thread& writer : writers)
            writer.join();
        done = true;
        reader.join();

        // Every line reached the debugger output whole; every datagram that arrived is one whole
        // line (UDP may drop some when the reader falls behind), and each thread's lines keep order.
        std::lock_guard<std::mutex> lock(g_hookLock);
        EXPECT_EQ(g_hookLines.size(), size_t(kThreads * kLines));
        std::regex whole(R"(^     debug     : .*\. +thread \[[0-9]{5,}\] : t([0-7]) n([0-9]{4}) end$)");
        std::vector<int> last(kThreads, -1);
        EXPECT_FALSE(datagrams.empty());
        for (const std::string& datagram : datagrams)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(datagram, match, whole)) << datagram;
            int t = std::stoi(match[1].str());
            int n = std::stoi(match[2].str());
            EXPECT_GT(n, last[t]);
            last[t] = n;
        }
    });
}

}  // namespace
