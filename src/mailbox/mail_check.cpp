#include "mailbox/mail_check.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <memory>
#include <utility>

#include <qcoro/qcorofuture.h>

#include "app/settings.h"
#include "mailbox/message_list_model.h"
#include "mailbox/new_mail.h"
#include "mailbox/pop3_session.h"
#include "mailbox/seen_messages.h"
#include "mailbox/socket_transfer.h"
#include "platform/wait_for.h"
#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

// Text before the first `mark`, trailing blanks removed, when `mark` occurs; else `s`.
QString CutBefore(const QString& s, QChar mark) {
    const qsizetype at = s.indexOf(mark);
    return at >= 0 ? TrimTrailingBlanks(s.left(at)) : s;
}

// The status line follows the message counter at a rate a person can read; a counter that
// moves ten thousand times a second costs a relayout of the status window per message.
constexpr qint64 kStatusIntervalMs = 50;
// How long a stretch of list lines from kept summaries runs before Stop, a disconnect, a
// timer or a repaint gets a turn: well within the 10 ms that a window's timers may wait.
constexpr qint64 kEventsIntervalMs = 5;
// A header is asked for ahead of the seen lines before it only when they are at most this
// many (listed well within kEventsIntervalMs): no events may run while its reply is due, and
// a longer run of them lets events run between its lines, asking at its end.
constexpr int kSeenRunAhead = 64;

// The header fields the summary reads, in the order the rules are tried. Names match in any
// letter case (RFC 5322 section 1.2.2).
enum class Field { From, Subject, XSender, Cc, ReplyTo, Sender, Date };
struct SummaryField {
    Field field;
    QLatin1StringView name;
};
constexpr SummaryField kSummaryFields[] = {
    {Field::From, QLatin1StringView("From")},
    {Field::Subject, QLatin1StringView("Subject")},
    {Field::XSender, QLatin1StringView("X-Sender")},
    {Field::Cc, QLatin1StringView("CC")},
    {Field::ReplyTo, QLatin1StringView("Reply-To")},
    {Field::Sender, QLatin1StringView("Sender")},
    {Field::Date, QLatin1StringView("Date")},
};

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }
char16_t CodeAt(QByteArrayView s, qsizetype k) { return uchar(s[k]); }
char16_t CodeAt(QStringView s, qsizetype k) { return s[k].unicode(); }
bool IsWsp(char16_t c) { return c == u' ' || c == u'\t'; }

// The summary field that the header line `line` (bytes or text) begins, and in `*valueAt`
// where its value starts: after the name, the colon and the blanks or tabs that follow it.
// White space between the name and the colon is allowed (RFC 5322 section 4.5.3). The
// names are ASCII, so raw bytes and decoded text agree on them.
template <typename View>
std::optional<Field> MatchSummaryField(View line, qsizetype* valueAt) {
    const qsizetype n = line.size();
    for (const SummaryField& f : kSummaryFields) {
        const qsizetype length = f.name.size();
        if (n <= length) continue;
        qsizetype p = 0;
        while (p < length && AsciiLower(CodeAt(line, p)) == AsciiLower(f.name[p].unicode())) ++p;
        if (p < length) continue;
        while (p < n && IsWsp(CodeAt(line, p))) ++p;
        if (p == n || CodeAt(line, p) != u':') continue;
        ++p;
        while (p < n && IsWsp(CodeAt(line, p))) ++p;
        if (valueAt) *valueAt = p;
        return f.field;
    }
    return std::nullopt;
}

// The date reduction of a Date value (leading white space already removed): the weekday
// and the zone cut off, a blank kept at the front as it stands after "Date:".
QString ReduceDateValue(const QString& value) {
    const QString v = TrimTrailingBlanks(QLatin1Char(' ') + value);
    QString d = CutBefore(v, u'+');
    if (v.contains(u'-')) d = CutBefore(v, u'-');
    const qsizetype comma = d.indexOf(u',');
    if (comma >= 0) d = TrimTrailingBlanks(d.mid(comma + 1));
    return CutBefore(d, u'G');
}

// Text that the summary keeps for an address field's display name: the name decoded, or
// the address when the sender gave no name.
QString NameOrAddress(const QString& value, const QString& address) {
    const QString name = TrimTrailingBlanks(DecodeDisplayName(ExtractName(value)));
    return name.isEmpty() ? address : name;
}

// False for a raw header line that starts none of the summary fields; such a line, and
// the continuation lines after it, are never decoded.
bool MayBeSummaryField(QByteArrayView line) {
    return MatchSummaryField(line, nullptr).has_value();
}

// Shows `status`, sends `wire`, the command of a multi-line listing, and clears the stop and
// time-out marks for the wait on its reply.
void AskForListing(Pop3Session& session, const QString& status, const QString& wire) {
    session.View().SetStatusText(status);
    SendLine(session.Socket(), wire);
    session.AbortRequested = false;
    session.WaitTimedOut = false;
}

