// The simulated archive file system and archive service: the control codes, answered from the
// volume's state document and its store. docs/archive-fs.md is the contract.
#include "tools/archivesim/ArchiveSim.h"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include "platform/ArchiveVolume.h"
#include "platform/DriveMap.h"
#include "platform/PipeProtocol.h"
#include "tools/archivesim/SimState.h"
#include "tools/archivesim/SimStore.h"

using namespace tavsim;

namespace {

// Codes in this inclusive range go to ServiceCode from Dispatch, and ServiceControl refuses any
// code outside it before answering. Codes inside the range that ServiceCode does not list still
// fail, with ERR_INVALID_PARAMETER.
constexpr uint32_t SERVICE_FIRST = 0x93000;
constexpr uint32_t SERVICE_LAST = 0x9319F;

// Fixed answer sizes, checked against the caller's output length before anything is written.
// FileSystemInfo writes its last byte at offset 260 and reports all 264 bytes; bytes 261 to 263
// stay zero from Answer's memset.
constexpr uint32_t FS_INFO_SIZE = 264;
constexpr uint32_t ARCHIVE_INFO_SIZE = tavpipe::kArchiveInfoLength;
constexpr uint32_t ARCHIVE_INFO_OLD_SIZE = tavpipe::kOldArchiveInfoLength;
// Strides of the array answers: a list of n entries needs n times the stride. For example, three
// file groups need 3 * 1344 = 4032 bytes.
constexpr uint32_t FILE_GROUP_SIZE = 1344;
constexpr uint32_t VOLUME_SET_SIZE = 352;
constexpr uint32_t VOLUME_SIZE = 336;
constexpr uint32_t MEDIUM_SIZE = 504;
// CheckValue's input is a 28-byte header followed by the value bytes; a value may be at most 516
// bytes.
constexpr uint32_t CHECK_RECORD_HEADER = 28;
constexpr uint32_t CHECK_VALUE_ROOM = 516;

// One control call being answered.
struct Call
{
    // The volume's POSIX directory. PosixOf appends the inner path to it with no separator, so the
    // inner path must begin with a backslash.
    std::string root;
    std::string inner;  // "\" for the root, "" for a service call
    // True for calls on the volume itself. File codes reject such calls, and ArchiveFileInfo then
    // reads its path from the input instead.
    bool onRoot = true;
    uint32_t code = 0;
    const uint8_t* in = nullptr;
    uint32_t inLen = 0;
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    // Bytes of the answer. Answer resets it to 0 on failure, and Run copies it to the caller only
    // when the call succeeds.
    uint32_t returned = 0;
    // Both point into shared pointers held by Run, so they are valid only while Run is on the
    // stack.
    const State* state = nullptr;
    Store* store = nullptr;
};

// Each backslash becomes a slash: root "/v" with inner "\a\b" gives "/v/a/b".
std::string PosixOf(const std::string& root, const std::string& inner)
{
    std::string path = root;
    for (char c : inner)
        path += c == '\\' ? '/' : c;
    return path;
}

// Whether the file (or folder) exists, and its size (0 for a folder).
bool FileSize(const std::string& root, const std::string& inner, uint64_t& size)
{
    struct stat st;
    if (stat(PosixOf(root, inner).c_str(), &st) != 0)
        return false;
    // Anything that is not a regular file, such as a folder, reports size 0.
    size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
    return true;
}

// The input and output sizes a file code needs, then the file's record, its size refreshed from
// the file system.
uint32_t Record(Call& c, uint32_t minIn, uint32_t minOut, SimFileRecord& record)
{
    // The input length is checked first, then the output length, then whether the file exists. A
    // short input is therefore reported even when the file is missing.
    if (c.inLen < minIn)
        return ERR_INVALID_PARAMETER;
    if (c.outLen < minOut)
        return ERR_INSUFFICIENT_BUFFER;
    uint64_t size = 0;
    if (!FileSize(c.root, c.inner, size))
        return ERR_FILE_NOT_FOUND;
    // The current size is passed so the returned record carries the size the file system shows
    // now.
    return c.store->GetOrAssign(c.inner, *c.state, &size, record);
}

// Only the output length matters here; the input is ignored.
uint32_t FileSystemInfo(Call& c)
{
    if (c.outLen < FS_INFO_SIZE)
        return ERR_INSUFFICIENT_BUFFER;
    PutText(c.out, 128, c.state->fileSystemName);
    PutU32(c.out + 256, c.state->volumeValue);
    c.out[260] = c.state->archiveFlag ? 1 : 0;
    c.returned = FS_INFO_SIZE;
    return 0;
}

// The inner path of the path form: u16 byte length, then UTF-16 from offset 2.
uint32_t PathFromInput(const Call& c, std::string& path)
{
    // At least the length word plus one UTF-16 unit.
    if (c.inLen < 4)
        return ERR_INVALID_PARAMETER;
    uint32_t bytes = GetU16(c.in);
    // The length must be nonzero, even, and fit after the two-byte word. With inLen 10, a length
    // of up to 8 bytes (four units) is accepted.
    if (bytes == 0 || (bytes & 1) || 2 + bytes > c.inLen)
        return ERR_INVALID_PARAMETER;
    std::u16string text(bytes / 2, u'\0');
    for (uint32_t i = 0; i < bytes / 2; ++i)
        text[i] = (char16_t)GetU16(c.in + 2 + 2 * i);
    // The text ends at the first NUL unit. A path made only of NULs becomes empty and is rejected
    // below.
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos)
        text.resize(nul);
    if (text.empty())
        return ERR_INVALID_PARAMETER;
    path = Utf8FromUtf16(text.data(), text.size());
    // The path is normalised to the inner form: "a/b" becomes "\a\b".
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path[0] != '\\')
        path.insert(path.begin(), '\\');
    return 0;
}

