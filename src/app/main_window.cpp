#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <utility>

#include "app/account_mailbox.h"
#include "app/accounts.h"
#include "app/accounts_window.h"
#include "app/dialogs.h"
#include "app/externals.h"
#include "app/menu_items.h"
#include "app/message_window.h"
#include "app/tray_icon.h"
#include "mailbox/message_list_model.h"
#include "mailbox/message_ops.h"
#include "mailbox/new_mail.h"
#include "platform/data_dir.h"
#include "platform/desktop_notifier.h"
#include "platform/glyph.h"
#include "platform/keyring.h"
#include "platform/widget_certificate.h"
#include "rules/rule_wizard.h"
#include "rules/rules_dialogs.h"
#include "sending/compose_window.h"
#include "text/helpers.h"
#include "text/header_text.h"
#include "text/window_helpers.h"

namespace kel {


namespace {

// The status line shows one command, never a whole server reply.
constexpr qsizetype kStatusTextChars = 200;

// The design size of the main window, in twips.
constexpr int kDesignWidthTwips = 6225;
constexpr int kDesignHeightTwips = 2760;

// The tooltip timer's intervals: slow until the cursor is first seen over a new widget.
constexpr int kTooltipFirstMs = 1000;
constexpr int kTooltipFollowMs = 5;

// Where the tooltip window goes, relative to the mouse cursor, and how much larger than its
// label it is.
constexpr int kTooltipLeft = -2;
constexpr int kTooltipBelow = 18;
constexpr int kTooltipExtraWidth = 4;
constexpr int kTooltipExtraHeight = 2;

bool NormalState(Qt::WindowStates state) {
    return !(state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

// Gives a restored window the outer size of the settings file once its frame is known: a
// window that has not been shown has no frame yet, so its client size was set to the outer
// size. Removes itself after the first look at a known frame in the normal state. A window
// that starts maximised or minimised is sized when it first comes back to the normal state:
// the window manager gives it back the client size it was given, which is the outer one.
class RestoredSizeKeeper : public QObject {
public:
    RestoredSizeKeeper(QWidget* window, QSize outer) : QObject(window), outer_(outer) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (done_ || (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Move &&
                      type != QEvent::WindowStateChange))
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!NormalState(window->windowState())) {
            restoring_ = true;
            return false;
        }
        // Back from maximised, the frame is the normal one only once the window manager has
        // given the window its normal size; until then it may still be the maximised frame.
        if (restoring_ && type != QEvent::Resize) return false;
        const QSize extra = window->frameGeometry().size() - window->size();
        if (window->isVisible() && (extra.width() > 0 || extra.height() > 0)) {
            Finish();
            window->resize((outer_ - extra).expandedTo(QSize(1, 1)));
        }
        return false;
    }

private:
    void Finish() {
        done_ = true;
        deleteLater();
    }
    QSize outer_;
    bool done_ = false;
    bool restoring_ = false;  // the window has been out of the normal state
};

}  // namespace

double LogicalDpi(const QWidget* window) {
    const QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 0.0;
    return dpi > 0 ? dpi : 96.0;
}

QRect OuterGeometry(const QWidget* window) {
    return QRect(window->pos(), window->frameGeometry().size());
}

TwipsRect ToTwips(const QRect& outer, double dpi) {
    return TwipsRect{PixelsToTwips(outer.x(), dpi), PixelsToTwips(outer.y(), dpi),
                     PixelsToTwips(outer.width(), dpi), PixelsToTwips(outer.height(), dpi)};
}

void RestoreWindowPosition(QWidget* window, const QString& iniFile, const QString& section) {
    RestoreWindowPosition(window, ReadWindowPosition(iniFile, section));
}

QRect AvailableArea(const QWidget* window, const QRect& outer) {
    const QScreen* screen = QGuiApplication::screenAt(outer.center());
    if (!screen) screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void RestoreWindowPosition(QWidget* window, const StoredGeometry& stored) {
    const double dpi = LogicalDpi(window);
    const QRect before = OuterGeometry(window);
    QRect outer = before;
    if (stored.Left) outer.moveLeft(TwipsToPixels(*stored.Left, dpi));
    if (stored.Top) outer.moveTop(TwipsToPixels(*stored.Top, dpi));
    if (stored.Width) outer.setWidth(std::max(1, TwipsToPixels(*stored.Width, dpi)));
    if (stored.Height) outer.setHeight(std::max(1, TwipsToPixels(*stored.Height, dpi)));
    // Without a stored place the window manager places a new window; a place from the
    // file is that of the frame, as the window's close saved it.
    const bool placed = stored.Left || stored.Top || window->isVisible();
    outer = FitIntoArea(outer,
                        AvailableArea(window, placed ? outer : QRect(QPoint(), outer.size())));
    if (placed) window->move(outer.topLeft());
    if (stored.Width || stored.Height || outer.size() != before.size()) {
        const QSize extra = window->frameGeometry().size() - window->size();
        window->resize((outer.size() - extra).expandedTo(QSize(1, 1)));
        if (!window->isVisible() && extra.isNull()) new RestoredSizeKeeper(window, outer.size());
    }
    if (stored.WindowState) {
        Qt::WindowStates state =
            window->windowState() &
            ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen);
        if (*stored.WindowState == 1) state |= Qt::WindowMinimized;
        if (*stored.WindowState == 2) state |= Qt::WindowMaximized;
        window->setWindowState(state);
    }
}

FrmStatus::FrmStatus(QWidget* owner) : QWidget(owner, Qt::Tool) {
    setObjectName(QStringLiteral("FrmStatus"));
    setWindowTitle(tr("Halvey's Kelvadon Status"));
    LblStatus = new QLabel(this);
    LblStatus->setObjectName(QStringLiteral("LblStatus"));
    // It shows commands that carry a server's words (a forward path from a 551 reply).
    LblStatus->setTextFormat(Qt::PlainText);
    LblStatus->setMinimumWidth(260);
    CmdStop = new QPushButton(tr("Stop"), this);
    CmdStop->setObjectName(QStringLiteral("CmdStop"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblStatus);
    layout->addWidget(CmdStop, 0, Qt::AlignHCenter);
}

FrmHelp::FrmHelp(QWidget* owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("FrmHelp"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kTooltipColour);
    colours.setColor(QPalette::WindowText, Qt::black);
    setPalette(colours);
    setAutoFillBackground(true);
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setPalette(colours);
    Label1->setAutoFillBackground(true);
    Label1->move(1, 0);
}

FrmMain::FrmMain(const Services& services, QWidget* parent)
    : QMainWindow(parent), services_(services) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(kAppTitle);
    background_ = std::make_unique<BackgroundPrompts>(
        *services_.prompts, [this] { return session_ && session_->AutoCheck; });
    background_->asked = [this](const QString& key, const QString& title, const QString& text) {
        BackgroundQuestion(key, tr("A question waits for your answer: %1").arg(title), text);
    };
    background_->settled = [this](const QString& key) { BackgroundQuestionSettled(key); };
    session_ = std::make_unique<Pop3Session>(*this, *background_, settings_, rules_, this);
    session_->Socket().setObjectName(QStringLiteral("Socket"));
    if (!services_.certificates) {
        auto prompt = std::make_unique<WidgetCertificatePrompt>(*background_, this);
        prompt->asked = [this](const QString& key, const QString& summary,
                               const QString& detail) { BackgroundQuestion(key, summary, detail); };
        prompt->settled = [this](const QString& key) { BackgroundQuestionSettled(key); };
        ownCertificatePrompt_ = std::move(prompt);
        services_.certificates = ownCertificatePrompt_.get();
    }
    certificateTrust_ = std::make_unique<StoredCertificateTrust>(
        settings_.IniFilePath, *services_.certificates, kPop3Service);
    smtpCertificateTrust_ = std::make_unique<StoredCertificateTrust>(
        settings_.IniFilePath, *services_.certificates, kSmtpService);
    session_->Socket().SetCertificateTrust(certificateTrust_.get());
    // Reply, Forward and Redirect rules reach the composition through
    // engine_->ComposeFromMessage, which WireRuleCommands connects.
    engine_ = std::make_unique<RuleEngine>(*session_, *this);
    // The first account of a file with one account, until the start reads the file.
    engine_->SetAccountKey(AccountKey(AccountRecord{}));
    status_ = new FrmStatus(this);
    help_ = new FrmHelp(this);
    connect(status_->CmdStop, &QPushButton::clicked, this, [this] {
        session_->RequestStop();
        if (compose_) compose_->StopSending();
    });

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
    listLayout->setSpacing(4);
    listLayout->addWidget(TxtFilter);
    listLayout->addWidget(LstMessages);
    layout->addWidget(listHolder, 1);
    // The list, not the first toolbar button, has the keyboard when the window is activated.
    LstMessages->setFocus(Qt::OtherFocusReason);
    BuildMenus();
    WireDesktop();
    MessageWindowContext readers;
    // The user's own windows: their questions are never those of a check in the background.
    readers.prompts = services_.prompts;
    readers.processes = services_.processes;
    readers.openInViewer = [this](const QString& path) { return OpenInTextViewer(path); };
    readers.adoptFile = [this](const QString& path) { session_->AdoptScratchFile(path); };
    readers_ = std::make_unique<MessageWindows>(this, std::move(readers));

    PicStam = new QLabel(central);
    PicStam->setObjectName(QStringLiteral("PicStam"));
    PicStam->hide();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(60000);
    connect(Timer1, &QTimer::timeout, this, &FrmMain::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(kTooltipFirstMs);
    connect(Timer2, &QTimer::timeout, this, [this] {
        TooltipTick(QApplication::widgetAt(QCursor::pos()), QApplication::activeWindow() == this);
    });

    const double dpi = LogicalDpi(this);
    resize(TwipsToPixels(kDesignWidthTwips, dpi), TwipsToPixels(kDesignHeightTwips, dpi));
    normal_ = OuterGeometry(this);
}

FrmMain::~FrmMain() {
    // The message windows call into this window; they go first.
    readers_.reset();
    // The further accounts' mailboxes use the list's model and this window's parts.
    accounts_.clear();
    // The list's model reads the session's records: it goes before them.
    LstMessages->setModel(nullptr);
    delete listModel_;
    listModel_ = nullptr;
    // The session's socket notifications refer to this window; end them first.
    engine_.reset();
    session_.reset();
    // A prompt shown without waiting has no owner to take it along.
    delete backgroundPassword_.data();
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

    connect(BtnConnect, &QToolButton::toggled, this, [this](bool down) {
        // The program moves the button itself inside a dialogue (an abort, a failed
        // connect); only a change from outside is a new command.
        if (!programMovesButton_ && session_->DialogueRunning()) {
            services_.prompts->Beep();
            const QSignalBlocker quiet(BtnConnect);
            BtnConnect->setChecked(!down);
            connectRefused_ = true;
            return;
        }
        // The opening is a dialogue of its own, which goes on after this returns.
        Pop3Session::Dialogue dialogue(*session_);
        Guarded([&] { session_->ToggleConnection(down); });
    });
    // A press of the user (after toggled): the further accounts follow the way the user
    // pressed, also when the first account's own session refused it.
    connect(BtnConnect, &QToolButton::clicked, this, [this](bool down) {
        if (std::exchange(connectRefused_, false)) down = !down;
        ConnectFurtherAccounts(down);
    });
}

void FrmMain::BuildList() {
    listModel_ = new MessageListModel(session_->Messages, services_.now, this);
    LstMessages = new QTableView(centralWidget());
    LstMessages->setObjectName(QStringLiteral("LstMessages"));
    LstMessages->setAccessibleName(tr("Messages"));
    LstMessages->setModel(listModel_);
    LstMessages->setSelectionBehavior(QAbstractItemView::SelectRows);
    LstMessages->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LstMessages->setShowGrid(false);
    LstMessages->setWordWrap(false);
    LstMessages->setTabKeyNavigation(false);
    LstMessages->setTextElideMode(Qt::ElideRight);
    LstMessages->setAlternatingRowColors(false);
    // Every row is one line of the list's font: the rows are placed without asking each one
    // its size, which a list of 100,000 would pay for at every layout.
    QHeaderView* rows = LstMessages->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(LstMessages->fontMetrics().height() + 6);
    QHeaderView* header = LstMessages->horizontalHeader();
    header->setObjectName(QStringLiteral("HdrMessages"));
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    // The subject takes the room the other columns leave, so that a wider window shows more
    // of it; the others keep the widths the user gives them.
    header->setSectionResizeMode(ColSubject, QHeaderView::Stretch);
    // The account column says whose a message is, which matters once there are two.
    LstMessages->setColumnHidden(ColAccount, listModel_->SourceCount() < 2);
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(header, &QHeaderView::sectionClicked, this, &FrmMain::HeaderClicked);
    QFont bold = LstMessages->font();
    bold.setBold(true);
    listModel_->SetBoldFont(bold);
    connect(listModel_, &QAbstractItemModel::modelAboutToBeReset, this,
            &FrmMain::RememberListState);
    connect(listModel_, &QAbstractItemModel::modelReset, this, &FrmMain::RestoreListState);
    LstMessages->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(LstMessages, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        MnuMessage->popup(LstMessages->viewport()->mapToGlobal(at));
    });

    TxtFilter = new QLineEdit(centralWidget());
    TxtFilter->setObjectName(QStringLiteral("TxtFilter"));
    TxtFilter->setPlaceholderText(tr("Find in subject or sender (Ctrl+F)"));
    TxtFilter->setClearButtonEnabled(true);
    TxtFilter->setAccessibleName(tr("Find messages"));
    connect(TxtFilter, &QLineEdit::textChanged, this,
            [this](const QString& text) { listModel_->SetFilter(text); });
    TxtFilter->installEventFilter(this);
}

bool FrmMain::eventFilter(QObject* watched, QEvent* event) {
    // Escape in the filter field empties it; the list shows every line again.
    if (watched == TxtFilter && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !TxtFilter->text().isEmpty()) {
        TxtFilter->clear();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void FrmMain::HeaderClicked(int column) {
    ListLayout& layout = settings_.List;
    if (MnuOptionsSort->isChecked() && layout.SortColumn == column) {
        layout.SortDescending = !layout.SortDescending;
    } else {
        layout.SortColumn = column;
        layout.SortDescending = false;
    }
    if (!MnuOptionsSort->isChecked())
        MnuOptionsSort->setChecked(true);  // sorts, through its toggled()
    else
        ApplyListSorting();
}

void FrmMain::ApplyListSorting() {
    QHeaderView* header = LstMessages->horizontalHeader();
    const ListLayout& layout = settings_.List;
    const bool on = MnuOptionsSort->isChecked();
    header->setSortIndicatorShown(on);
    if (on)
        header->setSortIndicator(layout.SortColumn,
                                 layout.SortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
    const std::optional<ListSort> sort =
        on ? std::optional(ListSort{layout.SortColumn, layout.SortDescending}) : std::nullopt;
    if (sort != listModel_->Sorting()) listModel_->SetSorting(sort);
}

void FrmMain::RememberListState() {
    keptSelection_ = SelectedKeys();
    keptCurrent_ = CurrentKey();
    keptTop_ = listModel_->NumberAt(LstMessages->rowAt(0));
}

void FrmMain::RestoreListState() {
    QList<int> rows;
    rows.reserve(keptSelection_.size());
    for (int number : std::as_const(keptSelection_))
        if (const int row = listModel_->RowOf(number); row >= 0) rows.append(row);
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    const int last = kModelColumnCount - 1;
    for (qsizetype k = 0; k < rows.size();) {
        qsizetype end = k;
        while (end + 1 < rows.size() && rows[end + 1] == rows[end] + 1) ++end;
        selection.select(listModel_->index(rows[k], 0), listModel_->index(rows[end], last));
        k = end + 1;
    }
    QItemSelectionModel* selected = LstMessages->selectionModel();
    if (!selection.isEmpty()) selected->select(selection, QItemSelectionModel::ClearAndSelect);
    const int top = listModel_->RowOf(keptTop_);
    if (top >= 0)
        LstMessages->scrollTo(listModel_->index(top, 0), QAbstractItemView::PositionAtTop);
    const int current = listModel_->RowOf(keptCurrent_);
    if (current >= 0) {
        const QModelIndex at = listModel_->index(current, 0);
        selected->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
        LstMessages->scrollTo(at);
    }
    keptSelection_.clear();
}

ListLayout FrmMain::CurrentListLayout() const {
    const QHeaderView* header = LstMessages->horizontalHeader();
    const double dpi = LogicalDpi(this);
    ListLayout layout = settings_.List;
    for (int visual = 0; visual < kListColumnCount; ++visual)
        layout.Order[visual] = header->logicalIndex(visual);
    for (int column = 0; column < kListColumnCount; ++column)
        layout.WidthsTwips[column] =
            std::clamp(PixelsToTwips(header->sectionSize(column), dpi), 1, kMaxColumnTwips);
    return layout;
}

void FrmMain::ApplyListLayout(const ListLayout& layout) {
    settings_.List = layout;
    QHeaderView* header = LstMessages->horizontalHeader();
    const double dpi = LogicalDpi(this);
    for (int visual = 0; visual < kListColumnCount; ++visual)
        header->moveSection(header->visualIndex(layout.Order[visual]), visual);
    for (int column = 0; column < kListColumnCount; ++column)
        header->resizeSection(column, TwipsToPixels(layout.WidthsTwips[column], dpi));
    ApplyListSorting();
}

void FrmMain::BuildMenus() {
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
    MnuFileConnect = AddMenuItem(MnuFile, "MnuFileConnect", tr("&Get Messages"));
    MnuToolsMailProgram = AddMenuItem(MnuFile, "MnuToolsMailProgram", tr("Run &Mail Program"));
    separator(MnuFile, "MnuFileSep");
    MnuFileExit = AddMenuItem(MnuFile, "MnuFileExit", tr("E&xit"));
    // Ctrl+Q beside the window's own Ctrl+X: the desktop's usual key for quitting.
    MnuFileExit->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_X), QKeySequence(Qt::CTRL | Qt::Key_Q)});

    MnuMessage = bar->addMenu(tr("&Message"));
    MnuMessage->setObjectName(QStringLiteral("MnuMessage"));
    MnuMessageSend = AddMenuItem(MnuMessage, "MnuMessageSend", tr("Se&nd mail..."));
    separator(MnuMessage, "MnuMessageSep2");
    MnuMessageDelete = AddMenuItem(MnuMessage, "MnuMessageDelete", tr("&Delete message(s)"));
    MnuMessageDelete->setShortcut(QKeySequence(Qt::Key_Delete));
    MnuMessageReply = AddMenuItem(MnuMessage, "MnuMessageReply", tr("&Reply to message(s)"));
    MnuMessageForward = AddMenuItem(MnuMessage, "MnuMessageForward", tr("&Forward message(s)"));
    MnuMessageRedirect = AddMenuItem(MnuMessage, "MnuMessageRedirect", tr("Re&direct message(s)"));
    separator(MnuMessage, "MnuMessageSep1");
    MnuMessageInfo = AddMenuItem(MnuMessage, "MnuMessageInfo", tr("View &information on message(s)"));
    MnuMessageReadAll = AddMenuItem(MnuMessage, "MnuMessageReadAll", tr("R&ead message(s)"));
    MnuMessageReadTop = AddMenuItem(MnuMessage, "MnuMessageReadTop", tr("Read &top of message(s)"));
    separator(MnuMessage, "MnuMessageSep3");
    MnuMessageSelectAll = AddMenuItem(MnuMessage, "MnuMessageSelectAll", tr("Select &all messages"));
    MnuMessageSelectAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    MnuMessageFind = AddMenuItem(MnuMessage, "MnuMessageFind", tr("F&ind messages..."));
    MnuMessageFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));

    MnuRules = bar->addMenu(tr("&Rules"));
    MnuRules->setObjectName(QStringLiteral("MnuRules"));
    MnuRulesManage = AddMenuItem(MnuRules, "MnuRulesManage", tr("&Manage Rules..."));
    MnuRulesWizard = AddMenuItem(MnuRules, "MnuRulesWizard", tr("Rule &wizard..."));
    separator(MnuRules, "MnuRulesSep");
    MnuRulesActivate = AddMenuItem(MnuRules, "MnuRulesActivate", tr("&Run rules"));
    MnuMessageActivateRules =
        AddMenuItem(MnuRules, "MnuMessageActivateRules", tr("Run rules on m&essage(s)"));

    MnuOptions = bar->addMenu(tr("&Options"));
    MnuOptions->setObjectName(QStringLiteral("MnuOptions"));
    MnuOptionsPersonal = AddMenuItem(MnuOptions, "MnuOptionsPersonal", tr("&Personal Details..."));
    MnuOptionsAccounts = AddMenuItem(MnuOptions, "MnuOptionsAccounts", tr("Acc&ounts..."));
    MnuOptionsFiles = AddMenuItem(MnuOptions, "MnuOptionsFiles", tr("&Files locations..."));
    MnuOptionsPeriod =
        AddMenuItem(MnuOptions, "MnuOptionsPeriod", tr("Set period between mail &checking..."));
    separator(MnuOptions, "MnuOptionsSep");
    MnuOptionsActivateRules =
        AddMenuItem(MnuOptions, "MnuOptionsActivateRules", tr("Auto activate &rules"));
    check(MnuOptionsActivateRules, true);
    MnuOptionsConnect = AddMenuItem(MnuOptions, "MnuOptionsConnect", tr("&Auto connect to mail server"));
    check(MnuOptionsConnect, true);
    // Checked: the list is sorted as its header shows; unchecked: the server's order.
    MnuOptionsSort = AddMenuItem(MnuOptions, "MnuOptionsSort", tr("&Sort messages"));
    check(MnuOptionsSort, false);
    MnuOptionsSavePassword = AddMenuItem(MnuOptions, "MnuOptionsSavePassword", tr("Sa&ve password"));
    check(MnuOptionsSavePassword, false);
    MnuOptionsPlaySounds = AddMenuItem(MnuOptions, "MnuOptionsPlaySounds", tr("Play &sounds"));
    check(MnuOptionsPlaySounds, true);
    MnuOptionsNotifyNew = AddMenuItem(MnuOptions, "MnuOptionsNotifyNew", tr("&Notify only of new mail"));
    check(MnuOptionsNotifyNew, true);
    MnuOptionsReadInViewer =
        AddMenuItem(MnuOptions, "MnuOptionsReadInViewer", tr("Read messages in te&xt viewer"));
    check(MnuOptionsReadInViewer, false);

    MnuHelp = bar->addMenu(tr("&Help"));
    MnuHelp->setObjectName(QStringLiteral("MnuHelp"));
    MnuHelpContents = AddMenuItem(MnuHelp, "MnuHelpContents", tr("&Contents"));
    MnuHelpSearch = AddMenuItem(MnuHelp, "MnuHelpSearch", tr("&Search for help on..."));
    MnuHelpOnHelp = AddMenuItem(MnuHelp, "MnuHelpOnHelp", tr("&Help on help..."));
    separator(MnuHelp, "MnuHelpSep1");
    MnuHelpComment = AddMenuItem(MnuHelp, "MnuHelpComment", tr("Send c&omment..."));
    MnuHelpAsk = AddMenuItem(MnuHelp, "MnuHelpAsk", tr("Ask a &question..."));
    MnuHelpReport = AddMenuItem(MnuHelp, "MnuHelpReport", tr("&Report a bug..."));
    MnuHelpNewsletter =
        AddMenuItem(MnuHelp, "MnuHelpNewsletter", tr("Get Halvey's Kelvadon &Newsletter..."));
    separator(MnuHelp, "MnuHelpSep");
    MnuHelpAbout = AddMenuItem(MnuHelp, "MnuHelpAbout", tr("&About Halvey's Kelvadon..."));

    connect(MnuFileConnect, &QAction::triggered, this, [this] {
        const bool down = !BtnConnect->isChecked();
        ServerCommand([&] { session_->FileMenuAction(); });
        ConnectFurtherAccounts(down);
    });
    connect(MnuFileExit, &QAction::triggered, this, &QWidget::close);
    WireOptions();
    WireMessageCommands();
    WireComposeCommands();
    WireRuleCommands();
}

