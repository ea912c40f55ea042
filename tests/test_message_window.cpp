// The message window over the message shapes of tests/support/mime: what it shows and lists,
// that its HTML fetches nothing and reads no local file, its links, Save as of attachments
// with hostile names, and the main window's commands that open it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QListWidget>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>

#include "app/main_window.h"
#include "app/message_window.h"
#include "mailbox/message_ops.h"
#include "platform/widget_prompts.h"
#include "sending/compose_window.h"
#include "support/file_access_watch.h"
#include "support/mime_fixtures.h"
#include "support/modal_answer.h"
#include "support/process_memory.h"
#include "support/request_recorder.h"
#include "support/sanitized.h"
#include "support/scripted_prompts.h"
#include "support/scripted_server.h"
#include "support/window_harness.h"
#include "text/message_display.h"

using namespace kel;
using namespace kel::test;

namespace {

// The remote addresses of a fixture made to point at the test's HTTP server: @PORT@, and
// html-remote.eml's port 9 (also where a quoted-printable soft break cuts it).
QByteArray PointAt(QByteArray raw, quint16 port, const QString& localFile = QString()) {
    // The same decimal port goes into all three replacements, so whichever spelling of the address
    // a fixture uses ends at the one server the test counts requests on.
    const QByteArray p = QByteArray::number(port);
    raw.replace("@PORT@", p);
    raw.replace("127.0.0.1:9/", "127.0.0.1:" + p + "/");
    raw.replace("127.0.0.1:=\r\n9/", "127.0.0.1:=\r\n" + p + "/");
    if (!localFile.isEmpty()) raw.replace("@LOCALFILE@", QFile::encodeName(localFile));
    return raw;
}

// One string per top-level row, its three columns joined by '|', for instance
// "cut.bin|application/octet-stream|6 bytes". The expected lists in the tests are written in this
// exact form, so a change of column order or separator must be made in both.
QStringList Lines(const QTreeWidget& list) {
    QStringList lines;
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
        const QTreeWidgetItem* line = list.topLevelItem(row);
        lines << line->text(0) + u'|' + line->text(1) + u'|' + line->text(2);
    }
    return lines;
}

// Lays out and paints the whole document, as showing it does, so that every image and style
// sheet it refers to has been asked for.
void PaintWhole(SafeHtmlView& view) {
    // A fixed size makes the layout width independent of the window the view sits in.
    view.resize(900, 700);
    view.document()->setTextWidth(view.viewport()->width());
    const QSizeF size = view.document()->size();
    // The canvas follows the laid-out height plus a margin of 10 but stops at 4000: a document
    // 120.5 high gets 130 rows, one 9000 high gets 4000. It is never filled, since its pixels are
    // not looked at; only the requests that painting causes matter.
    QImage canvas(QSize(900, std::min(4000, int(size.height()) + 10)), QImage::Format_RGB32);
    QPainter painter(&canvas);
    view.document()->drawContents(&painter);
    painter.end();
    // Drawing the document bypasses the widget, so the view's own paint path is run as well.
    view.grab();
}

// Opens message windows with scripted prompts and a recording starter in place of the desktop. The
// windows get pointers to the fixture's members and callbacks that capture the fixture, so what a
// window does can be read from prompts, starter, viewed and composed. Windows put in windows_ are
// deleted in TearDown, while those members still exist.
class MessageWindowTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // A test may delete its window itself. The QPointer is null by then, and deleting null
        // does nothing, so no window is deleted twice.
        for (const QPointer<FrmMessage>& window : std::as_const(windows_)) delete window.data();
    }

    MessageWindowContext Context() {
        MessageWindowContext context;
        context.prompts = &prompts;
        context.processes = &starter;
        // Only notes the path and reports success, so no real viewer runs.
        context.openInViewer = [this](const QString& path) {
            viewed.append(path);
            return true;
        };
        context.compose = [this](ComposeKind kind, bool all) {
            // The kind is noted as its number, with "+all" added when the flag is set: kind 0 with
            // the flag gives "0+all".
            composed.append(QString::number(int(kind)) + (all ? "+all" : ""));
        };
        return context;
    }

    // A shown window on `raw`, once it has been read.
    FrmMessage* Open(const QByteArray& raw, bool top = false) {
        // The window has no parent to delete it, so it is listed in windows_ right away, before
        // the wait below can fail.
        auto* window = new FrmMessage(Context(), raw, QString(), top, nullptr);
        windows_.append(window);
        window->show();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a timeout the caller still gets the window, unread, which is why the
        // table test asks Loaded() again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->Loaded(); }, 10000));
        return window;
    }

    ScriptedPrompts prompts;
    RecordingStarter starter;
    QStringList viewed;
    QStringList composed;
    QList<QPointer<FrmMessage>> windows_;
};

