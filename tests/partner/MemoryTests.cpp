// TAVFLOW_PARTNER_MEMORY bounds the resident memory the partner client's movie lists take: a
// client in a process of its own lists a partner's movies until the limit stops it, and the
// growth of its resident memory is measured.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using partnertest::PartnerTestServer;

// The folder of this test program, where the probe is built too.
std::string ProgramFolder()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

// The lists are counted as the C library's allocator hands memory out. AddressSanitizer's
// allocator rounds to its own size classes, puts a header and a redzone beside every allocation
// (16 bytes here, see the probe's options) and keeps a shadow byte per eight: the same lists take
// about a fifth more of the process's memory under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kAllocatorFactor = 1.3;
#else
constexpr double kAllocatorFactor = 1.05;
#endif
// What the process takes besides the lists while it lists: a received frame, a decoded batch, the
// receiver thread's stack.
constexpr size_t kSlack = 4u << 20;

struct ProbeResult
{
    bool ran = false;
    size_t growth = 0;
    int result = -1;
    int limited = 0;
    std::string output;
};

// Runs the probe against the partner with the memory setting (MiB); its one line, read with a
// bound on the wait.
ProbeResult RunProbe(const std::string& address, unsigned megabytes)
{
    ProbeResult probe;
    int out[2];
    if (pipe(out) != 0)
        return probe;
    const std::string program = ProgramFolder() + "PartnerMemoryProbe";
    const std::string setting = std::to_string(megabytes);
    // Freed memory goes back to the allocator at once (held in quarantine it would count as the
    // lists' own), and redzones are the smallest there are.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + ":quarantine_size_mb=0:detect_leaks=0:redzone=16:max_redzone=16:malloc_context_size=0";
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("TAVFLOW_PARTNER_MEMORY", setting.c_str(), 1);
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        execl(program.c_str(), program.c_str(), address.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0)
    {
        close(out[0]);
        return probe;
    }
    char buffer[256];
    pollfd entry{out[0], POLLIN, 0};
    // Generous for a loaded machine: the listing is a few thousand frames on loopback.
    while (poll(&entry, 1, 240000) == 1)
    {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        probe.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(pid, SIGKILL);  // already ended unless it hung
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream line(probe.output);
    std::string growth, result, limited;
    line >> growth >> probe.growth >> result >> probe.result >> limited >> probe.limited;
    probe.ran = growth == "GROWTH" && result == "RESULT" && limited == "LIMITED";
    return probe;
}

TEST(PartnerMemory, TheSettingBoundsTheResidentMemoryOfTheMovieLists)
{
    // One volume on a server that is source and destination: both of its lists fill. Movies of
    // the shapes a partner lists: short names, a clip each, some with longer texts.
    PartnerTestServer server;
    partnertest::StoredServer stored;
    stored.serverId = 3;
    cvVolume volume;
    volume.volumeId = 7;
    stored.volumes.push_back(volume);
    server.AddServer(stored);
    for (int i = 0; i < 120000; ++i)
    {
        const std::wstring n = std::to_wstring(1000 + i);
        cvMovie movie;
        movie.movieId = 1000 + i;
        movie.volumeId = 7;
        movie.name = L"m" + n;
        movie.string2 = L"s" + n;
        movie.string4 = L"x" + n;
        if (i % 4 == 0)
            movie.typeName = L"Clip of the evening news, part " + n;
        for (int32_t id : {1, 2})
        {
            cvClip clip;
            clip.clipId = id;
            clip.weight = 1;
            clip.text1 = L"t" + n;
            clip.text2 = L"u" + n;
            movie.clips.push_back(clip);
        }
        server.AddMovie(movie);
    }
    server.SetListingEnd(1, true);
    ASSERT_TRUE(server.Start());

    for (unsigned megabytes : {48u, 96u})
    {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB");
        ProbeResult probe = RunProbe(server.Address(), megabytes);
        ASSERT_TRUE(probe.ran) << probe.output;
        EXPECT_EQ(probe.result, 0);
        // The lists reached the limit: it, not the partner's store, ended the listing.
        EXPECT_EQ(probe.limited, 1) << probe.output;
        std::printf("%u MiB allowed: resident memory grew by %.1f MiB\n", megabytes, probe.growth / 1048576.0);
        const size_t bound = static_cast<size_t>(megabytes * kAllocatorFactor * 1024 * 1024) + kSlack;
        EXPECT_LE(probe.growth, bound) << "resident memory grew by " << (probe.growth >> 20) << " MiB";
        // And the memory was taken: the probe measures what the lists hold.
        EXPECT_GE(probe.growth, static_cast<size_t>(megabytes) << 19);
    }
    server.Stop();
}

}  // namespace
