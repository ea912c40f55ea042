// The mailbox of a further account: every enabled, usable account after the first one is
// checked by one of these, beside the main window's own session of the first account, each
// on its own period and in the background.
//
// An AccountMailbox owns what the account's dialogues need: a copy of the main window's
// settings with the account's values applied (ApplyAccount), its POP3 session, its rule
// engine (naming the account, so that rules of other accounts are left out), its compose
// windows (which send through the account's own identity and gateway), its status window
// and its own prompts, which never wait nor take the keyboard while a check the user did not
// start runs. It is the session's MailboxView and the engine's RuleListView over one source
// of the main window's list model: its lines are keyed MessageListModel::KeyOf(source, n),
// and it sees, counts, clears and selects only those. What is shared goes to the main window:
// the option marks, sounds, the text viewer, the message windows, the tray's counts and the
// desktop notification (which names the account).
//
// Its "connect button" is a state of its own; the session moves it through
// SetConnectButtonDown as it moves the main window's. A command of the user on it (Check,
// a command on its lines) is refused with the beep while its own dialogue runs; another
// account's dialogue never holds it. Whatever the user did not start on the account (the
// timer's check, the automatic one at the start) asks nothing that waits or takes the
// keyboard, the password prompt included.
//
// An IMAP account (AccountKind::Imap) is the same view over the same Pop3Session, which
// holds its dialogue mark, records, seen store and prompts, with an ImapWatch driving its
// dialogue with the server instead of the session's POP3 one (mailbox/imap_watch.h): the
// check, the IDLE, Read, Delete, and the message of a Reply, Forward or Redirect; its rule
// engine deletes and reads through it (RuleEngine::MessageServer). Read top reads the whole
// message (IMAP has no "top" of a message to ask for short of parsing its structure).
//
// Lifetime: the main window makes and destroys these; each one is destroyed before the
// window's list model and outlives none of the main window's parts. A dialogue suspended
// when it is destroyed ends by SessionGone, as the first account's does.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/accounts.h"
#include "app/settings.h"
#include "mailbox/imap_watch.h"
#include "mailbox/pop3_session.h"
#include "platform/background_prompts.h"
#include "rules/rule_engine.h"

namespace kel {

class ComposeWindows;
class FrmMain;
class StoredCertificateTrust;
class FrmPassword;
class FrmStatus;
struct MessageKey;
enum class ComposeKind;

class AccountMailbox : public QObject, public MailboxView, public RuleListView {
    Q_OBJECT
public:
    // The account `record` of the main window `window`, shown as list source `source` (one
    // the window's model has already). `window` outlives this object.
    AccountMailbox(FrmMain& window, const AccountRecord& record, int source);
    ~AccountMailbox() override;

    const AccountRecord& Record() const { return record_; }
    int Source() const { return source_; }
    Pop3Session& Session() { return *session_; }
    // The IMAP dialogue of an IMAP account; null for POP3.
    ImapWatch* Imap() { return imap_.get(); }
    RuleEngine& Engine() { return *engine_; }
    Settings& Config() { return settings_; }
    ComposeWindows& Composer() { return *compose_; }
    // The account's new messages since the user last looked (for the tray's counts).
    int Fresh() const { return fresh_; }
    void SetFresh(int fresh) { fresh_ = fresh; }
    // The account's connect button: down while its session is open or opening.
    bool ButtonDown() const { return buttonDown_; }
    // Whether the message commands are usable on its lines (a session open, or ended by
    // itself with its list still shown).
    bool Connected() const { return connected_; }