// Asks for the listing `wire` (AskForListing, status text `command`) and reads its reply,
// untrusted, under one time-out for the whole of it however slowly its lines come. The status
// line goes into LastReply; "+OK" runs `started` once, then each data line, its dot-stuffing
// undone and the closing "." left out, is given to `take` (lines already arrived are taken
// where they lie, without a wait between them). True once the listing ended; false after
// "-ERR" (no listing: the reply is that one line), a reply that fits neither (told), or a
// time-out, a closed connection or a Stop (the dialogue abandoned).
// `started` and `take` are kept in the frame; what they refer to must outlive the task.
template <typename Started, typename Take>
QCoro::Task<bool> ReadListing(Pop3Session& session, QString command, QString wire,
                              Started started, Take take) {
    static_assert(CoAwaitSafe<Started> && CoAwaitSafe<Take>,
                  "made in a co_await expression (platform/wait_for.h)");
    LineSocket& socket = session.Socket();
    AskForListing(session, command, wire);
    const LineSocket::ReplyDeadline deadline(socket);
    auto line = [&](QByteArrayView listing) {
        if (!UnstuffDataLine(listing)) return false;
        take(listing);
        return true;
    };
    bool statusLine = true;
    while (true) {
        std::optional<QByteArray> next = co_await session.Wait(socket.ReadLine());
        if (!next || session.AbortRequested) {
            session.AbandonDialogue(QObject::tr("answer to %1").arg(command));
            co_return false;
        }
        if (statusLine) {
            statusLine = false;
            session.LastReply = DecodeWireText(*next);
            if (next->startsWith("-ERR")) co_return false;
            if (!next->startsWith("+OK")) {
                session.ReplyDoesNotFit(command, session.LastReply);
                co_return false;
            }
            started();
            continue;
        }
        if (!line(*next) || socket.TakeBufferedLines(kEndOfData, line)) co_return true;
    }
}

// The most distinct texts that SharedTexts holds in one check.
constexpr qsizetype kMaxSharedTexts = 16 * 1024;

// Equal sender texts of different messages held as one string: a mailbox holds many
// messages from a few senders, and each text would otherwise be a string of its own in
// the records and the ids store. Once kMaxSharedTexts distinct texts are held, others are
// left as they are, so the pool itself stays small whatever the server sends.
class SharedTexts {
  public:
    // Makes `info`'s addresses and sender names the held strings of the same texts.
    void Share(MessageInfo& info) {
        for (QString* text : {&info.FromAddress, &info.FromName, &info.SenderAddress,
                              &info.SenderName, &info.ReplyTo})
            Share(*text);
    }

  private:
    void Share(QString& text) {
        if (text.isEmpty()) return;
        const auto it = held_.constFind(text);
        if (it != held_.cend())
            text = *it;
        else if (held_.size() < kMaxSharedTexts)
            held_.insert(text);
    }

    QSet<QString> held_;
};

// The headers of a check's fetched messages whose summaries are still to be made, in the
// order of their numbers: each message's reply lines as they came (the status line first,
// then the header's lines, dot-stuffed, without the closing "."), each ended by CR LF or
// LF; no line holds an LF (LineSocket splits at LF).
struct HeaderBatch {
    QByteArray Lines;
    QList<int> Numbers;      // the message numbers
    QList<qsizetype> Starts;  // where each message's lines begin in Lines
};

// A batch closes once its lines reach this many bytes or it holds this many messages:
// large enough that handing it to another thread costs little beside parsing it (some
// 60 ordinary headers), small enough that two of them (one filled, one parsed) stay small
// beside the socket's buffers.
constexpr qsizetype kParseBatchBytes = 64 * 1024;
constexpr qsizetype kParseBatchMessages = 128;
// A batch this small is parsed where it is, without the hand-over.
constexpr qsizetype kParseHereBytes = 4 * 1024;

// The summaries of a batch: Records[k] of message Numbers[k], and the same summary fields
// for the ids store in Seen[k] (copied where they were made, whose thread holds their
// texts in its cache).
struct Summaries {
    QList<int> Numbers;
    QList<MessageInfo> Records;
    QList<SeenSummary> Seen;
};

// The summary of each message of `batch` from its header lines (HeaderCollector), its
// sender texts held in `texts`. Touches nothing else: runs on any thread. Untrusted input.
Summaries MakeSummaries(HeaderBatch batch, SharedTexts& texts) {
    Summaries out;
    out.Numbers = std::move(batch.Numbers);
    out.Records.resize(out.Numbers.size());
    out.Seen.resize(out.Numbers.size());
    HeaderCollector fields;
    const QByteArrayView all(batch.Lines);
    for (qsizetype k = 0; k < out.Numbers.size(); ++k) {
        const qsizetype end = k + 1 < batch.Starts.size() ? batch.Starts[k + 1] : all.size();
        MessageInfo& info = out.Records[k];
        for (qsizetype at = batch.Starts[k]; at < end;) {
            const qsizetype lf = all.indexOf('\n', at);
            QByteArrayView line = all.sliced(at, lf - at);
            if (line.endsWith('\r')) line.chop(1);
            // The status line comes first, and is not stuffed.
            if (at == batch.Starts[k] || UnstuffDataLine(line)) fields.AddLine(info, line);
            at = lf + 1;
        }
        fields.Finish(info);
        texts.Share(info);
        CopySummary(info, out.Seen[k]);
    }
    return out;
}