// New mail, the feedback messages, and Reply, Forward and Redirect on the current line (with
// Shift for reply to all).
void FrmMain::WireComposeCommands() {
    compose_ = std::make_unique<ComposeWindows>(*background_, settings_, rules_, *this, this);
    compose_->Context().trust = smtpCertificateTrust_.get();
    compose_->Context().accounts = [this] { return SendingAccounts(); };
    // A new message chooses its account; a reply goes out as the account it answers.
    connect(MnuMessageSend, &QAction::triggered, this,
            [this] { Guarded([&] { compose_->NewMessageWindow()->show(); }); });
    const std::pair<QAction*, FeedbackKind> feedback[] = {
        {MnuHelpComment, FeedbackKind::Comment}, {MnuHelpAsk, FeedbackKind::Question},
        {MnuHelpReport, FeedbackKind::BugReport}, {MnuHelpNewsletter, FeedbackKind::Newsletter}};
    for (const auto& [action, kind] : feedback)
        connect(action, &QAction::triggered, this, [this, kind = kind] {
            Guarded(
                [&] { compose_->OpenNewMessage(FeedbackMessage(kind, settings_.SupportAddress)); });
        });
    auto command = [this](QToolButton* button, QAction* action, ComposeKind kind) {
        auto run = [this, kind] {
            const bool all = kind == ComposeKind::Reply && services_.keys &&
                             services_.keys->ShiftDown();
            // Another account's line is composed from its own session, through its identity.
            const int key = CurrentKey();
            if (AccountMailbox* mailbox = MailboxOf(MessageListModel::SourceOf(key))) {
                mailbox->ComposeCommand(kind, MessageListModel::NumberOf(key), all);
                return;
            }
            ListCommand(Lines::Current, [this, kind, all] {
                // Read once the list is confirmed: a new session may number it afresh.
                return ComposeCommand(*session_, rules_, kind, CurrentNumber(), all, *compose_);
            });
        };
        connect(button, &QToolButton::clicked, this, run);
        connect(action, &QAction::triggered, this, run);
    };
    command(BtnReply, MnuMessageReply, ComposeKind::Reply);
    command(BtnForward, MnuMessageForward, ComposeKind::Forward);
    command(BtnRedirect, MnuMessageRedirect, ComposeKind::Redirect);
}

