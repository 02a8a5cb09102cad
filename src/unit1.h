// The main window: the relay's one form, owning every component and all of
// the program's state.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/httpclient.h"
#include "platform/udpserver.h"
#include "ui_unit1.h"

class QComboBox;

class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT

public:
    // Against the built-in logbook service address.
    TForm1();
    // `serviceUrl`: the logbook service's HTTPS base address (no path).
    explicit TForm1(std::string serviceUrl, QWidget *parent = nullptr);
    // Stops the listener first, while the HTTP client still exists, as the
    // close does when it has not run.
    ~TForm1() override;

    // Non-visual components, destroyed in reverse order: the TLS transport,
    // the HTTP client, then the UDP listener (already stopped by then).
    platform::TIdUDPServer IdUDPServer1;
    platform::TIdHTTP IdHTTP1;
    platform::TIdSSLIOHandlerSocketOpenSSL IdSSLIOHandlerSocketOpenSSL1;

    // Appends one line to the log (memoLog).
    void AppendLog(const std::string &line);

public slots:
    void btnConectarClick();

protected:
    // Any close (close box, window manager, a stop signal) ends the intake at
    // once: the port is released and every record still queued is kept in
    // the pending file, unposted and unlogged, before the window goes.
    void closeEvent(QCloseEvent *event) override;

private:
    friend struct TForm1TestAccess;

    void FormCreate();
    void IdUDPServer1UDPRead(const std::vector<std::uint8_t> &AData);
    void IdUDPServer1Dropped(std::uint32_t lost);

    std::string GetConfigPath();
    void CambiarEstadoUI(bool Conectado);
    void CargarConfiguracion();
    void GuardarConfiguracion();
    void MigrarSiExiste();
    bool EsADIFValido(const std::string &Datos);
    void ActualizarLog();
    void EnviarQSOaAPI(const std::string &DatosADIF);
    void GuardarEnLocal(const std::string &DatosADIF);
    static std::string PendingPath();

    // How the listener is being stopped, while it is: its backlog is then
    // held rather than posted.
    enum class Stopping { No, Disconnect, Close };
    // Stops the listener (every socket drained into the queue and closed),
    // then takes every queued record unposted and keeps the records in the
    // pending file in one append. A disconnect logs each record's line as a
    // post would; a close logs nothing. Does nothing when not listening.
    void StopListening(Stopping how);
    // A queued record met during a stop: logged (disconnect) and held.
    void HoldUnposted(const std::string &DatosADIF);
    // Keeps the held records in one append; what cannot be kept is named in
    // the log, or on standard error once the window is closing.
    void KeepHeld(Stopping how);

    std::string FUltimosDatos;
    std::string serviceUrl_;
    bool upperCasing_ = false;
    Stopping stopping_ = Stopping::No;
    std::vector<std::string> held_;  // records taken unposted during a stop, in arrival order
    bool logScrollHeld_ = false;  // a post is under way: log lines are shown after it
};

// The one window of the program.
extern TForm1 *Form1;

namespace unit1 {

// Shows `text` in an editable drop-down box unchanged and selects the first
// entry equal to it when both are upper-cased (Unicode rules); none when no
// entry matches.
void AssignComboText(QComboBox *box, const QString &text);

}  // namespace unit1
