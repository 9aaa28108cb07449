// Texts of the partner protocol's 32-bit result codes. One process-wide table, built on the first
// call and kept for the life of the process; a code it does not know gets "Unexpected Error: 0x"
// and its 8 lower-case hexadecimal digits, stored so that later calls return the same text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include "partner/cvAPI/cvApiExport.h"

extern "C" {
// The text of a result code. Any thread may call it. The pointer stays valid for the life of the
// process, except for an unknown code met after 4096 other unknown codes have been stored: its text
// lives in a buffer of the calling thread until that thread's next such call (a peer sending ever
// new codes must not grow the table without bound).
CVAPI_API const wchar_t* cvErrorText(int32_t code);
}

// One built-in row: a code as the partner writes it and its text.
struct cvErrorTextRow
{
    uint32_t code;
    const wchar_t* text;
};

// The built-in rows in the order the table is filled from them.
CVAPI_API const cvErrorTextRow* cvErrorTextRows(size_t* count);

// A code-to-text table (the process-wide one is cvErrorText's). Filled from rows in their order: a
// row is taken only when its text is not empty and its code is not present yet, so the first text
// of a code stays. Text() may add a fallback text; every call takes the table's own lock, which is
// never held while calling out.
class CVAPI_API cvErrorTextTable
{
public:
    // maxFallbacks: how many fallback texts are stored at most.
    cvErrorTextTable(const cvErrorTextRow* rows, size_t count, size_t maxFallbacks);
    ~cvErrorTextTable();
    cvErrorTextTable(const cvErrorTextTable&) = delete;
    cvErrorTextTable& operator=(const cvErrorTextTable&) = delete;

    // The code's text; see cvErrorText for how long the pointer stays valid.
    const wchar_t* Text(int32_t code);
    // Number of texts held (rows taken plus stored fallbacks).
    size_t Size();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
