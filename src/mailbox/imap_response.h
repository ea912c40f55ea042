// The server's side of an IMAP dialogue (RFC 3501 section 7 and 9, the parts RFC 9051
// keeps): tagged and untagged responses and command continuations, read incrementally.
//
// ImapResponseParser is fed what the socket gives, as it arrives: whole lines (terminator
// removed) and the bytes of the literals those lines announce. It never reads the network
// itself, so the dialogue (mailbox/imap_session.h) keeps control of every wait and the
// parser keeps only the response being read. Everything it is fed is untrusted: each
// response is bounded (kMaxLiteralBytes, kMaxResponseBytes, kMaxNesting, kMaxValues), and
// anything past a bound or outside the grammar makes it fail with a sentence for the user;
// the stream can then no longer be followed and the caller closes the connection.
//
// What a response holds:
//   + <text>                                    Continuation (text: the rest of the line)
//   <tag> OK|NO|BAD [<code> <args>] <text>      Tagged status
//   * OK|NO|BAD|PREAUTH|BYE [<code>] <text>     Untagged status
//   * <number> <name> <values>                  Untagged data: "* 3 EXISTS",
//                                               "* 7 FETCH (UID 9 RFC822.SIZE 120 ...)"
//   * <name> <values>                           Untagged data: "* CAPABILITY IMAP4rev1 IDLE",
//                                               "* FLAGS (\Seen \Deleted)", "* SEARCH 1 2"
// The values are atoms (numbers, flags and NIL among them), strings (quoted, with "\" and
// "\\" escapes, or literals {n} and ~{n} of any bytes) and parenthesised lists of them. A
// fetch item's name keeps its section and origin as one atom ("BODY[HEADER.FIELDS (FROM)]",
// "BODY[]<0>"), as the grammar writes them without a blank.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace kel {

// The largest literal taken: the largest message read whole into memory. Mail services
// refuse messages past 25 to 50 MiB; 64 MiB holds every real one with its transfer
// encoding, and keeps what a hostile server can make us hold to that.
inline constexpr qsizetype kMaxLiteralBytes = qsizetype(64) << 20;
// The most one response may hold in all, its lines and literals together.
inline constexpr qsizetype kMaxResponseBytes = kMaxLiteralBytes + (qsizetype(4) << 20);
// The deepest parenthesised lists go. Our commands ask for nothing deeper than 3 (a fetch
// of header fields); BODYSTRUCTURE of a deeply nested message goes further, never to 64.
inline constexpr int kMaxNesting = 64;
// The most values (atoms, strings, lists) one response may hold: far above what a fetch of
// one message gives, and it bounds the memory of a response of a million tiny values.
inline constexpr qsizetype kMaxValues = qsizetype(1) << 18;

struct ImapValue {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    // The atom's text as sent, or the string's bytes (escapes undone, a literal's bytes as
    // they came). Empty for Nil and List.
    QByteArray text;
    std::vector<ImapValue> items;  // a List's values

    // The atom as a number: 1 to 20 decimal digits that fit 64 bits; nullopt otherwise.
    std::optional<quint64> Number() const;
    // True for an atom that is `name` in any letter case.
    bool IsAtom(QByteArrayView name) const;
    // A string's bytes or an atom's text (IMAP's astring); "" for Nil and List.
    QByteArray Text() const {
        return kind == Kind::String || kind == Kind::Atom ? text : QByteArray();
    }
};

struct ImapResponse {
    enum class Type { Tagged, Untagged, Continuation };
    enum class Status { None, Ok, No, Bad, Preauth, Bye };
    Type type = Type::Untagged;
    QByteArray tag;                // Tagged only
    Status status = Status::None;  // a status response (tagged: always Ok, No or Bad)
    // The response code of a status response, its name upper-cased ("UIDVALIDITY",
    // "CAPABILITY", "ALERT") and the rest of the bracket as sent ("17"); empty when none.
    QByteArray code;
    QByteArray codeArgs;
    // The human-readable text of a status response or a continuation.
    QByteArray text;
    // Untagged data: the leading number of "* 3 EXISTS" (nullopt for "* FLAGS ..."), the
    // name upper-cased ("EXISTS", "FETCH", "CAPABILITY") and the values after the name.
    std::optional<quint64> number;
    QByteArray name;
    std::vector<ImapValue> values;

    // The response code's arguments as a number ("[UIDVALIDITY 17]" gives 17); nullopt
    // when they are not one.
    std::optional<quint64> CodeNumber() const;
    // The response code's arguments as atoms split at blanks ("[CAPABILITY IMAP4rev1 IDLE]").
    QList<QByteArray> CodeWords() const;
};

// The value named `name` (any letter case) in a FETCH response's list of name/value pairs
// ("(UID 9 RFC822.SIZE 120)"); null when the list holds no such name.
const ImapValue* FetchItem(const ImapValue& list, QByteArrayView name);

class ImapResponseParser {
  public:
    enum class Progress {
        NeedLine,     // feed the next line
        NeedLiteral,  // feed LiteralBytesLeft() bytes, in as many pieces as they come
        Complete,     // TakeResponse() gives the response; the next line begins another
        Failed,       // Error() says why; the stream can not be followed further
    };

    // Takes the next line of the stream, its CR LF removed. Valid when the last call asked
    // for a line (and at the start).
    Progress FeedLine(QByteArrayView line);
    // Takes the next bytes of the literal being read: at most LiteralBytesLeft(). Valid when
    // the last call asked for a literal.
    Progress FeedLiteral(QByteArrayView bytes);
    qsizetype LiteralBytesLeft() const { return literalLeft_; }

    // The largest literal taken from now on (at most kMaxLiteralBytes, the default); a
    // literal announced larger makes the parser fail at once, before any of it is read.
    void SetLiteralLimit(qsizetype limit) { literalLimit_ = qMin(limit, kMaxLiteralBytes); }
    qsizetype LiteralLimit() const { return literalLimit_; }

    // The response just completed; the parser is then ready for the next.
    ImapResponse TakeResponse();

    // Why the parser failed, a sentence for the user; "" while it has not.
    QString Error() const { return error_; }
    bool Failed() const { return !error_.isEmpty(); }

    // Starts over, dropping a response half read and any failure.
    void Reset();

  private:
    Progress Fail(const QString& why);
    Progress ParseFirstLine(QByteArrayView line);
    // Reads values from `line` at `pos` on into the open lists; NeedLiteral when the line
    // ends by announcing one.
    Progress ParseValues(QByteArrayView line, qsizetype pos);
    bool AddValue(ImapValue value);
    std::vector<ImapValue>& Open() { return *open_.back(); }

    ImapResponse response_;
    std::vector<std::vector<ImapValue>*> open_;  // the lists being read, innermost last
    qsizetype literalLeft_ = 0;
    qsizetype literalLimit_ = kMaxLiteralBytes;
    bool inLiteral_ = false;
    bool complete_ = false;
    qsizetype bytes_ = 0;   // of the response so far
    qsizetype values_ = 0;  // of the response so far
    QString error_;
};

// The text of a status response's line for the user ("[ALERT] Mailbox is full" gives
// "Mailbox is full"): its text, control characters replaced, cut to 300 characters.
QString ImapResponseText(const ImapResponse& response);

// `text` as an IMAP quoted string (RFC 3501 section 4.3): in double quotes, with '"' and
// '\' escaped. nullopt when it holds CR, LF or NUL, which a quoted string can not carry.
std::optional<QByteArray> ImapQuoted(QByteArrayView text);

}  // namespace kel
