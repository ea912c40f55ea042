// What the rules have sent: for every message still on the server, which Reply, Forward and
// Redirect rules have already sent something for it at once (without a window), so that a
// rule that acts without asking never answers, forwards or redirects one message twice,
// whether the rules run after each check, by Rules / Run rules, or after a restart. And the
// mark that every message a rule sends at once carries, by which the program knows its own
// mail when it comes back.
//
// One small file per account beside the ids of the seen messages ($XDG_DATA_HOME/kelvadon/
// seen, SeenMessages::Folder), named by a SHA-256 of the account (user and host, in lower
// case; not the port or the security, which reach the same mailbox). It is written whole
// (WritePrivateFile: owner only, a link in its place replaced). Its bytes, ASCII:
//
//     kelvadon-sent 1 LF
//     then one line per message a rule has sent for:  rule SP message LF
//
// where rule is RuleKey and message is MessageKey, each 32 lower-case hex digits: the file
// holds no text of the mail or of the rules. The file may have been damaged or edited: a line
// of another form is skipped, and a file larger than kMaxRuleSendsFileBytes is not read.
//
// A message is known by its server id (UIDL, RFC 1939 section 7) together with its summary
// (From, Subject, Sender, CC, Reply-To, Date), so that an id that the server gives to another
// message later is another message here; without ids, by its summary alone. Entries whose
// message the last whole check no longer listed are dropped (Prune). Everything runs on the
// window thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "mailbox/mail_check.h"
#include "rules/rule_table.h"

namespace kel {

// The most entries one account's file keeps; past it the oldest go first. Far above what a
// mailbox on a POP3 server holds times the rules that send.
inline constexpr int kMaxRuleSends = 100'000;
// The largest file read: that many lines, with room.
inline constexpr qint64 kMaxRuleSendsFileBytes = qint64(8) << 20;

class RuleSends {
  public:
    // The file of account `account` (user@host) in SeenMessages::Folder().
    static QString FileFor(const QString& account);

    // A rule as the records know it: its type, name and File (the targets or the reply
    // text), so that a rule that sends elsewhere is another rule. 32 hex digits.
    static QByteArray RuleKey(const RuleRecord& rule);
    // A message as the records know it (see above). 32 hex digits.
    static QByteArray MessageKey(const MessageInfo& info);

    // Makes this the store of `account`: reads its file unless it is the loaded one. A
    // missing, unreadable or oversized file gives an empty store.
    void Use(const QString& account);
    const QString& Path() const { return path_; }

    // True when rule `rule` has sent something for message `message` (keys as above).
    bool Has(const QByteArray& rule, const QByteArray& message) const;
    // Records that it has, and writes the file.
    void Record(const QByteArray& rule, const QByteArray& message);
    // Keeps only the entries of the messages of `listed` (slot 0 unused): the messages of a
    // whole check. Writes the file when anything went.
    void Prune(const MessageList& listed);
    int Count() const { return int(order_.size()); }

    // Once per run of failed writes: the text that tells the user that the file could not be
    // written (naming it and the reason); "" when the last write worked or this was told.
    QString TakeWriteFailure();

    // The file format above; exposed for tests.
    static QList<QPair<QByteArray, QByteArray>> Parse(const QByteArray& bytes);
    static QByteArray Serialise(const QList<QPair<QByteArray, QByteArray>>& entries);

  private:
    void Write();

    QString path_;
    QList<QPair<QByteArray, QByteArray>> order_;  // oldest first
    QSet<QPair<QByteArray, QByteArray>> entries_;
    QString lastError_;  // of the last write; "" when it worked
    bool failureTold_ = false;
};

// The header field that marks what a rule sends at once, "X-Kelvadon-Rule: " and this
// installation's token: 32 random hex digits made once and kept in SeenMessages::Folder()
// ("rule-mark", owner only). The token tells nothing about the user, the account or a
// password; it only lets the program know its own mail. When it cannot be kept, a token for
// this run of the program is used.
QString RuleMarkField();
// The name of that field, in lower case, and this installation's token.
inline constexpr char kRuleMarkName[] = "x-kelvadon-rule";
QByteArray RuleMarkToken();

}  // namespace kel
