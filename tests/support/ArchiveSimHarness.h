// Simulated archive volumes for a test: folders in a fresh temp folder, each mapped to a drive
// letter through TAVRENN_DRIVES (set for the harness's life, restored afterwards), with the
// state document the simulation reads (docs/archive-fs.md).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "tests/support/TempDir.h"
#include "tools/archivesim/ArchiveSim.h"

struct SimMedium
{
    uint32_t id = 1;
    std::string name = "TAPE0001";
    bool online = true;
    uint32_t slot = 1;  // the library slot while online
};

struct SimVolume
{
    uint32_t number = 1;
    uint32_t volumeSet = 1;  // number of its volume set
    std::string label = "VOL0001";
    std::vector<uint32_t> media{1};
    uint64_t capacity = 0;
    uint64_t used = 0;
};

struct SimVolumeSet
{
    uint32_t number = 1;
    std::string name = "Default";
    std::string identity = "VS-DEFAULT";
    uint32_t mediaReplicas = 1;
    uint32_t concurrentWrites = 1;
    uint64_t fragmentSize = 0;
    uint32_t physicalBlockSize = 65536;
    bool compressed = false;
    bool deferred = false;
    bool groupedReplicas = false;
    bool writeIfNoMediaAvailable = false;
    double unusedCapacity = 0;
    double newVolumeCapacity = 0;
    uint32_t replicationFlags = 0;  // 1 immediate, 2 periodic, 4 per volume
    uint32_t replicationPeriod = 0;
    int64_t replicationVolume = 0;
    bool writeOnce = false;
    uint64_t capacity = 0;
};

struct SimFileGroup
{
    std::string name = "Media";
    std::string include = "*";  // '\'-separated; "..." any depth, '*' '?' wildcards
    std::string exclude;
    bool archive = true;
    int64_t fragmentSize = 0;
    uint32_t readFlushTime = 0;
    uint32_t writeFlushTime = 0;
    std::string volumeSet = "Default";
};

struct SimCheckLayout
{
    uint64_t from = 0;  // file position from which the layout holds
    bool present = true;
    uint8_t kind = 2;   // 1 Reed-Solomon CRC, 2 CRC-32C
    uint32_t checkSize = 4;
    bool pad = true;
    uint32_t blockSize = 65536;
    uint32_t reduction = 0;
};

// A test switch: fail the code with an error after a number of answered calls, or delay it.
struct SimSwitch
{
    uint32_t code = 0;
    uint32_t error = 0;     // 0: no failure
    uint32_t after = 0;     // calls answered normally before the failures start
    uint32_t delayMs = 0;   // sleep before answering
    uint32_t epoch = 0;     // SetSwitch gives every switch it writes a new one (a new count)
};

struct SimVolumeState
{
    uint32_t archiveNumber = 1;
    std::string archiveName = "Tavrenn Test Archive";
    std::string fileSystemName = "Tavrenn kernel file system";
    bool archiveFlag = true;    // bit 0 of byte 260 of the 0x92000 answer
    uint32_t volumeValue = 1;   // value at 256 of the 0x92000 answer; high word of file identifiers
    bool oldArchiveInfo = false;  // answer 0x93000 only in the 816-byte form
    uint64_t cacheStep = 1048576;
    int64_t freeSpace = -1;     // free bytes the volume reports (-1: the real file system's)
    uint64_t checkValueInterval = 0;
    uint64_t callLogKeep = 0;  // calls the call log keeps (0: the simulation's default)
    std::vector<SimCheckLayout> layouts;
    std::vector<SimMedium> media;
    std::vector<SimVolume> volumes;
    std::vector<SimVolumeSet> volumeSets;
    std::vector<SimFileGroup> fileGroups;
    std::vector<SimSwitch> switches;

    // One volume set "Default" with volume 1 on media 1 ("TAPE0001") and 2 ("TAPE0002"), both
    // online; one archiving file group "Media" over every path but "*.tmp" (temporary names must
    // lie outside archiving groups); a CRC-32C layout of 65536-byte padded blocks, interval 0.
    static SimVolumeState Default();
    // The state document text.
    std::string Document() const;
};

