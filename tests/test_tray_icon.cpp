// The tray icon and the new-mail notice of the main window: the tooltip's counts, the
// picture, the menu's commands going through the window's own, the option that turns the
// new-mail box off, and a check the timer started showing its box without the focus.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QToolButton>

#include "app/main_window.h"
#include "app/settings.h"
#include "app/tray_icon.h"
#include "mailbox/new_mail.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// With a line count of 0, TOP asks for the headers alone, so the scripted reply holds only From
// and Subject and no body.
Script Top(int n, const QByteArray& subject) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"),
                  TopReply("From: Ann <ann@example.com>\r\nSubject: " + subject + "\r\n")};
}

// A check of `count` messages, and QUIT when it is ended.
Script Check(int count) {
    // The steps must arrive in this order: greeting, login as u with p, then STAT, whose reply
    // gives the message count and a fixed total size of 100.
    Script script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"),
                  Reply("+OK " + QByteArray::number(count) + " 100")};
    // An empty mailbox ends the script after STAT: Check(0) expects neither a UIDL nor a TOP.
    if (count > 0) script += NoUidl();
    // POP3 numbers messages from 1, so the loop does too. Check(2) expects TOP 1 0 and then TOP 2
    // 0, answered with the subjects s1 and s2.
    for (int i = 1; i <= count; ++i) script += Top(i, "s" + QByteArray::number(i));
    return script;
}

TEST(TrayTooltip, CountsInWords) {
    // The rows cover the wording's branches: nothing waiting leaves out the new count, one takes
    // the singular noun, and zero new is still spelled out while something waits.
    const struct {
        int waiting, fresh;
        const char* line;
    } cases[] = {
        {0, 0, "No messages waiting"},
        {1, 1, "1 message waiting, 1 new"},
        {3, 0, "3 messages waiting, 0 new"},
        {12, 5, "12 messages waiting, 5 new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TrayTooltip(c.waiting, c.fresh), kAppTitle + "\n" + c.line);
    }
}

// Several accounts: a line each, the sums behind the picture; one account reads as before.
TEST(TrayTooltip, CountsPerAccount) {
    EXPECT_EQ(TrayTooltip(QList<AccountCounts>{{"Home", 3, 1}}), TrayTooltip(3, 1));
    EXPECT_EQ(TrayTooltip(QList<AccountCounts>{}), TrayTooltip(0, 0));
    // The second name ends in U+202E, the right-to-left override. The expected text has plain
    // "Work", so the character must be dropped; left in, it could reverse the display of what
    // follows it.
    EXPECT_EQ(TrayTooltip(QList<AccountCounts>{{"Home", 3, 1}, {"Work\u202e", 0, 0}, {"Club", 1, 0}}),
              kAppTitle + "\nHome: 3 messages waiting, 1 new\nWork: No messages waiting"
                          "\nClub: 1 message waiting, 0 new");
    TrayIcon tray;
    // New is capped for each account before summing: Home gives min(5, 2) = 2 and Work 1, so 3 in
    // all. Capping only the sums would give min(6, 6) = 6.
    tray.SetAccountCounts({{"Home", 2, 5}, {"Work", 4, 1}});
    EXPECT_EQ(tray.Waiting(), 6);
    EXPECT_EQ(tray.Fresh(), 3);  // Home's new held at its waiting
    EXPECT_TRUE(tray.ShowsNewMail());
    EXPECT_EQ(tray.ToolTip(),
              kAppTitle + "\nHome: 2 messages waiting, 2 new\nWork: 4 messages waiting, 1 new");
    tray.SetQuestion("Password needed for ann@example.com");
    EXPECT_TRUE(tray.ToolTip().endsWith("1 new\nPassword needed for ann@example.com"));
    // Plain counts replace the per-account lines, but the question stays as the last line until it
    // is changed itself.
    tray.SetCounts(1, 0);
    EXPECT_EQ(tray.ToolTip(), TrayTooltip(1, 0) + "\nPassword needed for ann@example.com");
}

TEST(TrayIcon, HoldsNewAtWaitingAndShowsItInThePicture) {
    TrayIcon tray;
    EXPECT_EQ(tray.ToolTip(), kAppTitle + "\nNo messages waiting");
    EXPECT_FALSE(tray.ShowsNewMail());
    tray.SetCounts(2, 5);
    EXPECT_EQ(tray.Fresh(), 2);
    EXPECT_TRUE(tray.ShowsNewMail());
    // A negative new count is raised to 0, the lower end of the range whose upper end is the
    // waiting count.
    tray.SetCounts(2, -1);
    EXPECT_EQ(tray.Fresh(), 0);
    // The two pictures differ where the mark is.
    const QImage plain = TrayIcon::Picture(false).pixmap(32).toImage();
    const QImage marked = TrayIcon::Picture(true).pixmap(32).toImage();
    EXPECT_NE(plain, marked);
    // The centre pixel is the same in both pictures, so the mark must lie away from the middle and
    // leave the base picture visible there.
    EXPECT_EQ(plain.pixelColor(16, 16), marked.pixelColor(16, 16));
    // Offscreen there is no tray: nothing is shown, and the icon says so.
    EXPECT_FALSE(tray.ShowIfTrayAvailable());
}

TEST(TrayIcon, MenuOffersTheThreeCommands) {
    TrayIcon tray;
    QStringList captions;
    // Separators are skipped, so the test fixes the captions and their order but not how the menu
    // is grouped.
    for (QAction* action : tray.MnuTray->actions())
        if (!action->isSeparator()) captions << action->text();
    EXPECT_EQ(captions, QStringList({"&Check mail now", "&Open the mail program", "E&xit"}));
}

// Runs the tray against a real main window and a scripted POP3 server. A test calls Serve before
// it starts a check, because the window takes its port from there.
class TrayWindowTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, yet TearDown still runs; resetting a window
        // that was never made does nothing.
        ASSERT_TRUE(config.isValid());
        MakeWindow();
        UseAccount("u", "p");
        window->SetConnectedState(false);
        window->show();
    }
    // The window has to go first: server_ belongs to this class and would otherwise be destroyed
    // before the harness's window, which may still be connected to it.
    void TearDown() override { window.reset(); }

    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }

    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(TrayWindowTest, CheckMailNowConnectsAndTheTooltipCountsTheList) {
    Serve(Check(3));
    window->Tray().MnuTrayCheck->trigger();
    Settle();
    EXPECT_TRUE(window->BtnConnect->isChecked());
    EXPECT_EQ(ListLines().size(), 3);
    // Every message of a check counts as new.
    EXPECT_EQ(window->Tray().ToolTip(), kAppTitle + "\n3 messages waiting, 3 new");
    Settle();
    EXPECT_TRUE(window->Tray().ShowsNewMail());
    Settle();
    EXPECT_EQ(prompts.MessageTexts(), QStringList{"New mail arrived."});
    // The user asked for this check, so its box may take the focus; the timer's check below
    // expects the opposite.
    EXPECT_FALSE(prompts.Messages().first().withoutFocus);
}

