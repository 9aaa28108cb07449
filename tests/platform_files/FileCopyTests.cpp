// CopyFileExW: exclusive target, progress after each chunk, cancel, no partial target left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/TempDir.h"

namespace
{

// Records each progress-routine call. The call number compared with cancelAtCall and flagCall is
// the index that call gets in transferred.
struct Progress
{
    std::vector<ULONGLONG> transferred;
    std::vector<DWORD> reasons;
    ULONGLONG total = 0;
    int cancelAtCall = -1;    // answer PROGRESS_CANCEL at this call
    // When set, the routine writes TRUE through this pointer at call flagCall; the tests point it
    // at the cancel flag passed to CopyFileExW.
    BOOL* setFlagAtCall = nullptr;
    int flagCall = -1;
};

DWORD Routine(ULONGLONG totalSize, ULONGLONG transferred, ULONGLONG, ULONGLONG, DWORD, DWORD reason, HANDLE, HANDLE,
              void* data)
{
    auto* p = static_cast<Progress*>(data);
    // The call number is taken before the push, so the first call is 0.
    int call = (int)p->transferred.size();
    p->transferred.push_back(transferred);
    p->reasons.push_back(reason);
    p->total = totalSize;
    if (call == p->flagCall && p->setFlagAtCall)
        *p->setFlagAtCall = TRUE;
    // Answering PROGRESS_CANCEL is one way the cancel tests stop a copy; setting the flag is the
    // other.
    return call == p->cancelAtCall ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

class FileCopy : public ::testing::Test
{
protected:
    std::wstring W(const std::string& relative) { return WideFromUtf8(dir.Sub(relative)); }
    bool Exists(const std::string& relative)
    {
        struct stat st;
        return lstat(dir.Sub(relative).c_str(), &st) == 0;
    }
    // Each byte depends on its offset, so a chunk written at the wrong place fails the comparison;
    // for example, i = 7 gives (917 + 1) & 0xFF = 150.
    static std::string Pattern(size_t size)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = (char)((i * 131 + i / 7) & 0xFF);
        return data;
    }
    TempDir dir{"tavflow-copy"};
};

TEST_F(FileCopy, CopiesEveryByteReportsEachChunkAndKeepsTheModificationTime)
{
    // Two full chunks plus a partial one. The routine sees the stream switch at 0 and then one
    // call per chunk, at COPY_CHUNK_SIZE, 2 × COPY_CHUNK_SIZE and size, which makes four calls.
    const size_t size = 2 * COPY_CHUNK_SIZE + 12345;
    std::string data = Pattern(size);
    dir.WriteFile("src.bin", data);
    // Access and modification times get distinct values; only the modification time, 1234567890 s,
    // is checked on the copy.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, dir.Sub("src.bin").c_str(), times, 0));

    Progress progress;
    ASSERT_TRUE(CopyFileExW(W("src.bin").c_str(), W("dst.bin").c_str(), Routine, &progress, nullptr,
                            COPY_FILE_FAIL_IF_EXISTS))
        << GetLastError();
    EXPECT_EQ(data, dir.ReadFile("dst.bin"));
    struct stat st;
    ASSERT_EQ(0, stat(dir.Sub("dst.bin").c_str(), &st));
    EXPECT_EQ(1234567890, st.st_mtim.tv_sec);

    ASSERT_EQ(4u, progress.transferred.size());
    EXPECT_EQ(CALLBACK_STREAM_SWITCH, progress.reasons[0]);
    EXPECT_EQ(0u, progress.transferred[0]);
    EXPECT_EQ((ULONGLONG)COPY_CHUNK_SIZE, progress.transferred[1]);
    EXPECT_EQ(2ull * COPY_CHUNK_SIZE, progress.transferred[2]);
    EXPECT_EQ((ULONGLONG)size, progress.transferred[3]);
    EXPECT_EQ(CALLBACK_CHUNK_FINISHED, progress.reasons[3]);
    EXPECT_EQ((ULONGLONG)size, progress.total);
}

TEST_F(FileCopy, EmptySourceGivesEmptyTarget)
{
    dir.WriteFile("empty", "");
    // The routine and the cancel flag may both be null, and an empty source still creates the
    // target.
    ASSERT_TRUE(CopyFileExW(W("empty").c_str(), W("copy").c_str(), nullptr, nullptr, nullptr,
                            COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_TRUE(Exists("copy"));
    EXPECT_EQ("", dir.ReadFile("copy"));
}

TEST_F(FileCopy, ExistingTargetIsRefusedAndKept)
{
    dir.WriteFile("src", "new bytes");
    dir.WriteFile("dst", "old bytes");
    // The copy fails with ERROR_FILE_EXISTS and leaves the old target untouched.
    EXPECT_FALSE(CopyFileExW(W("src").c_str(), W("dst").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
    EXPECT_EQ("old bytes", dir.ReadFile("dst"));
    // Without the flag the target is replaced.
    EXPECT_TRUE(CopyFileExW(W("src").c_str(), W("dst").c_str(), nullptr, nullptr, nullptr, 0));
    EXPECT_EQ("new bytes", dir.ReadFile("dst"));
}

TEST_F(FileCopy, CancelledCopiesLeaveNoTarget)
{
    dir.WriteFile("src", Pattern(3 * COPY_CHUNK_SIZE));
    struct Case
    {
        const char* what;
        int cancelAtCall;
        int flagCall;
    };
    // Call 0 is the stream switch, which reports no data, so setting the flag there cancels before
    // the first chunk. In each case the routine sees calls 0 to N, N + 1 in all.
    const Case cases[] = {
        {"routine answers cancel after the first chunk", 1, -1},
        {"flag set after the first chunk", -1, 1},
        {"flag set before the first chunk", -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Reset for each case. Because every cancelled copy removes dst, COPY_FILE_FAIL_IF_EXISTS
        // never trips on a leftover from the previous case.
        BOOL cancel = FALSE;
        Progress progress;
        progress.cancelAtCall = c.cancelAtCall;
        progress.flagCall = c.flagCall;
        progress.setFlagAtCall = &cancel;
        EXPECT_FALSE(CopyFileExW(W("src").c_str(), W("dst").c_str(), Routine, &progress, &cancel,
                                 COPY_FILE_FAIL_IF_EXISTS));
        EXPECT_EQ(ERROR_REQUEST_ABORTED, GetLastError());
        EXPECT_FALSE(Exists("dst"));
        // The copy stopped where it was told to: no chunk after the cancel.
        EXPECT_EQ((size_t)(c.cancelAtCall >= 0 ? c.cancelAtCall : c.flagCall) + 1, progress.transferred.size());
    }
}

TEST_F(FileCopy, MissingSourceOrFolderFailsWithoutTarget)
{
    EXPECT_FALSE(CopyFileExW(W("missing").c_str(), W("dst").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    // A missing source gives ERROR_FILE_NOT_FOUND and a missing target folder gives
    // ERROR_PATH_NOT_FOUND, and in both cases no target is created.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(Exists("dst"));
    dir.WriteFile("src", "x");
    EXPECT_FALSE(CopyFileExW(W("src").c_str(), W("no/such/dst").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// Another thread sets the cancel flag while the copy waits in its routine.
TEST_F(FileCopy, CancelFlagFromAnotherThread)
{
    dir.WriteFile("src", Pattern(4 * COPY_CHUNK_SIZE));
    struct Shared
    {
        // Manual-reset events, so a Set made before the other side waits is not lost.
        CEvent reached{true, false};
        CEvent cancelled{true, false};
    } shared;
    BOOL cancel = FALSE;
    auto routine = [](ULONGLONG, ULONGLONG transferred, ULONGLONG, ULONGLONG, DWORD, DWORD, HANDLE, HANDLE,
                      void* data) -> DWORD {
        auto* s = static_cast<Shared*>(data);
        // The stream-switch call reports 0 bytes, so the handshake happens after the first chunk.
        // The routine then blocks until the other thread has stored the flag, and the copy finds
        // it set once the routine returns.
        if (transferred > 0)
        {
            s->reached.Set();
            s->cancelled.Wait(30000);
        }
        return PROGRESS_CONTINUE;
    };
    CThread canceller;
    canceller.Start([&] {
        shared.reached.Wait(30000);
        // The release store publishes the flag before the Set unblocks the routine, so the copy's
        // later read sees TRUE.
        __atomic_store_n(&cancel, TRUE, __ATOMIC_RELEASE);
        shared.cancelled.Set();
    });
    EXPECT_FALSE(CopyFileExW(W("src").c_str(), W("dst").c_str(), routine, &shared, &cancel, COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(ERROR_REQUEST_ABORTED, GetLastError());
    // The canceller is joined before the target is checked, so the thread has finished by the time
    // the test ends.
    canceller.Join();
    EXPECT_FALSE(Exists("dst"));
}

}  // namespace
