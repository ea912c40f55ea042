// The mail accounts: what each one is, and how the settings file holds several of them.
//
// The first account is the one the program always had: its values are today's keys of
// sections [Personal] and [Options], and a file with one account is written exactly as the
// one-account program writes it (SaveAccounts calls the same writes in the same order and
// adds no key of its own while the values are the built-in ones). Every further account has
// a section of its own, named by the account's number (AccountRecord::Id), with keys named
// as the first account's are:
//
//     [Account 3]
//     User Name=jane@pop.example.com             login, user@host ([Personal] User Name)
//     Display Name=Work                          caption in the lists; "" shows the login
//     Enabled=-1                                 "-1" checked by the timer and Get Messages
//     Kind=POP3                                  the protocol: POP3 or IMAP
//     Host=                                      the server when not the login's host
//     POP3 Port=995                              ([Options] POP3 Port); IMAP Port for IMAP
//     POP3 Security=TLS                          ([Options] POP3 Security); IMAP Security
//     Folder=INBOX                               IMAP only: the folder checked
//     Mark Read Seen=0                           IMAP only: "-1" a message read is marked
//                                                \Seen on the server afterwards
//     Password Source=Keyring                    Keyring, File or Command (below)
//     Password Command=                          the command line for Command
//     Password=                                  stored form (StoredPassword), as [Personal]
//     Period between mail checking=20            minutes ([Options], same name)
//     Real Name=Jane Doe                         ([Options] Real Name)
//     Mail Address=                              From address when not the login
//     Reply to address=                          ([Options] Reply to address)
//     SMTP Gateway=smtp.example.com              ([Options] SMTP Gateway)
//     SMTP Port=587                              ([Options] SMTP Port)
//     SMTP Security=STARTTLS                     ([Options] SMTP Security)
//     SMTP User Name=                            ([Personal] SMTP User Name)
//     SMTP Password=                             ([Personal] SMTP Password)
//
// An IMAP account keeps its port and security under IMAP Port (993 by default) and IMAP
// Security ("TLS": IMAPS on 993, "STARTTLS": on 143, "None"); a missing IMAP Security is TLS.
// Folder and Mark Read Seen are written only for an IMAP account, or when the section holds
// them already, so that a POP3 account's section stays as this version wrote it before.
// The first account is always POP3 (the main window's own session): a user who only has an
// IMAP mailbox disables it (Enabled) and adds the IMAP account after it.
//
// The first account's own Display Name, Enabled, Kind, Host, Mail Address, Password Source
// and Password Command are kept under [Personal] with these names, and only once one is not
// the built-in value (or the file holds it already). Section [Accounts] holds the order:
//
//     [Accounts]
//     Order=1,3,2        the accounts' numbers in the order shown; the first is the one in
//                        [Personal]/[Options], each other one has its [Account <n>]
//     Last Id=3          the highest number ever given, so that a number is never reused
//
// and is written only while there is more than one account or the first one's number is not
// 1. A file without it holds one account, number 1: every file of the one-account program.
// The number is what a rule names (RuleRecord::Account, AccountKey): it stays with the
// account when the accounts are reordered or renamed.
//
// Passwords: Password Source Keyring is the one-account program's behaviour (the desktop's
// keyring while one answers, else the stored form in the file); File always keeps the stored
// form in the file; Command keeps nothing and runs Password Command for it (another module
// runs it; the line is the user's own, never parsed here). Keyring entries are named by the
// account: Pop3KeyringKey(user@host) for every account, SmtpKeyringKey(gateway) for the first
// account as today and SmtpKeyringKey(SMTP user @ gateway) for the others, so that two
// accounts on one gateway keep two secrets. When an account whose passwords come from the
// keyring moves into or out of the first place without being edited, SaveAccounts moves its
// SMTP entry to its new name.
//
// The ids of the seen messages (SeenMessages) live in a file per login, so the first
// account's file is the one it always had and every other login has its own beside it; two
// POP3 accounts on one login (user@host) would share it and fight over the maildrop's lock
// (RFC 1939 section 8), so AccountClash refuses them.
//
// Untrusted input: the file may have been edited by hand. A port that is not 1 to 65535
// gives the built-in port, a period that is not a whole number the built-in period, and an
// unknown security, kind or password source fills in the record's error texts (naming the
// key, its section and the value) instead of being taken as a default: such an account is
// not checked until the user chooses again. At most kMaxAccounts accounts are read; numbers
// in Order that are not 1 to kMaxAccountId, repeated, or without their section are left out.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "app/settings.h"
#include "platform/ini_file.h"

