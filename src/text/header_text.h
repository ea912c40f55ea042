// Header text as a person reads it: unfolding, character sets, RFC 2047 encoded words and
// control characters.
//
// Everything here works on header text from mail servers, which is untrusted: any bytes, any
// length, unmatched delimiters, encoded words that are broken or name a character set no one
// knows. Every function runs in time linear in its input, never throws, and never drops text
// it cannot decode: such text is kept as it stands. Character sets are converted by Qt's
// converters (ICU on this platform) and, for the few that Qt lacks, by the C library's iconv;
// the program holds no character tables of its own.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace kel {

// The longest header field that is collected whole, continuation lines included: as long as
// the longest line the socket accepts (1 MiB). RFC 5322 sets no bound on a folded field;
// past this one the rest of the field is dropped, so a hostile header cannot grow a field
// without end.
inline constexpr qsizetype kMaxHeaderFieldLength = qsizetype(1) << 20;

// Appends a continuation line (one that begins with a blank or a tab) to the unfolded text
// of its field (RFC 5322 section 2.2.3: unfolding removes only the line break, so the
// line's leading white space stays). One exception: when `field` ends inside an encoded
// word and the line, after its leading white space, finishes that word before any other
// white space, the white space is dropped too, so that a word a sender split across a fold
// is whole again. Stops appending at kMaxHeaderFieldLength.
void AppendContinuationLine(QByteArray& field, QByteArrayView line);

// Raw header bytes as text: plain ASCII as it is; other bytes as UTF-8 when the whole text
// is valid UTF-8, else as Windows-1252 (RFC 6532 allows UTF-8 in headers; older senders
// put their local 8-bit character set there, most often Windows-1252 or its subset
// ISO-8859-1). Control characters are not touched here (see ReplaceControls).
QString HeaderBytesToText(QByteArrayView raw);

// `bytes` converted from the character set `charset` (an IANA or common name, any case;
// an RFC 2231 language suffix "*en" is ignored). Returns nullopt when the name is not a
// valid charset token or names a character set that neither Qt nor iconv knows. Bytes that
// are invalid in the character set become U+FFFD (where Qt's converter would leave them
// out, iconv converts the text again). Labels that real mail uses for a subset
// are read as the superset senders really meant: US-ASCII and ISO-8859-1 as Windows-1252,
// GB2312 and GBK as GB18030, EUC-KR as Windows-949 (as the WHATWG Encoding Standard does).
std::optional<QString> DecodeCharset(QByteArrayView bytes, QByteArrayView charset);

// `text` with its control characters made harmless for display in one line: a tab becomes
// a blank; every other C0 or C1 control character, DEL, and the Unicode line and paragraph
// separators (U+2028, U+2029) become U+FFFD. A lone CR in a header value therefore never
// breaks a line in the list or in a message box.
QString ReplaceControls(QString text);

// `text` without the Unicode characters that set or change the direction of the text around
// them: the embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069 and the
// marks U+200E, U+200F and U+061C. Outside text shown to a person (a subject, a name, an
// address, a server's or a program's words) passes through it, so that "Invoice \u202Efdp.exe"
// reads as it is written and never pulls the words beside it (", sender" in the list line)
// into another order. Letters keep their own direction.
QString DropBidiControls(QString text);

// `text` with its RFC 2047 encoded words ("=?charset?B?...?=" or "=?charset?Q?...?=")
// decoded, for unstructured text: a Subject, or a display name or comment already taken
// out of an address field. White space between two adjacent encoded words is dropped
// (RFC 2047 section 6.2), and the bytes of adjacent words in one character set are joined
// before they are converted, so that a character split across two words comes out whole.
// A word that is broken (bad syntax, bad base64, a bad "=XX" escape) or names an unknown
// character set is kept as it stands, and so is the white space beside it. Control
// characters in decoded text are replaced as by ReplaceControls. Text without "=?" is
// returned unchanged without being scanned further.
QString DecodeEncodedWords(const QString& text);

// The same for a display name that ExtractName took out of an address field (From, Sender,
// X-Sender): an encoded word counts only where it stands as a word of its own, not where
// it touches letters, digits, "." or "@" and so is part of an address or an atom.
QString DecodeDisplayName(const QString& name);

// The same for the value of an address field (CC, Reply-To): only display names, quoted
// names and comments are decoded; what stands in angle brackets is copied unchanged. So
// that decoding never changes which addresses the value holds, even for a reader that
// looks for "<" without minding quotes, a decoded name that holds one of the characters
// " \ ( ) < > is kept encoded as it stands (also inside a quoted name), and one that holds
// [ ] , ; : @ is put in double quotes.
QString DecodeAddressList(const QString& value);

// `text` cut for display to at most `maxChars` UTF-16 units with "…" at the end when it is
// longer (a surrogate pair is never split). For texts that come from a server, shown in a
// list or a box, where a person reads no more than a line.
QString ElideForDisplay(const QString& text, qsizetype maxChars);

}  // namespace kel