uint32_t ArchiveFileInfo(Call& c)
{
    // On a file the call's own inner path is used and the input is ignored; only a root call reads
    // a path from the input.
    std::string path = c.inner;
    if (c.onRoot)
    {
        uint32_t rc = PathFromInput(c, path);
        if (rc)
            return rc;
    }
    if (c.outLen < ARCHIVE_FILE_INFO_SIZE)
        return ERR_INSUFFICIENT_BUFFER;
    const FileGroup* group = c.state->GroupOf(path);
    // Flag 2 marks a group that archives; the interval is written only then. A matching group's
    // name is written either way.
    uint32_t flags = group && group->archive ? 2 : 0;
    PutU32(c.out, ARCHIVE_FILE_INFO_SIZE);
    PutU32(c.out + 4, 1);
    PutU32(c.out + 8, flags);
    if (flags)
        PutU64(c.out + 16, c.state->interval);
    if (group)
        PutText(c.out + 24, 64, group->name);
    c.returned = ARCHIVE_FILE_INFO_SIZE;
    return 0;
}

uint32_t FileIdentity(Call& c)
{
    SimFileRecord r;
    // No input is needed. Record requires at least 48 output bytes.
    uint32_t rc = Record(c, 0, 48, r);
    if (rc)
        return rc;
    // The largest form that fits is chosen. With outLen 70 the answer is 64 bytes: the size is
    // written, the cache step is not.
    c.returned = c.outLen >= 72 ? 72 : c.outLen >= 64 ? 64 : 48;
    PutU32(c.out, c.returned);
    PutU32(c.out + 4, r.offline ? 1 : 0);
    PutU64(c.out + 32, r.id);
    PutU64(c.out + 40, r.extentCount);
    if (c.returned >= 64)
        PutU64(c.out + 56, r.size);
    if (c.returned >= 72)
        PutU64(c.out + 64, r.cacheStep);
    return 0;
}

uint32_t CacheStep(Call& c)
{
    SimFileRecord r;
    uint32_t rc = Record(c, 4, 56, r);
    if (rc)
        return rc;
    // Only the low 32 bits of the record id are compared and echoed back.
    if (GetU32(c.in) != (uint32_t)r.id)
        return ERR_INVALID_PARAMETER;
    PutU32(c.out, (uint32_t)r.id);
    PutU64(c.out + 8, r.size);
    PutU64(c.out + 40, r.cacheStep);
    c.returned = 56;
    return 0;
}

uint32_t ExtentCount(Call& c)
{
    SimFileRecord r;
    uint32_t rc = Record(c, 8, 24, r);
    if (rc)
        return rc;
    // Unlike CacheStep, the full 64-bit id must match.
    if (GetU64(c.in) != r.id)
        return ERR_INVALID_PARAMETER;
    PutU32(c.out, r.extentCount);
    PutU64(c.out + 8, r.id);
    PutU64(c.out + 16, r.size);
    c.returned = 24;
    return 0;
}

