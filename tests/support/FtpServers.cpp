/*
 * Runs FTP servers as child processes for tests and offers the file helpers those tests use.
 * FtpServer's constructor fixes the credentials and calls TryStart up to eight times. Each try
 * draws a loopback control port and, except for the raw server, a passive port range; it then
 * writes a vsftpd configuration or builds a Python script's command line, spawns the program with
 * its output appended to server.log, and polls until that child itself listens on the port and
 * accepts a connection. A child that exits early is retried on a new port, while one that stays
 * silent ends construction with an exception. Log, Transcript, Release and ClearTranscript work
 * through files in the server's temporary folder, and Stop or the destructor end the child with
 * SIGTERM, then SIGKILL.
 */
#include "tests/support/FtpServers.h"
#include "tests/support/ListeningProcess.h"
#include "tests/support/LoopbackPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef TAVFLOW_TEST_SUPPORT_DIR
#error "TAVFLOW_TEST_SUPPORT_DIR names the folder of the server scripts"
#endif

namespace {

// An IPv6 server always uses ::1 and ignores address. A 0 from the picker means no free port and
// becomes an exception naming the host, with an empty address shown as 127.0.0.1.
unsigned short PickPort(bool ipv6, const std::string& address)
{
    const std::string where = ipv6 ? "::1" : address;
    const unsigned short port = PickLoopbackPort(where);
    if (port == 0)
        throw std::runtime_error("no free port on " + (where.empty() ? std::string("127.0.0.1") : where));
    return port;
}

// Opens a blocking connection and closes it at once; the answer is true only when connect
// succeeds. IPv4 starts from the loopback address and takes address instead when one is given.
bool CanConnect(bool ipv6, const std::string& address, unsigned short port)
{
    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    int rc;
    if (ipv6)
    {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    else
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!address.empty())
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(port);
        rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(s);
    return rc == 0;
}

std::string RandomToken()
{
    // Two random_device draws in hex, joined without a separator, so the length of the token
    // varies.
    std::random_device rd;
    std::ostringstream s;
    s << std::hex << rd() << rd();
    return s.str();
}

}  // namespace

std::string ReadWholeFile(const std::string& path)
{
    // Binary mode keeps the bytes exactly as stored; a file that cannot be opened throws rather
    // than returning an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& content)
{
    // Missing parent folders are created first; the file is truncated, and a failed write throws.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // lstat, not stat, so a symbolic link counts as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> TreeOf(const std::string& folder)
{
    std::vector<std::string> entries;
    // The iterator throws a filesystem error if folder does not exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        std::string relative = std::filesystem::relative(entry.path(), folder).string();
        // Folders carry a trailing slash so they differ from files of the same name, and the sort
        // makes the result independent of directory order, for example {"a/", "a/b.txt"}.
        entries.push_back(entry.is_directory() ? relative + "/" : relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string PatternBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // A fixed recurrence on unsigned values, which wrap modulo 2^32, so the same n and seed always
    // give the same bytes; mixing in i % 251 makes the bytes vary with position as well.
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i)
    {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) ^ (i % 251));
    }
    return s;
}

bool FtpServer::Ipv6Available()
{
    // Binds to ::1 with port 0, letting the kernel pick, so the answer says only whether the IPv6
    // loopback can be bound; the socket is closed right away.
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

FtpServer::FtpServer(Options options) : m_options(std::move(options)), m_temp("ftpserver")
{
    // The empty folder serves as vsftpd's secure_chroot_dir in TryStart.
    std::filesystem::create_directories(Folder());
    std::filesystem::create_directories(m_temp.Sub("empty"));
    // The serving folder must be reachable for the server whatever the umask of the test.
    chmod(m_temp.Path().c_str(), 0755);
    chmod(Folder().c_str(), 0777);
    if (m_options.kind == Kind::Vsftpd)
    {
        m_user = "anonymous";
        m_password = "guest@example.org";
    }
    else
    {
        m_user = m_options.user.empty() ? "tester" : m_options.user;
        // Without a scripted password, each server gets a random one.
        m_password = m_options.password.empty() ? "pw-" + RandomToken() : m_options.password;
    }
    // Only an early exit is retried, each time on a freshly drawn port. A server that ran but
    // never answered throws at once, and eight exits in a row throw with the accumulated log.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        switch (TryStart())
        {
        case Start::Ready:
            return;
        case Start::Silent:
            throw std::runtime_error(Name() + " did not accept connections within " + std::to_string(kReadySeconds) +
                                     " s; it printed:\n" + Log());
        case Start::Ended:
            break;  // most likely its port was taken meanwhile: another one
        }
    }
    throw std::runtime_error(Name() + " did not start; it printed:\n" + Log());
}

