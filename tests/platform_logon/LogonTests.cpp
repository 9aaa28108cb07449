// PAM logons and per-thread impersonation, against a user made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include "platform/Files.h"
#include "platform/Logon.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/TempDir.h"
#include "tests/support/servers/TestUser.h"

namespace
{

// An empty domain or "." gives the bare user name; any other domain, dotted names included, is put
// in front with a backslash.
TEST(Logon, PamUserName)
{
    struct Row
    {
        const wchar_t* user;
        const wchar_t* domain;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {L"u", L"", L"u"},
        {L"u", L".", L"u"},
        {L"u", L"CORP", L"CORP\\u"},
        {L"svc", L"corp.example", L"corp.example\\svc"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PamUserName(row.user, row.domain), row.expected) << Utf8FromWide(row.expected);
}

TEST(Logon, EmptyUserIsRefusedWithoutAskingPam)
{
    // The token starts out non-null so the last check proves a refused logon writes nullptr into
    // it.
    HTOKEN token = reinterpret_cast<HTOKEN>(1);
    EXPECT_FALSE(LogonUserW(L"", L"", L"x", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, token);
}

TEST(Logon, RevertWithoutImpersonationChangesNothing)
{
    // RevertToSelf on a thread that is not impersonating succeeds and keeps uid and groups.
    // Impersonating a null token fails.
    TokenIdentity before = CurrentThreadIdentity();
    EXPECT_TRUE(RevertToSelf());
    TokenIdentity after = CurrentThreadIdentity();
    EXPECT_EQ(before.uid, after.uid);
    EXPECT_EQ(before.groups, after.groups);
    EXPECT_FALSE(ImpersonateLoggedOnUser(nullptr));
}

class LogonWithUser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // When no test user can be made, the test is skipped with the reason given. Otherwise a
        // user is created for this test, and its name and password are kept in wide form for
        // LogonUserW.
        std::string why = TestUser::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        user = std::make_unique<TestUser>();
        ASSERT_TRUE(user->Made()) << user->Error();
        name = WideFromUtf8(user->Name());
        password = WideFromUtf8(user->Password());
        // Mode 0755 lets the impersonated user search into the temporary folder to reach the
        // subfolders made below.
        chmod(dir.Path().c_str(), 0755);
    }

    // Returns nullptr on failure, leaving the reason in GetLastError for the caller to check.
    HTOKEN Logon(const std::wstring& domain)
    {
        HTOKEN token = nullptr;
        if (!LogonUserW(name.c_str(), domain.c_str(), password.c_str(), LOGON32_LOGON_NETWORK,
                        LOGON32_PROVIDER_DEFAULT, &token))
            return nullptr;
        return token;
    }

    std::unique_ptr<TestUser> user;
    std::wstring name, password;
    TempDir dir{"tavflow-logon"};
};

TEST_F(LogonWithUser, UserAndLocalDomainLogOnAQualifiedNameDoesNot)
{
    // Both "" and "." log on as the local user. The token carries the user's uid, primary gid,
    // supplementary group and name.
    for (const wchar_t* domain : {L"", L"."})
    {
        HTOKEN token = Logon(domain);
        ASSERT_NE(nullptr, token) << "error " << GetLastError();
        TokenIdentity identity;
        ASSERT_TRUE(GetTokenIdentity(token, identity));
        EXPECT_EQ(user->Uid(), identity.uid);
        EXPECT_EQ(user->Gid(), identity.gid);
        EXPECT_NE(identity.groups.end(), std::find(identity.groups.begin(), identity.groups.end(), user->GroupId()));
        EXPECT_EQ(name, identity.user);
        CloseToken(token);
    }
    // PAM is asked for "CORP\name", which the local user database does not know.
    EXPECT_EQ(nullptr, Logon(L"CORP"));
    EXPECT_EQ(ERROR_LOGON_FAILURE, GetLastError());
}

TEST_F(LogonWithUser, WrongPasswordAndUnknownUserAre1326)
{
    HTOKEN token = nullptr;
    // A wrong password and an unknown name give the same ERROR_LOGON_FAILURE, so the caller cannot
    // tell them apart.
    EXPECT_FALSE(LogonUserW(name.c_str(), L"", L"wrong", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(ERROR_LOGON_FAILURE, GetLastError());
    EXPECT_EQ(nullptr, token);
    EXPECT_FALSE(LogonUserW(L"tvf-nobody-here", L"", L"x", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(ERROR_LOGON_FAILURE, GetLastError());
    // The message text ends in CRLF.
    EXPECT_EQ(std::wstring(L"The user name or password is incorrect.\r\n"), SystemErrorText(ERROR_LOGON_FAILURE));
}

TEST_F(LogonWithUser, ImpersonationOpensFilesAsTheUserOnThisThreadOnly)
{
    HTOKEN token = Logon(L"");
    ASSERT_NE(nullptr, token);
    // A folder anyone may write, a root-only folder, and a folder of the user's supplementary group.
    std::string open = dir.Sub("open"), closed = dir.Sub("closed"), group = dir.Sub("group");
    mkdir(open.c_str(), 0777);
    chmod(open.c_str(), 0777);
    // The file is written while the folder is still open, then the folder is closed to 0700 so
    // only its owner can read it.
    dir.WriteFile("closed/secret", "root only");
    chmod(closed.c_str(), 0700);
    dir.WriteFile("group/shared", "for the group");
    chmod(group.c_str(), 0750);
    // The folder goes to root with the user's supplementary group, so the user can read it only
    // through the group bits of 0750.
    ASSERT_EQ(0, chown(group.c_str(), 0, user->GroupId()));

    TokenIdentity self = CurrentThreadIdentity();
    // The worker reports through these shared variables. done tells the test thread the worker's
    // opens are finished, and go keeps the worker impersonated until the test thread has checked
    // its own identity, so both identities are live at the same time.
    std::atomic<bool> impersonating{false}, checked{false};
    CEvent done(true, false), go(true, false);
    DWORD created = 0, secret = 0, shared = 0;
    TokenIdentity inside;
    CThread worker;
    worker.Start([&] {
        // If impersonation fails, the worker sets done at once and leaves impersonating false, so
        // the assertion after the wait fails instead of the test hanging.
        if (!ImpersonateLoggedOnUser(token))
        {
            done.Set();
            return;
        }
        impersonating = true;
        inside = CurrentThreadIdentity();
        // Each open records 0 on success or the last error on failure; any handle is closed at
        // once because only the outcome is checked.
        HANDLE h = CreateFileW(WideFromUtf8(open + "/made").c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0);
        created = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = CreateFileW(WideFromUtf8(closed + "/secret").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        secret = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = CreateFileW(WideFromUtf8(group + "/shared").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        shared = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        done.Set();
        go.Wait(30000);  // stays impersonated while the test thread looks at itself
        RevertToSelf();
    });
    ASSERT_EQ(WAIT_OBJECT_0, done.Wait(30000));
    ASSERT_TRUE(impersonating.load());
    // The test thread is still itself and reads root-only files.
    TokenIdentity mine = CurrentThreadIdentity();
    EXPECT_EQ(self.uid, mine.uid);
    EXPECT_EQ(self.groups, mine.groups);
    // The test thread reads the root-only file while the worker is impersonated, which shows
    // impersonation is per thread.
    std::ifstream in(closed + "/secret");
    EXPECT_TRUE(in.good());
    go.Set();
    // Joining first makes the worker's writes to inside, created, secret and shared visible here.
    worker.Join();

    EXPECT_EQ(user->Uid(), inside.uid);
    EXPECT_EQ(user->Gid(), inside.gid);
    EXPECT_EQ(0u, created);
    struct stat st;
    // The new file is owned by the user's uid, so the file system itself saw the impersonated
    // identity.
    ASSERT_EQ(0, stat((open + "/made").c_str(), &st));
    EXPECT_EQ(user->Uid(), st.st_uid);
    EXPECT_EQ(ERROR_ACCESS_DENIED, secret);
    EXPECT_EQ(0u, shared);
    CloseToken(token);
}

TEST_F(LogonWithUser, RevertRestoresTheThreadsIdentity)
{
    HTOKEN token = Logon(L"");
    ASSERT_NE(nullptr, token);
    TokenIdentity self = CurrentThreadIdentity();
    // After two impersonations, one RevertToSelf is expected to bring back the identity from
    // before the first one, not the one set by the first.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // A second impersonation (as a nested call would) still reverts to the thread's own identity.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(user->Uid(), CurrentThreadIdentity().uid);
    ASSERT_TRUE(RevertToSelf());
    TokenIdentity after = CurrentThreadIdentity();
    EXPECT_EQ(self.uid, after.uid);
    EXPECT_EQ(self.gid, after.gid);
    EXPECT_EQ(self.groups, after.groups);
    CloseToken(token);
}

}  // namespace
