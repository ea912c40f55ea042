/*
 * Builds test accounts, their mail and the matching servers, and runs the main window on them.
 * StartWith writes the options and accounts to the settings file, then makes and starts the
 * window; the other harness methods read that window, so they need StartWith to have run first.
 * Source 0 is the window's own session, and other sources are reached through their mailboxes.
 */
#include "support/accounts_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/account_mailbox.h"
#include "app/settings.h"
#include "mailbox/message_list_model.h"
#include "sending/compose_window.h"

namespace kel::test {

AccountRecord TestAccount(int id, const QString& user, quint16 port, const QString& name,
                          int period) {
    AccountRecord record;
    record.Id = id;
    record.DisplayName = name;
    record.Login = user + "@127.0.0.1";
    record.Port = port;
    record.Source = PasswordSource::SettingsFile;
    record.Password = "pw-" + user;
    record.PasswordsEdited = true;
    record.CheckPeriod = period;
    return record;
}

QByteArray TestAccountMail(const QString& user, int n) {
    return "From: Sender <s@example.com>\nSubject: " + user.toUtf8() + "-" +
           QByteArray::number(n) + "\n\nbody\n";
}

// The second server is not tried when the first fails. When only the second fails, the first keeps
// running and is left to its owner to stop.
bool StartHomeAndWork(DovecotServer& first, DovecotServer& second, QString* error) {
    first.AddUser("ann", "pw-ann");
    second.AddUser("bea", "pw-bea");
    first.AddMessage("ann", TestAccountMail("home", 1));
    second.AddMessage("bea", TestAccountMail("work", 1));
    return first.Start(error) && second.Start(error);
}

void AccountsHarness::StartWith(const QList<AccountRecord>& accounts, const QByteArray& options) {
    // This text ends inside [Options], so `options` has to be whole key=value lines that belong to
    // that section.
    WriteDefault("[Program]\nVer=New\n[Options]\nSave Password=-1\nActivate Rules=0\n"
                 "Show New Mail Box=0\n" +
                 options);
    AccountList list;
    list.Accounts = accounts;
    for (const AccountRecord& a : accounts) list.LastId = std::max(list.LastId, a.Id);
    // ASSERT_TRUE returns from StartWith alone: after a failed save no window is made here, but
    // the calling test goes on.
    ASSERT_TRUE(SaveAccounts(ResolveSettingsPath(kDefaultIniName), list, true, nullptr));
    MakeWindow();
    window->Start({});
}

MessageListModel& AccountsHarness::Model() { return window->ListModel(); }

QStringList AccountsHarness::Subjects(int source) {
    const MessageList& records = source == 0 ? window->Session().Messages
                                             : window->MailboxOf(source)->Session().Messages;
    QStringList subjects;
    for (int i = 0; i < Model().LineCount(source); ++i) {
        const int n = Model().LineNumber(source, i);
        // Message numbers start at 1: with a records size of 3, numbers 1 and 2 are looked up,
        // while 0 or 3 gives "?".
        subjects << (n > 0 && n < records.size() ? records[n].Subject : QString("?"));
    }
    return subjects;
}

FrmSend* AccountsHarness::ShownCompose() const {
    FrmSend* shown = nullptr;
    for (FrmSend* w : window->findChildren<FrmSend*>())
        if (w->isVisible()) shown = w;
    return shown;
}

bool AccountsHarness::Idle() const {
    if (window->Session().DialogueRunning()) return false;
    for (const auto& m : window->Mailboxes())
        if (m->Session().DialogueRunning()) return false;
    return true;
}

}  // namespace kel::test
