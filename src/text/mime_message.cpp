// GMime's headers come first: they pull in GLib and GIO, whose structures have members named
// "signals", a word Qt's headers may define as a macro.
#include <gmime/gmime.h>

#include "text/mime_message.h"

#include <QTimeZone>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "text/header_text.h"

namespace kel {

namespace {

// GMime keeps global tables (charsets, the default parser and format options); they are
// made once for the whole program, whichever thread reads or writes a message first.
void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one reference of a GObject and drops it at the end of the scope.
template <typename T>
class GRef {
public:
    explicit GRef(T* object = nullptr) : object_(object) {}
    ~GRef() {
        if (object_) g_object_unref(object_);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

// A string GLib allocated, freed at the end of the scope.
class GString8 {
public:
    explicit GString8(char* text) : text_(text) {}
    ~GString8() { g_free(text_); }
    GString8(const GString8&) = delete;
    GString8& operator=(const GString8&) = delete;
    const char* get() const { return text_; }

private:
    char* text_;
};

// Most problem sentences kept for one message; a hostile message could otherwise repeat
// the same fault in every one of its thousand parts.
constexpr qsizetype kMaxProblems = 20;

void Note(MimeMessage& message, const QString& problem) {
    if (message.Problems.size() < kMaxProblems && !message.Problems.contains(problem))
        message.Problems << problem;
}

// A value from the message, quoted in a problem sentence: made printable and kept short.
QString Quoted(const char* value) {
    return ElideForDisplay(DropBidiControls(ReplaceControls(HeaderBytesToText(value ? value : ""))),
                           60);
}

QByteArray StreamBytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!array || array->len == 0) return {};
    return QByteArray(reinterpret_cast<const char*>(array->data), qsizetype(array->len));
}

// The header field `name` of `object`, unfolded (RFC 5322 section 2.2.3: only the line
// breaks go), as the raw bytes sent, without the blanks around it. When the field comes
// more than once, the last one counts, as in the list of waiting messages.
QByteArray RawField(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return {};
    const char* value = nullptr;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (header && g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0)
            value = g_mime_header_get_raw_value(header);
    }
    if (!value) return {};
    QByteArray bytes;
    bytes.reserve(qsizetype(strlen(value)));
    for (const char* p = value; *p; ++p)
        if (*p != '\r' && *p != '\n') bytes += *p;
    return bytes.trimmed();
}

QString DisplayText(const QByteArray& raw) {
    return DropBidiControls(ReplaceControls(DecodeEncodedWords(HeaderBytesToText(raw))))
        .trimmed();
}

QString DisplayAddresses(const QByteArray& raw) {
    return DropBidiControls(ReplaceControls(DecodeAddressList(HeaderBytesToText(raw))))
        .trimmed();
}

QDateTime ReadDate(const QByteArray& raw) {
    if (raw.isEmpty()) return {};
    GDateTime* date = g_mime_utils_header_decode_date(raw.constData());
    if (!date) return {};
    const qint64 seconds = g_date_time_to_unix(date);
    const int offset = int(g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND);
    g_date_time_unref(date);
    // GMime gives the Unix epoch itself for a date it cannot read at all.
    if (seconds == 0) return {};
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone(offset));
}

// Whether `name` is a type or subtype name: an RFC 2045 token (printable ASCII without
// blanks and tspecials) of at most 127 characters (RFC 6838 section 4.2).
bool IsTypeName(QByteArrayView name) {
    if (name.isEmpty() || name.size() > 127) return false;
    for (const char c : name) {
        const uchar u = uchar(c);
        if (u <= 0x20 || u >= 0x7f || QByteArrayView("()<>@,;:\\\"/[]?=").contains(c))
            return false;
    }
    return true;
}

// "type/subtype" in lower case when both are names, else nullopt.
std::optional<QString> MediaType(QByteArrayView type, QByteArrayView subtype) {
    if (!IsTypeName(type) || !IsTypeName(subtype)) return std::nullopt;
    return QString::fromLatin1(type.toByteArray() + '/' + subtype.toByteArray()).toLower();
}

// The part's type; one that is no valid name is application/octet-stream, a kind no
// program takes for anything but bytes.
QString LowerType(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return QStringLiteral("application/octet-stream");
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    return MediaType(media ? media : "", sub ? sub : "")
        .value_or(QStringLiteral("application/octet-stream"));
}

const char* TypeParameter(GMimeObject* object, const char* name) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type ? g_mime_content_type_get_parameter(type, name) : nullptr;
}

