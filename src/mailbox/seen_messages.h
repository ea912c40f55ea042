// The messages of the last check of each account, by their unique ids (UIDL, RFC 1939
// section 7), with the summaries read from their headers: what tells a new message from one
// the user has already seen, and what lets a later check skip TOP for the seen ones.
//
// One small file per account in the program's per-user data folder
// ($XDG_DATA_HOME/kelvadon/seen, else ~/.local/share/kelvadon/seen), named by a SHA-256 of
// the account (user and host, in lower case) so that no part of the account reaches a path;
// the port and the security of the connection are not part of it, since they reach the same
// mailbox. The file is written whole through QSaveFile (a crash leaves the old one),
// readable by its owner only; a symbolic link in its place is replaced, never written
// through. Its bytes, UTF-8:
//
//     kelvadon-seen 2 LF
//     then one line per message:
//     uid TAB flag TAB size TAB FromAddress TAB FromName TAB Subject TAB SenderAddress TAB
//         SenderName TAB Cc TAB ReplyTo TAB Date TAB sent LF
//
// where flag is "1" when the summary fields hold the message's summary and "0" when only the
// id was kept (the summary is fetched again), and size is the message's size in octets as
// LIST gave it (RFC 1939 section 5), empty when it was not known, and sent is the instant of
// the Date header in decimal seconds since 1970 UTC (MessageInfo::DateUtc), "-" when it was
// not readable or not kept. A line without the sent field (written before it was kept) is
// read with its size unknown, so that the header is read again once. A kept summary is taken
// for a message only when the server still lists the same id and the same size for it.
// Files of the first form ("kelvadon-seen 1", no size field, named by the account and the
// port) are still read: their summaries are checked against the header once. Backslash,
// TAB, CR and LF in a field are
// written "\\", "\t", "\r" and "\n". The file may have been damaged or edited: it is read as
// untrusted input, a line that does not have this form (or an id that is not 1 to 70
// printable ASCII characters, RFC 1939 section 7) is skipped, and a file larger than
// kMaxSeenFileBytes is not read at all, which makes every message new once.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QThread>
#include <future>
#include <memory>

#include "mailbox/mail_check.h"

namespace kel {

// The most new ids a check adds to the store's entries at its end (StartTableOfStore); a
// check that finds more builds its table as it goes.
inline constexpr int kMaxIdsAddedAtEnd = 1024;
// The most messages one account's file keeps; past it the rest are new at the next check
// (and have their headers fetched), as on a first check.
inline constexpr int kMaxSeenMessages = 200'000;
// The most summary text one message keeps in the file; a longer summary is kept as an id
// only, so that its header is fetched again and no summary is ever kept cut.
inline constexpr qsizetype kMaxSeenSummaryChars = 16 * 1024;
// The largest file read: the above bounds, with room.
inline constexpr qint64 kMaxSeenFileBytes = qint64(64) << 20;

// True for a unique id as RFC 1939 section 7 allows it: 1 to 70 characters 0x21 to 0x7E.
bool IsValidUid(QByteArrayView uid);

// The id listing of a UIDL reply line "n uid" (RFC 1939 section 7): true with `number` and
// `uid` set when the line has that form, the number is 1 to kMaxMessageCount and the id is
// valid; anything after the id is ignored.
bool ParseUidLine(QByteArrayView line, int& number, QByteArray& uid);

// The summary fields that the store keeps of a message, named as in MessageInfo: From,
// Subject, Sender, CC, Reply-To and Date with its instant. Copied from a record, the texts
// are shared with it (implicitly shared strings), not copied.
struct SeenSummary {
    QString FromAddress;
    QString FromName;
    QString Subject;
    QString SenderAddress;
    QString SenderName;
    QString Cc;
    QString ReplyTo;
    QString Date;
    std::optional<qint64> DateUtc;
};

// The summary fields of `from` (From, Subject, Sender, CC, Reply-To, Date with its instant)
// copied into `to`; the other fields of `to` stay.
void CopySummary(const MessageInfo& from, MessageInfo& to);
void CopySummary(const MessageInfo& from, SeenSummary& to);
void CopySummary(const SeenSummary& from, MessageInfo& to);
// True when the summary fields of `a` and `b` are the same texts (the Date's instant, which
// follows from its text, is not compared).
bool SameSummary(const MessageInfo& a, const MessageInfo& b);
bool SameSummary(const MessageInfo& a, const SeenSummary& b);
bool SameSummary(const SeenSummary& a, const SeenSummary& b);

class SeenMessages {
  public:
    SeenMessages() = default;
    ~SeenMessages();
    SeenMessages(const SeenMessages&) = delete;
    SeenMessages& operator=(const SeenMessages&) = delete;

