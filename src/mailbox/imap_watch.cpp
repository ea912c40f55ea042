/*
 * Keeps the host's message list in step with one IMAP folder, and reads and deletes messages there
 * for it. A check, whether the user, the period, a retry or IDLE's news asks for it, passes
 * through RunDialogue to CheckStep, which opens the session, lists the folder, gives the result to
 * TakeCheck and goes back to idling. The session runs one step at a time, so CheckStep, Fetch and
 * Remove first end the IDLE with PauseIdle. News that can't be followed up at once is remembered
 * in checkDue_ for ResumeIdle. Coroutines that use the watch after a wait hold a copy of alive_
 * and test it first, since the watch may be destroyed meanwhile.
 */
#include "mailbox/imap_watch.h"

#include <QFile>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "app/settings.h"
#include "mailbox/login_secret.h"
#include "mailbox/pop3_session.h"
#include "mailbox/sasl.h"
#include "mailbox/seen_messages.h"
#include "platform/temp_file.h"
#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

// The dialogue of RunDialogue: the Dialogue mark of the host from its start to its end.
QCoro::Task<void> HostDialogue(Pop3Session& host, std::function<QCoro::Task<void>()> step) {
    // The mark is a local of the coroutine, so it also goes when the step throws. The step is
    // taken by value: the callable and its captures then live in this frame until the step has
    // ended.
    Pop3Session::Dialogue dialogue(host);
    co_await step();
}

}  // namespace

ImapWatch::ImapWatch(Pop3Session& host, ImapAccount account, QString seenName, bool markSeen,
                     CertificateTrust* trust, QObject* parent)
    : QObject(parent),
      host_(host),
      account_(std::move(account)),
      seenName_(std::move(seenName)),
      markSeen_(markSeen),
      session_(std::make_unique<ImapSession>()) {
    session_->SetCertificateTrust(trust);
    // Failed reads these two delays back from the session, so the session's own reconnection and
    // the watch's retries keep the same bounds.
    session_->SetReconnectDelays(kFirstRetryMs, kMostRetryMs);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { StartCheck(true); });
    // News while idling: the IDLE ends, and its loop checks (the handlers start no step).
    auto news = [this] {
        // EXISTS responses also come while a folder is being opened or listed. Without this test a
        // check would make another check due by its own responses.
        if (!session_->IsIdling() && !idleTask_) return;
        checkDue_ = true;
        session_->StopIdle();
    };
    connect(session_.get(), &ImapSession::MailboxGrew, this, news);
    connect(session_.get(), &ImapSession::MessageExpunged, this, news);
    // The failure count is cleared before the check is asked for, so a later outage is counted
    // from zero.
    connect(session_.get(), &ImapSession::Reconnected, this, [this, news] {
        Succeeded();
        // The folder may have changed while the connection was down.
        news();
    });
    // The session makes its own next attempt here, so the watch starts no retry. It just counts,
    // in the same counter as Failed, and tells the user once per outage.
    connect(session_.get(), &ImapSession::ConnectionLost, this,
            [this](const QString& reason, int) {
                ++failures_;
                if (failures_ < kFailuresBeforeTelling || told_ || shuttingDown_) return;
                told_ = true;
                host_.Ask().NoticeWithoutFocus(kAppTitle, FailureText(reason),
                                               MsgIcon::Exclamation);
            });
    connect(session_.get(), &ImapSession::Alert, this, [this](const QString& text) {
        if (!shuttingDown_)
            host_.Ask().NoticeWithoutFocus(kAppTitle, tr("The mail server says: %1").arg(text),
                                           MsgIcon::Exclamation);
    });
}

// The order matters: the flag is cleared first, so that a coroutine resumed later finds the watch
// gone, and the signals are cut before the session is destroyed, so that its end calls no handler
// of a half-destroyed watch.
ImapWatch::~ImapWatch() {
    *alive_ = false;
    session_->disconnect(this);
    session_.reset();
}

