#include "platform/temp_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace kel {

QString CreateTempFile(const QString& prefix, const QString& suffix) {
    // QTemporaryFile opens with O_CREAT | O_EXCL and mode 0600, so the name cannot be taken
    // over by another user between choosing it and opening it.
    // QDir::tempPath() is empty when $TMPDIR names a folder that does not exist; the
    // template would then put the file in the root folder.
    QString folder = QDir::tempPath();
    if (folder.isEmpty()) folder = QStringLiteral("/tmp");
    QTemporaryFile file(folder + u'/' + prefix + QStringLiteral("XXXXXX") + suffix);
    file.setAutoRemove(false);
    if (!file.open()) return QString();
    const QString path = QFileInfo(file.fileName()).absoluteFilePath();
    file.close();
    return path;
}

}  // namespace kel
