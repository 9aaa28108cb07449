// The commit journal: entry files in the home, their records, and the families' recoverers.
#include "core/CommitJournal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <ctime>
#include "platform/Format.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

// The journal folder, the registered recoverers and what left entries still hold live in one
// JournalState; the marks below are the first field of a record, and each family's recoverer, such
// as the archive side's, matches entries by the family named in the server record's third field.
static const char THIS_MODULE[] = "CommitJournal";

const wchar_t JOURNAL_PREPARED[] = L"P";
const wchar_t JOURNAL_COMMITTED[] = L"C";
const wchar_t JOURNAL_UNDOING[] = L"R";
// A server record is "S", the server's number within its entry and then the caller's fields;
// Server writes it only the first time those fields are seen.
const wchar_t JOURNAL_SERVER[] = L"S";
// Followed by an operation's number; RecordDone appends one for each operation the entry already
// numbered.
const wchar_t JOURNAL_DONE[] = L"X";
// Appended by Finish only when the entry file could not be deleted; ReadEntry does not call an
// entry unreadable for lacking a server record once this mark is in it.
const wchar_t JOURNAL_FINISHED[] = L"E";

namespace {

// Entries lists only files ending in this, and never looks into the Unreadable subfolder that
// SetAside moves files into.
constexpr wchar_t ENTRY_EXTENSION[] = L".jnl";
constexpr wchar_t UNREADABLE_FOLDER[] = L"Unreadable";
// Given to ReadWhole and WriteLocked's callers when an entry is, or would grow, past the bound.
constexpr DWORD ERROR_FILE_TOO_LARGE_CODE = 223;  // ERROR_FILE_TOO_LARGE
// The check after a record's fields: a tab, '#' and eight hexadecimal digits.
constexpr size_t CHECK_CHARS = 10;

// The writer and the reader share this one bound, so no entry can be written that the start would
// refuse to read.
std::atomic<ULONGLONG> g_entryBound{JOURNAL_MAX_ENTRY_BYTES};

struct JournalState
{
    // Never held while another lock is taken, so any entry may take it while holding its own lock.
    std::mutex lock;  // a leaf: the folder and the recoverers
    std::wstring folder;
    std::vector<std::pair<std::wstring, JOURNAL_RECOVERER>> recoverers;
    // What entries left for the next start held, with their files.
    CJournalEntry::HELD kept;
};

JournalState& State()
{
    // Never destroyed: entries of late-ending jobs may still write at exit.
    static JournalState* state = new JournalState;
    return *state;
}

// A copy under the lock: an empty result means the journal is closed, and callers then write
// nothing.
std::wstring OpenFolder()
{
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.folder;
}

// A name unique across processes and restarts that sorts by when it was made.
std::wstring NewEntryName()
{
    // The time is zero-padded to 16 hex digits, so sorting names as strings sorts them by time;
    // the process id and the counter keep two names made in the same microsecond apart, within and
    // across processes.
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return FormatW(L"%016llx-%08lx-%08lx", (unsigned long long)micros, (unsigned long)GetCurrentProcessId(),
                   (unsigned long)counter.fetch_add(1)) +
           ENTRY_EXTENSION;
}

// CRC-32 (the polynomial of zip and Ethernet).
uint32_t Crc32(const char* data, size_t size)
{
    // Built once on first use: for each byte value, eight shift-and-xor rounds with the reflected
    // polynomial give its table entry.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // The register starts all ones and is inverted at the end, as the standard CRC-32 requires;
    // each byte indexes the table with the low eight bits of register xor byte.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string CheckOf(const std::string& body)
{
    // Two characters for the tab and '#', eight lowercase hex digits and the terminating NUL:
    // eleven bytes.
    char check[CHECK_CHARS + 1];
    snprintf(check, sizeof check, "\t#%08x", static_cast<unsigned>(Crc32(body.data(), body.size())));
    return check;
}

// A framed record's text between its line breaks: its fields when its check holds.
bool Unframe(const std::string& piece, std::string& body)
{
    // Too short to hold even a check, as an empty piece between two breaks is, so it counts as
    // cut.
    if (piece.size() < CHECK_CHARS)
        return false;
    body = piece.substr(0, piece.size() - CHECK_CHARS);
    // The record holds only when the last ten characters equal the check recomputed over
    // everything before them.
    return piece.compare(piece.size() - CHECK_CHARS, CHECK_CHARS, CheckOf(body)) == 0;
}

// The records of an entry's text. An entry written framed begins with a line break; one of the
// earlier form is lines, each ended by its line break. What is cut short or spoilt is counted.
void ParseEntry(const std::string& text, JOURNAL_RECORDS& records, size_t& cut)
{
    cut = 0;
    // Framed text always starts with a break, so the first byte alone tells the two forms apart.
    if (!text.empty() && text[0] == '\n')
    {
        size_t start = 1;
        for (;;)
        {
            // The last piece runs to the end of the text, since a framed record ends with its
            // check rather than a break.
            size_t end = text.find('\n', start);
            const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string body;
            if (Unframe(piece, body))
                records.push_back(CCommitJournal::Fields(body));
            else
                ++cut;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return;
    }
    // In the earlier form an empty line is skipped, not counted.
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        if (end > start)
            records.push_back(CCommitJournal::Fields(text.substr(start, end - start)));
        start = end + 1;
    }
    // What follows the last line break was cut short while it was written.
    if (start < text.size())
        ++cut;
}

CStatus ReadWhole(const std::wstring& path, std::string& text)
{
    text.clear();
    // Shared for delete and write, so a writer appending to the entry or a rename of it does not
    // fail this read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    ULONGLONG size = 0;
    CStatus status;
    // The size is checked before allocating, so a file past the bound never gets read into memory.
    if (!GetFileSizeEx(file, &size))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    else if (size > CCommitJournal::EntryBound())
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_TOO_LARGE_CODE, path.c_str());
    if (status.IsOK())
    {
        text.resize(static_cast<size_t>(size));
        DWORD read = 0;
        // A short read is reported as a read fault, since ReadFile succeeded and the last error
        // says nothing.
        if (size && (!ReadFile(file, text.data(), static_cast<DWORD>(size), &read) || read != size))
            status = CErrorNumber::OsError(THIS_MODULE, __LINE__, read != size ? ERROR_READ_FAULT : GetLastError(),
                                           path.c_str());
    }
    CloseHandle(file);
    return status;
}

// With no separator the entry lies in the current folder, so the Unreadable folder is made there.
std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

std::string CCommitJournal::Line(const JOURNAL_RECORD& fields)
{
    // Fields are joined by tabs after UTF-8 encoding; tab, line break, carriage return and '%'
    // become "%" and two uppercase hex digits, so a field can never split a record or a line, e.g.
    // "a\tb" becomes "a%09b".
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i)
            line += '\t';
        for (char c : Utf8FromWide(fields[i]))
        {
            switch (c)
            {
            case '\t': line += "%09"; break;
            case '\n': line += "%0A"; break;
            case '\r': line += "%0D"; break;
            case '%': line += "%25"; break;
            default: line += c; break;
            }
        }
    }
    return line + '\n';
}

