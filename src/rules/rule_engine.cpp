#include "rules/rule_engine.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringView>
#include <algorithm>
#include <limits>
#include <utility>

#include "app/settings.h"
#include "mailbox/message_ops.h"
#include "mailbox/pop3_session.h"
#include "text/header_text.h"

namespace kel {

namespace {

constexpr qint64 kSecondsPerDay = 86400;

// The most of a retrieved message that is read to find its header block.
constexpr qint64 kMaxHeaderRead = 1 << 20;

// The months as Date headers name them (RFC 5322 section 3.3).
constexpr QLatin1StringView kMonths[] = {
    QLatin1StringView("JANUARY"),   QLatin1StringView("FEBRUARY"), QLatin1StringView("MARCH"),
    QLatin1StringView("APRIL"),     QLatin1StringView("MAY"),      QLatin1StringView("JUNE"),
    QLatin1StringView("JULY"),      QLatin1StringView("AUGUST"),   QLatin1StringView("SEPTEMBER"),
    QLatin1StringView("OCTOBER"),   QLatin1StringView("NOVEMBER"), QLatin1StringView("DECEMBER")};

// Asks the processor to bring the texts the tests read of `info` into its cache.
void PrefetchTexts(const MessageInfo& info) {
    for (const QString* text : {&info.Subject, &info.FromAddress, &info.FromName,
                                &info.SenderAddress, &info.SenderName, &info.Date})
        __builtin_prefetch(text->constData());
}

char16_t AsciiUpperOf(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Whether the ASCII `text` in upper case contains `upper` (already in upper case): what
// RuleUpper(text).contains(upper) answers, without the copy. An empty `upper` is contained.
bool ContainsAsciiUpper(QStringView text, QStringView upper) {
    const qsizetype n = text.size(), m = upper.size();
    if (m == 0) return true;
    const char16_t first = upper[0].unicode();
    for (qsizetype i = 0; i + m <= n; ++i) {
        if (AsciiUpperOf(text[i].unicode()) != first) continue;
        qsizetype k = 1;
        while (k < m && AsciiUpperOf(text[i + k].unicode()) == upper[k].unicode()) ++k;
        if (k == m) return true;
    }
    return false;
}

// 1 to 12 for a month's three-letter abbreviation or full English name, in any case; 0 else.
int MonthNumber(QStringView word) {
    if (word.size() < 3) return 0;
    // An ASCII word compares letter by letter; any other in Qt's case folding, as ever.
    bool ascii = true;
    for (const QChar c : word) ascii = ascii && c.unicode() < 0x80;
    for (int m = 0; m < 12; ++m) {
        const QLatin1StringView name = kMonths[m];
        if (word.size() != 3 && word.size() != name.size()) continue;
        if (!ascii) {
            if (word.compare(name.left(word.size()), Qt::CaseInsensitive) == 0) return m + 1;
            continue;
        }
        qsizetype k = 0;
        while (k < word.size() && AsciiUpperOf(word[k].unicode()) == name[k].unicode()) ++k;
        if (k == word.size()) return m + 1;
    }
    return 0;
}

// A small scanner over one line of text.
class Scanner {
  public:
    explicit Scanner(QStringView text) : s_(text) {}
    void SkipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == u' ' || s_[pos_] == u'\t')) ++pos_;
    }
    bool AtDigit() const { return pos_ < s_.size() && s_[pos_].isDigit(); }
    bool AtLetter() const { return pos_ < s_.size() && s_[pos_].isLetter(); }
    // The position moves only on a match, so an optional separator can be tried without effect
    // when it is absent.
    bool Take(QChar c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // ASCII digits only: isDigit() also accepts other scripts' digits.
    std::optional<int> Number(int minDigits, int maxDigits) {
        // The calls here read at most four digits, so the value cannot overflow. After a failure
        // the position stays behind the digits already read; the callers give up then and do not
        // try another reading.
        int value = 0, digits = 0;
        while (pos_ < s_.size() && digits < maxDigits && s_[pos_] >= u'0' && s_[pos_] <= u'9') {
            value = value * 10 + (s_[pos_].unicode() - u'0');
            ++pos_;
            ++digits;
        }
        if (digits < minDigits) return std::nullopt;
        // Number(1, 2) on "123" reads 12, sees the 3 and fails, where it would otherwise leave the
        // 3 for the next field. AtDigit() makes a following digit of another script fail as well.
        if (AtDigit()) return std::nullopt;  // more digits than a field holds
        return value;
    }
    QStringView Word() {
        const qsizetype start = pos_;
        while (AtLetter()) ++pos_;
        return s_.mid(start, pos_ - start);
    }

  private:
    // A view does not own its characters, so the scanned string must outlive the scanner.
    QStringView s_;
    qsizetype pos_ = 0;
};

// "hh:mm" or "hh:mm:ss" at the scanner; the seconds of the day.
std::optional<int> TimeOfDay(Scanner& in) {
    const auto h = in.Number(1, 2);
    if (!h || !in.Take(u':')) return std::nullopt;
    const auto m = in.Number(2, 2);
    if (!m) return std::nullopt;
    int s = 0;
    if (in.Take(u':')) {
        const auto sec = in.Number(2, 2);
        if (!sec) return std::nullopt;
        s = *sec;
    }
    // The digit counts still let 24 hours or 60 minutes through. Refusing them keeps the result
    // between 0 and 86399; "9:05" gives 9 * 3600 + 5 * 60 = 32700.
    if (*h > 23 || *m > 59 || s > 59) return std::nullopt;
    return *h * 3600 + *m * 60 + s;
}

// "22 Dec 2026" at the scanner, a year of 2 to 4 digits mapped as RFC 5322 section 4.3 says.
std::optional<QDate> DayMonthYear(Scanner& in, int minYearDigits) {
    const auto day = in.Number(1, 2);
    if (!day) return std::nullopt;
    // Blanks between the parts are optional: "22Dec2026" reads like "22 Dec 2026".
    in.SkipBlanks();
    const int month = MonthNumber(in.Word());
    if (month == 0) return std::nullopt;
    in.SkipBlanks();
    auto year = in.Number(minYearDigits, 4);
    if (!year) return std::nullopt;
    // With two digits allowed, 26 becomes 2026, 99 becomes 1999 and the three-digit 126 becomes
    // 2026; 2026 itself stays as it is.
    if (*year < 50 && minYearDigits <= 2)
        *year += 2000;
    else if (*year < 1000)
        *year += 1900;
    const QDate date(*year, month, *day);
    // Nothing before this compares the day with the length of the month; a day 0 or a 30 Feb is
    // refused here.
    if (!date.isValid()) return std::nullopt;
    return date;
}

// The unfolded fields of a header block: name and value of each, the value trimmed.
struct HeaderField {
    QByteArray name;
    QByteArray value;
};

// Names come out in lower case, so callers can compare them with lower-case literals. Fields keep
// their order, and a name that occurs twice gives two entries.
QList<HeaderField> HeaderFields(const QByteArray& header) {
    QList<HeaderField> fields;
    for (QByteArray line : header.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) break;  // the end of the header block
        if (line.startsWith(' ') || line.startsWith('\t')) {
            // A folded line joins the field before it with one blank: "a" followed by a line "  b"
            // gives "a b". Before the first field there is nothing to join, and the line is
            // dropped.
            if (!fields.isEmpty()) fields.last().value += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or with nothing in front of it, names no field.
        if (colon <= 0) continue;
        fields.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return fields;
}

// `value` without its comments (RFC 5322 section 3.2.2: text in parentheses), trimmed.
QByteArray WithoutComments(const QByteArray& value) {
    QByteArray out;
    // Comments may nest, so a depth is counted: "no (a (b) c)" leaves "no". A ")" outside a
    // comment is kept as text, and a "(" that is not closed drops the rest of the value.
    int depth = 0;
    for (const char c : value) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0)
            out += c;
    }
    return out.trimmed();
}

