/*
 * Remembers the ids and summaries of an account's messages from one check to the next, in memory
 * and in one text file per account and port. Selecting an account loads its file, and a later
 * check's list replaces the entries and is written out by a background thread. At most one such
 * write is under way: starting another, changing the account or destroying the object first waits
 * for it. The flag inStep_ records that the file matches the entries or is being brought to them,
 * so that an unchanged list costs no write.
 */
#include "mailbox/seen_messages.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>

namespace kel {

namespace {

// Doubles as the format mark: Parse gives no entries for a file that starts otherwise, so changing
// this text discards the stored files.
const QByteArray kFileStart = QByteArrayLiteral("kelvadon-seen 1\n");
constexpr int kFieldCount = 10;  // uid, flag and the eight summary fields

// Keeps tab and LF free to act as field and line separators. Looking at single bytes is enough,
// because every byte of a multi-byte UTF-8 character is 0x80 or above and can't equal one of the
// four.
void AppendEscaped(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    bool plain = true;
    for (const char c : utf8) plain = plain && c != '\\' && c != '\t' && c != '\r' && c != '\n';
    if (plain) {
        out.append(utf8);
        return;
    }
    for (const char c : utf8) {
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\n':
                out.append("\\n");
                break;
            default:
                out.append(c);
        }
    }
}

// The field text of an escaped field; nullopt for an escape that is not one of the four.
std::optional<QString> Unescaped(QByteArrayView field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype k = 0; k < field.size(); ++k) {
        const char c = field[k];
        if (c != '\\') {
            bytes.append(c);
            continue;
        }
        // Steps from the backslash to its letter; a field that ends in a lone backslash is
        // refused.
        if (++k == field.size()) return std::nullopt;
        switch (field[k]) {
            case '\\':
                bytes.append('\\');
                break;
            case 't':
                bytes.append('\t');
                break;
            case 'r':
                bytes.append('\r');
                break;
            case 'n':
                bytes.append('\n');
                break;
            default:
                return std::nullopt;
        }
    }
    // Stateless makes a character cut off at the end of the field count as an error instead of
    // being held back for a further call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError()) return std::nullopt;
    return text;
}

// The eight summary fields, in the file's order.
template <typename Info>
auto* SummaryField(Info& info, int k) {
    // The element type follows the constness of Info, so one function serves reading and writing.
    // The order is part of the file format, and k must be 0 to 7.
    decltype(&info.Subject) fields[] = {&info.FromAddress,   &info.FromName,   &info.Subject,
                                        &info.SenderAddress, &info.SenderName, &info.Cc,
                                        &info.ReplyTo,       &info.Date};
    return fields[k];
}

qsizetype SummaryChars(const MessageInfo& info) {
    return info.FromAddress.size() + info.FromName.size() + info.Subject.size() +
           info.SenderAddress.size() + info.SenderName.size() + info.Cc.size() +
           info.ReplyTo.size() + info.Date.size();
}

}  // namespace

// The length and character range are those RFC 1939 sets for a unique-id. They also exclude blank,
// tab and LF, which lets EntryLine write an id unescaped.
bool IsValidUid(QByteArrayView uid) {
    if (uid.isEmpty() || uid.size() > 70) return false;
    for (const char c : uid)
        if (uchar(c) < 0x21 || uchar(c) > 0x7E) return false;
    return true;
}

// Takes the number before the first blank and the id up to the next one: "12 abc x" gives 12 and
// "abc". Two blanks in a row make the id empty and the line invalid. The outputs are set only on
// success.
bool ParseUidLine(QByteArrayView line, int& number, QByteArray& uid) {
    const qsizetype blank = line.indexOf(' ');
    if (blank <= 0) return false;
    qsizetype end = line.indexOf(' ', blank + 1);
    if (end < 0) end = line.size();
    const QByteArrayView id = line.sliced(blank + 1, end - blank - 1);
    bool ok = false;
    const qlonglong n = line.first(blank).toLongLong(&ok);
    // The range is tested on the wide value, before it is narrowed to int.
    if (!ok || n < 1 || n > kMaxMessageCount || !IsValidUid(id)) return false;
    number = int(n);
    uid = id.toByteArray();
    return true;
}