std::string CCommitJournal::Framed(const JOURNAL_RECORD& fields)
{
    // The trailing break from Line is dropped, and the check is computed over exactly the text
    // that Unframe gives back as the body.
    std::string line = Line(fields);
    line.pop_back();
    // The break goes first: a record cut short is followed by the next one's break, never by
    // its fields.
    return '\n' + line + CheckOf(line);
}

JOURNAL_RECORD CCommitJournal::Fields(const std::string& line)
{
    JOURNAL_RECORD fields;
    std::string field;
    // Only uppercase digits are decoded, matching what Line writes; a '%' not followed by two such
    // digits is kept literally.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        // A tab always ends a field, so "A\t\tB" gives three fields, the middle one empty, and the
        // final field is pushed after the loop even when empty.
        if (c == '\t')
        {
            fields.push_back(WideFromUtf8(field));
            field.clear();
        }
        else if (c == '%' && i + 2 < line.size() && hex(line[i + 1]) >= 0 && hex(line[i + 2]) >= 0)
        {
            field += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
            i += 2;
        }
        else
        {
            field += c;
        }
    }
    fields.push_back(WideFromUtf8(field));
    return fields;
}

ULONGLONG CCommitJournal::SetEntryBound(ULONGLONG bytes)
{
    // Zero restores the default; the previous bound is returned so a caller can put it back.
    return g_entryBound.exchange(bytes ? bytes : JOURNAL_MAX_ENTRY_BYTES);
}

