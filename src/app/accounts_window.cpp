/*
 * Runs the modal editing of the mail accounts and hands the result back. ManageAccounts loads a
 * list, the dialog changes its own copy, and OK writes that copy to the settings file before
 * assigning it to the caller's list, from which the first account goes into the settings in
 * memory. Row i of the list widget stands for element i of EditAccounts.Accounts, so the handlers
 * work by row index and call Fill to rebuild the rows after adding, editing, removing or moving an
 * account.
 */
#include "app/accounts_window.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "app/settings.h"
#include "text/window_helpers.h"

namespace kel {

bool ManageAccounts(Settings& settings, Prompts& prompts, bool savePassword, QWidget* owner,
                    AccountList* edited) {
    AccountList accounts = AccountsForEditing(settings);
    FrmAccounts dialog(accounts, settings, prompts, savePassword, owner);
    if (prompts.RunModal(dialog) != QDialog::Accepted) return false;
    // first() needs a non-empty list: BtnRemoveClick keeps the last account and SaveAccounts
    // refuses an empty list, so an accepted dialog leaves at least one.
    ApplyFirstAccount(accounts.Accounts.first(), settings);
    if (edited) *edited = accounts;
    return true;
}

QList<RuleAccountChoice> RuleAccountChoices(const AccountList& list) {
    QList<RuleAccountChoice> choices;
    for (const AccountRecord& account : list.Accounts)
        choices.append({AccountKey(account), AccountCaption(account)});
    return choices;
}

QString RemoveAccountQuestion(const AccountRecord& account) {
    return QObject::tr("Remove the account %1?").arg(AccountCaption(account)) + kCR + kCR +
           QObject::tr("Its settings and its saved passwords are removed when you click OK in "
                       "Accounts. The mail on the server stays.");
}

FrmAccounts::FrmAccounts(AccountList& accounts, const Settings& settings, Prompts& prompts,
                         bool savePassword, QWidget* owner)
    : QDialog(owner),
      EditAccounts(accounts),
      accounts_(accounts),
      settings_(settings),
      prompts_(prompts),
      savePassword_(savePassword) {
    setObjectName(QStringLiteral("FrmAccounts"));
    setWindowTitle(tr("Accounts"));
    LstAccounts = new QListWidget(this);
    LstAccounts->setObjectName(QStringLiteral("LstAccounts"));
    LstAccounts->setMinimumWidth(300);
    BtnAdd = MakeButton(this, "BtnAdd", tr("&Add..."));
    BtnEdit = MakeButton(this, "BtnEdit", tr("&Edit..."));
    BtnRemove = MakeButton(this, "BtnRemove", tr("&Remove"));
    BtnUp = MakeButton(this, "BtnUp", tr("Move &up"));
    BtnDown = MakeButton(this, "BtnDown", tr("Move &down"));
    CmdOK = MakeButton(this, "CmdOK", tr("OK"));
    CmdCancel = MakeButton(this, "CmdCancel", tr("Cancel"));
    CmdOK->setDefault(true);
    // An auto-default button in a dialog becomes the default one while it has the focus; with that
    // off, Enter stays with OK.
    for (QPushButton* button : {BtnAdd, BtnEdit, BtnRemove, BtnUp, BtnDown})
        button->setAutoDefault(false);

    auto* side = new QVBoxLayout;
    for (QPushButton* button : {BtnAdd, BtnEdit, BtnRemove, BtnUp, BtnDown}) side->addWidget(button);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(LstAccounts, 1);
    top->addLayout(side);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(CmdOK);
    bottom->addWidget(CmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(bottom);

    connect(BtnAdd, &QPushButton::clicked, this, &FrmAccounts::BtnAddClick);
    connect(BtnEdit, &QPushButton::clicked, this, &FrmAccounts::BtnEditClick);
    connect(BtnRemove, &QPushButton::clicked, this, &FrmAccounts::BtnRemoveClick);
    connect(BtnUp, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(BtnDown, &QPushButton::clicked, this, [this] { Move(1); });
    connect(CmdOK, &QPushButton::clicked, this, &FrmAccounts::CmdOKClick);
    connect(CmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(LstAccounts, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    connect(LstAccounts, &QListWidget::itemChanged, this, &FrmAccounts::RowChanged);
    connect(LstAccounts, &QListWidget::itemDoubleClicked, this, [this] { BtnEditClick(); });
    Fill(0);
    adjustSize();
    if (owner) CenterForm(owner, this);
}

int FrmAccounts::SelectedRow() const {
    const int row = LstAccounts->currentRow();
    return row >= 0 && row < EditAccounts.Accounts.size() ? row : -1;
}

void FrmAccounts::Fill(int selectRow) {
    // Both setFlags and setCheckState emit itemChanged for an item already in the list. Without
    // this flag, RowChanged would run at setFlags, while the item still counts as unchecked, and
    // clear Enabled before the next line reads it.
    filling_ = true;
    LstAccounts->clear();
    for (const AccountRecord& account : std::as_const(EditAccounts.Accounts)) {
        auto* item = new QListWidgetItem(AccountCaption(account), LstAccounts);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(account.Enabled ? Qt::Checked : Qt::Unchecked);
    }
    if (selectRow >= 0 && selectRow < LstAccounts->count()) LstAccounts->setCurrentRow(selectRow);
    filling_ = false;
    UpdateButtons();
}

void FrmAccounts::UpdateButtons() {
    const int row = SelectedRow();
    const int count = int(EditAccounts.Accounts.size());
    BtnAdd->setEnabled(count < kMaxAccounts);
    BtnEdit->setEnabled(row >= 0);
    // The file always holds a first account ([Personal]): the last one stays.
    BtnRemove->setEnabled(row >= 0 && count > 1);
    BtnUp->setEnabled(row > 0);
    // With no selection row is -1, which is less than count - 1 even for one account, hence the
    // first test. With three accounts, row 2 allows Up but not Down.
    BtnDown->setEnabled(row >= 0 && row < count - 1);
}

// Each round passes the same record, and a cancel after a refused login does not undo what earlier
// rounds put into it, so callers pass a copy and drop it on false. An index of -1, for an account
// not yet in the list, excludes no row from the clash test.
bool FrmAccounts::EditAccount(AccountRecord& account, int index) {
    for (;;) {
        // The first account is the main window's own POP3 session: it has no kind to choose.
        FrmPersonal dialog(account, settings_, prompts_, savePassword_, this, index == 0);
        if (prompts_.RunModal(dialog) != QDialog::Accepted) return false;
        if (AccountClash(EditAccounts, account, index) < 0) return true;
        ShowError(prompts_, AccountClashText(account));
    }
}

void FrmAccounts::BtnAddClick() {
    // NewAccount moves LastId on, so a cancelled dialog must put it back: from 3 the new account
    // gets 4, and after a cancel the next Add gets 4 again.
    const int lastId = EditAccounts.LastId;
    std::optional<AccountRecord> account = NewAccount(EditAccounts);
    if (!account) {
        ShowError(prompts_, tr("There can be at most %1 accounts.").arg(kMaxAccounts));
        return;
    }
    if (!EditAccount(*account, -1)) {
        EditAccounts.LastId = lastId;
        return;
    }
    EditAccounts.Accounts.append(*account);
    Fill(int(EditAccounts.Accounts.size()) - 1);
}

void FrmAccounts::BtnEditClick() {
    const int row = SelectedRow();
    if (row < 0) return;
    AccountRecord account = EditAccounts.Accounts[row];
    if (!EditAccount(account, row)) return;
    EditAccounts.Accounts[row] = account;
    Fill(row);
}

namespace {

// The first account is the main window's own POP3 session: an IMAP account can not take its
// place (by a move, or by the removal of the first).
bool RefusedInFirstPlace(Prompts& prompts, const AccountRecord& account) {
    if (account.Kind != AccountKind::Imap) return false;
    ShowError(prompts, QObject::tr("The first account is checked over POP3: an IMAP account can "
                                   "not be first. To check only IMAP accounts, uncheck the "
                                   "first account."));
    return true;
}

}  // namespace

void FrmAccounts::BtnRemoveClick() {
    const int row = SelectedRow();
    if (row < 0 || EditAccounts.Accounts.size() <= 1) return;
    // The size test above guarantees that element 1 exists; it is the account that would become
    // first.
    if (row == 0 && RefusedInFirstPlace(prompts_, EditAccounts.Accounts[1])) return;
    if (prompts_.MessageBox(kAppTitle, RemoveAccountQuestion(EditAccounts.Accounts[row]),
                            MsgIcon::Question, MsgButtons::YesNo, MsgResult::No) != MsgResult::Yes)
        return;
    EditAccounts.Accounts.removeAt(row);
    // Selects the account that took the removed one's place, or the new last one: removing row 2
    // of three gives min(2, 1) = 1.
    Fill(std::min(row, int(EditAccounts.Accounts.size()) - 1));
}

void FrmAccounts::Move(int by) {
    const int row = SelectedRow();
    const int to = row + by;
    if (row < 0 || to < 0 || to >= EditAccounts.Accounts.size()) return;
    // A swap of rows 0 and 1 changes the first account whether the user moves row 1 up or row 0
    // down.
    if ((to == 0 && RefusedInFirstPlace(prompts_, EditAccounts.Accounts[row])) ||
        (row == 0 && RefusedInFirstPlace(prompts_, EditAccounts.Accounts[to])))
        return;
    EditAccounts.Accounts.swapItemsAt(row, to);
    Fill(to);
}

// Stores a changed check box in the record. Calling Fill here would delete the item whose signal
// is being handled.
void FrmAccounts::RowChanged(QListWidgetItem* item) {
    if (filling_) return;
    const int row = LstAccounts->row(item);
    if (row < 0 || row >= EditAccounts.Accounts.size()) return;
    EditAccounts.Accounts[row].Enabled = item->checkState() == Qt::Checked;
}

void FrmAccounts::CmdOKClick() {
    // A failed write leaves the window open with the PasswordsEdited flags still set, so another
    // OK still treats those passwords as edited.
    if (!SaveAccounts(settings_.IniFilePath, EditAccounts, savePassword_,
                      settings_.PasswordKeyring)) {
        ShowError(prompts_, SettingsNotSavedText(settings_.IniFilePath));
        return;
    }
    // Cleared only after SaveAccounts has read them, and before the copy, so that a later save of
    // the returned list does not write the passwords again.
    for (AccountRecord& account : EditAccounts.Accounts) account.PasswordsEdited = false;
    accounts_ = EditAccounts;
    accept();
}

}  // namespace kel
