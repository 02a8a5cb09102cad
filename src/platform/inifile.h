// The settings file class: INI text with sections, key=value lines and
// comments, looked up ignoring ASCII letter case, rewritten whole on every
// change while keeping what it did not write.
#pragma once

#include <string>
#include <vector>

#include "platform/textfile.h"

namespace platform {

class TIniFile {
public:
    // Reads the file when it exists (a missing file gives an empty object).
    // Throws EFOpenError when an existing file cannot be opened.
    explicit TIniFile(std::string fileName);

    // The value, without one pair of matching outer quotes, or `def`.
    std::string ReadString(const std::string &section, const std::string &key, const std::string &def) const;

    // Replaces or adds the value, then rewrites the file.
    void WriteString(const std::string &section, const std::string &key, const std::string &value);

    // Rewrites the file. Throws EInOutError, EFCreateError or EWriteError.
    void UpdateFile();

private:
    struct Entry {
        enum Kind { Key, Comment, Nameless } kind;
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        bool commentBlock = false;
        std::vector<Entry> entries;
    };

    void Parse(const std::vector<std::string> &lines);
    std::vector<std::string> Layout() const;
    const Section *FindSection(const std::string &name) const;

    std::string fileName_;
    std::vector<Section> sections_;
    TextEncoding encoding_ = TextEncoding::Utf8;
    bool hasBom_ = false;
};

}  // namespace platform
