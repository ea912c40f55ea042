// Sounds, the help commands and the starting of other programs.
#pragma once

#include <QString>
#include <QStringList>

#include "app/help_window.h"  // ShowHelpContents, ShowHelpSearch, ShowHelpOnHelp
#include "platform/prompts.h"

namespace kel {

struct Settings;
class Pop3Session;

// Plays `path` through `sound` when `playSounds` (the Play sounds check mark) is set. Never
// waits for the sound and never reports anything; a null `sound` plays nothing.
void PlaySound(SoundPlayer* sound, bool playSounds, const QString& path);

// Splits a command line into the program and its arguments the way a POSIX shell splits
// words, but without running one, so nothing in it is ever executed or expanded:
//   - blanks and tabs outside quotes separate words;
//   - '...' is taken literally;
//   - "..." is taken literally except that \" and \\ stand for " and \;
//   - outside quotes a backslash takes the next character literally;
//   - quotes join with the text around them ("a"'b'c is one word abc), and "" is an empty
//     word.
// A quote that is never closed runs to the end of the text. Returns no words for a blank
// text. The text is the user's own setting.
QStringList SplitCommandLine(const QString& command);

// `word` written so that SplitCommandLine reads it back as exactly one word: as it stands
// when it holds no blank, tab, quote or backslash and is not empty, otherwise in single
// quotes, with each single quote in it written as '\'' (close, a quoted quote, open).
QString QuoteCommandWord(const QString& word);

// The viewer's failure message, without the beep.
QString TextViewerFailureText();

// At most this many of the last lines of a failed viewer's output are shown.
inline constexpr int kViewerOutputLines = 12;

// The message for a viewer `program` that started but then ended badly: its exit code or
// signal, then, when it wrote anything, the last kViewerOutputLines lines of what it wrote
// (decoded as UTF-8, control and direction characters made harmless, each line cut to
// kViewerOutputLineChars), since its own words are the only ones that say why.
inline constexpr int kViewerOutputLineChars = 200;
QString TextViewerEndedText(const QString& program, const ProgramFailure& failure);

// Starts the text viewer on `path`: Settings::TextViewer is split with SplitCommandLine into
// the program and its arguments, and `path`, with its trailing blanks removed, is passed as
// one more argument. No shell is involved, so blanks or shell characters in the path or the
// setting can never change the command. Does not wait for the viewer. On failure (no viewer
// set, program missing or not executable, the start refused) beeps, shows "Can not execute
// text viewer." with the critical icon and returns false; true when the viewer was started.
// A viewer that started but later ends with an error (xdg-open finding no program for the
// file, say) is reported when it ends, from the event loop: the beep and
// TextViewerEndedText, through `services.prompts`, which must outlive `services.processes`.
// `services.prompts` must be set; a null `services.processes` counts as a failed start.
bool OpenInTextViewer(const QString& path, const Settings& settings, const Services& services);

// File / Run Mail Program. With no Settings::MailProgram: beeps and says so. While the POP3
// connection is open: beeps and asks (Yes / No / Cancel) whether to end it first; Yes runs
// the File menu action of `session` (which disconnects), No goes on connected, Cancel stops.
// Then starts Settings::MailProgram, taken whole as the path of the program, without
// arguments, asking for a minimised window; a failed start beeps and shows "Can not execute
// mail program.".
void RunMailProgram(const Settings& settings, const Services& services, Pop3Session& session);

}  // namespace kel
