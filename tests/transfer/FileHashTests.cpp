// File hashing on its own thread: every accepted name against the system's hash tools, the
// free-event protocol of the queued buffers, and the hash thread's failure and stop.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/support/TempDir.h"
#include "transfer/FileHash.h"

namespace
{

// Runs the command through the shell and gathers its standard output in pieces of up to 511
// characters; if the pipe cannot be opened the result is empty, which ToolDigest passes on as an
// empty digest.
std::string RunTool(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    pclose(pipe);
    return out;
}

// The digest a tool prints ("<hex>  file" or "MD4(file)= <hex>"), in upper case.
std::wstring ToolDigest(const std::string& tool, const std::string& path)
{
    std::string out = RunTool(tool + " '" + path + "' 2>/dev/null");
    // Two output forms are told apart by "= ": with it, as in "MD4(file)= <hex>", the digest
    // follows it; without it, as in "<hex>  file", the digest is everything before the first
    // space.
    size_t eq = out.find("= ");
    std::string hex = eq != std::string::npos ? out.substr(eq + 2) : out.substr(0, out.find(' '));
    // The "= " form keeps the line's newline after the digest, so trailing newlines and spaces are
    // trimmed.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
        hex.pop_back();
    std::wstring upper;
    for (char c : hex)
        upper += static_cast<wchar_t>(std::towupper(c));
    return upper;
}

// A producer as the transfers are: four buffers in rotation, each reused only once its free
// event is set again.
struct Producer
{
    static constexpr int kSlots = 4;
    std::vector<std::vector<char>> buffers;
    std::vector<std::unique_ptr<CPollEvent>> free;
    explicit Producer(size_t size)
    {
        for (int i = 0; i < kSlots; ++i)
        {
            buffers.emplace_back(size);
            // Each event starts set, so the first four buffers can be filled without waiting.
            free.push_back(std::make_unique<CPollEvent>(true, true));
        }
    }
    CStatus Feed(CFileHash& hash, const std::string& data, size_t chunk)
    {
        size_t slot = 0;
        // Pieces go to slots 0, 1, 2, 3, 0, 1, and so on; piece five waits on slot 0's event
        // before overwriting that buffer.
        for (size_t at = 0; at < data.size(); at += chunk, slot = (slot + 1) % kSlots)
        {
            // Blocks until the hash side has released this slot's buffer; a failed wait becomes an
            // OS error status.
            if (free[slot]->Wait(INFINITE) != WAIT_OBJECT_0)
                return CStatus(CErrorNumber::OsError("test", __LINE__, GetLastError()));
            // The last piece may be short: 405561 bytes in 131072-byte pieces ends with a
            // 12345-byte piece.
            size_t n = std::min(chunk, data.size() - at);
            std::copy(data.begin() + at, data.begin() + at + n, buffers[slot].begin());
            CStatus status = hash.Enqueue(free[slot].get(), buffers[slot].data(), static_cast<DWORD>(n));
            if (!status.IsOK())
                return status;
        }
        return CStatus();
    }
    // Waits for every slot to be released, so no queued buffer is still being read when the
    // producer's buffers are destroyed.
    void WaitAllFree()
    {
        for (auto& event : free)
            event->Wait(INFINITE);
    }
};

// Runs Start, Feed and Finish, stopping at the first failure, then always waits for every buffer.
// Without a failure out-parameter, any failure is a test failure; with one, the caller checks the
// status.
std::wstring Hash(const std::wstring& name, const std::string& data, size_t chunk, CStatus* failure = nullptr)
{
    CFileHash hash;
    Producer producer(chunk);
    CStatus status = hash.Start(name);
    if (status.IsOK())
        status = producer.Feed(hash, data, chunk);
    std::wstring text;
    if (status.IsOK())
        status = hash.Finish(text);
    producer.WaitAllFree();
    if (failure)
        *failure = status;
    // A failure is acceptable only when the caller asked to receive it.
    EXPECT_TRUE(status.IsOK() || failure) << Utf8FromWide(status.ErrorMessage());
    return text;
}

std::wstring Lower(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

TEST(FileHash, EveryNameAgreesWithTheSystemTools)
{
    TempDir temp("filehash");
    // A fixed seed gives the same data on every run, so any mismatch can be reproduced.
    std::mt19937 random(7);
    // The size is a multiple of neither chunk size: in 4093-byte pieces it makes 99 full pieces
    // and a final piece of 354 bytes, which exercises the short last piece.
    std::string data(3 * 131072 + 12345, '\0');
    for (auto& c : data)
        c = static_cast<char>(random());
    std::string path = temp.WriteFile("data.bin", data);
    std::string empty = temp.WriteFile("empty.bin", "");
    const struct
    {
        const wchar_t* name;
        const char* tool;
    } cases[] = {
        {L"MD4", "openssl dgst -provider legacy -provider default -md4"},
        {L"MD5", "md5sum"},
        {L"SHA", "sha1sum"},
        {L"SHA1", "sha1sum"},
        {L"SHA256", "sha256sum"},
        {L"SHA384", "sha384sum"},
        {L"SHA512", "sha512sum"},
    };
    for (const auto& c : cases)
    {
        std::wstring expected = ToolDigest(c.tool, path);
        ASSERT_FALSE(expected.empty()) << c.tool;
        std::wstring expectedEmpty = ToolDigest(c.tool, empty);
        // Each algorithm name is tried in upper and in lower case, and both must give the tool's
        // digest.
        for (const std::wstring& name : {std::wstring(c.name), Lower(c.name)})
        {
            EXPECT_EQ(expected, Hash(name, data, 131072)) << Utf8FromWide(name);
            EXPECT_EQ(expected, Hash(name, data, 4093)) << Utf8FromWide(name) << " in odd pieces";
            // With no data, Feed's loop never runs, so Finish sees nothing queued and must still
            // give the digest of empty input.
            EXPECT_EQ(expectedEmpty, Hash(name, "", 4096)) << Utf8FromWide(name) << " of nothing";
        }
    }
}

TEST(FileHash, Md2MatchesTheRfcVectors)
{
    // MD2 is checked against fixed expected digests; the last case feeds "abc" one byte per
    // buffer.
    EXPECT_EQ(L"8350E5A3E24C153DF2275C9F80692773", Hash(L"MD2", "", 16));
    EXPECT_EQ(L"DA853B0D3F88D99B30283A69E6DED6BB", Hash(L"md2", "abc", 16));
    EXPECT_EQ(L"DA853B0D3F88D99B30283A69E6DED6BB", Hash(L"Md2", "abc", 1));
}

TEST(FileHash, NamesAndTheEmptyAlgorithm)
{
    CFileHash hash;
    // Each of these names is rejected. Start reports the error event with the name as its first
    // parameter and leaves the object not hashing.
    for (const wchar_t* bad : {L"SHA-256", L"MD6", L"SHA 1", L" MD5", L"CRC32"})
    {
        CStatus status = hash.Start(bad);
        EXPECT_EQ(0xC00007D5u, status.ErrorEvent()) << Utf8FromWide(bad);
        ASSERT_NE(nullptr, status.Error());
        EXPECT_EQ(bad, status.Error()->Param(0));
        EXPECT_FALSE(hash.IsHashing());
    }
    // No algorithm: nothing is queued, the free event stays set, the text is empty.
    ASSERT_TRUE(hash.Start(L"").IsOK());
    EXPECT_FALSE(hash.IsHashing());
    CPollEvent free(true, true);
    char buffer[16] = "data";
    // With no algorithm, the buffer is not queued, so its free event is never reset.
    ASSERT_TRUE(hash.Enqueue(&free, buffer, 4).IsOK());
    EXPECT_TRUE(free.IsSet());
    // The text is filled with "stale" first, so the check proves that Finish clears it.
    std::wstring text = L"stale";
    ASSERT_TRUE(hash.Finish(text).IsOK());
    EXPECT_EQ(L"", text);
    EXPECT_TRUE(hash.Stop().IsOK());
}

// One object serves several transfers in turn: a transfer without a hash after one with a hash
// hashes nothing, whether the earlier hash was finished or not.
TEST(FileHash, TheEmptyNameEndsAnEarlierHash)
{
    // With finished false, an MD5 hash with "abc" still queued is left open when Start("") is
    // called. That Start must end it and release the buffer.
    for (bool finished : {true, false})
    {
        CFileHash hash;
        CPollEvent free(true, true);
        ASSERT_TRUE(hash.Start(L"MD5").IsOK());
        ASSERT_TRUE(hash.Enqueue(&free, "abc", 3).IsOK());
        std::wstring text;
        if (finished)
        {
            ASSERT_TRUE(hash.Finish(text).IsOK());
            // The direct result must equal a fresh hash of the same bytes through the helper.
            EXPECT_EQ(Hash(L"MD5", "abc", 3), text);
        }
        ASSERT_TRUE(hash.Start(L"").IsOK());
        EXPECT_FALSE(hash.IsHashing()) << finished;
        EXPECT_TRUE(free.IsSet()) << finished;
        ASSERT_TRUE(hash.Enqueue(&free, "def", 3).IsOK());
        EXPECT_TRUE(free.IsSet()) << finished;
        text = L"stale";
        EXPECT_TRUE(hash.Finish(text).IsOK()) << finished;
        EXPECT_EQ(L"", text);
    }
}

TEST(FileHash, ABufferIsNeverReusedBeforeItIsHashed)
{
    // A slowed hash that checks every buffer it reads still holds what the producer wrote.
    CFileHash hash;
    // Both counters are atomic because the hook runs on the hash thread while the test thread
    // reads them.
    std::atomic<int> corrupt{0};
    std::atomic<int> hashed{0};
    hash.SetHashHook([&](const void* data, DWORD bytes) {
        // Buffers arrive in order; the n-th holds 'A' + n % 26 while it is hashed.
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // Block n is filled with 'A' + n % 26. With four slots, block 4 reuses block 0's buffer,
        // so an early reuse would show as bytes from a later block.
        const unsigned char expected = static_cast<unsigned char>('A' + hashed.load() % 26);
        // Slowing each buffer lets the producer outrun the hash thread, so it must wait on the
        // free events.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (DWORD i = 0; i < bytes; ++i)
        {
            if (p[i] != expected)
                ++corrupt;
        }
        ++hashed;
        return CStatus();
    });
    ASSERT_TRUE(hash.Start(L"MD5").IsOK());
    Producer producer(1024);
    std::string data;
    for (int block = 0; block < 64; ++block)
        data += std::string(1024, static_cast<char>('A' + block % 26));
    ASSERT_TRUE(producer.Feed(hash, data, 1024).IsOK());
    std::wstring text;
    ASSERT_TRUE(hash.Finish(text).IsOK());
    // Finish returns only after the last buffer was hashed.
    EXPECT_EQ(64, hashed.load());
    EXPECT_EQ(0, corrupt.load());
    producer.WaitAllFree();
    // The 1000-byte chunking differs from the producer's 1024, so this also shows that the digest
    // does not depend on how the data is split.
    EXPECT_EQ(Hash(L"MD5", data, 1000), text);
}

TEST(FileHash, AFailureInTheHashThreadReachesFinishAndReleasesTheProducer)
{
    CFileHash hash;
    std::atomic<int> calls{0};
    hash.SetHashHook([&](const void*, DWORD) {
        // The third buffer fails. Every buffer queued after it must still be released rather than
        // left waiting.
        if (++calls == 3)
            return CStatus(CErrorNumber::OsError("test", __LINE__, ERROR_DISK_FULL));
        return CStatus();
    });
    ASSERT_TRUE(hash.Start(L"SHA256").IsOK());
    // Far more buffers than slots: the producer would hang if a failed thread kept events reset.
    Producer producer(512);
    // 100 buffers against four slots: Feed completes only if failed buffers have their free events
    // set again.
    std::string data(512 * 100, 'x');
    ASSERT_TRUE(producer.Feed(hash, data, 512).IsOK());
    std::wstring text;
    CStatus status = hash.Finish(text);
    EXPECT_EQ(ERROR_DISK_FULL, status.ErrorCode());
    EXPECT_EQ(L"", text);
    producer.WaitAllFree();
    // Later buffers stay free.
    CPollEvent free(true, true);
    // After the failure, new buffers are not held: the free event is still set when Enqueue
    // returns.
    ASSERT_TRUE(hash.Enqueue(&free, data.data(), 10).IsOK());
    EXPECT_TRUE(free.IsSet());
    EXPECT_TRUE(hash.Stop().IsOK());
}

TEST(FileHash, StopWithBuffersStillQueuedEndsCleanly)
{
    // Twenty rounds vary the timing between Stop and the hash thread.
    for (int round = 0; round < 20; ++round)
    {
        CFileHash hash;
        // At about 200 microseconds per buffer, most of the sixteen buffers are still queued when
        // Stop is called.
        hash.SetHashHook([](const void*, DWORD) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return CStatus();
        });
        ASSERT_TRUE(hash.Start(L"SHA512").IsOK());
        std::vector<std::unique_ptr<CPollEvent>> events;
        std::vector<std::vector<char>> buffers;
        // Each buffer has its own event, so all sixteen are queued at once without waiting.
        for (int i = 0; i < 16; ++i)
        {
            events.push_back(std::make_unique<CPollEvent>(true, true));
            buffers.emplace_back(4096, static_cast<char>(i));
            ASSERT_TRUE(hash.Enqueue(events.back().get(), buffers.back().data(), 4096).IsOK());
        }
        ASSERT_TRUE(hash.Stop().IsOK());
        EXPECT_FALSE(hash.IsHashing());
        // Every buffer is free again once Stop returns.
        for (auto& event : events)
            EXPECT_TRUE(event->IsSet());
    }
    // The object starts again after a stop.
    CFileHash hash;
    hash.SetHashHook([](const void*, DWORD) { return CStatus(); });
    CPollEvent free(true, true);
    std::vector<char> buffer(4096, 'q');
    ASSERT_TRUE(hash.Start(L"MD5").IsOK());
    ASSERT_TRUE(hash.Enqueue(&free, buffer.data(), 4096).IsOK());
    // Stopping with "q" data hashed must not carry into the next Start: the final digest must be
    // that of "abc" alone.
    ASSERT_TRUE(hash.Stop().IsOK());
    std::wstring text;
    ASSERT_TRUE(hash.Start(L"MD5").IsOK());
    ASSERT_TRUE(hash.Enqueue(&free, "abc", 3).IsOK());
    ASSERT_TRUE(hash.Finish(text).IsOK());
    // Waits for the last buffer to be released before the event and the literal it points at go
    // away.
    free.Wait(INFINITE);
    EXPECT_EQ(Hash(L"MD5", "abc", 3), text);
}

}  // namespace
