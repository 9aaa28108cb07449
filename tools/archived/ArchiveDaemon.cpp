#include "tools/archived/ArchiveDaemon.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include "platform/Environment.h"
#include "platform/PipeProtocol.h"

namespace tavarchived {

namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
// Thread ids stay below 2^22, so an id with bit 30 set belongs to nobody.
constexpr uint32_t kForeignIdBit = 0x40000000;
constexpr uint32_t kNotificationTest = 1;
constexpr int kSocketBuffer = (int)(tavpipe::kMaxAnswerMessage + 4096);
// While descriptors run out, accepting rests this long unless a connection ends first.
constexpr int kAcceptPauseMs = 250;

using Clock = std::chrono::steady_clock;

void Wake(int fd)
{
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void Drain(int fd)
{
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0)
    {
    }
}

bool ParseNumber(const char* text, unsigned long long& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end && *end == 0;
}

bool ParseU32(const char* text, uint32_t& value)
{
    unsigned long long v;
    if (!ParseNumber(text, v) || v > 0xFFFFFFFFull)
        return false;
    value = (uint32_t)v;
    return true;
}

// Creates the socket's folder owner-only when it is missing (its parents with the usual mode).
bool MakeSocketFolder(const std::string& path, std::string& error)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string folder = path.substr(0, slash);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
            return true;
        error = folder + " is not a folder";
        return false;
    }
    for (size_t pos = 1; pos < folder.size(); ++pos)
    {
        if (folder[pos] != '/')
            continue;
        std::string parent = folder.substr(0, pos);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = "cannot create " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool IsAnsweredCode(uint32_t code)
{
    switch (code)
    {
    case 0x93000:
    case 0x93030:
    case 0x93034:
    case 0x93054:
    case 0x93058:
    case 0x93068:
        return true;
    default:
        return false;
    }
}

std::string Usage()
{
    return "usage: TavrennService [--socket PATH] [--threads N] [--log FILE] [--log-limit MIB]\n"
           "       [--allow-uid UID] [--max-connections N] [--max-in-flight N] [--send-timeout MS]\n"
           "       test switches: [--nt-status] [--old-archive-info] [--status CODE=STATUS]\n"
           "       [--reverse N] [--drop-every N] [--close-after N] [--notify-every N]\n"
           "       [--oversize-every N] [--bad-length-every N] [--wrong-id-every N]\n";
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    struct Counted
    {
        const char* name;
        unsigned Options::*field;
    };
    static const Counted counted[] = {
        {"--threads", &Options::threads},
        {"--max-connections", &Options::maxConnections},
        {"--max-in-flight", &Options::maxInFlight},
        {"--send-timeout", &Options::sendTimeoutMs},
        {"--reverse", &Options::reverseBatch},
        {"--drop-every", &Options::dropEvery},
        {"--close-after", &Options::closeAfter},
        {"--notify-every", &Options::notifyEvery},
        {"--oversize-every", &Options::oversizeEvery},
        {"--bad-length-every", &Options::badLengthEvery},
        {"--wrong-id-every", &Options::wrongIdEvery},
    };
    for (int i = 0; i < argc; ++i)
    {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool handled = false;
        for (const auto& c : counted)
        {
            if (arg != c.name)
                continue;
            uint32_t n;
            if (!ParseU32(value, n) || n > 100000)
            {
                error = arg + " needs a count";
                return false;
            }
            options.*c.field = n;
            ++i;
            handled = true;
        }
        if (handled)
            continue;
        if (arg == "--nt-status")
            options.ntStatus = true;
        else if (arg == "--old-archive-info")
            options.oldArchiveInfo = true;
        else if (arg == "--socket" || arg == "--log")
        {
            if (!value || !*value)
            {
                error = arg + " needs a path";
                return false;
            }
            (arg == "--socket" ? options.socketPath : options.logPath) = value;
            ++i;
        }
        else if (arg == "--log-limit")
        {
            uint32_t mib;
            if (!ParseU32(value, mib) || mib < 1 || mib > 65536)
            {
                error = "--log-limit needs a size in MiB (1 to 65536)";
                return false;
            }
            options.logLimitBytes = (uint64_t)mib << 20;
            ++i;
        }
        else if (arg == "--allow-uid")
        {
            uint32_t uid;
            if (!ParseU32(value, uid))
            {
                error = "--allow-uid needs a user id";
                return false;
            }
            options.allowedUids.push_back(uid);
            ++i;
        }
        else if (arg == "--status")
        {
            std::string v = value ? value : "";
            size_t eq = v.find('=');
            uint32_t code, status;
            if (eq == std::string::npos || !ParseU32(v.substr(0, eq).c_str(), code) ||
                !ParseU32(v.substr(eq + 1).c_str(), status))
            {
                error = "--status needs CODE=STATUS";
                return false;
            }
            options.fixedStatus[code] = (int32_t)status;
            ++i;
        }
        else
        {
            error = "unknown argument " + arg;
            return false;
        }
    }
    if (options.threads == 0 || options.maxConnections == 0 || options.maxInFlight == 0)
    {
        error = "--threads, --max-connections and --max-in-flight need at least 1";
        return false;
    }
    return true;
}

struct CArchiveDaemon::Outgoing
{
    std::vector<uint8_t> message;
    bool answersRequest = false;  // its leaving ends a request in flight
};

struct CArchiveDaemon::Connection
{
    int fd = -1;
    int wake = -1;  // eventfd: the outbox or the count in flight changed
    uint64_t number = 0;
    uint32_t peerUid = 0;
    std::thread reader;
    std::atomic<bool> ended{false};
    unsigned requests = 0;  // reader thread only

    std::mutex sendLock;    // guards everything below; never held across a wait
    std::vector<std::vector<Outgoing>> batch;
    std::deque<Outgoing> outbox;  // in order, waiting for room in the peer's socket
    Clock::time_point stuckSince;  // when the outbox last made no progress
    unsigned inFlight = 0;         // requests read whose answers have not left

    ~Connection()
    {
        if (fd >= 0)
            close(fd);
        if (wake >= 0)
            close(wake);
    }
};

CArchiveDaemon::CArchiveDaemon(Options options, Handler handler, QuickHandler quick)
    : m_options(std::move(options)), m_handler(std::move(handler)), m_quick(std::move(quick))
{
}

CArchiveDaemon::~CArchiveDaemon()
{
    Stop();
}

bool CArchiveDaemon::Start(std::string& error)
{
    if (m_started)
    {
        error = "already started";
        return false;
    }
    if (m_options.socketPath.empty())
        m_options.socketPath = ArchivePipePath();
    const std::string& path = m_options.socketPath;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
    {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!MakeSocketFolder(path, error))
        return false;

    // A socket left behind by a daemon that is gone is replaced; a live one or any other file is not.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
    {
        if (!S_ISSOCK(st.st_mode))
        {
            error = path + " exists and is not a socket";
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, (sockaddr*)&addr, sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (live)
        {
            error = "another archive service listens on " + path;
            return false;
        }
        unlink(path.c_str());
    }

    if (!m_options.logPath.empty())
    {
        m_log = std::fopen(m_options.logPath.c_str(), "a");
        if (!m_log)
        {
            error = "cannot open log " + m_options.logPath + ": " + std::strerror(errno);
            return false;
        }
        setvbuf(m_log, nullptr, _IOLBF, 0);
        struct stat held{};
        m_logBytes = fstat(fileno(m_log), &held) == 0 ? (uint64_t)held.st_size : 0;
    }

    m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        Stop();
        return false;
    }
    mode_t old = umask(0177);
    int rc = bind(m_listen, (sockaddr*)&addr, sizeof addr);
    umask(old);
    if (rc != 0 || listen(m_listen, 16) != 0)
    {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(m_listen);
        m_listen = -1;
        Stop();
        return false;
    }
    if (lstat(path.c_str(), &st) == 0)
        m_socketInode = st.st_ino;
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    m_started = true;
    m_stopping = false;
    for (unsigned i = 0; i < m_options.threads; ++i)
        m_workers.emplace_back(&CArchiveDaemon::WorkLoop, this);
    m_acceptThread = std::thread(&CArchiveDaemon::AcceptLoop, this);
    Log("listening on %s with %u workers", path.c_str(), m_options.threads);
    return true;
}

void CArchiveDaemon::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    WakeAcceptor();
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& c : m_connections)
        {
            shutdown(c->fd, SHUT_RDWR);
            Wake(c->wake);
        }
    }
    ReapConnections(true);
    m_queueSignal.notify_all();
    for (auto& w : m_workers)
        w.join();
    m_workers.clear();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.clear();
    }
    if (m_listen >= 0)
    {
        close(m_listen);
        m_listen = -1;
        struct stat st;
        if (lstat(m_options.socketPath.c_str(), &st) == 0 && st.st_ino == m_socketInode)
            unlink(m_options.socketPath.c_str());
    }
    for (int& fd : m_stopPipe)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (m_started)
        Log("stopped");
    m_started = false;
    std::lock_guard<std::mutex> guard(m_logLock);
    if (m_log)
    {
        std::fclose(m_log);
        m_log = nullptr;
    }
}

