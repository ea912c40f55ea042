// Answers a real modal dialog (a QMessageBox, QInputDialog, QFileDialog) from inside its
// exec(), as a person would: a 5 ms timer looks for QApplication::activeModalWidget() and
// hands it to the test's step until the step says it is done. A deadline rejects the
// dialog (so the run never hangs) and marks the answer as failed.
//
// Make it before the call that runs exec(), on the main thread, and check TimedOut() after:
// it is set when no dialog came, when the step never answered, or when the dialog (or
// another one it opened) was still open at the deadline.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace kel::test {

class ModalAnswer {
  public:
    // `step` is called with the modal widget on every poll while one is shown; it returns
    // true once it has answered (the dialog is then expected to close by itself).
    using Step = std::function<bool(QWidget&)>;

    explicit ModalAnswer(Step step, int deadlineMs = 5000) : step_(std::move(step)) {
        clock_.start();
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, deadlineMs] { Poll(deadlineMs); });
        timer_.start();
    }

    bool TimedOut() const { return timedOut_; }
    // The class of the modal widget that was still open at the deadline, or "".
    QString StillOpen() const { return stillOpen_; }
    bool Answered() const { return answered_; }
    // Milliseconds from the answer's start until the dialog was first seen, or -1.
    qint64 SeenAfterMs() const { return seenAfter_; }

  private:
    void Poll(int deadlineMs) {
        QWidget* modal = QApplication::activeModalWidget();

        if (modal && seenAfter_ < 0) seenAfter_ = clock_.elapsed();
        if (modal && !answered_ && step_(*modal)) {
            answered_ = true;
            answeredModal_ = modal;
            return;
        }
        // Done once the answered dialog has closed; one still open at the deadline (or a
        // second one it opened) is a failure.
        if (answered_ && !modal) {
            timer_.stop();
            return;
        }
        if (clock_.elapsed() > deadlineMs) {
            if (modal) stillOpen_ = modal->metaObject()->className();
            timedOut_ = true;
            timer_.stop();
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else if (modal)
                modal->hide();
        }
    }

    Step step_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 seenAfter_ = -1;
    QPointer<QWidget> answeredModal_;
    QString stillOpen_;
    bool answered_ = false;
    bool timedOut_ = false;
};

}  // namespace kel::test
