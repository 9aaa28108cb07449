// Throughput of the transfer library's copy engine (a benchmark, not a test). Every case runs
// beside its peer in the same run, on the same file and disk, and the ratio is printed next to
// its goal; nothing here fails on a number.
//   OverlappedCopy with CRC-32C check values beside cp (goal: ratio >= 0.95), and alone, with
//   RS-CRC check values and with MD5;
//   CFileHash per algorithm over the cached file beside md5sum, sha1sum, sha256sum, sha512sum;
//   CRC-32C and RS-CRC throughput per path, in memory.
// Usage: TransferBench [folder (default $TMPDIR or /tmp)] [MiB (default 1024)]
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "transfer/CheckValue.h"
#include "transfer/FileHash.h"
#include "transfer/LBPCopier.h"

namespace
{
typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double Run(const std::string& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Seconds(start);
}

// Answers the check-value control calls in process: one layout of 65536-byte padded blocks of
// the given kind (0: the file wants no check values).
class BenchCopier : public CLBPCopier
{
public:
    explicit BenchCopier(BYTE kind)
    {
        SetControlCall([kind](HANDLE, DWORD code, const void*, DWORD, void* out, DWORD outLength, DWORD*) {
            BYTE* o = static_cast<BYTE*>(out);
            if (code == LBP_ARCHIVE_FILE_INFO)
            {
                memset(o, 0, outLength);
                DWORD header[2] = {1072, 1}, flags = kind ? 2 : 0;
                memcpy(o, header, 8);
                memcpy(o + 8, &flags, 4);
            }
            else if (code == LBP_BLOCK_LAYOUT)
            {
                DWORD size = 4, block = 65536;
                memset(o, 0, outLength);
                o[0] = 1;
                o[1] = kind;
                memcpy(o + 4, &size, 4);
                o[8] = 1;
                memcpy(o + 12, &block, 4);
            }
            return TRUE;
        });
    }
};

double Copy(const std::wstring& source, const std::wstring& target, BYTE kind, const wchar_t* hash)
{
    DeleteFileW(target.c_str());
    BenchCopier copier(kind);
    bool exitSeen = false;
    auto start = Clock::now();
    CStatus status = copier.OverlappedCopy(hash, L"", source, target, nullptr, nullptr, nullptr, nullptr, &exitSeen);
    // A hash compared with an empty expectation is a mismatch: the time still counts.
    if (!status.IsOK() && status.ErrorEvent() != 0xC00007D6)
        std::fprintf(stderr, "copy failed: %s\n", Utf8FromWide(status.ErrorMessage()).c_str());
    copier.CommitLocalFile(false).Ignored();
    double seconds = Seconds(start);
    DeleteFileW(target.c_str());
    return seconds;
}

double HashFile(const std::wstring& path, const wchar_t* algorithm)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    std::vector<std::vector<BYTE>> buffers(4, std::vector<BYTE>(131072));
    std::vector<std::unique_ptr<CPollEvent>> free;
    for (int i = 0; i < 4; ++i)
        free.push_back(std::make_unique<CPollEvent>(true, true));
    CFileHash hash;
    auto start = Clock::now();
    hash.Start(algorithm).Ignored();
    ULONGLONG offset = 0;
    for (int slot = 0;; slot = (slot + 1) % 4)
    {
        free[slot]->Wait(INFINITE);
        DWORD read = 0;
        if (!ReadFileAt(file, buffers[slot].data(), 131072, offset, &read) || read == 0)
            break;
        hash.Enqueue(free[slot].get(), buffers[slot].data(), read).Ignored();
        offset += read;
    }
    std::wstring text;
    hash.Finish(text).Ignored();
    double seconds = Seconds(start);
    for (auto& event : free)
        event->Wait(INFINITE);
    CloseHandle(file);
    return seconds;
}

