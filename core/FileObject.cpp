// File objects of requests and the connection parameters of media servers.
#include "core/FileObject.h"

#include <algorithm>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "FileObject";

namespace {

// Only A to Z are folded; every other character stays as given. The result keys m_servers, so
// "FTP" and "ftp" land in one list. The text is taken by value, so the caller's string is left
// unchanged.
std::wstring LowerAscii(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z')
            c = (wchar_t)(c + (L'a' - L'A'));
    return text;
}

void ReplaceAll(std::wstring& text, wchar_t from, wchar_t to)
{
    std::replace(text.begin(), text.end(), from, to);
}

// A part appended to a file name (an extension): no separator and nothing a name can't hold.
CStatus CheckNamePart(const std::wstring& text)
{
    // The set is built with an explicit length of 6 so that the embedded NUL belongs to it; a
    // plain literal would end at the NUL. For example, ".mxf" passes while "a/b" or "x:y" are
    // refused. An empty text finds nothing and passes.
    if (text.find_first_of(std::wstring(L"\\/:*?\0", 6)) != std::wstring::npos)
        return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, text.c_str());
    return CStatus();
}

bool IsFtp(const std::wstring& protocol)
{
    return EqualsNoCase(protocol, L"ftp");
}

// Decimal digits only, 1 to 65535.
bool IsPortNumber(const std::wstring& text)
{
    // The bound is tested before each multiply, so once the value passes 65535 the next digit
    // returns false and a long run of digits never overflows. "65536" ends the loop at 65536 and
    // fails the final range test. "0021" is read as 21 and accepted. An empty text stays 0 and is
    // refused.
    unsigned long value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9' || value > 65535)
            return false;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    return value >= 1 && value <= 65535;
}

// One step of the URL reader: the token up to the first delimiter of the set; a '/' followed by
// another '/' is the delimiter "//". No delimiter: the whole rest, and an empty delimiter.
struct UrlReader
{
    // A reference, so the reader must not outlive the string it reads; ParseURLW gives it its
    // local url.
    const std::wstring& url;
    size_t pos = 0;

    void Next(const wchar_t* delimiters, std::wstring& token, std::wstring& delimiter)
    {
        size_t at = url.find_first_of(delimiters, pos);
        if (at == std::wstring::npos)
        {
            token = url.substr(pos);
            delimiter.clear();
            pos = url.size();
            return;
        }
        token = url.substr(pos, at - pos);
        if (url[at] == L'/' && at + 1 < url.size() && url[at + 1] == L'/')
        {
            delimiter = L"//";
            pos = at + 2;
        }
        else
        {
            delimiter = url.substr(at, 1);
            pos = at + 1;
        }
    }
    std::wstring Rest() const { return url.substr(pos); }
};

}  // namespace

// ---- CConnectionParams -----------------------------------------------------------------------

void CConnectionParams::Overwrite(const CConnectionParams& other)
{
    // Only non-empty fields of other replace this object's values, so an Overwrite can never clear
    // a field back to empty.
    if (!other.Protocol.empty())
        Protocol = other.Protocol;
    if (!other.Server.empty())
        Server = other.Server;
    if (!other.Port.empty())
        Port = other.Port;
    if (!other.User.empty())
        User = other.User;
    if (!other.Password.empty())
        Password = other.Password;
}

bool CConnectionParams::IsProtocol(const wchar_t* name) const
{
    return EqualsNoCase(Protocol, name);
}

// "file" has no server part. For ftp with Server "media1" the result is "//media1/". Every other
// protocol takes backslashes, giving "\\media1\".
std::wstring CConnectionParams::GetServerName() const
{
    if (EqualsNoCase(Protocol, L"file"))
        return std::wstring();
    const wchar_t* separator = Separator(Protocol);
    return std::wstring(separator) + separator + Server + separator;
}

const wchar_t* CConnectionParams::Separator(const std::wstring& protocol)
{
    return IsFtp(protocol) ? L"/" : L"\\";
}

// ---- helpers ---------------------------------------------------------------------------------

