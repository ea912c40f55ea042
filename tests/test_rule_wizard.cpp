// The rule wizard as a user meets it: its steps and their skips, the values it proposes from
// the main list's current message, Exit and Finish, its reuse of a deleted element, and its
// life beside the rules manager in the main window. Also the keyboard, help and layout of
// every rules window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <algorithm>
#include <functional>

#include "app/help_window.h"
#include "mailbox/mail_check.h"
#include "mailbox/message_list_model.h"
#include "rules/rule_table.h"
#include "rules/rule_wizard.h"
#include "rules/rules_dialogs.h"
#include "support/rule_fixtures.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

// Takes the caption as its own copy, because remove changes the string in place. The ampersand
// marks the accelerator letter and is not shown to the user, so texts are compared without it.
QString Shown(QString caption) {
    return caption.remove(u'&');
}

// Sends a real mouse click, which a hidden or disabled button would not act on; the ASSERTs report
// such a button by name. They return from Click alone, so the calling test goes on.
void Click(QAbstractButton* button) {
    ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString();
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    const bool box = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
    // A check box or radio button can be wider than its caption, and a click on the empty part may
    // not count. The click therefore lands near the left edge, at 8 pixels, or at half the width
    // if the button is narrower than 16.
    const QPoint where = box ? QPoint(std::min(8, button->width() / 2), button->height() / 2)
                             : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, {}, where);
}

// Replaces the content by key presses. Typing over the selection would do for most texts; the
// separate Delete also empties the field when text is empty and keyClicks has nothing to send.
void Type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// The wizard uses one row of radio buttons for both the rule types and the checks, so what a step
// offers is told by which of them are visible and by their captions.
QStringList VisibleOptions(const FrmRuleWizard& w) {
    QStringList shown;
    for (QRadioButton* option : w.OptType)
        if (option->isVisible()) shown << Shown(option->text());
    return shown;
}

// From and Sender get different addresses and names, so that a proposal taken from the wrong pair
// is noticed. The Date keeps its leading blank, which the proposal for a date rule is expected to
// carry over.
MessageInfo Message(const QString& subject) {
    MessageInfo info;
    info.Subject = subject;
    info.FromAddress = "seller@shop.example";
    info.FromName = "Shop";
    info.SenderAddress = "relay@lists.example";
    info.SenderName = "Relay";
    info.Date = " 12 Mar 1998 10:30:00";
    info.Size = 4321;
    return info;
}

class RuleWizardTest : public ::testing::Test {
  public:
    // A wizard that a test left open goes before the fixture's members that were handed to it. If
    // it has closed and deleted itself, the QPointer is null and delete does nothing.
    void TearDown() override { delete wizard_.data(); }

    // Opens a wizard on rules_ whose proposals come from `list` and `messages_`.
    FrmRuleWizard& Open() {
        // The window has no parent and deletes itself after closing, so it has to come from new.
        // The tests that open wizards in a loop close the old one before the pointer is
        // overwritten.
        wizard_ = new FrmRuleWizard(
            rules_, prompts_, file_,
            [this]() -> std::optional<ListedMessage> {
                // Reads current_ and messages_ at the moment of the call, so a proposal follows
                // the list as it stands then, not as it stood when the wizard opened.
                if (auto m = CurrentListMessage(current_, messages_)) return ListedMessage{*m, {}};
                return std::nullopt;
            },
            nullptr);
        wizard_->show();
        return *wizard_;
    }

    // Lists the messages as a check does, numbered from 1; the main list's current line is
    // that of row `currentRow` (from 0; -1: none).
    void ListMessages(const QList<MessageInfo>& messages, int currentRow) {
        // Element 0 is a filler that keeps list index and message number the same, from 1.
        messages_ = MessageList{MessageInfo{}};
        for (const MessageInfo& m : messages) messages_.append(m);
        // Row 1 of two messages gives number 2; a row outside the list gives 0, no current line.
        current_ = currentRow >= 0 && currentRow < messages.size() ? currentRow + 1 : 0;
    }

    // From step 1 to the step after 3: a name, the type and the check.
    void AnswerFirstSteps(FrmRuleWizard& w, const QString& name, int type, int check) {
        // Ends at step 4, or at step 5 for CheckEvery, which has no value to ask for. OptType is
        // indexed by the rule type at step 2 and by the check at step 3.
        Type(w.TxtInfo, name);
        Click(w.CmdNext);
        Click(w.OptType[type]);
        Click(w.CmdNext);
        Click(w.OptType[check]);
        Click(w.CmdNext);
    }

