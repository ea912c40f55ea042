#!/usr/bin/python3
"""Writes the MIME message shapes of this folder with Python's own email package.

Run with /usr/bin/python3 from anywhere; the .eml files land beside this script. The output
is deterministic (fixed boundaries, dates and ids), so running it again changes nothing.
The hand-made damaged messages (bad-*.eml) are not written here, except the two that are
too big to keep by hand (bad-deep-nesting.eml, bad-long-line.eml).
"""

import base64
import email.charset
import email.encoders
import email.policy
import os
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

HERE = os.path.dirname(os.path.abspath(__file__))
POLICY = email.policy.SMTP  # CR LF line ends, as a server sends them
DATE = "Mon, 04 Jan 2027 09:15:00 +0100"

# A 1x1 PNG and a small PDF, both made by hand so that their bytes are known.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"
       + bytes(range(256)))


def header(msg, subject, number, **more):
    msg["From"] = more.pop("sender", "Ann Example <ann@example.org>")
    msg["To"] = "Bob Example <bob@example.org>"
    msg["Subject"] = subject
    msg["Date"] = DATE
    msg["Message-ID"] = "<fixture-%d@example.org>" % number
    for name, value in more.items():
        msg[name.replace("_", "-")] = value
    return msg


def text_part(text, charset, encoding, subtype="plain"):
    """A text part in `charset` with the transfer `encoding` ("qp", "base64", "8bit")."""
    cs = email.charset.Charset(charset)
    cs.body_encoding = {"qp": email.charset.QP, "base64": email.charset.BASE64,
                        "8bit": None}[encoding]
    part = MIMEText(text, subtype, cs)
    return part


def write(name, msg):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(msg.as_bytes(policy=POLICY))


