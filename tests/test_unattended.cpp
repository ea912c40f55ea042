// Work the user did not start: a check the period timer started shows its password prompt,
// certificate window, error boxes, rule questions, a rule's compose window and the new-mail
// notice without waiting for them and without the keyboard; the desktop is told what waits
// for an answer, and the answer is used at the next check. The user's own checks keep their
// modal boxes. (On a real desktop with a window manager: test_unattended_x11.)
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTableView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/tray_icon.h"
#include "platform/background_prompts.h"
#include "platform/wait_for.h"
#include "platform/certificate_trust.h"
#include "platform/widget_certificate.h"
#include "platform/widget_prompts.h"
#include "sending/compose_window.h"
#include "support/rule_fixtures.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/smtp_sink.h"
#include "support/window_harness.h"
#include "support/list_rows.h"

using namespace kel;
using namespace kel::test;

namespace {

template <typename Window>
QList<Window*> VisibleWindows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<Window*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(w); window && window->isVisible())
            found.append(window);
    return found;
}

TEST(BackgroundPrompts, PassesTheUsersWorkOnAndKeepsBackgroundWorkFromWaiting) {
    ScriptedPrompts inner;
    bool background = false;
    auto prompts = std::make_unique<BackgroundPrompts>(inner, [&] { return background; });
    QStringList asked;
    int settled = 0;
    prompts->asked = [&](const QString&, const QString& title, const QString& text) {
        asked << title + ": " + text;
    };
    prompts->settled = [&](const QString&) { ++settled; };

    // The user's own work: every call reaches the prompts behind and waits there.
    inner.AnswerNext(MsgResult::No);
    EXPECT_EQ(prompts->MessageBox("Rule: A", "Delete?", MsgIcon::Question, MsgButtons::YesNo,
                                  MsgResult::Yes),
              MsgResult::No);
    EXPECT_EQ(prompts->QuestionWithoutWaiting("Rule: A", "Delete?", MsgIcon::Question,
                                              MsgButtons::YesNo, MsgResult::Yes),
              std::optional(MsgResult::Yes));
    inner.AnswerNextInput(QString("typed"));
    EXPECT_EQ(prompts->InputBox("T", "Name?", ""), std::optional(QString("typed")));
    EXPECT_FALSE(prompts->InBackground());
    EXPECT_EQ(inner.Messages().size(), 2);
    EXPECT_TRUE(inner.Waiting().isEmpty());
    EXPECT_TRUE(asked.isEmpty());

    background = true;
    inner.Clear();
    EXPECT_TRUE(prompts->InBackground());
    // OK boxes: shown without waiting, one per title and icon, with the latest text.
    // OK boxes: shown without waiting, one per title, icon and first line, with the latest
    // text.
    EXPECT_EQ(prompts->MessageBox(kAppTitle, "Time-out.\r\rhost 1", MsgIcon::Critical),
              MsgResult::Ok);
    EXPECT_EQ(prompts->MessageBox(kAppTitle, "Time-out.\r\rhost 2", MsgIcon::Critical),
              MsgResult::Ok);
    EXPECT_EQ(prompts->MessageBox(kAppTitle, "Refused.", MsgIcon::Critical), MsgResult::Ok);
    prompts->NoticeWithoutFocus(kAppTitle, "New mail arrived.", MsgIcon::Exclamation);
    prompts->NoticeWithoutFocus(kAppTitle, "New mail arrived.", MsgIcon::Exclamation);
    ASSERT_EQ(inner.Waiting().size(), 3);
    EXPECT_EQ(inner.Waiting()[0].shown.text, "Time-out.\n\nhost 2");
    EXPECT_EQ(inner.Waiting()[1].shown.text, "Refused.");
    EXPECT_EQ(inner.Waiting()[2].shown.text, "New mail arrived.");

    // Questions: not known yet, the same one not shown twice, and one box at a time; a
    // plain MessageBox question answers as doing nothing meanwhile.
    const auto ask = [&](const QString& text) {
        return prompts->QuestionWithoutWaiting("Rule: A", text, MsgIcon::Question,
                                               MsgButtons::YesNo, MsgResult::Yes);
    };
    EXPECT_EQ(ask("Delete one?"), std::nullopt);
    EXPECT_EQ(ask("Delete one?"), std::nullopt);
    EXPECT_EQ(prompts->MessageBox("Rule: A", "Delete two?", MsgIcon::Question,
                                  MsgButtons::YesNoCancel, MsgResult::Yes),
              MsgResult::Cancel);
    EXPECT_EQ(inner.Waiting().size(), 4);
    EXPECT_TRUE(prompts->QuestionOpen());
    EXPECT_EQ(asked, QStringList{"Rule: A: Delete one?"});
    // Answered in its box: given at the next asking, once.
    ASSERT_TRUE(inner.CloseWaiting("Delete one?", MsgResult::Yes));
    EXPECT_FALSE(prompts->QuestionOpen());
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(ask("Delete one?"), std::optional(MsgResult::Yes));
    EXPECT_EQ(ask("Delete one?"), std::nullopt);
    EXPECT_EQ(asked.size(), 2);

    // Nothing in the background asks for text, a file or a window.
    EXPECT_EQ(prompts->InputBox("T", "Name?", "x"), std::nullopt);
    EXPECT_EQ(prompts->OpenFile(nullptr, "All|*"), QString());
    inner.AnswerNextFolder("/tmp");
    EXPECT_EQ(prompts->ChooseFolder(nullptr, "Save in"), QString());
    QDialog dialog;
    dialog.setObjectName("FrmAny");
    EXPECT_EQ(prompts->RunModal(dialog), QDialog::Rejected);
    EXPECT_TRUE(inner.Modals().isEmpty());
    EXPECT_TRUE(inner.Inputs().isEmpty());
    EXPECT_TRUE(inner.FileFilters().isEmpty());
    EXPECT_TRUE(inner.FolderTitles().isEmpty());
    EXPECT_TRUE(std::all_of(inner.Messages().begin(), inner.Messages().end(),
                            [](const ShownMessage& m) { return !m.waits && m.withoutFocus; }));

    // A box closed after the prompts have gone (the program ending) touches nothing of them.
    prompts.reset();
    EXPECT_TRUE(inner.CloseWaiting("Delete one?", MsgResult::No));
    EXPECT_EQ(settled, 1);
}

