// The mail check against a real Dovecot POP3 server with a generated mailbox of varied
// headers: every list line and summary field, and the end of the session with QUIT.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTableView>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <random>

#include "app/main_window.h"
#include "mailbox/mail_check.h"
#include "support/dovecot_server.h"
#include "support/header_cases.h"
#include "support/mail_generator.h"
#include "support/qt_printers.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// What the summary of a generated message must hold, worked out from the fields the
// generator wrote, by the header rules: names in any case, each field unfolded (its tabs
// read as blanks), the later of Sender and X-Sender, the last occurrence of each, a sender
// without a name shown by its address. The one encoded subject the generator writes is
// given here as it reads.
// The summary fields of the header rules, compared one by one.
void ExpectSameSummary(const MessageInfo& got, const MessageInfo& want) {
    EXPECT_EQ(got.FromAddress, want.FromAddress);
    EXPECT_EQ(got.FromName, want.FromName);
    EXPECT_EQ(got.Subject, want.Subject);
    EXPECT_EQ(got.SenderAddress, want.SenderAddress);
    EXPECT_EQ(got.SenderName, want.SenderName);
    EXPECT_EQ(got.Cc, want.Cc);
    EXPECT_EQ(got.ReplyTo, want.ReplyTo);
    EXPECT_EQ(got.Date, want.Date);
}

// A table's expected fields as a summary.
MessageInfo Expected(const SummaryFields& f) {
    MessageInfo info;
    info.FromAddress = QString::fromUtf8(f.fromAddress);
    info.FromName = QString::fromUtf8(f.fromName);
    info.Subject = QString::fromUtf8(f.subject);
    info.SenderAddress = QString::fromUtf8(f.senderAddress);
    info.SenderName = QString::fromUtf8(f.senderName);
    info.Cc = QString::fromUtf8(f.cc);
    info.ReplyTo = QString::fromUtf8(f.replyTo);
    info.Date = QString::fromUtf8(f.date);
    return info;
}

MessageInfo Expected(const GeneratedMessage& m) {
    MessageInfo info;
    auto nameOr = [](const QString& value) {
        const QString name = ExtractName(value);
        return name.isEmpty() ? ExtractAddress(value) : name;
    };
    for (const GeneratedField& f : m.fields) {
        const QString name = QString::fromUtf8(f.name);
        QString value = QString::fromUtf8(f.value + f.continuation.join());
        value.replace(u'\t', u' ');
        if (value == "=?ISO-8859-1?Q?Gr=FC=DFe_aus_Wien?=") value = "Grüße aus Wien";
        auto is = [&](const char* field) { return name.compare(field, Qt::CaseInsensitive) == 0; };
        if (is("From")) {
            info.FromAddress = ExtractAddress(value);
            info.FromName = nameOr(value);
        } else if (is("Subject")) {
            info.Subject = TrimTrailingBlanks(value);
        } else if (is("Sender") || is("X-Sender")) {
            info.SenderAddress = ExtractAddress(TrimTrailingBlanks(value));
            info.SenderName = nameOr(TrimTrailingBlanks(value));
        } else if (is("CC")) {
            info.Cc = TrimTrailingBlanks(value);
        } else if (is("Reply-To")) {
            info.ReplyTo = TrimTrailingBlanks(value);
        } else if (is("Date")) {
            info.Date = ReduceDate(name + ": " + value);
        }
    }
    return info;
}

// Gives the server the user ann (password s3cret) with `count` generated messages, made
// from `seed`, and returns them in mailbox order.
std::vector<GeneratedMessage> FillMailbox(DovecotServer& server, int count, unsigned seed) {
    server.AddUser("ann", "s3cret");
    std::mt19937 rng(seed);
    std::vector<GeneratedMessage> messages;
    for (int i = 1; i <= count; ++i) {
        messages.push_back(GenerateMessage(i, rng));
        server.AddMessage("ann", messages.back().text);
    }
    return messages;
}

