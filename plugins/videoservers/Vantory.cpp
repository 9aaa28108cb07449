// The Vantory plug-in's transaction and operation.
#include "plugins/videoservers/Vantory.h"

#include <algorithm>
#include <new>
#include "core/ArchiveJournal.h"
#include "core/DirectoryWalker.h"
#include "core/FileObject.h"
#include "core/Request.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "transfer/TransferModel.h"

namespace {
const char MODULE[] = "Vantory";
const wchar_t* const KIND_TEXTS[CPinnacleFileAnalyser::KindCount] = {L"header", L"ft", L"info", L"std", L"mss"};
const wchar_t NO_NEXT_FILE[] = L"Iter == listPinnacleFiles.end()";

std::wstring Slashed(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

// A server path from the request reaches the server one CWD per component: a "." or ".."
// component would lead it out of its folder (87, before anything is sent).
CStatus CheckServerPath(const std::wstring& path)
{
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find_first_of(L"/\\", start);
        if (end == std::wstring::npos)
            end = path.size();
        const std::wstring_view component(path.data() + start, end - start);
        if (component == L"." || component == L"..")
            return CErrorNumber::OsError(MODULE, __LINE__, ERROR_INVALID_PARAMETER, path.c_str());
        start = end + 1;
    }
    return CStatus();
}

// The phases' client calls, all through the operation's own (virtual) client operations.
class VantorySteps : public CTransferSteps
{
public:
    explicit VantorySteps(CVantoryOperation& operation) : m_operation(operation) {}

    CStatus Connect() override { return m_operation.Connect(m_operation.GetEffectiveParams()); }
    CStatus Disconnect() override { return m_operation.Disconnect(); }
    CStatus ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_operation.ReadFile(remote, local, size, &CTransaction::COperation::ProgressCallback,
                                    &CTransaction::COperation::CompletionCallback, &m_operation);
    }
    CStatus WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size) override
    {
        return m_operation.WriteFile(remote, local, size, &CTransaction::COperation::ProgressCallback,
                                     &CTransaction::COperation::CompletionCallback, &m_operation);
    }
    CStatus FileSize(const std::wstring& path, ULONGLONG& size) override { return m_operation.FileStatus(path, size); }
    CStatus RenameFile(const std::wstring& from, const std::wstring& to) override
    {
        return m_operation.RenameFile(from, to);
    }
    CStatus DeleteFile(const std::wstring& path) override { return m_operation.DeleteFileW(path); }
    CStatus StopTransfer() override { return m_operation.StopTransfer(); }

private:
    CVantoryOperation& m_operation;
};
}  // namespace

// ---- the file classification

CPinnacleFileAnalyser::~CPinnacleFileAnalyser() = default;

int CPinnacleFileAnalyser::Classify(const std::wstring& name) const
{
    size_t dot = name.rfind(L'.');
    std::wstring text = dot != std::wstring::npos && dot + 1 < name.size() ? name.substr(dot + 1) : name;
    for (int kind = 0; kind < KindCount; ++kind)
    {
        if (text == KIND_TEXTS[kind])
            return kind + 1;
    }
    return NotClipFile;
}

// ---- the operation

CVantoryOperation::CVantoryOperation(CFTPTransaction* transaction, LONG opType, const wchar_t* name,
                                     const wchar_t* remotePath, const wchar_t* temporaryPath,
                                     const wchar_t* localPath, ULONGLONG size)
    : CFTPOperation(transaction, opType, name, remotePath, temporaryPath, localPath, size), m_currentSize(size)
{
}

CVantoryOperation::~CVantoryOperation() = default;

void CVantoryOperation::SetClipFiles(std::vector<ClipFile> files)
{
    listPinnacleFiles = std::move(files);
    m_index = 0;
}

CStatus CVantoryOperation::Start()
{
    if (m_ftpTransaction)
        m_ftpTransaction->CloseQueryConnection();
    VantorySteps steps(*this);
    return m_phases.Start(steps);
}

