// The help window on the shipped manual: contents, the keyword index and its search, help on
// help, and the manual's own links.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include "app/externals.h"
#include "app/help_window.h"
#include "platform/data_dir.h"

using namespace kel;

namespace {

// The link test at the end reads the manual's pages from this folder directly, without a window.
QString ManualFolder() {
    return ProgramDataFolder() + QStringLiteral("/manual");
}

// A file that can't be opened reads as empty text, so the checks for a title or an anchor fail on
// it by themselves.
QString ReadText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class HelpWindowTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each one starts with an owner that has no
    // help window yet.
    QWidget owner_;
};

TEST_F(HelpWindowTest, ContentsOpensAtTheContentsPage) {
    HelpWindow* help = ShowHelpContents(&owner_);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->windowTitle(), "Halvey's Kelvadon Help");
    EXPECT_EQ(help->CurrentPage(), kHelpContentsPage);
    // Tab 0 holds the contents and tab 1 the index, which ShowHelpSearch brings to the front.
    EXPECT_EQ(help->TabNavigation->currentIndex(), 0);
    EXPECT_TRUE(help->Browser->toPlainText().contains("Halvey's Kelvadon user manual"));
    EXPECT_GE(help->LstContents->count(), 10);

    // One window per owner, brought back by every command.
    EXPECT_EQ(ShowHelpOnHelp(&owner_), help);
    EXPECT_EQ(ShowHelpContents(&owner_), help);
    // The same pointer came back from both commands above; this also rules out a second window
    // left behind under the owner.
    EXPECT_EQ(owner_.findChildren<HelpWindow*>().size(), 1);

    // A contents entry opens its page.
    QListWidgetItem* entry = help->LstContents->item(2);
    // Raises the list's signal directly, so the test doesn't depend on where the entry is drawn.
    help->LstContents->itemClicked(entry);
    // The entry carries its link target under Qt::UserRole. CurrentPage() gives the file alone, so
    // an anchor is cut off first: "a.html#x" becomes "a.html".
    EXPECT_EQ(help->CurrentPage(), entry->data(Qt::UserRole).toString().section('#', 0, 0));
    QTest::mouseClick(help->CmdBack, Qt::LeftButton);
    EXPECT_EQ(help->CurrentPage(), kHelpContentsPage);
}

TEST_F(HelpWindowTest, ASearchFiltersTheIndexAndAnEmptyOneShowsItAll) {
    // The two blanks at the end must be gone from the search box, or they would be part of what
    // the user goes on typing.
    HelpWindow* help = ShowHelpSearch(&owner_, "password  ");
    EXPECT_EQ(help->TabNavigation->currentIndex(), 1);
    EXPECT_EQ(help->CurrentPage(), kHelpIndexPage);
    EXPECT_EQ(help->TxtSearch->text(), "password");
    const QStringList all = help->AllKeywords();
    const QStringList shown = help->VisibleKeywords();
    ASSERT_FALSE(shown.isEmpty());
    // Fewer than all shows that the filter ran; the loop below would not notice a matching keyword
    // that is missing.
    EXPECT_LT(shown.size(), all.size());
    for (const QString& keyword : shown)
        EXPECT_TRUE(keyword.contains("password", Qt::CaseInsensitive)) << keyword.toStdString();
    EXPECT_TRUE(shown.contains("Save password"));

    // Typing narrows the list further; Enter opens the first keyword left.
    help->TxtSearch->clear();
    QTest::keyClicks(help->TxtSearch, "sAVE pass");
    EXPECT_EQ(help->VisibleKeywords(), QStringList{"Save password"});
    QTest::keyClick(help->TxtSearch, Qt::Key_Return);
    EXPECT_EQ(help->CurrentPage(), "options.html");

    // All three calls reuse the window, so each also shows that the filter of the search before it
    // is replaced. Blanks alone count as an empty search.
    EXPECT_EQ(ShowHelpSearch(&owner_, "")->VisibleKeywords(), all);
    EXPECT_EQ(ShowHelpSearch(&owner_, "no keyword has this")->VisibleKeywords(), QStringList{});
    EXPECT_EQ(ShowHelpSearch(&owner_, "   ")->VisibleKeywords(), all);
}

TEST_F(HelpWindowTest, LinksAreFollowedWithinTheManualOnly) {
    HelpWindow* help = ShowHelpContents(&owner_);
    // Emitting the browser's signal stands in for a click on a link, so targets can be tried that
    // no page of the manual contains.
    emit help->Browser->anchorClicked(QUrl("reading_messages.html#delete"));
    EXPECT_EQ(help->CurrentPage(), "reading_messages.html");
    // A bare anchor belongs to the page on show, so the page must not change.
    emit help->Browser->anchorClicked(QUrl("#tempfiles"));
    EXPECT_EQ(help->CurrentPage(), "reading_messages.html");
    // A web address, an absolute file and a path out of the folder: none of them may replace the
    // page in the browser.
    for (const char* outside : {"https://example.com/", "file:///etc/passwd", "../x.html"}) {
        emit help->Browser->anchorClicked(QUrl(outside));
        EXPECT_EQ(help->CurrentPage(), "reading_messages.html") << outside;
    }
}

