/*
 * Runs aiosmtpd in a child Python process and reads back what it received. Start writes two Python
 * sources into the temporary folder, then launches either the aiosmtpd module (plain, no login) or
 * the launcher script (TLS or a login). The child reports through files in that folder, which
 * Messages, AuthLog and OutputText read afresh on each call. TLS and login settings take effect
 * only when a process is launched, so set them before Start.
 */
#include "support/smtp_sink.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "support/child_server.h"
#include "support/line_client.h"

namespace kel::test {
namespace {

// Given separately to the launch and to the wait for readiness, so one attempt can last longer
// than this value.
constexpr int kStartDeadlineMs = 15000;
constexpr int kStopDeadlineMs = 5000;

// The handler aiosmtpd loads with "-c kelvadon_sink.Handler". It is built without arguments,
// so the output file comes from the environment.
const char kHandlerModule[] = R"PY(import base64
import json
import os


class Handler:
    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content
        if content is None:
            content = envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "helo": session.host_name,
            "content": base64.b64encode(content).decode("ascii"),
        }
        # One write per message, finished before the reply, so a reader sees whole lines.
        with open(os.environ["KELVADON_SINK_FILE"], "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
        return "250 OK"
)PY";

// The server with TLS and a login: aiosmtpd's controller, with the handler above. Arguments:
// port, mode (starttls, implicit or plain), certificate, key, user, password ("" for no
// login), the mechanisms not offered (blank-separated), the access token of XOAUTH2 and
// OAUTHBEARER ("" for neither). It writes the file "ready" once it listens,
// and logs each login attempt.
const char kTlsLauncher[] = R"PY(import os
import ssl
import sys
import threading

import base64
import json

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

from kelvadon_sink import Handler

port, mode, cert, key, user, password, exclude, token = sys.argv[1:9]
kwargs = {}


def log_auth(line):
    with open("auth.log", "a", encoding="utf-8") as log:
        log.write(line + "\n")


async def token_login(server, args, mechanism):
    # The initial response on the AUTH line ("inline"), or after an empty 334 ("continued").
    how = "inline"
    if len(args) == 1:
        how = "continued"
        blob = await server.challenge_auth("")
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
    else:
        try:
            blob = base64.b64decode(args[1], validate=True)
        except Exception:
            await server.push("501 5.5.2 Can't decode base64")
            return AuthResult(success=False, handled=True)
    fields = blob.split(b"\x01")
    login, auth = b"?", b""
    if mechanism == "XOAUTH2":
        if fields and fields[0].startswith(b"user="):
            login = fields[0][5:]
        if len(fields) > 1 and fields[1].startswith(b"auth="):
            auth = fields[1][5:]
    else:
        header = fields[0].split(b",")
        if len(header) == 3 and header[0] == b"n" and header[1].startswith(b"a="):
            login = header[1][2:].replace(b"=2C", b",").replace(b"=3D", b"=")
        for pair in fields[1:]:
            if pair.startswith(b"auth="):
                auth = pair[5:]
    ok = login == user.encode() and auth == b"Bearer " + token.encode()
    name = login.decode("utf-8", "replace")
    if ok:
        log_auth("%s %s ok %s" % (mechanism, name, how))
        return AuthResult(success=True, auth_data=LoginPassword(login, b""))
    # RFC 7628 section 3.2.2: the error status, then the client's dummy response.
    status = json.dumps({"status": "invalid_token", "scope": "mail"}).encode()
    dummy = await server.challenge_auth(status)
    shown = "missing" if dummy is MISSING else base64.b64encode(dummy).decode() or "empty"
    log_auth("%s %s refused %s dummy=%s" % (mechanism, name, how, shown))
    return AuthResult(success=False, handled=dummy is MISSING)


class TokenHandler(Handler):
    async def auth_XOAUTH2(self, server, args):
        return await token_login(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await token_login(server, args, "OAUTHBEARER")


context = None
if mode != "plain":
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
if mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=True)
if user:
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (bool(password) and isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else "?"
        with open("auth.log", "a", encoding="utf-8") as log:
            log.write("%s %s %s\n" % (mechanism, login, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False)
    # With TLS from the first byte aiosmtpd does not count the connection as encrypted for
    # auth_require_tls, and would never offer AUTH; there every byte is encrypted anyway.
    kwargs.update(authenticator=authenticator, auth_required=True,
                  auth_require_tls=mode != "implicit",
                  auth_exclude_mechanism=exclude.split() if exclude else None)
controller = Controller(TokenHandler() if token else Handler(), hostname="127.0.0.1",
                        port=int(port),
                        ssl_context=context if mode == "implicit" else None,
                        server_hostname="localhost", **kwargs)
controller.start()
with open("ready", "w") as ready:
    ready.write("ready\n")
threading.Event().wait()
)PY";

// A probe that cannot start, or runs past ten seconds, fails at waitForFinished. The exit status
// is tested before the exit code because the code means nothing after a crash.
bool CanImportAiosmtpd(const QString& python) {
    QProcess probe;
    probe.start(python, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

}  // namespace

SmtpSink::SmtpSink() = default;

// Ends the child in the destructor's body, while the temporary folder it works in still exists as
// a member.
SmtpSink::~SmtpSink() {
    Stop();
}

QString SmtpSink::PythonPath() {
    // Probing starts a Python process, so the search runs once per test program. An empty result
    // is kept too: installing aiosmtpd later is not noticed until the next run.
    static const QString path = [] {
        QStringList candidates{QStringLiteral("/usr/bin/python3"),
                               QStandardPaths::findExecutable(QStringLiteral("python3"))};
        for (const QString& candidate : candidates) {
            // findExecutable returns an empty string when PATH has no python3, hence the first
            // test; the import probe comes last because it is the costly one.
            if (!candidate.isEmpty() && QFileInfo(candidate).isExecutable() &&
                CanImportAiosmtpd(candidate)) {
                return candidate;
            }
        }
        return QString();
    }();
    return path;
}

bool SmtpSink::Start(QString* error) {
    QString dummy;
    // With a null `error` the texts go to a local string, so the code below and StartOnce can
    // write through the pointer without testing it.
    if (!error) error = &dummy;
    // A sink that is already running is left as it is; settings changed since its launch wait
    // until a Stop and another Start.
    if (IsRunning()) return true;
    if (!dir_.isValid()) {
        *error = QStringLiteral("cannot make a temporary folder: %1").arg(dir_.errorString());
        return false;
    }
    if (!Available()) {
        *error = QStringLiteral("no python3 with aiosmtpd");
        return false;
    }
    QFile module(Path("kelvadon_sink.py"));
    // sizeof counts the literal's closing NUL, which is not written: for "ab" it is 3 and 2 bytes
    // are expected. A short write counts as a failure, so Python never gets half a module.
    if (!module.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        module.write(kHandlerModule) != qint64(sizeof(kHandlerModule) - 1)) {
        *error = QStringLiteral("cannot write %1").arg(module.fileName());
        return false;
    }
    // Closing flushes the buffered text to disk, which must happen before the child imports it.
    module.close();
    QFile launcher(Path("kelvadon_tls_sink.py"));
    if (!launcher.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        launcher.write(kTlsLauncher) != qint64(sizeof(kTlsLauncher) - 1)) {
        *error = QStringLiteral("cannot write %1").arg(launcher.fileName());
        return false;
    }
    launcher.close();
    // Each attempt calls StartOnce, which picks a port anew and sets the flag when the child's
    // output shows that the address was in use.
    return StartRetryingTakenPorts(
        [this](QString* reason, bool* portTaken) { return StartOnce(reason, portTaken); }, error);
}

bool SmtpSink::StartOnce(QString* error, bool* portTaken) {
    // The port is just a number until the child binds it, so another process can take it in
    // between; that is the case `portTaken` reports.
    port_ = PickFreeLoopbackPort();
    if (port_ == 0) {
        *error = QStringLiteral("cannot find a free loopback port");
        return false;
    }
    // Output left by an earlier attempt must not reach the address-in-use test below.
    QFile::remove(Path("server.out"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets Python import kelvadon_sink from the folder. This replaces any inherited PYTHONPATH, in
    // the child's environment only.
    env.insert(QStringLiteral("PYTHONPATH"), dir_.path());
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Without buffering, the child's messages are available to OutputText even when it hangs or is
    // killed.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("KELVADON_SINK_FILE"), Path("messages.jsonl"));

    process_ = std::make_unique<QProcess>();
    process_->setProgram(PythonPath());
    // A token login is covered as well, since RequireToken also stores the user.
    const bool launched = tls_ != Tls::Plain || !user_.isEmpty();
    if (launched) {
        const QString mode = tls_ == Tls::StartTls   ? QStringLiteral("starttls")
                             : tls_ == Tls::Implicit ? QStringLiteral("implicit")
                                                     : QStringLiteral("plain");
        // A "ready" file from an earlier launch would end the wait below before the new child
        // listens.
        QFile::remove(Path("ready"));
        // The order must match the eight names unpacked from sys.argv[1:9] in the launcher. Unused
        // values are passed as empty strings to keep the positions. Excluded mechanisms LOGIN and
        // PLAIN travel as the one argument "LOGIN PLAIN", which the script splits again.
        process_->setArguments({Path("kelvadon_tls_sink.py"), QString::number(port_), mode,
                                certPath_, keyPath_, user_, password_, excluded_.join(u' '),
                                token_});
    } else {
        // The -n option stops aiosmtpd from switching to the user nobody, which needs root rights.
        process_->setArguments({QStringLiteral("-m"), QStringLiteral("aiosmtpd"),
                                QStringLiteral("-n"), QStringLiteral("-l"),
                                QStringLiteral("127.0.0.1:%1").arg(port_), QStringLiteral("-c"),
                                QStringLiteral("kelvadon_sink.Handler")});
    }
    process_->setProcessEnvironment(env);
    // The launcher writes "ready" and "auth.log" by relative name, so they land where this class
    // looks for them only with this working folder.
    process_->setWorkingDirectory(dir_.path());
    if (!StartChildServer(*process_, Path("server.out"), kStartDeadlineMs, error)) {
        process_.reset();
        return false;
    }
    if (launched) {
        // The launcher's file is awaited instead of a greeting, because with implicit TLS a plain
        // connection would never see the 220 line. The wait also ends when the child exits, so a
        // failed start need not use up the deadline; the second state test then tells the two
        // endings apart.
        if (QTest::qWaitFor(
                [&] {
                    return QFile::exists(Path("ready")) ||
                           process_->state() == QProcess::NotRunning;
                },
                kStartDeadlineMs) &&
            process_->state() != QProcess::NotRunning)
            return true;
    } else if (WaitForGreeting(*process_, port_, "220", "QUIT", kStartDeadlineMs)) {
        return true;
    }

    // A child that has ended explains itself in its output. One still running but not ready is
    // stopped, and `portTaken` stays untouched for it.
    if (process_->state() == QProcess::NotRunning) {
        // Both spellings are looked for because the system's message begins with a capital while
        // asyncio puts it in lower case.
        const QString output = OutputText();
        *portTaken = output.contains(QStringLiteral("Address already in use")) ||
                     output.contains(QStringLiteral("address already in use"));
        *error = QStringLiteral("aiosmtpd ended at start (exit code %1):\n%2")
                     .arg(process_->exitCode())
                     .arg(output);
        // Only now, since the exit code above is read from the process object.
        process_.reset();
    } else {
        *error = QStringLiteral("no SMTP greeting on port %1 within %2 ms:\n%3")
                     .arg(port_)
                     .arg(kStartDeadlineMs)
                     .arg(OutputText());
        Stop();
    }
    return false;
}

void SmtpSink::UseTls(Tls tls, const QString& certPath, const QString& keyPath) {
    tls_ = tls;
    certPath_ = certPath;
    keyPath_ = keyPath;
}

void SmtpSink::RequireLogin(const QString& user, const QString& password,
                            const QStringList& excluded) {
    user_ = user;
    password_ = password;
    excluded_ = excluded;
}

void SmtpSink::RequireToken(const QString& user, const QString& token,
                            const QStringList& excluded) {
    // The empty password makes the launcher's authenticator refuse every password login, so only
    // the token can succeed. The user must not be empty: in plain mode it is what selects the
    // launcher.
    RequireLogin(user, QString(), excluded);
    token_ = token;
}

QStringList SmtpSink::AuthLog() const {
    QFile file(Path("auth.log"));
    // The launcher creates the log at the first login attempt, so a missing file means no attempts
    // yet. Start does not delete it: entries add up over restarts of the same sink.
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Each entry ends in a newline, so splitting leaves an empty last piece: two logins give three
    // pieces, of which two stay.
    lines.removeAll(QString());
    return lines;
}

bool SmtpSink::IsRunning() const {
    // A process that is still starting counts as running too.
    return process_ && process_->state() != QProcess::NotRunning;
}

void SmtpSink::Stop() {
    // Makes a second Stop, or the destructor after a Stop, do nothing. The files stay in the
    // folder, so messages can still be read afterwards.
    if (!process_) return;
    StopChildServer(*process_, kStopDeadlineMs);
    process_.reset();
}

QList<SinkMessage> SmtpSink::Messages() const {
    QList<SinkMessage> messages;
    QFile file(dir_.path() + QStringLiteral("/messages.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) return messages;
    QList<QByteArray> lines = file.readAll().split('\n');
    // split returns at least one piece even for an empty file, so there is something to remove.
    lines.removeLast();  // empty, or a line still being written
    for (const QByteArray& line : lines) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        // A line that is not a JSON object is skipped and does not count as a message.
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) continue;
        const QJsonObject record = doc.object();
        SinkMessage m;
        m.mailFrom = record.value(QStringLiteral("mail_from")).toString().toUtf8();
        for (const QJsonValue& rcpt : record.value(QStringLiteral("rcpt_tos")).toArray()) {
            m.rcptTos.append(rcpt.toString().toUtf8());
        }
        m.heloHost = record.value(QStringLiteral("helo")).toString().toUtf8();
        for (const QJsonValue& option : record.value(QStringLiteral("mail_options")).toArray())
            m.mailOptions.append(option.toString().toUtf8());
        // The handler encodes the message in base64 because a JSON string cannot carry arbitrary
        // bytes; decoding restores them unchanged, line ends included.
        m.content =
            QByteArray::fromBase64(record.value(QStringLiteral("content")).toString().toLatin1());
        messages.append(m);
    }
    return messages;
}

bool SmtpSink::WaitForMessages(int count, int timeoutMs) const {
    // `count` is the total since the sink object was made, not the number of new messages: with
    // one already there, pass 2 to await the next. qWaitFor runs the event loop between polls, so
    // a client in this thread can go on sending.
    return QTest::qWaitFor([&] { return Messages().size() >= count; }, timeoutMs);
}

QString SmtpSink::OutputText() const {
    QFile file(dir_.path() + QStringLiteral("/server.out"));
    // A missing file gives an empty text, so the error messages in StartOnce can be built
    // regardless.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace kel::test
