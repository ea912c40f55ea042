#include "app/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>

#include "app/accounts.h"
#include "platform/data_dir.h"
#include "platform/keyring.h"
#include "platform/prompts.h"
#include "text/helpers.h"

namespace kel {

namespace stored {

// A value as the settings functions read it: cut at kIniValueMax characters.
QString Read(const IniDocument& file, const QString& section, const char* key) {
    // Stored passwords must not be read through here. They take two hexadecimal digits per
    // character, so the form of a 64-character password, 128 digits, would lose its last digit at
    // a cut of 127.
    return CutIniValue(file.Value(section, QLatin1String(key)));
}

// Changes the document only. The caller has to call Save for the value to reach the disk.
void Write(IniDocument& file, const QString& section, const char* key, const QString& value) {
    file.Set(section, QLatin1String(key), value);
}

// A text value the program may have read cut: left as the file holds it while it still
// equals what reading gives, so that a value nobody changed is never shortened.
void WriteText(IniDocument& file, const QString& section, const char* key,
               const QString& value) {
    const QLatin1String name(key);
    // With 200 characters in the file, the program holds the first 127; if they come back
    // unchanged, the two sides are equal and all 200 stay. A key that is missing fails Has and is
    // written, even with an empty value.
    if (file.Has(section, name) && CutIniValue(file.Value(section, name)) == value) return;
    Write(file, section, key, value);
}

}  // namespace stored

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kPersonal = QStringLiteral("Personal");
const QString kProgram = QStringLiteral("Program");

// At 96 dots per inch one pixel is 1440 / 96 = 15 twips.
constexpr double kFallbackDpi = 96.0;
constexpr long kMaxCoordinate = 16777215;  // QWIDGETSIZE_MAX

using namespace stored;


// A sound path: as WriteText, but a default that was filled in for a missing file is not
// written at all.
void WriteSound(IniDocument& file, const char* key, const QString& value,
                const QString& filledIn) {
    // The test for an empty `filledIn` matters: without it, a sound path the user has cleared
    // would equal the empty marker and the change would never be written.
    if (!filledIn.isEmpty() && value == filledIn) return;
    WriteText(file, QStringLiteral("Options"), key, value);
}

// A default sound path, remembered in `filled` when its file is missing.
QString DefaultSound(const QString& dataFolder, const char* name, QString& filled) {
    const QString path = dataFolder + u'/' + QLatin1String(name);
    // The path is returned in both cases; only `filled` differs. An empty `filled` lets WriteSound
    // treat the default like any other path and write it to the file.
    filled = FileExists(path) ? QString() : path;
    return path;
}

// UTF-8 byte order mark: the start of the stored form of a password beyond Latin-1.
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

// A whole number written in decimal, with blanks around it allowed; nullopt otherwise.
std::optional<int> WholeNumber(const QString& text) {
    // toInt also fails on empty text, on "2.5" and on numbers outside the range of int, so all of
    // these end as nullopt and not as 0.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// A decimal number ("7", "2.5", " 3 "), rounded to the nearest whole number and held within
// `lowest`..`highest`; nullopt when the text is not a finite number.
std::optional<long> RoundedNumber(const QString& text, long lowest, long highest) {
    // The C locale fixes the decimal point as "." whatever the desktop's language is. With group
    // separators rejected, "1,000" is not a number here instead of being read as 1000.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = c.toDouble(text.trimmed(), &ok);
    // Text such as "inf" or "nan" can convert successfully, and a NaN would pass through the clamp
    // below unchanged, so both are refused here.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    // Holding the value before rounding keeps lround within the range of long. Halves round away
    // from zero: "2.5" gives 3 and "-2.5" gives -3.
    const double held = std::clamp(value, double(lowest), double(highest));
    return std::lround(held);
}

// Leaves `mark` untouched for an empty value, which is how the defaults in OptionMarks survive a
// file without the key. Any number other than 0 switches the mark on, so the "-1" that OnOff
// writes reads back as on.
void ReadMark(const IniDocument& ini, const char* key, bool& mark) {
    const QString value = Read(ini, kOptions, key);
    if (value.isEmpty()) return;
    mark = LeadingNumber(value) != 0;
}

QString OnOff(bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); }

// The comparison with 0 also turns away NaN. A zero would otherwise be a divisor in PixelsToTwips,
// and an infinite value would make the result meaningless.
double UsableDpi(double dpi) { return dpi > 0 && std::isfinite(dpi) ? dpi : kFallbackDpi; }

// The clamp is done in double, before rounding, so that the conversion to int cannot overflow.
int ClampedCoordinate(double value) {
    return int(std::lround(std::clamp(value, double(-kMaxCoordinate), double(kMaxCoordinate))));
}

}  // namespace