// The awaitable forms: the user's work reaches the awaitable forms behind; background work
// is answered at once, as by the blocking forms, its boxes shown without waiting.
TEST(BackgroundPrompts, TheAwaitedFormsAnswerAsTheBlockingOnes) {
    ScriptedPrompts inner;
    bool background = false;
    BackgroundPrompts prompts(inner, [&] { return background; });

    inner.AnswerNext(MsgResult::No);
    EXPECT_EQ(WaitFor(prompts.Ask("Rule: A", "Delete?", MsgIcon::Question, MsgButtons::YesNo,
                                  MsgResult::Yes)),
              MsgResult::No);
    WaitFor(prompts.NoticeWithoutFocusLater(kAppTitle, "Sent elsewhere.", MsgIcon::Exclamation));
    ASSERT_EQ(inner.Messages().size(), 2);
    EXPECT_TRUE(inner.Messages()[0].awaited && inner.Messages()[0].waits);
    EXPECT_TRUE(inner.Messages()[1].awaited && inner.Messages()[1].withoutFocus);
    inner.AnswerNextInput(QString("typed"));
    EXPECT_EQ(WaitFor(prompts.AskText("T", "Name?", "")), std::optional(QString("typed")));

    background = true;
    inner.Clear();
    QCoro::Task<MsgResult> question = prompts.Ask("Rule: A", "Delete?", MsgIcon::Question,
                                                  MsgButtons::YesNo, MsgResult::Yes);
    EXPECT_TRUE(question.isReady()) << "background work does not wait for its answer";
    EXPECT_EQ(WaitFor(std::move(question)), MsgResult::No);
    EXPECT_EQ(WaitFor(prompts.Ask(kAppTitle, "Refused.", MsgIcon::Critical)), MsgResult::Ok);
    WaitFor(prompts.NoticeWithoutFocusLater(kAppTitle, "Sent elsewhere.", MsgIcon::Exclamation));
    EXPECT_EQ(WaitFor(prompts.AskText("T", "Name?", "x")), std::nullopt);
    QDialog dialog;
    dialog.setObjectName("FrmAny");
    EXPECT_EQ(WaitFor(prompts.RunWindow(dialog)), QDialog::Rejected);
    EXPECT_EQ(inner.Waiting().size(), 3);
    EXPECT_TRUE(inner.Modals().isEmpty());
    EXPECT_TRUE(inner.Inputs().isEmpty());
    EXPECT_TRUE(std::all_of(inner.Messages().begin(), inner.Messages().end(),
                            [](const ShownMessage& m) { return !m.waits && m.withoutFocus; }));
}