namespace kel {

class Keyring;

// The most accounts one settings file holds: far more than anyone checks by hand, and a
// bound on the sessions a check opens.
inline constexpr int kMaxAccounts = 50;
// The highest account number; numbers are never reused, so this bounds the additions.
inline constexpr int kMaxAccountId = 100000;

enum class AccountKind { Pop3, Imap };

// The IMAP ports: IMAPS (TLS from the start, RFC 8314) and IMAP with STARTTLS.
inline constexpr int kImapsPort = 993;
inline constexpr int kImapPort = 143;
// The folder an IMAP account checks unless told otherwise (RFC 3501 section 5.1).
inline const QString kDefaultImapFolder = QStringLiteral("INBOX");
enum class PasswordSource { Keyring, SettingsFile, Command };

// "POP3" or "IMAP"; and the kind of such a value (case and blanks ignored, "" is POP3),
// nullopt for another.
QString AccountKindValue(AccountKind kind);
std::optional<AccountKind> ParseAccountKind(const QString& value);
// "Keyring", "File", "Command"; and the source of such a value (case and blanks ignored, ""
// is Keyring), nullopt for another.
QString PasswordSourceValue(PasswordSource source);
std::optional<PasswordSource> ParsePasswordSource(const QString& value);

// One mail account. A plain record: the passwords are in clear, in memory only.
struct AccountRecord {
    int Id = 1;  // the account's number (see above); 1 for the one-account program's account
    QString DisplayName;  // "" shows Login
    bool Enabled = true;
    AccountKind Kind = AccountKind::Pop3;
    QString Login;  // user@host, as Settings::Account
    QString Host;   // "" : the host part of Login
    int Port = kDefaultPop3Port;  // the POP3 or IMAP port, as Kind says
    Security Pop3Security = Security::None;  // the POP3 or IMAP connection's security
    // IMAP: the folder checked (a name as the server lists it, any Unicode) and whether a
    // message read in full is marked \Seen afterwards (the check and the read never set it).
    QString Folder = kDefaultImapFolder;
    bool MarkSeen = false;
    PasswordSource Source = PasswordSource::Keyring;
    QString PasswordCommand;  // for PasswordSource::Command
    // The password (typed, kept or printed by the command) is an OAuth2 access token: the
    // logins use SASL OAUTHBEARER or XOAUTH2 (mailbox/sasl.h) instead of a password.
    bool PasswordIsToken = false;
    // In clear: from the file's stored form (LoadAccounts never calls the keyring), from
    // Settings::PopPassword (AccountsForEditing), or as typed.
    QString Password;
    int CheckPeriod = kDefaultCheckPeriod;  // minutes
    // The sending identity.
    QString RealName;
    QString Address;  // From address; "" : Login
    QString ReplyTo;
    QString SmtpGateway;
    int SmtpPort = kDefaultSmtpPort;
    Security SmtpSecurity = Security::None;
    QString SmtpUser;      // "" : the login's user (SmtpLoginUser)
    QString SmtpPassword;  // "" : Password
    // Set by an editor when the user typed the passwords or chose another source: only then
    // does SaveAccounts write Password and SmtpPassword (and call the keyring); otherwise the
    // stored forms the file holds for the account are kept (moved with it when it moves
    // into or out of [Personal]).
    bool PasswordsEdited = false;
    // Not empty while the file holds a value this version does not know (UnknownSecurityText
    // and the like): the account is not checked meanwhile (AccountUsable).
    QString Pop3SecurityError;
    QString SmtpSecurityError;
    QString KindError;    // Kind or Password Source

