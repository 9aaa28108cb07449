/*
 * Reads and caches the state document of a simulated archive volume, and supplies the text,
 * pattern and little-endian byte helpers the rest of the simulation uses. LoadState stats
 * .tavrenn/state.txt and returns the cached State while the document's identity is unchanged and
 * was trusted. Otherwise it reads the text again, parses it with ParseState only when the text
 * differs from the cached text, and records whether the new identity can be trusted. ParseState
 * splits the text into lines and ParseLine splits each line into a record name and key=value
 * fields; each known record either sets a one-of-a-kind setting or appends an element to a State
 * list. The cache is one per-process map guarded by a mutex and keyed by the volume root string
 * exactly as given.
 */
#include "tools/archivesim/SimState.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace tavsim {

namespace {

// One key=value pair of a record line; a bare key without '=' keeps an empty value, which Number
// and Flag read as 0.
struct Field
{
    std::string key;
    std::string value;
};

// One line: record name and fields; false for a blank or comment line.
bool ParseLine(std::string_view line, std::string& record, std::vector<Field>& fields)
{
    fields.clear();
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    skipSpace();
    if (i >= line.size() || line[i] == '#')
        return false;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        ++i;
    // The record name is the first token; it is never empty here, because the skipped spaces leave
    // a character that is neither a space nor '#'.
    record = std::string(line.substr(start, i - start));
    for (;;)
    {
        skipSpace();
        if (i >= line.size())
            break;
        start = i;
        // A key stops at '=', a space or a tab; duplicate keys on one line are all kept, and the
        // record parsers let the last one win.
        while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t')
            ++i;
        Field f;
        f.key = std::string(line.substr(start, i - start));
        if (i < line.size() && line[i] == '=')
        {
            ++i;
            // A quoted value may hold spaces; a doubled quote stands for one quote, so name="Tape
            // ""A""" gives Tape "A". Without a closing quote the value runs to the end of the
            // line.
            if (i < line.size() && line[i] == '"')
            {
                ++i;
                while (i < line.size())
                {
                    if (line[i] == '"')
                    {
                        if (i + 1 < line.size() && line[i + 1] == '"')
                        {
                            f.value += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    f.value += line[i++];
                }
            }
            else
            {
                // A bare value stops at the first space, tab or CR, so a value with spaces needs
                // quotes.
                start = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                    ++i;
                f.value = std::string(line.substr(start, i - start));
            }
        }
        fields.push_back(std::move(f));
    }
    return !record.empty();
}

// Empty text gives the fallback. Text that is not a number gives 0, and "12abc" gives 12, because
// strtoull and strtoll stop at the first character they cannot use.
uint64_t Number(const std::string& text, uint64_t fallback = 0)
{
    if (text.empty())
        return fallback;
    // Decimal, or hexadecimal after "0x": a leading zero is no octal mark in this document.
    const char* digits = text.c_str() + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
    // A minus sign goes through strtoll and keeps the two's complement. "-1" gives
    // 0xFFFFFFFFFFFFFFFF, which the callers' (uint32_t) casts turn into 0xFFFFFFFF.
    if (text[0] == '-')
        return (uint64_t)std::strtoll(text.c_str(), nullptr, base);
    return std::strtoull(text.c_str(), nullptr, base);
}

double Real(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}

// Any nonzero number is true. Words such as "yes" or "true" are not numbers, so they read as
// false.
bool Flag(const std::string& text)
{
    return Number(text) != 0;
}

// Comma-separated numbers: "1,,0x10" gives {1, 16}, because empty items are skipped. Each item is
// cut to 32 bits.
std::vector<uint32_t> NumberList(const std::string& text)
{
    std::vector<uint32_t> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ','))
        if (!item.empty())
            out.push_back((uint32_t)Number(item));
    return out;
}

// Folds ASCII letters only; the bytes of multi-byte UTF-8 characters pass unchanged, so non-ASCII
// letters match with regard to case.
char Fold(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
}

// Wildcard match within one component that retries only from the last '*'. For example, "b*.mxf"
// against "B1.MXF": 'b' matches 'B', '*' marks position 1, '.' fails against '1', so the star
// takes one more character and '.', 'm', 'x', 'f' match.
bool GlobComponent(std::string_view p, std::string_view n)
{
    size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size())
    {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Fold(p[pi]) == Fold(n[ni]))))
        {
            ++pi;
            ++ni;
        }
        else if (pi < p.size() && p[pi] == '*')
        {
            star = pi++;
            mark = ni;
        }
        else if (star != std::string_view::npos)
        {
            pi = star + 1;
            ni = ++mark;
        }
        else
            return false;
    }
    // Trailing stars match the empty rest, so "ab*" matches "ab".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

