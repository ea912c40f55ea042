// Several mail accounts in the settings file, through real files in a private config folder:
// the one-account file written byte for byte as the personal details dialog and the closing
// save write it, old files read as they are, several accounts round trip, removal and
// reordering, damaged values; and the Accounts window driven as a user drives it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "app/accounts.h"
#include "app/accounts_window.h"
#include "app/dialogs.h"
#include "app/settings.h"
#include "mailbox/message_list_model.h"
#include "mailbox/seen_messages.h"
#include "platform/ini_file.h"
#include "platform/widget_prompts.h"
#include "support/modal_answer.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// Gives the tests raw access to settings files in the private folder, sample accounts, and two
// writers whose files can be compared byte by byte. The tests that only load and save files never
// make a main window.
class AccountsTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override { ASSERT_TRUE(config.isValid()); }

    QString PathOf(const QString& name) const { return config.path() + u'/' + name; }

    static QByteArray Bytes(const QString& path) {
        QFile file(path);
        // A file that can't be opened gives the same empty result as an empty file, so a test that
        // compares two files has to check that one of them isn't empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void Put(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The one-account program's settings of a user, as the personal details dialog leaves
    // them in memory.
    static Settings OneAccount(const QString& path) {
        Settings s;
        // The path is only carried along; ThreeAccounts passes an empty one because it needs
        // nothing but the values.
        s.IniFilePath = path;
        s.Account = "Jane@pop.example.com";
        s.PopPassword = "pop secret";
        s.RealName = "Jane Doe";
        s.SmtpGateway = "smtp.example.com";
        s.ReplyToAddress = "jane@home.example";
        s.Pop3Port = 995;
        s.Pop3Security = Security::Tls;
        s.SmtpPort = 587;
        s.SmtpSecurity = Security::StartTls;
        s.SmtpUser = "jd";
        s.SmtpPassword = "smtp secret";
        s.CheckPeriod = 7;
        s.MailProgram = "thunder";
        s.TextViewer = "xdg-open";
        s.NoMailSound = "/s/none.wav";
        s.NewMailSound = "/s/new.wav";
        return s;
    }

    // What the one-account program writes: the personal details dialog's OK, then the
    // closing save.
    static void WriteAsToday(Settings s, bool savePassword) {
        // The order follows the user's steps: the dialog stores the connection settings, the user
        // name and the password, and the closing save comes last, on top of what is already in the
        // file.
        StoreConnectionSettings(s.IniFilePath, s, savePassword);
        WriteIniValue(s.IniFilePath, "Personal", "User Name", s.Account);
        if (savePassword)
            SavePassword(s, s.PopPassword);
        else
            ForgetPassword(s);
        OptionMarks marks;
        marks.SavePassword = savePassword;
        // WriteThroughAccounts passes the same window rectangle and last argument, so these can't
        // be the cause of a difference between the two files.
        ASSERT_TRUE(SaveSettings(s.IniFilePath, marks, s, TwipsRect{10, 20, 3000, 4000}, 0));
    }

    // The same user through the accounts: SaveAccounts with the one account, then the
    // closing save.
    static void WriteThroughAccounts(const Settings& s, bool savePassword) {
        AccountList list;
        list.Accounts.append(FirstAccountOf(s));
        list.Accounts[0].PasswordsEdited = true;  // typed in the dialog
        ASSERT_TRUE(SaveAccounts(s.IniFilePath, list, savePassword, nullptr));
        Settings after = s;
        // Takes the account back into the settings, so that the closing save starts from what the
        // account record holds and not only from the original values.
        ApplyFirstAccount(list.Accounts[0], after);
        OptionMarks marks;
        marks.SavePassword = savePassword;
        ASSERT_TRUE(SaveSettings(s.IniFilePath, marks, after, TwipsRect{10, 20, 3000, 4000}, 0));
    }

    // Three accounts with every value set to something other than its default.
    static AccountList ThreeAccounts() {
        AccountList list;
        AccountRecord first = FirstAccountOf(OneAccount(QString()));
        // Marks the passwords as typed. Records that come from LoadAccounts don't have this mark,
        // which is why AsRead clears it before comparing.
        first.PasswordsEdited = true;
        list.Accounts.append(first);
        AccountRecord work;
        work.Id = 2;
        work.DisplayName = "Work";
        // The domain of the login differs from Host on purpose, so that a test can see which of
        // the two a key, a caption or a connection uses.
        work.Login = "jdoe@mail.work.example";
        work.Host = "pop.work.example";
        work.Port = 1995;
        work.Pop3Security = Security::StartTls;
        work.Source = PasswordSource::SettingsFile;
        work.Password = "w\u00e9rk \u20ac";  // beyond Latin-1: the UTF-8 stored form
        work.CheckPeriod = 3;
        work.RealName = "J. Doe";
        work.Address = "jane.doe@work.example";
        work.ReplyTo = "desk@work.example";
        work.SmtpGateway = "out.work.example";
        work.SmtpPort = 465;
        work.SmtpSecurity = Security::Tls;
        work.SmtpUser = "jdoe";
        work.SmtpPassword = "out";
        work.PasswordsEdited = true;
        list.Accounts.append(work);
        AccountRecord club;
        // The numbers 1, 2 and 5 differ from the positions 0, 1 and 2, so a mix-up of number and
        // position shows up in the section names and in the order list.
        club.Id = 5;
        club.Enabled = false;
        club.Login = "jane@club.example";
        club.Source = PasswordSource::Command;
        club.PasswordCommand = "pass show club";
        // Present in memory although the source is a command: the round trip checks that this text
        // does not reach the file.
        club.Password = "never stored";
        club.CheckPeriod = 600;
        club.PasswordsEdited = true;
        list.Accounts.append(club);
        // One above the highest number in use, as if an account 6 had been removed. The next new
        // account has to become 7.
        list.LastId = 6;
        return list;
    }

    // `list` as LoadAccounts gives it back: passwords typed but not stored are gone, and
    // nothing is edited any more.
    static AccountList AsRead(AccountList list) {
        for (AccountRecord& account : list.Accounts) {
            account.PasswordsEdited = false;
            // Only the command's password is dropped; the two accounts with stored passwords get
            // theirs back from the file.
            if (account.Source == PasswordSource::Command) account.Password.clear();
        }
        return list;
    }
};

