#include "platform/ini_file.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace kel {

namespace {

QString DecodeLine(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError()) return QString::fromLatin1(bytes);
    return text;
}

char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

bool SameName(QStringView a, QStringView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i].unicode()) != FoldAscii(b[i].unicode())) return false;
    return true;
}

// One line of the file, split into its parts. Untouched lines are written back byte for
// byte, so a file in another encoding or with CR LF endings keeps its other lines as they
// were.
using Line = IniDocument::Line;

Line ParseLine(const QByteArray& raw) {
    Line line;
    line.raw = raw;
    const QString text = DecodeLine(raw).trimmed();
    if (text.isEmpty() || text.startsWith(u';') || text.startsWith(u'#')) return line;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close > 0) {
            line.kind = Line::Section;
            line.name = text.mid(1, close - 1).trimmed();
        }
        return line;
    }
    const qsizetype eq = text.indexOf(u'=');
    if (eq <= 0) return line;
    line.name = text.left(eq).trimmed();
    if (line.name.isEmpty()) return line;
    line.kind = Line::Entry;
    line.value = text.mid(eq + 1).trimmed();
    return line;
}

// Reads the file's lines. Returns false when the file exists but cannot be read; a
// missing file gives no lines and true.
bool ReadLines(const QString& path, QVector<Line>& lines) {
    lines.clear();
    QFile file(path);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return false;
    QByteArrayList raws = data.split('\n');
    if (!raws.isEmpty() && raws.back().isEmpty()) raws.removeLast();  // final LF
    lines.reserve(raws.size());
    for (const QByteArray& raw : raws) lines.append(ParseLine(raw));
    return true;
}

// Index of the first section header named `section`, or -1.
qsizetype FindSection(const QVector<Line>& lines, const QString& section) {
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].kind == Line::Section && SameName(lines[i].name, section)) return i;
    return -1;
}

// One past the last line of the section whose header is at `header`.
qsizetype SectionEnd(const QVector<Line>& lines, qsizetype header) {
    qsizetype i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::Section) ++i;
    return i;
}

qsizetype FindKey(const QVector<Line>& lines, qsizetype header, const QString& key) {
    const qsizetype end = SectionEnd(lines, header);
    for (qsizetype i = header + 1; i < end; ++i)
        if (lines[i].kind == Line::Entry && SameName(lines[i].name, key)) return i;
    return -1;
}

}  // namespace

bool MakePrivateFolder(const QString& folder) {
    QDir dir(folder);
    if (dir.exists()) return true;
    QDir parent = QFileInfo(dir.absolutePath()).dir();
    if (!parent.exists() && !QDir().mkpath(parent.absolutePath())) return false;
    // The folder holds the stored password: private to its owner.
    return QDir().mkdir(dir.absolutePath(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
           dir.exists();
}

QString SettingsFolder() {
    // Relative values of XDG_CONFIG_HOME are to be ignored (XDG Base Directory spec).
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg)
                             ? xdg
                             : QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/kelvadon"));
}

QString ResolveSettingsPath(const QString& fileName) {
    if (fileName.contains(u'/')) return fileName;
    return SettingsFolder() + u'/' + fileName;
}

IniDocument IniDocument::Load(const QString& fileName) {
    IniDocument document;
    document.path_ = fileName.isEmpty() ? QString() : ResolveSettingsPath(fileName);
    if (document.path_.isEmpty() || !ReadLines(document.path_, document.lines_)) {
        document.lines_.clear();
        document.readable_ = false;
    }
    return document;
}

QString IniDocument::Value(const QString& section, const QString& key) const {
    const qsizetype header = FindSection(lines_, section.trimmed());
    if (header < 0) return QString();
    const qsizetype at = FindKey(lines_, header, key.trimmed());
    return at >= 0 ? lines_[at].value : QString();
}

bool IniDocument::Set(const QString& sectionName, const QString& keyName, const QString& value) {
    const QString section = sectionName.trimmed();
    const QString key = keyName.trimmed();
    // Names that would not read back as the same section or key are refused.
    static const auto hasBreak = [](const QString& s) {
        return s.contains(u'\n') || s.contains(u'\r');
    };
    if (section.isEmpty() || key.isEmpty() || hasBreak(section) || hasBreak(key) ||
        section.contains(u']') || key.contains(u'=') || key.startsWith(u';') ||
        key.startsWith(u'#') || key.startsWith(u'['))
        return false;
    QString flat = value;
    flat.replace(QLatin1StringView("\r\n"), QLatin1StringView(" "));
    flat.replace(u'\r', u' ');
    flat.replace(u'\n', u' ');

    const qsizetype header = FindSection(lines_, section);
    Line entry;
    entry.kind = Line::Entry;
    entry.value = flat.trimmed();
    if (header < 0) {
        if (!lines_.isEmpty() && !lines_.back().raw.trimmed().isEmpty()) lines_.append(Line());
        Line head;
        head.kind = Line::Section;
        head.name = section;
        head.raw = (u'[' + section + u']').toUtf8();
        lines_.append(head);
        entry.name = key;
        entry.raw = (key + u'=' + flat).toUtf8();
        lines_.append(entry);
    } else if (const qsizetype at = FindKey(lines_, header, key); at >= 0) {
        // Keep the key as the file spells it.
        entry.name = lines_[at].name;
        entry.raw = (lines_[at].name + u'=' + flat).toUtf8();
        if (entry.raw == lines_[at].raw) return true;
        lines_[at] = entry;
    } else {
        qsizetype insertAt = SectionEnd(lines_, header);
        while (insertAt > header + 1 && lines_[insertAt - 1].raw.trimmed().isEmpty()) --insertAt;
        entry.name = key;
        entry.raw = (key + u'=' + flat).toUtf8();
        lines_.insert(insertAt, entry);
    }
    changed_ = true;
    return true;
}

bool IniDocument::Save() {
    if (!readable_) return false;  // never replace a file we could not read
    if (!changed_) return true;
    if (!MakePrivateFolder(QFileInfo(path_).absolutePath())) return false;
    qsizetype size = 0;
    for (const Line& line : lines_) size += line.raw.size() + 1;
    QByteArray data;
    data.reserve(size);
    for (const Line& line : lines_) {
        data += line.raw;
        data += '\n';
    }
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Set on the new file before anything is written to it, so the password is never
    // readable by others, not even for a moment.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return false;
    }
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) return false;
    changed_ = false;
    return true;
}

QString ProfileRead(const QString& fileName, const QString& section, const QString& key) {
    if (fileName.isEmpty()) return QString();
    return IniDocument::Load(fileName).Value(section, key);
}

bool ProfileWrite(const QString& fileName, const QString& section, const QString& key,
                  const QString& value) {
    if (fileName.isEmpty()) return false;
    IniDocument document = IniDocument::Load(fileName);
    return document.Set(section, key, value) && document.Save();
}

}  // namespace kel