// The harness's main window, shown, with ann's account on the server's port.
FrmMain& OpenWindow(WindowHarness& harness, const DovecotServer& server) {
    FrmMain& window = harness.MakeWindow();
    harness.UseAccount("Ann", "s3cret", server.Port());
    window.show();
    return window;
}

// Pipelined, the headers are parsed in batches on the thread pool: the larger mailbox
// takes several, and its lines and summaries come in the server's order all the same.
TEST(MailCheckDovecot, ListsAGeneratedMailbox) {
    for (const int kCount : {60, 700}) {
        SCOPED_TRACE(kCount);
        DovecotServer server;
        KEL_REQUIRE_DOVECOT(server);
        const std::vector<GeneratedMessage> messages = FillMailbox(server, kCount, 20261222);
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();

        WindowHarness harness;
        ASSERT_TRUE(harness.config.isValid());
        FrmMain& window = OpenWindow(harness, server);

        harness.ClickConnect();

        ASSERT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."})
            << server.LogText().toStdString();
        ASSERT_EQ(ListRows(window), kCount);
        ASSERT_EQ(window.Session().Messages.size(), kCount + 1);
        int withoutSubject = 0, withoutFrom = 0, withSender = 0, decoded = 0, folded = 0,
            lowerFrom = 0;
        for (int i = 1; i <= kCount; ++i) {
            SCOPED_TRACE(messages[i - 1].messageId.toStdString());
            const MessageInfo want = Expected(messages[i - 1]);
            const MessageInfo& got = window.Session().Messages[i];
            ExpectSameSummary(got, want);
            // Listed with the ids, so that a kept summary can be confirmed next time.
            EXPECT_TRUE(got.SizeKnown);
            EXPECT_GT(got.Size, 0);
            EXPECT_TRUE(got.TempFile.isEmpty());
            EXPECT_EQ(got.ListPosition, i - 1);
            EXPECT_EQ(ListRowNumber(window, i - 1), i);
            const QString subject = want.Subject.isEmpty() ? "<No Subject>" : want.Subject;
            EXPECT_EQ(ListRowText(window, i - 1), subject + ", " + want.FromName);
            withoutSubject += want.Subject.isEmpty();
            withoutFrom += want.FromAddress.isEmpty();
            withSender += !want.SenderAddress.isEmpty();
            decoded += want.Subject.contains("Grüße");
            folded += want.Subject.contains("on the next line");
            lowerFrom += messages[i - 1].Last("from", Qt::CaseSensitive).has_value();
        }
        // The mailbox really exercised the rules it was made for.
        EXPECT_GT(withoutSubject, 0);
        EXPECT_GT(withoutFrom, 0);
        EXPECT_GT(withSender, 0);
        EXPECT_GT(decoded, 0);
        EXPECT_GT(folded, 0);
        EXPECT_GT(lowerFrom, 0);

        // Ending the session sends QUIT: Dovecot logs a logout, not a dropped connection.
        harness.ClickConnect();
        EXPECT_FALSE(window.Session().Socket().IsConnected());
        EXPECT_EQ(ListRows(window), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.LogText().contains("Logged out"); }, 5000))
            << server.LogText().toStdString();
        EXPECT_FALSE(server.LogText().contains("Connection closed"));
        EXPECT_EQ(server.MessageFileCount("ann"), kCount);
    }
}