    struct Entry {
        bool Summarised = false;  // Summary holds the message's summary fields
        SeenSummary Summary;
        qint64 Size = -1;  // LIST size when the entry was kept; -1 unknown
    };

    // Entries by id, in the order they were added: each entry once in a list, with an
    // index of list positions by id beside it (a few bytes per entry), so that a large
    // mailbox's entries cost little more than their fields. Copies share their data until
    // one of them changes (Qt's implicit sharing), so a copy handed to another thread
    // stays as it was.
    class Entries {
      public:
        // The entry of `uid`, or null; the pointer lives until the next Add.
        const Entry* Find(const QByteArray& uid) const;
        bool contains(const QByteArray& uid) const { return index_.contains(uid); }
        // The entry of `uid`; an empty entry when there is none.
        const Entry& operator[](const QByteArray& uid) const;
        qsizetype size() const { return list_.size(); }
        bool isEmpty() const { return list_.isEmpty(); }
        // The id and the entry added `k`-th (0 on).
        const QByteArray& UidAt(qsizetype k) const { return uids_.at(k); }
        const Entry& At(qsizetype k) const { return list_.at(k); }
        // A new empty entry for `uid` at the end, to be filled before the next Add; null,
        // with nothing added, when the id has one already. One lookup either way.
        Entry* Add(const QByteArray& uid);
        // Adds each entry of `more` whose id is not here yet, in its order.
        void AddAll(const Entries& more);
        void reserve(qsizetype count);

      private:
        QList<Entry> list_;
        QList<QByteArray> uids_;           // the id of each entry of list_
        QHash<QByteArray, qint32> index_;  // the position in list_ of each id
    };

    // The folder of the files: $XDG_DATA_HOME/kelvadon/seen (Qt's GenericDataLocation).
    static QString Folder();
    // The file of account `account` (user@host) in Folder(): the same whatever the port.
    static QString FileFor(const QString& account);
    // The name an earlier version gave the file of `account` on port `port`.
    static QString OldFileFor(const QString& account, int port);

    // Makes this the store of `account`: reads its file unless it is already the loaded one.
    // Without one, the file an earlier version kept for the account on `port`, on 110 or on
    // 995 is read (the first found); it is removed once the account's own file is written.
    // A missing or unreadable file gives an empty store.
    void Use(const QString& account, int port);
    const QString& Path() const { return path_; }

    // The entry of id `uid`, or null. The pointer lives until the next Replace or Use.
    const Entry* Find(const QByteArray& uid) const;
    int Count() const { return int(entries_.size()); }

    // The store of a check under way, built message by message as the check lists them,
    // so that the check's end (Replace) does no work that grows with the mailbox. Made by
    // StartTable; it belongs to the store that made it and to that store's entries of the
    // moment: after a Use or Replace of the store, Replace treats it as changed.
    class Table {
      public:
        // Adds message `info` when it carries an id not added before, while fewer than
        // kMaxSeenMessages are in; `summarised` tells whether its summary was read (a
        // summary longer than kMaxSeenSummaryChars is kept as an id only). `previous` is the
        // entry the store holds for the id (Find), or null, which counts as a change.
        // `summary`, when given, holds the summary fields of `info` already copied
        // (CopySummary), and the entry takes them from there.
        void Add(const MessageInfo& info, bool summarised, const Entry* previous,
                 SeenSummary* summary = nullptr);
        int Count() const { return int(ofStore_ ? order_.size() : entries_.size()); }

