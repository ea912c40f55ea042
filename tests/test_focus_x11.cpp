// The new-mail notice of a check the timer started, on a real X11 desktop with a window
// manager (a private Xvfb with openbox): while another program has the keyboard, the notice
// appears and the keyboard stays where it was, until the user clicks into the notice. The
// ordinary message box, shown the same way, takes the focus, which shows that this test sees
// a window that steals it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>

#include "platform/widget_prompts.h"
#include "support/server_requirements.h"
#include "support/x11_desktop.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kWaitMs = 8000;
const char kChildMode[] = "KEL_FOCUS_CHILD";

// The test binary started again with KEL_FOCUS_CHILD set is the program that shows the box:
// it runs on the desktop's display, before GoogleTest's main, and ends when the box closes.
const bool kChild = [] {
    const QByteArray mode = qgetenv(kChildMode);
    if (mode.isEmpty()) return false;
    static int argc = 1;
    static char name[] = "kelvadon";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    WidgetPrompts prompts;
    if (mode == "notice")
        prompts.NoticeWithoutFocus(kAppTitle, "New mail arrived.", MsgIcon::Exclamation);
    else
        prompts.MessageBox(kAppTitle, "New mail arrived.", MsgIcon::Exclamation);
    std::exit(0);
}();

class FocusOnX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        QString missing;
        KEL_REQUIRE_SERVER(X11Desktop::ToolsAvailable(&missing), missing.toStdString());
        KEL_REQUIRE_SERVER(!QStandardPaths::findExecutable("xmessage").isEmpty(), "xmessage");
        desktop_ = std::make_unique<X11Desktop>();
        ASSERT_TRUE(desktop_->Running()) << desktop_->Error().toStdString();
    }
    void TearDown() override {
        for (QProcess* p : {&child_, &holder_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(2000);
        }
    }

    QString ActiveWindow() const {
        return desktop_->Tool("xdotool", {"getactivewindow"}).trimmed();
    }
    // The first visible window of class `windowClass`; "" at the deadline.
    QString WaitForWindow(const QString& windowClass) const {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            const QStringList ids = desktop_->VisibleWindows(windowClass);
            if (!ids.isEmpty()) return ids.first();
            QThread::msleep(30);
        }
        return QString();
    }

    std::unique_ptr<X11Desktop> desktop_;
    QProcess holder_;
    QProcess child_;
};

TEST_F(FocusOnX11, TheNoticeLeavesTheKeyboardWhereItIs) {
    const struct {
        const char* mode;
        bool keepsFocus;
    } cases[] = {{"notice", true}, {"box", false}};
    // Another program, in front and active: the one the user is typing in.
    // Started again once when no window of it shows in time: on a loaded machine its first
    // connection to a display that has just come up can fail.
    holder_.setProcessEnvironment(desktop_->Environment());
    holder_.setProcessChannelMode(QProcess::MergedChannels);
    QString holder;
    QString holderOutput;
    for (int attempt = 0; attempt < 2 && holder.isEmpty(); ++attempt) {
        if (holder_.state() == QProcess::NotRunning) {
            holder_.start("xmessage", {"typing here"});
            ASSERT_TRUE(holder_.waitForStarted(kWaitMs));
        }
        holder = WaitForWindow("Xmessage");
        if (!holder.isEmpty()) break;
        holderOutput += QString::fromLocal8Bit(holder_.readAll());
        if (attempt == 0 && holder_.state() != QProcess::NotRunning) {
            holder_.kill();
            holder_.waitForFinished(2000);
        }
    }
    ASSERT_FALSE(holder.isEmpty()) << "xmessage "
                                   << (holder_.state() == QProcess::NotRunning ? "ended" : "runs")
                                   << ": " << holderOutput.toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        desktop_->Tool("xdotool", {"windowactivate", "--sync", holder});
        QDeadlineTimer active(kWaitMs);
        while (ActiveWindow() != holder && !active.hasExpired()) QThread::msleep(30);
        ASSERT_EQ(ActiveWindow(), holder);

        QProcessEnvironment env = desktop_->Environment();
        env.insert(kChildMode, c.mode);
        child_.setProcessEnvironment(env);
        child_.setProcessChannelMode(QProcess::MergedChannels);
        child_.start(QCoreApplication::applicationFilePath(), {});
        ASSERT_TRUE(child_.waitForStarted(kWaitMs));
        const QString box = WaitForWindow("kelvadon");
        ASSERT_FALSE(box.isEmpty()) << child_.readAll().toStdString();
        // The window manager has had its turn once the box is mapped and framed; give a
        // focus change that would follow the same moment to arrive.
        QDeadlineTimer settle(600);
        while (!settle.hasExpired() && ActiveWindow() == holder) QThread::msleep(30);
        if (c.keepsFocus) {
            EXPECT_EQ(ActiveWindow(), holder);
            // A click into the notice activates it, as any window.
            desktop_->Tool("xdotool", {"mousemove", "--window", box, "5", "5", "click", "1"});
            QDeadlineTimer clicked(kWaitMs);
            while (ActiveWindow() != box && !clicked.hasExpired()) QThread::msleep(30);
            EXPECT_EQ(ActiveWindow(), box);
        } else {
            EXPECT_EQ(ActiveWindow(), box);
        }
        child_.kill();
        child_.waitForFinished(2000);
    }
}

}  // namespace
