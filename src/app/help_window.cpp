/*
 * Shows the HTML manual in a window with a contents list, a searchable index and a browser pane.
 * The constructor reads the links of the contents and index pages once and fills the two lists,
 * each row carrying its target. List rows, clicked links and the window's own commands all end in
 * ShowPage, which loads the page and so feeds the history behind Back and Forward. The ShowHelp
 * functions at the end find or create the window for an owner, bring it to the front and then
 * choose the page.
 */
#include "app/help_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/data_dir.h"
#include "platform/prompts.h"

namespace kel {

namespace {

constexpr int kTargetRole = Qt::UserRole;

// A link target inside the manual's own folder: a page name with an optional #anchor, and
// nothing that leaves the folder or names another scheme.
bool IsManualTarget(const QString& target) {
    const QString file = target.section(u'#', 0, 0);
    if (file.isEmpty() || file.startsWith(u'/') || file.contains(u':') || file.contains(u'\\'))
        return false;
    return !file.split(u'/').contains(QStringLiteral(".."));
}

QString PlainText(const QString& html) {
    return QTextDocumentFragment::fromHtml(html).toPlainText().simplified();
}

}  // namespace

QVector<HelpLink> ReadHelpLinks(const QString& htmlFile) {
    QVector<HelpLink> links;
    QFile file(htmlFile);
    // A page that cannot be opened gives an empty list, the same as a page without links.
    if (!file.open(QIODevice::ReadOnly)) return links;
    const QString html = QString::fromUtf8(file.readAll());
    // Matches a list item that holds just one link with a double-quoted href. From `<li><a
    // href="pop.html#port">POP3 <b>port</b></a></li>` it takes `pop.html#port` and the text `POP3
    // port`. The dot must match line ends too, because link text may be wrapped in the source.
    static const QRegularExpression link(
        QStringLiteral(R"re(<li(?:\s[^>]*)?>\s*<a\s[^>]*?href\s*=\s*"([^"]*)"[^>]*>)re"
                       R"re((.*?)</a\s*>\s*</li\s*>)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    for (auto it = link.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Entities are decoded before IsManualTarget looks at the target, so the test sees the
        // characters that will really be used.
        const QString target = PlainText(match.captured(1));
        const QString text = PlainText(match.captured(2));
        if (text.isEmpty() || !IsManualTarget(target)) continue;
        links.append({text, target});
    }
    return links;
}

bool KeywordMatches(const QString& keyword, const QString& searchText) {
    // Blank text matches each keyword, which is how an empty search field shows the whole index.
    const QString text = searchText.trimmed();
    return text.isEmpty() || keyword.contains(text, Qt::CaseInsensitive);
}

// With an owner this is still a separate window, but also the owner's child, and is deleted with
// it. The folder path is cleaned because the link handler compares it as text.
HelpWindow::HelpWindow(const QString& manualFolder, QWidget* owner)
    : QWidget(owner, Qt::Window), folder_(QDir::cleanPath(manualFolder)) {
    setObjectName(QStringLiteral("HelpWindow"));
    setWindowTitle(tr("%1 Help").arg(kAppTitle));

    CmdContents = new QPushButton(tr("&Contents"), this);
    CmdContents->setObjectName(QStringLiteral("CmdContents"));
    CmdBack = new QPushButton(tr("&Back"), this);
    CmdBack->setObjectName(QStringLiteral("CmdBack"));
    CmdForward = new QPushButton(tr("&Forward"), this);
    CmdForward->setObjectName(QStringLiteral("CmdForward"));
    // There is no history yet; the browser's availability signals, connected below, switch both
    // buttons from here on.
    CmdBack->setEnabled(false);
    CmdForward->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(CmdContents);
    buttons->addWidget(CmdBack);
    buttons->addWidget(CmdForward);
    buttons->addStretch(1);

    TabNavigation = new QTabWidget(this);
    TabNavigation->setObjectName(QStringLiteral("TabNavigation"));
    LstContents = new QListWidget(TabNavigation);
    LstContents->setObjectName(QStringLiteral("LstContents"));
    TabNavigation->addTab(LstContents, tr("C&ontents"));

    auto* indexPage = new QWidget(TabNavigation);
    auto* indexLayout = new QVBoxLayout(indexPage);
    auto* searchLabel = new QLabel(tr("&Type a word to look for:"), indexPage);
    searchLabel->setWordWrap(true);
    TxtSearch = new QLineEdit(indexPage);
    TxtSearch->setObjectName(QStringLiteral("TxtSearch"));
    TxtSearch->setClearButtonEnabled(true);
    searchLabel->setBuddy(TxtSearch);
    LstIndex = new QListWidget(indexPage);
    LstIndex->setObjectName(QStringLiteral("LstIndex"));
    CmdDisplay = new QPushButton(tr("&Display"), indexPage);
    CmdDisplay->setObjectName(QStringLiteral("CmdDisplay"));
    indexLayout->addWidget(searchLabel);
    indexLayout->addWidget(TxtSearch);
    indexLayout->addWidget(LstIndex, 1);
    indexLayout->addWidget(CmdDisplay, 0, Qt::AlignRight);
    TabNavigation->addTab(indexPage, tr("&Index"));

    Browser = new QTextBrowser(this);
    Browser->setObjectName(QStringLiteral("Browser"));
    // Links are followed here, and only to pages of the manual; nothing is handed to other
    // programs.
    Browser->setOpenLinks(false);
    Browser->setOpenExternalLinks(false);
    Browser->setSearchPaths({folder_});

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(TabNavigation);
    splitter->addWidget(Browser);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 540});

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(splitter, 1);
    resize(820, 580);

    connect(CmdContents, &QPushButton::clicked, this, &HelpWindow::ShowContents);
    connect(CmdBack, &QPushButton::clicked, Browser, &QTextBrowser::backward);
    connect(CmdForward, &QPushButton::clicked, Browser, &QTextBrowser::forward);
    connect(Browser, &QTextBrowser::backwardAvailable, CmdBack, &QPushButton::setEnabled);
    connect(Browser, &QTextBrowser::forwardAvailable, CmdForward, &QPushButton::setEnabled);
    // An anchor on the same page must be tested first, because IsManualTarget refuses a target
    // without a file name. Links can also arrive as full file URLs, which the last branch turns
    // back into a page name with its anchor.
    connect(Browser, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
            Browser->scrollToAnchor(url.fragment());  // "#name" on the page shown
        } else if (url.isRelative() && IsManualTarget(url.toString())) {
            ShowPage(url.toString());
        } else if (url.isLocalFile()) {
            const QFileInfo file(url.toLocalFile());
            // This text comparison holds only if folder_ is an absolute path, and it accepts only
            // files directly in that folder.
            if (file.absolutePath() == folder_) {
                ShowPage(file.fileName() + (url.hasFragment() ? u'#' + url.fragment() : QString()));
            }
        }
        // Anything else (another scheme, a file outside the manual) is not followed.
    });
    connect(LstContents, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { ShowPage(item->data(kTargetRole).toString()); });
    // The contents list opens a page on a plain click as well as on activation. The index list
    // reacts to activation only, so a click there just selects unless the desktop activates on a
    // single click.
    connect(LstContents, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { ShowPage(item->data(kTargetRole).toString()); });
    connect(TxtSearch, &QLineEdit::textChanged, this, &HelpWindow::FilterIndex);
    connect(TxtSearch, &QLineEdit::returnPressed, this, &HelpWindow::OpenIndexEntry);
    connect(CmdDisplay, &QPushButton::clicked, this, &HelpWindow::OpenIndexEntry);
    connect(LstIndex, &QListWidget::itemActivated, this, &HelpWindow::OpenIndexEntry);

    // Decided once, by the contents page alone. A manual installed later is noticed only by a new
    // window.
    manualFound_ = QFileInfo(folder_ + u'/' + kHelpContentsPage).isFile();
    contents_ = ReadHelpLinks(folder_ + u'/' + kHelpContentsPage);
    index_ = ReadHelpLinks(folder_ + u'/' + kHelpIndexPage);
    for (const HelpLink& link : contents_) {
        // Passing the list as parent both adds the item and gives the list ownership of it.
        auto* item = new QListWidgetItem(link.text, LstContents);
        item->setData(kTargetRole, link.target);
    }
    for (const HelpLink& link : index_) {
        auto* item = new QListWidgetItem(link.text, LstIndex);
        item->setData(kTargetRole, link.target);
    }
}

