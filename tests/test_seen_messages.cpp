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

// Builds a header summary in which only the subject and the id vary, so tests tell messages apart
// by those two. The size fields stay at their defaults; a test that needs a size sets it through
// Sized or by hand.
MessageInfo Summary(const QString& subject, const QByteArray& uid) {
    MessageInfo info;
    info.FromAddress = "ann@example.com";
    info.FromName = "Ann";
    info.Subject = subject;
    info.SenderAddress = "list@example.com";
    info.SenderName = "The List";
    info.Cc = "a@b, c@d";
    info.ReplyTo = "r@example.com";
    // The leading blank is part of the value: a store that trimmed its fields would fail the Date
    // comparison.
    info.Date = " 3 Apr 2026 09:15:00";
    info.Uid = uid;
    return info;
}

// Summary fields of a record or of a store entry, compared field by field.
template <typename A, typename B>
void ExpectSameSummary(const A& a, const B& b, const char* what) {
    // EXPECT rather than ASSERT, so one run reports every field that differs. DateUtc, Size and
    // Summarised are not compared here; a test that depends on them has to check them itself.
    EXPECT_EQ(a.FromAddress, b.FromAddress) << what;
    EXPECT_EQ(a.FromName, b.FromName) << what;
    EXPECT_EQ(a.Subject, b.Subject) << what;
    EXPECT_EQ(a.SenderAddress, b.SenderAddress) << what;
    EXPECT_EQ(a.SenderName, b.SenderName) << what;
    EXPECT_EQ(a.Cc, b.Cc) << what;
    EXPECT_EQ(a.ReplyTo, b.ReplyTo) << what;
    EXPECT_EQ(a.Date, b.Date) << what;
}

// Points the data folder at a temporary directory, so the stores under test never touch the user's
// own files. data_ is initialised from dir_.path(), so dir_ has to stay declared before it.
class SeenMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QTemporaryDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().toUtf8()};
};

}  // namespace

// A line is a positive number, one blank and an id that ends at the next blank: "2 id trailing
// words" gives 2 and "id". "3 !~" uses the first and the last printable ASCII character after the
// blank. "5 " has the blank but no id and is refused, as are a leading blank, a tab inside the id
// and the number 1000001.
TEST(ParseUidLine, TakesNumberAndPrintableId) {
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
        // For a refused line the test makes no demand on what number and uid hold, so callers must
        // not read them after false.
        if (!c.ok) continue;
        EXPECT_EQ(number, c.number) << c.line;
        EXPECT_EQ(uid, QByteArray(c.uid)) << c.line;
    }
    // RFC 1939 section 7: at most 70 characters.
    int number = 0;
    QByteArray uid;
    EXPECT_TRUE(ParseUidLine("1 " + QByteArray(70, 'u'), number, uid));
    EXPECT_FALSE(ParseUidLine("1 " + QByteArray(71, 'u'), number, uid));
}

TEST(SeenMessagesFile, EntriesKeepTheFilesOrderAndAreWrittenBackAsRead) {
    const QByteArray start = SeenMessages::FileStart();
    // Twelve fields separated by tabs: the id, the summarised flag, the size, the sender's address
    // and name, the subject, four more summary fields (empty here), the date as text and its
    // instant, where "-" stands for none.
    const QByteArray a = "a\t1\t12\tann@x\tAnn\tS\t\t\t\t\t D\t-\n";
    const QByteArray b = "b\t0\t\t\t\t\t\t\t\t\t\t-\n";
    // In the file the subject is T, a backslash, t, a, b. Parse turns the backslash and t into a
    // real tab, and EntryLine has to turn it back into the same two characters for the bytes to
    // match.
    const QByteArray c = "c\t1\t7\t\t\tT\\tab\t\t\t\t\t D\t86400\n";
    // Differs from the first line for "a" in size, sender and subject, so the written bytes show
    // which of the two was kept.
    const QByteArray aAgain = "a\t1\t99\tbob@x\tBob\tOther\t\t\t\t\t D\t-\n";
    struct Case {
        const char* what;
        QByteArray bytes;
        QByteArray written;  // the entries written back in their order
    } const cases[] = {
        {"in the file's order, not the ids'", start + c + a + b, start + c + a + b},
        {"an id again: the first line", start + a + b + aAgain + c, start + a + b + c},
        {"none", start, start},
    };
    for (const Case& t : cases) {
        const auto parsed = SeenMessages::Parse(t.bytes);
        QByteArray written = SeenMessages::FileStart();
        for (qsizetype k = 0; k < parsed.size(); ++k) {
            // Compares addresses, not contents: looking up by id and by position must lead to the
            // same stored entry.
            EXPECT_EQ(parsed.Find(parsed.UidAt(k)), &parsed.At(k)) << t.what;
            written += SeenMessages::EntryLine(parsed.UidAt(k), parsed.At(k));
        }
        EXPECT_EQ(written, t.written) << t.what;
        EXPECT_EQ(parsed.Find("d"), nullptr) << t.what;
        // Indexing a const table with an unknown id gives a default entry instead of adding one.
        // Find is the call that tells "absent" from "present but not summarised".
        EXPECT_FALSE(parsed["d"].Summarised) << t.what;
    }
}

