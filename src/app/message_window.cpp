/*
 * Shows a mail message in a window of its own: header labels, a plain or HTML body, and a list of
 * attachments and inner messages. The raw bytes are parsed into a MimeMessage, and
 * FrmMessage::Show then fills the widgets from it; until that moment the window stands with an
 * empty message. The HTML view asks loadResource for its pictures, which are answered from the
 * message alone. MessageWindows reads the file within a size bound, opens the window and keeps a
 * guarded pointer to it, since a window deletes itself when closed.
 */
#include "app/message_window.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTextCursor>
#include <QThreadPool>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "app/menu_items.h"
#include "platform/private_file.h"
#include "platform/temp_file.h"
#include "text/header_text.h"
#include "text/message_display.h"

namespace kel {

namespace {

// The most characters a header label shows (a To of ten thousand addresses stays readable
// and quick to lay out); the most problems listed, and characters of a link's target.
constexpr qsizetype kHeaderChars = 2000;
constexpr int kProblemsShown = 20;
constexpr qsizetype kLinkChars = 500;

// A message up to this size is read as MIME at once; a larger one away from the window
// thread, so that the window keeps answering while it is read.
constexpr qsizetype kReadInPlaceBytes = qsizetype(256) << 10;

// The column of the attachment list that holds the line's kind and index.
constexpr int kRoleKind = Qt::UserRole;
constexpr int kRoleIndex = Qt::UserRole + 1;
// The kinds start at 1, so that a line without this data, for which toInt() gives 0, is of neither
// kind.
enum LineKind { kAttachmentLine = 1, kMessageLine = 2 };

// Plain text is set explicitly because a QLabel otherwise guesses the format: a subject holding
// tags would be laid out as rich text instead of being shown as it was written.
QLabel* PlainLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    return label;
}

// The decoded image of part `part`, at most kMaxShownImagePixels; a null image when the part
// is no image the reader knows.
QImage DecodeImage(const MimeAttachment& part) {
    QBuffer buffer;
    buffer.setData(part.Content);
    if (!buffer.open(QIODevice::ReadOnly)) return QImage();
    QImageReader reader(&buffer);
    // The bytes decide the format; the content type that the part declares is not consulted here.
    reader.setDecideFormatFromContent(true);
    // The size is asked for before the pixels are decoded, so that the limit can be applied first.
    // A format that does not tell its size is refused, as the limit could not be checked.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return QImage();
    // Multiplied in 64 bits: 100000 by 100000 is 10000000000 pixels, more than an int holds.
    const qint64 pixels = qint64(size.width()) * size.height();
    if (pixels > kMaxShownImagePixels) {
        // The limit is on the area, so each side shrinks by the square root of the ratio: a
        // picture with four times the permitted pixels gets sqrt(1/4) = 0.5, half the width and
        // half the height.
        const double scale = std::sqrt(double(kMaxShownImagePixels) / double(pixels));
        reader.setScaledSize(QSize(std::max(1, int(size.width() * scale)),
                                   std::max(1, int(size.height() * scale))));
    }
    return reader.read();
}

// The bytes of a data: address (RFC 2397) of a raster picture: PNG, JPEG, GIF, BMP or WebP
// (no SVG, whose pictures may refer to other addresses); nullopt for any other.
std::optional<QByteArray> DataImageBytes(const QUrl& url) {
    // For "data:image/png;base64,AAAA" this leaves "image/png;base64,AAAA"; the part before the
    // comma becomes `meta`, and its first field "image/png" the type. Only `meta` is put in lower
    // case, since case carries meaning in base64.
    const QByteArray all = url.toEncoded(QUrl::RemoveScheme);
    const qsizetype comma = all.indexOf(',');
    if (comma < 0) return std::nullopt;
    const QByteArray meta = all.left(comma).toLower();
    const QByteArray type = meta.split(';').first().trimmed();
    static const QByteArrayList kRaster = {"image/png", "image/jpeg", "image/jpg", "image/gif",
                                           "image/bmp", "image/webp"};
    if (!kRaster.contains(type)) return std::nullopt;
    // Percent escapes are undone before the base64 is read, as a "+" or "/" of the base64 may have
    // been written "%2B" or "%2F".
    const QByteArray payload = QByteArray::fromPercentEncoding(all.mid(comma + 1));
    if (!meta.endsWith(";base64")) return payload;
    // One bad character refuses the whole picture; without the flag the decoder would skip it and
    // return other bytes than were meant.
    auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// The windows of `windows` that are still open, each followed by the message windows open
// inside it (depth first). The pointers are not owned; a closed window's entry is null.
QList<FrmMessage*> OpenWithInner(const QList<QPointer<FrmMessage>>& windows) {
    // EmbeddedWindows calls back into this function with the inner window's own list, and the
    // recursion ends at a window that has opened none. If A opened B, B opened C, and D stands
    // beside A, the result is A, B, C, D.
    QList<FrmMessage*> open;
    for (const QPointer<FrmMessage>& window : windows)
        if (window) {
            open.append(window.data());
            open.append(window->EmbeddedWindows());
        }
    return open;
}

// For the list only; saving takes the part's own FileName. Direction controls are dropped first
// because they can reorder the characters on screen and make a name seem to end in another
// extension. A name of which nothing is left gets a substitute, so that its line is not blank.
QString NameForDisplay(const QString& name) {
    const QString shown = ElideForDisplay(ReplaceControls(DropBidiControls(name)), 255);
    return shown.isEmpty() ? QObject::tr("(no name)") : shown;
}

}  // namespace

// Decides which addresses LinkClicked may hand to another program: http and https with a host, and
// mailto with an address. "file:" and other schemes are refused, and so are "page.html", which is
// relative, and "mailto:?subject=x", whose path is empty.
bool OpensLink(const QUrl& url) {
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// With both link options off, a click does not navigate and only emits anchorClicked;
// FrmMessage::LinkClicked then decides what becomes of it.
SafeHtmlView::SafeHtmlView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    // Dropped or pasted content would be another document's, with its own addresses.
    setAcceptDrops(false);
}

// The parts are borrowed: the message that holds them must stay in place as long as the view may
// ask for pictures. They have to be set before the HTML, whose pictures are looked up here when
// the document needs them.
void SafeHtmlView::SetInlineParts(QHash<QByteArray, const MimeAttachment*> parts) {
    parts_ = std::move(parts);
}

// Called by the document for every picture or style sheet it wants. `asked_` counts these
// requests, `served_` only those answered with a decoded picture, so the difference is the number
// refused.
QVariant SafeHtmlView::loadResource(int type, const QUrl& name) {
    ++asked_;
    // Never a null resource: the document would then read a file: or relative address from
    // the disk itself, and decode a data: address; and for an image that is not one, the
    // image handler would load the address as a file. A refused image is an empty picture.
    static const QImage blank = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }();
    const QVariant nothing =
        type == QTextDocument::ImageResource ? QVariant(blank) : QVariant(QByteArray());
    if (type != QTextDocument::ImageResource) return nothing;
    // A picture written into the HTML itself (RFC 2397) is the message's own too.
    if (name.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) == 0) {
        const std::optional<QByteArray> bytes = DataImageBytes(name);
        if (!bytes) return nothing;
        // Wrapped as an attachment so that a picture inside the HTML goes through the same
        // decoding and the same pixel limit as an attached one.
        MimeAttachment part;
        part.Content = *bytes;
        const QImage image = DecodeImage(part);
        if (image.isNull()) return nothing;
        ++served_;
        return image;
    }
    if (name.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) != 0) return nothing;
    // The address is percent-encoded while the keys are compared as plain bytes: "cid:logo%40host"
    // has to become "logo@host" to be found.
    const QByteArray id = name.path(QUrl::FullyDecoded).toUtf8();
    const MimeAttachment* part = parts_.value(id);
    if (!part) {
        // The exact match goes first, being a hash lookup and the better answer when two ids
        // differ only in case. This slower pass then accepts an id whose letters differ in case.
        for (auto it = parts_.cbegin(); it != parts_.cend() && !part; ++it)
            if (it.key().compare(id, Qt::CaseInsensitive) == 0) part = it.value();
    }
    if (!part) return nothing;
    const QImage image = DecodeImage(*part);
    if (image.isNull()) return nothing;
    ++served_;
    return image;
}

