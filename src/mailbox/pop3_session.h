// The life of the main window's POP3 connection (RFC 1939): connect, greeting, USER and
// PASS, the mail check, abandoning the dialogue, and the end with QUIT.
//
// Pop3Session holds the dialogue and its state; the main window shows it. The window side is
// reached only through MailboxView, so this module needs no widgets. Everything runs on the
// window thread, and nothing of it waits: each dialogue (the session's opening, the check,
// the message commands, a resumed session, the rule run) is a coroutine (a QCoro task) that
// is suspended at every wait on the socket, the time-out or the user's answer, and resumed
// from the event loop. The command that starts one returns at once; the session holds the
// task until it ends (Hold). Meanwhile any view handler (Stop, a disconnect click, a timer
// tick, the peer closing) and the dialogues of other sessions run; every step re-reads the
// state it depends on after a wait.
//
// Lifetime: a dialogue may be suspended when its session is destroyed (the main window
// closed). Every wait of a dialogue goes through Pop3Session::Wait, which, once the session
// is gone, throws SessionGone instead of returning: the frames unwind without touching the
// session, and no handler of TransferError or std::exception runs, since SessionGone is
// neither. Guards in the frames hold QPointers or the session's alive token.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "mailbox/mail_check.h"
#include "mailbox/seen_messages.h"
#include "platform/line_socket.h"
#include "platform/prompts.h"
#include "rules/rule_table.h"

namespace kel {

struct Settings;

// Check marks of the Options menu that the mailbox dialogues read.
enum class MailOption {
    SavePassword,
    PlaySounds,
    ActivateRules,
    NewMailBox,
    NotifyNewOnly,
    ReadInTextViewer,  // Read message(s) and Read top show the file in the text viewer
};

// What the mailbox dialogues need from the main window.
class MailboxView {
public:
    virtual ~MailboxView() = default;

    // The status window: its text, shown, hidden.
    virtual void SetStatusText(const QString& text) = 0;
    virtual void ShowStatus() = 0;
    virtual void HideStatus() = 0;

    // File menu caption, Run rules entry and the six message buttons (with their glyphs).
    virtual void SetConnectedState(bool connected) = 0;
    // A session that ended by itself after its idle time: the File menu offers to connect,
    // and the message commands stay, for the list that is still shown.
    virtual void ShowSessionEnded() = 0;

    // The latching connect button. Setting it to a new state runs
    // Pop3Session::ToggleConnection with that state, as a click would.
    virtual bool ConnectButtonDown() const = 0;
    virtual void SetConnectButtonDown(bool down) = 0;
    virtual void HideTooltip() = 0;

    virtual bool OptionChecked(MailOption option) const = 0;

    // Modal dialogs: the personal details (may change the account) and the password prompt
    // (sets Settings::PopPassword, or leaves it empty on Cancel). The password prompt is
    // awaited: the dialogue is suspended until it has been answered (or, for a check the
    // user did not start, until it has been shown without waiting).
    virtual void ShowPersonalDetails() = 0;
    virtual QCoro::Task<void> AskPassword() = 0;
    // A login went out with the password already known, without asking.
    virtual void PasswordUsedWithoutAsking() {}
    // A password prompt that does not wait (a check the user did not start) is still open.
    virtual bool WaitsForPassword() const { return false; }

    // Plays a sound file when Play sounds is checked.
    virtual void PlaySound(const QString& path) = 0;
    // Starts the text viewer on a file; false (after telling the user) when it failed.
    virtual bool OpenInTextViewer(const QString& path) = 0;
    // Shows the message file `path` of message `number` decoded in a message window of its
    // own (`top`: the file holds the top of the message only); false (after telling the
    // user) when it could not be shown.
    virtual bool ShowMessage(const QString& path, int number, bool top) = 0;
    // Runs the rules over every listed message (the run after a check); the check waits for
    // the run to end.
    virtual QCoro::Task<void> ActivateRules() = 0;
    // A check found mail; `fresh` are the numbers of the new messages (NewMessageNumbers).
    // Tells the desktop (tray icon, notification) without waiting for anyone; the message
    // box is the check's own.
    virtual void TellNewMail(const QList<int>& fresh) = 0;

