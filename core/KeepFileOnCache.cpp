// Archived files held on the archive's disk cache.
#include "core/KeepFileOnCache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include "platform/DeviceControl.h"
#include "platform/Paths.h"

static const char THIS_MODULE[] = "KeepFileOnCache";

namespace {

// An archived file is opened below its drive's root, following no link on the way: a link in the
// archive never makes the holder read (or park on) something outside it. A FIFO or device is
// refused by the open itself.
HANDLE OpenHeld(const std::wstring& path)
{
    const DWORD flags = FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_POSIX_SEMANTICS;
    std::wstring root, relative;
    if (SplitDriveRoot(path, root, relative))
        return CreateFileBeneathW(root.c_str(), relative.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, flags);
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, flags);
}

template <typename T>
T ReadAt(const BYTE* buffer, size_t offset)
{
    T value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

// One byte per cache chunk, from the start up to the size.
CStatus TouchChunks(HANDLE file)
{
    BYTE info[72] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(file, FSCTL_TAVRENN_FILE_INFO, nullptr, 0, info, sizeof info, &returned))
        return LAST_OS_ERROR();
    uint32_t fileId = ReadAt<uint32_t>(info, 32);
    ULONGLONG size = ReadAt<ULONGLONG>(info, 56);

    BYTE cache[56] = {};
    if (!DeviceIoControl(file, FSCTL_TAVRENN_CACHE_INFO, &fileId, sizeof fileId, cache, sizeof cache, &returned))
        return LAST_OS_ERROR();
    ULONGLONG step = ReadAt<ULONGLONG>(cache, 40);

    for (ULONGLONG offset = 0; offset < size; offset += step)
    {
        BYTE byte;
        DWORD read = 0;
        if (!SetFilePointerEx(file, (LONGLONG)offset, nullptr, FILE_BEGIN) || !ReadFile(file, &byte, 1, &read))
            return LAST_OS_ERROR();
        if (step == 0 || offset + step < offset)
            break;
    }
    return CStatus();
}

// Handles held by every holder of the process together. A job of many files holds each of them
// from its prepare to its end; past a quarter of the process's open-file limit a file's chunks
// are still brought onto the cache, but its handle is not kept, so the holds never take the
// descriptors the transfers and the service need.
std::atomic<ULONGLONG> g_heldHandles{0};

bool TakeHoldSlot()
{
    const ULONGLONG budget = std::max<ULONGLONG>(16, GetOpenFileLimit() / 4);
    if (g_heldHandles.fetch_add(1) < budget)
        return true;
    g_heldHandles.fetch_sub(1);
    return false;
}

BOOL CloseHeld(HANDLE file)
{
    if (file == INVALID_HANDLE_VALUE)
        return TRUE;
    g_heldHandles.fetch_sub(1);
    return CloseHandle(file);
}

}  // namespace

CKeepFileOnCache::~CKeepFileOnCache()
{
    for (auto& held : m_files)
        CloseHeld(held.second);
}

HANDLE CKeepFileOnCache::HeldHandle(const std::wstring& path) const
{
    auto it = m_files.find(path);
    return it == m_files.end() ? INVALID_HANDLE_VALUE : it->second;
}

CStatus CKeepFileOnCache::Hold(const std::wstring& path, bool touchChunks)
{
    if (IsHeld(path))
        return CStatus();
    HANDLE file = OpenHeld(path);
    if (file == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR();
    CStatus status = touchChunks ? TouchChunks(file) : CStatus();
    if (!status.IsOK())
    {
        CloseHandle(file);
        return status;
    }
    if (!TakeHoldSlot())
    {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    m_files.emplace(path, file);
    return status;
}

CStatus CKeepFileOnCache::KeepFileOnCache(const std::wstring& path)
{
    return Hold(path, true);
}

CStatus CKeepFileOnCache::KeepFileOpen(const std::wstring& path)
{
    return Hold(path, false);
}

CStatus CKeepFileOnCache::ReleaseFileFromCache()
{
    while (!m_files.empty())
    {
        auto it = m_files.begin();
        HANDLE file = it->second;
        m_files.erase(it);  // a handle whose close failed is gone all the same
        if (!CloseHeld(file))
            return LAST_OS_ERROR();
    }
    return CStatus();
}

CStatus CKeepFileOnCache::CloseHeldHandles()
{
    CStatus status;
    for (auto& held : m_files)
    {
        HANDLE file = held.second;
        held.second = INVALID_HANDLE_VALUE;  // a handle whose close failed is gone all the same
        if (!CloseHeld(file) && status.IsOK())
            status = LAST_OS_ERROR();
    }
    return status;
}
