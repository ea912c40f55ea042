#include "mailbox/pop3_session.h"

#include <QFile>

#include "app/settings.h"
#include "mailbox/socket_transfer.h"

namespace kel {

QString AccountUser(const QString& account) {
    const qsizetype at = account.indexOf(u'@');
    return at >= 0 ? account.left(at) : account;
}

QString AccountHost(const QString& account) {
    const qsizetype at = account.indexOf(u'@');
    return at >= 0 ? account.mid(at + 1) : QString();
}

namespace {

bool HoldsLineBreak(const QString& s) {
    return s.contains(u'\r') || s.contains(u'\n');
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
}

Pop3Session::~Pop3Session() {
    for (const QString& path : std::as_const(scratchFiles_)) QFile::remove(path);
}

void Pop3Session::ReportError(const QString& text) {
    // Once the program is ending, a dialogue that is being unwound has nobody to tell.
    if (shuttingDown_) return;
    ShowError(prompts_, text);
}

void Pop3Session::ToggleConnection(bool pressed) {
    if (IgnoreConnectButton) return;
    if (pressed) {
        Connect();
        if (!socket_.IsConnected()) {
            ReportError(tr("Can not connect to host."));
            view_.HideStatus();
            view_.SetConnectButtonDown(!view_.ConnectButtonDown());
            return;
        }
        view_.HideTooltip();
        StartSession();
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
        return;
    }

    ++serial_;
    for (int i = 1; i < Messages.size(); ++i) {
        if (!Messages[i].TempFile.isEmpty()) QFile::remove(Messages[i].TempFile);
        Messages[i].TempFile.clear();
    }
    view_.SetConnectedState(false);
    view_.HideStatus();
    SendQuitIfConnected();
    socket_.Abandon();
    socket_.Close();
    view_.ClearList();
}

void Pop3Session::FileMenuAction() {
    // The button is moved along with the connection, so that it always shows whether a
    // session is open; moving it runs ToggleConnection with its new state.
    view_.SetConnectButtonDown(!view_.ConnectButtonDown());
}

void Pop3Session::RequestStop() {
    AbortRequested = true;
    view_.HideStatus();
    // A connect that is still under way is given up; reads are left to end by themselves.
    if (socket_.IsOpenOrOpening() && !socket_.IsConnected()) socket_.Abandon();
}

void Pop3Session::TimerTick() {
    if (!period_.Tick(settings_.CheckPeriod)) return;
    if (socket_.IsOpenOrOpening()) return;
    AutoCheck = true;
    FileMenuAction();
}

void Pop3Session::Connect() {
    if (settings_.Account.isEmpty()) {
        prompts_.MessageBox(kAppTitle,
                            tr("Please insert your mail account.") + kCR + kCR +
                                tr("Can not connect to host."),
                            MsgIcon::Critical);
        view_.ShowPersonalDetails();
        return;
    }
    view_.SetStatusText(tr("Connecting to host..."));
    view_.ShowStatus();
    ++serial_;
    const int port = settings_.Pop3Port > 0 && settings_.Pop3Port < 65536 ? settings_.Pop3Port : 110;
    try {
        socket_.Connect(AccountHost(settings_.Account), quint16(port));
    } catch (const TransferError& error) {
        if (error.kind() == TransferError::Kind::Interrupted && !AbortRequested) {
            AbortRequested = true;
            view_.HideStatus();
        }
    }
}

void Pop3Session::StartSession() {
    const quint64 serial = serial_;
    try {
        AbortRequested = false;
        view_.ShowStatus();
        ReadReplyLine();  // the greeting; not tested
        AbortRequested = !Login();
        if (AbortRequested) return;
        CheckMail(*this);
    } catch (const std::exception& error) {
        // A disconnect or a new connect while a step waited has ended this dialogue on
        // purpose; its broken read is no news to the user.
        if (serial != serial_) return;
        ReportError(QString::fromStdString(error.what()));
        ToggleConnection(false);
    }
}

bool Pop3Session::Login() {
    if (!view_.OptionChecked(MailOption::SavePassword)) {
        view_.AskPassword();
        if (settings_.PopPassword.isEmpty()) {
            view_.HideStatus();
            return false;
        }
    }
    const QString user = AccountUser(settings_.Account).toLower();
    if (HoldsLineBreak(user) || HoldsLineBreak(settings_.PopPassword)) {
        // A line break would end the command early and let the rest be taken as another.
        ReportError(tr("The user name or the password holds a line break, which can not be "
                       "sent to the mail server.") +
                    kCR + kCR + tr("Please correct it in Personal Details."));
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        return false;
    }

    view_.SetStatusText(QStringLiteral("USER"));
    if (AbortRequested) {
        FileMenuAction();
        return false;
    }
    SendLine(socket_, QStringLiteral("user ") + user);
    if (!ReadCheckReply()) {
        ReportError(tr("The Response for the USER command was:") + kCR + kCR + LastReply);
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        return false;
    }
    if (AbortRequested) {
        FileMenuAction();
        return false;
    }
    view_.SetStatusText(QStringLiteral("PASS"));
    SendLine(socket_, QStringLiteral("PASS ") + settings_.PopPassword);
    if (!ReadCheckReply()) {
        ReportError(tr("The response for sending the password was:") + kCR + kCR + LastReply);
        if (socket_.IsConnected()) socket_.Close();
        AbortRequested = true;
        view_.HideStatus();
        return false;
    }
    return true;
}

void Pop3Session::SendQuitIfConnected() {
    if (!socket_.IsConnected()) return;
    try {
        SendLine(socket_, QStringLiteral("QUIT"));
    } catch (const TransferError&) {
        // The session is ending either way.
    }
}

QString Pop3Session::ReadReplyLine() { return ReceiveLine(socket_); }

bool Pop3Session::ReadCheckReply() { return CheckReply(socket_, LastReply); }

void Pop3Session::EndForShutdown() {
    shuttingDown_ = true;
    ++serial_;
    SendQuitIfConnected();
    socket_.Abandon();
    socket_.Close();
    // As at a disconnection: the message files of the session go with it.
    for (MessageInfo& message : Messages) {
        if (!message.TempFile.isEmpty()) QFile::remove(message.TempFile);
        message.TempFile.clear();
    }
}

void Pop3Session::OnPeerClosed() {
    view_.SetConnectedState(false);
    view_.SetConnectButtonDown(true);
    socket_.Close();
    AutoCheck = false;
    socket_.SetHostName(QString());
}

void Pop3Session::OnTimedOut() { AbortRequested = true; }

}  // namespace kel