QString VersionNoticeText() {
    return QStringLiteral(
               "This is a new version of Halvey's Kelvadon that requires you to re-enter your "
               "password.") +
           kCR + kCR + QStringLiteral("You will have to do so only once.");
}

// Multiplies in double, so large twips values do not overflow int. At 96 dpi, 1440 twips give 96
// pixels and 100 twips give 6.67, rounded to 7.
int TwipsToPixels(int twips, double dpi) {
    return ClampedCoordinate(double(twips) * UsableDpi(dpi) / kTwipsPerInch);
}

// Not an exact inverse of TwipsToPixels: 100 twips become 7 pixels at 96 dpi, and 7 pixels become
// 105 twips.
int PixelsToTwips(int pixels, double dpi) {
    // Twips of a valid coordinate always fit in an int at any usual DPI; hold them anyway.
    const double twips = double(pixels) * kTwipsPerInch / UsableDpi(dpi);
    return int(std::lround(std::clamp(twips, -2147483647.0, 2147483647.0)));
}

QString ChooseIniFilePath(const QStringList& arguments) {
    // The list is tested before first() is called, since first() needs a list that is not empty.
    // An argument that fails one of the tests is passed over without a message.
    if (!arguments.isEmpty() && !arguments.first().isEmpty() && FileExists(arguments.first()))
        return QFileInfo(arguments.first()).absoluteFilePath();
    return kDefaultIniName;
}

StoredGeometry ReadWindowPosition(const QString& iniFile, const QString& section) {
    return ReadWindowPosition(IniDocument::Load(iniFile), section);
}

StoredGeometry ReadWindowPosition(const IniDocument& iniFile, const QString& section) {
    // The fields are parsed one by one, so a damaged number costs only its own field. A Window
    // State of "3" is a whole number and parses, but the range check after the reads drops it
    // again.
    StoredGeometry g;
    g.Left = WholeNumber(Read(iniFile, section, "Left"));
    g.Top = WholeNumber(Read(iniFile, section, "Top"));
    g.Width = WholeNumber(Read(iniFile, section, "Width"));
    g.Height = WholeNumber(Read(iniFile, section, "Height"));
    g.WindowState = WholeNumber(Read(iniFile, section, "Window State"));
    if (g.WindowState && (*g.WindowState < 0 || *g.WindowState > 2)) g.WindowState.reset();
    return g;
}

int ReadCheckPeriod(const QString& iniFile) { return ReadCheckPeriod(IniDocument::Load(iniFile)); }

int ReadCheckPeriod(const IniDocument& iniFile) {
    const QString value = Read(iniFile, kOptions, "Period between mail checking");
    // Whole numbers are taken first, as they stand, including 0 and negative ones. The second step
    // handles what is left: "2.5" gives 3, and "99999999999", too large for int, is held at
    // 2147483647.
    if (const auto whole = WholeNumber(value)) return *whole;
    if (const auto rounded = RoundedNumber(value, -2147483647L, 2147483647L)) return int(*rounded);
    return kDefaultCheckPeriod;
}

void ReadOptionValues(const QString& iniFile, const QString& dataFolder, Settings& settings) {
    ReadOptionValues(IniDocument::Load(iniFile), dataFolder, settings);
}

