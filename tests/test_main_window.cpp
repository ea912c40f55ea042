// The program shell as a user meets it: start-up in its order (personal details first, then
// the automatic connection against an in-process POP3 server), the restored geometry and
// its minimum, the menus, the toolbar tooltips and the orderly shut-down.
#include <gtest/gtest.h>

#include <iostream>

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "mailbox/message_list_model.h"
#include "platform/data_dir.h"
#include "platform/ini_file.h"
#include "support/sanitized.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "support/list_rows.h"
#include "text/helpers.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

// A window that would ask before closing, as a compose window with unsent text does.
class AskingWindow : public QWidget {
public:
    // The window gets no parent, so it is a top-level window that Qt does not hide or close along
    // with the main window. Whatever makes it disappear in the shut-down test has to reach it on
    // purpose.
    AskingWindow() : QWidget(nullptr, Qt::Window) { setObjectName("FrmSend"); }
    int asked = 0;

protected:
    // Ignoring the event makes QWidget::close() return false and leaves the window on the screen.
    // Counting the calls lets a test tell a window that was asked and refused from one that was
    // put away without being asked.
    void closeEvent(QCloseEvent* event) override {
        ++asked;
        event->ignore();
    }
};

// Fixture for the shell tests. The harness is a protected base, so a test body uses its window,
// prompts, sound and config directly. The usual order is to write the settings file, register the
// prompt handlers, call Start and then Settle. Start reads the file and may open dialogs at once,
// so a file or handler set up later would be missed.
class MainWindowTest : public ::testing::Test, protected WindowHarness {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its settings folder.
        ASSERT_TRUE(config.isValid());
        // The window is only built here, not started. That leaves each test free to write its
        // settings first, and lets the menu test look at the state before a settings file is read.
        MakeWindow();
    }

    // Reads from the file rather than from the window's Config, so a check made with it is about
    // what was really written. Config can hold a different value, as with a password that is used
    // but not saved.
    QString Stored(const char* section, const char* key, const QString& file = kDefaultIniName) {
        return ReadIniValue(file, section, key);
    }

    // A known account with its password stored, not connecting by itself.
    static QByteArray QuietAccount(const QByteArray& more = {}) {
        // The extra text lands inside [Options], so it must be whole "key=value" lines, each
        // ending in a line break. Further sections go after the returned text. Connect=0 keeps
        // Start from connecting, and Ver=New together with the account and password keeps the
        // version notice and the personal details dialog away.
        return "[Options]\nConnect=0\n" + more + "[Personal]\nUser Name=bob@127.0.0.1\nPassword=" +
               StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n";
    }

    // Asked of the window at each call, because the pixel size of a stored length depends on the
    // window's resolution and a test may replace the window.
    double Dpi() const { return LogicalDpi(window.get()); }
    // A twip is 1/1440 inch. At 96 dpi that makes 15 twips to a pixel, so a stored 1500 becomes
    // 100 pixels.
    int Px(int twips) const { return TwipsToPixels(twips, Dpi()); }

    // Where the list sits inside the window: its distances from the four client edges.
    QMargins ListMargins() const {
        // The list's position is mapped up to the window, since its own coordinates are relative
        // to its direct parent.
        const QRect list(window->LstMessages->mapTo(window.get(), QPoint(0, 0)),
                         window->LstMessages->size());
        // QRect::right() is left + width - 1, so the right and bottom values are one more than the
        // visible gap: a list 480 wide at x = 10 in a window 500 wide gives 11. The margins are
        // only compared with each other, where this cancels out.
        return QMargins(list.left(), list.top(), window->width() - list.right(),
                        window->height() - list.bottom());
    }
};

// Plays two connections that differ only in the password. The first must log in with "secret" from
// the personal details, the second with "typed" from the password prompt, so the script itself
// shows which source each login used.
TEST_F(MainWindowTest, FirstStartAsksForThePersonalDetailsThenConnects) {
    ScriptedServer server(Script{
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "secret"),
        ExpectLine("STAT"), Reply("+OK 0 0"),
        ExpectLine("QUIT"), Reply("+OK bye"),
        NextConnection(),
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "typed"),
        ExpectLine("STAT"), Reply("+OK 0 0"),
        ExpectLine("QUIT"), Reply("+OK bye"),
    });
    // Nothing but the port of the test server: no account, no password, no geometry.
    WriteDefault("[Options]\nPOP3 Port=" + QByteArray::number(server.port()) + "\n");

    // Both handlers append to one list, so it shows the sequence of the dialogs as well as which
    // of them appeared.
    QStringList order;
    prompts.OnModal("FrmPersonal", [&](QWidget& w) {
        order << "personal details";
        EXPECT_TRUE(window->isVisible());
        // Checked while the dialog is still open: a connection begun before the details were
        // entered would already be counted here.
        EXPECT_EQ(server.ConnectionCount(), 0);
        auto& dialog = static_cast<FrmPersonal&>(w);
        EXPECT_EQ(dialog.TxtAddress->text(), "");
        dialog.TxtAddress->setText("bob@127.0.0.1");
        dialog.TxtPassword->setText("secret");
        dialog.CmdOK->click();
        return 0;
    });
    // Registered before Start although it is meant for the second connection. A password prompt
    // during the first one would then add an entry to the list and fail the first check of the
    // order.
    prompts.OnModal("FrmPassword", [&](QWidget& w) {
        order << "password";
        auto& prompt = static_cast<FrmPassword&>(w);
        prompt.TxtPassword->setText("typed");
        prompt.CmdOK->click();
        return 0;
    });

    window->Start({});
    Settle();

    // The password just typed in the personal details serves the first login: it is not
    // asked again at once, although Save password is off on a first start.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.Received(0).contains("QUIT"); }, 10000));
    EXPECT_EQ(order, (QStringList{"personal details"}));
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
    EXPECT_TRUE(prompts.MessageTexts().contains("Sorry, no new mail."));
    // The settings name no sound file, so this is the built-in sound for a check that finds
    // nothing.
    EXPECT_EQ(sound.played, (QStringList{ProgramDataFolder() + "/halvey2.wav"}));
    EXPECT_EQ(Stored("Personal", "User Name"), "bob@127.0.0.1");
    // Save password is off: the password is not kept in the file.
    EXPECT_EQ(Stored("Personal", "Password"), "");
    // No version notice on a first start.
    EXPECT_FALSE(prompts.MessageTexts().join("|").contains("new version"));
    EXPECT_EQ(Stored("Program", "Ver"), "");

    // Only that once: the next connection asks, as Save password off says.
    window->BtnConnect->setChecked(false);
    // The button is switched off first because setChecked(true) on a button that is already
    // checked emits no signal, and then no second connection would begin.
    window->BtnConnect->setChecked(true);
    Settle();
    EXPECT_TRUE(ScriptDone(server));
    EXPECT_EQ(order, (QStringList{"personal details", "password"}));
    window->BtnConnect->setChecked(false);
}

