/*
 * Queries the window system itself, not the modifiers from past events.
 */
#include "platform/keyboard_state.h"

#include <QGuiApplication>

namespace kel {

bool QtKeyboardState::ShiftDown() const {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

}  // namespace kel