    bool operator==(const AccountRecord&) const = default;
};

// The accounts in their order (the first is the [Personal]/[Options] one) and the highest
// number ever given.
struct AccountList {
    QList<AccountRecord> Accounts;
    int LastId = 1;
    bool operator==(const AccountList&) const = default;
};

// What the lists show: DisplayName, else Login, else "(new account)".
QString AccountCaption(const AccountRecord& account);
// The key a rule names the account by: its number in decimal.
QString AccountKey(const AccountRecord& account);
// The server to connect to: Host, else what follows the last "@" of Login.
QString AccountServer(const AccountRecord& account);
// The From address: Address, else Login.
QString AccountFromAddress(const AccountRecord& account);
// True when the account is enabled and every value of it was understood.
bool AccountUsable(const AccountRecord& account);
// The name the seen messages' ids of `account` are kept under (SeenMessages::Use): its login
// for POP3; for IMAP "imap:<login>/<folder>", a file of its own per folder.
QString SeenIdsName(const AccountRecord& account);
// The file of the seen messages' ids of `account` (SeenMessages::FileFor SeenIdsName).
QString SeenIdsPath(const AccountRecord& account);
// The keyring entries of the account's POP3 and SMTP passwords (see above); `first` tells
// whether it is the first account.
QString Pop3KeyringKeyOf(const AccountRecord& account);
QString SmtpKeyringKeyOf(const AccountRecord& account, bool first);

// A new account for Add: number LastId + 1 (and LastId moved on), TLS on 995, SMTP with
// STARTTLS on 587, the built-in period, PasswordsEdited set. nullopt when kMaxAccounts accounts are there or
// the numbers are used up.
std::optional<AccountRecord> NewAccount(AccountList& list);

// The index of another account of `list` than `index` of the same kind and login (case
// ignored) as `account`, or -1. Only accounts with a login clash.
int AccountClash(const AccountList& list, const AccountRecord& account, int index);
// The message for such a clash.
QString AccountClashText(const AccountRecord& account);

// The first account as the one-account program holds it in `settings` (without the
// values only the file has, which LoadAccounts reads), and back.
AccountRecord FirstAccountOf(const Settings& settings);
// Copies the first account's values into `settings` (Account, ports, securities and their
// errors, passwords, the identity with its Mail Address, CheckPeriod): what the one session
// of the main window uses.
void ApplyFirstAccount(const AccountRecord& account, Settings& settings);
// ApplyFirstAccount for any account, the further ones' sessions included: the same values,
// and a Host other than the login's becomes the host of Settings::Account (the user part
// kept), so that the session connects there, while the From address stays the login's
// when the account names none (Settings::MailAddress).
void ApplyAccount(const AccountRecord& account, Settings& settings);

// The accounts of Settings::IniFilePath for the Accounts window: LoadAccounts, with the
// first account's values (and passwords) as `settings` holds them in memory.
AccountList AccountsForEditing(const Settings& settings);

// Reads every account of `file`. `iniFile` names it in the error texts. The first account's
// stored password is read as RestorePassword reads it (only when Program / Ver is "New"),
// the others' always (only this version writes them); the keyring is not called.
AccountList LoadAccounts(const IniDocument& file, const QString& iniFile);
AccountList LoadAccounts(const QString& iniFile);

// Writes `list` into `file`: the first account with the writes of the personal details
// dialog's OK (StoreConnectionSettings, [Personal] User Name, the POP3 password as
// SavePassword or ForgetPassword), the others into their sections, [Accounts] as above, and
// removes the section of every account that the file's Order named and `list` no longer
// holds. Only the passwords of an account whose PasswordsEdited is set are written: stored
// only with `savePassword` (the Save password option) and a source other than Command; with
// `keyring` (null: none) and source Keyring they go there (removed without `savePassword`),
// and the file's value stays empty when the keyring took it. The stored passwords of the
// other accounts stay as the file holds them. The first account's period ([Options] Period
// between mail checking) is written here when the file has the key already or `list` holds
// more than one account; otherwise the closing save writes it (SaveSettings, after
// ApplyFirstAccount), as it always did. A value whose error text is set is left as the file
// holds it. `list` must hold 1 to kMaxAccounts accounts; otherwise
// nothing is written and false returned. Also false when the file can not be written.
bool SaveAccounts(IniDocument& file, const AccountList& list, bool savePassword,
                  Keyring* keyring);
bool SaveAccounts(const QString& iniFile, const AccountList& list, bool savePassword,
                  Keyring* keyring);

}  // namespace kel
