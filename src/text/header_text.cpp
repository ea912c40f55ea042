#include "text/header_text.h"

#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <vector>

namespace kel {

namespace {

bool IsWsp(char16_t c) { return c == u' ' || c == u'\t'; }

// RFC 2978 section 2.3: the characters a charset name may hold. Also keeps names that
// could mean something else to a converter (paths, "//TRANSLIT") away from iconv.
bool IsCharsetChar(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    switch (c) {
        case u'!': case u'#': case u'$': case u'%': case u'&': case u'\'': case u'+':
        case u'-': case u'^': case u'_': case u'`': case u'{': case u'}': case u'~':
        case u'.': case u':': case u'*':
            return true;
        default:
            return false;
    }
}

// Longest charset name taken (with its language suffix); IANA names are at most 40.
constexpr qsizetype kMaxCharsetName = 64;
// How far back unfolding looks for the start of an unfinished encoded word; RFC 2047
// section 2 caps a word at 75 characters, senders that break it go a little further.
constexpr qsizetype kMaxOpenWordLookBack = 200;

// True when `field` ends inside an encoded word: "=?charset?E?" and encoded text that has
// not reached its "?=" yet.
bool EndsInsideEncodedWord(QByteArrayView field) {
    const qsizetype from = qMax<qsizetype>(0, field.size() - kMaxOpenWordLookBack);
    const QByteArrayView tail = field.sliced(from);
    const qsizetype start = tail.lastIndexOf(QByteArrayView("=?"));
    if (start < 0) return false;
    qsizetype p = start + 2;
    const qsizetype charsetStart = p;
    while (p < tail.size() && tail[p] != '?') {
        if (!IsCharsetChar(char16_t(uchar(tail[p])))) return false;
        ++p;
    }
    if (p == charsetStart || p + 2 >= tail.size()) return false;
    const char e = tail[p + 1];
    if (e != 'B' && e != 'b' && e != 'Q' && e != 'q') return false;
    if (tail[p + 2] != '?') return false;
    for (p += 3; p < tail.size(); ++p) {
        const uchar c = uchar(tail[p]);
        if (c == '?' || c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

// One syntactically valid encoded word of a text: where it stands, its character set
// (language suffix removed) and its decoded bytes.
struct EncodedWord {
    qsizetype begin = 0, end = 0;
    QByteArray charset;
    QByteArray bytes;
};

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Reads the encoded word that starts at `at` ("=?"). False when it is broken: a charset
// name that is empty or not a token, an encoding other than B or Q, encoded text with
// white space, control or non-ASCII characters, no "?=", bad base64 or a bad "=XX".
bool ParseEncodedWord(QStringView s, qsizetype at, EncodedWord& word) {
    const qsizetype n = s.size();
    qsizetype p = at + 2;
    const qsizetype charsetStart = p;
    while (p < n && s[p] != u'?') {
        if (!IsCharsetChar(s[p].unicode()) || p - charsetStart >= kMaxCharsetName) return false;
        ++p;
    }
    if (p == charsetStart || p + 2 >= n || s[p + 2] != u'?') return false;
    const char16_t encoding = s[p + 1].unicode();
    const bool base64 = encoding == u'B' || encoding == u'b';
    if (!base64 && encoding != u'Q' && encoding != u'q') return false;
    QByteArray charset = s.sliced(charsetStart, p - charsetStart).toLatin1();
    const qsizetype star = charset.indexOf('*');  // RFC 2231 section 5 language
    if (star >= 0) charset.truncate(star);
    if (charset.isEmpty()) return false;
    const qsizetype textStart = p + 3;
    for (p = textStart; p < n && s[p] != u'?'; ++p) {
        const char16_t c = s[p].unicode();
        if (c <= u' ' || c >= 0x7f) return false;
    }
    if (p + 1 >= n || s[p + 1] != u'=') return false;
    const QStringView text = s.sliced(textStart, p - textStart);
    QByteArray bytes;
    if (base64) {
        auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return false;
        bytes = std::move(decoded.decoded);
    } else {
        bytes.reserve(text.size());
        for (qsizetype k = 0; k < text.size(); ++k) {
            const char16_t c = text[k].unicode();
            if (c == u'_') {
                bytes.append(' ');  // RFC 2047 section 4.2 (2)
            } else if (c == u'=') {
                const int hi = k + 2 < text.size() ? HexValue(text[k + 1].unicode()) : -1;
                const int lo = hi >= 0 ? HexValue(text[k + 2].unicode()) : -1;
                if (lo < 0) return false;
                bytes.append(char(hi * 16 + lo));
                k += 2;
            } else {
                bytes.append(char(c));
            }
        }
    }
    word.begin = at;
    word.end = p + 2;
    word.charset = std::move(charset);
    word.bytes = std::move(bytes);
    return true;
}

// Where an encoded word stands, and so what its decoded text may hold.
enum class Context {
    Text,     // unstructured text: anything goes
    Name,     // a display name taken out of an address field: a word must stand alone
    Phrase,   // the display names of an address list: alone, no quote, backslash,
              // parenthesis or angle bracket, other specials put in quotes
    Quoted,   // inside a quoted string: no quote, backslash, parenthesis or angle bracket
    Comment,  // inside a comment: as in a phrase
};

// A character next to which an encoded word is part of an address or an atom, not a word
// of its own (RFC 2047 section 5 (3)): letters, digits, the other atext, "." and "@".
bool JoinsAWord(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0x80) return true;
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    return QByteArrayView("!#$%&'*+-/=?^_`{|}~.@").contains(char(u));
}

bool StandsAlone(QStringView s, const EncodedWord& w) {
    return (w.begin == 0 || !JoinsAWord(s[w.begin - 1])) &&
           (w.end == s.size() || !JoinsAWord(s[w.end]));
}

bool ContainsAny(const QString& text, QLatin1StringView chars) {
    for (const QChar c : text)
        if (c.unicode() < 0x80 && chars.contains(c)) return true;
    return false;
}

// The decoded text of a group of words as it may stand in `context`, or nullopt when it
// cannot stand there and the words are kept as they are.
std::optional<QString> Place(QString decoded, Context context) {
    switch (context) {
        case Context::Text:
        case Context::Name:
            return decoded;
        case Context::Quoted:
            if (ContainsAny(decoded, QLatin1StringView("\"\\()<>"))) return std::nullopt;
            return decoded;
        case Context::Phrase:
        case Context::Comment:
            if (ContainsAny(decoded, QLatin1StringView("\"\\()<>"))) return std::nullopt;
            if (ContainsAny(decoded, QLatin1StringView("[],;:@")))
                return QLatin1Char('"') + decoded + QLatin1Char('"');
            return decoded;
    }
    return decoded;
}

bool AllWsp(QStringView s, qsizetype from, qsizetype to) {
    for (qsizetype k = from; k < to; ++k)
        if (!IsWsp(s[k].unicode())) return false;
    return true;
}

QString DecodeWords(QStringView text, Context context) {
    if (!text.contains(QLatin1StringView("=?"))) return text.toString();
    const bool alone = context == Context::Name || context == Context::Phrase ||
                       context == Context::Comment;
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    std::vector<EncodedWord> run;  // words with only white space between them
    auto flushRun = [&] {
        if (run.empty()) return;
        out += text.sliced(copied, run.front().begin - copied);
        bool previousDecoded = false;
        qsizetype previousEnd = run.front().begin;
        for (size_t k = 0; k < run.size();) {
            size_t last = k;
            QByteArray bytes = run[k].bytes;
            while (last + 1 < run.size() &&
                   run[last + 1].charset.compare(run[k].charset, Qt::CaseInsensitive) == 0)
                bytes += run[++last].bytes;
            std::optional<QString> decoded = DecodeCharset(bytes, run[k].charset);
            if (decoded) decoded = Place(ReplaceControls(std::move(*decoded)), context);
            if (k > 0 && !(previousDecoded && decoded))
                out += text.sliced(previousEnd, run[k].begin - previousEnd);
            if (decoded)
                out += *decoded;
            else
                out += text.sliced(run[k].begin, run[last].end - run[k].begin);
            previousDecoded = decoded.has_value();
            previousEnd = run[last].end;
            k = last + 1;
        }
        copied = previousEnd;
        run.clear();
    };
    qsizetype at = text.indexOf(QLatin1StringView("=?"));
    while (at >= 0) {
        EncodedWord word;
        if (ParseEncodedWord(text, at, word) && (!alone || StandsAlone(text, word))) {
            if (!run.empty() && !AllWsp(text, run.back().end, word.begin)) flushRun();
            at = text.indexOf(QLatin1StringView("=?"), word.end);
            run.push_back(std::move(word));
        } else {
            at = text.indexOf(QLatin1StringView("=?"), at + 1);
        }
    }
    flushRun();
    out += text.sliced(copied);
    return out;
}

// `bytes` through iconv from `charset` to UTF-8; an invalid or cut-off sequence gives one
// U+FFFD and decoding goes on after its first byte.
std::optional<QString> IconvDecode(QByteArrayView bytes, const QByteArray& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.constData());
    if (cd == iconv_t(-1)) return std::nullopt;
    QByteArray out;
    out.reserve(bytes.size() * 2 + 16);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    while (true) {
        char* o = buffer;
        size_t oLeft = sizeof buffer;
        const size_t r = inLeft > 0 ? iconv(cd, &in, &inLeft, &o, &oLeft)
                                    : iconv(cd, nullptr, nullptr, &o, &oLeft);
        const int error = errno;
        out.append(buffer, qsizetype(o - buffer));
        if (r != size_t(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        if (error == E2BIG) continue;
        if (error != EILSEQ && error != EINVAL) break;
        out.append("\xEF\xBF\xBD");
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    return QString::fromUtf8(out);
}

}  // namespace

void AppendContinuationLine(QByteArray& field, QByteArrayView line) {
    if (field.size() >= kMaxHeaderFieldLength) return;
    QByteArrayView add = line;
    if (EndsInsideEncodedWord(field)) {
        qsizetype k = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        for (qsizetype p = k; p < line.size(); ++p) {
            if (line[p] == ' ' || line[p] == '\t') break;
            if (line[p] == '?') {
                if (p + 1 < line.size() && line[p + 1] == '=') add = line.sliced(k);
                break;
            }
        }
    }
    field.append(add.first(qMin(add.size(), kMaxHeaderFieldLength - field.size())));
}

QString HeaderBytesToText(QByteArrayView raw) {
    const char* p = raw.constData();
    const char* const end = p + raw.size();
    while (p != end && uchar(*p) < 0x80) ++p;
    if (p == end) return QString::fromLatin1(raw);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(raw);
    if (!utf8.hasError()) return text;
    QStringDecoder windows1252("windows-1252", QStringDecoder::Flag::Stateless);
    if (windows1252.isValid()) return windows1252.decode(raw);
    return QString::fromLatin1(raw);
}

std::optional<QString> DecodeCharset(QByteArrayView bytes, QByteArrayView charset) {
    QByteArray name = charset.toByteArray();
    const qsizetype star = name.indexOf('*');
    if (star >= 0) name.truncate(star);
    if (name.isEmpty() || name.size() > kMaxCharsetName) return std::nullopt;
    for (const char c : name)
        if (!IsCharsetChar(char16_t(uchar(c))) || c == '*') return std::nullopt;

    QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) return IconvDecode(bytes, name);
    const QByteArray canonical = QByteArray(decoder.name()).toUpper();
    QByteArray superset;
    if (canonical == "US-ASCII" || canonical == "ISO-8859-1") superset = "windows-1252";
    else if (canonical == "GB2312" || canonical == "GBK") superset = "GB18030";
    else if (canonical == "EUC-KR") superset = "windows-949";
    if (!superset.isEmpty()) {
        QStringDecoder wider(superset.constData(), QStringDecoder::Flag::Stateless);
        if (wider.isValid()) {
            decoder = std::move(wider);
            name = superset;
        }
    }
    QString text = decoder.decode(bytes);
    if (!decoder.hasError()) return text;
    // ICU leaves out the bytes it cannot convert; iconv marks each of them, when it knows
    // the set by that name.
    std::optional<QString> marked = IconvDecode(bytes, name);
    return marked ? *marked : text;
}

QString ReplaceControls(QString text) {
    auto harmful = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    qsizetype k = 0;
    const qsizetype n = text.size();
    const QChar* data = text.constData();
    while (k < n && !harmful(data[k].unicode())) ++k;
    if (k == n) return text;
    QChar* out = text.data();
    for (; k < n; ++k) {
        const char16_t c = out[k].unicode();
        if (harmful(c)) out[k] = c == u'\t' ? QChar(u' ') : QChar(QChar::ReplacementCharacter);
    }
    return text;
}

QString DropBidiControls(QString text) {
    auto directional = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e ||
               u == 0x200f || u == 0x061c;
    };
    if (std::none_of(text.cbegin(), text.cend(), directional)) return text;
    text.removeIf(directional);
    return text;
}

QString DecodeEncodedWords(const QString& text) {
    if (!text.contains(QLatin1StringView("=?"))) return text;
    return DecodeWords(text, Context::Text);
}

QString DecodeAddressList(const QString& value) {
    if (!value.contains(QLatin1StringView("=?"))) return value;
    const QStringView s(value);
    const qsizetype n = s.size();
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = s[i].unicode();
        if (c == u'<') {
            // An address: copied as it stands, up to its ">" or the end.
            qsizetype j = value.indexOf(u'>', i);
            j = j < 0 ? n : j + 1;
            out += s.sliced(i, j - i);
            i = j;
        } else if (c == u'"') {
            qsizetype j = i + 1;
            while (j < n && s[j] != u'"') j += s[j] == u'\\' ? 2 : 1;
            j = qMin(j, n);
            out += QLatin1Char('"');
            out += DecodeWords(s.sliced(i + 1, j - i - 1), Context::Quoted);
            if (j < n) out += QLatin1Char('"');
            i = j + 1;
        } else if (c == u'(') {
            qsizetype j = i + 1;
            int depth = 1;
            while (j < n) {
                const char16_t d = s[j].unicode();
                if (d == u'\\') {
                    j += 2;
                    continue;
                }
                if (d == u'(') ++depth;
                if (d == u')' && --depth == 0) break;
                ++j;
            }
            j = qMin(j, n);
            out += QLatin1Char('(');
            out += DecodeWords(s.sliced(i + 1, j - i - 1), Context::Comment);
            if (j < n) out += QLatin1Char(')');
            i = j + 1;
        } else {
            qsizetype j = i;
            while (j < n && s[j] != u'<' && s[j] != u'"' && s[j] != u'(') ++j;
            out += DecodeWords(s.sliced(i, j - i), Context::Phrase);
            i = j;
        }
    }
    return out;
}

QString DecodeDisplayName(const QString& name) {
    if (!name.contains(QLatin1StringView("=?"))) return name;
    return DecodeWords(name, Context::Name);
}

QString ElideForDisplay(const QString& text, qsizetype maxChars) {
    if (text.size() <= maxChars || maxChars < 1) return text;
    qsizetype keep = maxChars - 1;
    if (keep > 0 && text[keep - 1].isHighSurrogate()) --keep;
    return text.left(keep) + QChar(u'\u2026');
}

}  // namespace kel
