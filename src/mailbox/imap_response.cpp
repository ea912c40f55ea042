/*
 * Builds one ImapResponse at a time from lines and literal bytes handed in by the caller.
 * FeedLine() sends a first line to ParseFirstLine(), which finishes continuations and status
 * responses itself and passes untagged data to ParseValues(). A literal interrupts that:
 * FeedLiteral() fills the string, and the next FeedLine() resumes in the lists still open. The
 * stack open_ carries this state between calls, and while it is empty the next line starts a new
 * response. A failure stays in force until Reset().
 */
#include "mailbox/imap_response.h"

#include <QCoreApplication>

#include "mailbox/socket_transfer.h"
#include "text/header_text.h"

namespace kel {
namespace {

QString Tr(const char* text) {
    return QCoreApplication::translate("kel::ImapResponse", text);
}

bool IsControl(char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // and so pass for a control character.
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

// Characters that end an atom (RFC 3501 section 9, atom-specials, with ']' allowed as
// astring-char does and 8-bit bytes taken, as servers with UTF-8 names send them).
bool EndsAtom(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || IsControl(c);
}

bool IsTagChar(char c) {
    return !EndsAtom(c) && c != '%' && c != '*' && c != '\\' && c != ']' && c != '+' &&
           uchar(c) < 0x80;
}

QByteArray Upper(QByteArrayView text) {
    return text.toByteArray().toUpper();
}

}  // namespace

std::optional<quint64> ImapValue::Number() const {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards
    // the limit too.
    if (kind != Kind::Atom || text.isEmpty() || text.size() > 20) return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const quint64 digit = quint64(c - '0');
        // Tests for overflow before multiplying, as the product would wrap silently. With value
        // 1844674407370955161, a digit of 5 just fits, while for 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (value > (~quint64(0) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool ImapValue::IsAtom(QByteArrayView name) const {
    return kind == Kind::Atom && text.size() == name.size() &&
           qstrnicmp(text.constData(), name.data(), text.size()) == 0;
}

std::optional<quint64> ImapResponse::CodeNumber() const {
    // A fresh ImapValue is an atom by default, so Number() applies the same digit and overflow
    // checks here as to values in a response.
    ImapValue atom;
    atom.text = codeArgs.trimmed();
    return atom.Number();
}

QList<QByteArray> ImapResponse::CodeWords() const {
    QList<QByteArray> words;
    for (const QByteArray& word : codeArgs.split(' '))
        if (!word.isEmpty()) words << word;
    return words;
}

const ImapValue* FetchItem(const ImapValue& list, QByteArrayView name) {
    if (list.kind != ImapValue::Kind::List) return nullptr;
    // Steps by pairs, so only names are compared: in (X UID UID 9) the first UID is a value and
    // the result is 9. A last name without a value is ignored, and the first of two equal names
    // wins. The pointer leads into `list` and is valid only as long as that stays unchanged.
    for (size_t i = 0; i + 1 < list.items.size(); i += 2)
        if (list.items[i].IsAtom(name)) return &list.items[i + 1];
    return nullptr;
}

ImapResponseParser::Progress ImapResponseParser::Fail(const QString& why) {
    error_ = why;
    // These pointers lead into response_, and nothing may be added through them after a failure.
    // The partly filled response stays until Reset().
    open_.clear();
    inLiteral_ = false;
    literalLeft_ = 0;
    return Progress::Failed;
}

// Clears all state of the current response together, since open_ points into response_. The
// literal limit is a setting of the caller and is kept.
void ImapResponseParser::Reset() {
    response_ = ImapResponse();
    open_.clear();
    literalLeft_ = 0;
    inLiteral_ = false;
    complete_ = false;
    bytes_ = 0;
    values_ = 0;
    error_.clear();
}

ImapResponse ImapResponseParser::TakeResponse() {
    ImapResponse done = std::move(response_);
    Reset();
    return done;
}

ImapResponseParser::Progress ImapResponseParser::FeedLine(QByteArrayView line) {
    if (Failed()) return Progress::Failed;
    if (inLiteral_) return Fail(Tr("The IMAP reader was given a line where a literal was due."));
    // Lets the caller go on without TakeResponse(): the finished response is then dropped. It has
    // to come before the counting below, so that the new response starts from zero bytes.
    if (complete_) Reset();
    // The 2 stands for the CR LF that the caller removed.
    bytes_ += line.size() + 2;
    if (bytes_ > kMaxResponseBytes)
        return Fail(
            Tr("The mail server sent a response larger than %1 bytes.").arg(kMaxResponseBytes));
    // Lists are still open only when the previous line stopped at a literal; this line is then the
    // rest of it and may be empty, which ParseFirstLine() would refuse.
    if (open_.empty()) return ParseFirstLine(line);
    return ParseValues(line, 0);
}

ImapResponseParser::Progress ImapResponseParser::FeedLiteral(QByteArrayView bytes) {
    if (Failed()) return Progress::Failed;
    if (!inLiteral_ || bytes.size() > literalLeft_)
        return Fail(Tr("The IMAP reader was given more literal bytes than were announced."));
    bytes_ += bytes.size();
    if (bytes_ > kMaxResponseBytes)
        return Fail(
            Tr("The mail server sent a response larger than %1 bytes.").arg(kMaxResponseBytes));
    // The last value of the innermost list is the empty string that ParseValues() added when it
    // met the announcement, so pieces of any size collect there in order.
    Open().back().text.append(bytes);
    literalLeft_ -= bytes.size();
    if (literalLeft_ > 0) return Progress::NeedLiteral;
    inLiteral_ = false;
    return Progress::NeedLine;  // the response goes on after the literal, on the same line
}

ImapResponseParser::Progress ImapResponseParser::ParseFirstLine(QByteArrayView line) {
    if (line.isEmpty()) return Fail(Tr("The mail server sent an empty line."));
    ImapResponse& r = response_;
    auto finish = [&] {
        complete_ = true;
        return Progress::Complete;
    };
    if (line.front() == '+') {
        r.type = ImapResponse::Type::Continuation;
        // "+ idling" gives "idling"; a bare "+" gives an empty text.
        r.text = line.sliced(line.size() > 1 && line[1] == ' ' ? 2 : 1).toByteArray();
        return finish();
    }
    qsizetype pos = 0;
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView first = space < 0 ? line : line.first(space);
    // Without a blank, pos stands at the line's end, the next word comes out empty and the line is
    // refused below.
    pos = space < 0 ? line.size() : space + 1;
    if (first == "*") {
        r.type = ImapResponse::Type::Untagged;
    } else {
        if (first.isEmpty())
            return Fail(Tr("The mail server sent a line that is not an IMAP response."));
        for (const char c : first)
            if (!IsTagChar(c))
                return Fail(Tr("The mail server sent a line that is not an IMAP response."));
        r.type = ImapResponse::Type::Tagged;
        r.tag = first.toByteArray();
    }
    // The next word: a status, a number or a data name.
    qsizetype end = line.indexOf(' ', pos);
    if (end < 0) end = line.size();
    const QByteArrayView word = line.sliced(pos, end - pos);
    if (word.isEmpty())
        return Fail(Tr("The mail server sent a line that is not an IMAP response."));
    const QByteArray upper = Upper(word);
    static const std::pair<const char*, ImapResponse::Status> kStatuses[] = {
        {"OK", ImapResponse::Status::Ok},
        {"NO", ImapResponse::Status::No},
        {"BAD", ImapResponse::Status::Bad},
        {"PREAUTH", ImapResponse::Status::Preauth},
        {"BYE", ImapResponse::Status::Bye}};
    for (const auto& [name, status] : kStatuses)
        if (upper == name) r.status = status;
    // A tagged line ends a command, so it must carry one of these three results; "a1 BYE" or "a1
    // FETCH" fails.
    if (r.type == ImapResponse::Type::Tagged && r.status != ImapResponse::Status::Ok &&
        r.status != ImapResponse::Status::No && r.status != ImapResponse::Status::Bad)
        return Fail(Tr("The mail server sent a line that is not an IMAP response."));
    pos = end < line.size() ? end + 1 : end;
    if (r.status != ImapResponse::Status::None) {
        // resp-text: an optional [code args], then free text (no literals, no quoting).
        if (pos < line.size() && line[pos] == '[') {
            // The first ']' closes the code. "[UIDVALIDITY 17] done" gives the code UIDVALIDITY,
            // the arguments "17" and the text "done". With no ']' the bracket simply stays part of
            // the text.
            const qsizetype close = line.indexOf(']', pos);
            if (close > pos) {
                const QByteArrayView inner = line.sliced(pos + 1, close - pos - 1);
                const qsizetype blank = inner.indexOf(' ');
                r.code = Upper(blank < 0 ? inner : inner.first(blank));
                if (blank >= 0) r.codeArgs = inner.sliced(blank + 1).toByteArray();
                pos = close + 1;
                if (pos < line.size() && line[pos] == ' ') ++pos;
            }
        }
        r.text = line.sliced(pos).toByteArray();
        return finish();
    }
    if (r.type != ImapResponse::Type::Untagged)
        return Fail(Tr("The mail server sent a line that is not an IMAP response."));
    ImapValue number;
    number.text = word.toByteArray();
    // In "* 3 EXISTS" the number comes first and the name is the word after it; in "* SEARCH 1 2"
    // the word is itself the name and the numbers are values.
    if (const auto n = number.Number()) {
        r.number = n;
        end = line.indexOf(' ', pos);
        if (end < 0) end = line.size();
        r.name = Upper(line.sliced(pos, end - pos));
        if (r.name.isEmpty())
            return Fail(Tr("The mail server sent a line that is not an IMAP response."));
        pos = end;
    } else {
        r.name = upper;
    }
    // Catches a name run together with its values, such as "FETCH(UID", which would otherwise
    // become the name as a whole.
    for (const char c : r.name)
        if (EndsAtom(c) || c == '[')
            return Fail(Tr("The mail server sent a line that is not an IMAP response."));
    // The response's own value list is the bottom of the stack, so open_.size() is one more than
    // the number of parentheses open.
    open_.push_back(&r.values);
    return ParseValues(line, pos);
}

// On false, Fail() has already recorded the error, so callers only return Failed. The count covers
// values at every depth, a list counting as one besides its contents.
bool ImapResponseParser::AddValue(ImapValue value) {
    if (++values_ > kMaxValues) {
        Fail(Tr("The mail server sent a response of more than %1 values.").arg(kMaxValues));
        return false;
    }
    Open().push_back(std::move(value));
    return true;
}

ImapResponseParser::Progress ImapResponseParser::ParseValues(QByteArrayView line, qsizetype pos) {
    const QString broken =
        Tr("The mail server sent a response that does not follow the IMAP grammar.");
    const qsizetype size = line.size();
    // Blanks are skipped but not required between values, so "(a)(b)" reads as two lists.
    while (true) {
        while (pos < size && line[pos] == ' ') ++pos;
        if (pos == size) {
            if (open_.size() > 1) return Fail(broken);  // a list left open at the line's end
            open_.clear();
            complete_ = true;
            return Progress::Complete;
        }
        const char c = line[pos];
        if (c == '(') {
            // With 64 lists open the stack holds 65 entries, so the 65th list is the first one
            // refused.
            if (int(open_.size()) > kMaxNesting)
                return Fail(
                    Tr("The mail server sent lists nested deeper than %1.").arg(kMaxNesting));
            ImapValue list;
            list.kind = ImapValue::Kind::List;
            if (!AddValue(std::move(list))) return Progress::Failed;
            // The pointer stays good because only the innermost list grows: the vector holding
            // this new list gets no further value, and so cannot move it, until the matching ')'
            // pops the entry.
            open_.push_back(&Open().back().items);
            ++pos;
        } else if (c == ')') {
            // Only the bottom entry is left, so this ')' closes nothing; popping it would leave
            // later values without a list.
            if (open_.size() < 2) return Fail(broken);
            open_.pop_back();
            ++pos;
        } else if (c == '"') {
            ImapValue string;
            string.kind = ImapValue::Kind::String;
            ++pos;
            bool closed = false;
            while (pos < size) {
                const char d = line[pos++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash as the last character has nothing to escape; the string is left
                    // unclosed and fails below.
                    if (pos == size) break;
                    string.text.append(line[pos++]);
                } else {
                    string.text.append(d);
                }
            }
            if (!closed) return Fail(broken);
            if (!AddValue(std::move(string))) return Progress::Failed;
        } else if (c == '{' || (c == '~' && pos + 1 < size && line[pos + 1] == '{')) {
            // A literal ({n}, or literal8 ~{n}) ends its line: "{" digits "}" CR LF.
            const qsizetype open = c == '~' ? pos + 1 : pos;
            // The second test demands at least one character between the braces, so "{}" fails and
            // the length sliced next is positive. For "{12}" at the start of a line, size is 4 and
            // the slice takes 2 characters.
            if (line.back() != '}' || open + 2 >= size) return Fail(broken);
            const QByteArrayView digits = line.sliced(open + 1, size - open - 2);
            ImapValue count;
            count.text = digits.toByteArray();
            const std::optional<quint64> n = count.Number();
            if (!n) return Fail(broken);
            // Compared as 64-bit unsigned before the narrowing to qsizetype below, where a huge
            // count could turn negative.
            if (*n > quint64(literalLimit_))
                return Fail(Tr("The mail server announced a literal of %1 bytes, more than the "
                               "%2 bytes this program takes, so the connection was closed.")
                                .arg(*n)
                                .arg(literalLimit_));
            ImapValue string;
            string.kind = ImapValue::Kind::String;
            // Added before its bytes arrive, to give FeedLiteral() a place to append them.
            if (!AddValue(std::move(string))) return Progress::Failed;
            literalLeft_ = qsizetype(*n);
            // "{0}" has no bytes to wait for: the value stays an empty string and the rest of the
            // line is asked for at once.
            inLiteral_ = literalLeft_ > 0;
            return inLiteral_ ? Progress::NeedLiteral : Progress::NeedLine;
        } else {
            const qsizetype start = pos;
            // Inside brackets, blanks and parentheses belong to the atom, and quotes hide any ']'
            // within them. After the closing bracket the scan goes on, which keeps the "<0>" of
            // "BODY[]<0>" in the same atom.
            int bracket = 0;
            bool quoted = false;
            while (pos < size) {
                const char d = line[pos];
                if (quoted) {
                    if (d == '\\' && pos + 1 < size)
                        ++pos;
                    else if (d == '"')
                        quoted = false;
                } else if (bracket > 0) {
                    // A section: BODY[HEADER.FIELDS (FROM "SUBJECT")] holds blanks and lists.
                    if (d == '[')
                        ++bracket;
                    else if (d == ']')
                        --bracket;
                    else if (d == '"')
                        quoted = true;
                    else if (IsControl(d))
                        return Fail(broken);
                } else if (d == '[') {
                    ++bracket;
                } else if (EndsAtom(d)) {
                    break;
                }
                ++pos;
            }
            // A control character here ends the atom before it begins. Without the pos == start
            // test the loop would add empty atoms without moving on, until the value limit stopped
            // it.
            if (bracket > 0 || quoted || pos == start) return Fail(broken);
            ImapValue atom;
            atom.text = line.sliced(start, pos - start).toByteArray();
            // Only the bare word becomes Nil; a quoted "NIL" was read as a string above.
            if (atom.IsAtom("NIL")) {
                atom.kind = ImapValue::Kind::Nil;
                atom.text.clear();
            }
            if (!AddValue(std::move(atom))) return Progress::Failed;
        }
    }
}

QString ImapResponseText(const ImapResponse& response) {
    QString text = ReplaceControls(DecodeWireText(response.text)).trimmed();
    // 299 characters plus the ellipsis make 300. The cut comes after decoding and trimming, so it
    // counts characters of the shown text, not bytes from the wire.
    if (text.size() > 300) text = text.left(299) + QChar(0x2026);
    return text;
}

std::optional<QByteArray> ImapQuoted(QByteArrayView text) {
    QByteArray quoted;
    // Room for the two quotes; escapes may still make the array grow.
    quoted.reserve(text.size() + 2);
    quoted.append('"');
    for (const char c : text) {
        // CR or LF would end the command line in the middle of the string, so the text is refused,
        // not altered. Bytes of 0x80 and above pass through unchanged.
        if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
        if (c == '"' || c == '\\') quoted.append('\\');
        quoted.append(c);
    }
    quoted.append('"');
    return quoted;
}

}  // namespace kel
