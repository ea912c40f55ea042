// GoogleTest printers for the Qt and rule types that tests compare, so that a failure shows
// the texts instead of their bytes.
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

#include "rules/rule_table.h"

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(list[i], os);
    }
    *os << '}';
}

namespace kel {

inline void PrintTo(const RuleRecord& r, std::ostream* os) {
    *os << "{Name \"" << r.Name.toStdString() << "\" RuleType " << r.RuleType << " CheckType "
        << r.CheckType << " Content \"" << r.Content.toStdString() << "\" CheckAddress "
        << r.CheckAddress << " Ask " << r.Ask << " ReplyAll " << r.ReplyAll << " Quote " << r.Quote
        << " PopUp " << r.PopUp << " Equals " << r.Equals << " File \"" << r.File.toStdString()
        << "\" Deleted " << r.Deleted << '}';
}

}  // namespace kel
