// zorv-core-probe: runs the app's workspace state and server client headless against a
// server and prints what happens as JSON lines, one per result or announcement.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/async.h"
#include "app/browser_sign_in.h"
#include "app/host_channel.h"
#include "app/mcp_setup_view.h"
#include "app/state.h"
#include "common/codec.h"
#include "common/json.h"
#include "common/messenger.h"
#include "tools/common/secret_option.h"
#include "app/app_lifecycle.h"
#include "tools/core_probe/unattended_commands.h"
#include "tools/core_probe/vpn_commands.h"

namespace {

using Json = nlohmann::ordered_json;
using zorv::Workspace;

// Builds one workspace with its host side played in memory, runs the given commands through it one
// after another and turns each outcome into a printed line. main first deals with the modes that
// need no server, then connects vault, channel and workspace over a messenger pair and starts
// runAll from the event loop. runAll reads a command's name and runOne its arguments through one
// shared index, so each command has to consume exactly its own arguments for the next name to be
// found. Failures travel as exceptions up to runAll, which prints them and goes on. The exit code
// is 1 once a command has failed, and 2 for arguments or input files that cannot be used.
constexpr char kUsage[] =
    "usage: zorv-core-probe --server URL [--token-file FILE] [--preferences FILE] [--vault FILE]\n"
    "                       [--watch]\n"
    "                       COMMAND...\n"
    "Runs the workspace state against the server and prints one JSON line per result.\n"
    "  --server URL        the workspace server, unless the preferences hold another\n"
    "  --token-file FILE   a bearer token the vault holds for that server, read from the\n"
    "                      first line of FILE; the variable ZORV_TOKEN serves as well\n"
    "  --token TOKEN       the same, given on the command line, where every user of the\n"
    "                      machine can read it in the process list: prefer the two above\n"
    "  --preferences FILE  the preference file (default: a fresh temporary one, removed at\n"
    "                      exit, so the user's own preferences are never read or written)\n"
    "  --loopback          sessions gather loopback addresses only\n"
    "  --watch             also print every announced change as {\"event\":\"changed\"}\n"
    "                      and every VPN change as {\"event\":\"vpn\",...}\n"
    "  --vault FILE        keep the vault in FILE (owner-only) between runs, so this\n"
    "                      device and its enrolment secret survive\n"
    "commands (run in order; a failure is printed and the next command still runs):\n"
    "  initialize                   start-up: preferences, vault token, account restore\n"
    "  state                        the state as it is now\n"
    "  refresh                      reload the rows of the current workspace\n"
    "  refresh-devices              reload only the devices\n"
    "  switch WORKSPACE_ID          move to another workspace\n"
    "  workspaces                   list the user's workspaces\n"
    "  join CODE                    accept a workspace invitation\n"
    "  update-device ID JSON        change a device's fields, then refresh\n"
    "  open-viewer-sessions         the user's viewer sessions still open\n"
    "  end-viewer-session ID        end one of them\n"
    "  onboarding DEVICE NAME WORKSPACE_NAME\n"
    "                               finish onboarding\n"
    "  set-server URL               change the server (signs out first)\n"
    "Alone, without --server: browser-return [ar] opens a sign-in return receiver and prints\n"
    "{\"event\":\"listening\",\"port\",\"state\"}, then {\"event\":\"received\",\"proof\"} for the\n"
    "first accepted return (proof null for an error return), until killed.\n"
    "  set-theme dark|light|system  store the theme\n"
    "  set-language ar|en           store the language\n"
    "  sign-out                     sign out of this server\n"
    "  request METHOD PATH [JSON]   one request in the current workspace\n"
    "  download PATH FALLBACK_NAME  download a file; prints its name and size\n"
    "  socket-uri                   the WebSocket address of the server\n"
    "  wait MS                      let MS milliseconds pass\n"
    "  vpn-state                    the VPN model's state\n"
    "  vpn-refresh                  discover the VPN gateways\n"
    "  vpn-connect GATEWAY_ID [CODE]\n"
    "                               lease a tunnel; a step-up is answered with CODE\n"
    "  vpn-disconnect               stop the tunnel\n"
    "  vpn-manage METHOD PATH [JSON]\n"
    "                               an administrator request of the VPN dialog\n"
    "  vpn-network TEXT | vpn-key TEXT | vpn-endpoint TEXT\n"
    "                               check a gateway field (no server needed)\n"
    "  connect DEVICE               connect to a device through its anytime grant; prints the\n"
    "                               session once connected (kept open until the probe ends)\n"
    "  preview DEVICE SECONDS       a view-only preview kept SECONDS after it connects, then\n"
    "                               closed and withdrawn\n"
    "  thumbnails                   the stored device pictures, oldest first\n"
    "  device-access [DEVICE]       the anytime hosts, grants and members; the user's grant\n"
    "  check-agent-token TOKEN      check an MCP agent token as the check dialog does;\n"
    "                               prints {\"agentName\"} or {\"error\"}\n"
    "without a server:\n"
    "  zorv-core-probe mcp-config codex|claudeCode FOLDER SERVER\n"
    "                               the AI client's configuration: {\"config\": text or null}\n";

// Compact output escapes line breaks inside strings, so a record stays on one line. With the
// replace handler, invalid UTF-8, say in a server's message, becomes a replacement character; the
// default handler would throw here and the line would be lost.
void printLine(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    // Output to a pipe is buffered in blocks; the flush lets a script that reads the probe see
    // each line as it happens.
    std::fflush(stdout);
}

// An absent text becomes null, not a missing key, so readers find the same keys in each state. An
// empty text stays "".
Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Copies the workspace into a JSON value, so a printed state does not change with later commands.
// Keys come out in the order they are set here, because Json is the ordered variant.
Json stateOf(Workspace& w) {
    Json s = Json::object();
    s["initialized"] = w.initialized;
    // Takes both: a stored token whose user has not been loaded still reads as signed out.
    s["signedIn"] = w.api.token.has_value() && w.user.has_value();
    s["server"] = w.api.baseAddress;
    s["user"] = w.user ? *w.user : Json(nullptr);
    s["workspaceId"] = optionalText(w.workspaceId);
    s["homeWorkspaceId"] = optionalText(w.homeWorkspaceId);
    s["workspaceName"] = w.workspaceName;
    s["workspaceHeader"] = optionalText(w.api.workspaceHeader);
    s["switching"] = w.switching;
    s["busy"] = w.busy;
    s["error"] = optionalText(w.error);
    s["restoreError"] = optionalText(w.restoreError);
    s["permissions"] = Json(std::vector<std::string>(w.permissions.begin(), w.permissions.end()));
    s["devices"] = Json(w.devices);
    s["sessions"] = Json(w.sessions);
    s["members"] = Json(w.members);
    s["events"] = Json(w.events);
    s["connections"] = Json(w.connections);
    // Milliseconds since the Unix epoch, so a deadline one minute after the epoch prints as 60000;
    // null when no deadline is set.
    s["twoStepDeadline"] =
        w.twoStepDeadline ? Json(w.twoStepDeadline->toMSecsSinceEpoch()) : Json(nullptr);
    s["dark"] = w.dark;
    s["followSystemTheme"] = w.followSystemTheme;
    s["arabic"] = w.arabic;
    return s;
}

// Turns a caught failure into JSON. "message" is set on each path, while "status" and "code" exist
// only for an ApiException, so a reader has to expect them to be missing.
Json failureOf(std::exception_ptr error) {
    Json f = Json::object();
    try {
        // Rethrowing is how the stored exception gets its type back for the handlers below. The
        // pointer must not be null, which runAll ensures by calling this only after a catch.
        std::rethrow_exception(error);
    } catch (const zorv::ApiException& e) {
        f["status"] = e.status;
        f["message"] = e.message;
        f["code"] = optionalText(e.code);
    } catch (const std::exception& e) {
        f["message"] = e.what();
    } catch (...) {
        f["message"] = "unknown failure";
    }
    return f;
}

// The program's end of the vault: an in-memory map, seeded with the given token.
class MemoryVault {
public:
    // The handler keeps a pointer to this object, so the vault must stay where it was built and
    // outlive the delivery of messages. The reply is given inside the handler, before it returns.
    MemoryVault(zorv::BinaryMessenger& programEnd) {
        programEnd.setHandler(zorv::kHostChannel,
                              [this](zorv::MessageBytes message, zorv::ReplyCallback reply) {
                                  reply(answer(message));
                              });
    }
    // Public so that main can put the command line's token in directly, without a message.
    std::map<std::string, std::string> entries;
    // With --vault: where the entries are kept between runs, readable by the owner only.
    QString file;

