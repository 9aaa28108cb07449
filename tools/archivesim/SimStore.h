// The per-volume store of the simulation (.tavrenn/state.db, SQLite): file records, counters and
// the logs. Shared by every process that opens the volume.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tools/archivesim/ArchiveSim.h"
#include "tools/archivesim/SimState.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavsim {

class Store
{
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The store of a volume directory (cached per process, reopened when the database file was
    // replaced). Null with *error set when it cannot be opened.
    static std::shared_ptr<Store> Open(const std::string& volumeRoot, uint32_t* error);
    static void CloseAll();

    // Counts one more call of a code (in a switch's epoch) and answers the count including this call.
    uint32_t CountCall(uint32_t code, uint32_t epoch, uint64_t& count);
    // The record of a path, assigned from the state on first query; size refreshed when given.
    uint32_t GetOrAssign(const std::string& innerPath, const State& state, const uint64_t* size, SimFileRecord& record);
    // Looks a record up without assigning; false when there is none.
    bool Find(const std::string& innerPath, SimFileRecord& record);
    uint32_t Replace(const std::string& innerPath, const State& state, const SimFileRecord& record);
    uint64_t FileCount();

    // Answers a call and logs it in one transaction: one commit per call (the answer's own steps
    // in the store are savepoints of it). The answer's result is logged.
    uint32_t AnswerAndLog(const std::function<uint32_t()>& answer, uint32_t code, const std::string& target,
                          const char* source, uint32_t inLength, uint32_t outLength, const uint32_t& returned,
                          uint64_t keep);

    // Logs a call; the log keeps the newest `keep` calls (and fewer than keep / 8, at most 1024, more
    // between two trims).
    void LogCall(uint32_t code, const std::string& target, const char* source, uint32_t inLength, uint32_t outLength,
                 uint32_t returned, uint32_t result, uint64_t keep);
    uint32_t LogCheckValue(const std::string& target, uint8_t kind, uint32_t checkSize, uint32_t blockSize,
                           uint32_t reduction, uint64_t blockStart, uint32_t valueCount, const uint8_t* value,
                           uint32_t valueLength);
    uint32_t VisitCalls(const std::function<void(const SimCallLogEntry&)>& visit);
    uint32_t VisitCheckValues(const std::function<void(const SimCheckValueEntry&)>& visit);

private:
    class Transaction;
    Store() = default;
    uint32_t Exec(const char* sql);
    uint32_t AssignLocked(const std::string& innerPath, const State& state, uint64_t size, SimFileRecord& record);
    uint32_t InsertExtentLocked(const std::string& innerPath, uint32_t index, const SimExtent& extent);
    bool FindLocked(const std::string& innerPath, SimFileRecord& record);
    uint64_t NextCounterLocked(const std::string& name, uint64_t add, uint64_t initial);
    void LogCallLocked(uint32_t code, const std::string& target, const char* source, uint32_t inLength,
                       uint32_t outLength, uint32_t returned, uint32_t result, uint64_t keep);

    // Under the lock: the statement of the text (a string literal), prepared on first use and
    // kept (null when it cannot be prepared).
    sqlite3_stmt* KeptLocked(const char* sql);

    // Checkpoints of the write-ahead log, off the calls' path (see the .cpp).
    static int WalHook(void* store, sqlite3* db, const char* name, int pages);
    void StartCheckpoints();
    void CheckpointBody();
    void StopCheckpoints();

    // Recursive: an answer run by AnswerAndLog asks for the file count under it.
    std::recursive_mutex m_lock;
    sqlite3* m_db = nullptr;
    std::map<const char*, sqlite3_stmt*> m_kept;  // by the text's address (literals only); under the lock
    std::string m_path;

    std::mutex m_checkpointLock;
    std::condition_variable m_checkpointWake;
    bool m_checkpointWanted = false;    // under m_checkpointLock
    bool m_checkpointStop = false;      // under m_checkpointLock
    sqlite3* m_checkpointDb = nullptr;  // the checkpoints' own connection (their thread only)
    std::thread m_checkpointer;         // with the store; not joinable when it could not start
    int m_checkpointFrom = 0;           // the log's pages at the last wake (WalHook only)
};

}  // namespace tavsim
