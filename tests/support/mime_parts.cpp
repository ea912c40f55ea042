/*
 * Feeds a raw message to a Python child on its standard input and turns the JSON it prints into a
 * PythonMail. A child that does not start, does not finish cleanly or prints broken JSON leads to
 * an early return with ok still false. Fill runs last and is the one place that sets ok, calling
 * itself for messages nested inside parts.
 */
#include "support/mime_parts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace kel::test {

namespace {

// Missing or wrongly typed keys read as empty values instead of failing. A nested mail gets its
// own ok from the recursive call.
void Fill(PythonMail& mail, const QJsonObject& root) {
    for (const QJsonValue& pair : root["headers"].toArray())
        mail.headers.append({pair[0].toString(), pair[1].toString()});
    // An empty body still counts as present: "" gives hasPlain true, while null or a missing key
    // gives false.
    mail.hasPlain = root["plain"].isString();
    mail.plain = root["plain"].toString();
    mail.hasHtml = root["html"].isString();
    mail.html = root["html"].toString();
    for (const QJsonValue& value : root["parts"].toArray()) {
        PythonPart part;
        part.type = value["type"].toString();
        part.fileName = value["filename"].toString();
        part.disposition = value["disposition"].toString();
        part.data = QByteArray::fromBase64(value["data"].toString().toLatin1());
        if (value["inner"].isObject()) {
            part.inner = std::make_shared<PythonMail>();
            Fill(*part.inner, value["inner"].toObject());
        }
        mail.parts << part;
    }
    mail.ok = true;
}

}  // namespace

QStringList PythonMail::Header(const QString& name) const {
    QStringList values;
    for (const auto& [field, value] : headers)
        if (field.compare(name, Qt::CaseInsensitive) == 0) values << value;
    return values;
}

PythonMail ReadWithPython(const QString& python, const QByteArray& message) {
    PythonMail mail;
    QProcess process;
    process.start(python, {QStringLiteral(KEL_TEST_SCRIPTS_DIR "/mime_parts.py")});
    if (!process.waitForStarted(20000)) {
        mail.error = QStringLiteral("python did not start: ") + process.errorString();
        return mail;
    }
    process.write(message);
    // Ends the child's input once the pending bytes are written; a child that reads to end of file
    // would otherwise wait until the deadline below.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        mail.error = QString::fromUtf8(process.readAllStandardError());
        process.kill();
        process.waitForFinished(5000);
        return mail;
    }
    QJsonParseError parseError;
    const QJsonObject root =
        QJsonDocument::fromJson(process.readAllStandardOutput(), &parseError).object();
    if (parseError.error != QJsonParseError::NoError) {
        mail.error = parseError.errorString();
        return mail;
    }
    Fill(mail, root);
    return mail;
}

}  // namespace kel::test
