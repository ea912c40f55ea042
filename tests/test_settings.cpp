// The settings file through real files in a private config folder: first-start defaults,
// round trips, on/off values, the stored password and its version notice, the command-line
// choice of file, and damaged files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app/settings.h"
#include "app/accounts.h"
#include "platform/data_dir.h"
#include "platform/ini_file.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// Gives each test a private config folder and a set of objects for the start-up reading to fill. A
// test writes the default file or lets SaveSettings make it, reads it through Load or one of the
// single readers, and then checks the objects, the prompts and the raw file. settings_, marks_ and
// geometry_ last for the whole test and Load doesn't clear them first, so a test that loads
// several files assigns a new Settings between them. The raw reading in FileText and KeysOf checks
// the file without relying on the program's own reader.
class SettingsTest : public ::testing::Test, protected WindowHarness {
protected:
    // A fatal failure here keeps the test body from running, so no test works without its
    // temporary folder.
    void SetUp() override { ASSERT_TRUE(config.isValid()); }

    // The default settings file, as the program finds it.
    QString DefaultFile() const { return ResolveSettingsPath(kDefaultIniName); }

    // A file that can't be opened gives empty text, the same as an empty file. Tests that need the
    // difference ask QFile::exists.
    QByteArray FileText(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The keys of `section` in file order, as the file holds them.
    QStringList KeysOf(const QString& path, const QString& section) const {
        QStringList keys;
        bool inside = false;
        // Lines are trimmed, which also removes a CR before the LF. Lines ahead of the first
        // section header are passed over because inside is still false.
        for (const QByteArray& raw : FileText(path).split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(u'[')) {
                // Each header sets inside anew. If a section appears twice, the keys of both parts
                // are collected, and a repeated key is listed twice.
                inside = line == "[" + section + "]";
            } else if (inside && line.contains(u'=')) {
                // The name is what stands before the first '=', so "Connect=0" gives "Connect" and
                // further '=' signs in the value don't matter.
                keys << line.section(u'=', 0, 0);
            }
        }
        return keys;
    }

    // Runs the whole start-up reading; counts the personal details dialogs it opens.
    void Load(const QStringList& arguments = {}) {
        // Counts the dialogs of this one load, not of those before it in the same test.
        personalOpened_ = 0;
        // The callback stands in for the personal details dialog. It counts and enters nothing, so
        // a password the real dialog would set stays as it was.
        LoadSettings(arguments, settings_, marks_, geometry_, prompts,
                     [this] { ++personalOpened_; });
    }

    Settings settings_;
    OptionMarks marks_;
    StoredGeometry geometry_;
    int personalOpened_ = 0;
};

TEST_F(SettingsTest, FirstStartWithoutFileGivesTheDefaults) {
    Load();

    // The path stays the bare default name; DefaultFile resolves it to the place on disk.
    EXPECT_EQ(settings_.IniFilePath, kDefaultIniName);
    EXPECT_EQ(settings_.CheckPeriod, 20);
    EXPECT_EQ(settings_.NoMailSound, ProgramDataFolder() + "/halvey2.wav");
    EXPECT_EQ(settings_.NewMailSound, ProgramDataFolder() + "/mail2.wav");
    EXPECT_EQ(settings_.TextViewer, "xdg-open");
    EXPECT_EQ(settings_.SmtpGateway, "");
    EXPECT_EQ(settings_.ReplyToAddress, "");
    EXPECT_EQ(settings_.RealName, "");
    EXPECT_EQ(settings_.MailProgram, "");
    EXPECT_EQ(settings_.Account, "");
    EXPECT_EQ(settings_.PopPassword, "");
    // 110 and 25 are the standard ports for POP3 and SMTP without TLS from the start.
    EXPECT_EQ(settings_.Pop3Port, 110);
    EXPECT_EQ(settings_.SmtpPort, 25);
    EXPECT_EQ(settings_.SupportAddress, kDefaultSupportAddress);
    EXPECT_TRUE(marks_.Connect);
    EXPECT_TRUE(marks_.PlaySounds);
    EXPECT_TRUE(marks_.ActivateRules);
    EXPECT_FALSE(marks_.SavePassword);
    EXPECT_FALSE(marks_.Sort);
    // With no file there is no stored position, and each of the five values must test false.
    EXPECT_FALSE(geometry_.Left || geometry_.Top || geometry_.Width || geometry_.Height ||
                 geometry_.WindowState);
    // No version notice, and reading writes nothing.
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(personalOpened_, 0);
    EXPECT_FALSE(QFile::exists(DefaultFile()));
}

TEST_F(SettingsTest, SaveWritesEveryKeyInOrderAndLoadReadsItBack) {
    Settings saved;
    // Each value set here differs from the built-in one, so a key that is lost on the way shows up
    // after Load.
    saved.CheckPeriod = 7;
    saved.SmtpGateway = "smtp.example.com";
    saved.ReplyToAddress = "replies@example.com";
    saved.NoMailSound = "/snd/none.wav";
    saved.NewMailSound = "/snd/new.wav";
    saved.RealName = "Jane Doe";
    saved.TextViewer = "gedit --new-window";
    saved.MailProgram = "/usr/bin/thunderbird";
    // Filled by position, in the order of the first eight keys listed below: Connect, Play Sounds,
    // Activate Rules, Save Password, Sort, Show New Mail Box, Notify New Only, Read In Text
    // Viewer.
    OptionMarks marks{false, false, true, true, true, false, false, true};
    // Left, top, width and height, in twips. The file holds the same four in another order, as the
    // Position keys below show.
    const TwipsRect normal{1500, 1200, 7500, 4500};

    // The settings folder does not exist yet: the first write makes it.
    ASSERT_FALSE(QDir(SettingsFolder()).exists());
    SaveSettings(kDefaultIniName, marks, saved, normal, 0);
    ASSERT_TRUE(QFile::exists(DefaultFile()));

    // The list is exact, so it also shows what a save leaves out: a file without the port,
    // attachment limit or pipelining keys stays without them.
    EXPECT_EQ(KeysOf(DefaultFile(), "Options"),
              (QStringList{"Connect", "Play Sounds", "Activate Rules", "Save Password", "Sort",
                           "Show New Mail Box", "Notify New Only", "Read In Text Viewer",
                           "Mail Program", "Text Viewer",
                           "No mail sound", "New mail sound", "Period between mail checking",
                           "SMTP Gateway", "Real Name", "Reply to address",
                           "Idle Disconnect Seconds"}));
    EXPECT_EQ(KeysOf(DefaultFile(), "Position"),
              (QStringList{"Left", "Width", "Height", "Top", "Window State"}));
    // Saving the options puts nothing about the account into the file; that section is written by
    // other functions.
    EXPECT_TRUE(KeysOf(DefaultFile(), "Personal").isEmpty());
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Connect"), "0");
    // On is written as -1 and off as 0. The reader takes other nonzero numbers as on too.
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Sort"), "-1");
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Notify New Only"), "0");

    Load();
    EXPECT_EQ(settings_.CheckPeriod, 7);
    EXPECT_EQ(settings_.SmtpGateway, saved.SmtpGateway);
    EXPECT_EQ(settings_.ReplyToAddress, saved.ReplyToAddress);
    EXPECT_EQ(settings_.NoMailSound, saved.NoMailSound);
    EXPECT_EQ(settings_.NewMailSound, saved.NewMailSound);
    EXPECT_EQ(settings_.RealName, saved.RealName);
    EXPECT_EQ(settings_.TextViewer, saved.TextViewer);
    EXPECT_EQ(settings_.MailProgram, saved.MailProgram);
    EXPECT_FALSE(marks_.Connect);
    EXPECT_FALSE(marks_.PlaySounds);
    EXPECT_TRUE(marks_.ActivateRules);
    EXPECT_TRUE(marks_.SavePassword);
    EXPECT_TRUE(marks_.Sort);
    EXPECT_FALSE(marks_.NewMailBox);
    EXPECT_FALSE(marks_.NotifyNewOnly);
    EXPECT_TRUE(marks_.ReadInTextViewer);
    EXPECT_EQ(geometry_.Left, 1500);
    EXPECT_EQ(geometry_.Top, 1200);
    EXPECT_EQ(geometry_.Width, 7500);
    EXPECT_EQ(geometry_.Height, 4500);
    EXPECT_EQ(geometry_.WindowState, 0);
}