TEST(SeenMessagesFile, EveryFieldComesBackExactly) {
    // Field texts with the characters the form escapes, non-ASCII text and empty fields.
    SeenMessages::Entry entry;
    // The subject below holds a real tab as well as a backslash followed by the letter t. If the
    // backslash itself were not escaped, both would look the same in the file and come back as
    // one.
    entry.Summarised = true;
    CopySummary(
        Summary(QStringLiteral("tab\there, back\\slash \\t, CR\r LF\n \u00e9\u4e2d"), "id1"),
        entry.Summary);
    entry.Summary.Cc.clear();
    entry.Summary.DateUtc = -86400;  // a day before 1970: the sign comes back too
    entry.Size = 4242;
    // The same entry without an instant, to check that a missing instant is stored as such and
    // leaves the other fields alone.
    SeenMessages::Entry noInstant = entry;
    noInstant.Summary.DateUtc.reset();
    const QByteArray bytes = SeenMessages::FileStart() + SeenMessages::EntryLine("id1", entry) +
                             SeenMessages::EntryLine("id2", SeenMessages::Entry{}) +
                             SeenMessages::EntryLine("id3", noInstant);
    const auto parsed = SeenMessages::Parse(bytes);
    ASSERT_EQ(parsed.size(), 3);
    EXPECT_EQ(parsed["id1"].Summary.DateUtc, std::optional<qint64>(-86400));
    EXPECT_FALSE(parsed["id3"].Summary.DateUtc.has_value());
    // An explicit "-" for the instant keeps the size. That differs from a line that lacks the
    // instant field altogether, whose size is read as unknown (see the "no instant" case below).
    EXPECT_EQ(parsed["id3"].Size, 4242);
    EXPECT_TRUE(parsed["id1"].Summarised);
    ExpectSameSummary(parsed["id1"].Summary, entry.Summary, "id1");
    EXPECT_EQ(parsed["id1"].Size, 4242);
    EXPECT_FALSE(parsed["id2"].Summarised);
    // -1 is the size of a default entry and means unknown; it must not come back as 0, which would
    // be a size.
    EXPECT_EQ(parsed["id2"].Size, -1);
    EXPECT_TRUE(parsed["id2"].Summary.Subject.isEmpty());
}