Counters CArchiveDaemon::GetCounters() const
{
    std::lock_guard<std::mutex> guard(m_countLock);
    return m_counters;
}

void CArchiveDaemon::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogLines(nullptr, format, args);
    va_end(args);
}

void CArchiveDaemon::LogAfter(const char* earlier, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogLines(earlier, format, args);
    va_end(args);
}

void CArchiveDaemon::LogLines(const char* earlier, const char* format, va_list args)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    // Formatted whole first: a line-buffered stream writes what one fwrite gives it at once,
    // where a printf to it writes every line on its own.
    char text[sizeof line + 256];
    int length = earlier
                     ? std::snprintf(text, sizeof text, "TavrennService: %.200s\nTavrennService: %s\n", earlier, line)
                     : std::snprintf(text, sizeof text, "TavrennService: %s\n", line);
    if (length <= 0)
        return;
    size_t size = std::min((size_t)length, sizeof text - 1);
    text[size - 1] = '\n';  // a cut line still ends
    std::lock_guard<std::mutex> guard(m_logLock);
    std::fwrite(text, 1, size, m_log ? m_log : stderr);
    if (!m_log)
        return;
    // Every call is logged: a long-running daemon keeps the newest lines and one older file.
    m_logBytes += size;
    if (m_logBytes < m_options.logLimitBytes)
        return;
    std::fclose(m_log);
    std::rename(m_options.logPath.c_str(), (m_options.logPath + ".1").c_str());
    m_log = std::fopen(m_options.logPath.c_str(), "a");
    m_logBytes = 0;
    if (m_log)
        setvbuf(m_log, nullptr, _IOLBF, 0);
}