// Splits on both '\' and '/' and drops empty components: "\Media\\a/" gives {"Media","a"}, while
// "\" and "" give nothing. The views point into the argument, which must outlive the result.
std::vector<std::string_view> Split(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size())
    {
        size_t end = path.find_first_of("\\/", i);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > i)
            parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// Matches pattern components from pi against name components from ni. A "..." component consumes
// zero or more whole components, and the shortest count is tried first. For "\Media\...\*" against
// "\Media\a\b.mxf", "..." first takes none and '*' takes "a", which leaves "b.mxf" unmatched; it
// then takes "a", and '*' takes "b.mxf".
bool MatchParts(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& n, size_t ni)
{
    if (pi == p.size())
        return ni == n.size();
    if (p[pi] == "...")
    {
        for (size_t k = ni; k <= n.size(); ++k)
            if (MatchParts(p, pi + 1, n, k))
                return true;
        return false;
    }
    if (ni == n.size() || !GlobComponent(p[pi], n[ni]))
        return false;
    return MatchParts(p, pi + 1, n, ni + 1);
}

// What stat tells of the state document: a rewrite in place changes its times (and maybe its
// size), a rename over it changes its inode.
struct FileIdentity
{
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};

    bool operator==(const FileIdentity& o) const
    {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A missing or unreadable document gives present=false with all fields zero, so two missing
// identities compare equal.
FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return id;
    id.present = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

// File times come from a clock that ticks coarsely (and some file systems keep whole seconds),
// so two writes within one tick may leave the same times. An identity is trusted only once its
// change time lies this far in the past: any later write then shows a later change time.
constexpr int64_t kSettledNanoseconds = 2000000000;
std::atomic<bool> g_trustAtOnce{false};
std::atomic<uint64_t> g_documentReads{0};

// True once the change time lies more than 2 s behind the real-time clock. For example, a change
// at 10.5 s seen at 12.4 s is untrusted, so the next call reads the document again. A clock behind
// the change time gives a negative difference and stays unsettled.
bool Settled(const FileIdentity& id)
{
    if (g_trustAtOnce.load())
        return true;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t changed = int64_t(id.changed.tv_sec) * 1000000000 + id.changed.tv_nsec;
    const int64_t current = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    return current - changed > kSettledNanoseconds;
}

// The last document text read for a volume, with the State parsed from it and the identity stat
// gave after that read.
struct CacheEntry
{
    std::string text;
    std::shared_ptr<const State> state;
    // Set when the document was read with settled times: while stat still tells the same, the
    // text is not read again.
    bool trusted = false;
    FileIdentity identity;
};

// Held only around map access, not while the file is read. Two threads may read the same document
// at once, and whichever locks last leaves its identity and trust.
std::mutex g_cacheLock;
// Keyed by the volume root string as given, so "/v" and "/v/" get separate entries.
std::map<std::string, CacheEntry> g_cache;

}  // namespace

