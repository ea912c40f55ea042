// The message list's model on its own: the Date instant, the column texts, sorting (equal
// values, unknown sizes, unreadable dates), the filter, removal and renumbering, and the
// batches in which new lines reach the views.
#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <ctime>

#include "mailbox/mail_check.h"
#include "mailbox/message_list_model.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"

using namespace kel;
using namespace kel::test;

namespace {

// 1998-03-12 15:30:00 UTC.
constexpr qint64 kMarch12 = 889716600;

// Many spellings of one instant: 10:30 at -0500, 16:30 at +0100 and 07:30 PST are each 15:30 UTC,
// kMarch12. A value with a part out of range, such as 30 Feb or an offset of 75 minutes, gives no
// instant at all. That is nullopt and not 0, because 0 is itself a valid instant.
TEST(ParseDateInstant, ReadsTheFormsMailCarries) {
    struct Case {
        const char* value;
        // A leap second counts as second 59: 15:29:60 comes out as kMarch12 - 1, which is
        // 15:29:59, and does not roll over into 15:30:00. 1047427200 is midnight UTC on 12 March
        // 2003.
        std::optional<qint64> utc;
    } cases[] = {
        {"Thu, 12 Mar 1998 10:30:00 -0500", kMarch12},
        {"12 Mar 1998 16:30:00 +0100", kMarch12},
        {"Thu, 12 Mar 1998 15:30:00 GMT", kMarch12},
        {"Thu, 12 Mar 1998 15:30:00 UT", kMarch12},
        {"Thu, 12 Mar 1998 10:30:00 EST", kMarch12},
        {"Thu, 12 Mar 1998 07:30:00 PST", kMarch12},
        {"Thu, 12 Mar 1998 10:30:00 -0500 (EST)", kMarch12},
        {"Thu,12 Mar 1998 10:30 -0500", kMarch12},
        {"thu, 12 mar 98 10:30:00 -0500", kMarch12},   // two-digit year: 1998
        {"Thu, 12 Mar 098 10:30:00 -0500", kMarch12},  // three digits: 1900 on
        {"12 Mar 1998 15:30:00", kMarch12},            // no zone: taken as UTC
        {"Thu, 12 Mar 1998 15:30:00 Z", kMarch12},
        {"Wed, 12 Mar 2003 00:00:00 +0000", 1047427200},
        {"Wed, 12 Mar 03 00:00:00 +0000", 1047427200},      // below 50: 2000 on
        {"Thu, 12 Mar 1998 15:29:60 +0000", kMarch12 - 1},  // a leap second
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"Thu, 32 Mar 1998 10:30:00 -0500", std::nullopt},
        {"Thu, 30 Feb 1998 10:30:00 -0500", std::nullopt},
        {"Thu, 12 Foo 1998 10:30:00 -0500", std::nullopt},
        {"Thu, 12 Mar 1998 25:30:00 -0500", std::nullopt},
        {"Thu, 12 Mar 1998 10:30:00 -05x0", std::nullopt},
        {"Thu, 12 Mar 1998 10:30:00 -0575", std::nullopt},
        {"Thu, 12 Mar 1998 10:30:00 Mars", std::nullopt},
        {"Thu, 12 Mar 1998 10-30-00 -0500", std::nullopt},
        {"Thu, 12 Mar 1998 10:30:00 -0500 and then many more words", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDateInstant(c.value), c.utc) << c.value;
}

TEST(ParseDateInstant, TheCheckKeepsItBesideTheReducedDate) {
    MessageInfo info;
    ApplyHeaderLine(info, "Date: Thu, 12 Mar 1998 10:30:00 -0500");
    // Only the weekday and the zone are cut off, so this text keeps the sender's clock, 10:30, and
    // the space after the comma. DateUtc holds the same moment as 15:30 UTC.
    EXPECT_EQ(info.Date, " 12 Mar 1998 10:30:00");
    EXPECT_EQ(info.DateUtc, std::optional<qint64>(kMarch12));
    // A later Date line replaces the earlier one. As it can not be read, the old instant has to
    // go, or it would stand beside a text it does not belong to.
    ApplyHeaderLine(info, "Date: soon");
    EXPECT_FALSE(info.DateUtc.has_value());
}

class ListTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QLocale::setDefault(QLocale::c());
        tzset();
    }
    // TZ is put back before tzset reads it again; the other way round, the C library would keep
    // UTC for the tests that follow in this process.
    void TearDown() override {
        QLocale::setDefault(QLocale::system());
        tz_.reset();
        tzset();
    }
    std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", QByteArray("UTC"));
};