void FrmMain::WireRuleCommands() {
    engine_->ComposeFromMessage = [this](int number, int rule, bool sendNow,
                                         const QString& prefix, bool include, bool quote) {
        return kel::ComposeFromMessage(*session_, number, rule, sendNow, prefix, include,
                                       quote, *compose_);
    };
    // Over every line of every account, each account's rules on its own session.
    connect(MnuRulesActivate, &QAction::triggered, this, [this] {
        ListCommand(Lines::All, [this] { return engine_->ActivateRules(); });
        for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) {
            AccountMailbox* further = mailbox.get();
            further->ListCommand(
                true, [further](Pop3Session&) { return further->Engine().ActivateRules(); });
        }
    });
    connect(MnuMessageActivateRules, &QAction::triggered, this, [this] {
        SelectedCommand(
            [this] {
                ListCommand(Lines::Selected,
                            [this] { return engine_->ActivateRulesOnSelection(); });
            },
            [](AccountMailbox& mailbox) {
                mailbox.ListCommand(false, [&mailbox](Pop3Session&) {
                    return mailbox.Engine().ActivateRulesOnSelection();
                });
            });
    });
}

void FrmMain::WireMessageCommands() {
    using LineCommand = AccountMailbox::LineCommand;
    auto both = [this](QToolButton* button, QAction* action,
                       QCoro::Task<void> (*operation)(Pop3Session&), LineCommand kind) {
        auto run = [this, operation, kind] {
            SelectedCommand(
                [this, operation] {
                    ListCommand(Lines::Selected,
                                [this, operation] { return operation(*session_); });
                },
                [operation, kind](AccountMailbox& mailbox) {
                    mailbox.MessageCommand(kind, operation);
                });
        };
        if (button) connect(button, &QToolButton::clicked, this, run);
        connect(action, &QAction::triggered, this, run);
    };
    both(BtnDelete, MnuMessageDelete, &DeleteMessages, LineCommand::Delete);
    both(BtnReadAll, MnuMessageReadAll, &ReadMessages, LineCommand::Read);
    both(BtnViewTop, MnuMessageReadTop, &ReadTopOfMessages, LineCommand::ReadTop);
    // The summaries are at hand without the server.
    connect(MnuMessageInfo, &QAction::triggered, this, [this] {
        SelectedCommand(
            [this] { ServerDialogue([this] { return ShowMessageInfo(*session_); }); },
            [](AccountMailbox& mailbox) { mailbox.InfoCommand(); });
    });
    // A double-click or Enter on a line reads the selected messages, as Read message(s) does.
    connect(LstMessages, &QAbstractItemView::activated, this, [this] {
        SelectedCommand(
            [this] { ListCommand(Lines::Selected, [this] { return ReadMessages(*session_); }); },
            [](AccountMailbox& mailbox) {
                mailbox.MessageCommand(AccountMailbox::LineCommand::Read, &ReadMessages);
            });
    });
    // Select all and Find need no server: they only change what is shown and selected.
    connect(MnuMessageSelectAll, &QAction::triggered, LstMessages, &QAbstractItemView::selectAll);
    connect(MnuMessageFind, &QAction::triggered, this, [this] {
        TxtFilter->setFocus(Qt::ShortcutFocusReason);
        TxtFilter->selectAll();
    });
    connect(MnuToolsMailProgram, &QAction::triggered, this, [this] {
        ServerCommand([&] { RunMailProgram(settings_, services_, *session_); });
    });
    connect(MnuHelpContents, &QAction::triggered, this, [this] { ShowHelpContents(this); });
    connect(MnuHelpSearch, &QAction::triggered, this, [this] { ShowHelpSearch(this, QString()); });
    connect(MnuHelpOnHelp, &QAction::triggered, this, [this] { ShowHelpOnHelp(this); });
}