// Runs one set of checks over a table of fixtures, each in a window of its own. The windows stay
// open until TearDown, and all of them share one request recorder, which is read once after the
// last case.
TEST_F(MessageWindowTest, EachShapeShowsItsHeaderTextAndParts) {
    struct Case {
        const char* file;
        // Left empty, the sender is not checked at all; it does not mean that the label must be
        // empty. The same holds for subject and text below.
        QString from;
        QString subject;
        QString text;         // in the text shown first
        QString html;         // in the HTML view, "" when it has no HTML part
        bool choice;          // both parts: the switch is offered
        // Compared as a whole list, so order and number count too. An empty list also means that
        // the attachment list must be hidden.
        QStringList parts;    // name|type|size
        QString security;     // in the security note, "" when none
        bool problems;        // the problem bar shows
    } cases[] = {
        {"plain-utf8.eml", "Ann Example <ann@example.org>", "Plain text",
         "the meeting is at 10 \u2014 room \u00c4.", "", false, {}, "", false},
        {"qp-iso-8859-2.eml", "Ann Example <ann@example.org>", "Dobr\u00fd den",
         "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u00fap\u011bl \u010f\u00e1belsk\u00e9 "
         "\u00f3dy.", "", false, {}, "", false},
        {"base64-koi8-r.eml", "Ann Example <ann@example.org>", "KOI8-R",
         "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!", "", false, {}, "", false},
        {"shift-jis.eml", "Ann Example <ann@example.org>", "Shift_JIS",
         "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002", "", false, {}, "", false},
        {"alternative-related.eml", "Ann Example <ann@example.org>", "Alternative with images",
         "Plain version.", "HTML version.", true,
         {"(no name)|image/png|70 bytes", "(no name)|image/png|70 bytes"}, "", false},
        {"mixed-pdf-rfc2231.eml", "Ann Example <ann@example.org>", "Invoice",
         "The invoice is attached.", "", false,
         {"Rechnung M\u00e4rz \u20ac.pdf|application/pdf|381 bytes"}, "", false},
        {"forward-rfc822.eml", "Ann Example <ann@example.org>", "Fwd: Original subject",
         "See the message below.", "", false,
         {"Message: Original subject, from Carl Original <carl@example.org>|message/rfc822|"}, "",
         false},
        {"flowed.eml", "Ann Example <ann@example.org>", "Flowed",
         "This is a long paragraph that flows.", "", false, {}, "", false},
        {"flowed-delsp.eml", "Ann Example <ann@example.org>", "Flowed", "Japanese words join.",
         "", false, {}, "", false},
        {"html-remote.eml", "Ann Example <ann@example.org>", "HTML only", "Hello & welcome",
         "Hello & welcome", false, {}, "", false},
        {"encoded-subject.eml", "J\u00f6rg M\u00fcller <joerg@example.org>",
         "Gr\u00fc\u00dfe aus M\u00fcnchen", "Body.", "", false, {}, "", false},
        {"signed.eml", "Ann Example <ann@example.org>", "Signed", "Signed text.", "", false,
         {"(no name)|application/pgp-signature|68 bytes"}, "signature is not checked", false},
        {"encrypted.eml", "Ann Example <ann@example.org>", "Encrypted", "", "", false,
         {"(no name)|application/pgp-encrypted|12 bytes",
          "encrypted.asc|application/octet-stream|64 bytes"},
         "encrypted", false},
        {"bad-missing-end-boundary.eml", "", "Missing end boundary", "First part.", "", false,
         {"cut.bin|application/octet-stream|6 bytes"}, "", true},
        {"bad-unknown-charset.eml", "", "Unknown charset", "", "", false, {}, "", true},
        {"bad-deep-nesting.eml", "", "Deep", "", "", false, {}, "", true},
        {"bad-long-line.eml", "", "", "", "", false, {}, "", false},
    };
    // Must be listening before the loop, since its port is written into each fixture.
    RequestRecorder server;
    ASSERT_TRUE(server.Listening());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        FrmMessage* window = Open(PointAt(MimeFixture(c.file), server.Port()));
        ASSERT_TRUE(window->Loaded());
        if (!c.from.isEmpty()) {
            EXPECT_EQ(window->LblFrom->text(), c.from);
        }
        if (!QString(c.subject).isEmpty()) {
            EXPECT_EQ(window->LblSubject->text(), c.subject);
            EXPECT_TRUE(window->windowTitle().startsWith(c.subject)) << window->windowTitle().toStdString();
        }
        // A QLabel guesses the format of its text by default and would render markup found in a
        // header. Every label that can show text from the message must therefore be fixed to plain
        // text.
        for (QLabel* label : {window->LblFrom, window->LblTo, window->LblCc, window->LblDate,
                              window->LblSubject, window->LblProblems, window->LblSecurity})
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        // Taken before either switch is clicked, so this is the text the window chose to show
        // first. For a message with both parts that is the plain one.
        const QString shown = window->TxtBody->toPlainText();
        if (!c.text.isEmpty()) {
            EXPECT_TRUE(shown.contains(c.text)) << shown.left(300).toStdString();
        }
        EXPECT_EQ(window->OptHtml->isVisible(), c.choice);
        EXPECT_EQ(window->OptPlain->isVisible(), c.choice);
        if (c.choice) {
            // Goes to the HTML view, paints it so that its images are asked for, then goes back.
            // The last check shows that switching loses nothing of the plain text.
            QTest::mouseClick(window->OptHtml, Qt::LeftButton);
            const QString html = window->TxtBody->toPlainText();
            EXPECT_TRUE(html.contains(c.html)) << html.toStdString();
            PaintWhole(*window->TxtBody);
            QTest::mouseClick(window->OptPlain, Qt::LeftButton);
            EXPECT_TRUE(window->TxtBody->toPlainText().contains(c.text));
        } else if (!c.html.isEmpty()) {
            // With only an HTML part there is no switch to click; the HTML is already showing, so
            // it is painted as it stands. The script's source must not turn up as readable text
            // either.
            PaintWhole(*window->TxtBody);
            EXPECT_FALSE(shown.contains("alert")) << shown.toStdString();
        }
        EXPECT_EQ(Lines(*window->LstAttachments), c.parts);
        EXPECT_EQ(window->LstAttachments->isVisible(), !c.parts.isEmpty());
        EXPECT_EQ(window->LblSecurity->isVisible(), !c.security.isEmpty());
        if (!c.security.isEmpty()) {
            EXPECT_TRUE(window->LblSecurity->text().contains(c.security));
        }
        EXPECT_EQ(window->LblProblems->isVisible(), c.problems)
            << window->LblProblems->text().toStdString();
        if (c.problems) {
            EXPECT_FALSE(window->LblProblems->text().isEmpty());
        }
    }
    // The fixtures ask for remote images and posts a form: none of it went out.
    ASSERT_TRUE(server.Settle());
    // One count covers every case above. It is read only after Settle(), so that a late request is
    // not missed.
    EXPECT_EQ(server.Count(), 0) << server.Seen().toStdString();
}