// Below 1048576 bytes the size is in whole kilobytes, rounded up: 1025 gives 2 KB and 1048575
// gives 1024 KB. From there on it is in megabytes to one decimal: 1572864 / 1048576 = 1.5. The
// largest qint32 is one byte short of 2048 MB and rounds to it. An unknown size gives no text,
// even with a number in Size.
TEST_F(ListTextTest, SizesInKilobytesAndMegabytes) {
    struct Case {
        bool known;
        qint32 size;
        const char* text;
    } cases[] = {
        {false, 0, ""},
        {false, 5000, ""},
        {true, 0, "0 KB"},
        {true, 1, "1 KB"},
        {true, 1024, "1 KB"},
        {true, 1025, "2 KB"},
        {true, 1048575, "1024 KB"},
        {true, 1048576, "1.0 MB"},
        {true, 1572864, "1.5 MB"},
        {true, 2147483647, "2048.0 MB"},
    };
    for (const Case& c : cases) {
        MessageInfo info;
        info.SizeKnown = c.known;
        info.Size = c.size;
        EXPECT_EQ(ListSizeText(info), c.text) << c.size;
    }
}

TEST_F(ListTextTest, TodaysDatesShowTheTimeAndOthersTheDayToo) {
    const QDateTime sameDay(QDate(1998, 3, 12), QTime(23, 0), Qt::UTC);
    // Only nine hours after the message, yet on another calendar day: the day decides whether the
    // date is shown, not the time that has passed.
    const QDateTime nextDay(QDate(1998, 3, 13), QTime(0, 30), Qt::UTC);
    // Sent at 10:30 in New York: 15:30 here (UTC).
    const QString today = ListDateText(kMarch12, " 12 Mar 1998 10:30:00", sameDay);
    EXPECT_TRUE(today.contains("15:30")) << today.toStdString();
    EXPECT_FALSE(today.contains("1998")) << today.toStdString();
    const QString earlier = ListDateText(kMarch12, " 12 Mar 1998 10:30:00", nextDay);
    EXPECT_TRUE(earlier.contains("15:30")) << earlier.toStdString();
    EXPECT_TRUE(earlier.contains("1998")) << earlier.toStdString();
    // Without an instant the text of the Date line is shown, trimmed at both ends.
    EXPECT_EQ(ListDateText(std::nullopt, "  someday soon ", nextDay), "someday soon");
}

MessageInfo Record(const char* subject, const char* from, std::optional<qint64> date,
                   std::optional<qint32> size) {
    MessageInfo info;
    info.Subject = QString::fromUtf8(subject);
    info.FromName = QString::fromUtf8(from);
    info.FromAddress = info.FromName.toLower() + "@example.com";
    info.DateUtc = date;
    info.Date = date ? QStringLiteral(" a date") : QStringLiteral(" no date");
    info.SizeKnown = size.has_value();
    info.Size = size.value_or(0);
    return info;
}

// Six messages with equal values in every column, an unknown size and an unreadable date.
MessageList SixMessages() {
    // The first entry is a filler: the list is indexed by message number, and those start at 1.
    return MessageList{
        MessageInfo{},
        Record("beta", "Ann", 300, 5000),                 // 1
        Record("Alpha", "bob", std::nullopt, 100),        // 2
        Record("beta", "Cy", 100, std::nullopt),          // 3
        Record("", "ann", 300, 100),                      // 4
        Record("alpha", "Dee", 200, 0),                   // 5
        Record("Gamma", "", std::nullopt, std::nullopt),  // 6
    };
}

