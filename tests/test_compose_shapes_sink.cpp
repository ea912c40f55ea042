// Reply, forward and redirect of messages of every common shape, sent from the compose window
// through a real SMTP server (aiosmtpd on loopback), and Attach file. What arrives is read by
// Python's email package (support/mime_parts.py), not by the program's own MIME reader, and
// compared part by part with the original as that same parser reads it: the decoded text
// quoted, the attachments byte for byte, the threading fields; a redirect byte for byte.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/main_window.h"
#include "mailbox/mail_check.h"
#include "rules/rule_table.h"
#include "sending/compose_window.h"
#include "sending/smtp_sender.h"
#include "support/mime_fixtures.h"
#include "support/mime_parts.h"
#include "support/scripted_server.h"
#include "support/sink_window_fixture.h"
#include "support/smtp_sink.h"
#include "text/helpers.h"
#include "platform/wait_for.h"

using namespace kel;
using namespace kel::test;

namespace {

// The message shapes, written by Python's email package and by hand.
QStringList ShapeFiles() {
    QStringList files;
    const QDir dir(QStringLiteral(KEL_TEST_SCRIPTS_DIR "/mime"));
    for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name))
        files << dir.filePath(name);
    return files;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `text` (LF lines) as a reply quotes it: ">" before every line.
QString Quoted(const QString& text) { return u'>' + QString(text).replace(u'\n', QStringLiteral("\n>")); }

// The message ids of a field value, in order.
QStringList Ids(const QString& value) {
    QStringList ids;
    static const QRegularExpression kId(QStringLiteral("<[^<>\\s]+>"));
    for (auto it = kId.globalMatch(value); it.hasNext();) ids << it.next().captured(0);
    return ids;
}

// The message as SMTP carries it: every line ended by CR LF, Return-Path fields left out
// (the delivering server writes its own).
QByteArray AsSent(const QByteArray& raw) {
    QByteArray text = raw;
    text.replace("\r\n", "\n");
    text.replace('\n', "\r\n");
    if (!text.endsWith("\r\n")) text += "\r\n";
    QList<QByteArray> lines = text.split('\n');
    QByteArray out;
    bool header = true, skipping = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (header && line == "\r") header = false;
        if (header && !line.startsWith(' ') && !line.startsWith('\t'))
            skipping = line.toLower().startsWith("return-path:");
        if (header && skipping) continue;
        out += line;
        if (i + 1 < lines.size()) out += '\n';
    }
    return out;
}

// The parts a forward takes along: those of the message, a message inside it giving its own.
QList<PythonPart> Flattened(const QList<PythonPart>& parts) {
    QList<PythonPart> flat;
    for (const PythonPart& part : parts)
        flat << (part.inner ? Flattened(part.inner->parts) : QList<PythonPart>{part});
    return flat;
}

// The texts a reply or forward quotes: the message's, then those of the messages inside it.
QStringList Texts(const PythonMail& mail) {
    QStringList texts;
    if (mail.hasPlain && !mail.plain.trimmed().isEmpty()) texts << mail.plain.trimmed();
    for (const PythonPart& part : mail.parts)
        if (part.inner) texts << Texts(*part.inner);
    return texts;
}

class ComposeShapesSinkTest : public SinkWindowFixture {
  protected:
    // The one compose window now open.
    FrmSend* OnlyWindow() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<FrmSend*> windows = window->findChildren<FrmSend*>();
        return windows.size() == 1 ? windows[0] : nullptr;
    }

    // Runs the main window's `kind` command on listed message 1, as its menu does; the
    // compose window it opened (OnlyWindow).
    FrmSend* Compose(ComposeKind kind) {
        WaitFor(ComposeCommand(window->Session(), window->Rules(), kind, 1, false, window->Composer()));
        return OnlyWindow();
    }

    // Sends what the window holds, to `to` when given; the message as it arrived.
    QByteArray Send(FrmSend* send, const QString& to = QString()) {
        const qsizetype before = sink_.Messages().size();
        if (!to.isEmpty()) send->TxtTo->setText(to);
        EXPECT_TRUE(ClickSend(send));
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
        const QList<SinkMessage> messages = sink_.Messages();
        if (messages.size() != before + 1) return QByteArray();
        return messages.last().content;
    }
};

