// Prompts for tests: records everything the program shows and answers from a script.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <deque>
#include <functional>
#include <optional>

#include "platform/desktop_notifier.h"
#include "platform/prompts.h"

namespace kel::test {

// One message box the program showed. `text` has its CR / CR LF line breaks turned into LF.
struct ShownMessage {
    QString title;
    QString text;
    MsgIcon icon = MsgIcon::None;
    MsgButtons buttons = MsgButtons::Ok;
    bool withoutFocus = false;  // shown by NoticeWithoutFocus or ShowWithoutWaiting
    bool waits = true;          // false: shown by ShowWithoutWaiting
    bool awaited = false;       // asked through an awaitable form (Ask, NoticeWithoutFocusLater)
};

// A box shown by ShowWithoutWaiting that the test has not closed yet.
struct WaitingBox {
    QString key;
    ShownMessage shown;  // as last updated
    std::function<void(MsgResult)> closed;
};

class ScriptedPrompts : public Prompts {
public:
    // Answers for the next message boxes, in order; when the queue is empty a box is
    // answered with its default button.
    void AnswerNext(MsgResult answer) { answers_.push_back(answer); }
    // Answers for input boxes (nullopt = Cancel) and file dialogs ("" = cancelled).
    void AnswerNextInput(std::optional<QString> answer) { inputs_.push_back(std::move(answer)); }
    void AnswerNextFile(const QString& path) { files_.push_back(path); }
    // Answers for folder dialogs ("" = cancelled); their titles are recorded.
    void AnswerNextFolder(const QString& path) { folders_.push_back(path); }

    // How a modal window is handled: the handler for its objectName runs with the window
    // (it may fill fields and click buttons) and its result is returned. A window without
    // a handler is rejected and recorded as unexpected.
    using ModalHandler = std::function<int(QWidget&)>;
    void OnModal(const QString& objectName, ModalHandler handler);
    // Handlers used once each, in order, before the per-name ones.
    void OnNextModal(ModalHandler handler) { nextModal_.push_back(std::move(handler)); }

    // A callback run whenever a message box is shown, before it is answered (for tests that
    // act in the middle of a dialogue).
    std::function<void(const ShownMessage&)> onMessage;

    const QVector<ShownMessage>& Messages() const { return messages_; }
    QStringList MessageTexts() const;
    const QStringList& Modals() const { return modals_; }
    const QStringList& UnexpectedModals() const { return unexpectedModals_; }
    const QVector<QPair<QString, QString>>& Inputs() const { return inputQuestions_; }
    const QStringList& FileFilters() const { return fileFilters_; }
    const QStringList& FolderTitles() const { return folderTitles_; }
    int Beeps() const { return beeps_; }
    void Clear();

    MsgResult MessageBox(const QString& title, const QString& text, MsgIcon icon,
                         MsgButtons buttons, MsgResult defaultButton) override;
    std::optional<QString> InputBox(const QString& title, const QString& question,
                                    const QString& defaultAnswer) override;
    QString OpenFile(QWidget* owner, const QString& filter) override;
    QString ChooseFolder(QWidget* owner, const QString& title) override;
    int RunModal(QWidget& window) override;
    // The awaitable forms answer at once, from the same queues, and are recorded as the
    // blocking ones are (a message box with `awaited` set).
    QCoro::Task<MsgResult> Ask(QString title, QString text, MsgIcon icon,
                               MsgButtons buttons = MsgButtons::Ok,
                               MsgResult defaultButton = MsgResult::Ok) override;
    QCoro::Task<void> NoticeWithoutFocusLater(QString title, QString text, MsgIcon icon) override;
    void Beep() override { ++beeps_; }
    // Recorded as a message box with `withoutFocus` set (and answered from the same queue).
    void NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) override;
    // A new box is recorded in Messages() (withoutFocus set, waits cleared) and stays in
    // Waiting() until the test closes it; a call with the key of a waiting box updates that
    // box there and records nothing more.
    void ShowWithoutWaiting(const QString& key, const QString& title, const QString& text,
                            MsgIcon icon, MsgButtons buttons, MsgResult defaultButton,
                            std::function<void(MsgResult)> closed) override;
    // Shows the window and records its objectName.
    void ShowWindowWithoutFocus(QWidget& window) override;

    const QVector<WaitingBox>& Waiting() const { return waiting_; }
    // Closes the first waiting box whose text contains `text` with `answer`, as the user
    // would; false when none does.
    bool CloseWaiting(const QString& text, MsgResult answer);
    const QStringList& WindowsWithoutFocus() const { return windowsWithoutFocus_; }

private:
    std::deque<MsgResult> answers_;
    std::deque<std::optional<QString>> inputs_;
    std::deque<QString> files_;
    std::deque<QString> folders_;
    std::deque<ModalHandler> nextModal_;
    QVector<QPair<QString, ModalHandler>> modalHandlers_;
    QVector<ShownMessage> messages_;
    QStringList modals_;
    QStringList unexpectedModals_;
    QVector<QPair<QString, QString>> inputQuestions_;
    QStringList fileFilters_;
    QStringList folderTitles_;
    QVector<WaitingBox> waiting_;
    QStringList windowsWithoutFocus_;
    int beeps_ = 0;
    bool awaiting_ = false;  // an awaitable form is being answered
};

// Sound and program starting, recorded.
class RecordingSound : public SoundPlayer {
public:
    void Play(const QString& path) override { played.append(path); }
    QStringList played;
};

// The keyboard, as the test holds it.
class ScriptedKeys : public KeyboardState {
public:
    bool ShiftDown() const override { return shift; }
    bool shift = false;
};

class RecordingStarter : public ProcessStarter {
public:
    struct Start {
        QString program;
        QStringList arguments;
        ShowMode mode;
    };
    bool Start(const QString& program, const QStringList& arguments, ShowMode mode,
               FailureHandler onFailure) override {
        started.append({program, arguments, mode});
        failureHandlers.append(std::move(onFailure));
        return succeed;
    }
    QVector<struct Start> started;
    QVector<FailureHandler> failureHandlers;  // one per start, empty when none was given
    bool succeed = true;
};

// The desktop's notifications, recorded ("summary|body"); bodies are plain text.
class RecordingNotifier : public DesktopNotifier {
public:
    bool BodyMarkup() override { return false; }
    void Notify(const QString& summary, const QString& body) override {
        shown.append(summary + u'|' + body);
    }
    QStringList shown;
};

}  // namespace kel::test
