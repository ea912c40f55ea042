// The main window around an open session: a double-click or Enter on a list line reads the
// message as Read message(s) does, and the shut-down ends the session with every message
// file of it, as a disconnection does.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// Login, STAT and the header scan of two messages, then reading both and QUIT.
Script CheckAndReadTwo() {
    return Script{Greeting("+OK ready"), Pop3Login("u", "p"),
                  ExpectLine("STAT"),    Reply("+OK 2 200"),
                  NoUidl(),
                  ExpectLine("TOP 1 0"), TopReply("Subject: one\r\n"),
                  ExpectLine("TOP 2 0"), TopReply("Subject: two\r\n"),
                  ExpectLine("RETR 1"),  MultiLineReply("+OK", "first\n"),
                  ExpectLine("RETR 2"),  MultiLineReply("+OK", "second\n"),
                  ExpectLine("QUIT"),    Reply("+OK bye")};
}

class MainWindowSessionTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(temp.isValid());
        ShowSessionWindow();
    }

    void TearDown() override { window.reset(); }

    void Connect(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
        window->BtnConnect->setChecked(true);
        Settle();
        ASSERT_EQ(ListRows(*window), 2);
        prompts.Clear();
    }

    QRect LineRect(int row) const {
        return ListRowRect(*window, row);
    }

    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(MainWindowSessionTest, DoubleClickAndEnterReadTheLine) {
    Connect(CheckAndReadTwo());
    QTableView* list = window->LstMessages;

    // A double-click selects the line and reads it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, LineRect(0).center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, LineRect(0).center());
    Settle();
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(starter.started[0].program, "viewer");
    EXPECT_EQ(starter.started[0].arguments, QStringList{window->Session().Messages[1].TempFile});

    // Enter on the current line reads it too.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    QTest::keyClick(list, Qt::Key_Return);
    Settle();
    ASSERT_EQ(starter.started.size(), 2);
    EXPECT_EQ(starter.started[1].arguments, QStringList{window->Session().Messages[2].TempFile});
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();

    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

TEST_F(MainWindowSessionTest, ShutDownDeletesEveryMessageFileOfTheSession) {
    Connect(CheckAndReadTwo());
    Select({0, 1});
    window->MnuMessageReadAll->trigger();
    Settle();
    ASSERT_EQ(TempFiles().size(), 2);
    const QString first = window->Session().Messages[1].TempFile;
    const QString second = window->Session().Messages[2].TempFile;
    ASSERT_TRUE(QFile::exists(first));
    ASSERT_TRUE(QFile::exists(second));

    window->close();

    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(", ").toStdString();
}

}  // namespace

namespace {

// The list has the keyboard from the start and after a check the user asked for; a check
// the timer started leaves the focus where the user put it.
TEST_F(MainWindowSessionTest, TheListHasTheKeyboardAfterTheUsersCheck) {
    const Script check{Greeting("+OK ready"),      Pop3Login("u", "p"),
                       ExpectLine("STAT"),         Reply("+OK 2 200"),
                       NoUidl(),                   ExpectLine("TOP 1 0"),
                       TopReply("Subject: one\r\n"), ExpectLine("TOP 2 0"),
                       TopReply("Subject: two\r\n"), ExpectLine("QUIT"),
                       Reply("+OK bye")};
    server_ = std::make_unique<ScriptedServer>(Script{check, NextConnection(), check});
    window->Config().Pop3Port = server_->port();
    EXPECT_EQ(window->focusWidget(), window->LstMessages);

    window->BtnConnect->setFocus();
    ClickConnect();
    ASSERT_EQ(ListRows(*window), 2);
    EXPECT_EQ(window->focusWidget(), window->LstMessages);
    window->BtnConnect->setChecked(false);

    // As the period timer starts its check.
    window->BtnConnect->setFocus();
    window->Session().AutoCheck = true;
    window->Session().FileMenuAction();
    Settle();
    ASSERT_EQ(ListRows(*window), 2);
    EXPECT_EQ(window->focusWidget(), window->BtnConnect);
    window->BtnConnect->setChecked(false);
    EXPECT_TRUE(ScriptDone(*server_));
}

}  // namespace
