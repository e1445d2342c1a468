#include "EngineWorker.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSemaphore>

#include <openssl/crypto.h>

namespace {
EngineWorker* current = nullptr;
}

EngineWorker::EngineWorker() {
    Q_ASSERT(!current);
    current = this;
    thread.setObjectName(QStringLiteral("engine"));
    context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    // The thread's OpenSSL state (its error queue) goes before wait() returns: the thread's own
    // exit frees it only later, possibly after the process has begun to end.
    QObject::connect(
        &thread, &QThread::finished, context, [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
    thread.start();
}

EngineWorker::~EngineWorker() {
    thread.quit();
    thread.wait();
    current = nullptr;
}

EngineWorker& EngineWorker::instance() {
    Q_ASSERT(current);
    return *current;
}

namespace {

// Tests hold the worker before each job until the file NEXA_APP_WORKER_GATE names exists.
void waitAtGate() {
    const QString gate = qEnvironmentVariable("NEXA_APP_WORKER_GATE");
    while (!gate.isEmpty() && !QFileInfo::exists(gate))
        QThread::msleep(10);
}

}  // namespace

void EngineWorker::post(std::function<void()> job) {
    QMetaObject::invokeMethod(
        context,
        [job = std::move(job)] {
            waitAtGate();
            job();
        },
        Qt::QueuedConnection);
}

void EngineWorker::deliver(std::function<void()> call) {
    QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
}

void EngineWorker::drain() {
    QSemaphore done;
    post([&done] { done.release(); });
    done.acquire();
}
