// The app's start and root in-process, against a scripted program end of the host channel:
// which mode the arguments pick, the bound on the native start, the language (title, layout
// direction, locale and its digits), the theme choice, the step-up hook and the shell's calls.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "app/clock.h"
#include "app/host_channel.h"
#include "app/host_shell.h"
#include "app/main.h"
#include "app/native.h"
#include "app/preferences.h"
#include "app/state.h"
#include "app/step_up_dialog.h"
#include "app/tool_panel.h"
#include "app/workspace_view.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

using zorv::HostChannel;
using zorv::HostShell;
using zorv::NativeHost;
using zorv::Workspace;
using zorv::ZorvApp;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

namespace {

// Compared with the root's own title and, as UTF-8, with the argument of the shell.title calls.
const QString kArabicTitle = QStringLiteral("زورف ريموت");

// A system appearance the test sets.
class FixedAppearance : public SystemAppearance {
public:
    // Written directly, this sets the starting state without a signal. Once a root is listening,
    // go through set() so that it hears of the change.
    Choice value;
    Choice choice() const override { return value; }
    // The value is stored before the signal goes out, so a slot that calls choice() from changed()
    // already reads the new one.
    void set(Choice c) {
        value = c;
        Q_EMIT changed();
    }
};

// A scripted host whose program answers "elevated" with true, so the native start gets its answer.
// A test that needs another answer scripts the same method again.
struct Rig : zorv::test::ScriptedHost {
    Rig() { program.script("elevated", Answer::value(true)); }
    // The channel belongs to the base and is destroyed after this body. NativeHost and HostShell
    // are process-wide and outlive the rig, so they must let go of their pointers here first.
    ~Rig() {
        NativeHost::setChannel(nullptr);
        HostShell::instance().setChannel(nullptr);
    }
    // A call without a title yields "?", so it still counts and makes a comparison fail instead of
    // being dropped.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& call : program.callsOf("shell.title"))
            out.push_back(call.arguments.value("title", std::string("?")));
        return out;
    }
};

// Replaces the whole document at the default path. Truncating matters: a shorter document must not
// keep the tail of a longer one. Call it before the root starts.
void writePreferences(const Value& document) {
    const QString path = zorv::Preferences::defaultPath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(document.dump()));
}

// Runs the event loop while it polls, so timers, channel messages and tasks progress meanwhile.
// Returns false if the condition still fails at the timeout.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// Starts window mode into a fresh view and waits for the root and the workspace's start.
struct Started {
    // Owns the root through Qt's parent link, so dropping Started deletes both. Tests declare the
    // Rig first, so the root is gone before its channel is.
    std::unique_ptr<QWidget> view = std::make_unique<QWidget>();
    // Null until appMain hands over the root, and null again if the root is deleted.
    QPointer<ZorvApp> root;
};
std::unique_ptr<Started> startWindow(Rig& rig) {
    auto started = std::make_unique<Started>();
    // Given the view as parent, the layout installs itself there and is owned by it, so no pointer
    // is kept.
    new QVBoxLayout(started->view.get());
    started->view->resize(900, 600);
    started->view->show();
    // The callback holds this raw pointer rather than the unique_ptr. The object is on the heap,
    // so its address stays valid when the owner is returned.
    Started* s = started.get();
    zorv::async::spawn(zorv::appMain({"--startup"}, &rig.channel, started->view.get(),
                                     [s](ZorvApp* root) { s->root = root; }),
                       "test appMain");
    // The root pointer is tested first because the callback may not have run yet. A timeout only
    // warns, since QVERIFY's bare return does not fit a function with a result; callers check
    // started->root themselves.
    if (!waitFor([&] { return s->root && s->root->workspace().initialized; }))
        qWarning("the root did not start");
    return started;
}

}  // namespace

// Each test builds its own root, but the preferences file, ZORV_SERVER, the application's locale,
// direction and palette, and the static parts of NativeHost, LicenceRegistry and ZorvDesign are
// shared by the whole process. A test that changes one of these must reset it or leave later tests
// able to cope.
class TestAppRoot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void startMode_data();
    void startMode();
    void nativeStartWaitsAtMost1500Ms();
    void languageFollowsTheWorkspace();
    void themeFollowsTheChoice();
    void themeChangeAnimates();
    void stepUpNeedsAShownRoot();
    void shellAnswersTheProgram();
    void serverFromEnvironment_data();
    void serverFromEnvironment();
};