    // Has to stand before file_, whose initializer uses it: members are initialized in the order
    // of their declaration.
    QTemporaryDir dir_;
    QString file_ = dir_.filePath("kelvadon.rul");
    // As in the message list, element 0 is a filler, so the first rule a wizard adds is element 1.
    RuleList rules_{RuleRecord{}};
    MessageList messages_{MessageInfo{}};
    int current_ = 0;  // the number of the main list's current line, 0 for none
    ScriptedPrompts prompts_;
    // Becomes null when the window is destroyed, which is how the tests see that it deleted
    // itself.
    QPointer<FrmRuleWizard> wizard_;
};

TEST_F(RuleWizardTest, StepPathsFollowTheTypeAndTheCheck) {
    const struct {
        qint16 type;
        int check;
        // Two steps can drop out. Step 4 asks for the value to compare and is skipped for
        // CheckEvery; step 5 asks for the reply file or the addresses and is skipped for Delete.
        // Delete with CheckSubject therefore goes from 4 to 6 and Reply with CheckEvery from 3 to
        // 5, and Back has to take the same way.
        QList<int> forward;  // the steps shown, from the first by Next
        QList<int> back;     // and back from the last by Back
    } cases[] = {
        {RuleDelete, CheckSubject, {1, 2, 3, 4, 6, 7}, {7, 6, 4, 3, 2, 1}},
        {RuleDelete, CheckFrom, {1, 2, 3, 4, 6, 7}, {7, 6, 4, 3, 2, 1}},
        {RuleReply, CheckEvery, {1, 2, 3, 5, 6, 7}, {7, 6, 5, 3, 2, 1}},
        {RuleReply, CheckDate, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}},
        {RuleForward, CheckSize, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}},
        {RuleRedirect, CheckEvery, {1, 2, 3, 5, 6, 7}, {7, 6, 5, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " check " << c.check);
        // Without a fresh list the next wizard would take over the deleted element that the last
        // one left, and start from its answers.
        rules_ = RuleList{RuleRecord{}};
        FrmRuleWizard& w = Open();
        EXPECT_EQ(w.windowTitle(), "Rule Wizard");
        // Finish opens at step 5 and stays open up to the end, so for a Delete rule, which skips
        // step 5, it opens at 6.
        auto expectButtons = [&](int step) {
            EXPECT_EQ(w.WizardStep, step);
            EXPECT_EQ(w.CmdBack->isEnabled(), step > 1) << step;
            EXPECT_EQ(w.CmdNext->isEnabled(), step < 7) << step;
            EXPECT_EQ(w.CmdFinish->isEnabled(), step >= 5) << step;
            EXPECT_TRUE(w.CmdExit->isEnabled());
        };
        expectButtons(1);
        QList<int> forward{w.WizardStep};
        while (w.WizardStep < 7) {
            if (w.WizardStep == 2) Click(w.OptType[c.type]);
            if (w.WizardStep == 3) {
                EXPECT_EQ(w.OptType[CheckEvery]->isVisible(), c.type != RuleDelete);
                Click(w.OptType[c.check]);
            }
            Click(w.CmdNext);
            forward << w.WizardStep;
            EXPECT_EQ(w.windowTitle(), QString("Rule Wizard - Step %1").arg(w.WizardStep));
            expectButtons(w.WizardStep);
        }
        EXPECT_EQ(forward, c.forward);
        QList<int> back{w.WizardStep};
        while (w.WizardStep > 1) {
            Click(w.CmdBack);
            back << w.WizardStep;
            expectButtons(w.WizardStep);
        }
        EXPECT_EQ(back, c.back);
        // Read after the whole way back to step 1, so this also shows that going back loses
        // neither answer.
        EXPECT_EQ(rules_[w.WizardRule].RuleType, c.type);
        EXPECT_EQ(rules_[w.WizardRule].CheckType, c.check);
        w.close();
    }
}