bool SafeHtmlView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The tip is built here and the event reported as handled, so that the base class does not
        // put up a tip of its own. Off a link, any tip still standing is taken down.
        const QString target = anchorAt(help->pos());
        if (target.isEmpty()) {
            QToolTip::hideText();
        } else {
            // Shown as text: the address is the sender's.
            const QString shown =
                ElideForDisplay(ReplaceControls(QUrl(target).toDisplayString()), kLinkChars);
            // The explicit markup makes the tip rich text whatever the address looks like, and the
            // escaping keeps the address itself from being read as tags. Escaping comes after the
            // shortening, which could otherwise cut an entity such as "&amp;" in two.
            QToolTip::showText(help->globalPos(),
                               QStringLiteral("<p style='white-space:pre'>") +
                                   shown.toHtmlEscaped() + QStringLiteral("</p>"),
                               viewport());
        }
        return true;
    }
    return QTextBrowser::viewportEvent(event);
}

FrmMessage::FrmMessage(const MessageWindowContext& context, const QByteArray& raw,
                       const QString& path, bool top, QWidget* owner)
    : QMainWindow(owner, Qt::Window), context_(context), raw_(raw), path_(path), top_(top) {
    // The widgets must exist before reading starts, because a small message is shown from within
    // this constructor. Its LoadedChanged is then emitted before a caller could connect to it.
    Build();
    StartReading(raw);
}