bool CArchiveDaemon::PeerAllowed(int fd, uint32_t& uid) const
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    for (uint32_t allowed : m_options.allowedUids)
        if (allowed == cred.uid)
            return true;
    return false;
}

void CArchiveDaemon::WakeAcceptor()
{
    if (m_stopPipe[1] >= 0)
    {
        char b = 1;
        ssize_t ignored = write(m_stopPipe[1], &b, 1);
        (void)ignored;
    }
}

void CArchiveDaemon::AcceptLoop()
{
    bool paused = false;
    for (;;)
    {
        // Ended connections are reaped on every pass, so their descriptors come back even when
        // nobody connects any more.
        ReapConnections(false);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
        }
        pollfd fds[2] = {{m_listen, (short)(paused ? 0 : POLLIN), 0}, {m_stopPipe[0], POLLIN, 0}};
        int ready = poll(fds, 2, paused ? kAcceptPauseMs : -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            Log("poll failed: %s", std::strerror(errno));
            return;
        }
        if (fds[1].revents)
        {
            Drain(m_stopPipe[0]);
            paused = false;  // a connection ended (or the stop, seen at the top)
            continue;
        }
        if (paused)
        {
            paused = false;  // the pause is over: try again
            continue;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
                continue;
            // Out of descriptors or memory: accepting again at once would fail again and spin;
            // rest until a connection ends or the pause is over.
            paused = true;
            {
                std::lock_guard<std::mutex> guard(m_countLock);
                ++m_counters.acceptPauses;
            }
            Log("accept failed: %s; accepting pauses", std::strerror(error));
            continue;
        }
        uint32_t uid = 0;
        if (!PeerAllowed(fd, uid))
        {
            // Counted before the close, which is all the peer sees of it.
            {
                std::lock_guard<std::mutex> guard(m_countLock);
                ++m_counters.refusedPeers;
            }
            Log("refused a peer running as user %u", uid);
            close(fd);
            continue;
        }
        // Reaped again first: a connection that ended since the top of the pass frees its place.
        ReapConnections(false);
        size_t open;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            open = m_connections.size();
        }
        int wake = open < m_options.maxConnections ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
        if (wake < 0)
        {
            {
                std::lock_guard<std::mutex> guard(m_countLock);
                ++m_counters.refusedConnections;
            }
            if (open >= m_options.maxConnections)
                Log("refused a connection: %zu connections are open", open);
            else
                Log("refused a connection: %s", std::strerror(errno));
            close(fd);
            continue;
        }
        int size = kSocketBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->wake = wake;
        connection->peerUid = uid;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;  // the connection closes with its last reference
            connection->number = m_nextConnection++;
            m_connections.push_back(connection);
            {
                // Counted before its reader starts, which may answer the peer at once.
                std::lock_guard<std::mutex> count(m_countLock);
                ++m_counters.connections;
            }
            try
            {
                connection->reader = std::thread(&CArchiveDaemon::ReadLoop, this, connection);
            }
            catch (const std::system_error&)
            {
                // No thread for it: it ends at once and is reaped on the next pass.
                m_connections.pop_back();
                Log("connection %llu: no reader thread", (unsigned long long)connection->number);
                continue;
            }
        }
        Log("connection %llu from user %u", (unsigned long long)connection->number, uid);
    }
}

