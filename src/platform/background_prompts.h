// The prompts of work the user did not start: a check that the period timer started may
// find the user typing in another program, or away from the desk. Nothing it shows may take
// the keyboard, and nothing it asks may hold the work (the rules, the end of the session,
// the next check) until someone answers.
//
// BackgroundPrompts stands in front of the program's prompts. While its `inBackground`
// test holds it turns every prompt into one that neither waits nor takes the keyboard
// (Prompts::ShowWithoutWaiting); otherwise it passes every call on unchanged, so work the
// user started keeps its modal boxes, which take the focus.
#pragma once

#include <QHash>
#include <QSet>
#include <functional>
#include <memory>

#include "platform/prompts.h"

namespace kel {

class BackgroundPrompts : public Prompts {
public:
    // `inner` outlives this object. `inBackground` says whether the work under way is the
    // user's (false) or not (true); it is asked at each call.
    BackgroundPrompts(Prompts& inner, std::function<bool()> inBackground);
    ~BackgroundPrompts() override;

    // Told when a background question has been put to the user (its box is being shown):
    // `key` names it, `summary` is the box's title and `detail` its text; and, with the same
    // key, when that box has closed. Either may be empty.
    std::function<void(const QString& key, const QString& summary, const QString& detail)> asked;
    std::function<void(const QString& key)> settled;

    // In the background:
    // - an OK box is shown without waiting and answers Ok. There is one box per title, icon
    //   and first line of the text: a later text with the same start (the next check's
    //   time-out, whatever the server said; the next "New mail arrived.") updates an open
    //   box instead of stacking another, so a period of errors leaves one box per error.
    // - a question answers as QuestionWithoutWaiting, and No (Cancel for Yes/No/Cancel)
    //   while its answer is not known.
    // - an input box answers Cancel, a file dialog none, and a modal window Rejected, all
    //   without showing anything: background work asks for no text, file, folder or window.
    MsgResult MessageBox(const QString& title, const QString& text, MsgIcon icon,
                         MsgButtons buttons = MsgButtons::Ok,
                         MsgResult defaultButton = MsgResult::Ok) override;
    std::optional<QString> InputBox(const QString& title, const QString& question,
                                    const QString& defaultAnswer) override;
    QString OpenFile(QWidget* owner, const QString& filter) override;
    QString ChooseFolder(QWidget* owner, const QString& title) override;
    int RunModal(QWidget& window) override;
    // The awaitable forms answer as the blocking ones above in the background, without
    // waiting (nothing there holds the work until someone answers); otherwise they are the
    // inner prompts' own awaitable forms.
    QCoro::Task<MsgResult> Ask(QString title, QString text, MsgIcon icon,
                               MsgButtons buttons = MsgButtons::Ok,
                               MsgResult defaultButton = MsgResult::Ok) override;
    QCoro::Task<std::optional<QString>> AskText(QString title, QString question,
                                                QString defaultAnswer) override;
    QCoro::Task<int> RunWindow(QWidget& window) override;
    QCoro::Task<void> NoticeWithoutFocusLater(QString title, QString text, MsgIcon icon) override;
    void Beep() override;
    void NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) override;
    void ShowWithoutWaiting(const QString& key, const QString& title, const QString& text,
                            MsgIcon icon, MsgButtons buttons, MsgResult defaultButton,
                            std::function<void(MsgResult)> closed) override;
    void ShowWindowWithoutFocus(QWidget& window) override;
    bool InBackground() const override;
    // In the background one question is open at a time: while its box is open every other
    // question gets nullopt without a box of its own, and is asked when the caller asks
    // again after that box has closed. So a mailbox of matching messages brings one box,
    // not one per message, and the same question is never shown twice at once. An answer
    // is kept until it is asked for, and only one per question.
    std::optional<MsgResult> QuestionWithoutWaiting(const QString& title, const QString& text,
                                                    MsgIcon icon, MsgButtons buttons,
                                                    MsgResult defaultButton) override;

    // Whether a background question's box is open now.
    bool QuestionOpen() const;

private:
    // Shared with the boxes' `closed` callbacks, which may run after this object has gone
    // (a box closed while the program ends).
    struct State {
        QString openQuestion;               // key of the open question's box; "" for none
        QHash<QString, MsgResult> answers;  // answered, not yet asked for again
    };
    Prompts& inner_;
    std::function<bool()> inBackground_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kel
