// Whether a server a test started is the one listening on its port. A port picked as free may be
// taken by another test's server before ours binds it; a connect alone would then find that other
// server ready and the test would talk to it.
#pragma once
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

// The socket inodes listening on a TCP port of this host (IPv4 and IPv6).
inline std::set<std::string> ListeningInodes(unsigned short port)
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos)
                continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// Whether the process pid holds a socket that listens on port.
inline bool ListensOn(pid_t pid, unsigned short port)
{
    const std::set<std::string> inodes = ListeningInodes(port);
    if (inodes.empty())
        return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir))
    {
        char target[128];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string text(target, static_cast<size_t>(n));
        // "socket:[12345]"
        if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)))
        {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace testsupport