FrmMessage::FrmMessage(const MessageWindowContext& context, MimeMessage message, QWidget* owner)
    : QMainWindow(owner, Qt::Window), context_(context) {
    // The hooks are cleared before Build, since BuildMenus looks at them once to decide which
    // commands are enabled. This window has neither a path nor raw bytes that ViewSource could
    // write; `prompts` and `processes` stay, so saving and links work as in the outer window.
    context_.openInViewer = nullptr;
    context_.adoptFile = nullptr;
    context_.compose = nullptr;
    Build();
    Show(std::move(message));
}

FrmMessage::~FrmMessage() = default;

void FrmMessage::Build() {
    setObjectName(QStringLiteral("FrmMessage"));
    // The window frees itself after it is closed, so whoever keeps a pointer to it needs a
    // QPointer, as `embedded_` and `windows_` use.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Reading the message... - %1").arg(kAppTitle));
    // An empty message stands in until Show replaces it, so that handlers such as
    // SaveSelectedAttachments can read `message_` while a large message is still being parsed.
    message_ = std::make_unique<MimeMessage>();

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);

    auto* header = new QFormLayout;
    header->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    LblFrom = PlainLabel(central, "LblFrom");
    LblTo = PlainLabel(central, "LblTo");
    LblCc = PlainLabel(central, "LblCc");
    LblDate = PlainLabel(central, "LblDate");
    LblSubject = PlainLabel(central, "LblSubject");
    header->addRow(tr("From:"), LblFrom);
    header->addRow(tr("To:"), LblTo);
    header->addRow(tr("CC:"), LblCc);
    header->addRow(tr("Date:"), LblDate);
    header->addRow(tr("Subject:"), LblSubject);
    layout->addLayout(header);

    LblTop = PlainLabel(central, "LblTop");
    LblSecurity = PlainLabel(central, "LblSecurity");
    LblProblems = PlainLabel(central, "LblProblems");
    // A bar of its own colour, so that it is not taken for the message's text.
    LblProblems->setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
    LblProblems->setAutoFillBackground(true);
    QPalette bar = LblProblems->palette();
    bar.setColor(QPalette::Window, QColor(0xFF, 0xF4, 0xCE));
    bar.setColor(QPalette::WindowText, Qt::black);
    LblProblems->setPalette(bar);
    // Hidden notes take no room in the layout; Show and ShowBody bring up those that have
    // something to say.
    for (QLabel* note : {LblTop, LblSecurity, LblProblems}) {
        note->hide();
        layout->addWidget(note);
    }

    auto* choice = new QHBoxLayout;
    OptPlain = new QRadioButton(tr("&Plain text"), central);
    OptPlain->setObjectName(QStringLiteral("OptPlain"));
    OptHtml = new QRadioButton(tr("&HTML"), central);
    OptHtml->setObjectName(QStringLiteral("OptHtml"));
    choice->addWidget(OptPlain);
    choice->addWidget(OptHtml);
    choice->addStretch(1);
    OptPlain->hide();
    OptHtml->hide();
    layout->addLayout(choice);
    // Only one of the two buttons is connected. They exclude each other, so choosing plain text
    // unticks OptHtml, and that arrives here as ShowHtml(false).
    connect(OptHtml, &QRadioButton::toggled, this, [this](bool on) { ShowHtml(on); });

    auto* split = new QSplitter(Qt::Vertical, central);
    split->setObjectName(QStringLiteral("PnlSplit"));
    TxtBody = new SafeHtmlView(split);
    TxtBody->setObjectName(QStringLiteral("TxtBody"));
    TxtBody->setPlaceholderText(tr("Reading the message..."));
    connect(TxtBody, &QTextBrowser::highlighted, this, &FrmMessage::LinkHovered);
    connect(TxtBody, &QTextBrowser::anchorClicked, this, &FrmMessage::LinkClicked);

    auto* files = new QWidget(split);
    files->setObjectName(QStringLiteral("PnlAttachments"));
    auto* filesLayout = new QVBoxLayout(files);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    LstAttachments = new QTreeWidget(files);
    LstAttachments->setObjectName(QStringLiteral("LstAttachments"));
    LstAttachments->setHeaderLabels({tr("Attachment"), tr("Type"), tr("Size")});
    LstAttachments->setRootIsDecorated(false);
    LstAttachments->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LstAttachments->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    BtnSaveAs = new QPushButton(tr("&Save as..."), files);
    BtnSaveAs->setObjectName(QStringLiteral("BtnSaveAs"));
    BtnSaveAs->setEnabled(false);
    filesLayout->addWidget(LstAttachments);
    filesLayout->addWidget(BtnSaveAs, 0, Qt::AlignLeft);
    files->hide();
    split->addWidget(TxtBody);
    split->addWidget(files);
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);
    connect(BtnSaveAs, &QPushButton::clicked, this, [this] { SaveSelectedAttachments(); });
    // Saving is on when at least one selected line is an attachment; a selection of inner messages
    // alone leaves it off. MnuFileSaveAs is made later, by BuildMenus, which is in time because
    // the list stays empty until Show.
    connect(LstAttachments, &QTreeWidget::itemSelectionChanged, this, [this] {
        bool any = false;
        for (const QTreeWidgetItem* line : LstAttachments->selectedItems())
            any = any || line->data(0, kRoleKind).toInt() == kAttachmentLine;
        BtnSaveAs->setEnabled(any);
        MnuFileSaveAs->setEnabled(any);
    });
    // A double-click saves an attachment (it is never opened) or opens a message.
    connect(LstAttachments, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* line) {
        // The row is passed and not the message's index: the inner messages are listed after the
        // attachments, and OpenEmbedded takes the index from the line's data.
        if (line->data(0, kRoleKind).toInt() == kMessageLine)
            OpenEmbedded(LstAttachments->indexOfTopLevelItem(line));
        else
            SaveSelectedAttachments();
    });

    // One status line serves the address under the mouse, the outcome of a click on a link and the
    // outcome of saving; the latest text replaces the one before.
    LblLink = new QLabel(this);
    LblLink->setObjectName(QStringLiteral("LblLink"));
    LblLink->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(LblLink, 1);

    BuildMenus();
    resize(720, 600);
    // The keyboard reads the message: arrows and Page Down scroll it.
    TxtBody->setFocus(Qt::OtherFocusReason);
}

