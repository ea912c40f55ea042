/*
 * Takes names, addresses and bodies out of mail text, trims and caps settings values, converts
 * text to and from hexadecimal, and works out window rectangles. The functions share no state, so
 * no order of calls is needed. Names and bracketed addresses are cut out by Enclosed, and settings
 * values are capped by CutIniValue on reading but not on writing. A search that finds nothing
 * gives -1, which is tested before any cut is made.
 */
#include "text/helpers.h"

#include <QFileInfo>
#include <algorithm>

#include "platform/ini_file.h"

namespace kel {

namespace {

// The text after the first `open` in `s`, trailing blanks removed, cut before the next
// `close` and trimmed again. Without a closing partner the whole rest is kept.
QString Enclosed(const QString& s, qsizetype openAt, QChar close) {
    QString inner = TrimTrailingBlanks(s.mid(openAt + 1));
    // The search starts behind the opening character, so an opener and closer that are the same
    // character, as with quotes, still give the text between them.
    const qsizetype closeAt = inner.indexOf(close);
    if (closeAt >= 0) inner.truncate(closeAt);
    return TrimTrailingBlanks(inner);
}

// Gives -1 for a character that is no digit, so that HexDecode can tell it from the digit 0.
int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    return -1;
}

}  // namespace

QString TrimTrailingBlanks(const QString& s) {
    qsizetype end = s.size();
    while (end > 0 && s[end - 1] == u' ') --end;
    return s.left(end);
}

QString ReadIniValue(const QString& fileName, const QString& section, const QString& key) {
    return CutIniValue(ProfileRead(fileName, section, key));
}

QString CutIniValue(QString value) {
    if (value.size() > kIniValueMax) {
        value.truncate(kIniValueMax);
        // Never leave half of a surrogate pair at the cut.
        if (value.back().isHighSurrogate()) value.chop(1);
    }
    // Trimming comes after the cut because the cut itself can leave blanks at the end; the result
    // may thus be shorter than kIniValueMax.
    return TrimTrailingBlanks(value);
}

void WriteIniValue(const QString& fileName, const QString& section, const QString& key,
                   const QString& value) {
    ProfileWrite(fileName, section, key, value);
}

bool FileExists(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.isFile() && info.isReadable() && info.size() > 0;
}

QString ExtractName(const QString& value) {
    const qsizetype quoteAt = value.indexOf(u'"');
    // Quotes are looked for first, so that "<" or "(" inside a quoted name does not cut it.
    if (quoteAt >= 0) return Enclosed(value, quoteAt, u'"');
    QString s = value;
    const qsizetype angleAt = s.indexOf(u'<');
    if (angleAt >= 0) s = TrimTrailingBlanks(s.left(angleAt));
    const qsizetype parenAt = s.indexOf(u'(');
    // Works on what stood before "<", so "N (x) <A>" gives "x", and "<A>" gives an empty name.
    if (parenAt >= 0) s = Enclosed(s, parenAt, u')');
    return TrimTrailingBlanks(s);
}

QString ExtractAddress(const QString& value) {
    const qsizetype angleAt = value.indexOf(u'<');
    if (angleAt >= 0) return Enclosed(value, angleAt, u'>');
    const qsizetype parenAt = value.indexOf(u'(');
    if (parenAt >= 0) return TrimTrailingBlanks(value.left(parenAt));
    return TrimTrailingBlanks(value);
}

QString ExtractBody(const QString& message) {
    const qsizetype at = message.indexOf(QLatin1StringView("\r\n\r\n"));
    return at >= 0 ? message.mid(at + 4) : message;
}

QString QuoteText(const QString& text) {
    if (text.isEmpty()) return QString();
    // Text that ends in CR LF gets a last ">" with nothing behind it: "a" CR LF becomes ">a" CR LF
    // ">".
    QString result = QStringLiteral(">") + text;
    // The inserted ">" never forms a new CR LF, so one pass of replacement is the same as
    // searching on after each line feed.
    result.replace(QLatin1StringView("\r\n"), QLatin1StringView("\r\n>"));
    return result;
}

QString HexEncode(const QString& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString hex;
    hex.reserve(text.size() * 2);
    for (const QChar c : text) {
        const unsigned code = c.unicode() & 0xFFu;
        hex.append(QLatin1Char(kDigits[code >> 4]));
        hex.append(QLatin1Char(kDigits[code & 0xFu]));
    }
    return hex;
}

QString HexDecode(const QString& hex) {
    QString text;
    // Rounded up for a single last digit: "414" has three digits and gives two characters, codes
    // 0x41 and 4.
    text.reserve((hex.size() + 1) / 2);
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const qsizetype end = qMin(i + 2, hex.size());
        int code = 0;
        for (qsizetype j = i; j < end; ++j) {
            const int digit = HexDigit(hex[j]);
            // Ends only this pair; the outer loop still steps by two, so later pairs stay aligned.
            // "4G" gives code 4 and "G4" gives code 0.
            if (digit < 0) break;
            code = code * 16 + digit;
        }
        text.append(QChar(char16_t(code)));
    }
    return text;
}

QString XorWithKey(const QString& text, const QString& key) {
    // Without this return the index below would be taken modulo zero.
    if (key.isEmpty()) return text;
    QString result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t k = key[i % key.size()].unicode();
        // XOR undoes itself, so a second call with the same key gives the first text back.
        result[i] = QChar(char16_t(text[i].unicode() ^ k));
    }
    return result;
}

QPoint CenteredPosition(const QRect& owner, const QSize& window, const QRect& screen) {
    int left = owner.left() + (owner.width() - window.width()) / 2;
    int top = owner.top() + (owner.height() - window.height()) / 2;
    const int screenRight = screen.left() + screen.width();
    const int screenBottom = screen.top() + screen.height();
    // With an owner at left 1800, 400 wide, and a window 300 wide, left is 1850; on a screen from
    // 0 to 1920 the window would end at 2150, so left becomes 1620.
    if (left + window.width() > screenRight) left = screenRight - window.width();
    if (top + window.height() > screenBottom) top = screenBottom - window.height();
    return QPoint(left, top);
}

QRect FitIntoArea(QRect outer, const QRect& area) {
    if (area.isEmpty()) return outer;
    // Shrinking must come before the clamps below: it keeps their upper bound from falling under
    // the lower one, which std::clamp requires.
    outer.setWidth(std::min(outer.width(), area.width()));
    outer.setHeight(std::min(outer.height(), area.height()));
    if (!outer.intersects(area)) {
        // QRect::right() is left + width - 1, hence the + 1: in an area 1920 wide from 0, a window
        // 800 wide can start at 1919 - 800 + 1 = 1120 at most.
        outer.moveLeft(std::clamp(outer.left(), area.left(), area.right() - outer.width() + 1));
        outer.moveTop(std::clamp(outer.top(), area.top(), area.bottom() - outer.height() + 1));
    }
    if (outer.top() < area.top()) outer.moveTop(area.top());
    return outer;
}

}  // namespace kel
