#include "app/accounts.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <algorithm>

#include "mailbox/pop3_session.h"
#include "mailbox/seen_messages.h"
#include "platform/keyring.h"
#include "platform/prompts.h"
#include "text/helpers.h"

namespace kel {

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kPersonal = QStringLiteral("Personal");
const QString kProgram = QStringLiteral("Program");
const QString kAccounts = QStringLiteral("Accounts");

// The longest period of a further account, as the check-period prompt allows (the minute
// counter is a 16-bit number).
constexpr int kMaxAccountPeriod = 65535;

QString SectionOf(int id) { return QStringLiteral("Account %1").arg(id); }

using namespace stored;

// A value of the first account that the one-account program did not have: written only
// when it is not the built-in one or the file holds it already, so that such a file stays
// as that program writes it.
void WriteExtra(IniDocument& file, const char* key, const QString& value, bool builtIn) {
    if (builtIn && !file.Has(kPersonal, QLatin1String(key))) return;
    WriteText(file, kPersonal, key, value);
}

// "TLS", "STARTTLS" or "None" (RFC 3501 section 6.2.1 names the command STARTTLS).
QString ImapSecurityValue(Security security) {
    switch (security) {
        case Security::Tls: return QStringLiteral("TLS");
        case Security::StartTls: return QStringLiteral("STARTTLS");
        case Security::None: break;
    }
    return QStringLiteral("None");
}

QString OnOff(bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); }

