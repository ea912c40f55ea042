// What the tests of the SMTP dialogue against a test server share: a request for a server on
// 127.0.0.1 with the fixed date and waits of the tests, and a status that records its texts.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "sending/smtp_sender.h"

namespace kel::test {

// The date every test message is sent with.
inline const QDateTime kTestSendDate(QDate(2026, 12, 24), QTime(3, 30, 0), Qt::UTC);

// A request for the server on 127.0.0.1:`port` from "client.test", message id `messageId`,
// each wait 5 s (2 s for QUIT), no TLS and no login: the caller sets what its case needs.
inline SmtpRequest TestSendRequest(quint16 port, const QString& messageId) {
    SmtpRequest request;
    request.host = QStringLiteral("127.0.0.1");
    request.port = port;
    request.heloName = QStringLiteral("client.test");
    request.date = kTestSendDate;
    request.messageId = messageId;
    request.waits = SmtpWaits{5000, 5000, 5000, 5000, 5000, 5000, 2000};
    return request;
}

// The status window of a send without a window: the texts it was given, and whether it is
// shown.
struct RecordingSendStatus : SendStatus {
    void SetStatusText(const QString& text) override { texts << text; }
    void ShowStatus() override { visible = true; }
    void HideStatus() override { visible = false; }
    QStringList texts;
    bool visible = false;
};

}  // namespace kel::test
