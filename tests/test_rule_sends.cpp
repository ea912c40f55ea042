// What the rules have sent, kept per account: the keys of rules and messages, the file read
// as untrusted input, kept across a restart, pruned to the messages still listed, a link or
// a folder in the file's place; and the mark by which the program knows its own mail.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "mailbox/seen_messages.h"
#include "rules/rule_engine.h"
#include "rules/rule_sends.h"
#include "support/rule_fixtures.h"
#include "support/scoped_env.h"

using namespace kel;
using namespace kel::test;

namespace {

// Sender and date are fixed, so messages built here differ only in what the caller passes, and the
// size fields keep their defaults. An empty uid stands for a server that gives no ids.
MessageInfo Message(const QByteArray& uid, const QString& subject) {
    MessageInfo m;
    m.Uid = uid;
    m.Subject = subject;
    m.FromAddress = QStringLiteral("ann@example.org");
    m.Date = QStringLiteral(" 22 Dec 2026 13:38:55");
    return m;
}

// Each test has its own XDG_DATA_HOME in a temporary folder, so a file written by one test is not
// found by the next, and the user's own data is left alone.
class RuleSendsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file when
    // a comparison fails.
    QByteArray FileBytes(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir_;
    // Must stay declared after dir_: members are initialised in declaration order and this one
    // needs the folder's path. It is destroyed first, so the variable is put back before the
    // folder goes.
    ScopedEnv data_{"XDG_DATA_HOME", dir_.path().toUtf8()};
};

// A rule's key depends on its name, type and target but not on its test, so what a rule has sent
// stays recorded under the same key after the user edits its condition.
TEST_F(RuleSendsTest, KeysTellRulesAndMessagesApart) {
    const RuleRecord redirect = Rule("Copy", RuleRedirect, CheckEvery);
    RuleRecord elsewhere = redirect;
    elsewhere.File = QStringLiteral("other@example.org");
    RuleRecord retested = redirect;
    retested.CheckType = CheckSubject;
    retested.Content = QStringLiteral("x");
    const QByteArray key = RuleSends::RuleKey(redirect);
    EXPECT_EQ(key.size(), 32);
    EXPECT_NE(RuleSends::RuleKey(elsewhere), key) << "another target is another rule";
    EXPECT_NE(RuleSends::RuleKey(Rule("Copy", RuleReply, CheckEvery)), key);
    EXPECT_NE(RuleSends::RuleKey(Rule("Other", RuleRedirect, CheckEvery)), key);
    EXPECT_EQ(RuleSends::RuleKey(retested), key) << "a changed test is the same rule";

    const QByteArray message = RuleSends::MessageKey(Message("A1", "hello"));
    EXPECT_EQ(message.size(), 32);
    EXPECT_EQ(RuleSends::MessageKey(Message("A1", "hello")), message);
    // An id given to another message later, and another id, are other messages.
    EXPECT_NE(RuleSends::MessageKey(Message("A1", "invoice")), message);
    EXPECT_NE(RuleSends::MessageKey(Message("A2", "hello")), message);
    // Without ids the summary tells them apart.
    EXPECT_NE(RuleSends::MessageKey(Message("", "hello")), message);
    // Only Size, SizeKnown and IsNew differ from the first message. If they entered the key, a
    // later check would make a message already answered look like another one.
    MessageInfo sized = Message("A1", "hello");
    sized.Size = 123;
    sized.SizeKnown = true;
    sized.IsNew = false;
    EXPECT_EQ(RuleSends::MessageKey(sized), message) << "what a check adds is not the message";
}

TEST_F(RuleSendsTest, RecordsOutliveARestartPerAccountAndGoWithTheirMessages) {
    const QByteArray rule = RuleSends::RuleKey(Rule("Copy", RuleRedirect, CheckEvery));
    // Element 0 is an unused placeholder, as in the rule table, so the real messages are elements
    // 1 and 2.
    const MessageList listed{MessageInfo{}, Message("A", "one"), Message("B", "two")};
    const QByteArray a = RuleSends::MessageKey(listed[1]);
    const QByteArray b = RuleSends::MessageKey(listed[2]);
    {
        RuleSends sends;
        sends.Use(QStringLiteral("ann@pop.example.org"));
        sends.Record(rule, a);
        sends.Record(rule, b);
        // A pair already held is not added again: three calls leave a count of 2 and two lines in
        // the file.
        sends.Record(rule, a);
        EXPECT_EQ(sends.Count(), 2);
        EXPECT_TRUE(sends.TakeWriteFailure().isEmpty());
    }
    const QString path = RuleSends::FileFor(QStringLiteral("ann@pop.example.org"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), SeenMessages::Folder());
    // The mask drops the Owner bits, which Qt reports beside the User bits, and keeps user, group
    // and other. Equality then demands that group and other have no rights.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0FFF,
              QFileDevice::ReadUser | QFileDevice::WriteUser)
        << "the owner's only";
    // One line per pair follows the header, in the order recorded: 16 bytes of header and two
    // lines of 32 + 1 + 32 + 1 bytes make 148.
    EXPECT_EQ(FileBytes(path), "kelvadon-sent 1\n" + rule + ' ' + a + '\n' + rule + ' ' + b + '\n');
    EXPECT_EQ(RuleSends::FileFor(QStringLiteral("ANN@Pop.Example.org")), path);
    EXPECT_NE(RuleSends::FileFor(QStringLiteral("bob@pop.example.org")), path);

