// Tagged fields and records: golden bytes written by hand from the wire layout, the reading
// rules, and bodies that are cut, mistagged or declare more than they hold.
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "partner/cvAPI/cvMarshal.h"
#include "partner/cvAPI/cvServices.h"

namespace {

// Turns text like "01 00 7F" into the bytes {0x01, 0x00, 0x7F}: spaces are skipped and every other
// character must belong to a pair of hex digits, so each byte is written as exactly two digits. An
// empty text gives an empty vector, which the huge-count cases use as a body with nothing in it.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (const char* p = text; *p;)
    {
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        // Two characters are parsed in base 16, so "FE" gives 254. The cast keeps the low eight
        // bits of the int.
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Bytes laid out by hand, remembering where each tag starts.
struct Bytes
{
    // The body in wire order. Every multi-byte value is stored little-endian, low byte first.
    std::vector<uint8_t> data;
    // The offset of the first byte of each tag that Tag wrote. EveryChangedTagFails flips a bit at
    // each of these offsets.
    std::vector<size_t> tags;

    Bytes& U16(uint16_t v)
    {
        // Low byte first, so the tag 0x9007 becomes 07 90, the form that the golden hex strings
        // show.
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Bytes& U32(uint32_t v)
    {
        // Byte i is bits 8*i to 8*i+7, so 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& Tag(uint16_t tag)
    {
        // The offset is taken before the two tag bytes go in, so it points at the tag's low byte.
        tags.push_back(data.size());
        return U16(tag);
    }
    // The signed value is reinterpreted as unsigned before it is written, so -2 becomes FE FF FF
    // FF after tag 0x0016, as in the golden "16 00 FE FF FF FF".
    Bytes& I32F(int32_t v) { return Tag(0x0016).U32(static_cast<uint32_t>(v)); }
    Bytes& U32F(uint32_t v) { return Tag(0x0013).U32(v); }
    // Tag 0x0017 with eight little-endian bytes. The value is taken unsigned, as the 64-bit
    // codec's values are.
    Bytes& I64F(uint64_t v) { return Tag(0x0017).U64(v); }
    // Tag 0x0001 is followed by a single byte holding 1 or 0.
    Bytes& BoolF(bool v)
    {
        Tag(0x0001);
        data.push_back(v ? 1 : 0);
        return *this;
    }
    Bytes& ByteF(uint8_t v)
    {
        Tag(0x0011);
        data.push_back(v);
        return *this;
    }
    // Enumerations carry their own tag, chosen by the caller, with a 4-byte value. EnumF(0x8001,
    // 1) gives 01 80 01 00 00 00.
    Bytes& EnumF(uint16_t tag, int32_t v) { return Tag(tag).U32(static_cast<uint32_t>(v)); }
    Bytes& StrF(const std::u16string& s)
    {
        // The count includes the zero terminator. "abc" gives a count of 4, then three units, then
        // 00 00, which is the golden "abc" layout.
        Tag(0x0020).U32(static_cast<uint32_t>(s.size() + 1));
        for (char16_t unit : s)
            U16(unit);
        return U16(0);
    }
    // A text of bytes carried one unit per byte.
    Bytes& ByteStrF(const std::string& s)
    {
        // Each byte becomes one 16-bit unit with a zero high byte. The cast through unsigned char
        // stops bytes of 0x80 and above from sign-extending, so 0xC3 is written as C3 00 and not
        // C3 FF.
        Tag(0x0020).U32(static_cast<uint32_t>(s.size() + 1));
        for (char c : s)
            U16(static_cast<unsigned char>(c));
        return U16(0);
    }
};

// Runs one visit of fields in whatever mode the buffer is in.
class Visit : public cvMarshalWendle
{
public:
    // Holds a callback that names the fields once. The same callback then serves the sizing,
    // writing and reading passes, depending on the mode the buffer is in.
    explicit Visit(std::function<void(cvMarshalWendle&, cvMarshalBuffer&)> fields) : m_fields(std::move(fields)) {}
    // The method id is ignored and the result is always true. Any failure in here can therefore
    // only come out as a thrown code from the buffer or the field codecs.
    bool MarshalFields(uint16_t, cvMarshalBuffer& buffer) override
    {
        m_fields(*this, buffer);
        return true;
    }

private:
    std::function<void(cvMarshalWendle&, cvMarshalBuffer&)> m_fields;
};

std::vector<uint8_t> Write(const std::function<void(cvMarshalWendle&, cvMarshalBuffer&)>& fields)
{
    Visit visit(fields);
    cvMarshalBuffer buffer;
    // Marshal must succeed, and afterwards the write position must equal the size. This shows the
    // bytes counted when sizing were all written, no more and no fewer.
    EXPECT_TRUE(visit.Marshal(1, buffer));
    EXPECT_EQ(buffer.Position(), buffer.Size());
    return buffer.Data();
}

// Reads the bytes; returns the code thrown (0: none) and checks every byte was taken.
int32_t Read(const std::vector<uint8_t>& bytes, const std::function<void(cvMarshalWendle&, cvMarshalBuffer&)>& fields)
{
    Visit visit(fields);
    cvMarshalBuffer buffer(bytes);
    try
    {
        // The return value of Unmarshal is not looked at. Damaged input is detected only through
        // the int32_t codes that the catch below takes.
        visit.Unmarshal(1, buffer);
    }
    catch (int32_t code)
    {
        return code;
    }
    // After a clean read, any byte left in the buffer fails the check. A body that only starts
    // with a valid record is therefore not accepted.
    EXPECT_EQ(buffer.Remaining(), 0u);
    return 0;
}

// The size of the sizing pass alone.
size_t Sized(const std::function<void(cvMarshalWendle&, cvMarshalBuffer&)>& fields)
{
    Visit visit(fields);
    cvMarshalBuffer buffer;
    // Only the sizing pass runs, because MarshalFields is called directly without Marshal.
    // Position then holds the byte count that pass computed.
    buffer.StartSizing();
    visit.MarshalFields(1, buffer);
    return buffer.Position();
}

// The codec is a member pointer that reads or writes depending on the buffer's mode. Each golden
// value goes through four checks: the written bytes, the sizing count against the golden length, a
// read of the golden bytes without error, and the read value against the original. back starts
// value-initialized, so the comparison cannot pass by accident.
template <class T>
void CheckGolden(const char* name, T value, const char* hex, void (cvMarshalWendle::*codec)(cvMarshalBuffer&, T&))
{
    std::vector<uint8_t> expected = Hex(hex);
    auto write = [&](cvMarshalWendle& m, cvMarshalBuffer& b) { (m.*codec)(b, value); };
    EXPECT_EQ(Write(write), expected) << name;
    EXPECT_EQ(Sized(write), expected.size()) << name;
    T back{};
    EXPECT_EQ(Read(expected, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { (m.*codec)(b, back); }), 0) << name;
    EXPECT_EQ(back, value) << name;
}

TEST(PartnerMarshal, GoldenFields)
{
    CheckGolden<bool>("true", true, "01 00 01", &cvMarshalWendle::Boolean);
    CheckGolden<bool>("false", false, "01 00 00", &cvMarshalWendle::Boolean);
    CheckGolden<uint8_t>("byte", 0x7F, "11 00 7F", &cvMarshalWendle::Byte);
    CheckGolden<uint32_t>("u32", 0x01020304, "13 00 04 03 02 01", &cvMarshalWendle::UInt32);
    CheckGolden<int32_t>("i32", -2, "16 00 FE FF FF FF", &cvMarshalWendle::Int32);
    CheckGolden<uint64_t>("64-bit", 0x0102030405060708ull, "17 00 08 07 06 05 04 03 02 01", &cvMarshalWendle::Int64);
    // A block is tag 0x0018, a 4-byte byte count, then the raw bytes, with no terminator. The
    // empty block is therefore just the tag and a zero count.
    CheckGolden<std::vector<uint8_t>>("block", {0xAA, 0xBB}, "18 00 02 00 00 00 AA BB", &cvMarshalWendle::Block);
    CheckGolden<std::vector<uint8_t>>("empty block", {}, "18 00 00 00 00 00", &cvMarshalWendle::Block);
    CheckGolden<std::wstring>("abc", L"abc", "20 00 04 00 00 00 61 00 62 00 63 00 00 00", &cvMarshalWendle::String);
    CheckGolden<std::wstring>("empty", L"", "20 00 01 00 00 00 00 00", &cvMarshalWendle::String);
    // U+1D11E goes out as the surrogate pair D834 DD1E, so the unit count is 3 with the
    // terminator.
    CheckGolden<std::wstring>("non-BMP", L"\U0001D11E", "20 00 03 00 00 00 34 D8 1E DD 00 00", &cvMarshalWendle::String);
    // A list count is two bytes, unlike the 4-byte string and block counts. An empty movie list is
    // only the tag 0x9007 and 00 00.
    CheckGolden<std::vector<cvMovie>>("empty movie list", {}, "07 90 00 00", &cvMarshalWendle::MovieList);

    int32_t kind = 1;
    // The tag comes from cvTag::MovieKind. The golden bytes show it on the wire as 0x8001.
    auto movieKind = [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Enumeration(b, cvTag::MovieKind, kind); };
    EXPECT_EQ(Write(movieKind), Hex("01 80 01 00 00 00"));
    kind = 0;
    EXPECT_EQ(Read(Hex("01 80 01 00 00 00"), movieKind), 0);
    EXPECT_EQ(kind, 1);

    bool flag = false;
    // On reading, a boolean byte of 2 gives true, so any nonzero byte counts as true. Writing only
    // ever produces 00 or 01.
    EXPECT_EQ(Read(Hex("01 00 02"), [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Boolean(b, flag); }), 0);
    EXPECT_TRUE(flag);
}

TEST(PartnerMarshal, StringReadingRules)
{
    // Each case is a raw body and the text it must read as. The cases cover a zero count, a
    // missing terminator, units after an early zero, a lone surrogate, and a pair at the very end
    // of the count.
    const struct
    {
        const char* hex;
        std::wstring text;
    } cases[] = {
        {"20 00 00 00 00 00", L""},                                  // count 0
        {"20 00 02 00 00 00 61 00 62 00", L"ab"},                    // no 0 unit: all units
        {"20 00 04 00 00 00 61 00 00 00 62 00 00 00", L"a"},         // units after the first 0 dropped
        {"20 00 02 00 00 00 00 D8 00 00", L"\uFFFD"},                // an unpaired surrogate
        {"20 00 03 00 00 00 E9 00 34 D8 1E DD", L"\u00e9\U0001D11E"},  // a pair, no terminator
    };
    for (const auto& c : cases)
    {
        // The target starts out as "old", so each expected text also shows that reading replaces
        // the old value and does not add to it.
        std::wstring text = L"old";
        EXPECT_EQ(Read(Hex(c.hex), [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.String(b, text); }), 0) << c.hex;
        EXPECT_EQ(text, c.text) << c.hex;
    }
}

TEST(PartnerMarshal, ServiceRequestsAndAnswers)
{
    // The same observer type writes requests on the client side and answers on the server side.
    // The method id alone chooses which fields are written.
    cvObserver client;
    client.m_clientType = 4;
    cvMarshalBuffer request;
    ASSERT_TRUE(client.Marshal(MSHL_METHOD_REGISTER_CLIENT_TYPE, request));
    // The register request carries the client type as an enumeration tagged 0x800B.
    EXPECT_EQ(request.Data(), Hex("0B 80 04 00 00 00"));
    cvObserver server;
    cvMarshalBuffer received(request.Data());
    ASSERT_TRUE(server.Unmarshal(MSHL_METHOD_REGISTER_CLIENT_TYPE, received));
    EXPECT_EQ(server.m_clientType, 4);
    cvMarshalBuffer answer;
    ASSERT_TRUE(server.Marshal(175, answer));
    // The answer to 175 carries only the result, which was never set here and is written as 0.
    EXPECT_EQ(answer.Data(), Hex("16 00 00 00 00 00"));

    // Requests without fields have empty bodies; unknown methods are refused.
    for (uint16_t method : {100, 104, 106, 232, 234})
    {
        cvMarshalBuffer body;
        EXPECT_TRUE(client.Marshal(method, body)) << method;
        EXPECT_TRUE(body.Data().empty()) << method;
    }
    cvMarshalBuffer unknown;
    EXPECT_FALSE(client.Marshal(300, unknown));
    cvMarshalClientSync sync;
    // cvMarshalClientSync has its own set of methods. It refuses 106, which cvObserver accepts.
    EXPECT_FALSE(sync.Marshal(106, unknown));

    client.m_volumeId = 9;
    client.m_batchSize = 100;
    client.m_movieId = -3;
    Bytes listing;
    listing.I32F(9).I32F(100);
    // One buffer is reused for each method below and compared whole each time. This shows that
    // every Marshal starts the body again rather than adding to what was there.
    cvMarshalBuffer body;
    // Both "first movies" requests send the volume id and then the batch size. "Next movies" sends
    // only the batch size, and "get movie" sends only the movie id.
    ASSERT_TRUE(client.Marshal(MSHL_METHOD_GET_FIRST_SRC_MOVIES_V2, body));
    EXPECT_EQ(body.Data(), listing.data);
    ASSERT_TRUE(client.Marshal(MSHL_METHOD_GET_FIRST_DEST_MOVIES_V2, body));
    EXPECT_EQ(body.Data(), listing.data);
    ASSERT_TRUE(client.Marshal(MSHL_METHOD_GET_NEXT_MOVIES_V2, body));
    EXPECT_EQ(body.Data(), Bytes().I32F(100).data);
    ASSERT_TRUE(client.Marshal(MSHL_METHOD_GET_MOVIE_V2, body));
    EXPECT_EQ(body.Data(), Bytes().I32F(-3).data);

    // Answers: the fields, then the result.
    server.m_serverVersion = 66;
    server.m_result = -5;
    ASSERT_TRUE(server.Marshal(101, body));
    // For 101 the server version comes first and the result last.
    EXPECT_EQ(body.Data(), Bytes().I32F(66).I32F(-5).data);
    ASSERT_TRUE(server.Marshal(203, body));
    // For 203 the movie list comes first: tag 0x9007 and a count of zero, because m_movies is
    // empty. The result follows.
    EXPECT_EQ(body.Data(), Bytes().Tag(0x9007).U16(0).I32F(-5).data);

    sync.m_primaryServer = L"srv";
    sync.m_serverList = L"a|b";
    sync.m_result = 0;
    ASSERT_TRUE(sync.Marshal(105, body));
    EXPECT_EQ(body.Data(), Bytes().StrF(u"srv").I32F(0).data);
    ASSERT_TRUE(sync.Marshal(103, body));
    EXPECT_EQ(body.Data(), Bytes().StrF(u"a|b").I32F(0).data);
    cvMarshalClientSync reader;
    cvMarshalBuffer in(body.Data());
    // The reader takes the same bytes back, showing that 103 reads the server list and the result
    // in the same order they were written.
    ASSERT_TRUE(reader.Unmarshal(103, in));
    EXPECT_EQ(reader.m_serverList, L"a|b");
}

TEST(PartnerMarshal, NotificationFieldKinds)
{
    // Notification bodies are written from one set of field values, and each id picks its own
    // subset of them.
    cvObserverCB cb;
    cb.m_movieId = 7;
    cb.m_clipId = 8;
    cb.m_firstPercent = 10;
    cb.m_clipPercent = 20;
    cb.m_clipValue1 = 1;
    cb.m_clipValue2 = 2;
    cb.m_clipUnsigned = 3;
    cb.m_clipFurther = 4;
    cb.m_connectionFlag = 1;
    cb.m_resultCode = -9;
    cb.m_failedFlag = 2;
    cb.m_stageFlag = 1;
    cb.m_stageWeight = 50;
    cb.m_serverId = 5;
    cb.m_serverState = 2;
    cb.m_instanceId = L"{id}";
    cb.m_movieStates = {{1, 2, 0}, {3, 4, 1}};
    const struct
    {
        uint16_t id;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {206, Bytes().I32F(7).I32F(8).I32F(10).I32F(20).I64F(1).I64F(2).U32F(3).I32F(4).data},
        {208, Bytes().I32F(5).EnumF(0x8005, 2).data},
        {214, Bytes().ByteF(1).data},
        {216, Bytes().Tag(0x900D).U16(2).Tag(0x900C).I32F(1).I32F(2).I32F(0).Tag(0x900C).I32F(3).I32F(4).I32F(1).data},
        {218, Bytes().I32F(7).I32F(-9).ByteF(2).data},
        {229, Bytes().I32F(7).ByteF(1).U32F(50).data},
        {220, {}},
        {232, {}},
        {233, Bytes().StrF(u"{id}").data},
    };
    for (const auto& c : cases)
    {
        cvMarshalBuffer body;
        ASSERT_TRUE(cb.Marshal(c.id, body)) << c.id;
        EXPECT_EQ(body.Data(), c.bytes) << c.id;
        // Reading into a fresh object and writing it again must give the same bytes. This shows
        // that each field read lands where the writer will find it again.
        cvObserverCB back;
        cvMarshalBuffer in(c.bytes);
        ASSERT_TRUE(back.Unmarshal(c.id, in)) << c.id;
        cvMarshalBuffer again;
        back.Marshal(c.id, again);
        EXPECT_EQ(again.Data(), c.bytes) << c.id;
    }
    cvMarshalBuffer body;
    // These ids are refused by the notification side: Marshal returns false.
    EXPECT_FALSE(cb.Marshal(231, body));
    EXPECT_FALSE(cb.Marshal(201, body));
}

TEST(PartnerMarshal, EveryMethodRoundTripsBothWays)
{
    // A server fills each answer, the client reads it back, and the read fields write the same bytes.
    cvObserver server;
    server.m_serverVersion = 67;
    server.m_result = 1;
    server.m_movies.resize(2);
    server.m_movies[1].name = L"two";
    server.m_movie.movieId = 3;
    server.m_servers.resize(1);
    server.m_servers[0].serverId = 4;
    server.m_servers4.resize(1);
    server.m_servers4[0].listText = L"x";
    server.m_clientType = 4;
    server.m_volumeId = 5;
    server.m_batchSize = 6;
    server.m_movieId = 7;
    // Each id is written by a filled server object, read by a fresh client object, and written
    // again. The two bodies must be equal byte for byte, and the read must take every byte.
    for (uint16_t id : {100, 101, 104, 105, 106, 107, 174, 175, 202, 203, 204, 205, 206, 207, 208, 209, 232, 233, 234, 235})
    {
        cvMarshalBuffer body;
        ASSERT_TRUE(server.Marshal(id, body)) << id;
        cvObserver client;
        cvMarshalBuffer in(body.Data());
        ASSERT_TRUE(client.Unmarshal(id, in)) << id;
        EXPECT_EQ(in.Remaining(), 0u) << id;
        cvMarshalBuffer again;
        client.Marshal(id, again);
        EXPECT_EQ(again.Data(), body.Data()) << id;
        // Answers (odd ids) end with the result.
        if (id % 2)
        {
            // Six bytes are two for the 0x0016 tag and four for the value, and m_result is 1. So
            // the last six bytes must be 16 00 01 00 00 00.
            EXPECT_EQ(std::vector<uint8_t>(body.Data().end() - 6, body.Data().end()), Bytes().I32F(1).data) << id;
        }
    }

    cvObserverCB cb;
    cb.m_identifier = 1;
    cb.m_movies.resize(1);
    cb.m_movieId = 2;
    // m_values[1] is left at its default, so the shapes below show it as 0 between the values 3
    // and 4.
    cb.m_values[0] = 3;
    cb.m_values[2] = 4;
    cb.m_value64 = 5;
    cb.m_byte = 6;
    cb.m_percent = 7;
    cb.m_updateValue = 8;
    cb.m_recordingValue = 9;
    cb.m_failedValue = 10;
    for (uint16_t id : {202, 204, 206, 207, 208, 210, 212, 213, 214, 216, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227,
                        228, 229, 230, 232, 233})
    {
        cvMarshalBuffer body;
        ASSERT_TRUE(cb.Marshal(id, body)) << id;
        cvObserverCB client;
        cvMarshalBuffer in(body.Data());
        ASSERT_TRUE(client.Unmarshal(id, in)) << id;
        EXPECT_EQ(in.Remaining(), 0u) << id;
        cvMarshalBuffer again;
        client.Marshal(id, again);
        EXPECT_EQ(again.Data(), body.Data()) << id;
    }
    // Each shape gives only the start of a body. The comparison below looks at that many leading
    // bytes and leaves the rest of the body unchecked.
    const struct
    {
        uint16_t id;
        std::vector<uint8_t> bytes;
    } shapes[] = {
        {210, Bytes().I32F(2).I32F(0).I32F(9).data},
        {222, Bytes().I32F(2).I32F(10).I32F(0).data},
        {224, Bytes().I32F(3).I32F(0).I32F(4).I64F(5).ByteF(6).data},
        {219, Bytes().I32F(3).I32F(0).I32F(4).data},
        {227, Bytes().I32F(3).I32F(0).data},
        {230, Bytes().I32F(2).I32F(7).data},
        {207, Bytes().I32F(2).I32F(8).data},
        {202, Bytes().I32F(1).Tag(0x9007).U16(1).data},
    };
    for (const auto& shape : shapes)
    {
        cvMarshalBuffer body;
        ASSERT_TRUE(cb.Marshal(shape.id, body));
        ASSERT_GE(body.Data().size(), shape.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(body.Data().begin(), body.Data().begin() + shape.bytes.size()), shape.bytes)
            << shape.id;
    }
}

// ---- records ----

Bytes& ClipBytes(Bytes& b, int32_t id, uint64_t weight)
{
    // A clip is tag 0x9004 followed by its fields in a fixed order. The middle string is empty,
    // and the weight is the only varying 64-bit value, so two clips can differ in id and weight.
    b.Tag(0x9004).I32F(id).I32F(1).I32F(2).StrF(u"c1").StrF(u"").StrF(u"c3").I64F(0x1122).I64F(weight);
    return b.I32F(3).I32F(4).I32F(5).BoolF(true).I32F(6).BoolF(false);
}

// This must match ClipBytes field for field. text2 is left empty and flag2 stays false, which
// matches the empty second string and the final BoolF(false).
cvClip MakeClip(int32_t id, uint64_t weight)
{
    cvClip clip;
    clip.clipId = id;
    clip.value1 = 1;
    clip.value2 = 2;
    clip.text1 = L"c1";
    clip.text3 = L"c3";
    clip.value64 = 0x1122;
    clip.weight = weight;
    clip.value3 = 3;
    clip.value4 = 4;
    clip.value5 = 5;
    clip.flag1 = true;
    clip.value6 = 6;
    return clip;
}

Bytes MovieBytes()
{
    Bytes b;
    // A movie opens with tag 0x9006 and a 0x0013 value of 2, then the id, the volume and four
    // strings. The first string has a non-ASCII letter to check that the units are carried
    // through.
    b.Tag(0x9006).U32F(2).I32F(41).I32F(3).StrF(u"Movie \u00e9").StrF(u"s2").StrF(u"type").StrF(u"s4");
    b.EnumF(0x8001, 1).EnumF(0x8002, 2).I32F(77).I64F(0x01D0000000000000ull).I64F(0x100000005ull).EnumF(0x8003, 6);
    // The clip list is tagged 0x9005 with a 2-byte count of 2. The two clip records follow
    // directly.
    b.I64F(9).BoolF(true).BoolF(false).EnumF(0x800D, 2).Tag(0x9005).U16(2);
    ClipBytes(b, 100, 3);
    ClipBytes(b, 101, 1);
    return b.EnumF(0x800F, 11).EnumF(0x8010, 12);
}

cvMovie MakeMovie()
{
    cvMovie movie;
    movie.movieId = 41;
    movie.volumeId = 3;
    movie.name = L"Movie \u00e9";
    movie.string2 = L"s2";
    movie.typeName = L"type";
    movie.string4 = L"s4";
    movie.kind = 1;
    movie.state = 2;
    movie.stateValue = 77;
    movie.created = 0x01D0000000000000ull;
    movie.quantityA = 0x100000005ull;
    movie.enumC = 6;
    movie.quantityB = 9;
    movie.sourceFlag = true;
    movie.sourceState = 2;
    movie.clips = {MakeClip(100, 3), MakeClip(101, 1)};
    movie.enumF = 11;
    movie.enumG = 12;
    return movie;
}

// The XML of an attribute set with one text value, as the Boost archive writes it.
std::string AttributeXml(const std::string& key, const std::string& utf8)
{
    // The key and the value are put into the XML as given, with no escaping. Callers here pass
    // only plain text and UTF-8 bytes.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE boost_serialization>\n"
           "<boost_serialization signature=\"serialization::archive\" version=\"18\">\n"
           "<attributes class_id=\"0\" tracking_level=\"0\" version=\"0\">\n\t<count>1</count>\n"
           "\t<attr class_id=\"1\" tracking_level=\"0\" version=\"0\">\n\t\t<key>" +
           key + "</key>\n\t\t<type>0</type>\n\t\t<valstr>" + utf8 +
           "</valstr>\n\t</attr>\n</attributes>\n</boost_serialization>\n\n";
}

Bytes Server4ListBytes()
{
    Bytes b;
    // A version-4 server list is tag 0x9022 with a count of 1, then record tag 0x9019 and the head
    // string. Two groups tagged 0x9014 follow, holding four and seven strings.
    b.Tag(0x9022).U16(1).Tag(0x9019).StrF(u"h").Tag(0x9014);
    for (int i = 0; i < 4; ++i)
        b.StrF(u"g");
    b.Tag(0x9014);
    for (int i = 0; i < 7; ++i)
        b.StrF(u"");
    b.EnumF(0x8004, 1).EnumF(0x8004, 2).EnumF(0x8005, 3).Tag(0x9009).U16(1);
    // A version-4 volume is tagged 0x9020. Its attribute set follows under 0x9017, as the
    // archive's UTF-8 text sent one byte per unit.
    b.Tag(0x9020).I32F(17).StrF(u"vol").StrF(u"v2").Tag(0x9017).ByteStrF(AttributeXml("path", "caf\xc3\xa9")).BoolF(true);
    b.I32F(5).I32F(6).BoolF(true).EnumF(0x8007, 7).BoolF(false).EnumF(0x8006, 8).U32F(9);
    b.BoolF(false).BoolF(true).BoolF(false).U32F(10).BoolF(true).BoolF(true).BoolF(false).BoolF(false);
    b.StrF(u"t1").StrF(u"t2").StrF(u"t3");
    // These two values come after the list's records. They belong to the list entry, set here
    // through listValue and listText.
    return b.U32F(0xABCD).StrF(u"after");
}

cvServer4 MakeServer4()
{
    cvServer4 server;
    server.head = L"h";
    // Every entry of group1 becomes "g", to match the four "g" strings. The seven strings of the
    // second group stay empty.
    for (std::wstring& text : server.group1)
        text = L"g";
    server.enumA = 1;
    server.enumB = 2;
    server.state = 3;
    cvVolume volume;
    volume.volumeId = 17;
    volume.name = L"vol";
    volume.text2 = L"v2";
    // The key is written as "Path", while the hand-written XML uses "path". The round trip below
    // works because keys are matched without regard to case.
    volume.attributes.SetText(L"Path", L"caf\u00e9");
    volume.flag = true;
    server.volumes = {volume};
    server.serverId = 5;
    server.value = 6;
    server.flag1 = true;
    server.enumE = 7;
    server.enumD = 8;
    server.valueU1 = 9;
    // Of the three flags3 booleans on the wire (false, true, false), only the middle one is true.
    // The four flags4 values are true, true, false, false.
    server.flags3[1] = true;
    server.valueU2 = 10;
    server.flags4[0] = server.flags4[1] = true;
    server.tail[0] = L"t1";
    server.tail[1] = L"t2";
    server.tail[2] = L"t3";
    server.listValue = 0xABCD;
    server.listText = L"after";
    return server;
}

TEST(PartnerMarshal, RecordsLaidOutByHand)
{
    // Movie with two clips.
    cvMovie movie = MakeMovie();
    auto movieCodec = [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Movie(b, movie); };
    EXPECT_EQ(Write(movieCodec), MovieBytes().data);
    cvMovie readMovie;
    // The target starts with a stale clip whose percent is 50. Percent is not on the wire, and
    // after the read it is 0, so the clips read replace the old entries whole.
    readMovie.clips.push_back(MakeClip(1, 1));
    readMovie.clips[0].percent = 50;
    ASSERT_EQ(Read(MovieBytes().data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Movie(b, readMovie); }), 0);
    EXPECT_EQ(readMovie, movie);
    EXPECT_EQ(readMovie.clips[0].percent, 0);

    // Server record, version 2: one 0x9008 volume.
    cvServer server;
    // The six strings become "a" through "f", in order.
    for (int i = 0; i < 6; ++i)
        server.strings[i] = std::wstring(1, static_cast<wchar_t>(L'a' + i));
    server.enumA = 1;
    server.enumB = 2;
    server.state = 4;
    cvVolume volume;
    volume.volumeId = 12;
    volume.name = L"V";
    volume.flag = true;
    server.volumes = {volume};
    server.serverId = 33;
    server.value = -1;
    server.flag2 = true;
    server.enumE = 5;
    server.enumD = 6;
    server.flags3[2] = true;
    server.valueU = 0xFFFFFFFF;
    server.flags4[3] = true;
    server.tail[3] = L"z";
    Bytes sb;
    // A version-2 server list uses 0x900B for the list and 0x900A for the record, with six strings
    // where version 4 has a head and two groups.
    sb.Tag(0x900B).U16(1).Tag(0x900A).StrF(u"a").StrF(u"b").StrF(u"c").StrF(u"d").StrF(u"e").StrF(u"f");
    sb.EnumF(0x8004, 1).EnumF(0x8004, 2).EnumF(0x8005, 4).Tag(0x9009).U16(1);
    // A version-2 volume is tagged 0x9008. It has the id, the name, an empty second text and the
    // flag, and no attribute set.
    sb.Tag(0x9008).I32F(12).StrF(u"V").StrF(u"").BoolF(true);
    sb.I32F(33).I32F(-1).BoolF(false).EnumF(0x8007, 5).BoolF(true).EnumF(0x8006, 6);
    // The booleans in the third position and the eighth position of this run are the ones set
    // through flags3[2] and flags4[3]. The all-ones unsigned value shows that no sign is applied.
    sb.BoolF(false).BoolF(false).BoolF(true).U32F(0xFFFFFFFF).BoolF(false).BoolF(false).BoolF(false).BoolF(true);
    // Version 2 has four tail strings, with only the last one set, where version 4 has three.
    sb.StrF(u"").StrF(u"").StrF(u"").StrF(u"z");
    std::vector<cvServer> servers = {server};
    EXPECT_EQ(Write([&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.ServerList(b, servers); }), sb.data);
    std::vector<cvServer> readServers;
    ASSERT_EQ(Read(sb.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.ServerList(b, readServers); }), 0);
    EXPECT_EQ(readServers, servers);

    // Server record, version 4, in its list with the two trailing values, a volume with attributes.
    std::vector<cvServer4> servers4 = {MakeServer4()};
    EXPECT_EQ(Write([&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Server4List(b, servers4); }), Server4ListBytes().data);
    std::vector<cvServer4> read4;
    ASSERT_EQ(Read(Server4ListBytes().data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Server4List(b, read4); }), 0);
    EXPECT_EQ(read4, servers4);
    ASSERT_EQ(read4.size(), 1u);
    // The key was read as "path" and is looked up as "PATH", again without regard to case.
    const CSerializeAttr* path = read4[0].volumes[0].attributes.Find(L"PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text, L"caf\u00e9");

    // Movie-state triples.
    std::vector<cvMovieState> triples = {{5, 2, 0}, {6, -1, 1}};
    Bytes tb;
    tb.Tag(0x900D).U16(2).Tag(0x900C).I32F(5).I32F(2).I32F(0).Tag(0x900C).I32F(6).I32F(-1).I32F(1);
    EXPECT_EQ(Write([&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.MovieStateList(b, triples); }), tb.data);
    // The target starts with a stale triple, so the equality check shows that the list is replaced
    // and not added to.
    std::vector<cvMovieState> readTriples = {{9, 9, 9}};
    ASSERT_EQ(Read(tb.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.MovieStateList(b, readTriples); }), 0);
    EXPECT_EQ(readTriples, triples);
}

// ---- damaged bodies ----

TEST(PartnerMarshal, CutBodiesFailAsReadsPastTheEnd)
{
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<void(cvMarshalWendle&, cvMarshalBuffer&)> read;
    } records[] = {
        {"movie", MovieBytes().data, [](cvMarshalWendle& m, cvMarshalBuffer& b) { cvMovie v; m.Movie(b, v); }},
        {"0x9022 list", Server4ListBytes().data,
         [](cvMarshalWendle& m, cvMarshalBuffer& b) { std::vector<cvServer4> v; m.Server4List(b, v); }},
    };
    // Every proper prefix, from zero bytes up to one byte short, must fail with the read error. No
    // cut point may leave a shorter body that reads as a whole record.
    for (const auto& record : records)
        for (size_t cut = 0; cut < record.bytes.size(); ++cut)
        {
            std::vector<uint8_t> part(record.bytes.begin(), record.bytes.begin() + cut);
            EXPECT_EQ(Read(part, record.read), CV_E_MARSHAL_READ) << record.name << " cut at " << cut;
        }
}