bool IsAttachmentDisposition(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// The encoded bytes of a part as they stand in the message, for the checks below: a view
// into the message GMime holds (the parser keeps each part as a window on its stream), or a
// copy in `copy` when the part's stream is of another kind.
QByteArrayView EncodedBytes(GMimeDataWrapper* content, QByteArray& copy) {
    GMimeStream* source = g_mime_data_wrapper_get_stream(content);
    if (!source) return {};
    if (GMIME_IS_STREAM_MEM(source)) {
        const GByteArray* buffer = GMIME_STREAM_MEM(source)->buffer;
        const gint64 size = buffer ? gint64(buffer->len) : 0;
        const gint64 start = qBound<gint64>(0, source->bound_start, size);
        const gint64 end = source->bound_end < 0 ? size : qBound(start, source->bound_end, size);
        if (buffer)
            return QByteArrayView(reinterpret_cast<const char*>(buffer->data) + start, end - start);
    }
    GRef<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_stream_reset(source);
    g_mime_stream_write_to_stream(source, out.get());
    g_mime_stream_reset(source);
    copy = StreamBytes(out.get());
    return copy;
}

// Whether base64 text holds anything GMime's decoder skips or cannot finish: characters
// outside the alphabet of RFC 2045 section 6.8 (line breaks and blanks aside), or a last
// group of fewer than four characters. Text after the "=" padding counts as broken too.
bool Base64Broken(QByteArrayView text) {
    qsizetype count = 0;
    bool padded = false;
    for (const char c : text) {
        const uchar u = uchar(c);
        if (u == '\r' || u == '\n' || u == ' ' || u == '\t') continue;
        if (u == '=') {
            padded = true;
            ++count;
            continue;
        }
        const bool alphabet = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                              (u >= '0' && u <= '9') || u == '+' || u == '/';
        if (!alphabet || padded) return true;
        ++count;
    }
    return count % 4 != 0;
}

// Whether quoted-printable text holds an "=" that is neither an escape of two hexadecimal
// digits nor a soft line break (RFC 2045 section 6.7, rules 1 and 5).
bool QuotedPrintableBroken(QByteArrayView text) {
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '=') continue;
        qsizetype next = i + 1;
        // A soft line break may have blanks before its line break (rule 3 lets senders'
        // gateways add them).
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
        if (next >= text.size() || text[next] == '\n' ||
            (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n'))
            continue;
        if (next != i + 1 || i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))
            return true;
    }
    return false;
}

// The decoded content of a leaf part: its transfer encoding (base64, quoted-printable,
// uuencode) undone by GMime. A damaged encoding is noted; what decodes is kept.
QByteArray DecodedContent(GMimePart* part, MimeMessage& message) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    QByteArray copy;
    const QByteArrayView encoded = EncodedBytes(content, copy);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 && Base64Broken(encoded))
            Note(message, QStringLiteral("A part's base64 encoding is damaged; what could be "
                                         "decoded is shown."));
        if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE && QuotedPrintableBroken(encoded))
            Note(message, QStringLiteral("A part's quoted-printable encoding is damaged; the "
                                         "damaged escapes are shown as they stand."));
    }
    // Room for the decoded bytes from the start (base64 makes 3 of 4), so that the buffer
    // is not grown by doubling to twice the part's size.
    const qsizetype room = encoding == GMIME_CONTENT_ENCODING_BASE64 ? encoded.size() / 4 * 3 + 3
                                                                      : encoded.size();
    copy.clear();
    GRef<GMimeStream> out(
        g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(guint(room))));
    g_mime_data_wrapper_write_to_stream(content, out.get());
    return StreamBytes(out.get());
}

}  // namespace

QString UnixLines(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\r') {
            out += c;
        } else {
            out += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        }
    }
    return out;
}

namespace {

// The text of a part in its character set. No character set, or US-ASCII (the default of
// RFC 2045 section 5.2), is read as the header code reads raw bytes: UTF-8 when valid, else
// Windows-1252, because senders that declare nothing often send 8-bit text anyway. An
// unknown one is read as Latin-1 so that every byte stays visible, and noted.
QString TextInCharset(const QByteArray& bytes, const char* charset, MimeMessage& message) {
    const QByteArray name = QByteArray(charset ? charset : "").trimmed();
    if (name.isEmpty() || name.compare("us-ascii", Qt::CaseInsensitive) == 0)
        return HeaderBytesToText(bytes);
    std::optional<QString> text = DecodeCharset(bytes, name);
    if (text) return std::move(*text);
    Note(message, QStringLiteral("The character set \"%1\" is unknown; shown as Latin-1.")
                      .arg(Quoted(charset)));
    return QString::fromLatin1(bytes);
}

// Joins the lines of format=flowed text (RFC 3676 section 4): a line that ends in a blank
// goes on in the next line of the same quote depth; space-stuffing (section 4.4) is undone;
// with DelSp=yes the blank at the end of a flowed line is deleted as well (section 4.2).
// The signature separator "-- " is never flowed. Quoted lines come out as ">" per level and
// one blank before the text.
QString UnflowText(const QString& text, bool delSp) {
    QString out;
    out.reserve(text.size());
    QString paragraph;
    qsizetype paragraphDepth = -1;  // -1: no paragraph open
    const auto flush = [&] {
        if (paragraphDepth < 0) return;
        if (paragraphDepth > 0) out += QString(paragraphDepth, u'>') + u' ';
        out += paragraph;
        out += u'\n';
        paragraph.clear();
        paragraphDepth = -1;
    };
    // Line by line without a list of them: a text of millions of empty lines would make
    // millions of strings.
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) end = text.size();
        QStringView line = QStringView(text).sliced(start, end - start);
        start = end + 1;
        qsizetype depth = 0;
        while (depth < line.size() && line[depth] == u'>') ++depth;
        line = line.sliced(depth);
        if (line.startsWith(u' ')) line = line.sliced(1);
        if (paragraphDepth >= 0 && paragraphDepth != depth) flush();
        const bool signature = line == QLatin1StringView("-- ");
        const bool flowed = !signature && line.endsWith(u' ');
        if (flowed && delSp) line.chop(1);
        paragraph += line;
        paragraphDepth = depth;
        if (!flowed) flush();
    }
    flush();
    if (!text.endsWith(u'\n') && out.endsWith(u'\n')) out.chop(1);
    return out;
}

