// The Accounts window (Options / Accounts...): the list of mail accounts, to add, edit,
// remove, reorder, and switch on and off.
//
// It works on its own copy of the accounts, EditAccounts, made when it opens: the settings
// file and the caller's list change only at OK, which writes every account (SaveAccounts)
// and then copies the list back. Cancel, Esc and closing the window forget the copy. Add
// and Edit run the personal details dialog (FrmPersonal) on one account through the
// injected Prompts (RunModal); Remove asks first through its MessageBox. The first account
// is the one the one-account program had; its place in the file follows the first row.
#pragma once

#include <QDialog>

#include "app/accounts.h"
#include "platform/prompts.h"
#include "rules/rules_dialogs.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace kel {

struct Settings;

// Options / Accounts...: runs the Accounts window modally through `prompts` on the accounts
// of `settings`' file (AccountsForEditing) and, after OK, puts the first account's values
// into `settings` (ApplyFirstAccount). Returns true after OK; `edited`, when given, then
// holds the accounts as the window left them, with the passwords typed in it in clear (for
// this run of the program: without Save password the file does not keep them).
bool ManageAccounts(Settings& settings, Prompts& prompts, bool savePassword, QWidget* owner,
                    AccountList* edited = nullptr);

// The accounts of `list` as the rules manager offers them (key and caption), in order.
QList<RuleAccountChoice> RuleAccountChoices(const AccountList& list);

// The question of Remove for `account`.
QString RemoveAccountQuestion(const AccountRecord& account);

class FrmAccounts : public QDialog {
    Q_OBJECT
  public:
    // `accounts`, `settings` (the file to write, its keyring) and `prompts` outlive the
    // dialog; `savePassword` is the Save password option. `accounts` must hold at least one
    // account.
    FrmAccounts(AccountList& accounts, const Settings& settings, Prompts& prompts,
                bool savePassword, QWidget* owner);

    AccountList EditAccounts;

    // One row per account, in order; its check box is Enabled.
    QListWidget* LstAccounts;
    QPushButton* BtnAdd;
    QPushButton* BtnEdit;
    QPushButton* BtnRemove;
    QPushButton* BtnUp;
    QPushButton* BtnDown;
    QPushButton* CmdOK;
    QPushButton* CmdCancel;

    // The selected row, or -1.
    int SelectedRow() const;

  private:
    void Fill(int selectRow);
    void UpdateButtons();
    // Runs the personal details dialog on `account` until it is cancelled (false) or
    // accepted with a login no other account (than row `index`) has.
    bool EditAccount(AccountRecord& account, int index);
    void BtnAddClick();
    void BtnEditClick();
    void BtnRemoveClick();
    void Move(int by);
    void RowChanged(QListWidgetItem* item);
    void CmdOKClick();

    AccountList& accounts_;
    const Settings& settings_;
    Prompts& prompts_;
    bool savePassword_;
    bool filling_ = false;
};

}  // namespace kel
