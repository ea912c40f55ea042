// Small files of the program's own that only their owner may read: written whole, so that a
// crash or a full disk leaves the old file, never half of the new one.
#pragma once

#include <QByteArray>
#include <QString>

namespace kel {

// Writes `bytes` as the file `path`: its folder is made when missing (private to its owner,
// MakePrivateFolder), the new file is readable and writable by its owner only from its first
// byte, and it replaces the old one only once it is wholly written (QSaveFile). A symbolic
// link in its place is removed first and never written through; a folder in its place is
// left alone and the write fails. Returns false, with the reason for the user in `*error`
// (when not null), when the file was not replaced.
bool WritePrivateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace kel
