// Frame bodies as tagged fields: the buffer with its sizing, writing and reading passes, the
// codec of every field kind and the records. Failures are thrown as plain 32-bit codes:
// CV_E_MARSHAL_WRITE (writing past the size), CV_E_MARSHAL_READ (reading past the end, or a
// count or length longer than what is left) and CV_E_MARSHAL_TAG (an unexpected tag, or a value
// that does not read).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "partner/cvAPI/cvApiExport.h"
#include "partner/cvAPI/cvAttributes.h"

constexpr int32_t CV_E_MARSHAL_WRITE = static_cast<int32_t>(0x81406001);
constexpr int32_t CV_E_MARSHAL_READ = static_cast<int32_t>(0x81406002);
constexpr int32_t CV_E_MARSHAL_TAG = static_cast<int32_t>(0x81406003);

// Field tags.
namespace cvTag {
constexpr uint16_t Boolean = 0x0001;
constexpr uint16_t Byte = 0x0011;
constexpr uint16_t UInt32 = 0x0013;
constexpr uint16_t Int32 = 0x0016;
constexpr uint16_t Int64 = 0x0017;
constexpr uint16_t Block = 0x0018;
constexpr uint16_t String = 0x0020;
// Enumerations.
constexpr uint16_t MovieKind = 0x8001;
constexpr uint16_t MovieState = 0x8002;
constexpr uint16_t MovieEnumC = 0x8003;
constexpr uint16_t ServerEnumAB = 0x8004;
constexpr uint16_t ServerState = 0x8005;
constexpr uint16_t ServerEnumD = 0x8006;
constexpr uint16_t ServerEnumE = 0x8007;
constexpr uint16_t ClientType = 0x800B;
constexpr uint16_t MovieSourceState = 0x800D;
constexpr uint16_t MovieEnumF = 0x800F;
constexpr uint16_t MovieEnumG = 0x8010;
// Records and lists.
constexpr uint16_t Clip = 0x9004;
constexpr uint16_t ClipList = 0x9005;
constexpr uint16_t Movie = 0x9006;
constexpr uint16_t MovieList = 0x9007;
constexpr uint16_t Volume = 0x9008;
constexpr uint16_t VolumeList = 0x9009;
constexpr uint16_t Server = 0x900A;
constexpr uint16_t ServerList = 0x900B;
constexpr uint16_t MovieStateTriple = 0x900C;
constexpr uint16_t MovieStateList = 0x900D;
constexpr uint16_t ServerGroup = 0x9014;
constexpr uint16_t Attributes = 0x9017;
constexpr uint16_t Server4 = 0x9019;
constexpr uint16_t Volume4 = 0x9020;
constexpr uint16_t Server4List = 0x9022;
}  // namespace cvTag

// A body and the pass that runs over it.
class CVAPI_API cvMarshalBuffer
{
public:
    enum Mode : int { Sizing = 0, Writing = 1, Reading = 2 };

    cvMarshalBuffer() = default;
    // A buffer that reads the body from its start.
    explicit cvMarshalBuffer(std::vector<uint8_t> body);

    int GetMode() const { return m_mode; }
    size_t Size() const { return m_size; }
    size_t Position() const { return m_position; }
    size_t Remaining() const { return m_position < m_size ? m_size - m_position : 0; }
    const std::vector<uint8_t>& Data() const { return m_data; }
    std::vector<uint8_t>& Data() { return m_data; }

    // Sizing from position 0.
    void StartSizing();
    // Allocates the size the sizing pass reached and starts writing at 0.
    void StartWriting();
    // Reads the held data from position 0.
    void StartReading();
    void StartReading(std::vector<uint8_t> body);

    void Put(const void* bytes, size_t count);
    void Get(void* bytes, size_t count);
    void PutU16(uint16_t value);
    void PutU32(uint32_t value);
    void PutU64(uint64_t value);
    uint16_t GetU16();
    uint32_t GetU32();
    uint64_t GetU64();
    // Fails with CV_E_MARSHAL_READ unless count items of itemSize bytes are left to read.
    void CheckLeft(uint64_t count, uint64_t itemSize) const;

private:
    size_t m_size = 0;
    size_t m_position = 0;
    std::vector<uint8_t> m_data;
    int m_mode = Sizing;
};

struct CVAPI_API cvClip
{
    int32_t clipId = 0;
    int32_t value1 = 0;
    int32_t value2 = 0;
    std::wstring text1, text2, text3;
    uint64_t value64 = 0;
    uint64_t weight = 0;
    int32_t value3 = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
    bool flag1 = false;
    int32_t value6 = 0;
    bool flag2 = false;
    int32_t percent = 0;  // the client's own, not on the wire
    bool operator==(const cvClip&) const = default;
};

struct CVAPI_API cvMovie
{
    uint32_t version = 2;
    int32_t movieId = 0;
    int32_t volumeId = 0;
    std::wstring name, string2, typeName, string4;
    int32_t kind = 0;
    int32_t state = 0;
    int32_t stateValue = 0;
    uint64_t created = 0;  // FILETIME
    uint64_t quantityA = 0;
    int32_t enumC = 0;
    uint64_t quantityB = 0;
    bool sourceFlag = false;
    bool flag2 = false;
    int32_t sourceState = 0;
    std::vector<cvClip> clips;
    int32_t enumF = 0;
    int32_t enumG = 0;
    bool operator==(const cvMovie&) const = default;
};

