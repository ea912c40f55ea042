// The message window: one retrieved message, or the top of one, read as MIME (mime_message.h)
// and shown without any risk from what it holds.
//
// The message is anyone's: every header field and name is shown as plain text (never as rich
// text), the HTML part is rendered by a browser widget that fetches nothing (no remote image,
// style sheet or font, no local file; cid: images come from the message's own parts only),
// runs no script and follows no link by itself. A link shows its target when the pointer is
// over it and is opened in the desktop's browser only when clicked. Attachments are listed
// and saved only where the user says, under a safe name, never executable and never opened.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QTextBrowser>
#include <functional>
#include <memory>

#include "platform/prompts.h"
#include "sending/compose_from_message.h"
#include "text/mime_message.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QWidget;

namespace kel {

// A browser widget for the HTML of a message (also used for its plain text). Its
// loadResource serves cid: images from the message's own parts (SetInlineParts) and raster
// pictures written into the HTML as data: addresses, and returns an empty resource for every
// other address (http, https, ftp, file, other data:, relative) and for every style sheet, so
// the document neither fetches nor reads anything; QTextBrowser runs no script. It opens no link
// itself: a click is anchorClicked, the pointer over one highlighted. A tooltip over a link
// shows the link's target; the tooltips a message's HTML asks for (title attributes) are not
// shown.
class SafeHtmlView : public QTextBrowser {
    Q_OBJECT
public:
    explicit SafeHtmlView(QWidget* parent = nullptr);

    // The parts that cid: addresses may name (RFC 2392), keyed by Content-ID without angle
    // brackets. The parts must outlive the view's use of them (the window keeps them).
    void SetInlineParts(QHash<QByteArray, const MimeAttachment*> parts);

    // How many resources the document asked for, and how many of them were served (pictures
    // of the message's own). For the window's own look at what a message tried.
    int ResourcesAsked() const { return asked_; }
    int ResourcesServed() const { return served_; }

    QVariant loadResource(int type, const QUrl& name) override;

protected:
    bool viewportEvent(QEvent* event) override;

private:
    QHash<QByteArray, const MimeAttachment*> parts_;
    int asked_ = 0;
    int served_ = 0;
};

// What a message window needs from the program around it. Every member may be empty; a
// command whose hook is missing is not offered.
struct MessageWindowContext {
    Prompts* prompts = nullptr;             // Save as, and errors; must be set
    ProcessStarter* processes = nullptr;    // opens a clicked link; null: links do not open
    // Starts the text viewer on a file (View source); false when it failed (it told why).
    std::function<bool(const QString& path)> openInViewer;
    // Takes over a temporary file the window made for View source (the viewer may read it
    // after the window has closed).
    std::function<void(const QString& path)> adoptFile;
    // Reply (with replyAll), Forward or Redirect of the message the window shows.
    std::function<void(ComposeKind kind, bool replyAll)> compose;
};

// The largest message file a window reads: the bound of the composition, which could not
// reply to or forward a larger one either. Its window takes about three times that.
inline constexpr qint64 kMaxShownMessageBytes = kMaxComposeFileBytes;

// The program that opens a clicked link: the desktop's opener for its address.
inline const QString kLinkOpener = QStringLiteral("xdg-open");

// Whether a link's address is one the window opens when it is clicked: http, https and
// mailto. Others (file, javascript, data, a program's own scheme) are never handed to the
// desktop, which could run them.
bool OpensLink(const QUrl& url);

class FrmMessage : public QMainWindow {
    Q_OBJECT
public:
    // A window for the message `raw` (the retrieved message's bytes, as the server keeps it;
    // untrusted), read from the file `path`. `top`: only the header and the first lines of
    // the body were fetched, and the title says so. The message is read as MIME away from
    // the window thread; the window shows "Reading the message..." until it is read
    // (Loaded()). `owner` owns the window; it deletes itself when closed.
    FrmMessage(const MessageWindowContext& context, const QByteArray& raw, const QString& path,
               bool top, QWidget* owner);
    // A window for a message that another message holds (message/rfc822), already read: it
    // has no source of its own to view, and no commands of the listed message.
    FrmMessage(const MessageWindowContext& context, MimeMessage message, QWidget* owner);
    ~FrmMessage() override;