// MakeSummaries of `batch` on the application's thread pool; `texts` is used by that task
// alone until it has finished (the caller starts no other on it before).
QFuture<std::shared_ptr<Summaries>> ParseOnPool(HeaderBatch batch,
                                                std::shared_ptr<SharedTexts> texts) {
    auto promise = std::make_shared<QPromise<std::shared_ptr<Summaries>>>();
    QFuture<std::shared_ptr<Summaries>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, batch = std::move(batch), texts]() mutable {
        try {
            promise->addResult(
                std::make_shared<Summaries>(MakeSummaries(std::move(batch), *texts)));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// The result of `future` once it has finished, suspending the caller until then.
QCoro::Task<std::shared_ptr<Summaries>> AwaitSummaries(
    QFuture<std::shared_ptr<Summaries>> future) {
    co_return co_await future;
}

// The ids file of the last check could not be written: told once, when it is known; the
// check goes on once the box is closed.
QCoro::Task<void> TellSeenWriteFailure(Pop3Session& session) {
    const QString failure = session.Seen.TakeWriteFailure();
    if (!failure.isEmpty()) co_await session.TellError(failure);
}

}  // namespace

QString ReduceDate(const QString& line) {
    qsizetype at = line.indexOf(u':') + 1;
    while (at < line.size() && IsWsp(line[at].unicode())) ++at;
    return ReduceDateValue(ReplaceControls(line.mid(at)));
}

void ApplyHeaderLine(MessageInfo& info, const QString& line) {
    qsizetype valueAt = 0;
    const std::optional<Field> field = MatchSummaryField(QStringView(line), &valueAt);
    if (!field) return;
    const QString value = ReplaceControls(line.mid(valueAt));
    switch (*field) {
        case Field::From:
            info.FromAddress = ExtractAddress(value);
            info.FromName = NameOrAddress(value, info.FromAddress);
            break;
        case Field::Subject: info.Subject = TrimTrailingBlanks(DecodeEncodedWords(value)); break;
        case Field::XSender:
        case Field::Sender: {
            const QString v = TrimTrailingBlanks(value);
            info.SenderAddress = ExtractAddress(v);
            info.SenderName = NameOrAddress(v, info.SenderAddress);
            break;
        }
        case Field::Cc: info.Cc = TrimTrailingBlanks(DecodeAddressList(value)); break;
        case Field::ReplyTo: info.ReplyTo = TrimTrailingBlanks(DecodeAddressList(value)); break;
        case Field::Date:
            info.Date = ReduceDateValue(value);
            info.DateUtc = ParseDateInstant(value);
            break;
    }
}

void HeaderCollector::AddLine(MessageInfo& info, QByteArrayView line) {
    if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
        if (open_) AppendContinuationLine(field_, line);
        return;
    }
    Finish(info);
    if (!MayBeSummaryField(line)) return;
    field_.append(line.first(qMin(line.size(), kMaxHeaderFieldLength)));
    open_ = true;
}

void HeaderCollector::Finish(MessageInfo& info) {
    if (!open_) return;
    ApplyHeaderLine(info, HeaderBytesToText(field_));
    field_.resize(0);
    open_ = false;
}

QString ListLineText(const MessageInfo& info) {
    const QString subject = info.Subject.isEmpty()
                                ? QStringLiteral("<No Subject>")
                                : ElideForDisplay(DropBidiControls(info.Subject), kListSubjectChars);
    return subject + QStringLiteral(", ") +
           ElideForDisplay(DropBidiControls(info.FromName), kListNameChars);
}

std::optional<int> ParseStatCount(const QString& reply) {
    // "+OK" SP count SP size, and possibly more after the size (RFC 1939 section 5).
    if (!reply.startsWith(QLatin1String("+OK "))) return std::nullopt;
    const QStringList words = reply.mid(4).split(u' ');
    if (words.size() < 2) return std::nullopt;
    bool countOk = false, sizeOk = false;
    const qlonglong count = words[0].toLongLong(&countOk);
    words[1].toLongLong(&sizeOk);
    if (!countOk || !sizeOk || count < 0 || count > kMaxMessageCount) return std::nullopt;
    return int(count);
}

QList<int> NewMessageNumbers(const MessageList& messages) {
    QList<int> numbers;
    for (int i = 1; i < messages.size(); ++i)
        if (messages[i].IsNew) numbers.append(i);
    return numbers;
}

