#include "rules/rule_table.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSaveFile>
#include <QStringDecoder>

#include "platform/ini_file.h"
#include "text/header_text.h"

namespace kel {

namespace {

bool IsUtf8(const QByteArray& bytes, QString* text = nullptr) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(bytes);
    if (utf8.hasError()) return false;
    if (text) *text = decoded;
    return true;
}

// Windows-1252 where every character has a byte there, so a rule of plain Western text
// (the euro sign and curly quotes included) keeps one byte per character; UTF-8 otherwise.
// Bytes that would read back as different UTF-8 text ("Ã©" is C3 A9, the UTF-8 form of
// "é") are stored as UTF-8 instead, so that every text reads back as it was written.
QByteArray EncodeText(const QString& text) {
    QStringEncoder windows1252("windows-1252", QStringEncoder::Flag::Stateless);
    if (!windows1252.isValid()) return text.toUtf8();
    const QByteArray bytes = windows1252.encode(text);
    if (windows1252.hasError() || HeaderBytesToText(bytes) != text) return text.toUtf8();
    QString asUtf8;
    if (IsUtf8(bytes, &asUtf8) && asUtf8 != text) return text.toUtf8();
    return bytes;
}

// UTF-8 when valid, else Windows-1252 (the character set of the program's first files).
QString DecodeText(const QByteArray& bytes) {
    QString text;
    if (IsUtf8(bytes, &text)) return text;
    return HeaderBytesToText(bytes);
}

void PutInt(QByteArray& out, qint16 value) {
    const auto u = static_cast<quint16>(value);
    out.append(char(u & 0xFF));
    out.append(char(u >> 8));
}

void PutText(QByteArray& out, const QByteArray& bytes) {
    PutInt(out, static_cast<qint16>(bytes.size()));
    out.append(bytes);
}

// Reads the fields of one record in order; once a field runs past the end every later
// read fails and leaves its field at its default.
class RecordReader {
  public:
    explicit RecordReader(const QByteArray& data) : data_(data) {}

    void Int(qint16& field) {
        if (failed_ || pos_ + 2 > data_.size()) {
            failed_ = true;
            return;
        }
        field = static_cast<qint16>(Unsigned());
    }

    void Text(QString& field) {
        if (failed_ || pos_ + 2 > data_.size()) {
            failed_ = true;
            return;
        }
        const int length = Unsigned();
        if (pos_ + length > data_.size()) {
            failed_ = true;
            return;
        }
        field = DecodeText(data_.mid(pos_, length));
        pos_ += length;
    }

    bool Complete() const { return !failed_; }

  private:
    int Unsigned() {
        const int value = static_cast<unsigned char>(data_[pos_]) |
                          (static_cast<unsigned char>(data_[pos_ + 1]) << 8);
        pos_ += 2;
        return value;
    }

    const QByteArray& data_;
    qsizetype pos_ = 0;
    bool failed_ = false;
};

// The rules file lives beside the settings file, in the private settings folder.
bool MakeParentFolder(const QString& path) {
    return MakePrivateFolder(QFileInfo(path).absolutePath());
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const QByteArray kAccountsFileStart = QByteArrayLiteral("kelvadon-rule-accounts 1");

// An account key as the side file may hold it.
bool IsAccountKey(QByteArrayView key) {
    if (key.isEmpty() || key.size() > 32) return false;
    for (const char c : key)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Names the accounts of the side file `path` in `rules`, whose element k (1 on) came from
// record `positions[k]` of the rules file.
void ReadRuleAccounts(const QString& path, RuleList& rules, const QList<qsizetype>& positions) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRuleAccountsFileBytes) return;
    const QByteArray data = file.read(kMaxRuleAccountsFileBytes + 1);
    if (data.size() > kMaxRuleAccountsFileBytes) return;
    QList<QByteArray> lines = data.split('\n');
    if (lines.isEmpty() || lines.first() != kAccountsFileStart) return;
    // Each rule's identity once, and the elements of each identity in order, so that the
    // lines cost one lookup each however many rules and lines there are.
    QHash<qsizetype, int> byPosition;
    QList<QByteArray> identities(rules.size());
    QHash<QByteArray, QList<int>> byIdentity;
    for (int k = 1; k < rules.size(); ++k) {
        byPosition.insert(positions[k], k);
        identities[k] = RuleIdentity(rules[k]);
        byIdentity[identities[k]].append(k);
    }
    QHash<QByteArray, qsizetype> nextOfIdentity;  // how far each list of byIdentity is used
    QList<bool> named(rules.size(), false);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split('\t');
        if (fields.size() != 3 || !IsAccountKey(fields[2]) || fields[1].size() != 32) continue;
        bool ok = false;
        const qsizetype position = fields[0].toLongLong(&ok);
        if (!ok) continue;
        int at = byPosition.value(position, 0);
        if (at == 0 || named[at] || identities[at] != fields[1]) {
            at = 0;
            const auto same = byIdentity.constFind(fields[1]);
            if (same == byIdentity.cend()) continue;
            qsizetype& next = nextOfIdentity[fields[1]];
            while (next < same->size() && named[same->at(next)]) ++next;
            if (next == same->size()) continue;
            at = same->at(next);
        }
        named[at] = true;
        rules[at].Account = QString::fromLatin1(fields[2]);
    }
}

