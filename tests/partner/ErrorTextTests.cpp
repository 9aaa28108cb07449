// Result texts of the partner protocol: the built-in rows, the first-text rule, the stored
// fallback for unknown codes and concurrent first use.
#include <gtest/gtest.h>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "partner/cvAPI/cvErrorText.h"

namespace {

// Checks the partner result-text lookup in two forms: the global `cvErrorText` with its exported
// row list, and a private `cvErrorTextTable` built from given rows. The tables below pin the exact
// texts of the protocol rows and the order and count of all rows. For an unknown code the lookup
// yields `Unexpected Error: 0x` plus eight lowercase hex digits. The tests check that this
// fallback is stored, so repeated calls return the same pointer, and that the pointer stays valid
// while the table grows. Storing stops past the table's bound while the text stays right, and
// eight threads racing on first use all see one table.
struct FixedText
{
    // Held unsigned so codes with the top bit set can be written as hex literals; each call casts
    // to `int32_t`, which turns those codes negative.
    uint32_t code;
    const wchar_t* text;
};

// The protocol's own texts, exactly as the partner gives them.
const FixedText kFixedTexts[] = {
    {0x00000000u, L"OK"},
    {0x00000001u, L"Timed out"},
    {0x00000002u, L"Not found"},
    {0x80004005u, L"Unexpected failure"},
    {0x80070005u, L"Access denied"},
    {0x80004001u, L"Not implemented"},
    {0x8000000Au, L"Pending"},
    {0x8000000Bu, L"Timed out"},
    {0x8000000Cu, L"Not found"},
    {0x8000000Du, L"Not implemented (deprecated)"},
    {0x00E08005u, L"Transfer cancelled by user"},
    {0x80E06007u, L"Invalid parameters passed."},
    {0x81406001u, L"Attempt to write off the end of an array (cvCom error)"},
    {0x81406002u, L"Attempt to read off the end of an array (cvCom error)"},
    {0x81406003u, L"Wrong TAG found when un-marshalling data (cvCom error)"},
    {0x81406004u, L"Cannot convert between MBCS and UNICODE (cvCom error)"},
    {0x81406005u, L"String too long for recipient (cvCom error)"},
    {0x81407001u, L"Unable to create a socket (cvCom error)"},
    {0x81407002u, L"Unable to resolve host name (cvCom error)"},
    {0x81407003u, L"Unable to accept incoming connection from client (cvCom error)"},
    {0x81407004u, L"Unable to connect (cvCom error)"},
    {0x81407005u, L"Socket not connected (cvCom error)"},
    {0x81407006u, L"Error on socket receive (cvCom error)"},
    {0x81407007u, L"Packet does not start with CorvaneID"},
    {0x81407008u, L"Packet contains incorrect InterfaceID (cvCom error)"},
    {0x81407009u, L"Packet contains incorrect MethodID (cvCom error)"},
    {0x8140700Au, L"Error on socket send (cvCom error)"},
    {0x8140700Bu, L"Error on socket receive - connection closed (cvCom error)"},
    {0x8140700Cu, L"Version mis-match (cvCom)"},
};

// The server's result codes, in table order after the texts above.
const uint32_t kServerCodes[] = {
    0x80206001u, 0x80206002u, 0x80406001u, 0x80406002u, 0x80406003u, 0x80406004u,
    0x80406005u, 0x80606001u, 0x80606002u, 0x80606003u, 0x80606004u, 0x80606005u,
    0x80806001u, 0x80806002u, 0x80806003u, 0x80806004u, 0x80806005u, 0x80806006u,
    0x80806007u, 0x80806008u, 0x80806009u, 0x8080600Au, 0x8080600Bu, 0x8080600Cu,
    0x8080600Du, 0x8080600Eu, 0x8080600Fu, 0x80806010u, 0x80806011u, 0x80806012u,
    0x80806013u, 0x80806014u, 0x80806015u, 0x80806016u, 0x80806017u, 0x00806001u,
    0x80A06001u, 0x80A06002u, 0x80A06004u, 0x80A06005u, 0x80A06006u, 0x80A06007u,
    0x00A08001u, 0x00A08002u, 0x00A08003u, 0x80C06001u, 0x80C06002u, 0x80C06003u,
    0x80C06004u, 0x80C06005u, 0x80C06006u, 0x80C06007u, 0x80C06008u, 0x80C06009u,
    0x80C0600Au, 0x80C0600Bu, 0x80C0600Cu, 0x80C0600Du, 0x80C0600Eu, 0x80C0600Fu,
    0x80C06010u, 0x80C06011u, 0x80C06012u, 0x80C06013u, 0x80C06014u, 0x80C06015u,
    0x80C06016u, 0x80C06017u, 0x80C06018u, 0x80C06019u, 0x80C0601Au, 0x80C0601Bu,
    0x80C0601Cu, 0x80C0601Du, 0x80C0601Eu, 0x00C06001u, 0x80C0601Fu, 0x80C06020u,
    0x80C06021u, 0x80C06022u, 0x80C06023u, 0x80C06024u, 0x80C06025u, 0x80C06026u,
    0x80C06027u, 0x80C06028u, 0x80C06029u, 0x80C0602Au, 0x80E06001u, 0x80E06002u,
    0x80E06003u, 0x80E06004u, 0x80E06005u, 0x80E06006u, 0x80E06008u, 0x80E06009u,
    0x80E0600Au, 0x80E0600Bu, 0x80E0600Cu, 0x80E0600Du, 0x80E0600Eu, 0x80E0600Fu,
    0x80E06010u, 0x80E06011u, 0x80E06012u, 0x80E06013u, 0x80E06014u, 0x80E06015u,
    0x80E06016u, 0x80E06017u, 0x80E06018u, 0x80E06019u, 0x80E0601Au, 0x80E0601Bu,
    0x80E0601Cu, 0x80E0601Du, 0x80E0601Eu, 0x80E0601Fu, 0x80E06020u, 0x80E06021u,
    0x80E06022u, 0x80E06023u, 0x80E06024u, 0x80E06025u, 0x80E06026u, 0x80E06027u,
    0x80E06028u, 0x80E06029u, 0x80E0602Au, 0x80E0602Bu, 0x80E0602Cu, 0x80E0602Du,
    0x80E0602Eu, 0x80E0602Fu, 0x80E06030u, 0x80E06031u, 0x80E06032u, 0x80E06033u,
    0x80E06034u, 0x80E06035u, 0x80E06036u, 0x80E06037u, 0x80E06038u, 0x80E06039u,
    0x80E0603Au, 0x80E0603Bu, 0x80E0603Cu, 0x80E0603Du, 0x80E0603Eu, 0x80E0603Fu,
    0x80E06040u, 0x80E06041u, 0x80E06042u, 0x80E06043u, 0x80E06044u, 0x80E06045u,
    0x80E06046u, 0x80E06047u, 0x80E06048u, 0x80E06049u, 0x80E0604Au, 0x80E0604Bu,
    0x80E0604Cu, 0x80E0604Du, 0x80E0604Eu, 0x80E0604Fu, 0x80E06050u, 0x80E06051u,
    0x80E06052u, 0x80E06053u, 0x80E06054u, 0x80E06055u, 0x80E06056u, 0x80E06057u,
    0x80E06058u, 0x80E06059u, 0x80E0605Au, 0x80E0605Bu, 0x80E0605Cu, 0x80E0605Du,
    0x80E0605Eu, 0x80E0605Fu, 0x80E06060u, 0x80E06061u, 0x80E06062u, 0x80E06063u,
    0x80E06064u, 0x80E06065u, 0x80E06066u, 0x80E06067u, 0x80E06068u, 0x80E06069u,
    0x80E0606Au, 0x80E0606Bu, 0x80E0606Cu, 0x80E0606Du, 0x80E0606Eu, 0x80E0606Fu,
    0x80E06070u, 0x80E06072u, 0x80E06073u, 0x80E06074u, 0x80E06075u, 0x80E06076u,
    0x80E06077u, 0x80E06078u, 0x80E06079u, 0x80E0607Au, 0x80E0607Bu, 0x80E0607Cu,
    0x80E0607Du, 0x80E0607Eu, 0x80E0607Fu, 0x80E06080u, 0x80E06081u, 0x80E06082u,
    0x80E06083u, 0x80E06084u, 0x80E06085u, 0x80E06086u, 0x80E06087u, 0x80E06088u,
    0x80E06089u, 0x80E0608Au, 0x80E0608Bu, 0x80E0608Cu, 0x80E0608Du, 0x80E0608Eu,
    0x80E0608Fu, 0x80E06090u, 0x80E06091u, 0x80E06092u, 0x80E06093u, 0x80E06094u,
    0x80E06095u, 0x80E06096u, 0x80E06097u, 0x80E06098u, 0x80E06099u, 0x80E0609Au,
    0x80E0609Bu, 0x80E07001u, 0x80E07002u, 0x80E07003u, 0x80E07004u, 0x80E07005u,
    0x80E07006u, 0x80E07007u, 0x80E07101u, 0x80E07102u, 0x80E07103u, 0x80E07104u,
    0x80E07105u, 0x80E07106u, 0x80E07107u, 0x80E07108u, 0x80E07109u, 0x80E0710Au,
    0x80E0710Bu, 0x80E0710Cu, 0x80E0710Du, 0x80E0710Eu, 0x80E0710Fu, 0x80E07110u,
    0x80E07111u, 0x80E07112u, 0x80E07113u, 0x80E07114u, 0x80E07115u, 0x80E07116u,
    0x80E07117u, 0x80E07118u, 0x80E07119u, 0x80E0711Au, 0x80E0711Bu, 0x80E0711Cu,
    0x80E0711Du, 0x80E0711Eu, 0x80E0711Fu, 0x80E07120u, 0x80E07121u, 0x80E07122u,
    0x80E07123u, 0x80E07124u, 0x80E07125u, 0x80E07126u, 0x80E07127u, 0x80E07128u,
    0x80E07129u, 0x80E07201u, 0x80E07202u, 0x80E07203u, 0x80E07204u, 0x80E07205u,
    0x80E07206u, 0x80E08001u, 0x80E08002u, 0x00E08001u, 0x00E08002u, 0x00E08003u,
    0x00E08004u, 0x00E08006u, 0x00E08007u, 0x00E08008u, 0x00E08009u, 0x00E0800Au,
    0x00E0800Bu, 0x00E0800Cu, 0x00E0800Du, 0x00E0800Eu, 0x00E0800Fu, 0x00E08010u,
    0x00E08011u, 0x00E08012u, 0x00E08013u, 0x00E08014u, 0x00E08015u, 0x00E08016u,
    0x00E08017u, 0x00E08018u, 0x00E08019u, 0x00E0801Au, 0x00E0801Bu, 0x00E0801Cu,
    0x00E0801Eu, 0x00E0801Fu, 0x81006001u, 0x81006002u, 0x80B06001u, 0x80B06002u,
    0x80B06003u, 0x80B06004u, 0x80B06005u, 0x80B06006u, 0x80B06007u, 0x80B06008u,
    0x80B06009u, 0x80B0600Au, 0x80B0600Bu, 0x80B0600Cu, 0x80B0600Du, 0x80B0600Eu,
    0x80B0600Fu, 0x80B06010u, 0x80B06011u, 0x80B06012u, 0x80B06013u, 0x80B06014u,
    0x80B06015u, 0x80B06016u, 0x80B06017u, 0x80B06018u, 0x80B06019u, 0x80B0601Au,
    0x80B0601Bu, 0x80B0601Cu, 0x80B0601Du, 0x80B0601Eu, 0x80B0601Fu, 0x80B06020u,
    0x80B06021u, 0x80B06022u, 0x80B06023u, 0x80B06024u, 0x00B06001u, 0x00B06002u,
    0x00B06003u, 0x00B06004u, 0x00B06005u, 0x80D06001u, 0x80D06002u, 0x80D06003u,
    0x80D06004u, 0x80D06005u, 0x80D06006u, 0x80D06007u, 0x80F06001u, 0x80F06002u,
    0x80F06003u, 0x80F06004u, 0x81206001u, 0x81206002u, 0x81206003u, 0x81206004u,
    0x81206005u, 0x81206006u, 0x81206007u, 0x81206008u, 0x81206009u, 0x01207001u,
    0x01207002u, 0x01207003u, 0x81306001u, 0x81608001u, 0x81806001u, 0x81806002u,
    0x81806003u, 0x81806004u, 0x81806005u, 0x81806006u, 0x81806007u, 0x81806008u,
    0x81806009u, 0x8180600Au, 0x8180600Bu, 0x8180600Cu, 0x01806011u, 0x01806012u,
    0x01806013u, 0x01A06001u, 0x01A06002u, 0x81A06003u, 0x81A06004u, 0x81A06005u,
    0x81A06006u, 0x81A06007u, 0x81A06008u, 0x81A06009u, 0x81A0600Au, 0x81A0600Bu,
    0x81C00000u, 0x81C00001u, 0x81C00002u, 0x81C00003u, 0x81C00004u, 0x81C00005u,
    0x81C00006u, 0x81C00007u, 0x81C00008u, 0x81C00009u, 0x81C0000Au, 0x81C0000Bu,
    0x00D00001u, 0x00D00002u, 0x81D00003u, 0x81D00004u, 0x81D00005u, 0x81D00006u,
    0x81D00007u, 0x81D00008u, 0x81D00009u, 0x81E00001u, 0x81F00001u, 0x81F00002u,
    0x82000000u, 0x82000001u, 0x82000002u, 0x82100000u, 0x82100001u, 0x82100002u,
    0x82100003u, 0x82100004u, 0x82100005u, 0x82200000u, 0x82200001u, 0x82200002u,
    0x82300000u, 0x82300001u, 0x82300002u, 0x82300003u, 0x82300004u, 0x82400000u,
    0x82400001u, 0x82400002u, 0x82400003u, 0x82500000u, 0x82500001u, 0x82600000u,
    0x82700000u, 0x82700001u, 0x82700002u,
};

// Builds the expected fallback by widening exactly eight narrow characters, so callers must pass
// eight lowercase hex digits. For example, `"0000abcd"` gives `L"Unexpected Error: 0x0000abcd"`.
std::wstring Fallback(const char* hexDigits)
{
    return L"Unexpected Error: 0x" + std::wstring(hexDigits, hexDigits + 8);
}

TEST(PartnerErrorText, ProtocolCodesGiveTheirTexts)
{
    // Each protocol code must map to its exact text. Two codes share `"Timed out"` and two share
    // `"Not found"`, so texts need not be unique, only codes.
    for (const FixedText& row : kFixedTexts)
    {
        SCOPED_TRACE(row.code);
        const wchar_t* text = cvErrorText(static_cast<int32_t>(row.code));
        // `ASSERT` rather than `EXPECT`, because building a `wstring` from a null pointer below
        // would be undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text), row.text);
    }
}

// Server texts are not pinned here. They only have to be non-empty and must not begin with the
// fallback prefix, which would mean the code was missing from the table.
TEST(PartnerErrorText, ServerCodesHaveTextsOfTheirOwn)
{
    for (uint32_t code : kServerCodes)
    {
        SCOPED_TRACE(code);
        const wchar_t* text = cvErrorText(static_cast<int32_t>(code));
        ASSERT_NE(text, nullptr);
        const std::wstring value(text);
        EXPECT_FALSE(value.empty());
        // `rfind` with position 0 can only match at the start, so this is a starts-with test.
        EXPECT_EQ(value.rfind(L"Unexpected Error", 0), std::wstring::npos) << "code not in the table";
    }
}

// The exported rows must be the protocol rows followed by the server codes, in exactly that order.
TEST(PartnerErrorText, RowsInTableOrder)
{
    size_t count = 0;
    // The row count comes back through the out parameter.
    const cvErrorTextRow* rows = cvErrorTextRows(&count);
    ASSERT_NE(rows, nullptr);
    const size_t fixedCount = std::size(kFixedTexts);
    ASSERT_EQ(count, fixedCount + std::size(kServerCodes));
    // The 29 protocol rows leave 471 server codes under this total. The protocol codes
    // `0x00E08005` and `0x80E06007` are the gaps in the server runs, which keeps every code
    // distinct.
    ASSERT_EQ(count, 500u);

    std::set<uint32_t> codes;
    for (size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(i);
        // Index 0 to 28 reads `kFixedTexts`, and later indices read `kServerCodes` shifted by
        // `fixedCount`.
        const uint32_t expected = i < fixedCount ? kFixedTexts[i].code : kServerCodes[i - fixedCount];
        EXPECT_EQ(rows[i].code, expected);
        ASSERT_NE(rows[i].text, nullptr);
        EXPECT_NE(rows[i].text[0], L'\0');
        codes.insert(rows[i].code);
        // The exported lookup serves the row's text.
        EXPECT_EQ(std::wstring(cvErrorText(static_cast<int32_t>(rows[i].code))), rows[i].text);
    }
    // The set drops duplicates, so an equal size proves no code appears twice.
    EXPECT_EQ(codes.size(), count);
}

// Traces how the first usable text wins. Code 7 keeps `"first"`. Code 8 skips the empty text,
// takes `"after an empty one"` and ignores `"third"`. Code 9 skips the null and takes the later
// text. `0x80000007` is a distinct key, giving 4 entries in all.
TEST(PartnerErrorText, FirstTextOfACodeStays)
{
    const cvErrorTextRow rows[] = {
        {7, L"first"},
        {8, L""},
        {9, nullptr},
        {7, L"second"},
        {8, L"after an empty one"},
        {9, L"after a missing one"},
        {0x80000007u, L"high bit"},
        {8, L"third"},
    };
    // The third argument is the bound on stored fallbacks, unused here because every code looked
    // up is known.
    cvErrorTextTable table(rows, std::size(rows), 16);
    EXPECT_EQ(table.Size(), 4u);
    EXPECT_EQ(std::wstring(table.Text(7)), L"first");
    EXPECT_EQ(std::wstring(table.Text(8)), L"after an empty one");
    EXPECT_EQ(std::wstring(table.Text(9)), L"after a missing one");
    EXPECT_EQ(std::wstring(table.Text(static_cast<int32_t>(0x80000007u))), L"high bit");
    // The size is rechecked after the lookups to show that lookups of known codes add nothing.
    EXPECT_EQ(table.Size(), 4u);
}

TEST(PartnerErrorText, UnknownCodesGetAStoredFallback)
{
    struct Case
    {
        uint32_t code;
        const char* digits;
    };
    // These cases cover leading zeros, all bits set (-1 as `int32_t`), the sign bit alone, the
    // largest positive value, and `0x81406006`, which is one past the last protocol row of its run
    // and absent from the table.
    const Case cases[] = {
        {0x0000ABCDu, "0000abcd"},
        {0x0000000Fu, "0000000f"},
        {0xFFFFFFFFu, "ffffffff"},
        {0x80000000u, "80000000"},
        {0x81406006u, "81406006"},
        {0x7FFFFFFFu, "7fffffff"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.digits);
        const wchar_t* first = cvErrorText(static_cast<int32_t>(c.code));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::wstring(first), Fallback(c.digits));
        const wchar_t* second = cvErrorText(static_cast<int32_t>(c.code));
        // Pointer equality, not text equality: the second call must return the stored string
        // itself.
        EXPECT_EQ(second, first) << "the fallback is stored, not made again";
        EXPECT_EQ(std::wstring(second), Fallback(c.digits));
    }
}

