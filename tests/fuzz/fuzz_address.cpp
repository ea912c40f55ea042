// Address helpers: names and addresses taken out of address fields, recipient lists and the
// decoding of address lists.
#include <QString>

#include "fuzz_input.h"
#include "sending/smtp_sender.h"
#include "text/header_text.h"
#include "text/helpers.h"

using namespace kel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = fuzz::Pieces(fuzz::Bytes(data, size), 2);
    const QString value = QString::fromUtf8(parts[0]);
    const QString cc = QString::fromUtf8(parts[1]);

    (void)ExtractName(value);
    (void)ExtractAddress(value);
    const QString decoded = DecodeAddressList(value);
    if (!value.contains(u"=?")) fuzz::Require(decoded == value);
    for (const QString& address : RecipientAddresses(value, cc)) {
        fuzz::Require(!address.isEmpty());
        fuzz::Require(!address.contains(u','));
    }
    (void)FieldWithLineBreak(MailFields{value, cc, value, cc, QString()}, cc);
    return 0;
}
