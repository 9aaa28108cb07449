#include "tools/archivesim/SimStore.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>

namespace tavsim {

namespace {

std::mutex g_storesLock;
struct Cached
{
    std::shared_ptr<Store> store;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::map<std::string, Cached> g_stores;

const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, id INTEGER NOT NULL UNIQUE,"
    " size INTEGER NOT NULL DEFAULT 0, offline INTEGER NOT NULL DEFAULT 0, cache_step INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS extents(path TEXT NOT NULL, idx INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " key1 INTEGER NOT NULL, key2 INTEGER NOT NULL, key3 INTEGER NOT NULL, position INTEGER NOT NULL,"
    " redirect INTEGER NOT NULL, PRIMARY KEY(path, idx));"
    "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    // No AUTOINCREMENT: its counter row is a second page written by every call. The ring never
    // deletes its newest line, so a new line's seq (the largest plus one) is never one used before.
    "CREATE TABLE IF NOT EXISTS calls(seq INTEGER PRIMARY KEY, code INTEGER NOT NULL,"
    " target TEXT NOT NULL, source TEXT NOT NULL, in_length INTEGER NOT NULL, out_length INTEGER NOT NULL,"
    " returned INTEGER NOT NULL, result INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS checkvalues(seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL,"
    " kind INTEGER NOT NULL, check_size INTEGER NOT NULL, block_size INTEGER NOT NULL, reduction INTEGER NOT NULL,"
    " block_start INTEGER NOT NULL, value_count INTEGER NOT NULL, value BLOB);";

// A prepared statement that finalizes itself.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    // A statement the store keeps: reset for its next use instead of finalized.
    explicit Statement(sqlite3_stmt* kept) : m_stmt(kept), m_kept(true) {}
    ~Statement()
    {
        if (!m_kept)
            sqlite3_finalize(m_stmt);
        else if (m_stmt)
        {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt* operator*() const { return m_stmt; }
    void Bind(int i, const std::string& text) { sqlite3_bind_text(m_stmt, i, text.c_str(), (int)text.size(), SQLITE_TRANSIENT); }
    void Bind(int i, uint64_t value) { sqlite3_bind_int64(m_stmt, i, (sqlite3_int64)value); }
    int Step() { return sqlite3_step(m_stmt); }
    uint64_t U64(int column) { return (uint64_t)sqlite3_column_int64(m_stmt, column); }
    std::string Text(int column)
    {
        const unsigned char* t = sqlite3_column_text(m_stmt, column);
        return t ? std::string((const char*)t) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_kept = false;
};

// Runs a kept statement that returns no rows (one not prepared is run from its text instead).
bool RunKept(sqlite3* db, sqlite3_stmt* kept, const char* sql)
{
    if (!kept)
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    const int rc = sqlite3_step(kept);
    sqlite3_reset(kept);
    return rc == SQLITE_DONE;
}

}  // namespace

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Its statements are kept by the store:
// a control call pays no parse for them. Inside another transaction of the store (a control
// call's answer runs in the transaction of its log line) it is a savepoint of that one, so a
// failed step is still undone on its own.
class Store::Transaction
{
public:
    explicit Transaction(Store& store) : m_store(store), m_nested(!sqlite3_get_autocommit(store.m_db))
    {
        m_ok = Run(m_nested ? kSave : kBegin);
    }
    ~Transaction()
    {
        if (m_ok && !m_done)
            Undo();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Ok() const { return m_ok; }
    bool Commit()
    {
        m_done = true;
        if (Run(m_nested ? kRelease : kCommit))
            return true;
        // A failed COMMIT (SQLITE_BUSY) leaves the transaction open: end it.
        if (m_nested || !sqlite3_get_autocommit(m_store.m_db))
            Undo();
        return false;
    }

private:
    bool Run(const char* sql) { return RunKept(m_store.m_db, m_store.KeptLocked(sql), sql); }
    void Undo()
    {
        if (!m_nested)
        {
            Run(kRollback);
            return;
        }
        // ROLLBACK TO keeps the savepoint open: it is released after.
        Run(kRollbackTo);
        Run(kRelease);
    }

    static constexpr const char* kBegin = "BEGIN IMMEDIATE";
    static constexpr const char* kCommit = "COMMIT";
    static constexpr const char* kRollback = "ROLLBACK";
    static constexpr const char* kSave = "SAVEPOINT step";
    static constexpr const char* kRelease = "RELEASE step";
    static constexpr const char* kRollbackTo = "ROLLBACK TO step";
    Store& m_store;
    const bool m_nested;
    bool m_ok = false;
    bool m_done = false;
};

namespace {

// BEGIN ... COMMIT for reads only: the statements in it see one snapshot and take the locks once.
class Snapshot
{
public:
    explicit Snapshot(sqlite3* db) : m_db(db)
    {
        m_ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Snapshot()
    {
        if (m_ok)
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    bool Ok() const { return m_ok; }

private:
    sqlite3* m_db;
    bool m_ok = false;
};

std::string CodeName(uint32_t code, uint32_t epoch)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "calls:0x%X:%u", code, epoch);
    return buf;
}

}  // namespace

Store::~Store()
{
    StopCheckpoints();
    for (auto& kept : m_kept)
        sqlite3_finalize(kept.second);
    if (m_db)
        sqlite3_close(m_db);
}

sqlite3_stmt* Store::KeptLocked(const char* sql)
{
    auto it = m_kept.find(sql);
    if (it != m_kept.end())
        return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return nullptr;  // not kept: the next use tries again
    m_kept.emplace(sql, stmt);
    return stmt;
}

std::shared_ptr<Store> Store::Open(const std::string& volumeRoot, uint32_t* error)
{
    std::string folder = volumeRoot + "/.tavrenn";
    std::string path = folder + "/state.db";
    std::lock_guard<std::mutex> lock(g_storesLock);
    // The database file standing where it stood means its folder does too: one stat per call.
    struct stat ds;
    bool exists = stat(path.c_str(), &ds) == 0;
    auto it = g_stores.find(volumeRoot);
    if (it != g_stores.end() && exists && it->second.dev == ds.st_dev && it->second.ino == ds.st_ino)
        return it->second.store;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        *error = ERR_INVALID_FUNCTION;
        return nullptr;
    }

    std::shared_ptr<Store> store(new Store);
    store->m_path = path;
    if (sqlite3_open_v2(path.c_str(), &store->m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    {
        *error = ERR_INTERNAL;
        return nullptr;
    }
    sqlite3_busy_timeout(store->m_db, 30000);
    sqlite3_exec(store->m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Every control call commits (its log line at least): with WAL, NORMAL syncs at checkpoints
    // only. A crash of a process loses nothing; a power loss may lose the last calls, which a
    // simulation can afford.
    sqlite3_exec(store->m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Replaces SQLite's own checkpoint after the commit that fills the log: its disk flushes
    // would fall on whichever control call made that commit.
    sqlite3_wal_hook(store->m_db, &Store::WalHook, store.get());
    // A stream of calls leaves the log no pause to start again in until the calls checkpoint
    // themselves (WalHook): it then shrinks back to this.
    sqlite3_exec(store->m_db, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr);
    if (store->Exec(SCHEMA) != 0 || stat(path.c_str(), &ds) != 0)
    {
        *error = ERR_INTERNAL;
        return nullptr;
    }
    store->StartCheckpoints();
    g_stores[volumeRoot] = Cached{store, ds.st_dev, ds.st_ino};
    return store;
}

// With WAL, NORMAL flushes the disk only at a checkpoint, and SQLite checkpoints inside the
// commit that fills the log to 1000 pages: one control call in some 300 then waits for two disk
// flushes (tens of milliseconds), where an archive file system answers in microseconds. A thread
// of the store checkpoints instead, on a connection of its own; a passive checkpoint never holds
// up a writer. Both start with the store (its descriptors are there from its first call on, not
// at some later call). A passive checkpoint cannot start the log again while calls keep coming,
// so at 8000 pages (or without the thread) the committing call checkpoints itself: the log stays
// bounded, and a stream of calls waits for the disk once in 8000 pages instead of once in 1000.
namespace {
constexpr int CheckpointPages = 1000;
constexpr int CheckpointInlinePages = 8 * CheckpointPages;
}  // namespace

void Store::StartCheckpoints()
{
    // The first checkpoint opens the connection's log now; another process's checkpoint running
    // at the same time (busy) is no failure.
    int rc = sqlite3_open_v2(m_path.c_str(), &m_checkpointDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_wal_checkpoint_v2(m_checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    {
        sqlite3_close(m_checkpointDb);
        m_checkpointDb = nullptr;
        return;
    }
    try
    {
        m_checkpointer = std::thread([this] { CheckpointBody(); });
    }
    catch (const std::system_error&)
    {
        sqlite3_close(m_checkpointDb);
        m_checkpointDb = nullptr;
    }
}

int Store::WalHook(void* context, sqlite3* db, const char* name, int pages)
{
    // Called after each commit of this connection, under its lock: m_checkpointFrom needs no other.
    Store& store = *static_cast<Store*>(context);
    if (pages < CheckpointPages)
    {
        store.m_checkpointFrom = 0;  // the log started again
        return SQLITE_OK;
    }
    if (pages >= CheckpointInlinePages || !store.m_checkpointer.joinable())
    {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    // One wake per 1000 pages written, not one per commit until the log starts again.
    if (store.m_checkpointFrom != 0 && pages < store.m_checkpointFrom + CheckpointPages)
        return SQLITE_OK;
    store.m_checkpointFrom = pages;
    std::lock_guard<std::mutex> lock(store.m_checkpointLock);
    store.m_checkpointWanted = true;
    store.m_checkpointWake.notify_one();
    return SQLITE_OK;
}

void Store::CheckpointBody()
{
    std::unique_lock<std::mutex> lock(m_checkpointLock);
    for (;;)
    {
        m_checkpointWake.wait(lock, [this] { return m_checkpointWanted || m_checkpointStop; });
        if (m_checkpointStop)
            return;
        m_checkpointWanted = false;
        lock.unlock();
        sqlite3_wal_checkpoint_v2(m_checkpointDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

void Store::StopCheckpoints()
{
    {
        std::lock_guard<std::mutex> lock(m_checkpointLock);
        m_checkpointStop = true;
        m_checkpointWake.notify_one();
    }
    if (m_checkpointer.joinable())
        m_checkpointer.join();
    sqlite3_close(m_checkpointDb);
    m_checkpointDb = nullptr;
}

void Store::CloseAll()
{
    std::lock_guard<std::mutex> lock(g_storesLock);
    g_stores.clear();
}

uint32_t Store::Exec(const char* sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : ERR_INTERNAL;
}

uint64_t Store::NextCounterLocked(const std::string& name, uint64_t add, uint64_t initial)
{
    uint64_t old = initial;
    {
        Statement q(KeptLocked("SELECT value FROM counters WHERE name = ?1"));
        q.Bind(1, name);
        if (q && q.Step() == SQLITE_ROW)
            old = q.U64(0);
    }
    Statement u(KeptLocked("INSERT OR REPLACE INTO counters(name, value) VALUES(?1, ?2)"));
    u.Bind(1, name);
    u.Bind(2, old + add);
    u.Step();
    return old;
}

uint32_t Store::CountCall(uint32_t code, uint32_t epoch, uint64_t& count)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Transaction t(*this);
    if (!t.Ok())
        return ERR_INTERNAL;
    count = NextCounterLocked(CodeName(code, epoch), 1, 0) + 1;
    return t.Commit() ? 0 : ERR_INTERNAL;
}

bool Store::FindLocked(const std::string& innerPath, SimFileRecord& record)
{
    std::memset(&record, 0, sizeof record);
    {
        Statement q(KeptLocked("SELECT id, size, offline, cache_step FROM files WHERE path = ?1"));
        q.Bind(1, innerPath);
        if (!q || q.Step() != SQLITE_ROW)
            return false;
        record.id = q.U64(0);
        record.size = q.U64(1);
        record.offline = (uint32_t)q.U64(2);
        record.cacheStep = q.U64(3);
    }
    Statement e(KeptLocked("SELECT flags, key1, key2, key3, position, redirect FROM extents"
                           " WHERE path = ?1 ORDER BY idx"));
    e.Bind(1, innerPath);
    while (e && e.Step() == SQLITE_ROW && record.extentCount < SIM_MAX_EXTENTS)
    {
        SimExtent& x = record.extents[record.extentCount++];
        x.flags = (uint32_t)e.U64(0);
        x.key1 = (uint32_t)e.U64(1);
        x.key2 = (uint32_t)e.U64(2);
        x.key3 = (uint32_t)e.U64(3);
        x.position = e.U64(4);
        x.redirect = (uint32_t)e.U64(5);
    }
    return true;
}

uint32_t Store::AssignLocked(const std::string& innerPath, const State& state, uint64_t size, SimFileRecord& record)
{
    std::memset(&record, 0, sizeof record);
    // High word: the volume; low word: the file's sequence number on the volume, never wrapped
    // and never reused, so an identifier names one file for the life of the store (a number
    // that an older store's identifier already holds is passed over).
    uint32_t volume = state.volumeValue;
    for (;;)
    {
        uint64_t sequence = NextCounterLocked("next-file", 1, 0) + 1;
        if (sequence > 0xFFFFFFFFull)
            return ERR_DISK_FULL;  // every identifier of the volume has been given
        record.id = ((uint64_t)volume << 32) | sequence;
        Statement taken(KeptLocked("SELECT 1 FROM files WHERE id = ?1"));
        taken.Bind(1, record.id);
        if (!taken || taken.Step() != SQLITE_ROW)
            break;
    }
    record.size = size;
    record.cacheStep = state.cacheStep;
    record.extentCount = 1;
    SimExtent& x = record.extents[0];
    // A file of an archiving group lies on the first medium of its volume set's first volume.
    const FileGroup* group = state.GroupOf(innerPath);
    const VolumeSet* set = group && group->archive ? state.FindVolumeSet(group->volumeSet) : nullptr;
    if (set)
    {
        for (const Volume& v : state.volumes)
        {
            if (v.set != set->number || v.media.empty())
                continue;
            x.flags = 0x80;
            x.key1 = set->number;
            x.key2 = v.number;
            x.key3 = v.media[0];
            x.position = NextCounterLocked("position:" + std::to_string(x.key3), size ? size : 1, 0);
            break;
        }
    }
    Statement f(KeptLocked("INSERT INTO files(path, id, size, offline, cache_step)"
                           " VALUES(?1, ?2, ?3, 0, ?4)"));
    f.Bind(1, innerPath);
    f.Bind(2, record.id);
    f.Bind(3, record.size);
    f.Bind(4, record.cacheStep);
    if (f.Step() != SQLITE_DONE)
        return ERR_INTERNAL;
    return InsertExtentLocked(innerPath, 0, x);
}

uint32_t Store::InsertExtentLocked(const std::string& innerPath, uint32_t index, const SimExtent& x)
{
    Statement e(KeptLocked("INSERT INTO extents(path, idx, flags, key1, key2, key3, position, redirect)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    e.Bind(1, innerPath);
    e.Bind(2, (uint64_t)index);
    e.Bind(3, x.flags);
    e.Bind(4, x.key1);
    e.Bind(5, x.key2);
    e.Bind(6, x.key3);
    e.Bind(7, x.position);
    e.Bind(8, x.redirect);
    return e.Step() == SQLITE_DONE ? 0 : ERR_INTERNAL;
}

uint32_t Store::GetOrAssign(const std::string& innerPath, const State& state, const uint64_t* size,
                            SimFileRecord& record)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    {
        // Most calls find the record as it is: one read, no write transaction.
        Snapshot read(m_db);
        if (read.Ok() && FindLocked(innerPath, record) && (!size || *size == record.size))
            return 0;
    }
    Transaction t(*this);
    if (!t.Ok())
        return ERR_INTERNAL;
    if (!FindLocked(innerPath, record))
    {
        uint32_t rc = AssignLocked(innerPath, state, size ? *size : 0, record);
        if (rc)
            return rc;
    }
    else if (size && *size != record.size)
    {
        Statement u(KeptLocked("UPDATE files SET size = ?2 WHERE path = ?1"));
        u.Bind(1, innerPath);
        u.Bind(2, *size);
        if (u.Step() != SQLITE_DONE)
            return ERR_INTERNAL;
        record.size = *size;
    }
    return t.Commit() ? 0 : ERR_INTERNAL;
}

bool Store::Find(const std::string& innerPath, SimFileRecord& record)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return FindLocked(innerPath, record);
}

uint32_t Store::Replace(const std::string& innerPath, const State& state, const SimFileRecord& record)
{
    if (record.extentCount > SIM_MAX_EXTENTS)
        return ERR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Transaction t(*this);
    if (!t.Ok())
        return ERR_INTERNAL;
    SimFileRecord current;
    if (!FindLocked(innerPath, current))
    {
        uint32_t rc = AssignLocked(innerPath, state, record.size, current);
        if (rc)
            return rc;
    }
    Statement u(KeptLocked("UPDATE files SET size = ?2, offline = ?3, cache_step = ?4"
                           " WHERE path = ?1"));
    u.Bind(1, innerPath);
    u.Bind(2, record.size);
    u.Bind(3, record.offline ? 1 : 0);
    u.Bind(4, record.cacheStep);
    if (u.Step() != SQLITE_DONE)
        return ERR_INTERNAL;
    Statement d(KeptLocked("DELETE FROM extents WHERE path = ?1"));
    d.Bind(1, innerPath);
    if (d.Step() != SQLITE_DONE)
        return ERR_INTERNAL;
    for (uint32_t i = 0; i < record.extentCount; ++i)
    {
        uint32_t rc = InsertExtentLocked(innerPath, i, record.extents[i]);
        if (rc)
            return rc;
    }
    return t.Commit() ? 0 : ERR_INTERNAL;
}

uint64_t Store::FileCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement q(KeptLocked("SELECT COUNT(*) FROM files"));
    return q && q.Step() == SQLITE_ROW ? q.U64(0) : 0;
}

void Store::LogCall(uint32_t code, const std::string& target, const char* source, uint32_t inLength,
                    uint32_t outLength, uint32_t returned, uint32_t result, uint64_t keep)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    LogCallLocked(code, target, source, inLength, outLength, returned, result, keep);
}

uint32_t Store::AnswerAndLog(const std::function<uint32_t()>& answer, uint32_t code, const std::string& target,
                             const char* source, uint32_t inLength, uint32_t outLength, const uint32_t& returned,
                             uint64_t keep)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Transaction t(*this);
    const uint32_t rc = answer();
    LogCallLocked(code, target, source, inLength, outLength, returned, rc, keep);
    // Without the transaction each statement ran on its own, as LogCall does.
    if (t.Ok())
        t.Commit();
    return rc;
}

void Store::LogCallLocked(uint32_t code, const std::string& target, const char* source, uint32_t inLength,
                          uint32_t outLength, uint32_t returned, uint32_t result, uint64_t keep)
{
    // Asked on every control call: prepared once.
    Statement s(KeptLocked("INSERT INTO calls(code, target, source, in_length, out_length, returned, result)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    s.Bind(1, code);
    s.Bind(2, target);
    s.Bind(3, std::string(source));
    s.Bind(4, inLength);
    s.Bind(5, outLength);
    s.Bind(6, returned);
    s.Bind(7, result);
    if (s.Step() != SQLITE_DONE || keep == 0)
        return;
    // A ring: trimmed in steps, so most calls cost one insert only.
    const uint64_t step = std::min<uint64_t>(1024, std::max<uint64_t>(1, keep / 8));
    const uint64_t seq = (uint64_t)sqlite3_last_insert_rowid(m_db);
    if (seq % step == 0 && seq > keep)
    {
        Statement trim(m_db, "DELETE FROM calls WHERE seq <= ?1");
        trim.Bind(1, seq - keep);
        trim.Step();
    }
}

uint32_t Store::LogCheckValue(const std::string& target, uint8_t kind, uint32_t checkSize, uint32_t blockSize,
                              uint32_t reduction, uint64_t blockStart, uint32_t valueCount, const uint8_t* value,
                              uint32_t valueLength)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // One per block of a file being archived: prepared once.
    Statement s(KeptLocked("INSERT INTO checkvalues(target, kind, check_size, block_size, reduction, block_start,"
                           " value_count, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    if (!s)
        return ERR_INTERNAL;
    s.Bind(1, target);
    s.Bind(2, kind);
    s.Bind(3, checkSize);
    s.Bind(4, blockSize);
    s.Bind(5, reduction);
    s.Bind(6, blockStart);
    s.Bind(7, valueCount);
    sqlite3_bind_blob(*s, 8, value, (int)valueLength, SQLITE_TRANSIENT);
    return s.Step() == SQLITE_DONE ? 0 : ERR_INTERNAL;
}

uint32_t Store::VisitCalls(const std::function<void(const SimCallLogEntry&)>& visit)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement q(m_db, "SELECT seq, code, target, source, in_length, out_length, returned, result FROM calls ORDER BY seq");
    if (!q)
        return ERR_INTERNAL;
    while (q.Step() == SQLITE_ROW)
    {
        std::string target = q.Text(2), source = q.Text(3);
        SimCallLogEntry e{q.U64(0), (uint32_t)q.U64(1), target.c_str(), source.c_str(), (uint32_t)q.U64(4),
                          (uint32_t)q.U64(5), (uint32_t)q.U64(6), (uint32_t)q.U64(7)};
        visit(e);
    }
    return 0;
}

uint32_t Store::VisitCheckValues(const std::function<void(const SimCheckValueEntry&)>& visit)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement q(m_db, "SELECT seq, target, kind, check_size, block_size, reduction, block_start, value_count, value"
                      " FROM checkvalues ORDER BY seq");
    if (!q)
        return ERR_INTERNAL;
    while (q.Step() == SQLITE_ROW)
    {
        std::string target = q.Text(1);
        const uint8_t* blob = (const uint8_t*)sqlite3_column_blob(*q, 8);
        uint32_t blobLength = (uint32_t)sqlite3_column_bytes(*q, 8);
        SimCheckValueEntry e{q.U64(0), target.c_str(), (uint8_t)q.U64(2), (uint32_t)q.U64(3), (uint32_t)q.U64(4),
                             (uint32_t)q.U64(5), q.U64(6), (uint32_t)q.U64(7), blob, blobLength};
        visit(e);
    }
    return 0;
}

}  // namespace tavsim
