/*
 * Implements the fake archive client. Scripts are kept per control code. DeviceIoControl records
 * each request, then answers it from the code's script, else from the default error, else from the
 * volume simulation. One mutex guards the scripts, the request log and the default error.
 */
#include "tests/support/FakeArchiveService.h"
#include <algorithm>
#include <cstring>
#include "platform/WinError.h"
#include "tools/archivesim/ArchiveSim.h"

void CFakeArchiveService::SetScript(DWORD code, Script script)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_scripts[code] = std::move(script);
}

void CFakeArchiveService::Fail(DWORD code, DWORD error)
{
    // The script ignores the request and returns the error, leaving the answer empty.
    SetScript(code, [error](const Request&, std::vector<BYTE>&) { return error; });
}

void CFakeArchiveService::FailOutputLength(DWORD code, DWORD outLength, DWORD error)
{
    SetScript(code, [outLength, error](const Request& request, std::vector<BYTE>& answer) -> DWORD {
        // Only a call with exactly this output length fails; any other length is answered by the
        // simulation into a buffer of the requested length, trimmed to the bytes it wrote.
        if (request.outLength == outLength)
            return error;
        answer.assign(request.outLength, 0);
        uint32_t done = 0;
        uint32_t rc = SimArchiveServiceControl(request.code, request.input.data(), (uint32_t)request.input.size(),
                                               answer.data(), request.outLength, &done);
        answer.resize(done);
        return rc;
    });
}

void CFakeArchiveService::Answer(DWORD code, std::vector<BYTE> bytes)
{
    SetScript(code, [bytes](const Request&, std::vector<BYTE>& answer) {
        // Gives the same bytes on every call; DeviceIoControl turns an answer longer than the
        // caller's output into ERROR_INSUFFICIENT_BUFFER.
        answer = bytes;
        return (DWORD)0;
    });
}

void CFakeArchiveService::SetDefaultError(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_defaultError = error;
}

std::vector<CFakeArchiveService::Request> CFakeArchiveService::Requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

std::vector<CFakeArchiveService::Request> CFakeArchiveService::Requests(DWORD code) const
{
    std::vector<Request> all = Requests();
    all.erase(std::remove_if(all.begin(), all.end(), [code](const Request& r) { return r.code != code; }), all.end());
    return all;
}

BOOL CFakeArchiveService::DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                          DWORD outLength, DWORD* returned)
{
    Request request;
    request.code = code;
    request.handleValue = HandleValue(handle);
    // A null or zero-length input is recorded as an empty vector.
    if (in && inLength)
        request.input.assign((const BYTE*)in, (const BYTE*)in + inLength);
    request.outLength = outLength;
    Script script;
    DWORD defaultError;
    {
        // The request is logged and the script copied under the lock, but the script runs after
        // the lock is released, so a script may call Requests or SetScript without deadlocking on
        // the non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back(request);
        auto it = m_scripts.find(code);
        if (it != m_scripts.end())
            script = it->second;
        defaultError = m_defaultError;
    }
    std::vector<BYTE> answer;
    DWORD error;
    if (script)
        error = script(request, answer);
    else if (defaultError)
        error = defaultError;
    else
    {
        answer.assign(outLength, 0);
        uint32_t done = 0;
        error = SimArchiveServiceControl(code, in, inLength, answer.data(), outLength, &done);
        answer.resize(done);
    }
    if (error == 0 && answer.size() > outLength)
        error = ERROR_INSUFFICIENT_BUFFER;  // the real client refuses an answer that does not fit
    // On failure the output buffer and *returned are left untouched, and the error is passed to
    // SetLastError.
    if (error != 0)
    {
        SetLastError(error);
        return FALSE;
    }
    if (!answer.empty())
        std::memcpy(out, answer.data(), answer.size());
    // returned may be null; the byte count is then simply not reported.
    if (returned)
        *returned = (DWORD)answer.size();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