// A volume of a server record; the attribute set travels only in the version 4 record.
struct CVAPI_API cvVolume
{
    int32_t volumeId = 0;
    std::wstring name, text2;
    cvAttributes attributes;
    bool flag = false;
    bool operator==(const cvVolume&) const = default;
};

struct CVAPI_API cvServer
{
    std::wstring strings[6];
    int32_t enumA = 0;
    int32_t enumB = 0;
    int32_t state = 0;
    std::vector<cvVolume> volumes;
    int32_t serverId = 0;
    int32_t value = 0;
    bool flag1 = false;
    int32_t enumE = 0;
    bool flag2 = false;
    int32_t enumD = 0;
    bool flags3[3] = {};
    uint32_t valueU = 0;
    bool flags4[4] = {};
    std::wstring tail[4];
    bool operator==(const cvServer&) const = default;
};

// A version 4 server record with the two values that follow it in its list.
struct CVAPI_API cvServer4
{
    std::wstring head;
    std::wstring group1[4];
    std::wstring group2[7];
    int32_t enumA = 0;
    int32_t enumB = 0;
    int32_t state = 0;
    std::vector<cvVolume> volumes;
    int32_t serverId = 0;
    int32_t value = 0;
    bool flag1 = false;
    int32_t enumE = 0;
    bool flag2 = false;
    int32_t enumD = 0;
    uint32_t valueU1 = 0;
    bool flags3[3] = {};
    uint32_t valueU2 = 0;
    bool flags4[4] = {};
    std::wstring tail[3];
    uint32_t listValue = 0;
    std::wstring listText;
    bool operator==(const cvServer4&) const = default;
};

struct CVAPI_API cvMovieState
{
    int32_t movieId = 0;
    int32_t stateValue = 0;
    int32_t errorFlag = 0;
    bool operator==(const cvMovieState&) const = default;
};

// The root of the marshalling classes.
class CVAPI_API cvMarshalBase
{
public:
    virtual ~cvMarshalBase();
    // Visits the fields of one method in order, in the buffer's mode. false for a method this
    // class has no fields for (nothing is visited).
    virtual bool MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer) = 0;
};

// The field codecs. Each writes (sizing and writing) or reads its field; reading checks the tag.
class CVAPI_API cvMarshalWendle : public cvMarshalBase
{
public:
    // Sizes, allocates and writes the fields of the method into buffer. false for an unknown method.
    bool Marshal(uint16_t methodId, cvMarshalBuffer& buffer);
    // Reads the fields of the method from position 0 of the buffer.
    bool Unmarshal(uint16_t methodId, cvMarshalBuffer& buffer);

    bool LongStringCounts() const { return m_longStringCounts; }
    void SetLongStringCounts(bool on) { m_longStringCounts = on; }
    uint32_t RecordVersion() const { return m_recordVersion; }

    void Tag(cvMarshalBuffer& buffer, uint16_t tag);
    void Boolean(cvMarshalBuffer& buffer, bool& value);
    void Byte(cvMarshalBuffer& buffer, uint8_t& value);
    void UInt32(cvMarshalBuffer& buffer, uint32_t& value);
    void Int32(cvMarshalBuffer& buffer, int32_t& value);
    void Int64(cvMarshalBuffer& buffer, uint64_t& value);
    void Block(cvMarshalBuffer& buffer, std::vector<uint8_t>& value);
    void String(cvMarshalBuffer& buffer, std::wstring& value);
    void Enumeration(cvMarshalBuffer& buffer, uint16_t tag, int32_t& value);

    void Clip(cvMarshalBuffer& buffer, cvClip& clip);
    void ClipList(cvMarshalBuffer& buffer, std::vector<cvClip>& clips);
    void Movie(cvMarshalBuffer& buffer, cvMovie& movie);
    void MovieList(cvMarshalBuffer& buffer, std::vector<cvMovie>& movies);
    void Volume(cvMarshalBuffer& buffer, cvVolume& volume);
    void Volume4(cvMarshalBuffer& buffer, cvVolume& volume);
    void Server(cvMarshalBuffer& buffer, cvServer& server);
    void ServerList(cvMarshalBuffer& buffer, std::vector<cvServer>& servers);
    void Server4(cvMarshalBuffer& buffer, cvServer4& server);
    void Server4List(cvMarshalBuffer& buffer, std::vector<cvServer4>& servers);
    void MovieStateTriple(cvMarshalBuffer& buffer, cvMovieState& triple);
    void MovieStateList(cvMarshalBuffer& buffer, std::vector<cvMovieState>& triples);
    void Attributes(cvMarshalBuffer& buffer, cvAttributes& attributes);

private:
    // A list: tag, 16-bit count, items.
    template <class Item, class Codec>
    void List(cvMarshalBuffer& buffer, uint16_t tag, std::vector<Item>& items, Codec codec);
    // The server records' fields from the enumerations on; the version 4 record has its own volume
    // codec and one more value before the first flags.
    using VolumeCodec = void (cvMarshalWendle::*)(cvMarshalBuffer&, cvVolume&);
    template <class Record>
    void ServerFields(cvMarshalBuffer& buffer, Record& server, VolumeCodec volume, uint32_t* beforeFlags,
                      uint32_t& betweenFlags);

    bool m_longStringCounts = true;
    uint32_t m_recordVersion = 2;
};
