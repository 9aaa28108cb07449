// Fuzz target of the FTP client's text rules: the reply-line reader must give the same replies
// whether the bytes come whole or in pieces, and never a line longer than its limit; the passive
// reply parsers and the listing-size reader must accept or refuse without failing otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "platform/Strings.h"
#include "transfer/FTPReply.h"

namespace {

[[noreturn]] void Fail()
{
    std::abort();
}

std::vector<std::pair<int, std::wstring>> Read(const uint8_t* data, size_t size, size_t piece)
{
    CFTPReplyReader reader;
    std::vector<std::pair<int, std::wstring>> replies;
    auto reply = [&](const std::string& line, FTPReply r) {
        if (line.size() > CFTPReplyReader::MaxLine)
            Fail();
        replies.emplace_back(r.code, r.text);
    };
    auto noise = [](const std::string&) {};
    for (size_t i = 0; i < size; i += piece)
        reader.Feed(reinterpret_cast<const char*>(data) + i, std::min(piece, size - i), reply, noise);
    reader.Flush(reply, noise);
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    auto whole = Read(data, size, size ? size : 1);
    if (size <= CFTPReplyReader::MaxLine && Read(data, size, 1) != whole)
        Fail();

    std::wstring text = WideFromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    BYTE address[4];
    WORD port = 0;
    CStatus s = ParsePassiveReply(text, address, port);
    if (!s.IsOK() && s.ErrorEvent() != EVT_FTP_PASSIVE_REPLY)
        Fail();
    s = ParseExtendedPassiveReply(text, port);
    if (s.IsOK() && port == 0)
        Fail();
    ULONGLONG value = 0;
    s = InterpretListingSize(text, value);
    if (!s.IsOK() && s.ErrorEvent() != EVT_FTP_LISTING_NO_SIZE)
        Fail();
    return 0;
}