    // The message list, one line per message of Pop3Session::Messages, which it shows
    // (subject, sender, date, size) from the record that the line's number names. Rows
    // here count the lines in the server's order, whatever order the list shows and
    // whichever lines its filter hides. Appends a line carrying message number `number`
    // (shown as new when `isNew`), its record already filled, and returns its row (-1 when
    // the number is already listed); counts, clears, removes the line carrying `number`
    // (false when none does), and gives the numbers of the selected lines (only shown lines
    // can be selected) in the order shown, top to bottom.
    virtual int AddListLine(int number, bool isNew) = 0;
    virtual int ListLineCount() const = 0;
    virtual void ClearList() = 0;
    virtual bool RemoveListLine(int number) = 0;
    virtual QList<int> SelectedNumbers() const = 0;
    // The message number line `row` (from 0) carries, -1 when there is no such line; and
    // gives the line another number (a new session numbers the messages afresh).
    virtual int ListLineNumber(int row) const = 0;
    virtual void SetListLineNumber(int row, int number) = 0;
    // The whole message `number` has been shown to the user: its line no longer shows it
    // as new.
    virtual void MarkListLineRead(int /*number*/) {}
    // The records of the listed messages changed after their lines were added (the sizes
    // came): the list shows and sorts them anew.
    virtual void ListRecordsChanged() {}
    // The opening of a session (Pop3Session::OpenSession) has ended, however it ended;
    // `unattended`: it was the check of the period timer (Pop3Session::AutoCheck).
    virtual void SessionOpeningEnded(bool /*unattended*/) {}
};

// Thrown out of a wait of a dialogue whose session was destroyed while it waited
// (Pop3Session::Wait). Deliberately no std::exception and no TransferError: no handler in the
// dialogues catches it, so the frames unwind with their destructors only, and the task that
// held the dialogue ends with it.
struct SessionGone {};

class Pop3Session : public QObject {
    Q_OBJECT
public:
    // The main window's time-out for one wait on the socket.
    static constexpr int kDefaultTimeoutMs = 10000;

    // `view`, `prompts`, `settings` and `rules` are owned by the caller and outlive the
    // session.
    Pop3Session(MailboxView& view, Prompts& prompts, Settings& settings, const RuleList& rules,
                QObject* parent = nullptr);

    ~Pop3Session() override;

    LineSocket& Socket() { return socket_; }
    MailboxView& View() { return view_; }
    Prompts& Ask() { return prompts_; }
    Settings& Config() { return settings_; }
    const RuleList& Rules() const { return rules_; }

    // Program-wide dialogue state.
    bool AbortRequested = false;
    // Set with AbortRequested when the wait that ended was cut by the time-out (not by Stop);
    // cleared wherever AbortRequested is cleared for a new wait, and by ReadLine.
    bool WaitTimedOut = false;
    // The check under way was started by the period timer; its boxes neither wait nor take
    // the keyboard (platform/background_prompts.h). Set from the tick to the check's end.
    bool AutoCheck = false;
    bool IgnoreConnectButton = false;
    QString LastReply;
    MessageList Messages{MessageInfo{}};  // slot 0 unused
    int MessageCount = 0;
    // Whether a check of this session asked CAPA and the server listed PIPELINING (RFC 2449
    // section 6.6); cleared by Connect.
    bool PipeliningOffered = false;
    // Whether the last check got the messages' ids, so that new and seen were told apart.
    bool UidsListed = false;
    // The ids and summaries of the last check of the account; kept from check to check.
    SeenMessages Seen;

    // One dialogue with the server at a time, per session (the sessions of other accounts run
    // their own beside it). A Dialogue object marks one from its start to its end; it lives
    // in the dialogue's coroutine frame, so the mark holds while the dialogue is suspended.
    // They nest, and when the outermost ends the status window is hidden, however the
    // dialogue ended. Every command that needs the server (connect, disconnect, the
    // message commands, the timer's check, a rule run) asks DialogueRunning() first and is
    // refused with the beep while one runs.
    class Dialogue {
    public:
        explicit Dialogue(Pop3Session& session);
        ~Dialogue();
        Dialogue(const Dialogue&) = delete;
        Dialogue& operator=(const Dialogue&) = delete;

