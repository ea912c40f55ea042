/*
 * Runs the window in which a mail message is written and sent, and keeps the list of such windows
 * for the rest of the program. A message comes in through Fill, which puts it in the widgets and
 * remembers what they can't show (raw body, threading fields, bytes of a redirect). SendClicked
 * starts SendAndTell, which wraps SendMail with the boxes for the user; a rule's immediate send
 * awaits SendMail directly on a hidden window. The mark in tag_ is set while a send runs and makes
 * closing and a second send refuse. Sends are coroutines, so a window may be destroyed while one
 * is suspended, and code after an await goes through a QPointer.
 */
#include "sending/compose_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>
#include <functional>
#include <optional>

#include "app/main_window.h"
#include "app/menu_items.h"
#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "platform/line_socket.h"
#include "platform/prompts.h"
#include "platform/wait_for.h"
#include "text/helpers.h"
#include "text/message_display.h"

namespace kel {

namespace {

// Tests that three bits are absent instead of comparing with WindowNoState, because an active
// window also carries Qt::WindowActive.
bool NormalState(Qt::WindowStates state) {
    return !(state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

// The text of a message field as the window holds it (LF) and as a message holds it (CR LF).
QString ToWindowText(QString text) {
    // A CR that stands alone is left as it is; only the pair becomes one LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}
QString ToMessageText(QString text) {
    // Expects bare LF, as EditorText gives it: text that already held CR LF would come out as CR
    // CR LF.
    text.replace(u'\n', QStringLiteral("\r\n"));
    return text;
}

// The text of a text box as the user wrote it, with line breaks as LF. Unlike toPlainText it
// keeps a no-break space as it is.
QString EditorText(const QPlainTextEdit& box) {
    // The raw text marks the end of a paragraph with U+2029 and a soft break with U+2028, not with
    // LF, so both are mapped here by hand.
    QString text = box.document()->toRawText();
    for (QChar& c : text)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator ||
            c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1)  // the ends of a text frame
            c = u'\n';
    return text;
}

// The From address of the messages of `settings`' account.
QString SenderAddress(const Settings& settings) {
    // An account without a mail address of its own falls back to the address derived from the
    // account.
    return settings.MailAddress.isEmpty() ? AccountAddress(settings.Account) : settings.MailAddress;
}

// The row the account choice takes above To, in twips.
constexpr int kAccountRowTwips = 420;

}  // namespace

QString SenderLine(const QString& realName, const QString& address) {
    static const QString kSpecials = QStringLiteral("()<>[]:;@\\,.\"");
    QString name = realName;
    bool special = false;
    for (QChar c : name) special = special || kSpecials.contains(c);
    if (special) {
        // Backslashes are doubled before quotes are escaped; the other way round, the backslash
        // just added in front of a quote would be doubled too and the quote would end the string.
        name.replace(u'\\', QStringLiteral("\\\\"));
        name.replace(u'"', QStringLiteral("\\\""));
        name = u'"' + name + u'"';
    }
    return name + QStringLiteral(" <") + address + u'>';
}

// The order of the steps matters: the fields exist before the menu handlers and the account row
// refer to them, the menus exist before the menu bar is asked for its height, and previousInner_
// is set before the event filter can call Stretch.
FrmSend::FrmSend(const ComposeContext& context, QWidget* owner)
    : QMainWindow(owner, Qt::Window), context_(context) {
    setObjectName(QStringLiteral("FrmSend"));
    // Closing the window also destroys it, shortly afterwards from the event loop. Hence the
    // QPointer checks wherever a task or box may outlast it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Send mail"));
    BuildFields();
    BuildMenus();

    const double dpi = LogicalDpi(this);
    // The design size is that of the area under the menu bar, so the bar's height is added on top.
    resize(TwipsToPixels(kSendDesignWidthTwips, dpi),
           TwipsToPixels(kSendDesignHeightTwips, dpi) + menuBar()->sizeHint().height());

    // 1. The sender line.
    TxtFrom->setText(SenderLine(context_.settings->RealName, SenderAddress(*context_.settings)));
    BuildAccountChoice();
    // 2. The socket: connected to the gateway when sending.
    Socket1 = new LineSocket(this);
    Socket1->setObjectName(QStringLiteral("Socket1"));
    // 3. The inner size that the widgets were placed for; the first layout of the window
    // stretches them to the size it really gets.
    previousInner_ = QSize(TwipsToPixels(kSendDesignWidthTwips, dpi),
                           TwipsToPixels(kSendDesignHeightTwips, dpi));
    // The widgets depend on the size of the inner widget, not of the window, so its own resize
    // events are watched; eventFilter passes them to Stretch.
    centralWidget()->installEventFilter(this);
    // 4. The custom replies.
    FillCustomReplies();
    // 5. The remembered place.
    RestoreWindowPosition(this, context_.settings->IniFilePath, QStringLiteral("Send Position"));
}

FrmSend::~FrmSend() = default;

// Places the widgets at fixed positions without a layout manager; Stretch later adapts them to the
// window's size. Positions are in twips, 1440 to the inch, so 120 twips are 8 pixels at 96 dpi.
void FrmSend::BuildFields() {
    auto* inner = new QWidget(this);
    inner->setObjectName(QStringLiteral("FrmSendInner"));
    setCentralWidget(inner);
    const double dpi = LogicalDpi(this);
    // The design size is a lower bound: a label grows to the width of its translated caption, and
    // everything but the message text to the height its font needs. The text box is left out
    // because its size hint is unrelated to the room it has here.
    auto place = [&](QWidget* widget, int left, int top, int width, int height) {
        const QSize hint = widget->sizeHint();
        widget->setGeometry(TwipsToPixels(left, dpi), TwipsToPixels(top, dpi),
                            std::max(TwipsToPixels(width, dpi), qobject_cast<QLabel*>(widget)
                                                                    ? hint.width()
                                                                    : 0),
                            std::max(TwipsToPixels(height, dpi),
                                     qobject_cast<QPlainTextEdit*>(widget) ? 0 : hint.height()));
    };
    // The index is the identity of a label from here on: 0 is To, 1 From, 2 Subject and 3 CC, in
    // the placing below and in BuildAccountChoice.
    const char* captions[4] = {"To:", "From:", "Subject:", "CC:"};
    for (int i = 0; i < 4; ++i) {
        LblInfo[i] = new QLabel(tr(captions[i]), inner);
        LblInfo[i]->setObjectName(QStringLiteral("LblInfo_%1").arg(i));
    }
    auto edit = [&](const char* name) {
        auto* box = new QLineEdit(inner);
        box->setObjectName(QString::fromLatin1(name));
        return box;
    };
    TxtTo = edit("TxtTo");
    TxtFrom = edit("TxtFrom");
    TxtSubject = edit("TxtSubject");
    TxtCC = edit("TxtCC");
    TxtMsg = new QPlainTextEdit(inner);
    TxtMsg->setObjectName(QStringLiteral("TxtMsg"));
    TxtMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next widget instead of typing a tab character.
    TxtMsg->setTabChangesFocus(true);
    BtnSend = new QPushButton(tr("Send"), inner);
    BtnSend->setObjectName(QStringLiteral("BtnSend"));
    BtnCancel = new QPushButton(tr("Cancel"), inner);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnAttach = new QPushButton(tr("&Attach..."), inner);
    BtnAttach->setObjectName(QStringLiteral("BtnAttach"));
    LstAttachments = new QListWidget(inner);
    LstAttachments->setObjectName(QStringLiteral("LstAttachments"));
    LstAttachments->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The list and its Remove button get their place and become visible in ShowAttachments, once
    // there is something to list.
    LstAttachments->hide();
    BtnRemoveAttachment = new QPushButton(tr("&Remove"), inner);
    BtnRemoveAttachment->setObjectName(QStringLiteral("BtnRemoveAttachment"));
    BtnRemoveAttachment->setEnabled(false);
    BtnRemoveAttachment->hide();

    place(LblInfo[0], 120, 120, 375, 255);
    place(TxtTo, 960, 120, 5295, 285);
    place(LblInfo[2], 120, 480, 735, 255);
    place(TxtSubject, 960, 480, 5295, 285);
    place(LblInfo[3], 120, 840, 315, 195);
    place(TxtCC, 960, 840, 5295, 285);
    place(TxtMsg, 120, 1200, 6135, 2415);
    place(BtnSend, 6360, 120, 1335, 375);
    place(BtnCancel, 6360, 600, 1335, 375);
    place(BtnAttach, 6360, 1200, 1335, 375);
    // The sender line is never seen: outside the visible area and hidden.
    place(LblInfo[1], -2000, -2000, 375, 255);
    // Though hidden, this box is in use: the constructor and AccountChosen write the sender line
    // into it, and SendMail reads the From field from it.
    place(TxtFrom, -2000, -1600, 1000, 285);
    LblInfo[1]->hide();
    TxtFrom->hide();

    // Each call puts its second widget right after its first, so the calls form a chain and must
    // stay in this order. Hidden widgets are passed over when the user presses Tab.
    setTabOrder(TxtTo, TxtFrom);
    setTabOrder(TxtFrom, TxtSubject);
    setTabOrder(TxtSubject, TxtCC);
    setTabOrder(TxtCC, TxtMsg);
    setTabOrder(TxtMsg, BtnSend);
    setTabOrder(BtnSend, BtnCancel);
    setTabOrder(BtnCancel, BtnAttach);
    setTabOrder(BtnAttach, LstAttachments);
    setTabOrder(LstAttachments, BtnRemoveAttachment);

    connect(BtnSend, &QPushButton::clicked, this, &FrmSend::SendClicked);
    connect(BtnCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(BtnAttach, &QPushButton::clicked, this, &FrmSend::AttachFile);
    connect(BtnRemoveAttachment, &QPushButton::clicked, this, &FrmSend::RemoveAttachments);
    connect(LstAttachments, &QListWidget::itemSelectionChanged, this, [this] {
        BtnRemoveAttachment->setEnabled(!LstAttachments->selectedItems().isEmpty());
    });
    // Escape acts as a click on Cancel wherever the focus is in the window, so it takes the same
    // way through closeEvent and its question.
    auto* escape = new QAction(this);
    escape->setObjectName(QStringLiteral("FrmSendEscape"));
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    escape->setShortcutContext(Qt::WindowShortcut);
    addAction(escape);
    connect(escape, &QAction::triggered, BtnCancel, &QPushButton::click);
}

// Adds a row for choosing the sending account when there are at least two. Otherwise CboAccount
// stays null, and that null is what the other methods test to know that the window has no choice.
// It runs after BuildFields because it shifts widgets that are already placed.
void FrmSend::BuildAccountChoice() {
    chosenAccount_ = context_.account;
    if (!context_.accounts) return;
    const QList<ComposeAccount> accounts = context_.accounts();
    if (accounts.size() < 2) return;
    QWidget* inner = centralWidget();
    LblAccount = new QLabel(tr("Account:"), inner);
    LblAccount->setObjectName(QStringLiteral("LblAccount"));
    CboAccount = new QComboBox(inner);
    CboAccount->setObjectName(QStringLiteral("CboAccount"));
    CboAccount->setAccessibleName(tr("Account"));
    for (const ComposeAccount& account : accounts) CboAccount->addItem(account.Caption, account.Id);
    // findData gives -1 for an id that is not in the list; the first row is shown then.
    CboAccount->setCurrentIndex(std::max(CboAccount->findData(context_.account), 0));
    // The choice starts out locked to the window's account; AllowAccountChoice unlocks it for new
    // messages and for windows that are handed over.
    CboAccount->setEnabled(false);
    // The fields below make room for it; the message text gives up the height.
    const double dpi = LogicalDpi(this);
    // 420 twips are 28 pixels at 96 dpi. A combo box with a large font gets its own height plus 4
    // pixels instead, so that it does not touch the To line.
    const int row =
        std::max(TwipsToPixels(kAccountRowTwips, dpi), CboAccount->sizeHint().height() + 4);
    for (QWidget* field : {static_cast<QWidget*>(LblInfo[0]), static_cast<QWidget*>(TxtTo),
                           static_cast<QWidget*>(LblInfo[2]), static_cast<QWidget*>(TxtSubject),
                           static_cast<QWidget*>(LblInfo[3]), static_cast<QWidget*>(TxtCC)})
        field->move(field->pos() + QPoint(0, row));
    // The text box moves down by the row and loses the same height, so its lower edge stays put,
    // unless that would leave it under 600 twips.
    TxtMsg->setGeometry(TxtMsg->x(), TxtMsg->y() + row, TxtMsg->width(),
                        std::max(TxtMsg->height() - row, TwipsToPixels(600, dpi)));
    const int top = TwipsToPixels(120, dpi);
    LblAccount->setGeometry(LblInfo[0]->x(), top, LblAccount->sizeHint().width(),
                            LblAccount->sizeHint().height());
    CboAccount->setGeometry(TxtTo->x(), top, TxtTo->width(), CboAccount->sizeHint().height());
    LblAccount->setBuddy(CboAccount);
    setTabOrder(CboAccount, TxtTo);
    // Connected after the rows are filled and the current one is set, so that filling does not
    // count as a choice by the user.
    connect(CboAccount, &QComboBox::currentIndexChanged, this, &FrmSend::AccountChosen);
}

// Moves the window to another owner. Replacing the context makes prompts, settings, rules and
// status point at the new owner's objects. The messageId function is the exception: it is saved
// before the assignment overwrites it and put back afterwards. The contents of the window are not
// touched.
void FrmSend::Rehome(const ComposeContext& context) {
    const std::function<QString(const QString&, const QDateTime&)> messageId = context_.messageId;
    context_ = context;
    context_.messageId = messageId;
    AllowAccountChoice();
}

void FrmSend::AllowAccountChoice() {
    if (CboAccount) CboAccount->setEnabled(true);
}

// The id kept with the row is looked up in a freshly fetched list, since accounts may have come or
// gone since the combo box was filled. Qt reports index -1 when no row is current.
void FrmSend::AccountChosen(int index) {
    if (!CboAccount || index < 0 || !context_.accounts) return;
    const int id = CboAccount->itemData(index).toInt();
    for (const ComposeAccount& account : context_.accounts())
        if (account.Id == id && account.settings) {
            chosenAccount_ = id;
            TxtFrom->setText(
                SenderLine(account.settings->RealName, SenderAddress(*account.settings)));
            return;
        }
}

// Gives a copy of the settings to send with: those of the context when the window has no choice,
// else those of the chosen account as they are at this moment. Nothing is returned when that
// account has left the list or has no settings, and SendMail then refuses.
std::optional<Settings> FrmSend::ChosenSettings() const {
    if (!CboAccount || !context_.accounts) return *context_.settings;
    const QList<ComposeAccount> accounts = context_.accounts();
    for (const ComposeAccount& account : accounts)
        if (account.Id == chosenAccount_ && account.settings) return *account.settings;
    return std::nullopt;
}

void FrmSend::BuildMenus() {
    MnuFile = menuBar()->addMenu(tr("&File"));
    MnuFile->setObjectName(QStringLiteral("MnuFile"));
    MnuFileInsert = AddMenuItem(MnuFile, "MnuFileInsert", tr("&Insert file..."),
                                QKeySequence(Qt::CTRL | Qt::Key_I));
    MnuFileAttach = AddMenuItem(MnuFile, "MnuFileAttach", tr("&Attach file..."));
    MnuFileCustom = MnuFile->addMenu(tr("Insert &custom reply"));
    MnuFileCustom->setObjectName(QStringLiteral("MnuFileCustom"));
    // Entry 0 is a placeholder. FillCustomReplies either hides it behind real entries or turns it
    // into the notice that there are none.
    QAction* first =
        AddMenuItem(MnuFileCustom, "MnuFileCustomReplyFile_0", tr("Custom reply file"));
    MnuFileCustomReplyFile.append(first);
    MnuFile->addSeparator();
    MnuFileExit = AddMenuItem(MnuFile, "MnuFileExit", tr("E&xit"));

    MnuEdit = menuBar()->addMenu(tr("&Edit"));
    MnuEdit->setObjectName(QStringLiteral("MnuEdit"));
    MnuEditUndo =
        AddMenuItem(MnuEdit, "MnuEditUndo", tr("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z));
    MnuEdit->addSeparator();
    MnuEditCut = AddMenuItem(MnuEdit, "MnuEditCut", tr("Cu&t"), QKeySequence(Qt::CTRL | Qt::Key_X));
    MnuEditCopy =
        AddMenuItem(MnuEdit, "MnuEditCopy", tr("&Copy"), QKeySequence(Qt::CTRL | Qt::Key_C));
    MnuEditPaste =
        AddMenuItem(MnuEdit, "MnuEditPaste", tr("&Paste"), QKeySequence(Qt::CTRL | Qt::Key_V));
    MnuEditDelete =
        AddMenuItem(MnuEdit, "MnuEditDelete", tr("&Delete"), QKeySequence(Qt::Key_Delete));

    connect(MnuFileInsert, &QAction::triggered, this, &FrmSend::InsertFile);
    connect(MnuFileAttach, &QAction::triggered, this, &FrmSend::AttachFile);
    connect(MnuFileExit, &QAction::triggered, this, &QWidget::close);
    connect(MnuEdit, &QMenu::aboutToShow, this, &FrmSend::UpdateEditMenu);
    // In this and the next handlers the two casts exclude each other: a cast to the wrong type, or
    // of a null pointer, gives null. So one line acts for the focused box and neither does when
    // the focus is elsewhere.
    connect(MnuEditUndo, &QAction::triggered, this, [this] {
        if (auto* line = qobject_cast<QLineEdit*>(FocusedTextBox())) line->undo();
        if (auto* text = qobject_cast<QPlainTextEdit*>(FocusedTextBox())) text->undo();
    });
    connect(MnuEditCut, &QAction::triggered, this, [this] {
        if (auto* line = qobject_cast<QLineEdit*>(FocusedTextBox())) line->cut();
        if (auto* text = qobject_cast<QPlainTextEdit*>(FocusedTextBox())) text->cut();
    });
    connect(MnuEditCopy, &QAction::triggered, this, [this] {
        if (auto* line = qobject_cast<QLineEdit*>(FocusedTextBox())) line->copy();
        if (auto* text = qobject_cast<QPlainTextEdit*>(FocusedTextBox())) text->copy();
    });
    connect(MnuEditPaste, &QAction::triggered, this, [this] {
        if (auto* line = qobject_cast<QLineEdit*>(FocusedTextBox())) line->paste();
        if (auto* text = qobject_cast<QPlainTextEdit*>(FocusedTextBox())) text->paste();
    });
    // textCursor returns a copy of the cursor, but removing text through it changes the document
    // itself, so the cursor need not be set back.
    connect(MnuEditDelete, &QAction::triggered, this, [this] {
        if (auto* line = qobject_cast<QLineEdit*>(FocusedTextBox())) line->del();
        if (auto* text = qobject_cast<QPlainTextEdit*>(FocusedTextBox()))
            text->textCursor().removeSelectedText();
    });
}

// Asks the window for its own focus child, which it keeps while a menu is in use. Gives null when
// the focus is on a button or the attachment list; the hidden sender line is not among the
// candidates.
QWidget* FrmSend::FocusedTextBox() const {
    QWidget* focused = focusWidget();
    for (QWidget* box : {static_cast<QWidget*>(TxtTo), static_cast<QWidget*>(TxtSubject),
                         static_cast<QWidget*>(TxtCC), static_cast<QWidget*>(TxtMsg)})
        if (focused == box) return box;
    return nullptr;
}

void FrmSend::UpdateEditMenu() {
    const bool text = FocusedTextBox() != nullptr;
    for (QAction* action : {MnuEditUndo, MnuEditCut, MnuEditCopy, MnuEditPaste, MnuEditDelete})
        action->setEnabled(text);
    // Must follow the loop, which would otherwise turn Paste on again although the clipboard holds
    // no text.
    if (QApplication::clipboard()->text().isEmpty()) MnuEditPaste->setEnabled(false);
}

// Offers the reply files of the active reply rules as menu entries. The rules are read once, when
// the window is built.
void FrmSend::FillCustomReplies() {
    const RuleList& rules = *context_.rules;
    // Starts at 1 because rule 0 is the scratch rule of the user's own commands, not a stored one.
    for (qsizetype i = 1; i < rules.size(); ++i) {
        const RuleRecord& rule = rules[i];
        if (!rule.IsActive() || rule.RuleType != RuleReply || rule.File.trimmed().isEmpty())
            continue;
        QString caption = rule.File;
        // A single ampersand in a menu caption marks the access key and would vanish from the file
        // name; doubled, it is shown as one.
        caption.replace(u'&', QStringLiteral("&&"));
        // The object name takes the size of the list before the append, so the first real entry is
        // number 1, after the placeholder 0.
        QAction* action = MnuFileCustom->addAction(caption);
        action->setObjectName(
            QStringLiteral("MnuFileCustomReplyFile_%1").arg(MnuFileCustomReplyFile.size()));
        // The path is copied into the handler, so the entry does not depend on the rule list,
        // which may change while the window is open.
        const QString path = rule.File;
        connect(action, &QAction::triggered, this, [this, path] { InsertFileText(path); });
        MnuFileCustomReplyFile.append(action);
    }
    if (MnuFileCustomReplyFile.size() > 1) {
        MnuFileCustomReplyFile[0]->setVisible(false);
    } else {
        MnuFileCustomReplyFile[0]->setText(tr("No custom replies were made"));
        MnuFileCustomReplyFile[0]->setEnabled(false);
    }
}

void FrmSend::InsertFile() {
    const QString path = context_.prompts->OpenFile(this, kInsertFileFilter);
    if (!path.isEmpty()) InsertFileText(path);
}

// Inserts the file at the cursor, in place of a selection if there is one. The file is read
// completely before the text box is touched, so a failed read leaves the message as it was; the
// exception's text is the sentence shown to the user.
void FrmSend::InsertFileText(const QString& path) {
    QString text;
    try {
        text = ReadTextFile(path);
    } catch (const std::exception& error) {
        context_.prompts->Beep();
        context_.prompts->MessageBox(kAppTitle, QString::fromStdString(error.what()),
                                     MsgIcon::None);
        return;
    }
    TxtMsg->insertPlainText(ToWindowText(text));
}

void FrmSend::AttachFile() {
    // A redirect goes out as the original bytes, to which nothing can be added.
    if (!resend_.isEmpty()) return;
    const QString path = context_.prompts->OpenFile(this, kInsertFileFilter);
    if (path.isEmpty()) return;
    try {
        // The limit bounds this one file here, and SendMail checks the sum. With a limit of 20 MB,
        // two files of 15 MB can both be attached, but the send is refused because 30 is more than
        // 20.
        attachments_ << ReadAttachment(path, AttachmentLimitBytes(*context_.settings));
    } catch (const std::exception& error) {
        context_.prompts->Beep();
        context_.prompts->MessageBox(kAppTitle, QString::fromStdString(error.what()),
                                     MsgIcon::None);
        return;
    }
    ShowAttachments();
}

void FrmSend::RemoveAttachments() {
    // The attachments stay as they are while a send is running.
    if (!tag_.isEmpty()) return;
    QList<int> rows;
    for (const QListWidgetItem* item : LstAttachments->selectedItems())
        rows << LstAttachments->row(item);
    // Rows are removed from the highest down, so that a removal does not shift those still to
    // come. With A, B, C and rows 0 and 2, C goes first and then A. Upwards, removing A would move
    // C to row 1, and row 2 would no longer exist.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int row : rows)
        if (row >= 0 && row < attachments_.size()) attachments_.removeAt(row);
    ShowAttachments();
}

// Rebuilds the list from attachments_ in the same order, so that row i is attachment i;
// RemoveAttachments relies on this. Call it after each change of attachments_.
void FrmSend::ShowAttachments() {
    LstAttachments->clear();
    // Both values go into one arg call, which replaces the places at once; a file name that itself
    // contains %2 therefore stays as it is.
    for (const OutgoingAttachment& attachment : attachments_)
        LstAttachments->addItem(
            QStringLiteral("%1 (%2)").arg(attachment.FileName, SizeText(attachment.Content.size())));
    LstAttachments->setToolTip(
        tr("%1 together; at most %2 may go with one message")
            .arg(SizeText(AttachmentBytes(attachments_)),
                 SizeText(AttachmentLimitBytes(*context_.settings))));
    const bool show = !attachments_.isEmpty();
    // The text box changes its height only when the list appears or disappears, not with each
    // further file. listShown_ keeps track of that because isVisible is still false while Fill
    // runs on a window not yet shown.
    if (show != listShown_) {
        // The list takes its room from the bottom of the message text.
        const int room = TwipsToPixels(kAttachmentListHeightTwips + kAttachmentListGapTwips,
                                       LogicalDpi(this));
        TxtMsg->resize(TxtMsg->width(), TxtMsg->height() + (show ? -room : room));
        listShown_ = show;
    }
    // Follows the resizing of the text box, whose lower edge decides where the list begins.
    PlaceAttachmentList();
    LstAttachments->setVisible(show);
    BtnRemoveAttachment->setVisible(show);
    // The rebuilt list has no selection, so there is nothing to remove until the user selects a
    // row again.
    BtnRemoveAttachment->setEnabled(!LstAttachments->selectedItems().isEmpty());
}

// Derives the place from the text box and the Send button instead of storing one, so it must run
// after either has moved or changed size. It also keeps the place right while the list is hidden.
void FrmSend::PlaceAttachmentList() {
    const double dpi = LogicalDpi(this);
    const int top = TxtMsg->y() + TxtMsg->height() + TwipsToPixels(kAttachmentListGapTwips, dpi);
    LstAttachments->setGeometry(TxtMsg->x(), top, TxtMsg->width(),
                                TwipsToPixels(kAttachmentListHeightTwips, dpi));
    BtnRemoveAttachment->setGeometry(BtnSend->x(), top, BtnSend->width(), BtnSend->height());
}

// Loads a message into the window and replaces everything a former one left, including the fields
// that have no widget. Call it before the window is shown or sent.
void FrmSend::Fill(const OutgoingMessage& message) {
    TxtSubject->setText(message.Subject);
    TxtMsg->setPlainText(ToWindowText(message.Body));
    TxtTo->setText(message.To);
    TxtCC->setText(message.CC);
    autoReplied_ = message.AutoReplied;
    markFields_ = message.MarkFields;
    // The body is kept in its original form beside the text box's rendering of it. SendMail
    // compares the box with filledText_ to learn whether the user changed anything, so filledText_
    // must be read back after the text was set.
    body_ = message.Body;
    filledText_ = EditorText(*TxtMsg);
    resend_ = message.Resend;
    // For a redirect the text and subject are only shown, as the stored bytes are what goes out.
    // To and CC stay editable because the new recipients are the user's to decide.
    const bool resend = !resend_.isEmpty();
    TxtMsg->setReadOnly(resend);
    TxtSubject->setReadOnly(resend);
    MnuFileInsert->setEnabled(!resend);
    MnuFileCustom->setEnabled(!resend);
    MnuFileAttach->setEnabled(!resend);
    BtnAttach->setEnabled(!resend);
    inReplyTo_ = message.InReplyTo;
    references_ = message.References;
    // The files of a redirected message are already inside its bytes; listing them here as well
    // would add them a second time.
    attachments_ = resend ? QList<OutgoingAttachment>() : message.Attachments;
    ShowAttachments();
    // The user writes the recipients first, or, when they are given, the text at its top.
    if (message.To.trimmed().isEmpty()) {
        TxtTo->setFocus();
    } else {
        TxtMsg->moveCursor(QTextCursor::Start);
        TxtMsg->setFocus();
    }
}

// Sends what the window holds and ends with whether the server accepted it. The checks come first
// and return before anything is connected; then the fields and the request are gathered into local
// objects, so that the send does not read the widgets while it is suspended. The caller closes the
// window or tells of a failed send.
QCoro::Task<bool> FrmSend::SendMail() {
    if (!tag_.isEmpty()) co_return false;
    QPointer<FrmSend> self(this);
    // Copied out of the context: the task may outlive this window.
    Prompts& prompts = *context_.prompts;
    // Reset for each attempt: SendAndTell reads it to know that a box has already told the user
    // the reason.
    refusedBeforeSending_ = false;
    const qint64 limit = AttachmentLimitBytes(*context_.settings);
    // The limit concerns attached files; the bytes of a redirect are not measured against it.
    if (resend_.isEmpty() && AttachmentBytes(attachments_) > limit) {
        refusedBeforeSending_ = true;
        co_await prompts.Ask(
            kAppTitle,
            tr("The attached files hold %1 together, more than the %2 that may go with one "
               "message, so nothing was sent. Please remove some of them, or raise the limit "
               "(\"Attachment Limit MB\" under [Options] in the settings file).")
                .arg(SizeText(AttachmentBytes(attachments_)), SizeText(limit)),
            MsgIcon::Critical);
        co_return false;
    }
    // The chosen account's settings as they are now: it may have been removed, or edited,
    // since the choice; a copy, as the task may outlive the account.
    std::optional<Settings> chosen = ChosenSettings();
    if (!chosen) {
        refusedBeforeSending_ = true;
        const QString text = tr("The account %1 is no longer checked, so nothing was sent. "
                                "Please choose another account.")
                                 .arg(CboAccount->currentText());
        co_await prompts.Ask(kAppTitle, text, MsgIcon::Critical);
        co_return false;
    }
    const Settings settings = std::move(*chosen);
    if (!settings.SmtpSecurityError.isEmpty()) {
        co_await prompts.Ask(kAppTitle, settings.SmtpSecurityError, MsgIcon::Critical);
        co_return false;
    }
    // Each await above ends the task, so nothing can run between the test of tag_ at the top and
    // this line, and two sends can't both get past the test.
    tag_ = kBusyMark;
    stopAsked_ = false;
    // What the user did not edit goes out as it came, not as the text box holds it.
    const QString text = EditorText(*TxtMsg);
    // The comparison is with the text, not with a modified flag, so an edit that the user has
    // taken back also counts as unedited.
    const QString body = text == filledText_ ? body_ : ToMessageText(text);
    MailFields fields{TxtFrom->text(), TxtTo->text(), TxtCC->text(), TxtSubject->text(),
                      body, autoReplied_, resend_};
    fields.MarkFields = markFields_;
    fields.InReplyTo = inReplyTo_;
    fields.References = references_;
    if (resend_.isEmpty()) fields.Attachments = attachments_;
    SmtpRequest request;
    request.host = settings.SmtpGateway;
    request.port = quint16(settings.SmtpPort);
    request.replyTo = settings.ReplyToAddress;
    // The context may supply its own clock and maker of message ids; without them the system time
    // and NewMessageId are used. The id is made from the same date that the request carries.
    request.date = context_.now ? context_.now() : QDateTime::currentDateTime();
    const QString sender = ExtractAddress(fields.From);
    request.messageId = context_.messageId ? context_.messageId(sender, request.date)
                                           : NewMessageId(sender, HeloName(), request.date);
    request.waits = context_.waits;
    request.tls = settings.SmtpSecurity == Security::Tls        ? TlsUse::Implicit
                  : settings.SmtpSecurity == Security::StartTls ? TlsUse::Upgradable
                                                                : TlsUse::Plain;
    request.user = SmtpLoginUser(settings);
    request.password = SmtpLoginPassword(settings);
    // The account's password command stands in for the POP3 password, not for an SMTP
    // password of its own.
    if (settings.SmtpPassword.isEmpty()) request.passwordCommand = settings.PasswordCommand;
    request.passwordIsToken = settings.PasswordIsToken;
    // Captures the QPointer and not the window itself, because the send may ask after the window
    // is destroyed; that counts as a stop too.
    request.stopped = [self] { return !self || self->stopAsked_; };
    Socket1->SetCertificateTrust(context_.trust);
    // The qualified name is needed: inside the class, SendMail alone would find this method and
    // not the function of the namespace.
    const bool sent = co_await kel::SendMail(*Socket1, std::move(fields), std::move(request),
                                             *context_.status, prompts);
    // Until the mark is cleared, closeEvent refuses to close, so this must happen before the
    // callers call close.
    if (self) tag_.clear();
    co_return sent;
}

// Does nothing when no send is running. The flag is set before the connection is abandoned, so
// that whatever wakes up from that already sees that the stop was asked for and SendAndTell shows
// no error box.
void FrmSend::StopSending() {
    if (tag_.isEmpty()) return;
    stopAsked_ = true;
    Socket1->Abandon();
}

void FrmSend::SendClicked() {
    if (!tag_.isEmpty()) return;
    // Runs on by itself; it ends with SendEnded, or quietly when the window is destroyed.
    [[maybe_unused]] QCoro::Task<void> started = SendAndTell();
}

// The Send button's task: checks the recipient, sends, and tells the user how it went. While the
// window exists, each way out emits SendEnded once; when the window was destroyed meanwhile, the
// task ends without touching it.
QCoro::Task<void> FrmSend::SendAndTell() {
    QPointer<FrmSend> self(this);
    Prompts& prompts = *context_.prompts;
    if (TxtTo->text().trimmed().isEmpty()) {
        co_await prompts.Ask(kAppTitle, tr("Please fill the To field."), MsgIcon::Critical);
        if (!self) co_return;
        TxtTo->setFocus();
        emit SendEnded(false);
        co_return;
    }
    const bool sent = co_await SendMail();
    if (!self) co_return;
    if (sent) {
        // Set before close, because closeEvent would otherwise ask whether to quit without
        // sending. Closing defers the destruction to the event loop, so the signal can still be
        // emitted after it.
        MessageSent = true;
        close();
        emit SendEnded(true);
        co_return;
    }
    // A send the user stopped needs no word; the window keeps the message for another try.
    // Attachments over the limit were told, and nothing was connected.
    if (refusedBeforeSending_) {
        emit SendEnded(false);
        co_return;
    }
    if (stopAsked_) {
        if (Socket1->IsOpenOrOpening()) Socket1->Close();
        emit SendEnded(false);
        co_return;
    }
    co_await prompts.Ask(kAppTitle,
                         tr("Errors during sending.") + kCR + kCR +
                             tr("If you wish to try again, press the Send button. If  not, "
                                "select cancel."),
                         MsgIcon::Critical);
    if (!self) co_return;
    // A connection left over from the failed attempt is closed, so that it does not stand in the
    // way of the next press of Send.
    if (Socket1->IsOpenOrOpening()) Socket1->Close();
    emit SendEnded(false);
}

// Decides in three steps: during a send the close is refused, an unsent message in a visible
// window needs the user's consent, and after that the window is unloaded and its place stored. A
// hidden window is not asked about, which lets a rule's immediate send close its window even when
// the message was not accepted.
void FrmSend::closeEvent(QCloseEvent* event) {
    if (tag_ == kBusyMark) {
        event->ignore();
        // Told without waiting for the box: the send goes on meanwhile, and a nested loop
        // here would let it end (and close the window) inside this close.
        if (isVisible())
            [[maybe_unused]] QCoro::Task<MsgResult> told = context_.prompts->Ask(
                kAppTitle, tr("Please wait until the end of the communication."),
                MsgIcon::Critical);
        return;
    }
    if (!MessageSent && isVisible()) {
        // The window may be destroyed while the box is open; then no member may be touched any
        // more.
        QPointer<FrmSend> self(this);
        const MsgResult answer =
            context_.prompts->MessageBox(kAppTitle, tr("Quit without sending message?"),
                                         MsgIcon::Question, MsgButtons::YesNo, MsgResult::No);
        if (!self) return;
        if (answer != MsgResult::Yes) {
            event->ignore();
            return;
        }
    }
    // Unload.
    MessageSent = false;
    Socket1->Close();
    // normal_ is invalid when the window was never visible in its normal state, so the hidden
    // windows of immediate sends leave the stored place alone. unloaded_ keeps a second close
    // event from writing it again.
    if (!unloaded_ && normal_.isValid()) {
        const Qt::WindowStates state = windowState();
        // Stored as 1 for minimized, 2 for maximized and 0 for the rest, full screen included;
        // minimized wins when both bits are set. The geometry written with it is the last normal
        // one, not the present one.
        const int stored = state & Qt::WindowMinimized   ? 1
                           : state & Qt::WindowMaximized ? 2
                                                         : 0;
        WriteWindowPosition(context_.settings->IniFilePath, QStringLiteral("Send Position"),
                            ToTwips(normal_, LogicalDpi(this)), stored);
    }
    unloaded_ = true;
    event->accept();
}

// Runs on each resize, move and show, so that normal_ holds the last place in the normal state. A
// maximized or minimized geometry must not replace it, or the window would have no normal size to
// return to.
void FrmSend::RememberNormalGeometry() {
    if (isVisible() && NormalState(windowState())) normal_ = OuterGeometry(this);
}

// Keeps the whole window, frame included, from getting smaller than the design minimum. Qt's
// minimum applies to the area inside the frame, so the frame is subtracted: a least size of 400 by
// 300 with a frame of 8 by 30 gives 392 by 270.
void FrmSend::HoldMinimumSize() {
    if (windowState() & Qt::WindowMinimized) return;
    const double dpi = LogicalDpi(this);
    const QSize extra = frameGeometry().size() - size();
    const QSize least = (QSize(TwipsToPixels(kSendMinimumWidthTwips, dpi),
                               TwipsToPixels(kSendMinimumHeightTwips, dpi)) -
                         extra)
                            .expandedTo(QSize(0, 0));
    // Both calls can lead to another resize event, which comes back here; acting only on a
    // difference ends that circle.
    if (minimumSize() != least) setMinimumSize(least);
    if (width() < least.width() || height() < least.height()) resize(size().expandedTo(least));
}

void FrmSend::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    RememberNormalGeometry();
    HoldMinimumSize();
}

void FrmSend::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    RememberNormalGeometry();
}

void FrmSend::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    RememberNormalGeometry();
}

// A minimized window is passed over, since its size would squeeze the widgets. The event itself
// goes on to the inner widget as usual.
bool FrmSend::eventFilter(QObject* watched, QEvent* event) {
    if (watched == centralWidget() && event->type() == QEvent::Resize &&
        !(windowState() & Qt::WindowMinimized))
        Stretch(static_cast<QResizeEvent*>(event)->size());
    return QMainWindow::eventFilter(watched, event);
}

// Applies the difference to the former size, not an absolute layout, so the shifts made by the
// account row and the attachment list are kept. If the inner area grows from 520 by 300 to 600 by
// 340, the buttons move right by 80, the lines get 80 wider and the text box grows by 80 and 40.
void FrmSend::Stretch(const QSize& inner) {
    const int dw = inner.width() - previousInner_.width();
    const int dh = inner.height() - previousInner_.height();
    if (dw == 0 && dh == 0) return;
    for (QPushButton* button : {BtnSend, BtnCancel, BtnAttach})
        button->move(button->pos() + QPoint(dw, 0));
    for (QLineEdit* line : {TxtTo, TxtFrom, TxtSubject, TxtCC})
        line->resize(line->width() + dw, line->height());
    if (CboAccount) CboAccount->resize(CboAccount->width() + dw, CboAccount->height());
    TxtMsg->resize(TxtMsg->width() + dw, TxtMsg->height() + dh);
    // Comes after the Send button and the text box have their new geometry, from which it is
    // derived; the Remove button follows that way and is therefore not in the loop above.
    PlaceAttachmentList();
    // Without this the same difference would be applied again at the next resize.
    previousInner_ = inner;
}

// --- The opener ---------------------------------------------------------------------------

class ComposeWindows::ViewStatus : public SendStatus {
public:
    // Passes the progress of a send on to the mailbox view, which is held by reference and must
    // outlive this object.
    explicit ViewStatus(MailboxView& view) : view_(view) {}
    void SetStatusText(const QString& text) override { view_.SetStatusText(text); }
    void ShowStatus() override { view_.ShowStatus(); }
    void HideStatus() override { view_.HideStatus(); }

private:
    MailboxView& view_;
};

// The context keeps pointers to the arguments and to status_, and each window gets a copy of those
// pointers. All of them must therefore exist as long as a window uses them; HandOver exchanges
// them for another owner's.
ComposeWindows::ComposeWindows(Prompts& prompts, Settings& settings, const RuleList& rules,
                               MailboxView& view, QWidget* owner)
    : status_(std::make_unique<ViewStatus>(view)), owner_(owner) {
    context_.prompts = &prompts;
    context_.settings = &settings;
    context_.rules = &rules;
    context_.status = status_.get();
}

ComposeWindows::~ComposeWindows() = default;

// Makes a window that is not yet shown and enters it in the list. Windows destroy themselves when
// closed and leave null pointers behind, which are cleared out here.
FrmSend* ComposeWindows::NewWindow() {
    windows_.removeAll(nullptr);
    auto* window = new FrmSend(context_, owner_);
    windows_.append(window);
    return window;
}

// For a message the user starts: the account may be chosen. Windows from OpenCompose and
// OpenComposeLater stay with the account of the context.
FrmSend* ComposeWindows::NewMessageWindow() {
    FrmSend* window = NewWindow();
    window->AllowAccountChoice();
    return window;
}

void ComposeWindows::OpenNewMessage(const OutgoingMessage& message) {
    FrmSend* window = NewMessageWindow();
    window->Fill(message);
    window->show();
}

void ComposeWindows::StopSending() {
    // Goes through a copy, so that a change of windows_ set off by a stop does not disturb the
    // loop.
    for (const QPointer<FrmSend>& window : QList<QPointer<FrmSend>>(windows_))
        if (window) window->StopSending();
}

qsizetype ComposeWindows::Unsent() {
    windows_.removeAll(nullptr);
    qsizetype unsent = 0;
    // Hidden windows, such as those of immediate sends, are not counted; the user never saw them
    // and could not answer for them.
    for (const QPointer<FrmSend>& window : windows_)
        if (window->isVisible() && !window->MessageSent) ++unsent;
    return unsent;
}

// Gives the open windows to another owner with their contents. A running send is stopped first,
// because it was started with this owner's status and prompts; then the window gets the new
// context and is listed there. Emptying the list at the end leaves each window with one owner.
void ComposeWindows::HandOver(ComposeWindows& to) {
    windows_.removeAll(nullptr);
    for (const QPointer<FrmSend>& window : std::as_const(windows_)) {
        window->StopSending();
        window->Rehome(to.context_);
        to.windows_.append(window);
    }
    windows_.clear();
}

// Asks one question for all unsent messages. `others` is the number the caller counted elsewhere:
// one here and two there ask about 3 messages. With none at all there is no question and the
// answer is yes.
bool ComposeWindows::MayQuit(qsizetype others) {
    const qsizetype unsent = Unsent() + others;
    if (unsent == 0) return true;
    const QString question = unsent == 1
                                 ? QObject::tr("Quit without sending message?")
                                 : QObject::tr("Quit without sending %1 messages?").arg(unsent);
    return context_.prompts->MessageBox(kAppTitle, question, MsgIcon::Question,
                                        MsgButtons::YesNo, MsgResult::No) == MsgResult::Yes;
}

bool ComposeWindows::OpenCompose(const OutgoingMessage& message) {
    FrmSend* window = NewWindow();
    // Filled before it is shown, so that it opens with the focus on the widget that Fill chose.
    window->Fill(message);
    // A window a rule opens after a check the user did not start waits without the keyboard.
    if (context_.prompts->InBackground())
        context_.prompts->ShowWindowWithoutFocus(*window);
    else
        window->show();
    return true;
}

// The message is taken by value because the task may be suspended longer than the caller's object
// lives.
QCoro::Task<bool> ComposeWindows::OpenComposeLater(OutgoingMessage message, bool sendNow) {
    if (!sendNow) co_return OpenCompose(message);
    FrmSend* window = NewWindow();
    window->Fill(message);
    QPointer<FrmSend> guard(window);
    // Awaits SendMail and not SendAndTell, so the general box about errors during sending, which
    // invites the user to press Send again, does not appear for a window nobody sees.
    const bool sent = co_await window->SendMail();
    // Closed whatever the result was. Since the window is hidden, closeEvent does not ask about
    // the unsent message; the guard covers a window that was destroyed during the send.
    if (guard) window->close();
    co_return sent;
}

}  // namespace kel
