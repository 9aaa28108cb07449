// The exported functions of the partner client library, as the partial-restore plug-in calls
// them. Every export returns a small result code (0 success) and never throws. Wide strings are
// wchar_t; every text buffer belongs to the caller and is filled cut and terminated.
//
// Results: 0 success; 1 not initialised; 2 no server could be reached; 3 volume not found;
// 5 the server lists were not loaded; 8 the list is exhausted (nothing written); 9 unknown list
// type; 10 the event cannot be opened; 13 the server refused the client's registration.
//
// Threads: any thread may call any export; cvInitialiseW and cvUninitialise are serialised, and
// every other export holds the client object for its whole call, so an uninitialise never
// destroys it under a running call.
#pragma once
#include <cstdint>
#include "partner/cvAPI/cvApiExport.h"
#include "partner/cvAPI/cvErrorText.h"  // cvErrorText, the text of a result code

// Buffer sizes of the movie report, in wide characters with the terminator.
constexpr int CV_MOVIE_NAME_CHARS = 256;
constexpr int CV_MOVIE_DATE_CHARS = 20;
constexpr int CV_MOVIE_TYPE_CHARS = 31;
constexpr int CV_MOVIE_STATUS_CHARS = 101;

// Queue bits of cvRegisterForNotificationW and cvMoviesChanged, and list types of
// cvGetFirstMovieW (1 and 2 walk a volume's source or destination list).
constexpr int32_t CV_LIST_SOURCE = 1;
constexpr int32_t CV_LIST_DESTINATION = 2;
constexpr int32_t CV_QUEUE_NEW = 4;
constexpr int32_t CV_QUEUE_STATE = 8;
constexpr int32_t CV_QUEUE_TRANSFERRING = 16;
constexpr int32_t CV_QUEUE_REMOVED = 32;

// The state codes of a movie report.
constexpr int32_t CV_MOVIE_IDLE = 0;
constexpr int32_t CV_MOVIE_SOURCE = 1;
constexpr int32_t CV_MOVIE_STATE2 = 2;
constexpr int32_t CV_MOVIE_STATE7 = 3;
constexpr int32_t CV_MOVIE_IN_PROGRESS = 4;
constexpr int32_t CV_MOVIE_COMPLETE = 6;
constexpr int32_t CV_MOVIE_ERROR = 7;
constexpr int32_t CV_MOVIE_SOURCE_STATE2 = 8;
constexpr int32_t CV_MOVIE_SOURCE_STATE1 = 9;

extern "C" {

CVAPI_API int32_t cvInitialiseW(const wchar_t* serverName);
CVAPI_API int32_t cvUninitialise();

// mask 0 unregisters (the name is not looked at); otherwise the event must already exist.
CVAPI_API int32_t cvRegisterForNotificationW(int32_t mask, const wchar_t* eventName);
CVAPI_API int32_t cvMoviesChanged(int32_t* mask);
// connected: 1 while the callback connection of the last initialisation stands, 0 once it has
// ended (notifications then stop until the next cvInitialiseW; the registered event is set when
// it ends). 0, or 1 when not initialised.
CVAPI_API int32_t cvGetConnectionState(int32_t* connected);

// The 13 out-parameters of one movie report. name holds CV_MOVIE_NAME_CHARS, created
// CV_MOVIE_DATE_CHARS, typeText CV_MOVIE_TYPE_CHARS and statusText CV_MOVIE_STATUS_CHARS.
CVAPI_API int32_t cvGetFirstMovieW(int32_t listType, int32_t listVolumeId, int32_t* movieId, wchar_t* name,
                                   int32_t* quantityB, int32_t* quantityA, wchar_t* created, wchar_t* typeText,
                                   int32_t* enumC, int32_t* stateCode, int32_t* stateValue, wchar_t* statusText,
                                   int32_t* percent, int32_t* serverId, int32_t* volumeId);
CVAPI_API int32_t cvGetNextMovieW(int32_t* movieId, wchar_t* name, int32_t* quantityB, int32_t* quantityA,
                                  wchar_t* created, wchar_t* typeText, int32_t* enumC, int32_t* stateCode,
                                  int32_t* stateValue, wchar_t* statusText, int32_t* percent, int32_t* serverId,
                                  int32_t* volumeId);

}
