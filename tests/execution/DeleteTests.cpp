// Delete on a simulated archive volume: files, folders, assets, "*", missing objects, files in
// use, links and names that lead out of the archive, the catalogue rows, the totals and the reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/KeepFileOnCache.h"
#include "platform/Files.h"
#include "platform/Logon.h"
#include "platform/Strings.h"
#include "tests/execution/ExecTestSupport.h"
#include "tests/support/servers/TestUser.h"

namespace fs = std::filesystem;

namespace
{

std::string DeleteXml(const std::string& archivePath, const char* assetName)
{
    std::string xml = "<Request><Delete Priority=\"1\" ArchivePath=\"" + archivePath + "\"";
    if (assetName)
        xml += std::string(" AssetName=\"") + assetName + "\"";
    return xml + "/></Request>";
}

class DeleteTest : public ::testing::Test
{
protected:
    void SetUp() override { sim.AddArchiveVolume(L'E'); }

    std::string Posix(const std::string& inner) const { return sim.PosixPath(L'E', inner); }
    bool Exists(const std::string& inner) const
    {
        std::error_code error;
        return fs::exists(fs::symlink_status(Posix(inner), error));
    }
    void Write(const std::string& inner, const std::string& content) { sim.WriteFile(L'E', inner, content); }

    // Runs the Delete's own work on the request (not submitted); the request stays for checks.
    CStatus Delete(ExecEngine& engine, const std::string& archivePath, const char* assetName)
    {
        request = engine.Parse(DeleteXml(archivePath, assetName));
        bool done = false;
        CStatus status = request->ExecuteDelete(&done);
        EXPECT_TRUE(done);
        return status;
    }
    // The totals of the last progress the Delete wrote.
    std::pair<std::wstring, std::wstring> Totals()
    {
        std::pair<std::wstring, std::wstring> totals;
        std::string text = Narrow(request->GetResponse().GetText());
        if (text.empty())
            return totals;  // nothing written yet
        std::vector<ReplyElement> elements = ElementsOf(text);
        for (const ReplyElement& element : elements)
        {
            if (element.name == "TotalBytes")
                totals.first = element.text;
            if (element.name == "TotalFiles")
                totals.second = element.text;
        }
        return totals;
    }
    std::multiset<std::wstring> RemovedRows(FakeSearch& search)
    {
        std::multiset<std::wstring> rows;
        for (const SearchCall& call : search.journal->Calls("RemoveObject"))
            rows.insert(call.texts.at(0));
        return rows;
    }

    ArchiveSimHarness sim;
    std::shared_ptr<CXMLRequest> request;
};

// ---- the table --------------------------------------------------------------------------------

struct DeleteCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // inner path, content
    std::vector<std::string> folders;                       // empty folders
    std::string archivePath;
    const char* assetName;  // null: no AssetName
    DWORD code;             // the OS code of the failure, 0 for success
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    const wchar_t* totalBytes;  // null: no progress written
    const wchar_t* totalFiles;
    std::multiset<std::wstring> rows;  // catalogue rows removed
};

