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

}  // namespace kel
