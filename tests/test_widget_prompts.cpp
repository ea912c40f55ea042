// The program's real prompts, each kind through its Qt widget, driven offscreen from inside
// its exec(): the message box (plain text, no links, a long server text cut to a readable
// box at once), the input box, and the file dialog with the filters the program uses.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

#include "app/dialogs.h"
#include "platform/widget_prompts.h"
#include "sending/compose_window.h"
#include "support/modal_answer.h"

using namespace kel;
using namespace kel::test;

namespace {

// Finds the label by the object name Qt gives a message box's text, so the tests read what the
// user sees and not only the property of the box. It returns null when the box has no such label.
QLabel* BoxLabel(QWidget& box) {
    return box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
}

// The notice of a check the timer started: a plain-text box with OK that has no owner
// window (which could come up with it) and is shown without being activated, so the window
// manager leaves the keyboard where it is.
TEST(WidgetPromptsMessageBox, NoticeWithoutFocusIsShownUnactivatedAndOwnerless) {
    // A second window is on screen while the box comes up, so a box that took an open window as
    // its owner would fail the ownerless check.
    QWidget other;
    other.show();
    WidgetPrompts prompts;
    bool unactivated = false, ownerless = false;
    QString text;
    QStringList buttons;
    // MessageBox-style calls block until their box closes, so the answer has to be set up before
    // the call and does its work from inside it. Returning false means this was not the expected
    // window yet; returning true ends the job. What it sees is copied to locals, because the box
    // is not there to be read afterwards.
    ModalAnswer answer([&](QWidget& modal) {
        auto* box = qobject_cast<QMessageBox*>(&modal);
        if (!box) return false;
        // Two separate things are needed: the attribute keeps Qt from activating the window when
        // it shows it, and the flag tells the window manager not to hand it the focus.
        unactivated = box->testAttribute(Qt::WA_ShowWithoutActivating) &&
                      (box->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        ownerless = box->parentWidget() == nullptr;
        text = BoxLabel(*box)->text();
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    prompts.NoticeWithoutFocus(kAppTitle, "New mail arrived.<b>", MsgIcon::Exclamation);
    // Fatal, because after a timeout the locals below would still hold their starting values and
    // their failures would say nothing of the cause.
    ASSERT_FALSE(answer.TimedOut()) << answer.StillOpen().toStdString();
    EXPECT_TRUE(unactivated);
    EXPECT_TRUE(ownerless);
    EXPECT_EQ(text, "New mail arrived.<b>");
    EXPECT_EQ(buttons, QStringList{"OK"});
}

TEST(CutForDisplay, CutsLongLinesAndManyLines) {
    // The ellipsis is one UTF-16 unit, so a cut line is at most kDisplayLineMax + 1 units long.
    const QString e = QStringLiteral("\u2026");
    const QString longLine(kDisplayLineMax + 50, u'x');
    const QString exact(kDisplayLineMax, u'y');
    QStringList many;
    // Holds five lines more than the limit, numbered from 0, so the lines that survive the cut can
    // be told from those that must go.
    for (int i = 0; i < kDisplayLinesMax + 5; ++i) many << QString::number(i);
    QStringList firstLines = many.mid(0, kDisplayLinesMax);
    // A surrogate pair that would be split by the cut goes whole to the next part.
    const QString pairAtCut =
        QString(kDisplayLineMax - 1, u'z') + QString::fromUtf8("\xF0\x9F\x98\x80");
    // The pair case is kDisplayLineMax - 1 letters and an emoji of two UTF-16 units, one unit over
    // the limit. A cut at exactly kDisplayLineMax would leave half of the emoji, so the expected
    // text stops one unit earlier and then has the ellipsis. In the last case the five surplus
    // lines become a single line holding just the ellipsis. A CR LF counts as one break, and a
    // break at the end of the text is kept.
    struct Case {
        const char* name;
        QString text;
        QString shown;
    } cases[] = {
        {"empty", "", ""},
        {"short", "Sale today", "Sale today"},
        {"CR, CR LF and LF breaks", "a\rb\r\nc\nd", "a\nb\nc\nd"},
        {"markup is text", "<b>Sale</b> today", "<b>Sale</b> today"},
        {"ends with a break", "a\r\n", "a\n"},
        {"line at the limit", exact, exact},
        {"line past the limit", longLine + "\rnext", QString(kDisplayLineMax, u'x') + e + "\nnext"},
        {"pair at the cut", pairAtCut, QString(kDisplayLineMax - 1, u'z') + e},
        {"lines at the limit", firstLines.join("\r"), firstLines.join("\n")},
        {"more lines", many.join("\r\n"), firstLines.join("\n") + "\n" + e},
    };
    for (const Case& c : cases) EXPECT_EQ(CutForDisplay(c.text), c.shown) << c.name;
}

TEST(WidgetPromptsMessageBox, ShowsPlainTextWithTheRightButtons) {
    // The fields from text to defaultButton go into MessageBox; the rest is what the widget must
    // show, what the test then does to it, and what the call must return. The last case asks for
    // Ok as the default of a box that has just Yes and No, and expects the default to fall on Yes.
    struct Case {
        const char* name;
        QString text;
        MsgIcon icon;
        MsgButtons buttons;
        MsgResult defaultButton;
        QMessageBox::Icon shownIcon;
        QMessageBox::StandardButtons shownButtons;
        QMessageBox::StandardButton shownDefault;
        QMessageBox::StandardButton click;  // NoButton: Escape
        MsgResult result;
        QString shown;
    } cases[] = {
        {"markup shown as it stands", "Subject: <b>Sale</b> today\rFrom: x", MsgIcon::None,
         MsgButtons::Ok, MsgResult::Ok, QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok,
         QMessageBox::Ok, MsgResult::Ok, "Subject: <b>Sale</b> today\nFrom: x"},
        {"a link opens nothing", "Subject: <a href=\"file:///etc/passwd\">click</a><!--\r\nSize: 5",
         MsgIcon::Critical, MsgButtons::Ok, MsgResult::Ok, QMessageBox::Critical, QMessageBox::Ok,
         QMessageBox::Ok, QMessageBox::Ok, MsgResult::Ok,
         "Subject: <a href=\"file:///etc/passwd\">click</a><!--\nSize: 5"},
        {"Yes/No/Cancel, No by default, Cancel chosen", "Run it?", MsgIcon::Question,
         MsgButtons::YesNoCancel, MsgResult::No, QMessageBox::Question,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No,
         QMessageBox::Cancel, MsgResult::Cancel, "Run it?"},
        {"Yes/No closed without a button", "Delete?", MsgIcon::Exclamation, MsgButtons::YesNo,
         MsgResult::Ok, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
         QMessageBox::NoButton, MsgResult::No, "Delete?"},
    };
    WidgetPrompts prompts;
    for (const Case& c : cases) {
        // The checks in here are EXPECT and not ASSERT, since ASSERT returns without a value and
        // this lambda has to return a bool. That is also why the label is tested by hand before it
        // is used.
        ModalAnswer answer([&](QWidget& w) {
            auto* box = qobject_cast<QMessageBox*>(&w);
            if (!box) return false;
            EXPECT_EQ(box->windowTitle(), kAppTitle) << c.name;
            EXPECT_EQ(box->textFormat(), Qt::PlainText) << c.name;
            QLabel* label = BoxLabel(*box);
            // A link could open through the mouse, the keyboard or the label's own link opening,
            // so each way is checked apart from the text format.
            if (label) {
                EXPECT_EQ(label->text(), c.shown) << c.name;
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << c.name;
                EXPECT_FALSE(label->openExternalLinks()) << c.name;
                EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse) << c.name;
                EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard)
                    << c.name;
            }
            EXPECT_NE(label, nullptr) << c.name;
            EXPECT_EQ(box->icon(), c.shownIcon) << c.name;
            EXPECT_EQ(box->standardButtons(), c.shownButtons) << c.name;
            EXPECT_EQ(box->standardButton(box->defaultButton()), c.shownDefault) << c.name;
            // Escape stands for a user who closes the box without choosing. The Yes/No box has no
            // Cancel to report, so the expected answer is No.
            if (c.click == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(c.click)->click();
            return true;
        });
        EXPECT_EQ(prompts.MessageBox(kAppTitle, c.text, c.icon, c.buttons, c.defaultButton),
                  c.result)
            << c.name;
        EXPECT_FALSE(answer.TimedOut()) << c.name;
    }
}

TEST(WidgetPromptsMessageBox, AMegabyteFromAServerShowsAtOnceCutToAReadableBox) {
    struct Case {
        const char* name;
        QString text;
    } cases[] = {
        {"one line of 1 MiB", "-ERR " + QString(1 << 20, u'x')},
        {"a megabyte of short lines", QString("-ERR line\r\n").repeated((1 << 20) / 11)},
    };
    WidgetPrompts prompts;
    for (const Case& c : cases) {
        QString shown;
        ModalAnswer answer([&](QWidget& w) {
            auto* box = qobject_cast<QMessageBox*>(&w);
            if (!box) return false;
            // If the label is missing, shown stays empty and the check for the leading -ERR fails
            // below.
            if (QLabel* label = BoxLabel(*box)) shown = label->text();
            box->button(QMessageBox::Ok)->click();
            return true;
        });
        QElapsedTimer clock;
        clock.start();
        prompts.MessageBox(kAppTitle, c.text, MsgIcon::Critical);
        // The total also takes in answering and closing the box, so its limit is 1000 ms where the
        // box has to be seen within 500 ms.
        const qint64 total = clock.elapsed();
        EXPECT_FALSE(answer.TimedOut()) << c.name;
        EXPECT_GE(answer.SeenAfterMs(), 0) << c.name;
        EXPECT_LT(answer.SeenAfterMs(), 500) << c.name;
        EXPECT_LT(total, 1000) << c.name;
        const QStringList lines = shown.split(u'\n');
        // One more than each limit leaves room for the mark of the cut: a last line of its own
        // when lines were dropped, one character at the end of a line that was shortened.
        EXPECT_LE(lines.size(), kDisplayLinesMax + 1) << c.name;
        for (const QString& line : lines) EXPECT_LE(line.size(), kDisplayLineMax + 1) << c.name;
        // The cut has to keep the start of the server's text, where its status stands, and both
        // cases are long enough that the shown text must end in the ellipsis.
        EXPECT_TRUE(shown.startsWith("-ERR ")) << c.name;
        EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << c.name;
    }
}

TEST(WidgetPromptsInputBox, AsksWithTitleQuestionAndDefault) {
    struct Case {
        const char* name;
        // A null string leaves the field alone, so the default of 20 comes back. The cancelled
        // case types 9 first, to show that text already typed is dropped and the result is
        // nullopt, which differs from an empty answer.
        QString typed;  // replaces the default; ignored when cancelled
        bool cancel;
        std::optional<QString> result;
    } cases[] = {
        {"typed answer", "7", false, QString("7")},
        {"default kept", QString(), false, QString("20")},
        {"cancelled", "9", true, std::nullopt},
    };
    WidgetPrompts prompts;
    for (const Case& c : cases) {
        ModalAnswer answer([&](QWidget& w) {
            auto* dialog = qobject_cast<QInputDialog*>(&w);
            if (!dialog) return false;
            EXPECT_EQ(dialog->windowTitle(), kAppTitle) << c.name;
            EXPECT_EQ(dialog->labelText(), "Minutes <i>between</i> checks?") << c.name;
            // A QLabel left to its default guesses whether its text is markup and would render the
            // <i>, so each label in the dialog has to be set to plain text.
            for (QLabel* label : dialog->findChildren<QLabel*>())
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << c.name;
            EXPECT_EQ(dialog->textValue(), "20") << c.name;
            if (!c.typed.isNull()) {
                auto* field = dialog->findChild<QLineEdit*>();
                EXPECT_NE(field, nullptr);
                if (field) {
                    // With the default selected, the typed text replaces it; otherwise the 7 could
                    // be added to the 20.
                    field->selectAll();
                    QTest::keyClicks(field, c.typed);
                }
            }
            if (c.cancel)
                dialog->reject();
            else
                dialog->accept();
            return true;
        });
        EXPECT_EQ(prompts.InputBox(kAppTitle, "Minutes <i>between</i> checks?", "20"), c.result)
            << c.name;
        EXPECT_FALSE(answer.TimedOut()) << c.name;
    }
}

// The awaitable forms show their box application-modal and return to the event loop at
// once: the caller's coroutine is suspended while the box is up (a timer keeps ticking),
// its button resumes it with the answer, and the box's owner destroyed while it is up
// takes the box along and resumes it with the answer of closing the box, as the box hidden
// without an answer (the program's end hides every window) does.
enum class BoxEnd { Button, OwnerDestroyed, Hidden };
struct AwaitedBoxCase {
    const char* name;
    BoxEnd end;
};
// Both tests below run these three ends. Ask must give Yes for the button and No for the other
// two; AskText must give the typed 7 for the button and nullopt for the other two.
const AwaitedBoxCase kAwaitedBoxCases[] = {{"button clicked", BoxEnd::Button},
                                           {"owner destroyed", BoxEnd::OwnerDestroyed},
                                           {"hidden", BoxEnd::Hidden}};

// An active top-level window, as the one the user works in.
std::unique_ptr<QWidget> ActiveOwner() {
    // Ask and AskText are given no owner, yet the tests look for the box among this window's
    // children, so the box depends on this window being the active one. Activation arrives through
    // the event loop, hence the wait. The caller gets ownership so that it can destroy the window
    // while the box is up.
    auto owner = std::make_unique<QWidget>();
    owner->show();
    owner->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(owner.get()));
    return owner;
}

// Counts the ticks of a 5 ms timer from now on.
struct Ticks {
    // The count grows only while the event loop runs, so a box that blocked its caller would be
    // noticed. The lambda keeps a pointer to this object, which cannot be copied because of its
    // QTimer member.
    Ticks() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++count; });
        timer.start();
    }
    QTimer timer;
    int count = 0;
};

