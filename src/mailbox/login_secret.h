// The secret of a login when [Personal] "Password Command" names a command
// (platform/password_command.h), for the mail dialogues (POP3 login, SMTP AUTH).
//
// [Personal] keys of the account (read into Settings by ReadAccount):
//   "Password Command"   a command line whose first line of output is the password, run at
//                        each login (never through a shell); empty: the password is the
//                        one typed or saved, as always.
//   "Password Is Token"  "-1": the password (typed, saved or given by the command) is an
//                        OAuth2 access token, and the login is SASL OAUTHBEARER or XOAUTH2
//                        (mailbox/sasl.h) instead of USER/PASS or AUTH PLAIN/LOGIN; "0" or
//                        missing: a password.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/password_command.h"

namespace kel {

struct LoginSecret {
    std::optional<QString> secret;  // the command's first line of output
    QString error;                  // PasswordCommand::ErrorText when there is none
    bool stopped = false;           // `stopped` ended the wait (error then says so)
};

// How often PasswordFromCommand asks its `stopped`.
inline constexpr int kStopPollMs = 50;

// Starts `commandLine` and suspends the caller until the command has finished or `stopped()`
// holds (asked every kStopPollMs; the command is then killed); the thread's event loop runs
// on meanwhile. The command is owned by the task.
QCoro::Task<LoginSecret> PasswordFromCommand(QString commandLine, std::function<bool()> stopped,
                                             PasswordCommandLimits limits = {});

}  // namespace kel