std::optional<int> WholeNumber(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

int PortOr(const QString& text, int fallback) {
    const auto port = WholeNumber(text);
    return port && *port >= 1 && *port <= 65535 ? *port : fallback;
}

// The numbers of [Accounts] Order that are 1 to kMaxAccountId, each once, in order.
QList<int> ReadOrder(const IniDocument& file) {
    QList<int> ids;
    const QStringList words =
        file.Value(kAccounts, QStringLiteral("Order")).split(u',', Qt::SkipEmptyParts);
    for (const QString& word : words) {
        const auto id = WholeNumber(word);
        if (id && *id >= 1 && *id <= kMaxAccountId && !ids.contains(*id)) ids.append(*id);
        if (ids.size() >= kMaxAccounts) break;
    }
    return ids;
}

QString UnknownValueText(const QString& iniFile, const QString& section, const char* key,
                         const QString& value, const QString& allowed) {
    return QObject::tr("The setting %1 in section [%2] of %3 is \"%4\", which this program "
                       "does not know. It must be %5.")
               .arg(QLatin1String(key), section, ResolveSettingsPath(iniFile), value, allowed) +
           kCR + kCR +
           QObject::tr("This account is not checked. Choose again in Accounts.");
}

// The values an account keeps in `section` under the names of `personal` for the keys of
// [Personal] and `options` for those of [Options] (the same section for a further account).
void ReadValues(const IniDocument& file, const QString& iniFile, const QString& personal,
                const QString& options, AccountRecord& account) {
    account.Login = Read(file, personal, "User Name");
    account.DisplayName = Read(file, personal, "Display Name");
    const QString enabled = Read(file, personal, "Enabled");
    account.Enabled = enabled.isEmpty() || LeadingNumber(enabled) != 0;
    account.Host = Read(file, personal, "Host");
    account.Address = Read(file, personal, "Mail Address");
    // Read whole: a command cut at 127 characters would run something else.
    account.PasswordCommand = file.Value(personal, QStringLiteral("Password Command")).trimmed();
    const QString token = Read(file, personal, "Password Is Token");
    account.PasswordIsToken = !token.isEmpty() && LeadingNumber(token) != 0;
    account.KindError.clear();
    const QString kind = Read(file, personal, "Kind");
    if (const auto known = ParseAccountKind(kind))
        account.Kind = *known;
    else
        account.KindError =
            UnknownValueText(iniFile, personal, "Kind", kind, QStringLiteral("POP3 or IMAP"));
    const QString source = Read(file, personal, "Password Source");
    if (source.trimmed().isEmpty() && !account.PasswordCommand.isEmpty())
        account.Source = PasswordSource::Command;  // a command written without its source
    else if (const auto known = ParsePasswordSource(source))
        account.Source = *known;
    else if (account.KindError.isEmpty())
        account.KindError = UnknownValueText(iniFile, personal, "Password Source", source,
                                             QStringLiteral("Keyring, File or Command"));
    const bool imap = account.Kind == AccountKind::Imap;
    account.Port = imap ? PortOr(Read(file, options, "IMAP Port"), kImapsPort)
                        : PortOr(Read(file, options, "POP3 Port"), kDefaultPop3Port);
    account.SmtpPort = PortOr(Read(file, options, "SMTP Port"), kDefaultSmtpPort);
    auto security = [&](const char* key, bool smtp, Security& into, QString& error) {
        const QString value = Read(file, options, key);
        const std::optional<Security> known = ParseSecurity(value);
        into = known.value_or(Security::None);
        error = known ? QString()
                      : UnknownSecurityText(iniFile, options, QLatin1String(key), value, smtp);
    };
    if (imap) {
        security("IMAP Security", false, account.Pop3Security, account.Pop3SecurityError);
        // IMAPS unless the file says otherwise: the login never goes out in clear by default.
        if (Read(file, options, "IMAP Security").trimmed().isEmpty())
            account.Pop3Security = Security::Tls;
    } else {
        security("POP3 Security", false, account.Pop3Security, account.Pop3SecurityError);
    }
    // Read whole: a folder name may be long, and a cut one names another folder.
    const QString folder = file.Value(personal, QStringLiteral("Folder")).trimmed();
    account.Folder = folder.isEmpty() ? kDefaultImapFolder : folder;
    const QString seen = Read(file, personal, "Mark Read Seen");
    account.MarkSeen = !seen.isEmpty() && LeadingNumber(seen) != 0;
    security("SMTP Security", true, account.SmtpSecurity, account.SmtpSecurityError);
    account.RealName = Read(file, options, "Real Name");
    account.ReplyTo = Read(file, options, "Reply to address");
    account.SmtpGateway = Read(file, options, "SMTP Gateway");
    account.SmtpUser = Read(file, personal, "SMTP User Name");
}

// The writes that a further account and the first one share, for the keys the one-account
// program did not have; `extra` writes one of them.
template <typename WriteOne>
void WriteNewValues(const AccountRecord& account, WriteOne extra) {
    extra("Display Name", account.DisplayName, account.DisplayName.isEmpty());
    extra("Enabled", OnOff(account.Enabled), account.Enabled);
    if (account.KindError.isEmpty()) {
        extra("Kind", AccountKindValue(account.Kind), account.Kind == AccountKind::Pop3);
        extra("Password Source", PasswordSourceValue(account.Source),
              account.Source == PasswordSource::Keyring);
    }
    extra("Host", account.Host, account.Host.isEmpty());
    extra("Mail Address", account.Address, account.Address.isEmpty());
    extra("Password Command", account.PasswordCommand, account.PasswordCommand.isEmpty());
    extra("Password Is Token", OnOff(account.PasswordIsToken), !account.PasswordIsToken);
}

// Keeps `key` of `section` as the file holds it across `writes` (a value this version did
// not understand, which the user has not chosen again).
template <typename Writes>
void Keeping(IniDocument& file, const QString& section, const char* key, bool keep,
             Writes writes) {
    const QLatin1String name(key);
    const bool had = file.Has(section, name);
    const QString old = file.Value(section, name);
    writes();
    if (keep && had) file.Set(section, name, old);
}

// The stored forms of an account's passwords as the file held them before a save, in the
// place of the account's number then.
struct StoredSecrets {
    QString Pop3;
    QString Smtp;
    // The forms are this version's (Program / Ver = "New" for [Personal]; always in a
    // section of its own).
    bool Current = true;
};

// The first account, with the writes of the personal details dialog's OK in their order.
// Passwords the user did not edit are not taken from memory (they may have come from the
// keyring): the file's stored forms are carried over from `carried`, and the keyring is not
// called.
void SaveFirst(IniDocument& file, const AccountRecord& account, bool savePassword,
               Keyring* keyring, const StoredSecrets& carried, bool alone) {
    Settings settings;
    ApplyFirstAccount(account, settings);
    const bool edited = account.PasswordsEdited;
    settings.PasswordKeyring =
        edited && account.Source == PasswordSource::Keyring ? keyring : nullptr;
    const bool save = edited && savePassword && account.Source != PasswordSource::Command;
    Keeping(file, kOptions, "POP3 Security", !account.Pop3SecurityError.isEmpty(), [&] {
        Keeping(file, kOptions, "SMTP Security", !account.SmtpSecurityError.isEmpty(),
                [&] { StoreConnectionSettings(file, settings, save); });
    });
    if (!edited) Write(file, kPersonal, "SMTP Password", carried.Smtp);
    Write(file, kPersonal, "User Name", account.Login);
    if (!edited) {
        Write(file, kPersonal, "Password", carried.Pop3);
        // An older form stays for the version notice (RestorePassword) to replace.
        if (carried.Current && (!carried.Pop3.isEmpty() || !carried.Smtp.isEmpty()))
            Write(file, kProgram, "Ver", QStringLiteral("New"));
    } else if (save) {
        SavePassword(file, settings, account.Password);
    } else {
        ForgetPassword(file, settings);
    }
    WriteNewValues(account, [&](const char* key, const QString& value, bool builtIn) {
        WriteExtra(file, key, value, builtIn);
    });
    // The period is written with the other options when the program closes (SaveSettings);
    // for a lone account here only when the file has it already, so that a new file keeps
    // that order.
    if (!alone || file.Has(kOptions, QStringLiteral("Period between mail checking")))
        Write(file, kOptions, "Period between mail checking",
              QString::number(account.CheckPeriod));
}

// A secret of a further account: its stored form in the file, or in the keyring; one the
// user did not edit is carried over as the file held it.
void SaveSecret(IniDocument& file, const QString& section, const char* key,
                const QString& clear, const QString& keyringKey, const AccountRecord& account,
                bool savePassword, Keyring* keyring, const QString& carried) {
    if (!account.PasswordsEdited) {
        Write(file, section, key, carried);
        return;
    }
    const bool save = savePassword && account.Source != PasswordSource::Command;
    QString stored = save ? StoredPassword(clear) : QString();
    if (keyring && account.Source == PasswordSource::Keyring) {
        if (!save || clear.isEmpty())
            keyring->Remove(keyringKey);
        else if (keyring->Write(keyringKey, clear))
            stored.clear();
    }
    Write(file, section, key, stored);
}

void SaveFurther(IniDocument& file, const AccountRecord& account, bool savePassword,
                 Keyring* keyring, const StoredSecrets& carried) {
    const QString section = SectionOf(account.Id);
    auto text = [&](const char* key, const QString& value) { WriteText(file, section, key, value); };
    text("User Name", account.Login);
    WriteNewValues(account, [&](const char* key, const QString& value, bool) { text(key, value); });
    const bool imap = account.Kind == AccountKind::Imap && account.KindError.isEmpty();
    Write(file, section, imap ? "IMAP Port" : "POP3 Port", QString::number(account.Port));
    if (account.Pop3SecurityError.isEmpty())
        Write(file, section, imap ? "IMAP Security" : "POP3 Security",
              imap ? ImapSecurityValue(account.Pop3Security)
                   : SecurityValue(account.Pop3Security, false));
    // The IMAP values, for an IMAP account or where the section has them already.
    if (imap || file.Has(section, QStringLiteral("Folder")))
        text("Folder", account.Folder);
    if (imap || file.Has(section, QStringLiteral("Mark Read Seen")))
        text("Mark Read Seen", OnOff(account.MarkSeen));
    SaveSecret(file, section, "Password", account.Password, Pop3KeyringKeyOf(account), account,
               savePassword, keyring, carried.Pop3);
    Write(file, section, "Period between mail checking", QString::number(account.CheckPeriod));
    text("Real Name", account.RealName);
    text("Reply to address", account.ReplyTo);
    text("SMTP Gateway", account.SmtpGateway);
    Write(file, section, "SMTP Port", QString::number(account.SmtpPort));
    if (account.SmtpSecurityError.isEmpty())
        Write(file, section, "SMTP Security", SecurityValue(account.SmtpSecurity, true));
    text("SMTP User Name", account.SmtpUser);
    SaveSecret(file, section, "SMTP Password", account.SmtpPassword,
               SmtpKeyringKeyOf(account, false), account, savePassword, keyring, carried.Smtp);
}

QString UserOf(const QString& login) {
    const qsizetype at = login.lastIndexOf(u'@');
    return (at >= 0 ? login.left(at) : login).toLower();
}

}  // namespace

