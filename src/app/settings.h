// The program's settings: the values kept in the settings file and the rules for reading
// and writing them.
//
// This module knows the file's sections, keys, formats and defaults. It has no windows:
// the main window hands it the option check marks and the geometry it shows, and takes back
// what it reads. Every value is read or written by its own call (ReadIniValue and
// WriteIniValue, text/helpers.h); the file is never held open.
//
// The settings file is the user's own but may have been edited by hand or damaged: every
// value read here is untrusted. Garbage lines, duplicate keys (the first one wins), values
// cut at 127 characters and non-numeric numbers all give a usable value, never an error.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kel {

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

// Built-in SMTP port (RFC 5321 section 4.5.4.2) and the address the Help menu's feedback
// messages go to, unless [Options] "SMTP Port" and "Support Address" say otherwise.
inline constexpr int kDefaultSmtpPort = 25;
inline const QString kDefaultSupportAddress = QStringLiteral("support@kelvadon.invalid");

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
    QString PopPassword;  // in clear, only in memory
    int Pop3Port = kDefaultPop3Port;  // [Options] POP3 Port; missing, empty or invalid gives 110
    int SmtpPort = kDefaultSmtpPort;  // [Options] SMTP Port; missing, empty or invalid gives 25
    QString SupportAddress = kDefaultSupportAddress;  // [Options] Support Address
};

// --- Units ---------------------------------------------------------------------------------

// Converts between twips and pixels at `dpi` logical dots per inch, rounding to the nearest
// whole unit. A `dpi` that is not positive is taken as 96. Results are clamped to the range
// Qt accepts for window coordinates (+-16777215 pixels).
int TwipsToPixels(int twips, double dpi);
int PixelsToTwips(int pixels, double dpi);

// --- Reading -------------------------------------------------------------------------------

// The settings file for this run: the first command-line argument when it is not empty and
// names an existing, non-empty file (used unchanged), otherwise kDefaultIniName. The
// argument is the user's own choice of file; it is never run or parsed.
QString ChooseIniFilePath(const QStringList& arguments);

// Section `section` (Position for the main window, Send Position for the compose window):
// Left, Top, Width, Height and Window State. A missing or empty value, or one that is not a
// whole number, is nullopt; a Window State other than 0, 1 or 2 is nullopt too.
StoredGeometry ReadWindowPosition(const QString& iniFile,
                                  const QString& section = QStringLiteral("Position"));

// Options / Period between mail checking: a whole number as it stands; a decimal number is
// rounded to the nearest minute; empty, missing or non-numeric gives kDefaultCheckPeriod.
int ReadCheckPeriod(const QString& iniFile);

// Options / SMTP Gateway, Reply to address, No mail sound, New mail sound, Real Name, Text
// Viewer, POP3 Port, SMTP Port and Support Address into `settings`. The sounds default to
// `dataFolder` + "/halvey2.wav" and + "/mail2.wav", the viewer to kDefaultTextViewer; a POP3
// or SMTP Port that is missing, empty or not a whole number from 1 to 65535 gives
// kDefaultPop3Port or kDefaultSmtpPort; an empty Support Address gives
// kDefaultSupportAddress.
void ReadOptionValues(const QString& iniFile, const QString& dataFolder, Settings& settings);

// Personal / User Name into Settings::Account.
void ReadAccount(const QString& iniFile, Settings& settings);

// Options / Connect, Play Sounds, Activate Rules, Save Password and Sort: the leading number
// of a value decides (0 off, anything else on, text that does not start with a number
// off); an empty or missing value keeps the mark in `marks` as it is.
void ReadOptionMarks(const QString& iniFile, OptionMarks& marks);

// Options / Mail Program into Settings::MailProgram.
void ReadMailProgram(const QString& iniFile, Settings& settings);

// The stored form of a password: XorWithKey with PasswordKey, then HexEncode (two
// upper-case digits per character). "" for "".
QString StoredPassword(const QString& clear);
// The clear password of a stored form. Invalid hexadecimal is read leniently (HexDecode)
// and simply gives a wrong password.
QString ClearPassword(const QString& stored);

// The stored password at start-up. When Program / Ver is "New", decodes Personal /
// Password into Settings::PopPassword. Otherwise, when a password is stored or
// `savePasswordOn` is set, shows the version notice (beep, exclamation, the program's
// title), writes Program / Ver = "New" and calls `openPersonalDetails` (the modal personal
// details dialog), leaving PopPassword empty for that dialog to set; when neither holds,
// does nothing. Returns true when the notice was shown.
bool RestorePassword(const QString& iniFile, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails);

// The whole start-up reading for a caller without a window, in the program's order:
// choose the file, read section Position into `geometry`, the period, the option values
// (sounds from ProgramDataFolder()), the account, the marks, the mail program and the
// password. The main window runs the same steps itself, interleaved with its own start-up.
void LoadSettings(const QStringList& arguments, Settings& settings, OptionMarks& marks,
                  StoredGeometry& geometry, Prompts& prompts,
                  const std::function<void()>& openPersonalDetails);

// --- Writing -------------------------------------------------------------------------------

// Section `section`: Left, Width, Height, Top from `normal` and Window State `state`, in
// that order.
void WriteWindowPosition(const QString& iniFile, const QString& section, const TwipsRect& normal,
                         int state);

// What the main window writes when it closes, in this order: the five marks as "-1"/"0";
// Mail Program, Text Viewer, No mail sound, New mail sound, Period between mail checking,
// Mail Program again, SMTP Gateway, Real Name, Reply to address; then section Position
// from `normal` (the last normal-state geometry) and `state`. The account and the password
// are not written here. A failed write is not reported.
void SaveSettings(const QString& iniFile, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state);

// The Save password menu item, after its check mark has been switched to `nowOn`: off
// writes Personal / Password = "" (the stored password is forgotten); on calls
// `askPassword` (the modal password prompt, which sets Settings::PopPassword) and then
// writes the stored form of PopPassword as the prompt left it.
void ApplySavePasswordOption(const QString& iniFile, bool nowOn, Settings& settings,
                             const std::function<void()>& askPassword);

}  // namespace kel