CStatus CheckRelativeName(const std::wstring& text, bool allowRooted)
{
    // An empty text passes. The set has length 4 so that the NUL is included. text[0] is safe
    // below because empty text has already returned.
    auto refuse = [&]() { return OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, text.c_str()); };
    if (text.empty())
        return CStatus();
    if (text.find_first_of(std::wstring(L":*?\0", 4)) != std::wstring::npos)
        return refuse();
    auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1]))
        return refuse();  // UNC or long-path form
    if (isSeparator(text[0]) && !allowRooted)
        return refuse();
    size_t begin = 0;
    // Looping while begin <= size also visits the empty component after a trailing separator. That
    // component, like the empty one between doubled separators, passes. Example: "a\..\b" yields
    // "a", then ".." is refused. The loop ends when begin reaches size + 1.
    while (begin <= text.size())
    {
        size_t end = begin;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        std::wstring_view component(text.data() + begin, end - begin);
        // The archive's own state is never a request's object.
        if (component == L"." || component == L".." || IsArchiveStateFolderName(component))
            return refuse();
        begin = end + 1;
    }
    return CStatus();
}

// ---- CFileObject -----------------------------------------------------------------------------

CFileObject::CFileObject(CWFSearchAPI& search, const std::wstring& archivePrefix, const std::wstring& name)
    : m_prefix(archivePrefix), m_name(name), m_search(&search)
{
}

CFileObject::~CFileObject() = default;

// The protocol key is lowercased, while the stored params keep their own case. A protocol seen for
// the first time is appended to m_protocols, which therefore holds keys in first-seen order. Later
// instances of that protocol are appended to its existing list.
void CFileObject::AddServerInstance(const CConnectionParams& params, const std::wstring& path)
{
    std::wstring protocol = LowerAscii(params.Protocol);
    auto it = m_servers.find(protocol);
    if (it == m_servers.end())
    {
        m_servers[protocol].push_back(SERVER_INSTANCE{params, path});
        m_protocols.push_back(protocol);
    }
    else
        it->second.push_back(SERVER_INSTANCE{params, path});
}

// m_archivePath is cleared first. Without a search instance it stays empty, and GetArchivePath
// later builds it from the parts. The looked-up path is stored with '\' separators even when the
// lookup's status is a failure. names is filled only when it is non-null.
CStatus CFileObject::CatalogueLookup(SEARCH_NAMES* names)
{
    m_archivePath.clear();
    if (!m_search || !m_search->Instance())
        return CStatus();
    CStatus status;
    SEARCH_NAMES found;
    std::wstring path;
    m_search->LookupObject(m_search->Instance(), m_prefix.c_str(), m_objectName.c_str(), m_guid.c_str(), path, found,
                           status);
    ReplaceAll(path, L'/', L'\\');
    m_archivePath = path;
    if (names)
        *names = std::move(found);
    return status;
}

