#include "mailbox/new_mail.h"

#include <QObject>
#include <algorithm>

#include "mailbox/pop3_session.h"
#include "platform/prompts.h"
#include "text/header_text.h"

namespace kel {

NewMailNotice MakeNewMailNotice(const MessageList& messages, const QList<int>& fresh, bool markup) {
    QStringList lines;
    int count = 0;
    for (const int number : fresh) {
        if (number < 1 || number >= messages.size()) continue;
        ++count;
        if (count > kNoticeMessagesNamed) continue;
        const MessageInfo& info = messages[number];
        QString name = info.FromName.isEmpty() ? info.FromAddress : info.FromName;
        const QString subject =
            info.Subject.isEmpty() ? QStringLiteral("<No Subject>") : info.Subject;
        QString line = ElideForDisplay(DropBidiControls(name), kListNameChars) +
                       QStringLiteral(": ") +
                       ElideForDisplay(DropBidiControls(subject), kListSubjectChars);
        if (markup) line = line.toHtmlEscaped();
        lines.append(line);
    }
    if (count > kNoticeMessagesNamed)
        lines.append(QObject::tr("and %1 more").arg(count - kNoticeMessagesNamed));
    NewMailNotice notice;
    notice.summary =
        count == 1 ? QObject::tr("1 new message") : QObject::tr("%1 new messages").arg(count);
    notice.body = lines.join(u'\n');
    return notice;
}

QString TrayTooltip(int waiting, int fresh) {
    QString line;
    if (waiting <= 0)
        line = QObject::tr("No messages waiting");
    else
        line = (waiting == 1 ? QObject::tr("1 message waiting")
                             : QObject::tr("%1 messages waiting").arg(waiting)) +
               QObject::tr(", %1 new").arg(fresh);
    return kAppTitle + u'\n' + line;
}

}  // namespace kel
