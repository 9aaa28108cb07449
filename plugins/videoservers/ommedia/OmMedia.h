// The media layer of the Harmonic (Omneon) plug-in: opens a movie through the server's file-share
// view and answers the paths of its media files. Our own interface, holding only what the plug-in
// calls. Texts are UTF-8. Failures leave a Windows code in the platform's thread-local last error
// (GetLastError, platform/WinError.h).
//
// libommedia.so reads movie descriptions (docs/videoservers.md) from the folders that
// TAVFLOW_SHARES maps server names to; tests link a table-driven fake of the same interface.
// A query object belongs to one thread at a time; separate objects may be used in parallel.
#pragma once
#include <cstdint>

#ifndef OMMEDIA_API
#define OMMEDIA_API __attribute__((visibility("default")))
#endif

// What getMovieInfo fills; the plug-in reads only the media-file count.
struct OmMediaInfo
{
    uint32_t firstFrame;
    uint32_t lastFrame;
    uint32_t defaultIn;
    uint32_t defaultOut;
    uint32_t numTracks;
    uint32_t numMediaFiles;
    uint32_t longestTrack;
    uint32_t frameRate;
    uint32_t clipProperties;
};

// A media file of the open movie; null for none. Valid only while that movie stays open.
typedef struct OmMediaHandle_* OmMediaId;

class OMMEDIA_API OmMediaQuery
{
public:
    virtual ~OmMediaQuery();
    OmMediaQuery(const OmMediaQuery&) = delete;
    OmMediaQuery& operator=(const OmMediaQuery&) = delete;

    // Opens the movie at "\\server\path" for queries, replacing the open one; on failure no movie
    // is open and the last error tells why.
    bool setFile(const char* path, bool writable);
    // After a setFile that failed with 13 (no movie): true when the file is a well-formed
    // description that lists no media file by its own name, false for any other reason.
    bool descriptionOmitsItself() const;
    // The open movie's record; 6 when no movie is open.
    bool getMovieInfo(OmMediaInfo* info);
    // The index-th media file (from 0) of the open movie, null when there is none.
    OmMediaId getMediaId(uint32_t index);
    // The media file's full path, zero-terminated, beginning with the server name the movie was
    // opened through; 122 when it does not fit size bytes, 6 for a handle of no open movie.
    bool getPath(OmMediaId id, char* buffer, uint32_t size);

    struct State;

protected:
    OmMediaQuery() noexcept;
    State* m_state;  // null when it could not be allocated (every call fails with 8)
};

class OMMEDIA_API OmMediaQueryEx : public OmMediaQuery
{
public:
    // Never throws; the version is recorded, and every version is served alike.
    explicit OmMediaQueryEx(int apiVersion) noexcept;
    // Releases the open movie.
    ~OmMediaQueryEx() override;

    int ApiVersion() const { return m_version; }

private:
    int m_version;
};
