// The desktop notification for new mail, received by the project's own notification service
// on a private session bus: the count and the decoded sender and subject of up to five new
// messages, escaped where the service reads markup; a check of the main window sends it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include "app/main_window.h"
#include "mailbox/new_mail.h"
#include "platform/desktop_notifier.h"
#include "support/private_bus.h"
#include "support/scripted_server.h"
#include "support/server_requirements.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

// Tests the notice text as a plain function of a message list, then its delivery over D-Bus, then
// the whole path from a mail check in the window to the bus. Lists built with this helper begin
// with a blank entry, so a list index equals a message number counted from 1. In the bus tests the
// service is started on the private bus before a notifier connects, except where its absence is
// the point.
MessageInfo From(const QString& name, const QString& address, const QString& subject) {
    MessageInfo info;
    info.FromName = name;
    info.FromAddress = address;
    info.Subject = subject;
    return info;
}

TEST(NewMailNotice, NamesUpToFiveAndCountsTheRest) {
    MessageList messages{MessageInfo{}};
    for (int i = 1; i <= 7; ++i)
        messages.append(From(QStringLiteral("Ann %1").arg(i), "ann@example.com",
                             QStringLiteral("Subject %1").arg(i)));
    // The summary counts only the numbers that name a message, so {0, 2, 99} gives "1 new
    // message", in the singular. The body has one line for each named message, without a final
    // line end; with seven messages, five are named and 7 - 5 = 2 are counted.
    const struct {
        const char* name;
        QList<int> fresh;
        QString summary, body;
    } cases[] = {
        {"one", {3}, "1 new message", "Ann 3: Subject 3"},
        {"two, in the order given", {2, 5}, "2 new messages", "Ann 2: Subject 2\nAnn 5: Subject 5"},
        {"five, all named",
         {1, 2, 3, 4, 5},
         "5 new messages",
         "Ann 1: Subject 1\nAnn 2: Subject 2\nAnn 3: Subject 3\nAnn 4: Subject 4\nAnn 5: Subject "
         "5"},
        {"seven: five named and two counted",
         {1, 2, 3, 4, 5, 6, 7},
         "7 new messages",
         "Ann 1: Subject 1\nAnn 2: Subject 2\nAnn 3: Subject 3\nAnn 4: Subject 4\nAnn 5: Subject "
         "5\nand 2 more"},
        {"numbers outside the check are left out", {0, 2, 99}, "1 new message", "Ann 2: Subject 2"},
        {"none", {}, "0 new messages", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NewMailNotice notice = MakeNewMailNotice(messages, c.fresh, false);
        EXPECT_EQ(notice.summary, c.summary);
        EXPECT_EQ(notice.body, c.body);
    }
}

TEST(NewMailNotice, EmptyFieldsAndMarkup) {
    // Entry 1 has neither name nor subject, so the address and a placeholder stand in for them.
    // Entry 3 is longer than both list limits, so both of its fields must be cut.
    const MessageList messages{MessageInfo{}, From("", "bob@example.com", ""),
                               From("<Eve & Co>", "eve@example.com", "<b>not bold</b>"),
                               From(QString(300, u'n'), "x@example.com", QString(300, u's'))};
    EXPECT_EQ(MakeNewMailNotice(messages, {1}, false).body, "bob@example.com: <No Subject>");
    // With several accounts the summary names the account, as plain text.
    EXPECT_EQ(MakeNewMailNotice(messages, {1, 2}, true, "Work <b>").summary,
              "Work <b>: 2 new messages");
    // The account name must change the summary alone; the body is the same with and without it.
    EXPECT_EQ(MakeNewMailNotice(messages, {1, 2}, true, "Work <b>").body,
              MakeNewMailNotice(messages, {1, 2}, true).body);
    // The placeholder's own angle brackets are escaped too, or a service that reads markup would
    // take them for a tag.
    EXPECT_EQ(MakeNewMailNotice(messages, {1}, true).body, "bob@example.com: &lt;No Subject&gt;");
    EXPECT_EQ(MakeNewMailNotice(messages, {2}, false).body, "<Eve & Co>: <b>not bold</b>");
    EXPECT_EQ(MakeNewMailNotice(messages, {2}, true).body,
              "&lt;Eve &amp; Co&gt;: &lt;b&gt;not bold&lt;/b&gt;");
    // Cut as the list cuts them.
    EXPECT_EQ(MakeNewMailNotice(messages, {3}, false).body,
              QString(kListNameChars - 1, u'n') +
                  "\u2026: " + QString(kListSubjectChars - 1, u's') + "\u2026");
}

class NotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KEL_REQUIRE_SERVER(PrivateBus::Available(), "dbus-daemon");
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus_->Running()) << bus_->Error().toStdString();
    }
    // Lives in the fixture so that the bus outlasts the services and notifiers, which are locals
    // of the test bodies.
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(NotifierTest, TheServiceReceivesSummaryBodyAndHintsAndTheNextReplacesIt) {
    // The service announces "body" without "body-markup", which is why BodyMarkup() must be false
    // and the text must arrive unescaped.
    NotificationService service(*bus_, {"body"});
    ASSERT_TRUE(service.Running());
    DBusNotifier notifier(bus_->Connect("client"));
    EXPECT_FALSE(notifier.BodyMarkup());
    notifier.Notify("2 new messages", "Ann: Hello\nBob: Lunch");
    ASSERT_TRUE(service.WaitForCount(1));
    const auto first = service.Notifications().at(0);
    EXPECT_EQ(first.appName, "Halvey's Kelvadon");
    EXPECT_EQ(first.appIcon, "kelvadon");
    EXPECT_EQ(first.summary, "2 new messages");
    EXPECT_EQ(first.body, "Ann: Hello\nBob: Lunch");
    // In the notification protocol 0 replaces nothing, and the time-out of -1 checked below leaves
    // the expiry to the service.
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "org.kelvadon.Kelvadon");
    EXPECT_EQ(first.hints.value("category").toString(), "email.arrived");
    EXPECT_EQ(first.expireTimeout, -1);

    // The reply's id has come back once the call is answered; the next notice replaces it.
    QTest::qWait(50);
    notifier.Notify("1 new message", "Cy: Hi");
    ASSERT_TRUE(service.WaitForCount(2));
    EXPECT_EQ(service.Notifications().at(1).replacesId, 1u);
}