    // The period timer's tick (Pop3Session::TimerTick).
    void TimerTick();
    // Auto connect at the start: the program's own session, ending when idle.
    void OpenAutomatically();
    // The tray's Check mail now for this account: an open session is ended, and a new one
    // opened, as a press of the connect button. Refused with the beep while its dialogue runs.
    void CheckNow();
    // Disconnect from server, as the user asks it of every account: an open session ends
    // (QUIT). Refused with the beep while its dialogue runs; nothing when none is open.
    void Disconnect();
    // A command on this account's listed lines, as the main window runs one on its own: a
    // dialogue of this session (refused with the beep while one runs), which first opens a
    // session that has ended again and confirms the lines (ResumeForCommand). `all`: every
    // line of the account; else the selected ones.
    using Operation = std::function<QCoro::Task<void>(Pop3Session&)>;
    void ListCommand(bool all, Operation operation);
    // The message commands on the selected lines of this account: `operation` (POP3's
    // DeleteMessages, ReadMessages, ReadTopOfMessages) through ListCommand, or for an IMAP
    // account its own command of that kind.
    enum class LineCommand { Delete, Read, ReadTop };
    void MessageCommand(LineCommand command, Operation operation);
    // Message information: needs no server, but runs as a dialogue of this session.
    void InfoCommand();
    // Reply, Forward or Redirect on this account's message `number`, composed from its
    // session into a window that sends through its identity.
    void ComposeCommand(ComposeKind kind, int number, bool replyAll);
    // The program's end: every send of its windows stops, the session ends with QUIT, and
    // an open password prompt closes.
    void EndForShutdown();

    // MailboxView
    void SetStatusText(const QString& text) override;
    void ShowStatus() override;
    void HideStatus() override;
    void SetConnectedState(bool connected) override;
    void ShowSessionEnded() override;
    bool ConnectButtonDown() const override { return buttonDown_; }
    void SetConnectButtonDown(bool down) override;
    void HideTooltip() override {}
    bool OptionChecked(MailOption option) const override;
    // A further account is edited in the Accounts window: nothing is shown here.
    void ShowPersonalDetails() override {}
    // The password of the record; from the keyring when its source is the keyring (with the
    // account's SMTP password, when the record has none); else
    // asked without the focus, naming the account (the next check uses what was typed).
    // A check the user started waits for the prompt.
    QCoro::Task<void> AskPassword() override;
    bool WaitsForPassword() const override { return !backgroundPassword_.isNull(); }
    void PlaySound(const QString& path) override;
    bool OpenInTextViewer(const QString& path) override;
    bool ShowMessage(const QString& path, int number, bool top) override;
    QCoro::Task<void> ActivateRules() override;
    void TellNewMail(const QList<int>& fresh) override;
    int AddListLine(int number, bool isNew) override;
    int ListLineCount() const override;
    void ClearList() override;
    bool RemoveListLine(int number) override;
    QList<int> SelectedNumbers() const override;
    int ListLineNumber(int row) const override;
    void SetListLineNumber(int row, int number) override;
    void MarkListLineRead(int number) override;
    void ListRecordsChanged() override;

private:
    using Step = std::function<QCoro::Task<void>()>;
    // A dialogue of this session: refused with the beep while one runs; else held by the
    // session until it ends. An error that escapes it is shown and ends the session.
    void Dialogue(Step make);
    QCoro::Task<void> ComposeForKey(MessageKey key, ComposeKind kind, bool replyAll);
    // The rules' composition (RuleEngine::ComposeFromMessage); for IMAP the message is read
    // whole first, so that the composition finds it in its file.
    QCoro::Task<bool> ComposeForRule(int number, int rule, bool sendNow, QString prefix,
                                     bool include, bool quote);
    void AskPasswordWithoutWaiting();
    // Whether what the session does now is not the user's command on this account: the
    // timer's check, the start-up's automatic one, the idle end. Its prompts then neither
    // wait nor take the keyboard.
    bool InBackground() const;

    FrmMain& window_;
    AccountRecord record_;
    int source_;
    Settings settings_;
    std::unique_ptr<BackgroundPrompts> background_;
    std::unique_ptr<Pop3Session> session_;
    std::unique_ptr<StoredCertificateTrust> imapTrust_;
    std::unique_ptr<ImapWatch> imap_;
    std::unique_ptr<RuleEngine> engine_;
    std::unique_ptr<ComposeWindows> compose_;
    FrmStatus* status_ = nullptr;
    bool buttonDown_ = false;
    bool connected_ = false;
    bool userCommand_ = false;  // a command of the user on this account runs (InBackground)
    int fresh_ = 0;
    QPointer<FrmPassword> backgroundPassword_;
    QString typedPassword_;  // typed in the prompt without waiting, for the next check
    bool passwordTyped_ = false;
};

}  // namespace kel
