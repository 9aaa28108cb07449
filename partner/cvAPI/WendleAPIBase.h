// The notification handlers of the client object, as the callback receiver calls them. Every
// handler runs on the receiver thread, one at a time.
#pragma once
#include <cstdint>
#include <vector>
#include "partner/cvAPI/cvMarshal.h"

class CVAPI_API CWendleAPIBase
{
public:
    virtual ~CWendleAPIBase();

    virtual void OnServerState(int32_t serverId, int32_t state) = 0;
    virtual void OnMoviesAdded(const std::vector<cvMovie>& movies) = 0;
    virtual void OnMoviesRemoved(const std::vector<cvMovie>& movies) = 0;
    virtual void OnClipUpdate(int32_t movieId, int32_t clipId, int32_t firstPercent, int32_t clipPercent,
                              int32_t recordingValue) = 0;
    virtual void OnMovieFailed(int32_t movieId, int32_t resultCode) = 0;
    virtual void OnMovieStates(const std::vector<cvMovieState>& states) = 0;
    virtual void OnMovieCreated(int32_t movieId) = 0;
    virtual void OnMovieComplete(int32_t movieId) = 0;
    virtual void OnMovieUpdate(int32_t movieId, int32_t updateValue) = 0;
    virtual void OnServerConnection(uint8_t flag) = 0;
    virtual void OnProgressStages(int32_t movieId, uint8_t flag, uint32_t weight) = 0;
    virtual void OnNonTransferProgress(int32_t movieId, int32_t percent) = 0;
    // The callback connection ended without a stop: no notification comes any more.
    virtual void OnCallbackLost() {}
};
