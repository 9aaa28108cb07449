// The static page server over libmicrohttpd.
#include "service/HTTPRequestEngine.h"

#include <microhttpd.h>
#include <cstring>
#include <new>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Secrets.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

static const char THIS_MODULE[] = "HTTPRequestEngine";

// An open page, read block by block while it is sent. Pages are text: the body ends at the
// first zero byte. Its first block is read before the answer is chosen, so a page that cannot be
// read at all still answers 500.
class CPageFile
{
public:
    explicit CPageFile(HANDLE file) : m_file(file) {}
    ~CPageFile() { CloseHandle(m_file); }
    CPageFile(const CPageFile&) = delete;
    CPageFile& operator=(const CPageFile&) = delete;

    // Up to max bytes of the body from position: 0 at its end, -1 on a read failure.
    ssize_t Read(uint64_t position, char* buffer, size_t max)
    {
        if (m_ended)
            return 0;
        DWORD read = 0;
        if (!ReadFileAt(m_file, buffer, static_cast<DWORD>(max), position, &read))
            return -1;
        const void* zero = std::memchr(buffer, 0, read);
        if (zero)
        {
            m_ended = true;
            read = static_cast<DWORD>(static_cast<const char*>(zero) - buffer);
        }
        if (read == 0)
            m_ended = true;
        return static_cast<ssize_t>(read);
    }

private:
    HANDLE m_file;
    bool m_ended = false;
};

namespace {

constexpr char kContentType[] = "text/html";
// Idle keep-alive connections are closed after this many seconds, so none holds the server for ever.
constexpr unsigned kConnectionTimeoutSeconds = 120;
// Pages are read and sent in blocks of this size.
constexpr size_t kPageBlock = 65536;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A decimal number of 1 to maxDigits digits, at most maxValue.
bool ParseDecimal(const std::string& text, size_t maxDigits, unsigned maxValue, unsigned& value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    unsigned result = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    if (result > maxValue)
        return false;
    value = result;
    return true;
}

bool ParseDecimalPort(const std::string& text, WORD& port)
{
    unsigned value = 0;
    if (!ParseDecimal(text, 5, 65535, value))
        return false;
    port = static_cast<WORD>(value);
    return true;
}

bool ParseIPv4(const std::string& text, DWORD& address)
{
    DWORD result = 0;
    int parts = 0;
    size_t i = 0;
    while (i <= text.size())
    {
        size_t dot = text.find('.', i);
        std::string part = text.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        unsigned value = 0;
        if (!ParseDecimal(part, 3, 255, value))
            return false;
        result = (result << 8) | value;
        ++parts;
        if (dot == std::string::npos)
            break;
        i = dot + 1;
    }
    if (parts != 4)
        return false;
    address = result;
    return true;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The host part of a Host header, without its port.
std::string HostWithoutPort(const std::string& header)
{
    if (!header.empty() && header[0] == '[')
        return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

// Decoding is ours (see DecodeRequestPath): libmicrohttpd's own would cut the path at a "%00".
size_t KeepEscapes(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

ssize_t ReadPageBlock(void* context, uint64_t position, char* buffer, size_t max);
void ReleasePage(void* context);

MHD_Result Dispatch(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char*, size_t* uploadSize, void** state)
{
    auto* engine = static_cast<CHTTPRequestEngine*>(context);
    // A request body (POST) is not read: the answer goes out on the first call, and whatever
    // arrives later is discarded.
    if (*state == nullptr)
        *state = engine;
    else if (uploadSize && *uploadSize)
    {
        *uploadSize = 0;
        return MHD_YES;
    }
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    CHTTPRequestEngine::CAnswer answer;
    try
    {
        answer = engine->Answer(method ? method : "", url ? url : "", host ? host : "");
    }
    catch (...)
    {
        answer = CHTTPRequestEngine::CAnswer();
        answer.status = 500;
    }
    MHD_Response* response = nullptr;
    if (answer.page)
    {
        // Its length is known only once the first zero byte or the end is read.
        auto* held = new (std::nothrow) std::shared_ptr<CPageFile>(answer.page);
        if (held)
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kPageBlock, &ReadPageBlock, held,
                                                         &ReleasePage);
        if (!response)
            delete held;
    }
    else
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;  // only this connection is dropped
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
    MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

ssize_t ReadPageBlock(void* context, uint64_t position, char* buffer, size_t max)
{
    auto& page = *static_cast<std::shared_ptr<CPageFile>*>(context);
    ssize_t read = page->Read(position, buffer, max);
    if (read < 0)
        return MHD_CONTENT_READER_END_WITH_ERROR;  // the connection is closed mid-page
    if (read == 0)
        return MHD_CONTENT_READER_END_OF_STREAM;
    return read;
}

void ReleasePage(void* context)
{
    delete static_cast<std::shared_ptr<CPageFile>*>(context);
}

}  // namespace

CHTTPRequestEngine::CHTTPRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider,
                                       const CAddInProviderTable* addIns)
    : m_engineNumber(engineNumber), m_searchProvider(searchProvider), m_addIns(addIns)
{
}

CHTTPRequestEngine::~CHTTPRequestEngine()
{
    Stop();
    CloseListener();
}

void CHTTPRequestEngine::CloseListener()
{
    if (m_listener != INVALID_SOCKET)
    {
        CloseSocket(m_listener);
        m_listener = INVALID_SOCKET;
    }
}

bool CHTTPRequestEngine::ParseUrlPrefix(const std::wstring& url, DWORD& address, WORD& port, std::string& path,
                                        std::string& hostName)
{
    std::string text = Utf8FromWide(url);
    const std::string scheme = "http://";
    if (text.size() < scheme.size() || LowerAscii(text.substr(0, scheme.size())) != scheme)
        return false;
    text.erase(0, scheme.size());
    size_t slash = text.find('/');
    std::string authority = text.substr(0, slash);
    path = slash == std::string::npos ? std::string("/") : text.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos || authority[0] == '[')
        return false;
    if (path.find_first_of("?#\\") != std::string::npos)
        return false;
    if (path.back() != '/')
        path += '/';

    std::string host = authority;
    port = 80;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos)
    {
        host = authority.substr(0, colon);
        if (!ParseDecimalPort(authority.substr(colon + 1), port))
            return false;
    }
    if (host.empty())
        return false;
    hostName.clear();
    if (!ParseHostAddress(host, address))
    {
        // A named host: every interface, served only for requests that name it.
        address = SOCKET_ADDRESS_ANY;
        hostName = LowerAscii(host);
    }
    return true;
}

