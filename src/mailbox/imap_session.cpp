#include "mailbox/imap_session.h"

#include <QCoreApplication>
#include <QHash>
#include <algorithm>
#include <coroutine>
#include <limits>

namespace kel {
namespace {

// The header fields a check asks for: those ApplyHeaderLine reads, and the message id.
constexpr char kCheckFetch[] =
    "UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SENDER X-SENDER SUBJECT "
    "DATE CC REPLY-TO MESSAGE-ID)])";

bool StartsWithNoCase(const QByteArray& text, QByteArrayView prefix) {
    return text.size() >= prefix.size() &&
           qstrnicmp(text.constData(), prefix.data(), prefix.size()) == 0;
}

// Resumes the coroutine, from the event loop, once `timer` has fired.
struct TimerFired {
    QTimer* timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        QObject::connect(
            timer, &QTimer::timeout, timer,
            [waiter] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [waiter] { waiter.resume(); },
                    Qt::QueuedConnection);
            },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

quint32 Clamp32(quint64 value) {
    return value > 0xffffffffu ? 0xffffffffu : quint32(value);
}

}  // namespace

ImapError::ImapError(Kind kind, const QString& message)
    : std::runtime_error(message.toStdString()), kind_(kind) {}

QByteArray ImapMessageKey(quint32 uidValidity, quint32 uid) {
    return QByteArray::number(uidValidity) + '.' + QByteArray::number(uid);
}

QByteArray ImapMailboxArgument(const QString& folder) {
    QByteArray out;
    QString pending;
    auto flush = [&] {
        if (pending.isEmpty()) return;
        QByteArray utf16;
        for (const QChar c : pending) {
            utf16.append(char(c.unicode() >> 8));
            utf16.append(char(c.unicode() & 0xff));
        }
        QByteArray base64 = utf16.toBase64(QByteArray::OmitTrailingEquals);
        base64.replace('/', ',');
        out += '&' + base64 + '-';
        pending.clear();
    };
    for (const QChar c : folder) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u <= 0x7e) {
            flush();
            if (u == '&')
                out += "&-";
            else
                out += char(u);
        } else {
            pending += c;
        }
    }
    flush();
    return *ImapQuoted(out);  // printable ASCII only: always quotable
}

