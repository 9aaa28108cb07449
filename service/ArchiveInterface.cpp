/*
 * Carries the service's control codes to the archive. Codes in the archive-service range go
 * through a client object, the object's own or else the process-wide one; every other code is a
 * DeviceIoControl on a handle to the archive root, opened on first use. The root is the one fixed
 * drive whose volume answers with the archive file system's name, found through
 * CDriveLetterFinder. When the service rejects a code with ERROR_INVALID_PARAMETER, the fallbacks
 * registered once for the process are tried, and the first that succeeds is cached in that object
 * for the code. Each object's lock guards its root path, root handle and handler cache.
 */
#include "service/ArchiveInterface.h"
#include <atomic>
#include <cstring>
#include <mutex>
#include "platform/DeviceControl.h"
#include "platform/Paths.h"
#include "platform/PipeProtocol.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "ArchiveInterface";

const wchar_t TAVRENN_FILE_SYSTEM_NAME[] = L"Tavrenn kernel file system";

namespace {

// Atomic, so the client can be set and read from different threads.
std::atomic<CArchiveServiceClient*> g_processClient{nullptr};

// Process-wide fallbacks by code, equal codes in registration order. Filled once, before any
// request exists; only read afterwards.
std::multimap<DWORD, CArchiveInterface::FallbackHandler> g_fallbacks;
// call_once lets every constructor call RegisterFallbacks while the table still gets its entry
// exactly once.
std::once_flag g_fallbacksOnce;

static_assert(ARCHIVE_INFO_SIZE == tavpipe::kArchiveInfoLength &&
                  ARCHIVE_INFO_OLD_SIZE == tavpipe::kOldArchiveInfoLength,
              "the archive service and its client agree on both forms of the archive information");

// For archive services that answer only the older 816-byte archive information.
BOOL ArchiveInfoFallback(CArchiveServiceClient& client, HANDLE handle, const void* in, DWORD inLength, void* out,
                         DWORD outLength, DWORD* returned)
{
    // The record is built in the caller's buffer: it must hold all of it.
    if (!out || outLength < ARCHIVE_INFO_SIZE)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The older reply is read into a local buffer of its own size, and only the caller's buffer
    // must hold the larger record.
    BYTE reply[ARCHIVE_INFO_OLD_SIZE] = {};
    if (!client.DeviceIoControl(handle, TAVRENN_ARCHIVE_INFO, in, inLength, reply, sizeof reply, nullptr))
        return FALSE;
    BYTE* record = static_cast<BYTE*>(out);
    std::memset(record, 0, ARCHIVE_INFO_SIZE);
    // The fields of the older form go back to their places in the record; the rest stays zero.
    for (const tavpipe::ArchiveInfoRange& r : tavpipe::kArchiveInfoRanges)
        std::memcpy(record + r.newOffset, reply + r.oldOffset, r.length);
    // The full new size is reported, not the length of the older reply, so callers see the same
    // size as from a current service.
    if (returned)
        *returned = ARCHIVE_INFO_SIZE;
    return TRUE;
}

}  // namespace

// ---- CArchiveInterface --------------------------------------------------------------------------

void CArchiveInterface::RegisterFallbacks()
{
    std::call_once(g_fallbacksOnce, [] { g_fallbacks.emplace(TAVRENN_ARCHIVE_INFO, &ArchiveInfoFallback); });
}

CArchiveInterface::CArchiveInterface() : m_client(nullptr)
{
    RegisterFallbacks();
}

CArchiveInterface::CArchiveInterface(CArchiveServiceClient& client) : m_client(&client)
{
    RegisterFallbacks();
}

CArchiveInterface::~CArchiveInterface()
{
    // The root handle is closed only when DeviceControl opened it.
    if (m_rootHandle != INVALID_HANDLE_VALUE)
        CloseHandle(m_rootHandle);
}

void CArchiveInterface::SetProcessServiceClient(CArchiveServiceClient* client)
{
    g_processClient.store(client);
}

CArchiveServiceClient* CArchiveInterface::Client() const
{
    // The process-wide client is read on each call, so an object made without a client follows any
    // later SetProcessServiceClient.
    return m_client ? m_client : g_processClient.load();
}

CStatus CArchiveInterface::GetArchiveRoot(std::wstring& path)
{
    // The path is found and read under the same lock as the handler cache, so workers asking at
    // once neither race on it nor search twice.
    CAutoLock lock(m_lock);
    if (m_rootPath.empty())
    {
        CDriveLetterFinder finder;
        finder.Find();
        // The path is kept only on success, so each failure searches again. For example, two
        // archive drives E and F give the error for several drives.
        if (finder.Count() == 0)
            return MESSAGE_ERROR(EVT_NO_ARCHIVE_DRIVE);
        if (finder.Count() > 1)
            return MESSAGE_ERROR(EVT_SEVERAL_ARCHIVE_DRIVES);
        m_rootPath = std::wstring(LONG_PATH_PREFIX) + finder.Drive(0);
    }
    path = m_rootPath;
    return CStatus();
}