TEST(WidgetPromptsWithoutWaiting, OneUnactivatedBoxPerKeyThatAnswersWhenClosed) {
    WidgetPrompts prompts;
    std::optional<MsgResult> answer;
    prompts.ShowWithoutWaiting("k", "Rule: A", "Delete this?", MsgIcon::Question,
                               MsgButtons::YesNo, MsgResult::Yes,
                               [&](MsgResult r) { answer = r; });
    prompts.ShowWithoutWaiting("k", "Rule: A", "Delete <b>that</b>?", MsgIcon::Question,
                               MsgButtons::YesNo, MsgResult::Yes,
                               [](MsgResult) { ADD_FAILURE() << "an updated box answers once"; });
    const QList<QMessageBox*> boxes = VisibleWindows<QMessageBox>();
    ASSERT_EQ(boxes.size(), 1);
    QPointer<QMessageBox> box = boxes.first();
    EXPECT_EQ(box->text(), "Delete <b>that</b>?");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_TRUE(box->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(box->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(answer);

    QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    EXPECT_EQ(answer, std::optional(MsgResult::No));
    EXPECT_TRUE(VisibleWindows<QMessageBox>().isEmpty());
    EXPECT_TRUE(box.isNull());
    // The key is free again for a new box.
    prompts.ShowWithoutWaiting("k", kAppTitle, "New mail arrived.", MsgIcon::Exclamation,
                               MsgButtons::Ok, MsgResult::Ok, {});
    ASSERT_EQ(VisibleWindows<QMessageBox>().size(), 1);
    EXPECT_EQ(VisibleWindows<QMessageBox>().first()->text(), "New mail arrived.");
}

TEST(CertificateWithoutWaiting, TrustedInTheWindowIsTrustedAtTheNextConnection) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath("kelvadon.ini");
    ScriptedPrompts inner;
    bool background = true;
    BackgroundPrompts prompts(inner, [&] { return background; });
    WidgetCertificatePrompt window(prompts, nullptr);
    QStringList told;
    window.asked = [&](const QString&, const QString& summary, const QString&) { told << summary; };
    window.settled = [&](const QString&) { told << "settled"; };
    StoredCertificateTrust trust(ini, window, kPop3Service);
    const CertificateQuestion question{"pop.example.com", "The certificate is self-signed.",
                                       "AB:CD:EF", 995, kPop3Service, {}};

    EXPECT_FALSE(trust.Accept(question));
    EXPECT_FALSE(trust.Accept(question));  // still open: no second window
    EXPECT_EQ(inner.WindowsWithoutFocus(), QStringList{"FrmCertificate"});
    EXPECT_TRUE(inner.Modals().isEmpty());
    EXPECT_EQ(told, QStringList{"Certificate question for pop.example.com"});
    const QList<FrmCertificate*> shown = VisibleWindows<FrmCertificate>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.first()->LblHost->text(), "pop.example.com");
    QTest::mouseClick(shown.first()->CmdTrust, Qt::LeftButton);
    EXPECT_EQ(told.last(), "settled");
    EXPECT_TRUE(VisibleWindows<FrmCertificate>().isEmpty());

    // The next connection goes on without a window, and the trust is kept as any other.
    EXPECT_TRUE(trust.Accept(question));
    background = false;
    EXPECT_TRUE(trust.Accept(question));
    EXPECT_EQ(inner.WindowsWithoutFocus().size(), 1);
    EXPECT_TRUE(inner.Modals().isEmpty());
    // A window cancelled in the background trusts nothing; the user's own connection asks
    // modally, as always.
    background = true;
    const CertificateQuestion other{"pop.example.com", "Changed.", "01:02:03", 995,
                                    kPop3Service, {}};
    EXPECT_FALSE(trust.Accept(other));
    ASSERT_EQ(VisibleWindows<FrmCertificate>().size(), 1);
    QTest::mouseClick(VisibleWindows<FrmCertificate>().first()->CmdCancel, Qt::LeftButton);
    background = false;
    inner.OnModal("FrmCertificate", [](QWidget& w) {
        static_cast<FrmCertificate&>(w).CmdCancel->click();
        return 0;
    });
    EXPECT_FALSE(trust.Accept(other));
    EXPECT_EQ(inner.Modals(), QStringList{"FrmCertificate"});
}