CStatus CFileObject::ParseURLW(const wchar_t* urlText, bool asset)
{
    const std::wstring url = urlText ? urlText : L"";
    const std::wstring masked = MaskUrlPassword(url);
    auto malformed = [&]() { return MESSAGE_ERROR(EVT_URL_MALFORMED, masked.c_str()); };

    std::wstring protocol, user, password, server, port, path, first, token, delimiter;
    bool firstSet = false;
    UrlReader reader{url};
    int state = 0;
    bool done = false;
    bool reuse = false;  // the token and delimiter read are handled again by the next state
    while (!done)
    {
        switch (state)
        {
        case 0:
            reader.Next(L":", token, delimiter);
            if (delimiter != L":")
                return malformed();
            protocol = token;
            state = 1;
            break;
        case 1:
            reader.Next(L"/", token, delimiter);
            if (delimiter != L"//")
                return malformed();
            state = 2;
            break;
        // When no ':' follows, the token and delimiter are reused by state 3. So "u@host/..." sets
        // the user there, and "host/..." sets the server there.
        case 2:
            reader.Next(L":@/", token, delimiter);
            if (delimiter == L":")
            {
                first = token;
                firstSet = true;
            }
            else
                reuse = true;
            state = 3;
            break;
        case 3:
            if (!reuse)
                reader.Next(L"@/", token, delimiter);
            reuse = false;
            if (delimiter == L"@")
            {
                if (firstSet)
                {
                    user = first;
                    password = token;
                }
                else
                    user = token;
                state = 4;
            }
            else if (delimiter == L"/")
            {
                if (firstSet)
                {
                    server = first;
                    port = token;
                }
                else
                    server = token;
                state = 6;
            }
            else
            {
                reuse = true;
                state = 4;
            }
            break;
        case 4:
            if (!reuse)
                reader.Next(L":/", token, delimiter);
            reuse = false;
            // A "//" after the user part drops the token before it and reads again in this state.
            if (delimiter == L"//")
                state = 4;
            else if (delimiter == L"/")
            {
                server = token;
                state = 6;
            }
            else if (delimiter == L":")
            {
                server = token;
                state = 5;
            }
            else
                return malformed();
            break;
        case 5:
            reader.Next(L"/", token, delimiter);
            // A port must be followed by a path; "host:21" alone is not a file named "21".
            if (delimiter != L"/")
                return malformed();
            port = token;
            state = 6;
            break;
        case 6:
            path = reader.Rest();
            done = true;
            break;
        }
    }

    if (protocol.empty() || path.empty())
        return malformed();
    if (!EqualsNoCase(protocol, L"file") && server.empty())
        return MESSAGE_ERROR(EVT_URL_NO_SERVER, masked.c_str(), protocol.c_str());
    // An FTP port is a number the connection can use (cifs carries its share in that place).
    if (IsFtp(protocol) && !port.empty() && !IsPortNumber(port))
        return MESSAGE_ERROR(EVT_URL_PORT_NOT_VALID, port, L"port (from 1 to 65535) of the URL " + masked);

    std::wstring folder, fileName;
    // Example: "d/sub/f.mxf" gives folder "d/sub" and file name "f.mxf". A path without '/' has an
    // empty folder.
    size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        fileName = path;
    else
    {
        folder = path.substr(0, slash);
        fileName = path.substr(slash + 1);
    }
    // The first URL or name sets m_objectName, and every later URL must name the same file.
    if (!m_objectName.empty() && m_objectName != fileName)
        return MESSAGE_ERROR(EVT_URL_NAME_MISMATCH, m_objectName.c_str(), fileName.c_str());
    // The file name becomes a name in the archive.
    CStatus status = CheckRelativeName(fileName);
    if (!status.IsOK())
        return status;
    if (m_objectName.empty())
        m_objectName = fileName;

    // The lookup runs before the instance is added. A failing lookup therefore adds no instance,
    // though m_objectName is already set.
    status = CatalogueLookup(nullptr);
    if (!status.IsOK())
        return status;

    CConnectionParams params;
    params.Protocol = protocol;
    params.Server = server;
    params.Port = port;
    params.User = user;
    params.Password = password;
    AddServerInstance(params, folder);
    m_isURL = true;
    m_isAsset = asset;
    return CStatus();
}

// The instance has empty params, so it is filed under the empty protocol key with the folder
// "local".
CStatus CFileObject::AddAssetName(const std::wstring& name)
{
    // "*" alone is no pattern: it names the whole folder of the archive path (Delete).
    CStatus status = name == WHOLE_FOLDER_NAME ? CStatus() : CheckRelativeName(name);
    if (!status.IsOK())
        return status;
    m_objectName = name;
    AddServerInstance(CConnectionParams(), L"local");
    return CatalogueLookup(nullptr);
}

// One instance is added for each of "file", "cifs" and "ftp", all with the same folder. Calling
// this again appends a second set.
CStatus CFileObject::AddServerPath(const std::wstring& serverFolder, const std::wstring& objectName, bool asset)
{
    CStatus status = CheckRelativeName(objectName);
    if (!status.IsOK())
        return status;
    m_objectName = objectName;
    for (const wchar_t* protocol : {L"file", L"cifs", L"ftp"})
    {
        CConnectionParams params;
        params.Protocol = protocol;
        AddServerInstance(params, serverFolder);
    }
    m_isAsset = asset;
    return CatalogueLookup(nullptr);
}

// An empty GUID passes CheckRelativeName and skips the lookup, but "AssetID" is still added with
// an empty value. With checkName, a non-empty set of catalogued names that lacks the local name is
// refused. Because AddSearchMetadata refuses a name it already holds, a second call returns
// EVT_DUPLICATE_PROPERTY.
CStatus CFileObject::AddArchiveGUID(const std::wstring& guid, bool checkName)
{
    m_archivePath.clear();
    CStatus status = CheckRelativeName(guid);
    if (!status.IsOK())
        return status;
    m_guid = guid;
    m_guidAddressed = true;
    if (!m_guid.empty() && m_search && m_search->Instance())
    {
        SEARCH_NAMES names;
        status = CatalogueLookup(&names);
        if (!status.IsOK())
            return status;
        if (checkName && !names.empty() && names.count(GetLocalName()) == 0)
            return MESSAGE_ERROR(EVT_NAME_NOT_UNDER_GUID, m_guid.c_str(), m_archivePath.c_str());
    }
    return AddSearchMetadata("AssetID", m_guid);
}

