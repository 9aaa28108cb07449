// The local and UNC family's transaction: one operation per file of a request.
#include "transfer/FILEClient.h"

#include <new>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "core/Request.h"
#include "transfer/LocalPaths.h"

static const char THIS_MODULE[] = "FILETransaction";

using OpType = CTransaction::COperation::OpType;


CFILETransaction::CFILETransaction(CRequest* request) : CTransaction(request), CFILEClient(this) {}

CFILETransaction::~CFILETransaction() = default;

void CFILETransaction::ProgressCallback(COperation*, DWORD bytes, DWORD files)
{
    AddTransferProgress(*this, bytes, files);
}

CStatus CFILETransaction::Initialise(CXMLNode& settings)
{
    CStatus status = ReadPathSetting(settings, "Path", Path);
    if (status.IsOK())
        status = CFILEClient::Initialise(settings);
    return status;
}

CStatus CFILETransaction::PrepareServer(const CConnectionParams& server, const std::wstring& remotePath,
                                        std::wstring& remote)
{
    CConnectionParams effective = m_configured;
    effective.Overwrite(server);
    // Another user than the one logged on so far needs a logon of its own.
    if (effective.User != m_effective.User || effective.Password != m_effective.Password)
        m_token.reset();
    m_effective = effective;
    remote = ApplyDriveLetterRule(m_effective.Server, remotePath);
    // A UNC path is reached through a share connection that logs in with the credentials itself.
    CStatus status = IsUnc(FullPath(remote)) ? CStatus() : LogOn();
    if (!status.IsOK())
        return status;
    if (!IsDriveOrUncPath(remote))
        return OS_ERROR_OBJ(ERROR_PATH_NOT_FOUND, remote.c_str());
    return CStatus();
}

CStatus CFILETransaction::AddArchiveOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                              const std::wstring& archivePath, const std::wstring& localFolder,
                                              const wchar_t* localName, const wchar_t* hashAlgorithm,
                                              const wchar_t* hashValue, bool move, bool listedLast)
{
    std::wstring root;
    CStatus status = CheckMetadataFilePlace(THIS_MODULE, *m_request, localFolder, localName ? localName : L"");
    if (status.IsOK())
        status = m_request->GetArchiveRoot(root);
    std::wstring remote;
    if (status.IsOK())
        status = PrepareServer(server, remotePath, remote);
    // A move deletes its source at the commit: no other job may restore to that name meanwhile,
    // nor move it.
    CServerNameClaim claim;
    if (status.IsOK() && move)
        status = claim.ClaimPaths(THIS_MODULE, {FullPath(remote)});
    ULONGLONG size = 0;
    if (status.IsOK())
        status = FileStatus(remote, size);
    std::wstring local;
    if (status.IsOK())
        status = BuildArchiveLocalPath(THIS_MODULE, root, archivePath, localFolder, localName ? localName : L"", local);
    if (!status.IsOK())
        return status;

    const std::wstring temporary = ArchiveTemporaryPath(local, hashAlgorithm);
    CFILEOperation* operation = NewOperation(move ? OpType::Move : OpType::Archive, localName, remote.c_str(),
                                             temporary.c_str(), local.c_str(), size);
    if (operation)
        operation->HoldServerNames(std::move(claim));
    return AddNewOperation(*this, THIS_MODULE, operation, static_cast<const CFILEClient&>(*this), hashAlgorithm,
                           hashValue, size, listedLast);
}

CStatus CFILETransaction::AddRestoreOperation(const CConnectionParams& server, const std::wstring& remotePath,
                                              const std::wstring& archivePath, const std::wstring& localFolder,
                                              const wchar_t* localName, bool listedLast)
{
    std::wstring root;
    CStatus status = m_request->GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    std::wstring name = localName ? localName : L"";
    if (localFolder.empty() && m_request->IsAssetMetadataFile(name))
        return CStatus();
    std::wstring remote;
    status = PrepareServer(server, remotePath, remote);
    std::wstring local;
    if (status.IsOK())
        status = BuildArchiveLocalPath(THIS_MODULE, root, archivePath, localFolder, name, local);
    // No temporary path from the settings: the operation picks a name of its own in the final
    // folder, so only the final name can be another running job's.
    CServerNameClaim claim;
    if (status.IsOK())
        status = claim.ClaimPaths(THIS_MODULE, {FullPath(remote)});
    if (!status.IsOK())
        return status;
    // The archived file is read as the service, as every archive-side step.
    ULONGLONG size = 0;
    status = ArchivedFileSize(THIS_MODULE, local, size);
    if (status.IsOK())
        status = CheckRestoreRules(server, remote);
    if (!status.IsOK())
        return status;
    CFILEOperation* operation = NewOperation(OpType::Restore, localName, remote.c_str(), L"", local.c_str(), size);
    if (operation)
        operation->HoldServerNames(std::move(claim));
    return AddNewOperation(*this, THIS_MODULE, operation, static_cast<const CFILEClient&>(*this), nullptr, nullptr,
                           size, listedLast);
}

CStatus CFILETransaction::CheckRestoreRules(const CConnectionParams& server, const std::wstring& remotePath)
{
    (void)server;
    // Nothing is deleted while the job is built; a final name that could not be replaced fails now.
    DWORD attributes = 0;
    DWORD code = PathAttributes(remotePath, attributes);
    return CheckFinalName(THIS_MODULE, code, attributes, remotePath, true);
}

CFILEOperation* CFILETransaction::NewOperation(LONG opType, const wchar_t* name, const wchar_t* remotePath,
                                               const wchar_t* temporaryPath, const wchar_t* localPath, ULONGLONG size)
{
    return new (std::nothrow) CFILEOperation(this, opType, name, remotePath, temporaryPath, localPath, size);
}
