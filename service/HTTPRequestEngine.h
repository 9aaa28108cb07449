// The static page server: answers GET requests under a configured URL prefix with the files of a
// configured folder, as "text/html". It knows nothing of the request engine or the archive.
//
// The HTTP element of the Configuration document configures it:
//   URL   the prefix "http://HOST[:PORT]/PATH/"; HOST is an IPv4 address, "localhost", or "+" or
//         "*" for every interface (any other name: every interface, and only requests whose Host
//         header names it are served). Without URL the server is not configured and never starts.
//   Root  the folder of the pages (required with URL).
// Configure binds the listening socket (so a port in use fails the configuration); Start hands it
// to one polling thread of libmicrohttpd; Stop ends that thread and closes the socket (a later
// Start binds the same port again). One bad request is answered (404 or 500) and never stops the
// server.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include "core/Status.h"
#include "platform/Sockets.h"
#include "platform/WinTypes.h"
#include "service/RequestEngine.h"

struct MHD_Daemon;
class CXMLNode;
class CPageFile;
class CWFSearchAPI;

class CHTTPRequestEngine
{
public:
    // What one request is answered with: a body in memory, or a page that is sent from its file
    // block by block (so a page of any size costs one block of memory).
    struct CAnswer
    {
        unsigned status = 404;
        std::string body;
        std::shared_ptr<CPageFile> page;  // set for a page: the body is read from it
    };

    // The page server of the service module is engine number 1; it keeps the binding and the
    // add-in table only as the module hands them to every engine.
    CHTTPRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns);
    // Stops and closes the listening socket.
    virtual ~CHTTPRequestEngine();
    CHTTPRequestEngine(const CHTTPRequestEngine&) = delete;
    CHTTPRequestEngine& operator=(const CHTTPRequestEngine&) = delete;

    // Reads URL and Root when URL is present, parses the prefix and binds the listener. Failures
    // are operating-system errors: 87 with the URL for a prefix that cannot be served, the socket
    // error of a failed bind (10048 when the port is in use). A second call replaces the first.
    CStatus Configure(CXMLNode& element);
    // Starts the polling thread; nothing (success) while not configured or already running.
    CStatus Start();
    bool IsRunning() const;
    // Ends the polling thread; a request being answered is finished first.
    void Stop();

    bool IsConfigured() const { return m_configured; }
    const std::wstring& GetRoot() const { return m_root; }
    // The configured port (the one the system chose for port 0), 0 while not configured.
    WORD ListeningPort() const { return m_configured ? m_port : 0; }

    // The answer to one request: method, the request target's path as received (still
    // percent-encoded) and the Host header (may be empty).
    CAnswer Answer(const std::string& method, const std::string& target, const std::string& host) const;

    // Splits a URL prefix; false for anything that cannot be served (another scheme, a bad port,
    // an IPv6 host, no host). address: host order; anyHost: bind every interface; hostName: the
    // name a Host header must carry (empty: any).
    static bool ParseUrlPrefix(const std::wstring& url, DWORD& address, WORD& port, std::string& path,
                               std::string& hostName);
    // A host of a URL prefix as an address to bind (host order): an IPv4 address, "localhost", or
    // "+" or "*" for every interface; false for anything else.
    static bool ParseHostAddress(const std::string& host, DWORD& address);
    // Percent-decodes a request path and checks it: false for a path that does not start with '/',
    // a bad escape, a NUL (also "%00"), a '\', a ':' or a ".." segment.
    static bool DecodeRequestPath(const std::string& target, std::string& path);

private:
    CStatus ReadPage(const std::string& path, CAnswer& answer) const;
    CStatus Listen();
    void CloseListener();

    const DWORD m_engineNumber;
    CWFSearchAPI* const m_searchProvider;
    const CAddInProviderTable* const m_addIns;

    std::wstring m_url;
    std::wstring m_root;
    std::string m_pathPrefix;  // begins and ends with '/'
    std::string m_hostName;    // empty: any Host header
    bool m_configured = false;
    DWORD m_address = 0;
    WORD m_port = 0;
    SOCKET m_listener = INVALID_SOCKET;  // bound by Configure and Start, closed by Stop

    mutable std::mutex m_lock;  // guards the daemon pointer against a concurrent Start/Stop
    MHD_Daemon* m_daemon = nullptr;
};
