// The service's request engine on the request port, and its connections: each received document
// becomes a CXMLRequest, which is submitted; jobs are answered at once with their identifiers,
// other requests when they have run. Replies are UTF-8 followed by CR LF, one whole reply at a
// time on a connection, styled by the request's OnResponse or OnFault sheet, or turned into a
// follow-up request by its OnSubmission, OnSuccess or OnFailure sheet.
//
// A connection is held by its receive thread; requests made from its messages (follow-ups
// included) hold it weakly, so it closes when its client does. A reply for a client that has
// gone is dropped; a follow-up still runs.
//
// A request's submission reply (its JobID and ExternalID) comes first: the request is submitted
// with its gate closed, and its later replies (the result, a follow-up, Shutdown's early reply)
// wait at the gate until the submission reply has been sent or dropped. Whoever closes a gate
// opens it again without waiting for anything but its own send, so no reply waits for ever.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include "core/XMLDocument.h"
#include "service/Response.h"
#include "service/SocketRequestEngine.h"

class CXMLRequest;
class CXMLRequestEngine;

class CXMLRequestConnection : public CSocketConnection, public std::enable_shared_from_this<CXMLRequestConnection>
{
public:
    CXMLRequestConnection(CXMLRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer, int peerLength);
    ~CXMLRequestConnection() override;

    // Handles one received document: parse, submit, trace, answer (the submission reply or a Fault).
    // A failed allocation fails the request with a Fault (8), never the service. At the transport's
    // stop the document is dropped, unanswered, wherever its parse has got to.
    void OnMessage(const char* data, size_t count) override;
    // The text followed by CR LF, sent whole before any other reply on the connection.
    CStatus Send(const std::string& text) override;

    // Reads CloseOnResponse from the document's Connection element, loading the document into
    // the connection document, or into the given one (as CXMLRequest::LoadRequest loads it).
    CStatus ReadConnectionElement(const void* data, size_t count);
    CStatus ReadConnectionElement(CXMLDocument& document, const void* data, size_t count);
    // Whose reply a follow-up is made of. A follow-up of a job's reply that cannot be made is
    // answered by a Fault that carries the job's JobID and says where the job stands, so the
    // client neither takes the job for failed nor sends it again.
    enum class FollowUpOf
    {
        Reply,         // the final reply of a request without job
        Submission,    // a job's submission reply: the job runs
        JobSucceeded,  // a job's final reply: its work is done
        JobFailed,     // a failed job's final reply
    };
    // Sends the reply styled by replySheet (with the request variables added), or, with a
    // follow-up name, turns it into a follow-up request instead. hops: the follow-ups that led
    // to the request whose reply this is.
    CStatus SendResponse(const std::wstring& followUp, const std::wstring& replySheet, const VARIABLE_MAP& variables,
                         CResponse& response, int hops, FollowUpOf of = FollowUpOf::Reply);
    // Sends a reply that holds a failure, styled by faultSheet.
    CStatus SendFault(const std::wstring& faultSheet, const VARIABLE_MAP& variables, CResponse& response);
    // A Fault of the status.
    CStatus SendStatusFault(const std::wstring& faultSheet, const VARIABLE_MAP& variables, const CStatus& status);
    // The last resort when a reply can't be built or styled: an unstyled Fault without variables,
    // and the status logged.
    CStatus SendError(const CStatus& status);

    CXMLRequestEngine* GetXMLEngine() const { return m_xmlEngine; }

    // Turns the reply into the follow-up request the sheet makes and submits it; its submission
    // reply goes to the connection, when there is one (null: the client has gone, and the
    // follow-up's replies go nowhere).
    static CStatus SubmitFollowUp(CXMLRequestEngine& engine, const std::shared_ptr<CXMLRequestConnection>& connection,
                                  const std::wstring& followUp, const VARIABLE_MAP& variables, CResponse& response,
                                  int hops, FollowUpOf of);

    // Requests of the connection whose reply is still to come (those without job: a job has its
    // reply at submission). At this many the receive thread reads no further document until one
    // of them has been answered, so one client cannot queue work without bound.
    static constexpr size_t MAX_UNANSWERED = 32;
    // What one element, attribute, comment or instruction of a request takes in its parsed form
    // (the node, its name and text node, and the copy an Echo makes), counted against the
    // request budget with the request's bytes before it is parsed.
    static constexpr ULONGLONG PARSED_NODE_BYTES = 512;
    // Counts one unanswered request until the hold is let go (after its reply, or with it).
    std::shared_ptr<void> HoldUnanswered();
    size_t Unanswered();
    // For a request about to be submitted: a hold while it still owes the connection a reply
    // after its submission reply (its result, or a follow-up at a job's end); null when it owes
    // none. It does not count among the unanswered.
    std::shared_ptr<void> HoldLaterReply(CXMLRequest& request);
    // Whether the receive thread waits for an answer before it reads on.
    bool WaitingForRoom();

    // Called before any reply of the request other than its submission reply: returns once the
    // submission reply has been sent or dropped (at once for a request not being submitted).
    void WaitForSubmissionReply(const CXMLRequest* request);
    // Replies waiting in WaitForSubmissionReply now.
    size_t HeldReplies();

protected:
    // A request made from the connection's messages still has a reply to send on it.
    bool OwesReplies() override;

private:
    void HandleMessage(const char* data, size_t count);

    // Closed for one request while it is submitted and its submission reply is sent; opens when
    // it goes out of scope.
    class CSubmissionGate
    {
    public:
        CSubmissionGate(CXMLRequestConnection& connection, const CXMLRequest* request);
        ~CSubmissionGate();
        CSubmissionGate(const CSubmissionGate&) = delete;
        CSubmissionGate& operator=(const CSubmissionGate&) = delete;

    private:
        CXMLRequestConnection& m_connection;
        const CXMLRequest* const m_request;
    };

    CStatus SendFollowUp(const std::wstring& followUp, const VARIABLE_MAP& variables, CResponse& response, int hops,
                         FollowUpOf of);
    // The unstyled Fault of a follow-up that could not be made of the reply (SendError), with the
    // job's identifiers and where the job stands when the reply is a job's; the failure logged.
    CStatus SendFollowUpError(const CStatus& failure, CResponse& response, FollowUpOf of);
    // Returns once fewer than MAX_UNANSWERED requests wait for their reply, or the connection has
    // closed (a stop closes every connection).
    void WaitForRoom();
    std::shared_ptr<void> Hold(size_t CXMLRequestConnection::*counter);

    CXMLRequestEngine* const m_xmlEngine;
    CXMLDocument m_connectionDocument{"Request"};

    // Requests whose submission reply is still to come (a leaf lock). A request stays alive
    // while its gate is closed, so its address names no other request meanwhile.
    std::mutex m_gateLock;
    std::condition_variable m_gateOpened;
    std::unordered_map<const CXMLRequest*, int> m_closedGates;
    size_t m_heldReplies = 0;

    // Unanswered requests (a leaf lock).
    std::mutex m_unansweredLock;
    std::condition_variable m_answered;
    size_t m_unanswered = 0;
    size_t m_laterReplies = 0;  // see HoldLaterReply
    bool m_waitingForRoom = false;
};

class CXMLRequestEngine : public CSocketRequestEngine
{
public:
    // Listens on the request port (TAVFLOW_PORT, 3466 by default).
    CXMLRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns);
    CXMLRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns,
                      CArchiveServiceClient& client);
    ~CXMLRequestEngine() override;

    std::shared_ptr<CSocketConnection> CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer,
                                                        int peerLength) override;
};
