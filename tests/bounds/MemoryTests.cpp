// Memory of requests: a failed allocation fails the one request it was made for with a Fault
// (Code 8) wherever the request was (read, run, its reply built), and the service goes on; an Echo
// costs a small multiple of its size. This program replaces the global allocator and libxml2's
// (for itself and the libraries it loads) with ones that count what is live and can be told to
// fail large allocations, so it runs on its own.
#include <gtest/gtest.h>

#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include "tests/request/RequestTestSupport.h"

namespace
{
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
// Allocations through operator new of this many bytes or more fail (0: none does).
std::atomic<size_t> g_failFrom{0};

void Count(long long delta)
{
    const long long now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    {
    }
}

void* Allocate(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (p != nullptr)
        Count(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void Release(void* p)
{
    if (p == nullptr)
        return;
    Count(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void* NewOrNull(size_t size)
{
    const size_t from = g_failFrom.load(std::memory_order_relaxed);
    if (from != 0 && size >= from)
        return nullptr;
    return Allocate(size);
}

void* XmlRealloc(void* p, size_t size)
{
    const long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = std::realloc(p, size);
    if (q != nullptr)
        Count(static_cast<long long>(malloc_usable_size(q)) - before);
    return q;
}

char* XmlStrdup(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Allocate(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

// libxml2 counts too (its blocks are malloc's, so those made before this are given back alike).
const int g_xmlCounted = xmlMemSetup(Release, Allocate, XmlRealloc, XmlStrdup);
}  // namespace

void* operator new(size_t size)
{
    if (void* p = NewOrNull(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return NewOrNull(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return NewOrNull(size);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, size_t) noexcept
{
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}

namespace
{

// Allocations of the size or more fail while it lives.
class FailLargeAllocations
{
public:
    explicit FailLargeAllocations(size_t from) { g_failFrom.store(from); }
    ~FailLargeAllocations() { g_failFrom.store(0); }
};

std::string EchoOf(const std::string& content)
{
    return "<Request><Echo>" + content + "</Echo></Request>";
}

struct FailureCase
{
    const char* name;
    std::string document;
    bool throughThePort;  // read by a connection's receive thread; else handed to the connection
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class AllocationFailure : public ::testing::TestWithParam<FailureCase>
{
};

// The allocation fails where the case puts it: the receive buffer of a request read from the
// port, the copy an Echo makes of its document, the text of a reply many times the request's
// size. The client gets a Fault with Code 8 and the service answers the next request.
TEST_P(AllocationFailure, FailsOneRequestWithAFaultAndTheServiceGoesOn)
{
    const FailureCase& c = GetParam();
    TestEngine engine(L"CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);

    std::string text;
    if (c.throughThePort)
    {
        LoopbackClient client(port);
        FailLargeAllocations failing(256 * 1024);
        ASSERT_TRUE(client.Send(c.document));
        ASSERT_TRUE(client.ReadReply(text, 120));
    }
    else
    {
        ConnectedPair pair(*engine);
        FailLargeAllocations failing(256 * 1024);
        pair.Message(c.document);
        ASSERT_TRUE(pair.client->ReadReply(text, 120));
    }
    Reply reply(text);
    EXPECT_EQ(reply.root, L"Fault") << text;
    EXPECT_EQ(reply.Text("Code"), L"8") << text;

    LoopbackClient next(port);
    ASSERT_TRUE(next.Send(EchoOf("<Said>still here</Said>")));
    ASSERT_TRUE(next.ReadReply(text, 120));
    EXPECT_NE(text.find("<Said>still here</Said>"), std::string::npos) << text;
}

std::string Escaped(size_t elements, size_t characters)
{
    std::string content;
    for (size_t i = 0; i < elements; ++i)
        content += "<b>" + std::string(characters, '>') + "</b>";
    return content;
}

INSTANTIATE_TEST_SUITE_P(
    Memory, AllocationFailure,
    ::testing::Values(FailureCase{"WhileReadingTheRequest", EchoOf("<A>" + std::string(1u << 20, 'x') + "</A>"), true},
                      FailureCase{"WhileTheEchoRuns", EchoOf("<A>" + std::string(1u << 20, 'x') + "</A>"), false},
                      // Each '>' is written as "&gt;": the reply is four times the request.
                      FailureCase{"WhileTheReplyIsBuilt", EchoOf("<A>" + Escaped(2000, 100) + "</A>"), false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An Echo of a long text, from the first byte sent to the last byte of its reply read: what the
// service holds at once stays within a small multiple of its size (the client keeps only the end
// of the reply). Copies through wide text made it twelve times.
TEST(EchoMemory, CostsASmallMultipleOfItsSize)
{
    TestEngine engine(L"CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);
    const std::string document = EchoOf("<A>" + std::string(4u << 20, 'x') + "</A>");
    {
        // Threads, parsers and buffers that every request finds made.
        LoopbackClient warm(port);
        std::string text;
        ASSERT_TRUE(warm.Send(EchoOf("<A>warm</A>")) && warm.ReadReply(text));
    }
    SOCKET socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    ASSERT_NE(socket, INVALID_SOCKET);
    const long long before = g_live.load();
    g_peak.store(before);
    ASSERT_EQ(SendAll(socket, document.data(), document.size()), 0);
    size_t received = 0;
    char tail[64] = {};
    static char chunk[65536];
    const std::string end = "</Response>\r\n\r\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           (received < end.size() || std::string(tail + sizeof tail - end.size(), end.size()) != end))
    {
        if (WaitReadable(socket, 100) != 1)
            continue;
        int n = ReceiveSome(socket, chunk, sizeof chunk);
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
        // The last bytes only: shift in what came.
        const size_t keep = std::min<size_t>(static_cast<size_t>(n), sizeof tail);
        std::memmove(tail, tail + keep, sizeof tail - keep);
        std::memcpy(tail + sizeof tail - keep, chunk + n - keep, keep);
    }
    const double multiple = static_cast<double>(g_peak.load() - before) / static_cast<double>(document.size());
    ShutdownSocket(socket, SD_BOTH);
    CloseSocket(socket);
    EXPECT_GT(received, document.size());
    EXPECT_LT(multiple, 6.0) << "an Echo of " << document.size() << " bytes took " << multiple << " times its size";
    std::printf("An Echo of %zu bytes took %.1f times its size at most.\n", document.size(), multiple);
}

}  // namespace