struct Walk {
    MimeMessage& message;
    int& parts;  // leaf parts seen so far, over the whole message and the ones inside it
};

void ReadObject(GMimeObject* object, Walk& walk, int depth, bool inRelated);
void ReadMessageInto(GMimeMessage* source, MimeMessage& message, int& parts, int depth);

// Where the message's text goes. A text/plain or text/html part that is not an attachment
// and has no name becomes the text the first time; later inline plain parts are added to the
// plain text (a list's footer), a later HTML part is kept as an attachment.
bool TakeAsText(GMimePart* part, const QString& type, Walk& walk) {
    GMimeObject* object = GMIME_OBJECT(part);
    if (type != u"text/plain" && type != u"text/html") return false;
    if (IsAttachmentDisposition(object) || g_mime_part_get_filename(part)) return false;
    MimeMessage& message = walk.message;
    const bool plain = type == u"text/plain";
    if (!plain && message.HasHtml) return false;
    QString text = UnixLines(
        TextInCharset(DecodedContent(part, message), TypeParameter(object, "charset"), message));
    if (plain) {
        const char* format = TypeParameter(object, "format");
        if (format && g_ascii_strcasecmp(format, "flowed") == 0) {
            const char* delSp = TypeParameter(object, "delsp");
            text = UnflowText(text, delSp && g_ascii_strcasecmp(delSp, "yes") == 0);
        }
        if (message.HasPlain && !message.PlainText.isEmpty()) {
            if (!message.PlainText.endsWith(u'\n')) message.PlainText += u'\n';
            message.PlainText += text;
        } else {
            message.PlainText = std::move(text);
        }
        message.HasPlain = true;
    } else {
        message.HtmlText = std::move(text);
        message.HasHtml = true;
    }
    return true;
}

void ReadLeaf(GMimePart* part, Walk& walk, bool inRelated) {
    GMimeObject* object = GMIME_OBJECT(part);
    const QString type = LowerType(object);
    if (TakeAsText(part, type, walk)) return;
    MimeAttachment attachment;
    // GMime has decoded the RFC 2231 or RFC 2047 form of the name into UTF-8.
    if (const char* name = g_mime_part_get_filename(part))
        attachment.FileName = QString::fromUtf8(name);
    attachment.ContentType = type;
    if (const char* id = g_mime_object_get_content_id(object)) attachment.ContentId = id;
    const char* disposition = g_mime_object_get_disposition(object);
    attachment.Inline = disposition ? g_ascii_strcasecmp(disposition, "inline") == 0
                                    : inRelated && !attachment.ContentId.isEmpty();
    attachment.Content = DecodedContent(part, walk.message);
    if (type == u"application/pkcs7-mime" || type == u"application/x-pkcs7-mime") {
        const char* smime = TypeParameter(object, "smime-type");
        const bool signedData = smime && g_ascii_strcasecmp(smime, "signed-data") == 0;
        if (walk.message.Security == MimeSecurity::None || !signedData)
            walk.message.Security = signedData ? MimeSecurity::Signed : MimeSecurity::Encrypted;
    }
    walk.message.Attachments << std::move(attachment);
}

