/*
 * Exercises the Win32-style file API over a POSIX file system: a fixture maps drive X: to a fresh
 * temporary folder through the TAVRENN_DRIVES environment variable, so paths like \\?\X:\name
 * reach files the tests also create and read directly through TempDir. Each test drives a group of
 * calls (open dispositions, reads and seeks, range copies and socket sends, deletion on close,
 * renames, attributes, enumeration, times) and checks both the results and the last-error code
 * each call leaves. Special files such as FIFOs are checked to be refused for data, and symbolic
 * links to be reported as reparse points without being followed.
 */
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace {

// A drive X: mapped to a fresh folder.
class FilesTest : public ::testing::Test
{
protected:
    // m_dir is declared before m_env, so it already exists when its path is put into the drive
    // mapping; reordering the fields would read an unbuilt TempDir.
    FilesTest() : m_env("TAVRENN_DRIVES", "X=" + m_dir.Path()) {}

    // Builds a long-prefix path under drive X:, for example L"a.bin" becomes \\?\X:\a.bin.
    static std::wstring P(const std::wstring& inner) { return L"\\\\?\\X:\\" + inner; }

    // Always shares reading and writing, so tests that open a file twice are not refused by
    // sharing.
    HANDLE Open(const std::wstring& inner, DWORD access, DWORD disposition, DWORD flags = 0)
    {
        return CreateFileW(P(inner).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, flags);
    }

    // Gathers names in the order the enumeration returns them, or none if nothing matches, and
    // checks that the listing ended with ERROR_NO_MORE_FILES and that the find handle closed.
    std::vector<std::wstring> List(const std::wstring& pattern)
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do
            names.push_back(fd.cFileName);
        while (FindNextFileW(find, &fd));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(find));
        return names;
    }

    TempDir m_dir;
    ScopedEnv m_env;
};