void ReadOptionValues(const IniDocument& iniFile, const QString& dataFolder, Settings& settings) {
    settings.SmtpGateway = Read(iniFile, kOptions, "SMTP Gateway");
    settings.ReplyToAddress = Read(iniFile, kOptions, "Reply to address");
    settings.FilledNoMailSound.clear();
    settings.FilledNewMailSound.clear();
    settings.NoMailSound = Read(iniFile, kOptions, "No mail sound");
    if (settings.NoMailSound.isEmpty())
        settings.NoMailSound = DefaultSound(dataFolder, "halvey2.wav", settings.FilledNoMailSound);
    settings.NewMailSound = Read(iniFile, kOptions, "New mail sound");
    if (settings.NewMailSound.isEmpty())
        settings.NewMailSound = DefaultSound(dataFolder, "mail2.wav", settings.FilledNewMailSound);
    settings.RealName = Read(iniFile, kOptions, "Real Name");
    settings.TextViewer = Read(iniFile, kOptions, "Text Viewer");
    if (settings.TextViewer.isEmpty()) settings.TextViewer = kDefaultTextViewer;
    const auto port = WholeNumber(Read(iniFile, kOptions, "POP3 Port"));
    settings.Pop3Port = port && *port >= 1 && *port <= 65535 ? *port : kDefaultPop3Port;
    const auto smtpPort = WholeNumber(Read(iniFile, kOptions, "SMTP Port"));
    settings.SmtpPort =
        smtpPort && *smtpPort >= 1 && *smtpPort <= 65535 ? *smtpPort : kDefaultSmtpPort;
    settings.SupportAddress = Read(iniFile, kOptions, "Support Address");
    if (settings.SupportAddress.isEmpty()) settings.SupportAddress = kDefaultSupportAddress;
    const auto idle = WholeNumber(Read(iniFile, kOptions, "Idle Disconnect Seconds"));
    settings.IdleSeconds =
        idle && *idle >= 0 && *idle <= kMaxIdleSeconds ? *idle : kDefaultIdleSeconds;
    const auto limit = WholeNumber(Read(iniFile, kOptions, "Attachment Limit MB"));
    settings.AttachmentLimitMb = limit && *limit >= 1 && *limit <= kMaxAttachmentLimitMb
                                     ? *limit
                                     : kDefaultAttachmentLimitMb;
    settings.Pop3Pipelining = true;
    ReadMark(iniFile, "POP3 Pipelining", settings.Pop3Pipelining);
}

void ReadAccount(const QString& iniFile, Settings& settings) {
    ReadAccount(IniDocument::Load(iniFile), settings);
}

void ReadAccount(const IniDocument& iniFile, Settings& settings) {
    settings.Account = Read(iniFile, kPersonal, "User Name");
    // A command cut at 127 characters would run something else. It serves while Password
    // Source is Command, or is missing (a command written on its own), as LoadAccounts reads
    // it.
    settings.PasswordCommand =
        iniFile.Value(kPersonal, QStringLiteral("Password Command")).trimmed();
    const QString source = Read(iniFile, kPersonal, "Password Source");
    if (!source.trimmed().isEmpty() && ParsePasswordSource(source) != PasswordSource::Command)
        settings.PasswordCommand.clear();
    const QString token = Read(iniFile, kPersonal, "Password Is Token");
    settings.PasswordIsToken = !token.isEmpty() && LeadingNumber(token) != 0;
}

void ReadOptionMarks(const QString& iniFile, OptionMarks& marks) {
    ReadOptionMarks(IniDocument::Load(iniFile), marks);
}

void ReadOptionMarks(const IniDocument& iniFile, OptionMarks& marks) {
    ReadMark(iniFile, "Connect", marks.Connect);
    ReadMark(iniFile, "Play Sounds", marks.PlaySounds);
    ReadMark(iniFile, "Activate Rules", marks.ActivateRules);
    ReadMark(iniFile, "Save Password", marks.SavePassword);
    ReadMark(iniFile, "Sort", marks.Sort);
    ReadMark(iniFile, "Show New Mail Box", marks.NewMailBox);
    ReadMark(iniFile, "Notify New Only", marks.NotifyNewOnly);
    ReadMark(iniFile, "Read In Text Viewer", marks.ReadInTextViewer);
}

namespace {
const QString kMessageList = QStringLiteral("Message List");

// Comma-separated whole numbers; nullopt unless there are exactly `count` of them.
std::optional<QList<int>> NumberList(const QString& text, int count) {
    const QStringList parts = text.split(u',');
    if (parts.size() != count) return std::nullopt;
    QList<int> numbers;
    for (const QString& part : parts) {
        const std::optional<int> n = WholeNumber(part);
        if (!n) return std::nullopt;
        numbers.append(*n);
    }
    return numbers;
}

QString JoinNumbers(const QList<int>& numbers) {
    QStringList parts;
    for (int n : numbers) parts.append(QString::number(n));
    return parts.join(u',');
}
}  // namespace

