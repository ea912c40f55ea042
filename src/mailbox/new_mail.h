// What the desktop is told after a check: the texts of the desktop notification and of the
// tray icon's tooltip, for the new messages of the check (NewMessageNumbers in
// mail_check.h).
#pragma once

#include <QList>
#include <QString>

#include "mailbox/mail_check.h"

namespace kel {

// How many new messages a notification names one by one; the rest are counted.
inline constexpr int kNoticeMessagesNamed = 5;

// The desktop notification for `fresh` (message numbers into `messages`; numbers outside
// it are skipped). Summary: "1 new message" or "N new messages". Body: one line per message
// for the first kNoticeMessagesNamed, the sender's name (its address when it has none), a
// colon and a blank, and the subject ("<No Subject>" when empty), each cut for a line as
// the message list cuts it; then "and N more" when there are more. `markup` says that the
// notification service reads the body as markup: "&", "<" and ">" are then escaped, so a
// subject shows as it was written and never as markup.
struct NewMailNotice {
    QString summary;
    QString body;
};
NewMailNotice MakeNewMailNotice(const MessageList& messages, const QList<int>& fresh, bool markup);

// The tray icon's tooltip: the program's title, a line break and "No messages waiting", or
// "N message(s) waiting, M new".
QString TrayTooltip(int waiting, int fresh);

}  // namespace kel
