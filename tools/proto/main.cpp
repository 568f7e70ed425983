// zorv-proto COMMAND [ARGS]: one line on standard output per run.
//
//   canon                 the canonical JSON of the JSON value on standard input
//   digest                the argument digest of the action on standard input, normalised first
//   parse                 the parsed form of the envelope on standard input (the lease token is
//                         left out: it is a secret)
//   receipt               the receipt for the envelope on standard input (see receipt())
//   lower                 the input packets of the action on standard input, as a JSON list
//                         (normalised first, so defaults may be left out)
//   commit NONCE          the commitment of a nonce
//   code SESSION HOSTFP VIEWERFP HOSTNONCE VIEWERNONCE
//                         the security code, "ddd ddd"
//   input                 "valid" or "invalid": the input packet on standard input
//   vk NAME               the virtual-key code of a key name, 0 for none
//   pointer-map L T R B VX VY VW VH X Y
//                         "px py dx dy": the pixel of the fractions X, Y on the display
//                         (L, T, R, B) and its absolute coordinates on the virtual screen
//                         (VX, VY, VW, VH)
//   support-link SERVER CODE
//                         the support link of a code on a server
//   support-code TEXT     the support code a text carries, or "none"
//   home-code TEXT        what the home page's code fields keep of a typed or pasted text
//   home-passcode TEXT    what its passcode field keeps
//   history-query JSON    the path and query a history page load sends for {"mode": "audit" or
//                         "sessions", "search" as typed, "status", "cursor", "from", "to"}, the
//                         dates as yyyy-MM-dd in the local time zone
//   totp BASE32 UNIXTIME [DIGITS]
//                         the time-based one-time code of a base32 secret at a time
//   normalize-code TEXT   a typed one-time code as the app sends it
//   otpauth EMAIL KEY     the authenticator provisioning address ("Zorv" for an empty EMAIL)
//
// A refusal prints its error ("AgentProtocolError: ..." or "VerificationFailure: ...") and
// exits with 1; a usage error exits with 2.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <openssl/sha.h>

#include "common/host_payload.h"
#include "app/agent_protocol.h"
#include "app/history_query.h"
#include "app/pages/home_forms.h"
#include "app/input_packet.h"
#include "app/one_time_code.h"
#include "app/qr_connect.h"
#include "app/session_verification.h"
#include "runner/core/input_injector.h"
#include "common/json.h"
#include "common/totp.h"

using Json = nlohmann::ordered_json;
using namespace zorv;

