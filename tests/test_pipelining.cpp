// The header check with several TOP commands out at a time (RFC 2449 PIPELINING) against
// scripted servers: when it is used, when the dialogue stays lock-step, and a server that
// closes or a Stop while commands are out.
#include <gtest/gtest.h>

#include <QTableView>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <functional>

#include "app/main_window.h"
#include "app/settings.h"
#include "mailbox/mail_check.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// More headers than a check fetches lock-step without asking.
constexpr int kCount = kPipelineThreshold + 8;
static_assert(kCount > kPipelineWindow);
// The message whose TOP the server refuses: the scan goes on past it.
constexpr int kRefused = 5;

QByteArray TopLine(int n) { return "TOP " + QByteArray::number(n) + " 0\r\n"; }

// The reply to TOP n: one subject, or "-ERR" for kRefused.
Step ReplyTo(int n) {
    if (n == kRefused) return Reply("-ERR no such message");
    return TopReply("Subject: message " + QByteArray::number(n) + "\r\nFrom: a@b\r\n");
}

// The lines a whole check of kCount messages lists.
QStringList ListedLines() {
    QStringList lines;
    for (int n = 1; n <= kCount; ++n)
        lines.append(n == kRefused ? QStringLiteral("<No Subject>, ")
                                   : QStringLiteral("message %1, a@b").arg(n));
    return lines;
}

Script Start(int count = kCount) {
    return Script{Greeting("+OK ready"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(count) + " 9000"), NoUidl()};
}

Step Capabilities(const QByteArray& lines) { return MultiLineReply("+OK", lines); }

// The TOP dialogue pipelined for the messages `numbers`, in their order, up to the reply
// to the `last` of them: the first window in one block, then, whenever no more than half of
// it is still out, the commands that fill it again. `reply` gives each reply.
Script PipelinedTops(const QList<int>& numbers, qsizetype last,
                     const std::function<Step(int)>& reply) {
    qsizetype asked = std::min<qsizetype>(kPipelineWindow, numbers.size());
    QByteArray block;
    for (qsizetype k = 0; k < asked; ++k) block += TopLine(numbers[k]);
    Script script{Expect(block)};
    for (qsizetype k = 1; k <= last; ++k) {
        script += reply(numbers[k - 1]);
        if (asked == numbers.size() || asked - k > kPipelineWindow / 2) continue;
        block.clear();
        for (; asked < std::min<qsizetype>(k + kPipelineWindow, numbers.size()); ++asked)
            block += TopLine(numbers[asked]);
        script += Expect(block);
    }
    return script;
}

// Every message of the check, 1 to kCount, up to reply `last`.
Script PipelinedTops(int last = kCount) {
    QList<int> numbers;
    for (int n = 1; n <= kCount; ++n) numbers.append(n);
    return PipelinedTops(numbers, last, ReplyTo);
}

Script LockStepTops() {
    Script script;
    for (int n = 1; n <= kCount; ++n) script += Script{Expect(TopLine(n)), ReplyTo(n)};
    return script;
}

class PipeliningTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ShowSessionWindow();
        UseAccount("bob", "secret");
    }
    void TearDown() override {
        drivers.clear();
        window.reset();
    }
    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }
    std::unique_ptr<ScriptedServer> server_;
};