TEST_F(TrayWindowTest, CheckMailNowWhileConnectedChecksAgain) {
    Script script = Check(1);
    // A second command during an open session has to end that session first, so QUIT, its reply
    // and the close stand between the two checks, and the second is served on a new connection.
    script += Script{ExpectLine("QUIT"), Reply("+OK"), Close(), NextConnection()};
    script += Check(2);
    Serve(script);
    window->Tray().MnuTrayCheck->trigger();
    Settle();
    window->Tray().MnuTrayCheck->trigger();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 2);
    EXPECT_EQ(ListLines().size(), 2);
    // The second check's count replaces the first one's: 2, not 1 + 2 = 3.
    EXPECT_EQ(window->Tray().Waiting(), 2);
    Settle();
}

TEST_F(TrayWindowTest, ActivatingTheWindowClearsTheNewMark) {
    Serve(Check(2));
    window->Tray().MnuTrayCheck->trigger();
    Settle();
    ASSERT_TRUE(window->Tray().ShowsNewMail());
    Settle();
    window->RaiseWindow();
    // Activation is set directly, so the test does not depend on a window manager granting it.
    QApplication::setActiveWindow(window.get());
    EXPECT_FALSE(window->Tray().ShowsNewMail());
    Settle();
    // Only the new count is cleared; both messages are still waiting on the server.
    EXPECT_EQ(window->Tray().ToolTip(), kAppTitle + "\n2 messages waiting, 0 new");
    Settle();
}

TEST_F(TrayWindowTest, MailProgramAndExitGoThroughTheWindowsCommands) {
    window->Config().MailProgram = "/usr/bin/mailer";
    window->Tray().MnuTrayMailProgram->trigger();
    Settle();
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(starter.started.first().program, "/usr/bin/mailer");

    bool ended = false;
    // Connected before Exit is triggered, since a signal sent earlier would be missed.
    QObject::connect(window.get(), &FrmMain::ShutDown, [&] { ended = true; });
    window->Tray().MnuTrayExit->trigger();
    Settle();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(window->isVisible());
    // The close saved the settings, as E&xit does.
    EXPECT_EQ(ReadIniValue(window->Config().IniFilePath, "Options", "Show New Mail Box"), "-1");
}

TEST_F(TrayWindowTest, TheNewMailBoxOptionIsStoredAndTurnsTheBoxOff) {
    EXPECT_TRUE(window->MnuOptionsNewMailBox->isChecked());
    EXPECT_EQ(window->MnuOptionsNewMailBox->text(), "Show the &message box for new mail");
    window->MnuOptionsNewMailBox->trigger();
    EXPECT_FALSE(window->Marks().NewMailBox);
    Serve(Check(1));
    window->Tray().MnuTrayCheck->trigger();
    Settle();
    EXPECT_EQ(ListLines().size(), 1);
    // The list is filled, so the check did run and the missing box is due to the option alone.
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(sound.played.size(), 1);  // the sound stays

    window->SaveSettings();
    const QString ini = window->Config().IniFilePath;
    // Off is stored as 0, while the exit test above finds -1 for the option left on.
    EXPECT_EQ(ReadIniValue(ini, "Options", "Show New Mail Box"), "0");
    // Reading into a separate OptionMarks tests the value from the file, not the one the window
    // holds.
    OptionMarks marks;
    ReadOptionMarks(ini, marks);
    EXPECT_FALSE(marks.NewMailBox);
}

TEST_F(TrayWindowTest, ATimerCheckShowsItsBoxWithoutTheFocus) {
    Serve(Check(1));
    window->Config().CheckPeriod = 1;
    // The timer's handler is called directly, so the test need not wait for a period to pass.
    window->Timer1Timer();
    Settle();
    ASSERT_EQ(ListLines().size(), 1);
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages().first().text, "New mail arrived.");
    EXPECT_TRUE(prompts.Messages().first().withoutFocus);
    // The status window must not take the keyboard either: the attribute stops it being activated
    // when shown, and the flag below refuses focus afterwards.
    EXPECT_TRUE(window->Status().testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->Status().windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(window->Status().windowFlags() & Qt::Tool);
}

}  // namespace
