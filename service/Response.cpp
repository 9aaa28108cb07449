// The XML reply of a request and its Fault form.
#include "service/Response.h"
#include "platform/Format.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "Response";

namespace
{
// The fallback Fault is assembled by hand, so its values are escaped here, the way a text node
// is written: a character XML 1.0 cannot carry (a control character in a file name that the
// message quotes) must not make the one reply that reports the failure unreadable.
std::wstring EscapeText(const std::wstring& text)
{
    std::string out;
    CXMLDocument::AppendEscapedText(out, Utf8FromWide(text));
    return WideFromUtf8(out);
}

// An element written with an empty text ("<X></X>") has no text node once the text is loaded
// again, and the copy then leaves it out: such a reply is not its own copy.
bool HoldsEmptyElement(const std::string& text)
{
    for (size_t at = text.find("></"); at != std::string::npos; at = text.find("></", at + 3))
    {
        const size_t open = text.rfind('<', at);
        if (open != std::string::npos && open + 1 < text.size() && text[open + 1] != '/')
            return true;
    }
    return false;
}

CStatus NodeFailure(const CXMLNode& node)
{
    if (node.IsFailed())
        return HRESULT_ERROR(node.Result());
    return CStatus();
}
}  // namespace

CResponse::CResponse()
    : m_kind(None), m_content("Response"), m_running(0), m_cachedValid{false, false}, m_cachedBuilt{false, false},
      m_copyPending(false)
{
}

CResponse::~CResponse() = default;

void CResponse::MarkChanged()
{
    m_cachedValid[0] = m_cachedValid[1] = false;
}

// A reply copied from another request is loaded into the content before the content changes.
CStatus CResponse::ReviveContent()
{
    LoadCopiedReply();
    return CStatus();
}

void CResponse::CallProgress(ProgressEntry entry, void* instance, CStatus& status)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    DropCopiedReply();
    m_content.Empty();
    if (m_kind.load() != Final)
        m_kind.store(Progress);
    if (entry)
        entry(instance, &m_content, status);
}

void CResponse::SetResult(const CStatus& result)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    m_kind.store(Final);
    m_result = result;
}

void CResponse::SetJobIdentity(const std::wstring& jobID, const std::wstring& externalID)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    m_kind.store(Submitted);
    m_jobID = jobID;
    m_externalID = externalID;
}

void CResponse::AssignJobIdentity(const std::wstring& jobID, const std::wstring& externalID)
{
    CAutoLock lock(m_lock);
    m_jobID = jobID;
    m_externalID = externalID;
}

CStatus CResponse::WriteContent(const ContentWriter& writer)
{
    return WriteContentAs(Document, writer);
}

CStatus CResponse::WriteFinalContent(const ContentWriter& writer)
{
    return WriteContentAs(Final, writer);
}

CStatus CResponse::WriteContentAs(LONG kind, const ContentWriter& writer)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    m_kind.store(kind);
    CStatus status = ReviveContent();
    if (status.IsOK())
        status = writer(m_content);
    return status;
}

CStatus CResponse::InsertDocument(const CXMLDocument& document)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    CStatus status = ReviveContent();
    if (status.IsOK())
        status = m_content.Insert(document);
    if (status.IsOK())
        m_kind.store(Document);
    return status;
}

CStatus CResponse::AddElement(const char* name, const std::wstring& text)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    CStatus status = ReviveContent();
    if (status.IsOK())
        status = m_content.CreateNode(name).SetText(text);
    return status;
}

CStatus CResponse::AddNumberElement(const char* name, DWORD number)
{
    return AddElement(name, FormatW(L"%lu", number));
}

CStatus CResponse::AddVariables(const VARIABLE_MAP& variables)
{
    CAutoLock lock(m_lock);
    MarkChanged();
    CStatus status = ReviveContent();
    for (auto it = variables.begin(); status.IsOK() && it != variables.end(); ++it)
    {
        // A name that is no XML name gives a failed node, so it can't inject markup.
        std::string name = Utf8FromWide(it->first);
        status = m_content.CreateNode("Variable").CreateNode(name.c_str()).SetText(it->second);
    }
    return status;
}

