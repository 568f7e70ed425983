/*
 * Finds the focused element of one process over the accessibility bus with blocking D-Bus calls,
 * and describes it. focused() matches the registry's programs to the pid, walks the matching tree
 * and hands the hit to read(), which gathers states, role and extents and asks passwordOf() for a
 * verdict. The queries go through connect(), which fills _bus on first need, and each passes one
 * Budget down so that its calls share a time limit. A missing states, role or extents reply gives
 * no element, while a missing reply in passwordOf() leaves the verdict open, which kind() reports
 * as "unknown".
 */
#include "runner/linux/atspi_focus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <vector>

namespace zorv::runner {

namespace {

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kRegistry[] = "org.a11y.atspi.Registry";
constexpr char kRoot[] = "/org/a11y/atspi/accessible/root";
// Qt keeps connections by name, so the destructor has to close the one connect() opened under this
// same name.
constexpr char kConnection[] = "zorv-accessibility";

// Bits of the state set (the accessibility toolkit's numbering).
constexpr int kStateEditable = 7;
constexpr int kStateEnabled = 8;
constexpr int kStateFocused = 12;
constexpr int kStateReadOnly = 43;

// A walk of one program's tree stops here: a real window has far fewer elements.
constexpr int kMaxNodes = 2000;
// The program's root has depth 0. A node at depth 40 is still tested for focus, but its children
// are not fetched.
constexpr int kMaxDepth = 40;

// A reference to one element. It carries its own bus name because a child may be published by
// another connection than its parent, so the walk calls the child's bus and not the program's.
struct Child {
    QString bus;
    QString path;
};

// A deadline shared by a series of calls. With 250 ms given and 180 ms gone, left() is 70, so the
// next call may wait 70 ms; after 260 ms it is 0, never negative.
class Budget {
public:
    explicit Budget(int ms) : _ms(ms) { _timer.start(); }
    int left() const { return std::max(0, _ms - int(_timer.elapsed())); }

private:
    int _ms;
    QElapsedTimer _timer;
};

// Sends one blocking call with whatever time the budget has left. An error reply, a timeout, a
// spent budget and a reply without arguments all give none, so callers may take
// arguments().first() of a result unchecked, but must test the size before reading a second
// argument.
std::optional<QDBusMessage> call(QDBusConnection& bus, const QString& service, const QString& path,
                                 const char* interface, const char* method,
                                 const QVariantList& arguments, const Budget& budget) {
    const int left = budget.left();
    if (left <= 0)
        return std::nullopt;
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, path, QString::fromLatin1(interface),
                                       QString::fromLatin1(method));
    message.setArguments(arguments);
    QDBusMessage reply = bus.call(message, QDBus::Block, left);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply;
}

// Unpacks an array of (bus name, object path) pairs. A value of another shape gives an empty list,
// which the walk treats like an element without children.
std::vector<Child> children(const QVariant& value) {
    std::vector<Child> out;
    if (!value.canConvert<QDBusArgument>())
        return out;
    // Const selects the reading overloads of beginArray() and beginStructure(); the non-const ones
    // are for writing. The argument is a cursor, so fields must be taken in wire order, name
    // before path.
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType)
        return out;
    argument.beginArray();
    while (!argument.atEnd()) {
        Child child;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> child.bus >> path;
        argument.endStructure();
        child.path = path.path();
        out.push_back(std::move(child));
    }
    argument.endArray();
    return out;
}

// Returns the state set as 32-bit words, lowest bits first. The words may arrive still packed as a
// D-Bus argument or already unpacked as a list, and both forms are handled.
std::vector<std::uint32_t> states(const QVariant& value) {
    std::vector<std::uint32_t> out;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            uint word = 0;
            argument >> word;
            out.push_back(word);
        }
        argument.endArray();
    } else {
        for (const QVariant& word : value.toList())
            out.push_back(word.toUInt());
    }
    return out;
}

