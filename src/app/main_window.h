// The main window: toolbar, message list, menus, the period and tooltip timers, and the
// status window that the mail dialogues show while they talk to a server. Its Start() is the
// program's start-up and its close the program's shut-down.
#pragma once

#include <QColor>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "platform/background_prompts.h"
#include "platform/certificate_trust.h"
#include "platform/prompts.h"
#include "rules/rule_engine.h"
#include "rules/rule_table.h"

class QAction;
class QFrame;
class QLineEdit;
class QMenu;
class QTableView;
class QPushButton;
class QTimer;
class QMoveEvent;
class QResizeEvent;
class QShowEvent;
class QToolButton;

namespace kel {

class AccountMailbox;
struct AccountList;
class ComposeWindows;
struct ComposeAccount;
class FrmPassword;
class MessageListModel;
class MessageWindows;
struct MessageKey;
enum class ComposeKind;
class FrmRuleWizard;
class TrayIcon;

// The status window: what the running dialogue is doing, and Stop.
class FrmStatus : public QWidget {
    Q_OBJECT
public:
    explicit FrmStatus(QWidget* owner);
    QLabel* LblStatus;
    QPushButton* CmdStop;
};

// The toolbar's tooltip window: a small light yellow (#FFFF80) window without caption whose
// only content is the label Label1. It never takes the focus.
class FrmHelp : public QWidget {
    Q_OBJECT
public:
    explicit FrmHelp(QWidget* owner);
    QLabel* Label1;
};

// The colour of the tooltip window and its label.
inline const QColor kTooltipColour(0xFF, 0xFF, 0x80);

// The outer minimum of the main window, in twips.
inline constexpr int kMinimumWidthTwips = 5000;
inline constexpr int kMinimumHeightTwips = 3500;

// The logical DPI of the screen `window` is on (96 when it has none).
double LogicalDpi(const QWidget* window);

// Applies section `section` of the settings file `iniFile` to the top-level `window`: Left,
// Top (of the frame), Width, Height (outer size) in twips at the screen's logical DPI, then
// Window State (1 minimised, 2 maximised, 0 normal). Each missing or unreadable value keeps
// the window's own. When the frame's size is not yet known (the window has not been shown),
// the size is corrected once the window manager has given the window its frame, so the
// outer size stays what the file says.
// The place and size are then fitted into the available area of the screen they fall on
// (FitIntoArea, text/helpers.h). Without a stored Left or Top, a window that has not been
// shown is not moved: the window manager places it.
void RestoreWindowPosition(QWidget* window, const QString& iniFile,
                           const QString& section = QStringLiteral("Position"));
void RestoreWindowPosition(QWidget* window, const StoredGeometry& stored);

// The available area (without panels) of the screen that holds the centre of `outer` (a
// frame rectangle), else of the window's own screen, else of the primary screen.
QRect AvailableArea(const QWidget* window, const QRect& outer);

// The frame position and outer size of `window` in pixels, as RestoreWindowPosition takes
// them; and the same converted to twips at `dpi`.
QRect OuterGeometry(const QWidget* window);
TwipsRect ToTwips(const QRect& outer, double dpi);

class FrmMain : public QMainWindow, public MailboxView, public RuleListView {
    Q_OBJECT
public:
    // `services` stay alive as long as the window. The window is not shown until Start().
    explicit FrmMain(const Services& services, QWidget* parent = nullptr);
    ~FrmMain() override;

    // The start-up sequence; `arguments` are the command-line arguments after the program
    // name (the first one may name the settings file). Chooses the settings file, reads the
    // settings, shows the window, loads the rules, restores the password (with the version
    // notice), opens the personal details dialog when no account is known and connects when
    // Auto connect is checked. Returns when all that is done; a close of the window during
    // it stops the remaining steps, and ShutDown is then emitted from the event loop.
    void Start(const QStringList& arguments);

    // The option check marks of the Options menu.
    OptionMarks Marks() const;
    void SetMarks(const OptionMarks& marks);

    // Writes the settings as the window's close does (options, paths, period, the last
    // normal-state geometry and the window state).
    void SaveSettings();
    // The frame position and outer size of the last normal state, in pixels.
    QRect NormalGeometry() const { return normal_; }

