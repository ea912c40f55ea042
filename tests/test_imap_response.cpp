// The IMAP response reader, fed as the socket feeds it: lines without their CR LF, and the
// bytes of each literal in pieces as they arrive.
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <string>
#include <vector>

#include "mailbox/imap_response.h"

namespace kel {
namespace {

// A response written back compactly: "T:<tag> OK [CODE|args] text", "U:* ...", "C:+ text";
// data as "U:<n> NAME" then its values, strings in "", lists in ().
std::string Value(const ImapValue& v) {
    switch (v.kind) {
        case ImapValue::Kind::Atom:
            return v.text.toStdString();
        case ImapValue::Kind::Nil:
            return "NIL";
        case ImapValue::Kind::String:
            return "\"" + v.text.toStdString() + "\"";
        case ImapValue::Kind::List: {
            std::string out = "(";
            for (size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + Value(v.items[i]);
            return out + ")";
        }
    }
    return "?";
}

std::string Render(const ImapResponse& r) {
    static const char* kStatus[] = {"", "OK", "NO", "BAD", "PREAUTH", "BYE"};
    std::string out;
    if (r.type == ImapResponse::Type::Continuation) return "C:" + r.text.toStdString();
    out = r.type == ImapResponse::Type::Tagged ? "T:" + r.tag.toStdString() : std::string("U:");
    if (r.status != ImapResponse::Status::None) {
        out += std::string(" ") + kStatus[int(r.status)];
        if (!r.code.isEmpty())
            out += " [" + r.code.toStdString() + "|" + r.codeArgs.toStdString() + "]";
        return out + " " + r.text.toStdString();
    }
    if (r.number) out += " " + std::to_string(*r.number);
    out += " " + r.name.toStdString();
    for (const ImapValue& v : r.values) out += " " + Value(v);
    return out;
}

// Feeds `stream` to a parser as the socket would, literals in pieces of at most `piece`
// bytes; returns each response rendered, and "ERROR: <text>" at a failure (which ends it).
std::vector<std::string> Parse(const QByteArray& stream, qsizetype piece = 3) {
    ImapResponseParser parser;
    std::vector<std::string> out;
    qsizetype pos = 0;
    auto progress = ImapResponseParser::Progress::NeedLine;
    while (pos < stream.size()) {
        if (progress == ImapResponseParser::Progress::NeedLiteral) {
            const qsizetype n = std::min({piece, parser.LiteralBytesLeft(), stream.size() - pos});
            progress = parser.FeedLiteral(QByteArrayView(stream).sliced(pos, n));
            pos += n;
        } else {
            qsizetype lf = stream.indexOf('\n', pos);
            if (lf < 0) break;  // an unterminated rest: the socket would wait for more
            qsizetype end = lf;
            if (end > pos && stream[end - 1] == '\r') --end;
            progress = parser.FeedLine(QByteArrayView(stream).sliced(pos, end - pos));
            pos = lf + 1;
        }
        if (progress == ImapResponseParser::Progress::Complete)
            out.push_back(Render(parser.TakeResponse()));
        if (progress == ImapResponseParser::Progress::Failed) {
            out.push_back("ERROR: " + parser.Error().toStdString());
            break;
        }
    }
    if (progress == ImapResponseParser::Progress::NeedLiteral) out.push_back("(literal due)");
    return out;
}

// A byte string literal with its NUL bytes.
template <size_t N>
QByteArray Bytes(const char (&text)[N]) {
    return QByteArray(text, qsizetype(N - 1));
}

using Rows = std::vector<std::pair<QByteArray, std::vector<std::string>>>;

const std::string kBroken =
    "ERROR: The mail server sent a response that does not follow the IMAP grammar.";
const std::string kNotImap = "ERROR: The mail server sent a line that is not an IMAP response.";

TEST(ImapResponseTest, ReadsWhatTheGrammarAllows) {
    const Rows rows = {
        {"* OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN] Dovecot ready.\r\n",
         {"U: OK [CAPABILITY|IMAP4rev1 IDLE AUTH=PLAIN] Dovecot ready."}},
        {"* ok [uidvalidity 1700000000] UIDs valid\r\n* OK [UIDNEXT 4]\r\n* PREAUTH\r\n",
         {"U: OK [UIDVALIDITY|1700000000] UIDs valid", "U: OK [UIDNEXT|4] ", "U: PREAUTH "}},
        {"K1 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).\r\n",
         {"T:K1 OK [READ-ONLY|] Examine completed (0.001 + 0.000 secs)."}},
        // Free text is not parsed: quotes, braces and brackets in it are text.
        {"K2 NO [ALERT] Quota \"exceeded\" {5}\r\nK3 BAD missing ] bracket\r\n",
         {"T:K2 NO [ALERT|] Quota \"exceeded\" {5}", "T:K3 BAD missing ] bracket"}},
        {"* BYE Autologout; idle for too long\r\n", {"U: BYE Autologout; idle for too long"}},
        {"+ idling\r\n+\r\n+ dGVzdA==\r\n", {"C:idling", "C:", "C:dGVzdA=="}},
        {"* 23 EXISTS\r\n* 0 RECENT\r\n* 5 EXPUNGE\r\n",
         {"U: 23 EXISTS", "U: 0 RECENT", "U: 5 EXPUNGE"}},
        {"* CAPABILITY IMAP4rev1 UIDPLUS IDLE\r\n* FLAGS (\\Answered \\Seen $Forwarded)\r\n",
         {"U: CAPABILITY IMAP4rev1 UIDPLUS IDLE", "U: FLAGS (\\Answered \\Seen $Forwarded)"}},
        {"* SEARCH\r\n* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\" \\\\ c\"\r\n",
         {"U: SEARCH", "U: LIST (\\HasNoChildren) \"/\" \"a \"b\" \\ c\""}},
        // A fetch item's section and origin are part of its name.
        {"* 1 FETCH (UID 9 RFC822.SIZE 120 BODY[HEADER.FIELDS (FROM \"SUBJECT\")] {12}\r\n"
         "Subject: x\r\n)\r\n",
         {"U: 1 FETCH (UID 9 RFC822.SIZE 120 BODY[HEADER.FIELDS (FROM \"SUBJECT\")] "
          "\"Subject: x\r\n\")"}},
        {"* 2 FETCH (BODY[]<0> {3}\r\nabc FLAGS (\\Seen) X {0}\r\n)\r\n",
         {"U: 2 FETCH (BODY[]<0> \"abc\" FLAGS (\\Seen) X \"\")"}},
        // Literals back to back, literal8, NIL in any case, nested lists, empty lists.
        {Bytes("* 3 FETCH (A {2}\r\nxy B ~{3}\r\n\0\r\n C nil D ((1 2) () (\"\" NIL)))\r\n"),
         {Bytes("U: 3 FETCH (A \"xy\" B \"\0\r\n\" C NIL D ((1 2) () (\"\" NIL)))").toStdString()}},
        // A literal holding a CR LF and a line that looks like a tagged reply.
        {"* 4 FETCH (BODY[] {14}\r\nK9 OK fake\r\n\r\n)\r\nK9 OK done\r\n",
         {"U: 4 FETCH (BODY[] \"K9 OK fake\r\n\r\n\")", "T:K9 OK done"}},
        // Blanks more than one, a number past 64 bits is an atom, 8-bit names.
        {"* STATUS  \"Gr\xc3\xbc\xc3\x9f\xc3\xa9\"  (MESSAGES 18446744073709551616)\r\n",
         {"U: STATUS \"Gr\xc3\xbc\xc3\x9f\xc3\xa9\" (MESSAGES 18446744073709551616)"}},
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(Parse(input), expected);
        EXPECT_EQ(Parse(input, 1 << 20), expected) << "literals in one piece";
    }
}

TEST(ImapResponseTest, RefusesWhatItCanNotFollow) {
    const std::string kHuge =
        "ERROR: The mail server announced a literal of 1000000000000000 bytes, more than the "
        "67108864 bytes this program takes, so the connection was closed.";
    const Rows rows = {
        {"\r\n", {"ERROR: The mail server sent an empty line."}},
        {"K1 MAYBE\r\n", {kNotImap}},
        {"K(1 OK x\r\n", {kNotImap}},
        {" OK no tag\r\n", {kNotImap}},
        {"*\r\n", {kNotImap}},
        {"* 3\r\n", {kNotImap}},
        {"* 1 FETCH (UID 9\r\n", {kBroken}},
        {"* 1 FETCH UID 9)\r\n", {kBroken}},
        {"* LIST \"unterminated\r\n", {kBroken}},
        {"* 1 FETCH (BODY[HEADER {3}\r\n", {kBroken}},
        {"* 1 FETCH (X {3} Y)\r\n", {kBroken}},
        {"* 1 FETCH (X {3+}\r\nabc)\r\n", {kBroken}},
        {"* 1 FETCH (X {}\r\n", {kBroken}},
        {"* 1 FETCH (X \x01)\r\n", {kBroken}},
        // Refused from the announcement alone, before anything is allocated.
        {"* 1 FETCH (BODY[] {1000000000000000}\r\n", {kHuge}},
        {"* 1 FETCH (BODY[] ~{99999999999999999999999}\r\n", {kBroken}},
        {"* 1 FETCH (BODY[] {67108865}\r\n",
         {"ERROR: The mail server announced a literal of 67108865 bytes, more than the "
          "67108864 bytes this program takes, so the connection was closed."}},
        {"* X " + QByteArray(kMaxNesting + 1, '(') + QByteArray(kMaxNesting + 1, ')') + "\r\n",
         {"ERROR: The mail server sent lists nested deeper than 64."}},
        {"* X " + QByteArray(kMaxNesting, '(') + QByteArray(kMaxNesting, ')') + "\r\n",
         {"U: X " + std::string(kMaxNesting, '(') + std::string(kMaxNesting, ')')}},
        {"* SEARCH" + QByteArray(" 1").repeated(kMaxValues + 1) + "\r\n",
         {"ERROR: The mail server sent a response of more than 262144 values."}},
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(input.left(80).toStdString());
        EXPECT_EQ(Parse(input), expected);
    }
}

TEST(ImapResponseTest, LiteralLimitAndResponseBound) {
    ImapResponseParser parser;
    parser.SetLiteralLimit(10);
    EXPECT_EQ(parser.FeedLine("* 1 FETCH (BODY[] {10}"), ImapResponseParser::Progress::NeedLiteral);
    EXPECT_EQ(parser.FeedLiteral("0123456789"), ImapResponseParser::Progress::NeedLine);
    EXPECT_EQ(parser.FeedLine(" X {11}"), ImapResponseParser::Progress::Failed);
    EXPECT_NE(parser.Error().indexOf("11 bytes, more than the 10 bytes"), -1);
    // A failed parser stays failed until Reset; the limit is a setting and stays.
    EXPECT_EQ(parser.FeedLine("* OK"), ImapResponseParser::Progress::Failed);
    parser.Reset();
    EXPECT_EQ(parser.LiteralLimit(), 10);
    EXPECT_EQ(parser.FeedLine("* OK fine"), ImapResponseParser::Progress::Complete);

    // Literals within the limit, one after another in one response, up to the response bound.
    ImapResponseParser big;
    const QByteArray chunk(1 << 20, 'x');
    auto progress = big.FeedLine("* 1 FETCH (A {67108864}");
    qsizetype fed = 0;
    while (progress == ImapResponseParser::Progress::NeedLiteral) {
        progress = big.FeedLiteral(chunk);
        fed += chunk.size();
    }
    EXPECT_EQ(fed, kMaxLiteralBytes);
    EXPECT_EQ(progress, ImapResponseParser::Progress::NeedLine);
    progress = big.FeedLine(" B {5000000}");
    while (progress == ImapResponseParser::Progress::NeedLiteral)
        progress = big.FeedLiteral(
            QByteArrayView(chunk).first(qMin(chunk.size(), big.LiteralBytesLeft())));
    EXPECT_EQ(progress, ImapResponseParser::Progress::Failed);
    EXPECT_NE(big.Error().indexOf("a response larger than"), -1) << big.Error().toStdString();
}

TEST(ImapResponseTest, HelpersForTheSession) {
    ImapResponseParser parser;
    ASSERT_EQ(parser.FeedLine("* 7 FETCH (uid 42 RFC822.SIZE 4294967296 FLAGS ())"),
              ImapResponseParser::Progress::Complete);
    const ImapResponse r = parser.TakeResponse();
    ASSERT_EQ(r.values.size(), 1u);
    ASSERT_NE(FetchItem(r.values[0], "UID"), nullptr);
    EXPECT_EQ(FetchItem(r.values[0], "UID")->Number(), 42u);
    EXPECT_EQ(FetchItem(r.values[0], "rfc822.size")->Number(), 4294967296u);
    EXPECT_EQ(FetchItem(r.values[0], "FLAGS")->kind, ImapValue::Kind::List);
    EXPECT_EQ(FetchItem(r.values[0], "BODY[]"), nullptr);

    ASSERT_EQ(parser.FeedLine("* OK [UIDVALIDITY 99999999999999999999] x"),
              ImapResponseParser::Progress::Complete);
    EXPECT_EQ(parser.TakeResponse().CodeNumber(), std::nullopt);

    EXPECT_EQ(ImapQuoted("a\"b\\c"), QByteArray("\"a\\\"b\\\\c\""));
    EXPECT_EQ(ImapQuoted("line\r\nbreak"), std::nullopt);
    EXPECT_EQ(ImapQuoted(QByteArray("nul\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace kel