// Writes `data` to `path` whole (new file, then rename), owner only; false with `*why`.
bool WriteWhole(const QString& path, const QByteArray& data, QString& why) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        why = file.errorString();
        return false;
    }
    // A full disk shows only in the flush, which QSaveFile's commit does not check.
    if (!file.setPermissions(kOwnerOnly) || file.write(data) != data.size() || !file.flush()) {
        why = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        why = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

QString RuleAccountsPath(const QString& rulesPath) {
    return rulesPath + QStringLiteral(".accounts");
}

QByteArray RuleIdentity(const RuleRecord& rule) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(rule.RuleType));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(rule.Name.toUtf8());
    return hash.result().left(16).toHex();
}

bool RuleAppliesTo(const RuleRecord& rule, const QString& accountKey) {
    return rule.Account.isEmpty() || rule.Account == accountKey;
}

QString RulesFilePath() {
    return SettingsFolder() + QStringLiteral("/kelvadon.rul");
}

int RuleTextBytes(const RuleRecord& rule) {
    return int(EncodeText(rule.Name).size() + EncodeText(rule.Content).size() +
               EncodeText(rule.File).size());
}

QByteArray EncodeRule(const RuleRecord& rule) {
    const QByteArray name = EncodeText(rule.Name);
    const QByteArray content = EncodeText(rule.Content);
    const QByteArray file = EncodeText(rule.File);
    if (name.size() + content.size() + file.size() > kRuleTextBytes) return QByteArray();
    QByteArray out;
    out.reserve(kRuleRecordSize);
    PutText(out, name);
    PutInt(out, rule.RuleType);
    PutInt(out, rule.CheckType);
    PutText(out, content);
    PutInt(out, rule.CheckAddress);
    PutInt(out, rule.Ask);
    PutInt(out, rule.ReplyAll);
    PutInt(out, rule.Quote);
    PutInt(out, rule.PopUp);
    PutInt(out, rule.Equals);
    PutText(out, file);
    PutInt(out, rule.Deleted);
    out.append(kRuleRecordSize - out.size(), '\0');
    return out;
}

namespace {

// Reads the fields of one record; `complete` tells whether all twelve were there.
RuleRecord DecodeFields(const QByteArray& record, bool& complete) {
    const QByteArray data = record.left(kRuleRecordSize);
    RuleRecord rule;
    RecordReader in(data);
    in.Text(rule.Name);
    in.Int(rule.RuleType);
    in.Int(rule.CheckType);
    in.Text(rule.Content);
    in.Int(rule.CheckAddress);
    in.Int(rule.Ask);
    in.Int(rule.ReplyAll);
    in.Int(rule.Quote);
    in.Int(rule.PopUp);
    in.Int(rule.Equals);
    in.Text(rule.File);
    in.Int(rule.Deleted);
    complete = in.Complete();
    return rule;
}

}  // namespace

RuleRecord DecodeRule(const QByteArray& record) {
    bool complete = false;
    return DecodeFields(record, complete);
}