ULONGLONG CCommitJournal::EntryBound()
{
    return g_entryBound.load();
}

// ---- the folder --------------------------------------------------------------------------------

CStatus CCommitJournal::Open(const std::wstring& folder)
{
    // Trailing separators are trimmed but one character is always kept, so entry paths are built
    // with a single "/" after the folder.
    std::wstring path = folder;
    while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\'))
        path.pop_back();
    // A folder that already exists is accepted; the folder is published only after it exists.
    if (!CreateDirectoryW(path.c_str()) && GetLastError() != ERROR_ALREADY_EXISTS)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.folder = path;
    return CStatus();
}

void CCommitJournal::Close()
{
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    // Later records find the folder empty: OpenLocked then returns success with no file, so
    // nothing is written.
    state.folder.clear();
}

bool CCommitJournal::IsOpen()
{
    return !OpenFolder().empty();
}

std::vector<std::wstring> CCommitJournal::Entries()
{
    std::vector<std::wstring> entries;
    const std::wstring folder = OpenFolder();
    if (folder.empty())
        return entries;
    WIN32_FIND_DATAW data{};
    // Only files directly in the folder are listed; directories, such as the Unreadable folder,
    // are skipped.
    HANDLE find = FindFirstFileW((folder + L"/*" + ENTRY_EXTENSION).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    do
    {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            entries.push_back(folder + L"/" + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // The names begin with the time they were made.
    std::sort(entries.begin(), entries.end());
    return entries;
}

CStatus CCommitJournal::Read(const std::wstring& path, JOURNAL_RECORDS& records)
{
    std::wstring unreadable;
    return ReadEntry(path, records, unreadable);
}

CStatus CCommitJournal::ReadEntry(const std::wstring& path, JOURNAL_RECORDS& records, std::wstring& unreadable)
{
    // Both outputs are cleared first, so a read that fails leaves no records behind.
    records.clear();
    unreadable.clear();
    std::string text;
    CStatus status = ReadWhole(path, text);
    if (!status.IsOK())
        return status;
    size_t cut = 0;
    ParseEntry(text, records, cut);
    bool server = false, finished = false;
    for (const JOURNAL_RECORD& record : records)
    {
        server = server || (!record.empty() && record[0] == JOURNAL_SERVER);
        finished = finished || (!record.empty() && record[0] == JOURNAL_FINISHED);
    }
    // What the cut record said is unknown: the step it announced may have been the one that
    // needs undoing (an upload begun).
    if (cut)
        unreadable = FormatW(L"%zu of its records %s cut short or spoilt", cut, cut == 1 ? L"is" : L"are");
    else if (!records.empty() && !server && !finished)
        unreadable = L"it holds records but no server record";
    return CStatus();
}

std::wstring CCommitJournal::SetAside(const std::wstring& path)
{
    const std::wstring folder = FolderOf(path) + L"/" + UNREADABLE_FOLDER;
    if (!CreateDirectoryW(folder.c_str()) && GetLastError() != ERROR_ALREADY_EXISTS)
        return path;
    const size_t slash = path.find_last_of(L"/\\");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // Up to 100 names are tried, "name", "1-name", "2-name" and so on; on any failure other than
    // an existing target the original path is returned, telling the caller the file was not moved.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::wstring target = folder + L"/" + (attempt ? std::to_wstring(attempt) + L"-" : L"") + name;
        // Never over a file set aside before.
        if (MoveFileW(path.c_str(), target.c_str()))
            return target;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return path;
}

CStatus CCommitJournal::RecordEntries(const JOURNAL_RECORDS& header, const JOURNAL_RECORDS& records)
{
    std::string head;
    for (const JOURNAL_RECORD& record : header)
        head += Framed(record);
    // Well within the bound: the start reads each whole.
    const ULONGLONG limit = std::max<ULONGLONG>(EntryBound() / 4, head.size() + 1);
    size_t next = 0;
    while (next < records.size())
    {
        std::string text = head;
        const size_t first = next;
        for (; next < records.size(); ++next)
        {
            const std::string framed = Framed(records[next]);
            // The first record of each entry is always taken even if it alone passes the limit, so
            // the loop always advances.
            if (next > first && text.size() + framed.size() > limit)
                break;
            text += framed;
        }
        CJournalEntry entry;
        // The entry is local: at the end of each pass its destructor closes the file without
        // deleting it, and since nothing is held it stays for the next start.
        std::lock_guard<std::mutex> lock(entry.m_lock);
        CStatus status = entry.OpenLocked();
        // A closed journal leaves no file and the records are skipped with success.
        if (status.IsOK() && entry.m_file != INVALID_HANDLE_VALUE)
            status = entry.WriteLocked(text);
        if (status.IsOK() && entry.m_file != INVALID_HANDLE_VALUE && !FlushFileBuffers(entry.m_file))
            status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), entry.m_path.c_str());
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

// ---- an entry ----------------------------------------------------------------------------------

CJournalEntry::~CJournalEntry()
{
    // An entry neither finished nor holding anything stays on disk and releases nothing here.
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
    if (m_finished || m_held.empty())
        return;
    // Left for the next start: what it holds stays held (moved without an allocation).
    m_held.front().first.swap(m_path);
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.kept.splice(state.kept.end(), m_held);
}

CStatus CJournalEntry::Adopt(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    ULONGLONG size = 0;
    // An empty file reads nothing and keeps the break, so it is treated as framed and appended to
    // directly.
    char first = '\n';
    DWORD read = 0;
    const bool ok = GetFileSizeEx(file, &size) && (size == 0 || ReadFile(file, &first, 1, &read));
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, code, path.c_str());
    if (first != '\n')
    {
        // An entry of the earlier form is framed again first: appended records would not tell
        // from its lines.
        std::string text;
        CStatus status = ReadWhole(path, text);
        if (!status.IsOK())
            return status;
        JOURNAL_RECORDS records;
        size_t cut = 0;
        // Any cut tail of the earlier form is dropped here: the rewritten file holds only the
        // lines that parsed.
        ParseEntry(text, records, cut);
        text.clear();
        for (const JOURNAL_RECORD& record : records)
            text += CCommitJournal::Framed(record);
        const std::wstring framed = path + L".framed";
        // Written beside the entry and flushed before the rename, so a crash leaves either the old
        // file or the whole framed one; the rename replaces the entry atomically.
        file = CreateFileW(framed.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OWNER_ONLY);
        if (file == INVALID_HANDLE_VALUE)
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), framed.c_str());
        DWORD written = 0;
        const bool whole =
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written) && FlushFileBuffers(file);
        const DWORD failure = GetLastError();
        CloseHandle(file);
        if (!whole || !MoveFileExW(framed.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        {
            status = CErrorNumber::OsError(THIS_MODULE, __LINE__, whole ? GetLastError() : failure, path.c_str());
            DeleteFileW(framed.c_str());
            return status;
        }
        // The byte count that appends are checked against must match the rewritten file, not the
        // original.
        size = text.size();
    }
    file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    // Adopting again drops the handle of any earlier file; finished is cleared so records can be
    // written again.
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
    m_file = file;
    m_path = path;
    m_bytes = size;
    m_finished = false;
    return CStatus();
}

CStatus CJournalEntry::OpenLocked()
{
    // Once an entry has its file every later record appends to it; an entry gets a file only on
    // its first record.
    if (m_file != INVALID_HANDLE_VALUE)
        return CStatus();
    const std::wstring folder = OpenFolder();
    if (folder.empty())
        return CStatus();
    // Eight fresh names are tried, each with CREATE_NEW so an existing file is never reused; any
    // error other than an existing name fails at once.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const std::wstring path = folder + L"/" + NewEntryName();
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OWNER_ONLY);
        if (file != INVALID_HANDLE_VALUE)
        {
            m_file = file;
            m_path = path;
            m_bytes = 0;
            return CStatus();
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    }
    return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_EXISTS, folder.c_str());
}

