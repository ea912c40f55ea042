// Starting other programs (the text viewer, the user's mail program).
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "platform/prompts.h"

namespace kel {

// Starts programs without a shell, so the arguments reach the program exactly as given,
// whatever blanks, quotes or shell characters they hold. Nothing ever waits for a started
// program; it runs on by itself, also after the starter is gone or the program has ended.
//
// Without a failure handler the program is started fully detached (it inherits the
// program's standard streams and working folder). With one, the program writes its standard
// output and standard error into an unnamed temporary file that only it and the starter can
// reach, and the starter learns of its end through a process descriptor watched by the event
// loop (Linux 5.3; where that is missing, a poll every kPollMs). Only the last
// kOutputTail bytes of that file are ever read, whatever the program writes; where no such
// file can be made, the program is started as without a handler. A program still
// running when the starter is destroyed is left running and no longer watched; its output
// file then lives until it ends.
//
// The show mode is a hint the desktop offers no portable way to pass on (X11 and Wayland
// leave window placement to the program and the window manager); it is ignored.
class QtProcessStarter : public ProcessStarter {
  public:
    static constexpr int kPollMs = 200;

    QtProcessStarter();
    ~QtProcessStarter() override;
    QtProcessStarter(const QtProcessStarter&) = delete;
    QtProcessStarter& operator=(const QtProcessStarter&) = delete;

    // Returns false, starting nothing, when ResolveProgram() finds no executable, or when the
    // system could not start it.
    bool Start(const QString& program, const QStringList& arguments, ShowMode mode,
               FailureHandler onFailure = {}) override;

    // The executable file `program` names: a name with a slash is a path (relative to the
    // working folder), a bare name is looked up on PATH. Returns its absolute path, or ""
    // when there is no such regular file or it is not executable.
    static QString ResolveProgram(const QString& program);

    // The number of started programs still watched.
    int Watched() const { return int(watches_.size()); }

  private:
    struct Watch;
    void Ended(Watch* watch);

    std::vector<std::unique_ptr<Watch>> watches_;
};

}  // namespace kel