QCoro::Task<bool> ListUids(Pop3Session& session, int count, QList<QByteArray>& uids) {
    // Sized once the server has said that a listing follows: a count that a server claims
    // and then does not serve costs nothing here.
    QList<QByteArray> listed;
    QList<char> times;  // how often each number was given an id
    // Which number each id went to first, by the id held in `listed` (whose bytes stay put).
    QHash<QByteArrayView, int> owner;
    const QString command = QStringLiteral("UIDL");
    const bool whole = co_await ReadListing(
        session, command, command,
        [&] {
            listed.resize(count + 1);
            times.resize(count + 1, 0);
            owner.reserve(std::min(count, kReservedRecords));
        },
        [&](QByteArrayView listing) {
            int number = 0;
            QByteArray uid;
            if (!ParseUidLine(listing, number, uid) || number > count) return;
            // A number listed twice keeps no id; so the ids held never outnumber the messages.
            if (times[number] > 0) {
                times[number] = 2;
                return;
            }
            times[number] = 1;
            listed[number] = std::move(uid);
            // One lookup: the id goes in unless another number has it already.
            const qsizetype before = owner.size();
            int& first = owner[listed[number]];
            if (owner.size() > before) {
                first = number;
            } else {
                times[first] = 2;  // the id is not unique: neither message keeps it
                times[number] = 2;
            }
        });
    if (!whole) co_return false;
    owner = {};  // its keys are views of `listed`
    for (int n = 1; n <= count; ++n)
        if (times[n] != 1) listed[n].clear();
    uids = std::move(listed);
    co_return true;
}

namespace {

// STAT (RFC 1939 section 5): the message count; nullopt when the session ended meanwhile.
// Throws for a reply that gives no count.
QCoro::Task<std::optional<int>> AskMessageCount(Pop3Session& session) {
    session.View().SetStatusText(QStringLiteral("STAT"));
    SendLine(session.Socket(), QStringLiteral("STAT"));
    const std::optional<QByteArray> statLine = co_await session.ReadLine();
    if (!statLine || session.AbortRequested) {
        session.AbandonDialogue(QObject::tr("answer to %1").arg(QStringLiteral("STAT")));
        co_return std::nullopt;
    }
    const QString stat = DecodeWireText(*statLine);
    const std::optional<int> count = ParseStatCount(stat);
    if (!count) {
        throw std::runtime_error(
            (QObject::tr("The mail server did not say how many messages are waiting. "
                         "Its answer was:") +
             kCR + kCR + stat.left(512))
                .toStdString());
    }
    co_return count;
}

}  // namespace

QCoro::Task<ListMatch> MatchListedMessages(Pop3Session& session, QList<int> needed) {
    MailboxView& view = session.View();
    const quint64 serial = session.SessionSerial();
    auto ended = [&] { return session.AbortRequested || serial != session.SessionSerial(); };
    const std::optional<int> count = co_await AskMessageCount(session);
    if (!count) co_return ListMatch::Ended;
    QList<QByteArray> uids;
    QList<qint64> sizes;
    bool listed = false;
    if (*count > 0) listed = co_await ListUids(session, *count, uids);
    if (ended()) co_return ListMatch::Ended;
    if (!listed) co_return ListMatch::Changed;
    const bool sized = co_await ListSizes(session, *count, sizes);
    if (ended()) co_return ListMatch::Ended;
    if (!sized) co_return ListMatch::Changed;
    QHash<QByteArray, int> numberOf;
    for (int n = 1; n <= *count; ++n)
        if (!uids[n].isEmpty()) numberOf.insert(uids[n], n);
    // The number of this session for each line, top to bottom; 0 for a line whose message
    // is not there as the line shows it.
    QList<int> renumbered;
    const int lines = view.ListLineCount();
    for (int row = 0; row < lines; ++row) {
        const int old = view.ListLineNumber(row);
        int now = 0;
        if (old >= 1 && old < session.Messages.size()) {
            const MessageInfo& info = session.Messages[old];
            now = info.Uid.isEmpty() ? 0 : numberOf.value(info.Uid, 0);
            if (now != 0 && (!info.SizeKnown || sizes[now] != info.Size)) now = 0;
        }
        if (now == 0 && needed.contains(old)) co_return ListMatch::Changed;
        renumbered.append(now);
    }
    // Not acted on, and no longer on the server as it was: those lines go first, while every
    // line still carries its old number and each number names one line.
    for (int row = lines - 1; row >= 0; --row)
        if (renumbered[row] == 0) view.RemoveListLine(view.ListLineNumber(row));
    renumbered.removeAll(0);
    MessageList records(*count + 1);
    for (int row = int(renumbered.size()) - 1; row >= 0; --row) {
        const int old = view.ListLineNumber(row);
        records[renumbered[row]] = std::move(session.Messages[old]);
        session.Messages[old] = MessageInfo{};
        view.SetListLineNumber(row, renumbered[row]);
    }
    // A message of the old list without a line (deleted) takes its file along.
    for (const MessageInfo& gone : std::as_const(session.Messages))
        if (!gone.TempFile.isEmpty()) QFile::remove(gone.TempFile);
    session.Messages = std::move(records);
    session.MessageCount = *count;
    co_return ListMatch::Same;
}