// Pipelined only with the setting on and PIPELINING listed; otherwise every TOP waits for
// the reply before it, as a server that drops early commands needs. The list is the same.
TEST_F(PipeliningTest, PipelinesOnlyWhereTheServerAndTheSettingAllowIt) {
    struct Case {
        const char* name;
        bool setting;
        Script dialogue;
    };
    const Case cases[] = {
        {"listed", true,
         Script{ExpectLine("CAPA"), Capabilities("TOP\r\nUSER\r\npipelining\r\nUIDL\r\n"),
                PipelinedTops()}},
        {"not listed", true,
         Script{ExpectLine("CAPA"), Capabilities("TOP\r\nPIPELINING-X\r\nUIDL\r\n"),
                LockStepTops()}},
        {"no CAPA", true, Script{ExpectLine("CAPA"), Reply("-ERR unknown command"), LockStepTops()}},
        {"setting off", false, LockStepTops()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.Clear();
        window->Config().Pop3Pipelining = c.setting;
        Serve(Script{Start(), c.dialogue, ExpectLine("QUIT"), Reply("+OK bye")});
        ClickConnect();
        EXPECT_EQ(ListLines(), ListedLines());
        EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
        EXPECT_TRUE(window->BtnDelete->isEnabled());
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
    }
}

// A check with no more headers than the threshold asks no CAPA: its dialogue is the one of
// every small mailbox.
TEST_F(PipeliningTest, ASmallCheckAsksNoCapabilities) {
    Script tops;
    for (int n = 1; n <= kPipelineThreshold; ++n) tops += Script{Expect(TopLine(n)), ReplyTo(n)};
    Serve(Script{Start(kPipelineThreshold), tops, ExpectLine("QUIT"), Reply("+OK bye")});
    ClickConnect();
    EXPECT_EQ(ListRows(*window), kPipelineThreshold);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// The server closes while commands are out: the check ends with the usual message, and
// nothing of it stays.
TEST_F(PipeliningTest, AServerClosingMidWindowEndsTheCheck) {
    Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"), PipelinedTops(3),
                 Send("+OK\r\nFrom: half"), Close()});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"The server closed the connection."});
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->BtnDelete->isEnabled());
    EXPECT_FALSE(window->Session().Socket().IsConnected());
}

// A reply that does not come while commands are out ends the session with the time-out
// notice naming the command whose reply was awaited.
TEST_F(PipeliningTest, ATimeOutMidWindowNamesTheAwaitedCommand) {
    window->Session().Socket().SetTimeout(300);
    Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"), PipelinedTops(3),
                 Silence()});
    ClickConnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    EXPECT_TRUE(server_->Failures().isEmpty()) << server_->Failures().join("\n").toStdString();
    EXPECT_TRUE(server_->Received().endsWith(TopLine(kPipelineWindow) + "QUIT\r\n"))
        << server_->Received().data();
    EXPECT_EQ(prompts.MessageTexts(),
              QStringList{QStringLiteral("Sorry, the mail server has generated a timeout error."
                                         "\n\n127.0.0.1 port %1 did not complete its answer to "
                                         "TOP 4 0 within 0.3 seconds.")
                              .arg(server_->port())});
    EXPECT_EQ(ListRows(*window), 0);
    EXPECT_FALSE(window->BtnConnect->isChecked());
}

