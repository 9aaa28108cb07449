// A socket engine for the transport's tests: it listens on a loopback port the system chooses,
// its connections record every framed message and run a scripted handler, and a small blocking
// client speaks to it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "service/SocketRequestEngine.h"

class TestSocketEngine;

class TestConnection : public CSocketConnection
{
public:
    TestConnection(TestSocketEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer, int length);

    void OnMessage(const char* data, size_t count) override;
    // Replies end with CR LF, as the XML connection's do.
    CStatus Send(const std::string& text) override { return CSocketConnection::Send(text + "\r\n"); }

private:
    TestSocketEngine* m_owner;
};

class TestSocketEngine : public CSocketRequestEngine
{
public:
    typedef std::function<void(const std::shared_ptr<TestConnection>&, const std::string&)> Handler;

    TestSocketEngine() : CSocketRequestEngine(0, nullptr, nullptr)
    {
        SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
        SetAnyPort();
    }
    ~TestSocketEngine() override { Stop(); }

    std::shared_ptr<CSocketConnection> CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer, int length) override
    {
        auto connection = std::make_shared<TestConnection>(this, socket, peer, length);
        std::lock_guard<std::mutex> lock(m_lock);
        m_connections.push_back(connection);
        return connection;
    }

    void Received(TestConnection& connection, const std::string& message)
    {
        std::shared_ptr<TestConnection> self;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(message);
            for (auto& weak : m_connections)
            {
                auto held = weak.lock();
                if (held.get() == &connection)
                    self = held;
            }
        }
        m_changed.notify_all();
        if (handler && self)
            handler(self, message);
    }

    // Waits until at least count messages arrived (false when they never come).
    bool WaitMessages(size_t count, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_messages.size() >= count; });
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }

    // Runs on the receive thread for every message (the connection is held while it runs).
    Handler handler;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::vector<std::weak_ptr<TestConnection>> m_connections;
};

inline TestConnection::TestConnection(TestSocketEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer, int length)
    : CSocketConnection(engine, socket, peer, length), m_owner(engine)
{
}

inline void TestConnection::OnMessage(const char* data, size_t count)
{
    m_owner->Received(*this, std::string(data, count));
}

// A blocking loopback client; every read is bounded by a receive time-out.
class TestClient
{
public:
    explicit TestClient(WORD port)
    {
        m_socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
        if (m_socket != INVALID_SOCKET)
            SetSocketTimeouts(m_socket, 60000, 60000);
    }
    // Takes a connected socket over.
    explicit TestClient(SOCKET connected) : m_socket(connected) {}
    ~TestClient() { Close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connected() const { return m_socket != INVALID_SOCKET; }
    SOCKET Socket() const { return m_socket; }
    bool Send(const std::string& text) { return SendAll(m_socket, text.data(), text.size()) == 0; }
    // One line without its CR LF; false at the end of the stream or on a time-out.
    bool ReadLine(std::string& line)
    {
        for (;;)
        {
            size_t end = m_pending.find("\r\n");
            if (end != std::string::npos)
            {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 2);
                return true;
            }
            char buffer[4096];
            int received = ReceiveSome(m_socket, buffer, sizeof(buffer));
            if (received <= 0)
                return false;
            m_pending.append(buffer, received);
        }
    }
    // Everything up to the end of the stream (false on a time-out or a reset before the end).
    bool ReadAll(std::string& text)
    {
        text = m_pending;
        m_pending.clear();
        char buffer[65536];
        for (;;)
        {
            int received = ReceiveSome(m_socket, buffer, sizeof(buffer));
            if (received == 0)
                return true;
            if (received < 0)
                return false;
            text.append(buffer, received);
        }
    }
    // True when the server closed the stream (what was still unread is discarded).
    bool ReadsEnd()
    {
        char buffer[4096];
        for (;;)
        {
            int received = ReceiveSome(m_socket, buffer, sizeof(buffer));
            if (received == 0)
                return true;
            if (received < 0)
                return WSAGetLastError() == WSAECONNRESET;
        }
    }
    void ShutdownSend() { ShutdownSocket(m_socket, SD_SEND); }
    void Close()
    {
        if (m_socket != INVALID_SOCKET)
        {
            CloseSocket(m_socket);
            m_socket = INVALID_SOCKET;
        }
    }
    WORD LocalPort()
    {
        SOCKADDR_IN4 local;
        int length = sizeof(local);
        return GetSocketLocalAddress(m_socket, &local, &length) == 0 ? SocketAddressPort(local) : 0;
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
    std::string m_pending;
};
