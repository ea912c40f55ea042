#include "mailbox/message_ops.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <algorithm>
#include <stdexcept>

#include "app/settings.h"
#include "mailbox/mail_check.h"
#include "mailbox/pop3_session.h"
#include "mailbox/socket_transfer.h"
#include "platform/temp_file.h"
#include "text/header_text.h"

namespace kel {

namespace {

const QString kTempPrefix = QStringLiteral("KEL");
const QString kTempSuffix = QStringLiteral(".txt");

QString TimeoutText(const QString& secondLine) {
    return QObject::tr("Sorry, the mail server has generated a timeout error.") + kCR + kCR +
           secondLine;
}

QString ReadAgainText() {
    return TimeoutText(QObject::tr("If you wish to read messages, please reconnect."));
}

}  // namespace

QString RefusedDeletionText(const QString& reply) {
    constexpr qsizetype kShown = 512;  // a POP3 reply line (RFC 1939 section 3)
    return QObject::tr("The mail server refused to delete the message. Its answer was:") + kCR +
           kCR + (reply.size() > kShown ? reply.left(kShown) + QChar(0x2026) : reply);
}

namespace {

QString DeleteAgainText() {
    return TimeoutText(QObject::tr("If you wish to delete messages, please reconnect."));
}

// Removes a temporary file on the way out unless it is kept.
class FileGuard {
  public:
    explicit FileGuard(QString path) : path_(std::move(path)) {}
    ~FileGuard() {
        if (!kept_ && !path_.isEmpty()) QFile::remove(path_);
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    const QString& Path() const { return path_; }
    const QString& Keep() {
        kept_ = true;
        return path_;
    }

  private:
    QString path_;
    bool kept_ = false;
};

QString NewTempFile() {
    const QString path = CreateTempFile(kTempPrefix, kTempSuffix);
    if (path.isEmpty()) {
        throw std::runtime_error(QObject::tr("Can not create a temporary file in %1.")
                                     .arg(QDir::toNativeSeparators(QDir::tempPath()))
                                     .toStdString());
    }
    return path;
}

enum class Status { Positive, Negative, Other, Missing };

// Reads the status line of a reply into LastReply (emptied first), and tells a missing line
// (time-out, Stop, closed connection, a line too long) from an answer.
QCoro::Task<Status> ReadStatus(Pop3Session& session) {
    session.LastReply.clear();
    std::optional<QByteArray> line;
    try {
        line = co_await session.ReadLine();
    } catch (const TransferError&) {
        co_return Status::Missing;
    }
    if (!line) co_return Status::Missing;
    session.LastReply = DecodeWireText(*line);
    if (session.LastReply.startsWith(QLatin1String("+OK"))) co_return Status::Positive;
    if (session.LastReply.startsWith(QLatin1String("-ERR"))) co_return Status::Negative;
    co_return Status::Other;
}

struct CopyResult {
    bool complete = false;  // the closing "." arrived
    QString writeError;     // "" when every line was written
};

// Copies the data lines of a multi-line reply, up to its closing ".", into `file` (or
// nowhere when it is null): each line unstuffed and followed by CR LF. Stops early when the
// reply breaks off. A write error does not stop the reading, so that the whole reply is
// taken off the connection.
QCoro::Task<CopyResult> CopyDataLines(Pop3Session& session, QFile* file) {
    CopyResult result;
    while (true) {
        std::optional<QByteArray> line;
        try {
            line = co_await session.ReadLine();
        } catch (const TransferError&) {
            co_return result;
        }
        // Stop ends the wait like a time-out; the reply is then cut off.
        if (!line || session.AbortRequested) co_return result;
        if (!UnstuffDataLine(*line)) {
            result.complete = true;
            co_return result;
        }
        if (file && result.writeError.isEmpty()) {
            line->append("\r\n");
            if (file->write(*line) != line->size()) result.writeError = file->errorString();
        }
    }
}

// Fetches the reply to a RETR or TOP command that has been sent into `path`. Returns true
// when the reply was complete (the file then holds its lines; "-ERR" leaves it empty) and
// sets `status` to how the server answered; false when it broke off. A status line that is
// neither "+OK" nor "-ERR" ends the session with a message (what follows it could not be
// told from the next answer): `status` is then Other and the result false.
// `status` must outlive the task.
QCoro::Task<bool> FetchInto(Pop3Session& session, QString command, QString path,
                            Status& status) {
    session.AbortRequested = false;
    status = co_await ReadStatus(session);
    if (status == Status::Missing) co_return false;
    if (status == Status::Other) {
        session.ReplyDoesNotFit(command, session.LastReply);
        co_return false;
    }
    if (status != Status::Positive) co_return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString error = file.errorString();
        // Take the reply off the connection all the same.
        co_await CopyDataLines(session, nullptr);
        throw std::runtime_error(
            QObject::tr("Can not write the temporary file %1: %2").arg(path, error).toStdString());
    }
    CopyResult copied = co_await CopyDataLines(session, &file);
    if (copied.writeError.isEmpty() && !file.flush()) copied.writeError = file.errorString();
    file.close();
    if (!copied.complete) co_return false;
    if (!copied.writeError.isEmpty()) {
        throw std::runtime_error(QObject::tr("Can not write the temporary file %1: %2")
                                     .arg(path, copied.writeError)
                                     .toStdString());
    }
    co_return true;
}

// After a reply that broke off: says so, as a lost connection when the server closed it and
// as a time-out otherwise (unless the session was ended meanwhile, by the user
// or by a new connection, or the user pressed Stop) and ends a connection that is still
// open, since the rest of the reply may still be on its way and would be taken for the
// answers to later commands.
void ReportBrokenReply(Pop3Session& session, quint64 serial, const QString& text) {
    if (session.SessionSerial() != serial) return;
    const bool stopped = session.AbortRequested && !session.WaitTimedOut &&
                         session.Socket().IsConnected();
    // A connection that the server closed or reset under the reply is no time-out.
    const bool lost = session.ServerClosed() && !session.WaitTimedOut;
    if (!stopped)
        session.ReportError(lost ? QObject::tr("The connection to the mail server was lost "
                                               "before its answer was complete.")
                                 : text);
    session.View().HideStatus();
    if (!session.Socket().IsConnected()) return;
    if (session.View().ConnectButtonDown())
        session.FileMenuAction();
    else
        session.Socket().Close();
}

bool ValidNumber(const Pop3Session& session, int number) {
    return number >= 1 && number < session.Messages.size();
}

// A read message's file shown as the user chose: in the text viewer, or decoded in a window.
bool ShowMessageFile(Pop3Session& session, const QString& path, int number, bool top) {
    MailboxView& view = session.View();
    if (view.OptionChecked(MailOption::ReadInTextViewer)) return view.OpenInTextViewer(path);
    return view.ShowMessage(path, number, top);
}

}  // namespace

QCoro::Task<QString> RetrieveMessage(Pop3Session& session, int number) {
    MailboxView& view = session.View();
    const QString n = QString::number(number);
    view.SetStatusText(QStringLiteral("Reading message number ") + n + QStringLiteral("..."));
    view.ShowStatus();
    const quint64 serial = session.SessionSerial();
    FileGuard file(NewTempFile());
    SendLine(session.Socket(), QStringLiteral("RETR ") + n);

    Status status = Status::Missing;
    const bool complete = co_await FetchInto(session, QStringLiteral("RETR ") + n, file.Path(), status);
    if (!complete) {
        if (status != Status::Other) ReportBrokenReply(session, serial, ReadAgainText());
        co_return QString();
    }
    if (session.SessionSerial() != serial) co_return QString();  // its files are gone already
    if (status == Status::Negative) {
        co_await session.TellError(ReadAgainText());
        view.HideStatus();
        co_return QString();
    }
    view.HideStatus();
    if (!ValidNumber(session, number)) co_return QString();
    const QString path = file.Keep();
    QString& recorded = session.Messages[number].TempFile;
    if (!recorded.isEmpty() && recorded != path) QFile::remove(recorded);
    recorded = path;
    co_return path;
}

QCoro::Task<QByteArray> FetchHeader(Pop3Session& session, int number) {
    if (!ValidNumber(session, number) || !session.Socket().IsConnected()) co_return QByteArray();
    const quint64 serial = session.SessionSerial();
    const QString command = QStringLiteral("TOP ") + QString::number(number) + QStringLiteral(" 0");
    try {
        FileGuard file(NewTempFile());
        SendLine(session.Socket(), command);
        Status status = Status::Missing;
        if (!co_await FetchInto(session, command, file.Path(), status)) {
            if (status != Status::Other) ReportBrokenReply(session, serial, ReadAgainText());
            co_return QByteArray();
        }
        if (session.SessionSerial() != serial || status != Status::Positive ||
            !ValidNumber(session, number))
            co_return QByteArray();
        QFile header(file.Path());
        if (!header.open(QIODevice::ReadOnly) || header.size() > kMaxHeaderBytes)
            co_return QByteArray();
        co_return header.read(kMaxHeaderBytes);
    } catch (const std::exception&) {
        // No temporary file, or one that could not be written: no header, the reply goes on.
        co_return QByteArray();
    }
}

QCoro::Task<void> ReadMessages(Pop3Session& session) {
    MailboxView& view = session.View();
    const QList<int> numbers = view.SelectedNumbers();
    const quint64 serial = session.SessionSerial();
    for (int number : numbers) {
        if (session.SessionSerial() != serial) co_return;
        if (!ValidNumber(session, number)) continue;
        if (session.Messages[number].TempFile.isEmpty()) co_await RetrieveMessage(session, number);
        if (session.SessionSerial() != serial) co_return;
        if (!ValidNumber(session, number)) continue;
        const QString path = session.Messages[number].TempFile;
        if (path.isEmpty()) continue;  // not retrieved; the user has been told
        if (!ShowMessageFile(session, path, number, false)) co_return;
        view.MarkListLineRead(number);
    }
}

QCoro::Task<void> ReadTopOfMessages(Pop3Session& session) {
    MailboxView& view = session.View();
    const QList<int> numbers = view.SelectedNumbers();
    const quint64 serial = session.SessionSerial();
    for (int number : numbers) {
        if (session.SessionSerial() != serial) co_return;
        const QString n = QString::number(number);
        view.SetStatusText(QStringLiteral("Reading top of message number ") + n +
                           QStringLiteral("..."));
        view.ShowStatus();
        FileGuard file(NewTempFile());
        const QString command = QStringLiteral("TOP ") + n + u' ' + QString::number(kTopLineCount);
        SendLine(session.Socket(), command);
        Status status = Status::Missing;
        if (!co_await FetchInto(session, command, file.Path(), status)) {
            if (status != Status::Other) ReportBrokenReply(session, serial, ReadAgainText());
            co_return;
        }
        if (session.SessionSerial() != serial) co_return;
        const QString path = file.Keep();
        session.AdoptScratchFile(path);
        view.HideStatus();
        if (!ShowMessageFile(session, path, number, true)) co_return;
    }
}

MessageKey KeyOfMessage(const MessageList& messages, int number) {
    if (number < 1 || number >= messages.size()) return MessageKey{};
    const MessageInfo& info = messages[number];
    return MessageKey{number, info.Uid, info.FromAddress, info.Subject, info.Date};
}

int FindMessage(const MessageList& messages, const MessageKey& key) {
    if (!key.Uid.isEmpty()) {
        // Ids are unique in one listing (ListUids keeps no id that two messages claim).
        for (int n = 1; n < messages.size(); ++n)
            if (messages[n].Uid == key.Uid) return n;
        return 0;
    }
    if (key.Number < 1 || key.Number >= messages.size()) return 0;
    const MessageInfo& info = messages[key.Number];
    const bool same = info.Uid.isEmpty() && info.FromAddress == key.FromAddress &&
                      info.Subject == key.Subject && info.Date == key.Date;
    return same ? key.Number : 0;
}

namespace {

QString NotListedText() {
    return QObject::tr("This message is no longer in the list of the last check. Check for mail "
                       "to list it again.");
}

}  // namespace

QCoro::Task<int> ResumeForMessage(Pop3Session& session, MessageKey key) {
    MailboxView& view = session.View();
    int number = FindMessage(session.Messages, key);
    // Its record outlives a disconnection; only a listed message can be acted on.
    bool listed = false;
    for (int row = 0; number > 0 && row < view.ListLineCount() && !listed; ++row)
        listed = view.ListLineNumber(row) == number;
    if (!listed) {
        session.ReportError(NotListedText());
        co_return 0;
    }
    const QList<int> needed{number};
    if (!co_await session.ResumeForCommand(needed)) co_return 0;
    // Found again by its id: a new session numbers the messages afresh.
    number = FindMessage(session.Messages, key);
    if (number == 0)
        session.ReportError(NotListedText());
    co_return number;
}

QString MessageInfoText(const MessageInfo& info) {
    const QString size =
        info.SizeKnown || info.Size != 0 ? QString::number(info.Size) : QObject::tr("unknown");
    return QStringLiteral("Subject: ") + DropBidiControls(info.Subject) + kCR +
           QStringLiteral("From: ") + DropBidiControls(info.FromAddress) + kCR +
           QStringLiteral("Sender: ") + DropBidiControls(info.SenderAddress) + kCR +
           QStringLiteral("Size: ") + size + kCR + QStringLiteral("Date: ") +
           DropBidiControls(info.Date) + kCR;
}

QCoro::Task<bool> FetchSize(Pop3Session& session, int number) {
    MailboxView& view = session.View();
    const QString command = QStringLiteral("LIST ") + QString::number(number);
    const quint64 serial = session.SessionSerial();
    view.SetStatusText(command);
    view.ShowStatus();
    SendLine(session.Socket(), command);
    session.AbortRequested = false;
    const Status status = co_await ReadStatus(session);
    view.HideStatus();
    switch (status) {
        case Status::Positive: {
            int listed = 0;
            qint32 size = 0;
            const QByteArray line = EncodeWireText(session.LastReply.mid(4));
            if (ParseSizeLine(line, listed, size) && listed == number && ValidNumber(session, number)) {
                session.Messages[number].Size = size;
                session.Messages[number].SizeKnown = true;
            }
            co_return true;
        }
        case Status::Negative: co_return true;  // the server knows no such message; size unknown
        case Status::Other:
            session.ReplyDoesNotFit(command, session.LastReply);
            co_return false;
        case Status::Missing:
            if (session.SessionSerial() != serial) co_return false;
            if (session.WaitTimedOut || !session.AbortRequested)
                session.ReportError(session.TimeoutText(QObject::tr("answer to %1").arg(command)));
            session.EndSession();
            co_return false;
    }
    co_return false;
}

QCoro::Task<void> ShowMessageInfo(Pop3Session& session) {
    const QList<int> numbers = session.View().SelectedNumbers();
    const quint64 serial = session.SessionSerial();
    for (int number : numbers) {
        if (session.SessionSerial() != serial) co_return;
        if (!ValidNumber(session, number)) continue;
        const MessageInfo& info = session.Messages[number];
        if (!info.SizeKnown && info.Size == 0 && session.Socket().IsConnected()) {
            const bool sized = co_await FetchSize(session, number);
            if (!sized) co_return;
        }
        if (!ValidNumber(session, number)) continue;
        co_await session.Wait(session.Ask().Ask(kAppTitle, MessageInfoText(session.Messages[number]),
                                                MsgIcon::None, MsgButtons::Ok));
    }
}

namespace {

// DELE for each of `numbers` in this order, up to kPipelineWindow out at a time (the window
// refilled once half of it is answered), the replies read in order. Each "+OK" removes its
// line; the refusals are told once every reply is in, so that no box waits while replies
// are on their way. A reply that does not come ends the session as for DeleteMessage (the
// refusals before it are not told then: the lines that stay show them).
QCoro::Task<void> DeletePipelined(Pop3Session& session, QList<int> numbers) {
    MailboxView& view = session.View();
    const quint64 serial = session.SessionSerial();
    QStringList refusals;
    qsizetype asked = 0;
    for (qsizetype k = 0; k < numbers.size(); ++k) {
        if (asked < numbers.size() && asked - k <= kPipelineWindow / 2) {
            QByteArray commands;
            for (; asked < numbers.size() && asked - k < kPipelineWindow; ++asked)
                commands += "DELE " + QByteArray::number(numbers[asked]) + "\r\n";
            session.Socket().Send(commands);
            session.AbortRequested = false;
        }
        view.SetStatusText(QStringLiteral("DELE ") + QString::number(numbers[k]));
        switch (co_await ReadStatus(session)) {
            case Status::Positive:
                session.NoteDeletion();
                view.RemoveListLine(numbers[k]);
                break;
            case Status::Negative:
            case Status::Other: refusals.append(RefusedDeletionText(session.LastReply)); break;
            case Status::Missing: ReportBrokenReply(session, serial, DeleteAgainText()); co_return;
        }
        if (session.SessionSerial() != serial) co_return;
    }
    for (const QString& refusal : std::as_const(refusals)) {
        co_await session.TellError(refusal);
        if (session.SessionSerial() != serial) co_return;
    }
}

}  // namespace

QCoro::Task<void> DeleteMessages(Pop3Session& session) {
    MailboxView& view = session.View();
    view.SetStatusText(QStringLiteral("Deleting messages"));
    view.ShowStatus();
    QList<int> numbers = view.SelectedNumbers();
    if (numbers.isEmpty()) {
        view.HideStatus();
        co_return;
    }
    const MsgResult answer = co_await session.Wait(session.Ask().Ask(
        kAppTitle,
        QStringLiteral("Would you like to delete ") + QString::number(numbers.size()) +
            QStringLiteral(" message(s)?"),
        MsgIcon::Question, MsgButtons::YesNo, MsgResult::Yes));
    if (answer != MsgResult::Yes) {
        view.HideStatus();
        co_return;
    }
    std::reverse(numbers.begin(), numbers.end());
    if (numbers.size() > 1 && session.PipeliningOffered && session.Config().Pop3Pipelining) {
        co_await DeletePipelined(session, numbers);
        view.HideStatus();
        co_return;
    }
    const quint64 serial = session.SessionSerial();
    for (int number : numbers) {
        if (session.SessionSerial() != serial) co_return;
        co_await DeleteMessage(session, number);
    }
    view.HideStatus();
}

QCoro::Task<void> DeleteMessage(Pop3Session& session, int number) {
    MailboxView& view = session.View();
    const QString command = QStringLiteral("DELE ") + QString::number(number);
    const quint64 serial = session.SessionSerial();
    view.SetStatusText(command);
    SendLine(session.Socket(), command);
    session.AbortRequested = false;
    switch (co_await ReadStatus(session)) {
        case Status::Positive:
            session.NoteDeletion();
            view.RemoveListLine(number);
            co_return;
        case Status::Negative:
        case Status::Other:
            // Only "+OK" is a deletion (RFC 1939 section 5); the line stays. The server
            // answered, so this is its refusal, not a time-out.
            co_await session.TellError(RefusedDeletionText(session.LastReply));
            view.HideStatus();
            co_return;
        case Status::Missing:
            // No answer is no deletion: the line stays.
            ReportBrokenReply(session, serial, DeleteAgainText());
            co_return;
    }
}

}  // namespace kel
