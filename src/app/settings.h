// The program's settings: the values kept in the settings file and the rules for reading
// and writing them.
//
// This module knows the file's sections, keys, formats and defaults. It has no windows:
// the main window hands it the option check marks and the geometry it shows, and takes back
// what it reads.
#pragma once

#include <QString>
#include <optional>

namespace kel {

// The fixed key with which the stored POP3 password is scrambled. Changing it makes every
// stored password unreadable.
inline const QString PasswordKey = QStringLiteral("wyx");

// The bare settings-file name, placed in the per-user settings folder.
inline const QString kDefaultIniName = QStringLiteral("kelvadon.ini");

// The option check marks of the Options menu, as stored under [Options].
struct OptionMarks {
    bool Connect = true;        // Auto connect to mail server
    bool PlaySounds = true;     // Play sounds
    bool ActivateRules = true;  // Auto activate rules
    bool SavePassword = false;  // Save password
    bool Sort = false;          // Sort messages (stored only)
};

// A window's place, in twips (1/1440 inch), and its state: 0 normal, 1 minimised,
// 2 maximised. A field that is nullopt was missing in the file.
struct StoredGeometry {
    std::optional<int> Left, Top, Width, Height, WindowState;
};

// The program-wide settings values. One instance lives as long as the main window.
struct Settings {
    QString IniFilePath = kDefaultIniName;
    int CheckPeriod = 20;  // minutes between automatic checks
    QString SmtpGateway;
    QString ReplyToAddress;
    QString NoMailSound;
    QString NewMailSound;
    QString RealName;
    QString TextViewer;
    QString MailProgram;
    QString Account;      // user@host
    QString PopPassword;  // in clear, only in memory
    int Pop3Port = 110;   // [Options] POP3 Port; missing or empty gives 110
};

}  // namespace kel
