// The program's settings: the values kept in the settings file and the rules for reading
// and writing them.
//
// This module knows the file's sections, keys, formats and defaults. It has no windows:
// the main window hands it the option check marks and the geometry it shows, and takes back
// what it reads. The start-up reading and the closing write each go through one IniDocument
// (platform/ini_file.h): the file is read once and written once, and never held open in
// between. The functions that take a file name read (or read and write) it for that call.
//
// The settings file is the user's own but may have been edited by hand or damaged: every
// value read here is untrusted. Garbage lines, duplicate keys (the first one wins), values
// cut at 127 characters and non-numeric numbers all give a usable value, never an error.
// The stored password is read whole; it is twice as long as the password. A value that was
// cut on reading and not changed since is never written back cut.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/ini_file.h"

namespace kel {

// The settings file's values as every reader and writer of it takes them (settings and
// accounts alike).
namespace stored {
// A value as the settings functions read it: cut at kIniValueMax characters.
QString Read(const IniDocument& file, const QString& section, const char* key);
void Write(IniDocument& file, const QString& section, const char* key, const QString& value);
// A text value the program may have read cut: left as the file holds it while it still
// equals what reading gives, so that a value nobody changed is never shortened.
void WriteText(IniDocument& file, const QString& section, const char* key,
               const QString& value);
}  // namespace stored

class Keyring;
class Prompts;

// The fixed key with which the stored POP3 password is scrambled. Changing it makes every
// stored password unreadable.
inline const QString PasswordKey = QStringLiteral("wyx");

// The bare settings-file name, placed in the per-user settings folder.
inline const QString kDefaultIniName = QStringLiteral("kelvadon.ini");

// Built-in text viewer: the desktop's opener for the file's type.
inline const QString kDefaultTextViewer = QStringLiteral("xdg-open");

// Built-in checking period, in minutes, and POP3 port (RFC 1939 section 3).
inline constexpr int kDefaultCheckPeriod = 20;
inline constexpr int kDefaultPop3Port = 110;

// How long a session the program opened by itself (the timer's check, Auto connect) stays
// open after its last command, in seconds, unless [Options] "Idle Disconnect Seconds" says
// otherwise (0 to kMaxIdleSeconds). Meanwhile the session holds the maildrop's lock (RFC
// 1939 section 8), so the user's other mail program can not fetch.
inline constexpr int kDefaultIdleSeconds = 60;
inline constexpr int kMaxIdleSeconds = 3600;

// The most that the files attached to one outgoing message may hold together, in MB of
// 1 048 576 bytes, unless [Options] "Attachment Limit MB" says otherwise (1 to
// kMaxAttachmentLimitMb). Many mail servers refuse messages over about 25 MB; the base64 of
// the files makes the message a third larger still.
inline constexpr int kDefaultAttachmentLimitMb = 25;
inline constexpr int kMaxAttachmentLimitMb = 1024;

// Built-in SMTP port (RFC 5321 section 4.5.4.2) and the address the Help menu's feedback
// messages go to, unless [Options] "SMTP Port" and "Support Address" say otherwise.
inline constexpr int kDefaultSmtpPort = 25;
inline const QString kDefaultSupportAddress = QStringLiteral("support@kelvadon.invalid");

// How a mail connection is protected. POP3: Tls is POP3S (TLS from the first byte, port 995),
// StartTls is "STLS required" (RFC 2595 on port 110), None is plain POP3. SMTP: Tls is
// implicit TLS (port 465, RFC 8314), StartTls is submission with STARTTLS (port 587, RFC
// 3207 and RFC 6409), None is plain SMTP without a login.
enum class Security { None, Tls, StartTls };
inline constexpr int kPop3sPort = 995;
inline constexpr int kSubmissionPort = 587;
inline constexpr int kSmtpsPort = 465;

// The value of [Options] "POP3 Security" / "SMTP Security": "TLS", "STLS" (POP3) or
// "STARTTLS" (SMTP), "None".
QString SecurityValue(Security security, bool smtp);
// Reads such a value, case and blanks ignored; "STLS" and "STARTTLS" both mean StartTls,
// and the empty value is None (a file without the key keeps the plain connection it always
// had). Any other value is nullopt: it is not taken as None, which would send the login in
// the clear.
std::optional<Security> ParseSecurity(const QString& value);
// The message for an unknown security value `value` of [Options] `key` in `iniFile`: it
// names the key and the value, the values allowed, and says that nothing was sent.
QString UnknownSecurityText(const QString& iniFile, const QString& key, const QString& value,
                            bool smtp);
// The same for a key of another section (an account's own, app/accounts.h).
QString UnknownSecurityText(const QString& iniFile, const QString& section, const QString& key,
                            const QString& value, bool smtp);

// Twips per inch: window geometry in the file is kept in twips.
inline constexpr int kTwipsPerInch = 1440;

// The message of the version notice: a password stored by an older version must be entered
// again once.
QString VersionNoticeText();

// The option check marks of the Options menu, as stored under [Options].
struct OptionMarks {
    bool Connect = true;        // Auto connect to mail server
    bool PlaySounds = true;     // Play sounds
    bool ActivateRules = true;  // Auto activate rules
    bool SavePassword = false;  // Save password
    bool Sort = false;          // Sort messages (stored only)
    bool NewMailBox = true;     // Show the message box for new mail ("Show New Mail Box")
    bool NotifyNewOnly = true;  // Notify only of new mail
    // Read in text viewer ("Read In Text Viewer"): Read message(s) and Read top open the
    // message file in the text viewer instead of the message window. Off in a file without it.
    bool ReadInTextViewer = false;
};

// A window's place, in twips (1/1440 inch), and its state: 0 normal, 1 minimised,
// 2 maximised. A field that is nullopt was missing in the file (or not a number).
struct StoredGeometry {
    std::optional<int> Left, Top, Width, Height, WindowState;
};

// A window's normal-state place, in twips: left and top of its frame, outer width and height.
struct TwipsRect {
    int Left = 0, Top = 0, Width = 0, Height = 0;
};

// The columns of the main window's message list as the user left them, kept in section
// [Message List]: "Columns", the logical columns (0 Subject, 1 From, 2 Date, 3 Size) in the
// order shown from left to right ("0,1,2,3"); "Widths", the columns' widths in twips in
// logical order ("2200,1400,2100,850"); "Sort Column", the logical column the list is sorted
// by when Sort messages is checked; "Sort Descending", on/off. A file without the section
// (written before the list had columns), or with a value that is not of this form, gives
// the built-in layout for that value.
inline constexpr int kListLayoutColumns = 4;
// Widest column the file may give (about 1.4 m at 96 dpi); a wider one is taken as no width.
inline constexpr int kMaxColumnTwips = 1440 * 50;
struct ListLayout {
    QList<int> Order = {0, 1, 2, 3};
    QList<int> WidthsTwips = {2200, 1400, 2100, 850};
    int SortColumn = 2;
    bool SortDescending = false;
    bool operator==(const ListLayout&) const = default;
};

// The program-wide settings values. One instance lives as long as the main window.
struct Settings {
    QString IniFilePath = kDefaultIniName;
    int CheckPeriod = kDefaultCheckPeriod;  // minutes between automatic checks
    QString SmtpGateway;
    QString ReplyToAddress;
    QString NoMailSound;
    QString NewMailSound;
    QString RealName;
    QString TextViewer;
    QString MailProgram;
    QString Account;      // user@host
    // The From address of the account's messages; "" : the login's (AccountAddress of
    // Account). Set from the account's Mail Address (ApplyFirstAccount, ApplyAccount).
    QString MailAddress;
    QString PopPassword;  // in clear, only in memory
    // [Personal] Password Command (read whole, never cut): a command line whose first line of
    // output is the secret of each login, POP3 and SMTP (mailbox/login_secret.h); empty: the
    // password typed or saved. Its output is kept nowhere.
    QString PasswordCommand;
    // [Personal] Password Is Token ("-1" on, "0" or missing off): the secret is an OAuth2
    // access token, and the logins use SASL OAUTHBEARER or XOAUTH2.
    bool PasswordIsToken = false;
    int Pop3Port = kDefaultPop3Port;  // [Options] POP3 Port; missing, empty or invalid gives 110
    int SmtpPort = kDefaultSmtpPort;  // [Options] SMTP Port; missing, empty or invalid gives 25
    QString SupportAddress = kDefaultSupportAddress;  // [Options] Support Address
    Security Pop3Security = Security::None;           // [Options] POP3 Security
    Security SmtpSecurity = Security::None;           // [Options] SMTP Security
    // Not empty while the file's POP3 Security / SMTP Security holds a value that is not
    // known (UnknownSecurityText): no connection of that kind is made, and the message is
    // shown instead. The Security above is None meanwhile.
    QString Pop3SecurityError;
    QString SmtpSecurityError;
    int IdleSeconds = kDefaultIdleSeconds;            // [Options] Idle Disconnect Seconds
    // [Options] Attachment Limit MB; missing, empty or invalid gives the default. Only read;
    // a file without the key stays without it.
    int AttachmentLimitMb = kDefaultAttachmentLimitMb;
    // [Options] POP3 Pipelining ("-1" on, "0" off; missing or empty: on): whether a check
    // may send its header commands several at a time to a server that lists PIPELINING.
    // Only read; a file without the key stays without it.
    bool Pop3Pipelining = true;
    // [Personal] SMTP User Name and SMTP Password (stored as the POP3 password is). Empty:
    // the POP3 account's (SmtpLoginUser, SmtpLoginPassword). The password is in clear only
    // in memory.
    QString SmtpUser;
    QString SmtpPassword;
    // The sound paths that ReadOptionValues filled in itself, because the file had none,
    // while the files they name were missing (a data folder not built or not installed).
    // SaveSettings does not write such a path back as long as it is unchanged, so a later
    // start finds the data once it is there.
    QString FilledNoMailSound;
    QString FilledNewMailSound;
    // [Message List]: the list's columns (ListLayout).
    ListLayout List;
    // Where Save password keeps the passwords: the desktop's keyring, or null for the
    // settings file (the stored form under [Personal]). Not owned; outlives the settings.
    Keyring* PasswordKeyring = nullptr;
};

// Copies into `to` the values of `from` that every account shares (the sounds, the text
// viewer, the mail program, the support address, the idle time, the attachment limit, POP3
// pipelining and the list's layout), leaving `to`'s own account values and file as they are.
void ApplySharedOptions(const Settings& from, Settings& to);

// The attachment limit of `settings` in bytes.
inline qint64 AttachmentLimitBytes(const Settings& settings) {
    return qint64(settings.AttachmentLimitMb) << 20;
}

// --- Units ---------------------------------------------------------------------------------

// Converts between twips and pixels at `dpi` logical dots per inch, rounding to the nearest
// whole unit. A `dpi` that is not positive is taken as 96. Results are clamped to the range
// Qt accepts for window coordinates (+-16777215 pixels).
int TwipsToPixels(int twips, double dpi);
int PixelsToTwips(int pixels, double dpi);

// --- Reading -------------------------------------------------------------------------------

// The settings file for this run: the first command-line argument when it is not empty and
// names an existing, non-empty file, made absolute against the current folder (so that a
// bare name on the command line stays the file in the current folder for the whole run),
// otherwise kDefaultIniName (a bare name, kept in the settings folder). Blanks in the
// argument are kept. The argument is the user's own choice of file; it is never run or
// parsed.
QString ChooseIniFilePath(const QStringList& arguments);

// Section `section` (Position for the main window, Send Position for the compose window):
// Left, Top, Width, Height and Window State. A missing or empty value, or one that is not a
// whole number, is nullopt; a Window State other than 0, 1 or 2 is nullopt too.
StoredGeometry ReadWindowPosition(const QString& iniFile,
                                  const QString& section = QStringLiteral("Position"));
StoredGeometry ReadWindowPosition(const IniDocument& file,
                                  const QString& section = QStringLiteral("Position"));

// Options / Period between mail checking: a whole number as it stands; a decimal number is
// rounded to the nearest minute; empty, missing or non-numeric gives kDefaultCheckPeriod.
int ReadCheckPeriod(const QString& iniFile);
int ReadCheckPeriod(const IniDocument& file);

// Options / SMTP Gateway, Reply to address, No mail sound, New mail sound, Real Name, Text
// Viewer, POP3 Port, SMTP Port, Support Address, Idle Disconnect Seconds, Attachment Limit MB
// and POP3 Pipelining (read as the option marks are, missing or empty: on) into `settings`.
// The sounds default to `dataFolder` + "/halvey2.wav" and + "/mail2.wav", the viewer to kDefaultTextViewer; a POP3
// or SMTP Port that is missing, empty or not a whole number from 1 to 65535 gives
// kDefaultPop3Port or kDefaultSmtpPort; an empty Support Address gives
// kDefaultSupportAddress; an idle time that is not a whole number from 0 to kMaxIdleSeconds
// gives kDefaultIdleSeconds; an attachment limit that is not a whole number from 1 to
// kMaxAttachmentLimitMb gives kDefaultAttachmentLimitMb. A default sound whose file is missing is also kept in
// Settings::FilledNoMailSound or FilledNewMailSound.
void ReadOptionValues(const QString& iniFile, const QString& dataFolder, Settings& settings);
void ReadOptionValues(const IniDocument& file, const QString& dataFolder, Settings& settings);

// Personal / User Name into Settings::Account, and Password Command and Password Is Token
// into Settings::PasswordCommand (whole) and PasswordIsToken (read as the option marks are).
void ReadAccount(const QString& iniFile, Settings& settings);
void ReadAccount(const IniDocument& file, Settings& settings);

// Options / Connect, Play Sounds, Activate Rules, Save Password, Sort, Show New Mail Box,
// Notify New Only and Read In Text Viewer:
// the leading number
// of a value decides (0 off, anything else on, text that does not start with a number
// off); an empty or missing value keeps the mark in `marks` as it is.
void ReadOptionMarks(const QString& iniFile, OptionMarks& marks);
void ReadOptionMarks(const IniDocument& file, OptionMarks& marks);

// Options / Mail Program into Settings::MailProgram.
// Section [Message List] (ListLayout): each value that is missing or not of its form keeps
// the built-in one.
ListLayout ReadListLayout(const IniDocument& file);
void WriteListLayout(IniDocument& file, const ListLayout& layout);

void ReadMailProgram(const QString& iniFile, Settings& settings);
void ReadMailProgram(const IniDocument& file, Settings& settings);

// The stored form of a password: XorWithKey with PasswordKey, then HexEncode (two
// upper-case digits per character). "" for "". A password within Latin-1 is taken one
// character per byte, as it always was. One with a character beyond Latin-1 is taken as
// its UTF-8 bytes behind the three bytes of the UTF-8 byte order mark (EF BB BF), so that
// it can be told apart when it is read back.
QString StoredPassword(const QString& clear);
// The clear password of a stored form: the bytes after a leading EF BB BF are read as
// UTF-8 when they are valid UTF-8, and every other stored form one character per byte.
// Invalid hexadecimal is read leniently (HexDecode) and simply gives a wrong password.
QString ClearPassword(const QString& stored);

// Stores `clear` as Personal / Password (its stored form) and, when that is not empty,
// Program / Ver = "New", because this version's stored form is the current one. Returns
// false when the file could not be written.
bool StorePassword(const QString& iniFile, const QString& clear);

// --- Saved passwords in the keyring ----------------------------------------------------------
// With Settings::PasswordKeyring set, a saved password lives in the keyring under a key made
// from what it opens, and the file's Personal / Password stays empty. Where the keyring does
// not take it, the settings file holds it as before. A password found in the file (stored
// by an earlier version, or while no keyring answered) is still read, and moves into the
// keyring when the user stores a password next (Personal Details, Save password): there a
// prompt of the keyring's own is expected. The closing save never calls the keyring.

// The keyring entry of the POP3 password of `account` (user@host).
QString Pop3KeyringKey(const QString& account);
// The keyring entry of the SMTP password for `gateway`. The SMTP password (Personal / SMTP
// Password in the file) is saved by StoreConnectionSettings, read by ReadSecurityValues,
// moved by SaveSettings and forgotten by ForgetPassword in the same way.
QString SmtpKeyringKey(const QString& gateway);

// Saves the POP3 password `clear` of Settings::Account: in the keyring when there is one and
// it takes the password, writing Personal / Password = "" and Program / Ver = "New" (an
// empty `clear` removes the entry); otherwise as StorePassword(iniFile, clear). Returns
// false when neither could be written.
bool SavePassword(const Settings& settings, const QString& clear);
// The same writes on a document that the caller saves.
void SavePassword(IniDocument& file, const Settings& settings, const QString& clear);
// True when a password saved now goes to the settings file: there is no keyring, or it does
// not answer (Keyring::Answers, which may wait for its first answer once).
bool PasswordGoesToFile(const Settings& settings);
// What the dialogs that ask for a password to save say when it goes to the settings file:
// where it is kept, and how (scrambled, not encrypted; the file is the user's own).
QString PasswordInFileText(const QString& iniFile);

// Forgets the saved POP3 and SMTP passwords: Personal / Password and SMTP Password = "" and,
// with a keyring, their entries are removed.
void ForgetPassword(const Settings& settings);
void ForgetPassword(IniDocument& file, const Settings& settings);

// The stored password at start-up. When Program / Ver is "New", decodes Personal /
// Password into Settings::PopPassword; when that is empty, `savePasswordOn` is set and
// there is a keyring, PopPassword is the keyring's entry for the account (empty when it has
// none). Otherwise, when a password is stored or
// `savePasswordOn` is set, shows the version notice (beep, exclamation, the program's
// title), writes Program / Ver = "New" and calls `openPersonalDetails` (the modal personal
// details dialog), leaving PopPassword empty for that dialog to set; when neither holds,
// does nothing. Returns true when the notice was shown.
// The password is read whole (it is not cut at 127 characters). The document version
// writes Ver through `file` and saves it at once, before the dialog opens.
bool RestorePassword(const QString& iniFile, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails);
bool RestorePassword(IniDocument& file, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails);

// The whole start-up reading for a caller without a window, in the program's order:
// choose the file, read section Position into `geometry`, the period, the option values
// (sounds from ProgramDataFolder()), the account, the marks, the mail program and the
// password. The file is read once. The main window runs the same steps itself, interleaved
// with its own start-up.
void LoadSettings(const QStringList& arguments, Settings& settings, OptionMarks& marks,
                  StoredGeometry& geometry, Prompts& prompts,
                  const std::function<void()>& openPersonalDetails);

// [Options] POP3 Security and SMTP Security (ParseSecurity; an unknown value fills in
// Settings::Pop3SecurityError / SmtpSecurityError), [Personal] SMTP User Name and,
// when Program / Ver is "New", SMTP Password (decoded with ClearPassword) into `settings`;
// with no SMTP Password in the file and a keyring, the keyring's entry for
// Settings::SmtpGateway (read after the option values).
void ReadSecurityValues(const IniDocument& file, Settings& settings);

// True for a settings file that holds no account yet, no POP3 Security and no POP3 Port
// (a file that names a port without a security means plain POP3 on it): the personal
// details dialog then offers TLS (POP3S on 995, SMTP with STARTTLS on 587) for the new
// account.
bool IsNewAccount(const IniDocument& file);

// The user name and password of the SMTP login: the settings of their own when set, else
// the POP3 account's user (AccountUser, lower case, as USER sends it) and password.
QString SmtpLoginUser(const Settings& settings);
QString SmtpLoginPassword(const Settings& settings);

// Writes the connection settings of the personal details dialog to `iniFile` at once:
// [Options] POP3 Port, POP3 Security, SMTP Port, SMTP Security, SMTP Gateway, Real Name,
// Reply to address, [Personal] SMTP User Name,
// and SMTP Password as its stored form when `savePassword` is set, else empty; with a keyring
// that takes it, the SMTP password goes there instead and the file's value is empty (without
// `savePassword`, or with no SMTP password, the keyring's entry is removed). The security
// values written replace unknown ones: Settings::Pop3SecurityError and SmtpSecurityError
// are cleared. False when the file could not be written.
bool StoreConnectionSettings(const QString& iniFile, Settings& settings, bool savePassword);
// The same writes on a document that the caller saves.
void StoreConnectionSettings(IniDocument& file, Settings& settings, bool savePassword);

// --- Writing -------------------------------------------------------------------------------

// Section `section`: Left, Width, Height, Top from `normal` and Window State `state`, in
// that order.
void WriteWindowPosition(const QString& iniFile, const QString& section, const TwipsRect& normal,
                         int state);
void WriteWindowPosition(IniDocument& file, const QString& section, const TwipsRect& normal,
                         int state);

// What the main window writes when it closes, in this order: the marks as "-1"/"0";
// Mail Program, Text Viewer, No mail sound, New mail sound, Period between mail checking,
// Mail Program again, SMTP Gateway, Real Name, Reply to address, Idle Disconnect Seconds;
// section [Message List] from Settings::List; then section Position
// from `normal` (the last normal-state geometry) and `state`. The account and the password
// are not written here, and the keyring is not called (it may wait on a prompt). A text
// value that still equals what reading the file gives (cut at 127 characters) is left as the file holds it, and a sound path in
// Settings::FilledNoMailSound / FilledNewMailSound is not written. The file is read once
// and written once. Returns false when the file could not be written (a folder that is not
// writable, a full disk) or was not read whole at the start; the old file is then left as it
// was, and the caller tells the user (SettingsNotSavedText).
bool SaveSettings(const QString& iniFile, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state);
// The same on a document that the caller saves.
void SaveSettings(IniDocument& file, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state);

// The message for a settings file `iniFile` that was not read (`trouble`, not None): what
// it is, and that the program goes on with the built-in settings and leaves the file alone.
QString SettingsNotReadText(const QString& iniFile, IniDocument::Trouble trouble);

// The message for settings that could not be written to `iniFile`.
QString SettingsNotSavedText(const QString& iniFile);

// The Save password menu item, after its check mark has been switched to `nowOn`: off
// forgets the saved password (ForgetPassword); on calls `askPassword` (the modal password
// prompt, which sets Settings::PopPassword) and then saves PopPassword as the prompt left
// it (SavePassword).
void ApplySavePasswordOption(const QString& iniFile, bool nowOn, Settings& settings,
                             const std::function<void()>& askPassword);

}  // namespace kel