void ReadMultipart(GMimeMultipart* multipart, Walk& walk, int depth) {
    GMimeObject* object = GMIME_OBJECT(multipart);
    MimeMessage& message = walk.message;
    const int count = g_mime_multipart_get_count(multipart);
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (count == 0) {
        // The boundary never came: all of the body is the preamble. It is shown as text.
        Note(message, QStringLiteral("The part boundary \"%1\" never comes; the body is shown "
                                     "as it stands.")
                          .arg(Quoted(boundary)));
        const char* prologue = g_mime_multipart_get_prologue(multipart);
        if (prologue && !message.HasPlain) {
            message.PlainText = UnixLines(HeaderBytesToText(prologue));
            message.HasPlain = true;
        }
        return;
    }
    // GMime clears this when the body ended before the closing boundary "--xyz--".
    if (!multipart->write_end_boundary)
        Note(message, QStringLiteral("The end of the part boundary \"%1\" is missing.")
                          .arg(Quoted(boundary)));

    const QString type = LowerType(object);
    if (GMIME_IS_MULTIPART_SIGNED(multipart)) {
        if (message.Security == MimeSecurity::None) message.Security = MimeSecurity::Signed;
    } else if (GMIME_IS_MULTIPART_ENCRYPTED(multipart)) {
        message.Security = MimeSecurity::Encrypted;
        // Both parts (the version and the encrypted data) are files to the reader.
        for (int i = 0; i < count; ++i) {
            GMimeObject* child = g_mime_multipart_get_part(multipart, i);
            if (GMIME_IS_PART(child)) {
                if (++walk.parts > kMaxMimeParts) {
                    Note(message, QStringLiteral("The message has more than %1 parts; the rest "
                                                 "are not shown.")
                                      .arg(kMaxMimeParts));
                    return;
                }
                MimeAttachment attachment;
                GMimePart* part = GMIME_PART(child);
                if (const char* name = g_mime_part_get_filename(part))
                    attachment.FileName = QString::fromUtf8(name);
                attachment.ContentType = LowerType(child);
                attachment.Content = DecodedContent(part, message);
                message.Attachments << std::move(attachment);
            } else {
                ReadObject(child, walk, depth + 1, false);
            }
        }
        return;
    }

    if (type == u"multipart/alternative") {
        // RFC 2046 section 5.1.4: the alternatives come in order of increasing faithfulness,
        // so the last plain one and the last other one (HTML, or a multipart holding it) are
        // taken; a calendar or other kind is kept as an attachment, earlier versions of the
        // same text are left out.
        // 0: not a version of the text (a file), 1: a plain one, 2: a rich one.
        const auto kind = [multipart](int i) {
            GMimeObject* child = g_mime_multipart_get_part(multipart, i);
            if (IsAttachmentDisposition(child) ||
                (GMIME_IS_PART(child) && g_mime_part_get_filename(GMIME_PART(child))))
                return 0;
            const QString childType = LowerType(child);
            if (childType == u"text/plain") return 1;
            return childType == u"text/html" || GMIME_IS_MULTIPART(child) ? 2 : 0;
        };
        int plain = -1;
        int rich = -1;
        for (int i = 0; i < count; ++i) {
            const int k = kind(i);
            if (k == 1) plain = i;
            if (k == 2) rich = i;
        }
        for (int i = 0; i < count; ++i)
            if (kind(i) == 0 || i == plain || i == rich)
                ReadObject(g_mime_multipart_get_part(multipart, i), walk, depth + 1, false);
        return;
    }

    if (type == u"multipart/related") {
        // RFC 2387 section 3.2: the root is the part named by "start", else the first one;
        // the others are what the root refers to (cid: images).
        int root = 0;
        if (const char* start = TypeParameter(object, "start")) {
            QByteArray wanted = QByteArray(start).trimmed();
            if (wanted.startsWith('<') && wanted.endsWith('>'))
                wanted = wanted.mid(1, wanted.size() - 2);
            for (int i = 0; i < count; ++i) {
                const char* id =
                    g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
                if (id && wanted == id) root = i;
            }
        }
        ReadObject(g_mime_multipart_get_part(multipart, root), walk, depth + 1, true);
        for (int i = 0; i < count; ++i)
            if (i != root)
                ReadObject(g_mime_multipart_get_part(multipart, i), walk, depth + 1, true);
        return;
    }

    // multipart/mixed, and any subtype not known (RFC 2046 section 5.1.7: read as mixed).
    for (int i = 0; i < count; ++i)
        ReadObject(g_mime_multipart_get_part(multipart, i), walk, depth + 1, false);
}

void ReadObject(GMimeObject* object, Walk& walk, int depth, bool inRelated) {
    if (!object) return;
    if (depth > kMaxMimeDepth) {
        Note(walk.message, QStringLiteral("Parts nested more than %1 deep are not shown.")
                               .arg(kMaxMimeDepth));
        return;
    }
    if (walk.parts >= kMaxMimeParts) {
        Note(walk.message, QStringLiteral("The message has more than %1 parts; the rest are "
                                          "not shown.")
                               .arg(kMaxMimeParts));
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        ReadMultipart(GMIME_MULTIPART(object), walk, depth);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        ++walk.parts;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        MimeMessage embedded;
        if (inner) {
            ReadMessageInto(inner, embedded, walk.parts, depth + 1);
        } else {
            embedded.HasPlain = true;
            Note(embedded, QStringLiteral("The message inside is empty."));
        }
        walk.message.Embedded.push_back(std::move(embedded));
    } else if (GMIME_IS_PART(object)) {
        ++walk.parts;
        ReadLeaf(GMIME_PART(object), walk, inRelated);
    }
    // message/partial and other kinds GMime knows are not opened.
}