// The fixture's 09:15 at +0100 is 08:15 UTC. The expected time is worked out with the machine's
// own zone, so the test holds wherever it runs.
TEST_F(MessageWindowTest, TheDateIsShownInLocalTime) {
    FrmMessage* window = Open(MimeFixture("plain-utf8.eml"));
    // Mon, 04 Jan 2027 09:15:00 +0100
    const QDateTime sent(QDate(2027, 1, 4), QTime(8, 15), Qt::UTC);
    const QDateTime local = sent.toLocalTime();
    // The hour may be written with or without a leading zero, so both forms are accepted, for
    // instance 9:15 and 09:15.
    EXPECT_TRUE(window->LblDate->text().contains(local.time().toString("h:mm")) ||
                window->LblDate->text().contains(local.time().toString("hh:mm")))
        << window->LblDate->text().toStdString();
    // No zone moves 4 January by more than a day, so the year is the same everywhere.
    EXPECT_TRUE(window->LblDate->text().contains("2027")) << window->LblDate->text().toStdString();
}

// Opens the attached message from its row and checks that the new window shows the inner message's
// own header, text and parts, and that the outer window owns it.
TEST_F(MessageWindowTest, AMessageInsideOpensInAWindowOfItsOwn) {
    FrmMessage* window = Open(MimeFixture("forward-rfc822.eml"));
    ASSERT_EQ(window->LstAttachments->topLevelItemCount(), 1);
    // There is one row, so 5 is past the end: the answer is null and no window.
    EXPECT_EQ(window->OpenEmbedded(5), nullptr);
    FrmMessage* inner = window->OpenEmbedded(0);
    ASSERT_NE(inner, nullptr);
    // There is no waiting here: the inner message must be ready when OpenEmbedded returns, unlike
    // that of a window opened with Open().
    EXPECT_TRUE(inner->Loaded());
    EXPECT_TRUE(inner->isVisible());
    EXPECT_EQ(inner->LblFrom->text(), "Carl Original <carl@example.org>");
    EXPECT_EQ(inner->LblSubject->text(), "Original subject");
    EXPECT_TRUE(inner->TxtBody->toPlainText().contains("Original text."));
    EXPECT_EQ(Lines(*inner->LstAttachments),
              QStringList{"note.bin|application/octet-stream|12 bytes"});
    // It has no file of its own and is no listed message.
    EXPECT_FALSE(inner->MnuViewSource->isEnabled());
    EXPECT_FALSE(inner->MnuMessageReply->isEnabled());
    EXPECT_EQ(window->EmbeddedWindows(), QList<FrmMessage*>{inner});
    // It goes with the window it came from.
    const QPointer<FrmMessage> watch(inner);
    // Deleted here and not in TearDown, so that the effect on the inner window can be seen. The
    // entry in windows_ turns null by itself.
    delete window;
    EXPECT_TRUE(watch.isNull());
}

