// The FTP client's text rules without a server: reply lines, the passive replies, listing sizes,
// the choice among resolved addresses and the command-text check.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "transfer/FTPReply.h"

namespace {

// Collects what one reader run delivered: each reply as code and text, every callback's trace line
// in arrival order, and whether any Feed or Flush call reported that reading should stop.
struct Parsed
{
    std::vector<std::pair<int, std::wstring>> replies;
    std::vector<std::string> traces;
    bool closing = false;
};

// A fresh reader per call keeps buffered partial lines from leaking between cases. closing is
// OR-ed, so once any call returns true it stays true. Flush runs only when asked, which lets a
// test check what an unended last line becomes.
Parsed FeedChunks(const std::vector<std::string>& chunks, bool flush = false)
{
    CFTPReplyReader reader;
    Parsed p;
    // The trace keeps the raw line bytes while the reply keeps the decoded wide text, which is why
    // the UTF-8 case expects bytes in one and a wide character in the other.
    auto reply = [&](const std::string& line, FTPReply r) {
        p.traces.push_back("FTP <<< " + line);
        p.replies.emplace_back(r.code, r.text);
    };
    // Lines with no leading reply code reach only this callback, so they add a trace but never a
    // reply.
    auto noise = [&](const std::string& line) { p.traces.push_back("??? " + line); };
    for (const std::string& c : chunks)
        p.closing |= reader.Feed(c.data(), c.size(), reply, noise);
    if (flush)
        p.closing |= reader.Flush(reply, noise);
    return p;
}

// Gives an empty string when the status holds no error, so a wrong success makes the comparison
// fail instead of dereferencing null.
std::wstring Param(const CStatus& s, unsigned i)
{
    return s.Error() ? s.Error()->Param(i) : std::wstring();
}

}  // namespace

TEST(FTPReplyLines, ChunksBecomeQueuedRepliesAndTraceLines)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::pair<int, std::wstring>> replies;
        std::vector<std::string> traces;
        bool closing;
    };
    // Chunks are fed in order. "split line" breaks one reply over four chunks, including between
    // CR and LF, and still expects one reply. "incomplete line waits" shows that "150 Opening"
    // stays buffered because no Flush follows.
    const std::vector<Case> cases = {
        {"single", {"220 Service ready\r\n"}, {{220, L"Service ready"}}, {"FTP <<< 220 Service ready"}, false},
        {"multi-line",
         {"220-Welcome\r\n220-Second\r\n220 Ready\r\n"},
         {{220, L"Welcome"}, {220, L"Second"}, {220, L"Ready"}},
         {"FTP <<< 220-Welcome", "FTP <<< 220-Second", "FTP <<< 220 Ready"},
         false},
        // A line of a code alone has an empty text: the next line is a reply of its own.
        {"code only", {"226\r\n250 Done\r\n"}, {{226, L""}, {250, L"Done"}}, {"FTP <<< 226", "FTP <<< 250 Done"}, false},
        {"no code", {"  hello there\r\n230 In\r\n"}, {{230, L"In"}}, {"???   hello there", "FTP <<< 230 In"}, false},
        {"split line",
         {"22", "7 Entering Passive Mode (1,2,", "3,4,5,6)\r", "\n"},
         {{227, L"Entering Passive Mode (1,2,3,4,5,6)"}},
         {"FTP <<< 227 Entering Passive Mode (1,2,3,4,5,6)"},
         false},
        {"split at the line end", {"331 Password\r", "\n230 Logged in\r\n"}, {{331, L"Password"}, {230, L"Logged in"}},
         {"FTP <<< 331 Password", "FTP <<< 230 Logged in"}, false},
        {"bare LF and blank lines", {"\r\n\n200 OK\n"}, {{200, L"OK"}}, {"FTP <<< 200 OK"}, false},
        {"221 stops reading", {"221 Goodbye\r\n"}, {{221, L"Goodbye"}}, {"FTP <<< 221 Goodbye"}, true},
        {"UTF-8 text", {"550 N\xC3\xA4me\r\n"}, {{550, L"N\u00E4me"}}, {"FTP <<< 550 N\xC3\xA4me"}, false},
        {"incomplete line waits", {"200 OK\r\n150 Opening"}, {{200, L"OK"}}, {"FTP <<< 200 OK"}, false},
    };
    for (const Case& c : cases)
    {
        Parsed p = FeedChunks(c.chunks);
        EXPECT_EQ(p.replies, c.replies) << c.name;
        EXPECT_EQ(p.traces, c.traces) << c.name;
        EXPECT_EQ(p.closing, c.closing) << c.name;
    }
}

