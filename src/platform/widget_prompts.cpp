#include "platform/widget_prompts.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QWindow>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <coroutine>
#include <memory>
#include <utility>

namespace kel {

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// Shows folders and the files that may be run, whatever their names.
class ProgramsOnly : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files) return true;
        const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
        return info.isDir() || info.isExecutable();
    }
};

// Every label of `dialog` shows plain text and opens no link.
void PlainLabels(QWidget& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse &
                                       ~Qt::LinksAccessibleByKeyboard);
    }
}

// Lets `window` (shown as not taking the focus) take it again once the pointer enters it
// or presses on it; a press anywhere in it (on a label, a button) also activates it.
class FocusOnPointer : public QObject {
public:
    // A child of `window`: it goes with the window. It watches the application's events,
    // because a press on a widget that takes it never reaches the window itself.
    explicit FocusOnPointer(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(kName);
        QCoreApplication::instance()->installEventFilter(this);
    }
    static constexpr QLatin1StringView kName{"FocusOnPointer"};
    // How long after its mapping a window may be focused again by the window manager's own
    // ways (Alt+Tab, a task bar), not only by the pointer: by then the window manager has
    // placed it without the focus, and takes it up again only on the user's action.
    static constexpr int kKeyboardReachMs = 1500;

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show) {
            if (watched == &window_) {
                QTimer::singleShot(kKeyboardReachMs, this, [this] { AcceptFocus(); });
            }
            return false;
        }
        if (type == QEvent::Enter) {
            if (watched != &window_) return false;
        } else if (type == QEvent::MouseButtonPress) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (!widget || widget->window() != &window_) return false;
        } else {
            return false;
        }
        AcceptFocus();
        if (type == QEvent::MouseButtonPress) window_.activateWindow();
        return false;
    }

private:
    void AcceptFocus() {
        if (QWindow* handle = window_.windowHandle()) {
            if (handle->flags() & Qt::WindowDoesNotAcceptFocus)
                handle->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        }
    }

    QWidget& window_;
};

// Makes `window` (not shown yet) appear without being activated and without taking the
// input focus: a window manager gives the focus to a new window unless it is told both, a
// user time of 0 and no input (openbox does). Once the pointer comes into the window it may
// take the focus again, so that a click there activates it as any window and its keys work.
void ShowUnactivated(QWidget& window) {
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    if (!window.findChild<QObject*>(FocusOnPointer::kName, Qt::FindDirectChildrenOnly))
        new FocusOnPointer(window);
}

QMessageBox::StandardButton Standard(MsgResult r) {
    switch (r) {
        case MsgResult::Yes: return QMessageBox::Yes;
        case MsgResult::No: return QMessageBox::No;
        case MsgResult::Cancel: return QMessageBox::Cancel;
        case MsgResult::Ok: break;
    }
    return QMessageBox::Ok;
}

// Gives `box` the buttons of `buttons`, with `defaultButton` (or the first one) as the
// default.
void SetButtons(QMessageBox& box, MsgButtons buttons, MsgResult defaultButton) {
    QMessageBox::StandardButtons set = QMessageBox::Ok;
    MsgResult first = MsgResult::Ok;
    if (buttons == MsgButtons::YesNo) {
        set = QMessageBox::Yes | QMessageBox::No;
        first = MsgResult::Yes;
    } else if (buttons == MsgButtons::YesNoCancel) {
        set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        first = MsgResult::Yes;
    }
    box.setStandardButtons(set);
    box.setDefaultButton(set.testFlag(Standard(defaultButton)) ? Standard(defaultButton)
                                                               : Standard(first));
}

// The answer of a box with `buttons` that closed with `button` (NoButton: closed without
// one).
MsgResult ResultOf(int button, MsgButtons buttons) {
    switch (button) {
        case QMessageBox::Yes: return MsgResult::Yes;
        case QMessageBox::No: return MsgResult::No;
        case QMessageBox::Cancel: return MsgResult::Cancel;
        case QMessageBox::Ok: return MsgResult::Ok;
        default: break;
    }
    if (buttons == MsgButtons::YesNoCancel) return MsgResult::Cancel;
    return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
}

