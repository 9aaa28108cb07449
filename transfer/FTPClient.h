// The FTP family: client, operation and transaction. The video-server plug-ins derive from these
// classes, so each keeps its virtual operations in the order declared here.
//
// CFTPClient, the FTP client of the transfer library: one control connection to one FTP server, a data
// connection per transfer or listing, the server's replies in a queue, and the connection's I/O
// thread that reads the replies and carries the data of downloads and uploads.
//
// Threads: the caller's thread (the engine's thread running an operation phase, or the Add call
// of a transaction) sends commands and waits for replies; the I/O thread, started by Connect and
// joined by Disconnect or the destructor, is the only reader of the control and transfer sockets,
// and the data socket of a transfer handed to it is shut down and closed by it alone until its
// loop ends; it calls the progress and completion callbacks. StopTransfer may come from another
// thread of the engine. A client serves one transfer at a time, and one caller thread at a time.
//
// Locks: m_replyLock guards the reply queue, the last code and the final-reply event; it is a
// leaf (nothing waits while holding it). The completion callback is taken with one atomic
// exchange, so a transfer's end is reported exactly once, or not at all once stopped.
//
// Every wait on the server is bounded by the reply time-out (a network error 10060 when it
// passes); waits on the hash thread and the I/O thread are not, as both are our own. A stop ends
// the waits sooner: a stopped transfer's final reply and a QUIT are waited for at most StopLimit,
// and a peer abort (platform/StopHooks.h) ends every wait of every client at once (10004).
//
// Resources: a client holds descriptors, events and threads only while it is connected (from
// Connect to Disconnect). A client given a connection pool (CFTPConnectionPool, one per
// transaction) hands its logged-in connection to the pool at Disconnect instead of closing it,
// and Connect takes one from there when one was made with the same parameters.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "transfer/FTPReply.h"
#include "core/FileObject.h"
#include "core/KeepFileOnCache.h"
#include "core/Transaction.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
#include "transfer/TransferModel.h"

class CXMLNode;
class CFTPTransaction;

// The socket calls of the client, replaceable by tests (the platform's by default).
struct FTPSocketCalls
{
    int (*resolveHost)(const std::string& host, std::vector<SOCKADDR_IP>* ipv4, std::vector<SOCKADDR_IP>* ipv6);
    int (*lookupServicePort)(const std::string& service, const char* protocol, WORD* port);
    // Also given up when the descriptor reads ready (a peer abort).
    SOCKET (*connectTcp)(const SOCKADDR_IP& remote, DWORD milliseconds, int cancelDescriptor);
    static HAULWICK_API const FTPSocketCalls& Platform();
};

// Whether two parameter sets log in to the same server as the same user (protocol, server, port,
// user and password alike): only then may a session serve both.
HAULWICK_API bool SameLogin(const CConnectionParams& a, const CConnectionParams& b);

// Logged-in control connections that nobody uses, kept for the next operation of the same
// transaction to the same server. A connection is only ever taken by a client whose parameters
// (protocol, server, port, user, password) and mode equal those it was made with. The pool holds
// at most MaxIdle connections, each for at most MaxIdleMilliseconds; Close (and the destructor)
// ends the idle ones with QUIT and takes no more. Thread-safe.
class HAULWICK_API CFTPConnectionPool
{
public:
    static constexpr size_t MaxIdle = 4;
    static constexpr DWORD MaxIdleMilliseconds = 15000;

    struct Idle
    {
        CConnectionParams params;
        bool passive = true;
        SOCKET control = INVALID_SOCKET;
        SOCKADDR_IP local{};
        SOCKADDR_IP peer{};
        FTPFeatures features;
        bool binary = false;
        ULONGLONG since = 0;
        // The connection's I/O thread and events, kept for the next client (opaque here).
        std::shared_ptr<void> resources;
    };

    CFTPConnectionPool() = default;
    ~CFTPConnectionPool();
    CFTPConnectionPool(const CFTPConnectionPool&) = delete;
    CFTPConnectionPool& operator=(const CFTPConnectionPool&) = delete;

