/*
 * Builds simulated archive volumes for tests. Each drive letter maps to a folder under a temp
 * folder, and that mapping is published through the TAVRENN_DRIVES variable. Archive volumes also
 * hold a state document in .tavrenn/state.txt. Tests change a volume's SimVolumeState through
 * State or the setters, and each setter rewrites the document. Per-file records, the call log and
 * check values are read and written through the simulation's Sim* functions on the drive's folder.
 * Letters are uppercased before every map lookup, so 'e' and 'E' name the same drive.
 */
#include "tests/support/ArchiveSimHarness.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Wraps text in double quotes and doubles any quote inside, so a"b becomes "a""b"; a value may
// then hold spaces and still read as one value.
std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Formats as 0x plus uppercase hex digits, e.g. 255 gives 0xFF; used for switch codes.
std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

std::string Real(double v)
{
    char buf[64];
    // %.17g prints enough significant digits for a double to read back as the same value.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

char Letter(wchar_t letter)
{
    // Keeps only the low byte of the wide character, then uppercases ASCII a to z by subtracting
    // 32, e.g. L'e' (101) gives 'E' (69); every other byte passes unchanged.
    char c = (char)letter;
    return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
}

void Check(uint32_t rc, const char* what)
{
    // Any nonzero result of a simulation call becomes a std::runtime_error naming the call and the
    // code.
    if (rc != 0)
        throw std::runtime_error(std::string(what) + " failed with " + std::to_string(rc));
}

}  // namespace

SimVolumeState SimVolumeState::Default()
{
    SimVolumeState s;
    SimMedium first;
    first.id = 1;
    first.name = "TAPE0001";
    first.slot = 1;
    SimMedium second;
    second.id = 2;
    second.name = "TAPE0002";
    second.slot = 2;
    // Two media, ids 1 and 2 in slots 1 and 2, both listed by the one volume; the volume set, file
    // group and layout otherwise keep their member defaults.
    s.media = {first, second};
    SimVolume volume;
    volume.number = 1;
    volume.volumeSet = 1;
    volume.label = "VOL0001";
    volume.media = {1, 2};
    s.volumes = {volume};
    s.volumeSets = {SimVolumeSet()};
    SimFileGroup group;
    group.exclude = "*.tmp";
    s.fileGroups = {group};
    s.layouts = {SimCheckLayout()};
    return s;
}

