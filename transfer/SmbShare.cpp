// SMB shares over libsmbclient.
#include "transfer/SmbShare.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include "platform/Environment.h"
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"

namespace
{
// Read by each Open, so a change reaches only the connections made after it.
std::atomic<DWORD> g_replyTimeout{TRANSFER_REPLY_TIMEOUT};

// libsmbclient's context set-up and tear-down touch process-wide state.
std::mutex& ContextLock()
{
    // A function-local static is built on first use, so the lock exists whenever a context is made
    // or freed.
    static std::mutex lock;
    return lock;
}

void CopyOut(const std::string& value, char* out, int size)
{
    // A null buffer or a size of zero or less leaves nothing written.
    if (!out || size <= 0)
        return;
    // The value is cut to leave room for the terminator: "abcdef" into a buffer of 4 becomes
    // "abc".
    size_t n = std::min(value.size(), (size_t)size - 1);
    memcpy(out, value.data(), n);
    out[n] = '\0';
}

struct Credentials
{
    std::string workgroup, user, password;
};

// Called by the library whenever it needs a login; the server and share arguments are ignored, and
// the credentials come from the context's user data that Open set.
void Authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                  int userLength, char* password, int passwordLength)
{
    auto* credentials = static_cast<Credentials*>(smbc_getOptionUserData(context));
    // Without credentials (cleared by FreeContext or by a failed Open) the library's buffers stay
    // as they are.
    if (!credentials)
        return;
    // An empty workgroup keeps whatever the library put in that buffer.
    if (!credentials->workgroup.empty())
        CopyOut(credentials->workgroup, workgroup, workgroupLength);
    CopyOut(credentials->user, user, userLength);
    CopyOut(credentials->password, password, passwordLength);
}

