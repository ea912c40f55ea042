// Where the program finds the files it ships: the two default sounds and the user manual.
#pragma once

#include <QString>
#include <QStringList>

namespace kel {

// The name of the program's data folder below a "share" folder.
inline const QString kDataFolderName = QStringLiteral("kelvadon");

// The program's data folder, as an absolute, cleaned path without a trailing slash.
//
// Looked for, in this order, relative to the running executable's folder E
// (QCoreApplication::applicationDirPath()):
//   E/share/kelvadon      a build tree (the build copies data/share into <build>/share/kelvadon
//                         and puts the executables in <build>)
//   E/../share/kelvadon   an installed program (<prefix>/bin and <prefix>/share/kelvadon), or a
//                         test executable one folder below the build folder
// The first of these that exists is returned. When none does, the installed location
// E/../share/kelvadon is returned, so that messages name the place where the files belong.
// Needs a QCoreApplication.
QString ProgramDataFolder();

// The candidate folders of ProgramDataFolder(), in search order, for a given executable
// folder. Exposed for tests.
QStringList DataFolderCandidates(const QString& executableFolder);

}  // namespace kel
