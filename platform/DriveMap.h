// The TAVRENN_DRIVES syntax, read in one place by the platform layer and by the archive simulation
// (which does not link the platform layer, so this header needs nothing but the standard library).
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// One drive letter of TAVRENN_DRIVES. The letter is upper-case, the directory has no trailing '/'
// (the file-system root stays "/").
struct DriveMapping
{
    wchar_t letter;
    std::string directory;
};

// The text without the blanks and tabs at its ends.
inline std::string_view TrimListBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Splits a list setting ("a;b;c") into its entries, trimmed of blanks and tabs; empty entries are
// passed over.
template <class Entry>
void ForEachListEntry(std::string_view setting, Entry entry)
{
    size_t start = 0;
    while (start <= setting.size())
    {
        size_t end = setting.find(';', start);
        if (end == std::string_view::npos)
            end = setting.size();
        std::string_view item = TrimListBlanks(setting.substr(start, end - start));
        start = end + 1;
        if (!item.empty())
            entry(item);
    }
}

// One entry "X=/dir" (or "X:=/dir"), blanks around the parts allowed: false unless it names a
// letter and an absolute directory.
inline bool ParseDriveEntry(std::string_view entry, DriveMapping& mapping)
{
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view letterPart = TrimListBlanks(entry.substr(0, eq));
    std::string_view dir = TrimListBlanks(entry.substr(eq + 1));
    if (letterPart.size() == 2 && letterPart[1] == ':')
        letterPart.remove_suffix(1);
    char c = letterPart.size() == 1 ? letterPart[0] : 0;
    bool isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!isLetter || dir.empty() || dir[0] != '/')
        return false;
    mapping.letter = (wchar_t)(c >= 'a' ? c - 'a' + 'A' : c);
    mapping.directory.assign(dir);
    while (mapping.directory.size() > 1 && mapping.directory.back() == '/')
        mapping.directory.pop_back();
    return true;
}

// Parses a TAVRENN_DRIVES value: entries "X=/dir" separated by ';'. Entries without a letter,
// '=' or an absolute directory are skipped; a letter given twice keeps its first directory.
// The result is in letter order.
inline std::vector<DriveMapping> ParseDriveMap(std::string_view setting)
{
    std::vector<DriveMapping> result;
    ForEachListEntry(setting, [&](std::string_view entry) {
        DriveMapping mapping;
        if (!ParseDriveEntry(entry, mapping))
            return;
        bool seen = std::any_of(result.begin(), result.end(),
                                [&](const DriveMapping& m) { return m.letter == mapping.letter; });
        if (!seen)
            result.push_back(std::move(mapping));
    });
    std::sort(result.begin(), result.end(),
              [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
    return result;
}
