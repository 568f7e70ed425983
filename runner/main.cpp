// zorv_remote on Linux: picks the start mode, keeps one attended instance per user, builds the
// main window, loads the app library into it and answers the app over the host channel.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "common/messenger.h"
#include "common/start_trace.h"
#include "runner/core/arguments.h"
#include "runner/core/host_bridge.h"
#include "runner/core/vault.h"
#include "runner/linux/agent_mode.h"
#include "runner/linux/app_library.h"
#include "runner/linux/credential_store_factory.h"
#include "runner/linux/display_check.h"
#include "runner/linux/linux_restart_backend.h"
#include "runner/linux/linux_setup_platform.h"
#include "runner/linux/linux_startup_store.h"
#include "runner/linux/linux_tray.h"
#include "runner/linux/main_window.h"
#include "runner/linux/openssl_key_store.h"
#include "runner/linux/session_desktop_linux.h"
#include "runner/linux/single_instance.h"
#include "runner/linux/test_channel.h"
#include "runner/linux/xtest_input.h"

namespace {

using namespace zorv::runner;

// The folder of this program's file, read before the toolkit exists.
std::string programFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

int runWindow(int& argc, char** argv, std::vector<std::string> arguments, bool startedAtLogin) {
    std::string why;
    if (!displayAvailable(why)) {
        std::fprintf(stderr, "zorv_remote: %s\n", why.c_str());
        return 1;
    }
    QApplication application(argc, argv);
    zorv::startTrace("toolkit");
    // The app library and the media and network libraries it brings load while the program
    // sets up its services and window: neither needs the other, and the library is called only
    // once the window exists. (Not before the toolkit: its platform plugin would wait on the
    // loader behind this library.)
    AppLibrary library;
    std::future<bool> loaded = std::async(std::launch::async, [&library] {
        return library.load(AppLibrary::defaultPath(programFolder()));
    });
    // The program ends when its main window really closes (MainWindow), not when the last
    // visible window goes: a resident window is only hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance gate;
    if (gate.acquire(!startedAtLogin)) {
        return 0;
    }

    zorv::MessengerPair channel([](std::function<void()> task) {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
    std::unique_ptr<TestChannel> testChannel;
    const QString testPath = qEnvironmentVariable(TestChannel::kEnvironmentVariable);
    if (!testPath.isEmpty()) {
        testChannel = std::make_unique<TestChannel>(channel.programEnd(), channel.appEnd());
    }

    const std::unique_ptr<CredentialStore> store = makeCredentialStore();
    LinuxRestartBackend restartBackend;
    CredentialVault vault(*store);
    SystemRestart restart(restartBackend);
    OpenSslKeyStore keyStore(*store);
    DeviceKey deviceKey(keyStore);
    LinuxStartupStore startupStore;
    StartupRegistry startup(startupStore);
    LinuxSetupPlatform setupPlatform(pinnedHostSetupSha256());
    HostSetupLauncher setup(setupPlatform);

    zorv::startTrace("services");
    MainWindow window;
    zorv::startTrace("window");
    LinuxSessionDesktop desktop;
    XTestInput input;
    HostBridge bridge(window, vault, restart);
    LinuxTray trayBackend(window);
    TrayShell tray(
        trayBackend, [&bridge] { bridge.onTrayStop(); }, [&bridge] { bridge.onPanic(); });
    trayBackend.setShell(&tray);
    window.setCloseHandler([&tray] { return tray.handleClose(); });
    tray.setCloseAsked([&bridge] { bridge.onCloseAsked(); });
    bridge.setSessionDesktop(&desktop);
    bridge.setServices({&tray, &startup, &setup, &deviceKey});
    if (input.available()) {
        bridge.setInputSink(&input);
    }
    bridge.attach(testChannel ? testChannel->tap() : channel.programEnd());

    zorv::startTrace("bridge");
    if (!loaded.get()) {
        std::fprintf(stderr, "zorv_remote: %s\n", library.error().c_str());
        return 1;
    }
    zorv::startTrace("library");
    if (const int code = library.start(arguments, channel.appEnd(), window.view()); code != 0) {
        std::fprintf(stderr, "zorv_remote: the app did not start (%d)\n", code);
        return code;
    }
    zorv::startTrace("app started");

    QObject::connect(&gate, &SingleInstance::showRequested, &window, [&window, &tray] {
        // Before the first show there is no window to wake yet.
        if (window.shown()) {
            tray.handleEvent(TrayEvent::ShowRequested);
        }
    });

    if (testChannel && !testChannel->listen(testPath)) {
        std::fprintf(stderr, "zorv_remote: cannot listen on %s: %s\n", qPrintable(testPath),
                     qPrintable(testChannel->errorString()));
        return 1;
    }

    // Shown once the app's view has had its first turn of the event loop, never before.
    QTimer::singleShot(0, &window,
                       [&window, startedAtLogin] { window.showFirstTime(startedAtLogin); });

    return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
    zorv::startTrace("main");
    std::vector<std::string> arguments = argumentsFromUtf8(argc, argv);
    switch (startModeFor(arguments)) {
        case StartMode::HostAgent:
            return runAgentMode(argc, argv, std::move(arguments));
        case StartMode::WindowAtStartup:
            return runWindow(argc, argv, std::move(arguments), true);
        case StartMode::Window:
            break;
    }
    return runWindow(argc, argv, std::move(arguments), false);
}
