// What `cmake --install` gives the desktop: the desktop entry, the icon in the hicolor theme
// (scalable and every PNG size, each as large as its folder says) and the AppStream
// metainfo, installed into a temporary prefix and checked there by the desktop's own
// validators.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/server_requirements.h"

namespace {

// The outcome of one external program. The defaults stand for a run that gave no result: -1 never
// passes a check for exit code 0, so a tool that could not start fails its test.
struct ToolRun {
    int exitCode = -1;
    QString output;
};

ToolRun RunTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    // Error output joins standard output, so a failed install or validation shows its full text in
    // the test message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    // False both when the program could not be started and when it is still running after 60
    // seconds; the caller then gets -1 and no output.
    if (!process.waitForFinished(60000)) return run;
    // After a crash exitCode() means nothing, so a crash is reported as -1 too.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

class DesktopFilesTest : public ::testing::Test {
  protected:
    // Installs once for the whole suite, since the tests only read the result. The outcome is kept
    // in static members, and SetUp asserts it, so each test fails with the install log.
    static void SetUpTestSuite() {
        prefix_ = new QTemporaryDir;
        const ToolRun install =
            RunTool("cmake", {"--install", KEL_TEST_BINARY_DIR, "--prefix", prefix_->path()});
        installed_ = install.exitCode == 0;
        installLog_ = install.output;
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir also removes the installed tree from the disk.
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << installLog_.toStdString(); }
    static QString Installed(const QString& rel) { return prefix_->path() + "/share/" + rel; }

    static inline QTemporaryDir* prefix_ = nullptr;
    static inline bool installed_ = false;
    static inline QString installLog_;
};

TEST_F(DesktopFilesTest, TheDesktopEntryIsValidAndStartsTheProgram) {
    const QString entry = Installed("applications/org.kelvadon.Kelvadon.desktop");
    ASSERT_TRUE(QFileInfo::exists(entry));
    KEL_REQUIRE_SERVER(!QStandardPaths::findExecutable("desktop-file-validate").isEmpty(),
                       "desktop-file-validate");
    const ToolRun check = RunTool("desktop-file-validate", {entry});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    // The validator can print warnings and still exit with 0, so its output has to be empty as
    // well.
    EXPECT_EQ(check.output.trimmed(), "") << check.output.toStdString();
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The line breaks on both sides make this a whole line; a key that merely ends in Exec, such
    // as TryExec, would not match.
    EXPECT_TRUE(text.contains("\nExec=kelvadon %f\n"));
    EXPECT_TRUE(text.contains("\nIcon=kelvadon\n"));
    EXPECT_TRUE(QFileInfo(prefix_->path() + "/bin/kelvadon").isExecutable());
}

TEST_F(DesktopFilesTest, TheMetainfoIsValid) {
    const QString metainfo = Installed("metainfo/org.kelvadon.Kelvadon.metainfo.xml");
    ASSERT_TRUE(QFileInfo::exists(metainfo));
    KEL_REQUIRE_SERVER(!QStandardPaths::findExecutable("appstreamcli").isEmpty(), "appstreamcli");
    const ToolRun check = RunTool("appstreamcli", {"validate", "--no-net", metainfo});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
}

TEST_F(DesktopFilesTest, TheIconComesScalableAndInEverySize) {
    const QString svg = Installed("icons/hicolor/scalable/apps/kelvadon.svg");
    ASSERT_TRUE(QFileInfo::exists(svg));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        // Both %1 take the same number, so 48 gives the folder 48x48.
        const QImage png(
            Installed(QStringLiteral("icons/hicolor/%1x%1/apps/kelvadon.png").arg(size)));
        ASSERT_FALSE(png.isNull());
        EXPECT_EQ(png.size(), QSize(size, size));
        EXPECT_TRUE(png.hasAlphaChannel());
        // Transparent in the corner, the tile's colour in the middle.
        EXPECT_EQ(png.pixelColor(0, 0).alpha(), 0);
        // Centred across but near the top: size 16 reads the pixel (8, 3), size 256 reads (128,
        // 33).
        EXPECT_EQ(png.pixelColor(size / 2, size / 8 + 1).rgb(), QColor("#2a5d9f").rgb());
    }
}

}  // namespace
