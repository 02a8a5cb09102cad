// Single-line input boxes: a line break never enters one. Text pasted or
// dropped into the box keeps only its first line, as a single-line edit box
// of the system does; typing and assigning work as before.
#pragma once

class QLineEdit;

namespace window {

// Installs the rule on `edit` (also the line edit of an editable combo box).
void MakeSingleLine(QLineEdit *edit);

}  // namespace window
