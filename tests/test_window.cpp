// The main window driven headless: start-up state, the connected-state
// display, the log, the callsign and band/mode boxes, the dialogs, scaling
// and the pending-file append.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/exceptions.h"
#include "platform/fileio.h"
#include "platform/handover.h"
#include "support/window_fixture.h"
#include "window/dialogs.h"

using testsupport::ReadFileBytes;
using testsupport::WindowTest;
using testsupport::WriteFileBytes;

namespace {

// The line the window writes to its log at start-up. The tests expect it between a leading newline
// and a trailing newline, so the log starts with an empty line and ends on an empty last line.
const char *const kReady = ">>> Software vestrune listo.";

// Converts to std::string so EXPECT_EQ can compare the text with UTF-8 literals and print it on
// failure.
std::string Text(const QLineEdit *e) { return e->text().toStdString(); }

// Sends one key press per character, with key code 0 and the character as the event's text. The
// widget then handles it as typed input, including any upper-casing it applies, rather than as
// assigned text. No key release is sent.
void Type(QWidget *w, const QString &chars) {
    for (const QChar c : chars) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

// Widgets of the window that take focus with Tab, in Tab order.
std::vector<QWidget *> TabChain(TForm1 &f) {
    // Walks the circular focus chain from edIndicativo until it returns there. The loop ends
    // because Qt's focus chain is a ring.
    std::vector<QWidget *> chain;
    QWidget *w = f.edIndicativo;
    do {
        // Keeps only direct children of the form that take Tab focus and are enabled. Inputs
        // disabled by the connected state therefore drop out of the result.
        if (w->parentWidget() == &f && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != f.edIndicativo);
    return chain;
}

}  // namespace

// A freshly made window with no settings file: title, size, focus, empty inputs, the red
// disconnected status, the log, the lists, the Tab order and the logo.
TEST_F(WindowTest, FirstStartShowsTheDisconnectedWindowWithTheReadyLine) {
    auto f = MakeForm();
    f->show();

    EXPECT_EQ(f->windowTitle().toStdString(), "veSTRUNE");
    // The same 520x324 that the scaling test expects at 96 dpi.
    EXPECT_EQ(f->size(), QSize(520, 324));
    EXPECT_EQ(f->focusWidget(), f->edIndicativo);
    for (const QLineEdit *e : {f->edIndicativo, f->edPassword, f->edDiploma}) EXPECT_EQ(Text(e), "");
    f->edPassword->setText(QString::fromUtf8("clave ñ"));
    // "clave ñ" is seven characters (ñ is one character but two UTF-8 bytes), so seven mask
    // characters show: one per character, not per byte.
    EXPECT_EQ(f->edPassword->displayText().toStdString(), "*******");
    f->edPassword->clear();
    for (const QComboBox *c : {f->ComboBox1, f->ComboBox2}) {
        EXPECT_EQ(c->currentText().toStdString(), "");
        // Index -1: no entry is selected, not even the first.
        EXPECT_EQ(c->currentIndex(), -1);
    }
    EXPECT_EQ(f->StaticText1->text().toStdString(), "DESCONECTADO");
    EXPECT_EQ(f->StaticText1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_FALSE(f->StaticText1->autoFillBackground());
    EXPECT_EQ(f->btnConectar->text().toStdString(), "CONECTAR");
    // An empty first line, the ready line, then the empty last line where the caret rests.
    EXPECT_EQ(LogOf(*f), std::string("\n") + kReady + "\n");
    EXPECT_EQ(f->memoLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The caret starts at the end, on the empty last line, so the next appended line goes below
    // the ready line.
    EXPECT_TRUE(f->memoLog->textCursor().atEnd());

    // The lists, and Tab order: band and mode come after the button and log.
    QStringList bands, modes;
    for (int i = 0; i < f->ComboBox1->count(); ++i) bands << f->ComboBox1->itemText(i);
    for (int i = 0; i < f->ComboBox2->count(); ++i) modes << f->ComboBox2->itemText(i);
    // Band order as listed. The AssignComboText test relies on it (20M at index 5, 70CM at index
    // 12).
    EXPECT_EQ(bands.join(","), "160M,80M,60M,40M,30M,20M,17M,15M,12M,10M,6M,2M,70CM");
    EXPECT_EQ(modes.join(","), "CW,SSB,FT8,FT4,FT2,FM,AM");
    const std::vector<QWidget *> tabs{f->edIndicativo, f->edPassword, f->edDiploma, f->btnConectar,
                                      f->memoLog,      f->ComboBox1,  f->ComboBox2};
    // Band and mode come after the button and the log, not next to the other inputs.
    EXPECT_EQ(TabChain(*f), tabs);

    // The logo at its own size, clipped to its area.
    EXPECT_EQ(f->imgLogo->pixmap().size(), QSize(351, 83));
    // The pixmap is one column and three rows larger than its label. Without scaled contents, the
    // extra pixels are cut off rather than shrunk.
    EXPECT_EQ(f->imgLogo->size(), QSize(350, 80));
    EXPECT_FALSE(f->imgLogo->hasScaledContents());

    // The settings folder is made at start-up, the settings file is not.
    EXPECT_TRUE(platform::DirectoryExists(ConfigFolder()));
    // Only the folder exists after start-up; the settings file is written later, by
    // GuardarConfiguracion.
    EXPECT_FALSE(platform::FileExists(ConfigPath()));
    EXPECT_TRUE(dialogs_->Seen().empty());
}

TEST_F(WindowTest, ConnectedStateDisablesTheInputsAndTurnsTheStatusGreen) {
    auto f = MakeForm();
    QWidget *inputs[] = {f->edIndicativo, f->edPassword, f->edDiploma, f->ComboBox1, f->ComboBox2};

    // Switches the form to the connected state through TForm1TestAccess.
    TForm1TestAccess::CambiarEstadoUI(*f, true);
    EXPECT_EQ(f->StaticText1->text().toStdString(), "CONECTADO");
    EXPECT_EQ(f->StaticText1->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    EXPECT_EQ(f->btnConectar->text().toStdString(), "DESCONECTAR");
    for (QWidget *w : inputs) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(f->btnConectar->isEnabled());
    EXPECT_TRUE(f->memoLog->isEnabled());
    // With the five inputs disabled, only the button and the log remain reachable with Tab.
    EXPECT_EQ(TabChain(*f), (std::vector<QWidget *>{f->btnConectar, f->memoLog}));

    // Switching back restores the text, the red colour and every input.
    TForm1TestAccess::CambiarEstadoUI(*f, false);
    EXPECT_EQ(f->StaticText1->text().toStdString(), "DESCONECTADO");
    EXPECT_EQ(f->StaticText1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(f->btnConectar->text().toStdString(), "CONECTAR");
    for (QWidget *w : inputs) EXPECT_TRUE(w->isEnabled());
}

TEST_F(WindowTest, LogLinesFollowTheEmptyLastLineRule) {
    auto f = MakeForm();
    const std::string start = std::string("\n") + kReady + "\n";

    // Text the operator typed on the empty last line stays on its own line.
    QTextCursor c = f->memoLog->textCursor();
    // Types "typed" at the very end, on the empty last line, as an operator would.
    c.movePosition(QTextCursor::End);
    c.insertText("typed");
    f->AppendLog("next");
    // "next" goes on a line of its own below "typed", and a newline is added after it.
    EXPECT_EQ(LogOf(*f), start + "typed\nnext\n");

    // A two-part network message shows on two lines; the caret ends at the
    // start of the empty last line.
    f->AppendLog("⚠️ Error Red: Socket Error # 111\r\nConnection refused.");
    // The CR LF inside the message becomes a single line break, so the two-part message takes
    // exactly two lines.
    EXPECT_EQ(LogOf(*f), start + "typed\nnext\n⚠️ Error Red: Socket Error # 111\nConnection refused.\n");
    EXPECT_TRUE(f->memoLog->textCursor().atEnd());
}

TEST_F(WindowTest, CallsignBoxUpperCasesAssignedTypedAndPastedText) {
    auto f = MakeForm();
    QLineEdit *e = f->edIndicativo;

    const std::pair<const char *, const char *> assigned[] = {
        {"ea1abc", "EA1ABC"}, {"ñandú", "ÑANDÚ"}, {"straße", "STRASSE"}, {" ea 1 ", " EA 1 "}, {"", ""}};
    for (const auto &[in, out] : assigned) {
        e->setText(QString::fromUtf8(in));
        EXPECT_EQ(Text(e), out) << in;
    }

    // Typing into the middle keeps the caret after the typed letter.
    e->setText("EA");
    e->setCursorPosition(1);
    Type(e, "x");
    EXPECT_EQ(Text(e), "EXA");
    // "EA" with the caret at 1, plus typed "x", gives "EXA", with the caret after the X at 2.
    EXPECT_EQ(e->cursorPosition(), 2);

    // Pasted text that grows when upper-cased: the caret follows it.
    e->setCursorPosition(1);
    e->insert(QString::fromUtf8("ßb"));
    EXPECT_EQ(Text(e), "ESSBXA");
    // "ßb" inserted at 1 in "EXA" upper-cases to "SSB", three characters. The caret follows the
    // grown text: 1 + 3 = 4, not 1 + 2.
    EXPECT_EQ(e->cursorPosition(), 4);
}

TEST_F(WindowTest, PastedOrDroppedTextKeepsOnlyItsFirstLine) {
    auto f = MakeForm();
    f->show();
    // Both combo boxes are editable, and their inner line edits must follow the same first-line
    // rule.
    QLineEdit *inputs[] = {f->edIndicativo, f->edPassword, f->edDiploma, f->ComboBox1->lineEdit(),
                           f->ComboBox2->lineEdit()};
    for (QLineEdit *e : inputs) {
        // The parent's name tells the two combo line edits apart in failure messages.
        const std::string name = e->parentWidget()->objectName().toStdString() + "/" + e->objectName().toStdString();
        // Pasted into the middle of a text, replacing a selection: the text
        // on both sides stays, the caret follows the first line.
        e->setText("AZB");
        e->setSelection(1, 1);
        QApplication::clipboard()->setText("x\r\nModo=HACK\r\n[X]");
        e->paste();
        // Upper-cased before comparing because only the callsign box upper-cases; the other inputs
        // keep case. Replacing the selected Z with the clipboard's first line "x" gives "AXB".
        EXPECT_EQ(e->text().toUpper().toStdString(), "AXB") << name;
        EXPECT_EQ(e->cursorPosition(), 2) << name;
        // An empty first line inserts nothing ("\nlater" leaves "Q"). A bare CR also ends the line
        // ("y\rz" gives "QY"). A trailing newline is dropped ("w\n" gives "QW").
        const std::pair<const char *, const char *> pastes[] = {{"\nlater", "Q"}, {"y\rz", "QY"}, {"w\n", "QW"}};
        for (const auto &[clip, after] : pastes) {
            e->setText("q");
            QApplication::clipboard()->setText(clip);
            e->paste();
            EXPECT_EQ(e->text().toUpper().toStdString(), after) << name << " " << clip;
        }

        // Dropped at the end.
        e->setText("Q");
        QMimeData mime;
        mime.setText("d\n[Otra]");
        // Two pixels inside the right edge, so the drop lands after the existing text.
        const QPoint end(e->width() - 2, e->height() / 2);
        QDragEnterEvent enter(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // The drag-enter event is sent first so that the line edit accepts the drop that follows.
        QApplication::sendEvent(e, &enter);
        QDropEvent drop(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e, &drop);
        // Only "d" arrives; "[Otra]" on the second line is discarded.
        EXPECT_EQ(e->text().toUpper().toStdString(), "QD") << name;
    }

    // The settings file gets one line per input and nothing else.
    f->edDiploma->setText("");
    // The clipboard's second and third lines look like a settings key and a section header. Only
    // "abc" may reach the file.
    QApplication::clipboard()->setText("abc\r\nModo=HACK\r\n[X]");
    f->edDiploma->paste();
    f->ComboBox2->setEditText("FT8");
    TForm1TestAccess::GuardarConfiguracion(*f);
    EXPECT_EQ(ReadFileBytes(ConfigPath()),
              "[Sesion]\r\nIndicativo=QD\r\nPassword=Qd\r\nDiploma=abc\r\nBanda=Qd\r\nModo=FT8\r\n");
}

TEST_F(WindowTest, AssignedBandOrModeSelectsTheFirstEntryEqualIgnoringCase) {
    auto f = MakeForm();
    struct Case {
        QComboBox *box;
        const char *text;
        int index;
    } cases[] = {
        {f->ComboBox1, "20m", 5},  {f->ComboBox1, "70cm", 12}, {f->ComboBox1, "23CM", -1},
        {f->ComboBox1, " 20M", -1}, {f->ComboBox1, "", -1},    {f->ComboBox2, "ssb", 1},
        {f->ComboBox2, "Ft8", 2},  {f->ComboBox2, "RTTY", -1},
    };
    for (const Case &c : cases) {
        // The assigned text stays exactly as given (lower-case "20m" included). The index points
        // at the first case-insensitive exact match, or is -1 when none exists. A leading space ("
        // 20M") or an unlisted value ("23CM", "RTTY") matches nothing.
        unit1::AssignComboText(c.box, QString::fromUtf8(c.text));
        EXPECT_EQ(c.box->currentText().toStdString(), c.text);
        EXPECT_EQ(c.box->currentIndex(), c.index) << c.text;
    }
}

TEST_F(WindowTest, BandAndModeBoxesKeepTypedTextAndListItemsOf15Pixels) {
    auto f = MakeForm();
    f->show();
    // Makes the window active so that setFocus actually moves focus to the combo box's line edit.
    QApplication::setActiveWindow(f.get());
    struct Case {
        QComboBox *box;
        const char *typed;
    } cases[] = {{f->ComboBox1, "1"}, {f->ComboBox1, "20m"}, {f->ComboBox1, "23CM"},
                 {f->ComboBox2, "F"}, {f->ComboBox2, "ft8"}};
    for (const Case &c : cases) {
        c.box->setEditText("");
        c.box->setFocus();
        ASSERT_TRUE(c.box->lineEdit()->hasFocus());
        Type(c.box->lineEdit(), c.typed);
        // "1" is a prefix of "160M" and "F" a prefix of "FT8", yet the typed text is not completed
        // to a list entry.
        EXPECT_EQ(c.box->currentText().toStdString(), c.typed);
        // Enter takes no entry in the typed text's place.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(c.box->lineEdit(), &enter);
        // Enter must not replace the text with a matching entry, such as "20M" for "20m".
        EXPECT_EQ(c.box->currentText().toStdString(), c.typed);
    }

    for (QComboBox *box : {f->ComboBox1, f->ComboBox2}) {
        // Every list row asks for exactly 15 pixels of height.
        for (int row = 0; row < box->count(); ++row) EXPECT_EQ(box->view()->sizeHintForRow(row), 15) << row;
        box->showPopup();
        EXPECT_EQ(box->view()->visualRect(box->model()->index(0, 0)).height(), 15);
        // The open popup can be rendered into a pixmap.
        EXPECT_FALSE(box->view()->grab().isNull());
        box->hidePopup();
    }
}

TEST_F(WindowTest, MessageBoxAndExceptionDialogLookAndText) {
    EXPECT_EQ(window::ExceptionDialogText("boom"),
              "boom.\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.");
    // The period is added only when the message does not already end in one, so "done." is not
    // doubled.
    EXPECT_EQ(window::ExceptionDialogText("done."),
              "done.\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.");
    // An empty message gets no period; the text starts directly with the line breaks.
    EXPECT_EQ(window::ExceptionDialogText(""),
              "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.");

    window::ShowMessage("Introduce indicativo y contraseña.");
    window::ShowExceptionDialog("Unable to open <CALL>");
    // dialogs_ records each dialog instead of showing it, in the order they were opened.
    ASSERT_EQ(dialogs_->Seen().size(), 2u);
    const auto &msg = dialogs_->Seen()[0];
    EXPECT_EQ(msg.title, platform::ApplicationName());
    EXPECT_EQ(msg.text, "Introduce indicativo y contraseña.");
    EXPECT_EQ(msg.icon, QMessageBox::NoIcon);
    EXPECT_EQ(msg.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(msg.defaultButton, "OK");
    const auto &exc = dialogs_->Seen()[1];
    EXPECT_EQ(exc.title, platform::ApplicationName());
    // Shown with plain LF line breaks, where ExceptionDialogText builds CR LF.
    EXPECT_EQ(exc.text, "Unable to open <CALL>.\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.");
    EXPECT_EQ(exc.icon, QMessageBox::Critical);
    // Two buttons, OK and Abort; OK is the default (next line).
    EXPECT_EQ(exc.buttons, (std::vector<std::string>{"OK", "Abort"}));
    EXPECT_EQ(exc.defaultButton, "OK");
}

TEST_F(WindowTest, HandOversRunWhileADialogIsOpen) {
    const std::function<void()> openers[] = {[] { window::ShowMessage("m"); },
                                             [] { window::ShowExceptionDialog("e"); }};
    for (const auto &open : openers) {
        std::atomic<bool> ran{false};
        bool underDialog = false;
        // The recorded dialog answers only after the hand-over has run, so the dialog stays open
        // until then.
        dialogs_->readyToAnswer = [&] { return ran.load(); };
        std::thread t([&] {
            // Queued from another thread; the hand-over must run on the main thread while open()
            // is still waiting on the dialog.
            platform::handover::Queue(
                [&] {
                    // Records whether a modal dialog was active when the hand-over ran.
                    underDialog = QApplication::activeModalWidget() != nullptr;
                    ran = true;
                },
                0);
        });
        open();
        t.join();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(underDialog);
    }
}

TEST_F(WindowTest, ExceptionOutOfAnEventHandlerShowsTheExceptionDialogAndTheProgramGoesOn) {
    struct Thrower : QObject {
        bool event(QEvent *e) override {
            // Thrown from inside event delivery; the application's event handling must catch it.
            if (e->type() == QEvent::User) throw platform::EFOpenError("Unable to open file \"x\": gone");
            return QObject::event(e);
        }
    } thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    // The dialog is recorded asynchronously, once the posted event is processed, so the test polls
    // for it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !dialogs_->Seen().empty(); }));
    EXPECT_EQ(dialogs_->Seen()[0].icon, QMessageBox::Critical);
    // The exception's message, a period, then the dialog's fixed text.
    EXPECT_EQ(dialogs_->Seen()[0].text.rfind("Unable to open file \"x\": gone.\n\nPress OK", 0), 0u);
    // The event loop still runs after OK.
    bool later = false;
    // A queued call that runs only if the event loop is still working after the dialog was
    // answered with OK.
    QMetaObject::invokeMethod(qApp, [&] { later = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(testsupport::WaitFor([&] { return later; }));
}

TEST_F(WindowTest, UnreadableSettingsFileShowsTheExceptionDialogAndOkOpensTheWindow) {
    platform::ForceDirectories(ConfigFolder());
    WriteFileBytes(ConfigPath(), "[Sesion]\r\nIndicativo=EA1ABC\r\n");
    // Holds an exclusive lock on the settings file, so the form cannot open it during start-up.
    testsupport::HeldLock lock(ConfigPath(), LOCK_EX);

    auto f = MakeForm();
    // Exactly one dialog, the exception dialog, answered with OK, after which the window is still
    // created.
    ASSERT_EQ(dialogs_->Seen().size(), 1u);
    const auto &d = dialogs_->Seen()[0];
    EXPECT_EQ(d.icon, QMessageBox::Critical);
    EXPECT_EQ(d.text.rfind("Unable to open file \"" + ConfigPath() + "\": ", 0), 0u) << d.text;
    // No ready line, inputs empty, disconnected.
    EXPECT_EQ(LogOf(*f), "\n");
    EXPECT_EQ(Text(f->edIndicativo), "");
    EXPECT_EQ(f->btnConectar->text().toStdString(), "CONECTAR");
}

// Child half of the next test, run only in a child process of its own: Abort
// must end the process at once with exit code 0, before any window exists.
TEST_F(WindowTest, DISABLED_ChildAbortOnUnreadableSettings) {
    if (!testsupport::InChildRun()) GTEST_SKIP() << "runs as a child process only";
    platform::ForceDirectories(ConfigFolder());
    WriteFileBytes(ConfigPath(), "[Sesion]\r\n");
    testsupport::HeldLock lock(ConfigPath(), LOCK_EX);
    // Answers the coming exception dialog with Abort.
    dialogs_->Queue("Abort");
    dialogs_->onSeen = [](const testsupport::SeenDialog &d) {
        // Printed and flushed immediately, so the parent sees the dialog text even if Abort ends
        // the process without flushing stdio.
        std::printf("DIALOG:%s\n", d.text.c_str());
        std::fflush(stdout);
    };
    auto f = MakeForm();
    // Reached only if MakeForm returned despite Abort. Exit code 3 then makes the parent's
    // exit-code check fail as well.
    std::printf("WINDOW\n");
    std::fflush(stdout);
    std::_Exit(3);
}

TEST_F(WindowTest, AbortInTheExceptionDialogEndsTheProgramWithExitCodeZero) {
    if (testsupport::InChildRun()) GTEST_SKIP();
    std::string out;
    // Runs the disabled child test in a child process of its own and collects its output.
    const int status = testsupport::RunSelf("WindowTest.DISABLED_ChildAbortOnUnreadableSettings", {}, &out);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("DIALOG:Unable to open file"), std::string::npos) << out;
    // No window was created after Abort.
    EXPECT_EQ(out.find("WINDOW"), std::string::npos) << out;
}

// Child half of the scaling test, run only in a child process of its own: the
// window in device pixels.
TEST_F(WindowTest, DISABLED_ChildScaledWindow) {
    if (!testsupport::InChildRun()) GTEST_SKIP() << "runs as a child process only";
    auto f = MakeForm();
    f->show();
    // Window geometry is in logical pixels; multiplying by this ratio gives device pixels, the
    // size grab() returns.
    const double dpr = f->devicePixelRatioF();
    const QSize device = f->grab().size();
    const QPoint pos(qRound(f->pos().x() * dpr), qRound(f->pos().y() * dpr));
    // The logo as drawn, in device pixels: the box of the pixels that differ
    // from the background at the label's far corner.
    const QImage logo = f->imgLogo->grab().toImage();
    // The label's bottom-right pixel is taken as the background colour.
    const QRgb background = logo.pixel(logo.width() - 1, logo.height() - 1);
    QRect drawn;
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x)
            if (logo.pixel(x, y) != background) drawn |= QRect(x, y, 1, 1);
    // The drawn box is assumed to start at the label's origin, so right + 1 and bottom + 1 give
    // its width and height.
    std::printf("SIZE:%dx%d POS:%d,%d LOGO:%dx%d\n", device.width(), device.height(), pos.x(), pos.y(),
                drawn.right() + 1, drawn.bottom() + 1);
    // Each framed control's outline: at the middle of each edge, one of the
    // two outermost screen pixels is darker than the window around it and
    // than the control's inside. A lost line shows as "name.edge".
    const QImage window = f->grab().toImage();
    std::printf("LOST:");
    for (QWidget *w : {static_cast<QWidget *>(f->memoLog), static_cast<QWidget *>(f->edIndicativo),
                       static_cast<QWidget *>(f->edPassword), static_cast<QWidget *>(f->edDiploma),
                       static_cast<QWidget *>(f->ComboBox1), static_cast<QWidget *>(f->ComboBox2),
                       static_cast<QWidget *>(f->btnConectar)}) {
        const QRect g = w->geometry();
        const int left = qRound(g.left() * dpr), top = qRound(g.top() * dpr);
        // The last device pixel inside the control. At ratio 1.5, left 10 and width 100 give left
        // 15 and right 110 × 1.5 − 1 = 164.
        const int right = qRound((g.left() + g.width()) * dpr) - 1, bottom = qRound((g.top() + g.height()) * dpr) - 1;
        const int midX = (left + right) / 2, midY = (top + bottom) / 2;
        // A pixel counts as part of the outline when its gray value is below 225.
        const auto dark = [&](int x, int y) { return qGray(window.pixel(x, y)) < 225; };
        const struct {
            const char *edge;
            // True when either of the two outermost pixels at the middle of this edge is dark.
            bool whole;
        } edges[] = {{"left", dark(left, midY) || dark(left + 1, midY)},
                     {"top", dark(midX, top) || dark(midX, top + 1)},
                     {"right", dark(right, midY) || dark(right - 1, midY)},
                     {"bottom", dark(midX, bottom) || dark(midX, bottom - 1)}};
        for (const auto &e : edges)
            if (!e.whole) std::printf(" %s.%s", w->objectName().toUtf8().constData(), e.edge);
    }
    // "LOST:" with nothing after it means every edge of every control kept its outline.
    std::printf("\n");
    std::fflush(stdout);
}

TEST_F(WindowTest, WindowScalesWithTheScreenWhileItsCornerStays) {
    if (testsupport::InChildRun()) GTEST_SKIP();
    struct Case {
        const char *dpi;
        int width, height;
    } cases[] = {{"96", 520, 324}, {"120", 650, 405}, {"144", 780, 486}};
    for (const Case &c : cases) {
        std::string out;
        const int status = testsupport::RunSelf("WindowTest.DISABLED_ChildScaledWindow", {{"QT_FONT_DPI", c.dpi}}, &out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        int w = 0, h = 0, x = 0, y = 0, logoW = 0, logoH = 0;
        const auto at = out.find("SIZE:");
        ASSERT_NE(at, std::string::npos) << out;
        // All six numbers must parse, or the remaining checks would compare zeros.
        ASSERT_EQ(std::sscanf(out.c_str() + at, "SIZE:%dx%d POS:%d,%d LOGO:%dx%d", &w, &h, &x, &y, &logoW, &logoH), 6)
            << out;
        EXPECT_EQ(w, c.width) << c.dpi;
        EXPECT_EQ(h, c.height) << c.dpi;
        // The logo (351x83) at its own size in device pixels, never enlarged,
        // and clipped to its 350x80 area at 96 dpi.
        EXPECT_LE(logoW, c.dpi == std::string("96") ? 350 : 351) << c.dpi;
        EXPECT_LE(logoH, c.dpi == std::string("96") ? 80 : 83) << c.dpi;
        EXPECT_GE(logoW, 300) << c.dpi;
        EXPECT_GE(logoH, 60) << c.dpi;
        // Headless, positions are whole pixels before scaling, so within one
        // pixel; the end-to-end test checks the exact corner on an X server.
        EXPECT_NEAR(x, 350, 1) << c.dpi;
        EXPECT_NEAR(y, 250, 1) << c.dpi;
        // Every control keeps its whole frame.
        const auto lost = out.find("LOST:");
        ASSERT_NE(lost, std::string::npos) << out;
        // The text between "LOST:" and the end of that line must be empty, meaning no edge was
        // reported.
        EXPECT_EQ(out.substr(lost, out.find('\n', lost) - lost), "LOST:") << c.dpi;
    }
}

TEST_F(WindowTest, GuardarEnLocalAppendsEachRecordAsALine) {
    auto f = MakeForm();
    // Captured before the appends, so the final check shows that a failed append adds nothing to
    // the log.
    const std::string log = LogOf(*f);
    const std::string pend = ExeFolder() + "pendientes.adi";

    TForm1TestAccess::GuardarEnLocal(*f, "<CALL:5>EA1AB <EOR>");
    // Each record is written as given and followed by CR LF.
    EXPECT_EQ(ReadFileBytes(pend), "<CALL:5>EA1AB <EOR>\r\n");
    TForm1TestAccess::GuardarEnLocal(*f, "a\r\nb");
    // Appended after the first record; the CR LF inside the record is written unchanged.
    EXPECT_EQ(ReadFileBytes(pend), "<CALL:5>EA1AB <EOR>\r\na\r\nb\r\n");

    // A folder in the file's place: the creation error leaves the method and
    // nothing is logged.
    testsupport::RemoveTree(pend);
    // A directory at the file's path makes creating the file fail.
    platform::ForceDirectories(pend);
    const std::string error = testsupport::MessageOf<platform::EFCreateError>(
        [&] { TForm1TestAccess::GuardarEnLocal(*f, "<CALL:3>X <EOR>"); });
    // The exception leaves GuardarEnLocal uncaught; its message starts with the path in quotes.
    EXPECT_EQ(error.rfind("Unable to create file \"" + pend + "\": ", 0), 0u) << error;
    EXPECT_EQ(LogOf(*f), log);
}