void PrintTo(const DeleteCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeleteTable : public DeleteTest, public ::testing::WithParamInterface<DeleteCase>
{
};

TEST_P(DeleteTable, DeletesWhatTheObjectNames)
{
    const DeleteCase& c = GetParam();
    for (const auto& file : c.files)
        Write(file.first, file.second);
    for (const std::string& folder : c.folders)
        fs::create_directories(Posix(folder));
    FakeSearch search;
    ExecEngine engine(L"AssetMetadataFile=\"Asset.xml\"", &search.api);

    CStatus status = Delete(engine, c.archivePath, c.assetName);
    if (c.code == 0)
    {
        EXPECT_TRUE(status.IsOK()) << Describe(status);
    }
    else
    {
        EXPECT_EQ(status.ErrorCode(), c.code) << Describe(status);
    }
    for (const std::string& inner : c.gone)
        EXPECT_FALSE(Exists(inner)) << inner;
    for (const std::string& inner : c.kept)
        EXPECT_TRUE(Exists(inner)) << inner;
    std::pair<std::wstring, std::wstring> totals = Totals();
    EXPECT_EQ(totals.first, c.totalBytes ? c.totalBytes : L"");
    EXPECT_EQ(totals.second, c.totalFiles ? c.totalFiles : L"");
    EXPECT_EQ(RemovedRows(search), c.rows);
    // The result is the request's end's business: the work itself leaves the reply open.
    EXPECT_FALSE(request->GetResponse().IsFinal());
}

INSTANTIATE_TEST_SUITE_P(
    Delete, DeleteTable,
    ::testing::Values(
        DeleteCase{"File", {{"Media/a.mxf", "12345"}, {"Media/b.mxf", "x"}}, {}, "Media", "a.mxf", 0,
                   {"Media/a.mxf"}, {"Media/b.mxf"}, L"5", L"1", {L"Media/a.mxf"}},
        DeleteCase{"FileInTheRoot", {{"a.mxf", "abc"}}, {}, "", "a.mxf", 0, {"a.mxf"}, {}, L"3", L"1", {L"/a.mxf"}},
        DeleteCase{"RootedArchivePath", {{"Media/a.mxf", "abc"}}, {}, "/Media", "a.mxf", 0, {"Media/a.mxf"}, {"Media"},
                   L"3", L"1", {L"Media/a.mxf"}},
        DeleteCase{"EmptyFolder", {}, {"Media/empty"}, "Media", "empty", 0, {"Media/empty"}, {"Media"}, L"0", L"0", {}},
        DeleteCase{"FolderThatIsNoAssetMustBeEmpty",
                   {{"Media/f/x.mxf", "1"}, {"Media/f/y.mxf", "2"}}, {}, "Media", "f", ERROR_DIR_NOT_EMPTY, {},
                   {"Media/f/x.mxf", "Media/f/y.mxf"}, nullptr, nullptr, {}},
        DeleteCase{"AssetFolderWithHiddenFiles",
                   {{"Media/clip/clip.mxf", "aaaa"},
                    {"Media/clip/.hidden", "bb"},
                    {"Media/clip/sub/v.mxf", "ccc"},
                    {"Media/clip/sub/.deep", "d"},
                    {"Media/other.mxf", "o"}},
                   {"Media/clip/empty"}, "Media", "clip", 0,
                   {"Media/clip"}, {"Media/other.mxf"}, L"10", L"4",
                   {L"Media/clip/clip.mxf", L"Media/clip/.hidden", L"Media/clip/sub/v.mxf", L"Media/clip/sub/.deep"}},
        DeleteCase{"AssetFolderByItsMetadataFile", {{"Media/news/Asset.xml", "<a/>"}, {"Media/news/v.mxf", "vv"}},
                   {}, "Media", "news", 0, {"Media/news"}, {"Media"}, L"6", L"2",
                   {L"Media/news/Asset.xml", L"Media/news/v.mxf"}},
        DeleteCase{"StarDeletesTheWholeFolder", {{"Media/f/x.mxf", "1"}, {"Media/f/y/z.mxf", "22"}}, {}, "Media/f", "*",
                   0, {"Media/f"}, {"Media"}, L"3", L"2", {L"Media/f/x.mxf", L"Media/f/y/z.mxf"}},
        DeleteCase{"MissingFile", {{"Media/a.mxf", "1"}}, {}, "Media", "nope.mxf", ERROR_FILE_NOT_FOUND, {},
                   {"Media/a.mxf"}, nullptr, nullptr, {}},
        DeleteCase{"MissingFolderOnTheWay", {}, {}, "Nope", "a.mxf", ERROR_PATH_NOT_FOUND, {}, {}, nullptr, nullptr, {}},
        // Windows finds "." first in "f\.*": an empty name never makes a folder an asset.
        DeleteCase{"EmptyNameIsNoAsset", {{"Media/f/.keep", "k"}}, {}, "Media/f", nullptr, ERROR_DIR_NOT_EMPTY, {},
                   {"Media/f/.keep"}, nullptr, nullptr, {}},
        // The archive root is no object of its own.
        DeleteCase{"StarOnTheRootIsRefused", {{"a.mxf", "1"}}, {}, "", "*", ERROR_INVALID_PARAMETER, {}, {"a.mxf"},
                   nullptr, nullptr, {}},
        DeleteCase{"TheRootItselfIsRefused", {{"a.mxf", "1"}}, {}, "", nullptr, ERROR_INVALID_PARAMETER, {}, {"a.mxf"},
                   nullptr, nullptr, {}}));

// ---- what happens around the table ---------------------------------------------------------

TEST_F(DeleteTest, WithoutSearchProviderNoCatalogueWork)
{
    Write("Media/clip/clip.mxf", "abc");
    FakeSearch search;  // loaded, but not the engine's
    ExecEngine engine;
    CStatus status = Delete(engine, "Media", "clip");
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    EXPECT_FALSE(Exists("Media/clip"));
    EXPECT_TRUE(search.journal->Calls().empty());
}

TEST_F(DeleteTest, CatalogueRowsAsStoredAreRemoved)
{
    Write("a.mxf", "1");
    Write("Media/x.mxf", "22");
    Write("Media/clip/clip.mxf", "333");
    Write("Media/clip/sub/v.mxf", "4444");
    Write("Media/keep.mxf", "5");
    TempDir data("tavflow-catalogue");
    RealCatalogue catalogue(data.Path());
    ASSERT_TRUE(catalogue.loaded.IsOK());
    // Folders as the crawler hands them over (a trailing separator, '\') and as the archive
    // commit does (no trailing separator).
    ASSERT_TRUE(catalogue.Add(L"File", L"", L"a.mxf").IsOK());
    ASSERT_TRUE(catalogue.Add(L"File", L"Media\\", L"x.mxf").IsOK());
    ASSERT_TRUE(catalogue.Add(L"Asset", L"Media\\clip", L"clip.mxf").IsOK());
    ASSERT_TRUE(catalogue.Add(L"File", L"Media\\clip\\sub", L"v.mxf").IsOK());
    ASSERT_TRUE(catalogue.Add(L"File", L"Media", L"keep.mxf").IsOK());
    ExecEngine engine(L"", &catalogue.api);

    ASSERT_TRUE(Delete(engine, "", "a.mxf").IsOK());
    ASSERT_TRUE(Delete(engine, "Media", "x.mxf").IsOK());
    ASSERT_TRUE(Delete(engine, "Media", "clip").IsOK());
    EXPECT_FALSE(catalogue.Exists(L"", L"a.mxf"));
    EXPECT_FALSE(catalogue.Exists(L"Media", L"x.mxf"));
    EXPECT_FALSE(catalogue.Exists(L"Media/clip", L"clip.mxf"));
    EXPECT_FALSE(catalogue.Exists(L"Media/clip/sub", L"v.mxf"));
    EXPECT_TRUE(catalogue.Exists(L"Media", L"keep.mxf"));
    EXPECT_TRUE(Exists("Media/keep.mxf"));
}

TEST_F(DeleteTest, CatalogueFailureIsPassedUpAfterTheFileWent)
{
    Write("Media/a.mxf", "abc");
    Write("Media/b.mxf", "abc");
    FakeSearch search;
    search.journal->failures["RemoveObject"] = ERROR_ACCESS_DENIED;
    ExecEngine engine(L"", &search.api);
    CStatus status = Delete(engine, "Media", "a.mxf");
    EXPECT_EQ(status.ErrorCode(), ERROR_ACCESS_DENIED);
    EXPECT_STREQ(status.ErrorModule(), "FakeSearch");
    EXPECT_FALSE(Exists("Media/a.mxf"));
    EXPECT_TRUE(Exists("Media/b.mxf"));
}

TEST_F(DeleteTest, NamesThatLeadOutAreRefusedByTheParser)
{
    Write("Media/a.mxf", "1");
    ExecEngine engine;
    for (std::string xml : {DeleteXml("Media/..", "a.mxf"), DeleteXml("Media", "../Media/a.mxf"),
                            DeleteXml("Media", "..")})
    {
        CXMLRequest parsed(engine.get(), nullptr);
        CStatus status = parsed.LoadRequest(xml.data(), xml.size());
        EXPECT_EQ(EventOf(status), 0xC0000BC1u) << xml;
        EXPECT_EQ(status.ErrorCode(), ERROR_INVALID_PARAMETER) << xml;
    }
    EXPECT_TRUE(Exists("Media/a.mxf"));
}

TEST_F(DeleteTest, LinksAreNeverFollowed)
{
    TempDir outside("tavflow-outside");
    std::string secret = outside.WriteFile("secret/keep.mxf", "precious");
    Write("Media/clip/clip.mxf", "abc");
    fs::create_directories(Posix("Media/links"));
    fs::create_symlink(secret, Posix("Media/links/file-out"));
    fs::create_symlink(outside.Sub("secret"), Posix("Media/links/folder-out"));
    fs::create_symlink(outside.Sub("secret"), Posix("Media/clip/folder-out"));
    fs::create_symlink(secret, Posix("Media/clip/file-out"));
    FakeSearch search;
    ExecEngine engine(L"", &search.api);

    // A link as the object, or on the way to it, is refused: it could lead anywhere.
    struct Refused
    {
        const char* archivePath;
        const char* assetName;
    };
    for (const Refused& refused : {Refused{"Media/links", "file-out"}, Refused{"Media/links", "folder-out"},
                                   Refused{"Media/links/folder-out", "keep.mxf"}, Refused{"Media/links/folder-out", "*"}})
    {
        CStatus status = Delete(engine, refused.archivePath, refused.assetName);
        EXPECT_EQ(EventOf(status), 0xC0000BC1u) << refused.archivePath << " " << refused.assetName;
        EXPECT_EQ(status.ErrorCode(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Exists("Media/links/file-out"));
    EXPECT_TRUE(Exists("Media/links/folder-out"));

    // Inside an asset a link goes as itself, never what it points to.
    CStatus status = Delete(engine, "Media", "clip");
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    EXPECT_FALSE(Exists("Media/clip"));
    EXPECT_EQ(Totals(), std::make_pair(std::wstring(L"3"), std::wstring(L"3")));
    EXPECT_TRUE(fs::exists(secret));
    EXPECT_EQ(outside.ReadFile("secret/keep.mxf"), "precious");
}

// A folder of the tree swapped for a link while the delete runs (after its files were opened):
// the delete stops with a clear error there instead of deleting what the link points to.
TEST_F(DeleteTest, AFolderSwappedForALinkMidwayLeadsNowhere)
{
    TempDir outside("tavflow-outside");
    outside.WriteFile("b.mxf", "precious");
    Write("Media/clip/clip.mxf", "abc");
    Write("Media/clip/sub/b.mxf", "bb");
    FakeSearch search;
    bool swapped = false;
    search.journal->afterCall = [&](const SearchCall& call) {
        if (call.entry != "RemoveObject" || swapped)
            return;
        swapped = true;
        fs::rename(Posix("Media/clip/sub"), Posix("Media/gone"));
        fs::create_directory_symlink(outside.Path(), Posix("Media/clip/sub"));
    };
    ExecEngine engine(L"", &search.api);
    CStatus status = Delete(engine, "Media", "clip");
    search.journal->afterCall = nullptr;
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(outside.ReadFile("b.mxf"), "precious");
    EXPECT_TRUE(Exists("Media/gone/b.mxf"));
}

TEST_F(DeleteTest, FileInUseIsKept)
{
    Write("Media/a.mxf", "12345");
    std::wstring path = sim.LongPath(L'E', "Media/a.mxf");
    ExecEngine engine;

    // Held the way the system's own openers hold archived files.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    CStatus status = Delete(engine, "Media", "a.mxf");
    EXPECT_EQ(status.ErrorCode(), ERROR_SHARING_VIOLATION) << Describe(status);
    EXPECT_TRUE(Exists("Media/a.mxf"));
    ASSERT_TRUE(CloseHandle(reader));

    {
        CKeepFileOnCache cache;
        ASSERT_TRUE(cache.KeepFileOpen(path).IsOK());
        status = Delete(engine, "Media", "a.mxf");
        EXPECT_EQ(status.ErrorCode(), ERROR_SHARING_VIOLATION) << Describe(status);
        EXPECT_TRUE(Exists("Media/a.mxf"));
    }

    // Once nobody holds it, it goes.
    status = Delete(engine, "Media", "a.mxf");
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    EXPECT_FALSE(Exists("Media/a.mxf"));
}

// A file the service can't delete, by means every Linux file system has: its folder is one the
// deleting identity may not write. Run as root, the process takes the effective identity of a user
// made for the test while the object lives (seteuid reaches every thread, the engine's workers
// too), that user owns everything else below the test's folder, and the pinned file's folder stays
// root's, mode 0755; anyone else gets the folder without write permission. Undone when it goes.
class Undeletable
{
public:
    Undeletable(const std::string& file, const std::string& testFolder)
        : m_folder(fs::path(file).parent_path().string())
    {
        if (geteuid() != 0)
        {
            m_holds = chmod(m_folder.c_str(), 0555) == 0;
            m_chmodded = m_holds;
            return;
        }
        m_why = TestUser::Unavailable();
        if (!m_why.empty())
            return;
        m_user = std::make_unique<TestUser>();
        if (!m_user->Made())
        {
            m_why = "no test user: " + m_user->Error();
            return;
        }
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(testFolder, error); !error && it != fs::end(it); it.increment(error))
            if (lchown(it->path().c_str(), m_user->Uid(), m_user->Gid()) != 0)
                m_why = "chown " + it->path().string() + " failed";
        if (error || lchown(testFolder.c_str(), m_user->Uid(), m_user->Gid()) != 0 ||
            chown(m_folder.c_str(), 0, 0) != 0 || chmod(m_folder.c_str(), 0755) != 0)
            m_why = "the test folder could not be handed to the test user";
        // The user must reach the test folder: a parent it cannot search would fail every call.
        if (m_why.empty() && (setegid(m_user->Gid()) != 0 || seteuid(m_user->Uid()) != 0))
            m_why = "seteuid failed";
        if (m_why.empty() && faccessat(AT_FDCWD, testFolder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
            m_why = "the test user cannot reach " + testFolder + " (a parent folder it may not search)";
        m_holds = m_why.empty();
    }
    ~Undeletable()
    {
        if (m_chmodded)
            chmod(m_folder.c_str(), 0755);
        if (m_user && geteuid() != 0)
        {
            // Back to root for the rest of the test (the saved set-user-ID is still 0).
            if (seteuid(0) != 0 || setegid(0) != 0)
                std::abort();
        }
        else if (m_user)
            setegid(0);
    }
    Undeletable(const Undeletable&) = delete;
    Undeletable& operator=(const Undeletable&) = delete;
    bool Holds() const { return m_holds; }
    const std::string& Why() const { return m_why; }

private:
    std::string m_folder;
    std::unique_ptr<TestUser> m_user;
    std::string m_why;
    bool m_chmodded = false;
    bool m_holds = false;
};

// One file of the object can't be deleted: nothing of the object goes, no catalogue row is
// removed, and the Fault names the file.
TEST_F(DeleteTest, AnUndeletableFileKeepsTheWholeObjectAndIsNamed)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> files;
        const char* assetName;
        std::string pinned;
    };
    const std::vector<Case> cases = {
        {"asset", {"Media/clip/clip.mxf", "Media/clip/a/1.mxf", "Media/clip/b/2.mxf", "Media/clip/z.mxf"}, "clip",
         "Media/clip/b/2.mxf"},
        {"single file", {"Media/one/a.mxf", "Media/one/b.mxf"}, nullptr, "Media/one/a.mxf"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const std::string& inner : c.files)
            Write(inner, "data");
        FakeSearch search;
        ExecEngine engine(L"", &search.api);
        std::string archivePath = "Media", assetName = c.assetName ? c.assetName : "";
        if (!c.assetName)
        {
            archivePath = fs::path(c.pinned).parent_path().string();
            assetName = fs::path(c.pinned).filename().string();
        }
        std::wstring named = WideFromUtf8(c.pinned);
        std::replace(named.begin(), named.end(), L'/', L'\\');
        {
            Undeletable pinned(Posix(c.pinned), sim.Temp().Path());
            ASSERT_TRUE(pinned.Holds()) << pinned.Why();
            CStatus status = Delete(engine, archivePath, assetName.c_str());
            EXPECT_EQ(status.ErrorCode(), ERROR_ACCESS_DENIED) << Describe(status);
            EXPECT_EQ(EventOf(status), 0xC0000BC1u) << Describe(status);
            EXPECT_EQ(ParamOf(status, 2), named) << Describe(status);
            for (const std::string& inner : c.files)
                EXPECT_TRUE(Exists(inner)) << inner;
            EXPECT_TRUE(search.journal->Calls("RemoveObject").empty());
            EXPECT_EQ(Totals(), std::make_pair(std::wstring(), std::wstring()));
            // The job's Fault names it for the client.
            std::shared_ptr<CXMLRequest> job = engine.Run(DeleteXml(archivePath, assetName.c_str()));
            const std::string fault = Refresh(*job);
            EXPECT_EQ(Reply(fault).Text("Code"), L"5") << fault;
            EXPECT_NE(fault.find("Object=\"" + Narrow(named) + "\""), std::string::npos) << fault;
            for (const std::string& inner : c.files)
                EXPECT_TRUE(Exists(inner)) << inner;
        }
        // Once it may go, it goes.
        CStatus status = Delete(engine, archivePath, assetName.c_str());
        EXPECT_TRUE(status.IsOK()) << Describe(status);
        EXPECT_FALSE(Exists(c.pinned));
    }
}

TEST_F(DeleteTest, AssetWithOneFileInUseIsKeptWhole)
{
    for (const char* inner : {"Media/clip/clip.mxf", "Media/clip/a/1.mxf", "Media/clip/b/2.mxf", "Media/clip/z.mxf"})
        Write(inner, "data");
    FakeSearch search;
    ExecEngine engine(L"", &search.api);
    CKeepFileOnCache cache;
    ASSERT_TRUE(cache.KeepFileOpen(sim.LongPath(L'E', "Media/clip/b/2.mxf")).IsOK());

    CStatus status = Delete(engine, "Media", "clip");
    EXPECT_EQ(status.ErrorCode(), ERROR_SHARING_VIOLATION) << Describe(status);
    for (const char* inner : {"Media/clip/clip.mxf", "Media/clip/a/1.mxf", "Media/clip/b/2.mxf", "Media/clip/z.mxf"})
        EXPECT_TRUE(Exists(inner)) << inner;
    EXPECT_TRUE(search.journal->Calls("RemoveObject").empty());
    EXPECT_EQ(Totals(), std::make_pair(std::wstring(), std::wstring()));

    ASSERT_TRUE(cache.ReleaseFileFromCache().IsOK());
    status = Delete(engine, "Media", "clip");
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    EXPECT_FALSE(Exists("Media/clip"));
    EXPECT_EQ(search.journal->Calls("RemoveObject").size(), 4u);
}

TEST_F(DeleteTest, LargeTreeNeedsTheRaisedOpenFileLimit)
{
    constexpr int kFolders = 20;
    constexpr int kPerFolder = 100;
    Write("Media/big/big.mxf", "root");
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder - (f == 0 ? 1 : 0); ++i)
            Write("Media/big/f" + std::to_string(f) + "/" + std::to_string(i) + ".mxf", std::string(f + 1, 'x'));
    ExecEngine engine;

    struct rlimit original;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 4096)
        GTEST_SKIP() << "the hard limit of open files is below 4096";
    // The sanitizers' type checks need a descriptor the first time they meet a type: the error
    // of a failed open is met here, before the descriptors run out.
    CStatus(CErrorNumber::OsError("DeleteTests", __LINE__, ERROR_TOO_MANY_OPEN_FILES)).Ignored();
    struct rlimit low = original;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // Too many files to hold at once: nothing of the tree goes.
    CStatus status = Delete(engine, "Media", "big");
    EXPECT_EQ(status.ErrorCode(), ERROR_TOO_MANY_OPEN_FILES) << Describe(status);
    EXPECT_TRUE(Exists("Media/big/big.mxf"));
    EXPECT_TRUE(Exists("Media/big/f19/99.mxf"));

    ASSERT_TRUE(RaiseOpenFileLimit());
    struct rlimit raised;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

    status = Delete(engine, "Media", "big");
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    EXPECT_FALSE(Exists("Media/big"));
    // 4 bytes of big.mxf, then folder f holds files of f + 1 bytes each.
    ULONGLONG bytes = 4;
    for (int f = 0; f < kFolders; ++f)
        bytes += (ULONGLONG)(kPerFolder - (f == 0 ? 1 : 0)) * (f + 1);
    EXPECT_EQ(Totals(), std::make_pair(std::to_wstring(bytes), std::to_wstring(kFolders * kPerFolder)));
    setrlimit(RLIMIT_NOFILE, &original);
}

