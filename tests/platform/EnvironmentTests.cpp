/*
 * Checks the readers of environment settings: the program folder from TAVFLOW_HOME or the
 * executable's folder, the port and timeout readers that fall back to defaults on unusable values,
 * plain text settings, the check that names the first unusable setting, and that the documentation
 * table matches the settings list. It also checks the share path helpers that test whether one
 * path lies beneath a folder and resolve symbolic links. Each test sets the variables it reads
 * through ScopedEnv or unsetenv, so rows do not depend on the shell that runs them.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "platform/Environment.h"
#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

namespace {

std::string ExecutableFolder()
{
    // Unlike TestProgramFolder the trailing slash is kept, matching ProgramFolder; when readlink
    // fails the text is empty and the result is empty.
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, n > 0 ? n : 0);
    return text.substr(0, text.rfind('/') + 1);
}

TEST(Environment, ProgramFolderIsTheProgramsFolder)
{
    // With the variable unset the executable's own folder is expected.
    unsetenv("TAVFLOW_HOME");
    std::wstring folder = ProgramFolder();
    EXPECT_EQ(Utf8FromWide(folder), ExecutableFolder());
    EXPECT_EQ(folder.back(), L'/');
}

TEST(Environment, TavflowHomeNamesTheProgramFolder)
{
    {
        ScopedEnv home("TAVFLOW_HOME", "/srv/tavflow");
        // A trailing slash is added when missing and not doubled when present.
        EXPECT_EQ(ProgramFolder(), L"/srv/tavflow/");
    }
    {
        ScopedEnv home("TAVFLOW_HOME", "/srv/tavflow/");
        EXPECT_EQ(ProgramFolder(), L"/srv/tavflow/");
    }
    {
        ScopedEnv home("TAVFLOW_HOME", "");
        // An empty value counts as unset.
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
    // Empty, zero, values above 65535 and anything that is not all digits give the default 3466.
    const Row rows[] = {
        {"", 3466}, {"4000", 4000}, {"65535", 65535}, {"0", 3466}, {"65536", 3466}, {"12ab", 3466}, {"-5", 3466},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.value);
        ScopedEnv port("TAVFLOW_PORT", row.value);
        EXPECT_EQ(RequestPort(), row.port);
    }
    // Unset gives the same default as an unusable value.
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
    // Same rules as the request port with default 445, e.g. "70000" is out of range.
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
    // The value is seconds from 1 to 86400, returned as milliseconds, e.g. "86400" gives 86400000;
    // anything else gives 300000.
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
    // Unset, the drive map and event log are empty and the pipe has a fixed default path.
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
    // A null name gives empty text rather than failing.
    EXPECT_EQ(GetEnvironmentSetting(nullptr), "");
}

TEST(Environment, ShareMapIsReadAtEachCall)
{
    unsetenv("TAVFLOW_SHARES");
    EXPECT_EQ(ShareMapSetting(), "");
    // The change is seen by the next call, so the value is not kept from an earlier read.
    ScopedEnv shares("TAVFLOW_SHARES", "s0=/srv/s0;S1=/srv/s1");
    EXPECT_EQ(ShareMapSetting(), "s0=/srv/s0;S1=/srv/s1");
}

// Every setting that is set must be usable; the first that is not is named with its value and
// what it must be. Readers fall back to their defaults, so this is what stops a start.
TEST(Environment, UnusableSettingsAreNamedWithTheirValue)
{
    TempDir temp("envcheck");
    struct Row
    {
        const char* name;
        std::string value;
        bool usable;
    };
    // Leading space, a plus sign and overflowing digits all fail for ports; a pipe path of 108
    // bytes cannot fit sun_path with its terminator; the drive row shows that spaces, a colon
    // after the letter and a trailing ";" are accepted.
    const Row rows[] = {
        {"TAVFLOW_PORT", "4000", true},
        {"TAVFLOW_PORT", "abc", false},
        {"TAVFLOW_PORT", "0", false},
        {"TAVFLOW_PORT", "70000", false},
        {"TAVFLOW_PORT", " 4000", false},
        {"TAVFLOW_PORT", "+4000", false},
        {"TAVFLOW_PORT", "99999999999999999999", false},
        {"TAVFLOW_SMB_PORT", "1445", true},
        {"TAVFLOW_SMB_PORT", "44x", false},
        {"TAVRENN_ANSWER_TIMEOUT", "86400", true},
        {"TAVRENN_ANSWER_TIMEOUT", "5s", false},
        {"TAVRENN_ANSWER_TIMEOUT", "86401", false},
        {"TAVFLOW_BIND", "127.0.0.1", true},
        {"TAVFLOW_BIND", "localhost", true},
        {"TAVFLOW_BIND", "*", true},
        {"TAVFLOW_BIND", "127.0.0.256", false},
        {"TAVFLOW_BIND", "nowhere.example", false},
        {"TAVFLOW_HOME", temp.Path(), true},
        {"TAVFLOW_HOME", temp.Sub("missing"), true},  // no Configuration.xml: nothing is configured
        {"TAVFLOW_HOME", "relative/home", false},
        {"TAVRENN_DRIVES", "E=/srv/archive; m:=/srv/media;", true},
        {"TAVRENN_DRIVES", "E=/srv/archive;X=relative", false},
        {"TAVRENN_DRIVES", "EE=/srv/archive", false},
        {"TAVRENN_PIPE", "/run/tavrenn/pipe", true},
        {"TAVRENN_PIPE", "/" + std::string(107, 'p'), false},
        {"TAVRENN_PIPE", "pipe", false},
        {"TAVFLOW_EVENT_LOG", "events.log", false},
        {"TAVFLOW_SHARES", "srv0=/mnt/srv0;srv1=/mnt/srv1", true},
        {"TAVFLOW_SHARES", "srv0", false},
        {"TAVFLOW_SHARES", "=/mnt/srv0", false},
        {"TAVFLOW_PARTNER_LOG", "logs.example:514", true},
        {"TAVFLOW_PARTNER_LOG", "logs.example", false},
        {"TAVFLOW_PARTNER_MEMORY", "256", true},
        {"TAVFLOW_PARTNER_MEMORY", "0", false},
        {"TAVFLOW_PARTNER_MEMORY", "1M", false},
        {"TAVFLOW_UNIT_DIR", "units", false},
    };
    // Only the row's own setting is set.
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    // Every known setting is emptied first; an empty value counts as unset, so the check must pass
    // before any row is set.
    for (const EnvironmentSetting& setting : EnvironmentSettings())
        cleared.push_back(std::make_unique<ScopedEnv>(setting.name, ""));
    EXPECT_EQ(UnusableEnvironmentSetting(), "");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        ScopedEnv set(row.name, row.value);
        const std::string problem = UnusableEnvironmentSetting();
        if (row.usable)
        {
            EXPECT_EQ(problem, "");
            continue;
        }
        // rfind at position 0 checks that the message starts with the name, the quoted value and
        // ": not ".
        EXPECT_EQ(problem.rfind(std::string(row.name) + "=\"" + row.value + "\": not ", 0), 0u) << problem;
    }
    // A bad port is not quietly the default port.
    ScopedEnv port("TAVFLOW_PORT", "abc");
    // Although RequestPort would fall back to 3466, the check reports the bad value with its full
    // reason.
    EXPECT_EQ(UnusableEnvironmentSetting(), "TAVFLOW_PORT=\"abc\": not a port number from 1 to 65535");
}

// The documentation lists every row of the one table as it stands there.
TEST(Environment, TheDocumentationListsEverySetting)
{
    std::ifstream in(TAVFLOW_RUNNING_DOC);
    ASSERT_TRUE(in) << TAVFLOW_RUNNING_DOC;
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const EnvironmentSetting& setting : EnvironmentSettings())
    {
        // The row must appear exactly: a null mustBe is written as "any value", inUnit as yes or
        // no, and the line ends with a newline.
        const std::string line = std::string("| `") + setting.name + "` | " + setting.meaning + " | " +
                                 setting.byDefault + " | " + (setting.mustBe ? setting.mustBe : "any value") +
                                 " | " + (setting.inUnit ? "yes" : "no") + " |\n";
        EXPECT_NE(doc.find(line), std::string::npos) << "docs/running.md lacks:\n" << line;
    }
}

TEST(SharePaths, ResolvedPathsAndWhatLiesBeneathAFolder)
{
    struct Case
    {
        const char* folder;
        const char* path;
        bool beneath;
    };
    // "Beneath" is by whole path parts, so "/ab" is not beneath "/a", and a folder counts as
    // beneath itself.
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
    // The root is resolved too, so the comparison holds even when the temporary folder's own path
    // contains links.
    ASSERT_TRUE(ResolvePosixPath(temp.Path(), root));
    // ".." and the symbolic link are both resolved, giving the link's target file.
    ASSERT_TRUE(ResolvePosixPath(temp.Path() + "/in/../link", resolved));
    EXPECT_EQ(resolved, root + "/in/file");
    EXPECT_FALSE(ResolvePosixPath(temp.Path() + "/missing", resolved));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing path and an empty path fail with different error codes.
    EXPECT_FALSE(ResolvePosixPath("", resolved));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