TEST_F(HelpWindowTest, HelpOnHelpShowsItsPage) {
    HelpWindow* help = ShowHelpOnHelp(&owner_);
    EXPECT_EQ(help->CurrentPage(), kHelpOnHelpPage);
    EXPECT_TRUE(help->Browser->toPlainText().contains("Using the help window"));
}

TEST_F(HelpWindowTest, AMissingManualIsReportedInTheWindow) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // Built directly, since the ShowHelp functions take no folder.
    HelpWindow help(empty.path(), &owner_);
    help.ShowContents();
    EXPECT_TRUE(help.Browser->toPlainText().contains("The manual is missing"));
    EXPECT_TRUE(help.Browser->toPlainText().contains(empty.path()));
    // The index must also cope with a missing file: it ends up empty.
    help.ShowIndex("x");
    EXPECT_TRUE(help.AllKeywords().isEmpty());
}

// The text may match anywhere in the keyword, not just at its start, and an empty text matches.
// "passwords" fails because the whole text must occur, not only a part of it.
TEST(KeywordMatches, IgnoresCaseAndOuterBlanks) {
    struct Case {
        const char* keyword;
        const char* text;
        bool match;
    } cases[] = {
        {"Save password", "pass", true},       {"Save password", "PASSWORD", true},
        {"Save password", " save ", true},     {"Save password", "", true},
        {"Save password", "passwords", false}, {"Sounds", "wav", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeywordMatches(c.keyword, c.text), c.match) << c.keyword << " / " << c.text;
}

// An entry counts only if the link is all that the list item holds, so links in running text or
// with words after them are left out. Targets outside the folder are dropped too. In the text,
// entities are decoded, inner tags removed and line breaks folded into one blank, while tag and
// attribute names may be in any letter case.
TEST(ReadHelpLinks, TakesListEntriesWithinTheManualOnly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("page.html"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "<p>See <a href=\"a.html\">running text</a>.</p><ul>\n"
        "<li><a href=\"a.html#x\">Alpha &amp; <b>beta</b></a></li>\n"
        "<li class=\"k\"> <A HREF=\"b.html\">Two\n words</A> </li>\n"
        "<li><a href=\"https://example.com/\">outside</a></li>\n"
        "<li><a href=\"../secret.html\">up</a></li>\n"
        "<li><a href=\"/etc/passwd\">root</a></li>\n"
        "<li><a href=\"c.html\">with</a> more text</li>\n"
        "</ul>");
    // Closing writes out the buffered text before ReadHelpLinks opens the file by name.
    file.close();
    const QVector<HelpLink> links = ReadHelpLinks(file.fileName());
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0].text, "Alpha & beta");
    EXPECT_EQ(links[0].target, "a.html#x");
    EXPECT_EQ(links[1].text, "Two words");
    EXPECT_EQ(links[1].target, "b.html");
    EXPECT_TRUE(ReadHelpLinks(dir.filePath("missing.html")).isEmpty());
}

// Every link of every page leads to a page of the manual, and to an anchor that exists; every
// page can be reached from the contents; the index is in alphabetical order.
TEST(Manual, LinksLeadToPagesAndAnchorsThatExist) {
    const QDir manual(ManualFolder());
    const QStringList pages = manual.entryList({"*.html"}, QDir::Files);
    // Without this, an empty or missing folder would pass, as the loop would have no page to
    // check.
    ASSERT_GE(pages.size(), 10);
    // The pattern contains )" itself, which would end a plain raw string early; hence the
    // delimiter "re".
    static const QRegularExpression href(R"re(href="([^"]*)")re");
    QSet<QString> linkedFromContents;
    for (const HelpLink& link : ReadHelpLinks(manual.filePath(kHelpContentsPage)))
        linkedFromContents.insert(link.target.section('#', 0, 0));
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        const QString html = ReadText(manual.filePath(page));
        EXPECT_TRUE(html.contains("<title>")) << "no title";
        // The contents page is where the reader starts, so it needs no link to itself.
        if (page != kHelpContentsPage) {
            EXPECT_TRUE(linkedFromContents.contains(page));
        }
        for (auto it = href.globalMatch(html); it.hasNext();) {
            const QString target = it.next().captured(1);
            // "#x" is an anchor on the same page.
            const QString file = target.startsWith('#') ? page : target.section('#', 0, 0);
            // Everything after the first "#", or empty when the target has none: "a.html#x" gives
            // "x".
            const QString anchor = target.section('#', 1);
            // A link that leaves the manual fails here as well, since its target is not among the
            // page names.
            EXPECT_TRUE(pages.contains(file)) << target.toStdString();
            if (!anchor.isEmpty()) {
                // The anchor must be written in exactly this form; an id attribute would not be
                // found.
                EXPECT_TRUE(ReadText(manual.filePath(file))
                                .contains(QString("<a name=\"%1\"></a>").arg(anchor)))
                    << target.toStdString();
            }
        }
    }
    const QVector<HelpLink> index = ReadHelpLinks(manual.filePath(kHelpIndexPage));
    ASSERT_GE(index.size(), 100);
    for (int i = 1; i < index.size(); ++i) {
        // Keywords are compared without letter case and without a leading "<", so "<Name>" sorts
        // among the words with N. Equal neighbours are allowed.
        auto key = [](const QString& s) { return s.mid(s.startsWith('<') ? 1 : 0).toLower(); };
        EXPECT_LE(key(index[i - 1].text), key(index[i].text)) << index[i].text.toStdString();
    }
}

}  // namespace
