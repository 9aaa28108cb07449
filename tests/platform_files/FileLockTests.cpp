// The lock that makes a home one process's: exclusive across objects and processes, dropped with
// its holder however the holder ends, never kept alive by a program the holder started.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include "platform/FileLock.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

std::string OwnNote()
{
    return std::to_string(getpid()) + "\n";
}

// A child process that takes the lock with its process id as note and then waits to be killed.
pid_t HoldInChild(const std::wstring& path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0)
    {
        close(ready[0]);
        CFileLock lock;
        const char held = lock.Acquire(path.c_str(), 0, std::to_string(getpid()) + "\n") ? 1 : 0;
        if (write(ready[1], &held, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char held = 0;
    const bool told = child > 0 && read(ready[0], &held, 1) == 1;
    close(ready[0]);
    if (!told || !held)
    {
        if (child > 0)
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return -1;
    }
    return child;
}

}  // namespace

// While one holder has the lock every other is refused with its note; each way the holder can end
// lets the next one take it.
TEST(FileLock, EveryEndOfTheHolderLetsTheNextOneIn)
{
    struct Case
    {
        const char* name;
        bool inChild;  // the holder is another process, killed with SIGKILL
        // Ends the holder of this process (unused for a child): after it the lock must be free.
        std::function<void(std::unique_ptr<CFileLock>&)> end;
    };
    pid_t started = -1;  // a program the holder started, still running when the holder lets go
    const Case cases[] = {
        {"released", false, [](std::unique_ptr<CFileLock>& lock) { lock->Release(); }},
        {"destroyed", false, [](std::unique_ptr<CFileLock>& lock) { lock.reset(); }},
        {"its process killed", true, nullptr},
        {"released while a program it started runs on", false,
         [&started](std::unique_ptr<CFileLock>& lock) {
             char sleepName[] = "sleep";
             char seconds[] = "300";
             char* argv[] = {sleepName, seconds, nullptr};
             ASSERT_EQ(posix_spawnp(&started, "sleep", nullptr, nullptr, argv, environ), 0);
             lock->Release();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir folder("filelock");
        const std::wstring path = WideFromUtf8(folder.Sub("home.lock"));
        std::unique_ptr<CFileLock> holder;
        pid_t child = -1;
        std::string note;
        if (c.inChild)
        {
            child = HoldInChild(path);
            ASSERT_GT(child, 0);
            note = std::to_string(child) + "\n";
        }
        else
        {
            holder = std::make_unique<CFileLock>();
            ASSERT_TRUE(holder->Acquire(path.c_str(), 0, OwnNote()));
            EXPECT_TRUE(holder->IsHeld());
            note = OwnNote();
        }

        CFileLock next;
        std::string holderNote;
        EXPECT_FALSE(next.Acquire(path.c_str(), 0, "next\n", &holderNote));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        EXPECT_EQ(holderNote, note);
        EXPECT_FALSE(next.IsHeld());

        if (c.inChild)
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        else
            c.end(holder);
        EXPECT_TRUE(next.Acquire(path.c_str(), 0, "next\n", &holderNote)) << GetLastError();
        EXPECT_EQ(folder.ReadFile("home.lock"), "next\n");
        if (started > 0)
        {
            kill(started, SIGKILL);
            waitpid(started, nullptr, 0);
            started = -1;
        }
        next.Release();
        EXPECT_EQ(folder.ReadFile("home.lock"), "") << "a released lock names no holder";
    }
}

// A caller that may wait takes the lock once its holder lets go.
TEST(FileLock, AWaitingCallerTakesItWhenTheHolderLetsGo)
{
    TempDir folder("filelock");
    const std::wstring path = WideFromUtf8(folder.Sub("volume.lock"));
    CFileLock first;
    ASSERT_TRUE(first.Acquire(path.c_str(), 0));
    std::thread releasing([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.Release();
    });
    CFileLock second;
    EXPECT_TRUE(second.Acquire(path.c_str(), 120000)) << GetLastError();
    releasing.join();
    EXPECT_TRUE(second.IsHeld());
}

// Only a regular file is a lock: a link at the name (which could lead the lock's note over another
// file) and a folder are refused, and what they point at stays as it was.
TEST(FileLock, ALinkOrAFolderAtTheNameIsRefused)
{
    TempDir folder("filelock");
    const std::string target = folder.WriteFile("precious.txt", "keep me\n");
    std::filesystem::create_symlink(target, folder.Sub("link.lock"));
    std::filesystem::create_directory(folder.Sub("folder.lock"));
    for (const char* name : {"link.lock", "folder.lock"})
    {
        SCOPED_TRACE(name);
        CFileLock lock;
        EXPECT_FALSE(lock.Acquire(WideFromUtf8(folder.Sub(name)).c_str(), 0, "note\n"));
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        EXPECT_FALSE(lock.IsHeld());
    }
    EXPECT_EQ(folder.ReadFile("precious.txt"), "keep me\n");
}
