// The settings-file reader and writer, and the settings-value helpers built on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>

#include "platform/ini_file.h"
#include "support/scoped_env.h"
#include "text/helpers.h"

namespace kel {
namespace {

using test::ScopedEnv;

// Checks settings files at the level of bytes: tests lay down a file with plain QFile helpers, go
// through the code under test, and compare the raw result, so a reader and a writer that share a
// mistake cannot hide it. Values are reached one at a time through the profile functions, through
// the INI helpers, which also cut long values when reading, or through a document that is loaded
// once, changed in memory and written by Save. Each test gets its own temporary folder, and the
// configuration folder is pointed into it for bare file names.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads like an empty one, so tests for absence ask
    // QFileInfo::exists instead.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The permission bits of `path`, or -1 when it cannot be looked at.
int Mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 for a
    // regular file becomes 0600.
    return int(st.st_mode & 07777);
}

void WriteAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    // Opening for writing only also truncates, so earlier content is gone. The data is flushed
    // when the QFile closes at the end of the function, before the code under test reads it.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

class IniFileTest : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // usable folder.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString Path(const char* name = "test.ini") const { return dir_.filePath(name); }

    // Must stay declared before config_, whose initializer calls filePath on it; members are
    // initialized in the order of their declaration.
    QTemporaryDir dir_;
    // Bare names must never reach the user's real settings folder.
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.filePath("config").toUtf8()};
};

