// File objects: URLs, archive and server paths, catalogue lookups, essence files and the commit
// of an asset's metadata.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "core/FileObject.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/PluginDoubles.h"
#include "tests/support/TempDir.h"

namespace {

std::string Narrow(const std::wstring& text)
{
    return Utf8FromWide(text);
}

std::wstring Param(const CStatus& status, unsigned i)
{
    return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
}

// ---- CConnectionParams ---------------------------------------------------------------------

TEST(ConnectionParams, ServerNamesAndSeparatorsPerProtocol)
{
    struct Case
    {
        const wchar_t* protocol;
        const wchar_t* serverName;
        const wchar_t* separator;
    };
    const Case cases[] = {{L"file", L"", L"\\"},         {L"FILE", L"", L"\\"},
                          {L"ftp", L"//srv/", L"/"},     {L"Ftp", L"//srv/", L"/"},
                          {L"cifs", L"\\\\srv\\", L"\\"}, {L"omfs", L"\\\\srv\\", L"\\"},
                          {L"local", L"\\\\srv\\", L"\\"}};
    for (const auto& c : cases)
    {
        CConnectionParams params;
        params.Protocol = c.protocol;
        params.Server = L"srv";
        EXPECT_EQ(params.GetServerName(), c.serverName) << Narrow(c.protocol);
        EXPECT_STREQ(CConnectionParams::Separator(c.protocol), c.separator);
        EXPECT_TRUE(params.IsProtocol(L"FTP") == (std::wstring(c.separator) == L"/"));
    }
}

TEST(ConnectionParams, OverwriteCopiesOnlyGivenFields)
{
    CConnectionParams base;
    base.Protocol = L"ftp";
    base.Server = L"a";
    base.Port = L"21";
    base.User = L"u";
    base.Password = L"p";
    CConnectionParams other;
    other.Server = L"b";
    other.Password = L"q";
    base.Overwrite(other);
    EXPECT_EQ(base.Protocol, L"ftp");
    EXPECT_EQ(base.Server, L"b");
    EXPECT_EQ(base.Port, L"21");
    EXPECT_EQ(base.User, L"u");
    EXPECT_EQ(base.Password, L"q");
}

// ---- URLs ------------------------------------------------------------------------------------

struct UrlCase
{
    const char* label;
    const wchar_t* url;
    DWORD event;  // 0: parsed
    const wchar_t* protocol;
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* server;
    const wchar_t* port;
    const wchar_t* folder;
    const wchar_t* file;
};

class UrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, ParsesOrRefuses)
{
    const UrlCase& c = GetParam();
    CWFSearchAPI search;
    CFileObject object(search, L"", L"");
    CStatus status = object.ParseURLW(c.url, true);
    if (c.event)
    {
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorEvent(), c.event) << Narrow(status.ErrorMessage());
        EXPECT_FALSE(object.IsURL());
        EXPECT_EQ(object.GetProtocol(0), L"");
        return;
    }
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_TRUE(object.IsURL());
    EXPECT_TRUE(object.IsAsset());
    std::wstring lower = c.protocol;
    for (auto& ch : lower)
        ch = (wchar_t)towlower(ch);
    EXPECT_EQ(object.GetProtocol(0), lower);
    CConnectionParams params = object.GetServer(c.protocol, 0);
    EXPECT_EQ(params.Protocol, c.protocol);
    EXPECT_EQ(params.User, c.user);
    EXPECT_EQ(params.Password, c.password);
    EXPECT_EQ(params.Server, c.server);
    EXPECT_EQ(params.Port, c.port);
    EXPECT_EQ(object.GetServerFolder(c.protocol, 0), c.folder);
    EXPECT_EQ(object.GetObjectName(), c.file);
}

// A port the connection cannot use is refused saying so, with the URL's password masked.
TEST(UrlPort, RefusalSaysWhyInItsMessage)
{
    CWFSearchAPI search;
    CFileObject object(search, L"", L"");
    CStatus status = object.ParseURLW(L"ftp://u:secret@host:90536/a.mxf", false);
    EXPECT_EQ(status.ErrorEvent(), EVT_URL_PORT_NOT_VALID);
    EXPECT_EQ(status.ErrorCode(), 87u);
    EXPECT_EQ(status.ErrorMessage(),
              L"The value 90536 of the parameter port (from 1 to 65535) of the URL ftp://u:***@host:90536/a.mxf is "
              L"not valid");
}

UrlCase Refused(const char* label, const wchar_t* url, DWORD event)
{
    return UrlCase{label, url, event, L"", L"", L"", L"", L"", L"", L""};
}