// Singleton records (archive, filesystem, cache, calllog, space, checkvalues) overwrite their
// settings, so a later line wins. Each list record (layout, medium, volume, volumeset, filegroup,
// switch) appends one element per line, starting from the struct defaults.
State ParseState(std::string_view text)
{
    State s;
    std::string record;
    std::vector<Field> fields;
    size_t pos = 0;
    // The <= keeps a last line that has no newline; an empty text runs once on an empty line and
    // yields the default State.
    while (pos <= text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!ParseLine(line, record, fields))
            continue;
        if (record == "archive")
        {
            for (const Field& f : fields)
            {
                // Casts to uint32_t drop the high bits: number=0x100000001 gives 1.
                if (f.key == "number")
                    s.archiveNumber = (uint32_t)Number(f.value);
                else if (f.key == "name")
                    s.archiveName = f.value;
                else if (f.key == "old-info")
                    s.oldInfo = Flag(f.value);
            }
        }
        else if (record == "filesystem")
        {
            for (const Field& f : fields)
            {
                if (f.key == "name")
                    s.fileSystemName = f.value;
                else if (f.key == "archive")
                    s.archiveFlag = Flag(f.value);
                else if (f.key == "volume")
                    s.volumeValue = (uint32_t)Number(f.value);
            }
        }
        else if (record == "cache")
        {
            for (const Field& f : fields)
                if (f.key == "step")
                    s.cacheStep = Number(f.value);
        }
        else if (record == "calllog")
        {
            // keep=0, or a keep that is not a number, leaves the default of 100000.
            for (const Field& f : fields)
                if (f.key == "keep" && Number(f.value) > 0)
                    s.callLogKeep = Number(f.value);
        }
        else if (record == "space")
        {
            for (const Field& f : fields)
                if (f.key == "free")
                {
                    // Any free key marks the space as set, even with a value that is not a number,
                    // which then reports 0 free bytes.
                    s.freeSpaceSet = true;
                    s.freeSpace = Number(f.value);
                }
        }
        else if (record == "checkvalues")
        {
            for (const Field& f : fields)
                if (f.key == "interval")
                    s.interval = Number(f.value);
        }
        else if (record == "layout")
        {
            Layout l;
            for (const Field& f : fields)
            {
                if (f.key == "from")
                    l.from = Number(f.value);
                else if (f.key == "present")
                    l.present = Flag(f.value);
                else if (f.key == "kind")
                    l.kind = (uint8_t)Number(f.value);
                else if (f.key == "size")
                    l.size = (uint32_t)Number(f.value);
                else if (f.key == "pad")
                    l.pad = Flag(f.value);
                else if (f.key == "block")
                    l.block = (uint32_t)Number(f.value);
                else if (f.key == "reduction")
                    l.reduction = (uint32_t)Number(f.value);
            }
            s.layouts.push_back(l);
        }
        else if (record == "medium")
        {
            Medium m;
            for (const Field& f : fields)
            {
                if (f.key == "id")
                    m.id = (uint32_t)Number(f.value);
                else if (f.key == "name")
                    m.name = f.value;
                else if (f.key == "online")
                    m.online = Flag(f.value);
                else if (f.key == "slot")
                    m.slot = (uint32_t)Number(f.value);
            }
            s.media.push_back(m);
        }
        else if (record == "volume")
        {
            Volume v;
            for (const Field& f : fields)
            {
                if (f.key == "number")
                    v.number = (uint32_t)Number(f.value);
                else if (f.key == "set")
                    v.set = (uint32_t)Number(f.value);
                else if (f.key == "label")
                    v.label = f.value;
                else if (f.key == "media")
                    v.media = NumberList(f.value);
                else if (f.key == "capacity")
                    v.capacity = Number(f.value);
                else if (f.key == "used")
                    v.used = Number(f.value);
            }
            s.volumes.push_back(v);
        }
        else if (record == "volumeset")
        {
            VolumeSet v;
            for (const Field& f : fields)
            {
                if (f.key == "number")
                    v.number = (uint32_t)Number(f.value);
                else if (f.key == "name")
                    v.name = f.value;
                else if (f.key == "identity")
                    v.identity = f.value;
                else if (f.key == "replicas")
                    v.replicas = (uint32_t)Number(f.value);
                else if (f.key == "concurrent")
                    v.concurrent = (uint32_t)Number(f.value);
                else if (f.key == "fragment")
                    v.fragment = Number(f.value);
                else if (f.key == "blocksize")
                    v.blockSize = (uint32_t)Number(f.value);
                else if (f.key == "compressed")
                    v.compressed = Flag(f.value);
                else if (f.key == "deferred")
                    v.deferred = Flag(f.value);
                else if (f.key == "grouped")
                    v.grouped = Flag(f.value);
                else if (f.key == "write-if-no-media")
                    v.writeIfNoMedia = Flag(f.value);
                else if (f.key == "unused")
                    v.unused = Real(f.value);
                else if (f.key == "new-volume")
                    v.newVolume = Real(f.value);
                else if (f.key == "replication")
                    v.replication = (uint32_t)Number(f.value);
                else if (f.key == "period")
                    v.period = (uint32_t)Number(f.value);
                else if (f.key == "replication-volume")
                    v.replicationVolume = (int64_t)Number(f.value);
                else if (f.key == "write-once")
                    v.writeOnce = Flag(f.value);
                else if (f.key == "capacity")
                    v.capacity = Number(f.value);
            }
            s.volumeSets.push_back(v);
        }
        else if (record == "filegroup")
        {
            FileGroup g;
            for (const Field& f : fields)
            {
                if (f.key == "name")
                    g.name = f.value;
                else if (f.key == "include")
                    g.include = f.value;
                else if (f.key == "exclude")
                    g.exclude = f.value;
                else if (f.key == "archive")
                    g.archive = Flag(f.value);
                else if (f.key == "fragment")
                    g.fragment = (int64_t)Number(f.value);
                else if (f.key == "read-flush")
                    g.readFlush = (uint32_t)Number(f.value);
                else if (f.key == "write-flush")
                    g.writeFlush = (uint32_t)Number(f.value);
                else if (f.key == "volumeset")
                    g.volumeSet = f.value;
            }
            s.fileGroups.push_back(g);
        }
        else if (record == "switch")
        {
            Switch w;
            for (const Field& f : fields)
            {
                if (f.key == "code")
                    w.code = (uint32_t)Number(f.value);
                else if (f.key == "error")
                    w.error = (uint32_t)Number(f.value);
                else if (f.key == "after")
                    w.after = (uint32_t)Number(f.value);
                else if (f.key == "delay")
                    w.delay = (uint32_t)Number(f.value);
                else if (f.key == "epoch")
                    w.epoch = (uint32_t)Number(f.value);
            }
            s.switches.push_back(w);
        }
    }
    return s;
}

