// The XML reply of a request: root "Response", or "Fault" while a failure is stored.
// Every request embeds one; the XML connection makes short-lived ones for its error replies.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include "core/Request.h"
#include "core/Status.h"
#include "core/XMLDocument.h"
#include "platform/Sync.h"

class CResponse
{
public:
    // What the content document holds; decides the shape of the reply.
    enum ContentKind : LONG
    {
        None = 0,       // nothing is built: the reply text stays empty
        Document = 1,   // the content document's own text
        Submitted = 2,  // JobID, ExternalID, content
        Progress = 3,   // JobID, ExternalID, State, content
        Final = 4,      // JobID, ExternalID, State (success only), content, error fields
    };

    // A plug-in's exported SetProgress, or a writer of the service with its own context:
    // (instance, the document to fill, status to set).
    typedef void (*ProgressEntry)(void* instance, CXMLDocument* progress, CStatus& status);
    // Writes into the content document.
    typedef std::function<CStatus(CXMLDocument& content)> ContentWriter;

    CResponse();
    virtual ~CResponse();
    CResponse(const CResponse&) = delete;
    CResponse& operator=(const CResponse&) = delete;

    // Empties the content and lets the entry write the progress into it; kind 3 unless final.
    // The entry runs under the response lock and must not call back into this response.
    void CallProgress(ProgressEntry entry, void* instance, CStatus& status);
    // Stores the request's result (success clears a stored failure); the reply becomes final.
    void SetResult(const CStatus& result);
    bool IsFinal() const { return m_kind.load() == Final; }
    // A job was submitted: kind 2 with its identifiers.
    void SetJobIdentity(const std::wstring& jobID, const std::wstring& externalID);
    // Stores the identifiers only (the kind stays).
    void AssignJobIdentity(const std::wstring& jobID, const std::wstring& externalID);
    // Kind 1: the writer fills the content document; its status is returned.
    CStatus WriteContent(const ContentWriter& writer);
    // Kind 4: the writer adds the final content (one Object element of ObjectExists and
    // ObjectLocation); the request's end stores the result.
    CStatus WriteFinalContent(const ContentWriter& writer);
    // Copies the element children of the document's root into the content; kind 1 on success.
    CStatus InsertDocument(const CXMLDocument& document);
    // One element with a text appended to the content's root.
    CStatus AddElement(const char* name, const std::wstring& text);
    CStatus AddNumberElement(const char* name, DWORD number);
    // One Variable element per entry, holding an element named after the variable.
    CStatus AddVariables(const VARIABLE_MAP& variables);
    // Unless final: kind 3 with the text loaded as the content. A text the document model can't
    // load leaves the content empty and returns why.
    CStatus SetProgressText(const std::wstring& text);

    // The reply text; built again only after a change. Kind 0 gives an empty text.
    std::wstring Serialise(bool withErrorFields);
    std::wstring GetText() { return Serialise(true); }
    // The same text as UTF-8, shared, not copied: a page's reply runs to megabytes and is sent
    // as it is kept. Null for an empty text.
    std::shared_ptr<const std::string> SharedUtf8(bool withErrorFields);
    // Makes this reply describe the other request's job (status queries and cancels).
    void CopyFrom(CResponse& other);
    // Appends the error fields of the stored failure to the document; nothing on success.
    CStatus WriteError(CXMLDocument& document);

    // The request's running operations ("Working" while any runs).
    void OperationStarted() { m_running.fetch_add(1); }
    void OperationStopped() { m_running.fetch_sub(1); }
    LONG RunningOperations() const { return m_running.load(); }

    LONG GetContentKind() const { return m_kind.load(); }
    std::wstring GetJobID();
    std::wstring GetExternalID();
    CStatus GetResult();

protected:
    void MarkChanged();
    // Called before the content document changes: see Response.cpp.
    CStatus ReviveContent();
    // Loads the reply a status query copied into the content, once something needs the content.
    void LoadCopiedReply();
    void DropCopiedReply();
    // The kind is set, then the writer fills the content document.
    CStatus WriteContentAs(LONG kind, const ContentWriter& writer);
    CStatus Build(bool withErrorFields, std::string& text);
    // Serialise and SharedUtf8: the cached text, built first when it is stale. Lock held.
    const std::shared_ptr<const std::string>& CachedText(bool withErrorFields);
    static std::wstring FallbackFault(const CStatus& failure);

    std::atomic<LONG> m_kind;
    std::wstring m_jobID;
    std::wstring m_externalID;
    CXMLDocument m_content;
    std::atomic<LONG> m_running;
    CStatus m_result;
    CCriticalSection m_lock;
    // Reply texts as last built, with and without error fields; valid until the next change.
    std::shared_ptr<const std::string> m_cached[2];
    bool m_cachedValid[2];
    // The cached text was built from the content (not the fallback Fault).
    bool m_cachedBuilt[2];
    // A copied reply not loaded into the content yet (see CopyFrom).
    std::shared_ptr<const std::string> m_copiedText;
    bool m_copyPending;
};