void FrmMessage::BuildMenus() {
    MnuFile = menuBar()->addMenu(tr("&File"));
    MnuFile->setObjectName(QStringLiteral("MnuFile"));
    MnuFileSaveAs = AddMenuItem(MnuFile, "MnuFileSaveAs", tr("&Save attachment as..."),
                                QKeySequence(Qt::CTRL | Qt::Key_S));
    MnuFileSaveAs->setEnabled(false);
    MnuViewSource = AddMenuItem(MnuFile, "MnuViewSource", tr("&View source"),
                                QKeySequence(Qt::CTRL | Qt::Key_U));
    MnuFile->addSeparator();
    MnuFileClose =
        AddMenuItem(MnuFile, "MnuFileClose", tr("&Close"), QKeySequence(Qt::CTRL | Qt::Key_W));
    // setShortcuts replaces the whole list, so Ctrl+W has to be named again beside Escape.
    MnuFileClose->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)});
    MnuMessage = menuBar()->addMenu(tr("&Message"));
    MnuMessage->setObjectName(QStringLiteral("MnuMessage"));
    MnuMessageReply = AddMenuItem(MnuMessage, "MnuMessageReply", tr("&Reply"),
                                  QKeySequence(Qt::CTRL | Qt::Key_R));
    MnuMessageReplyAll = AddMenuItem(MnuMessage, "MnuMessageReplyAll", tr("Reply to &all"),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    MnuMessageForward = AddMenuItem(MnuMessage, "MnuMessageForward", tr("&Forward"),
                                    QKeySequence(Qt::CTRL | Qt::Key_L));
    MnuMessageRedirect = AddMenuItem(MnuMessage, "MnuMessageRedirect", tr("Re&direct"));

    connect(MnuFileSaveAs, &QAction::triggered, this, [this] { SaveSelectedAttachments(); });
    connect(MnuViewSource, &QAction::triggered, this, &FrmMessage::ViewSource);
    connect(MnuFileClose, &QAction::triggered, this, &QWidget::close);
    MnuViewSource->setEnabled(bool(context_.openInViewer));
    const std::pair<QAction*, std::pair<ComposeKind, bool>> commands[] = {
        {MnuMessageReply, {ComposeKind::Reply, false}},
        {MnuMessageReplyAll, {ComposeKind::Reply, true}},
        {MnuMessageForward, {ComposeKind::Forward, false}},
        {MnuMessageRedirect, {ComposeKind::Redirect, false}},
    };
    for (const auto& [action, command] : commands) {
        action->setEnabled(bool(context_.compose));
        // The kind and the flag are copied into the lambda, as the table is gone by the time a
        // command is chosen.
        connect(action, &QAction::triggered, this, [this, kind = command.first,
                                                    all = command.second] {
            // The hook may run a whole server dialogue, during which this window may close:
            // it runs from a copy, and nothing of the window is used after it.
            const auto compose = context_.compose;
            if (compose) compose(kind, all);
        });
    }
    // A message inside a message is no listed message: it has no source and no commands.
    MnuMessage->menuAction()->setVisible(bool(context_.compose));
}