TEST(WidgetPromptsAsk, WaitsWithoutBlockingAndAnswersWithTheButtonOrTheClose) {
    WidgetPrompts prompts;
    for (const AwaitedBoxCase& c : kAwaitedBoxCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> owner = ActiveOwner();
        std::optional<MsgResult> answer;
        // The coroutine reaches its captures through the lambda object, so the lambda needs a name
        // and must outlive the task. Calling a temporary lambda here would leave the coroutine
        // with dangling captures once it resumes.
        auto ask = [&]() -> QCoro::Task<void> {
            answer = co_await prompts.Ask(kAppTitle, "Delete <b>it</b>?", MsgIcon::Question,
                                          MsgButtons::YesNo, MsgResult::No);
        };
        // The task starts running at once and comes back at its first suspension, so the box is
        // already up when the next lines look for it.
        QCoro::Task<void> asking = ask();
        EXPECT_FALSE(answer.has_value()) << "answered before the box was closed";
        // A QPointer turns null when its object is deleted, which lets the end of the loop see
        // that the box is gone without touching freed memory.
        QPointer<QMessageBox> box = owner->findChild<QMessageBox*>();
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(BoxLabel(*box)->text(), "Delete <b>it</b>?");
        EXPECT_EQ(box->standardButton(box->defaultButton()), QMessageBox::No);
        Ticks ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count >= 3; }, 2000));
        EXPECT_FALSE(answer.has_value());
        if (c.end == BoxEnd::OwnerDestroyed)
            owner.reset();
        else if (c.end == BoxEnd::Hidden)
            box->hide();
        else
            box->button(QMessageBox::Yes)->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 2000));
        // The button clicked is Yes while the default and the answer of closing are No, so an
        // answer that came from the wrong path cannot pass.
        EXPECT_EQ(answer, c.end == BoxEnd::Button ? MsgResult::Yes : MsgResult::No);
        // Deletion may come a turn of the event loop after the answer, so it is waited for.
        EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 2000)) << "the box is deleted";
    }
}

