/*
 * Turns SIGTERM and SIGINT into a stop control: BlockStopSignals masks them in the calling thread,
 * WaitForStopControl takes one with sigwait, and SendStopControlToSelf raises SIGTERM for the own
 * process.
 */
#include "platform/ServiceControl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include "platform/WinError.h"

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockStopSignals()
{
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

DWORD WaitForStopControl()
{
    sigset_t set = StopSignals();
    for (;;)
    {
        int signal = 0;
        int result = sigwait(&set, &signal);
        if (result == 0)
            return ERROR_SUCCESS;
        // An interrupted wait starts again; any other failure ends it with the mapped Windows
        // error.
        if (result != EINTR)
            return WinErrorFromErrno(result);
    }
}

DWORD SendStopControlToSelf()
{
    if (kill(getpid(), SIGTERM) != 0)
        return WinErrorFromErrno(errno);
    return ERROR_SUCCESS;
}
