// The device-control call on an archive volume root or an archived file.
//
// A mapped drive is an archive volume when the registered archive-volume driver claims it
// (platform/ArchiveVolume.h; the programs of this project link the simulation of
// tools/archivesim as that driver), and its control codes are answered by the driver. Anything
// else answers ERROR_INVALID_FUNCTION (1), as a volume of another file system does.
#pragma once
#include "platform/Files.h"
#include "platform/WinTypes.h"

// Sends a control code to the volume or file the handle was opened on. TRUE on success with
// *returned (when given) set to the bytes written to out; FALSE with the last error set:
// ERROR_INVALID_HANDLE for a bad handle, ERROR_INVALID_FUNCTION for a path that is not on an
// archive volume, else the driver's answer (docs/archive-fs.md).
TAVPLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out,
                                     DWORD outLength, DWORD* returned);
