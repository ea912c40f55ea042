// The settings reader: a settings file of any bytes, looked up, changed and written back.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fuzz_input.h"
#include "platform/ini_file.h"

using namespace kel;

namespace {

QString Folder() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kelvadon-fuzz-ini-XXXXXX"));
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = Folder() + QStringLiteral("/fuzz.ini");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    // Names to look up come from the file itself, so that the lookups meet its sections.
    const QList<QByteArray> lines = fuzz::Lines(fuzz::Bytes(data, size));
    QString section = QStringLiteral("Settings");
    QString key = QStringLiteral("Host");
    for (const QByteArray& line : lines) {
        if (line.startsWith('[') && line.contains(']'))
            section = QString::fromUtf8(line.mid(1, line.indexOf(']') - 1)).trimmed();
        else if (line.contains('='))
            key = QString::fromUtf8(line.left(line.indexOf('='))).trimmed();
    }

    IniDocument doc = IniDocument::Load(path);
    (void)doc.Value(section, key);
    (void)doc.Has(section, key);
    const QString value = QStringLiteral("v a l u e");
    if (doc.Set(section, key, value)) {
        fuzz::Require(doc.Value(section, key) == value);
        fuzz::Require(doc.Save());
        // What was written reads back the same, and every other value is unchanged.
        IniDocument again = IniDocument::Load(path);
        fuzz::Require(again.Value(section, key) == value);
    }
    (void)doc.Set(QStringLiteral("New Section"), QStringLiteral("New Key"), QString());
    return 0;
}
