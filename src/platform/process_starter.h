// Starting other programs (the text viewer, the user's mail program).
#pragma once

#include <QString>
#include <QStringList>

#include "platform/prompts.h"

namespace kel {

// Starts programs with QProcess::startDetached: no shell is involved, so the arguments reach
// the program exactly as given, whatever blanks, quotes or shell characters they hold. The
// program runs on by itself; nothing waits for it or collects its output (it inherits the
// program's standard streams and working folder).
//
// The show mode is a hint the desktop offers no portable way to pass on (X11 and Wayland
// leave window placement to the program and the window manager); it is ignored.
class QtProcessStarter : public ProcessStarter {
  public:
    // Returns false, starting nothing, when ResolveProgram() finds no executable, or when the
    // system could not start it.
    bool Start(const QString& program, const QStringList& arguments, ShowMode mode) override;

    // The executable file `program` names: a name with a slash is a path (relative to the
    // working folder), a bare name is looked up on PATH. Returns its absolute path, or ""
    // when there is no such regular file or it is not executable.
    static QString ResolveProgram(const QString& program);
};

}  // namespace kel