// The end of a window that a coroutine waits for. Finish() may be called from any handler
// (the window's finished signal, its destruction); the waiting coroutine is resumed once,
// from the event loop, never inside that handler. Shared by the handlers and the waiting
// frame, so that either may go first.
struct WindowEnd {
    std::coroutine_handle<> waiter;
    bool ended = false;
    int result = 0;  // what the window ended with, as its finished signal said
    std::optional<QString> text;  // an input box's answer

    void Finish() {
        if (ended) return;
        ended = true;
        if (std::coroutine_handle<> resumed = std::exchange(waiter, {}))
            QTimer::singleShot(0, QCoreApplication::instance(), [resumed] { resumed.resume(); });
    }
};

// co_await Ended(*end): suspends until end->Finish() has been called. The waiting frame
// keeps `end` alive (the awaiter holds no ownership of its own: GCC 12 may destroy a
// temporary of a co_await expression once more than it made it).
class Ended {
public:
    explicit Ended(WindowEnd& end) : end_(&end) {}
    bool await_ready() const noexcept { return end_->ended; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { end_->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    WindowEnd* end_;
};

// Ends `end` when `window` is destroyed.
QMetaObject::Connection EndOnDestruction(QWidget& window, const std::shared_ptr<WindowEnd>& end) {
    return QObject::connect(&window, &QObject::destroyed, [end] { end->Finish(); });
}

// The owner of a new box of the awaitable forms: the active window, but never a box of
// another such call that is still up (several dialogues may ask at once, and a box goes
// with its owner when that one closes), so the window under those boxes.
QWidget* PromptOwner() {
    QWidget* owner = QApplication::activeWindow();
    while (owner && (qobject_cast<QMessageBox*>(owner) || qobject_cast<QInputDialog*>(owner)))
        owner = owner->parentWidget() ? owner->parentWidget()->window() : nullptr;
    return owner;
}

// Ends `end` when `window` is hidden (closed by its own button, Escape or the frame, or
// hidden by the program); not when it is only minimized, which leaves it visible.
class EndOnHide : public QObject {
public:
    EndOnHide(QWidget& window, std::shared_ptr<WindowEnd> end)
        : QObject(&window), window_(window), end_(std::move(end)) {
        window.installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Hide && !window_.isVisible())
            end_->Finish();
        return false;
    }

private:
    QWidget& window_;
    std::shared_ptr<WindowEnd> end_;
};

// Ends `end` when `dialog`, a box of the awaitable forms, is done with: closed (its
// finished signal comes in the same call as its hiding, so the answer is in before the
// waiting coroutine resumes), hidden without an answer (the program's end hides every
// window), or destroyed with its owner.
void EndWithDialog(QDialog& dialog, const std::shared_ptr<WindowEnd>& end) {
    new EndOnHide(dialog, end);
    EndOnDestruction(dialog, end);
}

// A message box for the awaitable forms: filled as MessageBox fills its box, owned by
// `owner` (may be null). The caller deletes it once resumed.
QMessageBox* NewBox(QWidget* owner, const std::shared_ptr<WindowEnd>& end) {
    auto* box = new QMessageBox(owner);
    QObject::connect(box, &QDialog::finished, box, [box, end] {
        end->result = box->standardButton(box->clickedButton());
        end->Finish();
    });
    EndWithDialog(*box, end);
    return box;
}

}  // namespace

