// The rule engine: tries the active rules of the rule table on the listed messages and, for
// each rule whose test passes, deletes the message on the server (DeleteMessage, RFC 1939
// DELE) or hands it to the composition of a reply, forward or redirect, after asking the
// user first when the rule says so.
//
// Between runs the engine keeps only what its rules have sent at once (RuleSends), so that a
// rule that acts without asking never sends for one message twice. It reads the rules
// (Pop3Session::Rules()), the summaries of the last check (Pop3Session::Messages) and the
// message list (RuleListView), and shows its steps in the status window through MailboxView. Everything runs on the window
// thread. The run is a coroutine: a question box, a DELE or a RETR suspends it (the session's
// waits, Pop3Session::Wait) and the event loop runs meanwhile, so anything the user can do
// may happen in between: Stop (AbortRequested) ends a run before its next
// message; a disconnect, a new connection or closing the window changes the session and
// ends the run at once, quietly; rules replaced by the rules manager meanwhile are read
// afresh, by index, at each step. Long passes without waits let the event loop run every
// kRuleEventsIntervalMs, so that Stop can be clicked.
//
// Untrusted input: the summaries (from the server's headers) and the rules (from the rules
// file): a Content that is no number or no date makes its test fail, never the run.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "mailbox/mail_check.h"
#include "rules/rule_sends.h"
#include "rules/rule_table.h"

namespace kel {

class Pop3Session;

// What the engine reads of the main window's message list.
class RuleListView {
  public:
    virtual ~RuleListView() = default;
    // The number of lines; the POP3 number that line `row` (from 0) carries, -1 when there is
    // no such line; the numbers of the selected lines, top to bottom.
    virtual int ListLineCount() const = 0;
    virtual int ListLineNumber(int row) const = 0;
    virtual QList<int> SelectedNumbers() const = 0;
};

// How often a run shows the message it works on, and how often it lets the event loop run
// while it passes messages without waiting (so that timers, Stop and repaints keep going).
inline constexpr int kRuleStatusIntervalMs = 50;
inline constexpr int kRuleEventsIntervalMs = 10;
// Messages passed between two readings of the clock in a pass without waits (each message
// takes well under a microsecond; the clock costs as much as the tests of a few rules).
inline constexpr int kRuleClockStride = 8;

// --- The tests --------------------------------------------------------------------------

// Which column of the test table applies: Delete rules, or Reply, Forward and Redirect rules.
enum class RuleAction { Delete, Send };

// Upper case as the rules compare texts "regardless of case".
QString RuleUpper(const QString& text);

// A size rule's Content: a whole decimal number, optionally signed and surrounded by blanks,
// in the 32-bit signed range. nullopt for anything else (empty, letters, a fraction, out of
// range), and such a rule passes no message.
std::optional<qint32> ParseRuleSize(const QString& content);

// A point in time without a zone, as seconds counted from the start of Julian day 0. Rule
// dates and message dates are compared as written, without converting zones.
using RuleMoment = qint64;
RuleMoment MomentOf(const QDate& date, int secondsOfDay = 0);

// The day of a message's reduced Date text (mail_check's ReduceDate): " 22 Dec 2026 13:38:55",
// with or without the seconds or the whole time, a weekday that was left in front, a zone
// name left behind ("UT", "EST"), a one-digit day, a full month name, and a two-digit year
// (RFC 5322 section 4.3: below 50 is 20xx, else 19xx). nullopt when no valid day, month and
// year can be read; the time, when present, must be valid too.
std::optional<QDate> ParseMessageDate(const QString& reduced);

// A date rule's Content: "2026-12-22", optionally followed by a time "13:38" or "13:38:55"
// (after a blank or "T"), or any text that ParseMessageDate reads ("22 Dec 2026", "Tue, 22
// Dec 26 13:38 EST"), with its time. Without a time it is the start of that day. nullopt
// when it cannot be read.
std::optional<RuleMoment> ParseRuleDate(const QString& content);

// What a text holds, as the tests read it without making its upper-case form: whether every
// character is ASCII (then its upper case is the ASCII one, of the same length), and a set of
// the characters it holds, bit (c & 31) for character c (the same bit for an ASCII letter in
// either case), which shows at once that an ASCII text lacking one of another's characters
// cannot contain it.
struct TextTraits {
    bool ascii = true;
    quint32 characters = 0;
};
TextTraits TraitsOf(QStringView text);

// What a rule's test compares, worked out from its CheckType and the choices that go with it.
enum class RuleTest : quint8 {
    Never,
    Every,
    SubjectEquals,
    SubjectContains,
    FromAddress,
    FromName,
    SenderAddress,
    SenderName,
    SizeAbove,
    DateBefore,
};

// A rule made ready for its tests: its Content in upper case, read as a size and as a date,
// and its test in each column, once instead of once per message.
struct PreparedRule {
    explicit PreparedRule(const RuleRecord& rule);
    RuleRecord rule;
    QString upperContent;
    TextTraits contentTraits;  // of upperContent
    std::optional<qint32> size;
    std::optional<RuleMoment> date;
    RuleTest tests[2];  // by RuleAction
};

// The summary fields a rule's text is compared with.
enum class RuleField { Subject, FromAddress, FromName, SenderAddress, SenderName };

// A message's summary with the upper-case forms and the date the tests need, each worked
// out on first use. Holds a reference to `info`, which must outlive it unchanged.
class PreparedMessage {
  public:
    explicit PreparedMessage(const MessageInfo& info) : info_(info) {}
    const MessageInfo& Info() const { return info_; }
    // The field in upper case (RuleUpper).
    const QString& Upper(RuleField field);
    // Whether the field in upper case is the rule's upperContent, or contains it: the same
    // answers as comparing Upper(field) with it, without making Upper(field) where the
    // texts are ASCII or the field lacks a character of the content.
    bool Equals(RuleField field, const PreparedRule& rule);
    bool Contains(RuleField field, const PreparedRule& rule);
    // The message's day at its start; nullopt when its Date cannot be read.
    std::optional<RuleMoment> DayStart();

