// The certificate window: asks the user whether to trust a server certificate that did not
// verify, and the CertificatePrompt that shows it.
//
// It shows the host, the reason the verification gave and the SHA-256 fingerprint, all as
// plain text (they come from the network), and offers Cancel, the default button, and
// "Trust this certificate". Closing the window is Cancel.
#pragma once

#include <QDialog>

#include "platform/certificate_trust.h"

class QLabel;
class QPushButton;

namespace kel {

class Prompts;

class FrmCertificate : public QDialog {
    Q_OBJECT
  public:
    FrmCertificate(const CertificateQuestion& question, QWidget* owner);

    QLabel* LblHost;
    QLabel* LblReason;
    QLabel* LblFingerprint;
    QPushButton* CmdTrust;
    QPushButton* CmdCancel;
};

// Runs FrmCertificate through `prompts` (RunModal), over `owner`; true when the user chose
// "Trust this certificate". Both outlive this object.
class WidgetCertificatePrompt : public CertificatePrompt {
  public:
    WidgetCertificatePrompt(Prompts& prompts, QWidget* owner) : prompts_(prompts), owner_(owner) {}
    bool AskTrust(const CertificateQuestion& question) override;

  private:
    Prompts& prompts_;
    QWidget* owner_;
};

}  // namespace kel
