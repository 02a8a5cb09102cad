// Text files: the encoding and the lines of the settings file and the
// pending file (byte-order marks, UTF-16 in both byte orders, line splitting
// on CR, LF and CR LF, CR LF after every written line), and the locked append
// of lines to the pending file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class TextEncoding { Utf8, Utf16LE, Utf16BE };

struct DecodedText {
    TextEncoding encoding = TextEncoding::Utf8;
    bool hasBom = false;
    std::string text;  // UTF-8 (UTF-8 files are taken byte for byte)
};

// Detects FF FE, FE FF, EF BB BF (tested in that order), skips the mark and
// converts UTF-16 to UTF-8. Without a mark the bytes are taken as UTF-8.
DecodedText DecodeTextFile(std::string_view bytes);

// Cuts text into lines: CR LF, a lone CR and a lone LF each end a line; text
// after the last break is a last line; a final break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// The file bytes for these lines: the mark when `withBom`, then each line in
// the encoding followed by CR LF (the last line too).
std::string EncodeTextFile(const std::vector<std::string> &lines, TextEncoding encoding, bool withBom);

// How long an append waits for another program that holds the file: long
// enough for any honest writer (a rewrite of a large file on a slow disk),
// short of leaving the window frozen for good.
inline constexpr std::chrono::milliseconds kAppendLockWait{30000};

// Appends one line to a text file; the file's bytes afterwards are exactly
// those of a load, an add and a save of a line list. When the file already
// is what a save writes (UTF-8 with or without mark, every break CR LF, one
// at the end), that is the line and CR LF written at its end; otherwise the
// file is rewritten whole. The file itself is locked meanwhile, so several
// running programs appending to it never lose or mix each other's lines;
// another holder is waited for at most `wait`. A missing file is created
// (a folder in its place fails with the creation error). Throws EFOpenError,
// EFCreateError or EWriteError; the file is unchanged after a failure.
void AppendLineLocked(const std::string &path, const std::string &line, std::chrono::milliseconds wait = kAppendLockWait);

// Appends several lines as one: the same bytes as appending them one by one,
// in one locked write (one flush) when the file is in save form. Nothing
// happens for an empty list.
void AppendLinesLocked(const std::string &path, const std::vector<std::string> &lines,
                       std::chrono::milliseconds wait = kAppendLockWait);

}  // namespace platform