class ImapSession::Step {
  public:
    explicit Step(ImapSession& session) : session_(session), alive_(session.alive_) {
        if (session.busy_)
            throw ImapError(ImapError::Kind::Busy,
                            tr("The mail server is still busy with the last command."));
        session.busy_ = true;
    }
    ~Step() {
        if (*alive_) session_.busy_ = false;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

  private:
    ImapSession& session_;
    std::shared_ptr<bool> alive_;
};

ImapSession::ImapSession(QObject* parent) : QObject(parent), alive_(std::make_shared<bool>(true)) {
    renewTimer_.setSingleShot(true);
    connect(&renewTimer_, &QTimer::timeout, this, [this] {
        renewDue_ = true;
        socket_.Abandon();
    });
}

ImapSession::~ImapSession() {
    *alive_ = false;
    // A waiting reconnection delay ends from the event loop and finds the session gone; a
    // waiting read is ended by the socket's own destruction.
    if (pauseTimer_) pauseTimer_->start(0);
}

bool ImapSession::HasCapability(QByteArrayView name) const {
    for (const QByteArray& capability : capabilities_)
        if (capability.size() == name.size() &&
            qstrnicmp(capability.constData(), name.data(), name.size()) == 0)
            return true;
    return false;
}

QByteArray ImapSession::NextTag() {
    return "K" + QByteArray::number(++tag_);
}

void ImapSession::Fail(ImapError::Kind kind, const QString& message) {
    throw ImapError(kind, message);
}

QString ImapSession::TimeoutText(const QString& label) const {
    return tr("%1 port %2 did not answer %3 within %4 seconds.")
        .arg(account_.host)
        .arg(account_.port)
        .arg(label)
        .arg(timeoutMs_ / 1000.0);
}

ImapError ImapSession::TransportError(const TransferError& error, const QString& label) {
    open_ = false;
    idling_ = false;
    if (cancelled_ || error.kind() == TransferError::Kind::Interrupted)
        return ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
    socket_.Close();
    switch (error.kind()) {
        case TransferError::Kind::LineTooLong:
        case TransferError::Kind::Unsolicited:
            return ImapError(ImapError::Kind::Protocol, error.message());
        default:
            return ImapError(ImapError::Kind::Closed,
                             tr("The mail server closed the connection during %1.").arg(label));
    }
}

void ImapSession::Abandon() {
    if (!busy_) return;
    cancelled_ = true;
    socket_.Abandon();
    if (pauseTimer_) pauseTimer_->start(0);
}

void ImapSession::Close() {
    cancelled_ = true;
    open_ = false;
    idling_ = false;
    renewTimer_.stop();
    socket_.Close();
    if (pauseTimer_) pauseTimer_->start(0);
}

void ImapSession::StopIdle() {
    if (!inIdle_) return;
    stopIdle_ = true;
    socket_.Abandon();
    if (pauseTimer_) pauseTimer_->start(0);
}

void ImapSession::Note(const ImapResponse& r) {
    if (r.status != ImapResponse::Status::None) {
        if (r.status == ImapResponse::Status::Bye && !loggingOut_) {
            socket_.Close();
            open_ = false;
            idling_ = false;
            const QString text = ImapResponseText(r);
            Fail(ImapError::Kind::Bye, tr("The mail server ended the session: %1")
                                           .arg(text.isEmpty() ? tr("(no reason given)") : text));
        }
        if (r.code == "CAPABILITY") {
            capabilities_.clear();
            for (const QByteArray& word : r.CodeWords()) capabilities_ << word.toUpper();
            ++capabilitySerial_;
        } else if (r.code == "UIDVALIDITY") {
            if (const auto n = r.CodeNumber()) mailbox_.uidValidity = Clamp32(*n);
        } else if (r.code == "UIDNEXT") {
            if (const auto n = r.CodeNumber()) mailbox_.uidNext = Clamp32(*n);
        } else if (r.code == "ALERT") {
            emit Alert(ImapResponseText(r));
        }
        return;
    }
    if (r.type != ImapResponse::Type::Untagged) return;
    if (r.name == "CAPABILITY") {
        capabilities_.clear();
        for (const ImapValue& value : r.values)
            if (value.kind == ImapValue::Kind::Atom) capabilities_ << value.text.toUpper();
        ++capabilitySerial_;
    } else if (r.name == "EXISTS" && r.number) {
        mailbox_.exists = Clamp32(*r.number);
        emit MailboxGrew(mailbox_.exists);
    } else if (r.name == "EXPUNGE" && r.number) {
        if (mailbox_.exists > 0) --mailbox_.exists;
        emit MessageExpunged(Clamp32(*r.number));
    }
}

void ImapSession::CloseAndFail(ImapError::Kind kind, const QString& message) {
    socket_.Close();
    open_ = false;
    Fail(kind, message);
}

void ImapSession::NoAnswer(const QString& label) {
    socket_.Close();
    open_ = false;
    idling_ = false;
    // StopIdle while a reconnection waits for the server ends the wait, not with a time-out.
    if (inIdle_ && stopIdle_) Fail(ImapError::Kind::Cancelled, tr("The command was stopped."));
    Fail(ImapError::Kind::TimedOut, TimeoutText(label));
}

QCoro::Task<std::optional<ImapResponse>> ImapSession::ReadResponse(QString label, bool idle) {
    const std::shared_ptr<bool> alive = alive_;
    const ImapError gone(ImapError::Kind::Cancelled, tr("The command was stopped."));
    bool first = true;
    auto progress = ImapResponseParser::Progress::NeedLine;
    while (true) {
        if (cancelled_) {
            socket_.Close();
            open_ = false;
            throw gone;
        }
        const bool literal = progress == ImapResponseParser::Progress::NeedLiteral;
        socket_.SetTimeout(first && idle ? 0 : timeoutMs_);
        std::optional<QByteArray> data;
        try {
            if (literal)
                data = co_await socket_.ReadBytes(parser_.LiteralBytesLeft());
            else
                data = co_await socket_.ReadLine();
        } catch (const TransferError& e) {
            if (!*alive) throw gone;
            throw TransportError(e, label);
        }
        if (!*alive) throw gone;
        if (!data) {
            if (cancelled_) continue;  // closes and throws above
            if (first) co_return std::nullopt;
            if (idle && (stopIdle_ || renewDue_)) continue;  // the rest is on its way
            socket_.Close();
            open_ = false;
            idling_ = false;
            Fail(ImapError::Kind::TimedOut, TimeoutText(label));
        }
        first = false;
        progress = literal ? parser_.FeedLiteral(*data) : parser_.FeedLine(*data);
        if (progress == ImapResponseParser::Progress::Failed) {
            const QString why = parser_.Error();
            parser_.Reset();
            socket_.Close();
            open_ = false;
            idling_ = false;
            Fail(ImapError::Kind::Protocol, why);
        }
        if (progress == ImapResponseParser::Progress::Complete) co_return parser_.TakeResponse();
    }
}

QCoro::Task<void> ImapSession::Drain(QString label) {
    // Responses that came while no command ran (RFC 3501 section 5.3 allows them at any
    // time) are read before the next command, so that none is taken for its answer.
    const std::shared_ptr<bool> alive = alive_;
    while (socket_.IsConnected() && socket_.UnreadBytes() > 0) {
        const std::optional<ImapResponse> r = co_await ReadResponse(label);
        if (!r) NoAnswer(label);
        if (r->type != ImapResponse::Type::Untagged) {
            CloseAndFail(ImapError::Kind::Protocol,
                         tr("The mail server sent a response that no command had asked for, so "
                            "the connection was closed."));
        }
        Note(*r);
        if (!*alive) throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
    }
}

void ImapSession::SendRaw(const QByteArray& bytes, const QString& label) {
    try {
        socket_.Send(bytes);
    } catch (const TransferError& e) {
        throw TransportError(e, label);
    }
}

QCoro::Task<ImapResponse> ImapSession::Run(const Request& request) {
    const std::shared_ptr<bool> alive = alive_;
    const ImapError gone(ImapError::Kind::Cancelled, tr("The command was stopped."));
    if (cancelled_) throw gone;
    if (!socket_.IsConnected())
        Fail(ImapError::Kind::NotOpen, tr("The connection to the mail server is not open."));
    const QString& label = request.label;
    co_await Drain(label);
    const QByteArray tag = NextTag();
    SendRaw(tag + ' ' + request.command + "\r\n", label);
    if (request.whole) socket_.StartReplyDeadline();
    try {
        while (true) {
            std::optional<ImapResponse> r = co_await ReadResponse(label);
            if (!r) NoAnswer(label);
            switch (r->type) {
                case ImapResponse::Type::Tagged:
                    if (r->tag != tag) {
                        CloseAndFail(ImapError::Kind::Protocol,
                                     tr("The mail server answered a command that was not "
                                        "sent, so the connection was closed."));
                    }
                    socket_.EndReplyDeadline();
                    Note(*r);
                    co_return std::move(*r);
                case ImapResponse::Type::Untagged:
                    Note(*r);
                    if (!*alive) throw gone;
                    if (request.onData) request.onData(*r);
                    if (!*alive) throw gone;
                    break;
                case ImapResponse::Type::Continuation:
                    if (!request.onContinue) {
                        CloseAndFail(ImapError::Kind::Protocol,
                                     tr("The mail server asked for more of %1, which has no "
                                        "more, so the connection was closed.")
                                         .arg(label));
                    }
                    SendRaw(request.onContinue(*r) + "\r\n", label);
                    break;
            }
        }
    } catch (...) {
        if (*alive) socket_.EndReplyDeadline();
        throw;
    }
}

QCoro::Task<ImapResponse> ImapSession::RunOk(const Request& request) {
    ImapResponse r = co_await Run(request);
    if (r.status != ImapResponse::Status::Ok) {
        const QString text = ImapResponseText(r);
        Fail(request.refusal,
             tr("The mail server refused %1: %2")
                 .arg(request.label, text.isEmpty() ? tr("(no reason given)") : text));
    }
    co_return r;
}

QCoro::Task<void> ImapSession::Open(ImapAccount account) {
    Step step(*this);
    account_ = std::move(account);
    co_await OpenOnce();
}

QCoro::Task<void> ImapSession::OpenOnce() {
    const std::shared_ptr<bool> alive = alive_;
    socket_.Close();
    open_ = false;
    idling_ = false;
    cancelled_ = false;
    loggingOut_ = false;
    parser_.Reset();
    parser_.SetLiteralLimit(kMaxLiteralBytes);
    tag_ = 0;
    capabilities_.clear();
    mailbox_ = ImapMailbox();
    socket_.SetTimeout(timeoutMs_);
    const QString where = tr("%1 port %2").arg(account_.host).arg(account_.port);
    try {
        co_await socket_.Connect(account_.host, account_.port, account_.tls);
    } catch (const TransferError& e) {
        if (!*alive) throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
        throw TransportError(e, tr("the connection"));
    }
    if (!*alive || cancelled_)
        throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
    if (!socket_.IsConnected())
        Fail(ImapError::Kind::Connect,
             tr("Could not connect to %1: %2").arg(where, socket_.ConnectError()));
    const QString greetingLabel = tr("the greeting");
    const std::optional<ImapResponse> greeting = co_await ReadResponse(greetingLabel);
    if (!greeting) NoAnswer(greetingLabel);
    if (greeting->type != ImapResponse::Type::Untagged ||
        (greeting->status != ImapResponse::Status::Ok &&
         greeting->status != ImapResponse::Status::Preauth &&
         greeting->status != ImapResponse::Status::Bye)) {
        socket_.Close();
        Fail(ImapError::Kind::Protocol, tr("%1 did not greet as an IMAP server does.").arg(where));
    }
    Note(*greeting);  // BYE: throws
    const bool preauth = greeting->status == ImapResponse::Status::Preauth;
    const Request capability{"CAPABILITY", QStringLiteral("CAPABILITY")};
    if (account_.tls == TlsUse::Upgradable) {
        if (preauth) {
            // Logged in already, the session can not be upgraded (RFC 3501 section 6.2.1).
            socket_.Close();
            Fail(ImapError::Kind::NoTls,
                 tr("%1 logged in without TLS before STARTTLS could be asked for.").arg(where));
        }
        if (capabilities_.isEmpty()) co_await RunOk(capability);
        if (!HasCapability("STARTTLS")) {
            socket_.Close();
            Fail(ImapError::Kind::NoTls,
                 tr("%1 does not offer STARTTLS, so the login was not sent.").arg(where));
        }
        const Request startTls{"STARTTLS", QStringLiteral("STARTTLS"), {}, {},
                               true,       ImapError::Kind::NoTls};
        co_await RunOk(startTls);
        bool encrypted = false;
        try {
            encrypted = co_await socket_.StartTls();
        } catch (const TransferError& e) {
            if (!*alive)
                throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
            throw TransportError(e, QStringLiteral("STARTTLS"));
        }
        if (!*alive) throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
        if (!encrypted)
            Fail(ImapError::Kind::Connect,
                 tr("No TLS connection to %1: %2").arg(where, socket_.ConnectError()));
        // What the server said before TLS was not protected (RFC 3501 section 6.2.1).
        capabilities_.clear();
    }
    if (capabilities_.isEmpty()) co_await RunOk(capability);
    if (!preauth) {
        const quint64 before = capabilitySerial_;
        co_await Login();
        // Servers list more once logged in; the OK of the login often says so itself.
        if (capabilitySerial_ == before) co_await RunOk(capability);
    }
    co_await Examine(false);
    open_ = true;
}

QCoro::Task<void> ImapSession::Login() {
    QByteArray mechanism, initial;
    std::function<QByteArray(QByteArrayView)> answer;
    if (account_.sasl) {
        mechanism = account_.sasl->mechanism;
        initial = account_.sasl->initialResponse;
        answer = account_.sasl->answer;
    } else if (HasCapability("AUTH=PLAIN")) {
        // RFC 4616: authorization id (none), NUL, user, NUL, password, in UTF-8.
        mechanism = "PLAIN";
        initial = ('\0' + account_.user.toUtf8() + '\0' + account_.password.toUtf8()).toBase64();
    } else if (!HasCapability("LOGINDISABLED")) {
        const std::optional<QByteArray> user = ImapQuoted(account_.user.toUtf8());
        const std::optional<QByteArray> password = ImapQuoted(account_.password.toUtf8());
        if (!user || !password)
            Fail(ImapError::Kind::Login,
                 tr("The user name or password holds a line break, which a LOGIN can not carry."));
        const Request login{"LOGIN " + *user + ' ' + *password,
                            QStringLiteral("the login"),
                            {},
                            {},
                            true,
                            ImapError::Kind::Login};
        co_await RunOk(login);
        co_return;
    } else {
        Fail(ImapError::Kind::Login,
             tr("The mail server takes no password login on this connection."));
    }
    const bool inline_ = HasCapability("SASL-IR");
    auto sent = std::make_shared<bool>(inline_);
    QByteArray command = "AUTHENTICATE " + mechanism;
    if (inline_) command += ' ' + (initial.isEmpty() ? QByteArray("=") : initial);
    const ContinueHandler next = [sent, initial, answer](const ImapResponse& r) -> QByteArray {
        if (!*sent) {
            *sent = true;
            return initial;
        }
        return answer ? answer(r.text) : QByteArray("*");
    };
    const Request authenticate{command, QStringLiteral("the login"), {}, next,
                               true,    ImapError::Kind::Login};
    co_await RunOk(authenticate);
}

QCoro::Task<void> ImapSession::Examine(bool readWrite) {
    const QString folder = account_.folder.isEmpty() ? QStringLiteral("INBOX") : account_.folder;
    mailbox_ = ImapMailbox();
    mailbox_.folder = folder;
    const QByteArray verb = readWrite ? "SELECT" : "EXAMINE";
    const Request examine{verb + ' ' + ImapMailboxArgument(folder), QString::fromLatin1(verb)};
    co_await RunOk(examine);
}

QCoro::Task<ImapCheck> ImapSession::Check(QSet<QByteArray> seen) {
    Step step(*this);
    const std::shared_ptr<bool> alive = alive_;
    if (!IsOpen())
        Fail(ImapError::Kind::NotOpen, tr("The session with the mail server is not open."));
    // New messages are announced (EXISTS) by a command that lets the server look at its
    // folder again; a FETCH may be answered from what it saw before (RFC 3501 section 6.1.2).
    const Request noop{"NOOP", QStringLiteral("NOOP")};
    co_await RunOk(noop);
    ImapCheck result;
    result.uidValidity = mailbox_.uidValidity;
    if (mailbox_.exists == 0) co_return result;

    MessageList records;
    QList<quint32> uids;
    QHash<quint32, int> byUid;
    const quint32 count = qMin<quint32>(mailbox_.exists, kMaxMessageCount);
    records.reserve(qMin<quint32>(count, kReservedRecords));
    uids.reserve(qMin<quint32>(count, kReservedRecords));
    byUid.reserve(qMin<quint32>(count, kReservedRecords));
    HeaderCollector collector;
    auto take = [&](const ImapResponse& r) {
        if (r.name != "FETCH" || r.values.empty()) return;
        const ImapValue& list = r.values.front();
        const ImapValue* uidValue = FetchItem(list, "UID");
        const std::optional<quint64> uid = uidValue ? uidValue->Number() : std::nullopt;
        if (!uid || *uid == 0 || *uid > 0xffffffffu) return;
        int index = byUid.value(quint32(*uid), -1);
        if (index < 0) {
            if (records.size() >= kMaxMessageCount) return;
            index = int(records.size());
            records.append(MessageInfo());
            uids.append(quint32(*uid));
            byUid.insert(quint32(*uid), index);
        }
        MessageInfo& info = records[index];
        if (const ImapValue* size = FetchItem(list, "RFC822.SIZE")) {
            if (const std::optional<quint64> n = size->Number()) {
                info.Size = qint32(qMin<quint64>(*n, 0x7fffffff));
                info.SizeKnown = true;
            }
        }
        for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
            const ImapValue& name = list.items[i];
            const ImapValue& value = list.items[i + 1];
            if (name.kind != ImapValue::Kind::Atom || !StartsWithNoCase(name.text, "BODY[HEADER") ||
                value.kind != ImapValue::Kind::String)
                continue;
            const QByteArray& header = value.text;
            qsizetype from = 0;
            while (from < header.size()) {
                qsizetype lf = header.indexOf('\n', from);
                if (lf < 0) lf = header.size();
                QByteArrayView line(header.constData() + from, lf - from);
                if (line.endsWith('\r')) line.chop(1);
                if (line.isEmpty()) break;  // the blank line that ends the header
                collector.AddLine(info, line);
                from = lf + 1;
            }
            collector.Finish(info);
        }
    };
    // Header fields are small; a literal larger than a whole header may be is refused.
    parser_.SetLiteralLimit(kMaxHeaderBytes);
    try {
        const Request fetch{kCheckFetch, QStringLiteral("UID FETCH"), take, {}, false};
        co_await RunOk(fetch);
    } catch (...) {
        if (*alive) parser_.SetLiteralLimit(kMaxLiteralBytes);
        throw;
    }
    parser_.SetLiteralLimit(kMaxLiteralBytes);

