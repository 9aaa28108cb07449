// The partial-restore add-in: an archive stage that has every archived clip indexed by the
// partner's indexer, and a restore stage that writes one edit-decision-list request file per
// file for the partner and completes when the partner reports the cut clip.
//
// Ownership: the service makes one CCorvaneTransaction per request (Initialise) and destroys it
// at Terminate; the transaction owns its operations (the CTransaction base deletes them).
// Threads: Initialise, ParseXMLRequest and GetSequence on the connection's receive thread;
// PreProcess, SetProgress and Cleanup on request worker threads; operation Start and
// PrepareToCommit on the engine's threads; index answers on the web client's dispatch thread;
// partner reports, and request files deferred until the engine connected, on the notification
// engine's thread. ProgressCallback only adds atomically.
//
// Errors (module "Snipwell"): 0xC0002EE5 (pattern, text) a bad time-code pattern; 0xC00003F2
// (name) an unknown element; 0xC00003F6 (text) a time code that does not match; 0xC0002EE1
// (element) an empty clip value; 0xC0002EE2 (local name, value) the indexer did not succeed;
// 0xC0002EE4 (local name) no index file; 0xC0000BBD (kind or OpType "%d"); operating-system
// error 87 for a path that would leave its root.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "core/FileObject.h"
#include "core/KeepFileOnCache.h"
#include "core/Request.h"
#include "core/Transaction.h"
#include "core/WebClient.h"
#include "core/XMLDocument.h"

constexpr DWORD EVT_ELEMENT_UNRECOGNISED = 0xC00003F2;  // (element name)
constexpr DWORD EVT_TIME_CODE_INVALID = 0xC00003F6;     // (time code)
constexpr DWORD EVT_EDL_VALUE_EMPTY = 0xC0002EE1;       // (element name)
constexpr DWORD EVT_INDEX_FAILED = 0xC0002EE2;          // (local name, IndexResult)
constexpr DWORD EVT_INDEX_FILE_MISSING = 0xC0002EE4;    // (local name)
constexpr DWORD EVT_TIME_CODE_PATTERN = 0xC0002EE5;     // (pattern, text)

// The indexer's answer is read whole; a longer one fails the operation.
constexpr size_t MAX_INDEXER_ANSWER = 16u * 1024 * 1024;
// A time code longer than this cannot match any sensible pattern and is refused unread.
constexpr size_t MAX_TIME_CODE_LENGTH = 64;
// How long the partner may say nothing of a restore handed to it (milliseconds, 24 hours): the
// restore then fails with 1460. PartnerReportTimeout sets it; 0 or less keeps this.
constexpr int32_t DEFAULT_PARTNER_REPORT_TIMEOUT = 24 * 60 * 60 * 1000;

constexpr const wchar_t DEFAULT_TIME_CODE_PATTERN[] =
    L"^([0-9]{1,2})([\\.\\:\\;])([0-9]{1,2})(\\2)([0-9]{1,2})[\\.\\:\\;]([0-9]{1,2})$";
constexpr const wchar_t DEFAULT_TIME_CODE_REPLACEMENT[] = L"$1:$3:$5;$6";

struct PartialSpecification
{
    std::wstring FrameRate;
    std::wstring TimeIn;
    std::wstring TimeOut;
    std::wstring NumberVideoTracks;
    std::wstring NumberAudioTracks;
};

// A configured Parameters child, copied out of the configuration document: its name, its text
// and its element children (name, text).
struct ParameterPair
{
    std::wstring Name;
    std::wstring Text;
    std::vector<std::pair<std::wstring, std::wstring>> Children;
};

class CCorvaneOperation;

class CCorvaneTransaction : public CTransaction, public CKeepFileOnCache
{
public:
    explicit CCorvaneTransaction(CRequest* request);
    ~CCorvaneTransaction() override;

    // Percent delta and files delta, both 32-bit signed in the unsigned slots.
    void ProgressCallback(COperation* operation, DWORD percentDelta, DWORD filesDelta) override;

    CStatus Configure(CXMLNode* configuration);
    CStatus ParseXMLRequest(CXMLNode* request);
    int32_t GetSequence(int32_t sequence) const;
    CStatus SetProgress(CXMLDocument* progress);
    CStatus PreProcess(bool* done);
    CStatus Cleanup();

    // The time code matched against the pattern and rewritten.
    CStatus RewriteTimeCode(const std::wstring& text, std::wstring& rewritten) const;

    std::wregex TimeCodePattern;
    std::wstring TimeCodeReplacement = DEFAULT_TIME_CODE_REPLACEMENT;
    std::wstring HostName;
    WORD Port = 60792;
    int32_t ResolveTimeout = 0;
    int32_t ConnectTimeout = 60000;
    int32_t SendTimeout = 30000;
    int32_t ReceiveTimeout = 30000;
    int32_t PartnerReportTimeout = DEFAULT_PARTNER_REPORT_TIMEOUT;
    std::wstring IndexPath;
    std::wstring RestorePath;
    std::wstring RequestPath;
    std::vector<std::wstring> PFRIndexExtension;
    std::set<std::wstring> IncludeExtension;
    std::set<std::wstring> ExcludeExtension;
    std::vector<ParameterPair> Parameters;
    std::atomic<bool> ProgressReported{false};
    std::atomic<int32_t> SummedPercent{0};
    std::multimap<int32_t, PartialSpecification> Specifications;
    std::list<CCorvaneOperation*> Operations;

private:
    CStatus ReadSpecification(const XMLMemberMap& members, int32_t index);
    CStatus IndexStage(bool* done);
    CStatus RestoreStage();
    CStatus AddIndexOperation(CFileObject& file, const std::wstring& jobId, const std::wstring& root);
    CStatus AddRestoreOperation(CFileObject& file, int32_t position, const std::wstring& name,
                                const std::wstring& root);
    bool PassesFilter(const std::wstring& localName) const;
};

