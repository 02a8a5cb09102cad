#include "unit1.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QScopeGuard>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <cstdio>
#include <exception>
#include <limits>

#include "platform/fileio.h"
#include "platform/handover.h"
#include "platform/inifile.h"
#include "platform/textfile.h"
#include "platform/text.h"
#include "service_url.h"
#include "window/devicepixels.h"
#include "window/dialogs.h"
#include "window/logclock.h"
#include "window/pictures.h"
#include "window/singleline.h"

TForm1 *Form1 = nullptr;

namespace {

// The window's designed outer position, in screen pixels.
constexpr int kDesignedLeft = 350;
constexpr int kDesignedTop = 250;
constexpr int kUdpPort = 12060;

const char *const kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const char *const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

std::string TextOf(const QLineEdit *e) { return e->text().toStdString(); }
std::string TextOf(const QComboBox *c) { return c->currentText().toStdString(); }

// Upper-cases the edit's text in place (full Unicode mapping, so "ß" becomes
// "SS"), keeping the caret after the same characters it followed.
void UpperCaseInPlace(QLineEdit *e) {
    const QString text = e->text();
    const QString upper = text.toUpper();
    if (upper == text) return;
    const int caret = static_cast<int>(text.left(e->cursorPosition()).toUpper().size());
    e->setText(upper);
    e->setCursorPosition(caret);
}

// The drop-down list of a band or mode box: items drawn by the box's own
// delegate, each `height` pixels high.
class FixedHeightItems : public QStyledItemDelegate {
public:
    FixedHeightItems(QAbstractItemDelegate *inner, int height, QObject *parent)
        : QStyledItemDelegate(parent), inner_(inner), height_(height) {}

    void paint(QPainter *p, const QStyleOptionViewItem &o, const QModelIndex &i) const override {
        if (inner_)
            inner_->paint(p, o, i);
        else
            QStyledItemDelegate::paint(p, o, i);
    }
    QSize sizeHint(const QStyleOptionViewItem &o, const QModelIndex &i) const override {
        const QSize s = inner_ ? inner_->sizeHint(o, i) : QStyledItemDelegate::sizeHint(o, i);
        return {s.width(), height_};
    }

private:
    QPointer<QAbstractItemDelegate> inner_;
    int height_;
};

constexpr int kListItemHeight = 15;

}  // namespace

// Resources of a static library must be registered by hand.
static void InitVestruneResources() { Q_INIT_RESOURCE(vestrune); }

namespace unit1 {

void AssignComboText(QComboBox *box, const QString &text) {
    if (box->currentText() == text) return;
    const QString wanted = text.toUpper();
    int found = -1;
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemText(i).toUpper() == wanted) {
            found = i;
            break;
        }
    }
    box->setCurrentIndex(found);
    box->setEditText(text);
}

}  // namespace unit1

TForm1::TForm1() : TForm1(kServiceUrl) {}

TForm1::TForm1(std::string serviceUrl, QWidget *parent) : QWidget(parent), serviceUrl_(std::move(serviceUrl)) {
    Form1 = this;
    InitVestruneResources();
    setupUi(this);
    // The log starts with one empty line, so the first line logged is its
    // second one.
    memoLog->setPlainText(QStringLiteral("\n"));
    setWindowIcon(QIcon(window::BuiltInPicture(QStringLiteral(":/icon.png"))));
    // Captions size themselves to their text: the designed widths suit a
    // narrower font than this system's default, and the left edges stay.
    for (QLabel *l : {Label1, Label2, Label3, Label4, Label5, Label6, StaticText1})
        if (l->sizeHint().width() > l->width()) l->resize(l->sizeHint().width(), l->height());

    // The designed outer position stays put in screen pixels whatever the
    // screen's scale; sizes scale with it, the logo does not.
    window::PlaceAtDevicePixel(this, QPoint(kDesignedLeft, kDesignedTop));
    window::ShowUnscaled(imgLogo, window::BuiltInPicture(QStringLiteral(":/logo.png")));
    window::DrawFrameInDevicePixels(memoLog);

    // The callsign box holds upper case only: typed, pasted and assigned.
    connect(edIndicativo, &QLineEdit::textChanged, this, [this] {
        if (upperCasing_) return;
        upperCasing_ = true;
        UpperCaseInPlace(edIndicativo);
        upperCasing_ = false;
    });
    connect(btnConectar, &QPushButton::clicked, this, &TForm1::btnConectarClick);
    // The inputs take text of any length, so a long saved value comes back
    // whole instead of being cut to the toolkit's default limit; and no line
    // break, which would reach the settings file as it is.
    for (QLineEdit *e : {edIndicativo, edPassword, edDiploma, ComboBox1->lineEdit(), ComboBox2->lineEdit()}) {
        e->setMaxLength(std::numeric_limits<int>::max());
        window::MakeSingleLine(e);
    }
    for (QComboBox *c : {ComboBox1, ComboBox2}) {
        // Typed text stays exactly as typed: no completion from the list,
        // and Enter does not swap it for an entry of another letter case.
        c->setCompleter(nullptr);
        c->setItemDelegate(new FixedHeightItems(c->itemDelegate(), kListItemHeight, c->view()));
    }

    IdUDPServer1.DefaultPort = kUdpPort;
    IdUDPServer1.OnUDPRead = [this](const std::vector<std::uint8_t> &data) { IdUDPServer1UDPRead(data); };
    IdUDPServer1.OnDropped = [this](std::uint32_t lost) { IdUDPServer1Dropped(lost); };

    // An exception out of window creation goes to the exception dialog;
    // after OK the window is built and shown all the same.
    try {
        FormCreate();
    } catch (const std::exception &e) {
        window::ShowExceptionDialog(e.what());
    } catch (...) {
        window::ShowExceptionDialog("Unknown exception");
    }
    edIndicativo->setFocus();
}