QList<int> Shown(const MessageListModel& model) {
    QList<int> numbers;
    for (int row = 0; row < model.rowCount(); ++row) numbers << model.NumberAt(row);
    return numbers;
}

// Starts at 1 to pass over the filler. Added lines wait to be shown in a batch, and Flush brings
// them into the rows at once, without an event loop.
void AddAll(MessageListModel& model, const MessageList& records) {
    for (int n = 1; n < records.size(); ++n) model.AddLine(n, false);
    model.Flush();
}

TEST(MessageListModel, SortsByEachColumnKeepingTheServersOrderForEqualValues) {
    const MessageList records = SixMessages();
    // Upwards the subjects run empty (4), alpha (2, 5), beta (1, 3), Gamma (6). Downwards the
    // groups change places but the lines within a group do not: 6, 1, 3, 2, 5, 4, where a plain
    // reversal would give 6, 3, 1, 5, 2, 4.
    struct Case {
        int column;
        bool descending;
        QList<int> order;
    } cases[] = {
        // Letter case does not count; the empty subject comes first.
        {ColSubject, false, {4, 2, 5, 1, 3, 6}},
        {ColSubject, true, {6, 1, 3, 2, 5, 4}},
        {ColFrom, false, {6, 1, 4, 2, 3, 5}},
        {ColFrom, true, {5, 3, 2, 1, 4, 6}},
        // Unreadable dates before every date; equal dates in the server's order both ways.
        {ColDate, false, {2, 6, 3, 5, 1, 4}},
        {ColDate, true, {1, 4, 5, 3, 2, 6}},
        // Unknown sizes before every size, 0 included.
        {ColSize, false, {3, 6, 5, 2, 4, 1}},
        {ColSize, true, {1, 2, 4, 5, 3, 6}},
    };
    MessageListModel model(records);
    AddAll(model, records);
    EXPECT_EQ(Shown(model), (QList<int>{1, 2, 3, 4, 5, 6}));
    for (const Case& c : cases) {
        model.SetSorting(ListSort{c.column, c.descending});
        EXPECT_EQ(Shown(model), c.order) << c.column << (c.descending ? " down" : " up");
        // RowOf has to be the inverse of NumberAt after every sort; a row remembered from the
        // order before would show up here.
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.RowOf(model.NumberAt(row)), row);
        // The server's order stays what the mail dialogues see.
        for (int line = 0; line < 6; ++line) EXPECT_EQ(model.LineNumber(line), line + 1);
    }
    model.SetSorting(std::nullopt);
    EXPECT_EQ(Shown(model), (QList<int>{1, 2, 3, 4, 5, 6}));
}

TEST(MessageListModel, LinesAddedToASortedListAreMergedIn) {
    const MessageList records = SixMessages();
    MessageListModel model(records);
    model.SetSorting(ListSort{ColDate, true});
    for (int n = 1; n <= 3; ++n) model.AddLine(n, false);
    model.Flush();
    EXPECT_EQ(Shown(model), (QList<int>{1, 3, 2}));
    for (int n = 4; n <= 6; ++n) model.AddLine(n, false);
    EXPECT_EQ(model.rowCount(), 3);  // not yet shown
    EXPECT_EQ(model.LineCount(), 6);
    model.Flush();
    // Message 4 has the date of message 1, 300, and goes after it; 5 with 200 lands before 3 with
    // 100; 6, without a date, joins 2 at the end.
    EXPECT_EQ(Shown(model), (QList<int>{1, 4, 5, 3, 2, 6}));
}