// Message numbers start at 1 while uids_ starts at 0. With uids_ holding 3, 5, 9, number 2 gives 5
// and number 4 gives 0, which callers take as no such message.
quint32 ImapWatch::UidOf(int number) const {
    return number >= 1 && number <= uids_.size() ? uids_[number - 1] : 0;
}

QString ImapWatch::FailureText(const QString& reason) const {
    const QString who = host_.AccountName.isEmpty() ? account_.host : host_.AccountName;
    return tr("The mail server of %1 can not be reached; new mail is not seen meanwhile. "
              "The program keeps trying.")
               .arg(ElideForDisplay(DropBidiControls(who), kListNameChars)) +
           kCR + kCR + reason;
}

// With told_ cleared the next outage is announced again, and with retryMs_ at 0 Failed starts
// again from the first delay.
void ImapWatch::Succeeded() {
    failures_ = 0;
    told_ = false;
    retryMs_ = 0;
}

// Arms the next try if there is to be one, then decides how loudly to report. The retry is set
// before the split on `automatic`, so a failed check of the user's is tried again too. A cancelled
// step is no failure and leaves the counters alone.
void ImapWatch::Failed(const ImapError& error, bool automatic) {
    if (shuttingDown_ || error.kind() == ImapError::Kind::Cancelled) return;
    host_.View().HideStatus();
    // Push goes on after the connection came back: the next try is the program's own.
    if (pushed_ && !closed_ && error.kind() != ImapError::Kind::Login) {
        // Doubles the delay up to the most. With bounds of 1 second and 5 minutes the tries would
        // come after 1, 2, 4 and so on to 256 seconds, then every 300.
        retryMs_ = retryMs_ == 0 ? session_->FirstReconnectDelayMs()
                                 : qMin(retryMs_ * 2, session_->MostReconnectDelayMs());
        retry_.start(retryMs_);
    }
    // The user waits for this answer, so it is shown at once and counts neither towards failures_
    // nor as told.
    if (!automatic) {
        ShowError(host_.Ask(), error.message());
        return;
    }
    ++failures_;
    // A refused login does not mend by waiting: the user is told at once (once).
    const bool now = error.kind() == ImapError::Kind::Login;
    if ((failures_ < kFailuresBeforeTelling && !now) || told_) return;
    told_ = true;
    host_.Ask().NoticeWithoutFocus(
        kAppTitle, now ? error.message() : FailureText(error.message()), MsgIcon::Exclamation);
}

// Starts a step as the host's one dialogue. If another is running, an automatic check is put off
// through checkDue_, while a request of the user's is dropped with a beep.
void ImapWatch::RunDialogue(std::function<QCoro::Task<void>()> step, bool automatic) {
    if (shuttingDown_) return;
    if (host_.DialogueRunning()) {
        // The program's own check comes after the dialogue under way (ResumeIdle).
        if (automatic)
            checkDue_ = true;
        else
            host_.Ask().Beep();
        return;
    }
    host_.Hold(HostDialogue(host_, std::move(step)));
}

// Clearing closed_ lets a check open a watch again after Close. The pending retry is stopped, as
// this check takes its place.
void ImapWatch::StartCheck(bool automatic) {
    closed_ = false;
    retry_.stop();
    RunDialogue([this, automatic] { return CheckStep(automatic, false); }, automatic);
}

void ImapWatch::StartNewsCheck() {
    RunDialogue([this] { return CheckStep(true, true); }, true);
}

void ImapWatch::TimerTick(int checkPeriod) {
    if (shuttingDown_) return;
    // An idling connection hears of new mail at once; the period counts without it.
    if (idleTask_ && !closed_) {
        // Restarting at each tick means that a whole period passes after the idling ends before a
        // timed check comes.
        period_.Restart();
        return;
    }
    // Tick stands first in the condition, so it is called even while a dialogue keeps the check
    // from starting.
    if (period_.Tick(checkPeriod) && !host_.DialogueRunning()) StartCheck(true);
}

