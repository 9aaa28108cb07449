// Real FTP servers for the transfer tests, each on loopback on a free port with its own folder
// and configuration in a temporary folder, stopped by pid when the object goes.
//   vsftpd     anonymous login (any password), writing into Folder();
//   pyftpdlib  user/password, or one of the scripted behaviours of ftp_scripted_server.py;
//   raw        ftp_raw_server.py: replies byte by byte, an unexpected QUIT reply, and servers
//              that fall silent (no greeting, no answer to QUIT, no final reply).
#pragma once
#include <sys/types.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "tests/support/TempDir.h"

class FtpServer
{
public:
    enum class Kind
    {
        Vsftpd,
        Pyftpdlib,
        Raw,
    };

    struct Options
    {
        Kind kind = Kind::Pyftpdlib;
        // pyftpdlib: a mode of ftp_scripted_server.py ("plain" is the stock server);
        // raw: "bytewise", "badquit", "flood", "trickle", "silent", "hangquit" or "stallmute".
        std::string mode = "plain";
        bool ipv6 = false;  // pyftpdlib only: listen on ::1
        std::string address;  // pyftpdlib only: an IPv4 loopback address other than 127.0.0.1
        // vsftpd variants
        bool noAnonPassword = false;  // USER is answered by 230
        bool banner = false;          // a greeting of three "220-" lines and a "220 " line
        bool otherWrite = true;       // false: DELE and RNFR refused with 550
        // pyftpdlib: "COMMAND argument=reply line" answers that command with that reply instead
        // (e.g. "MKD b=550 Refused."); a reply "!hold" answers it only once Release() is called.
        std::vector<std::string> replies;
        // pyftpdlib: the login it accepts (empty: "tester" and a random password).
        std::string user;
        std::string password;
        // Called with each port picked for the server, before the server is started on it: a
        // test takes the port here as another program could.
        std::function<void(unsigned short port)> portPicked;
    };

    // Throws std::runtime_error when the server does not come up, with what it printed.
    explicit FtpServer(Options options);
    static std::unique_ptr<FtpServer> Vsftpd();
    static std::unique_ptr<FtpServer> Pyftpdlib(const std::string& mode = "plain");
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    unsigned short Port() const { return m_port; }
    // vsftpd and pyftpdlib: the first of the ports the server takes its passive data
    // connections on, and their number (0 and 0: the kernel picks them).
    unsigned short PassiveFirst() const { return m_passiveFirst; }
    unsigned PassiveCount() const { return m_passiveCount; }
    std::wstring PortText() const { return std::to_wstring(m_port); }
    const char* Host() const
    {
        return m_options.ipv6 ? "::1" : m_options.address.empty() ? "127.0.0.1" : m_options.address.c_str();
    }
    // The user and password the server accepts (vsftpd: anonymous, any password).
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    // The folder the server serves; logins start there.
    std::string Folder() const { return m_temp.Sub("root"); }
    std::string Path(const std::string& relative) const { return Folder() + "/" + relative; }
    const Options& GetOptions() const { return m_options; }
    bool IsVsftpd() const { return m_options.kind == Kind::Vsftpd; }
    std::string Name() const;
    // What the server wrote to its output (for failure messages).
    std::string Log() const;
    // pyftpdlib: the commands received so far, one an entry, in order (PASS shown as "PASS ***").
    std::vector<std::string> Transcript() const;
    // Forgets the commands received so far.
    void ClearTranscript();
    // pyftpdlib: commands held by a "!hold" reply rule are carried out (true), or held again (false).
    void Release(bool released = true);
    // pyftpdlib: ClearTranscript once every session opened so far has closed (waited for up to a
    // minute; false if some never did). A service job's pooled connections say QUIT after the job
    // is already Complete; cleared earlier, those land in the next job's transcript.
    bool ClearTranscriptWhenIdle();
    // Ends the server at once (SIGKILL), as a crash or a pulled cable would: every connection
    // drops without a reply.
    void Kill();

    // Whether ::1 can be bound on this machine.
    static bool Ipv6Available();

private:
    // How long a server may take to accept connections (a loaded two-core machine included).
    static constexpr int kReadySeconds = 120;
    // Enough that a passive data port is found among the server's few random tries (vsftpd
    // makes nine) while another of its sessions, or another server, listens on some of them.
    static constexpr unsigned kPassivePorts = 256;
    enum class Start
    {
        Ready,
        Ended,   // it exited before it accepted connections
        Silent,  // it runs but accepted nothing in time (stopped again)
    };
    Start TryStart();
    void Stop();

    Options m_options;
    TempDir m_temp;
    unsigned short m_port = 0;
    unsigned short m_passiveFirst = 0;
    unsigned m_passiveCount = 0;
    pid_t m_pid = -1;
    std::string m_user;
    std::string m_password;
};

// Bytes of a file, and a file of given bytes (folders made).
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Every file and folder below a folder, relative to it, sorted; folders end in "/".
std::vector<std::string> TreeOf(const std::string& folder);
// Deterministic content of n bytes that differs at every position of a 251-byte cycle.
std::string PatternBytes(size_t n, unsigned seed = 1);