// Stop while commands are out ends the session quietly: the replies still to come are never
// read as answers, and the next check starts on a new connection.
TEST_F(PipeliningTest, StopMidWindowEndsTheSession) {
    // Half the window answered, and the next half asked for.
    constexpr int kAnswered = kPipelineWindow / 2;
    constexpr int kAsked = kAnswered + kPipelineWindow;
    static_assert(kAsked <= kCount);
    Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"),
                 PipelinedTops(kAnswered), Silence(), NextConnection(), Greeting("+OK again"), Pop3Login("bob", "secret"),
                 ExpectLine("STAT"), Reply("+OK 1 100"), NoUidl(), ExpectLine("TOP 1 0"),
                 TopReply("Subject: afresh\r\n"), ExpectLine("QUIT"), Reply("+OK bye")});
    const QByteArray lastAsked = TopLine(kAsked);
    When([&] { return server_->Received().endsWith(lastAsked); },
         [&] {
             Stop();
             // The replies that were asked for arrive after the Stop.
             for (int n = kAnswered + 1; n <= kAsked; ++n)
                 server_->SendNow(TopReply("Subject: late " + QByteArray::number(n)).bytes);
         });
    ClickConnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(0); }, 5000));
    EXPECT_TRUE(server_->Received(0).endsWith(lastAsked + "QUIT\r\n"))
        << server_->Received(0).data();
    EXPECT_TRUE(prompts.MessageTexts().isEmpty());
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_EQ(ListRows(*window), 0);

    prompts.Clear();
    ClickConnect();
    EXPECT_EQ(ListLines(), QStringList{"afresh, "});
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// After a pipelined check, deleting several messages sends the DELE commands together;
// each "+OK" removes its line, a refusal keeps it and is told once the replies are in. With
// the setting off they go one at a time.
TEST_F(PipeliningTest, DeletingSeveralMessagesPipelinesTheirDeleCommands) {
    for (const bool setting : {true, false}) {
        SCOPED_TRACE(setting ? "on" : "off");
        prompts.Clear();
        window->Config().Pop3Pipelining = true;
        const Script dele =
            setting ? Script{Expect("DELE 3\r\nDELE 2\r\nDELE 1\r\n"), Reply("+OK"),
                             Reply("-ERR message 2 is locked"), Reply("+OK")}
                    : Script{ExpectLine("DELE 3"), Reply("+OK"), ExpectLine("DELE 2"),
                             Reply("-ERR message 2 is locked"), ExpectLine("DELE 1"), Reply("+OK")};
        Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"), PipelinedTops(),
                     dele, ExpectLine("QUIT"), Reply("+OK bye")});
        ClickConnect();
        ASSERT_EQ(ListRows(*window), kCount);
        window->Config().Pop3Pipelining = setting;
        Select({0, 1, 2});
        prompts.AnswerNext(MsgResult::Yes);
        window->MnuMessageDelete->trigger();
        Settle();
        QStringList want = ListedLines().mid(3);
        want.prepend("message 2, a@b");
        EXPECT_EQ(ListLines(), want);
        EXPECT_EQ(prompts.MessageTexts(),
                  (QStringList{"New mail arrived.", "Would you like to delete 3 message(s)?",
                               "The mail server refused to delete the message. Its answer "
                               "was:\n\n-ERR message 2 is locked"}));
        EXPECT_TRUE(window->Session().Socket().IsConnected());
        ClickConnect();
        EXPECT_TRUE(ScriptDone(*server_));
    }
}

// Stop while DELE replies are out ends the session quietly, as in lock-step.
TEST_F(PipeliningTest, StopMidDeleRunEndsTheSession) {
    Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"), PipelinedTops(),
                 Expect("DELE 2\r\nDELE 1\r\n"), Silence()});
    ClickConnect();
    ASSERT_EQ(ListRows(*window), kCount);
    Select({0, 1});
    When([&] { return server_->Received().endsWith("DELE 1\r\n"); }, [&] { Stop(); });
    prompts.AnswerNext(MsgResult::Yes);
    window->MnuMessageDelete->trigger();
    Settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
    EXPECT_TRUE(server_->Received().endsWith("DELE 2\r\nDELE 1\r\nQUIT\r\n"))
        << server_->Received().data();
    EXPECT_EQ(prompts.MessageTexts(),
              (QStringList{"New mail arrived.", "Would you like to delete 2 message(s)?"}));
    EXPECT_FALSE(window->BtnConnect->isChecked());
    EXPECT_FALSE(window->Session().Socket().IsConnected());
}

// UIDL with the listing of `ids`, and LIST giving every message 100 octets.
Script IdsAndSizes(const QList<QByteArray>& ids) {
    QByteArray uidl, list;
    for (qsizetype k = 0; k < ids.size(); ++k) {
        uidl += QByteArray::number(k + 1) + ' ' + ids[k] + "\r\n";
        list += QByteArray::number(k + 1) + " 100\r\n";
    }
    return Script{ExpectLine("UIDL"), MultiLineReply("+OK", uidl), ExpectLine("List"),
                  MultiLineReply("+OK", list)};
}