void HelpWindow::ShowMissingManual() {
    // Both values go into one arg call, so a `%1` within the title or folder name is not replaced
    // again. They are escaped because the text is HTML.
    Browser->setHtml(
        tr("<h2>The manual is missing</h2><p>The user manual of %1 was not found. Its pages "
           "belong in the folder <code>%2</code>, which is made when the program is built or "
           "installed.</p>")
            .arg(kAppTitle.toHtmlEscaped(), folder_.toHtmlEscaped()));
}

// Does not check `target` itself. The callers here pass a fixed page, a row's target already
// filtered by ReadHelpLinks, or a link the click handler has tested; a new caller must do the
// same.
void HelpWindow::ShowPage(const QString& target) {
    if (!manualFound_) {
        ShowMissingManual();
        return;
    }
    const QString file = target.section(u'#', 0, 0);
    const QString anchor = target.section(u'#', 1);
    QUrl url = QUrl::fromLocalFile(folder_ + u'/' + file);
    // The anchor is set separately because fromLocalFile would take a `#` as part of the file
    // name.
    if (!anchor.isEmpty()) url.setFragment(anchor);
    Browser->setSource(url);
}

void HelpWindow::ShowContents() {
    TabNavigation->setCurrentIndex(0);
    ShowPage(kHelpContentsPage);
}