TEST_F(SettingsTest, MaximisedStateIsWrittenWithTheNormalGeometry) {
    // The rectangle is that of the normal window although the state is 2, so the size to return to
    // isn't lost.
    SaveSettings(kDefaultIniName, OptionMarks{}, Settings{}, TwipsRect{300, 450, 6000, 3900}, 2);
    const StoredGeometry g = ReadWindowPosition(kDefaultIniName);
    EXPECT_EQ(g.Left, 300);
    EXPECT_EQ(g.Top, 450);
    EXPECT_EQ(g.Width, 6000);
    EXPECT_EQ(g.Height, 3900);
    EXPECT_EQ(g.WindowState, 2);
}

TEST_F(SettingsTest, OnOffValuesTakeTheirLeadingNumber) {
    // One value is tried on several options. "5x" starts with 5 and is on; "0x1" stops at the x
    // and is 0, so off; "abc" has no number and counts as 0. Only the empty value leaves the
    // built-in state.
    struct Case {
        const char* value;
        std::optional<bool> on;  // nullopt: the built-in state stays
    } cases[] = {
        {"-1", true}, {"0", false}, {"abc", false}, {"", std::nullopt}, {"1", true},
        {"  -1", true}, {"5x", true}, {"0x1", false}, {"-0", false},
    };
    // The seven keys get the same value in a pass, so options that start on and options that start
    // off are both tested with it.
    for (const Case& c : cases) {
        const QByteArray v = c.value;
        WriteDefault("[Options]\nConnect=" + v + "\nPlay Sounds=" + v + "\nActivate Rules=" + v +
                     "\nSave Password=" + v + "\nSort=" + v + "\nNotify New Only=" + v +
                     "\nRead In Text Viewer=" + v + "\n");
        // Connect, Play Sounds, Activate Rules, Notify New Only on; Save Password, Sort off
        OptionMarks marks;
        ReadOptionMarks(kDefaultIniName, marks);
        // A fresh object supplies the built-in state for the empty value, so the test needs no
        // list of defaults of its own.
        const OptionMarks builtIn;
        EXPECT_EQ(marks.Connect, c.on.value_or(builtIn.Connect)) << c.value;
        EXPECT_EQ(marks.PlaySounds, c.on.value_or(builtIn.PlaySounds)) << c.value;
        EXPECT_EQ(marks.ActivateRules, c.on.value_or(builtIn.ActivateRules)) << c.value;
        EXPECT_EQ(marks.SavePassword, c.on.value_or(builtIn.SavePassword)) << c.value;
        EXPECT_EQ(marks.Sort, c.on.value_or(builtIn.Sort)) << c.value;
        EXPECT_EQ(marks.NotifyNewOnly, c.on.value_or(builtIn.NotifyNewOnly)) << c.value;
        EXPECT_EQ(marks.ReadInTextViewer, c.on.value_or(builtIn.ReadInTextViewer)) << c.value;
    }
}

// The period must be a number as a whole: "30 minutes" gives the default 20, unlike the on/off
// values with their leading number. "2.5" is rounded to 3, zero and negative numbers are kept, and
// "1e400" is beyond a double and gives 20. A port must lie from 1 to 65535, otherwise it is 110.
// Blanks around either value are ignored.
TEST_F(SettingsTest, PeriodAndPortValues) {
    struct Case {
        const char* period;
        int minutes;
        const char* port;
        int portNumber;
    } cases[] = {
        {"", 20, "", 110},         {"7", 7, "995", 995},      {" 7 ", 7, " 1100 ", 1100},
        {"abc", 20, "abc", 110},   {"2.5", 3, "0", 110},      {"30 minutes", 20, "70000", 110},
        {"0", 0, "-1", 110},       {"-5", -5, "65535", 65535}, {"1e400", 20, "1", 1},
    };
    for (const Case& c : cases) {
        // Starting from a QByteArray makes the + signs join text; two plain literals or pointers
        // could not be added.
        WriteDefault(QByteArray("[Options]\nPeriod between mail checking=") + c.period +
                     "\nPOP3 Port=" + c.port + "\n");
        EXPECT_EQ(ReadCheckPeriod(kDefaultIniName), c.minutes) << c.period;
        Settings s;
        // The folder passed here is where the default sound paths would point; this test doesn't
        // look at them.
        ReadOptionValues(kDefaultIniName, "/data", s);
        EXPECT_EQ(s.Pop3Port, c.portNumber) << c.port;
    }
}

// 65536 is the first number past the port range and gives 25, as do 0 and text that isn't a
// number. An empty support address counts as missing, so the default takes its place.
TEST_F(SettingsTest, SmtpPortAndSupportAddress) {
    struct Case {
        const char* lines;
        int port;
        const char* support;
    } cases[] = {
        {"", 25, "support@kelvadon.invalid"},
        {"SMTP Port=\nSupport Address=\n", 25, "support@kelvadon.invalid"},
        {"SMTP Port=2525\nSupport Address=help@example.org\n", 2525, "help@example.org"},
        {"SMTP Port=0\n", 25, "support@kelvadon.invalid"},
        {"SMTP Port=65536\n", 25, "support@kelvadon.invalid"},
        {"SMTP Port=x25\n", 25, "support@kelvadon.invalid"},
    };
    for (const Case& c : cases) {
        WriteDefault(QByteArray("[Options]\n") + c.lines);
        Settings s;
        ReadOptionValues(kDefaultIniName, "/data", s);
        EXPECT_EQ(s.SmtpPort, c.port) << c.lines;
        EXPECT_EQ(s.SupportAddress, c.support) << c.lines;
    }
}

