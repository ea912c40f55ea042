// The rules manager and the two rule editors.
//
// FrmRules lists the active rules of the program's rule table and lets the user add, rename,
// delete and edit them. It works on its own copy, EditRules, made when it opens: the table
// and the rules file change only when the manager is closed with OK, which writes the file
// and then puts the copy back into the table as a whole (deleted elements included, so that
// they can be reused until the program ends). Cancel, Esc and closing the window forget the
// copy. The editors FrmDelete (Delete rules) and FrmReply (Reply, Forward and Redirect rules)
// change one record of that copy, and only on their own OK.
//
// Every dialog runs modally through the injected Prompts (RunModal), asks for names with its
// InputBox and for files with its OpenFile, so tests script the person in front of it. F1 in
// each window opens the manual's page on it. No value a user types is checked here, except
// that a rule's three texts must fit the record of the rules file (see FrmRules::CmdOKClick).
#pragma once

#include <QDialog>
#include <QVector>

#include "platform/prompts.h"
#include "rules/rule_table.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

namespace kel {

// The manual's pages (with their anchors) that F1 opens in these windows and in the wizard.
inline const QString kRulesManagerHelpPage = QStringLiteral("rules_manager.html#manager");
inline const QString kDeleteEditorHelpPage = QStringLiteral("rules_manager.html#deleteeditor");
inline const QString kReplyEditorHelpPage = QStringLiteral("rules_manager.html#replyeditor");
inline const QString kRuleWizardHelpPage = QStringLiteral("rule_wizard.html");

// Makes F1 in `window` (and in its children) open the manual at `page`, in a help window
// owned by `window`: a modal window's own help stays usable while it runs, and closes with
// it.
void InstallRulesHelp(QWidget* window, const QString& page);

// Makes `label` (a caption that changes, without word wrap) at least as wide as the widest of
// `captions` in its font, so that its window keeps its size when the caption changes.
void FitWidestCaption(QLabel* label, const QStringList& captions);

// The first element from 1 upward whose Deleted is not 0, leaving out `reserved` (0: none
// left out), or 0 when there is none. New rules, from the manager and from the wizard, take
// this element before the table is made longer.
int ReusableElement(const RuleList& rules, int reserved = 0);

// An account the rules manager offers for a rule: its key (AccountKey, what the rule keeps)
// and its caption.
struct RuleAccountChoice {
    QString Key;
    QString Caption;
};

// Menu Rules / Manage Rules: runs the rules manager on `rules` modally through `prompts`
// (arguments as for FrmRules) and returns when it has closed.
void ManageRules(RuleList& rules, Prompts& prompts, const QString& rulesFile, int reservedElement,
                 QWidget* owner, const QList<RuleAccountChoice>& accounts = {});

// The rules manager (caption "Rules").
class FrmRules : public QDialog {
    Q_OBJECT
  public:
    // `rules` is the program's rule table, `prompts` the door to the user; both outlive the
    // dialog. OK writes the rules file `rulesFile`. `reservedElement` (0: none) is an element
    // of `rules` that New Rule must not reuse: the one an open rule wizard is filling.
    // `accounts` are the choices of CboAccount after "All accounts".
    FrmRules(RuleList& rules, Prompts& prompts, const QString& rulesFile, int reservedElement,
             QWidget* owner, const QList<RuleAccountChoice>& accounts = {});

    // The working copy of the rule table; the editors change EditRules[CurrentRule].
    RuleList EditRules;
    // The element an editor works on, set before the editor opens.
    int CurrentRule = 0;
    // The element whose type the four type options show; 0 when they show none.
    int ShownRule = 0;
    // Set while the manager itself changes the list or the options; their handlers then do
    // nothing.
    bool ListUpdating = false;

    QListWidget* LstRules;
    QVector<QRadioButton*> OptType;  // Delete, Reply, Forward, Redirect
    QPushButton* CmdEdit;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;
    QPushButton* CmdNew;
    QPushButton* CmdDelete;
    QPushButton* CmdRename;
    // The account of the selected rule: "All accounts" (data "") first, then the accounts
    // offered, and a rule's account that is no longer among them as "Removed account <key>".
    // Choosing one sets the rule's Account at once (in EditRules). Disabled without a
    // selected line.
    QComboBox* CboAccount;

