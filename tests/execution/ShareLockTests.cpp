// Deletion sharing among the process's own opens: an open for deletion and the openers that do
// not share deletion keep each other out, whichever comes first; other opens are not touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

namespace
{

struct Holder
{
    const char* name;
    DWORD access;
    DWORD share;
    bool blocksDelete;  // an open for deletion fails while it is held
};

void PrintTo(const Holder& h, std::ostream* os)
{
    *os << h.name;
}

class ShareLock : public ::testing::TestWithParam<Holder>
{
protected:
    ShareLock() : path(WideFromUtf8(temp.WriteFile("a.mxf", "12345"))) {}
    HANDLE OpenForDelete() { return CreateFileW(path.c_str(), DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, 0); }

    TempDir temp;
    std::wstring path;
};

TEST_P(ShareLock, OpenForDeleteAgainstAnotherOpener)
{
    const Holder& h = GetParam();
    // The holder first.
    HANDLE held = CreateFileW(path.c_str(), h.access, h.share, OPEN_EXISTING, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE deleting = OpenForDelete();
    if (h.blocksDelete)
    {
        EXPECT_EQ(deleting, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    else
    {
        EXPECT_NE(deleting, INVALID_HANDLE_VALUE);
    }
    if (deleting != INVALID_HANDLE_VALUE)
    {
        EXPECT_TRUE(CloseHandle(deleting));
    }
    EXPECT_TRUE(CloseHandle(held));

    // The open for deletion first: the same opener is kept out, or not.
    deleting = OpenForDelete();
    ASSERT_NE(deleting, INVALID_HANDLE_VALUE);
    held = CreateFileW(path.c_str(), h.access, h.share, OPEN_EXISTING, 0);
    if (h.blocksDelete)
    {
        EXPECT_EQ(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    else
    {
        EXPECT_NE(held, INVALID_HANDLE_VALUE);
    }
    if (held != INVALID_HANDLE_VALUE)
    {
        EXPECT_TRUE(CloseHandle(held));
    }
    EXPECT_TRUE(CloseHandle(deleting));

    // Nobody holds it any more.
    deleting = OpenForDelete();
    ASSERT_NE(deleting, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(deleting));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShareLock,
    ::testing::Values(Holder{"Reader", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                      Holder{"Writer", GENERIC_WRITE, FILE_SHARE_READ, true},
                      Holder{"ReaderSharingDelete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, false},
                      Holder{"AttributesOnly", 0, FILE_SHARE_READ, false},
                      Holder{"DeleterSharingRead", DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, false}));

TEST(ShareLockTruncation, RefusedOpenLeavesTheFileWhole)
{
    TempDir temp;
    std::wstring path = WideFromUtf8(temp.WriteFile("a.mxf", "12345"));
    HANDLE deleting = CreateFileW(path.c_str(), DELETE, FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    ASSERT_NE(deleting, INVALID_HANDLE_VALUE);
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING})
    {
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, disposition, 0);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(temp.ReadFile("a.mxf"), "12345") << disposition;
    }
    ASSERT_TRUE(CloseHandle(deleting));
    // Unheld, the truncation happens as before.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_EQ(temp.ReadFile("a.mxf"), "");
}

}  // namespace
