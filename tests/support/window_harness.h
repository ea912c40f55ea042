// What a test of the main window (or of the dialogs and settings it opens) needs around it: a
// private settings folder, the recording prompts, sound player and program starter, and the
// window itself.
//
// Typical use, as the base of a fixture:
//     class MyTest : public ::testing::Test, protected WindowHarness {
//       protected:
//         void SetUp() override {
//             ASSERT_TRUE(config.isValid());
//             MakeWindow();
//             UseAccount("bob", "secret", server.port());
//         }
//     };
//
// The members are constructed in the order they are declared and destroyed the other way
// round: the window goes first, then XDG_CONFIG_HOME gets its old value back, then the
// settings folder is removed. A fixture that owns a server (or anything else the window's
// session uses) destroys it before the base class, so it ends the window first with
// `window.reset()` in TearDown. Create and destroy the harness on the main thread.
#pragma once

#include <QFile>
#include <QList>
#include <QTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "support/scoped_env.h"
#include "support/scripted_prompts.h"

namespace kel {
class FrmSend;
}

namespace kel::test {

struct WindowHarness {
    // The settings folder; XDG_CONFIG_HOME names it while the harness lives, so the program
    // never reads or writes the user's own settings. Check config.isValid() in SetUp.
    QTemporaryDir config;
    ScopedEnv configHome{"XDG_CONFIG_HOME", config.path().toUtf8()};
    // The per-user data folder (the ids of the messages of the last check), inside it too;
    // a window made again in the same test finds what the earlier one left, as after a
    // restart.
    ScopedEnv dataHome{"XDG_DATA_HOME", (config.path() + "/data").toUtf8()};

    // The temporary folder; TMPDIR names it while the harness lives, so that the message files
    // a session makes can be listed (TempFiles) and are removed with it.
    QTemporaryDir temp;
    ScopedEnv tmpDir{"TMPDIR", QFile::encodeName(temp.path())};

    ScriptedPrompts prompts;
    RecordingSound sound;
    RecordingStarter starter;
    ScriptedKeys keys;
    Services services{&prompts, &sound, &starter, &keys};

    // Empty until MakeWindow; tests of dialogs and settings use the harness without one.
    std::unique_ptr<FrmMain> window;

    // Timers that drive the window from inside its waits (When); declared after the window,
    // so they end first. A fixture clears them in TearDown before it resets the window.
    std::vector<std::unique_ptr<QTimer>> drivers;

    // Runs `act` once `when` holds, from a timer that polls every millisecond, so that it
    // runs inside the program's waits. Returns the timer (kept in `drivers`).
    QTimer& When(std::function<bool()> when, std::function<void()> act);

    // Clicks the status window's Stop, as a user does.
    void Stop();

    // Makes the main window on `services` (replacing any earlier one) and returns it. It is
    // not shown and has not started: the caller calls show() or Start() as the test needs.
    FrmMain& MakeWindow();

    // Sets up the account `user`@127.0.0.1 with `password` and checks Save password, so that
    // a connection logs in without asking. A `port` other than 0 becomes the POP3 port; 0
    // leaves it for the test to set once its server is known. Needs the window.
    void UseAccount(const QString& user, const QString& password, quint16 port = 0);

    // The window of a session test: made, with the account u@127.0.0.1 and password p (its
    // port left for the test's server), `viewer` as the text viewer and Read messages in
    // text viewer checked (so that Read and Read top start it; a test of the message window
    // unchecks it), in the disconnected state and shown.
    void ShowSessionWindow(const QString& viewer = QStringLiteral("viewer"));

    // Writes `text` as the file `path`, making its folder first and replacing the file; a
    // file that can not be written fails the test.
    void WriteSettings(const QString& path, const QByteArray& text);
    // WriteSettings on the default settings file, where the program looks for it (inside
    // the settings folder).
    void WriteDefault(const QByteArray& text);

    // The names of the program's temporary files (KEL*) in the harness's temporary folder.
    QStringList TempFiles() const;

    // Presses the connect button with the mouse, as a user does, and returns once the
    // dialogue it started (the whole mail check) has ended (Settle); while a dialogue runs
    // already, the click is refused and it returns at once.
    void ClickConnect();
    // Waits (running the event loop) until the window's session runs no dialogue, for at most
    // `timeoutMs`; a command returns as soon as it has started its dialogue. False, with a
    // test failure, when one still runs then.
    bool Settle(int timeoutMs = 30000);

    // Opens a new compose window of the window, shown, writes `to`, `subject` and `body`
    // into it and clicks Send with the mouse, and waits until that send has ended (ClickSend).
    void SendNewMail(const QString& to, const QString& subject, const QString& body);
    // Selects exactly the list rows `rows` (0-based, each must exist); an empty list leaves
    // nothing selected.
    void Select(std::initializer_list<int> rows);

    // The list lines as shown, top to bottom.
    QStringList ListLines() const;
    // The message number each list line stands for, top to bottom.
    QList<int> ListNumbers() const;
};

// Clicks Send in `send` with the mouse and waits, at most `timeoutMs`, until the send the
// click started has ended with all it shows (FrmSend::SendEnded) or the window has been
// destroyed. False at the deadline, and when the click started no send (one was running).
bool ClickSend(FrmSend* send, int timeoutMs = 60000);

}  // namespace kel::test
