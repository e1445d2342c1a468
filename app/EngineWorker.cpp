#include "EngineWorker.h"

#include <QCoreApplication>
#include <QSemaphore>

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

void EngineWorker::post(std::function<void()> job) {
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

void EngineWorker::deliver(std::function<void()> call) {
    QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
}

void EngineWorker::drain() {
    QSemaphore done;
    post([&done] { done.release(); });
    done.acquire();
}