ListLayout ReadListLayout(const IniDocument& iniFile) {
    ListLayout layout;
    if (const auto order = NumberList(Read(iniFile, kMessageList, "Columns"), kListLayoutColumns)) {
        QList<int> sorted = *order;
        std::sort(sorted.begin(), sorted.end());
        if (sorted == ListLayout{}.Order) layout.Order = *order;
    }
    if (const auto widths = NumberList(Read(iniFile, kMessageList, "Widths"), kListLayoutColumns)) {
        if (std::all_of(widths->begin(), widths->end(),
                        [](int w) { return w > 0 && w <= kMaxColumnTwips; }))
            layout.WidthsTwips = *widths;
    }
    if (const auto column = WholeNumber(Read(iniFile, kMessageList, "Sort Column"));
        column && *column >= 0 && *column < kListLayoutColumns)
        layout.SortColumn = *column;
    if (const QString down = Read(iniFile, kMessageList, "Sort Descending"); !down.isEmpty())
        layout.SortDescending = LeadingNumber(down) != 0;
    return layout;
}

void WriteListLayout(IniDocument& iniFile, const ListLayout& layout) {
    Write(iniFile, kMessageList, "Columns", JoinNumbers(layout.Order));
    Write(iniFile, kMessageList, "Widths", JoinNumbers(layout.WidthsTwips));
    Write(iniFile, kMessageList, "Sort Column", QString::number(layout.SortColumn));
    Write(iniFile, kMessageList, "Sort Descending", OnOff(layout.SortDescending));
}

void ReadMailProgram(const QString& iniFile, Settings& settings) {
    ReadMailProgram(IniDocument::Load(iniFile), settings);
}

void ReadMailProgram(const IniDocument& iniFile, Settings& settings) {
    settings.MailProgram = Read(iniFile, kOptions, "Mail Program");
}

QString StoredPassword(const QString& clear) {
    bool latin1 = true;
    // Looks at UTF-16 units; the surrogates of characters outside the basic plane are above 0xFF,
    // so these count as beyond Latin-1 too. An empty password leaves `latin1` true and takes the
    // short path.
    for (const QChar c : clear) latin1 = latin1 && c.unicode() <= 0xFF;
    if (latin1) return HexEncode(XorWithKey(clear, PasswordKey));
    // Turning the bytes back into a string with fromLatin1 gives one character per byte, so the
    // scrambling and the two digits per character work as for a Latin-1 password. A lone euro sign
    // becomes EF BB BF E2 82 AC, six characters and twelve digits.
    const QByteArray bytes = QByteArray(kUtf8Mark) + clear.toUtf8();
    return HexEncode(XorWithKey(QString::fromLatin1(bytes), PasswordKey));
}

QString ClearPassword(const QString& stored) {
    const QString clear = XorWithKey(HexDecode(stored), PasswordKey);
    // A Latin-1 password can itself begin with these three characters. It is told apart only by
    // what follows: when the rest is not valid UTF-8, the text is returned unchanged, mark
    // included.
    if (clear.startsWith(QLatin1String(kUtf8Mark))) {
        // Stateless makes a sequence broken off at the end count as an error instead of being held
        // for a next call. hasError must be asked after the text has been produced, since that is
        // when the decoding happens.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(clear.mid(3).toLatin1());
        if (!utf8.hasError()) return text;
    }
    return clear;
}

bool StorePassword(const QString& iniFile, const QString& clear) {
    IniDocument file = IniDocument::Load(iniFile);
    const QString stored = StoredPassword(clear);
    Write(file, kPersonal, "Password", stored);
    // Goes out in the same Save as the password, so the file does not hold a new stored form
    // without the word that makes RestorePassword decode it.
    if (!stored.isEmpty()) Write(file, kProgram, "Ver", QStringLiteral("New"));
    return file.Save();
}