TEST_F(RuleWizardTest, EachStepAsksItsQuestion) {
    FrmRuleWizard& w = Open();
    EXPECT_EQ(w.LblInfo->text(), "What name do you wish to call the new rule?");
    EXPECT_TRUE(w.TxtInfo->isVisible());
    EXPECT_TRUE(VisibleOptions(w).isEmpty());
    EXPECT_FALSE(w.ChkAsk->isVisible());
    EXPECT_FALSE(w.CmdBrowse->isVisible());
    Click(w.CmdNext);
    EXPECT_EQ(w.LblInfo->text(), "What will be the new rule type?");
    EXPECT_EQ(VisibleOptions(w), (QStringList{"Delete", "Reply", "Forward", "Redirect"}));
    EXPECT_TRUE(w.OptType[RuleDelete]->isChecked());
    EXPECT_FALSE(w.TxtInfo->isVisible());
    Click(w.OptType[RuleReply]);
    Click(w.CmdNext);
    EXPECT_EQ(w.LblInfo->text(), "What to check?");
    EXPECT_EQ(VisibleOptions(w),
              (QStringList{"Check Subject", "Check From", "Check Sender", "Check Size",
                           "Check Date", "Proccess all messages"}));
    // Steps 4 and 5 are checked in their own table; 6 and 7 here.
    Click(w.OptType[CheckEvery]);
    // CheckEvery skips step 4, so the first Next leads from 3 to 5 and the second to 6.
    Click(w.CmdNext);
    Click(w.CmdNext);
    EXPECT_EQ(w.WizardStep, 6);
    EXPECT_EQ(w.LblInfo->text(), "Ask before processing?");
    EXPECT_TRUE(w.ChkAsk->isVisible());
    EXPECT_EQ(Shown(w.ChkAsk->text()), "Ask before processing?");
    EXPECT_FALSE(w.ChkAsk->isChecked());
    EXPECT_FALSE(w.TxtInfo->isVisible());
    Click(w.CmdNext);
    EXPECT_EQ(w.LblInfo->text(),
              "Thank you for creating a new rule.\n\n"
              "If you wish to change the rule behaviour in the future,\n"
              "please select Manage Rules from the Rules menu.");
    EXPECT_FALSE(w.TxtInfo->isVisible());
    EXPECT_FALSE(w.ChkAsk->isVisible());
    EXPECT_TRUE(VisibleOptions(w).isEmpty());
    EXPECT_TRUE(w.Line1->isVisible());
    EXPECT_TRUE(w.CmdFinish->isDefault());
}

TEST_F(RuleWizardTest, ValueAndTargetQuestionsFollowTheRule) {
    const struct {
        qint16 type;
        int check;
        const char* step4;
        const char* step5;  // "" for none
    } cases[] = {
        {RuleDelete, CheckSubject, "Delete mail which its subject Contains:", ""},
        {RuleDelete, CheckSize, "Delete mail larger than (bytes):", ""},
        {RuleReply, CheckFrom,
         "Reply to mail from (email address):", "Reply text is in this file:"},
        {RuleReply, CheckDate, "Reply to mail dated before (date):", "Reply text is in this file:"},
        {RuleForward, CheckSender,
         "Forward mail from (email address):", "Forward messages to (email addresses):"},
        {RuleRedirect, CheckSubject,
         "Redirect mail which its subject Contains:", "Redirect messages to (email addresses):"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step4);
        rules_ = RuleList{RuleRecord{}};
        FrmRuleWizard& w = Open();
        AnswerFirstSteps(w, "R", c.type, c.check);
        EXPECT_EQ(w.WizardStep, 4);
        EXPECT_EQ(w.LblInfo->text(), c.step4);
        EXPECT_TRUE(w.TxtInfo->isVisible());
        EXPECT_FALSE(w.CmdBrowse->isVisible());
        Click(w.CmdNext);
        // An empty step5 text marks a type without that step; its first character is then the
        // closing zero, and Next leads from 4 to 6.
        if (*c.step5) {
            EXPECT_EQ(w.WizardStep, 5);
            EXPECT_EQ(w.LblInfo->text(), c.step5);
            EXPECT_TRUE(w.TxtInfo->isVisible());
            EXPECT_EQ(w.CmdBrowse->isVisible(), c.type == RuleReply);
        } else {
            EXPECT_EQ(w.WizardStep, 6);
        }
        w.close();
    }
}

TEST_F(RuleWizardTest, ProposesTheValueOfTheCurrentMessage) {
    const struct {
        int check;
        const char* proposed;
        qint16 checkAddress;
    } cases[] = {
        {CheckSubject, "Cheap watches", 0},      {CheckFrom, "seller@shop.example", 1},
        {CheckSender, "relay@lists.example", 1}, {CheckSize, "4321", 0},
        {CheckDate, " 12 Mar 1998 10:30:00", 0},
    };
    // Makes the second message current, so a proposal of First would show that the wizard took the
    // top of the list instead.
    ListMessages({Message("First"), Message("Cheap watches")}, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        rules_ = RuleList{RuleRecord{}};
        FrmRuleWizard& w = Open();
        AnswerFirstSteps(w, "R", RuleReply, c.check);
        EXPECT_EQ(w.TxtInfo->text(), c.proposed);
        EXPECT_EQ(rules_[w.WizardRule].CheckAddress, c.checkAddress);
        w.close();
    }
}

