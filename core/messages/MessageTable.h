// The message module's table: written by the message compiler, read by the core library.
#pragma once
#include <cstddef>
#include <cstdint>

// One message: its id and its raw text with %1..%99 inserts. The table is sorted by id, each
// id once.
struct TavMessageEntry
{
    uint32_t id;
    const wchar_t* text;
};

// Exported data of the module: the table and the number of its entries.
#define TAV_MESSAGE_TABLE_SYMBOL "TavFlowMessageTable"
#define TAV_MESSAGE_COUNT_SYMBOL "TavFlowMessageCount"