TEST_F(AccountsTest, OneAccountFileIsWrittenByteForByteAsBefore) {
    // An older file of the user's own: a comment, blanks around "=", keys of other sections.
    const QByteArray older =
        "; my settings\n[Options]\nConnect = 0\nPOP3 Port=110\nSMTP Gateway=old.example\n\n"
        "[Personal]\nUser Name=old@pop.example.com\n\n[Program]\nVer=New\n";
    // Four rounds: with and without the stored password, each from no file and from the older
    // file.
    for (const bool savePassword : {true, false}) {
        for (const QByteArray& start : {QByteArray(), older}) {
            SCOPED_TRACE(testing::Message() << "save " << savePassword << " start " << start.size());
            const QString today = PathOf("today.ini");
            const QString now = PathOf("now.ini");
            // Both files go first, because the round before left its own result under the same
            // names.
            QFile::remove(today);
            QFile::remove(now);
            if (!start.isEmpty()) {
                Put(today, start);
                Put(now, start);
            }
            WriteAsToday(OneAccount(today), savePassword);
            WriteThroughAccounts(OneAccount(now), savePassword);
            const QByteArray expected = Bytes(today);
            // Without this check, two files that were both never written would count as equal.
            ASSERT_FALSE(expected.isEmpty());
            EXPECT_EQ(Bytes(now), expected);
            // The open prefix covers both "[Accounts]" and numbered sections such as "[Account
            // 2]", so a single account must leave neither behind.
            EXPECT_FALSE(expected.contains("[Account")) << expected.constData();
        }
    }
}

TEST_F(AccountsTest, AFileOfTheOneAccountProgramOpensUnchanged) {
    const QString path = PathOf("old.ini");
    WriteAsToday(OneAccount(path), true);
    const QByteArray written = Bytes(path);

    const AccountList list = LoadAccounts(path);
    ASSERT_EQ(list.Accounts.size(), 1);
    // The file has no [Accounts] section to take this from; the single account counts as number 1.
    EXPECT_EQ(list.LastId, 1);
    AccountRecord expected = FirstAccountOf(OneAccount(path));
    EXPECT_EQ(list.Accounts[0], expected);
    // Loading alone must not write, not even to bring an old file into a newer shape.
    EXPECT_EQ(Bytes(path), written);
    // Written back as it was read, nothing edited: not a byte changes.
    ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
    EXPECT_EQ(Bytes(path), written);
}

TEST_F(AccountsTest, AHandEditedOldFileIsReadAsTheOneAccountProgramReadsIt) {
    const QString path = PathOf("hand.ini");
    // Each line tests one habit of the old reader: blanks around the key and the value, a lower
    // case security word, a name that is too long, and a period with a fraction.
    const QByteArray text =
        "[Options]\n POP3 Port = 2110 \nPOP3 Security=stls\nReal Name=" + QByteArray(140, 'n') +
        "\nPeriod between mail checking=2.5\n[Personal]\nUser Name=bob@example.org\n"
        "Password=" + StoredPassword("pw").toLatin1() + "\n";
    Put(path, text);
    const AccountList list = LoadAccounts(path);
    ASSERT_EQ(list.Accounts.size(), 1);
    const AccountRecord& a = list.Accounts[0];
    EXPECT_EQ(a.Login, "bob@example.org");
    EXPECT_EQ(a.Port, 2110);
    EXPECT_EQ(a.Pop3Security, Security::StartTls);
    // The 140 letters come back cut to the longest value the reader accepts.
    EXPECT_EQ(a.RealName, QString(kIniValueMax, u'n'));
    // The stored 2.5 becomes 3 whole units.
    EXPECT_EQ(a.CheckPeriod, 3);
    // Without Program / Ver = New the stored form is an older one: not read.
    EXPECT_EQ(a.Password, "");
    // A password that could not be read does not make an account unusable, unlike an unknown
    // security or kind.
    EXPECT_TRUE(AccountUsable(a));
    EXPECT_EQ(Bytes(path), text);
}