TEST(PartnerMarshal, EveryChangedTagFails)
{
    const struct
    {
        const char* name;
        Bytes bytes;
        std::function<void(cvMarshalWendle&, cvMarshalBuffer&)> read;
    } records[] = {
        {"movie", MovieBytes(), [](cvMarshalWendle& m, cvMarshalBuffer& b) { cvMovie v; m.Movie(b, v); }},
        {"0x9022 list", Server4ListBytes(),
         [](cvMarshalWendle& m, cvMarshalBuffer& b) { std::vector<cvServer4> v; m.Server4List(b, v); }},
    };
    for (const auto& record : records)
    {
        // This ensures the inner loop really runs. An empty tag list would pass without checking
        // anything.
        ASSERT_FALSE(record.bytes.tags.empty());
        for (size_t at : record.bytes.tags)
        {
            std::vector<uint8_t> changed = record.bytes.data;
            // XOR with 0x40 changes one bit of a tag's low byte: 0x9006 becomes 0x9046 and 0x0020
            // becomes 0x0060. Each such change must be reported as a tag error and not as a read
            // error.
            changed[at] ^= 0x40;
            EXPECT_EQ(Read(changed, record.read), CV_E_MARSHAL_TAG) << record.name << " tag at " << at;
        }
    }
}

TEST(PartnerMarshal, HugeCountsFailWithoutAllocating)
{
    std::wstring text;
    std::vector<uint8_t> block;
    std::vector<cvMovie> movies;
    const struct
    {
        const char* hex;
        std::function<void(cvMarshalWendle&, cvMarshalBuffer&)> read;
    } cases[] = {
        {"20 00 FF FF FF FF 61 00", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.String(b, text); }},
        {"20 00 FF FF FF 7F", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.String(b, text); }},
        {"20 00 03 00 00 00 61 00 62 00", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.String(b, text); }},
        {"18 00 FF FF FF FF AA", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Block(b, block); }},
        {"18 00 03 00 00 00 AA BB", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Block(b, block); }},
        {"07 90 FF FF 06 90", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.MovieList(b, movies); }},
        {"20 00", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.String(b, text); }},
        {"", [&](cvMarshalWendle& m, cvMarshalBuffer& b) { std::wstring s; m.String(b, s); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(Hex(c.hex), c.read), CV_E_MARSHAL_READ) << c.hex;
}

