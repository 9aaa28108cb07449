// Throughput of the transfer library's copy engine (a benchmark, not a test). Every case runs
// beside its peers in the same run, on the same file and disk, three times interleaved with them,
// and the medians and their ratios are printed next to the goals; nothing here fails on a number.
// Every side is timed the same way: the copy alone, its target removed off the clock.
//   OverlappedCopy with CRC-32C check values beside dd bs=1M (a copy through user memory, which a
//   check value needs) and cp; alone beside cp; with RS-CRC check values beside the slower of dd
//   and the in-memory RS-CRC rate; with MD5 beside the slower of dd and md5sum;
//   CFileHash per algorithm over the cached file beside md5sum, sha1sum, sha256sum, sha512sum;
//   CRC-32C and RS-CRC throughput per path, in memory.
// A case that fails prints "not measured" and why; the others go on.
// Usage: TransferBench [folder (default $TMPDIR or /tmp)] [MiB (default 1024)]
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/bench/BenchSupport.h"
#include "transfer/CheckValue.h"
#include "transfer/FileHash.h"
#include "transfer/LBPCopier.h"

using bench::Clock;
using bench::Figure;
using bench::Peer;
using bench::Quoted;

namespace
{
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

// One copy into the archive's way of writing: the copy and its commit on the clock, the removal
// of the target off it (as for the peers).
Figure Copy(const std::wstring& source, const std::wstring& target, BYTE kind, const wchar_t* hash,
            const std::wstring& expected)
{
    DeleteFileW(target.c_str());
    BenchCopier copier(kind);
    bool exitSeen = false;
    auto start = Clock::now();
    CStatus status = copier.OverlappedCopy(hash, expected, source, target, nullptr, nullptr, nullptr, nullptr, &exitSeen);
    CStatus committed = copier.CommitLocalFile(false);
    double seconds = bench::Seconds(start);
    DeleteFileW(target.c_str());
    if (!status.IsOK())
        return Figure::Failed("the copy failed: " + Utf8FromWide(status.ErrorMessage()));
    if (!committed.IsOK())
        return Figure::Failed("the commit failed: " + Utf8FromWide(committed.ErrorMessage()));
    return Figure::Of(seconds);
}

Figure HashFile(const std::wstring& path, const wchar_t* algorithm)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE)
        return Figure::Failed("the file cannot be opened");
    std::vector<std::vector<BYTE>> buffers(4, std::vector<BYTE>(131072));
    std::vector<std::unique_ptr<CPollEvent>> free;
    for (int i = 0; i < 4; ++i)
        free.push_back(std::make_unique<CPollEvent>(true, true));
    CFileHash hash;
    auto start = Clock::now();
    CStatus status = hash.Start(algorithm);
    ULONGLONG offset = 0;
    for (int slot = 0; status.IsOK(); slot = (slot + 1) % 4)
    {
        free[slot]->Wait(INFINITE);
        DWORD read = 0;
        if (!ReadFileAt(file, buffers[slot].data(), 131072, offset, &read) || read == 0)
            break;
        status = hash.Enqueue(free[slot].get(), buffers[slot].data(), read);
        offset += read;
    }
    std::wstring text;
    if (status.IsOK())
        status = hash.Finish(text);
    double seconds = bench::Seconds(start);
    for (auto& event : free)
        event->Wait(INFINITE);
    CloseHandle(file);
    if (!status.IsOK())
        return Figure::Failed("hashing failed: " + Utf8FromWide(status.ErrorMessage()));
    return Figure::Of(seconds);
}

