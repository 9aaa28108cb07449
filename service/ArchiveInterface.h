// The service's door to the archive file system: the archive root, control codes on the volume,
// the archive service's codes through its client, and the discovery of archive drives.
#pragma once
#include <map>
#include <string>
#include <vector>
#include "core/Status.h"
#include "platform/Files.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

// First and last control code that the archive service answers (through its client).
constexpr DWORD ARCHIVE_SERVICE_CODE_FIRST = 0x93000;
constexpr DWORD ARCHIVE_SERVICE_CODE_LAST = 0x9319F;

// Control codes of the archive file system and its service.
constexpr DWORD FSCTL_TAVRENN_FILE_SYSTEM_INFO = 0x92000;
constexpr DWORD FSCTL_TAVRENN_ARCHIVE_FILE_INFO = 0x92014;
constexpr DWORD FSCTL_TAVRENN_FILE_IDENTITY = 0x9202C;
constexpr DWORD FSCTL_TAVRENN_CACHE_STEP = 0x9203C;
constexpr DWORD FSCTL_TAVRENN_EXTENT_COUNT = 0x9204C;
constexpr DWORD FSCTL_TAVRENN_EXTENT = 0x92050;
constexpr DWORD FSCTL_TAVRENN_CHECK_LAYOUT = 0x920F4;
constexpr DWORD FSCTL_TAVRENN_CHECK_VALUE = 0x920F8;
constexpr DWORD TAVRENN_ARCHIVE_INFO = 0x93000;
constexpr DWORD TAVRENN_FILE_GROUP_COUNT = 0x93010;
constexpr DWORD TAVRENN_FILE_GROUPS = 0x93014;
constexpr DWORD TAVRENN_VOLUME_SET_COUNT = 0x93030;
constexpr DWORD TAVRENN_VOLUME_SETS = 0x93034;
constexpr DWORD TAVRENN_MEDIA_VOLUME = 0x93054;
constexpr DWORD TAVRENN_VOLUME = 0x93058;
constexpr DWORD TAVRENN_VOLUME_MEDIA = 0x93068;

// Sizes of the archive-information record: the current form and the older one.
constexpr DWORD ARCHIVE_INFO_SIZE = 1336;
constexpr DWORD ARCHIVE_INFO_OLD_SIZE = 816;

// "Tavrenn kernel file system": the name an archive volume answers to 0x92000.
extern const wchar_t TAVRENN_FILE_SYSTEM_NAME[];

// Event ids raised here.
constexpr DWORD EVT_NO_ARCHIVE_DRIVE = 0xC0001388;
constexpr DWORD EVT_SEVERAL_ARCHIVE_DRIVES = 0xC0001389;

// The archive-service client as CArchiveInterface::Control uses it: the process-wide pipe client
// (CTVServiceInterface) implements it, tests put a double in its place. Failures are Windows
// codes left as the thread's last error.
class CArchiveServiceClient
{
public:
    // For the stop of its users: fails every request waiting for the service with
    // ERROR_OPERATION_ABORTED and refuses every later one the same way, so that no thread being
    // joined waits for a service that does not answer. A client that never waits does nothing.
    // Declared before the destructor, so DeviceIoControl keeps its place right after it.
    virtual void AbortRequests() {}
    virtual ~CArchiveServiceClient() = default;
    // Sends one archive-service code. The output must hold what the service answers for the code.
    virtual BOOL DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                 DWORD outLength, DWORD* returned) = 0;
};

class CArchiveInterface
{
public:
    // A fallback for a code the archive service does not know in its current form: TRUE on
    // success, else FALSE with the last error set. It reaches the service through the client.
    typedef BOOL (*FallbackHandler)(CArchiveServiceClient& client, HANDLE handle, const void* in, DWORD inLength,
                                    void* out, DWORD outLength, DWORD* returned);

    // Uses the process-wide client (SetProcessServiceClient).
    CArchiveInterface();
    // Uses the given client, which must outlive this object.
    explicit CArchiveInterface(CArchiveServiceClient& client);
    virtual ~CArchiveInterface();
    CArchiveInterface(const CArchiveInterface&) = delete;
    CArchiveInterface& operator=(const CArchiveInterface&) = delete;

    // The process-wide archive-service client of objects made without one (null clears it).
    // Set at start-up, before any request exists. Without a client, service codes fail with
    // ERROR_NOT_READY.
    static void SetProcessServiceClient(CArchiveServiceClient* client);

    // "\\?\X:\" of the one archive drive; 0xC0001388 without one, 0xC0001389 with several. Once
    // found it stays for the object's life; a failed search is repeated by the next call.
    CStatus GetArchiveRoot(std::wstring& path);
    // The control code on the archive root (the handle argument is not used: such codes always
    // address the root). The root is opened on first use; a failed open is retried next time.
    CStatus DeviceControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned);
    // The dispatcher: codes 0x93000..0x9319F go to the archive service (with per-code fallbacks),
    // every other code to DeviceControl.
    CStatus Control(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                    DWORD* returned);
    // AbortRequests of the archive-service client this object uses (nothing without one).
    void AbortServiceRequests();

private:
    CArchiveServiceClient* Client() const;
    static void RegisterFallbacks();

    CArchiveServiceClient* m_client;  // null: the process-wide client
    HANDLE m_rootHandle = INVALID_HANDLE_VALUE;
    std::wstring m_rootPath;
    std::map<DWORD, FallbackHandler> m_handlerCache;
    CCriticalSection m_lock;  // guards the root path, the root handle and the handler cache
};

// Finds the archive volumes among the mapped drives.
class CDriveLetterFinder
{
public:
    CDriveLetterFinder() = default;
    virtual ~CDriveLetterFinder() = default;

    // Runs once per object (a second call only sets the last error again). Afterwards the last
    // error is 0 when a drive was found, else the first error met other than
    // ERROR_INVALID_FUNCTION, or ERROR_NOT_FOUND when there was none.
    void Find();
    size_t Count() const { return m_drives.size(); }
    // The root ("X:\") of one archive drive; empty for an index out of range.
    std::wstring Drive(size_t index) const;
    // "E=0; F=1": each fixed drive tried with the result of its open or control call.
    const std::wstring& Diagnostic() const { return m_diagnostic; }
    // The 32-bit volume value of the last archive file system met (offset 256 of its answer).
    DWORD LastVolumeValue() const { return m_lastVolumeValue; }

private:
    bool m_done = false;
    DWORD m_result = 0;  // the last error Find leaves
    DWORD m_lastVolumeValue = 0;
    std::vector<std::wstring> m_drives;
    std::wstring m_diagnostic;
};