// The address of a field's value: the part in angle brackets when there is one, else the
// whole value without comments.
QByteArray AddressOf(const QByteArray& value) {
    const QByteArray bare = WithoutComments(value);
    const qsizetype open = bare.indexOf('<');
    if (open >= 0) {
        const qsizetype close = bare.indexOf('>', open);
        // Without a closing bracket the length is -1, which takes the rest of the text. "<>" gives
        // an empty address, which AutoReplyAllowed relies on for the return path.
        return bare.mid(open + 1, close < 0 ? -1 : close - open - 1).trimmed();
    }
    return bare;
}

bool IsDaemonMailbox(const QByteArray& address) {
    // The last '@' ends the local part. A value without '@' is compared whole, so a bare
    // "MAILER-DAEMON" counts too.
    const qsizetype at = address.lastIndexOf('@');
    const QByteArray local = (at >= 0 ? address.left(at) : address).trimmed().toLower();
    return local == "mailer-daemon" || local == "postmaster";
}

// The header block of a retrieved message file; "" when it cannot be read.
QByteArray ReadHeaderBlock(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    const QByteArray text = file.read(kMaxHeaderRead);
    qsizetype end = text.indexOf("\r\n\r\n");
    if (end < 0) end = text.indexOf("\n\n");
    // One character of the separator stays: "A: b\r\n\r\n" is found at 4 and cut to "A: b\r",
    // whose CR HeaderFields removes. When no blank line is found, what was read counts as header.
    return end < 0 ? text : text.left(end + 1);
}

}  // namespace