// A second check whose kept summaries lie between the headers it fetches: only the new
// messages are asked for, pipelined, and each reply goes to its own message.
TEST_F(PipeliningTest, ASecondCheckPipelinesTheNewHeadersBetweenKeptOnes) {
    auto subject = [](int n) {
        return TopReply("Subject: subject " + QByteArray::number(n) + "\r\nFrom: a@b\r\n");
    };
    QList<QByteArray> firstIds, secondIds;
    QList<int> all, fresh;
    for (int n = 1; n <= kCount; ++n) {
        firstIds.append("old" + QByteArray::number(n));
        all.append(n);
    }
    // The old messages keep the odd numbers; new ones come between them.
    for (int n = 1; n <= 2 * kCount; ++n) {
        secondIds.append(n % 2 ? "old" + QByteArray::number((n + 1) / 2)
                               : "new" + QByteArray::number(n));
        if (n % 2 == 0) fresh.append(n);
    }
    const Script capa{ExpectLine("CAPA"), Capabilities("PIPELINING\r\n")};
    Serve(Script{Greeting("+OK"), Pop3Login("bob", "secret"), ExpectLine("STAT"),
                 Reply("+OK 40 4000"), IdsAndSizes(firstIds), capa,
                 PipelinedTops(all, all.size(), subject), ExpectLine("QUIT"), Reply("+OK"),
                 NextConnection(), Greeting("+OK"), Pop3Login("bob", "secret"),
                 ExpectLine("STAT"), Reply("+OK 80 8000"), IdsAndSizes(secondIds), capa,
                 PipelinedTops(fresh, fresh.size(), subject), ExpectLine("QUIT"),
                 Reply("+OK")});
    ClickConnect();
    ASSERT_EQ(ListRows(*window), kCount);
    ClickConnect();
    ClickConnect();
    QStringList want;
    for (int n = 1; n <= 2 * kCount; ++n)
        want.append(QStringLiteral("subject %1, a@b").arg(n % 2 ? (n + 1) / 2 : n));
    EXPECT_EQ(ListLines(), want);
    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
}

// The headers of a pipelined check are parsed on the global thread pool. The window closes
// while that work is queued (the pool busy with other work): the check's wait for it ends,
// once the work is done, without touching the destroyed session or window. The sanitizer
// build runs it too, and fails on any use of what was destroyed.
TEST_F(PipeliningTest, AWindowClosedWhileItsHeadersAreParsedIsLeftAlone) {
    // Headers large enough that each batch is parsed on the pool, not where it was read.
    const QByteArray subject(2048, 's');
    auto reply = [&](int n) {
        return TopReply("Subject: " + subject + QByteArray::number(n) + "\r\nFrom: a@b\r\n");
    };
    QList<int> numbers;
    for (int n = 1; n <= kCount; ++n) numbers.append(n);
    Serve(Script{Start(), ExpectLine("CAPA"), Capabilities("PIPELINING\r\n"),
                 PipelinedTops(numbers, numbers.size(), reply)});
    // Every thread of the pool held until the window is gone. The window is hidden first:
    // Qt paints with the same pool's threads, and would wait for them.
    window->hide();
    QThreadPool& pool = *QThreadPool::globalInstance();
    QSemaphore started, gate;
    for (int k = 0; k < pool.maxThreadCount(); ++k)
        pool.start([&] {
            started.release();
            gate.acquire();
        });
    started.acquire(pool.maxThreadCount());
    window->BtnConnect->click();
    // The first window answered and the next half asked for: once those replies are read,
    // the check goes no further than its wait for the headers parsed before them.
    const QByteArray asked = TopLine(kPipelineWindow + kPipelineWindow / 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->Received().endsWith(asked); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Session().Socket().UnreadBytes() == 0; },
                                5000));
    EXPECT_TRUE(window->Session().DialogueRunning());
    EXPECT_LT(ListRows(*window), kPipelineWindow);
    window.reset();
    gate.release(pool.maxThreadCount());
    ASSERT_TRUE(pool.waitForDone(10000));
    // The parsed headers' notice is handled before this one, posted after it.
    bool noticed = false;
    QMetaObject::invokeMethod(qApp, [&] { noticed = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return noticed; }, 5000));
    // The connection went with the window, in the middle of the script.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_->ClientClosed(); }, 5000));
}

}  // namespace
