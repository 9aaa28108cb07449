#include <gtest/gtest.h>
#include <unistd.h>
#include "platform/Environment.h"
#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

namespace {

std::string ExecutableFolder()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, n > 0 ? n : 0);
    return text.substr(0, text.rfind('/') + 1);
}

TEST(Environment, ProgramFolderIsTheProgramsFolder)
{
    unsetenv("TAVFLOW_HOME");
    std::wstring folder = ProgramFolder();
    EXPECT_EQ(Utf8FromWide(folder), ExecutableFolder());
    EXPECT_EQ(folder.back(), L'/');
}

TEST(Environment, TavflowHomeNamesTheProgramFolder)
{
    {
        ScopedEnv home("TAVFLOW_HOME", "/srv/tavflow");
        EXPECT_EQ(ProgramFolder(), L"/srv/tavflow/");
    }
    {
        ScopedEnv home("TAVFLOW_HOME", "/srv/tavflow/");
        EXPECT_EQ(ProgramFolder(), L"/srv/tavflow/");
    }
    {
        ScopedEnv home("TAVFLOW_HOME", "");
        EXPECT_EQ(Utf8FromWide(ProgramFolder()), ExecutableFolder());
    }
}

TEST(Environment, RequestPort)
{
    struct Row
    {
        const char* value;
        unsigned short port;
    };
    const Row rows[] = {
        {"", 3466}, {"4000", 4000}, {"65535", 65535}, {"0", 3466}, {"65536", 3466}, {"12ab", 3466}, {"-5", 3466},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.value);
        ScopedEnv port("TAVFLOW_PORT", row.value);
        EXPECT_EQ(RequestPort(), row.port);
    }
    unsetenv("TAVFLOW_PORT");
    EXPECT_EQ(RequestPort(), 3466);
}

TEST(Environment, SmbPort)
{
    struct Row
    {
        const char* value;
        unsigned short port;
    };
    const Row rows[] = {
        {"", 445}, {"1445", 1445}, {"0", 445}, {"70000", 445}, {"44x", 445},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.value);
        ScopedEnv port("TAVFLOW_SMB_PORT", row.value);
        EXPECT_EQ(SmbPort(), row.port);
    }
    unsetenv("TAVFLOW_SMB_PORT");
    EXPECT_EQ(SmbPort(), 445);
}

TEST(Environment, ArchiveAnswerTimeout)
{
    struct Row
    {
        const char* value;
        DWORD ms;
    };
    const Row rows[] = {
        {"", 300000}, {"1", 1000}, {"86400", 86400000}, {"0", 300000}, {"86401", 300000}, {"5s", 300000},
        {"-2", 300000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.value);
        ScopedEnv limit("TAVRENN_ANSWER_TIMEOUT", row.value);
        EXPECT_EQ(ArchiveAnswerTimeoutMs(), row.ms);
    }
    unsetenv("TAVRENN_ANSWER_TIMEOUT");
    EXPECT_EQ(ArchiveAnswerTimeoutMs(), 300000u);
}

TEST(Environment, Settings)
{
    unsetenv("TAVRENN_DRIVES");
    unsetenv("TAVRENN_PIPE");
    unsetenv("TAVFLOW_EVENT_LOG");
    EXPECT_EQ(DriveMapSetting(), "");
    EXPECT_EQ(ArchivePipePath(), "/run/tavrenn/TavrennAPIPipe");
    EXPECT_EQ(EventLogFileSetting(), "");
    ScopedEnv drives("TAVRENN_DRIVES", "E=/srv/archive;M=/srv/media");
    ScopedEnv pipe("TAVRENN_PIPE", "/tmp/pipe");
    ScopedEnv log("TAVFLOW_EVENT_LOG", "/tmp/events.log");
    EXPECT_EQ(DriveMapSetting(), "E=/srv/archive;M=/srv/media");
    EXPECT_EQ(ArchivePipePath(), "/tmp/pipe");
    EXPECT_EQ(EventLogFileSetting(), "/tmp/events.log");
    EXPECT_EQ(GetEnvironmentSetting("TAVRENN_PIPE"), "/tmp/pipe");
    EXPECT_EQ(GetEnvironmentSetting("TAVFLOW_NO_SUCH_SETTING"), "");
    EXPECT_EQ(GetEnvironmentSetting(nullptr), "");
}

TEST(Environment, ShareMapIsReadAtEachCall)
{
    unsetenv("TAVFLOW_SHARES");
    EXPECT_EQ(ShareMapSetting(), "");
    ScopedEnv shares("TAVFLOW_SHARES", "s0=/srv/s0;S1=/srv/s1");
    EXPECT_EQ(ShareMapSetting(), "s0=/srv/s0;S1=/srv/s1");
}

TEST(SharePaths, ResolvedPathsAndWhatLiesBeneathAFolder)
{
    struct Case
    {
        const char* folder;
        const char* path;
        bool beneath;
    };
    const Case cases[] = {
        {"/a", "/a", true},       {"/a", "/a/b", true},  {"/a/", "/a/b", true}, {"/a", "/ab", false},
        {"/a/b", "/a", false},    {"/", "/x", true},     {"/a", "/b/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PosixPathIsBeneath(c.folder, c.path), c.beneath) << c.folder << " " << c.path;

    TempDir temp("resolve");
    temp.WriteFile("in/file", "x");
    ASSERT_EQ(symlink((temp.Path() + "/in/file").c_str(), (temp.Path() + "/link").c_str()), 0);
    std::string root, resolved;
    ASSERT_TRUE(ResolvePosixPath(temp.Path(), root));
    ASSERT_TRUE(ResolvePosixPath(temp.Path() + "/in/../link", resolved));
    EXPECT_EQ(resolved, root + "/in/file");
    EXPECT_FALSE(ResolvePosixPath(temp.Path() + "/missing", resolved));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ResolvePosixPath("", resolved));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