    // One tick of the tooltip timer: `under` is the widget under the mouse cursor (may be
    // null), `active` whether this window is the active one. Hides the tooltip when not
    // active; otherwise, when `under` changed since the last tick, remembers it, makes the
    // timer tick every 5 ms and shows the tooltip text for it (none over other widgets).
    void TooltipTick(QWidget* under, bool active);
    // The tooltip text over `widget`: one per toolbar button, "" for anything else.
    QString TooltipTextFor(const QWidget* widget) const;
    // Shows `text` in the tooltip window just below the mouse cursor; "" hides it.
    void ShowTooltip(const QString& text);
    FrmHelp& Tooltip() { return *help_; }

    Pop3Session& Session() { return *session_; }
    Settings& Config() { return settings_; }
    RuleList& Rules() { return rules_; }
    RuleEngine& Engine() { return *engine_; }
    FrmStatus& Status() { return *status_; }
    const Services& Outside() const { return services_; }
    ComposeWindows& Composer() { return *compose_; }
    // The message windows that Read message(s) and Read top opened.
    MessageWindows& Readers() { return *readers_; }

    // The period timer's tick handler (Timer1 calls it every minute): a tick for the first
    // account's session and for each further account's (AccountMailbox).
    void Timer1Timer();

    // The mailboxes of the further accounts (the enabled, usable ones after the first, in the
    // settings file's order), made at the start and again after the Accounts window's OK.
    const std::vector<std::unique_ptr<AccountMailbox>>& Mailboxes() const { return accounts_; }
    // The mailbox whose lines are list source `source`; null for source 0 and unknown ones.
    AccountMailbox* MailboxOf(int source) const;
    // What the further accounts' mailboxes share with this window: the sockets' certificate
    // trusts, the selected lines' keys (MessageListModel::KeyOf) of every source, in the
    // order shown; a check of `mailbox` found `fresh` (the tray and the notification, named
    // by the account); the accounts' states or counts changed (toolbar, tray).
    CertificateTrust* Pop3Trust() const { return certificateTrust_.get(); }
    CertificateTrust* SmtpTrust() const { return smtpCertificateTrust_.get(); }
    QList<int> SelectedKeys() const;
    void AccountNewMail(AccountMailbox& mailbox, const QList<int>& fresh);
    void AccountsChanged();
    // The accounts a message can be sent from (ComposeContext::accounts): the first one
    // with this window's settings, then every further mailbox's, in their order.
    QList<ComposeAccount> SendingAccounts();
    // True from the window's close on.
    bool ShuttingDown() const { return shutDown_; }

    // The desktop around the window: the tray icon (shown when the desktop has a tray),
    // the desktop notification and a request from a second start.
    TrayIcon& Tray() { return *tray_; }
    // Shows the window (from minimised or hidden too), raises it and asks for the focus.
    void RaiseWindow();
    // The tray's Check mail now: a new connection and check of every account, as the connect
    // button starts one; an open session is ended first. Each account's check is refused with
    // the beep while a dialogue of its own session runs.
    void CheckMailNow();

