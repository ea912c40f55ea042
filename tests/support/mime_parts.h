// A whole message read by Python's email package (mime_parts.py), a parser that is not the
// program's own, for tests that compare what was sent with what a recipient finds.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>

namespace kel::test {

struct PythonMail;

struct PythonPart {
    QString type;         // "application/pdf"
    QString fileName;     // decoded (RFC 2231, RFC 2047); "" when none
    QString disposition;  // "attachment", "inline" or ""
    QByteArray data;      // decoded bytes; a message/rfc822 part: the message
    std::shared_ptr<PythonMail> inner;  // a message/rfc822 part: the message read; else null
};

struct PythonMail {
    bool ok = false;
    QString error;                          // why the script failed, when !ok
    QList<QPair<QString, QString>> headers;  // unfolded, encoded words decoded
    bool hasPlain = false, hasHtml = false;
    QString plain;  // LF line ends, format=flowed joined
    QString html;
    QList<PythonPart> parts;  // every leaf that is not the text, in order

    // The values of the header fields named `name` (any case), in order.
    QStringList Header(const QString& name) const;
};

// Runs the script with `python` (SmtpSink::PythonPath()) on `message`; waits at most 20 s.
PythonMail ReadWithPython(const QString& python, const QByteArray& message);

}  // namespace kel::test