// The bound is 256 << 10 = 262144 bytes: a message of that size is parsed and shown before this
// returns, one byte more sends it to the pool. Callers must therefore be ready for both, a window
// already filled and one filled later.
void FrmMessage::StartReading(const QByteArray& raw) {
    if (raw.size() <= kReadInPlaceBytes) {
        Show(ReadMimeMessage(raw));
        return;
    }
    // Read on a thread of the global pool, which the application waits for when it ends, so
    // that a reading whose window has gone is never left running (or unfreed) at the exit.
    // The result is posted back to the window thread and dropped when the window is gone.
    const QPointer<FrmMessage> window(this);
    QThreadPool::globalInstance()->start([raw, window] {
        // The shared pointer lets the posted call carry the message without copying it. Show takes
        // the content by a move; if the window is gone, the last pointer frees it.
        auto message = std::make_shared<MimeMessage>(ReadMimeMessage(raw));
        // The call is posted to the application object and not to the window, which may be deleted
        // while this thread is running. The guarded pointer is tested only on the application's
        // thread, where windows are deleted, so it can not turn null between the test and the
        // call.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [window, message] {
            if (window) window->Show(std::move(*message));
        });
    });
}

// Runs once for a window, from StartReading or from the constructor of an inner message. The
// view's inline parts point into `message_` and the list's lines hold indexes into it, so it must
// not be replaced or changed afterwards without rebuilding both.
void FrmMessage::Show(MimeMessage message) {
    *message_ = std::move(message);
    const MimeMessage& m = *message_;
    auto header = [](const QString& value) { return ElideForDisplay(value, kHeaderChars); };
    LblFrom->setText(header(m.From));
    LblTo->setText(header(m.To));
    LblCc->setText(header(m.Cc));
    LblDate->setText(header(DisplayDate(m.Date, m.DateText)));
    LblSubject->setText(header(m.Subject));
    const QString subject =
        m.Subject.trimmed().isEmpty() ? tr("(no subject)") : ElideForDisplay(m.Subject, 200);
    // Both values go into one arg() call, which fills the places in a single pass. With two
    // chained calls, a subject that itself contains "%2" would have the application's title put
    // into it.
    setWindowTitle(top_ ? tr("Top of: %1 - %2").arg(subject, kAppTitle)
                        : tr("%1 - %2").arg(subject, kAppTitle));
    if (top_) {
        LblTop->setText(tr("This is the top of the message: its header and the first lines "
                           "of its text. Read the message to see all of it."));
        LblTop->show();
    }
    const QString security = SecurityText(m.Security);
    LblSecurity->setText(security);
    LblSecurity->setVisible(!security.isEmpty());
    // With 23 problems the first 20 are listed, followed by a line for the 23 - 20 = 3 others.
    QStringList problems = m.Problems.mid(0, kProblemsShown);
    for (QString& problem : problems) problem = ElideForDisplay(ReplaceControls(problem), 300);
    if (m.Problems.size() > kProblemsShown)
        problems.append(tr("... and %1 more.").arg(m.Problems.size() - kProblemsShown));
    LblProblems->setText(problems.join(u'\n'));
    LblProblems->setVisible(!problems.isEmpty());

    QHash<QByteArray, const MimeAttachment*> inlineParts;
    LstAttachments->clear();
    for (int i = 0; i < m.Attachments.size(); ++i) {
        // Taken by reference, because the address of the part is kept for the view; a copy would
        // be gone at the end of the turn.
        const MimeAttachment& part = m.Attachments[i];
        // When two parts carry the same id, the first one is the picture shown. Each part gets its
        // line in the list either way, inline or not.
        if (!part.ContentId.isEmpty() && !inlineParts.contains(part.ContentId))
            inlineParts.insert(part.ContentId, &part);
        auto* line = new QTreeWidgetItem(
            {NameForDisplay(part.FileName), ReplaceControls(part.ContentType),
             SizeText(part.Content.size())});
        line->setData(0, kRoleKind, kAttachmentLine);
        line->setData(0, kRoleIndex, i);
        LstAttachments->addTopLevelItem(line);
    }
    for (int i = 0; i < int(m.Embedded.size()); ++i) {
        const MimeMessage& inner = m.Embedded[size_t(i)];
        const QString subject =
            inner.Subject.trimmed().isEmpty() ? tr("(no subject)") : ElideForDisplay(inner.Subject, 200);
        auto* line = new QTreeWidgetItem({tr("Message: %1, from %2")
                                              .arg(subject, ElideForDisplay(inner.From, 200)),
                                          QStringLiteral("message/rfc822"), QString()});
        // The indexes start again at 0 for the inner messages, so an index means nothing without
        // its kind: two attachments and one message give (attachment, 0), (attachment, 1) and
        // (message, 0) in rows 0 to 2.
        line->setData(0, kRoleKind, kMessageLine);
        line->setData(0, kRoleIndex, i);
        LstAttachments->addTopLevelItem(line);
    }
    // The parent is the panel that holds both the list and the save button, so the two disappear
    // together when there is nothing to list.
    LstAttachments->parentWidget()->setVisible(LstAttachments->topLevelItemCount() > 0);
    TxtBody->SetInlineParts(std::move(inlineParts));

    const bool both = m.HasPlain && m.HasHtml;
    OptPlain->setVisible(both);
    OptHtml->setVisible(both);
    {
        // Ticking OptPlain may untick OptHtml, which would call ShowHtml; the body is set below,
        // once, by ShowBody.
        const QSignalBlocker quiet(OptHtml);
        OptPlain->setChecked(true);
    }
    // HTML comes first only when it is all there is. A message with both starts as plain text with
    // the choice offered; one with neither also takes the plain path, where ShowBody puts up a
    // placeholder.
    html_ = !m.HasPlain && m.HasHtml;
    ShowBody();
    // Set after the body is in place: until then ShowHtml ignores calls, as there is nothing to
    // switch between.
    loaded_ = true;
    emit LoadedChanged();
}

