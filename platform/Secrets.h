// The one masking of secrets for the whole system: every URL or login password and every FTP
// PASS argument becomes "***" before text reaches the trace file, a Fault, the event log or a
// reply. Masking works on decoded text: a caller holding XML as received uses MaskXmlSecrets,
// which decodes character references first, so "&#64;" hides nothing.
// Pure functions; any thread.
#pragma once
#include <string>
#include "platform/WinTypes.h"

// The text "***" that stands for a password.
TAVPLATFORM_API extern const wchar_t SECRET_MASK[];

// One decoded value that is or holds a URL or a login: "ftp://u:pw@host/a", "ftp:/u:pw@host/a",
// "u:pw@host/a" (leading blanks allowed). The user-info runs from after the scheme and its
// slashes (or from the start when there is no scheme) to the last '@'; a password is what follows
// its first ':'. A value without '@', or whose user-info has no ':', is returned unchanged.
TAVPLATFORM_API std::wstring MaskUrlPassword(const std::wstring& value);

// A line of free text (a trace line, a message). Masks the password of every URL in it (a URL
// in quotes runs to the closing quote, one after '>' to the next '<', else to a blank) and of
// every "user:password@host" word, and everything after a PASS command word, in any case: the
// first word of the line, or the first after a "... >>> ", "... <<< " or "...: " prefix.
TAVPLATFORM_API std::wstring MaskSecrets(const std::wstring& text);

// XML as received (well-formed or not): each attribute value and text run is decoded (character
// references and the predefined entities) and masked as a value; a run that changed is written
// back escaped, anything else is kept as it was. The whole is then masked as free text.
TAVPLATFORM_API std::wstring MaskXmlSecrets(const std::wstring& xml);
