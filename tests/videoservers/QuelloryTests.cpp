// Quellory's transaction with the fake media layer: configuration, prefix derivation, opening a
// movie on the server instances, media expansion into archive operations (pyftpdlib answers the
// size queries) and clip restore from a simulated archive volume.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "plugins/videoservers/Quellory.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/support/ommedia/FakeOmMedia.h"
#include "tests/transfer/FTPTestArchive.h"

namespace {
// Drives a CQuelloryTransaction through table-driven cases against fakes. Each World adds archive
// volume E to an ArchiveSimHarness, points a FakeRequest's archive root at it, resets the
// process-wide FakeOmMedia state and builds a fresh transaction, optionally beside a pyftpdlib
// FtpServer. Configure hands an XML server element to Initialise. Tests then add file objects by
// URL or server path, script FakeOmMedia movies and open errors, and call PreProcessArchive or
// PreProcessRestore. Results are read from the returned CStatus (event, code, module, parameters),
// from the transaction's prefix, Temp and byte-count fields, and from the AddOperation calls the
// FakeRequest logged. E is the drive letter of every World's archive volume.
constexpr wchar_t E = L'E';
// Event expected in the configuration case where the Passive key holds "yes"; it is only compared
// with ErrorEvent.
constexpr DWORD EVT_BAD_VALUE = 0xC00003EC;

// Lets test literals written as narrow UTF-8 strings reach the wide-string APIs of CXMLDocument,
// CFileObject and the status parameters.
std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

// Inverse of W: used to print wide trace lines and messages through gtest and fprintf, and to
// splice wide extensions and object names into XML text and archive paths.
std::string N(const std::wstring& s)
{
    return Utf8FromWide(s);
}

// Text streamed after failed expectations: "ok" on success, so an unexpected success still reads
// clearly; otherwise the status's error message in UTF-8.
std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : N(s.ErrorMessage());
}

// Parameters in index order; a status that carries no error gives an empty vector, which is what
// the success cases compare against.
std::vector<std::wstring> Params(const CStatus& s)
{
    std::vector<std::wstring> params;
    if (const CError* e = s.Error())
        for (unsigned i = 0; i < e->ParamCount(); ++i)
            params.push_back(e->Param(i));
    return params;
}

// A Quellory transaction on a fake request over drive E:, optionally with a pyftpdlib server.
class World
{
public:
    // Without ftp no server exists, so Configure writes only the Server key, and FtpUrl, which
    // dereferences server, needs the FTP form.
    explicit World(bool ftp = false)
    {
        if (ftp)
            server = FtpServer::Pyftpdlib();
        Setup();
    }
    // With a scripted pyftpdlib server.
    explicit World(const FtpServer::Options& options)
    {
        // Options carry scripted replies, as the refused-rename restore test uses to make one RNTO
        // fail.
        server = std::make_unique<FtpServer>(options);
        Setup();
    }
    // The volume is added before LongRoot gives the request its archive root, and the archive is
    // wired from the filled-in request. FakeOmMedia is shared by the whole process, so it is reset
    // here to keep movies, open errors and calls of an earlier World out of this one.
    void Setup()
    {
        sim.AddArchiveVolume(E);
        request.archiveRoot = sim.LongRoot(E);
        // Restore cases write a file of this name at the top of each clip folder, and the media
        // cases check collisions with it (ASSET.xml at the top fails, asset.xml in a subfolder
        // does not).
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        FakeOmMedia::Reset();
        transaction = std::make_unique<CQuelloryTransaction>(&request);
    }
    // On any failure so far in the test, the request's trace lines go to stderr before teardown;
    // the transaction is then released first, while the request it was built on still exists.
    ~World()
    {
        if (testing::Test::HasFailure())
            for (const std::wstring& line : request.TraceLines())
                std::fprintf(stderr, "trace: %s\n", N(line).c_str());
        transaction.reset();
    }

    // The server element: the FTP keys of the server (or a placeholder), then extra.
    CStatus Configure(const std::string& extra = "")
    {
        std::string element = "<Haulwick><Server>127.0.0.1</Server>";
        if (server)
            element += "<Port>" + std::to_string(server->Port()) + "</Port><User>" + server->User() +
                       "</User><Password>" + server->Password() + "</Password>";
        element += extra + "</Haulwick>";
        // The element is wrapped in a Config root and child 0 is enumerated, so Initialise
        // receives the Haulwick node itself.
        CXMLDocument document("Config");
        CStatus status = document.LoadXML(W("<Config>" + element + "</Config>"));
        CXMLNode* node = nullptr;
        if (status.IsOK())
            status = document.EnumerateNode(0, node);
        // A load or enumeration failure is returned as it is, and Initialise is never called; node
        // is dereferenced only when both steps succeeded.
        return status.IsOK() ? transaction->Initialise(*node) : status;
    }

    // A new file object of the request.
    CFileObject& AddFile(const std::wstring& prefix = L"\\Media")
    {
        // Each file object shares the World's search object. The default prefix \Media is why
        // archived files appear as Media/<name>/... in the simulated volume and as
        // \Media\a.mxf\a.mxf below the archive root.
        request.FileObjects.emplace_back(search, prefix, L"");
        return request.FileObjects.back();
    }
    std::string FtpUrl(const std::string& path) const
    {
        return "ftp://" + server->User() + ":" + server->Password() + "@127.0.0.1:" + std::to_string(server->Port()) +
               "/" + path;
    }
    // (remote path, local folder, name, listed last) of each operation added.
    struct Op
    {
        std::wstring remote;
        std::wstring localPath;
        // True when the AddOperation call recorded 1 as its first value.
        bool listedLast;
        // Archive cases expect 0 here; move and restore cases compare with COperation::Move and
        // COperation::Restore.
        LONG opType;
        // Defaulted equality lets whole vectors of operations be compared with EXPECT_EQ.
        bool operator==(const Op&) const = default;
    };
    // Built from the request's log of AddOperation calls, in call order, so a call the request
    // refused still shows up here even when Operations() on the request is empty.
    std::vector<Op> Operations() const
    {
        std::vector<Op> ops;
        // at(0) throws if a logged call has no values, which would surface as a test error.
        for (const FakeRequest::Call& call : request.CallsNamed("AddOperation"))
            ops.push_back({call.operation->GetRemotePath(), call.operation->GetLocalPath(), call.values.at(0) == 1,
                           call.operation->GetOpType()});
        return ops;
    }
    // The local path of an archived file below the archive path.
    std::wstring Local(const std::wstring& inner) const { return request.archiveRoot + inner; }

    // Null unless a constructor asked for FTP; Configure, FtpUrl and the file-writing helpers
    // branch on or need it.
    std::unique_ptr<FtpServer> server;
    ArchiveSimHarness sim;
    FakeRequest request;
    CWFSearchAPI search;
    // Handle from WireArchive, held only to keep the wiring alive as long as the World.
    std::shared_ptr<void> archive;
    // Declared last, so it is built after and destroyed before the request and harness it uses.
    std::unique_ptr<CQuelloryTransaction> transaction;
};

// ---- configuration ------------------------------------------------------------------------------

