// A private X11 desktop for tests that need a real window manager: Xvfb on a display number
// it picks itself (-displayfd), with openbox managing it, and the tools that look at it from
// outside (xdotool, xwininfo, xprop). Nothing of the user's own display is touched.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>

namespace kel::test {

class X11Desktop {
  public:
    // The screen the desktop has, in pixels, at 96 dots per inch.
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    // True when Xvfb, openbox, xdotool, xwininfo and xprop are all on PATH; `missing` names
    // the first one that is not.
    static bool ToolsAvailable(QString* missing = nullptr);

    // Starts Xvfb and openbox and waits (a few seconds at most) until openbox manages the
    // screen. Check Running() after.
    X11Desktop();
    // Ends openbox and Xvfb.
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool Running() const { return running_; }
    QString Display() const { return display_; }  // ":N"
    // What went wrong while starting, for a test's failure message.
    QString Error() const { return error_; }

    // An environment for a program shown on this desktop: DISPLAY set, Qt on xcb.
    QProcessEnvironment Environment() const;

    // Runs `program` with `arguments` on this display and returns its standard output, or ""
    // when it failed or took more than `timeoutMs`.
    QString Tool(const QString& program, const QStringList& arguments, int timeoutMs = 3000) const;

    // The ids of the visible windows whose WM_CLASS matches `windowClass`.
    QStringList VisibleWindows(const QString& windowClass) const;
    // The window's name (_NET_WM_NAME as the program set it).
    QString WindowName(const QString& id) const;
    // The frame rectangle of a managed window: its client area from xwininfo, grown by the
    // window manager's _NET_FRAME_EXTENTS. Null until the window manager has framed it.
    QRect FrameGeometry(const QString& id) const;
    // Gives the window the focus and types `keys` (xdotool's key names, "ctrl+q").
    bool Keys(const QString& id, const QString& keys) const;
    // Moves the pointer to `at` (screen pixels) and clicks the left button `count` times, as
    // fast as a double click.
    bool Click(const QPoint& at, int count = 1) const;

  private:
    bool RunTool(const QString& program, const QStringList& arguments, int timeoutMs,
                 QString* output) const;

    std::unique_ptr<QProcess> xvfb_;
    std::unique_ptr<QProcess> wm_;
    QString display_;
    QString error_;
    bool running_ = false;
};

// A test suite whose tests share one desktop: started by the suite's first test, ended with
// the suite. Tests skip (or fail, where the servers are required) when Xvfb, openbox or the
// tools are missing.
class SharedDesktopTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    void SetUp() override;

    static inline X11Desktop* desktop_ = nullptr;
};

}  // namespace kel::test
