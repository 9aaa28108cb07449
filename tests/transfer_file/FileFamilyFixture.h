// The world of the local family's tests: an archive volume E, a media folder mapped as M, the
// fake request wired to the archive, and a transaction of the family.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/transfer_file/ArchiveWiring.h"
#include "tests/support/FakeRequest.h"
#include "transfer/FILEClient.h"

// Drive letter of the simulated archive volume, whose long root becomes each request's archive
// root.
constexpr wchar_t E = L'E';
// Drive letter the media folder is mapped as; SetUp also names it as the server of every operation
// the fixture adds.
constexpr wchar_t M = L'M';

// Deterministic bytes from a linear congruential step: equal size and seed give equal data, other
// seeds start from other states, and each byte is the top byte of the 32-bit state, whose low bits
// repeat over short cycles.
inline std::string Pattern(size_t size, unsigned seed = 1)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 24);
    }
    return data;
}

// Upper-case hex of the MD5 digest, high nibble first, so 16 digest bytes give 32 characters;
// tests pass it with "MD5" as an archive's expected check value.
inline std::wstring Md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789ABCDEF";
    std::wstring text;
    for (unsigned i = 0; i < length; ++i)
    {
        text += (wchar_t)hex[digest[i] >> 4];
        text += (wchar_t)hex[digest[i] & 15];
    }
    return text;
}

// Text for assertion messages: "OK" for a success, otherwise the status's message.
inline std::wstring ErrorText(const CStatus& status)
{
    return status.IsOK() ? L"OK" : status.ErrorMessage();
}

class FileFamily : public ::testing::Test
{
public:
    // The volume and the drive exist before NewJob wires a request; the chmods open the temporary
    // root and the media folder to identities other than the service's own.
    void SetUp() override
    {
        sim.AddArchiveVolume(E);
        media = sim.AddPlainDrive(M);
        chmod(sim.Temp().Path().c_str(), 0755);
        chmod(media.c_str(), 0777);
        NewJob();
        request->archiveRoot = sim.LongRoot(E);
        // Archive and Restore build every operation against this: the file family, with drive M as
        // its server.
        server.Protocol = L"file";
        server.Server = L"M";
    }

    // A fresh request and transaction (the earlier transaction and its operations go first).
    void NewJob()
    {
        // The transaction goes before its request is replaced, since it was built on the old
        // request's pointer.
        transaction.reset();
        request = std::make_unique<FakeRequest>();
        // Completions of an earlier job must not count toward the next RunJob's wait.
        m_completed.clear();
        request->archiveRoot = sim.LongRoot(E);
        wiring.Wire(*request);
        // Records each operation's reported result and wakes RunJob; the lock is needed because
        // RunJob and ResultOf read the list from the test thread while it is filled.
        request->onOperationComplete = [this](CTransaction::COperation* op, const CStatus& status) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_completed.push_back({op, status});
            m_cond.notify_all();
            return CStatus();
        };
        transaction = std::make_unique<CFILETransaction>(request.get());
    }

    std::string MediaPath(const std::string& inner) const { return media + "/" + inner; }
    void WriteMedia(const std::string& inner, const std::string& content) { sim.WriteFile(M, inner, content); }
    std::string ReadPosix(const std::string& path) const
    {
        // Goes through the platform's file calls on a POSIX path; a file that cannot be opened
        // reads as "<missing>", which tests compare against.
        HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        if (h == INVALID_HANDLE_VALUE)
            return "<missing>";
        std::string data;
        char buffer[65536];
        DWORD got = 0;
        // Reads until a read fails or returns zero bytes.
        while (ReadFile(h, buffer, sizeof buffer, &got) && got > 0)
            data.append(buffer, got);
        CloseHandle(h);
        return data;
    }
    std::string ReadMedia(const std::string& inner) const { return ReadPosix(MediaPath(inner)); }
    std::string ReadArchive(const std::string& inner) const { return ReadPosix(sim.PosixPath(E, inner)); }
    bool ExistsPosix(const std::string& path) const
    {
        struct stat st;
        // lstat does not follow a link, so a link counts as present even when its target is
        // missing or lies outside.
        return lstat(path.c_str(), &st) == 0;
    }
    // Names in a media folder (to see that no temporary file is left).
    std::vector<std::string> MediaEntries(const std::string& folder) const
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(WideFromUtf8(MediaPath(folder) + "/*").c_str(), &data);
        // A folder that cannot be listed yields an empty list, the same as an empty folder.
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do
            names.push_back(Utf8FromWide(data.cFileName));
        while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }

    // Adds an archive, or with move a move, of a media path into archive folder Media under name;
    // hash and value are the check algorithm and expected text, null for none.
    CStatus Archive(const std::wstring& remote, const std::wstring& name, const wchar_t* hash = nullptr,
                    const wchar_t* value = nullptr, bool move = false)
    {
        return transaction->AddArchiveOperation(server, remote, L"Media", L"", name.c_str(), hash, value, move, false);
    }
    CStatus Restore(const std::wstring& remote, const std::wstring& name)
    {
        return transaction->AddRestoreOperation(server, remote, L"Media", L"", name.c_str(), false);
    }

    // Seals, starts every operation, waits for each transfer's completion (bounded), hands hooks
    // a chance between the transfers and the commit, then completes them: the last completion
    // commits or rolls back. Returns the request's failure state.
    struct Run
    {
        // One entry per operation, in the request's order: its start status, then the result
        // handed to CompleteProcessing.
        std::vector<CStatus> starts;
        std::vector<CStatus> results;
        // Whether the request failed, and the status of its first Fail call (a default status when
        // there was none).
        bool failed = false;
        CStatus failure;
    };
    Run RunJob(const std::function<void()>& beforeComplete = nullptr)
    {
        Run run;
        EXPECT_TRUE(transaction->Seal().IsOK());
        std::vector<CTransaction::COperation*> ops = request->Operations();
        // Only operations whose start succeeded report a completion, so the wait counts those.
        size_t started = 0;
        for (auto* op : ops)
        {
            CStatus status = op->StartProcessing();
            run.starts.push_back(status);
            if (status.IsOK())
                ++started;
        }
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Waits up to 120 seconds; on a timeout the test records a failure and goes on, and an
            // unreported operation completes with ResultOf's default, successful status.
            bool all = m_cond.wait_for(lock, std::chrono::seconds(120), [&] { return m_completed.size() >= started; });
            EXPECT_TRUE(all) << "transfers did not complete";
        }
        // Runs with every transfer reported and none completed, so the hook sees the state before
        // any prepare or commit.
        if (beforeComplete)
            beforeComplete();
        for (size_t i = 0; i < ops.size(); ++i)
        {
            // A failed start is passed back as its own result; a move of a read-only source, for
            // example, completes with its start's error.
            CStatus result = run.starts[i].IsOK() ? ResultOf(ops[i]) : run.starts[i];
            run.results.push_back(result);
            ops[i]->CompleteProcessing(result).Ignored();
        }
        // A failure counts whether the request holds it in its state or only as a Fail call.
        run.failed = request->HasFailed() || request->CountCalls("Fail") > 0;
        auto fails = request->CallsNamed("Fail");
        if (!fails.empty())
            run.failure = fails[0].status;
        return run;
    }
    // Linear search; an operation with no recorded completion gives a default, successful CStatus.
    CStatus ResultOf(CTransaction::COperation* op)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& c : m_completed)
            if (c.first == op)
                return c.second;
        return CStatus();
    }

    // Declared before request and transaction, so it is destroyed after them: members go in
    // reverse order of declaration.
    ArchiveSimHarness sim;
    ArchiveWiring wiring;
    std::unique_ptr<FakeRequest> request;
    // Declared after request so it is destroyed first, as it holds the request's pointer.
    std::unique_ptr<CFILETransaction> transaction;
    CConnectionParams server;
    std::string media;

    // Guards m_completed, which completion callbacks fill while RunJob and ResultOf read it.
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::pair<CTransaction::COperation*, CStatus>> m_completed;
};