// Whole numbers from 0 to 3600 are taken, both ends included; 3601, -1 and 1.5 give the default
// 60. Zero is a value of its own here, not a missing one.
TEST_F(SettingsTest, IdleDisconnectSeconds) {
    struct Case {
        const char* lines;
        int seconds;
    } cases[] = {
        {"", 60},
        {"Idle Disconnect Seconds=\n", 60},
        {"Idle Disconnect Seconds=15\n", 15},
        {"Idle Disconnect Seconds=0\n", 0},
        {"Idle Disconnect Seconds=3600\n", 3600},
        {"Idle Disconnect Seconds=3601\n", 60},
        {"Idle Disconnect Seconds=-1\n", 60},
        {"Idle Disconnect Seconds=1.5\n", 60},
        {"Idle Disconnect Seconds=soon\n", 60},
    };
    for (const Case& c : cases) {
        WriteDefault(QByteArray("[Options]\n") + c.lines);
        Settings s;
        ReadOptionValues(kDefaultIniName, "/data", s);
        EXPECT_EQ(s.IdleSeconds, c.seconds) << c.lines;
    }
    // Written at the close, and read back.
    Settings saved;
    saved.IdleSeconds = 25;
    // Unlike the attachment limit, this setting belongs to the keys that a save writes.
    SaveSettings(kDefaultIniName, OptionMarks{}, saved, TwipsRect{}, 0);
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Idle Disconnect Seconds"), "25");
}

// Old files have no limit and get the default; only read, so the close writes no key.
TEST_F(SettingsTest, AttachmentLimitMb) {
    // Whole numbers from 1 to 1024 are taken. Both ends are tested with their outer neighbours, 0
    // and 1025, which give the default 25.
    struct Case {
        const char* lines;
        int megabytes;
    } cases[] = {
        {"", 25},
        {"Attachment Limit MB=\n", 25},
        {"Attachment Limit MB=10\n", 10},
        {"Attachment Limit MB=1\n", 1},
        {"Attachment Limit MB=1024\n", 1024},
        {"Attachment Limit MB=1025\n", 25},
        {"Attachment Limit MB=0\n", 25},
        {"Attachment Limit MB=-5\n", 25},
        {"Attachment Limit MB=2.5\n", 25},
    };
    for (const Case& c : cases) {
        WriteDefault(QByteArray("[Options]\n") + c.lines);
        Settings s;
        ReadOptionValues(kDefaultIniName, "/data", s);
        EXPECT_EQ(s.AttachmentLimitMb, c.megabytes) << c.lines;
        // The limit in bytes counts 1024 × 1024 to the megabyte, so 25 gives 26214400. The factor
        // is widened first, so that the product is made in 64 bits.
        EXPECT_EQ(AttachmentLimitBytes(s), qint64(c.megabytes) * 1024 * 1024) << c.lines;
    }
    // Written anew without the key, because the last case left one in the file and the check below
    // asks whether the save adds it.
    WriteDefault("[Options]\n");
    SaveSettings(kDefaultIniName, OptionMarks{}, Settings{}, TwipsRect{}, 0);
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Attachment Limit MB"), "");
}

// On unless the file turns it off; only read, so the close keeps the key as the file has it
// (a file without it stays without, see SaveWritesEveryKeyInOrderAndLoadReadsItBack).
TEST_F(SettingsTest, Pop3PipeliningIsOnUnlessTurnedOff) {
    // An empty value counts as missing and leaves pipelining on. "off" turns it off because text
    // without a leading number counts as 0, by the same rule as for the other on/off values.
    struct Case {
        const char* lines;
        bool on;
    } cases[] = {
        {"", true},
        {"POP3 Pipelining=\n", true},
        {"POP3 Pipelining=-1\n", true},
        {"POP3 Pipelining=1\n", true},
        {"POP3 Pipelining=0\n", false},
        {"POP3 Pipelining=off\n", false},
    };
    for (const Case& c : cases) {
        WriteDefault(QByteArray("[Options]\n") + c.lines);
        Settings s;
        s.Pop3Pipelining = !c.on;  // a value read before does not stay
        ReadOptionValues(kDefaultIniName, "/data", s);
        EXPECT_EQ(s.Pop3Pipelining, c.on) << c.lines;
    }
    WriteDefault("[Options]\nPOP3 Pipelining=0\n");
    Settings saved;
    // saved was never read from this file, and the 0 in it stays: the save leaves the key alone
    // whatever the object holds.
    SaveSettings(kDefaultIniName, OptionMarks{}, saved, TwipsRect{}, 0);
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "POP3 Pipelining"), "0");
}

TEST_F(SettingsTest, FileValuesAreUsedAsTheyStand) {
    // The viewer from the file is used unchanged, even when it is the old default.
    WriteDefault("[Options]\nText Viewer=notepad\nNo mail sound=\nNew mail sound=/x/y.wav\n");
    Settings s;
    // The given folder shows up in the missing sound's path, while the sound named in the file is
    // taken without it.
    ReadOptionValues(kDefaultIniName, "/opt/kel", s);
    EXPECT_EQ(s.TextViewer, "notepad");
    EXPECT_EQ(s.NoMailSound, "/opt/kel/halvey2.wav");  // empty counts as missing
    EXPECT_EQ(s.NewMailSound, "/x/y.wav");
}

TEST_F(SettingsTest, StoredFormOfThePassword) {
    // 'a' ^ 'w' = 0x16, 'b' ^ 'y' = 0x1B, 'c' ^ 'x' = 0x1B; the key starts again at 'd'.
    EXPECT_EQ(StoredPassword("abc"), "161B1B");
    // 'd' is 0x64 and meets the first key letter 'w', 0x77, again: 0x13.
    EXPECT_EQ(StoredPassword("abcd"), "161B1B13");
    EXPECT_EQ(StoredPassword(""), "");
    // A password equal to the key gives three zero bytes. Each still takes two digits, so the
    // length isn't lost.
    EXPECT_EQ(StoredPassword("wyx"), "000000");
    // The same XOR undoes itself, so decoding must give back the text for lengths that are and
    // aren't multiples of the key's three letters.
    for (const QString& p : {QString("secret"), QString("p@ss w0rd!"), QString("x")})
        EXPECT_EQ(ClearPassword(StoredPassword(p)), p);
}