void CopySummary(const MessageInfo& from, MessageInfo& to) {
    for (int k = 0; k < 8; ++k) *SummaryField(to, k) = *SummaryField(from, k);
}

QString SeenMessages::Folder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvadon/seen");
}

// Hashing gives a name of fixed length in hex digits, whatever characters the account contains.
// The port is part of the key, so the same account on two ports has two files.
QString SeenMessages::FileFor(const QString& account, int port) {
    const QByteArray key = (account + u':' + QString::number(port)).toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return Folder() + u'/' + QString::fromLatin1(hash) + QStringLiteral(".ids");
}

// A QThread must not be destroyed while it runs.
SeenMessages::~SeenMessages() {
    WaitForWrite();
}

void SeenMessages::Use(const QString& account, int port) {
    const QString path = FileFor(account, port);
    if (path == path_) return;
    // Ends the former account's write first, so that its outcome can't later be taken for the new
    // account's.
    WaitForWrite();
    path_ = path;
    entries_.clear();
    // Stays false when the file is missing, too large or without the format mark, so the next
    // Replace writes even if the list equals the empty entries.
    inStep_ = false;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSeenFileBytes) return;
    // Asks for one byte over the limit, to notice a file that grew after its size was tested.
    const QByteArray bytes = file.read(kMaxSeenFileBytes + 1);
    if (bytes.size() > kMaxSeenFileBytes) return;
    entries_ = Parse(bytes);
    inStep_ = bytes.startsWith(kFileStart);
}

// Blocks until the writer ends, then takes over its result. Without a writer it returns the
// outcome of the last write collected.
bool SeenMessages::WaitForWrite() {
    if (writer_) {
        writer_->wait();
        writer_.reset();
        lastWriteOk_ = *written_;
        if (!lastWriteOk_) inStep_ = false;  // written again at the next Replace
    }
    return lastWriteOk_;
}

namespace {

// Writes `entries` as the file `path`, through a save file; true when it was committed.
bool WriteFile(const QString& path, const QList<QPair<QByteArray, SeenMessages::Entry>>& entries) {
    // Runs on the writer thread and so works only on its arguments, not on the object's members.
    QByteArray bytes = SeenMessages::FileStart();
    for (const auto& [uid, entry] : entries) bytes.append(SeenMessages::EntryLine(uid, entry));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) return false;
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A failed write needs no test here, since commit then returns false and leaves the former
    // file in place.
    file.write(bytes);
    return file.commit();
}

}  // namespace

// The pointer holds only until Use or Replace changes the entries.
const SeenMessages::Entry* SeenMessages::Find(const QByteArray& uid) const {
    const auto it = entries_.constFind(uid);
    return it == entries_.cend() ? nullptr : &*it;
}

// A damaged line is skipped and the others are kept; of two lines with the same id the first wins.
QHash<QByteArray, SeenMessages::Entry> SeenMessages::Parse(const QByteArray& bytes) {
    QHash<QByteArray, Entry> entries;
    if (!bytes.startsWith(kFileStart)) return entries;
    qsizetype at = kFileStart.size();
    while (at < bytes.size() && entries.size() < kMaxSeenMessages) {
        qsizetype end = bytes.indexOf('\n', at);
        if (end < 0) break;  // a last line without its LF was cut off
        const QByteArrayView line = QByteArrayView(bytes).sliced(at, end - at);
        at = end + 1;
        QList<QByteArrayView> fields;
        qsizetype from = 0;
        // Stops at eleven fields, enough to show that a line has too many without splitting the
        // rest.
        while (from >= 0 && fields.size() <= kFieldCount) {
            const qsizetype tab = line.indexOf('\t', from);
            fields.append(line.sliced(from, (tab < 0 ? line.size() : tab) - from));
            from = tab < 0 ? -1 : tab + 1;
        }
        if (fields.size() != kFieldCount) continue;
        const QByteArray uid = fields[0].toByteArray();
        if (!IsValidUid(uid) || entries.contains(uid)) continue;
        if (fields[1] != "0" && fields[1] != "1") continue;
        Entry entry;
        entry.Summarised = fields[1] == "1";
        bool whole = true;
        for (int k = 0; k < 8 && whole; ++k) {
            std::optional<QString> text = Unescaped(fields[k + 2]);
            if (text) *SummaryField(entry.Summary, k) = std::move(*text);
            whole = text.has_value();
        }
        if (!whole || SummaryChars(entry.Summary) > kMaxSeenSummaryChars) continue;
        entries.insert(uid, std::move(entry));
    }
    return entries;
}