std::unique_ptr<FtpServer> FtpServer::Vsftpd()
{
    Options o;
    o.kind = Kind::Vsftpd;
    return std::make_unique<FtpServer>(o);
}

std::unique_ptr<FtpServer> FtpServer::Pyftpdlib(const std::string& mode)
{
    Options o;
    o.kind = Kind::Pyftpdlib;
    o.mode = mode;
    return std::make_unique<FtpServer>(o);
}

FtpServer::~FtpServer()
{
    // Ends a still-running child; Stop returns at once if there is none.
    Stop();
}

std::string FtpServer::Name() const
{
    switch (m_options.kind)
    {
    case Kind::Vsftpd:
        return "vsftpd";
    case Kind::Raw:
        return "raw-" + m_options.mode;
    default:
        return "pyftpdlib-" + m_options.mode;
    }
}

std::string FtpServer::Log() const
{
    // A missing log yields an empty string rather than an exception.
    std::ifstream in(m_temp.Sub("server.log"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> FtpServer::Transcript() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_temp.Sub("transcript.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void FtpServer::Release(bool released)
{
    // The file's presence is the signal: its path is passed to the scripted server as --release,
    // and this call creates or deletes it.
    if (released)
        std::ofstream(m_temp.Sub("release"), std::ios::trunc);
    else
        std::remove(m_temp.Sub("release").c_str());
}

void FtpServer::ClearTranscript()
{
    // Truncates the transcript file to empty, creating it if it is missing.
    std::ofstream(m_temp.Sub("transcript.log"), std::ios::trunc);
}

bool FtpServer::ClearTranscriptWhenIdle()
{
    // Counts the non-overlapping occurrences of what in text.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    };
    auto idle = [&] {
        // vsftpd is taken as idle at once; for the other servers, idle means the log shows as many
        // sessions closed as opened.
        if (IsVsftpd())
            return true;
        const std::string log = Log();
        return count(log, "FTP session opened") == count(log, "FTP session closed");
    };
    // Polls every 20 ms for up to 60 s. The transcript is cleared either way, and the return value
    // tells whether idle was reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = idle();
    while (!reached && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reached = idle();
    }
    ClearTranscript();
    return reached;
}

FtpServer::Start FtpServer::TryStart()
{
    // A fresh control port is drawn on every try, so a retry after an exit does not reuse the port
    // that was taken.
    m_port = PickPort(m_options.ipv6, m_options.address);
    // Data ports of its own, drawn as the control port is (the raw server keeps the kernel's pick:
    // it makes only a few transfers).
    m_passiveFirst = 0;
    m_passiveCount = 0;
    // Up to ten draws for the passive range; if none fits, m_passiveCount stays 0 and no passive
    // option is passed.
    for (int draw = 0; m_options.kind != Kind::Raw && draw < 10; ++draw)
    {
        const unsigned short first = PickLoopbackPortRange(kPassivePorts, m_options.ipv6 ? "::1" : m_options.address);
        if (first == 0)
            break;
        // Not yet bound, the control port could be among them.
        if (m_port >= first && m_port - first < static_cast<int>(kPassivePorts))
            continue;
        // Reached only when the control port lies outside the range. For example, with a range of
        // 10 starting at 40000, m_port 40003 gives 3, below 10, and forces a redraw, while m_port
        // 40010 gives 10 and the range is kept.
        m_passiveFirst = first;
        m_passiveCount = kPassivePorts;
        break;
    }
    const std::string passiveLast = std::to_string(m_passiveFirst + m_passiveCount - 1);
    std::string port = std::to_string(m_port);
    std::vector<std::string> args;
    if (m_options.kind == Kind::Vsftpd)
    {
        std::ostringstream c;
        c << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
          << "background=NO\nseccomp_sandbox=NO\nrun_as_launching_user=YES\n"
          << "secure_chroot_dir=" << m_temp.Sub("empty") << "\n"
          << "connect_from_port_20=NO\nlocal_enable=NO\n"
          << "anonymous_enable=YES\nanon_root=" << Folder() << "\n"
          << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
          << "anon_other_write_enable=" << (m_options.otherWrite ? "YES" : "NO") << "\n"
          << "anon_umask=022\n";
        // Passive ports are limited only when a range was drawn.
        if (m_passiveCount)
            c << "pasv_min_port=" << m_passiveFirst << "\npasv_max_port=" << passiveLast << "\n";
        if (m_options.noAnonPassword)
            c << "no_anon_password=YES\n";
        if (m_options.banner)
        {
            std::ofstream b(m_temp.Sub("banner.txt"));
            b << "Welcome to the test server.\nSecond line.\nThird line.\n";
            c << "banner_file=" << m_temp.Sub("banner.txt") << "\n";
        }
        std::ofstream(m_temp.Sub("vsftpd.conf")) << c.str();
        args = {"/usr/sbin/vsftpd", m_temp.Sub("vsftpd.conf")};
    }
    else if (m_options.kind == Kind::Raw)
    {
        // The raw script gets no credentials, no passive ports and no transcript.
        args = {"/usr/bin/python3", std::string(TAVFLOW_TEST_SUPPORT_DIR) + "/ftp_raw_server.py", "--port", port,
                "--folder", Folder(), "--mode", m_options.mode};
    }
    else
    {
        // The scripted server receives the credentials, the transcript and release file paths, and
        // each scripted reply as its own --reply argument, in order.
        args = {"/usr/bin/python3", std::string(TAVFLOW_TEST_SUPPORT_DIR) + "/ftp_scripted_server.py",
                "--port", port, "--address", Host(), "--folder", Folder(),
                "--user", m_user, "--password", m_password, "--mode", m_options.mode,
                "--transcript", m_temp.Sub("transcript.log"), "--release", m_temp.Sub("release")};
        if (m_passiveCount)
        {
            args.push_back("--passive-ports");
            args.push_back(std::to_string(m_passiveFirst) + "-" + passiveLast);
        }
        for (const std::string& reply : m_options.replies)
        {
            args.push_back("--reply");
            args.push_back(reply);
        }
    }
    // The callback learns each drawn port before the spawn, once per try, so it may be called
    // several times.
    if (m_options.portPicked)
        m_options.portPicked(m_port);
    // Spawned, not forked: the parent goes on only once the program runs, so the readiness check
    // below never sees a listener this process holds (a port a test took) in a child not yet exec'd.
    std::string logPath = m_temp.Sub("server.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output is appended, not truncated, so the log keeps the output of every try, which the
    // constructor's exceptions print. Standard error goes to the same file, and standard input
    // reads from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // argv points into args, which must outlive posix_spawn; a.data() gives the writable buffers
    // that argv requires.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child inherits this process's environment; a nonzero rc is itself the error number, not
    // errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("could not start ") + argv[0] + ": " + std::strerror(rc));
    m_pid = pid;
    // Room for a loaded two-core machine (Python alone may take seconds to start there).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadySeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status;
        // WNOHANG reaps the child without blocking if it has already exited; an exited child means
        // Ended and a new try.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return Start::Ended;
        }
        // Ready when it is ours that listens there (not another program that took the port
        // between its pick and our bind) and it accepts. Asked in this order: a connect to a
        // listener that accepts nothing waits minutes once its backlog is full, and the exit of
        // ours would go unseen meanwhile.
        if (testsupport::ListensOn(m_pid, m_port) && CanConnect(m_options.ipv6, m_options.address, m_port))
            return Start::Ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child that never became ready is stopped before Silent is reported, so it does not keep
    // running after the failure.
    Stop();
    return Start::Silent;
}

void FtpServer::Kill()
{
    if (m_pid <= 0)
        return;
    // No grace period: SIGKILL, then a blocking wait reaps the child.
    kill(m_pid, SIGKILL);
    int status;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void FtpServer::Stop()
{
    if (m_pid <= 0)
        return;
    // Sends SIGTERM first, then polls 250 times at 20 ms, about 5 s, before forcing SIGKILL.
    // Setting m_pid to -1 makes later calls, such as the destructor's, return at once.
    kill(m_pid, SIGTERM);
    int status;
    for (int i = 0; i < 250; ++i)
    {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}
