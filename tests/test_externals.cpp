// Sounds, the text viewer and the mail program, with the real program starter and the real
// sound player, and the program's data folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "app/externals.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "platform/data_dir.h"
#include "platform/process_starter.h"
#include "platform/sound_player.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// The tests compare these texts character for character with the recorded messages, so a change to
// the program's wording or line breaks has to be made here as well.
const QString kViewerFailure = QStringLiteral(
    "Can not execute text viewer.\n\nTo many instances are active or wrong file name.");
const QString kMailFailure = QStringLiteral(
    "Can not execute mail program.\n\nTo many instances are active or wrong file name.");
const QString kNoMailProgram = QStringLiteral(
    "No mail program was defined. Please select the location of the mail program by selecting "
    "Files locations from the Options menu.");

// The default permissions carry no execute bit, which the "not-executable" case relies on; callers
// that want a runnable script pass ExeOwner. The file is closed before anyone starts it, because
// Linux refuses to execute a file that is still open for writing.
bool WriteFile(const QString& path, const QByteArray& bytes,
               QFileDevice::Permissions permissions = QFileDevice::ReadOwner |
                                                      QFileDevice::WriteOwner) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.write(bytes);
    file.close();
    return file.setPermissions(permissions);
}

// A file that cannot be opened gives the same empty list as an empty file, so callers that care
// about the difference must first check that the file exists. Runs() makes use of this: no log yet
// counts as zero runs.
QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // The newline after the last line leaves an empty piece behind: "a\nb\n" splits into "a", "b"
    // and "", and the last is dropped. Only one is removed, so an empty argument, written as a
    // bare newline, still reads back as one empty string.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The real starter, counting the calls it gets.
class CountingStarter : public ProcessStarter {
  public:
    bool Start(const QString& program, const QStringList& arguments, ShowMode mode,
               FailureHandler onFailure) override {
        // Counted before the real start is tried, so an attempt that fails counts too, and zero
        // calls means the starter was never asked.
        ++calls;
        if (before) before();
        return real.Start(program, arguments, mode, std::move(onFailure));
    }
    // Public so that tests can ask it through Watched() whether a started program is still being
    // followed.
    QtProcessStarter real;
    int calls = 0;
    // Called synchronously inside Start, so a test can sample state at the moment the program is
    // about to run. A hook that captures locals by reference must be reset before they go out of
    // scope, as the starter can outlive them.
    std::function<void()> before;  // runs just before each start
};

// A folder with programs that record how they were started: each writes its arguments, one
// per line, to <name>.args (complete once it appears) and adds a line to <name>.log.
class ProgramFolder {
  public:
    // The subfolder is made up front because WriteFile creates no folders. It also serves as the
    // case of a viewer setting that names a folder.
    ProgramFolder() { QDir(dir_.path()).mkdir(QStringLiteral("with blanks")); }

    bool IsValid() const { return dir_.isValid(); }
    QString Path(const QString& relative) const { return dir_.filePath(relative); }

    // Writes a recording program at `relative`; returns its path.
    QString AddProgram(const QString& relative) {
        const QString path = Path(relative);
        // Both names are pasted between single quotes into the shell script, so blanks in them do
        // no harm, but a path given here must not contain a single quote.
        const QByteArray args = QFile::encodeName(path + QStringLiteral(".args"));
        const QByteArray log = QFile::encodeName(path + QStringLiteral(".log"));
        // The arguments go to a .part file that is then renamed, so .args appears only when
        // complete. The file is created even when there are no arguments, otherwise such a run
        // would look like no run at all. The log line comes after the rename, so .args can exist a
        // moment before Runs() goes up.
        const QByteArray script =
            "#!/bin/sh\n"
            "out='" +
            args +
            "'\n"
            ": > \"$out.part\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
            "mv \"$out.part\" \"$out\"\n"
            "echo run >> '" +
            log + "'\n";
        // An ASSERT cannot be used here: it returns without a value, and this function has to
        // return a string.
        EXPECT_TRUE(
            WriteFile(path, script,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        return path;
    }

    // Waits for the program at `path` to have run and returns its arguments.
    QStringList ArgumentsOf(const QString& path) const {
        const QString args = path + QStringLiteral(".args");
        // The wait keeps the event loop turning for up to ten seconds. The marker returned on a
        // timeout keeps "never ran" apart from "ran without arguments", which is an empty list.
        if (!QTest::qWaitFor([&] { return QFile::exists(args); }, 10000))
            return {QStringLiteral("<did not run>")};
        return ReadLines(args);
    }
    // Does not wait: it gives the number of runs logged so far, so a caller expecting a new run
    // has to poll it.
    int Runs(const QString& path) const { return int(ReadLines(path + ".log").size()); }
    // Needed before a program is started again: a leftover .args would satisfy ArgumentsOf at
    // once, with the arguments of the earlier run.
    void Forget(const QString& path) const {
        QFile::remove(path + QStringLiteral(".args"));
        QFile::remove(path + QStringLiteral(".log"));
    }

  private:
    QTemporaryDir dir_;
};

// Prompts and sounds are recorded, while programs are really started, through the counting
// starter. services_ holds plain pointers to the members declared before it, so these must stay in
// place as long as a window or a call uses it.
class ExternalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(programs_.IsValid());
        ASSERT_TRUE(config_.isValid());
        // Set before a test body builds a window, so that a configuration folder looked up through
        // this variable is the temporary one and not that of the user running the tests.
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        services_ = Services{&prompts_, &sound_, &starter_};
    }

