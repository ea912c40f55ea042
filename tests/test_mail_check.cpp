// Header parsing, date reduction, list lines, STAT replies and the period timer.
#include <gtest/gtest.h>

#include "mailbox/mail_check.h"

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
        // From and Subject are matched in exact case only.
        {{"from: low@x", "SUBJECT: loud"}, "", "", "", "", ""},
        // CC, Sender, X-Sender in any case.
        {{"CC: one@x"}, "", "", "", "", "one@x"},
        {{"X-Sender: xs@x", "Sender: Real <s@x>"}, "", "", "s@x", "Real", ""},
        {{"Sender: Real <s@x>", "x-sender: xs@x (XS)"}, "", "", "xs@x", "XS", ""},
        // A folded continuation line matches nothing.
        {{"Subject: first part", " continued"}, "", "first part", "", "", ""},
        // Without the blank after the colon the header is not recognised.
        {{"From:a@b", "Subject:x"}, "", "", "", "", ""},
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