    private:
        QPointer<Pop3Session> session_;
    };
    bool DialogueRunning() const { return dialogueDepth_ > 0; }

    // Keeps `dialogue`, a task that has begun (and took its Dialogue mark as it began), until
    // it has ended; returns at once. Tasks that have ended are dropped. Destroying the session
    // lets go of the tasks it holds; one that is suspended then ends at its next resumption
    // by SessionGone.
    void Hold(QCoro::Task<void> dialogue);

    // A command of the user's that talks to the server: refused with the beep while a
    // dialogue runs; otherwise `step` runs as a dialogue of its own (Hold), with the Dialogue
    // mark, and returns at once. A failure that escapes it (std::exception) is told, and a
    // session it left half open (connected, or the view's button still down) ends. False
    // when refused.
    bool RunCommand(std::function<QCoro::Task<void>()> step);

    // Awaits `task` (a wait on this session's socket, the user or another dialogue step) and
    // returns its result or rethrows what it threw, unless the session was destroyed
    // meanwhile: then throws SessionGone, whatever the task gave. Every co_await of a
    // dialogue that can outlive the session goes through it.
    template <typename T>
    QCoro::Task<T> Wait(QCoro::Task<T> task);
    // Gives the thread's event loop one turn (the windows repaint, timers and clicks run)
    // and resumes; throws SessionGone as Wait does. For loops that run long without a wait.
    QCoro::Task<void> Yield();
    // The token that turns false when the session is destroyed, for guards in dialogue frames
    // that must not touch it then.
    std::shared_ptr<const bool> Alive() const { return alive_; }

    // The connect button's handler: opens the session (connect, greeting, login, check) when
    // `pressed`, ends it otherwise (at once). The opening is a dialogue of its own, which this
    // starts (Hold) and returns; it holds its Dialogue mark to its end. Never throws.
    void ToggleConnection(bool pressed);
    // The opening of a session as a task: connect, greeting, STLS, login and the check, then
    // settling the window. Throws nothing but SessionGone.
    QCoro::Task<void> OpenSession();
    // The File menu's connect entry, also used by the timer and the abort tests: flips the
    // connect button, which runs ToggleConnection with the opposite of its former state.
    void FileMenuAction();
    // The status window's Stop: asks the running dialogue to stop, and ends the wait under
    // way at once (a connect, or a read, which returns as a time-out would but without the
    // time-out notice); the dialogue, resumed from the event loop, then ends at its test,
    // without a message. Only this session's dialogue is touched.
    void RequestStop();
    // The period timer's tick: counts a minute and starts an automatic check when the period
    // is reached or passed and no connection is open or opening. A session the program
    // opened by itself (EndsWhenIdle) is ended first, so that the check sees the maildrop
    // afresh (a POP3 session sees it as it was at the login, RFC 1939 section 8); a session
    // opened by hand stays, and the tick only counts. While another dialogue runs, the check
    // is refused with the beep and is due again at the next tick (a tick during a dialogue
    // of an open session only counts).
    void TimerTick();
    // Opens a session as the program's own, not the user's: the timer's check and Auto
    // connect at start-up. It ends by itself after its idle time (EndIdleSession).
    void OpenAutomatically();
    // Whether the open session (or the one being opened) ends by itself after
    // Settings::IdleSeconds without a dialogue: opened by the program (OpenAutomatically), or
    // opened again for a command on a list whose session had ended (ResumeForCommand). A
    // session opened by hand stays open until the user ends it.
    bool EndsWhenIdle() const { return endsWhenIdle_; }
    // The idle time has passed without a dialogue: a session that EndsWhenIdle is ended with
    // QUIT, as the server ends an idle session: the list and its records (with their
    // files) stay, the connect button is up and the message commands stay usable
    // (ResumeForCommand). Nothing while a dialogue runs: its end starts the idle time again.
    void EndIdleSession();
    // Before a message command on the lines of the messages numbered `needed`: when the
    // list's session has ended (by itself, or closed by the server), logs in again without
    // asking for the password (the one of the session; asked only when there is none), and
    // confirms by UIDL and LIST that each of those lines still shows the same message, with
    // the same id and the same size (MatchListedMessages); the lines and records then carry
    // this session's numbers, and true is returned. When a needed line's message can not be
    // matched so (it is gone, it changed, or the server gives no ids), nothing is done to
    // any: the list is read again by a check and the user is told; false. False too, after
    // telling the user, when the session can not be opened. True at once with an open
    // session, an empty list or nothing `needed`. The session it opens EndsWhenIdle.
    QCoro::Task<bool> ResumeForCommand(QList<int> needed);
    // True when the server closed (or reset) the last connection; cleared by Connect.
    bool ServerClosed() const { return serverClosed_; }
    // The milliseconds of idle time left before EndIdleSession, -1 when none is counted.
    int IdleTimeLeft() const;

