// The state document of a simulated archive volume (.tavrenn/state.txt) and small helpers the
// simulation shares. The simulation does not link the platform layer: it has its own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavsim {

constexpr uint32_t ERR_INVALID_FUNCTION = 1;
constexpr uint32_t ERR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERR_NOT_READY = 21;
constexpr uint32_t ERR_INVALID_PARAMETER = 87;
constexpr uint32_t ERR_DISK_FULL = 112;
constexpr uint32_t ERR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERR_NOT_FOUND = 1168;
constexpr uint32_t ERR_INTERNAL = 1359;

constexpr uint32_t ATTRIBUTE_OFFLINE = 0x1000;

struct Medium
{
    uint32_t id = 0;
    std::string name;
    bool online = true;
    uint32_t slot = 1;
};

struct Volume
{
    uint32_t number = 0;
    uint32_t set = 0;
    std::string label;
    std::vector<uint32_t> media;
    uint64_t capacity = 0;
    uint64_t used = 0;
};

struct VolumeSet
{
    uint32_t number = 0;
    std::string name;
    std::string identity;
    uint32_t replicas = 1;
    uint32_t concurrent = 1;
    uint64_t fragment = 0;
    uint32_t blockSize = 65536;
    bool compressed = false;
    bool deferred = false;
    bool grouped = false;
    bool writeIfNoMedia = false;
    double unused = 0;
    double newVolume = 0;
    uint32_t replication = 0;
    uint32_t period = 0;
    int64_t replicationVolume = 0;
    bool writeOnce = false;
    uint64_t capacity = 0;
};

struct FileGroup
{
    std::string name;
    std::string include = "*";
    std::string exclude;
    bool archive = true;
    int64_t fragment = 0;
    uint32_t readFlush = 0;
    uint32_t writeFlush = 0;
    std::string volumeSet;
};

struct Layout
{
    uint64_t from = 0;
    bool present = true;
    uint8_t kind = 2;
    uint32_t size = 4;
    bool pad = true;
    uint32_t block = 65536;
    uint32_t reduction = 0;
};

struct Switch
{
    uint32_t code = 0;
    uint32_t error = 0;
    uint32_t after = 0;
    uint32_t delay = 0;
    uint32_t epoch = 0;  // a new epoch starts a new count
};

struct State
{
    uint32_t archiveNumber = 1;
    std::string archiveName = "Tavrenn Archive";
    bool oldInfo = false;
    std::string fileSystemName = "Tavrenn kernel file system";
    bool archiveFlag = true;
    uint32_t volumeValue = 1;
    uint64_t cacheStep = 1048576;
    uint64_t callLogKeep = 100000;  // calls the call log keeps (the newest)
    uint64_t interval = 0;
    bool freeSpaceSet = false;
    uint64_t freeSpace = 0;
    std::vector<Layout> layouts;
    std::vector<Medium> media;
    std::vector<Volume> volumes;
    std::vector<VolumeSet> volumeSets;
    std::vector<FileGroup> fileGroups;
    std::vector<Switch> switches;

    const Medium* FindMedium(uint32_t id) const;
    const Volume* FindVolume(uint64_t number) const;
    const VolumeSet* FindVolumeSet(std::string_view name) const;
    // The first group the inner path belongs to (null when none).
    const FileGroup* GroupOf(std::string_view innerPath) const;
    // The layout in force at a file position (null when none).
    const Layout* LayoutAt(uint64_t position) const;
    bool VolumeOnline(const Volume& volume) const;
};

// Parses a state document (unknown records and keys are skipped).
State ParseState(std::string_view text);
// The state of a volume directory. The document is read again only when stat shows it changed
// (device, inode, size, modification and change times), or while its last change is under 2 s
// old, when file times may not yet tell two writes apart. Null when the volume has no state folder.
std::shared_ptr<const State> LoadState(const std::string& volumeRoot);
// For tests: trust the file times of a state document however recent its last change, and count
// the reads of state documents.
void TrustStateTimesAtOnce(bool trust);
uint64_t StateDocumentReads();

// "\Media\...\*" against "\Media\a\b.mxf": components, "..." any depth, '*' and '?' within a
// component, ASCII letters without regard to case. A pattern without '\' matches the last
// component at any depth.
bool MatchInnerPattern(std::string_view pattern, std::string_view innerPath);

// UTF-8 <-> UTF-16LE for the byte layouts.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(const char16_t* text, size_t length);
// Writes text into a UTF-16 field of maxChars characters (always NUL-terminated, cut when longer).
void PutText(uint8_t* field, size_t maxChars, std::string_view text);

// Little-endian stores and loads.
void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

}  // namespace tavsim
