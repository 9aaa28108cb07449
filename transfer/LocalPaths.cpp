#include "transfer/LocalPaths.h"
#include <atomic>
#include <cwctype>
#include "platform/Format.h"
#include "platform/Strings.h"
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

std::wstring AsideName(const std::wstring& finalPath, const std::wstring& beside)
{
    const size_t nameStart = finalPath.find_last_of(L"\\/") + 1;  // 0 when there is no folder
    const std::wstring& folderOf = beside.empty() ? finalPath : beside;
    const size_t folderEnd = folderOf.find_last_of(L"\\/") + 1;
    return RestoreTemporaryName(folderOf.substr(0, folderEnd) + finalPath.substr(nameStart) + L".old");
}

std::vector<std::wstring> PathPieces(const std::wstring& path)
{
    return SplitPieces(path, L"\\/");
}

std::vector<std::wstring> SplitPieces(const std::wstring& path, const wchar_t* separators)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (start < path.size())
    {
        size_t end = path.find_first_of(separators, start);
        if (end == std::wstring::npos)
            end = path.size();
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool MayNameSameFile(const std::wstring& a, const std::wstring& b)
{
    const std::vector<std::wstring> x = PathPieces(a), y = PathPieces(b);
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (CompareNoCase(x[i], y[i]) != 0)
            return false;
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