// Gives the HTML every chance to reach something: real files at the addresses it names, a
// listening server, and a working folder where its relative addresses resolve. It then paints the
// whole document and checks that nothing was touched.
TEST_F(MessageWindowTest, HtmlFetchesNothingAndReadsNoLocalFile) {
    RequestRecorder server;
    ASSERT_TRUE(server.Listening());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A real image the file: and absolute addresses point at, and one beside the working
    // folder for the relative ones.
    const QString local = folder.filePath("secret.png");
    {
        // The files hold valid content, so an attempt to load them would succeed and be noticed,
        // not fail for some other reason.
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::green);
        ASSERT_TRUE(image.save(local));
        ASSERT_TRUE(QFile::copy(local, folder.filePath("local-image.png")));
        QFile css(folder.filePath("relative.css"));
        ASSERT_TRUE(css.open(QIODevice::WriteOnly));
        css.write("p { color: green }");
    }
    // The watches start after the files are written, so the test's own writing and copying are not
    // counted.
    FileAccessWatch secret(local);
    FileAccessWatch relative(folder.filePath("local-image.png"));
    FileAccessWatch sheet(folder.filePath("relative.css"));
    ASSERT_TRUE(secret.Watching() && relative.Watching() && sheet.Watching());
    const QString before = QDir::currentPath();
    // A relative address resolves against the working folder. Without this step it would point at
    // nothing, and the zero counts below would prove little.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));

    FrmMessage* window =
        Open(PointAt(MimeFixture("window-hostile-html.eml"), server.Port(), local));
    QTest::mouseClick(window->OptHtml, Qt::LeftButton);
    ASSERT_TRUE(window->OptHtml->isChecked());
    PaintWhole(*window->TxtBody);
    // Put back once painting is over, since the temporary folder is removed when the test ends.
    QDir::setCurrent(before);

    const QString shown = window->TxtBody->toPlainText();
    EXPECT_TRUE(shown.contains("quarterly report")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("SCRIPT RAN")) << shown.toStdString();
    // Every image and style sheet was asked for, and only the message's own pictures served:
    // its cid: part and its data: PNG.
    EXPECT_GE(window->TxtBody->ResourcesAsked(), 8);
    // The two counts belong together. At least 8 requests show that the layout really asked, so
    // the zeros below are not those of a view that never loaded anything; exactly 2 served shows
    // that the rest were refused.
    EXPECT_EQ(window->TxtBody->ResourcesServed(), 2);
    EXPECT_EQ(secret.Accesses(), 0);
    EXPECT_EQ(relative.Accesses(), 0);
    EXPECT_EQ(sheet.Accesses(), 0);
    ASSERT_TRUE(server.Settle());
    EXPECT_EQ(server.Count(), 0) << server.Seen().toStdString();
    EXPECT_TRUE(starter.started.isEmpty());
}

// The position of the first character of `text` in the view, in viewport coordinates.
QPoint WhereIs(SafeHtmlView& view, const QString& text) {
    // A text that is not found gives a null cursor. The failure is recorded and the function goes
    // on, as it has to return a point.
    QTextCursor found = view.document()->find(text);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(view.document());
    // One past the start puts the caret between the first and second characters, inside the link.
    // At the start itself it would stand on the link's edge, where a click could miss.
    at.setPosition(found.selectionStart() + 1);
    view.setTextCursor(at);
    // Scrolling comes before cursorRect(), whose viewport coordinates change with the scroll
    // position.
    view.ensureCursorVisible();
    return view.cursorRect(at).center();
}

// Hovering must show the address and start nothing; a click must start the link opener once with
// that same address. Links of other kinds get a note in the same label instead, with no message
// box.
TEST_F(MessageWindowTest, ALinkShowsItsTargetAndOpensOnlyWhenClicked) {
    FrmMessage* window = Open(MimeFixture("window-hostile-html.eml"));
    QTest::mouseClick(window->OptHtml, Qt::LeftButton);
    // Resized before any position is looked up, because a new width lays the text out again and
    // moves the links.
    window->resize(900, 800);
    SafeHtmlView& view = *window->TxtBody;
    QWidget* viewport = view.viewport();

    const QPoint report = WhereIs(view, "Read the report");
    QTest::mouseMove(viewport, report);
    // The label follows the mouse through events, so the comparison is retried until it holds or
    // times out.
    QTRY_COMPARE(window->LblLink->text(), QString("http://example.com/landing?id=7"));
    EXPECT_TRUE(starter.started.isEmpty());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, report);
    ASSERT_EQ(starter.started.size(), 1);
    EXPECT_EQ(starter.started[0].program, kLinkOpener);
    EXPECT_EQ(starter.started[0].arguments, QStringList{"http://example.com/landing?id=7"});

    // A local file and a script are never handed to the desktop.
    for (const char* text : {"A local file", "A script"}) {
        const QPoint at = WhereIs(view, text);
        QTest::mouseMove(viewport, at);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        EXPECT_TRUE(window->LblLink->text().startsWith("This link is not opened"))
            << window->LblLink->text().toStdString();
    }
    // Still the one start from the web link, so neither of the two clicks in the loop added
    // another.
    EXPECT_EQ(starter.started.size(), 1);
    EXPECT_TRUE(prompts.Messages().isEmpty());
}

