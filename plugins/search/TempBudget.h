// The temporary storage of one search connection, counted against a budget. A connection opened
// with Name() as its VFS writes its temporary files (the sorter's runs of an ORDER BY, ephemeral
// tables, ...) through this object: a write that would take the bytes held in them past the limit
// fails with SQLITE_FULL, and Exceeded() then tells that the budget, not the disk, was full. The
// files are made in the given folder (the catalogue's, not a /tmp that may live in memory) and
// unlinked as they are opened. The catalogue file and its log are the default VFS's own files,
// untouched.
//
// Made and destroyed by the provider's search pool; the counts are atomic, but a budget serves
// one connection, and a connection is used by one search at a time.
#pragma once
#include <atomic>
#include <memory>
#include <string>

struct sqlite3_vfs;

class CTempBudgetVfs
{
public:
    // Registers a VFS of a name of its own over the default VFS; temporary files go to the folder
    // (a POSIX path).
    CTempBudgetVfs(unsigned long long limit, const std::string& folder);
    // Unregisters it: no connection opened with it may be open any more.
    ~CTempBudgetVfs();
    CTempBudgetVfs(const CTempBudgetVfs&) = delete;
    CTempBudgetVfs& operator=(const CTempBudgetVfs&) = delete;

    // The VFS name to open the connection with; empty when it could not be registered.
    const std::string& Name() const { return m_name; }
    unsigned long long Limit() const { return m_limit; }
    // Bytes the connection's temporary files hold now.
    unsigned long long InUse() const { return m_inUse.load(); }
    // Whether a write was refused since the last Reset.
    bool Exceeded() const { return m_exceeded.load(); }
    void Reset() { m_exceeded.store(false); }

    // For the file methods: takes bytes from the budget (false, and Exceeded, past the limit);
    // gives them back.
    bool Take(unsigned long long bytes);
    void Give(unsigned long long bytes);
    sqlite3_vfs* Default() const { return m_default; }
    // Where the default VFS's file of a temporary file lies behind ours, and a new name for one.
    size_t InnerOffset() const { return m_innerOffset; }
    std::string NewFileName();

private:
    std::unique_ptr<sqlite3_vfs> m_vfs;
    sqlite3_vfs* m_default = nullptr;
    std::string m_name;
    std::string m_folder;
    size_t m_innerOffset = 0;
    const unsigned long long m_limit;
    std::atomic<unsigned long long> m_files{0};
    std::atomic<unsigned long long> m_inUse{0};
    std::atomic<bool> m_exceeded{false};
};
