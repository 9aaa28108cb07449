// The message compiler: checks the message source and writes the table of the message module.
//
//   TavMessageCompiler <source.mc> <output.cpp>
//
// A message source holds one message per line, "<id> <inserts> <name> <text>" (see the head of
// TavFlowMessages.mc). Every mistake is reported as "<file>:<line>: error: ..." and fails the
// build; the output is only replaced when the whole source is good.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Message
{
    unsigned line;
    uint32_t id;
    unsigned inserts;
    std::string name;
    std::u32string text;
};

class Compiler
{
public:
    explicit Compiler(std::string file) : m_file(std::move(file)) {}

    bool Read();
    bool Write(const std::string& output) const;

private:
    void Error(unsigned line, const std::string& what)
    {
        std::cerr << m_file << ":" << line << ": error: " << what << "\n";
        m_failed = true;
    }
    bool ParseId(unsigned line, const std::string& token, uint32_t& id);
    bool ParseInserts(unsigned line, const std::string& token, unsigned& inserts);
    bool CheckName(unsigned line, const std::string& name);
    bool DecodeUtf8(unsigned line, const std::string& bytes, std::u32string& text);
    void CheckText(const Message& message);

    std::string m_file;
    std::vector<Message> m_messages;
    bool m_failed = false;
};