TEST_F(MessageWindowTest, OnlyWebAndMailLinksAreOpened) {
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"http://example.com/", true},       {"HTTPS://example.com/a?b", true},
        {"mailto:ann@example.com", true},    {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"data:text/html,x", false},
        {"ftp://example.com/file", false},   {"relative/page.html", false},
        {"http:///nohost", false},           {"smb://server/share", false},
        {"x-scheme-handler:run", false},     {"mailto:", false},
    };
    // The scheme is compared without regard to case, as QUrl turns HTTPS into https. A permitted
    // scheme alone is not enough: http without a host and mailto without an address are refused,
    // and so is a relative address, which has no scheme.
    for (const Case& c : cases) EXPECT_EQ(OpensLink(QUrl(c.url)), c.opens) << c.url;
}

// The chosen folder lies three levels below the temporary root, so a name that climbs out still
// lands where the test can see it: "../../.bashrc" from a/b/chosen would appear in a.
class SaveAsTest : public MessageWindowTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath("a/b/chosen"));
        chosen = root.filePath("a/b/chosen");
    }
    QTemporaryDir root;
    QString chosen;
};

TEST_F(SaveAsTest, HostileNamesAreSavedSafelyInTheChosenFolderAndNeverExecutable) {
    FrmMessage* window = Open(MimeFixture("window-unsafe-names.eml"));
    const MimeMessage& m = window->Message();
    ASSERT_EQ(m.Attachments.size(), 3);
    // The parsed message keeps the name exactly as sent. Cleaning it is the work of the saving
    // step, so both forms can be compared below.
    EXPECT_EQ(m.Attachments[0].FileName, "../../.bashrc");
    window->LstAttachments->selectAll();
    ASSERT_TRUE(window->BtnSaveAs->isEnabled());

    // Saves the same three attachments twice into the same folder, so that every name collides in
    // the second round.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The answer is queued before the click, because the folder is asked for while the click
        // is being handled.
        prompts.AnswerNextFolder(chosen);
        QTest::mouseClick(window->BtnSaveAs, Qt::LeftButton);
        // One question per saving, however many attachments are selected.
        EXPECT_EQ(prompts.FolderTitles().size(), round);
        EXPECT_TRUE(prompts.Messages().isEmpty()) << prompts.MessageTexts().join("|").toStdString();
    }
    // Nothing outside the chosen folder, nothing hidden, nothing executable; the second
    // saving took new names.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"a"});
    EXPECT_EQ(QDir(root.filePath("a")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"b"});
    const QStringList saved =
        QDir(chosen).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Three attachments in two rounds. With fewer files, a second saving would have written over a
    // first one.
    EXPECT_EQ(saved.size(), 6) << saved.join(", ").toStdString();
    for (int i = 0; i < m.Attachments.size(); ++i) {
        const QString name = SafeFileName(m.Attachments[i].FileName);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(name.startsWith(u'.'));
        EXPECT_FALSE(name.contains(u'/'));
        for (QChar ch : name) EXPECT_GE(ch.unicode(), 0x20);
        // The second saving of the same name: " (2)" before the extension.
        const qsizetype dot = name.lastIndexOf(u'.');
        // With a dot past the first position the number goes before the extension, so "photo.jpg"
        // becomes "photo (2).jpg". A name without such a dot gets it at the end: "photo" becomes
        // "photo (2)".
        const QString second = dot > 0 ? name.left(dot) + " (2)" + name.mid(dot) : name + " (2)";
        for (const QString& file : {name, second}) {
            const QString path = QDir(chosen).filePath(file);
            QFile written(path);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.toStdString();
            EXPECT_EQ(written.readAll(), m.Attachments[i].Content);
            struct stat info {};
            ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
            // The mask drops the file type bits and leaves the permissions, which must be exactly
            // read and write for the owner.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file.toStdString();
        }
    }
    // Nothing was opened.
    EXPECT_TRUE(starter.started.isEmpty());
    EXPECT_TRUE(viewed.isEmpty());
}

