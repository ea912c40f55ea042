// The main window: toolbar, message list, menus, the period and tooltip timers, and the
// status window that the mail dialogues show while they talk to a server.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/settings.h"
#include "mailbox/pop3_session.h"
#include "platform/prompts.h"
#include "rules/rule_table.h"

class QAction;
class QFrame;
class QListWidget;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;

namespace kel {

// The status window: what the running dialogue is doing, and Stop.
class FrmStatus : public QWidget {
    Q_OBJECT
public:
    explicit FrmStatus(QWidget* owner);
    QLabel* LblStatus;
    QPushButton* CmdStop;
};

class FrmMain : public QMainWindow, public MailboxView {
    Q_OBJECT
public:
    // `services` stay alive as long as the window. The window is not shown until Start().
    explicit FrmMain(const Services& services, QWidget* parent = nullptr);
    ~FrmMain() override;

    // The start-up sequence; `arguments` are the command-line arguments after the program
    // name.
    void Start(const QStringList& arguments);

    Pop3Session& Session() { return *session_; }
    Settings& Config() { return settings_; }
    RuleList& Rules() { return rules_; }
    FrmStatus& Status() { return *status_; }
    const Services& Outside() const { return services_; }

    // The period timer's tick handler (Timer1 calls it every minute).
    void Timer1Timer();

    // MailboxView
    void SetStatusText(const QString& text) override;
    void ShowStatus() override;
    void HideStatus() override;
    void SetConnectedState(bool connected) override;
    bool ConnectButtonDown() const override;
    void SetConnectButtonDown(bool down) override;
    void HideTooltip() override;
    bool OptionChecked(MailOption option) const override;
    void ShowPersonalDetails() override;
    void AskPassword() override;
    void PlaySound(const QString& path) override;
    bool OpenInTextViewer(const QString& path) override;
    void ActivateRules() override;
    int AddListLine(const QString& text, int number) override;
    int ListLineCount() const override;
    void ClearList() override;
    bool RemoveListLine(int number) override;
    QList<int> SelectedNumbers() const override;

    // Widgets, named as the window's parts are named.
    QFrame* Pnl3D;
    QToolButton* BtnConnect;
    QToolButton* BtnDelete;
    QToolButton* BtnReadAll;
    QToolButton* BtnViewTop;
    QToolButton* BtnReply;
    QToolButton* BtnForward;
    QToolButton* BtnRedirect;
    QListWidget* LstMessages;
    QLabel* PicStam;
    QTimer* Timer1;
    QTimer* Timer2;

    QMenu* MnuFile;
    QAction* MnuFileConnect;
    QAction* MnuToolsMailProgram;
    QAction* MnuFileExit;
    QMenu* MnuMessage;
    QAction* MnuMessageSend;
    QAction* MnuMessageDelete;
    QAction* MnuMessageReply;
    QAction* MnuMessageForward;
    QAction* MnuMessageRedirect;
    QAction* MnuMessageInfo;
    QAction* MnuMessageReadAll;
    QAction* MnuMessageReadTop;
    QMenu* MnuRules;
    QAction* MnuRulesManage;
    QAction* MnuRulesWizard;
    QAction* MnuRulesActivate;
    QAction* MnuMessageActivateRules;
    QMenu* MnuOptions;
    QAction* MnuOptionsPersonal;
    QAction* MnuOptionsFiles;
    QAction* MnuOptionsPeriod;
    QAction* MnuOptionsActivateRules;
    QAction* MnuOptionsConnect;
    QAction* MnuOptionsSort;
    QAction* MnuOptionsSavePassword;
    QAction* MnuOptionsPlaySounds;
    QMenu* MnuHelp;
    QAction* MnuHelpContents;
    QAction* MnuHelpSearch;
    QAction* MnuHelpOnHelp;
    QAction* MnuHelpComment;
    QAction* MnuHelpAsk;
    QAction* MnuHelpReport;
    QAction* MnuHelpNewsletter;
    QAction* MnuHelpAbout;

signals:
    // Emitted once the window has closed and the program should end.
    void ShutDown();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildToolbar();
    void BuildMenus();
    void BuildList();
    // Runs a command of the window with the program's top-level error handling: an error
    // that escapes it is shown with a beep, and ends the POP3 session.
    template <typename Command>
    void Guarded(Command command);

    Services services_;
    Settings settings_;
    RuleList rules_{RuleRecord{}};
    std::unique_ptr<Pop3Session> session_;
    FrmStatus* status_ = nullptr;
    bool shutDown_ = false;
};

}  // namespace kel