CStatus CVantoryOperation::Complete()
{
    // The next file of the set goes out on this connection, in the folder already reached.
    if (RedispatchRequired() && GetResult().IsOK())
        return CStatus();
    VantorySteps steps(*this);
    return m_phases.Complete(steps);
}

CStatus CVantoryOperation::PrepareToCommit()
{
    if (GetOpType() != Restore)
        return CFTPOperation::PrepareToCommit();
    // The commit counts one file for this operation; it carries every file of its set, and the
    // job's progress must not read "Completing Operation" once all of them are in place.
    if (listPinnacleFiles.size() > 1)
        GetTransaction()->FilesCommitted.fetch_add(static_cast<DWORD>(listPinnacleFiles.size() - 1));
    return CStatus();
}

CStatus CVantoryOperation::Rollback()
{
    if (GetOpType() != Restore)
        return CFTPOperation::Rollback();
    // Ends a transfer still running (the connection is closed whatever the server answers), then
    // deletes every file begun on a new one, so that no partial set stays.
    CStatus status = Disconnect();
    if (!m_written.empty())
    {
        CStatus cleaned = Connect(GetEffectiveParams());
        for (size_t i = 0; cleaned.IsOK() && i < m_written.size(); ++i)
            cleaned = DeleteFileW(m_written[i]);
        CStatus closed = Disconnect();
        if (cleaned.IsOK())
            cleaned = closed;
        if (cleaned.IsOK())
            m_written.clear();
        if (status.IsOK())
            status = cleaned;
    }
    // Over, whatever it could delete: no step of this job touches the set again, and nothing
    // recovers a Vantory set later, so another job may write it now.
    m_restoreNames.Release();
    return status;
}

CStatus CVantoryOperation::Commit()
{
    CStatus status = CFTPOperation::Commit();
    // The files took their final names as they were written: the commit changes nothing more.
    if (GetOpType() == Restore)
        m_restoreNames.Release();
    return status;
}

bool CVantoryOperation::RedispatchRequired()
{
    return m_index + 1 < listPinnacleFiles.size();
}

CStatus CVantoryOperation::Redispatch()
{
    if (m_index + 1 >= listPinnacleFiles.size())
        return CErrorGenMessage(MODULE, __LINE__)(EVT_UNSUPPORTED_OPERATION, NO_NEXT_FILE);
    const ClipFile& next = listPinnacleFiles[++m_index];
    size_t localEnd = m_localPath.rfind(L'\\');
    m_localPath = (localEnd == std::wstring::npos ? std::wstring() : m_localPath.substr(0, localEnd + 1)) + next.name;
    size_t remoteEnd = m_remotePath.rfind(L'/');
    m_remotePath =
        (remoteEnd == std::wstring::npos ? std::wstring() : m_remotePath.substr(0, remoteEnd + 1)) + next.name;
    m_name = next.name;
    m_currentSize = next.size;
    return CStatus();
}

CStatus CVantoryOperation::Connect(const CConnectionParams& params)
{
    if (IsConnected())
        return CStatus();
    // A connection the server has dropped is closed first, so that this one is a new login.
    CFTPClient::Disconnect().Ignored();
    m_directoryKnown = false;
    m_currentDirectory.clear();
    CStatus status = CFTPClient::Connect(params);
    ++m_logins;
    return status;
}

CStatus CVantoryOperation::Disconnect()
{
    CStatus status = CFTPClient::Disconnect();
    m_directoryKnown = false;
    m_currentDirectory.clear();
    return status;
}

bool CVantoryOperation::IsCurrentDirectoryKnown() const
{
    return m_directoryKnown && m_directoryLogin == m_logins && IsConnected();
}

