// The IMAP session against a real Dovecot: the check's list, new mail by UID, IDLE's news of
// a delivery (timed), deleting exactly the chosen messages, reading without \Seen, STARTTLS
// and IMAPS with a certificate trusted through the certificate trust, and the time of a
// check of 10,000 messages.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <iostream>

#include "mailbox/imap_session.h"
#include "platform/certificate_trust.h"
#include "platform/wait_for.h"
#include "support/dovecot_server.h"
#include "support/mail_generator.h"
#include "support/raw_imap.h"
#include "support/sanitized.h"
#include "support/test_certificate.h"

using namespace kel;
using namespace kel::test;

namespace {

// Drives an IMAP session against a live server and checks its reports against evidence from
// elsewhere: the stored bytes, a second raw client, or the Maildir's file names. Tests configure
// and stock the server, start it, open a session through the fixture and run its coroutines to the
// end with WaitFor; IDLE is instead held as a running task until StopIdle. A check's results feed
// the later calls: its uidValidity and uids name the messages to read or delete, and its Uid keys
// form the seen set of the next check. The prompt below plays the user for certificate questions,
// with a preset answer.
struct CountingPrompt : CertificatePrompt {
    bool answer = true;
    // Grows by one with each question, so its size tells how often trust had to be asked for; a
    // test clears it to start a new count.
    QList<CertificateQuestion> asked;
    bool AskTrust(const CertificateQuestion& question) override {
        asked << question;
        return answer;
    }
};

// The subject goes in as given, so a non-ASCII one must be passed already encoded. Lines end in a
// bare LF and the empty line after To ends the header; WireSize and the CR LF comparison of a read
// message build on that.
QByteArray Message(const QByteArray& subject, const QByteArray& body = "body\n") {
    return "From: Ann Example <ann@example.com>\nSubject: " + subject +
           "\nDate: Thu, 12 Mar 1998 10:30:00 -0500\nTo: bob@example.com\n\n" + body;
}

// The size Dovecot gives for a message stored with LF line ends: each LF as CR LF.
qint32 WireSize(const QByteArray& stored) {
    // "body\n" is 5 bytes stored and 6 on the wire. The sum holds only for text that has no CR LF
    // line ends yet.
    return qint32(stored.size() + stored.count('\n'));
}

// The FETCH lines among a raw client's answer.
QList<QByteArray> Fetches(const QList<QByteArray>& lines) {
    QList<QByteArray> fetches;
    // The match is case-sensitive and wants a blank on both sides: "* 1 FETCH (FLAGS ())" is kept,
    // a completion line worded "Fetch completed" is not.
    for (const QByteArray& line : lines)
        if (line.contains(" FETCH ")) fetches << line;
    return fetches;
}

QStringList Subjects(const ImapCheck& check) {
    QStringList subjects;
    for (const MessageInfo& info : check.messages) subjects << info.Subject;
    return subjects;
}

class ImapDovecotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server is set up here but not started, because tests still add messages or switch on
        // TLS before they call Start.
        KEL_REQUIRE_DOVECOT_IMAP(server_);
        server_.AddUser("ann", "s3cret");
        server_.UseImap();
    }
    void Start() {
        QString error;
        // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
    }
    ImapAccount Account(TlsUse tls = TlsUse::Plain, quint16 port = 0) const {
        ImapAccount account;
        account.host = QStringLiteral("127.0.0.1");
        // Port 0 stands for the plain IMAP port, so a caller that wants TLS from the first byte
        // must pass the IMAPS port itself.
        account.port = port ? port : server_.ImapPort();
        account.tls = tls;
        account.user = QStringLiteral("ann");
        account.password = QStringLiteral("s3cret");
        return account;
    }
    // Opens `session` on ann's INBOX over plain IMAP; the failure's text when it did not.
    std::string Open(ImapSession& session, ImapAccount account) {
        // A failed open becomes text, so that callers compare with "" and a mismatch prints the
        // reason. Only ImapError is turned into text; another exception leaves the helper and
        // fails the test.
        try {
            WaitFor(session.Open(std::move(account)));
        } catch (const ImapError& e) {
            return e.message().toStdString();
        }
        return session.IsOpen() ? "" : "not open";
    }
    std::string Open(ImapSession& session) { return Open(session, Account()); }
    // Flag names of the message files in ann's Maildir, one string of flags per file.
    QStringList MaildirFlags() const {
        // A name ending in ":2,FS" adds "FS", and a name without that suffix adds an empty string,
        // so the list has one entry per file. Both folders are read, since a message nobody has
        // picked up yet lies in new.
        QStringList flags;
        for (const char* sub : {"/cur", "/new"})
            for (const QString& name : QDir(server_.MaildirOf("ann") + sub).entryList(QDir::Files))
                flags << (name.contains(":2,") ? name.section(":2,", 1) : QString());
        return flags;
    }

    DovecotServer server_;
};

