// Shared main for every test executable: a QApplication on the offscreen platform, so that
// widget tests run without a display, then GoogleTest.
#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The offscreen platform says, for every window shown, that it can't raise it or pass on
// size hints; that is noise in test output. Everything else goes through.
QtMessageHandler previousHandler = nullptr;

void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    previousHandler = qInstallMessageHandler(QuietHandler);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests never touch the user's real settings (the window harness gives each a private
    // config folder). The temporary files the program makes and its per-user data (the ids
    // of checked messages) go to folders of this process, removed with everything left in
    // them when the tests end.
    QTemporaryDir temp;
    if (temp.isValid()) qputenv("TMPDIR", QFile::encodeName(temp.path()));
    QTemporaryDir data;
    if (data.isValid()) qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
