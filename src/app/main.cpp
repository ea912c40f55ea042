// Halvey's Kelvadon: a desktop mail checker for one POP3 mailbox.
#include <QApplication>

#include "app/main_window.h"
#include "app/settings.h"
#include "platform/desktop_notifier.h"
#include "platform/keyboard_state.h"
#include "platform/keyring.h"
#include "platform/process_starter.h"
#include "platform/single_instance.h"
#include "platform/sound_player.h"
#include "platform/widget_prompts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // No application display name: Qt would append it to every window's caption, and each
    // window carries its own full caption.
    QApplication::setApplicationName(QStringLiteral("kelvadon"));
    QGuiApplication::setDesktopFileName(kel::kDesktopEntryName);
    // The windows end the program themselves when the main window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second start on the same settings file brings up the running program's window.
    const QStringList arguments = app.arguments().mid(1);
    kel::SingleInstance instance(kel::ChooseIniFilePath(arguments));
    if (!instance.Claim()) return 0;

    kel::WidgetPrompts prompts;
    kel::QtSoundPlayer sound;
    kel::QtProcessStarter processes;
    kel::QtKeyboardState keys;
    kel::SecretServiceKeyring keyring;
    kel::DBusNotifier notifier;
    kel::Services services{&prompts, &sound, &processes, &keys, &keyring, &notifier};
    kel::FrmMain window(services);
    QObject::connect(&instance, &kel::SingleInstance::RaiseRequested, &window,
                     &kel::FrmMain::RaiseWindow);
    QObject::connect(&window, &kel::FrmMain::ShutDown, &app, &QCoreApplication::quit);
    window.Start(arguments);
    return app.exec();
}
