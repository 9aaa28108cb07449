// Helpers of the archive service tests: the daemon as a child process, a raw socket client that
// speaks bytes, a scripted answer handler and a wait for a condition.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The folder of the running test program (the daemon program lives beside it).
std::string TestProgramFolder();

// Puts the daemon program and the libraries it loads from the test program's folder into folder
// (hard links where the file system allows, copies elsewhere), so a process that cannot enter the
// build folder can run it. Returns the staged program's path, or empty with a reason.
std::string StageDaemonProgram(const std::string& folder, std::string& error);

// Whether a process running as uid can open (as access(2) mode) the path: checked by a child that
// switches to that user.
bool UserCanReach(int uid, const std::string& path, int mode);

// Waits until the condition holds (the test's own timeout guards against a hang).
void WaitUntil(const std::function<bool()>& condition);

// The daemon program TavrennService as a child process.
class DaemonProcess
{
public:
    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts it with the arguments (the environment is inherited) and waits for its ready line;
    // runAsUid >= 0 switches the child to that user (and group) first; openFileLimit > 0 caps its
    // descriptors. program: the daemon program to run (empty: the one beside the test program).
    // False when it ended without a ready line; ReadyLine() then holds what it printed.
    bool Start(const std::vector<std::string>& arguments, int runAsUid = -1, int openFileLimit = 0,
               const std::string& program = std::string());
    // SIGTERM, then waits; returns the exit status as waitpid gives it (-1 when not running).
    int Stop();
    pid_t Pid() const { return m_pid; }
    const std::string& ReadyLine() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_ready;
};

// A client that sends raw messages and reads raw answers.
class RawConnection
{
public:
    RawConnection() = default;
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connect(const std::string& path);
    // Connects without waiting for room in the daemon's backlog: false at once when it is full.
    bool ConnectNow(const std::string& path);
    // Later receives give up (false) after that many milliseconds.
    void SetReceiveTimeout(unsigned milliseconds);
    void Close();
    bool Send(const std::vector<uint8_t>& message);
    // The next message; false on end of connection.
    bool Receive(std::vector<uint8_t>& message);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A scripted archive service for in-process daemons:
//   0x93058 (u64 input v): 336 bytes, u64 v*3+1 at 0, u32 v at 264;
//   0x93000: 1336 bytes of the pattern (i*7+3) with u32 0x0A0B0C0D at 260;
//   0x93054: 1168 (not found); outputs that are too short: 122; anything else: 87.
uint32_t ScriptedService(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                         uint32_t* returned);
constexpr uint32_t kScriptedArchiveNumber = 0x0A0B0C0D;
inline uint8_t ScriptedPatternByte(size_t i) { return (uint8_t)(i * 7 + 3); }