QCoro::Task<bool> AnnounceMail(Pop3Session& session) {
    MailboxView& view = session.View();
    if (!session.AbortRequested) {
        if (session.MessageCount == 0) {
            if (!session.AutoCheck) {
                view.PlaySound(session.Config().NoMailSound);
                co_await session.Wait(session.Ask().Ask(
                    kAppTitle, QObject::tr("Sorry, no new mail."), MsgIcon::Exclamation));
            }
            view.SetConnectedState(false);
            view.HideStatus();
            co_return false;
        }
        // With ids, a check that finds only messages of the last one ends quietly, as a
        // timer's check of an empty mailbox does.
        const QList<int> fresh = NewMessageNumbers(session.Messages);
        const bool quiet =
            session.UidsListed && view.OptionChecked(MailOption::NotifyNewOnly) && fresh.isEmpty();
        // The tray's counts follow every check; the notification names only new mail.
        view.TellNewMail(fresh);
        if (!quiet) {
            view.PlaySound(session.Config().NewMailSound);
            // A check the timer started may find the user typing elsewhere: its box waits
            // without taking the keyboard.
            if (view.OptionChecked(MailOption::NewMailBox)) {
                const QString notice =
                    session.AccountName.isEmpty()
                        ? QObject::tr("New mail arrived.")
                        : QObject::tr("New mail arrived for %1.")
                              .arg(ElideForDisplay(DropBidiControls(session.AccountName),
                                                   kListNameChars));
                if (session.AutoCheck)
                    session.Ask().NoticeWithoutFocus(kAppTitle, notice, MsgIcon::Exclamation);
                else
                    co_await session.Wait(
                        session.Ask().Ask(kAppTitle, notice, MsgIcon::Exclamation));
            }
        }
    }
    if (view.OptionChecked(MailOption::ActivateRules)) co_await session.Wait(view.ActivateRules());
    view.HideStatus();
    co_return true;
}

