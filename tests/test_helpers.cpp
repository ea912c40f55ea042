// Text, address and placement helpers, and the header-value helpers of the socket transfer.
#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include "mailbox/socket_transfer.h"
#include "text/helpers.h"

namespace kel {
namespace {

// Feeds literal inputs to the mail text helpers, the hex and XOR functions, the two window
// placement functions and a file test, and compares each result exactly. Rows of this struct are
// pairs of UTF-8 strings that CheckAll passes through one function; tests that need numbers,
// rectangles or NUL characters declare a local Case and loop themselves. No state is shared
// between tests, so their order does not matter. A row cannot hold an embedded NUL, because both
// fields are C strings.
struct TextCase {
    const char* input;
    const char* expected;
};

// Runs `f` over every case of `cases`, naming the failing input.
template <typename F, size_t N>
void CheckAll(const TextCase (&cases)[N], F f) {
    for (const TextCase& c : cases) {
        // The trace lasts for one loop pass, so a failure names its own row and no other.
        SCOPED_TRACE(testing::Message() << "input: \"" << c.input << '"');
        // EXPECT, not ASSERT, lets the remaining rows run after a mismatch. A null and an empty
        // QString compare equal, so an expected "" accepts both.
        EXPECT_EQ(f(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected));
    }
}

// The rows fix the order of choice: a quoted part, then a part in parentheses, then the text
// before "<", then the whole input. Trailing blanks go but leading ones stay, and a bare
// "<address>" yields an empty name, not the address.
TEST(ExtractName, TakesTheDisplayName) {
    const TextCase cases[] = {
        {"", ""},
        {"\"Ann Lee\" <ann@example.org>", "Ann Lee"},
        {"\"Ann Lee  \" <ann@example.org>", "Ann Lee"},
        {"Ann Lee <ann@example.org>", "Ann Lee"},
        {"ann@example.org (Ann Lee)", "Ann Lee"},
        {"ann@example.org", "ann@example.org"},
        {"ann@example.org   ", "ann@example.org"},
        {"<ann@example.org>", ""},
        {"  Ann <ann@example.org>", "  Ann"},
        {"Ann (work) <ann@example.org>", "work"},
        // The first quoted part wins; nothing after it is looked at.
        {"\"Ann\" (x) <ann@example.org>", "Ann"},
        // Unmatched delimiters keep the text after the opening one.
        {"\"Ann Lee <ann@example.org>", "Ann Lee <ann@example.org>"},
        {"\"", ""},
        {"ann@example.org (Ann Lee", "Ann Lee"},
        {"(", ""},
        {"Ann <ann@example.org", "Ann"},
        {"Ann > x", "Ann > x"},
    };
    CheckAll(cases, ExtractName);
}

// Here "<" is looked for first, and the result runs from it to the next ">". Without a "<", the
// text before "(" is taken, or the whole input; a lone ">" delimits nothing.
TEST(ExtractAddress, TakesTheMailboxAddress) {
    const TextCase cases[] = {
        {"", ""},
        {"Ann Lee <ann@example.org>", "ann@example.org"},
        {"\"Ann Lee\" <ann@example.org>", "ann@example.org"},
        {"<ann@example.org  >", "ann@example.org"},
        {"ann@example.org (Ann Lee)", "ann@example.org"},
        {"ann@example.org", "ann@example.org"},
        {"ann@example.org  ", "ann@example.org"},
        // Quotes are not looked at: a "<" inside the name starts the address.
        {"\"A <b\" <ann@example.org>", "b\" <ann@example.org"},
        // Unmatched delimiters.
        {"Ann <ann@example.org", "ann@example.org"},
        {"<", ""},
        {"ann@example.org (Ann", "ann@example.org"},
        {"ann@example.org > x", "ann@example.org > x"},
    };
    CheckAll(cases, ExtractAddress);
}

// Only CR LF CR LF counts as the empty line, so text with bare LFs comes back whole, as does text
// with no empty line. Later empty lines belong to the body.
TEST(ExtractBody, TakesTheTextAfterTheFirstEmptyLine) {
    const TextCase cases[] = {
        {"", ""},
        {"Subject: x\r\n\r\nbody\r\n", "body\r\n"},
        {"Subject: x\r\n\r\n", ""},
        {"Subject: x\r\n\r\nfirst\r\n\r\nsecond", "first\r\n\r\nsecond"},
        {"Subject: x\r\nno body", "Subject: x\r\nno body"},
        {"Subject: x\n\nbody", "Subject: x\n\nbody"},
        {"\r\n\r\n", ""},
    };
    CheckAll(cases, ExtractBody);
}

// A mark goes at the start and after each CR LF; a lone CR or LF starts no new line. Text ending
// in CR LF therefore gains a mark for its empty last line, while empty text gets none.
TEST(QuoteText, PutsAMarkBeforeEveryLine) {
    const TextCase cases[] = {
        {"", ""},
        {"a", ">a"},
        {"a\r\nb", ">a\r\n>b"},
        {"a\r\n", ">a\r\n>"},
        {"\r\n\r\n", ">\r\n>\r\n>"},
        {"a\nb", ">a\nb"},
        {"a\rb", ">a\rb"},
        {">a", ">>a"},
    };
    CheckAll(cases, QuoteText);
}

// Digits are counted per character, not per UTF-8 byte: the two bytes C3 BF are the single
// character U+00FF and give "FF".
TEST(HexEncode, GivesTwoUpperCaseDigitsPerCharacter) {
    const TextCase cases[] = {
        {"", ""},
        {"abc", "616263"},
        {"\n", "0A"},
        {"\xc3\xbf", "FF"},
        // U+0100 and above keep their low byte.
        {"\xc4\x80", "00"},
    };
    CheckAll(cases, HexEncode);
    // Checked outside the table because a C string would end at the NUL and test the empty input
    // instead.
    EXPECT_EQ(HexEncode(QString(QChar(u'\0'))), QStringLiteral("00"));
}

// A pair is worth its leading valid digits, or 0 if it has none: "4G" gives 4, "G4" gives 0, and
// "-1" gives 0 because a sign is not a digit. An odd last digit stands alone, so "414" is "A"
// followed by character 4.
TEST(HexDecode, ReadsPairsAndCopesWithBadDigits) {
    struct Case {
        const char* hex;
        QString expected;
    };
    const Case cases[] = {
        {"", QString()},
        {"616263", QStringLiteral("abc")},
        {"0A", QStringLiteral("\n")},
        {"0a", QStringLiteral("\n")},
        {"ff", QString(QChar(0xFF))},
        {"414", QStringLiteral("A") + QChar(4)},
        {"4G", QString(QChar(4))},  // leading valid digit only
        {"G4", QString(QChar(0))},  // no leading valid digit
        {"ZZ41", QString(QChar(0)) + u'A'},
        {"-1", QString(QChar(0))},
        {"00", QString(QChar(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(HexDecode(QString::fromLatin1(c.hex)), c.expected);
    }
}

TEST(HexDecode, UndoesHexEncode) {
    QString all;
    // Codes 0 to 255 are the range in which the round trip holds; above it HexEncode drops the
    // high byte.
    for (int code = 0; code < 256; ++code) all.append(QChar(char16_t(code)));
    EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

TEST(XorWithKey, IsItsOwnInverse) {
    const QString key = QStringLiteral("wyx");
    // The lengths lie below, at and above the key's three letters. The last text repeats the key,
    // so it scrambles to NULs alone, and the size check shows that they are kept.
    for (const QString& text : {QString(), QStringLiteral("s"), QStringLiteral("secret"),
                                QStringLiteral("p\xe4ss w\xf6rd!"), QStringLiteral("wyxwyxw")}) {
        SCOPED_TRACE(text.toStdString());
        const QString scrambled = XorWithKey(text, key);
        EXPECT_EQ(scrambled.size(), text.size());
        EXPECT_EQ(XorWithKey(scrambled, key), text);
    }
}

TEST(XorWithKey, UsesTheKeyCyclicallyFromItsFirstCharacter) {
    EXPECT_EQ(XorWithKey(QStringLiteral("wyx"), QStringLiteral("wyx")), QString(3, QChar(0)));
    // Positions 1, 4, 7 use the first key letter.
    const QString out = XorWithKey(QStringLiteral("wwwwwww"), QStringLiteral("wyx"));
    // ASSERT stops the test here, since the loops below index up to 6.
    ASSERT_EQ(out.size(), 7);
    for (int i : {0, 3, 6}) EXPECT_EQ(out[i], QChar(0)) << i;
    for (int i : {1, 2, 4, 5}) EXPECT_NE(out[i], QChar(0)) << i;
    // An empty key must leave the text as it is; there is no key length to cycle through.
    EXPECT_EQ(XorWithKey(QStringLiteral("abc"), QString()), QStringLiteral("abc"));
}

TEST(FitIntoArea, ShrinksAndBringsBackWhatTheScreenCannotShow) {
    // The area ends at x = 1280 and y = 30 + 770 = 800. A window wholly to the right thus lands at
    // 1280 - 400 = 880, and one wholly below at 800 - 300 = 500.
    const QRect area(0, 30, 1280, 770);  // a panel of 30 pixels at the top
    struct Case {
        const char* name;
        QRect outer;
        QRect fitted;
    } cases[] = {
        {"fits", QRect(100, 100, 400, 300), QRect(100, 100, 400, 300)},
        {"partly off at the right stays", QRect(1000, 100, 400, 300), QRect(1000, 100, 400, 300)},
        {"partly off at the left stays", QRect(-200, 100, 400, 300), QRect(-200, 100, 400, 300)},
        {"too wide and high", QRect(0, 30, 3000, 2000), QRect(0, 30, 1280, 770)},
        {"too wide, partly off", QRect(-50, 60, 3000, 300), QRect(-50, 60, 1280, 300)},
        {"entirely right of the screen", QRect(5000, 100, 400, 300), QRect(880, 100, 400, 300)},
        {"entirely below", QRect(100, 2000, 400, 300), QRect(100, 500, 400, 300)},
        {"entirely above and left", QRect(-900, -900, 400, 300), QRect(0, 30, 400, 300)},
        {"title bar under the panel", QRect(100, 10, 400, 300), QRect(100, 30, 400, 300)},
        {"title bar above the screen", QRect(100, -20, 400, 300), QRect(100, 30, 400, 300)},
        {"on a second screen is off this one", QRect(1400, 100, 400, 300),
         QRect(880, 100, 400, 300)},
    };
    // Sideways, a window that is still partly visible keeps its place. A top edge above y = 30 is
    // pulled down even if most of the window shows, so that its title bar can be reached.
    for (const Case& c : cases) EXPECT_EQ(FitIntoArea(c.outer, area), c.fitted) << c.name;
    // With an empty area there is nothing to fit into, and the rectangle comes back unchanged.
    EXPECT_EQ(FitIntoArea(QRect(-900, -900, 400, 300), QRect()), QRect(-900, -900, 400, 300));
}

// The start is owner position plus half the size difference. For "right edge" that is 1320 + (600
// - 700) / 2 = 1270; the window would end at 1970, so it moves back by 50 to 1220.
TEST(CenteredPosition, CentresAndPullsBackAtTheRightAndBottomOnly) {
    struct Case {
        const char* name;
        QRect owner;
        QSize window;
        QPoint expected;
    };
    const QRect screen(0, 0, 1920, 1080);
    const Case cases[] = {
        {"centred", QRect(100, 100, 800, 600), QSize(400, 200), QPoint(300, 300)},
        // Owner touching the right screen edge: the window's right edge lands on it.
        {"right edge", QRect(1320, 100, 600, 400), QSize(700, 200), QPoint(1220, 200)},
        {"bottom edge", QRect(100, 780, 600, 300), QSize(200, 400), QPoint(300, 680)},
        // No correction at the left or top edge.
        {"left edge", QRect(-300, -200, 400, 300), QSize(200, 100), QPoint(-200, -100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CenteredPosition(c.owner, c.window, screen), c.expected);
    }
    const QPoint atRight = CenteredPosition(QRect(1320, 100, 600, 400), QSize(700, 200), screen);
    // left() + width() gives the true edge, 1920; QRect::right() is one less.
    EXPECT_EQ(atRight.x() + 700, screen.left() + screen.width());
    // A second screen to the right of the first.
    EXPECT_EQ(
        CenteredPosition(QRect(3240, 0, 600, 400), QSize(700, 200), QRect(1920, 0, 1920, 1080)),
        QPoint(3140, 100));
}

TEST(FileExists, NeedsAReadableNonEmptyFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    const QString full = dir.filePath(QStringLiteral("full.txt"));
    {
        // The inner block closes both files before the checks. Until then the "x" may sit in the
        // write buffer, and full.txt would still be empty on disk.
        QFile f(empty);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QFile g(full);
        ASSERT_TRUE(g.open(QIODevice::WriteOnly));
        g.write("x");
    }
    EXPECT_FALSE(FileExists(dir.filePath(QStringLiteral("missing.txt"))));
    EXPECT_FALSE(FileExists(empty));
    EXPECT_TRUE(FileExists(full));
    EXPECT_FALSE(FileExists(dir.path()));
    EXPECT_FALSE(FileExists(QString()));
}

// Only the space character counts as a blank: a tab or line end at the end of the text stays and
// shields the spaces before it.
TEST(TrimTrailingBlanks, RemovesTrailingSpacesOnly) {
    const TextCase cases[] = {
        {"", ""}, {"   ", ""}, {"  a  ", "  a"}, {"a\t", "a\t"}, {"a \r\n", "a \r\n"},
    };
    CheckAll(cases, TrimTrailingBlanks);
}

// Leading spaces and a sign are accepted, and values beyond 32 bits are clamped to its limits.
// Text without a leading number gives 0, which callers cannot tell from a real 0.
TEST(LeadingNumber, ReadsTheNumberAtTheStart) {
    struct Case {
        const char* text;
        long long expected;
    };
    const Case cases[] = {
        {"42 x", 42},
        {"  7", 7},
        {"-1", -1},
        {"+3", 3},
        {"x1", 0},
        {"", 0},
        {"99999999999", 2147483647LL},
        {"-99999999999", -2147483648LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LeadingNumber(QString::fromLatin1(c.text)), c.expected);
    }
}

// An unclosed quote removes the rest of the text. Blanks around a removed part stay, hence the
// double spaces in "a  c  e".
TEST(StripQuoted, RemovesQuotedParts) {
    const TextCase cases[] = {
        {"", ""},           {"\"N\" <A>", " <A>"},  {"a \"b\" c \"d\" e", "a  c  e"},
        {"plain", "plain"}, {"a \"unclosed", "a "},
    };
    CheckAll(cases, StripQuoted);
}

// Fields count from 1, and a number past the last field gives an empty string. A leading separator
// makes field 1 empty, so "<a" has "a" as field 2.
TEST(GetField, TakesTheNthField) {
    struct Case {
        const char* text;
        int n;
        const char* expected;
    };
    const Case cases[] = {
        {"a<b<c", 3, "c"}, {"a<b<c", 1, "a"}, {"a<b<c", 2, "b"}, {"a<b<c", 4, ""}, {"abc", 2, ""},
        {"abc", 1, "abc"}, {"abc", 0, "abc"}, {"", 1, ""},       {"<a", 1, ""},    {"<a", 2, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " n=" << c.n);
        EXPECT_EQ(GetField(QString::fromLatin1(c.text), QStringLiteral("<"), c.n),
                  QString::fromLatin1(c.expected));
    }
}

}  // namespace
}  // namespace kel