constexpr DWORD kMalformed = EVT_URL_MALFORMED;
constexpr DWORD kNoServer = EVT_URL_NO_SERVER;
constexpr DWORD kInvalid = EVT_SYSTEM_ERROR_OBJECT;
constexpr DWORD kPort = EVT_URL_PORT_NOT_VALID;

INSTANTIATE_TEST_SUITE_P(
    Table, UrlTest,
    ::testing::Values(
        UrlCase{"full", L"ftp://u:p@host:21/clips/a.mxf", 0, L"ftp", L"u", L"p", L"host", L"21", L"clips", L"a.mxf"},
        UrlCase{"no_folder", L"ftp://host/a.mxf", 0, L"ftp", L"", L"", L"host", L"", L"", L"a.mxf"},
        UrlCase{"user_only", L"ftp://user@host/a.mxf", 0, L"ftp", L"user", L"", L"host", L"", L"", L"a.mxf"},
        UrlCase{"port_no_user", L"ftp://host:2121/d/a.mxf", 0, L"ftp", L"", L"", L"host", L"2121", L"d", L"a.mxf"},
        UrlCase{"user_pass_no_port", L"ftp://u:p@host/d/s/a.mxf", 0, L"ftp", L"u", L"p", L"host", L"", L"d/s", L"a.mxf"},
        UrlCase{"empty_user", L"ftp://:pw@host/a", 0, L"ftp", L"", L"pw", L"host", L"", L"", L"a"},
        UrlCase{"upper_protocol", L"FTP://host/a.mxf", 0, L"FTP", L"", L"", L"host", L"", L"", L"a.mxf"},
        UrlCase{"file_drive", L"file://C:/media/a.mxf", 0, L"file", L"", L"", L"C", L"", L"media", L"a.mxf"},
        UrlCase{"file_no_server", L"file:///media/a.mxf", 0, L"file", L"", L"", L"", L"", L"media", L"a.mxf"},
        UrlCase{"cifs", L"cifs://srv/share/dir/a.mxf", 0, L"cifs", L"", L"", L"srv", L"", L"share/dir", L"a.mxf"},
        UrlCase{"omfs", L"omfs://vs1/clip.mov", 0, L"omfs", L"", L"", L"vs1", L"", L"", L"clip.mov"},
        UrlCase{"server_side_dots", L"ftp://host/../up/a.mxf", 0, L"ftp", L"", L"", L"host", L"", L"../up", L"a.mxf"},
        Refused("host_only", L"ftp://host", kMalformed),
        Refused("single_slash", L"ftp:/host/a.mxf", kMalformed),
        Refused("no_scheme", L"a.mxf", kMalformed),
        Refused("trailing_slash", L"ftp://host/", kMalformed),
        Refused("port_without_path", L"ftp://u:p@host:21", kMalformed),
        Refused("port_then_double_slash", L"ftp://u:p@host:21//a.mxf", kMalformed),
        Refused("double_slash_after_host", L"ftp://u:p@host//a.mxf", kMalformed),
        Refused("three_slashes", L"ftp:///a.mxf", kNoServer),
        Refused("no_host_after_user", L"ftp://u:secret@/a.mxf", kNoServer),
        Refused("dot_dot_file", L"ftp://host/dir/..", kInvalid),
        // A port the connection could not use is refused before anything connects.
        Refused("port_out_of_range", L"ftp://u:p@host:90536/a.mxf", kPort),
        Refused("port_zero", L"ftp://host:0/a.mxf", kPort),
        Refused("port_not_digits", L"ftp://host:21a/a.mxf", kPort),
        Refused("port_signed", L"ftp://host:+21/a.mxf", kPort),
        Refused("port_service_name", L"ftp://host:ftp/a.mxf", kPort),
        UrlCase{"port_highest", L"ftp://host:65535/a.mxf", 0, L"ftp", L"", L"", L"host", L"65535", L"", L"a.mxf"},
        UrlCase{"cifs_share_in_port_place", L"cifs://srv:media/a.mxf", 0, L"cifs", L"", L"", L"srv", L"media", L"",
                L"a.mxf"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UrlErrors, NeverCarryThePassword)
{
    const wchar_t* urls[] = {L"ftp://u:secret@host:21", L"ftp://u:secret@/a.mxf", L"ftp:/u:secret@host/a",
                             L"ftp://u:se@cret@host//a.mxf"};
    for (const wchar_t* url : urls)
    {
        CWFSearchAPI search;
        CFileObject object(search, L"", L"");
        CStatus status = object.ParseURLW(url, false);
        ASSERT_FALSE(status.IsOK()) << Narrow(url);
        const CError* error = status.Error();
        for (unsigned i = 0; i < error->ParamCount(); ++i)
        {
            EXPECT_EQ(error->Param(i).find(L"secret"), std::wstring::npos) << Narrow(error->Param(i));
            EXPECT_EQ(error->Param(i).find(L"cret"), std::wstring::npos) << Narrow(error->Param(i));
        }
        EXPECT_EQ(status.ErrorMessage().find(L"secret"), std::wstring::npos);
        EXPECT_NE(Param(status, 0).find(L"***"), std::wstring::npos);
    }
}

TEST(UrlErrors, MaskedForms)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"ftp://u:p@host:21/a", L"ftp://u:***@host:21/a"},
        {L"ftp://host:21/a", L"ftp://host:21/a"},
        {L"ftp://user@host/a", L"ftp://user@host/a"},
        {L"ftp://u:p@ss@host/a", L"ftp://u:***@host/a"},
        {L"no url at all", L"no url at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskUrlPassword(c.first), c.second);
}

TEST(Urls, OneProtocolListWhateverItsCaseAndOneObjectName)
{
    CWFSearchAPI search;
    CFileObject object(search, L"", L"");
    ASSERT_TRUE(object.ParseURLW(L"FTP://a/x/clip.mxf", false).IsOK());
    ASSERT_TRUE(object.ParseURLW(L"ftp://b/y/clip.mxf", false).IsOK());
    EXPECT_EQ(object.GetProtocol(0), L"ftp");
    EXPECT_EQ(object.GetProtocol(1), L"");
    EXPECT_EQ(object.GetServer(L"ftp", 1).Server, L"b");
    EXPECT_EQ(object.GetServer(L"FTP", 2).Server, L"");

    CStatus status = object.ParseURLW(L"ftp://c/z/other.mxf", false);
    EXPECT_EQ(status.ErrorEvent(), EVT_URL_NAME_MISMATCH);
    EXPECT_EQ(Param(status, 0), L"clip.mxf");
    EXPECT_EQ(Param(status, 1), L"other.mxf");
    EXPECT_EQ(object.GetServer(L"ftp", 2).Server, L"");

    size_t index = 9;
    ASSERT_TRUE(object.FindBestInstance(L"Ftp", index).IsOK());
    EXPECT_EQ(index, 0u);
    status = object.FindBestInstance(L"CIFS", index);
    EXPECT_EQ(status.ErrorEvent(), EVT_NO_PROTOCOL_INSTANCE);
    EXPECT_EQ(Param(status, 0), L"cifs");
}

// ---- names that come from a request ----------------------------------------------------------

TEST(RequestNames, RelativeNamesThatCouldLeaveTheirRootAreRefused)
{
    struct Case
    {
        const wchar_t* text;
        bool relative;
        bool rooted;
    };
    const Case cases[] = {
        {L"", true, true},          {L"a", true, true},           {L"a\\b/c", true, true},
        {L"...", true, true},       {L"a..b", true, true},        {L"\\Archive\\News", false, true},
        {L"/Archive", false, true}, {L"..", false, false},        {L".", false, false},
        {L"a\\..\\b", false, false}, {L"a/./b", false, false},    {L"\\..\\x", false, false},
        {L"\\\\srv\\share", false, false}, {L"//srv/share", false, false}, {L"\\\\?\\C:\\x", false, false},
        {L"C:\\x", false, false},   {L"C:", false, false},        {L"a:stream", false, false},
        {L"a*", false, false},      {L"a?", false, false},
        // The archive's state folder, as any component and in any letter case.
        {L".tavrenn", false, false}, {L"\\.tavrenn\\store", false, false}, {L"a/.TAVRENN/b", false, false},
        {L".tavrenn2", true, true}, {L"x.tavrenn", true, true},
        // The service's own JobID start record on the archive volume, likewise.
        {L".tavflow", false, false}, {L"\\.TavFlow\\JobIDStart.txt", false, false}, {L"a/.tavflow", false, false},
        {L".tavflow2", true, true}, {L"tavflow", true, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CheckRelativeName(c.text).IsOK(), c.relative) << Narrow(c.text);
        CStatus status = CheckRelativeName(c.text, true);
        EXPECT_EQ(status.IsOK(), c.rooted) << Narrow(c.text);
        if (!status.IsOK())
        {
            EXPECT_EQ(status.ErrorCode(), ERROR_INVALID_PARAMETER);
            EXPECT_STREQ(status.ErrorModule(), "FileObject");
        }
    }
    EXPECT_FALSE(CheckRelativeName(std::wstring(L"a\0b", 3)).IsOK());
}

TEST(RequestNames, SettersRefuseThemAndKeepTheOldValue)
{
    CWFSearchAPI search;
    CFileObject object(search, L"\\Archive", L"News");
    EXPECT_FALSE(object.AddAssetName(L"..").IsOK());
    EXPECT_EQ(object.GetObjectName(), L"");
    EXPECT_FALSE(object.SetLocalName(L"..\\..\\etc\\passwd").IsOK());
    EXPECT_FALSE(object.AddArchiveGUID(L"..\\x", false).IsOK());
    EXPECT_EQ(object.GetArchiveGUID(), L"");
    EXPECT_FALSE(object.AddEssenceFileMetadata(L"..", L"a.wav").IsOK());
    EXPECT_FALSE(object.AddEssenceFileMetadata(L"audio", L"x\\a.wav").IsOK());
    EXPECT_FALSE(object.AddEssenceFileMetadata(L"audio", L"").IsOK());
    EXPECT_TRUE(object.GetEssenceFiles().empty());
    EXPECT_FALSE(object.SetArchivePath(L"C:\\Windows").IsOK());
    EXPECT_FALSE(object.SetArchivePrefix(L"\\\\srv\\share").IsOK());
    EXPECT_EQ(object.GetArchivePrefix(), L"\\Archive");
    EXPECT_FALSE(object.SetExtension(L"\\..").IsOK());
    EXPECT_FALSE(object.AddServerPath(L"\\\\any\\folder", L"..", false).IsOK());
    ASSERT_TRUE(object.SetLocalName(L"sub\\dir/a.mxf").IsOK());
    EXPECT_EQ(object.GetLocalFileName(), L"a.mxf");
    EXPECT_EQ(object.GetLocalDirectoryName(), L"sub\\dir");
    EXPECT_TRUE(object.CheckArchiveNames().IsOK());

    CFileObject unsafe(search, L"\\Archive", L"..\\..\\outside");
    ASSERT_TRUE(unsafe.AddAssetName(L"clip").IsOK());
    EXPECT_EQ(unsafe.CheckArchiveNames().ErrorCode(), ERROR_INVALID_PARAMETER);
}

TEST(SearchMetadata, NamesStayInByteOrderAndAreGivenOnce)
{
    CWFSearchAPI search;
    CFileObject object(search, L"", L"");
    ASSERT_TRUE(object.AddSearchMetadata("b", L"2").IsOK());
    ASSERT_TRUE(object.AddSearchMetadata("B", L"1").IsOK());
    ASSERT_TRUE(object.AddSearchMetadata("a", L"3").IsOK());
    CStatus status = object.AddSearchMetadata("b", L"again");
    EXPECT_EQ(status.ErrorEvent(), EVT_DUPLICATE_PROPERTY);
    EXPECT_EQ(Param(status, 0), L"b");
    std::vector<std::string> names;
    for (const auto& entry : object.GetSearchMetadata())
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    // An AssetID given as metadata and by GUID is refused when the request is read.
    EXPECT_TRUE(object.AddSearchMetadata("AssetID", L"G0").IsOK());
    EXPECT_EQ(object.AddArchiveGUID(L"G1", false).ErrorEvent(), EVT_DUPLICATE_PROPERTY);
}

// ---- archive and server paths ----------------------------------------------------------------

struct ArchivePathCase
{
    const char* label;
    const wchar_t* prefix;
    const wchar_t* name;
    const wchar_t* object;
    const wchar_t* local;
    const wchar_t* guid;  // null: not GUID-addressed
    const wchar_t* expected;
};

class ArchivePathTest : public ::testing::TestWithParam<ArchivePathCase> {};

TEST_P(ArchivePathTest, Builds)
{
    const auto& c = GetParam();
    CWFSearchAPI search;
    CFileObject object(search, c.prefix, c.name);
    ASSERT_TRUE(!*c.object || object.AddAssetName(c.object).IsOK());
    ASSERT_TRUE(!*c.local || object.SetLocalName(c.local).IsOK());
    ASSERT_TRUE(!c.guid || object.AddArchiveGUID(c.guid, true).IsOK());
    EXPECT_EQ(object.GetArchivePath(), c.expected);
    EXPECT_EQ(object.GetArchivePath(), c.expected);  // kept once built
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchivePathTest,
    ::testing::Values(
        ArchivePathCase{"prefix_name_local", L"\\Archive", L"News", L"", L"a.mxf", nullptr, L"\\Archive\\News\\a.mxf"},
        ArchivePathCase{"object_name", L"\\Archive", L"News", L"a.mxf", L"", nullptr, L"\\Archive\\News\\a.mxf"},
        ArchivePathCase{"guid", L"\\Archive", L"News", L"", L"a.mxf", L"G1", L"\\Archive\\News\\G1"},
        ArchivePathCase{"prefix_trailing", L"\\Archive\\", L"News", L"", L"a.mxf", nullptr, L"\\Archive\\News\\a.mxf"},
        ArchivePathCase{"slashes", L"/Archive/x", L"", L"", L"a", nullptr, L"\\Archive\\x\\a"},
        ArchivePathCase{"guid_only", L"", L"", L"", L"a.mxf", L"G1", L"G1"},
        ArchivePathCase{"local_only", L"", L"", L"", L"a.mxf", nullptr, L"\\a.mxf"},
        ArchivePathCase{"nested", L"\\Archive", L"News/2024", L"", L"sub\\a.mxf", nullptr,
                        L"\\Archive\\News\\2024\\sub\\a.mxf"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerPaths, SeparatorsFollowTheProtocol)
{
    CWFSearchAPI search;
    CFileObject object(search, L"", L"");
    ASSERT_TRUE(object.ParseURLW(L"ftp://h/dir\\sub/a.mxf", false).IsOK());
    ASSERT_TRUE(object.AddServerPath(L"\\\\srv\\share/in", L"a.mxf", false).IsOK());
    struct Case
    {
        const wchar_t* folder;
        const wchar_t* protocol;
        size_t index;
        const wchar_t* directory;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"x\\y", L"ftp", 0, L"dir/sub/x/y", L"dir/sub/x/y/a.mxf"},
        {L"", L"FTP", 0, L"dir/sub", L"dir/sub/a.mxf"},
        {L"", L"ftp", 1, L"//srv/share/in", L"//srv/share/in/a.mxf"},  // the server path's own instance
        {L"out/x", L"cifs", 0, L"\\\\srv\\share\\in\\out\\x", L"\\\\srv\\share\\in\\out\\x\\a.mxf"},
        {L"", L"file", 0, L"\\\\srv\\share\\in", L"\\\\srv\\share\\in\\a.mxf"},
        {L"f/g", L"omfs", 0, L"f\\g", L"f\\g\\a.mxf"},
        {L"", L"omfs", 0, L"", L"a.mxf"},
        {L"f", L"cifs", 5, L"f", L"f\\a.mxf"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(object.BuildServerDirectoryPath(c.folder, c.protocol, c.index), c.directory) << Narrow(c.folder);
        EXPECT_EQ(object.BuildServerPath(c.folder, c.protocol, c.index), c.path) << Narrow(c.folder);
    }
    object.SetRemoteName(L"b.mxf");
    EXPECT_EQ(object.BuildServerPath(L"", L"ftp", 0), L"dir/sub/b.mxf");
}

// ---- the catalogue ---------------------------------------------------------------------------

class CatalogueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        journal = SearchJournalOf("FakeSearchProvider.so");
        journal->Reset();
        ASSERT_TRUE(search.LoadDLL(L"FakeSearchProvider", nullptr).IsOK());
    }
    CFileObject::ADD_OBJECT_FN AddObject()
    {
        return [this](const wchar_t* type, const std::wstring& folder, const std::wstring& name,
                      const std::wstring& assetId, const CDirectoryWalker::FILE_INFO& info,
                      const SEARCH_PROPERTIES& properties) {
            CStatus status;
            search.AddObject(search.Instance(), type, folder.c_str(), name.c_str(), assetId.c_str(), &info,
                             properties, status);
            return status;
        };
    }

    SearchJournal* journal = nullptr;
    CWFSearchAPI search;
};

TEST_F(CatalogueTest, LookupsAskTheProviderAndTakeItsPath)
{
    journal->lookups[L"clip.mxf"] = {L"Archive/News/2024", {L"clip.mxf"}};
    CFileObject object(search, L"\\Archive", L"News");
    ASSERT_TRUE(object.ParseURLW(L"ftp://h/in/clip.mxf", false).IsOK());
    EXPECT_EQ(object.GetArchivePath(), L"Archive\\News\\2024");
    auto calls = journal->Calls("LookupObject");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::wstring>{L"\\Archive", L"clip.mxf", L""}));

    journal->failures["LookupObject"] = 31;
    CFileObject failing(search, L"\\Archive", L"News");
    CStatus status = failing.AddAssetName(L"clip");
    EXPECT_EQ(status.ErrorCode(), 31u);
    EXPECT_STREQ(status.ErrorModule(), "FakeSearch");
}

