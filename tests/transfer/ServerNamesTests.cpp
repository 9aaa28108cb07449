// The names running jobs claim on media servers: a claim meets every spelling of the server it
// names (its name or its address, in any case, a port by number or by service name), and no
// other server.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Strings.h"
#include "transfer/ServerNames.h"

namespace
{
using Claimer = std::function<CStatus(CServerNameClaim&, const std::wstring& path)>;

// The FTP server of a request or of the next start's journal entry, by its parameters.
Claimer Ftp(const std::wstring& server, const std::wstring& port)
{
    return [=](CServerNameClaim& claim, const std::wstring& path) {
        CConnectionParams params;
        params.Protocol = L"ftp";
        params.Server = server;
        params.Port = port;
        return claim.Claim("Test", params, {path});
    };
}

// The FTP server a job's connection reached.
Claimer Reached(const char* address, WORD port)
{
    return [=](CServerNameClaim& claim, const std::wstring& path) {
        SOCKADDR_IP reached{};
        EXPECT_TRUE(ParseSocketAddress(address, port, &reached));
        return claim.ClaimReached("Test", reached, {path});
    };
}

// The next start's claim of a stopped job's FTP names, with the places its entry kept.
Claimer Recorded(const std::wstring& server, const std::wstring& port, const std::wstring& places)
{
    return [=](CServerNameClaim& claim, const std::wstring& path) {
        CConnectionParams params;
        params.Protocol = L"ftp";
        params.Server = server;
        params.Port = port;
        return claim.ClaimRecorded("Test", params, places, {path});
    };
}

// The same for a full path of the SMB or local family: prefix + path.
Claimer RecordedFull(const std::wstring& prefix, const std::wstring& places)
{
    return [=](CServerNameClaim& claim, const std::wstring& path) {
        return claim.ClaimPathsRecorded("Test", places, {prefix + path});
    };
}

// A full path of the SMB or local family: prefix + path.
Claimer Full(const std::wstring& prefix)
{
    return [=](CServerNameClaim& claim, const std::wstring& path) { return claim.ClaimPaths("Test", {prefix + path}); };
}
}  // namespace

