// The exported functions. The client object is held by a shared pointer: every export takes a
// reference for its call, so cvUninitialise never destroys the object under a running export
// (the last reference destroys it). cvInitialiseW and cvUninitialise are serialised.
#include "partner/cvAPI/cvAPI.h"
#include <memory>
#include <mutex>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvAPI/WendleAPI.h"

namespace {

std::mutex g_lifecycle;     // one initialise or uninitialise at a time
std::mutex g_pointerLock;   // guards g_api only; never held across a call
std::shared_ptr<CWendleAPI> g_api;

// The pointer is copied under the lock, so the caller keeps its own reference after the lock is
// released. A concurrent cvUninitialise then drops only g_api's reference.
std::shared_ptr<CWendleAPI> Current()
{
    std::lock_guard<std::mutex> lock(g_pointerLock);
    return g_api;
}

// Null out-parameters are skipped. Text buffers are filled through CopyCut with the sizes from the
// header, so each non-null buffer must hold at least that many characters.
void WriteReport(const WendleMovieReport& report, int32_t* movieId, wchar_t* name, int32_t* quantityB,
                 int32_t* quantityA, wchar_t* created, wchar_t* typeText, int32_t* enumC, int32_t* stateCode,
                 int32_t* stateValue, wchar_t* statusText, int32_t* percent, int32_t* serverId, int32_t* volumeId)
{
    if (movieId)
        *movieId = report.movieId;
    CopyCut(name, CV_MOVIE_NAME_CHARS, report.name);
    if (quantityB)
        *quantityB = report.quantityB;
    if (quantityA)
        *quantityA = report.quantityA;
    CopyCut(created, CV_MOVIE_DATE_CHARS, report.created);
    CopyCut(typeText, CV_MOVIE_TYPE_CHARS, report.typeText);
    if (enumC)
        *enumC = report.enumC;
    if (stateCode)
        *stateCode = report.stateCode;
    if (stateValue)
        *stateValue = report.stateValue;
    CopyCut(statusText, CV_MOVIE_STATUS_CHARS, report.statusText);
    if (percent)
        *percent = report.percent;
    if (serverId)
        *serverId = report.serverId;
    if (volumeId)
        *volumeId = report.volumeId;
}

// Fills the caller's fields from one movie of a list pass; the API's own result is returned.
template <typename Fetch>
int32_t ReportMovie(Fetch fetch, int32_t* movieId, wchar_t* name, int32_t* quantityB, int32_t* quantityA,
                    wchar_t* created, wchar_t* typeText, int32_t* enumC, int32_t* stateCode, int32_t* stateValue,
                    wchar_t* statusText, int32_t* percent, int32_t* serverId, int32_t* volumeId)
{
    std::shared_ptr<CWendleAPI> api = Current();
    if (!api)
        return 1;
    try
    {
        WendleMovieReport report;
        int32_t result = fetch(*api, report);
        // Out-parameters are written only on success, so on any other result the caller's fields
        // keep their previous contents.
        if (result == 0)
            WriteReport(report, movieId, name, quantityB, quantityA, created, typeText, enumC, stateCode, stateValue,
                        statusText, percent, serverId, volumeId);
        return result;
    }
    catch (...)
    {
        // Any exception reports 8, the same result as an exhausted list.
        return 8;
    }
}


}  // namespace

extern "C" {

int32_t cvInitialiseW(const wchar_t* serverName)
{
    try
    {
        // This lock stops two initialisations from both creating an object, and stops an
        // uninitialise from swapping g_api out midway.
        std::lock_guard<std::mutex> lifecycle(g_lifecycle);
        std::shared_ptr<CWendleAPI> api = Current();
        // The logger and the object are created only on the first call or after an uninitialise. A
        // repeated initialise calls Initialise again on the existing object.
        if (!api)
        {
            CL_Initialise(7);
            api = std::make_shared<CWendleAPI>();
            // The object is published only after construction succeeds, under the pointer lock, so
            // Current sees either null or the finished object.
            std::lock_guard<std::mutex> lock(g_pointerLock);
            g_api = api;
        }
        return api->Initialise(serverName ? serverName : L"");
    }
    catch (...)
    {
        // Any exception, including a failed construction, reports 2.
        return 2;
    }
}

int32_t cvUninitialise()
{
    std::lock_guard<std::mutex> lifecycle(g_lifecycle);
    std::shared_ptr<CWendleAPI> api;
    {
        std::lock_guard<std::mutex> lock(g_pointerLock);
        // Taking the pointer out under the lock makes later exports find null and return 1.
        // Exports already running keep their own references.
        api.swap(g_api);
    }
    if (!api)
        return 1;
    // The object runs Uninitialise on this reference. It is destroyed when the last reference,
    // here or in a running export, is dropped.
    api->Uninitialise();
    return 0;
}

int32_t cvRegisterForNotificationW(int32_t mask, const wchar_t* eventName)
{
    std::shared_ptr<CWendleAPI> api = Current();
    if (!api)
        return 1;
    try
    {
        // Any exception from the registration reports 10.
        return api->RegisterForNotification(mask, eventName ? eventName : L"");
    }
    catch (...)
    {
        return 10;
    }
}

int32_t cvMoviesChanged(int32_t* mask)
{
    std::shared_ptr<CWendleAPI> api = Current();
    if (!api)
        return 1;
    // Starts at 0 so that 0 reaches the caller if MoviesChanged does not set it.
    int32_t changed = 0;
    api->MoviesChanged(changed);
    if (mask)
        *mask = changed;
    return 0;
}

int32_t cvGetConnectionState(int32_t* connected)
{
    std::shared_ptr<CWendleAPI> api = Current();
    if (!api)
        return 1;
    bool up = api->CallbackConnected();
    // Both this and the mask export still return 0 when the out-pointer is null.
    if (connected)
        *connected = up ? 1 : 0;
    return 0;
}

int32_t cvGetFirstMovieW(int32_t listType, int32_t listVolumeId, int32_t* movieId, wchar_t* name, int32_t* quantityB,
                         int32_t* quantityA, wchar_t* created, wchar_t* typeText, int32_t* enumC, int32_t* stateCode,
                         int32_t* stateValue, wchar_t* statusText, int32_t* percent, int32_t* serverId,
                         int32_t* volumeId)
{
    // The lambda captures the list arguments by reference. It runs only inside ReportMovie, while
    // they are still in scope.
    return ReportMovie(
        [&](CWendleAPI& api, WendleMovieReport& report) { return api.GetFirstMovie(listType, listVolumeId, report); },
        movieId, name, quantityB, quantityA, created, typeText, enumC, stateCode, stateValue, statusText, percent,
        serverId, volumeId);
}

int32_t cvGetNextMovieW(int32_t* movieId, wchar_t* name, int32_t* quantityB, int32_t* quantityA, wchar_t* created,
                        wchar_t* typeText, int32_t* enumC, int32_t* stateCode, int32_t* stateValue,
                        wchar_t* statusText, int32_t* percent, int32_t* serverId, int32_t* volumeId)
{
    // Continues the pass begun by cvGetFirstMovieW, whose position is kept inside the client
    // object.
    return ReportMovie([](CWendleAPI& api, WendleMovieReport& report) { return api.GetNextMovie(report); }, movieId,
                       name, quantityB, quantityA, created, typeText, enumC, stateCode, stateValue, statusText,
                       percent, serverId, volumeId);
}

}  // extern "C"