struct SimCall
{
    uint64_t sequence = 0;
    uint32_t code = 0;
    std::string target;
    std::string source;
    uint32_t inLength = 0;
    uint32_t outLength = 0;
    uint32_t returned = 0;
    uint32_t result = 0;
};

struct SimCheckValue
{
    uint64_t sequence = 0;
    std::string target;
    uint8_t kind = 0;
    uint32_t checkSize = 0;
    uint32_t blockSize = 0;
    uint32_t reduction = 0;
    uint64_t blockStart = 0;
    uint32_t valueCount = 0;
    std::vector<uint8_t> value;
};

class ArchiveSimHarness
{
public:
    ArchiveSimHarness();
    ~ArchiveSimHarness();
    ArchiveSimHarness(const ArchiveSimHarness&) = delete;
    ArchiveSimHarness& operator=(const ArchiveSimHarness&) = delete;

    // An archive volume for the letter: a folder with ".tavrenn/" and the state document.
    // Returns the folder (POSIX).
    std::string AddArchiveVolume(wchar_t letter, const SimVolumeState& state = SimVolumeState::Default());
    // A mapped folder without archive state (a plain volume: answers error 1). An archive volume
    // of the same letter loses its state folder.
    std::string AddPlainDrive(wchar_t letter);
    // A letter mapped to a folder that does not exist.
    void AddMissingDrive(wchar_t letter);

    // The folder of a drive (POSIX), its Windows root "X:\" and long root "\\?\X:\".
    std::string Root(wchar_t letter) const;
    std::wstring DriveRoot(wchar_t letter) const;
    std::wstring LongRoot(wchar_t letter) const;
    // A path inside a drive ("Media/a.mxf" or "Media\\a.mxf") as POSIX, as "\Media\a.mxf" (the
    // simulation's inner form) and as "\\?\X:\Media\a.mxf".
    std::string PosixPath(wchar_t letter, const std::string& inner) const;
    static std::string InnerPath(const std::string& inner);
    std::wstring LongPath(wchar_t letter, const std::string& inner) const;

    // The state of an archive volume; change it and call WriteState.
    SimVolumeState& State(wchar_t letter);
    void WriteState(wchar_t letter);
    void SetMediumOnline(wchar_t letter, uint32_t mediumId, bool online);
    // Replaces the switch of that code; its count of calls starts anew.
    void SetSwitch(wchar_t letter, const SimSwitch& change);
    void ClearSwitches(wchar_t letter);

    // Files on a drive (folders created); returns the POSIX path.
    std::string WriteFile(wchar_t letter, const std::string& inner, const std::string& content) const;
    // Per-file records (assigned on first query, as a control code would).
    SimFileRecord FileRecord(wchar_t letter, const std::string& inner) const;
    void SetFileRecord(wchar_t letter, const std::string& inner, const SimFileRecord& record) const;
    void SetFileOffline(wchar_t letter, const std::string& inner, bool offline) const;
    void SetFileExtents(wchar_t letter, const std::string& inner, const std::vector<SimExtent>& extents) const;

    // The logs of a volume, in call order (optionally only one code).
    std::vector<SimCall> Calls(wchar_t letter) const;
    std::vector<SimCall> Calls(wchar_t letter, uint32_t code) const;
    std::vector<SimCheckValue> CheckValues(wchar_t letter) const;

    // Forgets the simulation's cached state connections, as a restart of the simulation does.
    void Restart() const;
    TempDir& Temp() { return m_temp; }

private:
    void ApplyDriveMap();

    TempDir m_temp;
    std::map<wchar_t, std::string> m_drives;
    std::map<wchar_t, SimVolumeState> m_states;
    uint32_t m_epoch = 0;
    bool m_hadDrives = false;
    std::string m_oldDrives;
};