void FrmMain::SelectedCommand(const std::function<void()>& first,
                              const std::function<void(AccountMailbox&)>& further) {
    const QList<int> keys = SelectedKeys();
    QList<int> sources;
    for (const int key : keys)
        if (const int source = MessageListModel::SourceOf(key); !sources.contains(source))
            sources.append(source);
    if (keys.isEmpty() || sources.contains(0)) first();
    for (const int source : std::as_const(sources))
        if (AccountMailbox* mailbox = MailboxOf(source)) further(*mailbox);
}

template <typename Command>
void FrmMain::ServerCommand(Command command) {
    // The socket waits run the event loop, so a click, a shortcut or a menu entry could
    // start a second command in the middle of the first one's reply. One dialogue at a time.
    if (session_->DialogueRunning()) {
        services_.prompts->Beep();
        return;
    }
    Pop3Session::Dialogue dialogue(*session_);
    Guarded(command);
}

void FrmMain::ServerDialogue(DialogueStep make) { session_->RunCommand(std::move(make)); }

void FrmMain::ListCommand(Lines lines, DialogueStep make) {
    ServerDialogue([this, lines, make = std::move(make)] { return ListDialogue(lines, make); });
}

QCoro::Task<void> FrmMain::ListDialogue(Lines lines, DialogueStep make) {
    QList<int> needed;
    if (lines == Lines::Selected) needed = SelectedNumbers();
    if (lines == Lines::Current && CurrentNumber() > 0) needed.append(CurrentNumber());
    for (int row = 0; lines == Lines::All && row < ListLineCount(); ++row)
        needed.append(ListLineNumber(row));
    if (co_await session_->ResumeForCommand(needed)) co_await make();
}