  private:
    struct Folded {
        std::optional<TextTraits> traits;
        std::optional<QString> upper;
    };
    const QString& Text(RuleField field) const;
    Folded& Slot(RuleField field) { return fields_[int(field)]; }
    const TextTraits& Traits(RuleField field);
    const MessageInfo& info_;
    Folded fields_[5];
    std::optional<std::optional<RuleMoment>> day_;
};

// The test of `rule` on a message, in the column of `action`, by the rule's CheckType; a
// CheckType outside 0 to 5 passes nothing.
bool RuleTestPasses(RuleAction action, const PreparedRule& rule, PreparedMessage& message);
bool RuleTestPasses(RuleAction action, const RuleRecord& rule, const MessageInfo& info);

// --- Sending by rule --------------------------------------------------------------------

// What a Reply, Forward or Redirect rule hands to the composition.
struct SendDecision {
    bool sendNow = false;  // send without a window
    QString prefix;        // put in front of the subject
    bool include = false;  // the body takes the message's text
    bool quote = false;    // ... quoted, after a "wrote:" line
    bool operator==(const SendDecision&) const = default;
};

// The decision for `rule` (RuleType 1 to 3) on a message whose subject is `subject`: send now
// when PopUp is 0, but never for a Forward; "Re: " for a reply and "Fwd: " for a forward
// unless the subject already begins with it in any case; a reply includes and quotes the
// text when Quote is not 0, a forward always does both, a redirect includes it unquoted.
SendDecision DecideSend(const RuleRecord& rule, const QString& subject);

// RFC 3834: true when a reply that nobody looks at may be sent to the message whose header
// block is `header` (the text up to the first empty line; more is ignored). False when it
// carries Auto-Submitted with any value but "no", Precedence bulk, junk or list, a List-Id or
// List-Unsubscribe field, an empty return path (Return-Path: <>), or a Return-Path, From or
// Sender whose mailbox is MAILER-DAEMON or postmaster. Field names and these values are
// compared in any case; folded fields are unfolded. Untrusted input.
bool AutoReplyAllowed(const QByteArray& header);

// True when `header` (as for AutoReplyAllowed) carries this installation's rule mark
// (RuleMarkField): a message that one of its own rules sent. Untrusted input.
bool SentByOwnRule(const QByteArray& header);

// The test for anything a rule sends without a person looking (a Reply, Forward or Redirect
// sent at once without a question): AutoReplyAllowed, and not a message of its own rules.
bool UnattendedSendAllowed(const QByteArray& header);

// --- The engine -------------------------------------------------------------------------

// Which listed messages a rule run visits.
enum class RuleRun { EveryMessage, NewMessages };

class RuleEngine {
  public:
    // The composition of a reply, forward or redirect: message number, rule index, send now,
    // subject prefix, include message text, quote message text. The task ends with true when
    // the message was sent (send now) or its window opened. Unset, a passing Reply, Forward
    // or Redirect rule does nothing after its question.
    using ComposePort = std::function<QCoro::Task<bool>(int number, int rule, bool sendNow,
                                                        const QString& prefix, bool include,
                                                        bool quote)>;
    ComposePort ComposeFromMessage;

    // The server of an account whose messages the session's POP3 connection does not hold
    // (an IMAP account, mailbox/imap_watch.h): whether it can still be reached (in place of
    // the session's socket), the deletion of message `number` with its line (in place of
    // DELE), and its whole file, recorded in its TempFile ("" when it could not be had; in
    // place of RETR). Unset, the engine uses the session's POP3 commands.
    struct MessageServer {
        std::function<bool()> reachable;
        std::function<QCoro::Task<void>(int number)> remove;
        std::function<QCoro::Task<QString>(int number)> retrieve;
    };
    void SetMessageServer(MessageServer server) { server_ = std::move(server); }

    // `session` and `list` are owned by the caller and outlive the engine.
    RuleEngine(Pop3Session& session, RuleListView& list);
    ~RuleEngine();
    // The key of the session's account (AccountKey): a rule that names another account is
    // left out of the runs (RuleAppliesTo); "" runs only the rules that name none.
    void SetAccountKey(const QString& key);
    const QString& AccountKey() const { return accountKey_; }
    RuleEngine(const RuleEngine&) = delete;
    RuleEngine& operator=(const RuleEngine&) = delete;