TEST_F(ComposeShapesSinkTest, ReplyForwardAndRedirectOfEachShape) {
    const QStringList files = ShapeFiles();
    ASSERT_FALSE(files.isEmpty()) << "no message shapes in " KEL_TEST_SCRIPTS_DIR "/mime";
    for (const QString& path : files) {
        SCOPED_TRACE(QFileInfo(path).fileName().toStdString());
        const QByteArray raw = ReadAll(path);
        ASSERT_FALSE(raw.isEmpty());
        const PythonMail original = ReadWithPython(SmtpSink::PythonPath(), raw);
        ASSERT_TRUE(original.ok) << original.error.toStdString();
        window->Session().Messages.resize(1);
        ListMessage(raw, QStringLiteral("Shape"), QStringLiteral("message.eml"));
        // The damaged shapes are for the reader; a redirect passes them on all the same.
        const bool damaged = QFileInfo(path).fileName().startsWith(QStringLiteral("bad-"));
        const QStringList texts = Texts(original);
        if (damaged) {
            // A reply opens at once whatever the message holds: no line of the text box is
            // longer than a mail line (a 1 MiB line would take the box a minute to lay out).
            SCOPED_TRACE("reply to a damaged shape");
            FrmSend* send = Compose(ComposeKind::Reply);
            ASSERT_TRUE(send);
            for (const QString& line : send->TxtMsg->toPlainText().split(u'\n'))
                ASSERT_LE(line.size(), kMaxMessageLine + 1);
            prompts.AnswerNext(MsgResult::Yes);
            send->close();
            prompts.Clear();
        }
        if (!damaged) {
            SCOPED_TRACE("reply");
            FrmSend* send = Compose(ComposeKind::Reply);
            ASSERT_TRUE(send);
            EXPECT_EQ(send->LstAttachments->count(), 0);
            const PythonMail reply = ReadWithPython(SmtpSink::PythonPath(), Send(send));
            ASSERT_TRUE(reply.ok) << reply.error.toStdString();
            ASSERT_TRUE(reply.hasPlain);
            EXPECT_TRUE(reply.parts.isEmpty());
            EXPECT_TRUE(reply.plain.startsWith(QStringLiteral("\n\nOn ")) ||
                        reply.plain.startsWith(QStringLiteral("\n\nBea Bold wrote:")))
                << reply.plain.toStdString();
            for (const QString& text : texts)
                EXPECT_TRUE(reply.plain.contains(Quoted(text)))
                    << reply.plain.toStdString() << "\n--- lacks ---\n" << text.toStdString();
            if (!original.hasPlain && original.hasHtml) {
                // The HTML as text: its words, none of its markup.
                EXPECT_GT(reply.plain.size(), 40) << reply.plain.toStdString();
                EXPECT_FALSE(reply.plain.contains(QRegularExpression(QStringLiteral("<[a-zA-Z/!]"))))
                    << reply.plain.toStdString();
            }
            const QStringList id = original.Header(QStringLiteral("Message-ID"));
            ASSERT_EQ(id.size(), 1);
            EXPECT_EQ(reply.Header(QStringLiteral("In-Reply-To")), QStringList{id[0].trimmed()});
            QStringList thread = Ids(original.Header(QStringLiteral("References")).join(u' '));
            if (thread.isEmpty()) {
                const QStringList parents = Ids(original.Header(QStringLiteral("In-Reply-To")).join(u' '));
                if (parents.size() == 1) thread = parents;
            }
            thread << id[0].trimmed();
            EXPECT_EQ(Ids(reply.Header(QStringLiteral("References")).join(u' ')), thread);
        }
        if (!damaged) {
            SCOPED_TRACE("forward");
            FrmSend* send = Compose(ComposeKind::Forward);
            ASSERT_TRUE(send);
            const QList<PythonPart> expected = Flattened(original.parts);
            EXPECT_EQ(send->LstAttachments->count(), expected.size());
            const PythonMail forward =
                ReadWithPython(SmtpSink::PythonPath(), Send(send, QStringLiteral("carl@z.test")));
            ASSERT_TRUE(forward.ok) << forward.error.toStdString();
            ASSERT_TRUE(forward.hasPlain);
            for (const QString& text : texts)
                EXPECT_TRUE(forward.plain.contains(Quoted(text)))
                    << forward.plain.toStdString() << "\n--- lacks ---\n" << text.toStdString();
            EXPECT_TRUE(forward.Header(QStringLiteral("In-Reply-To")).isEmpty());
            ASSERT_EQ(forward.parts.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(forward.parts[i].type, expected[i].type);
                if (!expected[i].fileName.isEmpty()) {
                    // A name goes out in its safe form: no folders, no controls.
                    EXPECT_EQ(forward.parts[i].fileName, SafeFileName(expected[i].fileName));
                } else {
                    EXPECT_TRUE(forward.parts[i].fileName.startsWith("attachment"))
                        << forward.parts[i].fileName.toStdString();
                }
                EXPECT_EQ(forward.parts[i].disposition, "attachment");
                EXPECT_TRUE(forward.parts[i].data == expected[i].data)
                    << forward.parts[i].data.size() << " bytes, not " << expected[i].data.size();
            }
        }
        {
            SCOPED_TRACE("redirect");
            FrmSend* send = Compose(ComposeKind::Redirect);
            ASSERT_TRUE(send);
            bool longLine = false;
            for (const QByteArray& line : AsSent(raw).split('\n')) longLine = longLine || line.size() > 999;
            if (longLine) {
                // Mail cannot carry it unchanged: refused before connecting, and said why.
                const qsizetype before = sink_.Messages().size();
                send->TxtTo->setText(QStringLiteral("dora@z.test"));
                EXPECT_TRUE(ClickSend(send));
                EXPECT_EQ(sink_.Messages().size(), before);
                ASSERT_EQ(prompts.Messages().size(), 2) << prompts.MessageTexts().join("|").toStdString();
                EXPECT_TRUE(prompts.Messages()[0].text.contains("cannot be passed on unchanged"));
                prompts.Clear();
                prompts.AnswerNext(MsgResult::Yes);
                send->close();
                prompts.Clear();
                continue;
            }
            const QByteArray content = Send(send, QStringLiteral("dora@z.test"));
            QList<QByteArray> lines = content.split('\n');
            ASSERT_GT(lines.size(), 4);
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].startsWith("Resent-")) << lines[i].toStdString();
            const qsizetype rest = content.indexOf('\n', content.indexOf("Resent-Message-ID:")) + 1;
            EXPECT_TRUE(content.mid(rest) == AsSent(raw)) << Printable(content.mid(rest, 400)).toStdString();
        }
    }
}