// Three savings in a row: one cancelled, one into a folder that does not exist, one that succeeds.
// The counts run on from step to step, so their order matters.
TEST_F(SaveAsTest, AFailedSaveSaysWhyAndCancelSavesNothing) {
    FrmMessage* window = Open(MimeFixture("mixed-pdf-rfc2231.eml"));
    // One attachment is saved without a selection; a cancelled dialog writes nothing.
    EXPECT_TRUE(window->SaveSelectedAttachments().isEmpty());
    // No answer was queued, which the scripted prompts treat as a cancelled dialog. The question
    // was still asked once.
    EXPECT_EQ(prompts.FolderTitles().size(), 1);
    prompts.AnswerNextFolder(root.filePath("missing"));
    EXPECT_TRUE(window->SaveSelectedAttachments().isEmpty());
    // Exactly one message in all, so the cancelled saving before it was silent.
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Critical);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("missing"));
    EXPECT_EQ(prompts.Beeps(), 1);
    prompts.AnswerNextFolder(chosen);
    const QStringList written = window->SaveSelectedAttachments();
    // The paths returned are full ones, and a harmless name keeps its umlaut and euro sign.
    EXPECT_EQ(written, QStringList{QDir(chosen).filePath("Rechnung M\u00e4rz \u20ac.pdf")});
    EXPECT_TRUE(window->LblLink->text().contains("Rechnung"));
}

// The same saving with Qt's own folder dialog in place of the scripted answer, driven from the
// keyboard.
TEST_F(SaveAsTest, ThroughTheRealFolderDialog) {
    WidgetPrompts real;
    MessageWindowContext context = Context();
    context.prompts = &real;
    auto* window =
        new FrmMessage(context, MimeFixture("window-unsafe-names.eml"), QString(), false, nullptr);
    windows_.append(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Loaded(); }, 10000));
    // Makes the first row the selected one, so a single file is expected at the end.
    window->LstAttachments->setCurrentItem(window->LstAttachments->topLevelItem(0));

    // Set up before the click, because the dialog runs its own event loop and the click does not
    // return until it is closed.
    ModalAnswer answer([&](QWidget& w) {
        auto* dialog = qobject_cast<QFileDialog*>(&w);
        if (!dialog) return false;
        // The line edit looked up by name below exists only in Qt's widget dialog. With a native
        // dialog there would be nothing to type into.
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        // It opens in the user's own folders, not where the program was started.
        EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath());
        // As a user does: type the folder and press Enter.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        EXPECT_NE(name, nullptr);
        if (!name) return false;
        name->setText(chosen);
        QTest::keyClick(name, Qt::Key_Return);
        return true;
    });
    QTest::mouseClick(window->BtnSaveAs, Qt::LeftButton);
    EXPECT_FALSE(answer.TimedOut()) << answer.StillOpen().toStdString();
    // Hidden files are listed too, so a file saved under its original dotted name would show up
    // here.
    EXPECT_EQ(QDir(chosen).entryList(QDir::Files | QDir::Hidden),
              QStringList{SafeFileName("../../.bashrc")});
}

TEST_F(MessageWindowTest, ViewSourceAndTheCommandsGoToTheirHooks) {
    QTemporaryDir folder;
    const QString path = folder.filePath("KELmessage.txt");
    const QByteArray raw = MimeFixture("plain-utf8.eml");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(raw);
    }
    QStringList adopted;
    MessageWindowContext context = Context();
    // Receives the path of a file that the window writes itself. Here it is only noted, so the
    // test removes that file on its own.
    context.adoptFile = [&](const QString& file) { adopted.append(file); };
    auto* window = new FrmMessage(context, raw, path, false, nullptr);
    windows_.append(window);
    window->show();
    // The message's file still exists, so its own path goes to the viewer and no copy is made.
    window->MnuViewSource->trigger();
    EXPECT_EQ(viewed, QStringList{path});
    // Once the session has deleted its file, the window writes the message out again.
    ASSERT_TRUE(QFile::remove(path));
    window->MnuViewSource->trigger();
    // Fatal when it fails, as the lines below index the second entry.
    ASSERT_EQ(viewed.size(), 2);
    EXPECT_NE(viewed[1], path);
    EXPECT_EQ(adopted, QStringList{viewed[1]});
    QFile again(viewed[1]);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), raw);
    // The copy holds private mail, so neither the group nor others may read it.
    EXPECT_EQ(again.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions{});
    QFile::remove(viewed[1]);

    window->MnuMessageReply->trigger();
    window->MnuMessageReplyAll->trigger();
    window->MnuMessageForward->trigger();
    window->MnuMessageRedirect->trigger();
    // Reply and reply to all share kind 0 and differ only in the flag; forward is 1 and redirect
    // 2. A new order of the ComposeKind values would break these numbers.
    EXPECT_EQ(composed, (QStringList{"0", "0+all", "1", "2"}));
}

