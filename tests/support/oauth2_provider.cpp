/*
 * Runs the introspection script as a child process and exchanges data with it through files in
 * dir_: the port is read from the ready file, the answered requests from the log, and the child's
 * output serves as the error text. Start counts as done when the port is known and the child is
 * still alive. Stop drops the child and the port together, which makes Url() empty again.
 */
#include "support/oauth2_provider.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "support/child_server.h"

namespace kel::test {

namespace {
constexpr int kStartDeadlineMs = 10000;
constexpr int kStopDeadlineMs = 5000;
}  // namespace

OAuth2Provider::OAuth2Provider() = default;

OAuth2Provider::~OAuth2Provider() {
    Stop();
}

QString OAuth2Provider::PythonPath() {
    const QString fixed = QStringLiteral("/usr/bin/python3");
    if (QFileInfo(fixed).isExecutable()) return fixed;
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

bool OAuth2Provider::Start(const QString& token, const QString& user, QString* error) {
    QString dummy;
    // Lets the code below write a reason without testing for null each time.
    if (!error) error = &dummy;
    if (!dir_.isValid()) {
        *error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    process_ = std::make_unique<QProcess>();
    process_->setProgram(PythonPath());
    process_->setArguments({QStringLiteral(KEL_TEST_SCRIPTS_DIR "/oauth2_introspection.py"),
                            Path("ready"), Path("requests.log"), token, user});
    if (!StartChildServer(*process_, Path("server.out"), kStartDeadlineMs, error)) {
        process_.reset();
        return false;
    }
    // Also ends when the child exits, so a script that fails at once does not cost the full
    // deadline.
    const bool ready = QTest::qWaitFor(
        [&] { return QFile::exists(Path("ready")) || process_->state() == QProcess::NotRunning; },
        kStartDeadlineMs);
    // Text that is not a number parses as 0, which the next check takes as a failed start.
    port_ = quint16(ReadText(Path("ready")).trimmed().toUInt());
    if (ready && port_ != 0 && process_->state() != QProcess::NotRunning) return true;
    *error = QStringLiteral("the introspection endpoint did not start:\n%1")
                 .arg(ReadText(Path("server.out")));
    Stop();
    return false;
}

// Does nothing without a child, so the destructor may call it after an earlier Stop. The files in
// dir_ stay, so RequestLog() can still be read afterwards.
void OAuth2Provider::Stop() {
    if (!process_) return;
    StopChildServer(*process_, kStopDeadlineMs);
    process_.reset();
    port_ = 0;
}

QString OAuth2Provider::Url() const {
    return port_ ? QStringLiteral("http://127.0.0.1:%1/introspect").arg(port_) : QString();
}

QStringList OAuth2Provider::RequestLog() const {
    QStringList lines = ReadText(Path("requests.log")).split(u'\n');
    // A closing newline leaves an empty last piece: "ok\nrefused\n" splits into "ok", "refused"
    // and "".
    lines.removeAll(QString());
    return lines;
}

}  // namespace kel::test