TEST(WidgetPromptsAskText, WaitsWithoutBlockingAndAnswersWithTheTextOrTheClose) {
    WidgetPrompts prompts;
    for (const AwaitedBoxCase& c : kAwaitedBoxCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> owner = ActiveOwner();
        // A separate flag is needed because nullopt is a valid answer here: answer alone could not
        // tell a box still open from one that was closed.
        bool answered = false;
        std::optional<QString> answer;
        auto ask = [&]() -> QCoro::Task<void> {
            answer = co_await prompts.AskText(kAppTitle, "Minutes <i>between</i> checks?", "20");
            answered = true;
        };
        QCoro::Task<void> asking = ask();
        EXPECT_FALSE(answered) << "answered before the box was closed";
        QPointer<QInputDialog> dialog = owner->findChild<QInputDialog*>();
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(dialog->labelText(), "Minutes <i>between</i> checks?");
        for (QLabel* label : dialog->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        Ticks ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count >= 3; }, 2000));
        EXPECT_FALSE(answered);
        if (c.end == BoxEnd::OwnerDestroyed) {
            owner.reset();
        } else if (c.end == BoxEnd::Hidden) {
            dialog->hide();
        } else {
            auto* field = dialog->findChild<QLineEdit*>();
            ASSERT_TRUE(field);
            field->selectAll();
            QTest::keyClicks(field, "7");
            QPushButton* ok = nullptr;
            // The button is found by its label. Its text may carry the & of a keyboard shortcut,
            // which is removed from a copy before comparing.
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->text().remove(u'&') == "OK") ok = button;
            ASSERT_TRUE(ok);
            ok->click();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 2000));
        EXPECT_EQ(answer, c.end == BoxEnd::Button ? std::optional<QString>("7") : std::nullopt);
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000)) << "the box is deleted";
    }
}

