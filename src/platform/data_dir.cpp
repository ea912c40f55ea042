/*
 * Returns the first candidate folder that exists as a directory, or the last candidate when none
 * does.
 */
#include "platform/data_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace kel {

QStringList DataFolderCandidates(const QString& executableFolder) {
    const QString share = QStringLiteral("/share/") + kDataFolderName;
    // For /opt/k/bin this gives /opt/k/bin/share/kelvadon and /opt/k/share/kelvadon, the ".."
    // folded away by cleanPath.
    return {QDir::cleanPath(executableFolder + share),
            QDir::cleanPath(executableFolder + QStringLiteral("/..") + share)};
}

QString ProgramDataFolder() {
    const QStringList candidates = DataFolderCandidates(QCoreApplication::applicationDirPath());
    for (const QString& folder : candidates)
        if (QFileInfo(folder).isDir()) return folder;
    return candidates.last();
}

}  // namespace kel
