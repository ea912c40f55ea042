// What a test of the main window with several accounts needs beside WindowHarness: accounts
// whose passwords are in the settings file, messages that name their account, a start from a
// written accounts list, and the question whether every account's dialogue has ended.
//
// Use as the base of a fixture, as WindowHarness:
//     class MyTest : public ::testing::Test, protected AccountsHarness { ... };
// A fixture that owns servers destroys the window first (TearDown: window.reset()).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/accounts.h"
#include "support/dovecot_server.h"
#include "support/window_harness.h"

namespace kel {
class FrmSend;
class MessageListModel;
}

namespace kel::test {

// An enabled POP3 account `user`@127.0.0.1 on `port`, number `id`, shown as `name` ("" shows
// the login), checked every `period` minutes; its password "pw-<user>" is in the settings
// file (and marked typed, so that SaveAccounts writes it).
AccountRecord TestAccount(int id, const QString& user, quint16 port, const QString& name = {},
                          int period = 1);

// A message of `user`'s maildrop with the subject "<user>-<n>".
QByteArray TestAccountMail(const QString& user, int n);

// Starts `first` with the login "ann" (password "pw-ann") holding "home-1", and `second` with
// "bea" ("pw-bea") holding "work-1": the servers of TestAccount(1, "ann", ...) and
// TestAccount(2, "bea", ...). False, with `error` set, when either does not start.
bool StartHomeAndWork(DovecotServer& first, DovecotServer& second, QString* error);

class AccountsHarness : public WindowHarness {
  protected:
    // Writes the options (the password saved, rules off, no new-mail box, then `options`) and
    // `accounts`, makes the window and starts it.
    void StartWith(const QList<AccountRecord>& accounts,
                   const QByteArray& options = "Connect=-1\n");
    MessageListModel& Model();
    // The subjects of the lines of list source `source` (0: the first account), in its
    // server's order; "?" for a line whose record is missing.
    QStringList Subjects(int source);
    // The compose window shown last; nullptr when none is shown.
    FrmSend* ShownCompose() const;
    // Whether no account's dialogue runs, the first account's included.
    bool Idle() const;
};

}  // namespace kel::test
