// The rule record, the program-wide rule table and the binary rules file.
//
// The rules file is a sequence of 128-byte records (EncodeRule) that every version of the
// program reads and writes. Which account a rule is for is not in it: a record has spare
// bytes only when its three texts leave some of their 104, and a version that does not know
// the account rewrites the records with zero filler, so the account would be lost or would
// not fit. It is kept beside the rules file instead, in RuleAccountsPath(rules file), text:
//
//     kelvadon-rule-accounts 1 LF
//     then one line per rule that names an account:  position TAB identity TAB account LF
//
// where position is the rule's record number in the rules file (1 on), identity is
// RuleIdentity (32 lower-case hex digits of its type and name) and account is the account's
// key (AccountKey in app/accounts.h: 1 to 32 printable ASCII characters without blanks). A
// line names the rule at its position when that rule has its identity, else the first rule
// of that identity that no line named yet (the rules file was rewritten by a version that
// keeps no side file: positions moved); a line that matches neither is dropped. A rule that
// no line names is for every account. The file may have been damaged or edited: a line of
// another form is skipped, and a file larger than kMaxRuleAccountsFileBytes is not read.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "platform/prompts.h"

namespace kel {

enum RuleTypeValue : qint16 { RuleDelete = 0, RuleReply = 1, RuleForward = 2, RuleRedirect = 3 };
enum CheckTypeValue : qint16 {
    CheckSubject = 0,
    CheckFrom = 1,
    CheckSender = 2,
    CheckSize = 3,
    CheckDate = 4,
    CheckEvery = 5,
};

// One rule, fields in their stored order.
struct RuleRecord {
    QString Name;  // empty = unused element
    qint16 RuleType = 0;
    qint16 CheckType = 0;
    QString Content;
    qint16 CheckAddress = 0;
    qint16 Ask = 0;
    qint16 ReplyAll = 0;
    qint16 Quote = 0;
    qint16 PopUp = 0;
    qint16 Equals = 0;
    QString File;
    qint16 Deleted = 0;  // -1 = deleted in the manager or being built by the wizard
    // The key of the account the rule is for (AccountKey); "" for every account. Not part
    // of the record: kept in the side file (see above).
    QString Account;

    // In use: not deleted and named.
    bool IsActive() const { return Deleted == 0 && !Name.isEmpty(); }
    bool operator==(const RuleRecord&) const = default;
};

// The rule table: element 0 is the scratch rule of the user's own reply, forward and
// redirect commands and is never stored; elements 1.. are the stored rules in file order.
using RuleList = QVector<RuleRecord>;

// Size of one record in the rules file. The fixed part (three lengths and nine integers) is
// 24 bytes, so the three texts of a rule hold at most 104 bytes together.
inline constexpr int kRuleRecordSize = 128;
inline constexpr int kRuleTextBytes = kRuleRecordSize - 24;

// The rules file: "kelvadon.rul" in the per-user settings folder (the program folder is not
// writable on a multi-user system).
QString RulesFilePath();

// Bytes the three texts of `rule` take in a record. A text is stored in Windows-1252 when
// all its characters fit, else in UTF-8 (also when its Windows-1252 bytes would read back as
// other UTF-8 text); a stored text is read as UTF-8 when valid, else as Windows-1252, so that
// 80 to 9F are the euro sign, the curly quotes and the dashes.
int RuleTextBytes(const RuleRecord& rule);

// The 128-byte record for `rule` (little-endian 16-bit lengths and integers, zero filler).
// Returns an empty array when the texts do not fit (RuleTextBytes > kRuleTextBytes).
QByteArray EncodeRule(const RuleRecord& rule);

// The rule held in one record. Untrusted input: a record shorter than 128 bytes, or a text
// length that runs past the record, gives the fields read so far and empty/zero for the rest.
RuleRecord DecodeRule(const QByteArray& record);

// The side file of the rules file `rulesPath`: its path with ".accounts" added.
QString RuleAccountsPath(const QString& rulesPath);
// The most bytes of a side file read: far above a line for each rule a file can hold.
inline constexpr qint64 kMaxRuleAccountsFileBytes = 4 << 20;
// The identity of a rule in the side file: 32 lower-case hex digits of a SHA-256 of its type
// and name.
QByteArray RuleIdentity(const RuleRecord& rule);
// True when `rule` applies to the messages of the account with key `accountKey`: the rule
// names no account, or names that one.
bool RuleAppliesTo(const RuleRecord& rule, const QString& accountKey);

// Reads `path` into a table: element 0 empty, then one element per sound record in file
// order. A missing file is created empty (with its folder). The file is only read, never
// rewritten. Untrusted input: a record is sound when its twelve fields lie inside its 128
// bytes, its RuleType is 0 to 3 and its CheckType 0 to 5; every other record is left out
// and counted in `*skipped` (when not null), so that a damaged rule never acts (read with
// zeros, a damaged Delete rule could lose its question and its phrase and delete every
// message). A last piece shorter than a record that holds every field lacks only filler and
// is read as a whole record; one cut inside its fields counts as skipped. A file that cannot
// be read gives element 0 only and sets `*error` (when not null) to the reason. Each rule's
// Account comes from the side file (a missing or unreadable one: every rule is for every
// account).
RuleList LoadRules(const QString& path, int* skipped = nullptr, QString* error = nullptr);

// The start-up's load: LoadRules, and when records were left out or the file could not be
// read, one notice through `prompts` that says so (SkippedRulesText, UnreadableRulesText).
RuleList LoadRules(const QString& path, Prompts& prompts);

// The notice for `skipped` (1 or more) records of `path` left out, and for a file that could
// not be read.
QString SkippedRulesText(const QString& path, int skipped);
QString UnreadableRulesText(const QString& path, const QString& reason);

// Writes every active element of `rules` from element 1 on (element 0, the scratch rule, is
// never stored) as a record, in order, replacing `path` atomically (new file, then rename);
// the folder is created when missing. Returns false when the file could not be written or a
// rule's texts do not fit; nothing is replaced then, and `*error` (when not null) says why.
// Then the side file is written the same way with the rules that name an account, or
// removed when none does; false with `*error` set when that fails (the rules file holds the
// new rules then).
bool SaveRules(const QString& path, const RuleList& rules, QString* error = nullptr);

// The rules manager's OK: writes `editRules` to `path` and, only when that worked, copies
// them into `rules`. A rule whose texts do not fit is refused first with RuleTooLongText,
// a failed write with SaveFailedText; both leave `rules` and the file as they were and
// return false, so that the manager can stay open.
bool SaveRules(const QString& path, const RuleList& editRules, RuleList& rules,
               Prompts& prompts);

// The index of the first active rule (from element 1) whose texts do not fit in a record;
// -1 when all fit.
int FirstOversizedRule(const RuleList& rules);

// The message that refuses `rule` because its texts take more than kRuleTextBytes; it names
// the rule and says by how much it must shrink.
QString RuleTooLongText(const RuleRecord& rule);

// For an editor: true when `rule` fits in a record; otherwise shows RuleTooLongText as an
// error through `prompts` and returns false.
bool CheckRuleFits(const RuleRecord& rule, Prompts& prompts);

// The message for a rules file that could not be written.
QString SaveFailedText(const QString& path, const QString& reason);

// Makes `target` an element-by-element copy of `source`.
void CopyRules(const RuleList& source, RuleList& target);

// True when some active rule tests the size (the mail check then lists sizes).
bool AnyActiveSizeRule(const RuleList& rules);

}  // namespace kel
