// The program shell as a user meets it: start-up in its order (personal details first, then
// the automatic connection against an in-process POP3 server), the restored geometry and
// its minimum, the menus, the toolbar tooltips and the orderly shut-down.
#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "platform/data_dir.h"
#include "platform/ini_file.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// A window that would ask before closing, as a compose window with unsent text does.
class AskingWindow : public QWidget {
public:
    AskingWindow() : QWidget(nullptr, Qt::Window) { setObjectName("FrmSend"); }
    int asked = 0;

protected:
    void closeEvent(QCloseEvent* event) override {
        ++asked;
        event->ignore();
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        services_.prompts = &prompts_;
        services_.sound = &sound_;
        services_.processes = &starter_;
        window_ = std::make_unique<FrmMain>(services_);
    }

    void WriteDefault(const QByteArray& text) {
        const QString path = ResolveSettingsPath(kDefaultIniName);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    QString Stored(const char* section, const char* key, const QString& file = kDefaultIniName) {
        return ReadIniValue(file, section, key);
    }

    // A known account with its password stored, not connecting by itself.
    static QByteArray QuietAccount(const QByteArray& more = {}) {
        return "[Options]\nConnect=0\n" + more + "[Personal]\nUser Name=bob@127.0.0.1\nPassword=" +
               StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n";
    }

    double Dpi() const { return LogicalDpi(window_.get()); }
    int Px(int twips) const { return TwipsToPixels(twips, Dpi()); }

    // Where the list sits inside the window: its distances from the four client edges.
    QMargins ListMargins() const {
        const QRect list(window_->LstMessages->mapTo(window_.get(), QPoint(0, 0)),
                         window_->LstMessages->size());
        return QMargins(list.left(), list.top(), window_->width() - list.right(),
                        window_->height() - list.bottom());
    }

    QTemporaryDir config_;
    ScriptedPrompts prompts_;
    RecordingSound sound_;
    RecordingStarter starter_;
    Services services_;
    std::unique_ptr<FrmMain> window_;
};

TEST_F(MainWindowTest, FirstStartAsksForThePersonalDetailsThenConnects) {
    ScriptedServer server(Script{
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "secret"),
        ExpectLine("STAT"), Reply("+OK 0 0"),
        ExpectLine("QUIT"), Reply("+OK bye"),
    });
    // Nothing but the port of the test server: no account, no password, no geometry.
    WriteDefault("[Options]\nPOP3 Port=" + QByteArray::number(server.port()) + "\n");

    QStringList order;
    prompts_.OnModal("FrmPersonal", [&](QWidget& w) {
        order << "personal details";
        EXPECT_TRUE(window_->isVisible());
        EXPECT_EQ(server.ConnectionCount(), 0);
        auto& dialog = static_cast<FrmPersonal&>(w);
        EXPECT_EQ(dialog.TxtAddress->text(), "");
        dialog.TxtAddress->setText("bob@127.0.0.1");
        dialog.TxtPassword->setText("secret");
        dialog.CmdOK->click();
        return 0;
    });
    // Save password is off on a first start, so the login asks for the password.
    prompts_.OnModal("FrmPassword", [&](QWidget& w) {
        order << "password";
        auto& prompt = static_cast<FrmPassword&>(w);
        prompt.TxtPassword->setText("secret");
        prompt.CmdOK->click();
        return 0;
    });

    window_->Start({});

    EXPECT_TRUE(ScriptDone(server));
    EXPECT_EQ(order, (QStringList{"personal details", "password"}));
    EXPECT_TRUE(prompts_.UnexpectedModals().isEmpty());
    EXPECT_TRUE(prompts_.MessageTexts().contains("Sorry, no new mail."));
    EXPECT_EQ(sound_.played, (QStringList{ProgramDataFolder() + "/halvey2.wav"}));
    EXPECT_EQ(Stored("Personal", "User Name"), "bob@127.0.0.1");
    // Save password is off: the password is not kept in the file.
    EXPECT_EQ(Stored("Personal", "Password"), "");
    // No version notice on a first start.
    EXPECT_FALSE(prompts_.MessageTexts().join("|").contains("new version"));
    EXPECT_EQ(Stored("Program", "Ver"), "");
}

