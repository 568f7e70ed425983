// "POST /_test/verify-device-signature": the server's verifier of device-key signatures,
// offered to tests (only with --test-control).
#include "device_signature.h"
#include "routes.h"
#include "server.h"

namespace zorv::devserver {

// The handler captures nothing and ignores the server context, so its answer depends only on the
// request body and the verifier.
void addDeviceProofTestRoutes(Router& router, ServerContext&) {
    router.add("POST", "/_test/verify-device-signature", [](Request& request) {
        const Json& body = request.body;
        const auto message = body.is_object() ? body.find("message") : body.end();
        const auto signature = body.is_object() ? body.find("signature") : body.end();
        // Each iterator is compared with end() before it is dereferenced, so this order must stay.
        // publicKey is tested for presence only: {"publicKey": null, "message": "a", "signature":
        // "b"} passes and reaches the verifier.
        if (!body.is_object() || !body.contains("publicKey") || message == body.end() ||
            !message->is_string() || signature == body.end() || !signature->is_string()) {
            return errorResponse(400,
                                 "Expected {\"publicKey\": JWK, \"message\": text, "
                                 "\"signature\": text}.",
                                 "invalid_request");
        }
        Json answer = Json::object();
        // Because body is const, operator[] cannot insert a missing key and relies on the contains
        // check above. The verifier's result travels in "valid" under status 200, so callers must
        // read that field, not the status.
        answer["valid"] = verifyDeviceSignature(body["publicKey"], message->get<std::string>(),
                                                signature->get<std::string>());
        return jsonResponse(200, std::move(answer));
    });
}

}  // namespace zorv::devserver