namespace {

bool Sound(const RuleRecord& rule) {
    return rule.RuleType >= RuleDelete && rule.RuleType <= RuleRedirect &&
           rule.CheckType >= CheckSubject && rule.CheckType <= CheckEvery;
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

RuleList LoadRules(const QString& path, int* skipped, QString* error) {
    RuleList rules(1);
    QList<qsizetype> positions(1, 0);  // the record number of each element
    int left = 0;
    QFile file(path);
    if (!file.exists()) {
        // First run: leave an empty rules file behind, as the program always has one.
        if (MakeParentFolder(path) && file.open(QIODevice::WriteOnly, kOwnerOnly)) file.close();
    } else if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.errorString();
    } else {
        const QByteArray data = file.readAll();
        if (file.error() != QFileDevice::NoError && error) *error = file.errorString();
        for (qsizetype at = 0; at < data.size(); at += kRuleRecordSize) {
            // A short last piece that holds every field lacks only filler, which is zero
            // anyway.
            bool complete = false;
            const RuleRecord rule = DecodeFields(data.mid(at, kRuleRecordSize), complete);
            if (complete && Sound(rule)) {
                rules.append(rule);
                positions.append(at / kRuleRecordSize + 1);
            } else {
                ++left;
            }
        }
        ReadRuleAccounts(RuleAccountsPath(path), rules, positions);
    }
    if (skipped) *skipped = left;
    return rules;
}

RuleList LoadRules(const QString& path, Prompts& prompts) {
    int skipped = 0;
    QString error;
    RuleList rules = LoadRules(path, &skipped, &error);
    if (!error.isEmpty())
        prompts.MessageBox(kAppTitle, UnreadableRulesText(path, error), MsgIcon::Exclamation);
    else if (skipped > 0)
        prompts.MessageBox(kAppTitle, SkippedRulesText(path, skipped), MsgIcon::Exclamation);
    return rules;
}

QString SkippedRulesText(const QString& path, int skipped) {
    return QObject::tr("The rules file %1 is damaged: %2 rule(s) could not be read and were "
                       "left out.")
               .arg(Native(path))
               .arg(skipped) +
           kCR + kCR +
           QObject::tr("The file has not been changed. The next time the rules are saved in "
                       "the rules manager, it will hold only the rules that could be read.");
}

QString UnreadableRulesText(const QString& path, const QString& reason) {
    return QObject::tr("The rules file %1 could not be read: %2").arg(Native(path), reason) +
           kCR + kCR +
           QObject::tr("The program starts without rules. The file has not been changed.");
}

bool SaveRules(const QString& path, const RuleList& rules, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QByteArray data;
    QByteArray accounts = kAccountsFileStart + '\n';
    bool anyAccount = false;
    // Element 0 is the scratch rule and is never stored.
    for (qsizetype i = 1; i < rules.size(); ++i) {
        if (!rules[i].IsActive()) continue;
        const QByteArray record = EncodeRule(rules[i]);
        if (record.isEmpty()) return fail(RuleTooLongText(rules[i]));
        data += record;
        const QByteArray account = rules[i].Account.toLatin1();
        if (rules[i].Account.isEmpty() || !IsAccountKey(account)) continue;
        anyAccount = true;
        accounts += QByteArray::number(data.size() / kRuleRecordSize) + '\t' +
                    RuleIdentity(rules[i]) + '\t' + account + '\n';
    }
    if (!MakeParentFolder(path))
        return fail(QObject::tr("the folder %1 can not be made")
                        .arg(Native(QFileInfo(path).absolutePath())));
    // The new rules go to a file beside the old one, which is replaced only when all of them
    // have been written: a full disk or a crash leaves the old rules intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    // A full disk shows only in the flush, which QSaveFile's commit does not check.
    if (!file.setPermissions(kOwnerOnly) || file.write(data) != data.size() || !file.flush()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit()) return fail(file.errorString());
    const QString side = RuleAccountsPath(path);
    QString why;
    if (anyAccount ? !WriteWhole(side, accounts, why) : (QFile::exists(side) && !QFile::remove(side)))
        return fail(QObject::tr("the accounts of the rules could not be written to %1: %2")
                        .arg(Native(side), why.isEmpty() ? QObject::tr("it can not be removed") : why));
    return true;
}

bool SaveRules(const QString& path, const RuleList& editRules, RuleList& rules,
               Prompts& prompts) {
    const int oversized = FirstOversizedRule(editRules);
    if (oversized >= 0) {
        ShowError(prompts, RuleTooLongText(editRules[oversized]));
        return false;
    }
    QString error;
    if (!SaveRules(path, editRules, &error)) {
        ShowError(prompts, SaveFailedText(path, error));
        return false;
    }
    CopyRules(editRules, rules);
    return true;
}

int FirstOversizedRule(const RuleList& rules) {
    for (qsizetype i = 1; i < rules.size(); ++i)
        if (rules[i].IsActive() && RuleTextBytes(rules[i]) > kRuleTextBytes) return int(i);
    return -1;
}

QString RuleTooLongText(const RuleRecord& rule) {
    const int bytes = RuleTextBytes(rule);
    return QObject::tr("The rule \"%1\" is too long to be stored: its name, its text to "
                       "compare with and its file or addresses take %2 bytes together, and a "
                       "rule can hold at most %3.")
               .arg(rule.Name)
               .arg(bytes)
               .arg(kRuleTextBytes) +
           kCR + kCR +
           QObject::tr("Please shorten it by %1 bytes.").arg(bytes - kRuleTextBytes);
}

bool CheckRuleFits(const RuleRecord& rule, Prompts& prompts) {
    if (RuleTextBytes(rule) <= kRuleTextBytes) return true;
    ShowError(prompts, RuleTooLongText(rule));
    return false;
}

QString SaveFailedText(const QString& path, const QString& reason) {
    return QObject::tr("The rules could not be saved in %1: %2").arg(Native(path), reason) +
           kCR + kCR + QObject::tr("The rules and the rules file are left as they were.");
}

void CopyRules(const RuleList& source, RuleList& target) {
    target = source;
}

bool AnyActiveSizeRule(const RuleList& rules) {
    for (const RuleRecord& rule : rules)
        if (rule.IsActive() && rule.CheckType == CheckSize) return true;
    return false;
}

}  // namespace kel
