// The archive-volume driver seam: what the platform asks of the registered driver, and how a
// volume behaves without one.
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "platform/ArchiveVolume.h"
#include "platform/DeviceControl.h"
#include "platform/Files.h"
#include "tests/support/TempDir.h"

namespace {

// A driver that claims one folder and records what it is asked. The entries are plain functions,
// so the recorder is a single object the fixture points them at.
struct Recorder
{
    std::mutex lock;
    std::string volume;  // the folder it claims
    std::vector<std::string> calls;  // "<entry> <root> <inner> <code>"
    uint32_t controlError = 0;
    uint64_t declaredFree = 0;
};
Recorder* g_recorder = nullptr;

void Note(const std::string& call)
{
    std::lock_guard<std::mutex> hold(g_recorder->lock);
    g_recorder->calls.push_back(call);
}

int FakeIsVolume(const char* root)
{
    return g_recorder->volume == root;
}

uint32_t FakeAttributes(const char* root, const char* inner)
{
    Note(std::string("attributes ") + root + " " + inner);
    return std::strcmp(inner, "\\held.bin") == 0 ? FILE_ATTRIBUTE_OFFLINE : 0;
}

int FakeFreeSpace(const char* root, uint64_t* freeBytes)
{
    Note(std::string("free ") + root);
    if (!g_recorder->declaredFree)
        return 0;
    *freeBytes = g_recorder->declaredFree;
    return 1;
}

uint32_t FakeControl(const char* root, const char* inner, uint32_t code, const void*, uint32_t, void* out,
                     uint32_t outLength, uint32_t* returned)
{
    Note(std::string("control ") + root + " " + inner + " " + std::to_string(code));
    if (g_recorder->controlError)
        return g_recorder->controlError;
    uint32_t n = outLength < 4 ? outLength : 4;
    std::memset(out, 0xAB, n);
    *returned = n;
    return 0;
}

const ArchiveVolumeDriver g_fake = {FakeIsVolume, FakeAttributes, FakeFreeSpace, FakeControl};

// Drive V: is the temp folder; the fake driver is registered for the test's life and whatever was
// registered before comes back afterwards.
class ArchiveVolumeTest : public ::testing::Test
{
protected:
    ArchiveVolumeTest() : m_env("TAVRENN_DRIVES", "V=" + m_dir.Path())
    {
        m_recorder.volume = m_dir.Path();
        g_recorder = &m_recorder;
        m_dir.WriteFile("sub/plain.bin", "plain");
        m_dir.WriteFile("held.bin", "held");
    }
    ~ArchiveVolumeTest() override
    {
        RegisterArchiveVolumeDriver(m_previous);
        g_recorder = nullptr;
    }

    void UseFake() { RegisterArchiveVolumeDriver(&g_fake); }
    void UseNone() { RegisterArchiveVolumeDriver(nullptr); }

    // The control call on a file of V:, as the transactions send it.
    BOOL Control(const wchar_t* inner, DWORD code, unsigned char* out, DWORD outLength, DWORD& returned)
    {
        std::wstring path = std::wstring(L"\\\\?\\V:\\") + inner;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        BOOL ok = DeviceIoControl(file, code, nullptr, 0, out, outLength, &returned);
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return ok;
    }

    std::vector<std::string> Calls(const char* entry)
    {
        std::vector<std::string> found;
        for (const std::string& call : m_recorder.calls)
            if (call.rfind(entry, 0) == 0)
                found.push_back(call);
        return found;
    }

    TempDir m_dir{"archivevolume"};
    ScopedEnv m_env;
    Recorder m_recorder;
    const ArchiveVolumeDriver* m_previous = GetArchiveVolumeDriver();
};

// Test programs link the simulation, which registers itself as the driver when it loads.
TEST_F(ArchiveVolumeTest, LinkedSimulationIsTheDriver)
{
    ASSERT_NE(m_previous, nullptr);
    EXPECT_NE(m_previous, &g_fake);
    // It does not claim a folder without its state.
    EXPECT_EQ(ArchiveVolumeDriverFor(m_dir.Path()), nullptr);
}

TEST_F(ArchiveVolumeTest, ControlCodesReachTheDriverWithTheInnerPath)
{
    UseFake();
    unsigned char out[8] = {};
    DWORD returned = 99;
    ASSERT_TRUE(Control(L"sub\\plain.bin", 0x9202C, out, sizeof out, returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(Calls("control"), std::vector<std::string>{"control " + m_dir.Path() + " \\sub\\plain.bin " +
                                                         std::to_string(0x9202C)});

    m_recorder.controlError = ERROR_INSUFFICIENT_BUFFER;
    EXPECT_FALSE(Control(L"sub", 0x92000, out, sizeof out, returned));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 0u);
}

TEST_F(ArchiveVolumeTest, AttributesAndFreeSpaceComeFromTheDriver)
{
    UseFake();
    EXPECT_TRUE(GetFileAttributesW(L"\\\\?\\V:\\held.bin") & FILE_ATTRIBUTE_OFFLINE);
    EXPECT_FALSE(GetFileAttributesW(L"\\\\?\\V:\\sub\\plain.bin") & FILE_ATTRIBUTE_OFFLINE);

    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(L"\\\\?\\V:\\held.*", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_OFFLINE);
    FindClose(find);

    ULONGLONG diskFree = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"\\\\?\\V:\\", &diskFree, &total, &totalFree));
    m_recorder.declaredFree = 4096;
    ULONGLONG declared = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"\\\\?\\V:\\", &declared, &total, &totalFree));
    EXPECT_EQ(declared, 4096u);
    EXPECT_EQ(totalFree, 4096u);
}

// Without a driver, or on a folder the driver does not claim, a volume is one of another file
// system: no control codes, no offline bits, and the driver is never asked about its files.
TEST_F(ArchiveVolumeTest, UnclaimedVolumeIsAPlainOne)
{
    for (bool registered : {false, true})
    {
        SCOPED_TRACE(registered ? "driver claims another folder" : "no driver");
        if (registered)
        {
            UseFake();
            m_recorder.volume = m_dir.Path() + "/elsewhere";
        }
        else
            UseNone();
        m_recorder.declaredFree = 4096;
        unsigned char out[8] = {};
        DWORD returned = 99;
        EXPECT_FALSE(Control(L"held.bin", 0x9202C, out, sizeof out, returned));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
        EXPECT_EQ(returned, 0u);
        EXPECT_FALSE(GetFileAttributesW(L"\\\\?\\V:\\held.bin") & FILE_ATTRIBUTE_OFFLINE);
        ULONGLONG available = 0;
        ASSERT_TRUE(GetDiskFreeSpaceExW(L"\\\\?\\V:\\", &available, nullptr, nullptr));
        EXPECT_NE(available, 4096u);
        EXPECT_TRUE(m_recorder.calls.empty());
    }
}

}  // namespace