// The marks in the file are the opposite of the built-in ones: sounds and rules are on by default,
// sorting and saving the password off. A mark that was not read would therefore show. In the file
// -1 stands for on and 0 for off.
TEST_F(MainWindowTest, StartReadsTheFileIntoTheWindow) {
    WriteDefault(QuietAccount("Play Sounds=0\nActivate Rules=0\nSort=-1\nSave Password=-1\n"
                              "Period between mail checking=5\nText Viewer=less\n") +
                 "[Position]\nLeft=1500\nTop=1200\nWidth=9000\nHeight=6000\n");

    window->Start({});
    Settle();

    // With an account, a password and the version mark in the file, the start has nothing to ask
    // or tell.
    EXPECT_TRUE(prompts.Modals().isEmpty());
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->Status().isVisible());
    EXPECT_EQ(window->windowTitle(), "Halvey's Kelvadon");
    const OptionMarks marks = window->Marks();
    EXPECT_FALSE(marks.Connect);
    EXPECT_FALSE(marks.PlaySounds);
    EXPECT_FALSE(marks.ActivateRules);
    EXPECT_TRUE(marks.Sort);
    EXPECT_TRUE(marks.SavePassword);
    EXPECT_EQ(window->Config().Account, "bob@127.0.0.1");
    EXPECT_EQ(window->Config().PopPassword, "secret");
    EXPECT_EQ(window->Config().CheckPeriod, 5);
    EXPECT_EQ(window->Config().TextViewer, "less");
    EXPECT_EQ(window->Rules().size(), 1);  // the scratch rule only: no rules file yet
    EXPECT_TRUE(window->Timer1->isActive());
    // One tick a minute, which is the unit of the check period: the 5 read above means five of
    // these ticks.
    EXPECT_EQ(window->Timer1->interval(), 60000);
    EXPECT_TRUE(window->Timer2->isActive());
    // The slow rate of the tooltip timer before the cursor has been over the toolbar. The tooltip
    // test sees it change to 5 ms.
    EXPECT_EQ(window->Timer2->interval(), 1000);
    EXPECT_FALSE(window->BtnConnect->isChecked());
    // These buttons act on listed messages, and nothing has been listed yet.
    for (QToolButton* b : {window->BtnDelete, window->BtnReadAll, window->BtnViewTop,
                           window->BtnReply, window->BtnForward, window->BtnRedirect})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    const QRect outer = OuterGeometry(window.get());
    // The stored numbers describe the outer rectangle, frame included. At 96 dpi they give
    // position 100, 80 and size 600 x 400.
    EXPECT_EQ(outer, QRect(Px(1500), Px(1200), Px(9000), Px(6000)));
}

TEST_F(MainWindowTest, VersionNoticeComesBeforeThePersonalDetails) {
    // An account with a password but no Ver entry is what brings up the notice. The first-start
    // test has neither a password nor Ver and gets no notice.
    WriteDefault("[Options]\nConnect=0\n[Personal]\nUser Name=bob@127.0.0.1\nPassword=161B1B\n");
    QStringList order;
    // Messages go into the same list as the dialog's entry, so the check below covers their order
    // and not just their presence.
    prompts.onMessage = [&](const ShownMessage& m) { order << m.text; };
    prompts.OnModal("FrmPersonal", [&](QWidget& w) {
        order << "personal details";
        // The stored password was not decoded for the dialog.
        EXPECT_EQ(static_cast<FrmPersonal&>(w).TxtPassword->text(), "");
        static_cast<FrmPersonal&>(w).CmdCancel->click();
        return 0;
    });

    window->Start({});
    Settle();

    EXPECT_EQ(order, (QStringList{"This is a new version of Halvey's Kelvadon that requires you "
                                  "to re-enter your password.\n\nYou will have to do so only once.",
                                  "personal details"}));
    // The mark is written although the dialog was cancelled, so the notice is not tied to a new
    // password being entered.
    EXPECT_EQ(Stored("Program", "Ver"), "New");
}

