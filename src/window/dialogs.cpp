#include "window/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/fileio.h"

namespace window {

namespace {

// Line breaks of the program's texts (CR LF, lone CR or LF) as the dialog's
// label shows them.
QString ForDisplay(const std::string &text) {
    QString s = QString::fromStdString(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

void Prepare(QMessageBox &box, QMessageBox::Icon icon, const std::string &text) {
    box.setWindowTitle(QString::fromStdString(platform::ApplicationName()));
    box.setIcon(icon);
    // Plain text always: messages may hold "<" (an ADIF tag, say).
    box.setTextFormat(Qt::PlainText);
    box.setText(ForDisplay(text));
    box.setWindowModality(Qt::ApplicationModal);
}

}  // namespace

void ShowMessage(const std::string &text) {
    QMessageBox box(QApplication::activeWindow());
    Prepare(box, QMessageBox::NoIcon, text);
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

std::string ExceptionDialogText(const std::string &message) {
    std::string msg = message;
    if (!msg.empty() && msg.back() != '.') msg += '.';
    return msg + "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.";
}

void ShowExceptionDialog(const std::string &message) {
    QMessageBox box(QApplication::activeWindow());
    Prepare(box, QMessageBox::Critical, ExceptionDialogText(message));
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    QPushButton *abort = box.addButton(QStringLiteral("&Abort"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    if (box.clickedButton() == abort) {
        // At once: no teardown of the window or its listener threads.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

}  // namespace window
