/*
 * Runs a libmicrohttpd server with a thread per connection. Each request is recorded, then matched
 * with the next scripted answer or the default, and answered as an XML report, a raw body, a
 * chunked body or a closed connection. The test's settings and the received list live under
 * m_lock, and m_changed wakes both WaitForRequests and delayed answers. Per connection, the URI
 * log callback keeps the raw target and the completion callback frees it. Chunked bodies are fed
 * by ReadChunk through a ChunkState that libmicrohttpd frees when the response ends.
 */
#include "IndexerTestServer.h"
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include "platform/Strings.h"

namespace indexertest {

// Each factory starts from the defaults (a Report with "Succeeded", the attribute, root
// "IndexerReport", status 200) and changes only its own fields.
Answer Answer::Result(const std::string& value)
{
    Answer answer;
    answer.result = value;
    return answer;
}

Answer Answer::NoAttribute()
{
    Answer answer;
    answer.attribute = false;
    return answer;
}

Answer Answer::OtherRoot()
{
    Answer answer;
    answer.root = "IndexReport";
    return answer;
}

Answer Answer::Raw(unsigned status, const std::string& body)
{
    Answer answer;
    answer.kind = Body;
    answer.status = status;
    answer.body = body;
    return answer;
}

Answer Answer::InChunks(std::vector<std::string> chunks, DWORD pauseMs)
{
    Answer answer;
    answer.kind = Chunks;
    answer.chunks = std::move(chunks);
    answer.chunkPauseMs = pauseMs;
    return answer;
}

// The kind stays Report, so a delayed answer is still the default report once the delay ends.
Answer Answer::Delayed(DWORD delayMs)
{
    Answer answer;
    answer.delayMs = delayMs;
    return answer;
}

Answer Answer::CloseWithoutAnswer()
{
    Answer answer;
    answer.kind = Close;
    return answer;
}

namespace {

// Per connection: the raw target (from the URI log) and the chunks being sent.
struct ConnectionState
{
    std::string target;
};

struct ChunkState
{
    IndexerTestServer* server;
    std::vector<std::string> chunks;
    DWORD pauseMs;
    size_t next = 0;
    size_t offset = 0;  // within chunks[next]
};

// Returning MHD_NO makes libmicrohttpd drop the connection. Handle uses this for Close answers and
// for failures.
MHD_Result OnAccess(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                    const char*, size_t*, void** state)
{
    return static_cast<IndexerTestServer*>(self)->Handle(connection, url, method, state) ? MHD_YES : MHD_NO;
}

// The URI log callback sees the target before it is decoded. Its return value becomes the
// connection's *state, which Handle reads back.
void* OnUri(void*, const char* uri, MHD_Connection*)
{
    auto* state = new ConnectionState;
    state->target = uri ? uri : "";
    return state;
}

void OnCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    // Runs once per request, whatever the termination code, so the ConnectionState made in OnUri
    // never outlives it.
    delete static_cast<ConnectionState*>(*state);
    *state = nullptr;
}

ssize_t OnChunk(void* cls, uint64_t position, char* buffer, size_t size)
{
    auto* chunk = static_cast<ChunkState*>(cls);
    return chunk->server->ReadChunk(chunk, position, buffer, size);
}

void OnChunkFree(void* cls) { delete static_cast<ChunkState*>(cls); }

// Collects every query pair, in order, with null keys or values as "". MHD_YES keeps the iteration
// going.
MHD_Result CountArgument(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* args = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    args->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

}  // namespace

IndexerTestServer::IndexerTestServer() = default;

IndexerTestServer::~IndexerTestServer() { Stop(); }

bool IndexerTestServer::Start(const std::string& address)
{
    // Port 0 lets the system choose a free port, which is read back after the daemon starts.
    sockaddr_in bind{};
    bind.sin_family = AF_INET;
    bind.sin_port = 0;
    if (inet_pton(AF_INET, address.c_str(), &bind.sin_addr) != 1)
        return false;
    m_address = address;
    // A thread per connection lets one delayed answer block only its own connection. The timeout
    // ends idle connections after 60 seconds.
    m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL, 0,
                                nullptr, nullptr, &OnAccess, this, MHD_OPTION_SOCK_ADDR, &bind,
                                MHD_OPTION_URI_LOG_CALLBACK, &OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted,
                                this, MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
    if (!m_daemon)
        return false;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    // A missing bind-port answer leaves m_port at 0, and Start then reports failure while the
    // daemon stays running until Stop.
    m_port = info ? info->port : 0;
    return m_port != 0;
}

void IndexerTestServer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_stopping is set and announced before MHD_stop_daemon joins the connection threads, so
        // any Pause returns at once instead of the join waiting out its delay. The flag is never
        // cleared.
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_daemon)
    {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
}

void IndexerTestServer::AnswerAnyPath(bool any)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_anyPath = any;
}

void IndexerTestServer::Script(const Answer& answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Answers are taken in FIFO order, one per received request.
    m_script.push_back(answer);
}

void IndexerTestServer::SetDefault(const Answer& answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_default = answer;
}

void IndexerTestServer::WriteIndexFiles(const std::wstring& archiveRoot, const std::string& folder,
                                        const std::wstring& extension)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_indexRoot = archiveRoot;
    m_indexFolder = folder;
    m_indexExtension = extension;
}

std::vector<Received> IndexerTestServer::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

size_t IndexerTestServer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received.size();
}

bool IndexerTestServer::WaitForRequests(size_t count, DWORD milliseconds) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts every received request, index request or not.
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [&] { return m_received.size() >= count; });
}

