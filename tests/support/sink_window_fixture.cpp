/*
 * Builds a test's main window with its account pointed at a running SMTP sink, and gives tests
 * short ways to write files, list messages and add rules.
 */
#include "support/sink_window_fixture.h"

#include <QFile>

#include "mailbox/mail_check.h"
#include "rules/rule_table.h"

namespace kel::test {

void SinkWindowFixture::SetUp() {
    KEL_REQUIRE_SMTP_SINK(sink_);
    QString error;
    ASSERT_TRUE(sink_.Start(&error)) << error.toStdString();
    ASSERT_TRUE(config.isValid());
    ASSERT_TRUE(dir_.isValid());
    MakeWindow();
    Settings& settings = window->Config();
    settings.Account = QStringLiteral("ann@127.0.0.1");
    settings.RealName = QStringLiteral("Ann Example");
    settings.SmtpGateway = QStringLiteral("127.0.0.1");
    // The sink picks its port while starting, so this must come after Start.
    settings.SmtpPort = sink_.Port();
}

void SinkWindowFixture::TearDown() {
    window.reset();
}

QString SinkWindowFixture::Write(const QString& name, const QByteArray& bytes) {
    QFile file(dir_.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The file is flushed and closed when `file` goes out of scope, after its name has been taken
    // for the return value.
    file.write(bytes);
    return file.fileName();
}

void SinkWindowFixture::ListMessage(const QByteArray& text, const QString& subject,
                                    const QString& fileName) {
    MessageInfo info;
    info.FromAddress = QStringLiteral("bea@x.test");
    info.FromName = QStringLiteral("Bea Bold");
    info.Subject = subject;
    // The message keeps only the path, so two messages listed with the same `fileName` both show
    // the text written last.
    info.TempFile = Write(fileName, text);
    window->Session().Messages.append(info);
}

void SinkWindowFixture::AddRule(qint16 type, const QString& file, qint16 quote) {
    RuleRecord rule;
    rule.Name = QStringLiteral("r");
    rule.RuleType = type;
    rule.File = file;
    rule.Quote = quote;
    window->Rules().append(rule);
}

}  // namespace kel::test
