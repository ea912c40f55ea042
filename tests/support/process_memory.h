// The resident set of this process, for tests that bound the memory a hostile input costs.
#pragma once

#include <QByteArray>
#include <QFile>

namespace kel::test {

// A field of /proc/self/status in KiB ("VmRSS:", the current resident set; "VmHWM:", its
// peak), or -1 when it cannot be read.
inline qint64 ProcessStatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ')[0].toLongLong();
    return -1;
}

// Starts the peak (VmHWM) again from the current resident set (Linux: clear_refs 5). Returns
// false when the kernel does not allow it.
inline bool ResetPeakResidentSet() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

}  // namespace kel::test
