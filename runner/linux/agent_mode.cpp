#include "runner/linux/agent_mode.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messenger.h"
#include "common/shared_frames.h"
#include "runner/core/host_agent_bridge.h"
#include "runner/linux/app_library.h"
#include "runner/linux/test_channel.h"
#include "runner/linux/unix_broker_transport.h"

namespace zorv::runner {

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

class LinuxAgentHost : public FramesExportsHost {
public:
    LinuxAgentHost(std::string libraryPath, std::function<void(Message)> deliver)
        : _libraryPath(std::move(libraryPath)), _deliver(std::move(deliver)) {}

    void post(Message message) override {
        QMetaObject::invokeMethod(
            qApp, [deliver = _deliver, message] { deliver(message); }, Qt::QueuedConnection);
    }

    bool handlesBesideMessages() const override { return true; }

    std::unique_ptr<BrokerTransport> makeTransport() override {
        return std::make_unique<UnixBrokerTransport>();
    }

    // Descriptors travel with the messages; nothing to grant.
    bool allowHandleDuplication() override { return true; }

    std::optional<std::uint64_t> mappingSize(std::uint64_t mapping) override {
        struct stat st {};
        if (mapping > 0x7fffffff || fstat(int(mapping), &st) != 0 || st.st_size < 0) {
            return std::uint64_t(0);
        }
        return std::uint64_t(st.st_size);
    }

    const std::uint8_t* mapHeader(std::uint64_t mapping) override {
        void* view = mmap(nullptr, shared_frames::kHeaderSize, PROT_READ, MAP_SHARED, int(mapping), 0);
        return view == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(view);
    }

    void unmapHeader(const std::uint8_t* view) override {
        munmap(const_cast<std::uint8_t*>(view), shared_frames::kHeaderSize);
    }

private:
    void* findExport(const char* name) override {
        void* library = dlopen(_libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!library) {
            return nullptr;
        }
        void* found = dlsym(library, name);
        dlclose(library);
        return found;
    }

    std::string _libraryPath;
    std::function<void(Message)> _deliver;
};

}  // namespace

int runAgentMode(int& argc, char** argv, std::vector<std::string> arguments) {
    // Headless: the agent never shows anything, and the machine may have no display at all.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "zorv_remote: cannot watch for stop signals\n");
        return 1;
    }
    // Never destroyed either: tearing the engine down releases its font database, which first
    // builds fontconfig's whole configuration (every font on the machine scanned when its cache
    // is cold) only to free it, and that took longer than the host service waits for a stop.
    // Nothing of the engine needs saving; the process's end releases it.
    auto* application = new QGuiApplication(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    QSocketNotifier stopWatch(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopWatch, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });

    // Never destroyed, like the app's end of it: tearing it down would settle the app's calls
    // still waiting and resume app code on a channel that is going away.
    static zorv::MessengerPair* pair = nullptr;
    pair = new zorv::MessengerPair([](std::function<void()> task) {
        if (qApp) {
            QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
        }
    });
    zorv::MessengerPair& channel = *pair;
    std::unique_ptr<TestChannel> testChannel;
    const QString testPath = qEnvironmentVariable(TestChannel::kEnvironmentVariable);
    if (!testPath.isEmpty()) {
        testChannel = std::make_unique<TestChannel>(channel.programEnd(), channel.appEnd());
    }
    BinaryMessenger& programEnd = testChannel ? testChannel->tap() : channel.programEnd();

    AppLibrary library;
    const std::string libraryPath =
        AppLibrary::defaultPath(QCoreApplication::applicationDirPath().toStdString());
    if (!library.load(libraryPath)) {
        std::fprintf(stderr, "zorv_remote: %s\n", library.error().c_str());
        return 1;
    }

    // Messages reach the bridge through this pointer, cleared before the bridge goes; the
    // bridge is declared after the host so that it is destroyed first on every road out.
    HostAgentBridge* current = nullptr;
    LinuxAgentHost host(libraryPath, [&current](AgentHost::Message message) {
        HostAgentBridge* bridge = current;
        switch (message) {
            case AgentHost::Message::stop:
                if (bridge) {
                    bridge->stop();
                }
                break;
            case AgentHost::Message::sessionClosed:
                if (bridge) {
                    bridge->sessionClosed();
                }
                break;
            case AgentHost::Message::quit:
                QCoreApplication::quit();
                break;
        }
    });
    auto bridge = std::make_unique<HostAgentBridge>(programEnd, host);
    current = bridge.get();
    // The app's first calls wait in the channel until the loop runs, so the bridge answers
    // them whether it starts first or the app does.
    if (const int code = library.start(arguments, channel.appEnd(), nullptr); code != 0) {
        std::fprintf(stderr, "zorv_remote: the app did not start (%d)\n", code);
        return 1;
    }
    if (!bridge->start()) {
        std::fprintf(stderr, "zorv_remote: %s\n", bridge->error().c_str());
        return 1;
    }
    if (testChannel && !testChannel->listen(testPath)) {
        std::fprintf(stderr, "zorv_remote: cannot listen on %s: %s\n", qPrintable(testPath),
                     qPrintable(testChannel->errorString()));
        return 1;
    }
    application->exec();
    current = nullptr;
    bridge.reset();
    return 0;
}

}  // namespace zorv::runner
