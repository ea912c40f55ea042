// The option dialogs as a user meets them: personal details with its address check, the
// password prompt, files locations with Browse, the About box and the check-period prompt.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include "app/accounts.h"
#include "app/dialogs.h"
#include "app/externals.h"
#include "app/settings.h"
#include "platform/ini_file.h"
#include "support/scripted_prompts.h"
#include "support/window_harness.h"
#include "text/helpers.h"

using namespace kel;
using namespace kel::test;

namespace {

// Runs each dialog over one shared Settings object, with scripted prompts in place of the user,
// and then compares three places: the settings in memory, the settings file and the recorded
// messages. A test builds a dialog, RunAsUser queues the user's actions and runs it, and a click
// on OK or Cancel ends it. Personal details over Settings writes the file on OK, while files
// locations changes the memory only. The prompts keep their records until Clear(), so loops that
// count messages clear them for each case.
class DialogsTest : public ::testing::Test, protected WindowHarness {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        owner_.setWindowTitle("owner");
        owner_.setGeometry(100, 100, 420, 240);
        owner_.show();
        settings_.Account = "old@example.com";
        settings_.PopPassword = "oldpw";
        settings_.RealName = "Old Name";
        settings_.SmtpGateway = "smtp.old";
        settings_.ReplyToAddress = "reply@old";
        settings_.MailProgram = "/usr/bin/mail-program";
        settings_.NewMailSound = "/snd/new.wav";
        settings_.NoMailSound = "/snd/none.wav";
        settings_.TextViewer = "xdg-open";
    }

    // Asks the settings file and not settings_, so a test can tell what was stored from what is
    // only held in memory.
    QString Stored(const char* section, const char* key) const {
        return ReadIniValue(kDefaultIniName, section, key);
    }
    // The fixture itself creates no settings file, so its existence means that the code under test
    // stored something.
    bool FileWritten() const { return QFile::exists(ResolveSettingsPath(kDefaultIniName)); }

    QWidget owner_;
    // Starts with recognisable old values, so that a field that was wrongly changed or wrongly
    // kept shows up. The dialogs work on this very object, and changes carry over from one loop
    // pass to the next.
    Settings settings_;
};