Script Top(int n, const QByteArray& from, const QByteArray& subject) {
    return Script{ExpectLine("TOP " + QByteArray::number(n) + " 0"),
                  TopReply("From: " + from + "\r\nSubject: " + subject + "\r\n")};
}

class UnattendedTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        services.notifier = &notifier;
        MakeWindow();
        UseAccount("u", "p");
        window->SetConnectedState(false);
        window->show();
        window->Config().CheckPeriod = 1;
    }
    void TearDown() override {
        window.reset();
        server_.reset();
    }

    void Serve(const Script& script) {
        server_ = std::make_unique<ScriptedServer>(script);
        window->Config().Pop3Port = server_->port();
    }
    // The boxes shown that waited for an answer.
    int WaitingBoxes() const {
        return int(std::count_if(prompts.Messages().begin(), prompts.Messages().end(),
                                 [](const ShownMessage& m) { return m.waits; }));
    }

    RecordingNotifier notifier;
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(UnattendedTest, APasswordTypedInTheUnfocusedPromptIsUsedAtTheNextTick) {
    window->MnuOptionsSavePassword->setChecked(false);
    // No password typed yet in this run: the timer's check has to ask for one.
    window->Config().PopPassword.clear();
    const Script skipped{Greeting("+OK"), Pop3Quit(), NextConnection()};
    const Script typedLogin{Greeting("+OK"),    Pop3Login("u", "typed"),
                            ExpectLine("STAT"), Reply("+OK 0 0"),
                            Pop3Quit(),         NextConnection()};
    Serve(Script{skipped, typedLogin,
                 // Later checks of the run log in with it, until the server refuses it.
                 typedLogin, Greeting("+OK"), ExpectLine("user u"), Reply("+OK"),
                 ExpectLine("PASS typed"), Reply("-ERR [AUTH] Authentication failed."),
                 NextConnection(), Greeting("+OK"), Pop3Quit()});

    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(prompts.Modals().isEmpty());
    EXPECT_EQ(prompts.WindowsWithoutFocus(), QStringList{"FrmPassword"});
    EXPECT_EQ(window->Tray().Question(), "Password needed for u@127.0.0.1");
    Settle();
    EXPECT_TRUE(window->Tray().ShowsMark());
    Settle();
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_TRUE(notifier.shown.first().startsWith("Password needed for u@127.0.0.1|"));
    // The next tick while the prompt is open neither asks again nor connects: that
    // connection could only end with QUIT. No password went out.
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 1);
    EXPECT_EQ(prompts.WindowsWithoutFocus().size(), 1);
    EXPECT_EQ(notifier.shown.size(), 1);
    EXPECT_FALSE(server_->Received(0).contains("PASS"));

    const QList<FrmPassword*> shown = VisibleWindows<FrmPassword>();
    ASSERT_EQ(shown.size(), 1);
    shown.first()->TxtPassword->setText("typed");
    QTest::mouseClick(shown.first()->CmdOK, Qt::LeftButton);
    EXPECT_EQ(window->Tray().Question(), "");
    Settle();
    EXPECT_FALSE(window->Tray().ShowsMark());
    Settle();

    window->Timer1Timer();
    Settle();
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(prompts.WindowsWithoutFocus().size(), 1);
    // A refused password is not tried again: the next check asks, still without waiting.
    window->Timer1Timer();
    Settle();
    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_TRUE(prompts.Modals().isEmpty());
    EXPECT_EQ(prompts.WindowsWithoutFocus().size(), 2);
    EXPECT_EQ(VisibleWindows<FrmPassword>().size(), 1);
    EXPECT_EQ(WaitingBoxes(), 0);
}

