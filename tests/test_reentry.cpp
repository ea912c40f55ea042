// Re-entry: every wait of the POP3 session meets each event a user or a server can bring while
// it waits: Stop, a click on the connect button, a tick of the period timer, the server closing,
// a second command, and the window closing. The table runs every pair. In each, nothing is
// reported twice, the window ends idle, and the session ends with one QUIT where the server is
// still there; the sanitizer build (scripts/test.sh) runs the same table and fails on any use
// of a destroyed object.
#include <gtest/gtest.h>

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "platform/wait_for.h"
#include "mailbox/mail_check.h"
#include "mailbox/pop3_session.h"
#include "sending/compose_window.h"
#include "platform/line_socket.h"
#include "sending/smtp_sender.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

Script Login() { return Script{Greeting("+OK ready"), Pop3Login("u", "p")}; }
Script CheckOfOne() {
    return Script{Login(), ExpectLine("STAT"), Reply("+OK 1 900"), NoUidl(), ExpectLine("TOP 1 0"),
                  TopReply("From: Ann <ann@example.com>\r\nSubject: one\r\n")};
}

// A wait: the server's part up to the command whose answer never comes, that command, and
// what the user does to start it once a check is over (nothing: the check's own wait).
struct Wait {
    const char* name;
    Script script;
    QByteArray command;
    bool afterCheck = false;  // the wait comes from a command on the checked list
    bool sizes = false;       // a size rule makes the check ask LIST
    // The wait comes from a read on the list of a timer's check whose session has ended: the
    // read logs in again (the second connection).
    bool resumed = false;
    // The wait comes from the reply of a rule that opens a window without the message's text,
    // which reads the header again after the check: the command's second time on the wire.
    bool reply = false;
};

enum class Event { Stop, ConnectClick, TimerTick, ServerClose, SecondCommand, WindowClose };

const char* Name(Event e) {
    switch (e) {
    case Event::Stop: return "Stop";
    case Event::ConnectClick: return "a click on the connect button";
    case Event::TimerTick: return "a timer tick";
    case Event::ServerClose: return "the server closing";
    case Event::SecondCommand: return "a second command";
    case Event::WindowClose: return "the window closing";
    }
    return "";
}

class ReentryTest : public ::testing::Test, public WindowHarness {
public:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
    }

    void Bring(Event event, ScriptedServer& server) {
        switch (event) {
        case Event::Stop: Stop(); break;
        case Event::ConnectClick:
            // One dialogue at a time: the click is refused with a beep, and Stop ends the wait.
            ClickConnect();
            QTimer::singleShot(20, window.get(), [this] { Stop(); });
            break;
        case Event::TimerTick:
            window->Timer1Timer();
            QTimer::singleShot(20, window.get(), [this] { Stop(); });
            break;
        case Event::ServerClose: server.CloseNow(); break;
        case Event::SecondCommand:
            window->MnuMessageReadTop->trigger();
            window->MnuFileConnect->trigger();
            QTimer::singleShot(20, window.get(), [this] { Stop(); });
            break;
        case Event::WindowClose: window->close(); break;
        }
    }
};

