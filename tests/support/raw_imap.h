// A bare IMAP client for tests that need a second client on a test server's folder: to set
// flags, or to read them, without the program's own session (which is what is under test).
#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

#include "support/line_client.h"

namespace kel::test {

class RawImap {
  public:
    // Connects to 127.0.0.1:`port`, reads the greeting and logs in; false on any failure.
    bool Login(quint16 port, const QByteArray& user, const QByteArray& password) {
        if (!client_.Connect(port)) return false;
        const std::optional<QByteArray> greeting = client_.ReadLine();
        return greeting && greeting->startsWith("* OK") &&
               Command("LOGIN " + user + ' ' + password).has_value();
    }
    // Sends "<tag> <command>" and returns the untagged lines of the answer when it ended OK;
    // nullopt on NO, BAD, a time-out or a close. Literals are not followed: use commands
    // whose answers fit on lines.
    std::optional<QList<QByteArray>> Command(const QByteArray& command) {
        const QByteArray tag = "r" + QByteArray::number(++tag_);
        if (!client_.SendLine(tag + ' ' + command)) return std::nullopt;
        QList<QByteArray> lines;
        while (const std::optional<QByteArray> line = client_.ReadLine()) {
            if (line->startsWith(tag + ' ')) {
                if (line->startsWith(tag + " OK")) return lines;
                return std::nullopt;
            }
            lines << *line;
        }
        return std::nullopt;
    }
    void Close() { client_.Close(); }

  private:
    LineClient client_;
    int tag_ = 0;
};

}  // namespace kel::test
