// Archive and restore of Harmonic (Omneon) movies through the server's FTP view.
#include "plugins/videoservers/Quellory.h"
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>
#include "core/DirectoryWalker.h"
#include "core/FileObject.h"
#include "core/Request.h"
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "plugins/videoservers/ommedia/MovieDescription.h"

static const char THIS_MODULE[] = "Quellory";

namespace {
// Used twice: for a movie whose media count passes MaxMediaFiles, and for a movie description that
// does not parse. OpenMovie also compares the media layer's last error with it, to tell a
// description that omits itself.
constexpr DWORD ERROR_INVALID_DATA_CODE = 13;

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Components split at '\' and '/', empty ones skipped.
std::vector<std::wstring> Components(const std::wstring& text)
{
    // Leading, trailing and doubled separators give no empty parts. For example, "\\srv//a\b\"
    // gives srv, a, b.
    std::vector<std::wstring> parts;
    std::wstring current;
    for (wchar_t c : text)
    {
        if (IsSeparator(c))
        {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        }
        else
            current += c;
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// An index past the end gives an empty string. Callers can then compare the first or second
// component of a short path without a bounds check.
std::wstring Component(const std::vector<std::wstring>& parts, size_t index)
{
    return index < parts.size() ? parts[index] : std::wstring();
}

// The text without its first n characters; empty when it is not longer than n.
std::wstring CutFront(const std::wstring& text, size_t n)
{
    // CutFront(L"abc", 1) is "bc", while CutFront(L"ab", 2) and CutFront(L"ab", 5) are both empty.
    // A caller that cuts a prefix plus one separator therefore gets empty, not an exception, for a
    // path equal to the prefix.
    return n >= text.size() ? std::wstring() : text.substr(n);
}

void Replace(std::wstring& text, wchar_t from, wchar_t to)
{
    std::replace(text.begin(), text.end(), from, to);
}

// Lowers each character on its own through towlower in the current C locale. Only the case-blind
// check against CIFSPrefix uses it.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    // True only when text begins with every character of prefix, case included; an empty prefix
    // matches any text.
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

// Shortens common to the leading components it shares with path (compared without regard to
// case, split at '\' and '/'), each shared component keeping its following separator.
void MergeCommon(std::wstring& common, bool& first, const std::wstring& path)
{
    // The first path seeds common as it stands. The caller's flag, not an empty common, tells
    // whether any path has been seen, because merging can legitimately leave common empty.
    if (first)
    {
        common = path;
        first = false;
        return;
    }
    // a and b step through the two strings one component at a time, and keep is the length of
    // common through the separator after the last shared component. For example, common "A/b/c/"
    // and path "a/B/d/" share A and b, so common becomes "A/b/".
    size_t a = 0, b = 0, keep = 0;
    while (a < common.size() && b < path.size())
    {
        size_t endA = a, endB = b;
        while (endA < common.size() && !IsSeparator(common[endA]))
            ++endA;
        while (endB < path.size() && !IsSeparator(path[endB]))
            ++endB;
        if (endA >= common.size() || endB >= path.size())
            break;  // a last component without its separator is no folder
        if (!EqualsNoCase(std::wstring_view(common).substr(a, endA - a), std::wstring_view(path).substr(b, endB - b)))
            break;
        // Each side steps past its own separator, so a '\' on one side still lines up with a '/'
        // on the other.
        a = endA + 1;
        b = endB + 1;
        keep = a;
    }
    // When nothing is shared, common becomes empty; otherwise it ends at a separator.
    common.resize(keep);
}

// A '.' or '..' component (split at '\' and '/') would lead a built path out of its folder.
bool HasDotComponent(const std::wstring& text)
{
    // Only parts that are exactly "." or ".." count; names such as "..x" or "a.b" pass.
    for (const std::wstring& part : Components(text))
        if (part == L"." || part == L"..")
            return true;
    return false;
}

// The media path of a handle, as the server gives it (zero-filled 260-byte buffer).
bool MediaPath(OmMediaQueryEx& media, OmMediaId id, std::wstring& path)
{
    // Zeroed first so that strnlen finds an end even when the server fills every byte; a full
    // buffer is then read as exactly PathBufferSize bytes.
    char buffer[CQuelloryTransaction::PathBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    // When this returns false, MediaPathFailure reads the reason from GetLastError, so callers go
    // straight there.
    if (!media.getPath(id, buffer, sizeof(buffer)))
        return false;
    // The server's bytes are UTF-8 and are converted once here, so every later comparison works on
    // wide text.
    path = WideFromUtf8(std::string_view(buffer, strnlen(buffer, sizeof(buffer))));
    return true;
}

std::wstring Decimal(uint32_t value)
{
    return std::to_wstring(value);
}
}  // namespace

// m_owner keeps the request, whose file objects and archive root the PreProcess calls use; the
// media query is built for MediaAPIVersion.
CQuelloryTransaction::CQuelloryTransaction(CRequest* request)
    : CFTPTransaction(request), m_owner(request), m_media(MediaAPIVersion)
{
}

CQuelloryTransaction::~CQuelloryTransaction() = default;

// Passes the report on to the FTP transaction and touches no state of this class.
void CQuelloryTransaction::ProgressCallback(COperation* operation, DWORD bytes, DWORD files)
{
    CFTPTransaction::ProgressCallback(operation, bytes, files);
}

CStatus CQuelloryTransaction::Initialise(CXMLNode& settings)
{
    // The base keys are read first. Each key below is read only while status is still OK, so the
    // first failure skips the rest.
    CStatus status = CFTPTransaction::Initialise(settings);
    if (status.IsOK() && settings.ParameterExists("CIFSPrefix"))
    {
        std::wstring value;
        status = settings.GetParameter("CIFSPrefix", value);
        if (status.IsOK())
        {
            // Kept with '\' whatever the configuration used, because ArchiveFile compares it with
            // media paths that already use '\'.
            Replace(value, L'/', L'\\');
            CIFSPrefix = value;
        }
    }
    if (status.IsOK() && settings.ParameterExists("FTPPrefix"))
    {
        std::wstring value;
        status = settings.GetParameter("FTPPrefix", value);
        if (status.IsOK())
        {
            // Kept with '/' so it can lead an FTP path directly.
            Replace(value, L'\\', L'/');
            FTPPrefix = value;
        }
    }
    if (status.IsOK())
        status = settings.GetMultiValueParameter("FileExtension", [this](XMLDomNode group, const XMLMemberMap&) -> CStatus {
            std::wstring text;
            // A failed HRESULT from reading an entry's text ends the whole parameter read with
            // that result.
            const HRESULT refused = CXMLNode::TextResult(group, false, text);
            if (FAILED(refused))
                return HRESULT_ERROR(refused);  // the document's own result
            FileExtension.push_back(TrimWhiteSpace(text));
            return CStatus();
        });
    return status;
}

// ---- archive ------------------------------------------------------------------------------------

CStatus CQuelloryTransaction::PreProcessArchive(bool move)
{
    CStatus status;
    if (!m_owner)
        return HRESULT_ERROR(E_POINTER);
    // Files are archived in request order, and the first failure ends the loop. Operations added
    // for earlier files stay added.
    for (CFileObject& file : m_owner->FileObjects)
    {
        status = ArchiveFile(file, move);
        if (!status.IsOK())
            break;
    }
    return status;
}

CStatus CQuelloryTransaction::DerivePrefixes(CFileObject& file, size_t ftpInstance, const std::wstring& serverPath)
{
    // Without a file-share path there is nothing to compare the FTP folder with.
    if (serverPath.empty())
        return MESSAGE_ERROR(EVT_QUELLORY_NO_MEDIA_CONNECTION, file.GetRemoteName());
    const std::wstring ftpDirectory = file.BuildServerDirectoryPath(Path, L"ftp", ftpInstance) + L"/";
    const std::vector<std::wstring> ftpParts = Components(ftpDirectory);
    const std::vector<std::wstring> serverParts = Components(serverPath);
    // Only the first two FTP components and the first share component decide the prefixes.
    const std::wstring f1 = Component(ftpParts, 0), f2 = Component(ftpParts, 1), s1 = Component(serverParts, 0);
    // For example, FTP folder "/fs0/clips/" and share path "\fs0\clips\x" both start with fs0, so
    // CIFSPrefix and FTPPrefix both become fs0.
    if (EqualsNoCase(f1, s1))
    {
        if (CIFSPrefix.empty())
            CIFSPrefix = s1;
        if (FTPPrefix.empty())
            FTPPrefix = f1;
        return CStatus();
    }
    // Otherwise the FTP view must hold the share one level down. For example, FTP "/root/fs0/..."
    // with share "\fs0\..." gives CIFSPrefix fs0 and FTPPrefix "root/fs0". Configured values are
    // never replaced, and values set here stay for later files even when the check below fails.
    if (CIFSPrefix.empty())
        CIFSPrefix = s1;
    if (FTPPrefix.empty())
        FTPPrefix = f1 + L"/" + s1;
    if (!EqualsNoCase(f2, s1))
        return MESSAGE_ERROR(EVT_QUELLORY_FTP_PREFIX_MISMATCH, ftpDirectory, serverPath);
    return CStatus();
}

CStatus CQuelloryTransaction::OpenMovie(CFileObject& file, const std::wstring& protocol, std::wstring& serverName,
                                        std::wstring& serverPath)
{
    // Protocol is cleared first, so afterwards it is set only if the file's server for that
    // protocol supplies one.
    CConnectionParams connection = GetConfiguredParams();
    connection.Protocol.clear();
    if (!protocol.empty())
        connection.Overwrite(file.GetServer(protocol, 0));
    if (connection.Protocol.empty())
        return MESSAGE_ERROR(EVT_QUELLORY_NO_MEDIA_CONNECTION, file.GetRemoteName());
    serverName = connection.GetServerName();

    std::wstring lastTried, lastCandidate;
    DWORD lastError = 0;
    bool omitsItself = false;
    // The outer loop runs over server instances 0, 1, … until an instance has no protocol. The
    // inner loop tries each FileExtension, then the bare name on the extra pass where candidate
    // equals the count.
    for (size_t instance = 0; !serverName.empty();)
    {
        for (size_t candidate = 0; candidate <= FileExtension.size(); ++candidate)
        {
            const std::wstring extension = candidate < FileExtension.size() ? FileExtension[candidate] : L"";
            lastTried = serverName;
            // Server name, path and extension are joined as they stand, with no separator added.
            lastCandidate = serverName + serverPath + extension;
            // Cleared so that a failure which sets no code leaves lastError at 0, which the switch
            // below reports as a movie not opened.
            SetLastError(0);
            if (m_media.setFile(Utf8FromWide(lastCandidate).c_str(), false))
            {
                // A match through an extension renames the file object and extends serverPath.
                // ArchiveFile's later test that marks the movie's own entry then sees the full
                // name.
                if (!extension.empty())
                {
                    CStatus status = file.SetExtension(extension);
                    if (!status.IsOK())
                        return status;
                    serverPath += extension;
                }
                return CStatus();
            }
            lastError = GetLastError();
            // omitsItself is asked only for the invalid-data code, and only the last attempt's
            // answer counts.
            omitsItself = lastError == ERROR_INVALID_DATA_CODE && m_media.descriptionOmitsItself();
            // Only not-found moves on to the next candidate; any other error abandons this
            // instance's remaining candidates and moves on to the next instance.
            if (lastError != ERROR_FILE_NOT_FOUND)
                break;
        }
        ++instance;
        CConnectionParams next = GetConfiguredParams();
        next.Protocol.clear();
        next.Overwrite(file.GetServer(protocol, instance));
        if (next.Protocol.empty())
        {
            serverName.clear();
            break;
        }
        serverName = next.GetServerName();
        // Each further instance rebuilds serverPath for that instance. When the instances run out,
        // serverName is empty.
        serverPath = file.BuildServerPath(Path, protocol, instance);
    }
    // Reached only when no candidate opened; lastError, lastTried and lastCandidate all come from
    // the last attempt.
    switch (lastError)
    {
    case 0:
        return MESSAGE_ERROR(EVT_QUELLORY_MOVIE_NOT_OPENED, serverPath);
    case ERROR_FILE_NOT_FOUND:
        return MESSAGE_ERROR(EVT_QUELLORY_MOVIE_NOT_FOUND, serverPath);
    // lastTried names the server of the last attempt, because serverName has been cleared by now.
    case ERROR_BAD_NETPATH:
        if (!lastTried.empty())
            return MESSAGE_ERROR(EVT_QUELLORY_SERVER_NOT_FOUND, lastTried);
        return OS_ERROR(lastError);
    default:
        // A description that does not list itself would be archived without its own file.
        if (omitsItself)
            return MESSAGE_ERROR(EVT_QUELLORY_MOVIE_OMITS_ITSELF, lastCandidate);
        // 13: the file is no movie description (docs/videoservers.md says what one holds).
        return OS_ERROR_OBJ(lastError, lastCandidate.c_str());
    }
}

CStatus CQuelloryTransaction::ArchiveFile(CFileObject& file, bool move)
{
    // The file-share connection: omfs, else cifs, instance 0.
    std::wstring protocol;
    // omfs is preferred over cifs. With neither, protocol stays empty, and a movie is then refused
    // by OpenMovie.
    if (file.GetServer(L"omfs", 0).IsProtocol(L"omfs"))
        protocol = L"omfs";
    else if (file.GetServer(L"cifs", 0).IsProtocol(L"cifs"))
        protocol = L"cifs";
    std::wstring serverPath = file.BuildServerPath(Path, protocol, 0);

    size_t ftpInstance = 0;
    // The FTP instance chosen here gives both the folder the prefixes are derived from and the
    // server the operations use.
    CStatus status = file.FindBestInstance(L"ftp", ftpInstance);
    if (!status.IsOK())
        return status;
    // Derived only while either prefix is missing; once both are set, every later file reuses
    // them.
    if (CIFSPrefix.empty() || FTPPrefix.empty())
    {
        status = DerivePrefixes(file, ftpInstance, serverPath);
        if (!status.IsOK())
            return status;
    }

    const CConnectionParams ftpServer = file.GetServer(L"ftp", ftpInstance);
    const std::wstring archivePath = file.GetArchivePath();
    const std::wstring hashAlgorithm = file.GetHashAlgorithm();
    const std::wstring hashValue = file.GetHashValue();
    // A non-asset file, when no extensions are configured, becomes one FTP archive operation and
    // no movie is opened.
    if (!file.IsAsset() && FileExtension.empty())
        return AddArchiveOperation(ftpServer, file.BuildServerPath(Path, L"ftp", ftpInstance), archivePath,
                                   file.GetLocalDirectoryName(), file.GetLocalFileName().c_str(),
                                   hashAlgorithm.c_str(), hashValue.c_str(), move, false);

    std::wstring serverName;
    status = OpenMovie(file, protocol, serverName, serverPath);
    if (!status.IsOK())
        return status;

    OmMediaInfo info;
    std::memset(&info, 0, sizeof(info));
    // getMovieInfo works on the movie OpenMovie just opened through setFile, so the two must run
    // in that order.
    if (!m_media.getMovieInfo(&info))
        return OS_ERROR(GetLastError());
    if (info.numMediaFiles > MaxMediaFiles)
        return OS_ERROR(ERROR_INVALID_DATA_CODE);
    const uint32_t count = info.numMediaFiles;

    // First pass: the deepest folder all media files share, below the server name. Every path is
    // also checked here, so a movie that would lead a file out of its folder adds nothing.
    std::wstring common;
    bool first = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        // A media file without a handle is passed over here, but the second pass refuses it.
        OmMediaId id = m_media.getMediaId(i);
        if (!id)
            continue;
        std::wstring path;
        if (!MediaPath(m_media, id, path))
            return MediaPathFailure(i, id, serverPath);
        std::wstring below = path;
        Replace(below, L'/', L'\\');
        // The server name is removed only for the dot check. The folder merged below still carries
        // it and is cut after the loop.
        if (StartsWith(below, serverName))
            below = below.substr(serverName.size());
        if (HasDotComponent(below))
            return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, path.c_str());
        Replace(path, L'\\', L'/');
        // A path with no '/' adds no folder to common.
        const size_t slash = path.rfind(L'/');
        if (slash == std::wstring::npos)
            continue;
        // directory keeps its trailing '/' but loses its leading ones, matching how the server
        // name's leading '\' are skipped below.
        std::wstring directory = path.substr(0, slash + 1);
        directory.erase(0, directory.find_first_not_of(L'/'));
        if (directory.find_first_not_of(L'/') == std::wstring::npos)
            directory.clear();
        MergeCommon(common, first, directory);
    }
    // For example, serverName "\\srv" and common "srv/fs0/clips/": leading is 2, so 3 characters
    // are cut, leaving "/fs0/clips/", which then becomes "\fs0\clips\".
    size_t leading = 0;
    while (leading < serverName.size() && serverName[leading] == L'\\')
        ++leading;
    common = CutFront(common, serverName.size() - leading);
    Replace(common, L'/', L'\\');

    // Second pass: where each media file goes. Every file of the movie is checked before the
    // first of its operations is added, so a refused movie adds none.
    struct MediaFile
    {
        std::wstring ftpPath, folder, name;
        bool movie = false;
    };
    std::vector<MediaFile> media;
    for (uint32_t i = 0; i < count; ++i)
    {
        OmMediaId id = m_media.getMediaId(i);
        if (!id)
            return MESSAGE_ERROR(EVT_QUELLORY_MEDIA_NO_HANDLE, Decimal(i));
        std::wstring path;
        if (!MediaPath(m_media, id, path))
            return MediaPathFailure(i, id, serverPath);
        Replace(path, L'/', L'\\');
        if (path.empty())
            return MESSAGE_ERROR(EVT_QUELLORY_MEDIA_PATH_EMPTY, Decimal(i));
        // Unlike the first pass, a media path outside the server name is refused here.
        if (!StartsWith(path, serverName))
            return MESSAGE_ERROR(EVT_QUELLORY_MEDIA_OUTSIDE_SERVER, path, serverPath);
        // From here on, path begins below the server, for example "\fs0\clips\a.mxf".
        path = path.substr(serverName.size());
        if (HasDotComponent(path))
            return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, path.c_str());

        MediaFile entry;
        entry.ftpPath = path;
        Replace(entry.ftpPath, L'\\', L'/');
        std::wstring relative;
        // relative decides the folder and name in the archive. When Path is set, the FTP form must
        // start with it, and Path plus one separator are cut away.
        if (Path.empty())
            relative = path;
        else
        {
            if (!StartsWith(entry.ftpPath, Path))
                return MESSAGE_ERROR(EVT_QUELLORY_MEDIA_OUTSIDE_PATH, entry.ftpPath, serverPath);
            relative = CutFront(path, Path.size() + 1);
        }
        // For a URL object the share prefix decides instead. With CIFSPrefix "fs0", FTPPrefix
        // "root/fs0" and path "fs0\clips\a.mxf", relative becomes "clips\a.mxf" and the FTP path
        // "root/fs0/clips/a.mxf". The prefix test is case-blind, but the cut is by length.
        if (file.IsURL() && !CIFSPrefix.empty())
        {
            if (!StartsWith(Lower(path), Lower(CIFSPrefix)))
                return MESSAGE_ERROR(EVT_QUELLORY_CIFS_PREFIX_MISMATCH, path, CIFSPrefix);
            relative = CutFront(path, CIFSPrefix.size() + 1);
            if (!FTPPrefix.empty())
            {
                entry.ftpPath = FTPPrefix + CutFront(path, CIFSPrefix.size());
                Replace(entry.ftpPath, L'\\', L'/');
            }
        }
        // An entry whose path equals serverPath, as OpenMovie extended it, is the movie itself. It
        // is flagged so, and below it gets no essence metadata.
        entry.movie = path == serverPath;

        Replace(relative, L'/', L'\\');
        // Removing common keeps only the layout below the shared folder; this comparison is
        // case-sensitive.
        if (!common.empty() && StartsWith(relative, common))
            relative = relative.substr(common.size());
        // The last '\' splits folder from name, so a file directly in the common folder has an
        // empty folder.
        const size_t cut = relative.rfind(L'\\');
        if (cut == std::wstring::npos)
            entry.name = relative;
        else
        {
            entry.folder = relative.substr(0, cut);
            entry.name = relative.substr(cut + 1);
        }
        // Folder and name become part of an archive path; the metadata file's place is its own.
        status = CheckRelativeName(entry.folder);
        if (status.IsOK())
            status = CheckRelativeName(entry.name);
        if (status.IsOK())
            status = CheckMetadataFilePlace(THIS_MODULE, *m_owner, entry.folder, entry.name);
        if (!status.IsOK())
            return status;
        media.push_back(std::move(entry));
    }
    // Added in media order. The loop stops at the first failure, and operations already added
    // stay.
    for (auto entry = media.begin(); entry != media.end() && status.IsOK(); ++entry)
    {
        status = AddArchiveOperation(ftpServer, entry->ftpPath, archivePath, entry->folder, entry->name.c_str(),
                                     hashAlgorithm.c_str(), hashValue.c_str(), move, entry->movie);
        if (status.IsOK() && !entry->movie)
            status = file.AddEssenceFileMetadata(entry->folder, entry->name);
    }
    return status;
}