uint32_t Extent(Call& c)
{
    SimFileRecord r;
    uint32_t rc = Record(c, 12, 32, r);
    if (rc)
        return rc;
    // The input holds the extent index, then the low and high 32-bit words of the id. The low word
    // must be the file's own, and the index must be below the extent count.
    uint32_t index = GetU32(c.in), low = GetU32(c.in + 4), high = GetU32(c.in + 8);
    if (low != (uint32_t)r.id || index >= r.extentCount)
        return ERR_INVALID_PARAMETER;
    const SimExtent& x = r.extents[index];
    uint32_t ownHigh = (uint32_t)(r.id >> 32);
    // With id 0x0000000500000007 and an extent redirected to 9: asking with high 5 gets the
    // redirect answer naming 9, asking with 9 gets the keys, and asking with 6 fails. An extent
    // with no redirect answers only to high 5.
    if (x.redirect && high == ownHigh)
    {
        // Asked with the file's own word: the answer says where to ask again.
        c.out[0] = 0x02;
        PutU32(c.out + 24, x.redirect);
        c.returned = 32;
        return 0;
    }
    if (high != (x.redirect ? x.redirect : ownHigh))
        return ERR_INVALID_PARAMETER;
    // Bit 0x02 is cleared from the stored flags, so only a redirect answer carries it.
    c.out[0] = (uint8_t)(x.flags & ~0x02u);
    PutU32(c.out + 4, x.key1);
    PutU32(c.out + 8, x.key2);
    PutU32(c.out + 12, x.key3);
    PutU64(c.out + 16, x.position);
    c.returned = 32;
    return 0;
}

uint32_t CheckLayout(Call& c)
{
    if (c.inLen < 8)
        return ERR_INVALID_PARAMETER;
    if (c.outLen < 20)
        return ERR_INSUFFICIENT_BUFFER;
    // A missing or absent layout still succeeds. The 20 bytes stay zeroed by Answer, with byte 0
    // at 0.
    const Layout* l = c.state->LayoutAt(GetU64(c.in));
    if (l && l->present)
    {
        c.out[0] = 1;
        c.out[1] = l->kind;
        PutU32(c.out + 4, l->size);
        c.out[8] = l->pad ? 1 : 0;
        PutU32(c.out + 12, l->block);
        PutU32(c.out + 16, l->reduction);
    }
    c.returned = 20;
    return 0;
}

uint32_t CheckValue(Call& c)
{
    if (c.inLen < CHECK_RECORD_HEADER)
        return ERR_INVALID_PARAMETER;
    // Header layout: byte 0, the size at 4, two words at 8 and 12, a 64-bit value at 16, and the
    // count at 24.
    uint32_t size = GetU32(c.in + 4), count = GetU32(c.in + 24);
    // Only a count of 1 is accepted, with a size from 1 to 516, and the header plus values must
    // fit in the input. A 516-byte value needs inLen of at least 544. The sum is taken in 64 bits.
    if (count != 1 || size == 0 || size > CHECK_VALUE_ROOM || CHECK_RECORD_HEADER + (uint64_t)size * count > c.inLen)
        return ERR_INVALID_PARAMETER;
    // Nothing is written to the output, so returned stays 0; the result is that of logging the
    // value.
    return c.store->LogCheckValue(c.inner, c.in[0], size, GetU32(c.in + 8), GetU32(c.in + 12), GetU64(c.in + 16), count,
                                  c.in + CHECK_RECORD_HEADER, size * count);
}

// ---- archive service ----------------------------------------------------------------------------

