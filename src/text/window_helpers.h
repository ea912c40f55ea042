// Window helpers: placing a dialog over its owner, greying a toolbar glyph, making a named
// button, and selecting a field's text when it takes the focus.
#pragma once

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QString;
class QWidget;

namespace kel {

// Moves `window` (without resizing it) so that it is centred over `owner`, pulled back
// inside the owner's screen at the right and bottom edges.
void CenterForm(QWidget* owner, QWidget* window);

// Enables or disables `button` and greys (black to dark grey) or restores (dark grey to
// black) its glyph, using the hidden `scratch` label as the work picture. The button's
// glyph is kept in its "glyph" property (a QImage).
void SetGlyphButtonEnabled(QAbstractButton* button, QLabel* scratch, bool enabled);

// A new push button with `caption`, child of `parent`, whose objectName is `name` (the
// name the window's parts go by).
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption);

// Makes `field` select its whole text whenever it receives the focus, so typing replaces it.
void SelectAllOnFocus(QLineEdit* field);

}  // namespace kel
