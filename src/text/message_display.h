// What the message window shows of a read message (mime_message.h), in words, and the saving
// of an attachment: the parts of the window that need no widgets.
//
// Everything here comes from a message, so from anyone: the texts are made for plain-text
// widgets only (never for rich text), and a file is only ever written under a name made safe
// (SafeFileName), never run or opened.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "text/mime_message.h"

namespace kel {

// A size for the attachment list: "512 bytes", "1 byte", "12.5 KB", "3.0 MB" (1 KB = 1024
// bytes; one decimal from KB on).
QString SizeText(qint64 bytes);

// The note the window shows for a signed or an encrypted message; "" for MimeSecurity::None.
// Neither is checked or opened: the notes say so.
QString SecurityText(MimeSecurity security);

// The date of a message for display: `date` in the local time zone, in the locale's long
// date and time form; the field as sent (`sent`, controls replaced) when `date` is invalid;
// "" when there is neither.
QString DisplayDate(const QDateTime& date, const QString& sent);

// Bounds on the text a text widget is given. A text layout shapes a paragraph whole, so one
// line of a megabyte would hold the window for seconds, and every character of the text costs
// memory in the layout: lines longer than kShownLineChars are broken there for display, and
// the text is cut after kShownTextChars characters. The message's own text is not changed
// (Reply quotes it whole; View source shows it as sent).
inline constexpr qsizetype kShownLineChars = 4000;
inline constexpr qsizetype kShownTextChars = qsizetype(2) << 20;

struct ShownText {
    QString Text;
    bool Cut = false;  // the text was longer than kShownTextChars
};
// `text` (lines separated by "\n") within those bounds.
ShownText TextForDisplay(const QString& text);

// The HTML part is rendered only up to this many characters (the rich text layout is far
// slower than plain text); a longer one is shown as text.
inline constexpr qsizetype kMaxRenderedHtmlChars = qsizetype(1) << 20;

// The most pixels of an inline image that the window decodes; a larger one (a small file can
// claim a huge picture) is decoded scaled down to fit.
inline constexpr qint64 kMaxShownImagePixels = qint64(4096) * 4096;

// What SaveAttachment did.
struct SavedAttachment {
    QString Path;   // the file written; "" when none was
    QString Error;  // a sentence for the user when nothing was written
};

// Writes `content` as a new file in the folder `folder`, named SafeFileName(`name`) (`name`
// is the sender's, untrusted). The file is made anew (never through a symbolic link, never
// over an existing file: when the name is taken, " (2)", " (3)"... go before the extension,
// up to kMaxSaveAttempts) and readable and writable by its owner only, never executable.
// Nothing is opened or run. A write that fails leaves no file behind.
inline constexpr int kMaxSaveAttempts = 100;
SavedAttachment SaveAttachment(const QString& folder, const QString& name,
                               const QByteArray& content);

}  // namespace kel
