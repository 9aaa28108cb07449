// The simulation is the archive-volume driver of every program that links it: it registers
// itself when the library loads and stays registered for the life of the process.
#include "platform/ArchiveVolume.h"
#include "tools/archivesim/ArchiveSim.h"

namespace
{
const ArchiveVolumeDriver g_simDriver = {
    SimIsArchiveVolume,
    SimFileAttributes,
    SimFreeSpace,
    SimDeviceControl,
};

__attribute__((constructor)) void RegisterSimDriver()
{
    RegisterArchiveVolumeDriver(&g_simDriver);
}
}