// The notice is due when Ver is anything but New and there is a reason to ask: a stored password
// or Save password switched on. Without such a reason Ver isn't written either, so the question
// stays open until a password is stored.
TEST_F(SettingsTest, VersionNoticeBranches) {
    struct Case {
        const char* name;
        QByteArray file;
        // Passed to the call directly; the Save Password line in the file isn't what decides here.
        bool savePasswordOn;
        bool notice;
        QString password;  // PopPassword afterwards
    } cases[] = {
        {"stored password, no Ver", "[Personal]\nPassword=161B1B\n", false, true, ""},
        {"Save password on, no Ver", "[Options]\nSave Password=-1\n", true, true, ""},
        {"nothing stored, no Ver", "[Personal]\nUser Name=a@b\n", false, false, ""},
        {"Ver is another text", "[Program]\nVer=Old\n[Personal]\nPassword=161B1B\n", false, true,
         ""},
        {"Ver=New decodes", "[Program]\nVer=New\n[Personal]\nPassword=161B1B\n", false, false,
         "abc"},
        {"Ver=New, nothing stored", "[Program]\nVer=New\n", true, false, ""},
    };
    for (const Case& c : cases) {
        WriteDefault(c.file);
        // prompts keeps its messages and beeps from the pass before, which would spoil the counts
        // below.
        prompts.Clear();
        Settings s;
        // A text no case expects from the file, so that a password left untouched can be told from
        // one set to empty.
        s.PopPassword = "left over";
        int opened = 0;
        // The callback runs in the middle of the call, the one moment at which the order of
        // notice, Ver and dialog can be seen. If Ver were written after the dialog, a program
        // ended there would show the notice again.
        const bool shown = RestorePassword(kDefaultIniName, c.savePasswordOn, s, prompts,
                                           [&] {
                                               // The notice comes first, and Ver is written
                                               // before the dialog opens.
                                               EXPECT_EQ(prompts.Messages().size(), 1);
                                               EXPECT_EQ(ReadIniValue(kDefaultIniName, "Program",
                                                                      "Ver"),
                                                         "New");
                                               ++opened;
                                           });
        EXPECT_EQ(shown, c.notice) << c.name;
        // The dialog opens once with the notice and not at all without it.
        EXPECT_EQ(opened, c.notice ? 1 : 0) << c.name;
        if (c.notice) {
            // Asserted because the first message is taken by reference next.
            ASSERT_EQ(prompts.Messages().size(), 1) << c.name;
            const ShownMessage& m = prompts.Messages().first();
            EXPECT_EQ(m.title, "Halvey's Kelvadon");
            EXPECT_EQ(m.text,
                      "This is a new version of Halvey's Kelvadon that requires you to re-enter "
                      "your password.\n\nYou will have to do so only once.");
            EXPECT_EQ(m.icon, MsgIcon::Exclamation);
            EXPECT_EQ(prompts.Beeps(), 1);
            EXPECT_EQ(ReadIniValue(kDefaultIniName, "Program", "Ver"), "New") << c.name;
            // Not decoded in this branch: the dialog sets it.
            EXPECT_EQ(s.PopPassword, "left over") << c.name;
        } else {
            EXPECT_TRUE(prompts.Messages().isEmpty()) << c.name;
            EXPECT_EQ(prompts.Beeps(), 0);
            // Ver must not appear where it was missing and no notice was given.
            if (!c.file.contains("Ver=")) {
                EXPECT_FALSE(KeysOf(DefaultFile(), "Program").contains("Ver")) << c.name;
            }
            // With Ver=New the old value is replaced in both cases: by "abc" decoded from 161B1B,
            // or by empty text when nothing is stored.
            if (c.file.contains("Ver=New")) {
                EXPECT_EQ(s.PopPassword, c.password) << c.name;
            }
        }
    }
}

TEST_F(SettingsTest, NoticeComesOnceAfterTheFirstStoredPassword) {
    // First start: nothing stored, no notice; then the personal details dialog stores a
    // password (Save password on).
    Load();
    EXPECT_TRUE(prompts.Messages().isEmpty());
    // Written key by key, so no Ver goes into the file. StorePassword would write it along with
    // the password, and the second start would then show no notice.
    WriteIniValue(kDefaultIniName, "Personal", "User Name", "bob@example.com");
    WriteIniValue(kDefaultIniName, "Personal", "Password", StoredPassword("secret"));

    // Second start: the notice, and the dialog to enter the password again.
    Load();
    EXPECT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(personalOpened_, 1);
    // The counting callback enters no password, and the stored one isn't decoded in the start that
    // shows the notice.
    EXPECT_EQ(settings_.PopPassword, "");

    // Third start: the stored password is read back; no more notices.
    prompts.Clear();
    // The second start wrote Ver=New and left the stored password in place, so it is now decoded
    // as it stands.
    Load();
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(personalOpened_, 0);
    EXPECT_EQ(settings_.PopPassword, "secret");
    EXPECT_EQ(settings_.Account, "bob@example.com");
}

TEST_F(SettingsTest, CommandLineChoosesTheFile) {
    // The blank in the name shows that the argument isn't split.
    const QString full = config.filePath("my settings.ini");
    const QString empty = config.filePath("empty.ini");
    WriteSettings(full, "[Options]\nPeriod between mail checking=9\n");
    WriteSettings(empty, "");
    // Only the first argument counts, and only if it names a file with something in it. An empty
    // file, a missing one, an empty argument or none at all leads to the default name.
    struct Case {
        QStringList arguments;
        QString chosen;
    } cases[] = {
        {{full}, full},
        {{full, "more"}, full},
        {{empty}, kDefaultIniName},
        {{config.filePath("missing.ini")}, kDefaultIniName},
        {{""}, kDefaultIniName},
        {{}, kDefaultIniName},
        {{" " + full}, kDefaultIniName},  // used unchanged: no trimming
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseIniFilePath(c.arguments), c.chosen) << c.arguments.join(u'|').toStdString();

    // The chosen file is used for reading and writing; the default file is never touched.
    Load({full});
    EXPECT_EQ(settings_.IniFilePath, full);
    EXPECT_EQ(settings_.CheckPeriod, 9);
    // The path that was read is also the one written, so a program started with its own file keeps
    // its changes there.
    SaveSettings(settings_.IniFilePath, marks_, settings_, TwipsRect{}, 0);
    EXPECT_EQ(ReadIniValue(full, "Options", "Text Viewer"), "xdg-open");
    EXPECT_FALSE(QFile::exists(DefaultFile()));
}