TEST(ServerNames, AClaimMeetsEverySpellingOfItsServerAndNoOther)
{
    struct Case
    {
        const char* what;
        Claimer first;
        std::wstring firstPath;
        Claimer second;
        std::wstring secondPath;
        bool refused;
    };
    const Case cases[] = {
        {"FTP: the address, then the host's name", Ftp(L"127.0.0.1", L"2121"), L"clips/a.mxf",
         Ftp(L"localhost", L"2121"), L"clips/a.mxf", true},
        {"FTP: the name in another case, the path too", Ftp(L"LocalHost", L"2121"), L"media/clips/a.mxf",
         Ftp(L"127.0.0.1", L"2121"), L"MEDIA//Clips/A.mxf", true},
        {"FTP: the port by number and by service name", Ftp(L"127.0.0.1", L"21"), L"a.mxf", Ftp(L"localhost", L"ftp"),
         L"a.mxf", true},
        {"FTP: another port is another server", Ftp(L"127.0.0.1", L"2121"), L"a.mxf", Ftp(L"localhost", L"2122"),
         L"a.mxf", false},
        {"FTP: another address is another server", Ftp(L"127.0.0.1", L"2121"), L"a.mxf", Ftp(L"127.0.0.2", L"2121"),
         L"a.mxf", false},
        {"FTP: a job's connection, then the next start by the server's name", Reached("127.0.0.1", 2121),
         L"tmp/a.mxf.new.1-2-3.tmp", Ftp(L"localhost", L"2121"), L"tmp/a.mxf.new.1-2-3.tmp", true},
        {"FTP: the next start, then a job's connection", Ftp(L"localhost", L"2121"), L"a.mxf",
         Reached("127.0.0.1", 2121), L"a.mxf", true},
        {"FTP: two connections, other files", Reached("127.0.0.1", 2121), L"a.mxf", Reached("127.0.0.1", 2121),
         L"b.mxf", false},
        {"SMB: the address, then the name", Full(L"\\\\127.0.0.1\\media\\"), L"srv\\a.mxf",
         Full(L"\\\\localhost\\MEDIA\\"), L"SRV\\a.mxf", true},
        {"UNC: the name with slashes, then the address", Full(L"//LOCALHOST/media/"), L"srv/a.mxf",
         Full(L"\\\\127.0.0.1\\media\\"), L"srv\\a.mxf", true},
        {"SMB: another share", Full(L"\\\\127.0.0.1\\media\\"), L"a.mxf", Full(L"\\\\localhost\\other\\"), L"a.mxf",
         false},
        {"a drive in either case", Full(L"X:\\"), L"clips\\a.mxf", Full(L"x:/"), L"CLIPS/a.mxf", true},
        {"an FTP server and a share are other places", Ftp(L"127.0.0.1", L"2121"), L"media/a.mxf",
         Full(L"\\\\127.0.0.1\\"), L"media\\a.mxf", false},
        // The next start, the server's name resolving to nothing by then.
        {"FTP: the start by a name gone, then a job at the place its entry kept",
         Recorded(L"tavflow-gone.invalid", L"2121", L"ftp://127.0.0.1:2121"), L"a.mxf", Reached("127.0.0.1", 2121),
         L"a.mxf", true},
        {"FTP: a kept place of another port is another server",
         Recorded(L"tavflow-gone.invalid", L"2121", L"ftp://127.0.0.1:2122"), L"a.mxf", Reached("127.0.0.1", 2121),
         L"a.mxf", false},
        {"FTP: the start by a name gone with no place kept, then a job anywhere",
         Recorded(L"tavflow-gone.invalid", L"2121", L""), L"media/a.mxf", Reached("127.0.0.2", 2121), L"MEDIA/a.mxf",
         true},
        {"FTP: no place kept, another file", Recorded(L"tavflow-gone.invalid", L"2121", L""), L"a.mxf",
         Reached("127.0.0.2", 2121), L"b.mxf", false},
        {"FTP: no place kept, another port", Recorded(L"tavflow-gone.invalid", L"2121", L""), L"a.mxf",
         Ftp(L"localhost", L"2122"), L"a.mxf", false},
        {"SMB: the start by a name gone, then a job at the address its entry kept",
         RecordedFull(L"\\\\tavflow-gone.invalid\\media\\", L"smb://127.0.0.1"), L"a.mxf",
         Full(L"\\\\localhost\\MEDIA\\"), L"a.mxf", true},
        {"UNC: no place kept, then a job on another server", RecordedFull(L"//tavflow-gone.invalid/media/", L""),
         L"a.mxf", Full(L"\\\\127.0.0.2\\media\\"), L"a.mxf", true},
        {"no place kept: a drive is no server", RecordedFull(L"\\\\tavflow-gone.invalid\\media\\", L""),
         L"a.mxf", Full(L"X:\\media\\"), L"a.mxf", false},
        {"the start by a name that resolves: its other spellings", Recorded(L"LocalHost", L"2121", L""), L"a.mxf",
         Reached("127.0.0.1", 2121), L"a.mxf", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CServerNameClaim first, second;
        ASSERT_TRUE(c.first(first, c.firstPath).IsOK());
        const CStatus claimed = c.second(second, c.secondPath);
        if (!c.refused)
        {
            EXPECT_TRUE(claimed.IsOK()) << Utf8FromWide(claimed.ErrorMessage());
            continue;
        }
        ASSERT_FALSE(claimed.IsOK());
        EXPECT_EQ(claimed.ErrorEvent(), EVT_SERVER_FILE_IN_USE);
        EXPECT_STREQ(claimed.ErrorModule(), "Test");
        ASSERT_TRUE(claimed.Error() && claimed.Error()->ParamCount() > 0);
        // The file as the refused call named it (a full path names it whole).
        const std::wstring named = claimed.Error()->Param(0);
        EXPECT_TRUE(named.size() >= c.secondPath.size() &&
                    named.compare(named.size() - c.secondPath.size(), std::wstring::npos, c.secondPath) == 0)
            << Utf8FromWide(named);
        EXPECT_FALSE(second.Holds());
        // Only while the first holds it.
        first.Release();
        EXPECT_TRUE(c.second(second, c.secondPath).IsOK());
    }
}
