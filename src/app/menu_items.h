// Menu commands as the windows build them: each action named, so that tests and the
// settings find it by objectName.
#pragma once

#include <QKeySequence>
#include <QString>

class QAction;
class QMenu;

namespace kel {

// Appends the command `caption` to `menu` and returns it; the menu owns the action. Its
// objectName is `name` (Latin-1); `keys`, when not empty, becomes its shortcut.
QAction* AddMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const QKeySequence& keys = {});

}  // namespace kel
