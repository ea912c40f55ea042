// The main window's message list as an item model: one row per listed message, in four
// columns (subject, sender, date, size) and a fifth naming the message's account, sorted by
// one of them or in the servers' order, and filtered by a text that the subject or the sender
// contains.
//
// Sources: the messages of each mail account are a source of their own, with its own
// MessageList; the first (source 0) is given to the constructor, others to AddSource. A line
// is known by its key: the message's number in its source's list for source 0 (so a model of
// one account speaks in POP3 numbers), KeyOf(source, number) for the others. The lines of
// each source keep their own order (LineCount(source), LineNumber(source, index)): a
// session sees only its own lines.
//
// The model holds no copy of the messages: each line is the POP3 number of its record in the
// session's MessageList, which the model reads when a view asks. It keeps per line only that
// number and whether the line is shown bold, and integer tables: the lines in the server's
// order, the rows shown (sorted and filtered), and for each number its line and row. So a
// line costs about twenty bytes beside its record, and emptying the list frees a few arrays.
// A removal finds its row without a search and leaves the other lines where they are: the
// rows below it are counted again only when one of them is asked for, so that removing lines
// from the bottom up (as a delete does) costs a move of the rows after each, and the places
// of removed lines are dropped only when a line is asked for by its place. New lines are shown in
// batches (at most kShowLinesMs after they were added, or at Flush), so that a check adding
// thousands of lines tells the views once per batch instead of once per line: within
// kAppendLinesMs, or, in a sorted or filtered list (where each batch is merged in and resets the
// views), at most every kShowLinesMs.
//
// The texts it shows come from mail servers: they are cut and cleaned for display
// (ListLineText's rules) and are never read as markup.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QFont>
#include <QTimer>
#include <QVector>
#include <functional>
#include <optional>

#include "mailbox/mail_check.h"

namespace kel {

// The columns of the list, by their logical index. kListColumnCount counts those that every
// list has (and whose layout the settings file keeps); ColAccount follows them, shown only
// while the list holds more than one account.
enum ListColumn {
    ColSubject = 0,
    ColFrom = 1,
    ColDate = 2,
    ColSize = 3,
    kListColumnCount = 4,
    ColAccount = kListColumnCount,
    kModelColumnCount = 5
};

// How the list is sorted: by `column`, ascending unless `descending`. Lines whose values are
// equal keep the server's order in either direction. An unreadable date and an unknown size
// come before every known one in ascending order.
struct ListSort {
    int column = ColDate;
    bool descending = false;
    bool operator==(const ListSort&) const = default;
};

// The instant of a Date header value (RFC 5322 section 3.3, with the obsolete forms of
// section 4.3: two- and three-digit years, named zones such as "GMT" or "EST", comments in
// parentheses, a missing weekday or seconds) in seconds since 1970-01-01 UTC; nullopt when
// the text is no such date (a missing zone is taken as UTC). Untrusted input; linear time.
std::optional<qint64> ParseDateInstant(const QString& value);

// The date column's text for a message sent at `utcSeconds` (nullopt: not readable, and
// `fallback`, the record's reduced Date text, is shown trimmed): the local time alone when
// it falls on the local day of `now`, else the local date and time, in the short formats of
// the user's locale.
QString ListDateText(std::optional<qint64> utcSeconds, const QString& fallback,
                     const QDateTime& now);

// The size column's text: "" while the size is not known, else whole kilobytes rounded up
// ("1 KB" for 1 to 1024 octets, "0 KB" for none) below 1 MiB, and megabytes with one
// decimal from 1 MiB on (1 KB = 1024 octets).
QString ListSizeText(const MessageInfo& info);

class MessageListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // Most milliseconds between adding a line and its being shown in a sorted or filtered
    // list.
    static constexpr int kShowLinesMs = 50;
    // How soon lines appended to an unsorted, unfiltered list are shown.
    static constexpr int kAppendLinesMs = 20;
    // The role that gives a row's message number (an int).
    static constexpr int NumberRole = Qt::UserRole;

    // `records` (the session's messages, slot 0 unused) outlives the model. `now` gives the
    // local time (what "today" is for the date column); null: the system clock.
    explicit MessageListModel(const MessageList& records, std::function<QDateTime()> now = nullptr,
                              QObject* parent = nullptr);

    // --- Sources (accounts) -------------------------------------------------------------

    // Bits of a key below its source: a number of a source is below 2^kSourceShift.
    static constexpr int kSourceShift = 20;
    static_assert(kMaxMessageCount < (1 << kSourceShift));
    // The most sources a model takes (the sources' keys stay within an int).
    static constexpr int kMaxSources = 1 << 10;
    static constexpr int KeyOf(int source, int number) {
        return (source << kSourceShift) | number;
    }
    static constexpr int SourceOf(int key) { return key >> kSourceShift; }
    static constexpr int NumberOf(int key) { return key & ((1 << kSourceShift) - 1); }
    // Adds the messages of another account, `records` outliving the model, shown as `name` in
    // the account column. Returns its source, or -1 past kMaxSources.
    int AddSource(const MessageList& records, const QString& name);
    int SourceCount() const { return int(sources_.size()); }
    // The account column's text for `source` (untrusted: the user's account name).
    void SetSourceName(int source, const QString& name);
    QString SourceName(int source) const;
    // The lines of one source, in its server's order: how many, the number (not the key)
    // of its `index`-th one (-1 when none), and giving that line another number.
    int LineCount(int source) const;
    int LineNumber(int source, int index) const;
    void SetLineNumber(int source, int index, int number);
    // Removes every line of `source`.
    void ClearSource(int source);
    // Gives `source` (not 0) to another account: its lines are removed, and from then on it
    // reads `records` (outliving the model) and is shown as `name`. Nothing for an unknown
    // source.
    void ReplaceSource(int source, const MessageList& records, const QString& name);