void TestAppRoot::initTestCase() {
    // Nothing listens there: sign-in options fail at once and are ignored.
    qputenv("ZORV_SERVER", "http://127.0.0.1:9");
}

// Runs before every test function and every data row, so a language or theme stored by one test
// does not decide the start of the next.
void TestAppRoot::init() {
    writePreferences(Value::object());
}

// The flag counts in any position but only as an exact, case-sensitive match: a prefix, a value
// after "=" or capitals leave the app in window mode.
void TestAppRoot::startMode_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hostAgent");
    QTest::newRow("startup then host agent") << QStringList{"--startup", "--host-agent"} << true;
    QTest::newRow("host agent alone") << QStringList{"--host-agent"} << true;
    QTest::newRow("other case") << QStringList{"--HOST-AGENT"} << false;
    QTest::newRow("with a value") << QStringList{"--host-agent=1"} << false;
    QTest::newRow("prefix only") << QStringList{"--host"} << false;
    QTest::newRow("none") << QStringList{} << false;
}

void TestAppRoot::startMode() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, hostAgent);
    // The registry is static, so entries from an earlier row would break both the empty check and
    // the count of one below.
    zorv::LicenceRegistry::clearForTests();
    Rig rig;
    rig.program.script("host.serviceConfiguration", Answer::value(nullptr));
    rig.program.script("agent.exit", Answer::value(nullptr));
    std::vector<std::string> args;
    for (const QString& a : arguments)
        args.push_back(a.toStdString());
    // Declared after the rig and therefore destroyed before it, taking the root along while the
    // channel still exists.
    QWidget view;
    new QVBoxLayout(&view);
    // Stays null unless appMain calls back, which is how the host agent rows prove that no root
    // was built.
    ZorvApp* made = nullptr;
    awaitTask(zorv::appMain(args, &rig.channel, &view, [&](ZorvApp* root) { made = root; }));

    QCOMPARE(zorv::isHostAgentMode(args), hostAgent);
    if (hostAgent) {
        // The agent asks for its configuration, finds none and asks the program to exit; no
        // root, no native start, no licence, no title.
        QVERIFY(!made);
        QCOMPARE(rig.program.calls().size(), std::size_t(2));
        QCOMPARE(rig.program.calls()[0].method, "host.serviceConfiguration");
        QCOMPARE(rig.program.calls()[1].method, "agent.exit");
        QVERIFY(zorv::LicenceRegistry::entries().empty());
        QVERIFY(view.findChildren<QWidget*>().isEmpty());
        return;
    }
    QVERIFY(made);
    QCOMPARE(made->parentWidget(), &view);
    QCOMPARE(rig.program.callsOf("elevated").size(), std::size_t(1));
    QVERIFY(NativeHost::elevated());
    QVERIFY(rig.program.callsOf("host.serviceConfiguration").empty());
    // One licence entry for the bundled font; its text is the font's licence.
    QCOMPARE(zorv::LicenceRegistry::entries().size(), std::size_t(1));
    QCOMPARE(zorv::LicenceRegistry::entries()[0].packages, QStringList{"IBM Plex Sans Arabic"});
    QVERIFY(zorv::LicenceRegistry::entries()[0].text().contains("Open Font License"));
    QCOMPARE(made->workspace().api.baseAddress, "http://127.0.0.1:9");
    QVERIFY(made->workspace().api.stepUp);
    // The answer is held statically; a true left here could reach nativeStartWaitsAtMost1500Ms,
    // which expects false.
    NativeHost::resetElevatedForTests();
}

