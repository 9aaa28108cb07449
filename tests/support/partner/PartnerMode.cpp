// Partner mode of the partner test server: the request folder's documents, their checks, and the
// notification scripts played for accepted ones.
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include "platform/DriveMap.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace partnertest {

namespace {

// Maps each Script value to its text name. ScriptFromName and ScriptName search this table in
// opposite directions.
const struct
{
    Script script;
    const char* name;
} kScriptNames[] = {
    {Script::Complete, "complete"}, {Script::Fail218, "fail218"}, {Script::Fail222, "fail222"},
    {Script::Aborted, "aborted"},   {Script::Silent, "silent"},   {Script::ClipToHundred, "clip100"},
    {Script::FailFirst, "failfirst"},
};

// New names looked at in one scan, at most: the folder's content is not ours.
constexpr size_t kMaxNamesPerScan = 10000;
// The longest text IsTimeCode looks at; longer text fails before any scan.
constexpr size_t kMaxTimeCode = 64;
// Documents and steps remembered, at most (the oldest go first).
constexpr size_t kMaxRecords = 10000;

// Lets unique_ptr free the parsed document on every return path of CheckDocument.
struct DocumentFree
{
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

bool Named(const xmlNode* node, const char* name)
{
    // An element in any namespace never matches, even with the same local name.
    return node->ns == nullptr && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool Blank(const xmlChar* text)
{
    // Null or empty text counts as blank. Only space, tab, CR and LF are blanks.
    for (; text && *text; ++text)
        if (!std::strchr(" \t\r\n", *text))
            return false;
    return true;
}

// The element children; false when the node holds other text than blanks (comments are let be).
bool ElementChildren(const xmlNode* parent, std::vector<const xmlNode*>& children)
{
    // Appends to children without clearing it first.
    for (const xmlNode* child = parent->children; child; child = child->next)
    {
        // CDATA sections, processing instructions and any other node kind make the element fail.
        if (child->type == XML_ELEMENT_NODE)
            children.push_back(child);
        else if (child->type == XML_COMMENT_NODE || (child->type == XML_TEXT_NODE && Blank(child->content)))
            continue;
        else
            return false;
    }
    return true;
}

// The text of an element that holds text alone; false when it holds markup.
bool LeafText(const xmlNode* node, std::wstring& text)
{
    std::string bytes;
    for (const xmlNode* child = node->children; child; child = child->next)
    {
        // Text and CDATA pieces are joined, so <a>x<![CDATA[y]]></a> gives "xy". A comment child
        // fails here, unlike in ElementChildren. An empty element gives "" and true.
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)
            return false;
        if (child->content)
            bytes += reinterpret_cast<const char*>(child->content);
    }
    text = WideFromUtf8(bytes);
    return true;
}

// h:m:s;f, each a run of digits.
bool IsTimeCode(const std::wstring& text)
{
    if (text.size() > kMaxTimeCode)
        return false;
    const wchar_t separators[] = {L':', L':', L';'};
    size_t position = 0;
    // Example: "10:00:00;00" passes. "10:00:00:00" fails at the third separator, and "1:2:3;"
    // fails for lack of digits in the last field. Fields can have any number of digits within the
    // length limit.
    for (int field = 0; field < 4; ++field)
    {
        size_t digits = 0;
        while (position < text.size() && text[position] >= L'0' && text[position] <= L'9')
            ++position, ++digits;
        if (digits == 0)
            return false;
        if (field == 3)
            return position == text.size();
        if (position >= text.size() || text[position] != separators[field])
            return false;
        ++position;
    }
    return false;
}

// "X:\a\b" or "\\?\X:\a\b" through the drive letters to an existing regular file that stays in
// its drive's folder.
bool ResolveDriveFile(const std::vector<DriveMapping>& drives, std::wstring path, std::string& posix)
{
    // The "\\?\" prefix is dropped, so both forms resolve alike.
    if (path.rfind(L"\\\\?\\", 0) == 0)
        path.erase(0, 4);
    // A letter, a colon and a separator are required, so "X:" or "X:clip.mxf" are refused.
    if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/'))
        return false;
    wchar_t letter = path[0];
    // Lowercase letters are raised, so "x:" matches a mapping whose letter is 'X'.
    if (letter >= L'a' && letter <= L'z')
        letter = static_cast<wchar_t>(letter - L'a' + L'A');
    auto drive = std::find_if(drives.begin(), drives.end(), [&](const DriveMapping& m) { return m.letter == letter; });
    if (drive == drives.end())
        return false;
    std::string joined = drive->directory;
    size_t start = 3;
    // Splits on either separator. Empty components from doubled or trailing separators are
    // skipped. "." and ".." are refused outright rather than resolved.
    while (start <= path.size())
    {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        if (component == L"." || component == L"..")
            return false;
        joined += "/" + Utf8FromWide(component);
    }
    std::string resolved, root;
    // Both the joined path and the drive's folder are resolved before PosixPathIsBeneath compares
    // them, so the two are compared in the same resolved form.
    if (!ResolvePosixPath(joined, resolved) || !ResolvePosixPath(drive->directory, root) ||
        !PosixPathIsBeneath(root, resolved))
        return false;
    struct stat info;
    // stat follows links, and a directory or special file is refused.
    if (stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    posix = resolved;
    return true;
}

// Checks a document's text; the reason it is refused, or "" when it is accepted.
std::string CheckDocument(RequestRecord& record, const std::vector<DriveMapping>& drives)
{
    // The checks run in order and the first failing one gives the reason. record.clips may already
    // hold earlier clips when a later one fails; PollLoop clears them on refusal.
    const std::string& text = record.text;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return "a byte-order mark";
    // NONET keeps the parser off the network; NOERROR and NOWARNING keep libxml from printing.
    std::unique_ptr<xmlDoc, DocumentFree> document(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document)
        return "not well-formed";
    // Any DTD is refused, even an empty DOCTYPE.
    if (document->intSubset || document->extSubset)
        return "a DTD";
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !Named(root, "CorvaneEDL"))
        return "root is not CorvaneEDL";
    // xmlGetNoNsProp returns a copy, freed before the result is acted on so no early return leaks
    // it.
    xmlChar* version = xmlGetNoNsProp(root, reinterpret_cast<const xmlChar*>("version"));
    bool versionGood = version && xmlStrcmp(version, reinterpret_cast<const xmlChar*>("2.0")) == 0;
    xmlFree(version);
    if (!versionGood)
        return "version is not 2.0";
    std::vector<const xmlNode*> top;
    // Exactly two elements in this order. Blank text and comments between them are allowed.
    if (!ElementChildren(root, top) || top.size() != 2 || !Named(top[0], "ClipList") || !Named(top[1], "FrameRate"))
        return "ClipList then FrameRate expected";
    std::vector<const xmlNode*> clips;
    if (!ElementChildren(top[0], clips) || clips.empty())
        return "ClipList holds no Clip";
    static const char* const kOrder[] = {"UID", "Title", "File", "Start", "End", "NumberVideoTracks",
                                         "NumberAudioTracks"};
    for (const xmlNode* clipNode : clips)
    {
        if (!Named(clipNode, "Clip"))
            return "ClipList holds other than Clip";
        std::vector<const xmlNode*> values;
        // Exactly seven element children, each compared by position with kOrder.
        if (!ElementChildren(clipNode, values) || values.size() != 7)
            return "Clip children out of order";
        std::wstring texts[7];
        for (size_t i = 0; i < 7; ++i)
            if (!Named(values[i], kOrder[i]))
                return "Clip children out of order";
            else if (!LeafText(values[i], texts[i]))
                return std::string("markup inside ") + kOrder[i];
        // The last member, the resolved file, is filled in by ResolveDriveFile just below.
        RequestClip clip{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], {}};
        // UID and Title must both equal the file name less ".XML", compared exactly and with case.
        if (clip.uid != record.uid)
            return "UID differs from the file name";
        if (clip.title != record.uid)
            return "Title differs from the file name";
        if (!ResolveDriveFile(drives, clip.file, clip.resolvedFile))
            return "File names no existing file";
        if (!IsTimeCode(clip.start))
            return "Start is not h:m:s;f";
        if (!IsTimeCode(clip.end))
            return "End is not h:m:s;f";
        // The track counts are checked only for being non-empty, not for being numbers.
        if (clip.videoTracks.empty())
            return "empty NumberVideoTracks";
        if (clip.audioTracks.empty())
            return "empty NumberAudioTracks";
        record.clips.push_back(std::move(clip));
    }
    // FrameRate is checked after all clips, so clip errors are reported first.
    if (!LeafText(top[1], record.frameRate))
        return "markup inside FrameRate";
    if (record.frameRate.empty())
        return "empty FrameRate";
    return "";
}

// Reads a regular file of the folder, never following a link nor blocking on a special file.
std::string ReadRequest(int folder, const std::string& name, std::string& text)
{
    // openat reads the name inside the scanned folder's open descriptor. O_NOFOLLOW makes a link
    // fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open. Any other error gives
    // "cannot be opened".
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "not a regular file" : "cannot be opened";
    struct stat info;
    std::string reason;
    // fstat on the open descriptor checks the very file that will be read, not whatever the name
    // points to later.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        reason = "not a regular file";
    else if (static_cast<uint64_t>(info.st_size) > kMaxRequestDocument)
        reason = "larger than the limit";
    else
    {
        text.clear();
        char buffer[65536];
        for (;;)
        {
            ssize_t got = read(fd, buffer, sizeof(buffer));
            // An interrupted read is retried. Other errors end the read with a reason, leaving
            // partial text that callers ignore because the reason is set.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                reason = "cannot be read";
                break;
            }
            if (got == 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
            if (text.size() > kMaxRequestDocument)
            {
                reason = "larger than the limit";
                break;
            }
        }
    }
    // The descriptor is closed on every path once it was opened.
    close(fd);
    return reason;
}

// Writes the clip under a name the client's search for "<UID>.*" does not match, then renames it.
bool WriteClip(const std::string& folder, const std::string& name, const std::string& bytes)
{
    // The temporary sits in the same folder, so the rename below replaces the target in one step.
    const std::string temporary = folder + "/.partial-" + name;
    const std::string target = folder + "/" + name;
    // O_TRUNC overwrites a partial file left by an earlier run. O_NOFOLLOW refuses a link at the
    // temporary name.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat info;
    // Writing is skipped unless the open file is regular, so a FIFO or device at that name is
    // never written.
    bool good = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    size_t done = 0;
    while (good && done < bytes.size())
    {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        good = wrote > 0;
        if (good)
            done += static_cast<size_t>(wrote);
    }
    // close runs first, so the descriptor is closed even after a failed write, and a late write
    // error reported by close still fails the clip.
    good = close(fd) == 0 && good;
    if (good)
        good = rename(temporary.c_str(), target.c_str()) == 0;
    // On any failure the temporary is removed and the target is left as it was.
    if (!good)
        unlink(temporary.c_str());
    return good;
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    // An empty path is refused. stat follows links, so a link to a folder counts as a folder.
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool ScriptFromName(const std::string& name, Script& script)
{
    for (const auto& entry : kScriptNames)
        if (name == entry.name)
        {
            script = entry.script;
            return true;
        }
    return false;
}

const char* ScriptName(Script script)
{
    for (const auto& entry : kScriptNames)
        if (entry.script == script)
            return entry.name;
    return "";
}

bool PartnerTestServer::StartPartnerMode(const PartnerModeOptions& options)
{
    // Both folders must exist before any state changes.
    if (!IsDirectory(options.requestFolder) || !IsDirectory(options.restoreFolder))
        return false;
    // The parser is set up before the poll thread starts parsing documents.
    xmlInitParser();
    std::lock_guard<std::mutex> lock(m_lock);
    // Refuses a second start and any start after Stop.
    if (m_partnerMode || m_stopping)
        return false;
    m_options = options;
    // A poll time of 0 becomes 1, and anything above 10000 becomes 10000.
    m_options.pollMs = std::clamp<DWORD>(options.pollMs, 1, 10000);
    m_partnerMode = true;
    // Both threads start while m_lock is held, so their first locked step waits until this call
    // returns.
    m_pollThread.Start([this] { PollLoop(); });
    m_scriptThread.Start([this] { ScriptLoop(); });
    return true;
}

void PartnerTestServer::SetScript(Script script, int32_t failureCode)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Read when a request is accepted, so scripts already queued keep the script they were given.
    m_options.script = script;
    m_options.failureCode = failureCode;
}

void PartnerTestServer::SetScriptFor(const std::wstring& uid, Script script, int32_t failureCode)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Takes precedence over the default for that UID at acceptance and stays until it is replaced.
    m_scriptFor[uid] = {script, failureCode};
}