    // --- Lines, in the server's order (what the mail dialogues see) ----------------------
    // Below, `number` is a line's key (see Sources); for source 0 it is the POP3 number.

    // Appends a line for message `number` (1 on), bold when `bold`, and returns its index in
    // its source's order; -1, with nothing added, when `number` is not positive, its source
    // unknown, or it is already listed. The line is shown at the next Flush (the model
    // starts it itself).
    int AddLine(int number, bool bold);
    // The lines of source 0 (shown, hidden by the filter or still to be shown), as
    // LineCount(0), LineNumber(0, line) and SetLineNumber(0, line, number).
    int LineCount() const { return LineCount(0); }
    int LineNumber(int line) const { return LineNumber(0, line); }
    // Gives line `line` the number `number` (a new session numbers the messages afresh).
    // While lines are renumbered one by one, two of them may carry the same number for a
    // moment; a number is looked up (RowOf, RemoveLine) only once they are unique again.
    void SetLineNumber(int line, int number) { SetLineNumber(0, line, number); }
    // Removes the line of message `number`; false when no line carries it.
    bool RemoveLine(int number);
    // Removes every line of every source.
    void Clear();
    // The message was read in this program: its line is no longer bold.
    void MarkRead(int number);
    bool IsBold(int number) const;

    // --- Rows, as shown -----------------------------------------------------------------

    // The row of message `number`, -1 when it is not shown (no line, hidden, or not yet
    // shown); the number of row `row`, -1 when there is no such row.
    int RowOf(int number) const;
    int NumberAt(int row) const;
    // Shows the lines added since the last flush now.
    void Flush();
    // Sorts as `sort` says, or the server's order with nullopt. Resets the model.
    void SetSorting(std::optional<ListSort> sort);
    std::optional<ListSort> Sorting() const { return sort_; }
    // Shows only the lines whose subject or sender (name or address) contains `text`, in
    // any letter case; "" shows every line. Resets the model.
    void SetFilter(const QString& text);
    const QString& Filter() const { return filter_; }
    // The font of the bold lines (one font shared by all of them).
    void SetBoldFont(const QFont& font) { bold_ = font; }
    // The records changed (sizes listed): a list sorted by size is sorted again.
    void RecordsChanged();

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The header's own sorting entry: as SetSorting({column, descending}).
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  private:
    const MessageInfo* Record(int number) const;
    bool Matches(int number) const;
    // The sort column's values of two lines: negative, 0 or positive; and whether line
    // `lineA` comes before `lineB` as sorted (never for equal values).
    int Compare(int lineA, int lineB) const;
    // The value of the date or size column that line `line` is sorted by: seconds since
    // 1970 (the lowest value for an unreadable date), or octets (-1 while unknown).
    qint64 NumericKey(int line) const;
    bool LessLine(int lineA, int lineB) const;
    // The shown rows from the lines: filtered, then sorted (stable, from the server's order).
    void Rebuild();
    // Sets rowOfLine_ for the shown rows from `row` on.
    void IndexRows(qsizetype row) const;
    // The row of line `line`, -1 when it is not shown.
    int RowOfLine(int line) const;
    void GrowTables(int key);
    // The line of `key`, -1 when none carries it; and its slot in lineOf_ (grown to it).
    int LineOfKey(int key) const;
    int& LineSlot(int key);
    // Drops the places of removed lines, so that a line's index is its place in the
    // server's order again.
    void Compact() const;

    QVector<const MessageList*> sources_;  // by source; none owned
    QStringList sourceNames_;
    std::function<QDateTime()> now_;
    // By line: its number (0 once removed: the place stays until Compact), whether it is
    // bold, and its row (-1 when it is not shown; valid below rowsValidTo_).
    mutable QVector<int> order_;
    mutable QVector<bool> boldLine_;
    mutable QVector<int> rowOfLine_;
    mutable QVector<int> shown_;         // the shown rows' lines, top to bottom
    mutable QVector<QVector<int>> lineOf_;  // by source and number: its line, -1 when none
    mutable QVector<QVector<int>> sourceLines_;  // by source: its lines in order (valid after
                                                 // Compact)
    mutable QVector<qsizetype> sourceRemoved_;   // by source: its removed lines' places
    mutable qsizetype removed_ = 0;      // places in order_ of removed lines
    mutable qsizetype rowsValidTo_ = 0;  // rowOfLine_ holds the rows below this one
    mutable qsizetype unshown_ = 0;      // places at the end of order_ not yet given to the views
    std::optional<ListSort> sort_;
    QString filter_;
    QFont bold_;
    QTimer flushTimer_;
};

}  // namespace kel