TEST_F(SettingsTest, DamagedFileStillLoads) {
    // Longer than the 127 characters that are read of a value.
    const QByteArray longValue(200, 'v');
    // The broken header "[Options" must not hide the real section after it. Of two equal keys and
    // two equal sections the first counts, so the later Text Viewer is not seen. In [Position]
    // only Height is a usable number.
    WriteDefault("garbage line without equals\n"
                 "=value without key\n"
                 "[Options\n"
                 "[Options]\n"
                 "SMTP Gateway=first.example.com\n"
                 "SMTP Gateway=second.example.com\n"
                 "Real Name=" + longValue + "\n"
                 "Period between mail checking=soon\n"
                 "Connect=maybe\n"
                 "\x01\x02\xff binary\n"
                 "[Position]\n"
                 "Left=wide\nTop=12.5\nWidth=\nHeight=4500\nWindow State=7\n"
                 "[Program]\nVer=New\n"
                 "[Personal]\nPassword=ZZ1\n"
                 "[Options]\nText Viewer=from a second section\n");
    Load();
    EXPECT_EQ(settings_.SmtpGateway, "first.example.com");
    EXPECT_EQ(settings_.RealName, QString(127, u'v'));
    // "soon" is not a number, so the period falls back to its default of 20.
    EXPECT_EQ(settings_.CheckPeriod, 20);
    // "maybe" is no number and so reads as off, although the built-in state is on. This differs
    // from an empty value.
    EXPECT_FALSE(marks_.Connect);
    EXPECT_EQ(settings_.TextViewer, "xdg-open");  // the first [Options] section wins
    EXPECT_FALSE(geometry_.Left);
    // 12.5 isn't taken, not even rounded: positions must be whole numbers.
    EXPECT_FALSE(geometry_.Top);
    EXPECT_FALSE(geometry_.Width);
    EXPECT_EQ(geometry_.Height, 4500);
    // 7 is not a window state that is taken, so the state counts as not stored.
    EXPECT_FALSE(geometry_.WindowState);
    // An unreadable stored password gives some wrong password, not a failure.
    EXPECT_EQ(settings_.PopPassword.size(), 2);
    EXPECT_TRUE(prompts.Messages().isEmpty());

    // Writing keeps working on the damaged file.
    SaveSettings(settings_.IniFilePath, marks_, settings_, TwipsRect{1, 2, 3, 4}, 0);
    // 3 is the third number of the rectangle, the width; in the damaged file the key was empty.
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Position", "Width"), "3");
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "Connect"), "0");
}

TEST_F(SettingsTest, SavePasswordOption) {
    WriteDefault("[Personal]\nPassword=161B1B\n");
    Settings s;
    s.PopPassword = "known";

    // Switching off must not ask for a password, so the callback itself fails the test if it is
    // called.
    ApplySavePasswordOption(kDefaultIniName, false, s, [] { ADD_FAILURE() << "no prompt"; });
    // The key stays and its value is emptied, so both are checked: ReadIniValue alone gives "" for
    // a missing key too.
    EXPECT_TRUE(KeysOf(DefaultFile(), "Personal").contains("Password"));
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "Password"), "");

    // The callback sets the password in the same object that was passed in, and the store has to
    // come after it to see "pw".
    ApplySavePasswordOption(kDefaultIniName, true, s, [&] { s.PopPassword = "pw"; });
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "Password"), StoredPassword("pw"));

    // A cancelled prompt leaves the password empty, and that is what is stored.
    ApplySavePasswordOption(kDefaultIniName, true, s, [&] { s.PopPassword.clear(); });
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "Password"), "");
}

TEST_F(SettingsTest, ValuesNobodyChangedSurviveACloseWhole) {
    // The folder part has 13 characters, and 187 more make the 200.
    const QString viewer = "/opt/viewers/" + QString(187, u'v');  // 200 characters
    const QString program = QString(150, u'm');
    // Three values over 127 characters: two that stay untouched and one that the test changes.
    WriteDefault("[Options]\nText Viewer=" + viewer.toUtf8() + "\nMail Program=" +
                 program.toUtf8() + "\nReal Name=" + QByteArray(140, 'n') + "\n");
    Load();
    // Read with the 127-character cut.
    EXPECT_EQ(settings_.TextViewer, viewer.left(127));
    EXPECT_EQ(settings_.MailProgram, program.left(127));

    // The user changed only the name.
    settings_.RealName = "Jane";
    // A setting that still equals what was read is left alone in the file. If it were written, the
    // 127-character piece would replace the user's 200-character command.
    SaveSettings(settings_.IniFilePath, marks_, settings_, TwipsRect{}, 0);
    // Compared at full length through ProfileRead, since a value cut to 127 characters could not
    // show what the file holds.
    EXPECT_EQ(ProfileRead(kDefaultIniName, "Options", "Text Viewer"), viewer);
    EXPECT_EQ(ProfileRead(kDefaultIniName, "Options", "Mail Program"), program);
    EXPECT_EQ(ProfileRead(kDefaultIniName, "Options", "Real Name"), "Jane");
    // Keys the file lacked are written, empty ones too.
    EXPECT_TRUE(KeysOf(DefaultFile(), "Options").contains("SMTP Gateway"));
    // A missing key is written even though its value is the default, unlike a key whose value
    // stands in the file unchanged.
    EXPECT_TRUE(KeysOf(DefaultFile(), "Options").contains("Reply to address"));

    // A value the user did change is written as it now is.
    settings_.TextViewer = "less";
    // Changing the value breaks the match with what was read, so now the long text is replaced.
    SaveSettings(settings_.IniFilePath, marks_, settings_, TwipsRect{}, 0);
    EXPECT_EQ(ProfileRead(kDefaultIniName, "Options", "Text Viewer"), "less");
}

TEST_F(SettingsTest, PasswordsComeBackWholeWhateverTheirCharacters) {
    // The stored form takes two hex digits per byte. 64 characters make 128 digits, one more than
    // the 127-character cut of other values, and 70 CJK characters make 210 UTF-8 bytes plus the
    // mark, 426 digits. Such passwords must therefore be read without the cut.
    struct Case {
        const char* name;
        QString password;
        QString stored;  // the stored form where it is fixed; "" to check the round trip only
    } cases[] = {
        // Within Latin-1 the stored form is one character per byte, as it always was.
        {"ASCII", "abc", "161B1B"},
        {"Latin-1 letter", QString::fromUtf8("\xC3\xA9"), "9E"},  // 0xE9 ^ 'w'
        {"64 characters", QString(64, u'p'), ""},
        {"100 Latin-1 characters", QString(100, QChar(0xFC)), ""},
        // Beyond Latin-1: the UTF-8 bytes behind the byte order mark (EF BB BF ^ w y x).
        {"Cyrillic", QString::fromUtf8("\xD0\xBF\xD0\xB0\xD1\x80"), ""},
        {"Euro sign and emoji", QString::fromUtf8("\xE2\x82\xAC k \xF0\x9F\x94\x91"), ""},
        {"70 CJK characters", QString(70, QChar(0x65E5)), ""},
    };
    for (const Case& c : cases) {
        const QString stored = StoredPassword(c.password);
        if (!c.stored.isEmpty()) {
            EXPECT_EQ(stored, c.stored) << c.name;
        }
        // One character above 0xFF is enough to turn the whole password to the UTF-8 form.
        bool latin1 = true;
        for (QChar ch : c.password) latin1 = latin1 && ch.unicode() <= 0xFF;
        // The mark EF BB BF becomes 98 C2 C7. It is as long as the three-letter key, so the key
        // starts again at the first password byte and the two parts can be encoded apart and
        // joined. The Cyrillic case begins D0, and D0 ^ 77 is A7, so it is stored as 98C2C7A7 and
        // so on.
        EXPECT_EQ(stored, latin1 ? HexEncode(XorWithKey(c.password, PasswordKey))
                                 : "98C2C7" + HexEncode(XorWithKey(
                                                  QString::fromLatin1(c.password.toUtf8()),
                                                  PasswordKey)))
            << c.name;
        // Decoding has to recognise the mark and turn the bytes after it back from UTF-8; without
        // the mark each byte is one Latin-1 character.
        EXPECT_EQ(ClearPassword(stored), c.password) << c.name;

        // Through the file: stored by this version, read at the next start.
        ASSERT_TRUE(StorePassword(kDefaultIniName, c.password)) << c.name;
        // Cleared so that the check after Load sees only the messages of this start.
        prompts.Clear();
        Load();
        EXPECT_TRUE(prompts.Messages().isEmpty()) << c.name;
        EXPECT_EQ(settings_.PopPassword, c.password) << c.name;
    }
}