    // The element of EditRules that the list's selected line carries, or 0 when no line is
    // selected.
    int SelectedRule() const;

  private:
    QListWidgetItem* SelectedLine() const;
    void LstRulesClick();
    void OptTypeClick(int type);
    void ShowAccount();
    void CboAccountChosen(int index);
    void CmdEditClick();
    void CmdNewClick();
    void CmdDeleteClick();
    void CmdRenameClick();
    void CmdOKClick();
    // Runs the editor of EditRules[CurrentRule]'s kind: FrmDelete when `deleteEditor`, else
    // FrmReply.
    void OpenEditor(bool deleteEditor);
    void AddLine(const QString& name, int element);
    void SelectRow(int row);
    void SetOptionsEnabled(bool enabled);
    // Edit, Delete, Rename and the type options need a selected line.
    void UpdateButtons();

    RuleList& rules_;
    Prompts& prompts_;
    QString rulesFile_;
    int reserved_;
};

// The editor of a Delete rule (caption "Rule Method: Delete").
class FrmDelete : public QDialog {
    Q_OBJECT
  public:
    // Shows `rule`, which outlives the dialog and stays in place while it runs. OK stores the
    // check, the address option, the content (as typed) and the question into it; Cancel
    // stores nothing.
    FrmDelete(RuleRecord& rule, QWidget* owner);

    QGroupBox* PnlType;              // "What to check"
    QVector<QRadioButton*> OptType;  // index = CheckType, 0 to 4
    QPushButton* CmdOK;
    QPushButton* CmdCancel;
    QLabel* LblContent;
    QLineEdit* TxtContent;
    QCheckBox* ChkAddress;
    QCheckBox* ChkAsk;

    // The index of the chosen check option.
    int ChosenCheck() const;

    // The caption of LblContent for `check` with ChkAddress checked (`address`) or clear.
    static QString ContentCaption(int check, bool address);

  private:
    // The caption of LblContent and the state of ChkAddress follow the chosen check.
    void FollowCheck();
    void CmdOKClick();

    RuleRecord& rule_;
};

// The editor of a Reply, Forward or Redirect rule (caption "Rule type: Reply", "Rule Type:
// Forward" or "Rule Type: Redirect" by the rule's type).
class FrmReply : public QDialog {
    Q_OBJECT
  public:
    // Shows `rule`, which outlives the dialog and stays in place while it runs. Browse asks
    // `prompts` for a file. OK stores every field shown into the rule (texts as typed, check
    // boxes as 0 or 1); Cancel stores nothing.
    FrmReply(RuleRecord& rule, Prompts& prompts, QWidget* owner);

    QGroupBox* PnlType;              // "Rule Type"
    QVector<QRadioButton*> OptType;  // index = CheckType, 0 to 5
    QVector<QLabel*> LblInfo;        // (0) above TxtFile, (1) above TxtContent
    QLineEdit* TxtFile;
    QPushButton* CmdBrowse;
    QGroupBox* PnlOptions;  // "Options"
    QCheckBox* ChkReplyAll;
    QCheckBox* ChkQuote;
    QCheckBox* ChkPopUp;
    QCheckBox* ChkAsk;
    QLineEdit* TxtContent;
    QCheckBox* ChkAddress;
    QCheckBox* ChkEquals;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

    int ChosenCheck() const;
    // The caption of LblInfo(1) for `check` (not every message) with ChkAddress checked
    // (`address`) or clear, after the prefix of the rule's type.
    QString ContentCaption(int check, bool address) const;

  private:
    void FollowCheck();
    void CmdBrowseClick();
    void CmdOKClick();

    RuleRecord& rule_;
    Prompts& prompts_;
    QString prefix_;  // "Reply to ", "Forward " or "Redirect "
};

}  // namespace kel
