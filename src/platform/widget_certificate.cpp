/*
 * Builds the dialog that puts a server certificate to the user and turns the user's choice into a
 * yes or no. Work the user started waits for the answer, either in a blocking call or in a
 * suspended coroutine. Background work gets an immediate no while a window stays open; an
 * acceptance there is stored by host and fingerprint and handed to the next matching question. The
 * stored answers and the pointer to the open window are shared by both entry points.
 */
#include "platform/widget_certificate.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/prompts.h"

namespace kel {

namespace {

QLabel* PlainLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // Set before the text, since a QLabel left to detect the format itself could render markup in
    // a host name or reason.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The fingerprint in two lines of 16 pairs, so that it can be compared by eye.
QLabel* FingerprintLabel(QWidget* parent, const char* name, const QString& fingerprint) {
    QString text = fingerprint;
    // Sixteen pairs of two digits plus a separator take 16 * 3 = 48 characters, so the break falls
    // after the sixteenth separator. Text of 48 characters or fewer stays on one line.
    if (text.size() > 48) text.insert(48, u'\n');
    QLabel* label = PlainLabel(parent, name, text);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // PlainLabel turned wrapping on; a further break would spoil the line-by-line comparison.
    label->setWordWrap(false);
    return label;
}

}  // namespace

FrmCertificate::FrmCertificate(const CertificateQuestion& question, QWidget* owner)
    : QDialog(owner) {
    setObjectName(QStringLiteral("FrmCertificate"));
    const bool changed = !question.previousFingerprint.isEmpty();
    setWindowTitle(changed ? tr("Certificate changed") : tr("Certificate not verified"));
    auto* intro = PlainLabel(
        this, "LblIntro",
        changed ? tr("The certificate of this mail server has changed since you trusted it, "
                     "and the new one could not be verified. Someone may be listening in. Trust "
                     "the new certificate only when you know that the server's certificate "
                     "was replaced.")
                : tr("The identity of the mail server could not be verified. Trust "
                     "its certificate only when you know it is the right one."));
    LblHost = PlainLabel(this, "LblHost", question.host);
    // Port 993 with service "imap" gives "993 (imap)"; with port 0 the number is left out and
    // trimming leaves "(imap)".
    QString port = question.port > 0 ? QString::number(question.port) : QString();
    if (!question.service.isEmpty()) port += QStringLiteral(" (%1)").arg(question.service);
    LblPort = PlainLabel(this, "LblPort", port.trimmed());
    LblReason = PlainLabel(this, "LblReason", question.reason);
    LblFingerprint = FingerprintLabel(this, "LblFingerprint", question.fingerprint);
    auto* form = new QFormLayout;
    form->addRow(tr("Host:"), LblHost);
    form->addRow(tr("Port:"), LblPort);
    form->addRow(tr("Reason:"), LblReason);
    if (changed) {
        LblPreviousFingerprint =
            FingerprintLabel(this, "LblPreviousFingerprint", question.previousFingerprint);
        form->addRow(tr("Trusted before (SHA-256):"), LblPreviousFingerprint);
        form->addRow(tr("New certificate (SHA-256):"), LblFingerprint);
    } else {
        form->addRow(tr("SHA-256 fingerprint:"), LblFingerprint);
    }

    CmdTrust = new QPushButton(tr("&Trust this certificate"), this);
    CmdTrust->setObjectName(QStringLiteral("CmdTrust"));
    // Otherwise this button would become the default, the one Enter presses, as soon as it got the
    // focus.
    CmdTrust->setAutoDefault(false);
    CmdCancel = new QPushButton(tr("Cancel"), this);
    CmdCancel->setObjectName(QStringLiteral("CmdCancel"));
    CmdCancel->setDefault(true);
    connect(CmdTrust, &QPushButton::clicked, this, &QDialog::accept);
    connect(CmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CmdTrust);
    buttons->addWidget(CmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addLayout(buttons);
    CmdCancel->setFocus();
    adjustSize();
}

// The finished handler captures this object, so the window must not outlive it. The pointer is
// null once the window has closed, and deleting null does nothing.
WidgetCertificatePrompt::~WidgetCertificatePrompt() { delete open_.data(); }

bool WidgetCertificatePrompt::AskTrust(const CertificateQuestion& question) {
    if (prompts_.InBackground()) return AskWithoutWaiting(question);
    FrmCertificate dialog(question, owner_);
    return prompts_.RunModal(dialog) == QDialog::Accepted;
}

// The question is taken by value because the caller's object may be gone by the time the coroutine
// resumes.
QCoro::Task<bool> WidgetCertificatePrompt::AskTrustLater(CertificateQuestion question) {
    if (prompts_.InBackground()) co_return AskWithoutWaiting(question);
    // Owned by the owner as well, so that it goes when the owner goes while it is up.
    QPointer<FrmCertificate> dialog = new FrmCertificate(question, owner_);
    const int result = co_await prompts_.RunWindow(*dialog);
    // The pointer clears itself if the owner destroyed the dialog during the wait; that counts as
    // a refusal and avoids a second delete.
    if (!dialog) co_return false;
    delete dialog.data();
    co_return result == QDialog::Accepted;
}

bool WidgetCertificatePrompt::AskWithoutWaiting(const CertificateQuestion& question) {
    const QString key = QStringLiteral("certificate\n") + question.host + u'\n' + question.fingerprint;
    // Removing the key uses the answer up, so one acceptance answers one question. Checked before
    // the open window, so that a stored yes is still delivered while another certificate's window
    // is up.
    if (trusted_.remove(key)) return true;
    if (open_) return false;
    // No owner: a window transient for the main window could bring that window up with it.
    auto* dialog = new FrmCertificate(question, nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    open_ = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [this, key](int result) {
        // Cleared here because the dialog itself is deleted only later. Both this and the stored
        // answer precede the callback, so a question repeated from within it already gets its yes.
        open_ = nullptr;
        if (result == QDialog::Accepted) trusted_.insert(key);
        if (settled) settled(key);
    });
    if (asked)
        asked(key, QObject::tr("Certificate question for %1").arg(question.host), question.reason);
    prompts_.ShowWindowWithoutFocus(*dialog);
    return false;
}

}  // namespace kel