QString AccountKindValue(AccountKind kind) {
    switch (kind) {
        case AccountKind::Imap: return QStringLiteral("IMAP");
        case AccountKind::Pop3: break;
    }
    return QStringLiteral("POP3");
}

std::optional<AccountKind> ParseAccountKind(const QString& value) {
    const QString word = value.trimmed().toUpper();
    if (word.isEmpty() || word == QLatin1String("POP3")) return AccountKind::Pop3;
    if (word == QLatin1String("IMAP")) return AccountKind::Imap;
    return std::nullopt;
}

QString PasswordSourceValue(PasswordSource source) {
    switch (source) {
        case PasswordSource::SettingsFile: return QStringLiteral("File");
        case PasswordSource::Command: return QStringLiteral("Command");
        case PasswordSource::Keyring: break;
    }
    return QStringLiteral("Keyring");
}

std::optional<PasswordSource> ParsePasswordSource(const QString& value) {
    const QString word = value.trimmed().toLower();
    if (word.isEmpty() || word == QLatin1String("keyring")) return PasswordSource::Keyring;
    if (word == QLatin1String("file")) return PasswordSource::SettingsFile;
    if (word == QLatin1String("command")) return PasswordSource::Command;
    return std::nullopt;
}

QString AccountCaption(const AccountRecord& account) {
    if (!account.DisplayName.isEmpty()) return account.DisplayName;
    if (!account.Login.isEmpty()) return account.Login;
    return QObject::tr("(new account)");
}

