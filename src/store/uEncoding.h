// Text encoding of the mail store.
//
// Inside the program all text is UTF-8. Store texts (settings, lists, INI and
// text files, log lines) are GBK on disk. They are decoded as GB18030 (a strict
// superset of GBK, so every GBK file reads the same) and written as GB18030, so
// a character outside GBK still survives a write and a read. This is the one
// place where store text changes encoding; message bytes are never converted.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Store bytes (GBK / GB18030) to UTF-8. Undecodable bytes become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to store bytes (GB18030). Invalid UTF-8 bytes become '?'.
std::string Utf8ToGbk(std::string_view utf8);

// Bytes in a named charset (as found in MIME headers) to UTF-8. An unknown or
// empty charset falls back to UTF-8 when the bytes are valid UTF-8, else GB18030.
std::string CharsetToUtf8(std::string_view bytes, std::string_view charset);

// Bytes of unknown origin (wire text, undeclared 8-bit header text) to UTF-8:
// kept when valid UTF-8, else decoded as GB18030.
std::string AnyToUtf8(std::string_view bytes);

bool IsValidUtf8(std::string_view text);
bool IsAscii(std::string_view text);

}  // namespace qv
