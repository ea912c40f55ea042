#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "platform/glyph.h"
#include "text/helpers.h"
#include "text/window_helpers.h"

namespace kel {

FrmStatus::FrmStatus(QWidget* owner) : QWidget(owner, Qt::Tool) {
    setObjectName(QStringLiteral("FrmStatus"));
    setWindowTitle(tr("Halvey's Kelvadon Status"));
    LblStatus = new QLabel(this);
    LblStatus->setObjectName(QStringLiteral("LblStatus"));
    LblStatus->setMinimumWidth(260);
    CmdStop = new QPushButton(tr("Stop"), this);
    CmdStop->setObjectName(QStringLiteral("CmdStop"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblStatus);
    layout->addWidget(CmdStop, 0, Qt::AlignHCenter);
}

FrmMain::FrmMain(const Services& services, QWidget* parent)
    : QMainWindow(parent), services_(services) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(kAppTitle);
    session_ = std::make_unique<Pop3Session>(*this, *services_.prompts, settings_, rules_, this);
    session_->Socket().setObjectName(QStringLiteral("Socket"));
    status_ = new FrmStatus(this);
    connect(status_->CmdStop, &QPushButton::clicked, this, [this] { session_->RequestStop(); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);
    BuildToolbar();
    BuildList();
    layout->addWidget(Pnl3D);
    auto* listHolder = new QWidget(central);
    auto* listLayout = new QVBoxLayout(listHolder);
    listLayout->setContentsMargins(8, 6, 8, 8);
    listLayout->addWidget(LstMessages);
    layout->addWidget(listHolder, 1);
    BuildMenus();

    PicStam = new QLabel(central);
    PicStam->setObjectName(QStringLiteral("PicStam"));
    PicStam->hide();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(60000);
    connect(Timer1, &QTimer::timeout, this, &FrmMain::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(1000);

    resize(415, 184);
}

FrmMain::~FrmMain() {
    // The session's socket notifications refer to this window; end them first.
    session_.reset();
}

void FrmMain::BuildToolbar() {
    Pnl3D = new QFrame(centralWidget());
    Pnl3D->setObjectName(QStringLiteral("Pnl3D"));
    Pnl3D->setFrameStyle(QFrame::Panel | QFrame::Raised);
    auto* row = new QHBoxLayout(Pnl3D);
    row->setContentsMargins(8, 3, 8, 3);
    row->setSpacing(0);
    auto make = [this](const char* name, Glyph glyph) {
        auto* button = new QToolButton(Pnl3D);
        button->setObjectName(QLatin1String(name));
        button->setIconSize(QSize(kGlyphSize, kGlyphSize));
        button->setFixedSize(kGlyphSize + 6, kGlyphSize + 6);
        button->setAutoRaise(false);
        const QImage image = DrawGlyph(glyph);
        button->setProperty("glyph", image);
        button->setIcon(QIcon(QPixmap::fromImage(image)));
        return button;
    };
    BtnConnect = make("BtnConnect", Glyph::Connect);
    BtnConnect->setCheckable(true);
    BtnDelete = make("BtnDelete", Glyph::Delete);
    BtnReadAll = make("BtnReadAll", Glyph::ReadAll);
    BtnViewTop = make("BtnViewTop", Glyph::ViewTop);
    BtnReply = make("BtnReply", Glyph::Reply);
    BtnForward = make("BtnForward", Glyph::Forward);
    BtnRedirect = make("BtnRedirect", Glyph::Redirect);
    const int groupGap = 12;
    row->addWidget(BtnConnect);
    row->addSpacing(groupGap);
    row->addWidget(BtnDelete);
    row->addWidget(BtnReadAll);
    row->addWidget(BtnViewTop);
    row->addSpacing(groupGap);
    row->addWidget(BtnReply);
    row->addWidget(BtnForward);
    row->addWidget(BtnRedirect);
    row->addStretch(1);

    connect(BtnConnect, &QToolButton::toggled, this,
            [this](bool down) { Guarded([&] { session_->ToggleConnection(down); }); });
}

void FrmMain::BuildList() {
    LstMessages = new QListWidget(centralWidget());
    LstMessages->setObjectName(QStringLiteral("LstMessages"));
    LstMessages->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LstMessages->setUniformItemSizes(true);
    LstMessages->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(LstMessages, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { MnuMessage->popup(LstMessages->viewport()->mapToGlobal(at)); });
}

void FrmMain::BuildMenus() {
    auto item = [this](QMenu* menu, const char* name, const QString& caption) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(QLatin1String(name));
        return action;
    };
    auto separator = [](QMenu* menu, const char* name) {
        menu->addSeparator()->setObjectName(QLatin1String(name));
    };
    auto check = [](QAction* action, bool on) {
        action->setCheckable(true);
        action->setChecked(on);
    };
    QMenuBar* bar = menuBar();

    MnuFile = bar->addMenu(tr("&File"));
    MnuFile->setObjectName(QStringLiteral("MnuFile"));
    MnuFileConnect = item(MnuFile, "MnuFileConnect", tr("&Get Messages"));
    MnuToolsMailProgram = item(MnuFile, "MnuToolsMailProgram", tr("Run &Mail Program"));
    separator(MnuFile, "MnuFileSep");
    MnuFileExit = item(MnuFile, "MnuFileExit", tr("E&xit"));
    MnuFileExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));