// Each broken entry must fall back on its own without spoiling its neighbours or stopping the
// start. The file has a line before the first section, a key given twice, letters where numbers
// belong and an overlong name.
TEST_F(MainWindowTest, DamagedFileStillStarts) {
    WriteDefault("][garbage\n[Options]\nConnect=0\nConnect=-1\nPeriod between mail checking=x\n"
                 "Real Name=" + QByteArray(200, 'n') + "\n[Position]\nLeft=a\nTop=b\nWidth=c\n"
                 "Height=d\nWindow State=e\n[Personal]\nUser Name=bob@127.0.0.1\nPassword=QQ\n"
                 "[Program]\nVer=New\n");
    window->Start({});
    Settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(prompts.Modals().isEmpty());
    EXPECT_TRUE(prompts.Messages().isEmpty());
    // The first of two equal keys counts. Connect is on by default and the second line says -1, so
    // only the first line can have switched it off.
    EXPECT_FALSE(window->Marks().Connect);
    // The value "x" is no number, so the default of 20 minutes stands.
    EXPECT_EQ(window->Config().CheckPeriod, 20);
    // The 200 letters are cut to 127, the most that is kept of this value.
    EXPECT_EQ(window->Config().RealName.size(), 127);
    EXPECT_FALSE(window->isMaximized() || window->isMinimized());
}

TEST_F(MainWindowTest, CommandLineFileIsUsedForReadingAndWriting) {
    // A path in a subfolder of its own, apart from the default settings file, so that the two
    // cannot be mistaken for each other in the checks below.
    const QString own = config.filePath("elsewhere/own.ini");
    // Opening a QFile for writing does not create missing folders, so the path is made first.
    QDir().mkpath(QFileInfo(own).absolutePath());
    {
        // The inner block closes the file when it ends. Without that, the text could still sit in
        // the buffer when Start reads the file.
        QFile file(own);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QuietAccount("Period between mail checking=3\n"));
    }
    window->Start({own});
    Settle();
    EXPECT_EQ(window->Config().IniFilePath, own);
    EXPECT_EQ(window->Config().CheckPeriod, 3);
    window->close();
    // The file was written without a Text Viewer entry, so finding the default there shows that
    // closing saved to this file and not only that it was read.
    EXPECT_EQ(Stored("Options", "Text Viewer", own), "xdg-open");
    // Neither the start nor the close may leave a settings file in the default place when another
    // one was named.
    EXPECT_FALSE(QFile::exists(ResolveSettingsPath(kDefaultIniName)));
}

TEST_F(MainWindowTest, WindowSnapsToItsMinimumSize) {
    // A stored size below the minimum snaps once the window is shown...
    WriteDefault(QuietAccount() + "[Position]\nWidth=1500\nHeight=1500\n");
    window->Start({});
    Settle();
    // The minimum applies to the outer size, frame included, so it is compared with OuterGeometry
    // and not with the client size.
    const QSize least(Px(kMinimumWidthTwips), Px(kMinimumHeightTwips));
    // Waited for rather than checked at once, because the snap follows from resize events that are
    // handled after the window is shown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return OuterGeometry(window.get()).size() == least; }))
        << window->width() << "x" << window->height();

    // ...and so does shrinking it by hand.
    window->resize(600, 500);
    // The larger size must have arrived before the window is shrunk. Otherwise the window could
    // still be at its minimum from the first part, and the next check would pass without a snap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(600, 500); }));
    window->resize(40, 30);
    EXPECT_TRUE(QTest::qWaitFor([&] { return OuterGeometry(window.get()).size() == least; }))
        << window->width() << "x" << window->height();
    // Only the side that is too small snaps.
    window->resize(least.width() + 50, 20);
    // The width is 50 pixels above the minimum and must stay as set, while the height of 20 must
    // grow. A snap that always set both sides would fail on the width.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return window->width() == least.width() + 50 &&
               OuterGeometry(window.get()).height() == least.height();
    })) << window->width() << "x" << window->height();
}

TEST_F(MainWindowTest, StatusWindowStaysCentredOverTheMainWindow) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    window->ShowStatus();
    // Both rectangles are read anew at each call, since a window manager may move either window
    // between two polls.
    auto centred = [&] {
        const QRect status = window->Status().frameGeometry();
        const QRect main = window->frameGeometry();
        // The allowance of 2 covers rounding: a centre can be off by one pixel in each direction
        // when the sizes differ by an odd number, which adds up to 2.
        return (status.center() - main.center()).manhattanLength() <= 2;
    };
    EXPECT_TRUE(QTest::qWaitFor(centred));
    // Placed anew, as a window manager places a window after it was shown.
    window->move(window->pos() + QPoint(137, 91));
    // Nothing calls ShowStatus again after the move, so the status window has to follow the main
    // window by itself.
    EXPECT_TRUE(QTest::qWaitFor(centred))
        << window->Status().frameGeometry().center().x() << ","
        << window->Status().frameGeometry().center().y() << " over "
        << window->frameGeometry().center().x() << "," << window->frameGeometry().center().y();
    window->HideStatus();
}

// What the status line shows may carry a server's words: never markup, never reordered,
// never more than a line.
TEST_F(MainWindowTest, StatusTextIsPlainText) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    const QLabel* status = window->Status().LblStatus;
    // A QLabel left at its automatic format would show text that looks like HTML as rich text, and
    // could load the image named in the first case.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(window->Tooltip().Label1->textFormat(), Qt::PlainText);
    // The cases are markup left as typed, a direction override (U+202E) removed, an ordinary
    // command unchanged, and a long text cut. The cut one comes to 200 characters: 9 for "RCPT
    // TO:<", 190 letters and the ellipsis.
    struct Case {
        QString text;
        QString shown;
    } cases[] = {
        {"RCPT TO:<<img src=\"/usr/share/icons/a.png\">@x>",
         "RCPT TO:<<img src=\"/usr/share/icons/a.png\">@x>"},
        {"RCPT TO:<ann\u202Egro.elpmaxe@x>", "RCPT TO:<anngro.elpmaxe@x>"},
        {"TOP 1 0", "TOP 1 0"},
        {"RCPT TO:<" + QString(5000, u'a') + ">", "RCPT TO:<" + QString(190, u'a') + u'\u2026'},
    };
    for (const Case& c : cases) {
        window->SetStatusText(c.text);
        EXPECT_EQ(status->text(), c.shown);
    }
}