TEST_F(AccountsTest, SeveralAccountsRoundTrip) {
    const QString path = PathOf("three.ini");
    const AccountList list = ThreeAccounts();
    ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
    const AccountList read = LoadAccounts(path);
    // Compares whole records, so a field that is saved but not loaded, or the other way round,
    // fails here. The file checks below then pin down where the values are stored.
    EXPECT_EQ(read, AsRead(list));

    const IniDocument file = IniDocument::Load(path);
    // The first account lives in the sections of the one-account program; only the further ones
    // have a section named after their number.
    EXPECT_EQ(file.Value("Personal", "User Name"), "Jane@pop.example.com");
    EXPECT_EQ(file.Value("Account 2", "User Name"), "jdoe@mail.work.example");
    EXPECT_EQ(file.Value("Account 5", "Password Source"), "Command");
    EXPECT_EQ(file.Value("Account 5", "Password"), "");  // a command's password is not kept
    EXPECT_EQ(file.Value("Account 5", "Enabled"), "0");
    EXPECT_EQ(file.Value("Accounts", "Order"), "1,2,5");
    EXPECT_EQ(file.Value("Accounts", "Last Id"), "6");
    EXPECT_FALSE(Bytes(path).contains("never stored"));
    // The SMTP password of account 2 is "out", so stored as plain text it would stand right before
    // a line end.
    EXPECT_FALSE(Bytes(path).contains("out\n"));

    // Without Save password no password reaches the file.
    const QString bare = PathOf("bare.ini");
    ASSERT_TRUE(SaveAccounts(bare, list, false, nullptr));
    for (const AccountRecord& account : LoadAccounts(bare).Accounts) {
        EXPECT_EQ(account.Password, "") << account.Id;
        EXPECT_EQ(account.SmtpPassword, "") << account.Id;
    }
}

TEST_F(AccountsTest, RemovingAndReorderingMoveSectionsAndKeepStoredPasswords) {
    const QString path = PathOf("moves.ini");
    AccountList list = ThreeAccounts();
    ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
    list = LoadAccounts(path);  // nothing edited from here on

    // Account 5 goes first, account 2 is removed.
    AccountList changed = list;
    // Positions, not numbers: index 2 holds account 5 and index 0 holds account 1. LastId is
    // copied along with the rest of the list and stays 6.
    changed.Accounts = {list.Accounts[2], list.Accounts[0]};
    ASSERT_TRUE(SaveAccounts(path, changed, true, nullptr));
    const QByteArray bytes = Bytes(path);
    // Account 2 is gone, and account 5 now sits in the first account's sections, so neither keeps
    // a section of its own. Account 1 has given up the first place and gets one.
    EXPECT_FALSE(bytes.contains("[Account 2]")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("[Account 5]")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("[Account 1]")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("jdoe@mail.work.example"));
    const IniDocument file = IniDocument::Load(path);
    EXPECT_EQ(file.Value("Personal", "User Name"), "jane@club.example");
    // Numbers stay with their accounts when places change: the first entry is now 5, not 1.
    EXPECT_EQ(file.Value("Accounts", "Order"), "5,1");
    const AccountList read = LoadAccounts(path);
    EXPECT_EQ(read, changed);
    // The first account's stored passwords moved with it into its section.
    EXPECT_EQ(read.Accounts[1].Password, "pop secret");
    EXPECT_EQ(read.Accounts[1].SmtpPassword, "smtp secret");

    // Back to account 1 alone: the file is a one-account file again.
    AccountList alone = read;
    // The list still holds LastId 6, yet that alone must not keep an [Accounts] section in the
    // file.
    alone.Accounts = {read.Accounts[1]};
    ASSERT_TRUE(SaveAccounts(path, alone, true, nullptr));
    const QByteArray single = Bytes(path);
    EXPECT_FALSE(single.contains("[Account")) << single.constData();
    EXPECT_FALSE(single.contains("[Accounts]")) << single.constData();
    const AccountList back = LoadAccounts(path);
    ASSERT_EQ(back.Accounts.size(), 1);
    EXPECT_EQ(back.Accounts[0].Login, "Jane@pop.example.com");
    // The password has now moved out of the first place and back again without being typed a
    // second time.
    EXPECT_EQ(back.Accounts[0].Password, "pop secret");
}

