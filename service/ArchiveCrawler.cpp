// The archive crawler: one walk of the archive that fills the search catalogue.
#include "service/ArchiveCrawler.h"

#include "core/SearchDLL.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

static const char THIS_MODULE[] = "ArchiveCrawler";

namespace {

// The text without its first `count` characters (empty when it is shorter).
std::wstring WithoutPrefix(const std::wstring& text, size_t count)
{
    // For example, "abc" with count 2 gives "c", while "ab" gives an empty text with count 2, and
    // so does any count past its end.
    return count < text.size() ? text.substr(count) : std::wstring();
}

}  // namespace

CArchiveCrawler::CArchiveCrawler(CWFSearchAPI* searchProvider) : m_searchProvider(searchProvider) {}

CArchiveCrawler::~CArchiveCrawler()
{
    // Stop also joins the thread, so Run never touches the members of a destroyed crawler.
    Stop();
}

CStatus CArchiveCrawler::Start(const std::wstring& walkRoot, const std::wstring& pathPrefix,
                               const std::wstring& assetMetadataFile)
{
    // A second Start during a walk returns OK and keeps the first walk's root, prefix and metadata
    // name.
    if (m_running)
        return CStatus();
    // A walk that ended by itself still has its thread to be joined.
    m_thread.Join();
    m_walkRoot = walkRoot;
    m_pathPrefix = pathPrefix;
    m_assetMetadataFile = assetMetadataFile;
    ClearStop();
    // m_running is set before the thread exists, so IsRunning is true at once and a concurrent
    // Start returns early; it is cleared again if the thread cannot be made.
    m_running = true;
    if (!m_thread.Start([this] { Run(); }))
    {
        m_running = false;
        return LAST_OS_ERROR();
    }
    return CStatus();
}

void CArchiveCrawler::Stop()
{
    CDirectoryWalker::Stop();
    m_thread.Join();
}

void CArchiveCrawler::Wait()
{
    m_thread.Join();
}

CStatus CArchiveCrawler::LastResult() const
{
    CAutoLock guard(m_resultLock);
    return m_lastResult;
}

void CArchiveCrawler::Run()
{
    CStatus status = WalkTree(m_walkRoot, [this](const std::wstring& folder, const std::wstring& name,
                                                 const FILE_INFO& info) { return OnEntry(folder, name, info); });
    // The walk's result is logged and stored under the lock for LastResult before m_running turns
    // false, so a caller that sees the walk ended reads its final result.
    status.LogEvent();
    {
        CAutoLock guard(m_resultLock);
        m_lastResult = status;
    }
    m_running = false;
}

CStatus CArchiveCrawler::OnEntry(const std::wstring& directory, const std::wstring& name, const FILE_INFO& info)
{
    // Only the prefix's length is used, not its text.
    return CatalogueEntry(*m_searchProvider, m_walkRoot, m_pathPrefix.size(), m_assetMetadataFile, directory, name,
                          info);
}

CStatus CArchiveCrawler::CatalogueEntry(CWFSearchAPI& search, const std::wstring& walkRoot, size_t prefixLength,
                                        const std::wstring& assetMetadataFile, const std::wstring& directory,
                                        const std::wstring& name, const FILE_INFO& info)
{
    // The metadata file is skipped by name alone, ignoring case, in any folder.
    if (EqualsNoCase(name, assetMetadataFile))
        return CStatus();

    std::wstring trimmed = directory;
    // For example, "\\?\X:\Clips\Show\" becomes "\\?\X:\Clips\Show" and the candidate is "Show". A
    // drive root "X:\" becomes "X:", which ends in ':', so it is never looked at and is never an
    // asset.
    if (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/'))
        trimmed.pop_back();

    bool isAsset = false;
    std::wstring candidate;
    if (trimmed.empty() || trimmed.back() != L':')
    {
        size_t slash = trimmed.rfind(L'\\');
        candidate = slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1);
        // Looked at below the walk's root, as the walk itself is.
        CStatus status = CDirectoryWalker::IsObjectAnAsset(assetMetadataFile, trimmed, candidate, isAsset, walkRoot);
        if (!status.IsOK())
            return status;
    }

    void* instance = search.Instance();
    // With a prefix of 7 characters ("\\?\X:\"), an asset's path is "Clips\Show", while a plain
    // file keeps the folder as given: "Clips\Show\".
    const std::wstring path = WithoutPrefix(isAsset ? trimmed : directory, prefixLength);
    CStatus status;
    bool exists = search.ObjectExists(instance, path.c_str(), name.c_str(), status);
    // A failed existence check returns its status, and an object already catalogued returns OK;
    // neither is added.
    if (!status.IsOK() || exists)
        return status;
    // One empty property set is shared by every call.
    static const SEARCH_PROPERTIES noProperties;
    if (isAsset)
        search.AddObject(instance, L"Asset", path.c_str(), name.c_str(), candidate.c_str(), &info, noProperties,
                         status);
    else
        search.AddObject(instance, L"File", path.c_str(), name.c_str(), L"", &info, noProperties, status);
    return status;
}