// Returns null only when neither the document nor a ".tavrenn" directory exists. A folder without
// a document gives the default State.
std::shared_ptr<const State> LoadState(const std::string& volumeRoot)
{
    std::string folder = volumeRoot + "/.tavrenn";
    // Every control call asks for the state: it is read again only when stat tells of a change,
    // or while its last change is too recent for the file times to tell (see Settled).
    const std::string path = folder + "/state.txt";
    const FileIdentity before = IdentityOf(path);
    // A document found means its folder is there; only without one is the folder looked at.
    struct stat st;
    if (!before.present && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        auto found = g_cache.find(volumeRoot);
        // The cache answers only for a trusted entry whose stored identity equals the identity
        // found now; a missing document never takes this path.
        if (found != g_cache.end() && found->second.state && found->second.trusted && before.present &&
            found->second.identity == before)
            return found->second.state;
    }
    std::string text;
    // Counted before the open, so a read of a missing document counts too.
    g_documentReads.fetch_add(1);
    {
        std::ifstream in(path, std::ios::binary);
        if (in)
        {
            std::ostringstream s;
            s << in.rdbuf();
            text = s.str();
        }
    }
    // Trusted only when nothing changed while it was read and the change is old enough.
    const FileIdentity after = IdentityOf(path);
    // Trust needs the document to exist, to be unchanged by stat across the read, and to be
    // settled; otherwise the next call reads it again.
    const bool trusted = before.present && after == before && Settled(after);
    std::lock_guard<std::mutex> lock(g_cacheLock);
    CacheEntry& entry = g_cache[volumeRoot];
    // Parsing happens only when the text differs, so rereading the same text returns the same
    // shared State object as before.
    if (!entry.state || entry.text != text)
    {
        entry.state = std::make_shared<const State>(ParseState(text));
        entry.text = std::move(text);
    }
    entry.trusted = trusted;
    entry.identity = after;
    return entry.state;
}

void TrustStateTimesAtOnce(bool trust)
{
    g_trustAtOnce.store(trust);
}

uint64_t StateDocumentReads()
{
    return g_documentReads.load();
}

// The first medium in document order with that id; later duplicates are never found.
const Medium* State::FindMedium(uint32_t id) const
{
    for (const Medium& m : media)
        if (m.id == id)
            return &m;
    return nullptr;
}

// v.number is 32 bits, so a number above 0xFFFFFFFF finds nothing.
const Volume* State::FindVolume(uint64_t number) const
{
    for (const Volume& v : volumes)
        if (v.number == number)
            return &v;
    return nullptr;
}

