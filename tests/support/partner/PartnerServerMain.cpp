// The partner test server as a program, for tests that run whole processes against it:
//   PartnerTestServer [--names a,b,...] [--version N] [--movies N] [--volume ID]
// --movies fills the store with N movies (ids 1..N) on the volume (default 1). Prints
// "ADDRESS 127.0.0.x" once the services listen, and stops on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "tests/support/partner/PartnerTestServer.h"

int main(int argc, char** argv)
{
    // The stop signals are taken by sigwait below, on this thread alone.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    partnertest::PartnerTestServer server;
    int movies = 0;
    int volume = 1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--names")
        {
            std::vector<std::wstring> names;
            size_t start = 0;
            while (start <= value.size())
            {
                size_t comma = value.find(',', start);
                std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                names.emplace_back(name.begin(), name.end());
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            server.SetServerNames(names);
        }
        else if (option == "--version")
            server.SetObserverVersion(std::atoi(value.c_str()));
        else if (option == "--movies")
            movies = std::atoi(value.c_str());
        else if (option == "--volume")
            volume = std::atoi(value.c_str());
        else
        {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    partnertest::StoredServer stored;
    stored.serverId = 1;
    stored.name = L"server";
    cvVolume storedVolume;
    storedVolume.volumeId = volume;
    storedVolume.name = L"volume";
    stored.volumes.push_back(storedVolume);
    server.AddServer(stored);
    for (int id = 1; id <= movies && id <= 100000; ++id)
    {
        cvMovie movie;
        movie.movieId = id;
        movie.volumeId = volume;
        movie.name = L"movie " + std::to_wstring(id);
        movie.kind = 1;
        server.AddMovie(movie);
    }
    if (!server.Start())
    {
        std::fprintf(stderr, "no free address for the partner services\n");
        return 1;
    }
    std::printf("ADDRESS %s\n", server.Address().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    server.Stop();
    return 0;
}