TEST(MessageListModel, TheFilterMatchesSubjectOrSenderInAnyCase) {
    const MessageList records = SixMessages();
    struct Case {
        const char* text;
        QList<int> shown;
    } cases[] = {
        {"", {1, 2, 3, 4, 5, 6}},
        {"ALPHA", {2, 5}},
        {"ann", {1, 4}},       // the sender's name, in any case
        {"bob@example", {2}},  // the sender's address
        {"ee", {5}},
        {"nothing like it", {}},
    };
    MessageListModel model(records);
    AddAll(model, records);
    for (const Case& c : cases) {
        // A new filter searches all lines again, not just those on show: "ann" finds 1 and 4,
        // which "ALPHA" had hidden.
        model.SetFilter(c.text);
        EXPECT_EQ(Shown(model), c.shown) << c.text;
        EXPECT_EQ(model.LineCount(), 6) << c.text;
    }
    // All six stay, because every address made by Record ends in "@example.com", which has an "a".
    // The order below is therefore that of the sort alone.
    model.SetFilter("a");
    model.SetSorting(ListSort{ColSubject, false});
    EXPECT_EQ(Shown(model), (QList<int>{4, 2, 5, 1, 3, 6}));
    model.SetFilter("beta");
    EXPECT_EQ(Shown(model), (QList<int>{1, 3}));
    EXPECT_EQ(model.RowOf(2), -1);  // hidden
}

TEST(MessageListModel, RemovalTakesExactlyItsLineWhereverItIsShown) {
    const MessageList records = SixMessages();
    MessageListModel model(records);
    AddAll(model, records);
    model.SetSorting(ListSort{ColSubject, true});
    // Downwards by subject the list is 6, 1, 3, 2, 5, 4; "b" keeps 1 and 3 for their subject and 2
    // for its sender.
    model.SetFilter("b");
    ASSERT_EQ(Shown(model), (QList<int>{1, 3, 2}));
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    ASSERT_TRUE(model.RemoveLine(2));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(Shown(model), (QList<int>{1, 3}));
    // A hidden line goes without a row to remove.
    model.SetFilter("Gamma");
    // Message 4 is hidden, so it is removed without a rowsRemoved signal. The change of filter
    // does not send one either, as the count is still 1.
    ASSERT_TRUE(model.RemoveLine(4));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_FALSE(model.RemoveLine(4));
    EXPECT_FALSE(model.RemoveLine(0));
    EXPECT_FALSE(model.RemoveLine(99));
    model.SetFilter("");
    QList<int> lines;
    for (int line = 0; line < model.LineCount(); ++line) lines << model.LineNumber(line);
    EXPECT_EQ(lines, (QList<int>{1, 3, 5, 6}));
    // The numbers are not closed up after a removal, and the sort still holds: Gamma, the two
    // betas, alpha.
    EXPECT_EQ(Shown(model), (QList<int>{6, 1, 3, 5}));
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_EQ(model.RowOf(model.NumberAt(row)), row);
    // A line not yet shown goes too.
    MessageList more = records;
    more.append(Record("late", "Eve", 1, 1));
    MessageListModel fresh(more);
    fresh.AddLine(7, true);
    EXPECT_TRUE(fresh.RemoveLine(7));
    // Flush must not bring back a line that was removed while it was waiting.
    fresh.Flush();
    EXPECT_EQ(fresh.rowCount(), 0);
    EXPECT_EQ(fresh.LineCount(), 0);
}