TEST_F(AccountsTest, AnOlderStoredPasswordIsLeftForTheVersionNotice) {
    const QString path = PathOf("older.ini");
    // There is no Program / Ver entry here, which is what marks the stored password as an older
    // form.
    const QByteArray older = "[Personal]\nUser Name=a@b.example\nPassword=0A0B0C\n";
    Put(path, older);
    AccountList list = LoadAccounts(path);
    ASSERT_EQ(list.Accounts[0].Password, "");  // an older form: not read
    std::optional<AccountRecord> added = NewAccount(list);
    added->Login = "c@d.example";
    list.Accounts.append(*added);
    ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
    IniDocument file = IniDocument::Load(path);
    // The account was loaded with an empty password and not edited. Saving must not take that for
    // a cleared password and wipe the stored text.
    EXPECT_EQ(file.Value("Personal", "Password"), "0A0B0C");
    EXPECT_FALSE(file.Has("Program", "Ver"));  // the notice still comes at the next start
    // Moved out of [Personal], the older form is not taken along as a current one.
    list.Accounts.swapItemsAt(0, 1);
    ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
    // The account is now second and has its own section. Copying the old text there would make it
    // look like a password in the current form, so it is dropped.
    EXPECT_EQ(LoadAccounts(path).Accounts[1].Password, "");
    EXPECT_FALSE(Bytes(path).contains("0A0B0C")) << Bytes(path).constData();
}

// Writes each damaged value into the second account, loads the file and checks the record. Bad
// numbers fall back to defaults and leave the account usable, while an unknown security, kind or
// password source makes it unusable and is named in an error text.
TEST_F(AccountsTest, DamagedValuesOfAFurtherAccount) {
    struct Case {
        const char* name;
        QByteArray lines;  // of [Account 2]
        std::function<void(const AccountRecord&)> check;
    } cases[] = {
        {"port 0", "POP3 Port=0\nSMTP Port=70000\n",
         [](const AccountRecord& a) {
             // 0 is no port to connect to and 70000 lies above the highest one, 65535.
             EXPECT_EQ(a.Port, kDefaultPop3Port);
             EXPECT_EQ(a.SmtpPort, kDefaultSmtpPort);
             EXPECT_TRUE(AccountUsable(a));
         }},
        {"port text", "POP3 Port=ninety\n",
         [](const AccountRecord& a) { EXPECT_EQ(a.Port, kDefaultPop3Port); }},
        {"unknown POP3 security", "POP3 Security=SSL3\n",
         [](const AccountRecord& a) {
             // None is only what remains when the word is not understood, and by itself it would
             // mean a connection without encryption. The error text and AccountUsable are what
             // mark the account as not to be used.
             EXPECT_EQ(a.Pop3Security, Security::None);
             EXPECT_TRUE(a.Pop3SecurityError.contains("POP3 Security")) << a.Pop3SecurityError.toStdString();
             EXPECT_TRUE(a.Pop3SecurityError.contains("[Account 2]")) << a.Pop3SecurityError.toStdString();
             // The message has to quote the key, the section and the value, so that the user can
             // find the line in the file.
             EXPECT_TRUE(a.Pop3SecurityError.contains("\"SSL3\"")) << a.Pop3SecurityError.toStdString();
             EXPECT_FALSE(AccountUsable(a));
         }},
        {"unknown SMTP security", "SMTP Security=maybe\n",
         [](const AccountRecord& a) {
             EXPECT_TRUE(a.SmtpSecurityError.contains("SMTP Security")) << a.SmtpSecurityError.toStdString();
             EXPECT_FALSE(AccountUsable(a));
         }},
        {"a later version's kind", "Kind=JMAP\n",
         [](const AccountRecord& a) {
             EXPECT_TRUE(a.KindError.contains("Kind")) << a.KindError.toStdString();
             EXPECT_TRUE(a.KindError.contains("\"JMAP\"")) << a.KindError.toStdString();
             EXPECT_FALSE(AccountUsable(a));
         }},
        {"unknown password source", "Password Source=gpg\n",
         [](const AccountRecord& a) {
             // An unknown password source is reported through KindError too; it has no error field
             // of its own in this check.
             EXPECT_TRUE(a.KindError.contains("Password Source")) << a.KindError.toStdString();
             EXPECT_FALSE(AccountUsable(a));
         }},
        {"period", "Period between mail checking=0\n",
         [](const AccountRecord& a) { EXPECT_EQ(a.CheckPeriod, kDefaultCheckPeriod); }},
        {"period too long", "Period between mail checking=99999\n",
         [](const AccountRecord& a) { EXPECT_EQ(a.CheckPeriod, kDefaultCheckPeriod); }},
    };
    const QString path = PathOf("damaged.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The damaged lines come last, so they fall into [Account 2]; the first account stays
        // intact in every case.
        Put(path, "[Personal]\nUser Name=a@b.example\n[Accounts]\nOrder=1,2\n[Account 2]\n"
                  "User Name=c@d.example\n" +
                      c.lines);
        const AccountList list = LoadAccounts(path);
        ASSERT_EQ(list.Accounts.size(), 2);
        c.check(list.Accounts[1]);
        // A value not understood stays in the file as it was when the account is saved
        // without being edited.
        ASSERT_TRUE(SaveAccounts(path, list, true, nullptr));
        const QByteArray value = c.lines.split('\n').first();
        // Ports and periods are left out, since their damaged values were replaced by defaults on
        // loading. The kept text is checked only for words such as "Kind=JMAP".
        if (!value.startsWith("Period") && !value.contains("Port")) {
            EXPECT_TRUE(Bytes(path).contains(value)) << Bytes(path).constData();
        }
    }
}