TEST_F(ImapDovecotTest, CheckListsTheMessagesWithSubjectsAndSizes) {
    // Each message covers another header form: plain, an encoded word with a long body, and a
    // folded subject with an upper-case CC, a bare address and no date.
    const QList<QByteArray> stored = {
        Message("first"), Message("=?UTF-8?B?w6TDtsO8?= second", QByteArray(3000, 'x') + "\n"),
        "From: carl@example.com\nSubject: folded\n  subject\nCC: Dee <dee@example.com>\n\nhi\n"};
    for (const QByteArray& message : stored) server_.AddMessage("ann", message);
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    EXPECT_TRUE(session.HasCapability("IDLE"));
    EXPECT_TRUE(session.HasCapability("UIDPLUS"));
    EXPECT_EQ(session.Mailbox().exists, 3u);
    const ImapCheck check = WaitFor(session.Check({}));
    ASSERT_EQ(check.messages.size(), 3);
    EXPECT_NE(check.uidValidity, 0u);
    // Unfolding drops the line break but keeps the blanks after it, so "folded", LF, two blanks
    // and "subject" give two blanks in the middle.
    EXPECT_EQ(Subjects(check), (QStringList{"first", "äöü second", "folded  subject"}));
    EXPECT_EQ(check.messages[0].FromName, "Ann Example");
    EXPECT_EQ(check.messages[0].FromAddress, "ann@example.com");
    // The weekday with its comma and the zone are cut off, while the blank after the comma stays
    // in front.
    EXPECT_EQ(check.messages[0].Date, " 12 Mar 1998 10:30:00");
    // A sender without a display name shows the address as the name.
    EXPECT_EQ(check.messages[2].FromName, "carl@example.com");
    EXPECT_EQ(check.messages[2].Cc, "Dee <dee@example.com>");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check.messages[i].SizeKnown);
        EXPECT_EQ(check.messages[i].Size, WireSize(stored[i])) << i;
        EXPECT_TRUE(check.messages[i].IsNew);
        // The key joins UIDVALIDITY and UID, and messages[i] and uids[i] describe the same
        // message. Later checks recognise a message by this key.
        EXPECT_EQ(check.messages[i].Uid, ImapMessageKey(check.uidValidity, check.uids[i]));
    }
    EXPECT_TRUE(std::is_sorted(check.uids.begin(), check.uids.end()));
    EXPECT_TRUE(MaildirFlags().filter("S").isEmpty()) << "a check must not mark mail as seen";
    WaitFor(session.Logout());
    EXPECT_FALSE(session.IsOpen());
}

TEST_F(ImapDovecotTest, AMessageAddedLaterIsNewByItsUid) {
    server_.AddMessage("ann", Message("one"));
    server_.AddMessage("ann", Message("two"));
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    const ImapCheck first = WaitFor(session.Check({}));
    ASSERT_EQ(first.messages.size(), 2);
    QSet<QByteArray> seen;
    for (const MessageInfo& info : first.messages) seen.insert(info.Uid);

    server_.AddMessage("ann", Message("three"));
    // The same session sees it at its next command; a new session sees it too.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "same session" : "new session");
        ImapSession fresh;
        // Round 0 goes on with the session that has been open since before the delivery; round 1
        // uses the one made and opened in this pass.
        ImapSession& s = round == 0 ? session : fresh;
        if (round == 1) {
            ASSERT_EQ(Open(fresh), "");
        }
        const ImapCheck second = WaitFor(s.Check(seen));
        ASSERT_EQ(Subjects(second), (QStringList{"one", "two", "three"}));
        EXPECT_FALSE(second.messages[0].IsNew);
        EXPECT_FALSE(second.messages[1].IsNew);
        EXPECT_TRUE(second.messages[2].IsNew);
        // A later message gets a higher UID than those before it, as IMAP requires while
        // UIDVALIDITY stays the same.
        EXPECT_GT(second.uids[2], first.uids[1]);
        EXPECT_EQ(second.uidValidity, first.uidValidity);
    }
    // The same UID under another UIDVALIDITY is another message.
    QSet<QByteArray> otherValidity;
    // The UID numbers match the first two messages and only the validity differs, so a comparison
    // by UID alone would wrongly call them seen.
    for (const quint32 uid : first.uids)
        otherValidity.insert(ImapMessageKey(first.uidValidity + 1, uid));
    const ImapCheck third = WaitFor(session.Check(otherValidity));
    for (const MessageInfo& info : third.messages) EXPECT_TRUE(info.IsNew);
}