// Bit 43 is looked up in word 43 / 32 = 1 at position 43 % 32 = 11. A set too short to hold the
// word counts as not having the state.
bool hasState(const std::vector<std::uint32_t>& words, int bit) {
    const std::size_t word = std::size_t(bit / 32);
    return word < words.size() && (words[word] >> (bit % 32)) & 1u;
}

// None means that the element did not answer; an empty vector means that it answered with no
// states. Callers treat the first as a failure.
std::optional<std::vector<std::uint32_t>> stateOf(QDBusConnection& bus, const QString& service,
                                                 const QString& path, const Budget& budget) {
    const auto reply = call(bus, service, path, kAccessible, "GetState", {}, budget);
    if (!reply)
        return std::nullopt;
    return states(reply->arguments().first());
}

// The standard Get method wraps its result in a variant, so the value has to be unwrapped once
// more before use.
std::optional<QVariant> property(QDBusConnection& bus, const QString& service,
                                 const QString& path, const char* interface, const char* name,
                                 const Budget& budget) {
    const auto reply = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                            {QString::fromLatin1(interface), QString::fromLatin1(name)}, budget);
    if (!reply)
        return std::nullopt;
    return reply->arguments().first().value<QDBusVariant>().variant();
}

// Roles under which a program publishes a field that takes typed text.
bool textualRole(const std::string& role) {
    return role == "entry" || role == "text" || role == "terminal" || role == "document text" ||
           role == "combo box" || role == "text box";
}

// True when every character is an asterisk or one of three bullet-like signs. One other character
// makes it false, and an empty text passes.
bool onlyMask(const QString& text) {
    for (const QChar c : text)
        if (c != u'*' && c != QChar(0x2022) && c != QChar(0x25CF) && c != QChar(0x2219))
            return false;
    return true;
}

// Whether a field is a password field, from what its program publishes. The password-text
// role says so where a toolkit uses it. Qt does not: it withholds a password field's text
// instead (its length is still published), so a Qt field that hands out the text it counts is
// no password field and one that withholds it is. An empty Qt field, and a field of a toolkit
// that shows neither sign (GTK 4 publishes a password entry as a plain text box, text and
// all), tells nothing.
std::optional<bool> passwordOf(QDBusConnection& bus, const QString& service, const QString& path,
                               const std::string& role, const Budget& budget) {
    if (role == "password text")
        return true;
    if (!textualRole(role))
        return false;
    // The toolkit name is a property of the whole program, so it is asked at the root object of
    // the field's bus, not at the field.
    const auto toolkit = property(bus, service, QString::fromLatin1(kRoot),
                                  "org.a11y.atspi.Application", "ToolkitName", budget);
    if (!toolkit)
        return std::nullopt;
    const QString name = toolkit->toString();
    // GTK 3 and older publish through ATK, which gives a password field its own role.
    if ((name == u"GAIL" || name == u"gtk") && role != "text box")
        return false;
    if (name != u"Qt")
        return std::nullopt;
    // The length is asked first so that an empty text further down can only mean withheld text,
    // not an empty field.
    const auto count = property(bus, service, path, kText, "CharacterCount", budget);
    if (!count || count->toInt() <= 0)
        return std::nullopt;
    const auto text = call(bus, service, path, kText, "GetText",
                           {QVariant::fromValue(0), QVariant::fromValue(count->toInt())}, budget);
    if (!text)
        return std::nullopt;
    const QString shown = text->arguments().first().toString();
    // With a count of 6, an empty reply or six bullets give true, and "garden" gives false. A
    // plain field holding nothing but asterisks is also taken for a password field.
    return shown.isEmpty() || onlyMask(shown);
}

}  // namespace

