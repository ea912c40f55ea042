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
// With several accounts, `account` names the account the messages came to: the summary then
// begins with it ("Work: 2 new messages"); "" leaves the summary as for one account.
struct NewMailNotice {
    QString summary;
    QString body;
};
NewMailNotice MakeNewMailNotice(const MessageList& messages, const QList<int>& fresh, bool markup,
                                const QString& account = QString());

// The tray icon's tooltip: the program's title, a line break and "No messages waiting", or
// "N message(s) waiting, M new".
QString TrayTooltip(int waiting, int fresh);

// The counts of one account for the tooltip: its name as the list shows it, its waiting and
// its new messages.
struct AccountCounts {
    QString name;
    int waiting = 0;
    int fresh = 0;
    bool operator==(const AccountCounts&) const = default;
};

// The tooltip for several accounts: for one (or none) exactly TrayTooltip of its counts; for
// more, the title and a line per account, "Name: N message(s) waiting, M new" or "Name: No
// messages waiting", names cut and cleaned as the list shows them.
QString TrayTooltip(const QList<AccountCounts>& accounts);

}  // namespace kel
