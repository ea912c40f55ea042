/*
 * Parses Date headers into UTC instants, formats dates and sizes for display, and serves messages
 * from several record lists to Qt views as one table. A line's key joins a source index and a
 * message number; keys sit in order_ in the order lines were added, and shown_ maps each row to an
 * index into order_. New lines wait at the tail of order_ until Flush gives them rows, while a
 * change of sorting or filter rebuilds the rows at once. Removal leaves a zero key behind, and
 * Compact closes such gaps later. Records are read through pointers to lists owned elsewhere, so
 * those lists must outlive their use here.
 */
#include "mailbox/message_list_model.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <algorithm>
#include <cmath>

#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

// Zones by name (RFC 5322 section 4.3), in minutes east of UTC. A military letter other than
// "Z" is taken as UTC, as the RFC advises, since senders got their signs wrong.
std::optional<int> NamedZone(QStringView name) {
    // Minutes are those the zone's clock is ahead of UTC, hence negative for the American zones:
    // "EST" gives -300, which the caller subtracts, moving the instant five hours later.
    static const struct {
        const char* name;
        int minutes;
    } kZones[] = {{"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},
                  {"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                  {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
    for (const auto& zone : kZones)
        if (name.compare(QLatin1StringView(zone.name), Qt::CaseInsensitive) == 0)
            return zone.minutes;
    // A lone non-ASCII letter is no military zone and gives nullopt, which makes the whole date
    // unreadable.
    if (name.size() == 1 && name[0].isLetter() && name[0].unicode() < 0x80) return 0;
    return std::nullopt;
}

// Matches the three-letter English names exactly, apart from case, so "March" gives nullopt. The
// result counts from 1, as QDate expects.
std::optional<int> MonthNumber(QStringView name) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m)
        if (name.compare(QLatin1StringView(kMonths[m]), Qt::CaseInsensitive) == 0) return m + 1;
    return std::nullopt;
}

// Reads an unsigned number of `least` to `most` ASCII digits; a sign, a blank or a digit of
// another script gives nullopt. Callers pass at most 4 as the upper length, so the value can not
// overflow an int.
std::optional<int> Digits(QStringView text, int least, int most) {
    if (text.size() < least || text.size() > most) return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// Keys of one column for stable sorting: the texts compared in any letter case.
int CompareText(const QString& a, const QString& b) {
    // Orders by character code after case folding, not by the user's locale, so an accented letter
    // sorts after "z".
    return a.compare(b, Qt::CaseInsensitive);
}

}  // namespace

// Reads day, month, year, time and an optional zone by word position, and answers nullopt as soon
// as one does not fit. "Thu, 12 Mar 1998 10:30:00 -0500" is 15:30:00 UTC, which gives 889716600.
std::optional<qint64> ParseDateInstant(const QString& value) {
    // The words of the value: comments dropped (they may nest), commas and white space as
    // separators. A date has at most a handful of words; more is no date.
    QList<QStringView> words;
    const QStringView text(value);
    int depth = 0;
    qsizetype start = -1;
    // Runs one step past the end, where a made-up blank closes a last word that reaches the end of
    // the text.
    for (qsizetype k = 0; k <= text.size(); ++k) {
        const QChar c = k < text.size() ? text[k] : QChar(u' ');
        // Taken before the depth changes, so both parentheses must be named here. Text inside a
        // comment counts as separator, and "12(x)Mar" therefore gives two words.
        const bool separator = depth > 0 || c == u'(' || c == u')' || c == u',' || c.isSpace();
        if (c == u'(') ++depth;
        // A closing parenthesis without an opening one is a plain separator; letting the depth go
        // negative would upset the matching of later comments.
        if (c == u')' && depth > 0) --depth;
        if (separator && start >= 0) {
            // The ninth word ends the parse, which bounds the list whatever the length of the
            // header.
            if (words.size() == 8) return std::nullopt;
            words.append(text.sliced(start, k - start));
            start = -1;
        } else if (!separator && start < 0) {
            start = k;
        }
    }
    qsizetype at = 0;
    // Any first word that begins with a letter is skipped as the weekday; its spelling and its
    // agreement with the date are not checked.
    if (at < words.size() && !words[at].isEmpty() && words[at][0].isLetter()) ++at;  // weekday
    // Day, month, year and time must be there, which also makes the indexing up to at + 3 below
    // valid.
    if (words.size() - at < 4) return std::nullopt;
    const std::optional<int> day = Digits(words[at], 1, 2);
    const std::optional<int> month = MonthNumber(words[at + 1]);
    std::optional<int> year = Digits(words[at + 2], 2, 4);
    if (!day || !month || !year) return std::nullopt;
    // The number of digits decides, not the value: "98" becomes 1998, "49" becomes 2049, "50"
    // becomes 1950 and "100" becomes 2000, while "0098" stays the year 98.
    if (words[at + 2].size() == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (words[at + 2].size() == 3)
        *year += 1900;
    // Seconds may be missing: "10:30" has two parts and is read as 10:30:00.
    const QList<QStringView> clock = words[at + 3].split(u':');
    if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
    const std::optional<int> hour = Digits(clock[0], 1, 2);
    const std::optional<int> minute = Digits(clock[1], 2, 2);
    const std::optional<int> second = clock.size() == 3 ? Digits(clock[2], 2, 2) : 0;
    if (!hour || !minute || !second) return std::nullopt;
    // Stays 0 when no zone word follows, so such a time is taken as UTC. Words after the zone are
    // ignored.
    int zoneMinutes = 0;
    if (words.size() > at + 4) {
        const QStringView zone = words[at + 4];
        if (zone.size() == 5 && (zone[0] == u'+' || zone[0] == u'-')) {
            const std::optional<int> hh = Digits(zone.sliced(1, 2), 2, 2);
            const std::optional<int> mm = Digits(zone.sliced(3, 2), 2, 2);
            if (!hh || !mm || *mm > 59) return std::nullopt;
            // The sign applies to hours and minutes together: "-0330" gives -(3 * 60 + 30) = -210.
            zoneMinutes = (*hh * 60 + *mm) * (zone[0] == u'-' ? -1 : 1);
        } else if (const std::optional<int> named = NamedZone(zone)) {
            zoneMinutes = *named;
        } else {
            return std::nullopt;
        }
    }
    const QDate date(*year, *month, *day);
    // 60 seconds: a leap second (RFC 5322 section 3.3) counts as the last of its minute.
    const QTime time(*hour, *minute, std::min(*second, 59));
    // The seconds are tested as read, because the time above was built from the clamped value and
    // would accept 61 to 99. QDate rejects days such as 31 Feb.
    if (!date.isValid() || !time.isValid() || *second > 60) return std::nullopt;
    const QDateTime utc(date, time, Qt::UTC);
    // A zone east of UTC is ahead of it, so its offset is taken away: 10:30 at +0200 is 08:30 UTC.
    return utc.toSecsSinceEpoch() - qint64(zoneMinutes) * 60;
}

// Shows the instant in local time, and just the time of day when it falls on today's local date.
// Without an instant the caller's text stands in, trimmed because a reduced date begins with a
// blank.
QString ListDateText(std::optional<qint64> utcSeconds, const QString& fallback,
                     const QDateTime& now) {
    if (!utcSeconds) return fallback.trimmed();
    const QDateTime local = QDateTime::fromSecsSinceEpoch(*utcSeconds).toLocalTime();
    const QLocale locale;
    if (local.date() == now.toLocalTime().date())
        return locale.toString(local.time(), QLocale::ShortFormat);
    return locale.toString(local, QLocale::ShortFormat);
}

// Empty for an unknown size, so that it differs from a known size of zero, shown as "0 KB".
QString ListSizeText(const MessageInfo& info) {
    if (!info.SizeKnown) return QString();
    const qint64 size = std::max<qint64>(info.Size, 0);
    constexpr qint64 kMiB = 1024 * 1024;
    // Rounds up, so a message of 1 octet shows 1 KB and one of 1025 shows 2 KB. From 1 MiB on, one
    // decimal is given: 1572864 shows as 1.5 in the locale's notation.
    if (size < kMiB) return QObject::tr("%1 KB").arg((size + 1023) / 1024);
    return QObject::tr("%1 MB").arg(QLocale().toString(double(size) / double(kMiB), 'f', 1));
}

MessageListModel::MessageListModel(const MessageList& records, std::function<QDateTime()> now,
                                   QObject* parent)
    : QAbstractTableModel(parent), now_(std::move(now)) {
    if (!now_) now_ = [] { return QDateTime::currentDateTime(); };
    // The list given here becomes source 0, which ReplaceSource refuses to exchange.
    AddSource(records, QString());
    bold_.setBold(true);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kShowLinesMs);
    connect(&flushTimer_, &QTimer::timeout, this, &MessageListModel::Flush);
}

// Keeps the address of `records`, not a copy, and returns the source index that goes into the keys
// of its lines, or -1 when kMaxSources is reached. The per-source tables grow together and must
// stay equally long, since one index serves them all.
int MessageListModel::AddSource(const MessageList& records, const QString& name) {
    if (sources_.size() >= kMaxSources) return -1;
    sources_.append(&records);
    sourceNames_.append(name);
    lineOf_.append(QVector<int>());
    sourceLines_.append(QVector<int>());
    sourceRemoved_.append(0);
    return int(sources_.size()) - 1;
}

void MessageListModel::ReplaceSource(int source, const MessageList& records,
                                     const QString& name) {
    if (source <= 0 || source >= sources_.size()) return;
    // The old lines go before the pointer changes; otherwise their numbers would look up unrelated
    // messages in the new list.
    ClearSource(source);
    sources_[source] = &records;
    SetSourceName(source, name);
}

// Repaints the account cell of every row, as rows of different sources may be mixed.
void MessageListModel::SetSourceName(int source, const QString& name) {
    if (source < 0 || source >= sources_.size() || sourceNames_[source] == name) return;
    sourceNames_[source] = name;
    if (!shown_.isEmpty())
        emit dataChanged(index(0, ColAccount), index(int(shown_.size()) - 1, ColAccount));
}

QString MessageListModel::SourceName(int source) const {
    return source >= 0 && source < sourceNames_.size() ? sourceNames_[source] : QString();
}

// Finds the record behind a key, or nullptr when the source is unknown or its list has no such
// message. The pointer leads into the list itself and must not be kept across a change of that
// list.
const MessageInfo* MessageListModel::Record(int key) const {
    const int source = SourceOf(key), number = NumberOf(key);
    if (key < 1 || source >= sources_.size()) return nullptr;
    const MessageList& records = *sources_[source];
    return number >= 1 && number < records.size() ? &records[number] : nullptr;
}

// The index into order_ of a key's line, or -1 when it has none. Compact changes these indexes, so
// one held across it is stale.
int MessageListModel::LineOfKey(int key) const {
    const int source = SourceOf(key), number = NumberOf(key);
    if (key < 1 || number < 1 || source >= lineOf_.size()) return -1;
    const QVector<int>& lines = lineOf_[source];
    return number < lines.size() ? lines[number] : -1;
}

// Makes room first, so the slot exists; the reference holds until that table next grows. The key
// must belong to a known source.
int& MessageListModel::LineSlot(int key) {
    GrowTables(key);
    return lineOf_[SourceOf(key)][NumberOf(key)];
}

void MessageListModel::GrowTables(int key) {
    QVector<int>& lines = lineOf_[SourceOf(key)];
    const int number = NumberOf(key);
    // At least doubles the table, so that numbers arriving in ascending order do not cause a
    // reallocation each; new slots hold -1, meaning no line.
    if (number >= lines.size())
        lines.resize(std::max<qsizetype>(number + 1, lines.size() * 2), -1);
}

// Returns the line's position within its source, not its row, or -1 for an invalid key or one that
// already has a line. The line gets a row later, in Flush.
int MessageListModel::AddLine(int number, bool bold) {
    const int source = SourceOf(number);
    if (number < 1 || NumberOf(number) < 1 || source >= sources_.size() ||
        LineOfKey(number) >= 0)
        return -1;
    const int line = int(order_.size());
    order_.append(number);
    boldLine_.append(bold);
    rowOfLine_.append(-1);
    LineSlot(number) = line;
    sourceLines_[source].append(line);
    // Flush finds the waiting lines by this count from the end of order_. A running timer is not
    // started again, so a steady stream of lines can not put off the batch.
    ++unshown_;
    // Appended rows cost the views little and come within kAppendLinesMs (a check that waits
    // for every reply gives the event loop a turn per message, and a repaint per message
    // would cost more than the message); a sorted or filtered list takes them in larger
    // batches, since each batch resets the views.
    if (!flushTimer_.isActive())
        flushTimer_.start(sort_ || !filter_.isEmpty() ? kShowLinesMs : kAppendLinesMs);
    return LineCount(source) - 1;
}

// Moves the living lines down over the removed ones and rewrites each table that holds a line
// index. Rows keep their place, so no signal is needed. With order_ {5, 0, 7}, `place` becomes {0,
// -1, 1} and shown_ {0, 2} becomes {0, 1}.
void MessageListModel::Compact() const {
    if (removed_ == 0) return;
    QVector<int> place(order_.size(), -1);
    // Where the waiting lines began before the move. Removed lines among them are still in
    // unshown_, so the survivors are counted afresh.
    const qsizetype tail = order_.size() - unshown_;
    qsizetype kept = 0, keptUnshown = 0;
    for (QVector<int>& lines : sourceLines_) lines.clear();
    for (qsizetype line = 0; line < order_.size(); ++line) {
        const int key = order_[line];
        if (key == 0) continue;
        place[line] = int(kept);
        order_[kept] = key;
        boldLine_[kept] = boldLine_[line];
        rowOfLine_[kept] = rowOfLine_[line];
        lineOf_[SourceOf(key)][NumberOf(key)] = int(kept);
        sourceLines_[SourceOf(key)].append(int(kept));
        keptUnshown += line >= tail ? 1 : 0;
        ++kept;
    }
    order_.resize(kept);
    boldLine_.resize(kept);
    rowOfLine_.resize(kept);
    // RemoveLine has already taken its row out of shown_. ClearSource has not, so its lines become
    // -1 here and must be replaced by Rebuild before shown_ is read.
    for (int& line : shown_) line = place[line];
    unshown_ = keptUnshown;
    removed_ = 0;
    sourceRemoved_.fill(0);
}

int MessageListModel::LineCount(int source) const {
    if (source < 0 || source >= sourceLines_.size()) return 0;
    return int(sourceLines_[source].size() - sourceRemoved_[source]);
}

// Compacts first, so that `at` counts living lines without gaps. Returns the message number
// without its source, or -1 when out of range.
int MessageListModel::LineNumber(int source, int at) const {
    Compact();
    if (source < 0 || source >= sourceLines_.size() || at < 0 ||
        at >= sourceLines_[source].size())
        return -1;
    return NumberOf(order_[sourceLines_[source][at]]);
}

// Gives a line another message number within its source, keeping its place and boldness. The upper
// bound keeps the number from running into the source part of the key.
void MessageListModel::SetLineNumber(int source, int at, int number) {
    Compact();
    if (source < 0 || source >= sourceLines_.size() || at < 0 ||
        at >= sourceLines_[source].size() || number < 1 || number >= (1 << kSourceShift))
        return;
    const int line = sourceLines_[source][at];
    const int old = order_[line];
    // The old slot is cleared only while it still points here. Renumbering 1 to 2 and then 2 to 3,
    // the first step hands slot 2 to the first line, and the second step must leave it there.
    if (LineOfKey(old) == line) lineOf_[source][NumberOf(old)] = -1;
    const int key = KeyOf(source, number);
    order_[line] = key;
    LineSlot(key) = line;
    const int row = RowOfLine(line);
    if (row >= 0) emit dataChanged(index(row, 0), index(row, kModelColumnCount - 1));
}

// Rows before `row` must already be right, because everything up to the end counts as valid
// afterwards.
void MessageListModel::IndexRows(qsizetype row) const {
    for (qsizetype r = row; r < shown_.size(); ++r) rowOfLine_[shown_[r]] = int(r);
    rowsValidTo_ = shown_.size();
}

int MessageListModel::RowOfLine(int line) const {
    const int row = rowOfLine_[line];
    // A removal shifts the rows after it, whose stored numbers are then at or past rowsValidTo_.
    // With rows A B C D and B removed, the limit is 1, so D's stored 3 is recounted to 2. A line
    // without a row holds -1 and returns here at once.
    if (row < rowsValidTo_) return row;
    // Shown at a row at or after a removal: the rows from there on are counted again.
    IndexRows(rowsValidTo_);
    return rowOfLine_[line];
}

// Also -1 for a line that the filter hides or that still waits for Flush.
int MessageListModel::RowOf(int number) const {
    const int line = LineOfKey(number);
    return line < 0 ? -1 : RowOfLine(line);
}

int MessageListModel::NumberAt(int row) const {
    return row >= 0 && row < shown_.size() ? order_[shown_[row]] : -1;
}

bool MessageListModel::IsBold(int number) const {
    const int line = LineOfKey(number);
    return line >= 0 && boldLine_[line];
}

// Leaves a gap in order_ instead of moving the later lines, so removing many lines costs one
// Compact rather than one each.
bool MessageListModel::RemoveLine(int number) {
    const int line = LineOfKey(number);
    if (line < 0) return false;
    const int row = RowOfLine(line);
    if (row >= 0) {
        beginRemoveRows(QModelIndex(), row, row);
        shown_.remove(row);
        rowsValidTo_ = std::min<qsizetype>(rowsValidTo_, row);
    }
    rowOfLine_[line] = -1;
    // Zero can mark a gap because message numbers, and so keys, start at 1.
    order_[line] = 0;
    lineOf_[SourceOf(number)][NumberOf(number)] = -1;
    ++removed_;
    ++sourceRemoved_[SourceOf(number)];
    // Comes after the tables are updated, since views may ask for data while the signal runs.
    if (row >= 0) endRemoveRows();
    return true;
}

// Drops the lines of every source; the sources, their names, the sorting and the filter stay.
void MessageListModel::Clear() {
    flushTimer_.stop();
    beginResetModel();
    order_ = {};
    boldLine_ = {};
    rowOfLine_ = {};
    shown_ = {};
    for (QVector<int>& lines : lineOf_) lines = {};
    for (QVector<int>& lines : sourceLines_) lines = {};
    sourceRemoved_.fill(0);
    unshown_ = 0;
    removed_ = 0;
    rowsValidTo_ = 0;
    endResetModel();
}

void MessageListModel::ClearSource(int source) {
    if (source < 0 || source >= sources_.size() || LineCount(source) == 0) return;
    if (sources_.size() == 1) {
        Clear();
        return;
    }
    // Until compacted, sourceLines_ still lists removed lines, and the loop below would count
    // those a second time in removed_.
    Compact();
    beginResetModel();
    for (const int line : std::as_const(sourceLines_[source])) {
        order_[line] = 0;
        ++removed_;
    }
    lineOf_[source] = {};
    Compact();
    Rebuild();
    endResetModel();
}

// Takes the bold off a line; views are told of the font alone, since no text changes.
void MessageListModel::MarkRead(int number) {
    const int line = LineOfKey(number);
    if (line < 0 || !boldLine_[line]) return;
    boldLine_[line] = false;
    const int row = RowOfLine(line);
    if (row >= 0) emit dataChanged(index(row, 0), index(row, kModelColumnCount - 1), {Qt::FontRole});
}

// Without a filter even a line whose record is missing passes; with one, such a line is hidden.
bool MessageListModel::Matches(int number) const {
    if (filter_.isEmpty()) return true;
    const MessageInfo* info = Record(number);
    if (!info) return false;
    return info->Subject.contains(filter_, Qt::CaseInsensitive) ||
           info->FromName.contains(filter_, Qt::CaseInsensitive) ||
           info->FromAddress.contains(filter_, Qt::CaseInsensitive);
}

void MessageListModel::Flush() {
    flushTimer_.stop();
    if (unshown_ == 0) return;
    const qsizetype first = order_.size() - unshown_;
    unshown_ = 0;
    if (!sort_ && filter_.isEmpty()) {
        qsizetype added = 0;
        // Gaps are left out, because beginInsertRows must announce exactly the rows that follow; a
        // count of zero would give it an invalid range.
        for (qsizetype line = first; line < order_.size(); ++line) added += order_[line] != 0;
        if (added == 0) return;
        // Rows made stale by a removal are recounted first, since the assignment of rowsValidTo_
        // below declares all rows valid.
        IndexRows(rowsValidTo_);
        beginInsertRows(QModelIndex(), int(shown_.size()), int(shown_.size() + added - 1));
        for (qsizetype line = first; line < order_.size(); ++line) {
            if (order_[line] == 0) continue;
            rowOfLine_[line] = int(shown_.size());
            shown_.append(int(line));
        }
        rowsValidTo_ = shown_.size();
        endInsertRows();
        return;
    }
    // The new lines that pass the filter, sorted, merged into the rows shown: on equal
    // values the rows already shown come first, as earlier lines in the server's order.
    QVector<int> fresh;
    for (qsizetype line = first; line < order_.size(); ++line)
        if (order_[line] != 0 && Matches(order_[line])) fresh.append(int(line));
    if (fresh.isEmpty()) return;
    // Merged rows can land anywhere between the old ones, so a reset replaces many separate
    // insertions.
    beginResetModel();
    if (sort_) {
        auto less = [this](int a, int b) { return LessLine(a, b); };
        std::stable_sort(fresh.begin(), fresh.end(), less);
        QVector<int> merged;
        merged.reserve(shown_.size() + fresh.size());
        // Needs shown_ to be in the order of `less` already; a change to the sorted values
        // therefore calls for a rebuild first, as RecordsChanged does for sizes.
        std::merge(shown_.cbegin(), shown_.cend(), fresh.cbegin(), fresh.cend(),
                   std::back_inserter(merged), less);
        shown_ = std::move(merged);
    } else {
        shown_.append(fresh);
    }
    IndexRows(0);
    endResetModel();
}

// Unknown values rank below real ones: -1 for a size, the smallest qint64 for a date. They come
// first in ascending order and last in descending order.
qint64 MessageListModel::NumericKey(int line) const {
    const MessageInfo* info = Record(order_[line]);
    if (sort_ && sort_->column == ColSize) return info && info->SizeKnown ? info->Size : -1;
    return info && info->DateUtc ? *info->DateUtc : std::numeric_limits<qint64>::min();
}

int MessageListModel::Compare(int lineA, int lineB) const {
    const int column = sort_ ? sort_->column : ColDate;
    if (column == ColDate || column == ColSize) {
        const qint64 x = NumericKey(lineA), y = NumericKey(lineB);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (column == ColAccount)
        return CompareText(SourceName(SourceOf(order_[lineA])), SourceName(SourceOf(order_[lineB])));
    static const MessageInfo kNone;
    const MessageInfo* a = Record(order_[lineA]);
    const MessageInfo* b = Record(order_[lineB]);
    const MessageInfo& x = a ? *a : kNone;
    const MessageInfo& y = b ? *b : kNone;
    return column == ColSubject ? CompareText(x.Subject, y.Subject)
                                : CompareText(x.FromName, y.FromName);
}

// Descending order tests c > 0 instead of negating "less", so equal lines are not less either way,
// as the sort and merge algorithms require.
bool MessageListModel::LessLine(int lineA, int lineB) const {
    const int c = Compare(lineA, lineB);
    return sort_ && sort_->descending ? c > 0 : c < 0;
}

// Makes shown_ anew from order_, taking in the waiting lines as well. Callers must wrap it in
// beginResetModel and endResetModel.
void MessageListModel::Rebuild() {
    unshown_ = 0;
    shown_.clear();
    shown_.reserve(order_.size());
    for (qsizetype line = 0; line < order_.size(); ++line) {
        // IndexRows sets just the lines shown, so a line now hidden would otherwise keep its
        // former row.
        rowOfLine_[line] = -1;
        if (order_[line] != 0 && Matches(order_[line])) shown_.append(int(line));
    }
    // Stable: ties keep the server's order whichever way the column is sorted.
    if (sort_ && (sort_->column == ColDate || sort_->column == ColSize)) {
        // The numbers compared, taken once per line: a record is large, and reading two
        // records for each comparison costs the sort most of its time.
        QVector<qint64> keys(order_.size());
        // Indexed by line, not by row, so the keys stay right while the sort moves the entries of
        // shown_.
        for (const int line : std::as_const(shown_)) keys[line] = NumericKey(line);
        if (sort_->descending)
            std::stable_sort(shown_.begin(), shown_.end(),
                             [&keys](int a, int b) { return keys[a] > keys[b]; });
        else
            std::stable_sort(shown_.begin(), shown_.end(),
                             [&keys](int a, int b) { return keys[a] < keys[b]; });
    } else if (sort_) {
        std::stable_sort(shown_.begin(), shown_.end(),
                         [this](int a, int b) { return LessLine(a, b); });
    }
    IndexRows(0);
}

// Without a value the lines return to the order they were added in. A column out of range, -1
// included, sorts by date.
void MessageListModel::SetSorting(std::optional<ListSort> sort) {
    if (sort && (sort->column < 0 || sort->column >= kModelColumnCount)) sort->column = ColDate;
    flushTimer_.stop();
    beginResetModel();
    sort_ = sort;
    Rebuild();
    endResetModel();
}

void MessageListModel::SetFilter(const QString& text) {
    flushTimer_.stop();
    beginResetModel();
    filter_ = text;
    Rebuild();
    endResetModel();
}

// To be called after sizes were filled in: a list sorted by size is sorted again, any other just
// repaints that column.
void MessageListModel::RecordsChanged() {
    if (sort_ && sort_->column == ColSize) {
        SetSorting(sort_);
        return;
    }
    if (!shown_.isEmpty())
        emit dataChanged(index(0, ColSize), index(int(shown_.size()) - 1, ColSize),
                         {Qt::DisplayRole});
}

void MessageListModel::sort(int column, Qt::SortOrder order) {
    SetSorting(ListSort{column, order == Qt::DescendingOrder});
}

// Zero under a valid parent, as Qt expects of a flat table.
int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(shown_.size());
}

int MessageListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kModelColumnCount;
}

