// The rules-file loader: a rules file of any bytes, and single records read and written back.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fuzz_input.h"
#include "rules/rule_table.h"

using namespace kel;

namespace {

QString Folder() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kelvadon-fuzz-rules-XXXXXX"));
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = Folder() + QStringLiteral("/fuzz.rul");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        file.write(bytes);
    }
    int skipped = 0;
    QString error;
    const RuleList rules = LoadRules(path, &skipped, &error);
    fuzz::Require(error.isEmpty());
    const qsizetype records = (bytes.size() + kRuleRecordSize - 1) / kRuleRecordSize;
    fuzz::Require(rules.size() - 1 + skipped == records);
    fuzz::Require(rules.size() >= 1);
    for (qsizetype i = 1; i < rules.size(); ++i) {
        const RuleRecord& rule = rules[i];
        fuzz::Require(rule.RuleType >= RuleDelete && rule.RuleType <= RuleRedirect);
        fuzz::Require(rule.CheckType >= CheckSubject && rule.CheckType <= CheckEvery);
        // A rule read from a record is written back into one record and reads back the same.
        const QByteArray record = EncodeRule(rule);
        fuzz::Require(record.size() == kRuleRecordSize);
        fuzz::Require(DecodeRule(record) == rule);
    }
    (void)DecodeRule(bytes.left(kRuleRecordSize));
    return 0;
}
