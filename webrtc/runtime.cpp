#include "webrtc/runtime.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <QCoreApplication>

#include <gst/gst.h>

#include "webrtc/certificate.h"

namespace zorv::webrtc {

namespace {

std::once_flag g_once;
std::shared_future<void> g_certificate;

void makeCertificate() {
    // The DTLS elements share one generated certificate per process, made when the first of
    // them is created; making a decoder here does that work ahead of any connection.
    if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) {
        gst_object_unref(dec);
    }
}

// A process that ends while the certificate is still being made would tear the crypto library
// down under that thread; the exit waits for it instead (before the application object goes, or
// at exit when there is none).
void waitBeforeExit() {
    if (g_certificate.valid())
        g_certificate.wait();
}

}  // namespace

void initialize() {
    std::call_once(g_once, [] {
        gst_init(nullptr, nullptr);
        std::packaged_task<void()> task(makeCertificate);
        g_certificate = task.get_future().share();
        std::thread(std::move(task)).detach();
        if (QCoreApplication::instance())
            qAddPostRoutine(waitBeforeExit);
        else
            std::atexit(waitBeforeExit);
    });
}

void waitForCertificate() {
    initialize();
    g_certificate.wait();
}

QString certificateFingerprint() {
    waitForCertificate();
    GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
    if (dec == nullptr) {
        return {};
    }
    gchar* pem = nullptr;
    g_object_get(dec, "pem", &pem, nullptr);
    gst_object_unref(dec);
    const auto digest = certificateDigest(QByteArray(pem ? pem : ""), QStringLiteral("sha-256"));
    g_free(pem);
    return digest ? fingerprintText(QStringLiteral("sha-256"), *digest) : QString();
}

}  // namespace zorv::webrtc