TEST_F(AccountsTest, OrderListIsReadWithinItsBounds) {
    const QString path = PathOf("order.ini");
    // Of this list only 1, 2 and 4 remain: "x" is no number, the second 2 is a duplicate, -4 and
    // 999999999 name no account, and 3 has no section.
    QByteArray text = "[Personal]\nUser Name=first@x.example\n[Accounts]\nOrder=1, x,2,2,-4,"
                      "999999999,3,4\nLast Id=zz\n[Account 2]\nUser Name=two@x.example\n"
                      "[Account 4]\nUser Name=four@x.example\n";
    Put(path, text);
    AccountList list = LoadAccounts(path);
    ASSERT_EQ(list.Accounts.size(), 3);  // 3 has no section
    EXPECT_EQ(list.Accounts[1].Id, 2);
    EXPECT_EQ(list.Accounts[2].Id, 4);
    // "zz" can't be read, so the highest number among the accounts, 4, takes its place. Otherwise
    // a new account could be given a number already in use.
    EXPECT_EQ(list.LastId, 4);

    // More than kMaxAccounts named: the first kMaxAccounts are read.
    QByteArray many = "[Personal]\nUser Name=first@x.example\n";
    QStringList ids{"1"};
    // With account 1 this names kMaxAccounts + 10 accounts, each with a section, so only the limit
    // can shorten the list.
    for (int id = 2; id <= kMaxAccounts + 10; ++id) {
        ids << QString::number(id);
        many += "[Account " + QByteArray::number(id) + "]\nUser Name=u" + QByteArray::number(id) +
                "@x.example\n";
    }
    many += "[Accounts]\nOrder=" + ids.join(',').toLatin1() + "\n";
    Put(path, many);
    list = LoadAccounts(path);
    EXPECT_EQ(list.Accounts.size(), kMaxAccounts);

    // A list the file can not hold is refused, and the file stays as it was.
    const QByteArray before = Bytes(path);
    AccountList tooMany = list;
    AccountRecord extra;
    extra.Id = 9999;
    // The loaded list is exactly full, so one more record puts it over the limit.
    tooMany.Accounts.append(extra);
    EXPECT_FALSE(SaveAccounts(path, tooMany, true, nullptr));
    AccountList twice = list;
    // Cut to two records first, so that the number of accounts is fine and the repeated number is
    // the only reason to refuse.
    twice.Accounts.resize(2);
    twice.Accounts[1].Id = twice.Accounts[0].Id;
    EXPECT_FALSE(SaveAccounts(path, twice, true, nullptr));
    // An empty list is refused as well: a settings file has at least its first account.
    EXPECT_FALSE(SaveAccounts(path, AccountList{}, true, nullptr));
    EXPECT_EQ(Bytes(path), before);
}