void BuildArchiveInfo(const Call& c, uint8_t* full)
{
    // The caller passes a zeroed buffer of the full new size, so unwritten fields stay zero.
    const State& s = *c.state;
    uint32_t online = 0;
    for (const Medium& m : s.media)
        online += m.online ? 1 : 0;
    std::string server = c.root;
    // The server name is the last component of the root: "/srv/vol1" gives "vol1". A root ending
    // in '/' is used whole.
    size_t cut = server.find_last_of('/');
    if (cut != std::string::npos && cut + 1 < server.size())
        server = server.substr(cut + 1);
    PutText(full, 64, s.archiveName);
    PutU32(full + 256, 1);
    PutU32(full + 260, s.archiveNumber);
    PutU32(full + 264, 7);
    PutU32(full + 268, 3);
    PutU32(full + 280, (uint32_t)s.volumes.size());
    PutU32(full + 284, (uint32_t)s.volumeSets.size());
    PutU32(full + 288, (uint32_t)s.media.size());
    PutU32(full + 292, online);
    PutU32(full + 296, (uint32_t)s.fileGroups.size());
    PutU32(full + 300, 1);
    PutU32(full + 304, (uint32_t)c.store->FileCount());
    PutText(full + 312, 64, "Tavrenn Archive Simulation");
    PutText(full + 440, 64, "7.03.sim");
    PutText(full + 952, 64, server);
    PutText(full + 1080, 64, "state.db");
    PutText(full + 1208, 64, "simulation");
}

uint32_t ArchiveInfo(Call& c)
{
    bool old;
    // With oldInfo set, only an output of exactly the older size is accepted.
    if (c.state->oldInfo)
    {
        if (c.outLen != ARCHIVE_INFO_OLD_SIZE)
            return ERR_INVALID_PARAMETER;  // an older service knows only the 816-byte request
        old = true;
    }
    else if (c.outLen >= ARCHIVE_INFO_SIZE)
        old = false;
    else if (c.outLen >= ARCHIVE_INFO_OLD_SIZE)
        old = true;
    else
        return ERR_INSUFFICIENT_BUFFER;
    // The newer form is always built, and the older one is derived from it, so both forms come
    // from one builder.
    std::vector<uint8_t> full(ARCHIVE_INFO_SIZE, 0);
    BuildArchiveInfo(c, full.data());
    if (!old)
    {
        std::memcpy(c.out, full.data(), ARCHIVE_INFO_SIZE);
        c.returned = ARCHIVE_INFO_SIZE;
        return 0;
    }
    // The older form's fields as the archive service protocol places them.
    tavpipe::OldArchiveInfoFromNew(full.data(), c.out);
    c.returned = ARCHIVE_INFO_OLD_SIZE;
    return 0;
}

uint32_t Count(Call& c, size_t count)
{
    if (c.outLen < 4)
        return ERR_INSUFFICIENT_BUFFER;
    // The count is cut to 32 bits.
    PutU32(c.out, (uint32_t)count);
    c.returned = 4;
    return 0;
}

uint32_t FileGroups(Call& c)
{
    const auto& groups = c.state->fileGroups;
    uint64_t need = (uint64_t)groups.size() * FILE_GROUP_SIZE;
    // With no groups the need is 0, so even an empty output succeeds with 0 bytes returned.
    if (c.outLen < need)
        return ERR_INSUFFICIENT_BUFFER;
    for (size_t i = 0; i < groups.size(); ++i)
    {
        const FileGroup& g = groups[i];
        uint8_t* r = c.out + i * FILE_GROUP_SIZE;
        // Group ids are positions counted from 1.
        PutU64(r, i + 1);
        PutU32(r + 16, g.archive ? 2 : 0);
        PutU64(r + 24, (uint64_t)g.fragment);
        PutText(r + 34, 260, g.include);
        PutText(r + 554, 260, g.exclude);
        PutU32(r + 1080, g.readFlush);
        PutU32(r + 1084, g.writeFlush);
        PutText(r + 1088, 64, g.name);
        PutText(r + 1216, 64, g.volumeSet);
    }
    c.returned = (uint32_t)need;
    return 0;
}

// The double's bit pattern is copied out and stored with the same byte order as any other 64-bit
// field.
void PutDouble(uint8_t* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutU64(p, bits);
}

