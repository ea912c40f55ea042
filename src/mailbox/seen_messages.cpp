#include "mailbox/seen_messages.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>
#include <utility>

namespace kel {

namespace {

const QByteArray kFileStart = QByteArrayLiteral("kelvadon-seen 2\n");
// The form before sizes were kept: still read.
const QByteArray kFirstFileStart = QByteArrayLiteral("kelvadon-seen 1\n");
constexpr int kSummaryFieldCount = 8;

QString Sha256Name(const QString& key) {
    const QByteArray hash =
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return SeenMessages::Folder() + u'/' + QString::fromLatin1(hash) + QStringLiteral(".ids");
}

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

template <typename From, typename To>
void CopySummaryFields(const From& from, To& to) {
    for (int k = 0; k < kSummaryFieldCount; ++k) *SummaryField(to, k) = *SummaryField(from, k);
    to.DateUtc = from.DateUtc;
}

template <typename A, typename B>
bool SameSummaryFields(const A& a, const B& b) {
    for (int k = 0; k < kSummaryFieldCount; ++k)
        if (*SummaryField(a, k) != *SummaryField(b, k)) return false;
    return true;
}

// The size an entry keeps for a message: LIST's, or -1.
qint64 KeptSize(const MessageInfo& info) {
    return info.SizeKnown ? qint64(info.Size) : -1;
}

template <typename Info>
qsizetype SummaryChars(const Info& info) {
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

void CopySummary(const MessageInfo& from, MessageInfo& to) { CopySummaryFields(from, to); }
void CopySummary(const MessageInfo& from, SeenSummary& to) { CopySummaryFields(from, to); }
void CopySummary(const SeenSummary& from, MessageInfo& to) { CopySummaryFields(from, to); }

bool SameSummary(const MessageInfo& a, const MessageInfo& b) { return SameSummaryFields(a, b); }
bool SameSummary(const MessageInfo& a, const SeenSummary& b) { return SameSummaryFields(a, b); }
bool SameSummary(const SeenSummary& a, const SeenSummary& b) { return SameSummaryFields(a, b); }

const SeenMessages::Entry* SeenMessages::Entries::Find(const QByteArray& uid) const {
    const auto it = index_.constFind(uid);
    return it == index_.cend() ? nullptr : &list_.at(*it);
}

const SeenMessages::Entry& SeenMessages::Entries::operator[](const QByteArray& uid) const {
    static const Entry none;
    const Entry* entry = Find(uid);
    return entry ? *entry : none;
}

SeenMessages::Entry* SeenMessages::Entries::Add(const QByteArray& uid) {
    const qsizetype before = index_.size();
    qint32& at = index_[uid];
    if (index_.size() == before) return nullptr;
    at = qint32(list_.size());
    uids_.append(uid);
    return &list_.emplaceBack();
}

void SeenMessages::Entries::AddAll(const Entries& more) {
    for (qsizetype k = 0; k < more.size(); ++k)
        if (Entry* entry = Add(more.UidAt(k))) *entry = more.At(k);
}

void SeenMessages::Entries::reserve(qsizetype count) {
    list_.reserve(count);
    uids_.reserve(count);
    index_.reserve(count);
}

QString SeenMessages::Folder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvadon/seen");
}

QString SeenMessages::FileFor(const QString& account) {
    // The login goes out in lower case and host names are compared in any case, so these
    // name one mailbox; the prefix keeps the name apart from the earlier form's.
    return Sha256Name(QStringLiteral("account:") + account.toLower());
}

QString SeenMessages::OldFileFor(const QString& account, int port) {
    return Sha256Name(account + u':' + QString::number(port));
}

SeenMessages::~SeenMessages() {
    WaitForWrite();
    if (disposer_) disposer_->wait();
}

void SeenMessages::Use(const QString& account, int port) {
    const QString path = FileFor(account);
    if (path == path_) return;
    WaitForWrite();
    path_ = path;
    ++generation_;
    entries_ = {};
    inStep_ = false;
    oldPath_.clear();
    QString from = path_;
    if (!QFileInfo::exists(path_)) {
        // The ids an earlier version kept under the account and the port it used then.
        for (const int oldPort : {port, 110, 995}) {
            const QString old = OldFileFor(account, oldPort);
            if (QFileInfo(old).isFile()) {
                from = oldPath_ = old;
                break;
            }
        }
    }
    QFile file(from);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSeenFileBytes) return;
    const QByteArray bytes = file.read(kMaxSeenFileBytes + 1);
    if (bytes.size() > kMaxSeenFileBytes) return;
    entries_ = Parse(bytes);
    inStep_ = oldPath_.isEmpty() && bytes.startsWith(kFileStart);
}

bool SeenMessages::WaitForWrite() {
    if (writer_) {
        writer_->wait();  // which waited for the write before it
        writer_.reset();
        earlierWriter_.reset();
        lastWriteOk_ = written_->ok;
        if (lastWriteOk_) {
            failureTold_ = false;
            oldPath_.clear();
        } else {
            lastError_ = written_->error;
            inStep_ = false;  // written again at the next Replace
        }
    }
    return lastWriteOk_;
}

QString SeenMessages::TakeWriteFailure() {
    if (writer_ && !writer_->isFinished()) return QString();
    if (WaitForWrite() || failureTold_) return QString();
    failureTold_ = true;
    return QObject::tr("The list of the messages already seen could not be saved in %1: %2")
               .arg(QDir::toNativeSeparators(path_), lastError_) +
           QStringLiteral("\r\r") +
           QObject::tr("At the next start of the program every message will count as new.");
}

namespace {

// How much of the file is made before it is handed to the save file: the file is written
// as a stream, never held whole.
constexpr qsizetype kWriteChunkBytes = 64 * 1024;

// Writes the entries of `entries` named by `order`, in that order, as the file `path`,
// through a save file; false with the reason in `error` when it was not committed. A
// symbolic link at `path` is removed first: a save file would write to where it points.
bool WriteFile(const QString& path, const SeenMessages::Entries& entries,
               const QList<QByteArray>& order, QString& error) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = QObject::tr("the folder %1 can not be made").arg(folder);
        return false;
    }
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QFileInfo info(path);
    if (info.isSymLink() && !QFile::remove(path)) {
        error = QObject::tr("the symbolic link in its place can not be removed");
        return false;
    }
    if (info.isDir() && !info.isSymLink()) {
        error = QObject::tr("a folder is in its place");
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray chunk = SeenMessages::FileStart();
    chunk.reserve(kWriteChunkBytes + 4096);
    auto append = [&](const QByteArray& uid, const SeenMessages::Entry& entry) {
        chunk.append(SeenMessages::EntryLine(uid, entry));
        if (chunk.size() < kWriteChunkBytes) return;
        // A failed write shows at commit, which the save file then refuses.
        file.write(chunk);
        chunk.clear();
    };
    if (order.isEmpty()) {
        for (qsizetype k = 0; k < entries.size(); ++k) append(entries.UidAt(k), entries.At(k));
    } else {
        for (const QByteArray& uid : order)
            if (const SeenMessages::Entry* entry = entries.Find(uid)) append(uid, *entry);
    }
    file.write(chunk);
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

const SeenMessages::Entry* SeenMessages::Find(const QByteArray& uid) const {
    return entries_.Find(uid);
}

SeenMessages::Entries SeenMessages::Parse(const QByteArray& bytes) {
    Entries entries;
    const bool sized = bytes.startsWith(kFileStart);
    if (!sized && !bytes.startsWith(kFirstFileStart)) return entries;
    // uid, flag, (size,) and the summary fields; then, in the second form, the instant of
    // the Date header when the line has it
    const int fieldCount = 2 + int(sized) + kSummaryFieldCount;
    const int mostFields = fieldCount + int(sized);
    qsizetype at = kFileStart.size();
    while (at < bytes.size() && entries.size() < kMaxSeenMessages) {
        qsizetype end = bytes.indexOf('\n', at);
        if (end < 0) break;  // a last line without its LF was cut off
        const QByteArrayView line = QByteArrayView(bytes).sliced(at, end - at);
        at = end + 1;
        QList<QByteArrayView> fields;
        qsizetype from = 0;
        while (from >= 0 && fields.size() <= mostFields) {
            const qsizetype tab = line.indexOf('\t', from);
            fields.append(line.sliced(from, (tab < 0 ? line.size() : tab) - from));
            from = tab < 0 ? -1 : tab + 1;
        }
        if (fields.size() != fieldCount && fields.size() != mostFields) continue;
        const QByteArray uid = fields[0].toByteArray();
        if (!IsValidUid(uid)) continue;
        if (fields[1] != "0" && fields[1] != "1") continue;
        Entry entry;
        entry.Summarised = fields[1] == "1";
        if (sized && !fields[2].isEmpty()) {
            bool ok = false;
            const qlonglong size = fields[2].toLongLong(&ok);
            if (!ok || size < 0 || size > 0x7fffffff || fields[2][0] == '+') continue;
            entry.Size = size;
        }
        const int first = 2 + int(sized);
        bool whole = true;
        for (int k = 0; k < kSummaryFieldCount && whole; ++k) {
            std::optional<QString> text = Unescaped(fields[k + first]);
            if (text) *SummaryField(entry.Summary, k) = std::move(*text);
            whole = text.has_value();
        }
        if (!whole || SummaryChars(entry.Summary) > kMaxSeenSummaryChars) continue;
        if (sized && fields.size() == mostFields) {
            const QByteArrayView sent = fields[fieldCount];
            if (sent != "-") {
                bool ok = false;
                const qlonglong seconds = sent.toLongLong(&ok);
                // Years 1 to 9999, as a Date header can give them.
                if (!ok || sent.isEmpty() || seconds < -62135596800LL || seconds > 253402300799LL)
                    continue;
                entry.Summary.DateUtc = seconds;
            }
        } else if (entry.Summarised && !entry.Summary.Date.isEmpty()) {
            // Kept before the instant was: with its size unknown the header is read again
            // once, and the summary is checked against it as for the first form.
            entry.Size = -1;
        }
        // The first whole line of an id is kept; a later one is passed over.
        if (Entry* kept = entries.Add(uid)) *kept = std::move(entry);
    }
    return entries;
}

QByteArray SeenMessages::FileStart() {
    return kFileStart;
}

QByteArray SeenMessages::EntryLine(const QByteArray& uid, const Entry& entry) {
    QByteArray line = uid;
    line.append('\t').append(entry.Summarised ? '1' : '0').append('\t');
    if (entry.Size >= 0) line.append(QByteArray::number(entry.Size));
    for (int k = 0; k < kSummaryFieldCount; ++k) {
        line.append('\t');
        if (entry.Summarised) AppendEscaped(line, *SummaryField(entry.Summary, k));
    }
    line.append('\t');
    if (entry.Summarised && entry.Summary.DateUtc)
        line.append(QByteArray::number(*entry.Summary.DateUtc));
    else
        line.append('-');
    line.append('\n');
    return line;
}

SeenMessages::Table SeenMessages::StartTable(qsizetype count) const {
    Table table;
    table.generation_ = generation_;
    const qsizetype room = qBound(qsizetype(0), count, qsizetype(kReservedRecords));
    table.entries_.reserve(room);
    return table;
}

SeenMessages::Table SeenMessages::StartTableOfStore(qsizetype count) const {
    Table table;
    table.generation_ = generation_;
    table.ofStore_ = true;
    table.order_.reserve(qBound(qsizetype(0), count, qsizetype(kReservedRecords)));
    return table;
}

void SeenMessages::Table::Add(const MessageInfo& info, bool summarised, const Entry* previous,
                              SeenSummary* summary) {
    if (info.Uid.isEmpty() || Count() >= kMaxSeenMessages) return;
    if (ofStore_ && previous) {
        // The store's entry, which stays where it is; any change to it is one this table
        // cannot hold.
        same_ = same_ && previous->Summarised && summarised;
        order_.append(info.Uid);
        return;
    }
    // One lookup: the id goes in unless an earlier message has it already.
    Entry* const added = entries_.Add(info.Uid);
    if (!added) return;
    Entry& entry = *added;
    entry.Summarised = summarised && SummaryChars(info) <= kMaxSeenSummaryChars;
    if (entry.Summarised) {
        if (summary)
            entry.Summary = std::move(*summary);
        else
            CopySummary(info, entry.Summary);
    }
    entry.Size = KeptSize(info);
    // A new id is what a table of the store takes besides the store's own entries.
    if (ofStore_) {
        order_.append(info.Uid);
        return;
    }
    same_ = same_ && previous && previous->Summarised == entry.Summarised &&
            previous->Size == entry.Size &&
            (!entry.Summarised || SameSummary(entry.Summary, previous->Summary));
}

void SeenMessages::Replace(const MessageList& messages, const QList<bool>& summarised) {
    Table table = StartTable(messages.size());
    for (qsizetype i = 1; i < messages.size(); ++i) {
        const MessageInfo& info = messages[i];
        if (!info.Uid.isEmpty())
            table.Add(info, i < summarised.size() && summarised[i], Find(info.Uid));
    }
    Replace(std::move(table));
}

template <typename Held>
void SeenMessages::Dispose(Held&& held) {
    if (disposer_) disposer_->wait();
    disposer_.reset(QThread::create([held = std::move(held)]() mutable { held = {}; }));
    disposer_->start(QThread::IdlePriority);
}

void SeenMessages::Replace(Table&& table) {
    if (writer_ && writer_->isFinished()) WaitForWrite();
    if (table.ofStore_) {
        const qsizetype added = table.entries_.size();
        const bool whole = table.generation_ == generation_ && table.same_ &&
                           table.order_.size() - added == entries_.size();
        // Written again only when new ids came or the file does not hold the entries yet.
        if (!whole || (added == 0 && inStep_) || path_.isEmpty()) {
            if (whole && added > 0) {
                ++generation_;
                entries_.AddAll(table.entries_);
            }
            Dispose(std::move(table));
            return;
        }
        if (added > 0) {
            ++generation_;
            // In place, unless the writer still reads the store's entries.
            entries_.AddAll(table.entries_);
        }
        Write(std::move(table.order_), std::move(table.entries_));
        return;
    }
    // A check that found the same messages as the last one (the usual timer check) changes
    // nothing: every entry it added was the store's, and it added them all.
    if (inStep_ && table.generation_ == generation_ && table.same_ &&
        table.entries_.size() == entries_.size()) {
        Dispose(std::move(table));
        return;
    }
    ++generation_;
    Entries dropped = std::exchange(entries_, std::move(table.entries_));
    if (path_.isEmpty()) {
        Dispose(std::move(dropped));
        return;
    }
    Write(std::move(table.order_), std::move(dropped));
}

void SeenMessages::Write(QList<QByteArray>&& order, Entries&& dropped) {
    if (writer_ && !writer_->isFinished()) {
        // A write under way (a file synced to a busy disk may take long) goes on, and the
        // new writer waits for it on its own thread, so that the file ends with the newer
        // list and the window does not wait. Its outcome gives way to the newer one's. Only
        // a third write while both still run waits here, for the oldest.
        if (earlierWriter_) earlierWriter_->wait();
        earlierWriter_ = std::move(writer_);
    } else {
        WaitForWrite();
    }
    // The write before this one, which this one waits for (none when it has ended).
    const std::shared_future<void> before = earlierWriter_ ? lastWrite_ : std::shared_future<void>();
    auto ended = std::make_shared<std::promise<void>>();
    lastWrite_ = ended->get_future().share();
    written_ = std::make_shared<Outcome>();
    // The writer reads its own copy of the entries, shared with the store's until the store
    // takes others (the store never changes them in place), and their texts, never changed;
    // the entries the store held until now are freed there too.
    writer_.reset(QThread::create([path = path_, old = oldPath_, entries = entries_,
                                   order = std::move(order), dropped = std::move(dropped),
                                   written = written_, before, ended]() mutable {
        dropped = {};
        if (before.valid()) before.wait();
        written->ok = WriteFile(path, entries, order, written->error);
        entries = {};
        order = {};
        // The account's own file holds the ids now.
        if (written->ok && !old.isEmpty()) QFile::remove(old);
        ended->set_value();
    }));
    // Idle priority: on a busy core the window's thread goes first.
    writer_->start(QThread::IdlePriority);
    inStep_ = true;
}

}  // namespace kel
