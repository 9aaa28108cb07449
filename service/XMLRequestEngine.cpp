// The XML request engine and its connections: documents in, replies out, follow-ups.
#include "service/XMLRequestEngine.h"
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "service/XMLRequest.h"

static const char THIS_MODULE[] = "XMLRequestEngine";

namespace
{
// Kinds whose received document goes into the trace file (a failed document always does).
bool IsTracedKind(int32_t kind)
{
    switch (kind)
    {
    case REQUEST_ARCHIVE:
    case REQUEST_MOVE:
    case REQUEST_RESTORE:
    case REQUEST_DELETE:
    case REQUEST_SEARCH_OBJECTS:
    case REQUEST_CANCEL_JOB:
    case REQUEST_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

// The trace text of a received document. Written from what the parser decoded (the request's own
// parse, before any style sheet rewrote it: the document is not parsed again), so no way of
// writing a URL hides its password; only what the line can hold is written.
std::wstring TraceText(CXMLRequest* request, const char* data, size_t count, const CStatus& status)
{
    const XMLDomNode parsed = request ? request->GetDocument().LoadedRoot() : nullptr;
    return MaskedDocumentTrace(parsed, data, count, CRequestEngine::TRACE_LINE_UNITS,
                               parsed || status.IsOK() ? std::wstring() : status.ErrorMessage());
}

// Loads a reply text into a document of the given root and applies the named sheet.
CStatus StyleReply(const char* root, const std::wstring& text, const std::wstring& sheet, std::wstring& styled)
{
    CXMLDocument document(root);
    CStatus status = document.LoadXML(text.c_str(), false, false);
    if (status.IsOK())
        status = document.Transform(sheet);
    if (status.IsOK())
        styled = static_cast<const wchar_t*>(document);
    return status;
}
}  // namespace

// ---- the engine ---------------------------------------------------------------------------------------

CXMLRequestEngine::CXMLRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider,
                                     const CAddInProviderTable* addIns)
    : CSocketRequestEngine(engineNumber, searchProvider, addIns)
{
    SetPort(RequestPort());
}

CXMLRequestEngine::CXMLRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider,
                                     const CAddInProviderTable* addIns, CArchiveServiceClient& client)
    : CSocketRequestEngine(engineNumber, searchProvider, addIns, client)
{
    SetPort(RequestPort());
}

CXMLRequestEngine::~CXMLRequestEngine()
{
    // Connections and requests go while this part of the engine is still whole.
    Stop();
}

std::shared_ptr<CSocketConnection> CXMLRequestEngine::CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer,
                                                                       int peerLength)
{
    try
    {
        return std::make_shared<CXMLRequestConnection>(this, socket, peer, peerLength);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

// ---- the connection -------------------------------------------------------------------------------------

CXMLRequestConnection::CXMLRequestConnection(CXMLRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer,
                                             int peerLength)
    : CSocketConnection(engine, socket, peer, peerLength), m_xmlEngine(engine)
{
    m_connectionDocument.RefuseDocumentType();
}

CXMLRequestConnection::~CXMLRequestConnection() = default;

// ---- the order of a request's replies --------------------------------------------------------------------

CXMLRequestConnection::CSubmissionGate::CSubmissionGate(CXMLRequestConnection& connection,
                                                        const CXMLRequest* request)
    : m_connection(connection), m_request(request)
{
    std::lock_guard<std::mutex> lock(m_connection.m_gateLock);
    ++m_connection.m_closedGates[m_request];
}

CXMLRequestConnection::CSubmissionGate::~CSubmissionGate()
{
    {
        std::lock_guard<std::mutex> lock(m_connection.m_gateLock);
        auto it = m_connection.m_closedGates.find(m_request);
        if (it != m_connection.m_closedGates.end() && --it->second == 0)
            m_connection.m_closedGates.erase(it);
    }
    m_connection.m_gateOpened.notify_all();
}

void CXMLRequestConnection::WaitForSubmissionReply(const CXMLRequest* request)
{
    std::unique_lock<std::mutex> lock(m_gateLock);
    if (!m_closedGates.count(request))
        return;
    ++m_heldReplies;
    m_gateOpened.wait(lock, [this, request] { return m_closedGates.count(request) == 0; });
    --m_heldReplies;
}

size_t CXMLRequestConnection::HeldReplies()
{
    std::lock_guard<std::mutex> lock(m_gateLock);
    return m_heldReplies;
}

// ---- requests in flight ------------------------------------------------------------------------------

std::shared_ptr<void> CXMLRequestConnection::Hold(size_t CXMLRequestConnection::*counter)
{
    std::shared_ptr<CXMLRequestConnection> self = weak_from_this().lock();
    if (!self)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_unansweredLock);
        ++(this->*counter);
    }
    // Held weakly like the connection itself: an unanswered request keeps no socket open.
    std::weak_ptr<CXMLRequestConnection> weak = self;
    return std::shared_ptr<void>(nullptr, [weak, counter](void*) {
        std::shared_ptr<CXMLRequestConnection> held = weak.lock();
        if (!held)
            return;
        {
            std::lock_guard<std::mutex> lock(held->m_unansweredLock);
            --((*held).*counter);
        }
        // Answered now: the idle limit counts from here.
        held->Touch();
        held->m_answered.notify_all();
    });
}