TEST_F(IniFileTest, ReadsValuesFromSectionsRegardlessOfCase) {
    WriteAll(Path(),
             "; comment\n"
             "top=outside\n"
             "[Options]\n"
             "Check Period = 15  \n"
             "Empty=\n"
             "Spaced=  a b  \n"
             "[Personal]\n"
             "Name=Ann=Lee\r\n"
             "\n"
             "[options]\n"
             "Late=x\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    // An empty value, a missing key and a missing section all read as an empty string here. Blanks
    // around a key and at both ends of a value are dropped, those inside "a b" stay.
    const Case cases[] = {
        {"Options", "Check Period", "15"},
        {"OPTIONS", "check period", "15"},
        {"Options", "Empty", ""},
        {"Options", "Spaced", "a b"},
        {"Personal", "Name", "Ann=Lee"},  // first "=" only; CR LF endings read
        {"Options", "Missing", ""},
        {"Missing", "Check Period", ""},
        {"Options", "Name", ""},  // keys belong to their own section
        {"Options", "Late", ""},  // the first matching section wins
        {"Options", "top", ""},   // lines before any section belong to none
        {"Options", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << '/' << c.key);
        EXPECT_EQ(ProfileRead(Path(), QString::fromLatin1(c.section), QString::fromLatin1(c.key)),
                  QString::fromLatin1(c.expected));
        EXPECT_EQ(ReadIniValue(Path(), QString::fromLatin1(c.section), QString::fromLatin1(c.key)),
                  QString::fromLatin1(c.expected));
    }
}

TEST_F(IniFileTest, MissingFileGivesEmptyValues) {
    EXPECT_EQ(ReadIniValue(Path("missing.ini"), QStringLiteral("Options"), QStringLiteral("a")),
              QString());
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(QFileInfo::exists(Path("missing.ini")));
}

TEST_F(IniFileTest, ReadIniValueCutsLongValuesAt127Characters) {
    // 200 characters in all: ProfileRead returns them whole, while ReadIniValue keeps the first
    // 127, which are the 120 a's and 7 of the b's.
    const QByteArray value = QByteArray(120, 'a') + QByteArray(80, 'b');
    WriteAll(Path(), "[S]\nk=" + value + "\n");
    EXPECT_EQ(ProfileRead(Path(), QStringLiteral("S"), QStringLiteral("k")).size(), 200);
    const QString read = ReadIniValue(Path(), QStringLiteral("S"), QStringLiteral("k"));
    EXPECT_EQ(read, QString::fromLatin1(value.left(kIniValueMax)));
    // A cut that ends in blanks loses them.
    WriteAll(Path(), "[S]\nk=" + QByteArray(125, 'a') + "   bbb\n");
    // The value has 131 characters. The cut at 127 leaves 125 a's and two of the three blanks, and
    // those blanks are then trimmed.
    EXPECT_EQ(ReadIniValue(Path(), QStringLiteral("S"), QStringLiteral("k")), QString(125, u'a'));
}

TEST_F(IniFileTest, ReadsUtf8AndFallsBackToLatin1PerLine) {
    // The same word is stored as UTF-8 in one line and as Latin-1 in the other. The single bytes
    // of the second are not valid UTF-8, and the fallback for that line must not affect its
    // neighbour.
    WriteAll(Path(), "[S]\nu=\xc3\xa9t\xc3\xa9\nl=\xe9t\xe9\n");
    EXPECT_EQ(ProfileRead(Path(), QStringLiteral("S"), QStringLiteral("u")),
              QStringLiteral("\u00e9t\u00e9"));
    EXPECT_EQ(ProfileRead(Path(), QStringLiteral("S"), QStringLiteral("l")),
              QStringLiteral("\u00e9t\u00e9"));
}

TEST_F(IniFileTest, WriteKeepsOtherLinesAndGarbage) {
    // Holds what a rewrite could easily lose: a line without "=", bytes that are not UTF-8, a
    // duplicate key, and two kinds of line ends.
    const QByteArray before =
        "; my settings\n"
        "garbage line without equals\n"
        "[Options]\n"
        "A=1\n"
        "\xff\xfe binary\n"
        "B=2\n"
        "B=second\n"
        "\n"
        "[Personal]\r\n"
        "Name=Ann\r\n";
    WriteAll(Path(), before);
    // The names differ in case from those in the file. The existing line is changed in place and
    // keeps its own spelling "B", and the second B stays as it is.
    ASSERT_TRUE(
        ProfileWrite(Path(), QStringLiteral("options"), QStringLiteral("b"), QStringLiteral("20")));
    ASSERT_TRUE(
        ProfileWrite(Path(), QStringLiteral("Options"), QStringLiteral("C"), QStringLiteral("3")));
    ASSERT_TRUE(ProfileWrite(Path(), QStringLiteral("Position"), QStringLiteral("Top"),
                             QStringLiteral("100")));
    // The new key C goes directly after the last line of its section, ahead of the blank line that
    // separates the next one. The new section is added at the end with a blank line before it.
    EXPECT_EQ(ReadAll(Path()), QByteArray("; my settings\n"
                                          "garbage line without equals\n"
                                          "[Options]\n"
                                          "A=1\n"
                                          "\xff\xfe binary\n"
                                          "B=20\n"
                                          "B=second\n"
                                          "C=3\n"
                                          "\n"
                                          "[Personal]\r\n"
                                          "Name=Ann\r\n"
                                          "\n"
                                          "[Position]\n"
                                          "Top=100\n"));
    EXPECT_EQ(ProfileRead(Path(), QStringLiteral("Options"), QStringLiteral("B")),
              QStringLiteral("20"));
}

TEST_F(IniFileTest, DuplicateKeysFirstWins) {
    WriteAll(Path(), "[S]\nk=first\nK=second\n");
    EXPECT_EQ(ReadIniValue(Path(), QStringLiteral("S"), QStringLiteral("k")),
              QStringLiteral("first"));
}

TEST_F(IniFileTest, WriteThenReadRoundTrips) {
    struct Case {
        const char* key;
        QString value;
        // Kept apart from the written value because a line break does not survive: CR LF counts as
        // one break and gives one blank, so "a\nb\r\nc" reads back as "a b c".
        QString readBack;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("value"), QStringLiteral("value")},
        {"empty", QString(), QString()},
        {"unicode", QStringLiteral("\u00e9\u4e2d"), QStringLiteral("\u00e9\u4e2d")},
        {"equals", QStringLiteral("a=b"), QStringLiteral("a=b")},
        // A line break would start a new line of the file: it becomes a blank.
        {"broken", QStringLiteral("a\nb\r\nc"), QStringLiteral("a b c")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        WriteIniValue(Path(), QStringLiteral("S"), QString::fromLatin1(c.key), c.value);
        EXPECT_EQ(ReadIniValue(Path(), QStringLiteral("S"), QString::fromLatin1(c.key)),
                  c.readBack);
    }
    // The header stands once, at the very start of the file, which shows that the later writes
    // found the section the first one had made.
    EXPECT_EQ(ReadAll(Path()).count("\n[S]"), 0);
    EXPECT_EQ(ReadAll(Path()).count("[S]"), 1);
    // An empty value keeps its key.
    EXPECT_TRUE(ReadAll(Path()).contains("\nempty=\n"));
}

TEST_F(IniFileTest, RefusesNamesThatWouldNotReadBack) {
    struct Case {
        QString section;
        QString key;
    };
    // Besides the empty names, each would be read as something else: "]" ends a header early, "="
    // ends a key early, a line break starts a new line, and a leading ";" makes a comment.
    const Case cases[] = {
        {QString(), QStringLiteral("k")},
        {QStringLiteral("S"), QString()},
        {QStringLiteral("a]b"), QStringLiteral("k")},
        {QStringLiteral("S"), QStringLiteral("a=b")},
        {QStringLiteral("S\n[T"), QStringLiteral("k")},
        {QStringLiteral("S"), QStringLiteral("k\nx")},
        {QStringLiteral("S"), QStringLiteral(";k")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section.toStdString() << '/' << c.key.toStdString());
        EXPECT_FALSE(ProfileWrite(Path(), c.section, c.key, QStringLiteral("v")));
    }
    // A refused write must not leave an empty file behind either.
    EXPECT_FALSE(QFileInfo::exists(Path()));
}

TEST_F(IniFileTest, WrittenFileIsPrivate) {
    WriteAll(Path(), "[S]\nk=v\n");
    // Makes the existing file readable by group and others (0644), so the loop shows that a write
    // tightens an old file as well as creating a new one with 0600.
    ASSERT_TRUE(QFile::setPermissions(Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther));
    for (const QString& path : {Path(), Path("new.ini")}) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(ProfileWrite(path, QStringLiteral("S"), QStringLiteral("Password"),
                                 QStringLiteral("1A2B")));
        EXPECT_EQ(Mode(path), 0600);
    }
}

