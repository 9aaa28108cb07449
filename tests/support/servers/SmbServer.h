// An smbd of its own for a test: its configuration, state and passdb in a temporary folder, one
// share ("media") on a folder owned by the test user, listening on a free loopback port only.
// Needs root and samba; Unavailable() says why it can't run.
#pragma once
#include <sys/types.h>
#include <string>
#include "tests/support/TempDir.h"

class SmbServer
{
public:
    static std::string Unavailable();

    // Starts smbd and adds the user (a system user that exists) to its passdb; ready when the
    // port accepts connections (up to 120 s, for a loaded machine). Error() tells a failure,
    // with what smbd printed.
    SmbServer(const std::string& user, const std::string& password, unsigned uid, unsigned gid);
    // SIGTERM, then waits for it (SIGKILL after a bounded wait).
    ~SmbServer();
    SmbServer(const SmbServer&) = delete;
    SmbServer& operator=(const SmbServer&) = delete;

    bool Running() const { return m_pid > 0 && m_error.empty(); }
    const std::string& Error() const { return m_error; }
    unsigned short Port() const { return m_port; }
    const std::string& ShareName() const { return m_share; }
    // The share's folder on disk, and a path inside it.
    const std::string& ShareFolder() const { return m_shareFolder; }
    std::string SharePath(const std::string& relative) const { return m_shareFolder + "/" + relative; }
    // Writes a file into the share (owned by the user), creating its folders.
    void WriteFile(const std::string& relative, const std::string& content) const;
    std::string ReadFile(const std::string& relative) const;
    bool Exists(const std::string& relative) const;

    // Runs one smbclient command on the share as the user ("setmode a.mxf +r"); true on success.
    bool Client(const std::string& command, std::string* output = nullptr) const;

private:
    // smbd's output and the end of its log.
    std::string Printed() const;
    void WriteConf();
    // Starts smbd on m_port and waits until it listens there; false with m_error set, and
    // m_portTaken when another program had the port.
    bool Launch();
    void Kill();

    TempDir m_root{"tavflow-smbd"};
    std::string m_user, m_password, m_share = "media", m_shareFolder, m_conf, m_error;
    unsigned m_uid, m_gid;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
    bool m_portTaken = false;
};
