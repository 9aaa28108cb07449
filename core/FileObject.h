// One file or asset named in a request, and the connection parameters of a media server.
#pragma once
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "core/DirectoryWalker.h"
#include "core/SearchDLL.h"
#include "core/Status.h"
#include "core/Variant.h"
#include "platform/Secrets.h"

constexpr DWORD EVT_URL_PORT_NOT_VALID = 0xC00003EC;     // (port, "port ... of the URL " URL masked)
constexpr DWORD EVT_URL_MALFORMED = 0xC00003ED;          // (URL, password masked)
constexpr DWORD EVT_URL_NO_SERVER = 0xC00003F7;          // (URL, protocol)
constexpr DWORD EVT_URL_NAME_MISMATCH = 0xC00003F5;      // (object name, file name)
constexpr DWORD EVT_NO_PROTOCOL_INSTANCE = 0xC000177B;   // (protocol)
constexpr DWORD EVT_NAME_NOT_UNDER_GUID = 0xC0001780;    // (GUID, archive path)
constexpr DWORD EVT_DUPLICATE_PROPERTY = 0xC0000BB9;     // (name)

// An object name of exactly "*" (AddAssetName) names the whole folder of its archive path; it is
// taken as a name, never as a pattern, and only a Delete gives it a meaning.
constexpr wchar_t WHOLE_FOLDER_NAME[] = L"*";

// The connection of one media server.
class TAVFLOW_API CConnectionParams
{
public:
    CConnectionParams() = default;

    // Copies every non-empty field of other over this one.
    void Overwrite(const CConnectionParams& other);
    // Case-insensitive comparison of the protocol.
    bool IsProtocol(const wchar_t* name) const;
    // "" for file, "//server/" for ftp, "\\server\" for every other protocol.
    std::wstring GetServerName() const;
    // "/" for ftp, "\" for every other protocol.
    static const wchar_t* Separator(const std::wstring& protocol);

    std::wstring Protocol;
    std::wstring Server;
    std::wstring Port;
    std::wstring User;
    std::wstring Password;
};

// MaskUrlPassword (platform/Secrets.h) gives the only form of a URL that may reach a trace, an
// event or a Fault.

// Refuses (0xC0000BC1, code 87, the text) a name or relative path from outside that could leave its
// root: a '.' or '..' component, a drive or stream colon, a NUL, or a rooted or UNC start.
// With allowRooted one leading separator is accepted (archive prefixes and paths are written
// "\Archive\News", relative to the archive root all the same).
TAVFLOW_API CStatus CheckRelativeName(const std::wstring& text, bool allowRooted = false);

class TAVFLOW_API CFileObject
{
public:
    // (essence folder relative to the asset, file name)
    typedef std::pair<std::wstring, std::wstring> ESSENCE_FILE;
    typedef std::list<ESSENCE_FILE> ESSENCE_FILES;
    // Search metadata: 8-bit name -> value, in byte-wise name order.
    typedef std::multimap<std::string, std::wstring> METADATA;
    struct SERVER_INSTANCE
    {
        CConnectionParams Params;
        std::wstring Path;  // server folder
    };
    // (object type, archive folder, name, GUID or name, directory entry, extra values)
    typedef std::function<CStatus(const wchar_t* type, const std::wstring& folder, const std::wstring& name,
                                  const std::wstring& assetId, const CDirectoryWalker::FILE_INFO& info,
                                  const SEARCH_PROPERTIES& properties)>
        ADD_OBJECT_FN;

    CFileObject(CWFSearchAPI& search, const std::wstring& archivePrefix, const std::wstring& name);
    CFileObject(const CFileObject&) = default;
    CFileObject& operator=(const CFileObject&) = default;
    virtual ~CFileObject();

    // Parses a media-server URL; on success sets the URL and asset flags and adds one instance.
    CStatus ParseURLW(const wchar_t* url, bool asset);
    CStatus AddAssetName(const std::wstring& name);
    CStatus AddServerPath(const std::wstring& serverFolder, const std::wstring& objectName, bool asset);
    CStatus AddArchiveGUID(const std::wstring& guid, bool checkName);

    CStatus SetArchivePrefix(const wchar_t* prefix);  // null: empty
    void SetFileHash(const wchar_t* algorithm, const wchar_t* value);
    CStatus SetExtension(const std::wstring& extension);
    CStatus SetLocalName(const std::wstring& name);
    void SetRemoteName(const std::wstring& name);
    CStatus SetArchivePath(const std::wstring& path);  // '/' become '\'
    // A name given twice is refused with 0xC0000BB9 (name).
    CStatus AddSearchMetadata(const std::string& name, const std::wstring& value);
    CStatus AddEssenceFileMetadata(const std::wstring& folder, const std::wstring& fileName);

