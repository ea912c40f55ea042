#include "platform/sound_player.h"

#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

namespace kel {

QtSoundPlayer::QtSoundPlayer(QObject* parent) : QObject(parent) {}

QtSoundPlayer::~QtSoundPlayer() = default;

void QtSoundPlayer::Play(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;
    // Replacing the previous effect stops it; it is not playing from a handler of its own
    // here, so it can be destroyed at once.
    current_ = std::make_unique<QSoundEffect>();
    QSoundEffect* effect = current_.get();
    connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Ready) effect->play();
    });
    effect->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    if (effect->status() == QSoundEffect::Ready) effect->play();
}

}  // namespace kel
