// A stop while requests are being read and parsed: every receive thread drops the request it is
// reading or making into a job, so the stop ends within moments whatever the requests hold, and
// none of them gets a job or a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "tests/request/RequestTestSupport.h"

namespace
{

// The largest requests the limits allow (16 MiB, 2^20 nodes, MaxRequestFiles), in the shapes that
// take longest to make into a request: tens of seconds each under the sanitizers.
std::string FilesWithColumns(size_t files, int columns)
{
    std::string xml = "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\">";
    for (size_t i = 0; i < files; ++i)
    {
        xml += "<File><FileUrl>ftp://h/m/u" + std::to_string(i) + ".mxf</FileUrl><SearchMetadata>";
        for (int c = 0; c < columns; ++c)
            xml += "<Column Name=\"c" + std::to_string(c) + "\"/>";
        xml += "</SearchMetadata></File>";
    }
    return xml + "</Archive></Request>";
}

std::string Repeated(const std::string& head, const std::string& item, size_t count, const std::string& tail)
{
    std::string xml = head;
    xml.reserve(head.size() + item.size() * count + tail.size());
    for (size_t i = 0; i < count; ++i)
        xml += item;
    return xml + tail;
}

const char kArchive[] = "<Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\">";
const char kFile[] = "<File><FileUrl>ftp://h/m/u.mxf</FileUrl>";

}  // namespace

// Requests of every costly shape, each on its own connection and all at once (the budget lets
// them): a stop while they are parsed ends within seconds (it took tens of seconds when the stop
// waited for every parse to end), and each connection closes without a reply.
TEST(StopDuringParse, DropsTheRequestsBeingMadeAndEndsWithinSeconds)
{
    TestHome::Get();
    TestEngine engine(L"MaxRequestBytes=\"4294967295\"");
    ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured);
    const WORD port = engine.Start();
    ASSERT_NE(port, 0);

    const struct
    {
        const char* name;
        std::string xml;
    } shapes[] = {
        {"FileEntriesWithColumns", FilesWithColumns(CRequestEngine::DEFAULT_MAX_REQUEST_FILES, 8)},
        {"ElementsBeforeTheRequestElement",
         Repeated("<Request>", "<x/>", 1000000, std::string(kArchive) + kFile + "</File></Archive></Request>")},
        {"MembersOfOneFileEntry",
         Repeated(std::string("<Request>") + kArchive + kFile, "<x/>", 1000000, "</File></Archive></Request>")},
    };
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const auto& shape : shapes)
    {
        ASSERT_LE(shape.xml.size(), CSocketConnection::MAX_MESSAGE_BYTES) << shape.name;
        clients.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(clients.back()->Send(shape.xml)) << shape.name;
    }

    // Every request is parsed once it has taken its parsed form's part of the budget (512 bytes
    // a node, about half a gigabyte each): all are being parsed now.
    const ULONGLONG parsing = 3ull * 400 * 1024 * 1024;
    ASSERT_TRUE(WaitFor([&] { return engine->RequestBudget().Held() > parsing; }, 240))
        << "held " << engine->RequestBudget().Held();
    const std::string eventsBefore = TestHome::Get().EventLog();

    const auto begun = std::chrono::steady_clock::now();
    engine->Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_LT(seconds, 10.0) << "the stop waited for the parses";

    for (size_t i = 0; i < clients.size(); ++i)
    {
        SCOPED_TRACE(shapes[i].name);
        EXPECT_TRUE(clients[i]->ClosedByPeer(60));
        EXPECT_TRUE(clients[i]->NothingPending()) << "a request read at the stop was answered";
    }
    // Nothing of those requests failed or went out: a dropped request is no error.
    EXPECT_EQ(TestHome::Get().EventLog(), eventsBefore);
    EXPECT_EQ(engine->RequestBudget().Held(), 0u);
}
