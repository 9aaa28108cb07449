// The service program under many clients: a status query, a cancel and another client's request
// never wait for a job's network work; a client that has gone leaves no socket open; the jobs a
// client can make the service hold are bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Strings.h"
#include "tests/support/service/ServiceHarness.h"

namespace
{

// An FTP server that accepts connections and never greets: a client waits for its first reply.
class SilentServer
{
public:
    SilentServer()
    {
        m_listener = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0), 64);
        SOCKADDR_IN4 local{};
        int length = sizeof(local);
        if (m_listener != INVALID_SOCKET && GetSocketLocalAddress(m_listener, &local, &length) == 0)
            m_port = SocketAddressPort(local);
        m_thread = std::thread([this] {
            for (;;)
            {
                SOCKET accepted = AcceptTcp(m_listener, nullptr, nullptr);
                if (accepted == INVALID_SOCKET)
                    return;  // shut down
                std::lock_guard<std::mutex> lock(m_lock);
                m_accepted.push_back(accepted);
            }
        });
    }
    ~SilentServer()
    {
        ShutdownSocket(m_listener, SD_BOTH);
        m_thread.join();
        CloseSocket(m_listener);
        for (SOCKET socket : m_accepted)
            CloseSocket(socket);
    }
    unsigned short Port() const { return m_port; }
    size_t Accepted()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_accepted.size();
    }
    // Connections the client side has closed (or reset): readable with nothing to read.
    size_t ClosedByClient()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t closed = 0;
        for (SOCKET socket : m_accepted)
        {
            pollfd entry{socket, POLLIN, 0};
            char byte;
            if (poll(&entry, 1, 0) > 0 && recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                ++closed;
        }
        return closed;
    }

private:
    SOCKET m_listener = INVALID_SOCKET;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<SOCKET> m_accepted;
};

// The service with Quellory serving ftp URLs, the archive daemon, and a silent FTP server.
class ManyClients : public ServiceHarness
{
public:
    explicit ManyClients(const std::string& system = "")
    {
        service.Link("Quellory.so");
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        Configure("asset.xml", system);
        started = Start();
    }
    std::string HangingArchive(int file) const
    {
        return "<Request><Archive Priority=\"1\" ArchivePath=\"Hang\"><File><FileUrl>ftp://user:pw@127.0.0.1:" +
               std::to_string(silent.Port()) + "/f" + std::to_string(file) + ".bin</FileUrl></File></Archive></Request>";
    }
    std::string Status(const std::string& job) { return Ask(Port(), "<Request><GetStatus JobID=\"" + job + "\"/></Request>"); }
    // Sockets the service process holds open.
    size_t ServiceSockets()
    {
        const std::string folder = "/proc/" + std::to_string(service.Pid()) + "/fd";
        size_t sockets = 0;
        if (DIR* dir = opendir(folder.c_str()))
        {
            while (dirent* entry = readdir(dir))
            {
                char target[256] = {};
                const std::string path = folder + "/" + entry->d_name;
                if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
                    ++sockets;
            }
            closedir(dir);
        }
        return sockets;
    }

    // Connections of the request port that this side has not closed yet (established, or
    // closed by the client only), as the system's TCP table shows them.
    size_t OpenServerConnections()
    {
        FILE* table = std::fopen("/proc/net/tcp", "r");
        if (!table)
            return SIZE_MAX;
        size_t open = 0;
        char line[512];
        while (std::fgets(line, sizeof(line), table))
        {
            unsigned localPort = 0, state = 0;
            char local[64], remote[64];
            if (std::sscanf(line, " %*d: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %x", local, remote, &state) != 3)
                continue;
            const char* colon = std::strchr(local, ':');
            if (!colon || std::sscanf(colon + 1, "%x", &localPort) != 1)
                continue;
            if (localPort == Port() && (state == 0x01 || state == 0x08))
                ++open;
        }
        std::fclose(table);
        return open;
    }

    SilentServer silent;
    bool started = false;
};

}  // namespace