// The order of the tests matters: the password verdict comes before the enabled state, so a
// disabled password field is still "protected". readOnlyField must not be null; it becomes true
// only for an enabled text field, known to be no password field, that cannot be edited.
std::string AtspiFocus::Element::kind(bool* readOnlyField) const {
    *readOnlyField = false;
    if (!password)
        return "unknown";
    if (*password)
        return "protected";
    if (!enabled)
        return "other";
    if (!textualRole(roleName))
        return "other";
    if (readOnly || !editable) {
        *readOnlyField = true;
        return "other";
    }
    return "editable";
}

// Compares every field, so an element that merely moved or lost the focus counts as changed. An
// open password verdict equals another open one but differs from false.
bool AtspiFocus::Element::sameAs(const Element& other) const {
    return bus == other.bus && path == other.path && roleName == other.roleName &&
           password == other.password && focused == other.focused && editable == other.editable && readOnly == other.readOnly &&
           enabled == other.enabled && extents == other.extents;
}

// Dropping the QDBusConnection object alone would leave the named connection open inside Qt.
AtspiFocus::~AtspiFocus() {
    if (_bus)
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnection));
}

bool AtspiFocus::connect() {
    if (_bus && _bus->isConnected())
        return true;
    // When no bus was ever reached, the failure is remembered, so that later queries do not each
    // wait for the session bus again.
    if (_triedAddress && !_bus)
        return false;
    _triedAddress = true;
    // The accessibility bus is its own bus; the session bus tells where it is.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return false;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
        QStringLiteral("GetAddress"));
    const QDBusMessage reply = session.call(message, QDBus::Block, kBudgetMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QString address = reply.arguments().first().toString();
    if (address.isEmpty())
        return false;
    QDBusConnection bus = QDBusConnection::connectToBus(address, QString::fromLatin1(kConnection));
    if (!bus.isConnected())
        return false;
    _bus = bus;
    return true;
}

bool AtspiFocus::available() {
    return connect();
}