uint32_t VolumeSets(Call& c)
{
    const auto& sets = c.state->volumeSets;
    uint64_t need = (uint64_t)sets.size() * VOLUME_SET_SIZE;
    if (c.outLen < need)
        return ERR_INSUFFICIENT_BUFFER;
    for (size_t i = 0; i < sets.size(); ++i)
    {
        const VolumeSet& v = sets[i];
        uint8_t* r = c.out + i * VOLUME_SET_SIZE;
        // Each set's volume count comes from a scan of all volumes, matching on the set number.
        uint32_t volumes = 0;
        for (const Volume& vol : c.state->volumes)
            volumes += vol.set == v.number ? 1 : 0;
        PutU64(r, v.number);
        PutText(r + 8, 64, v.name);
        PutText(r + 136, 64, v.identity);
        PutU32(r + 264, v.replicas);
        PutU32(r + 268, v.concurrent);
        PutU64(r + 272, v.fragment);
        PutU32(r + 280, v.blockSize);
        r[284] = v.compressed;
        r[285] = v.deferred;
        r[286] = v.grouped;
        r[287] = v.writeIfNoMedia;
        PutDouble(r + 288, v.unused);
        PutDouble(r + 296, v.newVolume);
        PutU32(r + 304, v.replication);
        PutU32(r + 308, v.period);
        PutU64(r + 312, (uint64_t)v.replicationVolume);
        r[322] = v.writeOnce;
        PutU64(r + 336, v.capacity);
        PutU32(r + 344, volumes);
    }
    c.returned = (uint32_t)need;
    return 0;
}

// The medium is passed in separately: MediaVolume gives the one asked for, VolumeInfo gives the
// first medium or 0.
void PutVolume(const State& s, const Volume& v, uint32_t medium, uint8_t* r)
{
    PutU64(r, v.number);
    PutText(r + 8, 128, v.label);
    PutU32(r + 264, (uint32_t)v.media.size());
    PutU32(r + 268, v.set);
    PutU64(r + 272, medium);
    PutU64(r + 280, v.capacity);
    PutU64(r + 288, v.used);
    r[297] = s.VolumeOnline(v) ? 1 : 0;
}

uint32_t MediaVolume(Call& c)
{
    if (c.inLen < 12)
        return ERR_INVALID_PARAMETER;
    if (c.outLen < VOLUME_SIZE)
        return ERR_INSUFFICIENT_BUFFER;
    // The input is the set, the volume and the medium. Unless all three agree, the call fails with
    // ERR_NOT_FOUND.
    uint32_t key1 = GetU32(c.in), key2 = GetU32(c.in + 4), key3 = GetU32(c.in + 8);
    const Volume* v = c.state->FindVolume(key2);
    if (!v || v->set != key1 || std::find(v->media.begin(), v->media.end(), key3) == v->media.end())
        return ERR_NOT_FOUND;
    PutVolume(*c.state, *v, key3, c.out);
    c.returned = VOLUME_SIZE;
    return 0;
}

uint32_t VolumeInfo(Call& c)
{
    if (c.inLen < 8)
        return ERR_INVALID_PARAMETER;
    if (c.outLen < VOLUME_SIZE)
        return ERR_INSUFFICIENT_BUFFER;
    // The volume number is read as 64 bits here, but MediaVolume reads it as 32 bits.
    const Volume* v = c.state->FindVolume(GetU64(c.in));
    if (!v)
        return ERR_NOT_FOUND;
    PutVolume(*c.state, *v, v->media.empty() ? 0 : v->media[0], c.out);
    c.returned = VOLUME_SIZE;
    return 0;
}

uint32_t VolumeMedia(Call& c)
{
    if (c.inLen < 8)
        return ERR_INVALID_PARAMETER;
    const Volume* v = c.state->FindVolume(GetU64(c.in));
    if (!v)
        return ERR_NOT_FOUND;
    // A volume with no media needs 0 bytes and succeeds with an empty answer.
    uint64_t need = (uint64_t)v->media.size() * MEDIUM_SIZE;
    if (c.outLen < need)
        return ERR_INSUFFICIENT_BUFFER;
    for (size_t i = 0; i < v->media.size(); ++i)
    {
        uint8_t* r = c.out + i * MEDIUM_SIZE;
        const Medium* m = c.state->FindMedium(v->media[i]);
        PutU64(r, v->media[i]);
        PutText(r + 8, 200, m ? m->name : std::string());
        // 0xFFFFFFFF is written as the slot for an offline medium or one not found; a medium not
        // found also gets an empty name.
        PutU32(r + 408, m && m->online ? m->slot : 0xFFFFFFFFu);
        PutU32(r + 412, v->number);
    }
    c.returned = (uint32_t)need;
    return 0;
}