void Line(const char* what, double seconds, double mib, double peerSeconds, const char* peer, const char* goal)
{
    std::printf("%-38s %8.3f s %9.1f MiB/s", what, seconds, mib / seconds);
    if (peerSeconds > 0)
        std::printf("   %-10s %8.3f s   ratio %.2f%s%s", peer, peerSeconds, peerSeconds / seconds, goal ? "  goal " : "",
                    goal ? goal : "");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    std::string work = folder + "/transferbench." + std::to_string(getpid());
    if (std::system(("mkdir -p '" + work + "'").c_str()) != 0)
        return 1;
    setenv("TAVRENN_DRIVES", ("B=" + work).c_str(), 1);
    const std::wstring source = L"B:\\source.bin", target = L"B:\\target.bin";
    const std::string sourcePosix = work + "/source.bin", targetPosix = work + "/target.bin";

    // The file, then one read so every case finds it cached.
    {
        std::vector<char> block(1 << 20);
        std::mt19937 random(1);
        for (auto& c : block)
            c = static_cast<char>(random());
        FILE* f = std::fopen(sourcePosix.c_str(), "wb");
        for (size_t i = 0; f && i < mib; ++i)
        {
            block[i % block.size()] ^= 1;
            std::fwrite(block.data(), 1, block.size(), f);
        }
        if (f)
            std::fclose(f);
        Run("cat '" + sourcePosix + "' > /dev/null");
    }
    std::printf("file: %zu MiB in %s; CRC32 instruction: %s\n\n", mib, work.c_str(), Crc32cHasInstruction() ? "yes" : "no");

    const double cp = Run("cp '" + sourcePosix + "' '" + targetPosix + "' && rm -f '" + targetPosix + "'");
    Line("OverlappedCopy, CRC-32C check values", Copy(source, target, 2, L""), double(mib), cp, "cp", ">= 0.95");
    Line("OverlappedCopy alone", Copy(source, target, 0, L""), double(mib), cp, "cp", nullptr);
    Line("OverlappedCopy, RS-CRC check values", Copy(source, target, 1, L""), double(mib), cp, "cp", nullptr);
    Line("OverlappedCopy, MD5", Copy(source, target, 0, L"MD5"), double(mib), cp, "cp", nullptr);
    std::printf("\n");

    const struct
    {
        const wchar_t* name;
        const char* label;
        const char* tool;
    } hashes[] = {
        {L"MD5", "CFileHash MD5", "md5sum"},       {L"SHA1", "CFileHash SHA1", "sha1sum"},
        {L"SHA256", "CFileHash SHA256", "sha256sum"}, {L"SHA384", "CFileHash SHA384", nullptr},
        {L"SHA512", "CFileHash SHA512", "sha512sum"}, {L"MD4", "CFileHash MD4", nullptr},
        {L"MD2", "CFileHash MD2 (first 16 MiB)", nullptr},
    };
    for (const auto& h : hashes)
    {
        if (std::wstring(h.name) == L"MD2" && mib > 16)
        {
            // MD2 is slow by design: measured over the first 16 MiB.
            Run("head -c 16777216 '" + sourcePosix + "' > '" + work + "/md2.bin'");
            Line(h.label, HashFile(L"B:\\md2.bin", h.name), 16.0, 0, nullptr, nullptr);
            continue;
        }
        double peer = h.tool ? Run(std::string(h.tool) + " '" + sourcePosix + "' > /dev/null") : 0;
        Line(h.label, HashFile(source, h.name), double(mib), peer, h.tool ? h.tool : "", nullptr);
    }
    std::printf("\n");

    std::vector<uint8_t> memory(64 << 20);
    std::mt19937 random(2);
    for (auto& b : memory)
        b = static_cast<uint8_t>(random());
    const double memMib = double(memory.size()) / (1 << 20);
    volatile uint32_t sink = 0;
    auto time = [&](uint32_t (*f)(uint32_t, const void*, size_t)) {
        auto start = Clock::now();
        sink = sink + f(0, memory.data(), memory.size());
        return Seconds(start);
    };
    double instruction = time(Crc32cUpdateInstruction), table = time(Crc32cUpdateTable);
    double sliced = time(RsCrcUpdate), bytewise = time(RsCrcUpdateBytewise);
    Line("CRC-32C instruction path (memory)", instruction, memMib, table, "table", nullptr);
    Line("CRC-32C table path (memory)", table, memMib, 0, nullptr, nullptr);
    Line("RS-CRC sliced (memory)", sliced, memMib, bytewise, "byte-wise", nullptr);
    Line("RS-CRC byte-wise (memory)", bytewise, memMib, 0, nullptr, nullptr);

    Run("rm -rf '" + work + "'");
    return 0;
}