std::shared_ptr<void> CXMLRequestConnection::HoldUnanswered()
{
    return Hold(&CXMLRequestConnection::m_unanswered);
}

std::shared_ptr<void> CXMLRequestConnection::HoldLaterReply(CXMLRequest& request)
{
    const bool job = !request.GetJobID().empty();
    if (job && request.GetOnSuccess().empty() && request.GetOnFailure().empty())
        return nullptr;  // a job's result waits for status queries
    return Hold(&CXMLRequestConnection::m_laterReplies);
}

bool CXMLRequestConnection::OwesReplies()
{
    std::lock_guard<std::mutex> lock(m_unansweredLock);
    return m_unanswered != 0 || m_laterReplies != 0;
}

size_t CXMLRequestConnection::Unanswered()
{
    std::lock_guard<std::mutex> lock(m_unansweredLock);
    return m_unanswered;
}

bool CXMLRequestConnection::WaitingForRoom()
{
    std::lock_guard<std::mutex> lock(m_unansweredLock);
    return m_waitingForRoom;
}

void CXMLRequestConnection::WaitForRoom()
{
    // Closing the socket does not signal this condition: look again every so often.
    constexpr auto kRecheck = std::chrono::milliseconds(50);
    std::unique_lock<std::mutex> lock(m_unansweredLock);
    while (m_unanswered >= MAX_UNANSWERED)
    {
        lock.unlock();
        const bool open = IsOpen();
        lock.lock();
        if (!open)
            break;
        m_waitingForRoom = true;
        m_answered.wait_for(lock, kRecheck, [this] { return m_unanswered < MAX_UNANSWERED; });
    }
    m_waitingForRoom = false;
}

CStatus CXMLRequestConnection::Send(const std::string& text)
{
    // The base sends whole replies one at a time, in order. One allocation, of the final size.
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n", 2);
    return CSocketConnection::Send(std::move(line));
}

CStatus CXMLRequestConnection::ReadConnectionElement(const void* data, size_t count)
{
    return ReadConnectionElement(m_connectionDocument, data, count);
}

CStatus CXMLRequestConnection::ReadConnectionElement(CXMLDocument& document, const void* data, size_t count)
{
    // Every document is read by itself.
    document.Empty();
    CStatus status = document.LoadXML(data, count, true, true, nullptr);
    DWORD nodes = 0;
    if (status.IsOK())
        status = document.CountNodes(nodes);
    for (DWORD i = 0; status.IsOK() && i < nodes; ++i)
    {
        CXMLNode* node = nullptr;
        std::wstring name;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = node->GetName(name);
        if (!status.IsOK() || !EqualsNoCase(name, L"Connection"))
            continue;
        if (node->ParameterExists("CloseOnResponse"))
        {
            bool close = false;
            status = node->GetParameter("CloseOnResponse", close);
            // Once set it stays set: the first reply sent closes the connection.
            if (status.IsOK() && close)
                SetCloseOnResponse(true);
        }
        break;
    }
    return status;
}

