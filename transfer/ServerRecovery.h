// The start's part of the commit journal for restores to media servers, shared by the transfer
// families: an entry an earlier run left (a stop that could not reach the server in time, a
// crash, an undo the server refused) is undone on the server, or finished when it had passed its
// commit point, and then removed. Each file gets an event: undone, finished, finished otherwise
// than the job meant (its old or its new file was gone), or left as found (and then the entry
// stays for the next start).
//
// The records (docs/transactions.md): S n family protocol server port user item-kind item-ID
// password-source; W op server upload final aside size (before the upload); I op server size
// stamp old-size old-stamp (once the upload is whole: what identifies it and the old file); A op
// server (before the final file goes aside); F op server aside-made (before the upload takes the
// final name); M op server folder (a folder the upload made); X op (its files are done with);
// the marks P, C and R.
//
// The start renames or deletes only a file it can show the job made: the upload or the old file
// by the identity the I record holds (an upload not yet whole by its own name and a size no
// larger than the job's). A name that holds anything else is left alone, named in the event, and
// the entry stays. An upload of a family whose uploads take their final names before the commit
// point is never taken from its own name past that point.
//
// A family supplies its server calls, logged in again as the job was (never with a password from
// the journal), and says when its uploads take their final names: the FTP family in the prepare,
// before the commit point; the SMB and local families at the commit, after it.
#pragma once
#include <memory>
#include <string>
#include "core/CommitJournal.h"
#include "core/FileObject.h"
#include "transfer/FileIdentity.h"
#include "transfer/Haulwick.h"

class CXMLNode;

// The server record of a restore's operation: the family, the effective login without its
// password, the list item that configured the job (its kind and ID) and where the password came
// from: "item" (the item holds it, so the next start reads it there), "request" (only the
// request had it: the next start can't log in) or "none".
HAULWICK_API JOURNAL_RECORD TransferJournalServer(const wchar_t* family, const CConnectionParams& effective,
                                                  const CConnectionParams& configured, const std::wstring& itemKind,
                                                  const std::wstring& itemID);

// The family names of the SMB share family and of the local and UNC path family.
constexpr wchar_t SMB_JOURNAL_FAMILY[] = L"smb";
constexpr wchar_t FILE_JOURNAL_FAMILY[] = L"file";

// One server of an entry, reached again by the start.
class HAULWICK_API CRecoveryServer
{
public:
    virtual ~CRecoveryServer();
    // Logs in with the recorded login (no password), after the item's settings when the password
    // came from there (item, else null); path: one of the entry's files on that server.
    virtual CStatus LogIn(const CConnectionParams& login, CXMLNode* item, const std::wstring& path) = 0;
    virtual CStatus Exists(const std::wstring& path, bool& exists) = 0;
    // Whether a file is there, and what identifies it (as the job's operations read it).
    virtual CStatus Identify(const std::wstring& path, bool& exists, FILE_IDENTITY& identity) = 0;
    // Never over an existing file.
    virtual CStatus Rename(const std::wstring& from, const std::wstring& to) = 0;
    virtual CStatus Delete(const std::wstring& path) = 0;
    // Only an empty folder goes; one that holds anything stays (no failure).
    virtual CStatus RemoveFolder(const std::wstring& folder) = 0;
    virtual void Close() = 0;
    // The server as events name it.
    virtual std::wstring Text(const CConnectionParams& login) const = 0;
};

struct RECOVERY_FAMILY
{
    const wchar_t* name;       // the family field of the "S" records
    bool renamesBeforeCommit;  // the upload takes its final name in the prepare
    std::unique_ptr<CRecoveryServer> (*server)();
    // A recorded path as the family's running jobs claim it (CServerNameClaim::ClaimPaths), from
    // the recorded login; null: claimed on the login's server as it stands.
    std::wstring (*claimedAs)(const CConnectionParams& login, const std::wstring& path) = nullptr;
};

// The task for an entry holding a server of the family, or null.
HAULWICK_API std::unique_ptr<CJournalTask> RecoverServerEntry(const RECOVERY_FAMILY& family, const std::wstring& path,
                                                              const JOURNAL_RECORDS& records);