TEST_F(MainWindowTest, StartReadsTheFileIntoTheWindow) {
    WriteDefault(QuietAccount("Play Sounds=0\nActivate Rules=0\nSort=-1\nSave Password=-1\n"
                              "Period between mail checking=5\nText Viewer=less\n") +
                 "[Position]\nLeft=1500\nTop=1200\nWidth=9000\nHeight=6000\n");

    window_->Start({});

    EXPECT_TRUE(prompts_.Modals().isEmpty());
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(window_->Status().isVisible());
    EXPECT_EQ(window_->windowTitle(), "Halvey's Kelvadon");
    const OptionMarks marks = window_->Marks();
    EXPECT_FALSE(marks.Connect);
    EXPECT_FALSE(marks.PlaySounds);
    EXPECT_FALSE(marks.ActivateRules);
    EXPECT_TRUE(marks.Sort);
    EXPECT_TRUE(marks.SavePassword);
    EXPECT_EQ(window_->Config().Account, "bob@127.0.0.1");
    EXPECT_EQ(window_->Config().PopPassword, "secret");
    EXPECT_EQ(window_->Config().CheckPeriod, 5);
    EXPECT_EQ(window_->Config().TextViewer, "less");
    EXPECT_EQ(window_->Rules().size(), 1);  // the scratch rule only: no rules file yet
    EXPECT_TRUE(window_->Timer1->isActive());
    EXPECT_EQ(window_->Timer1->interval(), 60000);
    EXPECT_TRUE(window_->Timer2->isActive());
    EXPECT_EQ(window_->Timer2->interval(), 1000);
    EXPECT_FALSE(window_->BtnConnect->isChecked());
    for (QToolButton* b : {window_->BtnDelete, window_->BtnReadAll, window_->BtnViewTop,
                           window_->BtnReply, window_->BtnForward, window_->BtnRedirect})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    const QRect outer = OuterGeometry(window_.get());
    EXPECT_EQ(outer, QRect(Px(1500), Px(1200), Px(9000), Px(6000)));
}

TEST_F(MainWindowTest, VersionNoticeComesBeforeThePersonalDetails) {
    WriteDefault("[Options]\nConnect=0\n[Personal]\nUser Name=bob@127.0.0.1\nPassword=161B1B\n");
    QStringList order;
    prompts_.onMessage = [&](const ShownMessage& m) { order << m.text; };
    prompts_.OnModal("FrmPersonal", [&](QWidget& w) {
        order << "personal details";
        // The stored password was not decoded for the dialog.
        EXPECT_EQ(static_cast<FrmPersonal&>(w).TxtPassword->text(), "");
        static_cast<FrmPersonal&>(w).CmdCancel->click();
        return 0;
    });

    window_->Start({});

    EXPECT_EQ(order, (QStringList{"This is a new version of Halvey's Kelvadon that requires you "
                                  "to re-enter your password.\n\nYou will have to do so only once.",
                                  "personal details"}));
    EXPECT_EQ(Stored("Program", "Ver"), "New");
}

TEST_F(MainWindowTest, DamagedFileStillStarts) {
    WriteDefault("][garbage\n[Options]\nConnect=0\nConnect=-1\nPeriod between mail checking=x\n"
                 "Real Name=" + QByteArray(200, 'n') + "\n[Position]\nLeft=a\nTop=b\nWidth=c\n"
                 "Height=d\nWindow State=e\n[Personal]\nUser Name=bob@127.0.0.1\nPassword=QQ\n"
                 "[Program]\nVer=New\n");
    window_->Start({});
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(prompts_.Modals().isEmpty());
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    EXPECT_FALSE(window_->Marks().Connect);
    EXPECT_EQ(window_->Config().CheckPeriod, 20);
    EXPECT_EQ(window_->Config().RealName.size(), 127);
    EXPECT_FALSE(window_->isMaximized() || window_->isMinimized());
}