    RuleSends again;  // as after a restart
    again.Use(QStringLiteral("ann@pop.example.org"));
    EXPECT_TRUE(again.Has(rule, a));
    EXPECT_TRUE(again.Has(rule, b));
    EXPECT_FALSE(again.Has(RuleSends::RuleKey(Rule("Other", RuleRedirect, CheckEvery)), a));
    // Message A has left the server.
    again.Prune(MessageList{MessageInfo{}, listed[2]});
    EXPECT_FALSE(again.Has(rule, a));
    EXPECT_TRUE(again.Has(rule, b));
    EXPECT_EQ(FileBytes(path), "kelvadon-sent 1\n" + rule + ' ' + b + '\n');
    // Use swaps the pairs held for those of the named account. This one has no file yet, so the
    // count starts at 0.
    again.Use(QStringLiteral("bob@pop.example.org"));
    EXPECT_EQ(again.Count(), 0);
}

// Parse takes a line only if it is 32 lower-case hex digits, one space, 32 more digits and a line
// feed. A bad line costs that line alone, but a wrong first line costs the whole file.
TEST_F(RuleSendsTest, ADamagedFileKeepsOnlyItsWholeLines) {
    const QByteArray k1(32, 'a'), k2(32, 'b'), k3 = QByteArray(31, 'c') + 'd';
    const struct {
        const char* what;
        QByteArray bytes;
        int kept;
    } cases[] = {
        {"whole", "kelvadon-sent 1\n" + k1 + ' ' + k2 + '\n' + k2 + ' ' + k3 + '\n', 2},
        {"another start", "kelvadon-sent 2\n" + k1 + ' ' + k2 + '\n', 0},
        {"no start", k1 + ' ' + k2 + '\n', 0},
        {"cut last line", "kelvadon-sent 1\n" + k1 + ' ' + k2 + '\n' + k2 + ' ' + k3, 1},
        {"upper case, short, long, a tab",
         "kelvadon-sent 1\n" + k1.toUpper() + ' ' + k2 + '\n' + k1.left(31) + ' ' + k2 + '\n' +
             k1 + ' ' + k2 + "0\n" + k1 + '\t' + k2 + '\n',
         0},
        {"twice the same", "kelvadon-sent 1\n" + k1 + ' ' + k2 + '\n' + k1 + ' ' + k2 + '\n', 1},
        {"not hex", "kelvadon-sent 1\n" + QByteArray(32, 'g') + ' ' + k2 + '\n', 0},
        {"CR LF", "kelvadon-sent 1\n" + k1 + ' ' + k2 + "\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto entries = RuleSends::Parse(c.bytes);
        EXPECT_EQ(entries.size(), c.kept);
        // What Parse accepts must survive a save: written out and read again, the same pairs come
        // back in the same order.
        EXPECT_EQ(RuleSends::Parse(RuleSends::Serialise(entries)), entries);
    }
    // Too many lines: the newest are kept.
    QByteArray many = "kelvadon-sent 1\n";
    // The bound is inclusive, so this makes kMaxRuleSends + 1 lines, one too many. Hex numbers
    // padded to 32 digits give distinct valid keys, and the line dropped is the first, number 0.
    for (int i = 0; i <= kMaxRuleSends; ++i)
        many += QByteArray::number(i, 16).rightJustified(32, '0') + ' ' + k2 + '\n';
    const auto entries = RuleSends::Parse(many);
    ASSERT_EQ(entries.size(), kMaxRuleSends);
    EXPECT_EQ(entries.first().first, QByteArray::number(1, 16).rightJustified(32, '0'));
}

TEST_F(RuleSendsTest, ALinkInThePlaceOfTheFileIsReplacedAndAFolderIsToldOnce) {
    const QString account = QStringLiteral("ann@pop.example.org");
    const QString path = RuleSends::FileFor(account);
    // QFile::link makes no folders, so the one that will hold the link has to exist first.
    ASSERT_TRUE(QDir().mkpath(SeenMessages::Folder()));
    const QString target = dir_.filePath("target");
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    ASSERT_TRUE(QFile::link(target, path));
    const QByteArray rule(32, 'a'), message(32, 'b');
    {
        RuleSends sends;
        sends.Use(account);
        sends.Record(rule, message);
        EXPECT_TRUE(sends.TakeWriteFailure().isEmpty());
    }
    EXPECT_EQ(FileBytes(target), "precious");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_TRUE(QFileInfo(path).isFile());

    ASSERT_TRUE(QFile::remove(path));
    // The subfolder keeps the folder from being empty, so a plain rmdir cannot clear the way for
    // the file.
    ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    RuleSends sends;
    sends.Use(account);
    sends.Record(rule, message);
    EXPECT_TRUE(sends.Has(rule, message)) << "kept in memory all the same";
    const QString told = sends.TakeWriteFailure();
    EXPECT_TRUE(told.startsWith("The list of the messages that the rules have answered could "
                                "not be saved in " +
                                QDir::toNativeSeparators(path) + ": a folder is in its place"))
        << told.toStdString();
    // A new pair, so the list has changed and needs saving again. The folder is still in the way,
    // but the failure was already handed out by the first TakeWriteFailure.
    sends.Record(rule, QByteArray(32, 'c'));
    EXPECT_TRUE(sends.TakeWriteFailure().isEmpty()) << "told once";
}

TEST_F(RuleSendsTest, TheMarkIsOneTokenPerInstallationAndNamesOnlyOwnMail) {
    // The first call in an empty data folder makes both the token and the rule-mark file; later
    // calls there return the same token.
    const QByteArray token = RuleMarkToken();
    EXPECT_EQ(token.size(), 32);
    EXPECT_EQ(RuleMarkField(), "X-Kelvadon-Rule: " + QString::fromLatin1(token));
    EXPECT_EQ(FileBytes(SeenMessages::Folder() + "/rule-mark"), token + '\n');
    EXPECT_EQ(QFileInfo(SeenMessages::Folder() + "/rule-mark").permissions() & 0x0FFF,
              QFileDevice::ReadUser | QFileDevice::WriteUser)
        << "the owner's only";
    EXPECT_EQ(RuleMarkToken(), token);
    {
        // Another installation has its own.
        QTemporaryDir other;
        // The token belongs to the data folder in force at the time of the call, so it must not be
        // cached for the whole process without regard to the folder.
        ScopedEnv data{"XDG_DATA_HOME", other.path().toUtf8()};
        EXPECT_NE(RuleMarkToken(), token);
    }
    EXPECT_EQ(RuleMarkToken(), token);

    // Fields only, without the empty line that ends a header. A case can therefore add a field by
    // appending it, or begin the body by putting an empty line first.
    const QByteArray plain = "From: Ann <ann@example.org>\r\nSubject: hello\r\n";
    const struct {
        const char* what;
        QByteArray header;
        bool own;
    } cases[] = {
        {"a person's message", plain, false},
        {"our mark", plain + "X-Kelvadon-Rule: " + token + "\r\n", true},
        {"our mark, any case, folded, with a comment",
         plain + "x-kelvadon-RULE:\r\n " + token + " (copy)\r\n", true},
        {"another installation's mark", plain + "X-Kelvadon-Rule: " + QByteArray(32, '0') + "\r\n",
         false},
        {"our token in another field", plain + "X-Other: " + token + "\r\n", false},
        {"our mark in the body", plain + "\r\nX-Kelvadon-Rule: " + token + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SentByOwnRule(c.header), c.own);
        // Nothing else in these headers stops an automatic send.
        EXPECT_EQ(UnattendedSendAllowed(c.header), !c.own);
    }
    // There is no mark here: the Auto-Submitted field alone is enough to refuse an automatic send.
    EXPECT_FALSE(UnattendedSendAllowed(plain + "Auto-Submitted: auto-generated\r\n"));
}

}  // namespace
