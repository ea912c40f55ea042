// The dialogue of an IMAP account (imap_session.h) beside the POP3 ones: its check, its
// wait for new mail with IDLE, and its commands on the listed messages (read, delete, the
// message for a reply).
//
// An ImapWatch works through the account's Pop3Session, which here is the part every kind of
// account shares: one dialogue at a time (Pop3Session::Dialogue, DialogueRunning), the
// records of the listed messages (Messages, numbered from 1 in the folder's UID order), the
// seen messages' store (Seen, keyed ImapMessageKey), the view of its lines (MailboxView) and
// its prompts. Its own connection is an ImapSession; the Pop3Session's socket stays closed.
// The end of a check (sound, new-mail box, notification, tray counts) is the POP3 check's
// own AnnounceMail.
//
// After a check, where the server offers IDLE the connection stays open and idles: a message
// delivered (EXISTS) or removed (EXPUNGE) by anyone makes it check again at once, as the
// program's own check (no window takes the keyboard). The session renews the IDLE before
// 29 minutes and makes a dropped connection again after 2 s, the delay doubling to 5
// minutes; the user is told once, without the focus, when kFailuresBeforeTelling attempts in
// a row have failed (a refused login at once), and the count starts again once the
// connection is back. Without IDLE
// the connection is closed after the check, and the period timer (TimerTick) checks again.
// A command of the user ends the IDLE first (DONE) and resumes it afterwards. Every wait on
// the server has the session's time-out, and every step runs on the event loop: a stalled
// server holds only this account.
//
// Lifetime: made and owned by the account's view (AccountMailbox) with its Pop3Session,
// which outlives it. Destroying it while a step waits is safe: the step ends at its next
// resumption without touching either.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "mailbox/imap_session.h"
#include "mailbox/mail_check.h"

namespace kel {

class CertificateTrust;
class Pop3Session;

class ImapWatch : public QObject {
    Q_OBJECT
public:
    // Failed attempts in a row (reconnections of the IDLE, checks the user did not start)
    // before the user is told that the account can not be reached.
    static constexpr int kFailuresBeforeTelling = 4;
    static constexpr int kFirstRetryMs = 2000;
    static constexpr int kMostRetryMs = 5 * 60 * 1000;

    // `host` (see above) outlives this object. `account` names the server, the login and the
    // folder (its password is taken at each opening: Settings::PopPassword after
    // MailboxView::AskPassword, or the password command); `seenName` is the name its seen
    // keys are kept under (SeenMessages::Use); `markSeen`: a message read is marked \Seen.
    ImapWatch(Pop3Session& host, ImapAccount account, QString seenName, bool markSeen,
              CertificateTrust* trust, QObject* parent = nullptr);
    ~ImapWatch() override;

    ImapSession& Session() { return *session_; }
    // Whether the connection idles now (waits for news of the folder).
    bool Idling() const { return session_->IsIdling(); }
    // The failed attempts in a row since the last success.
    int Failures() const { return failures_; }
    // The UID of listed message `number`; 0 for none.
    quint32 UidOf(int number) const;

    // Starts a check as a dialogue of the host and returns: the user's (`automatic` false:
    // refused with the beep while a dialogue runs; errors are told at once), or the
    // program's own (its failures are counted; while a dialogue runs it is done after it).
    void StartCheck(bool automatic);
    // The period timer's minute: without an idling connection, a check of the program's own
    // once `checkPeriod` minutes have passed since the last.
    void TimerTick(int checkPeriod);
    // Ends the IDLE and the connection, and stops waiting for news; the lines stay, and the
    // commands open a connection again. The next check or command resumes the IDLE.
    void Close();
    // The program's end: LOGOUT when connected (not waited for), then closed.
    void EndForShutdown();