    MnuMessage = bar->addMenu(tr("&Message"));
    MnuMessage->setObjectName(QStringLiteral("MnuMessage"));
    MnuMessageSend = item(MnuMessage, "MnuMessageSend", tr("Se&nd mail..."));
    separator(MnuMessage, "MnuMessageSep2");
    MnuMessageDelete = item(MnuMessage, "MnuMessageDelete", tr("&Delete message(s)"));
    MnuMessageDelete->setShortcut(QKeySequence(Qt::Key_Delete));
    MnuMessageReply = item(MnuMessage, "MnuMessageReply", tr("&Reply to message(s)"));
    MnuMessageForward = item(MnuMessage, "MnuMessageForward", tr("&Forward message(s)"));
    MnuMessageRedirect = item(MnuMessage, "MnuMessageRedirect", tr("Re&direct message(s)"));
    separator(MnuMessage, "MnuMessageSep1");
    MnuMessageInfo = item(MnuMessage, "MnuMessageInfo", tr("View &information on message(s)"));
    MnuMessageReadAll = item(MnuMessage, "MnuMessageReadAll", tr("R&ead message(s)"));
    MnuMessageReadTop = item(MnuMessage, "MnuMessageReadTop", tr("Read &top of message(s)"));

    MnuRules = bar->addMenu(tr("&Rules"));
    MnuRules->setObjectName(QStringLiteral("MnuRules"));
    MnuRulesManage = item(MnuRules, "MnuRulesManage", tr("&Manage Rules..."));
    MnuRulesWizard = item(MnuRules, "MnuRulesWizard", tr("Rule &wizard..."));
    separator(MnuRules, "MnuRulesSep");
    MnuRulesActivate = item(MnuRules, "MnuRulesActivate", tr("&Run rules"));
    MnuMessageActivateRules =
        item(MnuRules, "MnuMessageActivateRules", tr("Run rules on m&essage(s)"));

    MnuOptions = bar->addMenu(tr("&Options"));
    MnuOptions->setObjectName(QStringLiteral("MnuOptions"));
    MnuOptionsPersonal = item(MnuOptions, "MnuOptionsPersonal", tr("&Personal Details..."));
    MnuOptionsFiles = item(MnuOptions, "MnuOptionsFiles", tr("&Files locations..."));
    MnuOptionsPeriod =
        item(MnuOptions, "MnuOptionsPeriod", tr("Set period between mail &checking..."));
    separator(MnuOptions, "MnuOptionsSep");
    MnuOptionsActivateRules = item(MnuOptions, "MnuOptionsActivateRules", tr("Auto activate &rules"));
    check(MnuOptionsActivateRules, true);
    MnuOptionsConnect = item(MnuOptions, "MnuOptionsConnect", tr("&Auto connect to mail server"));
    check(MnuOptionsConnect, true);
    MnuOptionsSort = item(MnuOptions, "MnuOptionsSort", tr("&Sort messages"));
    check(MnuOptionsSort, false);
    MnuOptionsSort->setEnabled(false);
    MnuOptionsSavePassword = item(MnuOptions, "MnuOptionsSavePassword", tr("Sa&ve password"));
    check(MnuOptionsSavePassword, false);
    MnuOptionsPlaySounds = item(MnuOptions, "MnuOptionsPlaySounds", tr("Play &sounds"));
    check(MnuOptionsPlaySounds, true);

    MnuHelp = bar->addMenu(tr("&Help"));
    MnuHelp->setObjectName(QStringLiteral("MnuHelp"));
    MnuHelpContents = item(MnuHelp, "MnuHelpContents", tr("&Contents"));
    MnuHelpSearch = item(MnuHelp, "MnuHelpSearch", tr("&Search for help on..."));
    MnuHelpOnHelp = item(MnuHelp, "MnuHelpOnHelp", tr("&Help on help..."));
    separator(MnuHelp, "MnuHelpSep1");
    MnuHelpComment = item(MnuHelp, "MnuHelpComment", tr("Send c&omment..."));
    MnuHelpAsk = item(MnuHelp, "MnuHelpAsk", tr("Ask a &question..."));
    MnuHelpReport = item(MnuHelp, "MnuHelpReport", tr("&Report a bug..."));
    MnuHelpNewsletter =
        item(MnuHelp, "MnuHelpNewsletter", tr("Get Halvey's Kelvadon &Newsletter..."));
    separator(MnuHelp, "MnuHelpSep");
    MnuHelpAbout = item(MnuHelp, "MnuHelpAbout", tr("&About Halvey's Kelvadon..."));

