/*
 * Runs a private smbd for tests on a free loopback port, with its configuration, password
 * database, logs and one share folder all under a temporary root. The constructor prepares the
 * folders, adds the user with smbpasswd, writes the configuration and starts smbd. When smbd finds
 * its port taken, it repeats with a new port; any failure is left in m_error. The file helpers
 * work on the share folder directly and give what they create to the share user, while Client goes
 * through smbclient. Kill, which the destructor also runs, stops smbd.
 */
#include "tests/support/servers/SmbServer.h"
#include "tests/support/ListeningProcess.h"
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "tests/support/LoopbackPort.h"
#include "tests/support/servers/RunProgram.h"

extern char** environ;
namespace fs = std::filesystem;

namespace
{
const char* const kSmbd = "/usr/sbin/smbd";
const char* const kSmbpasswd = "/usr/bin/smbpasswd";
const char* const kSmbclient = "/usr/bin/smbclient";

constexpr int kPollMicroseconds = 100000;
constexpr int kReadyPolls = 1200;  // 120 s

bool Accepts(unsigned short port)
{
    // Returns true when a TCP connect to the loopback port completes; the socket is closed at once
    // either way.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = LoopbackAddress(port);
    bool ok = connect(fd, (sockaddr*)&address, sizeof address) == 0;
    close(fd);
    return ok;
}
}  // namespace

// Returns an empty string when the server can run, or else the reason to skip.
std::string SmbServer::Unavailable()
{
    if (geteuid() != 0)
        return "needs root (smbd and its test user)";
    for (const char* program : {kSmbd, kSmbpasswd, kSmbclient})
        if (access(program, X_OK) != 0)
            return std::string("missing ") + program + " (package samba / smbclient)";
    return std::string();
}

SmbServer::SmbServer(const std::string& user, const std::string& password, unsigned uid, unsigned gid)
    : m_user(user), m_password(password), m_uid(uid), m_gid(gid)
{
    const std::string& r = m_root.Path();
    // The user reaches its share through the temporary folder.
    chmod(r.c_str(), 0755);
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"})
        fs::create_directories(r + "/" + sub);
    // private holds the password database, so it is kept to root.
    chmod((r + "/private").c_str(), 0700);
    m_shareFolder = r + "/share";
    // The share folder belongs to the share user, as do the files that WriteFile adds.
    if (chown(m_shareFolder.c_str(), uid, gid) != 0)
    {
        m_error = "chown of the share folder failed";
        return;
    }
    // The port was free when it was picked; another program may bind it before smbd does, and
    // smbd then waits without listening: it starts again on another port.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // A new port is picked on each attempt; 0 means no free port was found.
        m_port = PickLoopbackPort();
        if (m_port == 0)
        {
            m_error = "no free loopback port";
            return;
        }
        // The configuration is rewritten on each attempt, since the port is part of it.
        WriteConf();
        // This runs only once, because the password database lives in private, whose path does not
        // change with the port.
        if (attempt == 0)
        {
            std::string output;
            // With -s the password is read from standard input, given twice as the new password
            // and its confirmation.
            if (RunProgram({kSmbpasswd, "-c", m_conf, "-a", "-s", user}, password + "\n" + password + "\n", &output) != 0)
            {
                m_error = "smbpasswd: " + output;
                return;
            }
        }
        m_error.clear();
        // Only a taken port is retried. Success, or any other failure, ends the constructor with
        // m_error as it stands; after five taken ports the last message remains.
        if (Launch() || !m_portTaken)
            return;
        // The failed smbd is stopped before the next port is tried.
        Kill();
    }
}

void SmbServer::WriteConf()
{
    const std::string& r = m_root.Path();
    const std::string& user = m_user;
    // The file is closed at the end of this block, before smbpasswd or smbd read it.
    m_conf = r + "/smb.conf";
    {
        std::ofstream conf(m_conf);
        // smbd is bound to lo only, with NetBIOS, printing and guest access off and SMB2_02 as the
        // lowest protocol; the share admits only the given user.
        conf << "[global]\n"
             << "  server role = standalone server\n"
             << "  workgroup = WORKGROUP\n"
             << "  smb ports = " << m_port << "\n"
             << "  interfaces = lo\n"
             << "  bind interfaces only = yes\n"
             << "  disable netbios = yes\n"
             << "  private dir = " << r << "/private\n"
             << "  lock directory = " << r << "/lock\n"
             << "  state directory = " << r << "/state\n"
             << "  cache directory = " << r << "/cache\n"
             << "  pid directory = " << r << "/pid\n"
             << "  ncalrpc dir = " << r << "/ncalrpc\n"
             << "  passdb backend = tdbsam:" << r << "/private/passdb.tdb\n"
             << "  log file = " << r << "/smbd.log\n"
             << "  load printers = no\n"
             << "  printing = bsd\n"
             << "  printcap name = /dev/null\n"
             << "  disable spoolss = yes\n"
             << "  map to guest = never\n"
             << "  restrict anonymous = 2\n"
             << "  server min protocol = SMB2_02\n"
             << "[" << m_share << "]\n"
             << "  path = " << m_shareFolder << "\n"
             << "  read only = no\n"
             << "  valid users = " << user << "\n"
             << "  create mask = 0644\n"
             << "  directory mask = 0755\n";
    }
}