TEST_F(MainWindowTest, MaximisedCloseWritesTheLastNormalGeometry) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    window->move(40, 30);
    window->resize(500, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(500, 300); }));
    // Taken before the window is maximised and only once the new size has arrived. This is the
    // rectangle that the file must hold at the end.
    const QRect normal = OuterGeometry(window.get());
    const QMargins margins = ListMargins();

    window->showMaximized();
    // Waits for the state and the size together, because the window can report itself maximised
    // before the new size arrives, and the margins would then be measured at the old size.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window->isMaximized() && window->size() != QSize(500, 300);
    }));
    // The list keeps its margins whatever the size.
    EXPECT_EQ(ListMargins(), margins);
    EXPECT_EQ(window->NormalGeometry(), normal);

    window->close();
    // 2 is the stored state of a maximised window; the shut-down test finds 0 for a normal one.
    EXPECT_EQ(Stored("Position", "Window State"), "2");
    // Position and size are turned back into twips with the same resolution that is used for
    // reading, so at 96 dpi an outer width of 500 pixels is stored as 7500.
    EXPECT_EQ(Stored("Position", "Left"), QString::number(PixelsToTwips(normal.x(), Dpi())));
    EXPECT_EQ(Stored("Position", "Top"), QString::number(PixelsToTwips(normal.y(), Dpi())));
    EXPECT_EQ(Stored("Position", "Width"), QString::number(PixelsToTwips(normal.width(), Dpi())));
    EXPECT_EQ(Stored("Position", "Height"),
              QString::number(PixelsToTwips(normal.height(), Dpi())));
}

// The reverse of the test before: the window starts maximised, and the stored size has to wait
// until it is restored. At 96 dpi 7500 x 4500 twips are 500 x 300 pixels.
TEST_F(MainWindowTest, RestoringFromMaximisedKeepsTheListMargins) {
    WriteDefault(QuietAccount() + "[Position]\nWindow State=2\nWidth=7500\nHeight=4500\n");
    window->Start({});
    Settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMaximized(); }));
    const QMargins margins = ListMargins();
    window->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMaximized(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(Px(7500), Px(4500)); }))
        << window->width() << "x" << window->height();
    EXPECT_EQ(ListMargins(), margins);
}

// Every row of the list is one text line high, however long its subject, and the rows come
// in soon after they were added, without a dialogue's end.
TEST_F(MainWindowTest, ListRowsAreOneLineHigh) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    MessageList& messages = window->Session().Messages;
    // Messages are numbered from 1 and entry 0 stays unused, so a list of 4 holds three messages.
    // The third is left empty on purpose and must be listed as "<No Subject>, ".
    messages = MessageList(4);
    messages[1].Subject = QStringLiteral("Hi");
    messages[1].FromName = QStringLiteral("Ann");
    messages[2].Subject = QString(400, u'W');
    messages[2].FromName = QStringLiteral("Bob");
    for (int number = 1; number <= 3; ++number) window->AddListLine(number, false);
    // The rows do not have to be in the list when AddListLine returns, so the test lets events run
    // until all three are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ListRows(*window) == 3; }));
    const QTableView* list = window->LstMessages;
    const int height = ListRowRect(*window, 0).height();
    EXPECT_GE(height, list->fontMetrics().height());
    for (int row = 0; row < 3; ++row) {
        const QRect rect = ListRowRect(*window, row);
        EXPECT_EQ(rect.height(), height) << row;
        // Rows follow each other without gaps: with a height of 20 the tops are 0, 20 and 40. A
        // subject of 400 wide letters that wrapped would push the third row down.
        EXPECT_EQ(rect.top(), row * height) << row;
    }
    EXPECT_EQ(ListRowText(*window, 0), "Hi, Ann");
    EXPECT_EQ(ListRowText(*window, 2), "<No Subject>, ");
    // The 400 letters are cut to the list's limit, which counts the ellipsis.
    EXPECT_EQ(ListCell(*window, 1, ColSubject).size(), kListSubjectChars);
}