QCoro::Task<void> CheckMail(Pop3Session& session) {
    MailboxView& view = session.View();
    LineSocket& socket = session.Socket();
    session.ForgetMessages();
    co_await TellSeenWriteFailure(session);
    if (session.AbortRequested) {
        session.EndSession();
        co_return;
    }
    const std::optional<int> count = co_await AskMessageCount(session);
    if (!count) co_return;
    session.MessageCount = *count;

    // The ids tell the messages of the last check from new ones; a seen message's summary
    // is taken from that check instead of its header.
    QList<QByteArray> uids;
    // With ids, the sizes too: an id alone does not show that it still names the message
    // whose summary was kept.
    QList<qint64> sizes;
    bool sizesListed = false;
    if (session.MessageCount > 0) {
        const quint64 serial = session.SessionSerial();
        // Taken into a local first: assigned to the session's member within the co_await
        // expression, GCC 12 reads the session after the wait even when the wait throws
        // SessionGone (the session destroyed meanwhile).
        const bool listed = co_await ListUids(session, session.MessageCount, uids);
        session.UidsListed = listed;
        if (session.AbortRequested || serial != session.SessionSerial()) co_return;
        if (session.UidsListed) {
            session.Seen.Use(session.Config().Account, session.Config().Pop3Port);
            sizesListed = co_await ListSizes(session, session.MessageCount, sizes);
            if (session.AbortRequested || serial != session.SessionSerial()) co_return;
        }
    }
    // The entry kept for each message that has one; whether the server confirms it (the same
    // size; an entry of a different size was another message, and none is kept for it);
    // and for every number the next one whose header is fetched (0: none after it).
    QList<const SeenMessages::Entry*> kept(session.MessageCount + 1, nullptr);
    QList<bool> confirmed(session.MessageCount + 1, false);
    QList<int> nextFetched(session.MessageCount + 2, 0);
    int fetchCount = 0;
    // The messages whose entries are kept as they are, and those whose entries change.
    int keptCount = 0, changedCount = 0;
    // A lookup per id, in a store of a large mailbox's size: events get their turn between
    // them, while no command is out.
    QElapsedTimer eventsClock;
    eventsClock.start();
    const quint64 serial = session.SessionSerial();
    for (int i = session.MessageCount; i >= 1; --i) {
        if (eventsClock.hasExpired(kEventsIntervalMs)) {
            co_await session.Yield();
            eventsClock.start();
            // Disconnected or closed meanwhile: the session is no longer this check's.
            if (serial != session.SessionSerial() || !socket.IsConnected()) co_return;
            if (session.AbortRequested) {
                session.EndSession();
                co_return;
            }
        }
        if (session.UidsListed && !uids[i].isEmpty()) kept[i] = session.Seen.Find(uids[i]);
        const qint64 size = sizes.value(i, -1);
        if (kept[i] && kept[i]->Size >= 0 && size >= 0) {
            confirmed[i] = kept[i]->Size == size;
            if (!confirmed[i]) kept[i] = nullptr;
        }
        const bool fetched = !kept[i] || !kept[i]->Summarised || !confirmed[i];
        nextFetched[i - 1] = fetched ? i : nextFetched[i];
        fetchCount += fetched ? 1 : 0;
        keptCount += kept[i] && !fetched ? 1 : 0;
        changedCount += kept[i] && fetched ? 1 : 0;
    }
    // Several TOP commands at a time only where the server says it takes them; some servers
    // drop commands sent before the last reply.
    bool pipelined = false;
    if (session.Config().Pop3Pipelining && fetchCount > kPipelineThreshold) {
        QList<QByteArray> capabilities;
        if (!co_await session.AskCapabilities(capabilities)) co_return;
        if (session.AbortRequested || serial != session.SessionSerial()) co_return;
        pipelined = HasCapability(capabilities, "PIPELINING");
        session.PipeliningOffered = pipelined;
    }

    // Room for the records of an ordinary mailbox at once; a count that a server claims
    // beyond it is grown into as the headers really come.
    session.Messages.reserve(std::min(session.MessageCount, kReservedRecords) + 1);
    const QString total = QString::number(session.MessageCount);
    QElapsedTimer statusClock;
    // The status text of message n: for the first header fetched and the last message, else at
    // most once every kStatusIntervalMs.
    auto showProgress = [&](int n) {
        if (n == nextFetched[0] || n == session.MessageCount ||
            statusClock.hasExpired(kStatusIntervalMs)) {
            view.SetStatusText(QStringLiteral("Get info about message ") + QString::number(n) +
                               QStringLiteral(" of ") + total);
            statusClock.start();
        }
    };
    // The TOP commands out whose replies are not in hand yet, and the last number asked.
    const int window = pipelined ? kPipelineWindow : 1;
    int outstanding = 0;
    int lastAsked = 0;
    // Once no more than half the window is out, sends "TOP n 0" for the next headers to
    // fetch until `window` are out (pipelined, in one send; lock-step, one with the status
    // text of its number), and clears the abort request for the wait on their replies. With
    // message `listed` the last one listed, a header goes out only when at most
    // kSeenRunAhead seen lines come before it: no events may run while a reply is due, and a
    // longer run of seen lines lets them run between its lines, asking near its end.
    auto askForHeaders = [&](int listed) {
        if (outstanding > window / 2) return;
        QByteArray commands;
        for (int n = nextFetched[lastAsked];
             n != 0 && outstanding < window && n - listed <= kSeenRunAhead; n = nextFetched[n]) {
            if (!pipelined) showProgress(n);
            commands += "TOP " + QByteArray::number(n) + " 0\r\n";
            lastAsked = n;
            ++outstanding;
        }
        if (commands.isEmpty()) return;
        socket.Send(commands);
        session.AbortRequested = false;
        session.WaitTimedOut = false;
    };
    auto topCommand = [](int n) { return QStringLiteral("TOP %1 0").arg(n); };
    // The headers fetched go into batches whose summaries are made on the thread pool
    // (MakeSummaries) while the next replies are read; a batch is listed, in order, once its
    // summaries are in. At most one batch is being filled and one parsed at a time, each of
    // about kParseBatchBytes.
    const auto sharedTexts = std::make_shared<SharedTexts>();
    HeaderBatch filling;
    QFuture<std::shared_ptr<Summaries>> parsing;  // the batch on the pool; invalid when none
    // Which records hold a summary read from the header or kept from the last check.
    QList<bool> summarised(session.MessageCount + 1, false);
    // The ids this check will leave for the next, gathered line by line so that the end of
    // the check has nothing left to do that grows with the mailbox.
    // A mailbox that holds the messages of the last check, each as it was, and else only a
    // little new mail (the usual timer check) leaves the store's entries as they are: the
    // table keeps only their order and the new entries.
    // An empty store (the account's first check) takes the table's entries whole instead:
    // added to it one by one, each entry would be made twice.
    const bool asStored = session.UidsListed && session.Seen.Count() > 0 && changedCount == 0 &&
                          keptCount == session.Seen.Count() && fetchCount <= kMaxIdsAddedAtEnd;
    SeenMessages::Table seenTable =
        asStored ? session.Seen.StartTableOfStore(session.MessageCount)
                 : session.Seen.StartTable(session.UidsListed ? session.MessageCount : 0);
    // `seen`: the summary fields of the record, copied for the store where the record was
    // made; null to copy them here.
    auto addLine = [&](int i, SeenSummary* seen) {
        MessageInfo& info = session.Messages[i];
        info.Uid = uids.value(i);
        if (sizes.value(i, -1) >= 0) {
            info.Size = qint32(sizes[i]);
            info.SizeKnown = true;
        }
        // An entry the sizes could not confirm is the same message when its header says so.
        info.IsNew = !kept[i] || (!confirmed[i] && kept[i]->Summarised &&
                                  !(summarised[i] && SameSummary(info, kept[i]->Summary)));
        info.ListPosition = view.AddListLine(i, session.UidsListed && info.IsNew);
        if (session.UidsListed) seenTable.Add(info, summarised[i], kept[i], seen);
    };
    // The records of a parsed batch into their slots, and their lines into the list.
    auto listSummaries = [&](Summaries& parsed) {
        for (qsizetype k = 0; k < parsed.Numbers.size(); ++k) {
            const int n = parsed.Numbers[k];
            session.Messages[n] = std::move(parsed.Records[k]);
            addLine(n, &parsed.Seen[k]);
        }
    };
    // Lists the batch on the pool once its summaries are in: a wait, during which the
    // thread's events run while the replies of the TOP commands out keep arriving. Then,
    // with Listed, the batch being filled: a small one parsed here, a larger one on the pool
    // and waited for; with Kept it stays. False when the session is no longer this check's
    // once a wait ends (disconnected meanwhile); nothing is listed then. A Stop is left for
    // the caller to find (AbortRequested). Throws TransferError when the server closed the
    // connection during a wait.
    enum class Filled { Kept, Listed };
    auto finishParsing = [&](Filled filled) -> QCoro::Task<bool> {
        for (;;) {
            if (parsing.isValid()) {
                QFuture<std::shared_ptr<Summaries>> future = std::exchange(parsing, {});
                std::shared_ptr<Summaries> parsed;
                {
                    const LineSocket::RepliesDue due(socket);
                    QCoro::Task<std::shared_ptr<Summaries>> summaries =
                        AwaitSummaries(std::move(future));
                    parsed = co_await session.Wait(std::move(summaries));
                }
                if (serial != session.SessionSerial()) co_return false;
                listSummaries(*parsed);
                // The server closed the connection meanwhile, as a read would have found.
                if (session.ServerClosed() && !socket.IsConnected())
                    throw TransferError(TransferError::Kind::Closed,
                                        LineSocket::tr("The server closed the connection."));
            }
            if (filled == Filled::Kept || filling.Numbers.isEmpty()) co_return true;
            if (filled == Filled::Listed && filling.Lines.size() < kParseHereBytes) {
                Summaries parsed = MakeSummaries(std::exchange(filling, {}), *sharedTexts);
                listSummaries(parsed);
                co_return true;
            }
            parsing = ParseOnPool(std::exchange(filling, {}), sharedTexts);
        }
    };
    bool aborted = false;
    // Set with `aborted` when the dialogue is to be abandoned after the headers read so far
    // are listed: a time-out or a Stop while a header was awaited (the text names it).
    QString abandoned;
    // Lines of kept summaries come without a wait between them; the window stays live.
    eventsClock.start();
    askForHeaders(0);
    for (int i = 1; i <= session.MessageCount; ++i) {
        if (kept[i] && kept[i]->Summarised && confirmed[i]) {
            // The lines of the headers before it go first.
            if (parsing.isValid() || !filling.Numbers.isEmpty()) {
                if (!co_await finishParsing(Filled::Listed)) co_return;
                if (session.AbortRequested) {
                    aborted = true;
                    abandoned = topCommand(i);
                    break;
                }
            }
            // The kept record holds the summary fields and nothing else.
            CopySummary(kept[i]->Summary, session.Messages.emplaceBack());
            summarised[i] = true;
            addLine(i, nullptr);
            // Headers close ahead go out now; events get their turn only while no TOP is
            // out, since its reply would come with no read waiting for it.
            askForHeaders(i);
            if (outstanding == 0 && eventsClock.hasExpired(kEventsIntervalMs)) {
                co_await session.Yield();
                eventsClock.start();
                // Disconnected or closed meanwhile: the list is no longer this check's.
                if (serial != session.SessionSerial() || !socket.IsConnected()) co_return;
                if (session.AbortRequested) {
                    aborted = true;
                    session.EndSession();
                    break;
                }
            }
            continue;
        }
        session.Messages.append(MessageInfo{});
        askForHeaders(i - 1);  // this header's TOP is out at the latest now
        if (pipelined) showProgress(i);
        qsizetype taken = 0;   // bytes of header taken; past kMaxHeaderBytes the rest is skipped
        bool inHand = false;   // whether the whole reply has arrived
        bool status = true;  // the first line is the status line, which is not stuffed
        bool positive = false;
        // The reply's lines, the status line first, go into the batch as they came (each
        // ended by CR LF, dot-stuffed), up to kMaxHeaderBytes; the parsing passes over the
        // status line.
        if (filling.Lines.isEmpty()) filling.Lines.reserve(kParseBatchBytes + kParseHereBytes);
        const qsizetype start = filling.Lines.size();
        auto keep = [&](QByteArrayView line) {
            taken += line.size() + 2;
            if (taken > kMaxHeaderBytes) return false;
            filling.Lines.append(line);
            filling.Lines.append("\r\n", 2);
            return true;
        };
        while (true) {
            std::optional<QByteArray> raw = co_await session.Wait(socket.ReadLine());
            if (!raw) {  // time-out or Stop: the dialogue ends now
                aborted = true;
                break;
            }
            const bool statusLine = status;
            status = false;
            if (statusLine) {
                // "-ERR" is a whole reply of one line (RFC 1939 section 3): the message
                // keeps an empty summary and the scan goes on. Anything but "+OK" or
                // "-ERR" leaves no way to tell where the reply ends.
                if (raw->startsWith("-ERR")) break;
                if (!raw->startsWith("+OK")) {
                    session.ReplyDoesNotFit(topCommand(i), DecodeWireText(*raw));
                    socket.EndReplyDeadline();
                    co_return;
                }
                positive = true;
            }
            QByteArrayView unstuffed(*raw);
            const bool data = statusLine || UnstuffDataLine(unstuffed);
            if (data && taken <= kMaxHeaderBytes && !keep(*raw))
                socket.StartReplyDeadline();  // the rest is skipped, within one time-out
            // Tested after the closing "." too: the next command would clear a Stop that
            // arrived while it was awaited.
            if (session.AbortRequested) {
                aborted = true;
                break;
            }
            if (!data) break;
            // Once this whole reply has arrived (its lines are then taken without waiting,
            // so no Stop can come in between), it is copied out of the socket's buffer in
            // one piece and the next TOP goes out, which the server looks up while this
            // header is parsed. Lock-step that is still one command at a time. A header
            // past kMaxHeaderBytes is read line by line, and cut.
            if (statusLine) {
                if (const std::optional<QByteArrayView> lines =
                        socket.TakeBufferedThrough(kEndOfData, kMaxHeaderBytes - taken)) {
                    taken += lines->size();
                    filling.Lines.append(*lines);
                    inHand = true;
                    --outstanding;
                    break;
                }
            }
        }
        socket.EndReplyDeadline();
        if (aborted) {
            filling.Lines.truncate(start);  // the record stays empty, with no line
            abandoned = topCommand(i);
            break;
        }
        if (!inHand) --outstanding;
        askForHeaders(i);
        filling.Numbers.append(i);
        filling.Starts.append(start);
        // A header cut at kMaxHeaderBytes is read again next time rather than kept cut.
        summarised[i] = positive && taken <= kMaxHeaderBytes;
        // A batch parsed meanwhile is listed now, without a wait.
        if (parsing.isValid() && parsing.isFinished()) {
            if (!co_await finishParsing(Filled::Kept)) co_return;
        }
        // A full batch goes to the pool once the one before it is listed. When the next
        // header has not arrived yet (the server answers the commands out, or it is slow),
        // the lines read so far are listed before its wait (Filled::Listed).
        const bool full = filling.Lines.size() >= kParseBatchBytes ||
                          filling.Numbers.size() >= kParseBatchMessages;
        const bool waits = !full && nextFetched[i] != 0 && !socket.LineArrived();
        if (full || waits) {
            if (!co_await finishParsing(full ? Filled::Kept : Filled::Listed)) co_return;
            if (session.AbortRequested) {
                aborted = true;
                abandoned = topCommand(i);
                break;
            }
            if (full) parsing = ParseOnPool(std::exchange(filling, {}), sharedTexts);
        }
    }
    // The headers read are listed however the scan ended, unless the session ended.
    if (!aborted || !abandoned.isEmpty()) {
        if (!co_await finishParsing(Filled::Listed)) co_return;
        if (!aborted && session.AbortRequested) {
            aborted = true;
            abandoned = QStringLiteral("TOP");
        }
        if (aborted) session.AbandonDialogue(QObject::tr("answer to %1").arg(abandoned));
    }
    // The message commands are offered once the list is whole, never part-way.
    if (!aborted) view.SetConnectedState(session.MessageCount != 0);
    // The next check tells new from seen by this one: only a whole list replaces the last.
    if (!aborted && session.UidsListed) session.Seen.Replace(std::move(seenTable));

    if (!aborted && !sizesListed && socket.IsConnected() && AnyActiveSizeRule(session.Rules()))
        co_await GetSizes(session);

    if (!co_await AnnounceMail(session)) co_return;
    co_await TellSeenWriteFailure(session);
}

