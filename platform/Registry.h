// The current user's registry, as files: one file per key under
// <UserConfigFolder()>/tavflow/registry/, named after the key path (case folded, percent-encoded).
// A key file holds its values, each as its name, its type and its data bytes exactly as
// RegSetValueExW was given them (strings as UTF-16LE with their terminators), so readers check
// types and lengths as they would on Windows. Files are mode 0600 and always replaced whole:
// written beside the old one, then renamed over it.
//
// Only HKEY_CURRENT_USER exists. Key and value names compare without regard to case. Calls of one
// process are serialised by one lock; a key file larger than 1 MiB, or one that does not parse,
// reads as ERROR_BADDB (1009) and is not written over.
#pragma once
#include <string>
#include "platform/WinTypes.h"

struct RegistryKeyHandle;
typedef RegistryKeyHandle* HKEY;
typedef DWORD REGSAM;

extern TAVPLATFORM_API const HKEY HKEY_CURRENT_USER;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The longest key path (characters) and value data (bytes) the layer keeps.
constexpr size_t REGISTRY_MAX_KEY_CHARS = 255;
constexpr DWORD REGISTRY_MAX_VALUE_BYTES = 1024 * 1024;

// Results are Windows codes (LONG): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (2) for a missing key or
// value, ERROR_ACCESS_DENIED (5) for a write through a key opened without KEY_SET_VALUE,
// ERROR_INVALID_PARAMETER (87) for a bad root, name or size, ERROR_MORE_DATA (234) when the
// caller's buffer is too small (the needed size is then in *cbData), ERROR_BADDB (1009).

// Opens an existing key.
TAVPLATFORM_API LONG RegOpenKeyExW(HKEY root, const wchar_t* subKey, DWORD options, REGSAM access, HKEY* result);
// Opens a key, creating it (and the registry folders) when missing.
TAVPLATFORM_API LONG RegCreateKeyExW(HKEY root, const wchar_t* subKey, REGSAM access, HKEY* result,
                                     DWORD* disposition);
TAVPLATFORM_API LONG RegCloseKey(HKEY key);
// data null asks only for the type and size.
TAVPLATFORM_API LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                                      DWORD* cbData);
TAVPLATFORM_API LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                                    DWORD cbData);
TAVPLATFORM_API LONG RegDeleteValueW(HKEY key, const wchar_t* name);
