// Writes the seed corpus of each fuzz target: `fuzz_seeds DIR` fills DIR/<target>/ with a few
// typical and a few awkward inputs, made here so that the corpus needs no outside files.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <cstdio>

#include "rules/rule_table.h"

using namespace kel;

namespace {

// Puts seed i into DIR/<target>/seed-i and stops at the first failure, leaving the files already
// written. A second run overwrites files of the same number, but if a list has become shorter, the
// old higher-numbered files stay in the corpus.
bool Write(const QString& dir, const QString& target, const QList<QByteArray>& seeds) {
    const QString folder = dir + u'/' + target;
    if (!QDir().mkpath(folder)) return false;
    for (qsizetype i = 0; i < seeds.size(); ++i) {
        QFile file(folder + QStringLiteral("/seed-%1").arg(i));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(seeds[i]) != seeds[i].size())
            return false;
    }
    return true;
}

// Returns one encoded record with Ask set to 1; fields not set here stay as RuleRecord makes them.
// fuzz_rules requires EncodeRule to give exactly kRuleRecordSize bytes, so results can be joined
// with + and the next record starts on a record boundary.
QByteArray Rule(qint16 type, qint16 check, const QString& name, const QString& content,
                const QString& file) {
    RuleRecord rule;
    rule.Name = name;
    rule.RuleType = type;
    rule.CheckType = check;
    rule.Content = content;
    rule.File = file;
    rule.Ask = 1;
    return EncodeRule(rule);
}

}  // namespace