// Feeding the same bytes one at a time must give the same replies and traces as one chunk, so line
// assembly cannot depend on where chunks break.
TEST(FTPReplyLines, ByteByByteEqualsWhole)
{
    const std::string whole = "220-One\r\n220 Two\r\n331 Pass\r\n230\r\nnoise\r\n221 Bye\r\n";
    std::vector<std::string> bytes;
    for (char c : whole)
        bytes.emplace_back(1, c);
    Parsed a = FeedChunks({whole});
    Parsed b = FeedChunks(bytes);
    EXPECT_EQ(a.replies, b.replies);
    EXPECT_EQ(a.traces, b.traces);
    EXPECT_TRUE(b.closing);
    // The five replies come from 220-One, 220 Two, 331 Pass, 230 and 221 Bye. "noise" has no code
    // and only adds a trace.
    EXPECT_EQ(b.replies.size(), 5u);
}

TEST(FTPReplyLines, AnUnendedLastLineCountsWhenThePeerCloses)
{
    // With no line end, "221 Bye" is delivered only by the Flush, and the 221 reply still sets
    // closing.
    Parsed p = FeedChunks({"221 Bye"}, true);
    ASSERT_EQ(p.replies.size(), 1u);
    EXPECT_EQ(p.replies[0].first, 221);
    EXPECT_TRUE(p.closing);
}

TEST(FTPReplyLines, AnOverlongLineIsCutAndTheNextLineStillParses)
{
    // The line is "500 " plus 3 × MaxLine bytes, fed in 4096-byte chunks. Its text must come back
    // no longer than MaxLine, and "200 OK" must still parse, so the excess is dropped rather than
    // carried into the next line.
    std::string huge = "500 " + std::string(CFTPReplyReader::MaxLine * 3, 'x');
    std::vector<std::string> chunks;
    for (size_t i = 0; i < huge.size(); i += 4096)
        chunks.push_back(huge.substr(i, 4096));
    chunks.push_back("\r\n200 OK\r\n");
    Parsed p = FeedChunks(chunks);
    ASSERT_EQ(p.replies.size(), 2u);
    EXPECT_EQ(p.replies[0].first, 500);
    EXPECT_LE(p.replies[0].second.size(), CFTPReplyReader::MaxLine);
    EXPECT_EQ(p.replies[1], std::make_pair(200, std::wstring(L"OK")));
}

TEST(FTPPassiveReply, AddressesPortsAndMalformedReplies)
{
    BYTE address[4] = {};
    WORD port = 0;
    // The port is the fifth number times 256 plus the sixth: 19 × 256 + 137 = 5001.
    CStatus s = ParsePassiveReply(L"Entering Passive Mode (10,0,0,5,19,137)", address, port);
    ASSERT_TRUE(s.IsOK());
    EXPECT_EQ(address[0], 10);
    EXPECT_EQ(address[1], 0);
    EXPECT_EQ(address[2], 0);
    EXPECT_EQ(address[3], 5);
    EXPECT_EQ(port, 5001);
    // pyftpdlib ends its reply with a full stop.
    ASSERT_TRUE(ParsePassiveReply(L"Entering passive mode (127,0,0,1,200,7).", address, port).IsOK());
    EXPECT_EQ(port, 200 * 256 + 7);

    // 300 is outside a byte's range. Every refusal must carry event EVT_FTP_PASSIVE_REPLY, module
    // "FTPClient", and the whole reply text as parameter 0.
    for (const wchar_t* bad : {L"(10,0,0,5,19,137)", L"Entering Passive Mode (10,0,0,5,19)", L"Entering (a,b,c,d,e,f)",
                               L"Entering (10,0,0,5,19,300)", L"", L"Entering Passive Mode"})
    {
        CStatus failure = ParsePassiveReply(bad, address, port);
        ASSERT_FALSE(failure.IsOK()) << bad;
        EXPECT_EQ(failure.ErrorEvent(), EVT_FTP_PASSIVE_REPLY) << bad;
        EXPECT_EQ(Param(failure, 0), bad);
        EXPECT_STREQ(failure.ErrorModule(), "FTPClient");
    }
}

TEST(FTPPassiveReply, ExtendedReplies)
{
    WORD port = 0;
    // The port is read from between "|||" and "|". 70000 is above what a WORD holds and is
    // refused.
    ASSERT_TRUE(ParseExtendedPassiveReply(L"Entering extended passive mode (|||6446|).", port).IsOK());
    EXPECT_EQ(port, 6446);
    for (const wchar_t* bad : {L"Entering (||6446|)", L"(|||x|)", L"(|||70000|)", L"(|||6446"})
        EXPECT_EQ(ParseExtendedPassiveReply(bad, port).ErrorEvent(), EVT_FTP_PASSIVE_REPLY) << bad;
}

