// A stand-in for the archive-service client (CTVServiceInterface) in tests of CArchiveInterface.
// By default it answers from the volume simulation, as the real client does while the archive
// service has never been reached; per code it can instead fail, answer given bytes, or run a
// scripted function. Every call is recorded. Safe to use from several threads.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include "service/ArchiveInterface.h"

class CFakeArchiveService : public CArchiveServiceClient
{
public:
    struct Request
    {
        DWORD code = 0;
        DWORD handleValue = 0;
        std::vector<BYTE> input;
        DWORD outLength = 0;
    };
    // A scripted answer: returns 0 and fills answer, or a Windows error code.
    typedef std::function<DWORD(const Request& request, std::vector<BYTE>& answer)> Script;

    // Answers every code without a script from the volume simulation (SimArchiveServiceControl).
    CFakeArchiveService() = default;

    void SetScript(DWORD code, Script script);
    // Shorthands: always fail the code with an error; fail it with an error when the caller's
    // output has a given length (an older service's ERROR_INVALID_PARAMETER); always answer bytes.
    void Fail(DWORD code, DWORD error);
    void FailOutputLength(DWORD code, DWORD outLength, DWORD error);
    void Answer(DWORD code, std::vector<BYTE> answer);
    // Codes without a script answer this error instead of asking the simulation (0: simulation).
    void SetDefaultError(DWORD error);

    std::vector<Request> Requests() const;
    std::vector<Request> Requests(DWORD code) const;

    BOOL DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned) override;

private:
    mutable std::mutex m_lock;
    std::map<DWORD, Script> m_scripts;
    std::vector<Request> m_requests;
    DWORD m_defaultError = 0;
};
