#include "platform/inifile.h"

#include "platform/exceptions.h"
#include "platform/fileio.h"
#include "platform/wholefile.h"
#include "platform/text.h"

#include <sys/stat.h>

namespace platform {

namespace {

// Settings hold the operator's password in plain text: the file is for its
// owner's eyes only, also one that was made by hand or moved here with a
// wider mode.
constexpr unsigned kSettingsFileMode = 0600;

// An empty name, or one that begins with ';', never matches anything.
bool Findable(const std::string &name) { return !name.empty() && name[0] != ';'; }

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
    if (!FileExists(fileName_)) return;
    std::string bytes;
    try {
        bytes = ReadWholeFile(fileName_);
    } catch (const EFOpenError &) {
        // Removed between the test and the opening: as if it had never been.
        struct stat st {};
        if (::lstat(fileName_.c_str(), &st) != 0) return;
        throw;
    }
    DecodedText d = DecodeTextFile(bytes);
    encoding_ = d.encoding;
    hasBom_ = d.hasBom;
    Parse(SplitLines(d.text));
}

void TIniFile::Parse(const std::vector<std::string> &lines) {
    sections_.clear();
    Section *current = nullptr;
    for (const auto &raw : lines) {
        const std::string line = Trim(raw);
        if (line.empty()) continue;
        if (line[0] == ';' && current == nullptr) {
            sections_.push_back(Section{line, true, {}});
            current = &sections_.back();
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back(Section{line.substr(1, line.size() - 2), false, {}});
            current = &sections_.back();
            continue;
        }
        if (current == nullptr) continue;  // before any header, no comment first
        if (line[0] == ';') {
            current->entries.push_back(Entry{Entry::Comment, line, {}});
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            current->entries.push_back(
                Entry{Entry::Key, Trim(std::string_view(line).substr(0, eq)), Trim(std::string_view(line).substr(eq + 1))});
        } else {
            current->entries.push_back(Entry{Entry::Nameless, {}, line});
        }
    }
}

const TIniFile::Section *TIniFile::FindSection(const std::string &name) const {
    if (!Findable(name)) return nullptr;
    for (const auto &s : sections_)
        if (!s.commentBlock && SameTextAscii(s.name, name)) return &s;
    return nullptr;
}

std::string TIniFile::ReadString(const std::string &section, const std::string &key, const std::string &def) const {
    const Section *s = FindSection(section);
    if (s == nullptr || !Findable(key)) return def;
    for (const auto &e : s->entries) {
        if (e.kind != Entry::Key || !SameTextAscii(e.key, key)) continue;
        const std::string &v = e.value;
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            return v.substr(1, v.size() - 2);
        return v;
    }
    return def;
}

void TIniFile::WriteString(const std::string &section, const std::string &key, const std::string &value) {
    if (!section.empty() && !key.empty()) {
        Section *s = const_cast<Section *>(FindSection(section));
        if (s == nullptr) {
            sections_.push_back(Section{section, false, {}});
            s = &sections_.back();
        }
        Entry *found = nullptr;
        if (Findable(key)) {
            for (auto &e : s->entries) {
                if (e.kind == Entry::Key && SameTextAscii(e.key, key)) {
                    found = &e;
                    break;
                }
            }
        }
        if (found)
            found->value = value;
        else
            s->entries.push_back(Entry{Entry::Key, key, value});
    }
    UpdateFile();
}

std::vector<std::string> TIniFile::Layout() const {
    std::vector<std::string> lines;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section &s = sections_[i];
        lines.push_back(s.commentBlock ? s.name : "[" + s.name + "]");
        for (const auto &e : s.entries)
            lines.push_back(e.kind == Entry::Comment ? e.key : e.key + "=" + e.value);
        if (!s.commentBlock && i + 1 < sections_.size()) lines.emplace_back();
    }
    return lines;
}

void TIniFile::UpdateFile() {
    const std::vector<std::string> lines = Layout();
    // Only '/' divides a path here: ':' and '\\' are ordinary name characters.
    const size_t slash = fileName_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : fileName_.substr(0, slash + 1);
    if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder))
        throw EInOutError("Could not create directory \"" + folder + "\"");
    WriteWholeFile(fileName_, EncodeTextFile(lines, encoding_, hasBom_), kSettingsFileMode, FileModeRule::Always);
    // Take back what now stands in the file. A value written with a line
    // break in it is more than one line there, so cut the text again.
    std::string text;
    for (const auto &l : lines) text += l + "\r\n";
    Parse(SplitLines(text));
}

}  // namespace platform