TEST_F(ImapDovecotTest, IdleAnnouncesADeliveryWithinTwoSeconds) {
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    QElapsedTimer sinceDelivery;
    QList<qint64> delays;
    quint32 announced = 0;
    QObject::connect(&session, &ImapSession::MailboxGrew, [&](quint32 exists) {
        // The timer is invalid until the first delivery, so news before it is not timed. A
        // repeated count is not larger than the last one and adds no second delay for the same
        // message.
        if (exists > announced && sinceDelivery.isValid()) delays << sinceDelivery.elapsed();
        announced = exists;
    });
    QSignalSpy idling(&session, &ImapSession::Idling);
    // The task is kept rather than awaited here: it ends only after StopIdle, and the deliveries
    // must happen while it runs.
    QCoro::Task<void> idle = session.Idle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idling.count() > 0; }, 5000));
    EXPECT_TRUE(session.IsIdling());
    for (int i = 1; i <= 10; ++i) {
        sinceDelivery.start();
        server_.AddMessage("ann", Message("pushed " + QByteArray::number(i)));
        // Each delivery is announced before the next restarts the timer, which gives one delay per
        // message and makes the count of ten below exact.
        ASSERT_TRUE(QTest::qWaitFor([&] { return announced == quint32(i); }, 5000)) << i;
    }
    session.StopIdle();
    WaitFor(std::move(idle));
    EXPECT_FALSE(session.IsIdling());
    QStringList figures;
    for (const qint64 d : delays) figures << QString::number(d);
    std::cout << "[ figures  ] delivery to announcement, ms: " << figures.join(' ').toStdString()
              << std::endl;
    ASSERT_EQ(delays.size(), 10);
    for (const qint64 d : delays) EXPECT_LT(d, 2000 * kSanitizerStretch);
    // After IDLE the session goes on with other commands.
    EXPECT_EQ(WaitFor(session.Check({})).messages.size(), 10);
}

TEST_F(ImapDovecotTest, IdleIsRenewedAndADroppedConnectionIsMadeAgain) {
    Start();
    ImapSession session;
    session.SetIdleRenewMs(300);
    // The first retry waits 100 ms and the wait doubles up to the cap of 400 ms, hence the 100,
    // 200, 400 expected below.
    session.SetReconnectDelays(100, 400);
    ASSERT_EQ(Open(session), "");
    QSignalSpy idling(&session, &ImapSession::Idling);
    QSignalSpy lost(&session, &ImapSession::ConnectionLost);
    QSignalSpy reconnected(&session, &ImapSession::Reconnected);
    QCoro::Task<void> idle = session.Idle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idling.count() >= 3; }, 5000)) << "renewals";
    // The server goes away: the session loses it, tries again with growing delays, and
    // comes back once the server is there again.
    server_.Stop();
    // The signal comes again for each failed attempt, with the reason as argument 0 and the wait
    // before the next attempt in ms as argument 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lost.count() >= 3; }, 10000))
        << lost.count() << " " << (lost.count() ? lost.first().at(0).toString().toStdString() : "");
    QList<int> retries;
    for (const QList<QVariant>& args : lost) retries << args.at(1).toInt();
    EXPECT_EQ(retries.mid(0, 3), (QList<int>{100, 200, 400}));
    QString error;
    ASSERT_TRUE(server_.Restart(&error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reconnected.count() == 1; }, 10000));
    // Counted after the reconnect, so a further Idling signal shows that the session went back to
    // IDLE without a new call.
    const int before = idling.count();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idling.count() > before; }, 5000));
    server_.AddMessage("ann", Message("after the outage"));
    QSignalSpy grew(&session, &ImapSession::MailboxGrew);
    ASSERT_TRUE(QTest::qWaitFor([&] { return grew.count() > 0; }, 5000));
    session.StopIdle();
    WaitFor(std::move(idle));
}

