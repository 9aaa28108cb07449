// Logon of another user and per-thread impersonation, as the local file client needs them.
//
// A logon asks PAM (service "tavflow"; without /etc/pam.d/tavflow the system's "other" policy,
// pam_unix on Debian) to authenticate the user with the password and to accept the account; the
// token then holds the user's uid, primary gid and supplementary groups. Impersonation changes
// only the calling thread's file-system identity (fsuid, fsgid, groups, by raw system calls: the
// C library's setgroups would change every thread), so the files a thread opens while
// impersonating are opened as the user; other threads, and handles opened before, are unchanged.
// Both need root (or CAP_SETUID, CAP_SETGID and read access to the shadow database).
#pragma once
#include <string>
#include <vector>
#include "platform/WinError.h"
#include "platform/WinTypes.h"

struct TavLogonToken;
typedef TavLogonToken* HTOKEN;

constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// The user name PAM is asked for: the user when the domain is empty or ".", else
// "DOMAIN\user" (the form winbind and sssd accept).
TAVPLATFORM_API std::wstring PamUserName(const std::wstring& user, const std::wstring& domain);

// Logs the user on. A refused name or password is ERROR_LOGON_FAILURE (1326), an account PAM
// refuses ERROR_ACCOUNT_RESTRICTION (1327); one logon runs at a time in the process, and a
// refused one takes as long as PAM delays it (about 2 s with pam_unix). The password is handed
// only to PAM's password prompts and never logged.
TAVPLATFORM_API BOOL LogonUserW(const wchar_t* user, const wchar_t* domain, const wchar_t* password, DWORD logonType,
                                DWORD provider, HTOKEN* token);
// Frees a token (null is accepted). A thread still impersonating it keeps its identity until it
// reverts.
TAVPLATFORM_API BOOL CloseToken(HTOKEN token);

// The calling thread takes the token's file-system identity; each change is read back. A thread
// already impersonating switches to the new token and RevertToSelf still restores its own
// identity. Fails (ERROR_ACCESS_DENIED without the privilege) with the thread left as it was.
TAVPLATFORM_API BOOL ImpersonateLoggedOnUser(HTOKEN token);
// Restores the calling thread's own identity; success when it does not impersonate.
TAVPLATFORM_API BOOL RevertToSelf();

// What a token holds (tests and traces).
struct TokenIdentity
{
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
    std::wstring user;  // the name PAM reported
};
TAVPLATFORM_API bool GetTokenIdentity(HTOKEN token, TokenIdentity& identity);
// The calling thread's file-system identity now.
TAVPLATFORM_API TokenIdentity CurrentThreadIdentity();
