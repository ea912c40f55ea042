// The option dialogs: personal details, files locations, the password prompt, the About box,
// and the check-period prompt.
#pragma once

#include <QDialog>
#include <QVector>
#include <optional>

#include "platform/prompts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kel {

struct Settings;
struct AccountRecord;

// The example that follows "The address must be in the format of " when an address is
// refused.
inline const QString kExampleAddress = QStringLiteral("jane.doe@mail.example.com");

// Checks a mail address as the personal details dialog does: there must be an "@" that is
// neither the first nor the last character.
bool IsAcceptableAddress(const QString& address);

// Personal details: account, password, real name, SMTP gateway, reply address, and the
// connection settings: POP3 port and security (TLS, STLS required, None), SMTP port and
// security (STARTTLS, TLS, None) and the SMTP login (user name and password; empty means the
// POP3 account's, shown as the fields' placeholder). Choosing a security moves a port that
// is one of the standard ones to that security's own (995 or 110; 587, 465 or 25). A
// settings file without an account and without a POP3 security offers TLS on 995 and
// STARTTLS on 587; otherwise the fields show the settings. Opening it
// places it over `owner` and fills the fields from `settings`. OK checks the address (a
// refused one gives a beep, the message and the focus back on the address field, and the
// dialog stays open), copies the fields into `settings` and writes the account and the
// stored password to the settings file at once. The password is a secret: it is stored
// only when `savePassword` (the Save password option) is set; otherwise Personal / Password
// is written empty, and the login asks for the password as the option says.
// The SMTP password follows the same rule. The connection settings are written at OK too
// (StoreConnectionSettings). Cancel changes nothing. Each field selects its whole text when it
// takes the focus.
//
// Made on an AccountRecord (the Accounts window's Add and Edit), it shows that account's
// values and, besides the fields above, its display name (TxtDisplayName), where its password
// comes from (CboPasswordSource: keyring, settings file, command; TxtPasswordCommand, used
// only for the command) and its check period in minutes (SpnCheckPeriod). OK then checks the
// address, and a command for the command source, and copies the fields into the record only:
// nothing is written (the Accounts window writes every account at its own OK). It sets the
// record's PasswordsEdited when a password or the source changed, and clears the record's
// texts of unknown values, as the user has chosen them now. Unless it is the first account
// (`first`, always POP3), it offers the kind too (CboKind: POP3 or IMAP; item data
// int(AccountKind)), and for IMAP the folder (TxtFolder, "" taken as INBOX) and whether a
// message read is marked \Seen (ChkMarkSeen); choosing the kind moves a standard port to
// that kind's own (995/110 or 993/143).
class FrmPersonal : public QDialog {
    Q_OBJECT
public:
    // `settings` and `prompts` outlive the dialog.
    FrmPersonal(Settings& settings, Prompts& prompts, bool savePassword, QWidget* owner);
    // `account`, `settings` (for where a saved password goes) and `prompts` outlive the dialog.
    FrmPersonal(AccountRecord& account, const Settings& settings, Prompts& prompts,
                bool savePassword, QWidget* owner, bool first = false);

    QLineEdit* TxtAddress;
    QLineEdit* TxtPassword;
    QLineEdit* TxtRealName;
    QLineEdit* TxtSMTP;
    QLineEdit* TxtReplyTo;
    QSpinBox* SpnPop3Port;
    QComboBox* CboPop3Security;
    QSpinBox* SpnSmtpPort;
    QComboBox* CboSmtpSecurity;
    QLineEdit* TxtSmtpUser;
    QLineEdit* TxtSmtpPassword;
    QVector<QLabel*> LblInfo;  // the captions of the first five fields, as they always were
    QLabel* LblPasswordStore = nullptr;  // the note of FrmPassword, only when shown
    QPushButton* CmdOK;
    QPushButton* CmdCancel;
    // Only on an AccountRecord; null otherwise.
    QLineEdit* TxtDisplayName = nullptr;
    QComboBox* CboPasswordSource = nullptr;  // item data: int(PasswordSource)
    QLineEdit* TxtPasswordCommand = nullptr;
    QCheckBox* ChkPasswordIsToken = nullptr;
    QSpinBox* SpnCheckPeriod = nullptr;
    // Only on an AccountRecord that is not the first; null otherwise.
    QComboBox* CboKind = nullptr;  // item data: int(AccountKind)
    QLineEdit* TxtFolder = nullptr;
    QCheckBox* ChkMarkSeen = nullptr;

private:
    void Build(const AccountRecord& values, bool accountFields, bool kindChoice = false);
    // The captions, the security choices' names and the IMAP fields for the chosen kind.
    void FollowKind();
    void CmdOKClick();
    bool TakeAccount();
    Settings* settings_ = nullptr;     // the one-account form's
    AccountRecord* account_ = nullptr;  // the form on a record
    const Settings& context_;
    Prompts& prompts_;
    bool savePassword_;
};