uint32_t ServiceCode(Call& c)
{
    switch (c.code)
    {
    case 0x93000:
        return ArchiveInfo(c);
    case 0x93010:
        return Count(c, c.state->fileGroups.size());
    case 0x93014:
        return FileGroups(c);
    case 0x93030:
        return Count(c, c.state->volumeSets.size());
    case 0x93034:
        return VolumeSets(c);
    case 0x93054:
        return MediaVolume(c);
    case 0x93058:
        return VolumeInfo(c);
    case 0x93068:
        return VolumeMedia(c);
    default:
        return ERR_INVALID_PARAMETER;  // the service's "unknown in this form"
    }
}

uint32_t Dispatch(Call& c)
{
    // The service range is tested first, then the two codes allowed on the root or on a file, then
    // the file-only codes.
    if (c.code >= SERVICE_FIRST && c.code <= SERVICE_LAST)
        return ServiceCode(c);
    if (c.code == 0x92000)
        return FileSystemInfo(c);
    if (c.code == 0x92014)
        return ArchiveFileInfo(c);
    switch (c.code)
    {
    case 0x9202C:
    case 0x9203C:
    case 0x9204C:
    case 0x92050:
    case 0x920F4:
    case 0x920F8:
        break;
    default:
        return ERR_INVALID_FUNCTION;
    }
    // The file-only codes need a file; a root call gets ERR_INVALID_PARAMETER.
    if (c.onRoot)
        return ERR_INVALID_PARAMETER;  // a file code on the volume itself
    uint64_t size = 0;
    // Existence is checked here before any size check, so a missing file reports
    // ERR_FILE_NOT_FOUND even when the buffers are too short.
    if (!FileSize(c.root, c.inner, size))
        return ERR_FILE_NOT_FOUND;
    switch (c.code)
    {
    case 0x9202C:
        return FileIdentity(c);
    case 0x9203C:
        return CacheStep(c);
    case 0x9204C:
        return ExtentCount(c);
    case 0x92050:
        return Extent(c);
    case 0x920F4:
        return CheckLayout(c);
    // Only 0x920F8 can reach this point, because the switch above admits just six codes.
    default:
        return CheckValue(c);
    }
}

// The switches of the code: a delay, then a failure once the count of calls has passed (0: none).
uint32_t SwitchedFailure(Call& c)
{
    // Every switch for the code applies in turn, so the delays add up. The first switch whose
    // count passes its limit fails the call.
    for (const Switch& w : c.state->switches)
    {
        if (w.code != c.code)
            continue;
        if (w.delay)
            std::this_thread::sleep_for(std::chrono::milliseconds(w.delay));
        if (w.error)
        {
            uint64_t count = 0;
            // The count is kept in the store per code and epoch. An error from counting fails the
            // call with that error.
            uint32_t rc = c.store->CountCall(c.code, w.epoch, count);
            if (rc)
                return rc;
            // With after set to 2, a count of 3 or more fails.
            if (count > w.after)
                return w.error;
        }
    }
    return 0;
}

// The output is zeroed first, and again after a failure, so a failed call, whatever failed it,
// leaves neither the caller's bytes nor half an answer.
uint32_t Answer(Call& c, uint32_t failed = 0)
{
    if (c.outLen)
        std::memset(c.out, 0, c.outLen);
    uint32_t rc = failed ? failed : Dispatch(c);
    if (rc)
    {
        if (c.outLen)
            std::memset(c.out, 0, c.outLen);
        c.returned = 0;
    }
    return rc;
}

// The state and the store of a volume: 0, or the error of the first that can't be had.
uint32_t OpenVolume(const std::string& root, std::shared_ptr<const State>& state, std::shared_ptr<Store>& store)
{
    // Without a state document the volume is not answered as an archive volume:
    // ERR_INVALID_FUNCTION. A store error is passed through as it is.
    state = LoadState(root);
    if (!state)
        return ERR_INVALID_FUNCTION;
    uint32_t error = 0;
    store = Store::Open(root, &error);
    return store ? 0 : error;
}

// One use of a volume's store: its result, or the error of opening the store.
template <typename Use>
uint32_t WithStore(const std::string& root, Use use)
{
    uint32_t error = 0;
    std::shared_ptr<Store> store = Store::Open(root, &error);
    // use must return uint32_t, which is then passed on as the result.
    return store ? use(*store) : error;
}