    // MailboxView
    void SetStatusText(const QString& text) override;
    void ShowStatus() override;
    void HideStatus() override;
    void SetConnectedState(bool connected) override;
    void ShowSessionEnded() override;
    bool ConnectButtonDown() const override;
    void SetConnectButtonDown(bool down) override;
    void HideTooltip() override;
    bool OptionChecked(MailOption option) const override;
    void ShowPersonalDetails() override;
    // The password prompt, modal. In a check the user did not start it waits neither for the
    // answer nor with the keyboard: the prompt is shown without the focus, the desktop is
    // told (BackgroundQuestion), and the login is left out with the password empty; a
    // password typed there is the next such check's, without asking. While it is open no
    // second one is shown.
    QCoro::Task<void> AskPassword() override;
    // The password typed in the personal details, or in the prompt of a timer's check, has
    // served its login.
    void PasswordUsedWithoutAsking() override;
    bool WaitsForPassword() const override { return !backgroundPassword_.isNull(); }
    void PlaySound(const QString& path) override;
    bool OpenInTextViewer(const QString& path) override;
    // A message window (message_window.h), shown and active; its Reply, Forward and
    // Redirect find the message again by its key (FindMessage) and run as the toolbar's do.
    bool ShowMessage(const QString& path, int number, bool top) override;
    // The end of a check with Auto activate rules: the rule engine's ActivateRules on the new
    // messages, inside
    // the check's dialogue, refusing other server commands until it ends. Nothing when the
    // check was asked to stop.
    QCoro::Task<void> ActivateRules() override;
    // After a session's opening the user started, the keyboard goes on with the list.
    void SessionOpeningEnded(bool unattended) override;
    // The tray icon's counts, and the desktop notification for `fresh` when there is a
    // notification service.
    void TellNewMail(const QList<int>& fresh) override;
    // A new message's line is bold until the message is read (MarkListLineRead).
    int AddListLine(int number, bool isNew) override;
    int ListLineCount() const override;
    void ClearList() override;
    bool RemoveListLine(int number) override;
    QList<int> SelectedNumbers() const override;
    void SetListLineNumber(int row, int number) override;
    void MarkListLineRead(int number) override;
    void ListRecordsChanged() override;
    // RuleListView and MailboxView
    int ListLineNumber(int row) const override;

    // The message list's model, and the number of the first account's message on the
    // current row (0 when there is none, or when it is another account's line); the key of
    // the current row's line whatever its account (0 when none).
    MessageListModel& ListModel() { return *listModel_; }
    int CurrentNumber() const;
    int CurrentKey() const;
    // The list's column layout as the header shows it now (order, widths, sort column).
    ListLayout CurrentListLayout() const;
    // Shows the list's columns as `layout` gives them, and sorts by its sort column when
    // Sort messages is checked.
    void ApplyListLayout(const ListLayout& layout);

    // Widgets, named as the window's parts are named.
    QFrame* Pnl3D;
    QToolButton* BtnConnect;
    QToolButton* BtnDelete;
    QToolButton* BtnReadAll;
    QToolButton* BtnViewTop;
    QToolButton* BtnReply;
    QToolButton* BtnForward;
    QToolButton* BtnRedirect;
    // The message list: one row per message, in the columns of ListColumn; the filter field
    // above it shows only the rows whose subject or sender contains its text.
    QTableView* LstMessages;
    QLineEdit* TxtFilter;
    QLabel* PicStam;
    QTimer* Timer1;
    QTimer* Timer2;