    // The start of a check: deletes the files of the last check's records, empties Messages
    // (slot 0 remains) and the list lines that a session closed by the server left.
    void ForgetMessages();

    // Ends the session after a dialogue lost step with the server: releases the connect
    // button when it is down (which runs the disconnect branch), else runs that branch.
    void EndSession();
    // After a wait that ended without its line (time-out or Stop) or with AbortRequested set:
    // tells the user when it was a time-out (naming `awaited`, for example "answer to
    // STAT"), then ends the session.
    void AbandonDialogue(const QString& awaited);
    // A reply that does not fit the command `command`: tells the user (with the reply's
    // start), and ends the session, since what follows can not be told from the next answer.
    void ReplyDoesNotFit(const QString& command, const QString& reply);
    // "Sorry, the mail server has generated a timeout error." with a second part naming the
    // host, the port, what was awaited and the time-out.
    QString TimeoutText(const QString& awaited) const;
    // Reads one reply line (WaitTimedOut cleared first). nullopt when the wait ended without
    // one: time-out (WaitTimedOut set) or Stop. Throws TransferError, and SessionGone (Wait).
    QCoro::Task<std::optional<QByteArray>> ReadLine();
    const PeriodTimer& Period() const { return period_; }

    // Steps of the session, public for the commands that reuse them.
    QCoro::Task<void> Connect();
    // The greeting, STLS, the login (with the password known when `reusePassword`) and the
    // check, on a connection just opened; an error that escapes them is told and ends the
    // session.
    QCoro::Task<void> StartSession(bool reusePassword);
    // With "STLS required": CAPA, STLS and the TLS handshake after the greeting. False,
    // after telling the user why and closing the connection, when the server does not offer
    // STLS, refuses it, or the handshake fails; the password is then never sent.
    QCoro::Task<bool> StartTls();
    QCoro::Task<bool> Login();
    // USER and PASS with Settings::PopPassword as it stands: the part of Login after the
    // password step.
    QCoro::Task<bool> SendCredentials();

    // Most lines a CAPA reply may have before it is taken as no POP3 reply.
    static constexpr int kMaxCapabilityLines = 100;

    // CAPA (RFC 2449 section 5): sends it and reads the reply. True with the capability
    // lines of the list in `capabilities` (as sent, up to the "." line), or with none when
    // the server answered anything but "+OK" (a server without CAPA). False when the
    // dialogue ended meanwhile: the wait ended without its line (the user told of a
    // time-out, the session ended), or the list ran past kMaxCapabilityLines (taken as no
    // POP3 reply, the session ended). Throws TransferError as ReadLine does.
    // `capabilities` must outlive the task.
    QCoro::Task<bool> AskCapabilities(QList<QByteArray>& capabilities);

    // The name of the session's account in what it tells ("New mail arrived for Work."),
    // set while the program checks more than one account; "" names none. Untrusted text (the
    // user's own), shown as plain text.
    QString AccountName;

