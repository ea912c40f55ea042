#include "platform/ini_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace {

QString DecodeLine(const QByteArray& bytes) {
    // Stateless, so each line is judged on its own bytes.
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

// A line taken apart: its kind, and for a section header or an entry its name (and value).
struct Parsed {
    IniDocument::Line::Kind kind = IniDocument::Line::Other;
    QString name;
    QString value;
};

Parsed ParseLine(QByteArrayView raw) {
    Parsed line;
    const QString text = DecodeLine(raw.toByteArray()).trimmed();
    if (text.isEmpty() || text.startsWith(u';') || text.startsWith(u'#')) return line;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close > 0) {
            line.kind = IniDocument::Line::Section;
            line.name = text.mid(1, close - 1).trimmed();
        }
        return line;
    }
    const qsizetype eq = text.indexOf(u'=');
    if (eq <= 0) return line;
    line.name = text.left(eq).trimmed();
    if (line.name.isEmpty()) return line;
    line.kind = IniDocument::Line::Entry;
    line.value = text.mid(eq + 1).trimmed();
    return line;
}

// A hash of a name as SameName compares it, so a lookup decodes only the lines whose
// names may match.
size_t NameHash(QStringView name) {
    size_t h = 1469598103934665603ull;
    for (const QChar c : name) h = (h ^ FoldAscii(c.unicode())) * 1099511628211ull;
    return h;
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
    if (document.path_.isEmpty() || !document.ReadLines()) {
        document.lines_.clear();
        document.data_.clear();
        document.readable_ = false;
    }
    return document;
}

bool IniDocument::ReadLines() {
    // Opened without waiting (a FIFO would wait for a writer) and judged by what was opened,
    // so the file can not be swapped between the look and the read.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        trouble_ = Trouble::Unreadable;
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        trouble_ = S_ISDIR(info.st_mode) ? Trouble::Unreadable : Trouble::NotAFile;
        ::close(fd);
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        trouble_ = Trouble::Unreadable;
        return false;
    }
    // A regular file may say it is empty and hold more (files of /proc), or grow meanwhile:
    // the bound holds for what is read, not only for the size it gave.
    if (info.st_size > kMaxFileBytes) {
        trouble_ = Trouble::TooLarge;
        return false;
    }
    data_ = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        trouble_ = Trouble::Unreadable;
        return false;
    }
    if (data_.size() > kMaxFileBytes) {
        trouble_ = Trouble::TooLarge;
        return false;
    }
    // Each line is kept as a place in the file's bytes; only its kind and a hash of its
    // name are remembered, so a large file costs little beyond its own size.
    if (data_.count('\n') >= kMaxLines) {
        trouble_ = Trouble::TooLarge;
        return false;
    }
    for (qsizetype at = 0; at < data_.size();) {
        qsizetype end = data_.indexOf('\n', at);
        if (end < 0) end = data_.size();
        Line line;
        line.start = at;
        line.size = end - at;
        const Parsed parsed = ParseLine(Raw(line));
        line.kind = parsed.kind;
        if (line.kind != Line::Other) line.name = NameHash(parsed.name);
        lines_.append(line);
        at = end + 1;
    }
    return true;
}

QByteArrayView IniDocument::Raw(const Line& line) const {
    if (line.own >= 0) return QByteArrayView(own_[line.own]);
    return QByteArrayView(data_).sliced(line.start, line.size);
}

qsizetype IniDocument::Find(Line::Kind kind, const QString& name, qsizetype from,
                            qsizetype to) const {
    const size_t hash = NameHash(name);
    for (qsizetype i = from; i < to; ++i) {
        const Line& line = lines_[i];
        if (line.kind == kind && line.name == hash && SameName(ParseLine(Raw(line)).name, name))
            return i;
    }
    return -1;
}

qsizetype IniDocument::FindSection(const QString& section) const {
    return Find(Line::Section, section, 0, lines_.size());
}

qsizetype IniDocument::SectionEnd(qsizetype header) const {
    qsizetype i = header + 1;
    while (i < lines_.size() && lines_[i].kind != Line::Section) ++i;
    return i;
}

qsizetype IniDocument::FindKey(qsizetype header, const QString& key) const {
    return Find(Line::Entry, key, header + 1, SectionEnd(header));
}

IniDocument::Line IniDocument::OwnLine(Line::Kind kind, const QString& name, const QString& raw) {
    Line line;
    line.kind = kind;
    line.name = NameHash(name);
    line.own = int(own_.size());
    own_.append(raw.toUtf8());
    return line;
}

bool IniDocument::RawIsBlank(qsizetype at) const { return Raw(lines_[at]).trimmed().isEmpty(); }

bool IniDocument::Has(const QString& section, const QString& key) const {
    const qsizetype header = FindSection(section.trimmed());
    return header >= 0 && FindKey(header, key.trimmed()) >= 0;
}

QString IniDocument::Value(const QString& section, const QString& key) const {
    const qsizetype header = FindSection(section.trimmed());
    if (header < 0) return QString();
    const qsizetype at = FindKey(header, key.trimmed());
    return at >= 0 ? ParseLine(Raw(lines_[at])).value : QString();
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

    const qsizetype header = FindSection(section);
    if (header < 0) {
        if (!lines_.isEmpty() && !RawIsBlank(lines_.size() - 1))
            lines_.append(OwnLine(Line::Other, QString(), QString()));
        lines_.append(OwnLine(Line::Section, section, u'[' + section + u']'));
        lines_.append(OwnLine(Line::Entry, key, key + u'=' + flat));
    } else if (const qsizetype at = FindKey(header, key); at >= 0) {
        // Keep the key as the file spells it.
        const QString spelled = ParseLine(Raw(lines_[at])).name;
        const QString raw = spelled + u'=' + flat;
        if (Raw(lines_[at]) == QByteArrayView(raw.toUtf8())) return true;
        lines_[at] = OwnLine(Line::Entry, spelled, raw);
    } else {
        qsizetype insertAt = SectionEnd(header);
        while (insertAt > header + 1 && RawIsBlank(insertAt - 1)) --insertAt;
        lines_.insert(insertAt, OwnLine(Line::Entry, key, key + u'=' + flat));
    }
    changed_ = true;
    return true;
}

bool IniDocument::RemoveSection(const QString& sectionName) {
    const QString section = sectionName.trimmed();
    bool removed = false;
    for (qsizetype header = FindSection(section); header >= 0; header = FindSection(section)) {
        const qsizetype end = SectionEnd(header);
        // One blank line that separated it goes with it: its own last one, else the one
        // before it.
        qsizetype from = header;
        if (!(end > header + 1 && RawIsBlank(end - 1)) && from > 0 && RawIsBlank(from - 1))
            --from;
        lines_.remove(from, end - from);
        removed = true;
    }
    changed_ = changed_ || removed;
    return removed;
}

bool IniDocument::Save() {
    if (!readable_) return false;  // never replace a file we could not read
    if (!changed_) return true;
    if (!MakePrivateFolder(QFileInfo(path_).absolutePath())) return false;
    qsizetype size = 0;
    for (const Line& line : lines_) size += Raw(line).size() + 1;
    QByteArray data;
    data.reserve(size);
    for (const Line& line : lines_) {
        data.append(Raw(line));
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
    // The write only fills Qt's buffer; a full disk shows in the flush, and QSaveFile's commit
    // does not notice a failed flush of its own (it would rename an empty file over the old).
    if (file.write(data) != data.size() || !file.flush()) {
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