    QMenu* MnuFile;
    QAction* MnuFileConnect;
    QAction* MnuToolsMailProgram;
    QAction* MnuFileExit;
    QMenu* MnuMessage;
    QAction* MnuMessageSend;
    QAction* MnuMessageDelete;
    QAction* MnuMessageReply;
    QAction* MnuMessageForward;
    QAction* MnuMessageRedirect;
    QAction* MnuMessageInfo;
    QAction* MnuMessageReadAll;
    QAction* MnuMessageReadTop;
    QAction* MnuMessageSelectAll;
    QAction* MnuMessageFind;
    QMenu* MnuRules;
    QAction* MnuRulesManage;
    QAction* MnuRulesWizard;
    QAction* MnuRulesActivate;
    QAction* MnuMessageActivateRules;
    QMenu* MnuOptions;
    QAction* MnuOptionsPersonal;
    QAction* MnuOptionsAccounts;
    QAction* MnuOptionsFiles;
    QAction* MnuOptionsPeriod;
    QAction* MnuOptionsActivateRules;
    QAction* MnuOptionsConnect;
    QAction* MnuOptionsSort;
    QAction* MnuOptionsSavePassword;
    QAction* MnuOptionsPlaySounds;
    QAction* MnuOptionsNewMailBox;
    QAction* MnuOptionsNotifyNew;
    QAction* MnuOptionsReadInViewer;
    QMenu* MnuHelp;
    QAction* MnuHelpContents;
    QAction* MnuHelpSearch;
    QAction* MnuHelpOnHelp;
    QAction* MnuHelpComment;
    QAction* MnuHelpAsk;
    QAction* MnuHelpReport;
    QAction* MnuHelpNewsletter;
    QAction* MnuHelpAbout;

signals:
    // Emitted once the window has closed and the program should end: at once, or, when the
    // window closed during Start(), from the event loop after Start() has returned.
    void ShutDown();

protected:
    // Shut-down: saves the settings, ends an open POP3 session with QUIT, hides every other
    // window of the program without asking anything, and emits ShutDown.
    void closeEvent(QCloseEvent* event) override;
    // Remembers the normal-state geometry and holds the outer minimum size.
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    // The window becoming active means the user has seen the new mail: the tray icon goes
    // back to its plain picture.
    void changeEvent(QEvent* event) override;
    // Escape in the filter field.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class AccountMailbox;
    // The accounts as the settings file now has them: the rules of the checked account and
    // the list's account names follow them, and the further accounts' mailboxes are made
    // (an unchanged account keeps its mailbox and its lines; a changed or removed one's
    // session ends and its lines go).
    void FollowAccounts();
    // The Accounts window's OK on the accounts `edited`: FollowAccounts; the mailboxes made
    // for accounts added or changed take the passwords typed for them in the window (which
    // the file keeps only with Save password) and are checked at once as the start's
    // automatic check does (Auto connect); and when the account column appears, the window
    // grows by its width where the screen has room, so that the subject keeps its own.
    void AccountsEdited(const AccountList& edited);
    // The account column's width: its captions' within a quarter of the list, then
    // KeepSubjectReadable; before the window is first shown, when it is (the list has no
    // width of its own until then).
    void SizeAccountColumn();
    // While the account column is shown and the list is too narrow for a subject of 15
    // characters, the account column gives up its width to the subject, down to 8
    // characters; the columns the user sized keep theirs.
    void KeepSubjectReadable();
    // Get Messages or the connect button, moved by the user to `down`: every further account
    // checks anew as Check mail now checks it (AccountMailbox::CheckNow), or, on the way up
    // (Disconnect from server), ends the session it has open.
    void ConnectFurtherAccounts(bool down);
    // The message buttons: usable while any account's list is.
    void UpdateMessageButtons();
    // A command on the selected lines: run by each account whose lines are selected, on its
    // own session (`first` for the first account's, `further` for another's). With no line
    // selected, the first account's command runs (and tells that nothing was selected).
    void SelectedCommand(const std::function<void()>& first,
                         const std::function<void(AccountMailbox&)>& further);
    void BuildToolbar();
    void BuildMenus();
    void BuildList();
    void WireOptions();
    void StartUpSteps(const QStringList& arguments);
    void RestoreWindowPosition(const StoredGeometry& stored);
    void RememberNormalGeometry();
    void HoldMinimumSize();
    bool IsNormalState() const;
    // Runs a command of the window with the program's top-level error handling: an error
    // that escapes it is shown with a beep, and ends the POP3 session.
    template <typename Command>
    void Guarded(Command command);
    // Guarded, and refused (with a beep) while a dialogue with the server runs; the command
    // then runs as one (Pop3Session::Dialogue). Every entry that needs the server goes
    // through it: toolbar buttons, menu entries and their shortcuts, the list's pop-up
    // menu, a double-click on a list line.
    template <typename Command>
    void ServerCommand(Command command);
    // A dialogue with the server: refused (with a beep) while one runs; else `make()` starts
    // it as a task that the session holds (Pop3Session::Hold), and this returns at once. The
    // task carries the Dialogue mark to its end, and an error that escapes it is handled as
    // Guarded handles one.
    using DialogueStep = std::function<QCoro::Task<void>()>;
    void ServerDialogue(DialogueStep make);
    // ServerDialogue for a command on listed messages, the selected ones, the current one
    // or all: a list whose session has ended is first opened again, and those lines are
    // confirmed (Pop3Session::ResumeForCommand); then `make()` runs.
    enum class Lines { Selected, Current, All };
    void ListCommand(Lines lines, DialogueStep make);
    QCoro::Task<void> ListDialogue(Lines lines, DialogueStep make);
    // ComposeCommand on the message `key` names, once ResumeForMessage has found it.
    QCoro::Task<void> ComposeForKey(MessageKey key, ComposeKind kind, bool replyAll);
    // The password prompt of the user's own login or of Save password, modal.
    void AskPasswordModal();
    void WireMessageCommands();
    void WireComposeCommands();
    void WireRuleCommands();
    void WireDesktop();
    // Reply (to all), Forward or Redirect from a message window, on the message `key` names.
    void ComposeForWindow(const MessageKey& key, ComposeKind kind, bool replyAll);
    void UpdateTray(int fresh);
    // A question of a check the user did not start waits for the user (`key` names it):
    // the tray icon carries its mark and `summary`, and the desktop shows a notification
    // (`summary`, `detail`). Settled: it no longer waits.
    void BackgroundQuestion(const QString& key, const QString& summary, const QString& detail);
    void BackgroundQuestionSettled(const QString& key);
    void AskPasswordWithoutWaiting();