// closed_ is set before the session is ended, so that whatever follows from its end neither arms a
// retry in Failed nor idles again in ResumeIdle. It holds until the next StartCheck.
void ImapWatch::Close() {
    closed_ = true;
    retry_.stop();
    checkDue_ = false;
    session_->StopIdle();
    session_->Abandon();
}

// shuttingDown_ goes up first: from then on Failed is silent, RunDialogue takes no step and
// ResumeIdle does nothing, so ending the session below sets nothing new going.
void ImapWatch::EndForShutdown() {
    shuttingDown_ = true;
    retry_.stop();
    closed_ = true;
    session_->StopIdle();
    // Closed at once: the end of the program waits for no LOGOUT, and a server takes a closed
    // connection as the end of the session.
    session_->Abandon();
}

// Gives true with the session open, and false when no password was given or the watch is gone;
// other failures are thrown as ImapError for the caller to pass to Failed. The password goes into
// a local copy of the account, so account_ doesn't keep it.
QCoro::Task<bool> ImapWatch::Open() {
    const std::shared_ptr<bool> alive = alive_;
    if (session_->IsOpen()) co_return true;
    Settings& settings = host_.Config();
    ImapAccount account = account_;
    if (!settings.PasswordCommand.isEmpty()) {
        host_.View().SetStatusText(tr("Running the password command"));
        const LoginSecret got = co_await host_.Wait(
            PasswordFromCommand(settings.PasswordCommand, [] { return false; }));
        if (!*alive) co_return false;
        // A failed command is reported as a refused login, so Failed tells the user at the first
        // failure and arms no retry.
        if (!got.secret)
            throw ImapError(ImapError::Kind::Login, got.error);
        account.password = *got.secret;
    } else {
        co_await host_.Wait(host_.View().AskPassword());
        if (!*alive) co_return false;
        // The answer is read from the settings. An empty one ends the step quietly, without an
        // error.
        if (settings.PopPassword.isEmpty()) co_return false;
        account.password = settings.PopPassword;
    }
    if (settings.PasswordIsToken) {
        // An OAuth2 token: OAUTHBEARER with the server's name and port (RFC 7628).
        ImapSaslLogin sasl;
        sasl.mechanism = "OAUTHBEARER";
        sasl.initialResponse =
            OAuthBearerInitialResponse(account.user, account.host, account.port, account.password);
        // Once sasl is set the session logs in with it and leaves the password unused.
        account.sasl = std::move(sasl);
    }
    host_.View().SetStatusText(tr("Connecting to %1").arg(account.host));
    try {
        co_await host_.Wait(session_->Open(account));
    } catch (const ImapError& error) {
        // A refused login asks again next time (a typed password may have been wrong).
        if (*alive && error.kind() == ImapError::Kind::Login && settings.PasswordCommand.isEmpty())
            settings.PopPassword.clear();
        throw;
    }
    co_return *alive;
}

// Ends the IDLE and waits until its loop has finished, so that the session is free for the
// caller's step. It doesn't resume the idling; that is left to the caller.
QCoro::Task<void> ImapWatch::PauseIdle() {
    if (!idleTask_) co_return;
    // Set before StopIdle, so that the loop sees it however soon it ends and leaves the follow-up
    // to the caller.
    pausing_ = true;
    session_->StopIdle();
    // The task is moved out and idleTask_ emptied before the wait, so nothing else takes the
    // ending loop for a running one.
    QCoro::Task<void> task = std::move(*idleTask_);
    idleTask_.reset();
    const std::shared_ptr<bool> alive = alive_;
    co_await std::move(task);  // IdleLoop throws nothing
    if (*alive) pausing_ = false;
}

// Goes back to waiting for news, unless a check is due: that goes first and comes back here at its
// end. Without IDLE or an open connection nothing is started, and the period of TimerTick brings
// the next check.
void ImapWatch::ResumeIdle() {
    if (shuttingDown_ || closed_ || idleTask_) return;
    if (checkDue_) {
        // After the dialogue that ends now has let go of its mark.
        checkDue_ = false;
        QTimer::singleShot(0, this, [this] { StartNewsCheck(); });
        return;
    }
    if (!session_->IsOpen() || !session_->HasCapability("IDLE")) return;
    // From now on Failed tries again by itself after a lost connection.
    pushed_ = true;
    idleTask_.emplace(IdleLoop());
    // A loop that ended without waiting leaves a finished task; it is dropped, because a set
    // idleTask_ means that the watch is idling.
    if (idleTask_->isReady()) idleTask_.reset();
}

