// A check the period timer started, on a real X11 desktop with a window manager (a private
// Xvfb with openbox), while the user types in another program: whatever window the check
// meets (the password prompt, the certificate window, an error box, a rule's question, a
// rule's compose window, the new-mail notice), every keystroke reaches the other program,
// none reaches this one, and nothing typed goes to the server. A check the user started
// shows the same prompt taking the focus, which shows that this test sees a window that
// takes it.
//
// The test binary runs itself twice more on that desktop: as the other program (a small
// window that prints every key it gets), and as the program under test, which runs one case
// as the test UnattendedOnX11Child.RunsTheCaseItIsGiven and says how it went by its exit
// status and output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "platform/widget_certificate.h"
#include "platform/widget_prompts.h"
#include "sending/compose_window.h"
#include "support/rule_fixtures.h"
#include "support/scripted_server.h"
#include "support/server_requirements.h"
#include "support/test_certificate.h"
#include "support/window_harness.h"
#include "support/x11_desktop.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kWaitMs = 10000;
const char kHolderMode[] = "KEL_KEY_HOLDER";
const char kCaseVariable[] = "KEL_UNATTENDED_CASE";
// What the user types: blanks and Enter would press buttons, letters fill fields.
const char kFirstBurst[] = "abc def ghi jkl mno pqr stu vwx ";
const char kSecondBurst[] = "hunter2 ";  // then Enter

// The other program: a window that prints the text of every key it gets, at once, and
// says on its standard error when it has the keyboard.
class KeyHolder : public QWidget {
  protected:
    void focusInEvent(QFocusEvent*) override {
        std::fputs("FOCUS\n", stderr);
        std::fflush(stderr);
    }
    void keyPressEvent(QKeyEvent* event) override {
        std::fputs(event->text().toUtf8().constData(), stdout);
        std::fflush(stdout);
    }
};

// The test binary started with KEL_KEY_HOLDER set is the other program: it runs before
// GoogleTest's main, prints "WINDOW <id>" once its window is shown, then the keys.
const bool kHolder = [] {
    if (qEnvironmentVariableIsEmpty(kHolderMode)) return false;
    static int argc = 1;
    static char name[] = "keyholder";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    KeyHolder window;
    window.setWindowTitle(QStringLiteral("Typing here"));
    window.setFocusPolicy(Qt::StrongFocus);
    window.resize(320, 120);
    window.show();
    std::printf("WINDOW %llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    app.exec();
    std::exit(0);
}();

// Runs an X11 tool of the desktop the process is on; its output, "" when it failed.
QString Tool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(3000)) {
        tool.kill();
        tool.waitForFinished(1000);
        return QString();
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

QString ActiveWindow() {
    return Tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
}

QString IdOf(const QWidget* window) {
    return QString::number(quint64(window->winId()));
}

// Whether the window manager has mapped `window` (it can be seen).
bool Viewable(const QWidget* window) {
    return Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), IdOf(window)})
        .contains(QLatin1String("IsViewable"));
}

// Counts the keys that reach any object of this program.
class KeyCounter : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) ++keys;
        return false;
    }
    int keys = 0;
};

// The first visible top-level window of type Window that `fits`.
template <typename Window>
Window* Find(const std::function<bool(Window&)>& fits = {}) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(w); window && window->isVisible())
            if (!fits || fits(*window)) return window;
    return nullptr;
}