    // Every archive-side name of the object passes CheckRelativeName (the first refusal).
    CStatus CheckArchiveNames() const;

    bool IsURL() const { return m_isURL; }
    bool IsAsset() const { return m_isAsset; }
    bool IsGUIDAddressed() const { return m_guidAddressed; }
    const std::wstring& GetArchiveGUID() const { return m_guid; }
    const std::wstring& GetArchivePrefix() const { return m_prefix; }
    const std::wstring& GetName() const { return m_name; }
    const std::wstring& GetObjectName() const { return m_objectName; }
    const std::wstring& GetExtension() const { return m_extension; }
    const std::wstring& GetHashAlgorithm() const { return m_hashAlgorithm; }
    const std::wstring& GetHashValue() const { return m_hashValue; }
    const METADATA& GetSearchMetadata() const { return m_metadata; }
    const ESSENCE_FILES& GetEssenceFiles() const { return m_essence; }

    // Local name when set, else the object name; its part after the last '\' or '/'; the part before.
    const std::wstring& GetLocalName() const { return m_localName.empty() ? m_objectName : m_localName; }
    std::wstring GetLocalFileName() const;
    std::wstring GetLocalDirectoryName() const;
    const std::wstring& GetRemoteName() const { return m_remoteName.empty() ? m_objectName : m_remoteName; }

    // Built once from prefix, name, GUID and local name, then kept.
    const std::wstring& GetArchivePath();

    std::wstring GetProtocol(size_t index) const;
    CConnectionParams GetServer(const std::wstring& protocol, size_t index) const;
    std::wstring GetServerFolder(const std::wstring& protocol, size_t index) const;
    CStatus FindBestInstance(const std::wstring& protocol, size_t& index) const;
    std::wstring BuildServerDirectoryPath(const std::wstring& folder, const std::wstring& protocol, size_t index) const;
    std::wstring BuildServerPath(const std::wstring& folder, const std::wstring& protocol, size_t index) const;

    // Assets only: the files under folderPrefix + archive path, in walk order, but the asset's own
    // file in the root.
    CStatus EnumerateEssenceFiles(const std::wstring& folderPrefix, ESSENCE_FILES& files);
    // Writes the asset's metadata file (UTF-8) when a file name is given and records the asset and
    // its essence files in the catalogue through addObject. The file is written whole under its
    // name plus METADATA_WORKING_SUFFIX and renamed over its name: the old file or the new one,
    // never one cut short.
    static constexpr const wchar_t* METADATA_WORKING_SUFFIX = L".tmp";
    CStatus CommitMetadata(const std::wstring& archiveRoot, const std::wstring& metadataFileName,
                           const ADD_OBJECT_FN& addObject);

private:
    void AddServerInstance(const CConnectionParams& params, const std::wstring& path);
    CStatus CatalogueLookup(SEARCH_NAMES* names);
    const std::vector<SERVER_INSTANCE>* Instances(const std::wstring& protocol) const;

    bool m_isURL = false;
    bool m_isAsset = false;
    bool m_guidAddressed = false;
    std::wstring m_guid;
    std::wstring m_prefix;
    std::wstring m_name;
    std::wstring m_objectName;
    std::wstring m_localName;
    std::wstring m_remoteName;
    std::wstring m_archivePath;
    std::wstring m_hashAlgorithm;
    std::wstring m_hashValue;
    std::wstring m_extension;
    METADATA m_metadata;
    ESSENCE_FILES m_essence;
    std::map<std::wstring, std::vector<SERVER_INSTANCE>> m_servers;
    std::vector<std::wstring> m_protocols;
    CWFSearchAPI* m_search;
};

// The essence files ("folder\name", or "name" at the asset's top) that an asset metadata file
// names: its File entries after its last Asset entry, as CFileObject::CommitMetadata writes them
// (none when the asset had no search metadata). The file is `relative` below the archive root,
// opened without following links, at most MaxMetadataFileBytes long (longer, or not a metadata
// document: 13 naming it).
constexpr size_t MaxMetadataFileBytes = 64u << 20;
TAVFLOW_API CStatus ReadMetadataEssenceFiles(const std::wstring& archiveRoot, const std::wstring& relative,
                                             std::vector<std::wstring>& files);
