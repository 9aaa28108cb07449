// What the process holds now (threads, open descriptors), and a lowered open-file limit, for
// tests that check a bound.
#pragma once
#include <dirent.h>
#include <sys/resource.h>
#include <algorithm>
#include <fstream>
#include <string>

// The threads and open descriptors of this process now.
struct ProcessCounts
{
    size_t threads = 0;
    size_t descriptors = 0;

    static ProcessCounts Now()
    {
        ProcessCounts counts;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Threads:", 0) == 0)
                counts.threads = std::stoul(line.substr(8));
        if (DIR* dir = opendir("/proc/self/fd"))
        {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    counts.descriptors++;
            closedir(dir);
        }
        return counts;
    }
    void TakeMax(const ProcessCounts& other)
    {
        threads = std::max(threads, other.threads);
        descriptors = std::max(descriptors, other.descriptors);
    }
};

// Lowers the soft limit of open files for the life of the object.
class ScopedOpenFileLimit
{
public:
    explicit ScopedOpenFileLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min<rlim_t>(limit, m_old.rlim_max);
        m_set = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedOpenFileLimit()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_old);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    bool m_set = false;
};