CStatus CFileObject::SetArchivePrefix(const wchar_t* prefix)
{
    // A null prefix means empty. A prefix may be rooted. A refused prefix leaves the previous one
    // in place.
    std::wstring text = prefix ? prefix : L"";
    CStatus status = CheckRelativeName(text, true);
    if (status.IsOK())
        m_prefix = text;
    return status;
}

void CFileObject::SetFileHash(const wchar_t* algorithm, const wchar_t* value)
{
    m_hashAlgorithm = algorithm ? algorithm : L"";
    m_hashValue = value ? value : L"";
}

// The extension is appended to the local file name to form the asset name in CommitMetadata, so it
// must not bring a separator or a NUL.
CStatus CFileObject::SetExtension(const std::wstring& extension)
{
    CStatus status = CheckNamePart(extension);
    if (status.IsOK())
        m_extension = extension;
    return status;
}

CStatus CFileObject::SetLocalName(const std::wstring& name)
{
    CStatus status = CheckRelativeName(name);
    if (status.IsOK())
        m_localName = name;
    return status;
}

void CFileObject::SetRemoteName(const std::wstring& name)
{
    m_remoteName = name;
}

CStatus CFileObject::SetArchivePath(const std::wstring& path)
{
    // Separators are converted before the check, so the check applies to exactly the form that is
    // stored.
    std::wstring text = path;
    ReplaceAll(text, L'/', L'\\');
    CStatus status = CheckRelativeName(text, true);
    if (status.IsOK())
        m_archivePath = text;
    return status;
}

CStatus CFileObject::AddSearchMetadata(const std::string& name, const std::wstring& value)
{
    // A metadata name can be added once; a second add is refused, and the first value is kept.
    if (m_metadata.count(name))
        return MESSAGE_ERROR(EVT_DUPLICATE_PROPERTY, WideFromUtf8(name).c_str());
    m_metadata.emplace(name, value);
    return CStatus();
}

CStatus CFileObject::AddEssenceFileMetadata(const std::wstring& folder, const std::wstring& fileName)
{
    CStatus status = CheckRelativeName(folder);
    if (status.IsOK())
        status = CheckRelativeName(fileName);
    // The folder may be empty or nested, but the file name must be one non-empty component.
    if (status.IsOK() && (fileName.empty() || fileName.find_first_of(L"\\/") != std::wstring::npos))
        status = OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, fileName.c_str());
    if (status.IsOK())
        m_essence.emplace_back(folder, fileName);
    return status;
}

// The names are checked again here because some are stored unchecked, such as m_name from the
// constructor. The local name WHOLE_FOLDER_NAME is exempt. The checks stop at the first failure.
CStatus CFileObject::CheckArchiveNames() const
{
    CStatus status = CheckRelativeName(m_prefix, true);
    if (status.IsOK())
        status = CheckRelativeName(m_name);
    if (status.IsOK())
        status = CheckRelativeName(m_guid);
    if (status.IsOK() && GetLocalName() != WHOLE_FOLDER_NAME)
        status = CheckRelativeName(GetLocalName());
    if (status.IsOK())
        status = CheckNamePart(m_extension);
    if (status.IsOK())
        status = CheckRelativeName(m_archivePath, true);
    for (auto it = m_essence.begin(); status.IsOK() && it != m_essence.end(); ++it)
    {
        status = CheckRelativeName(it->first);
        if (status.IsOK())
            status = CheckRelativeName(it->second);
    }
    return status;
}

std::wstring CFileObject::GetLocalFileName() const
{
    // Example: for "a\b\c.mxf" this gives "c.mxf", and GetLocalDirectoryName gives "a\b".
    const std::wstring& local = GetLocalName();
    size_t separator = local.find_last_of(L"\\/");
    return separator == std::wstring::npos ? local : local.substr(separator + 1);
}

