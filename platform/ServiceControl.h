// The service manager's stop control: SIGTERM or SIGINT. Every thread blocks them and the main
// thread takes them with a wait, so a stop never interrupts a thread in the middle of its work.
#pragma once
#include "platform/WinTypes.h"

// Blocks the stop signals in the calling thread; threads made afterwards inherit the mask.
TAVPLATFORM_API void BlockStopSignals();
// Waits until a stop signal arrives; 0, or a Windows error code when the wait fails.
TAVPLATFORM_API DWORD WaitForStopControl();
// Asks the own process to stop, as the service manager would; 0 or a Windows error code.
TAVPLATFORM_API DWORD SendStopControlToSelf();