// A pointer handed out earlier must survive the table growing, so the stored texts cannot move
// when the lookup storage is rebuilt.
TEST(PartnerErrorText, TextsStayValidWhileTheTableGrows)
{
    const cvErrorTextRow rows[] = {{1, L"one"}};
    // A bound of 5000 leaves room for all 4001 fallbacks added below, so each one is stored.
    cvErrorTextTable table(rows, std::size(rows), 5000);
    const wchar_t* known = table.Text(1);
    const wchar_t* unknown = table.Text(0x0000ABCD);
    // Enough additions to make the table rehash several times.
    for (int32_t code = 0x10000; code < 0x10000 + 4000; ++code)
        ASSERT_NE(table.Text(code), nullptr);
    // The count is 4002: the one row, the `0xABCD` fallback and the 4000 added codes.
    EXPECT_EQ(table.Size(), 4002u);
    EXPECT_EQ(table.Text(1), known);
    EXPECT_EQ(std::wstring(known), L"one");
    EXPECT_EQ(table.Text(0x0000ABCD), unknown);
    EXPECT_EQ(std::wstring(unknown), Fallback("0000abcd"));
}

TEST(PartnerErrorText, StoredFallbacksAreBounded)
{
    const cvErrorTextRow rows[] = {{1, L"one"}};
    // A bound of 3 lets three fallbacks be stored beside the one row.
    cvErrorTextTable table(rows, std::size(rows), 3);
    const wchar_t* stored[3];
    for (int32_t i = 0; i < 3; ++i)
        stored[i] = table.Text(0x100 + i);
    // Four entries: the row plus `0x100`, `0x101` and `0x102`.
    EXPECT_EQ(table.Size(), 4u);

    // Past the bound the text is still right but no longer stored.
    for (int32_t code = 0x200; code < 0x300; ++code)
    {
        // The returned text is compared at once. Whether an unstored text outlives the next call
        // is not relied on.
        const wchar_t* text = table.Text(code);
        ASSERT_NE(text, nullptr);
        wchar_t digits[16];
        // Builds the expected eight digits the same way as the lookup's format, e.g. `0x200` gives
        // `"00000200"`.
        swprintf(digits, std::size(digits), L"%08x", static_cast<unsigned>(code));
        EXPECT_EQ(std::wstring(text), L"Unexpected Error: 0x" + std::wstring(digits));
    }
    // 256 lookups past the bound leave the size unchanged.
    EXPECT_EQ(table.Size(), 4u);
    EXPECT_EQ(std::wstring(table.Text(1)), L"one");
    for (int32_t i = 0; i < 3; ++i)
    {
        // The earlier fallbacks keep both their pointers and their texts after the overflow.
        EXPECT_EQ(table.Text(0x100 + i), stored[i]);
        // Concatenation yields `"00000100"` to `"00000102"`, which holds only while `i` is a
        // single digit.
        EXPECT_EQ(std::wstring(stored[i]), Fallback(("0000010" + std::to_string(i)).c_str()));
    }
}

