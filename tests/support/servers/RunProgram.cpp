/*
 * Starts a program by its path with posix_spawn, gives it a short input through a pipe, gathers
 * its standard output and error, and waits for it to end, all against one deadline. FindProgram
 * picks the first usable path from a list of candidates for such a call.
 */
#include "tests/support/servers/RunProgram.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>

extern char** environ;

namespace
{
long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

std::string FindProgram(const std::vector<std::string>& candidates)
{
    for (const std::string& path : candidates)
        if (access(path.c_str(), X_OK) == 0)
            return path;
    return std::string();
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutSeconds)
{
    int in[2], out[2];
    // O_CLOEXEC keeps these pipes out of the child, apart from the ends that dup2 copies onto 0, 1
    // and 2.
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // There is no PATH search, so argv must be non-empty and argv[0] must be a full path.
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends; otherwise read would never see end of file once the
    // child exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0)
    {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // Small inputs only (passwords, commands): one write fits the pipe.
    signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a child that exited without reading fails here instead of
    // killing this process.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
    {
    }
    close(in[1]);
    const long long deadline = NowMs() + timeoutSeconds * 1000LL;
    std::string collected;
    char buffer[4096];
    for (;;)
    {
        long long left = deadline - NowMs();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        // Each wait lasts at most 1 s, so the deadline is checked at least once a second.
        int n = poll(&p, 1, (int)std::min<long long>(left, 1000));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        // Up to 1u << 20 bytes are kept, and the last read may add up to 4096 more; reading goes
        // on after that so the child never blocks on a full pipe.
        if (collected.size() < (1u << 20))
            collected.append(buffer, (size_t)got);
    }
    close(out[0]);
    if (output)
        *output = collected;
    int status = 0;
    for (;;)
    {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        // Uses the same deadline as reading; a child still running past it is killed and reaped.
        if (NowMs() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