TEST_F(MainWindowTest, TooltipTextsOverTheToolbar) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    FrmHelp& tip = window->Tooltip();
    EXPECT_EQ(tip.objectName(), "FrmHelp");
    EXPECT_EQ(tip.Label1->objectName(), "Label1");
    EXPECT_EQ(tip.palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0x80));
    EXPECT_EQ(tip.Label1->palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0x80));
    EXPECT_TRUE(tip.windowTitle().isEmpty());

    // The entries are run in this order on one window, so each starts from the tooltip left by the
    // one before. The last entry shows that a button seen earlier gets its tooltip back after the
    // tooltip was hidden.
    struct Case {
        QWidget* under;
        const char* text;  // "" = hidden
    } cases[] = {
        {window->BtnConnect, "Get messages"},
        {window->BtnDelete, "Delete message(s)"},
        {window->BtnReadAll, "Read message(s)"},
        {window->BtnViewTop, "View top of message(s)"},
        {window->BtnReply, "Reply to message(s)"},
        {window->BtnForward, "Forward message(s)"},
        {window->BtnRedirect, "Redirect message(s)"},
        {window->LstMessages, ""},
        {window->Pnl3D, ""},
        {nullptr, ""},
        {window->BtnDelete, "Delete message(s)"},
    };
    for (const Case& c : cases) {
        // The tick is called directly with the widget under the cursor and whether the window is
        // active, so the result does not depend on the real cursor or the timer.
        window->TooltipTick(c.under, true);
        const bool shown = *c.text != '\0';
        EXPECT_EQ(tip.isVisible(), shown) << c.text;
        if (shown) {
            EXPECT_EQ(tip.Label1->text(), c.text);
        }
    }
    // After a tooltip has been shown the timer runs every 5 ms instead of every second.
    EXPECT_EQ(window->Timer2->interval(), 5);

    // The same widget at the next tick changes nothing.
    tip.hide();
    // The tooltip was hidden behind the window's back. If a tick acted on the widget itself and
    // not on a change of widget, it would be visible again here.
    window->TooltipTick(window->BtnDelete, true);
    EXPECT_FALSE(tip.isVisible());

    // Not the active window: hidden.
    window->TooltipTick(window->BtnReply, true);
    ASSERT_TRUE(tip.isVisible());
    // The widget is the same as in the tick before, yet the tooltip goes: losing the active window
    // counts even when the widget has not changed.
    window->TooltipTick(window->BtnReply, false);
    EXPECT_FALSE(tip.isVisible());
}

TEST_F(MainWindowTest, TooltipSitsBelowTheCursor) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    QCursor::setPos(300, 200);
    window->TooltipTick(window->BtnForward, true);
    FrmHelp& tip = window->Tooltip();
    ASSERT_TRUE(tip.isVisible());
    // The tooltip's corner is 2 pixels left of the cursor and 18 below it: 300 - 2 = 298 and 200 +
    // 18 = 218.
    EXPECT_EQ(tip.geometry().topLeft(), QPoint(298, 218));
    // The window is 4 pixels wider and 2 higher than its label, so a label of 100 x 16 gives 104 x
    // 18.
    EXPECT_EQ(tip.size(), tip.Label1->size() + QSize(4, 2));
    EXPECT_EQ(tip.Label1->pos(), QPoint(1, 0));
    // The main window keeps the focus.
    EXPECT_FALSE(tip.isActiveWindow());
}

TEST_F(MainWindowTest, ConnectTooltipFollowsTheConnection) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    ScriptedServer server(Script{Greeting("+OK"), Silence()});
    // The socket is connected directly, without the button and without a login. The tooltip text
    // thus has to come from the state of the socket.
    WaitFor(window->Session().Socket().Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(window->Session().Socket().IsConnected());
    window->TooltipTick(window->BtnConnect, true);
    EXPECT_EQ(window->Tooltip().Label1->text(), "Disconnect from server");
    window->Session().Socket().Close();
}

TEST_F(MainWindowTest, TooltipTimerFollowsTheRealCursor) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    window->activateWindow();
    // Needed before the cursor is moved, since no tooltip is shown while the window is not the
    // active one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    FrmHelp& tip = window->Tooltip();
    QCursor::setPos(window->BtnReadAll->mapToGlobal(window->BtnReadAll->rect().center()));
    // The timer may still be at its slow rate of one tick a second, so the limit of 3 seconds
    // leaves room for the first tick.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return tip.isVisible() && tip.Label1->text() == "Read message(s)"; }, 3000));
    QCursor::setPos(window->LstMessages->mapToGlobal(window->LstMessages->rect().center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tip.isVisible(); }, 3000));
}

