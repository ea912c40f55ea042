// The real program on a real X11 desktop with a window manager (a private Xvfb with openbox):
// where its window appears, what its close saves, where the next start puts it, how a
// stored geometry that does not fit the screen is fitted, and the windows' captions as the
// window manager sees them. Offscreen there is no frame, so only this shows whether save
// and restore use the same point of the window.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "app/settings.h"
#include "support/server_requirements.h"
#include "support/x11_desktop.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

constexpr int kWaitMs = 8000;
const QRect kScreen(0, 0, X11Desktop::kWidth, X11Desktop::kHeight);

int Px(const QString& twips) {
    return TwipsToPixels(twips.toInt(), 96);
}

class MainWindowOnX11 : public SharedDesktopTest {
  protected:
    void SetUp() override {
        SharedDesktopTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir().mkpath(folder.filePath("config/kelvadon")));
        ASSERT_TRUE(QDir().mkpath(folder.filePath("run")));
        QFile(folder.filePath("run"))
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString IniPath() const { return folder.filePath("config/kelvadon/kelvadon.ini"); }

    void WriteIni(const QByteArray& text) {
        QFile file(IniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // A known account that does not connect by itself, and `more` behind it.
    static QByteArray Quiet(const QByteArray& more) {
        return "[Options]\nConnect=0\n[Personal]\nUser Name=bob@127.0.0.1\n" + more;
    }

    QString Stored(const char* key) const { return ReadIniValue(IniPath(), "Position", key); }
    QPoint StoredPoint() const { return QPoint(Px(Stored("Left")), Px(Stored("Top"))); }

    // The visible window of the program named `name`, once the window manager has framed it
    // and its frame has stopped changing; "" at the deadline.
    QString WaitForWindow(const QString& name, QRect* frame = nullptr) {
        QDeadlineTimer deadline(kWaitMs);
        QRect last;
        QString lastId;
        while (!deadline.hasExpired() && program_.state() == QProcess::Running) {
            for (const QString& id : desktop_->VisibleWindows("kelvadon")) {
                if (desktop_->WindowName(id) != name) continue;
                const QRect now = desktop_->FrameGeometry(id);
                if (!now.isNull() && id == lastId && now == last) {
                    if (frame) *frame = now;
                    return id;
                }
                last = now;
                lastId = id;
            }
            QThread::msleep(60);
        }
        return QString();
    }

    void Start() {
        QProcessEnvironment env = desktop_->Environment();
        env.insert("XDG_CONFIG_HOME", folder.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", folder.filePath("run"));
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QStringLiteral(KEL_TEST_BINARY_DIR "/kelvadon"), {});
        ASSERT_TRUE(program_.waitForStarted(kWaitMs));
    }

    // Presses Ctrl+Q in `window` and waits for the program to end.
    void Quit(const QString& window) {
        EXPECT_TRUE(desktop_->Keys(window, "ctrl+q"));
        const bool ended = program_.waitForFinished(kWaitMs);
        EXPECT_TRUE(ended) << "Ctrl+Q did not end the program";
        if (!ended) {
            program_.kill();
            program_.waitForFinished(2000);
        }
        EXPECT_EQ(program_.exitCode(), 0) << program_.readAll().toStdString();
    }

    // One run of the program: start, wait for the main window, close it with Ctrl+Q.
    // Returns the main window's frame as the window manager showed it.
    QRect RunOnce() {
        Start();
        QRect frame;
        const QString id = WaitForWindow("Halvey's Kelvadon", &frame);
        EXPECT_FALSE(id.isEmpty())
            << "no main window; output: " << program_.readAll().toStdString();
        if (id.isEmpty()) {
            program_.kill();
            program_.waitForFinished(2000);
            return QRect();
        }
        Quit(id);
        return frame;
    }

    QTemporaryDir folder;
    QProcess program_;
};

TEST_F(MainWindowOnX11, CloseSavesTheFrameWhereTheNextStartPutsIt) {
    struct Case {
        const char* name;
        QByteArray position;
        QPoint expected;  // (-1, -1): where the window manager chooses
    } cases[] = {
        {"first start, no place stored", "", QPoint(-1, -1)},
        {"place stored by an earlier close",
         "[Position]\nLeft=1500\nTop=1500\nWidth=7005\nHeight=4005\n", QPoint(100, 100)},
    };
    for (const Case& c : cases) {
        WriteIni(Quiet(c.position));
        const QRect first = RunOnce();
        ASSERT_FALSE(first.isNull()) << c.name;
        // The whole frame, title bar included, is on the screen.
        EXPECT_TRUE(kScreen.contains(first)) << c.name << " " << first.x() << "," << first.y();
        if (c.expected.x() >= 0) {
            EXPECT_EQ(first.topLeft(), c.expected) << c.name;
        }
        // The file holds the frame's top-left corner, in twips.
        EXPECT_EQ(StoredPoint(), first.topLeft()) << c.name;
        const QString left = Stored("Left"), top = Stored("Top");

        const QRect second = RunOnce();
        EXPECT_EQ(second.topLeft(), first.topLeft()) << c.name;
        EXPECT_EQ(second.size(), first.size()) << c.name;
        EXPECT_EQ(Stored("Left"), left) << c.name;
        EXPECT_EQ(Stored("Top"), top) << c.name;
    }
}

TEST_F(MainWindowOnX11, AStoredGeometryIsFittedIntoTheScreen) {
    struct Case {
        const char* name;
        QByteArray position;
        QPoint expected;  // (-1, -1): anywhere on the screen
    } cases[] = {
        {"larger than the screen", "Left=0\nTop=0\nWidth=40000\nHeight=40000\n", QPoint(0, 0)},
        {"entirely off the screen", "Left=100000\nTop=100000\nWidth=6225\nHeight=3870\n",
         QPoint(-1, -1)},
        {"title bar above the screen", "Left=1500\nTop=-3000\nWidth=6225\nHeight=3870\n",
         QPoint(100, 0)},
    };
    for (const Case& c : cases) {
        WriteIni(Quiet("[Position]\n" + c.position));
        const QRect frame = RunOnce();
        ASSERT_FALSE(frame.isNull()) << c.name;
        EXPECT_TRUE(kScreen.contains(frame)) << c.name << ": " << frame.x() << "," << frame.y()
                                             << " " << frame.width() << "x" << frame.height();
        if (c.expected.x() >= 0) {
            EXPECT_EQ(frame.topLeft(), c.expected) << c.name;
        }
    }
}

// A double click on the title bar maximises the window and a second one gives it back: the
// stored frame, at the same place, after every cycle, also when the program started
// maximised (and so never showed its frame before), and the close saves that frame.
TEST_F(MainWindowOnX11, MaximiseAndRestoreGiveTheSameFrameBack) {
    const QByteArray place = "[Position]\nLeft=1500\nTop=1500\nWidth=7005\nHeight=4005\n";
    const QRect stored(100, 100, Px("7005"), Px("4005"));
    struct Case {
        const char* name;
        QByteArray position;
    } cases[] = {
        {"started normal", place},
        {"started maximised", place + "Window State=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(Quiet(c.position));
        Start();
        const QString id = WaitForWindow("Halvey's Kelvadon");
        ASSERT_FALSE(id.isEmpty()) << program_.readAll().toStdString();
        // The frame once it has held still for a moment where `done` says it goes.
        auto settled = [&](const std::function<bool(const QRect&)>& done) {
            QDeadlineTimer deadline(kWaitMs);
            QRect last;
            int still = 0;
            while (!deadline.hasExpired()) {
                const QRect now = desktop_->FrameGeometry(id);
                still = now == last ? still + 1 : 0;
                last = now;
                if (still >= 3 && done(now)) return now;
                QThread::msleep(60);
            }
            return last;
        };
        auto isMaximised = [](const QRect& r) { return r.width() == kScreen.width(); };
        // A double click the window manager took as two single clicks (a busy machine) is
        // given again.
        auto toggle = [&](bool toMaximised) {
            QRect now = desktop_->FrameGeometry(id);
            for (int attempt = 0; attempt < 3 && isMaximised(now) != toMaximised; ++attempt) {
                EXPECT_TRUE(desktop_->Click(QPoint(now.center().x(), now.top() + 8), 2));
                now = settled([&](const QRect& r) { return isMaximised(r) == toMaximised; });
            }
            return now;
        };
        if (isMaximised(settled([](const QRect&) { return true; }))) {
            const QRect back = toggle(false);
            EXPECT_EQ(back, stored) << back.x() << "," << back.y() << " " << back.width() << "x"
                                    << back.height();
        }
        for (int cycle = 1; cycle <= 2; ++cycle) {
            SCOPED_TRACE(cycle);
            ASSERT_TRUE(isMaximised(toggle(true)));
            const QRect back = toggle(false);
            EXPECT_EQ(back, stored) << back.x() << "," << back.y() << " " << back.width() << "x"
                                    << back.height();
        }
        Quit(id);
        EXPECT_EQ(StoredPoint(), stored.topLeft());
        EXPECT_EQ(QSize(Px(Stored("Width")), Px(Stored("Height"))), stored.size());
    }
}

TEST_F(MainWindowOnX11, CaptionsAreTheWindowsOwn) {
    // No account yet: the personal details dialog opens over the main window.
    WriteIni("[Options]\nConnect=0\n");
    Start();
    const QString dialog = WaitForWindow("Personal Details");
    EXPECT_FALSE(dialog.isEmpty()) << "no window named exactly \"Personal Details\"";
    if (!dialog.isEmpty()) {
        EXPECT_TRUE(desktop_->Keys(dialog, "Escape"));
    }
    const QString main = WaitForWindow("Halvey's Kelvadon");
    ASSERT_FALSE(main.isEmpty());
    Quit(main);
}

}  // namespace
