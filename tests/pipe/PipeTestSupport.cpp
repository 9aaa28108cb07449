/*
 * Test helpers that run the archive daemon as a child process, stage it with its libraries into a
 * folder, check what another user can reach, talk to a Unix seqpacket socket byte for byte, and
 * answer scripted service calls. DaemonProcess::Start forks the program with its standard output
 * on a pipe and blocks until one full line arrives or 120 seconds pass. Stop sends SIGTERM, reaps
 * the child and closes that pipe, and the destructor calls it, so a started daemon does not
 * outlive its object. RawConnection keeps one socket descriptor, which Connect or ConnectNow opens
 * and Close or the destructor releases.
 */
#include "tests/pipe/PipeTestSupport.h"
#include <poll.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/PipeProtocol.h"
#include "platform/Sync.h"

std::string TestProgramFolder()
{
    char buf[PATH_MAX];
    // readlink does not add a terminator, so the length it returns is used and one byte is kept
    // spare; on failure the current folder "." is returned.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, (size_t)n);
    // Cuts at the last slash with no trailing slash, e.g. "/build/tests/run" gives "/build/tests".
    return path.substr(0, path.rfind('/'));
}

std::string StageDaemonProgram(const std::string& folder, std::string& error)
{
    namespace fs = std::filesystem;
    std::string from = TestProgramFolder();
    std::string program = from + "/TavrennService";
    std::vector<std::string> files{program};
    // The dynamic loader lists what the program loads, as ldd does.
    std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "' 2>/dev/null";
    FILE* list = popen(command.c_str(), "r");
    if (!list)
    {
        error = "cannot list the libraries of " + program;
        return std::string();
    }
    char line[4096];
    // Lines look like "name => /path (0x...)"; lines without "=> " are skipped, and the path is
    // the text between "=> " and " (".
    while (std::fgets(line, sizeof line, list))
    {
        std::string text = line;
        size_t arrow = text.find("=> ");
        if (arrow == std::string::npos)
            continue;
        std::string path = text.substr(arrow + 3, text.find(" (", arrow) - arrow - 3);
        // Only libraries below the test program's folder are staged; system libraries are left
        // where they are.
        if (path.rfind(from + "/", 0) == 0)
            files.push_back(path);
    }
    pclose(list);
    std::error_code ec;
    // Errors are ignored here and show up at the first link or copy.
    fs::create_directories(folder, ec);
    for (const std::string& file : files)
    {
        std::string target = folder + "/" + file.substr(file.rfind('/') + 1);
        // A hard link is tried first and a copy only when linking fails.
        if (link(file.c_str(), target.c_str()) != 0 && !fs::copy_file(file, target, ec))
        {
            error = "cannot stage " + file + ": " + ec.message();
            return std::string();
        }
        chmod(target.c_str(), 0755);
    }
    return folder + "/TavrennService";
}