TEST_F(RuleWizardTest, AValueTypedInStep4OutlivesAReturnToTheSameCheck) {
    ListMessages({Message("Cheap watches")}, 0);
    FrmRuleWizard& w = Open();
    AnswerFirstSteps(w, "R", RuleDelete, CheckFrom);
    EXPECT_EQ(w.TxtInfo->text(), "seller@shop.example");
    Type(w.TxtInfo, "other@shop.example");
    Click(w.CmdBack);
    EXPECT_TRUE(w.OptType[CheckFrom]->isChecked());
    Click(w.CmdNext);
    EXPECT_EQ(w.TxtInfo->text(), "other@shop.example");
    // Another check proposes again.
    Click(w.CmdBack);
    Click(w.OptType[CheckSize]);
    Click(w.CmdNext);
    EXPECT_EQ(w.TxtInfo->text(), "4321");
    EXPECT_EQ(rules_[w.WizardRule].CheckAddress, 1) << "set by the From check, and kept";
}

TEST_F(RuleWizardTest, NoProposalWithoutACurrentListedMessage) {
    const struct {
        const char* what;
        // Takes the fixture as RuleWizardTest, which works because its members are public: the
        // test body is a derived class and could not reach protected members through a reference
        // to the base.
        std::function<void(RuleWizardTest&)> arrange;
    } cases[] = {
        {"empty list", [](RuleWizardTest& t) { t.ListMessages({}, -1); }},
        {"no current line", [](RuleWizardTest& t) { t.ListMessages({Message("S")}, -1); }},
        {"line without a record",
         [](RuleWizardTest& t) {
             t.ListMessages({Message("S")}, 0);
             // The list has just the numbers 0 and 1, so 7 has no record behind it.
             t.current_ = 7;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*this);
        EXPECT_FALSE(CurrentListMessage(current_, messages_).has_value());
        rules_ = RuleList{RuleRecord{}};
        FrmRuleWizard& w = Open();
        AnswerFirstSteps(w, "R", RuleDelete, CheckSubject);
        EXPECT_EQ(w.TxtInfo->text(), "");
        w.close();
    }
}

TEST_F(RuleWizardTest, ExitAtAnyStepLeavesNoActiveRule) {
    const struct {
        // No option is touched, so the wizard stays with Delete and Check Subject: 3 presses reach
        // step 4, and 5 reach step 7 because step 5 is skipped.
        int steps;  // Next presses before leaving
        const char* how;
    } cases[] = {{0, "Exit"}, {3, "Exit"}, {5, "Exit"}, {3, "Esc"}, {5, "close"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.how << " after " << c.steps);
        rules_ = RuleList{RuleRecord{}, Rule("Kept", 0, 0, "x")};
        FrmRuleWizard& w = Open();
        Type(w.TxtInfo, "Unfinished");
        for (int i = 0; i < c.steps; ++i) Click(w.CmdNext);
        // Read before leaving, since w is gone once the window has deleted itself.
        const int element = w.WizardRule;
        if (QString(c.how) == "Exit") {
            Click(w.CmdExit);
        } else if (QString(c.how) == "Esc") {
            QTest::keyClick(&w, Qt::Key_Escape);
        } else {
            w.close();
        }
        // Runs the event loop, where the deletion takes place after the window has closed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard_.isNull(); }, 2000))
            << "the window deletes itself";
        ASSERT_EQ(rules_.size(), 3);
        EXPECT_EQ(element, 2);
        // A Deleted of -1 marks the element, which stays in the list, so the numbers of other
        // rules do not move.
        EXPECT_EQ(rules_[2].Deleted, -1);
        EXPECT_TRUE(rules_[1].IsActive());
        EXPECT_EQ(std::count_if(rules_.begin(), rules_.end(),
                                [](const RuleRecord& r) { return r.IsActive(); }),
                  1);
    }
}

TEST_F(RuleWizardTest, FinishStoresTheInputOnScreen) {
    const struct {
        // Finish at step 5 has to take the file name straight from the field, as no Next has
        // stored it. From step 6 on the check box has been clicked too, hence Ask is 1 there and 0
        // in the first row.
        int finishStep;
        const char* file;  // typed at step 5
    } cases[] = {{5, "/home/me/reply.txt"}, {6, "/home/me/other.txt"}, {7, "/x.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finishStep);
        rules_ = RuleList{RuleRecord{}};
        ListMessages({Message("Hello")}, 0);
        FrmRuleWizard& w = Open();
        AnswerFirstSteps(w, "Answer", RuleReply, CheckSubject);
        Type(w.TxtInfo, "Hello there");
        Click(w.CmdNext);
        Type(w.TxtInfo, c.file);
        if (c.finishStep >= 6) {
            Click(w.CmdNext);
            Click(w.ChkAsk);
        }
        if (c.finishStep == 7) Click(w.CmdNext);
        EXPECT_EQ(w.WizardStep, c.finishStep);
        const int element = w.WizardRule;
        Click(w.CmdFinish);
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard_.isNull(); }, 2000));
        RuleRecord expected = Rule("Answer", RuleReply, CheckSubject, "Hello there");
        expected.File = c.file;
        expected.Ask = c.finishStep >= 6 ? 1 : 0;
        EXPECT_EQ(rules_[element], expected);
        EXPECT_TRUE(rules_[element].IsActive());
        // Written at once: the rule outlives a restart.
        EXPECT_EQ(LoadRules(file_), (RuleList{RuleRecord{}, expected}));
        EXPECT_TRUE(prompts_.Messages().isEmpty());
    }
}

