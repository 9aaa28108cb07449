// A fresh folder per test under $TMPDIR (or /tmp), removed with everything in it afterwards.
#pragma once
#include <string>

class TempDir
{
public:
    explicit TempDir(const char* tag = "tavflow");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path() + "/" + relative
    std::string Sub(const std::string& relative) const;
    // Writes a file (creating its folders) and returns its full path.
    std::string WriteFile(const std::string& relative, const std::string& content) const;
    std::string ReadFile(const std::string& relative) const;

private:
    std::string m_path;
};

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had;
    std::string m_old;
};