TEST_F(CatalogueTest, AGuidChecksTheLocalNameAgainstItsFiles)
{
    journal->lookups[L"G1"] = {L"News/clip", {L"a.mxf", L"b.wav"}};
    journal->lookups[L"G2"] = {L"News/other", {}};
    struct Case
    {
        const wchar_t* guid;
        const wchar_t* local;
        bool check;
        DWORD event;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"G1", L"a.mxf", true, 0, L"News\\clip"},
        {L"G1", L"z.mxf", true, EVT_NAME_NOT_UNDER_GUID, L"News\\clip"},
        {L"G1", L"z.mxf", false, 0, L"News\\clip"},
        {L"G2", L"z.mxf", true, 0, L"News\\other"},  // no names stored: nothing to check
    };
    for (const auto& c : cases)
    {
        CFileObject object(search, L"\\Archive", L"News");
        ASSERT_TRUE(object.AddAssetName(L"clip").IsOK());
        ASSERT_TRUE(object.SetLocalName(c.local).IsOK());
        CStatus status = object.AddArchiveGUID(c.guid, c.check);
        EXPECT_EQ(status.IsOK() ? 0u : status.ErrorEvent(), c.event) << Narrow(c.guid) << Narrow(c.local);
        EXPECT_TRUE(object.IsGUIDAddressed());
        EXPECT_EQ(object.GetArchiveGUID(), c.guid);
        if (c.event)
        {
            EXPECT_EQ(Param(status, 0), c.guid);
            EXPECT_EQ(Param(status, 1), c.path);
            EXPECT_EQ(object.GetSearchMetadata().count("AssetID"), 0u);
        }
        else
        {
            EXPECT_EQ(object.GetArchivePath(), c.path);
            ASSERT_EQ(object.GetSearchMetadata().count("AssetID"), 1u);
            EXPECT_EQ(object.GetSearchMetadata().find("AssetID")->second, c.guid);
        }
    }
    auto calls = journal->Calls("LookupObject");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().texts, (std::vector<std::wstring>{L"\\Archive", L"clip", L"G2"}));
}

class AssetCommitTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        sim.AddArchiveVolume('E');
        sim.WriteFile('E', "Archive/News/clip/clip.xml", "12345");
        sim.WriteFile('E', "Archive/News/clip/v.mxf", "video");
        sim.WriteFile('E', "Archive/News/clip/audio/a1.wav", "aa");
        sim.WriteFile('E', "Archive/News/clip/audio/x/deep.wav", "d");
    }
    // The asset "clip" under \Archive\News, its own file clip.xml.
    CFileObject Asset()
    {
        CFileObject object(search, L"\\Archive", L"News");
        EXPECT_TRUE(object.AddServerPath(L"\\\\srv\\in", L"clip", true).IsOK());
        EXPECT_TRUE(object.SetExtension(L".xml").IsOK());
        return object;
    }
    std::string ReadVolumeFile(const std::string& inner)
    {
        std::ifstream in(sim.PosixPath('E', inner), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ArchiveSimHarness sim;
    const std::wstring root = L"\\\\?\\E:\\";
};

TEST_F(AssetCommitTest, EssenceFilesAreTheAssetsFilesButItsOwn)
{
    sim.WriteFile('E', "Archive/News/clip/clip", "own");
    CFileObject object = Asset();
    CFileObject::ESSENCE_FILES files;
    ASSERT_TRUE(object.EnumerateEssenceFiles(root, files).IsOK());
    CFileObject::ESSENCE_FILES expected{{L"audio", L"a1.wav"}, {L"audio\\x", L"deep.wav"}, {L"", L"clip.xml"},
                                        {L"", L"v.mxf"}};
    EXPECT_EQ(files, expected);

    CFileObject single(search, L"\\Archive", L"News");
    ASSERT_TRUE(single.AddServerPath(L"\\\\srv\\in", L"clip", false).IsOK());
    CFileObject::ESSENCE_FILES none;
    ASSERT_TRUE(single.EnumerateEssenceFiles(root, none).IsOK());
    EXPECT_TRUE(none.empty());
}

TEST_F(AssetCommitTest, WritesTheMetadataFileAsUtf8AndRecordsTheAssetAndItsFiles)
{
    CFileObject object = Asset();
    const std::wstring title = L"\u00dcber caf\u00e9 \u2713 \u65e5\u672c";
    ASSERT_TRUE(object.AddSearchMetadata("Title", title).IsOK());
    ASSERT_TRUE(object.AddSearchMetadata("Author", L"Zo\u00eb").IsOK());
    ASSERT_TRUE(object.AddEssenceFileMetadata(L"", L"v.mxf").IsOK());
    ASSERT_TRUE(object.AddEssenceFileMetadata(L"audio", L"a1.wav").IsOK());
    CStatus status = object.CommitMetadata(root, L"Metadata.xml", AddObject());
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());

    std::string bytes = ReadVolumeFile("Archive/News/clip/Metadata.xml");
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.find("encoding=\"UTF-8\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(Utf8FromWide(title)), std::string::npos);
    CXMLDocument metadata("Metadata");
    ASSERT_TRUE(metadata.LoadXML(bytes.data(), bytes.size()).IsOK());
    DWORD count = 0;
    ASSERT_TRUE(metadata.CountNodes(count).IsOK());
    std::vector<std::pair<std::wstring, std::wstring>> elements;
    for (DWORD i = 0; i < count; ++i)
    {
        CXMLNode* node = nullptr;
        ASSERT_TRUE(metadata.EnumerateNode(i, node).IsOK());
        if (!CXMLNode::IsElement(node->DomNode()))
            continue;
        std::wstring name, text;
        ASSERT_TRUE(node->GetName(name).IsOK());
        ASSERT_TRUE(node->GetText(text).IsOK());
        elements.emplace_back(name, text);
    }
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Author", L"Zo\u00eb"}, {L"Title", title}, {L"Asset", L"clip.xml"}, {L"File", L"v.mxf"},
        {L"File", L"audio\\a1.wav"}};
    EXPECT_EQ(elements, expected);

    auto calls = journal->Calls("AddObject");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::wstring>{L"Asset", L"\\Archive\\News\\clip", L"clip.xml", L"clip.xml"}));
    EXPECT_EQ(calls[0].info.GetObjectSize(), 5u);
    EXPECT_EQ(calls[0].info.Name(), L"clip.xml");
    SEARCH_PROPERTIES properties{{L"Author", Variant(L"Zo\u00eb")}, {L"Title", Variant(title)}};
    EXPECT_TRUE(calls[0].properties == properties);
    EXPECT_EQ(calls[1].texts, (std::vector<std::wstring>{L"File", L"\\Archive\\News\\clip", L"v.mxf", L""}));
    EXPECT_EQ(calls[1].info.GetObjectSize(), 5u);
    EXPECT_TRUE(calls[1].properties.empty());
    EXPECT_EQ(calls[2].texts, (std::vector<std::wstring>{L"File", L"\\Archive\\News\\clip\\audio", L"a1.wav", L""}));
    EXPECT_EQ(calls[2].info.GetObjectSize(), 2u);
}