    QList<int> order(records.size());
    for (int i = 0; i < int(order.size()); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return uids[a] < uids[b]; });
    result.messages.reserve(records.size());
    result.uids.reserve(records.size());
    for (const int i : order) {
        MessageInfo& info = records[i];
        info.Uid = ImapMessageKey(result.uidValidity, uids[i]);
        info.IsNew = !seen.contains(info.Uid);
        result.messages.append(std::move(info));
        result.uids.append(uids[i]);
    }
    co_return result;
}

QCoro::Task<QByteArray> ImapSession::ReadMessage(quint32 uidValidity, quint32 uid) {
    Step step(*this);
    RequireFolder(uidValidity);
    std::optional<QByteArray> body;
    auto take = [&](const ImapResponse& r) {
        if (r.name != "FETCH" || r.values.empty()) return;
        const ImapValue& list = r.values.front();
        const ImapValue* uidValue = FetchItem(list, "UID");
        if (!uidValue || uidValue->Number() != quint64(uid)) return;
        for (size_t i = 0; i + 1 < list.items.size(); i += 2)
            if (list.items[i].IsAtom("BODY[]") && list.items[i + 1].kind == ImapValue::Kind::String)
                body = list.items[i + 1].text;
    };
    const Request fetch{"UID FETCH " + QByteArray::number(uid) + " BODY.PEEK[]",
                        QStringLiteral("UID FETCH"),
                        take,
                        {},
                        false};
    co_await RunOk(fetch);
    if (!body)
        Fail(ImapError::Kind::NoSuchMessage, tr("The message is no longer on the mail server."));
    co_return std::move(*body);
}

