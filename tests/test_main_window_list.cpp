// The main window's message list against a scripted POP3 server: its columns, sorting by the
// header and the Sort messages option, the filter field, Select all, the commands on what is
// shown, new lines in bold until read, what a screen reader hears, and the column layout in
// the settings file.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <ctime>

#include "app/main_window.h"
#include "mailbox/message_list_model.h"
#include "mailbox/message_ops.h"
#include "platform/ini_file.h"
#include "support/list_rows.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// Four messages with ids and sizes: two equal subjects, two equal sizes, a date that can not
// be read and one without a date.
struct Listed {
    const char* subject;
    const char* from;
    const char* date;  // nullptr: no Date line
    int size;
};
const Listed kMailbox[] = {
    {"Budget", "Ann <ann@example.com>", "Mon, 4 Jan 2027 09:15:00 +0000", 2000},
    {"agenda", "Bob <bob@example.com>", "Sun, 3 Jan 2027 10:00:00 +0000", 500},
    {"Budget", "Cy <cy@example.com>", "the day after", 3000000},
    {"Coffee", "Dee <dee@example.com>", nullptr, 500},
};

// Plays one whole check: login, STAT, UIDL, LIST and a TOP for each message. The total in the STAT
// reply is the sum of the sizes in kMailbox, 2000 + 500 + 3000000 + 500 = 3003000, so a changed
// size or a fifth message has to change that reply, the ids and both loops as well.
Script CheckOfFour() {
    Script script{Greeting("+OK ready"), Pop3Login("u", "p"), ExpectLine("STAT"),
                  Reply("+OK 4 3003000"), Uidl({"a", "b", "c", "d"})};
    // Becomes the body of the LIST reply, a "number size" pair to a line: "1 2000", "2 500" and so
    // on. Message numbers start at 1 and the array at 0, hence n - 1.
    QByteArray sizes;
    for (int n = 1; n <= 4; ++n)
        sizes += QByteArray::number(n) + ' ' + QByteArray::number(kMailbox[n - 1].size) + '\n';
    script += Script{ExpectLine("List"), MultiLineReply("+OK", sizes)};
    for (int n = 1; n <= 4; ++n) {
        const Listed& m = kMailbox[n - 1];
        QByteArray header = QByteArray("From: ") + m.from + "\r\nSubject: " + m.subject + "\r\n";
        if (m.date) header += QByteArray("Date: ") + m.date + "\r\n";
        script += Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"), TopReply(header)};
    }
    return script;
}