    // An idle connection made with these parameters and mode; false when there is none.
    bool Take(const CConnectionParams& params, bool passive, Idle& idle);
    // Keeps the connection; false (the caller keeps it) when the pool is closed or full.
    bool Give(Idle& idle);
    void Close();
    size_t IdleCount() const;
    // Sends QUIT, waits at most CFTPClient::StopLimit for the answer, closes the socket and lets
    // the connection's thread end.
    static void End(Idle& idle);
    // The same for several, within one StopLimit.
    static void EndAll(std::vector<Idle>& idles);
    // Test seam: called on the giving thread right after Give has kept a connection.
    void SetKeptObserver(std::function<void()> observer) { m_kept = std::move(observer); }

private:
    // Takes out the connections idle for too long (the caller ends them).
    void Expired(std::vector<Idle>& out);

    mutable std::mutex m_lock;  // a leaf: nothing is sent or waited for while it is held
    std::vector<Idle> m_idle;
    bool m_closed = false;
    std::function<void()> m_kept;
};

class HAULWICK_API CFTPClient : public CLBPCopier
{
public:
    static constexpr DWORD BufferSize = 131072;
    static constexpr int ReceiveBuffers = 4;
    static constexpr DWORD SuspendedRate = 102400;  // bytes per second while suspended
    // How long a stopped transfer's final reply, and the answer to QUIT, are waited for.
    static constexpr DWORD StopLimit = 1000;

    // The owning transaction, for trace lines (may be null).
    explicit CFTPClient(CTransaction* transaction = nullptr);
    // Disconnects when still connected: sockets closed, the I/O and hash threads joined.
    ~CFTPClient() override;                                                            // slot 0

    // Copies the configured and effective parameters and the passive flag of the given client.
    virtual CStatus Initialise(const CFTPClient& client);                              // slot 1
    // "Server", "Port", "User", "Password", "Passive".
    virtual CStatus Initialise(CXMLNode& settings);                                    // slot 2
    virtual CStatus Connect(const CConnectionParams& params);                          // slot 3
    virtual CStatus FileStatus(const std::wstring& path, ULONGLONG& size);             // slot 4
    virtual CStatus FileStatus(const std::wstring& path, bool& exists);                // slot 5
    virtual CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                             TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                             CTransaction::COperation* operation);                     // slot 6
    virtual CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation);                    // slot 7
    virtual CStatus CreatePath(const std::wstring& path);                              // slot 8
    virtual CStatus RenameFile(const std::wstring& from, const std::wstring& to);      // slot 9
    virtual CStatus DeleteFileW(const std::wstring& path);                             // slot 10
    virtual CStatus Disconnect();                                                      // slot 11

    // Stops the current transfer; its completion callback is never called. Returns once the
    // transfer has ended (at most StopLimit after the abort, when the server does not answer).
    CStatus StopTransfer();

    // RMD: removed is false when the server refused (a folder that is not empty, or gone); other
    // replies and a lost connection are failures.
    CStatus RemoveFolder(const std::wstring& path, bool& removed);
    // Whether the file exists, and what identifies it: its size and the server's modification
    // time as a stamp ("modify=" MLST's fact, else "mdtm=" MDTM's answer, else "list=" the date of
    // its listing line; a folder's stamp is "type=" its type). An empty stamp where the server
    // gives no time.
    CStatus FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, std::wstring& stamp);
    // Called on the caller's thread with each folder CreatePath made (MKD answered 257), so that a
    // job can remove what it made.
    void SetFolderObserver(std::function<void(const std::wstring&)> observer) { m_folderMade = std::move(observer); }
    // The folders CreatePath makes for a path, outermost first: the pieces between "/" joined by
    // "/" (a leading "/" kept, empty pieces skipped), all but the last (the file name).
    static std::vector<std::wstring> FolderPrefixes(const std::wstring& path);
    // Connections of this client go to and come from the pool (null: none; closed by QUIT).
    void SetConnectionPool(std::shared_ptr<CFTPConnectionPool> pool) { m_pool = std::move(pool); }
    const std::shared_ptr<CFTPConnectionPool>& GetConnectionPool() const { return m_pool; }

    void SetTraceTransaction(CTransaction* transaction) { m_transaction = transaction; }

    // While the count is not 0 a download is slowed to about 102400 bytes per second.
    void IncrementSuspendCount() { m_suspendCount.fetch_add(1); }
    void DecrementSuspendCount() { m_suspendCount.fetch_sub(1); }

    const CConnectionParams& GetConfiguredParams() const { return m_configured; }
    const CConnectionParams& GetEffectiveParams() const { return m_effective; }
    void SetConfiguredParams(const CConnectionParams& params);
    bool IsPassive() const { return m_passive; }
    void SetPassive(bool passive) { m_passive = passive; }
    // The control connection is open and its I/O thread runs.
    bool IsConnected() const;
    // The address and port the control connection reached (its peer); false when not connected.
    bool ReachedServer(SOCKADDR_IP& address) const;
    // The server answered the last STOR with its preliminary reply (1xx): it has begun writing
    // the file, so the file at that name is no longer what it was. A STOR refused, or never
    // answered, leaves this false.
    bool StoreBegun() const { return m_storeBegun; }
    CStatus GetClientStatus() const;

    // The features the server offered (FEAT), once a query has asked for them.
    FTPFeatures GetFeatures() const;

    // Test seams: the sleep of a suspended download, the socket calls, the reply time-out, and an
    // observer of each local read of an upload (offset, bytes read).
    void SetSleeper(std::function<void(DWORD)> sleeper) { m_sleeper = std::move(sleeper); }
    void SetSocketCalls(const FTPSocketCalls& calls) { m_sockets = &calls; }
    void SetReplyTimeout(DWORD milliseconds) { m_replyTimeout = milliseconds; }
    void SetUploadReadObserver(std::function<void(ULONGLONG, DWORD)> observer) { m_readObserver = std::move(observer); }
    // Test seam: called on the closing thread as a connection closes, once its control socket is
    // shut down and before its I/O loop is ended (which may still run a transfer then).
    void SetClosingObserver(std::function<void()> observer) { m_closingObserver = std::move(observer); }