// The character a password field shows for every typed one.
char16_t PasswordCharacter(QLineEdit* field) {
    // The style hint is an int that holds a character code. Passing the field lets a style set on
    // that widget alone answer as well.
    return char16_t(
        field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
}

// Shows a dialog as the program does (modal run through the prompts), with `act` as the
// user.
int RunAsUser(ScriptedPrompts& prompts, QDialog& dialog, std::function<void(QDialog&)> act) {
    // The callback must be queued before RunModal, which calls it while the dialog is open. Its 0
    // does not decide the outcome: tests that click OK get Accepted, which is 1, from this
    // function.
    prompts.OnNextModal([act](QWidget& w) {
        act(static_cast<QDialog&>(w));
        return 0;
    });
    return prompts.RunModal(dialog);
}

TEST_F(DialogsTest, PersonalDetailsOpensFilledAndCentred) {
    FrmPersonal dialog(settings_, prompts, true, &owner_);
    EXPECT_EQ(dialog.windowTitle(), "Personal Details");
    EXPECT_EQ(dialog.TxtAddress->text(), "old@example.com");
    EXPECT_EQ(dialog.TxtPassword->text(), "oldpw");
    EXPECT_EQ(dialog.TxtPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(PasswordCharacter(dialog.TxtPassword), u'*');
    EXPECT_EQ(dialog.TxtRealName->text(), "Old Name");
    EXPECT_EQ(dialog.TxtSMTP->text(), "smtp.old");
    EXPECT_EQ(dialog.TxtReplyTo->text(), "reply@old");
    QStringList captions;
    for (QLabel* label : dialog.LblInfo) captions << label->text();
    EXPECT_EQ(captions, (QStringList{"Mail Address:", "POP3 Password:", "Real Name:",
                                     "SMTP Gateway:", "Reply to address:"}));
    EXPECT_EQ(dialog.CmdOK->text(), "OK");
    EXPECT_EQ(dialog.CmdCancel->text(), "Cancel");
    // Both sides use frame sizes, because pos() of a window is the corner of its frame and not of
    // its contents.
    EXPECT_EQ(dialog.pos(), CenteredPosition(owner_.frameGeometry(), dialog.frameGeometry().size(),
                                             owner_.screen()->geometry()));
}

TEST_F(DialogsTest, PersonalDetailsRefusesAddressesWithoutUserOrHost) {
    // In turn: no user, no host, no @ at all, nothing, and an @ with neither side filled.
    for (const char* address : {"@b", "a@", "ab", "", "@"}) {
        prompts.Clear();
        FrmPersonal dialog(settings_, prompts, true, &owner_);
        RunAsUser(prompts, dialog, [&](QDialog&) {
            dialog.TxtAddress->setText(address);
            dialog.TxtPassword->setText("newpw");
            dialog.TxtRealName->setText("New Name");
            // Moves the focus off the address first; otherwise finding it there after the refusal
            // would prove nothing.
            dialog.TxtRealName->setFocus();
            dialog.CmdOK->click();
            // Still open, with the focus back on the address.
            EXPECT_TRUE(dialog.isVisible()) << address;
            // Waits for the focus instead of reading it once, so the check holds even if the
            // change needs a turn of the event loop.
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.focusWidget() == dialog.TxtAddress; }))
                << address;
            // A refused OK leaves the dialog open, so the callback has to close it itself. This
            // also gives the Rejected result checked below.
            dialog.reject();
        });
        ASSERT_EQ(prompts.Messages().size(), 1) << address;
        const ShownMessage& m = prompts.Messages().first();
        EXPECT_EQ(m.title, "Halvey's Kelvadon");
        EXPECT_EQ(m.text, "Your email address is not valid.\n\nThe address must be in the format "
                          "of " + kExampleAddress);
        EXPECT_EQ(m.icon, MsgIcon::Critical);
        EXPECT_EQ(prompts.Beeps(), 1);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        // The password and the name were valid, yet they must not be taken over either: a refused
        // address stores nothing at all.
        EXPECT_EQ(settings_.Account, "old@example.com") << address;
        EXPECT_EQ(settings_.PopPassword, "oldpw") << address;
        EXPECT_EQ(settings_.RealName, "Old Name") << address;
        EXPECT_FALSE(FileWritten()) << address;
    }
}

TEST_F(DialogsTest, PersonalDetailsOkStoresEverything) {
    // An address with a second @ passes, as does an empty password. The cases run in this order on
    // one settings file, so the last one also shows that the password stored by the case before it
    // is removed when saving is off.
    struct Case {
        const char* address;
        const char* password;
        bool savePassword;
        QString stored;
    } cases[] = {
        {"a@b", "newpw", true, StoredPassword("newpw")},
        {"user@mail.example.com", "", true, ""},
        {"a@b@c", "x", true, StoredPassword("x")},
        // With Save password off the password is a secret the file never holds.
        {"c@d", "kept in memory", false, ""},
    };
    for (const Case& c : cases) {
        prompts.Clear();
        FrmPersonal dialog(settings_, prompts, c.savePassword, &owner_);
        const int result = RunAsUser(prompts, dialog, [&](QDialog&) {
            dialog.TxtAddress->setText(c.address);
            dialog.TxtPassword->setText(c.password);
            // An emptied field is a value like any other and must replace "Old Name", not leave it
            // in place.
            dialog.TxtRealName->setText("");
            dialog.TxtSMTP->setText("smtp.new");
            dialog.TxtReplyTo->setText("");
            dialog.CmdOK->click();
        });
        EXPECT_EQ(result, QDialog::Accepted) << c.address;
        EXPECT_TRUE(prompts.Messages().isEmpty()) << c.address;
        EXPECT_EQ(settings_.Account, c.address);
        // The memory holds the typed password even when saving is off; only the stored form
        // checked below depends on savePassword.
        EXPECT_EQ(settings_.PopPassword, c.password);
        EXPECT_EQ(settings_.RealName, "");
        EXPECT_EQ(settings_.SmtpGateway, "smtp.new");
        EXPECT_EQ(settings_.ReplyToAddress, "");
        EXPECT_EQ(Stored("Personal", "User Name"), c.address);
        // Kept at once, so that a program ended without its close does not lose them.
        EXPECT_EQ(Stored("Options", "SMTP Gateway"), "smtp.new");
        EXPECT_EQ(Stored("Options", "Real Name"), "");
        EXPECT_EQ(Stored("Personal", "Password"), c.stored) << c.address;
        // A password stored by this version carries the version mark, so the next start
        // reads it back instead of asking again.
        if (!c.stored.isEmpty()) {
            EXPECT_EQ(Stored("Program", "Ver"), "New") << c.address;
        }
    }
    // The empty password is stored as an empty value, not left out.
    QFile file(ResolveSettingsPath(kDefaultIniName));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("Password=")) << "key written";
}