TEST_F(MainWindowTest, CommandLineFileIsUsedForReadingAndWriting) {
    const QString own = config_.filePath("elsewhere/own.ini");
    QDir().mkpath(QFileInfo(own).absolutePath());
    {
        QFile file(own);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QuietAccount("Period between mail checking=3\n"));
    }
    window_->Start({own});
    EXPECT_EQ(window_->Config().IniFilePath, own);
    EXPECT_EQ(window_->Config().CheckPeriod, 3);
    window_->close();
    EXPECT_EQ(Stored("Options", "Text Viewer", own), "xdg-open");
    EXPECT_FALSE(QFile::exists(ResolveSettingsPath(kDefaultIniName)));
}

TEST_F(MainWindowTest, WindowSnapsToItsMinimumSize) {
    // A stored size below the minimum snaps once the window is shown...
    WriteDefault(QuietAccount() + "[Position]\nWidth=1500\nHeight=1500\n");
    window_->Start({});
    const QSize least(Px(kMinimumWidthTwips), Px(kMinimumHeightTwips));
    EXPECT_TRUE(QTest::qWaitFor([&] { return OuterGeometry(window_.get()).size() == least; }))
        << window_->width() << "x" << window_->height();

    // ...and so does shrinking it by hand.
    window_->resize(600, 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() == QSize(600, 500); }));
    window_->resize(40, 30);
    EXPECT_TRUE(QTest::qWaitFor([&] { return OuterGeometry(window_.get()).size() == least; }))
        << window_->width() << "x" << window_->height();
    // Only the side that is too small snaps.
    window_->resize(least.width() + 50, 20);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return window_->width() == least.width() + 50 &&
               OuterGeometry(window_.get()).height() == least.height();
    })) << window_->width() << "x" << window_->height();
}

TEST_F(MainWindowTest, MaximisedCloseWritesTheLastNormalGeometry) {
    WriteDefault(QuietAccount());
    window_->Start({});
    window_->move(40, 30);
    window_->resize(500, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->size() == QSize(500, 300); }));
    const QRect normal = OuterGeometry(window_.get());
    const QMargins margins = ListMargins();

    window_->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window_->isMaximized() && window_->size() != QSize(500, 300);
    }));
    // The list keeps its margins whatever the size.
    EXPECT_EQ(ListMargins(), margins);
    EXPECT_EQ(window_->NormalGeometry(), normal);

    window_->close();
    EXPECT_EQ(Stored("Position", "Window State"), "2");
    EXPECT_EQ(Stored("Position", "Left"), QString::number(PixelsToTwips(normal.x(), Dpi())));
    EXPECT_EQ(Stored("Position", "Top"), QString::number(PixelsToTwips(normal.y(), Dpi())));
    EXPECT_EQ(Stored("Position", "Width"), QString::number(PixelsToTwips(normal.width(), Dpi())));
    EXPECT_EQ(Stored("Position", "Height"),
              QString::number(PixelsToTwips(normal.height(), Dpi())));
}

TEST_F(MainWindowTest, RestoringFromMaximisedKeepsTheListMargins) {
    WriteDefault(QuietAccount() + "[Position]\nWindow State=2\nWidth=7500\nHeight=4500\n");
    window_->Start({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->isMaximized(); }));
    const QMargins margins = ListMargins();
    window_->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isMaximized(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->size() == QSize(Px(7500), Px(4500)); }))
        << window_->width() << "x" << window_->height();
    EXPECT_EQ(ListMargins(), margins);
}

