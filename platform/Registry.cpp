/*
 * Serves the current user's registry calls from one file per key. OpenKey turns a key path into a
 * file name with KeyFileName, loads the file with LoadKey under RegistryLock and hands back a
 * RegistryKeyHandle that holds only the file path and the access it was opened with. Every value
 * call goes through ValuesFor, which checks the handle, name and access and then reads the whole
 * file again, so nothing is cached between calls. Set and delete change that in-memory list and
 * have StoreKey write the key whole to a temporary file and rename it over the old one.
 */
#include "platform/Registry.h"
#include <cwctype>
#include <mutex>
#include <vector>
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/WinError.h"

// What an HKEY points to. root is set only on the shared HKEY_CURRENT_USER object, which value
// calls reject and RegCloseKey never deletes.
struct RegistryKeyHandle
{
    std::wstring file;  // the key's file (a POSIX path in wide characters)
    REGSAM access = 0;
    bool root = false;
};

namespace {

RegistryKeyHandle g_currentUser{L"", KEY_READ | KEY_WRITE, true};

// Every key file starts with these 8 bytes; LoadKey reads a file without them as ERROR_BADDB.
constexpr char kMagic[8] = {'T', 'F', 'R', 'E', 'G', '1', 0, 0};
// LoadKey refuses to read a file larger than this, and StoreKey refuses to write one.
constexpr ULONGLONG kMaxKeyFile = 1024 * 1024;
constexpr size_t kMaxValueNameChars = 16383;

std::mutex& RegistryLock()
{
    // Allocated once and never destroyed, so the lock stays usable while static objects are being
    // destroyed.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

struct Value
{
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Key and value names are compared only in this towlower form, one wchar_t at a time.
std::wstring Folded(const std::wstring& text)
{
    std::wstring folded = text;
    for (wchar_t& c : folded)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return folded;
}

// An empty result makes OpenKey return ERROR_FILE_NOT_FOUND.
std::wstring RegistryFolder()
{
    std::string config = UserConfigFolder();
    if (config.empty())
        return std::wstring();
    return WideFromUtf8(config) + L"/tavflow/registry";
}

// The key's file name: the folded path with empty components dropped, every byte other than
// [a-z0-9._-] percent-encoded and a leading '.' too, so no key names "." or ".." or a file
// outside the folder.
bool KeyFileName(const std::wstring& subKey, std::wstring& name)
{
    std::wstring path;
    size_t start = 0;
    std::wstring folded = Folded(subKey);
    // The loop runs while start <= size so the last component is also taken. For example,
    // L"\\Software\\\\Tav\\" becomes "software\\tav", and the encoding below turns that into
    // "software%5ctav".
    while (start <= folded.size())
    {
        size_t end = folded.find(L'\\', start);
        if (end == std::wstring::npos)
            end = folded.size();
        if (end > start)
            path += (path.empty() ? L"" : L"\\") + folded.substr(start, end - start);
        start = end + 1;
    }
    // The length is counted after empty components are dropped. An embedded NUL is rejected.
    if (path.empty() || path.size() > REGISTRY_MAX_KEY_CHARS || path.find(L'\0') != std::wstring::npos)
        return false;
    static const char hex[] = "0123456789abcdef";
    name.clear();
    // Encoding works on UTF-8 bytes, so each byte of a non-ASCII character becomes its own %xx.
    // '%' itself is encoded, which keeps names distinct. For "..", the first '.' is %2e and the
    // second stays, giving "%2e.".
    for (unsigned char c : Utf8FromWide(path))
    {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '.' && !name.empty()) || c == '_' || c == '-')
            name += static_cast<wchar_t>(c);
        else
        {
            name += L'%';
            name += static_cast<wchar_t>(hex[c >> 4]);
            name += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return true;
}

void PutU32(std::vector<BYTE>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Callers keep at <= in.size(), so the subtraction cannot wrap.
bool GetU32(const std::vector<BYTE>& in, size_t& at, uint32_t& value)
{
    if (in.size() - at < 4)
        return false;
    value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    at += 4;
    return true;
}

// ERROR_SUCCESS with the values, ERROR_FILE_NOT_FOUND when the key does not exist, ERROR_BADDB.
LONG LoadKey(const std::wstring& file, std::vector<Value>& values)
{
    values.clear();
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE)
    {
        DWORD error = GetLastError();
        // A missing file and a missing folder both report ERROR_FILE_NOT_FOUND, which is the case
        // OpenKey creates on. Any other open failure is ERROR_BADDB.
        return static_cast<LONG>(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND
                                                                                                : ERROR_BADDB);
    }
    ULONGLONG size = 0;
    std::vector<BYTE> bytes;
    // The size is checked before resize, so an oversized file is never allocated.
    bool good = GetFileSizeEx(handle, &size) && size <= kMaxKeyFile;
    if (good)
    {
        bytes.resize(static_cast<size_t>(size));
        DWORD read = 0;
        good = ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &read) && read == bytes.size();
    }
    CloseHandle(handle);
    if (!good || bytes.size() < sizeof(kMagic) || !std::equal(kMagic, kMagic + sizeof(kMagic), bytes.begin()))
        return static_cast<LONG>(ERROR_BADDB);
    size_t at = sizeof(kMagic);
    // Each record is a u32 name byte count (even, at most 16383 characters), the UTF-16LE name, a
    // u32 type, a u32 data length and the data. One truncated or malformed record makes the whole
    // key ERROR_BADDB. Values keep file order, and lookups use the first match.
    while (at < bytes.size())
    {
        Value value;
        uint32_t nameBytes = 0, dataBytes = 0;
        if (!GetU32(bytes, at, nameBytes) || nameBytes % 2 != 0 || nameBytes / 2 > kMaxValueNameChars ||
            bytes.size() - at < nameBytes)
            return static_cast<LONG>(ERROR_BADDB);
        value.name = WideFromUtf16Le(bytes.data() + at, nameBytes);
        at += nameBytes;
        if (!GetU32(bytes, at, value.type) || !GetU32(bytes, at, dataBytes) || bytes.size() - at < dataBytes)
            return static_cast<LONG>(ERROR_BADDB);
        value.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + dataBytes));
        at += dataBytes;
        values.push_back(std::move(value));
    }
    return ERROR_SUCCESS;
}

