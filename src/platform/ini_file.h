// Sectioned key=value settings files.
//
// The format is the common one: "[Section]" lines open a section, "key=value" lines give a
// value, anything else (comments, blank lines, garbage) is kept as it stands and ignored.
// Section and key names match regardless of case (ASCII case folding); the first matching
// section and, within it, the first matching key win. Values are taken from after the first
// "=" to the end of the line, with blanks around key and value removed; lines starting with
// ";" or "#" are comments. Each line is read as UTF-8 (a line that is not valid UTF-8 is read
// as Latin-1). A write keeps every line it does not change byte for byte and writes the
// lines it adds or changes as UTF-8, lines ending in LF.
#pragma once

#include <QString>

namespace kel {

// The per-user settings folder: $XDG_CONFIG_HOME/kelvadon, else ~/.config/kelvadon.
QString SettingsFolder();

// A path with a directory part is returned unchanged; a bare file name is placed in
// SettingsFolder().
QString ResolveSettingsPath(const QString& fileName);

// The value of section/key in `fileName` (resolved as above), or "" when the file, section
// or key is missing or the file cannot be read. Never throws.
QString ProfileRead(const QString& fileName, const QString& section, const QString& key);

// Sets section/key to `value` in `fileName`, adding the section at the end and the key at
// the end of its section when missing, and keeping every other line. The file is written
// to a new file beside it and renamed over the old one, so a crash never leaves half a
// file; the result is readable by its owner only (0600) because it may hold the stored
// password. The folder is created when missing (mode 0700). Returns false when the write
// failed, when an existing file could not be read (it is then left alone), or when the
// section or key is empty, holds a line break, or could not be read back as the same name
// (a "]" in a section, a "=" in a key). Blanks around section and key are ignored.
// `value` must not hold a line break; each one is replaced by a blank.
bool ProfileWrite(const QString& fileName, const QString& section, const QString& key,
                  const QString& value);

}  // namespace kel
