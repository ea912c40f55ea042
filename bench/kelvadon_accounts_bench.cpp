// Several accounts checked at once: N POP3 sessions (Pop3Session, each with its own view,
// prompts and settings) on one thread, against one private Dovecot on loopback whose N users
// each hold M generated messages (tests/support/mail_generator.h: 5 to 40 header lines each).
//
// Usage:
//   kelvadon_accounts_bench [--accounts N] [--messages M] [--runs R] [--no-pin]
//                           [--c-client PATH] [--perf-control CTL,ACK]
//
// Defaults: 10 accounts of 1,000 messages, 5 runs. Each account is first checked alone once,
// untimed (Dovecot builds its indexes, the program's code and data are warm). Then each run
// measures three rounds, in this order:
//   alone       each account checked on its own, one after the other: the slowest one's time;
//   at once     every account's session started in one turn of the event loop (each command
//               returns at once; the dialogues then run side by side): the time until the
//               last one's DialoguesEnded;
//   with silent the same, with one more account whose server (a QTcpServer on loopback)
//               greets "+OK" and then never answers: the time until the last of the others
//               has ended. The silent one must still be waiting then; it is stopped after;
//   C floor     the pipelined C client (c_floor_client.c `pipeline 32`, beside this program
//               unless --c-client names it; left out when there is none) for each account
//               alone, then for all N as processes started at once, on this program's core:
//               what the server and the machine take for N at once, with no parsing at all.
// A check is timed from the connect command to the end of its dialogue (connect, greeting,
// USER, PASS, STAT, UIDL, TOP i 0 for every message, the summaries and the list lines); the
// QUIT that ends each session comes after, untimed. Every check of every round is a full
// one: each round makes its sessions afresh, and the ids files of the last round are removed
// first. A 10 ms timer runs through each round; its largest gap between two ticks tells how
// long the thread's events (the windows' repaints) waited.
//
// With --perf-control CTL,ACK (the FIFOs of `perf record -D -1 --control fifo:CTL,ACK`), perf
// records the at-once rounds only (not the set-up, the alone rounds nor the silent one).
//
// The bench's window thread runs on one core, the threads of the application's thread pool
// (where the program parses the headers) on two more, and Dovecot on the others (as
// bench/run_bench.py places its clients); --no-pin leaves the placement to the scheduler.
//
// Prints one line of JSON: the medians over the runs of the round times and of the ratio,
// within each run, of the at-once round over the slowest alone (target at most 1.3) and of
// the round with the silent account over the one without (target at most 1.1: the silent
// one costs the others nothing beyond the noise), the largest timer gap of the at-once
// rounds (median, and the worst; target under 30 ms), this process's CPU time per round,
// each round's figures, the C floor's times and ratio, and each account's listed count (the
// fewest over all its checks). Targets missed are reported, not fatal. Exits 1 when an
// account listed other than M messages, a check showed an error or did not end, or the
// silent account's session ended before the others; 77 when Dovecot is not installed (1
// when KELVADON_REQUIRE_SERVERS=1).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "app/settings.h"
#include "bench_start.h"
#include "gap_meter.h"
#include "mailbox/pop3_session.h"
#include "mailbox/seen_messages.h"
#include "rules/rule_table.h"
#include "support/dovecot_server.h"
#include "support/mail_generator.h"
#include "support/recording_mailbox_view.h"
#include "support/scripted_prompts.h"

using namespace kel;

