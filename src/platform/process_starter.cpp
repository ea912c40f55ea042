/*
 * Turns a program name into an absolute path and launches that file detached; a name that resolves
 * to nothing ends the start before any process is made.
 */
#include "platform/process_starter.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace kel {

QString QtProcessStarter::ResolveProgram(const QString& program) {
    if (program.isEmpty()) return QString();
    QString path = program;
    if (!program.contains(u'/')) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) return QString();
    }
    const QFileInfo info(path);
    // A folder usually carries the execute bit too, so isExecutable() alone would let one through.
    if (!info.isFile() || !info.isExecutable()) return QString();
    return info.absoluteFilePath();
}

bool QtProcessStarter::Start(const QString& program, const QStringList& arguments, ShowMode mode) {
    Q_UNUSED(mode);
    const QString path = ResolveProgram(program);
    if (path.isEmpty()) return false;
    return QProcess::startDetached(path, arguments);
}

}  // namespace kel
