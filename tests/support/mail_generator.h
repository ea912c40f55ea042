// Realistic test messages with their expected header values.
//
// GenerateMessage(i, rng) makes message number `i` of a test mailbox: a header of 5 to 40
// physical lines and a short body, both with LF line ends, in the shapes real mailboxes hold:
// Return-Path and folded Received lines first, then in varied order Message-ID, From written
// as "Name <a@b>", "\"Last, First\" <a@b>", "a@b (Name)", "<a@b>" or a bare address (or left
// out, or written "from: " in lower case), To, Subject (sometimes missing, empty, with
// trailing blanks, folded or encoded), Sender and/or X-Sender in either order and various
// cases, CC and Reply-To in various cases, Date with a "+" zone, a "-" zone, "GMT", a zone
// comment or no weekday, and MIME and list fields as filler. Some bodies hold lines that
// start with "." (a lone "." too), which POP3 must dot-stuff.
//
// The result also lists every header field as written, in order, so a test can compute what
// the program should make of the header without parsing the text itself. Every message has a
// unique Message-ID made from `i`, so tests can match served messages by content.
//
// Deterministic: the same `i` and the same generator state give the same message on every
// platform (only raw mt19937 output is used, no std distributions).
#pragma once

#include <QByteArray>
#include <QList>
#include <optional>
#include <random>

namespace kel::test {

struct GeneratedField {
    QByteArray name;   // as written, case kept: "From", "from", "CC", "X-Sender" ...
    QByteArray value;  // the rest of the first line after "name: ", exactly (trailing blanks kept)
    QList<QByteArray> continuation;  // folded lines that follow, each starting with SP or TAB

    // The field's physical lines: "name: value" and the continuation lines.
    QList<QByteArray> Lines() const;
};

struct GeneratedMessage {
    QByteArray text;  // the whole message: header lines, an empty line, the body; LF line ends
    QList<GeneratedField> fields;  // the header fields in order of appearance
    QByteArray body;               // the text after the empty line
    QByteArray messageId;          // value of the Message-ID field, unique per `i`

    // The header's physical lines, in order (what "TOP n 0" returns before its empty line).
    QList<QByteArray> HeaderLines() const;

    // The value of the last field whose name equals `name` (compared with `cs`); nullopt when
    // there is none. Example: Last("Subject", Qt::CaseSensitive).
    std::optional<QByteArray> Last(const QByteArray& name,
                                   Qt::CaseSensitivity cs = Qt::CaseInsensitive) const;
};

GeneratedMessage GenerateMessage(int i, std::mt19937& rng);

}  // namespace kel::test