// ---- the job through the engine --------------------------------------------------------------

TEST_F(DeleteTest, JobReplyCarriesTotalsAndItsResultOnce)
{
    Write("Media/clip/clip.mxf", "abcd");
    Write("Media/clip/v.mxf", "ef");
    FakeSearch search;
    ExecEngine engine(L"", &search.api);
    std::shared_ptr<CXMLRequest> job = engine.Run(
        "<Request><Delete Priority=\"1\" ArchivePath=\"Media\" AssetName=\"clip\">"
        "<JobVariable Name=\"batch\" Select=\"7\"/></Delete></Request>");
    std::string text = Refresh(*job);
    Reply reply(text);
    ASSERT_TRUE(reply.ok) << text;
    EXPECT_EQ(reply.root, L"Response");
    EXPECT_EQ(reply.Text("State"), L"Complete");
    EXPECT_EQ(reply.Text("TotalBytes"), L"6");
    EXPECT_EQ(reply.Text("TotalFiles"), L"2");
    EXPECT_EQ(text.find("<batch>7</batch>"), text.rfind("<batch>7</batch>")) << text;
    EXPECT_NE(text.find("<batch>7</batch>"), std::string::npos) << text;

    // A failed Delete ends as a Fault with the platform's code.
    std::shared_ptr<CXMLRequest> missing =
        engine.Run("<Request><Delete Priority=\"1\" ArchivePath=\"Media\" AssetName=\"gone\"/></Request>");
    Reply fault(Refresh(*missing));
    EXPECT_EQ(fault.root, L"Fault");
    EXPECT_EQ(fault.Text("Code"), std::to_wstring(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fault.Text("Module"), L"Request");
}

// ---- the Fault names what could not go ----------------------------------------------------------

// A Delete that can't delete something names it in the Message of its Fault, which a client
// shows, not only in the Object attribute: a file in use (alone or inside an asset), a file whose
// folder the deleting user may not write (a user of the test's own, so on any file system), a
// folder that is no asset and holds files, and a name with nothing there.
TEST_F(DeleteTest, AFailedDeleteNamesWhatCouldNotGoInItsMessage)
{
    std::unique_ptr<TestUser> user;
    const std::string noUser = TestUser::Unavailable();
    if (noUser.empty())
    {
        user = std::make_unique<TestUser>();
        ASSERT_TRUE(user->Made()) << user->Error();
        // The user reaches the archive's folders, and may write none of them.
        chmod(sim.Temp().Path().c_str(), 0755);
    }
    enum class Hold
    {
        Nothing,
        InUse,         // held open by the system's own kind of opener
        AsTheUser,     // deleted by the test's user, whose folder is root's
    };
    struct Case
    {
        const char* what;
        std::vector<std::string> files;
        std::string archivePath;
        const char* assetName;
        std::string named;  // below the archive root
        Hold hold;
        DWORD code;
    };
    const std::vector<Case> cases = {
        {"a file in use", {"Media/use/a.mxf"}, "Media/use", "a.mxf", "Media/use/a.mxf", Hold::InUse,
         ERROR_SHARING_VIOLATION},
        {"an asset with a file in use", {"Media/clip/clip.mxf", "Media/clip/b/2.mxf"}, "Media", "clip",
         "Media/clip/b/2.mxf", Hold::InUse, ERROR_SHARING_VIOLATION},
        {"a file whose folder the user may not write", {"Media/shut/a.mxf"}, "Media/shut", "a.mxf",
         "Media/shut/a.mxf", Hold::AsTheUser, ERROR_ACCESS_DENIED},
        {"a folder that is no asset and holds files", {"Media/full/x.mxf"}, "Media", "full", "Media/full",
         Hold::Nothing, ERROR_DIR_NOT_EMPTY},
        {"a name with nothing there", {}, "Media", "gone.mxf", "Media/gone.mxf", Hold::Nothing,
         ERROR_FILE_NOT_FOUND},
    };
    Write("Media/keep", "");
    FakeSearch search;
    ExecEngine engine(L"AssetMetadataFile=\"Asset.xml\"", &search.api);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.hold == Hold::AsTheUser && !user)
        {
            std::printf("not run: %s (%s)\n", c.what, noUser.c_str());
            continue;
        }
        for (const std::string& inner : c.files)
            Write(inner, "data");
        std::wstring named = WideFromUtf8(c.named);
        std::replace(named.begin(), named.end(), L'/', L'\\');
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.hold == Hold::InUse)
        {
            held = CreateFileW(sim.LongPath(L'E', c.named).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, 0);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }

        request = engine.Parse(DeleteXml(c.archivePath, c.assetName));
        HTOKEN token = nullptr;
        if (c.hold == Hold::AsTheUser)
        {
            ASSERT_TRUE(LogonUserW(WideFromUtf8(user->Name()).c_str(), L"", WideFromUtf8(user->Password()).c_str(),
                                   LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token));
            ASSERT_TRUE(ImpersonateLoggedOnUser(token));
            // The user must reach the file, so that only its folder keeps it (a private TMPDIR
            // would stop the user on the way).
            const int reached = open(Posix(c.named).c_str(), O_RDONLY | O_CLOEXEC);
            if (reached < 0)
            {
                EXPECT_TRUE(RevertToSelf());
                CloseToken(token);
                std::printf("not run: %s (the test's user can't reach %s)\n", c.what, Posix(c.named).c_str());
                continue;
            }
            close(reached);
        }
        bool done = false;
        const CStatus status = request->ExecuteDelete(&done);
        if (token)
        {
            EXPECT_TRUE(RevertToSelf());
            CloseToken(token);
        }
        EXPECT_EQ(status.ErrorCode(), c.code) << Describe(status);
        EXPECT_EQ(ParamOf(status, 2), named) << Describe(status);
        EXPECT_NE(status.ErrorMessage().find(named), std::wstring::npos) << Describe(status);
        for (const std::string& inner : c.files)
            EXPECT_TRUE(Exists(inner)) << inner;

        // The job's Fault, as the client reads it (the service deletes as itself).
        if (c.hold != Hold::AsTheUser)
        {
            std::shared_ptr<CXMLRequest> job = engine.Run(DeleteXml(c.archivePath, c.assetName));
            const std::string text = Refresh(*job);
            Reply fault(text);
            EXPECT_EQ(fault.root, L"Fault") << text;
            EXPECT_EQ(fault.Text("Code"), std::to_wstring(c.code)) << text;
            EXPECT_NE(fault.Text("Message").find(named), std::wstring::npos) << text;
            EXPECT_NE(text.find("Object=\"" + Narrow(named) + "\""), std::string::npos) << text;
        }
        if (held != INVALID_HANDLE_VALUE)
        {
            EXPECT_TRUE(CloseHandle(held));
        }
    }
}

}  // namespace