TEST_F(MainWindowTest, TooltipTextsOverTheToolbar) {
    WriteDefault(QuietAccount());
    window_->Start({});
    FrmHelp& tip = window_->Tooltip();
    EXPECT_EQ(tip.objectName(), "FrmHelp");
    EXPECT_EQ(tip.Label1->objectName(), "Label1");
    EXPECT_EQ(tip.palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0x80));
    EXPECT_EQ(tip.Label1->palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0x80));
    EXPECT_TRUE(tip.windowTitle().isEmpty());

    struct Case {
        QWidget* under;
        const char* text;  // "" = hidden
    } cases[] = {
        {window_->BtnConnect, "Get messages"},
        {window_->BtnDelete, "Delete message(s)"},
        {window_->BtnReadAll, "Read message(s)"},
        {window_->BtnViewTop, "View top of message(s)"},
        {window_->BtnReply, "Reply to message(s)"},
        {window_->BtnForward, "Forward message(s)"},
        {window_->BtnRedirect, "Redirect message(s)"},
        {window_->LstMessages, ""},
        {window_->Pnl3D, ""},
        {nullptr, ""},
        {window_->BtnDelete, "Delete message(s)"},
    };
    for (const Case& c : cases) {
        window_->TooltipTick(c.under, true);
        const bool shown = *c.text != '\0';
        EXPECT_EQ(tip.isVisible(), shown) << c.text;
        if (shown) {
            EXPECT_EQ(tip.Label1->text(), c.text);
        }
    }
    EXPECT_EQ(window_->Timer2->interval(), 5);

    // The same widget at the next tick changes nothing.
    tip.hide();
    window_->TooltipTick(window_->BtnDelete, true);
    EXPECT_FALSE(tip.isVisible());

    // Not the active window: hidden.
    window_->TooltipTick(window_->BtnReply, true);
    ASSERT_TRUE(tip.isVisible());
    window_->TooltipTick(window_->BtnReply, false);
    EXPECT_FALSE(tip.isVisible());
}

TEST_F(MainWindowTest, TooltipSitsBelowTheCursor) {
    WriteDefault(QuietAccount());
    window_->Start({});
    QCursor::setPos(300, 200);
    window_->TooltipTick(window_->BtnForward, true);
    FrmHelp& tip = window_->Tooltip();
    ASSERT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.geometry().topLeft(), QPoint(298, 218));
    EXPECT_EQ(tip.size(), tip.Label1->size() + QSize(4, 2));
    EXPECT_EQ(tip.Label1->pos(), QPoint(1, 0));
    // The main window keeps the focus.
    EXPECT_FALSE(tip.isActiveWindow());
}

TEST_F(MainWindowTest, ConnectTooltipFollowsTheConnection) {
    WriteDefault(QuietAccount());
    window_->Start({});
    ScriptedServer server(Script{Greeting("+OK"), Silence()});
    window_->Session().Socket().Connect("127.0.0.1", server.port());
    ASSERT_TRUE(window_->Session().Socket().IsConnected());
    window_->TooltipTick(window_->BtnConnect, true);
    EXPECT_EQ(window_->Tooltip().Label1->text(), "Disconnect from server");
    window_->Session().Socket().Close();
}

TEST_F(MainWindowTest, TooltipTimerFollowsTheRealCursor) {
    WriteDefault(QuietAccount());
    window_->Start({});
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    FrmHelp& tip = window_->Tooltip();
    QCursor::setPos(window_->BtnReadAll->mapToGlobal(window_->BtnReadAll->rect().center()));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return tip.isVisible() && tip.Label1->text() == "Read message(s)"; }, 3000));
    QCursor::setPos(window_->LstMessages->mapToGlobal(window_->LstMessages->rect().center()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tip.isVisible(); }, 3000));
}

