/*
 * Creates a uniquely named folder per object with mkdtemp and removes its whole tree when the
 * object ends. ScopedEnv saves a variable's earlier value and, when it ends, puts that value back
 * or unsets the variable.
 */
#include "tests/support/TempDir.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so pattern
    // becomes the real folder path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Errors are kept in ec, so the destructor never throws, even when the folder is already gone.
    fs::remove_all(m_path, ec);
}

std::string TempDir::Sub(const std::string& relative) const
{
    return m_path + "/" + relative;
}

std::string TempDir::WriteFile(const std::string& relative, const std::string& content) const
{
    std::string path = Sub(relative);
    // Missing folders named in relative are made first. An existing file is truncated.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string TempDir::ReadFile(const std::string& relative) const
{
    std::ifstream in(Sub(relative), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name)
{
    // m_had tells the destructor whether to restore the value or unset the variable.
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}
