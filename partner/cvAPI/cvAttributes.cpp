#include "partner/cvAPI/cvAttributes.h"
#include <cstring>
#include <iterator>
#include <sstream>
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include "partner/cvAPI/cvMarshal.h"
#include "platform/Strings.h"

namespace {

// Texts pass through the archive as UTF-8 narrow strings converted here: Boost writes a wide
// member as UTF-8 but reads it back through the C library's locale.
struct ArchivedAttr
{
    std::string key;
    int32_t type = CSerializeAttr::None;
    std::string valstr;
    int32_t valint = 0;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int)
    {
        archive& boost::serialization::make_nvp("key", key);
        archive& boost::serialization::make_nvp("type", type);
        if (type == CSerializeAttr::Text)
            archive& boost::serialization::make_nvp("valstr", valstr);
        else if (type == CSerializeAttr::Integer)
            archive& boost::serialization::make_nvp("valint", valint);
    }
};

struct ArchivedSet
{
    std::vector<ArchivedAttr> items;

    template <class Archive>
    void save(Archive& archive, const unsigned int) const
    {
        uint32_t count = static_cast<uint32_t>(items.size());
        archive& boost::serialization::make_nvp("count", count);
        for (const ArchivedAttr& item : items)
            archive& boost::serialization::make_nvp("attr", item);
    }