TEST_F(IniFileTest, WriteCreatesMissingFolders) {
    const QString path = dir_.filePath("a/b/c/settings.ini");
    ASSERT_TRUE(ProfileWrite(path, QStringLiteral("S"), QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(ReadAll(path), QByteArray("[S]\nk=v\n"));
    // The folder the file goes into is private; the ones above it are ordinary.
    EXPECT_EQ(Mode(dir_.filePath("a/b/c")), 0700);
}

TEST_F(IniFileTest, DocumentIsReadOnceAndWrittenOnce) {
    WriteAll(Path(), "; kept\n[Options]\nA=1\nLong=" + QByteArray(300, 'x') + "\n[Other]\nB=2\n");
    IniDocument file = IniDocument::Load(Path());
    EXPECT_EQ(file.Value("options", "a"), "1");
    EXPECT_EQ(file.Value("Options", "Long"), QString(300, u'x'));  // whole
    EXPECT_FALSE(file.Changed());
    // Setting a value to what it is changes nothing.
    EXPECT_TRUE(file.Set("Options", "A", "1"));
    EXPECT_FALSE(file.Changed());
    EXPECT_TRUE(file.Set("Options", "A", "3"));
    EXPECT_TRUE(file.Set("Options", "C", "new"));
    EXPECT_TRUE(file.Set("Third", "D", "4"));
    // A refused name returns false and leaves the document usable; the changes made before it are
    // still saved below.
    EXPECT_FALSE(file.Set("Bad]", "D", "4"));
    EXPECT_EQ(file.Value("Options", "A"), "3");
    // Nothing reaches the file before Save.
    EXPECT_EQ(ProfileRead(Path(), "Options", "A"), "1");
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(ReadAll(Path()), "; kept\n[Options]\nA=3\nLong=" + QByteArray(300, 'x') +
                                   "\nC=new\n[Other]\nB=2\n\n[Third]\nD=4\n");
    EXPECT_EQ(Mode(Path()), 0600);
}

TEST_F(IniFileTest, WriteReplacesTheFileWithoutLeavingTemporaryFiles) {
    // A folder of its own, so that the listing at the end can expect exactly one entry.
    const QString path = dir_.filePath("only/settings.ini");
    ASSERT_TRUE(ProfileWrite(path, QStringLiteral("S"), QStringLiteral("k"), QStringLiteral("1")));
    const QFileInfo before(path);
    // Replaced by rename: the old file stays whole for anyone who still has it open.
    QFile old(path);
    // Opened before the further writes and read only after them. Replacing by rename leaves this
    // handle on the old file, so it still gives k=1; writing in place would show newer content.
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(
            ProfileWrite(path, QStringLiteral("S"), QStringLiteral("k"), QString::number(i)));
    EXPECT_EQ(old.readAll(), QByteArray("[S]\nk=1\n"));
    EXPECT_EQ(ReadAll(path), QByteArray("[S]\nk=5\n"));
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("settings.ini")});
}

