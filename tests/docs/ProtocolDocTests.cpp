// The client reference docs/protocol.md against the service scripts/run.sh starts, so the
// reference cannot drift from what clients meet. Its examples are fenced blocks tagged
// "xml request", "xml reply" and "xml file <path>". Each file block is written into the service's
// home (all of them before the first request). In document order, each request is sent on a
// connection of its own (a "split" request line by line, half a second apart); the replies
// documented after it are read from that connection and compared with the documented ones by
// shape: element and attribute names in order, and the texts of State, Code and Event. A
// GetStatus is asked again while the job is still on its way to the documented reply.
// Documented JobIDs stand for the ones the service gives, and the FTP ports 2121 and 2122 for the
// test's two servers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "core/Status.h"
#include "platform/Sockets.h"
#include "tests/docs/RunScript.h"
#include "tests/support/FtpServers.h"

namespace fs = std::filesystem;

namespace {

struct Block
{
    enum Kind
    {
        Request,
        Reply,
        File,
    };
    Kind kind;
    std::string option;  // "split" for a request, the path for a file
    std::string text;
    int line;
    std::string heading;
};

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Reference()
{
    return ReadWhole(SourceFile("docs/protocol.md"));
}

// The tagged blocks of the reference, in document order.
std::vector<Block> ReadBlocks()
{
    std::vector<Block> blocks;
    std::istringstream lines(Reference());
    std::string line, heading;
    int number = 0;
    Block* open = nullptr;
    bool untagged = false;
    while (std::getline(lines, line))
    {
        ++number;
        const bool fence = line.rfind("```", 0) == 0;
        if (open)
        {
            if (fence)
                open = nullptr;
            else
                open->text += line + "\n";
            continue;
        }
        if (untagged)
        {
            untagged = !fence;
            continue;
        }
        if (!fence)
        {
            if (line.rfind("#", 0) == 0)
                heading = line;
            continue;
        }
        std::istringstream words(line.substr(3));
        std::string language, kind, option;
        words >> language >> kind;
        std::getline(words >> std::ws, option);
        const std::map<std::string, Block::Kind> kinds = {
            {"request", Block::Request}, {"reply", Block::Reply}, {"file", Block::File}};
        if (language != "xml" || !kinds.count(kind))
        {
            untagged = true;
            continue;
        }
        blocks.push_back({kinds.at(kind), option, std::string(), number, heading});
        open = &blocks.back();
    }
    return blocks;
}

// ---- documents and their shapes ----------------------------------------------------------------------------

struct XmlDoc
{
    explicit XmlDoc(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING))
    {
    }
    ~XmlDoc() { xmlFreeDoc(doc); }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;
    xmlNodePtr Root() const { return doc ? xmlDocGetRootElement(doc) : nullptr; }

    xmlDocPtr doc;
};

std::string Name(xmlNodePtr node)
{
    return reinterpret_cast<const char*>(node->name);
}

std::string Content(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return value;
}

std::vector<xmlNodePtr> Elements(xmlNodePtr parent)
{
    std::vector<xmlNodePtr> elements;
    for (xmlNodePtr child = parent->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            elements.push_back(child);
    return elements;
}

// Names in order, attributes by name, and the texts that are no volatile values.
std::string ShapeOf(xmlNodePtr element)
{
    std::string shape = Name(element);
    for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next)
        shape += " @" + std::string(reinterpret_cast<const char*>(attribute->name));
    if (shape == "State" || shape == "Code" || shape == "Event")
        shape += "=" + Content(element);
    std::vector<xmlNodePtr> children = Elements(element);
    if (!children.empty())
    {
        shape += "(";
        for (size_t i = 0; i < children.size(); ++i)
            shape += (i ? "," : "") + ShapeOf(children[i]);
        shape += ")";
    }
    return shape;
}

std::string Shape(const std::string& text)
{
    XmlDoc doc(text);
    return doc.Root() ? ShapeOf(doc.Root()) : "(not XML) " + text;
}

// The texts of the elements of a name, in document order.
void CollectTexts(xmlNodePtr element, const std::string& name, std::vector<std::string>& texts)
{
    if (Name(element) == name)
        texts.push_back(Content(element));
    for (xmlNodePtr child : Elements(element))
        CollectTexts(child, name, texts);
}

