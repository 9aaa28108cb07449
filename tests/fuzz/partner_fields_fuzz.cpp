// Fuzz target of the partner frame bodies: the field switches of the observer, callback and sync
// services and the attribute-set decoders. Input: one byte choosing the reader, two bytes of
// MethodID (little-endian) for the switches, then the body (for the attribute readers, the
// set's text or its field). A body either fails with one of the three marshalling codes or
// reads; what reads must write again, and what that writes must read and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "partner/cvAPI/cvServices.h"

namespace {

[[noreturn]] void Fail()
{
    std::abort();
}

bool IsMarshalCode(int32_t code)
{
    return code == CV_E_MARSHAL_READ || code == CV_E_MARSHAL_TAG || code == CV_E_MARSHAL_WRITE;
}

// Reads the body into a fresh switch, then writes it again; empty when the body did not read.
template <class Switch>
bool ReadAndWrite(uint16_t methodId, const std::vector<uint8_t>& body, std::vector<uint8_t>& written)
{
    Switch fields;
    cvMarshalBuffer buffer(body);
    try
    {
        if (!fields.Unmarshal(methodId, buffer))
            return false;
    }
    catch (int32_t code)
    {
        if (!IsMarshalCode(code))
            Fail();
        return false;
    }
    cvMarshalBuffer out;
    try
    {
        if (!fields.Marshal(methodId, out))
            Fail();  // the method read, so it has fields to write
    }
    catch (int32_t code)
    {
        // Only a value too long for its count field may refuse to be written.
        if (code != CV_E_MARSHAL_WRITE)
            Fail();
        return false;
    }
    written = out.Data();
    return true;
}

template <class Switch>
void Switch_(uint16_t methodId, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> once, twice;
    if (!ReadAndWrite<Switch>(methodId, body, once))
        return;
    if (!ReadAndWrite<Switch>(methodId, once, twice) || twice != once)
        Fail();
}

// The field codec of an attribute set (tag, then the text as a wide string).
class AttributeField : public cvMarshalWendle
{
public:
    bool MarshalFields(uint16_t, cvMarshalBuffer& buffer) override
    {
        Attributes(buffer, m_attributes);
        return true;
    }
    cvAttributes m_attributes;
};

void AttributeText(const std::string& text)
{
    cvAttributes attributes;
    try
    {
        attributes.FromXml(text);
    }
    catch (int32_t code)
    {
        if (code != CV_E_MARSHAL_TAG || !attributes.Empty())
            Fail();
        return;
    }
    // What reads writes a text that reads as the same set.
    cvAttributes again;
    try
    {
        again.FromXml(attributes.ToXml());
    }
    catch (...)
    {
        Fail();
    }
    if (!(again == attributes))
        Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const uint8_t reader = data[0] % 5;
    if (reader == 3)
    {
        AttributeText(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    if (reader == 4)
    {
        Switch_<AttributeField>(1, std::vector<uint8_t>(data + 1, data + size));
        return 0;
    }
    if (size < 3)
        return 0;
    const uint16_t methodId = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const std::vector<uint8_t> body(data + 3, data + size);
    switch (reader)
    {
    case 0: Switch_<cvObserver>(methodId, body); break;
    case 1: Switch_<cvObserverCB>(methodId, body); break;
    default: Switch_<cvMarshalClientSync>(methodId, body); break;
    }
    return 0;
}