    QTemporaryDir config_;
    ProgramFolder programs_;
    ScriptedPrompts prompts_;
    RecordingSound sound_;
    CountingStarter starter_;
    Services services_;
    Settings settings_;
};

// Adjacent pieces join into one word: a, "b c" and 'd' become "ab cd". Inside double quotes a
// backslash is dropped only before a quote or another backslash, so c:\x keeps its own; outside
// quotes it makes the next character literal. An unclosed quote runs to the end, empty quotes give
// an empty word, and a blank command gives no words. Shell operators and substitutions are
// ordinary text.
TEST(SplitCommandLine, SplitsLikeAShellWithoutRunningOne) {
    struct Case {
        QString command;
        QStringList words;
    } cases[] = {
        {"xdg-open", {"xdg-open"}},
        {"  viewer   --flag\t-x  ", {"viewer", "--flag", "-x"}},
        {"\"/opt/my viewer/run\" --flag", {"/opt/my viewer/run", "--flag"}},
        {"'/opt/my viewer/run' 'a \"b\"'", {"/opt/my viewer/run", "a \"b\""}},
        {R"(view "say \"hi\"" "back\\slash" "c:\x")",
         {"view", "say \"hi\"", "back\\slash", "c:\\x"}},
        {R"(view my\ file \$HOME)", {"view", "my file", "$HOME"}},
        {"view a\"b c\"'d'", {"view", "ab cd"}},
        {"view \"\" ''", {"view", "", ""}},
        {"view ; rm -rf / $(id) `id` | cat",
         {"view", ";", "rm", "-rf", "/", "$(id)", "`id`", "|", "cat"}},
        {"view \"unclosed rest", {"view", "unclosed rest"}},
        {"view trailing\\", {"view", "trailing\\"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandLine(c.command), c.words) << c.command.toStdString();
}

// Quoting has to be the inverse of SplitCommandLine, not of a shell, which is why $HOME;`id` may
// stay bare. A single quote is written by closing, escaping and reopening: it's becomes 'it'\''s'.
// The empty word needs '' because an empty command splits into no words at all.
TEST(QuoteCommandWord, ReadsBackAsExactlyTheOneWord) {
    struct Case {
        QString word;
        QString quoted;
    } cases[] = {
        {"/usr/bin/less", "/usr/bin/less"},
        {"/opt/My Tools/viewer", "'/opt/My Tools/viewer'"},
        {"tab\there", "'tab\there'"},
        {"it's", "'it'\\''s'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\slash'"},
        {"$HOME;`id`", "$HOME;`id`"},
        {"", "''"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteCommandWord(c.word), c.quoted) << c.word.toStdString();
        EXPECT_EQ(SplitCommandLine(QuoteCommandWord(c.word)), QStringList{c.word})
            << c.word.toStdString();
    }
}

TEST_F(ExternalsTest, TheViewerGetsTheFileAsOneMoreArgument) {
    const QString viewer = programs_.AddProgram("viewer");
    const QString blankViewer = programs_.AddProgram("with blanks/my viewer");
    const QString plain = programs_.Path("message.txt");
    const QString blanks = programs_.Path("with blanks/a message file.txt");
    // If this name ever reached a shell, one of the touch commands could run and leave a file
    // behind, which the end of the test looks for. The message files themselves are never created,
    // since the recording programs only write down their arguments.
    const QString shelly = programs_.Path("x; touch pwned $(touch pwned2) `touch pwned3` 'q\".txt");
    struct Case {
        QString setting;
        QString path;
        QString program;
        QStringList arguments;
    } cases[] = {
        {viewer, plain, viewer, {plain}},
        {viewer, blanks, viewer, {blanks}},
        {viewer + " --flag", blanks, viewer, {"--flag", blanks}},
        {"\"" + blankViewer + "\" --flag 'two words'",
         plain,
         blankViewer,
         {"--flag", "two words", plain}},
        {viewer, shelly, viewer, {shelly}},
        // Trailing blanks of the path are dropped; leading ones would be part of the name.
        {viewer, plain + "   ", viewer, {plain}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.toStdString() + " on " + c.path.toStdString());
        // Several cases share one viewer, so its earlier output has to go before the next start.
        programs_.Forget(c.program);
        settings_.TextViewer = c.setting;
        EXPECT_TRUE(OpenInTextViewer(c.path, settings_, services_));
        EXPECT_EQ(programs_.ArgumentsOf(c.program), c.arguments);
    }
    EXPECT_TRUE(prompts_.Messages().isEmpty());
    EXPECT_EQ(prompts_.Beeps(), 0);
    // A touch with a relative name writes into the working directory of whatever ran it, so both
    // the programs' folder and the test's own directory are searched.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(QFile::exists(programs_.Path(name))) << name;
        EXPECT_FALSE(QFile::exists(QDir::current().filePath(name))) << name;
    }
}

