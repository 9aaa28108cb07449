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

    tavarchived::CArchiveDaemon daemon(options, SimArchiveServiceControl);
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