// In most cases the damaged line stands before a good one, so the test also shows that parsing
// goes on after it. Only the first line of the file can make the whole content void. The limits
// are hit exactly: 2147483648 is one more than a signed 32-bit size can hold, and 253402300800 is
// the first second of the year 10000.
TEST(SeenMessagesFile, DamagedLinesAreSkipped) {
    const QByteArray good = "ok\t1\t120\ta@b\tA\tS\t\t\t\t\t D\t-\n";
    const QByteArray start = SeenMessages::FileStart();
    struct Case {
        const char* what;
        QByteArray bytes;
        QList<QByteArray> kept;
        // The size of the good line, so only cases that expect an unknown size have to name one.
        qint64 size = 120;
    } cases[] = {
        {"whole", start + good, {"ok"}},
        {"no first line", good, {}},
        {"other version", "kelvadon-seen 3\n" + good, {}},
        // The first form, without sizes: read, with the size unknown.
        {"first form", "kelvadon-seen 1\nok\t1\ta@b\tA\tS\t\t\t\t\t D\n", {"ok"}, -1},
        {"first form, a sized line", "kelvadon-seen 1\n" + good, {}},
        {"size unknown", start + "ok\t1\t\ta@b\tA\tS\t\t\t\t\t D\t-\n", {"ok"}, -1},
        // Written before the Date's instant was kept: the header is read again once.
        {"no instant", start + "ok\t1\t120\ta@b\tA\tS\t\t\t\t\t D\n", {"ok"}, -1},
        {"bad instant", start + "x\t1\t1\ta\tA\tS\t\t\t\t\t D\t1x\n" + good, {"ok"}},
        {"empty instant", start + "x\t1\t1\ta\tA\tS\t\t\t\t\t D\t\n" + good, {"ok"}},
        {"instant past year 9999",
         start + "x\t1\t1\ta\tA\tS\t\t\t\t\t D\t253402300800\n" + good, {"ok"}},
        {"bad size", start + "x\t1\t12a\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"negative size", start + "x\t1\t-1\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"size past 32 bits", start + "x\t1\t2147483648\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"too few fields", start + "x\t1\t\ta\n" + good, {"ok"}},
        {"too many fields", start + "x\t1\t\t\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad flag", start + "x\t2\t\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad id", start + "x y\t0\t\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"empty id", start + "\t0\t\t\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"bad escape", start + "x\t1\t\t\\q\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"lone backslash", start + "x\t1\t\t\\\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"invalid UTF-8", start + "x\t1\t\t\xff\t\t\t\t\t\t\t\n" + good, {"ok"}},
        {"last line cut", start + good + "x\t0\t\t\t\t\t\t\t\t", {"ok"}},
        {"same id twice: the first", start + good + "ok\t0\t\t\t\t\t\t\t\t\t\n", {"ok"}},
        {"NUL bytes", start + QByteArray(100, '\0') + "\n" + good, {"ok"}},
    };
    for (const Case& c : cases) {
        const auto parsed = SeenMessages::Parse(c.bytes);
        // A damaged line that slipped through would make the count 2 instead of 1, even though the
        // good entry is still found.
        EXPECT_EQ(parsed.size(), c.kept.size()) << c.what;
        for (const QByteArray& id : c.kept) {
            // Must stop the test here: indexing a missing id would yield a default entry, and the
            // checks below would then report misleading differences.
            ASSERT_TRUE(parsed.contains(id)) << c.what;
            // The second line of the duplicate case has the flag 0, so this fails if the later
            // line wins over the first.
            EXPECT_TRUE(parsed[id].Summarised) << c.what;
            EXPECT_EQ(parsed[id].Summary.Subject, "S") << c.what;
            EXPECT_EQ(parsed[id].Summary.Date, " D") << c.what;
            EXPECT_EQ(parsed[id].Size, c.size) << c.what;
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
    EXPECT_NE(SeenMessages::FileFor("ann@pop.example.com"),
              SeenMessages::FileFor("bob@pop.example.com"));

    // Messages are counted from 1, so index 0 is an empty placeholder in the list and in the flags
    // that run parallel to it. The other four are a plain message, one without an id, one whose
    // header was not read and one with an overlong summary.
    MessageList messages{MessageInfo{}, Summary("one", "u1"), Summary("no id", ""),
                         Summary("two", "u2"), Summary("long", "u3")};
    // The subject alone already has kMaxSeenSummaryChars characters, and the address, name and
    // date fields come on top of it.
    messages[4].Subject = QString(kMaxSeenSummaryChars, u'x');
    // The flags say whose header was read. Index 2 is true but has no id, so it still cannot be
    // stored; index 3 is false, so "u2" is kept without a summary. That leaves three entries: u1,
    // u2 and u3.
    seen.Replace(messages, {false, true, true, false, true});
    // Replace may return while the file is still being written, so the test has to wait before it
    // looks at the file or opens a second store.
    ASSERT_TRUE(seen.WaitForWrite());
    ASSERT_TRUE(QFile::exists(seen.Path()));
    // The file holds senders and subjects, so neither the group nor others may read it.
    EXPECT_EQ(QFileInfo(seen.Path()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFileDevice::Permissions());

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
    // The message without an id was in the list with its header read; it must not have ended up
    // under an empty key.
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
    // With the file gone, its presence after the next Replace shows whether a write took place.
    // The store judges "unchanged" by the list it holds, not by looking at the disk.
    QFile::remove(seen.Path());
    seen.Replace(messages, {false, true});
    // True also when there was nothing to write: the result reports a failure, not whether a write
    // happened.
    ASSERT_TRUE(seen.WaitForWrite());
    EXPECT_FALSE(QFile::exists(seen.Path())) << "the same list is written again";

    // A file past the bound is not read at all.
    QFile big(SeenMessages::FileFor("big@example.com"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(SeenMessages::FileStart() + "u1\t0\t\t\t\t\t\t\t\t\t\n");
    // Stretches the file to one byte past the bound. Its start is still a valid line for "u1", so
    // a store that read just the beginning would count 1 instead of 0.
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
    EXPECT_FALSE(seen.WaitForWrite());
    // The store in memory takes the new list even when the disk refuses it, so the running program
    // goes on with current ids.
    ASSERT_TRUE(seen.Find("u1"));
    EXPECT_TRUE(seen.Find("u1")->Summarised);
    // The same list once the folder can be made: written now.
    ASSERT_TRUE(QFile::remove(dir_.filePath("kelvadon")));
    // An unchanged list is normally skipped, as the test above shows. After a failed write it must
    // not be, or the file would stay missing until the mailbox changes.
    seen.Replace(messages, {false, true});
    EXPECT_TRUE(seen.WaitForWrite());
    EXPECT_TRUE(QFile::exists(seen.Path()));
}

TEST(SeenMessagesFile, AtMostTheBoundOfEntriesIsKept) {
    QByteArray bytes = SeenMessages::FileStart();
    // Five distinct ids more than the bound, all on valid lines, so only the bound can keep the
    // count down.
    for (int n = 0; n < kMaxSeenMessages + 5; ++n)
        bytes += "u" + QByteArray::number(n) + "\t0\t\t\t\t\t\t\t\t\t\n";
    EXPECT_EQ(SeenMessages::Parse(bytes).size(), kMaxSeenMessages);
}

TEST_F(SeenMessagesTest, TheIdsBelongToTheAccountAndAnEarlierFileIsTakenOver) {
    // The earlier form, kept under the account and port 110 (STLS); the account now reaches
    // the same mailbox over TLS on 995, written in another letter case.
    const QString old = SeenMessages::OldFileFor("ann@pop.example.com", 110);
    // QFile does not create folders, and no store has written here yet that could have made this
    // one.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(old).absolutePath()));
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kelvadon-seen 1\nu1\t1\ta@b\tA\tS\t\t\t\t\t D\n");
    file.close();
    // File names must not depend on the letter case of the account, or the same mailbox would lose
    // its ids when the user types it differently.
    EXPECT_EQ(SeenMessages::FileFor("Ann@POP.example.com"),
              SeenMessages::FileFor("ann@pop.example.com"));

    SeenMessages seen;
    // The old file was named for port 110 while this store is opened with 995, so the search for
    // an earlier file must not be limited to the port in use.
    seen.Use("ann@pop.example.com", 995);
    ASSERT_TRUE(seen.Find("u1"));
    EXPECT_EQ(seen.Find("u1")->Summary.Subject, "S");
    // The first form has no size field, so the size is unknown until a later list supplies it.
    EXPECT_EQ(seen.Find("u1")->Size, -1);
    // The same list is written in the new form under the account's name, and the old file
    // goes.
    MessageList messages{MessageInfo{}, Summary("S", "u1")};
    // Size counts only together with SizeKnown. With both set, the entry changes from -1 to 321,
    // which the later store then reads.
    messages[1].Size = 321;
    messages[1].SizeKnown = true;
    seen.Replace(messages, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    // The old file may go only once the new one is written, so this is checked after WaitForWrite
    // has succeeded.
    EXPECT_FALSE(QFile::exists(old));
    SeenMessages later;
    // Opened with port 110 after a write under 995: the file belongs to the account alone, so both
    // ports lead to it.
    later.Use("ann@pop.example.com", 110);
    ASSERT_TRUE(later.Find("u1"));
    EXPECT_EQ(later.Find("u1")->Size, 321);
}

TEST_F(SeenMessagesTest, ALinkIsReplacedAndAFolderInThePlaceIsToldOnce) {
    const MessageList messages{MessageInfo{}, Summary("one", "u1")};
    const QString path = SeenMessages::FileFor("ann@pop.example.com");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    // A link to a file of the user's elsewhere: the link goes, the file stays as it was.
    const QString target = dir_.filePath("precious.txt");
    QFile precious(target);
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.write("keep me\n");
    precious.close();
    // The link stands at the very path the store will write to. Opening that path for writing
    // would follow the link and overwrite precious.txt.
    ASSERT_TRUE(QFile::link(target, path));
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    seen.Replace(messages, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    // The finished file has to take the place of the link itself rather than be written through
    // it.
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), "keep me\n");
    precious.close();
    EXPECT_TRUE(seen.TakeWriteFailure().isEmpty());

    // A folder in its place: every write fails, and the failure is told once.
    ASSERT_TRUE(QFile::remove(path));
    // A folder at the file's own path blocks the write even though the parent folder is in order.
    ASSERT_TRUE(QDir().mkpath(path));
    SeenMessages blocked;
    blocked.Use("ann@pop.example.com", 110);
    MessageList more = messages;
    QStringList told;
    for (int check = 0; check < 3; ++check) {
        more[1].Subject = QString::number(check);  // a change, so that it is written
        blocked.Replace(more, {false, true});
        EXPECT_FALSE(blocked.WaitForWrite());
        // Taken after each of the three failed writes. Only one text may arrive, so a mailbox
        // checked every few minutes does not bring up the same message each time.
        const QString text = blocked.TakeWriteFailure();
        if (!text.isEmpty()) told.append(text);
    }
    ASSERT_EQ(told.size(), 1);
    // The text has to name the path in the platform's own notation, so that the user can find what
    // is in the way.
    EXPECT_TRUE(told[0].contains(QDir::toNativeSeparators(path))) << told[0].toStdString();
    // Once a write succeeds again, a later failure is told again.
    ASSERT_TRUE(QDir().rmdir(path));
    more[1].Subject = "ok";
    blocked.Replace(more, {false, true});
    EXPECT_TRUE(blocked.WaitForWrite());
    EXPECT_TRUE(blocked.TakeWriteFailure().isEmpty());
}

namespace {

// Returns empty bytes for a file that cannot be opened as well as for an empty one, so callers
// that rely on the content must check that it is not empty.
QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Works on its own copy and sets both size fields, as a size without SizeKnown does not count. The
// message passed in keeps its old size.
MessageInfo Sized(MessageInfo info, qint32 size) {
    info.Size = size;
    info.SizeKnown = true;
    return info;
}

// Gives `seen` the ids of `messages` the way a check does: line by line into the table,
// each with the entry the store held for its id.
void ReplaceLineByLine(SeenMessages& seen, const MessageList& messages,
                       const QList<bool>& summarised) {
    // The placeholder at index 0 is not a message, hence one less than the list's length and a
    // loop that starts at 1. value(i) gives false where the flags are shorter than the list.
    // Moving the table into Replace uses it up, so each round needs a new one.
    SeenMessages::Table table = seen.StartTable(messages.size() - 1);
    for (qsizetype i = 1; i < messages.size(); ++i)
        table.Add(messages[i], summarised.value(i), seen.Find(messages[i].Uid));
    seen.Replace(std::move(table));
}

}  // namespace

// Each case gives a store one list, then a second one line by line, and compares the outcome with
// a reference store that got the second list in one call. Both ways must agree in memory and on
// disk, and the file may be rewritten only if some entry really changed. A different order, a
// message without an id or a repeated id is no change.
TEST_F(SeenMessagesTest, TheTableBuiltLineByLineIsTheOneBuiltAtTheEnd) {
    const MessageInfo one = Sized(Summary("one", "u1"), 100);
    const MessageInfo two = Sized(Summary("two", "u2"), 200);
    MessageInfo oneLarger = Sized(one, 101);
    MessageInfo oneRetitled = one;
    oneRetitled.Subject = "one, again";
    // The size is reset as well as the flag, so the message looks like one whose size was never
    // listed. The stored 100 must give way to unknown.
    MessageInfo oneUnsized = one;
    oneUnsized.SizeKnown = false;
    oneUnsized.Size = 0;
    const MessageInfo noId = Sized(Summary("no id", ""), 50);
    struct Case {
        const char* what;
        MessageList before;
        QList<bool> beforeRead;
        MessageList after;
        QList<bool> afterRead;
        bool written;  // whether the second list changes what the file holds
    } cases[] = {
        {"a new message", {{}, one}, {false, true}, {{}, one, two}, {false, true, true}, true},
        {"the same messages", {{}, one, two}, {false, true, true}, {{}, one, two},
         {false, true, true}, false},
        {"the same, and one without an id", {{}, one}, {false, true}, {{}, noId, one},
         {false, true, true}, false},
        {"one gone", {{}, one, two}, {false, true, true}, {{}, two}, {false, true}, true},
        {"the other order", {{}, one, two}, {false, true, true}, {{}, two, one},
         {false, true, true}, false},
        {"an id reused with another size", {{}, one}, {false, true}, {{}, oneLarger},
         {false, true}, true},
        {"the size no longer listed", {{}, one}, {false, true}, {{}, oneUnsized},
         {false, true}, true},
        {"another summary under the id", {{}, one}, {false, true}, {{}, oneRetitled},
         {false, true}, true},
        {"the summary not read this time", {{}, one}, {false, true}, {{}, one}, {false, false},
         true},
        {"the summary read this time", {{}, one}, {false, false}, {{}, one}, {false, true},
         true},
        {"an id twice: the first counts", {{}, one}, {false, true}, {{}, one, oneRetitled},
         {false, true, true}, false},
        {"an id twice, the first new", {{}, one}, {false, true}, {{}, oneRetitled, one},
         {false, true, true}, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Each case on accounts of its own, so that no file of an earlier case is read.
        const QString account = QStringLiteral("ann%1@pop.example.com").arg(round);
        // Raised only here, after both names are made, so the two accounts of a round carry the
        // same number and the next round gets new ones.
        const QString fresh = QStringLiteral("bob%1@pop.example.com").arg(round++);
        SeenMessages seen;
        seen.Use(account, 110);
        seen.Replace(c.before, c.beforeRead);
        ASSERT_TRUE(seen.WaitForWrite()) << c.what;
        const QByteArray beforeBytes = FileBytes(seen.Path());
        // Guards the comparisons below: FileBytes gives empty bytes for a missing file too, and
        // two missing files would compare as equal.
        ASSERT_FALSE(beforeBytes.isEmpty()) << c.what;
        ReplaceLineByLine(seen, c.after, c.afterRead);
        ASSERT_TRUE(seen.WaitForWrite()) << c.what;

        // The store that had no earlier list, given the whole list at the end.
        SeenMessages reference;
        reference.Use(fresh, 110);
        reference.Replace(c.after, c.afterRead);
        ASSERT_TRUE(reference.WaitForWrite()) << c.what;
        const QByteArray expected = FileBytes(reference.Path());
        if (c.written) {
            EXPECT_EQ(FileBytes(seen.Path()), expected) << c.what;
        } else {
            // Not written again; what the file holds already is the same list.
            EXPECT_EQ(FileBytes(seen.Path()), beforeBytes) << c.what;
            // The two files cannot be compared byte by byte here: in "the other order" the old
            // file still lists u1 before u2 while the reference has u2 first. So the entries are
            // matched by id.
            const auto held = SeenMessages::Parse(beforeBytes);
            const auto wanted = SeenMessages::Parse(expected);
            ASSERT_EQ(held.size(), wanted.size()) << c.what;
            for (qsizetype k = 0; k < wanted.size(); ++k) {
                const QByteArray& uid = wanted.UidAt(k);
                ASSERT_TRUE(held.contains(uid)) << c.what;
                // Comparing the written lines covers every stored field at once, including the
                // flag and the size.
                EXPECT_EQ(SeenMessages::EntryLine(uid, held[uid]),
                          SeenMessages::EntryLine(uid, wanted.At(k)))
                    << c.what;
            }
        }
        ASSERT_EQ(seen.Count(), reference.Count()) << c.what;
        for (const MessageInfo& info : c.after) {
            // Such a message has no entry in either store, so there is nothing to look up.
            if (info.Uid.isEmpty()) continue;
            const SeenMessages::Entry* got = seen.Find(info.Uid);
            const SeenMessages::Entry* want = reference.Find(info.Uid);
            ASSERT_TRUE(got && want) << c.what;
            EXPECT_EQ(got->Summarised, want->Summarised) << c.what;
            EXPECT_EQ(got->Size, want->Size) << c.what;
            ExpectSameSummary(got->Summary, want->Summary, c.what);
        }
        // The file the next run reads gives the same entries.
        SeenMessages later;
        later.Use(account, 110);
        ASSERT_EQ(later.Count(), reference.Count()) << c.what;
        for (const MessageInfo& info : c.after) {
            if (info.Uid.isEmpty()) continue;
            ASSERT_TRUE(later.Find(info.Uid)) << c.what;
            EXPECT_EQ(later.Find(info.Uid)->Size, reference.Find(info.Uid)->Size) << c.what;
            EXPECT_EQ(later.Find(info.Uid)->Summary.Subject,
                      reference.Find(info.Uid)->Summary.Subject)
                << c.what;
        }
    }
}

// StartTableOfStore begins with what the store already holds. If the check lists just those ids,
// the store's order and file stay as they are; new ids cause a write in the check's order. If the
// store's list was replaced meanwhile, or one of its ids is not listed, Replace leaves the store
// alone: listing u2 and u3 against u1 and u2 still ends with u1 and u2.
TEST_F(SeenMessagesTest, ATableOfTheStoreKeepsItsEntriesAndAddsOnlyNewIds) {
    const QHash<QByteArray, MessageInfo> messages{{"u1", Sized(Summary("one", "u1"), 100)},
                                                  {"u2", Sized(Summary("two", "u2"), 200)},
                                                  {"u3", Sized(Summary("three", "u3"), 300)}};
    struct Case {
        const char* what;
        bool lastWriteFailed;  // the file could not be written when the store took its list
        bool storeReplaced;    // the store took the list of u3 alone while the table was built
        QByteArrayList listed;    // what the check lists, in order
        QByteArrayList expected;  // the ids the store and the file hold afterwards, in order
    } cases[] = {
        {"the same messages: not written", false, false, {"u2", "u1"}, {"u1", "u2"}},
        {"the same, after a failed write: written in the check's order", true, false,
         {"u2", "u1"}, {"u2", "u1"}},
        {"new mail besides them: added, written in the check's order", false, false,
         {"u2", "u1", "u3"}, {"u2", "u1", "u3"}},
        {"a store that took another list meanwhile", false, true, {"u2", "u1"}, {"u3"}},
        {"one gone: the store as it was", false, false, {"u2", "u3"}, {"u1", "u2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile blocker(dir_.filePath("kelvadon"));
        if (c.lastWriteFailed) {
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // where the data folder goes
            blocker.close();
        }
        SeenMessages seen;
        seen.Use("ann@pop.example.com", 110);
        seen.Replace({{}, messages["u1"], messages["u2"]}, {false, true, true});
        // Also confirms that the blocking file really made the write fail; otherwise that case
        // would test nothing.
        ASSERT_EQ(seen.WaitForWrite(), !c.lastWriteFailed);
        if (c.lastWriteFailed) {
            // Clears the way before the table is handed over, so the second write can succeed
            // where the first could not.
            ASSERT_TRUE(blocker.remove());
        }

        SeenMessages::Table table = seen.StartTableOfStore(c.listed.size());
        // Find gives null for an id the store does not hold, as for u3 in the case with new mail;
        // that is how a new id reaches the table.
        for (const QByteArray& uid : c.listed) table.Add(messages[uid], true, seen.Find(uid));
        // Falls between filling the table and handing it over, so the table's lines were matched
        // against a list the store has since dropped.
        if (c.storeReplaced) {
            seen.Replace({{}, messages["u3"]}, {false, true});
            ASSERT_TRUE(seen.WaitForWrite());
        }
        seen.Replace(std::move(table));
        ASSERT_TRUE(seen.WaitForWrite());

        ASSERT_EQ(seen.Count(), c.expected.size());
        // The expected file is built in the order of c.expected, so the comparison below checks
        // the order of the lines as well as their content.
        QByteArray lines = SeenMessages::FileStart();
        for (const QByteArray& uid : c.expected) {
            ASSERT_TRUE(seen.Find(uid)) << uid.constData();
            EXPECT_EQ(seen.Find(uid)->Summary.Subject, messages[uid].Subject);
            lines += SeenMessages::EntryLine(uid, *seen.Find(uid));
        }
        EXPECT_EQ(FileBytes(seen.Path()), lines);
        // All cases use the same account, so a file left behind would be read by the next case's
        // Use.
        QDir(dir_.filePath("kelvadon")).removeRecursively();
    }
}

TEST_F(SeenMessagesTest, ATableOfEarlierEntriesIsWrittenWhateverItMatched) {
    // A table started before the store took another list compared its lines with entries
    // that are gone: it is written, not taken for the store's list.
    const MessageList first{MessageInfo{}, Sized(Summary("one", "u1"), 10)};
    const MessageList second{MessageInfo{}, Sized(Summary("two", "u2"), 20)};
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    seen.Replace(first, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    SeenMessages::Table table = seen.StartTable(1);
    // This line matches the store's only entry completely, so by itself the table looks unchanged.
    table.Add(first[1], true, seen.Find("u1"));
    seen.Replace(second, {false, true});
    ASSERT_TRUE(seen.WaitForWrite());
    // The table is unchanged only against the first list. Skipping the write on that ground would
    // leave u2 in the store and the file, although the last list handed over holds u1.
    seen.Replace(std::move(table));
    ASSERT_TRUE(seen.WaitForWrite());
    ASSERT_TRUE(seen.Find("u1"));
    EXPECT_EQ(seen.Find("u2"), nullptr);
    SeenMessages later;
    later.Use("ann@pop.example.com", 110);
    EXPECT_TRUE(later.Find("u1"));
    EXPECT_EQ(later.Find("u2"), nullptr);
}

TEST_F(SeenMessagesTest, ListsTakenWhileEarlierOnesAreWrittenLeaveTheNewestInTheFile) {
    // Large enough that a write is still under way when the next list comes.
    auto list = [](int round) {
        // The round is part of every id, so no two lists share an entry, and one lookup shows
        // which round the file came from.
        MessageList messages{MessageInfo{}};
        for (int n = 1; n <= 20000; ++n)
            messages.append(Summary(QStringLiteral("round %1").arg(round),
                                    "r" + QByteArray::number(round) + "u" + QByteArray::number(n)));
        return messages;
    };
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    const QList<bool> summarised(20001, true);
    // No wait between the rounds, so lists arrive while earlier ones may still be on their way to
    // the disk. A late write of an older list must not land on top of round 4.
    for (int round = 1; round <= 4; ++round) seen.Replace(list(round), summarised);
    ASSERT_TRUE(seen.WaitForWrite());
    SeenMessages later;
    later.Use("ann@pop.example.com", 110);
    ASSERT_EQ(later.Count(), 20000);
    ASSERT_TRUE(later.Find("r4u1"));
    EXPECT_EQ(later.Find("r4u20000")->Summary.Subject, "round 4");
    // Lists replace one another whole; an id from round 3 would mean that two of them were mixed.
    EXPECT_EQ(later.Find("r3u1"), nullptr);
}

TEST_F(SeenMessagesTest, ALargeListIsWrittenWholeAndInOrder) {
    // Far more than one piece of the streamed write.
    MessageList messages{MessageInfo{}};
    QList<bool> summarised{false};
    QByteArray expected = SeenMessages::FileStart();
    for (int n = 1; n <= 5000; ++n) {
        // The ids run down from id4999 to id0 while n rises, so a file sorted by id would not
        // match. The tab in the subject makes the lines go through the escaping too.
        MessageInfo info =
            Sized(Summary(QStringLiteral("Subject %1 with\ta tab").arg(n),
                          "id" + QByteArray::number(5000 - n)),
                  n);
        messages.append(info);
        summarised.append(n % 3 != 0);
        SeenMessages::Entry entry;
        entry.Summarised = n % 3 != 0;
        if (entry.Summarised) CopySummary(info, entry.Summary);
        // Set for every entry, also for each third one that has no summary: the size comes from
        // the list and does not depend on the header being read.
        entry.Size = n;
        expected += SeenMessages::EntryLine(info.Uid, entry);
    }
    SeenMessages seen;
    seen.Use("ann@pop.example.com", 110);
    ReplaceLineByLine(seen, messages, summarised);
    ASSERT_TRUE(seen.WaitForWrite());
    // Makes sure the list is large enough for the test to mean something: 5000 lines have to
    // average more than 52 bytes to pass 256 KiB.
    ASSERT_GT(expected.size(), 256 * 1024);
    EXPECT_EQ(FileBytes(seen.Path()), expected);
}