// Eight jobs wait for a server that never greets (each in its plug-in's PreProcess, which may wait
// minutes for a reply). Status queries of those jobs, another client's SystemStatus and a cancel
// are answered while every job still hangs; the cancelled job ends at once with 0xC000177C, and
// the stop ends the others' waits.
TEST(ServiceUnderManyClients, StatusAndCancelNeverWaitForAJobsServer)
{
    ManyClients road;
    ASSERT_TRUE(road.started) << road.service.Output();
    std::vector<std::string> jobs;
    for (int i = 0; i < 8; ++i)
    {
        std::string submitted = Ask(road.Port(), road.HangingArchive(i));
        jobs.push_back(JobOf(submitted));
        ASSERT_FALSE(jobs.back().empty()) << submitted;
    }
    // Every job is inside its PreProcess, waiting for the greeting.
    ASSERT_TRUE(WaitFor([&] { return road.silent.Accepted() == 8; }, 120));

    for (const std::string& job : jobs)
    {
        Reply status(road.Status(job));
        EXPECT_EQ(status.root, L"Response") << status.text;
        EXPECT_EQ(status.Text("State"), L"Waiting") << status.text;
    }
    Reply system(Ask(road.Port(), "<Request><SystemStatus/></Request>"));
    EXPECT_EQ(system.Text("ArchiveStatus"), L"OnLine") << system.text;
    // All of that was answered while every job still waits on its server.
    EXPECT_EQ(road.silent.ClosedByClient(), 0u);

    Reply cancelled(Ask(road.Port(), "<Request><CancelJob JobID=\"" + jobs[0] + "\"/></Request>"));
    EXPECT_EQ(cancelled.root, L"Response") << cancelled.text;
    std::vector<std::string> replies = UntilComplete(road.Port(), jobs[0]);
    ASSERT_FALSE(replies.empty());
    Reply ended(replies.back());
    EXPECT_EQ(ended.root, L"Fault") << ended.text;
    EXPECT_EQ(ended.Event(), 0xC000177Cu) << ended.text;
    // Its connection to the server went with it; the others still wait.
    EXPECT_TRUE(WaitFor([&] { return road.silent.ClosedByClient() == 1; }));
    for (size_t i = 1; i < jobs.size(); ++i)
        EXPECT_EQ(Reply(road.Status(jobs[i])).Text("State"), L"Waiting") << jobs[i];

    // A stop ends the waits of the rest.
    EXPECT_EQ(road.service.Stop(), 0);
    EXPECT_EQ(road.silent.ClosedByClient(), 8u);
}

// Jobs that have not ended are bounded: past MaxActiveJobs a job is answered with a Fault naming
// the limit, and one that ends makes room again.
TEST(ServiceUnderManyClients, JobsThatHaveNotEndedAreBounded)
{
    ManyClients road("<System><MaxActiveJobs>3</MaxActiveJobs></System>");
    ASSERT_TRUE(road.started) << road.service.Output();
    std::vector<std::string> jobs;
    for (int i = 0; i < 3; ++i)
    {
        jobs.push_back(JobOf(Ask(road.Port(), road.HangingArchive(i))));
        ASSERT_FALSE(jobs.back().empty());
    }
    Reply refused(Ask(road.Port(), road.HangingArchive(3)));
    EXPECT_EQ(refused.root, L"Fault") << refused.text;
    EXPECT_EQ(refused.Event(), 0xC00007DAu) << refused.text;
    EXPECT_NE(refused.Text("Message").find(L"MaxActiveJobs"), std::wstring::npos) << refused.text;
    // Requests without job still run.
    EXPECT_EQ(Reply(Ask(road.Port(), "<Request><SystemStatus/></Request>")).root, L"Response");

    Ask(road.Port(), "<Request><CancelJob JobID=\"" + jobs[0] + "\"/></Request>");
    UntilComplete(road.Port(), jobs[0]);
    Reply accepted(Ask(road.Port(), road.HangingArchive(4)));
    EXPECT_FALSE(JobOf(accepted.text).empty()) << accepted.text;
}

// Every client that submits a job and goes leaves no socket of its own open in the service: the
// connection closes when its client does, and the job is still there for status queries.
TEST(ServiceUnderManyClients, ClientsThatHaveGoneLeaveNoSocketOpen)
{
    ManyClients road;
    ASSERT_TRUE(road.started) << road.service.Output();
    road.sim.WriteFile(L'E', "Listed/a.bin", "a");
    // The service's own sockets (listener, archive service) once no client is connected.
    EXPECT_EQ(Reply(Ask(road.Port(), "<Request><SystemStatus/></Request>")).Text("ArchiveStatus"), L"OnLine");
    ASSERT_TRUE(WaitFor([&] { return road.OpenServerConnections() == 0; }));
    const size_t baseline = road.ServiceSockets();
    ASSERT_GT(baseline, 0u);

    const std::string listing = "<Request><ListObjects ArchivePath=\"Listed\" ObjectsPerRequest=\"1\"/></Request>";
    std::vector<std::string> jobs;
    for (int i = 0; i < 20; ++i)
    {
        jobs.push_back(JobOf(Ask(road.Port(), listing)));
        ASSERT_FALSE(jobs.back().empty());
    }
    EXPECT_TRUE(WaitFor([&] { return road.OpenServerConnections() == 0; }))
        << road.OpenServerConnections() << " connections left open by the service";
    EXPECT_TRUE(WaitFor([&] { return road.ServiceSockets() <= baseline; }))
        << road.ServiceSockets() << " sockets open, " << baseline << " before";
    // The jobs wait on for their status queries.
    Reply page(road.Status(jobs.back()));
    EXPECT_EQ(page.root, L"Response") << page.text;
    EXPECT_EQ(page.Text("JobID"), WideFromUtf8(jobs.back()));
}