TEST_F(SettingsTest, StoringAPasswordWritesTheVersionMark) {
    // Save password switched on in a fresh file: the password and the mark.
    Settings s;
    // The callback stands for the user typing a password after switching the option on.
    ApplySavePasswordOption(kDefaultIniName, true, s, [&] { s.PopPassword = "secret"; });
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Program", "Ver"), "New");

    // The next start reads it back without the notice.
    Load();
    // Ver=New was written with the password, so RestorePassword decodes it at once and the dialog
    // stays shut.
    EXPECT_TRUE(prompts.Messages().isEmpty());
    EXPECT_EQ(personalOpened_, 0);
    EXPECT_EQ(settings_.PopPassword, "secret");

    // Storing nothing writes no mark.
    QFile::remove(DefaultFile());
    ASSERT_TRUE(StorePassword(kDefaultIniName, ""));
    // The file was removed first, so a Ver found here could only come from storing the empty
    // password.
    EXPECT_FALSE(KeysOf(DefaultFile(), "Program").contains("Ver"));
}

TEST_F(SettingsTest, DefaultSoundsOfAMissingDataFolderAreNotWrittenBack) {
    // A default path is worth keeping only if its folder exists. Otherwise it is left out of the
    // file, and a later start works it out from the folder of that time. A sound the user chose is
    // written in either case.
    struct Case {
        const char* name;
        QString dataFolder;
        QString changedNewSound;  // "" leaves it as read
        bool noneWritten, newWritten;
    } cases[] = {
        {"data folder missing", "/nonexistent/share/kelvadon", "", false, false},
        {"data folder missing, one sound chosen", "/nonexistent/share/kelvadon", "/snd/new.wav",
         false, true},
        {"data folder there", ProgramDataFolder(), "", true, true},
    };
    for (const Case& c : cases) {
        // Keys written by the pass before would otherwise be found and hide what this save left
        // out.
        QFile::remove(DefaultFile());
        Settings s;
        ReadOptionValues(kDefaultIniName, c.dataFolder, s);
        EXPECT_EQ(s.NoMailSound, c.dataFolder + "/halvey2.wav") << c.name;
        // Changed after reading, as the user would do in the options; the other sound remains the
        // default.
        if (!c.changedNewSound.isEmpty()) s.NewMailSound = c.changedNewSound;
        SaveSettings(kDefaultIniName, OptionMarks{}, s, TwipsRect{}, 0);
        EXPECT_EQ(KeysOf(DefaultFile(), "Options").contains("No mail sound"), c.noneWritten)
            << c.name;
        EXPECT_EQ(KeysOf(DefaultFile(), "Options").contains("New mail sound"), c.newWritten)
            << c.name;
        // Read again, the file gives the same paths.
        Settings again;
        // Leaving the keys out loses nothing: for the same folder the missing values become the
        // same default paths.
        ReadOptionValues(kDefaultIniName, c.dataFolder, again);
        EXPECT_EQ(again.NoMailSound, s.NoMailSound) << c.name;
        EXPECT_EQ(again.NewMailSound, s.NewMailSound) << c.name;
    }
}

TEST_F(SettingsTest, ACommandLineNameIsTheFileInTheCurrentFolder) {
    WriteSettings(config.filePath("work/custom.ini"),
                  "[Options]\nPeriod between mail checking=9\n");
    // The current folder belongs to the whole process, so it is noted here and put back for the
    // tests that run after this one.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(config.filePath("work")));
    const QString chosen = ChooseIniFilePath({"custom.ini"});
    const QString dotted = ChooseIniFilePath({"./custom.ini"});
    Load({"custom.ini"});
    // Put back before the checks. The paths must be absolute by now, or the save below would look
    // for the file in the wrong folder.
    QDir::setCurrent(before);

    EXPECT_EQ(chosen, config.filePath("work/custom.ini"));
    // "./" is removed, so both spellings give one path for the same file.
    EXPECT_EQ(dotted, config.filePath("work/custom.ini"));
    // Read and written in the current folder of the start, whatever the folder is later.
    EXPECT_EQ(settings_.CheckPeriod, 9);
    SaveSettings(settings_.IniFilePath, marks_, settings_, TwipsRect{}, 0);
    EXPECT_EQ(ReadIniValue(config.filePath("work/custom.ini"), "Options", "Text Viewer"),
              "xdg-open");
    // A bare name from the command line means the current folder, and no second file may appear in
    // the settings folder.
    EXPECT_FALSE(QFile::exists(ResolveSettingsPath("custom.ini")));
}

// Needs no files or window, so it runs without the fixture. There are 1440 twips to the inch and
// pixels are twips × dpi / 1440, rounded: 5000 at 96 dpi is 333.3 and gives 333, while 7 gives
// 0.47 and so 0, and 8 gives 0.53 and so 1. A dpi of zero or less is taken as 96.
TEST(TwipsConversion, KeepsItsMeaningAcrossDpi) {
    struct Case {
        int twips;
        double dpi;
        int pixels;
    } cases[] = {
        {1440, 96, 96}, {1440, 144, 144}, {5000, 96, 333}, {3500, 96, 233}, {15, 96, 1},
        {7, 96, 0},     {8, 96, 1},       {-1500, 96, -100}, {1440, 0, 96}, {1440, -3, 96},
    };
    for (const Case& c : cases) EXPECT_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels) << c.twips;
    EXPECT_EQ(PixelsToTwips(100, 96), 1500);
    EXPECT_EQ(PixelsToTwips(150, 144), 1500);
    // 417 pixels at 120 dpi are 5004 twips, and these give 417 again, so saving and loading
    // doesn't make a window creep.
    EXPECT_EQ(TwipsToPixels(PixelsToTwips(417, 120), 120), 417);
    // Values from a damaged file stay within what windows accept.
    EXPECT_EQ(TwipsToPixels(2147483647, 9600), 16777215);
    // The product is far beyond an int and must be limited after the calculation. 16777215 is Qt's
    // largest widget size, used here with both signs.
    EXPECT_EQ(TwipsToPixels(-2147483647, 9600), -16777215);
}

}  // namespace