class UnattendedOnX11Child : public ::testing::Test, protected WindowHarness {
  protected:
    void TearDown() override {
        drivers.clear();
        window.reset();
        server_.reset();
        for (QProcess* p : {&holder_, &typist_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(2000);
        }
    }

    // Starts the other program and gives it the keyboard.
    void StartHolder() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kHolderMode, "1");
        holder_.setProcessEnvironment(env);
        holder_.start(QCoreApplication::applicationFilePath(), {});
        ASSERT_TRUE(holder_.waitForStarted(kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Typed().contains('\n'); }, kWaitMs));
        const QByteArray line = holderOut_.left(holderOut_.indexOf('\n'));
        ASSERT_TRUE(line.startsWith("WINDOW ")) << line.toStdString();
        holderId_ = QString::fromLatin1(line.mid(7));
        holderOut_.remove(0, line.size() + 1);
        Tool("xdotool", {"windowactivate", "--sync", holderId_});
        ASSERT_TRUE(QTest::qWaitFor([&] { return ActiveWindow() == holderId_; }, kWaitMs));
        // The window manager has made it the active window; the keyboard follows once the
        // program itself has taken the focus.
        QByteArray said;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (said += holder_.readAllStandardError()).contains("FOCUS"); }, kWaitMs));
    }
    // Everything the other program printed after its window line.
    const QByteArray& Typed() {
        holderOut_ += holder_.readAllStandardOutput();
        return holderOut_;
    }
    // Types `text` (and Enter when `enter`) into whatever has the keyboard, without waiting.
    void Type(const QByteArray& text, bool enter = false) {
        // xdotool takes every word after "type" as text, so Enter is a command of its own.
        typist_.start("sh", {"-c",
                             enter ? "xdotool type --delay 25 \"$1\" && xdotool key Return"
                                   : "xdotool type --delay 25 \"$1\"",
                             "sh", QString::fromLatin1(text)});
        ASSERT_TRUE(typist_.waitForStarted(kWaitMs));
    }
    bool TypingDone() {
        return QTest::qWaitFor([&] { return typist_.state() == QProcess::NotRunning; }, kWaitMs);
    }

    void MakeProgram() {
        services.prompts = &widgets_;
        MakeWindow();
        UseAccount("u", "p");
        window->SetConnectedState(false);
        window->Config().CheckPeriod = 1;
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }
    // A check that finds one message.
    static Script CheckOfOne() {
        return Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"),
                      Reply("+OK 1 100"), NoUidl(), ExpectLine("TOP 1 0"),
                      TopReply("From: Ann <a@example.com>\r\nSubject: hello\r\n")};
    }
    // A TLS server whose certificate no one vouches for; nothing follows its handshake.
    void ServeUntrustedTls() {
        if (!OpensslAvailable()) GTEST_SKIP() << "openssl";
        QString error;
        ASSERT_TRUE(MakeTestCertificate(config.path(), "pop", cert_, &error)) << error.toStdString();
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate::fromPath(cert_.certPath).value(0));
        QFile key(cert_.keyPath);
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
        tlsServer_.setSslConfiguration(tls);
        ASSERT_TRUE(tlsServer_.listen(QHostAddress::LocalHost, 0));
        window->Config().Pop3Port = tlsServer_.serverPort();
        window->Config().Pop3Security = Security::Tls;
    }

    WidgetPrompts widgets_;
    std::unique_ptr<ScriptedServer> server_;
    QSslServer tlsServer_;
    TestCertificate cert_;
    QProcess holder_;
    QProcess typist_;
    QByteArray holderOut_;
    QString holderId_;
};

// The window a case waits for, once the check has shown it.
QWidget* CaseWindow(const QByteArray& which) {
    auto boxWith = [](const char* text) {
        return Find<QMessageBox>([text](QMessageBox& box) { return box.text().contains(text); });
    };
    if (which == "password" || which == "password-user") return Find<FrmPassword>();
    if (which == "certificate") return Find<FrmCertificate>();
    if (which == "error") return boxWith("The Response for the USER command was:");
    if (which == "question") return boxWith("Would you like to delete");
    if (which == "compose") return Find<FrmSend>();
    if (which == "notice") return boxWith("New mail arrived.");
    return nullptr;
}