// The prefixes keep the POP3 and SMTP entries apart even if account and gateway were the same
// text. A changed account gives a new key, and the entry under the old one is no longer found.
QString Pop3KeyringKey(const QString& account) { return QStringLiteral("pop3:") + account; }

QString SmtpKeyringKey(const QString& gateway) { return QStringLiteral("smtp:") + gateway; }

bool SavePassword(const Settings& settings, const QString& clear) {
    IniDocument file = IniDocument::Load(settings.IniFilePath);
    SavePassword(file, settings, clear);
    return file.Save();
}

void SavePassword(IniDocument& file, const Settings& settings, const QString& clear) {
    Keyring* keyring = settings.PasswordKeyring;
    const QString key = Pop3KeyringKey(settings.Account);
    if (keyring && (clear.isEmpty() ? keyring->Remove(key) : keyring->Write(key, clear))) {
        Write(file, kPersonal, "Password", QString());
        if (!clear.isEmpty()) Write(file, kProgram, "Ver", QStringLiteral("New"));
        return;
    }
    const QString stored = StoredPassword(clear);
    Write(file, kPersonal, "Password", stored);
    if (!stored.isEmpty()) Write(file, kProgram, "Ver", QStringLiteral("New"));
}

bool PasswordGoesToFile(const Settings& settings) {
    return !settings.PasswordKeyring || !settings.PasswordKeyring->Answers();
}

QString PasswordInFileText(const QString& iniFile) {
    return QObject::tr("No keyring answers on this desktop, so the saved password is kept in the "
                       "settings file %1, scrambled but not encrypted: anyone who can read the "
                       "file can recover it. Only you can read the file.")
        .arg(QDir::toNativeSeparators(ResolveSettingsPath(iniFile)));
}

void ForgetPassword(const Settings& settings) {
    IniDocument file = IniDocument::Load(settings.IniFilePath);
    ForgetPassword(file, settings);
    file.Save();
}

void ForgetPassword(IniDocument& file, const Settings& settings) {
    Write(file, kPersonal, "Password", QString());
    Write(file, kPersonal, "SMTP Password", QString());
    if (!settings.PasswordKeyring) return;
    settings.PasswordKeyring->Remove(Pop3KeyringKey(settings.Account));
    settings.PasswordKeyring->Remove(SmtpKeyringKey(settings.SmtpGateway));
}

bool RestorePassword(const QString& iniFile, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails) {
    IniDocument file = IniDocument::Load(iniFile);
    return RestorePassword(file, savePasswordOn, settings, prompts, openPersonalDetails);
}

bool RestorePassword(IniDocument& iniFile, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails) {
    // Whole: the stored form is twice as long as the password.
    const QString stored = iniFile.Value(kPersonal, QStringLiteral("Password"));
    // The file's password comes first, and the keyring is asked only when the file has none.
    // PopPassword is assigned in either case, so no earlier value stays behind.
    if (Read(iniFile, kProgram, "Ver") == QLatin1String("New")) {
        settings.PopPassword = ClearPassword(stored);
        if (stored.isEmpty() && savePasswordOn && settings.PasswordKeyring)
            settings.PopPassword =
                settings.PasswordKeyring->Read(Pop3KeyringKey(settings.Account)).value_or(QString());
        return false;
    }
    // A fresh file with Save password off ends here: there is nothing to enter again, so no notice
    // appears and Ver is not written.
    if (stored.isEmpty() && !savePasswordOn) return false;
    prompts.Beep();
    prompts.MessageBox(kAppTitle, VersionNoticeText(), MsgIcon::Exclamation);
    Write(iniFile, kProgram, "Ver", QStringLiteral("New"));
    // Saved before the dialog opens because functions such as StorePassword load the file for
    // themselves and would not see a change held only in this document. It also keeps the notice
    // from returning at the next start if the dialog is cancelled.
    iniFile.Save();
    if (openPersonalDetails) openPersonalDetails();
    return true;
}