bool ParseSizeLine(QByteArrayView line, int& number, qint32& size) {
    // "n size", possibly followed by more after a blank.
    const qsizetype blank = line.indexOf(' ');
    if (blank <= 0) return false;
    qsizetype end = line.indexOf(' ', blank + 1);
    if (end < 0) end = line.size();
    bool numberOk = false, sizeOk = false;
    const qlonglong n = line.first(blank).toLongLong(&numberOk);
    const qlonglong octets = line.sliced(blank + 1, end - blank - 1).toLongLong(&sizeOk);
    if (!numberOk || !sizeOk || n < 1 || octets < 0 || octets > 0x7fffffff) return false;
    number = n > kMaxMessageCount ? 0 : int(n);
    size = qint32(octets);
    return number > 0;
}

QCoro::Task<void> GetSizes(Pop3Session& session) {
    QList<qint64> sizes;
    co_await ListSizes(session, int(session.Messages.size()) - 1, sizes);
    for (qsizetype n = 1; n < sizes.size() && n < session.Messages.size(); ++n) {
        if (sizes[n] < 0) continue;
        session.Messages[n].Size = qint32(sizes[n]);
        session.Messages[n].SizeKnown = true;
    }
    session.View().ListRecordsChanged();
}

QCoro::Task<bool> ListSizes(Pop3Session& session, int count, QList<qint64>& sizes) {
    sizes = QList<qint64>(qMax(count, 0) + 1, -1);
    session.View().ShowStatus();
    co_return co_await ReadListing(
        session, QStringLiteral("LIST"), QStringLiteral("List"), [] {},
        [&](QByteArrayView listing) {
            int number = 0;
            qint32 size = 0;
            if (ParseSizeLine(listing, number, size) && number <= count) sizes[number] = size;
        });
}

bool PeriodTimer::Tick(int checkPeriod) {
    if (minuteCounter_ < 65535) ++minuteCounter_;
    return checkPeriod > 0 && minuteCounter_ >= checkPeriod;
}

}  // namespace kel