QString RuleUpper(const QString& text) {
    // Rule contents and message texts both go through this, which makes the tests ignore case.
    // QString::toUpper does not depend on the user's locale, so a rule matches alike under each
    // language setting.
    return text.toUpper();
}

std::optional<qint32> ParseRuleSize(const QString& content) {
    const QString s = content.trimmed();
    qsizetype i = 0;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    // An empty content and a lone sign both end here, as there is no digit left to read.
    if (i == s.size()) return std::nullopt;
    for (qsizetype k = i; k < s.size(); ++k)
        if (s[k] < u'0' || s[k] > u'9') return std::nullopt;
    bool ok = false;
    const qlonglong value = s.toLongLong(&ok);
    // The 64-bit reading makes room to see a value beyond 32 bits: 2147483647 is accepted,
    // 2147483648 is refused and not wrapped round to a negative limit. Longer numbers fail through
    // `ok`.
    if (!ok || value < std::numeric_limits<qint32>::min() ||
        value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

RuleMoment MomentOf(const QDate& date, int secondsOfDay) {
    // A count of seconds in which later moments are larger: the start of one day is 86400 above
    // the start of the day before. No time zone enters into it.
    return date.toJulianDay() * kSecondsPerDay + secondsOfDay;
}

namespace {

// A reduced Date text as ParseMessageDate reads it: the moment of its day and time (the
// start of the day when it has no time).
std::optional<RuleMoment> MessageMoment(QStringView reduced) {
    Scanner in(reduced);
    in.SkipBlanks();
    if (in.AtLetter()) {  // a weekday that was left in front
        in.Word();
        in.Take(u',');
        in.SkipBlanks();
    }
    const std::optional<QDate> date = DayMonthYear(in, 2);
    if (!date) return std::nullopt;
    in.SkipBlanks();
    int seconds = 0;
    if (in.AtDigit()) {
        const std::optional<int> time = TimeOfDay(in);
        if (!time) return std::nullopt;
        seconds = *time;
    }
    return MomentOf(*date, seconds);
}

}  // namespace

std::optional<QDate> ParseMessageDate(const QString& reduced) {
    const std::optional<RuleMoment> moment = MessageMoment(reduced);
    if (!moment) return std::nullopt;
    return QDate::fromJulianDay(*moment / kSecondsPerDay);
}

std::optional<RuleMoment> ParseRuleDate(const QString& content) {
    static const QRegularExpression iso(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ]+(\d{1,2}:\d{2}(?::\d{2})?))?$)"));
    const QString s = content.simplified();
    std::optional<QDate> date;
    QString time;
    if (const QRegularExpressionMatch m = iso.match(s); m.hasMatch()) {
        date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        if (!date->isValid()) return std::nullopt;
        time = m.captured(4);
    } else {
        // Every form a message's Date text takes, so that the wizard's proposal (the Date of
        // a listed message) is read.
        return MessageMoment(s);
    }
    if (time.isEmpty()) return MomentOf(*date);
    Scanner in(time);
    const auto seconds = TimeOfDay(in);
    if (!seconds) return std::nullopt;
    return MomentOf(*date, *seconds);
}

TextTraits TraitsOf(QStringView text) {
    TextTraits t;
    char16_t any = 0;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        any |= c;
        t.characters |= quint32(1) << (c & 31);
    }
    t.ascii = any < 0x80;
    return t;
}