TEST_F(DialogsTest, PersonalDetailsCancelChangesNothing) {
    FrmPersonal dialog(settings_, prompts, true, &owner_);
    RunAsUser(prompts, dialog, [&](QDialog&) {
        dialog.TxtAddress->setText("new@host");
        dialog.CmdCancel->click();
    });
    EXPECT_EQ(settings_.Account, "old@example.com");
    EXPECT_FALSE(FileWritten());
}

TEST_F(DialogsTest, FieldsSelectTheirTextOnFocus) {
    FrmPersonal personal(settings_, prompts, true, &owner_);
    FrmFiles files(settings_, prompts, &owner_);
    QList<QLineEdit*> fields = {personal.TxtAddress, personal.TxtPassword, personal.TxtRealName,
                                personal.TxtSMTP, personal.TxtReplyTo};
    fields += files.TxtInfo.toList();
    // The fields belong to two windows, and a field can only get the focus in a window that is
    // shown and can become active.
    for (QDialog* dialog : {static_cast<QDialog*>(&personal), static_cast<QDialog*>(&files)}) {
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    }
    for (QLineEdit* field : fields) {
        // The window shown last is the active one, so each field first brings its own window to
        // the front. Clearing the selection then makes sure that what is seen afterwards comes
        // from the focus.
        field->activateWindow();
        field->deselect();
        field->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(QTest::qWaitFor([&] {
            // The text must not be empty, since an empty selection equals an empty text and the
            // check would pass without any selecting.
            return !field->text().isEmpty() && field->selectedText() == field->text();
        })) << field->objectName().toStdString();
    }
}