TEST_F(NotifierTest, MarkupIsAskedOnceAndWithoutAServiceNothingHappens) {
    {
        // The inner scope ends the service before the second notifier connects, so that one finds
        // nobody to answer it.
        NotificationService service(*bus_, {"body", "body-markup"});
        ASSERT_TRUE(service.Running());
        DBusNotifier notifier(bus_->Connect("client"));
        EXPECT_TRUE(notifier.BodyMarkup());
    }
    DBusNotifier alone(bus_->Connect("alone"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(alone.BodyMarkup());
    alone.Notify("1 new message", "nobody listens");
    QTest::qWait(20);
    // The limit covers both calls and the 20 ms wait: a call that sat out a D-Bus time-out would
    // go past it.
    EXPECT_LT(clock.elapsed(), 1000);
}

class NotifyingWindowTest : public NotifierTest, protected WindowHarness {
  protected:
    // Destroys the window while the harness members and the bus of the base classes still exist.
    void TearDown() override { window.reset(); }
};

TEST_F(NotifyingWindowTest, ACheckTellsTheDecodedSendersAndSubjects) {
    NotificationService service(*bus_, {"body", "body-markup"});
    ASSERT_TRUE(service.Running());
    DBusNotifier notifier(bus_->Connect("client"));
    services.notifier = &notifier;
    ASSERT_TRUE(config.isValid());
    MakeWindow();
    UseAccount("u", "p");
    window->SetConnectedState(false);
    window->show();
    // STAT announces two messages, and TOP n 0 asks for the headers alone. In the first, =C3=BC is
    // the UTF-8 form of ü and _ stands for a blank; in its subject, FC and DF are ü and ß in
    // ISO-8859-1. The second has no display name and no subject, so it takes both fallbacks.
    ScriptedServer server(
        Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 2 300"),
               NoUidl(), ExpectLine("TOP 1 0"),
               TopReply("From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\n"
                        "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= & more\r\n"),
               ExpectLine("TOP 2 0"), TopReply("From: plain@example.com\r\n")});
    // The port is known only once the server exists, and must be set before the click connects.
    window->Config().Pop3Port = server.port();
    ClickConnect();
    ASSERT_TRUE(service.WaitForCount(1));
    const auto notice = service.Notifications().at(0);
    EXPECT_EQ(notice.summary, "2 new messages");
    EXPECT_EQ(notice.body,
              "Jürgen Müller: Grüße &amp; more\nplain@example.com: &lt;No Subject&gt;");
    // Beside the box, not instead of it.
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
}

}  // namespace
