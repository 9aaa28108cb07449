/*
 * Implements the stage bookkeeping and the report helpers declared in the header. SetStages
 * installs a weight list, and SetPreStage or SetPostStage split 100 between two stages. The two
 * progress calls fill the current stage and step past it once it reaches 100. Percent adds the
 * finished weights to the current stage's share. The other functions turn server states, clip
 * weights, kinds, times and result codes into report values and texts.
 */
#include "partner/cvAPI/WendleMovies.h"
#include <algorithm>
#include <cstdio>
#include "platform/Files.h"
#include "platform/Format.h"
#if __has_include("partner/cvAPI/cvErrorText.h")
#include "partner/cvAPI/cvErrorText.h"
#define CV_HAVE_ERROR_TEXT 1
#endif

// On any failure nothing is changed, so the weights, progress and index stay as they were.
bool WendleStageProgress::SetStages(const std::vector<int32_t>& list)
{
    if (list.empty())
        return false;
    int64_t sum = 0;
    for (int32_t weight : list)
    {
        // A weight outside 0..100 would report a percent outside it.
        if (weight < 0 || weight > 100)
            return false;
        sum += weight;
    }
    if (sum != 100)
        return false;
    weights = list;
    // Gives one progress slot per stage, all at 0, and restarts at the first stage.
    progress.assign(list.size(), 0);
    index = 0;
    return true;
}

void WendleStageProgress::SetPreStage(uint32_t weight)
{
    postStage = false;
    // The weight is capped at 101 before the cast so a large uint32 cannot turn negative. Any
    // weight above 100 then fails SetStages (101 gives {101, -1}) and falls back to a single
    // stage. Example: weight 20 gives {20, 80}.
    if (weight != 0 && SetStages({static_cast<int32_t>(std::min<uint32_t>(weight, 101)),
                                  100 - static_cast<int32_t>(std::min<uint32_t>(weight, 101))}))
        preStage = true;
    else
    {
        SetStages({100});
        preStage = false;
    }
}

void WendleStageProgress::SetPostStage(uint32_t weight)
{
    preStage = false;
    // Mirrors SetPreStage with the extra stage last. Example: weight 30 gives {70, 30}.
    if (weight != 0 && SetStages({100 - static_cast<int32_t>(std::min<uint32_t>(weight, 101)),
                                  static_cast<int32_t>(std::min<uint32_t>(weight, 101))}))
        postStage = true;
    else
    {
        SetStages({100});
        postStage = false;
    }
}

void WendleStageProgress::Advance()
{
    // Keeps the index on the last stage rather than moving it past the end.
    if (index + 1 < weights.size())
        ++index;
}

void WendleStageProgress::TransferProgress(int32_t value)
{
    // A transfer report that arrives while the pre-stage is current first marks the pre-stage
    // finished.
    if (preStage && index == 0)
    {
        progress[0] = 100;
        Advance();
    }
    value = std::clamp(value, 0, 100);
    progress[index] = value;
    if (value == 100)
        Advance();
}

void WendleStageProgress::NonTransferProgress(int32_t value)
{
    // The first non-transfer report marks the transfer stage finished and leaves it. That stage is
    // 0 without a pre-stage and 1 with one.
    if ((!preStage && index == 0) || (preStage && index == 1))
    {
        progress[index] = 100;
        Advance();
    }
    value = std::clamp(value, 0, 100);
    progress[index] = value;
    if (value == 100)
        Advance();
}

int32_t WendleStageProgress::Percent() const
{
    // Example: weights {20, 80}, index 1 and progress 50 give 80*50/100 = 40, plus the finished
    // 20, which is 60.
    int32_t percent = weights[index] * progress[index] / 100;
    for (size_t i = 0; i < index; ++i)
        percent += weights[i];
    return percent;
}

int32_t TransferStateCode(int32_t movieState, bool* defaulted)
{
    if (defaulted)
        *defaulted = false;
    switch (movieState)
    {
    case 2: return 2;
    case 7: return 3;
    case 3: case 6: case 8: case 9: case 12: case 14: case 15: case 16: case 17: return 4;
    case 4: case 11: return 6;
    default:
        if (defaulted)
            *defaulted = true;
        return 7;
    }
}

int32_t SourceStateCode(const cvMovie& movie)
{
    if (movie.sourceFlag)
        return 1;
    if (movie.sourceState == 2)
        return 8;
    if (movie.sourceState == 1)
        return 9;
    return 0;
}

bool ReportsPercent(int32_t movieState)
{
    return movieState == 3 || movieState == 6 || (movieState >= 14 && movieState <= 17);
}

int32_t ClipWeightedPercent(const std::vector<cvClip>& clips)
{
    // 128-bit sums: clip weights are the server's 64-bit values and must not wrap.
    unsigned __int128 weighted = 0, total = 0;
    for (const cvClip& clip : clips)
    {
        // Each percent is clamped first, so the result stays within 0..100. Example: clips (50%,
        // weight 1) and (100%, weight 3) give 350/4 = 87.
        weighted += static_cast<unsigned __int128>(std::clamp(clip.percent, 0, 100)) * clip.weight;
        total += clip.weight;
    }
    if (total == 0)
        return -1;
    return static_cast<int32_t>(weighted / total);
}

std::wstring MovieTypeText(const cvMovie& movie)
{
    switch (movie.kind)
    {
    case 1: return L"EDL";
    case 3: return L"Archive";
    case 4: return L"Bundle";
    default: return movie.typeName;
    }
}

std::wstring MovieDateText(uint64_t fileTime)
{
    FILETIME utc = FileTimeFromU64(fileTime), local{};
    SYSTEMTIME time{};
    // If either conversion fails, the placeholder is returned instead of an unset time.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time))
        return L"--.--.---- --:--:--";
    wchar_t text[64];
    swprintf(text, 64, L"%02d.%02d.%4d %02d:%02d:%02d", time.wDay, time.wMonth, time.wYear, time.wHour, time.wMinute,
             time.wSecond);
    return text;
}

void CopyCut(wchar_t* buffer, size_t size, const std::wstring& text)
{
    if (!buffer || size == 0)
        return;
    // One slot is kept for the terminator, so a size of 1 writes only the terminator.
    size_t count = std::min(text.size(), size - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), buffer);
    buffer[count] = L'\0';
}

std::wstring MovieResultText(int32_t code)
{
#ifdef CV_HAVE_ERROR_TEXT
    // A null text falls through to the hexadecimal form below.
    const wchar_t* text = cvErrorText(code);
    if (text)
        return text;
#endif
    // Until the result-text table is part of the library, the table's own fallback form.
    return FormatW(L"Unexpected Error: 0x%08x", static_cast<unsigned>(code));
}