QString AccountKey(const AccountRecord& account) { return QString::number(account.Id); }

QString AccountServer(const AccountRecord& account) {
    if (!account.Host.isEmpty()) return account.Host;
    const qsizetype at = account.Login.lastIndexOf(u'@');
    return at >= 0 ? account.Login.mid(at + 1) : QString();
}

QString AccountFromAddress(const AccountRecord& account) {
    return account.Address.isEmpty() ? account.Login : account.Address;
}

bool AccountUsable(const AccountRecord& account) {
    return account.Enabled && account.Pop3SecurityError.isEmpty() &&
           account.SmtpSecurityError.isEmpty() && account.KindError.isEmpty();
}

QString SeenIdsName(const AccountRecord& account) {
    // An IMAP folder keeps keys of its own ("<uidvalidity>.<uid>"): a POP3 account on the
    // same login, or another folder, must not replace them.
    if (account.Kind == AccountKind::Imap)
        return QStringLiteral("imap:") + account.Login + u'/' + account.Folder;
    return account.Login;
}

QString SeenIdsPath(const AccountRecord& account) {
    return SeenMessages::FileFor(SeenIdsName(account));
}

QString Pop3KeyringKeyOf(const AccountRecord& account) { return Pop3KeyringKey(account.Login); }

QString SmtpKeyringKeyOf(const AccountRecord& account, bool first) {
    if (first) return SmtpKeyringKey(account.SmtpGateway);
    const QString user = account.SmtpUser.isEmpty() ? UserOf(account.Login) : account.SmtpUser;
    return SmtpKeyringKey(user + u'@' + account.SmtpGateway);
}

std::optional<AccountRecord> NewAccount(AccountList& list) {
    if (list.Accounts.size() >= kMaxAccounts || list.LastId >= kMaxAccountId) return std::nullopt;
    AccountRecord account;
    account.Id = ++list.LastId;
    account.Port = kPop3sPort;
    account.Pop3Security = Security::Tls;
    account.SmtpPort = kSubmissionPort;
    account.SmtpSecurity = Security::StartTls;
    account.PasswordsEdited = true;  // the file holds nothing of it to keep
    return account;
}

int AccountClash(const AccountList& list, const AccountRecord& account, int index) {
    if (account.Login.isEmpty()) return -1;
    for (int i = 0; i < list.Accounts.size(); ++i) {
        const AccountRecord& other = list.Accounts[i];
        if (i != index && other.Kind == account.Kind &&
            other.Login.compare(account.Login, Qt::CaseInsensitive) == 0 &&
            // Two IMAP accounts on one login check two folders side by side.
            (account.Kind != AccountKind::Imap || other.Folder == account.Folder))
            return i;
    }
    return -1;
}

QString AccountClashText(const AccountRecord& account) {
    return QObject::tr("There is an account for %1 already. Two accounts can not check one "
                       "mailbox: the server lets only one of them in at a time.")
        .arg(account.Login);
}

AccountRecord FirstAccountOf(const Settings& settings) {
    AccountRecord account;
    account.Login = settings.Account;
    account.Port = settings.Pop3Port;
    account.Pop3Security = settings.Pop3Security;
    account.Pop3SecurityError = settings.Pop3SecurityError;
    account.Password = settings.PopPassword;
    account.CheckPeriod = settings.CheckPeriod;
    account.RealName = settings.RealName;
    account.ReplyTo = settings.ReplyToAddress;
    account.SmtpGateway = settings.SmtpGateway;
    account.SmtpPort = settings.SmtpPort;
    account.SmtpSecurity = settings.SmtpSecurity;
    account.SmtpSecurityError = settings.SmtpSecurityError;
    account.SmtpUser = settings.SmtpUser;
    account.SmtpPassword = settings.SmtpPassword;
    return account;
}