std::string SimVolumeState::Document() const
{
    std::ostringstream d;
    // One line per record: a keyword, then space-separated key=value pairs; strings go through
    // Quote and bools are written as 0 or 1.
    d << "# simulated archive volume (written by the test harness)\n";
    d << "archive number=" << archiveNumber << " name=" << Quote(archiveName) << " old-info=" << (oldArchiveInfo ? 1 : 0)
      << "\n";
    d << "filesystem name=" << Quote(fileSystemName) << " archive=" << (archiveFlag ? 1 : 0) << " volume=" << volumeValue
      << "\n";
    d << "cache step=" << cacheStep << "\n";
    // A negative freeSpace leaves the space line out, as a zero callLogKeep leaves out the calllog
    // line below.
    if (freeSpace >= 0)
        d << "space free=" << freeSpace << "\n";
    d << "checkvalues interval=" << checkValueInterval << "\n";
    if (callLogKeep)
        d << "calllog keep=" << callLogKeep << "\n";
    for (const SimCheckLayout& l : layouts)
        d << "layout from=" << l.from << " present=" << (l.present ? 1 : 0) << " kind=" << (unsigned)l.kind
          << " size=" << l.checkSize << " pad=" << (l.pad ? 1 : 0) << " block=" << l.blockSize
          << " reduction=" << l.reduction << "\n";
    for (const SimMedium& m : media)
        d << "medium id=" << m.id << " name=" << Quote(m.name) << " online=" << (m.online ? 1 : 0) << " slot=" << m.slot
          << "\n";
    for (const SimVolume& v : volumes)
    {
        std::string list;
        // Media ids are joined with commas and quoted as one value, e.g. {1, 2} gives media="1,2".
        for (uint32_t id : v.media)
            list += (list.empty() ? "" : ",") + std::to_string(id);
        d << "volume number=" << v.number << " set=" << v.volumeSet << " label=" << Quote(v.label)
          << " media=" << Quote(list) << " capacity=" << v.capacity << " used=" << v.used << "\n";
    }
    // The doubles go through Real so that capacities keep full precision.
    for (const SimVolumeSet& v : volumeSets)
        d << "volumeset number=" << v.number << " name=" << Quote(v.name) << " identity=" << Quote(v.identity)
          << " replicas=" << v.mediaReplicas << " concurrent=" << v.concurrentWrites << " fragment=" << v.fragmentSize
          << " blocksize=" << v.physicalBlockSize << " compressed=" << v.compressed << " deferred=" << v.deferred
          << " grouped=" << v.groupedReplicas << " write-if-no-media=" << v.writeIfNoMediaAvailable
          << " unused=" << Real(v.unusedCapacity) << " new-volume=" << Real(v.newVolumeCapacity)
          << " replication=" << v.replicationFlags << " period=" << v.replicationPeriod
          << " replication-volume=" << v.replicationVolume << " write-once=" << v.writeOnce
          << " capacity=" << v.capacity << "\n";
    for (const SimFileGroup& g : fileGroups)
        d << "filegroup name=" << Quote(g.name) << " include=" << Quote(g.include) << " exclude=" << Quote(g.exclude)
          << " archive=" << (g.archive ? 1 : 0) << " fragment=" << g.fragmentSize << " read-flush=" << g.readFlushTime
          << " write-flush=" << g.writeFlushTime << " volumeset=" << Quote(g.volumeSet) << "\n";
    // The epoch written with each switch is what lets SetSwitch start that switch's count of calls
    // anew.
    for (const SimSwitch& w : switches)
        d << "switch code=" << Hex(w.code) << " error=" << w.error << " after=" << w.after << " delay=" << w.delayMs
          << " epoch=" << w.epoch << "\n";
    return d.str();
}

ArchiveSimHarness::ArchiveSimHarness() : m_temp("tavsim")
{
    // Remembers whether TAVRENN_DRIVES was set, and its value, so the destructor can restore or
    // unset it; ApplyDriveMap then sets it from the still empty map to an empty string.
    const char* old = std::getenv("TAVRENN_DRIVES");
    m_hadDrives = old != nullptr;
    if (old)
        m_oldDrives = old;
    ApplyDriveMap();
}

ArchiveSimHarness::~ArchiveSimHarness()
{
    // Closes the simulation's cached connections before the drive map is restored.
    SimCloseAll();
    if (m_hadDrives)
        setenv("TAVRENN_DRIVES", m_oldDrives.c_str(), 1);
    else
        unsetenv("TAVRENN_DRIVES");
}

void ArchiveSimHarness::ApplyDriveMap()
{
    std::string value;
    // std::map iterates in letter order, so drives C and E give "C=<folder of C>;E=<folder of E>".
    for (const auto& [letter, dir] : m_drives)
        value += (value.empty() ? "" : ";") + std::string(1, Letter(letter)) + "=" + dir;
    setenv("TAVRENN_DRIVES", value.c_str(), 1);
}

std::string ArchiveSimHarness::AddArchiveVolume(wchar_t letter, const SimVolumeState& state)
{
    // AddPlainDrive runs first: it maps the letter and drops any earlier state and state folder,
    // so the volume always starts from the given state.
    std::string dir = AddPlainDrive(letter);
    fs::create_directories(dir + "/.tavrenn");
    m_states[(wchar_t)Letter(letter)] = state;
    WriteState(letter);
    return dir;
}

std::string ArchiveSimHarness::AddPlainDrive(wchar_t letter)
{
    // The name passed to Sub depends only on the uppercased letter, so adding a letter again
    // reuses the same folder and the files in it.
    std::string dir = m_temp.Sub(std::string("drive-") + Letter(letter));
    fs::create_directories(dir);
    // An archive volume made plain again loses its state.
    if (m_states.erase((wchar_t)Letter(letter)))
    {
        // Cached connections are closed before the state folder is deleted, so that none of them
        // keeps the old state.
        SimCloseAll();
        fs::remove_all(dir + "/.tavrenn");
    }
    m_drives[(wchar_t)Letter(letter)] = dir;
    ApplyDriveMap();
    return dir;
}