CStatus CVantoryOperation::ChangeDirectory(const std::wstring& path, std::wstring& bare)
{
    size_t slash = path.rfind(L'/');
    bare = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (bare.empty())
        return CErrorNumber::OsError(MODULE, __LINE__, ERROR_INVALID_PARAMETER, path.c_str());
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    CStatus checked = CheckServerPath(path);
    if (!checked.IsOK())
        return checked;
    if (slash != std::wstring::npos && IsCurrentDirectoryKnown() && folder == m_currentDirectory)
        return CStatus();

    m_directoryKnown = false;
    m_currentDirectory.clear();
    CStatus status = SendCommand(L"CWD %s", L"/");
    if (status.IsOK())
        status = AwaitResponse(200, true);
    if (!status.IsOK())
        return status;
    std::wstring reached;
    size_t start = 0;
    while (status.IsOK() && slash != std::wstring::npos && start < slash)
    {
        size_t end = folder.find(L'/', start);
        if (end == std::wstring::npos)
            end = folder.size();
        const std::wstring component = folder.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        status = SendCommand(L"CWD %s", component.c_str());
        if (!status.IsOK())
            break;
        int code = PeekResponse();
        if (code == 500)
        {
            status = AwaitResponse(500, true);
            if (status.IsOK())
                status = SendCommand(L"MKD %s", component.c_str());
            if (status.IsOK())
                status = AwaitResponse(257, true);
            if (status.IsOK())
                status = SendCommand(L"CWD %s", component.c_str());
        }
        if (status.IsOK())
            status = AwaitResponse(200, true);
        if (status.IsOK())
            reached += (reached.empty() ? L"" : L"/") + component;
    }
    if (status.IsOK())
    {
        m_currentDirectory = reached;
        m_directoryKnown = true;
        m_directoryLogin = m_logins;
    }
    return status;
}

CStatus CVantoryOperation::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                                    TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                                    CTransaction::COperation* operation)
{
    std::wstring bare;
    CStatus status = ChangeDirectory(remote, bare);
    if (status.IsOK())
        status = CFTPClient::ReadFile(bare, local, size, progress, completion, operation);
    return status;
}

CStatus CVantoryOperation::WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                                     TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                                     CTransaction::COperation* operation)
{
    (void)size;  // the phases know the first file's size only; the current one is ours
    std::wstring bare;
    CStatus status = ChangeDirectory(remote, bare);
    bool deleted = false;
    if (status.IsOK() && GetOpType() == Restore && !IsClipSet())
    {
        // Latest possible point: a job that fails before its transfers leaves the old file.
        bool exists = false;
        status = FileStatus(bare, exists);
        if (status.IsOK() && exists)
        {
            RunJobStepSeam(L"delete", remote);
            status = CFTPClient::DeleteFileW(bare);
            deleted = status.IsOK();
        }
    }
    if (!status.IsOK())
        return status;
    // Listed before the transfer can end and the rollback read the list on another thread.
    const bool listed =
        GetOpType() == Restore && std::find(m_written.begin(), m_written.end(), remote) == m_written.end();
    if (listed)
        m_written.push_back(remote);
    if (deleted)
        RunJobStepSeam(L"upload", remote);
    status = CFTPClient::WriteFile(bare, local, m_currentSize, progress, completion, operation);
    // The file is the job's (its rollback deletes it) only once the server has begun writing it:
    // a STOR it refused left the old file as it was. A STOR whose answer never came counts as
    // refused: the file may be cut then, but a file the job can't show it touched is never
    // deleted. Without that answer no transfer was handed over, so nothing reads the list yet.
    if (listed && !status.IsOK() && !StoreBegun())
        m_written.pop_back();
    return status;
}

CStatus CVantoryOperation::CreatePath(const std::wstring& path)
{
    (void)path;
    return CStatus();
}

CStatus CVantoryOperation::RenameFile(const std::wstring& from, const std::wstring& to)
{
    return CErrorGenMessage(MODULE, __LINE__)(EVT_VANTORY_RENAME, from, to);
}

CStatus CVantoryOperation::DeleteFileW(const std::wstring& path)
{
    std::wstring bare;
    CStatus status = ChangeDirectory(path, bare);
    if (status.IsOK())
        status = CFTPClient::DeleteFileW(bare);
    return status;
}

