// Holds archived files open, after touching each of their cache chunks, so that the archive file
// system brings them onto its disk cache and keeps them there while a transfer reads them.
#pragma once
#include <map>
#include <string>
#include "core/Status.h"
#include "platform/Files.h"

// Archive file-system control codes the holder sends.
constexpr DWORD FSCTL_TAVRENN_FILE_INFO = 0x9202C;    // out 72: u32 file id at 32, u64 size at 56
constexpr DWORD FSCTL_TAVRENN_CACHE_INFO = 0x9203C;   // in: u32 file id; out 56: u64 chunk step at 40

class TAVFLOW_API CKeepFileOnCache
{
public:
    CKeepFileOnCache() = default;
    CKeepFileOnCache(const CKeepFileOnCache&) = delete;
    CKeepFileOnCache& operator=(const CKeepFileOnCache&) = delete;
    // Closes every held handle (failures ignored).
    virtual ~CKeepFileOnCache();

    // Opens the file, asks the archive for its size and cache step and reads one byte per chunk,
    // then holds it open. Nothing happens when the path is already held. The handles held by all
    // holders of the process together stay within a quarter of its open-file limit: past that a
    // file counts as held, but its handle is closed at once (HeldHandle answers none). A drive
    // path is opened below its drive's root without following links (a link on the way or at the
    // end is ERROR_ACCESS_DENIED); a FIFO, socket or device is refused (ERROR_ACCESS_DENIED) at once.
    CStatus KeepFileOnCache(const std::wstring& path);
    // Opens and holds the file without control calls or reads.
    CStatus KeepFileOpen(const std::wstring& path);
    // Closes and forgets every held file in path order; a failing close ends the loop.
    CStatus ReleaseFileFromCache();
    // Closes every held handle but keeps the files counted as held, as past the handle budget:
    // a later KeepFileOnCache of them does nothing. Frees the descriptors of a job's many files
    // between its prepare and its commit without touching their chunks twice.
    CStatus CloseHeldHandles();

    bool IsHeld(const std::wstring& path) const { return m_files.count(path) != 0; }
    size_t HeldCount() const { return m_files.size(); }
    // The held handle of a path, INVALID_HANDLE_VALUE when none (the holder keeps ownership).
    HANDLE HeldHandle(const std::wstring& path) const;

private:
    // Opens and holds the file, after touching its cache chunks when asked to.
    CStatus Hold(const std::wstring& path, bool touchChunks);

    std::map<std::wstring, HANDLE> m_files;
};
