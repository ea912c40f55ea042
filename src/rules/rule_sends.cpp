/*
 * Remembers, per account, which rule has already sent for which message, so that the pair is
 * recognised later, also after a restart. Use selects the account and loads its file; Has, Record
 * and Prune then work on the pairs in memory, and a change rewrites the whole file through Write.
 * The pairs are held twice, as a list that keeps their age and as a set for quick lookup, and both
 * must change together. A failed write leaves the memory as it is and waits for TakeWriteFailure
 * to report it. The mark token at the end is independent of the account.
 */
#include "rules/rule_sends.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QRandomGenerator>

#include "mailbox/seen_messages.h"
#include "platform/private_file.h"
#include "platform/prompts.h"

namespace kel {

namespace {

const QByteArray kFileStart = QByteArrayLiteral("kelvadon-sent 1\n");
constexpr qsizetype kKeyDigits = 32;

// The first 128 bits of the SHA-256 of `parts`, each ended by a NUL (no part holds one that
// could shift it into the next: texts are UTF-8, ids printable ASCII), in hex.
QByteArray Digest(const QList<QByteArray>& parts) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QByteArray& part : parts) {
        hash.addData(part);
        hash.addData(QByteArrayView("\0", 1));
    }
    // Half as many bytes as digits: 16 bytes become 32 hex digits, the form that IsKey accepts.
    return hash.result().left(kKeyDigits / 2).toHex();
}