// Several threads make the first calls at once: one table is built, every thread reads the same
// texts, and one unknown code gets one stored text whichever thread adds it.
TEST(PartnerErrorText, ConcurrentFirstCalls)
{
    constexpr int kThreads = 8;
    // An unknown code all threads look up, so only one fallback may end up stored for it.
    constexpr int32_t kShared = 0x0DDBA11;
    // Every thread blocks at the latch until all eight have arrived, so their first calls overlap
    // as closely as possible.
    std::latch start(kThreads);
    std::vector<const wchar_t*> okTexts(kThreads), sharedTexts(kThreads), cancelTexts(kThreads);
    std::vector<std::wstring> ownTexts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            okTexts[i] = cvErrorText(0);
            sharedTexts[i] = cvErrorText(kShared);
            cancelTexts[i] = cvErrorText(0x00E08005);
            // Each thread asks for its own unknown code. The text is copied at once and only its
            // contents are compared.
            ownTexts[i] = cvErrorText(0x0E000000 + i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int i = 0; i < kThreads; ++i)
    {
        SCOPED_TRACE(i);
        // For the shared codes the pointers must match across threads, showing that a single table
        // and a single stored fallback served all of them.
        EXPECT_EQ(okTexts[i], okTexts[0]);
        EXPECT_EQ(std::wstring(okTexts[i]), L"OK");
        EXPECT_EQ(sharedTexts[i], sharedTexts[0]);
        EXPECT_EQ(std::wstring(sharedTexts[i]), Fallback("00ddba11"));
        EXPECT_EQ(cancelTexts[i], cancelTexts[0]);
        EXPECT_EQ(std::wstring(cancelTexts[i]), L"Transfer cancelled by user");
        // `"0e00000"` plus the thread index rebuilds the eight digits of `0x0E000000 + i` for `i`
        // below 10.
        EXPECT_EQ(ownTexts[i], Fallback(("0e00000" + std::to_string(i)).c_str()));
    }
}

}  // namespace