// The table is checked before Start, so its marks are the built-in ones: connecting, rules and
// sounds on, sorting and saving the password off. A changed default has to be changed here too.
TEST_F(MainWindowTest, MenusHoldEveryItem) {
    struct Case {
        QAction* action;
        const char* name;
        const char* caption;
        QKeySequence shortcut;
        int checked;  // -1 not checkable
        bool enabled;
    } cases[] = {
        {window->MnuFileConnect, "MnuFileConnect", "&Get Messages", {}, -1, true},
        {window->MnuToolsMailProgram, "MnuToolsMailProgram", "Run &Mail Program", {}, -1, true},
        {window->MnuFileExit, "MnuFileExit", "E&xit", QKeySequence(Qt::CTRL | Qt::Key_X), -1,
         true},
        {window->MnuMessageSend, "MnuMessageSend", "Se&nd mail...", {}, -1, true},
        {window->MnuMessageDelete, "MnuMessageDelete", "&Delete message(s)",
         QKeySequence(Qt::Key_Delete), -1, true},
        {window->MnuMessageReply, "MnuMessageReply", "&Reply to message(s)", {}, -1, true},
        {window->MnuMessageForward, "MnuMessageForward", "&Forward message(s)", {}, -1, true},
        {window->MnuMessageRedirect, "MnuMessageRedirect", "Re&direct message(s)", {}, -1, true},
        {window->MnuMessageInfo, "MnuMessageInfo", "View &information on message(s)", {}, -1,
         true},
        {window->MnuMessageReadAll, "MnuMessageReadAll", "R&ead message(s)", {}, -1, true},
        {window->MnuMessageReadTop, "MnuMessageReadTop", "Read &top of message(s)", {}, -1,
         true},
        {window->MnuMessageSelectAll, "MnuMessageSelectAll", "Select &all messages",
         QKeySequence(Qt::CTRL | Qt::Key_A), -1, true},
        {window->MnuMessageFind, "MnuMessageFind", "F&ind messages...",
         QKeySequence(Qt::CTRL | Qt::Key_F), -1, true},
        {window->MnuRulesManage, "MnuRulesManage", "&Manage Rules...", {}, -1, true},
        {window->MnuRulesWizard, "MnuRulesWizard", "Rule &wizard...", {}, -1, true},
        {window->MnuMessageActivateRules, "MnuMessageActivateRules", "Run rules on m&essage(s)",
         {}, -1, true},
        {window->MnuOptionsPersonal, "MnuOptionsPersonal", "&Personal Details...", {}, -1, true},
        {window->MnuOptionsFiles, "MnuOptionsFiles", "&Files locations...", {}, -1, true},
        {window->MnuOptionsPeriod, "MnuOptionsPeriod", "Set period between mail &checking...",
         {}, -1, true},
        {window->MnuOptionsActivateRules, "MnuOptionsActivateRules", "Auto activate &rules", {},
         1, true},
        {window->MnuOptionsConnect, "MnuOptionsConnect", "&Auto connect to mail server", {}, 1,
         true},
        {window->MnuOptionsSort, "MnuOptionsSort", "&Sort messages", {}, 0, true},
        {window->MnuOptionsSavePassword, "MnuOptionsSavePassword", "Sa&ve password", {}, 0,
         true},
        {window->MnuOptionsPlaySounds, "MnuOptionsPlaySounds", "Play &sounds", {}, 1, true},
        {window->MnuHelpContents, "MnuHelpContents", "&Contents", {}, -1, true},
        {window->MnuHelpSearch, "MnuHelpSearch", "&Search for help on...", {}, -1, true},
        {window->MnuHelpOnHelp, "MnuHelpOnHelp", "&Help on help...", {}, -1, true},
        {window->MnuHelpComment, "MnuHelpComment", "Send c&omment...", {}, -1, true},
        {window->MnuHelpAsk, "MnuHelpAsk", "Ask a &question...", {}, -1, true},
        {window->MnuHelpReport, "MnuHelpReport", "&Report a bug...", {}, -1, true},
        {window->MnuHelpNewsletter, "MnuHelpNewsletter", "Get Halvey's Kelvadon &Newsletter...",
         {}, -1, true},
        {window->MnuHelpAbout, "MnuHelpAbout", "&About Halvey's Kelvadon...", {}, -1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action->objectName(), c.name);
        EXPECT_EQ(c.action->text(), c.caption) << c.name;
        // shortcut() gives only the first key of an action. Exit has two, which is why its whole
        // list is compared after the loop.
        EXPECT_EQ(c.action->shortcut(), c.shortcut) << c.name;
        EXPECT_EQ(c.action->isCheckable(), c.checked >= 0) << c.name;
        if (c.checked >= 0) {
            EXPECT_EQ(c.action->isChecked(), c.checked == 1) << c.name;
        }
        EXPECT_EQ(c.action->isEnabled(), c.enabled) << c.name;
    }
    // Exit also answers the desktop's usual quit key.
    EXPECT_EQ(window->MnuFileExit->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_X),
                                   QKeySequence(Qt::CTRL | Qt::Key_Q)}));
    QStringList menus;
    for (QMenu* m : {window->MnuFile, window->MnuMessage, window->MnuRules,
                     window->MnuOptions, window->MnuHelp})
        menus << m->title();
    EXPECT_EQ(menus, (QStringList{"&File", "&Message", "&Rules", "&Options", "&Help"}));

    // A start that switched Sort on shows the list sorted as the header says.
    WriteDefault(QuietAccount("Sort=-1\n"));
    // The first start in this test. Until here the window has shown its defaults, with Sort off.
    window->Start({});
    Settle();
    EXPECT_TRUE(window->MnuOptionsSort->isChecked());
    EXPECT_TRUE(window->MnuOptionsSort->isEnabled());
    EXPECT_TRUE(window->LstMessages->horizontalHeader()->isSortIndicatorShown());
    // The file switches sorting on but names no column, and the date column is then the one
    // marked.
    EXPECT_EQ(window->LstMessages->horizontalHeader()->sortIndicatorSection(), ColDate);
}

TEST_F(MainWindowTest, RightClickOnTheListPopsUpTheMessageMenu) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    // The signal is emitted by hand, with the position in the coordinates of the list's viewport,
    // as Qt gives it for scrolling widgets. The expected menu position is therefore mapped from
    // the viewport; mapping from the list itself would be off by its header and frame.
    emit window->LstMessages->customContextMenuRequested(QPoint(10, 10));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->MnuMessage->isVisible(); }));
    EXPECT_EQ(window->MnuMessage->pos(),
              window->LstMessages->viewport()->mapToGlobal(QPoint(10, 10)));
    window->MnuMessage->hide();
}

TEST_F(MainWindowTest, OptionAndHelpItemsOpenTheirDialogs) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    // One handler serves the three dialogs. It has to end the dialog, as the menu item does not
    // return while a modal dialog is open.
    auto reject = [](QWidget& w) {
        static_cast<QDialog&>(w).reject();
        return 0;
    };
    prompts.OnModal("FrmPersonal", reject);
    prompts.OnModal("FrmFiles", reject);
    prompts.OnModal("FrmAbout", reject);
    window->MnuOptionsPersonal->trigger();
    window->MnuOptionsFiles->trigger();
    window->MnuHelpAbout->trigger();
    EXPECT_EQ(prompts.Modals(), (QStringList{"FrmPersonal", "FrmFiles", "FrmAbout"}));

    // The answer is queued before the item is triggered, because the question is asked and
    // answered within trigger().
    prompts.AnswerNextInput("7");
    window->MnuOptionsPeriod->trigger();
    EXPECT_EQ(window->Config().CheckPeriod, 7);
    prompts.AnswerNextInput("-5");
    window->MnuOptionsPeriod->trigger();
    // The refused -5 leaves the 7 from before in place. The single message below also shows that
    // the 7 was taken without one.
    EXPECT_EQ(window->Config().CheckPeriod, 7);
    EXPECT_EQ(prompts.MessageTexts(), (QStringList{"Only positive numeric values are allowed."}));

    // The plain check-mark items switch.
    window->MnuOptionsPlaySounds->trigger();
    window->MnuOptionsConnect->trigger();
    window->MnuOptionsActivateRules->trigger();
    EXPECT_FALSE(window->Marks().PlaySounds);
    EXPECT_TRUE(window->Marks().Connect);  // was off in the file
    EXPECT_TRUE(window->Marks().ActivateRules == false);
}