namespace {

constexpr double kTargetRatio = 1.3;
// The round with the silent account over the round without: the others' time within noise.
constexpr double kTargetSilentRatio = 1.1;
constexpr double kTargetGapMs = 30.0;
const QString kPassword = QStringLiteral("bench");
// Longest a round may take before the bench gives up on it.
constexpr int kRoundDeadlineMs = 600000;

[[noreturn]] void Fail(const QString& why, int code = 1) {
    std::fprintf(stderr, "kelvadon_accounts_bench: %s\n", qPrintable(why));
    std::exit(code);
}

// This process's CPU time (user + system), all its threads; with `thread`, the calling
// thread's only.
double CpuSeconds(bool thread = false) {
    rusage usage{};
    getrusage(thread ? RUSAGE_THREAD : RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time (user + system) of every process below this one (Dovecot's master, its
// login, auth and pop3 processes), with what each has already reaped of its own children:
// what the server has used so far. A process that ended unreaped is missed; Dovecot's master
// reaps its children as they end.
double ServerCpuSeconds() {
    const double tick = double(sysconf(_SC_CLK_TCK));
    double total = 0;
    std::vector<QString> pending{QStringLiteral("self")};
    bool self = true;
    while (!pending.empty()) {
        const QString pid = pending.back();
        pending.pop_back();
        if (!self) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly)) {
                // The fields after the command's closing parenthesis: state is field 3, utime
                // 14, stime 15, cutime 16, cstime 17.
                const QByteArray text = stat.readAll();
                const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
                if (f.size() > 14)
                    for (int k = 11; k <= 14; ++k) total += f[k].toDouble() / tick;
            }
        }
        self = false;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task) + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& child : children.readAll().simplified().split(' '))
                if (!child.isEmpty()) pending.push_back(QString::fromLatin1(child));
        }
    }
    return total;
}

// Sends `command` ("enable" or "disable") to perf record through the control FIFO and waits
// for its acknowledgement (`fifos`: "CTL,ACK"); nothing when `fifos` is empty.
void PerfControl(const QString& fifos, const char* command) {
    if (fifos.isEmpty()) return;
    const QStringList names = fifos.split(u',');
    if (names.size() != 2) Fail(QStringLiteral("--perf-control needs CTL,ACK"));
    QFile ctl(names[0]), ack(names[1]);
    if (!ctl.open(QIODevice::WriteOnly) || !ack.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("the perf control FIFOs can not be opened"));
    ctl.write(QByteArray(command) + '\n');
    ctl.flush();
    if (ack.readLine(16).isEmpty()) Fail(QStringLiteral("perf did not acknowledge"));
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pins the calling thread to `cores` (what it starts later inherits that).
bool PinTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Starts every thread of the application's thread pool on `cores` and keeps them (no
// expiry), so that the pool's work runs there whatever core the window thread is placed on
// later (a thread starts on its maker's cores). False when the placement failed.
bool StartPoolOn(const std::vector<int>& cores) {
    if (!PinTo(cores)) return false;
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    const int n = pool->maxThreadCount();
    QSemaphore started, release, done;
    for (int k = 0; k < n; ++k)
        pool->start([&] {
            started.release();
            release.acquire();
            done.release();
        });
    started.acquire(n);  // every task on a thread of its own: n threads made
    release.release(n);
    done.acquire(n);
    return true;
}

// A POP3 server that greets and then never answers: it keeps every connection open and
// reads nothing of what the client sends.
class SilentServer : public QObject {
  public:
    bool Listen() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                socket->write("+OK ready\r\n");
            }
        });
        return server_.listen(QHostAddress::LocalHost, 0);
    }
    quint16 Port() const { return server_.serverPort(); }

  private:
    QTcpServer server_;
};