bool IsKey(QByteArrayView key) {
    if (key.size() != kKeyDigits) return false;
    for (const char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Reads at most `limit` bytes of `path`; nullopt when it is missing, unreadable or larger.
std::optional<QByteArray> ReadSmallFile(const QString& path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit) return std::nullopt;
    // One byte past the limit is asked for, so that a file that grew after the size test, or
    // reports no true size, is still refused.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit || file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

}  // namespace

QString RuleSends::FileFor(const QString& account) {
    // Lower case gives "Ann@Host" and "ann@host" the same file.
    const QByteArray key = QByteArrayLiteral("sent:") + account.toLower().toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return SeenMessages::Folder() + u'/' + QString::fromLatin1(hash) + QStringLiteral(".sent");
}

QByteArray RuleSends::RuleKey(const RuleRecord& rule) {
    // The stored keys depend on these parts and their order: after a change here old entries match
    // no rule, and messages already answered could be answered again.
    return Digest({QByteArrayLiteral("rule"), QByteArray::number(rule.RuleType),
                   rule.Name.toUtf8(), rule.File.toUtf8()});
}

QByteArray RuleSends::MessageKey(const MessageInfo& info) {
    return Digest({QByteArrayLiteral("message"), info.Uid, info.FromAddress.toUtf8(),
                   info.FromName.toUtf8(), info.Subject.toUtf8(), info.SenderAddress.toUtf8(),
                   info.SenderName.toUtf8(), info.Cc.toUtf8(), info.ReplyTo.toUtf8(),
                   info.Date.toUtf8()});
}

void RuleSends::Use(const QString& account) {
    const QString path = FileFor(account);
    // The loaded store is kept as it is, including entries that a failed write left only in
    // memory.
    if (path == path_) return;
    path_ = path;
    order_.clear();
    entries_.clear();
    lastError_.clear();
    failureTold_ = false;
    if (const std::optional<QByteArray> bytes = ReadSmallFile(path_, kMaxRuleSendsFileBytes)) {
        order_ = Parse(*bytes);
        for (const auto& entry : std::as_const(order_)) entries_.insert(entry);
    }
}

bool RuleSends::Has(const QByteArray& rule, const QByteArray& message) const {
    return entries_.contains({rule, message});
}

void RuleSends::Record(const QByteArray& rule, const QByteArray& message) {
    // A known pair keeps its place in the age order and costs no write.
    if (Has(rule, message)) return;
    while (order_.size() >= kMaxRuleSends) entries_.remove(order_.takeFirst());
    order_.append({rule, message});
    entries_.insert({rule, message});
    Write();
}

void RuleSends::Prune(const MessageList& listed) {
    if (order_.isEmpty()) return;
    QSet<QByteArray> keys;
    keys.reserve(listed.size());
    // A list with nothing past slot 0 leaves no keys, so every entry is dropped; a partial listing
    // would likewise forget messages still on the server.
    for (qsizetype i = 1; i < listed.size(); ++i) keys.insert(MessageKey(listed[i]));
    const qsizetype before = order_.size();
    order_.removeIf([&](const QPair<QByteArray, QByteArray>& entry) {
        if (keys.contains(entry.second)) return false;
        // The set is trimmed inside the predicate, while the entry is still at hand.
        entries_.remove(entry);
        return true;
    });
    if (order_.size() != before) Write();
}

void RuleSends::Write() {
    if (path_.isEmpty()) return;
    QString error;
    if (WritePrivateFile(path_, Serialise(order_), &error)) {
        // Success ends the run of failures, so a later one is reported afresh.
        lastError_.clear();
        failureTold_ = false;
    } else {
        // The text may not stay empty, since empty means that the last write worked.
        lastError_ = error.isEmpty() ? QObject::tr("unknown error") : error;
    }
}

QString RuleSends::TakeWriteFailure() {
    if (lastError_.isEmpty() || failureTold_) return QString();
    failureTold_ = true;
    return QObject::tr("The list of the messages that the rules have answered could not be "
                       "saved in %1: %2")
               .arg(QDir::toNativeSeparators(path_), lastError_) +
           kCR + kCR +
           QObject::tr("After the next start of the program a rule may send them again.");
}

QList<QPair<QByteArray, QByteArray>> RuleSends::Parse(const QByteArray& bytes) {
    QList<QPair<QByteArray, QByteArray>> entries;
    if (!bytes.startsWith(kFileStart)) return entries;
    QSet<QPair<QByteArray, QByteArray>> seen;
    qsizetype at = kFileStart.size();
    while (at < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', at);
        if (end < 0) break;  // a last line without its LF was cut off
        const QByteArrayView line = QByteArrayView(bytes).sliced(at, end - at);
        // Advanced before the tests, so that a skipped line can't hold the loop in place.
        at = end + 1;
        if (line.size() != 2 * kKeyDigits + 1 || line[kKeyDigits] != ' ') continue;
        const QByteArray rule = line.first(kKeyDigits).toByteArray();
        const QByteArray message = line.last(kKeyDigits).toByteArray();
        // Dropping repeats keeps the list and the set built from it equal in size; the first
        // occurrence sets the age.
        if (!IsKey(rule) || !IsKey(message) || seen.contains({rule, message})) continue;
        seen.insert({rule, message});
        entries.append({rule, message});
    }
    // The newest are kept when an edited file holds more than the bound.
    if (entries.size() > kMaxRuleSends) entries.remove(0, entries.size() - kMaxRuleSends);
    return entries;
}

QByteArray RuleSends::Serialise(const QList<QPair<QByteArray, QByteArray>>& entries) {
    QByteArray bytes = kFileStart;
    // A line takes 32 + 1 + 32 + 1 = 66 bytes, so 100,000 entries need 6,600,016 bytes with the
    // start line, below the 8,388,608 that Use will read.
    bytes.reserve(kFileStart.size() + entries.size() * (2 * kKeyDigits + 2));
    for (const auto& [rule, message] : entries) bytes.append(rule).append(' ').append(message).append('\n');
    return bytes;
}

QByteArray RuleMarkToken() {
    // Read once per folder: tests and a changed XDG_DATA_HOME give another folder.
    static QString folder;
    static QByteArray token;
    const QString current = SeenMessages::Folder();
    if (!token.isEmpty() && folder == current) return token;
    folder = current;
    const QString path = folder + QStringLiteral("/rule-mark");
    // The limit of 64 bytes leaves room for the 32 digits, the LF and some stray white space,
    // which is trimmed.
    if (const std::optional<QByteArray> bytes = ReadSmallFile(path, 2 * kKeyDigits)) {
        const QByteArray kept = bytes->trimmed();
        if (IsKey(kept)) return token = kept;
    }
    QByteArray random(kKeyDigits / 2, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    token = random.toHex();
    // Kept for the next runs; when it cannot be, this run's token serves this run.
    WritePrivateFile(path, token + '\n');
    return token;
}

QString RuleMarkField() {
    return QStringLiteral("X-Kelvadon-Rule: ") + QString::fromLatin1(RuleMarkToken());
}

}  // namespace kel
