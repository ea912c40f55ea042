// The program's one door to the person in front of the screen.
//
// Every message box, input box, file-open dialog, modal window and the system beep goes
// through a Prompts object that the caller is handed at construction. The program uses the
// widget-backed implementation (widget_prompts.h); tests hand in a scripted one that records
// what was shown and answers from a script, so no test waits on a person.
//
// This header is part of the core library and must not pull in Qt Widgets: QWidget is only
// forward-declared.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace kel {

enum class MsgIcon { None, Critical, Exclamation, Question };
enum class MsgButtons { Ok, YesNo, YesNoCancel };
enum class MsgResult { Ok, Yes, No, Cancel };

// The caption every message box of the program carries.
inline const QString kAppTitle = QStringLiteral("Halvey's Kelvadon");

// Line break inside message texts. Texts are joined with CR (or CR LF); implementations show
// either as a line break.
inline const QString kCR = QStringLiteral("\r");

class Prompts;

// An error as the program reports every error: the system beep, then a message box with the
// program's title, the critical icon and an OK button.
void ShowError(Prompts& prompts, const QString& text);

class Prompts {
public:
    virtual ~Prompts() = default;

    // Shows a modal message box and returns the button the user chose. `defaultButton` is the
    // button that Enter presses; when it is not one of `buttons`, the first button is the
    // default. Closing the box without a button gives Cancel for YesNoCancel, No for YesNo
    // and Ok for Ok.
    virtual MsgResult MessageBox(const QString& title, const QString& text, MsgIcon icon,
                                 MsgButtons buttons = MsgButtons::Ok,
                                 MsgResult defaultButton = MsgResult::Ok) = 0;

    // Asks for one line of text. Returns the text, or nullopt when the user cancelled.
    virtual std::optional<QString> InputBox(const QString& title, const QString& question,
                                            const QString& defaultAnswer) = 0;

    // File-open dialog. `filter` is "Description|pattern" (for instance "WAV files|*.wav").
    // Returns the chosen absolute path, or an empty string when cancelled.
    virtual QString OpenFile(QWidget* owner, const QString& filter) = 0;

    // Folder dialog titled `title`, for saving files into (Save as of an attachment).
    // Returns the chosen folder's absolute path, or an empty string when cancelled.
    virtual QString ChooseFolder(QWidget* owner, const QString& title) = 0;

    // Runs `window` modally and returns when it has closed. Returns the dialog result
    // (QDialog::Accepted or Rejected) for dialogs, 0 for other windows. The window is not
    // deleted; its owner keeps it.
    virtual int RunModal(QWidget& window) = 0;

    // The same three questions for a coroutine: the caller is suspended until the user has
    // answered, and the thread's event loop runs on meanwhile (other dialogues, timers,
    // Stop), with no nested loop. The results are those of MessageBox, InputBox and
    // RunModal. These defaults answer through the blocking forms (right for prompts that
    // answer at once, as a script does); the program's prompts override them.
    virtual QCoro::Task<MsgResult> Ask(QString title, QString text, MsgIcon icon,
                                       MsgButtons buttons = MsgButtons::Ok,
                                       MsgResult defaultButton = MsgResult::Ok) {
        co_return MessageBox(title, text, icon, buttons, defaultButton);
    }
    virtual QCoro::Task<std::optional<QString>> AskText(QString title, QString question,
                                                        QString defaultAnswer) {
        co_return InputBox(title, question, defaultAnswer);
    }
    virtual QCoro::Task<int> RunWindow(QWidget& window) { co_return RunModal(window); }

    // The system beep that goes before an error message.
    virtual void Beep() = 0;

