#include "app/main.h"

#include <QVariantAnimation>

#include "app/ui_driver.h"
#include "app/workspace_view.h"

#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <future>

#include "app/app_lock.h"
#include "app/file_store_native.h"
#include "app/async.h"
#include "app/host_channel.h"
#include "app/host_shell.h"
#include "app/native.h"
#include "app/pages/home_page.h"
#include "app/step_up_dialog.h"
#include "app/tool_panel.h"
#include "app/unattended.h"
#include "app/workspace_view.h"
#include "common/start_trace.h"

namespace zorv {

namespace {

std::vector<LicenceRegistry::Entry>& licenceEntries() {
    static std::vector<LicenceRegistry::Entry> entries;
    return entries;
}

constexpr std::int64_t kSignInReadWaitMs = 1000;

bool loopbackHost(const QString& host) {
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

// The step-up hook's body: no shown root, no dialog, and the request fails with the
// server's own error.
QCoro::Task<bool> stepUp(QPointer<ZorvApp> root) {
    if (!root)
        co_return false;
    QWidget* context = root->navigatorContext();
    if (!context)
        co_return false;
    co_return co_await confirmItIsYou(context, root->workspace());
}

// Notes in the start trace the window's first paint and the first paint of the home page, the
// frame a person waits for: the same moment the bare window of the benchmark reports.
class FirstPaint : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint)
            return false;
        if (!_painted) {
            _painted = true;
            startTrace((std::string("first paint ") + watched->metaObject()->className()).c_str());
        }
        for (QObject* o = watched; o; o = o->parent()) {
            if (qobject_cast<HomePage*>(o)) {
                startTrace("home drawn");
                qApp->removeEventFilter(this);
                deleteLater();
                break;
            }
        }
        return false;
    }

private:
    bool _painted = false;
};

void traceFirstPaint(QWidget* root) {
    qApp->installEventFilter(new FirstPaint(root));
}

}  // namespace

// ---- licences ----

void LicenceRegistry::add(QStringList packages, std::function<QString()> text) {
    licenceEntries().push_back({std::move(packages), std::move(text)});
}

const std::vector<LicenceRegistry::Entry>& LicenceRegistry::entries() {
    return licenceEntries();
}

void LicenceRegistry::clearForTests() {
    licenceEntries().clear();
}

// ---- start ----

bool isHostAgentMode(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--host-agent") != arguments.end();
}