CStatus CVantoryOperation::CheckTransferLength()
{
    if (GetOpType() == Archive || GetOpType() == Move)
        return CStatus();
    return CFTPClient::CheckTransferLength();
}

// ---- the transaction

CVantoryTransaction::CVantoryTransaction(CRequest* request) : CFTPTransaction(request)
{
}

CVantoryTransaction::~CVantoryTransaction() = default;

void CVantoryTransaction::ProgressCallback(COperation* operation, DWORD bytes, DWORD files)
{
    CFTPTransaction::ProgressCallback(operation, bytes, files);
}

CStatus CVantoryTransaction::Initialise(CXMLNode& settings)
{
    CStatus status = CFTPTransaction::Initialise(settings);
    if (status.IsOK())
        status = settings.GetMultiValueParameter("FileExtension", [this](XMLDomNode group, const XMLMemberMap&) {
            std::wstring text;
            const HRESULT refused = CXMLNode::TextResult(group, false, text);
            if (FAILED(refused))
                return CStatus(HResultError(MODULE, __LINE__, refused));  // the document's own result
            FileExtension.push_back(TrimWhiteSpace(text));
            return CStatus();
        });
    return status;
}

CFTPOperation* CVantoryTransaction::NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                                 const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size)
{
    return new (std::nothrow) CVantoryOperation(this, opType, name, remotePath, temporaryPath, localPath, size);
}

CStatus CVantoryTransaction::ConnectTo(const CConnectionParams& server)
{
    CConnectionParams wanted = m_configured;
    wanted.Overwrite(server);
    const CConnectionParams& now = m_effective;
    bool same = now.Protocol == wanted.Protocol && now.Server == wanted.Server && now.Port == wanted.Port &&
                now.User == wanted.User && now.Password == wanted.Password;
    if (IsConnected() && same)
        return CStatus();
    CFTPClient::Disconnect().Ignored();  // another server's connection, or one that has ended
    return CFTPClient::Connect(server);
}

void CVantoryTransaction::ArchiveCandidates(const std::wstring& path, const std::vector<std::wstring>& extensions,
                                            std::vector<std::wstring>& candidates, std::wstring& base)
{
    candidates.clear();
    size_t slash = path.rfind(L'/');
    size_t dot = path.rfind(L'.');
    // Only the last component can carry an extension: "v1.0/clip7" names a folder.
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
    {
        candidates.push_back(path.substr(dot));
        base = path.substr(0, dot);
    }
    else if (slash != std::wstring::npos)
    {
        candidates.push_back(L"." + path.substr(0, slash));
        candidates.insert(candidates.end(), extensions.begin(), extensions.end());
        base = path.substr(slash + 1);
    }
    else
    {
        candidates = extensions;
        base = path;
    }
}

CStatus CVantoryTransaction::PreProcessArchive(bool move)
{
    // Every object's server path first: a refused one leaves the server unasked.
    CStatus status;
    for (auto object = m_request->FileObjects.begin(); status.IsOK() && object != m_request->FileObjects.end();
         ++object)
    {
        size_t i = 0;
        status = object->FindBestInstance(L"ftp", i);
        if (status.IsOK())
            status = CheckServerPath(Slashed(object->BuildServerPath(Path, L"ftp", i)));
    }
    for (auto object = m_request->FileObjects.begin(); status.IsOK() && object != m_request->FileObjects.end();
         ++object)
        status = ArchiveObject(*object, move);
    // After AddArchiveOperation's own disconnect this finds nothing to close.
    CAutoLock lock(CTransaction::m_lock);
    CStatus closed = CFTPClient::Disconnect();
    if (status.IsOK())
        status = closed;
    return status;
}

