// The simulated archive file system: answers the archive's control codes for the volumes
// that TAVRENN_DRIVES maps, from the state kept in each volume's hidden ".tavrenn/" folder.
// The contract, code by code, and the state layout are in docs/archive-fs.md.
//
// A C interface of its own. Loading the library registers it as the platform's archive-volume
// driver (platform/ArchiveVolume.h); the archive service daemon and the test harness call it too.
#pragma once
#include <cstdint>

#define TAVSIM_API __attribute__((visibility("default")))

extern "C" {
// Answers an archive-service code (0x93000-0x9319F) from the simulated volumes, as the archive
// service does. Returns 0 or a Windows error code; *returned receives the bytes written to out.
TAVSIM_API uint32_t SimArchiveServiceControl(uint32_t code, const void* in, uint32_t inLen, void* out,
                                             uint32_t outLen, uint32_t* returned);

// The same call answered only when it cannot wait: 1 with *result set as the call above returns
// it; 0 when a switch of the volume delays the code, with nothing done (not even logged).
TAVSIM_API int SimArchiveServiceControlNow(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                           uint32_t* returned, uint32_t* result);

// Whether a directory is an archive volume (holds the state folder ".tavrenn/").
TAVSIM_API int SimIsArchiveVolume(const char* volumeRoot);

// A control code sent with the device-control call to an archive volume. volumeRoot is the
// volume's directory; innerPath is the path inside the volume as UTF-8 with '\' separators and a
// leading '\' ("\" for the volume root itself). Returns 0 or a Windows error code.
TAVSIM_API uint32_t SimDeviceControl(const char* volumeRoot, const char* innerPath, uint32_t code, const void* in,
                                     uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned);

// Attribute bits the archive adds to an entry of a listing (FILE_ATTRIBUTE_OFFLINE, 0x1000, for a
// file held off the disk). Looks the record up only; never assigns one. 0 when there is none.
TAVSIM_API uint32_t SimFileAttributes(const char* volumeRoot, const char* innerPath);

// Free bytes the state document sets for the volume (record "space free=N"), for tests of a full
// volume: 1 with *freeBytes set when it sets one, else 0 (the real file system's count holds).
TAVSIM_API int SimFreeSpace(const char* volumeRoot, uint64_t* freeBytes);

// ---- per-file records (used by the tests and the daemon) --------------------------------------

#define SIM_MAX_EXTENTS 16

typedef struct SimExtent
{
    uint32_t flags;     // 0x80 on media; 0x02 answered first (ask again with redirect)
    uint32_t key1;      // volume-set number
    uint32_t key2;      // volume number
    uint32_t key3;      // medium identifier; 0 = not on media
    uint64_t position;  // position on the medium
    uint32_t redirect;  // non-zero: the first answer carries flag 0x02 and this word at 24
} SimExtent;

typedef struct SimFileRecord
{
    uint64_t id;           // file identifier (low 32 bits unique as well); assigned, never set
    uint64_t size;         // size when last queried
    uint32_t offline;      // 1: held off the disk (FILE_ATTRIBUTE_OFFLINE in listings)
    uint64_t cacheStep;    // step between cache chunks (0x9203C)
    uint32_t extentCount;  // at most SIM_MAX_EXTENTS
    SimExtent extents[SIM_MAX_EXTENTS];
} SimFileRecord;

// The record of a file, assigned when the file is first queried (as a control code would).
TAVSIM_API uint32_t SimGetFileRecord(const char* volumeRoot, const char* innerPath, SimFileRecord* record);
// Replaces a file's record (assigning its identifier first when it has none; record->id is ignored).
TAVSIM_API uint32_t SimSetFileRecord(const char* volumeRoot, const char* innerPath, const SimFileRecord* record);

// ---- logs ----------------------------------------------------------------------------------------

typedef struct SimCallLogEntry
{
    uint64_t sequence;
    uint32_t code;
    const char* target;  // inner path ("\" for the root, "" for a service call without a handle)
    const char* source;  // "device" or "service"
    uint32_t inLength;
    uint32_t outLength;
    uint32_t returned;
    uint32_t result;     // 0 or the Windows error answered
} SimCallLogEntry;

typedef struct SimCheckValueEntry
{
    uint64_t sequence;
    const char* target;  // inner path of the file
    uint8_t kind;
    uint32_t checkSize;
    uint32_t blockSize;
    uint32_t reduction;
    uint64_t blockStart;
    uint32_t valueCount;
    const uint8_t* value;  // valueCount * checkSize bytes
    uint32_t valueLength;
} SimCheckValueEntry;

typedef void (*SimCallLogVisitor)(void* context, const SimCallLogEntry* entry);
typedef void (*SimCheckValueVisitor)(void* context, const SimCheckValueEntry* entry);
// Visits the log of a volume in call order. Returns 0 or a Windows error code.
TAVSIM_API uint32_t SimVisitCallLog(const char* volumeRoot, SimCallLogVisitor visit, void* context);
TAVSIM_API uint32_t SimVisitCheckValues(const char* volumeRoot, SimCheckValueVisitor visit, void* context);

// Closes every cached state connection of this process, as a restart of the simulation does.
TAVSIM_API void SimCloseAll(void);

// For tests: trust the file times of a state document however recent its last change (the
// simulation otherwise reads a document changed within the last 2 s on every call), and the
// number of times a state document was read so far.
TAVSIM_API void SimTrustStateTimesAtOnce(int trust);
TAVSIM_API uint64_t SimStateDocumentReads(void);
}