TEST(PartnerMarshal, WritingPastTheSizeFails)
{
    cvMarshalBuffer buffer;
    // Sizing counts 4 bytes. After StartWriting, the 2-byte write fits, which leaves 2 bytes, so
    // the 4-byte write must throw.
    buffer.StartSizing();
    buffer.PutU32(1);
    buffer.StartWriting();
    buffer.PutU16(1);
    EXPECT_THROW(buffer.PutU32(2), int32_t);
    try
    {
        // The same write is tried again so that the thrown value can be checked as
        // CV_E_MARSHAL_WRITE.
        buffer.PutU32(2);
    }
    catch (int32_t code)
    {
        EXPECT_EQ(code, CV_E_MARSHAL_WRITE);
    }
}

// ---- attribute sets ----

cvAttributes RoundTrip(const cvAttributes& attributes, std::vector<uint8_t>* wire = nullptr)
{
    // The codec takes its value by non-const reference, so the caller's set is copied before it is
    // written.
    cvAttributes copy = attributes;
    std::vector<uint8_t> bytes = Write([&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, copy); });
    if (wire)
        *wire = bytes;
    cvAttributes back;
    // back starts with a stale key. The equality checks on the result therefore also show that
    // reading clears what was there before.
    back.SetText(L"stale", L"x");
    EXPECT_EQ(Read(bytes, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, back); }), 0);
    return back;
}