void ReadMessageInto(GMimeMessage* source, MimeMessage& message, int& parts, int depth) {
    GMimeObject* object = GMIME_OBJECT(source);
    message.From = DisplayAddresses(RawField(object, "From"));
    message.To = DisplayAddresses(RawField(object, "To"));
    message.Cc = DisplayAddresses(RawField(object, "Cc"));
    message.ReplyTo = DisplayAddresses(RawField(object, "Reply-To"));
    message.Subject = DisplayText(RawField(object, "Subject"));
    const QByteArray date = RawField(object, "Date");
    message.DateText = DisplayText(date);
    message.Date = ReadDate(date);
    message.MessageId = RawField(object, "Message-ID");
    message.InReplyTo = RawField(object, "In-Reply-To").simplified();
    message.References = RawField(object, "References").simplified();

    GMimeObject* body = g_mime_message_get_mime_part(source);
    if (!body) {
        message.HasPlain = true;  // a header alone: an empty text (RFC 2045 section 5.2)
        return;
    }
    Walk walk{message, parts};
    ReadObject(body, walk, depth, false);
}

// GMime makes an object for every part and every header field it reads, some hundred bytes
// to a few kilobytes each, before any bound of ours applies; a hostile message of empty
// parts ("--a" lines) or of header fields of a few bytes each would make that many times
// its size. Before GMime sees the message, its lines are counted: lines that begin with
// "--" (every boundary is one, RFC 2046 section 5.1.1) and the lines of what can be a header
// (the message's own, the lines that follow a "--" line up to an empty one, and the header
// of a message inside, after a part header naming message/rfc822). Past either bound only
// the message up to that line is read. Real mail stays far below: a thousand parts with a
// few dozen header lines each.
constexpr qsizetype kMaxBoundaryLikeLines = 16 * kMaxMimeParts;
constexpr qsizetype kMaxHeaderLikeLines = 32 * kMaxMimeParts;

// The length of the part of `raw` that is given to GMime: all of it unless a bound above is
// passed, else up to the line that passes it.
qsizetype StructureBound(const QByteArray& raw) {
    qsizetype dashLines = 0;
    qsizetype headerLines = 0;
    bool inHeader = true;       // the lines being read may be header fields
    bool namesMessage = false;  // this header names message/rfc822: a header follows it
    qsizetype start = 0;
    while (start < raw.size()) {
        qsizetype end = raw.indexOf('\n', start);
        if (end < 0) end = raw.size();
        const QByteArrayView line = QByteArrayView(raw).sliced(start, end - start);
        if (line.startsWith("--")) {
            if (++dashLines > kMaxBoundaryLikeLines) return start;
            inHeader = true;
            namesMessage = false;
        } else if (inHeader) {
            if (line.isEmpty() || line == "\r") {
                inHeader = namesMessage;
                namesMessage = false;
            } else {
                if (++headerLines > kMaxHeaderLikeLines) return start;
                if (line.size() < 200 &&
                    line.toByteArray().toLower().contains("message/rfc822"))
                    namesMessage = true;
            }
        }
        start = end + 1;
    }
    return raw.size();
}

// Lends GMime the caller's bytes without a copy: a GByteArray whose data are `bytes`, for a
// memory stream that does not own it (g_mime_stream_mem_set_owner FALSE). GMime only reads
// through it (its parser copies what it scans into buffers of its own). Must outlive the
// stream, the parser and everything parsed: their parts are windows on the same bytes.
class BorrowedBytes {
public:
    explicit BorrowedBytes(QByteArrayView bytes) : array_(g_byte_array_new()) {
        array_->data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
        array_->len = guint(bytes.size());
    }
    ~BorrowedBytes() {
        // Given back empty, so that freeing the array frees none of the caller's bytes.
        array_->data = nullptr;
        array_->len = 0;
        g_byte_array_free(array_, TRUE);
    }
    BorrowedBytes(const BorrowedBytes&) = delete;
    BorrowedBytes& operator=(const BorrowedBytes&) = delete;
    GByteArray* get() const { return array_; }

private:
    GByteArray* array_;
};

// What GMime's parser reported that the walk below cannot see for itself: nesting past
// GMime's own bound (1024 levels), whose inner parts it kept as bytes.
struct ParseWarnings {
    bool nesting = false;
};

void OnParserWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
    auto* warnings = static_cast<ParseWarnings*>(data);
    if (code == GMIME_CRIT_NESTING_OVERFLOW) warnings->nesting = true;
}

}  // namespace

MimeMessage ReadMimeMessage(const QByteArray& raw) {
    InitGMime();
    MimeMessage message;
    // (A message is at most kMaxComposeFileBytes; the cap only keeps the length in a guint.)
    const qsizetype readable = qMin<qsizetype>(StructureBound(raw), G_MAXUINT);
    const BorrowedBytes bytes(QByteArrayView(raw).first(readable));
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes.get()));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    ParseWarnings warnings;
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_warning_callback(options, OnParserWarning, &warnings);
    GRef<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), options));
    g_mime_parser_options_free(options);
    if (!parsed) {
        message.HasPlain = true;
        message.PlainText = UnixLines(HeaderBytesToText(raw));
        Note(message, QStringLiteral("The message could not be read as MIME; it is shown as "
                                     "it stands."));
        return message;
    }
    int parts = 0;
    ReadMessageInto(parsed.get(), message, parts, 0);
    if (readable < raw.size())
        Note(message, QStringLiteral("The message has too many parts or header lines; only "
                                     "its first %1 bytes are shown.")
                          .arg(readable));
    if (warnings.nesting)
        Note(message, QStringLiteral("Parts nested more than %1 deep are not shown.")
                          .arg(kMaxMimeDepth));
    return message;
}


