// TavrennService: the archive service daemon over the simulated archive volumes.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include "tools/archived/ArchiveDaemon.h"
#include "tools/archivesim/ArchiveSim.h"

int main(int argc, char** argv)
{
    tavarchived::Options options;
    std::string error;
    if (!tavarchived::ParseOptions(argc - 1, argv + 1, options, error))
    {
        std::fprintf(stderr, "TavrennService: %s\n%s", error.c_str(), tavarchived::Usage().c_str());
        return 2;
    }
    // Stop signals are taken by sigwait below; every thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Calls the simulation does not delay are answered on the connection's reader.
    auto quick = [](uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                    uint32_t* result) {
        return SimArchiveServiceControlNow(code, in, inLen, out, outLen, returned, result) != 0;
    };
    tavarchived::CArchiveDaemon daemon(options, SimArchiveServiceControl, quick);
    if (!daemon.Start(error))
    {
        std::fprintf(stderr, "TavrennService: %s\n", error.c_str());
        return 1;
    }
    std::printf("TavrennService ready on %s\n", daemon.SocketPath().c_str());
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0)
    {
    }
    daemon.Stop();
    return 0;
}