// A folder as a user's disk has it: a program without an ending, a plain file, a sound and a
// subfolder.
class WidgetPromptsFileDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // A fatal failure inside Make leaves just Make, and SetUp goes on, but GoogleTest does not
        // run the test body after it.
        Make("viewer", "#!/bin/sh\n", 0755);
        Make("notes.txt", "plain\n", 0644);
        Make("ring.wav", "RIFF", 0644);
        ASSERT_TRUE(QDir(folder.path()).mkdir("tools"));
    }

    // Of mode, just the owner's execute bit counts: 0644 and 0755 come out exactly as written,
    // while another value such as 0600 would still give 0644.
    void Make(const QString& name, const QByteArray& content, int mode) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QFile::Permissions p =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (mode & 0100) p |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        ASSERT_TRUE(file.setPermissions(p));
    }

    // The names the dialog's visible view lists in its current folder.
    static QStringList Listed(QFileDialog& dialog) {
        QStringList names;
        for (QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>()) {
            const QString name = view->objectName();
            // Qt's own file dialog has a list view and a tree view of the same folder, as well as
            // other item views such as its sidebar. Taking the visible one of the two by its
            // object name keeps entries from being listed twice.
            if ((name != "listView" && name != "treeView") || !view->isVisible()) continue;
            QAbstractItemModel* model = view->model();
            // The model can hold more of the file system than the current folder; the rows under
            // the view's root index are the ones on display.
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < model->rowCount(root); ++row)
                names << model->index(row, 0, root).data().toString();
        }
        // Sorting makes the result independent of the view's order, so the expected lists in the
        // cases must be written in sorted order too.
        names.sort();
        return names;
    }

    QTemporaryDir folder;
};