QCoro::Task<ImapDeleteOutcome> ImapSession::Delete(quint32 uidValidity, QList<quint32> uids,
                                                   ImapExpunge mode) {
    Step step(*this);
    RequireFolder(uidValidity);
    const bool uidPlus = HasCapability("UIDPLUS");
    if (!uidPlus && mode == ImapExpunge::OnlyChosen) co_return ImapDeleteOutcome::WouldRemoveOthers;
    const QByteArray set = UidSet(std::move(uids));
    if (set.isEmpty()) co_return ImapDeleteOutcome::Removed;
    // The arguments are made before the co_await: GCC 12 may destroy a temporary of a
    // conditional expression inside one twice.
    const QByteArray expunge = uidPlus ? "UID EXPUNGE " + set : QByteArray("EXPUNGE");
    const QString label = uidPlus ? QStringLiteral("UID EXPUNGE") : QStringLiteral("EXPUNGE");
    co_await StoreFlag(uidValidity, set, QByteArrayLiteral("\\Deleted"), expunge, label);
    co_return ImapDeleteOutcome::Removed;
}

QCoro::Task<int> ImapSession::CountOthersDeleted(quint32 uidValidity, QList<quint32> uids) {
    Step step(*this);
    RequireFolder(uidValidity);
    const QSet<quint32> chosen(uids.begin(), uids.end());
    // A UID counted once however often a server repeats it (RFC 3501 section 7.2.5).
    QSet<quint64> others;
    const Request search{"UID SEARCH DELETED", QStringLiteral("UID SEARCH"),
                         [&](const ImapResponse& response) {
                             if (response.name != "SEARCH") return;
                             for (const ImapValue& value : response.values) {
                                 const std::optional<quint64> uid = value.Number();
                                 if (uid && *uid <= 0xFFFFFFFFu && !chosen.contains(quint32(*uid)))
                                     others.insert(*uid);
                             }
                         }};
    co_await RunOk(search);
    co_return int(std::min<qsizetype>(others.size(), std::numeric_limits<int>::max()));
}