CStatus CArchiveInterface::DeviceControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                         DWORD outLength, DWORD* returned)
{
    (void)handle;  // such codes always address the archive root
    HANDLE root;
    {
        CAutoLock lock(m_lock);
        if (m_rootHandle == INVALID_HANDLE_VALUE)
        {
            std::wstring path;
            CStatus status = GetArchiveRoot(path);
            if (!status.IsOK())
                return status;
            // Backup semantics are what lets CreateFileW open the root directory itself rather
            // than a file.
            HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_POSIX_SEMANTICS);
            if (opened == INVALID_HANDLE_VALUE)
                return LAST_OS_ERROR();  // stays closed: the next call tries again
            m_rootHandle = opened;
        }
        // The handle is copied under the lock and the control call is made outside it, so one slow
        // call does not block other callers. The handle stays open until the destructor.
        root = m_rootHandle;
    }
    // A local count lets a null returned pointer be passed.
    DWORD done = 0;
    if (!::DeviceIoControl(root, code, in, inLength, out, outLength, &done))
        return LAST_OS_ERROR();
    if (returned)
        *returned = done;
    return CStatus();
}

CStatus CArchiveInterface::Control(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                   DWORD outLength, DWORD* returned)
{
    // For example, 0x92014 lies below 0x93000 and goes to the volume, while 0x93054 goes to the
    // service.
    if (code < ARCHIVE_SERVICE_CODE_FIRST || code > ARCHIVE_SERVICE_CODE_LAST)
        return DeviceControl(handle, code, in, inLength, out, outLength, returned);

    FallbackHandler cached = nullptr;
    {
        CAutoLock lock(m_lock);
        auto it = m_handlerCache.find(code);
        if (it != m_handlerCache.end())
            cached = it->second;
    }
    CArchiveServiceClient* client = Client();
    if (!client)
        return OS_ERROR(ERROR_NOT_READY);
    // Once a fallback is cached, it is used at once and the current form is not tried again.
    if (cached)
    {
        if (!cached(*client, handle, in, inLength, out, outLength, returned))
            return LAST_OS_ERROR();
        return CStatus();
    }
    if (client->DeviceIoControl(handle, code, in, inLength, out, outLength, returned))
        return CStatus();
    DWORD error = GetLastError();
    // Only ERROR_INVALID_PARAMETER leads to fallbacks; any other error is returned as it is.
    if (error == ERROR_INVALID_PARAMETER)
    {
        // The service does not know the request in this form: try the older forms.
        auto range = g_fallbacks.equal_range(code);
        // Fallbacks run in registration order. The error of the last one that fails is reported,
        // and the service's own error when none is registered.
        for (auto it = range.first; it != range.second; ++it)
        {
            if (it->second(*client, handle, in, inLength, out, outLength, returned))
            {
                CAutoLock lock(m_lock);
                // The cache belongs to this object, so other objects still try the current form
                // first.
                m_handlerCache[code] = it->second;
                return CStatus();
            }
            error = GetLastError();
        }
    }
    return OS_ERROR(error);
}

void CArchiveInterface::AbortServiceRequests()
{
    if (CArchiveServiceClient* client = Client())
        client->AbortRequests();
}

// ---- CDriveLetterFinder -------------------------------------------------------------------------

void CDriveLetterFinder::Find()
{
    // A second call repeats the stored result as the last error and searches nothing.
    if (m_done)
    {
        SetLastError(m_result);
        return;
    }
    m_done = true;
    DWORD firstError = 0;
    for (const std::wstring& root : GetLogicalDriveRoots())
    {
        // Drives that are not fixed are skipped without an entry in the diagnostic.
        if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED)
            continue;
        const wchar_t letter = root[0];
        std::wstring path = std::wstring(1, letter) + L":\\";
        DWORD code = 0;
        HANDLE volume = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS);
        if (volume == INVALID_HANDLE_VALUE)
            code = GetLastError();
        else
        {
            BYTE info[264] = {};
            DWORD done = 0;
            if (!::DeviceIoControl(volume, FSCTL_TAVRENN_FILE_SYSTEM_INFO, nullptr, 0, info, sizeof info, &done))
                code = GetLastError();
            else
            {
                size_t chars = 0;
                // The name is read as UTF-16LE up to its first zero pair, within the first 128
                // characters (256 bytes) of the answer.
                while (chars < 128 && (info[2 * chars] | info[2 * chars + 1]))
                    ++chars;
                if (WideFromUtf16Le(info, 2 * chars) == TAVRENN_FILE_SYSTEM_NAME)
                {
                    // This is a little-endian value read from bytes 256 to 259: bytes 01 02 00 00
                    // give 0x201. It is updated for every volume with that name, even one not
                    // kept.
                    m_lastVolumeValue = (DWORD)info[256] | ((DWORD)info[257] << 8) | ((DWORD)info[258] << 16) |
                                        ((DWORD)info[259] << 24);
                    // A volume with that name is kept only when bit 0 of byte 260 is set.
                    if (info[260] & 1)
                        m_drives.push_back(root);
                }
            }
            CloseHandle(volume);
        }
        if (!m_diagnostic.empty())
            m_diagnostic += L"; ";
        // Each fixed drive adds an entry, and a code of 0 means its open and control calls worked,
        // whether or not it was kept.
        m_diagnostic += std::wstring(1, letter) + L"=" + std::to_wstring((int)code);
        // ERROR_INVALID_FUNCTION never becomes the result, so a volume that rejects the code with
        // it does not hide the other drives' outcome.
        if (code != 0 && code != ERROR_INVALID_FUNCTION && firstError == 0)
            firstError = code;
    }
    // For example, no drive kept and a first error of 5 on E leave 5, and no drive kept and no
    // error leave ERROR_NOT_FOUND.
    m_result = !m_drives.empty() ? ERROR_SUCCESS : firstError ? firstError : ERROR_NOT_FOUND;
    SetLastError(m_result);
}

std::wstring CDriveLetterFinder::Drive(size_t index) const
{
    return index < m_drives.size() ? m_drives[index] : std::wstring();
}