// Does nothing when the message lacks the wanted form or already shows it, so repeated calls do
// not lay the text out again or lose the reader's place.
void FrmMessage::ShowHtml(bool html) {
    if (!loaded_) return;
    const bool wanted = html ? message_->HasHtml : message_->HasPlain;
    if (!wanted || html == html_) return;
    html_ = html;
    {
        // The buttons are set here as well, for calls that do not come from them; the blocker
        // keeps this from calling ShowHtml a second time.
        const QSignalBlocker quiet(OptHtml);
        OptHtml->setChecked(html);
        OptPlain->setChecked(!html);
    }
    ShowBody();
}

void FrmMessage::ShowBody() {
    const MimeMessage& m = *message_;
    // The placeholder shows whenever the view is empty, so the text about reading must go, or it
    // would stay under a message whose body is empty.
    TxtBody->setPlaceholderText(QString());
    QString note;
    // Laying out HTML costs far more than showing text, so beyond this length the HTML is turned
    // into plain text, which then passes through the same shortening as a plain body. If that cuts
    // it too, the note about the cut replaces the one about the layout.
    if (html_ && m.HtmlText.size() <= kMaxRenderedHtmlChars) {
        TxtBody->setHtml(m.HtmlText);
    } else {
        QString text = html_ ? HtmlToPlainText(m.HtmlText) : m.PlainText;
        if (html_) note = tr("The HTML text is too long to be laid out; it is shown as text.");
        const ShownText shown = TextForDisplay(text);
        if (shown.Cut)
            note = tr("The text is too long to be shown whole; View source shows all of it.");
        TxtBody->setPlainText(shown.Text);
        if (!m.HasPlain && !m.HasHtml) TxtBody->setPlaceholderText(tr("This message has no text."));
    }
    if (!note.isEmpty()) {
        const QString shown = LblProblems->text();
        LblProblems->setText(shown.isEmpty() ? note : shown + u'\n' + note);
        LblProblems->show();
    }
    TxtBody->moveCursor(QTextCursor::Start);
}