CStatus CQuelloryTransaction::MediaPathFailure(uint32_t index, OmMediaId id, const std::wstring& serverPath)
{
    // Read before anything else can overwrite the code getPath left.
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER)
        return OS_ERROR(code);
    // Asked for again only to name the file in the message; the movie stays refused even if the
    // path fits now.
    std::vector<char> buffer(NamingBufferSize, 0);
    const std::wstring entry = m_media.getPath(id, buffer.data(), NamingBufferSize)
                                   ? WideFromUtf8(std::string_view(buffer.data(), strnlen(buffer.data(), NamingBufferSize)))
                                   : L"(longer than " + Decimal(NamingBufferSize - 1) + L" bytes)";
    return MESSAGE_ERROR(EVT_QUELLORY_MEDIA_PATH_TOO_LONG, serverPath, Decimal(index), entry);
}

// ---- restore ------------------------------------------------------------------------------------

CStatus CQuelloryTransaction::PreProcessRestore()
{
    if (!m_owner)
        return HRESULT_ERROR(E_POINTER);
    std::wstring root;
    // Every object's archive path lies below this root.
    CStatus status = m_owner->GetArchiveRoot(root);
    if (!status.IsOK())
        return status;
    // Every object is looked at in the archive before the first operation is added, so a
    // request that can't be restored whole sends nothing to the server.
    std::vector<PlannedRestore> plan;
    // Planning stops at the first object that fails, and then the loop below adds nothing.
    for (auto file = m_owner->FileObjects.begin(); status.IsOK() && file != m_owner->FileObjects.end(); ++file)
        status = PlanRestore(*file, root, plan);
    // Added in plan order, which for each object puts its media before its description.
    for (auto entry = plan.begin(); status.IsOK() && entry != plan.end(); ++entry)
        status = AddRestoreOperation(entry->server, entry->remote, entry->archivePath, entry->folder,
                                     entry->name.c_str(), entry->listedLast);
    return status;
}