TEST_F(ExternalsTest, AViewerThatCannotStartIsReportedOncePerAttempt) {
    ASSERT_TRUE(WriteFile(programs_.Path("not-executable"), "#!/bin/sh\nexit 0\n"));
    const QString cases[] = {
        programs_.Path("missing"),
        programs_.Path("not-executable"),
        programs_.Path("with blanks"),  // a folder
        "no-such-program-kelvadon-test",
        "",
        "   ",
    };
    // Counts over all settings, because the prompts are not cleared in between. Each setting is
    // tried twice to show that a failure is told again the next time: after the third setting
    // there must be exactly six messages and six beeps.
    int attempts = 0;
    for (const QString& setting : cases) {
        SCOPED_TRACE(setting.toStdString());
        settings_.TextViewer = setting;
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(OpenInTextViewer(programs_.Path("message.txt"), settings_, services_));
            ++attempts;
            // Stops the test when the count is off, as last() must not be called on an empty list.
            ASSERT_EQ(prompts_.Messages().size(), attempts);
            EXPECT_EQ(prompts_.Messages().last().text, kViewerFailure);
            EXPECT_EQ(prompts_.Messages().last().icon, MsgIcon::Critical);
            EXPECT_EQ(prompts_.Messages().last().title, "Halvey's Kelvadon");
            EXPECT_EQ(prompts_.Beeps(), attempts);
        }
    }
}

