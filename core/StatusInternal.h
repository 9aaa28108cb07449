// What the sources of the status module share (Status.cpp, MessageModule.cpp, EventLog.cpp).
// Internal to the core library: not exported, not for other code.
#pragma once
#include <cstddef>
#include <string>
#include "core/messages/MessageTable.h"
#include "platform/Module.h"
#include "platform/WinTypes.h"

// A message module's table of texts, bound to the loaded module.
struct MessageModule
{
    HMODULE handle = nullptr;
    const TavMessageEntry* table = nullptr;
    size_t count = 0;
};

// Binds the table the module exports; false when it exports none.
bool BindTable(HMODULE handle, MessageModule& module);

// The library's own message module: loaded once, at the first need, and kept for the life of
// the process (an empty table when it can't be loaded).
const MessageModule& LoadedMessageModule();

// The text of an event id in the table, or null.
const wchar_t* FindMessage(const MessageModule& module, DWORD eventId);

// The module text after its last '\' or '/'.
const char* ModuleLeaf(const std::string& module);
