// The fixture of a test that sends from the main window through a real SMTP server: the
// harness's window, its account ann@127.0.0.1 (real name Ann Example) sending to an SmtpSink
// on a free loopback port, and a folder for the files the test writes.
//
// Typical use:
//     class MySendTest : public SinkWindowFixture {};
//     TEST_F(MySendTest, ...) { ListMessage(text); ...; sink_.Messages() ... }
//
// The sink and the folder are members of the fixture, so they are destroyed before the
// harness; TearDown ends the window first, while the sink still runs. A test that needs
// more in SetUp calls SinkWindowFixture::SetUp() first and returns when HasFatalFailure()
// or IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "support/smtp_sink.h"
#include "support/window_harness.h"

namespace kel::test {

class SinkWindowFixture : public ::testing::Test, protected WindowHarness {
  protected:
    // Skips the test where aiosmtpd is missing (fails it with KELVADON_REQUIRE_SERVERS=1),
    // starts the sink, makes the window (not shown) and sets the account and the SMTP
    // gateway 127.0.0.1 at the sink's port.
    void SetUp() override;
    // Ends the window (and the compose windows it owns) while the sink still runs.
    void TearDown() override;

    // Writes `bytes` to the file `name` in the folder, replacing it; returns its path.
    QString Write(const QString& name, const QByteArray& bytes);

    // Appends to the session's list a message from Bea Bold <bea@x.test> with `subject`,
    // whose whole text `text` has been retrieved already (into `fileName` in the folder).
    void ListMessage(const QByteArray& text, const QString& subject = QStringLiteral("Plans"),
                     const QString& fileName = QStringLiteral("message.txt"));

    // Appends the rule "r" of `type` (RuleTypeValue) with its file or addresses `file` and
    // its Quote value `quote`.
    void AddRule(qint16 type, const QString& file, qint16 quote);

    SmtpSink sink_;
    QTemporaryDir dir_;
};

}  // namespace kel::test