CStatus CQuelloryTransaction::PlaceTemp(CFileObject& file, const std::wstring& ftpBase)
{
    // As DerivePrefixes does for archive, only the first share component is compared with the
    // first two FTP components.
    std::wstring share;
    if (file.GetServer(L"omfs", 0).IsProtocol(L"omfs"))
        share = file.BuildServerDirectoryPath(Path, L"omfs", 0);
    else if (file.GetServer(L"cifs", 0).IsProtocol(L"cifs"))
        share = file.BuildServerDirectoryPath(Path, L"cifs", 0);
    if (share.empty())
        return MESSAGE_ERROR(EVT_QUELLORY_NO_SHARE_FOLDER, ftpBase);
    const std::vector<std::wstring> ftpParts = Components(ftpBase);
    const std::vector<std::wstring> shareParts = Components(share);
    const std::wstring f1 = Component(ftpParts, 0), f2 = Component(ftpParts, 1), s1 = Component(shareParts, 0);
    if (EqualsNoCase(f1, s1))
    {
        // Temp gains the FTP root so that it lies in the clip's FTP tree. For example, FTP base
        // "/fs0/clips/" and share "fs0\clips" turn "work" into "fs0/work".
        Temp = f1 + L"/" + Temp;
        return CStatus();
    }
    // Temp is changed before the check, so it holds a '/' even on a mismatch, and PlanRestore will
    // not place it again.
    Temp = f1 + L"/" + s1 + L"/" + Temp;
    if (!EqualsNoCase(f2, s1))
        return MESSAGE_ERROR(EVT_QUELLORY_FTP_SHARE_MISMATCH, ftpBase, share);
    return CStatus();
}

