#include "mailbox/login_secret.h"

#include <QEventLoop>
#include <QTimer>

namespace kel {

LoginSecret AwaitPasswordCommand(const QString& commandLine, const std::function<bool()>& stopped,
                                 const PasswordCommandLimits& limits) {
    PasswordCommand command;
    command.SetLimits(limits);
    QEventLoop loop;
    QObject::connect(&command, &PasswordCommand::Finished, &loop, &QEventLoop::quit);
    QTimer poll;
    poll.setInterval(kStopPollMs);
    QObject::connect(&poll, &QTimer::timeout, &command, [&] {
        if (stopped && stopped()) command.Cancel();
    });
    command.Start(commandLine);
    poll.start();
    if (command.IsRunning()) loop.exec();
    LoginSecret result;
    result.stopped = command.WasCancelled();
    if (command.Succeeded())
        result.secret = command.TakeSecret();
    else
        result.error = command.ErrorText();
    return result;
}

}  // namespace kel