PreparedRule::PreparedRule(const RuleRecord& r)
    : rule(r), upperContent(RuleUpper(r.Content)), contentTraits(TraitsOf(upperContent)) {
    if (r.CheckType == CheckSize) size = ParseRuleSize(r.Content);
    if (r.CheckType == CheckDate) date = ParseRuleDate(r.Content);
    for (const RuleAction action : {RuleAction::Delete, RuleAction::Send}) {
        RuleTest& test = tests[int(action)];
        switch (r.CheckType) {
            case CheckSubject:
                // A Reply, Forward or Redirect rule without a text answers no subject.
                if (action == RuleAction::Send && r.Content.isEmpty())
                    test = RuleTest::Never;
                else if (r.Equals == 1 && !r.Content.isEmpty())
                    test = RuleTest::SubjectEquals;
                else
                    test = RuleTest::SubjectContains;
                break;
            case CheckFrom:
                test = r.CheckAddress == 1 ? RuleTest::FromAddress : RuleTest::FromName;
                break;
            case CheckSender:
                test = r.CheckAddress == 1 ? RuleTest::SenderAddress : RuleTest::SenderName;
                break;
            case CheckSize: test = size ? RuleTest::SizeAbove : RuleTest::Never; break;
            case CheckDate: test = date ? RuleTest::DateBefore : RuleTest::Never; break;
            case CheckEvery:
                test = action == RuleAction::Send ? RuleTest::Every : RuleTest::Never;
                break;
            default: test = RuleTest::Never; break;
        }
    }
}

const QString& PreparedMessage::Text(RuleField field) const {
    switch (field) {
        case RuleField::Subject: return info_.Subject;
        case RuleField::FromAddress: return info_.FromAddress;
        case RuleField::FromName: return info_.FromName;
        case RuleField::SenderAddress: return info_.SenderAddress;
        case RuleField::SenderName: break;
    }
    return info_.SenderName;
}

const QString& PreparedMessage::Upper(RuleField field) {
    Folded& slot = Slot(field);
    if (!slot.upper) slot.upper = RuleUpper(Text(field));
    return *slot.upper;
}

const TextTraits& PreparedMessage::Traits(RuleField field) {
    Folded& slot = Slot(field);
    if (!slot.traits) slot.traits = TraitsOf(Text(field));
    return *slot.traits;
}

bool PreparedMessage::Equals(RuleField field, const PreparedRule& rule) {
    const QString& content = rule.upperContent;
    const TextTraits& traits = Traits(field);
    // An ASCII text's upper case is ASCII and as long as the text.
    if (!traits.ascii) return Upper(field) == content;
    const QString& text = Text(field);
    if (!rule.contentTraits.ascii || text.size() != content.size()) return false;
    for (qsizetype k = 0; k < text.size(); ++k)
        if (AsciiUpperOf(text[k].unicode()) != content[k].unicode()) return false;
    return true;
}

bool PreparedMessage::Contains(RuleField field, const PreparedRule& rule) {
    const QString& content = rule.upperContent;
    const TextTraits& traits = Traits(field);
    // Every character of a contained text is in the text; folding keeps ASCII ASCII.
    if (traits.ascii && (!rule.contentTraits.ascii ||
                         (rule.contentTraits.characters & ~traits.characters) != 0))
        return false;
    // An ASCII text is searched as it is, letter by letter in upper case: no upper-case copy
    // is made, so that a pass over ASCII mail allocates nothing.
    if (traits.ascii) return ContainsAsciiUpper(Text(field), content);
    return Upper(field).contains(content);
}

std::optional<RuleMoment> PreparedMessage::DayStart() {
    if (!day_) {
        // The moment less its time of day: what MomentOf gives for ParseMessageDate's day.
        const std::optional<RuleMoment> moment = MessageMoment(info_.Date);
        day_ = moment ? std::optional<RuleMoment>(*moment - *moment % kSecondsPerDay)
                      : std::nullopt;
    }
    return *day_;
}