protected:
    // Compares the transferred byte count with the expected one at the end of every transfer.
    virtual CStatus CheckTransferLength();                                             // slot 12
    // The size in a listing line.
    virtual CStatus InterpretStatus(const std::wstring& line, ULONGLONG& size);        // slot 13

    // Own commands on the control connection, for derived classes. A command whose text holds
    // CR, LF or NUL is refused (87) before anything is sent. A command the client does not send
    // itself (CWD, SITE, ...) may change the session, so such a connection is never pooled.
    CStatus SendCommand(const wchar_t* format, ...);
    CStatus vaSendCommand(const wchar_t* format, va_list args);
    // Takes the next reply (joining consecutive replies of one code); 0xC0000FA3 when its code is
    // not the expected one. waitForFinal: first wait until a finished transfer's final reply has
    // been handled.
    CStatus AwaitResponse(int expected, bool waitForFinal);
    // The code of the next reply, left queued; 0 when the connection has ended.
    int PeekResponse();

    CStatus OpenDataConnection();
    CStatus AcceptDataConnection();
    // The rest of AcceptDataConnection once the preliminary reply is in.
    CStatus TakeTransferSocket();
    CStatus AwaitTransferStart(bool wait);
    CStatus CloseDataConnection();

    CTransaction* m_transaction;
    CConnectionParams m_configured;
    CConnectionParams m_effective;
    // The folders CreatePath made (MKD answered 257), in the order made.
    std::vector<std::wstring> m_madeFolders;
