#include <cstdio>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvAPI/cvSocketBase.h"

namespace {

constexpr char kModule[] = "cvSocketServer";
constexpr wchar_t kSource[] = L"Wendle_API";
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);

}  // namespace

int32_t cvSocketServer::StartReceiver()
{
    StopReceiver(nullptr);
    m_deferred = cvException();
    CL_WriteLog(7, kSource, L"[cvCOM]: Starting receiver....");
    m_stop = false;
    m_stopRequested = false;
    try
    {
        if (!m_receiver.Start([this] { ReceiverLoop(); }))
            return kFail;
    }
    catch (...)
    {
        return kFail;
    }
    return 0;
}

int32_t cvSocketServer::StopReceiver(cvException* out)
{
    if (out)
        *out = cvException();
    if (m_receiver.Joinable())
    {
        CL_WriteLog(7, kSource, L"[cvCOM]: Stopping receiver....");
        m_stopRequested = true;
        m_stop = true;
        // A blocked wait or read returns at once; the thread itself closes the socket. The join
        // has no time limit: every wait of the thread is bounded, and a thread left running
        // could call a handler on an object that is gone.
        Shutdown();
        m_receiver.Join();
        CL_WriteLog(7, kSource, L"[cvCOM]: Stopped receiver");
    }
    if (out)
        *out = m_deferred;
    m_deferred = cvException();
    return 0;
}

void cvSocketServer::ReceiverLoop()
{
    DWORD thread = GetCurrentThreadId();
    CL_WriteLog(7, kSource, L"Thread 0x%x -[cvCOM]: Started receiver", thread);
    cvException failure;
    bool failed = false;
    try
    {
        while (!m_stop && Valid())
        {
            int ready = m_calls.waitReadable(m_socket, m_receiverPoll);
            if (ready == 0)
                continue;
            if (ready == 1)
            {
                uint16_t methodId = 0;
                std::vector<uint8_t> body;
                Receive(methodId, body);
                Dispatch(methodId, body);
                continue;
            }
            CL_WriteLog(7, kSource, L"socket select returned : %d", ready);
            CL_WriteLog(7, kSource, L"Thread 0x%x -[cvCOM]: Connection from \"%s\" closed", thread, m_host.c_str());
            m_stop = true;
        }
    }
    catch (int32_t code)
    {
        wchar_t hex[16];
        swprintf(hex, 16, L"%x", static_cast<unsigned>(code));
        failure = cvException(kModule, __LINE__, std::wstring(L"HRESULT 0x") + hex + L" in socket receiver", code);
        failed = true;
    }
    catch (const cvException& thrown)
    {
        failure = thrown;
        failed = true;
    }
    catch (...)
    {
        failure = cvException(kModule, __LINE__, L"Unhandled exception in socket receiver", kFail);
        failed = true;
    }
    // A failure caused by our own stop (the socket shut down under a read) is no reset.
    if (failed && !m_stop)
    {
        CL_WriteLog(7, kSource, L"Deferred exception in socket receiver: %s, at %s (%d)", failure.Message().c_str(),
                    failure.Module().c_str(), static_cast<int>(failure.Line()));
        m_deferred = failure;
    }
    CL_WriteLog(7, kSource, L"Thread 0x%x -[cvCOM]: Exiting receiver", thread);
    Close();
    if (!m_stopRequested)
        ReceiverEnded();
}