void FrmMain::WireOptions() {
    connect(MnuOptionsPersonal, &QAction::triggered, this,
            [this] { Guarded([&] { ShowPersonalDetails(); }); });
    connect(MnuOptionsAccounts, &QAction::triggered, this, [this] {
        Guarded([&] {
            AccountList edited;
            if (ManageAccounts(settings_, *services_.prompts, MnuOptionsSavePassword->isChecked(),
                               this, &edited))
                AccountsEdited(edited);
        });
    });
    connect(MnuOptionsFiles, &QAction::triggered, this, [this] {
        Guarded([&] {
            FrmFiles dialog(settings_, *services_.prompts, this);
            // Every account's next check and command uses the new locations.
            if (services_.prompts->RunModal(dialog) == QDialog::Accepted)
                for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
                    ApplySharedOptions(settings_, mailbox->Config());
        });
    });
    connect(MnuOptionsPeriod, &QAction::triggered, this,
            [this] { Guarded([&] { AskCheckPeriod(settings_, *services_.prompts); }); });
    // The check mark has been switched when triggered() arrives.
    connect(MnuOptionsSavePassword, &QAction::triggered, this, [this](bool on) {
        passwordFromDetails_ = false;
        Guarded([&] {
            ApplySavePasswordOption(settings_.IniFilePath, on, settings_,
                                    [this] { AskPasswordModal(); });
        });
    });
    connect(MnuOptionsSort, &QAction::toggled, this, [this] { ApplyListSorting(); });
    connect(MnuHelpAbout, &QAction::triggered, this, [this] {
        Guarded([&] {
            FrmAbout dialog(this);
            services_.prompts->RunModal(dialog);
        });
    });
    // The manager's New Rule leaves alone the element an open wizard is filling.
    connect(MnuRulesManage, &QAction::triggered, this, [this] {
        Guarded([&] {
            ManageRules(rules_, *services_.prompts, RulesFilePath(),
                        wizard_ ? wizard_->WizardRule : 0, this,
                        RuleAccountChoices(LoadAccounts(settings_.IniFilePath)));
        });
    });
    connect(MnuRulesWizard, &QAction::triggered, this, [this] {
        // The current line's message, of whichever account; the rule is for that account
        // while there are several.
        wizard_ = OpenRuleWizard(
            wizard_, rules_, *services_.prompts, RulesFilePath(),
            [this]() -> std::optional<ListedMessage> {
                const int key = CurrentKey();
                AccountMailbox* mailbox = MailboxOf(MessageListModel::SourceOf(key));
                if (!mailbox && MessageListModel::SourceOf(key) != 0) return std::nullopt;
                const std::optional<MessageInfo> message =
                    CurrentListMessage(MessageListModel::NumberOf(key),
                                       mailbox ? mailbox->Session().Messages : session_->Messages);
                if (!message) return std::nullopt;
                AccountRecord first;
                first.Id = firstId_;
                const QString account = mailbox             ? AccountKey(mailbox->Record())
                                        : accounts_.empty() ? QString()
                                                            : AccountKey(first);
                return ListedMessage{*message, account};
            },
            this);
    });
}

template <typename Command>
void FrmMain::Guarded(Command command) {
    try {
        command();
    } catch (const std::exception& error) {
        HideStatus();
        ShowError(*background_, QString::fromStdString(error.what()));
        // A session the failure left half open (connected, or its button still down) ends.
        if (session_->Socket().IsConnected() || BtnConnect->isChecked()) session_->EndSession();
    }
}

void FrmMain::Start(const QStringList& arguments) {
    starting_ = true;
    StartUpSteps(arguments);
    starting_ = false;
    // A close during the start-up could not end the program yet: the caller's event loop
    // was not running. It ends it as soon as it runs.
    if (shutDown_) QTimer::singleShot(0, this, [this] { emit ShutDown(); });
}

// The steps of the start-up in their order; each one that opens a modal dialog may see the
// window closed when it returns, and the remaining steps are then left out.
void FrmMain::StartUpSteps(const QStringList& arguments) {
    // The help windows find the manual in the program's data folder themselves, and the
    // status window was made hidden with this window.
    status_->hide();
    session_->Messages = MessageList{MessageInfo{}};
    session_->MessageCount = 0;
    settings_.IniFilePath = ChooseIniFilePath(arguments);
    // Every start-up value comes from this one reading of the file.
    IniDocument ini = IniDocument::Load(settings_.IniFilePath);
    // The list and the toolbar follow the window through the layouts; no client size
    // needs remembering.
    rules_ = RuleList{RuleRecord{}};
    SetConnectedState(false);
    RestoreWindowPosition(ReadWindowPosition(ini));
    settings_.CheckPeriod = ReadCheckPeriod(ini);
    Timer1->setInterval(60000);
    Timer1->start();
    ReadOptionValues(ini, ProgramDataFolder(), settings_);
    show();
    if (ini.LoadTrouble() != IniDocument::Trouble::None)
        services_.prompts->MessageBox(
            kAppTitle, SettingsNotReadText(settings_.IniFilePath, ini.LoadTrouble()),
            MsgIcon::Exclamation);
    if (shutDown_) return;
    Timer2->setInterval(kTooltipFirstMs);
    Timer2->start();
    session_->Socket().SetTimeout(Pop3Session::kDefaultTimeoutMs);
    rules_ = LoadRules(RulesFilePath(), *services_.prompts);
    ReadAccount(ini, settings_);
    FollowAccounts();
    OptionMarks marks = Marks();
    ReadOptionMarks(ini, marks);
    ApplyListLayout(ReadListLayout(ini));
    SetMarks(marks);
    ReadMailProgram(ini, settings_);
    ReadSecurityValues(ini, settings_);
    RestorePassword(ini, marks.SavePassword, settings_, *services_.prompts,
                    [this] { ShowPersonalDetails(); });
    if (shutDown_) return;
    if (settings_.Account.isEmpty() && firstEnabled_) ShowPersonalDetails();
    if (shutDown_) return;
    // The program's own connection, as the timer's: it ends when idle.
    if (MnuOptionsConnect->isChecked()) {
        if (firstEnabled_) session_->OpenAutomatically();
        for (std::size_t i = 0; i < accounts_.size() && !shutDown_; ++i)
            accounts_[i]->OpenAutomatically();
    }
}

void FrmMain::RestoreWindowPosition(const StoredGeometry& stored) {
    kel::RestoreWindowPosition(this, stored);
    normal_ = OuterGeometry(this);
}

OptionMarks FrmMain::Marks() const {
    OptionMarks marks;
    marks.Connect = MnuOptionsConnect->isChecked();
    marks.PlaySounds = MnuOptionsPlaySounds->isChecked();
    marks.ActivateRules = MnuOptionsActivateRules->isChecked();
    marks.SavePassword = MnuOptionsSavePassword->isChecked();
    marks.Sort = MnuOptionsSort->isChecked();
    marks.NewMailBox = MnuOptionsNewMailBox->isChecked();
    marks.NotifyNewOnly = MnuOptionsNotifyNew->isChecked();
    marks.ReadInTextViewer = MnuOptionsReadInViewer->isChecked();
    return marks;
}

void FrmMain::SetMarks(const OptionMarks& marks) {
    MnuOptionsConnect->setChecked(marks.Connect);
    MnuOptionsPlaySounds->setChecked(marks.PlaySounds);
    MnuOptionsActivateRules->setChecked(marks.ActivateRules);
    MnuOptionsSavePassword->setChecked(marks.SavePassword);
    MnuOptionsSort->setChecked(marks.Sort);
    MnuOptionsNewMailBox->setChecked(marks.NewMailBox);
    MnuOptionsNotifyNew->setChecked(marks.NotifyNewOnly);
    MnuOptionsReadInViewer->setChecked(marks.ReadInTextViewer);
}

bool FrmMain::IsNormalState() const { return NormalState(windowState()); }

void FrmMain::SaveSettings() {
    const Qt::WindowStates state = windowState();
    int stored = 0;
    if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) stored = 2;
    if (state & Qt::WindowMinimized) stored = 1;
    if (stored == 0) normal_.moveTopLeft(pos());
    settings_.List = CurrentListLayout();
    if (!kel::SaveSettings(settings_.IniFilePath, Marks(), settings_,
                           ToTwips(normal_, LogicalDpi(this)), stored))
        services_.prompts->MessageBox(kAppTitle, SettingsNotSavedText(settings_.IniFilePath),
                                      MsgIcon::Exclamation);
}

