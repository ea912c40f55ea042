#!/usr/bin/python3
"""Makes the window-*.eml messages of the message window's tests with Python's email package.

Run with /usr/bin/python3 from anywhere; the files land beside this script, the same at every
run (fixed boundaries, dates and ids). @PORT@ and @LOCALFILE@ in the HTML are put in by the
test at run time (the port of its HTTP server, the path of a file that must not be read), so
that HTML goes out 7bit, where they stay as written.
"""
import base64
import os
import struct
import zlib
from email.message import EmailMessage
from email.policy import SMTP
from email.utils import format_datetime
import datetime


def png(width, height, rgb):
    """A small PNG of one colour (the standard library has no image writer)."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def header(msg, subject):
    msg["From"] = "Mallory Sender <mallory@example.net>"
    msg["To"] = "Ann Reader <ann@example.com>"
    msg["Subject"] = subject
    msg["Date"] = format_datetime(datetime.datetime(2026, 12, 30, 9, 15, 0,
                                                    tzinfo=datetime.timezone.utc))
    msg["Message-ID"] = "<" + subject.lower().replace(" ", "-") + "@example.net>"


HOSTILE = """<html><head>
<link rel="stylesheet" href="http://127.0.0.1:@PORT@/link.css">
<link rel="stylesheet" href="relative.css">
<style>
@import url("http://127.0.0.1:@PORT@/import.css");
@font-face { font-family: Remote; src: url(http://127.0.0.1:@PORT@/font.woff); }
body { background-image: url(http://127.0.0.1:@PORT@/css-background.png); }
</style>
<script src="http://127.0.0.1:@PORT@/script.js"></script>
<script>document.write("SCRIPT RAN");</script>
<meta http-equiv="refresh" content="0; url=http://127.0.0.1:@PORT@/refresh">
</head>
<body background="http://127.0.0.1:@PORT@/body-background.png">
<p>Dear reader, the <b>quarterly report</b> is ready.</p>
<p><img src="http://127.0.0.1:@PORT@/pixel.gif" width="1" height="1">
<img src="https://127.0.0.1:@PORT@/secure.gif" width="100000" height="100000">
<img src="//127.0.0.1:@PORT@/scheme-relative.gif">
<img src="file://@LOCALFILE@">
<img src="@LOCALFILE@">
<img src="local-image.png">
<img src="data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=">
<img src="data:text/html;base64,PHA+aGk8L3A+">
<img src="data:image/png;base64,@DATAPNG@" alt="inline picture">
<img src="cid:logo@example.net" alt="logo"></p>
<table background="http://127.0.0.1:@PORT@/table.png"><tr>
<td style="background-image: url('http://127.0.0.1:@PORT@/cell.png')">Cell</td></tr></table>
<iframe src="http://127.0.0.1:@PORT@/frame.html"></iframe>
<object data="http://127.0.0.1:@PORT@/object.swf"></object>
<embed src="http://127.0.0.1:@PORT@/embed.swf">
<video src="http://127.0.0.1:@PORT@/video.mp4" poster="http://127.0.0.1:@PORT@/poster.png"></video>
<audio src="http://127.0.0.1:@PORT@/audio.mp3"></audio>
<form action="http://127.0.0.1:@PORT@/submit" method="post">
<input type="text" name="password" value="secret">
<input type="image" src="http://127.0.0.1:@PORT@/button.png">
<input type="submit" value="Send"></form>
<p><a href="http://example.com/landing?id=7">Read the report</a></p>
<p><a href="file:///etc/passwd">A local file</a>
<a href="javascript:alert(1)">A script</a></p>
</body></html>
"""


def hostile():
    msg = EmailMessage(policy=SMTP)
    header(msg, "Quarterly report")
    msg.set_content("Dear reader, the quarterly report is ready.\n")
    picture = base64.b64encode(png(2, 2, (0, 0, 200))).decode("ascii")
    msg.add_alternative(HOSTILE.replace("@DATAPNG@", picture), subtype="html", cte="7bit")
    html = msg.get_payload()[1]
    html.add_related(png(4, 3, (200, 30, 30)), "image", "png", cid="<logo@example.net>",
                     filename="logo.png")
    return msg


def unsafe_names():
    msg = EmailMessage(policy=SMTP)
    header(msg, "Files for you")
    msg.set_content("Three files are attached.\n")
    msg.add_attachment(b"alias ls='rm -rf ~'\n", maintype="application",
                       subtype="octet-stream", filename="../../.bashrc")
    msg.add_attachment(b"#!/bin/sh\necho run\n", maintype="application",
                       subtype="x-sh", filename=("utf-8", "", "\x1b[31mrun\x07\r\nm\u00e9.sh"))
    msg.add_attachment(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", maintype="application", subtype="pdf",
                       filename="/etc/cron.d/report.pdf")
    return msg


HERE = os.path.dirname(os.path.abspath(__file__))
for name, make in [("window-hostile-html.eml", hostile), ("window-unsafe-names.eml", unsafe_names)]:
    msg = make()
    for number, part in enumerate(p for p in msg.walk() if p.is_multipart()):
        part.set_boundary("window-boundary-%d" % (number + 1))
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(msg.as_bytes())