QCoro::Task<void> ImapSession::MarkSeen(quint32 uidValidity, QList<quint32> uids) {
    Step step(*this);
    RequireFolder(uidValidity);
    const QByteArray set = UidSet(std::move(uids));
    if (set.isEmpty()) co_return;
    co_await StoreFlag(uidValidity, set, QByteArrayLiteral("\\Seen"), QByteArray(), QString());
}

void ImapSession::RequireFolder(quint32 uidValidity) {
    if (!IsOpen())
        Fail(ImapError::Kind::NotOpen, tr("The session with the mail server is not open."));
    if (uidValidity != mailbox_.uidValidity)
        Fail(ImapError::Kind::MailboxChanged,
             tr("The folder on the mail server was rebuilt; check it again."));
}

QByteArray ImapSession::UidSet(QList<quint32> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    uids.removeAll(0);
    QByteArray set;
    for (const quint32 uid : uids) {
        if (!set.isEmpty()) set += ',';
        set += QByteArray::number(uid);
    }
    return set;
}

QCoro::Task<void> ImapSession::StoreFlag(quint32 uidValidity, QByteArray set, QByteArray flag,
                                         QByteArray then, QString thenLabel) {
    const std::shared_ptr<bool> alive = alive_;
    co_await Examine(true);
    std::optional<ImapError> failure;
    if (mailbox_.uidValidity != uidValidity) {
        failure.emplace(ImapError::Kind::MailboxChanged,
                        tr("The folder on the mail server was rebuilt; check it again."));
    } else {
        try {
            const Request store{"UID STORE " + set + " +FLAGS.SILENT (" + flag + ")",
                                QStringLiteral("UID STORE")};
            co_await RunOk(store);
            if (!then.isEmpty()) {
                const Request next{then, thenLabel};
                co_await RunOk(next);
            }
        } catch (const ImapError& e) {
            if (!*alive || e.kind() != ImapError::Kind::Refused) throw;
            failure = e;
        }
    }
    co_await Examine(false);  // read-only again
    if (failure) throw *failure;
}