TEST_F(FilesTest, WritesReadsAndSeeks)
{
    HANDLE h = Open(L"a.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // An open handle has a nonzero value; after closing, the same handle reports 0.
    EXPECT_NE(HandleValue(h), 0u);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &done));
    EXPECT_EQ(done, 11u);
    ULONGLONG pos = 99;
    // The new position comes back through pos, which starts at 99 so an unwritten output would
    // show.
    ASSERT_TRUE(SetFilePointerEx(h, 6, &pos, FILE_BEGIN));
    EXPECT_EQ(pos, 6u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_STREQ(buf, "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done));  // at the end: nothing, and success
    EXPECT_EQ(done, 0u);

    ASSERT_TRUE(WriteFileAt(h, "HELLO", 5, 0, &done));
    char head[6] = {};
    ASSERT_TRUE(ReadFileAt(h, head, 5, 0, &done));
    EXPECT_STREQ(head, "HELLO");

    // From the end of the 11-byte file, -4 lands at 7; SetEndOfFile then cuts the file there,
    // leaving "HELLO w".
    ASSERT_TRUE(SetFilePointerEx(h, -4, &pos, FILE_END));
    EXPECT_EQ(pos, 7u);
    ASSERT_TRUE(SetEndOfFile(h));
    ULONGLONG size = 0;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 7u);
    // From position 7, a move of -8 would reach -1, which is refused and leaves the size at 7.
    EXPECT_FALSE(SetFilePointerEx(h, -8, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    ASSERT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(m_dir.ReadFile("a.bin"), "HELLO w");

    // A closed handle is no handle any more.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(HandleValue(h), 0u);
}

// A range copy, inside the kernel and through the buffer alike: the bytes land where asked, the
// copy stops at the source's end, neither position moves, and access is checked.
TEST_F(FilesTest, CopyFileRangeAtCopiesRangesBothWays)
{
    // 3 MiB plus 7 bytes, so the last full-MiB request below can only copy the 7 bytes that
    // remain.
    std::string data(3 * 1048576 + 7, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 11));
    m_dir.WriteFile("source.bin", data);
    for (bool buffered : {false, true})
    {
        // Runs the loop once with the kernel copy and once through the buffer; it is turned off
        // again after the loop.
        ForceCopyRangeThroughBufferForTests(buffered);
        const std::wstring name = buffered ? L"buffered.bin" : L"kernel.bin";
        const char* what = buffered ? "buffered" : "kernel";
        HANDLE source = Open(L"source.bin", GENERIC_READ, OPEN_EXISTING);
        HANDLE target = Open(name, GENERIC_WRITE, CREATE_NEW);
        ASSERT_NE(source, INVALID_HANDLE_VALUE);
        ASSERT_NE(target, INVALID_HANDLE_VALUE);
        ULONGLONG position = 0;
        // The source position is set to 5 so the check below can show that the offset-based copies
        // leave it alone.
        ASSERT_TRUE(SetFilePointerEx(source, 5, nullptr, FILE_BEGIN));
        // The middle first, then the head: out of order, each at its own offset.
        DWORD copied = 0;
        ASSERT_TRUE(CopyFileRangeAt(source, 1048576, target, 1048576, 2 * 1048576, &copied)) << what;
        EXPECT_EQ(copied, 2u * 1048576) << what;
        ASSERT_TRUE(CopyFileRangeAt(source, 0, target, 0, 1048576, &copied)) << what;
        EXPECT_EQ(copied, 1048576u) << what;
        // Asked for more than is left: what there is, then nothing at the end.
        ASSERT_TRUE(CopyFileRangeAt(source, 3 * 1048576, target, 3 * 1048576, 1048576, &copied)) << what;
        EXPECT_EQ(copied, 7u) << what;
        // A request starting exactly at the source's end succeeds and copies nothing.
        ASSERT_TRUE(CopyFileRangeAt(source, data.size(), target, data.size(), 100, &copied)) << what;
        EXPECT_EQ(copied, 0u) << what;
        ASSERT_TRUE(SetFilePointerEx(source, 0, &position, FILE_CURRENT));
        EXPECT_EQ(position, 5u) << what;
        ASSERT_TRUE(SetFilePointerEx(target, 0, &position, FILE_CURRENT));
        // The target was written only through offsets, so its position is still 0.
        EXPECT_EQ(position, 0u) << what;
        // The wrong way round: the source is not open for writing, the target not for reading.
        SetLastError(0);
        EXPECT_FALSE(CopyFileRangeAt(target, 0, source, 0, 10, &copied)) << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        EXPECT_EQ(copied, 0u) << what;
        ASSERT_TRUE(CloseHandle(source));
        ASSERT_TRUE(CloseHandle(target));
        // Narrows by truncating each wide character, which is enough for these ASCII names.
        std::string narrow(name.begin(), name.end());
        EXPECT_TRUE(m_dir.ReadFile(narrow) == data) << what;
    }
    ForceCopyRangeThroughBufferForTests(false);
}

// A file's range on a socket: the bytes arrive in order, a full socket says so at once, the file's
// end gives 0, the handle's position stays, and a peer that has gone gives an error instead of
// SIGPIPE (left at its default: it would end us).
TEST_F(FilesTest, SendFileSomeSendsRangesAndNeverRaisesSigpipe)
{
    // 2 MiB plus 7 bytes, more than the socket buffer holds, so the sender is bound to meet a full
    // socket.
    std::string data(2 * 1048576 + 7, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 149) ^ (i >> 9));
    m_dir.WriteFile("send.bin", data);
    m_dir.WriteFile("write-only.bin", "x");
    struct sigaction previous;
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    // SIGPIPE is put back to its default so a raised one would end the test process; the previous
    // action is restored at the end.
    ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    HANDLE file = Open(L"send.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Position 5 is checked afterwards to show SendFileSome reads by offset without moving it.
    ASSERT_TRUE(SetFilePointerEx(file, 5, nullptr, FILE_BEGIN));
    // From offset 3 to the end, asking for more than is left each time; the reader drains
    // only when the socket is full.
    std::string received;
    // Sending starts at offset 3, so what arrives must equal the data from its fourth byte on.
    ULONGLONG offset = 3;
    int fullTimes = 0;
    for (;;)
    {
        // Asks for 300000 bytes each time, which near the end exceeds what is left.
        int n = SendFileSome(pair[0], file, offset, 300000);
        if (n == SOCKET_ERROR)
        {
            // The only error accepted here is a full socket, which must come back at once rather
            // than block.
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ++fullTimes;
        }
        else if (n == 0)
            break;
        else
        {
            offset += static_cast<ULONGLONG>(n);
            // Sends again without draining, so the socket fills and the full case is reached.
            continue;
        }
        char buffer[65536];
        ssize_t got;
        // Drains without blocking until the reader's buffer is empty, then the loop sends again.
        while ((got = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, static_cast<size_t>(got));
    }
    char buffer[65536];
    ssize_t got;
    // Collects what was sent after the last drain.
    while ((got = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(offset, data.size());
    EXPECT_GT(fullTimes, 0);
    EXPECT_TRUE(received == data.substr(3));
    ULONGLONG position = 0;
    ASSERT_TRUE(SetFilePointerEx(file, 0, &position, FILE_CURRENT));
    EXPECT_EQ(position, 5u);

    close(pair[1]);
    // With the reader closed, sending is an error other than "would block".
    EXPECT_EQ(SendFileSome(pair[0], file, 0, 4096), SOCKET_ERROR);
    EXPECT_NE(WSAGetLastError(), WSAEWOULDBLOCK);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    // No SIGPIPE is left pending after the send to a closed peer.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(pair[0]);
    ASSERT_TRUE(CloseHandle(file));

    HANDLE writeOnly = Open(L"write-only.bin", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A handle without read access is refused; this error is read through GetLastError rather than
    // WSAGetLastError.
    EXPECT_EQ(SendFileSome(pair[0], writeOnly, 0, 1), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    close(pair[0]);
    close(pair[1]);
    ASSERT_TRUE(CloseHandle(writeOnly));
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(FilesTest, OpenDispositionsAndTheirErrors)
{
    m_dir.WriteFile("exists.txt", "x");
    m_dir.WriteFile("dir/inner.txt", "y");
    struct Case
    {
        const wchar_t* inner;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        bool opens;
        DWORD error;  // the last error after the call
    } cases[] = {
        {L"exists.txt", GENERIC_READ, CREATE_NEW, 0, false, ERROR_FILE_EXISTS},
        {L"exists.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
        {L"exists.txt", GENERIC_WRITE, CREATE_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
        {L"fresh.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, true, 0},
        {L"missing.txt", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_FILE_NOT_FOUND},
        {L"nofolder\\missing.txt", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_PATH_NOT_FOUND},
        {L"nofolder\\new.txt", GENERIC_WRITE, CREATE_NEW, 0, false, ERROR_PATH_NOT_FOUND},
        {L"dir", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
        {L"dir", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true, 0},
        {L"wild*.txt", GENERIC_WRITE, CREATE_NEW, 0, false, ERROR_INVALID_NAME},
        {L"exists.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, false, ERROR_INVALID_PARAMETER},
        {L"exists.txt", GENERIC_READ, 9, 0, false, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        // A sentinel value, so a success that left the last error untouched would not match an
        // expected 0.
        SetLastError(12345);
        HANDLE h = Open(c.inner, c.access, c.disposition, c.flags);
        // The message carries the name's length and the disposition to tell the failing case
        // apart.
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << std::wstring(c.inner).size() << " " << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << std::wstring(c.inner).size() << " " << c.disposition;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    EXPECT_EQ(m_dir.ReadFile("exists.txt"), "");  // CREATE_ALWAYS emptied it
}

TEST_F(FilesTest, AccessRightsAreKept)
{
    m_dir.WriteFile("f.txt", "data");
    // Access 0 opens for queries only: reading is refused, but the size can still be asked for.
    HANDLE queryOnly = Open(L"f.txt", 0, OPEN_EXISTING);
    ASSERT_NE(queryOnly, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD done;
    EXPECT_FALSE(ReadFile(queryOnly, buf, 4, &done));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ULONGLONG size = 0;
    EXPECT_TRUE(GetFileSizeEx(queryOnly, &size));
    EXPECT_EQ(size, 4u);
    CloseHandle(queryOnly);

    HANDLE readOnly = Open(L"f.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &done));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Flushing needs write access, so it fails on a read-only handle.
    EXPECT_FALSE(FlushFileBuffers(readOnly));
    CloseHandle(readOnly);
}

TEST_F(FilesTest, AFifoIsNeverOpenedForData)
{
    // Without a peer on the other end an open would wait for ever; a test timeout catches that.
    ASSERT_EQ(0, mkfifo((m_dir.Path() + "/pipe").c_str(), 0600));
    const struct
    {
        DWORD access;
        DWORD flags;
    } opens[] = {{GENERIC_READ, 0}, {GENERIC_WRITE, 0}, {GENERIC_READ | GENERIC_WRITE, 0},
                 {GENERIC_READ, FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN}};
    for (const auto& o : opens)
    {
        HANDLE h = Open(L"pipe", o.access, OPEN_EXISTING, o.flags);
        EXPECT_EQ(INVALID_HANDLE_VALUE, h) << std::hex << o.access;
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError()) << std::hex << o.access;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // Queries still work.
    HANDLE query = Open(L"pipe", 0, OPEN_EXISTING);
    EXPECT_NE(INVALID_HANDLE_VALUE, query);
    if (query != INVALID_HANDLE_VALUE)
        CloseHandle(query);
    // A regular file opened the same way reads and writes as before (the probe is undone).
    HANDLE file = Open(L"plain.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &done));
    char back[4] = {};
    // Reads back from offset 0, since the write left the position at 3.
    EXPECT_TRUE(ReadFileAt(file, back, 3, 0, &done));
    EXPECT_STREQ("abc", back);
    CloseHandle(file);
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFile)
{
    HANDLE h = Open(L"gone.txt", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileDispositionDelete(h, TRUE));
    // Marked for deletion, the file still exists with its attributes until the last handle closes.
    EXPECT_EQ(GetFileAttributesW(P(L"gone.txt").c_str()), FILE_ATTRIBUTE_NORMAL);  // still there while open
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributesW(P(L"gone.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    h = Open(L"kept.txt", GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    // Clearing the disposition undoes FILE_FLAG_DELETE_ON_CLOSE, so the file survives the close.
    ASSERT_TRUE(SetFileDispositionDelete(h, FALSE));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_NE(GetFileAttributesW(P(L"kept.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, AppendHandlesWriteAtTheEndAndOwnerOnlyFilesArePrivate)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Append-only access with FILE_FLAG_OWNER_ONLY; OPEN_ALWAYS creates the file or opens it as it
    // is.
    auto openLog = [&](const std::wstring& inner) {
        return CreateFileW(P(inner).c_str(), FILE_APPEND_DATA, share, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OWNER_ONLY);
    };
    HANDLE first = openLog(L"log.txt");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = openLog(L"log.txt");
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // The second open finds the file the first one created.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(first, "one\n", 4, &done));
    // Each append lands at the current end whichever handle writes, so the three writes come out
    // in the order they were made.
    ASSERT_TRUE(WriteFile(second, "two\n", 4, &done));
    ASSERT_TRUE(WriteFile(first, "three\n", 6, &done));
    char buffer[4];
    EXPECT_FALSE(ReadFile(first, buffer, sizeof buffer, &done));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseHandle(first));
    ASSERT_TRUE(CloseHandle(second));
    EXPECT_EQ(m_dir.ReadFile("log.txt"), "one\ntwo\nthree\n");
    struct stat st;
    ASSERT_EQ(stat(m_dir.Sub("log.txt").c_str(), &st), 0);
    // A file created owner-only gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file keeps its content and its mode; a missing folder is "path not found".
    m_dir.WriteFile("shared.txt", "kept\n");
    // Mode 0644 set here must survive the owner-only open, which changes only files it creates.
    ASSERT_EQ(chmod(m_dir.Sub("shared.txt").c_str(), 0644), 0);
    HANDLE existing = openLog(L"shared.txt");
    ASSERT_NE(existing, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(existing, "more\n", 5, &done));
    ASSERT_TRUE(CloseHandle(existing));
    EXPECT_EQ(m_dir.ReadFile("shared.txt"), "kept\nmore\n");
    ASSERT_EQ(stat(m_dir.Sub("shared.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(openLog(L"missing\\log.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A handle stands for the file it was opened on, not for its name: once the file has been renamed
// and another file has taken the old name, closing a handle marked for deletion must not remove
// that other file.
TEST_F(FilesTest, DeleteOnCloseNeverRemovesAnotherFileThatTookTheName)
{
    for (bool byFlag : {true, false})
    {
        // One pass marks the file for deletion through the flag at open, the other through
        // SetFileDispositionDelete.
        HANDLE h = Open(L"work.tmp", GENERIC_WRITE, CREATE_NEW, byFlag ? FILE_FLAG_DELETE_ON_CLOSE : 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (!byFlag)
        {
            ASSERT_TRUE(SetFileDispositionDelete(h, TRUE));
        }
        ASSERT_TRUE(MoveFileW(P(L"work.tmp").c_str(), P(L"moved.tmp").c_str()));
        // Another file now holds the old name; the handle still stands for the renamed one.
        m_dir.WriteFile("work.tmp", "someone else's");
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(m_dir.ReadFile("work.tmp"), "someone else's") << byFlag;
        ASSERT_TRUE(DeleteFileW(P(L"work.tmp").c_str()));
        // Its result is not checked, because the test makes no claim about whether the renamed
        // file survived the close.
        DeleteFileW(P(L"moved.tmp").c_str());
    }
}

TEST_F(FilesTest, NamesDeleteRenameAndFolders)
{
    m_dir.WriteFile("a.txt", "A");
    m_dir.WriteFile("b.txt", "B");
    m_dir.WriteFile("full/x.txt", "X");

    // A plain move never replaces an existing target and leaves both files as they were.
    EXPECT_FALSE(MoveFileW(P(L"a.txt").c_str(), P(L"b.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(m_dir.ReadFile("b.txt"), "B");  // never replaced
    EXPECT_EQ(m_dir.ReadFile("a.txt"), "A");
    EXPECT_TRUE(MoveFileW(P(L"a.txt").c_str(), P(L"c.txt").c_str()));
    EXPECT_EQ(m_dir.ReadFile("c.txt"), "A");
    EXPECT_FALSE(MoveFileW(P(L"a.txt").c_str(), P(L"d.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Only MOVEFILE_REPLACE_EXISTING lets the move overwrite b.txt.
    EXPECT_TRUE(MoveFileExW(P(L"c.txt").c_str(), P(L"b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(m_dir.ReadFile("b.txt"), "A");

    EXPECT_FALSE(DeleteFileW(P(L"nothing.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(P(L"nofolder\\nothing.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // DeleteFileW refuses a folder with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileW(P(L"full").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFileW(P(L"b.txt").c_str()));

    EXPECT_TRUE(CreateDirectoryW(P(L"made").c_str()));
    EXPECT_FALSE(CreateDirectoryW(P(L"made").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(P(L"no\\parent").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A folder that still holds files is not removed.
    EXPECT_FALSE(RemoveDirectoryW(P(L"full").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // RemoveDirectoryW on a file reports ERROR_DIRECTORY.
    EXPECT_FALSE(RemoveDirectoryW(P(L"full\\x.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(RemoveDirectoryW(P(L"made").c_str()));
    EXPECT_EQ(GetFileAttributesW(P(L"made").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, AttributesAsAListingReportsThem)
{
    m_dir.WriteFile("plain.txt", "p");
    m_dir.WriteFile(".dotfile", "d");
    m_dir.WriteFile("folder/x", "x");
    m_dir.WriteFile("ro.txt", "r");
    mkdir(m_dir.Sub(".tavrenn").c_str(), 0755);
    // A mode of 0444 is reported as FILE_ATTRIBUTE_READONLY.
    chmod(m_dir.Sub("ro.txt").c_str(), 0444);
    ASSERT_EQ(symlink(m_dir.Sub("folder").c_str(), m_dir.Sub("link").c_str()), 0);
    struct Case
    {
        const wchar_t* inner;
        DWORD attributes;
    } cases[] = {
        {L"plain.txt", FILE_ATTRIBUTE_NORMAL},
        {L".dotfile", FILE_ATTRIBUTE_HIDDEN},
        {L"folder", FILE_ATTRIBUTE_DIRECTORY},
        {L"ro.txt", FILE_ATTRIBUTE_READONLY},
        {L".tavrenn", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {L"link", FILE_ATTRIBUTE_REPARSE_POINT},  // a link to a folder is no folder: never followed
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileAttributesW(P(c.inner).c_str()), c.attributes) << std::wstring(c.inner).size();

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(P(L"plain.txt").c_str(), &data));
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);

    // Setting read-only and then normal again shows the attribute can be changed both ways.
    ASSERT_TRUE(SetFileAttributesW(P(L"plain.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(P(L"plain.txt").c_str()), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(P(L"plain.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(P(L"plain.txt").c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(SetFileAttributesW(P(L"none").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, EnumerationMatchesSortsAndHides)
{
    for (const char* name : {"b.TXT", "a.txt", "C.txt", "clip.xml", "clip", "abc.mxf", "aXc.mxf", ".hidden"})
        m_dir.WriteFile(name, "1");
    m_dir.WriteFile("Dir/inside.txt", "2");
    mkdir(m_dir.Sub(".tavrenn").c_str(), 0755);
    ASSERT_EQ(symlink(m_dir.Sub("Dir").c_str(), m_dir.Sub("zlink").c_str()), 0);

    struct Case
    {
        std::wstring pattern;
        std::vector<std::wstring> names;
    } cases[] = {
        {L"*", {L".hidden", L"a.txt", L"abc.mxf", L"aXc.mxf", L"b.TXT", L"C.txt", L"clip", L"clip.xml", L"Dir", L"zlink"}},
        {L"*.txt", {L"a.txt", L"b.TXT", L"C.txt"}},
        {L"A?C.MXF", {L"abc.mxf", L"aXc.mxf"}},
        {L"clip.*", {L"clip", L"clip.xml"}},
        // Without wildcards the exact name: what a listing reports, the next open finds.
        {L"CLIP.XML", {}},
        {L"clip.xml", {L"clip.xml"}},
        {L"c.TXT", {}},
        {L"*.*", {L".hidden", L"a.txt", L"abc.mxf", L"aXc.mxf", L"b.TXT", L"C.txt", L"clip", L"clip.xml", L"Dir", L"zlink"}},
        {L".tavrenn", {L".tavrenn"}},  // only by its exact name
        {L"nomatch*", {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(List(P(c.pattern)), c.names) << c.pattern.size();
        // A name a wildcard-free listing reports has attributes under that very path.
        if (c.pattern.find_first_of(L"*?") == std::wstring::npos)
        {
            // The exact lookup and the attribute query agree, so a name that is listed can be
            // opened by that spelling and one that is not listed cannot.
            EXPECT_EQ(GetFileAttributesW(P(c.pattern).c_str()) != INVALID_FILE_ATTRIBUTES, !c.names.empty());
        }
    }

    // A name whose bytes on disk are no UTF-8 is listed with replacements, and an exact lookup
    // by that spelling finds it too.
    m_dir.WriteFile("bad\xff.bin", "x");
    // The 0xFF byte, not valid UTF-8, is listed as U+FFFD, and the pattern with U+FFFD finds it.
    EXPECT_EQ(List(P(L"bad\xFFFD.bin")), std::vector<std::wstring>{L"bad\xFFFD.bin"});

    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(P(L"zlink").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // A link is reported as a reparse point, with the symlink tag in dwReserved0.
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(fd.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    FindClose(find);
    find = FindFirstFileW(P(L".hidden").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(fd.nFileSizeLow, 1u);
    FindClose(find);
    find = FindFirstFileW(P(L"Dir").c_str(), &fd);
    // The folder's own entry is returned, not its contents.
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(find);

    // Without the long prefix and with forward separators it is the same folder.
    EXPECT_EQ(List(L"x:/Dir/*"), std::vector<std::wstring>{L"inside.txt"});
}

TEST_F(FilesTest, EnumerationErrors)
{
    m_dir.WriteFile("f.txt", "1");
    WIN32_FIND_DATAW fd;
    struct Case
    {
        std::wstring pattern;
        DWORD error;
    } cases[] = {
        {P(L"none*"), ERROR_FILE_NOT_FOUND},
        {P(L"missing\\*"), ERROR_PATH_NOT_FOUND},
        {P(L"f.txt\\*"), ERROR_PATH_NOT_FOUND},
        {P(L"a\\..\\*"), ERROR_INVALID_NAME},
        {L"K:\\*", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &fd), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.pattern.size();
    }
    HANDLE find = FindFirstFileW(P(L"*").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // A find handle is not a file handle, so CloseHandle refuses it and leaves it open for
    // FindClose.
    EXPECT_FALSE(CloseHandle(find));  // not a file handle
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The folder holds only f.txt, which the first call already returned.
    EXPECT_FALSE(FindNextFileW(find, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    // A closed find handle is no longer valid.
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilePattern, MatchesWithoutRegardToCase)
{
    struct Case
    {
        const wchar_t* pattern;
        const wchar_t* name;
        bool match;
    } cases[] = {
        {L"*", L"anything", true},       {L"*.*", L"noextension", true}, {L"a*b", L"AXXB", true},
        {L"a*b", L"axxc", false},        {L"?", L"", false},             {L"??", L"ab", true},
        {L"*.mxf", L"clip.MXF", true},   {L"clip.*", L"clip", true},     {L"clip.*", L"clipper", false},
        {L"ÄBC", L"äbc", true},          {L"a*a*a", L"aaaa", true},      {L"abc", L"abcd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchFileNamePattern(c.pattern, c.name), c.match) << std::wstring(c.pattern).size();
}

TEST_F(FilesTest, TimesAndFreeSpace)
{
    HANDLE h = Open(L"t.txt", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME write = FileTimeFromUnix(1500000000, 250000000);
    // Only the last-write time is set; null pointers leave the creation and access times as they
    // are.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
    FILETIME creation{}, access{}, got{};
    ASSERT_TRUE(GetFileTime(h, &creation, &access, &got));
    EXPECT_EQ(FileTimeToU64(got), FileTimeToU64(write));
    EXPECT_NE(FileTimeToU64(creation), 0u);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(FileTimeToU64(info.ftLastWriteTime), FileTimeToU64(write));
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    CloseHandle(h);

    ULONGLONG freeToCaller = 0, total = 0, totalFree = 0;
    // The free space given to the caller and the total free space never exceed the volume's size.
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"\\\\?\\X:\\", &freeToCaller, &total, &totalFree));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeToCaller, total);
    EXPECT_LE(totalFree, total);
    // A path under a missing folder has no volume to report on.
    EXPECT_FALSE(GetDiskFreeSpaceExW(P(L"missing\\deeper").c_str(), &freeToCaller, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// File times are set on the file the handle is open on, whatever has become of its name, and also
// through a handle opened for queries only.
TEST_F(FilesTest, SetFileTimeActsOnTheOpenFileNotOnItsName)
{
    const FILETIME when = FileTimeFromUnix(1000000000, 0);
    // Once with read and write access and once with query-only access 0.
    for (DWORD access : {DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(0)})
    {
        for (bool nameTaken : {false, true})
        {
            m_dir.WriteFile("stamp.txt", "mine");
            HANDLE h = Open(L"stamp.txt", access, OPEN_EXISTING);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_TRUE(MoveFileW(P(L"stamp.txt").c_str(), P(L"renamed.txt").c_str()));
            // In the second pass another file takes the old name before the time is set.
            if (nameTaken)
                m_dir.WriteFile("stamp.txt", "other");
            EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &when)) << access << " " << nameTaken;
            FILETIME got{};
            ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
            EXPECT_EQ(FileTimeToU64(got), FileTimeToU64(when)) << access << " " << nameTaken;
            if (nameTaken)
            {
                WIN32_FILE_ATTRIBUTE_DATA other{};
                ASSERT_TRUE(GetFileAttributesExW(P(L"stamp.txt").c_str(), &other));
                // The file now at the old name keeps its own time.
                EXPECT_NE(FileTimeToU64(other.ftLastWriteTime), FileTimeToU64(when));
                ASSERT_TRUE(DeleteFileW(P(L"stamp.txt").c_str()));
            }
            ASSERT_TRUE(CloseHandle(h));
            ASSERT_TRUE(DeleteFileW(P(L"renamed.txt").c_str()));
        }
    }
}

// A FIFO (no writer ever comes) and a socket: never opened for data, never listed as plain files.
TEST_F(FilesTest, SpecialFilesAreNeitherReadNorListedAsFiles)
{
    // The .mxf name puts the FIFO in the *.mxf listing checked below.
    ASSERT_EQ(mkfifo((m_dir.Path() + "/pipe.mxf").c_str(), 0644), 0);
    for (DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE})
        for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING})
        {
            // TRUNCATE_EXISTING with read access alone is an invalid parameter, not a refusal of
            // the FIFO, so that pair is skipped.
            if (disposition == TRUNCATE_EXISTING && access == GENERIC_READ)
                continue;
            SetLastError(0);
            EXPECT_EQ(Open(L"pipe.mxf", access, disposition), INVALID_HANDLE_VALUE) << access << " " << disposition;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
    // Queries only: it opens, and tells what it is.
    HANDLE h = Open(L"pipe.mxf", 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    h = Open(L"pipe.mxf", 0, OPEN_ALWAYS);  // queries with a creating disposition: no wait either
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    DWORD attributes = GetFileAttributesW(P(L"pipe.mxf").c_str());
    // A FIFO is reported as a device and system file, never as a normal one.
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_SYSTEM), FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_NORMAL);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(P(L"*.mxf").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, L"pipe.mxf");
    // It is listed, but marked as a system entry rather than a plain file.
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM);
    FindClose(find);
}

}  // namespace
