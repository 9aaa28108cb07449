/*
 * Checks the conversions between FILETIME ticks, Unix seconds and nanoseconds, and calendar
 * SYSTEMTIME values, the refusal of dates that cannot exist, and the shift to local time under a
 * chosen zone. Each test compares exact tick counts, so one tick, 100 ns, off in any direction
 * fails.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include "platform/Files.h"

namespace {

TEST(FileTime, UnixConversionsRoundTrip)
{
    EXPECT_EQ(FileTimeToU64(FileTimeFromUnix(0, 0)), FILETIME_UNIX_EPOCH);
    // One second is 10000000 ticks and 500 ns is 5 ticks, so the result is the epoch plus
    // 10000005.
    EXPECT_EQ(FileTimeToU64(FileTimeFromUnix(1, 500)), FILETIME_UNIX_EPOCH + 10000000 + 5);
    // One second before the FILETIME origin comes out as 0 ticks.
    EXPECT_EQ(FileTimeToU64(FileTimeFromUnix(-11644473601LL, 0)), 0u);  // before 1601
    struct Case
    {
        int64_t seconds;
        // Every nanosecond value below is a multiple of 100, so the round trip through 100 ns
        // ticks can be exact.
        uint32_t nanoseconds;
    } cases[] = {{0, 0}, {1700000000, 123456700}, {-86400, 0}, {-11644473600LL, 0}, {253402300799LL, 999999900}};
    for (const Case& c : cases)
    {
        int64_t s;
        uint32_t ns;
        UnixFromFileTime(FileTimeFromUnix(c.seconds, c.nanoseconds), s, ns);
        EXPECT_EQ(s, c.seconds);
        EXPECT_EQ(ns, c.nanoseconds);
    }
    // The high 32 bits go to dwHighDateTime and the low 32 bits to dwLowDateTime.
    FILETIME f = FileTimeFromU64(0x0123456789ABCDEFULL);
    EXPECT_EQ(f.dwHighDateTime, 0x01234567u);
    EXPECT_EQ(f.dwLowDateTime, 0x89ABCDEFu);
}

TEST(FileTime, CalendarFormsBothWays)
{
    struct Case
    {
        SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
        ULONGLONG ticks;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, FILETIME_UNIX_EPOCH},
        {{2000, 2, 2, 29, 12, 34, 56, 789}, FILETIME_UNIX_EPOCH + (951827696ULL * 1000 + 789) * 10000},
        {{2024, 1, 1, 1, 0, 0, 0, 0}, FILETIME_UNIX_EPOCH + 1704067200ULL * 10000000},
    };
    for (const Case& c : cases)
    {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(FileTimeToU64(ft), c.ticks);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        // The day of week in each case is the true one, because the conversion back must report
        // it.
        EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    }
}

TEST(FileTime, RefusesImpossibleDates)
{
    // Day of week is left 0 in these; the other fields are what makes each one impossible.
    SYSTEMTIME bad[] = {
        {2001, 2, 0, 29, 0, 0, 0, 0},  // no leap day
        {1900, 2, 0, 29, 0, 0, 0, 0},  // a century without a leap day
        {1600, 1, 0, 1, 0, 0, 0, 0},
        {2020, 13, 0, 1, 0, 0, 0, 0},
        {2020, 4, 0, 31, 0, 0, 0, 0},
        {2020, 1, 0, 1, 24, 0, 0, 0},
        {2020, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : bad)
    {
        FILETIME ft;
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // With the top bit set, the value is negative as a signed 64-bit count and has no calendar
    // form.
    FILETIME negative = FileTimeFromU64(0x8000000000000000ULL);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

// Local time follows the machine's zone at that instant.
class LocalTimeTest : public ::testing::Test
{
protected:
    // tzset is needed after setenv so the C library rereads TZ before the next conversion.
    void SetZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores TZ as it was before the test, or removes it, and rereads it so later tests see the
    // original zone.
    void TearDown() override
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Records whether TZ was set and its value before any SetZone call changes it.
    LocalTimeTest()
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
    }
    bool m_had;
    std::string m_old;
};

TEST_F(LocalTimeTest, ShiftsByTheZoneOffset)
{
    const ULONGLONG hour = 3600ULL * 10000000;
    FILETIME utc = FileTimeFromUnix(1700000000, 0), local, back;
    struct Case
    {
        const char* zone;
        long long hours;
    } cases[] = {{"UTC0", 0}, {"XYZ-2", 2}, {"ABC5", -5}};
    for (const Case& c : cases)
    {
        SetZone(c.zone);
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        // The difference is cast to signed so a zone behind UTC gives a negative count rather than
        // a wrapped unsigned one.
        EXPECT_EQ((long long)(FileTimeToU64(local) - FileTimeToU64(utc)), c.hours * (long long)hour) << c.zone;
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(utc)) << c.zone;
    }
    // Summer time: the offset of the instant itself, not of today.
    SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    FILETIME july = FileTimeFromUnix(1688169600, 0), january = FileTimeFromUnix(1672531200, 0);
    ASSERT_TRUE(FileTimeToLocalFileTime(&july, &local));
    EXPECT_EQ(FileTimeToU64(local) - FileTimeToU64(july), 2 * hour);
    ASSERT_TRUE(FileTimeToLocalFileTime(&january, &local));
    EXPECT_EQ(FileTimeToU64(local) - FileTimeToU64(january), 1 * hour);
}

}  // namespace