def main():
    # Plain UTF-8 text, 8bit.
    msg = header(text_part("Hello Bob,\nthe meeting is at 10 \u2014 room \u00c4.\n", "utf-8",
                           "8bit"), "Plain text", 1)
    write("plain-utf8.eml", msg)

    # Quoted-printable ISO-8859-2.
    msg = header(text_part("Dobr\u00fd den,\n\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 "
                           "\u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy.\n", "iso-8859-2",
                           "qp"), "=?iso-8859-2?q?Dobr=FD_den?=", 2)
    write("qp-iso-8859-2.eml", msg)

    # Base64 KOI8-R.
    msg = header(text_part("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!\n"
                           "\u041a\u0430\u043a \u0434\u0435\u043b\u0430?\n", "koi8-r", "base64"),
                 "KOI8-R", 3)
    write("base64-koi8-r.eml", msg)

    # Shift_JIS, base64.
    # (email.charset would turn Shift_JIS into ISO-2022-JP, so the part is put together here.)
    msg = MIMEBase("text", "plain", charset="shift_jis")
    msg.set_payload("\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\n"
                    .encode("shift_jis"))
    email.encoders.encode_base64(msg)
    msg = header(msg, "Shift_JIS", 4)
    write("shift-jis.eml", msg)

    # multipart/alternative: plain, and HTML with two cid: images (multipart/related).
    outer = MIMEMultipart("alternative", boundary="alt-boundary-1")
    outer.attach(text_part("Plain version.\n", "utf-8", "qp"))
    related = MIMEMultipart("related", boundary="rel-boundary-1")
    related.attach(text_part('<html><body><p>HTML <b>version</b>.</p>'
                             '<img src="cid:logo@example.org"><img src="cid:dot@example.org">'
                             '</body></html>\n', "utf-8", "qp", "html"))
    for cid in ("logo@example.org", "dot@example.org"):
        image = MIMEImage(PNG, "png")
        image["Content-ID"] = "<%s>" % cid
        image["Content-Disposition"] = "inline"
        related.attach(image)
    outer.attach(related)
    write("alternative-related.eml", header(outer, "Alternative with images", 5))

    # multipart/mixed with a PDF named in RFC 2231 form (non-ASCII).
    outer = MIMEMultipart("mixed", boundary="mixed-boundary-1")
    outer.attach(text_part("The invoice is attached.\n", "utf-8", "8bit"))
    pdf = MIMEApplication(PDF, "pdf")
    pdf.add_header("Content-Disposition", "attachment",
                   filename=("utf-8", "", "Rechnung M\u00e4rz \u20ac.pdf"))
    outer.attach(pdf)
    write("mixed-pdf-rfc2231.eml", header(outer, "Invoice", 6))

    # A forwarded message/rfc822 with an attachment of its own.
    inner = MIMEMultipart("mixed", boundary="inner-boundary-1")
    inner.attach(text_part("Original text.\n", "utf-8", "8bit"))
    note = MIMEApplication(b"note bytes\x00\x01", "octet-stream")
    note.add_header("Content-Disposition", "attachment", filename="note.bin")
    inner.attach(note)
    header(inner, "Original subject", 70, sender="Carl Original <carl@example.org>",
           In_Reply_To="<earlier@example.org>")
    outer = MIMEMultipart("mixed", boundary="fwd-boundary-1")
    outer.attach(text_part("See the message below.\n", "utf-8", "8bit"))
    outer.attach(MIMEMessage(inner))
    write("forward-rfc822.eml", header(outer, "Fwd: Original subject", 7))

    # format=flowed, without and with DelSp (RFC 3676).
    for number, (name, delsp, body) in enumerate((
            ("flowed.eml", None,
             "This is a long \r\nparagraph that \r\nflows.\r\n> quoted \r\n> line\r\n"
             " >stuffed\r\n-- \r\nsig\r\n"),
            ("flowed-delsp.eml", "yes",
             "Japa \r\nnese words  \r\njoin.\r\nFixed line\r\n")), start=8):
        msg = MIMEBase("text", "plain", charset="utf-8", format="flowed")
        if delsp:
            msg.set_param("delsp", delsp)
        msg.set_payload(body.encode("utf-8"))
        msg["Content-Transfer-Encoding"] = "7bit"
        write(name, header(msg, "Flowed", number))

    # HTML with remote images, a script and a form.
    html = ('<html><head><title>T</title><script>alert("x")</script>'
            '<style>p{color:red}</style></head><body>'
            '<p>Hello &amp; welcome</p><img src="http://127.0.0.1:9/track.png">'
            '<img src="https://tracker.example.net/pixel.gif" width=1 height=1>'
            '<form action="http://127.0.0.1:9/post"><input name="q"></form>'
            '<a href="http://example.com/">a link</a></body></html>\n')
    write("html-remote.eml", header(text_part(html, "utf-8", "qp", "html"), "HTML only", 10))

    # Encoded-word subject and sender name.
    msg = header(text_part("Body.\n", "utf-8", "8bit"),
                 "=?UTF-8?B?R3LDvMOfZSBhdXMg?= =?UTF-8?Q?M=C3=BCnchen?=", 11,
                 sender="=?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.org>")
    write("encoded-subject.eml", msg)

    # multipart/signed (OpenPGP, RFC 3156); the signature is not a real one.
    outer = MIMEMultipart("signed", boundary="signed-boundary-1", micalg="pgp-sha256",
                          protocol="application/pgp-signature")
    outer.attach(text_part("Signed text.\n", "us-ascii", "8bit"))
    signature = MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n\niQ==\n"
                                b"-----END PGP SIGNATURE-----\n", "pgp-signature",
                                email.encoders.encode_7or8bit)
    outer.attach(signature)
    write("signed.eml", header(outer, "Signed", 12))

    # multipart/encrypted (OpenPGP, RFC 3156); the data is not a real one.
    outer = MIMEMultipart("encrypted", boundary="enc-boundary-1",
                          protocol="application/pgp-encrypted")
    outer.attach(MIMEApplication(b"Version: 1\n", "pgp-encrypted",
                                 email.encoders.encode_7or8bit))
    data = MIMEApplication(b"-----BEGIN PGP MESSAGE-----\n\nhQ==\n-----END PGP MESSAGE-----\n",
                           "octet-stream", email.encoders.encode_7or8bit)
    data.add_header("Content-Disposition", "inline", filename="encrypted.asc")
    outer.attach(data)
    write("encrypted.eml", header(outer, "Encrypted", 13))

    # Damaged: multiparts nested 100 deep, a text at the bottom.
    depth = 100
    lines = [header(EmailMessage(), "Deep", 14).as_string(policy=POLICY).rstrip("\r\n")]
    lines[0] += "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"d0\"\r\n"
    for level in range(1, depth):
        lines.append("--d%d\r\nContent-Type: multipart/mixed; boundary=\"d%d\"\r\n" %
                     (level - 1, level))
    lines.append("--d%d\r\nContent-Type: text/plain\r\n\r\nbottom\r\n" % (depth - 1))
    for level in reversed(range(depth)):
        lines.append("--d%d--\r\n" % level)
    with open(os.path.join(HERE, "bad-deep-nesting.eml"), "wb") as out:
        out.write("\r\n".join(lines).encode("ascii"))

    # Damaged: one line of 1 MiB in a plain text part.
    msg = header(EmailMessage(), "Long line", 15)
    msg["MIME-Version"] = "1.0"
    msg["Content-Type"] = "text/plain; charset=us-ascii"
    head = msg.as_bytes(policy=POLICY).rstrip(b"\r\n")
    with open(os.path.join(HERE, "bad-long-line.eml"), "wb") as out:
        out.write(head + b"\r\n\r\nstart\r\n" + b"x" * (1 << 20) + b"\r\nend\r\n")


if __name__ == "__main__":
    main()
