// The compose window, where one outgoing message is written and sent; and the opener that
// makes one for each new message, reply, forward, redirect or feedback message.
//
// Each FrmSend owns its socket and fields and deletes itself once it has closed. Several can
// be open at once, and several may send at once; while one sends, the others can be written
// in. Sending runs the SendMail task (smtp_sender.h) on the window's own socket: the Send
// button starts it and returns, the event loop runs on while it waits, and the window
// refuses to close until the dialogue has ended (the busy mark). Destroying the window ends
// its send quietly. A window that is
// never shown (a direct send) asks nothing and writes no geometry.
//
// Attach file reads the chosen file whole into the window (ReadAttachment, never past the
// "Attachment Limit MB" setting); the window owns its attachments, a forward's included, and
// sends them with the text as multipart/mixed.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QVector>
#include <functional>
#include <optional>

#include "app/settings.h"
#include "sending/compose_from_message.h"
#include "sending/smtp_sender.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace kel {

class LineSocket;
class MailboxView;
class Prompts;
struct Settings;
class CertificateTrust;

// The file dialog filter of Insert file and Attach file: every file, with or without a dot in
// its name.
inline const QString kInsertFileFilter = QStringLiteral("All files|*");

// The attachment list under the message text, shown while the message has attachments, and
// the gap above it, in twips.
inline constexpr int kAttachmentListHeightTwips = 855;
inline constexpr int kAttachmentListGapTwips = 60;

// The busy mark of a window whose message is being sent.
inline const QString kBusyMark = QStringLiteral("In Action");

// The design size of the compose window and its least size, in twips.
inline constexpr int kSendDesignWidthTwips = 7800;
inline constexpr int kSendDesignHeightTwips = 3690;
inline constexpr int kSendMinimumWidthTwips = 5000;
inline constexpr int kSendMinimumHeightTwips = 3500;

// An account a message can be sent from: its number (AccountRecord::Id), its caption in the
// choice (AccountCaption) and its settings (identity, gateway, port, security, login) as they
// are now. `settings` is valid only until the event loop runs on: an account can be removed
// meanwhile.
struct ComposeAccount {
    int Id = 1;
    QString Caption;
    const Settings* settings = nullptr;
};

// What every compose window works with; all pointers outlive the windows.
struct ComposeContext {
    Prompts* prompts = nullptr;
    Settings* settings = nullptr;     // gateway, port, names, settings file
    const RuleList* rules = nullptr;  // the custom reply files of the reply rules
    SendStatus* status = nullptr;     // the status window
    SmtpWaits waits;                  // how long each server reply is awaited
    std::function<QDateTime()> now;   // the clock for the Date header; null: the system's
    // The Message-ID of a message sent at `moment` by `senderAddress`; null: NewMessageId.
    std::function<QString(const QString& senderAddress, const QDateTime& moment)> messageId;
    CertificateTrust* trust = nullptr;  // asked about a certificate that did not verify
    // The accounts that are checked, in their order (ComposeAccount); null, or fewer than
    // two: the windows offer no choice and send with `settings`.
    std::function<QList<ComposeAccount>()> accounts;
    // The number of the account whose settings `settings` are.
    int account = 1;
};

// The sender line of the hidden From field: the real name, a blank and the address in angle
// brackets. A name that holds characters with a meaning in an address header (RFC 5322
// section 3.2.3 specials, such as a comma) is put in double quotes.
QString SenderLine(const QString& realName, const QString& address);

class FrmSend : public QMainWindow {
    Q_OBJECT
public:
    // Loads the window (sender line, custom replies, "Send Position" geometry) without
    // showing it. It deletes itself once closed.
    FrmSend(const ComposeContext& context, QWidget* owner);
    ~FrmSend() override;

    // Fills the four fields from `message`, and keeps its marks (OutgoingMessage::AutoReplied
    // and MarkFields) and threading fields for the header when it is sent; its attachments
    // fill the attachment list. The body is kept as it
    // is given and sent so unless the user edits the text (the text box would turn a
    // no-break space into a blank). A redirect (OutgoingMessage::Resend) shows the message
    // text and the subject read-only, since the original message goes out unchanged, and
    // takes no attachments.
    void Fill(const OutgoingMessage& message);

    // The files the message goes out with, in the order of the attachment list.
    const QList<OutgoingAttachment>& Attachments() const { return attachments_; }

    // Sends the message as the fields hold it now, with the busy mark set meanwhile; the task
    // ends with true when the server accepted it. Refused (false, nothing sent) while a send
    // runs, and, with a message before any connection is made, when the attachments hold
    // together more than the "Attachment Limit MB" setting allows. The window may be
    // destroyed while the task waits: it then ends with false, touching nothing of it.
    QCoro::Task<bool> SendMail();

    // Ends the send under way at once (its wait is abandoned), without a message; the
    // window stays as it is. Nothing happens when no send runs.
    void StopSending();

    // The Send button: starts the send and returns at once (nothing while a send runs). The
    // send asks "Please fill the To field." when To is blank; else sends, and closes the
    // window on success or tells "Errors during sending." and closes the connection; then
    // emits SendEnded.
    void SendClicked();

    // The account choice, made by the constructor while several accounts are checked
    // (ComposeContext::accounts): every account by its caption, the window's own one chosen,
    // and disabled, since a reply, forward or redirect goes out as the account whose message
    // it answers. AllowAccountChoice enables it for a new message. The choice sets the
    // sender line and the settings the message is sent with. Nothing when no choice is shown.
    void AllowAccountChoice();
    // The number of the account the message is sent from.
    int ChosenAccount() const { return chosenAccount_; }
    // The opener of this window is going (its account was removed or changed): from now on
    // the window works with `context` (another opener's, which outlives it), and still sends
    // as its chosen account while that is checked; the choice is enabled, so that a message
    // whose account is gone can go out as another one. Not while a send runs.
    void Rehome(const ComposeContext& context);

