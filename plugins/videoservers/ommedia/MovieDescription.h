// The movie description format (docs/videoservers.md): what the media layer opens on a server's
// share, and what Quellory reads again from the archive when it restores a clip. Header only, so
// the production layer, its test fake and the plug-in read it alike.
//
//     TAVFLOW-MOVIE 1
//     media a.mov
//     media media.dir/a.v0.mxf
//
// Pure functions on bytes; no file access, no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MovieDescription
{
constexpr size_t MaxBytes = 1024 * 1024;
constexpr size_t MaxMediaFiles = 10000;
constexpr const char* Header = "TAVFLOW-MOVIE 1";

inline bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Components of a relative path; false for an empty, "." or ".." one.
inline bool SplitComponents(const std::string& text, std::vector<std::string>& parts)
{
    parts.clear();
    std::string current;
    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i == text.size() || IsSeparator(text[i]))
        {
            if (current.empty() || current == "." || current == "..")
                return false;
            parts.push_back(current);
            current.clear();
        }
        else
            current += text[i];
    }
    return !parts.empty();
}

inline std::string Join(const std::vector<std::string>& parts, size_t count, char separator)
{
    std::string joined;
    for (size_t i = 0; i < count; ++i)
    {
        if (i)
            joined += separator;
        joined += parts[i];
    }
    return joined;
}

// Well-formed UTF-8 without NUL, overlong forms or surrogates.
inline bool ValidUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t value;
        if (c < 0x80)
        {
            if (c == 0)
                return false;
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            extra = 1, value = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            extra = 2, value = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            extra = 3, value = c & 0x07;
        else
            return false;
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            unsigned char n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (n & 0x3F);
        }
        if ((extra == 1 && value < 0x80) || (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) ||
            value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Whether the first line is the header: what tells a description, broken or not, from any
// other file.
inline bool HasHeader(const std::string& content)
{
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line == Header;
}

// The media paths of a description, in order, with '\' separators; false when the bytes are no
// description (header, lines, paths, size or count).
inline bool Parse(const std::string& content, std::vector<std::string>& media)
{
    media.clear();
    if (content.size() > MaxBytes || !ValidUtf8(content))
        return false;
    size_t start = 0;
    bool first = true;
    while (start < content.size() || first)
    {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        start = end + 1;
        if (first)
        {
            if (line != Header)
                return false;
            first = false;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        static const std::string keyword = "media ";
        if (line.compare(0, keyword.size(), keyword) != 0)
            return false;
        std::vector<std::string> parts;
        if (!SplitComponents(line.substr(keyword.size()), parts))
            return false;
        if (media.size() >= MaxMediaFiles)
            return false;
        media.push_back(Join(parts, parts.size(), '\\'));
    }
    return !media.empty();
}
}  // namespace MovieDescription
