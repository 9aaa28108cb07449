// Both ends of the archive service socket accept only root or their own user. These cases run a
// process as another user, so they need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/PipeProtocol.h"
#include "service/TVServiceInterface.h"
#include "tests/pipe/PipeTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/archived/ArchiveDaemon.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

class PipePeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run a process as another user";
        // The other user must reach the socket through the temp folder.
        ASSERT_EQ(chmod(m_temp.Path().c_str(), 0777), 0);
        if (!UserCanReach((int)kOtherUser, m_temp.Path(), X_OK))
            GTEST_SKIP() << "user " << kOtherUser << " cannot enter " << m_temp.Path()
                         << " (a folder above it is closed to others); set TMPDIR to an open folder";
    }

    // A child running as the other user connects, sends one request and reports: 0 answered,
    // 1 closed without an answer, 2 could not connect.
    int ForeignClient()
    {
        uint8_t in[8] = {5};
        std::vector<uint8_t> request;
        tavpipe::BuildRequest(request, 1234, 0, 0x93058, in, sizeof in, 336);
        pid_t pid = fork();
        if (pid == 0)
        {
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(3);
            RawConnection c;
            if (!c.Connect(m_path))
                _exit(2);
            c.Send(request);
            std::vector<uint8_t> answer;
            _exit(c.Receive(answer) ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void StartInProcess(tavarchived::Options options = {})
    {
        options.socketPath = m_path;
        options.logPath = m_temp.Sub("daemon.log");
        m_daemon = std::make_unique<tavarchived::CArchiveDaemon>(options, ScriptedService);
        std::string error;
        ASSERT_TRUE(m_daemon->Start(error)) << error;
        // Open the owner-only folder and socket to everybody: only the peer check stands in the way.
        ASSERT_EQ(chmod(m_temp.Sub("run").c_str(), 0755), 0);
        ASSERT_EQ(chmod(m_path.c_str(), 0666), 0);
    }

    TempDir m_temp{"pipepeer"};
    std::string m_path = m_temp.Sub("run/TavrennAPIPipe");
    std::unique_ptr<tavarchived::CArchiveDaemon> m_daemon;
};

TEST_F(PipePeerTest, DaemonRefusesAClientOfAnotherUser)
{
    StartInProcess();
    EXPECT_EQ(ForeignClient(), 1);
    auto counters = m_daemon->GetCounters();
    EXPECT_EQ(counters.refusedPeers, 1u);
    EXPECT_EQ(counters.requests, 0u);
}

TEST_F(PipePeerTest, DaemonAcceptsAnAllowedUser)
{
    tavarchived::Options options;
    options.allowedUids.push_back(kOtherUser);
    StartInProcess(options);
    EXPECT_EQ(ForeignClient(), 0);
    EXPECT_EQ(m_daemon->GetCounters().refusedPeers, 0u);
}

TEST_F(PipePeerTest, ClientRefusesAServiceOfAnotherUser)
{
    // The build folder may lie where the other user cannot go (a checkout under a closed
    // folder): it runs a staged copy of the daemon from the temp folder.
    std::string error;
    std::string program = StageDaemonProgram(m_temp.Sub("bin"), error);
    ASSERT_FALSE(program.empty()) << error;
    chmod(m_temp.Sub("bin").c_str(), 0755);
    if (!UserCanReach((int)kOtherUser, program, X_OK))
        GTEST_SKIP() << "user " << kOtherUser << " cannot run " << program;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start({"--socket", m_path, "--log", m_temp.Sub("daemon.log")}, (int)kOtherUser, 0, program))
        << daemon.ReadyLine();
    CTVServiceInterface client(m_path);
    uint8_t in[8] = {1};
    uint8_t out[336];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93058, in, sizeof in, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(client.IsConnected());
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(m_temp.ReadFile("daemon.log").find("request id"), std::string::npos);
}

}  // namespace