TEST_F(ImapDovecotTest, DeleteRemovesExactlyTheChosenMessages) {
    for (const char* subject : {"keep", "delete me", "marked by another", "delete me too"})
        server_.AddMessage("ann", Message(subject));
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    const ImapCheck check = WaitFor(session.Check({}));
    ASSERT_EQ(check.messages.size(), 4);
    // Another client marks a message \Deleted and leaves it there.
    RawImap other;
    ASSERT_TRUE(other.Login(server_.ImapPort(), "ann", "s3cret"));
    ASSERT_TRUE(other.Command("SELECT INBOX"));
    ASSERT_TRUE(
        other.Command("UID STORE " + QByteArray::number(check.uids[2]) + " +FLAGS (\\Deleted)"));

    // The third message carries \Deleted too, so a plain EXPUNGE would take it along. Only an
    // expunge limited to the given UIDs leaves it in place.
    EXPECT_EQ(WaitFor(session.Delete(check.uidValidity, {check.uids[1], check.uids[3]})),
              ImapDeleteOutcome::Removed);
    EXPECT_EQ(Subjects(WaitFor(session.Check({}))), (QStringList{"keep", "marked by another"}));
    ASSERT_TRUE(other.Command("NOOP"));  // takes the news of the expunge first
    const auto flags = other.Command("UID FETCH 1:* (FLAGS)");
    ASSERT_TRUE(flags);
    ASSERT_EQ(Fetches(*flags).size(), 2) << flags->join('\n').toStdString();
    // The other client's mark must survive as well: the delete may neither remove that message nor
    // clear its flag.
    EXPECT_TRUE(Fetches(*flags).last().contains("\\Deleted"));
    EXPECT_EQ(server_.MessageFileCount("ann"), 2);
    // Back to read-only: a read there never changes flags.
    ImapSession stale;
    ASSERT_EQ(Open(stale), "");
    try {
        // The UID exists, but under another UIDVALIDITY it could name a different message, so the
        // delete must throw before it touches anything.
        WaitFor(stale.Delete(check.uidValidity + 1, {check.uids[0]}));
        ADD_FAILURE() << "a delete under another UIDVALIDITY went ahead";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), ImapError::Kind::MailboxChanged);
    }
    EXPECT_EQ(server_.MessageFileCount("ann"), 2);
}

TEST_F(ImapDovecotTest, ReadingAMessageLeavesItUnseen) {
    // The line that starts with a dot must come back with exactly one dot, since IMAP sends a
    // message as a counted literal and does not escape its lines.
    const QByteArray stored = Message("read me", "line one\n.line two\n\nend\n");
    server_.AddMessage("ann", stored);
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    const ImapCheck check = WaitFor(session.Check({}));
    ASSERT_EQ(check.uids.size(), 1);
    const QByteArray read = WaitFor(session.ReadMessage(check.uidValidity, check.uids[0]));
    EXPECT_EQ(read, QByteArray(stored).replace("\n", "\r\n"));
    try {
        // IMAP ignores an unknown UID in a fetch without reporting an error, so the session itself
        // has to turn the absent data into NoSuchMessage.
        WaitFor(session.ReadMessage(check.uidValidity, check.uids[0] + 100));
        ADD_FAILURE() << "a missing message was read";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), ImapError::Kind::NoSuchMessage);
        EXPECT_EQ(e.message(), "The message is no longer on the mail server.");
    }
    // Neither the flags a second client sees nor the Maildir's file names say \Seen.
    RawImap other;
    ASSERT_TRUE(other.Login(server_.ImapPort(), "ann", "s3cret"));
    // EXAMINE opens the mailbox read-only, so this look at the flags cannot change them.
    ASSERT_TRUE(other.Command("EXAMINE INBOX"));
    const auto flags = other.Command("UID FETCH 1:* (FLAGS)");
    ASSERT_TRUE(flags);
    ASSERT_EQ(Fetches(*flags).size(), 1);
    EXPECT_FALSE(Fetches(*flags).first().contains("\\Seen")) << flags->join('\n').toStdString();
    EXPECT_TRUE(MaildirFlags().filter("S").isEmpty()) << MaildirFlags().join(' ').toStdString();
}

