/*
 * Turns the outcome of a mail check into display text: a notification with a summary and a few
 * named messages, and the tooltip of the tray icon. Everything is computed from the arguments, and
 * no state is kept between calls. Account names, senders and subjects pass through
 * DropBidiControls and ElideForDisplay before they are joined to other text. Both tooltip forms
 * take the wording of their counts from CountsLine.
 */
#include "mailbox/new_mail.h"

#include <QObject>
#include <algorithm>

#include "mailbox/pop3_session.h"
#include "platform/prompts.h"
#include "text/header_text.h"

namespace kel {

NewMailNotice MakeNewMailNotice(const MessageList& messages, const QList<int>& fresh, bool markup,
                                const QString& account) {
    QStringList lines;
    int count = 0;
    for (const int number : fresh) {
        // Record 0 is a placeholder, so valid numbers start at 1; a skipped number is left out of
        // the count too.
        if (number < 1 || number >= messages.size()) continue;
        ++count;
        // Keeps counting without adding a line: with 7 valid numbers, five are named, count ends
        // at 7 and the last line says "and 2 more".
        if (count > kNoticeMessagesNamed) continue;
        const MessageInfo& info = messages[number];
        QString name = info.FromName.isEmpty() ? info.FromAddress : info.FromName;
        const QString subject =
            info.Subject.isEmpty() ? QStringLiteral("<No Subject>") : info.Subject;
        QString line = ElideForDisplay(DropBidiControls(name), kListNameChars) +
                       QStringLiteral(": ") +
                       ElideForDisplay(DropBidiControls(subject), kListSubjectChars);
        // Escaping follows the cut, which could otherwise split an entity in the middle.
        if (markup) line = line.toHtmlEscaped();
        lines.append(line);
    }
    if (count > kNoticeMessagesNamed)
        lines.append(QObject::tr("and %1 more").arg(count - kNoticeMessagesNamed));
    NewMailNotice notice;
    notice.summary =
        count == 1 ? QObject::tr("1 new message") : QObject::tr("%1 new messages").arg(count);
    if (!account.isEmpty()) {
        // The summary is plain text for every notification service.
        notice.summary = ElideForDisplay(DropBidiControls(account), kListNameChars) +
                         QStringLiteral(": ") + notice.summary;
    }
    notice.body = lines.join(u'\n');
    return notice;
}

namespace {

QString CountsLine(int waiting, int fresh) {
    if (waiting <= 0) return QObject::tr("No messages waiting");
    return (waiting == 1 ? QObject::tr("1 message waiting")
                         : QObject::tr("%1 messages waiting").arg(waiting)) +
           QObject::tr(", %1 new").arg(fresh);
}

}  // namespace

QString TrayTooltip(int waiting, int fresh) {
    return kAppTitle + u'\n' + CountsLine(waiting, fresh);
}

QString TrayTooltip(const QList<AccountCounts>& accounts) {
    // A lone account is shown without its name.
    if (accounts.size() <= 1)
        return accounts.isEmpty() ? TrayTooltip(0, 0)
                                  : TrayTooltip(accounts[0].waiting, accounts[0].fresh);
    QString text = kAppTitle;
    for (const AccountCounts& account : accounts)
        text += u'\n' + ElideForDisplay(DropBidiControls(account.name), kListNameChars) +
                QStringLiteral(": ") + CountsLine(account.waiting, account.fresh);
    return text;
}

}  // namespace kel
