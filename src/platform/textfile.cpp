#include "platform/textfile.h"

#include "platform/wholefile.h"
#include "platform/text.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace platform {

namespace {

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    std::string text = Utf16ToUtf8(units);
    if (bytes.size() % 2 != 0) text += "\xEF\xBF\xBD";  // a half code unit at the end
    return text;
}

void AppendUtf16(std::string &out, std::u16string_view units, bool bigEndian) {
    for (const char16_t u : units) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        if (bigEndian) {
            out += hi;
            out += lo;
        } else {
            out += lo;
            out += hi;
        }
    }
}

}  // namespace

DecodedText DecodeTextFile(std::string_view bytes) {
    DecodedText d;
    if (bytes.starts_with("\xFF\xFE")) {
        d.encoding = TextEncoding::Utf16LE;
        d.hasBom = true;
        d.text = DecodeUtf16(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        d.encoding = TextEncoding::Utf16BE;
        d.hasBom = true;
        d.text = DecodeUtf16(bytes.substr(2), true);
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        d.hasBom = true;
        d.text = std::string(bytes.substr(3));
    } else {
        d.text = std::string(bytes);
    }
    return d;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(i));
            break;
        }
        lines.emplace_back(text.substr(i, end - i));
        i = end;
        if (i < text.size() && text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') ++i;
    }
    return lines;
}

std::string EncodeTextFile(const std::vector<std::string> &lines, TextEncoding encoding, bool withBom) {
    std::string out;
    if (encoding == TextEncoding::Utf8) {
        if (withBom) out += "\xEF\xBB\xBF";
        for (const auto &line : lines) {
            out += line;
            out += "\r\n";
        }
        return out;
    }
    const bool be = encoding == TextEncoding::Utf16BE;
    if (withBom) out += be ? "\xFE\xFF" : "\xFF\xFE";
    for (const auto &line : lines) {
        AppendUtf16(out, Utf8ToUtf16(line), be);
        AppendUtf16(out, u"\r\n", be);
    }
    return out;
}

namespace {

bool HasBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Whether a save of these bytes' own load gives them back unchanged: UTF-8
// with or without mark, and either no text or every CR and LF paired as
// CR LF, the last bytes included.
bool InSavedForm(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return false;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (bytes.empty()) return true;
    if (!bytes.ends_with("\r\n")) return false;
    // Every CR followed by LF, and no more LFs than CRs.
    size_t pairs = 0;
    for (size_t i = bytes.find('\r'); i != std::string_view::npos; i = bytes.find('\r', i + 2), ++pairs)
        if (bytes[i + 1] != '\n') return false;
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) == pairs;
}

// The files that this process last left in saved form, each with the stamp
// it had then: while the stamp is the same, the next append need not read
// the file to know its form.
class SavedFormFiles {
public:
    bool Known(const std::string &path, const FileStamp &stamp) {
        const std::lock_guard<std::mutex> guard(mutex_);
        const auto it = stamps_.find(path);
        return it != stamps_.end() && it->second == stamp;
    }
    void Set(const std::string &path, std::optional<FileStamp> stamp) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (stamp)
            stamps_[path] = *stamp;
        else
            stamps_.erase(path);
    }

private:
    std::mutex mutex_;
    std::map<std::string, FileStamp> stamps_;
};

SavedFormFiles &SavedForm() {
    static SavedFormFiles files;
    return files;
}

}  // namespace

void AppendLinesLocked(const std::string &path, const std::vector<std::string> &lines, std::chrono::milliseconds wait) {
    if (lines.empty()) return;
    for (;;) {
        std::optional<LockedFile> file = LockedFile::Open(path, wait);
        std::string old;
        bool saved = true;  // a missing file is created as an empty one is appended to
        FileStamp before;
        if (file) {
            before = file->Stamp();
            saved = SavedForm().Known(path, before) || InSavedForm(old = file->ReadAll());
        }
        // The size the file has after this write if nobody else wrote to it
        // meanwhile (a program that ignores the lock).
        long long expected = 0;

        // While the file is in save form, each line goes at its end; a line
        // with an unpaired break takes it out of save form, and appending one
        // by one would then rewrite the file whole at the next line.
        std::string tail;
        size_t i = 0;
        while (i < lines.size() && saved) {
            const std::string added = lines[i++] + "\r\n";
            tail += added;
            saved = InSavedForm(added);
        }
        bool utf8 = true;
        if (i == lines.size()) {
            if (!file) {
                SavedForm().Set(path, std::nullopt);
                if (CreateNewFile(path, tail)) return;
                continue;  // another program created it meanwhile: append to theirs
            }
            file->Append(tail);
            expected = before.size + static_cast<long long>(tail.size());
        } else {
            // What the rewrites one line at a time come to: every line before
            // the last is cut at its breaks as the next rewrite would read it.
            if (file && old.empty()) old = file->ReadAll();
            DecodedText d = DecodeTextFile(old + tail);
            std::vector<std::string> all = SplitLines(d.text);
            for (; i + 1 < lines.size(); ++i)
                for (std::string &part : SplitLines(lines[i] + "\r\n")) all.push_back(std::move(part));
            all.push_back(lines.back());
            const std::string bytes = EncodeTextFile(all, d.encoding, d.hasBom);
            utf8 = d.encoding == TextEncoding::Utf8;
            saved = utf8 && InSavedForm(bytes);
            if (!file) {
                SavedForm().Set(path, std::nullopt);
                if (CreateNewFile(path, bytes)) return;
                continue;
            }
            file->Rewrite(bytes);
            expected = static_cast<long long>(bytes.size());
        }
        // The lines' own breaks make the next append read the file again.
        const bool breakInLines = std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return HasBreak(l); });
        // Only bytes of this write's own count are known to be in save form.
        const FileStamp after = file->Stamp();
        const bool ownBytes = after.size == expected && (old.empty() || static_cast<long long>(old.size()) == before.size);
        SavedForm().Set(path, utf8 && saved && !breakInLines && ownBytes ? std::optional(after) : std::nullopt);
        return;
    }
}

void AppendLineLocked(const std::string &path, const std::string &line, std::chrono::milliseconds wait) {
    AppendLinesLocked(path, {line}, wait);
}

}  // namespace platform