CStatus CResponse::SetProgressText(const std::wstring& text)
{
    CAutoLock lock(m_lock);
    if (m_kind.load() == Final)
        return CStatus();
    MarkChanged();
    m_kind.store(Progress);
    DropCopiedReply();
    m_content.Empty();
    // The text is a reply this system wrote: a long value in it is no attack.
    CStatus status = m_content.LoadOwnXML(text);
    if (!status.IsOK())
        m_content.Empty();
    return status;
}

std::wstring CResponse::Serialise(bool withErrorFields)
{
    // Built under the lock: no thread reads the content while another one rewrites it.
    CAutoLock lock(m_lock);
    const std::shared_ptr<const std::string>& text = CachedText(withErrorFields);
    return text ? WideFromUtf8(*text) : std::wstring();
}

std::shared_ptr<const std::string> CResponse::SharedUtf8(bool withErrorFields)
{
    CAutoLock lock(m_lock);
    return CachedText(withErrorFields);
}

const std::shared_ptr<const std::string>& CResponse::CachedText(bool withErrorFields)
{
    static const std::shared_ptr<const std::string> none;
    const int slot = withErrorFields ? 1 : 0;
    if (m_cachedValid[slot])
        return m_cached[slot];

    std::string text;
    CStatus status;
    try
    {
        status = Build(withErrorFields, text);
    }
    catch (const std::bad_alloc&)
    {
        // A reply too large for the memory left: the Fault says so instead.
        text = std::string();
        status = OutOfMemoryError();
    }
    if (!status.IsOK())
        text = Utf8FromWide(FallbackFault(status));
    if (text.empty())
        return none;
    // A page's reply runs to megabytes: kept once, as it is sent, and shared with status
    // queries that copy it.
    m_cached[slot] = std::make_shared<const std::string>(std::move(text));

    m_cachedValid[slot] = true;
    m_cachedBuilt[slot] = status.IsOK();
    return m_cached[slot];
}

CStatus CResponse::Build(bool withErrorFields, std::string& text)
{
    LoadCopiedReply();
    const LONG kind = m_kind.load();
    const bool failed = !m_result.IsOK();
    switch (kind)
    {
    case None:
        text.clear();
        return CStatus();
    case Document:
        // Written as UTF-8 and not kept by the document: a long Echo's reply is not copied through
        // wide text, and a later change to the content shows without reviving it.
        text = m_content.Utf8Text();
        return CStatus();
    case Submitted:
    case Progress:
    case Final:
        break;
    default:
        return OS_ERROR((DWORD)E_UNEXPECTED);
    }

    CXMLDocument reply(failed ? "Fault" : "Response");
    CStatus status;
    if (!m_jobID.empty())
        status = reply.CreateNode("JobID").SetText(m_jobID);
    if (status.IsOK() && !m_externalID.empty())
        status = reply.CreateNode("ExternalID").SetText(m_externalID);
    if (status.IsOK() && (kind == Progress || (kind == Final && !failed)))
    {
        const wchar_t* state = kind == Final ? L"Complete" : (m_running.load() != 0 ? L"Working" : L"Waiting");
        status = reply.CreateNode("State").SetText(state);
    }
    if (status.IsOK())
    {
        // The page is written in place, not copied first, when the copy would keep it as it is.
        if (!reply.AppendInPlace(m_content))
            status = reply.Append(m_content);
    }
    if (status.IsOK() && kind == Final && withErrorFields)
        status = WriteError(reply);
    if (status.IsOK())
        text = reply.Utf8Text();
    return status;
}

CStatus CResponse::WriteError(CXMLDocument& document)
{
    CAutoLock lock(m_lock);
    if (m_result.IsOK())
        return CStatus();

    CStatus status = document.CreateNode("Code").SetText(m_result.ErrorCode());
    if (status.IsOK() && m_result.ErrorEvent() != 0)
        status = document.CreateNode("Event").SetText(m_result.ErrorEvent());
    if (status.IsOK())
        status = document.CreateNode("Message").SetText(m_result.ErrorMessage());
    if (status.IsOK() && !m_jobID.empty())
        status = document.CreateNode("JobID").SetText(m_jobID);
    if (status.IsOK())
    {
        const char* errorClass = m_result.ErrorClass();
        CXMLNode& kindNode = document.CreateNode("Class").CreateNode(errorClass ? errorClass : "");
        status = NodeFailure(kindNode);
        if (status.IsOK())
            status = m_result.ErrorAttributes(kindNode);
    }
    if (status.IsOK())
    {
        const char* module = m_result.ErrorModule();
        status = document.CreateNode("Module").SetText(module ? module : "");
    }
    if (status.IsOK())
        status = document.CreateNode("Line").SetText(m_result.ErrorLine());
    return status;
}

