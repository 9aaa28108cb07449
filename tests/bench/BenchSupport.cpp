/*
 * Implements the shared benchmark helpers. A Figure holds either a value or a failure reason, and
 * every combinator passes the first failure it meets through unchanged. Commands are timed with
 * std::system. For a breakdown, strace is forked, attached to a running process and polled until
 * every thread is traced; Finish then stops it and parses its output file into SyscallCounts.
 * Attach must come before the job and Finish after it. FTP verbs are counted from trace lines, and
 * PrintBreakdown divides every count by the job's file count.
 */
#include "tests/bench/BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench
{
double Seconds(Clock::time_point since)
{
    // Wall time on the steady clock, so clock adjustments during a run do not change the figure.
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Figure Figure::Of(double value)
{
    Figure f;
    f.value = value;
    return f;
}

Figure Figure::Failed(const std::string& why)
{
    Figure f;
    // An empty reason is replaced because an empty failure means "measured" to Ok(); Failed("")
    // would otherwise read as a measured zero.
    f.failure = why.empty() ? "failed" : why;
    return f;
}

namespace
{
std::string ExitText(int status)
{
    // std::system returns -1 when no child could be created at all.
    if (status == -1)
        return "could not be started";
    if (WIFEXITED(status))
        return "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended abnormally";
}

// The first word of a command, for a short reason.
std::string Program(const std::string& command)
{
    // With no space, find gives npos and substr(0, npos) returns the whole command.
    return command.substr(0, command.find(' '));
}
}  // namespace

Figure TimeCommand(const std::string& command)
{
    auto start = Clock::now();
    // std::system runs the command through the shell, so the shell's start is inside the timed
    // span.
    int status = std::system(command.c_str());
    double seconds = Seconds(start);
    // Any nonzero status, including death by a signal, discards the measured seconds.
    if (status != 0)
        return Figure::Failed(Program(command) + " " + ExitText(status));
    return Figure::Of(seconds);
}

bool Cleanup(const std::string& command)
{
    int status = std::system(command.c_str());
    if (status != 0)
        std::fprintf(stderr, "failed (%s): %s\n", ExitText(status).c_str(), command.c_str());
    return status == 0;
}

void Settle()
{
    ::sync();
}

std::string Quoted(const std::string& text)
{
    std::string out = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and
    // the shell sees one word.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    size_t a = text.find(open);
    if (a == std::string::npos)
        return std::string();
    a += open.size();
    // The close is searched only after the open's end: Between("<a>x</a>", "<a>", "</a>") gives
    // "x".
    size_t b = text.find(close, a);
    return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

Figure Median(const std::vector<Figure>& runs)
{
    std::vector<double> values;
    for (const Figure& run : runs)
    {
        // The first failed run is returned as it is, so its reason is the one reported.
        if (!run.Ok())
            return run;
        values.push_back(run.value);
    }
    if (values.empty())
        return Figure::Failed("no run");
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper middle, not an average: with four values it is index
    // 2, the third smallest.
    return Figure::Of(values[values.size() / 2]);
}

Figure Slower(const Figure& a, const Figure& b)
{
    // a is checked first, so when both are missing a's reason wins.
    if (!a.Ok())
        return a;
    if (!b.Ok())
        return b;
    return Figure::Of(std::max(a.value, b.value));
}

Figure Sum(const Figure& a, const Figure& b)
{
    if (!a.Ok())
        return a;
    if (!b.Ok())
        return b;
    return Figure::Of(a.value + b.value);
}

Figure Scaled(const Figure& seconds, double factor)
{
    return seconds.Ok() ? Figure::Of(seconds.value * factor) : seconds;
}

void PrintLine(const std::string& what, const Figure& ours, const std::vector<Peer>& peers, double mib, double perFile)
{
    if (!ours.Ok())
    {
        std::printf("%-48s not measured: %s\n", what.c_str(), ours.failure.c_str());
        std::fflush(stdout);
        return;
    }
    // With perFile > 0 the time is shown per file: 2 s over 500 files prints 4.000 ms/file.
    auto amount = [&](double seconds) {
        char text[64];
        if (perFile > 0)
            std::snprintf(text, sizeof(text), "%8.3f ms/file", seconds * 1000 / perFile);
        else
            std::snprintf(text, sizeof(text), "%8.3f s", seconds);
        return std::string(text);
    };
    std::printf("%-48s %s", what.c_str(), amount(ours.value).c_str());
    // The rate is the MiB given by the caller divided by our seconds, never by a peer's.
    if (mib > 0)
        std::printf(" %8.1f MiB/s", mib / ours.value);
    for (const Peer& peer : peers)
    {
        if (!peer.seconds.Ok())
        {
            std::printf("   %s not measured: %s", peer.name.c_str(), peer.seconds.failure.c_str());
            continue;
        }
        // A ratio above 1 means the peer took longer than we did.
        std::printf("   %s %s ratio %.2f", peer.name.c_str(), amount(peer.seconds.value).c_str(),
                    peer.seconds.value / ours.value);
        if (!peer.goal.empty())
            std::printf(" (goal %s)", peer.goal.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// ---- strace

SyscallTrace::~SyscallTrace()
{
    // SIGINT makes strace detach from the traced process before it exits; waitpid reaps it so no
    // zombie is left.
    if (m_strace > 0)
    {
        kill(m_strace, SIGINT);
        waitpid(m_strace, nullptr, 0);
    }
}

namespace
{
// The tracer of a thread, from its status file (0 when none, -1 when it is gone).
long TracerOf(const std::string& statusPath)
{
    // The value follows the 10 characters of "TracerPid:"; strtol skips the tab before it. An
    // unreadable file, as for a thread that has ended, yields no line and so -1.
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10);
    return -1;
}

bool AllThreadsTracedBy(pid_t pid, pid_t tracer)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    // any keeps a task folder whose threads all vanished from counting as traced.
    bool all = true, any = false;
    while (dirent* entry = readdir(dir))
    {
        // Skips "." and "..", which are not thread ids.
        if (entry->d_name[0] == '.')
            continue;
        long t = TracerOf(folder + "/" + entry->d_name + "/status");
        if (t == -1)
            continue;  // the thread ended meanwhile
        any = true;
        if (t != tracer)
            all = false;
    }
    closedir(dir);
    return any && all;
}
}  // namespace

std::string SyscallTrace::Attach(pid_t pid, const std::string& outputFile)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return "strace is not installed";
    m_output = outputFile;
    std::string errors = outputFile + ".err";
    std::string target = std::to_string(pid);
    pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        // In the child, stdout and stderr go to the .err file, so the parent can read why
        // attaching failed.
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
        {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // -y prints each descriptor's path in angle brackets, which FirstPath relies on. -s 8
        // shortens string arguments, and -e limits tracing to the calls Finish counts.
        execl("/usr/bin/strace", "strace", "-f", "-qq", "-y", "-s", "8", "-o", outputFile.c_str(), "-e",
              "trace=fsync,fdatasync,futex,write,clone,clone3,connect,rename,renameat,renameat2", "-p", target.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 is the shell's "cannot run" status.
        _exit(127);
    }
    m_strace = child;
    // 2000 polls of 10 ms give the 20 s limit named in the message below.
    for (int i = 0; i < 2000; ++i)
    {
        if (AllThreadsTracedBy(pid, child))
            return std::string();
        int status = 0;
        // WNOHANG: strace exiting before every thread is traced means it could not attach; the
        // first line of its error output says why.
        if (waitpid(child, &status, WNOHANG) == child)
        {
            // Reset at once, so neither Finish nor the destructor signals a pid that has already
            // been reaped.
            m_strace = -1;
            std::ifstream in(errors);
            std::string line;
            std::getline(in, line);
            return "strace could not attach" + (line.empty() ? std::string() : ": " + line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "strace did not attach within 20 s";
}

namespace
{
// A trace line without its leading process id: "name(args) = result", "name(args <unfinished ...>"
// or "<... name resumed>...".
struct TraceLine
{
    std::string name;   // empty for a resumed line
    std::string text;
    bool finished = false;
    long result = -1;
};

TraceLine ParseTraceLine(const std::string& raw)
{
    TraceLine line;
    // Drops the leading process id and the spaces after it: "1234  fsync(3</a>) = 0" becomes
    // "fsync(3</a>) = 0".
    size_t at = raw.find_first_not_of("0123456789");
    at = raw.find_first_not_of(' ', at == std::string::npos ? raw.size() : at);
    if (at == std::string::npos)
        return line;
    line.text = raw.substr(at);
    // A "<... resumed>" line gets no name, and Finish skips it, so each call is seen only through
    // its first line.
    if (line.text.rfind("<...", 0) != 0)
        line.name = line.text.substr(0, line.text.find('('));
    size_t equals = line.text.rfind(") = ");
    // The last ") = " marks the result; a line still showing "<unfinished" after it is not
    // finished.
    if (equals != std::string::npos && line.text.find("<unfinished", equals) == std::string::npos)
    {
        line.finished = true;
        // The result is read after ") = ", so "= 1" gives 1 and "= -1 ENOENT" gives -1.
        line.result = std::strtol(line.text.c_str() + equals + 4, nullptr, 10);
    }
    return line;
}

// The path strace -y shows for the first descriptor argument: "fsync(12</a/b>)" gives "/a/b".
std::string FirstPath(const std::string& text)
{
    size_t open = text.find('<');
    // With no '<', or no '>' after it, the path is empty and is still passed to kindOf.
    size_t close = open == std::string::npos ? open : text.find('>', open);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}
}  // namespace

std::string SyscallTrace::Finish(SyscallCounts& counts, const std::function<std::string(const std::string&)>& kindOf)
{
    // Calling Finish before a successful Attach, or a second time, returns this reason and leaves
    // counts untouched.
    if (m_strace <= 0)
        return "strace is not attached";
    kill(m_strace, SIGINT);
    int status = 0;
    waitpid(m_strace, &status, 0);
    m_strace = -1;
    std::ifstream in(m_output);
    if (!in)
        return "no strace output";
    // Counts are reset only once output exists, so every failure return above leaves the caller's
    // counts as they were.
    counts = SyscallCounts();
    std::string raw;
    while (std::getline(in, raw))
    {
        TraceLine line = ParseTraceLine(raw);
        const std::string& name = line.name;
        if (name.empty())
            continue;
        if (name == "fsync" || name == "fdatasync")
            ++counts.fsyncs[kindOf(FirstPath(line.text))];
        else if (name == "futex")
        {
            // A FUTEX_WAKE result is the number of waiters woken; wakes that woke nobody are not
            // counted.
            if (line.text.find("FUTEX_WAKE") != std::string::npos && line.finished && line.result > 0)
                ++counts.futexWakes;
        }
        else if (name == "write")
        {
            // Only writes whose descriptor -y shows as an eventfd are counted, not data writes.
            if (line.text.find("anon_inode:[eventfd]") != std::string::npos)
                ++counts.eventSignals;
        }
        else if (name == "clone" || name == "clone3")
        {
            // Only clones carrying CLONE_THREAD count; new processes do not.
            if (line.text.find("CLONE_THREAD") != std::string::npos)
                ++counts.threads;
        }
        else if (name == "connect")
        {
            // The substring test also matches AF_INET6, while AF_UNIX connects are not counted.
            if (line.text.find("AF_INET") != std::string::npos)
                ++counts.connects;
        }
        else if (name == "rename" || name == "renameat" || name == "renameat2")
            ++counts.renames;
    }
    return std::string();
}

// ---- FTP commands and the breakdown

std::map<std::string, unsigned> FtpCommands(const std::vector<std::string>& traceLines)
{
    static const std::string marker = "FTP >>> ";
    std::map<std::string, unsigned> verbs;
    for (const std::string& line : traceLines)
    {
        size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        std::string verb = line.substr(at + marker.size());
        // The verb ends at the first space, CR or LF: "FTP >>> STOR b.bin" counts one STOR.
        verb = verb.substr(0, verb.find_first_of(" \r\n"));
        if (!verb.empty())
            ++verbs[verb];
    }
    return verbs;
}

namespace
{
unsigned Total(const std::map<std::string, unsigned>& counts)
{
    unsigned total = 0;
    for (const auto& entry : counts)
        total += entry.second;
    return total;
}

unsigned CountOf(const std::map<std::string, unsigned>& counts, const char* key)
{
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}
}  // namespace

void PrintBreakdown(const std::string& what, const Breakdown& b)
{
    // With zero files the divisor is 1, so the raw counts print instead of a division by zero.
    const double n = b.files ? double(b.files) : 1.0;
    std::printf("  per file of %s (%zu files, one more run off the clock):\n", what.c_str(), b.files);
    if (!b.ftpFailure.empty())
        std::printf("    FTP control connection: not measured: %s\n", b.ftpFailure.c_str());
    else
    {
        std::printf("    FTP control connection: %.2f commands, each one round trip (", Total(b.ftpCommands) / n);
        const char* separator = "";
        for (const auto& entry : b.ftpCommands)
        {
            std::printf("%s%s %.2f", separator, entry.first.c_str(), entry.second / n);
            separator = ", ";
        }
        // Data connections are counted as PASV plus PORT commands, one per connection opened.
        std::printf(")\n    logins %.2f, data connections %.2f\n", CountOf(b.ftpCommands, "USER") / n,
                    (CountOf(b.ftpCommands, "PASV") + CountOf(b.ftpCommands, "PORT")) / n);
    }
    if (!b.archiveFailure.empty())
        std::printf("    archive-side calls: not measured: %s\n", b.archiveFailure.c_str());
    else
    {
        unsigned total = 0;
        for (const auto& entry : b.archiveCalls)
            total += entry.second;
        std::printf("    archive-side calls %.2f (", total / n);
        const char* separator = "";
        for (const auto& entry : b.archiveCalls)
        {
            // Control codes print as five hex digits, for example 0x00123.
            std::printf("%s0x%05X %.2f", separator, unsigned(entry.first), entry.second / n);
            separator = ", ";
        }
        std::printf(")\n");
    }
    // -1 means no catalogue, and the line is left out rather than printed as zero.
    if (b.catalogueRows >= 0)
        std::printf("    catalogue rows written %.2f\n", double(b.catalogueRows) / n);
    if (!b.syscallFailure.empty())
    {
        std::printf("    fsyncs, thread wake-ups: not measured: %s\n", b.syscallFailure.c_str());
        std::fflush(stdout);
        return;
    }
    const SyscallCounts& s = b.syscalls;
    std::printf("    fsyncs %.2f", Total(s.fsyncs) / n);
    // The opening bracket is printed only before the first fsync kind; the closing one is added
    // below only when any kind exists.
    const char* separator = " (";
    for (const auto& entry : s.fsyncs)
    {
        std::printf("%s%s %.2f", separator, entry.first.c_str(), entry.second / n);
        separator = ", ";
    }
    // Hand-offs are futex wakes plus eventfd writes, the two ways one thread wakes another.
    std::printf("%s\n    hand-offs between threads %.2f (futex wakes that woke one %.2f, event signals %.2f); "
                "threads started %.2f; TCP connects %.2f; renames %.2f\n",
                s.fsyncs.empty() ? "" : ")", (s.futexWakes + s.eventSignals) / n, s.futexWakes / n,
                s.eventSignals / n, s.threads / n, s.connects / n, s.renames / n);
    std::fflush(stdout);
}

std::vector<std::string> LinesFrom(const std::string& path, size_t& offset)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lines;
    // Each line advances the offset by its length plus the newline. The file is opened in binary
    // so a CR is kept and counted, and the next call resumes after the lines already returned.
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line))
    {
        offset += line.size() + 1;
        lines.push_back(line);
    }
    return lines;
}
}  // namespace bench
