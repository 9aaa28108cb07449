// What the sources of the file layer share (Files.cpp: handles, their registry and names;
// FileIO.cpp: reading and writing; FileFind.cpp: enumeration; FileAttributes.cpp: attributes
// and times). Internal to the platform library: not exported, not for other code.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "platform/Files.h"

struct TavHandleObject
{
    enum Kind
    {
        FileKind,
        FindKind
    };
    Kind kind = FileKind;
    DWORD value = 0;
    // files
    int fd = -1;
    std::wstring path;
    std::string posix;
    bool canRead = false;
    bool canWrite = false;
    bool isDirectory = false;
    bool deleteOnClose = false;
    // enumerations
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

namespace filesimpl {

// The archive's state folder: hidden and system, never in a wildcard listing.
extern const char STATE_FOLDER[];

// ---- the handle registry (Files.cpp)

// Live handles: a stale or foreign pointer is ERROR_INVALID_HANDLE instead of a crash.
HANDLE Register(TavHandleObject* object);
// The handle's object when it is live and of the kind; else null with ERROR_INVALID_HANDLE.
TavHandleObject* Lookup(HANDLE handle, TavHandleObject::Kind kind);
bool Unregister(HANDLE handle, TavHandleObject::Kind kind);

// ---- failures and paths (Files.cpp)

bool Fail(DWORD code);
std::string ParentOf(const std::string& posix);
// errno as a Windows code; a missing name is 2 when its folder exists, else 3.
DWORD CodeFromErrno(int err, const std::string& posix);
bool FailErrno(int err, const std::string& posix);
bool ToPosix(const wchar_t* path, std::string& posix);
// '*' and '?' cannot be part of a name that is opened or made.
bool HasWildcard(const wchar_t* path);
std::string LastComponent(const std::string& posix);

// ---- names below a root (Files.cpp)

struct BeneathPath
{
    std::string rootPosix;
    std::vector<std::string> parts;  // the relative part's components, none empty, "." or ".."
    std::wstring display;            // root + relative, in the root's form
    std::string real;                // rootPosix + '/' + the parts
};
// Splits `relative` below `root` (ERROR_INVALID_NAME for a ".", "..", ':' or wildcard component;
// patternLast allows wildcards in the last one).
bool ParseBeneath(const wchar_t* root, const wchar_t* relative, bool patternLast, BeneathPath& out);
// An O_PATH descriptor of the folder that holds the last part (the root itself when there are no
// parts or one), opened without following any link below the root; -1 with the last error set:
// ERROR_ACCESS_DENIED for a link on the way, ERROR_PATH_NOT_FOUND for a missing folder.
int OpenParentBeneath(const BeneathPath& path);

// ---- what a directory entry reports (FileAttributes.cpp)

struct EntryInfo
{
    DWORD attributes = 0;
    FILETIME creation{}, access{}, write{};
    ULONGLONG size = 0;
    DWORD links = 0;
    ULONGLONG inode = 0;
    DWORD device = 0;
    bool isLink = false;
};

FILETIME FromTimespec(const struct statx_timestamp& t);
// Offline bit of a file on an archive volume (asked of the volume's driver).
DWORD ArchiveAttributes(const std::string& posix);
DWORD AttributesOf(const struct statx& sx, const std::string& name, bool askArchive, const std::string& posix);
void FillInfo(const struct statx& sx, EntryInfo& info);
// statx of a path without following a final link (dirfd/name, or a whole path with AT_FDCWD).
bool StatEntry(int dirfd, const char* name, struct statx& sx, int& err);
bool QueryPath(const std::string& posix, EntryInfo& info);
bool QueryHandle(TavHandleObject* h, EntryInfo& info);
void SplitSize(ULONGLONG size, DWORD& high, DWORD& low);
// An entry's attributes, times and size as GetFileAttributesExW gives them.
void FillAttributeData(const EntryInfo& info, WIN32_FILE_ATTRIBUTE_DATA* data);

}  // namespace filesimpl