void PartnerTestServer::SetClipBytes(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Read at each clip step, so a change also reaches scripts already running.
    m_options.clipBytes = bytes;
}

void PartnerTestServer::HoldSteps(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holdSteps = hold;
        // Permits granted before this call do not carry over.
        m_releasedSteps = 0;
    }
    // Wakes steps waiting in StepAllowed, so lifting the hold lets them run at once.
    m_changed.notify_all();
}

void PartnerTestServer::ReleaseSteps(int count)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Each held step uses up one permit. Example: after HoldSteps(true) and ReleaseSteps(2),
        // two steps run and the third waits.
        m_releasedSteps += count;
    }
    m_changed.notify_all();
}

void PartnerTestServer::SetPartnerListener(std::function<void(const RequestRecord*, const ScriptStep*)> listener)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Called outside m_lock from both server threads, with exactly one of its two pointers set.
    m_listener = std::move(listener);
}

bool PartnerTestServer::Notify(const std::wstring& uid, uint16_t methodId, int32_t value)
{
    int32_t movieId = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The newest accepted record with this UID gives the movie id. A movie id of 0 counts as
        // not found.
        for (auto it = m_requests.rbegin(); it != m_requests.rend() && !movieId; ++it)
            if (it->accepted && it->uid == uid)
                movieId = it->movieId;
    }
    if (!movieId)
        return false;
    cvObserverCB fields;
    fields.m_movieId = movieId;
    std::string what = std::to_string(methodId);
    switch (methodId)
    {
    case 206:
        fields.m_clipId = 1;
        fields.m_firstPercent = value;
        fields.m_clipPercent = value;
        what += " " + std::to_string(value);
        break;
    case 218:
    case 222:
    {
        fields.m_resultCode = value;
        char code[16];
        // Formats the code as eight hex digits, so a value of -1 shows as "0xFFFFFFFF".
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<uint32_t>(value));
        what += std::string(" ") + code;
        break;
    }
    case 212:
    case 225:
    case 228:
        break;
    default:
        // Method ids not listed are neither sent nor recorded.
        return false;
    }
    bool sent = SendNotification(methodId, fields);
    // The step is recorded whether or not the send succeeded, with the outcome kept in it.
    Record({uid, movieId, what, sent});
    return sent;
}

