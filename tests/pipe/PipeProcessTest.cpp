// The daemon program as a child process over simulated volumes, its socket in a temp folder
// named by TAVRENN_PIPE, and the client of the service in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include "platform/PipeProtocol.h"
#include "platform/Strings.h"
#include "service/ArchiveInterface.h"
#include "service/TVServiceInterface.h"
#include "tests/pipe/PipeTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/TempDir.h"

namespace {

using tavpipe::GetU32;
using tavpipe::GetU64;

// Decodes chars UTF-16 units (chars * 2 bytes) from offset and cuts the text at its first NUL;
// with no NUL, find gives npos and substr keeps the whole text.
std::wstring TextAt(const std::vector<uint8_t>& record, size_t offset, size_t chars)
{
    std::wstring text = WideFromUtf16Le(&record[offset], chars * 2);
    return text.substr(0, text.find(L'\0'));
}

// Counts matches by resuming the search one byte past each hit, so overlapping matches count: "aa"
// in "aaa" gives 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Volume 1 holds media 1 and 2 (2 offline); volumes 2..8 hold medium v+1 each; all in set 1.
SimVolumeState EightVolumes()
{
    SimVolumeState state = SimVolumeState::Default();
    state.archiveNumber = 0x00C0FFEE;
    state.media.clear();
    state.volumes.clear();
    // Medium 2 is the only offline one, so a media listing for volume 1 shows one online and one
    // offline record.
    for (uint32_t id = 1; id <= 9; ++id)
    {
        SimMedium m;
        m.id = id;
        m.name = "TAPE000" + std::to_string(id);
        m.online = id != 2;
        m.slot = id;
        state.media.push_back(m);
    }
    for (uint32_t v = 1; v <= 8; ++v)
    {
        SimVolume volume;
        volume.number = v;
        volume.volumeSet = 1;
        volume.label = "VOL000" + std::to_string(v);
        // For v >= 2 the single medium is v + 1: volume 3 gets medium 4 and volume 8 gets medium
        // 9, which EightThreadsWithAnswersOutOfOrder checks at offset 272.
        volume.media = v == 1 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{v + 1};
        state.volumes.push_back(volume);
    }
    return state;
}

class PipeProcessTest : public ::testing::Test
{
protected:
    void StartDaemon(std::vector<std::string> arguments = {}, const SimVolumeState& state = EightVolumes())
    {
        // The volume is added to the simulation before the daemon starts. The arguments carry no
        // --socket, so the daemon takes its path from TAVRENN_PIPE set by m_pipe, and the
        // ready-line check below confirms it used that path.
        m_sim.AddArchiveVolume(L'E', state);
        // --log is always appended so Log() reads the daemon's per-request lines from this same
        // file.
        arguments.push_back("--log");
        arguments.push_back(m_log);
        ASSERT_TRUE(m_daemon.Start(arguments)) << m_daemon.ReadyLine();
        EXPECT_NE(m_daemon.ReadyLine().find(m_path), std::string::npos) << m_daemon.ReadyLine();
    }

    void TearDown() override
    {
        // Each test must leave the daemon able to stop with exit status 0, and stopping must
        // remove the socket file: lstat failing shows it is gone.
        int status = m_daemon.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "daemon status " << status;
        struct stat st;
        EXPECT_NE(lstat(m_path.c_str(), &st), 0) << "socket left behind";
    }

    std::string Log() { return m_sim.Temp().ReadFile("daemon.log"); }

    BOOL Ask(CTVServiceInterface& client, DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
             DWORD& returned)
    {
        // Passes a null input pointer for an empty input; both lengths come from the vectors, so a
        // test picks the output length by sizing out. Failure detail is read afterwards through
        // GetLastError on the same thread.
        return client.DeviceIoControl(nullptr, code, in.empty() ? nullptr : in.data(), (DWORD)in.size(), out.data(),
                                      (DWORD)out.size(), &returned);
    }

    static std::vector<uint8_t> U64(uint64_t v)
    {
        std::vector<uint8_t> b(8);
        tavpipe::PutU64(b.data(), v);
        return b;
    }
    static std::vector<uint8_t> Keys(uint32_t a, uint32_t b, uint32_t c)
    {
        // Packs three 32-bit keys into 12 bytes at offsets 0, 4 and 8 with the protocol's own
        // writer, so the byte order matches what the daemon parses.
        std::vector<uint8_t> k(12);
        tavpipe::PutU32(&k[0], a);
        tavpipe::PutU32(&k[4], b);
        tavpipe::PutU32(&k[8], c);
        return k;
    }