bool IndexerTestServer::Pause(DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // False when Stop ended the wait early. True when the full time passed.
    return !m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return m_stopping; });
}

void IndexerTestServer::WriteIndexFile(const std::wstring& path)
{
    // The settings are copied under the lock so the file is written without holding it.
    std::wstring root, extension;
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        root = m_indexRoot;
        folder = m_indexFolder;
        extension = m_indexExtension;
    }
    // Nothing is written when no folder is set or the path does not begin with root. Example: root
    // L"X:\\Archive\\", path L"x:\\archive\\news\\clip.mxf", extension L".idx" gives rest
    // "news\\clip.mxf", then "news/clip.idx", written as folder/news/clip.idx.
    if (folder.empty() || path.size() < root.size() || !EqualsNoCase(path.substr(0, root.size()), root))
        return;
    std::wstring rest = path.substr(root.size());
    for (auto& c : rest)
        if (c == L'\\')
            c = L'/';
    size_t slash = rest.rfind(L'/');
    size_t dot = rest.rfind(L'.');
    // A dot that comes before the last slash belongs to a folder name, so "a.b/clip" becomes
    // "a.b/clip.idx" rather than "a.idx".
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        rest += extension;
    else
        rest = rest.substr(0, dot) + extension;
    std::filesystem::path target = std::filesystem::path(folder) / Utf8FromWide(rest);
    std::error_code error;
    // Errors are ignored; if the folder cannot be made, the ofstream simply fails to open.
    std::filesystem::create_directories(target.parent_path(), error);
    std::ofstream(target) << "index";
}

int IndexerTestServer::Handle(MHD_Connection* connection, const char* url, const char* method, void** state)
{
    Received received;
    received.method = method ? method : "";
    // Prefers the raw target kept by OnUri. url is libmicrohttpd's decoded path and is used only
    // when no state exists.
    received.target = *state ? static_cast<ConnectionState*>(*state)->target : std::string(url ? url : "");
    const char* agent = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "User-Agent");
    received.userAgent = agent ? agent : "";
    std::vector<std::pair<std::string, std::string>> args;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CountArgument, &args);
    // Exactly one query key, named filepath. A second key of any name, or a repeated filepath,
    // makes it not an index request.
    received.indexRequest = received.method == "GET" && std::strcmp(url ? url : "", "/indexfile") == 0 &&
                            args.size() == 1 && args[0].first == "filepath";
    if (received.indexRequest)
        received.filePath = WideFromUtf8(args[0].second);

    Answer answer;
    bool any;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The request is recorded and a scripted answer is consumed in one locked step. A
        // non-index request uses up its scripted answer even when the 400 below replaces it.
        m_received.push_back(received);
        any = m_anyPath;
        if (!m_script.empty())
        {
            answer = m_script.front();
            m_script.pop_front();
        }
        else
            answer = m_default;
    }
    m_changed.notify_all();

    if (!received.indexRequest && !any)
        answer = Answer::Raw(400, "");
    else if (received.indexRequest)
        WriteIndexFile(received.filePath);
    // A delay cut short by Stop drops the connection without an answer.
    if (answer.delayMs && !Pause(answer.delayMs))
        return false;
    if (answer.kind == Answer::Close)
        return false;

    MHD_Response* response = nullptr;
    if (answer.kind == Answer::Chunks)
    {
        // The chunks are copied, so later script changes do not affect a response already being
        // sent.
        auto* chunk = new ChunkState{this, answer.chunks, answer.chunkPauseMs};
        // MHD_SIZE_UNKNOWN makes libmicrohttpd send the body chunked, reading it in blocks of up
        // to 4096 bytes through OnChunk. OnChunkFree deletes the state once the response is done.
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &OnChunk, chunk, &OnChunkFree);
        if (!response)
            delete chunk;
    }
    else
    {
        std::string body = answer.body;
        if (answer.kind == Answer::Report)
        {
            body = "<?xml version=\"1.0\"?><" + answer.root;
            if (answer.attribute)
                body += " IndexResult=\"" + answer.result + "\"";
            body += "/>";
        }
        // MUST_COPY is needed because body is a local string that is gone before the response is
        // sent.
        response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return false;
    MHD_add_response_header(response, "Content-Type", "text/xml");
    MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // Destroying after queueing only drops this reference; the queued response stays alive until
    // it is sent.
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

ssize_t IndexerTestServer::ReadChunk(void* chunkState, uint64_t, char* buffer, size_t size)
{
    auto* chunk = static_cast<ChunkState*>(chunkState);
    // Once every chunk is copied, the stream ends.
    if (chunk->next >= chunk->chunks.size())
        return MHD_CONTENT_READER_END_OF_STREAM;
    // The pause comes only at the start of each chunk after the first, not before the first or in
    // the middle of a chunk. A stop during the pause ends the body with an error.
    if (chunk->next > 0 && chunk->offset == 0 && chunk->pauseMs && !Pause(chunk->pauseMs))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    const std::string& text = chunk->chunks[chunk->next];
    // A chunk larger than the buffer is split across calls. Example: chunks {"ab","cd"} with size
    // 1 copy "a", then "b", then pause before "c".
    size_t count = std::min(size, text.size() - chunk->offset);
    std::memcpy(buffer, text.data() + chunk->offset, count);
    chunk->offset += count;
    if (chunk->offset == text.size())
    {
        chunk->next++;
        chunk->offset = 0;
    }
    return static_cast<ssize_t>(count);
}

}  // namespace indexertest