TEST_F(AccountsTest, KeysFilesAndClashesAreNamedPerAccount) {
    AccountList list = ThreeAccounts();
    const AccountRecord& first = list.Accounts[0];
    const AccountRecord& work = list.Accounts[1];
    // The first account uses the same keys as the one-account program, so passwords already in a
    // keyring are still found.
    EXPECT_EQ(Pop3KeyringKeyOf(first), Pop3KeyringKey("Jane@pop.example.com"));
    EXPECT_EQ(SmtpKeyringKeyOf(first, true), SmtpKeyringKey("smtp.example.com"));
    EXPECT_EQ(Pop3KeyringKeyOf(work), Pop3KeyringKey("jdoe@mail.work.example"));
    EXPECT_EQ(SmtpKeyringKeyOf(work, false), SmtpKeyringKey("jdoe@out.work.example"));
    EXPECT_EQ(SmtpKeyringKeyOf(work, true), SmtpKeyringKey("out.work.example"));
    EXPECT_EQ(SeenIdsPath(first), SeenMessages::FileFor("Jane@pop.example.com"));
    // Each account needs its own file of seen ids; with a shared one, a check of one account would
    // disturb what is known about the other.
    EXPECT_NE(SeenIdsPath(work), SeenIdsPath(first));
    // The first account takes the server from the part of its login after "@", while the second
    // has a Host, which wins over the login's domain.
    EXPECT_EQ(AccountServer(first), "pop.example.com");
    EXPECT_EQ(AccountServer(work), "pop.work.example");
    // Without an address of its own an account sends from its login; with one, that address is
    // used.
    EXPECT_EQ(AccountFromAddress(first), "Jane@pop.example.com");
    EXPECT_EQ(AccountFromAddress(work), "jane.doe@work.example");
    // The caption is the display name, or the login when there is none.
    EXPECT_EQ(AccountCaption(first), "Jane@pop.example.com");
    EXPECT_EQ(AccountCaption(work), "Work");
    // The session connects to the account's server; its messages go out from its own
    // address, or without one from the login's, never the server's.
    const struct {
        QString address;
        QString from;
    } senders[] = {{"jane.doe@work.example", "jane.doe@work.example"},
                   {"", "jdoe@mail.work.example"}};
    for (const auto& sender : senders) {
        AccountRecord record = work;
        record.Address = sender.address;
        Settings applied;
        ApplyAccount(record, applied);
        // Joined from the user part of the login, "jdoe", and the Host; the login's own domain is
        // not the server here.
        EXPECT_EQ(applied.Account, "jdoe@pop.work.example");
        EXPECT_EQ(applied.MailAddress, sender.from);
    }

    AccountRecord again = work;
    again.Login = "JDOE@mail.work.example";
    // The logins differ only in letter case and still clash. The result is the position of the
    // other account, or -1 for none; the last argument is a position to leave out, so that an
    // edited account doesn't clash with itself.
    EXPECT_EQ(AccountClash(list, again, -1), 1);
    EXPECT_EQ(AccountClash(list, again, 1), -1);  // itself

    // New numbers are never reused; the count is bounded.
    const std::optional<AccountRecord> added = NewAccount(list);
    ASSERT_TRUE(added);
    // One above LastId 6. The free numbers 3 and 4 and the retired 6 are passed over.
    EXPECT_EQ(added->Id, 7);
    EXPECT_EQ(added->Pop3Security, Security::Tls);
    EXPECT_EQ(added->Port, kPop3sPort);
    while (list.Accounts.size() < kMaxAccounts) list.Accounts.append(*added);
    // The copies added above all carry number 7, which doesn't matter here: NewAccount refuses
    // because of the count alone.
    EXPECT_FALSE(NewAccount(list));
}

// --- The Accounts window -------------------------------------------------------------------

class AccountsWindowTest : public AccountsTest {
  protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // The bare default name is enough, because it is resolved inside the harness's private
        // settings folder.
        settings_ = OneAccount(kDefaultIniName);
        AccountList one;
        one.Accounts.append(FirstAccountOf(settings_));
        one.Accounts[0].PasswordsEdited = true;
        ASSERT_TRUE(SaveAccounts(kDefaultIniName, one, true, nullptr));
        // Read back instead of reusing `one`, so that the tests start with what a program start
        // would load, without edited marks.
        accounts_ = LoadAccounts(kDefaultIniName);
    }

    // A personal details handler that types `login` and `name` and clicks OK.
    static ScriptedPrompts::ModalHandler Type(const QString& login, const QString& name,
                                              int period = 0) {
        // Captures by value, since the handler runs later, when the arguments of Type are gone.
        return [=](QWidget& w) {
            auto& dialog = static_cast<FrmPersonal&>(w);
            EXPECT_NE(dialog.TxtDisplayName, nullptr);
            // An ASSERT can't be used in a lambda that returns a value, so a missing field is
            // reported above and the dialog is given up here before the pointer is used.
            if (!dialog.TxtDisplayName) return int(QDialog::Rejected);
            dialog.TxtAddress->setText(login);
            dialog.TxtDisplayName->setText(name);
            dialog.TxtPassword->setText("typed");
            // With the default of 0 the period stays at whatever the dialog shows.
            if (period > 0) dialog.SpnCheckPeriod->setValue(period);
            dialog.CmdOK->click();
            // The click has already closed the dialog, so its result is handed on as the answer of
            // the modal call.
            return dialog.result();
        };
    }

    // Returns the captions in list order, so that a test can compare contents and order in one
    // step.
    static QStringList Rows(const FrmAccounts& window) {
        QStringList rows;
        for (int row = 0; row < window.LstAccounts->count(); ++row)
            rows << window.LstAccounts->item(row)->text();
        return rows;
    }

    Settings settings_;
    // The accounts window works on its own copy, EditAccounts, and changes this list only on OK;
    // after a cancel it is as before.
    AccountList accounts_;
};

