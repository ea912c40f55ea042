// Whether a file was opened or read while the watch lived (Linux inotify), for tests that
// must show that a program did not touch a file it was pointed at.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cerrno>

namespace kel::test {

class FileAccessWatch {
  public:
    explicit FileAccessWatch(const QString& path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            watch_ = inotify_add_watch(fd_, QFile::encodeName(path).constData(),
                                       IN_OPEN | IN_ACCESS);
    }
    ~FileAccessWatch() {
        if (fd_ >= 0) close(fd_);
    }
    FileAccessWatch(const FileAccessWatch&) = delete;
    FileAccessWatch& operator=(const FileAccessWatch&) = delete;

    bool Watching() const { return fd_ >= 0 && watch_ >= 0; }

    // The number of opens and reads reported since the last call. The events of a file that
    // was opened are in the queue once open() has returned, so no wait is needed.
    int Accesses() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        while (true) {
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_OPEN | IN_ACCESS)) ++count;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

  private:
    int fd_ = -1;
    int watch_ = -1;
};

}  // namespace kel::test
