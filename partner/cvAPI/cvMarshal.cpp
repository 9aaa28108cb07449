/*
 * Encodes and decodes frame bodies as a stream of little-endian tagged fields. A cvMarshalBuffer
 * runs in one of three modes: sizing only advances the position, writing copies into a zeroed
 * vector of the size the sizing pass reached, and reading copies out with bounds checks.
 * cvMarshalWendle::Marshal runs the same field visit twice, sizing and then writing, so every
 * codec must produce the same byte count in both passes; Unmarshal runs the visit once in reading
 * mode. Each codec puts or checks its 16-bit tag and then its value, and the record codecs combine
 * the scalar ones in wire order.
 */
#include "partner/cvAPI/cvMarshal.h"
#include <cstring>
#include <functional>
#include "platform/Strings.h"

// ---- buffer ----

cvMarshalBuffer::cvMarshalBuffer(std::vector<uint8_t> body)
{
    // Takes ownership of the body and sets the size to its length, so codecs can read right away
    // without a separate StartReading call.
    StartReading(std::move(body));
}

void cvMarshalBuffer::StartSizing()
{
    // In this mode Put only counts bytes; nothing is stored and no bound is checked.
    m_mode = Sizing;
    m_position = 0;
}

void cvMarshalBuffer::StartWriting()
{
    // Must follow a sizing pass over the same fields: the position it reached becomes the exact
    // body size, and any later Put past it throws CV_E_MARSHAL_WRITE.
    m_size = m_position;
    m_data.assign(m_size, 0);
    m_position = 0;
    m_mode = Writing;
}

void cvMarshalBuffer::StartReading()
{
    // The size is the held data's length rather than a sizing result, so a body taken in through
    // the constructor or Data() is read to its real end.
    m_size = m_data.size();
    m_position = 0;
    m_mode = Reading;
}

void cvMarshalBuffer::StartReading(std::vector<uint8_t> body)
{
    m_data = std::move(body);
    StartReading();
}

void cvMarshalBuffer::Put(const void* bytes, size_t count)
{
    if (m_mode == Sizing)
    {
        m_position += count;
        return;
    }
    // A Put in reading mode fails too, and so does a writing pass that emits more bytes than the
    // sizing pass counted.
    if (m_mode != Writing || count > Remaining())
        throw CV_E_MARSHAL_WRITE;
    if (count)
        std::memcpy(m_data.data() + m_position, bytes, count);
    m_position += count;
}

void cvMarshalBuffer::Get(void* bytes, size_t count)
{
    // A short body fails before any byte is copied, so the position stays where it was.
    if (m_mode != Reading || count > Remaining())
        throw CV_E_MARSHAL_READ;
    if (count)
        std::memcpy(bytes, m_data.data() + m_position, count);
    m_position += count;
}

void cvMarshalBuffer::PutU16(uint16_t value)
{
    // Low byte first: 0x1234 goes out as 34 12.
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Put(bytes, 2);
}

void cvMarshalBuffer::PutU32(uint32_t value)
{
    uint8_t bytes[4];
    // Byte i holds bits 8i to 8i+7, so 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Put(bytes, 4);
}

void cvMarshalBuffer::PutU64(uint64_t value)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Put(bytes, 8);
}

