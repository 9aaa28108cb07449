// What the client object keeps per movie, and the pure rules it reports them by: the stage
// progress of a transfer, the state codes and the texts of a movie report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "partner/cvAPI/cvMarshal.h"

// The stages of one movie's work (a pre-stage, the transfer, a post-stage) with their weights in
// percent and the progress of each.
struct CVAPI_API WendleStageProgress
{
    std::vector<int32_t> weights{100};
    std::vector<int32_t> progress{0};
    size_t index = 0;
    bool preStage = false;
    bool postStage = false;

    // Only a non-empty list of weights from 0 to 100 that sums to 100 is taken.
    bool SetStages(const std::vector<int32_t>& list);
    void SetPreStage(uint32_t weight);
    void SetPostStage(uint32_t weight);
    void Advance();
    void TransferProgress(int32_t value);
    void NonTransferProgress(int32_t value);
    int32_t Percent() const;
};

struct CVAPI_API WendleMovieEntry
{
    cvMovie movie;
    std::wstring statusText;
    bool added = false;  // put in the new queue by a movies-added notification
    WendleStageProgress stages;
};

// The state code of a movie in transfer: 2 -> 2; 7 -> 3; 3, 6, 8, 9, 12, 14 to 17 -> 4;
// 4, 11 -> 6; every other state -> 7 (defaulted, which the caller logs).
CVAPI_API int32_t TransferStateCode(int32_t movieState, bool* defaulted);
// The state code of a listed or added source movie: 1 with the source flag, 8 for source state 2,
// 9 for source state 1, else 0.
CVAPI_API int32_t SourceStateCode(const cvMovie& movie);
// Whether a movie state reports its stage percent (in progress: 3, 6, 14 to 17).
CVAPI_API bool ReportsPercent(int32_t movieState);
// The clip-weighted percent of a movie's clips, -1 when they weigh nothing.
CVAPI_API int32_t ClipWeightedPercent(const std::vector<cvClip>& clips);
// "EDL", "Archive", "Bundle" by kind, else the type name.
CVAPI_API std::wstring MovieTypeText(const cvMovie& movie);
// The local date text of a FILETIME, "--.--.---- --:--:--" when it does not convert.
CVAPI_API std::wstring MovieDateText(uint64_t fileTime);
// The status text of a failed movie: the text of its result code.
CVAPI_API std::wstring MovieResultText(int32_t code);
// Copies text into a buffer of size characters, cut and terminated.
CVAPI_API void CopyCut(wchar_t* buffer, size_t size, const std::wstring& text);