    // Returns true when the file does not exist yet, which is the normal first run with --vault.
    // False means that the file exists but cannot be opened or does not hold a JSON object; main
    // then stops before a later save could replace it.
    bool load() {
        QFile f(file);
        if (!f.exists())
            return true;
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const auto value = zorv::json::tryParse(f.readAll().toStdString());
        if (!value || !value->is_object())
            return false;
        // Values that are not strings are skipped, and the next save writes the file without them.
        // A loaded key replaces an entry of the same name.
        for (const auto& [key, v] : value->items())
            if (v.is_string())
                entries[key] = v.get<std::string>();
        return true;
    }

private:
    // Writes the whole map again after each write or delete, so the file follows the entries.
    // Without a file name the vault lives in memory only.
    void save() {
        if (file.isEmpty())
            return;
        Json all = Json::object();
        for (const auto& [key, value] : entries)
            all[key] = value;
        // QSaveFile writes to a temporary file and puts it in place at commit, so a run killed
        // halfway leaves the previous vault intact.
        QSaveFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return;
        // Narrowed before the write, so the entries go into a file that already has owner-only
        // permissions.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(QByteArray::fromStdString(all.dump()));
        // Without the commit, QSaveFile drops what was written when it goes out of scope.
        f.commit();
    }

    // Decodes one call, acts on the entries and encodes the reply. Failures become error replies
    // instead of leaving the handler, so the caller waiting on the channel gets an answer.
    zorv::MessageBytes answer(const zorv::MessageBytes& message) {
        using zorv::codec::Reply;
        Reply r;
        try {
            const auto call = zorv::codec::decodeMethodCall(message);
            const auto key = zorv::json::string(call.arguments, "key");
            // Checked once for the whole "vault." group, ahead of the branches, which is what lets
            // them dereference key. A method outside the group needs no key and ends as not
            // implemented.
            if (call.method.rfind("vault.", 0) == 0 && !key) {
                r = Reply::error("INVALID_KEY", "Invalid secure-storage key.");
            } else if (call.method == "vault.read") {
                auto it = entries.find(*key);
                // An unknown key is a success with null, so the app can tell "nothing stored" from
                // a failed call.
                r = Reply::success(it == entries.end() ? Json(nullptr) : Json(it->second));
            } else if (call.method == "vault.write") {
                // A call without a value stores an empty text; a later read then gives "" and not
                // null.
                entries[*key] = zorv::json::string(call.arguments, "value").value_or("");
                save();
                r = Reply::success(nullptr);
            } else if (call.method == "vault.delete") {
                // Erasing a key that is not there does nothing and still counts as success.
                entries.erase(*key);
                save();
                r = Reply::success(nullptr);
            } else {
                r = Reply::notImplemented();
            }
        } catch (const std::exception&) {
            r = Reply::error("INVALID_ARGUMENTS", "Cannot read the call.");
        }
        return zorv::codec::encodeReply(r);
    }
};

// Takes the next argument of a command, or none.
std::optional<std::string> take(std::vector<std::string>& args, std::size_t& i) {
    if (i >= args.size())
        return std::nullopt;
    // Moves the shared index on, and leaves it alone when nothing is left. The argument is taken
    // as it stands, even if it is also a command's name: in "switch refresh", the workspace id is
    // "refresh".
    return args[i++];
}

// On entry i is just past the command's name; on return it must be past the last argument used.
// The references are held across suspensions, so the caller has to keep args and i alive until the
// task ends, as runAll does.
QCoro::Task<Json> runOne(Workspace& w, const std::string& name, std::vector<std::string>& args,
                         std::size_t& i) {
    // Takes a required argument or throws a message built from the command's name, such as "switch
    // needs a workspace id". runAll prints it as that command's error.
    auto need = [&](const char* what) -> std::string {
        auto value = take(args, i);
        if (!value)
            throw std::invalid_argument(name + " needs " + what);
        return *value;
    };
    if (name == "initialize") {
        co_await w.initialize();
        co_return stateOf(w);
    }
    if (name == "state")
        co_return stateOf(w);
    if (name == "refresh") {
        co_await w.refresh();
        co_return stateOf(w);
    }
    if (name == "refresh-devices") {
        co_await w.refreshDeviceStatuses();
        // Gives the device list alone, since the other rows were not reloaded.
        co_return Json(w.devices);
    }
    if (name == "switch") {
        const std::string id = need("a workspace id");
        co_await w.switchWorkspace(id);
        co_return stateOf(w);
    }
    if (name == "workspaces")
        co_return Json(co_await w.loadWorkspaces());
    if (name == "join") {
        const std::string code = need("a code");
        co_return co_await w.acceptWorkspaceInvite(code);
    }
    if (name == "update-device") {
        const std::string id = need("a device id");
        const auto fields = zorv::json::tryParse(need("the fields as JSON"));
        // Valid JSON of another kind, such as a list or a number, is refused here before any
        // request is made.
        if (!fields || !fields->is_object())
            throw std::invalid_argument("the fields must be a JSON object");
        co_await w.updateDevice(id, *fields);
        co_return Json(w.devices);
    }
    if (name == "open-viewer-sessions")
        co_return Json(w.openViewerSessions());
    if (name == "end-viewer-session") {
        const std::string id = need("a session id");
        co_await w.endPreviousViewerSession(id);
        co_return Json(w.sessions);
    }
    if (name == "onboarding") {
        // Read into locals one at a time, because C++ does not fix the order in which function
        // arguments are evaluated. Three need() calls inside the call below could swap the names.
        const std::string device = need("a device name");
        const std::string person = need("a name");
        const std::string workspace = need("a workspace name");
        co_await w.completeOnboarding(device, person, workspace);
        co_return stateOf(w);
    }
    if (name == "set-server" || name == "set-theme" || name == "set-language") {
        const std::string value = need("a value");
        // Only the field that the command names is filled in; the others keep their defaults. This
        // lets three commands share one settings call.
        Workspace::SettingsChange change;
        if (name == "set-server")
            change.server = value;
        if (name == "set-theme") {
            // "system" sets only followSystem, and "dark" or "light" sets only dark. Any other
            // word throws before the settings are touched.
            if (value == "system")
                change.followSystem = true;
            else if (value == "dark" || value == "light")
                change.dark = value == "dark";
            else
                throw std::invalid_argument("set-theme takes dark, light or system");
        }
        if (name == "set-language") {
            if (value != "ar" && value != "en")
                throw std::invalid_argument("set-language takes ar or en");
            change.arabic = value == "ar";
        }
        co_await w.settings(change);
        co_return stateOf(w);
    }
    if (name == "sign-out") {
        co_await w.signOut();
        co_return stateOf(w);
    }
    if (name == "request") {
        const std::string method = need("a method");
        const std::string path = need("a path");
        std::optional<Json> body;
        // The body is optional, so it is recognised by its opening brace. In "request GET PATH
        // state" the last word stays in place and runs as the next command; a JSON list is not
        // taken as a body either.
        if (i < args.size() && !args[i].empty() && args[i][0] == '{') {
            // The index moves before the parse is checked, so a malformed body is used up and is
            // not run as a command afterwards.
            body = zorv::json::tryParse(args[i++]);
            if (!body)
                throw std::invalid_argument("the body is not JSON");
        }
        co_return co_await w.api.request(method, path, body);
    }
    if (name == "download") {
        const std::string path = need("a path");
        const std::string fallback = need("a fallback name");
        const zorv::ApiFile file = co_await w.api.download(path, fallback);
        // Only the name and the size are printed; the content is held in memory and dropped.
        co_return Json{{"name", file.name}, {"bytes", file.bytes.size()}};
    }
    if (name == "socket-uri")
        co_return Json(w.api.socketUri());
    // An empty result means that the name was not handled there, and the search goes on with the
    // commands below.
    if (auto result = co_await probe::runUnattended(w, name, args, i))
        co_return std::move(*result);
    if (name.rfind("vpn-", 0) == 0) {
        if (auto result = co_await probe::runVpn(w, name, args, i))
            co_return std::move(*result);
    }
    if (name == "check-agent-token") {
        const std::string token = need("a token");
        const zorv::AgentTokenCheck check =
            co_await zorv::checkMcpToken(w.api, QString::fromStdString(token), w.arabic);
        // A token that does not pass is a result with "error", not an exception, so its line still
        // says ok and the exit code stays 0. Scripts have to look inside the result.
        if (check.agentName)
            co_return Json{{"agentName", check.agentName->toStdString()}};
        co_return Json{{"error", check.error.value_or(QString()).toStdString()}};
    }
    if (name == "wait") {
        const std::string ms = need("milliseconds");
        // std::stoll throws for text that does not begin with a number, and runAll reports this as
        // the command's failure.
        co_await zorv::async::sleep(std::stoll(ms));
        co_return Json(nullptr);
    }
    // Only the name has been used up at this point, so the arguments of a misspelt command are
    // tried as commands too: "swich abc" prints two failures.
    throw std::invalid_argument("unknown command \"" + name + "\"");
}

// Takes the arguments by value, so they live in the coroutine's frame and runOne's references stay
// valid while it is suspended. Commands never overlap: each one is awaited before the next name is
// read.
QCoro::Task<int> runAll(Workspace& w, std::vector<std::string> args) {
    bool allOk = true;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string name = args[i++];
        Json result;
        // Kept for after the try block, so success and failure share the code that builds and
        // prints the line.
        std::exception_ptr failure;
        try {
            result = co_await runOne(w, name, args, i);
        } catch (...) {
            failure = std::current_exception();
        }
        // A line has "command" and "ok", then either "error" or "result", never both.
        Json line = Json::object();
        line["command"] = name;
        line["ok"] = !failure;
        if (failure) {
            allOk = false;
            line["error"] = failureOf(failure);
        } else {
            line["result"] = std::move(result);
        }
        printLine(line);
    }
    co_return allOk ? 0 : 1;
}

}  // namespace

