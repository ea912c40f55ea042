// Header rules and date reduction: physical header lines as a server sends them, collected
// into a summary, plus the decoders the summary relies on.
#include <QString>

#include "fuzz_input.h"
#include "mailbox/mail_check.h"
#include "text/header_text.h"

using namespace kel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes = fuzz::Bytes(data, size);

    MessageInfo info;
    HeaderCollector collector;
    for (const QByteArray& line : fuzz::Lines(bytes)) collector.AddLine(info, line);
    collector.Finish(info);
    const QString list = ListLineText(info);
    fuzz::Require(list.size() <= kListSubjectChars + kListNameChars + 16);
    fuzz::Require(!list.contains(u'\r') && !list.contains(u'\n'));

    const QString text = HeaderBytesToText(bytes);
    (void)ReduceDate(text);
    const QString decoded = DecodeEncodedWords(text);
    (void)DecodeDisplayName(text);
    (void)ElideForDisplay(decoded, 40);

    const QList<QByteArray> parts = fuzz::Pieces(bytes, 2);
    (void)DecodeCharset(parts[1], parts[0]);
    QByteArray field = parts[0];
    AppendContinuationLine(field, parts[1]);
    fuzz::Require(field.size() <= kMaxHeaderFieldLength + parts[0].size());
    return 0;
}