    // A notice (OK button) that does not take the keyboard from whatever has it: the box
    // appears without being activated and the program's windows are not raised, so a user
    // typing in another program goes on typing there. Clicking the box activates it as
    // usual. Waits, like MessageBox, until it is closed. By default the same as MessageBox.
    virtual void NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) {
        MessageBox(title, text, icon);
    }
    // The same notice for a coroutine, suspended until the box is closed (see Ask). By
    // default through NoticeWithoutFocus.
    virtual QCoro::Task<void> NoticeWithoutFocusLater(QString title, QString text, MsgIcon icon) {
        NoticeWithoutFocus(title, text, icon);
        co_return;
    }

    // The boxes and windows of work the user did not start (a check the period timer
    // started). None of them waits or is modal, and none takes the keyboard from whatever
    // has it: each appears without being activated and takes no keys until the user clicks
    // into it or activates it.
    //
    // A message box as MessageBox shows it, under `key`. While a box shown under the same
    // key is still open, no second one appears: the open box takes the new title and text.
    // `closed` (may be empty) runs once, from the event loop, when the user closes the box,
    // with the button chosen (closing it without a button answers as MessageBox does); the
    // `closed` of a call that updated an open box is dropped.
    virtual void ShowWithoutWaiting(const QString& key, const QString& title, const QString& text,
                                    MsgIcon icon, MsgButtons buttons, MsgResult defaultButton,
                                    std::function<void(MsgResult)> closed) = 0;
    // Shows `window` (a top-level window) as above and returns at once; its owner keeps it
    // and learns the answer from the window's own signals.
    virtual void ShowWindowWithoutFocus(QWidget& window) = 0;
    // Whether the prompts now serve work the user did not start, so that a window that
    // would be shown normally goes through ShowWindowWithoutFocus instead. False here.
    virtual bool InBackground() const { return false; }
    // A question for work that may not wait. Returns the answer once it is known: at once
    // for work the user started (MessageBox), and for work in the background the answer the
    // user gave in the box of an earlier call with the same title and text (it is then
    // forgotten). nullopt when the answer is not known yet: the box has been shown, or is
    // still open, and the caller goes on without it and asks again later. Here: MessageBox.
    virtual std::optional<MsgResult> QuestionWithoutWaiting(const QString& title,
                                                            const QString& text, MsgIcon icon,
                                                            MsgButtons buttons,
                                                            MsgResult defaultButton) {
        return MessageBox(title, text, icon, buttons, defaultButton);
    }
};

// Plays a notification sound without waiting for it to end. A missing or unplayable file,
// or no audio device, is silent.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void Play(const QString& path) = 0;
};

// How a started program's window should appear, as a hint to the desktop.
enum class ShowMode { Normal, Minimized };

// How a started program ended when it did not end well.
struct ProgramFailure {
    int exitCode = 0;  // its exit code when it exited, else 0
    int signal = 0;    // the signal that ended it, else 0
    // The end of what it wrote to its standard output and standard error, interleaved as
    // written: at most ProcessStarter::kOutputTail bytes, undecoded and untrusted.
    QByteArray output;
};

// Starts another program without a shell and without waiting for it. `program` is looked up
// on PATH when it has no slash. Returns false when it could not be started (missing, not
// executable).
//
// With `onFailure` set, the program's output is collected (its last kOutputTail bytes) and,
// when it ends with an exit code other than 0 or through a signal, `onFailure` is called
// once, from the event loop, after Start has long returned; never when it ends well, and
// never after the starter is gone. Without it the program keeps the caller's standard
// streams and nothing watches it.
class ProcessStarter {
public:
    static constexpr qsizetype kOutputTail = 4096;
    using FailureHandler = std::function<void(const ProgramFailure&)>;

    virtual ~ProcessStarter() = default;
    virtual bool Start(const QString& program, const QStringList& arguments, ShowMode mode,
                       FailureHandler onFailure = {}) = 0;
};

class CertificatePrompt;  // platform/certificate_trust.h

// Whether a modifier key is held down at this moment (the real keyboard, not the last event).
class KeyboardState {
public:
    virtual ~KeyboardState() = default;
    virtual bool ShiftDown() const = 0;
};

// The outside facilities a window needs. The owner of the window keeps these alive for the
// window's whole life.
class Keyring;
class DesktopNotifier;

struct Services {
    Prompts* prompts = nullptr;
    SoundPlayer* sound = nullptr;
    ProcessStarter* processes = nullptr;
    KeyboardState* keys = nullptr;  // null: the keyboard of the running application
    Keyring* keyring = nullptr;     // null: saved passwords stay in the settings file
    DesktopNotifier* notifier = nullptr;  // null: no desktop notifications
    // Asks about a server certificate that did not verify; null: the certificate window.
    CertificatePrompt* certificates = nullptr;
    // The local time now (what the message list takes as today); null: the system clock.
    std::function<QDateTime()> now = nullptr;
};

inline void ShowError(Prompts& prompts, const QString& text) {
    prompts.Beep();
    prompts.MessageBox(kAppTitle, text, MsgIcon::Critical);
}

}  // namespace kel
