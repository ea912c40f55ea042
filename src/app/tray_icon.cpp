/*
 * Keeps one tray icon in step with the mail counts and an optional pending question. The setters
 * store their values and then call Update(), which builds the tooltip and the picture anew from
 * the stored state, so the two cannot drift apart. Clicks and menu entries travel the other way,
 * as signals for the owner to act on. The pictures are painted in code, once per size.
 */
#include "app/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <algorithm>

#include "mailbox/new_mail.h"

namespace kel {

namespace {

// The picture at one size, as data/icons/kelvadon.svg draws it on its 64-unit grid.
QPixmap Draw(int size, bool newMail) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Floating-point division keeps the ratio for sizes below 64: at 16 pixels the factor is 0.25,
    // so the 3-unit pen becomes 0.75 pixel wide.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x5d, 0x9f));
    p.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
    p.setBrush(QColor(0xf4, 0xf1, 0xe8));
    p.drawRect(QRectF(12, 18, 40, 28));
    QPainterPath flap;
    flap.moveTo(12, 18);
    flap.lineTo(32, 35);
    flap.lineTo(52, 18);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x2a, 0x5d, 0x9f), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(flap);
    if (newMail) {
        p.setPen(QPen(Qt::white, 3));
        p.setBrush(QColor(0xf0, 0x7d, 0x1a));
        p.drawEllipse(QPointF(49, 15), 11, 11);
    }
    return pixmap;
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("TrayIcon"));
    // QMenu accepts only a widget as parent and this object is none, so the menu has no owner in
    // Qt's tree and the destructor deletes it.
    MnuTray = new QMenu;
    MnuTray->setObjectName(QStringLiteral("MnuTray"));
    MnuTrayCheck = MnuTray->addAction(tr("&Check mail now"));
    MnuTrayCheck->setObjectName(QStringLiteral("MnuTrayCheck"));
    MnuTrayMailProgram = MnuTray->addAction(tr("&Open the mail program"));
    MnuTrayMailProgram->setObjectName(QStringLiteral("MnuTrayMailProgram"));
    MnuTray->addSeparator();
    MnuTrayExit = MnuTray->addAction(tr("E&xit"));
    MnuTrayExit->setObjectName(QStringLiteral("MnuTrayExit"));
    connect(MnuTrayCheck, &QAction::triggered, this, &TrayIcon::CheckRequested);
    connect(MnuTrayMailProgram, &QAction::triggered, this, &TrayIcon::MailProgramRequested);
    connect(MnuTrayExit, &QAction::triggered, this, &TrayIcon::ExitRequested);

    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(MnuTray);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The Context reason is left out, so asking for the menu does not also raise the
                // main window.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick ||
                    reason == QSystemTrayIcon::DoubleClick)
                    emit RaiseRequested();
            });
    Update();
}

TrayIcon::~TrayIcon() {
    // Hidden first, so the icon is gone from the tray before its menu is destroyed; icon_ itself
    // goes later, as a child of this object.
    icon_->hide();
    delete MnuTray;
}

bool TrayIcon::ShowIfTrayAvailable() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
    return icon_->isVisible();
}

bool TrayIcon::Shown() const {
    return icon_->isVisible();
}

void TrayIcon::SetCounts(int waiting, int fresh) {
    waiting_ = std::max(0, waiting);
    // Needs waiting_ already held at 0 or more, since std::clamp requires its lower bound not to
    // exceed the upper. Counts of 3 and 5 are stored as 3 and 3.
    fresh_ = std::clamp(fresh, 0, waiting_);
    accounts_.clear();
    Update();
}

void TrayIcon::SetAccountCounts(const QList<AccountCounts>& accounts) {
    accounts_.clear();
    int waiting = 0, fresh = 0;
    for (AccountCounts account : accounts) {
        // Each account is held to its range before it is added, so one account's excess cannot
        // count for another: (2, 5) and (4, 0) sum to 6 waiting and 2 fresh, not 5.
        account.waiting = std::max(0, account.waiting);
        account.fresh = std::clamp(account.fresh, 0, account.waiting);
        waiting += account.waiting;
        fresh += account.fresh;
        accounts_.append(account);
    }
    waiting_ = waiting;
    fresh_ = fresh;
    Update();
}

void TrayIcon::SetQuestion(const QString& question) {
    question_ = question;
    Update();
}

QString TrayIcon::ToolTip() const {
    const QString counts =
        accounts_.size() > 1 ? TrayTooltip(accounts_) : TrayTooltip(waiting_, fresh_);
    return question_.isEmpty() ? counts : counts + u'\n' + question_;
}

QIcon TrayIcon::Picture(bool newMail) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(Draw(size, newMail));
    return icon;
}

void TrayIcon::Update() {
    icon_->setToolTip(ToolTip());
    icon_->setIcon(Picture(ShowsMark()));
}

}  // namespace kel