void FrmMain::RememberNormalGeometry() {
    if (IsNormalState()) normal_ = OuterGeometry(this);
}

void FrmMain::HoldMinimumSize() {
    if (windowState() & Qt::WindowMinimized) return;
    const double dpi = LogicalDpi(this);
    const QSize extra = frameGeometry().size() - size();
    const QSize least = (QSize(TwipsToPixels(kMinimumWidthTwips, dpi),
                               TwipsToPixels(kMinimumHeightTwips, dpi)) -
                         extra)
                            .expandedTo(QSize(0, 0));
    // Telling the window manager keeps a drag from going below; the snap covers the rest.
    if (minimumSize() != least) setMinimumSize(least);
    if (width() < least.width() || height() < least.height()) resize(size().expandedTo(least));
}

void FrmMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    RememberNormalGeometry();
    HoldMinimumSize();
    KeepSubjectReadable();
}

void FrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Once the layout has given the list its width.
    if (accountColumnUnsized_)
        QTimer::singleShot(0, this, [this] {
            if (accountColumnUnsized_ && isVisible()) SizeAccountColumn();
        });
}

void FrmMain::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    RememberNormalGeometry();
    // The status window stays over this window. At a first start the window manager places
    // this window only after it was shown, when an automatic check may already show the
    // status window over where this window was before.
    if (status_ && status_->isVisible()) CenterForm(this, status_);
}

QString FrmMain::TooltipTextFor(const QWidget* widget) const {
    if (!widget) return QString();
    if (widget == BtnConnect)
        return session_->Socket().IsConnected() ? tr("Disconnect from server") : tr("Get messages");
    if (widget == BtnDelete) return tr("Delete message(s)");
    if (widget == BtnReadAll) return tr("Read message(s)");
    if (widget == BtnViewTop) return tr("View top of message(s)");
    if (widget == BtnReply) return tr("Reply to message(s)");
    if (widget == BtnForward) return tr("Forward message(s)");
    if (widget == BtnRedirect) return tr("Redirect message(s)");
    return QString();
}

void FrmMain::TooltipTick(QWidget* under, bool active) {
    if (!active) {
        ShowTooltip(QString());
        return;
    }
    if (under == lastUnder_.data()) return;
    lastUnder_ = under;
    Timer2->setInterval(kTooltipFollowMs);
    ShowTooltip(TooltipTextFor(under));
}

void FrmMain::ShowTooltip(const QString& text) {
    help_->hide();
    if (text.isEmpty() || shutDown_) return;
    help_->Label1->setText(text);
    help_->Label1->adjustSize();
    const QPoint cursor = QCursor::pos();
    help_->setGeometry(cursor.x() + kTooltipLeft, cursor.y() + kTooltipBelow,
                       help_->Label1->width() + kTooltipExtraWidth,
                       help_->Label1->height() + kTooltipExtraHeight);
    help_->raise();
    help_->show();
}

void FrmMain::FollowAccounts() {
    const AccountList accounts = LoadAccounts(settings_.IniFilePath);
    const AccountRecord& first = accounts.Accounts.first();
    firstEnabled_ = first.Enabled;
    engine_->SetAccountKey(AccountKey(first));
    firstId_ = first.Id;
    compose_->Context().account = first.Id;
    settings_.MailAddress = first.Address.trimmed();
    listModel_->SetSourceName(0, AccountCaption(first));
    // The further accounts that are checked, in their order.
    QList<AccountRecord> wanted;
    for (qsizetype i = 1; i < accounts.Accounts.size(); ++i)
        if (AccountUsable(accounts.Accounts[i])) wanted.append(accounts.Accounts[i]);
    std::vector<std::unique_ptr<AccountMailbox>> kept;
    QList<int> freeSources;
    for (std::unique_ptr<AccountMailbox>& mailbox : accounts_) {
        const auto same = std::find_if(wanted.begin(), wanted.end(), [&](const auto& record) {
            return record == mailbox->Record();
        });
        if (same != wanted.end()) {
            wanted.erase(same);
            kept.push_back(std::move(mailbox));
            continue;
        }
        // Gone or changed: its session ends, and its lines go with the mailbox.
        freeSources.append(mailbox->Source());
        mailbox->EndForShutdown();
        mailbox.reset();
    }
    accounts_ = std::move(kept);
    for (const AccountRecord& record : std::as_const(wanted)) {
        int source = -1;
        if (!freeSources.isEmpty()) {
            source = freeSources.takeFirst();
        } else {
            static const MessageList kNone{MessageInfo{}};
            source = listModel_->AddSource(kNone, AccountCaption(record));
            if (source < 0) break;
        }
        auto mailbox = std::make_unique<AccountMailbox>(*this, record, source);
        listModel_->ReplaceSource(source, mailbox->Session().Messages, AccountCaption(record));
        accounts_.push_back(std::move(mailbox));
    }
    for (const int source : std::as_const(freeSources)) listModel_->SetSourceName(source, {});
    // The account column, and the notices, say whose a message is once there are two accounts.
    LstMessages->setColumnHidden(ColAccount, accounts_.empty());
    if (!accounts_.empty()) SizeAccountColumn();
    session_->AccountName = accounts_.empty() ? QString() : AccountCaption(first);
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        mailbox->Session().AccountName = AccountCaption(mailbox->Record());
    AccountsChanged();
}

void FrmMain::AccountsEdited(const AccountList& edited) {
    const bool columnWasHidden = LstMessages->isColumnHidden(ColAccount);
    std::set<const AccountMailbox*> before;
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) before.insert(mailbox.get());
    FollowAccounts();
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) {
        if (before.count(mailbox.get())) continue;
        for (const AccountRecord& record : edited.Accounts) {
            if (record.Id != mailbox->Record().Id) continue;
            Settings& config = mailbox->Config();
            if (config.PopPassword.isEmpty()) config.PopPassword = record.Password;
            if (config.SmtpPassword.isEmpty()) config.SmtpPassword = record.SmtpPassword;
        }
    }
    if (columnWasHidden && !LstMessages->isColumnHidden(ColAccount) &&
        windowState() == Qt::WindowNoState && screen()) {
        const QRect room = screen()->availableGeometry();
        const int grow = std::min(LstMessages->columnWidth(ColAccount),
                                  room.right() - frameGeometry().right());
        if (grow > 0) resize(width() + grow, height());
    }
    if (!MnuOptionsConnect->isChecked()) return;
    for (std::size_t i = 0; i < accounts_.size() && !shutDown_; ++i)
        if (!before.count(accounts_[i].get())) accounts_[i]->OpenAutomatically();
}

void FrmMain::SizeAccountColumn() {
    accountColumnUnsized_ = !isVisible();
    if (accountColumnUnsized_) return;
    const QFontMetrics metrics = LstMessages->fontMetrics();
    int widest = metrics.horizontalAdvance(listModel_->headerData(ColAccount, Qt::Horizontal)
                                               .toString());
    for (int source = 0; source < listModel_->SourceCount(); ++source)
        widest = std::max(widest, metrics.horizontalAdvance(listModel_->SourceName(source)));
    const int margins = 4 * metrics.averageCharWidth();
    const int most = std::max(LstMessages->viewport()->width() / 4, 8 * metrics.averageCharWidth());
    LstMessages->setColumnWidth(ColAccount, std::min(widest + margins, most));
    KeepSubjectReadable();
}

void FrmMain::KeepSubjectReadable() {
    if (accountColumnUnsized_ || LstMessages->isColumnHidden(ColAccount)) return;
    const int average = LstMessages->fontMetrics().averageCharWidth();
    int others = 0;
    for (int column = 0; column < kModelColumnCount; ++column)
        if (column != ColSubject && !LstMessages->isColumnHidden(column))
            others += LstMessages->columnWidth(column);
    const int subject = LstMessages->viewport()->width() - others;
    const int wanted = 15 * average;
    if (subject >= wanted) return;
    const int account = LstMessages->columnWidth(ColAccount);
    const int narrowed = std::max(8 * average, account - (wanted - subject));
    if (narrowed < account) LstMessages->setColumnWidth(ColAccount, narrowed);
}