CStatus CJournalEntry::WriteLocked(const std::string& text)
{
    // What the writer writes the start reads: an entry never grows past the reader's bound.
    if (m_bytes + text.size() > CCommitJournal::EntryBound())
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_TOO_LARGE_CODE, m_path.c_str());
    DWORD written = 0;
    const BOOL ok = WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written);
    // A write cut short (a full disk) leaves part of a record, which its check tells.
    m_bytes += written;
    if (!ok)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    if (written != text.size())
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_DISK_FULL, m_path.c_str());
    return CStatus();
}

CStatus CJournalEntry::Record(const JOURNAL_RECORD& fields, bool sync)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A finished entry takes no further records and reports success.
    if (m_finished)
        return CStatus();
    CStatus status = OpenLocked();
    // With the journal closed there is no file, and the record is skipped with success.
    if (!status.IsOK() || m_file == INVALID_HANDLE_VALUE)
        return status;
    status = WriteLocked(CCommitJournal::Framed(fields));
    // Only records asked to be synced wait for the disk; RecordAll always flushes.
    if (status.IsOK() && sync && !FlushFileBuffers(m_file))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    return status;
}

CStatus CJournalEntry::RecordAll(const JOURNAL_RECORDS& records)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished)
        return CStatus();
    CStatus status = OpenLocked();
    if (!status.IsOK() || m_file == INVALID_HANDLE_VALUE)
        return status;
    std::string text;
    for (const JOURNAL_RECORD& record : records)
        text += CCommitJournal::Framed(record);
    status = WriteLocked(text);
    if (status.IsOK() && !FlushFileBuffers(m_file))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    return status;
}