TForm1::~TForm1() {
    // The listener stops before the HTTP client goes, and every record still
    // queued or waiting in a socket goes to the pending file unposted, so
    // closing is quick and loses nothing. No log line, no display update.
    StopListening(Stopping::Close);
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::closeEvent(QCloseEvent *event) {
    // Set by the close request itself, not when the window is destroyed: a
    // wake-up already waiting in the event loop must not start a post after
    // the close, and the port must be free again before the process ends.
    StopListening(Stopping::Close);
    QWidget::closeEvent(event);
}

void TForm1::StopListening(Stopping how) {
    if (!IdUDPServer1.Active()) return;
    stopping_ = how;
    // Every socket drained into the queue and closed at once, so nothing
    // that still arrives can hold the stop open; then the backlog is taken
    // without posting, so a stop waits for no post but the one under way.
    IdUDPServer1.SetActive(false);
    platform::handover::CheckSynchronize(0);
    stopping_ = Stopping::No;
    KeepHeld(how);
}

void TForm1::HoldUnposted(const std::string &DatosADIF) {
    FUltimosDatos = DatosADIF;
    if (!EsADIFValido(DatosADIF)) return;
    // As if its post had failed: the record's line now, its keeping with
    // the others once the backlog is taken.
    if (stopping_ == Stopping::Disconnect) AppendLog("[" + window::LogClockNow() + "] QSO OK.");
    held_.push_back(DatosADIF);
}

void TForm1::KeepHeld(Stopping how) {
    const std::vector<std::string> records = std::move(held_);
    held_.clear();
    try {
        // One locked write: the same bytes as keeping them one by one.
        platform::AppendLinesLocked(PendingPath(), records);
    } catch (const std::exception &e) {
        for (const std::string &record : records) {
            if (how == Stopping::Disconnect) {
                // Neither delivered nor kept: the operator must know.
                AppendLog(std::string("⚠️ QSO no guardado: ") + e.what());
            } else {
                // The log goes with the window: the standard error stream is
                // the last place that can tell of a record neither delivered
                // nor kept, and it carries the record so it can be recovered.
                std::fprintf(stderr, "⚠️ QSO no guardado: %s\n%s\n", e.what(), record.c_str());
            }
        }
        std::fflush(stderr);
    }
}

void TForm1::FormCreate() {
    IdSSLIOHandlerSocketOpenSSL1.Method = platform::TIdSSLIOHandlerSocketOpenSSL::sslvTLSv1_2;
    IdHTTP1.IOHandler = &IdSSLIOHandlerSocketOpenSSL1;
    IdHTTP1.HandleRedirects = true;
    IdHTTP1.Accept = kAccept;
    IdHTTP1.UserAgent = kUserAgent;
    CambiarEstadoUI(false);
    MigrarSiExiste();
    CargarConfiguracion();
    AppendLog(">>> Software vestrune listo.");
}

void TForm1::CambiarEstadoUI(bool Conectado) {
    const QString caption = Conectado ? QStringLiteral("CONECTADO") : QStringLiteral("DESCONECTADO");
    if (StaticText1->text() != caption) StaticText1->setText(caption);
    QPalette pal = StaticText1->palette();
    pal.setColor(QPalette::WindowText, Conectado ? QColor(0, 128, 0) : QColor(255, 0, 0));
    StaticText1->setPalette(pal);
    const QString button = Conectado ? QStringLiteral("DESCONECTAR") : QStringLiteral("CONECTAR");
    if (btnConectar->text() != button) btnConectar->setText(button);
    for (QWidget *w : {static_cast<QWidget *>(edIndicativo), static_cast<QWidget *>(edPassword),
                       static_cast<QWidget *>(edDiploma), static_cast<QWidget *>(ComboBox1),
                       static_cast<QWidget *>(ComboBox2)})
        w->setEnabled(!Conectado);
}

void TForm1::AppendLog(const std::string &line) {
    // Written at the log's own caret, moved to the end first if the operator
    // left it elsewhere, so the caret ends at the start of the empty last
    // line without being set again.
    const QTextCursor caret = memoLog->textCursor();
    if (caret.hasSelection() || !caret.atEnd()) memoLog->moveCursor(QTextCursor::End);
    const QString text = QString::fromStdString(line);
    const bool lastLineEmpty = memoLog->document()->lastBlock().length() == 1;
    memoLog->insertPlainText(lastLineEmpty ? text + QLatin1Char('\n')
                                           : QLatin1Char('\n') + text + QLatin1Char('\n'));
    // Showing the caret lays the new line out, which is most of the cost of a
    // log line; while a post holds the main thread nothing is painted, so it
    // may wait until the post has ended.
    if (!logScrollHeld_) memoLog->ensureCursorVisible();
}

std::string TForm1::GetConfigPath() {
    std::string folder;
    if (const auto appData = platform::LocalAppDataFolder(); appData && !appData->empty())
        folder = platform::IncludeTrailingPathDelimiter(platform::IncludeTrailingPathDelimiter(*appData) +
                                                        platform::ApplicationName());
    else
        folder = platform::ExecutableFolder();
    // Outcome not examined: a folder that cannot be made shows at the first
    // write of the settings file.
    if (!platform::DirectoryExists(folder)) platform::ForceDirectories(folder);
    return folder + "vestrune.ini";
}

void TForm1::MigrarSiExiste() {
    const std::string ViejaRuta = platform::ExecutableFolder() + "zuvel.ini";
    const std::string NuevaRuta = GetConfigPath();
    if (!platform::FileExists(ViejaRuta) || platform::FileExists(NuevaRuta)) return;
    // It holds the password: for the owner's eyes only from the moment it
    // stands in the settings folder.
    if (platform::MoveFileNoReplace(ViejaRuta, NuevaRuta, 0600))
        AppendLog("ℹ️ Archivo zuvel.ini detectado y renombrado a vestrune.ini");
    else
        AppendLog("⚠️ Se detectó zuvel.ini pero no se pudo renombrar.");
}

void TForm1::CargarConfiguracion() {
    if (!platform::FileExists(GetConfigPath())) return;
    const platform::TIniFile Ini(GetConfigPath());
    edIndicativo->setText(QString::fromStdString(Ini.ReadString("Sesion", "Indicativo", "")));
    edPassword->setText(QString::fromStdString(Ini.ReadString("Sesion", "Password", "")));
    edDiploma->setText(QString::fromStdString(Ini.ReadString("Sesion", "Diploma", "")));
    unit1::AssignComboText(ComboBox1, QString::fromStdString(Ini.ReadString("Sesion", "Banda", "")));
    unit1::AssignComboText(ComboBox2, QString::fromStdString(Ini.ReadString("Sesion", "Modo", "")));
}

void TForm1::GuardarConfiguracion() {
    const std::string path = GetConfigPath();
    try {
        platform::TIniFile Ini(path);
        Ini.WriteString("Sesion", "Indicativo", platform::Trim(TextOf(edIndicativo)));
        Ini.WriteString("Sesion", "Password", platform::Trim(TextOf(edPassword)));
        Ini.WriteString("Sesion", "Diploma", platform::Trim(TextOf(edDiploma)));
        Ini.WriteString("Sesion", "Banda", TextOf(ComboBox1));
        Ini.WriteString("Sesion", "Modo", TextOf(ComboBox2));
        Ini.UpdateFile();
        AppendLog("💾 Configuración guardada en: " + platform::ExtractFileName(path));
    } catch (const std::exception &e) {
        window::ShowMessage(std::string("Error al escribir archivo: ") + e.what());
    }
}

std::string TForm1::PendingPath() { return platform::ExecutableFolder() + "pendientes.adi"; }

void TForm1::GuardarEnLocal(const std::string &DatosADIF) {
    // Two running copies share this file: the append locks it.
    platform::AppendLineLocked(PendingPath(), DatosADIF);
}

void TForm1::btnConectarClick() {
    if (IdUDPServer1.Active()) {
        // Records received before the click are logged and kept during the
        // stop, so their lines come before this one.
        StopListening(Stopping::Disconnect);
        CambiarEstadoUI(false);
        AppendLog("--- Desconectado ---");
        return;
    }
    if (platform::Trim(TextOf(edIndicativo)).empty() || platform::Trim(TextOf(edPassword)).empty()) {
        window::ShowMessage("Introduce indicativo y contraseña.");
        return;
    }
    MigrarSiExiste();
    GuardarConfiguracion();
    AppendLog("Conectando a la API...");
    // The boxes' texts as they stand: the service gets what the operator sees.
    const std::vector<std::string> Parametros{
        "indicativo=" + TextOf(edIndicativo), "password=" + TextOf(edPassword), "codigo=" + TextOf(edDiploma),
        "banda=" + TextOf(ComboBox1),         "modo=" + TextOf(ComboBox2),
    };
    try {
        const std::string Respuesta = platform::Trim(IdHTTP1.Post(serviceUrl_ + "/api/validar/activador", Parametros));
        if (platform::SameTextAscii(Respuesta, "ok")) {
            IdUDPServer1.DefaultPort = kUdpPort;
            IdUDPServer1.SetActive(true);
            CambiarEstadoUI(true);
            AppendLog("✅ Conexión exitosa.");
        } else {
            AppendLog("❌ API: " + Respuesta);
        }
    } catch (const std::exception &e) {
        AppendLog(std::string("⚠️ Error Red: ") + e.what());
    }
}

void TForm1::IdUDPServer1UDPRead(const std::vector<std::uint8_t> &AData) {
    // Listener thread: decode here, queue the text for the main thread and go
    // back to the socket at once, so a burst waits in the queue rather than
    // overflowing the system's socket buffer. The queue's bound makes this
    // wait only when it is full. An exception from the processing is dropped.
    std::string text =
        platform::SanitizeUtf8(std::string_view(reinterpret_cast<const char *>(AData.data()), AData.size()));
    const size_t size = text.size();
    platform::handover::Queue(
        [this, text = std::move(text)] {
            if (stopping_ != Stopping::No) {
                HoldUnposted(text);
                return;
            }
            FUltimosDatos = text;
            ActualizarLog();
        },
        size);
}

void TForm1::IdUDPServer1Dropped(std::uint32_t lost) {
    // Listener thread. Queued like a record, so the line stands where the
    // loss happened among the records' lines.
    platform::handover::Queue(
        [this, lost] {
            const std::string line = "⚠️ Datagramas perdidos por el sistema: " + std::to_string(lost);
            if (stopping_ == Stopping::Close) {
                std::fprintf(stderr, "%s\n", line.c_str());
                std::fflush(stderr);
            } else {
                AppendLog(line);
            }
        },
        0);
}

bool TForm1::EsADIFValido(const std::string &Datos) {
    return platform::UpperCaseAscii(Datos).find("<CALL") != std::string::npos;
}

void TForm1::ActualizarLog() {
    if (!EsADIFValido(FUltimosDatos)) return;
    // The line is in the log before the post starts; it is scrolled into view
    // when the post is over, however it ends, before anything is painted.
    logScrollHeld_ = true;
    const auto showLogEnd = qScopeGuard([this] {
        logScrollHeld_ = false;
        memoLog->ensureCursorVisible();
    });
    AppendLog("[" + window::LogClockNow() + "] QSO OK.");
    EnviarQSOaAPI(FUltimosDatos);
}

void TForm1::EnviarQSOaAPI(const std::string &DatosADIF) {
    const std::vector<std::string> Param{
        "indicativo=" + TextOf(edIndicativo),
        "password=" + TextOf(edPassword),
        "codigo=" + TextOf(edDiploma),
        "qso_adif=" + DatosADIF,
    };
    try {
        IdHTTP1.Post(serviceUrl_ + "/api/recibir/qso", Param);
    } catch (...) {
        try {
            GuardarEnLocal(DatosADIF);
        } catch (const std::exception &e) {
            // Neither delivered nor kept: the operator must know.
            AppendLog(std::string("⚠️ QSO no guardado: ") + e.what());
            throw;
        }
    }
}