// The locals are destroyed in reverse order, and the code relies on it: workspace goes before the
// channel it points to, and both go before the vault, the messengers and the application.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // A session's video needs a renderer, which needs widgets: offscreen, no display needed.
    std::unique_ptr<QCoreApplication> application;
    if (probe::needsRenderer(args)) {
        // Must be set before QApplication is constructed, because the platform plugin is chosen
        // there. A platform set by the caller is kept, for instance to watch the video on a real
        // display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication& app = *application;
    // A probe has no window: it reads as in the foreground.
    zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);

    // A sign-in return receiver alone, for tests that play the browser.
    if (!args.empty() && args[0] == "browser-return") {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "ar")) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        std::unique_ptr<zorv::BrowserSignIn> receiver;
        try {
            // The check above leaves "ar" as the only possible second word, so two arguments mean
            // Arabic.
            receiver = zorv::BrowserSignIn::listen(args.size() == 2);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        auto print = [](const Json& line) {
            std::puts(line.dump().c_str());
            std::fflush(stdout);
        };
        // Printed before the event loop starts, because the script needs the port and the state to
        // send its return.
        print(Json{{"event", "listening"},
                   {"port", receiver->port()},
                   {"state", receiver->state().toStdString()}});
        // The lambda refers to locals of this block; they last because exec() below does not
        // return while the receiver is in use.
        QObject::connect(receiver.get(), &zorv::BrowserSignIn::returned, [&receiver, &print] {
            const auto& proof = receiver->proof();
            print(Json{{"event", "received"},
                       {"proof", proof ? Json(proof->toStdString()) : Json(nullptr)}});
        });
        return app.exec();
    }

    // The configuration needs no server and no workspace.
    if (!args.empty() && args[0] == "mcp-config") {
        // Four words: the mode itself, the client, the folder and the server.
        if (args.size() != 4 || (args[1] != "codex" && args[1] != "claudeCode")) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const auto config = zorv::mcpClientConfig(
            args[1] == "codex" ? zorv::McpClient::codex : zorv::McpClient::claudeCode, args[2], args[3]);
        // A configuration that cannot be given prints as null and still exits with 0.
        printLine(Json{{"config", config ? Json(*config) : Json(nullptr)}});
        return 0;
    }
    std::optional<std::string> server, tokenValue, tokenFile;
    QString preferences;
    QString vaultFile;
    bool watch = false;
    std::vector<std::string> commands;
    // Known options are accepted anywhere, even between commands, and are removed from the command
    // list. Their words can therefore not be used as command arguments.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--watch") {
            watch = true;
        } else if (a == "--loopback") {
            probe::setLoopback(true);
        } else if (a == "--server" || a == "--token" || a == "--token-file" ||
                   a == "--preferences" || a == "--vault") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "zorv-core-probe: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            // The next word is the value whatever it looks like, even if it starts with dashes.
            // When an option is repeated, the last value counts.
            const std::string value = args[++i];
            if (a == "--server")
                server = value;
            if (a == "--token")
                tokenValue = value;
            if (a == "--token-file")
                tokenFile = value;
            if (a == "--preferences")
                preferences = QString::fromStdString(value);
            if (a == "--vault")
                vaultFile = QString::fromStdString(value);
        } else if (a.rfind("--", 0) == 0 && commands.empty()) {
            // Reached only before the first command. Later words that start with dashes and are
            // not known options are passed on, so a command can take them as arguments.
            std::fprintf(stderr, "zorv-core-probe: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            commands.push_back(a);
        }
    }
    // The field checks need no server.
    if (!server && !commands.empty() && probe::vpnOffline(commands[0])) {
        int code = 0;
        // Each of these checks takes one text, so names stand at even positions: four words make
        // two checks, and a fifth is a name without a text, which fails. Neither the workspace nor
        // the event loop is used.
        for (std::size_t k = 0; k < commands.size(); k += 2) {
            Json line = Json{{"command", commands[k]}};
            if (!probe::vpnOffline(commands[k]) || k + 1 >= commands.size()) {
                line["ok"] = false;
                line["error"] = Json{{"message", commands[k] + " needs a text"}};
                code = 1;
            } else {
                line["ok"] = true;
                line["result"] = probe::runVpnOffline(commands[k], commands[k + 1]);
            }
            printLine(line);
        }
        return code;
    }
    if (!server || commands.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::optional<std::string> token;
    try {
        // No token at all is not an error: the run goes on with what the vault file holds, or
        // signed out.
        token = zorv::tools::readSecret({"--token", "--token-file", "ZORV_TOKEN"}, tokenValue,
                                        tokenFile);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zorv-core-probe: %s\n", e.what());
        return 2;
    }
    // A probe run must not change the user's own settings (server, language, theme).
    QTemporaryDir scratch;
    // The folder object is declared outside this block because its destructor deletes the folder,
    // which has to last as long as the workspace uses the preferences.
    if (preferences.isEmpty()) {
        if (!scratch.isValid()) {
            std::fprintf(stderr, "zorv-core-probe: cannot make a temporary folder: %s\n",
                         qPrintable(scratch.errorString()));
            return 1;
        }
        preferences = scratch.filePath(QStringLiteral("preferences.json"));
    }

    // Each task is queued on the event loop instead of being run inside the sender's call, so
    // nothing passes between the two ends until app.exec() runs.
    zorv::MessengerPair messengers([](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    });
    // Registered before the channel and the workspace exist, so a handler is in place for their
    // first call.
    MemoryVault vault(messengers.programEnd());
    vault.file = vaultFile;
    if (!vaultFile.isEmpty() && !vault.load()) {
        std::fprintf(stderr, "zorv-core-probe: cannot read the vault file\n");
        return 2;
    }
    zorv::HostChannel channel(messengers.appEnd());

    zorv::WorkspaceOptions options;
    options.host = &channel;
    options.preferencesPath = preferences;
    options.base = server;
    Workspace workspace(options);
    // As in the app, a server stored in the preferences by an earlier set-server replaces
    // this one at initialize.
    std::string base = *server;
    // Closing slashes are dropped from the key, so a server given with or without them names the
    // same vault entry.
    while (base.ends_with('/'))
        base.pop_back();
    // Comes after load(), so a token given for this run replaces the one from the file. It reaches
    // the file only with the vault's next write or delete.
    if (token)
        vault.entries["zorv.token." + base] = *token;
    if (watch) {
        // The workspace is also the context object, so the connection ends with it. Changes
        // announced while a command runs are printed ahead of that command's result line.
        QObject::connect(&workspace, &Workspace::changed, &workspace, [&workspace] {
            printLine(Json{{"event", "changed"}, {"state", stateOf(workspace)}});
        });
        QObject::connect(&workspace.vpn(), &zorv::VpnAccess::changed, &workspace,
                         [&workspace] { printLine(probe::vpnEvent(workspace.vpn())); });
    }

    int code = 0;
    // The coroutine reads its captures from this lambda object, not from a copy, so run has to
    // stay alive until the task is done. As a local of main it outlasts app.exec().
    auto run = [&]() -> QCoro::Task<void> {
        code = co_await runAll(workspace, commands);
        QCoreApplication::exit(code);
    };
    // Started from inside the event loop on purpose: QCoreApplication::exit has no effect before
    // exec() runs, so commands that finish without suspending would otherwise leave the program
    // waiting forever.
    QTimer::singleShot(0, &app, [&] { zorv::async::spawn(run(), "zorv-core-probe"); });
    app.exec();
    return code;
}