    // The commands on the listed messages `numbers` (MailboxView::SelectedNumbers), each a
    // step of a dialogue the caller runs within Around (which ends the IDLE before and
    // resumes it after); they open the connection when it is closed. Errors are told; the
    // steps throw SessionGone only.
    //
    // Read message(s): each message whole (BODY.PEEK[], kept in its record's TempFile, so
    // that a second read asks nothing), shown as the POP3 read shows one (the text viewer
    // or a message window); with markSeen it is marked \Seen afterwards.
    QCoro::Task<void> Read(QList<int> numbers);
    // Delete message(s): asks "Would you like to delete N message(s)?", then removes exactly
    // those messages (UID EXPUNGE). A server without UIDPLUS could only EXPUNGE every
    // message marked \Deleted: when that would remove others too, the user is told how many
    // and nothing is changed unless they agree. The lines of the removed messages go.
    QCoro::Task<void> Delete(QList<int> numbers);
    // The file of message `number` whole (fetched as Read fetches it, not shown); "" after
    // telling the user when it could not be had.
    QCoro::Task<QString> Fetch(int number);
    // A rule's deletion of message `number`: as Delete without the question (the rule has
    // asked when it asks), its line removed once the server has removed it. Without UIDPLUS
    // it removes the message only when no other message is marked \Deleted; otherwise the
    // user is told and nothing is changed.
    QCoro::Task<void> RemoveByRule(int number);
    // Whether a rule run may go on: not closed (Close) nor ending.
    bool Reachable() const { return !closed_ && !shuttingDown_; }
    // Runs `step` (a rule run) with the IDLE paused around it.
    QCoro::Task<void> Around(std::function<QCoro::Task<void>()> step);

signals:
    // A check has ended (whatever its outcome); for the windows and the tests.
    void CheckEnded();

private:
    // A dialogue of the host running `step`, with the IDLE paused around it.
    void RunDialogue(std::function<QCoro::Task<void>()> step, bool automatic);
    // `news`: started by IDLE's news (or a connection made again), which announces only new
    // mail.
    QCoro::Task<void> CheckStep(bool automatic, bool news);
    void StartNewsCheck();
    // Removes `uids` (the lines of `numbers`), asking about others marked \Deleted when the
    // server lacks UIDPLUS (`askOthers`; else such a deletion is refused with a message).
    QCoro::Task<void> Remove(QList<int> numbers, bool askOthers);
    // Opens the connection when it is not open: the password, the login, EXAMINE. False
    // (nothing told) when no password is to be had now.
    QCoro::Task<bool> Open();
    // Ends a running IDLE and waits until it has.
    QCoro::Task<void> PauseIdle();
    // Idles when the server offers it and nothing else runs; a check that became due
    // meanwhile is started instead.
    void ResumeIdle();
    QCoro::Task<void> IdleLoop();
    // The records and lines of a check's result.
    void TakeCheck(const ImapCheck& check);
    // `error` of a step: told now (the user's command), or counted and told once after
    // kFailuresBeforeTelling (the program's own).
    void Failed(const ImapError& error, bool automatic);
    void Succeeded();
    QString FailureText(const QString& reason) const;

    Pop3Session& host_;
    ImapAccount account_;
    QString seenName_;
    bool markSeen_;
    std::unique_ptr<ImapSession> session_;
    QList<quint32> uids_;        // uids_[n - 1] is the UID of listed message n
    quint32 uidValidity_ = 0;    // of the listed messages
    PeriodTimer period_;
    std::optional<QCoro::Task<void>> idleTask_;  // the IdleLoop under way
    bool pausing_ = false;       // PauseIdle ends the IDLE
    quint64 idleRuns_ = 0;       // IdleLoops begun
    bool checkDue_ = false;      // news came while idling, or a check was put off
    bool closed_ = false;        // Close: no IDLE until the next check or command
    bool shuttingDown_ = false;
    int failures_ = 0;
    bool told_ = false;          // the failures have been told
    // The account has idled: a check that fails afterwards (the connection down, the user's
    // Check mail now among them) is tried again after retry_, which grows as IDLE's does.
    bool pushed_ = false;
    QTimer retry_;
    int retryMs_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kel
