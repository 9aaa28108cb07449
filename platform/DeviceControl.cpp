#include "platform/DeviceControl.h"
#include <sys/stat.h>
#include "platform/FilesInternal.h"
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
    // A FIFO, socket or device is no archived object, whatever volume it lies on: the archive is
    // never asked about one (it would give it a record as if it were a file). An fstat is enough:
    // the attribute query would ask the volume's driver as well, on every call.
    TavHandleObject* object = filesimpl::Lookup(device, TavHandleObject::FileKind);
    struct stat st;
    if (object && fstat(object->fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The volume is the mapped drive the open file lies on; any other file system knows no
    // archive codes. The file is found where it is now, not by the name it was opened with, so
    // a call still answers for it after a rename, as a Windows handle does.
    DriveLocation location;
    std::string current = HandleCurrentPosixPath(device);
    bool located = !current.empty() && LocateOnDrive(WideFromUtf8(current), location);
    if (!located)
    {
        std::wstring path = HandlePath(device);
        if (path.empty() || path[0] == L'/')
            path = WideFromUtf8(HandlePosixPath(device));
        located = LocateOnDrive(path, location);
    }
    const ArchiveVolumeDriver* driver = located ? ArchiveVolumeDriverFor(location.root) : nullptr;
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
