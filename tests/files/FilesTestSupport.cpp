/*
 * Creates folders under the mapped drive's temp folder and counts the process's open descriptors
 * by listing /proc/self/fd.
 */
#include "tests/files/FilesTestSupport.h"

#include <filesystem>

void MappedDrive::MakeFolder(const std::string& relative) const
{
    std::filesystem::create_directories(m_temp.Sub(relative));
}

size_t OpenDescriptorCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}
