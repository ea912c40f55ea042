// StripQuoted and GetField, and the small text helpers that read untrusted settings values.
#include <QString>

#include "fuzz_input.h"
#include "mailbox/socket_transfer.h"
#include "text/helpers.h"

using namespace kel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int n = int(int8_t(data[0]));
    const QList<QByteArray> parts = fuzz::Pieces(fuzz::Bytes(data + 1, size - 1), 2);
    const QString text = QString::fromUtf8(parts[1]);
    const QString separator = QString::fromUtf8(parts[0]);

    const QString stripped = StripQuoted(text);
    fuzz::Require(stripped.size() <= text.size());
    fuzz::Require(!stripped.contains(u'"'));
    const QString field = GetField(text, separator, n);
    fuzz::Require(field.size() <= text.size());
    // Past each separator the search goes on after its first character, so only a
    // one-character separator splits like QString::split.
    if (separator.size() == 1 && n >= 1)
        fuzz::Require(field == text.split(separator).value(n - 1));

    const QString cut = CutIniValue(text);
    fuzz::Require(cut.size() <= kIniValueMax);
    (void)TrimTrailingBlanks(text);
    const long long number = LeadingNumber(text);
    fuzz::Require(number >= -2147483648LL && number <= 2147483647LL);
    (void)HexDecode(text);
    (void)ExtractBody(text);
    (void)QuoteText(text);
    return 0;
}