TEST_F(RuleWizardTest, AFinishThatCannotBeSavedIsToldAndLeavesTheRuleUnfinished) {
    // As the rules manager's OK: the reason is shown, the wizard stays open, and neither the
    // table nor the file has the rule; a later Finish that can save does.
    const QString tooLong(kRuleTextBytes, u'x');
    const struct {
        const char* what;
        QString targets;     // typed at step 5
        bool folderInPlace;  // a folder where the rules file belongs
        QString told;        // the start of the error
    } cases[] = {
        {"texts too long", tooLong, false, "The rule \"Onward\" is too long to be stored"},
        {"file not writable", "fw@example.org", true, "The rules could not be saved in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompts_.Clear();
        QTemporaryDir dir;
        // A folder of its own for each round, because the final Finish of a round writes the file,
        // and the next round expects none after its failed attempt.
        file_ = dir.filePath("kelvadon.rul");
        if (c.folderInPlace) {
            ASSERT_TRUE(QDir(dir.path()).mkpath("kelvadon.rul/x"));
        }
        rules_ = RuleList{RuleRecord{}};
        FrmRuleWizard& w = Open();
        // CheckEvery leads straight to step 5, where the addresses are typed and Finish is
        // enabled.
        AnswerFirstSteps(w, "Onward", RuleForward, CheckEvery);
        Type(w.TxtInfo, c.targets);
        Click(w.CmdFinish);

        ASSERT_EQ(prompts_.Messages().size(), 1);
        EXPECT_TRUE(prompts_.MessageTexts()[0].startsWith(c.told))
            << prompts_.MessageTexts()[0].toStdString();
        EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Critical);
        EXPECT_EQ(prompts_.Beeps(), 1);
        EXPECT_TRUE(w.isVisible());
        // The rule has to stay marked as deleted until it is saved, or it would be active in
        // memory without being in the file.
        EXPECT_EQ(rules_[w.WizardRule].Deleted, -1);
        EXPECT_FALSE(QFileInfo(file_).isFile());

        // Put right, the next Finish saves it.
        if (c.folderInPlace) {
            ASSERT_TRUE(QDir(file_).removeRecursively());
        }
        Type(w.TxtInfo, "fw@example.org");
        const int element = w.WizardRule;
        Click(w.CmdFinish);
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard_.isNull(); }, 2000));
        EXPECT_TRUE(rules_[element].IsActive());
        EXPECT_EQ(LoadRules(file_).size(), 2);
    }
}

TEST_F(RuleWizardTest, BrowseFillsTheReplyTextFile) {
    FrmRuleWizard& w = Open();
    AnswerFirstSteps(w, "R", RuleReply, CheckEvery);
    EXPECT_EQ(w.WizardStep, 5);
    prompts_.AnswerNextFile("/home/me/My Reply.txt");
    Click(w.CmdBrowse);
    EXPECT_EQ(w.TxtInfo->text(), "/home/me/My Reply.txt");
    // No answer is queued for this second dialog, which makes it count as cancelled.
    Click(w.CmdBrowse);
    EXPECT_EQ(w.TxtInfo->text(), "/home/me/My Reply.txt") << "a cancelled dialog changes nothing";
    EXPECT_EQ(prompts_.FileFilters(), (QStringList{"*.*|*.*", "*.*|*.*"}));
    Click(w.CmdNext);
    EXPECT_EQ(rules_[w.WizardRule].File, "/home/me/My Reply.txt");
}

