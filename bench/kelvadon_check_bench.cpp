// One timed mail check through the program's own path: the main window, its connect button,
// the POP3 session and the mail check, against a server given on the command line.
//
// Usage:
//   kelvadon_check_bench --port P --user U --password X [--host H] [--expect N]
//                        [--runs N] [--retr M] [--rules N] [--recheck [--wait]]
//                        [--perf-control CTL,ACK]
//
// The window (FrmMain, offscreen) gets scripted prompts that answer every message box with
// its default button and a sound player that only records. Account, port and password are
// set as the personal details and the password prompt would set them, "Save password" is
// checked (so no prompt is shown) and "Auto activate rules" unchecked. A click on the connect
// button then runs the whole check (connect, greeting, USER, PASS, STAT, TOP i 0 for each
// message, header parsing, the summaries, the list lines in LstMessages, the new-mail notice)
// and a second click ends the session (QUIT, close, the list is cleared).
//
// Measured per check: wall time and CPU time of this process (getrusage RUSAGE_SELF, all
// threads) from the first click until the second click has returned, the part of it until
// the list was complete, the largest gap between two ticks of a 10 ms timer running during
// the check, and the process's peak resident set while the messages are listed (VmHWM: the
// rusage maximum would include the parent that forked this process) beside its resident set
// just before the click (VmRSS), whose difference is what the listed messages cost. With
// --retr M, message M is also read whole into its temporary file (RETR) while the session is
// open; that read is timed on its own and left out of the check's figures.
//
// With --rules N, "Auto activate rules" is checked and the rule table holds N active rules that
// match none of the generated messages: subject, From and Sender rules on texts and addresses
// that the generator never writes, size rules above any size (so the check fetches the sizes
// with LIST) and date rules before any date. Each asks first, so a rule that did match would
// show a question, which fails the run. The check's figures then include LIST and the rule
// pass; the rule pass that the check runs at its end is timed where it runs (wall and CPU
// time of the window's ActivateRules, rule_pass_in_check_s and rule_pass_in_check_cpu_s).
// After the check, LIST and a rule pass are also timed on their own (list_s, rule_pass_s),
// outside the check's figures.
//
// With --recheck, each timed check follows an untimed one in the same process, so that the
// timed check finds the ids and summaries of that one (in memory and in the ids file, as a
// check after an earlier one does); the data folder starts empty for each run of the
// program either way, so a check without --recheck is a first, full check. With --wait as
// well, the program prints {"ready": true} after the untimed check and waits for a line on
// standard input before the timed one, so that messages can arrive in between. The result
// counts the messages the timed check found new ("new").
//
// With --perf-control CTL,ACK (the two FIFOs of `perf record -D -1 --control
// fifo:CTL,ACK`), each timed check is framed by "enable" and "disable" written to CTL, each
// waited for until perf answers on ACK: the profile holds the timed checks only, not the
// start-up nor the untimed check before a --recheck.
//
// Prints one JSON object per check on standard output. Exits 1 when the check did not end
// as expected (an error box, fewer list lines than --expect, no temporary file).
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdio>

#include "app/main_window.h"
#include "mailbox/mail_check.h"
#include "mailbox/pop3_session.h"
#include "platform/wait_for.h"
#include "bench_start.h"
#include "gap_meter.h"
#include "support/scripted_prompts.h"

#if __has_include("mailbox/message_ops.h")
#include "mailbox/message_ops.h"
#define KEL_BENCH_HAS_RETR 1
#else
#define KEL_BENCH_HAS_RETR 0
#endif