// A viewer that starts but then fails is told when it ends, with the end of what it wrote;
// OpenInTextViewer itself returns at once.
TEST_F(ExternalsTest, AViewerThatEndsWithAnErrorIsToldWithItsLastWords) {
    const QString many = "i=0; while [ $i -lt 3000 ]; do echo \"line $i of a chatty viewer\"; "
                         "i=$((i+1)); done; ";
    // In "hostile" the tags stay as plain text, the three octal bytes vanish, and the escape and
    // \001 bytes each turn into U+FFFD. In "long-line" the script prints 500 characters, of which
    // 199 and an ellipsis remain, 200 in all.
    struct Case {
        const char* name;
        QByteArray script;  // after "#!/bin/sh\n"
        QString message;    // after "The text viewer <program> "; "" for none
    } cases[] = {
        {"no-handler",
         "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3\n",
         "failed with exit code 3.\n\nIt said:\nxdg-open: no method available for opening '" +
             programs_.Path("message.txt") + "'"},
        {"silent", "exit 4\n", "failed with exit code 4."},
        {"killed", "kill -9 $$\n", "was ended by signal 9."},
        {"late", "sleep 1; echo gone; exit 2\n", "failed with exit code 2.\n\nIt said:\ngone"},
        {"chatty", many.toUtf8() + "printf 'last\\twords\\r\\n\\n\\n' >&2; exit 1\n",
         "failed with exit code 1.\n\nIt said:\nline 2989 of a chatty viewer\n"
         "line 2990 of a chatty viewer\nline 2991 of a chatty viewer\n"
         "line 2992 of a chatty viewer\nline 2993 of a chatty viewer\n"
         "line 2994 of a chatty viewer\nline 2995 of a chatty viewer\n"
         "line 2996 of a chatty viewer\nline 2997 of a chatty viewer\n"
         "line 2998 of a chatty viewer\nline 2999 of a chatty viewer\nlast words"},
        {"hostile",
         "printf '<b>Invoice \\342\\200\\256fdp.exe</b>\\033[31m\\001\\n' >&2; exit 5\n",
         "failed with exit code 5.\n\nIt said:\n<b>Invoice fdp.exe</b>\uFFFD[31m\uFFFD"},
        {"long-line", "printf '%0500d\\n' 7; exit 6\n",
         "failed with exit code 6.\n\nIt said:\n" + QString(199, u'0') + u'\u2026'},
        {"fine", "echo all is well; exit 0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts_.Clear();
        const QString viewer = programs_.Path(c.name);
        ASSERT_TRUE(WriteFile(viewer, "#!/bin/sh\n" + c.script,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner));
        settings_.TextViewer = QuoteCommandWord(viewer);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(OpenInTextViewer(programs_.Path("message.txt"), settings_, services_));
        // The "late" script sleeps for a full second, so a call that waited for the viewer to end
        // could not stay below 800 ms.
        EXPECT_LT(clock.elapsed(), 800);  // the late viewer runs for a second
        // Even a viewer that fails at once is not reported yet: the message comes only when the
        // event loop runs, which happens in the wait below.
        EXPECT_TRUE(prompts_.Messages().isEmpty());
        // Zero means that the starter has finished with the program, so by then the message must
        // have been shown. The checks after it do not wait any further.
        EXPECT_TRUE(QTest::qWaitFor([&] { return starter_.real.Watched() == 0; }, 10000));
        // "fine" writes output but exits with 0, and output alone must not cause a message.
        if (QString(c.message).isEmpty()) {
            EXPECT_TRUE(prompts_.Messages().isEmpty());
            EXPECT_EQ(prompts_.Beeps(), 0);
            continue;
        }
        ASSERT_EQ(prompts_.Messages().size(), 1);
        EXPECT_EQ(prompts_.Messages()[0].text, "The text viewer " + viewer + " " + c.message);
        EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Critical);
        EXPECT_EQ(prompts_.Messages()[0].title, "Halvey's Kelvadon");
        EXPECT_EQ(prompts_.Beeps(), 1);
    }
}

// The starter never ends what it started: a viewer still running when it goes runs on,
// unwatched, and its failure is told to no one.
TEST_F(ExternalsTest, AViewerOutlivesTheStarter) {
    const QString viewer = programs_.Path("slow");
    const QString done = programs_.Path("slow.done");
    // The script sleeps long enough for the starter to be destroyed first, then writes to standard
    // error and only then creates the marker. If that write killed it, for instance through a
    // closed pipe, the marker would never appear.
    ASSERT_TRUE(WriteFile(viewer,
                          "#!/bin/sh\nsleep 0.3; echo late >&2; : > '" + done.toUtf8() +
                              "'; exit 7\n",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner));
    // Declared outside the block so that it outlives the starter and can still be examined for a
    // message that should not have come.
    ScriptedPrompts prompts;
    {
        QtProcessStarter starter;
        Services services{&prompts, &sound_, &starter};
        settings_.TextViewer = viewer;
        EXPECT_TRUE(OpenInTextViewer(programs_.Path("message.txt"), settings_, services));
        EXPECT_EQ(starter.Watched(), 1);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(done); }, 10000));
    // The marker appears just before the script exits with 7. The short wait gives a wrong report
    // of that exit time to arrive.
    QTest::qWait(50);
    EXPECT_TRUE(prompts.Messages().isEmpty());
}