    // Whether the message has been read and is shown (LoadedChanged then).
    bool Loaded() const { return loaded_; }
    // The message as read; empty until Loaded().
    const MimeMessage& Message() const { return *message_; }
    // Whether the window shows the top of a message only.
    bool IsTop() const { return top_; }

    // Shows the HTML part (true) or the plain part; nothing when the message has not that
    // part. The plain part is shown first when it has both.
    void ShowHtml(bool html);
    // Saves the selected attachments into a folder the user chooses (Save as...). Returns the
    // paths written.
    QStringList SaveSelectedAttachments();
    // Opens the message that line `row` of the attachment list stands for (a message inside
    // this one) in a window of its own; null when that line is no message.
    FrmMessage* OpenEmbedded(int row);
    // The windows of the messages inside this one that are open.
    QList<FrmMessage*> EmbeddedWindows() const;

    QLabel* LblFrom;
    QLabel* LblTo;
    QLabel* LblCc;
    QLabel* LblDate;
    QLabel* LblSubject;
    QLabel* LblSecurity;   // signed or encrypted; hidden otherwise
    QLabel* LblProblems;   // what could not be read; hidden when all was read
    QLabel* LblTop;        // the note of a top; hidden otherwise
    QRadioButton* OptPlain;
    QRadioButton* OptHtml;
    SafeHtmlView* TxtBody;
    QTreeWidget* LstAttachments;  // name, type, size; the messages inside it last
    QPushButton* BtnSaveAs;
    QLabel* LblLink;              // the status line: a link's target under the pointer

    QMenu* MnuFile;
    QAction* MnuFileSaveAs;
    QAction* MnuViewSource;
    QAction* MnuFileClose;
    QMenu* MnuMessage;
    QAction* MnuMessageReply;
    QAction* MnuMessageReplyAll;
    QAction* MnuMessageForward;
    QAction* MnuMessageRedirect;

signals:
    // The message has been read and is shown.
    void LoadedChanged();

private:
    void Build();
    void BuildMenus();
    void StartReading(const QByteArray& raw);
    void Show(MimeMessage message);
    void ShowBody();
    void LinkHovered(const QUrl& url);
    void LinkClicked(const QUrl& url);
    void ViewSource();

    MessageWindowContext context_;
    QByteArray raw_;  // the message as sent, for View source once its file is gone
    QString path_;
    bool top_ = false;
    bool loaded_ = false;
    bool html_ = false;
    std::unique_ptr<MimeMessage> message_;
    QList<QPointer<FrmMessage>> embedded_;
};

// The message windows of the main window: it owns them (through their Qt parent) and ends
// them with itself.
class MessageWindows {
public:
    // `owner` is the main window; `context` serves every window opened here, except its
    // compose hook, which each window gets from Open.
    MessageWindows(QWidget* owner, MessageWindowContext context);
    ~MessageWindows();

    // Opens a window on the message file `path` (Read message(s), or the top with `top`),
    // shown, raised and active: the user asked for it. `compose` is the window's hook for
    // Reply, Forward and Redirect. Returns null after telling the user when the file can not
    // be read, or is larger than kMaxShownMessageBytes.
    FrmMessage* Open(const QString& path, bool top,
                     std::function<void(ComposeKind, bool)> compose);
    // Open, except that a file larger than kMaxShownMessageBytes is opened in the text
    // viewer after saying so. False when the message was shown nowhere (the user was told).
    bool Show(const QString& path, bool top, std::function<void(ComposeKind, bool)> compose);
    // The windows open now (those inside messages included).
    QList<FrmMessage*> Windows() const;
    // Closes every window (the program's end).
    void CloseAll();

private:
    QPointer<QWidget> owner_;
    MessageWindowContext context_;
    QList<QPointer<FrmMessage>> windows_;
};

}  // namespace kel
