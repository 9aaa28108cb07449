// Names on media servers that running jobs work on (a restore's upload and the final name it
// replaces): two jobs never write, move aside or delete the same server file at once, so one
// job's check for leftovers can never take another's upload for one.
//
// A claim belongs to one operation (or to the start's recovery of a stopped job). An operation's
// claim goes with its job's commit journal entry once its commit or undo is over, and is released
// when the entry is finished; an entry left for the next start (a commit that failed past its
// commit point, an undo that could not be finished) keeps it until the process ends: no later job
// may touch those names before the next start has finished with them. Process-wide; the
// registry's lock is a leaf.
#pragma once
#include <string>
#include <vector>
#include "core/FileObject.h"
#include "core/Status.h"
#include "transfer/Haulwick.h"

// A server file another job works on (its path, and who holds it).
constexpr DWORD EVT_SERVER_FILE_IN_USE = 0xC0001785;

class HAULWICK_API CServerNameClaim
{
public:
    CServerNameClaim() = default;
    // Releases what it holds, unless kept.
    ~CServerNameClaim();
    CServerNameClaim(CServerNameClaim&& other) noexcept;
    CServerNameClaim& operator=(CServerNameClaim&& other) noexcept;
    CServerNameClaim(const CServerNameClaim&) = delete;
    CServerNameClaim& operator=(const CServerNameClaim&) = delete;

    // Who holds the names, as a job refused them is told: a running job (the default), a job of
    // this run that ended before its commit or undo was over and left them to the next start, or
    // a job of an earlier run that the start finishes; entry: its commit journal entry. Applies to
    // what the claim holds and what it claims from now on.
    enum class Holder
    {
        Job,
        LeftForNextStart,
        EarlierRun,
    };
    void HeldBy(Holder holder, const std::wstring& entry);

    // Claims the paths on the server (protocol, server and port of the parameters; paths
    // compared without regard to case and to runs of separators, as a server that ignores case
    // reads them). A path held by another claim: 0xC0001785 naming it and its holder (module),
    // and nothing of this call is claimed.
    CStatus Claim(const char* module, const CConnectionParams& server, const std::vector<std::wstring>& paths);
    // The same for the SMB and local families, by full paths ("\\server\share\folder\file",
    // "X:\folder\file"): a share reached as an SMB server and by UNC paths is one place.
    CStatus ClaimPaths(const char* module, const std::vector<std::wstring>& fullPaths);
    void Release();
    // The names stay claimed for the rest of the process (see above).
    void Keep() { m_keys.clear(); }
    bool Holds() const { return !m_keys.empty(); }

    // Whether any claim holds the path (tests).
    static bool IsClaimed(const CConnectionParams& server, const std::wstring& path);

private:
    CStatus ClaimKeys(const char* module, const std::vector<std::wstring>& keys, const std::vector<std::wstring>& paths);

    std::vector<std::wstring> m_keys;
    Holder m_holder = Holder::Job;
    std::wstring m_entry;
};