const VolumeSet* State::FindVolumeSet(std::string_view name) const
{
    for (const VolumeSet& v : volumeSets)
        if (v.name == name)
            return &v;
    return nullptr;
}

// Groups are tried in document order, and an empty exclude excludes nothing. With the default
// include "*", the root "\" belongs to no group because it has no component to match.
const FileGroup* State::GroupOf(std::string_view innerPath) const
{
    for (const FileGroup& g : fileGroups)
        if (MatchInnerPattern(g.include, innerPath) && (g.exclude.empty() || !MatchInnerPattern(g.exclude, innerPath)))
            return &g;
    return nullptr;
}

// The layout with the greatest from that does not exceed the position, and the later line wins a
// tie. With layouts from 0 and from 4096, position 5000 gets the second and 100 gets the first;
// with none at or below the position the result is null.
const Layout* State::LayoutAt(uint64_t position) const
{
    const Layout* best = nullptr;
    for (const Layout& l : layouts)
        if (l.from <= position && (!best || l.from >= best->from))
            best = &l;
    return best;
}

// Ids in the volume's list that name no medium are skipped, and an empty list means offline. A
// medium with no online key counts as online.
bool State::VolumeOnline(const Volume& volume) const
{
    for (uint32_t id : volume.media)
    {
        const Medium* m = FindMedium(id);
        if (m && m->online)
            return true;
    }
    return false;
}

bool MatchInnerPattern(std::string_view pattern, std::string_view innerPath)
{
    std::vector<std::string_view> p = Split(pattern);
    std::vector<std::string_view> n = Split(innerPath);
    // A pattern with no components, such as "" or "\", matches nothing.
    if (p.empty())
        return false;
    // A pattern without any separator, such as "*.mxf", is matched against the last component
    // only, so it matches "\Media\a\b.mxf" at any depth.
    if (pattern.find_first_of("\\/") == std::string_view::npos)
        return !n.empty() && GlobComponent(p[0], n.back());
    return MatchParts(p, 0, n, 0);
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size())
    {
        unsigned char c = (unsigned char)text[i];
        // Each lead byte picks the sequence length from its top bits, and continuation bytes are
        // taken without checks. A stray continuation byte, an unknown lead byte or a sequence cut
        // off at the end gives U+FFFD and consumes one byte. For example, C3 A9 gives (3 << 6) |
        // 0x29 = 0xE9.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 6 && i + 1 < text.size())
        {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            len = 2;
        }
        else if ((c >> 4) == 14 && i + 2 < text.size())
        {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            len = 3;
        }
        else if ((c >> 3) == 30 && i + 3 < text.size())
        {
            cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        // Code points above the BMP become a surrogate pair: U+1F600 leaves 0xF600, so the pair is
        // D800+0x3D = D83D and DC00+0x200 = DE00.
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out += (char16_t)(0xD800 + (cp >> 10));
            out += (char16_t)(0xDC00 + (cp & 0x3FF));
        }
        else
            out += (char16_t)cp;
    }
    return out;
}

std::string Utf8FromUtf16(const char16_t* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i)
    {
        uint32_t cp = text[i];
        // Only a high surrogate followed by a low surrogate combines; any other surrogate becomes
        // U+FFFD, which is written as EF BF BD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;
        if (cp < 0x80)
            out += (char)cp;
        else if (cp < 0x800)
        {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
        else
        {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// maxChars counts the terminating NUL, so the field needs 2*maxChars bytes. With maxChars 4,
// "abcdef" stores "abc" and a NUL, 8 bytes in all. The length is counted in UTF-16 units.
void PutText(uint8_t* field, size_t maxChars, std::string_view text)
{
    std::u16string u = Utf16FromUtf8(text);
    size_t n = u.size() < maxChars ? u.size() : maxChars - 1;
    for (size_t i = 0; i < n; ++i)
        PutU16(field + 2 * i, (uint16_t)u[i]);
    PutU16(field + 2 * n, 0);
}

// Least significant byte first: PutU32 of 0x12345678 stores 78 56 34 12, and the Get functions
// read that back.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

void PutU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint16_t GetU16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Starts at the highest byte and shifts it up, so p[0] ends in the low 8 bits.
uint32_t GetU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t GetU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace tavsim