// The password prompt. Opening it places it over `owner` and empties Settings::PopPassword;
// OK sets it from the field, Cancel leaves it empty. With `saved` (the password will be
// saved: Save password is on) and no keyring to take it, a note LblPasswordStore says that
// it is kept in the settings file and how (PasswordInFileText); FrmPersonal shows the same
// note under its password when it saves one.
class FrmPassword : public QDialog {
    Q_OBJECT
public:
    FrmPassword(Settings& settings, QWidget* owner, bool saved = false);

    QLabel* LblDescription;
    QLabel* LblPasswordStore = nullptr;  // only when the note is shown
    QLineEdit* TxtPassword;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

private:
    Settings& settings_;
};

// Files locations: the mail program, the two sounds and the text viewer, rows 0 to 3. Each
// row has a caption LblInfo_<n>, a field TxtInfo_<n> and a button CmdBrowse_<n> that asks
// `prompts` for a file ("Executables|*.exe" for rows 0 and 3, "WAV files|*.wav" for rows 1
// and 2) and puts a chosen path into the row's field (the text viewer's, row 3, quoted with
// QuoteCommandWord, as that setting is a command line); a cancelled file dialog leaves it.
// OK copies the fields into `settings` (the file receives them when the main window
// closes); Cancel changes nothing. The paths are not checked. Not re-centred.
class FrmFiles : public QDialog {
    Q_OBJECT
public:
    // `settings` and `prompts` outlive the dialog.
    FrmFiles(Settings& settings, Prompts& prompts, QWidget* owner);

    // The Browse filter of row `row` (0 to 3).
    static QString BrowseFilter(int row);

    QVector<QLabel*> LblInfo;
    QVector<QLineEdit*> TxtInfo;
    QVector<QPushButton*> CmdBrowse;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

private:
    void CmdBrowseClick(int row);
    void CmdOKClick();
    Settings& settings_;
    Prompts& prompts_;
};

// The About box: a picture drawn by the program, the name and version, and OK. Placed over
// `owner` when opened.
class FrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit FrmAbout(QWidget* owner);

    QLabel* PicLogo;
    QLabel* LblVersion;
    QPushButton* CmdOK;
};

// The question of the check-period prompt.
QString PeriodQuestion();

// What an answer to the check-period prompt means. Untrusted text typed by the user.
struct PeriodAnswer {
    enum class Kind { NoChange, Refused, TooLong, Accepted };
    Kind kind = Kind::NoChange;
    int minutes = 0;  // for Accepted
};
// The longest period: the minute counter is a 16-bit number.
inline constexpr int kMaxCheckPeriod = 65535;
// "" (also Cancel, nullopt) changes nothing; a decimal number (blanks around it allowed) is
// rounded to the nearest minute (2.5 gives 3) and accepted when the result is from 1 to
// kMaxCheckPeriod; a longer one is TooLong; anything else (text, negative, zero, a value
// rounding to 0, not finite) is refused.
PeriodAnswer ParsePeriodAnswer(const std::optional<QString>& answer);

// The check-period prompt (Options / Set period between mail checking): asks with an input
// box titled with the program's title, the current period pre-filled, and applies the
// answer to Settings::CheckPeriod. A refused answer gives a beep and "Only positive numeric
// values are allowed." with the critical icon, a too long one the beep and the allowed
// range; neither changes anything. Returns true when the period was set.
bool AskCheckPeriod(Settings& settings, Prompts& prompts);

}  // namespace kel
