// The partner test server as a program, for tests that run whole processes against it.
// Prints "ADDRESS 127.0.0.x" once the services listen, and stops on SIGTERM or SIGINT.
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include "platform/Strings.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

// Printed through fputs or as a %s argument, so the 0x%08X inside it reaches the reader as literal
// text. The command words it lists are the ones RunCommand parses.
const char kUsage[] =
    "usage: PartnerTestServer [--names a,b,...] [--version N] [--movies N] [--volume ID]\n"
    "                         [--requests DIR --restore DIR [--drives MAP] [--script NAME]\n"
    "                          [--failure-code N] [--clip-bytes TEXT] [--poll-ms N]]\n"
    "  --names        server names the sync service answers (the first is the primary)\n"
    "  --version      the observer version answered to method 100\n"
    "  --movies       fills the store with N movies (ids 1..N) on the volume (default 1)\n"
    "partner mode (on with --requests):\n"
    "  --requests     folder polled for request documents \"<name>.XML\"\n"
    "  --restore      folder the cut clip \"<UID>.mxf\" is written into\n"
    "  --drives       drive letters of the documents' File paths, \"M=/dir;E=/dir\"\n"
    "                 (default: TAVRENN_DRIVES of the environment)\n"
    "  --script       complete (default), fail218, fail222, aborted, silent, clip100, failfirst\n"
    "  --failure-code result code of the 218 and 222 notifications (default 0x80004005)\n"
    "  --clip-bytes   content of the cut clip\n"
    "  --poll-ms      pause between scans of the request folder (default 20)\n"
    "Partner mode prints one line per document and per script step:\n"
    "  REQUEST <file> ACCEPTED <movie id> | REQUEST <file> REFUSED <reason>\n"
    "  STEP <uid> <step> SENT | WRITTEN (the clip) | FAILED   (steps, in script order: 212,\n"
    "  206 <percent>, clip, 228, 218 <code>, 222 <code>, 225; codes as 0x%08X)\n"
    "Commands on standard input, one a line, each answered by DONE <line> or ERROR <line>:\n"
    "  NOTIFY <uid> <method> [value]  one notification for the movie of the UID (a late report):\n"
    "                                 212, 225, 228; 206 <percent>; 218 or 222 <result code>\n"
    "  SCRIPT <name> [failure code]   the script of documents taken from now on\n";

// Writes one whole line (the partner-mode threads write theirs too).
void PrintLine(const std::string& text)
{
    // One mutex, static to this function, is shared by every caller: the partner listener's
    // threads, the command reader and main. Holding it across both the write and the flush keeps
    // two lines from interleaving.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // The newline goes into the same buffer so that a single fwrite carries the whole line.
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once so that a test reading the pipe sees the line now, not when the stdio buffer
    // fills.
    std::fflush(stdout);
}

// Returns true only when the line is a known command with its needed arguments and the server
// accepted it. Unknown words, a missing UID or method, an unknown script name, a method above
// 0xFFFF or a refused Notify all give false. Words after the fourth are ignored.
bool RunCommand(partnertest::PartnerTestServer& server, const std::string& line)
{
    std::istringstream words(line);
    std::string command, first, second, third;
    words >> command >> first >> second >> third;
    if (command == "NOTIFY" && !first.empty() && !second.empty())
    {
        unsigned long method = std::strtoul(second.c_str(), nullptr, 10);
        // An absent value parses as 0. Base 0 accepts 0x hex, so "218 0x80004005" gives a value
        // above INT32_MAX, and the cast keeps its 32 bits as a negative code.
        int32_t value = static_cast<int32_t>(std::strtoul(third.c_str(), nullptr, 0));
        // The range check comes before narrowing, so 65536 is refused instead of wrapping to
        // method 0.
        return method <= 0xFFFF && server.Notify(WideFromUtf8(first), static_cast<uint16_t>(method), value);
    }
    // Only an output of ScriptFromName; its default state is never used on its own.
    partnertest::Script script;
    if (command == "SCRIPT" && partnertest::ScriptFromName(first, script))
    {
        // Without a second word the one-argument SetScript is called, leaving the failure code to
        // that overload.
        if (second.empty())
            server.SetScript(script);
        else
            server.SetScript(script, static_cast<int32_t>(std::strtoul(second.c_str(), nullptr, 0)));
        return true;
    }
    return false;
}