TEST_F(UnattendedOnX11Child, RunsTheCaseItIsGiven) {
    const QByteArray which = qgetenv(kCaseVariable);
    if (which.isEmpty()) GTEST_SKIP() << "run by UnattendedOnX11 on a desktop of its own";
    KeyCounter counter;
    qApp->installEventFilter(&counter);
    MakeProgram();
    StartHolder();

    if (which == "password-user") {
        // The user's own check: the prompt comes up modal, takes the keyboard, and what is
        // typed is the password.
        window->MnuOptionsSavePassword->setChecked(false);
        Serve(Script{Greeting("+OK"), ExpectLine("user u"), Reply("+OK"),
                     ExpectLine("PASS hunter2 "), Reply("+OK"), ExpectLine("STAT"),
                     Reply("+OK 0 0"), ExpectLine("QUIT"), Reply("+OK")});
        bool focused = false;
        When([&] {
            const QWidget* prompt = CaseWindow(which);
            return prompt && ActiveWindow() == IdOf(prompt);
        }, [&] {
            focused = true;
            Type(kSecondBurst, true);
        });
        // The check of the empty mailbox ends with its box, which the user's check waits for.
        When([] { return Find<QMessageBox>() != nullptr; },
             [] { Find<QMessageBox>()->button(QMessageBox::Ok)->click(); });
        // Should the prompt never get the keyboard, the check ends instead of waiting on.
        QTimer::singleShot(kWaitMs, window.get(), [&] {
            if (QWidget* prompt = CaseWindow(which); prompt && !focused) prompt->close();
        });
        // A click of the user's on the connect button, through the X server as a person's.
        const QPoint at =
            window->BtnConnect->mapTo(window.get(), window->BtnConnect->rect().center());
        Tool("xdotool", {"mousemove", "--window", IdOf(window.get()), QString::number(at.x()),
                         QString::number(at.y()), "click", "1"});
        EXPECT_TRUE(QTest::qWaitFor([&] { return server_->Finished(); }, 2 * kWaitMs));
        EXPECT_TRUE(focused) << "the prompt of the user's check did not get the keyboard";
        EXPECT_TRUE(TypingDone());
        EXPECT_TRUE(ScriptDone(*server_));
        EXPECT_GT(counter.keys, 0);
        EXPECT_FALSE(Typed().contains("hunter2"));
        return;
    }

    if (which == "password") {
        // No password typed yet in this run: the timer's check has to ask for one.
        window->MnuOptionsSavePassword->setChecked(false);
        window->Config().PopPassword.clear();
        Serve(Script{Greeting("+OK"), ExpectLine("QUIT"), Reply("+OK")});
    } else if (which == "certificate") {
        ServeUntrustedTls();
        if (IsSkipped()) return;
    } else if (which == "error") {
        Serve(Script{Greeting("+OK"), ExpectLine("user u"), Reply("-ERR who?")});
    } else if (which == "question") {
        window->Rules().append(Rule("Spam", RuleDelete, CheckSubject, "hello", 1));
        Serve(CheckOfOne());
    } else if (which == "compose") {
        RuleRecord reply = Rule("Thanks", RuleReply, CheckEvery, "", 0);
        reply.PopUp = 1;
        window->Rules().append(reply);
        Serve(CheckOfOne());
    } else {
        ASSERT_EQ(which, "notice");
        Serve(CheckOfOne());
    }

    // The user types on while the check runs and meets its window, and after.
    Type(kFirstBurst);
    window->Timer1Timer();
    Settle();
    QWidget* shown = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (shown = CaseWindow(which)) && Viewable(shown); },
                                kWaitMs))
        << "no window for " << which.toStdString();
    // Mapped with a user time of 0: a window manager that prevents focus stealing gives no
    // focus to it, whenever the user's last key came.
    EXPECT_TRUE(Tool("xprop", {"-id", IdOf(shown), "_NET_WM_USER_TIME"})
                    .endsWith(QLatin1String("= 0")))
        << Tool("xprop", {"-id", IdOf(shown), "_NET_WM_USER_TIME"}).toStdString();
    // A little later the window manager may focus it on the user's own action (Alt+Tab, a
    // task bar), not only on a click; it still takes nothing by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QWindow* handle = shown->windowHandle();
        return handle && !(handle->flags() & Qt::WindowDoesNotAcceptFocus);
    }, kWaitMs));
    ASSERT_TRUE(TypingDone());
    Type(kSecondBurst, true);
    ASSERT_TRUE(TypingDone());
    const QByteArray all = QByteArray(kFirstBurst) + kSecondBurst + '\r';
    EXPECT_TRUE(QTest::qWaitFor([&] { return Typed().size() >= all.size(); }, kWaitMs));
    // Every keystroke reached the other program, in order; none reached this one.
    EXPECT_EQ(Typed(), all);
    EXPECT_EQ(counter.keys, 0);
    EXPECT_EQ(ActiveWindow(), holderId_);
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    shown = CaseWindow(which);
    ASSERT_NE(shown, nullptr) << "the window closed by itself";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Nothing was answered or filled in, and nothing typed went to the server.
    if (server_) {
        for (int c = 0; c < server_->ConnectionCount(); ++c) {
            const QByteArray received = server_->Received(c);
            EXPECT_FALSE(received.contains("hunter") || received.contains("abc"));
            EXPECT_FALSE(which == "password" && received.contains("PASS"));
            EXPECT_FALSE(which == "question" && received.contains("DELE"));
        }
    }
    for (QLineEdit* field : shown->findChildren<QLineEdit*>())
        EXPECT_FALSE(field->text().contains("hunter")) << field->objectName().toStdString();
    for (QPlainTextEdit* field : shown->findChildren<QPlainTextEdit*>())
        EXPECT_FALSE(field->toPlainText().contains("hunter")) << field->objectName().toStdString();
    if (which == "password") {
        EXPECT_TRUE(window->Config().PopPassword.isEmpty());
    }

    // A click into the window gives it the keyboard, as to any window. (It is raised first:
    // another window of the check, such as the error box after a refused certificate, may
    // lie over it.)
    Tool("xdotool", {"windowraise", IdOf(shown)});
    const auto* send = qobject_cast<FrmSend*>(shown);
    const QPoint inside =
        send ? send->TxtMsg->mapTo(send, send->TxtMsg->rect().center()) : QPoint(5, 5);
    Tool("xdotool", {"mousemove", "--window", IdOf(shown), QString::number(inside.x()),
                     QString::number(inside.y()), "click", "1"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return ActiveWindow() == IdOf(shown); }, kWaitMs))
        << "a click did not activate the window";
}

// --- The test proper: the desktop, and the cases run on it ---------------------------------

class UnattendedOnX11 : public SharedDesktopTest {
  protected:

    // Runs case `which` in the program on the desktop; it passes when the program's test does.
    static void RunCase(const char* which) {
        QProcess child;
        QProcessEnvironment env = desktop_->Environment();
        env.insert(kCaseVariable, which);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=UnattendedOnX11Child.*"});
        ASSERT_TRUE(child.waitForStarted(kWaitMs));
        const bool ended = child.waitForFinished(60000);
        if (!ended) {
            child.kill();
            child.waitForFinished(2000);
        }
        const QByteArray output = child.readAll();
        EXPECT_TRUE(ended) << which << " did not end\n" << output.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
};

TEST_F(UnattendedOnX11, EveryWindowOfATimerCheckLeavesTheKeysWithTheOtherProgram) {
    for (const char* which : {"password", "certificate", "error", "question", "compose", "notice"}) {
        SCOPED_TRACE(which);
        RunCase(which);
    }
}

TEST_F(UnattendedOnX11, ThePromptOfTheUsersOwnCheckTakesTheKeyboard) {
    RunCase("password-user");
}

}  // namespace
