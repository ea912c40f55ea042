// The program's icon in the desktop's system tray (StatusNotifierItem or the older tray,
// whichever the desktop has; Qt picks).
//
// Its tooltip gives the number of waiting and of new messages; its picture shows whether
// new mail is waiting; a click asks for the main window; its menu offers Check mail now,
// Open the mail program and Exit. The tray icon only says what the user asked for, through
// its signals: the main window carries the commands out as its own. Where the desktop has
// no tray, the object still keeps its texts and menu, but nothing is shown.
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>

#include "mailbox/new_mail.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kel {

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    // Shows the icon when the desktop has a tray; returns whether it is shown.
    bool ShowIfTrayAvailable();
    bool Shown() const;

    // The counts the tooltip gives and the picture follows: `fresh` above 0 is new mail.
    // A `fresh` above `waiting` is held at `waiting`.
    void SetCounts(int waiting, int fresh);
    // The same per account: the tooltip has a line for each (TrayTooltip), the picture and
    // Waiting()/Fresh() follow the sums. One account is as SetCounts.
    void SetAccountCounts(const QList<AccountCounts>& accounts);
    int Waiting() const { return waiting_; }
    int Fresh() const { return fresh_; }
    QString ToolTip() const;
    // The picture: the envelope, with an orange mark while new mail waits. Drawn by the
    // program, so it needs no icon theme.
    static QIcon Picture(bool newMail);
    bool ShowsNewMail() const { return fresh_ > 0; }
    // A question of a check the user did not start that waits for the user's answer ("Password
    // needed for ann@example.com"), shown as a last line of the tooltip and with the mark of
    // the picture until it is answered; "" when none waits.
    void SetQuestion(const QString& question);
    QString Question() const { return question_; }
    // The picture's mark: new mail, or a question waiting.
    bool ShowsMark() const { return ShowsNewMail() || !question_.isEmpty(); }

    QMenu* MnuTray;
    QAction* MnuTrayCheck;
    QAction* MnuTrayMailProgram;
    QAction* MnuTrayExit;

  signals:
    // A click (or a middle-click) on the icon.
    void RaiseRequested();
    void CheckRequested();
    void MailProgramRequested();
    void ExitRequested();

  private:
    void Update();
    QSystemTrayIcon* icon_;
    int waiting_ = 0;
    int fresh_ = 0;
    QList<AccountCounts> accounts_;  // empty: the counts above are one account's
    QString question_;
};

}  // namespace kel