    // Run rules: every listed line from the bottom up, each line's message through
    // ActivateRulesOnMessage; with RuleRun::NewMessages (the run after a check) only the lines
    // of new messages (MessageInfo::IsNew), so that a rule answers a message once, not at every
    // check while it stays on the server. Clears AbortRequested first and stops before a line
    // when it is set. Shows "Activating Rules" and hides the status window at the end.
    QCoro::Task<void> ActivateRules(RuleRun visit = RuleRun::EveryMessage);
    // Run rules on message(s): the messages of the lines selected when it starts, top to
    // bottom; a line removed meanwhile does not change which messages are visited. Stop ends
    // it before the next message, as for ActivateRules.
    QCoro::Task<void> ActivateRulesOnSelection();
    // Every active rule from element 1 on (after element `after`), in order, on message
    // `number`.
    QCoro::Task<void> ActivateRulesOnMessage(int number, int after = 0);
    // Tests rule `rule` on message `number` and acts on success.
    QCoro::Task<void> ApplyDeleteRule(int rule, int number);
    QCoro::Task<void> ApplySendRule(int rule, int number);
    // The actions, after the question when the rule's Ask is 1 or -1. A rule that sends
    // without asking and without a window (a Reply or Redirect whose PopUp is 0) passes over
    // the message quietly when it has sent for it before (RuleSends: as long as the message
    // is on the server, across runs and restarts); otherwise it first retrieves the message
    // (RETR, kept in its TempFile for the composition) and passes over it quietly when
    // UnattendedSendAllowed says no, or when it could not be retrieved. What a rule sends at
    // once is recorded once the server has accepted it; a question answered Yes counts as a
    // person asking, so the rule sends whatever it sent before, and what it sends is recorded
    // all the same (the rule, made to act without asking later, does not send it again). A
    // window opened by a rule is the user's to send, and is not recorded. The composition
    // marks what goes out at once (compose_from_message.h).
    QCoro::Task<void> DeleteByRule(int rule, int number);
    QCoro::Task<void> SendByRule(int rule, int number);

    // The records of what the rules sent, for tests.
    RuleSends& Sends() { return sends_; }

    // The question texts.
    static QString DeleteQuestion(const MessageInfo& info);
    static QString SendQuestion(qint16 ruleType, const MessageInfo& info);

  private:
    class RunScope;
    // True while the run may go on: the session it began in, still connected.
    bool MayGoOn() const;
    // Forgets the prepared rules, after anything that may have let the event loop run.
    void Forget();
    // Shows the status window with the message's number: at once when `now`, else at most
    // every kRuleStatusIntervalMs; lets the event loop run (Pop3Session::Yield) every
    // kRuleEventsIntervalMs. Not `now`, it reads the clock at every kRuleClockStride-th
    // message only.
    QCoro::Task<void> ShowMessageStatus(int number, bool now);
    // The rule's question about message `number`. In a check the user did not start it does
    // not wait (Prompts::QuestionWithoutWaiting): while the answer is not known the rule does
    // not act, and the message is visited again, from this rule on, by the run after the
    // next check.
    // In a check the user started, the question is awaited (Prompts::Ask).
    QCoro::Task<bool> Ask(RuleRecord rule, int r, int number, QString text);
    // True when nothing may be sent for message `number` without a person looking.
    QCoro::Task<bool> SendWouldLoop(int number);
    // The records of the session's account, pruned once per run to the listed messages.
    RuleSends& SendsOfAccount();
    void TellSendsFailure();
    QCoro::Task<void> Apply(RuleAction action, int rule, int number);
    QCoro::Task<void> Act(RuleAction action, int rule, int number);
    // The active rules in order, prepared for their tests, until Forget().
    void MakePlan();

    Pop3Session& session_;
    RuleListView& list_;
    bool running_ = false;
    quint64 serial_ = 0;
    MessageServer server_;
    // Since the run began; when the status was last set and events last ran (-1: not yet),
    // and the count of Forget() when the status window was last shown.
    QElapsedTimer runClock_;
    qint64 statusAt_ = -1;
    qint64 eventsAt_ = -1;
    quint64 shownAt_ = ~quint64(0);
    struct PlannedRule {
        int index;
        RuleAction action;
        PreparedRule prepared;
    };
    std::vector<PlannedRule> plan_;
    // Messages shown since the clock was last read (ShowMessageStatus).
    int untimed_ = 0;
    bool planned_ = false;
    QString accountKey_;
    quint64 forgotten_ = 0;  // counts the calls of Forget()
    RuleSends sends_;
    bool sendsPruned_ = false;  // in this run
    // Messages (by UIDL id) whose rule question waits for its answer, and the rules before
    // the asking one, which have already been tried on them.
    QHash<QByteArray, int> waitingAnswers_;
    // True while the engine lives: a run suspended when the engine is destroyed unwinds
    // (SessionGone from the session's waits) without touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kel