// From step 5, Back twice leads to step 2, since step 4 is skipped. After the change to Delete the
// earlier check is no longer offered, so the wizard has to fall back to Check Subject; kept
// unseen, it would give a Delete rule that matches no message, as RuleTestPasses refuses that
// pair.
TEST_F(RuleWizardTest, ADeleteRuleNeverKeepsTheHiddenEveryMessageCheck) {
    FrmRuleWizard& w = Open();
    AnswerFirstSteps(w, "R", RuleReply, CheckEvery);
    Click(w.CmdBack);
    Click(w.CmdBack);
    Click(w.OptType[RuleDelete]);
    Click(w.CmdNext);
    EXPECT_FALSE(w.OptType[CheckEvery]->isVisible());
    EXPECT_TRUE(w.OptType[CheckSubject]->isChecked());
    Click(w.CmdNext);
    EXPECT_EQ(w.WizardStep, 4);
    EXPECT_EQ(rules_[w.WizardRule].CheckType, CheckSubject);
}

// ---------------------------------------------------------------------------------------
// Beside the rules manager and the main window.

class WizardAndManagerTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        MakeWindow();
    }
    // Looks among the window's children after the menu action, so a second call finds the wizard
    // that is already open; the result is null if there is none.
    FrmRuleWizard* OpenWizard() {
        window->MnuRulesWizard->trigger();
        return window->findChild<FrmRuleWizard*>();
    }
    // Runs the manager from the menu with `act` as the user.
    void Manage(const std::function<void(FrmRules&)>& act) {
        // The handler has to be set before the trigger, which returns when the manager has closed.
        // The cast relies on the manager being the next modal window.
        prompts.OnNextModal([act](QWidget& w) {
            act(static_cast<FrmRules&>(w));
            return 0;
        });
        window->MnuRulesManage->trigger();
    }
};

TEST_F(WizardAndManagerTest, WizardReusesARuleDeletedInTheManagerAndProposesItsValues) {
    RuleRecord old = Rule("Old", RuleReply, CheckFrom, "a@example.com");
    old.File = "/home/me/reply.txt";
    old.Ask = 1;
    ASSERT_TRUE(SaveRules(RulesFilePath(), {RuleRecord{}, Rule("Keep", 0, 0, "x"), old}));
    window->Rules() = LoadRules(RulesFilePath());
    // A listed message would propose other values; the deleted rule's own are kept.
    window->Session().Messages = MessageList{MessageInfo{}, Message("Other")};
    window->AddListLine(1, false);
    window->ListModel().Flush();
    SetCurrentListRow(*window, 0);

    Manage([](FrmRules& m) {
        // List rows start at 0 and leave out the filler, so row 1 is element 2, Old.
        m.LstRules->setCurrentRow(1);
        m.CmdDelete->click();
        m.CmdOK->click();
    });
    // Loading the file now gives the filler and Keep, while the list in memory still holds the
    // deleted element, which the wizard then reuses as element 2 with its old answers.
    ASSERT_EQ(LoadRules(RulesFilePath()).size(), 2);

    FrmRuleWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->isModal());
    EXPECT_EQ(w->WizardRule, 2);
    EXPECT_EQ(window->Rules().size(), 3);
    EXPECT_EQ(w->TxtInfo->text(), "Old");
    Click(w->CmdNext);
    EXPECT_TRUE(w->OptType[RuleReply]->isChecked());
    Click(w->CmdNext);
    EXPECT_TRUE(w->OptType[CheckFrom]->isChecked());
    Click(w->CmdNext);
    EXPECT_EQ(w->TxtInfo->text(), "a@example.com");
    Click(w->CmdNext);
    EXPECT_EQ(w->TxtInfo->text(), "/home/me/reply.txt");
    Click(w->CmdNext);
    EXPECT_TRUE(w->ChkAsk->isChecked());
    Click(w->CmdFinish);
    EXPECT_TRUE(window->Rules()[2].IsActive());
    const RuleList stored = LoadRules(RulesFilePath());
    ASSERT_EQ(stored.size(), 3) << "Finish writes the file";
    EXPECT_EQ(stored[2].Name, "Old");
}

