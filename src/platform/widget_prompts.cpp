#include "platform/widget_prompts.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>

namespace kel {

QString DisplayText(const QString& text) {
    QString out = text;
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

MsgResult WidgetPrompts::MessageBox(const QString& title, const QString& text, MsgIcon icon,
                                    MsgButtons buttons, MsgResult defaultButton) {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title);
    box.setText(DisplayText(text));
    switch (icon) {
        case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
        case MsgIcon::Critical: box.setIcon(QMessageBox::Critical); break;
        case MsgIcon::Exclamation: box.setIcon(QMessageBox::Warning); break;
        case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    auto standard = [](MsgResult r) {
        switch (r) {
            case MsgResult::Yes: return QMessageBox::Yes;
            case MsgResult::No: return QMessageBox::No;
            case MsgResult::Cancel: return QMessageBox::Cancel;
            case MsgResult::Ok: break;
        }
        return QMessageBox::Ok;
    };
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
    box.setDefaultButton(set.testFlag(standard(defaultButton)) ? standard(defaultButton)
                                                                : standard(first));
    switch (box.exec()) {
        case QMessageBox::Yes: return MsgResult::Yes;
        case QMessageBox::No: return MsgResult::No;
        case QMessageBox::Cancel: return MsgResult::Cancel;
        case QMessageBox::Ok: return MsgResult::Ok;
        default: break;
    }
    if (buttons == MsgButtons::YesNoCancel) return MsgResult::Cancel;
    return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
}

std::optional<QString> WidgetPrompts::InputBox(const QString& title, const QString& question,
                                               const QString& defaultAnswer) {
    bool ok = false;
    const QString answer = QInputDialog::getText(QApplication::activeWindow(), title,
                                                 DisplayText(question), QLineEdit::Normal,
                                                 defaultAnswer, &ok);
    if (!ok) return std::nullopt;
    return answer;
}

QString WidgetPrompts::OpenFile(QWidget* owner, const QString& filter) {
    const QString description = filter.section(u'|', 0, 0);
    const QString pattern = filter.section(u'|', 1);
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (pattern.compare(QLatin1String("*.exe"), Qt::CaseInsensitive) == 0) {
        dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
        dialog.setNameFilter(description + QStringLiteral(" (*)"));
    } else if (!pattern.isEmpty()) {
        dialog.setNameFilter(description + QStringLiteral(" (") + pattern + QStringLiteral(")"));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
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