TEST(MessageListModel, RenumberingOneLineAtATimeThroughSharedNumbers) {
    // A new session numbers the messages 2, 3 and 4 of the old one 1, 2 and 3; the lines are
    // renumbered from the bottom up, so that two lines carry number 2 for a moment.
    MessageList records = SixMessages();
    MessageListModel model(records);
    for (int n = 2; n <= 4; ++n) model.AddLine(n, n == 3);
    model.Flush();
    model.SetSorting(ListSort{ColSubject, false});
    // The lines carry 2, 3, 4, then 2, 3, 3, then 2, 2, 3 and at last 1, 2, 3. Numbers are shared
    // on the way, so the lookup by number has to come out right once the last step is done.
    for (int line = 2; line >= 0; --line) model.SetLineNumber(line, line + 1);
    for (int line = 0; line < 3; ++line) EXPECT_EQ(model.LineNumber(line), line + 1);
    // Bold belongs to the line and not to the number: the bold line was 3 and is now 2.
    EXPECT_TRUE(model.IsBold(2));
    EXPECT_FALSE(model.IsBold(3));
    EXPECT_EQ(model.RowOf(4), -1);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(model.NumberAt(model.RowOf(n)), n);
    EXPECT_TRUE(model.RemoveLine(2));
    EXPECT_EQ(model.LineCount(), 2);
    EXPECT_EQ(model.LineNumber(1), 3);
}

// Two accounts in one list: each source's lines keep their own numbers and order, removals,
// renumbering and clearing touch only their source, and the account column sorts and shows
// the account's name.
TEST(MessageListModel, LinesOfSeveralAccountsStayApart) {
    const MessageList first = SixMessages();
    const MessageList second{MessageInfo{}, Record("zeta", "Zed", 50, 10),
                             Record("beta", "Bea", 400, 20)};
    MessageListModel model(first);
    model.SetSourceName(0, "Home");
    const int work = model.AddSource(second, "Work");
    ASSERT_EQ(work, 1);
    EXPECT_EQ(model.SourceCount(), 2);
    using M = MessageListModel;
    // A plain number is the key of a message in source 0. For another source KeyOf joins source
    // and number into one key, so that message 1 of both accounts can be listed.
    for (int n = 1; n <= 3; ++n) model.AddLine(n, false);
    EXPECT_EQ(model.AddLine(M::KeyOf(work, 1), true), 0);  // its index among its source's lines
    EXPECT_EQ(model.AddLine(M::KeyOf(work, 2), false), 1);
    EXPECT_EQ(model.AddLine(M::KeyOf(work, 2), false), -1);  // listed already
    EXPECT_EQ(model.AddLine(M::KeyOf(5, 1), false), -1);     // no such source
    // Home's message 4 arrives after Work's two. Unsorted rows go by arrival across the accounts,
    // so it takes the last row, 5, while among Home's own lines it has index 3.
    model.AddLine(4, false);
    model.Flush();
    EXPECT_EQ(model.LineCount(0), 4);
    EXPECT_EQ(model.LineCount(work), 2);
    EXPECT_EQ(model.LineNumber(work, 1), 2);
    EXPECT_EQ(model.LineNumber(3), 4);  // source 0 without the other's lines between
    EXPECT_EQ(Shown(model), (QList<int>{1, 2, 3, M::KeyOf(work, 1), M::KeyOf(work, 2), 4}));
    EXPECT_EQ(model.index(3, ColSubject).data().toString(), "zeta");
    EXPECT_EQ(model.index(3, ColAccount).data().toString(), "Work");
    EXPECT_EQ(model.index(0, ColAccount).data().toString(), "Home");
    EXPECT_EQ(model.headerData(ColAccount, Qt::Horizontal).toString(), "Account");
    EXPECT_TRUE(model.IsBold(M::KeyOf(work, 1)));
    EXPECT_FALSE(model.IsBold(1));

    // The same number in both sources names two messages.
    ASSERT_TRUE(model.RemoveLine(M::KeyOf(work, 2)));
    EXPECT_EQ(model.LineCount(work), 1);
    EXPECT_EQ(model.LineCount(0), 4);
    EXPECT_GE(model.RowOf(2), 0);
    // Sorted by account: Home's lines (in their order) before Work's.
    model.SetSorting(ListSort{ColAccount, false});
    EXPECT_EQ(Shown(model), (QList<int>{1, 2, 3, 4, M::KeyOf(work, 1)}));
    model.SetSorting(std::nullopt);
    // A new session of Work numbers its message 1 as 2.
    model.SetLineNumber(work, 0, 2);
    // A row's texts are looked up by its number, so the line that showed "zeta" now shows "beta".
    // Number 2 is free for it because Work's message 2 was removed above.
    EXPECT_EQ(model.LineNumber(work, 0), 2);
    EXPECT_EQ(model.RowOf(M::KeyOf(work, 1)), -1);
    EXPECT_EQ(model.index(model.RowOf(M::KeyOf(work, 2)), ColSubject).data().toString(), "beta");
    // Clearing one account keeps the other's lines, shown and in order.
    model.ClearSource(0);
    EXPECT_EQ(model.LineCount(0), 0);
    EXPECT_EQ(Shown(model), (QList<int>{M::KeyOf(work, 2)}));
    // Once cleared, Home can list number 1 again, with its index back at 0. The new line comes
    // after Work's, which was there first.
    EXPECT_EQ(model.AddLine(1, false), 0);
    model.Flush();
    EXPECT_EQ(Shown(model), (QList<int>{M::KeyOf(work, 2), 1}));
    model.Clear();
    EXPECT_EQ(model.LineCount(work), 0);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(MessageListModel, NewLinesReachTheViewsInOneBatch) {
    MessageList records(1001);
    MessageListModel model(records);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (int n = 1; n <= 1000; ++n) ASSERT_EQ(model.AddLine(n, false), n - 1);
    EXPECT_EQ(model.AddLine(5, false), -1);  // listed already
    EXPECT_EQ(model.AddLine(0, false), -1);
    EXPECT_EQ(model.rowCount(), 0);
    // No Flush here: QTRY_COMPARE runs the event loop until the waiting lines come in on their
    // own. One rowsInserted for all 1000 spares the views an update for each line.
    QTRY_COMPARE(model.rowCount(), 1000);
    EXPECT_EQ(inserted.count(), 1);
    model.Clear();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.LineCount(), 0);
    EXPECT_EQ(model.RowOf(5), -1);
}

