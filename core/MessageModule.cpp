// The message module: the texts of the library's event ids, read from EvtTavFlow.so beside the
// library (core/messages).
#include <algorithm>
#include <climits>
#include "core/Status.h"
#include "core/StatusInternal.h"
#include "platform/Format.h"
#include "platform/Module.h"

// Binds only when both exported symbols resolve. On a failure the module passed in stays as it
// was, so its table remains null and every lookup misses.
bool BindTable(HMODULE handle, MessageModule& module)
{
    auto* table = static_cast<const TavMessageEntry*>(GetModuleEntry(handle, TAV_MESSAGE_TABLE_SYMBOL));
    auto* count = static_cast<const size_t*>(GetModuleEntry(handle, TAV_MESSAGE_COUNT_SYMBOL));
    if (!table || !count)
        return false;
    module.handle = handle;
    module.table = table;
    module.count = *count;
    return true;
}

// Every caller shares one result. When the path is empty, or the load or the binding fails, the
// module keeps a null table, and FindMessage then answers null for every event id.
const MessageModule& LoadedMessageModule()
{
    // A function-local static: two threads needing it at once still load it once.
    static const MessageModule module = [] {
        MessageModule loaded;
        DWORD saved = GetLastError();
        std::wstring path = MessageModulePath();
        if (!path.empty())
        {
            if (HMODULE handle = LoadModule(path))
                BindTable(handle, loaded);
        }
        SetLastError(saved);  // a lookup must not disturb the caller's last error
        return loaded;
    }();
    return module;
}

const wchar_t* FindMessage(const MessageModule& module, DWORD eventId)
{
    if (!module.table)
        return nullptr;
    const TavMessageEntry* end = module.table + module.count;
    // This is a binary search, so the table must be sorted ascending by id. With ids 10, 20 and
    // 30, id 20 finds its entry, while id 25 lands on 30, which differs, so the answer is null.
    const TavMessageEntry* entry = std::lower_bound(
        module.table, end, eventId, [](const TavMessageEntry& e, DWORD id) { return e.id < id; });
    if (entry == end || entry->id != eventId)
        return nullptr;
    return entry->text;
}

std::wstring MessageModulePath()
{
    std::wstring path = ModulePathOf(reinterpret_cast<const void*>(&MessageModulePath));
    if (path.empty())
        return std::wstring();  // the last error is set
    // Only '/' splits the directory from the file name, and a leading "lib" is then dropped from
    // the name.
    size_t slash = path.find_last_of(L'/');
    size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring name = path.substr(start);
    if (name.compare(0, 3, L"lib") == 0)
        name.erase(0, 3);
    // A versioned file name (libTavFlow.so.1) still gives EvtTavFlow.so.
    for (size_t so = name.find(L".so"); so != std::wstring::npos; so = name.find(L".so", so + 1))
    {
        // Only a ".so" at the end or before another dot counts. In "TavFlow.so.1" it is found at 7
        // and position 10 is a dot, so the name is cut to "TavFlow.so". A name without such a
        // ".so" is kept whole.
        if (so + 3 == name.size() || name[so + 3] == L'.')
        {
            name.erase(so + 3);
            break;
        }
    }
    std::wstring result = path.substr(0, start) + L"Evt" + name;
    // A result of PATH_MAX characters or more fails with an empty path and the range error set in
    // the last error.
    if (result.size() >= PATH_MAX)
    {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::wstring();
    }
    return result;
}

bool GetMessageText(DWORD eventId, std::wstring& text)
{
    const wchar_t* found = FindMessage(LoadedMessageModule(), eventId);
    if (!found)
        return false;
    text = found;
    return true;
}

unsigned MessageInsertCount(DWORD eventId)
{
    const wchar_t* found = FindMessage(LoadedMessageModule(), eventId);
    // An id that has no text counts zero inserts.
    return found ? CountInserts(found) : 0;
}
