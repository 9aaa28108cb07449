#include "transfer/LocalPaths.h"
#include <atomic>
#include <cwctype>
#include "platform/Format.h"
#include "platform/Sync.h"

bool IsDriveOrUncPath(const std::wstring& path)
{
    if (path.size() >= 2 && path[1] == L':' && iswalpha(path[0]) && path[0] < 0x80)
        return path.size() == 2 || path[2] == L'\\' || path[2] == L'/';
    if (path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\')
    {
        size_t end = path.find_first_of(L"\\/", 2);
        std::wstring server = path.substr(2, end == std::wstring::npos ? std::wstring::npos : end - 2);
        return !server.empty() && server != L"?" && server != L"." && end != std::wstring::npos;
    }
    return false;
}

std::wstring ApplyDriveLetterRule(const std::wstring& server, const std::wstring& remote)
{
    if (server.size() == 1 && server[0] < 0x80 && iswalpha(server[0]))
        return server + L":\\" + remote;
    return remote;
}

std::wstring RestoreTemporaryName(const std::wstring& finalPath)
{
    static std::atomic<unsigned> counter{0};
    return finalPath + FormatW(L".%lu-%lu-%llu.tmp", (unsigned long)GetCurrentProcessId(),
                               (unsigned long)counter.fetch_add(1), (unsigned long long)GetTickCount64());
}

bool SamePathNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        wchar_t x = a[i] == L'/' ? L'\\' : (wchar_t)towlower(a[i]);
        wchar_t y = b[i] == L'/' ? L'\\' : (wchar_t)towlower(b[i]);
        if (x != y)
            return false;
    }
    return true;
}

HANDLE CreateFileConfined(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flagsAndAttributes)
{
    if (path.size() >= 2 && path[1] == L':' && iswalpha(path[0]) && path[0] < 0x80)
    {
        std::wstring root = path.substr(0, 2) + L"\\";
        std::wstring relative = path.size() > 2 ? path.substr(3) : std::wstring();
        return CreateFileBeneathW(root.c_str(), relative.c_str(), access, share, disposition, flagsAndAttributes);
    }
    return CreateFileW(path.c_str(), access, share, disposition, flagsAndAttributes);
}