private:
    // The events of a connection, made by Connect and closed by Disconnect once the I/O thread
    // has ended: the receive buffers' free and checked events (set while the hash and the check values do not
    // read them) and
    // the stop, start-transfer and exit events of the I/O thread.
    struct Events
    {
        CPollEvent free[ReceiveBuffers] = {CPollEvent{true, true}, CPollEvent{true, true}, CPollEvent{true, true},
                                           CPollEvent{true, true}};
        // Set while the check values do not read the buffer.
        CEvent checked[ReceiveBuffers] = {CEvent{true, true}, CEvent{true, true}, CEvent{true, true},
                                          CEvent{true, true}};
        CPollEvent stop{false, false};
        CPollEvent startTransfer{false, false};
        CPollEvent exit{true, false};
        bool Valid() const;
    };
    struct ReceiveBuffer
    {
        std::unique_ptr<BYTE[]> storage;
        DWORD length = 0;
    };
    enum class Direction
    {
        None,
        Download,
        Upload,
    };

    void Trace(const wchar_t* format, ...);
    CStatus Fail(int line, DWORD event, const std::wstring& a = std::wstring(), const std::wstring& b = std::wstring());
    CStatus NetFail(int line, int wsaCode);
    CStatus OsFail(int line, DWORD code);
    // Takes one reply (joined with the following ones of its code, up to the last line of a
    // multi-line reply, when join is set), waiting at most limit (0: the reply time-out).
    CStatus TakeReply(int expected, bool wait, bool join, FTPReply& taken, DWORD limit = 0);

    CStatus Login();
    // Events and the I/O thread for the open control socket.
    CStatus StartConnection();
    // The idle connection becomes this client's; false when the server has spoken meanwhile
    // (or gone): the caller ends it.
    bool Adopt(CFTPConnectionPool::Idle& idle);
    // Ends the I/O loop and hands the control connection to the pool; false when it is not
    // fit for another operation (the caller closes it).
    bool GiveToPool();
    // Ends the I/O loop, closes the sockets, frees the buffers, the events and the thread.
    CStatus CloseConnection();
    // Ends the I/O loop (the thread stays for another connection).
    void EndLoop();
    bool OnIoThread() const;
    bool AbortRequested() const;
    CStatus AbortFailure(int line);
    // Waits until the socket reads ready, the deadline passes (10060) or a peer abort (10004).
    CStatus WaitReadableUntil(SOCKET socket, ULONGLONG deadline);

    CStatus ReadListing(std::wstring& listing);
    CStatus ListStatus(const wchar_t* verb, const std::wstring& path, std::wstring& listing, bool& listed);
    // TYPE I, unless the session is in it already.
    CStatus EnsureBinary();
    // FEAT, once per connection.
    CStatus EnsureFeatures();
    // A command whose reply may run over several lines: the reply's code, and the lines between
    // its first and its last line.
    CStatus InnerLinesCommand(const wchar_t* verb, const std::wstring& argument, FTPReply& reply,
                              std::vector<std::wstring>& lines);
    // MLST, SIZE and MDTM of one path: handled is false when the server lacks the command.
    // modify: the modify fact, when asked for and given.
    CStatus MlstStatus(const std::wstring& path, bool& handled, bool& exists, bool& isFile, bool& hasSize,
                       ULONGLONG& size, std::wstring* modify = nullptr);
    // text: the 213 reply's text, when asked for.
    CStatus SizeStatus(const wchar_t* verb, const std::wstring& path, bool& handled, bool& exists, ULONGLONG& size,
                       std::wstring* text = nullptr);
    // The buffers of a transfer (count of them: four receives, or two reads of an upload).
    CStatus PrepareBuffers(int count);
    void FreeTransferBuffers();
    CStatus StartTransfer(Direction direction);
    // Hands the transfer's end to the I/O thread, right before the transfer starts. Should that
    // thread have ended meanwhile, whoever takes the completion back first reports the end:
    // Reported when the thread has (the transfer must not start, nor fail: it is reported),
    // Refused (with the connection's failure) when it is the caller's to report.
    enum class Handover { Taken, Reported, Refused };
    Handover HandOverCompletion(TRANSFER_COMPLETION completion, CStatus& refusal);
    CStatus CloseSockets();
    // The local file of a download once no more data goes into it: closed, flushed first when it
    // was written under its final name (an expected hash) and the data went well.
    void EndDownloadFile(bool flush);

    // The I/O thread.
    void ThreadBody();
    CStatus HandleControl(bool& exitFlag, CStatus& transferStatus, bool stopped);
    CStatus HandleDownload(CStatus& transferStatus, bool stopped);
    CStatus HandleUploadSend(CStatus& transferStatus, bool stopped);
    CStatus NextUploadChunk(CStatus& transferStatus);
    CStatus EndDownload(CStatus& transferStatus, bool stopped);
    CStatus MarkTransferEnded();
    void CloseUploadFile();
    CStatus AbortTransfer();
    CStatus FinishTransfer(CStatus& transferStatus, bool stopped);
    void ExitSteps(const CStatus& threadStatus);
    bool RepliesQueued();

    bool m_passive = true;
    std::shared_ptr<CFTPConnectionPool> m_pool;
    const FTPSocketCalls* m_sockets;
    std::atomic<DWORD> m_replyTimeout{120000};  // also bounds a stalled transfer (I/O thread)
    DWORD m_connectTimeout = 30000;
    std::function<void(DWORD)> m_sleeper;
    std::function<void(ULONGLONG, DWORD)> m_readObserver;
    std::function<void(const std::wstring&)> m_folderMade;
    std::function<void()> m_closingObserver;

    // Set by each transfer start.
    std::atomic<ULONGLONG> m_expectedLength{0};
    std::atomic<ULONGLONG> m_transferredLength{0};
    TRANSFER_PROGRESS m_progress = nullptr;
    std::atomic<TRANSFER_COMPLETION> m_completion{nullptr};
    CTransaction::COperation* m_operation = nullptr;
    std::atomic<LONG> m_suspendCount{0};

    SOCKADDR_IP m_controlLocal{};
    SOCKADDR_IP m_controlPeer{};
    bool m_storeBegun = false;

    ReceiveBuffer m_buffers[ReceiveBuffers];
    int m_currentBuffer = 0;
    DWORD m_bufferLength = BufferSize;  // of this transfer's buffers
    ULONGLONG m_uploadOffset = 0;
    DWORD m_pendingSend = 0;      // bytes of the upload's current chunk (at m_uploadOffset) to send
    DWORD m_pendingSent = 0;      // of which already sent

    // Reply queue and what goes with it.
    mutable std::mutex m_replyLock;
    std::condition_variable m_replyArrived;
    std::deque<FTPReply> m_replies;
    // Replies the server may have waiting unread: one that sends more while we wait for nothing
    // would otherwise grow the queue for as long as it likes.
    static constexpr size_t MaxQueuedReplies = 1024;
    int m_lastCode = 0;
    // The reply last taken was a line of a multi-line reply taken without its last line: the
    // lines still to come with its code are its own, dropped before the next reply is taken.
    bool m_lastOpen = false;
    std::wstring m_lastUnexpected;
    bool m_finalPending = false;  // between a transfer's data end and the handling of its final reply
    CStatus m_clientStatus;
    bool m_threadEnded = true;
    // Lines without a code inside a multi-line reply (FEAT, MLST) while a command asks for them.
    bool m_collectLines = false;
    std::vector<std::wstring> m_collected;
    static constexpr size_t MaxCollectedLines = 256;
    CFTPReplyReader m_reader;

    // What the session is known to be in (kept with a pooled connection).
    std::atomic<bool> m_answered{false};  // the server has sent a reply (QUIT is worth sending)
    bool m_loggedIn = false;
    std::atomic<bool> m_reusable{true};  // no command that changes the session was sent, no 421 came
    bool m_binary = false;    // TYPE I acknowledged
    FTPFeatures m_features;

    // The I/O thread and the events of the connection (kept with it in the pool), and the
    // events alone; the pointers are guarded by m_eventsLock (StopTransfer may come from another
    // thread than Disconnect).
    class Resources;
    std::shared_ptr<Resources> m_resources;
    std::shared_ptr<Events> m_events;
    std::atomic<std::thread::id> m_ioThread{};
    mutable std::mutex m_eventsLock;
    CEvent m_done{true, true};

    SOCKET m_control = INVALID_SOCKET;
    SOCKET m_data = INVALID_SOCKET;
    std::atomic<SOCKET> m_transfer{INVALID_SOCKET};
    std::atomic<bool> m_transferActive{false};
    bool m_passiveConnected = false;
    std::atomic<Direction> m_direction{Direction::None};
    bool m_readControl = true;
};

