// The overlapped copy into a simulated archive volume: data, check values and hash of copies of
// every interesting size, and the ways a copy fails or is stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <random>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/LBPCopier.h"

namespace
{
// Drive letters used by every test here: SetUp makes E a simulated archive volume and M a plain
// drive that holds the source files.
constexpr wchar_t E = L'E';
constexpr wchar_t M = L'M';

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low 8 bits of each 32-bit
// draw. The same size and seed always give the same bytes, so a failing case can be reproduced; n
// = 0 gives an empty string.
std::string RandomText(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(n, '\0');
    for (auto& c : data)
        c = static_cast<char>(random());
    return data;
}

// Runs md5sum through the shell on the single-quoted path and keeps the text before the first
// space, widened one char at a time. If popen fails or nothing is printed, find returns npos and
// substr(0, npos) of an empty string yields an empty hash.
std::wstring Md5Of(const std::string& posixPath)
{
    std::string out;
    FILE* pipe = popen(("md5sum '" + posixPath + "'").c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    if (pipe)
        pclose(pipe);
    std::wstring hex;
    for (char c : out.substr(0, out.find(' ')))
        hex += static_cast<wchar_t>(c);
    return hex;  // lower case: the comparison ignores case
}

// What the progress callback sees and does; the copy calls it on the copying thread.
struct ProgressScript
{
    // The byte count of each progress call, in the order they arrive; the tests sum these and
    // count them.
    std::vector<DWORD> reports;
    // An event set on the first report only, so a stop or exit is raised only once data is
    // flowing.
    CEvent* setOnFirst = nullptr;
    // A POSIX path to truncate on the first report; empty means no truncation.
    std::string truncateOnFirst;
    // Length the file is cut to, for example 131082 by default: two full reads would no longer
    // fit.
    off_t truncateTo = 131072 + 10;
};
// Set by SetUp and cleared by TearDown; Progress dereferences it without a check, so it must run
// only while a fixture is alive.
ProgressScript* g_script = nullptr;

// Records every report and checks that no file count is reported. Only the first call sets the
// event or truncates the source, so each action happens once per copy, after at least one read.
void Progress(CTransaction::COperation*, DWORD bytes, DWORD files)
{
    EXPECT_EQ(0u, files);
    g_script->reports.push_back(bytes);
    if (g_script->reports.size() == 1)
    {
        if (g_script->setOnFirst)
            g_script->setOnFirst->Set();
        if (!g_script->truncateOnFirst.empty())
        {
            EXPECT_EQ(0, truncate(g_script->truncateOnFirst.c_str(), g_script->truncateTo));
        }
    }
}

// Each test gets a fresh archive volume E, with an empty file under Media so the targets' folder
// already exists, and a plain drive M for sources.
class OverlappedCopy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(E);
        sim.AddPlainDrive(M);
        sim.WriteFile(E, "Media/keep", "");
        g_script = &script;
    }
    void TearDown() override { g_script = nullptr; }

    // Writes the source on M and remembers its POSIX path, which Md5Of and the truncating progress
    // call need. The returned path is the drive-root form the copier opens.
    std::wstring Source(const std::string& name, const std::string& content)
    {
        sourcePosix = sim.WriteFile(M, name, content);
        return sim.DriveRoot(M) + WideFromUtf8(name);
    }
    // Keeps the archive's check-value records whose target contains name and copies them into
    // plain::Record so they compare with plain::Expected. The match is by substring, so a name
    // contained in another target's name would pick up both files' records.
    std::vector<plain::Record> Logged(const std::string& name)
    {
        std::vector<plain::Record> records;
        for (const auto& v : sim.CheckValues(E))
        {
            if (v.target.find(name) == std::string::npos)
                continue;
            plain::Record r;
            r.kind = v.kind;
            r.blockSize = v.blockSize;
            r.reduction = v.reduction;
            r.blockStart = v.blockStart;
            r.value = v.value;
            records.push_back(r);
        }
        return records;
    }
    // ReadFile takes a path relative to the temporary directory, so the directory and the
    // separator after it are cut from the front.
    std::string ReadBack(const std::string& inner)
    {
        std::string posix = sim.PosixPath(E, inner);
        return sim.Temp().ReadFile(posix.substr(sim.Temp().Path().size() + 1));
    }

    ArchiveSimHarness sim;
    ProgressScript script;
    std::string sourcePosix;
};

