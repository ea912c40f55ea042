// The message files in tests/support/mime (written by Python's email package and by hand, see
// mime/README.md), read whole for the tests that parse, show or pass them on.
#pragma once

#include <QByteArray>
#include <QString>

namespace kel::test {

// The bytes of tests/support/mime/`name`, unchanged. A file that can not be read is a test
// failure (not fatal, so the caller's own checks still run) and gives an empty array.
QByteArray MimeFixture(const QString& name);

}  // namespace kel::test
