#include "app/settings.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

#include "platform/data_dir.h"
#include "platform/prompts.h"
#include "text/helpers.h"

namespace kel {

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kPersonal = QStringLiteral("Personal");
const QString kProgram = QStringLiteral("Program");

constexpr double kFallbackDpi = 96.0;
constexpr long kMaxCoordinate = 16777215;  // QWIDGETSIZE_MAX

QString Read(const QString& ini, const QString& section, const char* key) {
    return ReadIniValue(ini, section, QLatin1String(key));
}

void Write(const QString& ini, const QString& section, const char* key, const QString& value) {
    WriteIniValue(ini, section, QLatin1String(key), value);
}

// A whole number written in decimal, with blanks around it allowed; nullopt otherwise.
std::optional<int> WholeNumber(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// A decimal number ("7", "2.5", " 3 "), rounded to the nearest whole number and held within
// `lowest`..`highest`; nullopt when the text is not a finite number.
std::optional<long> RoundedNumber(const QString& text, long lowest, long highest) {
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = c.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    const double held = std::clamp(value, double(lowest), double(highest));
    return std::lround(held);
}

void ReadMark(const QString& ini, const char* key, bool& mark) {
    const QString value = Read(ini, kOptions, key);
    if (value.isEmpty()) return;
    mark = LeadingNumber(value) != 0;
}

QString OnOff(bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); }

double UsableDpi(double dpi) { return dpi > 0 && std::isfinite(dpi) ? dpi : kFallbackDpi; }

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

int TwipsToPixels(int twips, double dpi) {
    return ClampedCoordinate(double(twips) * UsableDpi(dpi) / kTwipsPerInch);
}

int PixelsToTwips(int pixels, double dpi) {
    // Twips of a valid coordinate always fit in an int at any usual DPI; hold them anyway.
    const double twips = double(pixels) * kTwipsPerInch / UsableDpi(dpi);
    return int(std::lround(std::clamp(twips, -2147483647.0, 2147483647.0)));
}

QString ChooseIniFilePath(const QStringList& arguments) {
    if (!arguments.isEmpty() && !arguments.first().isEmpty() && FileExists(arguments.first()))
        return arguments.first();
    return kDefaultIniName;
}

StoredGeometry ReadWindowPosition(const QString& iniFile, const QString& section) {
    StoredGeometry g;
    g.Left = WholeNumber(Read(iniFile, section, "Left"));
    g.Top = WholeNumber(Read(iniFile, section, "Top"));
    g.Width = WholeNumber(Read(iniFile, section, "Width"));
    g.Height = WholeNumber(Read(iniFile, section, "Height"));
    g.WindowState = WholeNumber(Read(iniFile, section, "Window State"));
    if (g.WindowState && (*g.WindowState < 0 || *g.WindowState > 2)) g.WindowState.reset();
    return g;
}

int ReadCheckPeriod(const QString& iniFile) {
    const QString value = Read(iniFile, kOptions, "Period between mail checking");
    if (const auto whole = WholeNumber(value)) return *whole;
    if (const auto rounded = RoundedNumber(value, -2147483647L, 2147483647L)) return int(*rounded);
    return kDefaultCheckPeriod;
}

void ReadOptionValues(const QString& iniFile, const QString& dataFolder, Settings& settings) {
    settings.SmtpGateway = Read(iniFile, kOptions, "SMTP Gateway");
    settings.ReplyToAddress = Read(iniFile, kOptions, "Reply to address");
    settings.NoMailSound = Read(iniFile, kOptions, "No mail sound");
    if (settings.NoMailSound.isEmpty()) settings.NoMailSound = dataFolder + "/halvey2.wav";
    settings.NewMailSound = Read(iniFile, kOptions, "New mail sound");
    if (settings.NewMailSound.isEmpty()) settings.NewMailSound = dataFolder + "/mail2.wav";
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
}

void ReadAccount(const QString& iniFile, Settings& settings) {
    settings.Account = Read(iniFile, kPersonal, "User Name");
}

void ReadOptionMarks(const QString& iniFile, OptionMarks& marks) {
    ReadMark(iniFile, "Connect", marks.Connect);
    ReadMark(iniFile, "Play Sounds", marks.PlaySounds);
    ReadMark(iniFile, "Activate Rules", marks.ActivateRules);
    ReadMark(iniFile, "Save Password", marks.SavePassword);
    ReadMark(iniFile, "Sort", marks.Sort);
}

void ReadMailProgram(const QString& iniFile, Settings& settings) {
    settings.MailProgram = Read(iniFile, kOptions, "Mail Program");
}

QString StoredPassword(const QString& clear) { return HexEncode(XorWithKey(clear, PasswordKey)); }

QString ClearPassword(const QString& stored) { return XorWithKey(HexDecode(stored), PasswordKey); }

bool RestorePassword(const QString& iniFile, bool savePasswordOn, Settings& settings,
                     Prompts& prompts, const std::function<void()>& openPersonalDetails) {
    if (Read(iniFile, kProgram, "Ver") == QLatin1String("New")) {
        settings.PopPassword = ClearPassword(Read(iniFile, kPersonal, "Password"));
        return false;
    }
    if (Read(iniFile, kPersonal, "Password").isEmpty() && !savePasswordOn) return false;
    prompts.Beep();
    prompts.MessageBox(kAppTitle, VersionNoticeText(), MsgIcon::Exclamation);
    Write(iniFile, kProgram, "Ver", QStringLiteral("New"));
    if (openPersonalDetails) openPersonalDetails();
    return true;
}

void LoadSettings(const QStringList& arguments, Settings& settings, OptionMarks& marks,
                  StoredGeometry& geometry, Prompts& prompts,
                  const std::function<void()>& openPersonalDetails) {
    settings.IniFilePath = ChooseIniFilePath(arguments);
    const QString& ini = settings.IniFilePath;
    geometry = ReadWindowPosition(ini);
    settings.CheckPeriod = ReadCheckPeriod(ini);
    ReadOptionValues(ini, ProgramDataFolder(), settings);
    ReadAccount(ini, settings);
    ReadOptionMarks(ini, marks);
    ReadMailProgram(ini, settings);
    RestorePassword(ini, marks.SavePassword, settings, prompts, openPersonalDetails);
}

void WriteWindowPosition(const QString& iniFile, const QString& section, const TwipsRect& normal,
                         int state) {
    WriteIniValue(iniFile, section, QStringLiteral("Left"), QString::number(normal.Left));
    WriteIniValue(iniFile, section, QStringLiteral("Width"), QString::number(normal.Width));
    WriteIniValue(iniFile, section, QStringLiteral("Height"), QString::number(normal.Height));
    WriteIniValue(iniFile, section, QStringLiteral("Top"), QString::number(normal.Top));
    WriteIniValue(iniFile, section, QStringLiteral("Window State"), QString::number(state));
}

void SaveSettings(const QString& iniFile, const OptionMarks& marks, const Settings& settings,
                  const TwipsRect& normal, int state) {
    Write(iniFile, kOptions, "Connect", OnOff(marks.Connect));
    Write(iniFile, kOptions, "Play Sounds", OnOff(marks.PlaySounds));
    Write(iniFile, kOptions, "Activate Rules", OnOff(marks.ActivateRules));
    Write(iniFile, kOptions, "Save Password", OnOff(marks.SavePassword));
    Write(iniFile, kOptions, "Sort", OnOff(marks.Sort));

    Write(iniFile, kOptions, "Mail Program", settings.MailProgram);
    Write(iniFile, kOptions, "Text Viewer", settings.TextViewer);
    Write(iniFile, kOptions, "No mail sound", settings.NoMailSound);
    Write(iniFile, kOptions, "New mail sound", settings.NewMailSound);
    Write(iniFile, kOptions, "Period between mail checking",
          QString::number(settings.CheckPeriod));
    Write(iniFile, kOptions, "Mail Program", settings.MailProgram);
    Write(iniFile, kOptions, "SMTP Gateway", settings.SmtpGateway);
    Write(iniFile, kOptions, "Real Name", settings.RealName);
    Write(iniFile, kOptions, "Reply to address", settings.ReplyToAddress);

    WriteWindowPosition(iniFile, QStringLiteral("Position"), normal, state);
}

void ApplySavePasswordOption(const QString& iniFile, bool nowOn, Settings& settings,
                             const std::function<void()>& askPassword) {
    if (!nowOn) {
        Write(iniFile, kPersonal, "Password", QString());
        return;
    }
    if (askPassword) askPassword();
    Write(iniFile, kPersonal, "Password", StoredPassword(settings.PopPassword));
}

}  // namespace kel