// Plays one long visit to the window, each step building on the order left by the one before, and
// looks at the file only before and after OK.
TEST_F(AccountsWindowTest, AddEditReorderEnableAndRemoveThenOkWritesTheFile) {
    FrmAccounts window(accounts_, settings_, prompts, true, nullptr);
    window.show();
    EXPECT_EQ(Rows(window), QStringList{"Jane@pop.example.com"});
    EXPECT_FALSE(window.BtnRemove->isEnabled());  // the last account stays

    // Queued before the click, because the click returns only after the dialog has been answered.
    prompts.OnNextModal(Type("bob@pop.other.example", "Other"));
    QTest::mouseClick(window.BtnAdd, Qt::LeftButton);
    // The empty display name makes the list show the login instead.
    prompts.OnNextModal(Type("carol@third.example", "", 45));
    QTest::mouseClick(window.BtnAdd, Qt::LeftButton);
    EXPECT_EQ(Rows(window),
              (QStringList{"Jane@pop.example.com", "Other", "carol@third.example"}));
    // Numbers are given out in the order of adding: Jane has 1, Other 2 and carol 3.
    EXPECT_EQ(window.EditAccounts.Accounts[2].Id, 3);
    EXPECT_EQ(window.EditAccounts.Accounts[2].CheckPeriod, 45);

    // Edit the second: the dialog shows its values.
    window.LstAccounts->setCurrentRow(1);
    prompts.OnNextModal([](QWidget& w) {
        auto& dialog = static_cast<FrmPersonal&>(w);
        EXPECT_EQ(dialog.TxtAddress->text(), "bob@pop.other.example");
        EXPECT_EQ(dialog.TxtDisplayName->text(), "Other");
        dialog.TxtDisplayName->setText("Renamed");
        dialog.CmdOK->click();
        return dialog.result();
    });
    QTest::mouseClick(window.BtnEdit, Qt::LeftButton);
    EXPECT_EQ(window.LstAccounts->item(1)->text(), "Renamed");

    // Move the third up to the top.
    window.LstAccounts->setCurrentRow(2);
    QTest::mouseClick(window.BtnUp, Qt::LeftButton);
    // The second click works only if the selection has followed the moved account from row 2 to
    // row 1.
    QTest::mouseClick(window.BtnUp, Qt::LeftButton);
    EXPECT_EQ(Rows(window), (QStringList{"carol@third.example", "Jane@pop.example.com", "Renamed"}));
    // At the top there is nowhere further up to go.
    EXPECT_FALSE(window.BtnUp->isEnabled());
    QTest::mouseClick(window.BtnDown, Qt::LeftButton);
    EXPECT_EQ(window.LstAccounts->currentRow(), 1);
    EXPECT_EQ(Rows(window), (QStringList{"Jane@pop.example.com", "carol@third.example", "Renamed"}));

    // Switch one off with its check box.
    window.LstAccounts->item(2)->setCheckState(Qt::Unchecked);
    // List rows and EditAccounts share their positions, also after the moves above; row 2 is the
    // renamed account.
    EXPECT_FALSE(window.EditAccounts.Accounts[2].Enabled);

    // Remove asks first: No keeps it, Yes removes it.
    window.LstAccounts->setCurrentRow(1);
    // Row 1 is carol, the account moved earlier. The answer has to be queued before the click,
    // like the dialogs above.
    prompts.AnswerNext(MsgResult::No);
    QTest::mouseClick(window.BtnRemove, Qt::LeftButton);
    EXPECT_EQ(window.LstAccounts->count(), 3);
    prompts.AnswerNext(MsgResult::Yes);
    QTest::mouseClick(window.BtnRemove, Qt::LeftButton);
    EXPECT_EQ(Rows(window), (QStringList{"Jane@pop.example.com", "Renamed"}));
    ASSERT_EQ(prompts.Messages().size(), 2);
    EXPECT_EQ(prompts.Messages()[0].buttons, MsgButtons::YesNo);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Question);
    EXPECT_TRUE(prompts.Messages()[0].text.startsWith("Remove the account carol@third.example?"))
        << prompts.Messages()[0].text.toStdString();

    // Nothing is written before OK.
    EXPECT_EQ(LoadAccounts(kDefaultIniName).Accounts.size(), 1);
    QTest::mouseClick(window.CmdOK, Qt::LeftButton);
    EXPECT_EQ(window.result(), QDialog::Accepted);
    const AccountList read = LoadAccounts(kDefaultIniName);
    ASSERT_EQ(read.Accounts.size(), 2);
    EXPECT_EQ(read.Accounts[1].DisplayName, "Renamed");
    EXPECT_FALSE(read.Accounts[1].Enabled);
    EXPECT_EQ(read.Accounts[1].Password, "typed");
    // Carol was number 3 and is gone, yet the number stays used up, so a later account won't take
    // over rules or ids kept under it.
    EXPECT_EQ(read.LastId, 3);
    // OK updates the caller's list as well as the file, and the two must agree.
    EXPECT_EQ(accounts_, read);
    EXPECT_FALSE(Bytes(ResolveSettingsPath(kDefaultIniName)).contains("carol"));
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