bool CHTTPRequestEngine::ParseHostAddress(const std::string& host, DWORD& address)
{
    if (host == "+" || host == "*")
        address = SOCKET_ADDRESS_ANY;
    else if (LowerAscii(host) == "localhost")
        address = SOCKET_ADDRESS_LOOPBACK;
    else
        return ParseIPv4(host, address);
    return true;
}

bool CHTTPRequestEngine::DecodeRequestPath(const std::string& target, std::string& path)
{
    path.clear();
    if (target.empty() || target[0] != '/')
        return false;
    for (size_t i = 0; i < target.size(); ++i)
    {
        char c = target[i];
        if (c == '%')
        {
            if (i + 2 >= target.size())
                return false;
            int high = HexValue(target[i + 1]);
            int low = HexValue(target[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0' || c == '\\' || c == ':')
            return false;
        path += c;
    }
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

CStatus CHTTPRequestEngine::Configure(CXMLNode& element)
{
    if (!element.ParameterExists("URL"))
        return CStatus();
    std::wstring url, root;
    CStatus status = element.GetParameter("URL", url);
    if (status.IsOK())
        status = element.GetParameter("Root", root);
    if (!status.IsOK())
        return status;

    DWORD address = 0;
    WORD port = 0;
    std::string path, hostName;
    // The refused URL reaches the event log: a login in it is shown masked.
    if (!ParseUrlPrefix(url, address, port, path, hostName))
        return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, MaskUrlPassword(url).c_str());

    Stop();
    CloseListener();
    m_configured = false;
    m_address = address;
    m_port = port;
    CStatus bound = Listen();
    if (!bound.IsOK())
        return bound;
    m_configured = true;
    m_url = url;
    // A relative folder lies in the program folder (a service's working directory means nothing).
    bool absolute = (!root.empty() && (root[0] == L'/' || root[0] == L'\\')) || (root.size() >= 2 && root[1] == L':');
    m_root = absolute ? root : ProgramFolder() + root;
    m_pathPrefix = path;
    m_hostName = hostName;
    return CStatus();
}

// Binds the configured address; a port the system chose is kept for later binds.
CStatus CHTTPRequestEngine::Listen()
{
    const SOCKADDR_IN4 address = MakeSocketAddress(m_address, m_port);
    SOCKET listener = ListenTcp(address, 0);
    if (listener == INVALID_SOCKET)
    {
        // "Address in use" says which address and port, as the request port's does.
        const DWORD code = static_cast<DWORD>(WSAGetLastError());
        const SOCKADDR_IP named = SocketAddressIpFrom(address);
        const std::wstring where = WideFromUtf8(SocketAddressText(named) + ":" + std::to_string(named.port));
        return CErrorNumber::NetError(THIS_MODULE, __LINE__, EVT_NETWORK_ERROR_OBJECT, code, where.c_str());
    }
    SOCKADDR_IN4 local;
    int length = sizeof(local);
    if (GetSocketLocalAddress(listener, &local, &length) != 0)
    {
        DWORD code = static_cast<DWORD>(WSAGetLastError());
        CloseSocket(listener);
        return OS_ERROR(code);
    }
    m_listener = listener;
    m_port = SocketAddressPort(local);
    return CStatus();
}

CStatus CHTTPRequestEngine::Start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_daemon || !m_configured)
        return CStatus();
    if (m_listener == INVALID_SOCKET)
    {
        CStatus status = Listen();
        if (!status.IsOK())
            return status;
    }
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC | MHD_USE_AUTO, 0, nullptr, nullptr, &Dispatch, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(m_listener), MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes,
        nullptr, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
    if (!daemon)
    {
        DWORD code = SetLastErrorFromErrno();
        CloseListener();
        return OS_ERROR(code);
    }
    m_daemon = daemon;
    return CStatus();
}

bool CHTTPRequestEngine::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_daemon != nullptr;
}

