"""Reads one whole message (standard input, bytes) with Python's email package and writes
what a reader of it finds as JSON: the header fields, the text and every other leaf part.

Used by the tests as a parser independent of the program's own. Output:
  {"headers": [[name, value], ...]      unfolded, encoded words decoded
   "plain": str or null                 first text/plain body part, decoded, LF line ends,
                                        format=flowed lines joined (RFC 3676)
   "html": str or null                  first text/html body part, decoded
   "parts": [{"type", "filename", "disposition", "data"}]
                                        every other leaf part in order, data in base64 of
                                        the decoded bytes; a message/rfc822 part counts as
                                        one part whose data is the message as sent, with
                                        "inner": the same record of the message inside}
"""
import base64
import email
import email.policy
import json
import sys


def unflow(text, delsp):
    """RFC 3676 section 4: lines that end in a space join the next line of the same quote
    depth; the quote marks are counted and the space-stuffing after them is removed. A quoted
    line comes out as its marks, a blank and its text."""
    out, current, depth_open = [], None, None

    def close():
        nonlocal current, depth_open
        if current is not None:
            out.append((">" * depth_open + " " if depth_open else "") + current)
        current, depth_open = None, None

    for line in text.split("\n"):
        depth = len(line) - len(line.lstrip(">"))
        content = line[depth:]
        if content.startswith(" "):
            content = content[1:]
        if current is not None and depth != depth_open:
            close()
        flowed = content.endswith(" ") and content != "-- "
        if flowed and delsp:
            content = content[:-1]
        if current is None:
            current, depth_open = content, depth
        else:
            current += content
        if not flowed:
            close()
    close()
    return "\n".join(out)


def text_of(part):
    raw = part.get_payload(decode=True) or b""
    charset = part.get_content_charset() or "us-ascii"
    try:
        text = raw.decode(charset, "replace")
    except LookupError:
        text = raw.decode("latin-1")
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    if part.get_param("format", "").lower() == "flowed":
        text = unflow(text, part.get_param("delsp", "").lower() == "yes")
    return text


def read(message):
    result = {"headers": [[k, str(v)] for k, v in message.items()], "plain": None,
              "html": None, "parts": []}

    def visit(part):
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            inner = part.get_payload()[0]
            data = inner.as_bytes(policy=email.policy.SMTP)
            result["parts"].append({"type": ctype, "filename": part.get_filename(),
                                    "disposition": part.get_content_disposition(),
                                    "data": base64.b64encode(data).decode("ascii"),
                                    "inner": read(inner)})
            return
        if part.is_multipart():
            for sub in part.iter_parts():
                visit(sub)
            return
        disposition = part.get_content_disposition()
        is_body = disposition != "attachment" and part.get_filename() is None
        if is_body and ctype == "text/plain" and result["plain"] is None:
            result["plain"] = text_of(part)
            return
        if is_body and ctype == "text/html" and result["html"] is None:
            result["html"] = text_of(part)
            return
        data = part.get_payload(decode=True) or b""
        result["parts"].append({"type": ctype, "filename": part.get_filename(),
                                "disposition": disposition,
                                "data": base64.b64encode(data).decode("ascii")})

    visit(message)
    return result


json.dump(read(email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)),
          sys.stdout)