// Runs one IDLE to its end and keeps its error, since PauseIdle relies on nothing being thrown.
// What follows is put on the event loop, and the run number tells there whether this is still the
// latest loop.
QCoro::Task<void> ImapWatch::IdleLoop() {
    const std::shared_ptr<bool> alive = alive_;
    const quint64 run = ++idleRuns_;
    std::optional<ImapError> failure;
    try {
        co_await session_->Idle();
    } catch (const ImapError& error) {
        failure = error;
    } catch (...) {
        co_return;
    }
    if (!*alive || pausing_) co_return;
    // The loop has ended by itself: news came (StopIdle), or the connection is lost for good.
    QTimer::singleShot(0, this, [this, failure, run] {
        // A later loop has begun meanwhile (a command paused this one and resumed another).
        if (run != idleRuns_) return;
        // Done from the event loop because the coroutine shouldn't drop its own task while its
        // body still runs.
        idleTask_.reset();
        if (failure) {
            Failed(*failure, true);
            return;
        }
        if (checkDue_ && !closed_) {
            // Cleared before the start: if a dialogue is running, RunDialogue sets it again and
            // the check is kept for ResumeIdle.
            checkDue_ = false;
            StartNewsCheck();
        }
    });
}

// One whole check, run inside the host's dialogue. `automatic` makes failures quiet and keeps the
// status window closed; `news` also skips the announcement when the listing holds no new message.
QCoro::Task<void> ImapWatch::CheckStep(bool automatic, bool news) {
    const std::shared_ptr<bool> alive = alive_;
    co_await PauseIdle();
    if (!*alive) co_return;
    // The listing below covers news that came while the IDLE was ending.
    checkDue_ = false;
    MailboxView& view = host_.View();
    host_.AutoCheck = automatic;
    struct Reset {
        Pop3Session& host;
        std::shared_ptr<const bool> hostAlive;
        // Clears the mark on each way out, early returns and exceptions included. The host may be
        // gone by then, so its own flag is tested, not the watch's.
        ~Reset() {
            if (*hostAlive) host.AutoCheck = false;
        }
    } reset{host_, host_.Alive()};
    // A check that IDLE's news started every few seconds shows no status window.
    if (!automatic || !session_->IsOpen()) {
        view.SetStatusText(tr("Checking for mail"));
        if (!automatic) view.ShowStatus();
    }
    std::optional<ImapCheck> check;
    try {
        if (!co_await Open()) {
            view.HideStatus();
            co_return;
        }
        view.SetStatusText(tr("Listing the messages of %1").arg(account_.folder));
        // With an empty set the session calls each message new; TakeCheck decides that afresh from
        // the host's store.
        check = co_await host_.Wait(session_->Check({}));
    } catch (const ImapError& error) {
        if (!*alive) co_return;
        Failed(error, automatic);
        emit CheckEnded();
        co_return;
    }
    if (!*alive) co_return;
    Succeeded();
    // The next timed check is counted from this one, whoever asked for it.
    period_.Restart();
    TakeCheck(*check);
    if (news && NewMessageNumbers(host_.Messages).isEmpty()) {
        // A message removed elsewhere, or a connection made again: the counts follow, and
        // nothing is announced, whatever Notify only of new mail says.
        view.TellNewMail({});
        view.HideStatus();
    } else {
        // The rules of the announcement's end work on the open connection.
        co_await AnnounceMail(host_);
        if (!*alive) co_return;
    }
    if (!session_->HasCapability("IDLE")) {
        // The next period's check logs in afresh.
        co_await host_.Wait(session_->Logout());
        if (!*alive) co_return;
    }
    const QString failure = host_.Seen.TakeWriteFailure();
    if (!failure.isEmpty()) ShowError(host_.Ask(), failure);
    emit CheckEnded();
    ResumeIdle();
}

