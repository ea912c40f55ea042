// The keyboard of the running application, asked at the moment of the call.
#pragma once

#include "platform/prompts.h"

namespace kel {

class QtKeyboardState : public KeyboardState {
public:
    // True when Shift is held down now (QGuiApplication::queryKeyboardModifiers).
    bool ShiftDown() const override;
};

}  // namespace kel