// States, role and extents are all required. The password verdict is not: if time runs out there,
// the element is still returned with the verdict open.
std::optional<AtspiFocus::Element> AtspiFocus::read(const QString& service, const QString& path,
                                                    int budgetMs) {
    if (!connect())
        return std::nullopt;
    const Budget budget(budgetMs);
    QDBusConnection& bus = *_bus;
    const auto words = stateOf(bus, service, path, budget);
    const auto role = call(bus, service, path, kAccessible, "GetRoleName", {}, budget);
    // The argument 0 asks for coordinates relative to the screen, as Element::extents promises,
    // not to the window.
    const auto extents =
        call(bus, service, path, kComponent, "GetExtents", {QVariant::fromValue(uint(0))}, budget);
    if (!words || !role || !extents)
        return std::nullopt;
    Element element;
    element.bus = service;
    element.path = path;
    element.roleName = role->arguments().first().toString().toStdString();
    element.focused = hasState(*words, kStateFocused);
    element.editable = hasState(*words, kStateEditable);
    element.enabled = hasState(*words, kStateEnabled);
    element.readOnly = hasState(*words, kStateReadOnly);
    element.password = passwordOf(bus, service, path, element.roleName, budget);
    const QVariant box = extents->arguments().first();
    if (!box.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = box.value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    argument.beginStructure();
    argument >> x >> y >> w >> h;
    argument.endStructure();
    // The bus gives position and size, while the rectangle holds two corners: 100, 200, 300, 40
    // becomes 100, 200, 400, 240.
    element.extents = DesktopRect{x, y, x + w, y + h};
    return element;
}

std::optional<AtspiFocus::Element> AtspiFocus::focused(std::uint32_t pid) {
    if (!connect() || pid == 0)
        return std::nullopt;
    const Budget budget(kBudgetMs);
    QDBusConnection& bus = *_bus;
    const auto apps = call(bus, QString::fromLatin1(kRegistry), QString::fromLatin1(kRoot),
                           kAccessible, "GetChildren", {}, budget);
    if (!apps)
        return std::nullopt;
    for (const Child& app : children(apps->arguments().first())) {
        // The bus daemon knows which process owns each connection name. A program whose owner
        // cannot be told is skipped like one with another pid.
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
        ask.setArguments({app.bus});
        const int left = budget.left();
        if (left <= 0)
            return std::nullopt;
        const QDBusMessage owner = bus.call(ask, QDBus::Block, left);
        if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty() ||
            owner.arguments().first().toUInt() != pid)
            continue;
        // Depth first through the program's tree, to the one element that has the focus.
        std::vector<std::pair<Child, int>> stack{{app, 0}};
        int visited = 0;
        while (!stack.empty() && visited < kMaxNodes) {
            const auto [node, depth] = stack.back();
            stack.pop_back();
            ++visited;
            // One element that does not answer ends the whole search with no result; its subtree
            // is not skipped in favour of the rest.
            const auto words = stateOf(bus, node.bus, node.path, budget);
            if (!words)
                return std::nullopt;
            // The program's root is never accepted as the focused element. read() gets only the
            // time the walk has left, so the search and the reading stay within one budget.
            if (depth > 0 && hasState(*words, kStateFocused))
                return read(node.bus, node.path, budget.left());
            if (depth >= kMaxDepth)
                continue;
            const auto list =
                call(bus, node.bus, node.path, kAccessible, "GetChildren", {}, budget);
            if (!list)
                return std::nullopt;
            auto next = children(list->arguments().first());
            // Pushed in reverse so that the first child is popped first: children A, B, C go on as
            // C, B, A, and A's subtree is finished before B is visited.
            for (auto it = next.rbegin(); it != next.rend(); ++it)
                stack.push_back({*it, depth + 1});
        }
        // Only the first program with this pid is walked, even if its tree holds no focused
        // element or the node limit was hit.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AtspiFocus::Element> AtspiFocus::reread(const Element& element) {
    return read(element.bus, element.path, kBudgetMs);
}

// Splits an id made by Element::id(). A bus name has no slash and an object path starts with one,
// so the first slash is the border: ":1.42/a/b" gives ":1.42" and "/a/b". An id without a slash is
// not focused.
bool AtspiFocus::stillFocused(const std::string& id) {
    const auto slash = id.find('/');
    if (slash == std::string::npos || !connect())
        return false;
    const Budget budget(kBudgetMs);
    const auto words = stateOf(*_bus, QString::fromStdString(id.substr(0, slash)),
                               QString::fromStdString(id.substr(slash)), budget);
    return words && hasState(*words, kStateFocused);
}

// An open password verdict also compares unequal to false, so such a field is refused just as a
// known password field is.
std::optional<std::string> AtspiFocus::selectedText(const Element& element) {
    // Only from a field known not to be a password field.
    if (element.password != false || !connect())
        return std::nullopt;
    const Budget budget(kBudgetMs);
    QDBusConnection& bus = *_bus;
    const auto count =
        call(bus, element.bus, element.path, kText, "GetNSelections", {}, budget);
    if (!count || count->arguments().first().toInt() < 1)
        return std::nullopt;
    const auto range = call(bus, element.bus, element.path, kText, "GetSelection",
                            {QVariant::fromValue(int(0))}, budget);
    if (!range || range->arguments().size() < 2)
        return std::nullopt;
    const int start = range->arguments().at(0).toInt();
    const int end = range->arguments().at(1).toInt();
    // The end offset is exclusive: 5 and 9 select four characters. Equal or reversed offsets count
    // as no selection.
    if (start < 0 || end <= start)
        return std::nullopt;
    const auto text = call(bus, element.bus, element.path, kText, "GetText",
                           {QVariant::fromValue(start), QVariant::fromValue(end)}, budget);
    if (!text)
        return std::nullopt;
    const QString selected = text->arguments().first().toString();
    if (selected.isEmpty())
        return std::nullopt;
    return selected.toStdString();
}

}  // namespace zorv::runner
