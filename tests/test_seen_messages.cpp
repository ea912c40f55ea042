// The ids file of the last check: UIDL lines, the file's form, damaged files, bounds, and
// the write that leaves the old file whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "mailbox/seen_messages.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"

using namespace kel;
using namespace kel::test;

namespace {

// Every text field gets its own non-empty value, so a field that is dropped or swapped with
// another shows up in ExpectSameSummary. The date starts with a space on purpose, to show that
// field texts are not trimmed.
MessageInfo Summary(const QString& subject, const QByteArray& uid) {
    MessageInfo info;
    info.FromAddress = "ann@example.com";
    info.FromName = "Ann";
    info.Subject = subject;
    info.SenderAddress = "list@example.com";
    info.SenderName = "The List";
    info.Cc = "a@b, c@d";
    info.ReplyTo = "r@example.com";
    info.Date = " 3 Apr 2026 09:15:00";
    info.Uid = uid;
    return info;
}

// Compares the eight text fields that go into an entry line. Uid is left out, because the id is
// the key of the entry rather than part of its summary. The checks are EXPECT, so one run reports
// every field that differs, with what naming the entry.
void ExpectSameSummary(const MessageInfo& a, const MessageInfo& b, const char* what) {
    EXPECT_EQ(a.FromAddress, b.FromAddress) << what;
    EXPECT_EQ(a.FromName, b.FromName) << what;
    EXPECT_EQ(a.Subject, b.Subject) << what;
    EXPECT_EQ(a.SenderAddress, b.SenderAddress) << what;
    EXPECT_EQ(a.SenderName, b.SenderName) << what;
    EXPECT_EQ(a.Cc, b.Cc) << what;
    EXPECT_EQ(a.ReplyTo, b.ReplyTo) << what;
    EXPECT_EQ(a.Date, b.Date) << what;
}

class SeenMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QTemporaryDir dir_;
    // Must stay below dir_: members are initialised in the order of declaration, and this one uses
    // dir_.path(). It points the user data folder at the temporary directory, so the tests do not
    // touch the real one.
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().toUtf8()};
};

}  // namespace

TEST(ParseUidLine, TakesNumberAndPrintableId) {
    // The accepted lines show the rules: the number starts the line, one space follows, and the id
    // runs to the next space or the end, so "2 id trailing words" gives "id". The characters ! and
    // ~ are the two ends of printable ASCII without the space.
    struct Case {
        const char* line;
        bool ok;
        int number;
        const char* uid;
    } cases[] = {
        {"1 whqtswO00WBw418f9t5JxYwZ", true, 1, "whqtswO00WBw418f9t5JxYwZ"},
        {"17 a", true, 17, "a"},
        {"2 id trailing words", true, 2, "id"},
        {"3 !~", true, 3, "!~"},
        {"0 zero", false, 0, ""},
        {"-1 minus", false, 0, ""},
        {"x id", false, 0, ""},
        {"5", false, 0, ""},
        {"5 ", false, 0, ""},
        {" 5 id", false, 0, ""},
        {"1000001 past", false, 0, ""},
        {"4 caf\xc3\xa9", false, 0, ""},  // 8-bit
        {"4 tab\there", false, 0, ""},
    };
    for (const Case& c : cases) {
        int number = 0;
        QByteArray uid;
        EXPECT_EQ(ParseUidLine(QByteArrayView(c.line), number, uid), c.ok) << c.line;
        // What number and uid hold after a refused line is not checked, so callers should not rely
        // on them.
        if (!c.ok) continue;
        EXPECT_EQ(number, c.number) << c.line;
        EXPECT_EQ(uid, QByteArray(c.uid)) << c.line;
    }
    // RFC 1939 section 7: at most 70 characters.
    int number = 0;
    QByteArray uid;
    // The limit counts the id alone: 70 characters pass although the whole line has 72.
    EXPECT_TRUE(ParseUidLine("1 " + QByteArray(70, 'u'), number, uid));
    EXPECT_FALSE(ParseUidLine("1 " + QByteArray(71, 'u'), number, uid));
}