TEST_F(DialogsTest, PasswordPromptStartsEmpty) {
    {
        FrmPassword prompt(settings_, &owner_);
        EXPECT_EQ(prompt.windowTitle(), "Password");
        EXPECT_EQ(prompt.LblDescription->text(), "Insert your password:");
        EXPECT_EQ(prompt.TxtPassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(PasswordCharacter(prompt.TxtPassword), u'*');
        // The fixture had put "oldpw" here, so opening the prompt alone has cleared it, before any
        // button is clicked.
        EXPECT_EQ(settings_.PopPassword, "");  // emptied on opening
        RunAsUser(prompts, prompt, [&](QDialog&) {
            prompt.TxtPassword->setText("typed");
            prompt.CmdOK->click();
        });
        EXPECT_EQ(settings_.PopPassword, "typed");
    }
    {
        // Cancel leaves it empty even though one was known.
        FrmPassword prompt(settings_, &owner_);
        // The password is "typed" from the block above when this prompt opens. Opening clears it
        // and Cancel does not take over the new text, so it ends up empty and neither "typed" nor
        // "ignored".
        RunAsUser(prompts, prompt, [&](QDialog&) {
            prompt.TxtPassword->setText("ignored");
            prompt.CmdCancel->click();
        });
        EXPECT_EQ(settings_.PopPassword, "");
    }
}

TEST_F(DialogsTest, FilesLocationsRowsAndBrowse) {
    FrmFiles dialog(settings_, prompts, &owner_);
    EXPECT_EQ(dialog.windowTitle(), "Files locations");
    // Stops the test here if the count is wrong, because the loops below index all four rows.
    ASSERT_EQ(dialog.TxtInfo.size(), 4);
    struct Row {
        const char* caption;
        QString value;
        const char* filter;
    } rows[] = {
        {"Mail program location:", "/usr/bin/mail-program", "Executables|*.exe"},
        {"New mail sound location:", "/snd/new.wav", "WAV files|*.wav"},
        {"No mail sound location:", "/snd/none.wav", "WAV files|*.wav"},
        {"Text files viewer location:", "xdg-open", "Executables|*.exe"},
    };
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(dialog.LblInfo[r]->text(), rows[r].caption);
        EXPECT_EQ(dialog.TxtInfo[r]->objectName(), QString("TxtInfo_%1").arg(r));
        EXPECT_EQ(dialog.CmdBrowse[r]->objectName(), QString("CmdBrowse_%1").arg(r));
        EXPECT_EQ(dialog.CmdBrowse[r]->text(), "Browse");
        EXPECT_EQ(dialog.TxtInfo[r]->text(), rows[r].value);
    }
    RunAsUser(prompts, dialog, [&](QDialog&) {
        for (int r = 0; r < 4; ++r) {
            // A cancelled file dialog leaves the field; a chosen file replaces it.
            prompts.AnswerNextFile("");
            // The answer has to be queued before the click, as the click itself opens the file
            // dialog and uses it up.
            dialog.CmdBrowse[r]->click();
            EXPECT_EQ(dialog.TxtInfo[r]->text(), rows[r].value);
            prompts.AnswerNextFile(QString("/chosen/%1").arg(r));
            dialog.CmdBrowse[r]->click();
            EXPECT_EQ(dialog.TxtInfo[r]->text(), QString("/chosen/%1").arg(r));
        }
        dialog.CmdOK->click();
    });
    // Each row was browsed twice, once cancelled and once answered, so 4 rows give 8 filters in
    // pairs. A cancelled dialog is recorded too.
    EXPECT_EQ(prompts.FileFilters(),
              (QStringList{"Executables|*.exe", "Executables|*.exe", "WAV files|*.wav",
                           "WAV files|*.wav", "WAV files|*.wav", "WAV files|*.wav",
                           "Executables|*.exe", "Executables|*.exe"}));
    EXPECT_EQ(settings_.MailProgram, "/chosen/0");
    EXPECT_EQ(settings_.NewMailSound, "/chosen/1");
    EXPECT_EQ(settings_.NoMailSound, "/chosen/2");
    EXPECT_EQ(settings_.TextViewer, "/chosen/3");
    EXPECT_FALSE(FileWritten());  // written when the main window closes
}

TEST_F(DialogsTest, BrowsedViewerIsOneWordOfItsCommandLine) {
    // A viewer path with a blank is put in single quotes. A single quote inside it closes the
    // quoting, adds an escaped quote and opens it again, so Ann's becomes 'Ann'\''s', while the
    // double quotes stay as they are. A path without such characters is entered unchanged.
    struct Case {
        const char* name;
        int row;
        QString chosen;
        QString field;
    } cases[] = {
        {"viewer with a blank", 3, "/opt/My Tools/viewer", "'/opt/My Tools/viewer'"},
        {"viewer with a quote", 3, "/opt/Ann's/view \"x\"", "'/opt/Ann'\\''s/view \"x\"'"},
        {"plain viewer path", 3, "/usr/bin/less", "/usr/bin/less"},
        // The mail program and the sounds are paths taken whole, never split.
        {"mail program with a blank", 0, "/opt/My Mail/mail", "/opt/My Mail/mail"},
        {"sound with a blank", 1, "/snd/new mail.wav", "/snd/new mail.wav"},
    };
    for (const Case& c : cases) {
        FrmFiles dialog(settings_, prompts, &owner_);
        RunAsUser(prompts, dialog, [&](QDialog&) {
            prompts.AnswerNextFile(c.chosen);
            dialog.CmdBrowse[c.row]->click();
            EXPECT_EQ(dialog.TxtInfo[c.row]->text(), c.field) << c.name;
            dialog.CmdOK->click();
        });
        if (c.row == 3) {
            // Splitting must undo the quoting exactly: the stored line gives back one word, equal
            // to the chosen path.
            EXPECT_EQ(SplitCommandLine(settings_.TextViewer), QStringList{c.chosen}) << c.name;
        }
    }
    // A value typed by hand keeps its meaning: a program and its arguments.
    FrmFiles dialog(settings_, prompts, &owner_);
    RunAsUser(prompts, dialog, [&](QDialog&) {
        // Typed text does not pass through Browse, so nothing quotes it and the blank still
        // separates the program from its argument.
        dialog.TxtInfo[3]->setText("viewer --new-window");
        dialog.CmdOK->click();
    });
    EXPECT_EQ(SplitCommandLine(settings_.TextViewer), (QStringList{"viewer", "--new-window"}));
}