std::vector<RequestRecord> PartnerTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

bool PartnerTestServer::WaitForRequest(const std::string& fileName, RequestRecord& record, DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        // Matches the oldest kept record with that file name. Records dropped past kMaxRecords are
        // no longer found.
        for (const RequestRecord& taken : m_requests)
            if (taken.fileName == fileName)
            {
                record = taken;
                return true;
            }
        return false;
    });
}

std::vector<ScriptStep> PartnerTestServer::Steps() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_steps;
}

bool PartnerTestServer::WaitForStep(const std::function<bool(const ScriptStep&)>& test, DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // test runs while m_lock is held, so it must not call back into the server.
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return std::any_of(m_steps.begin(), m_steps.end(), test); });
}

void PartnerTestServer::PollLoop()
{
    for (;;)
    {
        // The options are copied every round, so changes take effect at the next scan.
        std::string folder;
        std::string driveMap;
        DWORD pollMs;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping)
                return;
            folder = m_options.requestFolder;
            driveMap = m_options.driveMap;
            pollMs = m_options.pollMs;
        }
        // The folder is opened afresh each round. On success fdopendir takes the descriptor over
        // and closedir closes it; on failure it is closed here.
        int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* directory = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
        if (!directory && descriptor >= 0)
            close(descriptor);
        if (directory)
        {
            std::set<std::string> present;
            while (dirent* entry = readdir(directory))
            {
                std::string name = entry->d_name;
                // Exactly "<name>.XML": "<name>.XML.tmp" and other names are not requests.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".XML") == 0)
                    present.insert(name);
            }
            std::vector<std::string> fresh;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // A name gone from the folder may come back as a new request.
                for (auto it = m_taken.begin(); it != m_taken.end();)
                    it = present.count(*it) ? std::next(it) : m_taken.erase(it);
                // present is a sorted set, so new names are handled in name order. Names beyond
                // the cap stay out of m_taken and are taken in later scans.
                for (const std::string& name : present)
                    if (!m_taken.count(name) && fresh.size() < kMaxNamesPerScan)
                    {
                        m_taken.insert(name);
                        fresh.push_back(name);
                    }
            }
            // The drive map is read again for each scan. An empty text means the system's own
            // mappings.
            std::vector<DriveMapping> drives = driveMap.empty() ? GetDriveMappings() : ParseDriveMap(driveMap);
            for (const std::string& name : fresh)
            {
                RequestRecord record;
                record.fileName = name;
                record.uid = WideFromUtf8(name.substr(0, name.size() - 4));
                // Reads through the descriptor of the same open folder that was scanned.
                record.reason = ReadRequest(dirfd(directory), name, record.text);
                if (record.reason.empty())
                    record.reason = CheckDocument(record, drives);
                record.accepted = record.reason.empty();
                if (!record.accepted)
                    record.clips.clear();
                std::function<void(const RequestRecord*, const ScriptStep*)> listener;
                std::optional<PendingScript> pendingScript;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    if (record.accepted)
                    {
                        // The movie is in the store before any notification names it.
                        record.movieId = m_nextMovieId++;
                        cvMovie movie;
                        movie.movieId = record.movieId;
                        // The volume comes from the first server's first volume, or 1 when there
                        // is none.
                        movie.volumeId = !m_servers.empty() && !m_servers[0].volumes.empty()
                                             ? m_servers[0].volumes[0].volumeId
                                             : 1;
                        movie.name = record.uid;
                        movie.kind = 1;
                        cvClip clip;
                        clip.clipId = 1;
                        clip.weight = 1;
                        clip.text1 = record.uid;
                        movie.clips.push_back(clip);
                        m_movies.push_back(movie);
                        auto chosen = m_scriptFor.find(record.uid);
                        // The script is fixed here at acceptance, from the per-UID choice when one
                        // is set.
                        PendingScript pending{record, m_options.script, m_options.failureCode};
                        if (chosen != m_scriptFor.end())
                        {
                            pending.script = chosen->second.first;
                            pending.failureCode = chosen->second.second;
                        }
                        pendingScript = std::move(pending);
                    }
                    if (m_requests.size() >= kMaxRecords)
                        m_requests.erase(m_requests.begin());
                    m_requests.push_back(record);
                    listener = m_listener;
                }
                m_changed.notify_all();
                // The record is told before any step of its script.
                if (listener)
                    listener(&record, nullptr);
                if (pendingScript)
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_pending.push_back(std::move(*pendingScript));
                }
                // Wakes ScriptLoop for the newly queued script.
                m_changed.notify_all();
            }
            closedir(directory);
        }
        std::unique_lock<std::mutex> lock(m_lock);
        // Sleeps pollMs between scans; Stop ends the loop during the wait.
        if (m_changed.wait_for(lock, std::chrono::milliseconds(pollMs), [this] { return m_stopping; }))
            return;
    }
}

