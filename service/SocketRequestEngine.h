// The request engine that listens on a TCP port, and one accepted client connection. Together
// they turn a connection's byte stream into messages (one XML document each) and carry replies
// back; they know nothing of the request grammar: a derived engine makes connections of its own
// kind, and a derived connection receives each framed message and sends the replies.
//
// A connection is shared: its receive thread holds it, and so does every request made from its
// messages. It leaves the engine's connection set when its receive thread ends and is destroyed
// when the last holder lets go; a reply sent after that fails with a network error and does no
// other harm. Closing is a shutdown of the socket; the descriptor itself is closed only by the
// destructor, so a descriptor another thread is using is never reused under it.
//
// Lock order: the connection-set lock may be held while a connection's lock is taken, and so may
// a connection's send-queue lock, never the reverse. No lock is held while waiting for a thread,
// an event or the network.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "service/RequestEngine.h"

class CResponse;
class CSocketRequestEngine;

class CSocketConnection
{
public:
    // The receive buffer's first size; it grows as messages need and never shrinks.
    static constexpr size_t INITIAL_BUFFER_BYTES = 4096;
    // A message larger than this is answered with a Fault and the connection is closed.
    static constexpr size_t MAX_MESSAGE_BYTES = 16u * 1024 * 1024;
    // A message that fails the document-complete test is handed on after this much quiet.
    static constexpr DWORD QUIET_MILLISECONDS = 100;
    // After the client closed its side, a reply being built may still be sent this long.
    static constexpr DWORD REPLY_WAIT_MILLISECONDS = 10000;
    // A client that takes no byte of a reply for this long, or needs longer than the base time
    // plus one second per 64 KiB for a whole reply, has stopped reading: its connection is
    // closed, so it stalls no worker and no other client.
    static constexpr DWORD SEND_STALL_MILLISECONDS = 5000;
    static constexpr DWORD SEND_BASE_MILLISECONDS = 30000;

    // Takes the accepted socket over and enters the connection into the engine's set.
    CSocketConnection(CSocketRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer, int peerLength);
    // Closes the socket and leaves the set (when still in it).
    virtual ~CSocketConnection();
    CSocketConnection(const CSocketConnection&) = delete;
    CSocketConnection& operator=(const CSocketConnection&) = delete;

    // The bytes of one framed message, valid during the call only. Runs on the receive thread,
    // which reads nothing more until it returns.
    virtual void OnMessage(const char* data, size_t count) = 0;
    // Sends exactly the bytes given (a derived connection adds its line end and calls this one),
    // within the time limits above; a send that fails or passes them closes the connection.
    // Closes the connection afterwards when close-on-response is set; sets the reply event.
    // Replies go out whole and in the order of the calls. While another thread is sending on
    // the connection, the reply is queued behind it and the call returns at once (success):
    // that thread sends it next, so a client that reads slowly holds one thread, not every
    // thread that has a reply for it. A reply queued and then dropped because the connection
    // closed fails silently. With MAX_QUEUED_REPLIES queued, the caller waits for room (at most
    // as long as the sender may take for the reply ahead of it).
    virtual CStatus Send(const std::string& text);
    static constexpr size_t MAX_QUEUED_REPLIES = 64;
    // Replies queued behind the one being sent now.
    size_t QueuedReplies();

    // Shuts the socket down (another thread's receive wakes up). 0, or SOCKET_ERROR with the
    // socket error code left for the caller. Closing a closed connection does nothing.
    int Close();
    bool IsOpen();
    // "ServerIPAddress", "ServerPort", "ClientIPAddress", "ClientPort" into the response.
    CStatus AddConnectionVariables(CResponse& response);

    void SetCloseOnResponse(bool close) { m_closeOnResponse.store(close); }
    bool GetCloseOnResponse() const { return m_closeOnResponse.load(); }
    CSocketRequestEngine* GetEngine() const { return m_engine; }
    const SOCKADDR_IN4& PeerAddress() const { return m_peer; }
    int PeerAddressLength() const { return m_peerLength; }

