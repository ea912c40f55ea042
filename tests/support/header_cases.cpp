/*
 * Supplies a fixed table of mail header blocks, each paired with the summary fields and the
 * one-line list entry expected from it. HeaderCases hands out the table, and HeaderCase::Lines
 * cuts a row's header block into physical lines for callers that need them one at a time. A row
 * runs label, raw header, wanted fields, list line; SummaryFields gives "" to fields that a row
 * does not name, so leaving one out is itself an expectation. The list line is the wanted subject,
 * a comma and a blank, then the wanted From name. Nothing here decodes or compares anything; the
 * rows are plain data.
 */
#include "support/header_cases.h"

namespace kel::test {

// The block is cut at LF alone and nothing is unfolded, decoded or trimmed. A continuation line
// therefore comes back as an entry of its own, still starting with its blank or tab, and raw 8-bit
// bytes pass through unchanged. The list is built anew on each call, so a caller may change its
// copy without touching the shared table.
QList<QByteArray> HeaderCase::Lines() const {
    // Splitting gives one piece more than there are LFs, so a block of two lines such as "From:
    // a\nSubject: b\n" yields "From: a", "Subject: b" and an empty piece. A CR is an ordinary byte
    // here: the row with lone CRs in its subject gives two lines, the whole Subject with its CRs
    // inside and then the From line. Cutting at CR as well would turn that subject into several
    // field lines and defeat the purpose of the row.
    QList<QByteArray> lines = header.split('\n');
    // The empty piece after the final LF is not a header line; if it stayed, a server sending
    // these lines would end the header one line early. Just one piece is removed, so a block that
    // ended in two LFs would still keep an empty line. A block without a final LF loses nothing,
    // and an empty block gives an empty list. The emptiness test comes first because back() must
    // not be called on an empty list.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    // The order is that of the header block, which matters because a continuation line belongs to
    // the line before it. The row with folded subject, From and Date gives seven entries: three
    // for Subject, two for From and two for Date.
    return lines;
}

// Expected values follow the rows' own conventions. A wanted date drops the weekday and the zone
// but keeps the blank before the day: "Mon, 1 Jan 2001 00:00:00 -0000" becomes " 1 Jan 2001
// 00:00:00". An address without a name serves as the name too. Sender and X-Sender both fill the
// sender fields, which stay empty when neither is present, even if there is a From. Without a
// subject the list line starts with "<No Subject>", and without a From it ends after the comma and
// blank. A CR or LF inside a value is wanted as one U+FFFD each.
const std::vector<HeaderCase>& HeaderCases() {
    // Every character set below is written once as a Q-encoded display name and once as a
    // B-encoded subject; the words were made with Python's codecs, not with the program.
    static const std::vector<HeaderCase> cases = {
    {"UTF-8 in B and Q",
     "From: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_=F0=9F=8E=89?= <sender@example.com>\nSubject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4g8J+OiQ==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Grüße aus Köln 🎉", .subject = "Grüße aus Köln 🎉"},
     "Grüße aus Köln 🎉, Grüße aus Köln 🎉"},
    {"US-ASCII in B and Q",
     "From: =?US-ASCII?Q?Plain_words?= <sender@example.com>\nSubject: =?US-ASCII?B?UGxhaW4gd29yZHM=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Plain words", .subject = "Plain words"},
     "Plain words, Plain words"},
    {"ISO-8859-1 in B and Q",
     "From: =?ISO-8859-1?Q?Caf=E9_cr=E8me?= <sender@example.com>\nSubject: =?ISO-8859-1?B?Q2Fm6SBjcuhtZQ==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Café crème", .subject = "Café crème"},
     "Café crème, Café crème"},
    {"ISO-8859-2 in B and Q",
     "From: =?ISO-8859-2?Q?Za=BF=F3=B3=E6_g=EA=B6l=B1?= <sender@example.com>\nSubject: =?ISO-8859-2?B?WmG/87PmIGfqtmyx?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Zażółć gęślą", .subject = "Zażółć gęślą"},
     "Zażółć gęślą, Zażółć gęślą"},
    {"ISO-8859-3 in B and Q",
     "From: =?ISO-8859-3?Q?=C6u_vi_=FEatas_=F8in?= <sender@example.com>\nSubject: =?ISO-8859-3?B?xnUgdmkg/mF0YXMg+Glu?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Ĉu vi ŝatas ĝin", .subject = "Ĉu vi ŝatas ĝin"},
     "Ĉu vi ŝatas ĝin, Ĉu vi ŝatas ĝin"},
    {"ISO-8859-4 in B and Q",
     "From: =?ISO-8859-4?Q?=ABimene_=B6oti?= <sender@example.com>\nSubject: =?ISO-8859-4?B?q2ltZW5lILZvdGk=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Ģimene ļoti", .subject = "Ģimene ļoti"},
     "Ģimene ļoti, Ģimene ļoti"},
    {"ISO-8859-5 in B and Q",
     "From: =?ISO-8859-5?Q?=BF=E0=D8=D2=D5=E2_=DC=D8=E0?= <sender@example.com>\nSubject: =?ISO-8859-5?B?v+DY0tXiINzY4A==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Привет мир", .subject = "Привет мир"},
     "Привет мир, Привет мир"},
    {"ISO-8859-6 in B and Q",
     "From: =?ISO-8859-6?Q?=E5=D1=CD=C8=C7?= <sender@example.com>\nSubject: =?ISO-8859-6?B?5dHNyMc=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "مرحبا", .subject = "مرحبا"},
     "مرحبا, مرحبا"},
    {"ISO-8859-7 in B and Q",
     "From: =?ISO-8859-7?Q?=CA=E1=EB=E7=EC=DD=F1=E1?= <sender@example.com>\nSubject: =?ISO-8859-7?B?yuHr5+zd8eE=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Καλημέρα", .subject = "Καλημέρα"},
     "Καλημέρα, Καλημέρα"},
    {"ISO-8859-8 in B and Q",
     "From: =?ISO-8859-8?Q?=F9=EC=E5=ED?= <sender@example.com>\nSubject: =?ISO-8859-8?B?+ezl7Q==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "שלום", .subject = "שלום"},
     "שלום, שלום"},
    {"ISO-8859-9 in B and Q",
     "From: =?ISO-8859-9?Q?G=FCnayd=FDn_=DDstanbul?= <sender@example.com>\nSubject: =?ISO-8859-9?B?R/xuYXlk/W4g3XN0YW5idWw=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Günaydın İstanbul", .subject = "Günaydın İstanbul"},
     "Günaydın İstanbul, Günaydın İstanbul"},
    {"ISO-8859-10 in B and Q",
     "From: =?ISO-8859-10?Q?S=E1mi_=BF_=BB?= <sender@example.com>\nSubject: =?ISO-8859-10?B?U+FtaSC/ILs=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Sámi ŋ ŧ", .subject = "Sámi ŋ ŧ"},
     "Sámi ŋ ŧ, Sámi ŋ ŧ"},
    {"ISO-8859-11 in B and Q",
     "From: =?ISO-8859-11?Q?=CA=C7=D1=CA=B4=D5?= <sender@example.com>\nSubject: =?ISO-8859-11?B?ysfRyrTV?=\n",
     {.fromAddress = "sender@example.com", .fromName = "สวัสดี", .subject = "สวัสดี"},
     "สวัสดี, สวัสดี"},
    {"ISO-8859-13 in B and Q",
     "From: =?ISO-8859-13?Q?A=E8i=FB_labai?= <sender@example.com>\nSubject: =?ISO-8859-13?B?Qehp+yBsYWJhaQ==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Ačiū labai", .subject = "Ačiū labai"},
     "Ačiū labai, Ačiū labai"},
    {"ISO-8859-14 in B and Q",
     "From: =?ISO-8859-14?Q?=D0yn_=FE_=B8?= <sender@example.com>\nSubject: =?ISO-8859-14?B?0HluIP4guA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Ŵyn ŷ ẁ", .subject = "Ŵyn ŷ ẁ"},
     "Ŵyn ŷ ẁ, Ŵyn ŷ ẁ"},
    {"ISO-8859-15 in B and Q",
     "From: =?ISO-8859-15?Q?Prix_10_=A4_=BDuvre?= <sender@example.com>\nSubject: =?ISO-8859-15?B?UHJpeCAxMCCkIL11dnJl?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Prix 10 € œuvre", .subject = "Prix 10 € œuvre"},
     "Prix 10 € œuvre, Prix 10 € œuvre"},
    {"ISO-8859-16 in B and Q",
     "From: =?ISO-8859-16?Q?Bun=E3_ziua=2C_=AA=FEefan?= <sender@example.com>\nSubject: =?ISO-8859-16?B?QnVu4yB6aXVhLCCq/mVmYW4=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Bună ziua, Șțefan", .subject = "Bună ziua, Șțefan"},
     "Bună ziua, Șțefan, Bună ziua, Șțefan"},
    {"windows-1250 in B and Q",
     "From: =?windows-1250?Q?=84Za=BF=F3=B3=E6=94_g=EA=9Cl=B9?= <sender@example.com>\nSubject: =?windows-1250?B?hFphv/Oz5pQgZ+qcbLk=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "„Zażółć” gęślą", .subject = "„Zażółć” gęślą"},
     "„Zażółć” gęślą, „Zażółć” gęślą"},
    {"windows-1251 in B and Q",
     "From: =?windows-1251?Q?=CF=F0=E8=E2=E5=F2_=96_=EC=E8=F0?= <sender@example.com>\nSubject: =?windows-1251?B?z/Do4uXyIJYg7Ojw?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Привет – мир", .subject = "Привет – мир"},
     "Привет – мир, Привет – мир"},
    {"windows-1252 in B and Q",
     "From: =?windows-1252?Q?=93Smart=94_quotes_=80?= <sender@example.com>\nSubject: =?windows-1252?B?k1NtYXJ0lCBxdW90ZXMggA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "“Smart” quotes €", .subject = "“Smart” quotes €"},
     "“Smart” quotes €, “Smart” quotes €"},
    {"windows-1253 in B and Q",
     "From: =?windows-1253?Q?=CA=E1=EB=E7=EC=DD=F1=E1_=80?= <sender@example.com>\nSubject: =?windows-1253?B?yuHr5+zd8eEggA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Καλημέρα €", .subject = "Καλημέρα €"},
     "Καλημέρα €, Καλημέρα €"},
    {"windows-1254 in B and Q",
     "From: =?windows-1254?Q?G=FCnayd=FDn_=80?= <sender@example.com>\nSubject: =?windows-1254?B?R/xuYXlk/W4ggA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Günaydın €", .subject = "Günaydın €"},
     "Günaydın €, Günaydın €"},
    {"windows-1255 in B and Q",
     "From: =?windows-1255?Q?=F9=EC=E5=ED_=A4?= <sender@example.com>\nSubject: =?windows-1255?B?+ezl7SCk?=\n",
     {.fromAddress = "sender@example.com", .fromName = "שלום ₪", .subject = "שלום ₪"},
     "שלום ₪, שלום ₪"},
    {"windows-1256 in B and Q",
     "From: =?windows-1256?Q?=E3=D1=CD=C8=C7_=80?= <sender@example.com>\nSubject: =?windows-1256?B?49HNyMcggA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "مرحبا €", .subject = "مرحبا €"},
     "مرحبا €, مرحبا €"},
    {"windows-1257 in B and Q",
     "From: =?windows-1257?Q?A=E8i=FB_=80?= <sender@example.com>\nSubject: =?windows-1257?B?Qehp+yCA?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Ačiū €", .subject = "Ačiū €"},
     "Ačiū €, Ačiū €"},
    {"windows-1258 in B and Q",
     "From: =?windows-1258?Q?Xin_ch=E0o_=FE?= <sender@example.com>\nSubject: =?windows-1258?B?WGluIGNo4G8g/g==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Xin chào ₫", .subject = "Xin chào ₫"},
     "Xin chào ₫, Xin chào ₫"},
    {"KOI8-R in B and Q",
     "From: =?KOI8-R?Q?=F0=D2=C9=D7=C5=D4?= <sender@example.com>\nSubject: =?KOI8-R?B?8NLJ18XU?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Привет", .subject = "Привет"},
     "Привет, Привет"},
    {"KOI8-U in B and Q",
     "From: =?KOI8-U?Q?=F0=D2=C9=D7=A6=D4?= <sender@example.com>\nSubject: =?KOI8-U?B?8NLJ16bU?=\n",
     {.fromAddress = "sender@example.com", .fromName = "Привіт", .subject = "Привіт"},
     "Привіт, Привіт"},
    {"ISO-2022-JP in B and Q",
     "From: =?ISO-2022-JP?Q?=1B=24B=243=24s=24K=24A=24O=1B=28B?= <sender@example.com>\nSubject: =?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "こんにちは", .subject = "こんにちは"},
     "こんにちは, こんにちは"},
    {"Shift_JIS in B and Q",
     "From: =?Shift_JIS?Q?=93=FA=96=7B=8C=EA=82=CC=83=81=81=5B=83=8B?= <sender@example.com>\nSubject: =?Shift_JIS?B?k/qWe4zqgsyDgYFbg4s=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "日本語のメール", .subject = "日本語のメール"},
     "日本語のメール, 日本語のメール"},
    {"EUC-JP in B and Q",
     "From: =?EUC-JP?Q?=C5=EC=B5=FE=A4=CE=C5=B7=B5=A4?= <sender@example.com>\nSubject: =?EUC-JP?B?xey1/qTOxbe1pA==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "東京の天気", .subject = "東京の天気"},
     "東京の天気, 東京の天気"},
    {"GB2312 in B and Q",
     "From: =?GB2312?Q?=C4=E3=BA=C3=CA=C0=BD=E7?= <sender@example.com>\nSubject: =?GB2312?B?xOO6w8rAvec=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "你好世界", .subject = "你好世界"},
     "你好世界, 你好世界"},
    {"GBK in B and Q",
     "From: =?GBK?Q?=D6=D0=CE=C4=D3=CA=BC=FE?= <sender@example.com>\nSubject: =?gbk?B?1tDOxNPKvP4=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "中文邮件", .subject = "中文邮件"},
     "中文邮件, 中文邮件"},
    {"GB18030 in B and Q",
     "From: =?GB18030?Q?=BA=BA=D7=D6_=A2=E3?= <sender@example.com>\nSubject: =?GB18030?B?urrX1iCi4w==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "汉字 €", .subject = "汉字 €"},
     "汉字 €, 汉字 €"},
    {"Big5 in B and Q",
     "From: =?Big5?Q?=C1c=C5=E9=A4=A4=A4=E5?= <sender@example.com>\nSubject: =?Big5?B?wWPF6aSkpOU=?=\n",
     {.fromAddress = "sender@example.com", .fromName = "繁體中文", .subject = "繁體中文"},
     "繁體中文, 繁體中文"},
    {"EUC-KR in B and Q",
     "From: =?EUC-KR?Q?=BE=C8=B3=E7=C7=CF=BC=BC=BF=E4?= <sender@example.com>\nSubject: =?EUC-KR?B?vsiz58fPvLy/5A==?=\n",
     {.fromAddress = "sender@example.com", .fromName = "안녕하세요", .subject = "안녕하세요"},
     "안녕하세요, 안녕하세요"},

    {"adjacent encoded words are joined without the blanks between them",
     "From: ann@example.com\n"
     "Subject: =?UTF-8?Q?Hello,?= =?UTF-8?Q?_world?=   =?ISO-8859-1?Q?_caf=E9?=\n",
     {.fromAddress = "ann@example.com", .fromName = "ann@example.com",
      .subject = "Hello, world café"},
     "Hello, world café, ann@example.com"},
    {"adjacent encoded words on two lines of a folded subject",
     "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\n"
     " =?ISO-8859-1?Q?_aus_Wien?=\n",
     {.subject = "Grüße aus Wien"},
     "Grüße aus Wien, "},
    {"a character split between two adjacent encoded words",
     "Subject: =?UTF-8?B?w6TDtsO8IMM=?= =?UTF-8?B?nw==?=\n",
     {.subject = "äöü ß"},
     "äöü ß, "},
    {"an encoded word split across a fold",
     "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=\n"
     " BCller?= <jm@example.de>\n"
     "Subject: =?UTF-8?Q?Termin_am_Di?=\n"
     " =?UTF-8?Q?enstag_f=C3=\n"
     "\tBCr_M=C3=BCnchen?=\n",
     {.fromAddress = "jm@example.de", .fromName = "Jürgen Müller",
      .subject = "Termin am Dienstag für München"},
     "Termin am Dienstag für München, Jürgen Müller"},
    {"broken encoded words stay as they stand",
     "From: =?UTF-8?Q?bad=ZZ?= <b@example.com>\n"
     "Subject: =?UTF-8?B?bm90*YmFzZTY0?= and =?UTF-8?X?abc?= and =?UTF-8?Q?open\n",
     {.fromAddress = "b@example.com", .fromName = "=?UTF-8?Q?bad=ZZ?=",
      .subject = "=?UTF-8?B?bm90*YmFzZTY0?= and =?UTF-8?X?abc?= and =?UTF-8?Q?open"},
     "=?UTF-8?B?bm90*YmFzZTY0?= and =?UTF-8?X?abc?= and =?UTF-8?Q?open, =?UTF-8?Q?bad=ZZ?="},
    {"an unknown character set stays as it stands, with the blanks beside it",
     "From: =?x-klingon?Q?Worf?= <worf@example.com>\n"
     "Subject: =?x-klingon?Q?nuqneH?= =?UTF-8?Q?_caf=C3=A9?= =?ISO-8859-12?Q?abc?=\n",
     {.fromAddress = "worf@example.com", .fromName = "=?x-klingon?Q?Worf?=",
      .subject = "=?x-klingon?Q?nuqneH?=  café =?ISO-8859-12?Q?abc?="},
     "=?x-klingon?Q?nuqneH?=  café =?ISO-8859-12?Q?abc?=, =?x-klingon?Q?Worf?="},
    {"field names in lower case",
     "from: Ann Lee <ann@example.com>\n"
     "subject: lower case\n"
     "sender: Sam <sam@example.com>\n"
     "cc: cc@example.com\n"
     "reply-to: r@example.com\n"
     "date: Mon, 1 Jan 2001 00:00:00 -0000\n",
     {.fromAddress = "ann@example.com", .fromName = "Ann Lee", .subject = "lower case",
      .senderAddress = "sam@example.com", .senderName = "Sam", .cc = "cc@example.com",
      .replyTo = "r@example.com", .date = " 1 Jan 2001 00:00:00"},
     "lower case, Ann Lee"},
    {"field names in upper case",
     "FROM: \"Lee, Ann\" <ann@example.com>\n"
     "SUBJECT: upper case\n"
     "X-SENDER: xs@example.com\n"
     "CC: cc@example.com\n"
     "REPLY-TO: r@example.com\n"
     "DATE: Tue, 2 Jan 2001 10:00:00 GMT\n",
     {.fromAddress = "ann@example.com", .fromName = "Lee, Ann", .subject = "upper case",
      .senderAddress = "xs@example.com", .senderName = "xs@example.com", .cc = "cc@example.com",
      .replyTo = "r@example.com", .date = " 2 Jan 2001 10:00:00"},
     "upper case, Lee, Ann"},
    {"no blank after the colon, or white space before it",
     "From:Ann <ann@example.com>\n"
     "Subject:Hello\n"
     "X-Sender:xs@example.com\n"
     "CC :c@example.com\n"
     "Reply-To:\tr@example.com\n"
     "Date:Wed, 3 Jan 2001 10:00:00 +0100\n",
     {.fromAddress = "ann@example.com", .fromName = "Ann", .subject = "Hello",
      .senderAddress = "xs@example.com", .senderName = "xs@example.com", .cc = "c@example.com",
      .replyTo = "r@example.com", .date = " 3 Jan 2001 10:00:00"},
     "Hello, Ann"},
    {"folded subject, From and Date",
     "Subject: Quarterly report and\n"
     " some more words\n"
     "\ton three lines\n"
     "From: Ann Lee\n"
     " <ann@example.com>\n"
     "Date: Thu, 4 Jan 2001\n"
     " 10:00:00 -0500\n",
     {.fromAddress = "ann@example.com", .fromName = "Ann Lee",
      .subject = "Quarterly report and some more words on three lines",
      .date = " 4 Jan 2001 10:00:00"},
     "Quarterly report and some more words on three lines, Ann Lee"},
    {"a sender that is only an address in angle brackets",
     "From: <ann@example.com>\n"
     "Subject: Hi\n"
     "Sender: <sam@example.com>\n",
     {.fromAddress = "ann@example.com", .fromName = "ann@example.com", .subject = "Hi",
      .senderAddress = "sam@example.com", .senderName = "sam@example.com"},
     "Hi, ann@example.com"},
    {"a sender that is only a bare address",
     "From: ann@example.com\n"
     "Subject: Hi\n",
     {.fromAddress = "ann@example.com", .fromName = "ann@example.com", .subject = "Hi"},
     "Hi, ann@example.com"},
    {"raw UTF-8",
     "From: J\303\274rgen M\303\274ller <jm@example.de>\n"
     "Subject: Gr\303\274\303\237e aus K\303\266ln\n",
     {.fromAddress = "jm@example.de", .fromName = "Jürgen Müller",
      .subject = "Grüße aus Köln"},
     "Grüße aus Köln, Jürgen Müller"},
    {"raw Windows-1252",
     "From: Ren\351e <renee@example.fr>\n"
     "Subject: \223Quoted\224 caf\351 costs \200 5\n",
     {.fromAddress = "renee@example.fr", .fromName = "Renée",
      .subject = "“Quoted” café costs € 5"},
     "“Quoted” café costs € 5, Renée"},
    {"raw bytes that are not all valid UTF-8 are read as Windows-1252",
     "Subject: Gr\303\274\337e\n",
     {.subject = "GrÃ¼ße"},
     "GrÃ¼ße, "},
    {"a lone CR cannot forge lines",
     "Subject: Invoice\rFrom: ceo@bank.example\rSender: ceo@bank.example\rSize: 1\n"
     "From: Mallory <m@evil.example>\n",
     {.fromAddress = "m@evil.example", .fromName = "Mallory",
      .subject = "Invoice\uFFFDFrom: ceo@bank.example\uFFFDSender: ceo@bank.example\uFFFDSize: 1"},
     "Invoice\uFFFDFrom: ceo@bank.example\uFFFDSender: ceo@bank.example\uFFFDSize: 1, Mallory"},
    {"an encoded CR LF cannot forge lines either",
     "From: =?UTF-8?Q?Boss=0D=0ASender:_x?= <m@evil.example>\n"
     "Subject: =?UTF-8?Q?Paid=0D=0AFrom:_boss@bank.example?=\n",
     {.fromAddress = "m@evil.example", .fromName = "Boss\uFFFD\uFFFDSender: x",
      .subject = "Paid\uFFFD\uFFFDFrom: boss@bank.example"},
     "Paid\uFFFD\uFFFDFrom: boss@bank.example, Boss\uFFFD\uFFFDSender: x"},
    {"encoded names in CC and Reply-To leave every address as it stands",
     "CC: =?UTF-8?Q?M=C3=BCller=2C_J=C3=BCrgen?= <j@example.de>, b@example.org,\n"
     " =?UTF-8?B?Wm/Dqw==?= <c@example.org>, d@example.org (=?UTF-8?Q?D=C3=B6rte?=)\n"
     "Reply-To: =?UTF-8?Q?Evil_=3Cx@evil.example=3E?= <real@example.com>\n",
     {.cc = "\"Müller, Jürgen\" <j@example.de>, b@example.org, Zoë <c@example.org>, "
            "d@example.org (Dörte)",
      .replyTo = "=?UTF-8?Q?Evil_=3Cx@evil.example=3E?= <real@example.com>"},
     "<No Subject>, "},
    {"encoded names in quotes and in comments",
     "From: \"=?UTF-8?Q?J=C3=BCrgen?=\" <j@example.de>\n"
     "Sender: s@example.com (=?ISO-8859-1?Q?Sekretariat_M=FCller?=)\n",
     {.fromAddress = "j@example.de", .fromName = "Jürgen", .senderAddress = "s@example.com",
      .senderName = "Sekretariat Müller"},
     "<No Subject>, Jürgen"},
    {"an encoded word that is part of an address is not decoded",
     "From: =?UTF-8?Q?x?=@example.com\n"
     "Subject: =?UTF-8?Q?ok?=\n",
     {.fromAddress = "=?UTF-8?Q?x?=@example.com", .fromName = "=?UTF-8?Q?x?=@example.com",
      .subject = "ok"},
     "ok, =?UTF-8?Q?x?=@example.com"},
    };
    // The table is built on the first call and lives until the program ends, so the reference and
    // the pointers in its rows may be kept. Some rows hang on single bytes and should not be
    // tidied. The split character has C3 at the end of one encoded word and 9F at the start of the
    // next; only when the bytes are joined before conversion do they make "ß". In
    // "Gr\303\274\337e" the byte 337 (DF) is followed by "e", which is not valid UTF-8, so the
    // whole value is wanted as Windows-1252, "GrÃ¼ße", and not half of it as "ü".
    return cases;
}

}  // namespace kel::test
