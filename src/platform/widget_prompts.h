// Prompts shown with Qt's standard dialogs: the program's real door to the user.
#pragma once

#include "platform/prompts.h"

namespace kel {

class WidgetPrompts : public Prompts {
public:
    MsgResult MessageBox(const QString& title, const QString& text, MsgIcon icon,
                         MsgButtons buttons = MsgButtons::Ok,
                         MsgResult defaultButton = MsgResult::Ok) override;
    std::optional<QString> InputBox(const QString& title, const QString& question,
                                    const QString& defaultAnswer) override;
    // "Executables|*.exe" offers the files the user may run (Linux programs carry no
    // ending); any other filter offers files matching its pattern.
    QString OpenFile(QWidget* owner, const QString& filter) override;
    int RunModal(QWidget& window) override;
    void Beep() override;
};

// `text` with CR LF and lone CR turned into LF, for display.
QString DisplayText(const QString& text);

}  // namespace kel
