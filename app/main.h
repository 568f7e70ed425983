// The app's start and its root view. The library's entry hands over the program's arguments,
// the host channel and the view to fill; `appMain` picks the mode and, in window mode, shows
// `ZorvApp`, which owns the one `Workspace` of the process for its whole life.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/design.h"
#include "app/state.h"

class NoticeHost;
class QTranslator;
class QVariantAnimation;

namespace zorv {

class AppLockGate;
class HostChannel;
class WorkspaceView;

// The licences of what the app bundles, for the licence list. A text is read only when the
// list first asks for it.
class LicenceRegistry {
public:
    struct Entry {
        QStringList packages;
        std::function<QString()> text;
    };
    static void add(QStringList packages, std::function<QString()> text);
    static const std::vector<Entry>& entries();
    static void clearForTests();
};

// Exactly "--host-agent" (case as written, no value after it) among the arguments.
bool isHostAgentMode(const std::vector<std::string>& arguments);

// The server that the ZORV_SERVER environment value names, when it is set and keeps the
// address rule (HTTPS, or HTTP to loopback, with a host and no credentials, query or
// fragment); none otherwise.
std::optional<std::string> serverFromEnvironment();

// The locale of a language: "ar" or "en"; the Arabic one writes Latin digits.
QLocale appLocale(bool arabic);

// The root view: the app-lock gate around the workspace view, the themes, the language and
// the step-up hook. With no workspace handed in it makes its own.
class ZorvApp : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::unique_ptr<Workspace> workspace;  // none: a new one with `workspaceOptions`
        WorkspaceOptions workspaceOptions;
        // None: the platform's reader.
        std::unique_ptr<SystemAppearance> appearance;
    };

    explicit ZorvApp(Options options, QWidget* parent = nullptr);
    // Disposes the workspace, also one handed in.
    ~ZorvApp() override;

    Workspace& workspace() const { return *_workspace; }
    AppLockGate* gate() const { return _gate; }
    WorkspaceView* workspaceView() const { return _workspaceView; }
    NoticeHost* notices() const { return _notices; }
    // The title of the language in force ("Zorv Remote" or the Arabic product name).
    QString title() const { return _title; }
    // The theme in force: its brightness and whether it is a high-contrast one.
    const ZorvTheme& theme() const { return *_applied; }
    // Where the step-up confirmation opens; none while the root is not shown.
    QWidget* navigatorContext() const;

private:
    // Follows the workspace's language and theme; runs on each change it announces.
    void rebuild();
    const ZorvTheme& chooseTheme() const;

    void followLanguage(bool arabic);
    // Moves the application's look from the theme shown now to `_applied` over 200 ms.
    void animateTheme();

    std::unique_ptr<Workspace> _workspace;
    std::unique_ptr<SystemAppearance> _appearance;
    // Qt's own texts of its standard controls, while the interface is Arabic.
    std::unique_ptr<QTranslator> _toolkitTexts;
    std::optional<bool> _language;
    ZorvTheme _lightTheme, _darkTheme, _highContrastLightTheme, _highContrastDarkTheme;
    const ZorvTheme* _applied = nullptr;
    QVariantAnimation* _themeAnimation = nullptr;
    ZorvTheme _themeFrom;  // where the running change of theme started
    NoticeHost* _notices = nullptr;
    AppLockGate* _gate = nullptr;
    WorkspaceView* _workspaceView = nullptr;
    QString _title;
};

// Window mode and host-agent mode. In window mode: the native facade's start (at most 1.5 s),
// the bundled font and its licence entry, then a ZorvApp filling `view` (unless the view went
// away meanwhile). In host-agent mode the host agent and nothing else. `onRoot` (tests) gets
// the root once it is made.
QCoro::Task<void> appMain(std::vector<std::string> arguments, HostChannel* channel,
                          QPointer<QWidget> view, std::function<void(ZorvApp*)> onRoot = {});

}  // namespace zorv