TEST(PartnerAttributes, TextsRoundTripInEveryScript)
{
    cvAttributes attributes;
    // The value holds the XML-special characters <, & and ", which must come back unchanged
    // through the archive text.
    attributes.SetText(L"ascii", L"plain <text> & \"quotes\"");
    attributes.SetText(L"latin", L"caf\u00e9");
    attributes.SetText(L"cjk", L"\u6620\u50cf\u30a2\u30fc\u30ab\u30a4\u30d6");
    attributes.SetText(L"astral", L"\U0001D11E\U0001F600");
    attributes.SetInteger(L"size", -123456);
    CSerializeAttr none;
    none.type = CSerializeAttr::None;
    attributes.Set(L"nothing", none);
    attributes.SetText(L"\u00c9l\u00e9ment", L"key outside ASCII");
    std::vector<uint8_t> wire;
    cvAttributes back = RoundTrip(attributes, &wire);
    EXPECT_EQ(back, attributes);
    // The wire carries one unit per byte of the UTF-8 text: nothing above 0xFF.
    for (size_t i = 8; i + 1 < wire.size(); i += 2)
        EXPECT_EQ(wire[i + 1], 0) << i;
}

TEST(PartnerAttributes, KeysAreFoundInAnyCase)
{
    cvAttributes attributes;
    attributes.SetText(L"NaMe", L"v");
    ASSERT_NE(attributes.Find(L"name"), nullptr);
    EXPECT_NE(attributes.Find(L"NAME"), nullptr);
    cvAttributes back = RoundTrip(attributes);
    ASSERT_NE(back.Find(L"name"), nullptr);
    EXPECT_EQ(back.Find(L"nAmE")->text, L"v");
    // The key was set as "NaMe" and comes back stored as "name".
    EXPECT_EQ(back.Values().begin()->first, L"name");
}

