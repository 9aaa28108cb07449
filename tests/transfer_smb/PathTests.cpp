// The SMB family's path rules: share names, full paths, restore temporaries and URLs.
#include <gtest/gtest.h>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "transfer/CIFSClient.h"
#include "transfer/FILEClient.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerConnections.h"
#include "transfer/SmbShare.h"

namespace
{

// Stands in for the real connector: each AddConnection stores the share it was asked for in the
// caller's string and answers 0 as success, so the test sees which share the registry connected
// without a network.
class RecordingConnector : public CShareConnector
{
public:
    // Holds a reference, so the string must outlive the connector; the test declares it before the
    // registry that owns the connector.
    explicit RecordingConnector(std::wstring& last) : m_last(last) {}
    DWORD AddConnection(const std::wstring& share, const std::wstring&, const std::wstring&,
                        std::shared_ptr<CSmbConnection>&) override
    {
        m_last = share;
        return 0;
    }
    DWORD CancelConnection(const std::wstring&, const std::shared_ptr<CSmbConnection>&) override { return 0; }

private:
    std::wstring& m_last;
};

// With no configured share, the first piece of the path names it: "media\clips\a.mxf" on srv
// connects \\srv\media, and the full path adds the whole relative path once, giving
// \\srv\media\clips\a.mxf.
TEST(SmbPaths, ShareFromThePathsFirstPieceAndFullPath)
{
    std::wstring connected;
    CServerConnections registry(std::make_unique<RecordingConnector>(connected));
    CCIFSClient client;
    client.SetRegistry(&registry);
    CConnectionParams params;
    params.Protocol = L"cifs";
    params.Server = L"srv";
    ASSERT_TRUE(client.Connect(params, L"media\\clips\\a.mxf", false).IsOK());
    EXPECT_EQ(L"\\\\srv\\media", client.ShareName());
    // The registry was asked for the same share the client reports.
    EXPECT_EQ(L"\\\\srv\\media", connected);
    EXPECT_EQ(L"\\\\srv\\media\\clips\\a.mxf", client.FullPath(L"media\\clips\\a.mxf"));
    ASSERT_TRUE(client.Disconnect().IsOK());
    // A disconnected client reports no share.
    EXPECT_EQ(L"", client.ShareName());

    // A configured share is the connection's and the full path's.
    params.Port = L"video";
    // Once Port names the share, the path no longer supplies it, so "clips\a.mxf" is taken
    // entirely relative to \\srv\video.
    ASSERT_TRUE(client.Connect(params, L"clips\\a.mxf", false).IsOK());
    EXPECT_EQ(L"\\\\srv\\video", client.ShareName());
    EXPECT_EQ(L"\\\\srv\\video\\clips\\a.mxf", client.FullPath(L"clips\\a.mxf"));
    ASSERT_TRUE(client.Disconnect().IsOK());
}

TEST(SmbPaths, RestoreTemporaryNames)
{
    struct Row
    {
        const wchar_t* remote;
        const wchar_t* temp;
        const wchar_t* expected;
    };
    // The rows fix the expected names. With Temp "clips\tmp", the file goes under remote
    // "media\clips" as media\clips\tmp\a.mxf. A Temp equal to the file's own folder gives the
    // final name itself. With Temp "tmp", the result is media\tmp\media\a.mxf. The last row shows
    // that the Temp's letter case is kept over the remote's.
    const Row rows[] = {
        {L"media\\clips\\a.mxf", L"clips\\tmp", L"media\\clips\\tmp\\a.mxf"},
        {L"video\\clips\\a.mxf", L"clips", L"video\\clips\\a.mxf"},  // the final name itself
        {L"media\\a.mxf", L"tmp", L"media\\tmp\\media\\a.mxf"},
        {L"Media\\Clips\\a.mxf", L"clips\\tmp", L"Media\\clips\\tmp\\a.mxf"},
    };
    for (const Row& row : rows)
    {
        std::wstring temporary;
        ASSERT_TRUE(SmbRestoreTemporaryPath(row.remote, row.temp, temporary).IsOK());
        EXPECT_EQ(row.expected, temporary) << Utf8FromWide(row.remote);
    }
    std::wstring temporary;
    // An empty Temp is refused with its own event rather than producing a name.
    CStatus status = SmbRestoreTemporaryPath(L"media\\a.mxf", L"", temporary);
    EXPECT_EQ(EVT_RESTORE_WITHOUT_TEMP, status.ErrorEvent());
}

TEST(SmbPaths, UrlsKeepEveryNameExactly)
{
    // Each name holds a character that URLs treat specially (percent, hash, space, query mark) or
    // a non-ASCII one, plus one plain name as a control.
    const std::wstring names[] = {L"50%41.txt", L"a#b", L"with space", L"caf\u00e9", L"q?x=1", L"plain.mxf"};
    for (const std::wstring& name : names)
    {
        std::string url = SmbUrl(L"srv", L"media", L"dir\\" + name);
        // The names contain no '/', so the text after the last one is the encoded file name alone.
        std::string last = url.substr(url.rfind('/') + 1);
        // Nothing the library would decode or take as options stays bare.
        EXPECT_EQ(std::string::npos, last.find_first_of("?# "));
        // Decoding must give back the exact name, so nothing is lost in the round trip.
        EXPECT_EQ(name, SmbUrlDecode(last)) << url;
    }
    EXPECT_EQ("smb://srv/media/dir/a.mxf", SmbUrl(L"srv", L"media", L"dir\\a.mxf"));
    std::wstring server, share, rest;
    ASSERT_TRUE(SplitUncPath(L"\\\\srv\\media\\dir\\a.mxf", server, share, rest));
    EXPECT_EQ(L"srv", server);
    EXPECT_EQ(L"media", share);
    EXPECT_EQ(L"dir\\a.mxf", rest);
    EXPECT_FALSE(SplitUncPath(L"\\\\?\\M:\\a", server, share, rest));
    EXPECT_FALSE(SplitUncPath(L"M:\\a", server, share, rest));
}

// Both families' transactions read their folder settings with '/' taken as '\'; a setting that
// is absent leaves the field as it was.
TEST(SmbPaths, TransactionsReadFolderSettingsWithBackslashes)
{
    struct Row
    {
        const wchar_t* settings;
        const wchar_t* path;
        const wchar_t* temp;
    };
    // Only '/' becomes '\'; doubled, leading and trailing separators are kept as they are.
    const Row rows[] = {
        {L"<Path>media/clips\\a</Path><Temp>/tmp//x/</Temp>", L"media\\clips\\a", L"\\tmp\\\\x\\"},
        {L"<Path>plain</Path>", L"plain", L"before"},
        {L"<Temp>t/u</Temp>", L"before", L"t\\u"},
        {L"", L"before", L"before"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(Utf8FromWide(row.settings));
        CXMLDocument document{"Configuration"};
        std::wstring text = std::wstring(L"<Configuration><Settings>") + row.settings + L"</Settings></Configuration>";
        ASSERT_TRUE(document.LoadXML(text).IsOK());
        CXMLNode* settings = nullptr;
        // Index 0 gives the first child of Configuration, the Settings node.
        ASSERT_TRUE(document.EnumerateNode(0, settings).IsOK());
        ASSERT_NE(settings, nullptr);

        // Only Initialise is exercised here, so no request is given.
        CCIFSTransaction smb(nullptr);
        smb.Path = smb.Temp = L"before";
        ASSERT_TRUE(smb.Initialise(*settings).IsOK());
        EXPECT_EQ(smb.Path, row.path);
        EXPECT_EQ(smb.Temp, row.temp);

        CFILETransaction local(nullptr);
        local.Path = L"before";
        ASSERT_TRUE(local.Initialise(*settings).IsOK());
        EXPECT_EQ(local.Path, row.path);
    }
}

}  // namespace