QCoro::Task<void> ImapSession::Pause(int ms) {
    const std::shared_ptr<bool> alive = alive_;
    if (stopIdle_ || cancelled_) co_return;
    QTimer timer;
    timer.setSingleShot(true);
    pauseTimer_ = &timer;
    timer.start(ms);
    co_await TimerFired{&timer};
    if (!*alive) throw ImapError(ImapError::Kind::Cancelled, tr("The command was stopped."));
    pauseTimer_ = nullptr;
}

QCoro::Task<void> ImapSession::Idle() {
    Step step(*this);
    const std::shared_ptr<bool> alive = alive_;
    const ImapError gone(ImapError::Kind::Cancelled, tr("The command was stopped."));
    if (!IsOpen())
        Fail(ImapError::Kind::NotOpen, tr("The session with the mail server is not open."));
    if (!HasCapability("IDLE"))
        Fail(ImapError::Kind::NotSupported, tr("The mail server does not offer IDLE."));
    inIdle_ = true;
    stopIdle_ = false;
    struct Ended {
        ImapSession* session;
        std::shared_ptr<bool> alive;
        ~Ended() {
            if (!*alive) return;
            session->inIdle_ = false;
            session->idling_ = false;
            session->stopIdle_ = false;
            session->renewTimer_.stop();
        }
    } ended{this, alive};
    int delay = firstDelayMs_;
    while (!stopIdle_) {
        std::optional<ImapError> failure;
        bool reopened = false;
        try {
            if (!IsOpen()) {
                co_await OpenOnce();
                reopened = true;
            }
        } catch (const ImapError& e) {
            if (!*alive) throw;
            failure = e;
        }
        if (reopened) {
            delay = firstDelayMs_;
            emit Reconnected();
            if (!*alive) throw gone;
            if (!HasCapability("IDLE"))
                Fail(ImapError::Kind::NotSupported, tr("The mail server does not offer IDLE."));
        }
        if (!failure && !stopIdle_) {
            try {
                co_await IdleOnce();
            } catch (const ImapError& e) {
                if (!*alive) throw;
                failure = e;
            }
        }
        if (!failure) continue;  // stopped
        if (stopIdle_ && failure->kind() == ImapError::Kind::Cancelled) break;
        switch (failure->kind()) {
            case ImapError::Kind::Connect:
            case ImapError::Kind::TimedOut:
            case ImapError::Kind::Closed:
            case ImapError::Kind::Bye:
            case ImapError::Kind::Protocol:
                break;
            default:
                throw *failure;
        }
        socket_.Close();
        open_ = false;
        emit ConnectionLost(failure->message(), delay);
        if (!*alive) throw gone;
        co_await Pause(delay);
        if (cancelled_) throw gone;
        delay = qMin(delay * 2, mostDelayMs_);
    }
}