// Creates the config folder, then tavflow, then registry, accepting folders that already exist. It
// returns true only when the path it built equals RegistryFolder's result.
bool MakeFolders(const std::wstring& folder)
{
    std::string config = UserConfigFolder();
    if (config.empty())
        return false;
    std::wstring path = WideFromUtf8(config);
    for (const wchar_t* part : {L"", L"/tavflow", L"/registry"})
    {
        path += part;
        if (!CreateDirectoryW(path.c_str()) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return path == folder;
}

// Writes the key whole beside its file and renames it over the old one.
LONG StoreKey(const std::wstring& file, const std::vector<Value>& values)
{
    // Writes the same record layout that LoadKey reads.
    std::vector<BYTE> bytes(kMagic, kMagic + sizeof(kMagic));
    for (const Value& value : values)
    {
        std::string name = Utf16LeFromWide(value.name);
        PutU32(bytes, static_cast<uint32_t>(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        PutU32(bytes, value.type);
        PutU32(bytes, static_cast<uint32_t>(value.data.size()));
        bytes.insert(bytes.end(), value.data.begin(), value.data.end());
    }
    // Checked on the finished bytes. An oversized key fails with ERROR_INVALID_PARAMETER and
    // leaves the old file untouched.
    if (bytes.size() > kMaxKeyFile)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // The temporary name carries the process and thread ids, so writers in different processes
    // never share a temporary file. Within one process the lock already serialises them.
    std::wstring temporary =
        file + L".new." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetCurrentThreadId());
    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_OWNER_ONLY);
    if (handle == INVALID_HANDLE_VALUE)
        return static_cast<LONG>(GetLastError());
    DWORD written = 0;
    bool good = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written) &&
                written == bytes.size() && FlushFileBuffers(handle);
    // The error is taken before CloseHandle, so the close cannot replace it.
    DWORD error = good ? ERROR_SUCCESS : GetLastError();
    CloseHandle(handle);
    if (good && !MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING))
    {
        good = false;
        error = GetLastError();
    }
    // On any failure the temporary file is removed and the old key file stays as it was. A zero
    // error is reported as ERROR_BADDB.
    if (!good)
    {
        DeleteFileW(temporary.c_str());
        return static_cast<LONG>(error ? error : ERROR_BADDB);
    }
    return ERROR_SUCCESS;
}