TEST_F(ReentryTest, EveryWaitMeetsEveryEvent) {
    // A check large enough to ask CAPA and, with PIPELINING listed, to send a window of TOP
    // commands before the first reply.
    const Script largeCheck{Login(), ExpectLine("STAT"),
                            Reply("+OK " + QByteArray::number(kPipelineThreshold + 8) + " 9000"),
                            NoUidl(), ExpectLine("CAPA")};
    QByteArray tops;
    for (int n = 1; n <= kPipelineWindow; ++n) tops += "TOP " + QByteArray::number(n) + " 0\r\n";
    const std::vector<Wait> waits = {
        {"greeting", Script{Silence()}, ""},
        {"USER", Script{Greeting("+OK ready"), ExpectLine("user u"), Silence()}, "user u\r\n"},
        {"PASS",
         Script{Greeting("+OK ready"), ExpectLine("user u"), Reply("+OK"), ExpectLine("PASS p"),
                Silence()},
         "PASS p\r\n"},
        {"STAT", Script{Login(), ExpectLine("STAT"), Silence()}, "STAT\r\n"},
        {"TOP",
         Script{Login(), ExpectLine("STAT"), Reply("+OK 1 900"), NoUidl(), ExpectLine("TOP 1 0"),
                Silence()},
         "TOP 1 0\r\n"},
        {"CAPA", Script{largeCheck, Silence()}, "CAPA\r\n"},
        {"a window of TOP",
         Script{largeCheck, MultiLineReply("+OK", "PIPELINING\r\n"), Expect(tops), Silence()},
         tops},
        {"LIST", Script{CheckOfOne(), ExpectLine("List"), Silence()}, "List\r\n", false, true},
        {"RETR", Script{CheckOfOne(), ExpectLine("RETR 1"), Silence()}, "RETR 1\r\n", true},
        {"DELE", Script{CheckOfOne(), ExpectLine("DELE 1"), Silence()}, "DELE 1\r\n", true},
        {"greeting of a resumed session",
         Script{CheckOfOne(), ExpectLine("QUIT"), NextConnection(), Silence()}, "", false, false,
         true},
        {"PASS of a resumed session",
         Script{CheckOfOne(), ExpectLine("QUIT"), NextConnection(), Greeting("+OK ready"),
                ExpectLine("user u"), Reply("+OK"), ExpectLine("PASS p"), Silence()},
         "PASS p\r\n", false, false, true},
        {"UIDL of a resumed session",
         Script{CheckOfOne(), ExpectLine("QUIT"), NextConnection(), Login(), ExpectLine("STAT"),
                Reply("+OK 1 900"), ExpectLine("UIDL"), Silence()},
         "UIDL\r\n", false, false, true},
        {"TOP of a rule's reply", Script{CheckOfOne(), ExpectLine("TOP 1 0"), Silence()},
         "TOP 1 0\r\n", false, false, false, true},
    };
    const Event events[] = {Event::Stop,        Event::ConnectClick,  Event::TimerTick,
                            Event::ServerClose, Event::SecondCommand, Event::WindowClose};
    for (const Wait& w : waits) {
        for (Event event : events) {
            SCOPED_TRACE(std::string(w.name) + " meets " + Name(event));
            ScriptedServer server(w.script);
            prompts.Clear();
            MakeWindow();
            UseAccount("u", "p", server.port());
            window->Config().CheckPeriod = 1;  // a tick is due at once
            window->MnuOptionsActivateRules->setChecked(w.reply);
            window->Session().Socket().SetTimeout(5000);
            if (w.sizes) {
                RuleRecord rule;
                rule.Name = "big";
                rule.CheckType = CheckSize;
                rule.Content = "1000";
                window->Rules().append(rule);
            }
            if (w.reply) {
                RuleRecord rule;
                rule.Name = "thanks";
                rule.RuleType = RuleReply;
                rule.CheckType = CheckEvery;
                rule.PopUp = 1;
                window->Rules().append(rule);
            }
            window->show();
            bool brought = false;
            const int connection = w.resumed ? 1 : 0;
            When([&] {
                     return server.ConnectionCount() > connection &&
                            server.Received(connection).endsWith(w.command) &&
                            (!w.reply || server.Received(connection).count(w.command) == 2);
                 },
                 [&] {
                     brought = true;
                     Bring(event, server);
                 });
            QElapsedTimer clock;
            clock.start();
            if (w.afterCheck) {
                drivers.back()->stop();
                ClickConnect();
                ASSERT_EQ(ListLines(), QStringList{"one, Ann"});
                drivers.back()->start();
                Select({0});
                prompts.AnswerNext(MsgResult::Yes);
                (w.command.startsWith("DELE") ? window->MnuMessageDelete : window->MnuMessageReadAll)
                    ->trigger();
            } else if (w.resumed) {
                drivers.back()->stop();
                window->Config().IdleSeconds = 0;
                window->Timer1Timer();
                Settle();
                ASSERT_EQ(ListLines(), QStringList{"one, Ann"});
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return !window->Session().Socket().IsConnected(); }, 3000));
                drivers.back()->start();
                Select({0});
                window->MnuMessageReadAll->trigger();
            } else {
                ClickConnect();
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return brought; }, 3000));
            // The wait ends at once, not at its time-out.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Session().DialogueRunning(); }, 3000));
            // (A closed window ends the program; its button is left as it stood.)
            if (event != Event::WindowClose) {
                EXPECT_FALSE(window->BtnConnect->isChecked());
            }
            EXPECT_FALSE(window->Session().Socket().IsConnected());
            if (event == Event::ConnectClick || event == Event::SecondCommand) {
                EXPECT_GE(prompts.Beeps(), 1) << "the command is refused while the wait runs";
            }
            EXPECT_LT(clock.elapsed(), 3000);
            if (w.reply && event != Event::WindowClose) {
                // The reply is not lost with the header: its window opens without threading.
                EXPECT_EQ(window->findChildren<FrmSend*>().size(), 1);
            }
            drivers.clear();
            QTest::qWait(20);

            const QStringList shown = prompts.MessageTexts();
            QStringList once = shown;
            EXPECT_EQ(once.removeDuplicates(), 0) << "reported twice: " << shown.join(" | ").toStdString();
            EXPECT_FALSE(window->Status().isVisible());
            EXPECT_TRUE(starter.started.isEmpty());
            const QByteArray wire = server.Received(connection);
            EXPECT_LE(wire.count("QUIT"), 1) << Printable(wire).toStdString();
            if (event != Event::ServerClose) {
                EXPECT_TRUE(wire.endsWith("QUIT\r\n")) << Printable(wire).toStdString();
            }
            EXPECT_FALSE(wire.contains("DELE") && !w.command.startsWith("DELE"));
            EXPECT_EQ(wire.count("STAT"), w.command == "" || w.command.startsWith("user") ||
                                                  w.command.startsWith("PASS")
                                              ? 0
                                              : 1)
                << "no second check: " << Printable(wire).toStdString();
            window.reset();
        }
    }
}

