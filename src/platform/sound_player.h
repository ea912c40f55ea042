// Notification sounds through Qt Multimedia.
#pragma once

#include <QObject>
#include <memory>

#include "platform/prompts.h"

class QSoundEffect;

namespace kel {

// Plays WAV files with QSoundEffect. Play() returns at once: the file is loaded in the
// background and starts playing when it is ready; nothing waits for the sound to end.
//
// One sound at a time: a new Play() drops the sound before it (stopping it if it still plays).
// The effect of the last Play() is kept alive until the next one or until the player is
// destroyed, since QSoundEffect stops when it is destroyed.
//
// Silent on every failure, as a notification sound must be: an empty path, a missing file, a
// file QSoundEffect cannot decode (it then stays in its Loading or Error state) and a machine
// without an audio device give no sound and no message. The path is the user's own setting.
class QtSoundPlayer : public QObject, public SoundPlayer {
    Q_OBJECT
  public:
    explicit QtSoundPlayer(QObject* parent = nullptr);
    ~QtSoundPlayer() override;

    void Play(const QString& path) override;

    // The effect of the last Play() that got as far as loading a file; null when there is
    // none. For tests.
    const QSoundEffect* Current() const { return current_.get(); }

  private:
    std::unique_ptr<QSoundEffect> current_;
};

}  // namespace kel