TEST_F(MainWindowTest, MenusHoldEveryItem) {
    struct Case {
        QAction* action;
        const char* name;
        const char* caption;
        QKeySequence shortcut;
        int checked;  // -1 not checkable
        bool enabled;
    } cases[] = {
        {window_->MnuFileConnect, "MnuFileConnect", "&Get Messages", {}, -1, true},
        {window_->MnuToolsMailProgram, "MnuToolsMailProgram", "Run &Mail Program", {}, -1, true},
        {window_->MnuFileExit, "MnuFileExit", "E&xit", QKeySequence(Qt::CTRL | Qt::Key_X), -1,
         true},
        {window_->MnuMessageSend, "MnuMessageSend", "Se&nd mail...", {}, -1, true},
        {window_->MnuMessageDelete, "MnuMessageDelete", "&Delete message(s)",
         QKeySequence(Qt::Key_Delete), -1, true},
        {window_->MnuMessageReply, "MnuMessageReply", "&Reply to message(s)", {}, -1, true},
        {window_->MnuMessageForward, "MnuMessageForward", "&Forward message(s)", {}, -1, true},
        {window_->MnuMessageRedirect, "MnuMessageRedirect", "Re&direct message(s)", {}, -1, true},
        {window_->MnuMessageInfo, "MnuMessageInfo", "View &information on message(s)", {}, -1,
         true},
        {window_->MnuMessageReadAll, "MnuMessageReadAll", "R&ead message(s)", {}, -1, true},
        {window_->MnuMessageReadTop, "MnuMessageReadTop", "Read &top of message(s)", {}, -1,
         true},
        {window_->MnuRulesManage, "MnuRulesManage", "&Manage Rules...", {}, -1, true},
        {window_->MnuRulesWizard, "MnuRulesWizard", "Rule &wizard...", {}, -1, true},
        {window_->MnuMessageActivateRules, "MnuMessageActivateRules", "Run rules on m&essage(s)",
         {}, -1, true},
        {window_->MnuOptionsPersonal, "MnuOptionsPersonal", "&Personal Details...", {}, -1, true},
        {window_->MnuOptionsFiles, "MnuOptionsFiles", "&Files locations...", {}, -1, true},
        {window_->MnuOptionsPeriod, "MnuOptionsPeriod", "Set period between mail &checking...",
         {}, -1, true},
        {window_->MnuOptionsActivateRules, "MnuOptionsActivateRules", "Auto activate &rules", {},
         1, true},
        {window_->MnuOptionsConnect, "MnuOptionsConnect", "&Auto connect to mail server", {}, 1,
         true},
        {window_->MnuOptionsSort, "MnuOptionsSort", "&Sort messages", {}, 0, false},
        {window_->MnuOptionsSavePassword, "MnuOptionsSavePassword", "Sa&ve password", {}, 0,
         true},
        {window_->MnuOptionsPlaySounds, "MnuOptionsPlaySounds", "Play &sounds", {}, 1, true},
        {window_->MnuHelpContents, "MnuHelpContents", "&Contents", {}, -1, true},
        {window_->MnuHelpSearch, "MnuHelpSearch", "&Search for help on...", {}, -1, true},
        {window_->MnuHelpOnHelp, "MnuHelpOnHelp", "&Help on help...", {}, -1, true},
        {window_->MnuHelpComment, "MnuHelpComment", "Send c&omment...", {}, -1, true},
        {window_->MnuHelpAsk, "MnuHelpAsk", "Ask a &question...", {}, -1, true},
        {window_->MnuHelpReport, "MnuHelpReport", "&Report a bug...", {}, -1, true},
        {window_->MnuHelpNewsletter, "MnuHelpNewsletter", "Get Halvey's Kelvadon &Newsletter...",
         {}, -1, true},
        {window_->MnuHelpAbout, "MnuHelpAbout", "&About Halvey's Kelvadon...", {}, -1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action->objectName(), c.name);
        EXPECT_EQ(c.action->text(), c.caption) << c.name;
        EXPECT_EQ(c.action->shortcut(), c.shortcut) << c.name;
        EXPECT_EQ(c.action->isCheckable(), c.checked >= 0) << c.name;
        if (c.checked >= 0) {
            EXPECT_EQ(c.action->isChecked(), c.checked == 1) << c.name;
        }
        EXPECT_EQ(c.action->isEnabled(), c.enabled) << c.name;
    }
    QStringList menus;
    for (QMenu* m : {window_->MnuFile, window_->MnuMessage, window_->MnuRules,
                     window_->MnuOptions, window_->MnuHelp})
        menus << m->title();
    EXPECT_EQ(menus, (QStringList{"&File", "&Message", "&Rules", "&Options", "&Help"}));

    // Sort stays greyed after a start that switched it on.
    WriteDefault(QuietAccount("Sort=-1\n"));
    window_->Start({});
    EXPECT_TRUE(window_->MnuOptionsSort->isChecked());
    EXPECT_FALSE(window_->MnuOptionsSort->isEnabled());
}

