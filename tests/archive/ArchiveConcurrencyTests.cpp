/*
 * Checks that CArchiveInterface and the simulated archive volume give consistent answers when
 * several threads make their first calls at the same moment. Each test sets up volumes in an
 * ArchiveSimHarness and runs THREADS bodies through RunTogether. Only after every thread has
 * joined does it compare what each one saw: one root found by a single search, the same archive
 * number and flag through the older-form fallback, and distinct file identifiers and media
 * positions.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "platform/DeviceControl.h"
#include "platform/Files.h"
#include "service/ArchiveInterface.h"
#include "tests/archive/SimTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"

namespace {

constexpr int THREADS = 8;

// Starts every body at once, so first calls really meet.
void RunTogether(int count, const std::function<void(int)>& body)
{
    // Counts the threads that have started. Each body waits until all count threads have arrived,
    // so the bodies begin as close together as the scheduler allows.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count)
                std::this_thread::yield();
            body(i);
        });
    for (std::thread& t : threads)
        t.join();
}

TEST(ArchiveConcurrency, FirstCallsOfGetArchiveRootAgree)
{
    ArchiveSimHarness sim;
    sim.AddPlainDrive(L'C');
    sim.AddArchiveVolume(L'E');
    CFakeArchiveService service;
    CArchiveInterface archive(service);
    std::vector<std::wstring> roots(THREADS);
    // Holds int, not bool, because std::vector<bool> packs bits and concurrent writes to it would
    // race. Each thread writes only its own slot of roots and ok, so no lock is needed.
    std::vector<int> ok(THREADS);
    RunTogether(THREADS, [&](int i) { ok[i] = archive.GetArchiveRoot(roots[i]).IsOK(); });
    for (int i = 0; i < THREADS; ++i)
    {
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(roots[i], L"\\\\?\\E:\\");
    }
    // One search for all of them: the volume was asked once.
    EXPECT_EQ(sim.Calls(L'E', 0x92000).size(), 1u);
}

TEST(ArchiveConcurrency, ControlsFromManyThreadsShareTheRootAndTheFallback)
{
    ArchiveSimHarness sim;
    SimVolumeState state = SimVolumeState::Default();
    state.archiveNumber = 77;
    state.oldArchiveInfo = true;
    sim.AddArchiveVolume(L'E', state);
    CFakeArchiveService service;
    CArchiveInterface archive(service);
    std::vector<uint32_t> numbers(THREADS), fsFlags(THREADS);
    // Five rounds per thread of code 0x93000 (archive number at offset 260) and code 0x92000 (flag
    // byte at 260). With oldArchiveInfo set, the current form is refused, so the threads reach the
    // fallback decision together.
    RunTogether(THREADS, [&](int i) {
        std::vector<uint8_t> record(1336);
        for (int n = 0; n < 5; ++n)
        {
            if (archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, nullptr).IsOK())
                numbers[i] = ReadU32(record, 260);
            std::vector<uint8_t> fs(264);
            if (archive.Control(nullptr, 0x92000, nullptr, 0, fs.data(), 264, nullptr).IsOK())
                fsFlags[i] = fs[260];
        }
    });
    for (int i = 0; i < THREADS; ++i)
    {
        EXPECT_EQ(numbers[i], 77u);
        // Byte 260 of the 0x92000 reply is the archive flag, 1 for a default archive volume.
        EXPECT_EQ(fsFlags[i], 1u);
    }
}

TEST(ArchiveConcurrency, FirstQueriesOfManyFilesGetDistinctIdentifiers)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    const int perThread = 6;
    // Every file has at least one byte, so files placed one after another on the medium cannot
    // share a position.
    for (int i = 0; i < THREADS * perThread; ++i)
        sim.WriteFile(L'E', "Media/f" + std::to_string(i) + ".mxf", std::string(i + 1, 'x'));
    std::vector<std::vector<uint64_t>> ids(THREADS);
    RunTogether(THREADS, [&](int t) {
        for (int n = 0; n < perThread; ++n)
        {
            std::wstring path = sim.LongPath(L'E', "Media/f" + std::to_string(t * perThread + n) + ".mxf");
            // A file that fails to open is skipped, and the count checks below then fail.
            HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            // A 72-byte 0x9202C reply carries the identifier at offset 32. The first query of each
            // file is where the threads compete for the next number.
            ControlAnswer a = Control(h, 0x9202C, {}, 72);
            if (a.ok)
                ids[t].push_back(ReadU64(a.out, 32));
            CloseHandle(h);
        }
    });
    std::set<uint64_t> all;
    std::set<uint32_t> lows;
    for (const auto& list : ids)
        for (uint64_t id : list)
        {
            all.insert(id);
            // The low words must also be distinct, so no two identifiers differ only in the volume
            // value held in the high word.
            lows.insert((uint32_t)id);
        }
    EXPECT_EQ(all.size(), (size_t)(THREADS * perThread));
    EXPECT_EQ(lows.size(), all.size());
    // Every position on the medium was handed out once.
    std::set<uint64_t> positions;
    for (int i = 0; i < THREADS * perThread; ++i)
        positions.insert(sim.FileRecord(L'E', "Media/f" + std::to_string(i) + ".mxf").extents[0].position);
    EXPECT_EQ(positions.size(), (size_t)(THREADS * perThread));
}

}  // namespace
