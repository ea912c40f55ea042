#include "app/dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/settings.h"
#include "text/helpers.h"
#include "text/window_helpers.h"

namespace kel {

namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

QLineEdit* MakeField(QWidget* parent, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    return field;
}

QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

}  // namespace

bool IsAcceptableAddress(const QString& address) {
    const qsizetype at = address.indexOf(u'@');
    return at > 0 && at < address.size() - 1;
}

FrmPersonal::FrmPersonal(Settings& settings, Prompts& prompts, QWidget* owner)
    : QDialog(owner), settings_(settings), prompts_(prompts) {
    setObjectName(QStringLiteral("FrmPersonal"));
    setWindowTitle(tr("Personal Details"));
    TxtAddress = MakeField(this, "TxtAddress");
    TxtPassword = MakeField(this, "TxtPassword");
    TxtPassword->setEchoMode(QLineEdit::Password);
    TxtRealName = MakeField(this, "TxtRealName");
    TxtSMTP = MakeField(this, "TxtSMTP");
    TxtReplyTo = MakeField(this, "TxtReplyTo");
    const QLineEdit* fields[] = {TxtAddress, TxtPassword, TxtRealName, TxtSMTP, TxtReplyTo};
    const QString captions[] = {tr("Mail Address:"), tr("POP3 Password:"), tr("Real Name:"),
                                tr("SMTP Gateway:"), tr("Reply to address:")};
    auto* grid = new QGridLayout;
    for (int i = 0; i < 5; ++i) {
        auto* label = new QLabel(captions[i], this);
        label->setObjectName(QStringLiteral("LblInfo_%1").arg(i));
        LblInfo.append(label);
        grid->addWidget(label, i, 0);
        grid->addWidget(const_cast<QLineEdit*>(fields[i]), i, 1);
        SelectAllOnFocus(const_cast<QLineEdit*>(fields[i]));
    }
    CmdOK = MakeButton(this, "CmdOK", tr("OK"));
    CmdCancel = MakeButton(this, "CmdCancel", tr("Cancel"));
    CmdOK->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(ButtonRow(CmdOK, CmdCancel));
    connect(CmdOK, &QPushButton::clicked, this, &FrmPersonal::CmdOKClick);
    connect(CmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    TxtAddress->setText(settings_.Account);
    TxtPassword->setText(settings_.PopPassword);
    TxtRealName->setText(settings_.RealName);
    TxtSMTP->setText(settings_.SmtpGateway);
    TxtReplyTo->setText(settings_.ReplyToAddress);
    adjustSize();
    if (owner) CenterForm(owner, this);
}

void FrmPersonal::CmdOKClick() {
    const QString address = TxtAddress->text();
    if (!IsAcceptableAddress(address)) {
        prompts_.Beep();
        prompts_.MessageBox(kAppTitle,
                            tr("Your email address is not valid.") + kCR + kCR +
                                tr("The address must be in the format of ") + kExampleAddress,
                            MsgIcon::Critical);
        TxtAddress->setFocus();
        return;
    }
    settings_.PopPassword = TxtPassword->text();
    settings_.Account = address;
    settings_.RealName = TxtRealName->text();
    settings_.SmtpGateway = TxtSMTP->text();
    settings_.ReplyToAddress = TxtReplyTo->text();
    WriteIniValue(settings_.IniFilePath, QStringLiteral("Personal"), QStringLiteral("User Name"),
                  address);
    WriteIniValue(settings_.IniFilePath, QStringLiteral("Personal"), QStringLiteral("Password"),
                  HexEncode(XorWithKey(TxtPassword->text(), PasswordKey)));
    accept();
}

FrmPassword::FrmPassword(Settings& settings, QWidget* owner)
    : QDialog(owner), settings_(settings) {
    setObjectName(QStringLiteral("FrmPassword"));
    setWindowTitle(tr("Password"));
    LblDescription = new QLabel(tr("Insert your password:"), this);
    LblDescription->setObjectName(QStringLiteral("LblDescription"));
    TxtPassword = MakeField(this, "TxtPassword");
    TxtPassword->setEchoMode(QLineEdit::Password);
    CmdOK = MakeButton(this, "CmdOK", tr("OK"));
    CmdCancel = MakeButton(this, "CmdCancel", tr("Cancel"));
    CmdOK->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblDescription);
    layout->addWidget(TxtPassword);
    layout->addLayout(ButtonRow(CmdOK, CmdCancel));
    connect(CmdOK, &QPushButton::clicked, this, [this] {
        settings_.PopPassword = TxtPassword->text();
        accept();
    });
    connect(CmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    settings_.PopPassword.clear();
    adjustSize();
    if (owner) CenterForm(owner, this);
}

}  // namespace kel