void TestAppRoot::nativeStartWaitsAtMost1500Ms() {
    // Time moves only through advance(), so the bound is tested to the millisecond without really
    // waiting.
    zorv::ManualClock clock;
    zorv::ClockOverride use(clock);
    Rig rig;
    // Replaces the true scripted by Rig with a call that stays open.
    rig.program.script("elevated", Answer::never());
    QWidget view;
    new QVBoxLayout(&view);
    ZorvApp* made = nullptr;
    // The probe lets the start run while the test goes on; awaiting it here would block, as
    // nothing else moves the clock.
    zorv::test::TaskProbe<void> probe(
        zorv::appMain({}, &rig.channel, &view, [&](ZorvApp* root) { made = root; }));
    // The clock must not move before the request is out, or the start might not yet be waiting
    // when the time passes.
    QVERIFY(waitFor([&] { return rig.program.unanswered() == 1; }));
    // At 1499 ms the start must still wait; one more makes 1500 and lets it through. Events are
    // processed in between so that a start that gave up too early would show.
    clock.advance(1499);
    QCoreApplication::processEvents();
    QVERIFY(!made);
    clock.advance(1);
    QVERIFY(waitFor([&] { return made != nullptr; }));
    // No answer counts as not elevated, and a late one changes nothing.
    QVERIFY(!NativeHost::elevated());
    rig.program.answerUnanswered(zorv::codec::Reply::success(true));
    // Real time for the late answer to arrive; without it the check below would pass before the
    // answer had any chance to act.
    QTest::qWait(50);
    QVERIFY(!NativeHost::elevated());
}

