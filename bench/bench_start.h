// What every benchmark program does before it makes its QApplication.
#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

namespace kel::bench {

// Selects the offscreen platform unless QT_QPA_PLATFORM names one, and points the program's
// settings (XDG_CONFIG_HOME) and its ids of checked messages (XDG_DATA_HOME) into `folder`,
// so that a run never reads or writes the user's own files and every run starts without
// ids. `folder` is the caller's and goes with the run. False when it could not be made.
inline bool UsePrivateFolders(const QTemporaryDir& folder) {
    if (!folder.isValid()) return false;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (folder.path() + QStringLiteral("/data")).toLocal8Bit());
    return true;
}

}  // namespace kel::bench