// Joins the readers of ended connections (all connections when stopping) outside the lock, and
// drops the queued jobs of ended connections unworked.
void CArchiveDaemon::ReapConnections(bool all)
{
    std::list<std::shared_ptr<Connection>> done;
    uint64_t skipped = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            if (all || (*it)->ended)
            {
                done.push_back(*it);
                it = m_connections.erase(it);
            }
            else
                ++it;
        }
        auto end = std::remove_if(m_queue.begin(), m_queue.end(), [](const Job& j) { return j.connection->ended.load(); });
        skipped = (uint64_t)(m_queue.end() - end);
        m_queue.erase(end, m_queue.end());
    }
    if (skipped)
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        m_counters.skippedJobs += skipped;
    }
    for (auto& c : done)
        if (c->reader.joinable())
            c->reader.join();
}

void CArchiveDaemon::CloseConnection(Connection& connection)
{
    shutdown(connection.fd, SHUT_RDWR);
}

// The reader of one connection: reads requests while fewer than the cap are in flight, and sends
// what the outbox holds as the peer makes room. It ends when the peer closes, an empty message
// arrives, the daemon stops, or the outbox has been stuck past the send time limit.
void CArchiveDaemon::ReadLoop(std::shared_ptr<Connection> connection)
{
    Connection& c = *connection;
    const auto limit = std::chrono::milliseconds(m_options.sendTimeoutMs);
    for (;;)
    {
        bool wantRead, wantWrite, idle;
        Clock::time_point deadline;
        {
            std::lock_guard<std::mutex> guard(c.sendLock);
            wantRead = c.inFlight < m_options.maxInFlight;
            wantWrite = !c.outbox.empty();
            idle = c.inFlight == 0;
            deadline = c.stuckSince + limit;
        }
        if (idle && !wantWrite)
        {
            // Nothing in flight: no worker can touch the outbox or wake the reader, so it waits in
            // the receive itself (a stop's shutdown ends it) and saves a poll per request.
            if (!ReadOne(connection, true))
                break;
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                break;
            continue;
        }
        int timeout = -1;
        if (wantWrite)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left <= 0 ? 0 : (int)std::min<long long>(left + 1, 60000);
        }
        pollfd fds[2] = {{c.fd, (short)((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0}, {c.wake, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            Drain(c.wake);
        if (wantWrite)
        {
            std::unique_lock<std::mutex> guard(c.sendLock);
            if (!Flush(c))
                break;  // the socket failed
            if (!c.outbox.empty() && Clock::now() >= c.stuckSince + limit)
            {
                guard.unlock();
                {
                    std::lock_guard<std::mutex> count(m_countLock);
                    ++m_counters.droppedPeers;
                }
                Log("connection %llu: dropped, its socket stayed full for %u ms", (unsigned long long)c.number,
                    m_options.sendTimeoutMs);
                break;
            }
        }
        short seen = fds[0].revents;
        if (wantRead && (seen & (POLLIN | POLLHUP | POLLERR)))
        {
            if (!ReadOne(connection, false))
                break;
        }
        else if (seen & (POLLHUP | POLLERR))
            break;  // gone while at the cap: nothing it sent is worth working any more
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            break;
    }
    CloseConnection(c);
    Log("connection %llu closed", (unsigned long long)c.number);
    // Ended before it is counted: whoever sees the count finds its jobs skipped.
    c.ended = true;
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        ++m_counters.closedConnections;
    }
    WakeAcceptor();
}

// Reads one message; false when the connection is over.
bool CArchiveDaemon::ReadOne(const std::shared_ptr<Connection>& connection, bool wait)
{
    Connection& c = *connection;
    std::vector<uint8_t> header(tavpipe::kRequestHeader);
    // Size the message before allocating: a declared length is never trusted.
    ssize_t size;
    do
        size = recv(c.fd, header.data(), header.size(), MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    while (size < 0 && errno == EINTR);
    if (size < 0 && errno == EAGAIN)
        return true;
    if (size <= 0)
        return false;  // closed (an empty message is no request either)
    ++c.requests;
    if (m_options.closeAfter && c.requests >= m_options.closeAfter)
    {
        Log("connection %llu: closing at request %u (test switch)", (unsigned long long)c.number, c.requests);
        return false;
    }
    std::vector<uint8_t> message;
    std::string fault;
    if ((size_t)size > tavpipe::kMaxRequestMessage)
    {
        // Consume it truncated: only its header is kept.
        recv(c.fd, header.data(), header.size(), MSG_TRUNC | MSG_DONTWAIT);
        message.assign(header.begin(), header.end());
        fault = "message of " + std::to_string(size) + " bytes is above the limit";
    }
    else
    {
        message.resize((size_t)size);
        ssize_t got = recv(c.fd, message.data(), message.size(), MSG_DONTWAIT);
        if (got != size)
            return false;
        tavpipe::Request request;
        fault = tavpipe::ParseRequest(message.data(), message.size(), request);
        if (fault.empty())
        {
            char requestLine[160];
            std::snprintf(requestLine, sizeof requestLine,
                          "connection %llu: request id %u handle %u code 0x%X in %u out %u",
                          (unsigned long long)c.number, (uint32_t)request.id, request.handle, request.code,
                          request.inputLength, request.outputLength);
            {
                std::lock_guard<std::mutex> guard(m_countLock);
                ++m_counters.requests;
            }
            {
                std::lock_guard<std::mutex> guard(c.sendLock);
                ++c.inFlight;
            }
            // A call that cannot wait costs no hand-off to a worker and back; its request line
            // goes out with its answer line, in one write.
            if (m_quick && AnswerNow(connection, message.data(), message.size(), requestLine))
                return true;
            Log("%s", requestLine);
            std::lock_guard<std::mutex> guard(m_lock);
            m_queue.push_back(Job{connection, std::move(message)});
            m_queueSignal.notify_one();
            return true;
        }
    }
    // A message that breaks the layout is answered with ERROR_INVALID_PARAMETER when its id is readable.
    uint32_t id = message.size() >= 12 ? tavpipe::GetU32(message.data() + 8) : 0;
    Log("connection %llu: bad message (id %u): %s", (unsigned long long)c.number, id, fault.c_str());
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        ++m_counters.badMessages;
    }
    if (id != 0)
    {
        {
            std::lock_guard<std::mutex> guard(c.sendLock);
            ++c.inFlight;
        }
        std::vector<Outgoing> unit;
        unit.push_back(Outgoing{tavpipe::BuildAnswer(id, (int32_t)kErrorInvalidParameter, nullptr, 0), true});
        Queue(c, std::move(unit));
    }
    return true;
}

void CArchiveDaemon::WorkLoop()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_queueSignal.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        Work(job);
    }
}