    ArchiveSimHarness m_sim;
    std::string m_path = m_sim.Temp().Sub("run/TavrennAPIPipe");
    std::string m_log = m_sim.Temp().Sub("daemon.log");
    // Members initialise in declaration order, so m_path is already set when it is exported as
    // TAVRENN_PIPE for the daemon and for default-constructed clients.
    ScopedEnv m_pipe{"TAVRENN_PIPE", m_path};
    DaemonProcess m_daemon;
};

TEST_F(PipeProcessTest, ServesTheSimulatedArchive)
{
    StartDaemon();
    CTVServiceInterface client;  // the socket named by TAVRENN_PIPE
    DWORD returned = 0;

    std::vector<uint8_t> info(1336);
    // The full archive information record is 1336 bytes; returned must equal the whole buffer, and
    // offset 260 carries the archiveNumber set in EightVolumes.
    ASSERT_TRUE(Ask(client, 0x93000, {}, info, returned)) << GetLastError();
    EXPECT_EQ(returned, 1336u);
    EXPECT_EQ(GetU32(&info[260]), 0x00C0FFEEu);
    EXPECT_EQ(GetU32(&info[264]), 7u);

    std::vector<uint8_t> count(4);
    ASSERT_TRUE(Ask(client, 0x93030, {}, count, returned)) << GetLastError();
    EXPECT_EQ(GetU32(count.data()), 1u);
    std::vector<uint8_t> sets(352);
    // One volume-set record is 352 bytes; its name sits at byte 8 as 64 UTF-16 units, and the
    // value at 344 matches the eight volumes placed in set 1.
    ASSERT_TRUE(Ask(client, 0x93034, {}, sets, returned)) << GetLastError();
    EXPECT_EQ(returned, 352u);
    EXPECT_EQ(TextAt(sets, 8, 64), L"Default");
    EXPECT_EQ(GetU32(&sets[344]), 8u);

    std::vector<uint8_t> volume(336);
    // Keys (1, 1, 1) find volume 1, whose two media show as 2 at offset 264; keys (1, 1, 5) match
    // nothing and must fail with ERROR_NOT_FOUND.
    ASSERT_TRUE(Ask(client, 0x93054, Keys(1, 1, 1), volume, returned)) << GetLastError();
    EXPECT_EQ(GetU64(&volume[0]), 1u);
    EXPECT_EQ(GetU32(&volume[264]), 2u);
    EXPECT_EQ(GetU64(&volume[272]), 1u);
    EXPECT_EQ(volume[297], 1);
    EXPECT_FALSE(Ask(client, 0x93054, Keys(1, 1, 5), volume, returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // The same volume reached by its 64-bit number alone gives the same fields as the keyed
    // lookup.
    ASSERT_TRUE(Ask(client, 0x93058, U64(1), volume, returned)) << GetLastError();
    EXPECT_EQ(GetU64(&volume[0]), 1u);
    EXPECT_EQ(GetU32(&volume[264]), 2u);

    std::vector<uint8_t> media(2 * 504);
    // Volume 1's two media come back as two 504-byte records; the value at 408 is 0xFFFFFFFF only
    // in the record of medium 2, the offline one.
    ASSERT_TRUE(Ask(client, 0x93068, U64(1), media, returned)) << GetLastError();
    EXPECT_EQ(returned, 1008u);
    EXPECT_EQ(GetU64(&media[0]), 1u);
    EXPECT_EQ(TextAt(media, 8, 200), L"TAPE0001");
    EXPECT_NE(GetU32(&media[408]), 0xFFFFFFFFu);
    EXPECT_EQ(GetU64(&media[504]), 2u);
    EXPECT_EQ(GetU32(&media[504 + 408]), 0xFFFFFFFFu);  // offline

    // 0x93010 is not among the codes the daemon answers, so the call ends with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(Ask(client, 0x93010, {}, count, returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Eight requests reach the log: 0x93000, 0x93030, 0x93034, two 0x93054, 0x93058, 0x93068 and
    // the refused 0x93010, so a refused request is logged too.
    EXPECT_EQ(Count(Log(), ": request id "), 8u);
    auto calls = m_sim.Calls(L'E', 0x93000);
    // The simulation records who made each call: the last archive-information call on E came
    // through the daemon, not straight from this process.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().source, "service");
}

TEST_F(PipeProcessTest, EightThreadsWithAnswersOutOfOrder)
{
    // --reverse 8 with four worker threads lets the daemon answer in an order other than the
    // sending one; each thread must still get the answer for its own volume over the one shared
    // client.
    StartDaemon({"--reverse", "8", "--threads", "4"});
    CTVServiceInterface client;
    struct
    {
        BOOL ok = FALSE;
        DWORD error = 0;
        std::vector<uint8_t> out = std::vector<uint8_t>(336);
    } results[8];
    std::vector<std::thread> threads;
    for (uint64_t v = 1; v <= 8; ++v)
        threads.emplace_back([&, v] {
            DWORD returned = 0;
            results[v - 1].ok = Ask(client, 0x93058, U64(v), results[v - 1].out, returned);
            results[v - 1].error = GetLastError();
        });
    for (auto& t : threads)
        t.join();
    for (uint64_t v = 1; v <= 8; ++v)
    {
        auto& r = results[v - 1];
        ASSERT_TRUE(r.ok) << v << ": " << r.error;
        EXPECT_EQ(GetU64(&r.out[0]), v);
        // Offset 272 holds the volume's first medium: 1 for volume 1 and v + 1 for the rest, per
        // EightVolumes.
        EXPECT_EQ(GetU64(&r.out[272]), v == 1 ? 1u : v + 1);
    }
}

TEST_F(PipeProcessTest, DaemonClosingMidRequestAndReconnect)
{
    // With --close-after 2 the first request is answered and the second sees the daemon close the
    // connection, giving ERROR_BROKEN_PIPE; the third must open a new connection on its own, so
    // Statistics counts two.
    StartDaemon({"--close-after", "2"});
    CTVServiceInterface client;
    std::vector<uint8_t> out(336);
    DWORD returned = 0;
    ASSERT_TRUE(Ask(client, 0x93058, U64(3), out, returned)) << GetLastError();
    EXPECT_FALSE(Ask(client, 0x93058, U64(3), out, returned));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    ASSERT_TRUE(Ask(client, 0x93058, U64(4), out, returned)) << GetLastError();
    EXPECT_EQ(GetU64(&out[0]), 4u);
    EXPECT_EQ(client.Statistics().connections, 2u);
}

TEST_F(PipeProcessTest, NtStatusesOnTheWire)
{
    StartDaemon({"--nt-status"});
    CTVServiceInterface client;
    std::vector<uint8_t> out(336);
    DWORD returned = 0;
    EXPECT_FALSE(Ask(client, 0x93054, Keys(1, 1, 5), out, returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // -1073741275 is 0xC0000225 read as a signed 32-bit value, the status NtStatusFromWin32 gives
    // for 1168; the client turns it back into ERROR_NOT_FOUND.
    EXPECT_NE(Log().find("status -1073741275"), std::string::npos);
}

TEST_F(PipeProcessTest, OlderArchiveServiceThroughTheArchiveInterface)
{
    SimVolumeState state = EightVolumes();
    state.oldArchiveInfo = true;  // the simulation itself answers only the 816-byte form
    StartDaemon({}, state);
    CTVServiceInterface client;
    CArchiveInterface archive(client);
    std::vector<uint8_t> out(1336);
    DWORD returned = 0;
    // The interface asks for 1336 bytes and, since the simulation answers only the 816-byte form,
    // asks again with 816; the log shows each size once, and the text at 312 comes from offset 176
    // of the older form.
    CStatus status = archive.Control(nullptr, 0x93000, nullptr, 0, out.data(), 1336, &returned);
    ASSERT_TRUE(status.IsOK()) << status.ErrorCode();
    EXPECT_EQ(GetU32(&out[260]), 0x00C0FFEEu);
    EXPECT_EQ(TextAt(out, 312, 64), L"Tavrenn Archive Simulation");
    std::string log = Log();
    EXPECT_EQ(Count(log, "code 0x93000 in 0 out 1336"), 1u);
    EXPECT_EQ(Count(log, "code 0x93000 in 0 out 816"), 1u);
}

// With one worker, a call the simulation delays holds the pool; a call it does not delay is
// answered by the connection's reader meanwhile, so its answer comes first on the same connection.
TEST_F(PipeProcessTest, UndelayedCallPassesADelayedOneOnItsConnection)
{
    StartDaemon({"--threads", "1"});
    // One worker and a delay switch on 0x93058 for drive E: the delayed call holds the only worker
    // while the quick one still waits for its answer.
    m_sim.SetSwitch(L'E', SimSwitch{0x93058, 0, 0, 3000});
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    c.SetReceiveTimeout(20000);
    std::vector<uint8_t> delayed, quick;
    // Request ids are built from thread ids by RequestIdOfThread, so 0x51 is logged in decimal as
    // 81 and 0x52 as 82.
    tavpipe::BuildRequest(delayed, tavpipe::RequestIdOfThread(0x51), 0, 0x93058, U64(1).data(), 8, 336);
    tavpipe::BuildRequest(quick, tavpipe::RequestIdOfThread(0x52), 0, 0x93030, nullptr, 0, 4);
    ASSERT_TRUE(c.Send(delayed));
    // Handed to the pool: logged before it is worked.
    WaitUntil([&] { return Log().find("request id 81 ") != std::string::npos; });
    // Sent only once the delayed request is logged, so the quick answer arriving first shows
    // reordering and not arrival order.
    ASSERT_TRUE(c.Send(quick));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(c.Receive(answer));
    // An answer is a 16-byte header, with the id's low word at 0 and the status at 8, followed by
    // the payload; here the 4-byte payload is the volume-set count.
    EXPECT_EQ(GetU32(&answer[0]), 0x52u);
    ASSERT_EQ(answer.size(), 16u + 4u);
    EXPECT_EQ(GetU32(&answer[16]), 1u);  // one volume set
    ASSERT_TRUE(c.Receive(answer));
    // The delayed answer follows with status 0 and a full 336-byte record for volume 1.
    EXPECT_EQ(GetU32(&answer[0]), 0x51u);
    EXPECT_EQ(GetU32(&answer[8]), 0u);
    ASSERT_EQ(answer.size(), 16u + 336u);
    EXPECT_EQ(GetU64(&answer[16]), 1u);  // volume 1
}

}  // namespace
