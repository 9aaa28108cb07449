// PAM logons and per-thread file-system identities.
#include "platform/Logon.h"
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include "platform/Strings.h"

// The object behind HTOKEN, holding the uid, primary gid and group list from the user database and
// the name PAM reported. LogonUserW allocates it with new and CloseToken deletes it.
struct TavLogonToken
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::wstring user;
};

namespace
{
constexpr char kPamService[] = "tavflow";
// Bounds what a user database may declare for one user.
constexpr int kMaxGroups = 65536;

// The mutex is a function-local static, so it is built on first use. LogonUserW holds it from
// pam_start through the user-database lookup, which makes logons in the process run one at a time.
std::mutex& LogonLock()
{
    static std::mutex lock;
    return lock;
}

// Reaches Converse as PAM's appdata pointer. It points at LogonUserW's local password copy, so it
// is valid only while that call's PAM transaction runs.
struct Conversation
{
    const std::string* password;
};

// Answers password prompts only; messages are dropped (never logged), any other prompt fails.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    // A count outside 1..PAM_MAX_NUM_MSG is refused before anything is allocated.
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    // calloc zeroes the array, so info and error messages leave a null resp. On success the array
    // and its strings are handed to PAM, which frees them.
    auto* replies = static_cast<pam_response*>(calloc((size_t)count, sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
    {
        switch (messages[i]->msg_style)
        {
        case PAM_PROMPT_ECHO_OFF:
            // Each echo-off prompt gets its own strdup copy of the password, because PAM frees
            // every resp separately.
            replies[i].resp = strdup(conversation->password->c_str());
            if (!replies[i].resp)
            {
                // On failure every reply built so far is freed with the array, and *responses is
                // left untouched.
                for (int j = 0; j < i; ++j)
                    free(replies[j].resp);
                free(replies);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        // Echo-on prompts and any other style end the conversation with PAM_CONV_ERR, so
        // authentication fails rather than being answered with the password.
        default:
            for (int j = 0; j < i; ++j)
                free(replies[j].resp);
            free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// Sets the thread's last error and returns FALSE, so each failure path is a single return.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Fills the uid, primary gid and group list of a user name. It returns false for an unknown user,
// a lookup error, or a buffer that would pass its limits.
bool UserRecord(const std::string& name, uid_t& uid, gid_t& gid, std::vector<gid_t>& groups)
{
    // sysconf may answer -1 when there is no fixed limit; 16384 bytes is then the starting size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? (size_t)size : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;)
    {
        int rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
        // ERANGE doubles the buffer while it is below 1 MiB, as in 16384, 32768, up to 1048576. At
        // that size a further ERANGE falls through to the failure below.
        if (rc == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return false;
        break;
    }
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    int count = 32;
    groups.assign((size_t)count, 0);
    // When the array is too small, getgrouplist returns -1 and writes the needed count. For
    // example, 40 groups with 32 slots sets count to 40, the array grows to 40 and the call
    // repeats. A count that did not grow, or one above kMaxGroups, is a failure.
    while (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0)
    {
        if (count <= (int)groups.size() || count > kMaxGroups)
            return false;
        groups.assign((size_t)count, 0);
    }
    // Trims the array to the number of entries actually written, which includes gid itself.
    groups.resize((size_t)count);
    return true;
}

// The thread's own identity, saved by its first impersonation.
struct SavedIdentity
{
    // Only the first ImpersonateLoggedOnUser of a thread sets this, and only a successful
    // RevertToSelf clears it.
    bool active = false;
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    std::vector<gid_t> groups;
};
thread_local SavedIdentity t_saved;

// setfsuid and setfsgid answer the previous value; an invalid id (-1) changes nothing.
uid_t CurrentFsuid()
{
    return (uid_t)syscall(SYS_setfsuid, (uid_t)-1);
}
gid_t CurrentFsgid()
{
    return (gid_t)syscall(SYS_setfsgid, (gid_t)-1);
}
bool ThreadGroups(std::vector<gid_t>& groups)
{
    // getgroups with size 0 returns the count without writing anything; a second call then fills
    // the vector.
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n < 0)
        return false;
    groups.assign((size_t)n, 0);
    // A count that changed between the two calls is treated as a failure.
    if (n > 0 && syscall(SYS_getgroups, n, groups.data()) != n)
        return false;
    return true;
}

// Sets the thread's identity: groups and gid first (they need the privilege that a changed
// fsuid may drop), then the uid; each read back.
bool SetIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    // The list is read back and compared in order, so a partly applied or reordered list counts as
    // a failure.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
        return false;
    std::vector<gid_t> now;
    if (!ThreadGroups(now) || now != groups)
        return false;
    // setfsgid reports the previous value rather than an error, so reading the value back is the
    // only way to see success.
    syscall(SYS_setfsgid, gid);
    if (CurrentFsgid() != gid)
        return false;
    syscall(SYS_setfsuid, uid);
    return CurrentFsuid() == uid;
}

// Back to the saved identity: the uid first, so the privilege to change the rest returns.
bool RestoreIdentity(const SavedIdentity& saved)
{
    // The fsgid is set even when the uid did not come back, but setgroups is tried only when both
    // ids read back correctly; ok is true only if every step held.
    syscall(SYS_setfsuid, saved.fsuid);
    bool ok = CurrentFsuid() == saved.fsuid;
    syscall(SYS_setfsgid, saved.fsgid);
    ok = ok && CurrentFsgid() == saved.fsgid;
    ok = ok && syscall(SYS_setgroups, saved.groups.size(), saved.groups.data()) == 0;
    return ok;
}
}  // namespace

std::wstring PamUserName(const std::wstring& user, const std::wstring& domain)
{
    if (domain.empty() || domain == L".")
        return user;
    return domain + L"\\" + user;
}

BOOL LogonUserW(const wchar_t* user, const wchar_t* domain, const wchar_t* password, DWORD logonType,
                DWORD provider, HTOKEN* token)
{
    (void)logonType;  // every logon is checked the same way: authentication and account
    (void)provider;
    if (!token)
        return Fail(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    if (!user || !*user)
        return Fail(ERROR_INVALID_PARAMETER);
    // A null domain counts as empty and a null password as an empty one; PAM_DISALLOW_NULL_AUTHTOK
    // then lets modules refuse the empty password.
    std::string name = Utf8FromWide(PamUserName(user, domain ? domain : L""));
    std::string secret = Utf8FromWide(password ? password : L"");
    // A NUL inside either string would make the C string PAM sees shorter than the input, so such
    // input is refused outright.
    if (name.find('\0') != std::string::npos || secret.find('\0') != std::string::npos)
        return Fail(ERROR_LOGON_FAILURE);

    std::lock_guard<std::mutex> lock(LogonLock());
    Conversation conversation{&secret};
    struct pam_conv conv = {Converse, &conversation};
    pam_handle_t* pam = nullptr;
    int rc = pam_start(kPamService, name.c_str(), &conv, &pam);
    if (rc != PAM_SUCCESS)
        return Fail(rc == PAM_BUF_ERR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNAL_ERROR);
    DWORD code = ERROR_SUCCESS;
    // Account management runs only after authentication succeeds. rc keeps the status of the last
    // PAM call, and that status is what pam_end receives.
    rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS)
        code = ERROR_LOGON_FAILURE;
    else if ((rc = pam_acct_mgmt(pam, PAM_SILENT)) != PAM_SUCCESS)
        code = ERROR_ACCOUNT_RESTRICTION;
    // The token is looked up under the name PAM ends with (PAM_USER), which a module may have
    // changed; after a failure the item is not read.
    std::string reported = name;
    if (code == ERROR_SUCCESS)
    {
        const void* item = nullptr;
        if (pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item)
            reported = static_cast<const char*>(item);
    }
    // pam_end invalidates the item pointer, so the name was copied into reported before this call.
    pam_end(pam, rc);
    // Zeroes the UTF-8 copy of the password once PAM is done with it, before any return.
    std::fill(secret.begin(), secret.end(), '\0');
    if (code != ERROR_SUCCESS)
        return Fail(code);

    auto* made = new (std::nothrow) TavLogonToken;
    if (!made)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // A user PAM accepted but the user database does not know is a logon failure, and the
    // half-built token is freed.
    if (!UserRecord(reported, made->uid, made->gid, made->groups))
    {
        delete made;
        return Fail(ERROR_LOGON_FAILURE);
    }
    made->user = WideFromUtf8(reported);
    *token = made;
    // Clears the last error, so a caller reading it after success sees ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseToken(HTOKEN token)
{
    // Deleting null does nothing, so a null token also succeeds.
    delete token;
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HTOKEN token)
{
    if (!token)
        return Fail(ERROR_INVALID_HANDLE);
    // The snapshot is taken before any change, so a failed switch can roll back to it.
    SavedIdentity current;
    current.fsuid = CurrentFsuid();
    current.fsgid = CurrentFsgid();
    if (!ThreadGroups(current.groups))
        return Fail(SetLastErrorFromErrno());
    if (!SetIdentity(token->uid, token->gid, token->groups))
    {
        // Undoes whatever part of SetIdentity took effect before it failed.
        RestoreIdentity(current);
        return Fail(ERROR_ACCESS_DENIED);
    }
    // A second impersonation keeps the snapshot from the first, so RevertToSelf returns to the
    // thread's own identity and not to the previous token.
    if (!t_saved.active)
    {
        t_saved = std::move(current);
        t_saved.active = true;
    }
    return TRUE;
}

BOOL RevertToSelf()
{
    if (!t_saved.active)
        return TRUE;
    // After a failed restore t_saved stays active, so a later RevertToSelf can try again.
    if (!RestoreIdentity(t_saved))
        return Fail(ERROR_ACCESS_DENIED);
    t_saved = SavedIdentity();
    return TRUE;
}

bool GetTokenIdentity(HTOKEN token, TokenIdentity& identity)
{
    if (!token)
        return false;
    identity.uid = token->uid;
    identity.gid = token->gid;
    // Copies each gid_t into an unsigned entry.
    identity.groups.assign(token->groups.begin(), token->groups.end());
    identity.user = token->user;
    return true;
}

// Reads the live values rather than a token. If getgroups fails, the group list is left empty and
// no error is reported.
TokenIdentity CurrentThreadIdentity()
{
    TokenIdentity identity;
    identity.uid = CurrentFsuid();
    identity.gid = CurrentFsgid();
    std::vector<gid_t> groups;
    if (ThreadGroups(groups))
        identity.groups.assign(groups.begin(), groups.end());
    return identity;
}
