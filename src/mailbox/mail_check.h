// The mail check: how many messages wait, a summary record per message from its header,
// one list line per message, the sizes when a rule needs them, and the period timer.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVector>
#include <optional>

#include <qcoro/qcorotask.h>

namespace kel {

class Pop3Session;

// The summary of one waiting message, filled from its header lines.
struct MessageInfo {
    QString FromAddress;
    QString FromName;
    QString Subject;  // trailing blanks removed; empty when missing
    QString SenderAddress;
    QString SenderName;
    QString Cc;
    QString ReplyTo;
    QString Date;  // reduced: " 12 Mar 1998 10:30:00"
    // The instant of the Date header, seconds since 1970 UTC (ParseDateInstant); nullopt
    // when it could not be read or there was none.
    std::optional<qint64> DateUtc;
    qint32 Size = 0;   // octets, from LIST; 0 unless sizes were listed
    bool SizeKnown = false;  // Size came from the server
    QString TempFile;  // the retrieved whole message, once read
    int ListPosition = 0;  // row of the message's line when it was added
    QByteArray Uid;        // the server's unique id (UIDL); empty when it gave none
    // Not in the last check's list (the ids of that check, SeenMessages). Every message is
    // new when the server lists no ids.
    bool IsNew = true;
};

}  // namespace kel

// Its members (implicitly shared texts, plain values) may be moved in memory as bytes: a
// list of records that grows moves them by a reallocation, not one at a time.
Q_DECLARE_TYPEINFO(kel::MessageInfo, Q_RELOCATABLE_TYPE);