void TestAppRoot::languageFollowsTheWorkspace() {
    writePreferences(Value{{"arabic", true}});
    Rig rig;
    auto started = startWindow(rig);
    QVERIFY(started->root);
    ZorvApp& root = *started->root;
    Workspace& workspace = root.workspace();
    QVERIFY(workspace.arabic);

    // Arabic: the Arabic title through the shell, right to left, "ar" with Latin digits.
    QVERIFY(waitFor(
        [&] { return rig.titles() == std::vector<std::string>{kArabicTitle.toStdString()}; }));
    QCOMPARE(root.title(), kArabicTitle);
    QCOMPARE(qApp->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(root.layoutDirection(), Qt::RightToLeft);
    QVERIFY(root.workspaceView()->isRightToLeft());
    QCOMPARE(QLocale().language(), QLocale::Arabic);
    QCOMPARE(QLocale().textDirection(), Qt::RightToLeft);
    // The day 3 tells the digit sets apart: with Arabic-Indic digits it would appear as U+0663,
    // which must be absent, while "2026" and "3" must be there in Latin digits.
    const QString date = QLocale().toString(QDate(2026, 8, 3), QLocale::LongFormat);
    QVERIFY2(date.contains("2026") && date.contains("3"), qPrintable(date));
    QVERIFY2(!date.contains(QChar(0x0663)), qPrintable(date));
    // Qt's own controls speak Arabic too.
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    // An untranslated text would come back as "Cancel", whose C lies outside the Arabic block
    // U+0600 to U+06FF. The empty check comes first because at(0) needs a character.
    QVERIFY2(!cancel.isEmpty() && cancel.at(0) >= QChar(0x0600) && cancel.at(0) <= QChar(0x06FF),
             qPrintable(cancel));
    QVERIFY(!root.workspaceView()->loading());
    QVERIFY(root.workspaceView()->signInButton()->text().contains(QChar(0x062A)));

    // A change that keeps the language sends no title again.
    Q_EMIT workspace.changed();
    QCoreApplication::processEvents();
    QCOMPARE(rig.titles().size(), std::size_t(1));

    // English flips all of them at the next rebuild.
    Workspace::SettingsChange english;
    english.arabic = false;
    awaitTask(workspace.settings(english));
    // The second title is the signal that the rebuild is done. Direction, locale and translations
    // are checked after it without further waiting, so they must have switched by then.
    QVERIFY(waitFor([&] { return rig.titles().size() == 2; }));
    QCOMPARE(rig.titles()[1], "Zorv Remote");
    QCOMPARE(root.title(), "Zorv Remote");
    QCOMPARE(qApp->layoutDirection(), Qt::LeftToRight);
    QVERIFY(!root.workspaceView()->isRightToLeft());
    QCOMPARE(QLocale().language(), QLocale::English);
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
    QCOMPARE(root.workspaceView()->signInButton()->text(), "Sign in");
    // The choice is stored for the next start.
    zorv::Preferences stored;
    // The optional separates a stored false from no entry at all. The fresh Preferences object
    // shows that the choice reached the file, not just the workspace.
    QCOMPARE(stored.boolean("arabic"), std::optional<bool>(false));
}

void TestAppRoot::themeFollowsTheChoice() {
    Rig rig;
    auto appearance = std::make_unique<FixedAppearance>();
    // Ownership moves into the options and then the root, so this pointer is good only while the
    // root lives.
    FixedAppearance* system = appearance.get();
    // The order is dark, then high contrast. No root listens yet, so no signal is needed.
    system->value = {true, false};
    ZorvApp::Options options;
    options.workspaceOptions.base = "http://127.0.0.1:9";
    options.appearance = std::move(appearance);
    ZorvApp root(std::move(options));
    Workspace& workspace = root.workspace();
    QVERIFY(waitFor([&] { return workspace.initialized; }));

    // No stored choice: the system's dark theme.
    QVERIFY(workspace.followSystemTheme);
    QVERIFY(root.theme().isDark());
    QVERIFY(!root.theme().highContrast);
    QVERIFY(ZorvDesign::current().isDark());
    system->set({false, true});
    // root.theme() is the target and changes within the signal, so it is checked at once.
    // ZorvDesign::current() and the palette show the running animation and have to be polled.
    QVERIFY(!root.theme().isDark());
    QVERIFY(root.theme().highContrast);
    // The change animates: the colours shown pass between the two themes, then land on the
    // new theme's exactly.
    QTRY_VERIFY_WITH_TIMEOUT(ZorvDesign::current().highContrast, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(qApp->palette().color(QPalette::Window),
                              root.theme().palette().color(QPalette::Window), 2000);

    // A stored choice wins over the system's; high contrast still comes from the system.
    Workspace::SettingsChange dark;
    dark.dark = true;
    awaitTask(workspace.settings(dark));
    QVERIFY(!workspace.followSystemTheme);
    QVERIFY(root.theme().isDark());
    QVERIFY(root.theme().highContrast);
    system->set({false, false});
    QVERIFY(root.theme().isDark());
    QVERIFY(!root.theme().highContrast);
    QTRY_COMPARE_WITH_TIMEOUT(qApp->palette().color(QPalette::Window),
                              root.theme().palette().color(QPalette::Window), 2000);
}

void TestAppRoot::themeChangeAnimates() {
    Rig rig;
    auto appearance = std::make_unique<FixedAppearance>();
    FixedAppearance* system = appearance.get();
    system->value = {false, false};
    ZorvApp::Options options;
    options.workspaceOptions.base = "http://127.0.0.1:9";
    options.appearance = std::move(appearance);
    ZorvApp root(std::move(options));
    QVERIFY(waitFor([&] { return root.workspace().initialized; }));
    // The shown design is process-wide and themeFollowsTheChoice ends on dark, so wait until light
    // has settled before sampling.
    QTRY_VERIFY_WITH_TIMEOUT(!ZorvDesign::current().isDark(), 2000);
    const QColor light = ZorvDesign::theme(Brightness::light).scheme.surface;
    const QColor dark = ZorvDesign::theme(Brightness::dark).scheme.surface;

    // Seen through the change: at least one surface colour strictly between the two, and
    // none outside them; the end is the dark theme's own colour.
    QList<QColor> seen;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { seen.append(ZorvDesign::current().scheme.surface); });
    // Samples every 5 ms from the same event loop that the wait below runs, so it sees the colours
    // between animation steps.
    sampler.start(5);
    QElapsedTimer clock;
    clock.start();
    system->set({true, false});
    QTRY_COMPARE_WITH_TIMEOUT(ZorvDesign::current().scheme.surface, dark, 2000);
    sampler.stop();
    auto between = [&](const QColor& c) {
        // Inclusive, and either end may be the larger: with ends 250 and 20, 40 passes and 10 does
        // not. Each channel is tested on its own.
        const auto in = [](int v, int a, int b) { return v >= std::min(a, b) && v <= std::max(a, b); };
        return in(c.red(), light.red(), dark.red()) && in(c.green(), light.green(), dark.green()) &&
               in(c.blue(), light.blue(), dark.blue());
    };
    // all_of also holds for an empty list, so the any_of check is what proves that samples were
    // taken during the change.
    QVERIFY(std::all_of(seen.begin(), seen.end(), between));
    QVERIFY2(std::any_of(seen.begin(), seen.end(),
                         [&](const QColor& c) { return c != light && c != dark; }),
             "no colour between the two themes was shown");
    QCOMPARE(qApp->palette().color(QPalette::Window),
             ZorvDesign::theme(Brightness::dark).palette().color(QPalette::Window));
}

void TestAppRoot::stepUpNeedsAShownRoot() {
    ZorvApp::Options options;
    options.workspaceOptions.base = "http://127.0.0.1:9";
    auto root = std::make_unique<ZorvApp>(std::move(options));
    Workspace& workspace = root->workspace();
    QVERIFY(workspace.api.stepUp);

    // Not shown: false at once, no dialog.
    QVERIFY(!awaitTask(workspace.api.stepUp(), 1000));
    QVERIFY(!root->findChild<zorv::StepUpDialog*>());

    root->resize(800, 600);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    // Both ways out must answer false. The second round also shows that a new dialog opens after
    // the first was dismissed.
    for (const bool escape : {true, false}) {
        // The step-up stays pending until the dialog is answered, so it is probed while the test
        // drives the dialog.
        zorv::test::TaskProbe<bool> probe(workspace.api.stepUp());
        QVERIFY(waitFor([&] { return root->findChild<zorv::StepUpDialog*>() != nullptr; }));
        auto* dialog = root->findChild<zorv::StepUpDialog*>();
        QVERIFY(!probe.done());
        // The challenge call fails at once here (nothing listens); "Cancel" waits for it.
        QVERIFY(waitFor([&] { return !dialog->busy(); }));
        QVERIFY(!dialog->error().isEmpty());
        if (escape)
            QTest::keyClick(dialog->cancelButton(), Qt::Key_Escape);
        else
            dialog->cancelButton()->click();
        QVERIFY(waitFor([&] { return probe.done(); }));
        QCOMPARE(probe.value(), false);
        // The answer can arrive before the dialog object is gone. Without this wait the next
        // round's findChild could pick up the old one.
        QVERIFY(waitFor([&] { return !root->findChild<zorv::StepUpDialog*>(); }));
    }
}

void TestAppRoot::shellAnswersTheProgram() {
    Rig rig;
    auto started = startWindow(rig);
    QVERIFY(started->root);
    const auto stop = awaitTask(rig.program.callApp("shell.stop", nullptr));
    QVERIFY(stop.isSuccess());
    QVERIFY(stop.value.is_null());
    const auto panic = awaitTask(rig.program.callApp("shell.panic", nullptr));
    QVERIFY(panic.isSuccess());
    QVERIFY(panic.value.is_null());
    // An unknown method must be reported as not implemented, distinct from a success with a null
    // value as above.
    QVERIFY(awaitTask(rig.program.callApp("shell.unknown", Value::object())).isNotImplemented());
}

void TestAppRoot::serverFromEnvironment_data() {
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QString>("expected");  // empty: not taken
    QTest::newRow("loopback http")
        << QByteArray("http://127.0.0.1:4321/") << "http://127.0.0.1:4321";
    // Surrounding spaces are trimmed and a port that is written out is kept, even 80. The row
    // above shows a trailing slash being dropped.
    QTest::newRow("localhost") << QByteArray(" http://localhost:80 ") << "http://localhost:80";
    QTest::newRow("https anywhere")
        << QByteArray("https://zorv.example/base") << "https://zorv.example/base";
    // Plain http is taken only for the loopback hosts above, while https may name another host and
    // keep its path.
    QTest::newRow("http elsewhere") << QByteArray("http://zorv.example") << "";
    QTest::newRow("credentials") << QByteArray("https://me:pw@zorv.example") << "";
    QTest::newRow("query") << QByteArray("https://zorv.example/?a=1") << "";
    QTest::newRow("other scheme") << QByteArray("ftp://127.0.0.1") << "";
    QTest::newRow("no host") << QByteArray("https://") << "";
    QTest::newRow("empty") << QByteArray("") << "";
}

void TestAppRoot::serverFromEnvironment() {
    QFETCH(QByteArray, given);
    QFETCH(QString, expected);
    const QByteArray before = qgetenv("ZORV_SERVER");
    qputenv("ZORV_SERVER", given);
    const auto server = zorv::serverFromEnvironment();
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // this row's value for later tests.
    qputenv("ZORV_SERVER", before);
    // A refused address gives a null QString, which compares equal to the empty text in the rows.
    QCOMPARE(server ? QString::fromStdString(*server) : QString(), expected);
}

QTEST_MAIN(TestAppRoot)
#include "tst_app_root.moc"