    // Beeps and shows `text` as an error, unless the program is ending.
    void ReportError(const QString& text);
    // A DELE of this connection was accepted. The server removes the message only when the
    // session ends with QUIT (RFC 1939 section 6); a server that ends the session itself
    // (an inactivity time-out) keeps it, and the user is told so.
    void NoteDeletion() { ++pendingDeletions_; }
    int PendingDeletions() const { return pendingDeletions_; }
    // ReportError for a dialogue that goes on once the user has closed the box: the dialogue
    // is suspended until then (Prompts::Ask); throws SessionGone as Wait does.
    QCoro::Task<void> TellError(QString text);


    // True while the session that `serial` was taken from is still the current one; a
    // disconnect or a new connect ends it. A dialogue that is unwound by such a change stays
    // quiet about the error that ended it.
    quint64 SessionSerial() const { return serial_; }

    // Takes over a temporary file that no message record owns (the top of a message shown in
    // the viewer); it is deleted when the session object is destroyed, at the program's end,
    // because the viewer may still be reading it at disconnection.
    void AdoptScratchFile(const QString& path) { scratchFiles_.append(path); }

    // Ends the connection as the program's shut-down does: QUIT when connected, then close,
    // and deletes every message file of the session. From then on the session shows no
    // more errors.
    void EndForShutdown();

signals:
    // The outermost Dialogue has ended: no dialogue runs now (emitted after the status window
    // was hidden and the idle time started).
    void DialoguesEnded();

private:
    // The greeting, STLS when required, and the login (the password asked for unless
    // `reusePassword` and one is known). False when the dialogue ended (AbortRequested set).
    QCoro::Task<bool> GreetAndLogin(bool reusePassword);
    // After a check: a session that found nothing is ended with QUIT; otherwise the window
    // shows the open session, or, when the connection closed meanwhile, the button up.
    void SettleAfterCheck();
    // "Can not connect to host." with the host, the port and the reason.
    void ReportConnectFailure();
    // The outermost dialogue ended: a session that EndsWhenIdle counts its idle time anew.
    void DialogueEnded();
    void OnPeerClosed();
    void OnTimedOut();
    void OnUnsolicitedData();
    // Reads the reply to USER or PASS into LastReply (emptied first). False when the wait
    // ended without it: the user is told of a time-out, and the session is ended.
    QCoro::Task<bool> ReadLoginReply(QString command);
    // Deletes the temporary files of every record and forgets them.
    void DeleteMessageFiles();
    // QUIT when the connection is open; a failure to send it is ignored.
    void SendQuitIfConnected();

    MailboxView& view_;
    Prompts& prompts_;
    Settings& settings_;
    const RuleList& rules_;
    LineSocket socket_;
    PeriodTimer period_;
    quint64 serial_ = 0;
    int dialogueDepth_ = 0;
    quint16 port_ = 110;
    bool shuttingDown_ = false;
    bool endsWhenIdle_ = false;
    bool openingAutomatically_ = false;
    bool serverClosed_ = false;
    int pendingDeletions_ = 0;  // DELEs accepted on this connection, not yet committed
    quint64 openings_ = 0;  // counts the OpenSession dialogues begun
    QTimer idleTimer_;
    QStringList scratchFiles_;
    std::vector<QCoro::Task<void>> dialogues_;  // Hold: the dialogues that have not ended
    // True while the session lives; false from the start of its destructor on.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <typename T>
QCoro::Task<T> Pop3Session::Wait(QCoro::Task<T> task) {
    const std::shared_ptr<const bool> alive = alive_;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) throw SessionGone{};
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) throw SessionGone{};
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

// Account parts: the host after the last "@" and the user name before it, so that a login
// that is itself an address ("ann@example.com@pop.example.com") keeps its own "@". Without
// an "@" the whole account is the user and the host is empty.
QString AccountUser(const QString& account);
QString AccountHost(const QString& account);

// The mailbox address of the account, for outgoing mail: the login when it is itself an
// address ("ann@example.com@pop.example.com" gives "ann@example.com"), else the whole
// account ("bob@example.com").
QString AccountAddress(const QString& account);

// Whether the capability lines of a CAPA reply (Pop3Session::AskCapabilities) name the
// capability `name`: the first word of a line, in any letter case (RFC 2449 section 6).
bool HasCapability(const QList<QByteArray>& capabilities, QByteArrayView name);

}  // namespace kel