TEST_F(OverlappedCopy, CopiesOfEverySizeWithAndWithoutHashAndCheckValues)
{
    // Trace of the report count asserted below, (size + 131071) / 131072: 0 gives 0 reports, 1 and
    // 131071 give 1, 131073 gives 2, and 3 * 131072 + 1 gives 4.
    const size_t sizes[] = {0, 1, 131071, 131073, 3 * 131072 + 1};
    int n = 0;
    for (size_t size : sizes)
    {
        for (bool hash : {false, true})
        {
            for (bool checkValues : {false, true})
            {
                // Seeded by size, so the four hash and check-value combinations of one size copy
                // the same bytes.
                std::string data = RandomText(size, static_cast<unsigned>(size + 1));
                std::wstring source = Source("src" + std::to_string(n) + ".bin", data);
                // "*.tmp" lies outside the archiving file group: no check values there.
                std::string name = "copy" + std::to_string(n++) + (checkValues ? ".mxf" : ".tmp");
                std::string what = std::to_string(size) + (hash ? " md5" : "") + (checkValues ? " lbp" : "");
                script.reports.clear();
                CLBPCopier copier;
                // Both flags start true, so the EXPECT_FALSE checks below prove the copier clears
                // them.
                bool exitSeen = true, stopped = true;
                // With a hash, the expected value is the md5sum of the source, so success means
                // the computed MD5 matched it.
                CStatus status = copier.OverlappedCopy(hash ? L"MD5" : L"", hash ? Md5Of(sourcePosix) : L"", source,
                                                       sim.LongPath(E, "Media/" + name), nullptr, Progress, nullptr,
                                                       nullptr, &exitSeen, &stopped);
                ASSERT_TRUE(status.IsOK()) << what << ": " << Utf8FromWide(status.ErrorMessage());
                EXPECT_FALSE(exitSeen);
                EXPECT_FALSE(stopped);
                // The destination stays open in the worker for the operation to commit.
                ASSERT_NE(INVALID_HANDLE_VALUE, copier.GetLocalHandle()) << what;
                ASSERT_TRUE(copier.CommitLocalFile(false).IsOK());
                EXPECT_TRUE(ReadBack("Media/" + name) == data) << what;
                size_t reported = 0;
                for (DWORD r : script.reports)
                    reported += r;
                // The reported byte counts must add up to the whole file, with nothing counted
                // twice.
                EXPECT_EQ(size, reported) << what;
                EXPECT_EQ((size + 131071) / 131072, script.reports.size()) << what;  // no read for 0 bytes
                std::vector<uint8_t> bytes(data.begin(), data.end());
                // With check values, the default layout over the whole file starting at byte 0;
                // the ".tmp" copies must log none.
                auto expected = checkValues ? plain::Expected(bytes, {plain::Layout{}}, 0) : std::vector<plain::Record>{};
                EXPECT_EQ(expected, Logged(name)) << what;
            }
        }
    }
}

// One client serves several transfers in turn: each file's check values start at its own first
// byte, with the layout and the archive file information of that file.
TEST_F(OverlappedCopy, EachTransferOfOneCopierHasItsOwnCheckValues)
{
    struct Case
    {
        const char* first;   // ".tmp" lies outside the archiving group: no check values
        size_t firstSize;
        const char* second;
        size_t secondSize;
    };
    const Case cases[] = {
        {"a1.mxf", 100000, "b1.mxf", 200000},  // the first ends inside a block
        {"a2.tmp", 300000, "b2.mxf", 70000},   // the first wants no check values, the second does
        {"a3.mxf", 65536, "b3.mxf", 1},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // One copier for both turns: that shared object is what the test exercises.
        CLBPCopier copier;
        std::vector<uint8_t> second;
        for (int turn = 0; turn < 2; ++turn)
        {
            const std::string name = turn == 0 ? c.first : c.second;
            // n grows with each file, so every source gets its own seed and bytes.
            const std::string data = RandomText(turn == 0 ? c.firstSize : c.secondSize, 77 + n);
            std::wstring source = Source("two" + std::to_string(n++) + ".bin", data);
            bool exitSeen = false;
            CStatus status = copier.OverlappedCopy(L"", L"", source, sim.LongPath(E, "Media/" + name), nullptr, nullptr,
                                                   nullptr, nullptr, &exitSeen);
            ASSERT_TRUE(status.IsOK()) << name << ": " << Utf8FromWide(status.ErrorMessage());
            ASSERT_TRUE(copier.CommitLocalFile(false).IsOK()) << name;
            if (turn == 1)
                second.assign(data.begin(), data.end());
        }
        // Only the second file is checked: its records must start at its own byte 0, with nothing
        // carried over from the first transfer.
        EXPECT_EQ(plain::Expected(second, {plain::Layout{}}, 0), Logged(c.second)) << c.second;
    }
}

