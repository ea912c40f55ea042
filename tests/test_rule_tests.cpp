// The rule engine's decisions: the test table in both columns, the readings of sizes and
// dates, what a Reply, Forward or Redirect rule hands to the composition, and the mail-loop
// guard for replies that nobody looks at (RFC 3834).
#include <gtest/gtest.h>

#include "rules/rule_engine.h"

namespace kel {
namespace {

// Fields not set here keep RuleRecord's defaults. RuleType is among them, since RuleTestPasses
// takes the action as an argument of its own. Left at 0, equals means that the phrase is searched
// inside the text, and checkAddress that From and Sender rules look at the name.
RuleRecord Rule(qint16 checkType, const QString& content, qint16 equals = 0,
                qint16 checkAddress = 0) {
    RuleRecord r;
    r.Name = QStringLiteral("r");
    r.CheckType = checkType;
    r.Content = content;
    r.Equals = equals;
    r.CheckAddress = checkAddress;
    return r;
}

// Like the builders below, fills one part of the message and leaves the rest at its defaults, so a
// rule that read a different field would miss the text its row expects.
MessageInfo Subject(const QString& subject) {
    MessageInfo m;
    m.Subject = subject;
    return m;
}

MessageInfo From(const QString& address, const QString& name) {
    MessageInfo m;
    m.FromAddress = address;
    m.FromName = name;
    return m;
}

// The From pair is left unset, as From leaves the Sender pair unset: the rows that cross the two
// show that neither stands in for the other.
MessageInfo Sender(const QString& address, const QString& name) {
    MessageInfo m;
    m.SenderAddress = address;
    m.SenderName = name;
    return m;
}

// A message passes when it is strictly larger: against 1000, 1001 passes and 1000 does not. A size
// of 0 is compared like others, so it fails 1000 but passes -1. A rule text outside 32 bits fails,
// even 2147483648 against the largest size.
MessageInfo Size(qint32 size) {
    MessageInfo m;
    m.Size = size;
    return m;
}

// The check counts the message from the start of its day. At 23:59:59 it still stands at second 0
// of 22 December, so a rule of 2026-12-22 00:00:01 is later and passes, while the plain 2026-12-22
// is the same moment and fails.
MessageInfo Dated(const QString& reduced) {
    MessageInfo m;
    m.Date = reduced;
    return m;
}

// Runs each row as Delete and as Send, which judge edge cases differently. The columns part in
// three rows: an empty phrase, with or without Equals, passes a subject that is not empty for
// Delete but not for Send, and CheckEvery passes for Send but not for Delete.
TEST(RuleTestPasses, BothColumnsOfTheTestTable) {
    struct Case {
        const char* what;
        RuleRecord rule;
        MessageInfo message;
        bool deletePasses;
        bool sendPasses;
    };
    // Only an Equals of 1 compares the whole subject; 0 and -1 search inside it. Address checks
    // compare the whole address although Equals is 0: an empty rule text fails for a@x, where a
    // search would find it, and passes when the message has no address. With names it is the
    // reverse: an empty text passes a name that is there and fails a missing one. Check types 6
    // and -1 belong to no check and fail for both actions.
    const Case cases[] = {
        // Subject.
        {"equals regardless of case", Rule(CheckSubject, "re: hello", 1), Subject("RE: HELLO"),
         true, true},
        {"equals: more is not equal", Rule(CheckSubject, "re: hello", 1),
         Subject("RE: HELLO AGAIN"), false, false},
        {"contains", Rule(CheckSubject, "re: hello", 0), Subject("RE: HELLO AGAIN"), true, true},
        {"contains, equal", Rule(CheckSubject, "re: hello", 0), Subject("RE: HELLO"), true, true},
        {"Equals other than 1 contains", Rule(CheckSubject, "hello", -1), Subject("Hello you"),
         true, true},
        {"no match", Rule(CheckSubject, "offer", 0), Subject("News"), false, false},
        {"empty phrase", Rule(CheckSubject, "", 0), Subject("News"), true, false},
        {"empty phrase with Equals", Rule(CheckSubject, "", 1), Subject("News"), true, false},
        {"empty subject", Rule(CheckSubject, "", 0), Subject(""), false, false},
        {"empty subject, phrase", Rule(CheckSubject, "x", 0), Subject(""), false, false},
        {"accented letters", Rule(CheckSubject, "caf\u00e9", 0), Subject("CAF\u00c9 NOIR"), true,
         true},
        // From.
        {"From name contains", Rule(CheckFrom, "ann"), From("a@x.org", "Joanne Smith"), true, true},
        {"From name, empty text", Rule(CheckFrom, ""), From("a@x.org", "Ann"), true, true},
        {"From name missing", Rule(CheckFrom, ""), From("a@x.org", ""), false, false},
        {"From name is not the address", Rule(CheckFrom, "x.org"), From("a@x.org", "Ann"), false,
         false},
        {"From address equals regardless of case", Rule(CheckFrom, "ANN@Example.org", 0, 1),
         From("ann@example.ORG", "Ann"), true, true},
        {"From address only equals", Rule(CheckFrom, "ann@example.org", 0, 1),
         From("joanne@example.org", "Jo"), false, false},
        {"From address, empty text, no address", Rule(CheckFrom, "", 0, 1), From("", "Ann"), true,
         true},
        {"From address, empty text, an address", Rule(CheckFrom, "", 0, 1), From("a@x", "Ann"),
         false, false},
        {"From name not the Sender's", Rule(CheckFrom, "bob"), Sender("bob@x", "Bob"), false,
         false},
        // Sender.
        {"Sender name contains", Rule(CheckSender, "list"), Sender("l@x", "The List"), true, true},
        {"Sender name missing", Rule(CheckSender, ""), Sender("l@x", ""), false, false},
        {"Sender address", Rule(CheckSender, "l@x", 0, 1), Sender("L@X", "The List"), true, true},
        {"Sender address, From's", Rule(CheckSender, "a@x", 0, 1), From("a@x", "Ann"), false,
         false},
        // Size.
        {"size above", Rule(CheckSize, "1000"), Size(1001), true, true},
        {"size equal", Rule(CheckSize, "1000"), Size(1000), false, false},
        {"size not fetched", Rule(CheckSize, "1000"), Size(0), false, false},
        {"size with blanks", Rule(CheckSize, " 1000 "), Size(1001), true, true},
        {"size negative", Rule(CheckSize, "-1"), Size(0), true, true},
        {"size empty", Rule(CheckSize, ""), Size(5), false, false},
        {"size letters", Rule(CheckSize, "1k"), Size(5000), false, false},
        {"size fraction", Rule(CheckSize, "0.5"), Size(5000), false, false},
        {"size past 32 bits", Rule(CheckSize, "2147483648"), Size(2147483647), false, false},
        {"size below 32 bits", Rule(CheckSize, "-2147483649"), Size(0), false, false},
        // Date: the message's day at its start is earlier than the rule's moment.
        {"day before", Rule(CheckDate, "2026-12-23"), Dated(" 22 Dec 2026 13:38:55"), true, true},
        {"same day", Rule(CheckDate, "2026-12-22"), Dated(" 22 Dec 2026 13:38:55"), false, false},
        {"same day, a second in", Rule(CheckDate, "2026-12-22 00:00:01"),
         Dated(" 22 Dec 2026 23:59:59"), true, true},
        {"same day, later time", Rule(CheckDate, "22 Dec 2026 13:00"), Dated(" 22 Dec 2026 18:00"),
         true, true},
        {"day after", Rule(CheckDate, "2026-12-21 23:59"), Dated(" 22 Dec 2026 00:00:00"), false,
         false},
        {"ISO with T", Rule(CheckDate, "2026-12-22T00:01"), Dated(" 22 Dec 2026"), true, true},
        {"two-digit year", Rule(CheckDate, "1999-01-01"), Dated(" 31 Dec 98 10:00"), true, true},
        {"rule date unreadable", Rule(CheckDate, "yesterday"), Dated(" 22 Dec 2026"), false, false},
        {"message date unreadable", Rule(CheckDate, "2030-01-01"), Dated(" sometime"), false,
         false},
        {"message without date", Rule(CheckDate, "2030-01-01"), Dated(""), false, false},
        // Every message, and what no table row covers.
        {"every message", Rule(CheckEvery, ""), Subject(""), false, true},
        {"check type 6", Rule(6, ""), Subject("x"), false, false},
        {"check type -1", Rule(-1, ""), Subject("x"), false, false},
    };
    for (const Case& c : cases) {
        // Names the failing row; without it, failures in the loop would all point at the same two
        // lines.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RuleTestPasses(RuleAction::Delete, c.rule, c.message), c.deletePasses);
        EXPECT_EQ(RuleTestPasses(RuleAction::Send, c.rule, c.message), c.sendPasses);
    }
}

// Texts are compared in upper case with the whole Unicode case mapping, whether or not they
// are ASCII: letters whose upper case is longer or is an ASCII letter match as their upper
// case, and a text that is ASCII on one side only still finds its match.
TEST(RuleTestPasses, TextsCompareByTheirWholeUpperCase) {
    struct Case {
        const char* what;
        RuleRecord rule;
        MessageInfo message;
        bool passes;
    };
    // The sharp s becomes SS, so Straß turns into STRASS, six letters, and does not equal STRAS.
    // U+FB00 likewise becomes FF, which makes OFFICE. The Kelvin sign is itself a capital and
    // stays as it is, so it does not match K. Both small sigmas share one capital. An accented e
    // keeps its accent in upper case, so it matches no plain E in either direction.
    const Case cases[] = {
        {"sharp s contains its upper case", Rule(CheckSubject, "STRASSE"),
         Subject("Die Stra\u00dfe"), true},
        {"sharp s in the phrase", Rule(CheckSubject, "stra\u00dfe"), Subject("STRASSE 5"), true},
        {"sharp s equals its upper case", Rule(CheckSubject, "strasse", 1),
         Subject("Stra\u00dfe"), true},
        {"sharp s is two letters long", Rule(CheckSubject, "stras", 1), Subject("Stra\u00df"),
         false},
        {"dotless i is I", Rule(CheckFrom, "KIM"), From("k@x", "k\u0131m"), true},
        {"long s is S", Rule(CheckSender, "ASK"), Sender("a@x", "a\u017fk"), true},
        {"ligature fi is FI", Rule(CheckSubject, "OFFICE"), Subject("O\ufb00ice"), true},
        {"Kelvin sign is not K", Rule(CheckSubject, "k"), Subject("5 \u212a"), false},
        {"final sigma", Rule(CheckFrom, "\u03a3\u039f\u03a6\u039f\u03a3"),
         From("s@x", "\u03c3\u03bf\u03c6\u03bf\u03c2"), true},
        {"accented phrase, ASCII subject", Rule(CheckSubject, "caf\u00e9"), Subject("CAFE"),
         false},
        {"ASCII phrase, accented subject", Rule(CheckSubject, "cafe"), Subject("Caf\u00e9"),
         false},
        {"address with a non-ASCII letter", Rule(CheckFrom, "J\u00d6RG@X.DE", 0, 1),
         From("j\u00f6rg@x.de", "J"), true},
        {"ASCII address, other length", Rule(CheckFrom, "ann@x.de", 0, 1),
         From("ann@x.dee", "Ann"), false},
        {"ASCII phrase whose letters are all there", Rule(CheckSubject, "tea"),
         Subject("eat at 8"), false},
        {"ASCII phrase at the end", Rule(CheckSubject, "@LIST]"), Subject("[news@list]"), true},
        // ASCII texts are searched without an upper-case copy.
        {"ASCII phrase after a false start", Rule(CheckSubject, "aab"), Subject("xaAAb"), true},
        {"ASCII phrase cut off at the end", Rule(CheckSubject, "news!"), Subject("big NEWS"),
         false},
        {"ASCII phrase longer than the subject", Rule(CheckSubject, "abcd"), Subject("abc"),
         false},
        {"ASCII phrase is the whole subject", Rule(CheckSubject, "Re: Hi"), Subject("RE: HI"),
         true},
        {"digits and signs compare as they are", Rule(CheckFrom, "[1-2]"),
         From("a@x", "Team [1-2] b"), true},
        {"empty phrase, ASCII subject", Rule(CheckSubject, ""), Subject("anything"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Delete alone is run, so the last row's empty phrase passes. The ASCII rows probe the
        // search: in xaAAb the phrase aab fits two letters from index 1, fails on the third and is
        // found from index 2. In "big NEWS" the phrase news! fits up to the end, where the search
        // has to stop.
        EXPECT_EQ(RuleTestPasses(RuleAction::Delete, c.rule, c.message), c.passes);
    }
}

TEST(ParseRuleSize, WholeNumbersInThe32BitRange) {
    struct Case {
        QString content;
        // Empty means that the text cannot be read. This is kept apart from 0, which is a size of
        // its own and the first row's answer.
        std::optional<qint32> size;
    };
    // The rows around the upper limit fix the range: 2147483647 is read and 2147483648 is not. The
    // lowest value comes from numeric_limits, since -2147483648 in C++ is a minus sign applied to
    // a literal that does not fit a 32-bit int.
    const Case cases[] = {
        {"0", 0},
        {"1000", 1000},
        {"+7", 7},
        {"-7", -7},
        {"  12\t", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<qint32>::min()},
        {"2147483648", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"1 000", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12.0", std::nullopt},
        {"\u0661\u0662", std::nullopt},  // digits of another script
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        EXPECT_EQ(ParseRuleSize(c.content), c.size);
    }
}

TEST(ParseMessageDate, TheFormsTheCheckLeaves) {
    struct Case {
        QString reduced;
        QDate day;  // invalid = unreadable
    };
    // The time does not enter the result but is still checked, so 25:00, 13:60 or a lone 13 make
    // the whole text unreadable. A zone such as EST does not move the day. Of the short years, 98
    // is 1998, 07 is 2007, and 107 is added to 1900, which gives 2007 as well. The month needs at
    // least three letters, and 29 February needs a leap year: 2028 has one, 2027 does not.
    const Case cases[] = {
        {" 22 Dec 2026 13:38:55", QDate(2026, 12, 22)},
        {" 22 Dec 2026 13:38", QDate(2026, 12, 22)},
        {" 22 Dec 2026", QDate(2026, 12, 22)},
        {"22 Dec 2026 13:38:55", QDate(2026, 12, 22)},  // "GMT" cut off
        {" 2 Jan 2027 01:02:03 UT", QDate(2027, 1, 2)},
        {" 02 jan 2027 01:02:03 EST", QDate(2027, 1, 2)},
        {"Tue, 22 Dec 2026 13:38:55", QDate(2026, 12, 22)},
        {" 22 December 2026 13:38", QDate(2026, 12, 22)},
        {" 29 Feb 2028 12:00", QDate(2028, 2, 29)},
        {" 31 Dec 98 10:00", QDate(1998, 12, 31)},
        {" 1 Jan 07 10:00", QDate(2007, 1, 1)},
        {" 1 Jan 107 10:00", QDate(2007, 1, 1)},
        {" 29 Feb 2027 12:00", QDate()},
        {" 32 Dec 2026", QDate()},
        {" 22 Dex 2026", QDate()},
        {" 22 De 2026", QDate()},
        {" 22 Dec", QDate()},
        {" 22 Dec 20261", QDate()},
        {" 22 Dec 2026 25:00", QDate()},
        {" 22 Dec 2026 13:60", QDate()},
        {" 22 Dec 2026 13", QDate()},
        {"2026", QDate()},  // "2026-12-22" as the check cuts it
        {"", QDate()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reduced.toStdString());
        const std::optional<QDate> day = ParseMessageDate(c.reduced);
        // A refused text gives an empty optional, which value_or turns into the null date that the
        // table uses for unreadable, so one comparison covers both outcomes.
        EXPECT_EQ(day.value_or(QDate()), c.day);
        // The wizard proposes a message's Date text for a date rule: the rule reads it as
        // that day (at its time), and refuses what the message reader refuses.
        const std::optional<RuleMoment> rule = ParseRuleDate(c.reduced);
        EXPECT_EQ(rule.has_value(), c.day.isValid());
        if (rule) {
            // A moment is a count of seconds in which a day starts at its Julian day number times
            // 86400. Whole-number division drops the time: 13:38:55 adds 49135 seconds, less than
            // 86400, so the day comes out unchanged.
            EXPECT_EQ(QDate::fromJulianDay(*rule / 86400), c.day);
        }
    }
}

TEST(ParseRuleDate, IsoAndDayMonthYearWithOrWithoutTime) {
    const QDate d(2026, 12, 22);
    struct Case {
        QString content;
        std::optional<RuleMoment> moment;
    };
    // MomentOf without seconds is the start of the day; 7:05 adds 7 * 3600 + 5 * 60 = 25500. The
    // ISO date needs two-digit months and days, so 2026-1-2 is refused, though the hour may have
    // one digit. A word after the ISO date is refused, as with noon, while after day, month and
    // year it is dropped like a zone name, as with later. EST does not shift the moment: 01:02
    // stays at 3720 seconds.
    const Case cases[] = {
        {"2026-12-22", MomentOf(d)},
        {" 2026-12-22 ", MomentOf(d)},
        {"2026-12-22 13:38", MomentOf(d, 13 * 3600 + 38 * 60)},
        {"2026-12-22 13:38:55", MomentOf(d, 13 * 3600 + 38 * 60 + 55)},
        {"2026-12-22T13:38:55", MomentOf(d, 13 * 3600 + 38 * 60 + 55)},
        {"2026-12-22 7:05", MomentOf(d, 7 * 3600 + 5 * 60)},
        {"22 Dec 2026", MomentOf(d)},
        {"22 dec 2026 13:38", MomentOf(d, 13 * 3600 + 38 * 60)},
        {"1 March 2026", MomentOf(QDate(2026, 3, 1))},
        {"2026-02-30", std::nullopt},
        {"2026-12-22 24:00", std::nullopt},
        {"2026-12-22 13", std::nullopt},
        {"2026-12-22 noon", std::nullopt},
        {"2026-1-2", std::nullopt},
        // As a message's Date text: a two-digit year, a weekday, a zone name left behind.
        {"22 Dec 26", MomentOf(d)},
        {"Tue, 22 Dec 2026 13:38:55 UT", MomentOf(d, 13 * 3600 + 38 * 60 + 55)},
        {" 2 Jan 07 01:02 EST", MomentOf(QDate(2007, 1, 2), 3600 + 120)},
        {"22 Dec 2026 later", MomentOf(d)},
        {"22 Dec 2026 13", std::nullopt},
        {"22.12.2026", std::nullopt},
        {"12/22/2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        EXPECT_EQ(ParseRuleDate(c.content), c.moment);
    }
}

TEST(DecideSend, PrefixesFlagsAndTheForwardWindow) {
    auto rule = [](qint16 type, qint16 popUp, qint16 quote) {
        RuleRecord r;
        r.RuleType = type;
        r.PopUp = popUp;
        r.Quote = quote;
        return r;
    };
    struct Case {
        const char* what;
        RuleRecord rule;
        QString subject;
        SendDecision expected;  // sendNow, prefix, include, quote
    };
    // Reply and Forward leave out the prefix when the subject already begins with it, blank
    // included and regardless of case: RE: News gets none, Re:News still gets one. A reply
    // includes and quotes the message when Quote is not 0, so -1 works like 1. Forward opens the
    // window and quotes even with PopUp and Quote at 0. Redirect follows PopUp, adds no prefix and
    // includes the message unquoted even when Quote is 1.
    const Case cases[] = {
        {"reply", rule(RuleReply, 0, 1), "News", {true, "Re: ", true, true}},
        {"reply to RE:", rule(RuleReply, 0, 1), "RE: News", {true, "", true, true}},
        {"reply to re:", rule(RuleReply, 1, 1), "re: News", {false, "", true, true}},
        {"reply to Re: without blank",
         rule(RuleReply, 0, 1),
         "Re:News",
         {true, "Re: ", true, true}},
        {"reply to empty subject", rule(RuleReply, 0, 1), "", {true, "Re: ", true, true}},
        {"reply without quote", rule(RuleReply, 0, 0), "News", {true, "Re: ", false, false}},
        {"reply, Quote -1", rule(RuleReply, 1, -1), "News", {false, "Re: ", true, true}},
        {"forward, PopUp 0 still opens the window",
         rule(RuleForward, 0, 0),
         "News",
         {false, "Fwd: ", true, true}},
        {"forward fwd:", rule(RuleForward, 1, 0), "fwd: News", {false, "", true, true}},
        {"forward Fwd without blank",
         rule(RuleForward, 1, 0),
         "Fwd:News",
         {false, "Fwd: ", true, true}},
        {"redirect at once", rule(RuleRedirect, 0, 1), "News", {true, "", true, false}},
        {"redirect in a window", rule(RuleRedirect, 1, 0), "RE: News", {false, "", true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SendDecision d = DecideSend(c.rule, c.subject);
        EXPECT_EQ(d.sendNow, c.expected.sendNow);
        EXPECT_EQ(d.prefix, c.expected.prefix);
        EXPECT_EQ(d.include, c.expected.include);
        EXPECT_EQ(d.quote, c.expected.quote);
    }
}

TEST(AutoReplyAllowed, PassesOverWhatWouldStartALoop) {
    // Ends with the line break of its last field and without the blank line that closes a header.
    // A row can therefore append a field, or begin with a further line break to put what follows
    // into the body.
    const QByteArray plain = "From: Ann <ann@example.org>\r\nSubject: hello\r\n";
    struct Case {
        const char* what;
        QByteArray header;
        bool allowed;
    };
    // When Auto-Submitted is present, only no lets the reply through, with or without a comment;
    // an empty value stops it, and a value folded onto the next line is still read. Sender
    // addresses are judged by the whole part before the @, so postmasters@ passes, and postmaster
    // as a display name does not matter. List-Id and List-Unsubscribe stop the reply, List-Post
    // alone does not.
    const Case cases[] = {
        {"a person's message", plain, true},
        {"Auto-Submitted: no", plain + "Auto-Submitted: no\r\n", true},
        {"Auto-Submitted: No (comment)", plain + "auto-submitted: No (by hand)\r\n", true},
        {"Auto-Submitted: auto-replied", plain + "Auto-Submitted: auto-replied\r\n", false},
        {"Auto-Submitted: auto-generated", plain + "AUTO-SUBMITTED: Auto-Generated\r\n", false},
        {"Auto-Submitted with parameters", plain + "Auto-Submitted: auto-notified; owner=x\r\n",
         false},
        {"Auto-Submitted empty", plain + "Auto-Submitted:\r\n", false},
        {"Auto-Submitted folded", plain + "Auto-Submitted:\r\n auto-replied\r\n", false},
        {"Precedence: bulk", plain + "Precedence: bulk\r\n", false},
        {"Precedence: JUNK", plain + "Precedence: JUNK\r\n", false},
        {"Precedence: list", plain + "precedence:list\r\n", false},
        {"Precedence: first-class", plain + "Precedence: first-class\r\n", true},
        {"List-Id", plain + "List-Id: Talk <talk.example.org>\r\n", false},
        {"List-Unsubscribe", plain + "List-Unsubscribe: <mailto:u@example.org>\r\n", false},
        {"List-Post only", plain + "List-Post: <mailto:talk@example.org>\r\n", true},
        {"empty return path", "Return-Path: <>\r\n" + plain, false},
        {"empty return path with blanks", "Return-Path: < >\r\n" + plain, false},
        {"a return path", "Return-Path: <ann@example.org>\r\n" + plain, true},
        {"MAILER-DAEMON return path", "Return-Path: <MAILER-DAEMON@mx.example.org>\r\n" + plain,
         false},
        {"MAILER-DAEMON in From",
         "From: Mail Delivery System <Mailer-Daemon@mx.example.org>\r\nSubject: failed\r\n", false},
        {"postmaster in From", "From: postmaster@example.org\r\nSubject: x\r\n", false},
        {"postmaster in Sender", plain + "Sender: POSTMASTER@example.org\r\n", false},
        {"postmaster only as a name", "From: \"postmaster\" <ann@example.org>\r\n", true},
        {"a lookalike", "From: postmasters@example.org\r\n", true},
        {"fields in the body do not count", plain + "\r\nPrecedence: bulk\r\nList-Id: x\r\n", true},
        {"LF line ends", "From: a@x\nList-Id: <l.x>\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AutoReplyAllowed(c.header), c.allowed);
    }
}

}  // namespace
}  // namespace kel