// One account: its settings, prompts, view and session, made afresh for each round.
struct Account {
    Account(const QString& user, quint16 port) {
        settings.Account = user + QStringLiteral("@127.0.0.1");
        settings.Pop3Port = port;
        settings.PopPassword = kPassword;
        session = std::make_unique<Pop3Session>(view, prompts, settings, rules);
        view.Attach(*session);
    }
    ~Account() { session.reset(); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    QString Errors() const {
        QStringList texts;
        for (const test::ShownMessage& m : prompts.Messages())
            if (m.icon == MsgIcon::Critical || m.icon == MsgIcon::Exclamation)
                texts.append(m.text);
        return texts.join(QStringLiteral(" | "));
    }

    test::ScriptedPrompts prompts;
    test::RecordingMailboxView view;
    Settings settings;
    RuleList rules = RuleList(1);
    std::unique_ptr<Pop3Session> session;
    qint64 endNs = -1;  // when its first dialogue ended, from the round's start
};

// Returns once `session` runs no dialogue, or fails after `ms`.
void AwaitEnd(Pop3Session& session, int ms, const char* what) {
    if (session.DialogueRunning()) {
        QEventLoop loop;
        QObject::connect(&session, &Pop3Session::DialoguesEnded, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (session.DialogueRunning()) Fail(QStringLiteral("%1 did not end").arg(what));
}

struct Round {
    double wallS = 0;   // start to the last real account's end
    double cpuS = 0;    // this process's CPU time over the same span
    double windowCpuS = 0;  // the window thread's (this one's) part of it
    double serverCpuS = 0;  // the server's (ServerCpuSeconds) over the same span
    double maxGapMs = 0;
    QList<double> accountS;  // each real account's own end
    QList<int> listed;
};

// Checks the accounts of `users` at once (a single one: alone), and with `silent` one more
// account on that server, which must still be waiting when the others have ended.
// With `perfFifos` ("CTL,ACK"), perf record is enabled for the round's checks only.
Round CheckAtOnce(const QStringList& users, quint16 port, const SilentServer* silent,
                  const QString& perfFifos = QString()) {
    // No ids of an earlier check: every check is a full one.
    QDir(SeenMessages::Folder()).removeRecursively();
    std::vector<std::unique_ptr<Account>> accounts;
    for (const QString& user : users) accounts.push_back(std::make_unique<Account>(user, port));
    std::unique_ptr<Account> quiet;
    if (silent) {
        quiet = std::make_unique<Account>(QStringLiteral("silent"), silent->Port());
        // It waits for as long as the others take, not the program's 10 s time-out.
        quiet->session->Socket().SetTimeout(kRoundDeadlineMs);
    }

    bench::GapMeter gaps;
    if (!gaps.Start()) Fail(QStringLiteral("the 10 ms timer never ticked"));
    QEventLoop loop;
    QElapsedTimer clock;
    int pending = int(accounts.size());
    for (const auto& account : accounts) {
        Account* a = account.get();
        QObject::connect(a->session.get(), &Pop3Session::DialoguesEnded, &loop, [&, a] {
            if (a->endNs >= 0) return;
            a->endNs = clock.nsecsElapsed();
            if (--pending == 0) loop.quit();
        });
    }
    PerfControl(perfFifos, "enable");
    const double server0 = ServerCpuSeconds();
    const double cpu0 = CpuSeconds();
    const double windowCpu0 = CpuSeconds(true);
    clock.start();
    // All in this turn of the event loop: each command starts its dialogue and returns.
    if (quiet) quiet->view.SetConnectButtonDown(true);
    for (const auto& account : accounts) account->view.SetConnectButtonDown(true);
    QTimer::singleShot(kRoundDeadlineMs, &loop, &QEventLoop::quit);
    if (pending > 0) loop.exec();
    Round round;
    round.wallS = double(clock.nsecsElapsed()) / 1e9;
    round.cpuS = CpuSeconds() - cpu0;
    round.windowCpuS = CpuSeconds(true) - windowCpu0;
    round.serverCpuS = ServerCpuSeconds() - server0;
    PerfControl(perfFifos, "disable");
    gaps.Stop();
    round.maxGapMs = gaps.MaxGapMs();
    if (pending > 0) Fail(QStringLiteral("%1 checks did not end").arg(pending));

    if (quiet) {
        if (!quiet->session->DialogueRunning() || !quiet->session->Socket().IsConnected())
            Fail(QStringLiteral("the silent account's session ended before the others: ") +
                 quiet->Errors());
        quiet->session->RequestStop();
        AwaitEnd(*quiet->session, 5000, "the silent account's session after Stop");
    }
    for (size_t i = 0; i < accounts.size(); ++i) {
        Account& a = *accounts[i];
        const QString errors = a.Errors();
        if (!errors.isEmpty())
            Fail(QStringLiteral("the check of %1 showed: %2").arg(users[int(i)], errors));
        round.accountS.append(double(a.endNs) / 1e9);
        round.listed.append(a.view.ListLineCount());
    }
    // End the sessions (QUIT), untimed, and let them go; a session's end waits for the
    // writing of its ids file.
    for (const auto& account : accounts) {
        account->view.SetConnectButtonDown(false);
        AwaitEnd(*account->session, 10000, "a session's end");
    }
    accounts.clear();
    quiet.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return round;
}

// The floor of the same rounds on this server and machine: the pipelined C client
// (c_floor_client.c, `pipeline 32`, which parses nothing) for each account of `users`, as
// processes started at once; the seconds from their start until the last has exited. Fails
// when one does not exit 0 within the round's deadline.
double FloorAtOnce(const QString& client, const QStringList& users, quint16 port) {
    std::vector<std::unique_ptr<QProcess>> processes;
    QElapsedTimer clock;
    clock.start();
    for (const QString& user : users) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(client);
        process->setArguments({QStringLiteral("127.0.0.1"), QString::number(port), user,
                               kPassword, QStringLiteral("pipeline"), QStringLiteral("32")});
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start();
        processes.push_back(std::move(process));
    }
    for (const auto& process : processes)
        if (!process->waitForFinished(kRoundDeadlineMs) || process->exitCode() != 0)
            Fail(QStringLiteral("the C client failed: ") +
                 QString::fromLocal8Bit(process->readAllStandardError()));
    return double(clock.nsecsElapsed()) / 1e9;
}

QJsonArray ToJson(const QList<double>& values) {
    QJsonArray array;
    for (double v : values) array.append(v);
    return array;
}

QJsonObject ToJson(const Round& r) {
    QJsonObject o;
    o[QStringLiteral("wall_s")] = r.wallS;
    o[QStringLiteral("cpu_s")] = r.cpuS;
    o[QStringLiteral("window_cpu_s")] = r.windowCpuS;
    o[QStringLiteral("server_cpu_s")] = r.serverCpuS;
    o[QStringLiteral("max_gap_ms")] = r.maxGapMs;
    o[QStringLiteral("account_s")] = ToJson(r.accountS);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir folder;
    if (!bench::UsePrivateFolders(folder)) Fail(QStringLiteral("no temporary folder"));
    QCoreApplication app(argc, argv);
    int accountCount = 10;
    int messages = 1000;
    int runs = 5;
    bool pin = true;
    // The C client of the floor, beside this program unless given; none when missing.
    QString cClient = QCoreApplication::applicationDirPath() + QStringLiteral("/c_floor_client");
    QString perfFifos;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto number = [&] {
            bool ok = false;
            const int n = i + 1 < args.size() ? args[++i].toInt(&ok) : 0;
            if (!ok || n < 1) Fail(a + QStringLiteral(" needs a positive number"));
            return n;
        };
        if (a == QLatin1String("--accounts"))
            accountCount = number();
        else if (a == QLatin1String("--messages"))
            messages = number();
        else if (a == QLatin1String("--runs"))
            runs = number();
        else if (a == QLatin1String("--c-client") && i + 1 < args.size())
            cClient = args[++i];
        else if (a == QLatin1String("--perf-control") && i + 1 < args.size())
            perfFifos = args[++i];
        else if (a == QLatin1String("--no-pin"))
            pin = false;
        else
            Fail(QStringLiteral("unknown argument ") + a);
    }

    test::DovecotServer server;
    if (!server.Available())
        Fail(QStringLiteral("Dovecot is not installed"),
             qEnvironmentVariable("KELVADON_REQUIRE_SERVERS") == QLatin1String("1") ? 1 : 77);
    // Its login and pop3 processes made ahead, and a login process serving one connection
    // after another: N logins at once then wait for no fork of its master, which would make
    // the server, not the program, the bound of the round (the pipelined C client took 2.5
    // times as long for 10 at once as alone without this, 1.7 with it).
    server.AddConfigLine(QStringLiteral("service pop3-login {\n  service_count = 0\n"
                                        "  process_min_avail = 4\n}"));
    server.AddConfigLine(
        QStringLiteral("service pop3 {\n  process_min_avail = %1\n}").arg(accountCount + 2));
    QStringList users;
    for (int k = 1; k <= accountCount; ++k) {
        const QString user = QStringLiteral("a%1").arg(k);
        users.append(user);
        server.AddUser(user, kPassword);
        // One generator per mailbox: the same mailboxes on every run of the bench.
        std::mt19937 rng(std::uint32_t(k) * 2654435761u + 17u);
        for (int n = 1; n <= messages; ++n)
            if (server.AddMessage(user, test::GenerateMessage(n, rng).text).isEmpty())
                Fail(QStringLiteral("can not write message %1 for %2").arg(n).arg(user));
    }
    // Dovecot on every core but the last three, the program's pool threads (the header
    // parsing) on two of those, and the window thread on the last; with fewer than six
    // cores, Dovecot on all but the last, where the pool threads run too.
    const std::vector<int> cores = AllowedCores();
    pin = pin && cores.size() >= 2;
    const size_t own = cores.size() >= 6 ? 3 : 1;
    if (pin && !PinTo(std::vector<int>(cores.begin(), cores.end() - long(own))))
        Fail(QStringLiteral("can not place Dovecot"));
    QString error;
    if (!server.Start(&error)) Fail(QStringLiteral("Dovecot did not start: ") + error);
    if (pin && own > 1 && !StartPoolOn(std::vector<int>(cores.end() - 3, cores.end() - 1)))
        Fail(QStringLiteral("can not place the pool threads"));
    if (pin && !PinTo({cores.back()})) Fail(QStringLiteral("can not place the bench"));
    SilentServer silent;
    if (!silent.Listen()) Fail(QStringLiteral("the silent server can not listen"));

    // Warm-up: each account alone, untimed.
    QList<int> fewest(accountCount, messages);
    QList<int> most(accountCount, messages);
    auto count = [&](int k, int listed) {
        fewest[k] = std::min(fewest[k], listed);
        most[k] = std::max(most[k], listed);
    };
    for (int k = 0; k < accountCount; ++k)
        count(k, CheckAtOnce({users[k]}, server.Port(), nullptr).listed[0]);
    const bool floor = QFileInfo(cClient).isExecutable();
    if (floor) FloorAtOnce(cClient, users, server.Port());

    std::vector<double> atOnceCpu, atOnceWindowCpu, atOnceServerCpu;
    std::vector<double> slowest, atOnce, withSilent, ratio, silentRatio, gaps, silentGaps;
    std::vector<double> floorSlowest, floorAtOnce, floorRatio, overFloor;
    QJsonArray runList;
    for (int run = 0; run < runs; ++run) {
        QList<double> alone;
        double aloneCpu = 0, aloneServerCpu = 0;
        for (int k = 0; k < accountCount; ++k) {
            const Round r = CheckAtOnce({users[k]}, server.Port(), nullptr);
            alone.append(r.wallS);
            aloneCpu += r.cpuS;
            aloneServerCpu += r.serverCpuS;
            count(k, r.listed[0]);
        }
        const Round all = CheckAtOnce(users, server.Port(), nullptr, perfFifos);
        const Round quiet = CheckAtOnce(users, server.Port(), &silent);
        for (int k = 0; k < accountCount; ++k) {
            count(k, all.listed[k]);
            count(k, quiet.listed[k]);
        }
        const double slow = *std::max_element(alone.begin(), alone.end());
        slowest.push_back(slow);
        atOnce.push_back(all.wallS);
        withSilent.push_back(quiet.wallS);
        ratio.push_back(all.wallS / slow);
        silentRatio.push_back(quiet.wallS / all.wallS);
        gaps.push_back(all.maxGapMs);
        atOnceCpu.push_back(all.cpuS);
        atOnceWindowCpu.push_back(all.windowCpuS);
        atOnceServerCpu.push_back(all.serverCpuS);
        silentGaps.push_back(quiet.maxGapMs);
        QJsonObject o;
        o[QStringLiteral("alone_s")] = ToJson(alone);
        o[QStringLiteral("alone_cpu_s")] = aloneCpu;
        o[QStringLiteral("alone_server_cpu_s")] = aloneServerCpu;
        o[QStringLiteral("at_once")] = ToJson(all);
        o[QStringLiteral("with_silent")] = ToJson(quiet);
        if (floor) {
            double slowFloor = 0;
            for (const QString& user : users)
                slowFloor = std::max(slowFloor, FloorAtOnce(cClient, {user}, server.Port()));
            const double allFloor = FloorAtOnce(cClient, users, server.Port());
            floorSlowest.push_back(slowFloor);
            floorAtOnce.push_back(allFloor);
            floorRatio.push_back(allFloor / slowFloor);
            overFloor.push_back(all.wallS / allFloor);
            o[QStringLiteral("c_floor_slowest_alone_s")] = slowFloor;
            o[QStringLiteral("c_floor_at_once_s")] = allFloor;
        }
        runList.append(o);
    }

    QJsonObject result;
    result[QStringLiteral("accounts")] = accountCount;
    result[QStringLiteral("messages")] = messages;
    result[QStringLiteral("runs")] = runs;
    result[QStringLiteral("pinned")] = pin;
    result[QStringLiteral("slowest_alone_s")] = Median(slowest);
    result[QStringLiteral("at_once_s")] = Median(atOnce);
    result[QStringLiteral("at_once_with_silent_s")] = Median(withSilent);
    result[QStringLiteral("at_once_cpu_s")] = Median(atOnceCpu);
    result[QStringLiteral("at_once_window_cpu_s")] = Median(atOnceWindowCpu);
    result[QStringLiteral("at_once_server_cpu_s")] = Median(atOnceServerCpu);
    result[QStringLiteral("ratio_at_once_to_slowest_alone")] = Median(ratio);
    result[QStringLiteral("ratio_with_silent_to_at_once")] = Median(silentRatio);
    result[QStringLiteral("max_gap_ms")] = Median(gaps);
    result[QStringLiteral("max_gap_ms_worst")] = *std::max_element(gaps.begin(), gaps.end());
    result[QStringLiteral("max_gap_ms_with_silent")] = Median(silentGaps);
    result[QStringLiteral("max_gap_ms_with_silent_worst")] =
        *std::max_element(silentGaps.begin(), silentGaps.end());
    if (floor) {
        result[QStringLiteral("c_floor_slowest_alone_s")] = Median(floorSlowest);
        result[QStringLiteral("c_floor_at_once_s")] = Median(floorAtOnce);
        result[QStringLiteral("c_floor_ratio_at_once_to_slowest_alone")] = Median(floorRatio);
        result[QStringLiteral("at_once_to_c_floor_at_once")] = Median(overFloor);
    }
    QJsonArray listed;
    bool allListed = true;
    for (int k = 0; k < accountCount; ++k) {
        listed.append(fewest[k]);
        allListed = allListed && fewest[k] == messages && most[k] == messages;
    }
    result[QStringLiteral("listed")] = listed;
    result[QStringLiteral("all_listed")] = allListed;
    const double worstGap = std::max(Median(gaps), Median(silentGaps));
    QJsonObject targets;
    targets[QStringLiteral("ratio_at_once")] = Median(ratio) <= kTargetRatio;
    targets[QStringLiteral("ratio_with_silent")] = Median(silentRatio) <= kTargetSilentRatio;
    targets[QStringLiteral("max_gap")] = worstGap < kTargetGapMs;
    result[QStringLiteral("targets_met")] = targets;
    result[QStringLiteral("run_figures")] = runList;
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    if (!allListed) {
        std::fprintf(stderr, "kelvadon_accounts_bench: an account listed other than %d\n",
                     messages);
        return 1;
    }
    return 0;
}