TEST_F(MessageWindowTest, AMessageTooLargeForAWindowGoesToTheTextViewer) {
    QTemporaryDir folder;
    const QString path = folder.filePath("KELhuge.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused a window.
        ASSERT_TRUE(file.resize(kMaxShownMessageBytes + 1));  // sparse: no disk is used
    }
    QWidget owner;
    MessageWindows windows(&owner, Context());
    // True although no window opens, because the text viewer took the message. The missing file
    // below gives false.
    EXPECT_TRUE(windows.Show(path, false, {}));
    EXPECT_EQ(viewed, QStringList{path});
    EXPECT_TRUE(windows.Windows().isEmpty());
    ASSERT_EQ(prompts.Messages().size(), 1);
    EXPECT_EQ(prompts.Messages()[0].icon, MsgIcon::Exclamation);
    EXPECT_TRUE(prompts.Messages()[0].text.contains("too large")) << prompts.Messages()[0].text.toStdString();
    // A file that is gone is told, and shown nowhere.
    EXPECT_FALSE(windows.Show(folder.filePath("gone.txt"), false, {}));
    EXPECT_EQ(prompts.Messages().size(), 2);
    EXPECT_EQ(prompts.Messages()[1].icon, MsgIcon::Critical);
    // Unchanged, so the missing file was not handed to the viewer.
    EXPECT_EQ(viewed.size(), 1);
}

TEST(MessageDisplay, LongLinesAreBrokenAndLongTextsCutForDisplay) {
    // Two full lines and 5 characters over, so the breaks must give pieces of kShownLineChars,
    // kShownLineChars and 5. The short lines around it must stay as they are.
    const QString line(kShownLineChars * 2 + 5, u'x');
    const ShownText shown = TextForDisplay("a\n" + line + "\nb");
    EXPECT_FALSE(shown.Cut);
    EXPECT_EQ(shown.Text.split(u'\n'),
              (QStringList{"a", QString(kShownLineChars, u'x'), QString(kShownLineChars, u'x'),
                           "xxxxx", "b"}));
    // A surrogate pair is never cut in two.
    QString pairs = QString(kShownLineChars - 1, u'y') + QString::fromUcs4(U"\U0001F600");
    ShownText split = TextForDisplay(pairs);
    EXPECT_EQ(split.Text.split(u'\n').first().size(), kShownLineChars - 1);
    // Without the added breaks the text is the original again, so nothing was lost or doubled.
    EXPECT_EQ(split.Text.remove(u'\n'), pairs);
    const ShownText cut = TextForDisplay(QString(kShownTextChars + 10, u'z'));
    EXPECT_TRUE(cut.Cut);
    // Counts the letters and not the length, since the line breaks put in for display come on top
    // of the limit.
    EXPECT_EQ(cut.Text.count(u'z'), kShownTextChars);
}

TEST(MessageDisplay, SizesAndSecurityNotes) {
    EXPECT_EQ(SizeText(0), "0 bytes");
    EXPECT_EQ(SizeText(1), "1 byte");
    EXPECT_EQ(SizeText(1023), "1023 bytes");
    // 1536 / 1024 is 1.5. Units are powers of 1024 with one decimal, and 1023 is the last size
    // given in bytes.
    EXPECT_EQ(SizeText(1536), "1.5 KB");
    EXPECT_EQ(SizeText(qint64(10) << 20), "10.0 MB");
    EXPECT_TRUE(SecurityText(MimeSecurity::None).isEmpty());
    EXPECT_EQ(SecurityText(MimeSecurity::Signed),
              "This message is signed; the signature is not checked.");
    EXPECT_TRUE(SecurityText(MimeSecurity::Encrypted).contains("not decrypted"));
}

}  // namespace

