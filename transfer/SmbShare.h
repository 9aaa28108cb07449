// SMB shares over libsmbclient: one connection (a library context with a session and a tree
// connect on the share's root) per share and set of credentials, and the file calls the share
// client and the UNC paths of the local client make through it.
//
// Paths are Windows-shaped (\\server\share\dir\file); each becomes smb://server/share/dir/file
// with every component percent-encoded (the library decodes % escapes and takes '?' as the start
// of options). The user and password never go into a URL: the context's authentication callback
// hands them over. A refused login is never retried as an anonymous session.
//
// Threads: contexts are made, initialised and freed under one process-wide mutex; every call on a
// connection holds the connection's own lock, so one thread at a time uses a context. Results are
// Windows codes (0 for success), as the platform's file calls give them.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include "platform/Files.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"

struct _SMBCCTX;
struct _SMBCFILE;

// A UNC path's pieces: "\\server\share\rest" (either separator). False for other forms.
HAULWICK_API bool SplitUncPath(const std::wstring& path, std::wstring& server, std::wstring& share,
                               std::wstring& rest);
// The smb:// URL of a path on a share, components percent-encoded (UTF-8). The port
// (TAVFLOW_SMB_PORT, 445 by default) is the context's, not the URL's.
HAULWICK_API std::string SmbUrl(const std::wstring& server, const std::wstring& share, const std::wstring& rest);
// Percent-decoding of a URL component (tests read names back).
HAULWICK_API std::wstring SmbUrlDecode(const std::string& component);
// The time-out of the connections made from now on (every request of the library waits at most
// this long for the server's reply); TRANSFER_REPLY_TIMEOUT unless a test shortens it.
HAULWICK_API void SetSmbReplyTimeout(DWORD milliseconds);

class HAULWICK_API CSmbConnection
{
public:
    ~CSmbConnection();
    CSmbConnection(const CSmbConnection&) = delete;
    CSmbConnection& operator=(const CSmbConnection&) = delete;

    // Connects \\server\share with the credentials ("DOMAIN\user" or "user"): a session setup and
    // a tree connect on the share's root. A missing share is ERROR_BAD_NET_NAME (67), a server
    // that can't be reached ERROR_BAD_NETPATH (53), a refused login ERROR_ACCESS_DENIED (5).
    static DWORD Open(const std::wstring& server, const std::wstring& share, const std::wstring& user,
                      const std::wstring& password, std::unique_ptr<CSmbConnection>& connection);

    const std::wstring& Server() const { return m_server; }
    const std::wstring& Share() const { return m_share; }
    // The library's time-out of this connection's requests, in milliseconds.
    DWORD ReplyTimeout();

    // The file calls, on full UNC paths of this connection's share (another share: 87).
    // Attributes as GetFileAttributesW: READONLY for a file without write bits, DIRECTORY;
    // a missing name is 2 in an existing folder and 3 in a missing one.
    DWORD Attributes(const std::wstring& path, DWORD& attributes, ULONGLONG* size = nullptr,
                     FILETIME* written = nullptr);
    DWORD CreateDirectory(const std::wstring& path);
    // A folder that holds anything is ERROR_DIR_NOT_EMPTY (145), a missing one 2 or 3.
    DWORD RemoveDirectory(const std::wstring& path);
    // A missing file is 2, a file in a missing folder 3.
    DWORD DeleteFile(const std::wstring& path);
    // Never replaces: an existing target is ERROR_ALREADY_EXISTS (183). The check and the rename
    // are two calls: a target made between them by someone else would be replaced.
    DWORD MoveFile(const std::wstring& from, const std::wstring& to);

    // An open file of the share.
    class HAULWICK_API File
    {
    public:
        ~File();
        // Reads up to bytes at offset (0 at the end).
        DWORD ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read);
        // Appends at the file's position.
        DWORD Write(const void* buffer, DWORD bytes);
        DWORD Close();
        ULONGLONG Size() const { return m_size; }

    private:
        friend class CSmbConnection;
        CSmbConnection* m_connection = nullptr;
        _SMBCFILE* m_file = nullptr;
        ULONGLONG m_position = 0;
        ULONGLONG m_size = 0;
    };
    DWORD OpenRead(const std::wstring& path, std::unique_ptr<File>& file);
    // Exclusive create (an existing file is ERROR_FILE_EXISTS, 80).
    DWORD CreateNew(const std::wstring& path, std::unique_ptr<File>& file);

private:
    CSmbConnection() = default;
    // Under m_lock: the URL of a path of this share; false for another share's path.
    bool Url(const std::wstring& path, std::string& url) const;
    // The code of a failed call on path: ENOENT becomes 2 or 3 by looking at the parent.
    DWORD CodeOf(int err, const std::wstring& path);

    std::mutex m_lock;
    _SMBCCTX* m_context = nullptr;
    std::wstring m_server, m_share;
    // The credentials the authentication callback hands over (UTF-8).
    std::string m_workgroup, m_user, m_password;
};

// A download's source on the share.
class HAULWICK_API CSmbCopySource : public CCopySource
{
public:
    explicit CSmbCopySource(std::shared_ptr<CSmbConnection> connection) : m_connection(std::move(connection)) {}
    CStatus Open(const std::wstring& path, ULONGLONG& size) override
    {
        m_path = path;
        DWORD code = m_connection->OpenRead(path, m_file);
        if (code != ERROR_SUCCESS)
            return CErrorNumber::OsError("CIFSClient", __LINE__, code, path.c_str());
        size = m_file->Size();
        return CStatus();
    }
    CStatus ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read) override
    {
        DWORD code = m_file ? m_file->ReadAt(buffer, bytes, offset, read) : ERROR_INVALID_HANDLE;
        return code == ERROR_SUCCESS ? CStatus() : CErrorNumber::OsError("CIFSClient", __LINE__, code, m_path.c_str());
    }
    CStatus Close() override
    {
        DWORD code = m_file ? m_file->Close() : ERROR_SUCCESS;
        m_file.reset();
        return code == ERROR_SUCCESS ? CStatus() : CErrorNumber::OsError("CIFSClient", __LINE__, code, m_path.c_str());
    }

private:
    std::shared_ptr<CSmbConnection> m_connection;
    std::unique_ptr<CSmbConnection::File> m_file;
    std::wstring m_path;
};