TEST_F(MainWindowTest, RightClickOnTheListPopsUpTheMessageMenu) {
    WriteDefault(QuietAccount());
    window_->Start({});
    emit window_->LstMessages->customContextMenuRequested(QPoint(10, 10));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->MnuMessage->isVisible(); }));
    EXPECT_EQ(window_->MnuMessage->pos(),
              window_->LstMessages->viewport()->mapToGlobal(QPoint(10, 10)));
    window_->MnuMessage->hide();
}

TEST_F(MainWindowTest, OptionAndHelpItemsOpenTheirDialogs) {
    WriteDefault(QuietAccount());
    window_->Start({});
    auto reject = [](QWidget& w) {
        static_cast<QDialog&>(w).reject();
        return 0;
    };
    prompts_.OnModal("FrmPersonal", reject);
    prompts_.OnModal("FrmFiles", reject);
    prompts_.OnModal("FrmAbout", reject);
    window_->MnuOptionsPersonal->trigger();
    window_->MnuOptionsFiles->trigger();
    window_->MnuHelpAbout->trigger();
    EXPECT_EQ(prompts_.Modals(), (QStringList{"FrmPersonal", "FrmFiles", "FrmAbout"}));

    prompts_.AnswerNextInput("7");
    window_->MnuOptionsPeriod->trigger();
    EXPECT_EQ(window_->Config().CheckPeriod, 7);
    prompts_.AnswerNextInput("-5");
    window_->MnuOptionsPeriod->trigger();
    EXPECT_EQ(window_->Config().CheckPeriod, 7);
    EXPECT_EQ(prompts_.MessageTexts(), (QStringList{"Only positive numeric values are allowed."}));

    // The plain check-mark items switch.
    window_->MnuOptionsPlaySounds->trigger();
    window_->MnuOptionsConnect->trigger();
    window_->MnuOptionsActivateRules->trigger();
    EXPECT_FALSE(window_->Marks().PlaySounds);
    EXPECT_TRUE(window_->Marks().Connect);  // was off in the file
    EXPECT_TRUE(window_->Marks().ActivateRules == false);
}

TEST_F(MainWindowTest, SavePasswordStoresOrForgetsThePassword) {
    WriteDefault(QuietAccount());
    window_->Start({});
    prompts_.OnModal("FrmPassword", [](QWidget& w) {
        auto& prompt = static_cast<FrmPassword&>(w);
        prompt.TxtPassword->setText("new secret");
        prompt.CmdOK->click();
        return 0;
    });

    window_->MnuOptionsSavePassword->trigger();  // on
    EXPECT_TRUE(window_->MnuOptionsSavePassword->isChecked());
    EXPECT_EQ(prompts_.Modals(), (QStringList{"FrmPassword"}));
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("new secret"));
    EXPECT_EQ(window_->Config().PopPassword, "new secret");

    window_->MnuOptionsSavePassword->trigger();  // off
    EXPECT_FALSE(window_->MnuOptionsSavePassword->isChecked());
    EXPECT_EQ(prompts_.Modals().size(), 1);
    EXPECT_EQ(Stored("Personal", "Password"), "");

    window_->close();
    EXPECT_EQ(Stored("Options", "Save Password"), "0");
}

TEST_F(MainWindowTest, PersonalDetailsStoreThePasswordOnlyWhenSaved) {
    WriteDefault(QuietAccount("Save Password=-1\n"));
    window_->Start({});
    QString typed;
    prompts_.OnModal("FrmPersonal", [&](QWidget& w) {
        auto& dialog = static_cast<FrmPersonal&>(w);
        dialog.TxtPassword->setText(typed);
        dialog.CmdOK->click();
        return 0;
    });

    typed = "pw2";
    window_->MnuOptionsPersonal->trigger();
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("pw2"));

    window_->MnuOptionsSavePassword->trigger();  // off: forgets the stored password
    typed = "pw3";
    window_->MnuOptionsPersonal->trigger();
    EXPECT_EQ(Stored("Personal", "Password"), "");
    EXPECT_EQ(window_->Config().PopPassword, "pw3");
}

