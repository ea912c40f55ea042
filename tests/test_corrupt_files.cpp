// Damaged settings files: the program starts on them as on a sound file, takes what it can
// read, and the close keeps every line it does not change byte for byte; a file it could not
// read whole is never rewritten, and the user is told. (Damaged rules files are in
// test_rule_table.cpp.)
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <functional>

#include <sys/stat.h>

#include "app/main_window.h"
#include "app/settings.h"
#include "support/qt_printers.h"
#include "support/window_harness.h"

using namespace kel;
using namespace kel::test;

namespace {

class CorruptSettingsTest : public ::testing::Test, public WindowHarness {
public:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }
    QString Path() const { return ResolveSettingsPath(kDefaultIniName); }
    void Write(const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(Path()).absolutePath()));
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QByteArray Read() const {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

const QByteArray kAccount = "[Personal]\nUser Name=bob@127.0.0.1\nPassword=" +
                            StoredPassword("secret").toLatin1() + "\n[Program]\nVer=New\n";

TEST_F(CorruptSettingsTest, StartsOnWhatItCanReadAndKeepsTheRest) {
    struct Case {
        const char* what;
        QByteArray file;
        QString gateway;   // the SMTP Gateway the program takes from it
        QString viewer;    // the Text Viewer
    };
    const QByteArray megaLine = "X-Long=" + QByteArray(1 << 20, 'L') + "\n";
    const Case cases[] = {
        {"truncated inside a line and inside a UTF-8 sequence",
         kAccount + "[Options]\nConnect=0\nSMTP Gateway=mx.example.org\nText Viewer=vi\xc3",
         "mx.example.org", QString::fromLatin1("vi\xc3")},
        {"truncated inside a section header",
         kAccount + "[Options]\nConnect=0\nText Viewer=less\n[Opt", "", "less"},
        {"binary bytes, NULs and lone CRs; a header behind garbage is no header",
         kAccount + QByteArray("\0\0\xff\xfe\n[Options]\r\nConnect=0\nSMTP Gateway=a\0b\r\n"
                               "\x01\x02\x03\rText Viewer=less\r\nText Viewer=vi\r\n"
                               "\xff[Options]\nSMTP Gateway=no\n", 109),
         QString::fromLatin1("a\0b", 3), "vi"},
        {"duplicate keys and sections: the first wins",
         kAccount + "[Options]\nConnect=0\nSMTP Gateway=first\nSMTP Gateway=second\n"
                    "[Options]\nText Viewer=x\n",
         "first", "xdg-open"},
        {"a 1 MB line", kAccount + megaLine + "[Options]\nConnect=0\n" + megaLine + "Text Viewer=less\n",
         "", "less"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.file);
        prompts.Clear();
        MakeWindow();
        window->Start({});
        EXPECT_EQ(window->Config().SmtpGateway, c.gateway);
        EXPECT_EQ(window->Config().TextViewer, c.viewer);
        window->close();
        EXPECT_TRUE(prompts.MessageTexts().isEmpty()) << prompts.MessageTexts().join(" | ").toStdString();
        // Every line that was there is still there, byte for byte, in its order.
        const QByteArray after = Read();
        qsizetype at = 0;
        for (const QByteArray& line : c.file.split('\n')) {
            if (line.startsWith("Text Viewer") || line.startsWith("SMTP Gateway")) continue;
            const qsizetype found = after.indexOf(line, at);
            ASSERT_GE(found, 0) << "lost: " << line.left(60).toStdString();
            at = found + line.size();
        }
        window.reset();
    }
}

TEST_F(CorruptSettingsTest, AFileThatCannotBeReadIsNotRewritten) {
    // A folder where the file should be: it exists, and reading it fails.
    ASSERT_TRUE(QDir().mkpath(Path()));
    MakeWindow();
    window->Start({});
    window->close();
    EXPECT_TRUE(QFileInfo(Path()).isDir());
    EXPECT_EQ(prompts.MessageTexts().filter("could not be saved").size(), 1)
        << prompts.MessageTexts().join(" | ").toStdString();
}

// Things in the settings file's place that are no settings file: the start neither waits
// for a writer nor reads a device or a huge file, tells the user once, and the close
// leaves the thing as it was.
TEST_F(CorruptSettingsTest, OnlyARegularFileOfBoundedSizeIsRead) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* told;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(Path()).constData(), 0600), 0); },
         "is not an ordinary file"},
        {"a link to /dev/zero", [&] { ASSERT_TRUE(QFile::link("/dev/zero", Path())); },
         "is not an ordinary file"},
        {"a file beyond the bound",
         [&] {
             Write("[Options]\nConnect=0\nX=" +
                   QByteArray(IniDocument::kMaxFileBytes, 'x') + "\n");
         },
         "is larger than a settings file can be (32 MB or 1000000 lines)"},
        {"a file of too many lines",
         [&] { Write("[Options]\nConnect=0\n" + QByteArray(IniDocument::kMaxLines, '\n')); },
         "is larger than a settings file can be"},
    };
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Path()).absolutePath()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path());
        c.make();
        const QFileInfo before(Path());
        prompts.Clear();
        QElapsedTimer clock;
        clock.start();
        MakeWindow();
        window->Start({});
        EXPECT_LT(clock.elapsed(), 3000);
        const QStringList shown = prompts.MessageTexts();
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_TRUE(shown[0].startsWith("The settings file " + Path() + " " + c.told))
            << shown[0].toStdString();
        EXPECT_TRUE(shown[0].endsWith(
            "The program goes on with the built-in settings and will not change the file."));
        EXPECT_EQ(shown.filter("is not an ordinary file").size() +
                      shown.filter("is larger than").size(),
                  1);
        window->close();
        window.reset();
        const QFileInfo after(Path());
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(after.isFile(), before.isFile());
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.lastModified(), before.lastModified());
    }
    QFile::remove(Path());
}

}  // namespace