void PartnerTestServer::ScriptLoop()
{
    for (;;)
    {
        // Scripts run one at a time in acceptance order, so a held or slow step delays every later
        // script.
        PendingScript next;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Ended by Stop; nothing of a peer is waited for here.
            m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            // Scripts still queued when Stop comes are dropped.
            if (m_stopping)
                return;
            next = std::move(m_pending.front());
            m_pending.erase(m_pending.begin());
        }
        RunScript(next.record, next.script, next.failureCode);
    }
}

bool PartnerTestServer::StepAllowed()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Without a hold every step runs until Stop.
    if (!m_holdSteps)
        return !m_stopping;
    // A held step waits up to kStepHoldMs for a permit, for the hold to be lifted, or for Stop. A
    // timeout ends the script.
    bool released = m_changed.wait_for(lock, std::chrono::milliseconds(kStepHoldMs), [this] {
        return m_stopping || !m_holdSteps || m_releasedSteps > 0;
    });
    if (m_stopping || !released)
        return false;
    // If the hold was lifted while waiting, no permit is used up.
    if (m_holdSteps)
        --m_releasedSteps;
    return true;
}

void PartnerTestServer::Record(ScriptStep step)
{
    std::function<void(const RequestRecord*, const ScriptStep*)> listener;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Past kMaxRecords the oldest step is dropped.
        if (m_steps.size() >= kMaxRecords)
            m_steps.erase(m_steps.begin());
        m_steps.push_back(step);
        listener = m_listener;
    }
    m_changed.notify_all();
    if (listener)
        listener(nullptr, &step);
}

