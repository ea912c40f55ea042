// Small files of the program's own that only their owner may read: written whole, so that a
// crash or a full disk leaves the old file, never half of the new one; and files read whole
// under a bound.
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

// What ReadBoundedFile found.
struct BoundedRead {
    QByteArray Bytes;       // the whole file, when neither Error nor TooLarge is set
    QString Error;          // the system's reason when the file could not be opened or read
    bool TooLarge = false;  // the file holds more than the bound; nothing of it is kept
    qint64 Size = 0;        // its size: as the system gives it, or what was read of it
};
// Reads the whole file `path` (any file the user names, so untrusted in size): at most
// `maxBytes`, never more into memory than that and one byte. A file over the bound by its
// size, or by what it gives (one that grows meanwhile, a pipe), is TooLarge.
BoundedRead ReadBoundedFile(const QString& path, qint64 maxBytes);

}  // namespace kel
