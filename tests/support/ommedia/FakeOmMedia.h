// A table-driven media layer for the Quellory tests, linked in place of libommedia.so: the exact
// path text given to setFile maps either to a movie (its media paths, with chosen null handles and
// failing indexes) or to a setFile error. Unknown texts fail with 2. Every call is recorded.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "platform/WinTypes.h"

namespace FakeOmMedia
{
struct Movie
{
    std::vector<std::string> paths;        // getPath's answer per index
    std::set<uint32_t> nullHandles;        // getMediaId answers null
    std::map<uint32_t, DWORD> pathErrors;  // getPath fails with the code
    DWORD infoError = 0;                   // getMovieInfo fails with the code
};

struct Call
{
    std::string entry;  // "setFile", "getMovieInfo", "getMediaId", "getPath"
    std::string text;   // setFile's path
    bool writable = false;
    uint32_t index = 0;
};

void Reset();
void AddMovie(const std::string& path, const Movie& movie);
// omitsItself: a 13 for a description that does not list itself (descriptionOmitsItself).
void AddOpenError(const std::string& path, DWORD code, bool omitsItself = false);
std::vector<Call> Calls();
// The paths setFile was called with, in order.
std::vector<std::string> Opened();
// The API version of the last query constructed.
int LastVersion();
}  // namespace FakeOmMedia