TEST_F(MainWindowTest, SavePasswordStoresOrForgetsThePassword) {
    WriteDefault(QuietAccount());
    window->Start({});
    Settle();
    prompts.OnModal("FrmPassword", [](QWidget& w) {
        auto& prompt = static_cast<FrmPassword&>(w);
        prompt.TxtPassword->setText("new secret");
        prompt.CmdOK->click();
        return 0;
    });

    // The file has no Save Password entry, so the mark starts off and this switches it on.
    // Switching it on asks for the password, even though one is already in the file.
    window->MnuOptionsSavePassword->trigger();  // on
    EXPECT_TRUE(window->MnuOptionsSavePassword->isChecked());
    EXPECT_EQ(prompts.Modals(), (QStringList{"FrmPassword"}));
    // The file holds the encoded form, while Config keeps the password as it was typed.
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("new secret"));
    EXPECT_EQ(window->Config().PopPassword, "new secret");

    window->MnuOptionsSavePassword->trigger();  // off
    EXPECT_FALSE(window->MnuOptionsSavePassword->isChecked());
    // Still one: switching the mark off forgets the stored password without asking.
    EXPECT_EQ(prompts.Modals().size(), 1);
    EXPECT_EQ(Stored("Personal", "Password"), "");

    window->close();
    EXPECT_EQ(Stored("Options", "Save Password"), "0");
}

TEST_F(MainWindowTest, PersonalDetailsStoreThePasswordOnlyWhenSaved) {
    WriteDefault(QuietAccount("Save Password=-1\n"));
    window->Start({});
    Settle();
    QString typed;
    // The handler holds "typed" by reference, so it enters whatever the test has set last, and one
    // handler serves both rounds.
    prompts.OnModal("FrmPersonal", [&](QWidget& w) {
        auto& dialog = static_cast<FrmPersonal&>(w);
        dialog.TxtPassword->setText(typed);
        dialog.CmdOK->click();
        return 0;
    });

    typed = "pw2";
    window->MnuOptionsPersonal->trigger();
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("pw2"));

    window->MnuOptionsSavePassword->trigger();  // off: forgets the stored password
    typed = "pw3";
    window->MnuOptionsPersonal->trigger();
    EXPECT_EQ(Stored("Personal", "Password"), "");
    // With saving off the new password stays out of the file but is still used for as long as the
    // program runs.
    EXPECT_EQ(window->Config().PopPassword, "pw3");
}

TEST_F(MainWindowTest, ShutDownSavesAndClosesEveryOtherWindow) {
    WriteDefault(QuietAccount("Play Sounds=0\n"));
    window->Start({});
    Settle();
    // Changed in memory only, after the file was read. Finding these values in the file afterwards
    // shows that closing writes the current settings and not those from the start.
    window->Config().MailProgram = "/usr/bin/mailer";
    window->Config().CheckPeriod = 9;
    // One window without a parent and one that belongs to the main window, as both kinds have to
    // go. They live on the stack, so the shut-down may hide them but must not delete them.
    AskingWindow compose;
    compose.show();
    QDialog dialog(window.get());
    dialog.setObjectName("SomeDialog");
    dialog.show();
    window->TooltipTick(window->BtnDelete, true);
    ASSERT_TRUE(window->Tooltip().isVisible());
    // A QSignalSpy records only what is emitted after it was made, so it has to come before the
    // exit.
    QSignalSpy shutDown(window.get(), &FrmMain::ShutDown);

    window->MnuFileExit->trigger();

    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(compose.isVisible());
    // The window is gone although its closeEvent would have refused: at shut-down it is not asked
    // at all.
    EXPECT_EQ(compose.asked, 0);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(window->Tooltip().isVisible());
    // Already emitted when trigger() returns. When the window is closed during a start-up dialog,
    // the signal comes later.
    EXPECT_EQ(shutDown.count(), 1);
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(Stored("Options", "Connect"), "0");
    EXPECT_EQ(Stored("Options", "Play Sounds"), "0");
    // This mark was not in the file, so its default is written out. After a close the file holds
    // the settings that were only defaults before.
    EXPECT_EQ(Stored("Options", "Activate Rules"), "-1");
    EXPECT_EQ(Stored("Options", "Mail Program"), "/usr/bin/mailer");
    EXPECT_EQ(Stored("Options", "Period between mail checking"), "9");
    EXPECT_EQ(Stored("Options", "Text Viewer"), "xdg-open");
    EXPECT_EQ(Stored("Options", "No mail sound"), ProgramDataFolder() + "/halvey2.wav");
    EXPECT_EQ(Stored("Position", "Window State"), "0");
    EXPECT_EQ(Stored("Position", "Width"),
              QString::number(PixelsToTwips(OuterGeometry(window.get()).width(), Dpi())));
    // The account and the password are not written at closing.
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("secret"));
}