TEST(FTPListing, SizesOfBothServersLongFormsAndRefusals)
{
    struct Case
    {
        const wchar_t* listing;
        bool ok;
        ULONGLONG size;
    };
    // The size is the fifth whitespace-separated field of the first line. 5368709120 needs more
    // than 32 bits.
    const Case cases[] = {
        // vsftpd
        {L"-rw-r--r--    1 0        0         1048576 Dec 14 19:39 a.bin\r\n", true, 1048576},
        // pyftpdlib
        {L"-rw-r--r--   1 root     root           17 Dec 14 19:39 a.bin\r\n", true, 17},
        {L"-rw-r--r--    1 ftp      ftp      5368709120 Jan 01  2025 big.mxf\r\n", true, 5368709120ULL},
        // Only the first line's fields count.
        {L"-rw-r--r-- 1 a b 10 x\r\n-rw-r--r-- 1 a b 20 y\r\n", true, 10},
        {L"total 0", false, 0},
        {L"-rw-r--r-- 1 a b\r\n20 x y z w\r\n", false, 0},
        {L"-rw-r--r-- 1 a b size x", false, 0},
        {L"", false, 0},
    };
    for (const Case& c : cases)
    {
        // Every ok case expects a value other than 7, so a success that never writes size cannot
        // pass.
        ULONGLONG size = 7;
        CStatus s = InterpretListingSize(c.listing, size);
        EXPECT_EQ(s.IsOK(), c.ok) << c.listing;
        if (c.ok)
            EXPECT_EQ(size, c.size) << c.listing;
        else
        {
            EXPECT_EQ(s.ErrorEvent(), EVT_FTP_LISTING_NO_SIZE) << c.listing;
            EXPECT_EQ(Param(s, 0), c.listing);
        }
    }
}

TEST(FTPAddressChoice, LastIPv4WinsIPv6OnlyWithoutIPv4)
{
    SOCKADDR_IP a = MakeSocketAddressIp(0x0A000001, 0);
    SOCKADDR_IP b = MakeSocketAddressIp(0x0A000002, 0);
    SOCKADDR_IP v6{};
    ASSERT_TRUE(ParseSocketAddress("::1", 0, &v6));
    SOCKADDR_IP v6b{};
    ASSERT_TRUE(ParseSocketAddress("fe80::2", 0, &v6b));
    SOCKADDR_IP chosen{};

    // Among IPv4 entries the last one wins ({a, b} gives b), and IPv4 beats IPv6 in either order.
    // With only IPv6, "::1" wins over "fe80::2". An empty list returns false.
    ASSERT_TRUE(ChooseServerAddress({a, b}, chosen));
    EXPECT_EQ(SocketAddressIPv4(chosen), 0x0A000002u);
    ASSERT_TRUE(ChooseServerAddress({v6, a}, chosen));
    EXPECT_EQ(SocketAddressIPv4(chosen), 0x0A000001u);
    ASSERT_TRUE(ChooseServerAddress({a, v6}, chosen));
    EXPECT_EQ(chosen.family, SOCKET_FAMILY_INET);
    ASSERT_TRUE(ChooseServerAddress({v6, v6b}, chosen));
    EXPECT_EQ(SocketAddressText(chosen), "::1");
    EXPECT_FALSE(ChooseServerAddress({}, chosen));
}

TEST(FTPCommandText, LineEndsAndNulAreRefused)
{
    // Spaces and slashes pass, while CR, LF or NUL anywhere refuses the text, because each of
    // these could end or split a command line.
    EXPECT_TRUE(IsSafeCommandText(L"media/clips/a b.mxf"));
    EXPECT_FALSE(IsSafeCommandText(L"a.mxf\r\nDELE b"));
    EXPECT_FALSE(IsSafeCommandText(L"a\nb"));
    EXPECT_FALSE(IsSafeCommandText(L"a\rb"));
    // The explicit length 3 keeps the NUL and the "b"; without it the string would stop at "a".
    EXPECT_FALSE(IsSafeCommandText(std::wstring(L"a\0b", 3)));
}

TEST(FTPReplyFormat, TextCutAtItsFirstLineEnd)
{
    // An empty text gives the code alone, and text after the first line end is dropped, so
    // "one\r\ntwo" becomes "500 one".
    EXPECT_EQ(FormatReply(550, L"No such file"), L"550 No such file");
    EXPECT_EQ(FormatReply(226, L""), L"226");
    EXPECT_EQ(FormatReply(500, L"one\r\ntwo"), L"500 one");
}
