/*
 * Replaces small files whole and reads files under a size bound. A write readies the folder,
 * clears away a symbolic link, then fills a QSaveFile whose commit puts the new contents in place;
 * a failure before that leaves an existing regular file as it was. The two functions share no
 * state.
 */
#include "platform/private_file.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSaveFile>

#include "platform/ini_file.h"

namespace kel {

bool WritePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QFileInfo info(path);
    if (!MakePrivateFolder(info.absolutePath()))
        return fail(QObject::tr("the folder %1 can not be made").arg(info.absolutePath()));
    // Tested before isDir, which follows links: a link to a folder is removed as a link, not
    // refused as a folder.
    if (info.isSymLink()) {
        if (!QFile::remove(path))
            return fail(QObject::tr("the symbolic link in its place can not be removed"));
    } else if (info.isDir()) {
        return fail(QObject::tr("a folder is in its place"));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    // A full disk shows only in the flush, which QSaveFile's commit does not check.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
}

BoundedRead ReadBoundedFile(const QString& path, qint64 maxBytes) {
    BoundedRead result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.Error = file.errorString();
        return result;
    }
    result.Size = file.size();
    if (result.Size > maxBytes) {
        result.TooLarge = true;
        return result;
    }
    // The extra byte tells a full file from one over the bound. With maxBytes 100, a file of 80
    // bytes at the size check that has since grown to 130 gives 101 here.
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        result.Error = file.errorString();
        return result;
    }
    if (bytes.size() > maxBytes) {
        result.Size = bytes.size();
        result.TooLarge = true;
        return result;
    }
    result.Size = bytes.size();
    result.Bytes = std::move(bytes);
    return result;
}

}  // namespace kel