class ListWindowTest : public ::testing::Test, protected WindowHarness {
  protected:
    // Fixes what the Date texts depend on: the C locale, UTC as the local zone and a clock at noon
    // on 4 January 2027. Message 1, from 09:15 that day, is thereby today's and message 2
    // yesterday's.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        QLocale::setDefault(QLocale::c());
        // tz_ sets TZ when the fixture is constructed; this call makes the C library take the
        // value over.
        tzset();
        services.now = [] { return QDateTime(QDate(2027, 1, 4), QTime(12, 0)); };
        ShowSessionWindow();
        window->MnuOptionsActivateRules->setChecked(false);
    }

    // The window belongs to the harness base class and would outlive server_, a member of this
    // class, so it is destroyed here while the server still exists.
    void TearDown() override {
        window.reset();
        QLocale::setDefault(QLocale::system());
    }

    // Runs the check and returns with four lines listed and the session still open. `more` is what
    // the server expects afterwards; it replaces the default QUIT, so a longer script has to end
    // with Pop3Quit() itself.
    void Connect(const Script& more = Pop3Quit()) {
        server_ = std::make_unique<ScriptedServer>(Script{CheckOfFour(), more});
        window->Config().Pop3Port = server_->port();
        window->BtnConnect->setChecked(true);
        Settle();
        ASSERT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
        ASSERT_EQ(ListRows(*window), 4);
        // Drops the check's own message, so that later assertions on prompts see just what the
        // test's commands bring up.
        prompts.Clear();
    }

    QHeaderView* Header() { return window->LstMessages->horizontalHeader(); }

    // `column` is the logical index, which Qt maps to where the section stands now. The click goes
    // to its middle, because a press near the edge would take hold of the resize handle and not
    // sort.
    void ClickHeader(int column) {
        QHeaderView* header = Header();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    ScopedEnv tz_{"TZ", QByteArray("UTC")};
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(ListWindowTest, ColumnsShowSubjectSenderDateAndSize) {
    Connect();
    EXPECT_EQ(ListRowTexts(*window),
              (QStringList{"Budget, Ann", "agenda, Bob", "Budget, Cy", "Coffee, Dee"}));
    const QAbstractItemModel* model = window->LstMessages->model();
    QStringList headers;
    for (int c = 0; c < model->columnCount(); ++c)
        if (!window->LstMessages->isColumnHidden(c))
            headers << model->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Subject", "From", "Date", "Size"}));
    EXPECT_EQ(ListCell(*window, 0, ColFrom), "Ann");
    EXPECT_EQ(model->index(0, ColFrom).data(Qt::ToolTipRole).toString(), "ann@example.com");
    // Today's message shows its time; yesterday's its day as well.
    EXPECT_EQ(ListCell(*window, 0, ColDate),
              QLocale().toString(QTime(9, 15), QLocale::ShortFormat));
    EXPECT_TRUE(ListCell(*window, 1, ColDate).contains("2027"));
    EXPECT_EQ(ListCell(*window, 2, ColDate), "the day after");
    EXPECT_EQ(ListCell(*window, 3, ColDate), "");
    // Kilobytes are rounded up, 2000 / 1024 = 1.95 to 2; megabytes are given to one decimal,
    // 3000000 / 1048576 = 2.86 to 2.9.
    EXPECT_EQ(ListCell(*window, 0, ColSize), "2 KB");
    EXPECT_EQ(ListCell(*window, 2, ColSize), "2.9 MB");
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(ListWindowTest, AHeaderClickSortsAndASecondOneReverses) {
    Connect();
    // `up` and `down` are message numbers from the top row on. `down` is not simply `up` reversed:
    // for the subjects a reversal would give 4, 3, 1, 2 and swap the two equal budgets.
    const struct {
        int column;
        QList<int> up, down;
    } cases[] = {
        // Equal values keep the server's order both ways.
        {ColSubject, {2, 1, 3, 4}, {4, 1, 3, 2}},
        {ColFrom, {1, 2, 3, 4}, {4, 3, 2, 1}},
        // The unreadable date and the missing one come first, in the server's order.
        {ColDate, {3, 4, 2, 1}, {1, 2, 3, 4}},
        {ColSize, {2, 4, 1, 3}, {3, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // With sorting off, the next click has to turn the option on by itself and start upwards,
        // whatever the case before left behind.
        window->MnuOptionsSort->setChecked(false);
        ClickHeader(c.column);
        EXPECT_TRUE(window->MnuOptionsSort->isChecked());
        EXPECT_TRUE(Header()->isSortIndicatorShown());
        EXPECT_EQ(Header()->sortIndicatorSection(), c.column);
        EXPECT_EQ(Header()->sortIndicatorOrder(), Qt::AscendingOrder);
        EXPECT_EQ(ListRowNumbers(*window), c.up);
        ClickHeader(c.column);
        EXPECT_EQ(Header()->sortIndicatorOrder(), Qt::DescendingOrder);
        EXPECT_EQ(ListRowNumbers(*window), c.down);
        // The mail dialogues still see the server's order.
        for (int line = 0; line < 4; ++line) EXPECT_EQ(window->ListLineNumber(line), line + 1);
    }
    // Sort messages off: the server's order, without a sort mark.
    window->MnuOptionsSort->trigger();
    EXPECT_FALSE(window->MnuOptionsSort->isChecked());
    EXPECT_FALSE(Header()->isSortIndicatorShown());
    EXPECT_EQ(ListRowNumbers(*window), (QList<int>{1, 2, 3, 4}));
    // On again: sorted as the header showed it last.
    window->MnuOptionsSort->trigger();
    // The loop ended on ColSize downwards: 3000000, 2000, then the two messages of 500 in the
    // server's order.
    EXPECT_EQ(ListRowNumbers(*window), (QList<int>{3, 1, 2, 4}));
    window->BtnConnect->setChecked(false);
}

TEST_F(ListWindowTest, TheSelectionAndTheCurrentLineStayAcrossASort) {
    Connect();
    SelectListRows(*window, {0, 2});
    window->LstMessages->selectionModel()->setCurrentIndex(
        window->LstMessages->model()->index(2, 0), QItemSelectionModel::NoUpdate);
    ASSERT_EQ(window->SelectedNumbers(), (QList<int>{1, 3}));
    ClickHeader(ColSize);
    ClickHeader(ColSize);  // 3, 1, 2, 4
    // SelectedNumbers goes by the rows from the top, so the same two messages now come as 3, 1.
    // The current line went with message 3 from row 2 to row 0.
    EXPECT_EQ(window->SelectedNumbers(), (QList<int>{3, 1}));
    EXPECT_EQ(window->CurrentNumber(), 3);
    EXPECT_EQ(window->LstMessages->currentIndex().row(), 0);
    window->BtnConnect->setChecked(false);
}

TEST_F(ListWindowTest, AFilterThatHidesTheSelectedLineLeavesItOutOfTheCommands) {
    Connect();
    SelectListRows(*window, {1});  // agenda, Bob
    window->LstMessages->setFocus();
    QTest::keyClick(window->LstMessages, Qt::Key_F, Qt::ControlModifier);
    Settle();
    ASSERT_EQ(window->focusWidget(), window->TxtFilter);
    QTest::keyClicks(window->TxtFilter, "BUDGET");
    EXPECT_EQ(ListRowTexts(*window), (QStringList{"Budget, Ann", "Budget, Cy"}));
    EXPECT_TRUE(window->SelectedNumbers().isEmpty());
    // Delete acts on what is shown and selected: nothing, so nothing is asked or sent.
    window->MnuMessageDelete->trigger();
    Settle();
    EXPECT_TRUE(prompts.Messages().isEmpty());
    // ListLineCount includes the lines the filter hides, unlike ListRows, which counts the rows on
    // show.
    EXPECT_EQ(window->ListLineCount(), 4);
    // The sender matches too.
    window->TxtFilter->setText("dee");
    EXPECT_EQ(ListRowNumbers(*window), QList<int>{4});
    // Escape empties the field: every line is back.
    QTest::keyClick(window->TxtFilter, Qt::Key_Escape);
    EXPECT_EQ(window->TxtFilter->text(), "");
    EXPECT_EQ(ListRowNumbers(*window), (QList<int>{1, 2, 3, 4}));
    window->BtnConnect->setChecked(false);
    EXPECT_FALSE(server_->Received().contains("DELE"));
}

TEST_F(ListWindowTest, ADeleteWhileSortedAndFilteredRemovesExactlyTheShownSelection) {
    // Sorted by size, largest first (3, 1, 2, 4), and filtered to the two budgets: Select all
    // takes those two, and DELE goes from the bottom line up.
    Connect(
        Script{ExpectLine("DELE 1"), Reply("+OK"), ExpectLine("DELE 3"), Reply("+OK"), Pop3Quit()});
    // Once the filter is set, 3 stands above 1. From the bottom line up that means DELE 1 before
    // DELE 3, the order the script expects.
    ClickHeader(ColSize);
    ClickHeader(ColSize);
    window->TxtFilter->setText("budget");
    window->LstMessages->setFocus();
    QTest::keyClick(window->LstMessages, Qt::Key_A, Qt::ControlModifier);
    Settle();
    ASSERT_EQ(window->SelectedNumbers(), (QList<int>{3, 1}));
    window->MnuMessageDelete->trigger();
    Settle();
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Would you like to delete 2 message(s)?"});
    EXPECT_EQ(ListRows(*window), 0);
    window->TxtFilter->clear();
    // Both are 500 bytes, so they stand in the server's order. They keep the numbers 2 and 4,
    // since a deletion does not renumber messages within a POP3 session.
    EXPECT_EQ(ListRowNumbers(*window), (QList<int>{2, 4}));
    EXPECT_EQ(window->ListLineCount(), 2);
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(ListWindowTest, NewLinesAreBoldUntilTheMessageIsRead) {
    Connect(
        Script{ExpectLine("RETR 2"), MultiLineReply("+OK", "Subject: agenda\n\nhi\n"), Pop3Quit()});
    for (int row = 0; row < 4; ++row) EXPECT_TRUE(ListRowBold(*window, row)) << row;
    ClickHeader(ColSubject);  // 2, 1, 3, 4
    SelectListRows(*window, {0});
    // Row 0 is message 2 after the sort. The script expects RETR 2, so a command that took the row
    // for the server's line would ask for message 1 and fail here.
    window->MnuMessageReadAll->trigger();
    Settle();
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_FALSE(ListRowBold(*window, 0));
    for (int row = 1; row < 4; ++row) EXPECT_TRUE(ListRowBold(*window, row)) << row;
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(ListWindowTest, EachRowReadsAsItsSubjectAndSender) {
    Connect();
    ClickHeader(ColFrom);
    ClickHeader(ColFrom);  // 4, 3, 2, 1
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(window->LstMessages);
    ASSERT_NE(list, nullptr);
    QAccessibleTableInterface* table = list->tableInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount(), 4);
    QStringList names;
    for (int row = 0; row < table->rowCount(); ++row) {
        // The cells are asked for by the row on show, so the names follow the sorted order. The
        // subject's cell reads with the sender added, the sender's cell as the name alone.
        QAccessibleInterface* cell = table->cellAt(row, ColSubject);
        ASSERT_NE(cell, nullptr);
        names << cell->text(QAccessible::Name);
    }
    EXPECT_EQ(names, (QStringList{"Coffee, Dee", "Budget, Cy", "agenda, Bob", "Budget, Ann"}));
    EXPECT_EQ(table->cellAt(0, ColFrom)->text(QAccessible::Name), "Dee");
    EXPECT_FALSE(window->TxtFilter->accessibleName().isEmpty());
    window->BtnConnect->setChecked(false);
}

// --- The column layout in the settings file ------------------------------------------------

TEST(ListLayoutSettings, ValuesOutOfTheirFormKeepTheBuiltInOnes) {
    // The layout a file without these keys gives. A value that breaks its rule is dropped as a
    // whole: "Widths=-5,100,100,100" leaves all four built-in widths in place.
    const ListLayout built;
    // The rules behind the cases: Columns holds 0 to 3, each once; Widths holds four numbers above
    // zero and under a limit that 99999999 exceeds; Sort Column is 0 to 3; for Sort Descending -1
    // means yes and 0 no.
    struct Case {
        const char* section;
        ListLayout want;
    } cases[] = {
        {"", built},  // a file from before the list had columns
        {"Columns=3,0,1,2\nWidths=100,200,300,400\nSort Column=3\nSort Descending=-1\n",
         ListLayout{{3, 0, 1, 2}, {100, 200, 300, 400}, 3, true}},
        {"Columns=0,1,2\n", built},
        {"Columns=0,0,1,2\n", built},
        {"Columns=1,2,3,4\n", built},
        {"Columns=a,b,c,d\n", built},
        {"Widths=0,100,100,100\n", built},
        {"Widths=-5,100,100,100\n", built},
        {"Widths=100,100,100\n", built},
        {"Widths=100,100,100,99999999\n", built},
        {"Sort Column=4\n", built},
        {"Sort Column=x\n", built},
        {"Sort Descending=0\n", built},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("kelvadon.ini");
    for (const Case& c : cases) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("[Options]\nSort=-1\n[Message List]\n") + c.section);
        file.close();
        EXPECT_EQ(ReadListLayout(IniDocument::Load(path)), c.want) << c.section;
    }
}

// Makes the window but does not start it, so that a test can write its settings file before it
// calls Start.
class ListLayoutWindowTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
    }
    // `more` comes right after Connect=0, so bare keys given there fall into [Options].
    static QByteArray QuietAccount(const QByteArray& more = {}) {
        return "[Options]\nConnect=0\n" + more + "[Personal]\nUser Name=bob@127.0.0.1\nPassword=" +
               StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n";
    }
};

TEST_F(ListLayoutWindowTest, AFileFromBeforeTheColumnsOpensWithTheBuiltInLayout) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    EXPECT_EQ(window->CurrentListLayout().Order, ListLayout{}.Order);
    QHeaderView* header = window->LstMessages->horizontalHeader();
    // The built-in widths are in twips, 1440 to the inch, and need the window's resolution: at 96
    // dpi, 1500 twips are 100 pixels.
    const double dpi = LogicalDpi(window.get());
    // The subject stretches over what the others leave.
    for (int column = ColFrom; column < kListColumnCount; ++column)
        EXPECT_EQ(header->sectionSize(column), TwipsToPixels(ListLayout{}.WidthsTwips[column], dpi))
            << column;
    EXPECT_EQ(header->sectionResizeMode(ColSubject), QHeaderView::Stretch);
    EXPECT_FALSE(header->isSortIndicatorShown());
}

TEST_F(ListLayoutWindowTest, TheLayoutComesBackAfterARestart) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    QHeaderView* header = window->LstMessages->horizontalHeader();
    header->moveSection(header->visualIndex(ColSize), 0);  // Size, Subject, From, Date
    header->resizeSection(ColFrom, 222);
    window->MnuOptionsSort->setChecked(true);
    // The lambda is called on the spot. It starts from the current layout, with the moved column
    // and the new width in it, and changes just the sort, so that applying it does not undo the
    // two steps above.
    window->ApplyListLayout([&] {
        ListLayout layout = window->CurrentListLayout();
        layout.SortColumn = ColSize;
        layout.SortDescending = true;
        return layout;
    }());
    const ListLayout saved = window->CurrentListLayout();
    EXPECT_EQ(saved.Order, (QList<int>{3, 0, 1, 2}));
    // Closing writes the layout to the settings file, which the checks below read directly before
    // a second window loads it.
    window->close();
    const QString file = ResolveSettingsPath(kDefaultIniName);
    EXPECT_EQ(ReadIniValue(file, "Message List", "Columns"), "3,0,1,2");
    EXPECT_EQ(ReadIniValue(file, "Message List", "Sort Column"), "3");
    EXPECT_EQ(ReadIniValue(file, "Message List", "Sort Descending"), "-1");
    EXPECT_EQ(ReadIniValue(file, "Options", "Sort"), "-1");

    MakeWindow();
    window->Start({});
    Settle();
    EXPECT_EQ(window->CurrentListLayout(), saved);
    header = window->LstMessages->horizontalHeader();
    EXPECT_EQ(header->visualIndex(ColSize), 0);
    // One pixel of play for the way through twips: at 96 dpi, 222 pixels are 3330 twips and come
    // back exactly, but other resolutions may round.
    EXPECT_NEAR(header->sectionSize(ColFrom), 222, 1);
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorSection(), ColSize);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

}  // namespace
