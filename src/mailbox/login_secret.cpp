#include "mailbox/login_secret.h"

#include <QCoreApplication>
#include <QTimer>
#include <coroutine>

namespace kel {

namespace {

// The end of a command that a coroutine waits for; the waiting frame owns it (an awaiter
// owns nothing of its own).
struct CommandEnd {
    bool done = false;
    std::coroutine_handle<> waiter;
};

class Ended {
public:
    explicit Ended(CommandEnd& end) : end_(&end) {}
    bool await_ready() const noexcept { return end_->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { end_->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    CommandEnd* end_;
};

LoginSecret ResultOf(PasswordCommand& command) {
    LoginSecret result;
    result.stopped = command.WasCancelled();
    if (command.Succeeded())
        result.secret = command.TakeSecret();
    else
        result.error = command.ErrorText();
    return result;
}

}  // namespace

QCoro::Task<LoginSecret> PasswordFromCommand(QString commandLine, std::function<bool()> stopped,
                                             PasswordCommandLimits limits) {
    CommandEnd end;  // outlives the command, whose end may still be told as it goes
    PasswordCommand command;
    command.SetLimits(limits);
    // Resumed from the event loop, never inside the command's own signal.
    QObject::connect(&command, &PasswordCommand::Finished, &command, [&end, &command] {
        end.done = true;
        if (end.waiter)
            QTimer::singleShot(0, QCoreApplication::instance(),
                               [&end] { std::exchange(end.waiter, {}).resume(); });
    });
    QTimer poll;
    poll.setInterval(kStopPollMs);
    QObject::connect(&poll, &QTimer::timeout, &command, [&] {
        if (stopped && stopped()) command.Cancel();
    });
    command.Start(commandLine);
    poll.start();
    co_await Ended(end);
    QObject::disconnect(&command, nullptr, nullptr, nullptr);
    co_return ResultOf(command);
}

}  // namespace kel