CStatus CVantoryTransaction::ArchiveObject(CFileObject& object, bool move)
{
    size_t i = 0;
    CStatus status = object.FindBestInstance(L"ftp", i);
    if (!status.IsOK())
        return status;
    const CConnectionParams server = object.GetServer(L"ftp", i);
    const std::wstring path = Slashed(object.BuildServerPath(Path, L"ftp", i));
    std::vector<std::wstring> candidates;
    std::wstring base;
    ArchiveCandidates(path, FileExtension, candidates, base);

    // Every name is checked before anything is sent.
    const std::wstring archivePath = object.GetArchivePath();
    const std::wstring localFolder = object.GetLocalDirectoryName();
    status = CheckServerPath(path);
    if (status.IsOK())
        status = CheckRelativeName(archivePath, true);
    if (status.IsOK() && !localFolder.empty())
        status = CheckRelativeName(localFolder);
    for (size_t c = 0; status.IsOK() && c < candidates.size(); ++c)
    {
        status = CheckRelativeName(base + candidates[c]);
        if (status.IsOK())
            status = CheckMetadataFilePlace(MODULE, *m_request, localFolder, base + candidates[c]);
    }
    if (!status.IsOK())
        return status;

    std::wstring found;
    {
        CAutoLock lock(CTransaction::m_lock);
        status = ConnectTo(server);
        for (size_t c = 0; status.IsOK() && c < candidates.size() && found.empty(); ++c)
        {
            bool exists = false;
            status = FileStatus(base + candidates[c], exists);
            if (status.IsOK() && exists)
                found = base + candidates[c];
        }
    }
    if (!status.IsOK())
        return status;
    if (found.empty())
    {
        std::wstring tried;
        for (const std::wstring& candidate : candidates)
            tried += (tried.empty() ? L"" : L"; ") + base + candidate;
        return CErrorGenMessage(MODULE, __LINE__)(EVT_VANTORY_NO_CANDIDATE, path, tried.empty() ? L"none" : tried);
    }
    const std::wstring& algorithm = object.GetHashAlgorithm();
    const std::wstring& value = object.GetHashValue();
    return AddArchiveOperation(server, base, archivePath, localFolder, found.c_str(), algorithm.c_str(), value.c_str(),
                               move, false);
}

CStatus CVantoryTransaction::PreProcessRestore()
{
    std::wstring root;
    CStatus status = m_request->GetArchiveRoot(root);
    for (auto it = m_request->FileObjects.begin(); status.IsOK() && it != m_request->FileObjects.end(); ++it)
        status = RestoreObject(*it, root);
    m_claim.Release();  // a refused object's
    // The connection the names were claimed through; an operation may take it up again.
    CAutoLock lock(CTransaction::m_lock);
    CStatus closed = CFTPClient::Disconnect();
    if (status.IsOK())
        status = closed;
    return status;
}

CStatus CVantoryTransaction::ClaimServerNames(const CConnectionParams& server, const std::vector<std::wstring>& paths)
{
    // On the server the connection reached, however the request names it. A Vantory server can't
    // rename, so the job writes under the final names themselves: without the claim two jobs
    // writing one set would overwrite each other, and the first one's rollback would delete the
    // second's files.
    SOCKADDR_IP reached{};
    CStatus status;
    {
        CAutoLock lock(CTransaction::m_lock);
        status = ConnectTo(server);
        if (status.IsOK() && !ReachedServer(reached))
            status = CErrorNumber::OsError(MODULE, __LINE__, static_cast<DWORD>(WSAENOTCONN),
                                           m_effective.Server.c_str());
    }
    m_claim.Release();
    if (status.IsOK())
        status = m_claim.ClaimReached(MODULE, reached, paths);
    return status;
}

