// One running program per settings file: a second start with the same settings file asks
// the running one to show its window, and ends, instead of opening a second session on the
// same mailbox.
//
// The running program listens on a local socket (QLocalServer, only its user may connect)
// whose name is made from the settings file's absolute path, in a folder that only the
// user can enter: XDG_RUNTIME_DIR when it is such a folder, else "kelvadon-<uid>" in the
// temp folder, made with mode 0700 when missing. A folder that is a symbolic link, is owned
// by another user or lets the group or others in is never used: the program then runs
// without the socket (a second session is better than one that another local user can end
// or impersonate). A second start gives way only to a listener that runs as the same user
// (SO_PEERCRED). What a client sends is not trusted: the only request is the line "raise",
// anything else is dropped, and a client gets at most one line of kMaxRequestBytes before
// it is disconnected.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace kel {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxRequestBytes = 64;
    // How long a second start waits to reach the running one.
    static constexpr int kConnectWaitMs = 1000;

    // `settingsFile` as ChooseIniFilePath gives it; a bare name stands for the file of that
    // name in the settings folder.
    explicit SingleInstance(const QString& settingsFile, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The folder of the sockets, as above (the temp folder's one is made when missing); ""
    // when no private folder can be had.
    static QString SocketFolder();
    // The local socket's full path for `settingsFile`; "" when SocketFolder() is.
    static QString SocketPath(const QString& settingsFile);

    // Becomes the running program for the settings file, unless another one of the same
    // user answers: then it is asked to raise its window and false is returned (the caller
    // ends). A socket left by a program that ended without removing it is taken over. True
    // also when the socket cannot be made at all, or its folder is not private: a second
    // session is then better than none.
    bool Claim();

  signals:
    // Another start with the same settings file asked for the window.
    void RaiseRequested();

  private:
    QString path_;
    QLocalServer* server_ = nullptr;
};

}  // namespace kel