TEST_F(IniFileTest, UnreadableFileIsNotReplaced) {
    WriteAll(Path(), "[S]\nk=v\n");
    // Only the right to read is taken away. The folder still allows a rename, so the refusal has
    // to come from the failed read; going on would lose the lines that could not be read.
    ASSERT_TRUE(QFile::setPermissions(Path(), QFileDevice::WriteOwner));
    QFile probe(Path());
    // Root can read the file whatever its permission bits say, and then there is nothing to test.
    if (probe.open(QIODevice::ReadOnly)) GTEST_SKIP() << "running with privileges to read it";
    EXPECT_FALSE(
        ProfileWrite(Path(), QStringLiteral("S"), QStringLiteral("x"), QStringLiteral("y")));
    // Readable again for the comparison; without this ReadAll would return nothing.
    ASSERT_TRUE(QFile::setPermissions(Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_EQ(ReadAll(Path()), QByteArray("[S]\nk=v\n"));
}

TEST_F(IniFileTest, BareNamesLiveInTheConfigFolder) {
    const QString folder = dir_.filePath("config/kelvadon");
    EXPECT_EQ(SettingsFolder(), folder);
    EXPECT_EQ(ResolveSettingsPath(QStringLiteral("kelvadon.ini")), folder + "/kelvadon.ini");
    EXPECT_EQ(ResolveSettingsPath(QStringLiteral("/etc/x.ini")), QStringLiteral("/etc/x.ini"));
    // A slash anywhere makes the name a path that is used as given, even a relative one.
    EXPECT_EQ(ResolveSettingsPath(QStringLiteral("sub/x.ini")), QStringLiteral("sub/x.ini"));

    // Working out the path must not create the folder; the write below does that.
    EXPECT_FALSE(QFileInfo::exists(folder));
    WriteIniValue(QStringLiteral("kelvadon.ini"), QStringLiteral("Options"),
                  QStringLiteral("Period"), QStringLiteral("10"));
    EXPECT_EQ(ReadAll(folder + "/kelvadon.ini"), QByteArray("[Options]\nPeriod=10\n"));
    EXPECT_EQ(ReadIniValue(QStringLiteral("kelvadon.ini"), QStringLiteral("options"),
                           QStringLiteral("period")),
              QStringLiteral("10"));
    EXPECT_EQ(Mode(folder), 0700);
}

TEST_F(IniFileTest, FallsBackToDotConfigInHome) {
    const QByteArray home = dir_.filePath("home").toUtf8();
    ScopedEnv homeEnv("HOME", home);
    // Unset, empty and relative count alike: the XDG rules take an empty variable as unset and
    // ignore a path that is not absolute.
    for (std::optional<QByteArray> xdg : {std::optional<QByteArray>(), std::optional(QByteArray()),
                                          std::optional(QByteArray("relative/path"))}) {
        SCOPED_TRACE(xdg ? xdg->toStdString() : "unset");
        ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(SettingsFolder(), QString::fromUtf8(home) + "/.config/kelvadon");
    }
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(ProfileWrite(QStringLiteral("k.ini"), QStringLiteral("S"), QStringLiteral("k"),
                             QStringLiteral("v")));
    EXPECT_EQ(ReadAll(QString::fromUtf8(home) + "/.config/kelvadon/k.ini"),
              QByteArray("[S]\nk=v\n"));
}

}  // namespace
TEST_F(IniFileTest, RemoveSectionTakesEveryCopyOfItAndKeepsTheRest) {
    // The section occurs twice, in different case and with another between. The comment and blank
    // lines up to the next header belong to the first copy and go with it.
    WriteAll(Path(), "; top\n[A]\nx=1\n\n[Gone]\ny=2\n; note of Gone\n\n[B]\nz=3\n"
                     "[gone]\nw=4\n");
    IniDocument file = IniDocument::Load(Path());
    EXPECT_TRUE(file.RemoveSection("Gone"));
    // The result tells whether anything was removed, so false here shows that the first call took
    // both copies.
    EXPECT_FALSE(file.RemoveSection("Gone"));
    EXPECT_FALSE(file.Has("Gone", "y"));
    EXPECT_FALSE(file.Has("Gone", "w"));
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(ReadAll(Path()), QByteArray("; top\n[A]\nx=1\n\n[B]\nz=3\n"));
    // A section Set adds after the removal reads back.
    EXPECT_TRUE(file.Set("Gone", "y", "5"));
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(IniDocument::Load(Path()).Value("Gone", "y"), "5");
}

}  // namespace kel
