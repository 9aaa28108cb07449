/*
 * Tests the mapping between Windows-style paths and POSIX folders through a drive map read from
 * the TAVRENN_DRIVES environment variable. ParseDriveMap is checked on its own. The fixture then
 * sets the variable so that E, N and Q point into a temporary folder, with Q at a subfolder that
 * is never made. PosixPathFromWindows, LocateOnDrive, WindowsPathFromPosix, GetLogicalDriveRoots
 * and GetDriveTypeW are checked against that map, including the error each leaves in GetLastError
 * when it fails. The last two tests check the long-prefix, separator and split helpers without any
 * map.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "platform/Paths.h"
#include "platform/WinError.h"
#include "tests/support/TempDir.h"

namespace {

// The input mixes good entries with bad ones, and all the bad ones are dropped: "X=relative" has a
// directory that is not absolute, "Y" has no '=', "ZZ" is two letters, and the second E repeats a
// letter. Lowercase m is upper-cased, spaces are trimmed, a trailing slash is removed except from
// "/" itself, and "F:" is read as letter F. The result comes out sorted by letter, not in input
// order.
TEST(DriveMap, ParsesEntriesSkipsBadOnesAndSortsByLetter)
{
    std::vector<DriveMapping> m =
        ParseDriveMap(" m=/srv/media/ ; E=/srv/archive;X=relative;Y;ZZ=/a;E=/other;F:=/f;G=/");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].letter, L'E');
    EXPECT_EQ(m[0].directory, "/srv/archive");  // the first E wins
    EXPECT_EQ(m[1].letter, L'F');
    EXPECT_EQ(m[1].directory, "/f");
    EXPECT_EQ(m[2].letter, L'G');
    EXPECT_EQ(m[2].directory, "/");
    EXPECT_EQ(m[3].letter, L'M');
    EXPECT_EQ(m[3].directory, "/srv/media");
    // An empty string yields no mappings rather than an error.
    EXPECT_TRUE(ParseDriveMap("").empty());
}

class PathsTest : public ::testing::Test
{
protected:
    // m_dir is declared before m_env, so it is built first and its path can go into the variable's
    // value. Q points at a subfolder "gone" that these tests never create. Members are destroyed
    // in reverse order, so m_env goes before m_dir.
    PathsTest() : m_env("TAVRENN_DRIVES", "E=" + m_dir.Path() + ";N=" + m_dir.Path() + "/nested;Q=" + m_dir.Sub("gone")) {}
    TempDir m_dir;
    ScopedEnv m_env;
};

TEST_F(PathsTest, ConvertsWindowsFormsToPosix)
{
    // Each expected result is built on the folder E maps to, so the cases hold wherever TempDir
    // puts it.
    const std::string e = m_dir.Path();
    // Without the "\\?\" prefix, "." and ".." parts are resolved, with ".." stopping at the drive
    // root. Doubled separators collapse and a trailing separator is kept. With the prefix,
    // separators are still rewritten and collapsed. A path starting with "/" is taken as POSIX and
    // passes through unchanged, backslashes included. A relative path only has its backslashes
    // turned into slashes, and a bare "E:" gives the mapped folder itself.
    struct Case
    {
        const wchar_t* path;
        std::string posix;
    } cases[] = {
        {L"\\\\?\\E:\\", e},
        {L"\\\\?\\E:\\a\\b.mxf", e + "/a/b.mxf"},
        {L"\\\\?\\e:\\a\\\\b", e + "/a/b"},
        {L"E:\\a\\..\\b", e + "/b"},
        {L"E:\\..\\..\\x", e + "/x"},  // never above the root
        {L"E:\\.\\a\\.\\b", e + "/a/b"},
        {L"e:/a//b/", e + "/a/b/"},
        {L"E:", e},
        {L"/usr/lib/x", "/usr/lib/x"},
        {L"/a\\b", "/a\\b"},  // a POSIX path passes unchanged
        {L"rel\\x\\y", "rel/x/y"},
    };
    for (const Case& c : cases)
    {
        std::string posix;
        // The streamed length identifies which case failed.
        EXPECT_TRUE(PosixPathFromWindows(c.path, posix)) << std::wstring(c.path).size();
        EXPECT_EQ(posix, c.posix);
    }
}

TEST_F(PathsTest, RefusesWhatItCannotMap)
{
    // A prefixed path must already be normal, so a "." or ".." part is refused instead of
    // resolved. Empty input, an embedded NUL and a ':' after the drive part give
    // ERROR_INVALID_NAME; the explicit length 6 keeps the NUL inside the string. An unmapped
    // letter, or a rooted path with no drive, gives ERROR_PATH_NOT_FOUND, and both UNC forms give
    // ERROR_BAD_NETPATH.
    struct Case
    {
        std::wstring path;
        DWORD error;
    } cases[] = {
        {L"\\\\?\\E:\\a\\..\\b", ERROR_INVALID_NAME},
        {L"\\\\?\\E:\\.\\b", ERROR_INVALID_NAME},
        {L"\\\\?\\E:\\a\\..", ERROR_INVALID_NAME},
        {L"", ERROR_INVALID_NAME},
        {std::wstring(L"E:\\a\0b", 6), ERROR_INVALID_NAME},
        {L"E:\\a:stream", ERROR_INVALID_NAME},
        {L"K:\\x", ERROR_PATH_NOT_FOUND},
        {L"\\rooted", ERROR_PATH_NOT_FOUND},
        {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
        {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
    };
    for (const Case& c : cases)
    {
        // Starting from a non-empty value proves that a failed conversion clears the output
        // instead of leaving it as it was.
        std::string posix = "untouched";
        // Zeroing the last error first means the check below sees only what this call set.
        SetLastError(0);
        EXPECT_FALSE(PosixPathFromWindows(c.path, posix));
        EXPECT_EQ(GetLastError(), c.error) << c.path.size();
        EXPECT_TRUE(posix.empty());
    }
}

TEST_F(PathsTest, LocatesPathsOnTheirDrive)
{
    DriveLocation loc;
    // The long-path prefix is dropped. inner keeps Windows separators and starts with a backslash,
    // while root is the mapped POSIX folder.
    ASSERT_TRUE(LocateOnDrive(L"\\\\?\\E:\\Media\\a.mxf", loc));
    EXPECT_EQ(loc.letter, L'E');
    EXPECT_EQ(loc.root, m_dir.Path());
    EXPECT_EQ(loc.inner, L"\\Media\\a.mxf");

    // A bare drive, in either case, locates to its root, so inner is a single backslash.
    ASSERT_TRUE(LocateOnDrive(L"e:", loc));
    EXPECT_EQ(loc.inner, L"\\");

    // A POSIX path takes the longest mapped folder that holds it.
    std::wstring nested(m_dir.Path().begin(), m_dir.Path().end());
    // Both E's and N's folders hold this path; N wins because its folder is the longer match.
    ASSERT_TRUE(LocateOnDrive(nested + L"/nested/x/y", loc));
    EXPECT_EQ(loc.letter, L'N');
    EXPECT_EQ(loc.inner, L"\\x\\y");
    // "/nestedness" only shares text with N's folder "/nested", so matching goes by whole path
    // parts and E is chosen.
    ASSERT_TRUE(LocateOnDrive(nested + L"/nestedness", loc));
    EXPECT_EQ(loc.letter, L'E');
    EXPECT_EQ(loc.inner, L"\\nestedness");

    // A POSIX path under no mapped folder and an unmapped letter both fail with
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(LocateOnDrive(L"/somewhere/else", loc));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(LocateOnDrive(L"K:\\x", loc));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // The reverse mapping turns a folder under E back into a drive path. A path under no mapped
    // folder comes back as it was, slashes included.
    EXPECT_EQ(WindowsPathFromPosix(m_dir.Path() + "/a/b"), L"E:\\a\\b");
    EXPECT_EQ(WindowsPathFromPosix("/elsewhere/a"), L"/elsewhere/a");
}

TEST_F(PathsTest, ListsDrivesAndTheirTypes)
{
    // N's folder is made here so that it exists; Q's never does.
    mkdir(m_dir.Sub("nested").c_str(), 0755);
    // The roots follow the map in letter order and include Q even though its folder is missing.
    // Only GetDriveTypeW looks at the file system.
    std::vector<std::wstring> roots = GetLogicalDriveRoots();
    ASSERT_EQ(roots, (std::vector<std::wstring>{L"E:\\", L"N:\\", L"Q:\\"}));
    // An existing mapped folder is DRIVE_FIXED whether written "E:\", "e:" or with the long-path
    // prefix.
    EXPECT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"e:"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"\\\\?\\N:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"Q:\\"), DRIVE_NO_ROOT_DIR);  // mapped to a folder that is not there
    EXPECT_EQ(GetDriveTypeW(L"K:\\"), DRIVE_NO_ROOT_DIR);
    // Only a drive root is accepted; a path below the root gives DRIVE_NO_ROOT_DIR even on a
    // mapped drive.
    EXPECT_EQ(GetDriveTypeW(L"E:\\sub"), DRIVE_NO_ROOT_DIR);
}

TEST(PathHelpers, PrefixSeparatorAndSplit)
{
    // HasLongPathPrefix matches "\\?\" and not a plain UNC start, and LongPathRoot upper-cases the
    // letter. WithTrailingSeparator adds a backslash only when none ends the path, and a trailing
    // '/' counts as one. SplitPath cuts at the last separator and drops it; with no separator the
    // folder is empty and the whole text is the name.
    EXPECT_TRUE(HasLongPathPrefix(L"\\\\?\\E:\\"));
    EXPECT_FALSE(HasLongPathPrefix(L"\\\\server\\x"));
    EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\E:\\a"), L"E:\\a");
    EXPECT_EQ(StripLongPathPrefix(L"E:\\a"), L"E:\\a");
    EXPECT_EQ(LongPathRoot(L'e'), L"\\\\?\\E:\\");
    EXPECT_EQ(WithTrailingSeparator(L"E:\\a"), L"E:\\a\\");
    EXPECT_EQ(WithTrailingSeparator(L"E:\\a\\"), L"E:\\a\\");
    EXPECT_EQ(WithTrailingSeparator(L"/x/"), L"/x/");
    std::wstring folder, name;
    SplitPath(L"E:\\a\\b.mxf", folder, name);
    EXPECT_EQ(folder, L"E:\\a");
    EXPECT_EQ(name, L"b.mxf");
    SplitPath(L"plain", folder, name);
    EXPECT_EQ(folder, L"");
    EXPECT_EQ(name, L"plain");
}

}  // namespace

TEST(PathHelpers, SplitDriveRootTable)
{
    struct Case
    {
        const wchar_t* path;
        bool drive;
        const wchar_t* root;
        const wchar_t* relative;
    };
    // root always ends in a backslash, even for "E:" and for "e:/", and it keeps the letter's case
    // and any long prefix; relative keeps the input's own separators. A drive-relative "E:x",
    // POSIX, UNC, relative and empty paths all return false, and their outputs are not checked.
    const Case cases[] = {
        {L"E:\\Media\\a.mxf", true, L"E:\\", L"Media\\a.mxf"},
        {L"e:/Media/a.mxf", true, L"e:\\", L"Media/a.mxf"},
        {L"\\\\?\\E:\\Media\\a.mxf", true, L"\\\\?\\E:\\", L"Media\\a.mxf"},
        {L"E:\\", true, L"E:\\", L""},
        {L"E:", true, L"E:\\", L""},
        {L"E:x", false, L"", L""},
        {L"/srv/a.mxf", false, L"", L""},
        {L"\\\\server\\share\\a", false, L"", L""},
        {L"Media\\a.mxf", false, L"", L""},
        {L"", false, L"", L""},
    };
    for (const Case& c : cases)
    {
        std::wstring root, relative;
        bool drive = SplitDriveRoot(c.path, root, relative);
        // The pointer difference gives the failing row's index.
        EXPECT_EQ(drive, c.drive) << "case " << (&c - cases);
        if (!drive)
            continue;
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(relative, c.relative);
    }
}