void ArchiveSimHarness::AddMissingDrive(wchar_t letter)
{
    // The missing- folder is not created here; a later AddPlainDrive for the same letter remaps it
    // to the drive- folder.
    m_drives[(wchar_t)Letter(letter)] = m_temp.Sub(std::string("missing-") + Letter(letter));
    ApplyDriveMap();
}

std::string ArchiveSimHarness::Root(wchar_t letter) const
{
    auto it = m_drives.find((wchar_t)Letter(letter));
    // A letter added by none of the Add methods throws rather than returning an empty path.
    if (it == m_drives.end())
        throw std::runtime_error("drive not made by the harness");
    return it->second;
}

std::wstring ArchiveSimHarness::DriveRoot(wchar_t letter) const
{
    return std::wstring(1, (wchar_t)Letter(letter)) + L":\\";
}

std::wstring ArchiveSimHarness::LongRoot(wchar_t letter) const
{
    return L"\\\\?\\" + DriveRoot(letter);
}

std::string ArchiveSimHarness::InnerPath(const std::string& inner)
{
    std::string path;
    // Forward slashes become backslashes, and a leading backslash is added if missing:
    // "Media/a.mxf" and "\Media\a.mxf" both give "\Media\a.mxf", and "" gives "\".
    for (char c : inner)
        path += c == '/' ? '\\' : c;
    if (path.empty() || path[0] != '\\')
        path.insert(path.begin(), '\\');
    return path;
}

std::string ArchiveSimHarness::PosixPath(wchar_t letter, const std::string& inner) const
{
    std::string path = Root(letter);
    // Backslashes turn back into slashes after the drive folder, e.g. "<folder>/Media/a.mxf".
    for (char c : InnerPath(inner))
        path += c == '\\' ? '/' : c;
    return path;
}

std::wstring ArchiveSimHarness::LongPath(wchar_t letter, const std::string& inner) const
{
    // The leading backslash is dropped because LongRoot already ends in one; each byte is then
    // widened to one wchar_t.
    std::string rest = InnerPath(inner).substr(1);
    return LongRoot(letter) + std::wstring(rest.begin(), rest.end());
}

SimVolumeState& ArchiveSimHarness::State(wchar_t letter)
{
    auto it = m_states.find((wchar_t)Letter(letter));
    // Only letters added by AddArchiveVolume have a state; plain and missing drives throw here.
    if (it == m_states.end())
        throw std::runtime_error("not an archive volume of the harness");
    return it->second;
}

void ArchiveSimHarness::WriteState(wchar_t letter)
{
    // Written whole and renamed into place, so a reader never sees half a document.
    std::string folder = Root(letter) + "/.tavrenn";
    std::string temp = folder + "/state.txt.new";
    {
        // The inner scope closes the stream, so the whole text is written out before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << State(letter).Document();
    }
    fs::rename(temp, folder + "/state.txt");
}

void ArchiveSimHarness::SetMediumOnline(wchar_t letter, uint32_t mediumId, bool online)
{
    // Every medium with that id changes; an unknown id changes nothing, but the document is still
    // rewritten.
    for (SimMedium& m : State(letter).media)
        if (m.id == mediumId)
            m.online = online;
    WriteState(letter);
}

void ArchiveSimHarness::SetSwitch(wchar_t letter, const SimSwitch& change)
{
    SimVolumeState& s = State(letter);
    // At most one switch per code is kept: the old one is removed before the new one is appended.
    s.switches.erase(std::remove_if(s.switches.begin(), s.switches.end(),
                                    [&](const SimSwitch& w) { return w.code == change.code; }),
                     s.switches.end());
    SimSwitch w = change;
    w.epoch = ++m_epoch;  // a new count of calls for this switch
    s.switches.push_back(w);
    WriteState(letter);
}

