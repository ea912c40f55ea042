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

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVector>

namespace kel {

// The per-user settings folder: $XDG_CONFIG_HOME/kelvadon, else ~/.config/kelvadon.
QString SettingsFolder();

// A path with a directory part is returned unchanged; a bare file name is placed in
// SettingsFolder().
QString ResolveSettingsPath(const QString& fileName);

// Creates `folder` when missing, readable by its owner only (0700), with any missing parent
// folders (those with the usual mode). Returns true when the folder exists afterwards. The
// settings folder holds the stored password, so whichever file is written there first
// creates it with this call.
bool MakePrivateFolder(const QString& folder);

// One settings file held in memory: read once, looked up and changed any number of times,
// and written back once. Lookups and changes follow the rules above; a value is whole (no
// length cut). Lines that are not changed are kept byte for byte.
class IniDocument {
public:
    // The most a settings file may hold, in bytes and in lines: far beyond any real one, and
    // a bound on what a damaged or hostile file costs in memory (each line costs a small
    // record beside its bytes).
    static constexpr qsizetype kMaxFileBytes = 32 * 1024 * 1024;
    static constexpr qsizetype kMaxLines = 1000000;

    // Why a file that exists was not read.
    enum class Trouble {
        None,         // read whole, or missing
        Unreadable,   // it could not be opened or read (no permission, a folder, an I/O error)
        NotAFile,     // it is not a regular file (a FIFO, a device, a socket)
        TooLarge,     // it holds more than kMaxFileBytes or kMaxLines
    };

    // Reads `fileName` (resolved as above; a symbolic link is followed). A missing file
    // gives an empty document that can be saved. A file that exists but is not a regular
    // file, is larger than the bounds above or cannot be read gives an empty document that
    // refuses to save, so it is never replaced; LoadTrouble says why. The type is checked
    // before anything is read and without waiting for a writer, so a FIFO never holds the
    // caller and a device is never read.
    static IniDocument Load(const QString& fileName);
    Trouble LoadTrouble() const { return trouble_; }

    // The value of section/key, or "" when missing.
    QString Value(const QString& section, const QString& key) const;
    // True when section/key is in the document, even with an empty value.
    bool Has(const QString& section, const QString& key) const;
    // Sets section/key in memory (see ProfileWrite for the names refused and the line
    // breaks in `value`). Returns false for a refused name.
    bool Set(const QString& section, const QString& key, const QString& value);
    // Removes every section named `section` with all its lines (a blank line that ends it
    // included), and the blank line before it when it did not end with one (the one Set puts
    // before a section it adds), so that the sections around it stay apart as they were.
    // Returns true when one was there.
    bool RemoveSection(const QString& section);
    // True when Set changed something since the load or the last Save.
    bool Changed() const { return changed_; }
    // Writes the document to its file as ProfileWrite does (new file renamed over the old
    // one, 0600, folder 0700), when it changed. Returns false when the write failed or the
    // file could not be read at load.
    bool Save();

    // One line of the file, without its LF: either a place in the bytes as read (kept
    // byte for byte when written back, whatever their encoding or line end) or a line
    // that Set made.
    struct Line {
        enum Kind { Other, Section, Entry };
        qsizetype start = 0;
        qsizetype size = 0;
        int own = -1;  // index in own_ of a line made by Set, or -1
        Kind kind = Other;
        size_t name = 0;  // hash of the section name or key, for a quick first look
    };

private:
    bool ReadLines();
    QByteArrayView Raw(const Line& line) const;
    bool RawIsBlank(qsizetype at) const;
    Line OwnLine(Line::Kind kind, const QString& name, const QString& raw);
    qsizetype Find(Line::Kind kind, const QString& name, qsizetype from, qsizetype to) const;
    qsizetype FindSection(const QString& section) const;
    qsizetype SectionEnd(qsizetype header) const;
    qsizetype FindKey(qsizetype header, const QString& key) const;

    QString path_;
    QByteArray data_;            // the file as read
    QVector<QByteArray> own_;    // lines made by Set
    QVector<Line> lines_;
    bool readable_ = true;
    bool changed_ = false;
    Trouble trouble_ = Trouble::None;
};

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