CStatus CJournalEntry::Server(const JOURNAL_RECORD& fields, size_t& number, bool loggedInAgain)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Sticky: once any call comes without a fresh login, the entry always needs the operator,
        // and NextStartFinishes stays false.
        m_operatorNeeded = m_operatorNeeded || !loggedInAgain;
        auto found = std::find(m_servers.begin(), m_servers.end(), fields);
        if (found != m_servers.end())
        {
            // Numbers are one-based positions: the first distinct fields get 1, a repeat of them
            // gets the same number and writes nothing.
            number = static_cast<size_t>(found - m_servers.begin()) + 1;
            return CStatus();
        }
        m_servers.push_back(fields);
        number = m_servers.size();
    }
    JOURNAL_RECORD record{JOURNAL_SERVER, std::to_wstring(number)};
    record.insert(record.end(), fields.begin(), fields.end());
    // Written outside the entry's lock, because Record takes that lock itself.
    return Record(record);
}

size_t CJournalEntry::Operation(const void* operation)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The next number is taken only for an unseen pointer; a repeat returns its first number, so
    // the first operation is 1, the second 2.
    auto inserted = m_operations.emplace(operation, m_operations.size() + 1);
    return inserted.first->second;
}

CStatus CJournalEntry::Mark(const wchar_t* mark)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A mark never creates an entry: with no records written yet, or after Finish, there is
        // nothing to mark.
        if (m_file == INVALID_HANDLE_VALUE || m_finished)
            return CStatus();
    }
    // Marks are always synced, so the start sees each one that was reached.
    return Record({mark}, true);
}

bool CJournalEntry::HasRecords()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != INVALID_HANDLE_VALUE && !m_finished;
}

bool CJournalEntry::NextStartFinishes()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // False when no file exists yet, when finished, or when the operator is needed.
    return m_file != INVALID_HANDLE_VALUE && !m_finished && !m_operatorNeeded;
}

CStatus CJournalEntry::RecordDone(const std::vector<const void*>& operations)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file == INVALID_HANDLE_VALUE || m_finished)
        return CStatus();
    std::string text;
    for (const void* operation : operations)
    {
        auto found = m_operations.find(operation);
        // Operations this entry never numbered are skipped; when none remain nothing is written or
        // flushed.
        if (found != m_operations.end())
            text += CCommitJournal::Framed({JOURNAL_DONE, std::to_wstring(found->second)});
    }
    if (text.empty())
        return CStatus();
    CStatus status = WriteLocked(text);
    if (status.IsOK() && !FlushFileBuffers(m_file))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    return status;
}

