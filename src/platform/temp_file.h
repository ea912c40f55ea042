// Unique temporary files for retrieved messages.
#pragma once

#include <QString>

namespace kel {

// Creates a new, empty, unique file in the temporary folder (QDir::tempPath(), normally
// $TMPDIR or /tmp; /tmp when $TMPDIR names a missing folder) whose name starts with
// `prefix` and ends with `suffix`, readable and writable by its owner only. Returns its
// absolute path, or "" when no file could be made. The caller owns the file and deletes it.
QString CreateTempFile(const QString& prefix, const QString& suffix = QStringLiteral(".txt"));

}  // namespace kel