TEST_F(ExternalsTest, RunMailProgramWhileIdle) {
    FrmMain window(services_);
    const QString mail = programs_.AddProgram("with blanks/mail program");

    // None set: told so, nothing started.
    RunMailProgram(window.Config(), services_, window.Session());
    EXPECT_EQ(prompts_.MessageTexts(), QStringList{kNoMailProgram});
    EXPECT_EQ(prompts_.Messages().last().icon, MsgIcon::Critical);
    EXPECT_EQ(prompts_.Beeps(), 1);
    EXPECT_EQ(starter_.calls, 0);

    // A path with blanks is the program itself, started without arguments.
    prompts_.Clear();
    // Stored without quotes although it contains blanks: unlike the text viewer setting, this one
    // is not split into words, so it cannot carry arguments.
    window.Config().MailProgram = mail;
    RunMailProgram(window.Config(), services_, window.Session());
    EXPECT_EQ(programs_.ArgumentsOf(mail), QStringList{});
    EXPECT_TRUE(prompts_.Messages().isEmpty());

    // A missing program.
    window.Config().MailProgram = programs_.Path("missing mail");
    RunMailProgram(window.Config(), services_, window.Session());
    EXPECT_EQ(prompts_.MessageTexts(), QStringList{kMailFailure});
    EXPECT_EQ(prompts_.Beeps(), 1);
}

// Each answer gets a new server and window. The server's script expects exactly one QUIT: with Yes
// it is sent by RunMailProgram, with Cancel and No by unchecking the connect button at the end of
// the loop.
TEST_F(ExternalsTest, RunMailProgramWhileConnectedAsksFirst) {
    const QString question =
        "Mail servers do not enable multiple connections to it (e.g. being connected with "
        "Halvey's Kelvadon and from your mail program in the same time). \n\n"
        "Would you like to end Halvey's Kelvadon connection to the mail server and then run "
        "the mail program?";
    struct Case {
        MsgResult answer;
        bool started;
        bool stillConnected;
    } cases[] = {
        {MsgResult::Cancel, false, true},
        {MsgResult::No, true, true},
        {MsgResult::Yes, true, false},
    };
    const QString mail = programs_.AddProgram("mail");
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.answer));
        ScriptedServer server(Script{
            Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 10"), NoUidl(),
            ExpectLine("TOP 1 0"), TopReply("Subject: hi\r\n"), ExpectLine("QUIT"), Reply("+OK")});
        FrmMain window(services_);
        window.Config().Account = "u@127.0.0.1";
        window.Config().Pop3Port = server.port();
        window.Config().PopPassword = "p";
        window.Config().MailProgram = mail;
        window.MnuOptionsSavePassword->setChecked(true);
        window.BtnConnect->setChecked(true);
        // Checking the button only starts the dialogue with the server; the question depends on a
        // session that has settled and is still connected.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Session().DialogueRunning(); }, 10000));
        ASSERT_TRUE(window.Session().Socket().IsConnected());
        // Drops whatever connecting has shown and counted, so that the checks below see
        // RunMailProgram alone. The answer has to be queued before the call, since the question is
        // asked within it.
        prompts_.Clear();
        starter_.calls = 0;
        prompts_.AnswerNext(c.answer);
        bool connectedAtStart = false;
        // Samples the connection just before the program starts. Checking after the call would not
        // show the order: with Yes the session must already be over at this point, with No it must
        // still be up.
        starter_.before = [&] { connectedAtStart = window.Session().Socket().IsConnected(); };

        RunMailProgram(window.Config(), services_, window.Session());
        // The hook refers to a local of this loop pass, while the starter lives on into the next
        // one.
        starter_.before = nullptr;

        ASSERT_EQ(prompts_.Messages().size(), 1);
        EXPECT_EQ(prompts_.Messages()[0].text, question);
        EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Question);
        EXPECT_EQ(prompts_.Messages()[0].buttons, MsgButtons::YesNoCancel);
        EXPECT_EQ(prompts_.Beeps(), 1);
        EXPECT_EQ(starter_.calls, c.started ? 1 : 0);
        // With Cancel the hook never runs and the flag keeps its initial false, which says nothing
        // about the connection.
        if (c.started) {
            EXPECT_EQ(connectedAtStart, c.stillConnected);
        }
        EXPECT_EQ(window.BtnConnect->isChecked(), c.stillConnected);
        if (c.started) {
            ++runs;
            // The .args file of an earlier answer is still there, so only the growing log proves a
            // new run. As the log line is written last, the arguments read next belong to this
            // run.
            EXPECT_TRUE(QTest::qWaitFor([&] { return programs_.Runs(mail) == runs; }, 10000));
            EXPECT_EQ(programs_.ArgumentsOf(mail), QStringList{});
        }
        if (!c.stillConnected) {
            // Yes ended the session with QUIT before the program started.
            EXPECT_TRUE(ScriptDone(server));
            EXPECT_EQ(ListRows(window), 0);
        }
        window.BtnConnect->setChecked(false);
        EXPECT_TRUE(ScriptDone(server));
    }
    // Only No and Yes start the program. The final count would also show a start after Cancel that
    // slipped past the checks in the loop.
    EXPECT_EQ(programs_.Runs(mail), 2);
}