// Another job of the same run beside a fixture's: a request of its own on the same archive, a
// transaction of its family (Make), and its operations run as the engine runs them.
class OtherJob
{
public:
    // Wires its own request to the fixture's archive interface, so both jobs' archive calls reach
    // one fake service.
    OtherJob(const ArchiveSimHarness& sim, ArchiveWiring& wiring)
    {
        request.archiveRoot = sim.LongRoot(E);
        wiring.Wire(request);
        request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus& status) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_completed.push_back({op, status});
            m_cond.notify_all();
            return CStatus();
        };
    }
    // Destroys the transaction while the request and the completion list are still alive.
    ~OtherJob() { transaction.reset(); }

    // Replaces any earlier transaction with one of the given family over this job's request and
    // returns it typed, for the family's own Add calls.
    template <class Transaction>
    Transaction& Make()
    {
        auto made = std::make_unique<Transaction>(&request);
        Transaction& family = *made;
        transaction = std::move(made);
        return family;
    }

    // Seals, starts every operation, completes each once its transfer reported (bounded); the
    // request's failure, or success.
    CStatus Run()
    {
        // A failed seal ends the run with that status and starts nothing.
        CStatus status = transaction->Seal();
        if (!status.IsOK())
            return status;
        const std::vector<CTransaction::COperation*> ops = request.Operations();
        std::vector<CStatus> starts;
        size_t started = 0;
        for (auto* op : ops)
        {
            starts.push_back(op->StartProcessing());
            // Counts successful starts (the bool adds as 0 or 1) as the number of completions to
            // wait for.
            started += starts.back().IsOK();
        }
        {
            std::unique_lock<std::mutex> lock(m_lock);
            EXPECT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(120), [&] { return m_completed.size() >= started; }))
                << "transfers did not complete";
        }
        for (size_t i = 0; i < ops.size(); ++i)
        {
            // A failed start stays the result; a started operation takes its reported result, and
            // stays OK if none was reported.
            CStatus result = starts[i];
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (const auto& [op, reported] : m_completed)
                    if (op == ops[i] && result.IsOK())
                        result = reported;
            }
            ops[i]->CompleteProcessing(result).Ignored();
        }
        // Returns the first Fail call's status only; unlike RunJob it does not consult HasFailed.
        const auto fails = request.CallsNamed("Fail");
        return fails.empty() ? CStatus() : fails.front().status;
    }

    // Public so tests can check Operations() after a refused Add.
    FakeRequest request;

private:
    // Before the transaction: its transfers may report while it goes.
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::pair<CTransaction::COperation*, CStatus>> m_completed;

public:
    // Held by its base type; Make hands the caller the typed reference.
    std::unique_ptr<CTransaction> transaction;
};