class CCorvaneOperation : public CTransaction::COperation, public CTransaction::CWorker, public CWebClient
{
public:
    CCorvaneOperation(CCorvaneTransaction* transaction, LONG opType, CFileObject& file,
                      const std::wstring& temporaryPath, const std::wstring& requestFolder,
                      const std::wstring& localPath, int32_t fileIndex, const std::wstring& name);
    ~CCorvaneOperation() override;

    CStatus Start() override;
    CStatus Suspend() override { return CStatus(); }
    CStatus Resume() override { return CStatus(); }
    CStatus Stop() override { return CStatus(); }
    CStatus Complete() override { return CStatus(); }
    CStatus PrepareToCommit() override;
    CStatus Commit() override { return CStatus(); }
    CStatus Rollback() override { return CStatus(); }

    CStatus OnResponseData(const BYTE* data, DWORD length) override;
    void OnRequestError(CStatus error) override;

    // The request document (restore operations).
    CStatus BuildRequestDocument(const std::wstring& archiveRoot);
    // Deletes the produced clip, the request file and a temporary file left behind.
    CStatus CleanupFiles();
    // Deletes the request file and a temporary file left behind (the partner must not take the
    // request up any more).
    CStatus RemoveRequestFiles();
    // Writes the request file into the partner's request folder and tells the engine.
    CStatus HandOver();

    // "/indexfile?filepath=" with the path's UTF-8 bytes percent-encoded.
    static std::wstring IndexRequestObject(const std::wstring& path);

    const std::wstring& Name() const { return m_operationName; }
    const std::wstring& RequestFilePath() const { return m_requestFilePath; }
    const std::wstring& ProducedPath() const { return m_producedPath; }
    // A request file of this operation reached the request folder: the partner may cut a clip.
    bool HandedToPartner() const { return m_handedToPartner; }
    // How long the partner may say nothing of it once handed over.
    ULONGLONG ReportLimitMs() const
    {
        return static_cast<ULONGLONG>(ReportTimeout > 0 ? ReportTimeout : DEFAULT_PARTNER_REPORT_TIMEOUT);
    }
    CXMLDocument& RequestDocument() { return m_document; }
    CFileObject* File() const { return m_file; }

    // The partner's last reported percent (the notification engine's thread only).
    int32_t LastPercent = 0;

    // Copied from the transaction by the stages.
    std::wstring Host;
    WORD Port = 60792;
    int32_t ResolveTimeout = 0;
    int32_t ConnectTimeout = 60000;
    int32_t SendTimeout = 30000;
    int32_t ReceiveTimeout = 30000;
    int32_t ReportTimeout = DEFAULT_PARTNER_REPORT_TIMEOUT;
    std::wstring RestoreFolder;  // root + RestorePath (restore operations)

private:
    CStatus StartIndexRequest();
    // The restore's start: the request file goes now, or once the engine is connected.
    CStatus StartRestore();
    CStatus WriteRequestFileLocked();
    // Under m_filesLock.
    CStatus RemoveProducedClip();
    CStatus FindProducedClip();
    CStatus FindIndexFile(const std::wstring& archiveRoot, std::wstring& found);
    // Completes the operation once; later results are dropped.
    void CompleteOnce(const CStatus& result);

    CCorvaneTransaction* m_corvane;
    CFileObject* m_file;
    CXMLDocument m_document{"CorvaneEDL"};
    int32_t m_fileIndex;
    std::wstring m_operationName;
    std::wstring m_producedPath;
    std::wstring m_requestFolder;
    // Guards the three file paths: the stage's clean-up, the engine's withdrawal of a silent
    // restore and the destruction may each delete the files.
    std::mutex m_filesLock;
    std::wstring m_requestFilePath;
    std::wstring m_temporaryFilePath;  // set while a temporary request file exists
    std::string m_body;                // the indexer's answer (dispatch thread)
    bool m_completed = false;          // the index request reached its one completion
    bool m_handedToPartner = false;    // set once a request file was renamed into place
};

// The clip the partner cut for the operation name: the first plain file "<name>.*" in the folder
// (with its trailing separator) other than the name's request documents; links, folders and
// devices are skipped. ERROR_FILE_NOT_FOUND when there is none.
CStatus FindCutClip(const std::wstring& folder, const std::wstring& name, std::wstring& found);
// Deletes that clip for an operation that is gone; never a link and nothing outside the folder.
CStatus RemoveCutClip(const std::wstring& restoreFolder, const std::wstring& name);

// Index-file name with the extension swapped from the last '.' of the file name (appended when
// the name has none).
std::wstring SwapExtension(const std::wstring& path, const std::wstring& extension);
// Windows path of a configured folder: '/' as '\', one trailing '\'.
std::wstring ConfiguredFolder(const std::wstring& folder);
