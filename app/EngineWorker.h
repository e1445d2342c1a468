// The one worker thread of the program: the verification engine, the signing services and the
// network calls keep process-wide state, so they run there, one job at a time, in order. A job's
// result comes back on the GUI thread only while its receiver still exists.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

class EngineWorker {
public:
    EngineWorker();
    ~EngineWorker();
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    // The program's worker: the one object of the class that exists (main and the tests make it
    // beside the application object).
    static EngineWorker& instance();

    template <class Result>
    void run(QObject* receiver, std::function<Result()> job, std::function<void(Result)> done) {
        QPointer<QObject> guard(receiver);
        post([guard, job = std::move(job), done = std::move(done)]() {
            auto result = std::make_shared<Result>(job());
            deliver([guard, result, done]() {
                if (guard)
                    done(std::move(*result));
            });
        });
    }

    // Waits for the jobs already queued.
    void drain();

private:
    void post(std::function<void()> job);
    static void deliver(std::function<void()> call);

    QThread thread;
    QObject* context = nullptr;
};
