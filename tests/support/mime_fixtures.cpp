/*
 * Loads fixtures from a folder fixed at compile time by KEL_TEST_SCRIPTS_DIR, without text mode,
 * so line ends stay unchanged.
 */
#include "support/mime_fixtures.h"

#include <gtest/gtest.h>

#include <QFile>

namespace kel::test {

QByteArray MimeFixture(const QString& name) {
    QFile file(QStringLiteral(KEL_TEST_SCRIPTS_DIR "/mime/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no fixture " << name.toStdString();
        return {};
    }
    return file.readAll();
}

}  // namespace kel::test