uint16_t cvMarshalBuffer::GetU16()
{
    uint8_t bytes[2];
    Get(bytes, 2);
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t cvMarshalBuffer::GetU32()
{
    uint8_t bytes[4];
    Get(bytes, 4);
    uint32_t value = 0;
    // The value is built from the last byte down, so 78 56 34 12 reads back as 0x12345678.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

uint64_t cvMarshalBuffer::GetU64()
{
    uint8_t bytes[8];
    Get(bytes, 8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

void cvMarshalBuffer::CheckLeft(uint64_t count, uint64_t itemSize) const
{
    // Both factors are at most 32 bits wide, so the product cannot overflow 64 bits.
    if (m_mode != Reading || count * itemSize > Remaining())
        throw CV_E_MARSHAL_READ;
}

// ---- field codecs ----

cvMarshalBase::~cvMarshalBase() = default;

bool cvMarshalWendle::Marshal(uint16_t methodId, cvMarshalBuffer& buffer)
{
    // Sizing comes first; an unknown method stops here with false, leaving the buffer in sizing
    // mode with nothing allocated.
    buffer.StartSizing();
    if (!MarshalFields(methodId, buffer))
        return false;
    // This second visit must touch the same fields with the same values as the first, because the
    // allocation is exactly what sizing counted.
    buffer.StartWriting();
    MarshalFields(methodId, buffer);
    return true;
}

bool cvMarshalWendle::Unmarshal(uint16_t methodId, cvMarshalBuffer& buffer)
{
    // Resets to position 0 of the held data, so a buffer can be decoded again from its start.
    buffer.StartReading();
    return MarshalFields(methodId, buffer);
}

void cvMarshalWendle::Tag(cvMarshalBuffer& buffer, uint16_t tag)
{
    // Sizing and writing both go through PutU16, so each tag adds two bytes to the size.
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
        buffer.PutU16(tag);
    else if (buffer.GetU16() != tag)
        throw CV_E_MARSHAL_TAG;
}

void cvMarshalWendle::Boolean(cvMarshalBuffer& buffer, bool& value)
{
    Tag(buffer, cvTag::Boolean);
    // True is sent as 1 and false as 0; reading takes any non-zero byte as true.
    uint8_t byte = value ? 1 : 0;
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
    {
        buffer.Get(&byte, 1);
        value = byte != 0;
    }
    else
        buffer.Put(&byte, 1);
}

void cvMarshalWendle::Byte(cvMarshalBuffer& buffer, uint8_t& value)
{
    Tag(buffer, cvTag::Byte);
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        buffer.Get(&value, 1);
    else
        buffer.Put(&value, 1);
}

void cvMarshalWendle::UInt32(cvMarshalBuffer& buffer, uint32_t& value)
{
    Tag(buffer, cvTag::UInt32);
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        value = buffer.GetU32();
    else
        buffer.PutU32(value);
}

void cvMarshalWendle::Int32(cvMarshalBuffer& buffer, int32_t& value)
{
    Tag(buffer, cvTag::Int32);
    // The bits are carried unchanged: -1 goes out as FF FF FF FF and reads back as -1.
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        value = static_cast<int32_t>(buffer.GetU32());
    else
        buffer.PutU32(static_cast<uint32_t>(value));
}

void cvMarshalWendle::Int64(cvMarshalBuffer& buffer, uint64_t& value)
{
    Tag(buffer, cvTag::Int64);
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        value = buffer.GetU64();
    else
        buffer.PutU64(value);
}

void cvMarshalWendle::Enumeration(cvMarshalBuffer& buffer, uint16_t tag, int32_t& value)
{
    // The caller supplies the tag, which tells the enumeration kinds apart on reading; the value
    // itself is a 32-bit integer.
    Tag(buffer, tag);
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        value = static_cast<int32_t>(buffer.GetU32());
    else
        buffer.PutU32(static_cast<uint32_t>(value));
}

void cvMarshalWendle::Block(cvMarshalBuffer& buffer, std::vector<uint8_t>& value)
{
    Tag(buffer, cvTag::Block);
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
    {
        // The length field is 32 bits, so a longer block cannot be described and fails.
        if (value.size() > 0xFFFFFFFFu)
            throw CV_E_MARSHAL_WRITE;
        buffer.PutU32(static_cast<uint32_t>(value.size()));
        buffer.Put(value.data(), value.size());
        return;
    }
    uint32_t length = buffer.GetU32();
    // The length comes from the peer; checking it against the bytes left stops a length such as
    // 0xFFFFFFFF from allocating before the read would fail.
    buffer.CheckLeft(length, 1);
    value.assign(length, 0);
    buffer.Get(value.data(), length);
}

void cvMarshalWendle::String(cvMarshalBuffer& buffer, std::wstring& value)
{
    Tag(buffer, cvTag::String);
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
    {
        std::string units = Utf16LeFromWide(value);
        // The count is in UTF-16 units and includes the terminating zero sent after the text:
        // L"ab" is 4 bytes, so the count is 3, followed by 61 00 62 00 00 00. An empty string
        // sends count 1 and only the terminator.
        uint64_t count = units.size() / 2 + 1;
        // The count field is 32 bits with long string counts and 16 bits otherwise; a count that
        // does not fit fails rather than being cut.
        if (count > (m_longStringCounts ? 0xFFFFFFFFull : 0xFFFFull))
            throw CV_E_MARSHAL_WRITE;
        if (m_longStringCounts)
            buffer.PutU32(static_cast<uint32_t>(count));
        else
            buffer.PutU16(static_cast<uint16_t>(count));
        buffer.Put(units.data(), units.size());
        buffer.PutU16(0);
        return;
    }
    // The reader must use the same count width as the writer, so both sides have to agree on the
    // LongStringCounts setting.
    uint32_t count = m_longStringCounts ? buffer.GetU32() : buffer.GetU16();
    buffer.CheckLeft(count, 2);
    std::vector<uint8_t> units(static_cast<size_t>(count) * 2);
    buffer.Get(units.data(), units.size());
    size_t length = 0;
    // The text ends at the first zero unit; the units after it, including the terminator, are
    // consumed but dropped, and a count of 0 gives an empty string.
    while (length < count && (units[2 * length] | units[2 * length + 1]) != 0)
        ++length;
    value = WideFromUtf16Le(units.data(), length * 2);
}

template <class Item, class Codec>
void cvMarshalWendle::List(cvMarshalBuffer& buffer, uint16_t tag, std::vector<Item>& items, Codec codec)
{
    Tag(buffer, tag);
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
    {
        // The count field is 16 bits, so at most 65535 items can be sent.
        if (items.size() > 0xFFFF)
            throw CV_E_MARSHAL_WRITE;
        buffer.PutU16(static_cast<uint16_t>(items.size()));
        // std::invoke lets the codec be either a member-function pointer or a plain function that
        // takes this as its first argument.
        for (Item& item : items)
            std::invoke(codec, this, buffer, item);
        return;
    }
    // Reading replaces the list instead of appending to it.
    items.clear();
    uint16_t count = buffer.GetU16();
    // Every record is at least its tag: a count beyond the body fails before anything is made.
    buffer.CheckLeft(count, 2);
    for (uint16_t i = 0; i < count; ++i)
    {
        // Each item starts default-constructed, so any member a codec does not read keeps its
        // default.
        items.emplace_back();
        std::invoke(codec, this, buffer, items.back());
    }
}

void cvMarshalWendle::Clip(cvMarshalBuffer& buffer, cvClip& clip)
{
    Tag(buffer, cvTag::Clip);
    // Both sides share this fixed field order; moving a line changes the wire layout.
    Int32(buffer, clip.clipId);
    Int32(buffer, clip.value1);
    Int32(buffer, clip.value2);
    String(buffer, clip.text1);
    String(buffer, clip.text2);
    String(buffer, clip.text3);
    Int64(buffer, clip.value64);
    Int64(buffer, clip.weight);
    Int32(buffer, clip.value3);
    Int32(buffer, clip.value4);
    Int32(buffer, clip.value5);
    Boolean(buffer, clip.flag1);
    Int32(buffer, clip.value6);
    Boolean(buffer, clip.flag2);
    // percent is not sent, so a clip that is read gets 0 rather than keeping a stale value.
    if (buffer.GetMode() == cvMarshalBuffer::Reading)
        clip.percent = 0;
}

void cvMarshalWendle::ClipList(cvMarshalBuffer& buffer, std::vector<cvClip>& clips)
{
    List(buffer, cvTag::ClipList, clips, &cvMarshalWendle::Clip);
}

void cvMarshalWendle::Movie(cvMarshalBuffer& buffer, cvMovie& movie)
{
    Tag(buffer, cvTag::Movie);
    // Writing always sends m_recordVersion, whatever version the record holds; reading takes the
    // peer's version unchanged.
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
        movie.version = m_recordVersion;
    UInt32(buffer, movie.version);
    Int32(buffer, movie.movieId);
    Int32(buffer, movie.volumeId);
    String(buffer, movie.name);
    String(buffer, movie.string2);
    String(buffer, movie.typeName);
    String(buffer, movie.string4);
    Enumeration(buffer, cvTag::MovieKind, movie.kind);
    Enumeration(buffer, cvTag::MovieState, movie.state);
    Int32(buffer, movie.stateValue);
    Int64(buffer, movie.created);
    Int64(buffer, movie.quantityA);
    Enumeration(buffer, cvTag::MovieEnumC, movie.enumC);
    Int64(buffer, movie.quantityB);
    Boolean(buffer, movie.sourceFlag);
    Boolean(buffer, movie.flag2);
    Enumeration(buffer, cvTag::MovieSourceState, movie.sourceState);
    ClipList(buffer, movie.clips);
    Enumeration(buffer, cvTag::MovieEnumF, movie.enumF);
    Enumeration(buffer, cvTag::MovieEnumG, movie.enumG);
}

void cvMarshalWendle::MovieList(cvMarshalBuffer& buffer, std::vector<cvMovie>& movies)
{
    List(buffer, cvTag::MovieList, movies, &cvMarshalWendle::Movie);
}

void cvMarshalWendle::Volume(cvMarshalBuffer& buffer, cvVolume& volume)
{
    Tag(buffer, cvTag::Volume);
    // This older record has no attribute set, so reading leaves volume.attributes as it was.
    Int32(buffer, volume.volumeId);
    String(buffer, volume.name);
    String(buffer, volume.text2);
    Boolean(buffer, volume.flag);
}

void cvMarshalWendle::Volume4(cvMarshalBuffer& buffer, cvVolume& volume)
{
    Tag(buffer, cvTag::Volume4);
    Int32(buffer, volume.volumeId);
    String(buffer, volume.name);
    String(buffer, volume.text2);
    // The only difference from Volume is the attribute set between the second text and the flag.
    Attributes(buffer, volume.attributes);
    Boolean(buffer, volume.flag);
}

template <class Record>
void cvMarshalWendle::ServerFields(cvMarshalBuffer& buffer, Record& server, VolumeCodec volume,
                                   uint32_t* beforeFlags, uint32_t& betweenFlags)
{
    // Both enumerations share one tag, so only their order tells them apart.
    Enumeration(buffer, cvTag::ServerEnumAB, server.enumA);
    Enumeration(buffer, cvTag::ServerEnumAB, server.enumB);
    Enumeration(buffer, cvTag::ServerState, server.state);
    List(buffer, cvTag::VolumeList, server.volumes, volume);
    Int32(buffer, server.serverId);
    Int32(buffer, server.value);
    Boolean(buffer, server.flag1);
    Enumeration(buffer, cvTag::ServerEnumE, server.enumE);
    Boolean(buffer, server.flag2);
    Enumeration(buffer, cvTag::ServerEnumD, server.enumD);
    // Only the version 4 record has a value here; Server passes null, and nothing is sent.
    if (beforeFlags)
        UInt32(buffer, *beforeFlags);
    // These loops take their counts from the record's array sizes, so cvServer sends four tail
    // strings and cvServer4 sends three.
    for (bool& flag : server.flags3)
        Boolean(buffer, flag);
    UInt32(buffer, betweenFlags);
    for (bool& flag : server.flags4)
        Boolean(buffer, flag);
    for (std::wstring& text : server.tail)
        String(buffer, text);
}

void cvMarshalWendle::Server(cvMarshalBuffer& buffer, cvServer& server)
{
    Tag(buffer, cvTag::Server);
    for (std::wstring& text : server.strings)
        String(buffer, text);
    // The older record has six strings before the shared fields and a single 32-bit value between
    // the flag groups.
    ServerFields(buffer, server, &cvMarshalWendle::Volume, nullptr, server.valueU);
}

void cvMarshalWendle::ServerList(cvMarshalBuffer& buffer, std::vector<cvServer>& servers)
{
    List(buffer, cvTag::ServerList, servers, &cvMarshalWendle::Server);
}

void cvMarshalWendle::Server4(cvMarshalBuffer& buffer, cvServer4& server)
{
    Tag(buffer, cvTag::Server4);
    String(buffer, server.head);
    // A group tag opens each string group: the first has four strings, the second seven.
    Tag(buffer, cvTag::ServerGroup);
    for (std::wstring& text : server.group1)
        String(buffer, text);
    Tag(buffer, cvTag::ServerGroup);
    for (std::wstring& text : server.group2)
        String(buffer, text);
    ServerFields(buffer, server, &cvMarshalWendle::Volume4, &server.valueU1, server.valueU2);
}

void cvMarshalWendle::Server4List(cvMarshalBuffer& buffer, std::vector<cvServer4>& servers)
{
    // Each record is followed by two values of the same server.
    List(buffer, cvTag::Server4List, servers, +[](cvMarshalWendle* self, cvMarshalBuffer& b, cvServer4& server) {
        // The unary plus turns the capture-less lambda into a function pointer that List invokes
        // with this. The list count therefore counts servers, and each server carries its two list
        // values.
        self->Server4(b, server);
        self->UInt32(b, server.listValue);
        self->String(b, server.listText);
    });
}

void cvMarshalWendle::MovieStateTriple(cvMarshalBuffer& buffer, cvMovieState& triple)
{
    Tag(buffer, cvTag::MovieStateTriple);
    Int32(buffer, triple.movieId);
    Int32(buffer, triple.stateValue);
    Int32(buffer, triple.errorFlag);
}

void cvMarshalWendle::MovieStateList(cvMarshalBuffer& buffer, std::vector<cvMovieState>& triples)
{
    List(buffer, cvTag::MovieStateList, triples, &cvMarshalWendle::MovieStateTriple);
}

void cvMarshalWendle::Attributes(cvMarshalBuffer& buffer, cvAttributes& attributes)
{
    // The record tag, then the set's XML text as one wide string, one unit per byte.
    Tag(buffer, cvTag::Attributes);
    if (buffer.GetMode() != cvMarshalBuffer::Reading)
    {
        // ToXml gives UTF-8 bytes, and each byte becomes one UTF-16 unit, so a multi-byte
        // character travels as several units.
        std::string xml = attributes.ToXml();
        std::wstring wide(xml.begin(), xml.end());
        // Where char is signed, building the wide string from char gives negative units for bytes
        // above 0x7F. Masking back to unsigned char turns byte 0xC3 into unit 0x00C3.
        for (wchar_t& unit : wide)
            unit = static_cast<unsigned char>(unit);
        String(buffer, wide);
        return;
    }
    std::wstring wide;
    String(buffer, wide);
    std::string xml(wide.size(), '\0');
    for (size_t i = 0; i < wide.size(); ++i)
    {
        // A unit above 0xFF cannot be one byte of the text, so it fails with the same code that
        // FromXml throws for text that does not read.
        if (static_cast<uint32_t>(wide[i]) > 0xFF)
            throw CV_E_MARSHAL_TAG;
        xml[i] = static_cast<char>(wide[i]);
    }
    // FromXml replaces the whole set, and an empty string gives the empty set.
    attributes.FromXml(xml);
}