std::wstring CFileObject::GetLocalDirectoryName() const
{
    const std::wstring& local = GetLocalName();
    size_t separator = local.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : local.substr(0, separator);
}

const std::wstring& CFileObject::GetArchivePath()
{
    // The path is built once and cached. Later changes of prefix, name or local name do not alter
    // it until CatalogueLookup or AddArchiveGUID clears m_archivePath.
    if (!m_archivePath.empty())
        return m_archivePath;
    // Example: prefix "News/2", name "Clips", GUID "G1" and local name "c.mxf", not addressed by
    // GUID, give "News\2\Clips\G1\c.mxf". With both prefix and name empty, the path starts from
    // the GUID alone.
    std::wstring path = m_prefix;
    if (!m_name.empty())
        path += L"\\" + m_name;
    if (path.empty())
        path = m_guid;
    else
    {
        ReplaceAll(path, L'/', L'\\');
        if (!m_guid.empty())
            path += L"\\" + m_guid;
    }
    if (!m_guidAddressed)
        path += L"\\" + GetLocalName();
    // Each doubled backslash, left where a part ended in one, is collapsed into a single
    // backslash.
    for (size_t at = path.find(L"\\\\"); at != std::wstring::npos; at = path.find(L"\\\\", at + 1))
        path.replace(at, 2, L"\\");
    m_archivePath = path;
    return m_archivePath;
}

std::wstring CFileObject::GetProtocol(size_t index) const
{
    return index < m_protocols.size() ? m_protocols[index] : std::wstring();
}

// The lookup key is lowercased like the stored keys. The pointer points into m_servers and is
// valid only until the map changes.
const std::vector<CFileObject::SERVER_INSTANCE>* CFileObject::Instances(const std::wstring& protocol) const
{
    auto it = m_servers.find(LowerAscii(protocol));
    return it == m_servers.end() ? nullptr : &it->second;
}

CConnectionParams CFileObject::GetServer(const std::wstring& protocol, size_t index) const
{
    const auto* list = Instances(protocol);
    return list && index < list->size() ? (*list)[index].Params : CConnectionParams();
}

std::wstring CFileObject::GetServerFolder(const std::wstring& protocol, size_t index) const
{
    const auto* list = Instances(protocol);
    return list && index < list->size() ? (*list)[index].Path : std::wstring();
}

CStatus CFileObject::FindBestInstance(const std::wstring& protocol, size_t& index) const
{
    const auto* list = Instances(protocol);
    if (!list || list->empty())
        return MESSAGE_ERROR(EVT_NO_PROTOCOL_INSTANCE, LowerAscii(protocol).c_str());
    // Any existing instance is enough; the first one is always chosen.
    index = 0;
    return CStatus();
}

// Example: an ftp folder "media/in" with a folder "sub\x" gives "media/in/sub/x". A cifs folder
// "\share\in" with "a/b" gives "\share\in\a\b".
std::wstring CFileObject::BuildServerDirectoryPath(const std::wstring& folder, const std::wstring& protocol,
                                                   size_t index) const
{
    const bool ftp = IsFtp(protocol);
    const wchar_t separator = ftp ? L'/' : L'\\';
    std::wstring path = GetServerFolder(protocol, index);
    if (path.empty())
        path = folder;
    else if (!folder.empty())
        path += separator + folder;
    ReplaceAll(path, ftp ? L'\\' : L'/', separator);
    return path;
}

std::wstring CFileObject::BuildServerPath(const std::wstring& folder, const std::wstring& protocol,
                                          size_t index) const
{
    const bool ftp = IsFtp(protocol);
    const wchar_t separator = ftp ? L'/' : L'\\';
    std::wstring path = BuildServerDirectoryPath(folder, protocol, index);
    // When the directory is empty, the remote name stands alone without a leading separator.
    if (!path.empty())
        path += separator;
    path += GetRemoteName();
    ReplaceAll(path, ftp ? L'\\' : L'/', separator);
    return path;
}