void CHTTPRequestEngine::Stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_daemon)
        return;
    // Taking the socket back first keeps its closing ours; a stopped server refuses connections
    // instead of leaving them waiting in the backlog.
    MHD_quiesce_daemon(m_daemon);
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    CloseListener();
}

CHTTPRequestEngine::CAnswer CHTTPRequestEngine::Answer(const std::string& method, const std::string& target,
                                                       const std::string& host) const
{
    CAnswer answer;  // 404, empty
    if (method != "GET")
        return answer;
    if (!m_hostName.empty() && LowerAscii(HostWithoutPort(host)) != m_hostName)
        return answer;
    std::string path;
    if (!DecodeRequestPath(target, path))
        return answer;
    if (path == "/")
        path = "/index.htm";
    // The prefix names a folder: "/pages/" serves "/pages/..." only.
    if (path.compare(0, m_pathPrefix.size(), m_pathPrefix) != 0)
        return answer;
    CStatus status = ReadPage(path, answer);
    if (!status.IsOK())
    {
        status.LogEvent();
        answer.status = 500;
        answer.body.clear();
    }
    return answer;
}

// Opens Root + path when it names a regular file below the root, reached without following any
// link (the root itself is configuration, resolved as it is); a page that cannot be found or
// opened, a link, or no regular file keeps the 404 answer; one whose first block cannot be read
// is an error. A small page is answered from memory, a larger one from its file.
CStatus CHTTPRequestEngine::ReadPage(const std::string& path, CAnswer& answer) const
{
    // The open itself never blocks and refuses what is not a regular file (a FIFO would park the
    // server's one thread for good), and no link below the root leads it anywhere: a link placed
    // or swapped in the page folder can't serve what lies outside it.
    std::wstring relative = WideFromUtf8(path);
    HANDLE handle =
        CreateFileBeneathW(m_root.c_str(), relative.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return CStatus();
    const std::wstring file = HandlePath(handle);
    auto page = std::make_shared<CPageFile>(handle);
    std::string first(kPageBlock, '\0');
    ssize_t read = page->Read(0, first.data(), first.size());
    if (read < 0)
        return LAST_OS_ERROR_OBJ(file.c_str());
    first.resize(static_cast<size_t>(read));
    answer.status = 200;
    if (first.size() < kPageBlock)
        answer.body = std::move(first);  // the whole body: it ended within the first block
    else
        answer.page = std::move(page);
    return CStatus();
}