void CArchiveDaemon::Work(Job& job)
{
    if (job.connection->ended)
    {
        // Nobody would read the answer: the work is not done at all.
        std::lock_guard<std::mutex> guard(m_countLock);
        ++m_counters.skippedJobs;
        return;
    }
    tavpipe::Request request;
    if (!tavpipe::ParseRequest(job.message.data(), job.message.size(), request).empty())
        return;  // checked by the reader already
    int32_t status = 0;
    std::vector<uint8_t> data;
    Answer(request.code, request.input, request.inputLength, request.outputLength, false, status, data);
    Deliver(job.connection, (uint32_t)request.id, status, std::move(data), request.outputLength);
}

// On the reader: answers a well-formed request when the quick handler can; false leaves it to the
// pool. The answer is sent as a worker sends one: without waiting, the rest left to the outbox.
bool CArchiveDaemon::AnswerNow(const std::shared_ptr<Connection>& connection, const uint8_t* message, size_t size,
                               const char* requestLine)
{
    tavpipe::Request request;
    if (!tavpipe::ParseRequest(message, size, request).empty())
        return false;
    int32_t status = 0;
    std::vector<uint8_t> data;
    if (!Answer(request.code, request.input, request.inputLength, request.outputLength, true, status, data))
        return false;
    Deliver(connection, (uint32_t)request.id, status, std::move(data), request.outputLength, requestLine);
    return true;
}