// The window is closed from inside the dialog that Start has opened, so Start is still running
// when the close happens. It must then return without going on to connect.
TEST_F(MainWindowTest, CloseDuringAStartUpDialogEndsTheProgram) {
    ScriptedServer server(Script{Greeting("+OK")});
    WriteDefault("[Options]\nPOP3 Port=" + QByteArray::number(server.port()) + "\n");
    QSignalSpy shutDown(window.get(), &FrmMain::ShutDown);
    prompts.OnModal("FrmPersonal", [&](QWidget& w) {
        window->close();
        EXPECT_FALSE(w.isVisible());
        return 0;
    });

    window->Start({});
    Settle();

    // No automatic connection after the close, and the end comes from the event loop.
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_FALSE(window->isVisible());
    // The settings are saved on this path too. Connecting is on by default, so only the close can
    // have kept the start from doing it.
    EXPECT_EQ(Stored("Options", "Connect"), "-1");
    EXPECT_EQ(shutDown.count(), 0);
    EXPECT_TRUE(shutDown.wait(2000));
    EXPECT_EQ(shutDown.count(), 1);
    // Counted again after the event loop has run, in case a connection was merely put off.
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(MainWindowTest, AHugeSettingsFileStartsAndClosesAtOnce) {
    // 20 MiB of lines the program does not know, behind its own settings: the start reads
    // the file once and the close writes it once, each in a fraction of a second (reading
    // it again for every key took seconds).
    QByteArray file = QuietAccount("Text Viewer=less\n") + "[History]\n";
    const QByteArray filler(40, 'x');
    // 20 << 20 is 20,971,520 bytes. With about 50 bytes to a line the file gets nearly 400,000
    // entries, enough for the cost of reading it once per key to show.
    for (int i = 0; file.size() < (20 << 20); ++i)
        file += "entry" + QByteArray::number(i) + "=" + filler + "\n";
    WriteDefault(file);

    QElapsedTimer clock;
    clock.start();
    window->Start({});
    Settle();
    // restart() returns the time so far and begins again at zero, so the second reading covers the
    // close alone.
    const qint64 started = clock.restart();
    window->close();
    const qint64 closed = clock.elapsed();

    EXPECT_EQ(window->Config().TextViewer, "less");
    // The limit is 2 seconds, multiplied for builds with a sanitizer, which run slower.
    EXPECT_LT(started, 2000 * test::kSanitizerStretch);
    EXPECT_LT(closed, 2000 * test::kSanitizerStretch);
    // Everything else in the file is kept.
    EXPECT_EQ(Stored("History", "entry0"), QString::fromLatin1(filler));
    EXPECT_NE(Stored("Position", "Width"), "");
    // The entries in the file must survive the rewriting: if they were dropped, the file would be
    // far smaller than 20 MiB.
    EXPECT_GE(QFileInfo(ResolveSettingsPath(kDefaultIniName)).size(), 20 << 20);
    std::cout << "[ measured ] start " << started << " ms, close " << closed << " ms\n";
}

TEST_F(MainWindowTest, ShutDownWhileConnectedSendsQuit) {
    // The mailbox holds one message, so the session stays open after the list is filled, unlike
    // one with an empty mailbox. "TOP 1 0" asks for the header of message 1 with no lines of its
    // body. The QUIT at the end can only come from the close.
    ScriptedServer server(Script{
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "secret"),
        ExpectLine("STAT"),
        Reply("+OK 1 120"),
        NoUidl(),
        ExpectLine("TOP 1 0"),
        TopReply("From: Ann <ann@example.com>\r\nSubject: Hello\r\n"),
        ExpectLine("QUIT"),
        Reply("+OK bye"),
    });
    // The account and the stored password are complete and Connect is on, so Start logs in by
    // itself and no dialog needs a handler.
    WriteDefault("[Options]\nConnect=-1\nSave Password=-1\nPlay Sounds=0\nPOP3 Port=" +
                 QByteArray::number(server.port()) + "\n[Personal]\nUser Name=bob@127.0.0.1\n"
                 "Password=" + StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n");
    window->Start({});
    Settle();
    // The row shows that the reply to TOP has been read. Closing earlier would end the session in
    // the middle of the check, and the script would not be played to its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ListRows(*window) == 1; }));
    ASSERT_TRUE(window->Session().Socket().IsConnected());

    window->close();

    EXPECT_TRUE(ScriptDone(server));
    EXPECT_FALSE(window->Session().Socket().IsConnected());
    EXPECT_EQ(Stored("Options", "Connect"), "-1");
}

}  // namespace

namespace {

TEST_F(MainWindowTest, StartReadsTheConnectionSecurity) {
    struct Case {
        QByteArray options;
        Security pop3, smtp;
    } cases[] = {
        // A file from before the keys keeps its plain connections.
        {"", Security::None, Security::None},
        {"POP3 Security=TLS\nSMTP Security=STARTTLS\n", Security::Tls, Security::StartTls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.toStdString());
        // A new window for each case, so that settings read in the case before cannot stand in for
        // ones that were not read in this one.
        MakeWindow();
        QByteArray file = QuietAccount(c.options);
        // QuietAccount takes extra lines only for [Options], so the SMTP user is put in directly
        // under the [Personal] heading.
        file.replace("[Personal]\n", "[Personal]\nSMTP User Name=sender\n");
        WriteDefault(file);
        window->Start({});
        Settle();
        EXPECT_EQ(window->Config().Pop3Security, c.pop3);
        EXPECT_EQ(window->Config().SmtpSecurity, c.smtp);
        EXPECT_EQ(window->Config().SmtpUser, "sender");
    }
}

}  // namespace