CStatus CQuelloryTransaction::PlanRestore(CFileObject& file, const std::wstring& root, std::vector<PlannedRestore>& plan)
{
    size_t ftpInstance = 0;
    CStatus status = file.FindBestInstance(L"ftp", ftpInstance);
    if (!status.IsOK())
        return status;
    const std::wstring ftpBase = file.BuildServerDirectoryPath(Path, L"ftp", ftpInstance) + L"/";
    // Placed only while Temp is a bare name: the first object places it and later objects reuse
    // it.
    if (!Temp.empty() && Temp.find(L'/') == std::wstring::npos)
    {
        status = PlaceTemp(file, ftpBase);
        if (!status.IsOK())
            return status;
    }

    const CConnectionParams ftpServer = file.GetServer(L"ftp", ftpInstance);
    const std::wstring archivePath = file.GetArchivePath();
    // A non-asset file with no extensions configured becomes one restore of its archived file.
    if (!file.IsAsset() && FileExtension.empty())
    {
        plan.push_back({ftpServer, file.BuildServerPath(Path, L"ftp", ftpInstance), archivePath,
                        file.GetLocalDirectoryName(), file.GetLocalFileName(), false});
        return CStatus();
    }

    // A clip: its movie description and the files it names, in the same layout below the FTP
    // folder. Nothing else of the folder goes to the server (a file a job left half written, under
    // its working name or another). The asset metadata file at the top is not restored and takes
    // no part in the common folder; a media file of that name in a subfolder is restored like any
    // other.
    const std::wstring archived = root + archivePath;
    // Maps an archived folder to its place below the clip folder. For example, archived
    // "D:\arc\c1" with folder "D:\arc\c1\sub\" gives "sub", and the clip folder itself gives
    // empty.
    auto below = [&archived](const std::wstring& folder) {
        std::wstring local = CutFront(folder, archived.size() + 1);
        if (!local.empty() && local.back() == L'\\')
            local.pop_back();
        return local;
    };
    std::wstring common, metadataFile;
    std::set<std::wstring> archivedFiles;
    bool first = true;
    CDirectoryWalker walker;
    status = walker.WalkTree(
        archived,
        [&](const std::wstring& folder, const std::wstring& name, const CDirectoryWalker::FILE_INFO&) {
            const std::wstring local = below(folder);
            // Only the asset metadata file directly in the clip folder is set aside; every other
            // file feeds common and the archived names.
            if (local.empty() && m_owner->IsAssetMetadataFile(name))
                metadataFile = name;
            else
            {
                MergeCommon(common, first, folder);
                archivedFiles.insert(local.empty() ? name : local + L"\\" + name);
            }
            return CStatus();
        },
        [](const std::wstring&, const std::wstring&, const CDirectoryWalker::FILE_INFO&) { return CStatus(); });
    // Only the walker fails here: a folder the archive does not hold is named as such.
    const DWORD missing = status.ErrorCode();
    // Only a system not-found error from the walker becomes "not in archive"; any other failure
    // skips the checks below and is returned.
    if (status.ErrorEvent() == EVT_SYSTEM_ERROR && (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND))
        return MESSAGE_ERROR(EVT_NOT_IN_ARCHIVE, archived);
    // When an asset metadata file is present, each essence file it names must have been archived.
    if (status.IsOK() && !metadataFile.empty())
        status = CheckEssenceFiles(file, root, archivePath + L"\\" + metadataFile, archivedFiles);
    // The clip's own list of its files is its movie description, whatever metadata it has.
    std::wstring description;
    std::set<std::wstring> described;
    // first still true means no file other than the metadata file was found. There is then no
    // common folder and no description, so nothing is planned and the object fails below.
    const std::wstring commonFolder = first ? std::wstring() : below(common);
    if (status.IsOK() && !first)
        status = CheckDescribedMedia(file, root, commonFolder, archivedFiles, description, described);
    if (!status.IsOK())
        return status;

    // before marks where this object's entries start in the shared plan.
    const size_t before = plan.size();
    std::vector<PlannedRestore> last;
    CDirectoryWalker files;
    status = files.WalkTree(archived, [&](const std::wstring& folder, const std::wstring& name,
                                          const CDirectoryWalker::FILE_INFO&) {
        const std::wstring local = below(folder);
        if (local.empty() && m_owner->IsAssetMetadataFile(name))
            return CStatus();
        // A file is planned only if it is the description, in the common folder, or a file the
        // description lists; anything else stays in the archive.
        const bool isDescription = local == commonFolder && name == description;
        if (!isDescription && !described.count(local.empty() ? name : local + L"\\" + name))
            return CStatus();
        // For example, common "D:\arc\c1\", folder "D:\arc\c1\sub\" and name "a.mxf", with FTP
        // base "/fs0/clips/", give "/fs0/clips/sub/a.mxf".
        std::wstring remote = ftpBase + CutFront(folder, common.size()) + name;
        Replace(remote, L'\\', L'/');
        // The description is added after its media: it goes into place after them.
        (isDescription ? last : plan).push_back({ftpServer, remote, archivePath, local, name, folder.size() <= common.size()});
        return CStatus();
    });
    if (!status.IsOK())
        return status;
    // This object's description goes after all of its media.
    plan.insert(plan.end(), last.begin(), last.end());
    // Counted for this object alone: a clip that restores nothing is a failure even when other
    // objects of the request have something to restore.
    if (plan.size() == before)
        return MESSAGE_ERROR(EVT_QUELLORY_CLIP_NO_OPERATION,
                             file.GetArchiveGUID().empty() ? file.GetLocalFileName() : file.GetArchiveGUID());
    return CStatus();
}