    Services services_;
    // The prompts of everything below: those of `services_`, but without waiting or taking
    // the keyboard while a check the user did not start runs.
    std::unique_ptr<BackgroundPrompts> background_;
    Settings settings_;
    RuleList rules_{RuleRecord{}};
    // The certificate window's prompt when Services brings none, and the trusts that the
    // POP3 and the SMTP sockets ask (each keeps its own servers' fingerprints).
    std::unique_ptr<CertificatePrompt> ownCertificatePrompt_;
    std::unique_ptr<StoredCertificateTrust> certificateTrust_;
    std::unique_ptr<StoredCertificateTrust> smtpCertificateTrust_;
    std::unique_ptr<Pop3Session> session_;
    std::unique_ptr<ComposeWindows> compose_;
    std::unique_ptr<MessageWindows> readers_;
    std::unique_ptr<RuleEngine> engine_;
    std::vector<std::unique_ptr<AccountMailbox>> accounts_;
    bool firstConnected_ = false;  // the first account's SetConnectedState
    int firstFresh_ = 0;           // the first account's new messages, for the tray
    int firstId_ = 1;              // the first account's number (AccountRecord::Id)
    // The first account's Enabled: unchecked, its session is not opened by the timer, the
    // start-up's automatic check or Check mail now (the user's own connect still opens it),
    // for a user whose mail is all in further (IMAP) accounts.
    bool firstEnabled_ = true;
    FrmStatus* status_ = nullptr;
    FrmHelp* help_ = nullptr;
    TrayIcon* tray_ = nullptr;
    MessageListModel* listModel_ = nullptr;
    // Sorts the list as Sort messages and Settings::List say: by the sort column, or in the
    // server's order when the option is off (no sort mark in the header).
    void ApplyListSorting();
    // A click on the header of `column`: sorted by it (the option switched on), or, when it
    // is the sort column already, the other way round.
    void HeaderClicked(int column);
    // Around a reset of the list's model (sorting, filtering, new lines shown in a sorted or
    // filtered list): the selected and current messages and the top row, kept by number.
    void RememberListState();
    void RestoreListState();
    QList<int> keptSelection_;
    int keptCurrent_ = 0;
    int keptTop_ = 0;
    QPointer<FrmRuleWizard> wizard_;  // the open rule wizard, if any
    QPointer<QWidget> lastUnder_;  // the tooltip timer's widget of the previous tick
    QRect normal_;                 // last normal-state frame position and outer size (pixels)
    bool starting_ = false;
    bool shutDown_ = false;
    bool accountColumnUnsized_ = false;  // SizeAccountColumn waits for the first show
    bool programMovesButton_ = false;  // SetConnectButtonDown is moving the connect button
    bool connectRefused_ = false;      // the user's last press of it was refused
    // The personal details were confirmed with a password, with Save password off, and no
    // login has used it yet: it answers the next password prompt, which then does not open.
    // Switching Save password forgets it.
    bool passwordFromDetails_ = false;
    QPointer<FrmPassword> backgroundPassword_;  // the prompt of AskPasswordWithoutWaiting
    QString typedPassword_;  // typed there, for the next check the user did not start
    bool passwordTyped_ = false;
    QList<QPair<QString, QString>> waitingQuestions_;  // key and summary, oldest first
};

}  // namespace kel