TEST_F(AccountsWindowTest, CancelForgetsAndAClashingLoginIsAskedAgain) {
    const QByteArray before = Bytes(ResolveSettingsPath(kDefaultIniName));
    {
        // The inner block destroys the window before the final checks, so a write on closing would
        // be noticed too.
        FrmAccounts window(accounts_, settings_, prompts, true, nullptr);
        // The second account's login is the first one's: refused, the dialog comes again
        // with what was typed, and a cancel there adds nothing.
        prompts.OnNextModal(Type("jane@POP.example.com", "Twice"));
        // One click on Add uses both queued handlers: the first login is refused, then the dialog
        // opens again for this one.
        prompts.OnNextModal([](QWidget& w) {
            auto& dialog = static_cast<FrmPersonal&>(w);
            EXPECT_EQ(dialog.TxtDisplayName->text(), "Twice");
            dialog.CmdCancel->click();
            return dialog.result();
        });
        QTest::mouseClick(window.BtnAdd, Qt::LeftButton);
        EXPECT_EQ(window.LstAccounts->count(), 1);
        // A refused and then cancelled account must not use up a number.
        EXPECT_EQ(window.EditAccounts.LastId, 1);
        // Only the clash is reported; the cancel afterwards asks nothing.
        ASSERT_EQ(prompts.Messages().size(), 1);
        EXPECT_TRUE(prompts.Messages()[0].text.contains("jane@POP.example.com"));
        prompts.OnNextModal(Type("dave@x.example", "Dave"));
        // This time the account does enter the window's copy, so the Cancel that follows has
        // something to throw away.
        QTest::mouseClick(window.BtnAdd, Qt::LeftButton);
        EXPECT_EQ(window.LstAccounts->count(), 2);
        QTest::mouseClick(window.CmdCancel, Qt::LeftButton);
        EXPECT_EQ(window.result(), QDialog::Rejected);
    }
    EXPECT_EQ(accounts_.Accounts.size(), 1);
    EXPECT_EQ(Bytes(ResolveSettingsPath(kDefaultIniName)), before);
}

// Uses the real prompts instead of the scripted ones, to check what the scripted tests can't see:
// the icon, the default button and the text of the box itself.
TEST_F(AccountsWindowTest, RemoveAsksThroughTheRealMessageBox) {
    accounts_.Accounts.append(*NewAccount(accounts_));
    accounts_.Accounts[1].Login = "gone@x.example";
    WidgetPrompts real;
    FrmAccounts window(accounts_, settings_, real, true, nullptr);
    window.show();
    window.LstAccounts->setCurrentRow(1);
    for (const QMessageBox::StandardButton click : {QMessageBox::No, QMessageBox::Yes}) {
        QString shown;
        // Set up before the click, since the click stays inside the message box until someone
        // answers it.
        ModalAnswer answer([&](QWidget& w) {
            auto* box = qobject_cast<QMessageBox*>(&w);
            // Another kind of widget is not the question being waited for and is left alone.
            if (!box) return false;
            shown = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            // No is the default, so pressing Enter by habit doesn't remove an account.
            EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::No);
            box->button(click)->click();
            return true;
        });
        window.BtnRemove->click();
        EXPECT_FALSE(answer.TimedOut());
        EXPECT_TRUE(shown.startsWith("Remove the account gone@x.example?")) << shown.toStdString();
        // No has to come first: it leaves both accounts, so that Yes still has one to remove.
        EXPECT_EQ(window.LstAccounts->count(), click == QMessageBox::Yes ? 1 : 2);
    }
}

// Follows the whole path from the menu item over the window to the file and back into the running
// main window.
TEST_F(AccountsWindowTest, TheOptionsMenuOpensTheWindowAndOkUpdatesTheFirstAccount) {
    FrmMain& main = MakeWindow();
    main.Config().Account = settings_.Account;
    QAction* item = main.findChild<QAction*>("MnuOptionsAccounts");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text().remove(u'&'), "Accounts...");
    // Registered under the window's class name, so it answers when the menu opens it.
    prompts.OnModal("FrmAccounts", [](QWidget& w) {
        auto& window = static_cast<FrmAccounts&>(w);
        window.LstAccounts->setCurrentRow(0);
        // Changes the window's copy directly instead of going through the personal details dialog,
        // which other tests cover; here only the effect of OK matters.
        window.EditAccounts.Accounts[0].DisplayName = "Home";
        window.EditAccounts.Accounts[0].Login = "new@pop.example.com";
        window.CmdOK->click();
        return window.result();
    });
    item->trigger();
    EXPECT_EQ(prompts.Modals(), QStringList{"FrmAccounts"});
    const AccountList read = LoadAccounts(kDefaultIniName);
    EXPECT_EQ(read.Accounts[0].DisplayName, "Home");
    EXPECT_EQ(ReadIniValue(kDefaultIniName, "Personal", "User Name"), "new@pop.example.com");
    // The open window must use the new login at once; otherwise the next mail check would still go
    // to the old account.
    EXPECT_EQ(main.Config().Account, "new@pop.example.com");
    // The list names the account, and the rules follow its number.
    EXPECT_EQ(main.ListModel().SourceName(0), "Home");
    // The key comes from the saved record, so the engine and the file have to agree on which
    // account the rules belong to.
    EXPECT_EQ(main.Engine().AccountKey(), AccountKey(read.Accounts[0]));
}

}  // namespace
