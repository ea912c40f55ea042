/*
 * Runs the inBackground_ test at each prompt that could wait or take the focus, and either hands
 * the call to inner_ or answers it on the spot. In the background, notices and OK boxes end in
 * MessageBox, which shows them under a key through inner_.ShowWithoutWaiting. Questions go through
 * state_: the first call marks the question open and returns no answer, the closing box files the
 * answer under the question's key, and a later call with the same title and text collects it. A
 * caller therefore learns the user's choice only by asking again.
 */
#include "platform/background_prompts.h"

#include <QRegularExpression>

namespace kel {

namespace {

// What a question answers while nobody has answered it: the choice that does nothing.
MsgResult NothingDone(MsgButtons buttons) {
    switch (buttons) {
        case MsgButtons::YesNo: return MsgResult::No;
        case MsgButtons::YesNoCancel: return MsgResult::Cancel;
        case MsgButtons::Ok: break;
    }
    return MsgResult::Ok;
}

}  // namespace

BackgroundPrompts::BackgroundPrompts(Prompts& inner, std::function<bool()> inBackground)
    : inner_(inner), inBackground_(std::move(inBackground)) {}

BackgroundPrompts::~BackgroundPrompts() = default;

// An empty test counts as foreground work, so prompts then reach inner_ unchanged.
bool BackgroundPrompts::InBackground() const { return inBackground_ && inBackground_(); }

// A question's key starts with "question\n" and so is never empty, which leaves the empty string
// free to mean that no box is open.
bool BackgroundPrompts::QuestionOpen() const { return !state_->openQuestion.isEmpty(); }

MsgResult BackgroundPrompts::MessageBox(const QString& title, const QString& text, MsgIcon icon,
                                        MsgButtons buttons, MsgResult defaultButton) {
    if (!InBackground()) return inner_.MessageBox(title, text, icon, buttons, defaultButton);
    // For a Yes/No question the first check gets nullopt and so No; if the user then clicks Yes,
    // the next check with the same title and text gets Yes, and the check after that opens the box
    // again.
    if (buttons != MsgButtons::Ok)
        return QuestionWithoutWaiting(title, text, icon, buttons, defaultButton)
            .value_or(NothingDone(buttons));
    // The first line names what happened; what follows (a server's reply, a host) may
    // differ from check to check without making it another box.
    const QString first = text.section(QRegularExpression(QStringLiteral("[\r\n]")), 0, 0);
    // The "box" prefix keeps these keys apart from those of questions. "Time-out.\nhost a" and
    // "Time-out.\nhost b" under one title and icon give the same key.
    const QString key = QStringLiteral("box\n%1\n%2\n%3").arg(title).arg(int(icon)).arg(first);
    inner_.ShowWithoutWaiting(key, title, text, icon, MsgButtons::Ok, MsgResult::Ok, {});
    return MsgResult::Ok;
}

std::optional<MsgResult> BackgroundPrompts::QuestionWithoutWaiting(const QString& title,
                                                                   const QString& text,
                                                                   MsgIcon icon,
                                                                   MsgButtons buttons,
                                                                   MsgResult defaultButton) {
    // In the foreground this waits for the user, so the result then holds a value.
    if (!InBackground()) return inner_.MessageBox(title, text, icon, buttons, defaultButton);
    // The whole text is part of the key, unlike an OK box's, so an answer about one message is not
    // used for another whose text differs further down.
    const QString key = QStringLiteral("question\n") + title + u'\n' + text;
    // Looked up before the open-question test, so a filed answer is handed over even while another
    // question's box is open. Taking it out makes it count once.
    if (const auto known = state_->answers.constFind(key); known != state_->answers.cend()) {
        const MsgResult answer = *known;
        state_->answers.erase(known);
        return answer;
    }
    if (!state_->openQuestion.isEmpty()) return std::nullopt;
    // Marked open before anything is told or shown, so a question asked from within the asked
    // handler gets nullopt and no second box.
    state_->openQuestion = key;
    std::weak_ptr<State> weak = state_;
    // The callback holds copies and a weak pointer instead of this, because the box may close
    // after this object is destroyed; the answer is then dropped and settled is not called.
    auto told = settled;
    if (asked) asked(key, title, text);
    inner_.ShowWithoutWaiting(key, title, text, icon, buttons, defaultButton,
                              [weak, key, told](MsgResult answer) {
                                  const std::shared_ptr<State> state = weak.lock();
                                  if (!state) return;
                                  // The slot is freed and the answer filed before told runs, so a
                                  // settled handler that asks again at once finds this answer or
                                  // can open the next question.
                                  if (state->openQuestion == key) state->openQuestion.clear();
                                  state->answers.insert(key, answer);
                                  if (told) told(key);
                              });
    return std::nullopt;
}

std::optional<QString> BackgroundPrompts::InputBox(const QString& title, const QString& question,
                                                   const QString& defaultAnswer) {
    if (InBackground()) return std::nullopt;
    return inner_.InputBox(title, question, defaultAnswer);
}

QString BackgroundPrompts::OpenFile(QWidget* owner, const QString& filter) {
    if (InBackground()) return QString();
    return inner_.OpenFile(owner, filter);
}

QString BackgroundPrompts::ChooseFolder(QWidget* owner, const QString& title) {
    if (InBackground()) return QString();
    return inner_.ChooseFolder(owner, title);
}

int BackgroundPrompts::RunModal(QWidget& window) {
    if (InBackground()) return 0;  // QDialog::Rejected
    return inner_.RunModal(window);
}

QCoro::Task<MsgResult> BackgroundPrompts::Ask(QString title, QString text, MsgIcon icon,
                                              MsgButtons buttons, MsgResult defaultButton) {
    // MessageBox returns at once in the background, so the coroutine finishes here without
    // suspending.
    if (InBackground()) co_return MessageBox(title, text, icon, buttons, defaultButton);
    co_return co_await inner_.Ask(std::move(title), std::move(text), icon, buttons,
                                  defaultButton);
}

QCoro::Task<std::optional<QString>> BackgroundPrompts::AskText(QString title, QString question,
                                                               QString defaultAnswer) {
    if (InBackground()) co_return std::nullopt;
    co_return co_await inner_.AskText(std::move(title), std::move(question),
                                      std::move(defaultAnswer));
}

QCoro::Task<int> BackgroundPrompts::RunWindow(QWidget& window) {
    if (InBackground()) co_return 0;  // QDialog::Rejected
    co_return co_await inner_.RunWindow(window);
}

QCoro::Task<void> BackgroundPrompts::NoticeWithoutFocusLater(QString title, QString text,
                                                             MsgIcon icon) {
    if (InBackground()) {
        // The default buttons make this an OK box, so a notice and a message box with the same
        // title, icon and first line share one box.
        MessageBox(title, text, icon);
        co_return;
    }
    co_await inner_.NoticeWithoutFocusLater(std::move(title), std::move(text), icon);
}

void BackgroundPrompts::Beep() { inner_.Beep(); }

void BackgroundPrompts::NoticeWithoutFocus(const QString& title, const QString& text,
                                           MsgIcon icon) {
    if (InBackground()) {
        MessageBox(title, text, icon);
        return;
    }
    inner_.NoticeWithoutFocus(title, text, icon);
}

void BackgroundPrompts::ShowWithoutWaiting(const QString& key, const QString& title,
                                           const QString& text, MsgIcon icon, MsgButtons buttons,
                                           MsgResult defaultButton,
                                           std::function<void(MsgResult)> closed) {
    // Needs no background test, since it does not wait in either case. The caller's key and
    // callback go through as given and state_ is not involved.
    inner_.ShowWithoutWaiting(key, title, text, icon, buttons, defaultButton, std::move(closed));
}

void BackgroundPrompts::ShowWindowWithoutFocus(QWidget& window) {
    inner_.ShowWindowWithoutFocus(window);
}

}  // namespace kel
