/*
 * Adds a command to a menu and names it; an empty key sequence leaves the action without a
 * shortcut.
 */
#include "app/menu_items.h"

#include <QAction>
#include <QMenu>

namespace kel {

QAction* AddMenuItem(QMenu* menu, const char* name, const QString& caption,
                     const QKeySequence& keys) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    if (!keys.isEmpty()) action->setShortcut(keys);
    return action;
}

}  // namespace kel
