// The archive crawler: when a search provider is configured, the service walks the whole archive
// once at start-up, on a thread of its own, and adds every archived file and asset that the
// catalogue does not know yet (archives filled before the catalogue existed, or while the service
// was not running).
#pragma once
#include <atomic>
#include <string>
#include "core/DirectoryWalker.h"
#include "core/Status.h"
#include "platform/Sync.h"

class CWFSearchAPI;

class CArchiveCrawler : public CDirectoryWalker
{
public:
    // The module's search-provider binding; it must outlive the crawler's thread.
    explicit CArchiveCrawler(CWFSearchAPI* searchProvider);
    // Stops a walk that still runs.
    ~CArchiveCrawler() override;
    CArchiveCrawler(const CArchiveCrawler&) = delete;
    CArchiveCrawler& operator=(const CArchiveCrawler&) = delete;

    // Starts the walk of walkRoot on the crawler thread; nothing when one runs. Directory paths
    // lose their first pathPrefix.size() characters before they reach the catalogue. A thread that
    // cannot be made is an operating-system error.
    CStatus Start(const std::wstring& walkRoot, const std::wstring& pathPrefix, const std::wstring& assetMetadataFile);
    // True while the walk runs.
    bool IsRunning() const { return m_running.load(); }
    // Asks the walk to end and waits for the thread; it ends before the walker's next entry.
    void Stop();
    // Waits for the walk to end by itself (tests, and a caller that wants the catalogue complete).
    void Wait();
    // The status the last walk ended with.
    CStatus LastResult() const;

    // The work for one entry (public for tests): the entry's folder as the walker gives it (ending
    // in '\'), its name and its find record.
    CStatus OnEntry(const std::wstring& directory, const std::wstring& name, const FILE_INFO& info);

    // One archived file into the catalogue as the walk adds it: nothing for the asset metadata
    // file or an object the catalogue has; "Asset" when its folder is an asset, else "File".
    // Folders are looked at below walkRoot; paths lose their first prefixLength characters. The
    // commit of a job adds its files this way, so the catalogue reads the same whether the walk
    // or the job put them there.
    static CStatus CatalogueEntry(CWFSearchAPI& search, const std::wstring& walkRoot, size_t prefixLength,
                                  const std::wstring& assetMetadataFile, const std::wstring& directory,
                                  const std::wstring& name, const FILE_INFO& info);

private:
    void Run();

    CWFSearchAPI* const m_searchProvider;
    std::wstring m_walkRoot;
    std::wstring m_pathPrefix;
    std::wstring m_assetMetadataFile;
    std::atomic<bool> m_running{false};
    CThread m_thread;
    mutable CCriticalSection m_resultLock;
    CStatus m_lastResult;
};