TEST_F(DialogsTest, FilesLocationsCancelChangesNothing) {
    FrmFiles dialog(settings_, prompts, &owner_);
    RunAsUser(prompts, dialog, [&](QDialog&) {
        // Only the fields are changed here; the settings would follow on OK, which this user never
        // clicks.
        for (QLineEdit* field : dialog.TxtInfo) field->setText("changed");
        dialog.CmdCancel->click();
    });
    EXPECT_EQ(settings_.MailProgram, "/usr/bin/mail-program");
    EXPECT_EQ(settings_.TextViewer, "xdg-open");
}

TEST_F(DialogsTest, AboutBox) {
    FrmAbout about(&owner_);
    EXPECT_EQ(about.windowTitle(), "About Halvey's Kelvadon");
    EXPECT_EQ(about.LblVersion->text(), "Halvey's Kelvadon ver 2.0a");
    EXPECT_FALSE(about.PicLogo->pixmap().isNull());
    EXPECT_EQ(about.CmdOK->text(), "OK");
    EXPECT_EQ(about.pos(), CenteredPosition(owner_.frameGeometry(), about.frameGeometry().size(),
                                            owner_.screen()->geometry()));
    // OK is the only button used, and it ends the box with Accepted.
    const int result = RunAsUser(prompts, about, [&](QDialog&) { about.CmdOK->click(); });
    EXPECT_EQ(result, QDialog::Accepted);
}

TEST_F(DialogsTest, CheckPeriodPromptAnswers) {
    const QString positive = "Only positive numeric values are allowed.";
    const QString range =
        "The period between mail checking can be from 1 to 65535 minutes (about 45 days).";
    // An answer is read as a number and rounded before its range is judged: 2.5 gives 3, 0.4
    // becomes 0 and is not positive, 65535.4 still gives 65535, and 65535.5 becomes 65536 and is
    // out of range. Exponents are read, so 1.5e1 is 15, but 1,000 is refused. 1e400 is too large
    // for a double and gets the same message as inf, not the range message. An empty answer and a
    // cancel keep the period in silence, while an answer of blanks is refused.
    struct Case {
        std::optional<QString> answer;
        int period;       // afterwards, from 20
        QString refused;  // the message; "" for none
    } cases[] = {
        {"-5", 20, positive},      {"abc", 20, positive}, {"0", 20, positive},
        {"", 20, ""},              {std::nullopt, 20, ""}, {"2.5", 3, ""},
        {"7", 7, ""},              {" 7 ", 7, ""},         {"0.4", 20, positive},
        {"1.5e1", 15, ""},         {"inf", 20, positive},  {"1,000", 20, positive},
        {"  ", 20, positive},      {"65535", 65535, ""},   {"65535.4", 65535, ""},
        {"65535.5", 20, range},    {"99999999", 20, range}, {"1e9", 20, range},
        {"1e400", 20, positive},
    };
    for (const Case& c : cases) {
        const QString label = c.answer.value_or("<cancel>");
        prompts.Clear();
        // Starts each case from 20 again, so that a refused answer can be told from one that set
        // the period in an earlier case.
        settings_.CheckPeriod = 20;
        prompts.AnswerNextInput(c.answer);
        AskCheckPeriod(settings_, prompts);
        EXPECT_EQ(settings_.CheckPeriod, c.period) << label.toStdString();
        // Exactly one question in each case: a refused answer ends the prompt and does not ask
        // again.
        ASSERT_EQ(prompts.Inputs().size(), 1);
        EXPECT_EQ(prompts.Inputs().first().first, "Halvey's Kelvadon");
        EXPECT_EQ(prompts.Inputs().first().second,
                  "What will be the period between mail checking (in minutes)?");
        if (!c.refused.isEmpty()) {
            ASSERT_EQ(prompts.Messages().size(), 1) << label.toStdString();
            EXPECT_EQ(prompts.Messages().first().text, c.refused);
            EXPECT_EQ(prompts.Messages().first().icon, MsgIcon::Critical);
            EXPECT_EQ(prompts.Beeps(), 1);
        } else {
            EXPECT_TRUE(prompts.Messages().isEmpty()) << label.toStdString();
            EXPECT_EQ(prompts.Beeps(), 0);
        }
    }
}