TEST(PartnerAttributes, EmptySetIsAnEmptyString)
{
    std::vector<uint8_t> wire;
    cvAttributes back = RoundTrip(cvAttributes(), &wire);
    // An empty set is written as a string holding only the terminator, with count 1 and no XML.
    EXPECT_EQ(wire, Hex("17 90 20 00 01 00 00 00 00 00"));
    EXPECT_TRUE(back.Empty());
    cvAttributes fromZeroCount;
    fromZeroCount.SetText(L"k", L"v");
    // A zero count also reads as an empty set and clears the key that was there before.
    EXPECT_EQ(Read(Hex("17 90 20 00 00 00 00 00"), [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, fromZeroCount); }), 0);
    EXPECT_TRUE(fromZeroCount.Empty());
}

TEST(PartnerAttributes, MalformedTextsFail)
{
    const std::string texts[] = {
        "not xml at all",
        "<?xml version=\"1.0\"?><attributes><count>1</count></attributes>",
        AttributeXml("k", "v").substr(0, 200),
        [] {
            std::string xml = AttributeXml("k", "v");
            // 14 is the length of "<type>0</type>". It is swapped for a type number the reader
            // does not accept.
            xml.replace(xml.find("<type>0</type>"), 14, "<type>7</type>");
            return xml;
        }(),
    };
    for (const std::string& text : texts)
    {
        cvAttributes attributes;
        Bytes bytes;
        bytes.Tag(0x9017).ByteStrF(text);
        // The string layer reads each of these whole. The failure comes from parsing the XML, so
        // the code is the tag error and not the read error.
        EXPECT_EQ(Read(bytes.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, attributes); }),
                  CV_E_MARSHAL_TAG)
            << text;
    }
    // A unit above 0xFF cannot be a byte of the archive text.
    Bytes wide;
    // The unit U+0100 does not fit in a byte. It is refused as a tag error before any XML is
    // parsed.
    wide.Tag(0x9017).StrF(u"<\u0100>");
    cvAttributes attributes;
    EXPECT_EQ(Read(wide.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, attributes); }), CV_E_MARSHAL_TAG);
}

