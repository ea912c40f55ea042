// The rule wizard: builds one new rule of the program's rule table by asking one question
// per step (name, type, check, value, file or targets, ask first).
//
// The wizard is modeless and works on the table itself, not on a copy. When it opens it takes
// an element (a deleted one is reused, else a new one is added) and keeps it marked deleted,
// so that nothing else uses the unfinished rule, until Finish makes it active and writes the
// rules file, as the rules manager's OK does. Exit (also Esc and closing the window; each
// closes and deletes the window) leaves it marked deleted. Values for the check are proposed
// from the message that is the main list's current line when the check is chosen, and the
// rule is then for that message's account.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QVector>
#include <functional>
#include <optional>

#include "mailbox/mail_check.h"
#include "platform/prompts.h"
#include "rules/rule_table.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kel {

// The summary of message `number`, the message of the main list's current line (0 when it
// has none), or nullopt when there is no current line or the number has no record in
// `messages`.
std::optional<MessageInfo> CurrentListMessage(int number, const MessageList& messages);

// The message the wizard proposes from: the summary of the main list's current line, and
// the key of its account (AccountKey), which the rule is then for; "" while only one account
// is checked (the rule is for every account, as before).
struct ListedMessage {
    MessageInfo Info;
    QString Account;
};

// The value proposed for `check` from `message`: its subject, From address, Sender address,
// size in decimal or date text; nullopt for every message (and unknown checks).
std::optional<QString> ProposedContent(int check, const MessageInfo& message);

// Takes the wizard's element of `rules`: ReusableElement(rules), or else a new element added
// at the end with empty texts, zero integers and Deleted -1. Returns its index.
int TakeWizardElement(RuleList& rules);

class FrmRuleWizard : public QDialog {
    Q_OBJECT
  public:
    // Asked for the main list's current message when step 3 is stored; a message proposes
    // the value to compare and names its account in the rule.
    using CurrentMessage = std::function<std::optional<ListedMessage>()>;

    // Takes its element of `rules` at once and shows step 1. `rules` and `prompts` outlive the
    // window; the element is addressed by index, so the table may be replaced or grow (by
    // the rules manager's OK) while the wizard is open. Finish writes the table to the rules
    // file `rulesFile`. The window deletes itself when it is closed.
    FrmRuleWizard(RuleList& rules, Prompts& prompts, const QString& rulesFile,
                  CurrentMessage currentMessage, QWidget* owner);

    // The step shown, 1 to 7, and the element of the table being filled.
    int WizardStep = 1;
    int WizardRule = 0;

    // Stores the answer on screen into the element (step 3 also proposes the value to
    // compare, step 7 stores nothing).
    void SaveStep();

    QLabel* LblInfo;
    QLineEdit* TxtInfo;
    QVector<QRadioButton*> OptType;  // 0 to 5; captions set by the step
    QCheckBox* ChkAsk;
    QPushButton* CmdBrowse;
    QFrame* Line1;
    QPushButton* CmdExit;
    QPushButton* CmdBack;
    QPushButton* CmdNext;
    QPushButton* CmdFinish;

  private:
    RuleRecord& Rule() { return rules_[WizardRule]; }
    // Hides every step widget, then shows and fills those of `step` from the element.
    void ArrangeStep(int step);
    void ShowStep();
    void UpdateButtons();
    void CmdNextClick();
    void CmdBackClick();
    // Stores the step, then writes the table with the finished rule active (SaveRules with
    // its failure handling: a rule too long for its record or a file that cannot be written
    // is told, and the wizard stays open with the rule unfinished); closes on success.
    void CmdFinishClick();
    void CmdBrowseClick();
    int ChosenOption() const;

    RuleList& rules_;
    Prompts& prompts_;
    QString rulesFile_;
    CurrentMessage currentMessage_;
};

// Menu Rules / Rule wizard: shows `open` when a wizard is open already (one wizard at a time,
// so two never fill the same element), else makes a new one owned by `owner` and shows it.
// Returns the wizard shown.
FrmRuleWizard* OpenRuleWizard(QPointer<FrmRuleWizard> open, RuleList& rules, Prompts& prompts,
                              const QString& rulesFile,
                              FrmRuleWizard::CurrentMessage currentMessage, QWidget* owner);

}  // namespace kel
