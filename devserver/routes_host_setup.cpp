// This computer's setup for being reached before anyone signs in: the startup setup program's
// download path, one-time setup codes for it, and the service enrolment codes of anytime access.
#include <QByteArray>

#include <memory>

#include "admin_support.h"
#include "caller.h"
#include "fields.h"
#include "random_text.h"
#include "routes.h"
#include "with_caller.h"

namespace zorv::devserver {

namespace {

// 32 random bytes in base64url without padding: 43 characters.
std::string oneTimeCode() {
    return randomText(32);
}

struct SetupState {
    // Test control: replaces the next setup code, and the installer path of every workspace.
    std::optional<std::string> nextCode;
    std::optional<Json> installerPath;
    int setupCodes = 0;
};

Json* deviceIn(State& state, const std::string& id, const std::string& workspaceId) {
    for (Json& row : state.table("devices"))
        if (textField(row, "id") == id && textField(row, "org") == workspaceId)
            return &row;
    return nullptr;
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

    if (!context.testControl)
        return;

    router.add("GET", "/_test/host-setup", [&state, setup](Request&) {
        // The enrolment route (with the unattended routes) logs each request it answered.
        return jsonResponse(200, Json{{"enrollments", state.table("serviceEnrollmentLog")},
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