CStatus CVantoryTransaction::RestoreObject(CFileObject& object, const std::wstring& root)
{
    size_t i = 0;
    CStatus status = object.FindBestInstance(L"ftp", i);
    if (!status.IsOK())
        return status;
    const CConnectionParams server = object.GetServer(L"ftp", i);
    {
        // The operations made below copy these settings. An operation already started may close
        // the query connection meanwhile, under this lock.
        CAutoLock lock(CTransaction::m_lock);
        CConnectionParams wanted = m_configured;
        wanted.Overwrite(server);
        if (!SameLogin(m_effective, wanted))
            CFTPClient::Disconnect().Ignored();  // another object's server: its names are claimed there
        m_effective = wanted;
    }

    const std::wstring archivePath = object.GetArchivePath();
    status = CheckRelativeName(archivePath, true);
    if (!status.IsOK())
        return status;
    const std::wstring folder = root + archivePath;
    if (!LiesUnderRoot(folder, root))
        return CErrorNumber::OsError(MODULE, __LINE__, ERROR_INVALID_PARAMETER, folder.c_str());
    std::wstring names[KindCount];
    std::wstring other, otherFolder;
    status = CollectClipFiles(folder, archivePath, names, other, otherFolder);
    if (!status.IsOK())
        return status;

    const std::wstring localFolder = object.GetLocalDirectoryName();
    const bool clipSet = !names[Header - 1].empty() && !names[Ft - 1].empty() &&
                         (!names[Std - 1].empty() || !names[Mss - 1].empty());
    if (clipSet)
    {
        const std::wstring base = Slashed(object.BuildServerPath(Path, L"ftp", i));
        status = CheckServerPath(base);
        std::vector<std::wstring> paths;
        for (const std::wstring& name : names)
            if (!name.empty())
                paths.push_back(base + L"/" + name);
        if (status.IsOK())
            status = ClaimServerNames(server, paths);
        if (!status.IsOK())
            return status;
        m_pendingSet.clear();
        for (int k = 0; status.IsOK() && k < KindCount; ++k)
        {
            if (!names[k].empty())
                status = AddClipFileOperation(names[k], base + L"/" + names[k], archivePath, localFolder, true);
        }
        if (status.IsOK())
            status = FinishClipSet();
        m_pendingSet.clear();
        return status;
    }
    if (other.empty())
    {
        const std::wstring& guid = object.GetArchiveGUID();
        return CErrorGenMessage(MODULE, __LINE__)(EVT_VANTORY_NO_CLIP, guid.empty() ? object.GetLocalFileName() : guid);
    }
    const std::wstring remote = Slashed(object.BuildServerDirectoryPath(Path, L"ftp", i)) + L"/" + other;
    status = CheckServerPath(remote);
    if (status.IsOK())
        status = ClaimServerNames(server, {remote});
    if (!status.IsOK())
        return status;
    const std::wstring from = otherFolder.empty() ? localFolder
                              : localFolder.empty() ? otherFolder
                                                    : localFolder + L"\\" + otherFolder;
    return AddClipFileOperation(other, remote, archivePath, from, false);
}

CStatus CVantoryTransaction::CollectClipFiles(const std::wstring& folder, const std::wstring& archivePath,
                                              std::wstring (&names)[KindCount], std::wstring& other,
                                              std::wstring& otherFolder)
{
    for (std::wstring& name : names)
        name.clear();
    other.clear();
    otherFolder.clear();
    CDirectoryWalker walker;
    auto onFile = [&](const std::wstring& in, const std::wstring& name, const CDirectoryWalker::FILE_INFO&) {
        std::wstring below = in.size() > folder.size() + 1 ? in.substr(folder.size() + 1) : std::wstring();
        if (!below.empty() && below.back() == L'\\')
            below.pop_back();
        // An archive writes each file under its working name until the file is whole: a restore
        // never sends one, nor what lies beside it as if it were the whole object.
        const std::wstring working = ArchiveTemporaryPath(std::wstring(), nullptr);
        if (name.size() > working.size() &&
            EqualsNoCase(std::wstring_view(name).substr(name.size() - working.size()), working))
            return CStatus(CErrorGenMessage(MODULE, __LINE__)(EVT_VANTORY_CLIP_NOT_WHOLE,
                                                              below.empty() ? name : below + L"\\" + name, archivePath));
        int kind = Classify(name);
        if (kind != NotClipFile)
        {
            std::wstring& kept = names[kind - 1];
            if (kept.empty() || name.size() < kept.size())
                kept = name;
        }
        else if (!below.empty() || !m_request->IsAssetMetadataFile(name))
        {
            // Only the metadata file at the top is the asset's own; one deeper is a file like any.
            other = name;
            otherFolder = below;
        }
        return CStatus();
    };
    auto onFolder = [](const std::wstring&, const std::wstring&, const CDirectoryWalker::FILE_INFO&) {
        return CStatus();
    };
    return walker.WalkTree(folder, onFile, onFolder);
}

