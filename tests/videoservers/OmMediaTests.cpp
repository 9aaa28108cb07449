// The media layer's production back end: movie descriptions on folders mapped by TAVFLOW_SHARES.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "platform/WinError.h"
#include "plugins/videoservers/ommedia/OmMedia.h"
#include "tests/support/TempDir.h"

namespace {

// The last error expected when a file is reached and read but its content is refused as a movie
// description: wrong first line, unknown line, no media, not listing itself, a media path leaving
// its folder, or too many lines or bytes.
constexpr DWORD kNotAMovie = 13;

// A temporary folder with two subfolders, "share" mapped to server name Srv0 and "elsewhere"
// mapped to "other" through TAVFLOW_SHARES, held by the ScopedEnv member.
struct Share
{
    // temp is declared before map, so it is built first and temp.Sub is usable in map's
    // initializer; swapping the two fields would read an unbuilt TempDir.
    Share() : map("TAVFLOW_SHARES", "Srv0=" + temp.Sub("share") + ";other=" + temp.Sub("elsewhere"))
    {
        // Both mapped folders exist even when a row writes no description, so rows such as
        // "missing file" reach the file lookup instead of failing on the mapping.
        temp.WriteFile("share/.keep", "");
        temp.WriteFile("elsewhere/.keep", "");
    }
    // Paths are relative to the Srv0 folder, so "fs0/clips/a.mov" is the file reached as
    // \\Srv0\fs0\clips\a.mov.
    std::string Write(const std::string& relative, const std::string& content) const
    {
        return temp.WriteFile("share/" + relative, content);
    }
    TempDir temp{"ommedia"};
    ScopedEnv map;
};

// Opens the path; on success the media paths, else the last error.
struct Opened
{
    bool ok = false;
    DWORD error = 0;
    std::vector<std::string> paths;
};

// Calls setFile and, on success, reads the movie info, collects the path of each media id from 0
// to numMediaFiles - 1, and checks that the id one past the end is null; on failure it returns at
// once with empty paths.
Opened Open(OmMediaQueryEx& query, const std::string& path, bool writable = false)
{
    Opened result;
    // Cleared first so a failed open reports the error setFile set, not one left by an earlier
    // call; a successful open then keeps error at 0.
    SetLastError(0);
    result.ok = query.setFile(path.c_str(), writable);
    if (!result.ok)
    {
        result.error = GetLastError();
        return result;
    }
    OmMediaInfo info;
    // Filled with 0xFF so the zero checks below prove getMovieInfo wrote firstFrame and
    // clipProperties.
    std::memset(&info, 0xFF, sizeof(info));
    EXPECT_TRUE(query.getMovieInfo(&info));
    EXPECT_EQ(info.firstFrame, 0u);
    EXPECT_EQ(info.clipProperties, 0u);
    for (uint32_t i = 0; i < info.numMediaFiles; ++i)
    {
        OmMediaId id = query.getMediaId(i);
        EXPECT_NE(id, nullptr);
        // 260 bytes holds the longest accepted path: 259 characters plus the terminator.
        char buffer[260];
        std::memset(buffer, 0, sizeof(buffer));
        EXPECT_TRUE(query.getPath(id, buffer, sizeof(buffer))) << i;
        result.paths.push_back(buffer);
    }
    EXPECT_EQ(query.getMediaId(info.numMediaFiles), nullptr);
    return result;
}

// One row of the table: error 0 means the open must succeed with exactly these paths; a failing
// row expects no paths because Open returns before collecting any.
struct Case
{
    const char* name;
    std::string description;  // written to share/fs0/clips/a.mov unless empty
    std::string path;         // given to setFile
    bool writable;
    DWORD error;              // 0: opens
    std::vector<std::string> paths;
};

TEST(OmMediaProduction, OpensDescriptionsOrRefusesWithTheirCodes)
{
    // Media paths come back with backslashes, with the server name as given, and resolved against
    // the description's own folder; the description must list its own name at that folder's top.
    const std::string header = "TAVFLOW-MOVIE 1\n";
    std::string tooMany = header;
    // i runs from 0 to 10000 inclusive: 10001 media lines, one more than the limit.
    for (int i = 0; i <= 10000; ++i)
        tooMany += "media m" + std::to_string(i) + ".mxf\n";
    // A comment of 1 MiB of 'x' plus the header and a valid media line puts the file just over 1
    // MiB, so only its size refuses it.
    std::string tooLarge = header + "# " + std::string(1024 * 1024, 'x') + "\nmedia a.mxf\n";
    const std::vector<Case> cases = {
        {"self-listing with media", header + "media a.mov\nmedia media.dir/a.v0.mxf\nmedia media.dir\\a.a0.wav\n",
         "\\\\Srv0\\fs0\\clips\\a.mov", false, 0,
         {"\\\\Srv0\\fs0\\clips\\a.mov", "\\\\Srv0\\fs0\\clips\\media.dir\\a.v0.mxf",
          "\\\\Srv0\\fs0\\clips\\media.dir\\a.a0.wav"}},
        {"server name as given, slashes in the path", header + "media a.mov\n", "\\\\srv0\\fs0/clips/a.mov", false, 0,
         {"\\\\srv0\\fs0\\clips\\a.mov"}},
        {"CR LF, comments and blank lines", "TAVFLOW-MOVIE 1\r\n# a comment\r\n\r\nmedia x.mxf\r\nmedia a.mov\r\n",
         "\\\\Srv0\\fs0\\clips\\a.mov", false, 0, {"\\\\Srv0\\fs0\\clips\\x.mxf", "\\\\Srv0\\fs0\\clips\\a.mov"}},
        {"not listing itself", header + "media media.dir/a.v0.mxf\nmedia b.mov\n", "\\\\Srv0\\fs0\\clips\\a.mov", false,
         kNotAMovie, {}},
        {"listing itself only in a folder", header + "media sub/a.mov\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie,
         {}},
        {"not UNC", header + "media a.mov\n", "Srv0\\fs0\\clips\\a.mov", false, ERROR_INVALID_NAME, {}},
        {"dot-dot after the server", header + "media a.mov\n", "\\\\Srv0\\fs0\\..\\fs0\\clips\\a.mov", false,
         ERROR_INVALID_NAME, {}},
        {"empty component", header + "media a.mov\n", "\\\\Srv0\\fs0\\\\clips\\a.mov", false, ERROR_INVALID_NAME, {}},
        {"server only", "", "\\\\Srv0", false, ERROR_INVALID_NAME, {}},
        {"unmapped server", header + "media a.mov\n", "\\\\nowhere\\fs0\\clips\\a.mov", false, ERROR_BAD_NETPATH, {}},
        {"missing file", "", "\\\\Srv0\\fs0\\clips\\b.mov", false, ERROR_FILE_NOT_FOUND, {}},
        {"missing folder", "", "\\\\Srv0\\nope\\b.mov", false, ERROR_FILE_NOT_FOUND, {}},
        {"a folder", header + "media a.mov\n", "\\\\Srv0\\fs0\\clips", false, ERROR_FILE_NOT_FOUND, {}},
        {"writable", header + "media a.mov\n", "\\\\Srv0\\fs0\\clips\\a.mov", true, ERROR_ACCESS_DENIED, {}},
        {"wrong first line", "TAVFLOW-MOVIE 2\nmedia a.mov\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"unknown line", header + "media a.mov\nclip a\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"no media", header + "# nothing\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"media path leaving its folder", header + "media ../b.mxf\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie,
         {}},
        {"rooted media path", header + "media /etc/passwd\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"invalid UTF-8", header + "media a\xff.mxf\n", "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"more than 10000 media", tooMany, "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
        {"larger than 1 MiB", tooLarge, "\\\\Srv0\\fs0\\clips\\a.mov", false, kNotAMovie, {}},
    };
    // A fresh Share and query for each row, so no file or open movie carries over from an earlier
    // row.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Share share;
        // Rows with an empty description write no file, which the "missing" and "server only" rows
        // need.
        if (!c.description.empty())
            share.Write("fs0/clips/a.mov", c.description);
        OmMediaQueryEx query(2);
        Opened opened = Open(query, c.path, c.writable);
        EXPECT_EQ(opened.ok, c.error == 0);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.paths, c.paths);
        // A failed open must leave the query with no movie, not a half-read one.
        if (!opened.ok)
        {
            OmMediaInfo info;
            EXPECT_FALSE(query.getMovieInfo(&info));  // a failed open leaves no movie
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
}

// Symbolic links whose target, as the file or as a folder on the way, lies outside the mapped
// folder are refused with ERROR_ACCESS_DENIED, while a relative link within the folder opens.
TEST(OmMediaProduction, LinksMustStayInsideTheMappedFolder)
{
    Share share;
    share.temp.WriteFile("elsewhere/secret.mov", "TAVFLOW-MOVIE 1\nmedia secret.mov\n");
    share.Write("fs0/inside.mov", "TAVFLOW-MOVIE 1\nmedia inside.mov\n");
    ASSERT_EQ(symlink(share.temp.Sub("elsewhere/secret.mov").c_str(), share.temp.Sub("share/fs0/out.mov").c_str()), 0);
    ASSERT_EQ(symlink(share.temp.Sub("elsewhere").c_str(), share.temp.Sub("share/fs0/outdir").c_str()), 0);
    // The link is in.mov but its description lists inside.mov, and the open still succeeds; the
    // media path is resolved against the given path's folder.
    ASSERT_EQ(symlink("inside.mov", share.temp.Sub("share/fs0/in.mov").c_str()), 0);
    OmMediaQueryEx query(2);
    EXPECT_EQ(Open(query, "\\\\Srv0\\fs0\\out.mov").error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(query, "\\\\Srv0\\fs0\\outdir\\secret.mov").error, ERROR_ACCESS_DENIED);
    // A link that stays inside is followed; the path is still the one given.
    Opened inside = Open(query, "\\\\Srv0\\fs0\\in.mov");
    EXPECT_TRUE(inside.ok);
    EXPECT_EQ(inside.paths, (std::vector<std::string>{"\\\\Srv0\\fs0\\inside.mov"}));
    // A FIFO is no movie, and opening it must not wait for a writer.
    ASSERT_EQ(mkfifo(share.temp.Sub("share/fs0/fifo.mov").c_str(), 0600), 0);
    EXPECT_EQ(Open(query, "\\\\Srv0\\fs0\\fifo.mov").error, ERROR_FILE_NOT_FOUND);
    // The other server's folder is reached through its own name only.
    Opened other = Open(query, "\\\\other\\secret.mov");
    EXPECT_TRUE(other.ok);
}

TEST(OmMediaProduction, PathBufferLimitAndHandlesOfAnotherMovie)
{
    Share share;
    // "\\Srv0\d\" is 9 bytes: names of 250 and 251 bytes give results of 259 and 260 bytes.
    const std::string fits(250, 'f'), tooLong(251, 'g');
    share.Write("d/m.mov", "TAVFLOW-MOVIE 1\nmedia " + fits + "\nmedia " + tooLong + "\nmedia m.mov\n");
    share.Write("d/n.mov", "TAVFLOW-MOVIE 1\nmedia n.mxf\nmedia n.mov\n");
    OmMediaQueryEx query(2);
    // m.mov lists itself last, so listing itself need not come first.
    ASSERT_TRUE(query.setFile("\\\\Srv0\\d\\m.mov", false));
    char buffer[260];
    OmMediaId first = query.getMediaId(0);
    ASSERT_TRUE(query.getPath(first, buffer, sizeof(buffer)));
    EXPECT_EQ(std::strlen(buffer), 259u);
    EXPECT_EQ(std::string(buffer), "\\\\Srv0\\d\\" + fits);
    // The 251-byte name gives 260 characters, which with the terminator needs 261 bytes.
    EXPECT_FALSE(query.getPath(query.getMediaId(1), buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // A second setFile replaces the first movie; the old handles are refused.
    ASSERT_TRUE(query.setFile("\\\\Srv0\\d\\n.mov", false));
    EXPECT_FALSE(query.getPath(first, buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    OmMediaInfo info;
    ASSERT_TRUE(query.getMovieInfo(&info));
    // n.mov lists n.mxf and itself.
    EXPECT_EQ(info.numMediaFiles, 2u);
    ASSERT_TRUE(query.getPath(query.getMediaId(0), buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), "\\\\Srv0\\d\\n.mxf");
    // A handle of another query object is refused too.
    OmMediaQueryEx second(2);
    ASSERT_TRUE(second.setFile("\\\\Srv0\\d\\n.mov", false));
    EXPECT_FALSE(query.getPath(second.getMediaId(0), buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Before any setFile: movie info and paths fail with ERROR_INVALID_HANDLE, and media ids are null.
TEST(OmMediaProduction, WithoutAMovieEveryQueryFails)
{
    Share share;
    OmMediaQueryEx query(2);
    EXPECT_EQ(query.ApiVersion(), 2);
    OmMediaInfo info;
    EXPECT_FALSE(query.getMovieInfo(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(query.getMediaId(0), nullptr);
    char buffer[16];
    // A handle value this query never handed out.
    EXPECT_FALSE(query.getPath(reinterpret_cast<OmMediaId>(uintptr_t{0x10001}), buffer, sizeof(buffer)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
