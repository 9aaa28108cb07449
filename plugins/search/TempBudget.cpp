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
    // The SQLite file comes first, so the pointer SQLite passes to each method can be cast
    // straight to this header.
    sqlite3_file base;
    CTempBudgetVfs* budget;
    // FileClose gives this whole amount back, so the budget drops by what the file held.
    sqlite3_int64 size;  // the highest byte written, as the budget counts it
};

BudgetFile* Own(sqlite3_file* file)
{
    return reinterpret_cast<BudgetFile*>(file);
}

// InnerOffset leaves room here for the longest name NewFileName makes, plus 32 bytes.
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
    // Reads the budget from the header, so this is used only on files whose Open got through the
    // default VFS.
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
    // Closing returns every counted byte to the shared budget, so other temporary files of the
    // connection may grow again.
    own->budget->Give(static_cast<unsigned long long>(own->size));
    own->size = 0;
    sqlite3_file* inner = Inner(file);
    // A file whose inner methods are null has nothing to close.
    return inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
}


// A method of the default VFS's file, called with the same arguments.
template <auto Method, typename... Arguments>
int Forward(sqlite3_file* file, Arguments... arguments)
{
    sqlite3_file* inner = Inner(file);
    return (inner->pMethods->*Method)(inner, arguments...);
}

int FileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    BudgetFile* own = Own(file);
    // The end is one past the last byte written: with size 4096, a write of 1024 bytes at offset
    // 4096 gives 5120 and takes 1024 bytes, while a rewrite below 4096 takes nothing.
    const sqlite3_int64 end = offset + amount;
    if (end > own->size)
    {
        // A refused take returns SQLITE_FULL before anything reaches disk, so the query fails with
        // a full-disk error.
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
    // Only a shrink changes the count; truncating to the counted size or beyond leaves it as it
    // is.
    if (size < own->size)
    {
        own->budget->Give(static_cast<unsigned long long>(own->size - size));
        own->size = size;
    }
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xTruncate(inner, size);
}






int FileControl(sqlite3_file* file, int op, void* argument)
{
    // A size hint or chunk size would let the file grow on disk without a write the budget sees.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)
        return SQLITE_NOTFOUND;
    sqlite3_file* inner = Inner(file);
    return inner->pMethods->xFileControl(inner, op, argument);
}



// Version 1: no shared memory and no memory mapping, so every byte goes through FileWrite.
const sqlite3_io_methods kBudgetMethods = {
    1,
    FileClose,
    Forward<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    FileWrite,
    FileTruncate,
    Forward<&sqlite3_io_methods::xSync, int>,
    Forward<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    Forward<&sqlite3_io_methods::xLock, int>,
    Forward<&sqlite3_io_methods::xUnlock, int>,
    Forward<&sqlite3_io_methods::xCheckReservedLock, int*>,
    FileControl,
    Forward<&sqlite3_io_methods::xSectorSize>,
    Forward<&sqlite3_io_methods::xDeviceCharacteristics>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Named files that are not temporary, the catalogue and its log, go to the default VFS uncounted;
// unnamed or temporary files are opened under the budget.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    constexpr int kTemporary =
        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
    sqlite3_vfs* inner = Default(vfs);
    if (name && !(flags & kTemporary))
        return inner->xOpen(inner, name, file, flags, outFlags);  // the catalogue and its log
    BudgetFile* own = Own(file);
    // Null methods until the inner open succeeds, so SQLite does not call FileClose on a file that
    // never opened.
    own->base.pMethods = nullptr;
    CTempBudgetVfs* budget = Budget(vfs);
    // A name of ours in the budget's folder, unlinked by the default VFS as it opens the file.
    const std::string made = budget->NewFileName();
    std::memcpy(NameOf(file), made.c_str(), made.size() + 1);
    // CREATE with EXCLUSIVE fails on a name that already exists; DELETEONCLOSE makes the default
    // VFS remove the file.
    flags |= SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_READWRITE;
    flags &= ~SQLITE_OPEN_READONLY;
    // The default VFS's file lives at InnerOffset, past the header and the name.
    const int rc = inner->xOpen(inner, NameOf(file), InnerAt(file, budget->InnerOffset()), flags, outFlags);
    if (rc != SQLITE_OK)
        return rc;
    own->budget = budget;
    own->size = 0;
    // Set last: only a fully opened file gets the counting methods.
    own->base.pMethods = &kBudgetMethods;
    return SQLITE_OK;
}












// A method of the default VFS, called with the same arguments.
template <auto Method, typename Result, typename... Arguments>
Result ForwardVfs(sqlite3_vfs* vfs, Arguments... arguments)
{
    sqlite3_vfs* inner = Default(vfs);
    return (inner->*Method)(inner, arguments...);
}
}  // namespace

CTempBudgetVfs::CTempBudgetVfs(unsigned long long limit, const std::string& folder)
    : m_vfs(new sqlite3_vfs()), m_folder(folder), m_limit(limit)
{
    // A default VFS older than version 2 lacks xCurrentTimeInt64; returning early leaves m_name
    // empty, so the destructor unregisters nothing.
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
    vfs.xDelete = ForwardVfs<&sqlite3_vfs::xDelete, int, const char*, int>;
    vfs.xAccess = ForwardVfs<&sqlite3_vfs::xAccess, int, const char*, int, int*>;
    vfs.xFullPathname = ForwardVfs<&sqlite3_vfs::xFullPathname, int, const char*, int, char*>;
    vfs.xDlOpen = ForwardVfs<&sqlite3_vfs::xDlOpen, void*, const char*>;
    vfs.xDlError = ForwardVfs<&sqlite3_vfs::xDlError, void, int, char*>;
    vfs.xDlSym = ForwardVfs<&sqlite3_vfs::xDlSym, void (*)(void), void*, const char*>;
    vfs.xDlClose = ForwardVfs<&sqlite3_vfs::xDlClose, void, void*>;
    vfs.xRandomness = ForwardVfs<&sqlite3_vfs::xRandomness, int, int, char*>;
    vfs.xSleep = ForwardVfs<&sqlite3_vfs::xSleep, int, int>;
    vfs.xCurrentTime = ForwardVfs<&sqlite3_vfs::xCurrentTime, int, double*>;
    vfs.xGetLastError = ForwardVfs<&sqlite3_vfs::xGetLastError, int, int, char*>;
    vfs.xCurrentTimeInt64 = ForwardVfs<&sqlite3_vfs::xCurrentTimeInt64, int, sqlite3_int64*>;
    // Registered without becoming the default, so only connections that name this VFS use it; on
    // failure the empty name keeps the destructor from unregistering.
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
        // Testing bytes against the limit first keeps limit - bytes from wrapping: with limit 100,
        // 70 in use and 40 asked, 70 > 60 refuses and marks the budget exceeded.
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
    // The process id, this object's address and a rising counter keep names apart across
    // processes, budgets and files.
    std::snprintf(name, sizeof(name), "/.search-%ld-%p-%llu.tmp", static_cast<long>(getpid()),
                  static_cast<void*>(this), m_files.fetch_add(1));
    return m_folder + name;
}

void CTempBudgetVfs::Give(unsigned long long bytes)
{
    // The shown callers give back only amounts they counted through Take.
    m_inUse.fetch_sub(bytes);
}