void ApplyFirstAccount(const AccountRecord& account, Settings& settings) {
    settings.Account = account.Login;
    settings.Pop3Port = account.Port;
    settings.Pop3Security = account.Pop3Security;
    settings.Pop3SecurityError = account.Pop3SecurityError;
    settings.PopPassword = account.Password;
    settings.CheckPeriod = account.CheckPeriod;
    settings.RealName = account.RealName;
    settings.MailAddress = account.Address.trimmed();
    settings.ReplyToAddress = account.ReplyTo;
    settings.SmtpGateway = account.SmtpGateway;
    settings.SmtpPort = account.SmtpPort;
    settings.SmtpSecurity = account.SmtpSecurity;
    settings.SmtpSecurityError = account.SmtpSecurityError;
    settings.SmtpUser = account.SmtpUser;
    settings.SmtpPassword = account.SmtpPassword;
    settings.PasswordCommand =
        account.Source == PasswordSource::Command ? account.PasswordCommand : QString();
    settings.PasswordIsToken = account.PasswordIsToken;
}

void ApplyAccount(const AccountRecord& account, Settings& settings) {
    ApplyFirstAccount(account, settings);
    const QString host = account.Host.trimmed();
    if (!host.isEmpty() && host.compare(AccountHost(account.Login), Qt::CaseInsensitive) != 0) {
        settings.Account = AccountUser(account.Login) + u'@' + host;
        // The messages still go out from the login's address, not the server's.
        if (settings.MailAddress.isEmpty()) settings.MailAddress = AccountAddress(account.Login);
    }
}

AccountList AccountsForEditing(const Settings& settings) {
    AccountList list = LoadAccounts(settings.IniFilePath);
    AccountRecord& first = list.Accounts.first();
    AccountRecord fromMemory = FirstAccountOf(settings);
    fromMemory.Id = first.Id;
    fromMemory.DisplayName = first.DisplayName;
    fromMemory.Enabled = first.Enabled;
    fromMemory.Kind = first.Kind;
    fromMemory.Host = first.Host;
    fromMemory.Address = first.Address;
    fromMemory.Source = first.Source;
    fromMemory.PasswordCommand = first.PasswordCommand;
    fromMemory.PasswordIsToken = first.PasswordIsToken;
    fromMemory.KindError = first.KindError;
    first = fromMemory;
    return list;
}

AccountList LoadAccounts(const QString& iniFile) {
    return LoadAccounts(IniDocument::Load(iniFile), iniFile);
}

AccountList LoadAccounts(const IniDocument& file, const QString& iniFile) {
    AccountList list;
    const QList<int> order = ReadOrder(file);
    AccountRecord first;
    first.Id = order.isEmpty() ? 1 : order.first();
    ReadValues(file, iniFile, kPersonal, kOptions, first);
    // The main window's own session is POP3: an IMAP first account is not understood.
    if (first.Kind == AccountKind::Imap && first.KindError.isEmpty()) {
        first.Kind = AccountKind::Pop3;
        first.Port = PortOr(Read(file, kOptions, "POP3 Port"), kDefaultPop3Port);
        first.KindError = UnknownValueText(iniFile, kPersonal, "Kind", QStringLiteral("IMAP"),
                                           QStringLiteral("POP3 for the first account"));
    }
    first.CheckPeriod = ReadCheckPeriod(file);
    if (Read(file, kProgram, "Ver") == QLatin1String("New")) {
        // Whole: the stored form is twice as long as the password.
        first.Password = ClearPassword(file.Value(kPersonal, QStringLiteral("Password")));
        first.SmtpPassword = ClearPassword(file.Value(kPersonal, QStringLiteral("SMTP Password")));
    }
    list.Accounts.append(first);
    for (qsizetype i = 1; i < order.size() && list.Accounts.size() < kMaxAccounts; ++i) {
        const QString section = SectionOf(order[i]);
        if (!file.Has(section, QStringLiteral("User Name"))) continue;
        AccountRecord account;
        account.Id = order[i];
        ReadValues(file, iniFile, section, section, account);
        const auto period = WholeNumber(Read(file, section, "Period between mail checking"));
        account.CheckPeriod = period && *period >= 1 && *period <= kMaxAccountPeriod
                                  ? *period
                                  : kDefaultCheckPeriod;
        account.Password = ClearPassword(file.Value(section, QStringLiteral("Password")));
        account.SmtpPassword = ClearPassword(file.Value(section, QStringLiteral("SMTP Password")));
        list.Accounts.append(account);
    }
    const auto last = WholeNumber(Read(file, kAccounts, "Last Id"));
    list.LastId = last && *last >= 1 && *last <= kMaxAccountId ? *last : 1;
    for (const AccountRecord& account : std::as_const(list.Accounts))
        list.LastId = std::max(list.LastId, account.Id);
    return list;
}

