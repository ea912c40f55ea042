// The certificate window: asks the user whether to trust a server certificate that did not
// verify, and the CertificatePrompt that shows it.
//
// It shows the host, the port and service, the reason the verification gave and the SHA-256
// fingerprint, all as plain text (they come from the network), and offers Cancel, the
// default button, and "Trust this certificate" (Alt+T). Closing the window is Cancel. For
// a server whose trusted certificate changed (CertificateQuestion::previousFingerprint
// set) it says so, and shows the fingerprint trusted before beside the new one.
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
    QLabel* LblPort;
    QLabel* LblReason;
    QLabel* LblPreviousFingerprint = nullptr;  // only for a changed certificate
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