// A non-asset returns success and leaves files untouched. Otherwise files are appended to, never
// cleared.
CStatus CFileObject::EnumerateEssenceFiles(const std::wstring& folderPrefix, ESSENCE_FILES& files)
{
    if (!m_isAsset)
        return CStatus();
    CStatus status = CheckArchiveNames();
    if (!status.IsOK())
        return status;
    std::wstring root = folderPrefix + GetArchivePath();
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    const std::wstring ownFile = GetLocalFileName();
    CDirectoryWalker walker;
    // The asset's folder is reached below the prefix without links, as the walk below it is.
    std::wstring below;
    // The walk is confined to the prefix only when the asset's folder lies below it.
    if (!folderPrefix.empty() && CDirectoryWalker::RelativeBelow(folderPrefix, root, below))
        walker.ConfineTo(folderPrefix);
    return walker.WalkTree(root, [&](const std::wstring& folder, const std::wstring& name,
                                     const CDirectoryWalker::FILE_INFO&) {
        // Example: with root "D:\A\X\", the folder "D:\A\X\sub\" and the name "f.wav" give the
        // entry ("sub", "f.wav"). The asset's own file at the top level is left out.
        std::wstring relative = folder.size() > root.size() ? folder.substr(root.size()) : std::wstring();
        while (!relative.empty() && (relative.back() == L'\\' || relative.back() == L'/'))
            relative.pop_back();
        ReplaceAll(relative, L'/', L'\\');
        if (!(relative.empty() && name == ownFile))
            files.emplace_back(relative, name);
        return CStatus();
    });
}

namespace {

// The record of root + relative, reached below the root without following links.
CDirectoryWalker::FILE_INFO FindRecord(const std::wstring& root, const std::wstring& relative)
{
    // A missing entry yields an all-zero record and no error. The enumeration handle is closed at
    // once.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileBeneathW(root.c_str(), relative.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return CDirectoryWalker::FILE_INFO();
    FindClose(find);
    return CDirectoryWalker::FILE_INFO(data);
}

// Writes root + relative below the root: a link there, or on the way, is refused (5), so the
// write never lands outside the archive.
// The metadata file whole or not at all: written beside its name (METADATA_WORKING_SUFFIX, a
// name the job's journal holds), flushed, then renamed over it, so a full disk or a crash leaves
// the old file or the new one, never a file cut short.
CStatus WriteWholeFile(const std::wstring& root, const std::wstring& relative, const std::string& bytes)
{
    // A link at the name is refused as the open of the name itself would refuse it.
    const DWORD attributes = GetFileAttributesBeneathW(root.c_str(), relative.c_str());
    // INVALID_FILE_ATTRIBUTES means the name does not exist yet, and the write goes on to create
    // it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return OS_ERROR(ERROR_ACCESS_DENIED);
    const std::wstring working = relative + CFileObject::METADATA_WORKING_SUFFIX;
    HANDLE file = CreateFileBeneathW(root.c_str(), working.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR();
    CStatus status;
    DWORD written = 0;
    // A short write counts as ERROR_DISK_FULL.
    if (!WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written))
        status = LAST_OS_ERROR();
    else if (written != bytes.size())
        status = OS_ERROR(ERROR_DISK_FULL);
    else if (!FlushFileBuffers(file))
        status = LAST_OS_ERROR();
    // A failed close is reported only when nothing earlier failed, so the first error is the one
    // returned.
    if (!CloseHandle(file) && status.IsOK())
        status = LAST_OS_ERROR();
    if (status.IsOK() &&
        !MoveFileBeneathW(root.c_str(), working.c_str(), root.c_str(), relative.c_str(), MOVEFILE_REPLACE_EXISTING))
        status = LAST_OS_ERROR();
    // The working file is removed after any failure, including a failed rename, so only the old
    // file remains.
    if (!status.IsOK())
        DeleteFileBeneathW(root.c_str(), working.c_str());
    return status;
}

}  // namespace