TEST_F(WizardAndManagerTest, ManagersNewRuleLeavesTheWizardsElementAlone) {
    window->Rules() = RuleList{RuleRecord{}, Rule("Keep", 0, 0, "x")};
    FrmRuleWizard* w = OpenWizard();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->WizardRule, 2);
    Type(w->TxtInfo, "From the wizard");
    Click(w->CmdNext);
    EXPECT_EQ(OpenWizard(), w) << "one wizard at a time";
    EXPECT_EQ(window->findChildren<FrmRuleWizard*>().size(), 1);

    // The wizard's element is marked as deleted while it is unfinished. The manager's New must not
    // take it for a free one, so its rule becomes element 3.
    Manage([this](FrmRules& m) {
        prompts.AnswerNextInput("From the manager");
        m.CmdNew->click();
        m.CmdOK->click();
    });
    ASSERT_EQ(window->Rules().size(), 4);
    EXPECT_EQ(window->Rules()[3].Name, "From the manager");
    EXPECT_EQ(window->Rules()[2].Name, "From the wizard");
    EXPECT_EQ(window->Rules()[2].Deleted, -1);

    // The wizard goes on with its own element.
    Click(w->CmdNext);
    Click(w->CmdNext);
    Click(w->CmdNext);
    // From step 2, three presses lead over 3 and 4 to 6, where Finish is enabled.
    Click(w->CmdFinish);
    EXPECT_TRUE(window->Rules()[2].IsActive());
    EXPECT_EQ(window->Rules()[3].Name, "From the manager");
    EXPECT_TRUE(prompts.UnexpectedModals().isEmpty());
}

// ---------------------------------------------------------------------------------------
// Keyboard, help and layout.

TEST_F(RuleWizardTest, TabOrderAndF1) {
    FrmRuleWizard& w = Open();
    AnswerFirstSteps(w, "R", RuleReply, CheckEvery);  // step 5: text, Browse
    // Key focus belongs to the active window; without this, focusWidget could be null.
    QApplication::setActiveWindow(&w);
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Six Tab presses over six controls come back to the first, which shows that the circle closes
    // and holds nothing else.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, (QStringList{"TxtInfo", "CmdBrowse", "CmdExit", "CmdBack", "CmdNext",
                                    "CmdFinish", "TxtInfo"}));
    QTest::keyClick(&w, Qt::Key_F1);
    auto* help = w.findChild<HelpWindow*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->CurrentPage(), "rule_wizard.html");
    EXPECT_TRUE(help->Browser->toPlainText().contains("Proccess all messages"));
}

// Every visible control of `window` has at least the room its content asks for, lies inside
// the window and overlaps no other control.
void ExpectReadable(QWidget* window) {
    QList<QWidget*> controls;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Child windows are left out, since they have a place of their own on the screen and are
        // not part of this layout.
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
            qobject_cast<QLineEdit*>(w) || qobject_cast<QListWidget*>(w))
            controls << w;
    }
    ASSERT_FALSE(controls.isEmpty());
    for (QWidget* w : controls) {
        SCOPED_TRACE(w->objectName().toStdString());
        // Text fields and lists can scroll, so their minimum is enough; labels and buttons need
        // the full hint or their caption is cut off.
        const QSize need = qobject_cast<QLineEdit*>(w) || qobject_cast<QListWidget*>(w)
                               ? w->minimumSizeHint()
                               : w->sizeHint();
        EXPECT_GE(w->width(), need.width());
        EXPECT_GE(w->height(), need.height());
        // Controls can have different parents, so their places are brought into the window's
        // coordinates before they are compared.
        const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(window->rect().contains(inWindow));
        for (QWidget* other : controls) {
            // A control lies inside its ancestors by design, so such pairs do not count as
            // overlapping.
            if (other == w || other->isAncestorOf(w) || w->isAncestorOf(other)) continue;
            const QRect otherRect(other->mapTo(window, QPoint(0, 0)), other->size());
            EXPECT_FALSE(inWindow.intersects(otherRect)) << other->objectName().toStdString();
        }
    }
}

// The accelerator letters of the visible captions of `window`, lower case.
QStringList Accelerators(QWidget* window) {
    QStringList letters;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
        // In a label the ampersand makes an accelerator only if there is a buddy to take the
        // focus.
        if (auto* label = qobject_cast<QLabel*>(w); label && label->buddy()) text = label->text();
        const qsizetype at = text.indexOf(u'&');
        if (at >= 0 && at + 1 < text.size()) letters << text.mid(at + 1, 1).toLower();
    }
    return letters;
}

