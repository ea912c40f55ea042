/*
 * Drives the main window and the compose windows for tests through real mouse clicks and waits in
 * the event loop. A test makes the window first, then sets an account on it, then clicks; the
 * methods that work on the window need it to exist, except Settle, which accepts that there is
 * none. ClickConnect hands the mail check it starts to Settle, SendNewMail hands a filled compose
 * window to ClickSend, and the timers from When act while such waits run.
 */
#include "support/window_harness.h"
#include "support/list_rows.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/settings.h"
#include "platform/ini_file.h"
#include "sending/compose_window.h"

namespace kel::test {

FrmMain& WindowHarness::MakeWindow() {
    // The new window is built before the assignment destroys an earlier one, so for a moment both
    // exist on the same services.
    window = std::make_unique<FrmMain>(services);
    return *window;
}

void WindowHarness::UseAccount(const QString& user, const QString& password, quint16 port) {
    window->Config().Account = user + QStringLiteral("@127.0.0.1");
    if (port != 0) window->Config().Pop3Port = port;
    window->Config().PopPassword = password;
    window->MnuOptionsSavePassword->setChecked(true);
}

void WindowHarness::ShowSessionWindow(const QString& viewer) {
    MakeWindow();
    UseAccount(QStringLiteral("u"), QStringLiteral("p"));
    window->Config().TextViewer = viewer;
    window->MnuOptionsReadInViewer->setChecked(true);
    window->SetConnectedState(false);
    window->show();
}

void WindowHarness::WriteSettings(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed ASSERT leaves only this function; the caller carries on with the test already
    // marked as failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
}

void WindowHarness::WriteDefault(const QByteArray& text) {
    WriteSettings(ResolveSettingsPath(kDefaultIniName), text);
}

QStringList WindowHarness::TempFiles() const {
    return QDir(temp.path()).entryList({QStringLiteral("KEL*")}, QDir::Files);
}

QTimer& WindowHarness::When(std::function<bool()> when, std::function<void()> act) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(1);
    QTimer* t = timer.get();
    QObject::connect(t, &QTimer::timeout, [t, when = std::move(when), act = std::move(act)] {
        if (!when()) return;
        // Stopped before acting: `act` may run an event loop of its own, in which this timer would
        // fire again and run `act` a second time.
        t->stop();
        act();
    });
    t->start();
    drivers.push_back(std::move(timer));
    return *t;
}

void WindowHarness::Stop() { QTest::mouseClick(window->Status().CmdStop, Qt::LeftButton); }

void WindowHarness::SendNewMail(const QString& to, const QString& subject,
                                const QString& body) {
    FrmSend* send = window->Composer().NewWindow();
    send->show();
    send->TxtTo->setText(to);
    send->TxtSubject->setText(subject);
    send->TxtMsg->setPlainText(body);
    EXPECT_TRUE(ClickSend(send));
}

bool ClickSend(FrmSend* send, int timeoutMs) {
    QPointer<FrmSend> guard(send);
    bool ended = false;
    // Connected before the click, so that a send that ends during the click is noticed too.
    const QMetaObject::Connection told =
        QObject::connect(send, &FrmSend::SendEnded, [&ended] { ended = true; });
    QTest::mouseClick(send->BtnSend, Qt::LeftButton);
    const bool done = QTest::qWaitFor([&] { return ended || guard.isNull(); }, timeoutMs);
    // The slot writes to the local `ended`, so it must not outlive this call; a window kept after
    // the deadline could still send the signal.
    QObject::disconnect(told);
    return done;
}

void WindowHarness::ClickConnect() {
    // A click while a dialogue runs is refused at once; one that starts a dialogue returns
    // once it has ended.
    const bool busy = window->Session().DialogueRunning();
    QTest::mouseClick(window->BtnConnect, Qt::LeftButton);
    if (!busy) Settle();
}

bool WindowHarness::Settle(int timeoutMs) {
    // The event loop runs as the program's own does (no pause between turns, as QTest's waits
    // make), until the session says its dialogue has ended.
    if (window && window->Session().DialogueRunning()) {
        QEventLoop loop;
        QObject::connect(&window->Session(), &Pop3Session::DialoguesEnded, &loop, &QEventLoop::quit);
        // A session destroyed during the wait sends no end of dialogue, so its destruction ends
        // the loop as well.
        QObject::connect(&window->Session(), &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Asked anew through `window`, because the loop may have ended by timeout or because the
    // session went away.
    const bool ended = !window || !window->Session().DialogueRunning();
    EXPECT_TRUE(ended) << "the dialogue with the server did not end";
    return ended;
}

void WindowHarness::Select(std::initializer_list<int> rows) {
    SelectListRows(*window, QList<int>(rows));
}

QStringList WindowHarness::ListLines() const {
    QStringList lines;
    for (int row = 0; row < ListRows(*window); ++row)
        lines << ListRowText(*window, row);
    return lines;
}

QList<int> WindowHarness::ListNumbers() const {
    QList<int> numbers;
    for (int row = 0; row < ListRows(*window); ++row)
        numbers << ListRowNumber(*window, row);
    return numbers;
}

}  // namespace kel::test