    // The busy mark: kBusyMark while sending, "" otherwise.
    QString Tag() const { return tag_; }
    bool MessageSent = false;

    QLabel* LblInfo[4];
    QLineEdit* TxtTo;
    QLineEdit* TxtFrom;
    QLineEdit* TxtSubject;
    QLineEdit* TxtCC;
    // Above To, only while several accounts are checked (null otherwise).
    QLabel* LblAccount = nullptr;
    QComboBox* CboAccount = nullptr;
    QPlainTextEdit* TxtMsg;
    QPushButton* BtnSend;
    QPushButton* BtnCancel;
    QPushButton* BtnAttach;  // Attach file, as the menu item
    // One row per attachment, "name (size)"; shown while there is one.
    QListWidget* LstAttachments;
    QPushButton* BtnRemoveAttachment;  // removes the attachments selected in the list
    LineSocket* Socket1;

    QMenu* MnuFile;
    QAction* MnuFileInsert;
    QAction* MnuFileAttach;
    QMenu* MnuFileCustom;
    QVector<QAction*> MnuFileCustomReplyFile;  // item 0 is the design-time item
    QAction* MnuFileExit;
    QMenu* MnuEdit;
    QAction* MnuEditUndo;
    QAction* MnuEditCut;
    QAction* MnuEditCopy;
    QAction* MnuEditPaste;
    QAction* MnuEditDelete;

    // The Edit menu's enabling, as when it is opened.
    void UpdateEditMenu();
    // The last normal-state frame position and outer size, in pixels (null before the
    // window has been shown).
    QRect NormalGeometry() const { return normal_; }

signals:
    // A send the Send button started has ended, with all it shows: `sent` when the server
    // accepted the message (the window is closing then). Not emitted when the window was
    // destroyed meanwhile.
    void SendEnded(bool sent);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The Send button's work (SendClicked).
    QCoro::Task<void> SendAndTell();
    void BuildFields();
    void BuildAccountChoice();
    void AccountChosen(int index);
    // The settings of the chosen account as they are now; nullopt once it is not checked.
    std::optional<Settings> ChosenSettings() const;
    void BuildMenus();
    void FillCustomReplies();
    void InsertFile();
    void InsertFileText(const QString& path);
    void AttachFile();
    void RemoveAttachments();
    void ShowAttachments();
    void PlaceAttachmentList();
    void RememberNormalGeometry();
    void HoldMinimumSize();
    void Stretch(const QSize& inner);
    QWidget* FocusedTextBox() const;

    ComposeContext context_;
    int chosenAccount_ = 1;
    QString tag_;
    bool autoReplied_ = false;
    QStringList markFields_;
    QString body_;         // the body as Fill gave it
    QString filledText_;   // ... and as the text box showed it then
    QByteArray resend_;    // a redirect's original message
    QByteArray inReplyTo_, references_;
    QList<OutgoingAttachment> attachments_;
    bool listShown_ = false;
    bool refusedBeforeSending_ = false;  // the last SendMail said why itself, unconnected
    bool stopAsked_ = false;
    QRect normal_;
    QSize previousInner_;
    bool unloaded_ = false;
};

// Makes the compose windows of the main window.
class ComposeWindows : public ComposeOpener {
public:
    // The status window is the main window's (`view`); everything else as in ComposeContext.
    ComposeWindows(Prompts& prompts, Settings& settings, const RuleList& rules,
                   MailboxView& view, QWidget* owner);
    ~ComposeWindows() override;

    // A new loaded window, not shown, sending as this opener's account.
    FrmSend* NewWindow();
    // A new message's window, not shown: as NewWindow, with the account choice enabled
    // (FrmSend::AllowAccountChoice); and such a window filled with `message`, shown.
    FrmSend* NewMessageWindow();
    void OpenNewMessage(const OutgoingMessage& message);
    // Shows a new window filled with `message`, or sends it hidden and closes it. A message
    // sent at once is waited for through WaitFor (a nested loop), for the callers that are
    // no tasks yet; OpenComposeLater waits without one.
    bool OpenCompose(const OutgoingMessage& message) override;
    QCoro::Task<bool> OpenComposeLater(OutgoingMessage message, bool sendNow) override;

    // Stop in the status window, and the program's end: every send under way in a window
    // of this opener ends now (FrmSend::StopSending).
    void StopSending();

    // Before the program ends: when shown windows hold messages that were not sent (being
    // sent included), asks "Quit without sending message?" as a window's own close does
    // (question icon, Yes and No, No the default), once for these and `others` more (the
    // unsent windows of other openers). True when there is none or the user answers Yes;
    // false keeps everything as it is.
    bool MayQuit(qsizetype others = 0);

    // The shown windows whose message was not sent (being sent included).
    qsizetype Unsent();
    // Gives every window of this opener to `to` (FrmSend::Rehome), which then counts,
    // stops and asks about them as its own. For an opener that goes before its windows.
    void HandOver(ComposeWindows& to);

    // For tests: the waits and clock of windows made from now on.
    ComposeContext& Context() { return context_; }

private:
    class ViewStatus;
    std::unique_ptr<ViewStatus> status_;
    ComposeContext context_;
    QPointer<QWidget> owner_;
    QList<QPointer<FrmSend>> windows_;  // every window made; closed ones turn null
};

}  // namespace kel