uint32_t Run(Call& c, const char* source, uint32_t* returned, std::shared_ptr<const State> state = nullptr)
{
    if (returned)
        *returned = 0;
    // A null buffer with a nonzero length is rejected before anything is opened.
    if ((!c.in && c.inLen) || (!c.out && c.outLen))
        return ERR_INVALID_PARAMETER;
    std::shared_ptr<Store> store;
    uint32_t error = 0;
    // ServiceControl passes in the state it already loaded, so the same document decides both the
    // switches and the answer; only the store is opened here.
    if (state)
        store = Store::Open(c.root, &error);
    else
        error = OpenVolume(c.root, state, store);
    if (error)
        return error;
    c.state = state.get();
    c.store = store.get();
    // The switches first: a delay must not hold the store's write lock. Then the answer and its
    // log line share one transaction of the store: one commit per call.
    uint32_t rc = SwitchedFailure(c);
    if (rc == 0)
        rc = store->AnswerAndLog([&c] { return Answer(c); }, c.code, c.inner, source, c.inLen, c.outLen,
                                 c.returned, state->callLogKeep);
    else
    {
        // A switched failure still zeroes the output and is logged with its error, outside the
        // answer's transaction.
        Answer(c, rc);
        store->LogCall(c.code, c.inner, source, c.inLen, c.outLen, c.returned, rc, state->callLogKeep);
    }
    // The caller's count is set only on success, matching the zeroed output on failure.
    if (returned && rc == 0)
        *returned = c.returned;
    return rc;
}

// The first mapped drive that is an archive volume, with its state (found by the same stat).
std::string FirstArchiveVolume(std::shared_ptr<const State>& state)
{
    // With TAVRENN_DRIVES unset the map is empty and the result is an empty root. Mappings are
    // tried in order.
    const char* setting = std::getenv("TAVRENN_DRIVES");
    for (const DriveMapping& drive : ParseDriveMap(setting ? setting : ""))
        if ((state = LoadState(drive.directory)))
            return drive.directory;
    return std::string();
}

// Whether a switch of the state delays the code (its call then sleeps before the answer).
bool Delayed(const State& state, uint32_t code)
{
    for (const Switch& w : state.switches)
        if (w.code == code && w.delay)
            return true;
    return false;
}

// An archive-service call. With onlyIfQuick, a call that a switch delays is not made (false).
bool ServiceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                    bool onlyIfQuick, uint32_t& result)
{
    // Returns false only when onlyIfQuick is set and a switch delays the code; otherwise it
    // returns true with result set.
    if (returned)
        *returned = 0;
    std::shared_ptr<const State> state;
    std::string root = FirstArchiveVolume(state);
    // With no archive volume mapped, the call fails as ERR_NOT_READY and nothing is logged.
    if (root.empty())
    {
        result = ERR_NOT_READY;
        return true;
    }
    if (onlyIfQuick && Delayed(*state, code))
        return false;
    Call c;
    c.root = root;
    c.inner = "";
    c.onRoot = true;
    c.code = code;
    c.in = (const uint8_t*)in;
    c.inLen = inLen;
    c.out = (uint8_t*)out;
    c.outLen = outLen;
    if (code < SERVICE_FIRST || code > SERVICE_LAST)
    {
        // The service answers only its own range; still logged, so tests see what was asked.
        const uint64_t keep = state->callLogKeep;
        // A failure to open the store for this log line is ignored; the result is
        // ERR_INVALID_PARAMETER either way.
        WithStore(root, [&](Store& store) {
            store.LogCall(code, "", "service", inLen, outLen, 0, ERR_INVALID_PARAMETER, keep);
            return 0u;
        });
        result = ERR_INVALID_PARAMETER;
        return true;
    }
    result = Run(c, "service", returned, std::move(state));
    return true;
}

}  // namespace