CStatus CVantoryTransaction::AddClipFileOperation(const std::wstring& name, const std::wstring& remote,
                                                  const std::wstring& archivePath, const std::wstring& localFolder,
                                                  bool clipFile)
{
    std::wstring root;
    CStatus status = m_request->GetArchiveRoot(root);
    if (status.IsOK())
        status = CheckRelativeName(archivePath, true);
    if (status.IsOK() && !localFolder.empty())
        status = CheckRelativeName(localFolder);
    if (status.IsOK())
        status = CheckRelativeName(name);
    if (!status.IsOK())
        return status;
    const std::wstring local = LocalPathFor(root, archivePath, localFolder, name);
    if (!LiesUnderRoot(local, root))
        return CErrorNumber::OsError(MODULE, __LINE__, ERROR_INVALID_PARAMETER, local.c_str());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(local.c_str(), &data))
        return CErrorNumber::OsError(MODULE, __LINE__, GetLastError(), local.c_str());
    const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;

    if (clipFile)
    {
        // Registered whole by FinishClipSet, so that the set's list is complete before its
        // operation can start.
        m_pendingSet.push_back({name, remote, local, size});
        return CStatus();
    }
    CFTPOperation* made = NewOperation(COperation::Restore, name.c_str(), remote.c_str(), L"", local.c_str(), size);
    if (!made)
        return CErrorGenMemory(MODULE, __LINE__)(sizeof(CVantoryOperation));
    status = RegisterRestore(static_cast<CVantoryOperation*>(made));
    if (status.IsOK())
    {
        TotalFiles.fetch_add(1);
        TotalBytes.fetch_add(size);
    }
    return status;
}

CStatus CVantoryTransaction::FinishClipSet()
{
    if (m_pendingSet.empty())
        return CStatus();
    const PendingFile& first = m_pendingSet.front();
    CFTPOperation* made = NewOperation(COperation::Restore, first.name.c_str(), first.remote.c_str(), L"",
                                       first.local.c_str(), first.size);
    if (!made)
        return CErrorGenMemory(MODULE, __LINE__)(sizeof(CVantoryOperation));
    CVantoryOperation* operation = static_cast<CVantoryOperation*>(made);
    std::vector<CVantoryOperation::ClipFile> files;
    ULONGLONG bytes = 0;
    for (const PendingFile& file : m_pendingSet)
    {
        files.push_back({file.name, file.size});
        bytes += file.size;
    }
    operation->SetClipFiles(std::move(files));
    CStatus status = RegisterRestore(operation);
    if (status.IsOK())
    {
        TotalFiles.fetch_add(static_cast<DWORD>(m_pendingSet.size()));
        TotalBytes.fetch_add(bytes);
    }
    return status;
}

CStatus CVantoryTransaction::RegisterRestore(CVantoryOperation* operation)
{
    // The names claimed for it go with it, and with it when it is refused.
    operation->HoldRestoreNames(std::move(m_claim));
    // A copy of the settings only: no restore preparation, so no media position and no volume.
    CStatus status = operation->CFTPClient::Initialise(static_cast<const CFTPClient&>(*this));
    if (status.IsOK())
        status = m_request->AddOperation(false, operation);
    if (!status.IsOK())
        delete operation;  // refused: nobody else holds it
    return status;
}