std::optional<std::string> serverFromEnvironment() {
    // Development only: scripts/run points the app at its embedded server through ZORV_SERVER.
    // It is the server before any stored choice, held to the same rule as a typed address
    // because the bearer token goes there.
    const QString given = qEnvironmentVariable("ZORV_SERVER").trimmed();
    if (given.isEmpty() || given.size() > 250)
        return std::nullopt;
    const QUrl url(given, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const bool ok = url.isValid() && !host.isEmpty() && url.userInfo().isEmpty() &&
                    !url.hasQuery() && !url.hasFragment() &&
                    (scheme == u"https" || (scheme == u"http" && loopbackHost(host)));
    if (!ok) {
        qWarning("zorv: ignoring ZORV_SERVER: it is neither HTTPS nor a loopback address");
        return std::nullopt;
    }
    std::string address = given.toStdString();
    while (address.ends_with('/'))
        address.pop_back();
    return address;
}

QLocale appLocale(bool arabic) {
    // Qt has no switch for an Arabic locale's digits; this Arabic locale writes Latin ones
    // (and the standard month names), so dates in Qt's own controls keep 0 to 9.
    return arabic ? QLocale(QLocale::Arabic, QLocale::Libya) : QLocale(QLocale::English);
}

// ---- root ----

ZorvApp::ZorvApp(Options options, QWidget* parent)
    : QWidget(parent),
      _workspace(options.workspace
                     ? std::move(options.workspace)
                     : std::make_unique<Workspace>(std::move(options.workspaceOptions))),
      _appearance(options.appearance ? std::move(options.appearance) : SystemAppearance::create()),
      _lightTheme(ZorvDesign::theme(Brightness::light)),
      _darkTheme(ZorvDesign::theme(Brightness::dark)),
      _highContrastLightTheme(ZorvDesign::theme(Brightness::light, true)),
      _highContrastDarkTheme(ZorvDesign::theme(Brightness::dark, true)) {
    setObjectName(QStringLiteral("zorvApp"));
    QPointer<ZorvApp> self = this;
    _workspace->api.stepUp = [self] { return stepUp(self); };
    // The start runs at once up to its first wait, and by then holds the stored language and
    // theme: the first title and layout are already the chosen ones.
    if (!_workspace->initialized)
        async::spawn(_workspace->initialize(), "Workspace.initialize");

    // The views read the theme in force as they are made.
    _applied = &chooseTheme();
    ZorvDesign::apply(qApp, *_applied);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _gate = new AppLockGate(
        *_workspace,
        [this](QWidget* gate) { return _workspaceView = new WorkspaceView(*_workspace, gate); },
        this);
    layout->addWidget(_gate);
    _notices = new NoticeHost(this);

    connect(_workspace.get(), &Workspace::changed, this, &ZorvApp::rebuild);
    connect(_appearance.get(), &SystemAppearance::changed, this, &ZorvApp::rebuild);
    rebuild();
}

ZorvApp::~ZorvApp() {
    // The shell goes first: it ends its open session through the workspace's client, which
    // must still be there.
    delete _gate;
    _gate = nullptr;
    _workspaceView = nullptr;
    _workspace->api.stepUp = nullptr;
    _workspace->dispose();
}

QWidget* ZorvApp::navigatorContext() const {
    return isVisible() ? const_cast<ZorvApp*>(this) : nullptr;
}

const ZorvTheme& ZorvApp::chooseTheme() const {
    const SystemAppearance::Choice system = _appearance->choice();
    const bool dark = _workspace->followSystemTheme ? system.dark : _workspace->dark;
    if (system.highContrast)
        return dark ? _highContrastDarkTheme : _highContrastLightTheme;
    return dark ? _darkTheme : _lightTheme;
}

void ZorvApp::rebuild() {
    const bool arabic = _workspace->arabic;
    HostShell::instance().setLanguage(arabic);
    if (_language != arabic)
        followLanguage(arabic);

    const ZorvTheme& theme = chooseTheme();
    if (&theme != _applied) {
        _applied = &theme;
        animateTheme();
    }
}

void ZorvApp::animateTheme() {
    // A change during a change starts from the colours shown at that moment.
    _themeFrom = ZorvDesign::current();
    if (!_themeAnimation) {
        _themeAnimation = new QVariantAnimation(this);
        _themeAnimation->setDuration(200);
        _themeAnimation->setStartValue(0.0);
        _themeAnimation->setEndValue(1.0);
        connect(_themeAnimation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) {
                    const double t = value.toDouble();
                    // The last step applies the theme itself, not a copy rounded on the way.
                    if (t < 1.0)
                        ZorvDesign::apply(qApp, _themeFrom.lerp(*_applied, t));
                });
        connect(_themeAnimation, &QVariantAnimation::finished, this,
                [this] { ZorvDesign::apply(qApp, *_applied); });
    }
    _themeAnimation->stop();
    _themeAnimation->start();
}

void ZorvApp::followLanguage(bool arabic) {
    _language = arabic;
    _title = HostShell::title(arabic);
    setWindowTitle(_title);

    const QLocale locale = appLocale(arabic);
    QLocale::setDefault(locale);
    setLocale(locale);

    if (_toolkitTexts) {
        QCoreApplication::removeTranslator(_toolkitTexts.get());
        _toolkitTexts.reset();
    }
    if (arabic) {
        auto texts = std::make_unique<QTranslator>();
        if (texts->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(texts.get());
            _toolkitTexts = std::move(texts);
        }
    }

    const Qt::LayoutDirection direction = arabic ? Qt::RightToLeft : Qt::LeftToRight;
    if (qApp && qApp->layoutDirection() != direction)
        qApp->setLayoutDirection(direction);
    setLayoutDirection(direction);
}