TEST(PartnerAttributes, ClosingTagIsChecked)
{
    // The set reads whole in every case; only what follows it differs. The archive itself would
    // read its closing tag in its destructor, which cannot report a failure and ends the process.
    const std::string set = [] {
        std::string xml = AttributeXml("k", "v");
        // The text is kept up to the root's closing tag. Each case then adds its own tail.
        return xml.substr(0, xml.find("</boost_serialization>"));
    }();
    const struct
    {
        const char* tail;
        int32_t code;
    } cases[] = {
        {"</boost_serialization>\n\n", 0},
        {"</boost_serialization \t>", 0},
        {"\r\n</boost_serialization>", 0},
        {"", CV_E_MARSHAL_TAG},
        {"\n", CV_E_MARSHAL_TAG},
        {"</boost_serialization", CV_E_MARSHAL_TAG},
        {"</boost_serializatio", CV_E_MARSHAL_TAG},
        {"</other>", CV_E_MARSHAL_TAG},
        {"garbage", CV_E_MARSHAL_TAG},
    };
    for (const auto& c : cases)
    {
        Bytes bytes;
        bytes.Tag(0x9017).ByteStrF(set + c.tail);
        cvAttributes attributes;
        EXPECT_EQ(Read(bytes.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, attributes); }), c.code)
            << c.tail;
        // When the read fails, the set stays empty, so no part of a parsed set is kept.
        if (c.code == 0)
        {
            ASSERT_NE(attributes.Find(L"k"), nullptr) << c.tail;
            EXPECT_EQ(attributes.Find(L"k")->text, L"v");
        }
        else
            EXPECT_TRUE(attributes.Empty()) << c.tail;
    }
}

