#include "mailbox/pop3_session.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <algorithm>

#include "app/settings.h"
#include "mailbox/login_secret.h"
#include "mailbox/pop3_oauth.h"
#include "mailbox/socket_transfer.h"

namespace kel {

QString AccountUser(const QString& account) {
    const qsizetype at = account.lastIndexOf(u'@');
    return at >= 0 ? account.left(at) : account;
}

QString AccountHost(const QString& account) {
    const qsizetype at = account.lastIndexOf(u'@');
    return at >= 0 ? account.mid(at + 1) : QString();
}

QString AccountAddress(const QString& account) {
    const QString user = AccountUser(account);
    return user.contains(u'@') ? user : account;
}

namespace {

bool HoldsLineBreak(const QString& s) {
    return s.contains(u'\r') || s.contains(u'\n');
}

// A reply line as a message box shows it: a line the size of a POP3 reply (RFC 1939 section
// 3 allows 512 octets) stays whole; a longer one is cut with an ellipsis, so that a hostile
// server can not fill the box.
constexpr qsizetype kShownReplyLength = 512;
QString ShownReply(const QString& reply) {
    if (reply.size() <= kShownReplyLength) return reply;
    return reply.left(kShownReplyLength) + QChar(0x2026);
}

}  // namespace

Pop3Session::Pop3Session(MailboxView& view, Prompts& prompts, Settings& settings,
                         const RuleList& rules, QObject* parent)
    : QObject(parent),
      view_(view),
      prompts_(prompts),
      settings_(settings),
      rules_(rules),
      socket_(this) {
    socket_.SetTimeout(kDefaultTimeoutMs);
    connect(&socket_, &LineSocket::PeerClosed, this, &Pop3Session::OnPeerClosed);
    connect(&socket_, &LineSocket::TimedOut, this, &Pop3Session::OnTimedOut);
    connect(&socket_, &LineSocket::UnsolicitedData, this, &Pop3Session::OnUnsolicitedData);
    idleTimer_.setSingleShot(true);
    connect(&idleTimer_, &QTimer::timeout, this, &Pop3Session::EndIdleSession);
}

Pop3Session::Dialogue::Dialogue(Pop3Session& session) : session_(&session) {
    ++session.dialogueDepth_;
}

Pop3Session::Dialogue::~Dialogue() {
    if (!session_) return;
    if (--session_->dialogueDepth_ > 0) return;
    session_->view_.HideStatus();
    session_->DialogueEnded();
    if (session_) emit session_->DialoguesEnded();
}

void Pop3Session::DialogueEnded() {
    if (endsWhenIdle_ && socket_.IsConnected() && !shuttingDown_)
        idleTimer_.start(std::clamp(settings_.IdleSeconds, 0, kMaxIdleSeconds) * 1000);
}

int Pop3Session::IdleTimeLeft() const {
    return idleTimer_.isActive() ? idleTimer_.remainingTime() : -1;
}

Pop3Session::~Pop3Session() {
    // A dialogue that is suspended now learns of it at its next resumption (Wait).
    *alive_ = false;
    // Whatever way the session ends, no message text is left behind in the temporary folder.
    DeleteMessageFiles();
    for (const QString& path : std::as_const(scratchFiles_)) QFile::remove(path);
}

namespace {

// The dialogue of RunCommand. A session destroyed while it waits ends it by SessionGone,
// which no handler here catches: nothing of the session is touched then.
QCoro::Task<void> CommandDialogue(Pop3Session& session, std::function<QCoro::Task<void>()> step) {
    Pop3Session::Dialogue dialogue(session);
    std::optional<QString> failure;
    try {
        co_await step();
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    if (failure) {
        session.ReportError(*failure);
        if (session.Socket().IsConnected() || session.View().ConnectButtonDown())
            session.EndSession();
    }
}

}  // namespace

bool Pop3Session::RunCommand(std::function<QCoro::Task<void>()> step) {
    if (DialogueRunning()) {
        prompts_.Beep();
        return false;
    }
    Hold(CommandDialogue(*this, std::move(step)));
    return true;
}

void Pop3Session::ReportError(const QString& text) {
    // Once the program is ending, a dialogue that is being unwound has nobody to tell.
    if (shuttingDown_) return;
    // The box tells how the step ended; the status window would only say it is still going.
    view_.HideStatus();
    ShowError(prompts_, text);
}

QCoro::Task<void> Pop3Session::TellError(QString text) {
    if (shuttingDown_) co_return;
    view_.HideStatus();
    prompts_.Beep();
    co_await Wait(prompts_.Ask(kAppTitle, text, MsgIcon::Critical));
}

QString Pop3Session::TimeoutText(const QString& awaited) const {
    return tr("Sorry, the mail server has generated a timeout error.") + kCR + kCR +
           tr("%1 port %2 did not complete its %3 within %4 seconds.")
               .arg(AccountHost(settings_.Account))
               .arg(port_)
               .arg(awaited)
               .arg(socket_.Timeout() / 1000.0);
}

void Pop3Session::Hold(QCoro::Task<void> dialogue) {
    std::erase_if(dialogues_, [](const QCoro::Task<void>& t) { return t.isReady(); });
    if (!dialogue.isReady()) dialogues_.push_back(std::move(dialogue));
}

namespace {

// Resumes the awaiting coroutine from the event loop, after the events that are due.
struct EventLoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const {
        QTimer::singleShot(0, QCoreApplication::instance(), [waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> Pop3Session::Yield() {
    const std::shared_ptr<const bool> alive = alive_;
    co_await EventLoopTurn{};
    if (!*alive) throw SessionGone{};
}

QCoro::Task<std::optional<QByteArray>> Pop3Session::ReadLine() {
    WaitTimedOut = false;
    co_return co_await Wait(socket_.ReadLine());
}

void Pop3Session::EndSession() {
    if (view_.ConnectButtonDown() && !IgnoreConnectButton)
        view_.SetConnectButtonDown(false);
    else
        ToggleConnection(false);
}

void Pop3Session::AbandonDialogue(const QString& awaited) {
    AbortRequested = true;
    if (WaitTimedOut) ReportError(TimeoutText(awaited));
    EndSession();
}

void Pop3Session::ReplyDoesNotFit(const QString& command, const QString& reply) {
    ReportError(tr("The mail server answered %1 with a line that is not a POP3 reply, so the "
                   "connection was closed. The line was:")
                    .arg(command) +
                kCR + kCR + ShownReply(reply));
    AbortRequested = true;
    EndSession();
}

void Pop3Session::DeleteMessageFiles() {
    for (int i = 1; i < Messages.size(); ++i) {
        if (!Messages[i].TempFile.isEmpty()) QFile::remove(Messages[i].TempFile);
        Messages[i].TempFile.clear();
    }
}

void Pop3Session::ForgetMessages() {
    DeleteMessageFiles();
    Messages = MessageList{MessageInfo{}};
    UidsListed = false;
    if (view_.ListLineCount() > 0) view_.ClearList();
}

void Pop3Session::ReportConnectFailure() {
    QString text = tr("Can not connect to host.");
    if (!settings_.Account.isEmpty()) {
        const QString reason = socket_.ConnectError().isEmpty()
                                   ? tr("The connection attempt was interrupted.")
                                   : socket_.ConnectError();
        text += kCR + kCR +
                tr("%1 port %2: %3").arg(AccountHost(settings_.Account)).arg(port_).arg(reason);
    }
    ReportError(text);
    view_.HideStatus();
}

void Pop3Session::SettleAfterCheck() {
    if (view_.ListLineCount() == 0) {
        IgnoreConnectButton = true;
        SendQuitIfConnected();
        socket_.Close();
        view_.SetConnectButtonDown(false);
        IgnoreConnectButton = false;
        return;
    }
    if (socket_.IsConnected()) {
        view_.SetConnectedState(true);
    } else {
        IgnoreConnectButton = true;
        view_.SetConnectButtonDown(false);
        IgnoreConnectButton = false;
    }
}

void Pop3Session::ToggleConnection(bool pressed) {
    if (IgnoreConnectButton) return;
    idleTimer_.stop();
    if (pressed) {
        // An unknown security setting: no connection at all, and no login in the clear.
        if (!settings_.Pop3SecurityError.isEmpty()) {
            ReportError(settings_.Pop3SecurityError);
            view_.SetConnectButtonDown(!view_.ConnectButtonDown());
            return;
        }
        Hold(OpenSession());
        return;
    }

    endsWhenIdle_ = false;
    ++serial_;
    DeleteMessageFiles();
    view_.SetConnectedState(false);
    view_.HideStatus();
    SendQuitIfConnected();
    socket_.Abandon();
    socket_.Close();
    view_.ClearList();
}

QCoro::Task<void> Pop3Session::OpenSession() {
    // Read before the first wait: the caller (the timer's tick, Auto connect) sets them
    // for this opening only.
    const bool automatic = openingAutomatically_;
    const bool autoCheck = AutoCheck;
    ++openings_;
    Dialogue dialogue(*this);
    endsWhenIdle_ = automatic;
    try {
        co_await Connect();
        if (!socket_.IsConnected()) {
            ReportConnectFailure();
            view_.SetConnectButtonDown(!view_.ConnectButtonDown());
        } else {
            view_.HideTooltip();
            co_await StartSession(automatic);
            SettleAfterCheck();
        }
    } catch (const std::exception& error) {
        // A failure that escaped the steps (no temporary file, a write that failed): told,
        // and a session it left half open ends.
        view_.HideStatus();
        ReportError(QString::fromStdString(error.what()));
        if (socket_.IsConnected() || view_.ConnectButtonDown()) EndSession();
    }
    // The check the timer started has ended: what comes next is for the user again.
    if (autoCheck) AutoCheck = false;
    view_.SessionOpeningEnded(autoCheck);
}

void Pop3Session::FileMenuAction() {
    // The button is moved along with the connection, so that it always shows whether a
    // session is open; moving it runs ToggleConnection with its new state.
    view_.SetConnectButtonDown(!view_.ConnectButtonDown());
}

void Pop3Session::RequestStop() {
    AbortRequested = true;
    view_.HideStatus();
    // The wait under way ends now, as a time-out would, and the dialogue ends at its test.
    socket_.Abandon();
}

void Pop3Session::TimerTick() {
    if (!period_.Tick(settings_.CheckPeriod)) return;
    if (socket_.IsOpenOrOpening()) {
        // The user's own session, or a dialogue under way: the tick only counts.
        if (!endsWhenIdle_ || DialogueRunning()) {
            period_.Restart();
            return;
        }
        // The program's own session sees only the mail of its login: it ends, and the
        // check below sees the maildrop afresh.
        EndIdleSession();
        if (socket_.IsOpenOrOpening()) {
            period_.Restart();
            return;
        }
    }
    if (DialogueRunning()) {
        prompts_.Beep();
        return;
    }
    period_.Restart();
    // The password this check would log in with is still being asked for, without waiting:
    // a connection now could only end with QUIT.
    if (settings_.PopPassword.isEmpty() && !view_.OptionChecked(MailOption::SavePassword) &&
        view_.WaitsForPassword())
        return;
    QPointer<Pop3Session> self(this);
    Dialogue dialogue(*this);
    // Everything the check shows until it has ended is for someone who did not ask for it.
    AutoCheck = true;
    const quint64 openings = openings_;
    OpenAutomatically();
    // The opening resets it at its end; an opening that did not begin leaves it here.
    if (self && openings_ == openings) AutoCheck = false;
}

void Pop3Session::OpenAutomatically() {
    const bool outer = openingAutomatically_;
    openingAutomatically_ = true;
    FileMenuAction();
    openingAutomatically_ = outer;
}

void Pop3Session::EndIdleSession() {
    if (!endsWhenIdle_ || DialogueRunning() || shuttingDown_) return;
    idleTimer_.stop();
    endsWhenIdle_ = false;
    if (!socket_.IsOpenOrOpening()) return;
    Dialogue dialogue(*this);
    ++serial_;
    SendQuitIfConnected();
    socket_.Close();
    // As after the server's close of an idle session: the next check starts afresh.
    AutoCheck = false;
    const bool ignoring = IgnoreConnectButton;
    IgnoreConnectButton = true;
    view_.SetConnectButtonDown(false);
    IgnoreConnectButton = ignoring;
    view_.ShowSessionEnded();
}

QCoro::Task<bool> Pop3Session::ResumeForCommand(QList<int> needed) {
    // Nothing to act on needs no session: the command does nothing, as with an open one.
    if (socket_.IsOpenOrOpening() || view_.ListLineCount() == 0 || needed.isEmpty())
        co_return true;
    // The user's own command: its windows are the user's.
    AutoCheck = false;
    idleTimer_.stop();
    endsWhenIdle_ = true;
    co_await Connect();
    if (!socket_.IsConnected()) {
        endsWhenIdle_ = false;
        if (!settings_.Account.isEmpty()) ReportConnectFailure();
        view_.HideStatus();
        co_return false;
    }
    const quint64 serial = serial_;
    auto ended = [&] {
        if (serial == serial_ && socket_.IsConnected()) {
            SendQuitIfConnected();
            socket_.Close();
        }
        endsWhenIdle_ = false;
        view_.HideStatus();
        return false;
    };
    bool loggedIn = false;
    try {
        loggedIn = co_await GreetAndLogin(true);
    } catch (const std::exception& error) {
        if (serial != serial_) co_return false;
        ReportError(QString::fromStdString(error.what()));
        co_return ended();
    }
    if (!loggedIn || serial != serial_ || !socket_.IsConnected()) co_return ended();
    // The window shows the open session again; an abort from here on ends it as any.
    IgnoreConnectButton = true;
    view_.SetConnectButtonDown(true);
    IgnoreConnectButton = false;
    view_.SetConnectedState(true);
    switch (co_await MatchListedMessages(*this, needed)) {
        case ListMatch::Same:
            co_return serial == serial_ && socket_.IsConnected();
        case ListMatch::Ended:
            co_return false;
        case ListMatch::Changed:
            break;
    }
    // A line to act on no longer shows the message that is there: nothing is done to any of
    // them, and the list is read again.
    co_await CheckMail(*this);
    if (serial != serial_) co_return false;
    SettleAfterCheck();
    ReportError(tr("The messages on the mail server have changed since the list was read, so "
                   "the list has been read again and nothing was done.") +
                kCR + kCR + tr("Please choose the messages again."));
    co_return false;
}

QCoro::Task<void> Pop3Session::Connect() {
    if (settings_.Account.isEmpty()) {
        co_await Wait(prompts_.Ask(kAppTitle,
                                   tr("Please insert your mail account.") + kCR + kCR +
                                       tr("Can not connect to host."),
                                   MsgIcon::Critical));
        // A check the user did not start has said why; the dialog waits for the user.
        if (!AutoCheck) view_.ShowPersonalDetails();
        co_return;
    }
    view_.SetStatusText(tr("Connecting to host..."));
    view_.ShowStatus();
    ++serial_;
    serverClosed_ = false;
    PipeliningOffered = false;
    port_ = quint16(settings_.Pop3Port > 0 && settings_.Pop3Port < 65536 ? settings_.Pop3Port : 110);
    const TlsUse use = settings_.Pop3Security == Security::Tls        ? TlsUse::Implicit
                       : settings_.Pop3Security == Security::StartTls ? TlsUse::Upgradable
                                                                      : TlsUse::Plain;
    // From here a Stop belongs to this connection (StartSession honours one that comes after
    // the connect has finished but before the greeting is awaited).
    AbortRequested = false;
    pendingDeletions_ = 0;  // a new connection's deletions are its own
    try {
        co_await Wait(socket_.Connect(AccountHost(settings_.Account), port_, use));
    } catch (const TransferError& error) {
        if (error.kind() == TransferError::Kind::Interrupted && !AbortRequested) {
            AbortRequested = true;
            view_.HideStatus();
        }
    }
}

QCoro::Task<void> Pop3Session::StartSession(bool reusePassword) {
    const quint64 serial = serial_;
    try {
        // The program's own connections (the timer's, Auto connect) log in with a password
        // typed earlier in this run, as a resumed session does: a check every period must
        // not ask every period. The user's own connect asks, with Save password off.
        if (!co_await GreetAndLogin(reusePassword)) co_return;
        co_await CheckMail(*this);
    } catch (const std::exception& error) {
        // A disconnect or a new connect while a step waited has ended this dialogue on
        // purpose; its broken read is no news to the user.
        if (serial != serial_) co_return;
        ReportError(QString::fromStdString(error.what()));
        ToggleConnection(false);
    }
}

QCoro::Task<bool> Pop3Session::GreetAndLogin(bool reusePassword) {
    // Stopped while connecting: end quietly; the caller sends QUIT on the open connection.
    if (AbortRequested) {
        view_.HideStatus();
        co_return false;
    }
    WaitTimedOut = false;
    view_.ShowStatus();
    const std::optional<QByteArray> greeting = co_await ReadLine();
    if (!greeting) {
        AbortRequested = true;
        AbandonDialogue(tr("greeting"));
        co_return false;
    }
    // No credentials go to a server that did not greet as a POP3 server (RFC 1939
    // section 4): it may be another service, or one that refuses us.
    LastReply = DecodeWireText(*greeting);
    if (!LastReply.startsWith(QLatin1String("+OK"))) {
        ReportError(tr("The mail server did not accept the connection. Its greeting was:") +
                    kCR + kCR + ShownReply(LastReply));
        socket_.Close();
        AbortRequested = true;
        co_return false;
    }
    if (settings_.Pop3Security == Security::StartTls) {
        const bool encrypted = co_await StartTls();
        if (!encrypted) {
            AbortRequested = true;
            co_return false;
        }
    }
    const bool known = reusePassword && !settings_.PopPassword.isEmpty();
    bool loggedIn = false;
    if (known) {
        view_.PasswordUsedWithoutAsking();
        loggedIn = co_await SendCredentials();
    } else {
        loggedIn = co_await Login();
    }
    AbortRequested = !loggedIn;
    co_return loggedIn;
}

QCoro::Task<bool> Pop3Session::StartTls() {
    // The password goes only over TLS: a server that does not offer STLS, refuses it, or
    // whose handshake fails gets no USER or PASS (RFC 2595 section 4).
    auto refuse = [this](const QString& why) {
        ReportError(why + kCR + kCR +
                    tr("Your password was not sent. The security setting in Personal Details "
                       "requires STLS."));
        if (socket_.IsConnected()) socket_.Close();
        view_.HideStatus();
        return false;
    };
    QList<QByteArray> capabilities;
    if (!co_await AskCapabilities(capabilities)) co_return false;
    const bool offered = HasCapability(capabilities, "STLS");
    if (!offered)
        co_return refuse(tr("The mail server %1 does not offer STLS, the encrypted connection.")
                          .arg(AccountHost(settings_.Account)));
    view_.SetStatusText(QStringLiteral("STLS"));
    SendLine(socket_, QStringLiteral("STLS"));
    const std::optional<QByteArray> line = co_await ReadLine();
    if (!line) {
        AbandonDialogue(tr("answer to %1").arg(QStringLiteral("STLS")));
        co_return false;
    }
    LastReply = DecodeWireText(*line);
    if (!LastReply.startsWith(QLatin1String("+OK")))
        co_return refuse(tr("The mail server refused STLS. Its answer was:") + kCR + kCR +
                         ShownReply(LastReply));
    bool encrypted = false;
    bool stopped = false;
    try {
        encrypted = co_await Wait(socket_.StartTls());
    } catch (const TransferError& error) {
        // Stop during the handshake ends the dialogue without a message, as during a read.
        if (error.kind() != TransferError::Kind::Interrupted || !AbortRequested) throw;
        stopped = true;
    }
    if (stopped) {
        view_.HideStatus();
        co_return false;
    }
    if (!encrypted) {
        if (WaitTimedOut) {
            ReportError(TimeoutText(tr("TLS handshake")));
            view_.HideStatus();
            co_return false;
        }
        co_return refuse(
            tr("The encrypted connection could not be set up: %1").arg(socket_.ConnectError()));
    }
    co_return true;
}

QCoro::Task<bool> Pop3Session::AskCapabilities(QList<QByteArray>& capabilities) {
    capabilities.clear();
    const QString command = QStringLiteral("CAPA");
    view_.SetStatusText(command);
    SendLine(socket_, command);
    LastReply.clear();
    std::optional<QByteArray> line = co_await ReadLine();
    if (!line) {
        AbandonDialogue(tr("answer to %1").arg(command));
        co_return false;
    }
    if (!line->startsWith("+OK")) co_return true;
    // The capability list (RFC 2449 section 5) up to its "." line.
    for (int lines = 0;; ++lines) {
        line = co_await ReadLine();
        if (!line) {
            AbandonDialogue(tr("answer to %1").arg(command));
            co_return false;
        }
        if (*line == kEndOfData) co_return true;
        if (lines >= kMaxCapabilityLines) {
            ReplyDoesNotFit(command, DecodeWireText(*line));
            co_return false;
        }
        capabilities.append(std::move(*line));
    }
}

bool HasCapability(const QList<QByteArray>& capabilities, QByteArrayView name) {
    for (const QByteArray& line : capabilities) {
        const QByteArray word = line.trimmed();
        const qsizetype blank = word.indexOf(' ');
        if ((blank < 0 ? word : word.first(blank)).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QCoro::Task<bool> Pop3Session::Login() {
    // A password command gives the secret at each login (SendCredentials): nothing is asked.
    if (settings_.PasswordCommand.isEmpty() && !view_.OptionChecked(MailOption::SavePassword)) {
        co_await Wait(view_.AskPassword());
        if (settings_.PopPassword.isEmpty()) {
            view_.HideStatus();
            co_return false;
        }
    }
    co_return co_await SendCredentials();
}

QCoro::Task<bool> Pop3Session::SendCredentials() {
    const QString user = AccountUser(settings_.Account).toLower();
    // The secret of the login: the password as typed or saved, or the first line of the
    // password command's output, got afresh for every login (a token expires).
    QString secret = settings_.PopPassword;
    if (!settings_.PasswordCommand.isEmpty()) {
        view_.SetStatusText(tr("Running the password command..."));
        const quint64 serial = serial_;
        const std::shared_ptr<const bool> alive = alive_;
        // Named, not temporaries of the co_await (GCC 12 may destroy those twice).
        std::function<bool()> stopped = [this, serial, alive] {
            return !*alive || AbortRequested || serial != serial_ || shuttingDown_;
        };
        QCoro::Task<LoginSecret> command =
            PasswordFromCommand(settings_.PasswordCommand, std::move(stopped));
        const LoginSecret got = co_await Wait(std::move(command));
        // A disconnect or a new connect meanwhile has ended this dialogue.
        if (serial != serial_ || shuttingDown_) co_return false;
        if (got.stopped) {
            FileMenuAction();
            co_return false;
        }
        if (!got.secret) {
            ReportError(got.error);
            if (socket_.IsConnected()) socket_.Close();
            AbortRequested = true;
            view_.HideStatus();
            co_return false;
        }
        secret = *got.secret;
    }
    if (settings_.PasswordIsToken) {
        QCoro::Task<TokenLogin> login =
            LoginWithToken(*this, user, secret, AccountHost(settings_.Account), port_);
        const TokenLogin end = co_await Wait(std::move(login));
        // As with PASS: a token typed for this run that the server refused is not tried again.
        if (end == TokenLogin::Refused && settings_.PasswordCommand.isEmpty() &&
            !view_.OptionChecked(MailOption::SavePassword))
            settings_.PopPassword.clear();
        co_return end == TokenLogin::Accepted;
    }
    if (HoldsLineBreak(user) || HoldsLineBreak(secret)) {
        // A line break would end the command early and let the rest be taken as another.
        ReportError(tr("The user name or the password holds a line break, which can not be "
                       "sent to the mail server.") +
                    kCR + kCR + tr("Please correct it in Personal Details."));
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        co_return false;
    }

    view_.SetStatusText(QStringLiteral("USER"));
    if (AbortRequested) {
        FileMenuAction();
        co_return false;
    }
    SendLine(socket_, QStringLiteral("user ") + user);
    if (!co_await ReadLoginReply(QStringLiteral("USER"))) co_return false;
    if (!LastReply.startsWith(QLatin1String("+OK"))) {
        ReportError(tr("The Response for the USER command was:") + kCR + kCR +
                    ShownReply(LastReply));
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        co_return false;
    }
    if (AbortRequested) {
        FileMenuAction();
        co_return false;
    }
    view_.SetStatusText(QStringLiteral("PASS"));
    SendLine(socket_, QStringLiteral("PASS ") + secret);
    if (!co_await ReadLoginReply(QStringLiteral("PASS"))) co_return false;
    if (!LastReply.startsWith(QLatin1String("+OK"))) {
        ReportError(tr("The response for sending the password was:") + kCR + kCR +
                    ShownReply(LastReply));
        // A password the user typed for this run and the server refused is not tried again
        // by the program's own checks: the next login asks.
        if (!view_.OptionChecked(MailOption::SavePassword)) settings_.PopPassword.clear();
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        co_return false;
    }
    co_return true;
}

void Pop3Session::SendQuitIfConnected() {
    // The deletions are the server's to carry out now.
    pendingDeletions_ = 0;
    if (!socket_.IsConnected()) return;
    try {
        SendLine(socket_, QStringLiteral("QUIT"));
    } catch (const TransferError&) {
        // The session is ending either way.
    }
}

QCoro::Task<bool> Pop3Session::ReadLoginReply(QString command) {
    // A read that fails throws, and the session shows why; nothing of an earlier reply is
    // left in LastReply to be shown as this one.
    LastReply.clear();
    const std::optional<QByteArray> reply = co_await ReadLine();
    if (reply) {
        LastReply = DecodeWireText(*reply);
        co_return true;
    }
    AbortRequested = true;
    AbandonDialogue(tr("answer to %1").arg(command));
    co_return false;
}

void Pop3Session::EndForShutdown() {
    shuttingDown_ = true;
    idleTimer_.stop();
    ++serial_;
    SendQuitIfConnected();
    socket_.Abandon();
    socket_.Close();
    // As at a disconnection: the message files of the session go with it.
    DeleteMessageFiles();
}

void Pop3Session::OnPeerClosed() {
    serverClosed_ = true;
    idleTimer_.stop();
    endsWhenIdle_ = false;
    // A server that ends an idle session says why first ("-ERR Disconnected for inactivity.");
    // one whose process ended (the connection reset) says nothing. A dialogue that runs, or
    // a wait, tells of the close itself.
    const bool lost = socket_.UnreadBytes() == 0 && !DialogueRunning() && !socket_.IsWaiting() &&
                      !shuttingDown_;
    view_.SetConnectedState(false);
    // The button shows that no session is open, so that the next request (a click, the
    // File menu, the timer) opens one. Raising it does not run the disconnect branch: the
    // list lines stay until the next check.
    const bool ignoring = IgnoreConnectButton;
    IgnoreConnectButton = true;
    view_.SetConnectButtonDown(false);
    IgnoreConnectButton = ignoring;
    socket_.Close();
    socket_.SetHostName(QString());
    // Deletions the server will not carry out are told even when it gave its reason: the
    // lines are gone from the list, the messages are not gone from the server.
    const bool idle = !DialogueRunning() && !socket_.IsWaiting() && !shuttingDown_;
    const int undone = idle ? std::exchange(pendingDeletions_, 0) : 0;
    if (lost || undone > 0) {
        Dialogue dialogue(*this);
        QString text =
            lost ? tr("The connection to the mail server %1 was lost: the server ended it "
                      "without a word.")
                           .arg(AccountHost(settings_.Account)) +
                       kCR + kCR + tr("The list stays; the next check reads it again.")
                 : tr("The mail server %1 ended the session.").arg(AccountHost(settings_.Account));
        if (undone > 0)
            text += kCR + kCR +
                    tr("The %n message(s) deleted in it were not removed: a mail server removes "
                       "them only when the session is ended by this program. They are listed "
                       "again at the next check.",
                       "", undone);
        ReportError(text);
    }
}

void Pop3Session::OnTimedOut() {
    AbortRequested = true;
    WaitTimedOut = true;
}

void Pop3Session::OnUnsolicitedData() {
    // A dialogue that runs finds it when it sends its next command (LineSocket::Send
    // refuses); a parting line before the server closes an idle session is no fault.
    if (DialogueRunning() || socket_.UnreadBytes() <= LineSocket::kMaxUnsolicited) return;
    Dialogue dialogue(*this);
    socket_.Close();
    ReportError(tr("The mail server sent data that no command had asked for, so the "
                   "connection was closed."));
    EndSession();
}

}  // namespace kel
