// A mapped drive over a fresh temp folder, for tests of code that takes Windows paths.
#pragma once
#include <string>
#include "tests/support/TempDir.h"

class MappedDrive
{
public:
    explicit MappedDrive(char letter = 'W')
        : m_letter(letter), m_temp("tavflow-files"), m_drives("TAVRENN_DRIVES", std::string(1, letter) + "=" + m_temp.Path())
    {
    }
    // "W:\" + relative with '\' separators.
    std::wstring Path(const std::string& relative = "") const
    {
        std::wstring path = std::wstring(1, (wchar_t)m_letter) + L":\\";
        for (char c : relative)
            path += c == '/' ? L'\\' : (wchar_t)(unsigned char)c;
        return path;
    }
    std::string Write(const std::string& relative, const std::string& content = "x") const
    {
        return m_temp.WriteFile(relative, content);
    }
    void MakeFolder(const std::string& relative) const;
    const TempDir& Temp() const { return m_temp; }

private:
    char m_letter;
    TempDir m_temp;
    ScopedEnv m_drives;
};

// Open descriptors of the process.
size_t OpenDescriptorCount();
