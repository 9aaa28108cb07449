// An indexer for tests: HTTP on a given 127.0.0.x and an ephemeral port. It answers
// GET /indexfile with exactly one query key, filepath, with an IndexerReport, or with what the
// test scripted for the next request; it records every raw request target and the decoded path,
// and can write the index file the partner's indexer would make.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>
#include "platform/WinTypes.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace indexertest {

// One scripted answer.
struct Answer
{
    enum Kind
    {
        Report,  // <root IndexResult="result"/> (or no attribute)
        Body,    // the body as it is, with the status
        Chunks,  // the chunks, each after a pause, as one chunked body
        Close,   // the connection closes without an answer
    };
    Kind kind = Report;
    std::string result = "Succeeded";
    bool attribute = true;
    std::string root = "IndexerReport";
    unsigned status = 200;
    std::string body;
    std::vector<std::string> chunks;
    DWORD chunkPauseMs = 0;
    DWORD delayMs = 0;  // before the answer begins (a stop cuts it short)

    static Answer Succeeded() { return Answer(); }
    static Answer Result(const std::string& value);
    static Answer NoAttribute();
    static Answer OtherRoot();
    static Answer Raw(unsigned status, const std::string& body);
    static Answer InChunks(std::vector<std::string> chunks, DWORD pauseMs);
    static Answer Delayed(DWORD delayMs);
    static Answer CloseWithoutAnswer();
};

// One request as received.
struct Received
{
    std::string method;
    std::string target;     // the raw request target, as sent
    std::string userAgent;
    bool indexRequest = false;  // GET /indexfile with exactly one key, filepath
    std::wstring filePath;      // the decoded filepath value
};

class IndexerTestServer
{
public:
    IndexerTestServer();
    ~IndexerTestServer();
    IndexerTestServer(const IndexerTestServer&) = delete;
    IndexerTestServer& operator=(const IndexerTestServer&) = delete;

    // Listens on the address (IPv4 loopback) and an ephemeral port; false when it can't.
    bool Start(const std::string& address = "127.0.0.1");
    // Ends every delay and joins the server's threads.
    void Stop();
    uint16_t Port() const { return m_port; }
    const std::string& Address() const { return m_address; }

    // Answer every path, not just /indexfile (for the web client's own tests).
    void AnswerAnyPath(bool any);
    // The answers of the next requests, in order; afterwards the default.
    void Script(const Answer& answer);
    void SetDefault(const Answer& answer);
    // Index files: the decoded path less archiveRoot (compared without case), '\' as '/', with
    // the name's extension replaced by extension (appended when it has none), under folder
    // (POSIX), written before the answer.
    void WriteIndexFiles(const std::wstring& archiveRoot, const std::string& folder, const std::wstring& extension);

    std::vector<Received> Requests() const;
    size_t RequestCount() const;
    // Waits until count requests were received; false after the time.
    bool WaitForRequests(size_t count, DWORD milliseconds) const;

    // The server's own callbacks (internal).
    int Handle(MHD_Connection* connection, const char* url, const char* method, void** state);
    ssize_t ReadChunk(void* chunkState, uint64_t position, char* buffer, size_t size);

private:
    bool Pause(DWORD milliseconds);
    void WriteIndexFile(const std::wstring& path);

    MHD_Daemon* m_daemon = nullptr;
    std::string m_address;
    uint16_t m_port = 0;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_anyPath = false;
    std::deque<Answer> m_script;
    Answer m_default;
    std::vector<Received> m_received;
    std::wstring m_indexRoot;
    std::string m_indexFolder;
    std::wstring m_indexExtension;
};

}  // namespace indexertest
