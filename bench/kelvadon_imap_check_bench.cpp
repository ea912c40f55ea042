// Timed IMAP checks: the IMAP session's check (UID FETCH of every message's summary fields,
// the header lines read into the summary records) against a private Dovecot holding
// generated messages (tests/support/mail_generator.h: 5 to 40 header lines each).
//
// Usage:
//   kelvadon_imap_check_bench [--messages N] [--runs R]
//
// Starts Dovecot (POP3 and IMAP, plain, on loopback) with N messages (default 10,000), opens
// one session (login, EXAMINE INBOX) and runs one untimed check, which has Dovecot build its
// index and cache of the header fields (as an earlier check of the same mailbox has), then R
// timed checks (default 7) on the same session, each given the keys of the last one as seen.
// Prints one JSON object: the messages listed, each check's wall time and this process's CPU
// time for it (getrusage RUSAGE_SELF, user + system), their medians, the first check's time,
// and the peak resident set (VmHWM) beside the resident set before the first check (VmRSS).
// Exits 77 when Dovecot's IMAP server is not installed, 1 on a failure.
#include <sys/resource.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>

#include "bench_start.h"
#include "mailbox/imap_session.h"
#include "platform/wait_for.h"
#include "support/dovecot_server.h"
#include "support/mail_generator.h"
#include "support/process_memory.h"

using namespace kel;

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

QString Join(const QList<double>& values) {
    QStringList parts;
    for (const double v : values) parts << QString::number(v, 'f', 4);
    return parts.join(QStringLiteral(", "));
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir folder;
    if (!bench::UsePrivateFolders(folder)) return 1;
    QCoreApplication app(argc, argv);
    int messages = 10000;
    int runs = 7;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--messages"))
            messages = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = qMax(1, args[i + 1].toInt());
    }

    test::DovecotServer server;
    if (!server.ImapAvailable()) {
        std::fprintf(stderr, "dovecot-imapd is not installed\n");
        return 77;
    }
    server.AddUser(QStringLiteral("bench"), QStringLiteral("bench"));
    server.UseImap();
    std::mt19937 rng(1);
    for (int i = 0; i < messages; ++i)
        server.AddMessage(QStringLiteral("bench"), test::GenerateMessage(i, rng).text);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    ImapSession session;
    ImapAccount account;
    account.host = QStringLiteral("127.0.0.1");
    account.port = server.ImapPort();
    account.tls = TlsUse::Plain;
    account.user = account.password = QStringLiteral("bench");
    QList<double> wall, cpu;
    double first = 0;
    qsizetype listed = 0;
    qint64 rssBefore = 0;
    try {
        WaitFor(session.Open(account));
        rssBefore = test::ProcessStatusKiB("VmRSS:");
        QSet<QByteArray> seen;
        for (int run = 0; run <= runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            const double cpuBefore = CpuSeconds();
            const ImapCheck check = WaitFor(session.Check(seen));
            const double seconds = double(clock.nsecsElapsed()) / 1e9;
            if (run == 0) {
                first = seconds;
            } else {
                wall << seconds;
                cpu << CpuSeconds() - cpuBefore;
            }
            listed = check.messages.size();
            seen.clear();
            for (const MessageInfo& info : check.messages) seen.insert(info.Uid);
        }
        WaitFor(session.Logout());
    } catch (const ImapError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    std::printf(
        "{\"messages\": %lld, \"first_check_s\": %.4f, \"check_s\": [%s], "
        "\"check_median_s\": %.4f, \"check_cpu_s\": [%s], \"check_cpu_median_s\": %.4f, "
        "\"rss_before_kib\": %lld, \"peak_rss_kib\": %lld}\n",
        qlonglong(listed), first, qPrintable(Join(wall)), Median(wall), qPrintable(Join(cpu)),
        Median(cpu), qlonglong(rssBefore), qlonglong(test::ProcessStatusKiB("VmHWM:")));
    return listed == messages ? 0 : 1;
}
