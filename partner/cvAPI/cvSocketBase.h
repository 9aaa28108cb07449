// One TCP endpoint of the partner RPC: frames of a 10-byte little-endian header (packet id 30307,
// InterfaceID, MethodID, body length) and a body of tagged fields.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "partner/cvAPI/cvApiExport.h"
#include "partner/cvUtils/cvException.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

constexpr uint16_t CV_PACKET_ID = 30307;
constexpr size_t CV_HEADER_SIZE = 10;
constexpr size_t CV_SEND_CHUNK = 16384;
// The largest body a received frame may declare.
constexpr uint32_t CV_MAX_BODY = 16u * 1024 * 1024;

constexpr int32_t CV_E_SOCKET_CREATE = static_cast<int32_t>(0x81407001);
constexpr int32_t CV_E_RESOLVE = static_cast<int32_t>(0x81407002);
constexpr int32_t CV_E_CONNECT = static_cast<int32_t>(0x81407004);
constexpr int32_t CV_E_NOT_CONNECTED = static_cast<int32_t>(0x81407005);
constexpr int32_t CV_E_SHORT_BODY = static_cast<int32_t>(0x81407006);
constexpr int32_t CV_E_PACKET_ID = static_cast<int32_t>(0x81407007);
constexpr int32_t CV_E_INTERFACE_ID = static_cast<int32_t>(0x81407008);
constexpr int32_t CV_E_METHOD_ID = static_cast<int32_t>(0x81407009);
constexpr int32_t CV_E_SEND = static_cast<int32_t>(0x8140700A);
constexpr int32_t CV_E_RESET = static_cast<int32_t>(0x8140700B);

// The socket calls an endpoint makes. The defaults are the platform's; tests replace entries to
// record chunk sizes, inject WSAENOBUFS or give resolver answers. Failures leave a WSA code.
struct CVAPI_API cvSocketCalls
{
    std::function<SOCKET()> open;
    // 0 and the IPv4 addresses of a name, or a WSA code.
    std::function<int(const std::string& host, std::vector<SOCKADDR_IP>& ipv4)> resolve;
    std::function<int(SOCKET, DWORD sendMilliseconds)> setSendTimeout;
    std::function<int(SOCKET, const SOCKADDR_IP&, DWORD milliseconds)> connect;
    // One send of a chunk within the time left for its frame: the bytes taken or SOCKET_ERROR
    // (WSAETIMEDOUT once the time is up).
    std::function<int(SOCKET, const void*, size_t, DWORD milliseconds)> send;
    // One receive: the bytes read, 0 when the peer closed, or SOCKET_ERROR.
    std::function<int(SOCKET, void*, size_t)> receive;
    // 1 readable, 0 time-out, SOCKET_ERROR.
    std::function<int(SOCKET, DWORD milliseconds)> waitReadable;
    std::function<void(SOCKET)> close;  // shuts down both directions and closes
    std::function<void(SOCKET)> shutdown;  // both directions; the descriptor stays open

    static cvSocketCalls Platform();
};

class CVAPI_API cvSocketBase
{
public:
    cvSocketBase(uint16_t interfaceId, unsigned port, bool rethrow);
    virtual ~cvSocketBase();
    cvSocketBase(const cvSocketBase&) = delete;
    cvSocketBase& operator=(const cvSocketBase&) = delete;

    // "host" or "host:port". 0 or the (negative) failure code; with rethrow the failure is thrown
    // as cvException instead.
    int32_t Connect(const std::wstring& text);
    void Close();
    // Shuts the connection down without closing the descriptor, so a thread blocked on it
    // returns at once; safe from any thread (the owner still closes it).
    void Shutdown();
    int32_t Send(uint16_t methodId, const std::vector<uint8_t>& body);
    // methodId: the expected method (0: any) on entry, the received one on return.
    int32_t Receive(uint16_t& methodId, std::vector<uint8_t>& body);
    // The host-order IPv4 address of a host text, 0 when it can't be resolved.
    DWORD ResolveHost(const std::wstring& host);

    uint16_t InterfaceID() const { return m_interfaceId; }
    unsigned Port() const { return m_port; }
    bool Connected() const { return m_connected; }
    bool Valid() const { return m_socket != INVALID_SOCKET; }
    SOCKET Socket() const { return m_socket; }
    const std::wstring& Host() const { return m_host; }
    bool Rethrow() const { return m_rethrow; }

    // Limits left open by the protocol: a connect waits at most m_connectTimeout; a whole frame
    // (header and body) must go out within m_frameTimeout once a send has begun, and arrive
    // within it once a receive has begun.
    DWORD m_connectTimeout = 10000;
    DWORD m_frameTimeout = 30000;
    cvSocketCalls m_calls;

protected:
    // Closes the socket after a transport failure, so nothing half-read is taken for a frame.
    void Drop();
    // Rethrows, or logs at level 4 and returns the code.
    int32_t Failed(const cvException& failure);

    // Sets or clears the socket; Shutdown reads it under the same lock from other threads.
    void SetSocket(SOCKET socket);

    uint16_t m_interfaceId;
    unsigned m_port;
    CCriticalSection m_handleLock;  // guards m_socket's changes against Shutdown
    SOCKET m_socket = INVALID_SOCKET;
    bool m_connected = false;
    std::wstring m_host;
    bool m_rethrow;

private:
    void ConnectOrThrow(const std::wstring& text);
    void SendOrThrow(uint16_t methodId, const std::vector<uint8_t>& body);
    void ReceiveOrThrow(uint16_t& methodId, std::vector<uint8_t>& body);
};

// An endpoint with a receiver thread: the thread waits for frames and hands each to Dispatch.
// Start and stop come from one controlling thread. While the thread runs it is the only one that
// reads, writes or closes the socket; StopReceiver only shuts it down and then joins the thread,
// so no frame is handled after StopReceiver returns.
class CVAPI_API cvSocketServer : public cvSocketBase
{
public:
    cvSocketServer(uint16_t interfaceId, unsigned port);
    ~cvSocketServer() override;

    // Stops a running receiver (its failure is dropped) and starts a new one: 0, or 0x80004005
    // when the thread can't be made.
    int32_t StartReceiver();
    // Sets the stop flag, shuts the connection down and joins the thread. out (when given)
    // receives the failure that ended the receiver, empty when none did. 0.
    int32_t StopReceiver(cvException* out);
    bool ReceiverRunning() const { return m_receiver.Joinable(); }

    // How long one wait for a frame lasts before the stop flag is looked at again.
    DWORD m_receiverPoll = 2500;

protected:
    // One received frame; runs on the receiver thread. Throws to end the receiver.
    virtual void Dispatch(uint16_t methodId, std::vector<uint8_t>& body) = 0;
    // The receiver ended without StopReceiver (the connection closed or failed); runs last on
    // the receiver thread.
    virtual void ReceiverEnded() {}
    void ReceiverLoop();

    CThread m_receiver;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopRequested{false};  // StopReceiver's, as against the loop's own end
    cvException m_deferred;  // the failure that ended the receiver; empty otherwise
};