// Puts a listing into the host's list, the view and the seen-messages store. If the folder just
// grew, lines are added; otherwise the list is built anew. Messages[0] is a placeholder, so
// message n is Messages[n] and its UID is uids_[n - 1].
void ImapWatch::TakeCheck(const ImapCheck& check) {
    MailboxView& view = host_.View();
    // The usual news of IDLE: the folder as listed, with messages after it. Its lines stay
    // (and the user's selection with them); the new ones are added, and the listed ones are
    // no longer new, as after a whole new list.
    const qsizetype listed = uids_.size();
    // From 3, 5 to 3, 5, 9 is an append; 3, 9 is not, since 5 has gone. The size is compared
    // before std::equal, which reads as many elements from the new list as the old one has. The
    // last two tests make sure that the records and the lines on screen still match the old list.
    const bool appended = check.uidValidity == uidValidity_ && check.uids.size() >= listed &&
                          std::equal(uids_.begin(), uids_.end(), check.uids.begin()) &&
                          host_.Messages.size() == listed + 1 && view.ListLineCount() == listed;
    if (appended) {
        host_.Seen.Use(seenName_, account_.port);
        SeenMessages::Table table = host_.Seen.StartTable(int(check.messages.size()));
        for (qsizetype i = 0; i < check.messages.size(); ++i) {
            const int number = int(i + 1);
            if (i < listed) {
                MessageInfo& info = host_.Messages[number];
                if (info.IsNew) {
                    info.IsNew = false;
                    view.MarkListLineRead(number);
                }
                table.Add(info, true, host_.Seen.Find(info.Uid));
                continue;
            }
            MessageInfo info = check.messages[i];
            // Asked before Replace stores the new table, so the message is judged by what was
            // known before this check.
            const SeenMessages::Entry* entry = host_.Seen.Find(info.Uid);
            info.IsNew = entry == nullptr;
            host_.Messages.append(info);
            host_.Messages[number].ListPosition = view.AddListLine(number, info.IsNew);
            table.Add(host_.Messages[number], true, entry);
        }
        host_.Seen.Replace(std::move(table));
        uids_ = check.uids;
        host_.MessageCount = int(check.messages.size());
        view.SetConnectedState(host_.MessageCount != 0);
        return;
    }
    // The files of messages read already stay with their messages; the others go.
    QHash<QByteArray, QString> files;
    // Starts at 1 to pass over the placeholder. The files are kept by the message's key, as its
    // number may change in the new list.
    for (qsizetype i = 1; i < host_.Messages.size(); ++i) {
        const MessageInfo& old = host_.Messages[i];
        if (!old.TempFile.isEmpty()) files.insert(old.Uid, old.TempFile);
    }
    if (view.ListLineCount() > 0) view.ClearList();
    host_.Messages = MessageList{MessageInfo{}};
    host_.Seen.Use(seenName_, account_.port);
    SeenMessages::Table table = host_.Seen.StartTable(int(check.messages.size()));
    host_.Messages.reserve(check.messages.size() + 1);
    for (qsizetype i = 0; i < check.messages.size(); ++i) {
        MessageInfo info = check.messages[i];
        const SeenMessages::Entry* entry = host_.Seen.Find(info.Uid);
        info.IsNew = entry == nullptr;
        // Taking the entry out leaves in `files` just those whose messages are gone, which are
        // removed below. The key holds the UIDVALIDITY, so after a rebuilt folder 7.5 doesn't
        // match 8.5 and no old text is shown for a new message.
        info.TempFile = files.take(info.Uid);
        host_.Messages.append(info);
        const int number = int(i + 1);
        host_.Messages[number].ListPosition = view.AddListLine(number, info.IsNew);
        table.Add(host_.Messages[number], true, entry);
    }
    host_.Seen.Replace(std::move(table));
    for (const QString& path : std::as_const(files)) QFile::remove(path);
    uids_ = check.uids;
    uidValidity_ = check.uidValidity;
    host_.MessageCount = int(check.messages.size());
    host_.UidsListed = true;
    view.SetConnectedState(host_.MessageCount != 0);
}

