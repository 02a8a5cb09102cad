#include "window/singleline.h"

#include <QLineEdit>
#include <QValidator>
#include <algorithm>

namespace window {

namespace {

bool IsLineBreak(QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); }

// Sees each new text of its box before it is taken, together with the text
// the box held before. Whatever was inserted ends at the caret; of that
// insertion only the part before its first line break is kept, and the text
// on either side of it stays.
class FirstLineOnly : public QValidator {
public:
    explicit FirstLineOnly(QLineEdit *edit) : QValidator(edit), before_(edit->text()) {
        connect(edit, &QLineEdit::textChanged, this, [this](const QString &t) { before_ = t; });
    }

    State validate(QString &input, int &pos) const override {
        const auto brk = std::find_if(input.cbegin(), input.cend(), IsLineBreak);
        if (brk == input.cend()) return Acceptable;
        // The text after the caret is the unchanged end of the old text; the
        // insertion starts where the old and new texts first differ.
        const qsizetype caret = std::clamp<qsizetype>(pos, 0, input.size());
        const qsizetype tail = std::min(input.size() - caret, before_.size());
        qsizetype start = 0;
        const qsizetype limit = std::min(caret, before_.size() - tail);
        while (start < limit && input[start] == before_[start]) ++start;
        const QStringView inserted = QStringView(input).mid(start, caret - start);
        qsizetype firstLine = 0;
        while (firstLine < inserted.size() && !IsLineBreak(inserted[firstLine])) ++firstLine;
        QString kept = input.left(start);
        kept += inserted.left(firstLine);
        kept += QStringView(input).mid(caret);
        // A break outside the insertion (a text assigned whole) ends the text.
        const auto rest = std::find_if(kept.cbegin(), kept.cend(), IsLineBreak);
        kept.truncate(rest - kept.cbegin());
        input = kept;
        pos = static_cast<int>(std::min<qsizetype>(start + firstLine, input.size()));
        return Acceptable;
    }

private:
    QString before_;
};

}  // namespace

void MakeSingleLine(QLineEdit *edit) { edit->setValidator(new FirstLineOnly(edit)); }

}  // namespace window
