/*
 * Runs a seven-step dialog that fills one element of the shared rule table. The table is the only
 * store between steps: ArrangeStep fills the widgets from the element, SaveStep writes the answer
 * on screen back, and Next and Back do both around a change of WizardStep. Leaving step 3 also
 * asks the caller's callback for the current message, which supplies a proposed value and the
 * account. The element stays marked deleted until Finish saves a copy of the table in which it is
 * active. The element must therefore be taken before a step is arranged, and a step stored before
 * the next is chosen.
 */
#include "rules/rule_wizard.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/widget_prompts.h"
#include "rules/rules_dialogs.h"
#include "text/window_helpers.h"

namespace kel {

namespace {

// The steps in between are plain numbers in ArrangeStep, SaveStep, the constructor's size loop and
// the skips of Next and Back, so inserting or moving a step means changing all of these together.
constexpr int kFirstStep = 1;
constexpr int kLastStep = 7;
// Finish is offered from this step on, and so always at the last one, whose text tells
// the user that the rule has been created.
constexpr int kFirstFinishStep = 5;

}  // namespace

// Element 0 is never returned, as 0 means that the list has no current line: with 3 elements in
// `messages`, the numbers 1 and 2 give a message, while 0, 3 and negative numbers give nullopt.
std::optional<MessageInfo> CurrentListMessage(int number, const MessageList& messages) {
    if (number < 1 || number >= messages.size()) return std::nullopt;
    return messages[number];
}

// An empty field still counts as a proposal: a message without a subject gives an empty string,
// which SaveStep stores over the old value, whereas nullopt leaves the stored value alone.
std::optional<QString> ProposedContent(int check, const MessageInfo& message) {
    switch (check) {
        case CheckSubject:
            return message.Subject;
        case CheckFrom:
            return message.FromAddress;
        case CheckSender:
            return message.SenderAddress;
        case CheckSize:
            return QString::number(message.Size);
        case CheckDate:
            return message.Date;
        default:
            return std::nullopt;
    }
}

// A result of 0 from ReusableElement means that there is none to reuse, since element 0 is the
// scratch rule. The table must already hold that element; in an empty one the new rule would
// itself land at 0. Appending leaves the indexes of the existing rules as they were.
int TakeWizardElement(RuleList& rules) {
    const int reused = ReusableElement(rules);
    if (reused != 0) return reused;
    RuleRecord fresh;
    // A default record has Deleted 0 and would become active as soon as step 1 stores a name; -1
    // keeps IsActive false while the rule is being filled.
    fresh.Deleted = -1;
    rules.append(fresh);
    return int(rules.size() - 1);
}

FrmRuleWizard::FrmRuleWizard(RuleList& rules, Prompts& prompts, const QString& rulesFile,
                             CurrentMessage currentMessage, QWidget* owner)
    : QDialog(owner),
      rules_(rules),
      prompts_(prompts),
      rulesFile_(rulesFile),
      currentMessage_(std::move(currentMessage)) {
    setObjectName(QStringLiteral("FrmRuleWizard"));
    setWindowTitle(tr("Rule Wizard"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    LblInfo = new QLabel(this);
    LblInfo->setObjectName(QStringLiteral("LblInfo"));
    TxtInfo = new QLineEdit(this);
    TxtInfo->setObjectName(QStringLiteral("TxtInfo"));
    TxtInfo->setMinimumWidth(TxtInfo->fontMetrics().averageCharWidth() * 36);
    LblInfo->setBuddy(TxtInfo);
    CmdBrowse = MakeButton(this, "CmdBrowse", tr("Bro&wse"));
    auto* textRow = new QHBoxLayout;
    textRow->addWidget(TxtInfo, 1);
    textRow->addWidget(CmdBrowse);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LblInfo);
    layout->addLayout(textRow);
    // Six buttons serve both step 2 (up to four captions) and step 3 (up to six). Sharing one
    // parent makes them exclusive, so checking one unchecks the others, hidden ones included.
    for (int i = 0; i < 6; ++i) {
        auto* option = new QRadioButton(this);
        option->setObjectName(QStringLiteral("OptType_%1").arg(i));
        OptType.append(option);
        layout->addWidget(option);
    }
    ChkAsk = new QCheckBox(tr("&Ask before processing?"), this);
    ChkAsk->setObjectName(QStringLiteral("ChkAsk"));
    layout->addWidget(ChkAsk);
    layout->addStretch(1);
    Line1 = new QFrame(this);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);
    layout->addWidget(Line1);
    CmdExit = MakeButton(this, "CmdExit", tr("E&xit"));
    CmdBack = MakeButton(this, "CmdBack", tr("< &Back"));
    CmdNext = MakeButton(this, "CmdNext", tr("&Next >"));
    CmdFinish = MakeButton(this, "CmdFinish", tr("&Finish!"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(CmdExit);
    buttons->addStretch(1);
    buttons->addWidget(CmdBack);
    buttons->addWidget(CmdNext);
    buttons->addWidget(CmdFinish);
    layout->addLayout(buttons);

    // Exit closes without SaveStep: the answer on screen is dropped, while answers stored by
    // earlier steps stay in the element, which is still marked deleted.
    connect(CmdExit, &QPushButton::clicked, this, &QWidget::close);
    connect(CmdBack, &QPushButton::clicked, this, &FrmRuleWizard::CmdBackClick);
    connect(CmdNext, &QPushButton::clicked, this, &FrmRuleWizard::CmdNextClick);
    connect(CmdFinish, &QPushButton::clicked, this, &FrmRuleWizard::CmdFinishClick);
    connect(CmdBrowse, &QPushButton::clicked, this, &FrmRuleWizard::CmdBrowseClick);
    InstallRulesHelp(this, kRuleWizardHelpPage);

    // Opening the window already changes the table. This has to come before the first ArrangeStep,
    // which reads the element through WizardRule.
    WizardRule = TakeWizardElement(rules_);
    WizardStep = kFirstStep;
    // The window takes the size of its largest step once, so that it does not jump from
    // step to step.
    QSize largest;
    // Trying out each step is harmless to the rule, because ArrangeStep only reads the element and
    // nothing is stored here.
    for (int step = kFirstStep; step <= kLastStep; ++step) {
        ArrangeStep(step);
        // A new rule starts as type 0, Delete, for which step 3 leaves out the sixth option. It is
        // shown for the measurement so that the window also has room for it once another type is
        // chosen.
        if (step == 3) OptType[CheckEvery]->show();
        // Drops the layout's cached sizes, so that the hint below is worked out from the widgets
        // this step shows.
        layout->invalidate();
        largest = largest.expandedTo(layout->totalSizeHint());
    }
    // The loop leaves the widgets at the last step; this brings back the first one.
    ArrangeStep(WizardStep);
    UpdateButtons();
    resize(largest);
}

// The index returned is stored directly as the RuleType or CheckType value. A hidden button does
// not count, even if still checked. isHidden looks at the button's own state, so the test does not
// depend on the window being on screen. Without a match the answer is 0, the first option.
int FrmRuleWizard::ChosenOption() const {
    for (int i = 0; i < OptType.size(); ++i)
        if (OptType[i]->isChecked() && !OptType[i]->isHidden()) return i;
    return 0;
}

// Fills the widgets from the element and writes nothing to it, so anything typed but not yet
// passed through SaveStep is lost here.
void FrmRuleWizard::ArrangeStep(int step) {
    TxtInfo->hide();
    CmdBrowse->hide();
    for (QRadioButton* option : OptType) option->hide();
    ChkAsk->hide();
    const RuleRecord& rule = Rule();
    QWidget* focus = TxtInfo;
    // The position of a caption is the enum value that SaveStep stores, so the captions must stay
    // in the order of RuleTypeValue and CheckTypeValue. Captions may only be dropped from the end.
    auto offer = [&](const QStringList& captions, int chosen) {
        for (int i = 0; i < captions.size(); ++i) {
            OptType[i]->setText(captions[i]);
            OptType[i]->show();
        }
        // For example, a Delete rule that still holds CheckEvery (5) gets five captions, 0 to 4,
        // so 5 is out of range and option 0, the subject, is checked.
        if (chosen < 0 || chosen >= captions.size()) chosen = 0;
        OptType[chosen]->setChecked(true);
        focus = OptType[chosen];
    };
    switch (step) {
        case 1:
            LblInfo->setText(tr("What name do you wish to call the new rule?"));
            TxtInfo->setText(rule.Name);
            TxtInfo->show();
            break;
        case 2:
            LblInfo->setText(tr("What will be the new rule type?"));
            offer({tr("&Delete"), tr("&Reply"), tr("F&orward"), tr("Redirec&t")}, rule.RuleType);
            break;
        case 3: {
            LblInfo->setText(tr("What to check?"));
            QStringList checks{tr("Check S&ubject"), tr("Check Fr&om"),
                               tr("Check S&ender"),  tr("Check S&ize"),
                               tr("Check Da&te"),    tr("&Proccess all messages")};
            // A Delete rule cannot act on every message; one that held that check from an
            // earlier type is offered the subject instead of a choice it cannot see.
            if (rule.RuleType == RuleDelete) checks.removeLast();
            offer(checks, rule.CheckType);
            break;
        }
        case 4: {
            QString prefix;
            switch (rule.RuleType) {
                case RuleReply:
                    prefix = tr("Reply to ");
                    break;
                case RuleForward:
                    prefix = tr("Forward ");
                    break;
                case RuleRedirect:
                    prefix = tr("Redirect ");
                    break;
                default:
                    prefix = tr("Delete ");
                    break;
            }
            QString what;
            switch (rule.CheckType) {
                case CheckSize:
                    what = tr("mail larger than (bytes):");
                    break;
                case CheckDate:
                    what = tr("mail dated before (date):");
                    break;
                case CheckFrom:
                case CheckSender:
                    what = tr("mail from (email address):");
                    break;
                default:
                    what = tr("mail which its subject Contains:");
                    break;
            }
            LblInfo->setText(prefix + what);
            TxtInfo->setText(rule.Content);
            TxtInfo->show();
            break;
        }
        case 5:
            switch (rule.RuleType) {
                case RuleForward:
                    LblInfo->setText(tr("Forward messages to (email addresses):"));
                    break;
                case RuleRedirect:
                    LblInfo->setText(tr("Redirect messages to (email addresses):"));
                    break;
                default:
                    LblInfo->setText(tr("Reply text is in this file:"));
                    CmdBrowse->show();
                    break;
            }
            TxtInfo->setText(rule.File);
            TxtInfo->show();
            break;
        case 6:
            LblInfo->setText(tr("Ask before processing?"));
            // Both 1 and -1 in a stored rule count as yes; leaving this step writes 1 for either.
            ChkAsk->setChecked(rule.Ask == 1 || rule.Ask == -1);
            ChkAsk->show();
            focus = ChkAsk;
            break;
        default:
            LblInfo->setText(
                CutForDisplay(tr("Thank you for creating a new rule.") + kCR + kCR +
                              tr("If you wish to change the rule behaviour in the future,") + kCR +
                              tr("please select Manage Rules from the Rules menu.")));
            focus = CmdFinish;
            break;
    }
    // With the text selected, typing replaces the stored or proposed value at once.
    if (focus == TxtInfo) TxtInfo->selectAll();
    focus->setFocus();
}

// The constructor calls ArrangeStep directly, so the title carries a step number only after the
// first Next or Back.
void FrmRuleWizard::ShowStep() {
    setWindowTitle(tr("Rule Wizard - Step %1").arg(WizardStep));
    ArrangeStep(WizardStep);
    // Laid out at once, not when the event loop gets to it, so the step is never drawn over
    // the previous one's geometry.
    layout()->activate();
}

void FrmRuleWizard::UpdateButtons() {
    CmdBack->setEnabled(WizardStep > kFirstStep);
    CmdNext->setEnabled(WizardStep < kLastStep);
    // A Delete rule skips step 5, so going forward it is first offered Finish at step 6; the other
    // types get it at step 5.
    CmdFinish->setEnabled(WizardStep >= kFirstFinishStep);
    // Enter moves on, and at the last step finishes.
    (CmdNext->isEnabled() ? CmdNext : CmdFinish)->setDefault(true);
    (CmdNext->isEnabled() ? CmdFinish : CmdNext)->setDefault(false);
}

// Next, Back and Finish all come through here, so moving back keeps the answer on screen too, and
// leaving step 3 backwards can also propose a value.
void FrmRuleWizard::SaveStep() {
    RuleRecord& rule = Rule();
    switch (WizardStep) {
        case 1:
            rule.Name = TxtInfo->text();
            break;
        case 2:
            rule.RuleType = qint16(ChosenOption());
            break;
        case 3: {
            const int check = ChosenOption();
            // The question of step 4 asks for an address.
            if (check == CheckFrom || check == CheckSender) rule.CheckAddress = 1;
            // Going back and forth must not overwrite what the user typed. With Content "invoice"
            // and the subject check kept, nothing changes; switching to CheckFrom replaces it with
            // the current message's From address. The test for empty Content covers a new rule,
            // whose CheckType is already 0, so that choosing the subject still proposes one.
            if (check != rule.CheckType || rule.Content.isEmpty()) {
                rule.CheckType = qint16(check);
                // An empty std::function throws when called, so a wizard made without a callback
                // counts as having no current message; Content and Account then stay as they are.
                const std::optional<ListedMessage> message =
                    currentMessage_ ? currentMessage_() : std::nullopt;
                if (message) {
                    if (const std::optional<QString> value = ProposedContent(check, message->Info))
                        rule.Content = *value;
                    // Set even when no value is proposed: a rule for every message still takes the
                    // account of the current one.
                    rule.Account = message->Account;
                }
            }
            break;
        }
        case 4:
            rule.Content = TxtInfo->text();
            break;
        case 5:
            rule.File = TxtInfo->text();
            break;
        case 6:
            rule.Ask = ChkAsk->isChecked() ? 1 : 0;
            break;
        default:
            break;
    }
}

void FrmRuleWizard::CmdNextClick() {
    if (WizardStep >= kLastStep) return;
    // Must come before the skips below, which read the type and check just stored.
    SaveStep();
    ++WizardStep;
    // The order of the two tests lets the skips chain. A Reply rule for every message goes from 3
    // to 5, as it has no value to compare; a Delete rule that checks the sender goes from 4 to 6,
    // as it has no file or targets.
    if (Rule().CheckType == CheckEvery && WizardStep == 4) WizardStep = 5;
    if (Rule().RuleType == RuleDelete && WizardStep == 5) WizardStep = 6;
    // Done before ShowStep because disabling a button that has the focus makes Qt move the focus
    // on; ShowStep then sets it last, to the widget of the new step.
    UpdateButtons();
    ShowStep();
}

void FrmRuleWizard::CmdBackClick() {
    if (WizardStep <= kFirstStep) return;
    SaveStep();
    --WizardStep;
    // The skips of Next in reverse order, so that they chain downwards: a Delete rule goes from 6
    // to 4, and a rule for every message from 5 to 3.
    if (Rule().RuleType == RuleDelete && WizardStep == 5) WizardStep = 4;
    if (Rule().CheckType == CheckEvery && WizardStep == 4) WizardStep = 3;
    UpdateButtons();
    ShowStep();
}

// Finishing at step 5 stores the file or targets and leaves Ask as the element holds it, which is
// 0 in a newly added element.
void FrmRuleWizard::CmdFinishClick() {
    SaveStep();
    // The rule is made active in a copy, as SaveRules writes only active elements and changes
    // `rules_` only on success. After a failure the element in `rules_` is still marked deleted
    // and the user can correct the answer and try again.
    RuleList finished = rules_;
    finished[WizardRule].Deleted = 0;
    if (!SaveRules(rulesFile_, finished, rules_, prompts_)) return;
    close();
}

// Changes only the text box; the path reaches the rule when the step is stored. An empty path
// leaves the text as it was.
void FrmRuleWizard::CmdBrowseClick() {
    const QString path = prompts_.OpenFile(this, QStringLiteral("*.*|*.*"));
    if (!path.isEmpty()) TxtInfo->setText(path);
}

// The QPointer turns null once the earlier window has been deleted, and a new wizard is then made.
// When one is still open, the other arguments are ignored and it keeps its step and answers.
FrmRuleWizard* OpenRuleWizard(QPointer<FrmRuleWizard> open, RuleList& rules, Prompts& prompts,
                              const QString& rulesFile,
                              FrmRuleWizard::CurrentMessage currentMessage, QWidget* owner) {
    FrmRuleWizard* wizard = open.data();
    if (!wizard)
        wizard = new FrmRuleWizard(rules, prompts, rulesFile, std::move(currentMessage), owner);
    wizard->show();
    wizard->raise();
    wizard->activateWindow();
    return wizard;
}

}  // namespace kel
