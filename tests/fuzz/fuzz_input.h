// Shared helpers of the fuzz targets: the fuzzer's bytes cut into the pieces a target needs.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace kel::fuzz {

// The input as bytes, without a copy; valid while the fuzzer's buffer is.
inline QByteArrayView Bytes(const uint8_t* data, size_t size) {
    return QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size));
}

// The input cut at each NUL into at most `most` pieces (the last one takes the rest), so that
// one input feeds several arguments.
inline QList<QByteArray> Pieces(QByteArrayView bytes, int most) {
    QList<QByteArray> pieces;
    qsizetype from = 0;
    while (pieces.size() + 1 < most) {
        const qsizetype nul = bytes.indexOf('\0', from);
        if (nul < 0) break;
        pieces << bytes.sliced(from, nul - from).toByteArray();
        from = nul + 1;
    }
    pieces << bytes.sliced(from).toByteArray();
    while (pieces.size() < most) pieces << QByteArray();
    return pieces;
}

// The input as the lines a socket would give: cut at LF, a CR before it removed.
inline QList<QByteArray> Lines(QByteArrayView bytes) {
    QList<QByteArray> lines;
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype lf = bytes.indexOf('\n', from);
        if (lf < 0) lf = bytes.size();
        QByteArrayView line = bytes.sliced(from, lf - from);
        if (line.endsWith('\r')) line.chop(1);
        lines << line.toByteArray();
        from = lf + 1;
    }
    return lines;
}

// Aborts the run (a finding) when `condition` is false.
inline void Require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace kel::fuzz
