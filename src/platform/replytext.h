// The reply string: a reply body decoded by the character set its
// Content-Type names (or, for HTML and XML, that the body declares), then
// reduced to 7-bit ASCII with one '?' per character outside it.
#pragma once

#include <string>

namespace platform {

// A body without a named set is taken byte by byte ('?' per byte from 128
// up), as is one whose set the system's converter does not know.
std::string ReplyString(const std::string &body, const std::string &contentType);

}  // namespace platform