namespace {

struct Options {
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    QString user;
    QString password;
    int expect = -1;
    int runs = 1;
    int retr = 0;
    int rules = 0;
    bool recheck = false;
    bool wait = false;
    QString perfControl;  // "CTL,ACK": perf record's control and acknowledgement FIFOs
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The value in KiB of a "Name:  N kB" line of /proc/self/status (`field` with its colon), or
// -1 when there is none.
long StatusKb(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Resident set of this process now, in KiB (VmRSS), or -1.
long RssKb() { return StatusKb(QByteArrayLiteral("VmRSS:")); }

// Peak resident set of this process image in KiB: VmHWM, which starts afresh at exec (the
// rusage maximum would carry over the size of the parent that forked this process).
long MaxRssKb() {
    if (const long kb = StatusKb(QByteArrayLiteral("VmHWM:")); kb >= 0) return kb;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void Fail(const QString& why) {
    std::fprintf(stderr, "kelvadon_check_bench: %s\n", qPrintable(why));
    std::exit(1);
}

Options ParseOptions(const QStringList& args) {
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) Fail(a + QStringLiteral(" needs a value"));
            return args[++i];
        };
        if (a == QLatin1String("--host"))
            o.host = value();
        else if (a == QLatin1String("--port"))
            o.port = value().toInt();
        else if (a == QLatin1String("--user"))
            o.user = value();
        else if (a == QLatin1String("--password"))
            o.password = value();
        else if (a == QLatin1String("--expect"))
            o.expect = value().toInt();
        else if (a == QLatin1String("--runs"))
            o.runs = value().toInt();
        else if (a == QLatin1String("--retr"))
            o.retr = value().toInt();
        else if (a == QLatin1String("--rules"))
            o.rules = value().toInt();
        else if (a == QLatin1String("--recheck"))
            o.recheck = true;
        else if (a == QLatin1String("--wait"))
            o.wait = true;
        else if (a == QLatin1String("--perf-control"))
            o.perfControl = value();
        else
            Fail(QStringLiteral("unknown argument ") + a);
    }
    if (o.port <= 0 || o.port > 65535 || o.user.isEmpty())
        Fail(QStringLiteral("need --port and --user"));
    if (o.runs < 1) o.runs = 1;
    return o;
}

// The program's window, with the rule pass that a check runs at its end timed where it runs.
class BenchWindow : public kel::FrmMain {
  public:
    using kel::FrmMain::FrmMain;

    QCoro::Task<void> ActivateRules() override {
        const double cpu0 = CpuSeconds();
        QElapsedTimer wall;
        wall.start();
        co_await kel::FrmMain::ActivateRules();
        rulePassNs += wall.nsecsElapsed();
        rulePassCpu += CpuSeconds() - cpu0;
        ++rulePasses;
    }