TEST(SeenMessagesFile, EveryFieldComesBackExactly) {
    // Field texts with the characters the form escapes, non-ASCII text and empty fields.
    SeenMessages::Entry entry;
    entry.Summarised = true;
    // The text holds a real tab and also a backslash followed by the letter t. Both must come back
    // as they were, so the backslash itself has to be escaped, or the second would be read as a
    // tab.
    entry.Summary =
        Summary(QStringLiteral("tab\there, back\\slash \\t, CR\r LF\n \u00e9\u4e2d"), "id1");
    entry.Summary.Cc.clear();
    // The form is the start line followed by one line per entry. The default entry for id2 stands
    // for a message known by its id only.
    const QByteArray bytes = SeenMessages::FileStart() + SeenMessages::EntryLine("id1", entry) +
                             SeenMessages::EntryLine("id2", SeenMessages::Entry{});
    const auto parsed = SeenMessages::Parse(bytes);
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_TRUE(parsed["id1"].Summarised);
    ExpectSameSummary(parsed["id1"].Summary, entry.Summary, "id1");
    EXPECT_FALSE(parsed["id2"].Summarised);
    EXPECT_TRUE(parsed["id2"].Summary.Subject.isEmpty());
}

TEST(SeenMessagesFile, DamagedLinesAreSkipped) {
    // Ten fields parted by nine tabs: id, flag, then eight texts, with the subject fifth and the
    // date last. The damaged lines below each break one rule of this shape.
    const QByteArray good = "ok\t1\ta@b\tA\tS\t\t\t\t\t D\n";
    struct Case {
        const char* what;
        QByteArray bytes;
        QList<QByteArray> kept;
    } cases[] = {
        {"whole", SeenMessages::FileStart() + good, {"ok"}},
        {"no first line", good, {}},
        {"other version", "kelvadon-seen 2\n" + good, {}},
        {"too few fields", SeenMessages::FileStart() + "x\t1\ta\n" + good, {"ok"}},
        {"too many fields", SeenMessages::FileStart() + "x\t1\t\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad flag", SeenMessages::FileStart() + "x\t2\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad id", SeenMessages::FileStart() + "x y\t0\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"empty id", SeenMessages::FileStart() + "\t0\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad escape", SeenMessages::FileStart() + "x\t1\t\\q\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"lone backslash", SeenMessages::FileStart() + "x\t1\t\\\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"invalid UTF-8", SeenMessages::FileStart() + "x\t1\t\xff\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"last line cut", SeenMessages::FileStart() + good + "x\t0\t\t\t\t\t\t\t", {"ok"}},
        {"same id twice: the first",
         SeenMessages::FileStart() + good + "ok\t0\t\t\t\t\t\t\t\t\n",
         {"ok"}},
        {"NUL bytes", SeenMessages::FileStart() + QByteArray(100, '\0') + "\n" + good, {"ok"}},
    };
    for (const Case& c : cases) {
        const auto parsed = SeenMessages::Parse(c.bytes);
        // The size is compared as well as the ids, so a damaged line that slipped in as an extra
        // entry would fail here.
        EXPECT_EQ(parsed.keys().size(), c.kept.size()) << c.what;
        for (const QByteArray& id : c.kept) {
            ASSERT_TRUE(parsed.contains(id)) << c.what;
            // This also settles the repeated id: the second "ok" line has flag 0, so a set flag
            // proves that the first line won.
            EXPECT_TRUE(parsed[id].Summarised) << c.what;
            EXPECT_EQ(parsed[id].Summary.Subject, "S") << c.what;
            EXPECT_EQ(parsed[id].Summary.Date, " D") << c.what;
        }
    }
}