bool SmbServer::Launch()
{
    const std::string& r = m_root.Path();
    m_portTaken = false;
    // A log of an earlier attempt would tell of its port.
    std::remove((r + "/smbd.log").c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = r + "/smbd.out";
    // smbd.out takes both standard output and standard error; standard input is /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", m_conf};
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own: smbd signals its group when it ends.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the new group's id equal to the child's pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    int rc = posix_spawn(&m_pid, kSmbd, &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        m_pid = -1;
        m_error = "smbd did not start";
        return false;
    }
    // Room for a loaded two-core machine: smbd starts several processes before it listens.
    for (int i = 0; i < kReadyPolls; ++i)
    {
        // Ours must be the one listening there: another program may have taken the port. Asked
        // first: a connect to a listener that accepts nothing waits minutes once its backlog
        // is full.
        if (testsupport::ListensOn(m_pid, m_port) && Accepts(m_port))
            return true;
        // smbd prints this when another program holds its port; the constructor then retries with
        // another port.
        if (Printed().find("Address already in use") != std::string::npos)
        {
            m_portTaken = true;
            m_error = "smbd found its port taken:\n" + Printed();
            return false;
        }
        int status;
        // smbd ended on its own, so m_pid is cleared and Kill does nothing.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            m_error = "smbd ended:\n" + Printed();
            return false;
        }
        usleep(kPollMicroseconds);
    }
    // The wait is 1200 * 100000 / 1000000 = 120 s. m_pid stays set, so Kill still stops this smbd.
    m_error = "smbd did not accept connections within " + std::to_string(kReadyPolls * kPollMicroseconds / 1000000) +
              " s; it printed:\n" + Printed();
    return false;
}

std::string SmbServer::Printed() const
{
    std::string text;
    for (const char* name : {"/smbd.out", "/smbd.log"})
    {
        std::ifstream in(m_root.Path() + name);
        std::stringstream s;
        s << in.rdbuf();
        std::string content = s.str();
        // The end tells why; a full debug log would drown the failure.
        if (content.size() > 8000)
            content = "..." + content.substr(content.size() - 8000);
        // name + 1 drops the leading slash, giving headers such as --- smbd.out; a missing file
        // adds only its header.
        text += std::string("--- ") + (name + 1) + "\n" + content;
    }
    return text;
}

SmbServer::~SmbServer()
{
    Kill();
}

void SmbServer::Kill()
{
    // Does nothing once smbd is stopped, so both the constructor and the destructor may call it.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status;
    // Waits up to 100 times 100 ms, 10 s in all, for a clean exit before sending SIGKILL.
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        usleep(100000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void SmbServer::WriteFile(const std::string& relative, const std::string& content) const
{
    fs::path path = SharePath(relative);
    fs::path folder = path.parent_path();
    std::vector<fs::path> made;
    // Missing folders are noted from the deepest upward before they are created, so only the new
    // ones are handed to the share user; folders already there keep their owner.
    for (fs::path p = folder; !fs::exists(p); p = p.parent_path())
        made.push_back(p);
    fs::create_directories(folder);
    for (const fs::path& p : made)
        if (chown(p.c_str(), m_uid, m_gid) != 0)
        {
        }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (chown(path.c_str(), m_uid, m_gid) != 0)
    {
    }
}

std::string SmbServer::ReadFile(const std::string& relative) const
{
    // A missing file reads as an empty string.
    std::ifstream in(SharePath(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool SmbServer::Exists(const std::string& relative) const
{
    struct stat st;
    // Uses lstat, so a symbolic link counts as existing even when its target is missing.
    return lstat(SharePath(relative).c_str(), &st) == 0;
}

bool SmbServer::Client(const std::string& command, std::string* output) const
{
    std::string service = "//127.0.0.1/" + m_share;
    // The password on the command line of a test program only; it never leaves the machine.
    return RunProgram({kSmbclient, service, "-p", std::to_string(m_port), "-U", m_user + "%" + m_password,
                       "-m", "SMB3", "-c", command},
                      "", output) == 0;
}
