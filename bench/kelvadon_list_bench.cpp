// The main window's message list at a large mailbox, without a server: the operations whose
// cost grows with the list, each timed on its own in the program's own window (FrmMain,
// offscreen Qt), with the repaint that follows it.
//
// Usage:
//   kelvadon_list_bench [--messages N] [--runs R]
//
// The session's records are made first (N messages with subjects, senders, dates and sizes
// of a generated mailbox), then, per run:
//   fill     every line added as a check adds them (AddListLine), shown whole (the end of a
//            dialogue) and painted;
//   sort     a click on the Date header (Sort messages switched on by it), painted;
//   filter   a text typed into the filter field and emptied again (both timed together);
//   delete   100 lines selected across the sorted list and removed as DeleteMessages
//            removes them after the server's "+OK" (SelectedNumbers, bottom line up);
//   empty    the list emptied as a disconnection empties it, painted.
// For each: the wall time, and the largest gap between two ticks of a 10 ms timer from just
// before it until the timer ticks after it (how long the window stood still). The list's own
// memory per message is the heap in use (mallinfo2) once the list is filled and painted,
// less the heap in use before the first line, over N.
//
// Prints one JSON object per run on standard output.
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/main_window.h"
#include "mailbox/message_list_model.h"
#include "bench_start.h"
#include "support/scripted_prompts.h"

namespace {

[[noreturn]] void Fail(const QString& why) {
    std::fprintf(stderr, "kelvadon_list_bench: %s\n", qPrintable(why));
    std::exit(1);
}

qint64 HeapInUse() {
    return qint64(mallinfo2().uordblks) + qint64(mallinfo2().hblkhd);
}

// Times one operation: its wall time and the largest gap of a 10 ms timer around it.
struct Timed {
    double ms = 0;
    double gapMs = 0;
};

template <typename Op>
Timed Measure(Op op) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QElapsedTimer clock;
    qint64 last = -1, maxGap = 0;
    int ticks = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) maxGap = std::max(maxGap, now - last);
        last = now;
        ++ticks;
    });
    clock.start();
    timer.start();
    if (!QTest::qWaitFor([&] { return ticks > 0; }, 5000)) Fail(QStringLiteral("no tick"));
    QElapsedTimer wall;
    wall.start();
    op();
    const qint64 took = wall.nsecsElapsed();
    const int before = ticks;
    if (!QTest::qWaitFor([&] { return ticks > before; }, 5000)) Fail(QStringLiteral("no tick"));
    return Timed{double(took) / 1e6, double(maxGap) / 1e6};
}

kel::MessageList MakeRecords(int count) {
    static const char* const kNames[] = {"Ann Archer", "Bob Brown",   "Cy Chen",   "Dee Duarte",
                                         "Eve Evans",  "Fay Fischer", "Gus Grant", "Hal Hughes"};
    static const char* const kTopics[] = {"Meeting notes",          "Invoice",
                                          "Re: lunch on Friday",    "Weekly report",
                                          "Your order has shipped", "Question"};
    QRandomGenerator random(42);
    kel::MessageList records;
    records.reserve(count + 1);
    records.append(kel::MessageInfo{});
    const qint64 start = 1767225600;  // 2026-01-01 UTC
    for (int n = 1; n <= count; ++n) {
        kel::MessageInfo info;
        const int name = int(random.bounded(8));
        info.FromName = QString::fromLatin1(kNames[name]);
        info.FromAddress =
            info.FromName.section(u' ', 0, 0).toLower() + QStringLiteral("@example.com");
        info.Subject = QString::fromLatin1(kTopics[random.bounded(6)]) + u' ' + QString::number(n);
        info.DateUtc = start + qint64(random.bounded(365 * 86400));
        info.Date = QStringLiteral(" 1 Jan 2026 10:00:00");
        info.Size = qint32(500 + random.bounded(200000));
        info.SizeKnown = true;
        info.IsNew = n % 3 == 0;
        records.append(info);
    }
    return records;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    if (!kel::bench::UsePrivateFolders(config)) Fail(QStringLiteral("no temporary folder"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int count = 100000, runs = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--messages"))
            count = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[i + 1].toInt();
        else
            Fail(QStringLiteral("unknown argument ") + args[i]);
    }
    if (count < 200 || runs < 1) Fail(QStringLiteral("need --messages of 200 or more"));

    kel::test::ScriptedPrompts prompts;
    kel::test::RecordingSound sound;
    kel::test::RecordingStarter starter;
    kel::Services services;
    services.prompts = &prompts;
    services.sound = &sound;
    services.processes = &starter;
    kel::FrmMain window(services);
    window.resize(900, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000)) Fail(QStringLiteral("window not exposed"));
    window.Session().Messages = MakeRecords(count);
    QTableView* list = window.LstMessages;
    auto paint = [&] { list->viewport()->repaint(); };

    for (int run = 0; run < runs; ++run) {
        window.MnuOptionsSort->setChecked(false);
        malloc_trim(0);
        const qint64 heapBefore = HeapInUse();
        const Timed fill = Measure([&] {
            for (int n = 1; n <= count; ++n)
                window.AddListLine(n, window.Session().Messages[n].IsNew);
            window.HideStatus();  // the end of the check's dialogue: every line shown
            paint();
        });
        if (list->model()->rowCount() != count) Fail(QStringLiteral("not every line is shown"));
        const qint64 heapListed = HeapInUse();

        QHeaderView* header = list->horizontalHeader();
        const Timed sort = Measure([&] {
            const QPoint at(header->sectionViewportPosition(kel::ColDate) +
                                header->sectionSize(kel::ColDate) / 2,
                            header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
            paint();
        });
        if (!window.MnuOptionsSort->isChecked()) Fail(QStringLiteral("the click did not sort"));

        const Timed filter = Measure([&] {
            window.TxtFilter->setText(QStringLiteral("notes 12"));
            paint();
            window.TxtFilter->clear();
            paint();
        });

        // 100 lines spread over the sorted list, selected as Ctrl+clicks would.
        QItemSelection chosen;
        for (int k = 0; k < 100; ++k) {
            const int row = int(qint64(k) * (count - 1) / 99);
            chosen.select(list->model()->index(row, 0),
                          list->model()->index(row, kel::kListColumnCount - 1));
        }
        list->selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
        const Timed remove = Measure([&] {
            QList<int> numbers = window.SelectedNumbers();
            std::reverse(numbers.begin(), numbers.end());
            for (int number : std::as_const(numbers)) window.RemoveListLine(number);
            paint();
        });
        if (window.ListLineCount() != count - 100) Fail(QStringLiteral("not 100 lines removed"));

        const Timed empty = Measure([&] {
            window.ClearList();
            paint();
        });

        QJsonObject result;
        result[QStringLiteral("messages")] = count;
        auto put = [&](const char* name, const Timed& t) {
            result[QString::fromLatin1(name) + QStringLiteral("_ms")] = t.ms;
            result[QString::fromLatin1(name) + QStringLiteral("_gap_ms")] = t.gapMs;
        };
        put("fill", fill);
        put("sort", sort);
        put("filter", filter);
        put("delete100", remove);
        put("empty", empty);
        result[QStringLiteral("list_bytes_per_message")] =
            double(heapListed - heapBefore) / double(count);
        std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    window.Session().EndForShutdown();
    return 0;
}
