/*
 * Runs one further mail account inside the main window, over POP3 or, when the record says so,
 * over IMAP. The object is the view its session calls back for status text, passwords, list lines
 * and rule runs. User commands pass through Dialogue, which refuses a new one while another runs,
 * while timer ticks and automatic opening go in directly. The flag userCommand_ separates the two
 * kinds of work, and InBackground turns it into the choice between waiting dialogs and prompts
 * that leave the keyboard alone. List lines live in the main window's shared model under keys made
 * from source_ and the message number. Code that resumes after a co_await must first make sure
 * this object still exists.
 */
#include "app/account_mailbox.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <utility>

#include "app/dialogs.h"
#include "app/externals.h"
#include "app/main_window.h"
#include "app/message_window.h"
#include "mailbox/message_list_model.h"
#include "mailbox/message_ops.h"
#include "mailbox/new_mail.h"
#include "platform/certificate_trust.h"
#include "platform/keyring.h"
#include "sending/compose_from_message.h"
#include "sending/compose_window.h"
#include "text/header_text.h"
#include "text/helpers.h"
#include "text/window_helpers.h"

namespace kel {

namespace {

// The status line shows one command, never a whole server reply (as the main window's).
constexpr qsizetype kStatusTextChars = 200;

}  // namespace

// The settings are copied from the window's configuration, then overlaid with the account's own
// values, so a password kept in settings_ during a login stays with this account. The parts are
// built in order of dependence: prompts, session, IMAP watch, rule engine, compose windows, since
// the later ones take references to the earlier ones.
AccountMailbox::AccountMailbox(FrmMain& window, const AccountRecord& record, int source)
    : QObject(&window), window_(window), record_(record), source_(source),
      settings_(window.Config()) {
    ApplyAccount(record_, settings_);
    // The keyring is read for the login here (AskPassword), never written by the session.
    settings_.PasswordKeyring = nullptr;
    const Services& services = window_.Outside();
    // The predicate is asked at prompt time, not now. While session_ is still null it answers
    // true, so a question raised during construction counts as background work.
    background_ = std::make_unique<BackgroundPrompts>(
        *services.prompts, [this] { return InBackground(); });
    const QString caption = AccountCaption(record_);
    background_->asked = [this, caption](const QString& key, const QString& title,
                                         const QString& text) {
        window_.BackgroundQuestion(key, tr("A question of %1 waits for your answer: %2")
                                            .arg(caption, title),
                                   text);
    };
    background_->settled = [this](const QString& key) { window_.BackgroundQuestionSettled(key); };
    session_ = std::make_unique<Pop3Session>(*this, *background_, settings_, window_.Rules(), this);
    session_->Socket().setObjectName(QStringLiteral("Socket%1").arg(record_.Id));
    // The user's command has ended with its dialogue: what follows is the program's own.
    connect(session_.get(), &Pop3Session::DialoguesEnded, this, [this] { userCommand_ = false; });
    session_->Socket().SetTimeout(Pop3Session::kDefaultTimeoutMs);
    session_->Socket().SetCertificateTrust(window_.Pop3Trust());
    if (record_.Kind == AccountKind::Imap) {
        ImapAccount account;
        account.host = AccountServer(record_);
        account.port = quint16(record_.Port);
        // Two tests cover three cases: Tls gives Implicit, StartTls gives Upgradable, and whatever
        // else the record holds falls through to Plain.
        account.tls = record_.Pop3Security == Security::Tls        ? TlsUse::Implicit
                      : record_.Pop3Security == Security::StartTls ? TlsUse::Upgradable
                                                                   : TlsUse::Plain;
        account.user = AccountUser(record_.Login);
        account.folder = record_.Folder;
        imapTrust_ = std::make_unique<StoredCertificateTrust>(
            settings_.IniFilePath, *services.certificates, kImapService);
        imap_ = std::make_unique<ImapWatch>(*session_, account, SeenIdsName(record_),
                                            record_.MarkSeen, imapTrust_.get());
        imap_->Session().Socket().setObjectName(QStringLiteral("ImapSocket%1").arg(record_.Id));
    }
    engine_ = std::make_unique<RuleEngine>(*session_, *this);
    engine_->SetAccountKey(AccountKey(record_));
    compose_ = std::make_unique<ComposeWindows>(*background_, settings_, window_.Rules(), *this,
                                                &window_);
    compose_->Context().trust = window_.SmtpTrust();
    // The main window outlives the compose windows, which may outlive this mailbox.
    compose_->Context().accounts = [window = &window_] { return window->SendingAccounts(); };
    compose_->Context().account = record_.Id;
    engine_->ComposeFromMessage = [this](int number, int rule, bool sendNow,
                                         const QString& prefix, bool include, bool quote) {
        return ComposeForRule(number, rule, sendNow, prefix, include, quote);
    };
    if (imap_) {
        // The raw pointer captured by the three callbacks stays valid because the destructor
        // resets engine_, which holds them, before imap_.
        ImapWatch* imap = imap_.get();
        engine_->SetMessageServer({[imap] { return imap->Reachable(); },
                                   [imap](int number) { return imap->RemoveByRule(number); },
                                   [imap](int number) { return imap->Fetch(number); }});
    }
    status_ = new FrmStatus(&window_);
    status_->setObjectName(QStringLiteral("FrmStatus%1").arg(record_.Id));
    status_->setWindowTitle(tr("Halvey's Kelvadon Status: %1").arg(caption));
    status_->hide();
    // Stop reaches both the mail session and a send in progress, since both report through this
    // one status window.
    connect(status_->CmdStop, &QPushButton::clicked, this, [this] {
        session_->RequestStop();
        compose_->StopSending();
    });
}

// The order of the resets matters, because each part holds references into others. The engine goes
// first and the IMAP watch after the session. ClearSource then takes this account's lines out of
// the shared model, so no key is left whose record has gone.
AccountMailbox::~AccountMailbox() {
    // The engine reads the session; the session's socket notifications reach this view.
    engine_.reset();
    // Its compose windows outlive it, with the main window's prompts and status window.
    compose_->HandOver(window_.Composer());
    compose_.reset();
    session_.reset();
    // After the session: a step of it that waits then ends without touching either.
    imap_.reset();
    // The list keeps no line of a session that is gone.
    window_.ListModel().ClearSource(source_);
    // The status window is a child of the main window, so without this delete it would stay until
    // the main window itself is destroyed.
    delete status_;
    // A prompt shown without waiting has no owner to take it along.
    delete backgroundPassword_.data();
}

// Work counts as the user's only while a session exists, AutoCheck is off and userCommand_ is set.
// DialoguesEnded clears that flag, so a later timer check falls back to background behaviour
// without further bookkeeping.
bool AccountMailbox::InBackground() const {
    return !session_ || session_->AutoCheck || !userCommand_;
}

// For POP3 an exception from the tick is turned into a background error message here instead of
// escaping to the caller. IMAP returns before the try block, so this handler does not cover it.
void AccountMailbox::TimerTick() {
    if (imap_) {
        imap_->TimerTick(record_.CheckPeriod);
        return;
    }
    try {
        session_->TimerTick();
    } catch (const std::exception& error) {
        HideStatus();
        ShowError(*background_, QString::fromStdString(error.what()));
        // Either sign of an open session is enough: the socket may still be connected with the
        // button up, or the button may be down after the connection has dropped.
        if (session_->Socket().IsConnected() || buttonDown_) session_->EndSession();
    }
}

void AccountMailbox::OpenAutomatically() {
    userCommand_ = false;
    if (imap_) {
        imap_->StartCheck(true);
        return;
    }
    session_->OpenAutomatically();
}

// For POP3 a check is a fresh connection: a session that is open is closed first, then opened
// again. With the button already up, only the opening takes place.
void AccountMailbox::CheckNow() {
    if (session_->DialogueRunning()) {
        window_.Outside().prompts->Beep();
        return;
    }
    // Each press is a whole command of its own.
    userCommand_ = true;
    if (imap_) {
        imap_->StartCheck(false);
        return;
    }
    if (buttonDown_) SetConnectButtonDown(false);
    // Closing the old session can end a dialogue, and DialoguesEnded then clears userCommand_. It
    // is set again so that the opening still counts as the user's and may ask for a password with
    // a waiting dialog.
    userCommand_ = true;
    // If the close has left a dialogue running, the opening is skipped, so two dialogues do not
    // share the session.
    if (!buttonDown_ && !session_->DialogueRunning()) SetConnectButtonDown(true);
}

void AccountMailbox::Disconnect() {
    if (!buttonDown_) return;
    if (session_->DialogueRunning()) {
        window_.Outside().prompts->Beep();
        return;
    }
    userCommand_ = true;
    SetConnectButtonDown(false);
}

// The new state is stored before any work starts, so a nested call with the same value returns at
// once, and the error path below sees the button as down when an opening fails.
void AccountMailbox::SetConnectButtonDown(bool down) {
    if (down == buttonDown_) return;
    buttonDown_ = down;
    if (imap_) {
        // A failed step ends the session (Pop3Session::EndSession): the connection closes,
        // the lines stay, and the next command opens it again.
        if (down)
            imap_->StartCheck(InBackground());
        else
            imap_->Close();
        return;
    }
    // The opening is a dialogue of its own, which goes on after this returns.
    const Pop3Session::Dialogue dialogue(*session_);
    try {
        session_->ToggleConnection(down);
    } catch (const std::exception& error) {
        HideStatus();
        ShowError(*background_, QString::fromStdString(error.what()));
        if (session_->Socket().IsConnected() || buttonDown_) session_->EndSession();
    }
}

// Gate for user commands: a second one gets a beep and is dropped, not queued. The flag is set
// before RunCommand so that prompts raised by the first step already see a foreground command.
void AccountMailbox::Dialogue(Step make) {
    if (session_->DialogueRunning()) {
        window_.Outside().prompts->Beep();
        return;
    }
    userCommand_ = true;
    session_->RunCommand(std::move(make));
}

// The operation works on the session's records for both protocols. POP3 must first have a live
// session again, while IMAP wraps the operation in Around.
void AccountMailbox::ListCommand(bool all, Operation operation) {
    if (imap_) {
        // The lines are the folder's as last checked; the operation reaches the server
        // through the account's ImapWatch.
        Dialogue([this, operation = std::move(operation)] {
            return imap_->Around([this, operation] { return operation(*session_); });
        });
        return;
    }
    Dialogue([this, all, operation = std::move(operation)]() -> QCoro::Task<void> {
        QList<int> needed;
        if (all)
            for (int row = 0; row < ListLineCount(); ++row) needed.append(ListLineNumber(row));
        else
            needed = SelectedNumbers();
        if (co_await session_->ResumeForCommand(needed)) co_await operation(*session_);
    });
}

// On IMAP the passed operation is ignored and the command alone decides: Delete removes the
// messages, and any other value reads them. A new LineCommand value would therefore be treated as
// a read until it gets a case here.
void AccountMailbox::MessageCommand(LineCommand command, Operation operation) {
    if (!imap_) {
        ListCommand(false, std::move(operation));
        return;
    }
    Dialogue([this, command] {
        return imap_->Around([this, command] {
            // The selection is read when the step runs, not when the command was given, so the
            // numbers match the list as it stands at that moment.
            const QList<int> numbers = SelectedNumbers();
            return command == LineCommand::Delete ? imap_->Delete(numbers)
                                                  : imap_->Read(numbers);
        });
    });
}

void AccountMailbox::InfoCommand() {
    Dialogue([this] { return ShowMessageInfo(*session_); });
}

void AccountMailbox::ComposeCommand(ComposeKind kind, int number, bool replyAll) {
    // The line is found again by its message (a resumed session may number it afresh).
    const MessageKey key = KeyOfMessage(session_->Messages, number);
    Dialogue([this, key, kind, replyAll] { return ComposeForKey(key, kind, replyAll); });
}

// Works from a key instead of a number because the list may change between the command and this
// step. Each branch looks the number up afresh and composes nothing when the message cannot be
// found.
QCoro::Task<void> AccountMailbox::ComposeForKey(MessageKey key, ComposeKind kind,
                                                bool replyAll) {
    if (imap_) {
        // The message whole first: the composition then reads its file, not the server.
        const int number = FindMessage(session_->Messages, key);
        if (number <= 0) {
            co_await session_->Wait(background_->Ask(
                kAppTitle, tr("The message is no longer listed."), MsgIcon::Exclamation));
            co_return;
        }
        QString path;
        // Capturing path by reference is sound because the co_await keeps this coroutine's frame,
        // and path in it, until the inner task is done.
        co_await imap_->Around([this, number, &path]() -> QCoro::Task<void> {
            path = co_await imap_->Fetch(number);
        });
        HideStatus();
        // An empty path means the fetch gave no file, so no compose window is opened.
        if (!path.isEmpty())
            co_await kel::ComposeCommand(*session_, window_.Rules(), kind, number, replyAll,
                                         *compose_);
        co_return;
    }
    const int number = co_await ResumeForMessage(*session_, key);
    if (number > 0)
        co_await kel::ComposeCommand(*session_, window_.Rules(), kind, number, replyAll,
                                     *compose_);
}

// The prefix is taken by value because the coroutine can suspend: a reference to the caller's
// string could dangle by the time it is used.
QCoro::Task<bool> AccountMailbox::ComposeForRule(int number, int rule, bool sendNow,
                                                 QString prefix, bool include, bool quote) {
    // Whole even without its text: a reply threads by its header, which POP3 reads by TOP.
    if (imap_ && number >= 1 && number < session_->Messages.size() &&
        session_->Messages[number].TempFile.isEmpty()) {
        const QPointer<AccountMailbox> self(this);
        const QString path = co_await imap_->Fetch(number);
        // The mailbox may have been destroyed during the fetch, so self is tested before any
        // member is used again.
        if (!self || path.isEmpty()) co_return false;
    }
    co_return co_await kel::ComposeFromMessage(*session_, number, rule, sendNow, prefix, include,
                                               quote, *compose_);
}

// Sending and the IMAP watch are stopped before the session they work with. The windows are
// hidden, not deleted; the destructor does that.
void AccountMailbox::EndForShutdown() {
    compose_->StopSending();
    if (imap_) imap_->EndForShutdown();
    session_->EndForShutdown();
    status_->hide();
    if (backgroundPassword_) backgroundPassword_->hide();
}

void AccountMailbox::SetStatusText(const QString& text) {
    // Control characters are dropped before the text is shortened, so they take up none of the 200
    // characters. The caption counts towards that limit too.
    status_->LblStatus->setText(ElideForDisplay(
        DropBidiControls(AccountCaption(record_) + QStringLiteral(": ") + text),
        kStatusTextChars));
}

void AccountMailbox::ShowStatus() {
    if (status_->isVisible() || window_.ShuttingDown()) return;
    // A check the timer started leaves the keyboard where it is; Stop still takes a click.
    status_->setAttribute(Qt::WA_ShowWithoutActivating, InBackground());
    // Changing a window flag hides a widget in Qt, so this has to come before show(). The early
    // return above keeps it from happening to a status window already on screen.
    status_->setWindowFlag(Qt::WindowDoesNotAcceptFocus, InBackground());
    status_->adjustSize();
    CenterForm(&window_, status_);
    status_->show();
}

// Also flushes the shared list model, so the error paths that call this bring the list up to date
// as well.
void AccountMailbox::HideStatus() {
    status_->hide();
    window_.ListModel().Flush();
}

void AccountMailbox::SetConnectedState(bool connected) {
    connected_ = connected;
    window_.AccountsChanged();
}

void AccountMailbox::ShowSessionEnded() {
    connected_ = true;
    window_.AccountsChanged();
}

bool AccountMailbox::OptionChecked(MailOption option) const {
    // The login asks this view (AskPassword), which knows the account's own password.
    if (option == MailOption::SavePassword) return false;
    return window_.OptionChecked(option);
}

// Tries the sources in order: a password already held, one typed earlier into the background
// prompt, the keyring, then the user. In the background it returns with PopPassword still empty,
// so the login must cope with having no password yet.
QCoro::Task<void> AccountMailbox::AskPassword() {
    if (!settings_.PopPassword.isEmpty()) co_return;
    if (passwordTyped_) {
        // The exchange empties typedPassword_ as it hands the text over, so a typed password is
        // used for one login and not offered again from here if the server refuses it.
        settings_.PopPassword = std::exchange(typedPassword_, QString());
        passwordTyped_ = false;
        co_return;
    }
    Keyring* keyring = window_.Outside().keyring;
    if (record_.Source == PasswordSource::Keyring && keyring) {
        const QPointer<AccountMailbox> self(this);
        const std::optional<QString> secret =
            co_await keyring->ReadLater(Pop3KeyringKeyOf(record_));
        if (!self) co_return;
        // The SMTP secret of the account is its own keyring entry too (read once, for the
        // replies and the rules' sends of this account).
        if (settings_.SmtpPassword.isEmpty()) {
            const std::optional<QString> smtp =
                co_await keyring->ReadLater(SmtpKeyringKeyOf(record_, false));
            if (!self) co_return;
            if (smtp) settings_.SmtpPassword = *smtp;
        }
        // An empty keyring entry is treated like a missing one and leads on to asking the user.
        if (secret && !secret->isEmpty()) {
            settings_.PopPassword = *secret;
            co_return;
        }
    }
    if (InBackground()) {
        AskPasswordWithoutWaiting();
        co_return;
    }
    // A prompt left over from a background check is closed first, so the user does not face two
    // password windows for the same account.
    if (backgroundPassword_) backgroundPassword_->close();
    // The main window owns the dialog and may delete it during the wait. The QPointer then becomes
    // null, and deleting null does nothing.
    const QPointer<FrmPassword> dialog = new FrmPassword(settings_, &window_, false);
    dialog->setWindowTitle(dialog->windowTitle() + QStringLiteral(" - ") +
                           AccountCaption(record_));
    co_await window_.Outside().prompts->RunWindow(*dialog);
    delete dialog.data();
}

void AccountMailbox::AskPasswordWithoutWaiting() {
    settings_.PopPassword.clear();
    // One prompt per account: later periodic checks find it still open and return without stacking
    // another.
    if (backgroundPassword_) return;
    // No owner: a window transient for the main window could bring it up with it.
    auto* dialog = new FrmPassword(settings_, nullptr, false);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(dialog->windowTitle() + QStringLiteral(" - ") +
                           AccountCaption(record_));
    CenterForm(&window_, dialog);
    backgroundPassword_ = dialog;
    const QString key = QStringLiteral("password %1").arg(record_.Id);
    // Runs for OK and Cancel alike, so the background question is settled either way. The pointer
    // is cleared first, which lets the next check open a new prompt after a Cancel.
    connect(dialog, &QDialog::finished, this, [this, key](int result) {
        backgroundPassword_ = nullptr;
        // OK has put the field into PopPassword; it is kept apart for the next check.
        if (result == QDialog::Accepted && !settings_.PopPassword.isEmpty()) {
            typedPassword_ = std::exchange(settings_.PopPassword, QString());
            passwordTyped_ = true;
        }
        window_.BackgroundQuestionSettled(key);
    });
    window_.BackgroundQuestion(key, tr("Password needed for %1").arg(AccountCaption(record_)),
                               tr("The mail is checked again at the next period once you have "
                                  "typed the password."));
    background_->ShowWindowWithoutFocus(*dialog);
}

void AccountMailbox::PlaySound(const QString& path) { window_.PlaySound(path); }

bool AccountMailbox::OpenInTextViewer(const QString& path) {
    // The viewer is the program's, as the Files window sets it now.
    return window_.OpenInTextViewer(path);
}

// The reader window may outlive both the line's number and this mailbox, so its compose callback
// holds a message key and a QPointer. Once the mailbox is gone, the callback does nothing.
bool AccountMailbox::ShowMessage(const QString& path, int number, bool top) {
    if (window_.ShuttingDown()) return false;
    const MessageKey key = KeyOfMessage(session_->Messages, number);
    const QPointer<AccountMailbox> self(this);
    auto compose = [self, key](ComposeKind kind, bool all) {
        if (self)
            self->Dialogue([self, key, kind, all] { return self->ComposeForKey(key, kind, all); });
    };
    return window_.Readers().Show(path, top, compose);
}

QCoro::Task<void> AccountMailbox::ActivateRules() {
    if (session_->AbortRequested) co_return;
    // A local of the coroutine, so the dialogue lasts across the co_await until the rules have
    // finished.
    const Pop3Session::Dialogue dialogue(*session_);
    co_await engine_->ActivateRules(RuleRun::NewMessages);
}

void AccountMailbox::TellNewMail(const QList<int>& fresh) {
    fresh_ = int(fresh.size());
    window_.AccountNewMail(*this, fresh);
}

int AccountMailbox::AddListLine(int number, bool isNew) {
    // A number outside 1 to (1 << kSourceShift) - 1 is refused before a key is made, since the
    // bits from kSourceShift up are left for the source and a larger number could be taken for
    // another account's line.
    if (number <= 0 || number >= (1 << MessageListModel::kSourceShift)) return -1;
    return window_.ListModel().AddLine(MessageListModel::KeyOf(source_, number), isNew);
}

int AccountMailbox::ListLineCount() const { return window_.ListModel().LineCount(source_); }

void AccountMailbox::ClearList() { window_.ListModel().ClearSource(source_); }

bool AccountMailbox::RemoveListLine(int number) {
    if (number <= 0 || number >= (1 << MessageListModel::kSourceShift)) return false;
    // AccountsChanged is sent only when a line really went, so removing a number that is not
    // listed causes no refresh.
    if (!window_.ListModel().RemoveLine(MessageListModel::KeyOf(source_, number))) return false;
    window_.AccountsChanged();
    return true;
}

// The selection can span several accounts, so keys of other sources are left out. The order is
// that of SelectedKeys, and the result is empty when nothing of this account is selected.
QList<int> AccountMailbox::SelectedNumbers() const {
    QList<int> numbers;
    for (const int key : window_.SelectedKeys())
        if (MessageListModel::SourceOf(key) == source_)
            numbers.append(MessageListModel::NumberOf(key));
    return numbers;
}

int AccountMailbox::ListLineNumber(int row) const {
    return window_.ListModel().LineNumber(source_, row);
}

void AccountMailbox::SetListLineNumber(int row, int number) {
    window_.ListModel().SetLineNumber(source_, row, number);
}

void AccountMailbox::MarkListLineRead(int number) {
    window_.ListModel().MarkRead(MessageListModel::KeyOf(source_, number));
}

void AccountMailbox::ListRecordsChanged() { window_.ListModel().RecordsChanged(); }

}  // namespace kel
