// The rule record's file format, the rules file and the table helpers.
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/ini_file.h"
#include "rules/rule_table.h"
#include "support/scripted_prompts.h"

namespace kel {
namespace {

// A file that cannot be opened reads as empty, so tests that care whether it exists check that
// separately.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because a failed ASSERT_TRUE leaves the function with a plain return. It ends only
// this helper, not the test that called it. WriteOnly also truncates, so the old content is gone.
void WriteAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// Fields not passed here keep their defaults, so a rule from this helper is not deleted and names
// no account.
RuleRecord Rule(const QString& name, qint16 ruleType, qint16 checkType, const QString& content,
                const QString& file = QString()) {
    RuleRecord r;
    r.Name = name;
    r.RuleType = ruleType;
    r.CheckType = checkType;
    r.Content = content;
    r.File = file;
    return r;
}

// The smallest useful record, and the reference for the byte offsets used below: its texts take 4
// + 3 + 0 bytes, so its fields end at byte 31 of 128.
RuleRecord SpamRule() {
    RuleRecord r = Rule(QStringLiteral("Spam"), RuleDelete, CheckSubject, QStringLiteral("win"));
    r.Ask = 1;
    return r;
}

// Several rules with every integer field set to something distinct.
RuleList SampleRules() {
    // Element 0 is the scratch rule, which is never stored. Real rules start at index 1, so this
    // list of five elements makes a file of four records.
    RuleList rules(1);
    rules.append(SpamRule());
    RuleRecord reply = Rule(QStringLiteral("Thanks"), RuleReply, CheckFrom,
                            QStringLiteral("ann@example.org"), QStringLiteral("/home/a/r.txt"));
    reply.CheckAddress = 1;
    reply.Ask = -1;
    reply.ReplyAll = -1;
    reply.Quote = 1;
    reply.PopUp = 1;
    reply.Equals = 7;
    rules.append(reply);
    rules.append(Rule(QStringLiteral("Big"), RuleForward, CheckSize, QStringLiteral("100000"),
                      QStringLiteral("a@x, b@y")));
    // The name has a character outside Windows-1252 and the file text would be mistaken for UTF-8
    // if stored as single bytes, so this rule takes the UTF-8 path of the encoder for both.
    rules.append(Rule(QStringLiteral("Caf\u00e9 \u4e2d"), RuleRedirect, CheckEvery, QString(),
                      QStringLiteral("\u00c3\u00a9")));
    return rules;
}

// Each test works in its own temporary folder, so the files it damages or removes belong to no
// other test.
class RuleFileTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString Path(const char* name = "kelvadon.rul") const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

// Pins the layout: integers are two bytes, low byte first, and each text follows a two-byte
// length. Three lengths and nine integers take 24 bytes, the texts here 7, and zeros fill the
// remaining 97 of the 128.
TEST(EncodeRule, SpamExampleBytes) {
    const QByteArray expected = QByteArray::fromHex(
                                    "0400 5370616D 0000 0000 0300 77696E 0000 0100 0000 0000 "
                                    "0000 0000 0000 0000") +
                                QByteArray(97, '\0');
    ASSERT_EQ(expected.size(), kRuleRecordSize);
    EXPECT_EQ(EncodeRule(SpamRule()).toHex(' '), expected.toHex(' '));
    EXPECT_EQ(DecodeRule(expected), SpamRule());
}

TEST(EncodeRule, NegativeIntegersAreTwosComplement) {
    RuleRecord r = SpamRule();
    r.Ask = -1;
    r.Deleted = -1;
    const QByteArray record = EncodeRule(r);
    // With "Spam" and "win" the Ask field falls at byte 17: 2 + 4 for the name, 2 + 2 for the two
    // types, 2 + 3 for the content and 2 for the field between. Longer texts would move it.
    EXPECT_EQ(record.mid(17, 2), QByteArray("\xff\xff", 2));  // Ask
    EXPECT_EQ(record.mid(29, 2), QByteArray("\xff\xff", 2));  // Deleted
    EXPECT_EQ(DecodeRule(record), r);
}

// The limit is shared by the three texts, not set for each: 30 + 40 + 34 = 104, and with the 24
// bytes of lengths and integers the record is exactly 128 with no filler.
TEST(EncodeRule, TextsOfExactly104BytesFillTheRecord) {
    RuleRecord r =
        Rule(QString(30, u'n'), RuleReply, CheckSubject, QString(40, u'c'), QString(34, u'f'));
    r.Deleted = -1;
    ASSERT_EQ(RuleTextBytes(r), kRuleTextBytes);
    const QByteArray record = EncodeRule(r);
    ASSERT_EQ(record.size(), kRuleRecordSize);
    EXPECT_EQ(record.right(2), QByteArray("\xff\xff", 2));  // Deleted is the last two bytes
    EXPECT_EQ(record.mid(2, 30), QByteArray(30, 'n'));
    EXPECT_EQ(DecodeRule(record), r);
}

// An empty array is how EncodeRule refuses a rule; it never cuts a text to fit. The size counted
// is that of the stored bytes, so 52 characters of two bytes each and one "x" come to 105.
TEST(EncodeRule, RejectsTextsThatDoNotFit) {
    struct Case {
        const char* what;
        RuleRecord rule;
        int bytes;
    };
    const Case cases[] = {
        {"105 Latin-1 bytes", Rule(QString(30, u'n'), 0, 0, QString(41, u'c'), QString(34, u'f')),
         105},
        {"one long text", Rule(QString(105, u'n'), 0, 0, QString()), 105},
        // 52 characters, but each takes two bytes in UTF-8.
        {"UTF-8", Rule(QString(52, QChar(0x100)), 0, 0, QStringLiteral("x")), 105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RuleTextBytes(c.rule), c.bytes);
        EXPECT_TRUE(EncodeRule(c.rule).isEmpty());
    }
}

TEST(EncodeRule, TextsUseWindows1252WhenTheyCanElseUtf8) {
    struct Case {
        QString text;
        QByteArray stored;
    };
    const Case cases[] = {
        {QStringLiteral("abc"), "abc"},
        {QStringLiteral("Caf\u00e9"), "Caf\xe9"},
        {QStringLiteral("\u20ac 5 \u201cnet\u201d \u2013 \u0153"), "\x80 5 \x93net\x94 \x96 \x9c"},
        // A C1 control has no byte in Windows-1252.
        {QStringLiteral("a\u0080"), "a\xc2\x80"},
        {QStringLiteral("\u4e2d"), "\xe4\xb8\xad"},
        {QStringLiteral("\u00e9\u4e2d"), "\xc3\xa9\xe4\xb8\xad"},
        // Latin-1 bytes C3 A9 would read back as UTF-8 "é": stored as UTF-8 instead.
        {QStringLiteral("\u00c3\u00a9"), "\xc3\x83\xc2\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const RuleRecord r = Rule(c.text, 0, 0, QString());
        const QByteArray record = EncodeRule(r);
        ASSERT_EQ(record.size(), kRuleRecordSize);
        // The length is rebuilt from its two bytes by hand, low byte first, so the test does not
        // lean on the decoder it is checking.
        EXPECT_EQ(quint8(record[0]) | (quint8(record[1]) << 8), c.stored.size());
        EXPECT_EQ(record.mid(2, c.stored.size()).toHex(), c.stored.toHex());
        EXPECT_EQ(RuleTextBytes(r), c.stored.size());
        EXPECT_EQ(DecodeRule(record).Name, c.text);
    }
}

// DecodeRule never fails: it keeps the fields read before the break and leaves the rest at their
// defaults. A text counts only when all of it is there, so four bytes of "Spam" give no name,
// while six give the whole one. LoadRules is stricter and leaves such records out.
TEST(DecodeRule, ShortOrBrokenRecordsKeepWhatWasRead) {
    const QByteArray spam = EncodeRule(SpamRule());
    RuleRecord nameOnly;
    nameOnly.Name = QStringLiteral("Spam");
    RuleRecord upToContent = nameOnly;
    upToContent.Content = QStringLiteral("win");
    struct Case {
        const char* what;
        QByteArray record;
        RuleRecord expected;
    };
    // Both length cases claim more than is left: 255 for the name where 126 bytes follow, and 127
    // for the content where 116 follow.
    const Case cases[] = {
        {"empty", QByteArray(), RuleRecord()},
        {"one byte", QByteArray("\x04", 1), RuleRecord()},
        {"name cut", spam.left(4), RuleRecord()},
        {"name only", spam.left(6), nameOnly},
        {"to content", spam.left(15), upToContent},
        {"length past the record", QByteArray("\xff\x00", 2) + QByteArray(126, 'x'), RuleRecord()},
        {"content past the record",
         spam.left(10) + QByteArray("\x7f\x00", 2) + QByteArray(116, 'x'), nameOnly},
        {"bytes after the record are ignored", spam + QByteArray(10, 'x'), SpamRule()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeRule(c.record), c.expected);
    }
}

TEST(DecodeRule, ReadsInvalidUtf8AsWindows1252) {
    const struct {
        QByteArray stored;
        QString text;
    } cases[] = {
        {"Caf\xe9", QStringLiteral("Caf\u00e9")},
        {"\x80 \x84x\x93y\x94 \x85", QStringLiteral("\u20ac \u201ex\u201cy\u201d \u2026")},
        {"\x8a\x9a\x9f", QStringLiteral("\u0160\u0161\u0178")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toHex().toStdString());
        // Builds a record by hand, since EncodeRule would not show what the decoder does with
        // bytes from elsewhere. "Caf\xe9" becomes 04 00 43 61 66 E9, and 122 zeros then fill it to
        // 128. One length byte is enough for texts this short.
        const QByteArray record = char(c.stored.size()) + QByteArray(1, '\0') + c.stored;
        EXPECT_EQ(DecodeRule(record + QByteArray(128 - record.size(), '\0')).Name, c.text);
    }
}

TEST_F(RuleFileTest, SaveAndLoadRoundTrip) {
    const RuleList rules = SampleRules();
    ASSERT_TRUE(SaveRules(Path(), rules));
    // The list has five elements but the file four records, because the scratch element is not
    // written; the file starts with element 1.
    EXPECT_EQ(QFileInfo(Path()).size(), 4 * kRuleRecordSize);
    EXPECT_EQ(ReadAll(Path()).left(kRuleRecordSize), EncodeRule(SpamRule()));
    const RuleList loaded = LoadRules(Path());
    EXPECT_EQ(loaded, rules);
}

// Four rule types times six check types give 24 records. Deleted is not varied, because a deleted
// rule would not reach the file at all.
TEST_F(RuleFileTest, EveryTypeCheckAndIntegerValueRoundTrips) {
    RuleList rules(1);
    const qint16 values[] = {0, 1, -1, 2, 32767, -32768};
    int k = 0;
    for (qint16 type = RuleDelete; type <= RuleRedirect; ++type) {
        for (qint16 check = CheckSubject; check <= CheckEvery; ++check) {
            RuleRecord r = Rule(QStringLiteral("r%1").arg(k), type, check,
                                QStringLiteral("c%1").arg(k), QStringLiteral("f%1").arg(k));
            // Each field reads the value list from a different start, and k moves all of them on
            // by one. At k = 0 the six fields get 0, 1, -1, 2, 32767 and -32768, and six rules
            // later each field has held each value.
            r.CheckAddress = values[k % 6];
            r.Ask = values[(k + 1) % 6];
            r.ReplyAll = values[(k + 2) % 6];
            r.Quote = values[(k + 3) % 6];
            r.PopUp = values[(k + 4) % 6];
            r.Equals = values[(k + 5) % 6];
            rules.append(r);
            ++k;
        }
    }
    ASSERT_TRUE(SaveRules(Path(), rules));
    EXPECT_EQ(QFileInfo(Path()).size(), 24 * kRuleRecordSize);
    // Starts at -1 so that the 0 expected below must have been written by LoadRules.
    int skipped = -1;
    EXPECT_EQ(LoadRules(Path(), &skipped), rules);
    EXPECT_EQ(skipped, 0);
}

// Rules left out close the gap: of elements 1 to 4 only 1 and 4 are written, and after loading
// they are elements 1 and 2. An index into the table is therefore not stable across a save and a
// load.
TEST_F(RuleFileTest, SaveSkipsDeletedUnnamedAndScratchElements) {
    RuleList rules = SampleRules();
    rules[0].Name = QStringLiteral("scratch");  // element 0 is never stored
    rules[2].Deleted = -1;
    rules[3].Name.clear();
    ASSERT_TRUE(SaveRules(Path(), rules));
    const RuleList loaded = LoadRules(Path());
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(loaded[0], RuleRecord());
    EXPECT_EQ(loaded[1], rules[1]);
    EXPECT_EQ(loaded[2], rules[4]);
}

// One rule that does not fit refuses the whole save, and the check comes before the file is
// touched, so the old rules are not lost for the sake of the new ones.
TEST_F(RuleFileTest, SaveRefusesRulesThatDoNotFitAndKeepsTheOldFile) {
    ASSERT_TRUE(SaveRules(Path(), SampleRules()));
    const QByteArray before = ReadAll(Path());
    RuleList rules = SampleRules();
    rules[2].Content = QString(200, u'x');
    EXPECT_FALSE(SaveRules(Path(), rules));
    EXPECT_EQ(ReadAll(Path()), before);
}

TEST_F(RuleFileTest, SaveReplacesTheFileAndCreatesItsFolder) {
    const QString path = dir_.filePath("new/folder/kelvadon.rul");
    ASSERT_TRUE(SaveRules(path, SampleRules()));
    // Fewer rules than the first save wrote, so records left over from the longer file would show
    // up in the comparison.
    RuleList one(1);
    one.append(SpamRule());
    ASSERT_TRUE(SaveRules(path, one));
    EXPECT_EQ(ReadAll(path), EncodeRule(SpamRule()));
    // Hidden entries are listed too, so a temporary file left behind by the save would be found.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("kelvadon.rul")});
    // An empty table gives an empty file.
    ASSERT_TRUE(SaveRules(path, RuleList(1)));
    EXPECT_EQ(QFileInfo(path).size(), 0);
}

// The list returned still has its scratch element, so callers can count on element 0 even when
// there are no rules. Loading the new empty file gives the same result as loading none.
TEST_F(RuleFileTest, LoadOfAMissingFileCreatesItEmpty) {
    const QString path = dir_.filePath("sub/kelvadon.rul");
    const RuleList rules = LoadRules(path);
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules[0], RuleRecord());
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(LoadRules(path).size(), 1);
}

TEST_F(RuleFileTest, RulesFileAndItsFolderArePrivate) {
    // The first start's load makes the settings folder (it holds the stored password too).
    const QString path = dir_.filePath("config/kelvadon/kelvadon.rul");
    LoadRules(path);
    // The mask covers owner, user, group and other, so equality also proves that group and other
    // have no rights. Qt reports the owner's rights twice when the current user owns the file.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ReadUser |
                                                          QFileDevice::WriteUser);
    // The folder needs the execute bit as well, since without it its files could not be opened.
    EXPECT_EQ(QFileInfo(dir_.filePath("config/kelvadon")).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                  QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // A save replaces the file, and the replacement must be as private as the one the load
    // created.
    ASSERT_TRUE(SaveRules(path, RuleList{RuleRecord{}, SpamRule()}));
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ReadUser |
                                                          QFileDevice::WriteUser);
}

// The records are written in the order 3, 2, 1, so a load that sorted or matched them by name
// would be noticed.
TEST_F(RuleFileTest, LoadKeepsFileOrder) {
    const RuleList rules = SampleRules();
    QByteArray data;
    for (int i = 3; i >= 1; --i) data += EncodeRule(rules[i]);
    WriteAll(Path(), data);
    const RuleList loaded = LoadRules(Path());
    ASSERT_EQ(loaded.size(), 4);
    EXPECT_EQ(loaded[1], rules[3]);
    EXPECT_EQ(loaded[2], rules[2]);
    EXPECT_EQ(loaded[3], rules[1]);
}

// The test for a short last piece is whether the fields are complete, not whether it is 128 bytes
// long: 31 bytes hold the whole of "Spam", and only the zeros after them may be absent.
TEST_F(RuleFileTest, ShortTrailingPieceIsReadWhenItHoldsEveryField) {
    const QByteArray spam = EncodeRule(SpamRule());
    struct Case {
        const char* what;
        QByteArray tail;
        bool read;
    };
    // Cut inside the fields, a piece is left out: read with zeros, the one cut after the
    // check type would be a Delete rule for every subject that no longer asks.
    const Case cases[] = {
        {"every field, no filler", spam.left(31), true},
        {"cut after the check type", spam.left(10), false},
        {"cut inside the content", spam.left(13), false},
        {"cut inside the name", spam.left(5), false},
        {"name only", spam.left(6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(Path(), spam + c.tail);
        int skipped = -1;
        const RuleList loaded = LoadRules(Path(), &skipped);
        ASSERT_EQ(loaded.size(), c.read ? 3 : 2);
        EXPECT_EQ(loaded[1], SpamRule());
        if (c.read) {
            EXPECT_EQ(loaded[2], SpamRule());
        }
        EXPECT_EQ(skipped, c.read ? 0 : 1);
    }
}

TEST_F(RuleFileTest, DamagedRecordIsLeftOutAndDroppedOnSave) {
    QByteArray damaged = EncodeRule(SpamRule());
    // Byte 10 is the low byte of the content length in this record. It now says 127, while only
    // 116 bytes follow it.
    damaged[10] = char(0x7f);  // the content's length runs past the record
    WriteAll(Path(), EncodeRule(SpamRule()) + damaged);
    int skipped = 0;
    const RuleList loaded = LoadRules(Path(), &skipped);
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(skipped, 1);
    EXPECT_TRUE(loaded[1].IsActive());
    // Loading leaves the damaged record in the file; saving the loaded list is what removes it, as
    // only the rules read are written back.
    ASSERT_TRUE(SaveRules(Path(), loaded));
    EXPECT_EQ(ReadAll(Path()), EncodeRule(SpamRule()));
}

// A record with its 16-bit field at byte `at` set to `value`.
QByteArray WithField(QByteArray record, int at, quint16 value) {
    record[at] = char(value & 0xFF);
    record[at + 1] = char(value >> 8);
    return record;
}

// Records have a fixed size, so a damaged one does not shift the next: each block of 128 bytes is
// judged alone, and a bad one is counted and passed over. Values outside 0 to 3 for the rule type
// or 0 to 5 for the check type also make a record bad.
TEST_F(RuleFileTest, CorruptFilesLoadTheSoundRecordsAndStayAsTheyAre) {
    const RuleList sample = SampleRules();
    const QByteArray a = EncodeRule(sample[1]);  // "Spam": name 4 bytes, types at 6 and 8
    const QByteArray b = EncodeRule(sample[2]);  // "Thanks": types at 8 and 10, content at 12
    const QByteArray c = EncodeRule(sample[3]);
    struct Case {
        const char* what;
        QByteArray file;
        // Index 0 stands for the default rule: a record of zeros is loaded as an element of its
        // own and is not counted as skipped, which keeps the places of the rules after it.
        QList<int> loaded;  // which sample rules come out, in order
        int skipped;
    };
    const Case cases[] = {
        {"sound", a + b + c, {1, 2, 3}, 0},
        {"empty", QByteArray(), {}, 0},
        {"a few stray bytes", QByteArray("\x01\x02\x03", 3), {}, 1},
        {"length not a multiple of 128, cut in the fields", a + b + c.left(20), {1, 2}, 1},
        {"a record of zeros is an unused element", a + QByteArray(128, '\0') + b, {1, 0, 2}, 0},
        {"name length past the record", WithField(a, 0, 0xFFFF) + b, {2}, 1},
        {"name length just past the record", WithField(a, 0, 127) + b, {2}, 1},
        {"content length past the record", a + WithField(b, 12, 200) + c, {1, 3}, 1},
        {"rule type 4", WithField(a, 6, 4) + b, {2}, 1},
        {"rule type -1", a + WithField(b, 8, 0xFFFF), {1}, 1},
        {"check type 6", WithField(a, 8, 6) + b + c, {2, 3}, 1},
        {"check type -1", WithField(a, 8, 0xFFFF) + b + c, {2, 3}, 1},
        {"three bad of four", WithField(a, 6, 9) + WithField(b, 8, 77) + c + a.left(7), {3}, 3},
        {"all bad", WithField(a, 6, 0x8000) + WithField(b, 0, 0x1000), {}, 2},
    };
    // A name length of 127 fails by one byte, since 126 follow the length field. In the case with
    // three bad records the third is the piece of seven bytes at the end, which is counted like a
    // full record.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        WriteAll(Path(), k.file);
        int skipped = -1;
        const RuleList loaded = LoadRules(Path(), &skipped);
        ASSERT_EQ(loaded.size(), k.loaded.size() + 1);
        EXPECT_EQ(loaded[0], RuleRecord());
        for (int i = 0; i < k.loaded.size(); ++i) EXPECT_EQ(loaded[i + 1], sample[k.loaded[i]]);
        EXPECT_EQ(skipped, k.skipped);
        EXPECT_EQ(ReadAll(Path()), k.file) << "the file is never rewritten on load";
    }
}

// The overload with prompts turns the skip count into one message for the whole load, however many
// records were bad. Here a rule type of 5 and a trailing piece of three bytes make 2.
TEST_F(RuleFileTest, StartUpLoadTellsOnceHowManyWereLeftOut) {
    const QByteArray a = EncodeRule(SpamRule());
    struct Case {
        const char* what;
        QByteArray file;
        int rules;
        QStringList messages;
    };
    const QString path = QDir::toNativeSeparators(Path());
    const Case cases[] = {
        {"sound", a + a, 2, {}},
        {"two left out", a + WithField(a, 6, 5) + a + a.left(3), 2,
         {"The rules file " + path + " is damaged: 2 rule(s) could not be read and were left "
          "out.\n\nThe file has not been changed. The next time the rules are saved in the "
          "rules manager, it will hold only the rules that could be read."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(Path(), c.file);
        test::ScriptedPrompts prompts;
        EXPECT_EQ(LoadRules(Path(), prompts).size(), c.rules + 1);
        EXPECT_EQ(prompts.MessageTexts(), c.messages);
        for (const test::ShownMessage& m : prompts.Messages()) {
            EXPECT_EQ(m.title, kAppTitle);
            EXPECT_EQ(m.icon, MsgIcon::Exclamation);
        }
        EXPECT_EQ(ReadAll(Path()), c.file);
    }
    // A missing file is made empty without a word.
    test::ScriptedPrompts prompts;
    // A file that does not exist is the normal first start, not damage, so no message may appear.
    EXPECT_EQ(LoadRules(dir_.filePath("none/kelvadon.rul"), prompts).size(), 1);
    EXPECT_TRUE(prompts.Messages().isEmpty());
}

TEST_F(RuleFileTest, AFileThatCannotBeReadIsReportedAndLeftAlone) {
    // A folder under the file's name makes the open fail without relying on permissions, which
    // would not stop a test run as root.
    ASSERT_TRUE(QDir(dir_.path()).mkdir("kelvadon.rul"));  // a folder where the file should be
    test::ScriptedPrompts prompts;
    EXPECT_EQ(LoadRules(Path(), prompts).size(), 1);
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith(
        "The rules file " + QDir::toNativeSeparators(Path()) + " could not be read: "))
        << prompts.Messages()[0].text.toStdString();
    EXPECT_TRUE(QFileInfo(Path()).isDir());
}

// This overload writes the edited list to the file first and copies it into the live table only
// after that has worked, so the two cannot part ways when a save fails.
TEST_F(RuleFileTest, ManagerSaveWritesThenCopies) {
    RuleList rules(1);
    RuleList edit = SampleRules();
    test::ScriptedPrompts prompts;
    ASSERT_TRUE(SaveRules(Path(), edit, rules, prompts));
    EXPECT_EQ(rules, edit);
    EXPECT_EQ(LoadRules(Path()), edit);
    EXPECT_TRUE(prompts.Messages().isEmpty());

    // Rule 2 of four deleted in the manager: it stays in the table, the file loses it, and
    // after a restart the others are elements 1 to 3.
    edit[2].Deleted = -1;
    ASSERT_TRUE(SaveRules(Path(), edit, rules, prompts));
    EXPECT_EQ(rules, edit);
    const RuleList restarted = LoadRules(Path());
    EXPECT_EQ(restarted, (RuleList{RuleRecord{}, edit[1], edit[3], edit[4]}));
}

TEST_F(RuleFileTest, ManagerSaveThatFailsLeavesRulesAndFileAsTheyWere) {
    ASSERT_TRUE(SaveRules(Path(), SampleRules()));
    const QByteArray before = ReadAll(Path());
    RuleList tooLong = SampleRules();
    // The name takes 6 bytes, the content 100 and the file 13, which makes the 119 in the message,
    // 15 past the limit of 104.
    tooLong[2].Content = QString(100, u'x');
    // One rule shorter than the live table, so a copy made in spite of the failed save would
    // change the table and be seen.
    RuleList sound = SampleRules();
    sound.removeLast();
    // An ordinary file stands where the path needs a folder, so making the folder fails.
    WriteAll(dir_.filePath("plain"), "a file, not a folder");
    struct Case {
        const char* what;
        QString path;
        RuleList edit;
        QString message;
    };
    const Case cases[] = {
        {"a rule too long", Path(), tooLong,
         "The rule \"Thanks\" is too long to be stored: its name, its text to compare with and "
         "its file or addresses take 119 bytes together, and a rule can hold at most 104.\n\n"
         "Please shorten it by 15 bytes."},
        {"no folder can be made", dir_.filePath("plain/kelvadon.rul"), sound,
         "The rules could not be saved in " +
             QDir::toNativeSeparators(dir_.filePath("plain/kelvadon.rul")) +
             ": the folder " + QDir::toNativeSeparators(dir_.filePath("plain")) +
             " can not be made\n\nThe rules and the rules file are left as they were."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleList rules = SampleRules();
        rules[0].RuleType = RuleForward;  // even the scratch rule stays
        const RuleList rulesBefore = rules;
        test::ScriptedPrompts prompts;
        EXPECT_FALSE(SaveRules(c.path, c.edit, rules, prompts));
        EXPECT_EQ(rules, rulesBefore);
        EXPECT_EQ(ReadAll(Path()), before);
        EXPECT_EQ(prompts.MessageTexts(), QStringList{c.message});
        // A failure gives exactly one beep and one message, so a caller should not add its own.
        EXPECT_EQ(prompts.Beeps(), 1);
        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
    }
}

TEST(CheckRuleFits, RefusesARuleOnlyPastTheRecord) {
    RuleRecord fits = Rule(QString(30, u'n'), RuleReply, CheckSubject, QString(40, u'c'),
                           QString(34, u'f'));
    RuleRecord past = fits;
    // The three texts now take 8 + 62 + 35 = 105 bytes, one more than a record can hold.
    past.File += u'f';
    past.Name = QStringLiteral("Long one");
    past.Content = QString(62, u'c');
    test::ScriptedPrompts prompts;
    EXPECT_TRUE(CheckRuleFits(fits, prompts));
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_FALSE(CheckRuleFits(past, prompts));
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith("The rule \"Long one\" is too long"));
    EXPECT_TRUE(prompts.Messages()[0].text.endsWith("Please shorten it by 1 bytes."));
    RuleList rules{RuleRecord{}, fits, past};
    // The result is an index into the table, counted with the scratch element, and -1 means that
    // every rule to be stored fits.
    EXPECT_EQ(FirstOversizedRule(rules), 2);
    rules[2].Deleted = -1;  // never stored, so never refused
    EXPECT_EQ(FirstOversizedRule(rules), -1);
}

TEST(RulesFilePath, IsInTheSettingsFolder) {
    EXPECT_EQ(RulesFilePath(), SettingsFolder() + QStringLiteral("/kelvadon.rul"));
}

TEST(CopyRules, CopiesEveryElement) {
    RuleList source = SampleRules();
    source[2].Deleted = -1;
    source[0].RuleType = RuleForward;
    // The target is longer than the source, 7 elements against 5, and its stale entry lies past
    // the source's end. The copy must shrink the list, not just overwrite its start.
    RuleList target(7);
    target[5].Name = QStringLiteral("stale");
    CopyRules(source, target);
    EXPECT_EQ(target, source);
    // A copy, not shared: changing one leaves the other.
    target[1].Name = QStringLiteral("changed");
    EXPECT_EQ(source[1].Name, QStringLiteral("Spam"));
}

// A rule is active when it has a name and is not marked deleted; either fault alone is enough to
// rule it out.
TEST(AnyActiveSizeRule, LooksOnlyAtActiveRules) {
    RuleList rules = SampleRules();  // rule 3 tests the size
    EXPECT_TRUE(AnyActiveSizeRule(rules));
    rules[3].Deleted = -1;
    EXPECT_FALSE(AnyActiveSizeRule(rules));
    // Undeleted again, so that the empty name alone has to make the rule inactive in the next
    // check.
    rules[3].Deleted = 0;
    rules[3].Name.clear();
    EXPECT_FALSE(AnyActiveSizeRule(rules));
    EXPECT_FALSE(AnyActiveSizeRule(RuleList(1)));
}

}  // namespace
// --- The rules' accounts, beside the rules file ---------------------------------------------

// SampleRules with accounts named by some of them.
RuleList RulesWithAccounts() {
    // Elements 2 and 4 keep an empty account, which means every account, so both kinds stand side
    // by side in the list.
    RuleList rules = SampleRules();
    rules[1].Account = QStringLiteral("2");
    rules[3].Account = QStringLiteral("17");
    return rules;
}

// `rules` as a version without accounts holds them.
RuleList WithoutAccounts(RuleList rules) {
    for (RuleRecord& rule : rules) rule.Account.clear();
    return rules;
}

// Accounts are kept in a file of their own, because the 128-byte record has no field for them. The
// side file exists only while some rule names an account.
TEST_F(RuleFileTest, AccountsRoundTripBesideTheRulesFile) {
    const RuleList rules = RulesWithAccounts();
    ASSERT_TRUE(SaveRules(Path(), rules));
    EXPECT_TRUE(QFile::exists(RuleAccountsPath(Path())));
    EXPECT_EQ(LoadRules(Path()), rules);
    EXPECT_TRUE(RuleAppliesTo(rules[1], "2"));
    EXPECT_FALSE(RuleAppliesTo(rules[1], "1"));
    EXPECT_TRUE(RuleAppliesTo(rules[2], "1"));  // names none: every account
    EXPECT_TRUE(RuleAppliesTo(rules[2], "17"));

    // No rule names an account any more: the side file goes.
    ASSERT_TRUE(SaveRules(Path(), WithoutAccounts(rules)));
    EXPECT_FALSE(QFile::exists(RuleAccountsPath(Path())));
    EXPECT_EQ(LoadRules(Path()), WithoutAccounts(rules));
}

TEST_F(RuleFileTest, RulesWithAccountsStayRecordsEveryReaderReads) {
    const RuleList rules = RulesWithAccounts();
    ASSERT_TRUE(SaveRules(Path(), rules));
    const QByteArray withAccounts = ReadAll(Path());
    // Saved under another name, so its side file, if there were one, could not be confused with
    // that of the first list.
    ASSERT_TRUE(SaveRules(Path("plain.rul"), WithoutAccounts(rules)));
    // Not a byte of the records changes, so the record reader (and a version without
    // accounts) reads the same rules.
    EXPECT_EQ(withAccounts, ReadAll(Path("plain.rul")));
    ASSERT_EQ(withAccounts.size(), 4 * kRuleRecordSize);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(DecodeRule(withAccounts.mid(k * kRuleRecordSize, kRuleRecordSize)),
                  WithoutAccounts(rules)[k + 1])
            << k;
    // A rules file without its side file: every rule is for every account.
    QFile::remove(RuleAccountsPath(Path()));
    EXPECT_EQ(LoadRules(Path()), WithoutAccounts(rules));
}

// Each line of the side file carries the place of a rule and its identity. The place counts only
// if the identity there agrees; otherwise the rule is looked for by identity, and a line that fits
// no rule is dropped.
TEST_F(RuleFileTest, AccountsFollowTheirRulesWhenTheRecordsMoved) {
    const RuleList rules = RulesWithAccounts();
    ASSERT_TRUE(SaveRules(Path(), rules));
    // A version without accounts rewrote the rules file: "Big" (element 3) first, "Spam"
    // renamed, the others in their order.
    RuleList rewritten(1);
    rewritten.append(rules[3]);
    RuleRecord renamed = rules[1];
    renamed.Name = QStringLiteral("Junk");
    rewritten.append(renamed);
    rewritten.append(rules[2]);
    rewritten.append(rules[4]);
    QByteArray records;
    for (int k = 1; k < rewritten.size(); ++k) records += EncodeRule(rewritten[k]);
    // Only the records are replaced. The side file still says place 1 for "Spam" and place 3 for
    // "Big", while "Big" now stands at 1 and "Thanks" at 3, so going by place alone would give
    // both accounts to the wrong rules.
    WriteAll(Path(), records);
    const RuleList loaded = LoadRules(Path());
    ASSERT_EQ(loaded.size(), 5);
    EXPECT_EQ(loaded[1].Account, "17");  // found by its identity
    EXPECT_EQ(loaded[2].Account, "");    // another rule now: the line is dropped
    EXPECT_EQ(loaded[3].Account, "");
    EXPECT_EQ(loaded[4].Account, "");
}

// A good line is a place, an identity and an account, parted by tabs and ended by a line feed. A
// bad line loses its own account only, but a wrong header or an oversized file loses them all, and
// in no case are the rules themselves lost.
TEST_F(RuleFileTest, DamagedSideFileLinesAreSkipped) {
    const RuleList rules = RulesWithAccounts();
    ASSERT_TRUE(SaveRules(Path(), rules));
    const QByteArray good = ReadAll(RuleAccountsPath(Path()));
    const QByteArray identity = RuleIdentity(rules[1]);
    struct Case {
        const char* name;
        QByteArray bytes;
        QString first;  // the Account of element 1 read
        QString third;
    } cases[] = {
        {"as written", good, "2", "17"},
        {"another header", "kelvadon-rule-accounts 9\n" + good.mid(good.indexOf('\n') + 1), "",
         ""},
        {"junk lines", "kelvadon-rule-accounts 1\nx\n1\t" + identity + "\n1\t" + identity +
                           "\tbad key\n9\tzz\t3\n1\t" + identity + "\t2\r\n",
         "", ""},
        {"position out of range, identity still found", "kelvadon-rule-accounts 1\n99\t" +
                                                            identity + "\t4\n",
         "4", ""},
        {"too large", good + QByteArray(kMaxRuleAccountsFileBytes, '\n'), "", ""},
    };
    // Only the side file is rewritten in each round; the rules file stays as saved, so all four
    // rules must load whatever the side file holds.
    for (const Case& c : cases) {
        WriteAll(RuleAccountsPath(Path()), c.bytes);
        const RuleList loaded = LoadRules(Path());
        ASSERT_EQ(loaded.size(), 5) << c.name;
        EXPECT_EQ(loaded[1].Account, c.first) << c.name;
        EXPECT_EQ(loaded[3].Account, c.third) << c.name;
    }
}

// Like rules share one identity, so the lines have to be dealt out in file order: the first goes
// to element 1, the last to element 10000, and no rule gets two.
TEST_F(RuleFileTest, ASideFileOfManyLinesForManyLikeRulesIsReadInOnePass) {
    // Ten thousand rules of one name and type, and a line for each naming it by a place
    // where another rule now stands: every line is matched by its identity.
    constexpr int kRules = 10000;
    const RuleRecord rule = Rule(QStringLiteral("Same"), RuleDelete, CheckSubject, "x");
    QByteArray records;
    QByteArray side = "kelvadon-rule-accounts 1\n";
    const QByteArray identity = RuleIdentity(rule);
    for (int k = 1; k <= kRules; ++k) {
        // The places written run from 10001 to 20000, all past the last rule, so no line can be
        // settled by its place.
        records += EncodeRule(rule);
        side += QByteArray::number(kRules + k) + '\t' + identity + '\t' + QByteArray::number(k) +
                '\n';
    }
    WriteAll(Path(), records);
    WriteAll(RuleAccountsPath(Path()), side);
    QElapsedTimer clock;
    clock.start();
    const RuleList loaded = LoadRules(Path());
    // The limit is loose enough for a slow machine but meant to catch a search through all rules
    // for each line, which could take up to 100 million comparisons.
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_EQ(loaded.size(), kRules + 1);
    // The first and last accounts also show that the side file was accepted: past
    // kMaxRuleAccountsFileBytes it would be ignored whole and both would be empty.
    EXPECT_EQ(loaded[1].Account, "1");
    EXPECT_EQ(loaded[kRules].Account, QString::number(kRules));
}

}  // namespace kel