namespace {

TEST_F(SettingsTest, ConnectionSecurityAndSmtpLoginAreRead) {
    // STLS is the POP3 command for what SMTP calls STARTTLS, and both read as StartTls. Blanks and
    // letter case don't matter, and an empty value means None. The scrambled SMTP password is
    // decoded only under Ver=New.
    struct Case {
        QByteArray file;
        Security pop3, smtp;
        QString smtpUser, smtpPassword;
    } cases[] = {
        // A file from before has none of the keys: plain POP3 and plain SMTP, as it meant.
        {"[Personal]\nUser Name=Ann@pop.example.com\n", Security::None, Security::None, "", ""},
        {"[Options]\nPOP3 Security=TLS\nSMTP Security=STARTTLS\n", Security::Tls,
         Security::StartTls, "", ""},
        {"[Options]\nPOP3 Security= stls \nSMTP Security=tls\n", Security::StartTls, Security::Tls,
         "", ""},
        {"[Options]\nPOP3 Security=None\nSMTP Security=\n", Security::None, Security::None, "",
         ""},
        {"[Personal]\nSMTP User Name=sender\nSMTP Password=" + StoredPassword("pw").toLatin1() +
             "\n[Program]\nVer=New\n",
         Security::None, Security::None, "sender", "pw"},
        // A stored password of an older version is not read, as the POP3 one is not.
        {"[Personal]\nSMTP Password=" + StoredPassword("pw").toLatin1() + "\n", Security::None,
         Security::None, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        WriteDefault(c.file);
        // Without this a login read in one pass could stay and pass for the result of the next.
        settings_ = Settings{};
        Load();
        EXPECT_EQ(settings_.Pop3Security, c.pop3);
        EXPECT_EQ(settings_.SmtpSecurity, c.smtp);
        EXPECT_EQ(settings_.SmtpUser, c.smtpUser);
        EXPECT_EQ(settings_.SmtpPassword, c.smtpPassword);
    }
}

// A value the program does not know is never read as None (the login would go out in the
// clear): it is an error that names the key and the value, until Personal Details stores a
// known one.
TEST_F(SettingsTest, AnUnknownSecurityValueIsAnErrorThatNamesKeyAndValue) {
    // The whole value has to match, so "STARTTLS please" is unknown although it starts with a
    // known word, and "1" isn't taken as on. Letter case and outer blanks are still ignored.
    struct Case {
        QByteArray file;
        QString pop3Error, smtpError;  // the value named, "" for no error
    } cases[] = {
        {"[Options]\nPOP3 Security=SSL\n", "SSL", ""},
        {"[Options]\nSMTP Security=yes\n", "", "yes"},
        {"[Options]\nPOP3 Security=1\nSMTP Security=STARTTLS please\n", "1",
         "STARTTLS please"},
        {"[Options]\nPOP3 Security=none\nSMTP Security= TLS \n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        WriteDefault(c.file);
        settings_ = Settings{};
        Load();
        if (c.pop3Error.isEmpty()) {
            EXPECT_EQ(settings_.Pop3SecurityError, "");
        } else {
            // The enum still says None here, so it can't tell an unknown value from a chosen None.
            // Code that connects has to look at the error text first.
            EXPECT_EQ(settings_.Pop3Security, Security::None);
            // Compared by its start, with the path of the file in it; more text may follow.
            EXPECT_TRUE(settings_.Pop3SecurityError.startsWith(
                "The setting POP3 Security in section [Options] of " + DefaultFile() + " is \"" +
                c.pop3Error + "\", which this program does not know. It must be TLS, STLS or "
                              "None.\r\rNothing was sent to the mail server."))
                << settings_.Pop3SecurityError.toStdString();
        }
        // The two errors are kept apart, so one unknown value doesn't mark the other protocol.
        if (c.smtpError.isEmpty()) {
            EXPECT_EQ(settings_.SmtpSecurityError, "");
        } else {
            EXPECT_TRUE(settings_.SmtpSecurityError.startsWith(
                "The setting SMTP Security in section [Options] of " + DefaultFile() + " is \"" +
                c.smtpError + "\", which this program does not know. It must be TLS, "
                              "STARTTLS or None."))
                << settings_.SmtpSecurityError.toStdString();
        }
    }
    // Stored connection settings replace the unknown values.
    ASSERT_TRUE(StoreConnectionSettings(kDefaultIniName, settings_, false));
    EXPECT_EQ(settings_.Pop3SecurityError, "");
    EXPECT_EQ(settings_.SmtpSecurityError, "");
    // The last case had "none" in the file; storing writes the standard spelling.
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Options", "POP3 Security"), "None");
}

// The program with such values: neither a check nor a send opens a connection, and each
// tells the user what to mend.
TEST_F(SettingsTest, AnUnknownSecurityValueSendsNothing) {
    // The test doesn't accept connections, so one that the program opened would stay pending and
    // be seen below.
    QTcpServer pop3, smtp;
    ASSERT_TRUE(pop3.listen(QHostAddress::LocalHost));
    ASSERT_TRUE(smtp.listen(QHostAddress::LocalHost));
    // The ports and hosts lead to the two listeners, and account and password are complete. The
    // security values are thus what stops the check and the send.
    WriteDefault("[Options]\nConnect=0\nSave Password=-1\nPOP3 Security=SSL\nSMTP Security=yes\n"
                 "POP3 Port=" + QByteArray::number(pop3.serverPort()) +
                 "\nSMTP Port=" + QByteArray::number(smtp.serverPort()) +
                 "\nSMTP Gateway=127.0.0.1\n[Personal]\nUser Name=ann@127.0.0.1\nPassword=" +
                 StoredPassword("s3cret").toLatin1() + "\n[Program]\nVer=New\n");
    FrmMain& w = MakeWindow();
    w.Start({});
    ClickConnect();
    SendNewMail("bob@y.test", "", "Hello");
    // Runs the event loop for a moment, so that a connection started late would still reach the
    // listeners before they are asked.
    QTest::qWait(50);
    EXPECT_FALSE(pop3.hasPendingConnections());
    EXPECT_FALSE(smtp.hasPendingConnections());
    const QStringList shown = prompts.MessageTexts();
    // The check was started before the send, so its message comes first. At least two are needed
    // because both are indexed.
    ASSERT_GE(shown.size(), 2) << shown.join('|').toStdString();
    EXPECT_TRUE(shown[0].startsWith("The setting POP3 Security in section [Options] of"))
        << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains("\"SSL\""));
    EXPECT_TRUE(shown[1].startsWith("The setting SMTP Security in section [Options] of"))
        << shown[1].toStdString();
    EXPECT_TRUE(shown[1].contains("\"yes\""));
    EXPECT_FALSE(w.Session().Socket().IsConnected());
    // Destroys the window while the listeners still exist. w refers to that window and must not be
    // used after this.
    window.reset();
}

TEST_F(SettingsTest, SmtpLoginDefaultsToThePop3Account) {
    Settings s;
    s.Account = "Ann.Lee@pop.example.com";
    s.PopPassword = "pop secret";
    // Without a login of its own, SMTP uses the part of the account before the @, in lower case.
    EXPECT_EQ(SmtpLoginUser(s), "ann.lee");
    EXPECT_EQ(SmtpLoginPassword(s), "pop secret");
    s.SmtpUser = "Ann@example.com";
    s.SmtpPassword = "smtp secret";
    // A user name set for SMTP is taken as written, with its host and capitals.
    EXPECT_EQ(SmtpLoginUser(s), "Ann@example.com");
    EXPECT_EQ(SmtpLoginPassword(s), "smtp secret");
}

TEST_F(SettingsTest, ConnectionSettingsAreStoredAndTheSmtpPasswordScrambled) {
    Settings s;
    s.Pop3Port = 995;
    s.Pop3Security = Security::Tls;
    s.SmtpPort = 587;
    s.SmtpSecurity = Security::StartTls;
    s.SmtpUser = "sender";
    s.SmtpPassword = "smtp secret";
    // Saving the password or not must change the password alone; port, security and user name are
    // stored in both rounds.
    for (bool save : {true, false}) {
        SCOPED_TRACE(save);
        // The first round's stored password would otherwise still be there when the second asks
        // that none is.
        QFile::remove(DefaultFile());
        ASSERT_TRUE(StoreConnectionSettings(kDefaultIniName, s, save));
        const QByteArray text = FileText(DefaultFile());
        // The file must not hold the password as readable text, whether it is saved or not.
        EXPECT_FALSE(text.contains("smtp secret"));
        Settings back;
        // Loaded once and given to both readers: the ports come from ReadOptionValues, security
        // and login from ReadSecurityValues.
        const IniDocument file = IniDocument::Load(kDefaultIniName);
        ReadOptionValues(file, QString(), back);
        ReadSecurityValues(file, back);
        EXPECT_EQ(back.Pop3Port, 995);
        EXPECT_EQ(back.Pop3Security, Security::Tls);
        EXPECT_EQ(back.SmtpPort, 587);
        EXPECT_EQ(back.SmtpSecurity, Security::StartTls);
        EXPECT_EQ(back.SmtpUser, "sender");
        EXPECT_EQ(back.SmtpPassword, save ? "smtp secret" : "");
        EXPECT_EQ(file.Value("Personal", "SMTP Password"),
                  save ? StoredPassword("smtp secret") : "");
    }
}

TEST_F(SettingsTest, ANewAccountIsOneWithoutAccountPortOrSecurity) {
    // What counts is that the key has a value, not which one: POP3 Port=110 and POP3 Security=None
    // equal the defaults, yet they show that an account was set up. An SMTP gateway alone doesn't.
    struct Case {
        QByteArray file;
        bool fresh;
    } cases[] = {
        {"", true},
        {"[Options]\nSMTP Gateway=smtp.example.com\n", true},
        {"[Personal]\nUser Name=ann@pop.example.com\n", false},
        {"[Options]\nPOP3 Port=110\n", false},
        {"[Options]\nPOP3 Security=None\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        WriteDefault(c.file);
        EXPECT_EQ(IsNewAccount(IniDocument::Load(kDefaultIniName)), c.fresh);
    }
}

}  // namespace

namespace {

// [Personal] Password Command is read whole (a cut command would run something else) and
// Password Is Token by its leading number; the closing save leaves both as they are.
TEST_F(SettingsTest, PasswordCommandAndTokenMark) {
    // The 150 letters alone take it past 127 characters, so the cut used for other values would
    // show.
    const QString command = "/usr/bin/oauth-helper --account ann@example.com --scope " +
                            QString(150, u's');
    struct Case {
        const char* name;
        QByteArray token;  // the value of Password Is Token; "" for no key
        bool isToken;
    } cases[] = {{"on", "-1", true}, {"off", "0", false}, {"missing", "", false},
                 {"text", "yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray text = "[Personal]\nUser Name=ann@example.com@pop.example.com\n"
                          "Password Command=" + command.toUtf8() + "\n";
        // In the "missing" case the line is left out altogether, so the save can be checked for
        // not adding it.
        if (!c.token.isEmpty()) text += "Password Is Token=" + c.token + "\n";
        WriteDefault(text);
        settings_ = Settings{};
        Load();
        EXPECT_EQ(settings_.PasswordCommand, command);
        // "yes" has no leading number and counts as 0, so it is off.
        EXPECT_EQ(settings_.PasswordIsToken, c.isToken);
        ASSERT_TRUE(SaveSettings(DefaultFile(), marks_, settings_, TwipsRect{}, 0));
        const QByteArray saved = FileText(DefaultFile());
        // The line end is part of the search, so the command has to stand there whole and with
        // nothing added.
        EXPECT_TRUE(saved.contains("Password Command=" + command.toUtf8() + "\n"));
        EXPECT_EQ(saved.contains("Password Is Token="), !c.token.isEmpty());
    }
}

// The command serves the login while Password Source is Command or not written; another
// source leaves it in the file unused. The account model reads it the same way.
TEST_F(SettingsTest, PasswordCommandServesOnlyTheCommandSource) {
    // Blanks and letter case in the source name are ignored. A file without the key behaves as
    // with Command, so a command entered alone works.
    struct Case {
        const char* source;  // "" for no key
        bool used;
    } cases[] = {{"", true}, {"Command", true}, {" command ", true}, {"Keyring", false},
                 {"File", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        QByteArray text = "[Personal]\nUser Name=ann@example.com@pop.example.com\n"
                          "Password Command=pass show mail\nPassword Is Token=-1\n";
        // Tests the first character: an empty string writes no key at all, rather than a key with
        // an empty value.
        if (*c.source) text += QByteArray("Password Source=") + c.source + "\n";
        WriteDefault(text);
        settings_ = Settings{};
        Load();
        // With another source the setting is empty, so code that asks for a command finds none.
        EXPECT_EQ(settings_.PasswordCommand, c.used ? "pass show mail" : "");
        const AccountList accounts = LoadAccounts(DefaultFile());
        ASSERT_EQ(accounts.Accounts.size(), 1);
        const AccountRecord& first = accounts.Accounts.first();
        EXPECT_EQ(first.Source == PasswordSource::Command, c.used);
        // The account record keeps the command even when its source is another one; Source tells
        // whether it is used.
        EXPECT_EQ(first.PasswordCommand, "pass show mail");
        EXPECT_TRUE(first.PasswordIsToken);
        Settings applied;
        // The choice is made here, when the record is turned into settings: an unused command is
        // dropped, while the token mark is passed on. The result must agree with what Load read
        // from the same file.
        ApplyFirstAccount(first, applied);
        EXPECT_EQ(applied.PasswordCommand, settings_.PasswordCommand);
        EXPECT_TRUE(applied.PasswordIsToken);
    }
}

}  // namespace