CStatus CQuelloryTransaction::CheckDescribedMedia(CFileObject& file, const std::wstring& root,
                                                  const std::wstring& folder,
                                                  const std::set<std::wstring>& archivedFiles,
                                                  std::wstring& description, std::set<std::wstring>& described)
{
    // Cleared first so that a failure leaves nothing from an earlier object.
    description.clear();
    described.clear();
    // Gives the relative "folder\name" form the archived set uses, or the bare name for the top.
    auto inFolder = [&folder](const std::wstring& name) { return folder.empty() ? name : folder + L"\\" + name; };
    const std::wstring name = file.GetLocalFileName();
    std::vector<std::wstring> candidates;
    for (const std::wstring& extension : FileExtension)
        candidates.push_back(name + extension);
    // The bare name is tried last, after every extension.
    candidates.push_back(name);
    for (const std::wstring& candidate : candidates)
    {
        if (!archivedFiles.count(inFolder(candidate)))
            continue;
        const std::wstring relative = file.GetArchivePath() + L"\\" + inFolder(candidate);
        std::string content;
        CStatus status = ReadArchivedHead(root, relative, content);
        if (!status.IsOK())
            return status;
        // Any other file of that name is no movie (a media file named like the clip).
        if (!MovieDescription::HasHeader(content))
            continue;
        std::vector<std::string> media;
        // A file with a description's header that does not parse ends the search rather than
        // moving on to the next candidate.
        if (!MovieDescription::Parse(content, media))
            return OS_ERROR_OBJ(ERROR_INVALID_DATA_CODE, (root + relative).c_str());
        for (const std::string& entry : media)
        {
            const std::wstring named = inFolder(WideFromUtf8(entry));
            if (!archivedFiles.count(named))
                return MESSAGE_ERROR(EVT_QUELLORY_ESSENCE_MISSING, named, file.GetArchivePath());
            // Listed names are taken as relative to the description's folder.
            described.insert(named);
        }
        description = candidate;
        // A file of the clip still under its archive working name: an archive of it has not
        // finished (or was cut and not yet cleaned up), so what lies beside it is no whole clip.
        for (const std::wstring& name : described)
        {
            // Only listed files are checked, so a leftover working file of an unlisted name does
            // not stop the restore.
            const std::wstring working = ArchiveTemporaryPath(name, nullptr);
            if (archivedFiles.count(working))
                return MESSAGE_ERROR(EVT_QUELLORY_CLIP_NOT_WHOLE, working, file.GetArchivePath());
        }
        return CStatus();
    }
    // Every clip is archived with its description, which alone says which of its files are whole:
    // a folder without one (an archive cut short) is no clip to restore.
    std::wstring names;
    // The names tried are joined with "; " for the message.
    for (const std::wstring& candidate : candidates)
        names += (names.empty() ? L"" : L"; ") + inFolder(candidate);
    return MESSAGE_ERROR(EVT_QUELLORY_ESSENCE_MISSING, names, file.GetArchivePath());
}

