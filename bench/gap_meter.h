// The largest interval between two ticks of a 10 ms timer: how long the thread's event loop
// went without serving its timers (and so without repainting) while the work measured ran.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>

namespace kel::bench {

class GapMeter : public QObject {
  public:
    GapMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (ticks_ > 0 && now - last_ > maxGapNs_) maxGapNs_ = now - last_;
            last_ = now;
            ++ticks_;
        });
    }
    // Starts the timer and returns after its first tick, from which gaps are counted; false
    // when it did not tick within 5 s.
    [[nodiscard]] bool Start() {
        maxGapNs_ = 0;
        ticks_ = 0;
        clock_.start();
        timer_.start();
        return QTest::qWaitFor([this] { return ticks_ > 0; }, 5000);
    }
    // Stops the timer; the time since the last tick counts as a gap too.
    void Stop() {
        const qint64 now = clock_.nsecsElapsed();
        if (now - last_ > maxGapNs_) maxGapNs_ = now - last_;
        timer_.stop();
    }
    double MaxGapMs() const { return double(maxGapNs_) / 1e6; }
    qint64 Ticks() const { return ticks_; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 maxGapNs_ = 0;
    qint64 ticks_ = 0;
};

}  // namespace kel::bench
