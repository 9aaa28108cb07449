// An error that cannot be allocated must never become success: every factory answers the static
// out-of-memory error instead. This program replaces the global allocator (for itself and the
// libraries it loads) with one that can be told to fail, so it runs on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>
#include "core/Status.h"

namespace {
thread_local bool t_failAllocations = false;

void* Allocate(size_t size)
{
    if (t_failAllocations)
        return nullptr;
    return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Runs the call while every allocation of this thread fails.
template <class F>
auto WithoutMemory(F call)
{
    t_failAllocations = true;
    auto result = call();
    t_failAllocations = false;
    return result;
}

std::wstring StatusName(DWORD)
{
    return L"DBSTATUS_E_UNAVAILABLE";
}

CError* RaiseFromList(DWORD event, size_t count, ...)
{
    va_list args;
    va_start(args, count);
    CError* error = CErrorGenMessage("Status", 1).RaiseV(event, count, args);
    va_end(args);
    return error;
}

struct FactoryCase
{
    const char* name;
    std::function<CError*()> make;
};

void PrintTo(const FactoryCase& c, std::ostream* os)
{
    *os << c.name;
}

const FactoryCase kFactories[] = {
    {"OsError", [] { return CErrorNumber::OsError("Status", 1, 2); }},
    {"OsErrorWithObject", [] { return CErrorNumber::OsError("Status", 1, 2, L"/srv/a"); }},
    {"NetError", [] { return CErrorNumber::NetError("Status", 1); }},
    {"NetErrorWithObject", [] { return CErrorNumber::NetError("Status", 1, L"host"); }},
    {"NetErrorWithEvent", [] { return CErrorNumber::NetError("Status", 1, 0xC0000FAE, 12029, L"host"); }},
    {"LastOsError", [] { return LastOsError("Status", 1); }},
    {"HResultError", [] { return HResultError("Status", 1, E_FAIL); }},
    {"Message", [] { return CErrorGenMessage("Status", 1)(0xC00003E9, L"Priority"); }},
    {"MessageFromList", [] { return RaiseFromList(0xC00003E9, 1, L"Priority"); }},
    {"Memory", [] { return CErrorGenMemory("Status", 1)(64); }},
    {"ColumnStatus", [] { return CErrorGenDBSTATUS("Status", 1, StatusName)(8); }},
    {"ColumnStatusWithEvent", [] { return CErrorGenDBSTATUS("Status", 1, StatusName)(8, 0xC00003EC, L"Size"); }},
};

class FactoryOutOfMemoryTest : public ::testing::TestWithParam<FactoryCase>
{
};

TEST_P(FactoryOutOfMemoryTest, AnswersTheStaticErrorInsteadOfNull)
{
    std::function<CError*()> make = GetParam().make;
    CError* error = WithoutMemory(make);
    ASSERT_EQ(error, OutOfMemoryError());
    CStatus status(error);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), EVT_OUT_OF_MEMORY);
    EXPECT_EQ(status.ErrorCode(), 8u);
    // With memory back, the same factory makes its own error again.
    CStatus normal(make());
    EXPECT_NE(normal.Error(), OutOfMemoryError());
}

INSTANTIATE_TEST_SUITE_P(Factories, FactoryOutOfMemoryTest, ::testing::ValuesIn(kFactories),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

class CountedError : public CErrorMessage
{
public:
    explicit CountedError(int& deletions) : CErrorMessage("Test", 1, 0xC0000BBD, {}), m_deletions(deletions) {}
    ~CountedError() override { ++m_deletions; }

private:
    int& m_deletions;
};

TEST(StatusOutOfMemoryTest, AnErrorWithoutRoomForItsHolderBecomesTheStaticError)
{
    int deletions = 0;
    CError* error = new CountedError(deletions);
    CStatus status = WithoutMemory([&] { return CStatus(error); });
    EXPECT_EQ(deletions, 1);  // the error that could not be held is not leaked
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.Error(), OutOfMemoryError());

    CStatus assigned;
    error = new CountedError(deletions);
    WithoutMemory([&] {
        assigned = error;
        return 0;
    });
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(assigned.ErrorEvent(), EVT_OUT_OF_MEMORY);

    // Copies and releases of the static holder never free the static error.
    {
        std::vector<CStatus> copies(5, status);
        EXPECT_EQ(copies.back().Error(), OutOfMemoryError());
    }
    status.Reset();
    assigned.Reset();
    EXPECT_TRUE(OutOfMemoryError()->IsStatic());
    EXPECT_EQ(OutOfMemoryError()->Event(), EVT_OUT_OF_MEMORY);
}

TEST(StatusOutOfMemoryTest, LoggingWithoutMemoryFailsQuietly)
{
    CStatus status(CErrorNumber::OsError("Status", 1, 2));
    // Nothing may escape; the message still reports that it passed the severity mask.
    bool logged = WithoutMemory([&] {
        status.LogEvent();
        return CStatus::LogMessage(nullptr, 0xC00003E9, L"Priority");
    });
    EXPECT_TRUE(logged);
}

}  // namespace