CStatus CQuelloryTransaction::ReadArchivedHead(const std::wstring& root, const std::wstring& relative,
                                               std::string& content)
{
    content.clear();
    const std::wstring path = root + relative;
    // Opened below the root, with the relative path given separately; the share flags let others
    // read or delete the file while it is open.
    HANDLE handle = CreateFileBeneathW(root.c_str(), relative.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE)
        return OS_ERROR_OBJ(GetLastError(), path.c_str());
    // A file whose first block has no description header costs one read of up to 64 KiB. A
    // description is read block by block until it ends or content passes MaxBytes, so at most
    // MaxBytes plus one block is held.
    std::vector<char> buffer(65536);
    DWORD read = 0;
    BOOL ok = TRUE;
    // A media file of the candidate's name is read no further than its first block.
    while (content.size() <= MovieDescription::MaxBytes &&
           (ok = ::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) && read > 0 &&
           MovieDescription::HasHeader(content.append(buffer.data(), read)))
        ;
    // Taken before CloseHandle can change it; it is used only when ReadFile failed.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok)
        return OS_ERROR_OBJ(error, path.c_str());
    return CStatus();
}

CStatus CQuelloryTransaction::CheckEssenceFiles(CFileObject& file, const std::wstring& root,
                                                const std::wstring& metadataPath,
                                                const std::set<std::wstring>& archivedFiles)
{
    std::vector<std::wstring> named;
    // The names, as the metadata file gives them, are compared exactly, case included, with the
    // archived relative names.
    CStatus status = ReadMetadataEssenceFiles(root, metadataPath, named);
    if (!status.IsOK())
        return status;
    for (const std::wstring& essence : named)
        if (!archivedFiles.count(essence))
            return MESSAGE_ERROR(EVT_QUELLORY_ESSENCE_MISSING, essence, file.GetArchivePath());
    return CStatus();
}