std::wstring CResponse::FallbackFault(const CStatus& failure)
{
    const char* errorClass = failure.ErrorClass();
    const char* module = failure.ErrorModule();
    return FormatW(L"<Fault><Code>%d</Code><Message>%s</Message><Class>%s</Class><Module>%s</Module>"
                   L"<Line>%d</Line></Fault>",
                   (int)failure.ErrorCode(), EscapeText(failure.ErrorMessage()).c_str(),
                   EscapeText(WideFromUtf8(errorClass ? errorClass : "")).c_str(),
                   EscapeText(WideFromUtf8(module ? module : "")).c_str(), (int)failure.ErrorLine());
}

void CResponse::CopyFrom(CResponse& other)
{
    LONG kind;
    std::wstring jobID, externalID;
    std::shared_ptr<const std::string> text, reply;
    CStatus result;
    bool verbatim = false;
    {
        // One consistent picture of the other reply; this reply's lock is not held meanwhile.
        CAutoLock lock(other.m_lock);
        kind = other.m_kind.load();
        jobID = other.m_jobID;
        externalID = other.m_externalID;
        result = other.m_result;
        if (kind == Progress || kind == Final)
        {
            // Loading the other reply as this one's content and building it again gives the
            // other reply's own text, so that text is taken as it is (a search page is built
            // once, not three times, and shared, not copied). The content is loaded only if
            // this reply changes.
            reply = other.CachedText(true);
            verbatim = reply && other.m_cachedValid[1] && other.m_cachedBuilt[1] && !HoldsEmptyElement(*reply);
            // Error fields are added again by this reply: the content holds none.
            if (kind == Final && !result.IsOK())
                text = other.CachedText(false);
            else if (verbatim)
                text = reply;
            else
                text = other.CachedText(kind == Progress);
        }
    }
    switch (kind)
    {
    case None:
        // A job that has written no reply yet still answers with its identifiers.
    case Submitted:
        SetJobIdentity(jobID, externalID);
        break;
    case Progress:
    case Final:
    {
        AssignJobIdentity(jobID, externalID);
        if (verbatim)
        {
            CAutoLock lock(m_lock);
            // Only where both replies have the same root: a stored failure makes a Fault.
            if (m_kind.load() != Final && m_result.IsOK() && (kind == Final || result.IsOK()))
            {
                MarkChanged();
                DropCopiedReply();
                m_content.Empty();
                m_kind.store(kind);
                m_result = result;
                m_copiedText = std::move(text);
                m_copyPending = true;
                m_cached[1] = std::move(reply);
                m_cachedValid[1] = true;
                m_cachedBuilt[1] = true;
                break;
            }
        }
        // A page this copy can't carry answers with why, never as an empty page.
        CStatus copied = SetProgressText(text ? WideFromUtf8(*text) : std::wstring());
        if (!copied.IsOK())
            SetResult(copied);
        else if (kind == Final)
            SetResult(result);
        break;
    }
    default:
        break;
    }
}

void CResponse::LoadCopiedReply()
{
    if (!m_copyPending)
        return;
    m_copyPending = false;
    std::shared_ptr<const std::string> text = std::move(m_copiedText);
    m_copiedText.reset();
    m_content.Empty();
    CStatus status = m_content.LoadOwnXML(text ? *text : std::string());
    if (!status.IsOK())
    {
        // As when the copy is made at once: the reply says why it can't carry the page.
        m_content.Empty();
        MarkChanged();
        m_kind.store(Final);
        m_result = status;
    }
}

void CResponse::DropCopiedReply()
{
    m_copyPending = false;
    m_copiedText.reset();
}

std::wstring CResponse::GetJobID()
{
    CAutoLock lock(m_lock);
    return m_jobID;
}

std::wstring CResponse::GetExternalID()
{
    CAutoLock lock(m_lock);
    return m_externalID;
}

CStatus CResponse::GetResult()
{
    CAutoLock lock(m_lock);
    return m_result;
}