    qint64 rulePassNs = 0;
    double rulePassCpu = 0;
    int rulePasses = 0;
};

// Sends `command` ("enable" or "disable") to perf record through its control FIFO and
// waits for its acknowledgement; nothing without --perf-control.
void PerfControl(const Options& o, const char* command) {
    if (o.perfControl.isEmpty()) return;
    const QStringList fifos = o.perfControl.split(u',');
    if (fifos.size() != 2) Fail(QStringLiteral("--perf-control needs CTL,ACK"));
    QFile ctl(fifos[0]), ack(fifos[1]);
    if (!ctl.open(QIODevice::WriteOnly) || !ack.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("the perf control FIFOs can not be opened"));
    ctl.write(QByteArray(command) + '\n');
    ctl.flush();
    if (ack.readLine(16).isEmpty()) Fail(QStringLiteral("perf did not acknowledge"));
}

QString ErrorBoxes(const kel::test::ScriptedPrompts& prompts) {
    QStringList texts;
    for (const kel::test::ShownMessage& m : prompts.Messages())
        if (m.icon == kel::MsgIcon::Critical) texts.append(m.text);
    return texts.join(QStringLiteral(" | "));
}

// `count` active rules that match no generated message, of every kind that reads a summary.
kel::RuleList RulesMatchingNothing(int count) {
    kel::RuleList rules(1);
    const qint16 types[] = {kel::RuleDelete, kel::RuleReply, kel::RuleForward, kel::RuleRedirect};
    for (int i = 0; i < count; ++i) {
        kel::RuleRecord r;
        r.Name = QStringLiteral("Bench %1").arg(i + 1);
        r.RuleType = types[i % 4];
        r.Ask = 1;
        const QString word = QStringLiteral("zqxj%1").arg(i);
        switch (i % 10) {
            case 0:
            case 1:
                r.CheckType = kel::CheckSubject;
                r.Content = word;
                break;
            case 2:
                r.CheckType = kel::CheckSubject;
                r.Content = QStringLiteral("Meeting notes ") + word;
                r.Equals = 1;
                break;
            case 3:
                r.CheckType = kel::CheckFrom;
                r.Content = word;
                break;
            case 4:
                r.CheckType = kel::CheckFrom;
                r.Content = word + QStringLiteral("@example.invalid");
                r.CheckAddress = 1;
                break;
            case 5:
                r.CheckType = kel::CheckSender;
                r.Content = word;
                break;
            case 6:
                r.CheckType = kel::CheckSender;
                r.Content = word + QStringLiteral("@example.invalid");
                r.CheckAddress = 1;
                break;
            case 7:
            case 8:
                r.CheckType = kel::CheckSize;
                r.Content = QString::number(2000000000 + i);
                break;
            default:
                r.CheckType = kel::CheckDate;
                r.Content = QStringLiteral("1949-12-31 23:59");
                break;
        }
        rules.append(r);
    }
    return rules;
}

// Returns once the window's dialogue with the server has ended: a click starts it and
// returns at once.
void SettleDialogue(BenchWindow& window) {
    // The event loop as the program runs it (QTest's waits pause between turns).
    if (window.Session().DialogueRunning()) {
        QEventLoop loop;
        QObject::connect(&window.Session(), &kel::Pop3Session::DialoguesEnded, &loop,
                         &QEventLoop::quit);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (window.Session().DialogueRunning()) Fail(QStringLiteral("the dialogue did not end"));
}

QJsonObject RunOnce(BenchWindow& window, kel::test::ScriptedPrompts& prompts, const Options& o,
                    bool profiled) {
    prompts.Clear();
    window.rulePassNs = 0;
    window.rulePassCpu = 0;
    window.rulePasses = 0;
    const long rssBefore = RssKb();
    kel::bench::GapMeter gaps;
    if (!gaps.Start()) Fail(QStringLiteral("the 10 ms timer never ticked"));

    if (profiled) PerfControl(o, "enable");
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::mouseClick(window.BtnConnect, Qt::LeftButton);
    SettleDialogue(window);
    const qint64 listedNs = wall.nsecsElapsed();
    const double listedCpu = CpuSeconds() - cpu0;
    const long listedRss = MaxRssKb();
    const int listed = window.ListLineCount();
    const bool stillConnected = window.Session().Socket().IsConnected();

    QJsonObject result;
    if (o.rules > 0) {
        if (window.rulePasses != 1)
            Fail(QStringLiteral("the check ran its rules %1 times, expected once")
                     .arg(window.rulePasses));
        result[QStringLiteral("rule_pass_in_check_s")] = double(window.rulePassNs) / 1e9;
        result[QStringLiteral("rule_pass_in_check_cpu_s")] = window.rulePassCpu;
    }
#if KEL_BENCH_HAS_RETR
    if (o.retr > 0) {
        if (!stillConnected) Fail(QStringLiteral("the session closed before RETR"));
        const double rcpu0 = CpuSeconds();
        QElapsedTimer retrWall;
        retrWall.start();
        const QString file = kel::WaitFor(kel::RetrieveMessage(window.Session(), o.retr));
        const qint64 retrNs = retrWall.nsecsElapsed();
        const double retrCpu = CpuSeconds() - rcpu0;
        if (file.isEmpty() || !QFileInfo::exists(file))
            Fail(QStringLiteral("RETR left no temporary file") + ErrorBoxes(prompts));
        result[QStringLiteral("retr_wall_s")] = double(retrNs) / 1e9;
        result[QStringLiteral("retr_cpu_s")] = retrCpu;
        result[QStringLiteral("retr_octets")] = double(QFileInfo(file).size());
    }
#else
    if (o.retr > 0) result[QStringLiteral("retr_pending")] = true;
#endif

    if (o.rules > 0) {
        // The two parts that the rules add to the check, once more on their own while the
        // session is open: the size listing, and a rule pass over every listed message.
        if (!stillConnected) Fail(QStringLiteral("the session closed before the rule pass"));
        QElapsedTimer part;
        part.start();
        kel::WaitFor(kel::GetSizes(window.Session()));
        result[QStringLiteral("list_s")] = double(part.nsecsElapsed()) / 1e9;
        part.start();
        kel::WaitFor(window.Engine().ActivateRules());
        result[QStringLiteral("rule_pass_s")] = double(part.nsecsElapsed()) / 1e9;
        if (window.ListLineCount() != listed) Fail(QStringLiteral("a rule deleted a message"));
    }

    const double cpuBeforeQuit = CpuSeconds();
    QElapsedTimer quitWall;
    quitWall.start();
    if (stillConnected) QTest::mouseClick(window.BtnConnect, Qt::LeftButton);
    SettleDialogue(window);
    const qint64 quitNs = quitWall.nsecsElapsed();
    const double quitCpu = CpuSeconds() - cpuBeforeQuit;
    if (profiled) PerfControl(o, "disable");
    gaps.Stop();
    // Let the closed stream's deferred deletion run before the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();

    const QString errors = ErrorBoxes(prompts);
    if (!errors.isEmpty()) Fail(QStringLiteral("the check showed an error: ") + errors);
    for (const kel::test::ShownMessage& m : prompts.Messages())
        if (m.icon == kel::MsgIcon::Question) Fail(QStringLiteral("a rule matched: ") + m.title);
    if (o.expect >= 0 && listed != o.expect)
        Fail(QStringLiteral("listed %1 messages, expected %2").arg(listed).arg(o.expect));
    if (window.BtnConnect->isChecked()) Fail(QStringLiteral("the session did not end"));

    result[QStringLiteral("client")] = QStringLiteral("kelvadon");
    // The whole dialogue, connect to QUIT; RETR (when asked) is left out.
    result[QStringLiteral("wall_s")] = double(listedNs + quitNs) / 1e9;
    result[QStringLiteral("cpu_s")] = listedCpu + quitCpu;
    result[QStringLiteral("listed_wall_s")] = double(listedNs) / 1e9;
    result[QStringLiteral("listed_cpu_s")] = listedCpu;
    result[QStringLiteral("quit_wall_s")] = double(quitNs) / 1e9;
    result[QStringLiteral("maxrss_kb")] = double(listedRss);
    if (rssBefore >= 0) result[QStringLiteral("rss_before_kb")] = double(rssBefore);
    result[QStringLiteral("max_gap_ms")] = gaps.MaxGapMs();
    result[QStringLiteral("ticks")] = double(gaps.Ticks());
    result[QStringLiteral("messages")] = listed;
    result[QStringLiteral("rules")] = o.rules;
    result[QStringLiteral("new")] = int(kel::NewMessageNumbers(window.Session().Messages).size());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    if (!kel::bench::UsePrivateFolders(config)) Fail(QStringLiteral("no temporary folder"));

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const Options o = ParseOptions(app.arguments());

    kel::test::ScriptedPrompts prompts;
    kel::test::RecordingSound sound;
    kel::test::RecordingStarter starter;
    kel::Services services;
    services.prompts = &prompts;
    services.sound = &sound;
    services.processes = &starter;
    BenchWindow window(services);
    window.Config().Account = o.user + QLatin1Char('@') + o.host;
    window.Config().Pop3Port = o.port;
    window.Config().PopPassword = o.password;
    window.MnuOptionsSavePassword->setChecked(true);
    // The lock-step check (one TOP at a time) even where the server offers PIPELINING.
    if (qEnvironmentVariableIsSet("KELVADON_BENCH_LOCK_STEP")) window.Config().Pop3Pipelining = false;
    window.MnuOptionsActivateRules->setChecked(o.rules > 0);
    if (o.rules > 0) window.Rules() = RulesMatchingNothing(o.rules);
    window.SetConnectedState(false);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000)) Fail(QStringLiteral("window not exposed"));

    for (int run = 0; run < o.runs; ++run) {
        if (o.recheck) {
            Options first = o;
            if (o.wait) first.expect = -1;  // the messages that arrive are not in yet
            RunOnce(window, prompts, first, false);
            if (o.wait) {
                std::printf("{\"ready\": true}\n");
                std::fflush(stdout);
                char line[64];
                if (!std::fgets(line, sizeof line, stdin)) Fail(QStringLiteral("no go-ahead"));
            }
        }
        QJsonObject result = RunOnce(window, prompts, o, true);
        result[QStringLiteral("recheck")] = o.recheck;
        std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    window.Session().EndForShutdown();
    return 0;
}