// ---- main ----

QCoro::Task<void> appMain(std::vector<std::string> arguments, HostChannel* channel,
                          QPointer<QWidget> view, std::function<void(ZorvApp*)> onRoot) {
    if (isHostAgentMode(arguments)) {
        co_await runHostAgent(channel);
        co_return;
    }
    startTrace("app entry");
    // The bundled font registers on a worker thread (the font database is thread-safe, and
    // its first use reads the system's whole font configuration) while the program answers
    // the first call; nothing draws text with it before the root, which waits for it.
    std::future<bool> fonts =
        std::async(std::launch::async, [] { return ZorvDesign::registerFonts(); });
    NativeHost::setChannel(channel);
    HostShell::instance().setChannel(channel);
    // One window runs at a time (the program's instance lock): what is listed is an earlier
    // run's.
    DiskIncoming::removeLeftovers();
    // The workspace starts at once: its read of the stored sign-in goes to the program beside
    // the elevation question, rather than after the window has been drawn once.
    std::unique_ptr<Workspace> workspace;
    if (view) {
        WorkspaceOptions workspaceOptions;
        workspaceOptions.host = channel;
        workspaceOptions.base = serverFromEnvironment();
        workspace = std::make_unique<Workspace>(std::move(workspaceOptions));
        async::spawn(workspace->initialize(), "Workspace.initialize");
    }
    co_await NativeHost::initialize();
    startTrace("native");

    if (!fonts.get())
        qWarning("zorv: the bundled Arabic font could not be loaded");
    const QStringList fontPackages = ZorvDesign::fontLicencePackages();
    const auto& known = LicenceRegistry::entries();
    if (std::none_of(known.begin(), known.end(),
                     [&](const auto& entry) { return entry.packages == fontPackages; }))
        LicenceRegistry::add(fontPackages, [] { return ZorvDesign::fontLicenceText(); });
    startTrace("fonts");

    if (!view || !workspace)
        co_return;
    // The first frame shows the state the person really has: signed out, the home page at
    // once; signed in, the loading state while the server is asked.
    // A vault that asks its user first (a locked keyring) holds the read: past a second the
    // root is built anyway and shows its loading state until the answer.
    const QPointer<QWidget> watchedView = view;
    try {
        co_await async::withTimeout(workspace->storedSignInRead(), kSignInReadWaitMs,
                                    std::function<void()>());
    } catch (const async::TimeoutError&) {
    }
    if (!watchedView)
        co_return;
    startTrace("sign-in read");
    ZorvApp::Options options;
    options.workspace = std::move(workspace);
    auto* root = new ZorvApp(std::move(options), view);
    startTrace("root");
    if (auto* layout = view->layout())
        layout->addWidget(root);
    root->show();
    startTrace("shown");
    if (std::getenv("ZORV_START_TRACE"))
        traceFirstPaint(root);
    // While a test hook is on, tests find the window's controls (texts and screen geometry)
    // through the channel and press them as a person would.
    if (channel && !qEnvironmentVariableIsEmpty("ZORV_TEST_CHANNEL")) {
        if (qEnvironmentVariable("ZORV_ICE_LOOPBACK") == QLatin1String("1"))
            root->workspaceView()->sessionAddressPolicy = webrtc::AddressPolicy::LoopbackOnly;
        QPointer<ZorvApp> watched = root;
        channel->setMethodHandler("test.controls",
                                  [watched](codec::Value) -> QCoro::Task<codec::Reply> {
                                      if (!watched)
                                          co_return codec::Reply::error("GONE", "No window.");
                                      co_return codec::Reply::success(
                                          ui::dump(watched->window(), true));
                                  });
    }
    if (onRoot)
        onRoot(root);
}

}  // namespace zorv
