/*
 * Connects the user's settings to sounds and to the viewer and mail programs. A viewer setting
 * goes through SplitCommandLine, gains the message path as its last argument and is handed to the
 * process starter. A failure to start is shown at once, while a viewer that ends badly later is
 * reported through a callback that builds its text from the captured output. The mail program
 * takes a simpler route, but first deals with an open POP3 connection.
 */
#include "app/externals.h"

#include <QObject>

#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "text/header_text.h"
#include "text/helpers.h"

namespace kel {

namespace {

// Built on first use rather than at load time, when no application or translator would exist yet;
// both start-failure messages share it.
const QString& ManyInstancesText() {
    static const QString text = QObject::tr("To many instances are active or wrong file name.");
    return text;
}

}  // namespace

void PlaySound(SoundPlayer* sound, bool playSounds, const QString& path) {
    if (playSounds && sound) sound->Play(path);
}

// One pass with a quote state. For example, view -t "My \"x\"" gives the three words view, -t and
// My "x".
QStringList SplitCommandLine(const QString& command) {
    QStringList words;
    QString word;
    bool inWord = false;  // a word has begun, perhaps empty ("")
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        switch (quote) {
            case Quote::Single:
                if (c == u'\'')
                    quote = Quote::None;
                else
                    word += c;
                break;
            case Quote::Double:
                if (c == u'"') {
                    quote = Quote::None;
                } else if (c == u'\\' && i + 1 < command.size() &&
                           (command[i + 1] == u'"' || command[i + 1] == u'\\')) {
                    // Stepping past the escaped character here keeps an escaped quote from closing
                    // the string. Before any other character the backslash stays in the word.
                    word += command[++i];
                } else {
                    word += c;
                }
                break;
            case Quote::None:
                if (c == u' ' || c == u'\t') {
                    // Testing inWord instead of the word's length drops runs of blanks yet keeps
                    // an empty word written as "".
                    if (inWord) words.append(word);
                    word.clear();
                    inWord = false;
                } else if (c == u'\'') {
                    quote = Quote::Single;
                    inWord = true;
                } else if (c == u'"') {
                    quote = Quote::Double;
                    inWord = true;
                } else if (c == u'\\' && i + 1 < command.size()) {
                    // A backslash that is the very last character has nothing to escape, so it
                    // falls to the branch below and is kept.
                    word += command[++i];
                    inWord = true;
                } else {
                    word += c;
                    inWord = true;
                }
                break;
        }
    }
    // The last word has no blank after it to end it; text in an unclosed quote is also delivered
    // here.
    if (inWord) words.append(word);
    return words;
}

QString QuoteCommandWord(const QString& word) {
    bool plain = !word.isEmpty();
    for (const QChar c : word)
        plain = plain && c != u' ' && c != u'\t' && c != u'\'' && c != u'"' && c != u'\\';
    if (plain) return word;
    // Inside single quotes the splitter changes nothing, so only the single quote itself needs
    // care: it's becomes 'it'\''s', read back as it, an escaped quote, then s.
    QString quoted = QStringLiteral("'");
    for (const QChar c : word) {
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    return quoted + u'\'';
}

QString TextViewerFailureText() {
    return QObject::tr("Can not execute text viewer.") + kCR + kCR + ManyInstancesText();
}

QString TextViewerEndedText(const QString& program, const ProgramFailure& failure) {
    QString text =
        failure.signal != 0
            ? QObject::tr("The text viewer %1 was ended by signal %2.")
                  .arg(program)
                  .arg(failure.signal)
            : QObject::tr("The text viewer %1 failed with exit code %2.")
                  .arg(program)
                  .arg(failure.exitCode);
    QString output = QString::fromUtf8(failure.output);
    // CRLF pairs go first; otherwise each would turn into two line breaks.
    output.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    // Empty output still splits into one empty line, which the trimming below removes, so no "It
    // said:" part appears.
    QStringList lines = output.split(u'\n');
    // Output cut to its tail begins inside a line.
    if (failure.output.size() >= ProcessStarter::kOutputTail && lines.size() > 1)
        lines.removeFirst();
    // Cleaning comes before the blank ends are dropped, so lines holding only blanks count as
    // empty there.
    for (QString& line : lines)
        line = ElideForDisplay(DropBidiControls(ReplaceControls(line)).trimmed(),
                               kViewerOutputLineChars);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    while (!lines.isEmpty() && lines.first().isEmpty()) lines.removeFirst();
    // Cutting after that keeps trailing blank lines from using up the limit: of 15 lines, mid(3)
    // keeps the last 12.
    if (lines.size() > kViewerOutputLines) lines = lines.mid(lines.size() - kViewerOutputLines);
    if (!lines.isEmpty()) text += kCR + kCR + QObject::tr("It said:") + kCR + lines.join(kCR);
    return text;
}

bool OpenInTextViewer(const QString& path, const Settings& settings, const Services& services) {
    QStringList arguments = SplitCommandLine(settings.TextViewer);
    bool started = false;
    // A setting that begins with "" yields an empty program name and counts as no viewer.
    if (!arguments.isEmpty() && !arguments.first().isEmpty() && services.processes) {
        const QString program = arguments.takeFirst();
        // Added after the split, so a path with blanks stays a single argument.
        arguments.append(TrimTrailingBlanks(path));
        // The callback runs after this function has returned, so it holds the pointer and a copy
        // of the name, not the services reference.
        Prompts* const prompts = services.prompts;
        started = services.processes->Start(
            program, arguments, ShowMode::Normal, [prompts, program](const ProgramFailure& f) {
                ShowError(*prompts, TextViewerEndedText(program, f));
            });
    }
    if (!started) ShowError(*services.prompts, TextViewerFailureText());
    return started;
}

void RunMailProgram(const Settings& settings, const Services& services, Pop3Session& session) {
    if (settings.MailProgram.isEmpty()) {
        ShowError(*services.prompts,
                      QObject::tr("No mail program was defined. Please select the location of "
                                  "the mail program by selecting Files locations from the "
                                  "Options menu."));
        return;
    }
    if (session.Socket().IsConnected()) {
        services.prompts->Beep();
        const MsgResult answer = services.prompts->MessageBox(
            kAppTitle,
            QObject::tr("Mail servers do not enable multiple connections to it (e.g. being "
                        "connected with Halvey's Kelvadon and from your mail program in the "
                        "same time). ") +
                kCR + kCR +
                QObject::tr("Would you like to end Halvey's Kelvadon connection to the mail "
                            "server and then run the mail program?"),
            MsgIcon::Question, MsgButtons::YesNoCancel, MsgResult::Yes);
        if (answer == MsgResult::Cancel) return;
        if (answer == MsgResult::Yes) session.FileMenuAction();
    }
    // No failure callback is passed, unlike for the viewer, so only a refused start is reported
    // here.
    const bool started = services.processes &&
                         services.processes->Start(settings.MailProgram, {}, ShowMode::Minimized);
    if (!started) {
        ShowError(*services.prompts, QObject::tr("Can not execute mail program.") + kCR + kCR +
                                    ManyInstancesText());
    }
}

}  // namespace kel
