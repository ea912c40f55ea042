// The MIME structure of a whole message (RFC 2045-2049), read and written through GMime 3.
//
// This is the one module that speaks to GMime: everything else sees the plain records below.
// Reading turns the untrusted bytes of a retrieved message (or of the lines a Read top
// fetched) into a MimeMessage: its header decoded for display, the text to show (the plain
// part and the HTML part of a multipart/alternative, each decoded from its transfer encoding
// and its character set, format=flowed lines joined as RFC 3676 says), the attachments with
// their decoded names and contents, the messages inside it (message/rfc822) as messages of
// their own, and a note of each thing that could not be read. Nothing is fetched, run or
// written to disk here.
//
// Writing builds the MIME body of an outgoing message with attachments (multipart/mixed,
// the text part first, each file in base64 with its name in RFC 2231 form).
//
// Character sets of the text are converted with Qt's converters (DecodeCharset,
// header_text.h), the same as the header fields of the list; an unknown character set is
// read as Latin-1 so that no byte is lost, and noted in Problems. (File names in RFC 2231
// form are decoded by GMime, which converts their character set itself.)
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

namespace kel {

// Bounds on what a message may make the reader do; past them the rest is not opened and a
// problem is noted. A message is at most kMaxComposeFileBytes (compose_from_message.h) by
// the time it reaches here; these keep a hostile structure within that.
inline constexpr int kMaxMimeDepth = 32;     // multiparts and messages nested in one another
inline constexpr int kMaxMimeParts = 1000;   // leaf parts of one message, nested ones included

// One part that is not shown as the message's text: a file, an inline image, a part of a
// type the window does not show.
struct MimeAttachment {
    // Decoded (RFC 2231 parameters, RFC 2047 words), as the sender gave it, which may hold
    // folder separators, a leading dot or control characters: make it safe before it names
    // a file (SafeFileName). "" when the part gives no name.
    QString FileName;
    // type/subtype, lower case: "application/pdf"; "application/octet-stream" when the part
    // names no valid type (RFC 2045 tokens of at most 127 characters, RFC 6838).
    QString ContentType;
    QByteArray ContentId;    // Content-ID without the angle brackets; empty when none
    bool Inline = false;     // Content-Disposition: inline (an image the HTML shows by cid:)
    QByteArray Content;      // the decoded bytes (base64 and quoted-printable undone)
};

// What a signed or encrypted part is; shown as such, never verified or decrypted.
enum class MimeSecurity { None, Signed, Encrypted };

struct MimeMessage {
    // The header, for display: encoded words decoded, controls replaced, bidirectional
    // controls dropped (DropBidiControls). Addresses as "Name <address>" lists.
    QString From;
    QString To;
    QString Cc;
    QString ReplyTo;
    QString Subject;
    QDateTime Date;           // invalid when missing or unreadable
    QString DateText;         // the Date field as sent
    // The identifiers of RFC 5322 section 3.6.4, as sent, angle brackets included:
    // "<abc@example.com>". References holds the ids separated by blanks.
    QByteArray MessageId;
    QByteArray InReplyTo;
    QByteArray References;

    // The text to show. PlainText: the text/plain part (for multipart/alternative the plain
    // alternative), decoded, lines separated by "\n"; HtmlText: the text/html part decoded
    // to text (never rendered here). Either is empty when the message has none; HasPlain
    // and HasHtml tell an empty part from a missing one.
    QString PlainText;
    QString HtmlText;
    bool HasPlain = false;
    bool HasHtml = false;

    QList<MimeAttachment> Attachments;  // in the order of the message
    std::vector<MimeMessage> Embedded;  // message/rfc822 parts, in the order of the message
    MimeSecurity Security = MimeSecurity::None;

    // One sentence for the user per thing that could not be read ("The end of the part
    // boundary "xyz" is missing.", "The character set "x-foo" is unknown; shown as
    // Latin-1."); empty when all was read.
    QStringList Problems;
};

// Reads the whole message `raw` (untrusted bytes, lines ended by CR LF or LF). Never throws
// and never fails: what cannot be read is noted in Problems and the rest is shown (a message
// without any MIME structure is one text/plain part, RFC 2045 section 5.2; text that names
// no character set, or US-ASCII, is read as UTF-8 when it is valid UTF-8, else as
// Windows-1252, as HeaderBytesToText reads raw header bytes). Bounded by kMaxMimeDepth and
// kMaxMimeParts, and, before GMime builds anything, by the number of lines that can be
// boundaries (16 000) or header fields (32 000): past that only the message up to there is
// read. Its memory is about that of the message and its decoded parts. Safe to call from
// any thread.
MimeMessage ReadMimeMessage(const QByteArray& raw);

// The HTML part as plain text (tags dropped, entities and line breaks kept as text), for a
// reply to a message that has no plain part.
QString HtmlToPlainText(const QString& html);

// `name` (untrusted) made into a safe file name for Save as: only its last path component,
// no control characters, no leading dots or blanks, at most 255 bytes in UTF-8 (keeping the
// extension); "attachment" when nothing is left.
QString SafeFileName(const QString& name);

// `text` with its line ends made "\n": CR LF and lone CRs alike, in one pass (QString::replace
// takes time that grows faster than the text when the matches are many).
QString UnixLines(const QString& text);

// Longest line a message may carry, its CR LF not counted (RFC 5322 section 2.1.1).
inline constexpr qsizetype kMaxLineOctets = 998;

// The length in octets of the longest line of `text` (lines ended by LF or CR LF), the line
// end not counted.
qsizetype LongestLine(const QByteArray& text);

// A file to attach to an outgoing message.
struct OutgoingAttachment {
    QString FileName;     // the name it goes out with (no folder)
    QString ContentType;  // "application/octet-stream" when unknown
    QByteArray Content;
};

// The MIME header fields and body of an outgoing message whose text is `text` (lines
// separated by CR LF; a lone CR or LF counts as a line break too) with `attachments` (none:
// a single text/plain part):
// - HeaderFields: "MIME-Version: 1.0", "Content-Type: ..." and, for a single part,
//   "Content-Transfer-Encoding: ..." (no CR LF at their ends; a field GMime folds keeps its
//   fold, CR LF and a blank, inside);
// - Body: the lines of the body, CR LF ended, no line over 998 octets (RFC 5322 section
//   2.1.1), dot-stuffing not applied.
// The text goes out in UTF-8 (charset=utf-8): as 7bit when it is ASCII, as 8bit when
// `eightBitOk` (the server offered 8BITMIME, RFC 6152), else quoted-printable; also
// quoted-printable when a line would be over 998 octets or the text holds a NUL. Each
// attachment is base64, Content-Disposition: attachment, named SafeFileName(FileName), in
// RFC 2231 form (UTF-8) when the name is not ASCII; a ContentType that is not a valid
// type/subtype goes out as application/octet-stream.
struct MimeBody {
    QList<QByteArray> HeaderFields;
    QByteArray Body;
    bool EightBit = false;  // the body holds 8bit text: MAIL FROM needs BODY=8BITMIME
};
MimeBody BuildMimeBody(const QString& text, const QList<OutgoingAttachment>& attachments,
                       bool eightBitOk);

}  // namespace kel