void ExpectUniqueAccelerators(QWidget* window) {
    // The set drops repeats: letters c, n, c give 2 against 3 and fail.
    const QStringList letters = Accelerators(window);
    EXPECT_EQ(QSet<QString>(letters.begin(), letters.end()).size(), letters.size())
        << letters.join(u' ').toStdString();
}

TEST(RulesWindowsKeyboard, EveryAcceleratorOfAWindowIsItsOwn) {
    ScriptedPrompts prompts;
    RuleList rules{RuleRecord{}, Rule("A", 0, 0, "x")};
    FrmRules manager(rules, prompts, "/nonexistent/kelvadon.rul", 0, nullptr);
    manager.show();
    ExpectUniqueAccelerators(&manager);
    // The exact count catches a caption that lost its accelerator, which the test for repeats
    // would not notice.
    EXPECT_EQ(Accelerators(&manager).size(), 9);  // with "For a&ccount:"
    RuleRecord del = Rule("D", RuleDelete, CheckFrom, "x");
    FrmDelete deleteEditor(del, nullptr);
    deleteEditor.show();
    ExpectUniqueAccelerators(&deleteEditor);
    EXPECT_EQ(Accelerators(&deleteEditor).size(), 8);
    RuleRecord reply = Rule("R", RuleReply, CheckFrom, "x");
    FrmReply replyEditor(reply, prompts, nullptr);
    replyEditor.show();
    ExpectUniqueAccelerators(&replyEditor);
    EXPECT_EQ(Accelerators(&replyEditor).size(), 15);
    auto* wizard = new FrmRuleWizard(rules, prompts, "/nonexistent/kelvadon.rul", {}, nullptr);
    wizard->show();
    for (int step = 1; step <= 7; ++step) {
        SCOPED_TRACE(step);
        ExpectUniqueAccelerators(wizard);
        // With Reply and the first check no step is skipped, so six presses reach step 7 and the
        // counter matches the wizard's step.
        if (step == 2) Click(wizard->OptType[RuleReply]);
        if (step < 7) Click(wizard->CmdNext);
    }
    delete wizard;
}

TEST(RulesWindowsLayout, ReadableAtSmallAndLargeFonts) {
    // The font belongs to the whole application and is put back at the end, or later tests would
    // run with 26 points.
    const QFont original = QApplication::font();
    for (const int points : {7, 26}) {
        SCOPED_TRACE(points);
        QFont font = original;
        font.setPointSize(points);
        QApplication::setFont(font);
        ScriptedPrompts prompts;
        RuleList rules{RuleRecord{}, Rule("A rule with a longer name", 0, 0, "x")};
        RuleRecord forward = Rule("F", RuleForward, CheckFrom, "x");
        RuleRecord reply = Rule("R", RuleReply, CheckSubject, "x");
        RuleRecord del = Rule("D", RuleDelete, CheckSubject, "x");
        {
            FrmRules manager(rules, prompts, "/nonexistent/kelvadon.rul", 0, nullptr);
            manager.show();
            SCOPED_TRACE("FrmRules");
            ExpectReadable(&manager);
        }
        {
            FrmDelete editor(del, nullptr);
            editor.show();
            SCOPED_TRACE("FrmDelete");
            ExpectReadable(&editor);
            // Every caption of the value field fits without moving anything.
            const QSize before = editor.size();
            Click(editor.OptType[CheckFrom]);
            EXPECT_EQ(editor.size(), before);
            ExpectReadable(&editor);
        }
        for (RuleRecord* rule : {&reply, &forward}) {
            FrmReply editor(*rule, prompts, nullptr);
            editor.show();
            SCOPED_TRACE(editor.windowTitle().toStdString());
            ExpectReadable(&editor);
        }
        auto* wizard = new FrmRuleWizard(rules, prompts, "/nonexistent/kelvadon.rul", {}, nullptr);
        wizard->show();
        // The size at step 1 is the measure for the later ones; choosing Reply brings in step 5
        // with its Browse button as well.
        const QSize first = wizard->size();
        for (int step = 1; step < 7; ++step) {
            if (step == 2) Click(wizard->OptType[RuleReply]);
            Click(wizard->CmdNext);
            SCOPED_TRACE(wizard->windowTitle().toStdString());
            ExpectReadable(wizard);
            EXPECT_EQ(wizard->size(), first) << "the window keeps its size from step to step";
        }
        delete wizard;
    }
    QApplication::setFont(original);
}

}  // namespace