std::string Encode(const std::wstring& component)
{
    // Unreserved URL characters stay; every other UTF-8 byte becomes %XX in upper-case hex, so "a
    // b?" becomes "a%20b%3F" and "é" becomes "%C3%A9".
    static const char* hex = "0123456789ABCDEF";
    std::string utf8 = Utf8FromWide(component), out;
    for (unsigned char c : utf8)
    {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += (char)c;
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void FreeContext(SMBCCTX* context)
{
    if (!context)
        return;
    // Under the process-wide lock, the credentials are deleted and detached before the context
    // goes; the second argument makes the library shut down the context's connections even while
    // files are open.
    std::lock_guard<std::mutex> lock(ContextLock());
    delete static_cast<Credentials*>(smbc_getOptionUserData(context));
    smbc_setOptionUserData(context, nullptr);
    smbc_free_context(context, 1);
}
}  // namespace

bool SplitUncPath(const std::wstring& path, std::wstring& server, std::wstring& share, std::wstring& rest)
{
    // Needs two leading separators, of either kind, and at least one more character.
    if (path.size() < 3 || !((path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/')))
        return false;
    size_t serverEnd = path.find_first_of(L"\\/", 2);
    // No separator after the server ("\\srv") or an empty server ("\\\share") fails.
    if (serverEnd == std::wstring::npos || serverEnd == 2)
        return false;
    server = path.substr(2, serverEnd - 2);
    // "\\?\" and "\\.\" begin Windows long and device paths, not server names.
    if (server == L"?" || server == L".")
        return false;
    // "\\srv\docs\a\b.txt" gives server "srv", share "docs" and rest "a\b.txt"; "\\srv\docs" gives
    // an empty rest; "\\srv\" fails on its empty share.
    size_t shareEnd = path.find_first_of(L"\\/", serverEnd + 1);
    share = path.substr(serverEnd + 1, shareEnd == std::wstring::npos ? std::wstring::npos : shareEnd - serverEnd - 1);
    if (share.empty())
        return false;
    rest = shareEnd == std::wstring::npos ? std::wstring() : path.substr(shareEnd + 1);
    return true;
}

std::string SmbUrl(const std::wstring& server, const std::wstring& share, const std::wstring& rest)
{
    std::string url = "smb://" + Encode(server) + "/" + Encode(share);
    for (const std::wstring& piece : PathPieces(rest))
        url += "/" + Encode(piece);
    return url;
}

std::wstring SmbUrlDecode(const std::string& component)
{
    std::string out;
    for (size_t i = 0; i < component.size(); ++i)
    {
        // An escape needs two hex digits after the '%': "a%2Fb" becomes "a/b", while a '%' near
        // the end or before non-hex characters is kept as it stands.
        if (component[i] == '%' && i + 2 < component.size() + 0 && isxdigit((unsigned char)component[i + 1]) &&
            isxdigit((unsigned char)component[i + 2]))
        {
            out += (char)std::stoi(component.substr(i + 1, 2), nullptr, 16);
            i += 2;
        }
        else
            out += component[i];
    }
    // The decoded bytes are read as UTF-8.
    return WideFromUtf8(out);
}

void SetSmbReplyTimeout(DWORD milliseconds)
{
    g_replyTimeout = milliseconds;
}

DWORD CSmbConnection::ReplyTimeout()
{
    // Under the connection's lock, as is every call on its context.
    std::lock_guard<std::mutex> lock(m_lock);
    return (DWORD)smbc_getTimeout(m_context);
}

CSmbConnection::~CSmbConnection()
{
    FreeContext(m_context);
}

DWORD CSmbConnection::Open(const std::wstring& server, const std::wstring& share, const std::wstring& user,
                           const std::wstring& password, std::unique_ptr<CSmbConnection>& connection)
{
    // Until it is moved into connection at the end, made owns the context: each failure return
    // below frees it, with its credentials, through the destructor.
    std::unique_ptr<CSmbConnection> made(new CSmbConnection);
    made->m_server = server;
    made->m_share = share;
    auto* credentials = new Credentials;
    // The user is split at the first backslash: "CORP\bob" gives workgroup "CORP" and user "bob";
    // with no backslash the workgroup stays empty.
    size_t slash = user.find(L'\\');
    if (slash != std::wstring::npos)
    {
        credentials->workgroup = Utf8FromWide(user.substr(0, slash));
        credentials->user = Utf8FromWide(user.substr(slash + 1));
    }
    else
        credentials->user = Utf8FromWide(user);
    credentials->password = Utf8FromWide(password);
    {
        std::lock_guard<std::mutex> lock(ContextLock());
        SMBCCTX* context = smbc_new_context();
        if (!context)
        {
            // The credentials are not yet handed to a context, so they are freed here.
            delete credentials;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        smbc_setDebug(context, 0);
        // From here on, the context's user data owns the credentials; FreeContext deletes them.
        smbc_setOptionUserData(context, credentials);
        smbc_setFunctionAuthDataWithContext(context, Authenticate);
        // Without it a refused login is retried as an anonymous session.
        smbc_setOptionNoAutoAnonymousLogin(context, 1);
        // Kerberos and the credential cache are off, so the login takes the callback's user and
        // password.
        smbc_setOptionUseKerberos(context, 0);
        smbc_setOptionFallbackAfterKerberos(context, 1);
        smbc_setOptionUseCCache(context, 0);
        smbc_setPort(context, SmbPort());
        // Set, not left to the library's default: a server that stops answering fails the call.
        smbc_setTimeout(context, (int)g_replyTimeout.load());
        if (!smbc_init_context(context))
        {
            // errno is taken before the clean-up calls can change it; a zero errno is reported as
            // EINVAL.
            int err = errno;
            delete credentials;
            smbc_setOptionUserData(context, nullptr);
            smbc_free_context(context, 1);
            return err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : WinErrorFromErrno(err ? err : EINVAL);
        }
        made->m_context = context;
    }
    // The session setup and the tree connect: wrong credentials or a missing share fail here.
    std::string root = SmbUrl(server, share, L"");
    SMBCFILE* dir = smbc_getFunctionOpendir(made->m_context)(made->m_context, root.c_str());
    if (!dir)
    {
        int err = errno;
        // A missing share or device is ERROR_BAD_NET_NAME, and the network errors are
        // ERROR_BAD_NETPATH; any other errno is converted as it stands.
        switch (err)
        {
        case ENOENT:
        case ENODEV:
            return ERROR_BAD_NET_NAME;
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ETIMEDOUT:
        case EHOSTDOWN:
            return ERROR_BAD_NETPATH;
        default:
            return WinErrorFromErrno(err);
        }
    }
    // The root listing only proves the connection, so it is closed at once.
    smbc_getFunctionClosedir(made->m_context)(made->m_context, dir);
    connection = std::move(made);
    return ERROR_SUCCESS;
}

bool CSmbConnection::Url(const std::wstring& path, std::string& url) const
{
    std::wstring server, share, rest;
    if (!SplitUncPath(path, server, share, rest))
        return false;
    // Windows compares server and share names without case.
    if (!SamePathNoCase(server, m_server) || !SamePathNoCase(share, m_share))
        return false;
    url = SmbUrl(m_server, m_share, rest);
    return true;
}

DWORD CSmbConnection::CodeOf(int err, const std::wstring& path)
{
    // Called with the connection's lock held, right after the failed call, with that call's errno.
    if (err != ENOENT)
        return WinErrorFromErrno(err);
    // A missing file and a missing folder both answer ENOENT: the parent tells them apart.
    size_t cut = path.find_last_of(L"\\/");
    std::wstring server, share, rest;
    // A name right under the share root, or a path not of this form, is 2 at once: its folder is
    // the share itself.
    if (cut == std::wstring::npos || !SplitUncPath(path, server, share, rest) || rest.find_first_of(L"\\/") == std::wstring::npos)
        return ERROR_FILE_NOT_FOUND;
    std::string parent;
    // For "\\srv\docs\a\b.txt" the parent "\\srv\docs\a" is looked at: an existing folder means
    // only the file is missing (2); a parent that is missing or not a folder, or a failed look,
    // gives 3.
    if (!Url(path.substr(0, cut), parent))
        return ERROR_FILE_NOT_FOUND;
    struct stat st;
    if (smbc_getFunctionStat(m_context)(m_context, parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD CSmbConnection::Attributes(const std::wstring& path, DWORD& attributes, ULONGLONG* size, FILETIME* written)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Set before any check, so every failure leaves INVALID_FILE_ATTRIBUTES.
    attributes = INVALID_FILE_ATTRIBUTES;
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    struct stat st;
    if (smbc_getFunctionStat(m_context)(m_context, url.c_str(), &st) != 0)
        return CodeOf(errno, path);
    if (S_ISDIR(st.st_mode))
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    else
        attributes = (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // The size and the write time are filled only when the caller passed somewhere to put them.
    if (size)
        *size = (ULONGLONG)st.st_size;
    if (written)
        *written = FileTimeFromUnix(st.st_mtim.tv_sec, (uint32_t)st.st_mtim.tv_nsec);
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::CreateDirectory(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    if (smbc_getFunctionMkdir(m_context)(m_context, url.c_str(), 0755) != 0)
    {
        int err = errno;
        // An existing name is 183 before CodeOf, which treats only ENOENT specially.
        return err == EEXIST ? ERROR_ALREADY_EXISTS : CodeOf(err, path);
    }
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::RemoveDirectory(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    if (smbc_getFunctionRmdir(m_context)(m_context, url.c_str()) != 0)
    {
        int err = errno;
        // ENOTEMPTY and EEXIST both mean a folder that holds something, and both become 145.
        return err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : CodeOf(err, path);
    }
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::DeleteFile(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    if (smbc_getFunctionUnlink(m_context)(m_context, url.c_str()) != 0)
    {
        int err = errno;
        // A folder given to DeleteFile is ERROR_ACCESS_DENIED, as DeleteFileW answers it.
        return err == EISDIR ? ERROR_ACCESS_DENIED : CodeOf(err, path);
    }
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::MoveFile(const std::wstring& from, const std::wstring& to)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string source, target;
    // Both names must lie on this connection's share, or the result is 87.
    if (!Url(from, source) || !Url(to, target))
        return ERROR_INVALID_PARAMETER;
    // The library replaces an existing target (even an empty folder): look first.
    struct stat st;
    if (smbc_getFunctionStat(m_context)(m_context, target.c_str(), &st) == 0)
        return ERROR_ALREADY_EXISTS;
    // A look that failed for any reason but a missing target stops the move with that code.
    if (errno != ENOENT)
        return WinErrorFromErrno(errno);
    if (smbc_getFunctionRename(m_context)(m_context, source.c_str(), m_context, target.c_str()) != 0)
        return CodeOf(errno, from);
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::OpenRead(const std::wstring& path, std::unique_ptr<File>& file)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    SMBCFILE* handle = smbc_getFunctionOpen(m_context)(m_context, url.c_str(), O_RDONLY, 0);
    if (!handle)
        return CodeOf(errno, path);
    struct stat st;
    // Only a regular file opens: a folder or any other kind is reported as EACCES, after its
    // handle is closed.
    if (smbc_getFunctionFstat(m_context)(m_context, handle, &st) != 0 || !S_ISREG(st.st_mode))
    {
        int err = S_ISREG(st.st_mode) ? errno : EACCES;
        smbc_getFunctionClose(m_context)(m_context, handle);
        return WinErrorFromErrno(err);
    }
    // File keeps a raw pointer to this connection and uses its lock and context, so the connection
    // must outlive every File it opened.
    file.reset(new File);
    file->m_connection = this;
    file->m_file = handle;
    // The size is read once, at the open.
    file->m_size = (ULONGLONG)st.st_size;
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::CreateNew(const std::wstring& path, std::unique_ptr<File>& file)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url;
    if (!Url(path, url))
        return ERROR_INVALID_PARAMETER;
    // O_EXCL makes the create fail on an existing name, which comes back as 80, not 183; a new
    // file's Size stays 0.
    SMBCFILE* handle = smbc_getFunctionOpen(m_context)(m_context, url.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!handle)
    {
        int err = errno;
        return err == EEXIST ? ERROR_FILE_EXISTS : CodeOf(err, path);
    }
    file.reset(new File);
    file->m_connection = this;
    file->m_file = handle;
    return ERROR_SUCCESS;
}

CSmbConnection::File::~File()
{
    // The result of Close is dropped.
    Close();
}

DWORD CSmbConnection::File::ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read)
{
    read = 0;
    if (!m_file)
        return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(m_connection->m_lock);
    SMBCCTX* context = m_connection->m_context;
    // A seek is made only when offset is not where the last read or write left off: reading 4096
    // bytes at 0 leaves the position at 4096, so a next read at 4096 skips lseek.
    if (offset != m_position)
    {
        if (smbc_getFunctionLseek(context)(context, m_file, (off_t)offset, SEEK_SET) < 0)
            return WinErrorFromErrno(errno);
        m_position = offset;
    }
    ssize_t got = smbc_getFunctionRead(context)(context, m_file, buffer, bytes);
    // A short count is success, and 0 means the end of the file.
    if (got < 0)
        return WinErrorFromErrno(errno);
    m_position += (ULONGLONG)got;
    read = (DWORD)got;
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::File::Write(const void* buffer, DWORD bytes)
{
    if (!m_file)
        return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(m_connection->m_lock);
    SMBCCTX* context = m_connection->m_context;
    const char* data = static_cast<const char*>(buffer);
    // The library may write less than asked: the loop goes on until every byte is out, moving the
    // position on so that ReadAt's seek check stays right.
    while (bytes > 0)
    {
        ssize_t put = smbc_getFunctionWrite(context)(context, m_file, data, bytes);
        // A write that reports nothing written ends the loop with ERROR_WRITE_FAULT instead of
        // going round forever.
        if (put <= 0)
            return put < 0 ? WinErrorFromErrno(errno) : ERROR_WRITE_FAULT;
        data += put;
        bytes -= (DWORD)put;
        m_position += (ULONGLONG)put;
    }
    return ERROR_SUCCESS;
}

DWORD CSmbConnection::File::Close()
{
    // A file already closed, or never opened, closes again with success.
    if (!m_file)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(m_connection->m_lock);
    SMBCCTX* context = m_connection->m_context;
    int rc = smbc_getFunctionClose(context)(context, m_file);
    // Cleared whatever the close answered, so the destructor never closes the handle a second
    // time.
    m_file = nullptr;
    return rc == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
}
