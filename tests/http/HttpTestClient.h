// A raw HTTP/1.0 client for loopback tests: sends the request line exactly as given (so paths
// reach the server unnormalised) and reads the answer until the server closes.
#pragma once
#include <cctype>
#include <string>
#include "platform/Sockets.h"

struct HttpReply
{
    bool received = false;  // a status line came back
    unsigned status = 0;
    std::string headers;    // the header lines, CR LF separated
    std::string body;

    // The value of a header (name without regard to case), empty when missing.
    std::string Header(const std::string& name) const
    {
        size_t pos = 0;
        while (pos < headers.size())
        {
            size_t end = headers.find("\r\n", pos);
            std::string line = headers.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon == name.size())
            {
                bool same = true;
                for (size_t i = 0; i < colon && same; ++i)
                    same = std::tolower((unsigned char)line[i]) == std::tolower((unsigned char)name[i]);
                if (same)
                {
                    size_t start = line.find_first_not_of(' ', colon + 1);
                    return start == std::string::npos ? std::string() : line.substr(start);
                }
            }
            if (end == std::string::npos)
                break;
            pos = end + 2;
        }
        return std::string();
    }
};

// Sends raw bytes to 127.0.0.1:port and reads the whole answer.
inline HttpReply SendRawHttp(unsigned short port, const std::string& raw)
{
    HttpReply reply;
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (s == INVALID_SOCKET)
        return reply;
    SetSocketTimeouts(s, 20000, 20000);
    std::string answer;
    if (SendAll(s, raw.data(), raw.size()) != SOCKET_ERROR)
    {
        char buffer[4096];
        for (;;)
        {
            int n = ReceiveSome(s, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            answer.append(buffer, n);
        }
    }
    CloseSocket(s);
    size_t headerEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos)
        return reply;
    size_t lineEnd = answer.find("\r\n");
    size_t space = answer.find(' ');
    if (space == std::string::npos || space > lineEnd)
        return reply;
    reply.status = static_cast<unsigned>(std::stoul(answer.substr(space + 1, 3)));
    reply.headers = answer.substr(lineEnd + 2, headerEnd - lineEnd - 2);
    reply.body = answer.substr(headerEnd + 4);
    reply.received = true;
    return reply;
}

// One request with the method and path as given.
inline HttpReply SendHttp(unsigned short port, const std::string& method, const std::string& path)
{
    return SendRawHttp(port, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}