    connect(MnuFileConnect, &QAction::triggered, this,
            [this] { Guarded([&] { session_->FileMenuAction(); }); });
    connect(MnuFileExit, &QAction::triggered, this, &QWidget::close);
    connect(MnuOptionsPersonal, &QAction::triggered, this, [this] { ShowPersonalDetails(); });
}

template <typename Command>
void FrmMain::Guarded(Command command) {
    try {
        command();
    } catch (const std::exception& error) {
        services_.prompts->Beep();
        services_.prompts->MessageBox(kAppTitle, QString::fromStdString(error.what()),
                                      MsgIcon::Critical);
        if (session_->Socket().IsConnected()) session_->ToggleConnection(false);
    }
}

void FrmMain::Start(const QStringList& arguments) {
    if (!arguments.isEmpty() && !arguments.first().isEmpty() && FileExists(arguments.first()))
        settings_.IniFilePath = arguments.first();
    SetConnectedState(false);
    show();
    Timer1->start();
    if (settings_.Account.isEmpty()) ShowPersonalDetails();
    if (MnuOptionsConnect->isChecked()) SetConnectButtonDown(true);
}

void FrmMain::Timer1Timer() {
    Guarded([&] { session_->TimerTick(); });
}

void FrmMain::SetStatusText(const QString& text) { status_->LblStatus->setText(text); }

void FrmMain::ShowStatus() {
    if (shutDown_) return;
    if (!status_->isVisible()) {
        status_->adjustSize();
        CenterForm(this, status_);
        status_->show();
    }
}

void FrmMain::HideStatus() { status_->hide(); }

void FrmMain::SetConnectedState(bool connected) {
    MnuFileConnect->setText(connected ? tr("&Disconnect from server") : tr("&Get messages"));
    MnuRulesActivate->setEnabled(connected);
    for (QToolButton* button : {BtnDelete, BtnViewTop, BtnReadAll, BtnReply, BtnRedirect, BtnForward})
        SetGlyphButtonEnabled(button, PicStam, connected);
}

bool FrmMain::ConnectButtonDown() const { return BtnConnect->isChecked(); }

void FrmMain::SetConnectButtonDown(bool down) { BtnConnect->setChecked(down); }

void FrmMain::HideTooltip() {}

bool FrmMain::OptionChecked(MailOption option) const {
    switch (option) {
        case MailOption::SavePassword: return MnuOptionsSavePassword->isChecked();
        case MailOption::PlaySounds: return MnuOptionsPlaySounds->isChecked();
        case MailOption::ActivateRules: return MnuOptionsActivateRules->isChecked();
    }
    return false;
}

void FrmMain::ShowPersonalDetails() {
    FrmPersonal dialog(settings_, *services_.prompts, this);
    services_.prompts->RunModal(dialog);
}

void FrmMain::AskPassword() {
    FrmPassword dialog(settings_, this);
    services_.prompts->RunModal(dialog);
}

void FrmMain::PlaySound(const QString& path) {
    if (MnuOptionsPlaySounds->isChecked() && services_.sound) services_.sound->Play(path);
}

bool FrmMain::OpenInTextViewer(const QString&) { return false; }

void FrmMain::ActivateRules() {}

int FrmMain::AddListLine(const QString& text, int number) {
    auto* line = new QListWidgetItem(text);
    line->setData(Qt::UserRole, number);
    LstMessages->addItem(line);
    return LstMessages->count() - 1;
}

int FrmMain::ListLineCount() const { return LstMessages->count(); }

void FrmMain::ClearList() { LstMessages->clear(); }

bool FrmMain::RemoveListLine(int number) {
    for (int row = 0; row < LstMessages->count(); ++row) {
        if (LstMessages->item(row)->data(Qt::UserRole).toInt() == number) {
            delete LstMessages->takeItem(row);
            return true;
        }
    }
    return false;
}

QList<int> FrmMain::SelectedNumbers() const {
    QList<int> numbers;
    for (int row = 0; row < LstMessages->count(); ++row) {
        const QListWidgetItem* line = LstMessages->item(row);
        if (line->isSelected()) numbers.append(line->data(Qt::UserRole).toInt());
    }
    return numbers;
}

void FrmMain::closeEvent(QCloseEvent* event) {
    if (shutDown_) {
        event->accept();
        return;
    }
    shutDown_ = true;
    Timer1->stop();
    Timer2->stop();
    session_->EndForShutdown();
    status_->hide();
    event->accept();
    emit ShutDown();
}

}  // namespace kel