std::vector<std::string> TextsOf(const std::string& text, const std::string& name)
{
    std::vector<std::string> texts;
    XmlDoc doc(text);
    if (doc.Root())
        CollectTexts(doc.Root(), name, texts);
    return texts;
}

bool IsResponse(const std::string& reply)
{
    XmlDoc doc(reply);
    return doc.Root() && Name(doc.Root()) == "Response";
}

std::string StateOf(const std::string& reply)
{
    XmlDoc doc(reply);
    if (!doc.Root() || Name(doc.Root()) != "Response")
        return std::string();
    for (xmlNodePtr child : Elements(doc.Root()))
        if (Name(child) == "State")
            return Content(child);
    return std::string();
}

// The request element's name: the first element of the root that is no reply style sheet or
// connection setting.
std::string KindOf(const std::string& request)
{
    XmlDoc doc(request);
    if (!doc.Root())
        return std::string();
    for (xmlNodePtr child : Elements(doc.Root()))
    {
        std::string name = Name(child);
        if (name != "OnResponse" && name != "OnFault" && name != "Connection")
            return name;
    }
    return std::string();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string WithoutFinalNewline(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string Where(const Block& block)
{
    return "docs/protocol.md:" + std::to_string(block.line) + " (" + block.heading + ")";
}

// ---- the service and its peers ------------------------------------------------------------------------------

// What the reference says the examples start from, besides the home run.sh makes.
FtpServer::Options Server(const std::string& mode)
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Pyftpdlib;
    options.mode = mode;
    options.user = "user";
    options.password = "secret";
    return options;
}

// The crawler has catalogued the file of the new home (searches are answered from the catalogue).
bool Catalogued(const std::string& database, const std::string& name)
{
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Objects WHERE ObjectName = ?", -1, &query, nullptr) ==
            SQLITE_OK)
        {
            sqlite3_bind_text(query, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            found = sqlite3_step(query) == SQLITE_ROW && sqlite3_column_int(query, 0) > 0;
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return found;
}

// Raw bytes of one reply: up to the CR LF that ends the document.
std::string RawReply(unsigned short port, const std::string& request)
{
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (s == INVALID_SOCKET)
        return std::string();
    SetSocketTimeouts(s, 60000, 60000);
    std::string bytes;
    if (SendAll(s, request.data(), request.size()) != SOCKET_ERROR)
    {
        char chunk[4096];
        int n;
        while (bytes.find("</Response>\r\n\r\n") == std::string::npos &&
               bytes.find("<Response/>\r\n\r\n") == std::string::npos &&
               (n = ReceiveSome(s, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(n));
    }
    CloseSocket(s);
    return bytes;
}

class Examples
{
public:
    Examples(unsigned short port, std::map<std::string, std::string> ports) : m_port(port), m_ports(std::move(ports))
    {
    }

    // A request or file text with the test's ports and the service's JobIDs.
    std::string Actual(std::string text) const
    {
        for (const auto& [documented, actual] : m_ports)
            text = std::regex_replace(text, std::regex("\\b" + documented + "\\b"), actual);
        for (const auto& [documented, actual] : m_jobs)
            text = ReplaceAll(text, documented, actual);
        return text;
    }

    // Sends the request and compares the replies read with the documented ones.
    void Run(const Block& request, const std::vector<const Block*>& replies)
    {
        SCOPED_TRACE(Where(request));
        const std::string text = Actual(WithoutFinalNewline(request.text));
        const bool statusQuery = KindOf(text) == "GetStatus";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;)
        {
            RequestClient client(m_port);
            ASSERT_TRUE(client.Connected());
            Send(client, text, request.option == "split");
            std::vector<std::string> received;
            for (const Block* reply : replies)
            {
                std::string answer;
                ASSERT_TRUE(client.Receive(answer)) << "no reply for " << Where(*reply);
                // The reply before ended with two CR LF; the reader took one.
                received.push_back(answer.substr(std::min(answer.size(), answer.find_first_not_of("\r\n"))));
            }
            // A job on its way to the documented reply is asked again: one not started yet has no
            // State.
            const std::string expected = Shape(replies.front()->text);
            const std::string state = StateOf(received.front());
            const bool underway = IsResponse(received.front()) && (state.empty() || state == "Waiting" || state == "Working");
            if (statusQuery && Shape(received.front()) != expected && underway && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            for (size_t i = 0; i < replies.size(); ++i)
                Compare(*replies[i], received[i]);
            return;
        }
    }

private:
    static void Send(RequestClient& client, const std::string& text, bool split)
    {
        if (!split)
        {
            ASSERT_TRUE(client.Send(text));
            return;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            ASSERT_TRUE(client.Send(line));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    void Compare(const Block& documented, const std::string& received)
    {
        SCOPED_TRACE(Where(documented));
        EXPECT_EQ(Shape(received), Shape(documented.text)) << "the service answered:\n" << received;
        // A Fault's text is what the client reads and acts on: the documented one is the real one.
        EXPECT_EQ(TextsOf(received, "Message"), TextsOf(documented.text, "Message"))
            << "the service answered:\n" << received;
        // The service's JobIDs stand in for the documented ones from now on.
        std::vector<std::string> ours = TextsOf(documented.text, "JobID");
        std::vector<std::string> theirs = TextsOf(received, "JobID");
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            m_jobs.emplace(ours[i], theirs[i]);
    }

    unsigned short m_port;
    std::map<std::string, std::string> m_ports;
    std::map<std::string, std::string> m_jobs;
};

// One message of the message source: its id and its text.
struct SourceMessage
{
    uint32_t id;
    std::string text;
};

std::vector<SourceMessage> MessageSource()
{
    std::vector<SourceMessage> messages;
    std::istringstream lines(ReadWhole(SourceFile("core/messages/TavFlowMessages.mc")));
    std::string line;
    const std::regex message("^0x([0-9A-Fa-f]{8}) [0-9]+ [A-Z0-9_]+ (.*)$");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, message))
            messages.push_back({static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)), m[2].str()});
    return messages;
}

std::string Hex(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// The rows of the event tables: hex id -> its cells.
std::map<std::string, std::vector<std::string>> EventRows()
{
    const std::string reference = Reference();
    const size_t section = reference.find("\n## Event codes");
    std::map<std::string, std::vector<std::string>> rows;
    if (section == std::string::npos)
        return rows;
    std::istringstream lines(reference.substr(section, reference.find("\n## ", section + 1) - section));
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("| 0x", 0) != 0)
            continue;
        std::vector<std::string> cells;
        for (size_t at = 2, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 3)
            cells.push_back(line.substr(at, bar - at));
        rows[cells.front()] = cells;
    }
    return rows;
}

}  // namespace