Qt::ItemFlags MessageListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= shown_.size()) return QVariant();
    const int line = shown_[index.row()];
    const int number = order_[line];
    // Gives the whole key, source included, in any column.
    if (role == NumberRole) return number;
    if (role == Qt::FontRole) return boldLine_[line] ? QVariant(bold_) : QVariant();
    static const MessageInfo kNone;
    const MessageInfo* found = Record(number);
    // A row whose record is gone is drawn from an empty one, showing "<No Subject>", instead of
    // following a null pointer.
    const MessageInfo& info = found ? *found : kNone;
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case ColSubject:
                    return info.Subject.isEmpty()
                               ? QStringLiteral("<No Subject>")
                               : ElideForDisplay(DropBidiControls(info.Subject), kListSubjectChars);
                case ColFrom:
                    return ElideForDisplay(DropBidiControls(info.FromName), kListNameChars);
                case ColDate:
                    return ListDateText(info.DateUtc, DropBidiControls(info.Date), now_());
                case ColSize:
                    return ListSizeText(info);
                case ColAccount:
                    return ElideForDisplay(DropBidiControls(SourceName(SourceOf(number))),
                                           kListNameChars);
            }
            break;
        case Qt::ToolTipRole:
            if (index.column() == ColFrom)
                return ElideForDisplay(DropBidiControls(info.FromAddress), kListNameChars);
            break;
        case Qt::AccessibleTextRole:
            // A screen reader reads a row by its first cell: the subject and the sender.
            if (index.column() == ColSubject) return ListLineText(info);
            // Other columns read out the text they display.
            return data(index, Qt::DisplayRole);
        case Qt::TextAlignmentRole:
            // Right-aligned so that sizes can be compared down the column.
            if (index.column() == ColSize) return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
    }
    return QVariant();
}

QVariant MessageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    switch (section) {
        case ColSubject:
            return tr("Subject");
        case ColFrom:
            return tr("From");
        case ColDate:
            return tr("Date");
        case ColSize:
            return tr("Size");
        case ColAccount:
            return tr("Account");
    }
    return QVariant();
}

}  // namespace kel
