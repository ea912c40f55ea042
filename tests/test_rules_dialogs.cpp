// The rules manager and the two rule editors as a user meets them: clicks on the list, the
// type options and the buttons, typing into the fields, and the input boxes and file dialog
// answered through the scripted prompts. The rules file lives in a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <algorithm>
#include <functional>

#include "app/help_window.h"
#include "rules/rule_table.h"
#include "rules/rules_dialogs.h"
#include "support/rule_fixtures.h"
#include "support/qt_printers.h"
#include "support/scripted_prompts.h"

using namespace kel;
using namespace kel::test;

namespace {

// A caption as the user reads it: without the accelerator marks.
QString Shown(const QString& caption) {
    // Works on a copy, since remove() edits the string in place. It takes out every ampersand, so
    // the expected captions in the tests are written without any.
    QString text = caption;
    return text.remove(u'&');
}
QString Shown(const QAbstractButton* button) {
    return Shown(button->text());
}
QString Shown(const QLabel* label) {
    return Shown(label->text());
}

// A mouse click where the button reacts: for check boxes and option buttons, which a layout
// may make wider than their caption, on the box at the left.
void Click(QAbstractButton* button) {
    // A fatal assertion leaves just this helper. The failure is recorded and the calling test goes
    // on without the click, so later expectations in the same test may fail as a consequence.
    ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString();
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    const bool box = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
    // Half the width caps the offset for a very narrow button. A check box 200 wide is clicked at
    // x = 8, one 10 wide at x = 5. The middle of a wide check box could lie to the right of its
    // caption, where a click has no effect.
    const QPoint where = box ? QPoint(std::min(8, button->width() / 2), button->height() / 2)
                             : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, {}, where);
}

// `row` counts lines of the list from 0, while the rules in the table start at element 1. In a
// freshly loaded table without deletions, row r therefore shows element r + 1.
void ClickRow(QListWidget* list, int row) {
    ASSERT_LT(row, list->count());
    // visualItemRect() is given in viewport coordinates, so the event has to go to the viewport
    // and not to the list widget itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

// Replaces the text of `field` by typing `text`.
void Type(QLineEdit* field, const QString& text) {
    // Focus, select, delete, then type: the Delete key empties the field even when `text` is
    // empty, and the keys run through the field's own input handling as they would for a user.
    // Blanks at either end of `text` are typed too.
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// The captions in display order, which can differ from the order of the table once a deleted
// element has been reused.
QStringList Lines(const QListWidget* list) {
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) lines << list->item(row)->text();
    return lines;
}

// A reply rule with every field set to something other than its default.
RuleRecord FullReplyRule(const QString& name) {
    // Several tests depend on these exact values: the reply type and the file path must survive or
    // vanish as they expect, and each option that is on here turns off when clicked. Changing a
    // value means going through the expectations that build on this rule.
    RuleRecord rule = Rule(name, RuleReply, CheckSender, "boss@example.com");
    rule.CheckAddress = 1;
    rule.Ask = 0;
    rule.ReplyAll = 1;
    rule.Quote = 1;
    rule.PopUp = 1;
    rule.Equals = 1;
    rule.File = "/home/me/away.txt";
    return rule;
}

// An unreadable file gives a marker text instead of an empty array, so a comparison before and
// after tells a lost file from an empty one.
QByteArray FileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
}

// Each test gets a fresh fixture, hence its own folder, table and prompts. The manager works on
// `EditRules`, its copy of `rules_`; OK is what carries that copy back into `rules_` and the file,
// and the tests compare the three with each other.
class RulesManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its folder.
        ASSERT_TRUE(dir_.isValid());
        file_ = dir_.filePath("kelvadon.rul");
    }

    // Stores `stored` as the rules file and loads it into the table, as the start-up does.
    void UseRules(const RuleList& stored) {
        // The table comes from the file and not straight from `stored`, so both start out in
        // agreement. Rules marked as deleted are not written, so a test that needs such elements
        // has to append them to `rules_` afterwards.
        ASSERT_TRUE(SaveRules(file_, stored));
        rules_ = LoadRules(file_);
    }

    // Runs the manager modally through the prompts with `act` as the user; returns the
    // dialog's result.
    int RunManager(const std::function<void(FrmRules&)>& act, int reserved = 0) {
        // The manager lives on this stack frame and is gone when the function returns. Anything a
        // test wants to check later has to be copied out inside `act`. `reserved` is the element
        // that a new rule must not take, 0 for none.
        FrmRules manager(rules_, prompts_, file_, reserved, nullptr);
        // The handler has to be registered before RunModal(), which calls it. Handlers for the
        // editors are registered inside `act`, after this one has been taken, so that they meet
        // the windows opened from the manager.
        prompts_.OnNextModal([&](QWidget& w) {
            act(static_cast<FrmRules&>(w));
            return 0;
        });
        return prompts_.RunModal(manager);
    }

    // Removes the folder and the rules file in it when the fixture is destroyed.
    QTemporaryDir dir_;
    QString file_;
    // Element 0 is a placeholder and not a rule. An empty table therefore has size 1, and an
    // element number of 0 can stand for no rule.
    RuleList rules_{RuleRecord{}};
    ScriptedPrompts prompts_;
};

