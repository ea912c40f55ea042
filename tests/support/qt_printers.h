// Lets GoogleTest print a QString as its text (UTF-8) in failure messages instead of as
// a row of 2-byte objects. Include it in a test file that compares QStrings.
#pragma once

#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toUtf8().constData() << '"';
}