namespace {

// Named character references that mail's HTML uses; any other name stays as it stands.
struct NamedEntity {
    const char* name;
    char16_t value;
};
constexpr NamedEntity kEntities[] = {
    {"amp", u'&'},       {"lt", u'<'},        {"gt", u'>'},       {"quot", u'"'},
    {"apos", u'\''},     {"nbsp", u' '},      {"copy", u'\u00A9'}, {"reg", u'\u00AE'},
    {"trade", u'\u2122'}, {"hellip", u'\u2026'}, {"mdash", u'\u2014'}, {"ndash", u'\u2013'},
    {"lsquo", u'\u2018'}, {"rsquo", u'\u2019'}, {"ldquo", u'\u201C'}, {"rdquo", u'\u201D'},
    {"bull", u'\u2022'}, {"middot", u'\u00B7'}, {"euro", u'\u20AC'}, {"pound", u'\u00A3'},
    {"yen", u'\u00A5'},  {"cent", u'\u00A2'},  {"sect", u'\u00A7'}, {"deg", u'\u00B0'},
    {"laquo", u'\u00AB'}, {"raquo", u'\u00BB'}, {"times", u'\u00D7'}, {"divide", u'\u00F7'},
    {"auml", u'\u00E4'}, {"ouml", u'\u00F6'}, {"uuml", u'\u00FC'}, {"Auml", u'\u00C4'},
    {"Ouml", u'\u00D6'}, {"Uuml", u'\u00DC'}, {"szlig", u'\u00DF'}, {"eacute", u'\u00E9'},
    {"egrave", u'\u00E8'}, {"agrave", u'\u00E0'}, {"ccedil", u'\u00E7'},
};

// The character reference at `at` ("&...;") appended to `out`; returns where the text goes
// on, or `at` itself when there is none there.
qsizetype AppendEntity(const QString& html, qsizetype at, QString& out) {
    // The longest reference read ("&#x10FFFF;" and the names above) fits in 12 characters;
    // looking no further keeps a text of a million "&" linear.
    const qsizetype window = qMin<qsizetype>(12, html.size() - at);
    const qsizetype found = QStringView(html).sliced(at, window).indexOf(u';');
    if (found < 0) return at;
    const qsizetype semicolon = at + found;
    const QStringView body = QStringView(html).sliced(at + 1, semicolon - at - 1);
    if (body.startsWith(u'#')) {
        bool ok = false;
        const uint code = body.size() > 1 && (body[1] == u'x' || body[1] == u'X')
                              ? body.sliced(2).toUInt(&ok, 16)
                              : body.sliced(1).toUInt(&ok, 10);
        if (!ok) return at;
        const bool valid = code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        const char32_t c = valid ? char32_t(code) : U'\uFFFD';
        out += QString::fromUcs4(&c, 1);
        return semicolon + 1;
    }
    for (const NamedEntity& entity : kEntities) {
        if (body == QLatin1StringView(entity.name)) {
            out += QChar(entity.value);
            return semicolon + 1;
        }
    }
    return at;
}

// The name of the tag that begins at `at` (after "<" and an optional "/"), lower case.
QString TagName(QStringView tag) {
    qsizetype i = tag.startsWith(u'/') ? 1 : 0;
    const qsizetype from = i;
    while (i < tag.size() && (tag[i].isLetterOrNumber())) ++i;
    return tag.sliced(from, i - from).toString().toLower();
}

void EndLine(QString& out) {
    if (!out.isEmpty() && !out.endsWith(u'\n')) out += u'\n';
}

}  // namespace