TEST_F(DialogsTest, CheckPeriodPromptOffersTheCurrentPeriod) {
    // Accepting the pre-filled answer keeps the period.
    settings_.CheckPeriod = 45;
    // No answer is queued here, so the prompts hand back the text that was offered.
    EXPECT_TRUE(AskCheckPeriod(settings_, prompts));
    EXPECT_EQ(settings_.CheckPeriod, 45);
}

}  // namespace

namespace {

TEST_F(DialogsTest, PersonalDetailsConnectionFields) {
    // The file text only selects whether a settings file exists; the value itself is written below
    // through WriteIniValue. A new account is one with neither a file nor an address.
    struct Case {
        const char* name;
        QByteArray file;  // the settings file before the dialog opens
        bool blankAccount;
        int pop3Port;
        QString pop3Security;
        int smtpPort;
        QString smtpSecurity;
    } cases[] = {
        // A new account is offered TLS on the standard ports.
        {"new account", "", true, 995, "TLS", 587, "STARTTLS"},
        // An account from before keeps the plain connection its file meant.
        {"existing account", "[Personal]\nUser Name=old@example.com\n", false, 110, "None", 25,
         "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without a file in each case, so that only the case itself decides whether one
        // exists.
        QFile::remove(ResolveSettingsPath(kDefaultIniName));
        if (!c.file.isEmpty())
            WriteIniValue(kDefaultIniName, "Personal", "User Name", "old@example.com");
        if (c.blankAccount) settings_.Account.clear();
        FrmPersonal dialog(settings_, prompts, true, &owner_);
        // The second case expects 110 and 25 from the same settings_ after the first was offered
        // 995 and 587. The offer must therefore stay in the fields and not reach the settings
        // before OK.
        EXPECT_EQ(dialog.SpnPop3Port->value(), c.pop3Port);
        EXPECT_EQ(dialog.CboPop3Security->currentText(), c.pop3Security);
        EXPECT_EQ(dialog.SpnSmtpPort->value(), c.smtpPort);
        EXPECT_EQ(dialog.CboSmtpSecurity->currentText(), c.smtpSecurity);
        EXPECT_EQ(dialog.TxtSmtpUser->placeholderText(), "as for POP3");
        EXPECT_EQ(dialog.TxtSmtpPassword->echoMode(), QLineEdit::Password);
        // Undoes the blanking above for the next case.
        settings_.Account = "old@example.com";
    }
}

TEST_F(DialogsTest, PersonalDetailsSecurityMovesOnlyAStandardPort) {
    FrmPersonal dialog(settings_, prompts, true, &owner_);
    // The steps build on one another in a single dialog. A port that is standard for its protocol
    // follows the new choice: POP3 goes from 110 to 995 and back, SMTP from 25 to 587, 465 and 25.
    // A port the user has set, such as 1100 or 2525, stays whatever is chosen.
    struct Step {
        QComboBox* box;
        QSpinBox* port;
        int setPort;  // 0: leave
        const char* choose;
        int expected;
    } steps[] = {
        {dialog.CboPop3Security, dialog.SpnPop3Port, 0, "TLS", 995},
        {dialog.CboPop3Security, dialog.SpnPop3Port, 0, "STLS required", 110},
        {dialog.CboPop3Security, dialog.SpnPop3Port, 1100, "TLS", 1100},
        {dialog.CboSmtpSecurity, dialog.SpnSmtpPort, 0, "STARTTLS", 587},
        {dialog.CboSmtpSecurity, dialog.SpnSmtpPort, 0, "TLS", 465},
        {dialog.CboSmtpSecurity, dialog.SpnSmtpPort, 0, "None", 25},
        {dialog.CboSmtpSecurity, dialog.SpnSmtpPort, 2525, "STARTTLS", 2525},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.choose);
        // The own port is entered before the choice, because it is the choice that may move it.
        if (s.setPort) s.port->setValue(s.setPort);
        s.box->setCurrentIndex(s.box->findText(s.choose));
        EXPECT_EQ(s.port->value(), s.expected);
    }
}

TEST_F(DialogsTest, PersonalDetailsOkStoresTheConnectionSettings) {
    for (bool save : {true, false}) {
        SCOPED_TRACE(save);
        // Removes the file of the first pass, so that a password stored there cannot be mistaken
        // for one written with saving off.
        QFile::remove(ResolveSettingsPath(kDefaultIniName));
        FrmPersonal dialog(settings_, prompts, save, &owner_);
        RunAsUser(prompts, dialog, [&](QDialog&) {
            // The security is chosen before the port is typed, so the port entered last is the one
            // that counts. For SMTP only the security is chosen, to see its port follow.
            dialog.CboPop3Security->setCurrentIndex(
                dialog.CboPop3Security->findText("STLS required"));
            dialog.SpnPop3Port->setValue(1110);
            dialog.CboSmtpSecurity->setCurrentIndex(dialog.CboSmtpSecurity->findText("TLS"));
            dialog.TxtSmtpUser->setText("sender@example.com");
            dialog.TxtSmtpPassword->setText("smtp pw");
            dialog.CmdOK->click();
        });
        EXPECT_EQ(settings_.Pop3Security, Security::StartTls);
        EXPECT_EQ(settings_.Pop3Port, 1110);
        EXPECT_EQ(settings_.SmtpSecurity, Security::Tls);
        EXPECT_EQ(settings_.SmtpPort, 465);  // 25, a standard port, followed the security
        EXPECT_EQ(settings_.SmtpUser, "sender@example.com");
        EXPECT_EQ(settings_.SmtpPassword, "smtp pw");
        // The file has its own short word: the choice shown as "STLS required" is StartTls in
        // memory and "STLS" here.
        EXPECT_EQ(Stored("Options", "POP3 Security"), "STLS");
        EXPECT_EQ(Stored("Options", "POP3 Port"), "1110");
        EXPECT_EQ(Stored("Options", "SMTP Security"), "TLS");
        EXPECT_EQ(Stored("Options", "SMTP Port"), "465");
        EXPECT_EQ(Stored("Personal", "SMTP User Name"), "sender@example.com");
        // With saving off the SMTP password stays in memory, as checked above, but the file gets
        // an empty value, just as for the POP3 password.
        EXPECT_EQ(Stored("Personal", "SMTP Password"), save ? StoredPassword("smtp pw") : "");
    }
}

// This form of the dialog edits an AccountRecord passed in by the caller. It shares the address,
// port and password fields with the one-account form, but OK fills the record alone and leaves
// both the file and the program's settings untouched.
TEST_F(DialogsTest, PersonalDetailsOnAnAccountEditsOnlyThatRecord) {
    AccountRecord account;
    account.Id = 4;
    account.DisplayName = "Club";
    account.Login = "me@club.example";
    account.Password = "pw";
    account.Port = 1110;
    account.Source = PasswordSource::Command;
    account.PasswordCommand = "pass show club";
    account.CheckPeriod = 90;
    // A leftover complaint about the security setting; accepting the dialog has to clear it, as
    // checked near the end.
    account.Pop3SecurityError = "unknown";
    FrmPersonal dialog(account, settings_, prompts, true, &owner_);
    // The one-account form has none of the account's own fields.
    FrmPersonal single(settings_, prompts, true, &owner_);
    EXPECT_EQ(single.TxtDisplayName, nullptr);
    EXPECT_EQ(single.findChild<QComboBox*>("CboPasswordSource"), nullptr);

    ASSERT_NE(dialog.TxtDisplayName, nullptr);
    EXPECT_EQ(dialog.TxtAddress->text(), "me@club.example");
    EXPECT_EQ(dialog.TxtDisplayName->text(), "Club");
    EXPECT_EQ(dialog.SpnPop3Port->value(), 1110);
    EXPECT_EQ(dialog.SpnCheckPeriod->value(), 90);
    // The box keeps each source as an int in its item data, so the checks and the selection below
    // do not depend on the captions.
    EXPECT_EQ(PasswordSource(dialog.CboPasswordSource->currentData().toInt()),
              PasswordSource::Command);
    EXPECT_TRUE(dialog.TxtPasswordCommand->isEnabled());
    EXPECT_EQ(dialog.TxtPasswordCommand->text(), "pass show club");

    // The command source needs its command.
    dialog.TxtPasswordCommand->clear();
    dialog.CmdOK->click();
    // The dialog is clicked without being run, so its result is still the initial Rejected. The
    // message and the unchanged record are what show the refusal.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("command")) << prompts.Messages()[0].text.toStdString();
    EXPECT_EQ(account.PasswordCommand, "pass show club");

    // Another source makes the command field idle; OK copies the fields into the record.
    dialog.CboPasswordSource->setCurrentIndex(
        dialog.CboPasswordSource->findData(int(PasswordSource::SettingsFile)));
    // With the command field idle its emptiness no longer matters, so the OK below succeeds
    // although the text was cleared above.
    EXPECT_FALSE(dialog.TxtPasswordCommand->isEnabled());
    dialog.TxtDisplayName->setText("Chess club");
    dialog.SpnCheckPeriod->setValue(15);
    EXPECT_FALSE(dialog.ChkPasswordIsToken->isChecked());
    dialog.ChkPasswordIsToken->setChecked(true);
    dialog.CmdOK->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(account.DisplayName, "Chess club");
    EXPECT_EQ(account.Source, PasswordSource::SettingsFile);
    EXPECT_EQ(account.CheckPeriod, 15);
    EXPECT_TRUE(account.PasswordIsToken);
    EXPECT_EQ(account.Password, "pw");
    // The password text is still "pw", so a changed source alone is enough to set this flag. The
    // Id below must survive, as it is not a field of the form.
    EXPECT_TRUE(account.PasswordsEdited);  // the source changed
    EXPECT_EQ(account.Pop3SecurityError, "");
    EXPECT_EQ(account.Id, 4);
    // Nothing reaches the file, and the program's one account stays as it was.
    EXPECT_FALSE(FileWritten());
    EXPECT_EQ(settings_.Account, "old@example.com");
}

TEST_F(DialogsTest, PersonalDetailsOnAnAccountKnowsWhetherAPasswordWasTyped) {
    // OK is clicked in both passes, so accepting alone must not count as an edit. Typing only the
    // SMTP password is enough, even though the POP3 password stays "pw".
    for (const bool typed : {false, true}) {
        AccountRecord account;
        // The address has to be valid, or OK would be refused and the flag would stay false for
        // the wrong reason.
        account.Login = "me@x.example";
        account.Password = "pw";
        FrmPersonal dialog(account, settings_, prompts, true, nullptr);
        if (typed) dialog.TxtSmtpPassword->setText("other");
        dialog.CmdOK->click();
        EXPECT_EQ(account.PasswordsEdited, typed);
    }
}

}  // namespace