TEST(PartnerAttributes, ElementNamesAreCheckedBeforeTheArchiveReadsThem)
{
    // Each case replaces one piece of a good set. An over-long end tag made the archive's own
    // check read its expected name as far as the tag ran, past the end of that name.
    const std::string good = AttributeXml("k", "v");
    // A name of one million 'y' characters is spliced into start tags and end tags. It must be
    // refused the same way as a short wrong name.
    const std::string longName(1000000, 'y');
    const struct
    {
        const char* what;
        std::string from, to;
        int32_t code;
    } cases[] = {
        {"good", "", "", 0},
        {"end tag as long as a frame allows", "</key>", "</key" + longName + ">", CV_E_MARSHAL_TAG},
        {"long end tag of the root", "</boost_serialization>", "</boost_serialization" + longName + ">",
         CV_E_MARSHAL_TAG},
        {"end tag of another element", "</valstr>", "</valint>", CV_E_MARSHAL_TAG},
        {"end tag one letter off", "</key>", "</kez>", CV_E_MARSHAL_TAG},
        {"end tag cut short", "</key>", "</ke>", CV_E_MARSHAL_TAG},
        {"start tag renamed", "<key>", "<name>", CV_E_MARSHAL_TAG},
        {"long start tag", "<key>", "<key" + longName + ">", CV_E_MARSHAL_TAG},
        {"element in the wrong parent", "<count>1</count>", "<count>1</count><key>k</key>", CV_E_MARSHAL_TAG},
        {"element nested in itself", "<key>k</key>", "<key><key>k</key></key>", CV_E_MARSHAL_TAG},
        {"markup inside a text", "<valstr>v</valstr>", "<valstr>v<!x></valstr>", CV_E_MARSHAL_TAG},
        {"white space before the end tag's '>'", "</key>", "</key  >", 0},
    };
    for (const auto& c : cases)
    {
        std::string xml = good;
        // Only the first occurrence is replaced, so "<key>" and "</key>" change only in the one
        // attribute.
        if (!c.from.empty())
            xml.replace(xml.find(c.from), c.from.size(), c.to);
        Bytes bytes;
        bytes.Tag(0x9017).ByteStrF(xml);
        cvAttributes attributes;
        EXPECT_EQ(Read(bytes.data, [&](cvMarshalWendle& m, cvMarshalBuffer& b) { m.Attributes(b, attributes); }), c.code)
            << c.what;
        // The set is filled exactly when the read succeeds, and it stays empty whenever the read
        // fails.
        EXPECT_EQ(attributes.Empty(), c.code != 0) << c.what;
    }
}

}  // namespace