AccountMailbox* FrmMain::MailboxOf(int source) const {
    if (source <= 0) return nullptr;
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        if (mailbox->Source() == source) return mailbox.get();
    return nullptr;
}

QList<ComposeAccount> FrmMain::SendingAccounts() {
    QList<ComposeAccount> accounts{{firstId_, listModel_->SourceName(0), &settings_}};
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        accounts.append(
            {mailbox->Record().Id, AccountCaption(mailbox->Record()), &mailbox->Config()});
    return accounts;
}

void FrmMain::AccountsChanged() {
    UpdateMessageButtons();
    UpdateTray(firstFresh_);
}

void FrmMain::AccountNewMail(AccountMailbox& mailbox, const QList<int>& fresh) {
    UpdateTray(firstFresh_);
    if (fresh.isEmpty() || !services_.notifier || shutDown_) return;
    const NewMailNotice notice =
        MakeNewMailNotice(mailbox.Session().Messages, fresh, services_.notifier->BodyMarkup(),
                          AccountCaption(mailbox.Record()));
    services_.notifier->Notify(notice.summary, notice.body);
}

void FrmMain::Timer1Timer() {
    if (firstEnabled_) Guarded([&] { session_->TimerTick(); });
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) mailbox->TimerTick();
}

void FrmMain::SetStatusText(const QString& text) {
    status_->LblStatus->setText(ElideForDisplay(DropBidiControls(text), kStatusTextChars));
}

void FrmMain::ShowStatus() {
    if (shutDown_) return;
    if (!status_->isVisible()) {
        // A check the timer started leaves the keyboard where it is (both are needed: a
        // window manager focuses a new window unless it takes no input); Stop still takes
        // a click.
        status_->setAttribute(Qt::WA_ShowWithoutActivating, session_->AutoCheck);
        status_->setWindowFlag(Qt::WindowDoesNotAcceptFocus, session_->AutoCheck);
        status_->adjustSize();
        CenterForm(this, status_);
        status_->show();
    }
}

void FrmMain::HideStatus() {
    status_->hide();
    // A dialogue's step has ended: the lines it added are shown whole.
    listModel_->Flush();
}

void FrmMain::SetConnectedState(bool connected) {
    MnuFileConnect->setText(connected ? tr("&Disconnect from server") : tr("&Get messages"));
    MnuRulesActivate->setEnabled(connected);
    firstConnected_ = connected;
    UpdateMessageButtons();
    UpdateTray(firstFresh_);
}

void FrmMain::UpdateMessageButtons() {
    bool usable = firstConnected_;
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        usable = usable || mailbox->Connected();
    for (QToolButton* button :
         {BtnDelete, BtnViewTop, BtnReadAll, BtnReply, BtnRedirect, BtnForward})
        SetGlyphButtonEnabled(button, PicStam, usable);
}

void FrmMain::ShowSessionEnded() {
    SetConnectedState(true);
    MnuFileConnect->setText(tr("&Get messages"));
}

bool FrmMain::ConnectButtonDown() const { return BtnConnect->isChecked(); }

void FrmMain::SetConnectButtonDown(bool down) {
    const bool outer = programMovesButton_;
    programMovesButton_ = true;
    BtnConnect->setChecked(down);
    programMovesButton_ = outer;
}

void FrmMain::HideTooltip() { ShowTooltip(QString()); }

bool FrmMain::OptionChecked(MailOption option) const {
    switch (option) {
        case MailOption::SavePassword: return MnuOptionsSavePassword->isChecked();
        case MailOption::PlaySounds: return MnuOptionsPlaySounds->isChecked();
        case MailOption::ActivateRules: return MnuOptionsActivateRules->isChecked();
        case MailOption::NewMailBox: return MnuOptionsNewMailBox->isChecked();
        case MailOption::NotifyNewOnly: return MnuOptionsNotifyNew->isChecked();
        case MailOption::ReadInTextViewer: return MnuOptionsReadInViewer->isChecked();
    }
    return false;
}

void FrmMain::ShowPersonalDetails() {
    FrmPersonal dialog(settings_, *services_.prompts, MnuOptionsSavePassword->isChecked(), this);
    services_.prompts->RunModal(dialog);
    // With Save password on, no login asks anyway.
    if (dialog.result() == QDialog::Accepted)
        passwordFromDetails_ =
            !settings_.PopPassword.isEmpty() && !MnuOptionsSavePassword->isChecked();
}

QCoro::Task<void> FrmMain::AskPassword() {
    // The password the user has just typed in the personal details is not asked again.
    if (std::exchange(passwordFromDetails_, false) && !settings_.PopPassword.isEmpty())
        co_return;
    if (session_->AutoCheck) {
        AskPasswordWithoutWaiting();
        co_return;
    }
    // The user's own login asks now; a prompt an earlier check left open is not needed.
    if (backgroundPassword_) backgroundPassword_->close();
    passwordTyped_ = false;
    typedPassword_.clear();
    // Asked for a login with Save password off. The window is this one's child: should this
    // window go while the prompt is open, the prompt goes with it, and the login's wait
    // ends by SessionGone.
    const QPointer<FrmPassword> dialog =
        new FrmPassword(settings_, this, MnuOptionsSavePassword->isChecked());
    co_await services_.prompts->RunWindow(*dialog);
    delete dialog.data();
}

void FrmMain::AskPasswordModal() {
    if (backgroundPassword_) backgroundPassword_->close();
    passwordTyped_ = false;
    typedPassword_.clear();
    // Asked to save it when the option was switched on.
    FrmPassword dialog(settings_, this, MnuOptionsSavePassword->isChecked());
    services_.prompts->RunModal(dialog);
}

void FrmMain::PasswordUsedWithoutAsking() {
    passwordFromDetails_ = false;
    passwordTyped_ = false;
    typedPassword_.clear();
}

void FrmMain::AskPasswordWithoutWaiting() {
    if (passwordTyped_) {
        settings_.PopPassword = std::exchange(typedPassword_, QString());
        passwordTyped_ = false;
        return;
    }
    settings_.PopPassword.clear();
    if (backgroundPassword_) return;
    // No owner: a window transient for this one could bring it up with it.
    auto* dialog = new FrmPassword(settings_, nullptr, MnuOptionsSavePassword->isChecked());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    CenterForm(this, dialog);
    backgroundPassword_ = dialog;
    const QString key = QStringLiteral("password");
    connect(dialog, &QDialog::finished, this, [this, key](int result) {
        // Answered: the next check that needs a password may ask again, even before the
        // window is deleted.
        backgroundPassword_ = nullptr;
        // OK has put the field into PopPassword; it is kept apart for the next check.
        if (result == QDialog::Accepted && !settings_.PopPassword.isEmpty()) {
            typedPassword_ = settings_.PopPassword;
            passwordTyped_ = true;
        }
        BackgroundQuestionSettled(key);
    });
    BackgroundQuestion(key, tr("Password needed for %1").arg(settings_.Account),
                       tr("The mail is checked again at the next period once you have typed "
                          "the password."));
    background_->ShowWindowWithoutFocus(*dialog);
}

void FrmMain::BackgroundQuestion(const QString& key, const QString& summary,
                                 const QString& detail) {
    waitingQuestions_.removeIf([&key](const auto& q) { return q.first == key; });
    waitingQuestions_.append({key, summary});
    tray_->SetQuestion(summary);
    if (!services_.notifier) return;
    const bool markup = services_.notifier->BodyMarkup();
    services_.notifier->Notify(summary, markup ? detail.toHtmlEscaped() : detail);
}

void FrmMain::BackgroundQuestionSettled(const QString& key) {
    waitingQuestions_.removeIf([&key](const auto& q) { return q.first == key; });
    tray_->SetQuestion(waitingQuestions_.isEmpty() ? QString() : waitingQuestions_.last().second);
}

void FrmMain::PlaySound(const QString& path) {
    kel::PlaySound(services_.sound, MnuOptionsPlaySounds->isChecked(), path);
}

bool FrmMain::OpenInTextViewer(const QString& path) {
    return kel::OpenInTextViewer(path, settings_, services_);
}

