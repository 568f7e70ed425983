// Device enrolment ("POST /api/devices"): the signed-in member registers this computer in the
// request's workspace. The enrolment secret is kept as a digest beside the row, never in it,
// so no row answer hands it out.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"

#include <QCryptographicHash>
#include <QUuid>

namespace zorv::devserver {

namespace {

// The limit is in UTF-16 units, because the check below measures a QString: 100 accented letters
// of two UTF-8 bytes each still pass.
constexpr int kMaxNameLength = 100;

// The "=" of padded base64 and the "+" and "/" of the plain alphabet fail here. Empty text passes,
// so the length has to be checked separately.
bool base64urlText(const std::string& text) {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// The handler keeps a reference to the state, so the context must outlive the router.
void addDeviceRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    router.add("POST", "/api/devices", [&state](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        if (caller.role == "viewer")
            return errorResponse(403, "You do not have permission to do that.", "forbidden");
        const auto name = textField(request.body, "name");
        const auto platform = textField(request.body, "platform");
        const auto enrollment = textField(request.body, "enrollment");
        if (!name || name->empty() || QString::fromStdString(*name).size() > kMaxNameLength)
            return errorResponse(400, "Enter a device name of at most 100 characters.",
                                 "invalid_request");
        if (!platform || platform->empty())
            return errorResponse(400, "\"platform\" is required.", "invalid_request");
        // The secret is checked for length and alphabet but not decoded.
        if (!enrollment || enrollment->size() < 16 || enrollment->size() > 128 ||
            !base64urlText(*enrollment))
            return errorResponse(400, "\"enrollment\" must be a base64url secret.",
                                 "invalid_request");
        Json device = Json::object();
        // Lower-case UUIDs: the device key signs only for an id of that form.
        device["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
        device["org"] = caller.workspaceId;
        device["owner"] = caller.accountId;
        device["name"] = *name;
        device["platform"] = *platform;
        device["online"] = false;
        // The hash covers the text as sent, not the bytes it encodes, so whatever compares against
        // it must hash the same text. The result is 64 hex characters.
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(*enrollment),
                                                           QCryptographicHash::Sha256)
                                      .toHex();
        // The device id is the one link between this row and the device row. Both are added after
        // every check has passed, so a refused request leaves neither behind.
        state.table("device-enrollments")
            .push_back(Json{{"device", device["id"]}, {"digest", digest.toStdString()}});
        state.table("devices").push_back(device);
        return jsonResponse(200, Json{{"device", device}});
    });
}

}  // namespace zorv::devserver
