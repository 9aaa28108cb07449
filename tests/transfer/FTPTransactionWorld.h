// The FTP transaction tests' world: a fake request over a simulated archive volume E:, a real FTP
// server on loopback and a CFTPTransaction, with the operations driven as the engine drives them.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/FTPClient.h"

namespace ftptest
{
constexpr wchar_t E = L'E';

inline std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

inline std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : Utf8FromWide(s.ErrorMessage());
}

// The upper-case digest of a file as an independent tool (md5sum, sha256sum) computes it.
inline std::wstring DigestOf(const std::string& tool, const std::string& path)
{
    std::string cmd = tool + " '" + path + "' > '" + path + ".sum'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = ReadWholeFile(path + ".sum");
    std::remove((path + ".sum").c_str());
    std::wstring hex = WideFromUtf8(text.substr(0, text.find(' ')));
    for (wchar_t& c : hex)
        c = static_cast<wchar_t>(towupper(c));
    return hex;
}

// The largest file the tests move: the whole path (size query, transfer, hash, check values,
// two-phase commit) runs in a few seconds under AddressSanitizer.
constexpr size_t kLargeFile = 16u << 20;

class FTPTransactionWorld
{
public:
    explicit FTPTransactionWorld(FtpServer::Kind kind, const std::string& mode = "plain", bool passive = true)
        : FTPTransactionWorld(OptionsOf(kind, mode), passive)
    {
    }
    explicit FTPTransactionWorld(const FtpServer::Options& options, bool passive = true)
    {
        server = std::make_unique<FtpServer>(options);
        sim.AddArchiveVolume(E);
        request.archiveRoot = sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        transaction = std::make_unique<CFTPTransaction>(&request);
        CConnectionParams p;
        p.Protocol = L"ftp";
        p.Server = L"127.0.0.1";
        p.Port = server->PortText();
        p.User = W(server->User());
        p.Password = W(server->Password());
        transaction->SetConfiguredParams(p);
        transaction->SetPassive(passive);
        transaction->Temp = L"temp";
    }
    ~FTPTransactionWorld()
    {
        // The operations disconnect when the transaction goes: its trace and the server's log
        // are complete only after that.
        const bool failed = testing::Test::HasFailure();
        transaction.reset();
        if (failed)
        {
            for (const std::wstring& l : request.TraceLines())
                std::fprintf(stderr, "trace: %s\n", Utf8FromWide(l).c_str());
            std::fprintf(stderr, "server log:\n%s\n", server->Log().c_str());
        }
    }

    // Starts every registered operation, completes each once its transfer reported (Complete,
    // then the completion work, as the engine's worker does), and returns the request's failure
    // (success when it did not fail); beforeCommit runs right before the last completion.
    CStatus Run(const std::function<void()>& beforeCommit = {}) { return runner.Run(*transaction, beforeCommit); }

    // The same with up to width operations running at once, as the engine runs them.
    CStatus RunConcurrently(size_t width) { return runner.Run(*transaction, {}, width); }

    static FtpServer::Options OptionsOf(FtpServer::Kind kind, const std::string& mode)
    {
        FtpServer::Options o;
        o.kind = kind;
        o.mode = mode;
        return o;
    }

    // Adds the restore of the archived file Media/<name> to remote.
    void AddRestore(const std::string& name, const std::string& remote, const std::string& content)
    {
        sim.WriteFile(E, "Media/" + name, content);
        CStatus s = transaction->AddRestoreOperation(CConnectionParams(), W(remote), L"\\Media", L"", W(name).c_str(),
                                                     false);
        ASSERT_TRUE(s.IsOK()) << Message(s);
    }

    std::string Archived(const std::string& inner) { return ReadWholeFile(sim.PosixPath(E, inner)); }
    bool InArchive(const std::string& inner) { return FileExists(sim.PosixPath(E, inner)); }
    size_t Traced(const std::wstring& prefix)
    {
        size_t n = 0;
        for (const std::wstring& l : request.TraceLines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    void ExpectNoPassword()
    {
        for (const std::wstring& l : request.TraceLines())
            EXPECT_EQ(l.find(W(server->Password())), std::wstring::npos) << Utf8FromWide(l);
    }

    std::unique_ptr<FtpServer> server;
    ArchiveSimHarness sim;
    FakeRequest request;
    std::shared_ptr<void> archive;
    std::unique_ptr<CFTPTransaction> transaction;
    OperationRunner runner{request};
};
}  // namespace ftptest