QString CutForDisplay(const QString& text) {
    QString out;
    const qsizetype n = text.size();
    qsizetype at = 0;
    for (int lines = 0;; ++lines) {
        if (lines == kDisplayLinesMax) {
            out += u'\n' + kEllipsis;
            break;
        }
        if (lines > 0) out += u'\n';
        // Copy the line up to its break or the cut, whichever comes first.
        qsizetype end = at;
        while (end < n && end - at < kDisplayLineMax && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        qsizetype shown = end;
        const bool cut = end < n && text[end] != u'\r' && text[end] != u'\n';
        if (cut && shown > at && text[shown - 1].isHighSurrogate()) --shown;
        out += QStringView(text).mid(at, shown - at);
        if (cut) {
            out += kEllipsis;
            while (end < n && text[end] != u'\r' && text[end] != u'\n') ++end;
        }
        if (end >= n) break;
        // Past the break: CR LF, CR or LF.
        at = end + (text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n' ? 2 : 1);
        if (at >= n) {
            // The text ends with a break, which the box shows as an empty last line.
            if (lines + 1 < kDisplayLinesMax) out += u'\n';
            break;
        }
    }
    return out;
}


// Fills `box` with the title, the text cut for display as plain text, and the icon.
static void FillBox(QMessageBox& box, const QString& title, const QString& text, MsgIcon icon) {
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.setText(CutForDisplay(text));
    switch (icon) {
        case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
        case MsgIcon::Critical: box.setIcon(QMessageBox::Critical); break;
        case MsgIcon::Exclamation: box.setIcon(QMessageBox::Warning); break;
        case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
}

WidgetPrompts::~WidgetPrompts() {
    for (const QPointer<QMessageBox>& box : std::as_const(open_)) delete box.data();
}

MsgResult WidgetPrompts::MessageBox(const QString& title, const QString& text, MsgIcon icon,
                                    MsgButtons buttons, MsgResult defaultButton) {
    QMessageBox box(QApplication::activeWindow());
    FillBox(box, title, text, icon);
    SetButtons(box, buttons, defaultButton);
    PlainLabels(box);
    return ResultOf(box.exec(), buttons);
}

QCoro::Task<MsgResult> WidgetPrompts::Ask(QString title, QString text, MsgIcon icon,
                                          MsgButtons buttons, MsgResult defaultButton) {
    auto end = std::make_shared<WindowEnd>();
    end->result = QMessageBox::NoButton;
    QPointer<QMessageBox> box = NewBox(PromptOwner(), end);
    FillBox(*box, title, text, icon);
    SetButtons(*box, buttons, defaultButton);
    PlainLabels(*box);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    co_await Ended(*end);
    delete box.data();
    co_return ResultOf(end->result, buttons);
}

QCoro::Task<void> WidgetPrompts::NoticeWithoutFocusLater(QString title, QString text,
                                                         MsgIcon icon) {
    auto end = std::make_shared<WindowEnd>();
    // No owner, as for NoticeWithoutFocus.
    QPointer<QMessageBox> box = NewBox(nullptr, end);
    FillBox(*box, title, text, icon);
    box->setStandardButtons(QMessageBox::Ok);
    PlainLabels(*box);
    ShowUnactivated(*box);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    co_await Ended(*end);
    delete box.data();
}

QCoro::Task<std::optional<QString>> WidgetPrompts::AskText(QString title, QString question,
                                                           QString defaultAnswer) {
    auto end = std::make_shared<WindowEnd>();
    QPointer<QInputDialog> dialog = new QInputDialog(PromptOwner());
    dialog->setWindowTitle(title);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setLabelText(CutForDisplay(question));
    dialog->setTextValue(defaultAnswer);
    PlainLabels(*dialog);
    QInputDialog* shown = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [shown, end](int result) {
        if (result == QDialog::Accepted) end->text = shown->textValue();
        end->Finish();
    });
    EndWithDialog(*dialog, end);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    co_await Ended(*end);
    delete dialog.data();
    co_return end->text;
}

QCoro::Task<int> WidgetPrompts::RunWindow(QWidget& window) {
    auto end = std::make_shared<WindowEnd>();
    QPointer<QWidget> guard(&window);
    const Qt::WindowModality before = window.windowModality();
    QMetaObject::Connection finished;
    if (auto* dialog = qobject_cast<QDialog*>(&window)) {
        end->result = QDialog::Rejected;
        finished = QObject::connect(dialog, &QDialog::finished, dialog, [end](int result) {
            end->result = result;
            end->Finish();
        });
    }
    auto* watch = new EndOnHide(window, end);
    const QMetaObject::Connection destroyed = EndOnDestruction(window, end);
    window.setWindowModality(Qt::ApplicationModal);
    window.show();
    co_await Ended(*end);
    if (!guard) co_return QDialog::Rejected;
    QObject::disconnect(finished);
    QObject::disconnect(destroyed);
    delete watch;
    // A window whose modality changes while it is shown would be registered anew.
    if (window.isVisible()) window.hide();
    window.setWindowModality(before);
    co_return qobject_cast<QDialog*>(&window) ? end->result : 0;
}

void WidgetPrompts::NoticeWithoutFocus(const QString& title, const QString& text, MsgIcon icon) {
    // No owner: a box transient for the main window could bring that window up with it.
    QMessageBox box;
    FillBox(box, title, text, icon);
    box.setStandardButtons(QMessageBox::Ok);
    PlainLabels(box);
    ShowUnactivated(box);
    box.exec();
}

void WidgetPrompts::ShowWithoutWaiting(const QString& key, const QString& title,
                                       const QString& text, MsgIcon icon, MsgButtons buttons,
                                       MsgResult defaultButton,
                                       std::function<void(MsgResult)> closed) {
    // Closed boxes have deleted themselves; their entries go before the map is looked at.
    open_.removeIf([](const auto& entry) { return entry.value().isNull(); });
    if (QMessageBox* shown = open_.value(key)) {
        FillBox(*shown, title, text, icon);
        return;
    }
    // No owner, as for the notice above.
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    FillBox(*box, title, text, icon);
    SetButtons(*box, buttons, defaultButton);
    PlainLabels(*box);
    QObject::connect(box, &QDialog::finished, box, [box, buttons, closed = std::move(closed)] {
        const MsgResult answer = ResultOf(box->standardButton(box->clickedButton()), buttons);
        if (closed) closed(answer);
    });
    open_.insert(key, box);
    ShowUnactivated(*box);
    box->show();
}

void WidgetPrompts::ShowWindowWithoutFocus(QWidget& window) {
    ShowUnactivated(window);
    window.show();
}

std::optional<QString> WidgetPrompts::InputBox(const QString& title, const QString& question,
                                               const QString& defaultAnswer) {
    QInputDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(CutForDisplay(question));
    dialog.setTextValue(defaultAnswer);
    PlainLabels(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

QString WidgetPrompts::OpenFile(QWidget* owner, const QString& filter) {
    const QString description = filter.section(u'|', 0, 0);
    const QString pattern = filter.section(u'|', 1);
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (pattern.compare(QLatin1String("*.exe"), Qt::CaseInsensitive) == 0) {
        // Qt's own executable filter hides every entry, folders too; a proxy over the
        // dialog's file model picks the programs instead, which only the widget-based
        // dialog supports.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setNameFilter(description + QStringLiteral(" (*)"));
        dialog.setProxyModel(new ProgramsOnly(&dialog));
    } else if (!pattern.isEmpty()) {
        dialog.setNameFilter(description + QStringLiteral(" (") + pattern + QStringLiteral(")"));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
}

QString WidgetPrompts::ChooseFolder(QWidget* owner, const QString& title) {
    QFileDialog dialog(owner, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // The folder chosen last in this run; at first the user's downloads folder (the home
    // folder when there is none), never the folder the program was started in.
    QString start = lastFolder_;
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    dialog.setDirectory(start);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    lastFolder_ = dialog.selectedFiles().first();
    return lastFolder_;
}

int WidgetPrompts::RunModal(QWidget& window) {
    if (auto* dialog = qobject_cast<QDialog*>(&window)) return dialog->exec();
    // A plain window: show it application-modal and wait until it is hidden.
    QPointer<QWidget> guard(&window);
    window.setWindowModality(Qt::ApplicationModal);
    window.show();
    QEventLoop loop;
    while (guard && guard->isVisible()) loop.processEvents(QEventLoop::WaitForMoreEvents);
    return 0;
}

void WidgetPrompts::Beep() { QApplication::beep(); }

}  // namespace kel