TEST_F(SeenMessagesTest, ReplaceWritesAFileThatALaterRunReads) {
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    EXPECT_EQ(seen.Count(), 0);
    EXPECT_TRUE(seen.Path().startsWith(dir_.path() + "/kelvadon/seen/"));
    // The account and port are in no part of the name.
    EXPECT_FALSE(seen.Path().contains("ann"));
    EXPECT_NE(SeenMessages::FileFor("ann@pop.example.com", 110),
              SeenMessages::FileFor("ann@pop.example.com", 995));

    // The flags passed to Replace go by the same index as this list. Slots 0 and 2 have no id and
    // are not stored, so five slots leave three entries.
    MessageList messages{MessageInfo{}, Summary("one", "u1"), Summary("no id", ""),
                         Summary("two", "u2"), Summary("long", "u3")};
    // The subject alone has as many characters as the bound, so with the other filled fields the
    // summary is longer than that.
    messages[4].Subject = QString(kMaxSeenSummaryChars, u'x');
    seen.Replace(messages, {false, true, true, false, true});
    // The file may be looked at only after this call, whose result tells whether the write
    // succeeded.
    ASSERT_TRUE(seen.WaitForWrite());
    ASSERT_TRUE(QFile::exists(seen.Path()));
    // The file holds addresses and subjects, so neither the group nor others may read it.
    EXPECT_EQ(QFileInfo(seen.Path()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFileDevice::Permissions());

    // A second object has nothing in memory, so what it finds must have come from the file.
    SeenMessages later;
    later.Use("ann@pop.example.com", 110);
    ASSERT_EQ(later.Count(), 3);
    ASSERT_TRUE(later.Find("u1"));
    EXPECT_TRUE(later.Find("u1")->Summarised);
    ExpectSameSummary(later.Find("u1")->Summary, messages[1], "u1");
    // Its header was not read: only the id is kept.
    ASSERT_TRUE(later.Find("u2"));
    EXPECT_FALSE(later.Find("u2")->Summarised);
    // Too long to keep whole: kept as an id, its header is read again.
    ASSERT_TRUE(later.Find("u3"));
    EXPECT_FALSE(later.Find("u3")->Summarised);
    // Messages without an id must not be found through the empty one, or they would all share one
    // entry.
    EXPECT_EQ(later.Find(""), nullptr);

    // Another account has its own file.
    SeenMessages other;
    other.Use("bob@pop.example.com", 110);
    EXPECT_EQ(other.Count(), 0);
}

TEST_F(SeenMessagesTest, AnUnchangedListIsNotWrittenAgainAndAnOversizedFileIsNotRead) {
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    const MessageList messages{MessageInfo{}, Summary("one", "u1")};
    seen.Replace(messages, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    // Removing the file makes a second write visible: if Replace wrote the same list again, the
    // file would be back.
    QFile::remove(seen.Path());
    seen.Replace(messages, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    EXPECT_FALSE(QFile::exists(seen.Path())) << "the same list is written again";

    // A file past the bound is not read at all.
    QFile big(SeenMessages::FileFor("big@example.com", 110));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // The file begins with a valid entry and is then stretched to one byte past the bound. A
    // reader that took just the first part would find u1, so a count of 0 shows that the whole
    // file is refused.
    big.write(SeenMessages::FileStart() + "u1\t0\t\t\t\t\t\t\t\t\n");
    big.resize(kMaxSeenFileBytes + 1);
    big.close();
    SeenMessages fromBig;
    fromBig.Use("big@example.com", 110);
    EXPECT_EQ(fromBig.Count(), 0);
}

TEST_F(SeenMessagesTest, AFailedWriteKeepsTheListAndIsTriedAgain) {
    // A plain file where the data folder would be.
    QFile blocker(dir_.filePath("kelvadon"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    const MessageList messages{MessageInfo{}, Summary("one", "u1")};
    seen.Replace(messages, {false, true});
    // The folder cannot be made while a plain file has its name, so the write fails. The list in
    // memory must still answer Find.
    EXPECT_FALSE(seen.WaitForWrite());
    ASSERT_TRUE(seen.Find("u1"));
    EXPECT_TRUE(seen.Find("u1")->Summarised);
    // The same list once the folder can be made: written now.
    ASSERT_TRUE(QFile::remove(dir_.filePath("kelvadon")));
    // An unchanged list is normally not written again, so a failed write must not count as done,
    // or this call would skip the file.
    seen.Replace(messages, {false, true});
    EXPECT_TRUE(seen.WaitForWrite());
    EXPECT_TRUE(QFile::exists(seen.Path()));
}

TEST(SeenMessagesFile, AtMostTheBoundOfEntriesIsKept) {
    QByteArray bytes = SeenMessages::FileStart();
    // The ids are all different, so the five surplus entries can be dropped only because of the
    // bound, not as repeats.
    for (int n = 0; n < kMaxSeenMessages + 5; ++n)
        bytes += "u" + QByteArray::number(n) + "\t0\t\t\t\t\t\t\t\t\n";
    EXPECT_EQ(SeenMessages::Parse(bytes).size(), kMaxSeenMessages);
}