bool Compiler::ParseId(unsigned line, const std::string& token, uint32_t& id)
{
    if (token.size() != 10 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X'))
    {
        Error(line, "the id '" + token + "' is not eight hexadecimal digits after 0x");
        return false;
    }
    id = 0;
    for (size_t i = 2; i < token.size(); ++i)
    {
        char c = token[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
        {
            Error(line, "the id '" + token + "' is not hexadecimal");
            return false;
        }
        id = id * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                        : std::tolower(c) - 'a' + 10);
    }
    // Facility and customer bits stay 0: errors read 0xC000xxxx, success ids 0x0000xxxx.
    if ((id & 0x3FFF0000) != 0)
    {
        Error(line, "the id '" + token + "' has facility or customer bits set");
        return false;
    }
    return true;
}

bool Compiler::ParseInserts(unsigned line, const std::string& token, unsigned& inserts)
{
    if (token.empty() || token.size() > 2 || token.find_first_not_of("0123456789") != std::string::npos)
    {
        Error(line, "the insert count '" + token + "' is not a number from 0 to 99");
        return false;
    }
    inserts = static_cast<unsigned>(std::stoul(token));
    return true;
}

bool Compiler::CheckName(unsigned line, const std::string& name)
{
    bool good = !name.empty() && std::isupper(static_cast<unsigned char>(name[0]));
    for (char c : name)
        good = good && (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_');
    if (!good)
        Error(line, "the name '" + name + "' is not made of capitals, digits and underscores");
    return good;
}

bool Compiler::DecodeUtf8(unsigned line, const std::string& bytes, std::u32string& text)
{
    for (size_t i = 0; i < bytes.size();)
    {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (extra == 9 || (extra > 0 && i + extra >= bytes.size()))
        {
            Error(line, "the text is not valid UTF-8");
            return false;
        }
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k <= extra; ++k)
        {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
            {
                Error(line, "the text is not valid UTF-8");
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        {
            Error(line, "the text is not valid UTF-8");
            return false;
        }
        if (cp < 0x20 || cp == 0x7F)
        {
            Error(line, "the text holds a control character; write %n or %t instead");
            return false;
        }
        text += cp;
        i += extra + 1;
    }
    return true;
}

// Escapes are those the insert formatter reads; the highest insert must be the declared count
// and every insert below it must be used, so no parameter a raising site passes is lost.
void Compiler::CheckText(const Message& message)
{
    const std::u32string& t = message.text;
    std::set<unsigned> used;
    for (size_t i = 0; i < t.size(); ++i)
    {
        if (t[i] != U'%')
            continue;
        if (i + 1 == t.size())
        {
            Error(message.line, "the text ends in a lone '%'");
            return;
        }
        char32_t c = t[++i];
        if (c >= U'1' && c <= U'9')
        {
            unsigned n = c - U'0';
            if (i + 1 < t.size() && t[i + 1] >= U'0' && t[i + 1] <= U'9')
                n = n * 10 + (t[++i] - U'0');
            if (i + 1 < t.size() && t[i + 1] == U'!')
            {
                Error(message.line, "insert formats (%n!...!) are not used in this source");
                return;
            }
            used.insert(n);
        }
        else if (c != U'%' && c != U'n' && c != U't' && c != U'.' && c != U'!')
        {
            Error(message.line, "unknown escape '%" + std::string(1, c < 0x80 ? static_cast<char>(c) : '?') + "'");
            return;
        }
    }
    unsigned highest = used.empty() ? 0 : *used.rbegin();
    if (highest != message.inserts)
    {
        Error(message.line, message.name + " declares " + std::to_string(message.inserts) +
                                " inserts but its text's highest insert is " + std::to_string(highest));
        return;
    }
    for (unsigned n = 1; n <= highest; ++n)
        if (!used.count(n))
            Error(message.line, message.name + " does not use the insert %" + std::to_string(n));
}

bool Compiler::Read()
{
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
    {
        std::cerr << m_file << ": error: cannot be read\n";
        return false;
    }
    std::set<std::string> names;
    std::string raw;
    unsigned line = 0;
    while (std::getline(in, raw))
    {
        ++line;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t first = raw.find_first_not_of(" \t");
        if (first == std::string::npos || raw[first] == '#')
            continue;
        std::istringstream fields(raw);
        std::string idToken, insertToken, name;
        fields >> idToken >> insertToken >> name;
        std::string text;
        std::getline(fields, text);
        size_t start = text.find_first_not_of(" \t");
        text = start == std::string::npos ? std::string() : text.substr(start);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();

        Message message{line, 0, 0, name, {}};
        if (!ParseId(line, idToken, message.id) || !ParseInserts(line, insertToken, message.inserts) ||
            !CheckName(line, name))
            continue;
        if (text.empty())
        {
            Error(line, name + " has no text");
            continue;
        }
        if (!DecodeUtf8(line, text, message.text))
            continue;
        CheckText(message);
        if (!names.insert(name).second)
            Error(line, "the name " + name + " is used twice");
        if (!m_messages.empty() && message.id <= m_messages.back().id)
        {
            char previous[16];
            std::snprintf(previous, sizeof previous, "0x%08X", m_messages.back().id);
            Error(line, "the id " + idToken + " does not come after " + previous + " (ids ascend, each once)");
        }
        m_messages.push_back(std::move(message));
    }
    // The event source's name and the service's start and stop events must be there.
    for (uint32_t required : {0u, 1u, 2u})
    {
        bool found = false;
        for (const Message& m : m_messages)
            found = found || m.id == required;
        if (!found)
            Error(line, "message " + std::to_string(required) + " is missing");
    }
    return !m_failed;
}

std::string WideLiteral(const std::u32string& text)
{
    std::string out = "L\"";
    for (char32_t c : text)
    {
        if (c == U'"' || c == U'\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
        {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out + "\"";
}

bool Compiler::Write(const std::string& output) const
{
    std::ostringstream code;
    code << "// Made by TavMessageCompiler from " << m_file << ": do not edit.\n"
         << "#include \"core/messages/MessageTable.h\"\n\n"
         << "extern \"C\" {\n\n"
         << "__attribute__((visibility(\"default\"))) extern const TavMessageEntry TavFlowMessageTable[];\n"
         << "__attribute__((visibility(\"default\"))) extern const size_t TavFlowMessageCount;\n\n"
         << "const TavMessageEntry TavFlowMessageTable[] = {\n";
    for (const Message& m : m_messages)
    {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08Xu", m.id);
        code << "    {" << id << ", " << WideLiteral(m.text) << "},  // " << m.name << "\n";
    }
    code << "};\n\n"
         << "const size_t TavFlowMessageCount = " << m_messages.size() << ";\n\n"
         << "}  // extern \"C\"\n";

    std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << code.str();
        if (!out.flush())
        {
            std::cerr << temporary << ": error: cannot be written\n";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0)
    {
        std::cerr << output << ": error: cannot be replaced\n";
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: TavMessageCompiler <source.mc> <output.cpp>\n";
        return 2;
    }
    Compiler compiler(argv[1]);
    if (!compiler.Read() || !compiler.Write(argv[2]))
        return 1;
    return 0;
}
