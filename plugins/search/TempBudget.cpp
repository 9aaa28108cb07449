// A VFS over the default one that counts what temporary files hold.
#include "plugins/search/TempBudget.h"
#include <sqlite3.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace
{
// A temporary file: its name (kept while it is open) and then the default VFS's file follow this
// header.
struct BudgetFile
{
    sqlite3_file base;
    CTempBudgetVfs* budget;
    sqlite3_int64 size;  // the highest byte written, as the budget counts it
};

BudgetFile* Own(sqlite3_file* file)
{
    return reinterpret_cast<BudgetFile*>(file);
}

char* NameOf(sqlite3_file* file)
{
    return reinterpret_cast<char*>(file) + sizeof(BudgetFile);
}

sqlite3_file* InnerAt(sqlite3_file* file, size_t offset)
{
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + offset);
}

sqlite3_file* Inner(sqlite3_file* file)
{
    return InnerAt(file, Own(file)->budget->InnerOffset());
}

CTempBudgetVfs* Budget(sqlite3_vfs* vfs)
{
    return static_cast<CTempBudgetVfs*>(vfs->pAppData);
}

sqlite3_vfs* Default(sqlite3_vfs* vfs)
{
    return Budget(vfs)->Default();
}

int FileClose(sqlite3_file* file)
{
    BudgetFile* own = Own(file);
    own->budget->Give(static_cast<unsigned long long>(own->size));
    own->size = 0;
    sqlite3_file* inner = Inner(file);
    return inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
}

int FileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xRead(inner, buffer, amount, offset);
}

int FileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    BudgetFile* own = Own(file);
    const sqlite3_int64 end = offset + amount;
    if (end > own->size)
    {
        if (!own->budget->Take(static_cast<unsigned long long>(end - own->size)))
            return SQLITE_FULL;
        own->size = end;
    }
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xWrite(inner, buffer, amount, offset);
}

int FileTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    BudgetFile* own = Own(file);
    if (size < own->size)
    {
        own->budget->Give(static_cast<unsigned long long>(own->size - size));
        own->size = size;
    }
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xTruncate(inner, size);
}

int FileSync(sqlite3_file* file, int flags)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xSync(inner, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xFileSize(inner, size);
}

int FileLock(sqlite3_file* file, int level)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xLock(inner, level);
}

int FileUnlock(sqlite3_file* file, int level)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xUnlock(inner, level);
}

int FileCheckReservedLock(sqlite3_file* file, int* reserved)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xCheckReservedLock(inner, reserved);
}

int FileControl(sqlite3_file* file, int op, void* argument)
{
    // A size hint or chunk size would let the file grow on disk without a write the budget sees.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)
        return SQLITE_NOTFOUND;
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xFileControl(inner, op, argument);
}

int FileSectorSize(sqlite3_file* file)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xSectorSize(inner);
}

int FileDeviceCharacteristics(sqlite3_file* file)
{
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xDeviceCharacteristics(inner);
}

// Version 1: no shared memory and no memory mapping, so every byte goes through FileWrite.
const sqlite3_io_methods kBudgetMethods = {
    1,        FileClose,       FileRead,      FileWrite,
    FileTruncate, FileSync,    FileSize,      FileLock,
    FileUnlock, FileCheckReservedLock, FileControl, FileSectorSize,
    FileDeviceCharacteristics, nullptr, nullptr, nullptr,
    nullptr,  nullptr,         nullptr,
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    constexpr int kTemporary =
        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
    sqlite3_vfs* inner = Default(vfs);
    if (name && !(flags & kTemporary))
        return inner->xOpen(inner, name, file, flags, outFlags);  // the catalogue and its log
    BudgetFile* own = Own(file);
    own->base.pMethods = nullptr;
    CTempBudgetVfs* budget = Budget(vfs);
    // A name of ours in the budget's folder, unlinked by the default VFS as it opens the file.
    const std::string made = budget->NewFileName();
    std::memcpy(NameOf(file), made.c_str(), made.size() + 1);
    flags |= SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_READWRITE;
    flags &= ~SQLITE_OPEN_READONLY;
    const int rc = inner->xOpen(inner, NameOf(file), InnerAt(file, budget->InnerOffset()), flags, outFlags);
    if (rc != SQLITE_OK)
        return rc;
    own->budget = budget;
    own->size = 0;
    own->base.pMethods = &kBudgetMethods;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync)
{
    return Default(vfs)->xDelete(Default(vfs), name, sync);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    return Default(vfs)->xAccess(Default(vfs), name, flags, result);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return Default(vfs)->xFullPathname(Default(vfs), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name)
{
    return Default(vfs)->xDlOpen(Default(vfs), name);
}

void DlError(sqlite3_vfs* vfs, int size, char* message)
{
    Default(vfs)->xDlError(Default(vfs), size, message);
}

void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return Default(vfs)->xDlSym(Default(vfs), handle, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* handle)
{
    Default(vfs)->xDlClose(Default(vfs), handle);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out)
{
    return Default(vfs)->xRandomness(Default(vfs), size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds)
{
    return Default(vfs)->xSleep(Default(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* now)
{
    return Default(vfs)->xCurrentTime(Default(vfs), now);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* message)
{
    return Default(vfs)->xGetLastError(Default(vfs), size, message);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    return Default(vfs)->xCurrentTimeInt64(Default(vfs), now);
}
}  // namespace

CTempBudgetVfs::CTempBudgetVfs(unsigned long long limit, const std::string& folder)
    : m_vfs(new sqlite3_vfs()), m_folder(folder), m_limit(limit)
{
    m_default = sqlite3_vfs_find(nullptr);
    if (!m_default || m_default->iVersion < 2 || m_folder.empty() || m_folder.size() > 4096)
        return;
    char name[64];
    std::snprintf(name, sizeof(name), "tavflowseek-temp-%p", static_cast<void*>(this));
    m_name = name;
    // The header, the longest name NewFileName makes, then the default VFS's file.
    m_innerOffset = (sizeof(BudgetFile) + NewFileName().size() + 32 + 15) & ~size_t(15);
    sqlite3_vfs& vfs = *m_vfs;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(m_innerOffset) + m_default->szOsFile;
    vfs.mxPathname = m_default->mxPathname;
    vfs.zName = m_name.c_str();
    vfs.pAppData = this;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(m_vfs.get(), 0) != SQLITE_OK)
        m_name.clear();
}

CTempBudgetVfs::~CTempBudgetVfs()
{
    if (!m_name.empty())
        sqlite3_vfs_unregister(m_vfs.get());
}

bool CTempBudgetVfs::Take(unsigned long long bytes)
{
    unsigned long long now = m_inUse.load();
    do
    {
        if (bytes > m_limit || now > m_limit - bytes)
        {
            m_exceeded.store(true);
            return false;
        }
    } while (!m_inUse.compare_exchange_weak(now, now + bytes));
    return true;
}

std::string CTempBudgetVfs::NewFileName()
{
    char name[96];
    std::snprintf(name, sizeof(name), "/.search-%ld-%p-%llu.tmp", static_cast<long>(getpid()),
                  static_cast<void*>(this), m_files.fetch_add(1));
    return m_folder + name;
}

void CTempBudgetVfs::Give(unsigned long long bytes)
{
    m_inUse.fetch_sub(bytes);
}