bool RuleTestPasses(RuleAction action, const PreparedRule& prepared, PreparedMessage& message) {
    const MessageInfo& info = message.Info();
    switch (prepared.tests[int(action)]) {
        case RuleTest::Never: return false;
        case RuleTest::Every: return true;
        case RuleTest::SubjectEquals:
            return !info.Subject.isEmpty() && message.Equals(RuleField::Subject, prepared);
        case RuleTest::SubjectContains:
            return !info.Subject.isEmpty() && message.Contains(RuleField::Subject, prepared);
        // An address compared as a whole; a name that must be there and contain the text.
        case RuleTest::FromAddress: return message.Equals(RuleField::FromAddress, prepared);
        case RuleTest::FromName:
            return !info.FromName.isEmpty() && message.Contains(RuleField::FromName, prepared);
        case RuleTest::SenderAddress: return message.Equals(RuleField::SenderAddress, prepared);
        case RuleTest::SenderName:
            return !info.SenderName.isEmpty() &&
                   message.Contains(RuleField::SenderName, prepared);
        case RuleTest::SizeAbove: return info.Size > *prepared.size;
        case RuleTest::DateBefore: {
            const std::optional<RuleMoment> day = message.DayStart();
            return day && *day < *prepared.date;
        }
    }
    return false;
}

bool RuleTestPasses(RuleAction action, const RuleRecord& rule, const MessageInfo& info) {
    const PreparedRule prepared(rule);
    PreparedMessage message(info);
    return RuleTestPasses(action, prepared, message);
}

SendDecision DecideSend(const RuleRecord& rule, const QString& subject) {
    SendDecision d;
    // A forward is not sent at once even when PopUp is 0, so a rule that does not ask still leaves
    // it unsent here.
    d.sendNow = rule.PopUp == 0 && rule.RuleType != RuleForward;
    switch (rule.RuleType) {
        case RuleReply:
            // The blank is part of the test: "RE: x" keeps its subject, while "Re:x" gets the
            // prefix. A subject shorter than four characters cannot match and gets it too.
            if (RuleUpper(subject.left(4)) != QLatin1String("RE: "))
                d.prefix = QStringLiteral("Re: ");
            // Without quoting, the original text is not included either.
            d.include = d.quote = rule.Quote != 0;
            break;
        case RuleForward:
            if (RuleUpper(subject.left(5)) != QLatin1String("FWD: "))
                d.prefix = QStringLiteral("Fwd: ");
            d.include = d.quote = true;
            break;
        case RuleRedirect:
            // A redirect carries the original text unquoted and adds no prefix to the subject.
            d.include = true;
            d.quote = false;
            break;
        default:
            break;
    }
    return d;
}

bool AutoReplyAllowed(const QByteArray& header) {
    // One sign of automatic or list mail is enough to refuse. An empty header shows none and would
    // be allowed, so ReplyWouldLoop tests for that case itself.
    for (const HeaderField& f : HeaderFields(header)) {
        if (f.name == "auto-submitted") {
            // "no" may carry parameters or comments (RFC 3834 section 5).
            const QByteArray value = WithoutComments(f.value.split(';').first()).toLower();
            // "no; x=1" is cut to "no" and goes on; other values, an empty one included, refuse
            // the answer.
            if (value != "no") return false;
        } else if (f.name == "precedence") {
            const QByteArray value = WithoutComments(f.value).toLower();
            if (value == "bulk" || value == "junk" || value == "list") return false;
        } else if (f.name == "list-id" || f.name == "list-unsubscribe") {
            // The presence of the field decides; its value is not read.
            return false;
        } else if (f.name == "return-path") {
            const QByteArray address = AddressOf(f.value);
            // An empty return path marks a delivery report, and answering one could set two
            // machines writing to each other.
            if (address.isEmpty() || IsDaemonMailbox(address)) return false;
        } else if (f.name == "from" || f.name == "sender") {
            if (IsDaemonMailbox(AddressOf(f.value))) return false;
        }
    }
    return true;
}

bool SentByOwnRule(const QByteArray& header) {
    const QByteArray token = RuleMarkToken();
    for (const HeaderField& f : HeaderFields(header))
        if (f.name == kRuleMarkName && WithoutComments(f.value) == token) return true;
    return false;
}

bool UnattendedSendAllowed(const QByteArray& header) {
    return AutoReplyAllowed(header) && !SentByOwnRule(header);
}

// --- The engine -------------------------------------------------------------------------

