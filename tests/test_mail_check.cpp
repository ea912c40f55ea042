// Header parsing, date reduction, list lines, STAT replies and the period timer.
#include <gtest/gtest.h>

#include "mailbox/mail_check.h"
#include "support/header_cases.h"
#include "support/qt_printers.h"
#include "text/header_text.h"

using namespace kel;

namespace {

MessageInfo Parse(std::initializer_list<const char*> lines) {
    MessageInfo info;
    for (const char* line : lines) ApplyHeaderLine(info, QString::fromUtf8(line));
    return info;
}

}  // namespace

TEST(ReduceDate, CutsWeekdayZoneAndGmt) {
    struct Case {
        const char* line;
        const char* reduced;
    } cases[] = {
        {"Date: Thu, 12 Mar 1998 10:30:00 -0500", " 12 Mar 1998 10:30:00"},
        {"Date: Thu, 12 Mar 1998 10:30:00 +0100", " 12 Mar 1998 10:30:00"},
        {"Date: Thu, 12 Mar 1998 10:30:00 GMT", " 12 Mar 1998 10:30:00"},
        {"Date: 12 Mar 1998 10:30:00 +0100", " 12 Mar 1998 10:30:00"},
        {"Date: Thu, 12 Mar 1998 10:30:00 +0100 (CET)   ", " 12 Mar 1998 10:30:00"},
        // A "-" cut starts from the whole value and wins over the "+" cut.
        {"Date: Thu, 12 Mar 1998 10:30:00 +0100 -x", " 12 Mar 1998 10:30:00 +0100"},
        {"Date: ", ""},
        {"Date:", ""},
        {"date: Mon, 1 Jan 2001 00:00:00 -0000", " 1 Jan 2001 00:00:00"},
        // Without a blank after the colon, or with several, the result is the same.
        {"Date:Thu, 12 Mar 1998 10:30:00 -0500", " 12 Mar 1998 10:30:00"},
        {"Date:12 Mar 1998 10:30:00 +0100", " 12 Mar 1998 10:30:00"},
        {"Date: \t 12 Mar 1998 10:30:00 +0100", " 12 Mar 1998 10:30:00"},
        // An unfolded value: the fold's tab reads as a blank.
        {"Date: Thu, 12 Mar 1998\t10:30:00 -0500", " 12 Mar 1998 10:30:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReduceDate(QString::fromUtf8(c.line)), QString::fromUtf8(c.reduced)) << c.line;
}

TEST(ApplyHeaderLine, FillsTheSummary) {
    const MessageInfo info = Parse({
        "+OK 1234 octets",
        "Return-Path: <x@y>",
        "From: \"Jane Doe\" <jane@example.com>",
        "Subject: Lunch on Friday   ",
        "cc: a@b, c@d  ",
        "Reply-To: replies@example.com ",
        "Date: Fri, 3 Apr 2026 09:15:00 +0200",
    });
    EXPECT_EQ(info.FromAddress, "jane@example.com");
    EXPECT_EQ(info.FromName, "Jane Doe");
    EXPECT_EQ(info.Subject, "Lunch on Friday");
    EXPECT_EQ(info.Cc, "a@b, c@d");
    EXPECT_EQ(info.ReplyTo, "replies@example.com");
    EXPECT_EQ(info.Date, " 3 Apr 2026 09:15:00");
    EXPECT_EQ(info.SenderAddress, "");
    EXPECT_EQ(ListLineText(info), "Lunch on Friday, Jane Doe");
}

TEST(ApplyHeaderLine, CaseRulesAndLaterSenderWins) {
    struct Case {
        std::initializer_list<const char*> lines;
        QString fromAddress, subject, senderAddress, senderName, cc;
    } cases[] = {
        // Every field name matches in any case.
        {{"from: low@x", "SUBJECT: loud"}, "low@x", "loud", "", "", ""},
        {{"CC: one@x"}, "", "", "", "", "one@x"},
        {{"X-Sender: xs@x", "Sender: Real <s@x>"}, "", "", "s@x", "Real", ""},
        {{"Sender: Real <s@x>", "x-sender: xs@x (XS)"}, "", "", "xs@x", "XS", ""},
        // ApplyHeaderLine takes whole fields: a continuation line on its own matches nothing
        // (HeaderCollector unfolds it into its field first).
        {{"Subject: first part", " continued"}, "", "first part", "", "", ""},
        // The blank after the colon is optional.
        {{"From:a@b", "Subject:x"}, "a@b", "x", "", "", ""},
        // A name that only begins like a field name is another field.
        {{"Subjects: no", "From-Name: no@x", "Dated: x", "CCs: x"}, "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        MessageInfo info;
        for (const char* line : c.lines) ApplyHeaderLine(info, QString::fromUtf8(line));
        EXPECT_EQ(info.FromAddress, c.fromAddress) << *c.lines.begin();
        EXPECT_EQ(info.Subject, c.subject) << *c.lines.begin();
        EXPECT_EQ(info.SenderAddress, c.senderAddress) << *c.lines.begin();
        EXPECT_EQ(info.SenderName, c.senderName) << *c.lines.begin();
        EXPECT_EQ(info.Cc, c.cc) << *c.lines.begin();
    }
}

// One collector takes the headers of message after message, as the check feeds it: each
// header after its "+OK" status line, the collector finished at the end of each.
TEST(HeaderCollector, MakesTheSummaryOfEachHeaderBlock) {
    HeaderCollector collector;
    for (const test::HeaderCase& c : test::HeaderCases()) {
        SCOPED_TRACE(c.label);
        MessageInfo info;
        collector.AddLine(info, "+OK 1234 octets");
        for (const QByteArray& line : c.Lines()) collector.AddLine(info, line);
        collector.AddLine(info, "");
        collector.Finish(info);
        EXPECT_EQ(info.FromAddress, QString::fromUtf8(c.want.fromAddress));
        EXPECT_EQ(info.FromName, QString::fromUtf8(c.want.fromName));
        EXPECT_EQ(info.Subject, QString::fromUtf8(c.want.subject));
        EXPECT_EQ(info.SenderAddress, QString::fromUtf8(c.want.senderAddress));
        EXPECT_EQ(info.SenderName, QString::fromUtf8(c.want.senderName));
        EXPECT_EQ(info.Cc, QString::fromUtf8(c.want.cc));
        EXPECT_EQ(info.ReplyTo, QString::fromUtf8(c.want.replyTo));
        EXPECT_EQ(info.Date, QString::fromUtf8(c.want.date));
        EXPECT_EQ(ListLineText(info), QString::fromUtf8(c.listLine));
    }
}

TEST(HeaderCollector, FieldsEndAtTheNextFieldAndContinuationsOfOthersAreIgnored) {
    struct Case {
        const char* label;
        std::initializer_list<const char*> lines;
        const char* subject;
        const char* fromName;
    } cases[] = {
        {"a continuation of an unread field is not taken into the next",
         {"Received: from x", " by y", "Subject: s", " more"}, "s more", ""},
        {"a continuation right after the status line belongs to nothing",
         {" stray", "Subject: s"}, "s", ""},
        {"the empty line ends the header", {"Subject: s", "", " after"}, "s", ""},
        {"a later field of the same name wins, folded or not",
         {"Subject: first", " folded", "From: A <a@x>", "Subject: second"}, "second", "A"},
        {"Finish applies the last field", {"From: B <b@x>", " (more)"}, "", "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeaderCollector collector;
        MessageInfo info;
        for (const char* line : c.lines) collector.AddLine(info, line);
        collector.Finish(info);
        EXPECT_EQ(info.Subject, QString::fromUtf8(c.subject));
        EXPECT_EQ(info.FromName, QString::fromUtf8(c.fromName));
    }
}

// A folded field has no bound of its own in RFC 5322; the collector keeps at most
// kMaxHeaderFieldLength of it, and takes a single line of that length whole.
TEST(HeaderCollector, KeepsAFieldUpToItsBound) {
    HeaderCollector collector;
    MessageInfo info;
    const QByteArray piece(1000, 'x');
    collector.AddLine(info, "Subject: " + piece);
    for (int i = 0; i < 3000; ++i) collector.AddLine(info, " " + piece);
    collector.Finish(info);
    EXPECT_EQ(info.Subject.size(), kMaxHeaderFieldLength - 9);
    EXPECT_TRUE(info.Subject.startsWith(QString(piece) + " x"));

    MessageInfo whole;
    const QByteArray million(1'000'000, 'y');
    collector.AddLine(whole, "Subject: " + million);
    collector.Finish(whole);
    EXPECT_EQ(whole.Subject, QString::fromLatin1(million));
}

TEST(ListLineText, CutsLongTextsForDisplayOnly) {
    MessageInfo info;
    info.Subject = QString(1'000'000, u's');
    info.FromName = QString(5000, u'n');
    const QString line = ListLineText(info);
    EXPECT_EQ(line, QString(kListSubjectChars - 1, u's') + u'\u2026' + ", " +
                        QString(kListNameChars - 1, u'n') + u'\u2026');
    EXPECT_EQ(info.Subject.size(), 1'000'000);

    // Texts that fit are shown whole.
    info.Subject = QString(kListSubjectChars, u's');
    info.FromName = QString(kListNameChars, u'n');
    EXPECT_EQ(ListLineText(info), info.Subject + ", " + info.FromName);
}

TEST(ListLineText, MissingSubjectOrSender) {
    MessageInfo info;
    EXPECT_EQ(ListLineText(info), "<No Subject>, ");
    info.Subject = "Hi";
    EXPECT_EQ(ListLineText(info), "Hi, ");
    // A subject of blanks only is no subject; the record keeps it empty.
    ApplyHeaderLine(info, "Subject:     ");
    ApplyHeaderLine(info, "From: a@b (Ann)");
    EXPECT_EQ(ListLineText(info), "<No Subject>, Ann");
    EXPECT_TRUE(info.Subject.isEmpty());
}

TEST(ParseStatCount, OnlyAProperReplyCounts) {
    struct Case {
        const char* reply;
        std::optional<int> count;
    } cases[] = {
        {"+OK 2 320", 2},
        {"+OK 0 0", 0},
        {"+OK 10000 12345678 extra words", 10000},
        {"-ERR mailbox locked", std::nullopt},
        {"+OK", std::nullopt},
        {"+OK 2", std::nullopt},
        {"+OK two 320", std::nullopt},
        {"+OK -1 0", std::nullopt},
        {"+OK 99999999999 0", std::nullopt},
        {"+ok 2 320", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseStatCount(c.reply), c.count) << c.reply;
}

TEST(PeriodTimer, CountsToThePeriodAndStartsAgain) {
    PeriodTimer timer;
    std::vector<int> due;
    for (int minute = 1; minute <= 7; ++minute)
        if (timer.Tick(3)) {
            due.push_back(minute);
            timer.Restart();
        }
    EXPECT_EQ(due, (std::vector<int>{3, 6}));
    EXPECT_EQ(timer.MinuteCounter(), 1);

    // The count stops at its top instead of overflowing, and a period of 0 is never due.
    PeriodTimer top;
    for (int i = 0; i < 70000; ++i) EXPECT_FALSE(top.Tick(0));
    EXPECT_EQ(top.MinuteCounter(), 65535);
    EXPECT_TRUE(top.Tick(65535));
}

// A period lowered below the count is due at the next tick, not after the count has wrapped;
// a due tick that is not restarted (the check was refused) stays due.
TEST(PeriodTimer, APeriodLoweredBelowTheCountIsDueAtTheNextTick) {
    struct Case {
        int ticksAtOldPeriod;
        int newPeriod;
        bool dueAtNextTick;
    } cases[] = {
        {5, 2, true},    // passed
        {5, 6, true},    // reached
        {5, 7, false},   // not yet
        {19, 20, true},  // the period as it was
    };
    for (const Case& c : cases) {
        PeriodTimer timer;
        for (int i = 0; i < c.ticksAtOldPeriod; ++i) ASSERT_FALSE(timer.Tick(20));
        EXPECT_EQ(timer.Tick(c.newPeriod), c.dueAtNextTick)
            << c.ticksAtOldPeriod << " ticks, then period " << c.newPeriod;
        if (c.dueAtNextTick) {
            EXPECT_TRUE(timer.Tick(c.newPeriod)) << "still due when not restarted";
        }
    }
}
