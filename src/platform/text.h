// Text helpers shared by the platform layer and the window. Strings hold
// UTF-8; letter-case rules are ASCII-only unless a function says otherwise.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Removes every byte from 0 to 32 at both ends; bytes from 128 up stay.
std::string Trim(std::string_view s);

// Upper-cases the bytes 'a'..'z' only.
std::string UpperCaseAscii(std::string_view s);
// Lower-cases the bytes 'A'..'Z' only.
std::string LowerCaseAscii(std::string_view s);

// Removes blanks and tabs at both ends (the white space of HTTP headers).
std::string TrimBlanks(std::string_view s);

// Equal length and equal bytes, folding only 'a'..'z' / 'A'..'Z'.
bool SameTextAscii(std::string_view a, std::string_view b);

// Valid UTF-8 passes byte for byte; every malformed sequence becomes U+FFFD
// (EF BF BD). Never fails; NUL bytes and byte-order marks stay.
std::string SanitizeUtf8(std::string_view bytes);

// UTF-8 to UTF-16 code units; malformed input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace platform