QByteArray SeenMessages::FileStart() {
    return kFileStart;
}

// An entry without a summary still gets its eight tabs, so that Parse finds ten fields: "abc", "0"
// and eight empty ones.
QByteArray SeenMessages::EntryLine(const QByteArray& uid, const Entry& entry) {
    QByteArray line = uid;
    line.append('\t').append(entry.Summarised ? '1' : '0');
    for (int k = 0; k < 8; ++k) {
        line.append('\t');
        if (entry.Summarised) AppendEscaped(line, *SummaryField(entry.Summary, k));
    }
    line.append('\n');
    return line;
}

// Compares by id, not by position, so messages that were only renumbered count as unchanged.
bool SeenMessages::Unchanged(const MessageList& messages, const QList<bool>& summarised) const {
    qsizetype withId = 0;
    for (qsizetype i = 1; i < messages.size(); ++i) {
        const MessageInfo& info = messages[i];
        if (info.Uid.isEmpty()) continue;
        if (++withId > entries_.size()) return false;
        const Entry* entry = Find(info.Uid);
        // Must stay the same condition as in Replace, or a summary too long to store would look
        // like a change at every check.
        const bool kept =
            i < summarised.size() && summarised[i] && SummaryChars(info) <= kMaxSeenSummaryChars;
        if (!entry || entry->Summarised != kept) return false;
        for (int k = 0; kept && k < 8; ++k)
            if (*SummaryField(info, k) != *SummaryField(entry->Summary, k)) return false;
    }
    // Catches entries whose message is gone: with three entries and two messages, both are found,
    // but 2 is not 3.
    return withId == entries_.size();
}

void SeenMessages::Replace(const MessageList& messages, const QList<bool>& summarised) {
    // Collects a finished write without blocking. If it failed, inStep_ is cleared and the
    // comparison below can't skip the new attempt.
    if (writer_ && writer_->isFinished()) WaitForWrite();
    // A check that found the same messages as the last one (the usual timer check) changes
    // nothing, and costs no more than this comparison.
    if (inStep_ && Unchanged(messages, summarised)) return;
    QHash<QByteArray, Entry> entries;
    entries.reserve(qMin(qsizetype(kMaxSeenMessages), messages.size()));
    QList<QPair<QByteArray, Entry>> ordered;  // in the order of the messages
    ordered.reserve(qMin(qsizetype(kMaxSeenMessages), messages.size()));
    for (qsizetype i = 1; i < messages.size() && entries.size() < kMaxSeenMessages; ++i) {
        const MessageInfo& info = messages[i];
        if (info.Uid.isEmpty() || entries.contains(info.Uid)) continue;
        Entry entry;
        entry.Summarised =
            i < summarised.size() && summarised[i] && SummaryChars(info) <= kMaxSeenSummaryChars;
        if (entry.Summarised) CopySummary(info, entry.Summary);
        ordered.append({info.Uid, entry});
        entries.insert(info.Uid, std::move(entry));
    }
    entries_ = std::move(entries);
    // Before an account is chosen the entries live in memory only.
    if (path_.isEmpty()) return;
    // The texts are shared, not copied; the writer only reads them.
    WaitForWrite();
    written_ = std::make_shared<std::atomic_bool>(false);
    // The thread owns its path and list and shares the result flag, so later changes to the
    // members don't reach it.
    writer_.reset(QThread::create([path = path_, ordered = std::move(ordered), written = written_] {
        *written = WriteFile(path, ordered);
    }));
    // Idle priority: on a busy core the window's thread goes first.
    writer_->start(QThread::IdlePriority);
    // Set before the outcome is known; WaitForWrite takes it back on failure. It has to follow the
    // wait above, which may clear it for the previous write.
    inStep_ = true;
}

}  // namespace kel
