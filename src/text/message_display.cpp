/*
 * Turns parts of a mail message into strings for the user and writes attachments to disk. The
 * display functions keep no state and can be called in any order. Text that came with the message
 * is bounded in length or has its control characters replaced first. Saving reports its outcome in
 * the returned struct, with a translated message on failure.
 */
#include "text/message_display.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QObject>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/header_text.h"

namespace kel {

QString SizeText(qint64 bytes) {
    if (bytes < 1024)
        return bytes == 1 ? QObject::tr("1 byte") : QObject::tr("%1 bytes").arg(bytes);
    // Each step divides by 1024 and shows one decimal, so 1536 bytes gives "1.5 KB".
    const double kb = double(bytes) / 1024.0;
    if (kb < 1024.0) return QObject::tr("%1 KB").arg(kb, 0, 'f', 1);
    const double mb = kb / 1024.0;
    if (mb < 1024.0) return QObject::tr("%1 MB").arg(mb, 0, 'f', 1);
    return QObject::tr("%1 GB").arg(mb / 1024.0, 0, 'f', 1);
}

QString SecurityText(MimeSecurity security) {
    switch (security) {
        case MimeSecurity::None: return QString();
        case MimeSecurity::Signed:
            return QObject::tr("This message is signed; the signature is not checked.");
        case MimeSecurity::Encrypted:
            return QObject::tr("This message is encrypted; it is not decrypted here. Open it in "
                               "your mail program to read it.");
    }
    // Reached only for a value outside the enumerators above, which then shows no notice.
    return QString();
}

QString DisplayDate(const QDateTime& date, const QString& sent) {
    if (date.isValid()) return QLocale().toString(date.toLocalTime(), QLocale::LongFormat);
    // Trimming comes first, since a line break left at the end would be turned into U+FFFD.
    return ReplaceControls(sent.trimmed());
}

ShownText TextForDisplay(const QString& text) {
    ShownText shown;
    const qsizetype end = std::min(text.size(), kShownTextChars);
    shown.Cut = text.size() > kShownTextChars;
    shown.Text.reserve(end + end / kShownLineChars + 1);
    const QStringView all(text);
    qsizetype from = 0;
    while (from < end) {
        qsizetype newline = text.indexOf(u'\n', from);
        // A line that runs past the limit ends at it; no line break is added there, and `from`
        // then passes `end` and stops the loop.
        if (newline < 0 || newline >= end) newline = end;
        qsizetype at = from;
        // With a limit of 4, "abcdefghij" becomes "abcd", "efgh" and "ij"; a line of exactly 4 is
        // not split.
        while (newline - at > kShownLineChars) {
            qsizetype cut = at + kShownLineChars;
            if (text.at(cut - 1).isHighSurrogate()) --cut;  // a surrogate pair stays whole
            shown.Text.append(all.sliced(at, cut - at));
            shown.Text.append(u'\n');
            at = cut;
        }
        shown.Text.append(all.sliced(at, newline - at));
        if (newline < end) shown.Text.append(u'\n');
        from = newline + 1;
    }
    return shown;
}

namespace {

// `safe` with " (n)" before its extension (the part from the last dot that is not the
// first character).
QString NumberedName(const QString& safe, int n) {
    const qsizetype dot = safe.lastIndexOf(u'.');
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    // "a.tar.gz" with 2 gives "a.tar (2).gz"; ".profile" has only a leading dot and gives
    // ".profile (2)".
    if (dot <= 0) return safe + suffix;
    return safe.left(dot) + suffix + safe.mid(dot);
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

// Sets Path on success and Error on failure, never both.
SavedAttachment SaveAttachment(const QString& folder, const QString& name,
                               const QByteArray& content) {
    SavedAttachment saved;
    const QString safe = SafeFileName(name);
    const QDir dir(folder);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        saved.Error = QObject::tr("The folder %1 does not exist.")
                          .arg(QDir::toNativeSeparators(folder));
        return saved;
    }
    int fd = -1;
    QString path;
    // The open call itself tests whether a name is free, so no other program can take it between a
    // check and the creation. Only a taken name leads to the next number; other errors end the
    // save.
    for (int attempt = 1; attempt <= kMaxSaveAttempts && fd < 0; ++attempt) {
        path = dir.absoluteFilePath(attempt == 1 ? safe : NumberedName(safe, attempt));
        // A new file only (O_EXCL also refuses a symbolic link in its place), owner only.
        fd = ::open(QFile::encodeName(path).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST) {
            saved.Error = QObject::tr("Can not save the attachment as %1: %2")
                              .arg(QDir::toNativeSeparators(path), ErrnoText(errno));
            return saved;
        }
    }
    if (fd < 0) {
        saved.Error = QObject::tr("Can not save the attachment in %1: the name %2 and its "
                                  "numbered forms are all taken.")
                          .arg(QDir::toNativeSeparators(folder), safe);
        return saved;
    }
    const char* data = content.constData();
    qsizetype left = content.size();
    int error = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A write may take only part of the data, so the loop goes on from the first unwritten
        // byte.
        data += written;
        left -= written;
    }
    // Closing can report a delayed write error, so it counts as a failure too, but an earlier
    // write error is kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        // The exclusive open created this file, so removing the partial copy does not delete an
        // older one.
        QFile::remove(path);
        saved.Error = QObject::tr("Can not save the attachment as %1: %2")
                          .arg(QDir::toNativeSeparators(path), ErrnoText(error));
        return saved;
    }
    saved.Path = path;
    return saved;
}

}  // namespace kel
