/*
 * Builds the rules manager and the two rule editors in code, and moves values between their
 * widgets and rule records. Control enters through ManageRules, which runs FrmRules on a private
 * copy of the table; a type option or Edit then opens FrmDelete or FrmReply on one record of that
 * copy by reference. List lines carry element numbers, so SelectedRule is the link between what is
 * selected and what is changed. Handlers depend on two shared values: ShownRule, the element the
 * type options describe, and ListUpdating, which silences them. Signals are connected before the
 * first row is selected, because that selection fills the rest of the window.
 */
#include "rules/rules_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "app/help_window.h"
#include "text/helpers.h"
#include "text/window_helpers.h"

namespace kel {

namespace {

// Room for this many average characters in a text field, so that a field never shrinks to
// nothing at large fonts or scale factors (layouts scale the rest).
constexpr int kFieldChars = 28;

// The parent owns the box, so callers keep plain pointers and delete nothing. The object name lets
// the widget be found with findChild.
QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& caption) {
    auto* check = new QCheckBox(caption, parent);
    check->setObjectName(QLatin1String(name));
    return check;
}

QLineEdit* MakeField(QWidget* parent, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    // The width comes from the field's own font: with an average character of 7 pixels the minimum
    // is 7 * 28 = 196 pixels.
    field->setMinimumWidth(field->fontMetrics().averageCharWidth() * kFieldChars);
    return field;
}

// Option buttons OptType_0 .. OptType_n-1 in `parent`, one under the other in `layout`.
QVector<QRadioButton*> MakeOptions(QWidget* parent, QVBoxLayout* layout,
                                   const QStringList& captions) {
    // The position in the returned list is the value a rule stores, so the order of the captions
    // is part of the data: a caption moved to another place would change the meaning of stored
    // rules.
    QVector<QRadioButton*> options;
    for (int i = 0; i < captions.size(); ++i) {
        auto* option = new QRadioButton(captions[i], parent);
        option->setObjectName(QStringLiteral("OptType_%1").arg(i));
        options.append(option);
        layout->addWidget(option);
    }
    return options;
}

// Falls back to 0, the first option, when none is checked, so the result can be used as an index
// whenever the list is not empty.
int CheckedIndex(const QVector<QRadioButton*>& options) {
    for (int i = 0; i < options.size(); ++i)
        if (options[i]->isChecked()) return i;
    return 0;
}

// The editors store 0 or 1 through this, so a record that held -1 comes back as 1 after OK.
qint16 CheckValue(const QCheckBox* box) {
    return box->isChecked() ? 1 : 0;
}

// Both values mean "ask": -1 is what the manager gives a new or retyped rule, 1 is what an editor
// stores. A test for 1 alone would show a new rule's question box clear.
bool AsksFirst(const RuleRecord& rule) {
    return rule.Ask == 1 || rule.Ask == -1;
}

// OK (the default button) and Cancel (Esc) of an editor, made last so that they close the
// tab order.
void MakeOkCancel(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
    // OK gets no connection here, because each editor has its own record to store and connects its
    // own handler. Cancel is the same for both and goes straight to reject.
    ok = MakeButton(dialog, "CmdOK", QDialog::tr("OK"));
    cancel = MakeButton(dialog, "CmdCancel", QDialog::tr("Cancel"));
    ok->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

}  // namespace

void InstallRulesHelp(QWidget* window, const QString& page) {
    auto* shortcut = new QShortcut(QKeySequence::HelpContents, window);
    // The shortcut works while `window` is the active window, whichever of its children has the
    // focus. An open modal dialog and its owner can therefore both have one without the same key
    // press reaching both.
    shortcut->setContext(Qt::WindowShortcut);
    // `window` is also the context object, so the connection ends with it and the captured pointer
    // is not used after its destruction. The page is captured by value because the caller's string
    // may be gone by then.
    QObject::connect(shortcut, &QShortcut::activated, window,
                     [window, page] { ShowHelpContents(window)->ShowPage(page); });
}

// Measures by putting each caption into the label itself and asking for its size hint, so the
// font, margins and the hidden & of a mnemonic are counted as they will be shown. The text found
// at the start is put back afterwards.
void FitWidestCaption(QLabel* label, const QStringList& captions) {
    const QString shown = label->text();
    int widest = 0;
    for (const QString& caption : captions) {
        label->setText(caption);
        widest = std::max(widest, label->sizeHint().width());
    }
    label->setText(shown);
    label->setMinimumWidth(widest);
}

// The search starts at 1 because element 0 is not a listed rule, which also leaves 0 free to mean
// "none". With elements 2 and 3 deleted and 2 reserved, the result is 3; with nothing reserved it
// is 2.
int ReusableElement(const RuleList& rules, int reserved) {
    for (int i = 1; i < rules.size(); ++i)
        if (rules[i].Deleted != 0 && i != reserved) return i;
    return 0;
}

// The manager lives on the stack for the length of the modal run. When this returns, `rules` holds
// either the accepted copy or what it held before.
void ManageRules(RuleList& rules, Prompts& prompts, const QString& rulesFile, int reservedElement,
                 QWidget* owner, const QList<RuleAccountChoice>& accounts) {
    FrmRules manager(rules, prompts, rulesFile, reservedElement, owner, accounts);
    prompts.RunModal(manager);
}

// ---------------------------------------------------------------------------------------
// FrmRules

FrmRules::FrmRules(RuleList& rules, Prompts& prompts, const QString& rulesFile, int reservedElement,
                   QWidget* owner, const QList<RuleAccountChoice>& accounts)
    : QDialog(owner),
      rules_(rules),
      prompts_(prompts),
      rulesFile_(rulesFile),
      reserved_(reservedElement) {
    setObjectName(QStringLiteral("FrmRules"));
    setWindowTitle(tr("Rules"));

    // Qt's tab order follows the order in which the widgets are made, not the layout: list, type
    // options, account, Edit, then the column of buttons on the right. Moving a creation line
    // changes the keyboard path.
    LstRules = new QListWidget(this);
    LstRules->setObjectName(QStringLiteral("LstRules"));
    LstRules->setSelectionMode(QAbstractItemView::SingleSelection);
    LstRules->setMinimumWidth(LstRules->fontMetrics().averageCharWidth() * kFieldChars);

    // The order matches the rule type numbers, since the index of an option is stored as RuleType.
    // The grid has two columns: Redirect, index 3, lands in row 3 / 2 = 1, column 3 % 2 = 1.
    const QStringList types{tr("De&lete"), tr("Re&ply"), tr("&Forward"), tr("Redirec&t")};
    auto* options = new QGridLayout;
    for (int i = 0; i < types.size(); ++i) {
        auto* option = new QRadioButton(types[i], this);
        option->setObjectName(QStringLiteral("OptType_%1").arg(i));
        OptType.append(option);
        options->addWidget(option, i / 2, i % 2);
    }
    OptType[0]->setChecked(true);
    CboAccount = new QComboBox(this);
    CboAccount->setObjectName(QStringLiteral("CboAccount"));
    // The empty key stands for a rule that is not tied to one account. Being ordinary item data,
    // it is found by the same findData call as a real key.
    CboAccount->addItem(tr("All accounts"), QString());
    for (const RuleAccountChoice& account : accounts)
        CboAccount->addItem(account.Caption, account.Key);
    auto* accountLabel = new QLabel(tr("For a&ccount:"), this);
    accountLabel->setObjectName(QStringLiteral("LblAccount"));
    accountLabel->setBuddy(CboAccount);
    CmdEdit = MakeButton(this, "CmdEdit", tr("&Edit Rule"));
    CmdOK = MakeButton(this, "CmdOK", tr("OK"));
    CmdCancel = MakeButton(this, "CmdCancel", tr("Cancel"));
    CmdNew = MakeButton(this, "CmdNew", tr("&New Rule"));
    CmdDelete = MakeButton(this, "CmdDelete", tr("&Delete Rule"));
    CmdRename = MakeButton(this, "CmdRename", tr("Rena&me Rule"));
    CmdOK->setDefault(true);

    auto* left = new QVBoxLayout;
    left->addWidget(LstRules, 1);
    left->addLayout(options);
    auto* accountRow = new QHBoxLayout;
    accountRow->addWidget(accountLabel);
    accountRow->addWidget(CboAccount, 1);
    left->addLayout(accountRow);
    left->addWidget(CmdEdit);
    auto* right = new QVBoxLayout;
    for (QPushButton* button : {CmdOK, CmdCancel, CmdNew, CmdDelete}) right->addWidget(button);
    right->addStretch(1);
    right->addWidget(CmdRename);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(right);

    // These connections must exist before the list is filled and its first row selected below;
    // that selection is what loads the type options and the account for the first rule.
    // LstRulesClick goes first because it still needs the options as the previous rule left them.
    connect(LstRules, &QListWidget::itemSelectionChanged, this, [this] {
        LstRulesClick();
        ShowAccount();
        UpdateButtons();
    });
    // clicked is sent for a user's click and not for setChecked, so showing another rule's type
    // does not open an editor. With toggled, moving through the list would.
    for (int i = 0; i < OptType.size(); ++i)
        connect(OptType[i], &QRadioButton::clicked, this, [this, i] { OptTypeClick(i); });
    // activated reports a choice made by the user, while setCurrentIndex in ShowAccount does not
    // send it. Showing an account therefore never writes one back.
    connect(CboAccount, &QComboBox::activated, this, &FrmRules::CboAccountChosen);
    connect(CmdEdit, &QPushButton::clicked, this, &FrmRules::CmdEditClick);
    connect(CmdOK, &QPushButton::clicked, this, &FrmRules::CmdOKClick);
    connect(CmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(CmdNew, &QPushButton::clicked, this, &FrmRules::CmdNewClick);
    connect(CmdDelete, &QPushButton::clicked, this, &FrmRules::CmdDeleteClick);
    connect(CmdRename, &QPushButton::clicked, this, &FrmRules::CmdRenameClick);
    InstallRulesHelp(this, kRulesManagerHelpPage);

    // The whole table is copied, deleted elements and element 0 included, so element numbers are
    // the same in the copy and in the table. The list then takes the active elements from 1
    // upward, and its rows need not match those numbers.
    CopyRules(rules_, EditRules);
    for (int i = 1; i < EditRules.size(); ++i)
        if (EditRules[i].IsActive()) AddLine(EditRules[i].Name, i);
    if (LstRules->count() == 0) {
        SetOptionsEnabled(false);
    } else {
        SelectRow(0);
    }
    UpdateButtons();
    LstRules->setFocus();
}

// Asks for the selection rather than the current item, because a list can have a current item that
// is not selected.
QListWidgetItem* FrmRules::SelectedLine() const {
    const QList<QListWidgetItem*> selected = LstRules->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// Returns an element number, not a row. Since listed rules start at element 1, 0 is free to say
// that nothing is selected, and callers test for it before they index EditRules.
int FrmRules::SelectedRule() const {
    const QListWidgetItem* line = SelectedLine();
    return line ? line->data(Qt::UserRole).toInt() : 0;
}

// The element travels with the line, so rows may differ from elements: with rules 1 and 3 active,
// row 1 carries element 3. The list takes ownership of the line.
void FrmRules::AddLine(const QString& name, int element) {
    auto* line = new QListWidgetItem(name);
    line->setData(Qt::UserRole, element);
    LstRules->addItem(line);
}

// ClearAndSelect makes the row both current and selected. If this changes the selection, the
// handlers connected in the constructor run before the call returns, so the row's record must be
// complete enough to show by then.
void FrmRules::SelectRow(int row) {
    LstRules->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void FrmRules::SetOptionsEnabled(bool enabled) {
    for (QRadioButton* option : OptType) option->setEnabled(enabled);
}

// Called after the selection changes and after a deletion, so that no button acts on a missing
// line. New, OK and Cancel are left alone since they need no selection.
void FrmRules::UpdateButtons() {
    const bool selected = SelectedRule() != 0;
    CmdEdit->setEnabled(selected);
    CmdDelete->setEnabled(selected);
    CmdRename->setEnabled(selected);
    // An option clicked with no line selected would show a type that no rule has, and the
    // next selection would store it into the rule shown before.
    SetOptionsEnabled(selected);
    CboAccount->setEnabled(selected);
}

// Without a selected rule the empty key is looked up, which shows "All accounts".
void FrmRules::ShowAccount() {
    const int element = SelectedRule();
    const QString account = element != 0 ? EditRules[element].Account : QString();
    int index = CboAccount->findData(account);
    // A rule can keep the key of an account that is no longer offered. Adding it as an item shows
    // the rule's real value instead of a wrong choice, and keeps it unless the user picks another.
    // The next rule with the same key finds this item, so it is added once.
    if (index < 0) {
        CboAccount->addItem(tr("Removed account %1").arg(account), account);
        index = CboAccount->count() - 1;
    }
    CboAccount->setCurrentIndex(index);
}

void FrmRules::CboAccountChosen(int index) {
    const int element = SelectedRule();
    if (element == 0 || index < 0) return;
    EditRules[element].Account = CboAccount->itemData(index).toString();
}

// Hands the type options over from the rule shown before to the one now selected. If element 2 was
// shown as Reply (1) and element 4, a Forward rule (2), is selected, 1 is stored into element 2,
// ShownRule becomes 4 and option 2 is checked. The store must come first, because checking the new
// option overwrites what the old one said.
void FrmRules::LstRulesClick() {
    if (ListUpdating) return;
    const int element = SelectedRule();
    if (element == 0) return;
    ListUpdating = true;
    // Element 0 shows no rule: the list had none (ShownRule is never a deleted element).
    if (ShownRule > 0 && ShownRule < EditRules.size())
        EditRules[ShownRule].RuleType = qint16(CheckedIndex(OptType));
    ShownRule = element;
    const int type = EditRules[ShownRule].RuleType;
    if (type >= 0 && type < OptType.size()) OptType[type]->setChecked(true);
    ListUpdating = false;
}

// Changes the selected rule's type and opens the matching editor. A click on the type the rule
// already has does nothing; Edit is the way to open the editor without changing the type.
void FrmRules::OptTypeClick(int type) {
    if (ListUpdating) return;
    const int element = SelectedRule();
    if (element == 0) return;
    CurrentRule = element;
    RuleRecord& rule = EditRules[CurrentRule];
    if (rule.RuleType == type) return;
    // The new type and its defaults stay even when the editor is cancelled.
    rule.RuleType = qint16(type);
    rule.Ask = -1;
    // For the three types edited by FrmReply the check goes back to the subject. A change to
    // Delete keeps the old check, and FrmDelete falls back to its first option when that number is
    // outside its five.
    if (type != RuleDelete) rule.CheckType = CheckSubject;
    OpenEditor(type == RuleDelete);
}

void FrmRules::CmdEditClick() {
    const int element = SelectedRule();
    if (element == 0) return;
    CurrentRule = element;
    // The checked type option decides which editor opens; the options show the selected rule's
    // type, as LstRulesClick set it.
    OpenEditor(OptType[0]->isChecked());
}

// Each editor holds a reference to EditRules[CurrentRule] while it runs. EditRules must therefore
// not grow or be replaced before RunModal returns, or the reference would dangle.
void FrmRules::OpenEditor(bool deleteEditor) {
    if (deleteEditor) {
        FrmDelete editor(EditRules[CurrentRule], this);
        prompts_.RunModal(editor);
    } else {
        FrmReply editor(EditRules[CurrentRule], prompts_, this);
        prompts_.RunModal(editor);
    }
}

// A cancelled box and an empty answer end the same way, before anything is changed. Otherwise the
// rule gets a record first and a line second, since selecting the line reads the record. The line
// is added at the end even when the element is an old one: reusing element 2 of 5 still gives the
// last row.
void FrmRules::CmdNewClick() {
    const std::optional<QString> answer =
        prompts_.InputBox(kAppTitle, tr("Please insert a new rule name."), QString());
    // A name of blanks alone would become an empty name: a line the rules file never keeps.
    const QString name = TrimTrailingBlanks(answer.value_or(QString()));
    if (name.isEmpty()) return;
    // A new rule is a Delete rule that asks, whatever the element held before.
    int element = ReusableElement(EditRules, reserved_);
    if (element != 0) {
        // A fresh record clears the Deleted mark along with the old rule's texts and options.
        EditRules[element] = RuleRecord{};
    } else {
        EditRules.append(RuleRecord{});
        element = int(EditRules.size() - 1);
    }
    AddLine(name, element);
    EditRules[element].Name = name;
    SelectRow(LstRules->count() - 1);
    EditRules[element].Ask = -1;
    if (!OptType[0]->isEnabled()) SetOptionsEnabled(true);
    ShownRule = element;
}

// Marks the record as deleted and removes its line, but leaves the record in EditRules. Erasing it
// would shift the later elements and make the numbers carried by the other lines wrong.
void FrmRules::CmdDeleteClick() {
    QListWidgetItem* line = SelectedLine();
    const int element = SelectedRule();
    if (!line || element == 0) return;
    EditRules[element].Deleted = -1;
    // takeItem gives up ownership, so the line has to be deleted here. It can also move the
    // selection and run the handlers at once, which is why the element was read beforehand.
    delete LstRules->takeItem(LstRules->row(line));
    // The options no longer show the deleted rule, whatever the list selects now.
    if (ShownRule == element) ShownRule = 0;
    if (LstRules->count() > 0) {
        SelectRow(0);
    } else {
        SetOptionsEnabled(false);
    }
    UpdateButtons();
}

// Cancelling the box or answering with nothing leaves the old name. ListUpdating is set while the
// box is open, so LstRulesClick and OptTypeClick do nothing until the rename is over.
void FrmRules::CmdRenameClick() {
    QListWidgetItem* line = SelectedLine();
    const int element = SelectedRule();
    if (!line || element == 0) return;
    ListUpdating = true;
    const std::optional<QString> answer =
        prompts_.InputBox(kAppTitle, tr("Enter name for the new rule."), line->text());
    if (answer && !answer->isEmpty()) {
        // The line keeps its place and its element; the name is kept as typed.
        line->setText(*answer);
        EditRules[element].Name = *answer;
    }
    ListUpdating = false;
}

// Checks sizes, writes the file, then updates the table, and stops at the first step that fails
// with the manager still open and its edits kept. Since the table is changed last, a failed save
// leaves it as it was. Going through the lines leaves deleted rules out of the size check; a rule
// of exactly kRuleTextBytes still fits.
void FrmRules::CmdOKClick() {
    for (int row = 0; row < LstRules->count(); ++row) {
        const int element = LstRules->item(row)->data(Qt::UserRole).toInt();
        if (RuleTextBytes(EditRules[element]) > kRuleTextBytes) {
            // Selecting the line shows the user which rule the message is about. Rules after it
            // are checked at the next OK.
            SelectRow(row);
            ShowError(prompts_, RuleTooLongText(EditRules[element]));
            return;
        }
    }
    QString error;
    if (!SaveRules(rulesFile_, EditRules, &error)) {
        ShowError(prompts_, SaveFailedText(rulesFile_, error));
        return;
    }
    CopyRules(EditRules, rules_);
    accept();
}

// ---------------------------------------------------------------------------------------
// FrmDelete

FrmDelete::FrmDelete(RuleRecord& rule, QWidget* owner) : QDialog(owner), rule_(rule) {
    setObjectName(QStringLiteral("FrmDelete"));
    setWindowTitle(tr("Rule Method: Delete"));

    PnlType = new QGroupBox(tr("What to check"), this);
    PnlType->setObjectName(QStringLiteral("PnlType"));
    auto* checks = new QVBoxLayout(PnlType);
    OptType =
        MakeOptions(PnlType, checks,
                    {tr("Check &subject"), tr("Check original sender (&From)"),
                     tr("Check last sender (S&ender)"), tr("Check S&ize"), tr("Check Da&te")});
    checks->addStretch(1);
    MakeOkCancel(this, CmdOK, CmdCancel);
    LblContent = new QLabel(tr("Subject to delete:"), this);
    LblContent->setObjectName(QStringLiteral("LblContent"));
    // CheckSender is missing from the list because it shares its captions with CheckFrom. The text
    // set above is a first value that FollowCheck replaces at the end of the constructor.
    FitWidestCaption(LblContent,
                     {ContentCaption(CheckSubject, false), ContentCaption(CheckSize, false),
                      ContentCaption(CheckDate, false), ContentCaption(CheckFrom, true),
                      ContentCaption(CheckFrom, false)});
    TxtContent = MakeField(this, "TxtContent");
    LblContent->setBuddy(TxtContent);
    ChkAddress = MakeCheck(this, "ChkAddress", tr("Check &address"));
    ChkAsk = MakeCheck(this, "ChkAsk", tr("Ask &before deleting"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(CmdOK);
    buttons->addWidget(CmdCancel);
    auto* right = new QVBoxLayout;
    right->addLayout(buttons);
    right->addSpacing(LblContent->fontMetrics().height());
    right->addWidget(LblContent);
    right->addWidget(TxtContent);
    right->addWidget(ChkAddress);
    right->addStretch(1);
    right->addWidget(ChkAsk);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(PnlType);
    layout->addLayout(right, 1);

    for (QRadioButton* option : OptType)
        connect(option, &QRadioButton::clicked, this, &FrmDelete::FollowCheck);
    connect(ChkAddress, &QCheckBox::clicked, this, &FrmDelete::FollowCheck);
    connect(CmdOK, &QPushButton::clicked, this, &FrmDelete::CmdOKClick);
    InstallRulesHelp(this, kDeleteEditorHelpPage);

    const int check = rule_.CheckType;
    // The stored check may not fit these five options: a Reply rule for every message has check 5,
    // and after a change to Delete it opens on option 0, the subject. The range test also keeps a
    // bad number from the record from being used as an index.
    OptType[check >= 0 && check < OptType.size() ? check : 0]->setChecked(true);
    ChkAddress->setChecked(rule_.CheckAddress == 1);
    TxtContent->setText(rule_.Content);
    ChkAsk->setChecked(AsksFirst(rule_));
    // Setting the widgets from code sends no clicked signal, so the caption and the address box
    // are brought into line by hand, after both the check and the address tick are in place.
    FollowCheck();
}

int FrmDelete::ChosenCheck() const {
    return CheckedIndex(OptType);
}

QString FrmDelete::ContentCaption(int check, bool address) {
    // Every caption starts with "Delete mail", so Alt+D reaches the field whatever the check.
    switch (check) {
        case CheckSize:
            return tr("&Delete mail larger than (bytes):");
        case CheckDate:
            return tr("&Delete mail dated before (date):");
        case CheckFrom:
        case CheckSender:
            return address ? tr("&Delete mail from this address:")
                           : tr("&Delete mail from (normal name):");
        default:
            return tr("&Delete mail which contains in its subject this phrase:");
    }
}

// The address choice matters for the two sender checks alone. For the others the box is disabled
// but keeps its tick, so going back to a sender check finds it as it was.
void FrmDelete::FollowCheck() {
    const int check = ChosenCheck();
    LblContent->setText(ContentCaption(check, ChkAddress->isChecked()));
    ChkAddress->setEnabled(check == CheckFrom || check == CheckSender);
}

// Writes straight into the manager's working record. The address tick is stored even while its box
// is disabled. Name, type and account are not touched.
void FrmDelete::CmdOKClick() {
    rule_.CheckType = qint16(ChosenCheck());
    rule_.CheckAddress = CheckValue(ChkAddress);
    rule_.Content = TxtContent->text();
    rule_.Ask = CheckValue(ChkAsk);
    accept();
}

// ---------------------------------------------------------------------------------------
// FrmReply

FrmReply::FrmReply(RuleRecord& rule, Prompts& prompts, QWidget* owner)
    : QDialog(owner), rule_(rule), prompts_(prompts) {
    setObjectName(QStringLiteral("FrmReply"));
    setWindowTitle(tr("Rule type: Reply"));

    PnlType = new QGroupBox(tr("Rule Type"), this);
    PnlType->setObjectName(QStringLiteral("PnlType"));
    auto* checks = new QVBoxLayout(PnlType);
    OptType = MakeOptions(PnlType, checks,
                          {tr("Check &subject"), tr("Check original sender (&From)"),
                           tr("Check last sender (S&ender)"), tr("Check S&ize"), tr("Check &Date"),
                           tr("Reply to a&ll incoming messages")});
    // The labels are made before their fields and get their buddies as the fields appear; the
    // buddy is what lets a label's Alt key move the focus to its field.
    for (int i = 0; i < 2; ++i) {
        auto* label = new QLabel(this);
        label->setObjectName(QStringLiteral("LblInfo_%1").arg(i));
        LblInfo.append(label);
    }
    LblInfo[0]->setText(tr("Reply &text is in this file:"));
    TxtFile = MakeField(this, "TxtFile");
    LblInfo[0]->setBuddy(TxtFile);
    CmdBrowse = MakeButton(this, "CmdBrowse", tr("Bro&wse"));
    PnlOptions = new QGroupBox(tr("Options"), this);
    PnlOptions->setObjectName(QStringLiteral("PnlOptions"));
    ChkReplyAll = MakeCheck(PnlOptions, "ChkReplyAll", tr("&Reply to all"));
    ChkQuote = MakeCheck(PnlOptions, "ChkQuote", tr("&Quote original message"));
    ChkPopUp = MakeCheck(PnlOptions, "ChkPopUp", tr("&Pop up reply window"));
    ChkAsk = MakeCheck(PnlOptions, "ChkAsk", tr("Ask &before Replying"));
    auto* optionsLayout = new QVBoxLayout(PnlOptions);
    for (QCheckBox* box : {ChkReplyAll, ChkQuote, ChkPopUp, ChkAsk}) optionsLayout->addWidget(box);
    optionsLayout->addStretch(1);
    LblInfo[1]->setText(tr("Subject to reply:"));
    TxtContent = MakeField(this, "TxtContent");
    LblInfo[1]->setBuddy(TxtContent);
    ChkAddress = MakeCheck(this, "ChkAddress", tr("Check &address"));
    ChkEquals = MakeCheck(this, "ChkEquals", tr("Only if e&xactly matches to subject"));
    MakeOkCancel(this, CmdOK, CmdCancel);

    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(TxtFile, 1);
    fileRow->addWidget(CmdBrowse);
    auto* left = new QVBoxLayout;
    left->addWidget(PnlType);
    left->addWidget(LblInfo[0]);
    left->addLayout(fileRow);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(PnlOptions);
    right->addWidget(LblInfo[1]);
    right->addWidget(TxtContent);
    right->addWidget(ChkAddress);
    right->addWidget(ChkEquals);
    right->addStretch(1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(CmdOK);
    buttons->addWidget(CmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addLayout(buttons);

    for (QRadioButton* option : OptType)
        connect(option, &QRadioButton::clicked, this, &FrmReply::FollowCheck);
    connect(ChkAddress, &QCheckBox::clicked, this, &FrmReply::FollowCheck);
    connect(CmdBrowse, &QPushButton::clicked, this, &FrmReply::CmdBrowseClick);
    connect(CmdOK, &QPushButton::clicked, this, &FrmReply::CmdOKClick);
    InstallRulesHelp(this, kReplyEditorHelpPage);

    // Set before the captions are measured below, because ContentCaption builds each of them from
    // the prefix. Measuring first would give widths without it.
    prefix_ = tr("Reply to ");
    // Forward and Redirect share this editor, but here the file field holds the recipients'
    // addresses. Browse is hidden for that reason, and the two options that shape a reply are
    // disabled; their stored values are still loaded and written back.
    if (rule_.RuleType == RuleForward || rule_.RuleType == RuleRedirect) {
        const bool forward = rule_.RuleType == RuleForward;
        setWindowTitle(forward ? tr("Rule Type: Forward") : tr("Rule Type: Redirect"));
        OptType[CheckEvery]->setText(forward ? tr("Forward a&ll incoming messages")
                                             : tr("Redirect a&ll incoming messages"));
        LblInfo[0]->setText(forward ? tr("Forward messages &to (email addresses):")
                                    : tr("Redirect messages &to (email addresses):"));
        prefix_ = forward ? tr("Forward ") : tr("Redirect ");
        // Without Browse the address field takes the width of the check frame.
        CmdBrowse->hide();
        ChkReplyAll->setEnabled(false);
        ChkQuote->setEnabled(false);
    }
    FitWidestCaption(LblInfo[1],
                     {ContentCaption(CheckSubject, false), ContentCaption(CheckSize, false),
                      ContentCaption(CheckDate, false), ContentCaption(CheckFrom, true),
                      ContentCaption(CheckFrom, false)});
    const int check = rule_.CheckType;
    OptType[check >= 0 && check < OptType.size() ? check : 0]->setChecked(true);
    // The address box is set before the check's caption is chosen, so that a sender check
    // names the address or the name as the rule compares it.
    ChkAddress->setChecked(rule_.CheckAddress == 1);
    // Must follow both the check and the address tick, since it reads them to pick the caption and
    // to enable the value field.
    FollowCheck();
    TxtContent->setText(rule_.Content);
    ChkAsk->setChecked(AsksFirst(rule_));
    TxtFile->setText(rule_.File);
    ChkReplyAll->setChecked(rule_.ReplyAll != 0);
    ChkQuote->setChecked(rule_.Quote != 0);
    ChkPopUp->setChecked(rule_.PopUp != 0);
    ChkEquals->setChecked(rule_.Equals == 1);
}

int FrmReply::ChosenCheck() const {
    return CheckedIndex(OptType);
}

// Builds the caption from two parts: a Forward rule that checks the size gives "Forward &mail
// larger than (bytes):". It is not static, unlike the one in FrmDelete, because it needs the
// rule's prefix.
QString FrmReply::ContentCaption(int check, bool address) const {
    // The value field is labelled "<prefix>mail ...", so Alt+M reaches it whatever the type.
    const QString mail = prefix_ + tr("&mail ");
    switch (check) {
        case CheckSize:
            return mail + tr("larger than (bytes):");
        case CheckDate:
            return mail + tr("dated before (date):");
        case CheckFrom:
        case CheckSender:
            return mail + (address ? tr("from this address:") : tr("from (normal name):"));
        default:
            return mail + tr("which its subject Contains:");
    }
}

// With "every message" chosen, the value field and its label are disabled but the text stays, so a
// user who switches back to another check has lost nothing.
void FrmReply::FollowCheck() {
    const int check = ChosenCheck();
    // Every message: the value is not used, and its caption stays as it was.
    if (check != CheckEvery) LblInfo[1]->setText(ContentCaption(check, ChkAddress->isChecked()));
    ChkAddress->setEnabled(check == CheckFrom || check == CheckSender);
    LblInfo[1]->setEnabled(check != CheckEvery);
    TxtContent->setEnabled(check != CheckEvery);
}

void FrmReply::CmdBrowseClick() {
    const QString path = prompts_.OpenFile(this, QStringLiteral("*.*|*.*"));
    // An empty path leaves the field alone, so a name typed earlier survives.
    if (!path.isEmpty()) TxtFile->setText(path);
}

// Disabled widgets are stored like the others, so a Forward rule keeps its reply options and a
// rule for every message keeps its value text. Name, type and account remain the manager's
// business.
void FrmReply::CmdOKClick() {
    rule_.CheckType = qint16(ChosenCheck());
    rule_.CheckAddress = CheckValue(ChkAddress);
    rule_.Content = TxtContent->text();
    rule_.Ask = CheckValue(ChkAsk);
    rule_.File = TxtFile->text();
    rule_.ReplyAll = CheckValue(ChkReplyAll);
    rule_.Quote = CheckValue(ChkQuote);
    rule_.PopUp = CheckValue(ChkPopUp);
    rule_.Equals = CheckValue(ChkEquals);
    accept();
}

}  // namespace kel