extern "C" {

// Only a directory named .tavrenn marks an archive volume; a file of that name does not.
int SimIsArchiveVolume(const char* volumeRoot)
{
    if (!volumeRoot)
        return 0;
    struct stat st;
    std::string folder = std::string(volumeRoot) + "/.tavrenn";
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

uint32_t SimDeviceControl(const char* volumeRoot, const char* innerPath, uint32_t code, const void* in, uint32_t inLen,
                          void* out, uint32_t outLen, uint32_t* returned)
{
    if (returned)
        *returned = 0;
    if (!volumeRoot || !innerPath)
        return ERR_INVALID_PARAMETER;
    Call c;
    c.root = volumeRoot;
    // An empty inner path means the root, as does "\" itself.
    c.inner = *innerPath ? innerPath : "\\";
    c.onRoot = c.inner == "\\";
    c.code = code;
    c.in = (const uint8_t*)in;
    c.inLen = inLen;
    c.out = (uint8_t*)out;
    c.outLen = outLen;
    return Run(c, "device", returned);
}

uint32_t SimArchiveServiceControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                  uint32_t* returned)
{
    uint32_t result = 0;
    // A delayed code sleeps here; whether the call was quick is not reported.
    ServiceControl(code, in, inLen, out, outLen, returned, false, result);
    return result;
}

int SimArchiveServiceControlNow(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                uint32_t* returned, uint32_t* result)
{
    uint32_t rc = 0;
    // When a switch delays the code, 0 is returned and *result is left untouched, so the caller
    // can make the call some other way.
    if (!ServiceControl(code, in, inLen, out, outLen, returned, true, rc))
        return 0;
    if (result)
        *result = rc;
    return 1;
}

uint32_t SimFileAttributes(const char* volumeRoot, const char* innerPath)
{
    // Only an existing record is looked up, never assigned. Any failure yields no attributes.
    if (!volumeRoot || !innerPath || !SimIsArchiveVolume(volumeRoot))
        return 0;
    SimFileRecord record;
    uint32_t rc = WithStore(volumeRoot, [&](Store& store) {
        return store.Find(innerPath, record) ? 0u : ERR_FILE_NOT_FOUND;
    });
    return rc == 0 && record.offline ? ATTRIBUTE_OFFLINE : 0;
}

int SimFreeSpace(const char* volumeRoot, uint64_t* freeBytes)
{
    if (!volumeRoot || !freeBytes)
        return 0;
    std::shared_ptr<const State> state = LoadState(volumeRoot);
    // 0 unless the state document sets a free space.
    if (!state || !state->freeSpaceSet)
        return 0;
    *freeBytes = state->freeSpace;
    return 1;
}

uint32_t SimGetFileRecord(const char* volumeRoot, const char* innerPath, SimFileRecord* record)
{
    if (!volumeRoot || !innerPath || !record)
        return ERR_INVALID_PARAMETER;
    std::shared_ptr<const State> state;
    std::shared_ptr<Store> store;
    uint32_t error = OpenVolume(volumeRoot, state, store);
    if (error)
        return error;
    uint64_t size = 0;
    bool exists = FileSize(volumeRoot, innerPath, size);
    // A size is passed only when the file exists on disk; otherwise GetOrAssign gets none.
    return store->GetOrAssign(innerPath, *state, exists ? &size : nullptr, *record);
}

uint32_t SimSetFileRecord(const char* volumeRoot, const char* innerPath, const SimFileRecord* record)
{
    if (!volumeRoot || !innerPath || !record)
        return ERR_INVALID_PARAMETER;
    std::shared_ptr<const State> state;
    std::shared_ptr<Store> store;
    // Replacing a record needs the state document as well as the store.
    uint32_t error = OpenVolume(volumeRoot, state, store);
    if (error)
        return error;
    return store->Replace(innerPath, *state, *record);
}

uint32_t SimVisitCallLog(const char* volumeRoot, SimCallLogVisitor visit, void* context)
{
    if (!volumeRoot || !visit)
        return ERR_INVALID_PARAMETER;
    return WithStore(volumeRoot, [&](Store& store) {
        // The C callback and its context are wrapped in a closure for the store's visitor.
        return store.VisitCalls([&](const SimCallLogEntry& e) { visit(context, &e); });
    });
}

uint32_t SimVisitCheckValues(const char* volumeRoot, SimCheckValueVisitor visit, void* context)
{
    if (!volumeRoot || !visit)
        return ERR_INVALID_PARAMETER;
    return WithStore(volumeRoot, [&](Store& store) {
        return store.VisitCheckValues([&](const SimCheckValueEntry& e) { visit(context, &e); });
    });
}

void SimCloseAll(void)
{
    Store::CloseAll();
}

void SimTrustStateTimesAtOnce(int trust)
{
    // Any nonzero value turns trust on.
    TrustStateTimesAtOnce(trust != 0);
}

uint64_t SimStateDocumentReads(void)
{
    return StateDocumentReads();
}

}  // extern "C"