void CJournalEntry::Finish()
{
    HELD held;
    std::wstring path;
    bool gone = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Marked first, so any record racing with this call is dropped rather than written to a
        // file being deleted.
        m_finished = true;
        held.swap(m_held);
        m_whenLeft.clear();
        path = m_path;
        // The open handle was made with delete sharing, so the delete can succeed while it is
        // still open.
        if (m_file != INVALID_HANDLE_VALUE && !DeleteFileW(m_path.c_str()))
        {
            // Still there for the next start, which must not do the work again: it is marked
            // finished, and the start only removes it.
            const std::string mark = CCommitJournal::Framed({JOURNAL_FINISHED});
            DWORD written = 0;
            // Gone stays true when the finished mark is written and flushed: the start will then
            // only remove the file.
            gone = WriteFile(m_file, mark.data(), static_cast<DWORD>(mark.size()), &written) &&
                   written == mark.size() && FlushFileBuffers(m_file);
        }
        if (m_file != INVALID_HANDLE_VALUE)
        {
            CloseHandle(m_file);
            m_file = INVALID_HANDLE_VALUE;
        }
    }
    // An entry that never had a file has nothing kept under its path; what it held is released on
    // return.
    if (path.empty())
        return;
    {
        JournalState& state = State();
        std::lock_guard<std::mutex> lock(state.lock);
        if (!gone)
        {
            // The next start would do the work again: no job of this process may use what the
            // entry held before then.
            if (!held.empty())
            {
                // The group is named by the path so a later adoption and Finish of this file can
                // release it.
                held.front().first = path;
                state.kept.splice(state.kept.end(), held);
            }
            return;
        }
        // What an entry of this run left with the file, when this is its adoption.
        for (auto it = state.kept.begin(); it != state.kept.end();)
        {
            auto next = std::next(it);
            // Groups kept under this path, by this entry's destructor or an earlier failed Finish,
            // are moved out to be released with this entry's own.
            if (it->first == path)
                held.splice(held.end(), state.kept, it);
            it = next;
        }
    }
    // Let go here, with no lock held: what is held may take locks of its own.
}

bool CJournalEntry::HoldUntilFinished(std::shared_ptr<void> held)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Nothing can be held once finished; false tells the caller the object was not kept.
    if (m_finished)
        return false;
    try
    {
        // Everything held goes into one group at the front, whose name stays empty until the entry
        // is left.
        if (m_held.empty())
            m_held.emplace_back();
        m_held.front().second.push_back(std::move(held));
    }
    catch (const std::bad_alloc&)
    {
        // Allocation failure is reported as not held rather than thrown.
        return false;
    }
    return true;
}

bool CJournalEntry::HoldUntilFinished(std::shared_ptr<void> held,
                                      std::function<void(const std::wstring& entry)> whenLeft)
{
    if (!HoldUntilFinished(std::move(held)))
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    try
    {
        // A callback that cannot be stored is dropped, but the object stays held, so the result is
        // still true.
        m_whenLeft.push_back(std::move(whenLeft));
    }
    catch (const std::bad_alloc&)
    {
    }
    return true;
}

void CJournalEntry::Left()
{
    std::vector<std::function<void(const std::wstring&)>> whenLeft;
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_finished)
            return;
        // Swapped out, so each callback runs at most once however often Left is called.
        whenLeft.swap(m_whenLeft);
        path = m_path;
    }
    // Outside the entry's lock: they take locks of their own.
    for (const auto& tell : whenLeft)
        if (tell)
            tell(path);
}

std::wstring CJournalEntry::Path()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_path;
}

// ---- recoverers ------------------------------------------------------------------------------

CJournalTask::~CJournalTask() = default;

void RegisterJournalRecoverer(const std::wstring& family, JOURNAL_RECOVERER recoverer)
{
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    // The first registration for a family wins; later ones are ignored.
    for (const auto& entry : state.recoverers)
        if (entry.first == family)
            return;
    state.recoverers.emplace_back(family, recoverer);
}

JOURNAL_RECOVERER FindJournalRecoverer(const std::wstring& family)
{
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    for (const auto& entry : state.recoverers)
        if (entry.first == family)
            return entry.second;
    // Null when no recoverer was registered for the family.
    return nullptr;
}
