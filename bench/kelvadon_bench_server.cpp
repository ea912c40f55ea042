// The benchmark's mail server: a private Dovecot on loopback (the tests' DovecotServer) with
// generated mailboxes, kept running until standard input ends.
//
// Usage:
//   kelvadon_bench_server [--mailbox USER:COUNT]... [--big USER:MIB]... [--password P]
//
// --mailbox USER:COUNT  a user whose mailbox holds COUNT realistic generated messages (5 to
//                       40 header lines each, from tests/support/mail_generator.h); the same
//                       USER and COUNT give the same messages on every run
// --big USER:MIB        a user whose mailbox holds one message of a realistic header and a
//                       base64 body (76-column lines) of MIB MiB in all
// --password P          the password of every user (default "bench")
//
// Once Dovecot greets, prints one line of JSON, {"port": N}, and then reads commands, one a
// line, from standard input, each answered by one line of JSON once it is done:
//   add USER N   writes N more generated messages into USER's Maildir: {"added": N}
//   drop USER N  removes the N messages added last: {"dropped": N}
// (a check between the two sees N new messages, and the mailbox is as before after it).
// Anything else, or the end of standard input, stops Dovecot and removes its folder.
// Exits 77 when Dovecot is not installed, 1 when it can not be started.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <random>

#include "support/dovecot_server.h"
#include "support/mail_generator.h"

namespace {

[[noreturn]] void Fail(const QString& why, int code = 1) {
    std::fprintf(stderr, "kelvadon_bench_server: %s\n", qPrintable(why));
    std::exit(code);
}

// Splits "USER:NUMBER".
QPair<QString, int> UserAndNumber(const QString& arg) {
    const qsizetype colon = arg.lastIndexOf(u':');
    bool ok = false;
    const int n = colon > 0 ? arg.mid(colon + 1).toInt(&ok) : 0;
    if (!ok || n < 0) Fail(QStringLiteral("expected USER:NUMBER, got ") + arg);
    return {arg.left(colon), n};
}

// A message of about `totalBytes` octets: a generated header and a base64-looking body.
QByteArray BigMessage(qsizetype totalBytes) {
    std::mt19937 rng(4242);
    const kel::test::GeneratedMessage head = kel::test::GenerateMessage(1, rng);
    QByteArray text;
    text.reserve(totalBytes + 200);
    for (const QByteArray& line : head.HeaderLines()) text += line + '\n';
    text +=
        "MIME-Version: 1.0\nContent-Type: application/octet-stream\n"
        "Content-Transfer-Encoding: base64\n\n";
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char line[78];
    while (text.size() + 77 <= totalBytes) {
        for (int i = 0; i < 76; ++i) line[i] = kAlphabet[rng() & 63];
        line[76] = '\n';
        text.append(line, 77);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString password = QStringLiteral("bench");
    QList<QPair<QString, int>> mailboxes, bigs;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (i + 1 >= args.size()) Fail(a + QStringLiteral(" needs a value"));
        if (a == QLatin1String("--mailbox"))
            mailboxes.append(UserAndNumber(args[++i]));
        else if (a == QLatin1String("--big"))
            bigs.append(UserAndNumber(args[++i]));
        else if (a == QLatin1String("--password"))
            password = args[++i];
        else
            Fail(QStringLiteral("unknown argument ") + a);
    }

    kel::test::DovecotServer server;
    if (!server.Available()) Fail(QStringLiteral("dovecot is not installed"), 77);
    for (const auto& [user, count] : mailboxes) {
        server.AddUser(user, password);
        // One generator per mailbox, seeded by its size, so a mailbox is the same every run.
        std::mt19937 rng(std::uint32_t(count) * 2654435761u + 17u);
        for (int n = 1; n <= count; ++n) {
            if (server.AddMessage(user, kel::test::GenerateMessage(n, rng).text).isEmpty())
                Fail(QStringLiteral("can not write message %1 for %2").arg(n).arg(user));
        }
    }
    for (const auto& [user, mib] : bigs) {
        server.AddUser(user, password);
        if (server.AddMessage(user, BigMessage(qsizetype(mib) << 20)).isEmpty())
            Fail(QStringLiteral("can not write the big message for ") + user);
    }
    QString error;
    if (!server.Start(&error)) Fail(QStringLiteral("dovecot did not start: ") + error);

    QJsonObject ready;
    ready[QStringLiteral("port")] = server.Port();
    std::printf("%s\n", QJsonDocument(ready).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);

    std::mt19937 added(99);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        const QStringList words = QString::fromUtf8(line).trimmed().split(u' ');
        if (words.size() != 3) break;
        const QString& user = words[1];
        const int n = words[2].toInt();
        QJsonObject done;
        if (words[0] == QLatin1String("add")) {
            for (int i = 0; i < n; ++i)
                if (server.AddMessage(user, kel::test::GenerateMessage(i + 1, added).text)
                        .isEmpty())
                    Fail(QStringLiteral("can not add a message for ") + user);
            done[QStringLiteral("added")] = n;
        } else if (words[0] == QLatin1String("drop")) {
            // File names sort in the order the messages were added (see DovecotServer).
            QStringList files;
            for (const char* folder : {"/cur", "/new"}) {
                const QDir dir(server.MaildirOf(user) + QLatin1String(folder));
                for (const QString& name : dir.entryList(QDir::Files))
                    files.append(dir.filePath(name));
            }
            std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
                return QFileInfo(a).fileName() < QFileInfo(b).fileName();
            });
            if (n > files.size()) Fail(QStringLiteral("not that many messages to drop"));
            for (int i = 0; i < n; ++i)
                if (!QFile::remove(files[files.size() - 1 - i]))
                    Fail(QStringLiteral("can not drop"));
            done[QStringLiteral("dropped")] = n;
        } else {
            break;
        }
        std::printf("%s\n", QJsonDocument(done).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    server.Stop();
    return 0;
}