// Exits with 2 unless exactly one folder is given, 1 when a seed could not be written, and 0
// otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    // &= does not short-circuit as && would, so later targets still get their seeds after one has
    // failed. A seed with a NUL inside needs the QByteArray constructor with a length, because a
    // bare literal would end at the NUL.
    ok &= Write(dir, QStringLiteral("fuzz_header"),
                {"From: \"Ann Example\" <ann@example.org>\r\nSubject: Hello\r\n"
                 "Date: Thu, 12 Mar 1998 10:30:00 -0500\r\n",
                 "subject:=?UTF-8?B?w6TDtsO8?= =?ISO-8859-1?Q?=E4?=\r\n folded\r\n\tagain\r\n",
                 "X-Sender: bob@example.org\r\nSender: Carl <carl@example.org>\r\n"
                 "CC: =?utf-8?q?D=C3=BCrer?= <d@example.org>, e@example.org\r\n"
                 "Reply-To: (comment) f@example.org\r\n",
                 "Date:Mon, 1 Jan 2001 00:00:00 GMT (UTC)\r\nFrom: g@example.org (Gee)\r\n",
                 QByteArray("ISO-2022-JP\0=1B$B$3$s$K$A$O", 26),
                 "Subject: \x80\x81\xff\r\nFrom: =?x?B?*?= <h@\x01>\r\n"});
    ok &= Write(dir, QStringLiteral("fuzz_address"),
                {"\"Ann, Example\" <ann@example.org>",
                 QByteArray("a@example.org, b@example.org;c@example.org\0\"x\"<d@example.org>", 62),
                 "=?UTF-8?Q?Name_=3C_x?= <e@example.org>, (=?utf-8?b?w6Q=?=) f@example.org",
                 "g@example.org (Gee (nested) comment)", "<<>>\"\"\\\"(",
                 "Line\r\nBreak <h@example.org>"});
    // The last literal is split after \0 because an octal escape takes up to three digits: \0
    // followed by 41 would be read as the single character \041. The number -2147483649 is one
    // below the smallest 32-bit int.
    ok &= Write(dir, QStringLiteral("fuzz_fields"),
                {QByteArray("\x02 \0\"a b\" c d", 12), QByteArray("\x01,\0one,two,,three", 17),
                 QByteArray("\xff::\0::a::", 9), QByteArray("\x05\0unmatched \"quote", 19),
                 QByteArray("\x03 \0  -2147483649 rest", 22),
                 QByteArray("\x01\0" "4142434gz\r\n\r\nbody", 20)});
    // fuzz_ini looks up the last section and key it finds in a seed. In the third one,
    // key=value=more is cut at its first = to give "key", then =novalue replaces that with an
    // empty key, [] gives an empty section, and [B is passed over for want of a closing bracket.
    ok &= Write(dir, QStringLiteral("fuzz_ini"),
                {"[Settings]\nHost=pop.example.org\nPort=110\n",
                 "; comment\r\n[settings]\r\n  user = ann \r\n[Other]\r\nx=y\r\n[Settings]\r\nHost=b\r\n",
                 "[A]\nkey=value=more\n#c\n=novalue\nnokey\n[]\n[B\n",
                 QByteArray("[S]\nk=\0binary\xff\xfe\n", 17), "[\xc3\xa4]\n\xc3\xb6=\xc3\xbc\n",
                 "no section=1\n[S]\nk=v"});
    QByteArray bad = Rule(RuleReply, CheckFrom, QStringLiteral("Bad"), QStringLiteral("x"),
                          QString());
    bad[2] = char(0x7f);  // the first text's length runs past the record
    QByteArray odd = Rule(RuleDelete, CheckSize, QStringLiteral("Size"), QStringLiteral("1000"),
                          QString());
    // fuzz_rules accepts no loaded rule whose type lies outside RuleDelete to RuleRedirect, so the
    // loader has to skip this record or bring its type into range.
    odd[4 + 4] = char(9);  // an out-of-range type
    // The second seed joins two records, and the target expects both to be accounted for, loaded
    // or skipped. It rounds the record count up, so bytes short of a full record still count as
    // one.
    ok &= Write(dir, QStringLiteral("fuzz_rules"),
                {Rule(RuleDelete, CheckSubject, QStringLiteral("Spam"), QStringLiteral("offer"),
                      QString()),
                 Rule(RuleReply, CheckFrom, QStringLiteral("Away"), QStringLiteral("ann@"),
                      QStringLiteral("/tmp/away.txt")) +
                     Rule(RuleForward, CheckDate, QStringLiteral("Ä Ö"),
                          QStringLiteral("12 Mar"), QString()),
                 bad, odd,
                 Rule(RuleRedirect, CheckEvery, QStringLiteral("All"), QString(), QString())
                     .left(77),
                 QByteArray(300, '\xff')});
    // 99999999999999999999 is past the 64-bit range and 2147483648 is one past the largest 32-bit
    // int, so these numbers test overflow besides the negative and non-numeric ones.
    ok &= Write(dir, QStringLiteral("fuzz_replies"),
                {"220 smtp.example.org ready\r\n250-one\r\n250-two\r\n250 last\r\n",
                 "+OK 2 320\r\n1 120\r\n2 200\r\n.\r\n",
                 "+OK 99999999999999999999 0\r\n+OK -1 0\r\n+OK abc\r\n",
                 "2x0 odd\r\n25\r\n9999 big\r\n\r\n",
                 "..stuffed\r\n.\r\n...\r\n.x\r\n",
                 QByteArray("1 2147483648\r\n0 5\r\n3\0 7\r\n", 24)});
    // The {12} is a true literal length: "Subject: x" and its CRLF make 10 + 2 bytes, and the
    // closing parenthesis follows at once. {1000000000000000} instead announces far more bytes
    // than the seed holds.
    ok &= Write(dir, QStringLiteral("fuzz_imap"),
                {"\x03* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ready\r\nK1 OK [READ-ONLY] done\r\n",
                 "\x05* 1 FETCH (UID 9 RFC822.SIZE 120 BODY[HEADER.FIELDS (FROM SUBJECT)] {12}\r\n"
                 "Subject: x\r\n)\r\n* 2 EXISTS\r\n+ idling\r\n",
                 "\x01* 3 FETCH (A ~{2}\r\nxy B NIL C ((1 2) () (\"a \\\"q\\\" \" nil)))\r\n",
                 "\x07* 1 FETCH (BODY[] {1000000000000000}\r\n",
                 "\x02* BYE going\r\nK2 NO [ALERT] full\r\n* SEARCH 1 2 3\r\n((((((\r\n"});
    // The last seed has a line of 2000 characters, while fuzz_mime allows at most 998 before each
    // CRLF of the body it builds from the message, so the text must be broken or encoded on the
    // way out. The name part ../x.pdf meets the check that a safe name holds no slash. The fifth
    // seed closes the outer boundary a while the inner b is still open.
    ok &= Write(dir, QStringLiteral("fuzz_mime"),
                {"From: a@example.org\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n\r\nText.\r\n",
                 "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
                 "--b\r\nContent-Type: text/plain; charset=iso-8859-2\r\n"
                 "Content-Transfer-Encoding: quoted-printable\r\n\r\nDobr=FD den=\r\n!\r\n"
                 "--b\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\n"
                 "Content-Type: text/html\r\n\r\n<p>a &amp; <img src=cid:i></p>\r\n--r\r\n"
                 "Content-Type: image/png\r\nContent-ID: <i>\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--r--\r\n--b--\r\n",
                 "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
                 "Content-Type: text/plain; format=flowed; delsp=yes\n\nflo \nwed\n> q \n>q\n--m\n"
                 "Content-Type: application/pdf\nContent-Disposition: attachment;\n"
                 " filename*0*=UTF-8''%E2%82%AC; filename*1=\"../x.pdf\"\n"
                 "Content-Transfer-Encoding: base64\n\nJVBE*Ri0=x\n--m\n"
                 "Content-Type: message/rfc822\n\nSubject: in\nContent-Type: text/plain; "
                 "charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ18XU\n",
                 "Content-Type: multipart/signed; boundary=s;\r\n"
                 " protocol=\"application/pgp-signature\"\r\n\r\n--s\r\n\r\nsigned\r\n--s\r\n"
                 "Content-Type: application/pgp-signature\r\n\r\nsig\r\n--s--\r\n",
                 "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nContent-Type: multipart/"
                 "mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/x; charset=x-unknown\r\n\r\n"
                 "\xff\xfe\r\n--a--\r\n",
                 "Content-Type: text/plain; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                     QByteArray(2000, 'x') + "\r\n\xe2\x80\xae\r\n"});
    if (!ok) {
        std::fprintf(stderr, "fuzz_seeds: could not write the corpus under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