TEST_F(UnattendedTest, ErrorsOfTimerChecksShareOneBoxAndTheUsersCheckWaitsForItsOwn) {
    const Script refused{Greeting("+OK"), ExpectLine("user u"), Reply("-ERR who?")};
    Serve(Script{refused, NextConnection(), refused, NextConnection(), refused});
    window->Timer1Timer();
    Settle();
    window->Timer1Timer();
    Settle();
    EXPECT_EQ(server_->ConnectionCount(), 2);
    ASSERT_EQ(prompts.Waiting().size(), 1);
    EXPECT_TRUE(prompts.Waiting().first().shown.text.startsWith(
        "The Response for the USER command was:"));
    EXPECT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(WaitingBoxes(), 0);

    ClickConnect();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(WaitingBoxes(), 1);
    EXPECT_EQ(prompts.Waiting().size(), 1);
}

TEST_F(UnattendedTest, WithoutAnAccountATimerCheckSaysSoAndOpensNoDialog) {
    window->Config().Account.clear();
    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(prompts.Modals().isEmpty());
    ASSERT_EQ(prompts.Waiting().size(), 2);
    EXPECT_EQ(prompts.Waiting()[0].shown.text,
              "Please insert your mail account.\n\nCan not connect to host.");
    EXPECT_EQ(prompts.Waiting()[1].shown.text, "Can not connect to host.");
    EXPECT_EQ(WaitingBoxes(), 0);
}

TEST_F(UnattendedTest, ARulesQuestionWaitsWithoutHoldingTheRunAndItsAnswerActsNextTime) {
    window->Rules().append(Rule("Spam", RuleDelete, CheckSubject, "o", 1));
    const Script login{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"),
                       Reply("+OK 2 300"), Uidl({"a", "b"}), ExpectLine("List"),
                       MultiLineReply("+OK", "1 100\n2 200\n")};
    Serve(Script{login, Top(1, "Ann <a@example.com>", "one"), Top(2, "Bob <b@example.com>", "two"),
                 Pop3Quit(), NextConnection(),
                 // The summaries are kept; the answered message goes on with its rule.
                 login, ExpectLine("DELE 2"), Reply("+OK"), Pop3Quit()});

    window->Timer1Timer();
    Settle();
    EXPECT_EQ(ListRows(*window), 2);
    // One question at a time: the bottom line's; nothing deleted meanwhile.
    ASSERT_EQ(prompts.Waiting().size(), 2) << prompts.MessageTexts().join("|").toStdString();
    EXPECT_EQ(prompts.Waiting()[1].shown.title, "Rule: Spam");
    EXPECT_TRUE(prompts.Waiting()[1].shown.text.contains("\"two\""));
    EXPECT_EQ(WaitingBoxes(), 0);
    EXPECT_FALSE(server_->Received(0).contains("DELE"));
    EXPECT_TRUE(window->Tray().ShowsMark());
    Settle();
    EXPECT_TRUE(notifier.shown.last().startsWith("A question waits for your answer: Rule: Spam|"));

    ASSERT_TRUE(prompts.CloseWaiting("\"two\"", MsgResult::Yes));
    window->MnuFileConnect->trigger();  // the session the timer left open
    Settle();
    window->Timer1Timer();
    Settle();
    window->MnuFileConnect->trigger();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    // The other message's question comes now.
    ASSERT_EQ(prompts.Waiting().size(), 2);
    EXPECT_TRUE(prompts.Waiting()[1].shown.text.contains("\"one\""));
    EXPECT_EQ(WaitingBoxes(), 0);
}