TEST_F(ImapDovecotTest, StartTlsAndImapsWithATrustedCertificate) {
    KEL_REQUIRE_SERVER(OpensslAvailable(), "openssl");
    QTemporaryDir certs;
    ASSERT_TRUE(certs.isValid());
    TestCertificate cert;
    QString error;
    ASSERT_TRUE(MakeTestCertificate(certs.path(), "imap", cert, &error)) << error.toStdString();
    server_.UseTls(cert.certPath, cert.keyPath);
    server_.AddMessage("ann", Message("over TLS"));
    Start();
    const QString ini = certs.path() + "/settings.ini";
    CountingPrompt prompt;
    StoredCertificateTrust trust(ini, prompt, kImapService);
    struct Row {
        const char* name;
        TlsUse tls;
        quint16 port;
    } rows[] = {{"STARTTLS", TlsUse::Upgradable, server_.ImapPort()},
                {"IMAPS", TlsUse::Implicit, server_.ImapsPort()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Trust is kept per port: the same certificate is asked about once more for IMAPS,
        // although the STARTTLS row already accepted it. Within a row, the second round is
        // answered from the settings file.
        prompt.asked.clear();
        for (int round = 0; round < 2; ++round) {
            ImapSession session;
            session.SetCertificateTrust(&trust);
            ASSERT_EQ(Open(session, Account(row.tls, row.port)), "");
            EXPECT_TRUE(session.Socket().IsEncrypted());
            EXPECT_EQ(Subjects(WaitFor(session.Check({}))), QStringList{"over TLS"});
        }
        ASSERT_EQ(prompt.asked.size(), 1) << "asked once, then remembered";
        EXPECT_EQ(prompt.asked[0].fingerprint, cert.fingerprint);
        EXPECT_EQ(prompt.asked[0].service, kImapService);
        EXPECT_EQ(prompt.asked[0].port, row.port);
    }
    // Refused trust: no connection, and the reason says so.
    prompt.answer = false;
    // Overwrites the fingerprint accepted above, so the stored one no longer matches the server's.
    // The prompt is then asked again and now says no.
    RememberFingerprint(ini, kImapService, "127.0.0.1", server_.ImapsPort(), "00");
    ImapSession refused;
    refused.SetCertificateTrust(&trust);
    const std::string why = Open(refused, Account(TlsUse::Implicit, server_.ImapsPort()));
    EXPECT_NE(why.find("was not trusted"), std::string::npos) << why;
    EXPECT_FALSE(refused.IsOpen());
}

TEST_F(ImapDovecotTest, CheckOfTenThousandMessages) {
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i)
        server_.AddMessage("ann", Message("message " + QByteArray::number(i)));
    Start();
    ImapSession session;
    ASSERT_EQ(Open(session), "");
    QList<qint64> times;
    QSet<QByteArray> seen;
    for (int round = 0; round < 4; ++round) {
        QElapsedTimer clock;
        clock.start();
        const ImapCheck check = WaitFor(session.Check(seen));
        // Taken before the assertions and the filling of the seen set, so their cost stays out of
        // the figure. The first round runs with an empty set, the later ones with every key known.
        times << clock.elapsed();
        ASSERT_EQ(check.messages.size(), kCount);
        EXPECT_EQ(check.messages.last().Subject, "message 9999");
        for (const MessageInfo& info : check.messages) seen.insert(info.Uid);
    }
    QStringList figures;
    for (const qint64 t : times) figures << QString::number(t);
    std::cout << "[ figures  ] check of 10,000 messages, ms (first builds Dovecot's index): "
              << figures.join(' ').toStdString() << std::endl;
    // The first time stays in front, outside the sort. The other three take places 1 to 3, so
    // index 2 is their median.
    std::sort(times.begin() + 1, times.end());
    EXPECT_LT(times[2], 500 * kSanitizerStretch) << "median of the later checks";
}

}  // namespace
