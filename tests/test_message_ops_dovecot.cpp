// The message operations against a real Dovecot POP3 server: RETR writes the message as the
// server stores it, and DELE followed by QUIT removes it from the Maildir.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "mailbox/message_ops.h"
#include "support/dovecot_server.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The message files of a Maildir (cur/ and new/), their contents.
QList<QByteArray> MaildirContents(const QString& maildir) {
    QList<QByteArray> contents;
    for (const char* sub : {"cur", "new"}) {
        const QDir dir(maildir + u'/' + QLatin1String(sub));
        for (const QString& name : dir.entryList(QDir::Files))
            contents.append(ReadBytes(dir.filePath(name)));
    }
    return contents;
}

class MessageOpsDovecot : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        ASSERT_TRUE(config.isValid());
        server_.AddUser("ann", "s3cret");
    }

    // The window's session may still be logged in to server_; end it first.
    void TearDown() override { window.reset(); }

    void StartAndConnect() {
        QString error;
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        MakeWindow();
        UseAccount("ann", "s3cret", server_.Port());
        window->Config().TextViewer = "viewer";
        window->MnuOptionsReadInViewer->setChecked(true);
        window->show();
        ClickConnect();
        ASSERT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."})
            << server_.LogText().toStdString();
        prompts.Clear();
    }

    DovecotServer server_;
};

TEST_F(MessageOpsDovecot, RetrWritesTheMessageByteForByte) {
    // Lines that begin with a dot (Dovecot stuffs them), a lone dot, a line far over the
    // 1000 octets of RFC 5322, a line of blanks, and 8-bit bytes.
    const QByteArray message =
        "From: Bob <bob@example.com>\n"
        "Subject: dots and long lines\n"
        "\n"
        "first\n"
        ".\n"
        ".x\n"
        "..y\n"
        "...\n" +
        QByteArray(3000, 'L') + "\n" +
        "   \n"
        "caf\xe9\n"
        "last\n";
    server_.AddMessage("ann", message);
    StartAndConnect();
    Select({0});

    WaitFor(ReadMessages(window->Session()));

    ASSERT_EQ(starter.started.size(), 1) << prompts.MessageTexts().join("|").toStdString();
    const QString file = starter.started[0].arguments.last();
    QByteArray expected = message;
    expected.replace("\n", "\r\n");
    EXPECT_EQ(ReadBytes(file), expected);
    EXPECT_EQ(MaildirContents(server_.MaildirOf("ann")), QList<QByteArray>{message});

    ClickConnect();
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(MessageOpsDovecot, DeleThenQuitRemovesTheMessageFromTheMaildir) {
    const QByteArray keep = "From: a@example.com\nSubject: keep\n\nstays\n";
    const QByteArray drop = "From: b@example.com\nSubject: drop\n\ngoes\n";
    server_.AddMessage("ann", keep);
    server_.AddMessage("ann", drop);
    StartAndConnect();
    ASSERT_EQ(ListRowText(*window, 1), "drop, b@example.com");
    Select({1});
    prompts.AnswerNext(MsgResult::Yes);

    WaitFor(DeleteMessages(window->Session()));

    EXPECT_EQ(prompts.MessageTexts(), QStringList{"Would you like to delete 1 message(s)?"});
    ASSERT_EQ(ListRows(*window), 1);
    EXPECT_EQ(ListRowText(*window, 0), "keep, a@example.com");
    // Only marked so far: the server removes it when the session ends with QUIT.
    EXPECT_EQ(server_.MessageFileCount("ann"), 2);

    ClickConnect();

    EXPECT_TRUE(QTest::qWaitFor([&] { return server_.MessageFileCount("ann") == 1; }, 10000))
        << server_.LogText().toStdString();
    EXPECT_EQ(MaildirContents(server_.MaildirOf("ann")), QList<QByteArray>{keep});
}

}  // namespace