// Returns the path of a file with the message's text, or an empty string when there is none to
// show; a session or write error has been reported by then. A file kept from an earlier read is
// used again without asking the server.
QCoro::Task<QString> ImapWatch::Fetch(int number) {
    const std::shared_ptr<bool> alive = alive_;
    if (number < 1 || number >= host_.Messages.size() || UidOf(number) == 0) co_return QString();
    const QString kept = host_.Messages[number].TempFile;
    if (!kept.isEmpty() && QFile::exists(kept)) co_return kept;
    // Kept before the waits, to tell afterwards whether this number still means the same message.
    const QByteArray uid = host_.Messages[number].Uid;
    QByteArray bytes;
    try {
        co_await PauseIdle();
        if (!*alive || !co_await Open()) co_return QString();
        host_.View().SetStatusText(tr("Reading message %1").arg(number));
        host_.View().ShowStatus();
        // The UIDVALIDITY is that of the last listing. If Open has just connected again to a
        // rebuilt folder, the session refuses instead of reading another message under the same
        // UID.
        bytes = co_await host_.Wait(session_->ReadMessage(uidValidity_, UidOf(number)));
    } catch (const ImapError& error) {
        if (*alive) Failed(error, false);
        co_return QString();
    }
    if (!*alive) co_return QString();
    // The list may have been checked again meanwhile: the record is found by its key.
    if (number >= host_.Messages.size() || host_.Messages[number].Uid != uid) co_return QString();
    const QString path = CreateTempFile(QStringLiteral("KEL"), QStringLiteral(".txt"));
    QFile file(path);
    // A short write, as on a full disk, counts as a failure, and the partial file is removed.
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        if (!path.isEmpty()) QFile::remove(path);
        ShowError(host_.Ask(), tr("The message could not be written to a temporary file."));
        co_return QString();
    }
    // Closing writes out what is still buffered, so a viewer given the path finds the whole text.
    file.close();
    // Kept in the record, from where TakeCheck carries it over to the next list.
    host_.Messages[number].TempFile = path;
    co_return path;
}

// Shows the messages one after another. One that can't be fetched is passed over, and a failed
// marking is reported but the text is still shown.
QCoro::Task<void> ImapWatch::Read(QList<int> numbers) {
    const std::shared_ptr<bool> alive = alive_;
    MailboxView& view = host_.View();
    for (const int number : std::as_const(numbers)) {
        const QString path = co_await Fetch(number);
        if (!*alive) co_return;
        if (path.isEmpty()) continue;
        // ReadMessage leaves the \Seen flag as it was, so the marking is a step of its own, taken
        // once the text is there.
        if (markSeen_) {
            QList<quint32> read;
            read.append(UidOf(number));
            try {
                co_await host_.Wait(session_->MarkSeen(uidValidity_, read));
            } catch (const ImapError& error) {
                if (!*alive) co_return;
                Failed(error, false);
            }
            if (!*alive) co_return;
        }
        view.HideStatus();
        const bool shown = view.OptionChecked(MailOption::ReadInTextViewer)
                               ? view.OpenInTextViewer(path)
                               : view.ShowMessage(path, number, false);
        // A message that was not shown ends the whole series, and its line is not marked as read.
        if (!shown) break;
        view.MarkListLineRead(number);
    }
    view.HideStatus();
}