// A copy without a hash after one with a hash on the same copier neither hashes nor takes the
// hash as running (which would turn a missing block layout into 0xC0001781).
TEST_F(OverlappedCopy, ACopyWithoutHashAfterOneWithAHash)
{
    CLBPCopier copier;
    const std::string first = RandomText(200000, 11);
    std::wstring source = Source("hashed.bin", first);
    bool exitSeen = false;
    CStatus status = copier.OverlappedCopy(L"MD5", Md5Of(sourcePosix), source, sim.LongPath(E, "Media/hashed.mxf"),
                                           nullptr, nullptr, nullptr, nullptr, &exitSeen);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    ASSERT_TRUE(copier.CommitLocalFile(false).IsOK());

    const std::string second = RandomText(300000, 12);
    source = Source("plain.bin", second);
    status = copier.OverlappedCopy(L"", L"", source, sim.LongPath(E, "Media/plain.mxf"), nullptr, nullptr, nullptr,
                                   nullptr, &exitSeen);
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    // After the plain copy the copier must no longer report hashing.
    EXPECT_FALSE(copier.IsHashing());
    ASSERT_TRUE(copier.CommitLocalFile(false).IsOK());
    EXPECT_TRUE(ReadBack("Media/plain.mxf") == second);
    std::vector<uint8_t> bytes(second.begin(), second.end());
    // The second copy must log check values for its own file despite following a hashed copy.
    EXPECT_EQ(plain::Expected(bytes, {plain::Layout{}}, 0), Logged("plain.mxf"));
}

