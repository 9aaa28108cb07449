#include "platform/ArchiveVolume.h"
#include <atomic>
#include <string>

namespace
{
// Registered when a driver library loads (before main, usually), read on every archive question.
std::atomic<const ArchiveVolumeDriver*> g_driver{nullptr};
}

const ArchiveVolumeDriver* RegisterArchiveVolumeDriver(const ArchiveVolumeDriver* driver)
{
    return g_driver.exchange(driver);
}

const ArchiveVolumeDriver* GetArchiveVolumeDriver()
{
    return g_driver.load();
}

const ArchiveVolumeDriver* ArchiveVolumeDriverFor(const std::string& volumeRoot)
{
    const ArchiveVolumeDriver* driver = g_driver.load();
    if (!driver || !driver->IsArchiveVolume || !driver->IsArchiveVolume(volumeRoot.c_str()))
        return nullptr;
    return driver;
}