// A rule's reply, sent at once, threads as the user's does and says it is automatic.
TEST_F(ComposeShapesSinkTest, ARulesAutomaticReplyCarriesTheThreadingFields) {
    // The shape, as a message in a thread.
    const QByteArray raw =
        "References: <first@x.test>\r\n <second@x.test>\r\nIn-Reply-To: <second@x.test>\r\n" +
        MimeFixture(QStringLiteral("qp-iso-8859-2.eml"));
    const PythonMail original = ReadWithPython(SmtpSink::PythonPath(), raw);
    ASSERT_TRUE(original.ok) << original.error.toStdString();
    ListMessage(raw, QStringLiteral("Shape"), QStringLiteral("message.eml"));
    AddRule(RuleReply, Write(QStringLiteral("reply.txt"), "Away until Monday.\r\n"), 1);
    WaitFor(ComposeFromMessage(window->Session(), 1, 1, true, "Re: ", true, true, window->Composer()));
    EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    const QList<SinkMessage> messages = sink_.Messages();
    ASSERT_EQ(messages.size(), 1);
    const PythonMail reply = ReadWithPython(SmtpSink::PythonPath(), messages[0].content);
    ASSERT_TRUE(reply.ok) << reply.error.toStdString();
    const QString id = original.Header(QStringLiteral("Message-ID")).value(0).trimmed();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(reply.Header(QStringLiteral("In-Reply-To")), QStringList{id});
    const QStringList thread = Ids(reply.Header(QStringLiteral("References")).join(u' '));
    EXPECT_EQ(thread, (QStringList{"<first@x.test>", "<second@x.test>", id}));
    EXPECT_EQ(reply.Header(QStringLiteral("Auto-Submitted")), QStringList{"auto-replied"});
    EXPECT_TRUE(reply.plain.startsWith(QStringLiteral("Away until Monday.\n\n\nOn ")))
        << reply.plain.toStdString();
    EXPECT_TRUE(reply.plain.contains(Quoted(original.plain.trimmed()))) << reply.plain.toStdString();
}

// Attach file, a name that is not ASCII, a text that is not ASCII either: both arrive whole.
TEST_F(ComposeShapesSinkTest, AttachFileRoundTrip) {
    const QString name = QStringLiteral("P\u0159\u00edloha \u2013 \u017dlu\u0165ou\u010dk\u00fd k\u016f\u0148.pdf");
    QByteArray bytes = "%PDF-1.4\n";
    for (int i = 0; i < 70000; ++i) bytes += char(i * 7 % 256);
    FrmSend* send = window->Composer().NewWindow();
    send->show();
    send->TxtTo->setText("bert@example.net");
    send->TxtSubject->setText(QStringLiteral("P\u0159\u00edloha"));
    send->TxtMsg->setPlainText(QStringLiteral("Dobr\u00fd den,\n.tady je soubor.\n"));
    prompts.AnswerNextFile(Write(name, bytes));
    send->MnuFileAttach->trigger();
    ASSERT_EQ(send->Attachments().size(), 1);
    const QByteArray content = Send(send);
    ASSERT_FALSE(content.isEmpty());
    for (const QByteArray& line : content.split('\n')) ASSERT_LE(line.size(), 999);
    const PythonMail mail = ReadWithPython(SmtpSink::PythonPath(), content);
    ASSERT_TRUE(mail.ok) << mail.error.toStdString();
    EXPECT_EQ(mail.Header("Content-Type").value(0).left(25), "multipart/mixed; boundary");
    EXPECT_EQ(mail.Header("Subject"), QStringList{QStringLiteral("P\u0159\u00edloha")});
    EXPECT_EQ(mail.plain, QStringLiteral("Dobr\u00fd den,\n.tady je soubor.\n"));
    ASSERT_EQ(mail.parts.size(), 1);
    EXPECT_EQ(mail.parts[0].fileName, name);
    EXPECT_EQ(mail.parts[0].type, "application/pdf");
    EXPECT_EQ(mail.parts[0].disposition, "attachment");
    EXPECT_TRUE(mail.parts[0].data == bytes);
    // Plain SMTP offered no 8BITMIME: nothing but ASCII went over the wire.
    for (const char c : content) ASSERT_LT(uchar(c), 0x80);
}

}  // namespace