QCoro::Task<void> ImapWatch::Delete(QList<int> numbers) {
    const std::shared_ptr<bool> alive = alive_;
    // Numbers without a UID go before the question, so the count the user confirms is the count
    // sent to the server.
    numbers.removeIf([this](int number) { return UidOf(number) == 0; });
    if (numbers.isEmpty()) co_return;
    const MsgResult answer = co_await host_.Wait(host_.Ask().Ask(
        kAppTitle,
        QStringLiteral("Would you like to delete ") + QString::number(numbers.size()) +
            QStringLiteral(" message(s)?"),
        MsgIcon::Question, MsgButtons::YesNo, MsgResult::Yes));
    if (!*alive || answer != MsgResult::Yes) co_return;
    co_await Remove(numbers, true);
}

// Asks no question. With askOthers false, Remove gives up rather than delete messages that others
// have marked.
QCoro::Task<void> ImapWatch::RemoveByRule(int number) {
    QList<int> numbers;
    if (UidOf(number) != 0) numbers.append(number);
    if (!numbers.isEmpty()) co_await Remove(numbers, false);
}

// Runs a step of the caller's with the IDLE ended for its whole length. PauseIdle calls inside the
// step then find no loop and return at once. If the step throws, the idling is not resumed here.
QCoro::Task<void> ImapWatch::Around(std::function<QCoro::Task<void>()> step) {
    const std::shared_ptr<bool> alive = alive_;
    co_await PauseIdle();
    if (!*alive) co_return;
    co_await step();
    if (*alive) ResumeIdle();
}

// Tries the exact removal first and falls back to a plain EXPUNGE where the server has no UIDPLUS.
// `askOthers` tells whether the user may be asked about other marked messages or the removal is
// given up.
QCoro::Task<void> ImapWatch::Remove(QList<int> numbers, bool askOthers) {
    const std::shared_ptr<bool> alive = alive_;
    MailboxView& view = host_.View();
    QList<quint32> uids;
    // The numbers are turned into UIDs before the first wait, because a later listing could number
    // the messages differently.
    for (const int number : std::as_const(numbers)) uids.append(UidOf(number));
    try {
        co_await PauseIdle();
        if (!*alive || !co_await Open()) co_return;
        view.SetStatusText(tr("Deleting %n message(s)", nullptr, int(uids.size())));
        view.ShowStatus();
        ImapDeleteOutcome outcome =
            co_await host_.Wait(session_->Delete(uidValidity_, uids, ImapExpunge::OnlyChosen));
        if (!*alive) co_return;
        if (outcome == ImapDeleteOutcome::WouldRemoveOthers) {
            // The first attempt changed nothing. With a count of 0 a plain EXPUNGE takes just the
            // chosen messages, so it goes ahead without a question.
            const int others = co_await host_.Wait(session_->CountOthersDeleted(uidValidity_, uids));
            if (!*alive) co_return;
            if (others > 0 && !askOthers) {
                ShowError(host_.Ask(),
                          tr("The rule did not delete the message: this mail server can only "
                             "remove every message marked as deleted in the folder at once, "
                             "and %1 other message(s) are marked so.")
                              .arg(others));
                co_return;
            }
            if (others > 0) {
                view.HideStatus();
                const MsgResult go = co_await host_.Wait(host_.Ask().Ask(
                    kAppTitle,
                    tr("This mail server can only remove every message marked as deleted in "
                       "the folder at once. Besides the %n chosen, that would remove %1 other "
                       "message(s) that another program marked as deleted.",
                       nullptr, int(uids.size()))
                            .arg(others) +
                        kCR + kCR + tr("Remove them all?"),
                    MsgIcon::Question, MsgButtons::YesNo, MsgResult::No));
                if (!*alive) co_return;
                if (go != MsgResult::Yes) co_return;
            }
            co_await host_.Wait(
                session_->Delete(uidValidity_, uids, ImapExpunge::AllowPlainExpunge));
            if (!*alive) co_return;
        }
    } catch (const ImapError& error) {
        if (*alive) Failed(error, false);
        co_return;
    }
    // Just the lines go: Messages and uids_ keep their entries, so the other messages keep their
    // numbers. The next listing lacks the removed UIDs and makes TakeCheck build the list anew.
    for (const int number : std::as_const(numbers)) view.RemoveListLine(number);
    view.HideStatus();
}

}  // namespace kel
