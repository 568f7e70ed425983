// This computer's setup for being reached before anyone signs in: the startup setup program's
// download path, one-time setup codes for it, and the service enrolment codes of anytime access.
#include <QByteArray>
#include <QRandomGenerator>

#include <memory>

#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "admin_support.h"
#include "with_caller.h"

namespace zorv::devserver {

namespace {

// 32 random bytes in base64url without padding: 43 characters.
std::string oneTimeCode() {
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), 8);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

struct SetupState {
    // Test control: replaces the next setup code, and the installer path of every workspace.
    std::optional<std::string> nextCode;
    std::optional<Json> installerPath;
    // What was asked for, without the codes themselves.
    Json enrollments = Json::array();
    int setupCodes = 0;
};

Json* deviceIn(State& state, const std::string& id, const std::string& workspaceId) {
    for (Json& row : state.table("devices"))
        if (textField(row, "id") == id && textField(row, "org") == workspaceId)
            return &row;
    return nullptr;
}

Json* unattendedHost(State& state, const std::string& device) {
    for (Json& host : state.table("unattendedHosts"))
        if (textField(host, "device") == device)
            return &host;
    return nullptr;
}

bool flagOf(const Json& body, const char* key) {
    const Json* value = field(body, key);
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

void addHostSetupRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    auto setup = std::make_shared<SetupState>();

    // Where the signed startup setup program can be downloaded: the workspace row's
    // "startup_installer_path" (null when the fixture names none).
    router.add("GET", "/api/startup-presence/installer",
               withCaller(context, [setup](Request&, Caller& caller) {
                   Json path = nullptr;
                   if (setup->installerPath)
                       path = *setup->installerPath;
                   else if (const Json* given = field(*caller.workspace, "startup_installer_path"))
                       path = *given;
                   return jsonResponse(200, Json{{"path", path}});
               }));

    // A one-time setup code for the device's startup setup; its owner only.
    router.add("POST", "/api/devices/:id/startup-presence/setup",
               withCaller(context, [&state, setup](Request& request, Caller& caller) {
                   Json* device = deviceIn(state, request.param("id"), caller.workspaceId);
                   if (!device)
                       return errorResponse(404, "Device not found.", "not_found");
                   if (textField(*device, "owner") != caller.accountId)
                       return shared::forbidden();
                   ++setup->setupCodes;
                   std::string code = setup->nextCode.value_or(oneTimeCode());
                   setup->nextCode.reset();
                   return jsonResponse(200, Json{{"code", code}});
               }));

    // A one-time enrolment code for the before-sign-in service of this host; the host's owner
    // or an administrator, and only where the workspace offers the signed installer.
    router.add("POST", "/api/unattended/:device/service-enrollment",
               withCaller(context, [&state, setup](Request& request, Caller& caller) {
                   const std::string id = request.param("device");
                   Json* device = deviceIn(state, id, caller.workspaceId);
                   if (!device)
                       return errorResponse(404, "Device not found.", "not_found");
                   if (textField(*device, "owner") != caller.accountId && !caller.administrator())
                       return shared::forbidden();
                   if (!flagOf(*caller.workspace, "service_installer_ready"))
                       return errorResponse(409, "The Windows service installer is not available.",
                                            "service_installer_unavailable");
                   const bool control = flagOf(request.body, "control");
                   const bool reboot = flagOf(request.body, "reboot");
                   setup->enrollments.push_back(
                       Json{{"deviceId", id}, {"control", control}, {"reboot", reboot}});
                   if (Json* host = unattendedHost(state, id)) {
                       (*host)["pendingServiceControl"] = control;
                       (*host)["pendingServiceReboot"] = reboot;
                   }
                   return jsonResponse(200, Json{{"deviceId", id}, {"enrollmentToken", oneTimeCode()}});
               }));

    if (!context.testControl)
        return;

    router.add("GET", "/_test/host-setup", [setup](Request&) {
        return jsonResponse(200, Json{{"enrollments", setup->enrollments},
                                      {"setupCodes", setup->setupCodes}});
    });
    // {"nextCode": text} replaces the next setup code; {"installerPath": any} every
    // installer answer's "path".
    router.add("POST", "/_test/host-setup", [setup](Request& request) {
        if (auto code = textField(request.body, "nextCode"))
            setup->nextCode = *code;
        if (const Json* path = field(request.body, "installerPath"))
            setup->installerPath = *path;
        return jsonResponse(200, Json{{"ok", true}});
    });
}

}  // namespace zorv::devserver
