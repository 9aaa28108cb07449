// Quellory: the server plug-in of Harmonic (Omneon) video servers. A movie is opened through the
// server's file-share view (omfs or cifs connection) with the media layer to learn its media
// files; every file is then archived or restored through the server's FTP view.
//
// CIFSPrefix and FTPPrefix say how a share path becomes an FTP path; when either is not
// configured it is derived from the first file of the request and kept for the later ones.
//
// One instance per request, owned by the service through the plug-in's entry points (created by
// Initialise, released by Terminate); it owns its operations and its media query. Initialise and
// the PreProcess calls run on one engine worker thread at a time, which alone uses the media query;
// transfer threads reach the transaction only through ProgressCallback. No lock of its own: the
// FTP transaction's lock guards its size-query connection. Failures are CStatus results raised in
// the module "Quellory" (the events below), or passed on from the FTP transaction unchanged.
#pragma once
#include <set>
#include <string>
#include <vector>
#include "plugins/videoservers/ommedia/OmMedia.h"
#include "transfer/FTPClient.h"

class CFileObject;

constexpr int MediaAPIVersion = 2;

constexpr DWORD EVT_QUELLORY_MEDIA_OUTSIDE_SERVER = 0xC0001770;  // (media path, server path)
constexpr DWORD EVT_QUELLORY_MEDIA_OUTSIDE_PATH = 0xC0001771;    // (FTP path, server path)
constexpr DWORD EVT_QUELLORY_MOVIE_NOT_FOUND = 0xC0001778;       // (server path)
constexpr DWORD EVT_QUELLORY_CLIP_NO_OPERATION = 0xC0001779;     // (archive GUID or local name)
constexpr DWORD EVT_QUELLORY_ESSENCE_MISSING = 0xC0001783;       // (essence file, archive path)
constexpr DWORD EVT_QUELLORY_SERVER_NOT_FOUND = 0xC000177A;      // (server name)
constexpr DWORD EVT_QUELLORY_CLIP_NOT_WHOLE = 0xC0001797;        // (working name, archive path)
constexpr DWORD EVT_QUELLORY_MEDIA_NO_HANDLE = 0xC0002710;       // (index)
constexpr DWORD EVT_QUELLORY_MEDIA_PATH_EMPTY = 0xC0002711;      // (index)
constexpr DWORD EVT_QUELLORY_MOVIE_NOT_OPENED = 0xC0002712;      // (server path)
constexpr DWORD EVT_QUELLORY_NO_MEDIA_CONNECTION = 0xC0002713;   // (remote name)
constexpr DWORD EVT_QUELLORY_CIFS_PREFIX_MISMATCH = 0xC0002714;  // (media path, CIFSPrefix)
constexpr DWORD EVT_QUELLORY_NO_SHARE_FOLDER = 0xC0002715;       // (FTP base)
constexpr DWORD EVT_QUELLORY_FTP_SHARE_MISMATCH = 0xC0002716;    // (FTP base, share folder)
constexpr DWORD EVT_QUELLORY_FTP_PREFIX_MISMATCH = 0xC0002717;   // (FTP folder + "/", server path)
constexpr DWORD EVT_QUELLORY_MOVIE_OMITS_ITSELF = 0xC0002718;    // (movie path tried)
constexpr DWORD EVT_QUELLORY_MEDIA_PATH_TOO_LONG = 0xC0002719;   // (server path, index, media path)

class CQuelloryTransaction : public CFTPTransaction
{
public:
    // More media files than this in one movie are refused (13): the count comes from the server.
    static constexpr uint32_t MaxMediaFiles = 10000;
    static constexpr uint32_t PathBufferSize = 260;
    // A media path that does not fit is asked for again in this much, only to name it.
    static constexpr uint32_t NamingBufferSize = 4096;

    explicit CQuelloryTransaction(CRequest* request);
    ~CQuelloryTransaction() override;
    void ProgressCallback(COperation* operation, DWORD bytes, DWORD files) override;

    // The operations copy the transaction's client settings through the client's copy form.
    using CFTPClient::Initialise;
    // The FTP transaction's keys, then "CIFSPrefix", "FTPPrefix" and "FileExtension".
    CStatus Initialise(CXMLNode& settings) override;

    // One FTP archive operation per file, or per media file of a movie.
    CStatus PreProcessArchive(bool move);
    // One FTP restore operation per file, or per file of a clip's archived folder.
    CStatus PreProcessRestore();

    std::wstring CIFSPrefix;                 // '\' separators
    std::wstring FTPPrefix;                  // '/' separators
    std::vector<std::wstring> FileExtension; // tried in this order when a movie is opened

private:
    CStatus ArchiveFile(CFileObject& file, bool move);
    CStatus DerivePrefixes(CFileObject& file, size_t ftpInstance, const std::wstring& serverPath);
    CStatus OpenMovie(CFileObject& file, const std::wstring& protocol, std::wstring& serverName,
                      std::wstring& serverPath);
    // One restore operation to be added: AddRestoreOperation's arguments.
    struct PlannedRestore
    {
        CConnectionParams server;
        std::wstring remote, archivePath, folder, name;
        bool listedLast = false;
    };
    // What restoring one object adds, found in the archive; nothing is sent to the server.
    CStatus PlanRestore(CFileObject& file, const std::wstring& root, std::vector<PlannedRestore>& plan);
    // Every essence file that the asset metadata file (below the root) names is among the
    // archived ones (relative "folder\name"), else 0xC0001783 naming the first one missing.
    CStatus CheckEssenceFiles(CFileObject& file, const std::wstring& root, const std::wstring& metadataPath,
                              const std::set<std::wstring>& archivedFiles);
    // The archived movie description of a clip: the first of the object's name with each
    // FileExtension, then the bare name, in the clip's common folder (folder: relative, "" for
    // the top) that is a description by its first line. Every media file it lists must be among
    // the archived ones, else 0xC0001783 naming the first one missing; a broken one is 13 naming
    // it; a clip without one is 0xC0001783 naming the names tried; a listed file (the description
    // among them) also under its archive working name is 0xC0001797 naming that. description
    // receives its name, described the files it lists (relative "folder\name", as the archived
    // ones).
    CStatus CheckDescribedMedia(CFileObject& file, const std::wstring& root, const std::wstring& folder,
                                const std::set<std::wstring>& archivedFiles, std::wstring& description,
                                std::set<std::wstring>& described);
    // An archived file below the root: its first block, and while it begins like a description
    // the rest, up to a description's limit and one more block.
    CStatus ReadArchivedHead(const std::wstring& root, const std::wstring& relative, std::string& content);
    // A failed getPath of the index-th media file: 122 names the movie and the file, any other
    // code is the system error.
    CStatus MediaPathFailure(uint32_t index, OmMediaId id, const std::wstring& serverPath);
    CStatus PlaceTemp(CFileObject& file, const std::wstring& ftpBase);

    CRequest* const m_owner;
    OmMediaQueryEx m_media;
};