    template <class Archive>
    void load(Archive& archive, const unsigned int)
    {
        uint32_t count = 0;
        archive& boost::serialization::make_nvp("count", count);
        items.clear();
        // No room is made ahead for a count the text gives: each item must be read first.
        for (uint32_t i = 0; i < count; ++i)
        {
            ArchivedAttr item;
            archive& boost::serialization::make_nvp("attr", item);
            items.push_back(std::move(item));
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

// The elements of an attribute set, each with the element it lies in (none for the root).
struct ElementRule
{
    const char* name;
    const char* parent;
};
constexpr ElementRule kElements[] = {
    {"boost_serialization", nullptr}, {"attributes", "boost_serialization"}, {"count", "attributes"},
    {"attr", "attributes"}, {"key", "attr"}, {"type", "attr"}, {"valstr", "attr"}, {"valint", "attr"},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the tag name starting at 'at': up to a space, '/' or '>'.
size_t NameLength(const std::string& xml, size_t at)
{
    size_t end = at;
    while (end < xml.size() && !IsSpace(xml[end]) && xml[end] != '>' && xml[end] != '/')
        ++end;
    return end - at;
}

bool NameIs(const std::string& xml, size_t at, size_t length, const char* name)
{
    return length == std::strlen(name) && xml.compare(at, length, name) == 0;
}

// Checks every element name of the text in one pass before the archive reads it: the archive
// compares an end tag with the name it expects by reading that name as far as the tag runs,
// past the end of its own text. Each start tag must be an element of kElements inside its
// parent, each end tag must close the element that is open, and the root must be closed.
bool ElementNamesFit(const std::string& xml)
{
    std::vector<const ElementRule*> open;
    size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos)
    {
        ++at;
        if (at >= xml.size())
            return false;
        if (xml[at] == '?' || xml[at] == '!')
        {
            // The declaration and the document type come before the root only.
            if (!open.empty())
                return false;
        }
        else if (xml[at] == '/')
        {
            ++at;
            size_t length = NameLength(xml, at);
            if (open.empty() || !NameIs(xml, at, length, open.back()->name))
                return false;
            at += length;
            while (at < xml.size() && IsSpace(xml[at]))
                ++at;
            if (at >= xml.size() || xml[at] != '>')
                return false;
            open.pop_back();
            if (open.empty())
                return true;  // what follows the root is the archive's own business
        }
        else
        {
            size_t length = NameLength(xml, at);
            const char* parent = open.empty() ? nullptr : open.back()->name;
            const ElementRule* found = nullptr;
            for (const ElementRule& rule : kElements)
                if (NameIs(xml, at, length, rule.name) && (rule.parent == parent ||
                                                          (rule.parent && parent && std::strcmp(rule.parent, parent) == 0)))
                    found = &rule;
            if (!found)
                return false;
            open.push_back(found);
            at += length;
        }
        at = xml.find('>', at);
        if (at == std::string::npos)
            return false;
    }
    return false;
}

// Whether the text after the set starts with the archive's closing tag (white space allowed).
bool ClosesArchive(const std::string& rest)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t at = 0;
    while (at < rest.size() && space(rest[at]))
        ++at;
    const std::string tag = "</boost_serialization";
    if (rest.compare(at, tag.size(), tag) != 0)
        return false;
    at += tag.size();
    while (at < rest.size() && space(rest[at]))
        ++at;
    return at < rest.size() && rest[at] == '>';
}

}  // namespace

std::wstring cvAttributes::LowerKey(const std::wstring& key)
{
    std::wstring lower = key;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

void cvAttributes::Set(const std::wstring& key, const CSerializeAttr& value)
{
    m_values[LowerKey(key)] = value;
}

void cvAttributes::SetText(const std::wstring& key, const std::wstring& text)
{
    CSerializeAttr value;
    value.type = CSerializeAttr::Text;
    value.text = text;
    Set(key, value);
}

void cvAttributes::SetInteger(const std::wstring& key, int32_t integer)
{
    CSerializeAttr value;
    value.type = CSerializeAttr::Integer;
    value.integer = integer;
    Set(key, value);
}

const CSerializeAttr* cvAttributes::Find(const std::wstring& key) const
{
    auto found = m_values.find(LowerKey(key));
    return found == m_values.end() ? nullptr : &found->second;
}

std::string cvAttributes::ToXml() const
{
    if (m_values.empty())
        return std::string();
    ArchivedSet set;
    for (const auto& [key, value] : m_values)
    {
        ArchivedAttr item;
        item.key = Utf8FromWide(key);
        item.type = value.type;
        item.valstr = Utf8FromWide(value.text);
        item.valint = value.integer;
        set.items.push_back(std::move(item));
    }
    std::ostringstream stream;
    {
        boost::archive::xml_oarchive archive(stream);
        archive << boost::serialization::make_nvp("attributes", set);
    }
    return stream.str();
}

void cvAttributes::FromXml(const std::string& xml)
{
    m_values.clear();
    if (xml.empty())
        return;
    ArchivedSet set;
    // The archive reads its closing tag in its destructor, where a failure cannot be reported and
    // ends the process. The tag is checked here, and the archive is then left by an exception,
    // which makes its destructor skip that read.
    struct SetRead
    {
    };
    if (!ElementNamesFit(xml))
        throw CV_E_MARSHAL_TAG;
    try
    {
        std::istringstream stream(xml);
        // The names were checked above: the archive's own check reads past its name literals
        // when the text's tag is longer.
        boost::archive::xml_iarchive archive(stream, boost::archive::no_xml_tag_checking);
        archive >> boost::serialization::make_nvp("attributes", set);
        std::string rest(std::istreambuf_iterator<char>(stream), {});
        if (!ClosesArchive(rest))
            throw CV_E_MARSHAL_TAG;
        throw SetRead();
    }
    catch (const SetRead&)
    {
    }
    catch (const std::exception&)
    {
        throw CV_E_MARSHAL_TAG;
    }
    for (ArchivedAttr& item : set.items)
    {
        if (item.type < CSerializeAttr::Text || item.type > CSerializeAttr::None)
        {
            m_values.clear();
            throw CV_E_MARSHAL_TAG;
        }
        CSerializeAttr value;
        value.type = item.type;
        value.text = WideFromUtf8(item.valstr);
        value.integer = item.valint;
        m_values[LowerKey(WideFromUtf8(item.key))] = value;
    }
}