TEST_F(AssetCommitTest, AGuidNamesTheAssetAndItsFiles)
{
    journal->lookups[L"G7"] = {L"Archive/News/clip", {}};
    CFileObject object(search, L"\\Archive", L"News");
    ASSERT_TRUE(object.AddAssetName(L"clip").IsOK());
    ASSERT_TRUE(object.AddArchiveGUID(L"G7", true).IsOK());
    ASSERT_TRUE(object.AddEssenceFileMetadata(L"", L"v.mxf").IsOK());
    ASSERT_TRUE(object.CommitMetadata(root, L"", AddObject()).IsOK());
    auto calls = journal->Calls("AddObject");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::wstring>{L"Asset", L"Archive\\News\\clip", L"clip", L"G7"}));
    EXPECT_TRUE(calls[0].properties.count(L"AssetID"));
    EXPECT_EQ(calls[1].texts, (std::vector<std::wstring>{L"File", L"Archive\\News\\clip", L"v.mxf", L"G7"}));
}

TEST_F(AssetCommitTest, WithoutAFileNameNothingIsWrittenButTheAssetIsRecorded)
{
    CFileObject object = Asset();
    ASSERT_TRUE(object.AddSearchMetadata("Title", L"t").IsOK());
    ASSERT_TRUE(object.CommitMetadata(root, L"", AddObject()).IsOK());
    EXPECT_FALSE(std::filesystem::exists(sim.PosixPath('E', "Archive/News/clip/Metadata.xml")));
    EXPECT_EQ(journal->Calls("AddObject").size(), 1u);
}

