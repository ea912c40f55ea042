/*
 * Places dialogs, recolours button glyphs, and creates and wires up small widgets. The placing
 * arithmetic is left to CenteredPosition and the recolouring to RecolorGlyph; the code here reads
 * the widgets' state and applies the result. The glyph lives in a property of its button, so it
 * carries over from one call to the next.
 */
#include "text/window_helpers.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "platform/glyph.h"
#include "text/helpers.h"

namespace kel {

void CenterForm(QWidget* owner, QWidget* window) {
    if (!owner || !window) return;
    QScreen* screen = owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1 << 16, 1 << 16);
    // Frame sizes are used on both sides because move() places a top-level window by its frame,
    // not by its contents.
    window->move(CenteredPosition(owner->frameGeometry(), window->frameGeometry().size(),
                                  screenRect));
}

void SetGlyphButtonEnabled(QAbstractButton* button, QLabel* scratch, bool enabled) {
    button->setEnabled(enabled);
    const QImage glyph = button->property("glyph").value<QImage>();
    // A button without a stored glyph still changes its enabled state, but keeps its icon.
    if (glyph.isNull()) return;
    scratch->setPixmap(QPixmap::fromImage(glyph));
    const QImage result = RecolorGlyph(scratch->pixmap().toImage(), enabled);
    scratch->setPixmap(QPixmap::fromImage(result));
    // Stored back so that the next call starts from the colours now shown.
    button->setProperty("glyph", result);
    // The same picture in every mode, so Qt's own disabled look does not hide ours.
    QIcon icon;
    const QPixmap pixmap = QPixmap::fromImage(result);
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    icon.addPixmap(pixmap, QIcon::Active);
    button->setIcon(icon);
}

namespace {

class SelectAllFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            // The cast is unchecked: this filter may be installed on a QLineEdit only, as
            // SelectAllOnFocus does.
            auto* field = static_cast<QLineEdit*>(watched);
            // After the focus change is done, or a mouse press would undo the selection.
            QTimer::singleShot(0, field, [field] { field->selectAll(); });
        }
        // False lets the field handle the event itself as well.
        return false;
    }
};

}  // namespace

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

// The field is the filter's parent and deletes it; a second call would add a second filter.
void SelectAllOnFocus(QLineEdit* field) { field->installEventFilter(new SelectAllFilter(field)); }

}  // namespace kel
