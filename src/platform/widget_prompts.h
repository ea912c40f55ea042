// Prompts shown with Qt's standard dialogs: the program's real door to the user.
#pragma once

#include <QHash>
#include <QPointer>

#include "platform/prompts.h"

class QMessageBox;

namespace kel {

// Every text these boxes show is plain text: nothing in it is taken as markup or opens a
// link, whoever wrote it. Texts are cut for display with CutForDisplay, so that a text of
// any length (a server's reply of a megabyte) shows at once as a box a person can read.
class WidgetPrompts : public Prompts {
public:
    WidgetPrompts() = default;
    // Closes the boxes shown without waiting that are still open.
    ~WidgetPrompts() override;
    WidgetPrompts(const WidgetPrompts&) = delete;
    WidgetPrompts& operator=(const WidgetPrompts&) = delete;

    MsgResult MessageBox(const QString& title, const QString& text, MsgIcon icon,
                         MsgButtons buttons = MsgButtons::Ok,
                         MsgResult defaultButton = MsgResult::Ok) override;
    std::optional<QString> InputBox(const QString& title, const QString& question,
                                    const QString& defaultAnswer) override;
    // "Executables|*.exe" offers folders and every file the user may run, whatever its name
    // (Linux programs carry no ending), in the widget-based dialog; any other filter offers
    // folders and the files matching its pattern.
    QString OpenFile(QWidget* owner, const QString& filter) override;
    // The widget-based folder dialog (the same on every desktop), folders only, opened in the
    // folder chosen last in this run, else the downloads folder, else the home folder.
    QString ChooseFolder(QWidget* owner, const QString& title) override;
    int RunModal(QWidget& window) override;
    // The awaitable forms show the same boxes application-modal, as the blocking forms do,
    // but with show() instead of exec(): the caller is suspended and resumed from the event
    // loop once the box has closed, and nothing waits meanwhile. A box is owned by the
    // active window; when that window is destroyed while the box is up, the box goes with it
    // and the caller is resumed with the answer of closing the box (MsgResult as MessageBox
    // says, nullopt for AskText). RunWindow shows `window` application-modal and resumes
    // its caller once the window is hidden or destroyed (Rejected, 0, when destroyed); its
    // modality is set back afterwards.
    QCoro::Task<MsgResult> Ask(QString title, QString text, MsgIcon icon,
                               MsgButtons buttons = MsgButtons::Ok,
                               MsgResult defaultButton = MsgResult::Ok) override;
    QCoro::Task<std::optional<QString>> AskText(QString title, QString question,
                                                QString defaultAnswer) override;
    QCoro::Task<int> RunWindow(QWidget& window) override;
    QCoro::Task<void> NoticeWithoutFocusLater(QString title, QString text, MsgIcon icon) override;
    void Beep() override;
    void NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) override;
    // Boxes of their own, without owner, deleted when closed; the boxes open at once are one
    // per key.
    void ShowWithoutWaiting(const QString& key, const QString& title, const QString& text,
                            MsgIcon icon, MsgButtons buttons, MsgResult defaultButton,
                            std::function<void(MsgResult)> closed) override;
    void ShowWindowWithoutFocus(QWidget& window) override;

private:
    QHash<QString, QPointer<QMessageBox>> open_;
    QString lastFolder_;  // the folder ChooseFolder returned last
};

// The most lines, and characters in one line, that a box shows of a text.
inline constexpr int kDisplayLineMax = 300;
inline constexpr int kDisplayLinesMax = 40;

// `text` (any length, from anyone) as a box shows it: its lines (ended by CR LF, CR or LF)
// joined with LF, each line longer than kDisplayLineMax characters cut there with "…", and
// after kDisplayLinesMax lines one more line "…" when more follow. What is stored or
// compared elsewhere stays whole; this is only what a person is shown. Reads no more of a
// text than it shows, so its cost does not grow with the text.
QString CutForDisplay(const QString& text);

}  // namespace kel