TEST_F(WidgetPromptsFileDialog, ListsFoldersAndTheFilesTheFilterOffers) {
    // The subfolder tools is in each expected list because a filter limits files, not the folders
    // a user goes through. That also makes it a sign that the folder has been loaded, whatever the
    // filter.
    struct Case {
        const char* name;
        QString filter;
        QStringList listed;
        QString choose;
    } cases[] = {
        {"programs", FrmFiles::BrowseFilter(3), {"tools", "viewer"}, "viewer"},
        {"mail program", FrmFiles::BrowseFilter(0), {"tools", "viewer"}, "viewer"},
        {"sounds", FrmFiles::BrowseFilter(1), {"ring.wav", "tools"}, "ring.wav"},
        // Insert file offers every file, those without a dot too.
        {"inserted text", kInsertFileFilter, {"notes.txt", "ring.wav", "tools", "viewer"},
         "viewer"},
    };
    WidgetPrompts prompts;
    QWidget owner;
    for (const Case& c : cases) {
        QStringList listed;
        bool moved = false;
        ModalAnswer answer([&](QWidget& w) {
            auto* dialog = qobject_cast<QFileDialog*>(&w);
            if (!dialog) return false;
            // The answer is called repeatedly while the dialog is open. The first call only moves
            // the dialog to the test's folder and returns false; later calls read the listing.
            if (!moved) {
                // For the sound and insert-file filters this holds whatever the option says; the
                // two program filters must have Qt's own dialog.
                EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog) ||
                            c.filter.contains("wav") || c.filter == kInsertFileFilter)
                    << c.name;
                dialog->setDirectory(folder.path());
                moved = true;
                return false;
            }
            // Read afresh on each call, so after a timeout the message below shows the last
            // listing seen.
            listed = Listed(*dialog);
            // The folder's entries come in from the dialog's loader; wait until they are
            // there (a wrong filter shows the test's deadline and the list it saw).
            if (!listed.contains("tools")) return false;
            // As a user does: type the name and press Enter.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            EXPECT_NE(name, nullptr) << c.name;
            if (!name) return false;
            name->setText(c.choose);
            QTest::keyClick(name, Qt::Key_Return);
            return true;
        });
        const QString chosen = prompts.OpenFile(&owner, c.filter);
        EXPECT_FALSE(answer.TimedOut()) << c.name << ": listed " << listed.join(", ").toStdString()
                                        << "; still open: " << answer.StillOpen().toStdString();
        // Joined to one string, so that a mismatch prints both lists readably.
        EXPECT_EQ(listed.join(", ").toStdString(), c.listed.join(", ").toStdString()) << c.name;
        EXPECT_EQ(chosen.toStdString(), folder.filePath(c.choose).toStdString()) << c.name;
    }
}

}  // namespace