void PartnerTestServer::RunScript(const RequestRecord& record, Script script, int32_t failureCode)
{
    const int32_t movieId = record.movieId;
    // Each step: false ends the script (stopped, or held too long).
    auto notify = [&](uint16_t methodId, cvObserverCB fields, const std::string& what) {
        if (!StepAllowed())
            return false;
        fields.m_movieId = movieId;
        Record({record.uid, movieId, what, SendNotification(methodId, fields)});
        return true;
    };
    auto created = [&] { return notify(212, cvObserverCB(), "212"); };
    auto clipUpdate = [&](int32_t percent) {
        cvObserverCB fields;
        fields.m_clipId = 1;
        fields.m_firstPercent = percent;
        fields.m_clipPercent = percent;
        return notify(206, fields, "206 " + std::to_string(percent));
    };
    auto failed = [&](uint16_t methodId) {
        cvObserverCB fields;
        fields.m_resultCode = failureCode;
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<uint32_t>(failureCode));
        return notify(methodId, fields, std::to_string(methodId) + " " + code);
    };
    auto clip = [&] {
        if (!StepAllowed())
            return false;
        std::string folder, bytes;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            folder = m_options.restoreFolder;
            bytes = m_options.clipBytes;
        }
        // The clip is written as "<UID>.mxf" in the restore folder, and the step records whether
        // the write succeeded.
        Record({record.uid, movieId, "clip", WriteClip(folder, Utf8FromWide(record.uid) + ".mxf", bytes)});
        return true;
    };
    switch (script)
    {
    // Steps are chained with &&, so the first refused step skips the rest. Complete plays 212, 206
    // at 30 and 60, the clip, then 228.
    case Script::Complete:
        (void)(created() && clipUpdate(30) && clipUpdate(60) && clip() && notify(228, cvObserverCB(), "228"));
        break;
    case Script::Fail218:
        (void)(created() && clipUpdate(30) && failed(218));
        break;
    case Script::Fail222:
        (void)(created() && clipUpdate(30) && failed(222));
        break;
    case Script::Aborted:
        (void)(created() && clipUpdate(30) && notify(225, cvObserverCB(), "225"));
        break;
    case Script::ClipToHundred:
        (void)(created() && clipUpdate(30) && clipUpdate(60) && clip() && clipUpdate(100));
        break;
    case Script::FailFirst:
        (void)failed(218);
        break;
    // No step is sent, though the record and its movie still exist for Notify to use.
    case Script::Silent:
        break;
    }
}

}  // namespace partnertest
