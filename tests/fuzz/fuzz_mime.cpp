// The MIME reader: a whole message as a server or a file gives it, read into the message
// model, its names made safe and its HTML made text; the text and files written out again
// stay within the line bound of RFC 5322.
#include <QString>

#include "fuzz_input.h"
#include "text/mime_message.h"

using namespace kel;

namespace {

// Checks one message and those inside it; returns how deep they go.
int Check(const MimeMessage& message, int depth) {
    fuzz::Require(depth <= kMaxMimeDepth + 1);
    fuzz::Require(message.Attachments.size() <= kMaxMimeParts);
    fuzz::Require(message.Problems.size() <= 20);
    fuzz::Require(message.PlainText.isEmpty() || message.HasPlain);
    fuzz::Require(message.HtmlText.isEmpty() || message.HasHtml);
    fuzz::Require(!message.Subject.contains(u'\n') && !message.From.contains(u'\r'));
    for (const MimeAttachment& attachment : message.Attachments) {
        const QString safe = SafeFileName(attachment.FileName);
        fuzz::Require(!safe.isEmpty() && safe.toUtf8().size() <= 255);
        fuzz::Require(!safe.contains(u'/') && !safe.contains(u'\\') && !safe.startsWith(u'.'));
        for (const QChar c : safe) fuzz::Require(c.unicode() >= 0x20 && c.unicode() != 0x7f);
    }
    if (message.HasHtml) (void)HtmlToPlainText(message.HtmlText);
    int deepest = depth;
    for (const MimeMessage& inner : message.Embedded)
        deepest = qMax(deepest, Check(inner, depth + 1));
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray raw = fuzz::Bytes(data, size).toByteArray();
    const MimeMessage message = ReadMimeMessage(raw);
    (void)Check(message, 0);

    QList<OutgoingAttachment> files;
    for (const MimeAttachment& attachment : message.Attachments) {
        if (files.size() == 3) break;
        files << OutgoingAttachment{attachment.FileName, attachment.ContentType,
                                    attachment.Content};
    }
    const MimeBody body = BuildMimeBody(message.PlainText, files, size % 2 == 1);
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < body.Body.size(); ++i) {
        if (body.Body[i] != '\n') continue;
        fuzz::Require(i > 0 && body.Body[i - 1] == '\r');
        fuzz::Require(i - 1 - lineStart <= 998);
        lineStart = i + 1;
    }
    return 0;
}