// Each wait of the SMTP dialogue against the compose window closing (its socket destroyed), the
// server closing, a timer tick and a second send started from the wait: a destroyed socket ends
// the dialogue at once without touching the window's parts; the others give one message and
// leave nothing running.
struct QuietStatus : SendStatus {
    void SetStatusText(const QString&) override {}
    void ShowStatus() override { visible = true; }
    void HideStatus() override { visible = false; }
    bool visible = false;
};

enum class SmtpEvent { SocketGone, ServerClose, TimerTick, SecondSend };

TEST(SmtpReentry, EveryStepMeetsEveryEvent) {
    const QDateTime date(QDate(2026, 12, 22), QTime(13, 38, 55), Qt::UTC);
    const MailFields mail{QStringLiteral("Ann <ann@example.com>"), QStringLiteral("bob@example.org"),
                          QString(), QStringLiteral("Hi"), QStringLiteral("body")};
    const QByteArray data = MessageData(mail, QString(), date, QStringLiteral("<id@example.com>"));
    struct Step {
        const char* name;
        Script script;
        QByteArray command;  // the client's last bytes before the wait
    };
    const Script helo{Greeting("220 mx"), ExpectLine("HELO client.test"), Reply("250 mx")};
    const Script mailFrom{helo, ExpectLine("MAIL FROM:<ann@example.com>"), Reply("250 ok")};
    const Script rcpt{mailFrom, ExpectLine("RCPT TO:<bob@example.org>"), Reply("250 ok")};
    const Script dataStep{rcpt, ExpectLine("DATA"), Reply("354 go")};
    const std::vector<Step> steps = {
        {"greeting", Script{Silence()}, ""},
        {"HELO", Script{Greeting("220 mx"), ExpectLine("HELO client.test"), Silence()}, "HELO client.test\r\n"},
        {"MAIL", Script{helo, ExpectLine("MAIL FROM:<ann@example.com>"), Silence()}, "MAIL FROM:<ann@example.com>\r\n"},
        {"RCPT", Script{mailFrom, ExpectLine("RCPT TO:<bob@example.org>"), Silence()}, "RCPT TO:<bob@example.org>\r\n"},
        {"DATA", Script{rcpt, ExpectLine("DATA"), Silence()}, "DATA\r\n"},
        {"end of data", Script{dataStep, Expect(data), Silence()}, "\r\n.\r\n"},
    };
    for (const Step& step : steps) {
        for (SmtpEvent event : {SmtpEvent::SocketGone, SmtpEvent::ServerClose, SmtpEvent::TimerTick,
                                SmtpEvent::SecondSend}) {
            SCOPED_TRACE(std::string(step.name) + " meets event " + std::to_string(int(event)));
            ScriptedServer server(step.script);
            auto socket = std::make_unique<LineSocket>();
            QPointer<LineSocket> watched(socket.get());
            QuietStatus status;
            ScriptedPrompts prompts;
            SmtpRequest request;
            request.host = QStringLiteral("127.0.0.1");
            request.port = server.port();
            request.heloName = QStringLiteral("client.test");
            request.date = date;
            request.messageId = QStringLiteral("<id@example.com>");
            request.waits = SmtpWaits{150, 150, 150, 150, 150, 150, 150};
            int ticks = 0;
            bool secondResult = true;
            // A second dialogue on another socket, started while the first waits.
            LineSocket other;
            QuietStatus otherStatus;
            ScriptedPrompts otherPrompts;
            std::optional<QCoro::Task<bool>> second;
            QTimer driver;
            driver.setInterval(1);
            QObject::connect(&driver, &QTimer::timeout, [&] {
                if (server.ConnectionCount() == 0 || !server.Received().endsWith(step.command)) return;
                driver.stop();
                switch (event) {
                case SmtpEvent::SocketGone: socket.reset(); break;
                case SmtpEvent::ServerClose: server.CloseNow(); break;
                case SmtpEvent::TimerTick: ++ticks; break;
                case SmtpEvent::SecondSend: {
                    SmtpRequest refused = request;
                    refused.port = 1;  // nothing listens there
                    second.emplace(SendMail(other, mail, refused, otherStatus, otherPrompts));
                    break;
                }
                }
            });
            driver.start();
            QElapsedTimer clock;
            clock.start();
            const bool sent =
                socket ? WaitFor(SendMail(*socket, mail, request, status, prompts)) : false;
            driver.stop();
            if (second) secondResult = WaitFor(std::move(*second));
            EXPECT_FALSE(sent);
            EXPECT_LT(clock.elapsed(), 3000);
            if (event == SmtpEvent::SocketGone) {
                // The status window went with the compose window; it is not touched either.
                EXPECT_TRUE(watched.isNull());
                EXPECT_TRUE(prompts.MessageTexts().isEmpty()) << "nothing of the closed window is touched";
            } else {
                EXPECT_FALSE(status.visible);
                EXPECT_FALSE(watched.isNull());
                EXPECT_EQ(prompts.MessageTexts().size(), 1) << prompts.MessageTexts().join(" | ").toStdString();
            }
            if (event == SmtpEvent::TimerTick) {
                EXPECT_EQ(ticks, 1);
            }
            if (event == SmtpEvent::SecondSend) {
                EXPECT_FALSE(secondResult);
            }
        }
    }
}

}  // namespace