// The header blocks of the shared table, each as a message of its own, come through Dovecot
// byte for byte and give the expected list lines and summaries.
TEST(MailCheckDovecot, ListsEncodedFoldedAndRawHeadersAsTheyRead) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "s3cret");
    const std::vector<HeaderCase>& cases = HeaderCases();
    for (const HeaderCase& c : cases) server.AddMessage("ann", c.header + "\nBody.\n");
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    FrmMain& window = OpenWindow(harness, server);

    harness.ClickConnect();

    ASSERT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."})
        << server.LogText().toStdString();
    ASSERT_EQ(ListRows(window), int(cases.size()));
    for (size_t k = 0; k < cases.size(); ++k) {
        const HeaderCase& c = cases[k];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ListRowText(window, int(k)), QString::fromUtf8(c.listLine));
        const MessageInfo& got = window.Session().Messages[int(k) + 1];
        ExpectSameSummary(got, Expected(c.want));
    }

    // The information box of a header that hides line breaks in its subject still shows
    // five lines, with the real sender on the second.
    int forged = -1;
    for (size_t k = 0; k < cases.size(); ++k)
        if (QByteArray(cases[k].label).contains("lone CR")) forged = int(k);
    ASSERT_GE(forged, 0);
    harness.Select({forged});
    window.MnuMessageInfo->trigger();
    ASSERT_EQ(harness.prompts.Messages().size(), 2);
    const QStringList lines = harness.prompts.Messages()[1].text.split(u'\n');
    ASSERT_EQ(lines.size(), 6) << harness.prompts.Messages()[1].text.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8("Subject: Invoice\uFFFDFrom: ceo@")));
    EXPECT_EQ(lines[1], "From: m@evil.example");
    EXPECT_EQ(lines[2], "Sender: ");
    EXPECT_FALSE(harness.prompts.Messages()[1].text.contains(u'\r'));
    harness.ClickConnect();
}

// Subjects of a million characters are kept whole in the summaries but listed cut, so that
// the list paints and the window closes at once.
TEST(MailCheckDovecot, HugeSubjectsAreKeptWholeAndListedShort) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    server.AddUser("ann", "s3cret");
    constexpr int kCount = 20;
    const QByteArray subject(1'000'000, 'S');
    for (int i = 0; i < kCount; ++i)
        server.AddMessage("ann", "From: Ann <ann@example.com>\nSubject: " + subject + "\n\nHi\n");
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    FrmMain& window = OpenWindow(harness, server);
    harness.ClickConnect();
    ASSERT_EQ(ListRows(window), kCount) << server.LogText().toStdString();

    const QString shown = QString(kListSubjectChars - 1, u'S') + u'\u2026' + ", Ann";
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(ListRowText(window, i), shown);
        EXPECT_EQ(window.Session().Messages[i + 1].Subject.size(), subject.size());
    }
    QElapsedTimer clock;
    clock.start();
    window.LstMessages->viewport()->repaint();
    EXPECT_LT(clock.elapsed(), 500);
    clock.restart();
    window.close();
    EXPECT_LT(clock.elapsed(), 2000);
}

// Replies from a real server come faster than the windows' event slice, so the clicks below
// are handled in the short event turns between reads. Stop ends the check after the line it
// is on and closes the session with QUIT; closing the window mid-check ends the program the
// same way. Nothing is reported and nothing is touched after it is gone.
TEST(MailCheckDovecot, StopOrCloseDuringAFastCheckEndsTheSessionCleanly) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    constexpr int kCount = 1500;
    FillMailbox(server, kCount, 7);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        WindowHarness harness;
        ASSERT_TRUE(harness.config.isValid());
        FrmMain& window = OpenWindow(harness, server);
        int listedWhenAsked = -1;
        QTimer watch;
        watch.setInterval(1);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (ListRows(window) < 100) return;
            watch.stop();
            listedWhenAsked = ListRows(window);
            if (close)
                window.close();
            else
                QTest::mouseClick(window.Status().CmdStop, Qt::LeftButton);
        });
        watch.start();
        const qsizetype logouts = server.LogText().count("Logged out");

        harness.ClickConnect();

        ASSERT_GT(listedWhenAsked, 0);
        EXPECT_LT(listedWhenAsked, kCount);
        EXPECT_TRUE(harness.prompts.MessageTexts().isEmpty()) << server.LogText().toStdString();
        EXPECT_FALSE(window.Session().Socket().IsConnected());
        EXPECT_FALSE(window.BtnConnect->isChecked());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return server.LogText().count("Logged out") > logouts; }, 5000))
            << server.LogText().toStdString();
        harness.window.reset();
    }
    EXPECT_EQ(server.MessageFileCount("ann"), kCount);
}

}  // namespace

