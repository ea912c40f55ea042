// Server reply lines: the SMTP reply code, and the POP3 STAT, LIST and multi-line data lines.
#include <QString>

#include "fuzz_input.h"
#include "mailbox/mail_check.h"
#include "mailbox/socket_transfer.h"
#include "sending/smtp_sender.h"

using namespace kel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (QByteArray line : fuzz::Lines(fuzz::Bytes(data, size))) {
        const QString text = QString::fromLatin1(line);
        // ReplyCode must give a number of at most three digits for malformed text too, so 0 to 999
        // is the whole allowed range.
        const int code = ReplyCode(text);
        fuzz::Require(code >= 0 && code <= 999);
        if (const std::optional<int> count = ParseStatCount(text))
            fuzz::Require(*count >= 0 && *count <= kMaxMessageCount);
        int number = -1;
        qint32 octets = -1;
        // The octets start at -1, so a parser that reports success without setting them fails the
        // check.
        if (ParseSizeLine(line, number, octets)) fuzz::Require(octets >= 0);
        // The view borrows the bytes of line, so its checks finish before line itself goes to the
        // other UnstuffDataLine call; both must agree.
        QByteArrayView view(line);
        const qsizetype before = view.size();
        const bool isData = UnstuffDataLine(view);
        fuzz::Require(view.size() <= before);
        fuzz::Require(UnstuffDataLine(line) == isData);
    }
    return 0;
}