QString HtmlToPlainText(const QString& html) {
    QString out;
    out.reserve(html.size() / 2);
    bool pre = false;
    bool blank = false;  // white space seen and not yet written
    const auto text = [&](QChar c) {
        if (!pre && (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f')) {
            blank = true;
            return;
        }
        if (blank && !out.isEmpty() && !out.endsWith(u'\n')) out += u' ';
        blank = false;
        out += c;
    };
    qsizetype i = 0;
    bool tagsClosed = true;  // false once a "<" has no ">" after it: the rest is text
    while (i < html.size()) {
        const QChar c = html[i];
        if (c == u'<' && tagsClosed) {
            if (QStringView(html).sliced(i).startsWith(QLatin1StringView("<!--"))) {
                const qsizetype end = html.indexOf(QLatin1StringView("-->"), i + 4);
                i = end < 0 ? html.size() : end + 3;
                continue;
            }
            const qsizetype end = html.indexOf(u'>', i + 1);
            if (end < 0) {
                tagsClosed = false;
                continue;
            }
            const QStringView tag = QStringView(html).sliced(i + 1, end - i - 1);
            const QString name = TagName(tag);
            const bool closing = tag.startsWith(u'/');
            i = end + 1;
            if (!closing && (name == u"script" || name == u"style" || name == u"head" ||
                             name == u"title")) {
                // Their content is no text of the message.
                const qsizetype close =
                    html.indexOf(QStringLiteral("</") + name, i, Qt::CaseInsensitive);
                if (close < 0) {
                    i = html.size();
                } else {
                    const qsizetype closeEnd = html.indexOf(u'>', close);
                    i = closeEnd < 0 ? html.size() : closeEnd + 1;
                }
                continue;
            }
            if (name == u"br") {
                out += u'\n';
                blank = false;
            } else if (name == u"p" || name == u"h1" || name == u"h2" || name == u"h3" ||
                       name == u"h4" || name == u"h5" || name == u"h6" || name == u"blockquote" ||
                       name == u"table" || name == u"ul" || name == u"ol") {
                EndLine(out);
                if (closing && !out.isEmpty()) out += u'\n';
                blank = false;
            } else if (name == u"div" || name == u"tr" || name == u"hr" || name == u"dt" ||
                       name == u"dd") {
                EndLine(out);
                blank = false;
            } else if (name == u"li") {
                EndLine(out);
                if (!closing) out += QLatin1StringView("* ");
                blank = false;
            } else if (name == u"pre") {
                EndLine(out);
                pre = !closing;
                blank = false;
            } else if (name == u"td" || name == u"th") {
                if (!closing) blank = true;
            }
            continue;
        }
        if (c == u'&') {
            QString entity;
            const qsizetype next = AppendEntity(html, i, entity);
            if (next != i) {
                for (const QChar e : entity) text(e);
                i = next;
                continue;
            }
        }
        text(c);
        ++i;
    }
    // At most one empty line in a row, none at the ends.
    QString tidy;
    tidy.reserve(out.size());
    int newlines = 0;
    for (const QChar c : out) {
        if (c == u'\n') {
            if (++newlines > 2) continue;
        } else {
            newlines = 0;
        }
        tidy += c;
    }
    while (tidy.startsWith(u'\n')) tidy.remove(0, 1);
    while (tidy.endsWith(u'\n')) tidy.chop(1);
    return tidy;
}

namespace {

// Longest file name of the common Linux file systems (ext4, btrfs, xfs: NAME_MAX), in bytes.
constexpr qsizetype kMaxFileNameBytes = 255;
// Longest extension kept whole when a long name is cut; past it, it counts as the name.
constexpr qsizetype kMaxExtensionBytes = 32;

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

// `text` cut to at most `bytes` octets of UTF-8, never inside a character.
QString CutToUtf8Bytes(const QString& text, qsizetype bytes) {
    QString out;
    qsizetype used = 0;
    for (char32_t c : text.toUcs4()) {
        const qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + size > bytes) break;
        used += size;
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

}  // namespace

QString SafeFileName(const QString& name) {
    // Only the last component: a sender's "/" or "\" never picks a folder.
    const qsizetype slash = qMax(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    QString last = DropBidiControls(name.sliced(slash + 1));
    QString clean;
    for (char32_t c : last.toUcs4())
        if (!IsControl(c)) clean += QString::fromUcs4(&c, 1);
    // No leading dot (a hidden file, "." or "..") and no blanks at either end.
    qsizetype start = 0;
    while (start < clean.size() && (clean[start] == u'.' || clean[start].isSpace())) ++start;
    clean = clean.sliced(start).trimmed();
    if (clean.isEmpty()) return QStringLiteral("attachment");
    if (clean.toUtf8().size() <= kMaxFileNameBytes) return clean;
    const qsizetype dot = clean.lastIndexOf(u'.');
    QString extension = dot > 0 ? clean.sliced(dot) : QString();
    if (extension.toUtf8().size() > kMaxExtensionBytes) extension.clear();
    const QString stem = extension.isEmpty() ? clean : clean.first(dot);
    return CutToUtf8Bytes(stem, kMaxFileNameBytes - extension.toUtf8().size()).trimmed() +
           extension;
}

namespace {

// RFC 5322 section 2.1.1: no line of a message may be longer than 998 octets, CR LF aside.
// Whether `text` may go out unencoded (RFC 5322 section 2.3 and RFC 6152): no NUL and no
// line too long.
bool SendableAsIs(const QByteArray& text) {
    return !text.contains('\0') && LongestLine(text) <= kMaxLineOctets;
}

bool IsAscii(const QByteArray& text) {
    for (const char c : text)
        if (uchar(c) >= 0x80) return false;
    return true;
}

// The bytes a part is written from, lent to GMime without a copy. The loan is kept in
// `lent`, which must outlive the part.
using Loans = std::vector<std::unique_ptr<BorrowedBytes>>;
GMimeDataWrapper* WrapperOf(const QByteArray& bytes, Loans& lent) {
    lent.push_back(std::make_unique<BorrowedBytes>(bytes));
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(lent.back()->get()));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    return g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT);
}

// The header fields of a written header block, one entry per field, a folded field kept
// with its folds (CR LF and a blank inside).
QList<QByteArray> SplitFields(const QByteArray& block) {
    QList<QByteArray> fields;
    for (const QByteArray& line : block.split('\n')) {
        QByteArray text = line;
        if (text.endsWith('\r')) text.chop(1);
        if (text.isEmpty()) continue;
        if ((text.startsWith(' ') || text.startsWith('\t')) && !fields.isEmpty())
            fields.last() += "\r\n" + text;
        else
            fields << text;
    }
    return fields;
}

}  // namespace

qsizetype LongestLine(const QByteArray& text) {
    qsizetype longest = 0;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) end = text.size();
        qsizetype length = end - start;
        if (length > 0 && end < text.size() && text[end - 1] == '\r') --length;
        longest = std::max(longest, length);
        start = end + 1;
    }
    return longest;
}