// Every error event of the message module stands in the reference's event tables, with its
// decimal form, the Code a Fault carries with it and the text as the module has it; and the
// events that are only logged stand in the operator's reference.
TEST(ProtocolReference, TheEventTablesHoldEveryEventOfTheMessageSource)
{
    const std::vector<SourceMessage> source = MessageSource();
    ASSERT_GT(source.size(), 50u);
    std::map<std::string, std::vector<std::string>> rows = EventRows();
    const std::string running = ReadWhole(SourceFile("docs/running.md"));
    // Faults of system, network and parser errors carry the code of the error itself.
    const std::set<uint32_t> ownCode = {0xC00003E8, 0xC0000BB8, 0xC0000BC1, 0xC0000FA0, 0xC0000FA1};
    for (const SourceMessage& message : source)
    {
        const std::string hex = Hex(message.id);
        SCOPED_TRACE(hex + " " + message.text);
        if ((message.id >> 30) != 3)
        {
            EXPECT_NE(running.find(hex), std::string::npos) << "a logged event docs/running.md does not name";
            continue;
        }
        auto row = rows.find(hex);
        ASSERT_NE(row, rows.end()) << "no row of the event tables of docs/protocol.md";
        const std::vector<std::string>& cells = row->second;
        ASSERT_GE(cells.size(), 5u);
        EXPECT_EQ(cells[1], std::to_string(message.id));
        EXPECT_EQ(cells[3], message.text);
        if (ownCode.count(message.id))
            EXPECT_EQ(cells[2].rfind("the ", 0), 0u) << cells[2];
        else
            EXPECT_EQ(cells[2], std::to_string(MessageIdToWin32Error(message.id)));
        rows.erase(row);
    }
    for (const auto& [hex, cells] : rows)
        ADD_FAILURE() << "the event tables name " << hex << ", which the message source does not hold";
}

