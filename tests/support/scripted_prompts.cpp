/*
 * Plays the user in tests: prompts are recorded and answered from queues and handlers that the
 * test filled beforehand. Message boxes, notices and non-waiting boxes share one record and the
 * onMessage callback, but a non-waiting box takes no queued answer and stays in waiting_ until
 * CloseWaiting runs its callback. The awaitable forms raise awaiting_ and call the blocking ones,
 * which read and lower it.
 */
#include "support/scripted_prompts.h"

#include <utility>

#include <QDialog>
#include <QWidget>

namespace kel::test {

namespace {

// CR LF goes first: replacing the lone CR first would turn "a\r\nb" into two line breaks instead
// of one.
QString Normalised(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// The first path of `queue`, removed from it; empty (a cancelled dialog) when none is left.
QString TakeNext(std::deque<QString>& queue) {
    if (queue.empty()) return QString();
    QString path = std::move(queue.front());
    queue.pop_front();
    return path;
}

}  // namespace

void ScriptedPrompts::OnModal(const QString& objectName, ModalHandler handler) {
    modalHandlers_.append({objectName, std::move(handler)});
}

QStringList ScriptedPrompts::MessageTexts() const {
    QStringList texts;
    for (const ShownMessage& m : messages_) texts.append(m.text);
    return texts;
}

// Forgets only what was recorded: queued answers, modal handlers, onMessage and the boxes in
// waiting_ stay.
void ScriptedPrompts::Clear() {
    messages_.clear();
    modals_.clear();
    unexpectedModals_.clear();
    inputQuestions_.clear();
    fileFilters_.clear();
    folderTitles_.clear();
    windowsWithoutFocus_.clear();
    beeps_ = 0;
}

MsgResult ScriptedPrompts::MessageBox(const QString& title, const QString& text, MsgIcon icon,
                                      MsgButtons buttons, MsgResult defaultButton) {
    ShownMessage shown{title, Normalised(text), icon, buttons};
    shown.awaited = std::exchange(awaiting_, false);
    messages_.append(shown);
    // The box is recorded but its answer not yet taken, so the callback may still queue that
    // answer with AnswerNext.
    if (onMessage) onMessage(shown);
    if (!answers_.empty()) {
        const MsgResult answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    if (buttons == MsgButtons::Ok) return MsgResult::Ok;
    // Reached only with buttons other than plain Ok: a default of Ok, which Ask passes when its
    // caller names none, becomes Yes.
    if (defaultButton == MsgResult::Ok) return MsgResult::Yes;
    return defaultButton;
}

void ScriptedPrompts::NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) {
    ShownMessage shown{title, Normalised(text), icon, MsgButtons::Ok};
    shown.withoutFocus = true;
    shown.awaited = std::exchange(awaiting_, false);
    messages_.append(shown);
    if (onMessage) onMessage(shown);
    // Nothing is returned, yet a queued answer is used up, so a test that scripts answers must
    // count notices too.
    if (!answers_.empty()) answers_.pop_front();
}

void ScriptedPrompts::ShowWithoutWaiting(const QString& key, const QString& title,
                                         const QString& text, MsgIcon icon, MsgButtons buttons,
                                         MsgResult, std::function<void(MsgResult)> closed) {
    ShownMessage shown{title, Normalised(text), icon, buttons};
    shown.withoutFocus = true;
    shown.waits = false;
    for (WaitingBox& box : waiting_) {
        if (box.key != key) continue;
        // The box keeps its first callback: the `closed` passed with an update is dropped, and
        // onMessage does not run.
        box.shown = shown;
        return;
    }
    messages_.append(shown);
    waiting_.append({key, shown, std::move(closed)});
    if (onMessage) onMessage(shown);
}

bool ScriptedPrompts::CloseWaiting(const QString& text, MsgResult answer) {
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (!waiting_[i].shown.text.contains(text)) continue;
        // Taken out before the callback runs, because the callback may show a new box and so
        // change waiting_.
        const WaitingBox box = waiting_.takeAt(i);
        if (box.closed) box.closed(answer);
        return true;
    }
    return false;
}

void ScriptedPrompts::ShowWindowWithoutFocus(QWidget& window) {
    windowsWithoutFocus_.append(window.objectName());
    window.show();
}

QCoro::Task<MsgResult> ScriptedPrompts::Ask(QString title, QString text, MsgIcon icon,
                                            MsgButtons buttons, MsgResult defaultButton) {
    awaiting_ = true;
    co_return MessageBox(title, text, icon, buttons, defaultButton);
}

QCoro::Task<void> ScriptedPrompts::NoticeWithoutFocusLater(QString title, QString text,
                                                           MsgIcon icon) {
    awaiting_ = true;
    NoticeWithoutFocus(title, text, icon);
    co_return;
}

std::optional<QString> ScriptedPrompts::InputBox(const QString& title, const QString& question,
                                                 const QString& defaultAnswer) {
    inputQuestions_.append({title, Normalised(question)});
    if (inputs_.empty()) return defaultAnswer;
    const bool cancelled = !inputs_.front().has_value();
    const QString text = inputs_.front().value_or(QString());
    inputs_.pop_front();
    if (cancelled) return std::nullopt;
    return text;
}

QString ScriptedPrompts::OpenFile(QWidget*, const QString& filter) {
    fileFilters_.append(filter);
    return TakeNext(files_);
}

QString ScriptedPrompts::ChooseFolder(QWidget*, const QString& title) {
    folderTitles_.append(title);
    return TakeNext(folders_);
}

int ScriptedPrompts::RunModal(QWidget& window) {
    modals_.append(window.objectName());
    ModalHandler handler;
    if (!nextModal_.empty()) {
        // Removed before it runs, so a modal window opened from inside this handler gets the next
        // one in the queue.
        handler = std::move(nextModal_.front());
        nextModal_.pop_front();
    } else {
        // There is no break: of two handlers registered for one name, the later one wins.
        for (const auto& [name, h] : modalHandlers_)
            if (name == window.objectName()) handler = h;
    }
    if (!handler) {
        unexpectedModals_.append(window.objectName());
        if (auto* dialog = qobject_cast<QDialog*>(&window)) dialog->reject();
        return QDialog::Rejected;
    }
    // Shown as the real program would, so that widgets have their geometry and focus.
    window.show();
    const int result = handler(window);
    window.hide();
    // A dialog reports its own result, so its handler must accept or reject it; the handler's
    // return value counts only for other windows.
    if (auto* dialog = qobject_cast<QDialog*>(&window)) return dialog->result();
    return result;
}

}  // namespace kel::test
