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
    // Stops the listener first, while the HTTP client still exists; records
    // still queued then are kept in the pending file, not posted.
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

private:
    friend struct TForm1TestAccess;

    void FormCreate();
    void IdUDPServer1UDPRead(const std::vector<std::uint8_t> &AData);

    std::string GetConfigPath();
    void CambiarEstadoUI(bool Conectado);
    void CargarConfiguracion();
    void GuardarConfiguracion();
    void MigrarSiExiste();
    bool EsADIFValido(const std::string &Datos);
    void ActualizarLog();
    void EnviarQSOaAPI(const std::string &DatosADIF);
    void GuardarEnLocal(const std::string &DatosADIF);
    // Keeps a record that arrived too late to be posted, the window closing.
    void KeepWhileClosing(const std::string &DatosADIF);

    std::string FUltimosDatos;
    std::string serviceUrl_;
    bool upperCasing_ = false;
    bool closing_ = false;  // teardown has begun: no more posts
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