// Follows the controls from no rule to one rule and back. With nothing selected the type options,
// Edit, Delete and Rename have nothing to act on and must be disabled, while New stays available.
TEST_F(RulesManagerTest, ManagerWithoutRulesOffersOnlyNewRule) {
    UseRules({RuleRecord{}});
    RunManager([&](FrmRules& m) {
        EXPECT_EQ(m.windowTitle(), "Rules");
        EXPECT_EQ(m.LstRules->count(), 0);
        for (QRadioButton* option : m.OptType) EXPECT_FALSE(option->isEnabled());
        EXPECT_TRUE(m.OptType[0]->isChecked());
        EXPECT_FALSE(m.CmdEdit->isEnabled());
        EXPECT_FALSE(m.CmdDelete->isEnabled());
        EXPECT_FALSE(m.CmdRename->isEnabled());
        EXPECT_TRUE(m.CmdNew->isEnabled());
        EXPECT_TRUE(m.CmdOK->isDefault());

        // Blanks on both sides show the trimming of a new name: the trailing ones go and the
        // leading ones stay, so this becomes two blanks and "Spam offers".
        prompts_.AnswerNextInput("  Spam offers   ");
        Click(m.CmdNew);
        ASSERT_EQ(prompts_.Inputs().size(), 1);
        EXPECT_EQ(prompts_.Inputs()[0].first, kAppTitle);
        EXPECT_EQ(prompts_.Inputs()[0].second, "Please insert a new rule name.");
        EXPECT_EQ(Lines(m.LstRules), QStringList{"  Spam offers"});
        EXPECT_EQ(m.LstRules->currentRow(), 0);
        ASSERT_EQ(m.EditRules.size(), 2);
        const RuleRecord& made = m.EditRules[1];
        EXPECT_EQ(made.Name, "  Spam offers");
        EXPECT_EQ(made.RuleType, RuleDelete);
        EXPECT_EQ(made.CheckType, CheckSubject);
        EXPECT_EQ(made.Content, "");
        // A new rule asks before it acts; the value stored for this is -1 and not 1.
        EXPECT_EQ(made.Ask, -1);
        EXPECT_EQ(made.Deleted, 0);
        EXPECT_EQ(m.ShownRule, 1);
        for (QRadioButton* option : m.OptType) EXPECT_TRUE(option->isEnabled());
        EXPECT_TRUE(m.OptType[0]->isChecked());
        EXPECT_TRUE(m.CmdEdit->isEnabled());
        EXPECT_TRUE(m.CmdDelete->isEnabled());
        EXPECT_TRUE(m.CmdRename->isEnabled());

        // Deleting the only rule empties the list again.
        Click(m.CmdDelete);
        EXPECT_EQ(m.LstRules->count(), 0);
        // Deleting marks the record and leaves it in the copy, so the element numbers of the other
        // rules do not shift and a later new rule can reuse the place.
        EXPECT_EQ(m.EditRules[1].Deleted, -1);
        for (QRadioButton* option : m.OptType) EXPECT_FALSE(option->isEnabled());
        EXPECT_FALSE(m.CmdEdit->isEnabled());
        EXPECT_FALSE(m.CmdDelete->isEnabled());
        EXPECT_FALSE(m.CmdRename->isEnabled());
        Click(m.CmdCancel);
    });
    EXPECT_TRUE(prompts_.Messages().isEmpty());
}

// Losing the selection must disable the controls without changing a rule. The two rules have
// different types, so a type written by mistake while the options are updated would show in the
// table after OK.
TEST_F(RulesManagerTest, WithNoLineSelectedTheRuleControlsAreDisabled) {
    UseRules({RuleRecord{}, FullReplyRule("Away"), Rule("Spam", RuleDelete, CheckSubject, "win")});
    RunManager([&](FrmRules& m) {
        ClickRow(m.LstRules, 1);
        // Ctrl+click on the line that is already selected takes its selection away, which a plain
        // click would not do.
        QTest::mouseClick(m.LstRules->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          m.LstRules->visualItemRect(m.LstRules->item(1)).center());
        // 0 is the placeholder element and means that no rule is selected. The assertion is fatal
        // because the checks below say nothing if a line is still selected.
        ASSERT_EQ(m.SelectedRule(), 0);
        for (QRadioButton* option : m.OptType) EXPECT_FALSE(option->isEnabled());
        EXPECT_FALSE(m.CmdEdit->isEnabled());
        EXPECT_FALSE(m.CmdDelete->isEnabled());
        EXPECT_FALSE(m.CmdRename->isEnabled());
        ClickRow(m.LstRules, 0);
        EXPECT_TRUE(m.OptType[RuleReply]->isChecked());
        for (QRadioButton* option : m.OptType) EXPECT_TRUE(option->isEnabled());
        Click(m.CmdOK);
    });
    // The manager was closed with OK, so a wrong type in its copy would have reached this table.
    EXPECT_EQ(rules_[2].RuleType, RuleDelete);
    EXPECT_EQ(rules_[1].RuleType, RuleReply);
}

