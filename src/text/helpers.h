// Stateless text, address and settings-value helpers shared by every window.
//
// All helpers take their input by value or reference and return a new value; none keeps
// state. Header values passed in come from mail servers and are untrusted: every helper
// copes with any text, including unmatched quotes and brackets, and never reads out of range.
// "Trailing blanks" means trailing space characters (U+0020) only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

namespace kel {

// Longest value ReadIniValue returns; longer stored values are cut to this length.
inline constexpr int kIniValueMax = 127;

// `value` as ReadIniValue gives it: cut to kIniValueMax characters (never inside a
// surrogate pair), then its trailing blanks removed.
QString CutIniValue(QString value);

// Value of `key` in `section` of the settings file `fileName`, cut to kIniValueMax
// characters, with trailing blanks removed. Section and key match regardless of case. A
// missing file, section or key, or an empty value, gives "". A bare file name is looked up
// in the per-user settings folder (see platform/ini_file.h).
QString ReadIniValue(const QString& fileName, const QString& section, const QString& key);

// Stores `value` under `key` in `section`; an empty value keeps the key with an empty value.
// A failed write is not reported.
void WriteIniValue(const QString& fileName, const QString& section, const QString& key,
                   const QString& value);

// True when `path` names a readable file whose length is not zero.
bool FileExists(const QString& path);

// The display name of an address header value ("N <A>", "\"N\" <A>", "A (N)", "A").
QString ExtractName(const QString& value);

// The bare mailbox address of an address header value.
QString ExtractAddress(const QString& value);

// The text after the first empty line (CR LF CR LF) of a whole message, or the whole text
// when it has none.
QString ExtractBody(const QString& message);

// `text` with ">" put before its first line and after every CR LF.
QString QuoteText(const QString& text);

// Two upper-case hexadecimal digits per character (codes 0 to 255; higher codes keep their
// low byte).
QString HexEncode(const QString& text);

// Reads `hex` two digits at a time; a single digit left at the end is read alone. A pair
// that is not valid hexadecimal gives the value of its leading valid digits, or code 0.
QString HexDecode(const QString& hex);

// Each character of `text` XORed with the key's characters used cyclically. An empty key
// returns `text` unchanged.
QString XorWithKey(const QString& text, const QString& key);

// Where to put a window of size `window` so that it is centred over `owner`, pulled back
// inside `screen` at the right and bottom edges only.
QPoint CenteredPosition(const QRect& owner, const QSize& window, const QRect& screen);

// A window's outer rectangle `outer` (frame included) fitted into `area`, a screen's
// available area: a window wider or higher than the area is shrunk to its width or height;
// one that lies entirely outside the area is moved to the nearest place inside it; and one
// whose top lies above the area's top is moved down to it, so that its title bar can be
// reached. A window that is partly off the screen at the other edges stays where it is.
// An empty `area` leaves `outer` as it is.
QRect FitIntoArea(QRect outer, const QRect& area);

// `s` without its trailing blanks (spaces only).
QString TrimTrailingBlanks(const QString& s);

// The whole number at the start of `text`, after leading blanks: an optional sign and
// decimal digits ("42 x" gives 42, "-1" gives -1). Text that does not start with a number
// gives 0; a number past the range of int is clamped to it.
inline long long LeadingNumber(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > 2147483647LL) value = 2147483648LL;
    }
    value = negative ? -value : value;
    return value < -2147483648LL ? -2147483648LL : (value > 2147483647LL ? 2147483647LL : value);
}

}  // namespace kel