TEST_F(ExternalsTest, PlaySoundFollowsThePlaySoundsOption) {
    PlaySound(&sound_, false, "/x/off.wav");
    // A missing player with sounds switched on must simply do nothing.
    PlaySound(nullptr, true, "/x/nobody.wav");
    PlaySound(&sound_, true, "/x/on.wav");
    EXPECT_EQ(sound_.played, QStringList{"/x/on.wav"});

    FrmMain window(services_);
    // Forgets the sound played above and any from building the window, so the list holds only what
    // the window's own PlaySound adds.
    sound_.played.clear();
    window.MnuOptionsPlaySounds->setChecked(false);
    window.PlaySound("/x/a.wav");
    EXPECT_TRUE(sound_.played.isEmpty());
    window.MnuOptionsPlaySounds->setChecked(true);
    window.PlaySound("/x/b.wav");
    EXPECT_EQ(sound_.played, QStringList{"/x/b.wav"});
}

TEST(QtSoundPlayer, ReturnsAtOnceAndStaysSilentOnBadFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString garbage = dir.filePath("garbage.wav");
    ASSERT_TRUE(WriteFile(garbage, QByteArray(4096, '\x5a')));

    QtSoundPlayer player;
    QElapsedTimer clock;
    clock.start();
    player.Play(dir.filePath("missing.wav"));
    // No effect object is made for a missing file or an empty name. The garbage file does exist,
    // so it gets one, which then never becomes ready.
    EXPECT_EQ(player.Current(), nullptr);
    player.Play("");
    EXPECT_EQ(player.Current(), nullptr);
    player.Play(garbage);
    ASSERT_NE(player.Current(), nullptr);
    // Kept only to compare addresses. It must not be dereferenced after the next Play, which
    // replaces the effect.
    const QSoundEffect* garbageEffect = player.Current();
    EXPECT_LT(clock.elapsed(), 1000);
    // Nothing comes of the garbage file, and nothing is reported.
    QCoreApplication::processEvents();
    EXPECT_NE(player.Current()->status(), QSoundEffect::Ready);

    // The next sound replaces it; the shipped sounds are valid WAV files.
    for (const char* name : {"mail2.wav", "halvey2.wav"}) {
        SCOPED_TRACE(name);
        clock.restart();
        player.Play(ProgramDataFolder() + u'/' + QLatin1String(name));
        EXPECT_LT(clock.elapsed(), 1000);
        ASSERT_NE(player.Current(), nullptr);
        EXPECT_NE(player.Current(), garbageEffect);
        // Loading goes on after Play has returned and needs the event loop, so readiness is waited
        // for and not checked at once.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return player.Current()->status() == QSoundEffect::Ready; }, 10000))
            << int(player.Current()->status());
    }
}

TEST(DataFolder, FoundBesideTheExecutableAndHoldsTheProgramFiles) {
    // The folder beside the executable comes first, then the one beside its parent folder. A
    // trailing slash is ignored: "/build/" has the root as its parent, which gives
    // "/share/kelvadon" without a doubled slash.
    EXPECT_EQ(DataFolderCandidates("/opt/kel/bin"),
              (QStringList{"/opt/kel/bin/share/kelvadon", "/opt/kel/share/kelvadon"}));
    EXPECT_EQ(DataFolderCandidates("/build/"),
              (QStringList{"/build/share/kelvadon", "/share/kelvadon"}));

    const QString folder = ProgramDataFolder();
    EXPECT_TRUE(DataFolderCandidates(QCoreApplication::applicationDirPath()).contains(folder));
    for (const char* file : {"mail2.wav", "halvey2.wav", "manual/contents.html",
                             "manual/index.html", "manual/using_help.html"}) {
        const QFileInfo info(folder + u'/' + QLatin1String(file));
        EXPECT_TRUE(info.isFile()) << info.filePath().toStdString();
        // Each file has to stay below 51200 bytes. A missing file would have size 0 and pass this,
        // hence the isFile check before it.
        EXPECT_LT(info.size(), 50 * 1024) << file;
    }
}

}  // namespace