TEST(QuelloryConfiguration, ReadsItsKeysAfterTheFtpKeys)
{
    struct Case
    {
        const char* name;
        std::string extra;
        DWORD event;
        std::vector<std::wstring> params;
        std::wstring cifs, ftp;
        std::vector<std::wstring> extensions;
    };
    // Prefixes come back normalised per side: the CIFS prefix uses backslashes and the FTP prefix
    // forward slashes (fs0/clips gives fs0\clips, media\fs0 gives media/fs0). Extensions are
    // trimmed but kept in order, a blank one included. A rejected Passive value fails with
    // parameters (value, key), and the CIFSPrefix after it stays empty.
    const std::vector<Case> cases = {
        {"FTP keys only", "", 0, {}, L"", L"", {}},
        {"prefixes", "<CIFSPrefix>fs0/clips</CIFSPrefix><FTPPrefix>media\\fs0</FTPPrefix>", 0, {}, L"fs0\\clips",
         L"media/fs0", {}},
        {"extensions trimmed, in order, empty kept",
         "<FileExtension>  .mov  </FileExtension><FileExtension>.mxf</FileExtension><FileExtension>   </FileExtension>",
         0, {}, L"", L"", {L".mov", L".mxf", L""}},
        {"a failing FTP key leaves the rest unread", "<Passive>yes</Passive><CIFSPrefix>fs0</CIFSPrefix>", EVT_BAD_VALUE,
         {L"yes", L"Passive"}, L"", L"", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh World per case, so every transaction field starts empty and FakeOmMedia records
        // only this Initialise.
        World w;
        CStatus status = w.Configure(c.extra);
        if (c.event)
        {
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
            EXPECT_EQ(Params(status), c.params);
        }
        else
        {
            EXPECT_TRUE(status.IsOK()) << Message(status);
        }
        EXPECT_EQ(w.transaction->CIFSPrefix, c.cifs);
        EXPECT_EQ(w.transaction->FTPPrefix, c.ftp);
        EXPECT_EQ(w.transaction->FileExtension, c.extensions);
        // Checked in the failing case too: the Server key precedes the rejected one and is already
        // read.
        EXPECT_EQ(w.transaction->GetConfiguredParams().Server, L"127.0.0.1");
        // The media layer receives MediaAPIVersion in every case, the failing one included.
        EXPECT_EQ(FakeOmMedia::LastVersion(), MediaAPIVersion);
    }
}

// ---- prefixes -----------------------------------------------------------------------------------

TEST(QuelloryPrefixes, DerivedFromTheFirstFile)
{
    // The file's share view comes from a cifs URL, its FTP view from an ftp URL. An extension is
    // configured so the movie is opened after the derivation; nothing opens (0xC0001778).
    struct Case
    {
        const char* name;
        const wchar_t* cifsUrl;  // null: an ftp-only file
        const wchar_t* ftpUrl;
        DWORD event;
        std::vector<std::wstring> params;
        std::wstring cifs, ftp;
    };
    // Every case fails, since the configured .x extension makes the later open miss; prefixes are
    // checked whatever the error. With cifs fs0/clips/a.mov and ftp media/fs0/clips/a.mov the
    // share prefix is fs0 and the FTP prefix media/fs0. A mismatch names the FTP folder and the
    // share path; letter case is kept from each side as written.
    const std::vector<Case> cases = {
        {"same first folder", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/fs0/clips/a.mov", EVT_QUELLORY_MOVIE_NOT_FOUND,
         {L"fs0\\clips\\a.mov"}, L"fs0", L"fs0"},
        {"FTP root above the share", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/media/fs0/clips/a.mov",
         EVT_QUELLORY_MOVIE_NOT_FOUND, {L"fs0\\clips\\a.mov"}, L"fs0", L"media/fs0"},
        {"not lined up", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/media/other/a.mov", EVT_QUELLORY_FTP_PREFIX_MISMATCH,
         {L"media/other/", L"fs0\\clips\\a.mov"}, L"fs0", L"media/fs0"},
        {"case kept from each side", L"cifs://s0/FS0/clips/a.mov", L"ftp://h/fs0/clips/a.mov",
         EVT_QUELLORY_MOVIE_NOT_FOUND, {L"FS0\\clips\\a.mov"}, L"FS0", L"fs0"},
        {"ftp-only file", nullptr, L"ftp://h/clips/a.mxf", EVT_QUELLORY_FTP_PREFIX_MISMATCH, {L"clips/", L"a.mxf"},
         L"a.mxf", L"clips/a.mxf"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w;
        // The .x extension exists only so that PreProcessArchive goes on past derivation to
        // opening the movie.
        ASSERT_TRUE(w.Configure("<FileExtension>.x</FileExtension>").IsOK());
        CFileObject& file = w.AddFile();
        if (c.cifsUrl)
        {
            ASSERT_TRUE(file.ParseURLW(c.cifsUrl, true).IsOK());
        }
        ASSERT_TRUE(file.ParseURLW(c.ftpUrl, true).IsOK());
        CStatus status = w.transaction->PreProcessArchive(false);
        EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
        // Derivation and open failures both report module "Quellory".
        EXPECT_STREQ(status.ErrorModule(), "Quellory");
        EXPECT_EQ(Params(status), c.params);
        EXPECT_EQ(w.transaction->CIFSPrefix, c.cifs);
        EXPECT_EQ(w.transaction->FTPPrefix, c.ftp);
        // A file that fails gets no operation at all.
        EXPECT_TRUE(w.request.CallsNamed("AddOperation").empty());
    }
}

TEST(QuelloryPrefixes, EmptyServerPathNeedsConfiguredPrefixes)
{
    {
        World w;
        ASSERT_TRUE(w.Configure().IsOK());
        CFileObject& file = w.AddFile();
        ASSERT_TRUE(file.AddServerPath(L"", L"", true).IsOK());
        CStatus status = w.transaction->PreProcessArchive(false);
        // No prefixes and an empty server path leave nothing to derive from, so the connection
        // error is reported with one empty parameter.
        EXPECT_EQ(status.ErrorEvent(), EVT_QUELLORY_NO_MEDIA_CONNECTION) << Message(status);
        EXPECT_EQ(Params(status), (std::vector<std::wstring>{L""}));
    }
    // With both prefixes configured nothing is derived: a plain file that could not line them up
    // gets its one operation.
    World w(true);
    // Five bytes, so the size query answered by pyftpdlib makes TotalBytes 5.
    WriteWholeFile(w.server->Path("clips/a.mxf"), "12345");
    ASSERT_TRUE(w.Configure("<CIFSPrefix>x</CIFSPrefix><FTPPrefix>y</FTPPrefix>").IsOK());
    ASSERT_TRUE(w.AddFile().ParseURLW(W(w.FtpUrl("clips/a.mxf")).c_str(), false).IsOK());
    CStatus status = w.transaction->PreProcessArchive(false);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    // The archive path is the prefix plus the file's name as a folder, with the file inside:
    // \Media\a.mxf\a.mxf. The single operation is not listed last and has type 0.
    EXPECT_EQ(w.Operations(), (std::vector<World::Op>{{L"clips/a.mxf", w.Local(L"\\Media\\a.mxf\\a.mxf"), false, 0}}));
    EXPECT_EQ(w.transaction->TotalBytes.load(), 5u);
    // The file has no CIFS side, so no movie is ever opened.
    EXPECT_TRUE(FakeOmMedia::Opened().empty());
}

// ---- opening the movie --------------------------------------------------------------------------

TEST(QuelloryOpening, TriesEveryExtensionOnEveryInstance)
{
    struct Case
    {
        const char* name;
        std::vector<std::wstring> extensions;
        bool secondInstance;
        struct OpenError
        {
            std::string path;
            DWORD code;
            bool omitsItself = false;  // a 13 for a description that does not list itself
        };
        std::vector<OpenError> openErrors;
        std::string opens;  // the path that opens (its movie has a media path outside the server)
        std::vector<std::string> tried;
        DWORD event;        // 0: operating-system error `code`
        DWORD code;
        std::vector<std::wstring> params;
        std::wstring extension;
    };
    // Opens go instance by instance: each configured extension, then the bare name, so two
    // extensions over s0 and s1 give six tries. An error 53 ends the current instance and moves to
    // the next. With one instance the last error picks the result: 0 gives MOVIE_NOT_OPENED, 2
    // MOVIE_NOT_FOUND, 53 SERVER_NOT_FOUND naming \\s0\, 5 the bare code with no event.
    const std::vector<Case> cases = {
        {"nothing opens", {L".A", L".B"}, true, {}, "",
         {"\\\\s0\\p.A", "\\\\s0\\p.B", "\\\\s0\\p", "\\\\s1\\p.A", "\\\\s1\\p.B", "\\\\s1\\p"},
         EVT_QUELLORY_MOVIE_NOT_FOUND, 0, {L"p"}, L""},
        {"the second extension opens", {L".A", L".B"}, true, {}, "\\\\s0\\p.B", {"\\\\s0\\p.A", "\\\\s0\\p.B"},
         EVT_QUELLORY_MEDIA_OUTSIDE_SERVER, 0, {L"x.mxf", L"p.B"}, L".B"},
        {"a network error skips the rest of the instance", {L".A", L".B"}, true, {{"\\\\s0\\p.A", 53}}, "",
         {"\\\\s0\\p.A", "\\\\s1\\p.A", "\\\\s1\\p.B", "\\\\s1\\p"}, EVT_QUELLORY_MOVIE_NOT_FOUND, 0, {L"p"}, L""},
        {"last error 0", {}, false, {{"\\\\s0\\p", 0}}, "", {"\\\\s0\\p"}, EVT_QUELLORY_MOVIE_NOT_OPENED, 0, {L"p"}, L""},
        {"last error 2", {}, false, {{"\\\\s0\\p", 2}}, "", {"\\\\s0\\p"}, EVT_QUELLORY_MOVIE_NOT_FOUND, 0, {L"p"}, L""},
        {"last error 53", {}, false, {{"\\\\s0\\p", 53}}, "", {"\\\\s0\\p"}, EVT_QUELLORY_SERVER_NOT_FOUND, 0,
         {L"\\\\s0\\"}, L""},
        {"last error 5", {}, false, {{"\\\\s0\\p", 5}}, "", {"\\\\s0\\p"}, 0, 5, {}, L""},
        // 13 is a file that is no movie: the system's text, naming the path tried.
        {"no movie description", {}, false, {{"\\\\s0\\p", 13}}, "", {"\\\\s0\\p"}, 0, 13, {}, L""},
        // A description that does not list itself says so, with the same code.
        {"a description that does not list itself", {L".A"}, false, {{"\\\\s0\\p.A", 13, true}}, "",
         {"\\\\s0\\p.A"}, EVT_QUELLORY_MOVIE_OMITS_ITSELF, 13, {L"\\\\s0\\p.A"}, L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w;
        // Both prefixes are preset to p, so nothing is derived and the file's paths lead straight
        // to opening.
        std::string extra = "<CIFSPrefix>p</CIFSPrefix><FTPPrefix>p</FTPPrefix>";
        for (const std::wstring& extension : c.extensions)
            extra += "<FileExtension>" + N(extension) + "</FileExtension>";
        ASSERT_TRUE(w.Configure(extra).IsOK());
        CFileObject& file = w.AddFile();
        // Each cifs URL adds an instance to the file; s0 is added before s1, which is the order
        // the expected tries follow.
        ASSERT_TRUE(file.ParseURLW(L"cifs://s0/p", true).IsOK());
        if (c.secondInstance)
        {
            ASSERT_TRUE(file.ParseURLW(L"cifs://s1/p", true).IsOK());
        }
        ASSERT_TRUE(file.ParseURLW(L"ftp://h/p", true).IsOK());
        for (const auto& open : c.openErrors)
            FakeOmMedia::AddOpenError(open.path, open.code, open.omitsItself);
        // The movie that opens lists x.mxf, which names no server, so a successful open still ends
        // in MEDIA_OUTSIDE_SERVER; the test thus sees which name opened without any operation
        // being made.
        if (!c.opens.empty())
        {
            FakeOmMedia::Movie movie;
            movie.paths = {"x.mxf"};
            FakeOmMedia::AddMovie(c.opens, movie);
        }
        CStatus status = w.transaction->PreProcessArchive(false);
        // Every path tried, in order, as the fake recorded it.
        EXPECT_EQ(FakeOmMedia::Opened(), c.tried);
        for (const FakeOmMedia::Call& call : FakeOmMedia::Calls())
            EXPECT_FALSE(call.writable);
        ASSERT_FALSE(status.IsOK());
        if (c.event)
        {
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
        }
        if (c.code)
        {
            EXPECT_EQ(status.ErrorCode(), c.code) << Message(status);
        }
        EXPECT_STREQ(status.ErrorModule(), "Quellory");
        if (c.event)
        {
            EXPECT_EQ(Params(status), c.params);
        }
        // A bare 13 carries the system's text for the code, and its last parameter is the last
        // path tried.
        if (c.code == 13 && !c.event)
        {
            // The system's text of the code, naming the path tried.
            EXPECT_EQ(Message(status), "The data is invalid");
            EXPECT_EQ(Params(status).back(), W(c.tried.back()));
        }
        // The extension that opened is kept on the file object; empty when nothing opened.
        EXPECT_EQ(file.GetExtension(), c.extension);
    }
}

// ---- media expansion ----------------------------------------------------------------------------

struct MediaCase
{
    const char* name;
    std::vector<std::string> paths;  // below "\\127.0.0.1\fs0\clips\" unless they begin with "\\"
    // Runs after movie.paths are filled and before the movie is registered, so it can edit paths,
    // swap the file object or set transaction fields.
    std::function<void(World&, CFileObject&, FakeOmMedia::Movie&)> setup;
    DWORD event;  // 0 and code 0: success
    DWORD code;
    std::vector<std::wstring> params;
    std::vector<std::pair<std::wstring, bool>> operations;  // (local path below the asset folder, listed last)
    // (folder below the asset folder, file name) of each media file recorded on the file object;
    // the movie itself is not among them.
    std::vector<std::pair<std::wstring, std::wstring>> essence;
    std::vector<std::wstring> remotes;  // when not empty: the operations' remote paths
};

TEST(QuelloryMedia, ExpandsAMovieIntoItsFiles)
{
    const std::string server = "\\\\127.0.0.1\\";
    auto full = [&](const std::string& p) { return p.rfind("\\\\", 0) == 0 ? p : server + "fs0\\clips\\" + p; };
    // Builds a setup that swaps the server-path file for one parsed from a fixed share URL and an
    // FTP URL on the running server, then sets CIFSPrefix to the cifs argument.
    auto urlFile = [](const std::string& cifs, const std::string& ftpPath) {
        return [=](World& w, CFileObject& file, FakeOmMedia::Movie&) {
            // After the clear, the file passed in is no longer the request's, so it is left
            // unused; the test reads the object back from FileObjects.back().
            w.request.FileObjects.clear();
            CFileObject& url = w.AddFile();
            ASSERT_TRUE(url.ParseURLW(W("cifs://127.0.0.1/fs0/clips/a.mov").c_str(), true).IsOK());
            ASSERT_TRUE(url.ParseURLW(W(w.FtpUrl(ftpPath)).c_str(), true).IsOK());
            w.transaction->CIFSPrefix = W(cifs);
            (void)file;
        };
    };
    // Local paths keep the movie's layout below the folder common to all its paths: with a.mov and
    // media.dir files that folder is clips, so a.mov and media.dir\... appear; v\x.mxf and
    // v\sub\y.mxf alone share v and become x.mxf and sub\y.mxf. The movie's own operation is
    // listed last and remote paths use forward slashes. Every failing case expects no operations.
    const std::vector<MediaCase> cases = {
        {"self-contained movie", {"a.mov", "media.dir\\a.v0.mxf", "media.dir\\a.a0.wav"}, nullptr, 0, 0, {},
         {{L"a.mov", true}, {L"media.dir\\a.v0.mxf", false}, {L"media.dir\\a.a0.wav", false}},
         {{L"media.dir", L"a.v0.mxf"}, {L"media.dir", L"a.a0.wav"}},
         {L"fs0/clips/a.mov", L"fs0/clips/media.dir/a.v0.mxf", L"fs0/clips/media.dir/a.a0.wav"}},
        {"common folder below the movie", {"v\\x.mxf", "v\\sub\\y.mxf"}, nullptr, 0, 0, {},
         {{L"x.mxf", false}, {L"sub\\y.mxf", false}}, {{L"", L"x.mxf"}, {L"sub", L"y.mxf"}}, {}},
        {"a path without separator", {},
         [](World&, CFileObject&, FakeOmMedia::Movie& movie) { movie.paths = {"x.mxf"}; },
         EVT_QUELLORY_MEDIA_OUTSIDE_SERVER, 0,
         {L"x.mxf", L"fs0\\clips\\a.mov"}, {}, {}, {}},
        {"a null handle", {"a.mov", "b.mxf"},
         [](World&, CFileObject&, FakeOmMedia::Movie& movie) { movie.nullHandles = {1}; },
         EVT_QUELLORY_MEDIA_NO_HANDLE, 0, {L"1"}, {}, {}, {}},
        // Every file of the movie is checked before its first operation is added.
        {"a file in the metadata file's place", {"a.mov", "b.mxf", "ASSET.xml"},
         [](World& w, CFileObject&, FakeOmMedia::Movie&) { w.request.assetMetadataFile = L"asset.xml"; },
         EVT_METADATA_FILE_PLACE, 0, {L"ASSET.xml"}, {}, {}, {}},
        {"the metadata file's name in a folder", {"a.mov", "media.dir\\asset.xml"},
         [](World& w, CFileObject&, FakeOmMedia::Movie&) { w.request.assetMetadataFile = L"asset.xml"; }, 0, 0, {},
         {{L"a.mov", true}, {L"media.dir\\asset.xml", false}}, {{L"media.dir", L"asset.xml"}}, {}},
        {"an empty path", {"a.mov"},
         [](World&, CFileObject&, FakeOmMedia::Movie& movie) { movie.paths[0].clear(); },
         EVT_QUELLORY_MEDIA_PATH_EMPTY, 0, {L"0"}, {}, {}, {}},
        {"another server", {"\\\\s9\\fs0\\clips\\b.mxf"}, nullptr, EVT_QUELLORY_MEDIA_OUTSIDE_SERVER, 0,
         {L"\\\\s9\\fs0\\clips\\b.mxf", L"fs0\\clips\\a.mov"}, {}, {}, {}},
        {"not below Path", {"\\\\127.0.0.1\\fs0\\other\\b.mxf"},
         [](World& w, CFileObject&, FakeOmMedia::Movie&) {
             // The replacement file has an empty server path and Path is set to fs0/clips, so
             // b.mxf under fs0/other falls outside it; the parameter gives that media path in FTP
             // form.
             w.request.FileObjects.clear();
             ASSERT_TRUE(w.AddFile().AddServerPath(L"", L"a.mov", true).IsOK());
             w.transaction->Path = L"fs0/clips";
         },
         EVT_QUELLORY_MEDIA_OUTSIDE_PATH, 0, {L"fs0/other/b.mxf", L"fs0\\clips\\a.mov"}, {}, {}, {}},
        {"URL file outside the CIFS prefix", {"a.mov"}, urlFile("fs1", "fs0/clips/a.mov"),
         EVT_QUELLORY_CIFS_PREFIX_MISMATCH, 0, {L"fs0\\clips\\a.mov", L"fs1"}, {}, {}, {}},
        {"URL file through both prefixes", {"a.mov"},
         [&](World& w, CFileObject& file, FakeOmMedia::Movie& movie) {
             // The plain urlFile setup runs first, then the FTP prefix media/fs0 makes the remote
             // path media/fs0/clips/a.mov while the local path keeps clips\a.mov below the share
             // prefix fs0.
             urlFile("fs0", "media/fs0/clips/a.mov")(w, file, movie);
             w.transaction->FTPPrefix = L"media/fs0";
         },
         0, 0, {}, {{L"clips\\a.mov", true}}, {}, {L"media/fs0/clips/a.mov"}},
        {"a dot-dot component", {"a.mov", "media.dir\\..\\..\\..\\etc\\b.mxf"}, nullptr, 0, ERROR_INVALID_PARAMETER, {},
         {}, {}, {}},
        {"movie information fails", {"a.mov"},
         [](World&, CFileObject&, FakeOmMedia::Movie& movie) { movie.infoError = 5; }, 0, 5, {}, {}, {}, {}},
        {"a path fails", {"a.mov", "b.mxf"},
         [](World&, CFileObject&, FakeOmMedia::Movie& movie) { movie.pathErrors = {{1, 5}}; }, 0, 5, {}, {}, {}, {}},
        // 122 names the movie and the media file, and no operation is added.
        {"a path over the limit", {"a.mov", "media.dir\\" + std::string(240, 'v') + ".mxf", "b.mxf"}, nullptr,
         EVT_QUELLORY_MEDIA_PATH_TOO_LONG, 0,
         {L"fs0\\clips\\a.mov", L"1", W("\\\\127.0.0.1\\fs0\\clips\\media.dir\\" + std::string(240, 'v') + ".mxf")},
         {}, {}, {}},
        {"a path that even the naming buffer can't hold", {"a.mov", std::string(5000, 'w')}, nullptr,
         EVT_QUELLORY_MEDIA_PATH_TOO_LONG, 0, {L"fs0\\clips\\a.mov", L"1", L"(longer than 4095 bytes)"}, {}, {}, {}},
    };
    for (const MediaCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(true);
        // Each case gets a fresh server holding the same files, each with its own path as content,
        // so size queries succeed for whatever paths a case ends up sending.
        for (const char* f : {"fs0/clips/a.mov", "fs0/clips/media.dir/a.v0.mxf", "fs0/clips/media.dir/a.a0.wav",
                              "fs0/clips/v/x.mxf", "fs0/clips/v/sub/y.mxf", "media/fs0/clips/a.mov", "fs0/clips/b.mxf",
                              "fs0/clips/media.dir/asset.xml"})
            WriteWholeFile(w.server->Path(f), f);
        // No prefixes are configured; for the server-path file they come from its path.
        ASSERT_TRUE(w.Configure().IsOK());
        CFileObject& file = w.AddFile();
        ASSERT_TRUE(file.AddServerPath(L"fs0/clips", L"a.mov", true).IsOK());
        FakeOmMedia::Movie movie;
        for (const std::string& p : c.paths)
            movie.paths.push_back(full(p));
        if (c.setup)
            c.setup(w, file, movie);
        // An ASSERT failing inside setup only returns from the lambda, so the fatal failure is
        // checked here before the transaction runs.
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // The movie opens through whichever server name the file's share connection gives.
        FakeOmMedia::AddMovie(server + "fs0\\clips\\a.mov", movie);
        FakeOmMedia::AddMovie("\\\\127.0.0.1\\fs0\\clips\\a.mov", movie);
        // Read only after setup, which may have replaced the file object.
        CFileObject& object = w.request.FileObjects.back();
        CStatus status = w.transaction->PreProcessArchive(false);
        // Event cases also compare parameters; the overlong paths give (movie, media index, full
        // path), or a placeholder when the path exceeds the naming buffer. Code-only cases (a
        // dot-dot component giving ERROR_INVALID_PARAMETER, a failing information or path query
        // giving 5) check just the code.
        if (c.event)
        {
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
            EXPECT_EQ(Params(status), c.params);
        }
        else if (c.code)
            EXPECT_EQ(status.ErrorCode(), c.code) << Message(status);
        else
        {
            EXPECT_TRUE(status.IsOK()) << Message(status);
        }
        if (!status.IsOK())
        {
            EXPECT_STREQ(status.ErrorModule(), "Quellory");
        }
        std::vector<std::pair<std::wstring, bool>> ops;
        std::vector<std::wstring> remotes;
        // Asset folder: archive root plus the file's archive path plus a backslash; every
        // operation's local path must start with it before the remainder is compared.
        const std::wstring asset = w.Local(object.GetArchivePath() + L"\\");
        for (const World::Op& op : w.Operations())
        {
            EXPECT_EQ(op.localPath.rfind(asset, 0), 0u) << N(op.localPath);
            ops.emplace_back(op.localPath.substr(asset.size()), op.listedLast);
            remotes.push_back(op.remote);
        }
        EXPECT_EQ(ops, c.operations);
        if (!c.remotes.empty())
        {
            EXPECT_EQ(remotes, c.remotes);
        }
        // Copied into a vector of pairs so it compares directly with the expected essence list.
        std::vector<std::pair<std::wstring, std::wstring>> essence(object.GetEssenceFiles().begin(),
                                                                   object.GetEssenceFiles().end());
        EXPECT_EQ(essence, c.essence);
    }
}

TEST(QuelloryMedia, MoveFlagReachesEveryOperation)
{
    World w(true);
    WriteWholeFile(w.server->Path("fs0/clips/a.mov"), "movie");
    WriteWholeFile(w.server->Path("fs0/clips/m/a.mxf"), "media");
    ASSERT_TRUE(w.Configure().IsOK());
    ASSERT_TRUE(w.AddFile().AddServerPath(L"fs0/clips", L"a.mov", true).IsOK());
    FakeOmMedia::Movie movie;
    movie.paths = {"\\\\127.0.0.1\\fs0\\clips\\a.mov", "\\\\127.0.0.1\\fs0\\clips\\m\\a.mxf"};
    FakeOmMedia::AddMovie("\\\\127.0.0.1\\fs0\\clips\\a.mov", movie);
    // true asks for a move, so every operation carries the Move type; TotalBytes is 10 from the
    // two five-byte files, movie and media.
    ASSERT_TRUE(w.transaction->PreProcessArchive(true).IsOK());
    std::vector<World::Op> ops = w.Operations();
    ASSERT_EQ(ops.size(), 2u);
    for (const World::Op& op : ops)
        EXPECT_EQ(op.opType, CTransaction::COperation::Move);
    EXPECT_EQ(w.transaction->TotalBytes.load(), 10u);
}

// ---- restore ------------------------------------------------------------------------------------

TEST(QuelloryRestore, PlacesABareTempOnTheMediaVolume)
{
    // The archived file is missing, so each case ends in the size query (2), after the placement.
    struct Case
    {
        const char* name;
        const wchar_t* temp;
        const wchar_t* cifsUrl;  // null: an ftp-only URL file
        const wchar_t* ftpUrl;
        DWORD event;             // 0: the size query's operating-system error 2
        std::vector<std::wstring> params;
        std::wstring placed;
    };
    // A Temp without a slash goes into the share's FTP folder: FTP prefix fs0 gives fs0/tmp,
    // media/fs0 gives media/fs0/tmp. A Temp with a slash is used as written, even where the
    // prefixes do not line up. Without a share connection Temp stays tmp and NO_SHARE_FOLDER names
    // the FTP folder.
    const std::vector<Case> cases = {
        {"same first folder", L"tmp", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/fs0/clips/a.mov", 0, {}, L"fs0/tmp"},
        {"FTP root above the share", L"tmp", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/media/fs0/clips/a.mov", 0, {},
         L"media/fs0/tmp"},
        {"not lined up", L"tmp", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/media/other/a.mov",
         EVT_QUELLORY_FTP_SHARE_MISMATCH, {L"media/other/", L"fs0\\clips"}, L"media/fs0/tmp"},
        {"a Temp with a slash stays", L"a/tmp", L"cifs://s0/fs0/clips/a.mov", L"ftp://h/media/other/a.mov", 0, {},
         L"a/tmp"},
        {"no share connection", L"tmp", nullptr, L"ftp://h/clips/a.mov", EVT_QUELLORY_NO_SHARE_FOLDER, {L"clips/"},
         L"tmp"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // No FTP server is needed, as each case stops at or before the size query.
        World w;
        ASSERT_TRUE(w.Configure("<Temp>" + N(c.temp) + "</Temp>").IsOK());
        CFileObject& file = w.AddFile();
        if (c.cifsUrl)
        {
            ASSERT_TRUE(file.ParseURLW(c.cifsUrl, false).IsOK());
        }
        ASSERT_TRUE(file.ParseURLW(c.ftpUrl, false).IsOK());
        w.sim.WriteFile(E, "Media/a.mov/other.mxf", "x");  // the folder, not the file
        // Temp is placed before the archived file is looked up, so it is checked whatever the
        // status.
        CStatus status = w.transaction->PreProcessRestore();
        if (c.event)
        {
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
            EXPECT_STREQ(status.ErrorModule(), "Quellory");
            EXPECT_EQ(Params(status), c.params);
        }
        else
        {
            // ERROR_FILE_NOT_FOUND: only other.mxf was written, never a.mov itself.
            EXPECT_EQ(status.ErrorCode(), ERROR_FILE_NOT_FOUND) << Message(status);
        }
        EXPECT_EQ(w.transaction->Temp, c.placed);
    }
}

TEST(QuelloryRestore, RestoresAClipFolderInItsLayout)
{
    struct File
    {
        std::string inner;  // below the clip's archived folder
        std::wstring remote;
        std::wstring local;  // below the clip's archived folder, '\' separated
        bool listedLast;
    };
    struct Case
    {
        const char* name;
        std::string description;  // below the clip's archived folder; it lists the files below it
        std::vector<File> files;  // the description among them
    };
    // The remote path drops the folder common to the clip's files: with the description at
    // v/a.mov, v/x.mxf goes to fs0/clips/x.mxf, while the local path keeps v\x.mxf. The
    // description file is checked as listed last in both cases.
    const std::vector<Case> cases = {
        {"movie and media folder", "a.mov",
         {{"a.mov", L"fs0/clips/a.mov", L"a.mov", true},
          {"media.dir/a.v0.mxf", L"fs0/clips/media.dir/a.v0.mxf", L"media.dir\\a.v0.mxf", false}}},
        // Were the metadata file (at the top) counted, the common folder would be the top and the
        // files would land in v/ on the server.
        {"everything in one folder", "v/a.mov",
         {{"v/a.mov", L"fs0/clips/a.mov", L"v\\a.mov", true},
          {"v/x.mxf", L"fs0/clips/x.mxf", L"v\\x.mxf", true},
          {"v/y.mxf", L"fs0/clips/y.mxf", L"v\\y.mxf", true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(true);
        ASSERT_TRUE(w.Configure("<Temp>tmp</Temp>").IsOK());
        CFileObject& clip = w.AddFile();
        ASSERT_TRUE(clip.AddServerPath(L"fs0/clips", L"a.mov", true).IsOK());
        // The description's folder, slash included: a.mov gives "" and v/a.mov gives "v/"; media
        // lines are written relative to it.
        const std::string folder = c.description.substr(0, c.description.rfind('/') + 1);
        std::string description = "TAVFLOW-MOVIE 1\n";
        for (const File& f : c.files)
            description += "media " + f.inner.substr(folder.size()) + "\n";
        size_t bytes = 0;
        for (const File& f : c.files)
        {
            // The description file holds the listing and every other file "12345", and bytes adds
            // both, so TotalBytes counts the description but never asset.xml.
            const std::string content = f.inner == c.description ? description : "12345";
            w.sim.WriteFile(E, "Media/a.mov/" + f.inner, content);
            bytes += content.size();
        }
        // The metadata file sits at the top of the clip folder and is never restored or counted.
        w.sim.WriteFile(E, "Media/a.mov/asset.xml", "<Metadata/>");
        CStatus status = w.transaction->PreProcessRestore();
        ASSERT_TRUE(status.IsOK()) << Message(status);
        // The bare Temp tmp is placed in the share's folder, fs0/tmp.
        EXPECT_EQ(w.transaction->Temp, L"fs0/tmp");
        std::vector<World::Op> ops = w.Operations();
        // Sorted by remote path, the order the expectation table lists the files in.
        std::sort(ops.begin(), ops.end(), [](const World::Op& a, const World::Op& b) { return a.remote < b.remote; });
        const std::wstring asset = w.Local(clip.GetArchivePath() + L"\\");
        std::vector<World::Op> expected;
        for (const File& f : c.files)
            expected.push_back({f.remote, asset + f.local, f.listedLast, CTransaction::COperation::Restore});
        EXPECT_EQ(ops, expected);
        EXPECT_EQ(w.transaction->TotalBytes.load(), bytes);
    }
}

TEST(QuelloryRestore, AClipThatRestoresNothingFails)
{
    // Run alone and after a clip that restores, so an earlier object's operations cannot hide the
    // failure.
    for (bool afterAnother : {false, true})
    {
        SCOPED_TRACE(afterAnother ? "after an object with operations" : "first object");
        World w(true);
        ASSERT_TRUE(w.Configure("<Temp>fs0/tmp</Temp>").IsOK());
        if (afterAnother)
        {
            ASSERT_TRUE(w.AddFile().AddServerPath(L"fs0/clips", L"full.mov", true).IsOK());
            // A whole clip whose description lists only itself.
            w.sim.WriteFile(E, "Media/full.mov/full.mov", "TAVFLOW-MOVIE 1\nmedia full.mov\n");
        }
        ASSERT_TRUE(w.AddFile().AddServerPath(L"fs0/clips", L"empty.mov", true).IsOK());
        w.sim.WriteFile(E, "Media/empty.mov/asset.xml", "<Metadata/>");  // only what is never restored
        CStatus status = w.transaction->PreProcessRestore();
        EXPECT_EQ(status.ErrorEvent(), EVT_QUELLORY_CLIP_NO_OPERATION) << Message(status);
        EXPECT_STREQ(status.ErrorModule(), "Quellory");
        // The parameter is the object's name, the clip that yields nothing.
        EXPECT_EQ(Params(status), (std::vector<std::wstring>{L"empty.mov"}));
        // Every object is looked at before the first operation is added: none is.
        EXPECT_EQ(w.Operations().size(), 0u);
    }
}

// The archived movie description lists the clip's files: one it names that the archive misses
// fails the restore before any operation is added, whatever metadata the clip has; the
// description itself is added after its media, so it goes into place after them.
TEST(QuelloryRestore, ChecksTheFilesTheArchivedDescriptionLists)
{
    const std::string header = "TAVFLOW-MOVIE 1\n";
    struct Case
    {
        const char* name;
        std::string extensions;  // FileExtension elements
        std::wstring object;     // the object's name (its archive folder below Media)
        std::vector<std::pair<std::string, std::string>> files;  // below the object's folder
        DWORD event;             // 0 with code 0: restored
        DWORD code;
        std::wstring missing;    // the file the failure names
        std::wstring last;       // the local path (below the folder) of the last operation added
        // Defaults to 0 for the failing cases, which add no operation.
        size_t restored = 0;     // how many files are restored
    };
    // With extensions .mxf then .mov and object a, a.mxf lacks the header so a.mov is the
    // description, and gone.wav is missing. A description in clips/ makes clips the common folder,
    // so the missing file is named clips\m\gone.mxf. A file without the header is no description,
    // and a line other than media makes the listing ERROR_INVALID_DATA.
    const std::vector<Case> cases = {
        // A file the description does not list is no part of the clip: it is not restored.
        {"every listed file archived", "", L"a.mov",
         {{"a.mov", header + "media a.mov\nmedia media.dir/v.mxf\nmedia top.wav\n"},
          {"media.dir/v.mxf", "v"}, {"top.wav", "t"}, {"zz.txt", "not listed"}},
         0, 0, L"", L"a.mov", 3},
        {"a listed file missing", "", L"a.mov",
         {{"a.mov", header + "media a.mov\nmedia media.dir/v.mxf\nmedia media.dir/gone.mxf\n"}, {"media.dir/v.mxf", "v"}},
         EVT_QUELLORY_ESSENCE_MISSING, 0, L"media.dir\\gone.mxf", L""},
        {"found by its extension", "<FileExtension>.mxf</FileExtension><FileExtension>.mov</FileExtension>", L"a",
         {{"a.mov", header + "media a.mov\nmedia gone.wav\n"}, {"a.mxf", "not the movie's description"}},
         EVT_QUELLORY_ESSENCE_MISSING, 0, L"gone.wav", L""},
        {"in the clip's common folder", "", L"a.mov",
         {{"clips/a.mov", header + "media a.mov\nmedia m/v.mxf\n"}, {"clips/m/v.mxf", "v"}}, 0, 0, L"",
         L"clips\\a.mov", 2},
        {"missing below the common folder", "", L"a.mov",
         {{"clips/a.mov", header + "media a.mov\nmedia m/gone.mxf\n"}, {"clips/m/v.mxf", "v"}},
         EVT_QUELLORY_ESSENCE_MISSING, 0, L"clips\\m\\gone.mxf", L""},
        // No movie description: nothing says which files are whole, so nothing is restored.
        {"no description", "", L"a.mov", {{"a.mov", "12345"}, {"media.dir/v.mxf", "v"}},
         EVT_QUELLORY_ESSENCE_MISSING, 0, L"a.mov", L""},
        {"a broken description", "", L"a.mov", {{"a.mov", header + "media a.mov\nclip a\n"}}, 0,
         ERROR_INVALID_DATA, L"", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(true);
        ASSERT_TRUE(w.Configure("<Temp>fs0/tmp</Temp>" + c.extensions).IsOK());
        CFileObject& clip = w.AddFile();
        ASSERT_TRUE(clip.AddServerPath(L"fs0/clips", c.object, true).IsOK());
        for (const auto& [inner, content] : c.files)
            w.sim.WriteFile(E, "Media/" + N(c.object) + "/" + inner, content);
        // Without search metadata: the metadata file names no essence files.
        w.sim.WriteFile(E, "Media/" + N(c.object) + "/asset.xml", "<Metadata/>");
        CStatus status = w.transaction->PreProcessRestore();
        if (c.event == 0 && c.code == 0)
        {
            ASSERT_TRUE(status.IsOK()) << Message(status);
            std::vector<World::Op> ops = w.Operations();
            // Only listed files are counted; zz.txt is not.
            EXPECT_EQ(ops.size(), c.restored);
            if (!c.last.empty())
            {
                ASSERT_FALSE(ops.empty());
                // The last operation is the description, and it is listed last.
                EXPECT_EQ(ops.back().localPath, w.Local(clip.GetArchivePath() + L"\\" + c.last));
                EXPECT_TRUE(ops.back().listedLast);
            }
            continue;
        }
        if (c.event)
        {
            EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
            // Parameters: the file named missing, then the clip's archive path.
            EXPECT_EQ(Params(status), (std::vector<std::wstring>{c.missing, clip.GetArchivePath()}));
        }
        else
        {
            EXPECT_EQ(status.ErrorCode(), c.code) << Message(status);
        }
        EXPECT_STREQ(status.ErrorModule(), "Quellory");
        EXPECT_TRUE(w.Operations().empty());
    }
}

// A clip's archived folder as an archive cut short leaves it (its working names, some files
// renamed into place, no description yet) or with files the description does not list: the
// restore sends only the description and what it names; a folder without its description is
// refused naming it, whatever its metadata file names, and one where a file of the clip is also
// under its working name is refused naming that; nothing reaches the server then.
TEST(QuelloryRestore, OnlyTheDescriptionAndWhatItNamesAreEverSent)
{
    const std::string header = "TAVFLOW-MOVIE 1\n";
    // Lists the movie and two media files below media.dir.
    const std::string description = header + "media a.mov\nmedia media.dir/a.v0.mxf\nmedia media.dir/a.a0.wav\n";
    // Metadata naming the same files, used to show that it does not stand in for a missing
    // description.
    const std::string essence = "<Metadata><Title>t</Title><Asset>a.mov</Asset><File>media.dir\\a.v0.mxf</File>"
                                "<File>media.dir\\a.a0.wav</File></Metadata>";
    struct Case
    {
        const char* name;
        std::string extensions;
        std::wstring object;
        std::vector<std::pair<std::string, std::string>> files;  // below the object's folder
        std::string metadata;                                     // the asset metadata file
        std::vector<std::wstring> sent;                           // remote paths, sorted; empty: refused
        DWORD event;                                              // the refusal
        std::wstring named;                                       // what it names
    };
    // A working name ends in .tmp. One whose plain name the description does not list is ignored,
    // like any unlisted file; one whose plain name it lists makes the clip CLIP_NOT_WHOLE, naming
    // the working name. A description only under a.mov.tmp is not found. With extensions .mxf and
    // .mov the names tried are joined with "; ", bare name last.
    const std::vector<Case> cases = {
        {"a whole clip beside a stray file and the working name of a file it does not list", "", L"a.mov",
         {{"a.mov", description}, {"media.dir/a.v0.mxf", "v0"}, {"media.dir/a.a0.wav", "a0"},
          {"media.dir/a.v1.mxf.tmp", "half"}, {"media.dir/notes.txt", "stray"}},
         "<Metadata/>",
         {L"fs0/clips/a.mov", L"fs0/clips/media.dir/a.a0.wav", L"fs0/clips/media.dir/a.v0.mxf"}, 0, L""},
        {"a file of the clip also under its working name", "", L"a.mov",
         {{"a.mov", description}, {"media.dir/a.v0.mxf", "v0"}, {"media.dir/a.a0.wav", "a0"},
          {"media.dir/a.a0.wav.tmp", "half"}},
         "<Metadata/>", {}, EVT_QUELLORY_CLIP_NOT_WHOLE, L"media.dir\\a.a0.wav.tmp"},
        {"cut during the prepare's renames", "", L"a.mov",
         {{"media.dir/a.v0.mxf", "v0"}, {"media.dir/a.a0.wav.tmp", "a0"}, {"a.mov.tmp", description}},
         "<Metadata/>", {}, EVT_QUELLORY_ESSENCE_MISSING, L"a.mov"},
        {"cut during the prepare's renames, the metadata naming what is there", "", L"a.mov",
         {{"media.dir/a.v0.mxf", "v0"}, {"media.dir/a.a0.wav", "a0"}, {"a.mov.tmp", description}}, essence, {},
         EVT_QUELLORY_ESSENCE_MISSING, L"a.mov"},
        {"cut during the downloads", "", L"a.mov",
         {{"media.dir/a.v0.mxf.tmp", "v"}, {"media.dir/a.a0.wav.tmp", "a"}, {"a.mov.tmp", "TAVF"}}, "<Metadata/>", {},
         EVT_QUELLORY_ESSENCE_MISSING, L"a.mov"},
        {"no description under any name tried", "<FileExtension>.mxf</FileExtension><FileExtension>.mov</FileExtension>",
         L"a", {{"a.mxf", "a media file of the clip's name"}, {"a.mov.tmp", description}}, "<Metadata/>", {},
         EVT_QUELLORY_ESSENCE_MISSING, L"a.mxf; a.mov; a"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(true);
        ASSERT_TRUE(w.Configure("<Temp>fs0/tmp</Temp>" + c.extensions).IsOK());
        CFileObject& clip = w.AddFile();
        ASSERT_TRUE(clip.AddServerPath(L"fs0/clips", c.object, true).IsOK());
        for (const auto& [inner, content] : c.files)
            w.sim.WriteFile(E, "Media/" + N(c.object) + "/" + inner, content);
        w.sim.WriteFile(E, "Media/" + N(c.object) + "/asset.xml", c.metadata);
        CStatus status = w.transaction->PreProcessRestore();
        // Collected even when refused, so any operation that was added shows up against an empty
        // expectation.
        std::vector<std::wstring> sent;
        for (const World::Op& op : w.Operations())
            sent.push_back(op.remote);
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.sent);
        if (!c.sent.empty())
        {
            EXPECT_TRUE(status.IsOK()) << Message(status);
            continue;
        }
        EXPECT_EQ(status.ErrorEvent(), c.event) << Message(status);
        // Refusals name the file, then the clip's archive path.
        EXPECT_EQ(Params(status), (std::vector<std::wstring>{c.named, clip.GetArchivePath()}));
    }
}

// A clip the archive does not hold at all is named as such, not by a folder that is missing.
TEST(QuelloryRestore, AClipTheArchiveDoesNotHoldIsNamed)
{
    World w(true);
    ASSERT_TRUE(w.Configure("<Temp>fs0/tmp</Temp>").IsOK());
    CFileObject& clip = w.AddFile();
    // Nothing is written under Media/never.mov, so the archive holds no folder for it.
    ASSERT_TRUE(clip.AddServerPath(L"fs0/clips", L"never.mov", true).IsOK());
    CStatus status = w.transaction->PreProcessRestore();
    EXPECT_EQ(status.ErrorEvent(), EVT_NOT_IN_ARCHIVE) << Message(status);
    EXPECT_STREQ(status.ErrorModule(), "Quellory");
    EXPECT_NE(status.ErrorMessage().find(L"never.mov is not in the archive"), std::wstring::npos) << Message(status);
    EXPECT_TRUE(w.Operations().empty());
}

}  // namespace

namespace {
TEST(QuelloryMedia, AnOperationTheRequestRefusesEndsThePreProcessing)
{
    // The request refuses (the job has ended): the transaction deletes the operation it made, and
    // the refusal is the result (LeakSanitizer reports an operation left behind).
    World w(true);
    WriteWholeFile(w.server->Path("fs0/clips/a.mov"), "movie");
    ASSERT_TRUE(w.Configure().IsOK());
    ASSERT_TRUE(w.AddFile().AddServerPath(L"fs0/clips", L"a.mov", true).IsOK());
    FakeOmMedia::Movie movie;
    movie.paths = {"\\\\127.0.0.1\\fs0\\clips\\a.mov", "\\\\127.0.0.1\\fs0\\clips\\b.mxf"};
    FakeOmMedia::AddMovie("\\\\127.0.0.1\\fs0\\clips\\a.mov", movie);
    // Every AddOperation call is refused with this status, and the refusal becomes the result
    // unchanged.
    w.request.addOperationResult = FakeFailure(ERROR_INVALID_HANDLE);
    CStatus status = w.transaction->PreProcessArchive(false);
    EXPECT_EQ(status.ErrorCode(), ERROR_INVALID_HANDLE) << Message(status);
    // One logged call only: the first refusal ends the pre-processing.
    EXPECT_EQ(w.request.CallsNamed("AddOperation").size(), 1u);  // the first refusal ends it
    // Nothing is left with the request, and neither files nor essence were counted for the refused
    // operation.
    EXPECT_TRUE(w.request.Operations().empty());
    EXPECT_EQ(w.transaction->TotalFiles.load(), 0u);
    EXPECT_TRUE(w.request.FileObjects.back().GetEssenceFiles().empty());
}
}  // namespace

namespace {
TEST(QuelloryMedia, AFileOfAnUnconfiguredServerIsFetchedFromItsUrl)
{
    // A protocol item names no server: every connection, the transfer's included, comes from the
    // file's URL alone.
    World w(true);
    const std::string content = PatternBytes(200000, 4);
    WriteWholeFile(w.server->Path("src/u.bin"), content);
    // Prefixes are set directly instead of through Configure, so the configured parameters name no
    // server and the transfer uses the URL's connection alone.
    w.transaction->CIFSPrefix = L"m";
    w.transaction->FTPPrefix = L"m";
    ASSERT_TRUE(w.transaction->GetConfiguredParams().Server.empty());
    ASSERT_TRUE(w.AddFile().ParseURLW(W(w.FtpUrl("src/u.bin")).c_str(), false).IsOK());
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CTransaction::COperation*> completed;
    // Runs when an operation completes: records it under the lock and wakes the waiter, returning
    // an OK status.
    w.request.onOperationComplete = [&](CTransaction::COperation* operation, const CStatus&) {
        std::lock_guard<std::mutex> guard(lock);
        completed.push_back(operation);
        changed.notify_all();
        return CStatus();
    };
    CStatus status = w.transaction->PreProcessArchive(false);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    // Sealed before the single operation is started.
    ASSERT_TRUE(w.transaction->Seal().IsOK());
    std::vector<CTransaction::COperation*> operations = w.request.Operations();
    ASSERT_EQ(operations.size(), 1u);
    ASSERT_TRUE(operations[0]->StartProcessing().IsOK());
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits up to 120 seconds for the completion callback; a timeout fails the test here.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return !completed.empty(); }));
    }
    EXPECT_TRUE(completed[0]->CompleteProcessing().IsOK());
    // No Fail call was made on the request.
    EXPECT_TRUE(w.request.CallsNamed("Fail").empty());
    // The file is archived with its name as a folder: Media/u.bin/u.bin.
    EXPECT_EQ(ReadWholeFile(w.sim.PosixPath(E, "Media/u.bin/u.bin")), content);
}
}  // namespace

namespace {
// A clip restored over an older one whose rename of one file is refused at the commit: the
// server keeps the old clip, every file of it, and nothing of the new one.
TEST(QuelloryRestore, ARefusedRenameAtCommitKeepsEveryFileOfTheOldClip)
{
    FtpServer::Options options;
    options.replies = {"[2]RNTO fs0/clips/media.dir/a.a0.mxf=550 Refused."};  // the rename and its retry
    World w(options);
    ASSERT_TRUE(w.Configure("<Temp>tmp</Temp>").IsOK());
    CFileObject& clip = w.AddFile();
    ASSERT_TRUE(clip.AddServerPath(L"fs0/clips", L"a.mov", true).IsOK());
    const std::vector<std::string> files = {"a.mov", "media.dir/a.v0.mxf", "media.dir/a.a0.mxf"};
    std::string description = "TAVFLOW-MOVIE 1\n";
    for (const std::string& f : files)
        description += "media " + f + "\n";
    for (const std::string& f : files)
    {
        // The archive holds "new ..." contents and the server "old ...", so each file shows which
        // side it came from.
        w.sim.WriteFile(E, "Media/a.mov/" + f, f == "a.mov" ? description : "new " + f);
        WriteWholeFile(w.server->Path("fs0/clips/" + f), "old " + f);
    }
    w.sim.WriteFile(E, "Media/a.mov/asset.xml", "<Metadata/>");
    // Snapshot of the server tree before anything runs, to show no renamed or temporary file stays
    // behind.
    const std::vector<std::string> before = TreeOf(w.server->Folder());
    OperationRunner runner(w.request);
    CStatus status = w.transaction->PreProcessRestore();
    ASSERT_TRUE(status.IsOK()) << Message(status);
    ASSERT_EQ(w.request.Operations().size(), files.size());
    // Runs every operation and the commit; the scripted RNTO refusal makes the whole run fail.
    status = runner.Run(*w.transaction);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(TreeOf(w.server->Folder()), before);
    for (const std::string& f : files)
    {
        const std::string path = w.server->Path("fs0/clips/" + f);
        // Each file is still present with its old content; a missing one reads as "(missing)" and
        // fails the comparison.
        EXPECT_EQ(FileExists(path) ? ReadWholeFile(path) : "(missing)", "old " + f);
    }
}
}  // namespace
