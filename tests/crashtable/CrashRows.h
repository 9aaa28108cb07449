// The rows of the crash table for the transfer families (CrashTable.h): an archive and a move of
// two files, and a restore of two files over old ones and one in a new folder, through a family's
// transaction as the engine runs it, over a simulated archive volume E:.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/crashtable/CrashTable.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/Haulwick.h"

namespace crashtable
{
constexpr wchar_t E = L'E';

// A file of a job: on the server (relative to the family's root, '/' separated) and in the
// archive (below Media), with the content the job brings.
struct File
{
    std::string server;
    std::string archived;
    std::string content;
    std::string old;  // a restore's old file at that name ("": the name is new)
};

// Two files of an archive or move: one at the object's top, one in a folder of it.
inline const std::vector<File> ARCHIVED = {{"src/a.bin", "obj/a.bin", "archived a.bin", ""},
                                    {"src/b.bin", "obj/sub/b.bin", "archived b.bin, a little longer", ""}};
// Three files of a restore: two over old files, one new two folders down, both made by the job.
inline const std::vector<File> RESTORED = {{"srv/a.mxf", "a.mxf", "new a.mxf", "old a.mxf"},
                                    {"srv/b.mxf", "b.mxf", "new b.mxf, longer than the old", "old b.mxf"},
                                    {"srv/new/deep/c.mxf", "c.mxf", "new c.mxf", ""}};

inline std::wstring Backslashed(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return WideFromUtf8(path);
}

// The world every row shares: the archive volume and the job's request over it.
class World
{
public:
    World()
    {
        sim.AddArchiveVolume(E);
        sim.WriteFile(E, "Media/keep", "");
        std::filesystem::remove(sim.PosixPath(E, "Media/keep"));
    }
    std::string ArchiveFolder() const { return sim.PosixPath(E, "Media"); }

    // A transaction of the family (made by make) over a new request; add gives it its
    // operations; then the operations run as the engine runs them.
    template <class Transaction>
    CStatus Run(const std::function<std::unique_ptr<Transaction>(FakeRequest&)>& make,
                const std::function<CStatus(Transaction&)>& add)
    {
        FakeRequest request;
        request.archiveRoot = sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        std::shared_ptr<void> archive = WireArchive(request);
        OperationRunner runner(request);
        std::unique_ptr<Transaction> transaction = make(request);
        CStatus status = add(*transaction);
        if (!status.IsOK())
            return status;
        return runner.Run(*transaction);
    }

    // Adds the archive or move of ARCHIVED (remote: the server's name of a file).
    template <class Transaction>
    static CStatus AddArchive(Transaction& transaction, const CConnectionParams& server, bool move,
                              const std::function<std::wstring(const std::string&)>& remote)
    {
        for (const File& file : ARCHIVED)
        {
            // "obj/<folder>/<name>": the folder inside the object, and the name.
            const size_t slash = file.archived.rfind('/');
            const std::string folder = slash > 3 ? file.archived.substr(4, slash - 4) : std::string();
            const std::string name = file.archived.substr(slash + 1);
            CStatus status = transaction.AddArchiveOperation(server, remote(file.server), L"Media\\obj",
                                                             Backslashed(folder), WideFromUtf8(name).c_str(), nullptr,
                                                             nullptr, move, false);
            if (!status.IsOK())
                return status;
        }
        return CStatus();
    }
    template <class Transaction>
    static CStatus AddRestore(Transaction& transaction, const CConnectionParams& server,
                              const std::function<std::wstring(const std::string&)>& remote)
    {
        for (const File& file : RESTORED)
        {
            CStatus status = transaction.AddRestoreOperation(server, remote(file.server), L"Media", L"",
                                                             WideFromUtf8(file.archived).c_str(), false);
            if (!status.IsOK())
                return status;
        }
        return CStatus();
    }
    // The archive's files of a restore.
    void FillArchive()
    {
        for (const File& file : RESTORED)
            sim.WriteFile(E, "Media/" + file.archived, file.content);
    }

    ArchiveSimHarness sim;
};

enum class Kind
{
    Archive,
    Move,
    Restore,
};

// Adds the job of the kind to a transaction of a family.
template <class Transaction>
CStatus AddJob(Transaction& transaction, Kind kind, const CConnectionParams& server,
               const std::function<std::wstring(const std::string&)>& remote)
{
    return kind == Kind::Restore ? World::AddRestore(transaction, server, remote)
                                 : World::AddArchive(transaction, server, kind == Kind::Move, remote);
}

// The rows of one family: write a file to its server, its job of a kind, a server name.
struct Family
{
    std::string name;
    Place server;
    std::function<void(const std::string& relative, const std::string& content)> write;
    std::function<CStatus(World&, Kind)> run;
    std::function<std::wstring(const std::string&)> remote;
    CConnectionParams params;
    std::function<void(const TempDir& home)> home;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

inline std::vector<Row> RowsOf(World& world, const Family& family)
{
    const Place archive{"the archive", world.ArchiveFolder(), true};
    auto row = [&](const std::string& what) {
        Row r;
        r.name = family.name + ": " + what;
        r.home = family.home;
        r.uid = family.uid;
        r.gid = family.gid;
        return r;
    };
    std::vector<Row> rows;
    for (bool move : {false, true})
    {
        Row r = row(move ? "a move of two files" : "an archive of two files");
        r.places = {family.server, archive};
        r.fill = [&family] {
            for (const File& file : ARCHIVED)
                family.write(file.server, file.content);
        };
        r.run = [&world, &family, move] { return family.run(world, move ? Kind::Move : Kind::Archive); };
        r.whenDone = Again::RefusedAsExisting;
        rows.push_back(r);
    }
    Row r = row("a restore of two files over old ones and one in a new folder");
    r.places = {family.server, archive};
    r.fill = [&world, &family] {
        world.FillArchive();
        for (const File& file : RESTORED)
            if (!file.old.empty())
                family.write(file.server, file.old);
    };
    r.run = [&world, &family] { return family.run(world, Kind::Restore); };
    rows.push_back(r);
    return rows;
}

// The job's item, from the home the next start reads it in too.
inline CXMLNode* HomeItem(CXMLDocument& document)
{
    CXMLNode* item = nullptr;
    EXPECT_TRUE(document.LoadFile().IsOK());
    EXPECT_TRUE(document.EnumerateNode(0, item).IsOK());
    return item;
}

}  // namespace crashtable
