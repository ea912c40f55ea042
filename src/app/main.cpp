// Halvey's Kelvadon: a desktop mail checker for one POP3 mailbox.
#include <QApplication>

#include "app/main_window.h"
#include "platform/keyboard_state.h"
#include "platform/process_starter.h"
#include "platform/sound_player.h"
#include "platform/widget_prompts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // No application display name: Qt would append it to every window's caption, and each
    // window carries its own full caption.
    QApplication::setApplicationName(QStringLiteral("kelvadon"));
    // The windows end the program themselves when the main window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    kel::WidgetPrompts prompts;
    kel::QtSoundPlayer sound;
    kel::QtProcessStarter processes;
    kel::QtKeyboardState keys;
    kel::Services services{&prompts, &sound, &processes, &keys};
    kel::FrmMain window(services);
    QObject::connect(&window, &kel::FrmMain::ShutDown, &app, &QCoreApplication::quit);
    window.Start(app.arguments().mid(1));
    return app.exec();
}