      private:
        friend class SeenMessages;
        Entries entries_;  // in the order of the messages
        // StartTableOfStore: the ids of every message added, store's and new, in order
        QList<QByteArray> order_;
        bool same_ = true;         // every entry added is the store's, unchanged
        bool ofStore_ = false;     // StartTableOfStore: entries_ holds the new ids only
        quint64 generation_ = 0;   // the store's entries it was started on
    };
    // An empty table for the next check, with room for `count` messages (an ordinary
    // mailbox's at most: a server may claim any count).
    Table StartTable(qsizetype count) const;
    // The same for a check that lists every entry of the store once and each as the store
    // holds it (its id found, its size confirmed and its summary kept), and besides them
    // only ids the store does not hold (new mail): the table keeps the order of the
    // store's entries and the new entries alone, and Replace adds these to the store's own
    // entries, which stay. Add then takes only such messages (`previous` null for a new
    // id); a table given others, or replacing a store that has changed since, leaves the
    // store as it is. Replace adds the new entries one by one: for a few of them.
    Table StartTableOfStore(qsizetype count) const;

    // Replaces the store by the messages of `messages` (slot 0 unused) that carry an id, at
    // most kMaxSeenMessages of them, `summarised[i]` telling whether message i's summary was
    // read, and writes the file when anything changed (or the last write failed). The file
    // is written on a thread of its own, at idle priority, so that the window stays live
    // while a large file is made and synced; the thread reads only its own copy of the
    // entries (whose texts are shared, never changed); the next write waits for it on its
    // own thread (its outcome then gives way to the newer one's), Use, WaitForWrite and the
    // destructor wait for it here.
    void Replace(const MessageList& messages, const QList<bool>& summarised);
    // The same with the table of the check, built as it went (StartTable); `table` is
    // taken. Costs no more than a few moves: the file is made on the writer's thread.
    void Replace(Table&& table);
    // Waits for a write under way; false when the last write failed (the store in memory
    // holds the list all the same).
    bool WaitForWrite();
    // Once per run of failed writes, without waiting: the text that tells the user that the
    // file could not be written (naming it and the reason), when a write has ended in
    // failure since the last success; "" otherwise and when the failure was told already.
    QString TakeWriteFailure();

    // The file format above, read and written; exposed for tests. Parse keeps the first
    // of two lines with the same id and at most kMaxSeenMessages entries.
    static Entries Parse(const QByteArray& bytes);
    static QByteArray FileStart();
    static QByteArray EntryLine(const QByteArray& uid, const Entry& entry);

  private:
    // Writes entries_ in the order of `order` (empty: in their own order) on the writer's
    // thread, which frees `dropped` (entries the store held before) there too.
    void Write(QList<QByteArray>&& order, Entries&& dropped);
    // Frees `held` (a table or entries the store no longer needs) on a thread of its own,
    // at idle priority: a large one would cost the window a stall.
    template <typename Held>
    void Dispose(Held&& held);

    QString path_;
    Entries entries_;
    quint64 generation_ = 0;  // counts the changes of entries_ (Use, Replace)
    bool inStep_ = false;  // entries_ are what the file holds (or a write under way gives it)
    std::unique_ptr<QThread> writer_;
    std::unique_ptr<QThread> earlierWriter_;  // a write writer_ waits for before its own
    // Ends when writer_'s write has ended. A newer writer waits on this, never on the QThread
    // object, which may be gone before that writer has even begun.
    std::shared_future<void> lastWrite_;
    std::unique_ptr<QThread> disposer_;  // the last Dispose, waited for by the next one
    struct Outcome {
        bool ok = false;
        QString error;
    };
    std::shared_ptr<Outcome> written_;  // the writer's result, read once it has finished
    bool lastWriteOk_ = true;
    QString lastError_;
    bool failureTold_ = false;
    QString oldPath_;  // an earlier version's file the entries came from, removed once written
};

}  // namespace kel

// Implicitly shared texts and plain values: a growing list moves them by a reallocation.
Q_DECLARE_TYPEINFO(kel::SeenMessages::Entry, Q_RELOCATABLE_TYPE);