void LoadSettings(const QStringList& arguments, Settings& settings, OptionMarks& marks,
                  StoredGeometry& geometry, Prompts& prompts,
                  const std::function<void()>& openPersonalDetails) {
    settings.IniFilePath = ChooseIniFilePath(arguments);
    IniDocument ini = IniDocument::Load(settings.IniFilePath);
    geometry = ReadWindowPosition(ini);
    settings.CheckPeriod = ReadCheckPeriod(ini);
    // The order from here on matters. The option values supply the gateway and the next call the
    // account, which name the keyring entries; the marks supply SavePassword for RestorePassword.
    // That one comes last, since it may open a dialog, which then finds the other settings filled
    // in. PasswordKeyring is not set here, so the caller sets it beforehand.
    ReadOptionValues(ini, ProgramDataFolder(), settings);
    ReadAccount(ini, settings);
    ReadOptionMarks(ini, marks);
    ReadMailProgram(ini, settings);
    ReadSecurityValues(ini, settings);
    RestorePassword(ini, marks.SavePassword, settings, prompts, openPersonalDetails);
}

// `smtp` matters only for StartTls, whose word differs between the protocols. ParseSecurity
// accepts both words for either protocol.
QString SecurityValue(Security security, bool smtp) {
    switch (security) {
        case Security::Tls:
            return QStringLiteral("TLS");
        case Security::StartTls:
            return smtp ? QStringLiteral("STARTTLS") : QStringLiteral("STLS");
        case Security::None:
            break;
    }
    return QStringLiteral("None");
}

std::optional<Security> ParseSecurity(const QString& value) {
    const QString word = value.trimmed().toUpper();
    if (word.isEmpty() || word == QLatin1String("NONE")) return Security::None;
    if (word == QLatin1String("TLS")) return Security::Tls;
    if (word == QLatin1String("STLS") || word == QLatin1String("STARTTLS"))
        return Security::StartTls;
    return std::nullopt;
}

QString UnknownSecurityText(const QString& iniFile, const QString& key, const QString& value,
                            bool smtp) {
    return UnknownSecurityText(iniFile, kOptions, key, value, smtp);
}

QString UnknownSecurityText(const QString& iniFile, const QString& section, const QString& key,
                            const QString& value, bool smtp) {
    return QObject::tr("The setting %1 in section [%2] of %3 is \"%4\", which this "
                       "program does not know. It must be %5, %6 or None.")
               .arg(key, section, QDir::toNativeSeparators(ResolveSettingsPath(iniFile)), value,
                    SecurityValue(Security::Tls, smtp), SecurityValue(Security::StartTls, smtp)) +
           kCR + kCR +
           QObject::tr("Nothing was sent to the mail server. Choose the security in Personal "
                       "Details.");
}

void ReadSecurityValues(const IniDocument& iniFile, Settings& settings) {
    auto security = [&](const char* key, bool smtp, Security& into, QString& error) {
        const QString value = Read(iniFile, kOptions, key);
        const std::optional<Security> known = ParseSecurity(value);
        into = known.value_or(Security::None);
        error = known ? QString()
                      : UnknownSecurityText(settings.IniFilePath, QLatin1String(key), value, smtp);
    };
    security("POP3 Security", false, settings.Pop3Security, settings.Pop3SecurityError);
    security("SMTP Security", true, settings.SmtpSecurity, settings.SmtpSecurityError);
    settings.SmtpUser = Read(iniFile, kPersonal, "SMTP User Name");
    settings.SmtpPassword.clear();
    if (Read(iniFile, kProgram, "Ver") == QLatin1String("New"))
        settings.SmtpPassword =
            ClearPassword(iniFile.Value(kPersonal, QStringLiteral("SMTP Password")));
    // Only this version writes the keyring, and only while Save password is on.
    if (settings.SmtpPassword.isEmpty() && settings.PasswordKeyring)
        settings.SmtpPassword =
            settings.PasswordKeyring->Read(SmtpKeyringKey(settings.SmtpGateway)).value_or(QString());
}

// The account is judged by its value, the other two keys by their presence: an empty "POP3 Port="
// line is enough to make the file count as not new.
bool IsNewAccount(const IniDocument& iniFile) {
    return Read(iniFile, kPersonal, "User Name").isEmpty() &&
           !iniFile.Has(kOptions, QStringLiteral("POP3 Security")) &&
           !iniFile.Has(kOptions, QStringLiteral("POP3 Port"));
}

