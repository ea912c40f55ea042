// The IMAP response reader: a server's stream cut into lines and literal bytes as the socket
// gives them, in pieces whose size the input's first byte chooses. Every response stays
// within the reader's bounds, and a failure stops it for good.
#include <algorithm>

#include "fuzz_input.h"
#include "mailbox/imap_response.h"

using namespace kel;

namespace {

// Walks the value tree depth first. `count` is passed by reference and shared by the whole walk,
// so kMaxValues bounds a response's values together, not those of one list.
void CheckValue(const ImapValue& value, int depth, qsizetype& count) {
    // Top-level values start at depth 1, so one inside kMaxNesting nested lists sits at
    // kMaxNesting + 1.
    fuzz::Require(depth <= kMaxNesting + 1);
    fuzz::Require(++count <= kMaxValues);
    fuzz::Require(value.kind == ImapValue::Kind::List || value.items.empty());
    fuzz::Require(value.kind != ImapValue::Kind::Nil || value.text.isEmpty());
    for (const ImapValue& item : value.items) CheckValue(item, depth + 1, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // From 1 to 16, never 0: a first byte of 35 gives 1 + 3 = 4.
    const qsizetype piece = 1 + data[0] % 16;
    const QByteArrayView stream = fuzz::Bytes(data + 1, size - 1);
    ImapResponseParser parser;
    // The low limit lets even a short input announce a literal beyond it.
    parser.SetLiteralLimit(size % 3 == 0 ? 64 : kMaxLiteralBytes);
    auto progress = ImapResponseParser::Progress::NeedLine;
    qsizetype pos = 0;
    while (pos < stream.size()) {
        if (progress == ImapResponseParser::Progress::NeedLiteral) {
            fuzz::Require(parser.LiteralBytesLeft() > 0 &&
                          parser.LiteralBytesLeft() <= parser.LiteralLimit());
            // Stops at the literal's end, since the bytes after it belong to the next line. With
            // the check above, n is at least 1, so the loop advances.
            const qsizetype n = std::min({piece, parser.LiteralBytesLeft(), stream.size() - pos});
            progress = parser.FeedLiteral(stream.sliced(pos, n));
            pos += n;
        } else {
            qsizetype lf = stream.indexOf('\n', pos);
            // An unended last line is fed as it stands; `pos` then becomes size + 1, which ends
            // the loop.
            if (lf < 0) lf = stream.size();
            QByteArrayView line = stream.sliced(pos, lf - pos);
            if (line.endsWith('\r')) line.chop(1);
            progress = parser.FeedLine(line);
            pos = lf + 1;
        }
        if (progress == ImapResponseParser::Progress::Failed) {
            fuzz::Require(!parser.Error().isEmpty());
            fuzz::Require(parser.FeedLine("* OK") == ImapResponseParser::Progress::Failed);
            break;
        }
        if (progress == ImapResponseParser::Progress::Complete) {
            // `progress` stays Complete after this, so the next pass feeds a line.
            const ImapResponse r = parser.TakeResponse();
            fuzz::Require(r.type != ImapResponse::Type::Tagged || !r.tag.isEmpty());
            fuzz::Require(
                r.type != ImapResponse::Type::Tagged || r.status == ImapResponse::Status::Ok ||
                r.status == ImapResponse::Status::No || r.status == ImapResponse::Status::Bad);
            qsizetype count = 0;
            for (const ImapValue& value : r.values) CheckValue(value, 1, count);
            (void)ImapResponseText(r);
            (void)r.CodeNumber();
            // front() on an empty container is undefined behaviour.
            if (!r.values.empty()) (void)FetchItem(r.values.front(), "UID");
        }
    }
    return 0;
}
