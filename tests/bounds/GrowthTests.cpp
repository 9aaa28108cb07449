// Every shape of request document is answered in time linear in its size: each shape is sent at
// two sizes through the request port, and the time the answer costs may grow with the size, but
// not with its square. A document libxml2 took quadratic time over (a run of unfinished comments,
// an element of many attributes, names under many namespace declarations) and an Echo whose copy
// was quadratic (many children) are among the shapes, and so are documents of many elements; the
// engine traces what it is asked, so the trace's parse counts too.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include "tests/request/RequestTestSupport.h"

namespace
{

std::string Repeat(const std::string& unit, size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// The process's processor time: what the client and the engine (threads of this process) spent,
// whatever else the machine runs.
double ProcessSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Whether the text ends with a whole reply (only its last bytes are looked at, so reading a reply
// costs time linear in its size).
bool EndsWithReply(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    const std::string tail = text.substr(end > 64 ? end - 64 : 0, end > 64 ? 64 : end);
    for (const char* last : {"</Response>", "</Fault>", "<Response/>"})
    {
        const std::string ending = last;
        if (tail.size() >= ending.size() && tail.compare(tail.size() - ending.size(), ending.size(), ending) == 0)
            return end + 2 <= text.size();  // the reply's own CR LF has arrived
    }
    return false;
}

// One request on a connection of its own; its reply, or what arrived before the peer closed.
std::string Ask(WORD port, const std::string& document)
{
    SOCKET socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    EXPECT_NE(socket, INVALID_SOCKET);
    if (socket == INVALID_SOCKET)
        return std::string();
    EXPECT_EQ(SendAll(socket, document.data(), document.size()), 0);
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!EndsWithReply(reply) && std::chrono::steady_clock::now() < deadline)
    {
        if (WaitReadable(socket, 100) != 1)
            continue;
        char chunk[65536];
        int n = ReceiveSome(socket, chunk, sizeof chunk);
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    ShutdownSocket(socket, SD_BOTH);
    CloseSocket(socket);
    return reply;
}

struct Shape
{
    const char* name;
    std::function<std::string(size_t)> make;
};

TEST(RequestGrowth, EveryShapeOfDocumentIsAnsweredInLinearTime)
{
    TestHome::Get();
    TempDir temp;
    const std::string tracePath = temp.Sub("trace.log");
    TestEngine engine(L"TraceFile=\"" + WideFromUtf8(tracePath) + L"\" CompletedRequestsToKeep=\"0\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);

    auto attributes = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += " a" + std::to_string(i) + "=\"\"";
        return text;
    };
    // Elements nested levels deep, each declaring perLevel namespaces of its own (p<level>_<i>), and
    // in each what inner writes for that level.
    auto namespaceLevels = [](size_t levels, size_t perLevel, const std::function<std::string(size_t)>& inner) {
        std::string text;
        for (size_t level = 0; level < levels; ++level)
        {
            text += "<e";
            for (size_t i = 0; i < perLevel; ++i)
                text += " xmlns:p" + std::to_string(level) + "_" + std::to_string(i) + "=\"urn:x\"";
            text += ">" + inner(level);
        }
        return text + Repeat("</e>", levels);
    };
    // With the element's name, as many as one element may carry.
    const size_t declarationsPerLevel = 255;
    const Shape shapes[] = {
        {"comments", [](size_t n) { return "<Request><Echo><A>x</A>" + Repeat("<!--c-->", n) + "</Echo></Request>"; }},
        {"unfinished comments", [](size_t n) { return "<Request><Echo>" + Repeat("<!--", n); }},
        {"attributes of one element",
         [&](size_t n) { return "<Request><Echo><A" + attributes(n / 6) + "/></Echo></Request>"; }},
        {"attributes of many elements",
         [](size_t n) { return "<Request><Echo>" + Repeat("<A b=\"1\" c=\"2\"/>", n) + "</Echo></Request>"; }},
        {"elements", [](size_t n) { return "<Request><Echo><A>" + Repeat("<b>x</b>", n) + "</A></Echo></Request>"; }},
        {"entities", [](size_t n) { return "<Request><Echo><A>" + Repeat("&amp;", n) + "</A></Echo></Request>"; }},
        {"character references",
         [](size_t n) { return "<Request><Echo><A>" + Repeat("&#65;", n) + "</A></Echo></Request>"; }},
        {"broken attributes", [](size_t n) { return "<Request><Echo>" + Repeat("<a b=", n) + "</Echo></Request>"; }},
        {"processing instructions",
         [](size_t n) { return "<Request><Echo><A>x</A>" + Repeat("<?p x?>", n) + "</Echo></Request>"; }},
        {"traced request", [](size_t n) {
             return "<Request><CancelJob JobID=\"x\"><A>" + Repeat("<b>x</b>", n) + "</A></CancelJob></Request>";
         }},
        // libxml2 looks each name's namespace up among the declarations in scope one by one, and the
        // tree up the enclosing elements: the outermost prefix costs every declaration in scope.
        {"declarations per level times depth",
         [&](size_t n) {
             // Each level: its declarations and a hundred names; the levels grow with n.
             const size_t levels = std::max<size_t>(1, std::min<size_t>(n / 700, 250));
             return "<Request><Echo>" +
                    namespaceLevels(levels, declarationsPerLevel, [](size_t) { return Repeat("<p0_0:a/>", 100); }) +
                    "</Echo></Request>";
         }},
        {"prefixed names under many declarations",
         [&](size_t n) {
             // About half the bytes declare, the other half are names in the innermost level.
             const size_t levels = std::max<size_t>(1, std::min<size_t>(n / 1200, 250));
             return "<Request><Echo>" +
                    namespaceLevels(levels, declarationsPerLevel,
                                    [&](size_t level) {
                                        return level + 1 == levels ? Repeat("<p0_0:a/>", n / 2) : std::string();
                                    }) +
                    "</Echo></Request>";
         }},
        {"prefixed attributes under many declarations",
         [&](size_t n) {
             const size_t levels = std::max<size_t>(1, std::min<size_t>(n / 1200, 250));
             std::string values;
             for (int i = 0; i < 8; ++i)
                 values += " q:b" + std::to_string(i) + "=\"\"";
             return "<Request><Echo><f xmlns:q=\"urn:q\">" +
                    namespaceLevels(levels, declarationsPerLevel,
                                    [&](size_t level) {
                                        return level + 1 == levels ? Repeat("<a" + values + "/>", n / 16)
                                                                   : std::string();
                                    }) +
                    "</f></Echo></Request>";
         }},
        {"names in a default namespace",
         [](size_t n) { return "<Request><Echo xmlns=\"urn:x\">" + Repeat("<a>x</a>", n) + "</Echo></Request>"; }},
        // Elements in number: a tree, the request's walk of it, Echo's copy and its reply.
        {"flat elements",
         [](size_t n) { return "<Request><Echo>" + Repeat("<a>x</a>", n) + "</Echo></Request>"; }},
        {"nested elements", [](size_t n) {
             // Chains of a hundred levels, 701 bytes each.
             return "<Request><Echo>" + Repeat(Repeat("<a>", 100) + "x" + Repeat("</a>", 100), n / 700 + 1) +
                    "</Echo></Request>";
         }},
        {"elements under SystemStatus",
         [](size_t n) { return "<Request><SystemStatus>" + Repeat("<a>x</a>", n) + "</SystemStatus></Request>"; }},
        {"empty elements under Echo",
         [](size_t n) { return "<Request><Echo>" + Repeat("<a/>", n) + "</Echo></Request>"; }},
    };
    // About 64 KiB and eight times as much: a square would grow 64 times.
    const size_t smallBytes = 64 * 1024;
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(shape.name);
        const size_t unit = std::max<size_t>(1, shape.make(1000).size() / 1000);
        auto cost = [&](size_t bytes) {
            const std::string document = shape.make(bytes / unit);
            double best = 1e9;
            for (int round = 0; round < 3; ++round)
            {
                const double start = ProcessSeconds();
                const std::string reply = Ask(port, document);
                best = std::min(best, ProcessSeconds() - start);
                EXPECT_TRUE(EndsWithReply(reply)) << reply.substr(0, 300);
            }
            return best;
        };
        const double small = cost(smallBytes);
        const double large = cost(8 * smallBytes);
        // Linear: about 8 times; the allowance is for a loaded machine, and a few milliseconds
        // for measurements too short to divide.
        EXPECT_LT(large, 24 * small + 0.05) << small << " s -> " << large << " s";
    }
}

}  // namespace
