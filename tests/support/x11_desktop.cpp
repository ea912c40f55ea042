/*
 * Starts a virtual X server and a window manager as child processes, and watches and drives
 * programs on them through command line tools. The constructor first reads the display number from
 * Xvfb, then polls the root window until openbox has announced itself, and only then sets
 * running_. Queries go through Tool and input through RunTool, both with the variables from
 * Environment, so they reach this display and not the one the tests were started from.
 * SharedDesktopTest makes one desktop in the first SetUp that needs it and keeps it for the suite.
 */
#include "support/x11_desktop.h"

#include "support/server_requirements.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace kel::test {

namespace {

// One budget in milliseconds for both starts: if Xvfb takes 4 s, openbox has 6 s left.
constexpr int kStartMs = 10000;

}  // namespace

bool X11Desktop::ToolsAvailable(QString* missing) {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            if (missing) *missing = QLatin1String(tool);
            return false;
        }
    }
    return true;
}

X11Desktop::X11Desktop() {
    xvfb_ = std::make_unique<QProcess>();
    // -displayfd 1: Xvfb takes the first free display number and writes it to its output.
    xvfb_->start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight),
                  QStringLiteral("-dpi"), QStringLiteral("96"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    QDeadlineTimer deadline(kStartMs);
    QByteArray out;
    // Reads on until the line end, so that a number arriving in two pieces is not taken half, as 1
    // for 12. An Xvfb that has exited ends the wait early.
    while (!deadline.hasExpired() && !out.contains('\n') &&
           xvfb_->state() != QProcess::NotRunning) {
        xvfb_->waitForReadyRead(100);
        out += xvfb_->readAllStandardOutput();
    }
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (!ok) {
        error_ = QStringLiteral("Xvfb gave no display number: ") +
                 QString::fromLocal8Bit(xvfb_->readAllStandardError());
        // Leaves running_ false and wm_ null, which the destructor allows for.
        return;
    }
    display_ = QStringLiteral(":%1").arg(number);

    wm_ = std::make_unique<QProcess>();
    // Environment() puts display_ into DISPLAY, so display_ has to be set before this.
    wm_->setProcessEnvironment(Environment());
    wm_->start(QStringLiteral("openbox"), {});
    // openbox announces itself on the root window once it manages the screen.
    while (!deadline.hasExpired() && wm_->state() != QProcess::NotRunning) {
        // Tool gives "" when xprop fails, so a failed query just counts as not ready yet and is
        // tried again.
        if (Tool(QStringLiteral("xprop"),
                 {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                .contains(QLatin1String("window id"))) {
            running_ = true;
            return;
        }
        QThread::msleep(20);
    }
    error_ = QStringLiteral("openbox did not start on ") + display_;
}

X11Desktop::~X11Desktop() {
    // The window manager goes first, while its X server still runs. Each gets 3 s to end by itself
    // before it is killed.
    for (QProcess* process : {wm_.get(), xvfb_.get()}) {
        if (!process || process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
}

QProcessEnvironment X11Desktop::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    // Replaces the "offscreen" that the test main puts into this process's environment and that
    // would be inherited here; with it a Qt program would show no window on this display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The user's authority file belongs to another display.
    env.remove(QStringLiteral("XAUTHORITY"));
    return env;
}

// False on a timeout, a program that can't be started, a crash or an exit code other than 0;
// `output` is written only on success.
bool X11Desktop::RunTool(const QString& program, const QStringList& arguments, int timeoutMs,
                         QString* output) const {
    QProcess tool;
    tool.setProcessEnvironment(Environment());
    tool.start(program, arguments);
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(1000);
        return false;
    }
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) return false;
    if (output) *output = QString::fromLocal8Bit(tool.readAllStandardOutput());
    return true;
}

QString X11Desktop::Tool(const QString& program, const QStringList& arguments,
                         int timeoutMs) const {
    QString output;
    // A tool that succeeds without printing gives "" as well, so callers can't tell that from a
    // failure.
    return RunTool(program, arguments, timeoutMs, &output) ? output : QString();
}

QStringList X11Desktop::VisibleWindows(const QString& windowClass) const {
    return Tool(QStringLiteral("xdotool"),
                {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--class"), windowClass})
        .split(u'\n', Qt::SkipEmptyParts);
}

QString X11Desktop::WindowName(const QString& id) const {
    return Tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), id}).trimmed();
}

// The extents come in the order left, right, top, bottom. With 1, 1, 20, 5 and a client area of
// 400x300 at (101, 220), the result is 402x325 at (100, 200).
QRect X11Desktop::FrameGeometry(const QString& id) const {
    const QString extents = Tool(QStringLiteral("xprop"),
                                 {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    static const QRegularExpression four(
        QStringLiteral("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)"));
    const QRegularExpressionMatch e = four.match(extents);
    if (!e.hasMatch()) return QRect();
    const QString info = Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    auto field = [&info](const char* name) {
        // The sign is allowed because a window can lie partly beyond the left or top edge of the
        // screen.
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(":\\s*(-?\\d+)"));
        const QRegularExpressionMatch m = re.match(info);
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    const int left = e.captured(1).toInt(), right = e.captured(2).toInt();
    const int top = e.captured(3).toInt(), bottom = e.captured(4).toInt();
    return QRect(field("Absolute upper-left X") - left, field("Absolute upper-left Y") - top,
                 field("Width") + left + right, field("Height") + top + bottom);
}

bool X11Desktop::Keys(const QString& id, const QString& keys) const {
    // windowactivate needs the window manager, which this desktop has.
    return RunTool(QStringLiteral("xdotool"),
                   {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id,
                    QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys},
                   3000, nullptr);
}

bool X11Desktop::Click(const QPoint& at, int count) const {
    return RunTool(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(count),
                    QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("1")},
                   3000, nullptr);
}

void SharedDesktopTest::SetUp() {
    QString missing;
    KEL_REQUIRE_SERVER(X11Desktop::ToolsAvailable(&missing), missing.toStdString());
    // A desktop that failed to start is kept too, so later tests of the suite fail at once with
    // the same error instead of waiting again.
    if (!desktop_) desktop_ = new X11Desktop;
    ASSERT_TRUE(desktop_->Running()) << desktop_->Error().toStdString();
}

}  // namespace kel::test