TEST(MessageListModel, CellsShowTheRecordAndReadAsSubjectAndSender) {
    MessageList records{MessageInfo{}, Record("Lunch", "Ann", kMarch12, 2048),
                        Record("", "Bob", std::nullopt, std::nullopt)};
    records[2].FromAddress = "bob@example.com";
    MessageListModel model(records, [] { return QDateTime(QDate(2027, 1, 4), QTime(8, 0)); });
    QFont bold;
    bold.setBold(true);
    model.SetBoldFont(bold);
    model.AddLine(1, true);
    model.AddLine(2, false);
    model.Flush();
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model.index(row, column).data(role);
    };
    EXPECT_EQ(cell(0, ColSubject).toString(), "Lunch");
    EXPECT_EQ(cell(0, ColFrom).toString(), "Ann");
    EXPECT_EQ(cell(0, ColSize).toString(), "2 KB");
    EXPECT_EQ(cell(1, ColSubject).toString(), "<No Subject>");
    EXPECT_EQ(cell(1, ColDate).toString(), "no date");
    EXPECT_EQ(cell(1, ColSize).toString(), "");
    EXPECT_EQ(cell(1, ColFrom, Qt::ToolTipRole).toString(), "bob@example.com");
    EXPECT_EQ(cell(0, ColSubject, Qt::AccessibleTextRole).toString(), "Lunch, Ann");
    EXPECT_EQ(cell(1, ColSubject, Qt::AccessibleTextRole).toString(), "<No Subject>, Bob");
    EXPECT_EQ(cell(0, ColSubject, MessageListModel::NumberRole).toInt(), 1);
    EXPECT_TRUE(cell(0, ColDate, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(cell(1, ColDate, Qt::FontRole).isValid());
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.MarkRead(1);
    // The signal is what makes a view draw the line again; without it the bold text would stay
    // until something else caused a repaint.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(cell(0, ColSubject, Qt::FontRole).isValid());
    EXPECT_EQ(model.headerData(ColDate, Qt::Horizontal).toString(), "Date");
}

}  // namespace
