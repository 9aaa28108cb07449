/*
 * Makes a throwaway local group and user with the shadow tools, sets the password through
 * chpasswd's standard input and reads back the numeric ids. The destructor deletes only what the
 * constructor got as far as creating. Each step that fails stops the constructor, leaving Made()
 * false and the tool's output in Error().
 */
#include "tests/support/servers/TestUser.h"
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <atomic>
#include "tests/support/servers/RunProgram.h"

namespace
{
// Together with the process id this keeps names unique: each TestUser in a process takes the next
// number.
std::atomic<int> g_counter{0};
const char* const kUseradd = "/usr/sbin/useradd";
const char* const kUserdel = "/usr/sbin/userdel";
const char* const kGroupadd = "/usr/sbin/groupadd";
const char* const kGroupdel = "/usr/sbin/groupdel";
const char* const kChpasswd = "/usr/sbin/chpasswd";

// useradd and friends take a lock on the user database; another program holding it briefly is
// no failure.
int RunRetried(const std::vector<std::string>& argv, const std::string& input, std::string* output)
{
    int rc = -1;
    // Twenty attempts 200 ms apart ride out about four seconds of a held user-database lock; after
    // the last one the failing code is returned as it is.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        rc = RunProgram(argv, input, output);
        // Code 9 is not retried, but it is still non-zero, so the caller reports it as a failure.
        if (rc == 0 || rc == 9 /* name in use */)
            return rc;
        usleep(200000);
    }
    return rc;
}
}  // namespace

std::string TestUser::Unavailable()
{
    if (geteuid() != 0)
        return "needs root (making users, logons and impersonation)";
    for (const char* program : {kUseradd, kUserdel, kGroupadd, kGroupdel, kChpasswd})
        if (access(program, X_OK) != 0)
            return std::string("missing ") + program;
    return std::string();
}

TestUser::TestUser(const std::string& password) : m_password(password)
{
    // Example: in process 4321 the third TestUser gets the tag "4321x2", the user "tvfu4321x2" and
    // the group "tvfg4321x2".
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(g_counter.fetch_add(1));
    m_name = "tvfu" + tag;
    m_group = "tvfg" + tag;
    std::string output;
    if (RunRetried({kGroupadd, m_group}, "", &output) != 0)
    {
        m_error = "groupadd: " + output;
        return;
    }
    m_groupMade = true;
    // -M makes no home and -N no group named after the user, so the own group is only a
    // supplementary one and Gid() is whatever primary group useradd assigns.
    if (RunRetried({kUseradd, "-M", "-N", "-s", "/usr/sbin/nologin", "-G", m_group, m_name}, "", &output) != 0)
    {
        m_error = "useradd: " + output;
        return;
    }
    m_made = true;
    // m_userAdded is kept apart from m_made: a later failure clears m_made, yet the destructor
    // must still delete the user.
    m_userAdded = true;
    if (RunRetried({kChpasswd}, m_name + ":" + m_password + "\n", &output) != 0)
    {
        m_error = "chpasswd: " + output;
        m_made = false;
        return;
    }
    struct passwd* pw = getpwnam(m_name.c_str());
    struct group* gr = getgrnam(m_group.c_str());
    if (!pw || !gr)
    {
        m_error = "user or group not found after creation";
        m_made = false;
        return;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_groupId = gr->gr_gid;
}

TestUser::~TestUser()
{
    std::string output;
    if (m_userAdded)
        RunRetried({kUserdel, "-f", m_name}, "", &output);
    if (m_groupMade)
        RunRetried({kGroupdel, m_group}, "", &output);
}
