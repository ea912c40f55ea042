// Header text decoding: unfolding, raw 8-bit text, character sets, encoded words in text
// and in address lists, control characters and cutting for display.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "support/qt_printers.h"
#include "support/sanitized.h"
#include "mailbox/mail_check.h"
#include "mailbox/message_ops.h"
#include "mailbox/new_mail.h"
#include "rules/rule_engine.h"
#include "text/header_text.h"

using namespace kel;

namespace {

// Checks the functions that turn raw header bytes into text a user can read, from joining folded
// lines through character sets and encoded words to cutting and stripping for display. Most tests
// walk a table and compare each result with the expected text, and the row's label is printed on a
// mismatch. Functions that work on bytes get the input as it stands, while those that take a
// QString get it through U(). The last test fills one message and asks the list, notice, summary
// and rule code for their texts, so the stripping is also checked where it is used.
struct TextCase {
    const char* label;
    const char* input;
    const char* expected;  // UTF-8
};

// Input that holds raw 8-bit bytes, as in the HeaderBytesToText table, must not pass through here:
// fromUtf8 would turn the invalid bytes into U+FFFD before the function under test saw them.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// The fold's white space goes only when the new line completes an encoded word that the field left
// open. "=?UTF-8?Q?J=C3=" and " BCrgen?=" become one word, while " b c?=" keeps its blank because
// a second blank comes before the "?=".
TEST(AppendContinuationLine, UnfoldsAndMendsAWordSplitByAFold) {
    struct Case {
        const char* label;
        const char* field;
        const char* line;
        const char* unfolded;
    } cases[] = {
        {"the fold's white space stays", "Subject: a", " b", "Subject: a b"},
        {"a tab stays too", "Subject: a", "\tb", "Subject: a\tb"},
        {"a word split inside its text is joined", "Subject: =?UTF-8?Q?J=C3=",
         " BCrgen?= rest", "Subject: =?UTF-8?Q?J=C3=BCrgen?= rest"},
        {"also right after its third question mark", "Subject: =?UTF-8?B?", "\t\tw7w=?=",
         "Subject: =?UTF-8?B?w7w=?="},
        {"a closed word before the fold is not touched", "Subject: =?UTF-8?Q?a?=",
         " =?UTF-8?Q?b?=", "Subject: =?UTF-8?Q?a?= =?UTF-8?Q?b?="},
        {"a line that does not close the word keeps its blank", "Subject: =?UTF-8?Q?a",
         " b c?=", "Subject: =?UTF-8?Q?a b c?="},
        {"a line that closes nothing keeps its blank", "Subject: =?UTF-8?Q?a", " bc",
         "Subject: =?UTF-8?Q?a bc"},
        {"an unfinished charset is not a word", "Subject: =?UTF-8", " ?Q?a?=",
         "Subject: =?UTF-8 ?Q?a?="},
    };
    // The function changes the field in place, so each row starts from its own copy.
    for (const Case& c : cases) {
        QByteArray field(c.field);
        AppendContinuationLine(field, c.line);
        EXPECT_EQ(field, QByteArray(c.unfolded)) << c.label;
    }

    // Three bytes of room are left and the line brings seven. The blank, "a" and "b" fit, so the
    // field ends in "x ab" and "cdef" is dropped.
    QByteArray full(kMaxHeaderFieldLength - 3, 'x');
    AppendContinuationLine(full, " abcdef");
    EXPECT_EQ(full.size(), kMaxHeaderFieldLength);
    EXPECT_TRUE(full.endsWith("x ab"));
    // A field already at the bound takes nothing more, so a long run of folded lines cannot grow
    // it past kMaxHeaderFieldLength.
    AppendContinuationLine(full, " more");
    EXPECT_EQ(full.size(), kMaxHeaderFieldLength);
}

// The choice is made once for the whole text: UTF-8 if all of it is valid, else Windows-1252. In
// the fifth row \303\274 alone would be "ü", but the single \374 after it makes the text invalid
// as UTF-8, so the pair comes out as "Ã¼".
TEST(HeaderBytesToText, AsciiUtf8OrWindows1252) {
    const TextCase cases[] = {
        {"ASCII", "Plain", "Plain"},
        {"valid UTF-8", "K\303\266ln \360\237\216\211", "Köln 🎉"},
        {"Windows-1252", "\223caf\351\224 \200 \226", "“café” € –"},
        {"ISO-8859-1 reads the same", "Gr\374\337e", "Grüße"},
        {"one byte that is not UTF-8 makes it all Windows-1252", "\303\274 \374", "Ã¼ ü"},
        {"a cut UTF-8 sequence", "ab\303", "abÃ"},
        {"overlong UTF-8 is not UTF-8", "\300\257", "À¯"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(HeaderBytesToText(QByteArrayView(c.input)), U(c.expected)) << c.label;
}

// A name that cannot be used gives no text at all, while bad bytes in a known set still give text
// with U+FFFD in their place. The byte after a bad one survives: in the Shift_JIS row \240 is
// replaced and the "a" behind it stays. Reading ISO-8859-1 as Windows-1252 matters for \200 to
// \237, which are control codes in the first; \200\223 thus becomes "€“".
TEST(DecodeCharset, NamesSupersetsAndUnknownSets) {
    struct Case {
        const char* label;
        const char* charset;
        QByteArray bytes;
        // nullopt stands for a refused name, and the comparison keeps that apart from an empty
        // string.
        std::optional<QString> text;
    } cases[] = {
        {"any letter case", "uTf-8", "\303\251", U("é")},
        {"an alias", "latin1", "\351", U("é")},
        {"a language suffix is ignored", "UTF-8*de", "\303\251", U("é")},
        {"ISO-8859-1 is read as Windows-1252", "ISO-8859-1", "\200\223", U("€“")},
        {"US-ASCII is read as Windows-1252", "us-ascii", "\200", U("€")},
        {"GB2312 is read as GB18030", "GB2312", "\201\100", U("丂")},
        {"GBK is read as GB18030", "gbk", "\201\100", U("丂")},
        {"EUC-KR is read as Windows-949", "EUC-KR", "\201\101", U("갂")},
        {"ks_c_5601-1987 as well", "ks_c_5601-1987", "\201\101", U("갂")},
        {"a set Qt lacks goes through iconv", "ISO-8859-16", "\252\376", U("Șț")},
        {"a stateful set", "ISO-2022-JP", "\033$B$3$s\033(B", U("こん")},
        {"bad bytes become U+FFFD", "UTF-8", "a\377b", U("a\uFFFDb")},
        {"a bad byte in a double-byte set", "Shift_JIS", "\223\372\240a", U("日\uFFFDa")},
        {"a sequence cut off at the end", "EUC-JP", "a\305", U("a\uFFFD")},
        {"a bad pair in an alias iconv does not know", "ks_c_5601-1987", "\260\241\201 a", U("가\uFFFD a")},
        {"an unknown set", "x-klingon", "abc", std::nullopt},
        {"a set that never was", "ISO-8859-12", "abc", std::nullopt},
        {"an empty name", "", "abc", std::nullopt},
        {"only a language", "*en", "abc", std::nullopt},
        {"a path is no name", "../../tmp/x", "abc", std::nullopt},
        {"iconv options are no name", "UTF-8//TRANSLIT", "abc", std::nullopt},
        {"a name too long to be one", "x-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "abc", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeCharset(c.bytes, c.charset), c.text) << c.label;
}

// Each replaced character gives one U+FFFD, and only the tab turns into a blank. In the fourth row
// \001, \033 and \177 are replaced while "[2J" stays, since without its escape character it is
// plain text. The bytes \302\205 are the UTF-8 form of U+0085.
TEST(ReplaceControls, NothingBreaksALine) {
    const TextCase cases[] = {
        {"clean text is kept", "a b", "a b"},
        {"a tab is a blank", "a\tb", "a b"},
        {"CR and LF", "a\rb\nc", "a\uFFFDb\uFFFDc"},
        {"other C0 controls and DEL", "\001\033[2J\177", "\uFFFD\uFFFD[2J\uFFFD"},
        {"C1 controls, NEL among them", "a\302\205b\302\233", "a\uFFFDb\uFFFD"},
        {"line and paragraph separators", "a\342\200\250b\342\200\251", "a\uFFFDb\uFFFD"},
        {"letters beyond ASCII stay", "Grüße – 🎉", "Grüße – 🎉"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(ReplaceControls(U(c.input)), U(c.expected)) << c.label;
    // A NUL cannot stand in the table, whose strings end at the first one, so it is built as a
    // QChar.
    EXPECT_EQ(ReplaceControls(QString(QChar(u'\0'))), U("\uFFFD"));
}

// A word that cannot be decoded stays as written, and so do the blanks beside it; blanks vanish
// only between two words that were both decoded. Neighbouring words in the same set have their
// bytes joined before the set is applied: =E2=82 and =AC are no characters by themselves, but
// together they are the three bytes of "€". Control characters are replaced after decoding, so an
// encoded CR LF cannot break a line.
TEST(DecodeEncodedWords, DecodesWhatIsWholeAndKeepsTheRest) {
    const TextCase cases[] = {
        {"no encoded word", "Hello = ? world", "Hello = ? world"},
        {"B in lower case", "=?utf-8?b?w6k=?=", "é"},
        {"Q in lower case, underscore is a blank", "=?utf-8?q?a_b=c3=a9?=", "a bé"},
        {"text around a word", "Re: =?UTF-8?Q?caf=C3=A9?= now", "Re: café now"},
        {"a word right after other text", "Re:=?UTF-8?Q?caf=C3=A9?=", "Re:café"},
        {"blanks and tabs between adjacent words go", "=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab"},
        {"adjacent words in different sets", "=?ISO-8859-1?Q?=E9?= =?KOI8-R?Q?=F0?=", "éП"},
        {"a blank inside a word's text is kept", "=?UTF-8?Q?a_?= =?UTF-8?Q?_b?=", "a  b"},
        {"words apart keep the text between", "=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
        {"a character split between words", "=?UTF-8?Q?=E2=82?= =?UTF-8?Q?=AC?=", "€"},
        {"a B character split between words", "=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", "€"},
        {"a split character in another set", "=?Shift_JIS?Q?=93?= =?Shift_JIS?Q?=FA?=", "日"},
        {"an empty word", "a =?UTF-8?Q?" "?= b", "a  b"},
        {"bad base64", "=?UTF-8?B?w6k*?=", "=?UTF-8?B?w6k*?="},
        {"a bad escape", "=?UTF-8?Q?=G1?=", "=?UTF-8?Q?=G1?="},
        {"a cut escape", "=?UTF-8?Q?a=C?=", "=?UTF-8?Q?a=C?="},
        {"an unknown encoding", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"no end", "=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
        {"a blank in the text", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        {"no charset", "=?" "?Q?abc?=", "=?" "?Q?abc?="},
        {"a broken word next to a good one keeps its blank", "=?UTF-8?Q?=G1?= =?UTF-8?Q?ok?=",
         "=?UTF-8?Q?=G1?= ok"},
        {"an unknown set between good words keeps both blanks",
         "=?UTF-8?Q?a?= =?x-unknown?Q?b?= =?UTF-8?Q?c?=", "a =?x-unknown?Q?b?= c"},
        {"decoded controls are replaced", "=?UTF-8?Q?a=0D=0Ab=09c?=", "a\uFFFD\uFFFDb c"},
        {"a decoded line separator too", "=?UTF-8?B?4oCo?=", "\uFFFD"},
        {"a decoded word may hold anything in text", "=?UTF-8?Q?=22x=22_=3Ca@b=3E?=",
         "\"x\" <a@b>"},
        {"a word starts after a lone =?", "=?=?UTF-8?Q?a?=", "=?a"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(DecodeEncodedWords(U(c.input)), U(c.expected)) << c.label;
}

// Here a word that touches an "@", a dot or letters is left alone, whereas DecodeEncodedWords also
// decodes one right behind "Re:". A decoded comma gets no quotes, unlike in DecodeAddressList,
// since the result is one name and not a list.
TEST(DecodeDisplayName, OnlyWordsThatStandAlone) {
    const TextCase cases[] = {
        {"a name", "=?UTF-8?Q?J=C3=BCrgen?= M.", "Jürgen M."},
        {"part of an address", "=?UTF-8?Q?x?=@example.com", "=?UTF-8?Q?x?=@example.com"},
        {"after a dot", "a.=?UTF-8?Q?x?=", "a.=?UTF-8?Q?x?="},
        {"touching letters", "ab=?UTF-8?Q?x?=", "ab=?UTF-8?Q?x?="},
        {"a name may hold specials", "=?UTF-8?Q?Lee=2C_Ann?=", "Lee, Ann"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(DecodeDisplayName(U(c.input)), U(c.expected)) << c.label;
}

// The decoded list must still split into the same addresses as the encoded one. A decoded comma
// therefore puts the name in quotes, and a decoded angle bracket or quote leaves the word encoded.
// In the "Evil" row, decoding would put "<x@evil>" in front of the real address.
TEST(DecodeAddressList, NamesAreDecodedAndAddressesStayAsTheyStand) {
    // Where a word stands decides what happens to it: inside quotes it is decoded without a second
    // pair, in a comment a decoded parenthesis keeps it encoded, and inside angle brackets it is
    // never decoded. A quote, comment or bracket left open loses none of the text behind it.
    const TextCase cases[] = {
        {"nothing encoded", "a@b, \"C, D\" <c@d>", "a@b, \"C, D\" <c@d>"},
        {"a name", "=?UTF-8?Q?Zo=C3=AB?= <z@example.org>", "Zoë <z@example.org>"},
        {"a name with a comma goes in quotes",
         "=?UTF-8?Q?M=C3=BCller=2C_J?= <j@x>, b@y", "\"Müller, J\" <j@x>, b@y"},
        {"adjacent words with a comma go in one pair of quotes",
         "=?UTF-8?Q?Lee,?= =?UTF-8?Q?_Ann?= <a@x>", "\"Lee, Ann\" <a@x>"},
        {"a name with an angle bracket stays encoded",
         "=?UTF-8?Q?Evil_=3Cx@evil=3E?= <real@x>", "=?UTF-8?Q?Evil_=3Cx@evil=3E?= <real@x>"},
        {"a name with a quote stays encoded", "=?UTF-8?Q?a=22b?= <a@x>", "=?UTF-8?Q?a=22b?= <a@x>"},
        {"inside quotes", "\"=?UTF-8?Q?J=C3=BCrgen?= Jr.\" <j@x>", "\"Jürgen Jr.\" <j@x>"},
        {"inside quotes a decoded quote stays encoded", "\"=?UTF-8?Q?a=22?=\" <a@x>",
         "\"=?UTF-8?Q?a=22?=\" <a@x>"},
        {"an escaped quote does not end the quotes", "\"a\\\" =?UTF-8?Q?=C3=A9?=\" <a@x>",
         "\"a\\\" é\" <a@x>"},
        {"in a comment", "a@x (=?UTF-8?Q?D=C3=B6rte?=)", "a@x (Dörte)"},
        {"in a nested comment", "a@x (x (=?UTF-8?Q?=C3=A9?=) y)", "a@x (x (é) y)"},
        {"a comment with a decoded comma gets quotes", "a@x (=?UTF-8?Q?a=2Cb?=)",
         "a@x (\"a,b\")"},
        {"a comment with a decoded parenthesis stays encoded", "a@x (=?UTF-8?Q?a=29?=)",
         "a@x (=?UTF-8?Q?a=29?=)"},
        {"in angle brackets nothing is decoded", "Ann <=?UTF-8?Q?x?=@example.com>",
         "Ann <=?UTF-8?Q?x?=@example.com>"},
        {"a bare address is not decoded", "=?UTF-8?Q?x?=@example.com, =?UTF-8?Q?y?= <y@z>",
         "=?UTF-8?Q?x?=@example.com, y <y@z>"},
        {"unmatched delimiters keep the rest", "=?UTF-8?Q?a?= <b@c", "a <b@c"},
        {"an open quote", "\"=?UTF-8?Q?=C3=A9?=", "\"é"},
        {"an open comment", "a@b (=?UTF-8?Q?=C3=A9?=", "a@b (é"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(DecodeAddressList(U(c.input)), U(c.expected)) << c.label;
}

// Decoding runs in time linear in its input, for the texts that try hardest not to.
TEST(DecodeEncodedWords, LongAndHostileTextsTakeLittleTime) {
    // A quarter of a field's bound each: long enough that quadratic work would take minutes.
    const QString texts[] = {
        QString(250'000, u'x'),
        QString("=?").repeated(125'000),
        QString("=?UTF-8?Q?").repeated(25'000),
        QString("=?a?Q?b?= ").repeated(25'000),
        QString("=?UTF-8?Q?") + QString(250'000, u'a'),
        QString("=?x-a?Q?b?= =?x-b?Q?b?= ").repeated(12'500),
        QString("=?ISO-8859-16?Q?b?= =?UTF-8?Q?b?= ").repeated(12'500),
    };
    for (const QString& text : texts) {
        QElapsedTimer clock;
        clock.start();
        const QString decoded = DecodeEncodedWords(text);
        DecodeAddressList(text);
        // One limit, scaled by kSanitizerStretch, covers both decoders together. Only the first 20
        // characters name the text in a failure, as the whole would be about a quarter of a
        // million.
        EXPECT_LT(clock.elapsed(), 2000 * test::kSanitizerStretch) << text.left(20).toStdString();
        EXPECT_FALSE(decoded.isEmpty());
    }
    // Each word gives one "a", and the 24,999 blanks between neighbours go. The blank after the
    // last word has no word behind it and stays, which makes 25,000 + 1.
    EXPECT_EQ(DecodeEncodedWords(QString("=?UTF-8?Q?a?= ").repeated(25'000)).size(), 25'001);
}

// The limit counts the ellipsis too: "abcdefg" at 6 keeps five letters and adds "…", while a text
// of exactly six is left whole.
TEST(ElideForDisplay, CutsWithAnEllipsis) {
    EXPECT_EQ(ElideForDisplay("abcdef", 6), "abcdef");
    EXPECT_EQ(ElideForDisplay("abcdefg", 6), U("abcde…"));
    EXPECT_EQ(ElideForDisplay("", 6), "");
    // The cut never leaves half of a surrogate pair.
    EXPECT_EQ(ElideForDisplay(U("abcd🎉xyz"), 6), U("abcd…"));
    // "abc" and both halves of the emoji fill the five UTF-16 units left beside the ellipsis, so
    // it stays. After "abcd" only its first half would have fitted, so it went altogether and the
    // result is one unit shorter than the limit.
    EXPECT_EQ(ElideForDisplay(U("abc🎉xyz"), 6), U("abc🎉…"));
}

// Nothing is put in place of a removed control, unlike in ReplaceControls. The first row shows the
// danger: after U+202E the letters run from right to left, so "fdp.exe" would be displayed as
// "exe.pdf". The row with U+200D to U+206A holds characters just outside the removed ranges and
// catches a range that is one too wide.
TEST(DropBidiControls, TakesOutEveryDirectionControl) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Invoice \u202Efdp.exe", "Invoice fdp.exe"},
        {"\u202A\u202B\u202C\u202D\u202Ex", "x"},
        {"\u2066a\u2067b\u2068c\u2069", "abc"},
        {"\u200Eleft\u200F right\u061C", "left right"},
        // Letters keep their own direction; neighbours of the range stay.
        {"\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627",
         "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
        {"\u200D\u2029\u202F\u2065\u206A", "\u200D\u2029\u202F\u2065\u206A"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DropBidiControls(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// The list line, the new mail notice and notification, the summary box and the rules'
// questions show a hostile subject and name in the order they are written.
TEST(DropBidiControls, HoldsWhereverASubjectOrNameIsShown) {
    // The message stands at index 1, which is also what {1} picks for the notice, so code that
    // took the first entry would not show this subject.
    MessageList messages(2);
    MessageInfo& info = messages[1];
    // Different controls go into the different fields, so a text that strips one field and forgets
    // another still fails below.
    info.Subject = QString::fromUtf8("Invoice \u202Efdp.exe");
    info.FromName = QString::fromUtf8("\u2067Ann\u2069");
    info.FromAddress = QString::fromUtf8("ann\u202E@example.org");
    info.SenderAddress = QString::fromUtf8("\u200Fbob@example.org");
    info.Date = QString::fromUtf8("Mon, 1 Jan 2024 \u202D10:00");
    const QStringList shown = {
        ListLineText(info),
        MakeNewMailNotice(messages, {1}, false).body,
        MakeNewMailNotice(messages, {1}, true).body,
        MessageInfoText(info),
        RuleEngine::DeleteQuestion(info),
        RuleEngine::SendQuestion(RuleReply, info),
    };
    for (const QString& text : shown) {
        SCOPED_TRACE(text.toStdString());
        // Stripping changes a text only if it holds a direction control, so equality here means
        // that none is left.
        EXPECT_EQ(DropBidiControls(text), text);
        // Without this, a text that left the subject out altogether would pass the check above.
        EXPECT_TRUE(text.contains("Invoice fdp.exe"));
        // The texts do not all show the sender the same way, so either the name or the address
        // without its control will do.
        EXPECT_TRUE(text.contains("Ann") || text.contains("ann@example.org"));
    }
    // The "\r" pins the end of the line, so nothing can stand between the value and the line's
    // end.
    EXPECT_TRUE(MessageInfoText(info).contains("From: ann@example.org\r"));
    EXPECT_TRUE(MessageInfoText(info).contains("Sender: bob@example.org\r"));
    EXPECT_TRUE(MessageInfoText(info).contains("Date: Mon, 1 Jan 2024 10:00\r"));
}
