// The seam where an archive file system plugs into the platform layer.
//
// A mapped drive (platform/DriveMap.h) is an archive volume when the registered driver says so;
// its control codes (DeviceIoControl), the offline bit of its files in listings and attribute
// queries, and its free space then come from the driver. Without a driver, or for a directory the
// driver does not claim, every volume behaves as one of another file system: control codes answer
// ERROR_INVALID_FUNCTION, attributes and free space are the disk's own.
//
// The driver is a library of its own that registers itself when it is loaded; a program picks one
// by linking it (docs/archive-fs.md). The platform layer never names a driver.
#pragma once
#include <cstdint>
#include <string>
#include "platform/WinTypes.h"

// The archive file information of a file on a volume (control code 0x92014): a record of 1072
// bytes (the 32-bit flag word at 8, the 64-bit interval between check-value parameter points at
// 16). Not the 1336-byte archive information of the archive service (0x93000).
constexpr DWORD ARCHIVE_FILE_INFO_SIZE = 1072;

// What a volume answers. Paths are UTF-8: volumeRoot is the volume's directory, innerPath the
// path inside it with '\' separators and a leading '\' ("\" for the volume root itself). Every
// entry is called from any thread, without a lock of the platform held.
struct ArchiveVolumeDriver
{
    // Non-zero when the directory is a volume of this file system.
    int (*IsArchiveVolume)(const char* volumeRoot);
    // Attribute bits the file system adds to an entry (FILE_ATTRIBUTE_OFFLINE for a file held
    // off the disk); 0 when it adds none. Looks only; never changes what the volume keeps.
    uint32_t (*FileAttributes)(const char* volumeRoot, const char* innerPath);
    // Non-zero with *freeBytes set when the volume declares its free space, else 0 (the disk's
    // count holds).
    int (*FreeSpace)(const char* volumeRoot, uint64_t* freeBytes);
    // A control code sent to the volume root or a file on it: 0 or a Windows error code;
    // *returned receives the bytes written to out.
    uint32_t (*DeviceControl)(const char* volumeRoot, const char* innerPath, uint32_t code, const void* in,
                              uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned);
};

// Makes the driver the one every archive question goes to and answers the one it replaces
// (null: none). The driver's table and code must stay loaded while it is registered; null
// unregisters.
TAVPLATFORM_API const ArchiveVolumeDriver* RegisterArchiveVolumeDriver(const ArchiveVolumeDriver* driver);

// The registered driver, or null.
TAVPLATFORM_API const ArchiveVolumeDriver* GetArchiveVolumeDriver();

// The registered driver when it claims the directory as one of its volumes, else null.
TAVPLATFORM_API const ArchiveVolumeDriver* ArchiveVolumeDriverFor(const std::string& volumeRoot);