void ApplySharedOptions(const Settings& from, Settings& to) {
    to.NoMailSound = from.NoMailSound;
    to.NewMailSound = from.NewMailSound;
    to.FilledNoMailSound = from.FilledNoMailSound;
    to.FilledNewMailSound = from.FilledNewMailSound;
    to.TextViewer = from.TextViewer;
    to.MailProgram = from.MailProgram;
    to.SupportAddress = from.SupportAddress;
    to.IdleSeconds = from.IdleSeconds;
    to.AttachmentLimitMb = from.AttachmentLimitMb;
    to.Pop3Pipelining = from.Pop3Pipelining;
    to.List = from.List;
}

QString SmtpLoginUser(const Settings& settings) {
    if (!settings.SmtpUser.isEmpty()) return settings.SmtpUser;
    const qsizetype at = settings.Account.lastIndexOf(u'@');
    return (at >= 0 ? settings.Account.left(at) : settings.Account).toLower();
}

QString SmtpLoginPassword(const Settings& settings) {
    // Decided apart from the user name: a separate SMTP user without a password of its own still
    // logs in with the POP3 password.
    return settings.SmtpPassword.isEmpty() ? settings.PopPassword : settings.SmtpPassword;
}

bool StoreConnectionSettings(const QString& iniFile, Settings& settings, bool savePassword) {
    IniDocument file = IniDocument::Load(iniFile);
    StoreConnectionSettings(file, settings, savePassword);
    return file.Save();
}

void StoreConnectionSettings(IniDocument& file, Settings& settings, bool savePassword) {
    settings.Pop3SecurityError.clear();
    settings.SmtpSecurityError.clear();
    Write(file, kOptions, "POP3 Port", QString::number(settings.Pop3Port));
    Write(file, kOptions, "POP3 Security", SecurityValue(settings.Pop3Security, false));
    Write(file, kOptions, "SMTP Port", QString::number(settings.SmtpPort));
    Write(file, kOptions, "SMTP Security", SecurityValue(settings.SmtpSecurity, true));
    Write(file, kPersonal, "SMTP User Name", settings.SmtpUser);
    // Written at close too; here as well, so that a program ended without its close (a
    // signal, a crash, a lost session) keeps what the user typed.
    WriteText(file, kOptions, "SMTP Gateway", settings.SmtpGateway);
    WriteText(file, kOptions, "Real Name", settings.RealName);
    WriteText(file, kOptions, "Reply to address", settings.ReplyToAddress);
    QString stored = savePassword ? StoredPassword(settings.SmtpPassword) : QString();
    // Saved in the keyring when there is one and it takes the password; the file then keeps
    // none.
    Keyring* keyring = settings.PasswordKeyring;
    const QString key = SmtpKeyringKey(settings.SmtpGateway);
    if (keyring && (!savePassword || settings.SmtpPassword.isEmpty()))
        keyring->Remove(key);
    else if (keyring && keyring->Write(key, settings.SmtpPassword))
        stored.clear();
    Write(file, kPersonal, "SMTP Password", stored);
    if (savePassword && !settings.SmtpPassword.isEmpty())
        Write(file, kProgram, "Ver", QStringLiteral("New"));
}

void WriteWindowPosition(const QString& iniFile, const QString& section, const TwipsRect& normal,
                         int state) {
    IniDocument file = IniDocument::Load(iniFile);
    WriteWindowPosition(file, section, normal, state);
    file.Save();
}

// `state` is written unchecked, but ReadWindowPosition accepts only 0 to 2, so another number
// would be ignored at the next start.
void WriteWindowPosition(IniDocument& iniFile, const QString& section, const TwipsRect& normal,
                         int state) {
    Write(iniFile, section, "Left", QString::number(normal.Left));
    Write(iniFile, section, "Width", QString::number(normal.Width));
    Write(iniFile, section, "Height", QString::number(normal.Height));
    Write(iniFile, section, "Top", QString::number(normal.Top));
    Write(iniFile, section, "Window State", QString::number(state));
}

bool SaveSettings(const QString& iniFile, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state) {
    // Loads the file anew, so the save builds on what SavePassword or StoreConnectionSettings
    // wrote during the run and not on the copy read at start-up.
    IniDocument file = IniDocument::Load(iniFile);
    SaveSettings(file, marks, settings, normal, state);
    return file.Save();
}