// The server of an FTP operation as the commit journal records it (see CTransferSteps).
HAULWICK_API JOURNAL_RECORD FtpJournalServer(const CFTPClient& client, const CFTPTransaction* transaction);

class HAULWICK_API CFTPOperation : public CTransaction::COperation, public CFTPClient, public CKeepFileOnCache
{
public:
    CFTPOperation(CFTPTransaction* transaction, LONG opType, const wchar_t* name, const wchar_t* remotePath,
                  const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size);
    ~CFTPOperation() override;                                                         // slot 0

    CStatus Start() override;                                                          // slot 1
    CStatus Suspend() override;                                                        // slot 2
    CStatus Resume() override;                                                         // slot 3
    CStatus Stop() override;                                                           // slot 4
    CStatus Complete() override;                                                       // slot 5
    CStatus PrepareToCommit() override;                                                // slot 6
    CStatus Commit() override;                                                         // slot 7
    CStatus Rollback() override;                                                       // slot 8
    // Redispatch and RedispatchRequired (slots 9, 10) stay the base's.

    // Client slot 1: the transaction's client settings, then the archive-side preparation.
    CStatus Initialise(const CFTPClient& client) override;

    // A restore's upload and final name, claimed for this operation.
    void HoldServerNames(CServerNameClaim names) { m_phases.HoldServerNames(std::move(names)); }

protected:
    // Lets go of the archived file the phases held on the cache.
    CStatus ReleaseCacheHold();