TEST_F(OverlappedCopy, AnExistingDestinationIsRefusedAndKept)
{
    std::wstring source = Source("src.bin", RandomText(1000, 1));
    sim.WriteFile(E, "Media/there.mxf", "already here");
    CLBPCopier copier;
    bool exitSeen = false;
    // Only the refusal is checked: the old content is kept, no handle is left open and no progress
    // is reported, so nothing was read.
    CStatus status = copier.OverlappedCopy(L"", L"", source, sim.LongPath(E, "Media/there.mxf"), nullptr, Progress,
                                           nullptr, nullptr, &exitSeen);
    EXPECT_EQ(ERROR_FILE_EXISTS, status.ErrorCode());
    EXPECT_EQ("already here", ReadBack("Media/there.mxf"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, copier.GetLocalHandle());
    EXPECT_TRUE(script.reports.empty());
}

TEST_F(OverlappedCopy, AHashMismatchFailsWithTheAlgorithm)
{
    std::wstring source = Source("src.bin", RandomText(300000, 2));
    CLBPCopier copier;
    bool exitSeen = false;
    // Sixty-four zeros as the expected SHA256 value, which the random source does not hash to.
    CStatus status = copier.OverlappedCopy(L"SHA256", std::wstring(64, L'0'), source, sim.LongPath(E, "Media/h.mxf"),
                                           nullptr, Progress, nullptr, nullptr, &exitSeen);
    EXPECT_EQ(0xC00007D6u, status.ErrorEvent());
    ASSERT_NE(nullptr, status.Error());
    // The error's first parameter carries the algorithm's name.
    EXPECT_EQ(L"SHA256", status.Error()->Param(0));
    EXPECT_STREQ("LBPCopier", status.ErrorModule());
    // The destination is left to the operation's rollback.
    EXPECT_TRUE(copier.RollbackLocalFile(sim.LongPath(E, "Media/h.mxf")).IsOK());
    // After the rollback the destination is gone.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(sim.LongPath(E, "Media/h.mxf").c_str()));

    // An unknown algorithm is refused before anything is read.
    CLBPCopier other;
    script.reports.clear();
    // "SHA-256" with a hyphen is a spelling the copier does not accept, unlike "SHA256" above.
    status = other.OverlappedCopy(L"SHA-256", L"", source, sim.LongPath(E, "Media/u.mxf"), nullptr, Progress, nullptr,
                                  nullptr, &exitSeen);
    EXPECT_EQ(0xC00007D5u, status.ErrorEvent());
    EXPECT_TRUE(script.reports.empty());
    EXPECT_TRUE(other.RollbackLocalFile(sim.LongPath(E, "Media/u.mxf")).IsOK());
}

// Through memory (a hash) and inside the kernel (nothing needs the bytes: no hash, a ".tmp"
// outside the archiving group) alike.
TEST_F(OverlappedCopy, AStopOrExitEndsTheCopyAndSaysSo)
{
    for (bool kernel : {false, true})
    {
        for (bool exit : {false, true})
        {
            // Names like "s", "e", "sk" and "ek" keep each pass's source and target apart.
            const std::string name = std::string(exit ? "e" : "s") + (kernel ? "k" : "");
            // Ten reads' worth of data, so fewer than ten reports shows the copy ended early.
            std::wstring source = Source(name + ".bin", RandomText(10 * 131072, 3));
            CEvent stop(false, false), exitEvent(false, false);
            script.reports.clear();
            // Progress sets this event on the first report, raising the stop or the exit mid-copy.
            script.setOnFirst = exit ? &exitEvent : &stop;
            CLBPCopier copier;
            bool exitSeen = false, stopped = false;
            std::wstring target = sim.LongPath(E, "Media/" + name + (kernel ? ".tmp" : ".mxf"));
            // The kernel passes need no bytes in memory: no hash and a ".tmp" target. The other
            // passes hash with the expected value "0", which would not match, yet status must be
            // OK because the copy is stopped first.
            CStatus status = copier.OverlappedCopy(kernel ? L"" : L"MD5", kernel ? L"" : L"0", source, target, nullptr,
                                                   Progress, &stop, &exitEvent, &exitSeen, &stopped);
            // The closing steps succeed; the flag tells the caller that the file is not complete.
            EXPECT_TRUE(status.IsOK()) << name << ": " << Utf8FromWide(status.ErrorMessage());
            EXPECT_TRUE(stopped) << name;
            // exitSeen reports only the exit event, not the stop.
            EXPECT_EQ(exit, exitSeen) << name;
            EXPECT_LT(script.reports.size(), 10u) << name;
            EXPECT_TRUE(copier.RollbackLocalFile(target).IsOK()) << name;
        }
    }
    // The events this pointed at were local to the loop and are gone.
    script.setOnFirst = nullptr;
}

// A check-value record the archive refuses ends the copy with the archive's reason, however far
// the reads and writes have gone meanwhile; no record follows the refused one.
TEST_F(OverlappedCopy, ARefusedCheckValueEndsTheCopyWithItsReason)
{
    // 16 reads of 131072 bytes, which with the 65536-byte blocks answered below make 32
    // check-value records; 1, 6 and 32 refuse the first, a middle one and the last.
    std::wstring source = Source("refused.bin", RandomText(16 * 131072, 5));
    for (int refused : {1, 6, 32})
    {
        CLBPCopier copier;
        std::vector<ULONGLONG> starts;
        // Answers the copier's control calls in place of the archive: the file information asks
        // for check values, the layout gives a 4-byte value over 65536-byte blocks, and each check
        // value's block start is read from offset 16 of its input.
        copier.SetControlCall([&](HANDLE, DWORD code, const void* in, DWORD, void* out, DWORD outLength, DWORD*) {
            BYTE* o = static_cast<BYTE*>(out);
            if (code == LBP_ARCHIVE_FILE_INFO)
            {
                memset(o, 0, outLength);
                const DWORD header[3] = {1072, 1, LBP_WANTS_CHECK_VALUES};
                memcpy(o, header, sizeof(header));
            }
            else if (code == LBP_BLOCK_LAYOUT)
            {
                const DWORD size = 4, block = 65536;
                memset(o, 0, outLength);
                o[0] = 1;
                o[1] = 2;  // CRC-32C
                memcpy(o + 4, &size, 4);
                memcpy(o + 12, &block, 4);
            }
            else if (code == LBP_CHECK_VALUE)
            {
                ULONGLONG start = 0;
                memcpy(&start, static_cast<const BYTE*>(in) + 16, 8);
                starts.push_back(start);
                // Refuses only the record whose turn equals refused, with ERROR_DISK_FULL as the
                // archive's reason.
                if (starts.size() == static_cast<size_t>(refused))
                {
                    SetLastError(ERROR_DISK_FULL);
                    return FALSE;
                }
            }
            return TRUE;
        });
        // The target lies on the plain drive, so the only check-value traffic is the control call
        // above.
        const std::wstring target = sim.LongPath(M, "refused" + std::to_string(refused) + ".out");
        bool exitSeen = false, stopped = false;
        CStatus status = copier.OverlappedCopy(L"", L"", source, target, nullptr, nullptr, nullptr, nullptr,
                                               &exitSeen, &stopped);
        EXPECT_EQ(ERROR_DISK_FULL, status.ErrorCode()) << refused;
        EXPECT_FALSE(stopped) << refused;
        // Exactly refused records were sent: none after the refused one.
        ASSERT_EQ(static_cast<size_t>(refused), starts.size());
        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_EQ(i * 65536, starts[i]) << refused;
        EXPECT_TRUE(copier.RollbackLocalFile(target).IsOK());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str()));
    }
}