bool CArchiveDaemon::CallHandler(bool now, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                 uint32_t* returned, uint32_t& result)
{
    if (!now)
    {
        result = m_handler(code, in, inLen, out, outLen, returned);
        return true;
    }
    return m_quick(code, in, inLen, out, outLen, returned, &result);
}

// The answer's status and data. With now, only what the quick handler answers: false when it
// declined (nothing is answered then).
bool CArchiveDaemon::Answer(uint32_t code, const uint8_t* input, uint32_t inputLength, uint32_t outputLength,
                            bool now, int32_t& status, std::vector<uint8_t>& data)
{
    data.clear();
    auto fixed = m_options.fixedStatus.find(code);
    if (fixed != m_options.fixedStatus.end())
    {
        status = fixed->second;
        return true;
    }
    uint32_t result = 0;
    if (!IsAnsweredCode(code) || !m_handler)
        result = kErrorInvalidParameter;
    else if (code == 0x93000 && m_options.oldArchiveInfo)
    {
        // An older service knows only the 816-byte form.
        if (outputLength != tavpipe::kOldArchiveInfoLength)
            result = kErrorInvalidParameter;
        else
        {
            std::vector<uint8_t> record(tavpipe::kArchiveInfoLength, 0);
            uint32_t returned = 0;
            if (!CallHandler(now, code, input, inputLength, record.data(), (uint32_t)record.size(), &returned, result))
                return false;
            if (result == 0)
            {
                data.resize(tavpipe::kOldArchiveInfoLength);
                tavpipe::OldArchiveInfoFromNew(record.data(), data.data());
            }
        }
    }
    else
    {
        data.assign(outputLength, 0);
        uint32_t returned = 0;
        if (!CallHandler(now, code, input, inputLength, data.data(), outputLength, &returned, result))
            return false;
        data.resize(result == 0 && returned <= outputLength ? returned : 0);
    }
    if (result != 0)
    {
        data.clear();
        status = m_options.ntStatus ? (int32_t)tavpipe::NtStatusFromWin32(result) : (int32_t)result;
    }
    return true;
}

