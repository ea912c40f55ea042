// Header blocks as real mail writes them, each with the summary the check must make of it:
// encoded words in every character set that real mail uses, folded fields, field names in
// any case, raw 8-bit text, and headers that try to forge lines. Shared by the unit test of
// the header rules and the test against a real Dovecot.
#pragma once

#include <QByteArray>
#include <QList>
#include <vector>

namespace kel::test {

// Expected summary fields (UTF-8); a field left out is expected empty.
struct SummaryFields {
    const char* fromAddress = "";
    const char* fromName = "";
    const char* subject = "";
    const char* senderAddress = "";
    const char* senderName = "";
    const char* cc = "";
    const char* replyTo = "";
    const char* date = "";
};

struct HeaderCase {
    const char* label;
    // The header's physical lines, each ended by LF; no empty line after them.
    QByteArray header;
    SummaryFields want;
    const char* listLine;  // the message's line in the list (UTF-8)

    // The header's lines without their LF.
    QList<QByteArray> Lines() const;
};

const std::vector<HeaderCase>& HeaderCases();

}  // namespace kel::test