TEST_F(AssetCommitTest, WithoutMetadataTheFileHoldsOnlyItsRoot)
{
    CFileObject object = Asset();
    ASSERT_TRUE(object.AddEssenceFileMetadata(L"", L"v.mxf").IsOK());
    ASSERT_TRUE(object.CommitMetadata(root, L"Metadata.xml", AddObject()).IsOK());
    std::string bytes = ReadVolumeFile("Archive/News/clip/Metadata.xml");
    EXPECT_NE(bytes.find("Metadata"), std::string::npos);
    EXPECT_EQ(bytes.find("<Asset"), std::string::npos);
    EXPECT_EQ(bytes.find("<File"), std::string::npos);
}

// The metadata file is written below the archive root without following links: a link in its
// place, or a linked folder on the way, fails the commit (5) and what it points to stays as it was.
TEST_F(AssetCommitTest, TheMetadataFileIsNeverWrittenThroughALink)
{
    namespace fs = std::filesystem;
    TempDir outside("tavflow-outside");
    const std::string target = outside.WriteFile("target.xml", "untouched");
    fs::create_symlink(target, sim.PosixPath('E', "Archive/News/clip/Metadata.xml"));
    fs::create_directories(sim.PosixPath('E', "Archive/Linked"));
    fs::create_directory_symlink(outside.Path(), sim.PosixPath('E', "Archive/Linked/clip"));
    outside.WriteFile("Metadata.xml", "untouched too");

    for (const wchar_t* folder : {L"News", L"Linked"})
    {
        SCOPED_TRACE(Narrow(folder));
        CFileObject object(search, L"\\Archive", folder);
        ASSERT_TRUE(object.AddServerPath(L"\\\\srv\\in", L"clip", true).IsOK());
        ASSERT_TRUE(object.AddSearchMetadata("Title", L"t").IsOK());
        CStatus status = object.CommitMetadata(root, L"Metadata.xml", AddObject());
        EXPECT_EQ(status.ErrorCode(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(journal->Calls("AddObject").empty());
    }
    EXPECT_EQ(outside.ReadFile("target.xml"), "untouched");
    EXPECT_EQ(outside.ReadFile("Metadata.xml"), "untouched too");
}

// A metadata file that cannot be written whole (the disk fills, here the process's file size
// limit) fails the commit and leaves the asset's earlier metadata file as it was, with nothing
// beside it: never a file cut short reported as written.
TEST_F(AssetCommitTest, AMetadataFileIsWrittenWholeOrNotAtAll)
{
    sim.WriteFile('E', "Archive/News/clip/Metadata.xml", "<Metadata><Title>old</Title></Metadata>");
    CFileObject object = Asset();
    ASSERT_TRUE(object.AddSearchMetadata("Title", std::wstring(4096, L'n')).IsOK());
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CStatus status = object.CommitMetadata(root, L"Metadata.xml", AddObject());
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(ReadVolumeFile("Archive/News/clip/Metadata.xml"), "<Metadata><Title>old</Title></Metadata>");
    EXPECT_FALSE(std::filesystem::exists(sim.PosixPath('E', "Archive/News/clip/Metadata.xml.tmp")));
    EXPECT_TRUE(journal->Calls("AddObject").empty());

    // With room the new file takes the name.
    ASSERT_TRUE(object.CommitMetadata(root, L"Metadata.xml", AddObject()).IsOK());
    EXPECT_NE(ReadVolumeFile("Archive/News/clip/Metadata.xml").find(std::string(4096, 'n')), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sim.PosixPath('E', "Archive/News/clip/Metadata.xml.tmp")));
}

TEST_F(AssetCommitTest, FailuresStopTheCommit)
{
    {
        journal->failures["AddObject"] = 112;
        CFileObject object = Asset();
        ASSERT_TRUE(object.AddEssenceFileMetadata(L"", L"v.mxf").IsOK());
        CStatus status = object.CommitMetadata(root, L"", AddObject());
        EXPECT_EQ(status.ErrorCode(), 112u);
        EXPECT_EQ(journal->Calls("AddObject").size(), 1u);
    }
    journal->Reset();
    {
        // The asset's folder does not exist: the metadata file cannot be created.
        CFileObject object(search, L"\\Archive", L"Missing");
        ASSERT_TRUE(object.AddAssetName(L"clip").IsOK());
        ASSERT_TRUE(object.AddSearchMetadata("Title", L"t").IsOK());
        CStatus status = object.CommitMetadata(root, L"Metadata.xml", AddObject());
        EXPECT_EQ(status.ErrorCode(), ERROR_PATH_NOT_FOUND);
        EXPECT_STREQ(status.ErrorModule(), "FileObject");
        EXPECT_TRUE(journal->Calls("AddObject").empty());
    }
    {
        // A name that would leave the archive root is refused before anything is written.
        CFileObject object(search, L"\\Archive", L"News\\..\\..\\..");
        ASSERT_TRUE(object.AddServerPath(L"\\\\srv\\in", L"clip", true).IsOK());
        ASSERT_TRUE(object.AddSearchMetadata("Title", L"t").IsOK());
        CStatus status = object.CommitMetadata(root, L"Metadata.xml", AddObject());
        EXPECT_EQ(status.ErrorCode(), ERROR_INVALID_PARAMETER);
        CFileObject::ESSENCE_FILES files;
        EXPECT_EQ(object.EnumerateEssenceFiles(root, files).ErrorCode(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(journal->Calls("AddObject").empty());
    }
}

}  // namespace
