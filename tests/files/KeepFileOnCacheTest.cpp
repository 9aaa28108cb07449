// The cache holder against the simulated archive: the control calls, one byte per chunk, holding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <string>
#include "core/KeepFileOnCache.h"
#include "platform/Strings.h"
#include "tests/files/FilesTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/ProcessCounts.h"

namespace {

class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override { sim.AddArchiveVolume('E'); }

    // A file of `size` bytes whose archive record has the given cache step.
    std::wstring MakeFile(const std::string& inner, size_t size, uint64_t step)
    {
        sim.WriteFile('E', inner, std::string(size, 'z'));
        SimFileRecord record = sim.FileRecord('E', inner);
        record.cacheStep = step;
        sim.SetFileRecord('E', inner, record);
        return sim.LongPath('E', inner);
    }
    ULONGLONG Position(CKeepFileOnCache& holder, const std::wstring& path)
    {
        HANDLE file = holder.HeldHandle(path);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        ULONGLONG position = ~0ull;
        EXPECT_TRUE(SetFilePointerEx(file, 0, &position, FILE_CURRENT));
        return position;
    }

    // The simulation keeps its state store open after its first call: count descriptors after that.
    size_t PrimedDescriptorCount()
    {
        std::wstring path = MakeFile("Prime/p.mxf", 10, 5);
        CKeepFileOnCache holder;
        EXPECT_TRUE(holder.KeepFileOnCache(path).IsOK());
        EXPECT_TRUE(holder.ReleaseFileFromCache().IsOK());
        return OpenDescriptorCount();
    }

    ArchiveSimHarness sim;
};

TEST_F(CacheTest, ReadsOneBytePerChunkUpToTheSizeAndHoldsTheFile)
{
    struct Case
    {
        const char* name;
        size_t size;
        uint64_t step;
        ULONGLONG lastByteRead;  // position after the last read; 0 when nothing was read
    };
    const Case cases[] = {
        {"Media/a.mxf", 4500, 1000, 4001},  // chunks at 0, 1000, ... 4000
        {"Media/b.mxf", 4000, 1000, 3001},  // the size itself is no chunk
        {"Media/c.mxf", 10, 0, 1},          // no step: the first chunk only
        {"Media/d.mxf", 0, 1000, 0},        // empty: nothing read, still held
        {"Media/e.mxf", 7, 100, 1},
    };
    CKeepFileOnCache holder;
    for (const auto& c : cases)
    {
        std::wstring path = MakeFile(c.name, c.size, c.step);
        CStatus status = holder.KeepFileOnCache(path);
        ASSERT_TRUE(status.IsOK()) << c.name;
        EXPECT_TRUE(holder.IsHeld(path));
        EXPECT_EQ(Position(holder, path), c.lastByteRead) << c.name;
    }
    EXPECT_EQ(holder.HeldCount(), 5u);

    auto info = sim.Calls('E', FSCTL_TAVRENN_FILE_INFO);
    auto cache = sim.Calls('E', FSCTL_TAVRENN_CACHE_INFO);
    ASSERT_EQ(info.size(), 5u);
    ASSERT_EQ(cache.size(), 5u);
    EXPECT_EQ(info[0].outLength, 72u);
    EXPECT_EQ(info[0].inLength, 0u);
    EXPECT_EQ(cache[0].inLength, 4u);
    EXPECT_EQ(cache[0].outLength, 56u);
}

TEST_F(CacheTest, ASecondCallForAHeldPathDoesNothing)
{
    std::wstring path = MakeFile("Media/a.mxf", 3000, 1000);
    CKeepFileOnCache holder;
    ASSERT_TRUE(holder.KeepFileOnCache(path).IsOK());
    HANDLE first = holder.HeldHandle(path);
    ASSERT_TRUE(holder.KeepFileOnCache(path).IsOK());
    ASSERT_TRUE(holder.KeepFileOpen(path).IsOK());
    EXPECT_EQ(holder.HeldHandle(path), first);
    EXPECT_EQ(sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size(), 1u);
    EXPECT_EQ(holder.HeldCount(), 1u);
}

