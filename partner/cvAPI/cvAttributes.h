// A partner attribute set: keys (stored lower-cased for A to Z) to typed values. On the wire it is
// the set as Boost.Serialization XML text, one byte per UTF-16 unit.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include "partner/cvAPI/cvApiExport.h"

class CVAPI_API CSerializeAttr
{
public:
    enum Type : int32_t { Text = 0, Integer = 1, None = 2 };
    int32_t type = None;
    std::wstring text;
    int32_t integer = 0;

    bool operator==(const CSerializeAttr& other) const = default;
};

class CVAPI_API cvAttributes
{
public:
    void Set(const std::wstring& key, const CSerializeAttr& value);
    void SetText(const std::wstring& key, const std::wstring& text);
    void SetInteger(const std::wstring& key, int32_t value);
    // null when the key (in any case of A to Z) is not in the set.
    const CSerializeAttr* Find(const std::wstring& key) const;
    bool Empty() const { return m_values.empty(); }
    size_t Count() const { return m_values.size(); }
    const std::map<std::wstring, CSerializeAttr>& Values() const { return m_values; }
    void Clear() { m_values.clear(); }
    bool operator==(const cvAttributes& other) const = default;

    // The XML text of the set (empty for an empty set) with texts in UTF-8.
    std::string ToXml() const;
    // Replaces the set with the one an XML text holds ("" is the empty set). Throws the 32-bit
    // code 0x81406003 for a text that does not read as a set.
    void FromXml(const std::string& xml);

    static std::wstring LowerKey(const std::wstring& key);

private:
    std::map<std::wstring, CSerializeAttr> m_values;
};
