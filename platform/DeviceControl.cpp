#include "platform/DeviceControl.h"
#include "platform/ArchiveVolume.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                     DWORD* returned)
{
    if (returned)
        *returned = 0;
    if (HandleValue(device) == 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((!in && inLength) || (!out && outLength))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The volume is the mapped drive the handle was opened on; any other file system knows no
    // archive codes.
    DriveLocation location;
    std::wstring path = HandlePath(device);
    if (path.empty() || path[0] == L'/')
        path = WideFromUtf8(HandlePosixPath(device));
    const ArchiveVolumeDriver* driver = nullptr;
    if (LocateOnDrive(path, location))
        driver = ArchiveVolumeDriverFor(location.root);
    if (!driver || !driver->DeviceControl)
    {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    uint32_t done = 0;
    uint32_t result = driver->DeviceControl(location.root.c_str(), Utf8FromWide(location.inner).c_str(), code, in,
                                            inLength, out, outLength, &done);
    if (result != 0)
    {
        SetLastError(result);
        return FALSE;
    }
    if (returned)
        *returned = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