void FrmMessage::LinkHovered(const QUrl& url) {
    // The browser reports an empty address when the mouse leaves a link, and that clears the line.
    LblLink->setText(url.isEmpty() ? QString()
                                   : ElideForDisplay(ReplaceControls(url.toDisplayString()),
                                                     kLinkChars));
}

void FrmMessage::LinkClicked(const QUrl& url) {
    // A link within the text moves to its place.
    if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
        TxtBody->scrollToAnchor(url.fragment());
        return;
    }
    const QString shown = ElideForDisplay(ReplaceControls(url.toDisplayString()), kLinkChars);
    // Relative addresses other than a bare fragment end here too, since a message has no base
    // address to resolve them against.
    if (!OpensLink(url) || !context_.processes) {
        LblLink->setText(tr("This link is not opened: %1").arg(shown));
        return;
    }
    // The opener gets the full encoded address; `shown` is shortened and has its control
    // characters replaced, so it serves for messages only.
    if (!context_.processes->Start(kLinkOpener, {url.toString(QUrl::FullyEncoded)},
                                   ShowMode::Normal)) {
        ShowError(*context_.prompts,
                  tr("Can not start %1 to open the link %2.").arg(kLinkOpener, shown));
        return;
    }
    LblLink->setText(tr("Opened in your browser: %1").arg(shown));
}

void FrmMessage::ViewSource() {
    if (!context_.openInViewer) return;
    // The message's file ends with its session; the window keeps the bytes for a new one.
    if (path_.isEmpty() || !QFileInfo(path_).isFile()) {
        const QString path = CreateTempFile(QStringLiteral("KEL"), QStringLiteral(".txt"));
        QString error;
        if (path.isEmpty() || !WritePrivateFile(path, raw_, &error)) {
            // A file that could not be written in full is removed, so that no part of the message
            // stays behind in the temporary folder.
            if (!path.isEmpty()) QFile::remove(path);
            ShowError(*context_.prompts,
                      tr("Can not write the message to a temporary file: %1")
                          .arg(path.isEmpty() ? tr("no file could be made") : error));
            return;
        }
        // The file is handed over only once it is complete. Keeping its path lets the next call
        // show the same file again for as long as it exists.
        if (context_.adoptFile) context_.adoptFile(path);
        path_ = path;
    }
    context_.openInViewer(path_);
}

// Returns the paths written, which is an empty list when there is nothing to save or no folder is
// chosen. Selected inner messages are passed over.
QStringList FrmMessage::SaveSelectedAttachments() {
    QList<int> parts;
    for (const QTreeWidgetItem* line : LstAttachments->selectedItems())
        if (line->data(0, kRoleKind).toInt() == kAttachmentLine)
            parts.append(line->data(0, kRoleIndex).toInt());
    // With no attachment selected, the only one there is can be meant; with several, nothing is
    // guessed.
    if (parts.isEmpty() && message_->Attachments.size() == 1) parts.append(0);
    if (parts.isEmpty()) return {};
    // The selection need not come in the order of the list, so it is sorted to save the parts in
    // the message's order.
    std::sort(parts.begin(), parts.end());
    const QString folder = context_.prompts->ChooseFolder(
        this, parts.size() == 1 ? tr("Save the attachment in") : tr("Save the attachments in"));
    if (folder.isEmpty()) return {};
    QStringList written;
    QStringList errors;
    for (int index : std::as_const(parts)) {
        if (index < 0 || index >= message_->Attachments.size()) continue;
        const MimeAttachment& part = message_->Attachments[index];
        // A failure does not stop the others. If one of three fails, the status line tells of 2
        // saved, the error is shown, and the two paths are returned.
        const SavedAttachment saved = SaveAttachment(folder, part.FileName, part.Content);
        if (saved.Path.isEmpty())
            errors.append(saved.Error);
        else
            written.append(saved.Path);
    }
    if (!written.isEmpty())
        LblLink->setText(written.size() == 1
                             ? tr("Saved as %1").arg(written.first())
                             : tr("Saved %1 attachments in %2").arg(written.size()).arg(folder));
    if (!errors.isEmpty()) ShowError(*context_.prompts, errors.join(kCR + kCR));
    return written;
}

