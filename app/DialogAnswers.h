// The answers of the program's panels while the verdict hook runs (scripts and tests): nothing is
// shown, each panel takes its answer from here instead. Secrets are used once each; a second
// request of the same secret, or a path or question with no answer queued, counts as cancelled.
#pragma once

#include <QString>

namespace DialogAnswers {

// "name=value": the secret's value for the next request of that name.
void setSecret(const QString& name, const QString& value);
// False when none is held (the panel is cancelled); the held copy is wiped.
bool takeSecret(const QString& name, QString* value);
// The next folder or file chosen in a file panel; an empty path cancels it.
void queuePath(const QString& path);
QString takePath();
// The next answer of a question (button index); without one, the default.
void queueAnswer(int button);
int takeAnswer(int fallback);
// Drops everything held, wiping the secrets.
void clear();

}  // namespace DialogAnswers