TEST_F(RulesManagerTest, NewRuleAnswersThatAddNothing) {
    const struct {
        const char* what;
        // No value stands for a cancelled box, an empty string for OK with nothing typed. The
        // manager treats both alike, but they reach it as different answers.
        std::optional<QString> answer;
    } cases[] = {{"cancelled", std::nullopt}, {"empty", QString()}, {"blanks only", "   "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseRules({RuleRecord{}, Rule("One", RuleDelete, CheckSubject, "x")});
        RunManager([&](FrmRules& m) {
            prompts_.AnswerNextInput(c.answer);
            Click(m.CmdNew);
            EXPECT_EQ(Lines(m.LstRules), QStringList{"One"});
            // Still the placeholder and "One": a refused name must not leave an unnamed record
            // behind in the copy either.
            EXPECT_EQ(m.EditRules.size(), 2);
            Click(m.CmdCancel);
        });
    }
}

// Renaming touches the name and nothing else: the line keeps its row, the rule its element and its
// content. Unlike a new name, a changed one keeps its trailing blanks.
TEST_F(RulesManagerTest, RenameKeepsLeadingAndTrailingBlanksAndThePlace) {
    UseRules({RuleRecord{}, Rule("First", RuleDelete, CheckSubject, "a"),
              Rule("Second", RuleDelete, CheckSize, "5000"), Rule("Third", RuleDelete, CheckDate)});
    RunManager([&](FrmRules& m) {
        ClickRow(m.LstRules, 1);
        // No scripted answer: the box is left with its default, the selected line's text.
        Click(m.CmdRename);
        // The box was shown even though its answer changed nothing, and accepting the default
        // leaves the three names as they were.
        ASSERT_EQ(prompts_.Inputs().size(), 1);
        EXPECT_EQ(prompts_.Inputs()[0].second, "Enter name for the new rule.");
        EXPECT_EQ(Lines(m.LstRules), (QStringList{"First", "Second", "Third"}));

        prompts_.AnswerNextInput("  Big mail  ");
        Click(m.CmdRename);
        EXPECT_EQ(Lines(m.LstRules), (QStringList{"First", "  Big mail  ", "Third"}));
        EXPECT_EQ(m.LstRules->currentRow(), 1);
        // Row 1 is element 2. The content checked next shows that the name went into the record of
        // "Second" and that its size limit stayed with it.
        EXPECT_EQ(m.EditRules[2].Name, "  Big mail  ");
        EXPECT_EQ(m.EditRules[2].Content, "5000");

        // First a cancelled box, then an empty answer. Both must leave the name from the rename
        // above.
        for (const std::optional<QString>& nothing :
             {std::optional<QString>{}, std::optional<QString>{""}}) {
            prompts_.AnswerNextInput(nothing);
            Click(m.CmdRename);
            EXPECT_EQ(m.EditRules[2].Name, "  Big mail  ");
        }
        // The flag must be down again after every rename, including those that changed nothing.
        EXPECT_FALSE(m.ListUpdating);
        Click(m.CmdOK);
    });
    EXPECT_EQ(rules_[2].Name, "  Big mail  ");
    // Read back from the file: leading and trailing blanks survive the fixed-size record as well
    // as the table.
    EXPECT_EQ(LoadRules(file_)[2].Name, "  Big mail  ");
}

TEST_F(RulesManagerTest, NewRuleAfterDeleteIsADeleteRuleThatAsksInTheReusedElement) {
    // Whether a rule stays listed or the list is emptied, the reused element keeps nothing of
    // the deleted rule, and the type options show the new rule's type.
    const struct {
        const char* what;
        RuleList stored;
        QStringList left;  // the lines after the delete
    } cases[] = {
        {"another rule stays",
         {RuleRecord{}, FullReplyRule("Away"), Rule("Spam", RuleDelete, CheckSubject, "win")},
         {"Spam"}},
        {"the list is emptied", {RuleRecord{}, FullReplyRule("Away")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseRules(c.stored);
        RunManager([&](FrmRules& m) {
            ClickRow(m.LstRules, 0);
            EXPECT_TRUE(m.OptType[RuleReply]->isChecked());
            Click(m.CmdDelete);
            EXPECT_EQ(Lines(m.LstRules), c.left);

            prompts_.AnswerNextInput("Fresh");
            Click(m.CmdNew);
            EXPECT_EQ(Lines(m.LstRules), c.left + QStringList{"Fresh"});
            // The row of the new last line: 1 where "Spam" is left, 0 where the list was emptied.
            EXPECT_EQ(m.LstRules->currentRow(), c.left.size());
            ASSERT_EQ(m.EditRules.size(), c.stored.size())
                << "the deleted element is reused, the list not made longer";
            RuleRecord expected;
            expected.Name = "Fresh";
            expected.RuleType = RuleDelete;
            expected.Ask = -1;
            // Comparing the whole record finds any remainder of the deleted reply rule, such as
            // its file path or its quote option, without naming each field.
            EXPECT_EQ(m.EditRules[1], expected);
            EXPECT_TRUE(m.OptType[RuleDelete]->isChecked());
            EXPECT_EQ(m.ShownRule, 1);
            Click(m.CmdOK);
        });
        // Element 1 again after reloading, since the new rule took the first place in the table
        // and the file keeps the table's order.
        EXPECT_EQ(LoadRules(file_)[1].RuleType, RuleDelete);
        EXPECT_EQ(LoadRules(file_)[1].File, "");
    }
}

// Two elements carry the same deleted mark, and just the reserved number passed to the manager
// tells the one in use from the one that is free.
TEST_F(RulesManagerTest, NewRuleLeavesTheReservedElementAlone) {
    RuleList stored{RuleRecord{}, Rule("Kept", RuleDelete, CheckSubject, "a")};
    UseRules(stored);
    // Element 2: being filled by the wizard; element 3: deleted in an earlier manager run.
    RuleRecord filling = Rule("Half done", RuleReply, CheckFrom, "x@y");
    filling.Deleted = -1;
    RuleRecord old = Rule("Old", RuleForward, CheckSize, "10");
    old.Deleted = -1;
    // Appended after loading because deleted records are not written to the file. The table now
    // has the placeholder and elements 1 to 3.
    rules_ << filling << old;
    RunManager(
        [&](FrmRules& m) {
            prompts_.AnswerNextInput("Second");
            Click(m.CmdNew);
            prompts_.AnswerNextInput("Third");
            Click(m.CmdNew);
            // Element 2 comes first and looks free, so a search by the deleted mark alone would
            // overwrite it.
            EXPECT_EQ(m.EditRules[2], filling);
            EXPECT_EQ(m.EditRules[3].Name, "Second");
            // "Second" used up the free element 3. With element 2 still reserved, "Third" has to
            // extend the table from four elements to five.
            ASSERT_EQ(m.EditRules.size(), 5);
            EXPECT_EQ(m.EditRules[4].Name, "Third");
            Click(m.CmdOK);
        },
        2);
    // OK puts the copy in use, so the reserved record must come through unchanged, with its
    // deleted mark.
    EXPECT_EQ(rules_[2], filling);
}

// Choosing another type changes the rule in the manager's copy before the editor opens. Cancel in
// the editor drops what was typed there, but it does not take back the new type or the defaults
// that came with it.
TEST_F(RulesManagerTest, DeleteToForwardOpensTheEditorWithDefaultsThatCancelKeeps) {
    RuleRecord rule = Rule("Big", RuleDelete, CheckSize, "5000");
    // Not the default for a changed type, so that the tick in the editor and the -1 checked below
    // prove that the question was switched on again.
    rule.Ask = 0;
    UseRules({RuleRecord{}, rule});
    // Registered by window name, this handler serves both openings of the editor: the one caused
    // by the type option and the one from Edit Rule. Its expectations hold the second time because
    // it cancels and so leaves the rule as it was.
    prompts_.OnModal("FrmReply", [&](QWidget& w) {
        auto& editor = static_cast<FrmReply&>(w);
        EXPECT_EQ(editor.windowTitle(), "Rule Type: Forward");
        EXPECT_TRUE(editor.OptType[CheckSubject]->isChecked());
        EXPECT_TRUE(editor.ChkAsk->isChecked());
        EXPECT_EQ(Shown(editor.ChkAsk), "Ask before Replying");
        EXPECT_EQ(Shown(editor.OptType[CheckEvery]), "Forward all incoming messages");
        EXPECT_EQ(Shown(editor.LblInfo[0]), "Forward messages to (email addresses):");
        EXPECT_EQ(Shown(editor.LblInfo[1]), "Forward mail which its subject Contains:");
        EXPECT_FALSE(editor.CmdBrowse->isVisible());
        EXPECT_FALSE(editor.ChkReplyAll->isEnabled());
        EXPECT_FALSE(editor.ChkQuote->isEnabled());
        EXPECT_TRUE(editor.ChkPopUp->isEnabled());
        // Without the Browse button beside it the address field takes up the full width of the
        // group.
        EXPECT_EQ(editor.TxtFile->width(), editor.PnlType->width());
        // The check went back from size to subject, but the old value stays in the field and is
        // not cleared.
        EXPECT_EQ(editor.TxtContent->text(), "5000");
        Type(editor.TxtFile, "someone@example.com");
        Click(editor.CmdCancel);
        return 0;
    });
    RunManager([&](FrmRules& m) {
        Click(m.OptType[RuleForward]);
        // The list holds every modal window in the order of opening, the manager included, so its
        // length shows whether a click opened an editor.
        EXPECT_EQ(prompts_.Modals(), (QStringList{"FrmRules", "FrmReply"}));
        const RuleRecord& now = m.EditRules[1];
        EXPECT_EQ(now.RuleType, RuleForward);
        EXPECT_EQ(now.CheckType, CheckSubject);
        EXPECT_EQ(now.Ask, -1);
        EXPECT_EQ(now.File, "") << "the cancelled editor stored nothing";
        EXPECT_EQ(now.Content, "5000");
        EXPECT_TRUE(m.OptType[RuleForward]->isChecked());

        // The option already chosen opens nothing; Edit Rule opens the editor.
        Click(m.OptType[RuleForward]);
        EXPECT_EQ(prompts_.Modals().size(), 2);
        Click(m.CmdEdit);
        EXPECT_EQ(prompts_.Modals(), (QStringList{"FrmRules", "FrmReply", "FrmReply"}));
        Click(m.CmdCancel);
    });
    EXPECT_TRUE(prompts_.UnexpectedModals().isEmpty());
}

// Going from Reply to Delete switches the question on and leaves the check type alone until the
// editor is confirmed. The checks shared by both types come through unchanged.
TEST_F(RulesManagerTest, ReplyToDeleteKeepsTheCheckType) {
    const struct {
        qint16 check;
        int shown;      // the check option FrmDelete shows
        qint16 stored;  // CheckType after OK there
    } cases[] = {{CheckSender, CheckSender, CheckSender},
                 {CheckDate, CheckDate, CheckDate},
                 {CheckEvery, CheckSubject, CheckSubject}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        RuleRecord rule = FullReplyRule("Answer");
        rule.CheckType = c.check;
        UseRules({RuleRecord{}, rule});
        // A value that no case expects, so the comparison at the end fails if the manager's
        // handler did not run to that point.
        qint16 afterCancel = -9;
        RunManager([&](FrmRules& m) {
            // Two handlers are queued and used in turn: the first answers the editor opened by the
            // type option and cancels, the second answers Edit Rule and confirms.
            prompts_.OnNextModal([&](QWidget& w) {
                EXPECT_EQ(w.objectName(), "FrmDelete");
                auto& editor = static_cast<FrmDelete&>(w);
                EXPECT_EQ(editor.ChosenCheck(), c.shown);
                EXPECT_TRUE(editor.ChkAsk->isChecked());
                Click(editor.CmdCancel);
                return 0;
            });
            prompts_.OnNextModal([&](QWidget& w) {
                Click(static_cast<FrmDelete&>(w).CmdOK);
                return 0;
            });
            Click(m.OptType[RuleDelete]);
            EXPECT_EQ(m.EditRules[1].RuleType, RuleDelete);
            EXPECT_EQ(m.EditRules[1].Ask, -1);
            // Taken between the two editors. For the rule that matched every message it still
            // holds CheckEvery, which the Delete editor has no option for; it shows the subject
            // check, and OK in the second editor then stores that.
            afterCancel = m.EditRules[1].CheckType;
            Click(m.CmdEdit);
            EXPECT_EQ(m.EditRules[1].CheckType, c.stored);
            EXPECT_EQ(m.EditRules[1].File, "/home/me/away.txt") << "fields of other types stay";
            Click(m.CmdCancel);
        });
        EXPECT_EQ(afterCancel, c.check);
    }
}

// Changes everything that can be changed, in the manager and in both editors (each closed
// with OK), so that a close of the manager has something to keep or forget.
void ChangeEverything(FrmRules& m, ScriptedPrompts& prompts) {
    // The handlers are used in the order they are queued, so this order must match the clicks
    // below: first the type change of row 0, then Edit for row 1. Swapping either side would cast
    // a window to the wrong class.
    prompts.OnNextModal([](QWidget& w) {  // Reply -> Delete: the Delete editor
        auto& editor = static_cast<FrmDelete&>(w);
        Click(editor.OptType[CheckSize]);
        Type(editor.TxtContent, "123");
        Click(editor.CmdOK);
        return 0;
    });
    prompts.OnNextModal([](QWidget& w) {  // Edit of the renamed rule: the Reply editor
        auto& editor = static_cast<FrmReply&>(w);
        Type(editor.TxtFile, "/tmp/other.txt");
        Click(editor.ChkQuote);
        Click(editor.CmdOK);
        return 0;
    });
    // Expects at least three listed rules, the first two of them reply rules: row 0 changes type,
    // row 1 is renamed and edited, row 2 is deleted.
    ClickRow(m.LstRules, 0);
    Click(m.OptType[RuleDelete]);
    ClickRow(m.LstRules, 1);
    prompts.AnswerNextInput("Renamed");
    Click(m.CmdRename);
    Click(m.CmdEdit);
    ClickRow(m.LstRules, 2);
    Click(m.CmdDelete);
    // Asked for after the delete, so this rule takes the freed element and the next one has to
    // extend the table. Both ways of adding a rule are covered.
    prompts.AnswerNextInput("Brand new");
    Click(m.CmdNew);
    prompts.AnswerNextInput("Another");
    Click(m.CmdNew);
}

TEST_F(RulesManagerTest, EveryWayOfClosingWithoutOkLeavesTableAndFileUnchanged) {
    // Three rules in the shape that ChangeEverything() needs.
    const RuleList stored{RuleRecord{}, FullReplyRule("Away"), FullReplyRule("Second"),
                          Rule("Spam", RuleDelete, CheckSubject, "win")};
    const struct {
        const char* how;
        std::function<void(FrmRules&)> close;
    } cases[] = {
        {"Cancel", [](FrmRules& m) { Click(m.CmdCancel); }},
        {"Esc", [](FrmRules& m) { QTest::keyClick(m.LstRules, Qt::Key_Escape); }},
        {"window closed", [](FrmRules& m) { m.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        UseRules(stored);
        // Both are taken again in each round, right after loading, because the comparison concerns
        // this one way of closing.
        const RuleList before = rules_;
        const QByteArray bytes = FileBytes(file_);
        const int result = RunManager([&](FrmRules& m) {
            ChangeEverything(m, prompts_);
            // Makes sure there is something to forget. Without real changes in the copy the
            // comparisons after closing would prove nothing.
            EXPECT_NE(m.EditRules, before);
            c.close(m);
            EXPECT_FALSE(m.isVisible());
        });
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_EQ(rules_, before);
        // Compared byte by byte, so rewriting the file with different contents would be noticed
        // even if it loaded as the same rules.
        EXPECT_EQ(FileBytes(file_), bytes);
    }
    EXPECT_TRUE(prompts_.UnexpectedModals().isEmpty());
}

TEST_F(RulesManagerTest, OkWritesTheFileAndPutsTheCopyInUse) {
    UseRules({RuleRecord{}, FullReplyRule("Away"), FullReplyRule("Second"),
              Rule("Spam", RuleDelete, CheckSubject, "win")});
    // Declared outside the handler because the manager and its copy no longer exist when the
    // results are compared.
    RuleList edited;
    const int result = RunManager([&](FrmRules& m) {
        ChangeEverything(m, prompts_);
        edited = m.EditRules;
        Click(m.CmdOK);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    // The table in use equals the manager's copy element by element, not merely the rules that
    // were written.
    EXPECT_EQ(rules_, edited);

    RuleRecord away = FullReplyRule("Away");
    away.RuleType = RuleDelete;
    away.Ask = 1;  // the new type's question, confirmed by OK in the Delete editor
    away.CheckType = CheckSize;
    away.Content = "123";
    away.CheckAddress = 1;
    RuleRecord second = FullReplyRule("Renamed");
    // The two changes made in the Reply editor: the typed path, and the quote option, which was on
    // and was clicked once.
    second.File = "/tmp/other.txt";
    second.Quote = 0;
    RuleRecord brandNew = Rule("Brand new", RuleDelete, CheckSubject);
    brandNew.Ask = -1;
    RuleRecord another = Rule("Another", RuleDelete, CheckSubject);
    another.Ask = -1;
    // "Spam" (element 3) was deleted; "Brand new" took its element, "Another" a new one.
    brandNew.Content = "";
    const RuleList expected{RuleRecord{}, away, second, brandNew, another};
    const RuleList reloaded = LoadRules(file_);
    // The placeholder and four rules: of the three stored ones two remain, and two were added.
    // Fatal, because the loop below uses the same index on both lists.
    ASSERT_EQ(reloaded.size(), expected.size());
    // Starts at 1, since element 0 is not a rule.
    for (int i = 1; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reloaded[i], expected[i]);
    }
}

TEST_F(RulesManagerTest, DeletingTheMiddleOfThreeRulesStoresTheOtherTwo) {
    UseRules({RuleRecord{}, Rule("A", RuleDelete, CheckSubject, "a"),
              Rule("B", RuleDelete, CheckSubject, "b"), Rule("C", RuleDelete, CheckSubject, "c")});
    RunManager([&](FrmRules& m) {
        ClickRow(m.LstRules, 1);
        Click(m.CmdDelete);
        Click(m.CmdOK);
    });
    // Records have a fixed size, so the file length gives the number of rules: the deleted one is
    // left out and not stored with a mark.
    EXPECT_EQ(QFile(file_).size(), 2 * kRuleRecordSize);
    const RuleList reloaded = LoadRules(file_);
    ASSERT_EQ(reloaded.size(), 3);
    EXPECT_EQ(reloaded[1].Name, "A");
    // "C" was element 3 and is element 2 after loading, as the file leaves no gap for "B". Element
    // numbers hold within a loaded table but not across a save and reload.
    EXPECT_EQ(reloaded[2].Name, "C");
}

TEST_F(RulesManagerTest, OkRefusesARuleWhoseTextsDoNotFitAndStaysOpen) {
    const struct {
        int bytes;  // of the three texts together
        bool refused;
    } cases[] = {{kRuleTextBytes, false}, {kRuleTextBytes + 1, true}};
    // The two cases lie on either side of the limit: texts that fill the space exactly are
    // accepted, one byte more is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The cases share one set of prompts, and the messages and beeps are counted for each case
        // separately.
        prompts_.Clear();
        UseRules({RuleRecord{}, Rule("Fine", RuleDelete, CheckSubject, "ok")});
        const RuleList before = rules_;
        const QByteArray bytes = FileBytes(file_);
        RuleRecord long_;
        const int result = RunManager([&](FrmRules& m) {
            prompts_.AnswerNextInput("Long");
            Click(m.CmdNew);
            prompts_.OnNextModal([&](QWidget& w) {
                auto& editor = static_cast<FrmDelete&>(w);
                // The name "Long" takes 4 bytes and the file text is empty, so the content
                // supplies the rest: name and content add up to exactly `c.bytes`. The letter x is
                // one byte long, so characters and bytes agree here.
                Type(editor.TxtContent, QString(c.bytes - 4, u'x'));
                Click(editor.CmdOK);
                return 0;
            });
            Click(m.CmdEdit);
            // Moves the selection away from the long rule, so that finding it on row 1 afterwards
            // shows that the refusal selected it.
            ClickRow(m.LstRules, 0);
            Click(m.CmdOK);
            // Copied before the text is shortened below, because the message and the size are
            // checked against the refused version.
            long_ = m.EditRules[2];
            EXPECT_EQ(m.isVisible(), c.refused);
            if (c.refused) {
                EXPECT_EQ(m.LstRules->currentRow(), 1) << "the refused rule is selected";
                // Shortened, it is taken.
                prompts_.OnNextModal([&](QWidget& w) {
                    auto& editor = static_cast<FrmDelete&>(w);
                    Type(editor.TxtContent, "short");
                    Click(editor.CmdOK);
                    return 0;
                });
                Click(m.CmdEdit);
                // The refused OK must have written neither the table nor the file. This is checked
                // before the second OK, which changes both.
                EXPECT_EQ(rules_, before);
                EXPECT_EQ(FileBytes(file_), bytes);
                Click(m.CmdOK);
                EXPECT_FALSE(m.isVisible());
            }
        });
        // Holds in both cases: the rule that fits is taken at once, the other one after it was
        // shortened.
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_EQ(RuleTextBytes(long_), c.bytes);
        if (c.refused) {
            ASSERT_EQ(prompts_.Messages().size(), 1);
            EXPECT_EQ(prompts_.Messages()[0].title, kAppTitle);
            EXPECT_EQ(prompts_.Messages()[0].icon, MsgIcon::Critical);
            // The recorded text has line feeds where the original may have carriage returns, so
            // the expected text is converted before the comparison.
            EXPECT_EQ(prompts_.MessageTexts()[0],
                      QString(RuleTooLongText(long_)).replace(u'\r', u'\n'));
            EXPECT_TRUE(prompts_.MessageTexts()[0].contains("\"Long\""));
            EXPECT_EQ(prompts_.Beeps(), 1);
            EXPECT_EQ(LoadRules(file_)[2].Content, "short");
        } else {
            EXPECT_TRUE(prompts_.Messages().isEmpty());
            EXPECT_EQ(QFile(file_).size(), 2 * kRuleRecordSize);
            // At the exact limit the whole record comes back from the file, with nothing cut off.
            EXPECT_EQ(LoadRules(file_)[2], long_);
        }
    }
}

// A failed save must leave the manager open with the user's changes and must not put the copy in
// use. Otherwise the program would run with rules that are not in the file.
TEST_F(RulesManagerTest, AFileThatCannotBeWrittenIsReportedAndChangesNothing) {
    UseRules({RuleRecord{}, Rule("A", RuleDelete, CheckSubject, "a")});
    const RuleList before = rules_;
    // A folder where the file should be: it cannot be replaced.
    file_ = dir_.filePath("taken");
    // The folder inside makes "taken" a folder that is not empty, which a file cannot simply take
    // the place of.
    ASSERT_TRUE(QDir(dir_.path()).mkpath("taken/x"));
    RunManager([&](FrmRules& m) {
        prompts_.AnswerNextInput("B");
        Click(m.CmdNew);
        Click(m.CmdOK);
        EXPECT_TRUE(m.isVisible());
        Click(m.CmdCancel);
    });
    ASSERT_EQ(prompts_.Messages().size(), 1);
    EXPECT_TRUE(prompts_.MessageTexts()[0].startsWith("The rules could not be saved in "));
    // The manager was left with Cancel after the failed save, so the table still holds "A" alone
    // and not "B".
    EXPECT_EQ(rules_, before);
}

// ---------------------------------------------------------------------------------------
// The editors on their own.

class RuleEditorTest : public ::testing::Test {
  protected:
    // Stands in for the file dialog of the Reply editor. The Delete editor is built without
    // prompts. These tests show the editors directly and do not run them modally.
    ScriptedPrompts prompts_;
};

TEST_F(RuleEditorTest, DeleteEditorCaptionFollowsTheCheckAndTheAddressBox) {
    const struct {
        int check;
        bool address;
        const char* caption;
        bool addressEnabled;
    } cases[] = {
        {CheckSubject, false, "Delete mail which contains in its subject this phrase:", false},
        {CheckSize, false, "Delete mail larger than (bytes):", false},
        {CheckDate, true, "Delete mail dated before (date):", false},
        {CheckFrom, true, "Delete mail from this address:", true},
        {CheckFrom, false, "Delete mail from (normal name):", true},
        {CheckSender, true, "Delete mail from this address:", true},
        {CheckSender, false, "Delete mail from (normal name):", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        SCOPED_TRACE(c.check);
        RuleRecord rule = Rule("R", RuleDelete, CheckSubject);
        FrmDelete editor(rule, nullptr);
        editor.show();
        EXPECT_EQ(editor.windowTitle(), "Rule Method: Delete");
        EXPECT_EQ(editor.PnlType->title(), "What to check");
        Click(editor.OptType[c.check]);
        // Click() insists on an enabled button, so a disabled address box is set from code. This
        // still matters: in the date case the box is ticked, and the caption must ignore it
        // because the check does not compare senders.
        if (c.addressEnabled) {
            // A click toggles, so it is made just when the box differs from what the case wants.
            if (editor.ChkAddress->isChecked() != c.address) Click(editor.ChkAddress);
        } else {
            editor.ChkAddress->setChecked(c.address);
        }
        EXPECT_EQ(Shown(editor.LblContent), c.caption);
        EXPECT_EQ(editor.ChkAddress->isEnabled(), c.addressEnabled);
    }
}

TEST_F(RuleEditorTest, DeleteEditorShowsTheRuleAndOkStoresWhatIsOnScreen) {
    RuleRecord rule = FullReplyRule("R");
    rule.RuleType = RuleDelete;
    rule.CheckType = CheckFrom;
    rule.Content = "spam@example.com";
    rule.Ask = 1;
    // Kept for both halves of the test: after Cancel the rule must equal it, and after OK it must
    // differ in the edited fields alone.
    const RuleRecord before = rule;
    {
        FrmDelete editor(rule, nullptr);
        editor.show();
        EXPECT_EQ(editor.ChosenCheck(), CheckFrom);
        EXPECT_TRUE(editor.ChkAddress->isChecked());
        EXPECT_EQ(Shown(editor.LblContent), "Delete mail from this address:");
        EXPECT_EQ(editor.TxtContent->text(), "spam@example.com");
        EXPECT_TRUE(editor.ChkAsk->isChecked());
        Click(editor.OptType[CheckSize]);
        Type(editor.TxtContent, "  not a number ");
        Click(editor.CmdCancel);
    }
    // The option and the text were changed on screen before Cancel, so the editor must hold its
    // changes back until OK.
    EXPECT_EQ(rule, before);
    {
        FrmDelete editor(rule, nullptr);
        editor.show();
        Click(editor.OptType[CheckSize]);
        // The text is stored as typed, blanks included, although the size check is chosen: the
        // editor neither trims it nor insists on a number.
        Type(editor.TxtContent, "  not a number ");
        Click(editor.ChkAsk);
        Click(editor.CmdOK);
        EXPECT_EQ(editor.result(), QDialog::Accepted);
    }
    RuleRecord expected = before;
    expected.CheckType = CheckSize;
    expected.Content = "  not a number ";
    expected.Ask = 0;
    EXPECT_EQ(rule, expected) << "the address box keeps its value; the other fields stay";
}

// The caption of the value field is put together from a part for the rule type and a part for the
// check. For example, "Forward " and "mail larger than (bytes):" give "Forward mail larger than
// (bytes):". Three types times five checks are tried from two short tables.
TEST_F(RuleEditorTest, ReplyEditorCaptionsFollowTypeAndCheck) {
    const struct {
        qint16 type;
        // The captions are compared exactly, including the small "t" in the Reply title where the
        // other two have a capital.
        const char* title;
        const char* prefix;
        const char* every;
        const char* target;
    } types[] = {
        {RuleReply, "Rule type: Reply", "Reply to ", "Reply to all incoming messages",
         "Reply text is in this file:"},
        {RuleForward, "Rule Type: Forward", "Forward ", "Forward all incoming messages",
         "Forward messages to (email addresses):"},
        {RuleRedirect, "Rule Type: Redirect", "Redirect ", "Redirect all incoming messages",
         "Redirect messages to (email addresses):"},
    };
    const struct {
        int check;
        bool address;
        const char* rest;  // after the prefix
        bool addressEnabled;
    } checks[] = {
        {CheckSubject, false, "mail which its subject Contains:", false},
        {CheckFrom, true, "mail from this address:", true},
        {CheckSender, false, "mail from (normal name):", true},
        {CheckSize, false, "mail larger than (bytes):", false},
        {CheckDate, false, "mail dated before (date):", false},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.title);
        RuleRecord rule = Rule("R", t.type, CheckSubject);
        FrmReply editor(rule, prompts_, nullptr);
        editor.show();
        EXPECT_EQ(editor.windowTitle(), t.title);
        EXPECT_EQ(editor.PnlType->title(), "Rule Type");
        EXPECT_EQ(editor.PnlOptions->title(), "Options");
        EXPECT_EQ(Shown(editor.OptType[CheckEvery]), t.every);
        EXPECT_EQ(Shown(editor.LblInfo[0]), t.target);
        // Just a reply takes its text from a file; for the other two types the same field holds
        // email addresses, so there is nothing to browse for. The two options that shape a reply
        // are disabled for them as well.
        EXPECT_EQ(editor.CmdBrowse->isVisible(), t.type == RuleReply);
        EXPECT_EQ(editor.ChkReplyAll->isEnabled(), t.type == RuleReply);
        EXPECT_EQ(editor.ChkQuote->isEnabled(), t.type == RuleReply);
        EXPECT_TRUE(editor.ChkPopUp->isEnabled());
        EXPECT_EQ(Shown(editor.ChkAsk), "Ask before Replying");
        // One editor goes through all the checks, so the address box carries its state from one to
        // the next. The checks that enable it therefore bring it to the wanted state first.
        for (const auto& c : checks) {
            SCOPED_TRACE(c.rest);
            Click(editor.OptType[c.check]);
            if (c.addressEnabled && editor.ChkAddress->isChecked() != c.address)
                Click(editor.ChkAddress);
            EXPECT_EQ(Shown(editor.LblInfo[1]), QString(t.prefix) + c.rest);
            EXPECT_EQ(editor.ChkAddress->isEnabled(), c.addressEnabled);
            EXPECT_TRUE(editor.TxtContent->isEnabled());
            EXPECT_TRUE(editor.ChkEquals->isEnabled());
        }
        // Every message: the value is not asked for, and its caption stays.
        const QString last = editor.LblInfo[1]->text();
        Click(editor.OptType[CheckEvery]);
        EXPECT_EQ(editor.LblInfo[1]->text(), last);
        EXPECT_FALSE(editor.LblInfo[1]->isEnabled());
        EXPECT_FALSE(editor.TxtContent->isEnabled());
        EXPECT_FALSE(editor.ChkAddress->isEnabled());
        // Of the controls below the check options this one stays enabled, so the code must not
        // disable the whole group at once.
        EXPECT_TRUE(editor.ChkEquals->isEnabled());
    }
}

TEST_F(RuleEditorTest, ReplyEditorShowsTheRuleAndOkStoresEveryField) {
    RuleRecord rule = FullReplyRule("R");
    rule.CheckType = CheckFrom;
    {
        FrmReply editor(rule, prompts_, nullptr);
        editor.show();
        EXPECT_EQ(editor.ChosenCheck(), CheckFrom);
        EXPECT_TRUE(editor.ChkAddress->isChecked());
        EXPECT_EQ(Shown(editor.LblInfo[1]), "Reply to mail from this address:");
        EXPECT_EQ(editor.TxtContent->text(), "boss@example.com");
        EXPECT_FALSE(editor.ChkAsk->isChecked());
        EXPECT_EQ(editor.TxtFile->text(), "/home/me/away.txt");
        EXPECT_TRUE(editor.ChkReplyAll->isChecked());
        EXPECT_TRUE(editor.ChkQuote->isChecked());
        EXPECT_TRUE(editor.ChkPopUp->isChecked());
        EXPECT_TRUE(editor.ChkEquals->isChecked());

        Click(editor.OptType[CheckSubject]);
        Type(editor.TxtContent, "Offer ");
        // Each box is clicked once and so turns over: the four that were ticked go off and Ask,
        // which was clear, comes on. The values expected at the end follow from this.
        for (QCheckBox* box : {editor.ChkReplyAll, editor.ChkQuote, editor.ChkPopUp, editor.ChkAsk,
                               editor.ChkEquals})
            Click(box);
        // One answer is scripted for two clicks on Browse. The second one finds none and counts as
        // cancelled.
        prompts_.AnswerNextFile("/home/me/Other Reply.txt");
        Click(editor.CmdBrowse);
        EXPECT_EQ(editor.TxtFile->text(), "/home/me/Other Reply.txt");
        Click(editor.CmdBrowse);  // cancelled: the field keeps its text
        EXPECT_EQ(editor.TxtFile->text(), "/home/me/Other Reply.txt");
        // Both openings are recorded, the cancelled one too, each with the same filter.
        EXPECT_EQ(prompts_.FileFilters(), (QStringList{"*.*|*.*", "*.*|*.*"}));
        Click(editor.CmdOK);
    }
    RuleRecord expected = rule;
    expected.CheckType = CheckSubject;
    expected.Content = "Offer ";
    expected.File = "/home/me/Other Reply.txt";
    expected.ReplyAll = expected.Quote = expected.PopUp = expected.Equals = 0;
    expected.Ask = 1;
    expected.CheckAddress = 1;
    EXPECT_EQ(rule, expected);
}

// The fields read the same number differently. Ask counts -1 and 1 as on, the address and equals
// boxes accept 1 alone, and reply-all and quote take any value except 0. So -1 ticks three of the
// five boxes and 2 ticks two. A common test for non-zero would show options that the rule does not
// act on.
TEST_F(RuleEditorTest, ChecksShowWhatTheRuleDoes) {
    // Values the file may hold besides 0 and 1, shown as the rule acts on them.
    const struct {
        qint16 value;
        bool ask, address, replyAll, quote, equals;
    } cases[] = {{-1, true, false, true, true, false},
                 {2, false, false, true, true, false},
                 {1, true, true, true, true, true},
                 {0, false, false, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RuleRecord rule = Rule("R", RuleReply, CheckFrom);
        rule.Ask = rule.CheckAddress = rule.ReplyAll = rule.Quote = rule.Equals = c.value;
        // The ticks are read without showing the window, so the constructor must have set them.
        FrmReply editor(rule, prompts_, nullptr);
        EXPECT_EQ(editor.ChkAsk->isChecked(), c.ask);
        EXPECT_EQ(editor.ChkAddress->isChecked(), c.address);
        EXPECT_EQ(editor.ChkReplyAll->isChecked(), c.replyAll);
        EXPECT_EQ(editor.ChkQuote->isChecked(), c.quote);
        EXPECT_EQ(editor.ChkEquals->isChecked(), c.equals);
    }
}

// ---------------------------------------------------------------------------------------
// Keyboard, help and layout of all three windows.

TEST_F(RulesManagerTest, TabVisitsTheControlsInOrder) {
    // A rule has to be present: without one the type options, the account box and the Edit, Delete
    // and Rename buttons are disabled, and Tab would pass them by.
    UseRules({RuleRecord{}, Rule("A", RuleDelete, CheckSubject, "a")});
    // Sender checks, so that the address boxes are enabled and in the tab order.
    RuleRecord rule = Rule("R", RuleReply, CheckFrom);
    RuleRecord deleteRule = Rule("D", RuleDelete, CheckFrom);
    FrmRules manager(rules_, prompts_, file_, 0, nullptr);
    FrmDelete deleteEditor(deleteRule, nullptr);
    FrmReply replyEditor(rule, prompts_, nullptr);
    const struct {
        QDialog* window;
        QWidget* first;
        // Each list ends with the control it began with, so it also checks that Tab wraps around.
        // A group of option buttons appears as a single stop, because Tab goes to the chosen one
        // and the arrow keys move within the group.
        QStringList order;
    } cases[] = {
        {&manager,
         manager.LstRules,
         {"LstRules", "OptType_0", "CboAccount", "CmdEdit", "CmdOK", "CmdCancel", "CmdNew",
          "CmdDelete", "CmdRename", "LstRules"}},

        {&deleteEditor,
         deleteEditor.OptType[1],
         {"OptType_1", "CmdOK", "CmdCancel", "TxtContent", "ChkAddress", "ChkAsk", "OptType_1"}},
        {&replyEditor,
         replyEditor.OptType[1],
         {"OptType_1", "TxtFile", "CmdBrowse", "ChkReplyAll", "ChkQuote", "ChkPopUp", "ChkAsk",
          "TxtContent", "ChkAddress", "ChkEquals", "CmdOK", "CmdCancel", "OptType_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window->objectName().toStdString());
        c.window->show();
        // Keyboard focus belongs to the active window. Without this step setFocus() would not take
        // effect at once and focusWidget() could be null.
        QApplication::setActiveWindow(c.window);
        c.first->setFocus();
        QStringList visited{QApplication::focusWidget()->objectName()};
        // Stops after the expected number of steps whatever was visited, so a wrong order ends in
        // a readable comparison and not in an endless loop.
        while (visited.size() < c.order.size()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        EXPECT_EQ(visited, c.order);
        // Hidden before the next window is shown, so that the focus does not stay with this one.
        c.window->hide();
    }
}

TEST_F(RuleEditorTest, AcceleratorsReachTheirControls) {
    // A check on the sender keeps the value field enabled, which it has to be to receive the
    // focus.
    RuleRecord rule = Rule("R", RuleReply, CheckFrom);
    FrmReply editor(rule, prompts_, nullptr);
    editor.show();
    QApplication::setActiveWindow(&editor);
    const struct {
        char key;
        QWidget* target;
    } cases[] = {{'t', editor.TxtFile},
                 {'m', editor.TxtContent},
                 {'q', editor.ChkQuote},
                 {'x', editor.ChkEquals},
                 {'d', editor.OptType[CheckDate]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The key goes to the window and not to a control, so it is the accelerator that has to
        // find the target. The focus is checked after each one.
        QTest::keyClick(&editor, c.key, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), c.target);
    }
    // An accelerator clicks an option button a moment later, as the style animates it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return editor.OptType[CheckDate]->isChecked(); }, 2000))
        << "Alt+D chose Check Date";
    // The caption changed with the option, so the accelerator had the same effect as a click and
    // did more than move the focus.
    EXPECT_EQ(Shown(editor.LblInfo[1]), "Reply to mail dated before (date):");
}

// All three windows share one manual page and differ in the anchor. The manager is opened without
// rules, so help must not depend on a selection.
TEST_F(RulesManagerTest, F1OpensTheManualPageOfEachWindow) {
    UseRules({RuleRecord{}});
    RuleRecord rule = Rule("R", RuleReply, CheckSubject);
    FrmRules manager(rules_, prompts_, file_, 0, nullptr);
    FrmDelete deleteEditor(rule, nullptr);
    FrmReply replyEditor(rule, prompts_, nullptr);
    const struct {
        QDialog* window;
        const char* anchor;  // on the page of the rules manager and its editors
    } cases[] = {
        {&manager, "manager"}, {&deleteEditor, "deleteeditor"}, {&replyEditor, "replyeditor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window->objectName().toStdString());
        c.window->show();
        QApplication::setActiveWindow(c.window);
        QTest::keyClick(c.window, Qt::Key_F1);
        // The empty name matches any name, and the search covers direct children alone, so it
        // finds the help window that belongs to this window.
        auto* help = c.window->findChild<HelpWindow*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(help, nullptr);
        EXPECT_TRUE(help->isVisible());
        EXPECT_EQ(help->CurrentPage(), "rules_manager.html");
        EXPECT_EQ(help->Browser->source().fragment(), c.anchor);
        EXPECT_TRUE(help->Browser->toPlainText().contains("rule editor"));
        help->close();
        c.window->hide();
    }
}

TEST_F(RulesManagerTest, AccountChoiceNamesTheRulesAccountAndOkKeepsIt) {
    RuleRecord gone = Rule("Gone", RuleDelete, CheckSubject, "g");
    // Not among the accounts offered below, so this rule stands for one whose account was removed.
    gone.Account = "9";
    UseRules({RuleRecord{}, Rule("A", RuleDelete, CheckSubject, "a"),
              Rule("B", RuleDelete, CheckSubject, "b"), gone});
    const QList<RuleAccountChoice> accounts{{"1", "Home"}, {"4", "Work"}};
    {
        // Built here and not through RunManager(), which passes no accounts. It is shown without
        // being modal, so the test itself plays the user.
        FrmRules manager(rules_, prompts_, file_, 0, nullptr, accounts);
        manager.show();
        QComboBox* box = manager.findChild<QComboBox*>("CboAccount");
        ASSERT_EQ(box, manager.CboAccount);
        QStringList items;
        for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
        EXPECT_EQ(items, (QStringList{"All accounts", "Home", "Work"}));
        // The first rule is selected when the manager opens, and an empty account means all
        // accounts, which is entry 0.
        EXPECT_EQ(box->currentIndex(), 0);  // rule A names none
        EXPECT_TRUE(box->isEnabled());
        // Work for rule B, chosen as the user does (the keyboard on the focused box).
        ClickRow(manager.LstRules, 1);
        box->setFocus();
        // Each Down key moves one entry on: from "All accounts" (0) to "Home" (1), then to "Work"
        // (2). Every step changes the rule at once, so the last one counts.
        QTest::keyClick(box, Qt::Key_Down);
        QTest::keyClick(box, Qt::Key_Down);
        EXPECT_EQ(box->currentText(), "Work");
        // The rule stores the account's id "4" and not its shown name "Work". Row 1 is element 2.
        EXPECT_EQ(manager.EditRules[2].Account, "4");
        // A rule of a removed account shows it as such and keeps it.
        ClickRow(manager.LstRules, 2);
        EXPECT_EQ(box->currentText(), "Removed account 9");
        // Selecting the rule without an account must bring the box back to "All accounts" and must
        // not carry the previous rule's account over.
        ClickRow(manager.LstRules, 0);
        EXPECT_EQ(box->currentText(), "All accounts");
        Click(manager.CmdOK);
    }
    EXPECT_EQ(rules_[2].Account, "4");
    const RuleList read = LoadRules(file_);
    EXPECT_EQ(read[1].Account, "");
    EXPECT_EQ(read[2].Account, "4");
    // Showing the rule with the removed account must not change it: the id "9" passes through the
    // box, the OK and the file.
    EXPECT_EQ(read[3].Account, "9");
}

TEST_F(RulesManagerTest, AccountChoiceIsIdleWithoutARule) {
    // The table still holds just its placeholder here. The box is disabled although an account is
    // offered, because there is no rule that it could belong to.
    FrmRules manager(rules_, prompts_, file_, 0, nullptr, {{"1", "Home"}});
    EXPECT_FALSE(manager.CboAccount->isEnabled());
}

}  // namespace