// Gives null for a row outside the list or one that holds an attachment. Each call opens a new
// window, even for a message that is already open.
FrmMessage* FrmMessage::OpenEmbedded(int row) {
    const QTreeWidgetItem* line = LstAttachments->topLevelItem(row);
    if (!line || line->data(0, kRoleKind).toInt() != kMessageLine) return nullptr;
    const int index = line->data(0, kRoleIndex).toInt();
    if (index < 0 || index >= int(message_->Embedded.size())) return nullptr;
    // The inner window belongs to this one and closes with it.
    auto* window = new FrmMessage(context_, message_->Embedded[size_t(index)], this);
    embedded_.append(window);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QList<FrmMessage*> FrmMessage::EmbeddedWindows() const {
    return OpenWithInner(embedded_);
}

MessageWindows::MessageWindows(QWidget* owner, MessageWindowContext context)
    : owner_(owner), context_(std::move(context)) {}

MessageWindows::~MessageWindows() {
    // Deleted at once, as close() would leave the deletion to an event loop that may no longer
    // run. Entries whose window is already gone, closed or deleted with its owner, are null, and
    // deleting null does nothing.
    for (const QPointer<FrmMessage>& window : std::as_const(windows_)) delete window.data();
}

namespace {

QString TooLargeText(qint64 size) {
    return QObject::tr("The message is too large to be shown in a window (%1; at most %2).")
        .arg(SizeText(size), SizeText(kMaxShownMessageBytes));
}

}  // namespace

// Returns null after telling the user why when the file can not be read or is over the limit. The
// window keeps the bytes as well as the path, because ViewSource needs them once the file is gone.
FrmMessage* MessageWindows::Open(const QString& path, bool top,
                                 std::function<void(ComposeKind, bool)> compose) {
    const BoundedRead file = ReadBoundedFile(path, kMaxShownMessageBytes);
    if (!file.Error.isEmpty()) {
        ShowError(*context_.prompts, QObject::tr("The message file %1 can not be read: %2")
                                         .arg(QDir::toNativeSeparators(path), file.Error));
        return nullptr;
    }
    if (file.TooLarge) {
        ShowError(*context_.prompts, TooLargeText(file.Size));
        return nullptr;
    }
    const QByteArray& raw = file.Bytes;
    // Each window gets its own copy of the shared context, as the compose hook belongs to this one
    // message.
    MessageWindowContext context = context_;
    context.compose = std::move(compose);
    // Closed windows leave null entries behind; clearing them at each opening keeps the list from
    // growing.
    windows_.removeAll(nullptr);
    auto* window = new FrmMessage(context, raw, path, top, owner_);
    windows_.append(window);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

bool MessageWindows::Show(const QString& path, bool top,
                          std::function<void(ComposeKind, bool)> compose) {
    // A missing file has size 0 here and so goes on to Open, which reports the error. Without a
    // viewer an oversized file goes there too and is refused with the same text about its size.
    const qint64 size = QFileInfo(path).size();
    if (size > kMaxShownMessageBytes && context_.openInViewer) {
        context_.prompts->MessageBox(
            kAppTitle,
            TooLargeText(size) + kCR + kCR +
                QObject::tr("It is opened in the text viewer as it was received."),
            MsgIcon::Exclamation);
        return context_.openInViewer(path);
    }
    return Open(path, top, std::move(compose)) != nullptr;
}

QList<FrmMessage*> MessageWindows::Windows() const {
    return OpenWithInner(windows_);
}

void MessageWindows::CloseAll() {
    // Inner windows are not closed one by one: they are children of these and are deleted with
    // them. The deletion itself waits for the event loop, so the entries turn null later and not
    // during this loop.
    for (const QPointer<FrmMessage>& window : std::as_const(windows_))
        if (window) window->close();
}

}  // namespace kel