// Reads commands until the end of the input or the stop; every wait is bounded.
void ReadCommands(partnertest::PartnerTestServer& server, const std::atomic<bool>& stop)
{
    // Holds the bytes after the last newline across reads, since one read can end in the middle of
    // a line.
    std::string pending;
    while (!stop)
    {
        pollfd input{0, POLLIN, 0};
        // The 200 ms timeout bounds how long the loop runs after stop is set, so main's Join
        // returns within about that time.
        int ready = poll(&input, 1, 200);
        // An interrupted poll is simply retried. Any other poll error ends the reader, but not the
        // server, which still waits for its signal.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        char chunk[1024];
        ssize_t got = read(0, chunk, sizeof(chunk));
        // End of input (0) or a read error ends command reading only; the process keeps serving
        // until SIGTERM or SIGINT.
        if (got <= 0)
            return;
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // A trailing carriage return is dropped so that CRLF input parses like LF. Blank lines
            // get no answer.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                PrintLine((RunCommand(server, line) ? "DONE " : "ERROR ") + line);
        }
        // A line without an end that keeps growing is no command.
        if (pending.size() > 4096)
            pending.clear();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The stop signals are taken by sigwait below, on this thread alone.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The mask is set before the server starts any thread. Threads inherit it, so neither signal
    // is delivered to them, and sigwait on this thread is the only taker.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    partnertest::PartnerTestServer server;
    int movies = 0;
    int volume = 1;
    partnertest::PartnerModeOptions partner;
    // Every option takes exactly one value, so a valid argc is odd (program name plus pairs).
    // "--movies" alone gives argc 2 and exits with status 2.
    if (argc % 2 == 0)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--names")
        {
            std::vector<std::wstring> names;
            size_t start = 0;
            // Splits on commas, keeping empty fields. "a,b" gives "a" then "b", and "a,,b" gives
            // three names with an empty middle one. An empty value gives one empty name.
            while (start <= value.size())
            {
                size_t comma = value.find(',', start);
                std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                // Each byte becomes one wide character, so only ASCII names come through
                // unchanged.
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
        else if (option == "--requests")
            partner.requestFolder = value;
        else if (option == "--restore")
            partner.restoreFolder = value;
        else if (option == "--drives")
            partner.driveMap = value;
        else if (option == "--script")
        {
            if (!partnertest::ScriptFromName(value, partner.script))
            {
                std::fprintf(stderr, "unknown script %s\n%s", value.c_str(), kUsage);
                return 2;
            }
        }
        else if (option == "--failure-code")
            partner.failureCode = static_cast<int32_t>(std::strtoul(value.c_str(), nullptr, 0));
        else if (option == "--clip-bytes")
            partner.clipBytes = value;
        else if (option == "--poll-ms")
            partner.pollMs = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        else
        {
            std::fprintf(stderr, "unknown option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }
    // One stored server, id 1, with a single volume whose id comes from --volume.
    partnertest::StoredServer stored;
    stored.serverId = 1;
    stored.name = L"server";
    cvVolume storedVolume;
    storedVolume.volumeId = volume;
    storedVolume.name = L"volume";
    stored.volumes.push_back(storedVolume);
    server.AddServer(stored);
    // Movie ids run 1..N on the chosen volume, capped at 100000. A zero or negative count adds
    // none.
    for (int id = 1; id <= movies && id <= 100000; ++id)
    {
        cvMovie movie;
        movie.movieId = id;
        movie.volumeId = volume;
        movie.name = L"movie " + std::to_wstring(id);
        movie.kind = 1;
        server.AddMovie(movie);
    }
    // Either folder switches partner mode on, and then both must name existing directories.
    const bool partnerMode = !partner.requestFolder.empty() || !partner.restoreFolder.empty();
    std::error_code error;
    // The error_code overloads return false for a missing path instead of throwing.
    if (partnerMode && (!std::filesystem::is_directory(partner.requestFolder, error) ||
                        !std::filesystem::is_directory(partner.restoreFolder, error)))
    {
        std::fprintf(stderr, "partner mode needs existing --requests and --restore folders\n%s", kUsage);
        return 2;
    }
    // A reader that went away must not end the server in the middle of a line.
    std::signal(SIGPIPE, SIG_IGN);
    if (!server.Start())
    {
        std::fprintf(stderr, "no free address for the partner services\n");
        return 1;
    }
    // The address line comes first, before any line of partner mode.
    std::printf("ADDRESS %s\n", server.Address().c_str());
    // Flushed so that a test waiting for the ADDRESS line gets it before any client connects.
    std::fflush(stdout);
    if (partnerMode)
    {
        // One line per event, whole, so a reading test never sees half of one.
        server.SetPartnerListener([](const partnertest::RequestRecord* record, const partnertest::ScriptStep* step) {
            std::string line;
            if (record)
                line = "REQUEST " + record->fileName +
                       (record->accepted ? " ACCEPTED " + std::to_string(record->movieId) : " REFUSED " + record->reason);
            else
                line = "STEP " + Utf8FromWide(step->uid) + " " + step->what + (!step->sent ? " FAILED" : step->what == "clip" ? " WRITTEN" : " SENT");
            PrintLine(line);
        });
        if (!server.StartPartnerMode(partner))
        {
            std::fprintf(stderr, "partner mode needs existing --requests and --restore folders\n");
            server.Stop();
            return 1;
        }
    }
    // Shared with the command thread, which tests it at least every 200 ms.
    std::atomic<bool> stop{false};
    CThread commands;
    if (partnerMode)
        commands.Start([&] { ReadCommands(server, stop); });
    int signal = 0;
    // With both signals blocked, neither terminates the process; sigwait returns with the one that
    // arrived, and the shutdown below runs in order.
    sigwait(&stops, &signal);
    stop = true;
    // The command thread is joined before Stop, so no NOTIFY or SCRIPT reaches a server that is
    // stopping.
    commands.Join();
    server.Stop();
    return 0;
}
