// Names on media servers that running jobs work on (a restore's upload and the final name it
// replaces): two jobs never write, move aside or delete the same server file at once, so one
// job's check for leftovers can never take another's upload for one.
//
// A claim names the server a job really reaches, not the server as a request spells it: an FTP
// job's by the address and port its control connection reached, the start's recovery (which has
// no connection yet) and the SMB and UNC names by every address the server's name resolves to. So
// "127.0.0.1", "localhost" and "LOCALHOST" are one place, and a claim meets every spelling that
// may be the same server.
//
// A name that does not resolve is claimed as written, and every later claim resolves it again: a
// job that reaches the server by an address the name resolves to by then meets it. The start's
// recovery also claims on the places the stopped job claimed on (its journal entry keeps them,
// Places()), so a server whose name no longer resolves is still met by its address; an entry that
// keeps none, with a name that does not resolve, holds its paths on every server of the family
// until it is finished.
//
// A claim belongs to one operation (or to the start's recovery of a stopped job). An operation's
// claim goes with its job's commit journal entry once its commit or undo is over, and is released
// when the entry is finished; an entry left for the next start (a commit that failed past its
// commit point, an undo that could not be finished) keeps it until the process ends: no later job
// may touch those names before the next start has finished with them. Process-wide; the
// registry's lock and the lock of the resolved names are leaves, never held together.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "core/FileObject.h"
#include "core/Status.h"
#include "platform/Sockets.h"
#include "transfer/Haulwick.h"

// A server file another job works on (its path, and who holds it).
constexpr DWORD EVT_SERVER_FILE_IN_USE = 0xC0001785;

class HAULWICK_API CServerNameClaim
{
public:
    // How long a server name's addresses are taken as resolved: the Add call of every file of a
    // clip claims, and a resolver that times out must not cost that per file.
    static constexpr ULONGLONG ResolvedLifeMilliseconds = 30000;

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

    // Claims the paths on an FTP server reached at this address and port (a control connection's
    // peer; paths compared without regard to case and to runs of separators, as a server that
    // ignores case reads them). A path held by another claim: 0xC0001785 naming it and its holder
    // (module), and nothing of this call is claimed.
    CStatus ClaimReached(const char* module, const SOCKADDR_IP& reached, const std::vector<std::wstring>& paths);
    // The same on the FTP server of the parameters (server and port, a service name looked up),
    // on every address the server resolves to; refused names are named with their holder.
    CStatus Claim(const char* module, const CConnectionParams& server, const std::vector<std::wstring>& paths);
    // The same for the SMB and local families, by full paths ("\\server\share\folder\file",
    // "X:\folder\file"): a share reached as an SMB server and by UNC paths is one place, and so is
    // a server named by its name and by its address.
    CStatus ClaimPaths(const char* module, const std::vector<std::wstring>& fullPaths);
    // The start's claims of a stopped job's names, as Claim and ClaimPaths, and also on the places
    // the job claimed them on (the text its Places() gave). With no place recorded, a server name
    // that does not resolve holds these paths on every server of the family.
    CStatus ClaimRecorded(const char* module, const CConnectionParams& server, const std::wstring& places,
                          const std::vector<std::wstring>& paths);
    CStatus ClaimPathsRecorded(const char* module, const std::wstring& places,
                               const std::vector<std::wstring>& fullPaths);
    // The servers this claim holds names on, as the commit journal keeps them: "ftp://<address>:<port>"
    // and "smb://<address>", separated by spaces (none for a drive's paths).
    std::wstring Places() const;
    void Release();
    // The names stay claimed for the rest of the process (see above).
    void Keep();
    bool Holds() const { return !m_keys.empty(); }

    // Whether any claim holds the path on the FTP server of the parameters (tests).
    static bool IsClaimed(const CConnectionParams& server, const std::wstring& path);

private:
    // keys[i] are the keys of paths[i], checked[i] keys of other spellings it may be that are only
    // looked at; one of them held by another claim refuses the call. unresolved: the places of
    // server names claimed as written, and whether no place of the job was recorded beside them.
    CStatus ClaimKeys(const char* module, const std::vector<std::vector<std::wstring>>& keys,
                      const std::vector<std::vector<std::wstring>>& checked,
                      const std::vector<std::pair<std::wstring, bool>>& unresolved,
                      const std::vector<std::wstring>& paths);

    std::vector<std::wstring> m_keys;
    Holder m_holder = Holder::Job;
    std::wstring m_entry;
    std::vector<std::wstring> m_places;
    // Unresolved server names this claim holds (their places), and whether no place was recorded.
    std::vector<std::pair<std::wstring, bool>> m_unresolved;
};