// requestLine: the request's log line when it is still to be written (with the answer's).
void CArchiveDaemon::Deliver(const std::shared_ptr<Connection>& connection, uint32_t id, int32_t status,
                             std::vector<uint8_t> data, uint32_t outputLength, const char* requestLine)
{
    uint64_t serial = ++m_answerSerial;
    auto every = [serial](unsigned n) { return n != 0 && serial % n == 0; };
    if (every(m_options.dropEvery))
    {
        LogAfter(requestLine, "connection %llu: answer for id %u dropped (test switch)",
                 (unsigned long long)connection->number, id);
        {
            std::lock_guard<std::mutex> guard(m_countLock);
            ++m_counters.dropped;
        }
        AnswerLeft(*connection);
        return;
    }
    std::vector<Outgoing> unit;
    if (every(m_options.notifyEvery))
        unit.push_back(Outgoing{tavpipe::BuildNotification(kNotificationTest, 32), false});
    if (every(m_options.oversizeEvery) && status == 0)
        data.resize((size_t)outputLength + 64, 0xA5);
    std::vector<uint8_t> answer = tavpipe::BuildAnswer(id, status, data.data(), (uint32_t)data.size());
    if (every(m_options.badLengthEvery))
        tavpipe::PutU32(answer.data() + 12, (uint32_t)data.size() + 64);
    if (every(m_options.wrongIdEvery))
    {
        std::vector<uint8_t> foreign = answer;
        tavpipe::PutU32(foreign.data(), id | kForeignIdBit);
        unit.push_back(Outgoing{std::move(foreign), false});
    }
    unit.push_back(Outgoing{std::move(answer), true});
    LogAfter(requestLine, "connection %llu: answer id %u status %d data %zu", (unsigned long long)connection->number,
             id, status, data.size());

    if (m_options.reverseBatch > 1)
    {
        std::vector<Outgoing> reversed;
        {
            std::lock_guard<std::mutex> guard(connection->sendLock);
            connection->batch.push_back(std::move(unit));
            if (connection->batch.size() < m_options.reverseBatch)
                return;
            for (auto it = connection->batch.rbegin(); it != connection->batch.rend(); ++it)
                for (auto& m : *it)
                    reversed.push_back(std::move(m));
            connection->batch.clear();
        }
        Queue(*connection, std::move(reversed));
    }
    else
        Queue(*connection, std::move(unit));
}

// Appends to the outbox and sends what the peer has room for now; the rest waits for the reader.
void CArchiveDaemon::Queue(Connection& connection, std::vector<Outgoing> messages)
{
    bool wake;
    {
        std::lock_guard<std::mutex> guard(connection.sendLock);
        // The reader needs waking only to send what is left, or to read again after the cap.
        const bool capped = connection.inFlight >= m_options.maxInFlight;
        if (connection.outbox.empty())
            connection.stuckSince = Clock::now();
        for (auto& m : messages)
            connection.outbox.push_back(std::move(m));
        if (!Flush(connection))
            shutdown(connection.fd, SHUT_RDWR);  // the reader sees the end
        wake = capped || !connection.outbox.empty();
    }
    if (wake)
        Wake(connection.wake);
}

// Under the send lock: sends outbox messages until the peer's socket is full. False when the
// socket failed.
bool CArchiveDaemon::Flush(Connection& connection)
{
    while (!connection.outbox.empty())
    {
        Outgoing& next = connection.outbox.front();
        int error = SendNow(connection, next.message);
        if (error == EAGAIN)
            return true;
        if (error == EMSGSIZE && next.answersRequest)
        {
            // Too large for the socket: the caller is told so instead.
            next.message = tavpipe::BuildAnswer(tavpipe::GetU32(next.message.data()), (int32_t)kErrorNotEnoughMemory,
                                                nullptr, 0);
            continue;
        }
        bool answered = next.answersRequest;
        connection.outbox.pop_front();
        connection.stuckSince = Clock::now();
        if (answered && connection.inFlight > 0)
            --connection.inFlight;
        if (error != 0 && error != EMSGSIZE)
            return false;
    }
    return true;
}

// An answer that is never sent (a test switch) ends its request all the same.
void CArchiveDaemon::AnswerLeft(Connection& connection)
{
    {
        std::lock_guard<std::mutex> guard(connection.sendLock);
        if (connection.inFlight > 0)
            --connection.inFlight;
    }
    Wake(connection.wake);
}

// One non-blocking send: 0 when sent, else the errno.
int CArchiveDaemon::SendNow(Connection& connection, const std::vector<uint8_t>& message)
{
    // Counted before the send: the peer may read the counters as soon as it has the message. A
    // send that fails takes its count back.
    uint64_t Counters::*counter =
        tavpipe::GetU32(message.data()) == 0 ? &Counters::notifications : &Counters::answers;
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        ++(m_counters.*counter);
    }
    ssize_t sent;
    do
        sent = send(connection.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent == (ssize_t)message.size())
        return 0;
    int error = sent < 0 ? errno : EPIPE;
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        --(m_counters.*counter);
    }
    return error == EWOULDBLOCK ? EAGAIN : error;
}

}  // namespace tavarchived
