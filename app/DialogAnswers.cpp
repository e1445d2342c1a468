/*
 * Keeps secrets in a map by name, and paths and button answers in two queues that give back the
 * oldest entry first. Each container is a static inside its accessor, made on first use and shared
 * by the functions below. Nothing here takes a lock.
 */
#include "DialogAnswers.h"

#include "Utilities.h"

#include <QMap>
#include <QQueue>

namespace DialogAnswers {

namespace {

QMap<QString, QString>& secrets() {
    static QMap<QString, QString> held;
    return held;
}

QQueue<QString>& paths() {
    static QQueue<QString> held;
    return held;
}

QQueue<int>& answers() {
    static QQueue<int> held;
    return held;
}

}  // namespace

void setSecret(const QString& name, const QString& value) {
    // The old value is wiped before insert replaces it under the same name.
    auto found = secrets().find(name);
    if (found != secrets().end())
        Utilities::wipe(*found);
    secrets().insert(name, value);
}

bool takeSecret(const QString& name, QString* value) {
    auto found = secrets().find(name);
    if (found == secrets().end())
        return false;
    *value = *found;
    // The assignment shares one buffer between both strings; detaching gives the caller its own
    // characters before the held ones are wiped.
    value->detach();
    Utilities::wipe(*found);
    secrets().erase(found);
    return true;
}

void queuePath(const QString& path) {
    paths().enqueue(path);
}

QString takePath() {
    return paths().isEmpty() ? QString() : paths().dequeue();
}

void queueAnswer(int button) {
    answers().enqueue(button);
}

int takeAnswer(int fallback) {
    return answers().isEmpty() ? fallback : answers().dequeue();
}

void clear() {
    for (QString& secret : secrets())
        Utilities::wipe(secret);
    secrets().clear();
    paths().clear();
    answers().clear();
}

}  // namespace DialogAnswers
