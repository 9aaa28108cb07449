// The commit journal: entry files in the home, their records, and the families' recoverers.
#include "core/CommitJournal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include "platform/Format.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

static const char THIS_MODULE[] = "CommitJournal";

const wchar_t JOURNAL_PREPARED[] = L"P";
const wchar_t JOURNAL_COMMITTED[] = L"C";
const wchar_t JOURNAL_UNDOING[] = L"R";
const wchar_t JOURNAL_SERVER[] = L"S";

namespace {

constexpr wchar_t ENTRY_EXTENSION[] = L".jnl";
// An entry is read whole at the start; one larger than this is no entry of ours.
constexpr ULONGLONG MAX_ENTRY_BYTES = 256ull * 1024 * 1024;

struct JournalState
{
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

std::wstring OpenFolder()
{
    JournalState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.folder;
}

// A name unique across processes and restarts that sorts by when it was made.
std::wstring NewEntryName()
{
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return FormatW(L"%016llx-%08lx-%08lx", (unsigned long long)micros, (unsigned long)GetCurrentProcessId(),
                   (unsigned long)counter.fetch_add(1)) +
           ENTRY_EXTENSION;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

std::string CCommitJournal::Line(const JOURNAL_RECORD& fields)
{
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

JOURNAL_RECORD CCommitJournal::Fields(const std::string& line)
{
    JOURNAL_RECORD fields;
    std::string field;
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

// ---- the folder --------------------------------------------------------------------------------

CStatus CCommitJournal::Open(const std::wstring& folder)
{
    std::wstring path = folder;
    while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\'))
        path.pop_back();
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
    records.clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    ULONGLONG size = 0;
    CStatus status;
    if (!GetFileSizeEx(file, &size))
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    else if (size > MAX_ENTRY_BYTES)
        status = CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_DATA, path.c_str());
    std::string text;
    if (status.IsOK())
    {
        text.resize(static_cast<size_t>(size));
        DWORD read = 0;
        if (size && (!ReadFile(file, text.data(), static_cast<DWORD>(size), &read) || read != size))
            status = CErrorNumber::OsError(THIS_MODULE, __LINE__, read != size ? ERROR_READ_FAULT : GetLastError(),
                                           path.c_str());
    }
    CloseHandle(file);
    if (!status.IsOK())
        return status;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        if (end > start)
            records.push_back(Fields(text.substr(start, end - start)));
        start = end + 1;
    }
    // What follows the last line break was cut short while it was written.
    return CStatus();
}

// ---- an entry ----------------------------------------------------------------------------------

CJournalEntry::~CJournalEntry()
{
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
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
    m_file = file;
    m_path = path;
    m_finished = false;
    return CStatus();
}

CStatus CJournalEntry::OpenLocked()
{
    if (m_file != INVALID_HANDLE_VALUE)
        return CStatus();
    const std::wstring folder = OpenFolder();
    if (folder.empty())
        return CStatus();
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const std::wstring path = folder + L"/" + NewEntryName();
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OWNER_ONLY);
        if (file != INVALID_HANDLE_VALUE)
        {
            m_file = file;
            m_path = path;
            return CStatus();
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str());
    }
    return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_FILE_EXISTS, folder.c_str());
}

CStatus CJournalEntry::Record(const JOURNAL_RECORD& fields, bool sync)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished)
        return CStatus();
    CStatus status = OpenLocked();
    if (!status.IsOK() || m_file == INVALID_HANDLE_VALUE)
        return status;
    const std::string line = CCommitJournal::Line(fields);
    DWORD written = 0;
    // One write: a record is either whole in the file or cut at its end, never mixed with another.
    if (!WriteFile(m_file, line.data(), static_cast<DWORD>(line.size()), &written))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    if (sync && !FlushFileBuffers(m_file))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    return CStatus();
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
        text += CCommitJournal::Line(record);
    // Written in pieces a DWORD can count; a piece is whole lines.
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = std::min(text.size(), start + (size_t(1) << 30));
        if (end < text.size())
            end = text.rfind('\n', end - 1) + 1;
        DWORD written = 0;
        if (!WriteFile(m_file, text.data() + start, static_cast<DWORD>(end - start), &written))
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
        start = end;
    }
    if (!FlushFileBuffers(m_file))
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), m_path.c_str());
    return CStatus();
}

CStatus CJournalEntry::Server(const JOURNAL_RECORD& fields, size_t& number)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = std::find(m_servers.begin(), m_servers.end(), fields);
        if (found != m_servers.end())
        {
            number = static_cast<size_t>(found - m_servers.begin()) + 1;
            return CStatus();
        }
        m_servers.push_back(fields);
        number = m_servers.size();
    }
    JOURNAL_RECORD record{JOURNAL_SERVER, std::to_wstring(number)};
    record.insert(record.end(), fields.begin(), fields.end());
    return Record(record);
}

size_t CJournalEntry::Operation(const void* operation)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto inserted = m_operations.emplace(operation, m_operations.size() + 1);
    return inserted.first->second;
}

CStatus CJournalEntry::Mark(const wchar_t* mark)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_file == INVALID_HANDLE_VALUE || m_finished)
            return CStatus();
    }
    return Record({mark}, true);
}

bool CJournalEntry::HasRecords()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != INVALID_HANDLE_VALUE && !m_finished;
}

void CJournalEntry::Finish()
{
    HELD held;
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished = true;
        held.swap(m_held);
        path = m_path;
        if (m_file != INVALID_HANDLE_VALUE)
        {
            CloseHandle(m_file);
            m_file = INVALID_HANDLE_VALUE;
            // A file that can't go is finished again at the next start: its steps find nothing to do.
            DeleteFileW(m_path.c_str());
        }
    }
    if (!path.empty())
    {
        // What an entry of this run left with the file, when this is its adoption.
        JournalState& state = State();
        std::lock_guard<std::mutex> lock(state.lock);
        for (auto it = state.kept.begin(); it != state.kept.end();)
        {
            auto next = std::next(it);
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
    if (m_finished)
        return false;
    try
    {
        if (m_held.empty())
            m_held.emplace_back();
        m_held.front().second.push_back(std::move(held));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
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
    return nullptr;
}
