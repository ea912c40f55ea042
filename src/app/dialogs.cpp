/*
 * Builds the option dialogs by hand from Qt widgets and carries their values between those widgets
 * and the program's settings. A constructor makes the widgets, connects them and sizes the form;
 * the data then moves back when OK is clicked, while Cancel only rejects the dialog. The personal
 * details form serves two targets through one Build: with account_ null its OK changes Settings
 * and writes to the settings file, and with account_ set it changes that record only. The
 * check-period prompt has no form of its own: it asks through Prompts, and a separate parser
 * judges the answer.
 */
#include "app/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/accounts.h"
#include "app/externals.h"
#include "app/settings.h"
#include "text/helpers.h"
#include "text/window_helpers.h"

namespace kel {

namespace {

// The parent owns the field, so nobody deletes it by hand. The object name is the key by which
// findChild can reach a widget later, as FollowKind does for one label, so names must stay unique
// within a dialog.
QLineEdit* MakeField(QWidget* parent, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    return field;
}

// A password field: one "*" for every character, whatever the style's own choice.
QLineEdit* MakePasswordField(QWidget* parent, const char* name) {
    QLineEdit* field = MakeField(parent, name);
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    return field;
}

// Ends `layout` (the dialog's own) with a right-aligned row of an OK button (CmdOK, the
// default button, running `onOk`) and a Cancel button (CmdCancel, rejecting the dialog), and
// returns the two in `ok` and `cancel`. Called after the dialog's other widgets are made, so
// that the buttons come last in the tab order.
template <typename Dialog, typename OnOk>
void AddOkCancel(Dialog* dialog, QVBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel,
                 OnOk onOk) {
    // The dialog's own type is a template parameter because tr() looks texts up under the class it
    // is called on, and because connecting a member function such as CmdOKClick needs a receiver
    // of that class. A lambda works as `onOk` too, as in FrmPassword.
    ok = MakeButton(dialog, "CmdOK", Dialog::tr("OK"));
    cancel = MakeButton(dialog, "CmdCancel", Dialog::tr("Cancel"));
    ok->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    // The row is made without a parent; adding it here hands it to `layout`. Callers must
    // therefore pass a layout that is already installed on the dialog.
    layout->addLayout(row);
    // Clicking OK does not close the dialog by itself: `onOk` has to call accept(), which lets it
    // keep the dialog open after a refused entry.
    QObject::connect(ok, &QPushButton::clicked, dialog, onOk);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

}  // namespace

// Only the first "@" is looked at. A missing one gives -1 and a leading one 0, so `at > 0` turns
// down both, and the empty text with them. For "a@" the position is 1 and size() - 1 is also 1, so
// it is refused; "a@b" has 1 < 2 and passes. Nothing else about the address is checked.
bool IsAcceptableAddress(const QString& address) {
    const qsizetype at = address.indexOf(u'@');
    return at > 0 && at < address.size() - 1;
}

namespace {

// The security choices of the two combo boxes, in their order, with each one's own port.
struct SecurityChoice {
    // The caption is kept untranslated, and FillSecurity passes it through tr() when it fills the
    // box, since these tables are built before a translation could be chosen.
    const char* caption;
    Security security;
    int port;
};
// The position in the table is also the item's index in the combo box, and the first entry is what
// shows when the current security matches none. Two choices share kDefaultPop3Port, so changing
// between them leaves a standard port where it is.
const SecurityChoice kPop3Choices[] = {
    {"TLS", Security::Tls, kPop3sPort},
    {"STLS required", Security::StartTls, kDefaultPop3Port},
    {"None", Security::None, kDefaultPop3Port},
};
const SecurityChoice kSmtpChoices[] = {
    {"STARTTLS", Security::StartTls, kSubmissionPort},
    {"TLS", Security::Tls, kSmtpsPort},
    {"None", Security::None, kDefaultSmtpPort},
};

// Fills `box` from a table and ties `port` to it. The array is taken by reference to keep its
// length N for the bounds check, and the handler goes on using it after this function returns, so
// `choices` must be a table that lives as long as the program, as the two above do.
template <size_t N>
void FillSecurity(QComboBox* box, QSpinBox* port, const SecurityChoice (&choices)[N],
                  Security current) {
    for (const SecurityChoice& choice : choices) {
        box->addItem(QObject::tr(choice.caption), int(choice.security));
        // The first item added to an empty box becomes current by itself, so a `current` that is
        // not in the table leaves item 0 selected. All this happens before the connect below, so
        // opening the dialog never changes the port it was given.
        if (choice.security == current) box->setCurrentIndex(box->count() - 1);
    }
    // A standard port follows the security; a port of the user's own stays.
    QObject::connect(box, &QComboBox::currentIndexChanged, port, [port, &choices](int index) {
        // The port counts as standard if it belongs to any choice in the table, not just the one
        // being left, because the handler is told only the new index. With the POP3 table, 995
        // becomes 110 when "None" is picked, while 2525 matches no entry and stays.
        bool standard = false;
        for (const SecurityChoice& choice : choices)
            standard = standard || port->value() == choice.port;
        if (standard && index >= 0 && index < int(N)) port->setValue(choices[index].port);
    });
}

QSpinBox* MakePort(QWidget* parent, const char* name, int value) {
    auto* port = new QSpinBox(parent);
    port->setObjectName(QLatin1String(name));
    // The range has to come before the value: a new spin box goes from 0 to 99, and setValue would
    // cut 995 down to 99.
    port->setRange(1, 65535);
    port->setValue(value);
    return port;
}

// The note that a saved password goes to the settings file; null when it goes to a keyring
// or is not saved.
QLabel* PasswordStoreNote(QWidget* parent, const Settings& settings, bool saved) {
    if (!saved || !PasswordGoesToFile(settings)) return nullptr;
    auto* note = new QLabel(parent);
    note->setObjectName(QStringLiteral("LblPasswordStore"));
    // Plain text keeps a path in the note from being read as markup if it contains characters such
    // as "<".
    note->setTextFormat(Qt::PlainText);
    note->setText(PasswordInFileText(settings.IniFilePath));
    note->setWordWrap(true);
    return note;
}

QComboBox* MakeCombo(QWidget* parent, const char* name) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

}  // namespace

// The form on Settings. account_ stays null, which is what sends CmdOKClick down the path that
// writes the settings file.
FrmPersonal::FrmPersonal(Settings& settings, Prompts& prompts, bool savePassword,
                         QWidget* owner)
    : QDialog(owner),
      settings_(&settings),
      context_(settings),
      prompts_(prompts),
      savePassword_(savePassword) {
    // Whether the account is new is decided from the file, not from `settings`. The ports and
    // securities offered then go into `values`, a local copy, so `settings` still holds its old
    // ones if the user cancels.
    const bool newAccount = IsNewAccount(IniDocument::Load(settings.IniFilePath));
    AccountRecord values = FirstAccountOf(settings);
    if (newAccount) {
        values.Port = kPop3sPort;
        values.Pop3Security = Security::Tls;
        values.SmtpPort = kSubmissionPort;
        values.SmtpSecurity = Security::StartTls;
    }
    Build(values, false);
    // Centring comes after Build because Build ends by giving the dialog its final size.
    if (owner) CenterForm(owner, this);
}

// The form on a record. settings_ stays null here, so code reached with account_ set must not use
// it; `settings` serves only as the context for the note about where a password is kept.
FrmPersonal::FrmPersonal(AccountRecord& account, const Settings& settings, Prompts& prompts,
                         bool savePassword, QWidget* owner, bool first)
    : QDialog(owner),
      account_(&account),
      context_(settings),
      prompts_(prompts),
      savePassword_(savePassword) {
    Build(account, true, !first);
    if (owner) CenterForm(owner, this);
}

// Makes the whole form for both constructors. `values` is only read, and only during this call.
// Without `accountFields` or `kindChoice` the matching widget pointers stay null, and later code
// tests CboKind to learn whether the kind fields exist.
void FrmPersonal::Build(const AccountRecord& values, bool accountFields, bool kindChoice) {
    setObjectName(QStringLiteral("FrmPersonal"));
    setWindowTitle(tr("Personal Details"));
    // Made in the order of the rows, which is the tab order.
    TxtAddress = MakeField(this, "TxtAddress");
    TxtPassword = MakePasswordField(this, "TxtPassword");
    SpnPop3Port = MakePort(this, "SpnPop3Port", values.Port);
    CboPop3Security = MakeCombo(this, "CboPop3Security");
    TxtSMTP = MakeField(this, "TxtSMTP");
    SpnSmtpPort = MakePort(this, "SpnSmtpPort", values.SmtpPort);
    CboSmtpSecurity = MakeCombo(this, "CboSmtpSecurity");
    TxtSmtpUser = MakeField(this, "TxtSmtpUser");
    TxtSmtpPassword = MakePasswordField(this, "TxtSmtpPassword");
    TxtRealName = MakeField(this, "TxtRealName");
    TxtReplyTo = MakeField(this, "TxtReplyTo");
    // The port boxes already hold their values here, and must exist, as FillSecurity connects each
    // security box to its port box.
    FillSecurity(CboPop3Security, SpnPop3Port, kPop3Choices,
                 values.Pop3Security);
    FillSecurity(CboSmtpSecurity, SpnSmtpPort, kSmtpChoices,
                 values.SmtpSecurity);
    TxtSmtpUser->setPlaceholderText(tr("as for POP3"));
    TxtSmtpPassword->setPlaceholderText(tr("as for POP3"));

    // This order fixes the LblInfo indexes and the LblInfo_<n> names, and it differs from the
    // order of the rows: SMTP is index 3 but is placed above the real name, index 2. Both arrays
    // and the loop's 5 must change together, and FollowKind relies on index 1 being the password
    // caption.
    QLineEdit* const fields[] = {TxtAddress, TxtPassword, TxtRealName, TxtSMTP, TxtReplyTo};
    const QString captions[] = {tr("Mail Address:"), tr("POP3 Password:"), tr("Real Name:"),
                                tr("SMTP Gateway:"), tr("Reply to address:")};
    for (int i = 0; i < 5; ++i) {
        auto* label = new QLabel(captions[i], this);
        label->setObjectName(QStringLiteral("LblInfo_%1").arg(i));
        label->setBuddy(fields[i]);
        LblInfo.append(label);
        SelectAllOnFocus(fields[i]);
    }
    SelectAllOnFocus(TxtSmtpUser);
    SelectAllOnFocus(TxtSmtpPassword);
    // A caption and a pair of fields on one row: "POP3 port: [995]  Security: [TLS]".
    auto pair = [this](const QString& first, QWidget* a, const QString& second, QWidget* b,
                       const char* name) {
        // Returns the first caption apart from the row, so that addPair can put it in the grid's
        // caption column, in line with the single-field rows. The row holds the rest, with both
        // fields given the same stretch.
        auto* row = new QHBoxLayout;
        auto* secondLabel = new QLabel(second, this);
        secondLabel->setObjectName(QLatin1String(name));
        secondLabel->setBuddy(b);
        row->addWidget(a, 1);
        row->addSpacing(8);
        row->addWidget(secondLabel);
        row->addWidget(b, 1);
        auto* firstLabel = new QLabel(first, this);
        firstLabel->setBuddy(a);
        return std::pair{firstLabel, row};
    };
    auto* grid = new QGridLayout;
    // The next free grid row. addRow and addPair use it and then advance it, and the spacer rows
    // advance it by hand, so the order of the calls below is the order on screen and optional rows
    // need no fixed numbers.
    int r = 0;
    auto addRow = [&](QLabel* label, QWidget* field) {
        // A check box brings its own text, so it is passed with a null label and the caption
        // column stays empty.
        if (label) grid->addWidget(label, r, 0);
        grid->addWidget(field, r++, 1);
    };
    auto addPair = [&](std::pair<QLabel*, QHBoxLayout*> row, const char* name) {
        row.first->setObjectName(QLatin1String(name));
        grid->addWidget(row.first, r, 0);
        grid->addLayout(row.second, r++, 1);
    };
    if (kindChoice) {
        CboKind = MakeCombo(this, "CboKind");
        CboKind->addItem(tr("POP3"), int(AccountKind::Pop3));
        CboKind->addItem(tr("IMAP"), int(AccountKind::Imap));
        // The index must agree with the order of the two addItem calls. The box has no handler
        // yet, so opening an IMAP record does not move its port.
        CboKind->setCurrentIndex(values.Kind == AccountKind::Imap ? 1 : 0);
        auto* kindLabel = new QLabel(tr("Account kind:"), this);
        kindLabel->setObjectName(QStringLiteral("LblKind"));
        kindLabel->setBuddy(CboKind);
        addRow(kindLabel, CboKind);
        setTabOrder(CboKind, TxtAddress);
    }
    addRow(LblInfo[0], TxtAddress);
    addRow(LblInfo[1], TxtPassword);
    addPair(
        pair(tr("POP3 port:"), SpnPop3Port, tr("Security:"), CboPop3Security, "LblPop3Security"),
        "LblPop3Port");
    grid->setRowMinimumHeight(r++, 8);
    addRow(LblInfo[3], TxtSMTP);
    addPair(
        pair(tr("SMTP port:"), SpnSmtpPort, tr("Security:"), CboSmtpSecurity, "LblSmtpSecurity"),
        "LblSmtpPort");
    addPair(
        pair(tr("SMTP login:"), TxtSmtpUser, tr("Password:"), TxtSmtpPassword, "LblSmtpPassword"),
        "LblSmtpUser");
    grid->setRowMinimumHeight(r++, 8);
    addRow(LblInfo[2], TxtRealName);
    addRow(LblInfo[4], TxtReplyTo);
    if (accountFields) {
        grid->setRowMinimumHeight(r++, 8);
        TxtDisplayName = MakeField(this, "TxtDisplayName");
        SelectAllOnFocus(TxtDisplayName);
        TxtDisplayName->setPlaceholderText(tr("the mail address"));
        TxtDisplayName->setText(values.DisplayName);
        auto* nameLabel = new QLabel(tr("Account name:"), this);
        nameLabel->setObjectName(QStringLiteral("LblDisplayName"));
        nameLabel->setBuddy(TxtDisplayName);
        addRow(nameLabel, TxtDisplayName);
        CboPasswordSource = MakeCombo(this, "CboPasswordSource");
        const std::pair<const char*, PasswordSource> sources[] = {
            {"Keyring (else the settings file)", PasswordSource::Keyring},
            {"Settings file", PasswordSource::SettingsFile},
            {"Command", PasswordSource::Command},
        };
        // A source that matches no entry leaves the first item, the keyring, selected.
        for (const auto& [caption, source] : sources) {
            CboPasswordSource->addItem(tr(caption), int(source));
            if (source == values.Source)
                CboPasswordSource->setCurrentIndex(CboPasswordSource->count() - 1);
        }
        auto* sourceLabel = new QLabel(tr("Password from:"), this);
        sourceLabel->setObjectName(QStringLiteral("LblPasswordSource"));
        sourceLabel->setBuddy(CboPasswordSource);
        addRow(sourceLabel, CboPasswordSource);
        TxtPasswordCommand = MakeField(this, "TxtPasswordCommand");
        SelectAllOnFocus(TxtPasswordCommand);
        TxtPasswordCommand->setText(values.PasswordCommand);
        auto* commandLabel = new QLabel(tr("Password command:"), this);
        commandLabel->setObjectName(QStringLiteral("LblPasswordCommand"));
        commandLabel->setBuddy(TxtPasswordCommand);
        addRow(commandLabel, TxtPasswordCommand);
        ChkPasswordIsToken = new QCheckBox(tr("The password is an OAuth2 access &token"), this);
        ChkPasswordIsToken->setObjectName(QStringLiteral("ChkPasswordIsToken"));
        ChkPasswordIsToken->setChecked(values.PasswordIsToken);
        addRow(nullptr, ChkPasswordIsToken);
        // The command field can be edited only while the command is the chosen source. Its text is
        // kept when it is disabled, so switching the source away and back loses nothing. The
        // direct call sets the state for the opening value, which was selected before the connect.
        auto followSource = [this] {
            const bool command =
                PasswordSource(CboPasswordSource->currentData().toInt()) == PasswordSource::Command;
            TxtPasswordCommand->setEnabled(command);
        };
        followSource();
        connect(CboPasswordSource, &QComboBox::currentIndexChanged, this, followSource);
        SpnCheckPeriod = new QSpinBox(this);
        SpnCheckPeriod->setObjectName(QStringLiteral("SpnCheckPeriod"));
        SpnCheckPeriod->setRange(1, kMaxCheckPeriod);
        SpnCheckPeriod->setSuffix(tr(" minutes"));
        // A stored period outside the range is shown as the nearest allowed one, so 0 appears as
        // 1, and OK then stores the 1.
        SpnCheckPeriod->setValue(std::clamp(values.CheckPeriod, 1, kMaxCheckPeriod));
        auto* periodLabel = new QLabel(tr("Check every:"), this);
        periodLabel->setObjectName(QStringLiteral("LblCheckPeriod"));
        periodLabel->setBuddy(SpnCheckPeriod);
        addRow(periodLabel, SpnCheckPeriod);
    }
    if (kindChoice) {
        grid->setRowMinimumHeight(r++, 8);
        TxtFolder = MakeField(this, "TxtFolder");
        SelectAllOnFocus(TxtFolder);
        TxtFolder->setPlaceholderText(kDefaultImapFolder);
        TxtFolder->setText(values.Folder);
        auto* folderLabel = new QLabel(tr("IMAP folder:"), this);
        folderLabel->setObjectName(QStringLiteral("LblFolder"));
        folderLabel->setBuddy(TxtFolder);
        addRow(folderLabel, TxtFolder);
        ChkMarkSeen = new QCheckBox(tr("Mark a message read here as read (\\Seen) on the server"),
                                    this);
        ChkMarkSeen->setObjectName(QStringLiteral("ChkMarkSeen"));
        ChkMarkSeen->setChecked(values.MarkSeen);
        addRow(nullptr, ChkMarkSeen);
        // A standard port of one kind moves to the other kind's port for the same security.
        connect(CboKind, &QComboBox::currentIndexChanged, this, [this] {
            const bool imap = AccountKind(CboKind->currentData().toInt()) == AccountKind::Imap;
            const auto security = Security(CboPop3Security->currentData().toInt());
            const int port = SpnPop3Port->value();
            const bool tls = security == Security::Tls;
            // The port moves only if it is exactly what the old kind uses with the security now
            // chosen. With TLS, 995 becomes 993 on going to IMAP and 993 becomes 995 on going
            // back; with either other choice the pair is 110 and 143. A custom port such as 2525
            // matches neither test and stays.
            if (imap && port == (tls ? kPop3sPort : kDefaultPop3Port))
                SpnPop3Port->setValue(tls ? kImapsPort : kImapPort);
            else if (!imap && port == (tls ? kImapsPort : kImapPort))
                SpnPop3Port->setValue(tls ? kPop3sPort : kDefaultPop3Port);
            FollowKind();
        });
        // The security's own port, for IMAP (FillSecurity moves POP3's).
        connect(CboPop3Security, &QComboBox::currentIndexChanged, this, [this] {
            // This runs after FillSecurity's handler, since Qt calls handlers in the order they
            // were connected. That one may already have set a POP3 port, which is why POP3's ports
            // count as standard here too. Going from TLS to "None" on 993, the first handler finds
            // no match and this one sets 143.
            if (AccountKind(CboKind->currentData().toInt()) != AccountKind::Imap) return;
            const int port = SpnPop3Port->value();
            const bool standard = port == kImapsPort || port == kImapPort ||
                                  port == kPop3sPort || port == kDefaultPop3Port;
            if (standard)
                SpnPop3Port->setValue(Security(CboPop3Security->currentData().toInt()) ==
                                              Security::Tls
                                          ? kImapsPort
                                          : kImapPort);
        });
        // Sets the captions and enabled fields for the opening kind. It needs the security items,
        // LblInfo, the port label, TxtFolder and ChkMarkSeen, so it can't be called before this
        // point.
        FollowKind();
    }
    grid->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    LblPasswordStore = PasswordStoreNote(this, context_, savePassword_);
    // The note is null when there is nothing to say, and adding a null widget to a layout is an
    // error.
    if (LblPasswordStore) layout->addWidget(LblPasswordStore);
    AddOkCancel(this, layout, CmdOK, CmdCancel, &FrmPersonal::CmdOKClick);

    TxtAddress->setText(values.Login);
    TxtPassword->setText(values.Password);
    TxtRealName->setText(values.RealName);
    TxtSMTP->setText(values.SmtpGateway);
    TxtReplyTo->setText(values.ReplyTo);
    TxtSmtpUser->setText(values.SmtpUser);
    TxtSmtpPassword->setText(values.SmtpPassword);
    setMinimumWidth(440);
    adjustSize();
}

// Changes texts and enabled states only; the port is moved by the handlers set up in Build.
// TxtFolder and ChkMarkSeen are used without a test because Build makes them whenever it makes
// CboKind.
void FrmPersonal::FollowKind() {
    if (!CboKind) return;
    const bool imap = AccountKind(CboKind->currentData().toInt()) == AccountKind::Imap;
    // This caption is not kept in a member, so it is found by the name that addPair gave it.
    if (auto* portLabel = findChild<QLabel*>(QStringLiteral("LblPop3Port")))
        portLabel->setText(imap ? tr("IMAP port:") : tr("POP3 port:"));
    LblInfo[1]->setText(imap ? tr("IMAP Password:") : tr("POP3 Password:"));
    // The item is found by its data because only its caption differs between the kinds. The data
    // stays Security::StartTls, so reading the choice back at OK does not depend on the wording.
    const int startTls = CboPop3Security->findData(int(Security::StartTls));
    if (startTls >= 0)
        CboPop3Security->setItemText(startTls, imap ? tr("STARTTLS required") : tr("STLS required"));
    TxtFolder->setEnabled(imap);
    ChkMarkSeen->setEnabled(imap);
    TxtSmtpUser->setPlaceholderText(imap ? tr("as for IMAP") : tr("as for POP3"));
    TxtSmtpPassword->setPlaceholderText(imap ? tr("as for IMAP") : tr("as for POP3"));
}

// The address check comes before the split, so it holds for both forms, and a refusal leaves the
// target unchanged. On a record, TakeAccount may still refuse, and then the dialog stays open.
void FrmPersonal::CmdOKClick() {
    const QString address = TxtAddress->text();
    if (!IsAcceptableAddress(address)) {
        ShowError(prompts_, tr("Your email address is not valid.") + kCR + kCR +
                                tr("The address must be in the format of ") + kExampleAddress);
        TxtAddress->setFocus();
        return;
    }
    if (account_) {
        if (TakeAccount()) accept();
        return;
    }
    Settings& settings = *settings_;
    // The password goes into the settings in memory even when it is not to be saved; savePassword_
    // decides only between SavePassword and ForgetPassword below. All fields are copied before
    // StoreConnectionSettings, which is given `settings` and not the widgets.
    settings.PopPassword = TxtPassword->text();
    settings.Account = address;
    settings.RealName = TxtRealName->text();
    settings.SmtpGateway = TxtSMTP->text();
    settings.ReplyToAddress = TxtReplyTo->text();
    settings.Pop3Port = SpnPop3Port->value();
    settings.Pop3Security = Security(CboPop3Security->currentData().toInt());
    settings.SmtpPort = SpnSmtpPort->value();
    settings.SmtpSecurity = Security(CboSmtpSecurity->currentData().toInt());
    settings.SmtpUser = TxtSmtpUser->text();
    settings.SmtpPassword = TxtSmtpPassword->text();
    StoreConnectionSettings(settings.IniFilePath, settings, savePassword_);
    WriteIniValue(settings.IniFilePath, QStringLiteral("Personal"), QStringLiteral("User Name"),
                  address);
    if (savePassword_)
        SavePassword(settings, TxtPassword->text());
    else
        ForgetPassword(settings);
    accept();
}

// Copies the form into the record, or returns false with the record untouched. The one check here
// therefore stands ahead of every assignment. A command of blanks alone counts as missing.
bool FrmPersonal::TakeAccount() {
    AccountRecord& account = *account_;
    const auto source = PasswordSource(CboPasswordSource->currentData().toInt());
    if (source == PasswordSource::Command && TxtPasswordCommand->text().trimmed().isEmpty()) {
        ShowError(prompts_, tr("Enter the command that prints the password."));
        TxtPasswordCommand->setFocus();
        return false;
    }
    // Compared before the assignments below, which would make both sides equal. The old flag is
    // kept by the first operand, so opening the form a second time and changing nothing does not
    // lose an earlier edit.
    account.PasswordsEdited = account.PasswordsEdited ||
                              account.Password != TxtPassword->text() ||
                              account.SmtpPassword != TxtSmtpPassword->text() ||
                              account.Source != source;
    account.Login = TxtAddress->text();
    account.Password = TxtPassword->text();
    account.RealName = TxtRealName->text();
    account.SmtpGateway = TxtSMTP->text();
    account.ReplyTo = TxtReplyTo->text();
    account.Port = SpnPop3Port->value();
    account.Pop3Security = Security(CboPop3Security->currentData().toInt());
    account.SmtpPort = SpnSmtpPort->value();
    account.SmtpSecurity = Security(CboSmtpSecurity->currentData().toInt());
    account.SmtpUser = TxtSmtpUser->text();
    account.SmtpPassword = TxtSmtpPassword->text();
    account.DisplayName = TxtDisplayName->text();
    account.Source = source;
    account.PasswordCommand = TxtPasswordCommand->text();
    account.PasswordIsToken = ChkPasswordIsToken->isChecked();
    account.CheckPeriod = SpnCheckPeriod->value();
    // Without the kind box the record keeps the Kind, Folder and MarkSeen it came with. For IMAP
    // and POP3 alike the folder is stored trimmed, and a blank one becomes kDefaultImapFolder.
    if (CboKind) {
        account.Kind = AccountKind(CboKind->currentData().toInt());
        const QString folder = TxtFolder->text().trimmed();
        account.Folder = folder.isEmpty() ? kDefaultImapFolder : folder;
        account.MarkSeen = ChkMarkSeen->isChecked();
    }
    account.Pop3SecurityError.clear();
    account.SmtpSecurityError.clear();
    account.KindError.clear();
    return true;
}

// The field starts empty and the old password is never shown. PopPassword is cleared on opening,
// not on Cancel, so closing the dialog in any way other than OK leaves it empty. OK does not check
// the field, so an empty entry gives the same stored value as Cancel.
FrmPassword::FrmPassword(Settings& settings, QWidget* owner, bool saved)
    : QDialog(owner), settings_(settings) {
    setObjectName(QStringLiteral("FrmPassword"));
    setWindowTitle(tr("Password"));
    LblDescription = new QLabel(tr("Insert your password:"), this);
    LblDescription->setObjectName(QStringLiteral("LblDescription"));
    TxtPassword = MakePasswordField(this, "TxtPassword");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblDescription);
    layout->addWidget(TxtPassword);
    LblPasswordStore = PasswordStoreNote(this, settings_, saved);
    if (LblPasswordStore) layout->addWidget(LblPasswordStore);
    AddOkCancel(this, layout, CmdOK, CmdCancel, [this] {
        settings_.PopPassword = TxtPassword->text();
        accept();
    });
    settings_.PopPassword.clear();
    adjustSize();
    if (owner) CenterForm(owner, this);
}

namespace {

// Pairs a caption with a pointer to the Settings member it edits, so that one loop can fill the
// fields and another can store them.
struct FileRow {
    const char* caption;
    QString Settings::*global;
};

// The index is the row number used in the widget names and vectors. Reordering the table also
// means changing kViewerRow and the rows 1 and 2 named in BrowseFilter.
const FileRow kFileRows[] = {
    {"Mail program location:", &Settings::MailProgram},
    {"New mail sound location:", &Settings::NewMailSound},
    {"No mail sound location:", &Settings::NoMailSound},
    {"Text files viewer location:", &Settings::TextViewer},
};
constexpr int kFileRowCount = int(std::size(kFileRows));
constexpr int kViewerRow = 3;

}  // namespace

FrmFiles::FrmFiles(Settings& settings, Prompts& prompts, QWidget* owner)
    : QDialog(owner), settings_(settings), prompts_(prompts) {
    setObjectName(QStringLiteral("FrmFiles"));
    setWindowTitle(tr("Files locations"));
    auto* grid = new QGridLayout;
    for (int row = 0; row < kFileRowCount; ++row) {
        auto* label = new QLabel(tr(kFileRows[row].caption), this);
        label->setObjectName(QStringLiteral("LblInfo_%1").arg(row));
        auto* field = new QLineEdit(this);
        field->setObjectName(QStringLiteral("TxtInfo_%1").arg(row));
        field->setMinimumWidth(260);
        field->setText(settings_.*kFileRows[row].global);
        label->setBuddy(field);
        SelectAllOnFocus(field);
        auto* browse = new QPushButton(tr("Browse"), this);
        browse->setObjectName(QStringLiteral("CmdBrowse_%1").arg(row));
        // Push buttons in a dialog are auto-default, so a Browse button with the focus would
        // otherwise take Enter from OK.
        browse->setAutoDefault(false);
        // `row` is captured by value because the loop variable is gone by the time a button is
        // clicked.
        connect(browse, &QPushButton::clicked, this, [this, row] { CmdBrowseClick(row); });
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
        grid->addWidget(browse, row, 2);
        LblInfo.append(label);
        TxtInfo.append(field);
        CmdBrowse.append(browse);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    AddOkCancel(this, layout, CmdOK, CmdCancel, &FrmFiles::CmdOKClick);
    adjustSize();
}

QString FrmFiles::BrowseFilter(int row) {
    return row == 1 || row == 2 ? QStringLiteral("WAV files|*.wav")
                                : QStringLiteral("Executables|*.exe");
}

// Changes the field only; the setting itself waits for OK. An empty result means no file was
// chosen, and the field keeps its text.
void FrmFiles::CmdBrowseClick(int row) {
    const QString chosen = prompts_.OpenFile(this, BrowseFilter(row));
    if (chosen.isEmpty()) return;
    // The viewer setting is a command line, split into words when it is run: the chosen
    // program goes in as one word. The other rows hold plain paths.
    TxtInfo[row]->setText(row == kViewerRow ? QuoteCommandWord(chosen) : chosen);
}

// Relies on TxtInfo having been filled in table order, so that index `row` is the same setting in
// both. The fields are stored exactly as typed, empty ones included.
void FrmFiles::CmdOKClick() {
    for (int row = 0; row < kFileRowCount; ++row)
        settings_.*kFileRows[row].global = TxtInfo[row]->text();
    accept();
}

namespace {

// The About box's picture: a letter with a small bell, drawn at 48 x 48 pixels.
QPixmap AboutPicture() {
    QPixmap picture(48, 48);
    // A new pixmap's contents are undefined until filled, and transparency lets the dialog's
    // background show around the drawing.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // The envelope.
    const QRectF letter(3.5, 12.5, 36, 24);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(QColor(255, 255, 224));
    p.drawRect(letter);
    QPainterPath flap;
    flap.moveTo(letter.topLeft());
    // The letter runs from x 3.5 to 39.5, so the flap's tip is at x 21.5 and, 13 below the top
    // edge, at y 25.5. The brush is then switched off so that only the flap's two lines are drawn.
    flap.lineTo(letter.center().x(), letter.top() + 13);
    flap.lineTo(letter.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    // The bell that rings for new mail.
    QPainterPath bell;
    // The bell is drawn after the letter because it covers the letter's lower right part: it spans
    // x 30 to 46, while the letter ends at 39.5. The small ellipse and the short line add the
    // clapper and the top.
    bell.moveTo(30, 30);
    bell.cubicTo(31, 20, 34, 16, 38, 16);
    bell.cubicTo(42, 16, 45, 20, 46, 30);
    bell.closeSubpath();
    p.setBrush(QColor(255, 200, 0));
    p.drawPath(bell);
    p.drawEllipse(QPointF(38, 32), 2.2, 2.2);
    p.drawLine(QPointF(38, 13), QPointF(38, 16));
    return picture;
}

}  // namespace

FrmAbout::FrmAbout(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("FrmAbout"));
    setWindowTitle(tr("About Halvey's Kelvadon"));
    PicLogo = new QLabel(this);
    PicLogo->setObjectName(QStringLiteral("PicLogo"));
    PicLogo->setPixmap(AboutPicture());
    LblVersion = new QLabel(tr("Halvey's Kelvadon ver 2.0a"), this);
    LblVersion->setObjectName(QStringLiteral("LblVersion"));
    // Made directly and not with AddOkCancel, as there is nothing to cancel; Escape still closes
    // the dialog.
    CmdOK = MakeButton(this, "CmdOK", tr("OK"));
    CmdOK->setDefault(true);
    connect(CmdOK, &QPushButton::clicked, this, &QDialog::accept);
    auto* top = new QHBoxLayout;
    top->addWidget(PicLogo);
    top->addSpacing(12);
    top->addWidget(LblVersion, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(CmdOK, 0, Qt::AlignHCenter);
    adjustSize();
    if (owner) CenterForm(owner, this);
}

QString PeriodQuestion() {
    return QStringLiteral("What will be the period between mail checking (in minutes)?");
}

// Works in steps: no answer, then not a number, then the range after rounding. An answer of blanks
// alone is not empty, so it gets past the first test and is refused when the trimmed text fails to
// parse.
PeriodAnswer ParsePeriodAnswer(const std::optional<QString>& answer) {
    if (!answer || answer->isEmpty()) return {};
    // The C locale makes "2.5" mean the same on every system, whatever the user's own decimal
    // sign. Group separators are rejected, so "1,000" is refused and not read as a thousand.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = c.toDouble(answer->trimmed(), &ok);
    if (!ok || !std::isfinite(value)) return {PeriodAnswer::Kind::Refused};
    // The cap of 65536 keeps a huge answer such as 1e300 within what lround can return, yet is
    // still above the limit, so it ends as TooLong. Halves round away from zero: 0.5 gives 1 and
    // is accepted, 0.4 gives 0 and is refused, and 65535.5 gives 65536 and is too long.
    const long minutes = std::lround(std::min(value, kMaxCheckPeriod + 1.0));
    if (minutes < 1) return {PeriodAnswer::Kind::Refused};
    if (minutes > kMaxCheckPeriod) return {PeriodAnswer::Kind::TooLong};
    return {PeriodAnswer::Kind::Accepted, int(minutes)};
}

// Settings::CheckPeriod is written only for an accepted answer. Confirming the pre-filled number
// unchanged is also accepted, so true means that a valid period was entered, not that it differs
// from the old one.
bool AskCheckPeriod(Settings& settings, Prompts& prompts) {
    const PeriodAnswer answer = ParsePeriodAnswer(
        prompts.InputBox(kAppTitle, PeriodQuestion(), QString::number(settings.CheckPeriod)));
    switch (answer.kind) {
        case PeriodAnswer::Kind::NoChange: return false;
        case PeriodAnswer::Kind::Refused:
            ShowError(prompts, QObject::tr("Only positive numeric values are allowed."));
            return false;
        case PeriodAnswer::Kind::TooLong:
            ShowError(prompts, QObject::tr("The period between mail checking can be from 1 to "
                                           "%1 minutes (about 45 days).")
                                   .arg(kMaxCheckPeriod));
            return false;
        case PeriodAnswer::Kind::Accepted: settings.CheckPeriod = answer.minutes; return true;
    }
    return false;
}

}  // namespace kel