namespace {

// The "top=N" counts of the logouts in Dovecot's log, in order: how many TOP commands each
// session sent.
QList<int> TopCounts(const QString& log) {
    QList<int> counts;
    static const QRegularExpression logout(QStringLiteral("Logged out top=(\\d+)/"));
    for (auto it = logout.globalMatch(log); it.hasNext();)
        counts.append(it.next().captured(1).toInt());
    return counts;
}

}  // namespace

// Messages removed from and added to the Maildir between two checks: the second check
// fetches the headers of the new ones only, shows them bold and tells of them; its list and
// summaries are those of a full scan. A third check, and one after a restart, fetch nothing
// and end without a notice.
TEST(MailCheckDovecot, ASecondCheckFetchesOnlyTheNewHeaders) {
    DovecotServer server;
    KEL_REQUIRE_DOVECOT(server);
    std::vector<GeneratedMessage> messages = FillMailbox(server, 5, 20261224);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    WindowHarness harness;
    ASSERT_TRUE(harness.config.isValid());
    FrmMain* window = &OpenWindow(harness, server);
    auto boldLines = [&] {
        QList<bool> bold;
        for (int row = 0; row < ListRows(*window); ++row)
            bold.append(ListRowBold(*window, row));
        return bold;
    };
    auto check = [&](int logouts) {
        harness.prompts.Clear();
        harness.ClickConnect();
        const QList<bool> bold = boldLines();
        for (int i = 1; i < window->Session().Messages.size(); ++i) {
            SCOPED_TRACE(i);
            const MessageInfo want = Expected(messages[i - 1]);
            const MessageInfo& got = window->Session().Messages[i];
            ExpectSameSummary(got, want);
            const QString subject = want.Subject.isEmpty() ? "<No Subject>" : want.Subject;
            EXPECT_EQ(ListRowText(*window, i - 1), subject + ", " + want.FromName);
        }
        EXPECT_EQ(ListRows(*window), int(messages.size()));
        harness.ClickConnect();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return TopCounts(server.LogText()).size() == logouts; }, 5000))
            << server.LogText().toStdString();
        return bold;
    };

    EXPECT_EQ(check(1), QList<bool>(5, true));
    EXPECT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."});

    // The second and fourth go; three arrive.
    QDir cur(server.MaildirOf("ann") + "/cur");
    const QStringList files = cur.entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 5);
    ASSERT_TRUE(cur.remove(files[1]));
    ASSERT_TRUE(cur.remove(files[3]));
    messages.erase(messages.begin() + 3);
    messages.erase(messages.begin() + 1);
    std::mt19937 rng(7);
    for (int i = 6; i <= 8; ++i) {
        messages.push_back(GenerateMessage(i, rng));
        server.AddMessage("ann", messages.back().text);
    }

    EXPECT_EQ(check(2), (QList<bool>{false, false, false, true, true, true}));
    EXPECT_EQ(harness.prompts.MessageTexts(), QStringList{"New mail arrived."});

    EXPECT_EQ(check(3), QList<bool>(6, false));
    EXPECT_TRUE(harness.prompts.MessageTexts().isEmpty());

    window = &harness.MakeWindow();
    harness.UseAccount("Ann", "s3cret", server.Port());
    window->show();
    EXPECT_EQ(check(4), QList<bool>(6, false));
    EXPECT_TRUE(harness.prompts.MessageTexts().isEmpty());

    EXPECT_EQ(TopCounts(server.LogText()), (QList<int>{5, 3, 0, 0}));
}