TEST_F(CacheTest, FailuresHoldNothingAndLeaveNothingOpen)
{
    sim.AddPlainDrive('P');
    sim.WriteFile('P', "plain.mxf", "abc");
    size_t before = PrimedDescriptorCount();
    {
        // A first refusal may open the simulation's state of that drive too.
        CKeepFileOnCache primer;
        EXPECT_FALSE(primer.KeepFileOnCache(sim.LongPath('P', "plain.mxf")).IsOK());
        before = OpenDescriptorCount();
    }
    CKeepFileOnCache holder;
    struct Case
    {
        std::wstring path;
        DWORD code;
    };
    const Case cases[] = {
        {sim.LongPath('E', "Prime/missing.mxf"), ERROR_FILE_NOT_FOUND},
        {sim.LongPath('E', "Nowhere/missing.mxf"), ERROR_PATH_NOT_FOUND},
        {sim.LongPath('P', "plain.mxf"), ERROR_INVALID_FUNCTION},  // not on an archive volume
    };
    for (const auto& c : cases)
    {
        CStatus status = holder.KeepFileOnCache(c.path);
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorCode(), c.code);
        EXPECT_EQ(status.ErrorEvent(), EVT_SYSTEM_ERROR);
        EXPECT_STREQ(status.ErrorModule(), "KeepFileOnCache");
        EXPECT_FALSE(holder.IsHeld(c.path));
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(CacheTest, KeepFileOpenSendsNothingAndReleaseClosesEverything)
{
    std::wstring a = MakeFile("Media/a.mxf", 3000, 1000);
    std::wstring b = MakeFile("Media/b.mxf", 3000, 1000);
    size_t before = PrimedDescriptorCount();
    size_t infoCalls = sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size();
    {
        CKeepFileOnCache holder;
        ASSERT_TRUE(holder.KeepFileOpen(a).IsOK());
        EXPECT_EQ(sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size(), infoCalls);
        EXPECT_EQ(Position(holder, a), 0u);
        ASSERT_TRUE(holder.KeepFileOnCache(b).IsOK());
        EXPECT_EQ(holder.HeldCount(), 2u);
        ASSERT_TRUE(holder.ReleaseFileFromCache().IsOK());
        EXPECT_EQ(holder.HeldCount(), 0u);
        EXPECT_EQ(OpenDescriptorCount(), before);
        ASSERT_TRUE(holder.KeepFileOpen(a).IsOK());
    }
    // The destructor closes what is still held.
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Between a job's prepare and its commit the files stay counted as held without their handles:
// the commit's hold touches no chunk again and the descriptors are free meanwhile.
TEST_F(CacheTest, ClosedHandlesStayHeldUntilReleased)
{
    std::wstring a = MakeFile("Media/a.mxf", 3000, 1000);
    std::wstring b = MakeFile("Media/b.mxf", 3000, 1000);
    size_t before = PrimedDescriptorCount();
    const size_t infoCalls = sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size();
    CKeepFileOnCache holder;
    ASSERT_TRUE(holder.KeepFileOnCache(a).IsOK());
    ASSERT_TRUE(holder.KeepFileOnCache(b).IsOK());
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
    ASSERT_TRUE(holder.CloseHeldHandles().IsOK());
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(holder.HeldHandle(a), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(holder.IsHeld(a));
    EXPECT_TRUE(holder.IsHeld(b));
    ASSERT_TRUE(holder.KeepFileOnCache(a).IsOK());
    EXPECT_EQ(sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size(), infoCalls + 2);
    EXPECT_EQ(OpenDescriptorCount(), before);

    ASSERT_TRUE(holder.ReleaseFileFromCache().IsOK());
    EXPECT_EQ(holder.HeldCount(), 0u);
    ASSERT_TRUE(holder.KeepFileOnCache(a).IsOK());
    EXPECT_EQ(sim.Calls('E', FSCTL_TAVRENN_FILE_INFO).size(), infoCalls + 3);
    EXPECT_NE(holder.HeldHandle(a), INVALID_HANDLE_VALUE);
}

// Links in the archive never lead the holder anywhere, not even to another archived file, and a
// FIFO is refused at once instead of parking the caller in its open.
TEST_F(CacheTest, LinksAndSpecialFilesAreRefused)
{
    namespace fs = std::filesystem;
    MakeFile("Media/real.mxf", 3000, 1000);
    MakeFile("Other/inside.mxf", 3000, 1000);
    sim.AddPlainDrive('P');
    sim.WriteFile('P', "outside.mxf", "outside");
    fs::create_symlink(sim.PosixPath('P', "outside.mxf"), sim.PosixPath('E', "Media/out.mxf"));
    fs::create_symlink("real.mxf", sim.PosixPath('E', "Media/same.mxf"));
    fs::create_symlink(sim.PosixPath('E', "Other"), sim.PosixPath('E', "Media/folder"));
    ASSERT_EQ(mkfifo(sim.PosixPath('E', "Media/pipe.mxf").c_str(), 0600), 0);

    CKeepFileOnCache holder;
    const char* const cases[] = {"Media/out.mxf", "Media/same.mxf", "Media/folder/inside.mxf", "Media/pipe.mxf"};
    for (const char* inner : cases)
    {
        SCOPED_TRACE(inner);
        for (const std::wstring& path : {sim.LongPath('E', inner), sim.DriveRoot('E') + WideFromUtf8(inner)})
        {
            CStatus status = holder.KeepFileOnCache(path);
            ASSERT_FALSE(status.IsOK());
            EXPECT_EQ(status.ErrorCode(), (DWORD)ERROR_ACCESS_DENIED);
            EXPECT_FALSE(holder.KeepFileOpen(path).IsOK());
            EXPECT_FALSE(holder.IsHeld(path));
        }
    }
    EXPECT_EQ(holder.HeldCount(), 0u);
    // The real files still open through the same drive.
    EXPECT_TRUE(holder.KeepFileOnCache(sim.LongPath('E', "Media/real.mxf")).IsOK());
    EXPECT_TRUE(holder.KeepFileOnCache(sim.DriveRoot('E') + L"Other\\inside.mxf").IsOK());
}

}  // namespace

namespace {

// The handles held by all holders stay within a quarter of the open-file limit: a job of many
// files keeps each counted as held, and still leaves the descriptors to the transfers.
TEST_F(CacheTest, HeldHandlesStayWithinAQuarterOfTheOpenFileLimit)
{
    const size_t before = PrimedDescriptorCount();
    std::vector<std::wstring> paths;
    for (int i = 0; i < 100; ++i)
        paths.push_back(MakeFile("Many/f" + std::to_string(i) + ".mxf", 10, 5));
    ScopedOpenFileLimit limit(before + 160);
    ASSERT_TRUE(limit.Set());
    const size_t budget = (before + 160) / 4;
    {
        CKeepFileOnCache first, second;
        for (size_t i = 0; i < paths.size(); ++i)
            ASSERT_TRUE((i % 2 ? first : second).KeepFileOnCache(paths[i]).IsOK()) << i;
        EXPECT_EQ(first.HeldCount() + second.HeldCount(), paths.size());
        for (const std::wstring& path : paths)
            EXPECT_TRUE(first.IsHeld(path) || second.IsHeld(path));
        EXPECT_LE(OpenDescriptorCount(), before + budget);
        EXPECT_GT(OpenDescriptorCount(), before);
        EXPECT_EQ(second.HeldHandle(paths.back()), INVALID_HANDLE_VALUE);
        ASSERT_TRUE(first.ReleaseFileFromCache().IsOK());
        // What the first let go is the second's again.
        CKeepFileOnCache third;
        ASSERT_TRUE(third.KeepFileOnCache(paths[1]).IsOK());
        EXPECT_NE(third.HeldHandle(paths[1]), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