    CTransferPhases m_phases;  // size, working path
    // ---- fields of the FTP operation ----
    CFTPTransaction* const m_ftpTransaction;
};

class HAULWICK_API CFTPTransaction : public CTransaction, public CFTPClient
{
public:
    explicit CFTPTransaction(CRequest* request);
    ~CFTPTransaction() override;                                                       // slot 0
    // Derived transactions forward to this one.
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;   // slot 1

    // Client slot 2: "Path" and "Temp", then the client's keys.
    CStatus Initialise(CXMLNode& settings) override;

    CStatus AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, const wchar_t* hashAlgorithm, const wchar_t* hashValue,
                                bool move, bool listedLast);
    CStatus AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                const std::wstring& archivePath, const std::wstring& localFolder,
                                const wchar_t* localName, bool listedLast);
    CStatus CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath,
                              const std::wstring& temporaryPath);
    // Folders a restore made on a server only on the way to its temporary names, noted by each
    // restore's prepare; the last restore Commit removes them all (deepest first), once every
    // restore has deleted the old file it moved aside there. A folder that holds anything
    // (another job's file) stays.
    void NoteTemporaryFolders(const CConnectionParams& server, const std::vector<std::wstring>& folders);
    void RestoreCommitted();

    std::wstring Path;  // the media server's root, slash form
    std::wstring Temp;  // folder of temporary names of restores, slash form
    // The list item whose settings Initialise read ("Haulwick" or "Protocol", and its ID).
    const std::wstring& ItemKind() const { return m_itemKind; }
    const std::wstring& ItemID() const { return m_itemID; }

    // The size queries of the Add calls share the transaction's own connection. An operation's
    // Start closes it (under the transaction's lock, so never while an Add call uses it); a later
    // Add call connects again.
    void CloseQueryConnection();

    // root + archive path + "\" + (folder + "\") + name, every "/" turned into "\"; nothing removed.
    static std::wstring LocalPathFor(const std::wstring& root, const std::wstring& archivePath,
                                     const std::wstring& folder, const std::wstring& name);
    // The restore's temporary name: the remote path moved behind Temp, cut by pieces (not
    // characters) behind the part it shares with Temp. 87 for a "." or ".." piece, which would
    // leave Temp.
    static CStatus TemporaryPathFor(const std::wstring& remotePath, const std::wstring& temp, std::wstring& result);

    // Folders the operations of this job made on the server (their CreatePath), so that a
    // rollback removes them once empty. Several operations' threads add at once (m_foldersLock,
    // a leaf lock).
    void NoteFolderMade(const std::wstring& folder);
    bool IsFolderMade(const std::wstring& folder) const;
    void ForgetFolderMade(const std::wstring& folder);

private:
    // A new operation of the family (derived transactions return their own class), null when
    // memory runs out.
    virtual CFTPOperation* NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                        const wchar_t* temporaryPath, const wchar_t* localPath,
                                        ULONGLONG size);                               // slot 2
    // ---- fields of the FTP transaction ----
    CStatus ConnectForQueries(const CConnectionParams& server);

    std::wstring m_itemKind;
    std::wstring m_itemID;
    mutable std::mutex m_foldersLock;
    std::set<std::wstring> m_foldersMade;
    std::mutex m_temporaryFoldersLock;  // a leaf
    std::vector<std::pair<CConnectionParams, std::wstring>> m_temporaryFolders;
    size_t m_restoresToCommit = 0;  // prepared restores whose Commit has not run
    void RemoveTemporaryFolders(std::vector<std::pair<CConnectionParams, std::wstring>> folders);
};