TEST_F(UnattendedTest, ARulesComposeWindowAndTheNoticeOfATimerCheckTakeNoFocus) {
    RuleRecord reply = Rule("Thanks", RuleReply, CheckEvery, "", 0);
    reply.PopUp = 1;
    window->Rules().append(reply);
    const Script check{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"),
                       Reply("+OK 1 100"), NoUidl(), Top(1, "Ann <a@example.com>", "hello")};
    // The window's reply reads the message's header for its threading fields.
    const Script header = Top(1, "Ann <a@example.com>", "hello");
    Serve(Script{check, header, Pop3Quit(), NextConnection(), check, header});

    window->Timer1Timer();
    Settle();
    EXPECT_EQ(prompts.WindowsWithoutFocus(), QStringList{"FrmSend"});
    const QList<FrmSend*> sends = window->findChildren<FrmSend*>();
    ASSERT_EQ(sends.size(), 1);
    EXPECT_TRUE(sends.first()->isVisible());
    EXPECT_EQ(sends.first()->TxtSubject->text(), "Re: hello");
    ASSERT_EQ(prompts.Waiting().size(), 1);
    EXPECT_EQ(prompts.Waiting().first().shown.text, "New mail arrived.");

    // The next check's notice updates the one still open.
    window->MnuFileConnect->trigger();
    Settle();
    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    EXPECT_EQ(prompts.Waiting().size(), 1);
    EXPECT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.WindowsWithoutFocus().size(), 2);
    EXPECT_EQ(WaitingBoxes(), 0);
}

// The real boxes: the rule's reply goes out while "New mail arrived." is still on the screen.
class UnattendedWidgetTest : public ::testing::Test, protected WindowHarness {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        KEL_REQUIRE_SMTP_SINK(sink_);
        QString error;
        ASSERT_TRUE(sink_.Start(&error)) << error.toStdString();
        services.prompts = &widgets_;
        MakeWindow();
        UseAccount("u", "p");
        window->SetConnectedState(false);
        window->show();
        window->Config().CheckPeriod = 1;
        window->Config().SmtpGateway = "127.0.0.1";
        window->Config().SmtpPort = sink_.Port();
    }
    void TearDown() override {
        window.reset();
        server_.reset();
    }

    WidgetPrompts widgets_;
    SmtpSink sink_;
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(UnattendedWidgetTest, AReplyRuleSendsWhileTheNoticeIsStillUp) {
    window->Rules().append(Rule("Thanks", RuleReply, CheckEvery, "", 0));
    const QByteArray header = "From: Ann <ann@example.com>\r\nSubject: hello\r\n";
    server_ = std::make_unique<ScriptedServer>(
        Script{Greeting("+OK"), Pop3Login("u", "p"), ExpectLine("STAT"), Reply("+OK 1 100"),
               NoUidl(), ExpectLine("TOP 1 0"), TopReply(header), ExpectLine("RETR 1"),
               MultiLineReply("+OK", header + "\r\nHi\r\n")});
    window->Config().Pop3Port = server_->port();

    window->Timer1Timer();
    Settle();
    EXPECT_TRUE(ScriptDone(*server_));
    ASSERT_TRUE(sink_.WaitForMessages(1)) << sink_.OutputText().toStdString();
    const QList<SinkMessage> sent = sink_.Messages();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().rcptTos, QList<QByteArray>{"ann@example.com"});
    EXPECT_TRUE(sent.first().content.contains("Subject: Re: hello"));
    // The notice was never dismissed: it is still there, waiting for nobody.
    const QList<QMessageBox*> boxes = VisibleWindows<QMessageBox>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first()->text(), "New mail arrived.");
    EXPECT_EQ(boxes.first()->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