QString SettingsNotSavedText(const QString& iniFile) {
    // The name is resolved first because it may be the bare default name, which would not tell the
    // user where the file is.
    return QObject::tr("The settings could not be saved in %1 (the folder is not writable, the "
                       "disk is full, or the file could not be read when the program started).")
               .arg(QDir::toNativeSeparators(ResolveSettingsPath(iniFile))) +
           kCR + kCR + QObject::tr("The file has been left as it was.");
}

QString SettingsNotReadText(const QString& iniFile, IniDocument::Trouble trouble) {
    const QString path = QDir::toNativeSeparators(ResolveSettingsPath(iniFile));
    QString why;
    switch (trouble) {
        case IniDocument::Trouble::NotAFile:
            why = QObject::tr("The settings file %1 is not an ordinary file, so it was not read.")
                      .arg(path);
            break;
        case IniDocument::Trouble::TooLarge:
            why = QObject::tr("The settings file %1 is larger than a settings file can be (%2 MB "
                              "or %3 lines), so it was not read.")
                      .arg(path)
                      .arg(IniDocument::kMaxFileBytes / (1024 * 1024))
                      .arg(IniDocument::kMaxLines);
            break;
        case IniDocument::Trouble::Unreadable:
        case IniDocument::Trouble::None:
            why = QObject::tr("The settings file %1 could not be read.").arg(path);
            break;
    }
    return why + kCR + kCR +
           QObject::tr("The program goes on with the built-in settings and will not change the "
                       "file.");
}

void SaveSettings(IniDocument& iniFile, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state) {
    Write(iniFile, kOptions, "Connect", OnOff(marks.Connect));
    Write(iniFile, kOptions, "Play Sounds", OnOff(marks.PlaySounds));
    Write(iniFile, kOptions, "Activate Rules", OnOff(marks.ActivateRules));
    Write(iniFile, kOptions, "Save Password", OnOff(marks.SavePassword));
    Write(iniFile, kOptions, "Sort", OnOff(marks.Sort));
    Write(iniFile, kOptions, "Show New Mail Box", OnOff(marks.NewMailBox));
    Write(iniFile, kOptions, "Notify New Only", OnOff(marks.NotifyNewOnly));
    Write(iniFile, kOptions, "Read In Text Viewer", OnOff(marks.ReadInTextViewer));

    WriteText(iniFile, kOptions, "Mail Program", settings.MailProgram);
    WriteText(iniFile, kOptions, "Text Viewer", settings.TextViewer);
    WriteSound(iniFile, "No mail sound", settings.NoMailSound, settings.FilledNoMailSound);
    WriteSound(iniFile, "New mail sound", settings.NewMailSound, settings.FilledNewMailSound);
    Write(iniFile, kOptions, "Period between mail checking",
          QString::number(settings.CheckPeriod));
    WriteText(iniFile, kOptions, "Mail Program", settings.MailProgram);
    WriteText(iniFile, kOptions, "SMTP Gateway", settings.SmtpGateway);
    WriteText(iniFile, kOptions, "Real Name", settings.RealName);
    WriteText(iniFile, kOptions, "Reply to address", settings.ReplyToAddress);
    Write(iniFile, kOptions, "Idle Disconnect Seconds", QString::number(settings.IdleSeconds));
    WriteListLayout(iniFile, settings.List);

    WriteWindowPosition(iniFile, QStringLiteral("Position"), normal, state);
}

void ApplySavePasswordOption(const QString& iniFile, bool nowOn, Settings& settings,
                             const std::function<void()>& askPassword) {
    // A copy, so that the file name can be replaced without changing the caller's settings. The
    // keyring pointer is copied with it, so both refer to the same keyring.
    Settings target = settings;
    target.IniFilePath = iniFile;
    if (!nowOn) {
        ForgetPassword(target);
        return;
    }
    if (askPassword) askPassword();
    // The prompt sets the password in the caller's `settings`, after the copy was made, so it has
    // to be fetched again. If it is left empty, SavePassword removes the keyring entry or stores
    // an empty value.
    target.PopPassword = settings.PopPassword;
    SavePassword(target, settings.PopPassword);
}

}  // namespace kel