TEST(ProtocolReference, NamesEveryRequestKind)
{
    std::set<std::string> kinds;
    for (const Block& block : ReadBlocks())
        if (block.kind == Block::Request)
            kinds.insert(KindOf(block.text));
    for (const char* kind : {"Archive", "Move", "Restore", "Delete", "ListObjects", "SearchObjects", "ObjectExists",
                             "ObjectLocation", "ListJobs", "ListFileGroups", "ListVolumeSets", "GetStatus",
                             "CancelJob", "SystemStatus", "Shutdown", "Echo", "Nothing"})
        EXPECT_EQ(kinds.count(kind), 1u) << "no example of " << kind;
}

// Every request is followed by its replies, every reply is XML, and the event table lists every
// event an example shows.
TEST(ProtocolReference, ExamplesAreWholeAndTheirEventsListed)
{
    const std::string reference = Reference();
    const size_t table = reference.find("\n## Event codes");
    ASSERT_NE(table, std::string::npos);
    const std::string events = reference.substr(table, reference.find("\n## ", table + 1) - table);
    std::vector<Block> blocks = ReadBlocks();
    ASSERT_FALSE(blocks.empty());
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        SCOPED_TRACE(Where(blocks[i]));
        if (blocks[i].kind == Block::Request)
        {
            EXPECT_TRUE(i + 1 < blocks.size() && blocks[i + 1].kind == Block::Reply) << "a request without reply";
        }
        if (blocks[i].kind != Block::Reply)
            continue;
        EXPECT_NE(XmlDoc(blocks[i].text).Root(), nullptr) << blocks[i].text;
        for (const std::string& event : TextsOf(blocks[i].text, "Event"))
            EXPECT_NE(events.find("| " + event + " |"), std::string::npos) << "event " << event << " not in the table";
    }
}

TEST(ProtocolReference, EveryExampleGetsItsDocumentedReply)
{
    FtpServer media(Server("plain"));
    FtpServer slow(Server("stall"));
    WriteWholeFile(media.Path("clips/news.mxf"), "ten bytes\n");
    WriteWholeFile(media.Path("clips/weather.mxf"), "weather today\n");
    WriteWholeFile(media.Path("incoming/promo.mxf"), "promo\n");
    WriteWholeFile(slow.Path("clips/long.mxf"), PatternBytes(1000000));

    TempDir folder("protocoldoc");
    RunScript run(folder);
    ASSERT_TRUE(run.Start({{"TAVFLOW_PORT", std::to_string(FreeLoopbackPort())},
                           {"TAVFLOW_HTTP_URL", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"}}));

    // The framing the reference describes: a reply is the document's text, its lines ended by
    // CR LF, and CR LF after it.
    const std::string raw = RawReply(run.Port(), "<Request><Echo><Ping>1</Ping></Echo></Request>");
    EXPECT_EQ(raw.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << raw;
    EXPECT_EQ(raw.size() >= 4 ? raw.substr(raw.size() - 4) : raw, "\r\n\r\n") << raw;

    const std::string catalogue = run.Home() + "/catalogue/ObjectsDB.sdf";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!Catalogued(catalogue, "welcome.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Catalogued(catalogue, "welcome.txt")) << "the start-up crawl never catalogued the home's file";

    Examples examples(run.Port(), {{"2121", std::to_string(media.Port())}, {"2122", std::to_string(slow.Port())}});
    std::vector<Block> blocks = ReadBlocks();
    // The documents the reference adds to the home are there from the start: a style sheet folder
    // made a moment before a job ends might not be seen yet.
    for (const Block& block : blocks)
    {
        if (block.kind != Block::File)
            continue;
        const fs::path path = fs::path(run.Home()) / block.option;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << examples.Actual(block.text);
    }
    for (size_t i = 0; i < blocks.size() && !testing::Test::HasFatalFailure(); ++i)
    {
        const Block& block = blocks[i];
        if (block.kind != Block::Request)
            continue;
        std::vector<const Block*> replies;
        while (i + 1 < blocks.size() && blocks[i + 1].kind == Block::Reply)
            replies.push_back(&blocks[++i]);
        ASSERT_FALSE(replies.empty()) << Where(block);
        examples.Run(block, replies);
    }
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}