// Accepts only HKEY_CURRENT_USER as root. The load and the create step run under one lock hold. A
// key created here is stored as the magic with no values.
LONG OpenKey(HKEY root, const wchar_t* subKey, REGSAM access, bool create, HKEY* result, DWORD* disposition)
{
    if (!result || root != HKEY_CURRENT_USER || !subKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::wstring folder = RegistryFolder();
    std::wstring name;
    if (folder.empty() || !KeyFileName(subKey, name))
        return static_cast<LONG>(folder.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    std::wstring file = folder + L"/" + name;
    std::lock_guard<std::mutex> lock(RegistryLock());
    std::vector<Value> values;
    LONG loaded = LoadKey(file, values);
    if (loaded == static_cast<LONG>(ERROR_FILE_NOT_FOUND) && create)
    {
        if (!MakeFolders(folder))
            return static_cast<LONG>(ERROR_PATH_NOT_FOUND);
        loaded = StoreKey(file, values);
        if (disposition)
            *disposition = REG_CREATED_NEW_KEY;
    }
    else if (disposition)
        *disposition = REG_OPENED_EXISTING_KEY;
    if (loaded != ERROR_SUCCESS)
        return loaded;
    *result = new RegistryKeyHandle{file, access, false};
    return ERROR_SUCCESS;
}

// A null name means the default value, L"".
bool ValueName(const wchar_t* name, std::wstring& folded)
{
    std::wstring text = name ? name : L"";
    if (text.size() > kMaxValueNameChars)
        return false;
    folded = Folded(text);
    return true;
}

// The values of the key behind a value call, once its handle, value name, other arguments
// (argumentsGood) and the access it needs allow the call. The caller holds the registry lock.
LONG ValuesFor(HKEY key, const wchar_t* name, bool argumentsGood, REGSAM need, std::wstring& folded,
               std::vector<Value>& values)
{
    // Checks run in a fixed order: the handle, then the name and other arguments, then access, and
    // only then the file is loaded.
    if (!key || key->root)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (!ValueName(name, folded) || !argumentsGood)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // For example, KEY_READ (0x20019) & KEY_SET_VALUE (0x2) is 0, so writing through a read-only
    // handle gives ERROR_ACCESS_DENIED.
    if (!(key->access & need))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return LoadKey(key->file, values);
}

}  // namespace

// The only root, a static object with an empty file path.
const HKEY HKEY_CURRENT_USER = &g_currentUser;

LONG RegOpenKeyExW(HKEY root, const wchar_t* subKey, DWORD, REGSAM access, HKEY* result)
{
    return OpenKey(root, subKey, access, false, result, nullptr);
}

LONG RegCreateKeyExW(HKEY root, const wchar_t* subKey, REGSAM access, HKEY* result, DWORD* disposition)
{
    return OpenKey(root, subKey, access, true, result, disposition);
}

LONG RegCloseKey(HKEY key)
{
    // Closing the root succeeds and does nothing; a null key gives ERROR_INVALID_HANDLE.
    if (!key || key->root)
        return static_cast<LONG>(key ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* cbData)
{
    std::wstring folded;
    std::vector<Value> values;
    {
        std::lock_guard<std::mutex> lock(RegistryLock());
        // A data buffer without cbData is an invalid parameter.
        LONG loaded = ValuesFor(key, name, cbData || !data, KEY_QUERY_VALUE, folded, values);
        if (loaded != ERROR_SUCCESS)
            return loaded;
    }
    for (const Value& value : values)
    {
        if (Folded(value.name) != folded)
            continue;
        if (type)
            *type = value.type;
        // With no cbData, only the type is returned; with no data, only the size. For example, a
        // stored value of 10 bytes with *cbData 8 sets *cbData to 10, returns ERROR_MORE_DATA and
        // leaves data unwritten.
        DWORD size = static_cast<DWORD>(value.data.size());
        if (!cbData)
            return ERROR_SUCCESS;
        DWORD room = *cbData;
        *cbData = size;
        if (!data)
            return ERROR_SUCCESS;
        if (room < size)
            return static_cast<LONG>(ERROR_MORE_DATA);
        std::copy(value.data.begin(), value.data.end(), data);
        return ERROR_SUCCESS;
    }
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
}

LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD, DWORD type, const BYTE* data, DWORD cbData)
{
    std::wstring folded;
    std::vector<Value> values;
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Data may be null only when cbData is 0, and cbData may be at most 1 MiB.
    LONG loaded = ValuesFor(key, name, cbData <= REGISTRY_MAX_VALUE_BYTES && (data || !cbData), KEY_SET_VALUE,
                            folded, values);
    if (loaded != ERROR_SUCCESS)
        return loaded;
    Value stored{name ? name : L"", type, std::vector<BYTE>(data, data + cbData)};
    bool replaced = false;
    for (Value& value : values)
        if (Folded(value.name) == folded)
        {
            stored.name = value.name;  // the name keeps the case it was created with
            value = std::move(stored);
            replaced = true;
            break;
        }
    if (!replaced)
        values.push_back(std::move(stored));
    // The whole key is rewritten. If the total passes kMaxKeyFile, the call fails and nothing
    // changes on disk.
    return StoreKey(key->file, values);
}

LONG RegDeleteValueW(HKEY key, const wchar_t* name)
{
    std::wstring folded;
    std::vector<Value> values;
    std::lock_guard<std::mutex> lock(RegistryLock());
    LONG loaded = ValuesFor(key, name, true, KEY_SET_VALUE, folded, values);
    if (loaded != ERROR_SUCCESS)
        return loaded;
    // Removes only the first match. A missing value returns ERROR_FILE_NOT_FOUND without rewriting
    // the file.
    for (auto it = values.begin(); it != values.end(); ++it)
        if (Folded(it->name) == folded)
        {
            values.erase(it);
            return StoreKey(key->file, values);
        }
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
}
