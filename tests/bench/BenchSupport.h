// What the transfer benchmark programs share (TransferBench, FamilyBench, QuelloryBench): figures
// that may be missing, medians of interleaved runs, the printed lines, and the per-file breakdown
// of a job (the FTP commands of its trace lines, the archive calls of the simulation's call log,
// and the system calls of the process that ran it, counted by strace attached to it).
// Nothing here asserts a number: a goal is printed beside its figure.
#pragma once
#include <sys/types.h>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench
{
typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point since);

// One figure of one run (seconds, or a rate), or why there is none.
struct Figure
{
    double value = 0;
    std::string failure;  // empty: measured

    bool Ok() const { return failure.empty(); }
    static Figure Of(double value);
    static Figure Failed(const std::string& why);
};

// Times the shell command: the child's start and end are on the clock, as for any tool run from
// a shell. Its cleanup belongs in a separate Cleanup call, outside the clock.
Figure TimeCommand(const std::string& command);
// Runs a command off the clock (cleanup, set-up); a failure is printed to stderr.
bool Cleanup(const std::string& command);
// Off the clock before a timed case: writes out what earlier cases left for the disk to write
// (sync), so that their writeback does not land in this case's time, whichever side runs next.
void Settle();
// Quotes a path for the shell.
std::string Quoted(const std::string& text);
// The text between the first open and the close after it (a reply's element); empty without them.
std::string Between(const std::string& text, const std::string& open, const std::string& close);

// The median of the runs; missing when any run is (with the first run's reason).
Figure Median(const std::vector<Figure>& runs);
// The larger of two times (the slower peer); missing when either is.
Figure Slower(const Figure& a, const Figure& b);
// Two steps one after the other: missing when either is.
Figure Sum(const Figure& a, const Figure& b);
// A figure of the same work at another size: seconds scaled by the factor.
Figure Scaled(const Figure& seconds, double factor);

// The goal printed with a ratio (peer time / our time): "" for none.
struct Peer
{
    std::string name;
    Figure seconds;
    std::string goal;
};

// One line: our time (with MiB/s when mib > 0; ms per file when perFile > 0), then each peer's
// time and the ratio peer / ours with its goal. A missing figure prints "not measured" and why.
void PrintLine(const std::string& what, const Figure& ours, const std::vector<Peer>& peers, double mib,
               double perFile = 0);

// Counts of one job's system calls, from strace attached to the process that runs it.
struct SyscallCounts
{
    std::map<std::string, unsigned> fsyncs;  // by the kind of file (see SyscallTrace::Finish)
    unsigned futexWakes = 0;      // futex wakes that woke a waiting thread
    unsigned eventSignals = 0;    // eventfd writes (the events sockets are polled with)
    unsigned threads = 0;         // threads started
    unsigned connects = 0;        // TCP connects (control and passive data connections)
    unsigned renames = 0;
};

// strace attached to a process and all its threads (-f follows threads started later).
class SyscallTrace
{
public:
    SyscallTrace() = default;
    ~SyscallTrace();  // stops a strace still attached
    SyscallTrace(const SyscallTrace&) = delete;
    SyscallTrace& operator=(const SyscallTrace&) = delete;

    // Attaches and waits until every thread of the process is traced (at most 20 s). Empty when
    // attached, else why not (no strace, no permission to trace).
    std::string Attach(pid_t pid, const std::string& outputFile);
    // Detaches (strace ends on SIGINT) and counts. kindOf names the kind of file an fsync was
    // for, from its path. Empty when counted, else why not.
    std::string Finish(SyscallCounts& counts, const std::function<std::string(const std::string&)>& kindOf);

private:
    pid_t m_strace = -1;
    std::string m_output;
};

// FTP commands by verb, from trace lines "FTP >>> VERB ...".
std::map<std::string, unsigned> FtpCommands(const std::vector<std::string>& traceLines);

// The per-file breakdown of one job of `files` files: every count divided by the files.
struct Breakdown
{
    size_t files = 0;
    std::map<std::string, unsigned> ftpCommands;
    std::string ftpFailure;             // why there are no FTP counts
    std::map<uint32_t, unsigned> archiveCalls;  // by control code
    std::string archiveFailure;
    SyscallCounts syscalls;
    std::string syscallFailure;
    long catalogueRows = -1;            // rows the catalogue gained; -1: no catalogue
};
void PrintBreakdown(const std::string& what, const Breakdown& breakdown);

// Lines of a text file from a byte offset on (the offset moves to its end).
std::vector<std::string> LinesFrom(const std::string& path, size_t& offset);
}  // namespace bench