namespace kel {

// Records of the last check, indexed by POP3 message number; slot 0 exists and is unused.
using MessageList = QVector<MessageInfo>;

// Applies one whole header field, its continuation lines already unfolded into it and its
// bytes already read as text (HeaderBytesToText), to `info`. The fields read are From,
// Subject, X-Sender, CC, Reply-To, Sender and Date; their names match in any letter case,
// with or without blanks after the colon (RFC 5322 sections 1.2.2 and 2.2); any other line
// is ignored. A field that comes again overwrites the earlier one, so the later of Sender
// and X-Sender wins. Control characters in a value are replaced (ReplaceControls) before
// any rule reads it. Encoded words (RFC 2047) are decoded in the Subject, in the display
// names of From, Sender and X-Sender, and in the display names of CC and Reply-To; the
// addresses stay exactly as sent. A From, Sender or X-Sender without a display name gets
// its address as the name. Untrusted input.
void ApplyHeaderLine(MessageInfo& info, const QString& line);

// Gathers the summary fields of one message from the physical lines of its header, as they
// come off the wire (terminator removed, dot-stuffing undone), and applies each field to
// the summary once it is whole: when the next field begins, or at Finish(). Continuation
// lines (RFC 5322 section 2.2.3) are unfolded into their field; lines that begin no summary
// field, and their continuations, are neither kept nor decoded. A field is kept up to
// kMaxHeaderFieldLength octets. One collector serves message after message: Finish() ends
// one message's header and leaves the collector empty.
class HeaderCollector {
public:
    void AddLine(MessageInfo& info, QByteArrayView line);
    void Finish(MessageInfo& info);

private:
    QByteArray field_;   // the summary field being collected, unfolded so far
    bool open_ = false;  // whether field_ holds one, so that continuation lines belong to it
};

// The reduced form of a Date header field, its continuation lines unfolded into it: the
// value with its weekday and zone cut off, a blank kept at the front ("Date: Thu, 12 Mar
// 1998 10:30:00 -0500" gives " 12 Mar 1998 10:30:00"; so does "date:Thu, ...").
QString ReduceDate(const QString& line);

// Longest subject and sender name that a list line shows; longer ones end in "…". A person
// reads no more in one line, and a megabyte of subject would make each paint of the list
// take seconds. The summary keeps the whole texts.
inline constexpr qsizetype kListSubjectChars = 200;
inline constexpr qsizetype kListNameChars = 100;

// The list line of a message: its subject (or "<No Subject>"), ", " and its sender's name,
// each cut for display as above.
QString ListLineText(const MessageInfo& info);

// The largest mailbox a check takes on; the bound keeps a hostile STAT reply from making
// the check allocate without end.
inline constexpr int kMaxMessageCount = 1'000'000;
// The most records, ids and list lines room is made for at once from a count the server
// claims (an ordinary mailbox is far smaller); a larger mailbox is grown into as its
// messages really come.
inline constexpr int kReservedRecords = 1 << 16;

// The message count of a STAT reply "+OK count size" (RFC 1939 section 5). Returns nullopt
// for any other reply: "-ERR ...", a missing or non-numeric count or size, a negative count,
// or a count past kMaxMessageCount.
std::optional<int> ParseStatCount(const QString& reply);


// The most header a check keeps of one message. RFC 5322 sets no limit, but real headers
// stay far below; past it the rest of the reply is read to its "." and skipped, within one
// time-out in all.
inline constexpr qsizetype kMaxHeaderBytes = qsizetype(1) << 20;

// Pipelining (RFC 2449 section 6.6): at most this many TOP commands of a check are out at a
// time, their replies read in order; once half of them are answered, the next half goes
// out in one send. Against Dovecot on loopback (10,000 headers, medians of six checks) 16
// took 0.23 s, 8 took 0.29 s and 32 0.25 s; the lock-step check took 1.17 s.
inline constexpr int kPipelineWindow = 16;
// A check asks CAPA, and pipelines when the server lists PIPELINING, only when it has more
// headers to fetch than this: below it pipelining saves a few round trips, and the dialogue
// of a small mailbox stays the lock-step one that every server takes. The capabilities
// read before STLS are not reused: they came unprotected and are void once TLS is up
// (RFC 2595 section 4).
inline constexpr int kPipelineThreshold = 32;

// The message numbers (1 on) of the records of `messages` that are new, in ascending order.
QList<int> NewMessageNumbers(const MessageList& messages);

// The ids of a UIDL reply (RFC 1939 section 7), one command and one multi-line reply, read
// for the check: true with `uids[n]` set for each message number n of 1 to `count` that the
// reply names with a valid id; an id given to two messages, and a number listed twice,
// keep no id, so that no summary is taken for the wrong one. False, with nothing set, when the server answers
// "-ERR" (it has no ids: the check goes on as without them). The whole reply gets one
// time-out; a time-out or Stop ends the session (AbortRequested set), as does a status line
// that is neither "+OK" nor "-ERR" (with a message). Throws TransferError.
// `uids` must outlive the task. The check's steps below are coroutines: each wait suspends
// them (Pop3Session::Wait), and they throw SessionGone when the session is destroyed meanwhile.
QCoro::Task<bool> ListUids(Pop3Session& session, int count, QList<QByteArray>& uids);

// How the lines of the list stand against a new session (MatchListedMessages).
enum class ListMatch {
    Same,     // every line's message is there, with its id and size; renumbered to it
    Changed,  // some line's message can not be matched: gone, changed, or no ids
    Ended,    // the session ended meanwhile (time-out, Stop, a reply that does not fit)
};

// On a new, logged-in session for the list of an earlier one: STAT, UIDL and LIST, and for
// every list line the message of this session with the line's id and size (RFC 1939 message
// numbers hold for one session only). Changed, with nothing changed, when a line of the
// messages numbered `needed` (the earlier numbers: those the command acts on) can not be
// matched. With Same, the records (with their files) and the lines now carry this
// session's numbers; a line that is not needed and can not be matched is removed, and
// records without a line are dropped (their files deleted). Throws TransferError.
QCoro::Task<ListMatch> MatchListedMessages(Pop3Session& session, QList<int> needed);

// The whole check over an open, logged-in session: STAT, the ids (UIDL) and, with ids, the
// sizes (LIST); TOP i 0 for every message whose summary the last check did not keep
// (SeenMessages) or whose kept summary the server does not confirm by the same id and the
// same size (with more than kPipelineThreshold to fetch, Settings::Pop3Pipelining on and
// PIPELINING in the server's CAPA, up to kPipelineWindow of them at a time; else one at a
// time) (a server may give an id to another message: ids reused, or ids that are only
// message numbers after another client removed a message); the list lines (new messages
// shown as new), the sizes when an active rule tests the size and they are not known, the sound
// and notice (with Notify only of new mail checked and ids listed, only when a message is
// new), and the rule pass. The records and list lines of the last check go first (with their
// files). A TOP answered "-ERR" leaves that message's summary empty and the scan goes on; a
// status line that is neither "+OK" nor "-ERR" ends the session with a message. At most
// kMaxHeaderBytes of each header are kept. A time-out ends the session and says so; Stop
// ends it quietly. The message commands are enabled only once the list is whole. Throws
// TransferError when the connection fails under it (the session's caller catches it). Runs
// without a wait for a stretch of list lines from kept summaries gives the event loop a turn
// (Pop3Session::Yield) at least every 5 ms.
QCoro::Task<void> CheckMail(Pop3Session& session);

// The end of a check whose records and lines are in Pop3Session::Messages (MessageCount
// of them, UidsListed telling whether new and seen were told apart), for POP3 and IMAP
// alike: with none, "Sorry, no new mail." for a check the user started; else the tray's
// counts (MailboxView::TellNewMail), the sound and the new-mail box (without the focus for
// an AutoCheck; none with Notify only of new mail when nothing is new), then the rule pass
// when Activate rules is checked, and the status window hidden. Nothing while AbortRequested
// is set but the rule pass and the status window. False when there was no mail (that branch
// ends the check), true otherwise.
QCoro::Task<bool> AnnounceMail(Pop3Session& session);

// LIST (RFC 1939 section 5): stores each size under the message number its line gives;
// numbers outside the check are ignored and a missing one stays unknown. The whole reply
// gets one time-out; "-ERR" ends it at once with no size taken; a status line that is
// neither ends the session with a message. Stops at Stop.
QCoro::Task<void> GetSizes(Pop3Session& session);
// The same listing into `sizes`: sizes[n] for each message number n of 1 to `count`, -1 for
// one the listing does not give. True when the whole listing came; false with no size
// after "-ERR", and when the session was ended (AbortRequested set) as GetSizes ends it.
// `sizes` must outlive the task.
QCoro::Task<bool> ListSizes(Pop3Session& session, int count, QList<qint64>& sizes);

// The size in a "LIST n" reply "+OK n size" or a listing line "n size" (RFC 1939 section
// 5): true with `number` and `size` set when the line has that form; the caller drops the
// "+OK " of a status line first.
bool ParseSizeLine(QByteArrayView line, int& number, qint32& size);

// Minutes counted by the period timer. Tick() adds one and answers whether the check
// period has been reached or passed (a period lowered below the count is due at once);
// Restart() starts the count again. The count stops at 65535 instead of overflowing.
class PeriodTimer {
public:
    bool Tick(int checkPeriod);
    void Restart() { minuteCounter_ = 0; }
    int MinuteCounter() const { return minuteCounter_; }

private:
    int minuteCounter_ = 0;
};

}  // namespace kel