// The tool's hash of the file: its first word.
std::string ToolHash(const std::string& tool, const std::string& path)
{
    std::string out;
    FILE* pipe = popen((tool + " " + Quoted(path)).c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    if (pipe)
        pclose(pipe);
    return out.substr(0, out.find(' '));
}
}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    std::string work = folder + "/transferbench." + std::to_string(getpid());
    if (!bench::Cleanup("mkdir -p " + Quoted(work)))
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
        if (!f || std::fclose(f) != 0)
        {
            std::printf("not measured: the file of %zu MiB could not be written in %s\n", mib, work.c_str());
            bench::Cleanup("rm -rf " + Quoted(work));
            return 0;
        }
        bench::Cleanup("cat " + Quoted(sourcePosix) + " > /dev/null");
    }
    const double m = double(mib);
    std::printf("file: %zu MiB in %s; CRC32 instruction: %s; medians of three interleaved runs\n\n", mib, work.c_str(),
                Crc32cHasInstruction() ? "yes" : "no");

    // In memory first: the RS-CRC rate is one of the copies' peers.
    std::vector<uint8_t> memory(64 << 20);
    std::mt19937 random(2);
    for (auto& b : memory)
        b = static_cast<uint8_t>(random());
    const double memMib = double(memory.size()) / (1 << 20);
    volatile uint32_t sink = 0;
    auto time = [&](uint32_t (*f)(uint32_t, const void*, size_t)) {
        auto start = Clock::now();
        sink = sink + f(0, memory.data(), memory.size());
        return Figure::Of(bench::Seconds(start));
    };
    std::vector<Figure> instruction, table, sliced, bytewise;
    for (int round = 0; round < 3; ++round)
    {
        instruction.push_back(time(Crc32cUpdateInstruction));
        table.push_back(time(Crc32cUpdateTable));
        sliced.push_back(time(RsCrcUpdate));
        bytewise.push_back(time(RsCrcUpdateBytewise));
    }
    const Figure rsMemory = bench::Median(sliced);

    const std::string quotedSource = Quoted(sourcePosix), quotedTarget = Quoted(targetPosix);
    const std::string removeTarget = "rm -f " + quotedTarget;
    auto peerRun = [&](const std::string& command) {
        Figure f = bench::TimeCommand(command);
        bench::Cleanup(removeTarget);
        return f;
    };
    const std::string md5Tool = ToolHash("md5sum", sourcePosix);
    const std::wstring md5 = WideFromUtf8(md5Tool);
    std::vector<Figure> cp, dd, md5sum, crc32c, alone, rscrc, hashed;
    for (int round = 0; round < 3; ++round)
    {
        cp.push_back(peerRun("cp " + quotedSource + " " + quotedTarget));
        alone.push_back(Copy(source, target, 0, L"", L""));
        dd.push_back(peerRun("dd if=" + quotedSource + " of=" + quotedTarget + " bs=1M status=none"));
        crc32c.push_back(Copy(source, target, 2, L"", L""));
        rscrc.push_back(Copy(source, target, 1, L"", L""));
        md5sum.push_back(bench::TimeCommand("md5sum " + quotedSource + " > /dev/null"));
        hashed.push_back(md5Tool.empty() ? Figure::Failed("md5sum gave no hash") : Copy(source, target, 0, L"MD5", md5));
    }
    const Figure cpMedian = bench::Median(cp), ddMedian = bench::Median(dd);
    const Figure rsPeer = bench::Slower(ddMedian, bench::Scaled(rsMemory, m / memMib));
    bench::PrintLine("OverlappedCopy, CRC-32C check values", bench::Median(crc32c),
                     {{"dd", ddMedian, ">= 0.95"}, {"cp", cpMedian, ""}}, m);
    bench::PrintLine("OverlappedCopy alone", bench::Median(alone), {{"cp", cpMedian, ">= 0.95"}}, m);
    bench::PrintLine("OverlappedCopy, RS-CRC check values", bench::Median(rscrc),
                     {{"slower of dd and RS-CRC in memory", rsPeer, ">= 0.9"}, {"cp", cpMedian, ""}}, m);
    bench::PrintLine("OverlappedCopy, MD5", bench::Median(hashed),
                     {{"slower of dd and md5sum", bench::Slower(ddMedian, bench::Median(md5sum)), ""}}, m);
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
        {L"MD2", "CFileHash MD2 (first 4 MiB)", nullptr},
    };
    for (const auto& h : hashes)
    {
        std::wstring file = source;
        double size = m;
        if (std::wstring(h.name) == L"MD2" && mib > 4)
        {
            // MD2 is slow by design (a few MiB/s): measured over the first 4 MiB.
            bench::Cleanup("head -c 4194304 " + quotedSource + " > " + Quoted(work + "/md2.bin"));
            file = L"B:\\md2.bin";
            size = 4;
        }
        std::vector<Figure> ours, tool;
        for (int round = 0; round < 3; ++round)
        {
            ours.push_back(HashFile(file, h.name));
            if (h.tool)
                tool.push_back(bench::TimeCommand(std::string(h.tool) + " " + quotedSource + " > /dev/null"));
        }
        std::vector<Peer> peers;
        if (h.tool)
            peers.push_back({h.tool, bench::Median(tool), ""});
        bench::PrintLine(h.label, bench::Median(ours), peers, size);
    }
    std::printf("\n");

    bench::PrintLine("CRC-32C instruction path (memory)", bench::Median(instruction),
                     {{"table", bench::Median(table), ""}}, memMib);
    bench::PrintLine("CRC-32C table path (memory)", bench::Median(table), {}, memMib);
    bench::PrintLine("RS-CRC sliced (memory)", rsMemory, {{"byte-wise", bench::Median(bytewise), ""}}, memMib);
    bench::PrintLine("RS-CRC byte-wise (memory)", bench::Median(bytewise), {}, memMib);

    bench::Cleanup("rm -rf " + Quoted(work));
    return 0;
}
