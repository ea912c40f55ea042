/*
 * Builds random but plausible mail messages and keeps the parts they were made from, so that a
 * test can work out what it should find. GenerateMessage draws people, header fields and a body
 * from the caller's generator, puts the fields in their final order and only then renders the text
 * from them. The field list and the text therefore agree, and Lines, HeaderLines and Last read
 * from that same list. All draws come from one generator, so adding, removing or moving a draw
 * changes everything generated after it from the same seed.
 */
#include "support/mail_generator.h"

#include <QDate>

namespace kel::test {
namespace {

using Rng = std::mt19937;

// 0 .. n-1 from raw generator output, the same everywhere.
quint32 Below(Rng& rng, quint32 n) {
    // The number sequence of std::mt19937 is fixed by the C++ standard, while the results of the
    // standard distributions may differ between libraries; hence the plain remainder. n must not
    // be 0, which would divide by zero.
    return quint32(rng() % n);
}
// Draws one number whatever the percentage: 0 is never true, 100 is true each time, and 15 is true
// for the draws 0 to 14.
bool Chance(Rng& rng, quint32 percent) {
    return Below(rng, 100) < percent;
}

// The array length is deduced, so entries can be added to a table without changing a count.
// Listing an entry twice doubles its chance.
template <typename T, std::size_t N>
const T& Pick(Rng& rng, const T (&items)[N]) {
    return items[Below(rng, N)];
}

const char* const kFirst[] = {"Ann",   "Bert",  "Carla", "Dieter", "Eve",     "Farid",
                              "Greta", "Hugo",  "Ines",  "Jan",    "Kofi",    "Lena",
                              "Mario", "Nadia", "Olaf",  "Priya",  "Quentin", "Rosa"};
const char* const kLast[] = {"Halvey",   "Smith",  "Okafor", "Nguyen",  "Mueller", "Garcia",
                             "Kowalski", "Tanaka", "Berg",   "O'Neill", "Dubois",  "Rossi"};
const char* const kDomains[] = {"example.com",       "example.org",        "mail.example.net",
                                "lists.example.edu", "corp.example.co.uk", "example.de"};
const char* const kRelays[] = {"mx1.example.net", "mx2.example.net", "smtp.example.org",
                               "relay.isp.example", "gateway.corp.example.co.uk"};
const char* const kTopics[] = {"Meeting on Thursday",
                               "Your order has shipped",
                               "Quarterly report",
                               "Lunch?",
                               "Holiday photos",
                               "Invoice 2291",
                               "Server maintenance tonight",
                               "Re: the draft",
                               "Fwd: Conference programme",
                               "Weekly digest",
                               "Question about the budget",
                               "Minutes of the last meeting"};
const char* const kBodyLines[] = {"Hello,",
                                  "thanks for your note.",
                                  "See you then.",
                                  "The figures are attached.",
                                  "Best regards,",
                                  "Could you check this before Friday?",
                                  "From what I heard, it went well.",
                                  "-- ",
                                  "Please do not reply to this message.",
                                  "Kind regards, and a good weekend",
                                  "Cheers"};
// A line that is a single "." ends a multi-line reply in POP3 and the message in SMTP, so a sender
// must double a leading dot. These lines go into the message text undoubled.
const char* const kDotLines[] = {".x", ".", "..", ".signature below", "...and more"};
const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Person {
    QByteArray first, last, address;
    QByteArray Name() const { return first + ' ' + last; }
};

Person MakePerson(Rng& rng) {
    Person p;
    p.first = Pick(rng, kFirst);
    p.last = Pick(rng, kLast);
    QByteArray local = p.first.toLower();
    switch (Below(rng, 3)) {
        case 0:
            local += '.' + p.last.toLower();
            break;
        case 1:
            local += '_' + QByteArray::number(Below(rng, 100));
            break;
        default:
            local = local.left(1) + p.last.toLower();
            break;
    }
    // The apostrophe stays in the displayed name but not in the address: Ann O'Neill may become
    // ann.oneill, ann_42 or aoneill at one of the domains.
    local.replace('\'', "");
    p.address = local + '@' + Pick(rng, kDomains);
    return p;
}

// An address in one of the forms found in From, Sender and Reply-To fields.
QByteArray AddressForm(Rng& rng, const Person& p) {
    // The usual form, name and then address in angle brackets, has two chances in six and the
    // others one each. In the quoted form the comma belongs to the name, so splitting the field at
    // commas would cut it in two.
    switch (Below(rng, 6)) {
        case 0:
        case 1:
            return p.Name() + " <" + p.address + '>';
        case 2:
            return '"' + p.last + ", " + p.first + "\" <" + p.address + '>';
        case 3:
            return p.address + " (" + p.Name() + ')';
        case 4:
            return '<' + p.address + '>';
        default:
            return p.address;
    }
}

QByteArray TrailingBlanks(Rng& rng) {
    return QByteArray(int(1 + Below(rng, 3)), ' ');
}

QByteArray Zone(Rng& rng, char sign) {
    // Hours run from 0 to 12 for "+" and from 1 to 11 for "-", so "+0000" can occur but "-0000"
    // cannot. With the half hour the extremes are "+1230" and "-1130".
    const int hours = int(sign == '+' ? Below(rng, 13) : 1 + Below(rng, 11));
    const int minutes = Chance(rng, 15) ? 30 : 0;
    return sign + QByteArray::number(hours).rightJustified(2, '0') +
           QByteArray::number(minutes).rightJustified(2, '0');
}

QByteArray DateValue(Rng& rng) {
    // Days stop at 28 so that each month and year, 1997 to 2025, gives a valid date. An invalid
    // QDate has 0 as its day of the week, and the table lookup below would then use index -1.
    const QDate date(int(1997 + Below(rng, 29)), int(1 + Below(rng, 12)), int(1 + Below(rng, 28)));
    const QByteArray weekday = kWeekdays[date.dayOfWeek() - 1];
    const QByteArray month = kMonths[date.month() - 1];
    QByteArray time = QByteArray::number(Below(rng, 24)).rightJustified(2, '0') + ':' +
                      QByteArray::number(Below(rng, 60)).rightJustified(2, '0') + ':' +
                      QByteArray::number(Below(rng, 60)).rightJustified(2, '0');
    const QByteArray day = QByteArray::number(date.day());
    const QByteArray dmy = day + ' ' + month + ' ' + QByteArray::number(date.year());
    switch (Below(rng, 7)) {
        case 0:
            return weekday + ", " + dmy + ' ' + time + ' ' + Zone(rng, '+');
        case 1:
            return weekday + ", " + dmy + ' ' + time + ' ' + Zone(rng, '-');
        case 2:
            return weekday + ", " + day.rightJustified(2, '0') + ' ' + month + ' ' +
                   QByteArray::number(date.year()) + ' ' + time + " GMT";
        case 3:
            return dmy + ' ' + time + ' ' + Zone(rng, '+');
        case 4:
            return dmy + ' ' + time + ' ' + Zone(rng, '-') + " (PST)";
        case 5:
            return weekday + ", " + dmy + ' ' + time + ' ' + Zone(rng, '+') + " (CET)";
        default:
            return weekday + ", " + dmy + ' ' + time + ' ' + Zone(rng, '-') + "  ";
    }
}

GeneratedField Field(const QByteArray& name, const QByteArray& value,
                     QList<QByteArray> continuation = {}) {
    return GeneratedField{name, value, std::move(continuation)};
}

GeneratedField Received(Rng& rng, const Person& to) {
    const QByteArray relay = Pick(rng, kRelays);
    const QByteArray ip = "192.0.2." + QByteArray::number(1 + Below(rng, 254));
    // The continuation lines carry their own leading tab, because Lines adds nothing to them. A
    // Received field takes two physical lines, or three when the "for" part is drawn.
    QList<QByteArray> more{"\tby mail.example.net (Postfix) with ESMTP id " +
                           QByteArray::number(rng(), 16).toUpper()};
    if (Chance(rng, 60)) more.append("\tfor <" + to.address + ">; " + DateValue(rng));
    return Field("Received", "from " + relay + " (" + relay + " [" + ip + "])", more);
}

// Filler that none of the program's header rules looks at.
GeneratedField Filler(Rng& rng, bool singleLine) {
    // Cases 10 and 11 are the two-line fields, so drawing from 10 instead of 12 leaves them out
    // when there is room for one line only.
    switch (Below(rng, singleLine ? 10 : 12)) {
        case 0:
            return Field("MIME-Version", "1.0");
        case 1:
            return Field("Content-Type", "text/plain; charset=us-ascii");
        case 2:
            return Field("Content-Transfer-Encoding", "7bit");
        case 3:
            return Field("X-Mailer",
                         "Example Mail 4.2 (build " + QByteArray::number(Below(rng, 900)) + ")");
        case 4:
            return Field("X-Priority", "3 (Normal)");
        case 5:
            return Field("Organization", "Example Corporation");
        case 6:
            return Field("Precedence", "bulk");
        case 7:
            return Field("X-Virus-Scanned", "clamav at mail.example.net");
        case 8:
            return Field("Status", "RO");
        case 9:
            return Field("Delivered-To", "user@example.net");
        case 10:
            return Field("X-Spam-Status", "No, score=-1.2 required=5.0",
                         {"\ttests=BAYES_00,DKIM_SIGNED autolearn=ham"});
        default:
            return Field("Content-Type", "text/plain;", {"\tcharset=\"iso-8859-1\""});
    }
}

int LineCount(const QList<GeneratedField>& fields) {
    int lines = 0;
    for (const GeneratedField& f : fields) lines += 1 + int(f.continuation.size());
    return lines;
}

template <typename T>
void Shuffle(Rng& rng, QList<T>& items) {
    // Walks from the back and swaps each item with one at or before it. The k + 1 lets an item
    // stay where it is, which a fair shuffle needs. With no item or just one the loop does not
    // run.
    for (qsizetype k = items.size() - 1; k > 0; --k) {
        items.swapItemsAt(k, qsizetype(Below(rng, quint32(k + 1))));
    }
}

}  // namespace

QList<QByteArray> GeneratedField::Lines() const {
    // An empty value still gets the colon and blank, so an empty subject is written as "Subject:
    // ".
    QList<QByteArray> lines{name + ": " + value};
    lines.append(continuation);
    return lines;
}

QList<QByteArray> GeneratedMessage::HeaderLines() const {
    QList<QByteArray> lines;
    for (const GeneratedField& f : fields) lines.append(f.Lines());
    return lines;
}

std::optional<QByteArray> GeneratedMessage::Last(const QByteArray& name,
                                                 Qt::CaseSensitivity cs) const {
    // Searches from the end, so the last of several fields with the same name wins. The result is
    // the first physical line's value without its continuation. An empty value is returned as such
    // and differs from nullopt, which means that no field has the name.
    for (qsizetype k = fields.size() - 1; k >= 0; --k) {
        if (fields[k].name.compare(name, cs) == 0) return fields[k].value;
    }
    return std::nullopt;
}

// The index i goes into the Message-ID and into the most frequent kind of subject, which makes a
// message easy to recognise when a test fails.
GeneratedMessage GenerateMessage(int i, Rng& rng) {
    const Person from = MakePerson(rng);
    const Person to = MakePerson(rng);
    GeneratedMessage m;

    // Return-Path and the Received fields are kept apart from the rest because they stay at the
    // head of the message; only the other list is shuffled.
    QList<GeneratedField> top;
    if (Chance(rng, 75)) {
        top.append(Field("Return-Path", Chance(rng, 10) ? "<>" : '<' + from.address + '>'));
    }
    for (quint32 r = Below(rng, 5); r > 0; --r) top.append(Received(rng, to));

    QList<GeneratedField> rest;
    m.messageId = "<kel" + QByteArray::number(i) + '.' + QByteArray::number(rng(), 16) + '@' +
                  Pick(rng, kDomains) + '>';
    rest.append(Field("Message-ID", m.messageId));

    switch (Below(rng, 10)) {
        case 0:
            break;  // no From at all
        case 1:
            rest.append(Field("from", from.Name() + " <" + from.address + '>'));
            break;
        default:
            rest.append(Field("From", AddressForm(rng, from)));
            break;
    }
    if (Chance(rng, 95)) {
        QByteArray value = to.Name() + " <" + to.address + '>';
        if (Chance(rng, 20)) {
            rest.append(Field("To", value + ',', {"    " + MakePerson(rng).address}));
        } else {
            rest.append(Field("To", value));
        }
    }

    const QByteArray topic = Pick(rng, kTopics);
    // Out of 20 draws, two give no Subject, one an empty one, three trailing blanks, one a folded
    // line, one an encoded word, and the remaining twelve a topic with the message's number.
    switch (Below(rng, 20)) {
        case 0:
        case 1:
            break;  // no Subject
        case 2:
            rest.append(Field("Subject", ""));
            break;
        case 3:
        case 4:
        case 5:
            rest.append(Field("Subject", topic + TrailingBlanks(rng)));
            break;
        case 6:
            rest.append(Field("Subject", topic + " and", {" some more words on the next line"}));
            break;
        case 7:
            rest.append(Field("Subject", "=?ISO-8859-1?Q?Gr=FC=DFe_aus_Wien?="));
            break;
        default:
            rest.append(Field("Subject", topic + " #" + QByteArray::number(i)));
            break;
    }

    // Sender and X-Sender: none, one or both; shuffling puts either one last.
    const char* const kSenderNames[] = {"Sender", "Sender", "SENDER", "sender"};
    const char* const kXSenderNames[] = {"X-Sender", "X-Sender", "X-SENDER", "x-sender"};
    // Draws 0 to 4 give neither field, 5 and 6 Sender alone, 7 X-Sender alone, and 8 and 9 both.
    // That is why 7 is excluded in the first test but included in the second.
    const quint32 senders = Below(rng, 10);
    if (senders >= 5 && senders != 7) {
        QByteArray value = AddressForm(rng, MakePerson(rng));
        if (Chance(rng, 20)) value += TrailingBlanks(rng);
        rest.append(Field(Pick(rng, kSenderNames), value));
    }
    if (senders >= 7) {
        QByteArray value = Chance(rng, 50) ? from.address : AddressForm(rng, MakePerson(rng));
        if (Chance(rng, 20)) value += TrailingBlanks(rng);
        rest.append(Field(Pick(rng, kXSenderNames), value));
    }

    if (Chance(rng, 35)) {
        const char* const kNames[] = {"CC", "Cc", "cc"};
        QByteArray value = AddressForm(rng, MakePerson(rng));
        if (Chance(rng, 40)) value += ", " + MakePerson(rng).address;
        // The comma ends the first line and the next address follows on a line starting with a
        // tab, so the folded form holds one address more than the value drawn above.
        if (Chance(rng, 20)) {
            rest.append(Field(Pick(rng, kNames), value + ',', {"\t" + MakePerson(rng).address}));
        } else {
            if (Chance(rng, 25)) value += TrailingBlanks(rng);
            rest.append(Field(Pick(rng, kNames), value));
        }
    }
    if (Chance(rng, 25)) {
        const char* const kNames[] = {"Reply-To", "Reply-to", "REPLY-TO"};
        QByteArray value = AddressForm(rng, Chance(rng, 50) ? from : MakePerson(rng));
        if (Chance(rng, 25)) value += TrailingBlanks(rng);
        rest.append(Field(Pick(rng, kNames), value));
    }
    if (Chance(rng, 92)) rest.append(Field(Chance(rng, 5) ? "DATE" : "Date", DateValue(rng)));

    const int target = int(5 + Below(rng, 36));  // 5 to 40 physical lines
    // The target is a minimum for what has been drawn already: those fields can come to 25 lines
    // by themselves, and nothing is removed when the target is lower.
    while (LineCount(top) + LineCount(rest) < target) {
        // With one line missing, a two-line filler would overshoot the target, so only single-line
        // ones are allowed then.
        const bool single = target - LineCount(top) - LineCount(rest) == 1;
        rest.append(Filler(rng, single));
    }
    // Whole fields are moved, so continuation lines stay with their field. The text must be
    // rendered after this, or its order would differ from that of the fields, and Last would name
    // the wrong winner.
    Shuffle(rng, rest);
    m.fields = top + rest;

    QList<QByteArray> body;
    for (quint32 n = 1 + Below(rng, 8); n > 0; --n) {
        body.append(Chance(rng, 6) ? QByteArray(Pick(rng, kDotLines))
                                   : QByteArray(Pick(rng, kBodyLines)));
    }
    // The sender's first name closes the body, so the last line is never one of the dot lines, and
    // a body has two to nine lines.
    body.append(from.first);
    m.body = body.join('\n') + '\n';
    // Of the two LFs the first ends the last header line and the second makes the empty line that
    // separates header and body. Lines end in a bare LF here, not CR LF.
    m.text = m.HeaderLines().join('\n') + "\n\n" + m.body;
    return m;
}

}  // namespace kel::test