namespace {

// A message of about `total` bytes: a text and `count` attachments of random bytes in base64
// (76 characters a line), as a mail program writes them.
QByteArray LargeMessage(qsizetype total, int count) {
    QByteArray raw =
        "From: Ann Example <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Photos\r\n"
        "Date: Mon, 04 Jan 2027 09:15:00 +0100\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"big-boundary\"\r\n\r\n"
        "--big-boundary\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe photos.\r\n";
    // The fixed seed gives the same bytes in every run, so measurements can be compared.
    QRandomGenerator random(7);
    // 57 bytes become 76 base64 characters, and CR LF makes that 78 bytes in the message. For 10
    // MiB and 20 files each share is about 524,000 encoded bytes, hence about 383,000 decoded. The
    // part headers are not counted, so the result runs slightly over the total.
    const qsizetype each = (total - raw.size()) / count * 57 / 78;  // decoded size per file
    for (int i = 1; i <= count; ++i) {
        QByteArray content(each, Qt::Uninitialized);
        // fillRange counts 32-bit words, hence the division by 4.
        random.fillRange(reinterpret_cast<quint32*>(content.data()), each / 4);
        raw += "--big-boundary\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"photo" +
               QByteArray::number(i) + ".jpg\"\r\n\r\n";
        const QByteArray encoded = content.toBase64();
        // The last piece may be shorter; mid() then returns what is left.
        for (qsizetype at = 0; at < encoded.size(); at += 76) raw += encoded.mid(at, 76) + "\r\n";
    }
    raw += "--big-boundary--\r\n";
    return raw;
}

// Opens a 10 MiB message from a file and measures three things: the time until it is shown, the
// longest pause of the event loop meanwhile, and the growth of the peak memory. The figures are
// printed and recorded, and only wide limits are enforced.
TEST(MessageWindowMeasure, TenMebibytesWithTwentyAttachmentsOpenWithoutHoldingTheWindow) {
    const QByteArray raw = LargeMessage(qsizetype(10) << 20, 20);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("KELbig.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(raw), raw.size());
    }
    ScriptedPrompts prompts;
    QWidget owner;
    MessageWindowContext context;
    context.prompts = &prompts;
    MessageWindows windows(&owner, context);
    // The program has shown windows before: the first one's costs (fonts, styles) are not
    // this message's.
    {
        FrmMessage warm(context, MimeFixture("plain-utf8.eml"), QString(), false, nullptr);
        warm.show();
        warm.grab();
    }

    // A 10 ms timer, as the program's own timers run meanwhile: its largest gap.
    QElapsedTimer since;
    qint64 largestGap = 0;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        // restart() returns the time since the last tick and starts again from zero. An idle loop
        // gives about 10 ms; a step that blocks the window thread for 200 ms shows up as a gap of
        // about 200.
        largestGap = std::max(largestGap, since.restart());
    });
    // The peak never falls by itself, so without the reset it could come from earlier work. Where
    // the reset fails, the memory check is left out.
    const bool peakReset = ResetPeakResidentSet();
    // Taken with the message bytes already in memory, so the test's own copy is not counted as
    // growth.
    const qint64 before = ProcessStatusKiB("VmRSS:");
    ticks.start();
    since.start();
    QElapsedTimer clock;
    clock.start();
    FrmMessage* window = windows.Open(path, false, {});
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Loaded(); }, 20000));
    QCoreApplication::processEvents();  // the paint of what it shows
    const qint64 shownMs = clock.elapsed();
    // The timer's gaps are measured a little longer, past the window's first paint.
    QTest::qWait(50);
    ticks.stop();
    const qint64 peak = ProcessStatusKiB("VmHWM:");

    EXPECT_EQ(window->LstAttachments->topLevelItemCount(), 20);
    // The figures are in KiB, hence the factor 1024: a growth of 20480 KiB over a message of
    // 10485760 bytes gives 2.0. The value -1 marks a ratio that could not be measured.
    const double ratio = peakReset && before > 0 ? double(peak - before) * 1024.0 / raw.size() : -1;
    std::printf("message %.1f MiB, 20 attachments: shown after %lld ms, largest timer gap %lld ms, "
                "peak memory +%.1f MiB (%.2f x the message)\n",
                raw.size() / 1048576.0, static_cast<long long>(shownMs),
                static_cast<long long>(largestGap), (peak - before) / 1024.0, ratio);
    ::testing::Test::RecordProperty("shown_ms", int(shownMs));
    ::testing::Test::RecordProperty("largest_gap_ms", int(largestGap));
    // Far past the targets (300 ms, 50 ms) only when something holds the window: a shared,
    // busy machine stretches the figures, a freeze or a quadratic step by far more.
    EXPECT_LT(shownMs, 3000 * kSanitizerStretch);
    EXPECT_LT(largestGap, 500 * kSanitizerStretch);
    // Sanitizers take extra memory of their own, which would distort the ratio.
    if (peakReset && !kSanitized) {
        EXPECT_LT(ratio, 3.0);
    }
}

}  // namespace

namespace {

// Deletes windows while their messages are still being read. A reading that ends later must not
// touch the window that is gone.
TEST(MessageWindowReading, AWindowClosedWhileItsMessageIsReadIsLeftAlone) {
    // Large enough to be read away from the window thread.
    const QByteArray raw = LargeMessage(qsizetype(2) << 20, 4);
    ScriptedPrompts prompts;
    MessageWindowContext context;
    context.prompts = &prompts;
    for (int round = 0; round < 3; ++round) {
        auto* gone = new FrmMessage(context, raw, QString(), false, nullptr);
        gone->show();
        // Makes sure that the reading is still under way. Were it already done, deleting the
        // window would test nothing.
        EXPECT_FALSE(gone->Loaded());
        delete gone;
    }
    // A window opened after them is read and shown; the readings of the windows that are
    // gone end meanwhile and find nothing to show into.
    FrmMessage kept(context, raw, QString(), false, nullptr);
    // Declared after the context and the prompts, so it is destroyed before them.
    kept.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept.Loaded(); }, 20000));
    // The four attachments and the subject show that the window got its own complete result,
    // whatever became of the three earlier readings.
    EXPECT_EQ(kept.LstAttachments->topLevelItemCount(), 4);
    EXPECT_EQ(kept.LblSubject->text(), "Photos");
}

}  // namespace