void HelpWindow::ShowIndex(const QString& searchText) {
    TabNavigation->setCurrentIndex(1);
    QString text = searchText;
    while (text.endsWith(u' ')) text.chop(1);
    TxtSearch->setText(text);
    FilterIndex();  // also when the text did not change
    ShowPage(kHelpIndexPage);
    TxtSearch->setFocus();
}

void HelpWindow::FilterIndex() {
    const QString text = TxtSearch->text();
    QListWidgetItem* first = nullptr;
    for (int row = 0; row < LstIndex->count(); ++row) {
        QListWidgetItem* item = LstIndex->item(row);
        const bool match = KeywordMatches(item->text(), text);
        // Rows are hidden rather than removed, so their targets remain and a shorter search text
        // brings them back.
        item->setHidden(!match);
        if (match && !first) first = item;
    }
    // The first match becomes current, so Enter in the search field opens it. Without a match this
    // clears the current row.
    LstIndex->setCurrentItem(first);
}

void HelpWindow::OpenIndexEntry() {
    QListWidgetItem* item = LstIndex->currentItem();
    if (!item || item->isHidden()) {
        // Without this reset a hidden current row would stop the loop below before it began. If no
        // row is visible, nothing is opened.
        item = nullptr;
        for (int row = 0; row < LstIndex->count() && !item; ++row)
            if (!LstIndex->item(row)->isHidden()) item = LstIndex->item(row);
    }
    if (item) ShowPage(item->data(kTargetRole).toString());
}

QString HelpWindow::CurrentPage() const {
    const QUrl source = Browser->source();
    // The source is empty until a page has been loaded, and stays so when the manual is missing.
    if (!source.isLocalFile()) return QString();
    return QFileInfo(source.toLocalFile()).fileName();
}

QStringList HelpWindow::AllKeywords() const {
    QStringList words;
    for (int row = 0; row < LstIndex->count(); ++row) words.append(LstIndex->item(row)->text());
    return words;
}

QStringList HelpWindow::VisibleKeywords() const {
    QStringList words;
    for (int row = 0; row < LstIndex->count(); ++row)
        if (!LstIndex->item(row)->isHidden()) words.append(LstIndex->item(row)->text());
    return words;
}

namespace {

HelpWindow* HelpWindowOf(QWidget* owner) {
    // The pointer clears itself when the window is destroyed, so the next call makes a new one.
    // Closing the window merely hides it, and it is then found and shown again.
    static QPointer<HelpWindow> unowned;
    HelpWindow* window = nullptr;
    if (owner) {
        window = owner->findChild<HelpWindow*>(QString(), Qt::FindDirectChildrenOnly);
    } else {
        window = unowned.data();
    }
    if (!window) {
        window = new HelpWindow(ProgramDataFolder() + QStringLiteral("/manual"), owner);
        if (!owner) unowned = window;
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace

HelpWindow* ShowHelpContents(QWidget* owner) {
    HelpWindow* window = HelpWindowOf(owner);
    window->ShowContents();
    return window;
}

HelpWindow* ShowHelpSearch(QWidget* owner, const QString& text) {
    HelpWindow* window = HelpWindowOf(owner);
    window->ShowIndex(text);
    return window;
}

HelpWindow* ShowHelpOnHelp(QWidget* owner) {
    HelpWindow* window = HelpWindowOf(owner);
    // Selects the tab directly, because ShowContents would also load the contents page and leave
    // it in the history.
    window->TabNavigation->setCurrentIndex(0);
    window->ShowPage(kHelpOnHelpPage);
    return window;
}

}  // namespace kel
