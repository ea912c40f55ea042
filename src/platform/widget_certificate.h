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
#include <QPointer>
#include <QSet>
#include <functional>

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

// Runs FrmCertificate through `prompts` (RunModal, or RunWindow for AskTrustLater), over `owner`; true when the user chose
// "Trust this certificate". Both outlive this object.
//
// While `prompts` serve work the user did not start (Prompts::InBackground) the window is
// shown without waiting and without the keyboard (ShowWindowWithoutFocus) and the answer is
// no; once the user has trusted the certificate there, the next question about the same
// host and fingerprint answers yes without a window. One such window is open at a time:
// every other question meanwhile answers no without one.
class WidgetCertificatePrompt : public CertificatePrompt {
  public:
    WidgetCertificatePrompt(Prompts& prompts, QWidget* owner) : prompts_(prompts), owner_(owner) {}
    // Closes a window shown without waiting that is still open.
    ~WidgetCertificatePrompt() override;
    bool AskTrust(const CertificateQuestion& question) override;
    // As AskTrust, with the window run through Prompts::RunWindow: shown application-modal
    // without a nested loop. False when the window's owner (or this object) is destroyed
    // before the user has answered.
    QCoro::Task<bool> AskTrustLater(CertificateQuestion question) override;

    // Told when a window is shown without waiting (`key` names it, `summary` is a line for
    // the desktop naming the host) and when it has closed. Either may be empty.
    std::function<void(const QString& key, const QString& summary, const QString& detail)> asked;
    std::function<void(const QString& key)> settled;

  private:
    bool AskWithoutWaiting(const CertificateQuestion& question);

    Prompts& prompts_;
    QWidget* owner_;
    QPointer<FrmCertificate> open_;
    QSet<QString> trusted_;  // trusted in such a window, not yet asked about again
};

}  // namespace kel