namespace {

std::string readInput() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string line(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parsedForm(const ActionEnvelope& e) {
    Json out = Json::object();
    out["actionId"] = e.actionId;
    out["idempotencyKey"] = e.idempotencyKey;
    out["sessionId"] = e.sessionId;
    out["deviceId"] = e.deviceId;
    if (e.jobId)
        out["jobId"] = *e.jobId;
    out["leaseEpoch"] = e.leaseEpoch;
    out["policyVersion"] = e.policyVersion;
    out["deadlineMs"] = e.deadlineMs;
    out["observation"] = {{"observationId", e.observation.observationId},
                          {"displayIndex", e.observation.displayIndex},
                          {"layoutRevision", e.observation.layoutRevision}};
    out["action"] = e.action;
    return out;
}

std::string fromHex(const std::string& text) {
    std::string out;
    if (text.size() % 2 != 0)
        throw std::invalid_argument("key");
    for (std::size_t i = 0; i < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Input: the raw envelope itself, or {"envelope": the raw envelope, and optionally "outcome",
// "code", "acceptedAt", "appliedAt", "monotonicMs", "principal", "delegator", "sessionId",
// "deviceId" (the session's), "retryable", "safeMessage", "key" (64 hex digits; a fresh random key
// otherwise)}. Without an outcome, a refused envelope is "rejected" with "INVALID" and a parsed one
// "applied".
std::string receipt(const Json& given) {
    // An envelope never has an "envelope" member (it would be an unknown field).
    const bool facts = given.is_object() && given.contains("envelope");
    const Json input = facts ? given : Json::object();
    const Json raw = facts ? given["envelope"] : given;
    std::optional<ActionEnvelope> envelope;
    try {
        envelope = parseActionEnvelope(raw);
    } catch (const AgentProtocolError&) {
    }
    ReceiptFacts f;
    f.rawEnvelope = raw;
    f.envelope = envelope ? &*envelope : nullptr;
    f.outcome = json::string(input, "outcome").value_or(envelope ? "applied" : "rejected");
    if (const auto code = json::string(input, "code"))
        f.code = *code;
    else if (!envelope && f.outcome == "rejected")
        f.code = "INVALID";
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    f.acceptedAtMs = json::integer(input, "acceptedAt").value_or(now);
    if (const auto applied = json::integer(input, "appliedAt"))
        f.appliedAtMs = *applied;
    f.monotonicMs = json::integer(input, "monotonicMs").value_or(0);
    f.principalId = json::string(input, "principal").value_or("");
    f.delegatorId = json::string(input, "delegator").value_or("");
    f.sessionId = json::string(input, "sessionId").value_or("");
    f.sessionDeviceId = json::string(input, "deviceId").value_or("");
    f.retryable = json::boolean(input, "retryable").value_or(false);
    f.safeMessage = json::string(input, "safeMessage")
                        .value_or(agentSafeMessage(f.outcome, f.code.value_or("")));
    const auto key = json::string(input, "key");
    f.receiptKey = key ? fromHex(*key) : makeReceiptKey();
    return line(agentReceipt(f));
}

// A known kind is normalised first, so that defaults may be left out; anything else goes to the
// lowering as it is, which refuses it ("Not a parsed action: ...").
std::vector<Json> lower(const Json& value) {
    const auto type = json::string(value, "type");
    for (const char* kind :
         {"click", "hover", "drag", "scroll", "type_text", "keypress", "key_down", "key_up"})
        if (type == kind)
            return lowerAgentAction(parseAgentAction(value));
    return lowerAgentAction(value);
}

std::string fingerprintArgument(const std::string& text) {
    // The same reading as an SDP line, so the hash name is lowered and the value raised.
    return sdpFingerprint("a=fingerprint:" + text);
}

std::string nonceArgument(const std::string& text) {
    if (!validVerificationHex(text))
        throw VerificationFailure("The connection could not be verified.");
    return text;
}

int usage() {
    std::fputs(
        "usage: zorv-proto canon|digest|parse|receipt|lower\n"
        "       zorv-proto commit NONCE\n"
        "       zorv-proto code SESSION HOSTFP VIEWERFP HOSTNONCE VIEWERNONCE\n"
        "       zorv-proto input\n"
        "       zorv-proto vk NAME\n"
        "       zorv-proto pointer-map L T R B VX VY VW VH X Y\n"
        "       zorv-proto host-payload|host-payload-hash   (a JSON value on stdin)\n"
        "       zorv-proto home-code TEXT | home-passcode TEXT | history-query JSON\n"
        "       zorv-proto totp BASE32 UNIXTIME [DIGITS] | normalize-code TEXT | otpauth EMAIL KEY\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    std::string out;
    try {
        if (command == "commit" && argc == 3) {
            out = verificationCommitment(nonceArgument(argv[2]));
        } else if (command == "code" && argc == 7) {
            out = deriveVerificationCode(fingerprintArgument(argv[3]), nonceArgument(argv[5]),
                                         argv[2], fingerprintArgument(argv[4]),
                                         nonceArgument(argv[6]));
        } else if (command == "input" && argc == 2) {
            const auto packet = json::tryParse(readInput());
            out = packet && validInput(*packet) ? "valid" : "invalid";
        } else if (command == "vk" && argc == 3) {
            out = std::to_string(runner::keyCodeForName(argv[2]));
        } else if (command == "pointer-map" && argc == 12) {
            std::int32_t n[8];
            for (int i = 0; i < 8; ++i)
                n[i] = static_cast<std::int32_t>(std::stol(argv[2 + i]));
            const double x = std::stod(argv[10]);
            const double y = std::stod(argv[11]);
            const std::int32_t px = n[0] + runner::pixelFromFraction(x, n[2] - n[0]);
            const std::int32_t py = n[1] + runner::pixelFromFraction(y, n[3] - n[1]);
            out = std::to_string(px) + " " + std::to_string(py) + " " +
                  std::to_string(runner::absoluteFromPixel(px - n[4], n[6])) + " " +
                  std::to_string(runner::absoluteFromPixel(py - n[5], n[7]));
        } else if ((command == "host-payload" || command == "host-payload-hash") && argc == 2) {
            const auto value = json::tryParse(readInput());
            if (!value)
                throw std::invalid_argument("the input is not JSON");
            out = canonicalHostPayload(*value);
            if (command == "host-payload-hash") {
                unsigned char digest[SHA256_DIGEST_LENGTH];
                SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
                static const char* hex = "0123456789abcdef";
                std::string text;
                for (unsigned char b : digest) {
                    text += hex[b >> 4];
                    text += hex[b & 0xF];
                }
                out = text;
            }
        } else if (command == "support-link" && argc == 4) {
            out = supportLink(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]))
                      .toString()
                      .toStdString();
        } else if (command == "home-code" && argc == 3) {
            out = zorv::home_input::filterCode(QString::fromUtf8(argv[2])).left(11).toStdString();
        } else if (command == "home-passcode" && argc == 3) {
            out = zorv::home_input::filterPasscode(QString::fromUtf8(argv[2])).left(6).toStdString();
        } else if (command == "history-query" && argc == 3) {
            const auto value = json::tryParse(argv[2]);
            if (!value || !value->is_object())
                return usage();
            zorv::history::Query q;
            q.audit = json::string(*value, "mode").value_or("audit") != "sessions";
            // Trimmed as applying the search does.
            q.search = QString::fromStdString(json::string(*value, "search").value_or("")).trimmed();
            q.status = QString::fromStdString(json::string(*value, "status").value_or("all"));
            if (const auto cursor = json::string(*value, "cursor"))
                q.cursor = QString::fromStdString(*cursor);
            const auto from = json::string(*value, "from"), to = json::string(*value, "to");
            if (from && to) {
                q.from = QDate::fromString(QString::fromStdString(*from), Qt::ISODate);
                q.until = QDate::fromString(QString::fromStdString(*to), Qt::ISODate);
                if (!q.from->isValid() || !q.until->isValid())
                    return usage();
            }
            out = zorv::history::path(q);
        } else if (command == "totp" && (argc == 4 || argc == 5)) {
            const auto key = totp::base32Decode(argv[2]);
            const int digits = argc == 5 ? std::stoi(argv[4]) : totp::kDigits;
            if (!key || digits < 1 || digits > 10)
                return usage();
            out = totp::code(*key, std::stoll(argv[3]), digits);
        } else if (command == "normalize-code" && argc == 3) {
            out = normalizeCode(QString::fromUtf8(argv[2])).toStdString();
        } else if (command == "otpauth" && argc == 4) {
            out = provisioningUri(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3])).toStdString();
        } else if (command == "support-code" && argc == 3) {
            out = parseSupportCode(QString::fromUtf8(argv[2])).value_or("none").toStdString();
        } else if (argc == 2 && (command == "canon" || command == "digest" || command == "parse" ||
                                 command == "receipt" || command == "lower")) {
            const std::string text = readInput();
            const Json value =
                parseAgentJson(text, command == "parse" ? "The envelope" : "The input");
            if (command == "canon")
                out = canonicalJson(value);
            else if (command == "digest")
                out = argumentDigest(parseAgentAction(value));
            else if (command == "parse")
                out = line(parsedForm(parseActionEnvelope(value)));
            else if (command == "receipt")
                out = receipt(value);
            else
                out = line(Json(lower(value)));
        } else {
            return usage();
        }
    } catch (const AgentProtocolError& e) {
        std::printf("%s\n", e.what());
        return 1;
    } catch (const VerificationFailure& e) {
        std::printf("VerificationFailure: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorv-proto: %s\n", e.what());
        return 2;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}
