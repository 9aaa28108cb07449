// Basic Windows-style types and constants the system's code is written in.
#pragma once
#include <cstddef>
#include <cstdint>

#define TAVPLATFORM_API __attribute__((visibility("default")))

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef int32_t HRESULT;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = (HRESULT)0x80004005;
constexpr HRESULT E_OUTOFMEMORY = (HRESULT)0x8007000E;
constexpr HRESULT E_INVALIDARG = (HRESULT)0x80070057;
constexpr HRESULT E_NOINTERFACE = (HRESULT)0x80004002;
constexpr HRESULT E_NOTIMPL = (HRESULT)0x80004001;
constexpr HRESULT E_UNEXPECTED = (HRESULT)0x8000FFFF;
constexpr HRESULT E_POINTER = (HRESULT)0x80004003;
constexpr HRESULT E_ACCESSDENIED = (HRESULT)0x80070005;
constexpr HRESULT CLASS_E_NOAGGREGATION = (HRESULT)0x80040110;
// A document's entity references expand beyond what a reader allows (core/XMLDocument.h).
constexpr HRESULT SC_E_MAXENTITYEXPANSION = (HRESULT)0xC00CEE82;
// Results of a failed value conversion (core/Variant.h).
constexpr HRESULT DISP_E_TYPEMISMATCH = (HRESULT)0x80020005;
constexpr HRESULT DISP_E_OVERFLOW = (HRESULT)0x8002000A;
constexpr HRESULT DISP_E_BADVARTYPE = (HRESULT)0x80020008;
// Results of a failed call through a dispatch interface (service/TavrennArchive.h).
constexpr HRESULT DISP_E_UNKNOWNNAME = (HRESULT)0x80020006;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = (HRESULT)0x80020003;
constexpr HRESULT DISP_E_BADPARAMCOUNT = (HRESULT)0x8002000E;
constexpr HRESULT DISP_E_BADINDEX = (HRESULT)0x8002000B;

// HRESULT_FROM_WIN32 of a Windows error code.
constexpr HRESULT HresultFromWin32(DWORD code)
{
    return code == 0 ? 0 : (HRESULT)((code & 0x0000FFFF) | 0x80070000);
}

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr size_t MAX_PATH = 260;
