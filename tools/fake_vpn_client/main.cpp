// zorv-fake-vpn-client: follows the VPN client program's command-line contract without making a
// tunnel.
//
//   generate-key  prints a fresh X25519 pair {"privateKey","publicKey"} (base64) and exits 0
//   connect       reads the lease line from standard input, prints the states "configuring",
//                 "ready" and "connected", then at the end of standard input "stopped", exit 0
//
// ZORV_FAKE_VPN picks one misbehaviour:
//   no-stopped        exits at the end of input without "stopped"
//   hang              ignores the end of input and never exits
//   exit-after-ready  exits right after "ready", without "connected" or "stopped"
//   bad-lines         writes bad lines (not JSON, no state, a wrong name) among the good ones
//   crlf-split        ends lines with CR LF, the CR and the LF in separate writes
//   stall-configuring reports only "configuring" until the end of input
//   stall-ready       reports "configuring" and "ready", never "connected"
//   slow-key          waits 9 s before printing the key pair
//   bad-key           prints a key pair of the wrong form
// ZORV_FAKE_VPN_RECORD=FILE keeps the lease line it read in FILE (owner-only).
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64url.h"

namespace {

std::string mode() {
    const char* value = std::getenv("ZORV_FAKE_VPN");
    return value ? value : "";
}

void writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void say(const std::string& state) {
    const std::string line = nlohmann::json{{"state", state}}.dump();
    if (mode() == "crlf-split") {
        writeAll(line + "\r");
        // Long enough for the reader to take the CR in a read of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        writeAll("\n");
        return;
    }
    writeAll(line + "\n");
}

int generateKey() {
    if (mode() == "slow-key")
        std::this_thread::sleep_for(std::chrono::seconds(9));
    if (mode() == "bad-key") {
        writeAll(R"({"privateKey":"short==","publicKey":"also-short"})" "\n");
        return 0;
    }
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        return 1;
    }
    EVP_PKEY_CTX_free(ctx);
    unsigned char priv[32], pub[32];
    std::size_t privLen = sizeof priv, pubLen = sizeof pub;
    const bool ok = EVP_PKEY_get_raw_private_key(key, priv, &privLen) > 0 &&
                    EVP_PKEY_get_raw_public_key(key, pub, &pubLen) > 0 && privLen == 32 &&
                    pubLen == 32;
    EVP_PKEY_free(key);
    if (!ok)
        return 1;
    const nlohmann::json pair{
        {"privateKey", zorv::base64Encode(std::string_view(reinterpret_cast<char*>(priv), 32))},
        {"publicKey", zorv::base64Encode(std::string_view(reinterpret_cast<char*>(pub), 32))}};
    writeAll(pair.dump() + "\n");
    return 0;
}

bool leaseShape(const nlohmann::json& lease) {
    const char* texts[] = {"leaseId", "helperToken", "privateKey", "clientAddress", "endpoint",
                           "gatewayPublicKey"};
    if (!lease.is_object())
        return false;
    for (const char* key : texts)
        if (!lease.contains(key) || !lease[key].is_string())
            return false;
    return lease.contains("routes") && lease["routes"].is_array() &&
           lease.contains("expiresAt") && lease["expiresAt"].is_number_integer();
}

void record(const std::string& line) {
    const char* file = std::getenv("ZORV_FAKE_VPN_RECORD");
    if (!file || !*file)
        return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    const std::string bytes = line + "\n";
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

int connect() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        say("error");
        return 1;
    }
    record(line);
    const auto lease = nlohmann::json::parse(line, nullptr, false);
    if (!leaseShape(lease)) {
        say("error");
        return 1;
    }
    const std::string m = mode();
    say("configuring");
    if (m == "bad-lines") {
        writeAll("not json\n");
        writeAll("{\"state\":1}\n");
        writeAll("{\"state\":\"Connected\"}\n");
    }
    if (m != "stall-configuring") {
        say("ready");
        if (m == "exit-after-ready")
            return 0;
        if (m != "stall-ready")
            say("connected");
    }
    // The end of standard input is the request to take the tunnel down.
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
    if (m == "hang")
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    if (m != "no-stopped")
        say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zorv-fake-vpn-client generate-key|connect\n", stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "generate-key")
        return generateKey();
    if (command == "connect")
        return connect();
    std::fprintf(stderr, "zorv-fake-vpn-client: unknown command %s\n", command.c_str());
    return 2;
}