bool FrmMain::ShowMessage(const QString& path, int number, bool top) {
    if (shutDown_) return false;
    const MessageKey key = KeyOfMessage(session_->Messages, number);
    const QPointer<FrmMain> self(this);
    auto compose = [self, key](ComposeKind kind, bool all) {
        if (self) self->ComposeForWindow(key, kind, all);
    };
    return readers_->Show(path, top, compose);
}

void FrmMain::ComposeForWindow(const MessageKey& key, ComposeKind kind, bool replyAll) {
    ServerDialogue([this, key, kind, replyAll] { return ComposeForKey(key, kind, replyAll); });
}

QCoro::Task<void> FrmMain::ComposeForKey(MessageKey key, ComposeKind kind, bool replyAll) {
    const int number = co_await ResumeForMessage(*session_, key);
    if (number > 0) co_await ComposeCommand(*session_, rules_, kind, number, replyAll, *compose_);
}

QCoro::Task<void> FrmMain::ActivateRules() {
    // A Stop that came while the check listed the sizes stops the rules that would follow.
    if (session_->AbortRequested) co_return;
    // It runs inside the check that calls it, so it is not refused; nothing else may start
    // meanwhile.
    const Pop3Session::Dialogue dialogue(*session_);
    co_await engine_->ActivateRules(RuleRun::NewMessages);
}

void FrmMain::SessionOpeningEnded(bool unattended) {
    // The keyboard goes on with the list the user asked for; a check the timer started
    // leaves the focus where the user put it.
    if (!unattended && !shutDown_ && BtnConnect->isChecked() && ListLineCount() > 0)
        LstMessages->setFocus(Qt::OtherFocusReason);
}

int FrmMain::AddListLine(int number, bool isNew) {
    // Source 0's keys are its numbers; a number past them would name another account's line.
    if (MessageListModel::SourceOf(number) != 0) return -1;
    return listModel_->AddLine(number, isNew);
}

int FrmMain::ListLineCount() const { return listModel_->LineCount(0); }

void FrmMain::ClearList() { listModel_->ClearSource(0); }

bool FrmMain::RemoveListLine(int number) {
    if (MessageListModel::SourceOf(number) != 0 || !listModel_->RemoveLine(number)) return false;
    UpdateTray(firstFresh_);
    return true;
}

void FrmMain::SetListLineNumber(int row, int number) { listModel_->SetLineNumber(row, number); }

int FrmMain::ListLineNumber(int row) const { return listModel_->LineNumber(row); }

void FrmMain::MarkListLineRead(int number) { listModel_->MarkRead(number); }

void FrmMain::ListRecordsChanged() { listModel_->RecordsChanged(); }

int FrmMain::CurrentKey() const {
    const QModelIndex current = LstMessages->currentIndex();
    return current.isValid() ? std::max(listModel_->NumberAt(current.row()), 0) : 0;
}

int FrmMain::CurrentNumber() const {
    const int key = CurrentKey();
    return MessageListModel::SourceOf(key) == 0 ? key : 0;
}

QList<int> FrmMain::SelectedNumbers() const {
    // The first account sees its own lines only.
    QList<int> numbers = SelectedKeys();
    numbers.removeIf([](int key) { return MessageListModel::SourceOf(key) != 0; });
    return numbers;
}

QList<int> FrmMain::SelectedKeys() const {
    // By the selection's ranges, not by asking every row: a whole list selected is one range.
    QList<int> rows;
    for (const QItemSelectionRange& range : LstMessages->selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row) rows.append(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QList<int> numbers;
    numbers.reserve(rows.size());
    for (int row : std::as_const(rows))
        if (const int number = listModel_->NumberAt(row); number > 0) numbers.append(number);
    return numbers;
}

void FrmMain::closeEvent(QCloseEvent* event) {
    if (shutDown_) {
        event->accept();
        return;
    }
    // Nothing that can wait comes before the settings file is written: not even the
    // question about unsent messages, which a session's logout would leave unanswered.
    SaveSettings();
    // Unsent messages, of every account, are asked about once, as their own windows ask.
    qsizetype furtherUnsent = 0;
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        furtherUnsent += mailbox->Composer().Unsent();
    if (compose_ && !compose_->MayQuit(furtherUnsent)) {
        event->ignore();
        return;
    }
    shutDown_ = true;
    // A keyring call under way (a prompt of its own) ends unanswered.
    if (services_.keyring) services_.keyring->EndWaits();
    Timer1->stop();
    Timer2->stop();
    if (compose_) compose_->StopSending();
    session_->EndForShutdown();
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) mailbox->EndForShutdown();
    // Every other window ends as it stands: hidden, without its own close questions. A
    // modal dialog's loop ends when it is hidden.
    status_->hide();
    help_->hide();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != this && window->isVisible()) window->hide();
    event->accept();
    if (!starting_) emit ShutDown();
}

// The tray icon, the desktop notification and the new-mail box option: the window's part in
// the desktop around it.
void FrmMain::WireDesktop() {
    settings_.PasswordKeyring = services_.keyring;
    MnuOptionsNewMailBox = new QAction(tr("Show the &message box for new mail"), MnuOptions);
    MnuOptionsNewMailBox->setObjectName(QStringLiteral("MnuOptionsNewMailBox"));
    MnuOptionsNewMailBox->setCheckable(true);
    MnuOptionsNewMailBox->setChecked(true);
    MnuOptions->addAction(MnuOptionsNewMailBox);

    tray_ = new TrayIcon(this);
    connect(tray_, &TrayIcon::RaiseRequested, this, &FrmMain::RaiseWindow);
    connect(tray_, &TrayIcon::CheckRequested, this, &FrmMain::CheckMailNow);
    connect(tray_, &TrayIcon::MailProgramRequested, MnuToolsMailProgram, &QAction::trigger);
    connect(tray_, &TrayIcon::ExitRequested, this, &QWidget::close);
    tray_->ShowIfTrayAvailable();
}

void FrmMain::UpdateTray(int fresh) {
    firstFresh_ = fresh;
    if (accounts_.empty()) {
        tray_->SetCounts(ListLineCount(), fresh);
        return;
    }
    QList<AccountCounts> counts{{listModel_->SourceName(0), ListLineCount(), fresh}};
    for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_)
        counts.append({listModel_->SourceName(mailbox->Source()), mailbox->ListLineCount(),
                       mailbox->Fresh()});
    tray_->SetAccountCounts(counts);
}

void FrmMain::TellNewMail(const QList<int>& fresh) {
    UpdateTray(int(fresh.size()));
    if (fresh.isEmpty() || !services_.notifier) return;
    // With several accounts the notice names the first one as the others' name theirs.
    const NewMailNotice notice =
        MakeNewMailNotice(session_->Messages, fresh, services_.notifier->BodyMarkup(),
                          accounts_.empty() ? QString() : listModel_->SourceName(0));
    services_.notifier->Notify(notice.summary, notice.body);
}

void FrmMain::RaiseWindow() {
    if (shutDown_) return;
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void FrmMain::CheckMailNow() {
    if (shutDown_) {
        services_.prompts->Beep();
        return;
    }
    if (!firstEnabled_) {
        // Only the further accounts are checked.
    } else if (session_->DialogueRunning()) {
        services_.prompts->Beep();
    } else {
        // Each press of the connect button is a whole command of its own.
        if (BtnConnect->isChecked()) BtnConnect->setChecked(false);
        if (!BtnConnect->isChecked() && !shutDown_) BtnConnect->setChecked(true);
    }
    for (std::size_t i = 0; i < accounts_.size() && !shutDown_; ++i) accounts_[i]->CheckNow();
}

void FrmMain::ConnectFurtherAccounts(bool down) {
    for (std::size_t i = 0; i < accounts_.size() && !shutDown_; ++i) {
        if (down)
            accounts_[i]->CheckNow();
        else
            accounts_[i]->Disconnect();
    }
}

void FrmMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && tray_->Fresh() > 0) {
        for (const std::unique_ptr<AccountMailbox>& mailbox : accounts_) mailbox->SetFresh(0);
        UpdateTray(0);
    }
}

}  // namespace kel