bool SaveAccounts(const QString& iniFile, const AccountList& list, bool savePassword,
                  Keyring* keyring) {
    IniDocument file = IniDocument::Load(iniFile);
    return SaveAccounts(file, list, savePassword, keyring) && file.Save();
}

bool SaveAccounts(IniDocument& file, const AccountList& list, bool savePassword,
                  Keyring* keyring) {
    const QList<AccountRecord>& accounts = list.Accounts;
    if (accounts.isEmpty() || accounts.size() > kMaxAccounts) return false;
    QSet<int> ids;
    int lastId = list.LastId;
    for (const AccountRecord& account : accounts) {
        if (account.Id < 1 || account.Id > kMaxAccountId || ids.contains(account.Id))
            return false;
        ids.insert(account.Id);
        lastId = std::max(lastId, account.Id);
    }
    const QList<int> oldOrder = ReadOrder(file);
    // The stored passwords by number, read before anything moves.
    QHash<int, StoredSecrets> carried;
    const int oldFirst = oldOrder.isEmpty() ? 1 : oldOrder.first();
    StoredSecrets personal{file.Value(kPersonal, QStringLiteral("Password")),
                           file.Value(kPersonal, QStringLiteral("SMTP Password")),
                           Read(file, kProgram, "Ver") == QLatin1String("New")};
    // An older form means nothing in a section of its own: it is not moved there.
    if (!personal.Current && accounts.first().Id != oldFirst) personal = StoredSecrets{};
    carried.insert(oldFirst, personal);
    for (qsizetype i = 1; i < oldOrder.size(); ++i) {
        const QString section = SectionOf(oldOrder[i]);
        carried.insert(oldOrder[i], {file.Value(section, QStringLiteral("Password")),
                                     file.Value(section, QStringLiteral("SMTP Password")), true});
    }
    // A keyring's SMTP entry of an account that moves into or out of the first place, and is
    // not written anew, follows it to its new name.
    struct SecretMove {
        QString From, To, Secret;
    };
    QList<SecretMove> moves;
    for (qsizetype i = 0; keyring && i < accounts.size(); ++i) {
        const AccountRecord& account = accounts[i];
        const bool wasFirst = account.Id == oldFirst;
        if (wasFirst == (i == 0) || account.PasswordsEdited ||
            account.Source != PasswordSource::Keyring)
            continue;
        const QString from = SmtpKeyringKeyOf(account, wasFirst);
        const QString to = SmtpKeyringKeyOf(account, i == 0);
        if (from == to) continue;
        // All read before any is written: two accounts may swap names.
        if (const std::optional<QString> secret = keyring->Read(from))
            moves.append({from, to, *secret});
    }
    QSet<QString> written;
    for (const SecretMove& move : std::as_const(moves))
        if (keyring->Write(move.To, move.Secret)) written.insert(move.To);
    for (const SecretMove& move : std::as_const(moves))
        if (written.contains(move.To) && !written.contains(move.From)) keyring->Remove(move.From);
    SaveFirst(file, accounts.first(), savePassword, keyring, carried.value(accounts.first().Id),
              accounts.size() == 1);
    for (qsizetype i = 1; i < accounts.size(); ++i)
        SaveFurther(file, accounts[i], savePassword, keyring, carried.value(accounts[i].Id));
    // The sections of the accounts removed, and the one of an account now first.
    for (const int id : oldOrder)
        if (!ids.contains(id)) file.RemoveSection(SectionOf(id));
    file.RemoveSection(SectionOf(accounts.first().Id));
    if (accounts.size() == 1 && accounts.first().Id == 1) {
        file.RemoveSection(kAccounts);
        return true;
    }
    QStringList order;
    for (const AccountRecord& account : accounts) order.append(QString::number(account.Id));
    Write(file, kAccounts, "Order", order.join(u','));
    Write(file, kAccounts, "Last Id", QString::number(lastId));
    return true;
}

}  // namespace kel