void ArchiveSimHarness::ClearSwitches(wchar_t letter)
{
    State(letter).switches.clear();
    WriteState(letter);
}

std::string ArchiveSimHarness::WriteFile(wchar_t letter, const std::string& inner, const std::string& content) const
{
    std::string path = PosixPath(letter, inner);
    // Missing parent folders are created, and an existing file is truncated.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

SimFileRecord ArchiveSimHarness::FileRecord(wchar_t letter, const std::string& inner) const
{
    SimFileRecord record;
    // The simulation is given the POSIX drive folder and the backslash inner path.
    Check(SimGetFileRecord(Root(letter).c_str(), InnerPath(inner).c_str(), &record), "SimGetFileRecord");
    return record;
}

void ArchiveSimHarness::SetFileRecord(wchar_t letter, const std::string& inner, const SimFileRecord& record) const
{
    Check(SimSetFileRecord(Root(letter).c_str(), InnerPath(inner).c_str(), &record), "SimSetFileRecord");
}

void ArchiveSimHarness::SetFileOffline(wchar_t letter, const std::string& inner, bool offline) const
{
    // Read-modify-write: only the offline flag changes, and the rest of the record is kept.
    SimFileRecord record = FileRecord(letter, inner);
    record.offline = offline ? 1 : 0;
    SetFileRecord(letter, inner, record);
}

void ArchiveSimHarness::SetFileExtents(wchar_t letter, const std::string& inner,
                                       const std::vector<SimExtent>& extents) const
{
    // Longer lists are refused before the record is read, since the copy below writes into
    // record.extents.
    if (extents.size() > SIM_MAX_EXTENTS)
        throw std::runtime_error("too many extents");
    SimFileRecord record = FileRecord(letter, inner);
    // Entries past extentCount keep whatever the record held before.
    record.extentCount = (uint32_t)extents.size();
    std::copy(extents.begin(), extents.end(), record.extents);
    SetFileRecord(letter, inner, record);
}

std::vector<SimCall> ArchiveSimHarness::Calls(wchar_t letter) const
{
    std::vector<SimCall> calls;
    // The callback has no captures, so it converts to a plain function pointer; the vector reaches
    // it through the context argument.
    Check(SimVisitCallLog(
              Root(letter).c_str(),
              [](void* context, const SimCallLogEntry* e) {
                  static_cast<std::vector<SimCall>*>(context)->push_back(SimCall{
                      e->sequence, e->code, e->target, e->source, e->inLength, e->outLength, e->returned, e->result});
              },
              &calls),
          "SimVisitCallLog");
    return calls;
}

std::vector<SimCall> ArchiveSimHarness::Calls(wchar_t letter, uint32_t code) const
{
    // Fetches the whole log and keeps only the entries whose code matches.
    std::vector<SimCall> calls = Calls(letter);
    calls.erase(std::remove_if(calls.begin(), calls.end(), [&](const SimCall& c) { return c.code != code; }),
                calls.end());
    return calls;
}

std::vector<SimCheckValue> ArchiveSimHarness::CheckValues(wchar_t letter) const
{
    std::vector<SimCheckValue> values;
    Check(SimVisitCheckValues(
              Root(letter).c_str(),
              [](void* context, const SimCheckValueEntry* e) {
                  SimCheckValue v;
                  v.sequence = e->sequence;
                  v.target = e->target;
                  v.kind = e->kind;
                  v.checkSize = e->checkSize;
                  v.blockSize = e->blockSize;
                  v.reduction = e->reduction;
                  v.blockStart = e->blockStart;
                  v.valueCount = e->valueCount;
                  // Copies valueLength bytes from the entry into the vector owned by the result.
                  v.value.assign(e->value, e->value + e->valueLength);
                  static_cast<std::vector<SimCheckValue>*>(context)->push_back(std::move(v));
              },
              &values),
          "SimVisitCheckValues");
    return values;
}

void ArchiveSimHarness::Restart() const
{
    // The same call the destructor makes; the drive map and the state documents stay in place.
    SimCloseAll();
}