    // The framing rule: the first element tag's text (name and attributes) equals the text of
    // the last end tag; declarations and comments at either end are skipped.
    static bool IsDocumentComplete(const char* data, size_t count);

protected:
    std::atomic<bool> m_closeOnResponse{false};

private:
    friend class CSocketRequestEngine;
    void ReceiveLoop();
    void LogReadFailure();
    void AnswerOversizedMessage();
    // Closes the connection now, or when another thread is sending, once the replies queued so
    // far are out (or dropped).
    void CloseWhenSent();
    // One reply on the wire, by the thread that owns the send side now.
    CStatus SendNow(const std::string& text);

    CSocketRequestEngine* const m_engine;
    const SOCKET m_socket;
    const SOCKADDR_IN4 m_peer;
    const int m_peerLength;
    CCriticalSection m_lock;  // guards m_open against a concurrent close, and the local address
    bool m_open = true;
    bool m_localKnown = false;
    SOCKADDR_IN4 m_local{};
    // Reset while a message is handled, set after each successful send.
    CEvent m_replyEvent{true, true};
    // The send side (a leaf lock but for IsOpen's lock): whether a thread is sending, and the
    // replies queued behind it in order.
    std::mutex m_queueLock;
    std::condition_variable m_queueRoom;
    bool m_sending = false;
    bool m_closeWhenSent = false;
    std::deque<std::string> m_queued;
    std::atomic<bool> m_inSet{false};
};

class CSocketRequestEngine : public CRequestEngine
{
public:
    CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns);
    CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns,
                         CArchiveServiceClient& client);
    // Stops. A derived engine stops in its own destructor, before its part of the object goes.
    ~CSocketRequestEngine() override;

    // Binds, listens and starts the accept thread; with port 0 it does nothing and succeeds.
    CStatus Start() override;
    // Aborts the requests of the archive-service client, closes the listener, then every
    // connection, waits for their receive threads, then stops the job side.
    void Stop() override;
    // True while the listening socket is open.
    bool IsRunning() override;
    // A new connection of the derived kind for an accepted socket (which it takes over), or null
    // when it cannot be made (the socket then stays the caller's).
    virtual std::shared_ptr<CSocketConnection> CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer,
                                                                int peerLength) = 0;

    // The port to listen on (0: no listener). Set before Start.
    void SetPort(WORD port)
    {
        m_port = port;
        m_anyPort = false;
    }
    WORD GetPort() const { return m_port; }
    // Listen on a port the system chooses (tests, benchmarks); ListeningPort tells which.
    void SetAnyPort() { m_anyPort = true; }
    // The local address to bind, host order (default: every interface).
    void SetBindAddress(DWORD address) { m_bindAddress = address; }
    // The port actually listened on, 0 while not listening.
    WORD ListeningPort() const { return m_listeningPort.load(); }
    // Connections whose receive thread still runs (and any made outside the accept loop that
    // something still holds).
    size_t ConnectionCount();
    // Each connection costs a receive thread: beyond this many, a new connection is closed at
    // once (the client reads its end) until one of the others has ended.
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 256;
    void SetMaxConnections(size_t count) { m_maxConnections.store(count); }
    // Connections closed at once because the others were at the limit.
    size_t RefusedConnections() const { return m_refused.load(); }

private:
    friend class CSocketConnection;
    void AcceptLoop(SOCKET listener);
    bool StartReceiver(const std::shared_ptr<CSocketConnection>& connection);
    void RegisterConnection(CSocketConnection* connection);
    void UnregisterConnection(CSocketConnection* connection);
    void ReapReceivers();
    void Backoff();

    WORD m_port = 0;
    bool m_anyPort = false;
    DWORD m_bindAddress = SOCKET_ADDRESS_ANY;
    std::atomic<WORD> m_listeningPort{0};
    std::atomic<size_t> m_maxConnections{DEFAULT_MAX_CONNECTIONS};
    std::atomic<size_t> m_refused{0};

    CCriticalSection m_listenLock;  // guards the listener and the accept thread
    SOCKET m_listener = INVALID_SOCKET;
    std::atomic<bool> m_listening{false};
    std::unique_ptr<CThread> m_acceptThread;

    // The connection set and the receive threads, guarded by the connection-set lock.
    std::mutex m_setLock;
    std::set<CSocketConnection*> m_connections;
    std::list<std::unique_ptr<CThread>> m_receivers;
    std::vector<CThread*> m_endedReceivers;

    CEvent m_transportStop{true, false};
};
