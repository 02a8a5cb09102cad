// The two modal dialogs of the program: the message box and the exception
// dialog. Both carry the program file's name (without folder and last
// extension) as caption and run the main thread's hand-overs while open.
#pragma once

#include <string>

namespace window {

// Modal, no icon, one "OK" button; returns when dismissed.
void ShowMessage(const std::string &text);

// Builds the exception dialog's text from an exception message.
std::string ExceptionDialogText(const std::string &message);

// Modal, error icon, buttons "OK" (default) and "Abort". OK, Esc or closing
// returns; Abort ends the program at once with exit code 0.
void ShowExceptionDialog(const std::string &message);

}  // namespace window
