// The message operations against a real Dovecot POP3 server: RETR writes the message as the
// server stores it, and DELE followed by QUIT removes it from the Maildir.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "mailbox/message_ops.h"
#include "support/dovecot_server.h"
#include "support/scripted_prompts.h"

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

class MessageOpsDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        KEL_REQUIRE_DOVECOT(server_);
        ASSERT_TRUE(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        server_.AddUser("ann", "s3cret");
    }

    void StartAndConnect() {
        QString error;
        ASSERT_TRUE(server_.Start(&error)) << error.toStdString();
        services_ = Services{&prompts_, &sound_, &starter_};
        window_ = std::make_unique<FrmMain>(services_);
        window_->Config().Account = "ann@127.0.0.1";
        window_->Config().Pop3Port = server_.Port();
        window_->Config().PopPassword = "s3cret";
        window_->Config().TextViewer = "viewer";
        window_->MnuOptionsSavePassword->setChecked(true);
        window_->show();
        QTest::mouseClick(window_->BtnConnect, Qt::LeftButton);
        ASSERT_EQ(prompts_.MessageTexts(), QStringList{"New mail arrived."})
            << server_.LogText().toStdString();
        prompts_.Clear();
    }

    void Select(int row) {
        window_->LstMessages->clearSelection();
        window_->LstMessages->item(row)->setSelected(true);
    }

    DovecotServer server_;
    QTemporaryDir config_;
    ScriptedPrompts prompts_;
    RecordingSound sound_;
    RecordingStarter starter_;
    Services services_;
    std::unique_ptr<FrmMain> window_;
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
    Select(0);

    ReadMessages(window_->Session());

    ASSERT_EQ(starter_.started.size(), 1) << prompts_.MessageTexts().join("|").toStdString();
    const QString file = starter_.started[0].arguments.last();
    QByteArray expected = message;
    expected.replace("\n", "\r\n");
    EXPECT_EQ(ReadBytes(file), expected);
    EXPECT_EQ(MaildirContents(server_.MaildirOf("ann")), QList<QByteArray>{message});

    QTest::mouseClick(window_->BtnConnect, Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(MessageOpsDovecot, DeleThenQuitRemovesTheMessageFromTheMaildir) {
    const QByteArray keep = "From: a@example.com\nSubject: keep\n\nstays\n";
    const QByteArray drop = "From: b@example.com\nSubject: drop\n\ngoes\n";
    server_.AddMessage("ann", keep);
    server_.AddMessage("ann", drop);
    StartAndConnect();
    ASSERT_EQ(window_->LstMessages->item(1)->text(), "drop, b@example.com");
    Select(1);
    prompts_.AnswerNext(MsgResult::Yes);

    DeleteMessages(window_->Session());

    EXPECT_EQ(prompts_.MessageTexts(), QStringList{"Would you like to delete 1 message(s)?"});
    ASSERT_EQ(window_->LstMessages->count(), 1);
    EXPECT_EQ(window_->LstMessages->item(0)->text(), "keep, a@example.com");
    // Only marked so far: the server removes it when the session ends with QUIT.
    EXPECT_EQ(server_.MessageFileCount("ann"), 2);

    QTest::mouseClick(window_->BtnConnect, Qt::LeftButton);

    EXPECT_TRUE(QTest::qWaitFor([&] { return server_.MessageFileCount("ann") == 1; }, 10000))
        << server_.LogText().toStdString();
    EXPECT_EQ(MaildirContents(server_.MaildirOf("ann")), QList<QByteArray>{keep});
}

}  // namespace