TEST_F(MainWindowTest, ShutDownSavesAndClosesEveryOtherWindow) {
    WriteDefault(QuietAccount("Play Sounds=0\n"));
    window_->Start({});
    window_->Config().MailProgram = "/usr/bin/mailer";
    window_->Config().CheckPeriod = 9;
    AskingWindow compose;
    compose.show();
    QDialog dialog(window_.get());
    dialog.setObjectName("SomeDialog");
    dialog.show();
    window_->TooltipTick(window_->BtnDelete, true);
    ASSERT_TRUE(window_->Tooltip().isVisible());
    QSignalSpy shutDown(window_.get(), &FrmMain::ShutDown);

    window_->MnuFileExit->trigger();

    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(compose.isVisible());
    EXPECT_EQ(compose.asked, 0);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(window_->Tooltip().isVisible());
    EXPECT_EQ(shutDown.count(), 1);
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    EXPECT_EQ(Stored("Options", "Connect"), "0");
    EXPECT_EQ(Stored("Options", "Play Sounds"), "0");
    EXPECT_EQ(Stored("Options", "Activate Rules"), "-1");
    EXPECT_EQ(Stored("Options", "Mail Program"), "/usr/bin/mailer");
    EXPECT_EQ(Stored("Options", "Period between mail checking"), "9");
    EXPECT_EQ(Stored("Options", "Text Viewer"), "xdg-open");
    EXPECT_EQ(Stored("Options", "No mail sound"), ProgramDataFolder() + "/halvey2.wav");
    EXPECT_EQ(Stored("Position", "Window State"), "0");
    EXPECT_EQ(Stored("Position", "Width"),
              QString::number(PixelsToTwips(OuterGeometry(window_.get()).width(), Dpi())));
    // The account and the password are not written at closing.
    EXPECT_EQ(Stored("Personal", "Password"), StoredPassword("secret"));
}

TEST_F(MainWindowTest, CloseDuringAStartUpDialogEndsTheProgram) {
    ScriptedServer server(Script{Greeting("+OK")});
    WriteDefault("[Options]\nPOP3 Port=" + QByteArray::number(server.port()) + "\n");
    QSignalSpy shutDown(window_.get(), &FrmMain::ShutDown);
    prompts_.OnModal("FrmPersonal", [&](QWidget& w) {
        window_->close();
        EXPECT_FALSE(w.isVisible());
        return 0;
    });

    window_->Start({});

    // No automatic connection after the close, and the end comes from the event loop.
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(Stored("Options", "Connect"), "-1");
    EXPECT_EQ(shutDown.count(), 0);
    EXPECT_TRUE(shutDown.wait(2000));
    EXPECT_EQ(shutDown.count(), 1);
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(MainWindowTest, ShutDownWhileConnectedSendsQuit) {
    ScriptedServer server(Script{
        Greeting("+OK POP3 ready"),
        Pop3Login("bob", "secret"),
        ExpectLine("STAT"), Reply("+OK 1 120"),
        ExpectLine("TOP 1 0"), TopReply("From: Ann <ann@example.com>\r\nSubject: Hello\r\n"),
        ExpectLine("QUIT"), Reply("+OK bye"),
    });
    WriteDefault("[Options]\nConnect=-1\nSave Password=-1\nPlay Sounds=0\nPOP3 Port=" +
                 QByteArray::number(server.port()) + "\n[Personal]\nUser Name=bob@127.0.0.1\n"
                 "Password=" + StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n");
    window_->Start({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->LstMessages->count() == 1; }));
    ASSERT_TRUE(window_->Session().Socket().IsConnected());

    window_->close();

    EXPECT_TRUE(ScriptDone(server));
    EXPECT_FALSE(window_->Session().Socket().IsConnected());
    EXPECT_EQ(Stored("Options", "Connect"), "-1");
}

}  // namespace
