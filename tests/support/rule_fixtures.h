// Rules as the tests write them: the fields a test names, every other one at its default.
#pragma once

#include <QString>

#include "rules/rule_table.h"

namespace kel::test {

// An active rule `name` of RuleType `type` and CheckType `check` comparing with `content`;
// `ask` is its Ask field.
inline RuleRecord Rule(const QString& name, qint16 type, qint16 check,
                       const QString& content = {}, qint16 ask = 0) {
    RuleRecord rule;
    rule.Name = name;
    rule.RuleType = type;
    rule.CheckType = check;
    rule.Content = content;
    rule.Ask = ask;
    return rule;
}

}  // namespace kel::test
