// Shared main for every test executable: a QApplication on the offscreen platform, so that
// widget tests run without a display, then GoogleTest.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
    // config folder), and the temporary files the program makes go to a folder of this
    // process, removed with everything left in it when the tests end.
    QTemporaryDir temp;
    if (temp.isValid()) qputenv("TMPDIR", QFile::encodeName(temp.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