MimeBody BuildMimeBody(const QString& text, const QList<OutgoingAttachment>& attachments,
                       bool eightBitOk) {
    InitGMime();
    MimeBody result;
    // The lines of the text, LF ended (a lone CR counts as a line break: RFC 5322 section
    // 2.3 allows CR only before LF): GMime writes each line break as CR LF.
    QByteArray utf8 = UnixLines(text).toUtf8();
    if (!utf8.isEmpty() && !utf8.endsWith('\n')) utf8 += '\n';

    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (SendableAsIs(utf8)) {
        if (IsAscii(utf8)) {
            encoding = GMIME_CONTENT_ENCODING_7BIT;
        } else if (eightBitOk) {
            encoding = GMIME_CONTENT_ENCODING_8BIT;
            result.EightBit = true;
        }
    }
    Loans lent;  // declared before the parts, so that it is freed after them
    GRef<GMimePart> textPart(g_mime_part_new_with_type("text", "plain"));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(textPart.get()), "charset", "utf-8");
    {
        GRef<GMimeDataWrapper> wrapper(WrapperOf(utf8, lent));
        g_mime_part_set_content(textPart.get(), wrapper.get());
    }
    g_mime_part_set_content_encoding(textPart.get(), encoding);

    GMimeObject* top = GMIME_OBJECT(textPart.get());
    GRef<GMimeMultipart> mixed(attachments.isEmpty() ? nullptr
                                                     : g_mime_multipart_new_with_subtype("mixed"));
    if (mixed) {
        top = GMIME_OBJECT(mixed.get());
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(textPart.get()));
        for (const OutgoingAttachment& file : attachments) {
            // A type that is not "type/subtype" of valid names goes out as bytes.
            const QByteArray type = file.ContentType.toUtf8().trimmed().toLower();
            const qsizetype slash = type.indexOf('/');
            const bool valid = slash > 0 && MediaType(type.first(slash), type.sliced(slash + 1));
            const QByteArray media = valid ? type.first(slash) : QByteArray("application");
            const QByteArray sub = valid ? type.sliced(slash + 1) : QByteArray("octet-stream");
            GRef<GMimePart> part(g_mime_part_new_with_type(media.constData(), sub.constData()));
            {
                GRef<GMimeDataWrapper> wrapper(WrapperOf(file.Content, lent));
                g_mime_part_set_content(part.get(), wrapper.get());
            }
            g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
            g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
            const QString fileName = SafeFileName(file.FileName);
            g_mime_part_set_filename(part.get(), fileName.toUtf8().constData());
            // GMime would pick the smallest character set that holds the name (often
            // ISO-8859-1); UTF-8 is what every reader knows.
            GMimeObject* object = GMIME_OBJECT(part.get());
            if (GMimeParam* name = g_mime_param_list_get_parameter(
                    g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)),
                    "name"))
                g_mime_param_set_charset(name, "UTF-8");
            if (GMimeContentDisposition* disposition =
                    g_mime_object_get_content_disposition(object))
                if (GMimeParam* name = g_mime_param_list_get_parameter(
                        g_mime_content_disposition_get_parameters(disposition), "filename"))
                    g_mime_param_set_charset(name, "UTF-8");
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
    }

    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    // RFC 2231 section 4: non-ASCII file names as name*=utf-8''...
    g_mime_format_options_set_param_encoding_method(format, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    GString8 headers(g_mime_object_get_headers(top, format));
    result.HeaderFields << QByteArray("MIME-Version: 1.0");
    for (const QByteArray& field : SplitFields(QByteArray(headers.get() ? headers.get() : "")))
        if (!field.startsWith("MIME-Version:")) result.HeaderFields << field;
    // Room for all of the body from the start: the text at most three times (quoted-
    // printable), each file 4/3 in base64 with its line breaks, and their part headers.
    qsizetype room = 3 * utf8.size() + 1024;
    for (const OutgoingAttachment& file : attachments)
        room += file.Content.size() / 57 * 78 + 78 + 1024 + 4 * file.FileName.size();
    GRef<GMimeStream> body(g_mime_stream_mem_new_with_byte_array(
        g_byte_array_sized_new(guint(qMin<qsizetype>(room, G_MAXUINT)))));
    g_mime_object_write_content_to_stream(top, format, body.get());
    g_mime_format_options_free(format);
    result.Body = StreamBytes(body.get());
    if (!result.Body.isEmpty() && !result.Body.endsWith("\r\n")) result.Body += "\r\n";
    return result;
}

}  // namespace kel
