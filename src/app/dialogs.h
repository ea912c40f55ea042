// The option dialogs: personal details, files locations, the password prompt, the About box,
// and the check-period prompt.
#pragma once

#include <QDialog>
#include <QVector>

#include "platform/prompts.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kel {

struct Settings;

// The example that follows "The address must be in the format of " when an address is
// refused.
inline const QString kExampleAddress = QStringLiteral("jane.doe@mail.example.com");

// Checks a mail address as the personal details dialog does: there must be an "@" that is
// neither the first nor the last character.
bool IsAcceptableAddress(const QString& address);

// Personal details: account, password, real name, SMTP gateway, reply address. OK checks the
// address, copies the fields into `settings` and writes the account and the stored password
// to the settings file at once.
class FrmPersonal : public QDialog {
    Q_OBJECT
public:
    // `settings` and `prompts` outlive the dialog.
    FrmPersonal(Settings& settings, Prompts& prompts, QWidget* owner);

    QLineEdit* TxtAddress;
    QLineEdit* TxtPassword;
    QLineEdit* TxtRealName;
    QLineEdit* TxtSMTP;
    QLineEdit* TxtReplyTo;
    QVector<QLabel*> LblInfo;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

private:
    void CmdOKClick();
    Settings& settings_;
    Prompts& prompts_;
};

// The password prompt. Opening it empties Settings::PopPassword; OK sets it from the field,
// Cancel leaves it empty.
class FrmPassword : public QDialog {
    Q_OBJECT
public:
    FrmPassword(Settings& settings, QWidget* owner);

    QLabel* LblDescription;
    QLineEdit* TxtPassword;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

private:
    Settings& settings_;
};

}  // namespace kel