// Marks the outermost entry point of a run: it takes the session it starts in.
class RuleEngine::RunScope {
  public:
    explicit RunScope(RuleEngine& engine)
        : engine_(engine), alive_(engine.alive_), outer_(!engine.running_) {
        if (!outer_) return;
        engine.running_ = true;
        engine.serial_ = engine.session_.SessionSerial();
        engine.runClock_.start();
        engine.statusAt_ = -1;
        engine.eventsAt_ = -1;
        engine.sendsPruned_ = false;
        engine.Forget();
    }
    ~RunScope() {
        if (!outer_ || !*alive_) return;
        engine_.running_ = false;
        engine_.Forget();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

  private:
    RuleEngine& engine_;
    std::shared_ptr<const bool> alive_;
    bool outer_;
};

RuleEngine::RuleEngine(Pop3Session& session, RuleListView& list) : session_(session), list_(list) {}

RuleEngine::~RuleEngine() { *alive_ = false; }

bool RuleEngine::MayGoOn() const {
    if (server_.reachable) return session_.SessionSerial() == serial_ && server_.reachable();
    return session_.SessionSerial() == serial_ && session_.Socket().IsConnected();
}

void RuleEngine::Forget() {
    plan_.clear();
    planned_ = false;
    ++forgotten_;
}

QCoro::Task<void> RuleEngine::ShowMessageStatus(int number, bool now) {
    MailboxView& view = session_.View();
    // Only events and actions may hide it, and each of them forgets the plan.
    if (now || shownAt_ != forgotten_) {
        view.ShowStatus();
        shownAt_ = forgotten_;
    } else if (!now && statusAt_ >= 0 && eventsAt_ >= 0 && ++untimed_ < kRuleClockStride) {
        co_return;
    }
    untimed_ = 0;
    const qint64 t = runClock_.elapsed();
    if (now || statusAt_ < 0 || t - statusAt_ > kRuleStatusIntervalMs) {
        view.SetStatusText(QStringLiteral("Activating Rules on message ") +
                           QString::number(number));
        statusAt_ = t;
    }
    if (now || eventsAt_ < 0) {
        eventsAt_ = t;
    } else if (t - eventsAt_ > kRuleEventsIntervalMs) {
        // A long pass without waits: let Stop, a disconnect or a close come in.
        co_await session_.Yield();
        Forget();
        eventsAt_ = runClock_.elapsed();
    }
}

QCoro::Task<void> RuleEngine::ActivateRules(RuleRun visit) {
    RunScope run(*this);
    MailboxView& view = session_.View();
    view.SetStatusText(QStringLiteral("Activating Rules"));
    view.ShowStatus();
    // Without the session there is nothing to run, and a Stop stays for whoever tests it.
    if (MayGoOn()) session_.AbortRequested = false;
    const QHash<QByteArray, int> waiting =
        visit == RuleRun::NewMessages ? std::exchange(waitingAnswers_, {}) : waitingAnswers_;
    quint64 seenForgotten = forgotten_;
    int lines = list_.ListLineCount();
    for (int row = lines - 1; row >= 0; --row) {
        if (session_.AbortRequested || !MayGoOn()) break;
        // Only the lines below have gone; a shorter list (a disconnect) ends the visit. The
        // list changes only in an action or while events run, each of which forgets the plan.
        if (forgotten_ != seenForgotten) {
            seenForgotten = forgotten_;
            lines = list_.ListLineCount();
        }
        row = std::min(row, lines - 1);
        if (row < 0) break;
        const int number = list_.ListLineNumber(row);
        if (number <= 0) continue;
        if (number >= session_.Messages.size()) continue;
        const MessageInfo& info = session_.Messages[number];
        // A message whose question was answered since goes on from the rule that asked.
        const int after = info.Uid.isEmpty() || info.IsNew ? 0 : waiting.value(info.Uid, -1);
        if (visit == RuleRun::NewMessages && !info.IsNew && after < 0) continue;
        // The line above usually shows the message before: its texts are asked for from
        // memory while this one's are tested (a hint; nothing is read).
        if (number > 1) PrefetchTexts(std::as_const(session_.Messages)[number - 1]);
        co_await ActivateRulesOnMessage(number, std::max(after, 0));
    }
    view.HideStatus();
}

QCoro::Task<void> RuleEngine::ActivateRulesOnSelection() {
    RunScope run(*this);
    const QList<int> numbers = list_.SelectedNumbers();
    if (MayGoOn()) session_.AbortRequested = false;
    for (int number : numbers) {
        if (session_.AbortRequested || !MayGoOn()) break;
        co_await ActivateRulesOnMessage(number);
    }
    session_.View().HideStatus();
}

void RuleEngine::SetAccountKey(const QString& key) {
    accountKey_ = key;
    planned_ = false;
}

void RuleEngine::MakePlan() {
    plan_.clear();
    const RuleList& rules = session_.Rules();
    for (qsizetype r = 1; r < rules.size(); ++r) {
        const RuleRecord& rule = rules[r];
        if (!rule.IsActive() || !RuleAppliesTo(rule, accountKey_)) continue;
        switch (rule.RuleType) {
            case RuleDelete:
                plan_.push_back({int(r), RuleAction::Delete, PreparedRule(rule)});
                break;
            case RuleReply:
            case RuleForward:
            case RuleRedirect:
                plan_.push_back({int(r), RuleAction::Send, PreparedRule(rule)});
                break;
            default:
                break;
        }
    }
    planned_ = true;
}

QCoro::Task<void> RuleEngine::ActivateRulesOnMessage(int number, int after) {
    RunScope run(*this);
    if (!MayGoOn()) co_return;
    co_await ShowMessageStatus(number, false);
    int done = after;  // the rules up to this index have been tried
    while (MayGoOn() && number >= 1 && number < session_.Messages.size()) {
        // Made afresh after every action: it may have waited while the rules manager
        // replaced the rules, or while a new check replaced the summaries.
        if (!planned_) MakePlan();
        PreparedMessage message(std::as_const(session_.Messages)[number]);
        const PlannedRule* passed = nullptr;
        for (const PlannedRule& p : plan_) {
            if (p.index <= done) continue;
            if (RuleTestPasses(p.action, p.prepared, message)) {
                passed = &p;
                break;
            }
        }
        if (!passed) co_return;
        done = passed->index;
        const RuleAction action = passed->action;
        Forget();
        co_await Act(action, done, number);
    }
}

QCoro::Task<void> RuleEngine::ApplyDeleteRule(int rule, int number) {
    co_await Apply(RuleAction::Delete, rule, number);
}

QCoro::Task<void> RuleEngine::ApplySendRule(int rule, int number) {
    co_await Apply(RuleAction::Send, rule, number);
}

QCoro::Task<void> RuleEngine::Apply(RuleAction action, int rule, int number) {
    RunScope run(*this);
    const RuleList& rules = session_.Rules();
    if (rule < 1 || rule >= rules.size() || number < 1 || number >= session_.Messages.size())
        co_return;
    PreparedMessage message(std::as_const(session_.Messages)[number]);
    if (!RuleTestPasses(action, PreparedRule(rules[rule]), message)) co_return;
    co_await Act(action, rule, number);
}

QCoro::Task<void> RuleEngine::Act(RuleAction action, int rule, int number) {
    // The action may run the event loop, in which the rules and the summaries may change.
    Forget();
    if (action == RuleAction::Delete)
        co_await DeleteByRule(rule, number);
    else
        co_await SendByRule(rule, number);
    Forget();
}

QString RuleEngine::DeleteQuestion(const MessageInfo& info) {
    return QStringLiteral("Would you like to delete the message subjected \"") +
           DropBidiControls(info.Subject) + QStringLiteral("\" from \"") +
           DropBidiControls(info.FromName) + QStringLiteral("\"?");
}

QString RuleEngine::SendQuestion(qint16 ruleType, const MessageInfo& info) {
    QString verb;
    switch (ruleType) {
        case RuleReply:
            verb = QStringLiteral("reply");
            break;
        case RuleForward:
            verb = QStringLiteral("forward");
            break;
        default:
            verb = QStringLiteral("redirect");
            break;
    }
    return QStringLiteral("Would you like to ") + verb +
           QStringLiteral(" the message subjected \"") + DropBidiControls(info.Subject) +
           QStringLiteral("\" from \"") + DropBidiControls(info.FromName) + QStringLiteral("\"?");
}

QCoro::Task<bool> RuleEngine::Ask(RuleRecord rule, int r, int number, QString text) {
    const QByteArray uid = session_.Messages[number].Uid;
    const QString title = QStringLiteral("Rule: ") + rule.Name;
    Prompts& prompts = session_.Ask();
    // The user's own check waits for the answer; one the user did not start does not.
    std::optional<MsgResult> answer;
    if (prompts.InBackground())
        answer = prompts.QuestionWithoutWaiting(title, text, MsgIcon::Question, MsgButtons::YesNo,
                                                MsgResult::Yes);
    else
        answer = co_await session_.Wait(
            prompts.Ask(title, text, MsgIcon::Question, MsgButtons::YesNo, MsgResult::Yes));
    if (!answer) {
        // Without an id the message is visited again anyway: every message is new then.
        if (!uid.isEmpty()) waitingAnswers_.insert(uid, r - 1);
        co_return false;
    }
    co_return *answer == MsgResult::Yes && MayGoOn();
}

QCoro::Task<void> RuleEngine::DeleteByRule(int r, int number) {
    RunScope run(*this);
    if (!MayGoOn() || r < 1 || r >= session_.Rules().size() || number < 1 ||
        number >= session_.Messages.size())
        co_return;
    const RuleRecord rule = session_.Rules()[r];
    co_await ShowMessageStatus(number, true);
    if (rule.Ask == 1 || rule.Ask == -1) {
        if (!co_await Ask(rule, r, number, DeleteQuestion(session_.Messages[number]))) co_return;
    } else if (rule.Ask != 0) {
        co_return;
    }
    if (server_.remove)
        co_await server_.remove(number);
    else
        co_await DeleteMessage(session_, number);
}

RuleSends& RuleEngine::SendsOfAccount() {
    sends_.Use(session_.Config().Account);
    // Only a whole check tells which messages have left the server.
    if (!sendsPruned_ && MayGoOn() &&
        session_.Messages.size() == qsizetype(session_.MessageCount) + 1) {
        sends_.Prune(session_.Messages);
        sendsPruned_ = true;
    }
    return sends_;
}

void RuleEngine::TellSendsFailure() {
    const QString failure = sends_.TakeWriteFailure();
    if (!failure.isEmpty() && MayGoOn())
        session_.Ask().NoticeWithoutFocus(kAppTitle, failure, MsgIcon::Exclamation);
}

QCoro::Task<bool> RuleEngine::SendWouldLoop(int number) {
    QString file = session_.Messages[number].TempFile;
    if (file.isEmpty()) {
        // The composition would fetch it anyway, and finds it in TempFile.
        if (server_.retrieve)
            file = co_await server_.retrieve(number);
        else
            file = co_await RetrieveMessage(session_, number);
        if (!MayGoOn() || number >= session_.Messages.size()) co_return true;
    }
    // A message that could not be retrieved can not be shown to be safe to answer.
    if (file.isEmpty()) co_return true;
    const QByteArray header = ReadHeaderBlock(file);
    co_return header.isEmpty() || !UnattendedSendAllowed(header);
}

QCoro::Task<void> RuleEngine::SendByRule(int r, int number) {
    RunScope run(*this);
    if (!MayGoOn() || r < 1 || r >= session_.Rules().size() || number < 1 ||
        number >= session_.Messages.size())
        co_return;
    const RuleRecord rule = session_.Rules()[r];
    const QString subject = session_.Messages[number].Subject;
    co_await ShowMessageStatus(number, true);
    const bool asks = rule.Ask == 1 || rule.Ask == -1;
    const SendDecision d = DecideSend(rule, subject);
    const bool unattended = d.sendNow && !asks;
    // Taken now: the waits below may change the summaries.
    const QByteArray ruleKey = RuleSends::RuleKey(rule);
    const QByteArray messageKey = RuleSends::MessageKey(session_.Messages[number]);
    if (unattended && SendsOfAccount().Has(ruleKey, messageKey)) co_return;
    if (asks) {
        const bool yes =
            co_await Ask(rule, r, number, SendQuestion(rule.RuleType, session_.Messages[number]));
        if (!yes) co_return;
    }
    // What nobody sees before it goes must not start a mail loop (RFC 3834).
    if (unattended) {
        const bool loops = co_await SendWouldLoop(number);
        if (loops) co_return;
    }
    if (!MayGoOn() || !ComposeFromMessage) co_return;
    QString failure;
    try {
        QCoro::Task<bool> composing =
            ComposeFromMessage(number, r, d.sendNow, d.prefix, d.include, d.quote);
        const bool sent = co_await session_.Wait(std::move(composing));
        if (sent && d.sendNow) {
            SendsOfAccount().Record(ruleKey, messageKey);
            TellSendsFailure();
        }
    } catch (const TransferError&) {
        throw;  // the connection is gone: the run ends
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    // One message that could not be composed does not end the run: it goes on once the box
    // is closed.
    if (!failure.isEmpty() && MayGoOn()) {
        session_.Ask().Beep();
        co_await session_.Wait(session_.Ask().Ask(kAppTitle, failure, MsgIcon::Critical));
    }
}

}  // namespace kel