TEST_F(OverlappedCopy, AFifoSourceIsRefusedWithoutWaiting)
{
    // Writes a file on M first, so its folder exists for mkfifo.
    Source("keep.bin", "");
    ASSERT_EQ(0, mkfifo(sim.PosixPath(M, "pipe").c_str(), 0600));
    CLBPCopier copier;
    bool exitSeen = false;
    // Opening a FIFO for reading would block until a writer came; the copier must refuse it at
    // once, creating no destination.
    CStatus status = copier.OverlappedCopy(L"", L"", sim.DriveRoot(M) + L"pipe", sim.LongPath(E, "Media/pipe.mxf"),
                                           nullptr, Progress, nullptr, nullptr, &exitSeen);
    EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
    EXPECT_EQ(INVALID_HANDLE_VALUE, copier.GetLocalHandle());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(sim.LongPath(E, "Media/pipe.mxf").c_str()));
}

TEST_F(OverlappedCopy, ASourceThatShrinksFailsWithEndOfFile)
{
    // Five slots of data, cut to one slot plus 10 bytes on the first report, so the reads after
    // that find the end early.
    std::wstring source = Source("shrink.bin", RandomText(5 * COPY_SLOT_SIZE, 4));
    script.truncateOnFirst = sourcePosix;
    script.truncateTo = COPY_SLOT_SIZE + 10;
    CLBPCopier copier;
    bool exitSeen = false, stopped = false;
    std::wstring target = sim.LongPath(E, "Media/shrink.mxf");
    // An MD5 with an empty expected value sends the copy through memory, where the slot and step
    // sizes apply.
    CStatus status = copier.OverlappedCopy(L"MD5", L"", source, target, nullptr, Progress, nullptr, nullptr,
                                           &exitSeen, &stopped);
    EXPECT_EQ(ERROR_HANDLE_EOF, status.ErrorCode());
    EXPECT_FALSE(stopped);
    // The first slot in its progress steps, then the ten bytes left behind it, then the end.
    std::vector<DWORD> expected(COPY_SLOT_SIZE / COPY_PROGRESS_STEP, COPY_PROGRESS_STEP);
    expected.push_back(10);
    EXPECT_EQ(expected, script.reports);
    EXPECT_TRUE(copier.RollbackLocalFile(target).IsOK());
}

// Inside the kernel the same: the copy that finds the source's end early fails, never leaving a
// short file as a whole one.
TEST_F(OverlappedCopy, ASourceThatShrinksUnderAKernelCopyFailsWithEndOfFile)
{
    // No hash and a ".tmp" target take the kernel path; the source is cut on the first report to
    // the default length.
    std::wstring source = Source("shrinkk.bin", RandomText(3 * KERNEL_COPY_SIZE, 6));
    script.truncateOnFirst = sourcePosix;
    CLBPCopier copier;
    bool exitSeen = false, stopped = false;
    std::wstring target = sim.LongPath(E, "Media/shrinkk.tmp");
    CStatus status = copier.OverlappedCopy(L"", L"", source, target, nullptr, Progress, nullptr, nullptr, &exitSeen,
                                           &stopped);
    EXPECT_EQ(ERROR_HANDLE_EOF, status.ErrorCode());
    EXPECT_FALSE(stopped);
    size_t reported = 0;
    for (DWORD r : script.reports)
        reported += r;
    // Less than the original length is reported, so the short file was never counted as whole.
    EXPECT_LT(reported, 3ull * KERNEL_COPY_SIZE);
    EXPECT_TRUE(copier.RollbackLocalFile(target).IsOK());
}

}  // namespace
