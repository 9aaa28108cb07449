// Iterative, depth-first walk of a directory tree with callbacks per file and per folder.
// FILE_INFO is also the directory entry handed to the search provider for each catalogued object.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include "core/Status.h"
#include "core/Variant.h"
#include "platform/Files.h"
#include "platform/WinTypes.h"

// A walk met symbolic links and skipped them (warning; the root walked).
constexpr DWORD EVT_LINKS_SKIPPED = 0x800007D7;

class TAVFLOW_API CDirectoryWalker
{
public:
    // A directory entry: the find record of the platform's directory enumeration, copied whole.
    struct TAVFLOW_API FILE_INFO : public WIN32_FIND_DATAW
    {
        FILE_INFO();  // all zero
        FILE_INFO(const WIN32_FIND_DATAW& data) : WIN32_FIND_DATAW(data) {}

        bool IsDirectory() const { return (dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
        bool IsOffline() const { return (dwFileAttributes & FILE_ATTRIBUTE_OFFLINE) != 0; }
        DWORD GetObjectAttributes() const { return dwFileAttributes; }
        ULONGLONG GetObjectSize() const { return ((ULONGLONG)nFileSizeHigh << 32) | nFileSizeLow; }
        // Local time as a VT_DATE; years before 1900 give the date 0, an unconvertible time an empty variant.
        Variant GetObjectCreationTime() const;
        Variant GetObjectModificationTime() const;

        std::wstring Name() const { return cFileName; }
        // Stores a name, cut to MAX_PATH - 1 characters.
        void SetName(const std::wstring& name);
    };

    // (folder path ending in '\', entry name, entry) -> status; a failure ends the walk.
    typedef std::function<CStatus(const std::wstring& folder, const std::wstring& name, const FILE_INFO& info)>
        Callback;

    CDirectoryWalker();
    // A copy takes the record and the stop flag; an enumeration stays with the walker that opened it.
    CDirectoryWalker(const CDirectoryWalker& other);
    CDirectoryWalker& operator=(const CDirectoryWalker& other);
    virtual ~CDirectoryWalker();

    // Hidden (2) and system (4) entries are skipped unless the mask has their bit. Folders are
    // reported to the folder callback before they are entered; a failing folder callback ends
    // the walk. Symbolic links are neither entered nor reported: the first one met is logged
    // (EVT_LINKS_SKIPPED, a warning naming the root) once per walk.
    CStatus WalkTree(const std::wstring& root, const Callback& onFile);
    CStatus WalkTree(const std::wstring& root, DWORD mask, const Callback& onFile);
    CStatus WalkTree(const std::wstring& root, const Callback& onFile, const Callback& onFolder);
    CStatus WalkTree(const std::wstring& root, DWORD mask, const Callback& onFile, const Callback& onFolder);

    // Deleting a tree needs its links, to remove them as themselves: with this set, links go to
    // the file callback (attribute FILE_ATTRIBUTE_REPARSE_POINT) instead of being skipped.
    void ReportLinks(bool report) { m_reportLinks = report; }

    // Listings of folders below `root` reach them without following any symbolic link on the way
    // (the root itself is configuration and is resolved as given), so a folder swapped for a link
    // while a walk runs is never entered; a path not below the root is refused with
    // ERROR_ACCESS_DENIED. A walk without such a root stays below the root it walks.
    void ConfineTo(const std::wstring& root) { m_confineRoot = root; }
    const std::wstring& ConfineRoot() const { return m_confineRoot; }
    // FindFirstFileW of pattern; below root without links when root is not empty (see ConfineTo).
    static HANDLE FindBelow(const std::wstring& root, const std::wstring& pattern, WIN32_FIND_DATAW& data);
    // The part of path below root (after a '\' or '/'); false when path does not lie below it.
    static bool RelativeBelow(const std::wstring& root, const std::wstring& path, std::wstring& relative);

    // Ends a running walk before its next entry, with success; later walks end at once until cleared.
    // May be set from another thread.
    void Stop() { m_stop = true; }
    void ClearStop() { m_stop = false; }
    bool IsStopped() const { return m_stop; }

    // Whether `name` in `folder` denotes an asset: a file named base name + ".*" exists (pass 1),
    // or else a file named `name` (pass 2); compared whole or with the match's extension cut off.
    // Only a regular file counts: a link or a special file makes no asset. With confineRoot the
    // folder is looked at below it (see ConfineTo).
    static CStatus IsObjectAnAsset(const std::wstring& name, const std::wstring& folder,
                                   const std::wstring& baseName, bool& isAsset,
                                   const std::wstring& confineRoot = std::wstring());

protected:
    // One enumeration in the walker's own handle and record, for derived classes that page through
    // a folder themselves (a listing). FindFirst opens pattern (a folder + "*"), closing an earlier
    // one; FindNext moves on and reports more = false at the end (the enumeration stays open until
    // CloseFind or the destructor). Failures are operating-system errors.
    CStatus FindFirst(const std::wstring& pattern);
    CStatus FindNext(bool& more);
    void CloseFind();
    bool HasFind() const { return m_findHandle != INVALID_HANDLE_VALUE; }

    // The open enumeration of FindFirst, INVALID_HANDLE_VALUE when none. A walk keeps its own.
    HANDLE m_findHandle;
    // The record of the entry being visited (the last one reached when a walk ended).
    FILE_INFO m_findData;
    std::atomic<bool> m_stop;
    bool m_reportLinks = false;
    std::wstring m_confineRoot;
};