bool UserCanReach(int uid, const std::string& path, int mode)
{
    // The child reports through its exit code: 2 when the user switch fails, 1 when access denies,
    // 0 when reachable; a failed fork also gives false.
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        if (setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0)
            _exit(2);
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = -1;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WaitUntil(const std::function<bool()>& condition)
{
    // No timeout of its own; the condition is checked again after each Sleep(2).
    while (!condition())
        Sleep(2);
}

DaemonProcess::~DaemonProcess()
{
    Stop();
}

bool DaemonProcess::Start(const std::vector<std::string>& arguments, int runAsUid, int openFileLimit,
                          const std::string& programPath)
{
    std::string program = programPath.empty() ? TestProgramFolder() + "/TavrennService" : programPath;
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // argv points into args, which must stay alive until execv; the list ends with nullptr as
    // execv needs.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the read end out of the daemon; dup2 onto descriptor 1 does not copy the
    // flag, so the daemon's standard output stays the pipe.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        // Only async-signal-safe calls until exec.
        dup2(out[1], 1);
        // Exit codes 125, 126 and 127 tell apart a failed limit, a failed user switch and a failed
        // exec; the limit sets soft and hard caps alike.
        if (openFileLimit > 0)
        {
            rlimit limit{(rlim_t)openFileLimit, (rlim_t)openFileLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(125);
        }
        // The group is changed before the user, since after dropping the user id the process may
        // no longer change its group.
        if (runAsUid >= 0 && (setgid((gid_t)runAsUid) != 0 || setuid((uid_t)runAsUid) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copy of the write end is closed so that read sees end of file once the child
    // exits.
    close(out[1]);
    m_pid = pid;
    m_out = out[0];
    // The ready line, waited for with room for a loaded two-core machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string line;
    char c;
    for (;;)
    {
        // The time left is recomputed before each byte, so the 120 seconds cover the whole line,
        // not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{m_out, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, (int)left.count()) <= 0)
        {
            m_ready = line + " (no ready line within 120 s)";
            kill(m_pid, SIGKILL);
            break;
        }
        // End of file or a read error ends the wait; the partial line is kept for ReadyLine.
        if (read(m_out, &c, 1) != 1)
            break;
        if (c == '\n')
        {
            // The newline is not part of the ready line, and the pipe stays open in m_out until
            // Stop.
            m_ready = line;
            return true;
        }
        line += c;
    }
    if (m_ready.empty())
        m_ready = line;
    int status;
    // The child is reaped on every failure, also after SIGKILL, and m_pid is reset so Stop does
    // nothing more.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return false;
}

int DaemonProcess::Stop()
{
    int status = -1;
    if (m_pid > 0)
    {
        kill(m_pid, SIGTERM);
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        m_pid = -1;
    }
    if (m_out >= 0)
    {
        close(m_out);
        m_out = -1;
    }
    return status;
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool RawConnection::Connect(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminator that memcpy copies with it.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    return m_fd >= 0 && connect(m_fd, (sockaddr*)&addr, sizeof addr) == 0;
}

bool RawConnection::ConnectNow(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Any earlier descriptor is closed first.
    Close();
    m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0 || connect(m_fd, (sockaddr*)&addr, sizeof addr) != 0)
    {
        Close();
        return false;
    }
    // Back to blocking, so later Send and Receive wait as with Connect.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

void RawConnection::SetReceiveTimeout(unsigned milliseconds)
{
    // 1500 ms becomes 1 second and 500000 microseconds.
    timeval tv{(time_t)(milliseconds / 1000), (suseconds_t)(milliseconds % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawConnection::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool RawConnection::Send(const std::vector<uint8_t>& message)
{
    // MSG_NOSIGNAL makes a closed peer give false instead of SIGPIPE; each message goes as one
    // packet.
    return send(m_fd, message.data(), message.size(), MSG_NOSIGNAL) == (ssize_t)message.size();
}

bool RawConnection::Receive(std::vector<uint8_t>& message)
{
    uint8_t probe[1];
    // MSG_PEEK with MSG_TRUNC returns the full length of the next packet without taking it, so the
    // buffer can be sized before the real read; 0 (end of connection), an error or a timeout gives
    // false.
    ssize_t size = recv(m_fd, probe, sizeof probe, MSG_PEEK | MSG_TRUNC);
    if (size <= 0)
        return false;
    message.resize((size_t)size);
    return recv(m_fd, message.data(), message.size(), 0) == size;
}

uint32_t ScriptedService(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                         uint32_t* returned)
{
    auto* o = static_cast<uint8_t*>(out);
    switch (code)
    {
    // Needs exactly 8 input bytes and 336 output bytes; for v = 5 the answer holds 16 at offset 0
    // and 5 at offset 264, the rest zero.
    case 0x93058:
    {
        if (inLen != 8)
            return 87;
        if (outLen < 336)
            return 122;
        uint64_t v = tavpipe::GetU64(static_cast<const uint8_t*>(in));
        std::memset(o, 0, 336);
        tavpipe::PutU64(o, v * 3 + 1);
        tavpipe::PutU32(o + 264, (uint32_t)v);
        *returned = 336;
        return 0;
    }
    case 0x93000:
        if (outLen < 1336)
            return 122;
        // Byte i holds i*7+3 cut to a byte, e.g. byte 40 is 27; the archive number then overwrites
        // bytes 260 to 263.
        for (size_t i = 0; i < 1336; ++i)
            o[i] = ScriptedPatternByte(i);
        tavpipe::PutU32(o + 260, kScriptedArchiveNumber);
        *returned = 1336;
        return 0;
    case 0x93054:
        return 1168;
    // Any other code returns 87, whatever the buffers hold.
    default:
        return 87;
    }
}