// The steps run in order: the names are checked, the properties are built, the XML file is written
// when a name is given, the asset is added, and then each essence file is added. The first failure
// ends the commit.
CStatus CFileObject::CommitMetadata(const std::wstring& archiveRoot, const std::wstring& metadataFileName,
                                    const ADD_OBJECT_FN& addObject)
{
    CStatus status = CheckArchiveNames();
    if (status.IsOK())
        status = CheckRelativeName(metadataFileName);
    if (!status.IsOK())
        return status;

    SEARCH_PROPERTIES properties;
    for (const auto& entry : m_metadata)
    {
        std::wstring name = WideFromUtf8(entry.first);
        // Two narrow names that become the same wide name are refused.
        if (!properties.emplace(name, Variant(entry.second)).second)
            return MESSAGE_ERROR(EVT_DUPLICATE_PROPERTY, name.c_str());
    }

    const std::wstring archivePath = GetArchivePath();
    const std::wstring assetName = GetLocalFileName() + m_extension;

    if (!metadataFileName.empty())
    {
        CXMLDocument document("Metadata");
        for (const auto& entry : m_metadata)
        {
            status = document.CreateNode(entry.first.c_str()).SetText(entry.second);
            if (!status.IsOK())
                return status;
        }
        // Asset and File nodes follow the metadata nodes, and only when there is metadata.
        // ReadMetadataEssenceFiles relies on this order when it resets its list at "Asset".
        if (!m_metadata.empty())
        {
            status = document.CreateNode("Asset").SetText(assetName);
            for (auto it = m_essence.begin(); status.IsOK() && it != m_essence.end(); ++it)
            {
                std::wstring text = it->first.empty() ? it->second : it->first + L"\\" + it->second;
                status = document.CreateNode("File").SetText(text);
            }
            if (!status.IsOK())
                return status;
        }
        const wchar_t* text = document;
        // The text carries a UTF-8 declaration; an 8-bit code page would lose characters.
        status = WriteWholeFile(archiveRoot, archivePath + L"\\" + metadataFileName, Utf8FromWide(text ? text : L""));
        if (!status.IsOK())
            return status;
    }

    CDirectoryWalker::FILE_INFO info = FindRecord(archiveRoot, archivePath + L"\\" + assetName);
    // Without a GUID, the asset name is passed in its place.
    status = addObject(L"Asset", archivePath, assetName, m_guid.empty() ? assetName : m_guid, info, properties);
    if (!status.IsOK())
        return status;

    // Essence files are added with no properties.
    properties.clear();
    for (const auto& essence : m_essence)
    {
        std::wstring folder = essence.first.empty() ? archivePath : archivePath + L"\\" + essence.first;
        info = FindRecord(archiveRoot, folder + L"\\" + essence.second);
        status = addObject(L"File", folder, essence.second, m_guid, info, properties);
        if (!status.IsOK())
            return status;
    }
    return CStatus();
}

CStatus ReadMetadataEssenceFiles(const std::wstring& archiveRoot, const std::wstring& relative,
                                 std::vector<std::wstring>& files)
{
    files.clear();
    // root and relative are joined directly here, used only for error texts, so relative is
    // expected to begin with its own separator.
    const std::wstring path = archiveRoot + relative;
    HANDLE file = CreateFileBeneathW(archiveRoot.c_str(), relative.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(path.c_str());
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    BOOL ok = TRUE;
    // Reading stops once more than MaxMetadataFileBytes have been read, so up to one buffer beyond
    // the limit is held before the size test refuses the file. A read of 0 bytes marks the end of
    // the file.
    while (bytes.size() <= MaxMetadataFileBytes && (ok = ReadFile(file, buffer, sizeof buffer, &read)) && read > 0)
        bytes.append(buffer, read);
    // The error is taken before CloseHandle so that closing cannot overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok)
        return OS_ERROR_OBJ(error, path.c_str());
    if (bytes.size() > MaxMetadataFileBytes)
        return OS_ERROR_OBJ(ERROR_INVALID_DATA, path.c_str());

    CXMLDocument document("Metadata");
    document.RefuseDocumentType();  // written without one
    if (!document.LoadXML(bytes.data(), bytes.size()).IsOK())
        return OS_ERROR_OBJ(ERROR_INVALID_DATA, path.c_str());
    DWORD count = 0;
    CStatus status = document.CountNodes(count);
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        status = document.EnumerateNode(i, node);
        // Non-element nodes are skipped. A failing EnumerateNode ends the loop through its
        // condition.
        if (!status.IsOK() || !node || !CXMLNode::IsElement(node->DomNode()))
            continue;
        const std::wstring name = CXMLNode::DomName(node->DomNode());
        // File nodes from the metadata that come before "Asset" are dropped; the written File
        // nodes follow it.
        if (name == L"Asset")
            files.clear();  // the search metadata may hold entries of these names too
        else if (name == L"File")
        {
            std::wstring text;
            status = node->GetText(text);
            if (status.IsOK())
                files.push_back(text);
        }
    }
    // After any failure, files is returned empty rather than partly filled.
    if (!status.IsOK())
        files.clear();
    return status;
}