void CXMLRequestConnection::OnMessage(const char* data, size_t count)
{
    try
    {
        HandleMessage(data, count);
    }
    catch (const std::bad_alloc&)
    {
        // Not even the Fault could be made: the client hears nothing of this request.
        try
        {
            CStatus(CErrorGenMemory(THIS_MODULE, __LINE__)(count)).LogEvent();
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    // The next document waits its turn.
    WaitForRoom();
}

void CXMLRequestConnection::HandleMessage(const char* data, size_t count)
{
    CResponse submission;
    std::wstring onSubmission, onResponse, onFault;
    VARIABLE_MAP variables;
    CStatus status;
    int32_t kind = REQUEST_NONE;
    int hops = 0;
    const bool tracing = m_xmlEngine->IsTracing();
    std::wstring traced;
    bool tracedMade = false;
    bool job = false;

    // Held until the gate below has opened (see m_closedGates); declared first, so it goes last.
    std::shared_ptr<CXMLRequest> request;
    try
    {
        request = std::make_shared<CXMLRequest>(m_xmlEngine, weak_from_this().lock());
    }
    catch (const std::bad_alloc&)
    {
        status = CErrorGenMemory(THIS_MODULE, __LINE__)(sizeof(CXMLRequest));
    }
    // A request that could reply at once must not do so before its submission reply has gone.
    // Only a job (its JobID) or a request with OnSubmission has one: for the others no gate is
    // closed, so their final reply never waits for this thread.
    std::optional<CSubmissionGate> gate;
    // The request's part of the request budget: the bytes it took while it was read, and before
    // the parse what its parsed form takes. A job gives it back once it is submitted (it then
    // counts as a job), any other request once it has been answered.
    CRequestBudget::CSharePtr share = TakeMessageShare();
    if (request)
    {
        try
        {
            if (!share)
                share = m_xmlEngine->RequestBudget().Open();
            XMLMarkupCount counted;
            XMLParseErrorInfo refused;
            // A document the count refuses is refused by the load as well, before it takes anything.
            if (ScanOutsideMarkup(data, count, false, counted, refused) &&
                !share->Take(PARSED_NODE_BYTES * (counted.nodes + counted.attributes), m_xmlEngine->RequestBytesWait()))
                status = m_xmlEngine->RequestBytesRefusal();
            // The document is loaded once, into the request, exactly as LoadRequest loads it: the
            // Connection element is read from it, then the request parses what is already there.
            if (status.IsOK())
                status = ReadConnectionElement(request->GetDocument(), data, count);
            if (status.IsOK())
                status = request->ParseLoadedRequest(tracing);
        }
        catch (const std::bad_alloc&)
        {
            status = CErrorGenMemory(THIS_MODULE, __LINE__)(count);
        }
        // Read at the stop (the parse and its walks end there): dropped without a reply, which
        // could not go out on the closed connection anyway.
        if (CXMLStopScope::Stopped())
            return;
        // Read before a parse failure too: the Fault is styled and carries the variables.
        onFault = request->GetOnFault();
        variables = request->GetRequestVariables();
        // Nothing is read from the request once the engine has it.
        kind = request->RequestType;
        hops = request->GetHops();
        if (status.IsOK())
        {
            onSubmission = request->GetOnSubmission();
            onResponse = request->GetOnResponse();
            job = !request->GetJobID().empty();
            if (!onSubmission.empty() || job)
            {
                gate.emplace(*this, request.get());
                request->SetUnansweredHold(HoldLaterReply(*request));
            }
            else
            {
                request->SetUnansweredHold(HoldUnanswered());
            }
            if (request->GetJobID().empty())
                request->SetBudgetShare(std::move(share));
            if (tracing && IsTracedKind(kind))
            {
                traced = TraceText(request.get(), data, count, status);
                tracedMade = true;
            }
            request->DropDocument();
            if (CXMLStopScope::Stopped())
                return;  // no job begins at the stop
            status = m_xmlEngine->SubmitRequest(request, submission);
        }
    }

    if ((!status.IsOK() || IsTracedKind(kind)) && tracing)
    {
        // A refused request is still the caller's: its document may be read now.
        if (!tracedMade)
            traced = TraceText(request.get(), data, count, status);
        m_xmlEngine->Trace(L"<<< %s", traced.c_str());
    }

    if (status.IsOK())
        status = SendResponse(onSubmission, onResponse, variables, submission, hops,
                              job ? FollowUpOf::Submission : FollowUpOf::Reply);
    if (!status.IsOK())
    {
        // Answered by a Fault: logged only when even that could not be sent.
        CStatus sent = SendStatusFault(onFault, variables, status);
        if (!sent.IsOK())
            sent.LogEvent();
    }
    // The request (when refused) lets its hold go with it.
    gate.reset();
    request.reset();
}

CStatus CXMLRequestConnection::SendResponse(const std::wstring& followUp, const std::wstring& replySheet,
                                            const VARIABLE_MAP& variables, CResponse& response, int hops,
                                            FollowUpOf of)
{
    if (!followUp.empty())
        return SendFollowUp(followUp, variables, response, hops, of);
    if (variables.empty() && replySheet.empty())
    {
        // Sent as the reply keeps it: a page runs to megabytes.
        std::shared_ptr<const std::string> shared = response.SharedUtf8(true);
        return shared ? Send(*shared) : CStatus();
    }

    std::wstring text = response.GetText();
    if (text.empty())
        return CStatus();  // nothing to say (the submission of a request that is not a job)
    CStatus status;
    if (!variables.empty())
    {
        status = response.AddVariables(variables);
        if (!status.IsOK())
            return status;
        text = response.GetText();
    }
    if (!replySheet.empty())
    {
        std::wstring styled;
        status = StyleReply("Response", text, replySheet, styled);
        if (!status.IsOK())
            return SendError(status);
        text = styled;
    }
    return Send(Utf8FromWide(text));
}

CStatus CXMLRequestConnection::SendFault(const std::wstring& faultSheet, const VARIABLE_MAP& variables,
                                         CResponse& response)
{
    CStatus status;
    if (!variables.empty())
        status = response.AddVariables(variables);
    std::wstring text;
    if (status.IsOK())
    {
        if (!faultSheet.empty())
            status = StyleReply("Fault", response.GetText(), faultSheet, text);
        else
            text = response.GetText();
    }
    if (!status.IsOK())
        return SendError(status);
    return Send(Utf8FromWide(text));
}

CStatus CXMLRequestConnection::SendStatusFault(const std::wstring& faultSheet, const VARIABLE_MAP& variables,
                                               const CStatus& status)
{
    CResponse fault;
    fault.SetResult(status);
    return SendFault(faultSheet, variables, fault);
}

CStatus CXMLRequestConnection::SendError(const CStatus& status)
{
    // No sheet and no variables: nothing here can fail to build and call back in.
    CResponse fault;
    fault.SetResult(status);
    CStatus sent = Send(Utf8FromWide(fault.GetText()));
    status.LogEvent();
    return sent;
}

CStatus CXMLRequestConnection::SendFollowUp(const std::wstring& followUp, const VARIABLE_MAP& variables,
                                            CResponse& response, int hops, FollowUpOf of)
{
    return SubmitFollowUp(*m_xmlEngine, shared_from_this(), followUp, variables, response, hops, of);
}

namespace {

// A follow-up's failure as the Fault of a job's reply tells it: the failure's own code, event,
// class and origin, and a Message that first says where the job stands.
class CFollowUpError : public CError
{
public:
    CFollowUpError(const CStatus& failure, std::wstring standing)
        : CError(failure.ErrorModule(), failure.ErrorLine()), m_failure(failure), m_standing(std::move(standing))
    {
    }
    DWORD Code() const override { return m_failure.ErrorCode(); }
    DWORD Event() const override { return m_failure.ErrorEvent(); }
    unsigned ParamCount() const override { return m_failure.Error()->ParamCount(); }
    std::wstring Param(unsigned i) const override { return m_failure.Error()->Param(i); }
    std::wstring Message() const override { return m_standing + m_failure.ErrorMessage(); }
    const char* Class() const override { return m_failure.ErrorClass(); }
    CStatus Attributes(CXMLNode& node) const override { return m_failure.ErrorAttributes(node); }

private:
    const CStatus m_failure;
    const std::wstring m_standing;
};

}  // namespace

CStatus CXMLRequestConnection::SendFollowUpError(const CStatus& failure, CResponse& response, FollowUpOf of)
{
    const wchar_t* standing = nullptr;
    switch (of)
    {
    case FollowUpOf::Reply: return SendError(failure);
    case FollowUpOf::Submission: standing = L"The job was taken and runs; its OnSubmission follow-up failed: "; break;
    case FollowUpOf::JobSucceeded: standing = L"The job has completed; its OnSuccess follow-up failed: "; break;
    case FollowUpOf::JobFailed: standing = L"The job has failed; its OnFailure follow-up failed too: "; break;
    }
    CStatus told;
    try
    {
        told = CStatus(new CFollowUpError(failure, standing));
    }
    catch (const std::bad_alloc&)
    {
        told = failure;  // the failure alone still carries the JobID below
    }
    CResponse fault;
    fault.AssignJobIdentity(response.GetJobID(), response.GetExternalID());
    fault.SetResult(told);
    CStatus sent = Send(Utf8FromWide(fault.GetText()));
    failure.LogEvent();
    return sent;
}

CStatus CXMLRequestConnection::SubmitFollowUp(CXMLRequestEngine& engine,
                                              const std::shared_ptr<CXMLRequestConnection>& connection,
                                              const std::wstring& followUp, const VARIABLE_MAP& variables,
                                              CResponse& response, int hops, FollowUpOf of)
{
    // Without a client the failure goes to the caller, which logs it.
    auto sendError = [&](const CStatus& status) {
        return connection ? connection->SendFollowUpError(status, response, of) : status;
    };
    if (hops >= CXMLRequest::MAX_FOLLOW_UP_HOPS)
    {
        std::wstring what = FormatW(L"follow-up request %d of one chain (%s)", hops + 1, followUp.c_str());
        return sendError(MESSAGE_ERROR(CXMLRequest::EVT_UNEXPECTED, what));
    }
    std::shared_ptr<CXMLRequest> next;
    try
    {
        next = std::make_shared<CXMLRequest>(&engine, connection, hops + 1, true);
    }
    catch (const std::bad_alloc&)
    {
        return CErrorGenMemory(THIS_MODULE, __LINE__)(sizeof(CXMLRequest));
    }

    CStatus status;
    if (!variables.empty())
        status = response.AddVariables(variables);
    if (status.IsOK())
        status = next->LoadFollowUpRequest(response, followUp);
    if (!status.IsOK())
        return sendError(status);
    if (next->IsNothing())
        return CStatus();  // a sheet ends the chain this way

    // Read before the engine has it.
    const std::wstring nextSubmission = next->GetOnSubmission();
    const std::wstring nextResponse = next->GetOnResponse();
    CResponse submission;
    // Opens before `next` is let go, as in OnMessage.
    std::optional<CSubmissionGate> gate;
    if (connection)
    {
        gate.emplace(*connection, next.get());
        next->SetUnansweredHold(connection->HoldLaterReply(*next));
    }
    status = engine.SubmitRequest(next, submission);
    if (!status.IsOK())
        return status;
    if (!nextSubmission.empty() || !connection)
        return CStatus();  // its submission reply is neither sent nor followed up
    return connection->SendResponse(std::wstring(), nextResponse, variables, submission, hops + 1);
}