QCoro::Task<void> ImapSession::IdleOnce() {
    const std::shared_ptr<bool> alive = alive_;
    const ImapError gone(ImapError::Kind::Cancelled, tr("The command was stopped."));
    const QString label = QStringLiteral("IDLE");
    auto timedOut = [&] { CloseAndFail(ImapError::Kind::TimedOut, TimeoutText(label)); };
    auto notIdle = [&] {
        CloseAndFail(ImapError::Kind::Protocol,
                     tr("The mail server sent a response that does not belong to IDLE, so the "
                        "connection was closed."));
    };
    while (!stopIdle_) {
        co_await Drain(label);
        const QByteArray tag = NextTag();
        SendRaw(tag + " IDLE\r\n", label);
        // The server's "+" says it idles; until then any answer must come within a time-out.
        socket_.StartReplyDeadline();
        bool ended = false;
        while (true) {
            std::optional<ImapResponse> r = co_await ReadResponse(label);
            if (!r) {
                if (stopIdle_ || renewDue_) continue;
                timedOut();
            }
            if (r->type == ImapResponse::Type::Continuation) break;
            if (r->type == ImapResponse::Type::Tagged) {
                socket_.EndReplyDeadline();
                if (r->tag != tag) {
                    CloseAndFail(ImapError::Kind::Protocol,
                                 tr("The mail server answered a command that was not sent, so the "
                                    "connection was closed."));
                }
                if (r->status != ImapResponse::Status::Ok)
                    Fail(ImapError::Kind::NotSupported,
                         tr("The mail server refused IDLE: %1").arg(ImapResponseText(*r)));
                ended = true;  // ended before it began: begin again
                break;
            }
            Note(*r);
            if (!*alive) throw gone;
        }
        if (ended) continue;
        socket_.EndReplyDeadline();
        idling_ = true;
        renewDue_ = false;
        if (idleRenewMs_ > 0) renewTimer_.start(idleRenewMs_);
        emit Idling();
        if (!*alive) throw gone;
        while (!stopIdle_ && !renewDue_) {
            std::optional<ImapResponse> r = co_await ReadResponse(label, true);
            if (!r) continue;  // StopIdle or the renewal
            if (r->type == ImapResponse::Type::Tagged && r->tag == tag) {
                ended = true;  // the server ended the IDLE itself
                break;
            }
            if (r->type != ImapResponse::Type::Untagged) notIdle();
            Note(*r);
            if (!*alive) throw gone;
        }
        renewTimer_.stop();
        idling_ = false;
        if (ended) continue;
        SendRaw("DONE\r\n", label);
        socket_.StartReplyDeadline();
        while (true) {
            std::optional<ImapResponse> r = co_await ReadResponse(label);
            if (!r) {
                if (stopIdle_) continue;
                timedOut();
            }
            if (r->type == ImapResponse::Type::Tagged && r->tag == tag) break;
            if (r->type != ImapResponse::Type::Untagged) notIdle();
            Note(*r);
            if (!*alive) throw gone;
        }
        socket_.EndReplyDeadline();
    }
}

QCoro::Task<void> ImapSession::Logout() {
    if (busy_ || !socket_.IsConnected()) {
        Close();
        co_return;
    }
    Step step(*this);
    const std::shared_ptr<bool> alive = alive_;
    loggingOut_ = true;
    try {
        const Request logout{"LOGOUT", QStringLiteral("LOGOUT")};
        co_await Run(logout);
    } catch (const ImapError&) {
    }
    if (!*alive) co_return;
    loggingOut_ = false;
    socket_.Close();
    open_ = false;
}

}  // namespace kel
